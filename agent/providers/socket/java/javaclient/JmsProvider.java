package javaclient;

import java.util.List;

/**
 * regento_jms: the messages waiting on a queue (JmsBrowser).  The JMS API and client come from
 * the class path setting: without them the group reports CLASSPATH_ERROR and the client's
 * other groups go on.
 */
final class JmsProvider extends Provider {
    private Provider browser;

    JmsProvider(String group) { super(group); }

    @Override
    List<List<String>> rows() throws ProviderException {
        if (browser == null) {
            required("URL");
            try {
                browser = (Provider) Class.forName("javaclient.JmsBrowser", true, JmsProvider.class.getClassLoader())
                              .getDeclaredConstructor(String.class).newInstance(group);
            } catch (ReflectiveOperationException | LinkageError e) {
                throw new ProviderException(ProviderException.CLASSPATH_ERROR, "the JMS API is not on the class path", e);
            }
        }
        return browser.rows();
    }
}
