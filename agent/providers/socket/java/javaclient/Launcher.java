package javaclient;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

/**
 * The jar's entry point.  The class path of the providers' libraries (JDBC drivers, the JMS
 * client) is the setting JC_CLASSPATH: jar files and folders separated by ":", a folder
 * standing for the jar files in it.  The client runs in one class loader over this jar and
 * those entries, so drivers and the JMS classes are found by name.
 */
public final class Launcher {
    private Launcher() {}

    public static void main(String[] args) throws Exception {
        List<URL> urls = new ArrayList<>();
        urls.add(Launcher.class.getProtectionDomain().getCodeSource().getLocation());
        String path = System.getenv("JC_CLASSPATH");
        if (path != null) {
            for (String entry : path.split(":")) {
                if (entry.isEmpty()) continue;
                File file = new File(entry);
                File[] jars = file.isDirectory() ? file.listFiles((d, n) -> n.endsWith(".jar")) : null;
                if (jars != null) {
                    java.util.Arrays.sort(jars);
                    for (File jar : jars) urls.add(jar.toURI().toURL());
                } else {
                    urls.add(file.toURI().toURL());
                }
            }
        }
        URLClassLoader loader = new URLClassLoader(urls.toArray(new URL[0]), ClassLoader.getPlatformClassLoader());
        Thread.currentThread().setContextClassLoader(loader);
        Class<?> main = Class.forName("javaclient.JavaClient", true, loader);
        Method run = main.getMethod("main", String[].class);
        run.invoke(null, (Object) args);
    }
}
