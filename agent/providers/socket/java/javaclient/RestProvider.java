package javaclient;

import java.io.ByteArrayOutputStream;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Flow;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * regento_rest: one row per object of the JSON array the resource URL returns: the values of
 * the keys the setting FIELDS names (comma-separated; a missing key gives an empty value), or
 * without FIELDS every value in the object's order.  REGENTO_REST_ACTION posts its arguments
 * as text to ACTION_URL (default: URL) and returns the reply's lines.  Settings: URL, FIELDS,
 * ACTION_URL, TIMEOUT (seconds, default 10; at most the agent's collection time-out less one
 * second).  The whole reply must arrive within TIMEOUT (a resource that trickles its reply is
 * given up at the deadline, never waited for byte by byte) and may hold at most MAX_REPLY bytes.
 */
final class RestProvider extends Provider {
    private HttpClient http;

    RestProvider(String group) { super(group); }

    static final int MAX_REPLY = 16 * 1024 * 1024;

    private int timeout() {
        int seconds = 10;
        try {
            String value = setting("TIMEOUT");
            if (value != null) seconds = Math.max(1, Integer.parseInt(value.trim()));
        } catch (NumberFormatException e) {
            seconds = 10;
        }
        return Math.min(Settings.collectionBudget(), seconds);
    }

    private HttpClient client() {
        if (http == null) http = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(timeout())).build();
        return http;
    }

    /** A reply's status and its body as text. */
    record Reply(int status, String body) {}

    /** Collects a reply's body up to MAX_REPLY bytes; past it the exchange fails. */
    static final class Bounded implements Flow.Subscriber<List<ByteBuffer>> {
        final ByteArrayOutputStream body = new ByteArrayOutputStream();
        final CompletableFuture<String> done = new CompletableFuture<>();
        private volatile Flow.Subscription subscription;

        @Override
        public void onSubscribe(Flow.Subscription s) {
            subscription = s;
            if (done.isDone()) s.cancel();
            else s.request(1);
        }

        @Override
        public void onNext(List<ByteBuffer> buffers) {
            for (ByteBuffer b : buffers) {
                if (body.size() + (long) b.remaining() > MAX_REPLY) {
                    cancel();
                    done.completeExceptionally(new ProviderException(ProviderException.RESPONSE_ERROR,
                                                                     "the reply is larger than " + MAX_REPLY + " bytes"));
                    return;
                }
                byte[] bytes = new byte[b.remaining()];
                b.get(bytes);
                body.write(bytes, 0, bytes.length);
            }
            subscription.request(1);
        }

        @Override
        public void onError(Throwable t) { done.completeExceptionally(t); }

        @Override
        public void onComplete() { done.complete(body.toString(StandardCharsets.UTF_8)); }

        void cancel() {
            Flow.Subscription s = subscription;
            if (s != null) s.cancel();
        }
    }

    private Reply exchange(String url, String body) throws ProviderException {
        URI uri = HttpProvider.parse(url);
        final int seconds = timeout();
        final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        HttpRequest.Builder request = HttpRequest.newBuilder(uri).timeout(Duration.ofSeconds(seconds));
        if (body == null) {
            request.GET().header("Accept", "application/json");
        } else {
            request.POST(HttpRequest.BodyPublishers.ofString(body, StandardCharsets.UTF_8)).header("Content-Type", "text/plain; charset=utf-8");
        }
        Bounded reply = new Bounded();
        CompletableFuture<HttpResponse<Void>> response;
        try {
            response = client().sendAsync(request.build(), info -> HttpResponse.BodySubscribers.fromSubscriber(reply));
        } catch (RuntimeException e) {
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "no answer from " + uri, e);
        }
        try {
            // The first to end: the whole body, a body past the bound, or a failed exchange.
            CompletableFuture.anyOf(response, reply.done).get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            String text = reply.done.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            int status = response.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS).statusCode();
            return new Reply(status, text);
        } catch (TimeoutException e) {
            response.cancel(true);
            reply.cancel();
            throw new ProviderException(ProviderException.TIMEOUT, "no complete answer from " + uri + " within " + seconds + " s");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            response.cancel(true);
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "interrupted");
        } catch (ExecutionException e) {
            response.cancel(true);
            reply.cancel();
            if (e.getCause() instanceof ProviderException known) throw known;
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, "no answer from " + uri, e.getCause());
        }
    }

    @Override
    List<List<String>> rows() throws ProviderException {
        String url = required("URL");
        String fields = setting("FIELDS");
        Reply response = exchange(url, null);
        if (response.status() / 100 != 2)
            throw new ProviderException(ProviderException.RESPONSE_ERROR, "the resource answers with status " + response.status());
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
            Reply response = exchange(url == null || url.isBlank() ? required("URL") : url.trim(), arguments);
            TaskResult result = new TaskResult(response.status() / 100 == 2 ? 0 : 1);
            if (result.rc != 0) result.lines.add("the action answers with status " + response.status());
            for (String line : response.body().split("\r?\n")) if (!line.isEmpty()) result.lines.add(line);
            return result;
        } catch (ProviderException e) {
            return TaskResult.error(e.rc, e.getMessage());
        }
    }
}
