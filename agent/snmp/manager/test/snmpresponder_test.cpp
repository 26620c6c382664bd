// The receiver and the send drivers against responders of the test's own on loopback UDP
// sockets: silent ports, forged and malformed answers, endless reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "snmp_ed.h"
#include "snmpasync.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "snmpparsinglock.h"
#include "scratch_dir.h"
#include "snmprecord.h"
#include "ywn.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int udpSocket(const char *address, uint16_t *port) {
    bool v6 = strchr(address, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (port) *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

void sendTo(int fd, const Bytes &b, const sockaddr_storage &to, socklen_t len) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), len);
}

// A responder on one loopback address: every datagram is handed to the reply function with
// its source; the function sends what it wants (or nothing).
class Responder {
  public:
    using Reply = std::function<void(int fd, const Bytes &, const sockaddr_storage &, socklen_t)>;
    Responder(const char *address, Reply reply) : reply_(std::move(reply)) {
        fd_ = udpSocket(address, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int arrivals() const { return arrivals_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            Bytes b(65536);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            b.resize(static_cast<size_t>(n));
            arrivals_++;
            if (reply_) reply_(fd_, b, from, len);
        }
    }
    Reply reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> arrivals_{0};
    std::thread thread_;
};

// The request id of a request the manager sent.
int32_t requestIdOf(const Bytes &b) {
    SnmpPDU holder{static_cast<int32_t>(b.size()), const_cast<uint8_t *>(b.data()), nullptr, 0, 0, 0, 0};
    SnmpDecodedPDU d = nullptr;
    if (snmpParsePDU(&d, &holder, nullptr) != 0) return -1;
    int32_t id = -1;
    snmpGetRequestId(d, &id);
    snmpFreeDecodedPDU(d);
    return id;
}

Bytes encode(snmp_message &m) {
    std::vector<uint8_t> work(10000);
    snmp_msg_buffer buf{work.data(), static_cast<uint32_t>(work.size()), nullptr, 0, 0};
    SVC1_GetLock(snmpParsingLockGet());  // the user store is the codec lock's
    EXPECT_EQ(snmp_encode_message(&buf, &m), 0);
    SVC1_ReleaseLock(snmpParsingLockGet());
    Bytes out(buf.data, buf.data + buf.data_len);
    return out;
}

// An SNMPv1 (0) or SNMPv2c (1) Response with one OCTET STRING binding.
Bytes response(int version, const std::string &community, int32_t id, const char *oid, const std::string &value) {
    snmp_request *r = snmp_create_snmp_request(version, 1);
    r->pdu_type = SNMP_PDU_RESPONSE;
    r->request_id = id;
    r->varBinds[0].name = snmp_create_oid_container(oid);
    r->varBinds[0].value =
        snmp_create_value_container(value.data(), static_cast<uint32_t>(value.size()), SNMP_SMI_OCTET_STRING, 0);
    snmp_message m{};
    m.version = version;
    std::string c = community;
    m.community = reinterpret_cast<uint8_t *>(c.data());
    m.community_len = static_cast<uint32_t>(c.size());
    m.pdu_type = SNMP_PDU_RESPONSE;
    m.request = r;
    Bytes b = encode(m);
    snmp_free_snmp_request(r);
    return b;
}

// An unauthenticated SNMPv3 Report of the counter.
Bytes report(int32_t id, const char *counter, const Bytes &engine, const std::string &user, int32_t boots = 1,
             int32_t time = 100) {
    snmp_request *r = snmp_create_snmp_request(3, 1);
    r->pdu_type = SNMP_PDU_REPORT;
    r->request_id = id;
    r->varBinds[0].name = snmp_create_oid_container(counter);
    uint32_t one = 1;
    r->varBinds[0].value = snmp_create_value_container(&one, 4, SNMP_SMI_COUNTER32, 0);
    snmp_message m{};
    m.version = 3;
    m.msgID = 7;
    m.msgMaxSize = 1500;
    m.securityModel = SNMP_SEC_MODEL_USM;
    m.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    memcpy(m.authEngineID_buf, engine.data(), engine.size());
    m.authEngineID = m.authEngineID_buf;
    m.authEngineID_len = static_cast<uint32_t>(engine.size());
    m.authEngineBoots = boots;
    m.authEngineTime = time;
    memcpy(m.userName_buf, user.data(), user.size());
    m.userName = m.userName_buf;
    m.userName_len = static_cast<uint32_t>(user.size());
    memcpy(m.contextEngineID_buf, engine.data(), engine.size());
    m.contextEngineID = m.contextEngineID_buf;
    m.contextEngineID_len = static_cast<uint32_t>(engine.size());
    m.contextName = m.contextName_buf;
    m.pdu_type = SNMP_PDU_REPORT;
    m.request = r;
    Bytes b = encode(m);
    snmp_free_snmp_request(r);
    return b;
}

SnmpConfigEntry target(uint32_t version, const char *address, uint16_t port) {
    SnmpConfigEntry e{};
    e.version = version;
    bool v6 = strchr(address, ':') != nullptr;
    e.addressFamily = v6 ? 2 : 1;
    inet_pton(v6 ? AF_INET6 : AF_INET, address, e.address);
    e.port = port;
    e.hostName = address;
    if (version == SNMP_MGR_V3) strcpy(e.u.v3.userName, "plainuser");
    else strcpy(e.u.community, "secret-community");
    return e;
}

std::atomic<int32_t> responderRequestId{5000};

class SnmpResponder : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VEV_SNMP_RESPONSE_TIMEOUT", "1", 1);
        setenv("VEV_SNMP_MAX_RETRIES", "1", 1);
        ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
        // The receiver reads the settings when it starts (a session of this test starts it):
        // one that an earlier test of the process started keeps what it read then, and reads
        // them under the queue's lock from then on, under which they change here.
        if (snmpReceiverIsActive()) {
            pthread_mutex_lock(&snmpAsyncQueueMutex);
            snmpMgrResponseTimeout = 1;
            snmpMaxAsyncRetries = 1;
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
        }
    }
    struct Session {
        SnmpSessionHandle h = nullptr;
        explicit Session(const SnmpConfigEntry &e) { EXPECT_EQ(snmpBuildSession(&e, &h), 0); }
        ~Session() { snmpTerminateSession(h); }
    };
    // Through the queue: the wait's code and the hook's record.
    static snmprecord::Answer ask(SnmpSessionHandle h, int32_t id, int *waitRc = nullptr) {
        VarBinds *vb = nullptr;
        snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr);
        SnmpPDU *pdu = nullptr;
        EXPECT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
        EXPECT_EQ(snmpAsyncSendRequest(h, pdu, vb, &responderRequestId), 0);
        int rc = snmpWaitForResponse(id);
        if (waitRc) *waitRc = rc;
        return snmprecord::wait_for(id, 20000);
    }
    static int askSync(SnmpSessionHandle h, int32_t id, int wait, std::vector<std::pair<std::string, std::string>> *b) {
        VarBinds *vb = nullptr;
        snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr);
        SnmpPDU *pdu = nullptr;
        EXPECT_EQ(snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
        SnmpDecodedPDU d = nullptr;
        int rc = snmpSendRequest(h, pdu, wait, &d, 0);
        if (rc == 0) {
            *b = snmprecord::bindings_of(d);
            snmpFreeDecodedPDU(d);
        }
        snmpFreePDU(pdu);
        snmpFreeVarBinds(vb);
        return rc;
    }
};

// A silent port with a time-out of 1 s and one retry: the request arrives twice, the hook
// gets a time-out and the wait ends within its bounds.
TEST_F(SnmpResponder, SilentPortIsAskedTwiceThenGivenUp) {
    for (const char *address : {"127.0.0.1", "::1"}) {
        Responder silent(address, nullptr);
        Session s(target(SNMP_MGR_V2C, address, silent.port()));
        EXPECT_EQ(snmpMgrResponseTimeout, 1);
        EXPECT_EQ(snmpMaxAsyncRetries, 1);
        auto start = Clock::now();
        int rc = -1;
        auto a = ask(s.h, responderRequestId++, &rc);
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        // the wait's own deadline (whole seconds) may come first; the hook runs either way
        EXPECT_TRUE(rc == 0 || rc == -18) << address << " " << rc;
        EXPECT_TRUE(a.timedOut) << address;
        EXPECT_EQ(a.calls, 1) << address;
        EXPECT_EQ(silent.arrivals(), 2) << address;
        EXPECT_GE(took, 1.5) << address;
        EXPECT_LT(took, 3.5) << address;
        std::vector<std::pair<std::string, std::string>> b;
        start = Clock::now();
        EXPECT_EQ(askSync(s.h, responderRequestId++, 1, &b), -18) << address;
        took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 2.5);
    }
}

std::string fileText(const std::string &path);

// Settings that are not whole numbers of at least 1 give the defaults, with their traces.
void invalidSettingsGiveTheDefaults() {
    setenv("VEV_SNMP_RESPONSE_TIMEOUT", "0", 1);
    setenv("VEV_SNMP_MAX_RETRIES", "abc", 1);
    std::string trace = ::testing::TempDir() + "snmpmgr_settings_" + std::to_string(getpid()) + ".log";
    ASSERT_EQ(TRC1_Set(("ERROR > " + trace).c_str()), 0);
    Session s(target(SNMP_MGR_V2C, "127.0.0.1", 9));
    TRC1_Restore();
    EXPECT_EQ(snmpReceiverIsActive(), 1);
    EXPECT_EQ(snmpMgrResponseTimeout, 2);
    EXPECT_EQ(snmpMaxAsyncRetries, 2);
    std::string t = fileText(trace);
    EXPECT_NE(t.find("Custom response timeout value is invalid, using the default 2"), std::string::npos) << t;
    EXPECT_NE(t.find("Custom max retries value is invalid, using the default 2"), std::string::npos) << t;
    unlink(trace.c_str());
}

// The receiver reads its settings once, when it starts: the test runs in a process of its own
// (a re-run of this program for this test alone), whose receiver it starts.
TEST_F(SnmpResponder, InvalidSettingsGiveTheDefaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            invalidSettingsGiveTheDefaults();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Ahead of each genuine answer come forgeries: the right id with another community, the
// right id and community from another address, and the right id in another version.  Both
// ways, only the genuine value is taken.
TEST_F(SnmpResponder, ForgedResponsesAreDropped) {
    uint16_t otherPort = 0;
    struct Fd {
        int fd;
        ~Fd() { close(fd); }
    } otherFd{udpSocket("127.0.0.2", &otherPort)};  // outlives the responder that sends on it
    int other = otherFd.fd;
    ASSERT_GE(other, 0);
    const char *oid = "1.3.6.1.2.1.1.5.0";
    Responder r("127.0.0.1", [&](int fd, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        int32_t id = requestIdOf(b);
        sendTo(fd, response(1, "other-community", id, oid, "forged community"), from, len);
        sendTo(other, response(1, "secret-community", id, oid, "forged address"), from, len);
        sendTo(fd, response(0, "secret-community", id, oid, "forged version"), from, len);
        sendTo(fd, response(1, "secret-community", id + 1, oid, "other id"), from, len);
        sendTo(fd, response(1, "secret-community", id, oid, "genuine"), from, len);
    });
    Session s(target(SNMP_MGR_V2C, "127.0.0.1", r.port()));
    for (int i = 0; i < 3; i++) {
        auto a = ask(s.h, responderRequestId++);
        ASSERT_FALSE(a.timedOut);
        ASSERT_EQ(a.bindings.size(), 1u);
        EXPECT_EQ(a.bindings[0].second, "genuine");
        std::vector<std::pair<std::string, std::string>> b;
        ASSERT_EQ(askSync(s.h, responderRequestId += 2, 3, &b), 0);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].second, "genuine");
    }
}

// Bad input on the receiver's ports is dropped; the pending requests still get their answers
// and the receiver runs on.
TEST_F(SnmpResponder, BadInputIsDroppedAndTheReceiverRunsOn) {
    std::mutex lock;
    std::vector<std::pair<Bytes, std::pair<sockaddr_storage, socklen_t>>> held;
    const char *oid = "1.3.6.1.2.1.1.5.0";
    Responder r("127.0.0.1", [&](int, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        std::lock_guard<std::mutex> l(lock);
        held.push_back({b, {from, len}});
    });
    Session s(target(SNMP_MGR_V2C, "127.0.0.1", r.port()));
    int32_t id = responderRequestId++;
    snmprecord::Answer answer;
    std::thread asker([&] { answer = ask(s.h, id); });
    while (r.arrivals() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes genuine = response(1, "secret-community", id, oid, "genuine");
    Bytes truncated(genuine.begin(), genuine.begin() + static_cast<long>(genuine.size() / 2));
    Bytes garbage = {0x30, 0x82, 0xff, 0xff, 0x02, 0x01};
    Bytes huge(9000, 0x30);
    Bytes wrongVersion = genuine;
    wrongVersion[4] = 5;  // the version's INTEGER
    Bytes unknownId = response(1, "secret-community", id + 1000, oid, "unknown id");
    Bytes strayReport = report(424242, "1.3.6.1.6.3.15.1.1.4.0", {0x80, 0, 0, 1, 2}, "plainuser");
    for (const char *address : {"127.0.0.1", "::1"}) {
        int fd = socket(strchr(address, ':') ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage to{};
        socklen_t len;
        if (strchr(address, ':')) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(portOf(snmp_session_fd6));
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(portOf(snmp_session_fd));
            len = sizeof *a;
        }
        for (const Bytes *b : {&truncated, &garbage, &huge, &wrongVersion, &unknownId, &strayReport}) sendTo(fd, *b, to, len);
        sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), len);
        close(fd);
    }
    {
        std::lock_guard<std::mutex> l(lock);
        ASSERT_FALSE(held.empty());
        int fd = udpSocket("127.0.0.1", nullptr);
        sendTo(fd, genuine, held[0].second.first, held[0].second.second);  // from another port: ports are not compared
        close(fd);
    }
    asker.join();
    ASSERT_FALSE(answer.timedOut);
    ASSERT_EQ(answer.bindings.size(), 1u);
    EXPECT_EQ(answer.bindings[0].second, "genuine");
    EXPECT_EQ(snmpReceiverIsActive(), 1);
    Responder echo("127.0.0.1", [&](int fd, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        sendTo(fd, response(1, "secret-community", requestIdOf(b), oid, "again"), from, len);
    });
    Session s2(target(SNMP_MGR_V2C, "127.0.0.1", echo.port()));
    auto again = ask(s2.h, responderRequestId++);
    ASSERT_EQ(again.bindings.size(), 1u);
    EXPECT_EQ(again.bindings[0].second, "again");
}

// A responder that answers every request with a Report of a counter the manager does not act
// on gets the bound of report-driven resends plus one requests, then the request is given up
// (long before its time-outs); the synchronous driver bounds them alike.
TEST_F(SnmpResponder, ReportDrivenResendsAreBounded) {
    Bytes engine = {0x80, 0x00, 0x1f, 0x88, 0x04, 't', 'e', 's', 't'};
    Responder r("::1", [&](int fd, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        sendTo(fd, report(requestIdOf(b), "1.3.6.1.6.3.11.2.1.3.0", engine, "plainuser"), from, len);
    });
    Session s(target(SNMP_MGR_V3, "::1", r.port()));
    auto start = Clock::now();
    auto a = ask(s.h, responderRequestId++);
    EXPECT_TRUE(a.timedOut);
    EXPECT_EQ(r.arrivals(), SNMP_MAX_REPORT_RESENDS + 1);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.9);
    std::vector<std::pair<std::string, std::string>> b;
    EXPECT_EQ(askSync(s.h, responderRequestId++, 5, &b), -18);
    EXPECT_EQ(r.arrivals(), 2 * (SNMP_MAX_REPORT_RESENDS + 1));
}

// An unauthenticated usmStatsNotInTimeWindows report, by id or by origin (request-id 0),
// leaves the learned boots and time alone and counts as an error report; an
// usmStatsUnknownEngineIDs report (discovery) is taken unauthenticated.
TEST_F(SnmpResponder, OnlyDiscoveryReportsAreTakenUnauthenticated) {
    Bytes engine = {0x80, 0x00, 0x1f, 0x88, 0x04, 'p', 'e', 'e', 'r'};
    std::atomic<int> mode{0};
    Responder r("127.0.0.1", [&](int fd, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        int32_t id = requestIdOf(b);
        if (mode == 0) sendTo(fd, report(id, "1.3.6.1.6.3.15.1.1.4.0", engine, "plainuser", 5, 1000), from, len);
        else sendTo(fd, report(mode == 1 ? id : 0, "1.3.6.1.6.3.15.1.1.2.0", engine, "plainuser", 9, 9), from, len);
    });
    SnmpConfigEntry e = target(SNMP_MGR_V3, "127.0.0.1", r.port());
    e.u.v3.securityLevel = 1;
    e.u.v3.authProtocol = SNMP_MGR_HMAC_MD5;
    strcpy(e.u.v3.authPassword, "some-password");
    Session s(e);
    std::vector<std::pair<std::string, std::string>> b;
    EXPECT_EQ(askSync(s.h, responderRequestId++, 1, &b), -18);  // discovery, then reports of no use: bounded
    EXPECT_EQ((*s.h)->engineIdLength, engine.size());
    EXPECT_EQ((*s.h)->engineBoots, 5u);
    for (int m : {1, 2}) {
        mode = m;
        auto a = ask(s.h, responderRequestId++);
        EXPECT_TRUE(a.timedOut);
        EXPECT_EQ(a.reportRc, -66) << m;
        EXPECT_EQ((*s.h)->engineBoots, 5u) << m;
        EXPECT_EQ((*s.h)->engineTime, 1000u) << m;
    }
}

std::string fileText(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    std::string t;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
    if (f) fclose(f);
    return t;
}

// With every trace class and every manager log level on, neither the trace nor the manager
// log holds a community (as text or as bytes) or a password.
TEST_F(SnmpResponder, TraceAndLogHoldNoSecrets) {
    // In a folder of the test's: the manager may write its log again after the test read it.
    const testsupport::ScratchDir dir("snmpmgr_secrets_");
    std::string trace = dir / "trace.log";
    std::string log = dir / "manager.log";
    setenv("SNMP_MGR_LOG_LEVEL", "7", 1);
    setenv("SNMP_MGR_LOG_FILE", log.c_str(), 1);
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    ASSERT_EQ(TRC1_Set(("ALL > " + trace).c_str()), 0);
    const char *oid = "1.3.6.1.2.1.1.5.0";
    const std::string community = "TopSecretCommunity7";
    Bytes engine = {0x80, 0x00, 0x1f, 0x88, 0x04, 's', 'e', 'c'};
    Responder r("127.0.0.1", [&](int fd, const Bytes &b, const sockaddr_storage &from, socklen_t len) {
        int32_t id = requestIdOf(b);
        if (b.size() > 6 && b[4] == 3) sendTo(fd, report(id, "1.3.6.1.6.3.15.1.1.4.0", engine, "secuser"), from, len);
        else sendTo(fd, response(1, community, id, oid, "value"), from, len);
    });
    for (int level = 0; level <= 7; level++) {
        setenv("SNMP_MGR_LOG_LEVEL", std::to_string(level).c_str(), 1);
        ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
        SnmpConfigEntry e = target(SNMP_MGR_V2C, "127.0.0.1", r.port());
        strcpy(e.u.community, community.c_str());
        Session s(e);
        EXPECT_FALSE(ask(s.h, responderRequestId++).timedOut);
        std::vector<std::pair<std::string, std::string>> b;
        EXPECT_EQ(askSync(s.h, responderRequestId++, 2, &b), 0);
        dumpSession(s.h);
    }
    {
        SnmpConfigEntry e = target(SNMP_MGR_V3, "127.0.0.1", r.port());
        strcpy(e.u.v3.userName, "secuser");
        strcpy(e.u.v3.authPassword, "VerySecretAuthPw");
        strcpy(e.u.v3.privPassword, "VerySecretPrivPw");
        e.u.v3.securityLevel = 2;
        e.u.v3.authProtocol = SNMP_MGR_HMAC_SHA;
        e.u.v3.privProtocol = SNMP_MGR_DES;
        Session s(e);
        std::vector<std::pair<std::string, std::string>> b;
        EXPECT_EQ(askSync(s.h, responderRequestId++, 1, &b), -18);
        dumpSession(s.h);
    }
    TRC1_Restore();
    unsetenv("SNMP_MGR_LOG_FILE");
    unsetenv("SNMP_MGR_LOG_LEVEL");
    snmpInitialize(0, nullptr, nullptr);
    std::string t = fileText(trace);
    EXPECT_NE(t.find("Sending SNMP PDU"), std::string::npos);
    EXPECT_NE(t.find("Sending SNMP V3 PDU"), std::string::npos);
    EXPECT_NE(t.find("Begin Response Dump Info"), std::string::npos);
    EXPECT_NE(t.find("Community Name:         ********"), std::string::npos);
    for (const auto &path : {trace, log}) {
        t = fileText(path);
        EXPECT_EQ(t.find(community), std::string::npos) << path;
        EXPECT_EQ(t.find("54 6f 70 53 65 63"), std::string::npos) << path;
        EXPECT_EQ(t.find("546f7053656372"), std::string::npos) << path;
        EXPECT_EQ(t.find("VerySecret"), std::string::npos) << path;
        unlink(path.c_str());
    }
}

// Cleanup wakes a receiver that waits in its socket wait, joins it and frees the pending
// requests without calling the hook; later sends are refused and waits return at once.
void cleanupStopsTheReceiverAndDropsPendingRequests() {
    setenv("VEV_SNMP_RESPONSE_TIMEOUT", "60", 1);
    Responder silent("127.0.0.1", nullptr);
    Session s(target(SNMP_MGR_V2C, "127.0.0.1", silent.port()));
    ASSERT_EQ(snmpReceiverIsActive(), 1);
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; i++) {
        int32_t id = responderRequestId++;
        VarBinds *vb = nullptr;
        snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr);
        SnmpPDU *pdu = nullptr;
        ASSERT_EQ(snmpBuildPDU(&pdu, s.h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
        ASSERT_EQ(snmpAsyncSendRequest(s.h, pdu, vb, &responderRequestId), 0);
        ids.push_back(id);
    }
    while (silent.arrivals() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = Clock::now();
    snmpAsyncCleanup();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(snmpAsyncReceiverStatus, SNMP_RECEIVER_STOPPING);
    EXPECT_EQ(snmpPendingRequestsHead, nullptr);
    for (int32_t id : ids) {
        EXPECT_EQ(snmprecord::calls(id), 0);
        EXPECT_EQ(snmpAsyncContainsRequest(id), -1);
        EXPECT_EQ(snmpWaitForResponse(id), 0);
    }
    VarBinds *vb = nullptr;
    snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.5.0", nullptr);
    SnmpPDU *pdu = nullptr;
    int32_t id = responderRequestId++;
    ASSERT_EQ(snmpBuildPDU(&pdu, s.h, SNMP_PDU_GET, vb, 0, 0, &id), 0);
    EXPECT_EQ(snmpAsyncSendRequest(s.h, pdu, vb, &responderRequestId), -1);
    snmpFreePDU(pdu);
    snmpFreeVarBinds(vb);
    snmpAsyncCleanup();  // a second call returns at once
}

// The clean-up stops the receiver for the rest of its process: the test runs in a process of
// its own (a re-run of this program for this test alone), so that later tests here keep theirs.
TEST_F(SnmpResponder, CleanupStopsTheReceiverAndDropsPendingRequests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cleanupStopsTheReceiverAndDropsPendingRequests();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Address matching: one family by equal bytes, across families only IPv4-mapped.
TEST(SnmpMatching, AddressesAcrossFamilies) {
    struct Case {
        const char *target, *origin;
        bool match;
    } cases[] = {{"127.0.0.1", "127.0.0.1", true},    {"127.0.0.1", "127.0.0.2", false},
                 {"::1", "::1", true},                {"::1", "::2", false},
                 {"127.0.0.1", "::ffff:127.0.0.1", true}, {"127.0.0.1", "fd00::7f00:1", false},
                 {"::ffff:127.0.0.1", "127.0.0.1", true}, {"fd00::7f00:1", "127.0.0.1", false}};
    for (const auto &c : cases) {
        SnmpConfigEntry t = target(SNMP_MGR_V2C, c.target, 161);
        snmp_net_addr o{};
        bool v6 = strchr(c.origin, ':') != nullptr;
        o.address.family = v6 ? 2 : 1;
        inet_pton(v6 ? AF_INET6 : AF_INET, c.origin, o.address.address);
        o.port = htons(999);
        EXPECT_EQ(snmpAddressMatches(&t, &o) != 0, c.match) << c.target << " " << c.origin;
    }
}

}  // namespace
