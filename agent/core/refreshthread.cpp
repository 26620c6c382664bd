// The refresh scheduler.
#include "refreshthread.h"

#include "genericagent.h"
#include "metadata.h"
#include "startup.h"
#include "threadpool.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

RefreshThread *refreshThread = nullptr;

namespace {

// Gives the group's own interval when it is at least 1, else the default, which may itself be 0.
// With a default of 300, an own interval of 60 gives 60 and an own interval of 0 gives 300.
int intervalOf(VYClientClass *queryObject, int defaultInterval) {
    const int own = queryObject->getRefreshInterval();
    return own >= 1 ? own : defaultInterval;
}

} // namespace

RefreshThread::RefreshThread(int defaultInterval) : defaultInterval_(defaultInterval) {
    TRC1_SCOPE();
    // Read once, so the first due times of all groups are counted from the same instant.
    const long now = queryMonotonicSeconds();
    const char *delayText = SVC1_GetEnv("VEV_DP_INITIAL_COLLECTION_DELAY", nullptr);
    // atoi gives 0 for text that is not a number, so a variable that is set but not numeric makes
    // the first collections due at once.
    const int delay = delayText ? atoi(delayText) : 0;
    if (delayText) TRC1(TRC1_DETAIL, "Using initial collection delay of %d", delay);

    VYClientClassList *list = getGlobalQueryClassList();
    if (list) {
        ListCursor cursor = list->getClassListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *queryObject = static_cast<VYClientClass *>(cursor.getCurrentElement());
            AttributeGroupMeta *meta = queryObject->getAttributeGroupMeta();
            if (!meta) TRC1(TRC1_DETAIL, "Note: Query Class %s has no metadata", queryObject->getAttributeGroup());
            // Discovery groups have their own update thread.
            if (meta && meta->isDiscoveryAttributeGroup()) continue;
            const int interval = intervalOf(queryObject, defaultInterval_);
            // Reached only when neither the group nor the default supplies an interval; such a
            // group never enters the queue.
            if (interval < 1) {
                TRC1(TRC1_DETAIL, "Attribute group %s has no refresh interval-- not collecting asynchronously",
                     queryObject->getAttributeGroup());
                continue;
            }
            // Stores the effective interval in the object, so a later intervalOf() finds it there.
            // This happens before the eligibility test, so a group that is not scheduled still
            // carries its interval.
            queryObject->setRefreshInterval(interval);
            // No subnode key marks the master of a subnode group. Its copies are not queued by
            // this branch; they only receive the interval, and run() collects them when the master
            // falls due.
            if (meta && meta->subnodeType() && !queryObject->getSubnodeKey()) {
                SubnodeLink::acquireLock();
                if (List *copies = SubnodeLink::getAllSubnodeQueryClasses(meta)) {
                    for (int i = 0; i < copies->getCount(); ++i)
                        static_cast<VYClientClass *>(copies->get(i))->setRefreshInterval(interval);
                    delete copies;
                }
                SubnodeLink::releaseLock();
            }
            if (!queryObject->isThreadPoolEligible()) {
                TRC1(TRC1_DETAIL, "Attribute group %s is not thread pool eligible-- not collecting asynchronously",
                     queryObject->getAttributeGroup());
                continue;
            }
            // The delay, when set, replaces the interval for the first collection only. With now
            // at 1000 and an interval of 300, the group is first due at 1300, or at 1005 with a
            // delay of 5; after that addToSchedQueue() adds the interval.
            queryObject->setNextRefresh(now + (delayText ? delay : interval));
            std::lock_guard<std::mutex> guard(mutex_);
            insertSorted(queryObject);
            TRC1(TRC1_DETAIL, "Scheduling attribute group %s for refresh at %ld", queryObject->getAttributeGroup(),
                 queryObject->getNextRefresh());
        }
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Dump of initial scheduler queue:");
        std::lock_guard<std::mutex> guard(mutex_);
        for (int i = 0; i < queue_.getCount(); ++i) {
            auto *q = static_cast<VYClientClass *>(queue_.get(i));
            TRC1(TRC1_DETAIL, "%3d: %s@%ld (interval %d)", i, q->getAttributeGroup(), q->getNextRefresh(),
                 q->getRefreshInterval());
        }
    }
}

// The thread must be joined before the members go: the loop uses the mutex, the queue and the
// condition variable, and destroying a std::thread that is still joinable ends the process.
RefreshThread::~RefreshThread() { refreshShutdown(); }

// The caller holds mutex_. An entry goes in front of those due at the same time: with entries due
// at 100, 200, 200 and 300, a time of 200 gives position 1. An empty queue gives 0.
int RefreshThread::findPosition(long when) {
    // From the end, back over every entry due at the same time or later.
    int position = queue_.getCount();
    while (position > 0 && static_cast<VYClientClass *>(queue_.get(position - 1))->getNextRefresh() >= when)
        --position;
    return position;
}

void RefreshThread::insertSorted(VYClientClass *queryObject) {
    queue_.insert(findPosition(queryObject->getNextRefresh()), queryObject);
}

bool RefreshThread::start() {
    TRC1_FUNCTION();
    // Held for the whole call, so thread_ is not assigned here while refreshShutdown() tests or
    // joins it.
    std::lock_guard<std::mutex> serial(joinMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A thread whose loop has ended stays joinable until it is joined, so a second start() is
        // refused even then. Nothing clears stop_, so a scheduler that was shut down cannot be
        // started again.
        if (thread_.joinable() || stop_) return false;
        // Cleared before the thread exists; clearing it afterwards could overwrite the true that a
        // loop ending at once has already set.
        finished_ = false;
    }
    try {
        thread_ = std::thread(&RefreshThread::startRefreshThread, this);
    } catch (const std::system_error &e) {
        TRC1(TRC1_ERROR, "Could not start RefreshThread, rc = %d", e.code().value());
        std::lock_guard<std::mutex> guard(mutex_);
        finished_ = true;
        return false;
    }
    return true;
}

void *RefreshThread::startRefreshThread(void *scheduler) {
    auto *self = static_cast<RefreshThread *>(scheduler);
    pthread_setname_np(pthread_self(), "cdp-refresh");
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Starting refresh thread with interval: %d", self->defaultInterval_);
    self->run();
    // Taken only after run() has returned, because run() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->finished_ = true;
    return nullptr;
}

bool RefreshThread::stopRequested() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_;
}

void RefreshThread::run() {
    TRC1_SCOPE();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.getCount() == 0) {
            TRC1(TRC1_DETAIL, "Scheduler queue is empty, refresh thread terminating");
            return;
        }
    }
    for (;;) {
        VYClientClass *entry = nullptr;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (stop_ || queue_.getCount() == 0) return;
            // While the loop sleeps on this entry it is out of the queue, so getSchedule() does
            // not list it.
            entry = static_cast<VYClientClass *>(queue_.remove(0));
            const long due = entry->getNextRefresh();
            // Widened to 64 bits before the multiplication. Due at 1300 with the clock at 1290
            // gives 10000; zero or less means the entry is late and is handled without waiting. An
            // entry due at 1000 with an interval of 30, met at 1100, is worked through for 1000,
            // 1030, 1060 and 1090 before the loop sleeps until 1120.
            const int64_t millis = (static_cast<int64_t>(due) - queryMonotonicSeconds()) * 1000;
            if (millis > 0) {
                TRC1(TRC1_DETAIL, "Preparing to sleep %lld millis", static_cast<long long>(millis));
                // Whole waits on the steady clock: no 32-bit limit, and stop wakes it.
                wake_.wait_for(guard, std::chrono::milliseconds(millis), [this] { return stop_; });
                // Stopped while asleep: the entry is neither put back nor collected.
                if (stop_) return;
                TRC1(TRC1_DETAIL, "Scheduled to wake at %ld, actually woke at %ld", due, static_cast<long>(queryMonotonicSeconds()));
            } else {
                TRC1(TRC1_DETAIL, "Not sleeping, next interval is too small");
            }
        }
        // Must stay outside the block above, since addToSchedQueue() locks mutex_ itself. From
        // here on the lock is free, so a collection run on this thread does not block
        // getSchedule().
        addToSchedQueue(entry);
        AttributeGroupMeta *meta = entry->getAttributeGroupMeta();
        // The master serves only as the timer of its group: it is requeued above, while the
        // collections are started for its copies.
        if (meta && meta->subnodeType() && !entry->getSubnodeKey()) {
            // Held until the last copy has been handed to startJob(), so the subnode list is
            // walked and used under one lock.
            SubnodeLink::acquireLock();
            if (List *copies = SubnodeLink::getAllSubnodeQueryClasses(meta)) {
                for (int i = 0; i < copies->getCount(); ++i) {
                    auto *copy = static_cast<VYClientClass *>(copies->get(i));
                    TRC1(TRC1_DETAIL, "Forcing asynchronous data collection of subnode attribute group %s:%s on %s",
                         meta->subnodeType(), entry->getAttributeGroup(),
                         copy->getSubnodeKey() ? copy->getSubnodeKey() : "");
                    startJob(copy);
                }
                delete copies;
            }
            SubnodeLink::releaseLock();
        } else {
            TRC1(TRC1_DETAIL, "Forcing asynchronous data collection of attribute group %s", entry->getAttributeGroup());
            startJob(entry);
        }
    }
}

// The caller must not hold mutex_, and the object must not be in the queue already, as no
// duplicate check is made. The interval is read anew on each call, so a changed one counts from
// the next rescheduling.
void RefreshThread::addToSchedQueue(VYClientClass *queryObject) {
    TRC1_FUNCTION();
    const int interval = intervalOf(queryObject, defaultInterval_);
    TRC1(TRC1_DETAIL, "Using queue interval of %d for %s", interval, queryObject->getAttributeGroup());
    // The minimum of 1 keeps time moving: with 0 the entry would stay due at the same second and
    // the loop would take it again and again without sleeping.
    const long when = queryObject->getNextRefresh() + (interval >= 1 ? interval : 1);
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the lock and before the insertion, because findPosition() orders the queue by the
    // times stored in the objects.
    queryObject->setNextRefresh(when);
    const int position = findPosition(when);
    TRC1(TRC1_DETAIL, "Rescheduling %s for %ld, position %d in queue", queryObject->getAttributeGroup(), when,
         position);
    queue_.insert(position, queryObject);
}

void RefreshThread::startJob(VYClientClass *queryObject) {
    TRC1_FUNCTION();
    if (queryObject->isOnQueue()) {
        TRC1(TRC1_DETAIL, "%s already on thread pool queue, not adding again", queryObject->getAttributeGroup());
        queryObject->countSkippedInterval();
        return;
    }
    char requestId[16];
    // Eight hex digits and the terminator take 9 of the 16 bytes; the first job is 00000000 and
    // the eleventh 0000000a.
    snprintf(requestId, sizeof requestId, "%08x", static_cast<unsigned>(jobCounter_));
    ++jobCounter_;
    if (threadPool) {
        TRC1(TRC1_DETAIL, "Submitting job to thread pool");
        // Use cache stays off: the object is collected whether or not its cache is current.
        threadPool->submitJob(new CollectDataJob(queryObject, strdup(requestId)));
    } else {
        // Runs on the calling thread, so the loop handles no further entry until the collection
        // returns.
        queryObject->collectDataIfNeeded(requestId);
    }
}

void RefreshThread::refreshShutdown() {
    std::lock_guard<std::mutex> serial(joinMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under mutex_, so the loop cannot test the flag, miss the notification and then go to
        // sleep.
        stop_ = true;
        wake_.notify_all();
    }
    // mutex_ is already released here; the loop needs it to see stop_ and to set finished_, so
    // joining with it held would never end. A collection in progress on the thread is waited for.
    // On a repeated call the thread is no longer joinable and nothing happens.
    if (thread_.joinable()) thread_.join();
}

std::vector<VYClientClass *> RefreshThread::getSchedule() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<VYClientClass *> copy;
    for (int i = 0; i < queue_.getCount(); ++i) copy.push_back(static_cast<VYClientClass *>(queue_.get(i)));
    return copy;
}

bool RefreshThread::isFinished() {
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_;
}
