// Pure events of ResultsManager: the event road, the pure-event cache with flood control,
// summary passes and the summary queue with its thread.
#include "resultsmanager.h"

#include "metadata.h"
#include "metric.h"
#include "resultmetric.h"
#include "startup.h"
#include "subnodemanager.h"
#include "ywn.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char *nameOf(const ResultInstance *row) {
    return row && row->getInstanceName() ? row->getInstanceName() : "";
}

// The group whose pure-cache lock this thread holds for the whole of an event's road
// (sendEventData): updatePureCache on that road takes no second turn of it.
thread_local const ResultsManager *pureCacheHolder = nullptr;

} // namespace

// ---- the event road

bool ResultsManager::sendEventData(ResultInstance *row, bool useCache, StorageBehavior behavior) {
    TRC1_SCOPE();
    if (!row) return true;
    // While the cache may take the row, its lock is held to the end of the road: another
    // event could otherwise evict and release the row before the join groups had it.
    const bool cacheMayKeep = useCache && isPureEventBased();
    const ResultsManager *outerHolder = pureCacheHolder;
    if (cacheMayKeep) {
        acquirePureCacheLock();
        pureCacheHolder = this;
    }
    if (useCache) row->incrementOccurences();
    if (derivedMetrics_ && derivedMetrics_->getCount() > 0) internalCalculateDerived(nullptr, row, behavior);
    if (resultPassesFilter(row)) {
        sendEventDataToAFX(row, useCache);
        if (getObjectType() != VY_JOIN) {
            const VYClientClassList *list = getGlobalQueryClassList();
            if (list && list->hasJoins()) sendJoinedEventData(row);
        }
    } else {
        TRC1(TRC1_STATE, "Event for attribute group %s did not pass the filter.", getAttributeGroup());
    }
    if (useCache && !(cacheMayKeep && isInPureCache(row))) delete row;
    if (cacheMayKeep) {
        pureCacheHolder = outerHolder;
        releasePureCacheLock();
    }
    return true;
}

bool ResultsManager::getJoinSides(const char **firstGroup, const char **secondGroup) {
    if (firstGroup) *firstGroup = nullptr;
    if (secondGroup) *secondGroup = nullptr;
    return false;
}

void ResultsManager::processEventData(ResultInstance *) {}

namespace {

// The join group joins the group (one of its sides is it) and takes pure events.
bool joinsGroup(ResultsManager *join, const char *group) {
    const char *first = nullptr;
    const char *second = nullptr;
    if (!join->isPureEventBased() || !join->getJoinSides(&first, &second) || !first || !second) return false;
    return strcmp(first, group) == 0 || strcmp(second, group) == 0;
}

} // namespace

void ResultsManager::sendJoinedEventData(ResultInstance *row) {
    TRC1_SCOPE();
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list || !row) return;
    const char *group = getAttributeGroup();
    // The joins get a copy made here, while the caller still holds the row: another arrival
    // may evict and release a cached row as soon as the caller lets go of the cache, and a
    // cached row is linked to its neighbours.
    std::unique_ptr<ResultInstance> copy;
    auto handOver = [&](ResultsManager *join) {
        if (!copy) copy.reset(row->getDeepCopy());
        join->processEventData(copy.get());
    };
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *queryObject = static_cast<VYClientClass *>(cursor.getCurrentElement());
        if (queryObject->getObjectType() != VY_JOIN) continue;
        auto *join = dynamic_cast<ResultsManager *>(queryObject);
        if (!join) continue;
        TRC1(TRC1_DETAIL, "Found a Join class %s", join->getAttributeGroup());
        AttributeGroupMeta *meta = join->getAttributeGroupMeta();
        if (meta && meta->subnodeType()) {
            // Lock order: this object's pure-cache lock, then the subnode lock.
            SubnodeManager::acquireLock();
            SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
            List *copies = manager ? manager->getAllSubnodeQueryClasses(join->getAttributeGroup()) : nullptr;
            if (!copies) {
                TRC1(TRC1_DETAIL, "No subnode instances found for group %s", join->getAttributeGroup());
            } else {
                for (int i = 0; i < copies->getCount(); ++i) {
                    auto *subnodeJoin = dynamic_cast<ResultsManager *>(static_cast<VYClientClass *>(copies->get(i)));
                    if (!subnodeJoin || !joinsGroup(subnodeJoin, group)) continue;
                    TRC1(TRC1_DETAIL, "Found matching subnode instance join query class %s", subnodeJoin->getAttributeGroup());
                    handOver(subnodeJoin);
                }
            }
            SubnodeManager::releaseLock();
        } else if (joinsGroup(join, group)) {
            TRC1(TRC1_DETAIL, "Found matching join query class %s", join->getAttributeGroup());
            handOver(join);
        }
    }
}

// ---- the pure-event cache

void ResultsManager::acquirePureCacheLock() { SVC1_GetLock(&pureCacheLock_); }

void ResultsManager::releasePureCacheLock() { SVC1_ReleaseLock(&pureCacheLock_); }

int32_t ResultsManager::getCachedEventCount() {
    SVC1_GetLock(&pureCacheLock_);
    const int32_t count = cachedEvents_;
    SVC1_ReleaseLock(&pureCacheLock_);
    return count;
}

bool ResultsManager::isInPureCache(const ResultInstance *row) const {
    for (const ListElement *r = pureCacheHead_; r; r = r->getNextElement())
        if (r == row) return true;
    return false;
}

void ResultsManager::evictFromPureCache(ResultInstance *row) {
    auto *prev = static_cast<ResultInstance *>(row->getPrevElement());
    auto *next = static_cast<ResultInstance *>(row->getNextElement());
    if (prev)
        prev->setNextElement(next);
    else
        pureCacheHead_ = next;
    if (next)
        next->setPrevElement(prev);
    else
        pureCacheTail_ = prev;
    --cachedEvents_;
    releaseEvictedRow(row);
}

bool ResultsManager::updatePureCache(ResultInstance *row, bool *kept) {
    TRC1_SCOPE();
    if (kept) *kept = false;
    if (!row) return false;
    const char *group = getAttributeGroup();
    // The lock is recursive: the event road's own hold needs no second turn.
    const bool held = pureCacheHolder == this;
    if (!held) SVC1_GetLock(&pureCacheLock_);
    int32_t count = row->getOccurrenceCount();
    ResultInstance *match = nullptr;
    if (summaryInterval_.load() >= 1) {
        for (ListElement *e = pureCacheHead_; e; e = e->getNextElement()) {
            auto *cached = static_cast<ResultInstance *>(e);
            if (!cached->isSummary() && instancesMatch(row, cached)) {
                match = cached;
                break;
            }
        }
        if (match) {
            TRC1(TRC1_DETAIL, "Found duplicate event for %s:%s", group, nameOf(row));
            if (replaceWithLatest_) {
                chainReplace(pureCacheHead_, pureCacheTail_, match, row);
                row->setOccurrenceCount(match->getOccurrenceCount());
                delete match;
                match = row;
            }
            count = match->incrementOccurences();
        } else {
            TRC1(TRC1_DETAIL, "Received new event %s:%s", group, nameOf(row));
        }
    }

    const int32_t threshold = eventThreshold_.load();
    bool forward = false;
    if (threshold == EVENT_SEND_ALL) {
        TRC1(TRC1_DETAIL, "EVENT_SEND_ALL, sending event %s:%s", group, nameOf(row));
        forward = true;
    } else if (threshold == EVENT_SEND_FIRST && !match) {
        TRC1(TRC1_DETAIL, "EVENT_SEND_FIRST, sending event %s:%s", group, nameOf(row));
        forward = true;
    } else if (threshold < 1 || count % threshold != 0) {
        TRC1(TRC1_DETAIL, "EVENT_SEND_NONE, not sending event %s:%s", group, nameOf(row));
    } else {
        TRC1(TRC1_DETAIL, "evtFloodThreshold = %d, occurrenceCount = %d, sending event %s:%s", threshold, count,
             group, nameOf(row));
        forward = true;
    }

    bool inCache = false;
    if (match) {
        inCache = replaceWithLatest_;
    } else {
        addToPureCacheHeld(row);
        inCache = isInPureCache(row);
    }
    if (kept) *kept = inCache;
    if (!held) SVC1_ReleaseLock(&pureCacheLock_);
    return forward;
}

bool ResultsManager::instancesMatch(ResultInstance *a, ResultInstance *b) {
    TRC1_SCOPE();
    if (!a || !b || !orderedMetrics_) return false;
    ListCursor cellsA = a->getResultMetricList();
    ListCursor cellsB = b->getResultMetricList();
    cellsA.setToFirst();
    cellsB.setToFirst();
    ListIterator derivedA = a->getDerivedIterator();
    ListIterator derivedB = b->getDerivedIterator();
    const char *checking = duplicateDetection_ ? "dup detection" : "base";
    for (int i = 0; i < orderedMetrics_->getCount(); ++i) {
        auto *metric = static_cast<Metric *>(orderedMetrics_->get(i));
        const char *name = metric->getPortrexMetricName() ? metric->getPortrexMetricName() : "";
        // Each attribute takes its cell from the row's derived or collected cells, as packing does.
        const ResultMetric *cellA = nullptr;
        const ResultMetric *cellB = nullptr;
        if (metric->isDerived()) {
            if (derivedA.hasNext()) cellA = static_cast<const ResultMetric *>(derivedA.next());
            if (derivedB.hasNext()) cellB = static_cast<const ResultMetric *>(derivedB.next());
        } else {
            cellA = static_cast<const ResultMetric *>(cellsA.getCurrentElement());
            cellB = static_cast<const ResultMetric *>(cellsB.getCurrentElement());
            if (cellA) cellsA.setToNext();
            if (cellB) cellsB.setToNext();
        }
        if (metric->getIsHidden()) {
            TRC1(TRC1_DETAIL, "Skipping hidden metric %s", name);
            continue;
        }
        const bool compared = duplicateDetection_ ? duplicateDetection_->contains(name) : metric->getIsKey();
        if (!compared) {
            TRC1(TRC1_DETAIL, "Metric %s not a %s key, ignoring", name, checking);
            continue;
        }
        // A row that lacks the cell differs from one that has it.
        const bool equal = (!cellA && !cellB) || (cellA && cellB && cellA->areValuesEqual(cellB));
        if (!equal) {
            TRC1(TRC1_DETAIL, "Metric %s does not match", name);
            return false;
        }
        TRC1(TRC1_DETAIL, "Metric %s matches", name);
    }
    return true;
}

int32_t ResultsManager::getPureEventCacheCap() const {
    if (pureEventCacheSize_ <= 0) return 0;
    return pureEventCacheSize_ > INT32_MAX / 10 ? INT32_MAX : pureEventCacheSize_ * 10;
}

int64_t ResultsManager::getPureCacheDropped() {
    SVC1_GetLock(&pureCacheLock_);
    const int64_t dropped = pureCacheDropped_;
    SVC1_ReleaseLock(&pureCacheLock_);
    return dropped;
}

void ResultsManager::addToPureCache(ResultInstance *row) {
    if (!row || pureEventCacheSize_ <= 0) return;
    SVC1_GetLock(&pureCacheLock_);
    addToPureCacheHeld(row);
    SVC1_ReleaseLock(&pureCacheLock_);
}

void ResultsManager::addToPureCacheHeld(ResultInstance *row) {
    TRC1_FUNCTION();
    if (!row || pureEventCacheSize_ <= 0) return;
    row->setPrevElement(nullptr);
    row->setNextElement(pureCacheHead_);
    if (pureCacheHead_)
        pureCacheHead_->setPrevElement(row);
    else
        pureCacheTail_ = row;
    pureCacheHead_ = row;
    ++cachedEvents_;
    while (cachedEvents_ > pureEventCacheSize_) {
        ResultInstance *victim = nullptr;
        if (summaryInterval_.load() < 1) {
            victim = pureCacheTail_;
        } else {
            for (ListElement *e = pureCacheTail_; e; e = e->getPrevElement()) {
                if (static_cast<ResultInstance *>(e)->isSummary()) {
                    victim = static_cast<ResultInstance *>(e);
                    break;
                }
            }
        }
        // With summaries and none done yet, the cache waits for the next pass.
        if (!victim || victim == row) break;
        TRC1(TRC1_DETAIL, "Evicting cached event %s", nameOf(victim));
        evictFromPureCache(victim);
    }
    // Unsummarised events wait for the next pass, but a flood of distinct events must not
    // grow the cache without bound: above the cap the oldest go, and the pass reports them.
    const int32_t cap = getPureEventCacheCap();
    while (cachedEvents_ > cap && pureCacheTail_ && pureCacheTail_ != row) {
        ++pureCacheDropped_;
        evictFromPureCache(pureCacheTail_);
    }
}

void ResultsManager::clearPureCache() {
    SVC1_GetLock(&pureCacheLock_);
    releaseChain(pureCacheHead_);
    pureCacheHead_ = pureCacheTail_ = nullptr;
    cachedEvents_ = 0;
    SVC1_ReleaseLock(&pureCacheLock_);
}

void ResultsManager::collectPureEventCache() {
    TRC1_FUNCTION();
    SVC1_GetLock(&pureCacheLock_);
    const bool recalculate = summaryInterval_.load() > 0 && derivedMetrics_ && derivedMetrics_->getCount() > 0;
    for (ListElement *e = pureCacheHead_; e; e = e->getNextElement()) {
        ResultInstance *copy = static_cast<ResultInstance *>(e)->getDeepCopy();
        if (recalculate && !copy->isSummary()) {
            copy->clearDerivedMetrics();
            internalCalculateDerived(nullptr, copy, STORAGE_RECALCULATION);
        }
        addResultInstance(copy);
    }
    SVC1_ReleaseLock(&pureCacheLock_);
}

void ResultsManager::sendSummaryEvents() {
    TRC1_SCOPE();
    SVC1_GetLock(&pureCacheLock_);
    if (pureCacheDropped_ > 0) {
        TRC1(TRC1_ERROR, "Event cache of attribute group %s was full: %lld events were dropped without a summary",
             getAttributeGroup(), static_cast<long long>(pureCacheDropped_));
        pureCacheDropped_ = 0;
    }
    for (ListElement *e = pureCacheHead_; e; e = e->getNextElement()) {
        auto *row = static_cast<ResultInstance *>(e);
        if (row->isSummary()) continue;
        TRC1(TRC1_DETAIL, "Sending summary event for %s:%s", getAttributeGroup(), nameOf(row));
        row->setSummary(true);
        row->clearDerivedMetrics();
        sendEventData(row, false, STORAGE_SUMMARY);
    }
    SVC1_ReleaseLock(&pureCacheLock_);
}

void ResultsManager::addSummarizationClass(ResultsManager *queryObject) {
    if (queryObject) summaryThread.add(queryObject);
}

// ---- the summary queue

struct FlowControlSummaryThread::Queue {
    std::mutex mutex;
    std::condition_variable wake;     // work arrived, or the current object was removed
    std::condition_variable passDone; // the current object was let go
    List objects;                     // sorted by next summary time
    ResultsManager *current = nullptr;
    bool currentRemoved = false;
    bool summarising = false;
    bool stopping = false;
    bool started = false;
    pthread_t thread{};
    std::mutex joinMutex;
};

// Before main, so that every query object built while the description is read finds it.
FlowControlSummaryThread summaryThread;

void *flowControlSummaryMain(void *summaryThreadObject) {
    pthread_setname_np(pthread_self(), "cdp-summary");
    static_cast<FlowControlSummaryThread *>(summaryThreadObject)->run();
    return nullptr;
}

// The thread starts with the first query object queued, not before main: a program that
// links the query core without summarising (a test, a tool) stays single-threaded, so its
// forks are safe.
FlowControlSummaryThread::FlowControlSummaryThread() : queue_(new Queue()) {}

FlowControlSummaryThread::~FlowControlSummaryThread() = default;

void FlowControlSummaryThread::add(ResultsManager *queryObject) {
    if (!queryObject) return;
    std::lock_guard<std::mutex> guard(queue_->mutex);
    if (queue_->objects.find(queryObject, nullptr) >= 0) return;
    if (!queue_->started && !queue_->stopping) {
        // Made with the agent's handled signals blocked, so that they reach only the
        // agent's signal thread.
        sigset_t handled, previous;
        sigemptyset(&handled);
        for (int signo : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) sigaddset(&handled, signo);
        pthread_sigmask(SIG_BLOCK, &handled, &previous);
        // Joinable: stop() joins it; a program that never stops it leaves it to the exit.
        if (pthread_create(&queue_->thread, nullptr, flowControlSummaryMain, this) != 0)
            fprintf(stderr, "cdpagent: the event summary thread could not be started\n");
        else
            queue_->started = true;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    queryObject->nextSummary_ = static_cast<time_t>(queryMonotonicSeconds() + queryObject->getSummaryInterval());
    insertSorted(queryObject);
    queue_->wake.notify_all();
}

void FlowControlSummaryThread::insertSorted(ResultsManager *queryObject) {
    // Scanning from the end, it goes before every entry due at the same time or later.
    int position = queue_->objects.getCount();
    while (position > 0 &&
           static_cast<ResultsManager *>(queue_->objects.get(position - 1))->nextSummary_ >= queryObject->nextSummary_)
        --position;
    queue_->objects.insert(position, queryObject);
}

ResultsManager *FlowControlSummaryThread::pop() {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    if (queue_->objects.getCount() == 0) return nullptr;
    return static_cast<ResultsManager *>(queue_->objects.remove(0));
}

void FlowControlSummaryThread::remove(ResultsManager *queryObject) {
    if (!queryObject) return;
    std::unique_lock<std::mutex> guard(queue_->mutex);
    const int index = queue_->objects.find(queryObject, nullptr);
    if (index >= 0) queue_->objects.remove(index);
    if (queue_->current != queryObject) return;
    if (!queue_->summarising) {
        // The thread checks this under the mutex before it touches the object again.
        queue_->currentRemoved = true;
        queue_->wake.notify_all();
        return;
    }
    queue_->passDone.wait(guard, [&] { return queue_->current != queryObject; });
}

bool FlowControlSummaryThread::isQueued(const ResultsManager *queryObject) {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    if (queue_->current == queryObject && !queue_->currentRemoved) return true;
    return queue_->objects.find(queryObject, nullptr) >= 0;
}

bool FlowControlSummaryThread::isWaitingOn(const ResultsManager *queryObject) {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    return queue_->current == queryObject && !queue_->summarising && !queue_->currentRemoved;
}

bool FlowControlSummaryThread::isSummarising(const ResultsManager *queryObject) {
    std::lock_guard<std::mutex> guard(queue_->mutex);
    return queue_->summarising && queue_->current == queryObject;
}

void FlowControlSummaryThread::stop() {
    std::lock_guard<std::mutex> serial(queue_->joinMutex);
    bool join = false;
    {
        std::lock_guard<std::mutex> guard(queue_->mutex);
        queue_->stopping = true;
        queue_->wake.notify_all();
        join = queue_->started && !pthread_equal(queue_->thread, pthread_self());
    }
    if (join) {
        pthread_join(queue_->thread, nullptr);
        std::lock_guard<std::mutex> guard(queue_->mutex);
        queue_->started = false;
    }
}

void FlowControlSummaryThread::run() {
    Queue &q = *queue_;
    std::unique_lock<std::mutex> guard(q.mutex);
    for (;;) {
        if (q.stopping) {
            q.current = nullptr;
            q.passDone.notify_all();
            return;
        }
        if (q.objects.getCount() == 0) {
            q.wake.wait_for(guard, std::chrono::milliseconds(30000));
            continue;
        }
        auto *queryObject = static_cast<ResultsManager *>(q.objects.remove(0));
        q.current = queryObject;
        q.currentRemoved = false;
        const auto wait = static_cast<int32_t>(queryObject->nextSummary_ - queryMonotonicSeconds());
        // An object queued meanwhile that is due sooner (a shorter interval) is served first.
        bool sooner = false;
        if (wait > 0)
            q.wake.wait_for(guard, std::chrono::milliseconds(int64_t{wait} * 1000), [&] {
                // A removed object may be gone already: it is not looked at again.
                if (q.currentRemoved || q.stopping) return true;
                sooner = q.objects.getCount() > 0 &&
                         static_cast<ResultsManager *>(q.objects.get(0))->nextSummary_ < queryObject->nextSummary_;
                return sooner;
            });
        if (q.stopping) continue;
        if (sooner && !q.currentRemoved) {
            if (q.objects.find(queryObject, nullptr) < 0) insertSorted(queryObject);
            q.current = nullptr;
            q.passDone.notify_all();
            continue;
        }
        // A destroyed object, or a retired subnode copy (the subnode manager marks it before
        // it deletes it), is let go without touching it further.
        if (q.currentRemoved || queryObject->isZombie()) {
            q.current = nullptr;
            q.currentRemoved = false;
            q.passDone.notify_all();
            continue;
        }
        if (queryObject->getSummaryInterval() > 0) {
            queryObject->nextSummary_ =
                static_cast<time_t>(queryMonotonicSeconds() + queryObject->getSummaryInterval());
            insertSorted(queryObject);
        } else {
            TRC1_FUNCTION();
            TRC1(TRC1_DETAIL, "query object %s no longer has non-zero summary interval, not re-adding to queue",
                 queryObject->getAttributeGroup());
        }
        q.summarising = true;
        guard.unlock();
        queryObject->sendSummaryEvents();
        guard.lock();
        q.summarising = false;
        q.current = nullptr;
        q.passDone.notify_all();
    }
}
