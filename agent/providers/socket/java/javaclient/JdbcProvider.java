package javaclient;

import java.nio.file.Files;
import java.nio.file.Paths;
import java.sql.Connection;
import java.sql.Driver;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;
import java.util.ServiceLoader;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * jdbc: the rows of the configured query, each value as its text (SQL NULL gives an empty
 * value).  Settings: URL, QUERY, DRIVER (the driver's class; without it the first driver on
 * the class path that takes the URL), USER and PASSWORD (optional), TIMEOUT (seconds; at most,
 * and by default, the agent's collection time-out less a second).  A SQLite database file
 * that does not exist is an error, never created.  A query still running at its time-out is
 * cancelled and its statement closed: the group's answer is TIMEOUT, and nothing keeps
 * running after the agent has stopped waiting.
 */
final class JdbcProvider extends Provider {
    // Cancels the statements that outlive their time-out (the driver's own time-out is set as
    // well; not every driver keeps it).
    private static final ScheduledExecutorService WATCHDOG = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "javaClient-jdbc-timeout");
        t.setDaemon(true);
        return t;
    });

    JdbcProvider(String group) { super(group); }

    /** The seconds one query may run. */
    int timeout() {
        int budget = Settings.collectionBudget();
        return Math.min(budget, Settings.seconds(setting("TIMEOUT"), budget));
    }

    private Driver driver(String url) throws ProviderException {
        ClassLoader loader = Thread.currentThread().getContextClassLoader();
        if (loader == null) loader = JdbcProvider.class.getClassLoader();
        String name = setting("DRIVER");
        try {
            if (name != null && !name.isBlank()) {
                Object made = Class.forName(name.trim(), true, loader).getDeclaredConstructor().newInstance();
                if (!(made instanceof Driver d))
                    throw new ProviderException(ProviderException.CLASSPATH_ERROR, "the class " + name + " is no JDBC driver");
                return d;
            }
            for (Driver d : ServiceLoader.load(Driver.class, loader))
                if (d.acceptsURL(url)) return d;
        } catch (ProviderException e) {
            throw e;
        } catch (ReflectiveOperationException | LinkageError | SQLException | RuntimeException e) {
            throw new ProviderException(ProviderException.CLASSPATH_ERROR, "the JDBC driver " + name + " cannot be loaded", e);
        }
        throw new ProviderException(ProviderException.CLASSPATH_ERROR, "no JDBC driver on the class path takes the URL of group " + group);
    }

    @Override
    List<List<String>> rows() throws ProviderException {
        String url = required("URL"), query = required("QUERY");
        Properties properties = new Properties();
        String user = setting("USER"), password = setting("PASSWORD");
        if (user != null) properties.setProperty("user", user);
        if (password != null) properties.setProperty("password", password);
        if (url.startsWith("jdbc:sqlite:")) {
            String file = url.substring("jdbc:sqlite:".length());
            int q = file.indexOf('?');
            if (q >= 0) file = file.substring(0, q);
            if (file.startsWith("file:")) file = file.substring(5);
            if (!file.isEmpty() && !file.startsWith(":") && !Files.isRegularFile(Paths.get(file)))
                throw new ProviderException(ProviderException.FILE_NAME_MISSING, "the database file " + file + " does not exist");
        }
        Driver driver = driver(url);
        Connection connection;
        try {
            connection = driver.connect(url, properties);
        } catch (SQLException e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "cannot connect to the database", e);
        }
        if (connection == null) throw new ProviderException(ProviderException.CLASSPATH_ERROR, "the driver does not take the URL");
        final int seconds = timeout();
        AtomicBoolean cancelled = new AtomicBoolean();
        try (connection; Statement statement = connection.createStatement()) {
            statement.setQueryTimeout(seconds);
            ScheduledFuture<?> cancel = WATCHDOG.schedule(() -> {
                cancelled.set(true);
                try {
                    statement.cancel();
                } catch (SQLException e) {
                    JavaClient.trace("group " + group + ": the query cannot be cancelled: " + ProviderException.describe(e));
                }
            }, seconds, TimeUnit.SECONDS);
            try (ResultSet result = statement.executeQuery(query)) {
                ResultSetMetaData meta = result.getMetaData();
                int columns = meta.getColumnCount();
                Rows rows = new Rows();
                while (result.next()) {
                    if (cancelled.get()) throw new java.sql.SQLTimeoutException("cancelled");
                    List<String> row = new ArrayList<>(columns);
                    for (int i = 1; i <= columns; i++) {
                        String value = result.getString(i);
                        row.add(value == null ? "" : value);
                    }
                    rows.add(row, "the query's answer");
                }
                return rows.rows;
            } finally {
                cancel.cancel(false);
            }
        } catch (SQLException e) {
            if (cancelled.get() || e instanceof java.sql.SQLTimeoutException)
                throw new ProviderException(ProviderException.TIMEOUT,
                                            "the query did not end within " + seconds + " s and was cancelled");
            throw new ProviderException(ProviderException.SQL_QUERY_ERROR, "the query fails", e);
        }
    }
}
