// The install-record tests' hub, qvxctl runs and record fixtures.
#include "ir_test_helper.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace irtest {

// Runs one real hub for a test suite and puts it back to a known state before each test.
// SetUpTestSuite starts it from irHubSeed and SetUp restores the version, injected faults, records
// and statement log. A test then runs the command through ctl and compares its output, the logged
// statements and the rows that rowsOf reads from each server's database file. The hub pointer and
// the two change flags are static, so tests share them and must run one after another. This name
// holds both kinds of quote, so it puts each of the quoting helpers to work.
const char *const kHostileServer = "R\"T'1";

namespace {

// Builds a SQLite literal by doubling single quotes; double quotes pass unchanged, so R"T'1
// becomes 'R"T''1'.
std::string irSqlQuote(const std::string &v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened reads as an empty string, so a run that wrote no trace gives an
// empty trace and no error.
std::string irReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rows differ in the columns that validationSql tests: RTOFF fails on JQONLINE and AGENT1 on
// PRODUCT, while RT622 passes both and differs only in its version.
std::string irHubSeed() {
    std::string seed =
        // The hub's own row is the one the hub writes (QVXHUB_VERSION gives its version).
        "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, JQONLINE) VALUES"
        " ('RT1', 'HUB', 'M', 'HS', '06.23.00', 'Y'),"
        " ('RT2', 'HUB', 'M', 'HS', '06.23.00', 'Y'), ('RT622', 'HUB', 'M', 'HS', '06.22.00', 'Y'),"
        " ('RTOFF', 'HUB', 'M', 'HS', '06.23.00', 'N'), (" + irSqlQuote(kHostileServer) + ", 'HUB', 'M', 'HS', '06.23.00', 'Y'),"
        // An agent beside the servers: online, but no monitoring server.
        " ('AGENT1', 'RT1', '', 'LZ', '06.23.00', 'Y');\n"
        "INSERT INTO TNODELST (NODE, NODETYPE, NODELIST) VALUES ('RT1', 'M', '*ALL_HBX'), ('RT2', 'M', '*ALL_HBX'),"
        " ('RTOFF', 'M', '*ALL_HBX'), ('RT622', 'M', '*ALL_HBX');\n";
    return seed;
}

} // namespace

const std::vector<std::string> &fixtureServers() {
    static const std::vector<std::string> servers{"HUB", "RT1", "RT2", "RT622", "RTOFF", kHostileServer};
    return servers;
}

std::vector<Record> standardRecords(const std::string &server) {
    if (server == "HUB") return {{"5655", "KUD", "06230000", "HVS", "1", "I", "IN", "hubrec"}};
    if (server == "RT1")
        return {{"5655", "KUD", "06230000", "HVS", "1", "I", "ME", "a$b"},
                {"5655", "KUD", "06230000", "HVS", "2", "E", "SE", "idver2"},
                {"5655", "KUD", "06230000", "OTH", "1", "E", "IN", "other"},
                {"5655", "KUX", "06230000", "HVS", "1", "M", "IN", "kux"},
                {"5530", "KUD", "06230000", "HVS", "1", "I", "ME", "option"}};
    if (server == "RT2")
        return {{"5655", "KUD", "06230000", "HVS", "1", "M", "IN", "done"},
                {"5655", "KUD", "06220000", "HVS", "1", "I", "SE", "older"}};
    if (server == "RT622") return {{"5655", "KUD", "06230000", "HVS", "1", "E", "ME", "rt622"}};
    if (server == "RTOFF") return {{"5655", "KUD", "06230000", "HVS", "1", "I", "ME", "offline"}};
    return {{"5655", "KUD", "06230000", "HVS", "1", "I", "ME", "hostile"}};
}

std::string dq(const std::string &value) {
    std::string q = "\"";
    for (char c : value) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// Must match the command's statement character for character. RT1 and RT2 give (NODE = "RT1" OR
// NODE = "RT2"), followed by the product and online conditions.
std::string validationSql(const std::vector<std::string> &names) {
    std::string sql = "SELECT NODE FROM JQSRV.INODESTS WHERE (";
    bool first = true;
    for (const std::string &n : names) {
        if (n.size() > 32) continue;
        sql += (first ? "NODE = " : " OR NODE = ") + dq(n);
        first = false;
    }
    // With no name kept, the condition stays without a value, as (NODE =); the test that names
    // only a 33-character server expects this text and a server exception.
    if (first) sql += "NODE =";
    return sql + ") AND PRODUCT = \"HS\" AND JQONLINE = 'Y'";
}

std::string rowText(const Record &r) {
    return r.grpid + "|" + r.product + "|" + r.prodver + "|" + r.id + "|" + r.idver + "|" + r.seedstate + "|" + r.state +
           "|" + r.status;
}

void expectRecords(InstallRecordHub &h, const std::vector<std::pair<std::string, std::vector<std::string>>> &changed) {
    for (const std::string &server : fixtureServers()) {
        std::vector<std::string> want;
        for (const Record &r : standardRecords(server)) want.push_back(rowText(r));
        // An entry replaces the server's whole expected list, so it has to hold the unchanged rows
        // too, in the order they were written.
        for (const auto &c : changed)
            if (c.first == server) want = c.second;
        EXPECT_EQ(h.rowsOf(server), want) << server;
    }
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
// and opens it again: R"T'1 becomes 'R"T'\''1'.
std::string shQuote(const std::string &value) {
    std::string q = "'";
    for (char c : value) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void InstallRecordHub::SetUpTestSuite() {
    std::vector<dptest::SqlHub::SeedAt> at;
    for (const std::string &server : fixtureServers())
        at.push_back({server == "HUB" ? "*HUB" : server, "SELECT 1;"});
    // Set only while the hub is constructed, so that programs the tests start later do not inherit
    // it.
    setenv("QVXHUB_VERSION", "06.23.00", 1);
    hub_ = new dptest::SqlHub(irHubSeed(), at);
    unsetenv("QVXHUB_VERSION");
}

void InstallRecordHub::TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
}

void InstallRecordHub::SetUp() {
    ASSERT_TRUE(hub_->ok()) << hub_->error();
    // Undone only where a case changed it: each qvxhub ctl and each write of the hub's
    // database costs a process or a wait for the disk.
    if (hubVersionChanged_) setHubVersion("06.23.00");
    // Cleared after the call, because setHubVersion sets the flag itself.
    hubVersionChanged_ = false;
    if (injected_) {
        hubCtl("fail 0");
        hubCtl("mirror off");
    }
    // hubCtl sets this flag as well; clearing it before the two calls would make every later SetUp
    // run them again.
    injected_ = false;
    for (const std::string &server : fixtureServers()) seedRecords(server, standardRecords(server));
    // Comes last, so that nothing the reset did can show up among a test's statements.
    hub_->clearStatements();
}

// Writes straight into the server's database file while the hub is running, without passing
// through the hub.
void InstallRecordHub::seedRecords(const std::string &server, const std::vector<Record> &records) {
    std::string file = hub_->home() + "/applprops/" + dptest::serverDbFile(server == "HUB" ? "" : server);
    sqlite3 *db = nullptr;
    // Without the create flag a wrong path fails here instead of leaving a new, empty database
    // behind.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
    // The hub may hold a lock on the file, so a write waits up to 10 seconds before it fails as
    // busy.
    sqlite3_busy_timeout(db, 10000);
    // The fixture's own writes need not wait for the disk.
    std::string sql = "PRAGMA synchronous = OFF; BEGIN; DELETE FROM TAPPLPROPS;";
    for (const Record &r : records)
        sql += " INSERT INTO TAPPLPROPS (GRPID, PRODUCT, PRODVER, ID, IDVER, SEEDSTATE, STATE, STATUS) VALUES (" +
               irSqlQuote(r.grpid) + ", " + irSqlQuote(r.product) + ", " + irSqlQuote(r.prodver) + ", " +
               irSqlQuote(r.id) + ", " + irSqlQuote(r.idver) + ", " + irSqlQuote(r.seedstate) + ", " +
               irSqlQuote(r.state) + ", " + irSqlQuote(r.status) + ");";
    // One transaction keeps other readers from seeing the table half filled. If an insert fails,
    // the commit is not reached and closing the connection rolls everything back.
    sql += " COMMIT;";
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// When sqlite3 fails, its message comes back as a single "error:" row, so the comparison fails and
// shows the reason.
std::vector<std::string> InstallRecordHub::rowsOf(const std::string &server) {
    std::string file = hub_->home() + "/applprops/" + dptest::serverDbFile(server == "HUB" ? "" : server);
    std::string out = hub_->home() + "/../rows.out";
    // The statement stands in double quotes for the shell, so it must hold no double quote, dollar
    // sign or backquote.
    std::string cmd = "sqlite3 -readonly -batch " + shQuote(file) +
                      " \"SELECT GRPID, PRODUCT, rtrim(PRODVER), ID, rtrim(IDVER), SEEDSTATE, STATE, STATUS"
                      " FROM TAPPLPROPS ORDER BY rowid\" > " + shQuote(out) + " 2>&1";
    std::vector<std::string> rows;
    if (std::system(cmd.c_str()) != 0) return {"error: " + irReadAll(out)};
    std::istringstream in(irReadAll(out));
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

void InstallRecordHub::setHubVersion(const std::string &version) {
    hubVersionChanged_ = true;
    hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = " + irSqlQuote(version) + " WHERE NODE = 'HUB'");
}

CtlRun InstallRecordHub::ctl(const std::vector<std::string> &args, const std::string &input, bool trace,
                             const std::string &env) {
    std::string dir = hub_->home() + "/..";
    // The temporary stream is closed at the end of this statement, so the input is complete before
    // the shell opens it.
    std::ofstream(dir + "/ctl.in", std::ios::binary) << input;
    std::string tracePath = dir + "/ctl.trace";
    // Removes the trace of an earlier run, which would otherwise be read as this one's.
    std::remove(tracePath.c_str());
    std::string cmd = trace ? "YWN_TRC1=" + shQuote("ERROR > " + tracePath) + " " : std::string("YWN_TRC1=NONE ");
    // env goes in unquoted so that the shell sees assignments; the caller quotes the values with
    // shQuote.
    cmd += env + " " DP_QVXCTL;
    for (const std::string &a : args) cmd += " " + shQuote(a);
    cmd += " < " + shQuote(dir + "/ctl.in") + " > " + shQuote(dir + "/ctl.out") + " 2> " + shQuote(dir + "/ctl.err");
    CtlRun run;
    int st = std::system(cmd.c_str());
    // -1 cannot equal an exit status, so a run that did not exit normally fails the status check.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.out = irReadAll(dir + "/ctl.out");
    run.err = irReadAll(dir + "/ctl.err");
    if (trace) run.trace = irReadAll(tracePath);
    return run;
}

void InstallRecordHub::hubCtl(const std::string &words) {
    // Set before the command runs, so the next SetUp clears the injection even if this call
    // reports a failure.
    injected_ = true;
    std::string cmd = std::string(DP_QVXHUB) + " ctl --home " + shQuote(hub_->home()) + " " + words + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<dptest::LoggedStatement> InstallRecordHub::commandLogged() {
    std::vector<dptest::LoggedStatement> out;
    for (const dptest::LoggedStatement &s : hub_->logged()) {
        const std::string &r = s.received;
        // Matches by the start of the text. The validation statement begins with WHERE ( and not
        // WHERE JQONLINE, so it is kept.
        if (r.rfind("SELECT NODE FROM JQSRV.TNODELST", 0) == 0 || r.rfind("SELECT VERSION FROM JQSRV.INODESTS", 0) == 0 ||
            r.rfind("SELECT NODE, NODELIST FROM JQSRV.TNODELST", 0) == 0 ||
            r.rfind("SELECT NODE FROM JQSRV.INODESTS WHERE JQONLINE", 0) == 0)
            continue;
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> InstallRecordHub::commandStatements() {
    std::vector<std::string> out;
    for (const dptest::LoggedStatement &s : commandLogged()) out.push_back(s.received);
    return out;
}

} // namespace irtest
