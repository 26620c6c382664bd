/*
 * Moves collections onto worker threads: submitters stamp jobs and append them to one queue, and
 * workers sleep on a condition variable until a job, a stop or a surplus notice arrives. One mutex
 * guards the queue, the statistics, the stop flag, the surplus count and the thread handles, and a
 * worker gives it up while a job runs. The constructor holds that mutex while it starts threads,
 * so new workers wait until it lets go. Shutdown takes the handles out under the mutex but joins
 * without it, because a worker needs the mutex to finish.
 */
#include "threadpool.h"

#include "utilities.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

ThreadPool *threadPool = nullptr;
int impatientCollectorTimeout = 0;

IThreadPoolJob::~IThreadPoolJob() = default;

void IThreadPoolJob::setTimeOnQueue(timespec when) { timeOnQueue_ = when; }

CollectDataJob::CollectDataJob(VYClientClass *queryObject, char *requestId)
    : queryObject_(queryObject), requestId_(requestId) {}

CollectDataJob::~CollectDataJob() { free(requestId_); }

// Runs inside submitJob or submitJobs with the queue mutex held, so the flag is up before a worker
// can take the job. The base call stores the time from which the worker computes the wait.
void CollectDataJob::setTimeOnQueue(timespec when) {
    IThreadPoolJob::setTimeOnQueue(when);
    if (queryObject_) queryObject_->setOnQueue(true);
}

// The flag is cleared as the last step, after the collection has returned, so submitters do not
// queue the object again while it is being collected. An event log group is not collected here,
// yet its flag is cleared too.
void CollectDataJob::execute() {
    TRC1_SCOPE();
    if (!queryObject_) return;
    if (queryObject_->getObjectType() == VY_EVENT_LOG) {
        TRC1_Printf(&trc1_fn_, __LINE__, "Can't execute WinLogQueryList on non-Windows system");
    } else if (useCache_) {
        queryObject_->collectDataIfNeeded(requestId_);
    } else {
        queryObject_->collectData(requestId_);
    }
    queryObject_->setOnQueue(false);
}

namespace {

double seconds(const timespec &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

} // namespace

ThreadPool::ThreadPool(int threadCount)
    : ThreadPool(threadCount, [](ThreadPool &pool) { return std::thread(&ThreadPool::startPoolThread, &pool); }) {}

ThreadPool::ThreadPool(int threadCount, const WorkerStarter &startWorker) {
    TRC1_SCOPE();
    if (threadCount > kMaxWorkers) {
        TRC1(TRC1_ERROR, "VEV_DP_THREAD_POOL_SIZE asks for %d pool threads; the pool runs at most %d", threadCount,
             kMaxWorkers);
        threadCount = kMaxWorkers;
    }
    // The minimums start at the thread count so that a smaller observed value can replace them;
    // the figures are set again below once the number of running workers is known.
    stats_.threadCount = threadCount;
    stats_.averageActiveThreads = -1.0;
    stats_.minimumActiveThreads = threadCount;
    stats_.averageQueueLength = -1.0;
    stats_.minimumQueueLength = threadCount;
    stats_.averageJobWait = -1.0;
    std::unique_lock<std::mutex> guard(mutex_);
    for (int i = 0; i < threadCount; ++i) {
        try {
            workers_.push_back(startWorker(*this));
            TRC1(TRC1_DETAIL, "Successfully started pool thread #%d", i);
        } catch (const std::system_error &e) {
            // Once the system refuses one thread, every further attempt only takes threads
            // from the rest of the machine; and the workers started already took what the
            // agent's other threads need.
            const int keep = i > kRefusalMargin ? i - kRefusalMargin : (i > 0 ? 1 : 0);
            // With a margin of 32, a refusal at i = 40 keeps 8 workers and ends 32; at i = 10 it
            // keeps 1 and ends 9; at i = 0 there is nothing to keep or end.
            TRC1(TRC1_ERROR,
                 "Failed to start pool thread #%d, rc = %d (%s): the pool runs %d of the %d threads of "
                 "VEV_DP_THREAD_POOL_SIZE, leaving %d for the agent's other threads",
                 i, e.code().value(), e.what(), keep, threadCount, i - keep);
            if (i > keep) endSurplusWorkers(i - keep, guard);
            break;
        }
    }
    // The figures count the workers that run, not those asked for.
    const int running = static_cast<int>(workers_.size());
    stats_.threadCount = running;
    stats_.minimumActiveThreads = running;
    stats_.minimumQueueLength = running;
}

// Runs during construction, when the queue is still empty, so the workers that leave are idle. It
// returns with guard locked again, as the constructor expects.
void ThreadPool::endSurplusWorkers(int count, std::unique_lock<std::mutex> &guard) {
    surplus_ = count;
    work_.notify_all();
    // The wait releases the mutex, which the workers need in order to see the surplus count and
    // sign off.
    surplusEnded_.wait(guard, [this] { return surplus_ == 0; });
    std::vector<std::thread> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (std::find(surplusIds_.begin(), surplusIds_.end(), it->get_id()) != surplusIds_.end()) {
            ended.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    surplusIds_.clear();
    // They left the loop and take the mutex no more.
    guard.unlock();
    for (std::thread &t : ended) t.join();
    guard.lock();
}

ThreadPool::~ThreadPool() { shutdown(); }

// Linux limits a thread name to 15 characters plus the terminator; a longer one is refused and the
// thread keeps its old name.
void *ThreadPool::startPoolThread(void *pool) {
    pthread_setname_np(pthread_self(), "cdp-pool");
    static_cast<ThreadPool *>(pool)->workerThreadMain();
    return nullptr;
}

void ThreadPool::workerThreadMain() {
    TRC1_SCOPE();
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        int length = queue_.getCount();
        // The conditions are tested again after each wake-up, because a wake-up may be spurious or
        // another worker may have taken the job first.
        while (length < 1 && !stopping_ && surplus_ == 0) {
            TRC1(TRC1_DETAIL, "There is no work on the queue, sleeping until needed");
            work_.wait(guard);
            TRC1(TRC1_DETAIL, "Condition variable was signalled, waking up and checking for work");
            length = queue_.getCount();
        }
        // Stop is tested before surplus and queue, so jobs still waiting are left for shutdown()
        // to delete.
        if (stopping_) return;
        if (surplus_ > 0) {
            // Counting down and recording the id under the mutex lets exactly the requested number
            // leave and lets the constructor find their handles.
            --surplus_;
            surplusIds_.push_back(std::this_thread::get_id());
            surplusEnded_.notify_all();
            return;
        }
        TRC1(TRC1_DETAIL, "There are %d jobs on the queue, taking the first one", length);
        auto *job = static_cast<IThreadPoolJob *>(queue_.remove(0));
        ++stats_.activeThreads;
        stats_.averageActiveThreads =
            Utilities::calculateAverage(stats_.averageActiveThreads, stats_.activeThreads, stats_.totalJobs);
        if (stats_.activeThreads < stats_.minimumActiveThreads) stats_.minimumActiveThreads = stats_.activeThreads;
        if (stats_.activeThreads > stats_.maximumActiveThreads) stats_.maximumActiveThreads = stats_.activeThreads;
        // The length before the job was taken, so at least 1.
        stats_.averageQueueLength = Utilities::calculateAverage(stats_.averageQueueLength, length, stats_.totalJobs);
        if (length < stats_.minimumQueueLength) stats_.minimumQueueLength = length;
        if (length > stats_.maximumQueueLength) stats_.maximumQueueLength = length;
        // Waits are measured on the monotonic clock: a stepped system clock would make them
        // negative or huge.
        const double wait = seconds(queryClock().monotonicTime()) - seconds(job->getTimeOnQueue());
        stats_.averageJobWait = Utilities::calculateAverage(stats_.averageJobWait, wait, stats_.totalJobs);
        guard.unlock();
        TRC1(TRC1_DETAIL, "Got job %08x, executing",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(job) & 0xffffffffu));
        // The mutex is free here, so other workers can take jobs meanwhile and the job itself may
        // submit more.
        job->execute();
        delete job;
        guard.lock();
        --stats_.activeThreads;
        ++stats_.totalJobs;
    }
}

void ThreadPool::submitJob(IThreadPoolJob *job) {
    if (!job) return;
    std::unique_lock<std::mutex> guard(mutex_);
    if (stopping_) {
        guard.unlock();
        TRC1_FUNCTION();
        TRC1(TRC1_STATE, "The thread pool is stopping, job not queued");
        delete job;
        return;
    }
    // Stamping happens under the mutex: done after release, a fast worker could finish first and
    // clear the on-queue flag before it was set, leaving it up with no job behind it.
    job->setTimeOnQueue(queryClock().monotonicTime());
    queue_.add(job);
    work_.notify_one();
}

void ThreadPool::submitJobs(List *jobs) {
    if (!jobs) return;
    std::unique_lock<std::mutex> guard(mutex_);
    if (stopping_) {
        guard.unlock();
        while (jobs->getCount() > 0) delete static_cast<IThreadPoolJob *>(jobs->pop());
        return;
    }
    // One clock reading gives the whole batch the same queue time. The list object itself stays
    // with the caller.
    const timespec now = queryClock().monotonicTime();
    // Taken from the end of the list: the jobs enter the queue in reverse order.
    while (jobs->getCount() > 0) {
        auto *job = static_cast<IThreadPoolJob *>(jobs->pop());
        job->setTimeOnQueue(now);
        queue_.add(job);
    }
    work_.notify_all();
}

ThreadPoolStatistics ThreadPool::getTPStatistics() {
    std::lock_guard<std::mutex> guard(mutex_);
    stats_.queueLength = queue_.getCount();
    return stats_;
}

// Counts the thread handles held, so it gives 0 once shutdown() has taken them out.
int ThreadPool::runningWorkers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(workers_.size());
}

void ThreadPool::shutdown() {
    // A second caller waits here until the first has joined the workers, then finds no handles and
    // an empty queue. A job must not call this, because its own worker would be among those
    // joined.
    std::lock_guard<std::mutex> serial(joinMutex_);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        work_.notify_all();
        workers.swap(workers_);
    }
    for (std::thread &t : workers)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(mutex_);
    // Taken from the end; these jobs never run.
    while (queue_.getCount() > 0) delete static_cast<IThreadPoolJob *>(queue_.pop());
}
