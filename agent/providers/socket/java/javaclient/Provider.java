package javaclient;

import java.util.List;

/** One attribute group served by the client. */
abstract class Provider {
    final String group;

    Provider(String group) { this.group = group; }

    /** The group's rows, each a list of values in the group's attribute order. */
    abstract List<List<String>> rows() throws ProviderException;

    /** Ends connections the provider keeps. */
    void close() {}

    /** A setting of this group: the environment variable JC_<group>_<name>. */
    String setting(String name) { return Settings.get(group, name); }

    String required(String name) throws ProviderException {
        String value = setting(name);
        if (value == null || value.isBlank())
            throw new ProviderException(ProviderException.BAD_VALUE, "the setting " + Settings.key(group, name) + " is not set");
        return value.trim();
    }
}
