package javaclient;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import javax.xml.parsers.SAXParserFactory;
import org.xml.sax.Attributes;
import org.xml.sax.helpers.DefaultHandler;

/**
 * The data-provider client of the agent's HTTP, JMX, JDBC, JMS and REST groups.
 *
 *   java -jar javaClient.jar [--http G]... [--jdbc G]... [--jmx G=PATTERN]... [--jms G]...
 *                            [--rest G]... [--port-file PATH]
 *
 * It connects to the agent's socket server on 127.0.0.1 (CP_PORT and CP_SECRET from its
 * environment, else from the port file, which must belong to its user or root and be closed
 * to group and others), registers the groups, answers every dataRequest with the group's rows
 * and every taskRequest with the task's rc and lines, each on a thread of its own, and ends on
 * shutdown or when the agent closes the connection.  Each group's settings are environment
 * variables JC_<group>_<name> (Settings).
 */
public final class JavaClient {
    private final Map<String, Provider> providers = new LinkedHashMap<>();
    private final ExecutorService workers = Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "javaClient-worker");
        t.setDaemon(true);
        return t;
    });
    private final SAXParserFactory saxFactory = SAXParserFactory.newInstance();
    private OutputStream out;

    static void trace(String text) {
        synchronized (System.err) {
            System.err.println("javaClient: " + text);
        }
    }

    public static void main(String[] args) {
        // A JMX connection given up at its deadline leaves its RMI read behind: each read of
        // RMI ends after this, so such a thread ends too.
        if (System.getProperty("sun.rmi.transport.tcp.responseTimeout") == null)
            System.setProperty("sun.rmi.transport.tcp.responseTimeout", String.valueOf(Settings.collectionBudget() * 1000L));
        JavaClient client = new JavaClient();
        String portFile = null;
        try {
            for (int i = 0; i < args.length; i++) {
                String option = args[i];
                if (i + 1 >= args.length) throw new IllegalArgumentException("option " + option + " needs a value");
                String value = args[++i];
                switch (option) {
                    case "--http" -> client.add(new HttpProvider(value));
                    case "--jdbc" -> client.add(new JdbcProvider(value));
                    case "--jmx" -> {
                        int equals = value.indexOf('=');
                        if (equals <= 0) throw new IllegalArgumentException("--jmx needs GROUP=PATTERN");
                        client.add(new JmxProvider(value.substring(0, equals), value.substring(equals + 1)));
                    }
                    case "--jms" -> client.add(new JmsProvider(value));
                    case "--rest" -> client.add(new RestProvider(value));
                    case "--port-file" -> portFile = value;
                    default -> throw new IllegalArgumentException("unknown option " + option);
                }
            }
        } catch (IllegalArgumentException e) {
            trace(e.getMessage());
            System.exit(2);
        }
        int rc;
        try {
            rc = client.run(portFile);
        } catch (IOException | RuntimeException e) {
            trace("ends: " + ProviderException.describe(e));
            rc = 1;
        }
        for (Provider p : client.providers.values()) p.close();
        System.exit(rc);
    }

    private void add(Provider provider) { providers.put(provider.group, provider); }

    /** The first provider of the kind, or null. */
    <T extends Provider> T first(Class<T> kind) {
        for (Provider p : providers.values())
            if (kind.isInstance(p)) return kind.cast(p);
        return null;
    }

    Provider provider(String group) { return providers.get(group); }

    private int run(String portFile) throws IOException {
        String port = System.getenv("CP_PORT"), secret = System.getenv("CP_SECRET");
        if (port == null || port.isEmpty() || secret == null || secret.isEmpty()) {
            if (portFile == null) {
                trace("no CP_PORT and CP_SECRET in the environment, and no --port-file");
                return 2;
            }
            Properties values = readPortFile(Paths.get(portFile));
            port = values.getProperty("CP_PORT");
            secret = values.getProperty("CP_SECRET", "");
        }
        int portNumber;
        try {
            portNumber = Integer.parseInt(port.trim());
        } catch (NumberFormatException e) {
            trace("CP_PORT is no port number");
            return 2;
        }
        try (Socket socket = new Socket(InetAddress.getByName("127.0.0.1"), portNumber)) {
            socket.setTcpNoDelay(true);
            out = socket.getOutputStream();
            StringBuilder register = new StringBuilder("<cpciRegister ver=\"6\" threaded=\"true\" secret=\"");
            register.append(Xml.escape(secret)).append("\">");
            for (String group : providers.keySet())
                register.append("<attrGroup name=\"").append(Xml.escape(group)).append("\" ver=\"1\"/>");
            register.append("</cpciRegister>");
            send(register.toString());
            trace("registered " + providers.size() + " groups with the agent on port " + portNumber);
            return readLoop(socket.getInputStream());
        }
    }

    /** Reads CP_PORT and CP_SECRET from the agent's port file, refusing one others could write or read. */
    static Properties readPortFile(Path path) throws IOException {
        PosixFileAttributes attributes = Files.readAttributes(path, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isRegularFile()) throw new IOException("port file " + path + " is no regular file: refused");
        String owner = attributes.owner().getName();
        String me = System.getProperty("user.name");
        if (!owner.equals(me) && !owner.equals("root"))
            throw new IOException("port file " + path + " belongs to another user: refused");
        Set<PosixFilePermission> permissions = attributes.permissions();
        for (PosixFilePermission p : permissions)
            if (p.name().startsWith("GROUP") || p.name().startsWith("OTHERS"))
                throw new IOException("port file " + path + " is open to group or others: refused");
        Properties values = new Properties();
        for (String line : Files.readAllLines(path, StandardCharsets.US_ASCII)) {
            int equals = line.indexOf('=');
            if (equals > 0) values.setProperty(line.substring(0, equals), line.substring(equals + 1));
        }
        if (values.getProperty("CP_PORT") == null) throw new IOException("port file " + path + " holds no CP_PORT");
        return values;
    }

    private int readLoop(InputStream in) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        byte[] buffer = new byte[65536];
        for (;;) {
            int n = in.read(buffer);
            if (n < 0) {
                trace("the agent closed the connection");
                return 0;
            }
            int start = 0;
            for (int i = 0; i < n; i++) {
                if (buffer[i] != '\n') continue;
                line.write(buffer, start, i - start);
                start = i + 1;
                byte[] text = line.toByteArray();
                line.reset();
                if (text.length > 0 && !handle(text)) return 0;
            }
            line.write(buffer, start, n - start);
        }
    }

    /** One message of the agent, as SAX reads it. */
    static final class Message extends DefaultHandler {
        String root;
        final Map<String, String> attributes = new LinkedHashMap<>();
        String group, command, user;

        @Override
        public void startElement(String uri, String local, String name, Attributes a) {
            if (root == null) {
                root = name;
                for (int i = 0; i < a.getLength(); i++) attributes.put(a.getQName(i), a.getValue(i));
            } else if (name.equals("attrGroup")) {
                group = a.getValue("name");
            } else if (name.equals("task")) {
                command = a.getValue("command");
                user = a.getValue("user");
            }
        }
    }

    /** Handles one line; false ends the client. */
    private boolean handle(byte[] line) {
        Message m = new Message();
        try {
            saxFactory.newSAXParser().parse(new ByteArrayInputStream(line), m);
        } catch (Exception e) {
            trace("a line of the agent does not parse: " + ProviderException.describe(e));
            return true;
        }
        if (m.root == null) return true;
        switch (m.root) {
            case "shutdown" -> {
                trace("shutdown received");
                return false;
            }
            case "dataRequest" -> {
                String id = m.attributes.getOrDefault("id", "0");
                String subnode = m.attributes.get("subnode");
                workers.submit(() -> answerData(id, subnode, m.group));
            }
            case "taskRequest" -> {
                String id = m.attributes.getOrDefault("id", "0");
                workers.submit(() -> answerTask(id, m.command == null ? "" : m.command));
            }
            default -> {
                // connection, startRequestInfo, stopRequestInfo, dataResponse: nothing to do.
            }
        }
        return true;
    }

    private void answerData(String id, String subnode, String group) {
        StringBuilder text = new StringBuilder("<dataResponse id=\"").append(Xml.escape(id)).append('"');
        if (subnode != null) text.append(" subnode=\"").append(Xml.escape(subnode)).append('"');
        text.append("><attrGroup name=\"").append(Xml.escape(group == null ? "" : group)).append("\"/>");
        Provider provider = group == null ? null : providers.get(group);
        if (provider == null) {
            text.append("<error rc=\"2\"/>");
        } else {
            try {
                List<List<String>> rows;
                synchronized (provider) {
                    rows = provider.rows();
                }
                for (List<String> row : rows) {
                    text.append("<in>");
                    for (String value : row) text.append("<a v=\"").append(Xml.escape(value == null ? "" : value)).append("\"/>");
                    text.append("</in>");
                }
            } catch (ProviderException e) {
                trace("group " + group + ": " + e.getMessage() + " (rc " + e.rc + ")");
                text.append("<error rc=\"").append(e.rc).append("\"/>");
            } catch (RuntimeException e) {
                trace("group " + group + ": " + ProviderException.describe(e));
                text.append("<error rc=\"1\"/>");
            }
        }
        text.append("</dataResponse>");
        send(text.toString());
    }

    private void answerTask(String id, String command) {
        TaskResult result;
        try {
            result = Tasks.run(this, command);
        } catch (RuntimeException e) {
            result = TaskResult.error(1, "the task failed: " + ProviderException.describe(e));
        }
        if (result.rc != 0) trace("task " + Tasks.name(command) + " ends with rc " + result.rc);
        StringBuilder text = new StringBuilder("<taskResponse id=\"").append(Xml.escape(id)).append("\" rc=\"")
                                 .append(result.rc).append("\">");
        for (String line : result.lines) text.append("<output value=\"").append(Xml.escape(line)).append("\"/>");
        text.append("</taskResponse>");
        send(text.toString());
    }

    private void send(String message) {
        byte[] bytes = (message + "\n").getBytes(StandardCharsets.UTF_8);
        synchronized (this) {
            try {
                out.write(bytes);
                out.flush();
            } catch (IOException e) {
                trace("cannot write to the agent: " + ProviderException.describe(e));
            }
        }
    }

    List<Provider> all() { return new ArrayList<>(providers.values()); }
}
