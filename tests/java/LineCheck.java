// Reads a file of one-line XML messages and parses each line on its own with the JDK's SAX
// parser.  Prints, per line, "OK" or "ERROR <message>", and after an OK line one "V <hex>"
// line per attribute value, in document order, with the value's UTF-8 bytes in hexadecimal.
//   java LineCheck.java FILE
import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import javax.xml.parsers.SAXParser;
import javax.xml.parsers.SAXParserFactory;
import org.xml.sax.Attributes;
import org.xml.sax.helpers.DefaultHandler;

public class LineCheck {
    public static void main(String[] args) throws Exception {
        byte[] all = Files.readAllBytes(Paths.get(args[0]));
        SAXParserFactory factory = SAXParserFactory.newInstance();
        StringBuilder out = new StringBuilder();
        int start = 0;
        for (int i = 0; i < all.length; i++) {
            if (all[i] != '\n') continue;
            byte[] line = java.util.Arrays.copyOfRange(all, start, i);
            start = i + 1;
            List<String> values = new ArrayList<>();
            try {
                SAXParser parser = factory.newSAXParser();
                parser.parse(new ByteArrayInputStream(line), new DefaultHandler() {
                    @Override
                    public void startElement(String uri, String local, String qName, Attributes attributes) {
                        for (int a = 0; a < attributes.getLength(); a++) values.add(attributes.getValue(a));
                    }
                });
                out.append("OK\n");
                for (String v : values) {
                    out.append("V ");
                    for (byte b : v.getBytes(StandardCharsets.UTF_8)) out.append(String.format("%02x", b & 0xff));
                    out.append('\n');
                }
            } catch (Exception e) {
                out.append("ERROR ").append(String.valueOf(e.getMessage()).replace('\n', ' ')).append('\n');
            }
        }
        System.out.print(out);
    }
}
