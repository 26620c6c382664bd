#include "timestamp.h"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

TEST(Timestamp, SubtractionBorrowsOneSecond) {
    struct Case {
        Timestamp later, earlier;
        int64_t ms;
    } cases[] = {
        {{11, 100000}, {10, 900000}, 200},
        {{10, 900000}, {10, 100000}, 800},
        {{10, 999}, {10, 0}, 0},          // 999 us are no whole millisecond
        {{10, 100000}, {11, 100000}, -1000}, // a stamp in the future
    };
    for (const Case &c : cases) {
        Timestamp d = c.later;
        d -= c.earlier;
        EXPECT_GE(d.microseconds(), 0);
        EXPECT_EQ(d.timeInMilliseconds(), c.ms);
    }
}

TEST(Timestamp, ElapsedTimeOfUnsetAndFutureStamps) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const int64_t nowMs = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // Never set: milliseconds since the epoch.
    EXPECT_GE(Timestamp().elapsedTimeMS(), nowMs);
    EXPECT_LT(Timestamp().elapsedTimeMS(), nowMs + 60000);

    Timestamp future(tv.tv_sec + 100, tv.tv_usec);
    const int64_t e = future.elapsedTimeMS();
    EXPECT_LE(e, -90000);
    EXPECT_GT(e, -100001);

    Timestamp start;
    EXPECT_EQ(start.now(), 0);
    EXPECT_GE(start.elapsedTimeMS(), 0);
}

} // namespace
