// The reader's waker, compiled in (the library hides it): a wake that comes while the reader
// is handed to the pool is never lost.
#include "../logenginewaker.cpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace wpalog_engine {
namespace {

// Fault: a file written just as its reader went into the pool was read only at the poll
// interval.  The wake looked at the hook (none yet), the pool then diverted the waker and took
// the wakes so far (none yet), and only then did the wake mark itself: neither side saw it.
// Two threads race divert-then-take against a wake, round after round: in every round the
// pool learns of the wake, by its hook or by what it took.
TEST(LogEngineWaker, AWakeRacingTheHandOverToThePoolReachesThePool) {
    constexpr int kRounds = 20000, kBatches = 5;
    int lost = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<std::unique_ptr<Waker>> wakers;
        for (int i = 0; i < kRounds; ++i) wakers.push_back(std::make_unique<Waker>());
        std::vector<char> hooked(kRounds, 0), taken(kRounds, 0);
        // The two meet at each round and then race.  A side that waits spins a while (the other is
        // running on a processor of its own: the race stays tight), then yields (the other waits for
        // a processor: it runs at once instead of at the end of a time slice).
        std::atomic<int> poolAt{-1}, wakerAt{-1};
        const auto until = [](const std::atomic<int> &at, int i) {
            for (int spins = 0; at.load(std::memory_order_acquire) < i; ++spins)
                if (spins >= 2000) std::this_thread::yield();
        };
        std::thread pool([&] {
            for (int i = 0; i < kRounds; ++i) {
                poolAt.store(i, std::memory_order_release);
                until(wakerAt, i);
                char *mark = &hooked[static_cast<size_t>(i)];
                wakers[static_cast<size_t>(i)]->divert([mark] { *mark = 1; });
                taken[static_cast<size_t>(i)] = wakers[static_cast<size_t>(i)]->takeWake();
            }
        });
        std::thread writer([&] {
            for (int i = 0; i < kRounds; ++i) {
                until(poolAt, i);
                wakerAt.store(i, std::memory_order_release);
                wakers[static_cast<size_t>(i)]->wake();
            }
        });
        pool.join();
        writer.join();
        for (int i = 0; i < kRounds; ++i) {
            wakers[static_cast<size_t>(i)]->divert(nullptr); // the hook's writes are seen from here on
            if (!hooked[static_cast<size_t>(i)] && !taken[static_cast<size_t>(i)]) ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds * kBatches << " wakes";
}

// A wake before the hand-over is taken by the pool; one after it calls the hook; a waiter on
// its own thread is ended by a wake that came before its wait.
TEST(LogEngineWaker, WakesBeforeAndAfterTheHandOver) {
    Waker before;
    before.wake();
    int calls = 0;
    before.divert([&calls] { ++calls; });
    EXPECT_TRUE(before.takeWake());
    EXPECT_FALSE(before.takeWake());
    before.wake();
    before.wake();
    EXPECT_EQ(calls, 2);

    Waker own;
    own.wake();
    const auto start = std::chrono::steady_clock::now();
    own.wait(10000, -1);
    own.wake();
    own.wait(10000, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace wpalog_engine
