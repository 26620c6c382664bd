package javaclient;

import java.util.Enumeration;
import java.util.Hashtable;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import javax.jms.Connection;
import javax.jms.ConnectionFactory;
import javax.jms.JMSException;
import javax.jms.Message;
import javax.jms.Queue;
import javax.jms.QueueBrowser;
import javax.jms.Session;
import javax.jms.TextMessage;
import javax.naming.Context;
import javax.naming.InitialContext;
import javax.naming.NamingException;

/**
 * The JMS side of regento_jms (JmsProvider loads it once the JMS API is on the class path).
 * regento_jms: one row per message waiting on the queue, browsed (never taken): its message
 * id, its type ("text" or the class's simple name) and its text (empty for other kinds).
 * Settings: URL (the broker's URL), QUEUE, FACTORY (the JNDI initial context factory of the
 * JMS client on the class path), USER and PASSWORD (optional).
 */
final class JmsBrowser extends Provider {
    JmsBrowser(String group) { super(group); }

    @Override
    List<List<String>> rows() throws ProviderException {
        String url = required("URL"), queueName = required("QUEUE"), factory = required("FACTORY");
        String user = setting("USER"), password = setting("PASSWORD");
        // The look-up, the connection and the browse are whole within the collection budget: a
        // broker that accepts and then trickles or stalls costs this collection (37) and no
        // more; the next collection connects anew.
        final AtomicReference<Connection> made = new AtomicReference<>();
        return Deadline.call("the broker " + url, Settings.collectionBudget(),
                             () -> browse(url, queueName, factory, user, password, made), () -> close(made.get()));
    }

    private static void close(Connection connection) {
        if (connection == null) return;
        try {
            connection.close();
        } catch (JMSException | RuntimeException e) {
            // Closed already.
        }
    }

    private List<List<String>> browse(String url, String queueName, String factory, String user, String password,
                                             AtomicReference<Connection> made) throws ProviderException {
        Hashtable<String, String> environment = new Hashtable<>();
        environment.put(Context.INITIAL_CONTEXT_FACTORY, factory);
        environment.put(Context.PROVIDER_URL, url);
        ConnectionFactory connections;
        try {
            InitialContext context = new InitialContext(environment);
            try {
                connections = (ConnectionFactory) context.lookup("ConnectionFactory");
            } finally {
                context.close();
            }
        } catch (NamingException | ClassCastException | LinkageError e) {
            throw new ProviderException(ProviderException.CLASSPATH_ERROR, "the JMS client cannot be set up", e);
        }
        Connection connection;
        try {
            connection = user == null ? connections.createConnection() : connections.createConnection(user, password);
        } catch (JMSException | RuntimeException e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "cannot connect to the broker", e);
        }
        made.set(connection);
        try {
            connection.start();
            Session session = connection.createSession(false, Session.AUTO_ACKNOWLEDGE);
            Queue queue = session.createQueue(queueName);
            Rows rows = new Rows();
            QueueBrowser browser = session.createBrowser(queue);
            try {
                // The messages one at a time, as the broker hands them over: a queue deeper than
                // the rows may hold fails the collection before it fills the client's memory.
                for (Enumeration<?> messages = browser.getEnumeration(); messages.hasMoreElements();) {
                    Message message = (Message) messages.nextElement();
                    String id = message.getJMSMessageID();
                    if (message instanceof TextMessage text) {
                        rows.add(List.of(id == null ? "" : id, "text", text.getText() == null ? "" : text.getText()),
                                 "the queue " + queueName);
                    } else {
                        rows.add(List.of(id == null ? "" : id, message.getClass().getSimpleName(), ""), "the queue " + queueName);
                    }
                }
            } finally {
                browser.close();
            }
            session.close();
            return rows.rows;
        } catch (ProviderException e) {
            throw e;
        } catch (Exception e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "the queue " + queueName + " cannot be browsed", e);
        } finally {
            close(connection);
        }
    }
}
