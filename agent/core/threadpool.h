/*
 * The process-wide thread pool that runs collections off the requesting thread, and its
 * jobs.  A submitted job belongs to the pool, which deletes it after running it.
 *
 * threadPool is null when the agent runs without a pool: every collection then runs on
 * the thread that asks for it, and impatient collection is off.
 *
 * The pool runs a fixed number of worker threads that take jobs from one first-in
 * first-out queue.  On-queue protocol: a CollectDataJob sets its object's on-queue flag when
 * it is submitted (under the queue mutex) and clears it after it has run, so "on queue"
 * means queued or running; submitters skip an object whose flag is set and the subnode
 * garbage collector deletes no such object.
 *
 * Lock order: the subnode lock, then the queue mutex, then a query object's statistics
 * mutex.  A job runs without the queue mutex.
 *
 * The workers run until shutdown() (called by the agent's shutdown before the query objects
 * go, and by the destructor): it wakes them, lets each finish the job it is running, joins
 * them and deletes the jobs still queued without running them.
 */
#ifndef AGENT_CORE_THREADPOOL_H
#define AGENT_CORE_THREADPOOL_H

#include "list.h"

#include <cstdint>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class VYClientClass;

// A copy of the pool's usage statistics (getTPStatistics).
struct ThreadPoolStatistics {
    int32_t threadCount;
    int32_t activeThreads;
    int32_t totalJobs;
    double averageActiveThreads; // -1.0 until the first job
    int32_t minimumActiveThreads;
    int32_t maximumActiveThreads;
    int32_t queueLength;
    double averageQueueLength; // -1.0 until the first job
    int32_t minimumQueueLength;
    int32_t maximumQueueLength;
    double averageJobWait; // seconds; -1.0 until the first job
};

class IThreadPoolJob {
public:
    IThreadPoolJob() = default;
    virtual ~IThreadPoolJob();
    IThreadPoolJob(const IThreadPoolJob &) = delete;
    IThreadPoolJob &operator=(const IThreadPoolJob &) = delete;

    virtual void execute() = 0;
    // Stamps the time the job entered the queue (called by the pool under its mutex).
    virtual void setTimeOnQueue(timespec when);
    timespec getTimeOnQueue() const { return timeOnQueue_; }

private:
    timespec timeOnQueue_{};
};

// Collects one query object: with use cache only when its cached rows have expired.
class CollectDataJob : public IThreadPoolJob {
public:
    // Takes ownership of the malloc'd request id (may be null); the query object is borrowed.
    CollectDataJob(VYClientClass *queryObject, char *requestId);
    ~CollectDataJob() override;

    // Runs the collection, then clears the object's on-queue flag.
    void execute() override;
    // Also sets the object's on-queue flag.
    void setTimeOnQueue(timespec when) override;
    void setUseCache(bool useCache) { useCache_ = useCache; }
    bool getUseCache() const { return useCache_; }

private:
    VYClientClass *queryObject_;
    char *requestId_;
    bool useCache_ = false;
};

class ThreadPool {
public:
    // The most workers one pool runs (VEV_DP_THREAD_POOL_SIZE above it gives this many): a
    // thread is a process of the machine, and their number is bounded machine-wide.
    static constexpr int kMaxWorkers = 256;
    // Once the system refuses a worker, the pool ends this many of the workers it started
    // (keeping at least one): the limit that refused is near, and the agent's own threads
    // (providers, take actions, control connections) and its children need room under it.
    static constexpr int kRefusalMargin = 32;
    // Starts one worker running startPoolThread on the pool; throws std::system_error when the
    // system refuses a thread.
    using WorkerStarter = std::function<std::thread(ThreadPool &)>;

    // Starts threadCount workers, at most kMaxWorkers (error trace above), and none after the
    // first that the system refuses; then it ends kRefusalMargin of those it started, keeping
    // at least one (error trace naming the setting and what runs).  runningWorkers() is 0 when
    // the first was refused: the loader then runs without a pool.  The thread count reports
    // the workers that run (after a refusal, fewer than threadCount).
    explicit ThreadPool(int threadCount);
    ThreadPool(int threadCount, const WorkerStarter &startWorker);
    // Stops the workers (shutdown) and deletes the jobs still queued.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Stamps the job, queues it and wakes a worker; the pool owns the job from here on.
    void submitJob(IThreadPoolJob *job);
    // Submits every job of the list (taken from its end), emptying it.
    void submitJobs(List *jobs);
    // A consistent copy of the statistics, with the current queue length.
    ThreadPoolStatistics getTPStatistics();
    // Workers actually running.
    int runningWorkers();
    // Stops taking jobs, waits for the running ones, joins the workers and deletes the jobs
    // still queued (not run).  A job submitted afterwards is deleted at once.  Idempotent.
    void shutdown();

    // Thread entry of every worker: runs workerThreadMain of the pool.
    static void *startPoolThread(void *pool);
    // The worker loop; returns at shutdown.
    void workerThreadMain();

private:
    // Ends count idle workers and joins them; the queue mutex is held (by guard).
    void endSurplusWorkers(int count, std::unique_lock<std::mutex> &guard);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable surplusEnded_;
    int surplus_ = 0;                         // workers still to end (endSurplusWorkers)
    std::vector<std::thread::id> surplusIds_; // the surplus workers that ended so far
    List queue_;
    ThreadPoolStatistics stats_{};
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::mutex joinMutex_; // serialises shutdown callers
};

// The one pool of the process, or null without one (set by the agent loader, stopped and
// deleted by the agent's shutdown).
extern ThreadPool *threadPool;
// Seconds a request waits for pool collections before it sends older cached rows; 0 (off)
// without a pool.
extern int impatientCollectorTimeout;

#endif
