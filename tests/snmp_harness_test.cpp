// The SNMP engine behind loopback UDP sockets (tests/snmpharness) against net-snmp's tools:
// what snmpget, snmpgetnext, snmpset, snmpbulkget, snmpwalk, snmptrap and snmpinform print
// and what the engine hands to its hooks.  One harness serves the whole suite.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <memory>
#include <regex>
#include <sstream>

#include "process_helper.h"
#include "test_ports.h"

using namespace e2e;

namespace {
const char *kConfig = R"(user plainuser none - none -
user md5user md5 md5password none -
user shauser sha shapassword none -
user md5des md5 md5password des despassword
user shades sha shapassword des despassword
context -
group 1 public grp
group 2 public grp
group 3 plainuser grp
group 3 md5user grp
group 3 shauser grp
group 3 md5des grp
group 3 shades grp
access grp - 1 noAuthNoPriv all all all
access grp - 2 noAuthNoPriv all all all
access grp - 3 noAuthNoPriv all all all
access grp - 3 authNoPriv all all all
access grp - 3 authPriv all all all
view all 1.3.6.1 included
)";
// Root of the objects under test: scalars .1.0 to .10.0 and a table under .11.1. 57005 is 0xDEAD,
// the same number as in the engine ID 80 00 DE AD that ValuesAndExceptions expects. The constant
// has no leading dot, while the tools print one, so expected output is spelled out with it.
const std::string kModule = "1.3.6.1.4.1.57005.9";

// The shell's own lookup prints nothing for a tool it cannot find, so empty output means the tool
// is missing.
bool have(const char *tool) { return !shellOutput(std::string("command -v ") + tool).empty(); }

// The tests share one running engine, so a value set in one test is still there in the next, and
// so are the counters and the harness's output. Tests therefore compare counters with an earlier
// reading, search the output from a remembered offset, and put back values that others expect.
class SnmpHarness : public ::testing::Test {
protected:
    // Stays null when SetUpTestSuite returns early; SetUp takes that as the sign to skip.
    static inline std::unique_ptr<Process> harness;
    static inline std::string dir, port4, port6, engine;
    // Receives the notifications the harness sends; -1 means there is no socket to close.
    static inline int traps = -1;

    // The order matters: the notification socket must be bound first because its port is written
    // into the configuration that the harness reads when it starts.
    static void SetUpTestSuite() {
        if (!have("snmpget") || !have("snmptrap")) return;
        dir = makeTempDir("snmpharness");
        // Notification targets: a socket of the suite, as SNMPv2c and SNMPv1 target.
        traps = socket(AF_INET, SOCK_DGRAM, 0);
        // The port is left at zero, so the kernel picks a free one and getsockname reads back
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (traps < 0 || bind(traps, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(traps, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        // Reads on this socket give up after 200 ms of silence, which is how drain() in
        // AuthenticationFailureTraps knows that nothing more is coming.
        timeval tv = {0, 200000};
        setsockopt(traps, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string port = std::to_string(ntohs(a.sin_port));
        // Both targets share the address and port and differ in version (1 is SNMPv2c, 0 is
        // SNMPv1) and community. The community names traps2c and traps1 are what lets a test tell
        // the two datagrams apart.
        writeFile(dir + "/harness.conf", std::string(kConfig) + "target 127.0.0.1 " + port + " 1 traps2c noAuthNoPriv\n" +
                                             "target 127.0.0.1 " + port + " 0 traps1 noAuthNoPriv\n");
        harness = std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/snmp_harness", "--config", dir + "/harness.conf", "--mibtree"},
            std::map<std::string, std::string>{}, dir);
        std::smatch m;
        // The ports are chosen by the harness and known only from this line of its output. The
        // result of the wait is not checked here: if the line does not come, port4 stays empty and
        // SetUp fails each test with the harness's output.
        eventually(20, [&] {
            std::string out = harness->out();
            static const std::regex ports("ports (\\d+) (\\d+) engine ([0-9a-f]+)");
            if (!std::regex_search(out, m, ports)) return false;
            // The submatches point into the local string out, so they are copied into the static
            // strings before the lambda returns.
            port4 = m[1];
            port6 = m[2];
            engine = m[3];
            return true;
        });
    }
    static void TearDownTestSuite() {
        if (harness) {
            // SIGTERM has to end the harness normally with status 0; being killed by the signal or
            // exiting with another status fails the suite.
            harness->signal(SIGTERM);
            Exit e = harness->wait(20);
            EXPECT_TRUE(e.exited && e.status == 0);
            harness.reset();
        }
        if (traps >= 0) close(traps);
        traps = -1;
    }
    void SetUp() override {
        if (!harness) GTEST_SKIP() << "net-snmp's tools are not installed";
        // A harness that started but never announced its ports is a failure, not a reason to skip,
        // and its own output says why.
        ASSERT_FALSE(port4.empty()) << harness->out() << harness->err();
    }
    static std::string v4() { return "127.0.0.1:" + port4; }
    static std::string v6() { return "udp6:[::1]:" + port6; }
    // A tool's standard output and error together; the exit status in *status.
    static std::string tool(std::vector<std::string> args, int *status = nullptr) {
        // Inserted right after the tool's name, so options given by the caller come later and win,
        // as "-r 0" does in AuthenticationFailureTraps. -On prints numeric OIDs, and the empty MIB
        // settings keep names out of the output, whatever MIB files are installed. Two seconds and
        // one retry make about four seconds for an unanswered request, well within the 30 allowed
        // below.
        args.insert(args.begin() + 1, {"-On", "-t", "2", "-r", "1", "-M", "/dev/null", "-m", ""});
        // The name is replaced by the path the shell finds; the newline the shell prints after it
        // must go, or no such file would exist.
        args[0] = shellOutput("command -v " + args[0]);
        while (!args[0].empty() && args[0].back() == '\n') args[0].pop_back();
        // Both variables point at the suite's directory, so the user's own snmp.conf cannot add
        // credentials or change the output format.
        Result r = run(args, {{"SNMPCONFPATH", dir}, {"HOME", dir}}, 30);
        // A tool that did not exit normally gives -1, so a test that expects status 0 fails for it
        // too.
        if (status) *status = r.exit.exited ? r.exit.status : -1;
        return r.out + r.err;
    }
    // Builds the options a security level needs: noAuthNoPriv gets neither password, authNoPriv
    // the authentication one, authPriv both. The defaults suit md5user and md5des; for the SHA
    // users the caller passes "SHA" and "shapassword". The DES password is the same for both users
    // that have one.
    static std::vector<std::string> v3(const std::string &user, const std::string &level, const char *auth = "MD5",
                                       const char *apass = "md5password") {
        std::vector<std::string> a = {"-v", "3", "-u", user, "-l", level};
        if (level != "noAuthNoPriv") a.insert(a.end(), {"-a", auth, "-A", apass});
        if (level == "authPriv") a.insert(a.end(), {"-x", "DES", "-X", "despassword"});
        return a;
    }
    static std::string harness_out() { return harness->out(); }
    // A counter of the engine as snmpget reads it over SNMPv2c; -1 when it cannot be read.
    static long counter(const std::string &oid) {
        // Reading over SNMPv2c bypasses USM, so the reading itself does not move the usmStats
        // counters that the tests compare.
        std::string out = tool({"snmpget", "-v", "2c", "-c", "public", v4(), oid});
        std::smatch m;
        static const std::regex value("Counter32: (\\d+)");
        return std::regex_search(out, m, value) ? std::stol(m[1]) : -1;
    }
};

std::vector<uint8_t> text_bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Takes the first list by value and extends that copy, so calls can be nested: tool name, then
// credentials, then target and OIDs, in command-line order.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

// Seven sets of credentials over two address families make fourteen rounds of Get, GetNext and
// Set. Each round asks for the same values, so an answer may not depend on version, security level
// or transport.
TEST_F(SnmpHarness, GetOfEveryVersionAndFamily) {
    struct Case {
        std::vector<std::string> auth;
    } cases[] = {
        {{"-v", "1", "-c", "public"}},          {{"-v", "2c", "-c", "public"}},
        {v3("plainuser", "noAuthNoPriv")},      {v3("md5user", "authNoPriv")},
        {v3("shauser", "authNoPriv", "SHA", "shapassword")}, {v3("md5des", "authPriv")},
        {v3("shades", "authPriv", "SHA", "shapassword")},
    };
    for (const auto &c : cases)
        for (const std::string &target : {v4(), v6()}) {
            std::string out = tool(cat(cat({"snmpget"}, c.auth), {target, kModule + ".1.0", kModule + ".3.0",
                                                                    "1.3.6.1.6.3.10.2.1.4.0"}));
            EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.1.0 = INTEGER: 42"), std::string::npos) << target << "\n" << out;
            EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.3.0 = STRING: \"harness text\""), std::string::npos) << out;
            EXPECT_NE(out.find(".1.3.6.1.6.3.10.2.1.4.0 = INTEGER: 8192"), std::string::npos) << out;
            // The second OID is the last row of the table's first column. Its successor in OID
            // order is not a sixth row but the first row of column 2, so the walk has to cross
            // from one column to the next.
            out = tool(cat(cat({"snmpgetnext"}, c.auth), {target, kModule + ".1.0", kModule + ".11.1.1.5"}));
            EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.2.0 = INTEGER: 7"), std::string::npos) << target << "\n" << out;
            EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.11.1.2.1 = STRING: \"row 1\""), std::string::npos) << out;
            // Row 4 is changed and not restored. That is harmless to the other tests, as they
            // check the values of rows 1 to 3 at most in this column.
            out = tool(cat(cat({"snmpset"}, c.auth), {target, kModule + ".11.1.1.4", "i", "44"}));
            EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.11.1.1.4 = INTEGER: 44"), std::string::npos) << target << "\n" << out;
        }
}

TEST_F(SnmpHarness, TooBigWhenNothingFits) {
    // The answer to a refused Set carries the request's bindings: 100 strings of 60 bytes do
    // not fit the 4,096-byte answer.
    std::vector<std::string> args = {"snmpset", "-v", "2c", "-c", "public", v4()};
    // Each binding encodes to 77 bytes: 2 of sequence header, 13 of OID and 62 of string. A
    // hundred take 7,700 bytes, which stays under the 8,192-byte message size the engine
    // announces, so the request gets in and it is the answer that is too big.
    for (int i = 0; i < 100; i++) args.insert(args.end(), {kModule + ".3.0", "s", std::string(60, 'x')});
    int status;
    std::string out = tool(args, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("(tooBig)"), std::string::npos) << out.substr(0, 400);
    // The next request is answered as before.
    out = tool({"snmpget", "-v", "2c", "-c", "public", v4(), kModule + ".2.0"});
    EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
}

TEST_F(SnmpHarness, ValuesAndExceptions) {
    // One request mixes good and missing objects. Over SNMPv2c a missing one gives an exception in
    // its own binding and the others are still answered. .99.0 names no object at all, while .2.5
    // names an existing object with an instance it does not have, hence the two different
    // messages.
    std::string out = tool({"snmpget", "-v", "2c", "-c", "public", v4(), kModule + ".4.0", kModule + ".5.0",
                            kModule + ".6.0", kModule + ".7.0", kModule + ".8.0", kModule + ".9.0", kModule + ".10.0",
                            kModule + ".99.0", kModule + ".2.5", "1.3.6.1.6.3.10.2.1.1.0"});
    // The numbers sit where a wrong type would show: 4000000000 does not fit a signed 32-bit
    // integer, and 4294967298 is 2^32 + 2, which would come out as 2 if cut to 32 bits.
    for (const char *want : {"9.4.0 = OID: .1.3.6.1.4.1.57005.9.4", "9.5.0 = IpAddress: 10.1.2.3",
                             "9.6.0 = Counter32: 4000000000", "9.7.0 = Gauge32: 123456", "9.8.0 = Timeticks: (360000)",
                             "9.9.0 = Counter64: 4294967298", "9.10.0 = OPAQUE: DE AD",
                             "9.99.0 = No Such Object available", "9.2.5 = No Such Instance currently exists",
                             "10.2.1.1.0 = Hex-STRING: 80 00 DE AD 04 68 61 72 6E 65 73 73"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // Four starting points for GetNext: the last object of the view, which has no successor; a
    // prefix above everything, which leads to the first object; a prefix above the module; and the
    // last scalar, whose successor is the table's first cell.
    out = tool({"snmpgetnext", "-v", "2c", "-c", "public", v4(), "1.3.6.1.6.3.15.1.1.6.0", "1.3.6", "1.3.6.1.4",
                kModule + ".10.0"});
    EXPECT_NE(out.find("No more variables left in this MIB View"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.11.1.0 = Counter32: "), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.1.0 = INTEGER: 42"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.11.1.1.1 = INTEGER: 100"), std::string::npos) << out;
    // SNMPv1 has no Counter64.
    int status;
    // An SNMPv1 error applies to the whole request and carries the index of one binding, which
    // snmpget prints as the failed object. It must be the Counter64, not the good .2.0 before it.
    out = tool({"snmpget", "-v", "1", "-c", "public", v6(), kModule + ".2.0", kModule + ".9.0"}, &status);
    EXPECT_NE(out.find("(noSuchName)"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed object: .1.3.6.1.4.1.57005.9.9.0"), std::string::npos) << out;
}

TEST_F(SnmpHarness, SetsCommitAndUndo) {
    int status;
    // The first binding is acceptable and the second is out of range. The Set must fail as a
    // whole, blame the second binding and take back the first.
    std::string out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), kModule + ".11.1.1.2", "i", "55", kModule + ".1.0",
                            "i", "500"},
                           &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("wrongValue"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed object: .1.3.6.1.4.1.57005.9.1.0"), std::string::npos) << out;
    // The undo line is written by the harness in its own process, so it may turn up in the
    // captured output after the tool has already finished.
    EXPECT_TRUE(eventually(10, [] { return harness_out().find("undo 1.3.6.1.4.1.57005.9.11.1.1.2") != std::string::npos; }));
    // The same refusal over SNMPv1, which has no wrongValue: it must reach the tool as badValue.
    out = tool({"snmpset", "-v", "1", "-c", "public", v4(), kModule + ".11.1.1.2", "i", "55", kModule + ".1.0", "i", "500"});
    EXPECT_NE(out.find("(badValue)"), std::string::npos) << out;
    out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), kModule + ".2.0", "i", "1"});
    EXPECT_NE(out.find("notWritable"), std::string::npos) << out;
    out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), "1.3.6.1.6.3.10.2.1.2.0", "i", "9"});
    EXPECT_NE(out.find("notWritable"), std::string::npos) << out;
    // Set over IPv6 with SNMPv3 and read back below over IPv4 with SNMPv1, to show that both ways
    // in reach the same value.
    out = tool(cat(cat({"snmpset"}, v3("shades", "authPriv", "SHA", "shapassword")), {v6(), kModule + ".1.0", "i", "77"}));
    EXPECT_NE(out.find(".1.3.6.1.4.1.57005.9.1.0 = INTEGER: 77"), std::string::npos) << out;
    out = tool({"snmpget", "-v", "1", "-c", "public", v4(), kModule + ".1.0"});
    EXPECT_NE(out.find("INTEGER: 77"), std::string::npos) << out;
    // Puts back 42, which the other tests expect of this object.
    tool({"snmpset", "-v", "2c", "-c", "public", v4(), kModule + ".1.0", "i", "42"});
}

TEST_F(SnmpHarness, GetBulk) {
    for (auto auth : {std::vector<std::string>{"-v", "2c", "-c", "public"}, v3("plainuser", "noAuthNoPriv"),
                      v3("md5user", "authNoPriv"), v3("shauser", "authNoPriv", "SHA", "shapassword"),
                      v3("md5des", "authPriv"), v3("shades", "authPriv", "SHA", "shapassword")})
        for (const std::string &target : {v4(), v6()}) {
            // One non-repeater and three repetitions: .1 is stepped once and gives .1.0, then the
            // table column is stepped three times, so the answer has 1 + 3 = 4 lines.
            std::string out =
                tool(cat(cat({"snmpbulkget", "-Cn1", "-Cr3"}, auth), {target, kModule + ".1", kModule + ".11.1.1"}));
            std::istringstream lines(out);
            std::vector<std::string> got;
            for (std::string l; std::getline(lines, l);) got.push_back(l);
            // Must stop the test on failure, since the lines below index up to got[3].
            ASSERT_EQ(got.size(), 4u) << target << "\n" << out;
            EXPECT_EQ(got[0], ".1.3.6.1.4.1.57005.9.1.0 = INTEGER: 42");
            EXPECT_EQ(got[1], ".1.3.6.1.4.1.57005.9.11.1.1.1 = INTEGER: 100");
            EXPECT_EQ(got[3], ".1.3.6.1.4.1.57005.9.11.1.1.3 = INTEGER: 300");
        }
    std::string walk = tool({"snmpbulkwalk", "-v", "2c", "-c", "public", v6(), kModule});
    // Ten scalars and ten table cells, one line each.
    EXPECT_EQ(std::count(walk.begin(), walk.end(), '\n'), 20) << walk;
    walk = tool(cat(cat({"snmpwalk"}, v3("shauser", "authNoPriv", "SHA", "shapassword")), {v4(), "1.3.6.1.6.3.10.2.1"}));
    EXPECT_NE(walk.find(".1.3.6.1.6.3.10.2.1.3.0 = INTEGER: "), std::string::npos) << walk;
    EXPECT_NE(walk.find(".1.3.6.1.6.3.10.2.1.4.0 = INTEGER: 8192"), std::string::npos) << walk;
    // Ten bindings of thirty repetitions do not fit: the answer is cut to the budget, a binding
    // at a time, and its datagram stays within 4,096 bytes.
    for (auto auth :
         {std::vector<std::string>{"-v", "2c", "-c", "public"}, v3("shades", "authPriv", "SHA", "shapassword")}) {
        // -d makes the tool print each packet with its size, which is where the datagram lengths
        // below come from. Ten copies of the module's root with thirty repetitions ask for 300
        // bindings.
        std::vector<std::string> args = cat(cat({"snmpbulkget", "-d", "-Cr30"}, auth), {v4()});
        for (int i = 0; i < 10; i++) args.push_back(kModule);
        std::string big = tool(args);
        size_t bindings = 0;
        // The newline in the pattern ties a match to the start of a line; at++ steps past the
        // match just counted, without which the loop would find it forever.
        for (size_t at = 0; (at = big.find("\n.1.3.6.1.4.1.57005.9.", at)) != std::string::npos; at++) bindings++;
        EXPECT_GT(bindings, 100u) << big.substr(0, 400);
        EXPECT_LT(bindings, 300u);
        std::smatch m;
        std::regex received("Received (\\d+) byte packet");
        std::string::const_iterator from = big.begin();
        long largest = 0;
        // Over SNMPv3 the tool also receives the small Reports of discovery, so the largest packet
        // is taken as the bulk answer. Each search resumes where the last match ended.
        while (std::regex_search(from, big.cend(), m, received)) {
            largest = std::max(largest, std::stol(m[1]));
            from = m[0].second;
        }
        // The lower bound shows that the answer was filled close to its limit and not merely cut
        // early.
        EXPECT_GT(largest, 3500);
        EXPECT_LE(largest, 4096);
    }
}

TEST_F(SnmpHarness, SecurityFailures) {
    const std::string usm = "1.3.6.1.6.3.15.1.1.";
    // Each case ties one kind of failure to three traces: the result the harness prints, the
    // counter that moves and the tool's message. The order of the checks shows in the pairs: an
    // unknown user is reported as such even at authPriv, and a wrong password is a digest failure
    // even when the message is also encrypted. The context cases have valid credentials, so they
    // get past USM and fail later.
    struct Case {
        std::vector<std::string> args;
        const char *result;
        std::string counter;
        const char *says;  // what snmpget makes of the Report
    } cases[] = {
        {v3("md5user", "authNoPriv", "MD5", "wrongpassword"), "result -65", usm + "5.0", "Authentication failure"},
        {v3("md5des", "authPriv", "MD5", "wrongpassword"), "result -65", usm + "5.0", "Authentication failure"},
        {v3("nobody", "authNoPriv"), "result -63", usm + "3.0", "Unknown user name"},
        {v3("nobody", "authPriv"), "result -63", usm + "3.0", "Unknown user name"},
        {v3("plainuser", "authNoPriv"), "result -64", usm + "1.0", "Unsupported security level"},
        {v3("md5user", "authPriv"), "result -64", usm + "1.0", "Unsupported security level"},
        {cat({"-n", "elsewhere"}, v3("md5user", "authNoPriv")), "result -71", "1.3.6.1.6.3.12.1.5.0",
         "Bad context specified"},
        {cat({"-n", "elsewhere"}, v3("shades", "authPriv", "SHA", "shapassword")), "result -71", "1.3.6.1.6.3.12.1.5.0",
         "Bad context specified"},
    };
    for (const auto &c : cases) {
        long was = counter(c.counter);
        // A counter that cannot be read is -1, and any later reading would pass as an increase
        // over it.
        ASSERT_GE(was, 0) << c.counter;
        // The same result codes turn up in other cases and tests, so the search below starts at
        // the output's present end.
        size_t before = harness_out().size();
        int status;
        std::string out = tool(cat(cat({"snmpget"}, c.args), {v4(), kModule + ".1.0"}), &status);
        EXPECT_NE(status, 0) << out;
        EXPECT_EQ(out.find("INTEGER: 42"), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.says << "\n" << out;
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find(c.result, before) != std::string::npos; }))
            << c.result << "\n" << harness_out().substr(before);
        // The tool may try again: at least one count.
        EXPECT_GT(counter(c.counter), was) << c.counter << " " << c.result;
    }
}

// Datagrams the engine refuses: counted as the handler counts them, not answered, and the
// next request answered as before.
TEST_F(SnmpHarness, BadDatagrams) {
    // Builds one BER element with a single length byte, so the content may be at most 127 bytes; a
    // larger value would be read as the long form. The largest message here, v3_trap, has 117
    // bytes of content in its outer sequence.
    auto tlv = [](uint8_t tag, std::vector<uint8_t> content) {
        std::vector<uint8_t> out = {tag, static_cast<uint8_t>(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // One content byte holds 0 to 127, as BER integers are signed. The maximum message size in
    // v3_trap, 0x2000 or 8192, is therefore written out as two bytes.
    auto integer = [&](uint8_t v) { return tlv(0x02, {v}); };
    const std::vector<uint8_t> boots = {0x2b, 6, 1, 6, 3, 10, 2, 1, 2, 0};  // snmpEngineBoots.0
    const std::vector<uint8_t> bindings = tlv(0x30, tlv(0x30, join({tlv(0x06, boots), tlv(0x05, {})})));
    // Request ID 9, two zero integers and the bindings: Get, GetBulk and Inform share this layout,
    // so the tag alone decides which one it is.
    auto pdu = [&](uint8_t tag) { return tlv(tag, join({integer(9), integer(0), integer(0), bindings})); };
    // The version byte is 0 for SNMPv1 and 1 for SNMPv2c; 3 is SNMPv3, which has a different
    // layout. That leaves 2 and 4 as versions to be refused.
    auto community = [&](uint8_t version, uint8_t tag) {
        return tlv(0x30, join({integer(version), tlv(0x04, {'p', 'u', 'b', 'l', 'i', 'c'}), pdu(tag)}));
    };
    std::vector<uint8_t> engine_id;
    // Turns the hexadecimal engine ID from the harness's output into bytes, two digits at a time.
    for (size_t i = 0; i + 1 < engine.size(); i += 2) engine_id.push_back(static_cast<uint8_t>(std::stoul(engine.substr(i, 2), nullptr, 16)));
    // The SNMPv1 Trap-PDU has its own layout: enterprise, agent address, generic trap 6
    // (enterprise specific), specific trap, time stamp and bindings.
    std::vector<uint8_t> trap = tlv(0xa4, join({tlv(0x06, {0x2b, 6, 1, 4, 1}), tlv(0x40, {10, 0, 0, 1}), integer(6),
                                                 integer(1), tlv(0x43, {0}), bindings}));
    // Everything around the PDU is in order: the engine's own ID, a configured user, the
    // reportable flag without authentication, and security model 3. What is left to refuse is the
    // Trap-PDU, which SNMPv3 does not carry.
    std::vector<uint8_t> v3_trap = tlv(
        0x30, join({integer(3), tlv(0x30, join({integer(12), tlv(0x02, {0x20, 0x00}), tlv(0x04, {0x04}), integer(3)})),
                    tlv(0x04, tlv(0x30, join({tlv(0x04, engine_id), integer(0), integer(0),
                                              tlv(0x04, {'p', 'l', 'a', 'i', 'n', 'u', 's', 'e', 'r'}), tlv(0x04, {}),
                                              tlv(0x04, {})}))),
                    tlv(0x30, join({tlv(0x04, engine_id), tlv(0x04, {}), trap}))}));
    const std::string group = "1.3.6.1.2.1.11.";
    // The last case announces three bytes of content and carries two, so it fails in decoding,
    // with another result and another counter than the messages that decode but are not
    // acceptable.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *result;
        std::string counter;  // empty: none counts it
    } cases[] = {
        {"version 2", community(2, 0xa0), "result -1", group + "3.0"},
        {"version 4", community(4, 0xa0), "result -1", group + "3.0"},
        {"GetBulk over SNMPv1", community(0, 0xa5), "result -1", ""},
        {"Inform over SNMPv1", community(0, 0xa6), "result -1", ""},
        {"Trap-PDU in SNMPv3", v3_trap, "result -1", ""},
        {"cut short", {0x30, 0x03, 0x02, 0x01}, "result -12", group + "6.0"},
    };
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv = {0, 100000};  // the result line came first: an answer would be here
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port4)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const std::vector<uint8_t> &b) {
        return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(b.size());
    };
    uint8_t answer[2048];
    for (const auto &c : cases) {
        long was = c.counter.empty() ? 0 : counter(c.counter);
        size_t before = harness_out().size();
        ASSERT_TRUE(send(c.bytes)) << c.name;
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find(c.result, before) != std::string::npos; }))
            << c.name << "\n" << harness_out().substr(before);
        // Comes after the wait for the result line on purpose: by then the engine has dealt with
        // the datagram, so a short timeout is enough to tell that no answer follows.
        EXPECT_LT(recv(fd, answer, sizeof answer, 0), 0) << c.name << " was answered";
        if (!c.counter.empty()) {
            // Exactly one more, unlike in SecurityFailures, because each datagram is sent once and
            // nothing retries it.
            EXPECT_EQ(counter(c.counter), was + 1) << c.name;
        }
    }
    // The same socket's well-formed request is answered, and so are the tools'.
    ASSERT_TRUE(send(community(1, 0xa0)));
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    // Stops the test before the bytes are looked at if no answer came; n would be -1 and the
    // search range below invalid.
    ASSERT_GT(n, 10);
    EXPECT_EQ(answer[0], 0x30);
    EXPECT_NE(std::search(answer, answer + n, boots.begin(), boots.end()), answer + n);
    close(fd);
    std::string out = tool({"snmpget", "-v", "1", "-c", "public", v4(), kModule + ".2.0"});
    EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
    out = tool(cat(cat({"snmpget"}, v3("md5des", "authPriv")), {v6(), kModule + ".2.0"}));
    EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
}

// Both rounds end with the value, so the check is on the detour: the tool first gets a Report,
// learns from it and repeats the request.
TEST_F(SnmpHarness, Discovery) {
    for (auto level : {"authNoPriv", "authPriv"}) {
        size_t before = harness_out().size();
        // Without an engine ID the tool has to ask for it first, which the harness logs as result
        // -67.
        std::string out = tool(cat(cat({"snmpget"}, v3(level == std::string("authPriv") ? "md5des" : "md5user", level)),
                                   {v4(), kModule + ".2.0"}));
        EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find("result -67", before) != std::string::npos; }));
        EXPECT_GT(counter("1.3.6.1.6.3.15.1.1.4.0"), 0);  // usmStatsUnknownEngineIDs
        before = harness_out().size();
        // With the engine ID given, that first question is not needed, but boots and time of 0,0
        // lie outside the time window. The engine reports its own values (result -66), and the
        // tool's second attempt succeeds with them.
        out = tool(cat(cat({"snmpget", "-e", "0x" + engine, "-Z", "0,0"},
                           v3(level == std::string("authPriv") ? "shades" : "shauser", level, "SHA", "shapassword")),
                       {v6(), kModule + ".2.0"}));
        EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find("result -66", before) != std::string::npos; }))
            << harness_out().substr(before);
        EXPECT_GT(counter("1.3.6.1.6.3.15.1.1.2.0"), 0);  // usmStatsNotInTimeWindows
    }
}

// The authenticationFailure notification of a wrong digest leaves for the targets only while
// snmpEnableAuthenTraps is enabled(1); the switch is set with snmpset.
TEST_F(SnmpHarness, AuthenticationFailureTraps) {
    const std::string sw = "1.3.6.1.2.1.11.30.0";
    // Reads until the socket has been silent for its 200 ms timeout. Called once to throw away
    // leftovers and once to collect what a request caused.
    auto drain = [] {
        std::vector<std::vector<uint8_t>> got;
        uint8_t b[2048];
        for (ssize_t n; (n = recv(traps, b, sizeof b, 0)) > 0;) got.emplace_back(b, b + n);
        return got;
    };
    auto contains = [](const std::vector<uint8_t> &d, std::vector<uint8_t> part) {
        return std::search(d.begin(), d.end(), part.begin(), part.end()) != d.end();
    };
    // The OID as a whole encoded element, tag and length included, so that a match cannot begin in
    // the middle of some other value.
    const std::vector<uint8_t> auth_failure = {0x06, 0x09, 0x2b, 6, 1, 6, 3, 1, 1, 5, 5};
    int status;
    // The switch takes 1 and 2; 3 has the right type but is no valid value, hence wrongValue. The
    // counter tried next cannot be set at all, hence notWritable.
    std::string out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), sw, "i", "3"}, &status);
    EXPECT_NE(out.find("wrongValue"), std::string::npos) << out;
    out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), "1.3.6.1.2.1.11.1.0", "u", "3"}, &status);
    EXPECT_NE(out.find("notWritable"), std::string::npos) << out;
    // Off, on and off again shows that the switch works in both directions, and leaves it off for
    // whatever test runs next.
    for (int enabled : {2, 1, 2}) {
        out = tool({"snmpset", "-v", "2c", "-c", "public", v4(), sw, "i", std::to_string(enabled)});
        EXPECT_NE(out.find("INTEGER: " + std::to_string(enabled)), std::string::npos) << out;
        // Notifications caused by earlier tests' wrong passwords may still be queued and would be
        // counted in this round.
        drain();
        size_t before = harness_out().size();
        // "-r 0" allows a single attempt, so there is one wrong digest and one notification per
        // target; a retry would double the count expected below.
        tool(cat(cat({"snmpget", "-r", "0"}, v3("md5user", "authNoPriv", "MD5", "wrongpassword")), {v4(), kModule + ".1.0"}));
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find("result -65", before) != std::string::npos; }));
        auto got = drain();
        if (enabled == 2) {
            EXPECT_TRUE(got.empty()) << got.size();
            continue;
        }
        // One datagram for each of the two targets in the configuration. Their order is not
        // assumed: each is found by its community.
        ASSERT_EQ(got.size(), 2u);
        // The SNMPv2c target gets a TrapV2 with snmpTrapOID authenticationFailure; the SNMPv1
        // target a Trap-PDU of generic-trap 4.
        auto v2 = std::find_if(got.begin(), got.end(), [&](const auto &d) { return contains(d, text_bytes("traps2c")); });
        auto v1 = std::find_if(got.begin(), got.end(), [&](const auto &d) { return contains(d, text_bytes("traps1")); });
        ASSERT_NE(v2, got.end());
        ASSERT_NE(v1, got.end());
        EXPECT_TRUE(contains(*v2, auth_failure));
        EXPECT_TRUE(contains(*v2, {0xa7}));
        EXPECT_TRUE(contains(*v1, {0xa4}));
        EXPECT_TRUE(contains(*v1, {0x02, 0x01, 0x04, 0x02, 0x01, 0x00}));  // generic-trap 4, specific-trap 0
    }
}

TEST_F(SnmpHarness, NotificationsReachTheHooks) {
    // Each case has its own OID and text, so the expected line cannot come from another case and
    // the search may cover the whole output. The SNMPv3 trap names a sender's engine ID because
    // the sender of a trap is the authoritative engine, so the harness has to derive md5des's keys
    // for that ID and not for its own. An inform is authoritative at the receiver, so snmpinform
    // finds the harness's ID by discovery.
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"snmptrap", "-v", "1", "-c", "public", v4(), "1.3.6.1.4.1.57005.77", "10.9.8.7", "6", "33", "55",
          "1.3.6.1.4.1.57005.77.1", "s", "v1 text"},
         "trap version=0 enterprise=1.3.6.1.4.1.57005.77 generic=6 specific=33 agent=10.9.8.7 community=public "
         "1.3.6.1.4.1.57005.77.1=v1 text"},
        {{"snmptrap", "-v", "2c", "-c", "public", v6(), "77", "1.3.6.1.4.1.57005.77.0.2", "1.3.6.1.4.1.57005.77.2", "i",
          "5"},
         "1.3.6.1.6.3.1.1.4.1.0=1.3.6.1.4.1.57005.77.0.2 1.3.6.1.4.1.57005.77.2=5"},
        {cat(cat({"snmptrap", "-e", "0x8000dead0501"}, v3("md5des", "authPriv")),
             {v4(), "78", "1.3.6.1.4.1.57005.77.0.3", "1.3.6.1.4.1.57005.77.3", "s", "v3 trap"}),
         "1.3.6.1.4.1.57005.77.3=v3 trap"},
        {{"snmpinform", "-v", "2c", "-c", "public", v4(), "79", "1.3.6.1.4.1.57005.77.0.4", "1.3.6.1.4.1.57005.77.4", "s",
          "inform v2c"},
         "1.3.6.1.4.1.57005.77.4=inform v2c"},
        {cat(cat({"snmpinform"}, v3("shades", "authPriv", "SHA", "shapassword")),
             {v6(), "80", "1.3.6.1.4.1.57005.77.0.5", "1.3.6.1.4.1.57005.77.5", "s", "inform v3"}),
         "1.3.6.1.4.1.57005.77.5=inform v3"},
    };
    for (const auto &c : cases) {
        int status;
        std::string out = tool(c.args, &status);
        // For an inform, status 0 also means that the harness acknowledged it; for a trap it says
        // no more than that it was sent.
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(eventually(10, [&] { return harness_out().find(c.line) != std::string::npos; }))
            << c.line << "\n" << harness_out();
    }
}

// Ports and engine ID given on the command line: the harness listens there and its snmpEngineID
// is the one given.
TEST_F(SnmpHarness, GivenPortsAndEngineId) {
    // Ports are picked beforehand so that the output line can be compared in full. This second
    // harness runs beside the suite's own and reads the same configuration.
    std::string p4 = std::to_string(testports::freePort()), p6 = std::to_string(testports::freePort());
    Process other({binDir() + "/snmp_harness", "--port4", p4, "--port6", p6, "--engine-id", "800000090401020304", "--config",
                   dir + "/harness.conf"},
                  {}, dir);
    ASSERT_TRUE(eventually(20, [&] { return other.out().find("ports " + p4 + " " + p6 + " engine 800000090401020304") !=
                                            std::string::npos; }))
        << other.out() << other.err();
    for (const std::string &target : {"127.0.0.1:" + p4, "udp6:[::1]:" + p6}) {
        std::string out = tool({"snmpget", "-v", "2c", "-c", "public", target, "1.3.6.1.6.3.10.2.1.1.0"});
        EXPECT_NE(out.find("Hex-STRING: 80 00 00 09 04 01 02 03 04"), std::string::npos) << target << "\n" << out;
        // Keys are derived from the password and the engine ID together, so a login at authPriv
        // shows that the given ID is also the one used for the users' keys.
        out = tool(cat(cat({"snmpget"}, v3("md5des", "authPriv")), {target, kModule + ".2.0"}));
        EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << target << "\n" << out;
    }
    other.signal(SIGTERM);
    Exit e = other.wait(20);
    EXPECT_TRUE(e.exited && e.status == 0);
}

// A configuration line that lacks one of its fields stops the harness with the line's number,
// before it listens; a complete line of each kind is taken.
TEST(SnmpHarnessConfig, LinesWithMissingFieldsAreRefusedWithTheirNumber) {
    // Uses no fixture, as it needs the harness alone and not net-snmp's tools.
    const std::string dir = makeTempDir("snmpharnesscfg");
    // Most entries stop short of their last field or fields. The final one has as many words as a
    // good group line, but "x" stands where the security model's number belongs, and it is refused
    // with the same message.
    const char *incomplete[] = {"access g - 3",
                                "view v 1.3.6.1",
                                "group 2 public",
                                "user u md5 md5password none",
                                "context",
                                "target 127.0.0.1 162 1 public",
                                "authentraps",
                                "targetparams p 3 3 shades",
                                "notify n tag",
                                "filter prof 1.3.6.1",
                                "group x public grp"};
    for (const char *line : incomplete) {
        writeFile(dir + "/bad.conf", std::string("view all 1.3.6.1 included\n") + line + "\n");
        Result r = run({binDir() + "/snmp_harness", "--mib", "--config", dir + "/bad.conf"}, {}, 20);
        EXPECT_TRUE(r.exit.exited && r.exit.status == 2) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("bad.conf:2: not taken (missing fields): " + std::string(line)), std::string::npos)
            << line << "\n" << r.err;
        // The ports line is printed once the harness is listening, so its absence shows that the
        // configuration was refused before that.
        EXPECT_EQ(r.out.find("ports "), std::string::npos) << line;
    }
    // Includes context, authentraps and sysor, of which the last two do not occur in the suite's
    // own configuration.
    writeFile(dir + "/good.conf", "view v 1.3.6.1 included\ngroup 2 public g\naccess g - 2 noAuthNoPriv v v v\n"
                                  "context c\nauthentraps 1\nsysor 1.3.6.1.4.1.57005.1 a capability\n");
    Process good({binDir() + "/snmp_harness", "--mib", "--config", dir + "/good.conf"}, {}, dir);
    EXPECT_TRUE(eventually(20, [&] { return good.out().find("ports ") != std::string::npos; })) << good.err();
    good.signal(SIGTERM);
    Exit e = good.wait(20);
    EXPECT_TRUE(e.exited && e.status == 0) << good.err();
}
