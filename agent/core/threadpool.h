/*
 * The process-wide thread pool that runs collections off the requesting thread, and its
 * jobs.  A submitted job belongs to the pool, which deletes it after running it.
 *
 * threadPool is null when the agent runs without a pool: every collection then runs on
 * the thread that asks for it, and impatient collection is off.
 *
 * This build has the interface the request bridge, the refresh scheduler and the status
 * groups call; the worker threads come with the pool itself.  Until then a pool runs each
 * submitted job on the submitting thread, keeping the on-queue protocol (the flag is set at
 * submission and cleared when the job has run).
 */
#ifndef AGENT_CORE_THREADPOOL_H
#define AGENT_CORE_THREADPOOL_H

#include "list.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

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
    explicit ThreadPool(int threadCount);
    // Deletes the jobs still queued.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Stamps the job, queues it and wakes a worker; the pool owns the job from here on.
    void submitJob(IThreadPoolJob *job);
    // Submits every job of the list (taken from its end), emptying it.
    void submitJobs(List *jobs);
    ThreadPoolStatistics getTPStatistics();

private:
    void runJob(IThreadPoolJob *job, int queueLength);

    std::mutex mutex_;
    List queue_;
    ThreadPoolStatistics stats_{};
};

// The one pool of the process, or null without one (set by the agent loader).
extern ThreadPool *threadPool;
// Seconds a request waits for pool collections before it sends older cached rows; 0 (off)
// without a pool.
extern int impatientCollectorTimeout;

#endif
