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

    /**
     * The text a group's rows may hold in one collection, as a REST reply may (RestProvider.MAX_REPLY):
     * a query, a queue or a server that answers with more fails that collection with RESPONSE_ERROR
     * instead of filling the client's memory, which every group of the client shares.
     */
    static final long MAX_ROWS_TEXT = RestProvider.MAX_REPLY;

    /** Rows gathered within MAX_ROWS_TEXT characters; add fails the collection past it. */
    final class Rows {
        final java.util.ArrayList<List<String>> rows = new java.util.ArrayList<>();
        private long text;

        void add(List<String> row, String what) throws ProviderException {
            for (String cell : row) text += cell.length() + 1;
            if (text > MAX_ROWS_TEXT)
                throw new ProviderException(ProviderException.RESPONSE_ERROR,
                                            what + " holds more than " + MAX_ROWS_TEXT
                                                + " characters of rows, more than one collection may hold");
            rows.add(row);
        }
    }

    String required(String name) throws ProviderException {
        String value = setting(name);
        if (value == null || value.isBlank())
            throw new ProviderException(ProviderException.BAD_VALUE, "the setting " + Settings.key(group, name) + " is not set");
        return value.trim();
    }
}
