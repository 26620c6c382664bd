package javaclient;

/** Attribute values as the agent writes them. */
final class Xml {
    private Xml() {}

    /**
     * Escapes an attribute value: &amp;, &lt;, &gt;, &quot; and &apos; by name, line feed and
     * carriage return as &#10; and &#13;, every other control character as a numeric
     * reference of at least two digits.
     */
    static String escape(String value) {
        StringBuilder out = new StringBuilder(value.length() + 16);
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            switch (c) {
                case '&' -> out.append("&amp;");
                case '<' -> out.append("&lt;");
                case '>' -> out.append("&gt;");
                case '"' -> out.append("&quot;");
                case '\'' -> out.append("&apos;");
                default -> {
                    if (c < 0x20) out.append(String.format("&#%02d;", (int) c));
                    else out.append(c);
                }
            }
        }
        return out.toString();
    }
}
