package javaclient;

/** A failure of a collection or a task, with the rc the agent gets for the group. */
final class ProviderException extends Exception {
    private static final long serialVersionUID = 1L;

    // The agent's error codes the client reports.
    static final int CLASSPATH_ERROR = 36;
    static final int CONNECTION_FAILURE = 37;
    static final int FILE_NAME_MISSING = 39;
    static final int SQL_QUERY_ERROR = 40;
    static final int TIMEOUT = 46;
    static final int BAD_VALUE = 48;
    static final int RESPONSE_ERROR = 50;

    final int rc;

    ProviderException(int rc, String message) {
        super(message);
        this.rc = rc;
    }

    ProviderException(int rc, String message, Throwable cause) {
        super(message + ": " + describe(cause), cause);
        this.rc = rc;
    }

    static String describe(Throwable t) {
        String text = t.getMessage();
        return text == null || text.isBlank() ? t.getClass().getName() : text;
    }
}
