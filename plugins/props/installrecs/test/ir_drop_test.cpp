// dropappsetuprecs through qvxctl against the fixture hub: the printed text, the exit
// status, the statements the hub read and every server's records afterwards.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace irtest {
namespace {

// Runs dropappsetuprecs as a user would and compares everything it leaves behind. The helpers
// build the texts of the check, the display and the deletion from the one shared condition made
// here, so that a case can list the statements it expects in order. The table-driven test gives
// each case its arguments, answer, hub version and injected failure, then compares exit status,
// output, statements and records before setting the hub up afresh. Two checks that do not fit the
// table, one with an overlong type and one without a login, follow at the end.
std::string dropKind(const std::string &type = "KUD") { return " PRODUCT = " + dq(type) + " AND PRODVER = \"06230000\""; }

// With allStates the ID condition falls away together with the STATE condition, so a record in
// state IN counts as well. That is why RT2, whose 06230000 record is IN, is left alone by default
// but loses that record with -a.
std::string dropCheck(const std::string &server, bool allStates = false, const std::string &type = "KUD") {
    return "SELECT PRODUCT, PRODVER FROM JQSRV.TAPPLPROPS AT (" + dq(server) + ") WHERE" + dropKind(type) +
           " AND GRPID = '5655'" + (allStates ? "" : " AND ID = 'HVS' AND (STATE = 'ME' OR STATE = 'SE')");
}

// The server list goes into the AT clause as it stands, so the caller quotes the names; the check
// and the deletion quote their single server themselves.
std::string dropDisplay(const std::string &servers, const std::string &type = "KUD") {
    return "SELECT $NODENAME(), PRODUCT, PRODVER, ID, IDVER, STATE, STATUS FROM JQSRV.TAPPLPROPS AT (" + servers +
           ") WHERE" + dropKind(type) + " AND GRPID = '5655'";
}

// Neither ID nor STATE limits the deletion: once a server has an error record of the type and
// version, its OTH and IN records of that kind go too.
std::string dropDelete(const std::string &server, const std::string &type = "KUD") {
    return "DELETE FROM JQSRV.TAPPLPROPS AT (" + dq(server) + ") WHERE GRPID = '5655' AND" + dropKind(type);
}

const std::string kDropShow = "QVXDP009I These install records will be deleted:\n";
const std::string kDropAsk = "QVXDP010I Delete these install records? (y/n) ";
const std::string kDropDone = "QVXDP005I The install records were deleted.\n";
// The display drops the first character of a three-character type, so KUD prints as UD. The third
// row is neither HVS nor in an error state, yet it is listed because the deletion will take it.
const std::string kDropRt1Table = "  Server  Type  Version   Id   Id version  State  Status\n"
                                  "  ------  ----  --------  ---  ----------  -----  ------\n"
                                  "  RT1     UD    06230000  HVS  1           ME     a$b\n"
                                  "  RT1     UD    06230000  HVS  2           SE     idver2\n"
                                  "  RT1     UD    06230000  OTH  1           IN     other\n";
// RT1 once every record of KUD 06230000 went: the other type and the option row stay.
const std::vector<std::string> kDropRt1Left = {"5655|KUX|06230000|HVS|1|M|IN|kux", "5530|KUD|06230000|HVS|1|I|ME|option"};

// An empty inject or hubVersion leaves the hub as set up. changed names just the servers whose
// records must differ afterwards, so an empty list demands that nothing went. An empty traced
// means that the case runs without a trace.
struct DropCase {
    const char *name;
    std::vector<std::string> args;
    std::string input, hubVersion, inject;
    int status;
    std::string out;
    std::vector<std::string> statements;
    std::vector<std::pair<std::string, std::vector<std::string>>> changed;
    std::string traced;
};

class DropAppSetupRecs : public InstallRecordHub {
protected:
    // The type the check finds is the type shown and the type deleted: all 33 characters.
    void checkOneTypeTextForCheckDisplayAndDeletion() {
        const std::string type33 = "K" + std::string(32, 'Z');
        const std::string type32 = type33.substr(0, 32);
        // The two records differ only in the 33rd character of the type. A step that cut the type
        // to 32 would find, show or delete the wrong one.
        seedRecords("RT1", {{"5655", type33, "06230000", "HVS", "1", "I", "ME", "full"},
                            {"5655", type32, "06230000", "HVS", "1", "I", "ME", "prefix"}});
        // The type typed here has 1 + 32 + 4 = 37 characters in lower case; the command has to
        // raise it to upper case and cut it to 33.
        CtlRun r = ctl({"dropappsetuprecs", "-t", "k" + std::string(32, 'z') + "tail", "-v", "06230000", "-n", "RT1"}, "y\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kDropShow +
                             "  Server  Type                               Version   Id   Id version  State  Status\n"
                             "  ------  ---------------------------------  --------  ---  ----------  -----  ------\n"
                             "  RT1     " + type33 + "  06230000  HVS  1           ME     full\n" +
                             kDropAsk + kDropDone);
        std::vector<dptest::LoggedStatement> logged = commandLogged();
        ASSERT_EQ(logged.size(), 4u);
        // The first statement validates the server name and holds no type, so the count starts at
        // the check, followed by the display and the deletion.
        for (size_t i = 1; i < logged.size(); ++i) {
            const std::vector<std::string> &b = logged[i].bound;
            EXPECT_EQ(std::count(b.begin(), b.end(), type33), 1) << logged[i].received;
            EXPECT_EQ(std::count(b.begin(), b.end(), type32), 0) << logged[i].received;
        }
        EXPECT_EQ(logged[3].received, dropDelete("RT1", type33));
        EXPECT_EQ(rowsOf("RT1"), (std::vector<std::string>{"5655|" + type32 + "|06230000|HVS|1|I|ME|prefix"}));
    }

    void checkNoLogin() {
        // The home directory given here does not exist, so no login can be found in it. The other
        // arguments are complete, which leaves the login as the thing to complain about.
        CtlRun r = ctl({"dropappsetuprecs", "-t", "kud", "-v", "1", "-e"}, "", false, "QVXCTL_HOME=/nonexistent/qvxctl-home");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "QVXDP001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n");
        EXPECT_TRUE(commandStatements().empty());
    }
};

TEST_F(DropAppSetupRecs, StagesAndTheirFailures) {
    const std::vector<std::string> kind{"-t", "kud", "-v", "06230000"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = kind;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Names are validated in the order typed, but the servers are then worked on in another: -n
    // RT2 RT1 checks RT1 first. Checks run on every server before the first display or deletion.
    // The statuses told apart are 0 for done or declined, 1 for wrong arguments, 9 for nothing to
    // delete and 11 when a server's deletion failed, beside 4, 6 and 7 from the hub's side.
    const DropCase cases[] = {
        // The error records' server loses every record of the type and version.
        {"confirmed", with({"-n", "RT2", "RT1"}), "y\n", "", "", 0, kDropShow + kDropRt1Table + kDropAsk + kDropDone,
         {validationSql({"RT2", "RT1"}), dropCheck("RT1"), dropCheck("RT2"), dropDisplay("\"RT1\""), dropDelete("RT1")},
         {{"RT1", kDropRt1Left}}, ""},
        {"answered n", with({"-n", "RT1"}), "n\n", "", "", 0, kDropShow + kDropRt1Table + kDropAsk,
         {validationSql({"RT1"}), dropCheck("RT1"), dropDisplay("\"RT1\"")}, {}, ""},
        // All servers: the hub first, then the others online; those with error records go.
        {"all servers forced", with({"--allhubrex", "--force"}), "", "", "", 0, kDropDone,
         {dropCheck("HUB"), dropCheck("RT1"), dropCheck("RT2"), dropCheck("RT622"), dropDelete("RT1"), dropDelete("RT622")},
         {{"RT1", kDropRt1Left}, {"RT622", {}}}, ""},
        // Any state: a server without error records goes too.
        {"all states", with({"-n", "RT2", "-a", "-f"}), "", "", "", 0, kDropDone,
         {validationSql({"RT2"}), dropCheck("RT2", true), dropDelete("RT2")},
         {{"RT2", {"5655|KUD|06220000|HVS|1|I|SE|older"}}}, ""},
        {"all states, nothing", {"-t", "kux", "-v", "06230000", "-n", "RT2", "-a"}, "", "", "", 9,
         "QVXDP004W No install record of that type and version was found.\n",
         {validationSql({"RT2"}), dropCheck("RT2", true, "KUX")}, {}, ""},
        {"no error records", with({"-n", "RT2"}), "", "", "", 9,
         "QVXDP003W No install record in an error state of that type and version was found.\n",
         {validationSql({"RT2"}), dropCheck("RT2")}, {}, ""},
        {"no error records on two", with({"-n", "RT2", "HUB"}), "", "", "", 9,
         "QVXDP003W No install record in an error state of that type and version was found.\n",
         {validationSql({"RT2", "HUB"}), dropCheck("HUB"), dropCheck("RT2")}, {}, ""},
        // -n without names queries no server: an empty table and the question.
        {"-n without names", with({"-n"}), "y\n", "", "", 0,
         kDropShow +
             "  Server  Type  Version  Id  Id version  State  Status\n"
             "  ------  ----  -------  --  ----------  -----  ------\n" +
             kDropAsk,
         {}, {}, ""},
        {"-n and -e", with({"-n", "RT1", "-e"}), "", "", "", 1, "QVXDP012E Give either -n or -e, not both.\n", {}, {}, ""},
        {"neither -n nor -e", with({"-f"}), "", "", "", 1,
         "QVXDP011E Name the monitoring servers with -n, or take all of them with -e.\n", {}, {}, ""},
        {"no -t", {"-v", "06230000", "-e"}, "", "", "", 1, "QVXDP006E The application type is missing: give it with -t.\n",
         {}, {}, ""},
        {"-v standing last", {"-t", "kud", "-e", "-v"}, "", "", "", 1,
         "QVXDP007E The version is missing: give it with -v.\n", {}, {}, ""},
        // A server without error records beside one answering a fault: the fault ends it.
        {"fault beside an empty server", with({"-n", "RT2", "RT622", "-f"}), "", "", "fail 5", 7,
         "QVXDP097E The hub answered with a server exception.\n",
         {validationSql({"RT2", "RT622"}), dropCheck("RT2"), dropCheck("RT622")}, {}, ""},
        {"deletion fails on the second", with({"-n", "RT622", "RT1", "-f"}), "", "", "fail 7", 11,
         "QVXDP016W The install records could not be deleted on these servers: RT622\n",
         {validationSql({"RT622", "RT1"}), dropCheck("RT1"), dropCheck("RT622"), dropDelete("RT1"), dropDelete("RT622")},
         {{"RT1", kDropRt1Left}}, "[RT622::Server exception occurred while deleting the install records]"},
        {"no valid server", with({"-n", "RTOFF"}), "", "", "", 9,
         "QVXDP008E None of the named servers is an online monitoring server.\n", {validationSql({"RTOFF"})}, {}, ""},
        // The host's list of all servers (statements 3 and 4) failing is named, nothing goes.
        {"server list not answered", with({"-e", "-f"}), "", "", "fail 3 close", 4,
         "QVXDP020E The hub's list of monitoring servers (JQSRV.TNODELST, JQSRV.INODESTS) could not be read: the hub"
         " did not answer. Name the servers with -n, or try again.\n",
         {}, {}, ""},
        {"server list a fault", with({"-e", "-f"}), "", "", "fail 4 fault", 7,
         "QVXDP020E The hub's list of monitoring servers (JQSRV.TNODELST, JQSRV.INODESTS) could not be read: the hub"
         " answered with a server exception. Name the servers with -n, or try again.\n",
         {}, {}, ""},
        {"hub at 06.22.05", with({"-e"}), "", "06.22.05", "", 6,
         "QVXCTL102E The hub is older than version 6.2.3, which the command needs.\n", {}, {}, ""},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hubVersion.empty()) setHubVersion(c.hubVersion);
        // The number in an injection counts all statements of the run, also the two sent before
        // those that commandStatements returns. With two named servers the validation is 3, the
        // checks are 4 and 5 and the deletions 6 and 7, so "fail 7" lets RT1 be emptied and hits
        // the deletion on RT622.
        if (!c.inject.empty()) hubCtl(c.inject);
        std::vector<std::string> args{"dropappsetuprecs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CtlRun r = ctl(args, c.input, !c.traced.empty());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(commandStatements(), c.statements);
        expectRecords(*this, c.changed);
        if (!c.traced.empty()) {
            EXPECT_NE(r.trace.find("The following errors occurred while deleting the install records:"), std::string::npos);
            EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
        }
        // GoogleTest calls SetUp once per test, not per case, so it is repeated by hand. Without
        // it the case after "confirmed" would no longer find the records of RT1 that its expected
        // table shows.
        SetUp();
    }
    {
        SCOPED_TRACE("OneTypeTextForCheckDisplayAndDeletion");
        checkOneTypeTextForCheckDisplayAndDeletion();
    }
    // The type check left its own records and four logged statements behind, while the login check
    // demands that no statement was sent.
    SetUp();
    {
        SCOPED_TRACE("NoLogin");
        checkNoLogin();
    }
}

} // namespace
} // namespace irtest
