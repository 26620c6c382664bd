/* Preloaded into a program under test: after CLOCKSHIFT_AFTER_MS milliseconds (from its
 * start) the wall clock it reads (clock_gettime of the real-time clocks, gettimeofday, time)
 * goes back CLOCKSHIFT_SECONDS seconds; the monotonic clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_fn)(clockid_t, struct timespec *);
static clock_fn real_clock_gettime;
static struct timespec started;
static long after_ms = -1, shift_seconds;

__attribute__((constructor)) static void clockshift_init(void) {
    real_clock_gettime = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    real_clock_gettime(CLOCK_MONOTONIC, &started);
    const char *a = getenv("CLOCKSHIFT_AFTER_MS"), *s = getenv("CLOCKSHIFT_SECONDS");
    if (a && s) {
        after_ms = strtol(a, NULL, 10);
        shift_seconds = strtol(s, NULL, 10);
    }
}

static long shift_now(void) {
    if (after_ms < 0) return 0;
    struct timespec now;
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
    return ms >= after_ms ? shift_seconds : 0;
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
    if (!real_clock_gettime) real_clock_gettime = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec -= shift_now();
    return rc;
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) {
    (void)tz;
    struct timespec ts;
    int rc = clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return rc;
}

time_t time(time_t *t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}
