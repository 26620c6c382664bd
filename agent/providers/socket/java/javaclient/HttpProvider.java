package javaclient;

import java.net.URI;
import java.net.URISyntaxException;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;

/**
 * http: one row per URL: the URL, the status code, the bytes of the body, the milliseconds the
 * request took and the error text (empty when an answer came; status 0 when none came).
 * Settings: URLS (blank-separated), TIMEOUT (seconds, default 10).  Redirects are not followed.
 */
final class HttpProvider extends Provider {
    private final List<String> urls = new ArrayList<>();
    private boolean loaded;
    private HttpClient http;

    HttpProvider(String group) { super(group); }

    private int timeout() {
        try {
            String value = setting("TIMEOUT");
            return value == null ? 10 : Math.max(1, Integer.parseInt(value.trim()));
        } catch (NumberFormatException e) {
            return 10;
        }
    }

    /** The URL checked: http or https with a host. */
    static URI parse(String text) throws ProviderException {
        try {
            URI uri = new URI(text);
            String scheme = uri.getScheme();
            if (scheme == null || !(scheme.equalsIgnoreCase("http") || scheme.equalsIgnoreCase("https")) || uri.getHost() == null)
                throw new ProviderException(ProviderException.BAD_VALUE, "malformed URL " + text);
            return uri;
        } catch (URISyntaxException e) {
            throw new ProviderException(ProviderException.BAD_VALUE, "malformed URL " + text);
        }
    }

    private synchronized List<String> list() throws ProviderException {
        if (!loaded) {
            String value = setting("URLS");
            if (value != null)
                for (String url : value.trim().split("\\s+"))
                    if (!url.isEmpty()) {
                        parse(url);
                        urls.add(url);
                    }
            loaded = true;
        }
        return new ArrayList<>(urls);
    }

    @Override
    List<List<String>> rows() throws ProviderException {
        List<String> targets = list();
        if (http == null)
            http = HttpClient.newBuilder().followRedirects(HttpClient.Redirect.NEVER)
                       .connectTimeout(Duration.ofSeconds(timeout())).build();
        List<List<String>> rows = new ArrayList<>();
        for (String url : targets) {
            long start = System.nanoTime();
            String status = "0", bytes = "0", error = "";
            try {
                HttpRequest request = HttpRequest.newBuilder(parse(url)).timeout(Duration.ofSeconds(timeout())).GET().build();
                HttpResponse<byte[]> response = http.send(request, HttpResponse.BodyHandlers.ofByteArray());
                status = Integer.toString(response.statusCode());
                bytes = Integer.toString(response.body().length);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                error = "interrupted";
            } catch (Exception e) {
                error = ProviderException.describe(e);
            }
            long millis = (System.nanoTime() - start) / 1_000_000;
            rows.add(List.of(url, status, bytes, Long.toString(millis), error));
        }
        return rows;
    }

    TaskResult add(List<String> args) {
        if (args.size() != 1) return TaskResult.error(2, "usage: HTTP_URL_ADD URL");
        String url = args.get(0);
        try {
            parse(url);
            synchronized (this) {
                list();
                if (urls.contains(url)) return TaskResult.error(4, "the URL " + url + " is already monitored");
                urls.add(url);
            }
        } catch (ProviderException e) {
            return TaskResult.error(2, e.getMessage());
        }
        return new TaskResult(0, "added " + url);
    }

    TaskResult remove(List<String> args) {
        if (args.size() != 1) return TaskResult.error(2, "usage: HTTP_URL_REMOVE URL");
        String url = args.get(0);
        try {
            synchronized (this) {
                list();
                if (!urls.remove(url)) return TaskResult.error(4, "the URL " + url + " is not monitored");
            }
        } catch (ProviderException e) {
            return TaskResult.error(2, e.getMessage());
        }
        return new TaskResult(0, "removed " + url);
    }
}
