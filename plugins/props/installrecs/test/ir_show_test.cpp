// showappsetuprecs through qvxctl against the fixture hub: the table printed, the message,
// the exit status and the statements the hub read.  It changes nothing.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irtest {
namespace {

// Checks the listing command by what it prints, the status it ends with and the exact statements
// it sends. These constants and showListing rebuild the expected SELECT piece by piece, and a
// table of cases compares it with what the hub logged, after which the hub is set up again. A
// second test spoils answers on purpose, first those of single servers, where the others must
// still be listed, then those of the look-ups before the listings, where nothing may be listed.
// Since the command only reads, the records are expected unchanged.
const std::string kShowColumns = "SELECT $NODENAME(), PRODUCT, PRODVER, GRPID, ID, IDVER, SEEDSTATE, STATE, STATUS";
// The two blanks after the first comma belong to the command's own text; the statements are
// compared character by character.
const std::string kShowDetails =
    ",  GBLTMSTMP, RESOURCE, ZTBDUP, LSTDATE, LOCFLAG, CATINSTMP, CATINSVER, MANUALINST, CATMFX, CONFIG";

// The conditions must begin with a blank and stand in the order in which the command adds them:
// types, error states, version. A case with the same conditions in another order would fail,
// although the hub would select the same rows.
std::string showListing(const std::string &server, const std::string &conditions = "", bool details = false) {
    return kShowColumns + (details ? kShowDetails : "") + " FROM JQSRV.TAPPLPROPS AT (" + dq(server) +
           ") WHERE GRPID = '5655'" + conditions + " ORDER BY PRODUCT, GRPID, PRODVER";
}

// The column widths follow the cells, so this heading fits only tables with types of three
// characters and versions of eight. A table without rows is narrower under Version, Group and Id,
// and the cases that expect one write it out.
const std::string kShowHeader =
    "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status\n"
    "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------\n";

// An empty hubVersion or inject leaves the hub as set up. The statements leave out the command's
// look-ups of the hub and of the server list, so a run over all servers starts with the first
// listing. A traced text is searched for in the trace, and the trace is switched on only for such
// a case.
struct ShowCase {
    const char *name;
    std::vector<std::string> args;
    std::string hubVersion, inject;
    int status;
    std::string out;
    std::vector<std::string> statements;
    std::string traced;
};

class ShowAppSetupRecs : public InstallRecordHub {
protected:
    void checkDetailsShowNineteenColumns() {
        // RT2 is cut down to one record, so that the update below, which has no WHERE, fills
        // exactly the row that is listed.
        seedRecords("RT2", {{"5655", "KUD", "06220000", "HVS", "1", "I", "SE", "older"}});
        std::string file = hub_->home() + "/applprops/RT2.db";
        // A seeded record has no fields for the ten detail columns, so they are written straight
        // into the server's database file. Each gets a value of its own, which would show two
        // columns swapped between the SELECT and the headings. A failed assertion here leaves this
        // helper only; the calling test goes on.
        ASSERT_EQ(std::system(("sqlite3 " + shQuote(file) +
                               " \"UPDATE TAPPLPROPS SET GBLTMSTMP = 't', RESOURCE = 'r', ZTBDUP = 'z', LSTDATE = 'l',"
                               " LOCFLAG = 'f', CATINSTMP = 'ct', CATINSVER = 'cv', MANUALINST = 'm', CATMFX = 'cm',"
                               " CONFIG = 'a=1;'\"")
                                  .c_str()),
                  0);
        CtlRun r = ctl({"showappsetuprecs", "-d", "-n", "RT2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status  Time stamp  Resource  Duplicate"
                  "  Last date  Local  Catalogue time  Catalogue version  Manual  Catalogue MFX  Configuration\n"
                  "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------  ----------  --------  ---------"
                  "  ---------  -----  --------------  -----------------  ------  -------------  -------------\n"
                  "  RT2     KUD   06220000  5655   HVS  1           I           SE     older   t           r         z        "
                  "  l          f      ct              cv                 m       cm             a=1;\n");
        EXPECT_EQ(commandStatements(), (std::vector<std::string>{validationSql({"RT2"}), showListing("RT2", "", true)}));
    }

    void checkNoLogin() {
        // The login is looked at before anything else, so even a call without options ends with
        // status 2 and no statement sent.
        CtlRun r = ctl({"showappsetuprecs"}, "", false, "QVXCTL_HOME=/nonexistent/qvxctl-home");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "QVXSA001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n");
        EXPECT_TRUE(commandStatements().empty());
    }
};

TEST_F(ShowAppSetupRecs, ListingsAndTheirFailures) {
    // 3 + 30 = 33 characters: one more than a statement carries, so the expected listing holds KUD
    // and 29 times Q.
    const std::string type33 = "kud" + std::string(30, 'q');
    // An empty table followed by a message means that the listing stage was reached, as with
    // "nothing anywhere" and "connection closed"; a failure before it, as in "validation fault",
    // prints the message alone. In "second of two" RT1 has nothing of the version, but the row on
    // RT2 makes the run a success with status 0, and the empty server shows up only in the trace.
    // Its version 062200009 is cut to 06220000. A fault on one of two servers gives status 7 even
    // though the rows of the other are printed.
    const ShowCase cases[] = {
        // Every record of every online server, in the servers' order, each sorted.
        {"no option", {}, "", "", 0,
         "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status\n"
         "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------\n"
         "  HUB     KUD   06230000  5655   HVS  1           I           IN     hubrec\n"
         "  RT1     KUD   06230000  5655   HVS  1           I           ME     a$b\n"
         "  RT1     KUD   06230000  5655   HVS  2           E           SE     idver2\n"
         "  RT1     KUD   06230000  5655   OTH  1           E           IN     other\n"
         "  RT1     KUX   06230000  5655   HVS  1           M           IN     kux\n"
         "  RT2     KUD   06220000  5655   HVS  1           I           SE     older\n"
         "  RT2     KUD   06230000  5655   HVS  1           M           IN     done\n"
         "  RT622   KUD   06230000  5655   HVS  1           E           ME     rt622\n",
         {showListing("HUB"), showListing("RT1"), showListing("RT2"), showListing("RT622")}, ""},
        {"two types", {"-t", "kud", "Kux", "-n", "RT1"}, "", "", 0,
         "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status\n"
         "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------\n"
         "  RT1     KUD   06230000  5655   HVS  1           I           ME     a$b\n"
         "  RT1     KUD   06230000  5655   HVS  2           E           SE     idver2\n"
         "  RT1     KUD   06230000  5655   OTH  1           E           IN     other\n"
         "  RT1     KUX   06230000  5655   HVS  1           M           IN     kux\n",
         {validationSql({"RT1"}), showListing("RT1", " AND ( PRODUCT = \"KUD\" OR PRODUCT = \"KUX\" )")}, ""},
        // The error states and one version: both conditions, the state first.
        {"-e with -v", {"--errors", "--version", "06230000", "-n", "RT2", "RT1"}, "", "", 0,
         "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status\n"
         "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------\n"
         "  RT1     KUD   06230000  5655   HVS  1           I           ME     a$b\n"
         "  RT1     KUD   06230000  5655   HVS  2           E           SE     idver2\n",
         {validationSql({"RT2", "RT1"}),
          showListing("RT1", " AND (STATE = 'ME' OR STATE = 'SE') AND PRODVER = \"06230000\""),
          showListing("RT2", " AND (STATE = 'ME' OR STATE = 'SE') AND PRODVER = \"06230000\"")},
         ""},
        // Records on the second of two servers only; a version of nine characters is used at eight.
        {"second of two", {"-n", "RT1", "RT2", "-v", "062200009", "-t", "kud"}, "", "", 0,
         kShowHeader + "  RT2     KUD   06220000  5655   HVS  1           I           SE     older\n",
         {validationSql({"RT1", "RT2"}), showListing("RT1", " AND ( PRODUCT = \"KUD\" ) AND PRODVER = \"06220000\""),
          showListing("RT2", " AND ( PRODUCT = \"KUD\" ) AND PRODVER = \"06220000\"")},
         "[KUD::valid Product Code but doesn't contain any install records]"},
        // A type is queried at 32 characters.
        {"33-character type", {"-n", "RT1", "-t", type33}, "", "", 9,
         "  Server  Type  Version  Group  Id  Id version  Seed state  State  Status\n"
         "  ------  ----  -------  -----  --  ----------  ----------  -----  ------\n"
         "QVXSA003I No install records were found.\n",
         {validationSql({"RT1"}), showListing("RT1", " AND ( PRODUCT = \"KUD" + std::string(29, 'Q') + "\" )")}, ""},
        {"nothing anywhere", {"-t", "nosuch"}, "", "", 9,
         "  Server  Type  Version  Group  Id  Id version  Seed state  State  Status\n"
         "  ------  ----  -------  -----  --  ----------  ----------  -----  ------\n"
         "QVXSA003I No install records were found.\n",
         {showListing("HUB", " AND ( PRODUCT = \"NOSUCH\" )"), showListing("RT1", " AND ( PRODUCT = \"NOSUCH\" )"),
          showListing("RT2", " AND ( PRODUCT = \"NOSUCH\" )"), showListing("RT622", " AND ( PRODUCT = \"NOSUCH\" )")},
         "[NOSUCH::valid Product Code but doesn't contain any install records]"},
        {"no valid server", {"-n", "RTOFF", "AGENT1"}, "", "", 9,
         "QVXSA010E None of the named servers is an online monitoring server.\n",
         {validationSql({"RTOFF", "AGENT1"})}, "[AGENT1 : the server does not exist or is offline]"},
        // A fault on the second server's listing names it; the first server's rows still print.
        {"fault on the second", {"-n", "RT1", "RT2", "-t", "kux"}, "", "fail 7", 7,
         "QVXSA006W The server RT2 answered the listing with a server exception, or with an answer that cannot be read:"
         " its records are not listed.\n" + kShowHeader + "  RT1     KUX   06230000  5655   HVS  1           M           IN     kux\n"
                       "QVXSA005E The hub answered the listing with a server exception.\n",
         {validationSql({"RT1", "RT2"}), showListing("RT1", " AND ( PRODUCT = \"KUX\" )"),
          showListing("RT2", " AND ( PRODUCT = \"KUX\" )")},
         ""},
        {"connection closed", {"-n", "RT1"}, "", "fail 6 close", 4,
         "  Server  Type  Version  Group  Id  Id version  Seed state  State  Status\n"
         "  ------  ----  -------  -----  --  ----------  ----------  -----  ------\n"
         "QVXSA004E The install records could not be read from the hub hubrex.\n",
         {validationSql({"RT1"}), showListing("RT1")}, ""},
        {"validation fault", {"-n", "RT1"}, "", "fail 5", 7, "QVXSA097E The hub answered with a server exception.\n",
         {validationSql({"RT1"})}, ""},
        {"hub at 06.22.05", {}, "06.22.05", "", 6,
         "QVXCTL102E The hub is older than version 6.2.3, which the command needs.\n", {}, ""},
    };
    for (const ShowCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hubVersion.empty()) setHubVersion(c.hubVersion);
        // The number counts all statements of the run. 3 and 4 read the hub's name and version, 5
        // validates the names given with -n, and the listings start at 6. "fail 7" with RT1 and
        // RT2 therefore hits the listing of RT2, and "fail 5" the validation.
        if (!c.inject.empty()) hubCtl(c.inject);
        std::vector<std::string> args{"showappsetuprecs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CtlRun r = ctl(args, "", !c.traced.empty());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(commandStatements(), c.statements);
        if (!c.traced.empty()) {
            EXPECT_NE(r.trace.find("The following type's are not listed:"), std::string::npos) << r.trace;
            EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
        }
        expectRecords(*this, {});
        // SetUp is repeated by hand because GoogleTest runs it once per test. A case may have
        // changed the hub's version, which the next one must not inherit.
        SetUp();
    }
    {
        SCOPED_TRACE("DetailsShowNineteenColumns");
        checkDetailsShowNineteenColumns();
    }
    // The details check replaced the records of RT2 and left statements in the log, and the login
    // check expects none there.
    SetUp();
    {
        SCOPED_TRACE("NoLogin");
        checkNoLogin();
    }
}

// A server whose answer cannot be read, cut short or holding a byte XML cannot carry, is a
// server exception that names it: the other servers' rows are still listed, and nothing is
// taken for "no records".
TEST_F(ShowAppSetupRecs, AnUnreadableServerIsNamedAndTheOthersAreListed) {
    // This warning is printed while the servers are being asked, so it stands before the table,
    // whereas the closing exception message stands after it.
    const std::string warnHub =
        "QVXSA006W The server HUB answered the listing with a server exception, or with an answer that cannot be read:"
        " its records are not listed.\n";
    const std::string rt1 = "  RT1     KUD   06230000  5655   HVS  1           I           ME     a$b\n"
                            "  RT1     KUD   06230000  5655   HVS  2           E           SE     idver2\n"
                            "  RT1     KUD   06230000  5655   OTH  1           E           IN     other\n"
                            "  RT1     KUX   06230000  5655   HVS  1           M           IN     kux\n";
    const std::string exception = "QVXSA005E The hub answered the listing with a server exception.\n";
    {
        SCOPED_TRACE("HUB's answer cut short");
        // With -n the validation is statement 5, so 6 is the listing of HUB, the first of the two
        // servers. RT1 comes after the failure, which shows that the loop goes on.
        hubCtl("fail 6 broken");
        CtlRun r = ctl({"showappsetuprecs", "-n", "HUB", "RT1"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.out, warnHub + kShowHeader + rt1 + exception);
        EXPECT_EQ(commandStatements(), (std::vector<std::string>{validationSql({"HUB", "RT1"}), showListing("HUB"),
                                                                 showListing("RT1")}));
        expectRecords(*this, {});
    }
    SetUp();
    {
        SCOPED_TRACE("a control character in HUB's record");
        std::vector<Record> hub = standardRecords("HUB");
        // The hex escape takes in as many hex digits as follow; it ends here because r is none. A
        // letter from a to f in that place would become part of the byte.
        hub[0].status = std::string("hub\x01rec");
        seedRecords("HUB", hub);
        CtlRun r = ctl({"showappsetuprecs"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.out, warnHub + kShowHeader + rt1 +
                             "  RT2     KUD   06220000  5655   HVS  1           I           SE     older\n"
                             "  RT2     KUD   06230000  5655   HVS  1           M           IN     done\n"
                             "  RT622   KUD   06230000  5655   HVS  1           E           ME     rt622\n" +
                             exception);
        // The hub refused the row by name rather than send a document the reader must reject.
        std::vector<dptest::LoggedStatement> logged = commandLogged();
        // Without -n there is no validation statement, so the first one logged is the listing of
        // HUB. The assertion guards the index below.
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged[0].outcome, "fault: row 1 holds in STATUS the byte 0x01, which XML 1.0 cannot carry");
        // Nothing changed: the record still holds its byte.
        EXPECT_EQ(rowsOf("HUB"), (std::vector<std::string>{"5655|KUD|06230000|HVS|1|I|IN|hub\x01rec"}));
    }
    // The host's own look-ups before the listings: the hub's name and version for the
    // dynamic-affinity check (statements 3 and 4), then the list of all servers (5 and 6).
    // Each failure is named, nothing is listed, and the host's status is the exit status.
    const std::string affinity = "QVXSA021E The hub's name and version (JQSRV.TNODELST, JQSRV.INODESTS) could not be"
                                 " read for the dynamic-affinity check: the hub's answer cannot be read. Try again, or"
                                 " check the hub.\n";
    const std::string list = "QVXSA020E The hub's list of monitoring servers (JQSRV.TNODELST, JQSRV.INODESTS) could"
                             " not be read: ";
    // Without -n, statements 5 and 6 read the server list, so "fail 5" means something else here
    // than in the cases that name servers. The exit status follows the kind of failure and not the
    // look-up: 8 for a broken answer, 7 for a fault, 4 for a closed connection.
    const struct {
        const char *inject;
        int status;
        std::string out;
    } lookups[] = {
        {"fail 3 broken", 8, affinity},
        {"fail 4 broken", 8, affinity},
        {"fail 5 broken", 8, list + "the hub's answer cannot be read. Name the servers with -n, or try again.\n"},
        {"fail 5 fault", 7, list + "the hub answered with a server exception. Name the servers with -n, or try again.\n"},
        {"fail 6 close", 4, list + "the hub did not answer. Name the servers with -n, or try again.\n"},
    };
    for (const auto &c : lookups) {
        SCOPED_TRACE(c.inject);
        // The hub is set up before each injection, since the record with the control character or
        // an earlier case must not affect the look-up under test.
        SetUp();
        hubCtl(c.inject);
        CtlRun r = ctl({"showappsetuprecs"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // The look-ups themselves are not among these statements, so an empty list proves that no
        // listing was sent.
        EXPECT_TRUE(commandStatements().empty());
    }
    SetUp();
    {
        SCOPED_TRACE("one server, unreadable");
        // With a single server its result is taken over directly as the exit status, by another
        // branch than for several. The status must still be 7, with the server named and not
        // reported as holding no records.
        hubCtl("fail 6 broken");
        CtlRun r = ctl({"showappsetuprecs", "-n", "RT1"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.out,
                  "QVXSA006W The server RT1 answered the listing with a server exception, or with an answer that cannot be"
                  " read: its records are not listed.\n"
                  "  Server  Type  Version  Group  Id  Id version  Seed state  State  Status\n"
                  "  ------  ----  -------  -----  --  ----------  ----------  -----  ------\n" +
                      exception);
    }
}

} // namespace
} // namespace irtest
