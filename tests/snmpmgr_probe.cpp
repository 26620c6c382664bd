// The SNMP manager library driven from the command line, for the manager's tests:
//   snmpmgr_probe [TARGET] [REQUEST] [OID...]
// TARGET: --host ADDR --port P --version 1|2c|3 --community C, or for SNMPv3 --user U
//   --level 0|1|2 --auth md5|sha --authpass P --authkey HEX --priv des|cbc-des --privpass P
//   --privkey HEX; or --config FILE (every target of a manager configuration file).
// REQUEST: --get (default) or --getnext; --sync (snmpSendRequest, --wait S seconds, default
//   5) or --queue (default); --sessions N sessions of every target at once; --count K
//   requests per session, one every --interval S seconds (default 1 request); --ids A,B,...
//   the request ids to use in turn (default from 1); --descriptors N opens N descriptors
//   first (raising its descriptor limit), so that the library's sockets come past them.
// It prints "ports V4 V6" (its receiver's ports), then per request
// "request ID rc RC" and "binding OID TYPE VALUE" lines (octet strings in hex), and ends
// with status 0 when every request got an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "snmp_container.h"
#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmpasync.h"
#include "snmpmgr.h"

namespace {

// Keeps the output of the session threads apart: print holds it for a whole block, so a request
// line and its binding lines come out together.
std::mutex outLock;
// Guards answers, which the response hook fills and the session threads empty. No code here holds
// it together with outLock.
std::mutex answerLock;
// Keyed by request id. An entry is either the binding lines or a single "rc N" line for a failure;
// a second response under the same id replaces the first, and request takes the entry out again.
std::map<int32_t, std::string> answers;  // printed lines of finished requests

// Two digits a byte, high half first, so the byte 10 gives "0a". No bytes give "-", which keeps
// the value column of a binding line filled.
std::string hex(const uint8_t *p, uint32_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Copies all it needs into text, so the caller may free the decoded PDU afterwards. Both the
// synchronous path and the response hook use it, which gives their lines the same form.
std::string bindingLines(SnmpDecodedPDU d) {
    std::string out;
    int32_t n = 0;
    snmpGetNumberOfVarBinds(d, &n);
    for (int32_t i = 0; i < n; i++) {
        VarBind vb{};
        char *oid = nullptr;
        // The OID is asked for only once the binding was fetched. A binding that fails at either
        // step gets no line, and the loop goes on with the next.
        if (snmpGetVarBind(d, i, &vb) != 0 || snmpGetOID(&vb, &oid) != 0) continue;
        const snmp_container *c = vb.value;
        // A binding without a value container is printed with type 0.
        int type = c ? c->smi_type : 0;
        std::string value;
        switch (type) {
        case SNMP_SMI_INTEGER: value = std::to_string(SNMP_INT(c)); break;
        case SNMP_SMI_COUNTER32:
        case SNMP_SMI_GAUGE32:
        case SNMP_SMI_TIMETICKS:
        case SNMP_SMI_UINTEGER32: value = std::to_string(SNMP_UINT(c)); break;
        case SNMP_SMI_COUNTER64:
            // The first word is the high half: words 1 and 5 give 4294967296 + 5 = 4294967301. The
            // cast comes before the shift, as a 32-bit operand cannot be shifted by 32.
            value = std::to_string((static_cast<uint64_t>(SNMP_U64(c)[0]) << 32) | SNMP_U64(c)[1]);
            break;
        case SNMP_SMI_OBJECT_IDENTIFIER: {
            // The string is the caller's to free, and it is copied into value before that. A null
            // result leaves the value empty.
            char *t = snmp_oid_to_string(c);
            value = t ? t : "";
            free(t);
            break;
        }
        case SNMP_SMI_BIT_STRING:
        case SNMP_SMI_OCTET_STRING:
        case SNMP_SMI_IPADDRESS:
        case SNMP_SMI_OPAQUE:
        case SNMP_SMI_NSAPADDRESS: value = hex(SNMP_OCTETS(c), c->size_in_use); break;
        default: value = "-";
        }
        out += "binding " + std::string(oid) + " " + std::to_string(type) + " " + value + "\n";
        snmpFreeOID(oid);
    }
    return out;
}

struct Options {
    // Zeroed, so every field that no option sets reaches the library as zero or empty text.
    SnmpConfigEntry target{};
    std::string config;
    int type = SNMP_PDU_GET;
    bool sync = false;
    int sessions = 1, count = 1, wait = 5;
    double interval = 1;
    std::vector<int32_t> ids;
    std::vector<std::string> oids;
    int descriptors = 0;
};

// One index for all session threads: the --ids list is dealt out in the order in which requests
// start, not once per session.
std::atomic<size_t> nextIdIndex{0};
std::atomic<int32_t> nextId{1};

// The atomic increment gives each caller an index of its own. With --ids 7,9 three calls return 7,
// 9 and then 1, since the counter takes over when the list is used up.
int32_t takeId(const Options &o) {
    size_t i = nextIdIndex++;
    return i < o.ids.size() ? o.ids[i] : nextId++;
}

void print(const std::string &text) {
    std::lock_guard<std::mutex> l(outLock);
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// One request; 0 when it was answered.
int request(SnmpSessionHandle h, const Options &o) {
    int32_t id = takeId(o);
    VarBinds *vb = nullptr;
    snmpCreateVarBinds(&vb, static_cast<int>(o.oids.size()), nullptr, nullptr);
    // The list goes in by address, as the call may set vb anew; use vb only after the loop.
    for (const auto &oid : o.oids) snmpAddVarBind(&vb, oid.c_str(), nullptr);
    SnmpPDU *pdu = nullptr;
    int rc = snmpBuildPDU(&pdu, h, o.type, vb, 0, 0, &id);
    // Nothing was sent, so the bindings are released here and no PDU is. The id is spent all the
    // same and shows up in the output.
    if (rc != 0) {
        snmpFreeVarBinds(vb);
        print("request " + std::to_string(id) + " rc " + std::to_string(rc) + "\n");
        return rc;
    }
    std::string lines;
    if (o.sync) {
        SnmpDecodedPDU d = nullptr;
        rc = snmpSendRequest(h, pdu, o.wait, &d, 0);
        if (rc == 0) {
            lines = bindingLines(d);
            snmpFreeDecodedPDU(d);
        }
        // The synchronous path releases the PDU and the bindings itself, whether or not an answer
        // came. The queued path hands both to snmpAsyncSendRequest and releases neither here.
        snmpFreePDU(pdu);
        snmpFreeVarBinds(vb);
    } else {
        rc = snmpAsyncSendRequest(h, pdu, vb, &nextId);
        if (rc != 0) {
            snmpAsyncRemoveRequest(id, 1);
        } else {
            rc = snmpWaitForResponse(id);
            for (int i = 0; i < 400; i++) {  // the hook's line lands before the wake-up
                // Taken afresh in each pass and let go at its end, so the hook can store its entry
                // between two looks.
                std::lock_guard<std::mutex> l(answerLock);
                auto it = answers.find(id);
                if (it != answers.end()) {
                    lines = it->second;
                    answers.erase(it);
                    break;
                }
                // After a failed wait one look is enough: it still picks up an entry that the hook
                // has stored, with its more exact code.
                if (rc != 0) break;
            }
            // Tells a failure entry from binding lines by its start. For "rc -18" the number is
            // read from the fourth character on, rc becomes -18, and the text is dropped so that
            // it is not printed a second time.
            if (rc == 0 && lines.rfind("rc ", 0) == 0) {
                rc = atoi(lines.c_str() + 3);
                lines.clear();
            }
        }
    }
    print("request " + std::to_string(id) + " rc " + std::to_string(rc) + "\n" + lines);
    return rc;
}

// Gives 0 when there is no such socket (a descriptor of 0 or less counts as none) or its name
// cannot be read. The storage is large enough for both address families, and the family found
// there picks the field to read.
uint16_t portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l) != 0) return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

bool parse(int argc, char **argv, Options &o) {
    SnmpConfigEntry &t = o.target;
    t.version = SNMP_MGR_V2C;
    t.port = 161;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the following argument whatever it looks like, even another option. At the end of
        // the line it gives "", so a last --port sets port 0 and a last --host is refused.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") {
            std::string h = next();
            t.addressFamily = h.find(':') != std::string::npos ? 2 : 1;
            if (inet_pton(t.addressFamily == 2 ? AF_INET6 : AF_INET, h.c_str(), t.address) != 1) return false;
            // Static because hostName keeps only a pointer to the characters, which must outlive
            // this function.
            static std::string host;
            host = h;
            t.hostName = host.c_str();
        } else if (a == "--port") {
            t.port = static_cast<uint16_t>(atoi(next().c_str()));
        } else if (a == "--version") {
            std::string v = next();
            // Any text other than 1 or 3 selects 2c.
            t.version = v == "1" ? SNMP_MGR_V1 : v == "3" ? SNMP_MGR_V3 : SNMP_MGR_V2C;
        } else if (a == "--community") {
            // snprintf cuts a text that is too long to the size of the field and always ends it
            // with a null; the SNMPv3 texts below are stored in the same way.
            snprintf(t.u.community, sizeof t.u.community, "%s", next().c_str());
        } else if (a == "--user") {
            snprintf(t.u.v3.userName, sizeof t.u.v3.userName, "%s", next().c_str());
        } else if (a == "--level") {
            t.u.v3.securityLevel = static_cast<uint16_t>(atoi(next().c_str()));
        } else if (a == "--auth") {
            // Only "sha" selects SHA; any other word means MD5. --priv likewise looks only for
            // "cbc-des".
            t.u.v3.authProtocol = next() == "sha" ? SNMP_MGR_HMAC_SHA : SNMP_MGR_HMAC_MD5;
        } else if (a == "--authpass") {
            snprintf(t.u.v3.authPassword, sizeof t.u.v3.authPassword, "%s", next().c_str());
        } else if (a == "--authkey") {
            snprintf(t.u.v3.authKey, sizeof t.u.v3.authKey, "%s", next().c_str());
        } else if (a == "--priv") {
            t.u.v3.privProtocol = next() == "cbc-des" ? SNMP_MGR_CBC_DES : SNMP_MGR_DES;
        } else if (a == "--privpass") {
            snprintf(t.u.v3.privPassword, sizeof t.u.v3.privPassword, "%s", next().c_str());
        } else if (a == "--privkey") {
            snprintf(t.u.v3.privKey, sizeof t.u.v3.privKey, "%s", next().c_str());
        } else if (a == "--config") {
            o.config = next();
        } else if (a == "--get") {
            o.type = SNMP_PDU_GET;
        } else if (a == "--getnext") {
            o.type = SNMP_PDU_GETNEXT;
        } else if (a == "--sync") {
            o.sync = true;
        } else if (a == "--queue") {
            o.sync = false;
        } else if (a == "--wait") {
            o.wait = atoi(next().c_str());
        } else if (a == "--sessions") {
            o.sessions = atoi(next().c_str());
        } else if (a == "--count") {
            o.count = atoi(next().c_str());
        } else if (a == "--interval") {
            o.interval = atof(next().c_str());
        } else if (a == "--ids") {
            std::string list = next();
            // strtok_r writes into the local copy of the list; p is the text for the first call
            // and null for the later ones. Empty items vanish: "5,,6" gives 5 and 6.
            for (char *p = list.data(), *save = nullptr, *tok; (tok = strtok_r(p, ",", &save)); p = nullptr)
                o.ids.push_back(atoi(tok));
        } else if (a == "--descriptors") {
            o.descriptors = atoi(next().c_str());
        } else if (!a.empty() && a[0] != '-') {
            o.oids.push_back(a);
        } else {
            return false;
        }
    }
    if (o.oids.empty()) o.oids.push_back("1.3.6.1.2.1.1.1.0");
    // atoi reads a word that is no number as 0, so "--count x" ends in the usage message too.
    return o.sessions > 0 && o.count > 0;
}

}  // namespace

// Stands outside the unnamed namespace and has C linkage, so that the library can link to it by
// name. It only stores the text; the session thread waiting in request prints it.
extern "C" int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU,
                                          void *caller) {
    (void)varbinds;
    (void)caller;
    std::string lines;
    if (decodedPDU) {
        lines = bindingLines(decodedPDU);
    } else {
        // No decoded PDU means no answer. A report code of 0 is replaced by -18, so that such a
        // request never counts as answered.
        int rc = snmpAsyncReportCode(requestId);
        lines = "rc " + std::to_string(rc ? rc : -18) + "\n";
    }
    std::lock_guard<std::mutex> l(answerLock);
    answers[requestId] = lines;
    return decodedPDU ? 0 : -18;
}

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: see the head of snmpmgr_probe.cpp\n");
        return 2;
    }
    if (o.descriptors > 0) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        // Raises the soft limit to the hard one, which needs no privilege.
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        // These stay open until the process ends. As open gives the lowest free number, 1100 of
        // them on top of descriptors 0 to 2 take 3 to 1102, and the next socket gets 1103 or more.
        for (int i = 0; i < o.descriptors; i++)
            if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
                printf("descriptors opened %d\n", i);
                return 1;
            }
    }
    SnmpConfigEntry *list = nullptr;
    // File and list are passed only with --config; without it list stays null, which below selects
    // the target from the command line.
    int rc = snmpInitialize(0, o.config.empty() ? nullptr : o.config.c_str(), o.config.empty() ? nullptr : &list);
    if (rc != 0) {
        printf("initialize rc %d\n", rc);
        return 1;
    }
    std::vector<const SnmpConfigEntry *> targets;
    if (list) {
        // The targets point into the list, so it must live until the sessions are done.
        for (SnmpConfigEntry *e = list; e; e = e->next) targets.push_back(e);
    } else {
        targets.push_back(&o.target);
    }
    std::vector<SnmpSessionHandle> sessions;
    for (const auto *t : targets)
        for (int i = 0; i < o.sessions; i++) {
            SnmpSessionHandle h = nullptr;
            rc = snmpBuildSession(t, &h);
            if (rc != 0) {
                printf("session rc %d\n", rc);
                return 1;
            }
            // Two targets with --sessions 3 make six sessions, each with a thread of its own.
            sessions.push_back(h);
        }
    // Printed before any thread starts, so it comes ahead of all request lines.
    print("ports " + std::to_string(portOf(snmp_session_fd)) + " " + std::to_string(portOf(snmp_session_fd6)) + "\n");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto h : sessions)
        threads.emplace_back([&, h] {
            for (int k = 0; k < o.count; k++) {
                // Pauses between requests only: --count 3 --interval 0.5 sleeps twice for 500000
                // microseconds.
                if (k) usleep(static_cast<useconds_t>(o.interval * 1e6));
                if (request(h, o) != 0) failures++;
            }
        });
    // The order matters: the threads end first, so that no request still uses a session, then the
    // queue is cleaned up, then the sessions go, and the target list last.
    for (auto &t : threads) t.join();
    snmpAsyncCleanup();
    for (auto h : sessions) snmpTerminateSession(h);
    if (list) snmpTerminate(list);
    return failures ? 1 : 0;
}
