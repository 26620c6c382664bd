// The recording host hooks of the SNMP engine.
#include "snmp_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmp_services.h"
#include "ywn.h"

namespace snmphooks {
namespace {
// Guards the sockets, the inform result, the listener and both queues. It is held only while they
// are read or changed, so sendto and the listener run without it.
std::mutex lock;
int sock4 = -1, sock6 = -1;
int inform_rc = 0;
std::function<void(const Record &)> listener;
// The newest kKept of each: a responder that runs for long keeps a bounded amount.
std::deque<Record> recorded;
std::deque<Sent> sends;

// Call with the lock held. The item is appended before the size check, so with 1024 kept, one more
// pushes out the oldest and 1024 remain.
template <typename T> void keep_newest(std::deque<T> &kept, T item) {
    kept.push_back(std::move(item));
    if (kept.size() > kKept) kept.pop_front();
}

// Takes ownership of a malloc'd string: the text is copied before the free, and null becomes an
// empty string.
std::string take(char *t) {
    std::string s = t ? t : "";
    free(t);
    return s;
}

// Copies by length, so zero bytes inside a community or name survive.
std::string bytes_of(const uint8_t *p, uint32_t n) { return p && n ? std::string(reinterpret_cast<const char *>(p), n) : ""; }

// A binding without a name or value is still appended, with empty text and type 0, so
// r.bindings[i] matches vbs[i].
void add_bindings(Record &r, const snmp_varBind *vbs, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        Binding b;
        b.oid = vbs[i].name ? take(snmp_oid_to_string(vbs[i].name)) : "";
        if (vbs[i].value) {
            b.type = vbs[i].value->smi_type;
            b.value = take(snmp_value_to_string_format(vbs[i].value, 1));
        }
        r.bindings.push_back(std::move(b));
    }
}

// The queue gets a copy, and the listener sees this call's own record. Since the mutex is not
// recursive, calling the listener after the unlock lets it use records() or clear() without a
// deadlock.
int keep(Record r, int rc) {
    std::function<void(const Record &)> l;
    {
        std::lock_guard<std::mutex> g(lock);
        keep_newest(recorded, r);
        // A copy stays callable even if set_listener replaces the original before the call below.
        l = listener;
    }
    if (l) l(r);
    return rc;
}

int request_record(const char *hook, snmp_request *q, int rc) {
    // A null request leaves no record, but the caller still gets its result code.
    if (!q) return rc;
    Record r;
    r.hook = hook;
    r.version = q->version;
    r.pdu = q->pdu_type;
    r.msgID = q->msgID;
    r.request_id = q->request_id;
    r.error_status = q->error_status;
    r.error_index = q->error_index;
    r.level = q->securityLevel;
    r.community = bytes_of(q->community, q->community_len);
    r.user = q->version == 3 ? bytes_of(q->securityName.bytes, q->securityName.length) : "";
    r.context = bytes_of(q->contextName.bytes, q->contextName.length);
    add_bindings(r, q->varBinds, q->varBind_count);
    return keep(std::move(r), rc);
}
}  // namespace

void set_sockets(int fd4, int fd6) {
    std::lock_guard<std::mutex> g(lock);
    sock4 = fd4;
    sock6 = fd6;
}

void set_inform_result(int rc) {
    std::lock_guard<std::mutex> g(lock);
    inform_rc = rc;
}

void set_listener(std::function<void(const Record &)> l) {
    std::lock_guard<std::mutex> g(lock);
    listener = std::move(l);
}

std::vector<Record> records() {
    std::lock_guard<std::mutex> g(lock);
    return {recorded.begin(), recorded.end()};
}

std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(lock);
    return {sends.begin(), sends.end()};
}

void clear() {
    std::lock_guard<std::mutex> g(lock);
    recorded.clear();
    sends.clear();
}

}  // namespace snmphooks

using namespace snmphooks;

// Returns 0 when the whole datagram went out or the family has no socket, and -1 for null
// arguments or a failed or short send. The datagram is recorded before sendto, so sent() also
// lists those that failed to go out.
extern "C" int send_snmp_message(const struct snmp_net_addr *dest, const uint8_t *bytes, uint32_t length) {
    if (!dest || !bytes) return -1;
    int fd;
    {
        std::lock_guard<std::mutex> g(lock);
        keep_newest(sends, Sent{*dest, std::vector<uint8_t>(bytes, bytes + length)});
        // Family 2 selects IPv6; any other value is treated as IPv4, here and in the address built
        // below.
        fd = dest->address.family == 2 ? sock6 : sock4;
    }
    if (fd < 0) return 0;
    ssize_t n;
    if (dest->address.family == 2) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        memcpy(&a.sin6_addr, dest->address.address, 16);
        // The port is copied without htons, so the caller must supply it in network byte order.
        a.sin6_port = dest->port;
        n = sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        memcpy(&a.sin_addr, dest->address.address, 4);
        a.sin_port = dest->port;
        n = sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    return n >= 0 && static_cast<uint32_t>(n) == length ? 0 : -1;
}

extern "C" int handle_snmp_trap(struct snmp_trap *t) {
    if (!t) return 0;
    Record r;
    r.hook = "trap";
    r.pdu = SNMP_PDU_TRAP;
    r.community = bytes_of(t->community, t->community_len);
    r.enterprise = t->enterprise ? take(snmp_oid_to_string(t->enterprise)) : "";
    r.generic = t->generic_trap;
    r.specific = t->specific_trap;
    r.time_stamp = t->time_stamp;
    char text[INET6_ADDRSTRLEN] = "";
    // Any other family leaves the text, and so agent_addr, empty.
    if (t->agent_addr.family == 1) inet_ntop(AF_INET, t->agent_addr.address, text, sizeof text);
    r.agent_addr = text;
    add_bindings(r, t->varBinds, t->varBind_count);
    return keep(std::move(r), 0);
}

extern "C" int handle_snmp_trapv2(snmp_request *q) { return request_record("trapv2", q, 0); }

extern "C" int handle_snmp_inform(snmp_request *q) {
    int rc;
    {
        // The result is copied in a scope of its own because request_record ends in keep, which
        // takes the same lock; holding it across that call would deadlock.
        std::lock_guard<std::mutex> g(lock);
        rc = inform_rc;
    }
    return request_record("inform", q, rc);
}

extern "C" int handle_snmp_report(snmp_request *q) { return request_record("report", q, 0); }

extern "C" int handle_snmp_response(snmp_request *q) { return request_record("response", q, 0); }

extern "C" int remote_snmp_config_set(void *request) {
    TRC1_FUNCTION();
    (void)request;
    TRC1(TRC1_STATE, "Warning==> In remote_snmp_config_set");
    return 0;
}
