// The test sender of the JMS tests: puts one text message per argument on the queue and
// prints "ID|text|TEXT" for each, in order (the JMS client comes from the class path).
//   java -cp 'ACTIVEMQ_LIB/*' JmsSend.java BROKER_URL QUEUE TEXT...
import java.util.Hashtable;
import javax.jms.Connection;
import javax.jms.ConnectionFactory;
import javax.jms.MessageProducer;
import javax.jms.Session;
import javax.jms.TextMessage;
import javax.naming.Context;
import javax.naming.InitialContext;

public class JmsSend {
    public static void main(String[] args) throws Exception {
        Hashtable<String, String> env = new Hashtable<>();
        env.put(Context.INITIAL_CONTEXT_FACTORY, "org.apache.activemq.jndi.ActiveMQInitialContextFactory");
        env.put(Context.PROVIDER_URL, args[0]);
        ConnectionFactory factory = (ConnectionFactory) new InitialContext(env).lookup("ConnectionFactory");
        Connection connection = factory.createConnection();
        try {
            Session session = connection.createSession(false, Session.AUTO_ACKNOWLEDGE);
            MessageProducer producer = session.createProducer(session.createQueue(args[1]));
            for (int i = 2; i < args.length; i++) {
                TextMessage message = session.createTextMessage(args[i]);
                producer.send(message);
                System.out.println(message.getJMSMessageID() + "|text|" + args[i]);
            }
        } finally {
            connection.close();
        }
    }
}
