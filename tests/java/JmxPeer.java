// The second JVM of the JMX tests: the platform MBean server on an RMI connector bound to
// 127.0.0.1 at the port given, with the test MBean test.peer:type=Counter (attribute Level,
// read-write, attribute Label, attribute Limit whose read always fails, as some platform
// MBeans' thresholds do, operation add(int) that raises Level).  Prints its runtime
// name, its MBean names (sorted, one a line) and then "ready"; runs until it is killed.
//   java -Djava.rmi.server.hostname=127.0.0.1 JmxPeer.java PORT
import java.io.IOException;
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
        public String getLabel() { return "peer <one>"; }
        public long getLimit() { throw new UnsupportedOperationException("the counter has no limit"); }
        public synchronized int add(int by) { level += by; return level; }
    }

    static final class Loopback implements RMIServerSocketFactory {
        public ServerSocket createServerSocket(int port) throws IOException {
            return new ServerSocket(port, 50, InetAddress.getByName("127.0.0.1"));
        }
        @Override public boolean equals(Object o) { return o instanceof Loopback; }
        @Override public int hashCode() { return 1; }
    }

    public static void main(String[] args) throws Exception {
        int port = Integer.parseInt(args[0]);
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
