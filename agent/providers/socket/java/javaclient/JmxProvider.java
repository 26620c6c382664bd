package javaclient;

import java.io.IOException;
import java.lang.reflect.Array;
import java.net.MalformedURLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import javax.management.Attribute;
import javax.management.AttributeList;
import javax.management.InstanceNotFoundException;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanOperationInfo;
import javax.management.MBeanParameterInfo;
import javax.management.MBeanServerConnection;
import javax.management.MalformedObjectNameException;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.openmbean.TabularData;
import javax.management.remote.JMXConnector;
import javax.management.remote.JMXConnectorFactory;
import javax.management.remote.JMXServiceURL;

/**
 * jmx: one row per readable attribute of every MBean the group's pattern matches: the MBean's
 * name, the attribute's name and its value as text.  Settings: URL (the JMX service URL), USER
 * and PASSWORD (optional).  The tasks act on the first jmx group's connection:
 *
 *   JMX_MBEANS [PATTERN]                       one line per MBean name, sorted
 *   JMX_INVOKE MBEAN OPERATION [ARG]...        the operation's result as one line
 *   JMX_ADD_STRING_METRIC_WATCHER NAME MBEAN ATTRIBUTE TEXT
 *   JMX_ADD_GAUGE_METRIC_WATCHER NAME MBEAN ATTRIBUTE HIGH LOW
 *   JMX_ADD_COUNTER_METRIC_WATCHER NAME MBEAN ATTRIBUTE THRESHOLD
 *   JMX_DELETE_METRIC_WATCHER NAME
 *
 * A watcher is a monitor MBean of the JDK (javax.management.monitor) made in the watched
 * server as javaclient.watcher:name=NAME.
 */
final class JmxProvider extends Provider {
    static final String WATCHER_DOMAIN = "javaclient.watcher";

    private final String pattern;
    private JMXConnector connector;
    private MBeanServerConnection server;

    JmxProvider(String group, String pattern) {
        super(group);
        this.pattern = pattern;
    }

    private MBeanServerConnection connection() throws ProviderException {
        if (server != null) return server;
        String url = required("URL");
        JMXServiceURL service;
        try {
            service = new JMXServiceURL(url);
        } catch (MalformedURLException e) {
            throw new ProviderException(ProviderException.BAD_VALUE, "malformed JMX service URL " + url);
        }
        Map<String, Object> environment = new HashMap<>();
        String user = setting("USER"), password = setting("PASSWORD");
        if (user != null) environment.put(JMXConnector.CREDENTIALS, new String[] {user, password == null ? "" : password});
        // The whole connection within the agent's collection time-out: a server that accepts
        // and never answers costs this group's collection, not a thread held for ever.
        final int seconds = Settings.collectionBudget();
        final CompletableFuture<MBeanServerConnection> made = new CompletableFuture<>();
        try {
            connector = JMXConnectorFactory.newJMXConnector(service, environment);
            final JMXConnector connecting = connector;

            Thread attempt = new Thread(() -> {
                try {
                    connecting.connect();
                    // Given up meanwhile: the late connection is closed here.
                    if (!made.complete(connecting.getMBeanServerConnection())) connecting.close();
                } catch (Throwable t) {
                    made.completeExceptionally(t);
                }
            }, "javaClient-jmx-connect");
            attempt.setDaemon(true);
            attempt.start();
            server = made.get(seconds, TimeUnit.SECONDS);
            return server;
        } catch (TimeoutException e) {
            // The connector's close would wait for the connect it is locked by: the attempt's
            // thread closes it once its connect ends (each RMI read ends in time).
            made.completeExceptionally(e);
            connector = null;
            server = null;
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "no connection to " + url + " within " + seconds + " s");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            close();
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "interrupted");
        } catch (ExecutionException e) {
            close();
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "cannot connect to " + url, e.getCause());
        } catch (IOException | SecurityException e) {
            close();
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "cannot connect to " + url, e);
        }
    }

    @Override
    void close() {
        if (connector != null) {
            try {
                connector.close();
            } catch (IOException e) {
                // The connection is gone already.
            }
        }
        connector = null;
        server = null;
    }

    /**
     * A value as text.  Arrays as "[a, b]"; a composite value (HeapMemoryUsage and the like) as
     * its items "key=value" in the order of their names, joined by ", "; a nested composite in
     * braces; a table as its rows (each a composite in braces) sorted, in brackets.
     */
    static String text(Object value) {
        if (value == null) return "";
        if (value instanceof CompositeData composite) return items(composite);
        if (value instanceof TabularData table) {
            List<String> rows = new ArrayList<>();
            for (Object row : table.values()) rows.add("{" + text(row) + "}");
            rows.sort(null);
            return "[" + String.join(", ", rows) + "]";
        }
        if (value.getClass().isArray()) {
            StringBuilder out = new StringBuilder("[");
            for (int i = 0; i < Array.getLength(value); i++) out.append(i > 0 ? ", " : "").append(text(Array.get(value, i)));
            return out.append(']').toString();
        }
        return String.valueOf(value);
    }

    private static String items(CompositeData composite) {
        StringBuilder out = new StringBuilder();
        for (String key : new TreeSet<>(composite.getCompositeType().keySet())) {
            Object item = composite.get(key);
            out.append(out.length() > 0 ? ", " : "").append(key).append('=');
            out.append(item instanceof CompositeData nested ? "{" + items(nested) + "}" : text(item));
        }
        return out.toString();
    }

    /**
     * The connection given up (a call past its deadline, or a failed one): the next collection
     * connects anew.  It is closed on a thread of its own, which a stalled call may hold.
     */
    private void forget(JMXConnector stalled) {
        if (connector == stalled) {
            connector = null;
            server = null;
        }
        if (stalled == null) return;
        Thread closing = new Thread(() -> {
            try {
                stalled.close();
            } catch (IOException e) {
                // The connection is gone already.
            }
        }, "javaClient-jmx-close");
        closing.setDaemon(true);
        closing.start();
    }

    /**
     * The calls of one collection or task on the connection, whole within the collection
     * budget: an MBean server that answers slowly, trickles or stalls after the connect costs
     * this collection (CONNECTION_FAILURE) and its connection, never the group's next ones.
     */
    private <T> T whole(MBeanServerConnection c, Deadline.Call<T> calls) throws ProviderException {
        final JMXConnector current = connector;
        try {
            return Deadline.call("the MBean server " + setting("URL"), Settings.collectionBudget(), calls, null);
        } catch (ProviderException e) {
            if (e.rc == ProviderException.CONNECTION_FAILURE) forget(current);
            throw e;
        }
    }

    @Override
    List<List<String>> rows() throws ProviderException {
        ObjectName name;
        try {
            name = new ObjectName(pattern);
        } catch (MalformedObjectNameException e) {
            throw new ProviderException(ProviderException.BAD_VALUE, "malformed MBean pattern " + pattern);
        }
        MBeanServerConnection c = connection();
        return whole(c, () -> query(c, name));
    }

    private List<List<String>> query(MBeanServerConnection c, ObjectName name) throws ProviderException {
        Rows rows = new Rows();
        try {
            for (ObjectName mbean : new TreeSet<>(c.queryNames(name, null))) {
                List<String> names = new ArrayList<>();
                try {
                    for (MBeanAttributeInfo info : c.getMBeanInfo(mbean).getAttributes())
                        if (info.isReadable()) names.add(info.getName());
                    AttributeList values = c.getAttributes(mbean, names.toArray(new String[0]));
                    Map<String, String> read = new HashMap<>();
                    for (Attribute a : values.asList()) read.put(a.getName(), text(a.getValue()));
                    // getAttributes leaves out every attribute whose read failed: each gets its
                    // row with the MBean server's reason, so that failed never looks like absent.
                    for (String attribute : names) {
                        String value = read.get(attribute);
                        if (value == null) value = readOne(c, mbean, attribute);
                        rows.add(List.of(mbean.toString(), attribute, value), "the MBean server's answer");
                    }
                } catch (InstanceNotFoundException e) {
                    // Unregistered meanwhile.
                } catch (IOException | ProviderException e) {
                    throw e;
                } catch (Exception e) {
                    JavaClient.trace("group " + group + ": attributes of " + mbean + ": " + ProviderException.describe(e));
                }
            }
        } catch (IOException e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "the JMX connection failed", e);
        }
        return rows.rows;
    }

    /** One attribute read alone: its value, or "error: " and why the MBean server refused it. */
    private String readOne(MBeanServerConnection c, ObjectName mbean, String attribute) throws IOException {
        try {
            return text(c.getAttribute(mbean, attribute));
        } catch (IOException e) {
            throw e;
        } catch (Exception e) {
            Throwable why = e;
            while ((why instanceof javax.management.RuntimeMBeanException || why instanceof javax.management.MBeanException
                    || why instanceof javax.management.RuntimeErrorException || why instanceof javax.management.ReflectionException)
                   && why.getCause() != null)
                why = why.getCause();
            JavaClient.trace("group " + group + ": attribute " + attribute + " of " + mbean + ": " + ProviderException.describe(why));
            return "error: " + ProviderException.describe(why);
        }
    }

    private static ObjectName watcherName(String name) throws MalformedObjectNameException {
        return new ObjectName(WATCHER_DOMAIN, "name", name);
    }

    private static Object convert(String text, String type) {
        return switch (type) {
            case "int", "java.lang.Integer" -> Integer.valueOf(text);
            case "long", "java.lang.Long" -> Long.valueOf(text);
            case "double", "java.lang.Double" -> Double.valueOf(text);
            case "float", "java.lang.Float" -> Float.valueOf(text);
            case "boolean", "java.lang.Boolean" -> Boolean.valueOf(text);
            case "short", "java.lang.Short" -> Short.valueOf(text);
            case "java.lang.String", "java.lang.Object" -> text;
            default -> throw new IllegalArgumentException("parameters of type " + type + " are not supported");
        };
    }

    /** A number of the observed attribute's kind (the monitors compare like with like). */
    private static Number number(String text, Object sample) {
        if (sample instanceof Integer) return Integer.valueOf(text);
        if (sample instanceof Long) return Long.valueOf(text);
        if (sample instanceof Double) return Double.valueOf(text);
        if (sample instanceof Float) return Float.valueOf(text);
        if (sample instanceof Short) return Short.valueOf(text);
        if (sample instanceof Byte) return Byte.valueOf(text);
        return text.contains(".") ? Double.valueOf(text) : (Number) Long.valueOf(text);
    }

    TaskResult task(String task, List<String> args) {
        try {
            MBeanServerConnection c = connection();
            return whole(c, () -> {
                try {
                    return switch (task) {
                        case "JMX_MBEANS" -> mbeans(c, args);
                        case "JMX_INVOKE" -> invoke(c, args);
                        case "JMX_DELETE_METRIC_WATCHER" -> deleteWatcher(c, args);
                        default -> addWatcher(c, task, args);
                    };
                } catch (IOException e) {
                    throw new ProviderException(ProviderException.CONNECTION_FAILURE,
                                                "the JMX connection failed: " + ProviderException.describe(e));
                } catch (Exception e) {
                    return TaskResult.error(1, task + " failed: " + ProviderException.describe(e));
                }
            });
        } catch (ProviderException e) {
            return TaskResult.error(e.rc, e.getMessage());
        } catch (Exception e) {
            return TaskResult.error(1, task + " failed: " + ProviderException.describe(e));
        }
    }

    private static TaskResult mbeans(MBeanServerConnection c, List<String> args) throws Exception {
        if (args.size() > 1) return TaskResult.error(2, "usage: JMX_MBEANS [PATTERN]");
        ObjectName name = args.isEmpty() ? null : new ObjectName(args.get(0));
        TaskResult result = new TaskResult(0);
        for (ObjectName mbean : new TreeSet<>(c.queryNames(name, null))) result.lines.add(mbean.toString());
        return result;
    }

    private static TaskResult invoke(MBeanServerConnection c, List<String> args) throws Exception {
        if (args.size() < 2) return TaskResult.error(2, "usage: JMX_INVOKE MBEAN OPERATION [ARG]...");
        ObjectName mbean = new ObjectName(args.get(0));
        String operation = args.get(1);
        List<String> values = args.subList(2, args.size());
        if (!c.isRegistered(mbean)) return TaskResult.error(3, "no MBean " + mbean);
        for (MBeanOperationInfo info : c.getMBeanInfo(mbean).getOperations()) {
            MBeanParameterInfo[] parameters = info.getSignature();
            if (!info.getName().equals(operation) || parameters.length != values.size()) continue;
            Object[] params = new Object[parameters.length];
            String[] signature = new String[parameters.length];
            for (int i = 0; i < parameters.length; i++) {
                signature[i] = parameters[i].getType();
                try {
                    params[i] = convert(values.get(i), signature[i]);
                } catch (IllegalArgumentException e) {
                    return TaskResult.error(2, "argument " + (i + 1) + " of " + operation + ": " + ProviderException.describe(e));
                }
            }
            Object result = c.invoke(mbean, operation, params, signature);
            return new TaskResult(0, "void".equals(info.getReturnType()) ? operation + " done" : text(result));
        }
        return TaskResult.error(4, "the MBean " + mbean + " has no operation " + operation + " with " + values.size() + " arguments");
    }

    private static TaskResult addWatcher(MBeanServerConnection c, String task, List<String> args) throws Exception {
        String kind = task.substring("JMX_ADD_".length(), task.length() - "_METRIC_WATCHER".length());
        int needed = switch (kind) {
            case "STRING" -> 4;
            case "GAUGE" -> 5;
            default -> 4;
        };
        if (args.size() != needed)
            return TaskResult.error(2, "usage: " + task + " NAME MBEAN ATTRIBUTE " + (kind.equals("GAUGE") ? "HIGH LOW" : kind.equals("STRING") ? "TEXT" : "THRESHOLD"));
        ObjectName watcher = watcherName(args.get(0));
        ObjectName observed = new ObjectName(args.get(1));
        String attribute = args.get(2);
        if (!c.isRegistered(observed)) return TaskResult.error(3, "no MBean " + observed);
        if (c.isRegistered(watcher)) return TaskResult.error(4, "the watcher " + args.get(0) + " exists already");
        Object sample;
        try {
            sample = c.getAttribute(observed, attribute);
        } catch (javax.management.AttributeNotFoundException e) {
            return TaskResult.error(3, "the MBean " + observed + " has no attribute " + attribute);
        }
        String className = switch (kind) {
            case "STRING" -> "javax.management.monitor.StringMonitor";
            case "GAUGE" -> "javax.management.monitor.GaugeMonitor";
            default -> "javax.management.monitor.CounterMonitor";
        };
        List<Attribute> settings = new ArrayList<>();
        Number high = null, low = null;
        try {
            switch (kind) {
                case "STRING" -> {
                    settings.add(new Attribute("StringToCompare", args.get(3)));
                    settings.add(new Attribute("NotifyMatch", true));
                }
                case "GAUGE" -> {
                    high = number(args.get(3), sample);
                    low = number(args.get(4), sample);
                    settings.add(new Attribute("NotifyHigh", true));
                    settings.add(new Attribute("NotifyLow", true));
                }
                default -> {
                    settings.add(new Attribute("InitThreshold", number(args.get(3), sample)));
                    settings.add(new Attribute("Notify", true));
                }
            }
        } catch (NumberFormatException e) {
            return TaskResult.error(2, "not a number: " + ProviderException.describe(e));
        }
        c.createMBean(className, watcher);
        try {
            c.setAttribute(watcher, new Attribute("ObservedAttribute", attribute));
            c.invoke(watcher, "addObservedObject", new Object[] {observed}, new String[] {ObjectName.class.getName()});
            for (Attribute a : settings) c.setAttribute(watcher, a);
            if (high != null)
                c.invoke(watcher, "setThresholds", new Object[] {high, low}, new String[] {Number.class.getName(), Number.class.getName()});
            c.invoke(watcher, "start", new Object[0], new String[0]);
        } catch (Exception e) {
            c.unregisterMBean(watcher);
            throw e;
        }
        return new TaskResult(0, watcher.toString());
    }

    private static TaskResult deleteWatcher(MBeanServerConnection c, List<String> args) throws Exception {
        if (args.size() != 1) return TaskResult.error(2, "usage: JMX_DELETE_METRIC_WATCHER NAME");
        ObjectName watcher = watcherName(args.get(0));
        if (!c.isRegistered(watcher)) return TaskResult.error(3, "no watcher " + args.get(0));
        c.invoke(watcher, "stop", new Object[0], new String[0]);
        c.unregisterMBean(watcher);
        return new TaskResult(0, "deleted " + watcher);
    }
}
