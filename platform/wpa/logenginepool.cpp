// The log engine's reader pool: the waits of the local files' readers, on a few threads.
#include "logenginereader.h"
#include "logenginetrace.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace wpalog_engine {

// The waits of the local files' readers.  A reader of a local file holds no thread while it
// waits: its waker hands it to this pool, whose few threads take the woken readers in turn (and
// each at its poll interval).  One of the pool's threads at a time waits for the watch's events
// (the leader), and goes on to read the file an event woke itself: a write into one file costs
// one thread wake-up, as it costs tail, and a write into each of a thousand files a few, not a
// thousand.  The others wait for readers the leader woke beyond the one it takes.  A reader whose
// file turns out a FIFO goes on on a thread of its own.
class ReaderPool {
public:
    static ReaderPool &instance() {
        static ReaderPool *const pool = new ReaderPool; // outlives the detached threads that use it
        return *pool;
    }

    // Takes a reader that is to wait now; false when no thread of the pool could start.
    bool add(std::unique_ptr<FileFollower> &follower) {
        auto task = std::make_shared<Task>();
        // Held here: once the lock is let go, a thread of the pool may run the reader, and end
        // it (and its source) before the diversion below.
        const std::shared_ptr<Waker> waker = follower->sharedWaker();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (workers_ == 0 && !startWorker()) return false;
            task->follower = std::move(follower);
            ++tasks_;
            schedule(task, task->follower->waitMilliseconds());
        }
        const std::weak_ptr<Task> weak = task;
        waker->divert([this, weak] {
            if (const auto woken = weak.lock()) wake(woken);
        });
        if (waker->takeWake()) wake(task); // a wake that came before the diversion
        return true;
    }

    // The watch was opened (its events want a thread) or is to be closed.
    void look() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (workers_ == 0)
            startWorker();
        else
            interruptLeader();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Task;
    using Timers = std::multimap<Clock::time_point, std::shared_ptr<Task>>;
    struct Task {
        std::unique_ptr<FileFollower> follower;
        bool queued = false;  // in ready_
        bool running = false; // a worker has it
        bool again = false;   // woken while running: queued once more after
        bool done = false;
        bool timed = false; // in timers_, at timer
        Timers::iterator timer;
    };

    ReaderPool() = default;

    // A poll that falls due this soon after another is taken with it: a thousand quiet files
    // cost a few wake-ups each interval, not a thousand.
    static constexpr std::chrono::milliseconds kTimerSlack{50};

    static int maxWorkers() {
        static const int most = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
        return most;
    }

    static WatchHub &hub() { return WatchHub::instance(); }

    // The leader waits for the watch and its timers; without a watch, every thread waits for
    // the timers.  Under mutex_.
    bool leaderWaits() const { return wakeFd_ >= 0 && hub().open(); }

    // Under mutex_.
    bool startWorker() {
        if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // none: no leader, the timers serve
        if (!startEngineThread([this] { work(); })) {
            if (workers_ == 0 && wakeFd_ >= 0) {
                close(wakeFd_);
                wakeFd_ = -1;
            }
            return false;
        }
        ++workers_;
        return true;
    }

    // Under mutex_: the leader's wait ends (a task is ready, or a timer falls due sooner).
    void interruptLeader() {
        if (!leading_ || wakeFd_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    }

    // Under mutex_: a thread of the pool is to take a task made ready.
    void tell() {
        if (idle_ > 0)
            changed_.notify_one();
        else
            interruptLeader();
    }

    // Under mutex_: the task waits for a wake, at most milliseconds.
    void schedule(const std::shared_ptr<Task> &task, int milliseconds) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
        task->timer = timers_.emplace(deadline, task);
        task->timed = true;
        if (!earliest) return;
        // Whoever waits for the timers waits for a later one.
        if (leaderWaits())
            interruptLeader();
        else if (idle_ > 0)
            changed_.notify_one();
    }

    // Under mutex_.
    void makeReady(const std::shared_ptr<Task> &task) {
        if (task->timed) {
            timers_.erase(task->timer);
            task->timed = false;
        }
        task->queued = true;
        ready_.push_back(task);
        // More ready than the threads that wait (and the one that woke them) take: one more.
        if (ready_.size() > static_cast<size_t>(idle_) + 1 && workers_ < maxWorkers()) startWorker();
    }

    void wake(const std::shared_ptr<Task> &task) {
        if (batching_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            batch_.push_back(task); // this thread's own batch
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (wakeLocked(task)) tell();
    }

    // Under mutex_: whether the task was made ready.
    bool wakeLocked(const std::shared_ptr<Task> &task) {
        if (task->done || task->queued) return false;
        if (task->running) {
            task->again = true;
            return false;
        }
        makeReady(task);
        return true;
    }

    // The leader's batch of wakes, while it hands out the watch's events (see WakeBatch): only
    // the thread named in batching_ touches batch_.
    friend class WakeBatch;
    std::atomic<std::thread::id> batching_{};
    std::vector<std::shared_ptr<Task>> batch_;

    void beginBatch() { batching_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void endBatch() {
        batching_.store(std::thread::id(), std::memory_order_relaxed);
        if (batch_.empty()) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &task : batch_) wakeLocked(task);
        batch_.clear();
        // The leader takes the first itself, and wakes another for the next (see work()).
    }

    // The leader's wait: for the watch's events (which it hands out), a task made ready, or the
    // earliest timer.
    void lead(std::unique_lock<std::mutex> &lock) {
        leading_ = true;
        int timeout = -1;
        if (!timers_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        const int wakeFd = wakeFd_; // closed only once the last thread of the pool ends
        lock.unlock();
        const int fd = hub().eventDescriptor();
        if (fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t taken = read(wakeFd, &count, sizeof count);
            }
            if (fds[0].revents & POLLIN) hub().drain();
        }
        lock.lock();
        leading_ = false;
        if (fd < 0) changed_.notify_all(); // the watch is closed: the others wait for the timers
    }

    void work() {
        ReadContext context;
        context.longRead = [this] {
            // The file read on is long: another thread waits for the watch meanwhile.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (leading_ || !leaderWaits()) return;
            if (idle_ > 0)
                changed_.notify_one();
            else if (workers_ < maxWorkers())
                startWorker();
        };
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Task> task;
            while (!task) {
                if (!ready_.empty()) {
                    task = std::move(ready_.front());
                    ready_.pop_front();
                    task->queued = false;
                    if (!ready_.empty() && idle_ > 0) changed_.notify_one(); // the next for another
                } else if (!timers_.empty() && timers_.begin()->first <= Clock::now() + kTimerSlack) {
                    task = timers_.begin()->second;
                    timers_.erase(timers_.begin());
                    task->timed = false;
                } else if (tasks_ == 0 && !hub().open()) {
                    if (--workers_ == 0 && wakeFd_ >= 0) {
                        close(wakeFd_);
                        wakeFd_ = -1;
                    }
                    return;
                } else if (!leading_ && leaderWaits()) {
                    lead(lock);
                } else {
                    ++idle_;
                    if (leaderWaits() || timers_.empty())
                        changed_.wait(lock);
                    else
                        changed_.wait_until(lock, timers_.begin()->first);
                    --idle_;
                }
            }
            task->running = true;
            lock.unlock();
            FileFollower &follower = *task->follower;
            follower.lend(&context);
            const bool goesOn = follower.afterWait() && follower.beforeWait();
            follower.lend(nullptr);
            std::unique_ptr<FileFollower> leaving;
            if (!goesOn || (follower.needsOwnThread() && runOnOwnThread(task->follower)))
                leaving = std::move(task->follower);
            lock.lock();
            task->running = false;
            if (leaving) {
                task->done = true;
                if (--tasks_ == 0) {
                    changed_.notify_all(); // the idle threads end (once the watch is closed)
                    interruptLeader();
                }
                lock.unlock();
                leaving.reset(); // lets the file go (when it ended here), outside the pool's lock
                lock.lock();
            } else if (task->again) {
                task->again = false;
                makeReady(task);
            } else {
                schedule(task, follower.waitMilliseconds());
            }
        }
    }

public:
    // Follows the file on this thread until its table ends, with buffers of this thread's.
    static void followHere(std::unique_ptr<FileFollower> follower) {
        ReadContext context;
        follower->lend(&context);
        follower->run();
    }

private:
    // A reader whose file is a FIFO now goes on on a thread of its own, which takes follower;
    // false (traced) when none could start: it stays in the pool, read at its poll interval.
    static bool runOnOwnThread(std::unique_ptr<FileFollower> &follower) {
        WPALOG_TRACE_FUNCTION();
        FileFollower *const moving = follower.get(); // its waker's wakes reach the thread as well
        if (startEngineThread([moving] { followHere(std::unique_ptr<FileFollower>(moving)); })) {
            [[maybe_unused]] FileFollower *const taken = follower.release(); // the thread's now
            return true;
        }
        WPALOG_ERROR("no reader thread for a FIFO: %s; it is read at its poll interval", strerror(errno));
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Task>> ready_;
    Timers timers_;
    int tasks_ = 0;
    int workers_ = 0;
    int idle_ = 0;        // threads waiting on changed_
    bool leading_ = false; // a thread waits for the watch's events
    int wakeFd_ = -1;      // ends the leader's wait
};

WakeBatch::WakeBatch() { ReaderPool::instance().beginBatch(); }

WakeBatch::~WakeBatch() { ReaderPool::instance().endBatch(); }

void readerPoolLook() { ReaderPool::instance().look(); }

void runFileReader(const std::shared_ptr<Table> &table, const std::shared_ptr<Source> &source) {
    auto follower = std::make_unique<FileFollower>(table, source);
    {
        ReadContext context; // for the first look's read
        follower->lend(&context);
        const bool goesOn = follower->start();
        follower->lend(nullptr);
        if (!goesOn) return;
    }
    if (!follower->needsOwnThread() && ReaderPool::instance().add(follower)) return;
    ReaderPool::followHere(std::move(follower));
}

} // namespace wpalog_engine
