// SNMP polling groups against a real snmpd on 127.0.0.1 and ::1: rows of table walks and
// scalar groups agree with net-snmp's tools, and the set-up's failures give their codes.
#include "snmpqueryclass.h"

#include "configmap.h"
#include "metadata.h"
#include "threadpool.h"

#include "resultinstance.h"
#include "resultmetric.h"
#include "snmpasync.h"
#include "snmpd_peer.h"
#include "snmpquerymetric.h"
#include "snmprecord.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace snmpgrouptest {

// The environment keeps the entry text itself: replaced entries stay reachable here.
void putSetting(const std::string &name, const std::string &value) {
    // The vector is created once and nothing deletes it, so code that reads the environment during
    // exit does not meet freed text.
    static auto *entries = new std::vector<char *>();
    // Each call stores a fresh copy and leaves earlier ones alone: setting one name three times
    // leaves three strings in the vector.
    entries->push_back(strdup((name + "=" + value).c_str()));
    SVC1_PutEnv(entries->back());
}

// One attribute of a group under test. PollingGroup looks at index only when oid is null, so the
// tests give walked columns -1 there and index attributes the position, counted from 0, of their
// part of the row's index.
struct ColumnSpec {
    const char *name;
    const char *oid;  // none: an index attribute
    int32_t index;
    RAW_METRIC_TYPE type;
};

// A group of the given columns and index types, its hook calls forwarded while it lives.
struct PollingGroup {
    std::unique_ptr<SNMPQueryClass> group;
    // Columns join the group in the order given, and the expected rows in the tests are written in
    // that same order, so moving a column here means moving its cell there.
    PollingGroup(const std::vector<ColumnSpec> &columns, const std::vector<const char *> &indexTypes, bool table) {
        group = std::make_unique<SNMPQueryClass>("TST", "TESTGROUP", "testgroup", table);
        for (const auto &c : columns) {
            // The metric goes to the group as a raw pointer, and nothing in this struct deletes
            // it.
            auto *metric = new SNMPQueryMetric();
            metric->setPortrexName(c.name);
            metric->setMetricName(c.name);
            metric->setRawMetricType(c.type);
            // The two forms of init make two kinds of attribute: an OID gives a walked column, a
            // number gives a part of the row's index.
            if (c.oid) metric->init(c.oid);
            else metric->init(c.index);
            group->addMetricObject(metric);
        }
        // Index parts are numbered from 0 in list order, and that number is what an index
        // attribute names in ColumnSpec::index. With {"INTEGER"} there is one part, position 0.
        int32_t position = 0;
        for (const char *type : indexTypes) group->addIndexObject(new SNMPIndex(position++, type, nullptr));
        // Forwarding starts last, when all metrics and indexes are in place, so that no answer
        // reaches a half-described group.
        snmprecord::forward_to_group(group.get(), true);
    }
    // The destructor body runs before the unique_ptr frees the group, so forwarding ends while the
    // group still exists and no pointer to a freed group is left in use.
    ~PollingGroup() { snmprecord::forward_to_group(group.get(), false); }

    // Every row of the new result set as "cell|cell|...".
    std::vector<std::string> rows() {
        // Rows are taken in list order and are not sorted here, so comparing the result with an
        // expected vector checks the order of the rows as well as their cells. An empty result set
        // gives an empty vector.
        std::vector<std::string> out;
        ListCursor cursor = group->getNewResultInstanceListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
            std::string text;
            ListCursor cells = row->getResultMetricList();
            for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
                auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
                // The bar depends on the text gathered so far, not on the cell itself, so a blank
                // cell after the index keeps its place: row 2 of the sparse table becomes
                // "2||name2|x2". The tests with blank cells therefore list the index attribute
                // first.
                if (!text.empty()) text += "|";
                // A null string pointer is what marks a cell as numeric. A missing STRING_DATA
                // cell has to hold an empty string, not null, to come out blank instead of as a
                // number.
                if (cell->getStringValue()) text += cell->getStringValue();
                else text += std::to_string(cell->getMetricValue64());
            }
            out.push_back(text);
        }
        return out;
    }
};

// A pass_persist script of snmpd serving the sparse table 1.3.6.1.4.1.57005.30.1: column 2
// holds rows 1-12, column 3 only the odd rows, column 6 every row but 7.
const char kSparseScript[] = R"(import sys
BASE = [1, 3, 6, 1, 4, 1, 57005, 30, 1, 1]
rows = {}
for r in range(1, 13):
    rows[(2, r)] = ("string", "name%d" % r)
    if r % 2: rows[(3, r)] = ("integer", str(r * 10))
    if r != 7: rows[(6, r)] = ("string", "x%d" % r)
table = sorted((BASE + [c, r], v) for (c, r), v in rows.items())
def parse(t): return [int(x) for x in t.strip().lstrip('.').split('.') if x]
def out(oid, v):
    sys.stdout.write("." + ".".join(map(str, oid)) + "\n" + v[0] + "\n" + v[1] + "\n")
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "PING": sys.stdout.write("PONG\n")
    elif cmd in ("get", "getnext"):
        oid = parse(sys.stdin.readline())
        hit = [(o, v) for o, v in table if (o == oid if cmd == "get" else o > oid)]
        if hit: out(*hit[0])
        else: sys.stdout.write("NONE\n")
    elif cmd == "set":
        sys.stdin.readline(); sys.stdin.readline(); sys.stdout.write("not-writable\n")
    elif cmd == "": break
    sys.stdout.flush()
)";

// The table's MIB module, for snmptable.
const char kSparseMib[] = R"(SPARSE-TEST-MIB DEFINITIONS ::= BEGIN

sparseTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF SparseEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "A table whose columns 3 and 6 skip rows."
    ::= { iso 3 6 1 4 1 57005 30 1 }

sparseEntry OBJECT-TYPE
    SYNTAX      SparseEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "A row."
    INDEX       { sparseIndex }
    ::= { sparseTable 1 }

SparseEntry ::= SEQUENCE { sparseIndex INTEGER, sparseName OCTET STRING, sparseOdd INTEGER, sparseMost OCTET STRING }

sparseIndex OBJECT-TYPE
    SYNTAX      INTEGER
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "The row number."
    ::= { sparseEntry 1 }

sparseName OBJECT-TYPE
    SYNTAX      OCTET STRING
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Every row."
    ::= { sparseEntry 2 }

sparseOdd OBJECT-TYPE
    SYNTAX      INTEGER
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Odd rows only."
    ::= { sparseEntry 3 }

sparseMost OBJECT-TYPE
    SYNTAX      OCTET STRING
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Every row but 7."
    ::= { sparseEntry 6 }

END
)";

// Polls one snmpd that is started for the whole suite. The groups read their settings from the
// process environment, which outlives a test, so each test calls target() and, for SNMPv3, writes
// the user's settings before it collects. The sparse table's script and MIB module lie in a
// temporary folder that lives as long as the suite.
class SnmpdPollingGroup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Leaving here keeps peer null, which SetUp turns into a skip of each test, so a machine
        // without net-snmp does not report failures.
        if (!snmppeer::have("snmpd") || !snmppeer::have("snmpwalk")) return;
        // A short wait and a single resend keep the cases that get no answer down to a few
        // seconds. They are set before any group of this suite is built.
        putSetting("VEV_SNMP_RESPONSE_TIMEOUT", "1");
        putSetting("VEV_SNMP_MAX_RETRIES", "1");
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/snmpgroup_sparse_XXXXXX";
        dir = mkdtemp(pattern);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the script before snmpd can be asked to run it.
        std::ofstream(dir + "/sparse.py") << kSparseScript;
        mkdir((dir + "/mibs").c_str(), 0700);
        std::ofstream(dir + "/mibs/SPARSE-TEST-MIB.txt") << kSparseMib;
        // With pass_persist snmpd keeps one script process running and talks to it over stdin and
        // stdout, which is why the script flushes after each command: an answer left in its buffer
        // would look like silence.
        peer = new snmppeer::Snmpd({}, 0, "pass_persist .1.3.6.1.4.1.57005.30 /usr/bin/python3 " + dir + "/sparse.py\n");
    }
    static void TearDownTestSuite() {
        // snmpd ends before the folder goes, because the script that it runs is stored there.
        delete peer;
        peer = nullptr;
        // After a failure the folder stays, so the script and the module can be run by hand.
        // Failed() covers the whole test program, not just this suite. dir is empty when the suite
        // was skipped, and then there is nothing to remove.
        if (!dir.empty() && !::testing::UnitTest::GetInstance()->Failed()) std::filesystem::remove_all(dir);
        dir.clear();
    }
    static std::string dir;
    void SetUp() override {
        // The skip must come before the next check, which calls through peer.
        if (!peer) GTEST_SKIP() << "snmpd or snmpwalk is not installed";
        ASSERT_TRUE(peer->up()) << "snmpd does not answer";
    }
    // Writes host, port, version and community together. The community goes back to its plain
    // value on every call, so a test that needs another one has to set it after this call, as
    // FailuresGiveTheirCodes does.
    static void target(const char *host, uint16_t port, const char *version) {
        putSetting("SNMP_HOST", host);
        putSetting("SNMP_PORT", std::to_string(port));
        putSetting("SNMP_VERSION", version);
        putSetting("SNMP_COMMUNITY", "public");
    }
    // "OID value" lines of snmpwalk -On -Oq over v2c, the OIDs without their leading dot.
    static std::map<std::string, std::string> walk(const char *oid, bool v6) {
        // The map is ordered by the OID as text, which puts a row ending in .10 before the one
        // ending in .2. Callers that compare rows must bring them into numeric order themselves.
        std::map<std::string, std::string> out;
        std::istringstream lines(peer->tool({"snmpwalk", "-v2c", "-c", "public", "-On", "-Oq", "-Oe",
                                             peer->target(v6), oid}));
        for (std::string line; std::getline(lines, line);) {
            // A line without a blank has no value to store and is passed over.
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            std::string value = line.substr(space + 1);
            // Just the outer pair of quotes goes: "lo" with its quotes has four characters and
            // leaves the two between them. The length check keeps a single quote character from
            // counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // The length leaves out the leading dot: in ".1.3 x" the blank is at 4, so three
            // characters from position 1 give "1.3".
            out[line.substr(1, space - 1)] = value;
        }
        return out;
    }
    static snmppeer::Snmpd *peer;
};
snmppeer::Snmpd *SnmpdPollingGroup::peer = nullptr;
std::string SnmpdPollingGroup::dir;

// The ifTable walk gives one row per interface: the index attribute and ifIndex agree, and
// ifDescr is snmpwalk's; the same over v1, v2c and v3 (authPriv) and both families.
TEST_F(SnmpdPollingGroup, IfTableRowsAgreeWithSnmpwalk) {
    for (bool v6 : {false, true}) {
        // snmpwalk always asks over v2c, whichever version the group uses below, so a single walk
        // per address family is the reference for all three versions.
        const auto descr = walk("1.3.6.1.2.1.2.2.1.2", v6);
        // Without this check a walk that returned nothing would agree with a group that collected
        // nothing.
        ASSERT_FALSE(descr.empty());
        std::vector<std::string> expected;
        for (const auto &[oid, value] : descr) {
            // The prefix ends in a dot, so just the interface number is left. An interface 1
            // called lo gives the expected row "1|1|lo".
            const std::string index = oid.substr(strlen("1.3.6.1.2.1.2.2.1.2."));
            expected.push_back(index + "|" + index + "|" + value);
        }
        // The map delivers 10 before 2, while an SNMP walk returns rows in numeric order. stoul
        // stops at the first character that is no digit, so "10|10|eth0" is compared as 10.
        std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
            return std::stoul(a) < std::stoul(b);
        });
        for (const char *version : {"snmpV1", "snmpV2", "snmpV3"}) {
            const std::string what = std::string(version) + (v6 ? " ::1" : " 127.0.0.1");
            target(v6 ? "::1" : "127.0.0.1", peer->port(), version);
            // The user's settings are written for v1 and v2c too, which have no users. Just the
            // snmpV3 round depends on them.
            putSetting("SNMP_USER_NAME", "md5des");
            putSetting("SNMP_AUTH_PASSWORD", "authpass1");
            putSetting("SNMP_PRIV_PASSWORD", "privpass1");
            putSetting("SNMP_SECURITY_LEVEL", "authPriv");
            putSetting("SNMP_AUTH_PROTOCOL", "MD5");
            putSetting("SNMP_PRIV_PROTOCOL", "DES");
            PollingGroup g({{"Index", nullptr, 0, NUMERIC_DATA},
                            {"ifIndex", "1.3.6.1.2.1.2.2.1.1", -1, NUMERIC_DATA},
                            {"ifDescr", "1.3.6.1.2.1.2.2.1.2", -1, STRING_DATA}},
                           {"INTEGER"}, true);
            // The rows are read straight after this call, so it must have waited for the answers
            // of the whole walk before it returns.
            g.group->internalCollectData(nullptr);
            EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE) << what;
            EXPECT_EQ(g.rows(), expected) << what;
        }
    }
}

// A sparse table whose first listed column (3) holds only the odd rows: every row comes,
// each column's missing cells blank, as snmptable shows the table.
TEST_F(SnmpdPollingGroup, SparseFirstColumnRowsEqualSnmptable) {
    // The reference is what snmptable prints from the same script, so a change to the script's
    // cells needs no second change here, apart from the row count below.
    std::vector<std::string> expected;
    std::istringstream lines(peer->tool({"snmptable", "-M", dir + "/mibs", "-m", "SPARSE-TEST-MIB", "-v2c", "-c",
                                         "public", "-Ci", "-CH", "-Cf", "|", peer->target(false),
                                         "SPARSE-TEST-MIB::sparseTable"}));
    for (std::string line; std::getline(lines, line);) {
        // index|name|odd|most, a missing cell "?", texts quoted
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '|');) {
            if (cell == "?") cell.clear();
            if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
            cells.push_back(cell);
        }
        // getline yields no field after a final separator, but snmptable prints a missing last
        // cell as "?", so row 7, which has no column 6, still splits into four. Any other line,
        // such as a message, stops the test here.
        ASSERT_EQ(cells.size(), 4u) << line;
        // The cells are put into the group's column order: Index, Odd, Name, Most. Row 2 is split
        // into 2, name2, blank and x2, and becomes "2||name2|x2"; row 1 becomes "1|10|name1|x1".
        expected.push_back(cells[0] + "|" + cells[2] + "|" + cells[1] + "|" + cells[3]);
    }
    ASSERT_EQ(expected.size(), 12u);
    target("127.0.0.1", peer->port(), "snmpV2");
    // Odd stands before Name, so a collector that took its set of rows from the first walked
    // column would return six rows instead of twelve. Odd is STRING_DATA although snmpd sends an
    // integer, so that a missing cell can be blank and is not printed as a number.
    PollingGroup g({{"Index", nullptr, 0, NUMERIC_DATA},
                    {"Odd", "1.3.6.1.4.1.57005.30.1.1.3", -1, STRING_DATA},
                    {"Name", "1.3.6.1.4.1.57005.30.1.1.2", -1, STRING_DATA},
                    {"Most", "1.3.6.1.4.1.57005.30.1.1.6", -1, STRING_DATA}},
                   {"INTEGER"}, true);
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), expected);
}

// nsExtendOutput1Table's string index and a scalar group of sysName, sysObjectID and
// snmpEngineBoots.
TEST_F(SnmpdPollingGroup, StringIndexAndScalarGroup) {
    target("127.0.0.1", peer->port(), "snmpV2");
    {
        // This group lives in a block of its own, so its forwarding has ended before the scalar
        // group starts its own.
        PollingGroup g({{"Name", nullptr, 0, STRING_DATA},
                        {"Output", "1.3.6.1.4.1.8072.1.3.2.3.1.1", -1, STRING_DATA},
                        {"Result", "1.3.6.1.4.1.8072.1.3.2.3.1.4", -1, NUMERIC_DATA}},
                       {"VARIABLE_STRING"}, true);
        g.group->internalCollectData(nullptr);
        EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE);
        // The first cell has no column behind it: the name is read back from the row's OID, where
        // a string of variable length is written as its length and then its character codes,
        // 5.104.101.108.108.111 for hello.
        EXPECT_EQ(g.rows(), std::vector<std::string>{"hello|hello world|0"});
    }
    // A scalar group is no table and has no index types. Its OIDs leave out the final .0, and its
    // three objects come back as the cells of one row.
    PollingGroup g({{"sysName", "1.3.6.1.2.1.1.5", -1, STRING_DATA},
                    {"sysObjectID", "1.3.6.1.2.1.1.2", -1, STRING_DATA},
                    {"boots", "1.3.6.1.6.3.10.2.1.2", -1, NUMERIC_DATA}},
                   {}, false);
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE);
    const auto name = walk("1.3.6.1.2.1.1.5", false);
    const auto objectId = walk("1.3.6.1.2.1.1.2", false);
    const auto boots = walk("1.3.6.1.6.3.10.2.1.2", false);
    // Each walk must give exactly one line, since begin() is dereferenced below and an empty map
    // has no first element.
    ASSERT_EQ(name.size(), 1u);
    ASSERT_EQ(objectId.size(), 1u);
    ASSERT_EQ(boots.size(), 1u);
    // walk() takes the leading dot off the key but not off the value. An OID printed as a value
    // has one too, and the group's text is expected without it.
    std::string oid = objectId.begin()->second;
    if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);
    EXPECT_EQ(g.rows(), std::vector<std::string>{name.begin()->second + "|" + oid + "|" + boots.begin()->second});
}

// The set-up's and the walk's outcomes as error codes.
TEST_F(SnmpdPollingGroup, FailuresGiveTheirCodes) {
    const std::vector<ColumnSpec> columns = {{"ifDescr", "1.3.6.1.2.1.2.2.1.2", -1, STRING_DATA}};
    // A null oid keeps the ifDescr column, and silentPort puts a socket of the test in snmpd's
    // place. name is more than a label: two of the names are compared below to choose an overlong
    // setting, so renaming those cases means changing the strcmp calls too.
    struct Case {
        const char *name;
        const char *host;
        bool silentPort;
        const char *version;
        const char *authPassword;
        const char *oid;
        PERF_OBJECT_ERROR_CODE expected;
    } cases[] = {
        {"no host", "", false, "snmpV2", "authpass1", nullptr, NO_HOSTNAME},
        {"unresolvable name", "no-such-host.invalid", false, "snmpV2", "authpass1", nullptr,
         HOST_NAME_RESOLUTION_FAILED},
        {"wrong v3 password", "127.0.0.1", false, "snmpV3", "wrongpass1", nullptr, AUTHENTICATION_FAILED},
        {"silent port", "127.0.0.1", true, "snmpV2", "authpass1", nullptr, NO_RESPONSE_RECEIVED},
        {"empty table", "127.0.0.1", false, "snmpV2", "authpass1", "1.3.6.1.2.1.999.1.1", NO_INSTANCES_RETURNED},
        {"300-character community", "127.0.0.1", false, "snmpV2", "authpass1", nullptr, GENERIC_ERROR},
        {"40-character user", "127.0.0.1", false, "snmpV3", "authpass1", nullptr, GENERIC_ERROR},
    };
    for (const auto &c : cases) {
        int silent = -1;
        uint16_t port = peer->port();
        if (c.silentPort) {
            // The socket is bound but never read. The kernel takes the datagrams in and sends no
            // "port unreachable", so the group meets silence and not a refused port.
            silent = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            socklen_t length = sizeof a;
            // bind was given port 0, for which the system picks a free one. This call writes the
            // chosen port into a.
            getsockname(silent, reinterpret_cast<sockaddr *>(&a), &length);
            port = ntohs(a.sin_port);
        }
        target(c.host, port, c.version);
        // This has to follow target(), which has just set the plain community.
        if (strcmp(c.name, "300-character community") == 0) putSetting("SNMP_COMMUNITY", std::string(300, 'c'));
        // SNMPv3 allows a user name of at most 32 octets, so one of 40 has to be turned down, and
        // the case expects GENERIC_ERROR for it.
        putSetting("SNMP_USER_NAME", strcmp(c.name, "40-character user") == 0 ? std::string(40, 'u') : "md5user");
        putSetting("SNMP_AUTH_PASSWORD", c.authPassword);
        putSetting("SNMP_PRIV_PASSWORD", c.authPassword);
        putSetting("SNMP_SECURITY_LEVEL", "authNoPriv");
        putSetting("SNMP_AUTH_PROTOCOL", "MD5");
        // Each case works on a copy, so the OID of the empty table does not carry over to the
        // cases after it.
        std::vector<ColumnSpec> these = columns;
        if (c.oid) these[0].oid = c.oid;
        PollingGroup g(these, {}, true);
        g.group->internalCollectData(nullptr);
        EXPECT_EQ(g.group->getPerfErrorCode(), c.expected) << c.name;
        EXPECT_TRUE(g.rows().empty()) << c.name;
        // The socket stays open until the collection is over. Closed earlier, its port would start
        // to answer with ICMP errors.
        if (silent >= 0) close(silent);
    }
}

// A run-time update of the password (reset) between cycles: the next cycle polls with it.
TEST_F(SnmpdPollingGroup, ResetTakesNewSettings) {
    target("127.0.0.1", peer->port(), "snmpV3");
    putSetting("SNMP_USER_NAME", "shauser");
    putSetting("SNMP_AUTH_PASSWORD", "wrongpass2");
    putSetting("SNMP_SECURITY_LEVEL", "authNoPriv");
    putSetting("SNMP_AUTH_PROTOCOL", "SHA");
    // One group is used for the whole test, so the later success has to come from reset() and not
    // from a newly built object.
    PollingGroup g({{"sysName", "1.3.6.1.2.1.1.5", -1, STRING_DATA}}, {}, false);
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.group->getPerfErrorCode(), AUTHENTICATION_FAILED);
    // The new password is in the environment before reset(), so the set-up that follows can no
    // longer find the old one.
    putSetting("SNMP_AUTH_PASSWORD", "shapassword");
    g.group->reset();
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows().size(), 1u);
    g.group->reset();
    g.group->reset();  // a second reset retires the first retired session
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.rows().size(), 1u);
}

// Run-time updates (resets) while cycles walk: every cycle ends with snmpd's rows or a clean
// code, and the sessions retired meanwhile are ended without harm to the walk in flight.
TEST_F(SnmpdPollingGroup, ResetsDuringCycles) {
    target("127.0.0.1", peer->port(), "snmpV2");
    PollingGroup g({{"ifDescr", "1.3.6.1.2.1.2.2.1.2", -1, STRING_DATA}}, {}, true);
    // The count is taken before the updater starts and serves as the upper bound for a disturbed
    // cycle and as the exact count for the last one.
    const size_t interfaces = walk("1.3.6.1.2.1.2.2.1.2", false).size();
    std::atomic<bool> done{false};
    // The updater calls nothing but reset(); collecting and reading rows stay on the test's
    // thread. The pause of 2 ms lets resets fall at various points of a walk and still leaves the
    // walks time to advance.
    std::thread updater([&] {
        while (!done.load()) {
            g.group->reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Inside this loop the checks are EXPECT and not ASSERT: a fatal one would return while the
    // updater is still joinable, and the destructor of a joinable std::thread ends the program.
    for (int cycle = 0; cycle < 20; ++cycle) {
        g.group->internalCollectData(nullptr);
        const auto code = g.group->getPerfErrorCode();
        // A walk cut short by a reset may have no rows, or fewer than there are interfaces. Codes
        // for a time-out or a failed authentication are not accepted.
        EXPECT_TRUE(code == OBJECT_ACTIVE || code == NO_INSTANCES_RETURNED) << code;
        EXPECT_LE(g.rows().size(), interfaces);
    }
    done = true;
    // The join comes before the last cycle, so that no reset can disturb it and the full number of
    // rows can be asked for. The thread also holds g by reference and must end before g does.
    updater.join();
    g.group->internalCollectData(nullptr);
    EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows().size(), interfaces);
}

// No trace at any level holds a community or a password.
TEST_F(SnmpdPollingGroup, TraceHoldsNoSecret) {
    char path[] = "/tmp/snmpgroup-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used here for its unique name. The trace opens the path itself, so the descriptor
    // is not needed.
    close(fd);
    // Tracing starts before the first group is built, so the reading of the settings is traced as
    // well as the poll.
    ASSERT_EQ(TRC1_Set(("ALL > " + std::string(path)).c_str()), 0);
    for (const char *version : {"snmpV2", "snmpV3"}) {
        target("127.0.0.1", peer->port(), version);
        putSetting("SNMP_USER_NAME", "md5des");
        putSetting("SNMP_AUTH_PASSWORD", "authpass1");
        putSetting("SNMP_PRIV_PASSWORD", "privpass1");
        putSetting("SNMP_SECURITY_LEVEL", "authPriv");
        putSetting("SNMP_AUTH_PROTOCOL", "MD5");
        putSetting("SNMP_PRIV_PROTOCOL", "DES");
        PollingGroup g({{"sysName", "1.3.6.1.2.1.1.5", -1, STRING_DATA}}, {}, false);
        g.group->internalCollectData(nullptr);
        EXPECT_EQ(g.group->getPerfErrorCode(), OBJECT_ACTIVE) << version;
    }
    putSetting("SNMP_COMMUNITY", "");
    // The trace is turned away from the file before the file is read.
    TRC1_Restore();
    std::ifstream in(path);
    std::stringstream trace;
    trace << in.rdbuf();
    // The text is in memory by now. Removing the file before the checks means that none is left
    // behind when one of them fails.
    unlink(path);
    // This shows that the set-up did write to the trace. An empty file would pass the search below
    // without proving anything.
    EXPECT_NE(trace.str().find("Host: 127.0.0.1"), std::string::npos);
    // The search is for plain substrings, so a trace line with the word "public" in any other
    // sense would fail the test too.
    for (const char *secret : {"public", "authpass1", "privpass1"})
        EXPECT_EQ(trace.str().find(secret), std::string::npos) << secret;
}

// The hook for a request the group does not wait for, or without a caller, stores nothing.
TEST(SnmpPollingGroupHook, AnswersItsCollectorNoLongerWaitsForLeaveNothing) {
    SNMPQueryClass group("TST", "TESTGROUP", "testgroup", true);
    // A null group gives -1, and a group that has no request 7 outstanding gives 201. The other
    // arguments are null, so both answers must come without them.
    EXPECT_EQ(snmpPollingGroupResponse(7, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(snmpPollingGroupResponse(7, nullptr, nullptr, &group), 201);
    EXPECT_EQ(group.getNewResultInstanceCount(), 0);
    const struct {
        int rc;
        PERF_OBJECT_ERROR_CODE code;
    } codes[] = {{0, OBJECT_ACTIVE},   {200, OBJECT_ACTIVE},         {-65, AUTHENTICATION_FAILED},
                 {-63, AUTHENTICATION_FAILED}, {-18, NO_RESPONSE_RECEIVED}, {-1, GENERIC_ERROR}, {-77, GENERIC_ERROR}};
    for (const auto &c : codes) {
        // One group takes all the codes in turn, so each call has to replace what the one before
        // it left, whether that was good or bad.
        group.setErrorCodeFromRC(c.rc);
        EXPECT_EQ(group.getPerfErrorCode(), c.code) << c.rc;
    }
}

} // namespace snmpgrouptest

namespace snmpdelaytest {

// The send delay factor is the group's own setting: a subnode copy takes its subnode's
// variable (the agent's where its subnode has none), the group from the agent description the
// configuration property.
TEST(SnmpPollingGroupSettings, SendDelayFactorOfASubnodeCopyIsItsOwn) {
    TRC1_Set("ERROR > /dev/null");
    // No SNMP_HOST anywhere: the other tests of the program leave theirs in the environment.
    SVC1_UnsetEnv("SNMP_HOST");
    // Both globals are shared with the rest of the test program, so they are saved here and put
    // back at the end.
    ConfigMapAgent *savedMap = configMap;
    ThreadPool *savedPool = threadPool;
    configMap = new ConfigMapAgent();
    configMap->initializeLocalMap();
    configMap->setEnvProperty("ZRB_PRODUCT_CODE", "K07", true, false);
    configMap->setEnvProperty("VEV_SNMP_SEND_DELAY_FACTOR", "40", true, false);
    const int alpha = configMap->addSection("DB", "alpha");
    const int beta = configMap->addSection("DB", "beta");
    ASSERT_GT(alpha, 0);
    ASSERT_GT(beta, 0);
    // Just alpha gets a value of its own. For beta the lookup finds nothing in its section and has
    // to end at the agent's 40.
    configMap->setSubnodeProperty("DB", alpha, "VEV_SNMP_SEND_DELAY_FACTOR", "250", false);
    // The pool is declared outside the block below, so the groups are destroyed while both globals
    // still point at living objects.
    ThreadPool pool(1);
    threadPool = &pool;
    {
        AttributeGroupMeta meta("K07", "Devices");
        meta.setSubnodeType(strdup("DB"));
        SNMPQueryClass group("K07", "Devices", "Devices", false);
        group.setAttributeGroupMeta(&meta);
        // No SNMP_HOST anywhere: each set-up ends after reading its factor.
        EXPECT_NE(group.completeInit(), 0);
        EXPECT_EQ(group.getSendDelayFactor(), 40);
        // The copies are made from a group that already holds 40, so alpha's 250 shows that
        // completeInit() reads the factor anew and does not keep the copied one.
        SNMPQueryClass alphaCopy(&group, "alpha"), betaCopy(&group, "beta");
        EXPECT_NE(alphaCopy.completeInit(), 0);
        EXPECT_EQ(alphaCopy.getSendDelayFactor(), 250);
        EXPECT_NE(betaCopy.completeInit(), 0);
        EXPECT_EQ(betaCopy.getSendDelayFactor(), 40) << "a subnode without the variable takes the agent's";
        // meta lives on this stack and is shared by the three groups through plain pointers. Once
        // it is detached, none of their destructors can act on it.
        alphaCopy.setAttributeGroupMeta(nullptr);
        betaCopy.setAttributeGroupMeta(nullptr);
        group.setAttributeGroupMeta(nullptr);
    }
    // The global is put back while pool still exists, so it never points at a destroyed object.
    threadPool = savedPool;
    delete configMap;
    configMap = savedMap;
}

} // namespace snmpdelaytest
