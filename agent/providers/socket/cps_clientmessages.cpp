// What clients push besides rows: configuration updates (applied in arrival order on a
// thread of their own), agent shutdown requests, audit records, and their own data requests
// (answered per connection on lanes of their own).
#include "cps_socket.h"

#include "afx.h"
#include "auditlog.h"
#include "childenv.h"
#include "configupdate.h"
#include "configfile.h"
#include "socketprovider_internal.h"
#include "threadstart.h"
#include "ywn.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

using socketprovider::writeAudit;

// Asks every query class to stop the outside processes it started; the agent program
// defines it (absent in programs without the agent's start-up).
extern "C" void shutdownExternalProcesses() __attribute__((weak));

// ---- pushed messages

void CPS_Socket::refuseUnsafeEnvironment(const ClientPtr &client, CPCDataResponseXMLHandler &record) {
    // Edits the record in place, so the list and map it hands out afterwards no longer hold the
    // refused names. A record without a configUpdate element has neither, and passes through
    // unchanged.
    TRC1_FUNCTION();
    auto refuse = [&](const char *what, const char *name) {
        TRC1(TRC1_ERROR,
             "Refused the %s %s from the data provider on socket %d (%s): it is an unsafe ask, %s",
             what, name, client->fd(), client->peer.c_str(), childCodeVariableWhy(name).c_str());
    };
    if (HashMap *variables = record.getEnvMap()) {
        // Names are copied first and removed after the walk: removing under the iterator would
        // disturb it, and the copies outlive the stored keys freed below.
        std::vector<std::string> refused;
        HashMapIterator it(variables);
        while (it.hasNext()) {
            it.next();
            if (choosesChildCode(it.getKey())) refused.emplace_back(it.getKey());
        }
        for (const std::string &name : refused) {
            refuse("environment variable", name.c_str());
            // The map gives back both the value and its own key string, and both are freed here.
            // The value may be null, which free accepts.
            const char *storedKey = nullptr;
            free(variables->remove(name.c_str(), &storedKey));
            free(const_cast<char *>(storedKey));
        }
    }
    // A plain property is exported into the environment as well, a section's under its name
    // too, and a subnode's reaches the commands of the subnode's script groups.
    if (List *entries = record.getConfigList()) {
        // Walks backwards so that a removal shifts only entries already looked at: with entries 0
        // to 3, removing 2 moves 3 into its place and the next one examined is still 1.
        for (int i = entries->getCount() - 1; i >= 0; --i) {
            auto *entry = static_cast<ConfigUpdateEntry *>(entries->get(i));
            if (entry->key == nullptr || !choosesChildCode(entry->key)) continue;
            // Traced before the entry is freed, because the key belongs to it.
            refuse("configuration property", entry->key);
            freeConfigUpdateEntry(static_cast<ConfigUpdateEntry *>(entries->remove(i)));
        }
    }
}

void CPS_Socket::applyConfigUpdate(CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    writeAudit("ZRB9005I", "Dynamic Configuration Update", "Processing a dynamic configuration update request.", nullptr, 0);
    ConfigUpdate update;
    update.setNewConfigurationProperties(record.getConfigList());
    update.setNewEnvironmentVariables(record.getEnvMap());
    update.applyConfigurationChanges(record.getSaveConfig());
}

// Audits the request first, then stops the outside processes, then ends the agent. A forced exit
// leaves through _exit and does not return, so whatever has to happen in both cases must come
// before that test.
void CPS_Socket::agentShutdownRequest(const ClientPtr &client, CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    TRC1_ALWAYS("Agent shutdown request from data provider on socket %d.", client->fd());
    writeAudit("ZRB9007I", "Custom Provider Server", "Agent shutdown request from data provider on socket %d.", nullptr,
               client->fd());
    // A weak function that no program part defines has a null address, so it is tested before the
    // call.
    if (shutdownExternalProcesses) shutdownExternalProcesses();
    if (record.isForcedExit()) {
        TRC1(TRC1_ERROR, "Exiting now.");
        // No static destructor may run while the agent's threads still work.
        _exit(0);
    }
    AFX_Shutdown(1);
}

void CPS_Socket::auditRecord(CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    // The function pointer is read once, so the test and the call below use the same value. When
    // it is null the record is dropped without a trace.
    AuditRecordBulkLoad_t bulk = pAuditRecordBulkLoad;
    if (!bulk) return;
    HashMap *pairs = record.getAuditRecordMap();
    if (pairs == nullptr || pairs->getCount() == 0) {
        TRC1(TRC1_ERROR, "No audit properties were passed with the audit logging request");
        return;
    }
    // Parallel arrays: names[i] belongs to values[i], and a null value keeps its place. The pairs
    // a=1 and b without a value give {a, b}, {1, null} and a count of 2. The pointers are borrowed
    // from the record's map, so the record must outlive the call.
    std::vector<const char *> names;
    std::vector<const char *> values;
    HashMapIterator it = pairs->iterator();
    while (it.hasNext()) {
        it.next();
        names.push_back(it.getKey());
        values.push_back(static_cast<const char *>(it.getData()));
    }
    AuditLog::noteResult(
        bulk(names.data(), values.data(), static_cast<int32_t>(names.size()), UINT64_C(0x8010000000000080), 1));
}

// ---- configuration work

void CPS_Socket::queueConfigurationWork(std::function<void()> work) {
    TRC1_FUNCTION();
    // Held from the stop test to the push. A thread started below begins by taking this mutex, so
    // it first looks at the queue when the work is already in it.
    std::lock_guard<std::mutex> g(updateMutex_);
    if (updateStop_) {
        TRC1(TRC1_ERROR, "A configuration update from a data provider arrived while shutting down; it is not applied");
        return;
    }
    // The thread is started by the first update that needs it and then kept; having just one is
    // what keeps the updates in arrival order.
    if (!updateThread_.joinable()) {
        updateThread_ = startThreadOrTrace("the thread that applies data providers' configuration updates",
                                           [this] { runConfigurationWork(); });
        if (!updateThread_.joinable()) {
            // The next update tries again.
            TRC1(TRC1_ERROR, "A configuration update from a data provider is not applied");
            return;
        }
    }
    updates_.push_back(std::move(work));
    updateCondition_.notify_one();
}

void CPS_Socket::runConfigurationWork() {
    pthread_setname_np(pthread_self(), "cdp-cps-update");
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(updateMutex_);
    for (;;) {
        updateCondition_.wait(g, [this] { return updateStop_ || !updates_.empty(); });
        // Stopping wins over waiting work: if three updates are still queued, none of them runs,
        // and they are counted and discarded below.
        if (updateStop_) break;
        std::function<void()> work = std::move(updates_.front());
        updates_.pop_front();
        // The work runs without the mutex, so a slow update does not block those queueing the next
        // one. It was moved out of the queue beforehand because the queue may change meanwhile.
        g.unlock();
        work();
        g.lock();
    }
    if (!updates_.empty())
        TRC1(TRC1_ERROR, "%d configuration updates from data providers were not applied before the shutdown",
             int(updates_.size()));
    updates_.clear();
}

// ---- reverse requests

void CPS_Socket::countUnanswered(ClientEntry &client, const char *group) {
    // The caller holds reverseMutex_. Only the first unanswered request sets the name: after
    // requests for A, B and C the count is 3 and the name is still A. A null group is kept as an
    // empty name.
    if (client.unanswered++ == 0) client.firstUnanswered = group != nullptr ? group : "";
}

void CPS_Socket::queueReverseRequest(const ClientPtr &client, CPCDataResponseXMLHandler *record, std::string message,
                                     size_t bytes, std::string noticeGroup, std::shared_ptr<Written> written) {
    TRC1_FUNCTION();
    // Takes over the record at once, so each early return below deletes it. A null record means
    // that message is ready to be written as it stands.
    std::unique_ptr<CPCDataResponseXMLHandler> owned(record);
    std::lock_guard<std::mutex> g(reverseMutex_);
    if (client->failed || client->fd() == -1) {
        // Its connection failed: the request is counted, never answered.
        if (record != nullptr) countUnanswered(*client, record->getAttrGroupName());
        if (written) written->set(false);
        return;
    }
    // The lookup creates a zero entry for a connection that has none, which is why a refusal below
    // erases it again.
    size_t &waiting = reverseBytes_[client.get()];
    const size_t queued = waiting + client->unsent.load();
    // Counts what waits in the queue and lanes plus what is still unsent of an answer. With a
    // limit of 1000, 600 waiting and 300 unsent, a request of 100 bytes is accepted and one of 101
    // closes the connection.
    if (queued + bytes > maxQueued_) {
        TRC1(TRC1_ERROR,
             "The data provider on socket %d (%s) does not read what the agent writes: %zu bytes of its data requests and "
             "answers wait (VEV_CPS_MAXQUEUED is %zu); the connection is closed",
             client->number, client->peer.c_str(), queued + bytes, maxQueued_);
        if (waiting == 0) reverseBytes_.erase(client.get());
        client->failed = true;
        if (record != nullptr) countUnanswered(*client, record->getAttrGroupName());
        if (written) written->set(false);
        // The listener closes it; the shutdown wakes the lane's write at once.
        wakeListener();
        return;
    }
    // These bytes stay charged while the item moves from the shared queue to its lane;
    // runReverseLane takes them off when it picks the item up.
    waiting += bytes;
    if (!noticeGroup.empty()) ++client->noticesWaiting;
    reverseQueue_.push_back({client, owned.release(), std::move(message), bytes, std::move(noticeGroup), std::move(written)});
    reverseCondition_.notify_one();
}

void CPS_Socket::sendNotice(const ClientPtr &client, std::string message, const char *group, bool waitWritten) {
    TRC1_FUNCTION();
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->number, message.c_str());
    // On the connection's own lane the notice must be written directly: queued, it would wait for
    // the very request that is sending it. Another thread writes directly only if it wants to wait
    // and no earlier notice is queued, since it would overtake that one.
    const bool direct = onLaneOf(client) || (waitWritten && client->noticesWaiting.load() == 0);
    if (direct) {
        if (!writeMessage(client, message, writeDeadline()))
            TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'", group,
                 client->number);
        return;
    }
    // Shared with the queued item, so the lane can still report its result after this function has
    // timed out and returned.
    std::shared_ptr<Written> written = waitWritten ? std::make_shared<Written>() : nullptr;
    // Measured before the message is moved into the call below.
    const size_t bytes = message.size() + REQUEST_OVERHEAD;
    // An empty group would mark the item as no notice at all and leave it out of noticesWaiting,
    // hence the dash.
    queueReverseRequest(client, nullptr, std::move(message), bytes, group != nullptr && *group ? group : "-", written);
    if (!written) return;
    std::unique_lock<std::mutex> g(written->mutex);
    if (!written->changed.wait_until(g, writeDeadline(), [&] { return written->done; }))
        TRC1(TRC1_ERROR,
             "The startRequestInfo of attribute group '%s' waited for the notices before it toward socket '%d' past the "
             "collection time-out; the collection goes on without waiting for it",
             group, client->number);
}

// Hands requests from the shared queue to one lane per connection. A lane answers its requests in
// order on its own thread, so a slow connection does not hold up the others.
void CPS_Socket::runRequestHandler() {
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(reverseMutex_);
    while (!stop_) {
        reverseCondition_.wait(g, [this] { return stop_ || !reverseQueue_.empty() || laneFinished_; });
        laneFinished_ = false;
        // Lanes with nothing left to do end here.
        for (auto lane = reverseLanes_.begin(); lane != reverseLanes_.end();) {
            // A busy lane must stay in the map, because runReverseLane keeps a reference to it
            // even while it works without the mutex.
            if (lane->second.busy || !lane->second.waiting.empty()) {
                ++lane;
                continue;
            }
            if (lane->second.worker.joinable()) lane->second.worker.join();
            lane = reverseLanes_.erase(lane);
        }
        while (!stop_ && !reverseQueue_.empty()) {
            ReverseRequest item = std::move(reverseQueue_.front());
            reverseQueue_.pop_front();
            ClientEntry *key = item.client.get();
            ReverseLane &lane = reverseLanes_[key];
            if (lane.client == nullptr) lane.client = item.client;
            lane.waiting.push_back(std::move(item));
            // The running worker will find the new item: it looks at the waiting list again, under
            // this mutex, before it clears busy.
            if (lane.busy) continue;
            // Its last worker has set busy to false and holds nothing any more.
            if (lane.worker.joinable()) lane.worker.join();
            lane.busy = true;
            lane.worker = startThreadOrTrace("a reverse-request thread", [this, key] { runReverseLane(key); });
            if (!lane.worker.joinable()) {
                // No thread: this connection's requests are answered here, one after the other.
                g.unlock();
                runReverseLane(key);
                g.lock();
            }
        }
    }
    // The lanes end after the request each is answering (its write has its deadline).
    std::vector<std::thread> workers;
    // Threads are moved out under the mutex but joined without it, because a lane needs the mutex
    // to finish its item and notice the stop.
    for (auto &lane : reverseLanes_)
        if (lane.second.worker.joinable()) workers.push_back(std::move(lane.second.worker));
    g.unlock();
    for (std::thread &worker : workers) worker.join();
    g.lock();
    // Undoes what queueing an item set up: the record is deleted, the notice count lowered and a
    // waiting sender told that nothing was written.
    auto drop = [](ReverseRequest &item) {
        delete item.record;
        if (!item.noticeGroup.empty()) --item.client->noticesWaiting;
        if (item.written) item.written->set(false);
    };
    for (auto &lane : reverseLanes_)
        for (ReverseRequest &item : lane.second.waiting) drop(item);
    reverseLanes_.clear();
    for (ReverseRequest &item : reverseQueue_) drop(item);
    reverseQueue_.clear();
    reverseBytes_.clear();
}

namespace {

// The connection whose lane runs on this thread: its answers go to it alone.
thread_local const void *laneClient = nullptr;

} // namespace

// Compares the connections, not the addresses of the pointers, since laneClient refers to the
// lane's own copy.
bool CPS_Socket::onLaneOf(const ClientPtr &client) const {
    return laneClient != nullptr && static_cast<const ClientPtr *>(laneClient)->get() == client.get();
}

void CPS_Socket::runReverseLane(ClientEntry *key) {
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(reverseMutex_);
    ReverseLane &lane = reverseLanes_[key];
    const ClientPtr client = lane.client;
    laneClient = &client;
    for (;;) {
        if (stop_ || lane.waiting.empty()) {
            // Cleared under the same lock as the test for an empty list, so a request arriving
            // later finds the lane idle and gets a new worker.
            lane.busy = false;
            laneFinished_ = true;
            reverseCondition_.notify_all();
            break;
        }
        ReverseRequest item = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        auto bytes = reverseBytes_.find(key);
        if (bytes != reverseBytes_.end()) {
            // Bounded by what is charged, as the unsigned count would otherwise wrap around to a
            // huge value.
            bytes->second -= std::min(bytes->second, item.bytes);
            if (bytes->second == 0) reverseBytes_.erase(bytes);
        }
        if (client->failed || client->fd() == -1) {
            // Its connection failed: what waits is counted and dropped, without a collection.
            if (item.record != nullptr) countUnanswered(*client, item.record->getAttrGroupName());
            delete item.record;
            if (!item.noticeGroup.empty()) --client->noticesWaiting;
            if (item.written) item.written->set(false);
            continue;
        }
        g.unlock();
        bool written = true;
        if (item.record == nullptr) {
            // After a failed write the connection is closed: the first failure alone is traced.
            const bool failedBefore = client->failed.load();
            written = writeMessage(client, item.message, writeDeadline());
            if (!written && !failedBefore && item.noticeGroup.empty())
                TRC1(TRC1_ERROR, "Error writing to client socket '%d' sending connection properties", client->number);
            else if (!written && !failedBefore)
                TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'",
                     item.noticeGroup.c_str(), client->number);
        } else if (server_ != nullptr) {
            server_->startDataRequest(item.record, client->fd());
        }
        delete item.record;
        // Lowered before the sender is woken, so that its next notice can already see the lower
        // count and be written directly.
        if (!item.noticeGroup.empty()) --client->noticesWaiting;
        if (item.written) item.written->set(written);
        g.lock();
    }
    // The pointer refers to a local of this function, and the thread may go on: without a worker
    // thread, runRequestHandler itself runs the lane.
    laneClient = nullptr;
}

void CPS_Socket::sendDataResponse(const std::string &message, const char *group, int descriptor) {
    TRC1_FUNCTION();
    // On a lane the connection is taken from the thread, not looked up, because a descriptor
    // number can be reused by a new connection once the old one is closed.
    ClientPtr client = laneClient != nullptr ? *static_cast<const ClientPtr *>(laneClient) : findClient(descriptor);
    if (client == nullptr) return;
    if (TRC1_ON(TRC1_DUMP))
        TRC1(TRC1_DUMP, "Sending following response to client socket %d: %s", client->number,
             socketprovider::traceText(message.data(), message.size()).c_str());
    // Passes the unsent counter that queueReverseRequest adds to the waiting bytes. A connection
    // that already failed is not written to; its answer is only counted.
    const bool written = !client->failed && writeMessage(client, message, writeDeadline(), &client->unsent);
    if (written) return;
    std::lock_guard<std::mutex> g(reverseMutex_);
    countUnanswered(*client, group);
}
