package javaclient;

import java.net.URI;
import java.net.URISyntaxException;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.net.http.HttpTimeoutException;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Flow;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * http: one row per URL: the URL, the status code, the bytes of the body, the milliseconds the
 * request took and the error text (empty when an answer came; status 0 when none came).
 * Settings: URLS (blank-separated), TIMEOUT (seconds, default 10; at most the agent's
 * collection time-out less a second).  Redirects are not followed.
 *
 * The URLs are checked at once, each within TIMEOUT: a URL that gives no complete answer in
 * time costs only its own row (its status when one came, the bytes read, and the error
 * "no complete answer within N s").  A body is counted as it arrives and never held, whatever
 * its size.
 */
final class HttpProvider extends Provider {
    private final List<String> urls = new ArrayList<>();
    private boolean loaded;
    private HttpClient http;

    HttpProvider(String group) { super(group); }

    private int timeout() {
        return Math.min(Settings.collectionBudget(), Settings.seconds(setting("TIMEOUT"), 10));
    }

    /** Counts a body's bytes as they come; the counted total completes done. */
    static final class Counter implements Flow.Subscriber<List<ByteBuffer>> {
        final AtomicLong bytes = new AtomicLong();
        final CompletableFuture<Long> done = new CompletableFuture<>();
        private volatile Flow.Subscription subscription;
        private volatile boolean cancelled;

        @Override
        public void onSubscribe(Flow.Subscription s) {
            subscription = s;
            if (cancelled) s.cancel();
            else s.request(1);
        }

        @Override
        public void onNext(List<ByteBuffer> buffers) {
            long n = 0;
            for (ByteBuffer b : buffers) n += b.remaining();
            bytes.addAndGet(n);
            if (!cancelled) subscription.request(1);
        }

        @Override
        public void onError(Throwable t) { done.completeExceptionally(t); }

        @Override
        public void onComplete() { done.complete(bytes.get()); }

        void cancel() {
            cancelled = true;
            Flow.Subscription s = subscription;
            if (s != null) s.cancel();
        }
    }

    /** One URL's check under way. */
    private static final class Check {
        final String url;
        final long start = System.nanoTime();
        final AtomicInteger status = new AtomicInteger();
        final Counter counter = new Counter();
        final AtomicLong end = new AtomicLong();
        CompletableFuture<HttpResponse<Void>> response;
        String error = "";

        Check(String url) {
            this.url = url;
            counter.done.whenComplete((bytes, failure) -> end.set(System.nanoTime()));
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
        final int seconds = timeout();
        final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        List<Check> checks = new ArrayList<>();
        for (String url : targets) {
            Check check = new Check(url);
            checks.add(check);
            try {
                HttpRequest request = HttpRequest.newBuilder(parse(url)).timeout(Duration.ofSeconds(seconds)).GET().build();
                check.response = http.sendAsync(request, info -> {
                    check.status.set(info.statusCode());
                    return HttpResponse.BodySubscribers.fromSubscriber(check.counter);
                });
            } catch (Exception e) {
                check.error = ProviderException.describe(e);
            }
        }
        List<List<String>> rows = new ArrayList<>();
        for (Check check : checks) {
            if (check.response != null) {
                try {
                    check.response.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
                    check.counter.done.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
                } catch (TimeoutException e) {
                    check.counter.cancel();
                    check.response.cancel(true);
                    check.error = "no complete answer within " + seconds + " s";
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    check.counter.cancel();
                    check.response.cancel(true);
                    check.error = "interrupted";
                } catch (ExecutionException e) {
                    Throwable cause = e.getCause() == null ? e : e.getCause();
                    // The request's own time-out runs out with the group's deadline: the
                    // same late answer, whichever of the two is seen first.
                    if (cause instanceof HttpTimeoutException) {
                        check.counter.cancel();
                        check.error = "no complete answer within " + seconds + " s";
                    } else {
                        check.error = ProviderException.describe(cause);
                    }
                }
            }
            // Status 0 while no answer came; the time to the body's end, or to the give-up.
            String status = Integer.toString(check.status.get());
            long end = check.error.isEmpty() && check.end.get() != 0 ? check.end.get() : System.nanoTime();
            long millis = (end - check.start) / 1_000_000;
            rows.add(List.of(check.url, status, Long.toString(check.counter.bytes.get()), Long.toString(millis), check.error));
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
