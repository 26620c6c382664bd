/*
 * RefreshThread: collects attribute groups ahead of requests, so that a framework request
 * usually finds fresh cached rows.
 *
 * At construction it schedules every thread-pool-eligible query object that has a refresh
 * interval (its own, else the default) and is not a discovery group, ordered by next
 * refresh time.  Its thread sleeps until the first entry is due, puts it back one interval
 * later and starts an asynchronous collection of the group, or of each subnode copy of a
 * subnode group (never of the master), through the thread pool; without a pool it collects
 * on its own thread when the cache has expired.  An object whose collection job is still
 * queued or running is not queued again: the skipped interval is counted.
 *
 * Times are seconds of the monotonic clock (queryClock()), so a stepped system clock
 * neither stalls the schedule nor runs it in a burst.  Times advance from the schedule:
 * after a stall every missed interval is worked through in turn without sleeping.
 *
 * Ownership: the creator owns the scheduler.  start() runs the loop on a thread of the
 * scheduler's own; stop() (also run by the destructor) wakes a sleeping loop at once and
 * joins the thread.  The loop ends by itself on an empty schedule; the object stays valid.
 *
 * Lock order while starting subnode copies: the subnode lock, the pool's queue mutex, the
 * object's statistics mutex.  The scheduler's own mutex is a leaf.
 */
#ifndef AGENT_CORE_REFRESHTHREAD_H
#define AGENT_CORE_REFRESHTHREAD_H

#include "list.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class VYClientClass;

class RefreshThread {
public:
    // Builds the schedule from the global query-class list; defaultInterval (seconds)
    // applies to groups without an interval of their own, 0 for none.
    explicit RefreshThread(int defaultInterval);
    // Stops and joins the thread; the objects are untouched.
    virtual ~RefreshThread();
    RefreshThread(const RefreshThread &) = delete;
    RefreshThread &operator=(const RefreshThread &) = delete;

    // Starts the scheduling thread; false (traced) when it cannot be started.
    bool start();
    // The scheduling loop: returns at once on an empty schedule, else at stop().
    void run();
    // Asks the loop to end, wakes it, and joins the thread.  Idempotent.
    void refreshShutdown();

    int getRefreshInterval() const { return defaultInterval_; }
    // Reschedules an object one interval after its previous refresh time.
    void addToSchedQueue(VYClientClass *queryObject);
    // Starts one asynchronous collection of the object.
    void startJob(VYClientClass *queryObject);

    // The scheduled objects in order (a copy); for status and tests.
    std::vector<VYClientClass *> getSchedule();
    // Whether the loop has ended (or never ran).
    bool isFinished();

    // Thread entry: runs the loop of the scheduler given as the argument.
    static void *startRefreshThread(void *scheduler);

private:
    int findPosition(long when);
    void insertSorted(VYClientClass *queryObject);
    bool stopRequested();

    const int defaultInterval_;
    int32_t jobCounter_ = 0;
    std::mutex mutex_; // guards the queue and the flags
    std::condition_variable wake_;
    List queue_;
    bool stop_ = false;
    bool finished_ = true;
    std::thread thread_;
    std::mutex joinMutex_;
};

// The agent's scheduler, or null (owned by the agent loader; stopped and deleted at
// shutdown).
extern RefreshThread *refreshThread;

#endif
