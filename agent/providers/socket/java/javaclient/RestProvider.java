package javaclient;

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * regento_rest: one row per object of the JSON array the resource URL returns: the values of
 * the keys the setting FIELDS names (comma-separated; a missing key gives an empty value), or
 * without FIELDS every value in the object's order.  REGENTO_REST_ACTION posts its arguments
 * as text to ACTION_URL (default: URL) and returns the reply's lines.  Settings: URL, FIELDS,
 * ACTION_URL, TIMEOUT (seconds, default 10).
 */
final class RestProvider extends Provider {
    private HttpClient http;

    RestProvider(String group) { super(group); }

    private int timeout() {
        try {
            String value = setting("TIMEOUT");
            return value == null ? 10 : Math.max(1, Integer.parseInt(value.trim()));
        } catch (NumberFormatException e) {
            return 10;
        }
    }

    private HttpClient client() {
        if (http == null) http = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(timeout())).build();
        return http;
    }

    private HttpResponse<String> exchange(String url, String body) throws ProviderException {
        URI uri = HttpProvider.parse(url);
        HttpRequest.Builder request = HttpRequest.newBuilder(uri).timeout(Duration.ofSeconds(timeout()));
        if (body == null) {
            request.GET().header("Accept", "application/json");
        } else {
            request.POST(HttpRequest.BodyPublishers.ofString(body, StandardCharsets.UTF_8)).header("Content-Type", "text/plain; charset=utf-8");
        }
        try {
            return client().send(request.build(), HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "interrupted");
        } catch (Exception e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "no answer from " + uri, e);
        }
    }

    @Override
    List<List<String>> rows() throws ProviderException {
        String url = required("URL");
        String fields = setting("FIELDS");
        HttpResponse<String> response = exchange(url, null);
        if (response.statusCode() / 100 != 2)
            throw new ProviderException(ProviderException.RESPONSE_ERROR, "the resource answers with status " + response.statusCode());
        Object parsed;
        try {
            parsed = Json.parse(response.body());
        } catch (IllegalArgumentException e) {
            throw new ProviderException(ProviderException.RESPONSE_ERROR, "the reply is no JSON array", e);
        }
        if (!(parsed instanceof List<?> array)) throw new ProviderException(ProviderException.RESPONSE_ERROR, "the reply is no JSON array");
        List<List<String>> rows = new ArrayList<>();
        for (Object item : array) {
            if (!(item instanceof Map<?, ?> object)) throw new ProviderException(ProviderException.RESPONSE_ERROR, "an item of the reply is no object");
            List<String> row = new ArrayList<>();
            if (fields != null && !fields.isBlank()) {
                for (String key : fields.split(",")) row.add(Json.text(object.get(key.trim())));
            } else {
                for (Object value : object.values()) row.add(Json.text(value));
            }
            rows.add(row);
        }
        return rows;
    }

    TaskResult action(String arguments) {
        if (arguments.isEmpty()) return TaskResult.error(2, "usage: REGENTO_REST_ACTION ARGUMENTS");
        try {
            String url = setting("ACTION_URL");
            HttpResponse<String> response = exchange(url == null || url.isBlank() ? required("URL") : url.trim(), arguments);
            TaskResult result = new TaskResult(response.statusCode() / 100 == 2 ? 0 : 1);
            if (result.rc != 0) result.lines.add("the action answers with status " + response.statusCode());
            for (String line : response.body().split("\r?\n")) if (!line.isEmpty()) result.lines.add(line);
            return result;
        } catch (ProviderException e) {
            return TaskResult.error(e.rc, e.getMessage());
        }
    }
}
