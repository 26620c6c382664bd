// wipeappprimestate through qvxctl against the fixture hub: the printed text, the exit
// status, the statements the hub read and every server's records afterwards.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace irtest {
namespace {

// Checks wipeappprimestate from start to end, mostly through a table of cases. For each WipeCase,
// runCase prepares the hub, runs the command and compares exit status, printed text, statements
// and records. The expected statements follow the command's stages: one validation of the named
// servers, a check on each valid server, one display of the records found unless forced, then a
// change on each server that had some. SetUp has to run between cases, as they share one hub.
// These conditions are common to the check, display and change statements, whose text must match
// exactly.
const std::string kWipeKind = " PRODUCT = \"KUD\" AND PRODVER = \"06230000\" AND IDVER = \"1\"";

// Of the three statements, only this one tests SEEDSTATE, so it decides which servers go on to the
// display and the change. RT2 returns nothing here, as its matching record is already M.
std::string wipeCheck(const std::string &server) {
    return "SELECT PRODUCT, PRODVER FROM JQSRV.TAPPLPROPS AT (" + dq(server) + ") WHERE" + kWipeKind +
           " AND GRPID = '5655' AND ID = 'HVS' AND (SEEDSTATE = 'I' OR SEEDSTATE = 'E')";
}

// Takes a list already quoted and joined with commas, such as "HUB","RT1", because one statement
// covers all the servers; wipeCheck and wipeChange take one plain name and quote it themselves.
std::string wipeDisplay(const std::string &servers) {
    return "SELECT $NODENAME(), PRODUCT, PRODVER, ID, IDVER, SEEDSTATE, STATE, STATUS FROM JQSRV.TAPPLPROPS AT (" +
           servers + ") WHERE" + kWipeKind + " AND GRPID = '5655' AND ID = 'HVS'";
}

std::string wipeChange(const std::string &server) {
    return "UPDATE JQSRV.TAPPLPROPS AT (" + dq(server) + ") SET SEEDSTATE='M' WHERE GRPID = '5655' AND" + kWipeKind +
           " AND ID = 'HVS'";
}

// The Type column prints UD for a record whose PRODUCT is KUD, so the rows in the cases differ
// from the stored value.
const std::string kWipeHeader = "  Server  Type  Version   Id   Id version  Seed state  State  Status\n"
                                "  ------  ----  --------  ---  ----------  ----------  -----  ------\n";
const std::string kWipeShow = "QVXWP009I The seed state of these install records will be reset:\n";
// Has no line end. The answer comes from a file and is not echoed, so in the captured output
// kWipeDone follows directly on the same line.
const std::string kWipeAsk = "QVXWP010I Reset the seed state of these install records? (y/n) ";
const std::string kWipeDone = "QVXWP005I The seed state of the install records was reset.\n";

// RT1's first record once reset.
const std::vector<std::string> kRt1Reset = {
    "5655|KUD|06230000|HVS|1|M|ME|a$b", "5655|KUD|06230000|HVS|2|E|SE|idver2", "5655|KUD|06230000|OTH|1|E|IN|other",
    "5655|KUX|06230000|HVS|1|M|IN|kux", "5530|KUD|06230000|HVS|1|I|ME|option"};

// The cases fill the fields by position, so a new field in the middle shifts every case. An empty
// hubVersion or inject leaves the hub as SetUp made it, and an empty traced runs the command
// without a trace.
struct WipeCase {
    const char *name;
    std::vector<std::string> args; // after the keyword
    std::string input;
    std::string hubVersion, inject; // the hub's version, a `qvxhub ctl` injection
    int status;
    std::string out;
    // The complete list in the order sent; an extra, missing or reordered statement fails the
    // case.
    std::vector<std::string> statements;
    // Servers not named here must still hold their standard records, so an empty list asserts that
    // nothing was changed anywhere.
    std::vector<std::pair<std::string, std::vector<std::string>>> changed;
    std::string traced; // a text the error trace holds
};

class WipeAppPrimeState : public InstallRecordHub {
protected:
    void runCase(const WipeCase &c) {
        if (!c.hubVersion.empty()) setHubVersion(c.hubVersion);
        // In these cases the number after "fail" is two more than the failing statement's place in
        // the expected list: "fail 5" hits the third and "fail 7" the fifth. Statements that
        // commandLogged leaves out are therefore counted too, and a change in the look-ups before
        // the command shifts these numbers.
        if (!c.inject.empty()) hubCtl(c.inject);
        std::vector<std::string> args{"wipeappprimestate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CtlRun r = ctl(args, c.input, !c.traced.empty());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Compares what this run alone sent, since SetUp emptied the log. The record check below
        // reads the database files directly and adds nothing to it.
        EXPECT_EQ(commandStatements(), c.statements);
        expectRecords(*this, c.changed);
        if (!c.traced.empty()) {
            EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
        }
    }
};

TEST_F(WipeAppPrimeState, StagesAndTheirFailures) {
    const std::string v12 = validationSql({"RT1", "RT2"});
    // One character over the limit of 32, the shortest name that validationSql leaves out.
    const std::string name33(33, 'S');
    // The type is given in lower case on purpose of the comparison: the expected statements hold
    // KUD, so the cases also cover the change to upper case.
    const std::vector<std::string> kind{"-t", "kud", "-v", "06230000", "-i", "1"};
    // Appends to a copy, so kind stays the same for every case.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = kind;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // The validation lists servers as they were named, but the later stages take them in the order
    // HUB, RT1, RT622 whatever the order given. That is why "fail 7" with RT622 and RT1 hits
    // RT622. An answer of n and an input that ends at once both exit with 0 and send no change.
    // Status 1 marks a missing argument, 3 a hub that is too old, 4 a lost connection, 7 a server
    // exception, 9 nothing to work on and 11 a change that failed; with 1 and 3 no command
    // statement is sent.
    const WipeCase cases[] = {
        // Records on the first of two servers only: that one is shown, confirmed and reset.
        {"first of two", with({"-n", "RT1", "RT2"}), "y\n", "", "", 0,
         kWipeShow + kWipeHeader + "  RT1     UD    06230000  HVS  1           I           ME     a$b\n" + kWipeAsk + kWipeDone,
         {v12, wipeCheck("RT1"), wipeCheck("RT2"), wipeDisplay("\"RT1\""), wipeChange("RT1")},
         {{"RT1", kRt1Reset}}, ""},
        {"answered n", with({"-n", "RT1", "RT2"}), "n\n", "", "", 0,
         kWipeShow + kWipeHeader + "  RT1     UD    06230000  HVS  1           I           ME     a$b\n" + kWipeAsk,
         {v12, wipeCheck("RT1"), wipeCheck("RT2"), wipeDisplay("\"RT1\"")}, {}, ""},
        {"no answer at all", with({"-n", "RT1"}), "", "", "", 0,
         kWipeShow + kWipeHeader + "  RT1     UD    06230000  HVS  1           I           ME     a$b\n" + kWipeAsk,
         {validationSql({"RT1"}), wipeCheck("RT1"), wipeDisplay("\"RT1\"")}, {}, ""},
        // Several servers with records: one display statement AT all of them, in order.
        {"two to change", with({"-n", "RT622", "HUB", "RT1"}), "Y\n", "06.24.00", "", 0,
         kWipeShow +
             "  Server  Type  Version   Id   Id version  Seed state  State  Status\n"
             "  ------  ----  --------  ---  ----------  ----------  -----  ------\n"
             "  HUB     UD    06230000  HVS  1           I           IN     hubrec\n"
             "  RT1     UD    06230000  HVS  1           I           ME     a$b\n"
             "  RT622   UD    06230000  HVS  1           E           ME     rt622\n" +
             kWipeAsk + kWipeDone,
         {validationSql({"RT622", "HUB", "RT1"}), wipeCheck("HUB"), wipeCheck("RT1"), wipeCheck("RT622"),
          wipeDisplay("\"HUB\",\"RT1\",\"RT622\""), wipeChange("HUB"), wipeChange("RT1"), wipeChange("RT622")},
         {{"HUB", {"5655|KUD|06230000|HVS|1|M|IN|hubrec"}},
          {"RT1", kRt1Reset},
          {"RT622", {"5655|KUD|06230000|HVS|1|M|ME|rt622"}}},
         ""},
        {"forced", with({"-n", "RT1", "RT2", "-F"}), "", "", "", 0, kWipeDone,
         {v12, wipeCheck("RT1"), wipeCheck("RT2"), wipeChange("RT1")}, {{"RT1", kRt1Reset}}, ""},
        // An offline server and an agent named first: left out of the valid servers, traced.
        {"offline named first", with({"--hubrexname", "RTOFF", "AGENT1", "RT1", "--force"}), "", "", "", 0, kWipeDone,
         {validationSql({"RTOFF", "AGENT1", "RT1"}), wipeCheck("RT1"), wipeChange("RT1")}, {{"RT1", kRt1Reset}},
         "[RTOFF : the server does not exist or is offline]"},
        {"no valid server", with({"-n", "RTOFF"}), "", "", "", 9,
         "QVXWP008E None of the named servers is an online monitoring server.\n", {validationSql({"RTOFF"})}, {}, ""},
        // A 33-character name is left out of the statement and traced.
        {"33-character server beside one", with({"-n", name33, "RT1", "-f"}), "", "", "", 0, kWipeDone,
         {validationSql({"RT1"}), wipeCheck("RT1"), wipeChange("RT1")}, {{"RT1", kRt1Reset}},
         "[" + name33 + " :: the server name is longer than 32 characters]"},
        {"33-character server alone", with({"-n", name33}), "", "", "", 7,
         "QVXWP097E The hub answered with a server exception.\n", {validationSql({name33})}, {}, "[" + name33 + " ::"},
        {"-n followed by an option", with({"-n", "-f"}), "", "", "", 1,
         "QVXWP017E The monitoring servers are missing: give their names with -n.\n", {}, {}, ""},
        {"no -t", {"-v", "06230000", "-i", "1", "-n", "RT1"}, "", "", "", 1,
         "QVXWP006E The application type is missing: give it with -t.\n", {}, {}, ""},
        {"-t standing last", {"-v", "06230000", "-i", "1", "-n", "RT1", "-t"}, "", "", "", 1,
         "QVXWP006E The application type is missing: give it with -t.\n", {}, {}, ""},
        {"no -v", {"-t", "kud", "-i", "1", "-n", "RT1"}, "", "", "", 1,
         "QVXWP007E The version is missing: give it with -v.\n", {}, {}, ""},
        {"no -i", {"-t", "kud", "-v", "06230000", "-n", "RT1", "-i"}, "", "", "", 1,
         "QVXWP013E The id version is missing: give it with -i.\n", {}, {}, ""},
        {"one server, nothing in seed state I or E", with({"-n", "RT2"}), "", "", "", 9,
         "QVXWP003W No install record in seed state I or E of that type, version and id version was found.\n",
         {validationSql({"RT2"}), wipeCheck("RT2")}, {}, ""},
        // Nothing on the first, a fault on the second: the fault ends the command.
        {"fault beside an empty server", with({"-n", "RT2", "RT622", "-f"}), "", "", "fail 5", 7,
         "QVXWP097E The hub answered with a server exception.\n",
         {validationSql({"RT2", "RT622"}), wipeCheck("RT2"), wipeCheck("RT622")}, {}, ""},
        {"display fault", with({"-n", "RT1"}), "y\n", "", "fail 5", 7,
         "QVXWP097E The hub answered with a server exception.\n",
         {validationSql({"RT1"}), wipeCheck("RT1"), wipeDisplay("\"RT1\"")}, {}, ""},
        // The change fails on the second of two: its name in the warning, the first stays reset.
        {"change fails on the second", with({"-n", "RT622", "RT1", "-f"}), "", "", "fail 7", 11,
         "QVXWP016W The seed state could not be reset on these servers: RT622\n",
         {validationSql({"RT622", "RT1"}), wipeCheck("RT1"), wipeCheck("RT622"), wipeChange("RT1"), wipeChange("RT622")},
         {{"RT1", kRt1Reset}}, "[RT622::Server exception occurred while resetting the seed state]"},
        // The change ran but its answer never came: a communication failure.
        {"connection closed on the change", with({"-n", "RT1", "-f"}), "", "", "fail 5 close", 4,
         "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n",
         {validationSql({"RT1"}), wipeCheck("RT1"), wipeChange("RT1")}, {{"RT1", kRt1Reset}},
         "[RT1::Communication error occurred"},
        {"hub at 06.22.05", with({"-n", "RT1"}), "", "06.22.05", "", 3,
         "QVXCTL102E The hub is older than version 6.2.3, which the command needs.\n", {}, {}, ""},
        {"hub a mirror", with({"-n", "RT1"}), "", "", "mirror on", 7,
         "QVXWP097E The hub answered with a server exception.\n", {}, {}, ""},
    };
    // runCase uses only non-fatal checks of its own, so after a mismatch the remaining cases still
    // run; the trace name tells which case a failure belongs to.
    for (const WipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
        // The framework calls SetUp once for the whole test, so it is called here to undo the
        // case's records, version and injected faults. It also runs after the last case, which
        // gives the block below a fresh hub.
        SetUp();
    }
    // A user without the admin right: the checks pass, the hub refuses every change.
    {
        // Stands outside the table because it needs its own login, and WipeCase has no field for
        // the environment.
        SCOPED_TRACE("every change refused");
        // A separate home for qvxctl keeps this user's login apart from the one the other runs
        // use.
        std::string home = hub_->home() + "/../reader-home";
        // The user has to exist before the login below, and both commands read the same password
        // from their standard input. If either fails, the test stops, as the run would prove
        // nothing.
        ASSERT_EQ(std::system(("echo reader-secret | QVXHUB_SCRYPT_LOG2N=10 " DP_QVXHUB " user add --home " + shQuote(hub_->home()) +
                               " reader --rights transfer > /dev/null")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(("echo reader-secret | QVXCTL_HOME=" + shQuote(home) + " " DP_QVXCTL
                               " login -s https://127.0.0.1:" + std::string(hub_->params()->port) +
                               " -u reader > /dev/null")
                                  .c_str()),
                  0);
        std::vector<std::string> args{"wipeappprimestate"};
        for (const std::string &a : with({"-n", "RT622", "RT1", "-f"})) args.push_back(a);
        CtlRun r = ctl(args, "", true, "QVXCTL_HOME=" + shQuote(home));
        // The same status as when only some servers fail; the message tells the two apart,
        // QVXWP015E for all and QVXWP016W for some.
        EXPECT_EQ(r.status, 11) << r.err;
        EXPECT_EQ(r.out, "QVXWP015E The seed state could not be reset on any of the servers.\n");
        // Both changes are expected although both are refused: a refusal on RT1 does not keep the
        // command from trying RT622, and the log holds refused statements as well.
        EXPECT_EQ(commandStatements(), (std::vector<std::string>{validationSql({"RT622", "RT1"}), wipeCheck("RT1"),
                                                                 wipeCheck("RT622"), wipeChange("RT1"),
                                                                 wipeChange("RT622")}));
        EXPECT_NE(r.trace.find("[RT1::Server exception occurred while resetting the seed state]"), std::string::npos);
        // The empty list requires standard records on every server, which shows that the refused
        // changes wrote nothing.
        expectRecords(*this, {});
        // Also empties the statement log, which the last check of this test depends on.
        SetUp();
    }
    // Without a login: before any statement.
    CtlRun r = ctl({"wipeappprimestate", "-t", "kud", "-v", "1", "-i", "1", "-n", "RT1"}, "", false,
                   "QVXCTL_HOME=/nonexistent/qvxctl-home");
    // The home named for this run does not exist, so no login can be found there and the command
    // ends with 2 before it asks the hub anything.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "QVXWP001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n");
    EXPECT_TRUE(commandStatements().empty());
}

} // namespace
} // namespace irtest
