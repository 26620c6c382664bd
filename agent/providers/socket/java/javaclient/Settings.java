package javaclient;

/** The client's settings: configuration properties that reach it through its environment. */
final class Settings {
    private Settings() {}

    static String key(String group, String name) { return "JC_" + group + "_" + name; }

    static String get(String group, String name) { return System.getenv(key(group, name)); }
}
