// net-snmp's tools as the peer: datagrams of snmpget, snmptrap, snmpinform and snmpbulkget
// decode (and authenticate and decrypt) to what the command asked, and snmptrapd prints the
// traps and informs this engine encodes.
#include "fresh_process.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "scratch_dir.h"
#include "snmp_gen.h"
#include "snmp_hooks.h"
#include "snmp_mh.h"
#include "snmp_mibtree.h"
#include "snmp_msg_helper.h"
#include "snmp_notify.h"
#include "snmp_print.h"
#include "snmp_stats.h"

// Drives net-snmp's command-line tools against this engine in both directions. Tool datagrams are
// caught on a loopback socket and decoded here, while messages encoded here go to snmptrapd, snmpd
// or tshark, whose printed text is searched. The fixture sets up one local engine, its users and
// an empty context, and the names, passwords and engine IDs there have to agree with those in the
// command lines and configuration files. Child processes run with a private scratch folder and are
// stopped or awaited by the test that starts them. A last group decodes stored captures and needs
// no tools.
extern char **environ;
namespace snmptest {

namespace {

// The same bytes appear as 0x80001f888001020304 in the -e options and createUser lines below. USM
// keys are localized with the engine ID, so changing one place alone makes the digests fail.
const std::vector<uint8_t> kLocal = hex("80 00 1f 88 80 01 02 03 04");
// Stands for an engine other than the local one; the trap sent with -e 0x80001f8880aabbccdd must
// leave an entry under this ID in the engine table.
const std::vector<uint8_t> kRemote = hex("80 00 1f 88 80 aa bb cc dd");
// A fixed clock value. With the engine's time and its boot time both equal to it, the engine's
// time since boot is 0.
constexpr uint32_t kNow = 1700000000u;
// The 'x' fill is overwritten completely: character i becomes 'A' + i % 26, so the string ends at
// index 299 with 299 % 26 = 13, an 'N'.
const std::string kLongPassword = [] {
    std::string s(300, 'x');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('A' + i % 26);
    return s;
}();

// Looks in two fixed folders rather than in PATH, although spawn() starts tools through PATH. A
// tool installed elsewhere counts as missing and its tests are skipped.
bool have(const char *tool) {
    for (const char *dir : {"/usr/bin/", "/usr/sbin/"})
        if (access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// A loopback socket that owns its descriptor. It is handed on by reference, because a copy's
// destructor would close the same descriptor a second time.
struct Udp {
    int fd = -1;
    uint16_t port = 0;
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed address leaves the port at 0, which makes bind() pick a free one;
        // getsockname() then reads back which port it was. Tests can thus run side by side without
        // fixed port numbers.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Udp() { close(fd); }
    // Returns an empty vector on a timeout, on a failed poll or receive, and for an empty datagram
    // alike, so callers assert on emptiness or let the decoder reject it. The sender is stored
    // once poll() reports something to read and stays untouched on a timeout.
    std::vector<uint8_t> receive(int timeout_ms, sockaddr_in *from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut
        // off.
        std::vector<uint8_t> buf(65536);
        sockaddr_in f{};
        socklen_t l = sizeof f;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&f), &l);
        if (from) *from = f;
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // Takes the port in host order, as the port field holds it, and converts it here. The datagram
    // leaves from this object's own port, which is where a peer sends its answer.
    void send_to(uint16_t to, const std::vector<uint8_t> &bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

// The net-snmp tools' configuration and persistent folder, removed when the test process ends.
std::string scratch_dir() { return testsupport::processScratchDir(::testing::TempDir() + "netsnmp_"); }

// Starts a program with standard output and error going to one file, or to /dev/null if none is
// named. It does not wait: the caller has to pass the pid to stop() or waitpid(), or the child
// stays behind.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_file = "") {
    // The pointers refer to the strings in args, and those in env to env_text, so both containers
    // must stay unchanged until posix_spawnp() has returned.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Configuration, persistent data and home all point into the scratch folder, so the settings
    // of the user running the tests do not change what the tools send or print.
    std::vector<std::string> env_text = {"MIBS=", "SNMPCONFPATH=" + scratch_dir(),
                                         "SNMP_PERSISTENT_DIR=" + scratch_dir() + "/persist", "HOME=" + scratch_dir()};
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    // strncmp() gives nonzero for a different name, so a variable is copied if it is none of these
    // three. Otherwise the child would find two entries for one name, and which one counts would
    // depend on its lookup.
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "MIBS=", 5) && strncmp(*e, "SNMPCONFPATH=", 13) && strncmp(*e, "HOME=", 5)) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = out_file.empty() ? "/dev/null" : out_file;
    // The actions run in order: descriptor 1 is opened on the file first, then 2 becomes a copy of
    // it. The other way round, error output would go to the test's own standard output. Truncating
    // drops the text of an earlier child that used the same file.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid) {
    // Values of zero or below are not a child's pid: kill() with 0 signals the whole process group
    // and with -1 every process it may signal, the test runner included.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    // Waiting reaps the child and also ensures it has ended before the caller goes on, so it no
    // longer holds its port or writes to its files.
    waitpid(pid, &status, 0);
}

// Stops the child when the scope ends, also when an assertion ends the test first: it writes
// into the scratch folder, which goes when the process ends.
struct StopAtEnd {
    pid_t pid;
    ~StopAtEnd() { stop(pid); }
};

// Runs a net-snmp command against the socket and returns the first datagram it sends.
std::vector<uint8_t> capture(Udp &udp, std::vector<std::string> args) {
    // Inserted right after the program name, so they stand before the target and the other
    // positional arguments. With no retries the tool sends its request once, and a repeat cannot
    // turn up later as the next command's datagram.
    args.insert(args.begin() + 1, {"-m", "", "-r", "0", "-t", "2"});
    pid_t pid = spawn(args);
    // Nobody answers the tool, so a get or inform would sit waiting for its reply. The datagram is
    // taken first and the tool is stopped afterwards; an empty result means nothing arrived within
    // ten seconds.
    auto bytes = udp.receive(10000);
    stop(pid);
    return bytes;
}


// Gives each test a known engine state. The engine's tables are global to the process, so they are
// emptied again afterwards, while the socket is new for each test because gtest builds a new
// fixture object every time.
class NetSnmp : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp() and the test body does not run, but gtest still calls
        // TearDown(), which therefore has to cope with tables that were not filled.
        if (!have("snmpget") || !have("snmptrap") || !have("snmptrapd")) GTEST_SKIP() << "net-snmp's tools are not installed";
        ASSERT_EQ(set_local_engine(kLocal, kNow), 0);
        // The commands, the snmptrapd and snmpd configurations and tshark's user lists repeat
        // these names, protocols and passwords, so a change here has to be made there too.
        add_user("md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, "authpass1", "privpass1");
        add_user("shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, "authpass2", "privpass2");
        add_user("longpw", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, kLongPassword.c_str(), kLongPassword.c_str());
        // Emptying the table first keeps a second SetUp() call within one test from adding the
        // context twice. The commands below name no context, so their SNMPv3 messages carry the
        // zero-length one added here.
        snmp_vacm_destroy_context_table();
        snmp_adminString empty{0, nullptr};
        snmp_vacm_add_context_entry(&empty);
    }
    void TearDown() override {
        snmp_clear_engine_table();
        snmp_usm_destroy_user_table();
        snmp_vacm_destroy_context_table();
        // Takes back the time a test has pinned, so that it does not leak into the next test in
        // the same process.
        snmp_ipc_set_time_in_seconds(0);
    }
    Udp udp;
    std::string target() { return "udp:127.0.0.1:" + std::to_string(udp.port); }
};

}  // namespace

TEST_F(NetSnmp, CommunityDatagramsDecode) {
    Decoded in;
    // After the target, snmptrap takes the enterprise, agent address, generic and specific trap
    // numbers and uptime, followed by OID, type and value triples. Generic 6 means
    // enterpriseSpecific, the case in which the specific number 17 carries the meaning.
    auto v1 = capture(udp, {"snmptrap", "-v", "1", "-c", "public", target(), "1.3.6.1.4.1.8072.3", "10.0.0.7", "6",
                            "17", "1234", "1.3.6.1.2.1.1.5.0", "s", "hello"});
    ASSERT_FALSE(v1.empty());
    ASSERT_EQ(in.decode(v1), 0);
    // The version field on the wire is 0 for SNMPv1, 1 for SNMPv2c and 3 for SNMPv3; the encoding
    // tests below pass the same numbers.
    EXPECT_EQ(in.msg.version, 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_TRAP);
    EXPECT_EQ(oid_text(in.trap->enterprise), "1.3.6.1.4.1.8072.3");
    EXPECT_EQ(snmp_IPaddress_to_string(&in.trap->agent_addr), std::string("10.0.0.7"));
    EXPECT_EQ(in.trap->generic_trap, 6);
    EXPECT_EQ(in.trap->specific_trap, 17);
    EXPECT_EQ(in.trap->time_stamp, 1234u);
    ASSERT_EQ(in.trap->varBind_count, 1u);
    EXPECT_EQ(value_text(in.trap->varBinds[0].value), "hello");

    auto get = capture(udp, {"snmpget", "-v", "2c", "-c", "secretcomm", target(), "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"});
    ASSERT_EQ(in.decode(get), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_GET);
    EXPECT_STREQ(reinterpret_cast<char *>(in.community), "secretcomm");
    ASSERT_EQ(in.request->varBind_count, 2u);
    EXPECT_EQ(oid_text(in.request->varBinds[1].name), "1.3.6.1.2.1.1.3.0");
    // A Get names what it wants and carries NULL in place of each value.
    EXPECT_EQ(in.request->varBinds[1].value->smi_type, SNMP_SMI_NULL);

    auto bulk = capture(udp, {"snmpbulkget", "-v", "2c", "-c", "public", "-Cn1", "-Cr10", target(), "1.3.6.1.2.1.1",
                              "1.3.6.1.2.1.2"});
    ASSERT_EQ(in.decode(bulk), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_GETBULK);
    EXPECT_EQ(in.request->non_repeaters, 1);
    EXPECT_EQ(in.request->max_repetitions, 10);

    // The values sit at the edges of their types: 4294967295 is the largest Counter32, 2147483648
    // would turn negative in a signed 32-bit integer, -5 must keep its sign, and the OID ends in
    // the largest sub-identifier. The octet string starts with a zero byte, which would end a C
    // string early.
    auto trap = capture(udp, {"snmptrap", "-v", "2c", "-c", "public", target(), "12345", "1.3.6.1.6.3.1.1.5.1",
                              "1.3.6.1.2.1.2.2.1.10.1", "c", "4294967295", "1.3.6.1.2.1.2.2.1.5.1", "u", "2147483648",
                              "1.3.6.1.2.1.4.20.1.1.10.0.0.1", "a", "10.0.0.1", "1.3.6.1.2.1.1.2.0", "o",
                              "1.3.6.1.4.1.4294967295", "1.3.6.1.2.1.1.7.0", "i", "-5", "1.3.6.1.2.1.1.9.1.4.1", "t",
                              "360000", "1.3.6.1.2.1.1.4.0", "x", "00ff10"});
    ASSERT_EQ(in.decode(trap), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_TRAPV2);
    const char *want[] = {"12345", "1.3.6.1.6.3.1.1.5.1", "4294967295", "2147483648", "10.0.0.1",
                          "1.3.6.1.4.1.4294967295", "-5", "360000", "0x00ff10"};
    // Seven bindings come from the command line; snmptrap puts sysUpTime and snmpTrapOID in front,
    // which makes nine and explains the first two entries of the expected list.
    ASSERT_EQ(in.request->varBind_count, 9u);
    for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(value_text(in.request->varBinds[i].value), want[i]) << i;

    auto inform = capture(udp, {"snmpinform", "-v", "2c", "-c", "public", target(), "1", "1.3.6.1.6.3.1.1.5.3"});
    ASSERT_EQ(in.decode(inform), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_INFORM);
}

TEST_F(NetSnmp, V3DatagramsAuthenticateAndDecrypt) {
    struct Case {
        std::string user, level, auth, auth_pass, priv_pass;
    } cases[] = {
        {"md5des", "authNoPriv", "MD5", "authpass1", ""},
        {"shades", "authNoPriv", "SHA", "authpass2", ""},
        {"md5des", "authPriv", "MD5", "authpass1", "privpass1"},
        {"shades", "authPriv", "SHA", "authpass2", "privpass2"},
        {"longpw", "authPriv", "SHA", kLongPassword, kLongPassword},  // libsnmp's key of a 300-character password
    };
    // snmpget sends boots and time 0 to an engine it has not heard from, -Z or not.
    auto fresh_engine = [] {
        // The message names the local engine as the authoritative one, so its boots and time are
        // checked against this engine's. Zero boots and a boot time of now give 0 and 0, which
        // match the datagram and keep it inside the time window.
        engine_boots = 0;
        engine_boot_time = kNow;
    };
    fresh_engine();
    for (const auto &c : cases) {
        // With -e the tool already knows the engine ID and needs no discovery round, so the first
        // datagram is the request itself and not an empty probe.
        std::vector<std::string> args = {"snmpget", "-v", "3", "-u", c.user, "-l", c.level, "-a", c.auth, "-A",
                                         c.auth_pass, "-e", "0x80001f888001020304", "-Z", "5,1000"};
        if (!c.priv_pass.empty()) args.insert(args.end(), {"-x", "DES", "-X", c.priv_pass});
        args.insert(args.end(), {target(), "1.3.6.1.2.1.1.5.0"});
        auto bytes = capture(udp, args);
        ASSERT_FALSE(bytes.empty()) << c.user;
        Decoded in;
        ASSERT_EQ(in.decode(bytes), 0) << c.user << " " << c.level << " boots " << in.msg.authEngineBoots << " time " << in.msg.authEngineTime;
        // Decoding and authentication are separate results: decode() says the message could be
        // read, and this call gives the verdict on its digest.
        EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), 0) << c.user << " " << c.level;
        ASSERT_EQ(in.request->varBind_count, 1u);
        EXPECT_EQ(oid_text(in.request->varBinds[0].name), "1.3.6.1.2.1.1.5.0");
        // The wrong password's key fails.
        if (c.user == "md5des") {
            snmp_usm_destroy_user_table();
            add_user("md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, "otherpass", "privpass1");
            Decoded again;
            // An authNoPriv message has a readable scoped PDU, so decoding gives 0 even with the
            // wrong key and the next call alone reports the digest. An authPriv message has to
            // pass the digest check before it is decrypted, so there decoding itself fails with
            // the same code.
            EXPECT_EQ(again.decode(bytes), c.priv_pass.empty() ? 0 : SNMP_RC_USM_WRONG_DIGEST);
            EXPECT_EQ(snmp_auth_msg_v3(nullptr, &again.msg), SNMP_RC_USM_WRONG_DIGEST);
            // Replacing md5des emptied the whole user table, so the later cases need all users
            // back. SetUp() also sets the local engine again, hence the renewed reset of boots and
            // time after it.
            SetUp();
            fresh_engine();
        }
    }
    // A trap from a remote authoritative engine, learned by discovery.
    auto trap = capture(udp, {"snmptrap", "-v", "3", "-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A", "authpass1",
                              "-x", "DES", "-X", "privpass1", "-e", "0x80001f8880aabbccdd", "-Z", "3,500", target(), "0",
                              "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s", "from afar"});
    Decoded in;
    ASSERT_EQ(in.decode(trap), 0);
    EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), 0);
    ASSERT_EQ(in.request->varBind_count, 3u);
    EXPECT_EQ(value_text(in.request->varBinds[2].value), "from afar");
    // For a trap the sender is the authoritative engine, so the message is checked with keys
    // localized to the remote ID. The values of -Z 3,500 come from the sender, and the 3 must show
    // up as the boots of the new table entry.
    snmp_engine_entry *e = snmp_find_engine_entry(kRemote.data(), static_cast<uint32_t>(kRemote.size()));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->confirmed);
    EXPECT_EQ(e->boots, 3);
}

namespace {

// snmptrapd on a free loopback port, printing what it receives.
struct TrapDaemon {
    // Holds the daemon for the lifetime of the object. Its configuration, output and pid files
    // have fixed names in the scratch folder, so two daemons alive at once in one process would
    // overwrite each other's files.
    pid_t pid = -1;
    uint16_t port = 0;
    std::string out;
    explicit TrapDaemon(const std::string &conf_lines) {
        std::string dir = scratch_dir();
        std::string conf = dir + "/snmptrapd.conf";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before snmptrapd is started to read it.
        std::ofstream(conf) << "disableAuthorization yes\n" << conf_lines;
        {
            // The probe lives just within these braces: it finds a free port and must have closed
            // it again before snmptrapd binds the same one.
            Udp probe;
            port = probe.port;
        }
        out = dir + "/snmptrapd.out";
        // With -f the daemon stays in the foreground, so the pid returned is the one to stop. -Lo
        // logs to standard output, which spawn() sends to the file text() reads, and -C with -c
        // restricts it to the configuration written above.
        pid = spawn({"snmptrapd", "-f", "-Lo", "-C", "-c", conf, "-m", "", "-p", dir + "/snmptrapd.pid",
                     "udp:127.0.0.1:" + std::to_string(port)},
                    out);
        // The banner shows that the daemon is up. Without this wait the first datagrams could be
        // sent before its socket exists and would be lost.
        wait_for("NET-SNMP version");
    }
    ~TrapDaemon() { stop(pid); }
    // Reads the whole file anew on each call because the daemon keeps appending to it; a file that
    // does not exist yet gives an empty string.
    std::string text() {
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Searches all output since the daemon's start, not just what is new. Each message therefore
    // needs its own marker text, or an earlier one would satisfy the wait at once. It looks again
    // every 20 ms and returns false when the time is up.
    bool wait_for(const std::string &what, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (text().find(what) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
};

}  // namespace

TEST_F(NetSnmp, TrapDaemonPrintsOurNotifications) {
    // The sender of a trap is the authoritative engine, so snmptrapd needs keys localized to this
    // engine's ID; -e ties each user to it.
    TrapDaemon td("createUser -e 0x80001f888001020304 md5des MD5 authpass1 DES privpass1\n"
                  "createUser -e 0x80001f888001020304 shades SHA authpass2 DES privpass2\n");
    // The Counter64 value is given as two 32-bit words in host order, the high one first. On a
    // little-endian machine the bytes 1,0,0,0 and 0,0,0,0 are 1 and 0, that is 1 * 2^32 + 0 =
    // 4294967296, the number searched for below.
    std::vector<Binding> binds = {{"1.3.6.1.2.1.1.3.0", 0x43, u32(4711)},
                                  {"1.3.6.1.6.3.1.1.4.1.0", 0x06, text("1.3.6.1.6.3.1.1.5.1")},
                                  {"1.3.6.1.2.1.1.5.0", 0x04, text("marker-v2c")},
                                  {"1.3.6.1.2.1.2.2.1.10.1", 0x41, u32(4294967295u)},
                                  {"1.3.6.1.2.1.31.1.1.1.6.1", 0x46, {1, 0, 0, 0, 0, 0, 0, 0}}};
    Udp udp2;
    Outgoing v1(0, SNMP_PDU_TRAP, {{"1.3.6.1.2.1.1.5.0", 0x04, text("marker-v1")}});
    ASSERT_EQ(v1.encode(), 0);
    udp2.send_to(td.port, v1.bytes);
    EXPECT_TRUE(td.wait_for("marker-v1")) << td.text();

    Outgoing v2(1, SNMP_PDU_TRAPV2, binds);
    ASSERT_EQ(v2.encode(), 0);
    udp2.send_to(td.port, v2.bytes);
    EXPECT_TRUE(td.wait_for("marker-v2c")) << td.text();
    EXPECT_TRUE(td.wait_for("4294967296")) << td.text();

    // An inform is acknowledged with a GetResponse that decodes with ours.
    binds[2].value = text("marker-inform");
    Outgoing inform(1, SNMP_PDU_INFORM, binds);
    // The acknowledgement must repeat this number, which is how a sender matches it to its inform.
    inform.request->request_id = 99;
    ASSERT_EQ(inform.encode(), 0);
    udp2.send_to(td.port, inform.bytes);
    // snmptrapd answers to the port the inform came from, so the reply has to be read from the
    // socket that sent it. If none comes, the empty vector fails in decode().
    auto ack = udp2.receive(10000);
    Decoded in;
    ASSERT_EQ(in.decode(ack), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(in.request->request_id, 99);
    EXPECT_EQ(in.request->varBind_count, 5u);
    EXPECT_TRUE(td.wait_for("marker-inform")) << td.text();

    struct V3 {
        const char *user;
        int level;
        const char *marker;
    } levels[] = {{"md5des", 2, "marker-md5-authnopriv"}, {"shades", 2, "marker-sha-authnopriv"},
                  {"md5des", 3, "marker-md5-authpriv"}, {"shades", 3, "marker-sha-authpriv"}};
    snmp_ipc_set_time_in_seconds(0);
    // Puts the boot time 1000 seconds back from the real clock, so the engine's own time agrees
    // with the 1000 written into each message below.
    engine_boot_time = static_cast<uint32_t>(time(nullptr)) - 1000;
    for (const auto &l : levels) {
        binds[2].value = text(l.marker);
        Outgoing v3(3, SNMP_PDU_TRAPV2, binds);
        v3.set_v3(kLocal, l.user, l.level, engine_boots, 1000);
        // A trap is not answered, so it must not ask for a Report. The complement is computed as
        // an int, hence the cast back to the flag byte.
        v3.msg.msgFlags &= static_cast<uint8_t>(~SNMP_MSG_FLAG_REPORTABLE);
        ASSERT_EQ(v3.encode(), 0);
        udp2.send_to(td.port, v3.bytes);
        EXPECT_TRUE(td.wait_for(l.marker)) << l.user << " " << l.level << "\n" << td.text();
    }
}

// Stored captures decode without net-snmp, and so do none of their prefixes.
TEST(SnmpCaptures, StoredDatagramsDecode) {
    // This is a plain TEST without the fixture, so it runs where no tools are installed and has to
    // set up and clear the engine state itself. Clock and boot time are equal and boots is 0, so
    // the engine stands at boots 0, time 0.
    snmp_ipc_set_time_in_seconds(kNow);
    snmp_engine_data d{};
    d.roles = 3;
    d.discovery = 1;
    d.engine_ID_len = static_cast<uint8_t>(kLocal.size());
    memcpy(d.engine_ID, kLocal.data(), kLocal.size());
    d.mms = 8192;
    d.boots = 0;
    ASSERT_EQ(snmp_local_set_engine_data(&d), 0);
    engine_boot_time = kNow;
    snmp_clear_engine_table();
    snmp_usm_destroy_user_table();
    add_user("md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, "authpass1", "privpass1");
    add_user("shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, "authpass2", "privpass2");
    snmp_vacm_destroy_context_table();
    snmp_adminString empty{0, nullptr};
    snmp_vacm_add_context_entry(&empty);
    struct Case {
        const char *file;
        uint8_t pdu;
        uint32_t bindings;
    } cases[] = {
        {"v1_trap", SNMP_PDU_TRAP, 1}, {"v2c_get", SNMP_PDU_GET, 2}, {"v2c_getbulk", SNMP_PDU_GETBULK, 2},
        {"v2c_trap", SNMP_PDU_TRAPV2, 7}, {"v2c_inform", SNMP_PDU_INFORM, 2},
        {"v3_md5_authnopriv_get", SNMP_PDU_GET, 1}, {"v3_sha_authnopriv_get", SNMP_PDU_GET, 1},
        {"v3_md5des_authpriv_get", SNMP_PDU_GET, 1}, {"v3_shades_authpriv_get", SNMP_PDU_GET, 1},
        {"v3_md5des_authpriv_trap", SNMP_PDU_TRAPV2, 3},
    };
    Decoded in;
    for (const auto &c : cases) {
        std::ifstream f(std::string(PROJECT_SOURCE_DIR) + "/tests/data/snmp/" + c.file + ".bin", std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A missing file also reads as empty, and the loop below would then pass without testing
        // anything.
        ASSERT_FALSE(bytes.empty()) << c.file;
        // Tries each proper prefix, from no bytes up to one short of the whole: a datagram of 50
        // bytes is cut at 0 to 49. The encoded outer length promises more bytes than are there, so
        // each must be refused.
        for (size_t n = 0; n < bytes.size(); n++)
            EXPECT_NE(in.decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n))), 0) << c.file << n;
        // The verdict is the thread's last: an earlier message's (the cut ones', another
        // test's) is forgotten first, as the manager does before each message.
        (void)snmp_auth_msg_v3(nullptr, nullptr);
        ASSERT_EQ(in.decode(bytes), 0) << c.file;
        // SNMPv1 and SNMPv2c messages have no digest to verify, so the expected verdict for them
        // is "not authenticated", even though they decode.
        EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), in.msg.version == 3 ? 0 : SNMP_RC_NOT_AUTHENTICATED) << c.file;
        EXPECT_EQ(in.msg.pdu_type, c.pdu) << c.file;
        // An SNMPv1 trap has a PDU layout of its own and is decoded into trap; the other types
        // share request.
        EXPECT_EQ(c.pdu == SNMP_PDU_TRAP ? in.trap->varBind_count : in.request->varBind_count, c.bindings) << c.file;
    }
    snmp_clear_engine_table();
    snmp_usm_destroy_user_table();
    snmp_vacm_destroy_context_table();
    snmp_ipc_set_time_in_seconds(0);
}

namespace {

// A pcap of raw IPv4/UDP packets to port 162, one per message.
void write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &messages) {
    std::ofstream f(path, std::ios::binary);
    // Numbers are written in the machine's own byte order. A pcap reader recognizes that order
    // from the magic number at the start of the file, so no swapping is needed.
    auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    put32(0xa1b2c3d4u);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    uint32_t second = 1;
    for (const auto &m : messages) {
        std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                                  0x9c, 0x40, 0x00, 0xa2, 0, 0, 0, 0};
        // The IP length counts both headers and the UDP length its own 8 bytes: a message of 100
        // bytes gives 128 and 108. Both are stored high byte first at offsets 2 and 24, unlike the
        // pcap fields around them.
        uint16_t total = static_cast<uint16_t>(28 + m.size()), udp = static_cast<uint16_t>(8 + m.size());
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total);
        p[24] = static_cast<uint8_t>(udp >> 8);
        p[25] = static_cast<uint8_t>(udp);
        p.insert(p.end(), m.begin(), m.end());
        put32(second++);
        put32(0);
        // Written twice because the record holds the captured and the original length, which are
        // equal as no packet is cut.
        put32(static_cast<uint32_t>(p.size()));
        put32(static_cast<uint32_t>(p.size()));
        f.write(reinterpret_cast<const char *>(p.data()), static_cast<long>(p.size()));
    }
}

}  // namespace

TEST_F(NetSnmp, TsharkShowsEveryFieldDecrypted) {
    if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
    std::vector<Binding> binds = {{"1.3.6.1.2.1.1.3.0", 0x43, u32(4711)},
                                  {"1.3.6.1.6.3.1.1.4.1.0", 0x06, text("1.3.6.1.6.3.1.1.5.1")},
                                  {"1.3.6.1.2.1.1.5.0", 0x04, text("marker")},
                                  {"1.3.6.1.2.1.31.1.1.1.6.1", 0x46, {1, 0, 0, 0, 0, 0, 0, 0}}};
    std::vector<std::vector<uint8_t>> messages;
    Outgoing v1(0, SNMP_PDU_TRAP, {{"1.3.6.1.2.1.1.5.0", 0x04, text("marker")}});
    ASSERT_EQ(v1.encode(), 0);
    messages.push_back(v1.bytes);
    Outgoing v2(1, SNMP_PDU_TRAPV2, binds);
    ASSERT_EQ(v2.encode(), 0);
    messages.push_back(v2.bytes);
    for (auto [user, level] : {std::pair{"md5des", 2}, {"shades", 2}, {"md5des", 3}, {"shades", 3}}) {
        Outgoing v3(3, SNMP_PDU_TRAPV2, binds);
        v3.set_v3(kLocal, user, level, 5, 1000);
        ASSERT_EQ(v3.encode(), 0);
        messages.push_back(v3.bytes);
    }
    std::string pcap = scratch_dir() + "/ours.pcap", out = scratch_dir() + "/tshark.out";
    write_pcap(pcap, messages);
    pid_t pid = spawn({"tshark", "-r", pcap, "-V", "-o",
                       "uat:snmp_users:\"\",\"md5des\",\"MD5\",\"authpass1\",\"DES\",\"privpass1\"", "-o",
                       "uat:snmp_users:\"\",\"shades\",\"SHA1\",\"authpass2\",\"DES\",\"privpass2\""},
                      out);
    int status = 0;
    // tshark ends by itself once it has read the file, so it is awaited rather than stopped; a
    // signal could cut its output short before it is read.
    waitpid(pid, &status, 0);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        // Moves on by one character after a hit, so overlapping occurrences would count too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    // Six messages were written: one SNMPv1, one SNMPv2c and four SNMPv3. The four SNMPv3 ones are
    // authenticated and two of them, those of level 3, are encrypted, which gives the counts 6, 4
    // and 2.
    EXPECT_EQ(count("Simple Network Management Protocol"), 6u) << text;
    EXPECT_EQ(count("Authentication: OK"), 4u) << text;
    EXPECT_EQ(count("Decrypted ScopedPDU"), 2u) << text;
    EXPECT_GE(count("marker"), 6u) << text;  // tshark shows a value more than once
    EXPECT_EQ(count("Malformed"), 0u) << text;
    // The Counter64 is in the SNMPv2c message and the four SNMPv3 ones but not in the SNMPv1 trap,
    // hence at least five.
    EXPECT_GE(count("4294967296"), 5u) << text;
}

namespace {
// A request of the generator: one binding with a NULL value to the destination.
snmp_request *generator_request(int version, uint8_t pdu, const snmp_net_addr &to, const char *who, int level,
                                const std::vector<Binding> &binds) {
    // Takes any number of bindings with the types given; the trap tests pass three. The caller
    // owns the result and releases it with snmp_free_snmp_request(), so address and community are
    // heap copies and not pointers into the caller's data.
    snmp_request *r = snmp_create_snmp_request(version, static_cast<uint32_t>(binds.size()));
    for (size_t i = 0; i < binds.size(); i++) {
        r->varBinds[i].name = snmp_create_oid_container(binds[i].oid.c_str());
        r->varBinds[i].value = snmp_create_value_container(binds[i].value.data(), static_cast<uint32_t>(binds[i].value.size()),
                                                           binds[i].type, 0);
    }
    r->pdu_type = pdu;
    r->request_id = 555;
    r->address = static_cast<snmp_net_addr *>(calloc(1, sizeof(snmp_net_addr)));
    *r->address = to;
    // The meaning of who depends on the version: a user name for SNMPv3, where it must not be
    // null, and a community otherwise. A null community leaves the field unset, and the trap test
    // expects the engine to fill in its default.
    if (version == 3) {
        r->securityModel = 3;
        r->securityLevel = level;
        snmp_fill_adminString_u(&r->securityName, reinterpret_cast<const uint8_t *>(who), static_cast<uint32_t>(strlen(who)));
    } else if (who) {
        r->community_len = static_cast<uint32_t>(strlen(who));
        // The extra byte holds the terminating zero, which the length does not count: "public"
        // gives a length of 6 in 7 bytes.
        r->community = static_cast<uint8_t *>(malloc(r->community_len + 1));
        memcpy(r->community, who, r->community_len + 1);
    }
    return r;
}

snmp_net_addr loopback(uint16_t port) {
    snmp_net_addr a{};
    a.domain = SNMP_DOMAIN_UDP;
    a.address.family = 1;
    a.address.address[0] = 127;
    a.address.address[3] = 1;
    // The engine's address keeps the port in network order, while callers pass it in host order.
    a.port = htons(port);
    return a;
}
}  // namespace

// Requests of the generator to an snmpd: the first SNMPv3 one goes out without an engine ID,
// snmpd's Report fills the remote engine table, the next one is answered, and the recording
// hook gets what snmpget prints.
TEST_F(NetSnmp, GeneratorRequestsToSnmpd) {
    if (!have("snmpd")) GTEST_SKIP() << "snmpd is not installed";
    ASSERT_EQ(snmp_init_ovalis(), 0);
    // These users exist in addition to md5des and shades from SetUp(), and each has its
    // counterpart among the createUser lines of snmpd.conf.
    add_user("md5user", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_NONE, "md5password", nullptr);
    add_user("shaauth", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_NONE, "shapassword", nullptr);
    add_user("plainuser", SNMP_AUTH_NONE, SNMP_PRIV_NONE, nullptr, nullptr);
    std::string dir = scratch_dir() + "/snmpd";
    mkdir(dir.c_str(), 0700);
    uint16_t port;
    {
        Udp probe;
        port = probe.port;
    }
    std::ofstream(dir + "/snmpd.conf") << "agentAddress udp:127.0.0.1:" << port << "\n"
                                       << "rocommunity public 127.0.0.1\n"
                                       << "createUser plainuser\n"
                                       << "createUser md5user MD5 md5password\n"
                                       << "createUser shaauth SHA shapassword\n"
                                       << "createUser md5des MD5 authpass1 DES privpass1\n"
                                       << "createUser shades SHA authpass2 DES privpass2\n"
                                       << "rouser plainuser noauth\nrouser md5user authNoPriv\nrouser shaauth authNoPriv\n"
                                       << "rouser md5des authPriv\nrouser shades authPriv\n";
    std::string out = dir + "/snmpd.out";
    // The guard matters because the ASSERT macros below return from the test at once, which would
    // otherwise leave snmpd running.
    const StopAtEnd snmpd{spawn({"snmpd", "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-p", dir + "/snmpd.pid", "-M", "/dev/null"}, out)};
    std::string expected;
    // Serves both to wait until snmpd answers and to learn the value the engine must report later.
    // Each try lasts up to a second for the reply plus a tenth of a second of pause.
    for (int i = 0; i < 100 && expected.empty(); i++) {
        std::string got = [&] {
            std::string cmd = "snmpget -On -Oqv -m '' -r 0 -t 1 -v 2c -c public 127.0.0.1:" + std::to_string(port) +
                              " 1.3.6.1.2.1.1.5.0 2>/dev/null";
            FILE *f = popen(cmd.c_str(), "r");
            char buf[256] = "";
            if (f) {
                if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
                pclose(f);
            }
            return std::string(buf);
        }();
        while (!got.empty() && (got.back() == '\n' || got.back() == '"')) got.pop_back();
        // snmpget prints a string as "name" with quotes and a line end; the loop before has taken
        // the closing ones, and this removes the opening quote, leaving the bare value.
        if (!got.empty() && got[0] == '"') got.erase(0, 1);
        expected = got;
        if (expected.empty()) usleep(100000);
    }
    ASSERT_FALSE(expected.empty()) << "snmpd does not answer";
    Udp me;
    // Makes the engine send from this socket, so that snmpd's replies arrive where the test reads
    // them.
    snmphooks::set_sockets(me.fd, -1);
    snmp_net_addr to = loopback(port);
    struct Case {
        int version;
        const char *who;
        int level;
    } cases[] = {{1, "public", 1}, {3, "plainuser", 1}, {3, "md5user", 2}, {3, "shaauth", 2}, {3, "md5des", 3}, {3, "shades", 3}};
    for (const auto &c : cases) {
        // Forgets snmpd's engine ID, so each SNMPv3 user starts with discovery again, and drops
        // the records and sent datagrams of the case before.
        snmp_clear_engine_table();
        snmphooks::clear();
        snmp_request *r = generator_request(c.version, SNMP_PDU_GET, to, c.who, c.level, {{"1.3.6.1.2.1.1.5.0", SNMP_SMI_NULL, {}}});
        bool answered = false;
        // The same request is sent again after each Report, since the engine has by then learned
        // something from it. An SNMPv3 user needs at least two rounds, one for the Report and one
        // for the answer; four is the limit.
        for (int attempt = 0; attempt < 4 && !answered; attempt++) {
            ASSERT_EQ(snmp_generate_packet(r), 0) << c.who;
            auto reply = me.receive(5000);
            ASSERT_FALSE(reply.empty()) << c.who << " attempt " << attempt;
            snmp_net_addr from = to;
            // No receive loop runs in the test, so each reply is handed to the engine by hand.
            // That call fills the engine table and triggers the hooks whose records are examined
            // next.
            snmp_process_message(&from, reply.data(), static_cast<int>(reply.size()));
            for (const auto &rec : snmphooks::records())
                if (rec.hook == "response") {
                    answered = true;
                    ASSERT_EQ(rec.bindings.size(), 1u);
                    EXPECT_EQ(rec.bindings[0].value, expected) << c.who;
                    EXPECT_EQ(rec.request_id, 555);
                }
        }
        EXPECT_TRUE(answered) << c.who;
        if (c.version == 3) {
            Decoded first;
            auto s = snmphooks::sent();
            ASSERT_GE(s.size(), 2u) << c.who;
            first.decode(s[0].bytes);
            EXPECT_EQ(first.msg.authEngineID_len, 0u) << c.who;  // discovery
            EXPECT_EQ(snmphooks::records()[0].hook, "report") << c.who;
            // The table was emptied at the start of the case, so the one entry is snmpd's engine.
            EXPECT_EQ(snmp_engine_table_count(nullptr), 1u);
        }
        snmp_free_snmp_request(r);
    }
    // The socket is about to be closed with me, so the hooks must not keep its descriptor.
    snmphooks::set_sockets(-1, -1);
}

// TrapV2s of the generator to SNMPv1, SNMPv2c and SNMPv3 targets as snmptrapd prints them.
TEST_F(NetSnmp, GeneratorTrapsToTrapDaemon) {
    ASSERT_EQ(snmp_init_ovalis(), 0);
    TrapDaemon td("createUser -e 0x80001f888001020304 md5des MD5 authpass1 DES privpass1\n"
                  "createUser -e 0x80001f888001020304 shades SHA authpass2 DES privpass2\n");
    Udp me;
    snmphooks::set_sockets(me.fd, -1);
    snmp_net_addr to = loopback(td.port);
    // SNMPv1 cases test how a trap OID becomes enterprise and numbers. Under 1.3.6.1.6.3.1.1.5, a
    // last number of 3 is the generic linkDown, but 12 is past the standard traps and becomes
    // specific 12. 1.3.6.1.6.3.1.1.50.1 shares just the text of that prefix, so it is specific 1.
    // In 8072.2.3.0.7 the 0 before the last number is dropped, giving enterprise 8072.2.3 and
    // specific 7.
    struct Case {
        int version;
        const char *who;
        int level;
        const char *trap_oid;
        const char *marker;
        std::vector<const char *> expect;
    } cases[] = {
        {0, "public", 1, "1.3.6.1.6.3.1.1.5.3", "marker-linkdown", {"iso.3.6.1.6.3.1.1.5 Link Down Trap (0)"}},
        {0, "public", 1, "1.3.6.1.6.3.1.1.50.1", "marker-boundary", {"iso.3.6.1.6.3.1.1.50 Enterprise Specific Trap (1)"}},
        {0, "public", 1, "1.3.6.1.6.3.1.1.5.12", "marker-twelve", {"iso.3.6.1.6.3.1.1.5 Enterprise Specific Trap (12)"}},
        {0, nullptr, 1, "1.3.6.1.4.1.8072.2.3.0.7", "marker-default", {"community vorpal", "iso.3.6.1.4.1.8072.2.3 Enterprise Specific Trap (7)"}},
        {1, "public", 1, "1.3.6.1.6.3.1.1.5.1", "marker-v2c", {"OID: iso.3.6.1.6.3.1.1.5.1", "Timeticks: (99)"}},
        {3, "md5des", 2, "1.3.6.1.6.3.1.1.5.2", "marker-v3-md5", {"OID: iso.3.6.1.6.3.1.1.5.2"}},
        {3, "shades", 3, "1.3.6.1.6.3.1.1.5.4", "marker-v3-shades", {"OID: iso.3.6.1.6.3.1.1.5.4"}},
    };
    for (const auto &c : cases) {
        snmp_request *r = generator_request(c.version, SNMP_PDU_TRAPV2, to, c.who, c.level,
                                            {{"1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, u32(99)},
                                             {"1.3.6.1.6.3.1.1.4.1.0", SNMP_SMI_OBJECT_IDENTIFIER, text(c.trap_oid)},
                                             {"1.3.6.1.2.1.1.5.0", SNMP_SMI_OCTET_STRING, text(c.marker)}});
        EXPECT_EQ(snmp_generate_packet(r), 0) << c.marker;
        EXPECT_TRUE(td.wait_for(c.marker)) << c.marker << "\n" << td.text();
        std::string all = td.text();
        size_t at = all.find(c.marker);
        // The output holds all cases so far, so the expected text is sought in this message's part
        // alone. A header is printed before its bindings, so the part runs from the nearest header
        // in front of the marker up to the marker.
        size_t v1 = all.rfind("TRAP, SNMP v1", at), v2 = all.rfind("[UDP: ", at), start = 0;
        if (v1 != std::string::npos) start = v1;
        if (v2 != std::string::npos && (v1 == std::string::npos || v2 > v1)) start = v2;
        std::string block = all.substr(start, at - start);
        for (const char *e : c.expect) EXPECT_NE(block.find(e), std::string::npos) << c.marker << ": " << e << "\n" << block;
        snmp_free_snmp_request(r);
    }
    snmphooks::set_sockets(-1, -1);
}

// The authenticationFailure notification reaches snmptrapd from the SNMPv1 and SNMPv2c targets
// only while snmpEnableAuthenTraps is enabled(1).
TEST_F(NetSnmp, AuthenticationFailureTrapToTrapDaemon) {
    // The engine's notification targets are the process's: only this test's.
    IN_FRESH_PROCESS({
        ASSERT_EQ(snmp_init_ovalis(), 0);
        ASSERT_EQ(snmp_init_mibtree(), 0);
        TrapDaemon td("");
        Udp me;
        snmphooks::set_sockets(me.fd, -1);
        snmp_net_addr to = loopback(td.port);
        ASSERT_EQ(snmp_notify_add_target(&to, 0, "public", nullptr, 1), 0);
        ASSERT_EQ(snmp_notify_add_target(&to, 1, "public", nullptr, 1), 0);
        snmp_trap t{};
        t.generic_trap = 4;
        for (uint32_t enabled : {2u, 1u}) {
            // The disabled value 2 comes first on purpose of the order: the check for absence
            // searches all output, and a trap from the enabled round would still be in it.
            snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = enabled;
            EXPECT_EQ(snmp_generate_trap(&t), 0);
            // A marker after it: once snmptrapd printed the marker, it had the trap, if any, before.
            std::string marker = "marker-auth-" + std::to_string(enabled);
            // Goes out through the request generator and not through the notification targets, so
            // it arrives whatever the setting is.
            snmp_request *r = generator_request(1, SNMP_PDU_TRAPV2, to, "public", 1,
                                                {{"1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, u32(1)},
                                                 {"1.3.6.1.6.3.1.1.4.1.0", SNMP_SMI_OBJECT_IDENTIFIER, text("1.3.6.1.4.1.8072.2.3.0.1")},
                                                 {"1.3.6.1.2.1.1.5.0", SNMP_SMI_OCTET_STRING, text(marker)}});
            EXPECT_EQ(snmp_generate_packet(r), 0);
            snmp_free_snmp_request(r);
            if (enabled == 1) {
                // The SNMPv1 target shows up as the generic trap text and the SNMPv2c one as a
                // trap OID. Generic number 4 corresponds to the OID ending in 4 + 1 = 5.
                EXPECT_TRUE(td.wait_for("Authentication Failure Trap (0)")) << td.text();
                EXPECT_TRUE(td.wait_for("OID: iso.3.6.1.6.3.1.1.5.5")) << td.text();
            }
            EXPECT_TRUE(td.wait_for(marker)) << td.text();
            if (enabled == 2) {
                EXPECT_EQ(td.text().find("Authentication Failure"), std::string::npos) << td.text();
                EXPECT_EQ(td.text().find("iso.3.6.1.6.3.1.1.5.5"), std::string::npos) << td.text();
            }
        }
        snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = 0;
        snmp_notify_clear_targets();
        snmphooks::set_sockets(-1, -1);
    });
}

} // namespace snmptest
