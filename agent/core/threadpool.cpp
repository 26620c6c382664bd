#include "threadpool.h"

#include "utilities.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <cstdlib>

ThreadPool *threadPool = nullptr;
int impatientCollectorTimeout = 0;

IThreadPoolJob::~IThreadPoolJob() = default;

void IThreadPoolJob::setTimeOnQueue(timespec when) { timeOnQueue_ = when; }

CollectDataJob::CollectDataJob(VYClientClass *queryObject, char *requestId)
    : queryObject_(queryObject), requestId_(requestId) {}

CollectDataJob::~CollectDataJob() { free(requestId_); }

void CollectDataJob::setTimeOnQueue(timespec when) {
    IThreadPoolJob::setTimeOnQueue(when);
    if (queryObject_) queryObject_->setOnQueue(true);
}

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

ThreadPool::ThreadPool(int threadCount) {
    TRC1_SCOPE();
    stats_.threadCount = threadCount;
    stats_.averageActiveThreads = -1.0;
    stats_.minimumActiveThreads = threadCount;
    stats_.averageQueueLength = -1.0;
    stats_.minimumQueueLength = threadCount;
    stats_.averageJobWait = -1.0;
    TRC1(TRC1_STATE, "Thread pool of %d runs its jobs on the submitting threads", threadCount);
}

ThreadPool::~ThreadPool() {
    while (queue_.getCount() > 0) delete static_cast<IThreadPoolJob *>(queue_.pop());
}

void ThreadPool::runJob(IThreadPoolJob *job, int queueLength) {
    const timespec queued = job->getTimeOnQueue();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++stats_.activeThreads;
        stats_.averageActiveThreads =
            Utilities::calculateAverage(stats_.averageActiveThreads, stats_.activeThreads, stats_.totalJobs);
        if (stats_.activeThreads < stats_.minimumActiveThreads) stats_.minimumActiveThreads = stats_.activeThreads;
        if (stats_.activeThreads > stats_.maximumActiveThreads) stats_.maximumActiveThreads = stats_.activeThreads;
        stats_.averageQueueLength =
            Utilities::calculateAverage(stats_.averageQueueLength, queueLength, stats_.totalJobs);
        if (queueLength < stats_.minimumQueueLength) stats_.minimumQueueLength = queueLength;
        if (queueLength > stats_.maximumQueueLength) stats_.maximumQueueLength = queueLength;
        const timespec now = queryClock().wallTime();
        const double wait = (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9) -
                            (static_cast<double>(queued.tv_sec) + static_cast<double>(queued.tv_nsec) / 1e9);
        stats_.averageJobWait = Utilities::calculateAverage(stats_.averageJobWait, wait, stats_.totalJobs);
    }
    job->execute();
    delete job;
    std::lock_guard<std::mutex> guard(mutex_);
    --stats_.activeThreads;
    ++stats_.totalJobs;
}

void ThreadPool::submitJob(IThreadPoolJob *job) {
    if (!job) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        job->setTimeOnQueue(queryClock().wallTime());
    }
    runJob(job, 1);
}

void ThreadPool::submitJobs(List *jobs) {
    if (!jobs) return;
    while (jobs->getCount() > 0) submitJob(static_cast<IThreadPoolJob *>(jobs->pop()));
}

ThreadPoolStatistics ThreadPool::getTPStatistics() {
    std::lock_guard<std::mutex> guard(mutex_);
    stats_.queueLength = queue_.getCount();
    return stats_;
}
