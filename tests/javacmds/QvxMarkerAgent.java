import java.nio.file.Files;
import java.nio.file.Paths;

/** The tests' Java agent: marks that it ran (a system property and the file its option names). */
public final class QvxMarkerAgent {
    private QvxMarkerAgent() {}

    public static void premain(String marker) throws Exception {
        System.setProperty("qvx.agent.ran", "yes");
        if (marker != null && !marker.isEmpty()) Files.write(Paths.get(marker), new byte[] {'r', 'a', 'n', '\n'});
    }
}
