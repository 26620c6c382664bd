/*
 * Keeps one record per request id in a mutex-guarded map, which the response hook fills on its
 * caller's thread and the tests read by id. The hook converts a decoded PDU to text before it
 * takes the map's lock, stores the result and wakes the waiters. A second map-independent lock
 * guards the set of callers whose responses bypass the records. An id must be fresh, or the map
 * cleared, before a wait on it can mean a new answer.
 */
#include "snmprecord.h"
#include "snmpqueryclass.h"

#include <set>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "snmp_print.h"
#include "snmpasync.h"

namespace snmprecord {
namespace {
std::mutex lock;
std::condition_variable changed;
std::map<int32_t, Answer> answers;
}  // namespace

std::string value_text(const VarBind &vb) {
    SnmpValue v{};
    if (snmpGetValue(&vb, &v) != 0) return "?";
    std::string t;
    switch (v.type) {
    // The signed cast keeps negatives: 0xFFFFFFFF prints as -1, while the unsigned types below
    // print 4294967295.
    case SNMP_SMI_INTEGER: t = std::to_string(static_cast<int32_t>(v.number)); break;
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32: t = std::to_string(v.number); break;
    // The high word is in number: 1 with lowWord 5 gives 4294967301.
    case SNMP_SMI_COUNTER64: t = std::to_string((static_cast<uint64_t>(v.number) << 32) | v.lowWord); break;
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        char *s = snmp_oid_to_string(vb.value);
        t = s ? s : "";
        free(s);
        break;
    }
    case SNMP_SMI_NULL: t = "NULL"; break;
    default:
        if (v.data) {
            // Copied by length, so embedded zero bytes survive; the buffer is freed here.
            t.assign(static_cast<const char *>(v.data), static_cast<size_t>(v.length));
            free(v.data);
        } else {
            t = "type " + std::to_string(v.type);
        }
    }
    return t;
}

std::vector<std::pair<std::string, std::string>> bindings_of(SnmpDecodedPDU d) {
    std::vector<std::pair<std::string, std::string>> out;
    int32_t n = 0;
    if (!d || snmpGetNumberOfVarBinds(d, &n) != 0) return out;
    for (int32_t i = 0; i < n; i++) {
        VarBind vb{};
        char *oid = nullptr;
        // Unreadable bindings are skipped, so the result can be shorter than n and later positions
        // shift.
        if (snmpGetVarBind(d, i, &vb) != 0 || snmpGetOID(&vb, &oid) != 0) continue;
        out.emplace_back(oid, value_text(vb));
        snmpFreeOID(oid);
    }
    return out;
}

Answer wait_for(int32_t id, int timeout_ms) {
    std::unique_lock<std::mutex> l(lock);
    // The predicate tests presence, so an answer recorded before the call returns at once and
    // wake-ups for other ids are ignored.
    changed.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return answers.count(id) > 0; });
    auto it = answers.find(id);
    return it == answers.end() ? Answer{} : it->second;
}

int calls(int32_t id) {
    std::lock_guard<std::mutex> l(lock);
    auto it = answers.find(id);
    return it == answers.end() ? 0 : it->second.calls;
}

void clear() {
    std::lock_guard<std::mutex> l(lock);
    answers.clear();
}

}  // namespace snmprecord

namespace snmprecord {
namespace {
std::mutex groupsLock;
std::set<void *> groups;
}  // namespace

void forward_to_group(void *group, bool on) {
    std::lock_guard<std::mutex> l(groupsLock);
    if (on) groups.insert(group);
    else groups.erase(group);
}
}  // namespace snmprecord

extern "C" int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU,
                                          void *caller) {
    {
        // Held through the forwarded call: switching a group off waits for a running forward, and
        // the group's hook must not call forward_to_group itself.
        std::lock_guard<std::mutex> l(snmprecord::groupsLock);
        if (caller && snmprecord::groups.count(caller))
            return snmpPollingGroupResponse(requestId, varbinds, decodedPDU, caller);
    }
    snmprecord::Answer a;
    a.timedOut = decodedPDU == nullptr;
    a.reportRc = snmpAsyncReportCode(requestId);
    if (decodedPDU) {
        int32_t index = 0;
        snmpGetErrorInfo(decodedPDU, &index, &a.errorStatus);
        a.bindings = snmprecord::bindings_of(decodedPDU);
    }
    {
        std::lock_guard<std::mutex> l(snmprecord::lock);
        auto &slot = snmprecord::answers[requestId];
        // Assigning a would reset the count to 0, so it is carried over: a second call leaves
        // calls at 2 with the newest contents.
        int calls = slot.calls + 1;
        slot = a;
        slot.calls = calls;
    }
    // Waiters for different ids share this condition, so all must recheck.
    snmprecord::changed.notify_all();
    return decodedPDU ? 0 : -18;
}
