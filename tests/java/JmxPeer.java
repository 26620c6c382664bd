// The second JVM of the JMX tests: the platform MBean server on an RMI connector bound to
// 127.0.0.1 at the port given, with the test MBean test.peer:type=Counter (attribute Level,
// read-write, attribute Label, attribute Limit whose read always fails, as some platform
// MBeans' thresholds do, operation add(int) that raises Level).  Prints its runtime
// name, its MBean names (sorted, one a line) and then "ready"; runs until it is killed.
// With "trickle", the first read of Label turns the server slow: from then on every byte it
// writes to any connection goes out alone, 300 ms after the one before.
//   java -Djava.rmi.server.hostname=127.0.0.1 JmxPeer.java PORT [trickle]
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.rmi.registry.LocateRegistry;
import java.rmi.server.RMIServerSocketFactory;
import java.util.HashMap;
import java.util.Map;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.StandardMBean;
import javax.management.remote.JMXConnectorServer;
import javax.management.remote.JMXConnectorServerFactory;
import javax.management.remote.JMXServiceURL;
import javax.management.remote.rmi.RMIConnectorServer;

public class JmxPeer {
    public interface CounterMBean {
        int getLevel();
        void setLevel(int level);
        String getLabel();
        long getLimit();
        int add(int by);
    }

    public static class Counter implements CounterMBean {
        private volatile int level = 5;
        public int getLevel() { return level; }
        public void setLevel(int level) { this.level = level; }
        public String getLabel() {
            if (trickleOnLabel) trickling = true;
            return "peer <one>";
        }
        public long getLimit() { throw new UnsupportedOperationException("the counter has no limit"); }
        public synchronized int add(int by) { level += by; return level; }
    }

    static volatile boolean trickleOnLabel = false;
    static volatile boolean trickling = false;

    // A connection whose bytes go out one at a time, slowly, once the server trickles.
    static final class TricklingSocket extends Socket {
        private OutputStream out;

        @Override
        public synchronized OutputStream getOutputStream() throws IOException {
            if (out == null) {
                final OutputStream raw = super.getOutputStream();
                out = new FilterOutputStream(raw) {
                    @Override
                    public void write(int b) throws IOException {
                        if (trickling) {
                            try {
                                Thread.sleep(300);
                            } catch (InterruptedException e) {
                                throw new IOException(e);
                            }
                            raw.write(b);
                            raw.flush();
                        } else {
                            raw.write(b);
                        }
                    }

                    @Override
                    public void write(byte[] b, int off, int len) throws IOException {
                        if (!trickling) {
                            raw.write(b, off, len);
                            return;
                        }
                        for (int i = 0; i < len; i++) write(b[off + i]);
                    }
                };
            }
            return out;
        }
    }

    static final class Loopback implements RMIServerSocketFactory {
        public ServerSocket createServerSocket(int port) throws IOException {
            return new ServerSocket(port, 50, InetAddress.getByName("127.0.0.1")) {
                @Override
                public Socket accept() throws IOException {
                    Socket socket = new TricklingSocket();
                    implAccept(socket);
                    return socket;
                }
            };
        }
        @Override public boolean equals(Object o) { return o instanceof Loopback; }
        @Override public int hashCode() { return 1; }
    }

    public static void main(String[] args) throws Exception {
        int port = Integer.parseInt(args[0]);
        trickleOnLabel = args.length > 1 && args[1].equals("trickle");
        Loopback factory = new Loopback();
        LocateRegistry.createRegistry(port, null, factory);
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        server.registerMBean(new StandardMBean(new Counter(), CounterMBean.class), new ObjectName("test.peer:type=Counter"));
        Map<String, Object> env = new HashMap<>();
        env.put(RMIConnectorServer.RMI_SERVER_SOCKET_FACTORY_ATTRIBUTE, factory);
        JMXServiceURL url = new JMXServiceURL("service:jmx:rmi://127.0.0.1:" + port + "/jndi/rmi://127.0.0.1:" + port + "/jmxrmi");
        JMXConnectorServer connector = JMXConnectorServerFactory.newJMXConnectorServer(url, env, server);
        connector.start();
        System.out.println(ManagementFactory.getRuntimeMXBean().getName());
        for (ObjectName name : new java.util.TreeSet<>(server.queryNames(null, null))) System.out.println(name);
        System.out.println("ready");
        System.out.flush();
        Thread.currentThread().join();
    }
}
