// The agent-side MIB modules behind the test responder (tests/snmpharness with --mib) against
// net-snmp's tools: walks of usmUser checked against the compiled MIB modules of pysnmp, the
// Set edge cases of usmUserTable and usmUserSpinLock, and snmpusm's user life cycle.  One
// responder serves the whole suite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "process_helper.h"
#include "test_ports.h"

namespace snmpmibtest {
using namespace e2e;

// The counts the tests check come straight from these lines, so a row added or dropped here
// changes them. There are ten localuser lines, seven groups, four access rows, one view, three
// target addresses, two parameter rows, two communities, two notify rows, one filter profile, two
// filters and two sysor lines. The plainuser line uses the word user instead of localuser, and the
// user table must not show it. The trailing numbers 5 and 4 make rouser readOnly and permuser
// permanent, which the refusal cases depend on.
const char *kMibConfig = R"(user plainuser none - none -
localuser md5user md5 md5password none -
localuser md5own md5 md5password none -
localuser shades sha shapassword des despassword
localuser md5des md5 md5password des despassword
localuser rouser none - none - 5
localuser permuser none - none - 4
localuser spare1 md5 md5password none -
localuser spare2 none - none -
localuser spare3 none - none -
localuser vuser md5 md5password none -
group 2 public grp
group 3 md5user grp
group 3 md5own grp
group 3 shades grp
group 3 md5des grp
group 3 newsha grp
group 3 newmd5 grp
access grp - 2 noAuthNoPriv all all all
access grp - 3 noAuthNoPriv all all all
access grp - 3 authNoPriv all all all
access grp - 3 authPriv all all all
view all 1.3.6.1 included
targetaddr t4 127.0.0.1 16200 ab-cd params1
targetaddr t6 ::1 16201 abc params3
targetaddr tnone 127.0.0.1 16202 - params1
targetparams params1 1 2 public noAuthNoPriv
targetparams params3 3 3 shades authPriv
community c1 secret1 public - -
notify n1 ab 1
notify n2 abc 1 2
filterprofile params3 prof1
filter prof1 1.3.6.1.6.3.1.1.5 included
filter prof1 1.3.6.1.6.3.1.1.5.3 excluded
community c2 secret2 public - ab
sysor 1.3.6.1.6.3.11.3.1.1 The MIB module for SNMP message processing
sysor 1.3.6.1.6.3.16.2.2.1 The view-based access control MIB module
)";
// Root of the usmUser group. The spin lock is its scalar at .1.0 and the user table hangs below
// .2, so a walk from here yields the lock first and then the table.
const char *kUsmUser = "1.3.6.1.6.3.15.1.2";
// A column number and then an index are appended to this prefix. The index carries the engine ID
// as well as the user name, so rows are built through mib_index or column and not by adding the
// name alone.
const char *kUserEntry = "1.3.6.1.6.3.15.1.2.2.1";
// The users of the local engine.
const std::vector<std::string> kServedUsers = {"md5des", "md5own", "rouser", "shades", "spare1", "spare2",
                                               "spare3", "vuser", "md5user", "permuser"};

// The served users as the walk lists them: name length first, then bytes.
std::vector<std::string> mib_users_in_index_order() {
    // Sorts a copy, because kServedUsers is shared by the tests and its size feeds their counts.
    std::vector<std::string> u = kServedUsers;
    // A variable-length name in an SNMP index starts with its length as one arc, so shorter names
    // sort first whatever their letters are. Here vuser (5 bytes) comes first, then the 6-byte
    // names from md5des to spare3, then md5user (7) and permuser (8). Plain alphabetical order
    // would put vuser last.
    std::sort(u.begin(), u.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return u;
}

// The shell's command -v prints a path for a tool it finds and nothing otherwise, so empty output
// means absent. The name goes into the command line unquoted and has to be a plain word.
bool mib_tool_present(const char *tool) { return !shellOutput(std::string("command -v ") + tool).empty(); }

// Builds the index of a user row: the engine ID's byte count, its bytes as decimal arcs, the
// name's length, then the name's bytes. For the hex string 80ff and the name ab the parts are 2,
// 128.255, 2 and 97.98, giving 2.128.255.2.97.98. The hex string needs two digits for each byte
// and no 0x prefix.
std::string mib_index(const std::string &engine_hex, const std::string &user) {
    std::string s = std::to_string(engine_hex.size() / 2);
    for (size_t i = 0; i + 1 < engine_hex.size(); i += 2) s += "." + std::to_string(std::stoul(engine_hex.substr(i, 2), nullptr, 16));
    s += "." + std::to_string(user.size());
    // Reading the name as unsigned char keeps a byte above 127 from turning into a negative number
    // in the OID text.
    for (unsigned char c : user) s += "." + std::to_string(c);
    return s;
}

// Splits an OID into numbers so that two vectors compare in true MIB order. As text, 1.3.10 sorts
// before 1.3.9; as numbers it sorts after. Empty parts are skipped, so a leading dot does no harm.
std::vector<uint32_t> mib_arcs(const std::string &dotted) {
    std::vector<uint32_t> a;
    std::stringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.'))
        if (!part.empty()) a.push_back(static_cast<uint32_t>(std::stoul(part)));
    return a;
}

// The instance OIDs of a walk's output, in its order.
std::vector<std::string> mib_walk_oids(const std::string &out) {
    std::vector<std::string> oids;
    // Matches the numeric form that -On prints, a leading dot and then the OID. The dot stays
    // outside the captured group, so the results compare directly with OIDs written without one.
    // Lines that continue a long value do not match and are passed over.
    static const std::regex line("^\\.([0-9.]+) = ");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        // At the end of the MIB view the tools print an OID followed by a "No more variables"
        // text. That line has the shape of a result but is no instance, and counting it would
        // break the exact sizes the tests expect.
        if (std::regex_search(l, m, line) && l.find("No more variables") == std::string::npos) oids.push_back(m[1]);
    }
    return oids;
}

// Fixture around one responder process that the tests share. Rows, passwords and counters
// therefore carry over from one test to the next: a test that creates or alters rows has to put
// them back, or the exact row counts and before-and-after walks of the others stop holding.
class SnmpMibResponder : public ::testing::Test {
protected:
    // Static because gtest builds a new fixture object for each test while the process has to
    // outlive them all. A null pointer means that no responder was started, which SetUp and
    // TearDownTestSuite both rely on.
    static inline std::unique_ptr<Process> responder;
    // The ports and the engine ID stay empty until the responder has announced them. The engine ID
    // is kept as hex digits, the form mib_index takes.
    static inline std::string dir, port4, port6, engine;

    // Starts the responder once for the suite. Without the net-snmp tools it returns early and
    // leaves the pointer null, so SetUp skips the tests instead of failing them.
    static void SetUpTestSuite() {
        if (!mib_tool_present("snmpget") || !mib_tool_present("snmpusm")) return;
        dir = makeTempDir("snmpmib");
        writeFile(dir + "/responder.conf", kMibConfig);
        responder = std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/snmp_harness", "--mib", "--config", dir + "/responder.conf"},
            std::map<std::string, std::string>{}, dir);
        // The result of this wait is not checked here. If the announcement does not come, port4
        // stays empty and the assertion in SetUp fails with the responder's own output, which says
        // more than a timeout would.
        eventually(20, [&] {
            std::smatch m;
            std::string out = responder->out();
            // The responder prints the ports it listens on and its engine ID. Reading them from
            // its output means the test needs no fixed port numbers and no assumption about the
            // engine ID.
            static const std::regex ports("ports (\\d+) (\\d+) engine ([0-9a-f]+)");
            if (!std::regex_search(out, m, ports)) return false;
            port4 = m[1];
            port6 = m[2];
            engine = m[3];
            return true;
        });
    }
    // SIGTERM has to lead to an ordinary exit with status 0, so a crash during shutdown fails the
    // suite as well. The reset matters because the derived fixture uses the same static pointer
    // for a responder of its own.
    static void TearDownTestSuite() {
        if (!responder) return;
        responder->signal(SIGTERM);
        Exit e = responder->wait(20);
        EXPECT_TRUE(e.exited && e.status == 0);
        responder.reset();
    }
    void SetUp() override {
        if (!responder) GTEST_SKIP() << "net-snmp's tools are not installed";
        ASSERT_FALSE(port4.empty()) << responder->out() << responder->err();
    }
    static std::string v4() { return "127.0.0.1:" + port4; }
    static std::string v6() { return "udp6:[::1]:" + port6; }
    // Runs one net-snmp tool and returns its stdout and stderr joined, since values arrive on one
    // and refusals on the other. The first argument must be the tool's bare name. The status is
    // optional and becomes -1 when the tool did not exit by itself.
    static std::string run_tool(std::vector<std::string> args, int *status = nullptr) {
        // The common options go right behind the tool's name, ahead of the address and objects
        // that follow later. They set a timeout of 2 seconds with one retry and load no MIB files,
        // so the output does not depend on the MIBs installed on the machine.
        args.insert(args.begin() + 1, {"-t", "2", "-r", "1", "-M", "/dev/null", "-m", ""});
        // Turns the bare name into the path the shell finds. The shell's output ends in a newline,
        // which has to be stripped before the text can serve as a program path.
        args[0] = shellOutput("command -v " + args[0]);
        while (!args[0].empty() && args[0].back() == '\n') args[0].pop_back();
        // Pointing both the configuration path and HOME at the test's directory keeps a
        // developer's own snmp.conf from supplying credentials or options.
        Result r = run(args, {{"SNMPCONFPATH", dir}, {"HOME", dir}}, 30);
        if (status) *status = r.exit.exited ? r.exit.status : -1;
        return r.out + r.err;
    }
    // Takes the first list by value and appends the second, so calls can be nested.
    // with(with({"snmpget", "-On"}, v2c()), {v4(), oid}) gives the tool, its options, the
    // credentials, the address and the object, in the order the tools expect.
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // The community is called public, although the c1 row of the file has the community secret1
    // and uses public as its security name. The group line for model 2 gives this requester the
    // full view.
    static std::vector<std::string> v2c() { return {"-v", "2c", "-c", "public"}; }
    // Credentials for authPriv with the passwords of the file's shades user as defaults. The
    // parameters let a test ask as a user it has just created.
    static std::vector<std::string> sha_des(const std::string &user = "shades", const std::string &apass = "shapassword",
                                            const std::string &ppass = "despassword") {
        return {"-v", "3", "-u", user, "-l", "authPriv", "-a", "SHA", "-A", apass, "-x", "DES", "-X", ppass};
    }
    // Credentials at authNoPriv. The password is a parameter so that a test can pass a wrong one
    // on purpose to provoke an authentication failure.
    static std::vector<std::string> md5(const std::string &user, const std::string &apass = "md5password") {
        return {"-v", "3", "-u", user, "-l", "authNoPriv", "-a", "MD5", "-A", apass};
    }
    // Instance OID of one column of a user's row on the local engine. Column 3 of a row also
    // serves as the pointer that a clone-from Set takes, so this helper appears both as the object
    // and as the value of a binding. It needs the engine ID and is therefore useful only after
    // start-up.
    static std::string column(int c, const std::string &user) {
        return std::string(kUserEntry) + "." + std::to_string(c) + "." + mib_index(engine, user);
    }
    // snmpset over SNMPv2c; the reason of the refusal ("" on success).
    static std::string set_reason(const std::vector<std::string> &bindings, std::string *out = nullptr) {
        // The bindings form a flat list of triples: OID, type letter, value. The address has to
        // come before them, hence the inner call that puts v4() in front.
        std::string o = run_tool(with(with({"snmpset", "-On"}, v2c()), with({v4()}, bindings)));
        if (out) *out = o;
        std::smatch m;
        // The tools print most error names bare but put genError in parentheses, so the opening
        // parenthesis is optional in the pattern.
        static const std::regex reason("Reason: \\(?(\\w+)");
        // An empty string means that no Reason line was printed. Callers that compare with "" pass
        // the output along when they want to see what the tool said.
        return std::regex_search(o, m, reason) ? std::string(m[1]) : std::string();
    }
    // The full text of a walk, values included. Comparing two of these shows a changed value as
    // well as an added or missing row.
    static std::string walk() { return run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), kUsmUser})); }
};

TEST_F(SnmpMibResponder, WalksListEveryServedUserOnceInOrderAsTheMibComputesIt) {
    // The four commands cross GetNext with GetBulk, IPv4 with IPv6, and SNMPv2c with both SNMPv3
    // security levels. With -Cr7 the bulk answers hold seven values while a column has ten rows,
    // so the boundaries between answers fall inside columns and the continuation from mid-column
    // is exercised too.
    struct WalkCase {
        std::vector<std::string> command;
    } cases[] = {
        {with(with({"snmpwalk", "-On"}, v2c()), {v4(), kUsmUser})},
        {with(with({"snmpbulkwalk", "-On"}, v2c()), {v6(), kUsmUser})},
        {with(with({"snmpwalk", "-On"}, sha_des()), {v6(), kUsmUser})},
        {with(with({"snmpbulkwalk", "-On", "-Cr7"}, md5("md5user")), {v4(), kUsmUser})},
    };
    for (const auto &c : cases) {
        int status = -1;
        std::string out = run_tool(c.command, &status);
        SCOPED_TRACE(out);
        EXPECT_EQ(status, 0);
        std::vector<std::string> oids = mib_walk_oids(out);
        // One lock plus 11 columns of 10 users gives 111 instances. This is an assertion that ends
        // the test, because the next line reads oids[0].
        ASSERT_EQ(oids.size(), 1 + 11 * kServedUsers.size());
        EXPECT_EQ(oids[0], std::string(kUsmUser) + ".1.0");
        // Strictly ascending order also rules out duplicates. The comparison is by number, which
        // matters here because columns 10 to 13 would sort before column 3 as text.
        for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
        std::vector<std::string> expected = {std::string(kUsmUser) + ".1.0"};
        // The first two columns are the index itself and are not accessible, so a walk begins at
        // column 3. The column is the outer loop because it stands before the index in the OID: a
        // walk lists one column for every user and then goes on to the next.
        for (int col = 3; col <= 13; col++)
            for (const auto &u : mib_users_in_index_order()) expected.push_back(column(col, u));
        EXPECT_TRUE(oids == expected);
        // User names are spelled as numbers within the OIDs, so this looks for plainuser among the
        // values, where the security name column would print it as text.
        EXPECT_EQ(out.find("plainuser"), std::string::npos);
        std::string check = dir + "/walk.txt";
        writeFile(check, out);
        // A shell is used so that the saved walk can be redirected into the script's standard
        // input. Exit status 0 is the script's verdict that the walk agrees with the named MIB
        // module.
        Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py SNMP-USER-BASED-SM-MIB < " + check}, {}, 30);
        EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    }
}

TEST_F(SnmpMibResponder, SetEdgeCasesOfTheUserTable) {
    // Taken ahead of the cases and compared once after them all. A case that altered the table
    // would show up there even if its error name was right.
    std::string before = walk();
    std::string long33(33, 'p'), long32(32, 'q'), long300(300, 'z');
    // Index of a user that does not exist on the responder. Cases built on it must be refused
    // without leaving a row behind.
    std::string ghost = mib_index(engine, "ghost");
    // One refused Set. The table moves from bad values on existing rows to readOnly and permanent
    // rows, then malformed indexes, and last to requests with several bindings that fail as a
    // whole.
    struct SetCase {
        const char *what;
        // Status 257 is worth trying because its low byte is 1: a responder that kept one byte
        // would take it for active. The malformed indexes work in a similar way. In .12.128.0 the
        // first arc promises 12 engine bytes but two follow, and in .1.300.2.65.66 the engine byte
        // is 300, which fits no byte.
        std::vector<std::string> bindings;
        // The error name as net-snmp prints it. It separates cases that look alike: a bad index
        // gives noCreation, a row that forbids writing gives notWritable, and a value that is
        // legal in itself but does not fit the row's present state gives inconsistentValue.
        std::string reason;
    } cases[] = {
        {"security name", {column(3, "spare2"), "s", "x"}, "notWritable"},
        {"public of 33 bytes", {column(11, "spare2"), "s", long33}, "wrongLength"},
        {"public of 300 bytes", {column(11, "spare2"), "s", long300}, "wrongLength"},
        {"public as INTEGER", {column(11, "spare2"), "i", "1"}, "wrongType"},
        {"status as a string", {column(13, "spare2"), "s", "1"}, "wrongType"},
        {"status 0", {column(13, "spare2"), "i", "0"}, "wrongValue"},
        {"status 3", {column(13, "spare2"), "i", "3"}, "wrongValue"},
        {"status 257", {column(13, "spare2"), "i", "257"}, "wrongValue"},
        {"createAndGo of an existing row", {column(13, "spare2"), "i", "4"}, "inconsistentValue"},
        {"storage type 6", {column(12, "spare2"), "i", "6"}, "wrongValue"},
        {"storage type permanent", {column(12, "spare2"), "i", "4"}, "inconsistentValue"},
        {"SHA on an MD5 user", {column(5, "spare1"), "o", "1.3.6.1.6.3.10.1.1.3"}, "inconsistentValue"},
        {"unknown auth protocol", {column(5, "spare1"), "o", "1.3.6.1.6.3.10.1.1.9"}, "wrongValue"},
        {"clone of a missing user", {column(4, "spare2"), "o", column(3, "nobody")}, "inconsistentValue"},
        {"key change without key source", {std::string(kUserEntry) + ".6." + ghost, "x", "00"}, "inconsistentName"},
        {"own key change over SNMPv2c", {column(7, "spare1"), "x", "00"}, "noAccess"},
        {"destroy of a permanent row", {column(13, "permuser"), "i", "6"}, "notWritable"},
        {"readOnly row: public", {column(11, "rouser"), "s", "x"}, "notWritable"},
        {"readOnly row: status", {column(13, "rouser"), "i", "2"}, "notWritable"},
        {"readOnly row: storage", {column(12, "rouser"), "i", "3"}, "notWritable"},
        {"readOnly row: auth protocol", {column(5, "rouser"), "o", "1.3.6.1.6.3.10.1.1.1"}, "notWritable"},
        {"readOnly row: priv protocol", {column(8, "rouser"), "o", "1.3.6.1.6.3.10.1.2.1"}, "notWritable"},
        {"readOnly row: clone", {column(4, "rouser"), "o", column(3, "md5user")}, "notWritable"},
        {"readOnly row: key change", {column(6, "rouser"), "x", "00"}, "notWritable"},
        {"readOnly row: security name", {column(3, "rouser"), "s", "x"}, "notWritable"},
        {"third row of one request",
         {column(11, "spare1"), "s", "a", column(11, "spare2"), "s", "b", column(11, "spare3"), "s", "c"},
         "resourceUnavailable"},
        {"index cut short", {std::string(kUserEntry) + ".13.12.128.0", "i", "5"}, "noCreation"},
        {"index too long", {std::string(kUserEntry) + ".13." + ghost + ".1", "i", "5"}, "noCreation"},
        {"index byte above 255", {std::string(kUserEntry) + ".13.1.300.2.65.66", "i", "5"}, "noCreation"},
        {"engine ID of 33 bytes", {std::string(kUserEntry) + ".13." + mib_index(std::string(66, '1'), "ab"), "i", "5"},
         "noCreation"},
        {"createAndGo with a clone alone",
         {std::string(kUserEntry) + ".13." + ghost, "i", "4", std::string(kUserEntry) + ".4." + ghost, "o",
          column(3, "md5user")},
         "inconsistentValue"},
        {"new row, then failing last binding",
         {std::string(kUserEntry) + ".13." + ghost, "i", "5", column(11, "spare2"), "s", "changed", column(13, "spare2"),
          "i", "3"},
         "wrongValue"},
    };
    // The cases use EXPECT, so one wrong error name does not hide the results of the rest. They
    // run in order against the same table, and each assumes that the earlier ones changed nothing.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_TRUE(walk() == before) << "a refused Set changed the table";
    // The last binding's refusal names its position.
    std::string out;
    set_reason({column(11, "spare1"), "s", "a", column(11, "spare2"), "s", "b", column(11, "spare3"), "s", "c"}, &out);
    // The newline closes the match, so the reported OID has to end exactly there. The first two
    // rows of the request are acceptable, which makes the third binding the one to be named.
    EXPECT_NE(out.find("Failed object: ." + column(11, "spare3") + "\n"),
              std::string::npos)
        << out;
}

TEST_F(SnmpMibResponder, RowCreationDestroyAndThePublicValue) {
    // This test drives a single row through its life: created incomplete, refused activation,
    // given a public value, destroyed. The row does not exist in the file, and the destroy at the
    // end returns the table to its earlier size.
    std::string idx = mib_index(engine, "made1");
    std::string status = std::string(kUserEntry) + ".13." + idx;
    // 5 is createAndWait. The status then reads 3, notReady, because a user row without a clone
    // source and changed keys is not complete.
    EXPECT_EQ(set_reason({status, "i", "5"}), "");
    std::string out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), status}));
    EXPECT_NE(out.find("INTEGER: 3"), std::string::npos) << "createAndWait leaves an incomplete row notReady: " << out;
    EXPECT_EQ(set_reason({status, "i", "1"}), "inconsistentValue") << "active on an incomplete row";
    // 32 bytes is the longest public value, the counterpart of the 33 bytes refused in the edge
    // cases. It also shows that an incomplete row accepts writes to its other columns.
    EXPECT_EQ(set_reason({std::string(kUserEntry) + ".11." + idx, "s", std::string(32, 'q')}), "");
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), std::string(kUserEntry) + ".11." + idx}));
    EXPECT_NE(out.find(std::string(32, 'q')), std::string::npos) << out;
    EXPECT_EQ(set_reason({status, "i", "6"}), "");
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), status}));
    // Over SNMPv2c a missing instance is reported in place of the value and not as a failed
    // request, so the test searches the output text and not the exit status.
    EXPECT_NE(out.find("No Such Instance"), std::string::npos) << out;
}

TEST_F(SnmpMibResponder, SpinLockIsTestAndIncr) {
    std::string lock = std::string(kUsmUser) + ".1.0";
    std::string out = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), lock}));
    // With -Oqv the tool prints the bare value, which std::stol can read without any parsing. The
    // starting value is read and not assumed, because the lock keeps its value between tests.
    long value = std::stol(out);
    // A TestAndIncr object accepts a Set only when the value sent equals the one it holds, which
    // lets two managers notice each other. A value five too high must therefore be refused and
    // leave the lock as it was, since the later Set still uses the first reading.
    EXPECT_EQ(set_reason({lock, "i", std::to_string(value + 5)}), "inconsistentValue");
    EXPECT_EQ(set_reason({lock, "s", "1"}), "wrongType");
    EXPECT_EQ(set_reason({lock, "i", std::to_string(value)}), "");
    out = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), lock}));
    EXPECT_EQ(std::stol(out), value == 2147483646 ? 0 : value + 1);
    // A lock with a change of a row in one request: the refused row takes the lock back.
    EXPECT_EQ(set_reason({lock, "i", std::to_string(value + 1), column(13, "spare2"), "i", "3"}), "wrongValue");
    // The lock binding matched and would have gone through alone. Reading value + 1 afterwards
    // shows that its increment was undone together with the refused status.
    out = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), lock}));
    EXPECT_EQ(std::stol(out), value + 1);
}

TEST_F(SnmpMibResponder, SnmpusmMakesUsersThatReadUnderTheirNewPasswords) {
    // Puts the requester's credentials, the address and the tool's own words in order. The
    // requester is a parameter because the cases act through different users.
    auto usm = [&](const std::vector<std::string> &auth, const std::vector<std::string> &words) {
        return run_tool(with(with({"snmpusm"}, auth), with({v4()}, words)));
    };
    // create with a clone in one request: the keys were never changed, so the row is incomplete.
    std::string out = usm(sha_des(), {"create", "newsha", "shades"});
    // A clone by itself must not make a usable user, since the copy would share its source's keys.
    // The row stays incomplete until its keys have been changed, and createAndGo on such a row is
    // refused.
    EXPECT_NE(out.find("inconsistentValue"), std::string::npos) << out;
    EXPECT_EQ(set_reason({column(13, "newsha"), "i", "5"}), "") << "the refused create left a row";
    // Removes the probe row again, so that the first life cycle below can create newsha itself.
    EXPECT_EQ(set_reason({column(13, "newsha"), "i", "6"}), "");

    // One user to be created from a clone source. The old passwords are those of the source,
    // because cloning copies its keys and the first key change starts from them.
    struct LifeCase {
        std::string user, clone, old_auth, old_priv;
        // A plain function pointer, which the two lambdas below convert to because they capture
        // nothing. It lets the loop build credentials for either protocol pair with the same three
        // arguments.
        std::vector<std::string> (*reader)(const std::string &, const std::string &, const std::string &);
        std::vector<std::string> requester;  // snmpusm computes key changes with the requester's protocols
    };
    auto sha_reader = [](const std::string &u, const std::string &a, const std::string &p) { return sha_des(u, a, p); };
    auto md5_reader = [](const std::string &u, const std::string &a, const std::string &p) {
        return std::vector<std::string>{"-v", "3", "-u", u, "-l", "authPriv", "-a", "MD5", "-A", a, "-x", "DES", "-X", p};
    };
    LifeCase cases[] = {{"newsha", "shades", "shapassword", "despassword", sha_reader, sha_des()},
                        {"newmd5", "md5des", "md5password", "despassword", md5_reader,
                         md5_reader("md5des", "md5password", "despassword")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        // The -Cw option asks for createAndWait, so the row is created without becoming active.
        // That leaves room for the steps that follow: clone source, authentication key, privacy
        // key and only then activation.
        out = usm(c.requester, {"-Cw", "create", c.user});
        EXPECT_NE(out.find("successfully created"), std::string::npos) << out;
        // Goes over SNMPv2c, apart from snmpusm, so the clone source is set in a request of its
        // own. The value points at column 3 of the source's row.
        EXPECT_EQ(set_reason({column(4, c.user), "o", column(3, c.clone)}), "");
        // -Ca limits the change to the authentication key and -Cx, further down, to the privacy
        // key. The tool computes the change from the old and the new password, so the old one has
        // to match what the clone copied.
        out = usm(c.requester, {"-Ca", "passwd", c.old_auth, "newauthpass", c.user});
        EXPECT_NE(out.find("successfully changed"), std::string::npos) << out;
        out = usm(c.requester, {"-Cx", "passwd", c.old_priv, "newprivpass", c.user});
        EXPECT_NE(out.find("successfully changed"), std::string::npos) << out;
        out = usm(c.requester, {"activate", c.user});
        EXPECT_NE(out.find("successfully activated"), std::string::npos) << out;
        int status = -1;
        // The group lines for newsha and newmd5 are already in the responder's file, so the new
        // user can read at once. A failure here therefore points to its keys or its activation.
        out = run_tool(with(with({"snmpget", "-On"}, c.reader(c.user, "newauthpass", "newprivpass")),
                            {v4(), std::string(kUsmUser) + ".1.0"}),
                       &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("INTEGER:"), std::string::npos) << out;
        // The same request with the source's passwords has to fail. Without this check, key
        // changes that were answered with success but not applied to the old key could go
        // unnoticed.
        out = run_tool(with(with({"snmpget", "-On"}, c.reader(c.user, c.old_auth, c.old_priv)),
                            {v4(), std::string(kUsmUser) + ".1.0"}),
                       &status);
        EXPECT_NE(status, 0) << "the old passwords still work: " << out;
        out = usm(c.requester, {"delete", c.user});
        EXPECT_NE(out.find("successfully deleted"), std::string::npos) << out;
        out = run_tool(with(with({"snmpget", "-On"}, c.reader(c.user, "newauthpass", "newprivpass")),
                            {v4(), std::string(kUsmUser) + ".1.0"}),
                       &status);
        // Once the row is gone the engine no longer knows the name, which is a different failure
        // from a wrong password. The deletion also frees the name for the next test, which creates
        // the same two users.
        EXPECT_NE(out.find("Unknown user name"), std::string::npos) << out;
    }

    // passwd without a user changes the requester's own key; its own-key change of another
    // user's row is refused.
    out = usm(md5("md5own"), {"-Ca", "passwd", "md5password", "md5ownnewpass"});
    EXPECT_NE(out.find("successfully changed"), std::string::npos) << out;
    int status = -1;
    // The new password stays in force for the rest of the run. That is why md5own has a line of
    // its own in the file: md5user keeps its password for the other tests.
    out = run_tool(with(with({"snmpget", "-On"}, md5("md5own", "md5ownnewpass")), {v4(), std::string(kUsmUser) + ".1.0"}),
                   &status);
    EXPECT_EQ(status, 0) << out;
    // Column 7 is the own-key change of the authentication key and accepts a write only from the
    // user the row belongs to. The requester md5own has full write access to the table, so the
    // refusal comes from comparing the two users. The 64 digits make 32 bytes, the size of an MD5
    // key change.
    out = run_tool(with(with({"snmpset", "-On"}, md5("md5own", "md5ownnewpass")),
                        {v4(), column(7, "md5user"), "x", std::string(64, '0')}));
    EXPECT_NE(out.find("Reason: noAccess"), std::string::npos) << out;
}

// At authPriv a user changes its own keys and then destroys its own row: each answer is
// secured with the keys the request came in with, so snmpusm reads it although the keys (or
// the user) are gone by the time the answer is sent.
TEST_F(SnmpMibResponder, AUserChangesItsOwnKeysAndDestroysItselfAtAuthPriv) {
    auto usm = [&](const std::vector<std::string> &auth, const std::vector<std::string> &words, int *status = nullptr) {
        return run_tool(with(with({"snmpusm"}, auth), with({v4()}, words)), status);
    };
    // Like the readers of the life cycle test, but with the authentication protocol as an
    // argument, since here one function serves SHA and MD5 users alike.
    auto reader = [](const std::string &u, const std::string &auth, const std::string &a, const std::string &p) {
        return std::vector<std::string>{"-v", "3", "-u", u, "-l", "authPriv", "-a", auth, "-A", a, "-x", "DES", "-X", p};
    };
    struct OwnCase {
        std::string user, clone, auth, old_auth, old_priv;
    } cases[] = {{"newsha", "shades", "SHA", "shapassword", "despassword"},
                 {"newmd5", "md5des", "MD5", "md5password", "despassword"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        // The clone source itself makes the new user. Its protocols are the ones the new row
        // inherits, as the tool computes key changes with the requester's protocols.
        const auto requester = reader(c.clone, c.auth, c.old_auth, c.old_priv);
        std::string out = usm(requester, {"-Cw", "create", c.user});
        // The preparation uses ASSERT because the later steps act as the new user and would
        // produce only misleading failures if the row were not ready.
        ASSERT_NE(out.find("successfully created"), std::string::npos) << out;
        ASSERT_EQ(set_reason({column(4, c.user), "o", column(3, c.clone)}), "");
        ASSERT_NE(usm(requester, {"-Ca", "passwd", c.old_auth, "firstauthpass", c.user}).find("successfully changed"),
                  std::string::npos);
        ASSERT_NE(usm(requester, {"-Cx", "passwd", c.old_priv, "firstprivpass", c.user}).find("successfully changed"),
                  std::string::npos);
        ASSERT_NE(usm(requester, {"activate", c.user}).find("successfully activated"), std::string::npos);

        // Its own authentication key, then its own privacy key (the own-key columns).
        int status = -1;
        // No user name follows the passwords, so the tool changes the requester's own key. The
        // request is signed with the key that it replaces, and the exit status shows whether the
        // tool could verify the answer.
        out = usm(reader(c.user, c.auth, "firstauthpass", "firstprivpass"), {"-Ca", "passwd", "firstauthpass", "ownauthpass"},
                  &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("successfully changed"), std::string::npos) << out;
        // The credentials are mixed on purpose: the authentication key has already changed and the
        // privacy key has not. Each step has to use exactly the keys valid at that moment.
        out = usm(reader(c.user, c.auth, "ownauthpass", "firstprivpass"), {"-Cx", "passwd", "firstprivpass", "ownprivpass"},
                  &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("successfully changed"), std::string::npos) << out;
        const auto now = reader(c.user, c.auth, "ownauthpass", "ownprivpass");
        out = run_tool(with(with({"snmpget", "-On"}, now), {v4(), std::string(kUsmUser) + ".1.0"}), &status);
        EXPECT_EQ(status, 0) << out;
        out = run_tool(with(with({"snmpget", "-On"}, reader(c.user, c.auth, "firstauthpass", "firstprivpass")),
                            {v4(), std::string(kUsmUser) + ".1.0"}),
                       &status);
        EXPECT_NE(status, 0) << "the old keys still work: " << out;

        // Its own row destroyed by itself: the answer still comes, under the keys of the request.
        out = usm(now, {"delete", c.user}, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("successfully deleted"), std::string::npos) << out;
        out = run_tool(with(with({"snmpget", "-On"}, now), {v4(), std::string(kUsmUser) + ".1.0"}), &status);
        EXPECT_NE(out.find("Unknown user name"), std::string::npos) << out;
        // A fallback for the case that the user survived its own deletion. A leftover row would
        // add 11 instances to the walks of other tests and make them fail as well.
        if (out.find("Unknown user name") == std::string::npos) set_reason({column(13, c.user), "i", "6"});
    }
}

// The view-based access control group is walked from its root, so the tables and the lock between
// them must join without a gap or an overlap in the order.
TEST_F(SnmpMibResponder, VacmWalksAreInOrderAsTheMibComputesThem) {
    struct VacmWalkCase {
        std::vector<std::string> command;
    } cases[] = {
        {with(with({"snmpwalk", "-On"}, v2c()), {v4(), "1.3.6.1.6.3.16.1"})},
        {with(with({"snmpbulkwalk", "-On"}, sha_des()), {v6(), "1.3.6.1.6.3.16.1"})},
    };
    for (const auto &c : cases) {
        int status = -1;
        std::string out = run_tool(c.command, &status);
        // The walk has 51 instances in all: 1 + 21 + 24 + 1 + 4. The group and access rows come
        // from the file, so tests that add rows to these tables must remove them before this one
        // can hold.
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> oids = mib_walk_oids(out);
        // One context, 7 groups of 3 columns, 4 access rows of 6, the lock, one family of 4.
        EXPECT_EQ(oids.size(), 1u + 7 * 3 + 4 * 6 + 1 + 4) << out;
        for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
        // The lock sits under the same parent as the view table and ahead of its rows. Counting it
        // guards against the scalar being lost or returned twice where the walk passes from the
        // access table to the views.
        EXPECT_EQ(std::count(oids.begin(), oids.end(), "1.3.6.1.6.3.16.1.5.1.0"), 1);
        std::string check = dir + "/vacmwalk.txt";
        writeFile(check, out);
        Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py SNMP-VIEW-BASED-ACM-MIB < " + check}, {}, 30);
        EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    }
}

TEST_F(SnmpMibResponder, SnmpvacmGivesAUserExactlyItsViewAndTakesItAway) {
    // The administration runs as shades at authPriv, while the effect is observed as vuser. The
    // two roles stay apart, so removing the test's view cannot lock out the requester who has to
    // remove it.
    auto vacm = [&](const std::vector<std::string> &words) {
        return run_tool(with(with({"snmpvacm"}, sha_des()), with({v4()}, words)));
    };
    auto user_walk = [&] { return run_tool(with(with({"snmpwalk", "-On"}, md5("vuser")), {v4(), "1.3.6.1"})); };
    // The file gives vuser no group line, so this establishes the starting point. The last check
    // of the test expects the same emptiness again.
    EXPECT_EQ(mib_walk_oids(user_walk()).size(), 0u) << "no group, nothing in view";
    EXPECT_NE(vacm({"createSec2Group", "3", "vuser", "vgrp"}).find("successfully created"), std::string::npos);
    EXPECT_NE(vacm({"createView", "vview", "1.3.6.1.6.3.15.1.2"}).find("successfully created"), std::string::npos);
    // -Ce creates the family as excluded. It lies inside the subtree included just before, and the
    // longer, more specific subtree decides, so only the authentication protocol column drops out
    // of the user table.
    EXPECT_NE(vacm({"-Ce", "createView", "vview", "1.3.6.1.6.3.15.1.2.2.1.5"}).find("successfully created"),
              std::string::npos);
    // Every security model of the group name column: the model's position is free under the mask.
    EXPECT_NE(vacm({"createView", "vview", "1.3.6.1.6.3.16.1.2.1.3.3", "FFC0"}).find("successfully created"),
              std::string::npos);
    // The numbers are security model 3, level 2 (authNoPriv) and an exact context match. Level 2
    // suits the md5 credentials with which vuser asks; an entry at authPriv would not apply to
    // them.
    EXPECT_NE(vacm({"createAccess", "vgrp", "3", "2", "1", "vview", "vview", "vview"}).find("successfully created"),
              std::string::npos);
    std::vector<std::string> seen = mib_walk_oids(user_walk());
    size_t users = 0, groups = 0;
    for (const auto &o : seen) {
        // The excluded column is tested first because its OIDs also start with the user group's
        // prefix and would otherwise be counted as users. The final branch makes any OID outside
        // the granted subtrees a failure.
        if (o.rfind(std::string(kUserEntry) + ".5.", 0) == 0) ADD_FAILURE() << "excluded column shown: " << o;
        else if (o.rfind(kUsmUser, 0) == 0) users++;
        else if (o.rfind("1.3.6.1.6.3.16.1.2.1.3.", 0) == 0) groups++;
        else ADD_FAILURE() << "outside the view: " << o;
    }
    // The lock and ten visible columns for each of the ten users, 101 in all: the table's eleven
    // columns less the excluded one.
    EXPECT_EQ(users, 1 + 10 * kServedUsers.size());
    EXPECT_EQ(groups, 7u) << "the group rows of models 2 and 3";
    EXPECT_NE(vacm({"deleteAccess", "vgrp", "3", "2"}).find("successfully deleted"), std::string::npos);
    EXPECT_NE(vacm({"deleteSec2Group", "3", "vuser"}).find("successfully deleted"), std::string::npos);
    // Deleting a view works on one subtree at a time, so each of the three families has to be
    // named. Any left over would change the row count in the access control walk.
    for (const char *sub : {"1.3.6.1.6.3.15.1.2", "1.3.6.1.6.3.15.1.2.2.1.5", "1.3.6.1.6.3.16.1.2.1.3.3"})
        EXPECT_NE(vacm({"deleteView", "vview", sub}).find("successfully deleted"), std::string::npos) << sub;
    EXPECT_EQ(mib_walk_oids(user_walk()).size(), 0u);
}

TEST_F(SnmpMibResponder, SetEdgeCasesOfTheVacmTables) {
    std::string before = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), "1.3.6.1.6.3.16.1"}));
    const std::string vacm = "1.3.6.1.6.3.16.1";
    // The index is the security model, the length of the name and its bytes. Column 5 is the row's
    // status and column 3, used further down, its group name.
    const std::string newgroup = vacm + ".2.1.5.3.2.110.103";            // model 3, "ng"
    const std::string access = vacm + ".4.1.%.3.103.114.112.0.3.1";     // grp, "", 3, noAuthNoPriv
    const std::string family = vacm + ".5.2.1.%.3.97.108.108.4.1.3.6.1"; // all, 1.3.6.1
    // Puts the column number where the percent sign stands, so one pattern serves all columns of a
    // row. The pattern is taken by value and is not changed for the next use, but it must contain
    // the sign, otherwise replace throws.
    auto col = [](std::string pattern, int c) { return pattern.replace(pattern.find('%'), 1, std::to_string(c)); };
    // The cases name a context, group, access or view row and one bad binding. Some limits can be
    // read from the values: 34 hex digits make a mask of 17 bytes, one more than the 16 that cover
    // the 128 arcs of the longest OID, and a subtree length of 129 exceeds that same limit.
    struct VacmSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"existing context", {vacm + ".1.1.1.0", "s", "x"}, "notWritable"},
        {"missing context", {vacm + ".1.1.1.1.65", "s", "x"}, "notWritable"},
        {"group by createAndGo without its name", {newgroup, "i", "4"}, "inconsistentValue"},
        {"group name of 33 bytes", {vacm + ".2.1.3.3.2.110.103", "s", std::string(33, 'g')}, "wrongLength"},
        {"context match 3", {col(access, 4), "i", "3"}, "wrongValue"},
        {"read view as INTEGER", {col(access, 5), "i", "3"}, "wrongType"},
        {"mask of 17 bytes", {col(family, 3), "x", std::string(34, 'F')}, "wrongLength"},
        {"family type 3", {col(family, 4), "i", "3"}, "wrongValue"},
        {"family status 257", {col(family, 6), "i", "257"}, "wrongValue"},
        {"spin lock off by one", {vacm + ".5.1.0", "i", "1"}, "inconsistentValue"},
        {"subtree of 129", {vacm + ".5.2.1.6.1.97.129.1", "i", "4"}, "noCreation"},
        {"name byte above 255", {vacm + ".2.1.5.3.1.256", "i", "4"}, "noCreation"},
        {"object 3", {vacm + ".3.1.1.0", "i", "4"}, "noCreation"},
        {"created group, then failing last binding",
         {newgroup, "i", "5", col(access, 4), "i", "2", col(family, 4), "i", "7"}, "wrongValue"},
    };
    // In the last case the group row is created and the access row altered before the third
    // binding is refused. Both have to be undone, and the walk after the loop would show either of
    // them.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), vacm})) == before) << "a refused Set changed a table";
    // createAndWait, then the name: notInService.
    EXPECT_EQ(set_reason({newgroup, "i", "5"}), "");
    std::string out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), newgroup}));
    // 3 is notReady, as the group name is still missing. Writing the name completes the row and
    // moves it to 2, notInService; it does not become active until someone asks for it.
    EXPECT_NE(out.find("INTEGER: 3"), std::string::npos) << out;
    EXPECT_EQ(set_reason({vacm + ".2.1.3.3.2.110.103", "s", "grp"}), "");
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), newgroup}));
    EXPECT_NE(out.find("INTEGER: 2"), std::string::npos) << out;
    // Destroys the row so that the number of groups is the file's again.
    EXPECT_EQ(set_reason({newgroup, "i", "6"}), "");
}

TEST_F(SnmpMibResponder, TargetWalksAreInOrderAsTheMibComputesThem) {
    for (const auto &command : {with(with({"snmpwalk", "-On"}, v2c()), {v4(), "1.3.6.1.6.3.12.1"}),
                                with(with({"snmpbulkwalk", "-On"}, sha_des()), {v6(), "1.3.6.1.6.3.12.1"})}) {
        int status = -1;
        // The two commands must agree in full, so the same checks run on a GetNext walk over IPv4
        // and on a GetBulk walk over IPv6 with SNMPv3.
        std::string out = run_tool(command, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> oids = mib_walk_oids(out);
        // The lock, 3 address rows of 8 columns, 2 parameter rows of 6, the two counters.
        ASSERT_EQ(oids.size(), 1u + 3 * 8 + 2 * 6 + 2) << out;
        // The lock is the lowest object and the counter of unknown contexts the highest, so the
        // ends of the list show that the walk covered the two scalars as well as the tables
        // between them.
        EXPECT_EQ(oids.front(), "1.3.6.1.6.3.12.1.1.0");
        EXPECT_EQ(oids.back(), "1.3.6.1.6.3.12.1.5.0");
        // An IMPLIED name has no length arc in front, so t4 is just 116.52. With a length it would
        // read 2.116.52, and the rows would sort by length first.
        EXPECT_EQ(oids[1], "1.3.6.1.6.3.12.1.2.1.2.116.52") << "IMPLIED names: t4, t6, tnone";
        for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
        // The address is four bytes followed by the port with its high byte first: 0x3F is 63, and
        // 63 * 256 + 72 is 16200.
        EXPECT_NE(out.find(".1.3.6.1.6.3.12.1.2.1.3.116.52 = Hex-STRING: 7F 00 00 01 3F 48"), std::string::npos)
            << "127.0.0.1 and port 16200";
        std::string check = dir + "/targetwalk.txt";
        writeFile(check, out);
        Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py SNMP-TARGET-MIB < " + check}, {}, 30);
        EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    }
}

TEST_F(SnmpMibResponder, SetEdgeCasesOfTheTargetTables) {
    const std::string tgt = "1.3.6.1.6.3.12.1";
    // Builds an instance of an address row. The name is appended without its length because the
    // index is IMPLIED: addr(9, "n1") ends in .9.110.49.
    auto addr = [&](int c, const std::string &name) {
        std::string s = tgt + ".2.1." + std::to_string(c);
        for (unsigned char ch : name) s += "." + std::to_string(ch);
        return s;
    };
    // The same scheme for the parameters table, whose index is also an IMPLIED name.
    auto params = [&](int c, const std::string &name) {
        std::string s = tgt + ".3.1." + std::to_string(c);
        for (unsigned char ch : name) s += "." + std::to_string(ch);
        return s;
    };
    std::string before = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), tgt}));
    // Several cases show which check comes first. On the active row tnone a 7-byte address gives
    // inconsistentValue, since the row's state is looked at before the length. The same bytes are
    // refused as wrongLength further down, on a row that is still being created.
    struct TargetSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"createAndGo without params", {addr(9, "n1"), "i", "4", addr(2, "n1"), "o", "1.3.6.1.6.1.1", addr(3, "n1"), "x", "7F0000013F48"},
         "inconsistentValue"},
        {"retry count 256", {addr(5, "t4"), "i", "256"}, "wrongValue"},
        {"TAddress of 7 bytes", {addr(3, "tnone"), "x", "7F0000013F4801"}, "inconsistentValue"},  // active row first
        {"TDomain of an active row", {addr(2, "t4"), "o", "1.3.6.1.6.1.1"}, "inconsistentValue"},
        {"unknown TDomain", {addr(2, "t4"), "o", "1.3.6.1.6.1.9"}, "wrongValue"},
        {"tag list of 256", {addr(6, "t4"), "s", std::string(256, 't')}, "wrongLength"},
        {"params of 33", {addr(7, "t4"), "s", std::string(33, 'p')}, "wrongLength"},
        {"MP model 4", {params(2, "params1"), "i", "4"}, "wrongValue"},
        {"MP model -1", {params(2, "params1"), "i", "-1"}, "wrongValue"},
        {"MP model of an active row", {params(2, "params1"), "i", "2"}, "inconsistentValue"},
        {"security level 0", {params(5, "params1"), "i", "0"}, "wrongValue"},
        {"snmpUnknownContexts as Unsigned32", {tgt + ".5.0", "u", "1"}, "wrongType"},
        {"snmpUnknownContexts as INTEGER", {tgt + ".5.0", "i", "1"}, "wrongType"},
        {"spin lock off by one", {tgt + ".1.0", "i", "3"}, "inconsistentValue"},
        {"name of 33", {addr(9, std::string(33, 'n')), "i", "5"}, "noCreation"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), tgt})) == before) << "a refused Set changed a table";
    // TAddress lengths on a row being created.
    EXPECT_EQ(set_reason({addr(9, "n2"), "i", "5"}), "");
    EXPECT_EQ(set_reason({addr(3, "n2"), "x", "7F0000013F4801"}), "wrongLength");
    // The 58 digits make 29 bytes. Unlike the 7 bytes before, they are refused for their value and
    // not for their length.
    EXPECT_EQ(set_reason({addr(3, "n2"), "x", std::string(58, '0')}), "wrongValue");
    // All three required columns: active.
    EXPECT_EQ(set_reason({addr(2, "n2"), "o", "1.3.6.1.6.1.1", addr(3, "n2"), "x", "7F0000013F48"}), "");
    // The last required column and the change to active travel in one request. The row is complete
    // by the time the request is judged, so it can become active at once.
    EXPECT_EQ(set_reason({addr(7, "n2"), "s", "params1", addr(9, "n2"), "i", "1"}), "");
    std::string out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), addr(9, "n2")}));
    EXPECT_NE(out.find("INTEGER: 1"), std::string::npos) << out;
    EXPECT_EQ(set_reason({addr(6, "n2"), "s", "newtag"}), "") << "the tag list of an active row is writable";
    EXPECT_EQ(set_reason({addr(9, "n2"), "i", "6"}), "");
    // A parameters row takes MP model 2.
    EXPECT_EQ(set_reason({params(7, "p2"), "i", "5", params(2, "p2"), "i", "2"}), "");
    // Removes the row made just before, because the walk of the target tables counts exactly two
    // parameter rows.
    EXPECT_EQ(set_reason({params(7, "p2"), "i", "6"}), "");
    // snmpUnknownContexts grows with a request naming an unknown context.
    auto unknown = [&] {
        // Reads the counter over SNMPv2c, whose messages carry no context name, so taking the
        // reading does not move the counter.
        std::string o = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), tgt + ".5.0"}));
        return std::stol(o);
    };
    long was = unknown();
    run_tool(with(with({"snmpget", "-On", "-n", "nosuchcontext"}, md5("md5user")), {v4(), tgt + ".1.0"}));
    // Exactly one more: the request with the unknown context is counted once. It has to be an
    // SNMPv3 request, because a context name can be sent only there.
    EXPECT_EQ(unknown(), was + 1);
}

// A mask for a UDP target address row: the family, 16 address bytes, two port bytes.
const char *kCommMask = "01000000" "FFFFFF00" "000000000000000000000000" "FFFF";

TEST_F(SnmpMibResponder, CommunityTableWalksAndSets) {
    const std::string cm = "1.3.6.1.6.3.18.1";
    int status = -1;
    std::string out = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), cm}), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> oids = mib_walk_oids(out);
    // 2 community rows of 7 columns, then the two extension columns of 3 address rows.
    ASSERT_EQ(oids.size(), 2u * 7 + 3 * 2) << out;
    EXPECT_EQ(oids[0], cm + ".1.1.2.99.49");
    EXPECT_EQ(oids[14], cm + ".2.1.1.116.52") << "after the last community column: the first address row's TMask";
    for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
    std::string check = dir + "/commwalk.txt";
    writeFile(check, out);
    Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py SNMP-COMMUNITY-MIB < " + check}, {}, 30);
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;

    // Builds an instance of a community row. As with the target tables, the row's name follows the
    // column without a length arc, so c1 becomes 99.49.
    auto col = [&](int c, const std::string &index) {
        std::string s = cm + ".1.1." + std::to_string(c);
        for (unsigned char ch : index) s += "." + std::to_string(ch);
        return s;
    };
    std::string before = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), cm}));
    // Most cases break a limit on one column: a context engine ID under 5 bytes, an empty security
    // name, a message size between 1 and 483. The mask cases depend on the address row behind the
    // extension column, which must exist with a domain and must not be active.
    struct CommSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"context engine ID of 4 bytes", {col(4, "c1"), "x", "80000001"}, "wrongLength"},
        {"empty security name", {col(3, "c1"), "s", ""}, "wrongLength"},
        {"status 257", {col(8, "c1"), "i", "257"}, "wrongValue"},
        {"createAndGo with the name alone", {col(8, "c3"), "i", "4", col(2, "c3"), "s", "secret3"}, "inconsistentValue"},
        {"snmpTargetAddrMMS below 484", {cm + ".2.1.2.116.52", "i", "483"}, "wrongValue"},
        {"snmpTargetAddrMMS negative", {cm + ".2.1.2.116.52", "i", "-1"}, "wrongValue"},
        {"snmpTargetAddrTMask of an active row", {cm + ".2.1.1.116.52", "x", kCommMask}, "inconsistentValue"},
        {"snmpTargetAddrTMask of a new row without a domain", {cm + ".2.1.1.120.120", "x", kCommMask}, "inconsistentValue"},
        {"snmpTargetAddrTMask of the wrong type", {cm + ".2.1.1.116.52", "i", "1"}, "wrongType"},
    };
    for (const auto &c : cases) EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), cm})) == before) << "a refused Set changed the table";
    // Name, security name and createAndGo in one request are enough for an active row. The same
    // request without the security name is refused in the table above.
    EXPECT_EQ(set_reason({col(8, "c3"), "i", "4", col(2, "c3"), "s", "secret3", col(3, "c3"), "s", "public"}), "");
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), col(8, "c3"), col(4, "c3")}));
    EXPECT_NE(out.find("INTEGER: 1"), std::string::npos) << out;
    // The request that made the row gave no context engine ID, so the value read here is the
    // responder's default.
    EXPECT_NE(out.find("80 00 DE AD 04 68 61 72 6E 65 73 73"), std::string::npos) << "the local engine ID: " << out;
    EXPECT_EQ(set_reason({col(8, "c3"), "i", "6"}), "");

    // The extension columns are written into the target address rows.
    const std::string addr_status = "1.3.6.1.6.3.12.1.2.1.9.116.52", mms = cm + ".2.1.2.116.52", tmask = cm + ".2.1.1.116.52";
    // The message size may be written while the address row is active. The mask may not, which is
    // why the next step takes the row out of service first.
    EXPECT_EQ(set_reason({mms, "i", "1500"}), "");
    EXPECT_EQ(set_reason({addr_status, "i", "2"}), "");
    EXPECT_EQ(set_reason({tmask, "x", kCommMask}), "");
    // The row now holds an acceptable mask of 22 bytes. A 6-byte mask is refused even though the
    // row is out of service, because its length has to match that of the row's address.
    EXPECT_EQ(set_reason({tmask, "x", "FFFFFF00FFFF"}), "inconsistentValue") << "a UDP row's mask has 22 bytes";
    EXPECT_EQ(set_reason({addr_status, "i", "1"}), "");
    // Reads the three values together after the row was activated again, which shows that a row
    // with a mask can become active and keeps what was written.
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), mms, tmask, addr_status}));
    EXPECT_NE(out.find(mms + " = INTEGER: 1500"), std::string::npos) << out;
    EXPECT_NE(out.find("01 00 00 00 FF FF FF 00"), std::string::npos) << out;
    EXPECT_NE(out.find(addr_status + " = INTEGER: 1"), std::string::npos) << out;
    // A Set failing at its last binding takes the extension columns back with the rest.
    EXPECT_EQ(set_reason({addr_status, "i", "2"}), "");
    // Snapshot with the row out of service, the mask set and the size at 1500. The failing request
    // that follows touches all three, so each has something to restore.
    out = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), mms, tmask, addr_status}));
    // The first three bindings are acceptable and the community status 257 is not. The failure
    // comes last so that the earlier changes are already pending when the request is refused.
    EXPECT_EQ(set_reason({tmask, "x", "", mms, "i", "0", addr_status, "i", "1", col(8, "c1"), "i", "257"}), "wrongValue");
    EXPECT_TRUE(run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), mms, tmask, addr_status})) == out);
    // Returns the row to its state from the file: empty mask, size 484, active. The activation
    // stands last because the mask cannot be written to an active row, and the walk below confirms
    // the result.
    EXPECT_EQ(set_reason({tmask, "x", "", mms, "i", "484", addr_status, "i", "1"}), "");
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), cm})) == before);
}

TEST_F(SnmpMibResponder, NotificationTablesWalkAndSet) {
    const std::string nt = "1.3.6.1.6.3.13.1";
    // The flag chooses between an IMPLIED name and one with its length in front. Only the last
    // part of an index can be IMPLIED, so the filter table needs the length: there the subtree
    // follows the profile name.
    auto idx = [](const std::string &name, bool implied) {
        std::string s = implied ? "" : "." + std::to_string(name.size());
        for (unsigned char ch : name) s += "." + std::to_string(ch);
        return s;
    };
    auto notify = [&](int c, const std::string &name) { return nt + ".1.1." + std::to_string(c) + idx(name, true); };
    auto profile = [&](int c, const std::string &params) { return nt + ".2.1." + std::to_string(c) + idx(params, true); };
    // Index of a filter row: the profile name with its length, then the subtree. filter(3,
    // "prof1", "1.3") ends in .3.5.112.114.111.102.49.1.3.
    auto filter = [&](int c, const std::string &prof, const std::string &subtree) {
        return nt + ".3.1." + std::to_string(c) + idx(prof, false) + "." + subtree;
    };
    for (const auto &command : {with(with({"snmpwalk", "-On"}, v2c()), {v4(), nt}),
                                with(with({"snmpbulkwalk", "-On"}, sha_des()), {v6(), nt})}) {
        int status = -1;
        std::string out = run_tool(command, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> oids = mib_walk_oids(out);
        // 2 notify rows of 4 columns, 1 profile row of 3, 2 filter rows of 4.
        ASSERT_EQ(oids.size(), 2u * 4 + 3 + 2 * 4) << out;
        EXPECT_EQ(oids.front(), notify(2, "n1").substr(0));
        for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
        // Type 2 is excluded. The file's second filter line excludes this subtree inside the
        // included one, and the walk has to show that difference.
        EXPECT_NE(out.find("." + filter(3, "prof1", "1.3.6.1.6.3.1.1.5.3") + " = INTEGER: 2"), std::string::npos) << out;
        std::string check = dir + "/notifywalk.txt";
        writeFile(check, out);
        Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py SNMP-NOTIFICATION-MIB < " + check}, {}, 30);
        EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    }
    std::string before = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), nt}));
    // The cases reach all three notification tables. A notify row asked to be active without a tag
    // is refused, as is a write to its type, which this responder does not allow.
    struct NotifySetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"snmpNotifyType", {notify(3, "n1"), "i", "2"}, "notWritable"},
        {"tag of 256", {notify(2, "n1"), "s", std::string(256, 't')}, "wrongLength"},
        {"filter type 3", {filter(3, "prof1", "1.3.6.1.6.3.1.1.5"), "i", "3"}, "wrongValue"},
        {"mask of 17", {filter(2, "prof1", "1.3.6.1.6.3.1.1.5"), "x", std::string(34, 'F')}, "wrongLength"},
        {"profile name of 33", {profile(1, "params3"), "s", std::string(33, 'p')}, "wrongLength"},
        {"active without a tag", {notify(5, "n3"), "i", "4"}, "inconsistentValue"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), nt})) == before) << "a refused Set changed a table";
    // A notify row needs its tag; a filter row is active straight away; a profile row needs its name.
    EXPECT_EQ(set_reason({notify(5, "n3"), "i", "5"}), "");
    // The row was created to wait, so the refusal concerns the missing tag and not the creation.
    // Giving the tag and the status in one request then succeeds.
    EXPECT_EQ(set_reason({notify(5, "n3"), "i", "1"}), "inconsistentValue") << "no tag written yet";
    EXPECT_EQ(set_reason({notify(2, "n3"), "s", "xy", notify(5, "n3"), "i", "1"}), "");
    EXPECT_EQ(set_reason({filter(5, "prof2", "1.3"), "i", "4"}), "");
    // The filter row is already active here, and its mask can still be written. That differs from
    // the address mask of the community table, which needs the row out of service.
    EXPECT_EQ(set_reason({filter(2, "prof2", "1.3"), "x", "FF80"}), "");
    // The status stands before the name it depends on. The request succeeds all the same, so the
    // completeness of a row is judged over the whole request and not binding by binding.
    EXPECT_EQ(set_reason({profile(3, "p9"), "i", "4", profile(1, "p9"), "s", "prof2"}), "");
    std::string out = run_tool(with(with({"snmpget", "-On"}, v2c()),
                                    {v4(), notify(5, "n3"), filter(5, "prof2", "1.3"), filter(2, "prof2", "1.3"), profile(3, "p9")}));
    EXPECT_NE(out.find(notify(5, "n3") + " = INTEGER: 1"), std::string::npos) << out;
    EXPECT_NE(out.find(filter(5, "prof2", "1.3") + " = INTEGER: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Hex-STRING: FF 80"), std::string::npos) << out;
    EXPECT_NE(out.find(profile(3, "p9") + " = INTEGER: 1"), std::string::npos) << out;
    // The status column of each new row gets 6, destroy. One status binding removes the whole row,
    // so the filter's mask needs no step of its own.
    for (const auto &s : {notify(5, "n3"), filter(5, "prof2", "1.3"), profile(3, "p9")})
        EXPECT_EQ(set_reason({s, "i", "6"}), "") << s;
    EXPECT_TRUE(run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), nt})) == before) << "destroyed rows are gone";
}

TEST_F(SnmpMibResponder, NotificationsGoToTheTargetsOfActiveNotifyRows) {
    // A socket of the test as the target: an address row tagged trapme, a notify row for the tag.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The port is left at zero, so the kernel picks a free one when the socket is bound.
    // getsockname then reads it back for the address row.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // A receive timeout of 300 milliseconds. It ends the loop in drain, so silence from the
    // responder costs a short wait and does not block the test.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char taddr[16];
    // The address row wants four address bytes and two port bytes in hex. For port 5000 this gives
    // 7F0000011388. ntohs is needed because the socket address holds the port in network order
    // while the format prints a number.
    snprintf(taddr, sizeof taddr, "7F000001%04X", ntohs(a.sin_port));
    // Appends a name's bytes as arcs and adds no length. Where an index needs one, as the access
    // control tables do, the length is already part of the prefix passed in.
    auto named = [](const std::string &prefix, const std::string &name) {
        std::string s = prefix;
        for (unsigned char ch : name) s += "." + std::to_string(ch);
        return s;
    };
    const std::string addr = "1.3.6.1.6.3.12.1.2.1", nt = "1.3.6.1.6.3.13.1.1.1", traps = "1.3.6.1.2.1.11.30.0";
    // Address, domain, parameters and tag go into a single createAndGo. The tag trapme is what
    // joins this row to the notify row created next.
    ASSERT_EQ(set_reason({named(addr + ".9", "tr"), "i", "4", named(addr + ".2", "tr"), "o", "1.3.6.1.6.1.1",
                          named(addr + ".3", "tr"), "x", taddr, named(addr + ".7", "tr"), "s", "params1",
                          named(addr + ".6", "tr"), "s", "trapme"}),
              "");
    ASSERT_EQ(set_reason({named(nt + ".2", "nt"), "s", "trapme", named(nt + ".5", "nt"), "i", "4"}), "");
    // Turns on snmpEnableAuthenTraps. The test switches it off again at the end, since wrong
    // passwords in other tests would otherwise go on producing traps.
    ASSERT_EQ(set_reason({traps, "i", "1"}), "");
    // Collects datagrams until none has come for the length of the timeout. Each entry is one
    // whole datagram, so the size of the list is the number of notifications received.
    auto drain = [&] {
        std::vector<std::string> got;
        char b[2048];
        for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) got.emplace_back(b, b + n);
        return got;
    };
    // Empties the socket first, so a late datagram from an earlier step is not counted for this
    // one. The request with the wrong password then causes the authentication failure, and the
    // result is whatever arrived up to the next quiet spell.
    auto provoke = [&] {
        drain();
        run_tool(with(with({"snmpget", "-On"}, md5("md5user", "wrongpassword")), {v4(), "1.3.6.1.2.1.1.3.0"}));
        return drain();
    };
    std::vector<std::string> got = provoke();
    ASSERT_EQ(got.size(), 1u) << "one SNMPv2-Trap per try of the request";
    const std::string auth_failure = {0x06, 0x09, 0x2b, 6, 1, 6, 3, 1, 1, 5, 5};
    // SNMPv2c messages are not encrypted, so the community and the trap's OID can be searched for
    // in the raw bytes.
    EXPECT_NE(got[0].find("secret1"), std::string::npos) << "the community of row c1 (security name public)";
    EXPECT_NE(got[0].find(auth_failure), std::string::npos);
    // 0xa7 is the tag of an SNMPv2-Trap PDU, as opposed to 0xa4 for the older Trap-PDU that the
    // SNMPv1 target gets later.
    EXPECT_NE(got[0].find('\xa7'), std::string::npos);
    // A notify row not active, and an address row whose parameters are missing, send nothing.
    ASSERT_EQ(set_reason({named(nt + ".5", "nt"), "i", "2"}), "");
    EXPECT_TRUE(provoke().empty());
    // Reactivates the notify row and points the address row at parameters that do not exist. Since
    // the notify row is active again, the silence that follows can only come from the missing
    // parameters.
    ASSERT_EQ(set_reason({named(nt + ".5", "nt"), "i", "1", named(addr + ".7", "tr"), "s", "nosuch"}), "");
    EXPECT_TRUE(provoke().empty());
    ASSERT_EQ(set_reason({named(addr + ".7", "tr"), "s", "params1"}), "");
    // With both rows whole the trap arrives once more, so the two silent rounds were not caused by
    // a responder that had stopped sending.
    EXPECT_EQ(provoke().size(), 1u);
    // An SNMPv1 target: its group's notify view must hold every varbind (sysUpTime.0 alone is not enough).
    const std::string params = "1.3.6.1.6.3.12.1.3.1", vacm = "1.3.6.1.6.3.16.1";
    // Message processing model 0 with security model 1 is SNMPv1. The row waits until the next
    // request activates it.
    ASSERT_EQ(set_reason({named(params + ".7", "pv1"), "i", "5", named(params + ".2", "pv1"), "i", "0",
                          named(params + ".3", "pv1"), "i", "1", named(params + ".4", "pv1"), "s", "public",
                          named(params + ".5", "pv1"), "i", "1"}),
              "");
    ASSERT_EQ(set_reason({named(params + ".7", "pv1"), "i", "1"}), "");
    // The second address row uses the same socket with a tag of its own. From here on, the number
    // of datagrams tells how many of the two targets were served.
    ASSERT_EQ(set_reason({named(addr + ".9", "tv1"), "i", "4", named(addr + ".2", "tv1"), "o", "1.3.6.1.6.1.1",
                          named(addr + ".3", "tv1"), "x", taddr, named(addr + ".7", "tv1"), "s", "pv1",
                          named(addr + ".6", "tv1"), "s", "trapv1"}),
              "");
    ASSERT_EQ(set_reason({named(nt + ".2", "nv"), "s", "trapv1", named(nt + ".5", "nv"), "i", "4"}), "");
    ASSERT_EQ(set_reason({named(vacm + ".2.1.3.1.6", "public"), "s", "grp1", named(vacm + ".2.1.5.1.6", "public"), "i", "4"}), "");
    // The index holds the length of the view's name, the name, the subtree's length 7 and the
    // subtree 1.3.6.1.2.1.1. That covers sysUpTime but not snmpTrapOID, which lies under
    // 1.3.6.1.6.
    ASSERT_EQ(set_reason({named(vacm + ".5.2.1.6.3", "nv1") + ".7.1.3.6.1.2.1.1", "i", "4"}), "");
    // Index of the access row: group name with its length, an empty context prefix (0), security
    // model 1 and level 1. Column 9 is the status and column 7 the notify view.
    const std::string access = named(vacm + ".4.1.9.4", "grp1") + ".0.1.1", notify_view = named(vacm + ".4.1.7.4", "grp1") + ".0.1.1";
    ASSERT_EQ(set_reason({access, "i", "5", notify_view, "s", "nv1"}), "");
    ASSERT_EQ(set_reason({access, "i", "1"}), "");
    got = provoke();
    ASSERT_EQ(got.size(), 1u) << "snmpTrapOID.0 is outside the SNMPv1 target's notify view";
    // In the message the community is followed directly by the PDU, so looking for the two
    // together identifies the version of the target that was served.
    EXPECT_NE(got[0].find(std::string("secret1") + '\xa7'), std::string::npos) << "the SNMPv2c target's";
    // Adds a second family of five arcs, 1.3.6.1.6, to the same view. Together the two families
    // hold both variables, and the SNMPv1 target is served from the next round on.
    ASSERT_EQ(set_reason({named(vacm + ".5.2.1.6.3", "nv1") + ".5.1.3.6.1.6", "i", "4"}), "");
    got = provoke();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &d) { return d.find(std::string("secret1") + '\xa4') != std::string::npos; }), 1)
        << "the SNMPv1 target gets a Trap-PDU";
    // Destroys the rows made for the SNMPv1 target in the three MIBs. The original pair stays a
    // little longer, because the next check needs a working target to show that the switch alone
    // stops the traps.
    for (const auto &row : {access, named(vacm + ".5.2.1.6.3", "nv1") + ".7.1.3.6.1.2.1.1",
                            named(vacm + ".5.2.1.6.3", "nv1") + ".5.1.3.6.1.6", named(vacm + ".2.1.5.1.6", "public"),
                            named(nt + ".5", "nv"), named(addr + ".9", "tv1"), named(params + ".7", "pv1")})
        EXPECT_EQ(set_reason({row, "i", "6"}), "") << row;
    EXPECT_EQ(set_reason({traps, "i", "2"}), "");
    EXPECT_TRUE(provoke().empty()) << "authentication traps off";
    EXPECT_EQ(set_reason({named(nt + ".5", "nt"), "i", "6", named(addr + ".9", "tr"), "i", "6"}), "");
    close(fd);
}

TEST_F(SnmpMibResponder, BadInputGetsItsErrorAndChangesNothing) {
    // The roots of the five groups whose tables can be written. Their walks are joined into one
    // text, so a single comparison covers them all.
    const std::vector<std::string> subtrees = {"1.3.6.1.6.3.12.1", "1.3.6.1.6.3.13.1", "1.3.6.1.6.3.15.1.2",
                                               "1.3.6.1.6.3.16.1", "1.3.6.1.6.3.18.1"};
    auto walks = [&] {
        std::string all;
        for (const auto &s : subtrees) all += run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), s}));
        return all;
    };
    const std::string before = walks();
    const std::string nt = "1.3.6.1.6.3.13.1.1.1", user = std::string(kUserEntry), view = "1.3.6.1.6.3.16.1.5.2.1",
                      addr = "1.3.6.1.6.3.12.1.2.1", comm = "1.3.6.1.6.3.18.1.1.1";
    // 33 arcs of 65, one byte more than the 32 a name may have. Each arc by itself is a valid
    // byte, so the refusal concerns the length.
    std::string long_name;
    for (int i = 0; i < 33; i++) long_name += ".65";
    // The malformed indexes disagree with their own lengths. In .6.3.110.118 a name of three bytes
    // is promised and two follow; in .9.1.3 a subtree of nine arcs has only two. They ask for
    // createAndWait, so a wrongly accepted index would leave a visible row.
    struct BadSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"RowStatus 0", {nt + ".5.110.57", "i", "0"}, "wrongValue"},
        {"RowStatus 3", {addr + ".9.110.57", "i", "3"}, "wrongValue"},
        {"RowStatus 257", {comm + ".8.110.57", "i", "257"}, "wrongValue"},
        {"RowStatus as a string", {nt + ".5.110.57", "s", "x"}, "wrongType"},
        {"a tag as INTEGER", {nt + ".2.110.49", "i", "1"}, "wrongType"},
        {"a 300-byte tag", {nt + ".2.110.49", "s", std::string(300, 'y')}, "wrongLength"},
        {"a 300-byte community", {comm + ".2.99.49", "s", std::string(300, 'y')}, "wrongLength"},
        {"a 300-byte view mask", {view + ".3.3.97.108.108.4.1.3.6.1", "x", std::string(600, 'F')}, "wrongLength"},
        {"an index of 33 names", {nt + ".5" + long_name, "i", "5"}, "noCreation"},
        {"a sub-identifier above 255", {nt + ".5.300.1", "i", "5"}, "noCreation"},
        {"a view index cut short", {view + ".6.3.110.118", "i", "5"}, "noCreation"},
        {"a subtree longer than its length", {view + ".6.3.110.118.49.9.1.3", "i", "5"}, "noCreation"},
        {"a user index cut short", {user + ".13.5.1.2.3", "i", "5"}, "noCreation"},
        {"an address name above 255", {addr + ".9.256", "i", "5"}, "noCreation"},
        {"a group index cut short", {"1.3.6.1.6.3.16.1.2.1.5.3", "i", "5"}, "noCreation"},
        {"a good row, then a bad binding", {nt + ".5.110.57", "i", "5", nt + ".2.110.57", "s", std::string(256, 'z')}, "wrongLength"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_TRUE(walks() == before) << "a refused Set changed a table";

    // Responder files with an unknown word, an invalid OID or missing fields stop it with the line's number.
    struct BadFileCase {
        const char *what, *line;
    } files[] = {{"an unknown word", "nosuchword x y"},
                 {"an invalid OID", "view all 1.3.x.1 included"},
                 {"missing fields", "targetaddr t9 127.0.0.1 162"},
                 {"a filter on no OID", "filter prof 1..3 included"}};
    for (const auto &f : files) {
        std::string conf = dir + "/bad.conf";
        writeFile(conf, std::string("group 2 public grp\n") + f.line + "\n");
        // Runs the harness directly as a second process, so the responder that the suite shares is
        // not disturbed.
        Result r = run({binDir() + "/snmp_harness", "--mib", "--config", conf}, {}, 10);
        // Both halves matter: it must end by itself, not be stopped by the time limit, and it must
        // report failure.
        EXPECT_TRUE(r.exit.exited && r.exit.status != 0) << f.what;
        EXPECT_NE(r.err.find("bad.conf:2"), std::string::npos) << f.what << ": " << r.err;
    }
}

TEST_F(SnmpMibResponder, GroupWalksAreInOrderAsTheMibComputesThem) {
    // The counts are small enough to check by hand. The system group has 8 scalars and, for the
    // file's two sysor lines, 3 columns each, which makes 14.
    struct GroupWalkCase {
        const char *subtree, *modules;
        size_t count;
    } cases[] = {
        {"1.3.6.1.2.1.1", "SNMPv2-MIB", 8 + 3 * 2}, {"1.3.6.1.2.1.11", "SNMPv2-MIB", 8},
        {"1.3.6.1.6.3.1.1.6", "SNMPv2-MIB", 1},     {"1.3.6.1.6.3.11.2.1", "SNMP-MPD-MIB", 3},
        {"1.3.6.1.6.3.15.1.1", "SNMP-USER-BASED-SM-MIB", 6},
    };
    for (const auto &c : cases) {
        for (const auto &command : {with(with({"snmpwalk", "-On"}, v2c()), {v4(), c.subtree}),
                                    with(with({"snmpbulkwalk", "-On"}, sha_des()), {v6(), c.subtree})}) {
            int status = -1;
            std::string out = run_tool(command, &status);
            EXPECT_EQ(status, 0) << out;
            std::vector<std::string> oids = mib_walk_oids(out);
            EXPECT_EQ(oids.size(), c.count) << out;
            for (size_t i = 1; i < oids.size(); i++) EXPECT_LT(mib_arcs(oids[i - 1]), mib_arcs(oids[i])) << oids[i];
            std::string check = dir + "/groupwalk.txt";
            writeFile(check, out);
            Result r = run({"/bin/sh", "-c", "/usr/bin/python3 " + sourceDir() + "/tests/snmpmib/mib_check.py " + c.modules + " < " + check}, {}, 30);
            EXPECT_EQ(r.exit.status, 0) << c.subtree << "\n" << r.out << r.err;
        }
    }
    std::string out = run_tool(with(with({"snmpwalk", "-On"}, v2c()), {v4(), "1.3.6.1.2.1.1.9"}));
    // The table is numbered in the order of the file's sysor lines, so row 1 holds the first OID
    // and row 2 the second description.
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.9.1.2.1 = OID: .1.3.6.1.6.3.11.3.1.1"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.9.1.3.2 = STRING: \"The view-based access control MIB module\""), std::string::npos) << out;
}

TEST_F(SnmpMibResponder, SetEdgeCasesOfTheGroups) {
    // The hex digits stand for A, the byte 0x80 and B. NVT ASCII is a 7-bit set, so the middle
    // byte makes the string invalid although its length is fine.
    std::string nvt_bad = "41" + std::string("80") + "42";
    // Writes to the scalar groups. Read-only objects answer notWritable, while object 2 of the
    // snmp group, which does not exist, answers noCreation. The last case pairs a good sysName
    // with a bad value, to see whether the name is taken back.
    struct GroupSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"snmpEnableAuthenTraps 3", {"1.3.6.1.2.1.11.30.0", "i", "3"}, "wrongValue"},
        {"snmpEnableAuthenTraps as a string", {"1.3.6.1.2.1.11.30.0", "s", "1"}, "wrongType"},
        {"snmpInPkts", {"1.3.6.1.2.1.11.1.0", "i", "1"}, "notWritable"},
        {"object 2 of snmp", {"1.3.6.1.2.1.11.2.0", "i", "1"}, "noCreation"},
        {"sysDescr", {"1.3.6.1.2.1.1.1.0", "s", "x"}, "notWritable"},
        {"sysUpTime", {"1.3.6.1.2.1.1.3.0", "t", "1"}, "notWritable"},
        {"sysContact of 300 bytes", {"1.3.6.1.2.1.1.4.0", "s", std::string(300, 'c')}, "wrongLength"},
        {"sysContact not NVT ASCII", {"1.3.6.1.2.1.1.4.0", "x", nvt_bad}, "wrongValue"},
        {"sysName as INTEGER", {"1.3.6.1.2.1.1.5.0", "i", "1"}, "wrongType"},
        {"sysORID", {"1.3.6.1.2.1.1.9.1.2.1", "o", "1.3.6"}, "notWritable"},
        {"usmStatsWrongDigests", {"1.3.6.1.6.3.15.1.1.5.0", "i", "1"}, "notWritable"},
        {"snmpSetSerialNo off by one", {"1.3.6.1.6.3.1.1.6.1.0", "i", "5"}, "inconsistentValue"},
        {"good sysName, failing last", {"1.3.6.1.2.1.1.5.0", "s", "changed", "1.3.6.1.2.1.11.30.0", "i", "3"}, "wrongValue"},
    };
    // Only two objects are compared: sysName, which the last case writes before it fails, and the
    // trap switch, which several cases aim at. A full walk would differ anyway, since uptime and
    // the packet counters move.
    std::string before = run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.11.30.0"}));
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(set_reason(c.bindings, &out), c.reason) << c.what << "\n" << out;
    }
    EXPECT_EQ(run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.11.30.0"})), before);
    EXPECT_EQ(set_reason({"1.3.6.1.2.1.1.6.0", "s", "Room 1"}), "");
    std::string out = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), "1.3.6.1.2.1.1.6.0"}));
    EXPECT_NE(out.find("Room 1"), std::string::npos) << out;
    EXPECT_EQ(set_reason({"1.3.6.1.2.1.11.30.0", "i", "1"}), "");
    // Both legal values are accepted, and the test ends on 2 so that the traps stay off for the
    // tests that follow.
    EXPECT_EQ(set_reason({"1.3.6.1.2.1.11.30.0", "i", "2"}), "");
    long serial = std::stol(run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), "1.3.6.1.6.3.1.1.6.1.0"})));
    // The current serial number is accepted, while the table above sent one that did not match.
    EXPECT_EQ(set_reason({"1.3.6.1.6.3.1.1.6.1.0", "i", std::to_string(serial)}), "");
    EXPECT_EQ(std::stol(run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), "1.3.6.1.6.3.1.1.6.1.0"}))),
              serial == 2147483646 ? 0 : serial + 1);
    // sysUpTime advances.
    auto uptime = [&] {
        // -Ovt prints time ticks as a bare number, which std::stol can read. The usual form with
        // days and hours could not be compared so easily.
        std::string o = run_tool(with(with({"snmpget", "-On", "-Ovt"}, v2c()), {v4(), "1.3.6.1.2.1.1.3.0"}));
        return std::stol(o);
    };
    long first = uptime();
    // Ticks are hundredths of a second, so two quick readings could be equal. Polling avoids a
    // fixed sleep.
    EXPECT_TRUE(eventually(10, [&] { return uptime() > first; }));
}

TEST_F(SnmpMibResponder, StatisticsGrowByOnePerRequest) {
    // The readings go over SNMPv2c and do not pass through the user-based security model. They
    // leave its counters alone, so a change between two readings belongs to the request in
    // between.
    auto counter = [&](const std::string &oid) {
        std::string o = run_tool(with(with({"snmpget", "-On", "-Oqv"}, v2c()), {v4(), oid}));
        return std::stol(o);
    };
    const std::string lock = std::string(kUsmUser) + ".1.0";
    std::string eid = "0x" + engine;
    // Each request is built to raise one counter by exactly one. The case with -e and -Z gives the
    // tool the engine ID and made-up boots and time values, so it skips discovery and its first
    // message falls outside the time window.
    struct StatCase {
        const char *counter;
        std::vector<std::string> request;
    } cases[] = {
        {"1.3.6.1.6.3.15.1.1.5.0", with(md5("md5user", "wrongpassword"), {v4(), lock})},
        {"1.3.6.1.6.3.15.1.1.3.0", with(md5("nosuchuser"), {v4(), lock})},
        // The tool's discovery probe: a request under an engine ID it does not know yet.
        {"1.3.6.1.6.3.15.1.1.4.0", with(md5("md5user"), {v4(), lock})},
        {"1.3.6.1.6.3.15.1.1.2.0", with(with(md5("md5user"), {"-e", eid, "-Z", "7,7"}), {v4(), lock})},
        {"1.3.6.1.6.3.12.1.5.0", with(with(md5("md5user"), {"-n", "nocontext"}), {v4(), lock})},
    };
    // The counters are read before and after and never compared with absolute numbers, because
    // earlier tests in the same process have already raised them.
    for (const auto &c : cases) {
        long was = counter(c.counter);
        run_tool(with({"snmpget", "-On"}, c.request));
        EXPECT_EQ(counter(c.counter), was + 1) << c.counter;
    }
    // snmpInPkts counts every message, snmpInASNParseErrs a datagram that is not BER.
    long in = counter("1.3.6.1.2.1.11.1.0");
    // The second reading is itself a packet and is counted before its answer is built, so it must
    // be exactly one higher than the first.
    EXPECT_EQ(counter("1.3.6.1.2.1.11.1.0"), in + 1) << "the reading request itself";
    long parse = counter("1.3.6.1.2.1.11.6.0");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port4)));
    // The first two bytes announce a sequence of five bytes, but only two more are sent. The
    // length given to sendto is 4, which leaves out the string's closing zero byte.
    const char junk[] = "\x30\x05\x02\x01";
    sendto(fd, junk, 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
    // Nothing is sent back for such a datagram, so there is no answer to wait for. The counter is
    // polled until the responder has dealt with it.
    EXPECT_TRUE(eventually(10, [&] { return counter("1.3.6.1.2.1.11.6.0") == parse + 1; }));
}

// The responder's dynamic configuration list as its SIGUSR1 dump prints it (from "dyn list" to
// the "dynConfigFileUpdated" line).
std::string mib_dyn_dump(Process &p) {
    // Remembers how much output there was before the signal. Searching from that point keeps an
    // older dump from being taken for the new one.
    size_t from = p.out().size();
    p.signal(SIGUSR1);
    std::string dump;
    eventually(10, [&] {
        std::string o = p.out();
        size_t start = o.find("dyn list\n", from), end = o.find("dynConfigFileUpdated ", from);
        // The dump may arrive in pieces. It counts as complete only when its last line is there
        // with its newline; until then the lambda asks for another try.
        if (start == std::string::npos || end == std::string::npos || o.find('\n', end) == std::string::npos) return false;
        dump = o.substr(start, o.find('\n', end) + 1 - start);
        return true;
    });
    // Empty if no complete dump appeared in time. Callers that look for a line then find none, and
    // the first use in the test asserts that the text is not empty.
    return dump;
}

// The entry lines of a dump naming the text (committed or pending).
std::vector<std::string> mib_dyn_lines(const std::string &dump, const std::string &what) {
    // The result is a list and not a yes or no, so callers can demand exactly one matching entry
    // and notice duplicates.
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("dyn type=", 0) == 0 && l.find(what) != std::string::npos) lines.push_back(l);
    return lines;
}

TEST_F(SnmpMibResponder, DynamicConfigurationListFollowsCommittedSets) {
    std::string dump = mib_dyn_dump(*responder);
    ASSERT_FALSE(dump.empty()) << responder->out();
    // Every row of the file, with its line as text (unchanged while no other test ran before).
    bool fresh = dump.find("dynConfigFileUpdated 0\n") != std::string::npos;
    // The fragments are long enough to pin down single entries. The community's name is printed as
    // asterisks, so its row is recognised by index and security name.
    for (const char *row : {"text=yes committed={name=n1 tag=ab type=1 storage=3} pending={none}",
                            "text=yes committed={index=c1 name=******** secName=public",
                            "text=yes committed={name=t6 address=UDP ::1 port 16201"})
        EXPECT_EQ(mib_dyn_lines(dump, row).size(), 1u) << row << "\n" << dump;
    // These two checks hold only for a list untouched since start-up, so they are left out when
    // another test has already changed it. The 11 entries of type 1 are the ten localuser lines
    // and the one user line.
    if (fresh) {
        EXPECT_EQ(mib_dyn_lines(dump, "changed=1").size(), 0u) << dump;
        EXPECT_EQ(mib_dyn_lines(dump, "dyn type=1 changed=0 text=yes").size(), 11u) << dump;
    }

    const std::string nt = "1.3.6.1.6.3.13.1.1.1", cm = "1.3.6.1.6.3.18.1.1.1";
    auto named = [](const std::string &prefix, const std::string &name) {
        std::string t = prefix;
        for (unsigned char ch : name) t += "." + std::to_string(ch);
        return t;
    };
    // A row made, changed and destroyed by Sets.
    ASSERT_EQ(set_reason({named(nt + ".5", "n9"), "i", "4", named(nt + ".2", "n9"), "s", "zz"}), "");
    dump = mib_dyn_dump(*responder);
    // A row made by Sets is marked changed and has no text, because no line of the file stands
    // behind it. The row n1, altered next, keeps text=yes and becomes changed.
    EXPECT_EQ(mib_dyn_lines(dump, "type=5 changed=1 text=no committed={name=n9 tag=zz type=1 storage=3} pending={none}").size(), 1u)
        << dump;
    EXPECT_NE(dump.find("dynConfigFileUpdated 1\n"), std::string::npos);
    ASSERT_EQ(set_reason({named(nt + ".2", "n1"), "s", "yy"}), "");
    dump = mib_dyn_dump(*responder);
    EXPECT_EQ(mib_dyn_lines(dump, "type=5 changed=1 text=yes committed={name=n1 tag=yy type=1").size(), 1u) << dump;
    ASSERT_EQ(set_reason({named(nt + ".5", "n9"), "i", "6"}), "");
    dump = mib_dyn_dump(*responder);
    // A destroyed row leaves the list altogether. The space after the name keeps a longer name
    // with the same beginning from matching.
    EXPECT_TRUE(mib_dyn_lines(dump, "name=n9 ").empty()) << dump;
    // A community row made by Sets names the local engine, as the list wants.
    ASSERT_EQ(set_reason({named(cm + ".8", "c9"), "i", "4", named(cm + ".2", "c9"), "s", "secret9", named(cm + ".3", "c9"),
                          "s", "public"}),
              "");
    dump = mib_dyn_dump(*responder);
    EXPECT_EQ(mib_dyn_lines(dump, "type=11 changed=1 text=no committed={index=c9 name=******** secName=public engine=" + engine).size(),
              1u)
        << dump;

    // The list's refusals come back as genErr, and they and a failed Set leave the list as it was.
    const std::string before = mib_dyn_dump(*responder);
    // In the first two cases the Set is acceptable to the tables but not to the configuration
    // list. The third fails in the tables, after a good change to a row that the list also holds.
    struct DynSetCase {
        const char *what;
        std::vector<std::string> bindings;
        std::string reason;
    } cases[] = {
        {"two tags", {named("1.3.6.1.6.3.12.1.2.1.6", "t4"), "s", "a b"}, "genError"},
        {"a context name", {named(cm + ".5", "c1"), "s", "ctx"}, "genError"},
        {"a failure at the last binding", {named(nt + ".2", "n1"), "s", "qq", named(cm + ".8", "c1"), "i", "257"}, "wrongValue"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set_reason(c.bindings), c.reason) << c.what;
        // Whole dumps are compared, so the update marker and the changed flags have to stay as
        // they were, along with the entries.
        EXPECT_EQ(mib_dyn_dump(*responder), before) << c.what;
    }
    // Searches everything the responder has printed since it started, not just the last dump, for
    // passwords from the file and the communities of this test.
    for (const char *secret : {"md5password", "shapassword", "despassword", "secret1", "secret2", "secret9"})
        EXPECT_EQ(responder->out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(set_reason({named(cm + ".8", "c9"), "i", "6"}), "");

    // Aging: a row left notInService over two passes leaves the list too.
    ASSERT_EQ(set_reason({named(nt + ".5", "n1"), "i", "2"}), "");
    // Taking the row out of service does not remove it from the list. That is the state the two
    // aging passes start from.
    EXPECT_EQ(mib_dyn_lines(mib_dyn_dump(*responder), "name=n1 ").size(), 1u);
    // Other tests may have triggered passes before, in any order, so the count starts from what
    // the output already shows.
    int done = 0;
    std::string so_far = responder->out();
    for (size_t at = 0; (at = so_far.find("aging pass ", at)) != std::string::npos; at++) done++;
    for (int pass : {done + 1, done + 2}) {
        // Each signal is sent only after the previous pass has been reported. Two equal signals
        // sent close together can merge into one, and a pass would be missing.
        responder->signal(SIGUSR2);
        // The newline ends the number, so a wait for pass 1 is not satisfied by pass 10.
        ASSERT_TRUE(eventually(10, [&] { return responder->out().find("aging pass " + std::to_string(pass) + "\n") != std::string::npos; }));
    }
    dump = mib_dyn_dump(*responder);
    EXPECT_TRUE(mib_dyn_lines(dump, "name=n1 ").empty()) << dump;
    EXPECT_EQ(mib_dyn_lines(dump, "name=n2 ").size(), 1u) << "active rows stay";
    // Puts the row back with the tag from the file, since the notification walk counts two notify
    // rows and compares the first of them.
    EXPECT_EQ(set_reason({named(nt + ".5", "n1"), "i", "4", named(nt + ".2", "n1"), "s", "ab"}), "") << "the file's row again";
}

TEST_F(SnmpMibResponder, TwoAgingPassesRemoveRowsLeftNotInService) {
    // The user row is created and left incomplete, while the group row gets its name. This way
    // both inactive states, notReady and notInService, go through the aging.
    const std::string status = std::string(kUserEntry) + ".13." + mib_index(engine, "aged1");
    const std::string group = "1.3.6.1.6.3.16.1.2.1.5.3.5.97.103.101.100.49";  // model 3, "aged1"
    ASSERT_EQ(set_reason({status, "i", "5"}), "");
    ASSERT_EQ(set_reason({group, "i", "5", "1.3.6.1.6.3.16.1.2.1.3.3.5.97.103.101.100.49", "s", "grp"}), "");
    // A missing instance is recognised by the text net-snmp prints for it, so any other answer
    // counts as present.
    auto present = [&](const std::string &oid) {
        return run_tool(with(with({"snmpget", "-On"}, v2c()), {v4(), oid})).find("No Such Instance") == std::string::npos;
    };
    auto pass = [&](int n) {
        responder->signal(SIGUSR2);
        return eventually(10, [&] { return responder->out().find("aging pass " + std::to_string(n) + "\n") != std::string::npos; });
    };
    std::string out = responder->out();
    int done = 0;
    for (size_t at = 0; (at = out.find("aging pass ", at)) != std::string::npos; at++) done++;
    ASSERT_TRUE(pass(done + 1));
    // After a single pass both rows must still be there. A manager in the middle of creating a row
    // is thus not cut off by a pass that happens to fall between two of its requests.
    EXPECT_TRUE(present(status));
    EXPECT_TRUE(present(group));
    ASSERT_TRUE(pass(done + 2));
    EXPECT_FALSE(present(status)) << "a notReady user over two passes";
    EXPECT_FALSE(present(group)) << "a notInService group over two passes";
    // The counterpart to the removals: the status column of an ordinary active user survives both
    // passes.
    EXPECT_TRUE(present(column(13, "md5user"))) << "active rows stay";
}
}  // namespace snmpmibtest

namespace snmpmibtest {

// snmptrapd and a responder of their own: targets of every version, made by snmpset but for
// the IPv6 SNMPv3 target of the responder's file.
class SnmpMibTrapd : public SnmpMibResponder {
protected:
    // The trap receiver sits next to the inherited responder pointer, so both can be stopped in
    // one place even when the test ends early at a failed assertion.
    static inline std::unique_ptr<Process> trapd;
    // Empty on purpose. It hides the base version, which would start a responder with the large
    // configuration; the test here needs its own engine ID and a port known only at run time.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {
        // Goes through both processes and passes over those that were not started. Unlike in the
        // base fixture, their exit status is not checked.
        for (auto *p : {&responder, &trapd}) {
            if (!*p) continue;
            (*p)->signal(SIGTERM);
            (*p)->wait(20);
            p->reset();
        }
    }
    // Replaces the base check, which skips the test when no responder is running. Here the
    // processes are started by the test itself, so only the tools can be checked at this point.
    void SetUp() override {
        if (!mib_tool_present("snmpget") || access("/usr/sbin/snmptrapd", X_OK) != 0)
            GTEST_SKIP() << "net-snmp's tools are not installed";
    }
};

TEST_F(SnmpMibTrapd, AuthenticationFailureTrapsReachEverySelectedTarget) {
    // Given both to the responder and to snmptrapd's user. For an SNMPv3 trap the sender is the
    // authoritative engine and the keys are derived with its engine ID, so the receiver has to
    // know that ID in advance to verify and decrypt the message.
    const std::string id = "8000dead04747261707364";
    // Also the directory run_tool uses for HOME and the configuration path, so the tools in this
    // test look here and not in the other suite's directory.
    dir = makeTempDir("snmpmibtrapd");
    uint16_t tport = testports::freePort();
    ASSERT_NE(tport, 0);
    const std::string tp = std::to_string(tport);
    // The receiver accepts all notifications without access rules. For SNMPv3 it still needs the
    // user with the same protocols and passwords as in the responder's file.
    writeFile(dir + "/td.conf", "disableAuthorization yes\ncreateUser -e 0x" + id + " shades SHA shapassword DES despassword\n");
    trapd = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/snmptrapd", "-f", "-Lo", "-C", "-c", dir + "/td.conf", "-m", "", "-M", "/dev/null",
                                 "-F", "TRAP %P|%w|%b|%v\n", "-p", dir + "/td.pid", "udp:127.0.0.1:" + tp + ",udp6:[::1]:" + tp},
        std::map<std::string, std::string>{{"HOME", dir}, {"SNMPCONFPATH", dir}}, dir);
    // The banner shows that the receiver is up. Traps are not acknowledged, so one sent too early
    // would be lost without a sign.
    ASSERT_TRUE(eventually(20, [&] { return trapd->out().find("NET-SNMP version") != std::string::npos; })) << trapd->err();
    // A much smaller file than the other suite's. Only the IPv6 target td6 with its parameters
    // stands in it; the SNMPv1 and SNMPv2c targets are made by Sets below. Its tag tdv3 has no
    // notify row yet, so it gets nothing until n3 exists.
    writeFile(dir + "/responder.conf", "localuser shades sha shapassword des despassword\n"
                                       "localuser md5user md5 md5password none -\n"
                                       "group 2 public grp\ngroup 3 md5user grp\ngroup 3 shades grp\n"
                                       "access grp - 2 noAuthNoPriv all all all\naccess grp - 3 authNoPriv all all all\n"
                                       "access grp - 3 authPriv all all all\nview all 1.3.6.1 included\n"
                                       "targetaddr td6 ::1 " + tp + " tdv3 pv3\ntargetparams pv3 3 3 shades authPriv\n");
    responder = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/snmp_harness", "--mib", "--engine-id", id, "--config", dir + "/responder.conf"},
        std::map<std::string, std::string>{}, dir);
    ASSERT_TRUE(eventually(20, [&] {
        std::smatch m;
        std::string out = responder->out();
        static const std::regex ports("ports (\\d+) (\\d+) engine");
        if (!std::regex_search(out, m, ports)) return false;
        // Only the IPv4 port is taken. The engine ID is not read because this test does not use
        // the helpers that build user indexes.
        port4 = m[1];
        return true;
    })) << responder->err();
    auto named = [](const std::string &prefix, const std::string &name) {
        std::string t = prefix;
        for (unsigned char ch : name) t += "." + std::to_string(ch);
        return t;
    };
    char taddr[16];
    // Here the port is already an ordinary number, so it is printed without conversion. Port 5000
    // would become 1388 at the end.
    snprintf(taddr, sizeof taddr, "7F000001%04X", tport);
    const std::string params = "1.3.6.1.6.3.12.1.3.1", addr = "1.3.6.1.6.3.12.1.2.1", nt = "1.3.6.1.6.3.13.1.1.1",
                      cm = "1.3.6.1.6.3.18.1.1.1", vacm = "1.3.6.1.6.3.16.1";
    // One parameter row for each older version: message processing model 0 with security model 1
    // is SNMPv1, and 1 with 2 is SNMPv2c. Both use the security name public at level 1,
    // noAuthNoPriv.
    for (auto [name, mp, model] : {std::tuple{"pv1", "0", "1"}, std::tuple{"pv2", "1", "2"}})
        ASSERT_EQ(set_reason({named(params + ".7", name), "i", "4", named(params + ".2", name), "i", mp,
                              named(params + ".3", name), "i", model, named(params + ".4", name), "s", "public",
                              named(params + ".5", name), "i", "1"}),
                  "")
            << name;
    // Both addresses lead to the same IPv4 socket of the receiver but have different tags, so each
    // target can be switched by its own notify row.
    for (auto [name, pv, tag] : {std::tuple{"tv1", "pv1", "tdv1"}, std::tuple{"tv2", "pv2", "tdv2"}})
        ASSERT_EQ(set_reason({named(addr + ".9", name), "i", "4", named(addr + ".2", name), "o", "1.3.6.1.6.1.1",
                              named(addr + ".3", name), "x", taddr, named(addr + ".7", name), "s", pv,
                              named(addr + ".6", name), "s", tag}),
                  "")
            << name;
    // The third notify row selects the tag of the target from the file, which completes the SNMPv3
    // path. With one row for each tag, the rounds below can turn off a single version.
    for (auto [name, tag] : {std::pair{"n1", "tdv1"}, std::pair{"n2", "tdv2"}, std::pair{"n3", "tdv3"}})
        ASSERT_EQ(set_reason({named(nt + ".2", name), "s", tag, named(nt + ".5", name), "i", "4"}), "") << name;
    // The parameter rows name a security name, not a community. This row supplies the community
    // that goes with public, and its removal later leaves both older versions without one.
    ASSERT_EQ(set_reason({named(cm + ".8", "cx"), "i", "4", named(cm + ".2", "cx"), "s", "trapcomm", named(cm + ".3", "cx"),
                          "s", "public"}),
              "");
    // SNMPv1's group and access row; its notify view first holds sysUpTime alone.
    const std::string access = named(vacm + ".4.1.9.3", "grp") + ".0.1.1", notify_view = named(vacm + ".4.1.7.3", "grp") + ".0.1.1";
    ASSERT_EQ(set_reason({named(vacm + ".2.1.3.1.6", "public"), "s", "grp", named(vacm + ".2.1.5.1.6", "public"), "i", "4"}), "");
    // The subtree has seven arcs, 1.3.6.1.2.1.1. SNMPv2c and SNMPv3 use the view from the file and
    // are not affected by this narrow one.
    ASSERT_EQ(set_reason({named(vacm + ".5.2.1.6.2", "nv") + ".7.1.3.6.1.2.1.1", "i", "4"}), "");
    ASSERT_EQ(set_reason({access, "i", "5", notify_view, "s", "nv"}), "");
    ASSERT_EQ(set_reason({access, "i", "1"}), "");
    // The switch is turned on last, when all the rows are in place.
    ASSERT_EQ(set_reason({"1.3.6.1.2.1.11.30.0", "i", "1"}), "");

    // One wrong digest; then a marker to both of snmptrapd's sockets: the traps came before it.
    int round = 0;
    // Causes one authentication failure and returns the trap lines it produced. Absence has to be
    // shown too, and the markers make that possible without a long wait: once they have been
    // logged, earlier traps have been logged as well.
    auto provoke = [&] {
        // Only output after this point belongs to the round, so the lines of earlier rounds are
        // not counted again.
        size_t from = trapd->out().size();
        run_tool(with(with({"snmpget", "-On"}, md5("md5user", "wrongpassword")), {v4(), "1.3.6.1.2.1.1.3.0"}));
        // The number makes the text new in each round, so a marker that is logged late cannot end
        // the wait of the next one.
        std::string marker = "marker" + std::to_string(++round);
        for (const std::string &to : {"127.0.0.1:" + tp, "udp6:[::1]:" + tp})
            run_tool({"snmptrap", "-v", "2c", "-c", "mark", to, "", "1.3.6.1.4.1.8072.2.3.0.1", "1.3.6.1.2.1.1.5.0", "s", marker});
        std::vector<std::string> traps;
        EXPECT_TRUE(eventually(20, [&] {
            std::string o = trapd->out().substr(from);
            // The marker has to appear twice, once for each socket. The receiver reads them
            // separately, so the IPv4 marker says nothing about traps still waiting on the IPv6
            // side.
            size_t first = o.find(marker), second = first == std::string::npos ? first : o.find(marker, first + 1);
            if (second == std::string::npos) return false;
            // The lambda can run several times. Clearing the list keeps lines of an earlier
            // attempt from being collected twice.
            traps.clear();
            std::istringstream in(o);
            for (std::string l; std::getline(in, l);)
                if (l.rfind("TRAP ", 0) == 0 && l.find("community mark") == std::string::npos) traps.push_back(l);
            return true;
        })) << trapd->out();
        // The order in which the targets are served and the receiver reads its sockets is not
        // fixed. Sorting makes the result comparable.
        std::sort(traps.begin(), traps.end());
        return traps;
    };
    // The beginnings of the lines as the receiver's format prints them: security details, trap
    // number and sender's address. SNMPv1 carries the generic trap 4, authenticationFailure, in
    // its header; the newer versions show 0 there and name the trap in a variable.
    const std::string v1 = "TRAP TRAP, SNMP v1, community trapcomm|4|UDP: [127.0.0.1]",
                      v2 = "TRAP TRAP2, SNMP v2c, community trapcomm|0|UDP: [127.0.0.1]",
                      v3 = "TRAP TRAP2, SNMP v3, user shades, context |0|UDP/IPv6: [::1]";
    // Reduces each trap line to the prefix it matches, so a round can be compared with a short
    // list of versions. For the newer versions it also checks the OID of the authentication
    // failure, which the prefix does not contain.
    auto kinds = [&](const std::vector<std::string> &traps) {
        std::vector<std::string> k;
        for (const auto &t : traps) {
            for (const auto &want : {v1, v2, v3}) {
                if (t.rfind(want, 0) == 0) k.push_back(want);
            }
            if (t.find("TRAP2") != std::string::npos) {
                EXPECT_NE(t.find("OID: iso.3.6.1.6.3.1.1.5.5"), std::string::npos) << t;
            }
        }
        // A line that matches none of the three prefixes adds nothing to the list. The comparison
        // of sizes makes such a line a failure.
        EXPECT_EQ(k.size(), traps.size()) << ::testing::PrintToString(traps);
        std::sort(k.begin(), k.end());
        return k;
    };
    EXPECT_EQ(kinds(provoke()), (std::vector<std::string>{v2, v3})) << "snmpTrapOID.0 is outside the SNMPv1 target's view";
    ASSERT_EQ(set_reason({named(vacm + ".5.2.1.6.2", "nv") + ".5.1.3.6.1.6", "i", "4"}), "");
    // After the view was widened by 1.3.6.1.6 it covers both the uptime and the trap's OID, and
    // the three targets are all served.
    EXPECT_EQ(kinds(provoke()), (std::vector<std::string>{v1, v2, v3}));
    ASSERT_EQ(set_reason({named(nt + ".5", "n2"), "i", "2"}), "");
    EXPECT_EQ(kinds(provoke()), (std::vector<std::string>{v1, v3})) << "an inactive notify row";
    // Turns the SNMPv2c notify row back on in the same request that removes the community row. The
    // missing SNMPv2c trap in the next round can then be explained only by the community.
    ASSERT_EQ(set_reason({named(nt + ".5", "n2"), "i", "1", named(cm + ".8", "cx"), "i", "6"}), "");
    EXPECT_EQ(kinds(provoke()), (std::vector<std::string>{v3})) << "no community row fits";
    // The SNMPv3 target was still being served in the round before, so the empty result that
    // follows is due to this switch.
    ASSERT_EQ(set_reason({"1.3.6.1.2.1.11.30.0", "i", "2"}), "");
    EXPECT_TRUE(provoke().empty()) << "snmpEnableAuthenTraps 2";
}

}  // namespace snmpmibtest
