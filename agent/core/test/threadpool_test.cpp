// The thread pool and its jobs, and the refresh scheduler, with real worker threads.
#include "threadpool.h"

#include "queryclasses.h"
#include "querytest.h"
#include "refreshthread.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace querytest {

namespace {

// A job that records its name when it runs, optionally waiting on a gate first, and counts
// its deletion.
class RecordingJob : public IThreadPoolJob {
public:
    RecordingJob(std::string name, std::vector<std::string> *log, std::mutex *logMutex, Gate *gate = nullptr,
                 std::atomic<int> *deleted = nullptr)
        : name_(std::move(name)), log_(log), logMutex_(logMutex), gate_(gate), deleted_(deleted) {}
    ~RecordingJob() override {
        if (deleted_) ++*deleted_;
    }
    void execute() override {
        {
            std::lock_guard<std::mutex> guard(*logMutex_);
            log_->push_back(name_ + ":start");
        }
        if (gate_) gate_->wait();
        std::lock_guard<std::mutex> guard(*logMutex_);
        log_->push_back(name_);
    }

private:
    std::string name_;
    std::vector<std::string> *log_;
    std::mutex *logMutex_;
    Gate *gate_;
    std::atomic<int> *deleted_;
};

class Pool : public ::testing::Test {
protected:
    std::vector<std::string> log_;
    std::mutex logMutex_;
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(logMutex_);
        return log_;
    }
    RecordingJob *job(const char *name, Gate *gate = nullptr, std::atomic<int> *deleted = nullptr) {
        return new RecordingJob(name, &log_, &logMutex_, gate, deleted);
    }
};

TEST_F(Pool, ANewPoolStartsItsWorkersWithTheStartFigures) {
    ThreadPool pool(4);
    EXPECT_EQ(pool.runningWorkers(), 4);
    const ThreadPoolStatistics s = pool.getTPStatistics();
    EXPECT_EQ(s.threadCount, 4);
    EXPECT_EQ(s.activeThreads, 0);
    EXPECT_EQ(s.totalJobs, 0);
    EXPECT_EQ(s.averageActiveThreads, -1.0);
    EXPECT_EQ(s.minimumActiveThreads, 4);
    EXPECT_EQ(s.maximumActiveThreads, 0);
    EXPECT_EQ(s.queueLength, 0);
    EXPECT_EQ(s.averageQueueLength, -1.0);
    EXPECT_EQ(s.minimumQueueLength, 4);
    EXPECT_EQ(s.maximumQueueLength, 0);
    EXPECT_EQ(s.averageJobWait, -1.0);
}

// Threads of this process whose name (comm) is exactly name, as the kernel lists them.
int threadsNamed(const std::string &name) {
    int count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name) ++count;
    }
    return count;
}

// The error trace of one scope, read back once the scope ends.
class ErrorTrace {
public:
    ErrorTrace() {
        char pattern[] = "/tmp/threadpool_trace.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        TRC1_Set(("ERROR > " + path_).c_str());
    }
    ~ErrorTrace() {
        end();
        unlink(path_.c_str());
    }
    std::string text() {
        end();
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void end() {
        if (!ended_) TRC1_Restore();
        ended_ = true;
    }
    std::string path_;
    bool ended_ = false;
};

// However large the setting, no more than kMaxWorkers threads start (counted by the kernel:
// every worker names itself cdp-pool).  1,000 keeps a pool without the bound harmless.
TEST_F(Pool, ALargeSizeStartsAtMostTheMaximumOfWorkers) {
    ErrorTrace trace;
    {
        ThreadPool pool(1000);
        EXPECT_EQ(pool.runningWorkers(), ThreadPool::kMaxWorkers);
        EXPECT_EQ(pool.getTPStatistics().threadCount, ThreadPool::kMaxWorkers);
        int named = 0;
        EXPECT_TRUE(waitFor([&] { return (named = threadsNamed("cdp-pool")) == ThreadPool::kMaxWorkers; })) << named;
        EXPECT_EQ(threadsNamed("cdp-pool"), ThreadPool::kMaxWorkers);
    }
    EXPECT_NE(trace.text().find("VEV_DP_THREAD_POOL_SIZE asks for 1000 pool threads; the pool runs at most 256"),
              std::string::npos)
        << trace.text();
}

// A huge size asks the system for no more than kMaxWorkers threads.  Past the maximum the
// starter refuses, so that a pool without the bound never takes the machine's threads.
TEST_F(Pool, AHugeSizeAsksForAtMostTheMaximumOfWorkers) {
    int asked = 0;
    ThreadPool pool(1000000, [&](ThreadPool &p) {
        if (++asked > ThreadPool::kMaxWorkers)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(&ThreadPool::startPoolThread, &p);
    });
    EXPECT_EQ(asked, ThreadPool::kMaxWorkers);
    EXPECT_EQ(pool.runningWorkers(), ThreadPool::kMaxWorkers);
}

// The first thread the system refuses ends the start-up, and the pool ends kRefusalMargin of
// the workers it has (keeping one), so that the agent's other threads find room under the
// limit: the workers left run the jobs, the ended ones are gone from the process, and the
// error trace names the setting.
TEST_F(Pool, TheFirstRefusedWorkerEndsTheStartUpAndLeavesRoom) {
    struct Case {
        int size, refusedAt, running; // refusedAt: the ask (from 1) that the starter refuses
    };
    const int margin = ThreadPool::kRefusalMargin;
    const Case cases[] = {
        {10, 1, 0},                           // none started: no pool to run
        {10, 2, 1},                           // one started: it stays
        {10, 5, 1},                           // fewer than the margin: one stays
        {100, margin + 2, 1},                 // the margin and one
        {100, margin + 9, 8},                 // the margin ended, eight stay
        {100000, 150, 149 - margin},          // a huge size under a limit of about 150
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", refused at " + std::to_string(c.refusedAt));
        ErrorTrace trace;
        int asked = 0;
        {
            ThreadPool pool(c.size, [&](ThreadPool &p) {
                if (++asked >= c.refusedAt)
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                return std::thread(&ThreadPool::startPoolThread, &p);
            });
            EXPECT_EQ(asked, c.refusedAt) << "nothing is asked after the first refusal";
            EXPECT_EQ(pool.runningWorkers(), c.running);
            // Thread_Pool_Status's size and minimum of active threads: the workers that run.
            EXPECT_EQ(pool.getTPStatistics().threadCount, c.running);
            EXPECT_EQ(pool.getTPStatistics().minimumActiveThreads, c.running);
            int named = 0;
            EXPECT_TRUE(waitFor([&] { return (named = threadsNamed("cdp-pool")) == c.running; })) << named;
            std::atomic<int> ran{0};
            struct CountingJob : IThreadPoolJob {
                std::atomic<int> *ran;
                void execute() override { ++*ran; }
            };
            if (c.running > 0) {
                for (int i = 0; i < 8; ++i) {
                    auto *j = new CountingJob();
                    j->ran = &ran;
                    pool.submitJob(j);
                }
                EXPECT_TRUE(waitFor([&] { return ran.load() == 8; })) << "the workers that stay take the jobs";
            }
        }
        // A joined thread leaves /proc/self/task a moment after the join returns.
        EXPECT_TRUE(waitFor([] { return threadsNamed("cdp-pool") == 0; })) << threadsNamed("cdp-pool");
        const std::string text = trace.text();
        const int started = c.refusedAt - 1;
        EXPECT_NE(text.find("Failed to start pool thread #" + std::to_string(started)), std::string::npos) << text;
        EXPECT_NE(text.find("the pool runs " + std::to_string(c.running) + " of the " +
                            std::to_string(std::min(c.size, ThreadPool::kMaxWorkers)) +
                            " threads of VEV_DP_THREAD_POOL_SIZE, leaving " + std::to_string(started - c.running) +
                            " for the agent's other threads"),
                  std::string::npos)
            << text;
    }
}

TEST_F(Pool, JobsRunOnWorkerThreadsAndAreCounted) {
    ThreadPool pool(2);
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    struct ThreadJob : IThreadPoolJob {
        std::thread::id self;
        std::atomic<bool> *elsewhere;
        void execute() override { *elsewhere = std::this_thread::get_id() != self; }
    };
    auto *j = new ThreadJob();
    j->self = self;
    j->elsewhere = &elsewhere;
    pool.submitJob(j);
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs == 1; }));
    EXPECT_TRUE(elsewhere.load()) << "the job ran on a worker, not on the submitting thread";
    const ThreadPoolStatistics s = pool.getTPStatistics();
    EXPECT_EQ(s.averageActiveThreads, 1.0);
    EXPECT_EQ(s.minimumActiveThreads, 1);
    EXPECT_EQ(s.maximumActiveThreads, 1);
    EXPECT_EQ(s.averageQueueLength, 1.0);
    EXPECT_EQ(s.minimumQueueLength, 1);
    EXPECT_EQ(s.maximumQueueLength, 1);
    EXPECT_GE(s.averageJobWait, 0.0);
    EXPECT_EQ(s.activeThreads, 0);
}

TEST_F(Pool, QueuedJobsWaitInOrderAndSubmitJobsReversesItsList) {
    ThreadPool pool(1);
    Gate gate;
    pool.submitJob(job("blocker", &gate));
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().activeThreads == 1; }));
    pool.submitJob(job("first"));
    List batch;
    batch.add(job("A"));
    batch.add(job("B"));
    batch.add(job("C"));
    pool.submitJobs(&batch);
    EXPECT_EQ(batch.getCount(), 0) << "the list is emptied";
    EXPECT_EQ(pool.getTPStatistics().queueLength, 4);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs == 5; }));
    std::vector<std::string> done;
    for (const std::string &line : log())
        if (line.find(':') == std::string::npos) done.push_back(line);
    EXPECT_EQ(done, (std::vector<std::string>{"blocker", "first", "C", "B", "A"}));
    const ThreadPoolStatistics s = pool.getTPStatistics();
    EXPECT_EQ(s.maximumQueueLength, 4) << "the length before the first waiting job was taken";
    EXPECT_EQ(s.minimumQueueLength, 1);
    EXPECT_EQ(s.maximumActiveThreads, 1);
}

TEST_F(Pool, ShutdownFinishesRunningJobsDropsQueuedOnesAndJoinsTheWorkers) {
    auto pool = std::make_unique<ThreadPool>(1);
    Gate gate;
    std::atomic<int> deleted{0};
    pool->submitJob(job("running", &gate, &deleted));
    ASSERT_TRUE(waitFor([&] { return pool->getTPStatistics().activeThreads == 1; }));
    pool->submitJob(job("queued", nullptr, &deleted));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    pool->shutdown();
    opener.join();
    EXPECT_EQ(pool->runningWorkers(), 0);
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(log(), (std::vector<std::string>{"running:start", "running"})) << "the queued job never ran";
    pool->submitJob(job("late", nullptr, &deleted));
    EXPECT_EQ(deleted.load(), 3) << "a job submitted after shutdown is deleted at once";
    pool.reset();
    EXPECT_EQ(log().size(), 2u);
}

// ---- collection jobs

class CollectJobs : public ::testing::Test {
protected:
    FakeClock clock_;
};

TEST_F(CollectJobs, TheOnQueueFlagCoversQueuedAndRunningAndTheCacheDecides) {
    TestProvider provider("Disk");
    provider.addAttribute("Size");
    provider.setRows({{"a", {Cell::i32(1)}}});
    ThreadPool pool(1);
    Gate gate;
    provider.onCollect = [&](TestProvider &) { gate.wait(); };
    pool.submitJob(new CollectDataJob(&provider, strdup("r1")));
    EXPECT_TRUE(provider.isOnQueue()) << "set at submission";
    ASSERT_TRUE(waitFor([&] { return provider.collections.load() == 1; }));
    EXPECT_TRUE(provider.isOnQueue()) << "still set while the job runs";
    gate.open();
    ASSERT_TRUE(waitFor([&] { return !provider.isOnQueue(); }));
    provider.onCollect = nullptr;

    // With use cache and a current cache: a hit, no collection.
    auto *cached = new CollectDataJob(&provider, strdup("r2"));
    cached->setUseCache(true);
    pool.submitJob(cached);
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs == 2; }));
    EXPECT_EQ(provider.collections.load(), 1);
    EXPECT_EQ(provider.getPerfstats().cacheHits, 1);
    EXPECT_FALSE(provider.isOnQueue());

    // Without use cache the object is collected whatever its cache says.
    pool.submitJob(new CollectDataJob(&provider, strdup("r3")));
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs == 3; }));
    EXPECT_EQ(provider.collections.load(), 2);
}

TEST_F(CollectJobs, AnEventLogObjectIsNotCollectedAndItsFlagIsCleared) {
    TestProvider eventLog("Events", VY_EVENT_LOG);
    ThreadPool pool(1);
    pool.submitJob(new CollectDataJob(&eventLog, nullptr));
    ASSERT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs == 1; }));
    EXPECT_EQ(eventLog.collections.load(), 0);
    EXPECT_FALSE(eventLog.isOnQueue());
}

// ---- the refresh scheduler

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override { queryClassList = new VYClientClassList(); }
    void TearDown() override {
        deleteAllQueryClasses();
    }
    TestProvider *add(const char *group, int interval = 0, bool eligible = true) {
        auto *p = new TestProvider(group);
        p->addAttribute("Value");
        p->setRows({{"row", {Cell::i32(1)}}});
        if (interval) p->setRefreshInterval(interval);
        p->setThreadPoolEligible(eligible);
        queryClassList->addClientClass(p);
        return p;
    }
    static std::vector<std::string> names(const std::vector<VYClientClass *> &schedule) {
        std::vector<std::string> out;
        for (VYClientClass *q : schedule) out.push_back(q->getAttributeGroup());
        return out;
    }
};

TEST_F(Scheduler, TheScheduleHoldsEligibleGroupsWithAnIntervalByTime) {
    FakeClock clock; // monotonic 5000
    TestProvider *a = add("A", 30);
    TestProvider *b = add("B");
    TestProvider *c = add("C", 0, false);
    TestProvider *d = add("D", 10);
    ScopedEnv noDelay("VEV_DP_INITIAL_COLLECTION_DELAY", nullptr);
    RefreshThread scheduler(60);
    EXPECT_EQ(names(scheduler.getSchedule()), (std::vector<std::string>{"D", "A", "B"}));
    EXPECT_EQ(a->getNextRefresh(), 5030);
    EXPECT_EQ(b->getNextRefresh(), 5060);
    EXPECT_EQ(d->getNextRefresh(), 5010);
    EXPECT_EQ(b->getRefreshInterval(), 60) << "the default is given to a group without its own";
    EXPECT_EQ(c->getRefreshInterval(), 60) << "an ineligible group keeps the interval but is not queued";

    // Rescheduling goes from the schedule, not from the clock.
    scheduler.addToSchedQueue(d);
    EXPECT_EQ(d->getNextRefresh(), 5020);
}

TEST_F(Scheduler, AnInitialDelayPutsEveryGroupAtTheSameTimeInReverseOrder) {
    FakeClock clock;
    add("A", 30);
    add("B");
    add("C", 5);
    ScopedEnv delay("VEV_DP_INITIAL_COLLECTION_DELAY", "5");
    RefreshThread scheduler(60);
    const std::vector<VYClientClass *> schedule = scheduler.getSchedule();
    EXPECT_EQ(names(schedule), (std::vector<std::string>{"C", "B", "A"}));
    for (VYClientClass *q : schedule) EXPECT_EQ(q->getNextRefresh(), 5005);
}

TEST_F(Scheduler, WithoutAnythingToScheduleTheThreadEndsAtOnce) {
    add("A");
    add("B", 30, false);
    RefreshThread scheduler(0);
    EXPECT_TRUE(scheduler.getSchedule().empty());
    ASSERT_TRUE(scheduler.start());
    EXPECT_TRUE(waitFor([&] { return scheduler.isFinished(); }));
    scheduler.refreshShutdown(); // the ended scheduler stays valid for its owner
}

TEST_F(Scheduler, GroupsAreCollectedAheadOfRequestsOnThePool) {
    TestProvider *a = add("A", 1);
    ScopedEnv delay("VEV_DP_INITIAL_COLLECTION_DELAY", "0");
    ThreadPool pool(2);
    threadPool = &pool;
    auto scheduler = std::make_unique<RefreshThread>(0);
    ASSERT_TRUE(scheduler->start());
    ASSERT_TRUE(waitFor([&] { return a->collections.load() >= 1; }));
    const long first = a->getPerfstats().lastCollectionEnd.tv_sec;
    // Collected again every interval (after a stall, missed intervals come in a burst).
    ASSERT_TRUE(waitFor([&] { return a->collections.load() >= 3 && a->getPerfstats().lastCollectionEnd.tv_sec > first; }));
    // A worker counts its job once the job has ended, a moment after the collection.
    EXPECT_TRUE(waitFor([&] { return pool.getTPStatistics().totalJobs >= 3; }));
    // Stopping wakes the sleeping scheduler: no interval has to pass.
    const auto before = std::chrono::steady_clock::now();
    scheduler->refreshShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(scheduler->isFinished());
    scheduler.reset();
    pool.shutdown();
    threadPool = nullptr;
}

TEST_F(Scheduler, AGroupStillQueuedSkipsItsIntervalAndWithoutAPoolTheCacheDecides) {
    FakeClock clock;
    TestProvider *a = add("A", 30);
    threadPool = nullptr;
    RefreshThread scheduler(0);
    a->setOnQueue(true);
    scheduler.startJob(a);
    EXPECT_EQ(a->getPerfstats().intervalsSkipped, 1);
    EXPECT_EQ(a->collections.load(), 0);
    a->setOnQueue(false);

    scheduler.startJob(a); // never collected: expired, collected on this thread
    EXPECT_EQ(a->collections.load(), 1);
    scheduler.startJob(a); // the cache is current
    EXPECT_EQ(a->collections.load(), 1);
    clock.advance(31);
    scheduler.startJob(a);
    EXPECT_EQ(a->collections.load(), 2);
}

} // namespace

} // namespace querytest
