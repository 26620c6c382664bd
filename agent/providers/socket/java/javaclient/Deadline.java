package javaclient;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A call to a peer made whole within a deadline: it runs on a thread of its own, and past the
 * deadline its caller gets CONNECTION_FAILURE while the call is given up.  The give-up (closing
 * what the call holds) runs on that thread's side too, so that a close the stalled call is
 * locked by never holds the caller.  A peer that accepts and then trickles or stalls costs one
 * collection of its group, never the group's later collections.
 */
final class Deadline {
    private Deadline() {}

    interface Call<T> {
        T run() throws Exception;
    }

    static <T> T call(String what, int seconds, Call<T> call, Runnable giveUp) throws ProviderException {
        final CompletableFuture<T> done = new CompletableFuture<>();
        Thread worker = new Thread(() -> {
            try {
                T value = call.run();
                // Given up meanwhile: what the late call made is closed here.
                if (!done.complete(value) && giveUp != null) giveUp.run();
            } catch (Throwable t) {
                done.completeExceptionally(t);
            }
        }, "javaClient-peer-call");
        worker.setDaemon(true);
        worker.start();
        try {
            return done.get(seconds, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            if (done.completeExceptionally(e) && giveUp != null) {
                Thread closing = new Thread(giveUp, "javaClient-peer-giveup");
                closing.setDaemon(true);
                closing.start();
            }
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, what + " did not answer within " + seconds + " s");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, what + ": interrupted");
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            if (cause instanceof ProviderException p) throw p;
            if (cause instanceof RuntimeException r) throw r;
            if (cause instanceof Error error) throw error;
            throw new ProviderException(ProviderException.CONNECTION_FAILURE, what + " failed", cause);
        }
    }
}
