// The manager's request queue, receiver and send drivers against a real snmpd on 127.0.0.1
// and ::1, and against responders of the test's own on loopback sockets.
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
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "snmp_ed.h"
#include "snmp_usm.h"
#include "snmpasync.h"
#include "snmpd_peer.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "snmpparsinglock.h"
#include "snmprecord.h"

namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// One way of talking to snmpd. In the table below level 0 has no authentication, 1 authenticates
// and 2 also encrypts; the fields that a level does not need stay 0 or empty.
struct Target {
    const char *name;
    uint32_t version;
    const char *who;  // community or user
    uint16_t level, auth;
    const char *authPass;
    uint16_t priv;
    const char *privPass;
};

// The tests pick entries by position, for example 1 for v2c, 3 for MD5 and 5 and 6 for the
// encrypted ones, so a new entry belongs at the end. Each user must exist in the peer's snmpd with
// the same protocols and passwords.
const Target kTargets[] = {
    {"v1", SNMP_MGR_V1, "public", 0, 0, "", 0, ""},
    {"v2c", SNMP_MGR_V2C, "public", 0, 0, "", 0, ""},
    {"v3 noAuthNoPriv", SNMP_MGR_V3, "plainuser", 0, 0, "", 0, ""},
    {"v3 MD5", SNMP_MGR_V3, "md5user", 1, SNMP_MGR_HMAC_MD5, "md5password", 0, ""},
    {"v3 SHA", SNMP_MGR_V3, "shauser", 1, SNMP_MGR_HMAC_SHA, "shapassword", 0, ""},
    {"v3 MD5+DES", SNMP_MGR_V3, "md5des", 2, SNMP_MGR_HMAC_MD5, "authpass1", SNMP_MGR_DES, "privpass1"},
    {"v3 SHA+DES", SNMP_MGR_V3, "shades", 2, SNMP_MGR_HMAC_SHA, "authpass2", SNMP_MGR_CBC_DES, "privpass2"},
};

SnmpConfigEntry entryFor(const Target &t, bool v6, uint16_t port) {
    // The entry starts out zeroed, so what is not filled in below, such as the rest of the address
    // field for IPv4, is 0.
    SnmpConfigEntry e{};
    e.version = t.version;
    e.addressFamily = v6 ? 2 : 1;
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", e.address);
    e.port = port;
    e.hostName = v6 ? "::1" : "127.0.0.1";
    // Either the community or the v3 user is written, never both, according to the version.
    if (t.version != SNMP_MGR_V3) {
        strcpy(e.u.community, t.who);
    } else {
        strcpy(e.u.v3.userName, t.who);
        strcpy(e.u.v3.authPassword, t.authPass);
        strcpy(e.u.v3.privPassword, t.privPass);
        e.u.v3.securityLevel = t.level;
        e.u.v3.authProtocol = t.auth;
        e.u.v3.privProtocol = t.priv;
    }
    return e;
}

// Queue and recorder find an answer by its request id, so ids must not repeat while requests are
// open. The counter is atomic because the tests with several threads all draw from it.
std::atomic<int32_t> nextId{1000};

// Owns one session for a scope. A failed build is recorded but does not stop the test, and the
// destructor ends the session only if there is a handle. Requests made with h must be finished
// before the object goes.
struct Session {
    SnmpSessionHandle h = nullptr;
    explicit Session(const SnmpConfigEntry &e) { EXPECT_EQ(snmpBuildSession(&e, &h), 0); }
    ~Session() {
        if (h) snmpTerminateSession(h);
    }
};

// One request through the queue: the hook's record, or calls 0.
snmprecord::Answer viaQueue(SnmpSessionHandle h, int type, const std::string &oid, int32_t id, int *rc = nullptr) {
    // Builds the binding and the PDU under the caller's id, hands both to the queue, waits until
    // the queue is done with that id and then fetches what the hook recorded. Unlike viaSend it
    // does not free the PDU and the bindings, which are the queue's once they are sent.
    VarBinds *vb = nullptr;
    EXPECT_EQ(snmpCreateVarBinds(&vb, 1, oid.c_str(), nullptr), 0);
    SnmpPDU *pdu = nullptr;
    EXPECT_EQ(snmpBuildPDU(&pdu, h, type, vb, 0, 0, &id), 0);
    int send = snmpAsyncSendRequest(h, pdu, vb, &nextId);
    if (send != 0) {
        // A request that could not be sent is taken out of the queue by its id, and the caller
        // gets an empty answer with the send's code in rc.
        snmpAsyncRemoveRequest(id, 1);
        if (rc) *rc = send;
        return {};
    }
    // There are two waits: this one gives the queue's own result, the next one fetches the hook's
    // record and gives up after 20 s, so a lost answer ends as a failed check and not as a hang.
    int wait = snmpWaitForResponse(id);
    if (rc) *rc = wait;
    return snmprecord::wait_for(id, 20000);
}

// One synchronous request: 0 and the bindings, or the failure.
int viaSend(SnmpSessionHandle h, int type, const std::string &oid, int32_t id, Bindings *out, int wait = 5) {
    // The same request as in viaQueue, but the answer comes back in the call itself. *out is
    // written on success alone, so a caller's list stays empty after a failure.
    VarBinds *vb = nullptr;
    EXPECT_EQ(snmpCreateVarBinds(&vb, 1, oid.c_str(), nullptr), 0);
    SnmpPDU *pdu = nullptr;
    EXPECT_EQ(snmpBuildPDU(&pdu, h, type, vb, 0, 0, &id), 0);
    SnmpDecodedPDU d = nullptr;
    int rc = snmpSendRequest(h, pdu, wait, &d, 0);
    if (rc == 0) {
        *out = snmprecord::bindings_of(d);
        // The bindings have been copied out as strings, so the decoded message can go. It is freed
        // on success alone, as there is none to free otherwise.
        snmpFreeDecodedPDU(d);
    }
    // The PDU and the bindings still belong to this function after a synchronous send, and they
    // are freed whether it worked or not.
    snmpFreePDU(pdu);
    snmpFreeVarBinds(vb);
    return rc;
}

// "OID value" lines of snmpget/snmpgetnext -On -Oq, normalised: no leading dot, no quotes.
Bindings parseTool(const std::string &text) {
    // Keeps the tool's order and any repeated OID, since the result is compared as a list. A line
    // such as .1.3 "ab" gives the pair 1.3 and ab.
    Bindings out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The last line may come without a line feed; then the rest of the text is taken and the
        // loop ends.
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        size_t sp = line.find(' ');
        // A line without a blank still counts: substr(0, npos) takes all of it as the OID, and the
        // value is empty.
        std::string oid = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out.emplace_back(oid, value);
    }
    return out;
}

// Runs the manager against one snmpd that is started for the whole suite. The manager is
// initialised once, before any session is built, and its state lasts from test to test, so SNMPv3
// users stored by one test may still be there in the next. Without net-snmp peer stays null and
// SetUp skips the tests.
class SnmpdManager : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!snmppeer::have("snmpd") || !snmppeer::have("snmpget")) return;
        ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
        peer = new snmppeer::Snmpd();
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        if (!peer) GTEST_SKIP() << "snmpd or snmpget is not installed";
        ASSERT_TRUE(peer->up()) << "snmpd does not answer";
    }
    static snmppeer::Snmpd *peer;
};
snmppeer::Snmpd *SnmpdManager::peer = nullptr;

// GET and GETNEXT of system, nsExtendOutput1Table and ifTable agree with snmpget and
// snmpgetnext in every version and security level, both ways, on both families.
TEST_F(SnmpdManager, AgreesWithNetSnmpTools) {
    struct Ask {
        int type;
        const char *oid;
    } asks[] = {{SNMP_PDU_GET, "1.3.6.1.2.1.1.1.0"},
                {SNMP_PDU_GETNEXT, "1.3.6.1.2.1.1"},
                {SNMP_PDU_GETNEXT, "1.3.6.1.4.1.8072.1.3.2.3"},
                {SNMP_PDU_GETNEXT, "1.3.6.1.2.1.2.2"}};
    for (bool v6 : {false, true}) {
        // The tools are asked once per address family over v2c, and their answers serve for all
        // seven targets, since the version must not change a value.
        std::vector<Bindings> expected;
        for (const auto &a : asks)
            expected.push_back(parseTool(peer->tool({a.type == SNMP_PDU_GET ? "snmpget" : "snmpgetnext", "-v2c", "-c",
                                                     "public", "-On", "-Oq", peer->target(v6), a.oid})));
        for (const auto &t : kTargets) {
            // Each target gets a session of its own, which then carries both the synchronous and
            // the queued requests, so the two ways also have to get along on one session.
            Session s(entryFor(t, v6, peer->port()));
            for (size_t i = 0; i < sizeof asks / sizeof asks[0]; i++) {
                std::string what = std::string(t.name) + (v6 ? " ::1 " : " 127.0.0.1 ") + asks[i].oid;
                // A tool that failed would leave an empty list here, and an empty answer would
                // then agree with it.
                ASSERT_EQ(expected[i].size(), 1u) << what;
                Bindings got;
                EXPECT_EQ(viaSend(s.h, asks[i].type, asks[i].oid, nextId++, &got), 0) << what;
                EXPECT_EQ(got, expected[i]) << what << " (synchronous)";
                // rc starts at -1, so a call that never sets it does not pass for a success.
                int rc = -1;
                auto a = viaQueue(s.h, asks[i].type, asks[i].oid, nextId++, &rc);
                EXPECT_EQ(rc, 0) << what;
                EXPECT_FALSE(a.timedOut) << what;
                EXPECT_EQ(a.bindings, expected[i]) << what << " (queue)";
            }
        }
    }
}

// A new session's discovery raises snmpd's usmStatsUnknownEngineIDs by one; after snmpd
// restarts on its persistent folder, the running session's next request succeeds after one
// authenticated notInTimeWindows report, which snmpd counts once.
TEST_F(SnmpdManager, DiscoveryAndRestart) {
    const char *unknownEngines = "1.3.6.1.6.3.15.1.1.4.0", *notInWindow = "1.3.6.1.6.3.15.1.1.2.0";
    long before = peer->counter(unknownEngines);
    // A negative value is no count, and the comparison below would mean nothing with it.
    ASSERT_GE(before, 0);
    // This target authenticates, so the session has to learn snmpd's engine id, boots and time
    // before a request of its own can be accepted.
    Session s(entryFor(kTargets[3], false, peer->port()));
    auto a = viaQueue(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++);
    ASSERT_FALSE(a.timedOut);
    // Just the discovery message lacks the engine id. The request after it carries the learned
    // one, so the count goes up by one and not by two.
    EXPECT_EQ(peer->counter(unknownEngines), before + 1);
    // snmpd keeps its boots count in the persistent folder and raises it at each start. The
    // session still holds the old value after the restart and has to move on to boots + 1.
    uint32_t boots = (*s.h)->engineBoots;
    peer->restart();
    ASSERT_TRUE(peer->up());
    // The count is read after the restart, because snmpd keeps these statistics in memory and a
    // new process starts them afresh.
    long windows = peer->counter(notInWindow);
    a = viaQueue(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++);
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(a.bindings.size(), 1u);
    EXPECT_EQ((*s.h)->engineBoots, boots + 1);
    // The first request after the restart still carries the old boots and is refused. Its
    // repetition with the new value is accepted, so snmpd counts a single refusal.
    EXPECT_EQ(peer->counter(notInWindow), windows + 1);
}

// A wrong password gives -65 and an unknown user -63, synchronously and through the queue;
// a second session with the right password after a wrong one polls.
TEST_F(SnmpdManager, WrongCredentials) {
    // With a wait of 1 s and one resend the failing requests through the queue end soon. setenv
    // changes the whole process, so the values stay for the tests that follow.
    setenv("VEV_SNMP_RESPONSE_TIMEOUT", "1", 1);
    setenv("VEV_SNMP_MAX_RETRIES", "1", 1);
    // Both are copies of table entries with one field changed, so snmpd refuses the first for its
    // digest and the second for its name, and the table itself stays as it is.
    Target wrongPass = kTargets[3];
    wrongPass.authPass = "not-the-password";
    Target wrongUser = kTargets[4];
    wrongUser.who = "nosuchuser";
    for (bool v6 : {false, true}) {
        {
            Session s(entryFor(wrongPass, v6, peer->port()));
            Bindings got;
            EXPECT_EQ(viaSend(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++, &got, 1), -65);
            // Through the queue the request ends as timed out, and the reason is kept beside it in
            // reportRc. The synchronous way returns the same number directly.
            auto a = viaQueue(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++);
            EXPECT_TRUE(a.timedOut);
            EXPECT_EQ(a.reportRc, -65);
        }
        if (!v6) {
            Session s(entryFor(wrongUser, v6, peer->port()));
            Bindings got;
            EXPECT_EQ(viaSend(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++, &got, 1), -63);
            auto a = viaQueue(s.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++);
            EXPECT_TRUE(a.timedOut);
            EXPECT_EQ(a.reportRc, -63);
        }
        // The session with the wrong password ended with its block. USM keys are stored by engine
        // id and user name, and both are the same here, so a key left over from the wrong password
        // would make this request fail.
        Session good(entryFor(kTargets[3], v6, peer->port()));
        auto a = viaQueue(good.h, SNMP_PDU_GET, "1.3.6.1.2.1.1.5.0", nextId++);
        EXPECT_FALSE(a.timedOut) << "the corrected password takes the stored user's place";
        EXPECT_EQ(a.bindings.size(), 1u);
    }
}

}  // namespace

namespace {

// The probe's output and exit status.
std::pair<std::string, int> runProbe(const std::vector<std::string> &args) {
    // Each argument is set in single quotes for the shell, so blanks and other special characters
    // pass unchanged, but an argument must not contain a single quote.
    std::string cmd = std::string(PROJECT_BINARY_DIR) + "/bin/snmpmgr_probe";
    for (const auto &a : args) cmd += " '" + a + "'";
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = f ? pclose(f) : -1;
    // -1 means that the probe could not be started or did not end by itself, for example because
    // of a signal. Otherwise it is the probe's exit status.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// "binding OID TYPE VALUE" lines as OID and value (hex of octet strings, lower case).
Bindings probeBindings(const std::string &out) {
    // Searches the whole output for the marker, so the probe's other lines are passed over.
    Bindings b;
    size_t at = 0;
    while ((at = out.find("binding ", at)) != std::string::npos) {
        size_t nl = out.find('\n', at);
        // The marker and its blank take 8 characters. From "1.3 string 6162" the first blank, at
        // 3, ends the OID and the second, at 10, starts the value 6162; the type between them is
        // dropped.
        std::string line = out.substr(at + 8, nl - at - 8);
        size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
        b.emplace_back(line.substr(0, s1), line.substr(s2 + 1));
        // After a last line without a line feed this is npos, and the next search from there finds
        // nothing and ends the loop.
        at = nl;
    }
    return b;
}

// snmpgetnext -Ox's value normalised to the probe's: octet strings as plain lower-case hex.
Bindings toolHex(snmppeer::Snmpd &peer, bool v6, const char *oid) {
    std::string t = peer.tool({"snmpgetnext", "-v2c", "-c", "public", "-On", "-Oq", "-Ox", peer.target(v6), oid});
    size_t sp = t.find(' ');
    // No blank means no usable answer. The callers take .at(0), which throws on an empty list, so
    // a failed tool cannot pass for a match.
    if (sp == std::string::npos) return {};
    // With a leading dot the OID starts at 1 and is one character shorter: ".1.3 x" has its blank
    // at 4 and gives "1.3".
    std::string o = t.substr(t[0] == '.' ? 1 : 0, t[0] == '.' ? sp - 1 : sp), v = t.substr(sp + 1), h;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    // Collecting the hex digits drops blanks, quotes and line feeds, so 48 65 6C becomes 48656c. A
    // two-digit number such as 10 takes this way too and comes out unchanged. The cast is needed
    // because isxdigit is not defined for negative char values.
    for (char c : v)
        if (isxdigit(static_cast<unsigned char>(c))) h += static_cast<char>(tolower(c));
    // a hex string comes as pairs separated by blanks and line feeds; a number as it is
    return {{o, v.find_first_of(" \n") != std::string::npos || v.size() == 2 ? h : v}};
}

// Computes the USM key Ku with Python, apart from the manager's own code: the password is repeated
// to 1,048,576 bytes and hashed. One of 9 bytes is repeated 1048576 // 9 + 1 = 116509 times and
// then cut. The password stands inside quotes in a shell command, so it must hold no quotes, and
// an empty one would divide by zero.
std::string kuHex(const std::string &password, const char *hash) {
    std::string script = "import hashlib;p=b'" + password + "';print(hashlib.new('" + hash +
                         "',(p*(1048576//len(p)+1))[:1048576]).hexdigest())";
    FILE *f = popen(("python3 -c \"" + script + "\"").c_str(), "r");
    char buf[128] = "";
    if (f) {
        // When Python prints nothing the result is an empty string, and the buffer is not relied
        // on.
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        pclose(f);
    }
    std::string s = buf;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The probe, synchronously and through the queue, on both families, in v1, v2c and an
// authPriv v3 target, and with a configuration file of every kind of line (keys as Ku):
// GETNEXT of system, nsExtendOutput1Table and ifTable agree with snmpgetnext.
TEST_F(SnmpdManager, ProbeAgreesWithSnmpgetnext) {
    const char *oids[] = {"1.3.6.1.2.1.1", "1.3.6.1.4.1.8072.1.3.2.3", "1.3.6.1.2.1.2.2"};
    const std::string port = std::to_string(peer->port());
    std::vector<std::vector<std::string>> targets = {
        {"--version", "1", "--community", "public"},
        {"--version", "2c", "--community", "public"},
        {"--version", "3", "--user", "shades", "--level", "2", "--auth", "sha", "--authpass", "authpass2", "--priv",
         "cbc-des", "--privpass", "privpass2"}};
    // This is taken over IPv6, the way the run with many descriptors below asks. .at(0) ends the
    // test early if the tool gave nothing.
    auto expectedSystem = toolHex(*peer, true, oids[0]).at(0);
    for (bool v6 : {false, true}) {
        Bindings expected;
        for (const char *oid : oids) expected.push_back(toolHex(*peer, v6, oid).at(0));
        for (const auto &t : targets)
            for (const char *way : {"--sync", "--queue"}) {
                // The target's options follow the common ones and the OIDs come last. One run asks
                // all three OIDs, and its bindings must come back in that order.
                std::vector<std::string> args = {"--host", v6 ? "::1" : "127.0.0.1", "--port", port, "--getnext", way};
                args.insert(args.end(), t.begin(), t.end());
                for (const char *oid : oids) args.push_back(oid);
                auto [out, status] = runProbe(args);
                EXPECT_EQ(status, 0) << out;
                EXPECT_EQ(probeBindings(out), expected) << t[1] << " " << way << (v6 ? " ::1" : " 127.0.0.1");
                EXPECT_NE(out.find("ports "), std::string::npos);
            }
    }
    // past 1,100 open descriptors (poll, not select)
    for (const char *way : {"--sync", "--queue"}) {
        // With that many descriptors open the probe's sockets get numbers above 1,024, the most
        // that an fd_set holds on Linux.
        auto [out, status] = runProbe({"--descriptors", "1100", "--host", "::1", "--port", port, "--version", "2c",
                                       "--community", "public", "--getnext", way, oids[0]});
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(probeBindings(out), Bindings{expectedSystem}) << way;
    }
    // The process id in the name keeps test runs at the same time from writing one file.
    std::string conf = ::testing::TempDir() + "snmpmgr_" + std::to_string(getpid()) + ".conf";
    {
        // The inner block closes the stream, so the file is complete before the probe reads it. A
        // dash fills each field that a line does not use, and the last line gives the port in
        // hexadecimal, where 161 would be 0xa1, before std::dec turns the stream back.
        std::ofstream f(conf);
        f << "# every kind of line\n\n"
          << "127.0.0.1 " << port << " snmpv1 public\n"
          << "::1 " << port << " snmpv2c public\n"
          << "127.0.0.1 " << port << " snmpv3 plainuser - none - - - -\n"
          << "::1 " << port << " snmpv3 md5user md5password auth HMAC-MD5 - - -\n"
          << "127.0.0.1 " << port << " snmpv3 md5des - AuthPriv HMAC-MD5 " << kuHex("authpass1", "md5") << " CBC-DES "
          << kuHex("privpass1", "md5") << "\n"
          << "::1 0x" << std::hex << peer->port() << std::dec << " snmpv3 shades - priv HMAC-SHA "
          << kuHex("authpass2", "sha1") << " DES " << kuHex("privpass2", "sha1") << "\n";
    }
    Bindings expected = toolHex(*peer, false, oids[0]);
    for (const char *way : {"--sync", "--queue"}) {
        auto [out, status] = runProbe({"--config", conf, "--getnext", way, oids[0]});
        EXPECT_EQ(status, 0) << out;
        Bindings got = probeBindings(out);
        // The comment and the blank line count for nothing, and each of the six target lines gives
        // one binding. Fewer would mean that a kind of line was not understood.
        ASSERT_EQ(got.size(), 6u) << out;
        // One reference is enough for all six, because the first object of the system group has
        // the same value over each version and address family.
        for (const auto &b : got) EXPECT_EQ(b, expected.at(0)) << way;
    }
    unlink(conf.c_str());
}

}  // namespace

namespace {

using Bytes = std::vector<uint8_t>;

// A relay on 127.0.0.1 before snmpd: each request goes on to snmpd, and before each of
// snmpd's Responses the forge function's datagrams go back to the manager.
class Relay {
  public:
    using Forge = std::function<std::vector<Bytes>(const Bytes &genuine, snmp_message *decoded)>;
    // fd_ faces the manager and up_ faces snmpd, so an answer is told from a request by the socket
    // it comes in on. The manager has to be pointed at port().
    Relay(uint16_t snmpdPort, Forge forge) : forge_(std::move(forge)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        up_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        snmpd_ = a;
        // snmpd_ starts as a copy of the relay's own loopback address, in which just the port is
        // replaced.
        snmpd_.sin_port = htons(snmpdPort);
        // The thread starts last, because run() uses the sockets and snmpd_ from its first round
        // on.
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // run() looks at stop_ after each poll of at most 50 ms, so the join is short. The sockets
        // are closed after it, so the thread never works on a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
        close(up_);
    }
    uint16_t port() const { return port_; }
    int forged() const { return forged_; }

  private:
    void run() {
        sockaddr_storage manager{};
        // The manager's address is learned from its latest request. While this is 0 no one has
        // asked yet, and a datagram from snmpd has nowhere to go.
        socklen_t managerLen = 0;
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {up_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            // 65,536 bytes are enough for any UDP datagram, so none is cut short on its way
            // through.
            Bytes b(65536);
            if (p[0].revents & POLLIN) {
                managerLen = sizeof manager;
                ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&manager), &managerLen);
                if (n > 0) sendto(up_, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&snmpd_), sizeof snmpd_);
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(up_, b.data(), b.size(), 0);
                if (n <= 0 || managerLen == 0) continue;
                b.resize(static_cast<size_t>(n));
                // The holder only points at b's bytes, so b must stay unchanged until the decoded
                // message is freed.
                SnmpPDU holder{static_cast<int32_t>(b.size()), b.data(), nullptr, 0, 0, 0, 0};
                SnmpDecodedPDU d = nullptr;
                if (snmpParsePDU(&d, &holder, nullptr) == 0) {
                    // Reports pass without a forgery, so an SNMPv3 session can go through its
                    // discovery as usual and the forgeries meet an established session.
                    if ((*d)->pdu_type == SNMP_PDU_RESPONSE)
                        for (const Bytes &f : forge_(b, *d)) {
                            sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&manager), managerLen);
                            forged_++;
                        }
                    snmpFreeDecodedPDU(d);
                }
                // The genuine datagram goes out last and from the same socket, so the manager sees
                // the forged ones first and with the same source address. It is also passed on
                // when it could not be decoded.
                sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&manager), managerLen);
            }
        }
    }
    Forge forge_;
    int fd_ = -1, up_ = -1;
    uint16_t port_ = 0;
    sockaddr_in snmpd_{};
    std::atomic<bool> stop_{false};
    // The test reads this count while run() is still going, so it is atomic.
    std::atomic<int> forged_{0};
    std::thread thread_;
};

// An SNMPv3 message at noAuthNoPriv of the type, id and binding, as from the engine.
Bytes v3Message(uint8_t type, int32_t id, const snmp_message &like, const char *oid, const std::string &value,
                int32_t boots, int32_t time) {
    // r belongs to this function: m only points at it, and it is freed at the end, after the
    // encoding.
    snmp_request *r = snmp_create_snmp_request(3, 1);
    r->pdu_type = type;
    r->request_id = id;
    r->varBinds[0].name = snmp_create_oid_container(oid);
    r->varBinds[0].value =
        snmp_create_value_container(value.data(), static_cast<uint32_t>(value.size()), SNMP_SMI_OCTET_STRING, 0);
    snmp_message m{};
    m.version = 3;
    m.msgID = like.msgID;
    m.msgMaxSize = 1500;
    m.securityModel = SNMP_SEC_MODEL_USM;
    m.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    // Engine id and user name are copied into m's own buffers, and the pointers are set to those,
    // so m does not lean on the storage of like.
    memcpy(m.authEngineID_buf, like.authEngineID, like.authEngineID_len);
    m.authEngineID = m.authEngineID_buf;
    m.authEngineID_len = like.authEngineID_len;
    m.authEngineBoots = boots;
    m.authEngineTime = time;
    memcpy(m.userName_buf, like.userName, like.userName_len);
    m.userName = m.userName_buf;
    m.userName_len = like.userName_len;
    m.contextEngineID = m.authEngineID;
    m.contextEngineID_len = m.authEngineID_len;
    m.contextName = m.contextName_buf;
    m.pdu_type = type;
    m.request = r;
    std::vector<uint8_t> work(10000);
    snmp_msg_buffer buf{work.data(), static_cast<uint32_t>(work.size()), nullptr, 0, 0};
    Bytes out;
    SVC1_GetLock(snmpParsingLockGet());  // the user store is the codec lock's
    // The message is copied from buf.data and not from the front of work, so it is right wherever
    // in the buffer the encoder puts it. A failed encoding gives an empty result.
    if (snmp_encode_message(&buf, &m) == 0) out.assign(buf.data, buf.data + buf.data_len);
    SVC1_ReleaseLock(snmpParsingLockGet());
    snmp_free_snmp_request(r);
    return out;
}

// Forgeries before each genuine answer of snmpd: the right id with another community (v2c);
// a wrong digest (authNoPriv); a noAuthNoPriv answer (authPriv); an unauthenticated
// notInTimeWindows report with request-id 0 (v3).  Both ways the genuine values are taken,
// the learned boots stay, and snmpd never sees a request out of its time window.
TEST_F(SnmpdManager, ForgeriesBeforeGenuineAnswersAreDropped) {
    const char *notInWindow = "1.3.6.1.6.3.15.1.1.2.0", *oid = "1.3.6.1.2.1.1.1.0";
    std::string expected = parseTool(peer->tool({"snmpget", "-v2c", "-c", "public", "-On", "-Oq", peer->target(false), oid})).at(0).second;
    // Both counts are read before any relay runs, so what the cases cause shows as a difference at
    // the end.
    long windows = peer->counter(notInWindow);
    long boots = peer->counter("1.3.6.1.6.3.10.2.1.2.0");  // snmpEngineBoots
    struct Case {
        const Target *target;
        Relay::Forge forge;
    };
    auto flipCommunity = [](const Bytes &g, snmp_message *) {
        Bytes f = g;
        uint32_t off = 0, n = 0;
        // Changing one bit of the last character keeps the length, so the message still decodes
        // and differs in its community alone: public becomes publib.
        if (snmpCommunityBytes(f.data(), static_cast<uint32_t>(f.size()), &off, &n) == 0 && n) f[off + n - 1] ^= 1;
        return std::vector<Bytes>{f};
    };
    // The length of the message and of its fields stays the same, so it still has the shape of a
    // good answer.
    auto wrongDigest = [](const Bytes &g, snmp_message *) {
        Bytes f = g;
        f.back() ^= 0x5a;  // inside the binding's value: the digest no longer fits
        return std::vector<Bytes>{f};
    };
    // Request id, user, engine, boots and time are all those of the genuine answer. Just the
    // security level is below the session's, so that alone must get the message refused.
    auto plainAnswer = [oid](const Bytes &, snmp_message *m) {
        return std::vector<Bytes>{v3Message(SNMP_PDU_RESPONSE, m->request->request_id, *m, oid, "forged", m->authEngineBoots,
                                            m->authEngineTime)};
    };
    // A session that believed this report would raise its boots by 5. Its next request would then
    // be outside snmpd's time window, and the checks after the loop would show both.
    auto timeReport = [notInWindow](const Bytes &, snmp_message *m) {
        return std::vector<Bytes>{v3Message(SNMP_PDU_REPORT, 0, *m, notInWindow, "", m->authEngineBoots + 5, 0)};
    };
    Case cases[] = {{&kTargets[1], flipCommunity}, {&kTargets[3], wrongDigest}, {&kTargets[4], wrongDigest},
                    {&kTargets[5], plainAnswer},   {&kTargets[6], plainAnswer}, {&kTargets[3], timeReport},
                    {&kTargets[6], timeReport}};
    for (const auto &c : cases) {
        // The relay is declared before the session and so destroyed after it: while the session
        // lives, its peer is there.
        Relay relay(peer->port(), c.forge);
        Session s(entryFor(*c.target, false, relay.port()));
        // The second round shows that the forgeries of the first left nothing behind in the
        // session that spoils later requests.
        for (int i = 0; i < 2; i++) {
            Bindings got;
            ASSERT_EQ(viaSend(s.h, SNMP_PDU_GET, oid, nextId++, &got), 0) << c.target->name;
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].second, expected) << c.target->name << " (synchronous)";
            auto a = viaQueue(s.h, SNMP_PDU_GET, oid, nextId++);
            ASSERT_EQ(a.bindings.size(), 1u) << c.target->name;
            EXPECT_EQ(a.bindings[0].second, expected) << c.target->name << " (queue)";
        }
        // Two rounds with two requests each bring at least four genuine answers, each with a
        // forgery before it. A resend may add more, so the count is a lower bound. It also shows
        // that the forge function did run.
        EXPECT_GE(relay.forged(), 4) << c.target->name;
        if (c.target->version == SNMP_MGR_V3) {
            EXPECT_EQ(static_cast<long>((*s.h)->engineBoots), boots) << c.target->name;
        }
    }
    EXPECT_EQ(peer->counter(notInWindow), windows);
}

}  // namespace

namespace {

// 50 sessions poll snmpd through the queue while another session is built, used and ended
// over and over, beside a thread that decodes SNMPv3 messages (the codec lock's users).
TEST_F(SnmpdManager, ManySessionsWhileOneIsRebuilt) {
    const char *oid = "1.3.6.1.2.1.1.5.0";
    std::vector<std::unique_ptr<Session>> sessions;
    // The targets alternate between v2c and SNMPv3 without authentication, and every third session
    // uses IPv6, 17 of the 50, so the receiver has both families and both message formats to sort
    // at once.
    for (int i = 0; i < 50; i++) sessions.push_back(std::make_unique<Session>(entryFor(kTargets[1 + i % 2], i % 3 == 0, peer->port())));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, decoded{0};
    snmp_message like{};
    uint8_t engine[] = {0x80, 0, 0x1f, 0x88, 1, 2, 3};
    memcpy(like.authEngineID_buf, engine, sizeof engine);
    like.authEngineID = like.authEngineID_buf;
    like.authEngineID_len = sizeof engine;
    // The cast takes away const from a literal. That holds as long as the name is only read, and
    // v3Message copies from it.
    like.userName = reinterpret_cast<uint8_t *>(const_cast<char *>("shauser"));
    like.userName_len = 7;
    // The message is encoded once, before any thread starts, and the decoder then parses these
    // same bytes over and over.
    Bytes v3 = v3Message(SNMP_PDU_RESPONSE, 77, like, oid, "x", 1, 1);
    std::thread decoder([&] {
        while (!done) {
            SnmpPDU holder{static_cast<int32_t>(v3.size()), v3.data(), nullptr, 0, 0, 0, 0};
            SnmpDecodedPDU d = nullptr;
            if (snmpParsePDU(&d, &holder, nullptr) == 0) {
                snmpFreeDecodedPDU(d);
                decoded++;
            }
        }
    });
    std::thread rebuilder([&] {
        while (!done) {
            // The session ends with each round of the loop, so sessions come and go in the manager
            // while the other 50 have requests open.
            Session s(entryFor(kTargets[3], false, peer->port()));
            auto a = viaQueue(s.h, SNMP_PDU_GET, oid, nextId++);
            if (a.bindings.size() != 1) failures++;
        }
    });
    std::vector<std::thread> pollers;
    for (auto &s : sessions)
        pollers.emplace_back([&, h = s->h] {
            // Each of the 50 threads sends 4 requests, 200 in all. The handle is captured by
            // value, because the loop's variable s is gone by the time the thread runs.
            for (int k = 0; k < 4; k++) {
                auto a = viaQueue(h, SNMP_PDU_GET, oid, nextId++);
                if (a.bindings.size() != 1) failures++;
            }
        });
    // The pollers are waited for first, so rebuilder and decoder run beside them for their whole
    // time. All threads are joined before the sessions and counters that they use by reference go
    // out of scope.
    for (auto &t : pollers) t.join();
    done = true;
    rebuilder.join();
    decoder.join();
    EXPECT_EQ(failures.load(), 0);
    // If nothing had been decoded, the decoder would not have competed for the codec lock and the
    // test would show less than it claims.
    EXPECT_GT(decoded.load(), 0);
}

}  // namespace

namespace {

// The wall clock set back an hour (a preloaded shim) while the probe's requests wait for a
// silent port: through the queue each is still resent once after 1 s and given up after 2 s;
// synchronously each wait still ends after its second.
TEST(SnmpClock, WallClockSetBackStallsNothing) {
    std::string shim = std::string(PROJECT_BINARY_DIR) + "/lib/clockshift-test/libclockshift.so";
    // The dynamic loader only warns about a preload library that it cannot find and runs the
    // program without it, so the test would then pass with no change of the clock at all.
    ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
    // Never answers, but stays open for the whole test: the datagrams wait in its buffer and are
    // counted after each run.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr *>(&a), &l);
    for (const char *way : {"--queue", "--sync"}) {
        // The clock jumps after 300 ms, while the first request is still waiting. The second one
        // follows half a second after the first. The timeout command ends a probe that hangs, so
        // the test fails instead of standing still.
        std::string cmd = "LD_PRELOAD=" + shim +
                          " CLOCKSHIFT_AFTER_MS=300 CLOCKSHIFT_SECONDS=3600 ASAN_OPTIONS=verify_asan_link_order=0"
                          " VEV_SNMP_RESPONSE_TIMEOUT=1 VEV_SNMP_MAX_RETRIES=1 timeout 60 " +
                          PROJECT_BINARY_DIR + "/bin/snmpmgr_probe --host 127.0.0.1 --port " +
                          std::to_string(ntohs(a.sin_port)) + " --community x --wait 1 --count 2 --interval 0.5 " + way;
        // Measured with the steady clock in the test's own process, into which the shim is not
        // loaded.
        auto start = std::chrono::steady_clock::now();
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        // pclose waits for the probe to end, so the time taken and the datagrams counted below
        // cover the whole run.
        pclose(f);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t timeouts = 0;
        // Each hit moves the search on by one character, or the same text would be found again for
        // ever.
        for (size_t at = 0; (at = out.find(" rc -18", at)) != std::string::npos; at++) timeouts++;
        EXPECT_EQ(timeouts, 2u) << way << "\n" << out;
        EXPECT_LT(took, 12.0) << way;
        // Through the queue each of the two requests is sent and resent once, 4 datagrams in all;
        // synchronously each is sent once, 2 in all. Reading them also empties the socket for the
        // next way.
        int arrivals = 0;
        while (recv(silent, buf, sizeof buf, MSG_DONTWAIT) > 0) arrivals++;
        EXPECT_EQ(arrivals, std::string(way) == "--queue" ? 4 : 2) << way;
    }
    close(silent);
}

}  // namespace

namespace {

// In a network namespace of the test's, a reply from fd00::7f00:1 (whose last four bytes are
// 127.0.0.1) reaches the receiver's IPv6 socket ahead of the genuine one from 127.0.0.1: it is
// not taken for the 127.0.0.1 target.
TEST(SnmpMixedFamilies, ReplyFromAnIpv6AddressEndingInTheTargetsIsDropped) {
    // The test is skipped where the kernel or its settings do not let an ordinary user create such
    // namespaces.
    if (system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no user and network namespaces here";
    // A new network namespace starts with its loopback interface down, so it is brought up before
    // the address is added; the host's own interfaces are not touched. The steps are joined with
    // &&, so one that fails gives a non-zero status, and its message is in out.
    std::string cmd = std::string("unshare -rn sh -c 'ip link set lo up && ip -6 addr add fd00::7f00:1/128 dev lo && "
                                  "python3 ") +
                      PROJECT_SOURCE_DIR + "/agent/snmp/manager/test/mixed_family_peer.py " + PROJECT_BINARY_DIR +
                      "/bin/snmpmgr_probe' 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = pclose(f);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
    Bindings b = probeBindings(out);
    // Both bindings must be there. A reply that was rightly dropped but left its target without
    // the genuine one would also fail the test.
    ASSERT_EQ(b.size(), 2u) << out;
    for (const auto &x : b) EXPECT_EQ(x.second, "67656e75696e65") << out;  // "genuine"
}

}  // namespace
