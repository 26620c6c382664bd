package javaclient;

/** The client's settings: configuration properties that reach it through its environment. */
final class Settings {
    private Settings() {}

    static String key(String group, String name) { return "JC_" + group + "_" + name; }

    static String get(String group, String name) { return System.getenv(key(group, name)); }

    /** Whole seconds above 0 from the text, or the fallback. */
    static int seconds(String text, int fallback) {
        if (text == null) return fallback;
        try {
            int value = Integer.parseInt(text.trim());
            return value > 0 ? value : fallback;
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    /** How long the agent waits for an answer to its data request (VEV_COLLECTION_TIMEOUT, 60 s). */
    static int collectionTimeout() { return seconds(System.getenv("VEV_COLLECTION_TIMEOUT"), 60); }

    /**
     * The most one collection of a group may take so that its answer still reaches the agent:
     * the collection time-out less a second for the answer's way back, never below a second.
     */
    static int collectionBudget() { return Math.max(1, collectionTimeout() - 1); }
}
