// retryrollout through qvxctl against the real hub (the deployment seed and the restart seed,
// its admin logged in): golden cases of messages, exit statuses and the statements the hub
// read, and the deployments' statuses as sqlite3 shows them afterwards.
#include "dp_command_run.h"
#include "ycx_plugin_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtr {
namespace {

using dptest::GoldenCase;

// The tests of this suite share one hub and one database, so whatever a test changes there has to
// be put back by SetUp, or the next test starts from it.
class RtrHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(dptest::readFileText(DP_ROLLOUT_SEED)); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    // A fatal failure here, also one inside ctl, keeps the test body from running. The steps undo
    // what a test that stopped halfway may have left behind: changed statuses, another platform, a
    // failure still armed.
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        resetStatuses();
        hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'Linux 6.1.0' WHERE NAME = 'System Type'");
        ctl({"fail", "0"});
    }
    // Each seeded deployment back in the status its id names (T1A: 1 failed, T2: 2 ...).
    static void resetStatuses() {
        // The second character of the id is the status: substr('T1A', 2, 1) gives 1 and
        // substr('T4', 2, 1) gives 4. The GLOB leaves rows whose ids do not begin with T as they
        // are.
        hub_->hub().exec("PXJ", "UPDATE PXJDYST SET STATUS = substr(GTRANSID, 2, 1) WHERE GTRANSID GLOB 'T*'");
    }
    // The words reach the shell unquoted, so they must hold no blanks or shell characters. A
    // failed ASSERT returns from this helper alone: a test body that called it runs on.
    static void ctl(const std::vector<std::string> &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "'";
        for (const std::string &w : words) cmd += " " + w;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }
    // The seeded deployments as "ID|STATUS", in seed order, as the sqlite3 program prints them.
    static std::string statuses() {
        // The double quotes around the SQL let its single quotes through to sqlite3 and keep the
        // shell from expanding the star. Reading the database file directly shows what was stored,
        // not what the hub answers.
        std::string cmd = "sqlite3 '" + hub_->hub().home() + "/pxj.db' \"SELECT GTRANSID, STATUS FROM PXJDYST WHERE GTRANSID"
                          " GLOB 'T*' ORDER BY rowid\"";
        std::string out;
        // When the program cannot be started the result stays empty, which equals no expected
        // list, so the comparison in the test fails.
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    }
    // Taken by value because the keyword is put in front of each case's arguments. The reset
    // before each case matters: after "-a" the T1 rows stand at 3, and a later "-c remove" would
    // find nothing failed.
    static void golden(std::vector<GoldenCase> cases) {
        for (GoldenCase &c : cases) {
            resetStatuses();
            c.args.insert(c.args.begin(), "retryrollout");
            dptest::expectGolden(*hub_, c);
        }
    }
    static dptest::CommandHub *hub_;
};

dptest::CommandHub *RtrHub::hub_ = nullptr;

// The first statement of a run that has a login and acceptable arguments. Cases that expect an
// empty list thus prove that the arguments were refused before the hub was asked anything.
const std::string kRtrPlatform = "SELECT VALUE FROM JQSRV.TSYSINFO WHERE NAME='System Type'";
const std::string kRtrRestarted = "QVXRO009I The failed deployments were queued to be restarted.\n",
                  kRtrNothing = "QVXRO010E No failed deployment matched: nothing was restarted.\n",
                  kRtrCombination = "QVXRO002E Give -a alone to restart every failed deployment, or filters (-g, -c, -h, -p, -v, -t) without -a.\n";
// The request that "-a" sends as it stands. Filters are appended with AND in a fixed order,
// whatever their order on the command line: "-p Linux -v 062300000 -t lz" gives PRODUCT, then
// CONTEXT, then VERSION.
const std::string kRtrBare = "SELECT RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE COMMAND='ROLLOUTRETRY'";

TEST_F(RtrHub, CommandLinesAndAnswersAsTheHubReadThem) {
    // A command word may stand for two statements, and message and exit status judge them
    // differently. "-c remove" matches T1C with one of its two: the message says restarted, the
    // status is 9. "-c install -t lz" matches with both and ends with 0. With -g the status is
    // read first: T2 is not at 1, so no restart is sent, while an id without a row still gets its
    // request.
    golden({
        {"-a", {"-a"}, "", kRtrRestarted, 0,
         {kRtrPlatform,
          kRtrBare}},
        {"-a and -t", {"-a", "-t", "LZ"}, "", kRtrCombination, 1,
         {}},
        {"-t and -a", {"-t", "LZ", "-a"}, "", kRtrCombination, 1,
         {}},
        {"-a and a word", {"-a", "x"}, "", kRtrCombination, 1,
         {}},
        {"remove", {"-c", "remove"}, "", kRtrRestarted, 9,
         {kRtrPlatform,
          kRtrBare + " AND CMDOPTIONS='REMOVEINSTANCE'",
          kRtrBare + " AND CMDOPTIONS='UNINSTALL'"}},
        {"install lz", {"-c", "install", "-t", "lz"}, "", kRtrRestarted, 0,
         {kRtrPlatform,
          kRtrBare + " AND PRODUCT='LZ' AND CMDOPTIONS='DEPLOY'",
          kRtrBare + " AND PRODUCT='LZ' AND CMDOPTIONS='CREATENODE'"}},
        {"configure", {"-c", "Configure"}, "", kRtrNothing, 9,
         {kRtrPlatform,
          kRtrBare + " AND CMDOPTIONS='GETCONFIG'",
          kRtrBare + " AND CMDOPTIONS='SETCONFIG'"}},
        {"update", {"-c", "update"}, "", kRtrNothing, 9,
         {kRtrPlatform,
          kRtrBare + " AND CMDOPTIONS='MAINT'"}},
        {"start quote", {"-c", "start", "-h", "q'web:LZ"}, "", kRtrRestarted, 0,
         {kRtrPlatform,
          kRtrBare + " AND TARGETMSN='q''web:LZ' AND CMDOPTIONS='START'"}},
        {"status 2", {"-g", "T2"}, "", "QVXRO011E The transaction is not in the failed state: it cannot be restarted.\n", 9,
         {kRtrPlatform,
          "SELECT STATUS FROM PXJ.PXJDYST WHERE GTRANSID='T2'"}},
        {"status 1", {"-g", "T1A"}, "", kRtrRestarted, 0,
         {kRtrPlatform,
          "SELECT STATUS FROM PXJ.PXJDYST WHERE GTRANSID='T1A'",
          kRtrBare + " AND GTRANSID='T1A'"}},
        {"unknown transaction", {"-g", "NOPE"}, "", kRtrNothing, 9,
         {kRtrPlatform,
          "SELECT STATUS FROM PXJ.PXJDYST WHERE GTRANSID='NOPE'",
          kRtrBare + " AND GTRANSID='NOPE'"}},
        {"filters", {"-h", "web1:LZ", "-p", "Linux", "-v", "062300000", "-t", "lz"}, "", kRtrRestarted, 0,
         {kRtrPlatform,
          kRtrBare + " AND TARGETMSN='web1:LZ' AND PRODUCT='LZ' AND CONTEXT='Linux' AND VERSION='062300000'"}},
        {"no filter", {}, "", kRtrCombination, 1,
         {}},
        {"word only", {"x"}, "", kRtrCombination, 1,
         {}},
        {"valued last", {"-t", "LZ", "-h"}, "", "QVXRO050E The option -h needs a value.\n", 1,
         {}},
        {"65 host -c", {"-c", "remove", "-h", std::string(65, 'h')}, "", "QVXRO005E The host name is longer than 64 characters.\n", 6,
         {}},
        {"64 host", {"-h", std::string(64, 'h')}, "", kRtrNothing, 9,
         {kRtrPlatform,
          kRtrBare + " AND TARGETMSN='hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh'"}},
        {"unknown command", {"-c", "deploy"}, "", "QVXRO004E The deployment command is not one of START, RESTART, STOP, INSTALL, REMOVE, CONFIGURE, UPDATE, VETREADINESS and PROBELINKSET.\n", 6,
         {}},
        {"85 id", {"-g", std::string(85, 'g')}, "", "QVXRO003E The transaction id is longer than 84 characters.\n", 6,
         {}},
        {"33 product", {"-t", std::string(33, 'p')}, "", "QVXRO006E The product code is longer than 32 characters.\n", 6,
         {}},
        {"33 platform", {"-p", std::string(33, 'p')}, "", "QVXRO007E The platform is longer than 32 characters.\n", 6,
         {}},
        {"33 version", {"-v", std::string(33, 'v')}, "", "QVXRO008E The version is longer than 32 characters.\n", 6,
         {}},
    });
}

// The hub's faults, a lost connection, a Mainvu hub, no login, no admin right.
TEST_F(RtrHub, HubFailures) {
    // The number is the position of the statement that fails: the platform is the first, the
    // restart the second.
    ctl({"fail", "2", "fault"});
    golden({{"fault on the restart", {"-a"}, "", kRtrNothing, 9, {kRtrPlatform, kRtrBare}}});
    // The failure hits one statement alone. Here it is the status lookup; the third statement is
    // served, so an unreadable status does not hold the restart back.
    ctl({"fail", "2", "fault"});
    golden({{"fault on the status", {"-g", "T1A"}, "", kRtrRestarted, 0,
              {kRtrPlatform, "SELECT STATUS FROM PXJ.PXJDYST WHERE GTRANSID='T1A'", kRtrBare + " AND GTRANSID='T1A'"}}});
    // The third statement is the second of the two restarts of "-c remove". A lost connection ends
    // the run with 4, whatever the first restart achieved.
    ctl({"fail", "3", "close"});
    golden({{"close on the second", {"-c", "remove"}, "",
              "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n", 4,
              {kRtrPlatform, kRtrBare + " AND CMDOPTIONS='REMOVEINSTANCE'", kRtrBare + " AND CMDOPTIONS='UNINSTALL'"}}});
    ctl({"fail", "0"});
    // On this platform the run ends after its first statement, so the list holds no restart.
    hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'mainvu 3.1' WHERE NAME = 'System Type'");
    golden({{"mainvu", {"-a"}, "", "QVXCTL099E The command retryrollout met an internal error.\n", 10, {kRtrPlatform}}});
    GoldenCase nl{"no login", {"-a"}, "", "QVXRO001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, {}};
    nl.env = {{"QVXCTL_HOME", hub_->noLoginHome()}};
    golden({nl});
    // The hub refuses the restart with a fault: counted as nothing restarted.
    GoldenCase plain{"no admin right", {"-a"}, "", kRtrNothing, 9, {kRtrPlatform, kRtrBare}};
    plain.env = {{"QVXCTL_HOME", hub_->plainHome()}};
    // The platform has to be Linux again before this case runs, or it would end with 10 like the
    // one above and never reach the restart.
    hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'Linux 6.1.0' WHERE NAME = 'System Type'");
    golden({plain});
}

// Only the failed deployments the filters name become queued (3); the others keep their status.
TEST_F(RtrHub, OnlyTheNamedFailedDeploymentsBecomeQueued) {
    // T1A to T1D are the failed ones. T3 is at 3 from the start, so its 3 in the expected lists is
    // no sign of a restart.
    const std::string seed = "T0|0\nT1A|1\nT1B|1\nT1C|1\nT1D|1\nT2|2\nT3|3\nT4|4\n";
    ASSERT_EQ(statuses(), seed);
    // Each case names the whole table, so a filter that reaches too far fails just as one that
    // misses its row.
    struct RtrRowCase {
        std::vector<std::string> args;
        std::string rows;
    } cases[] = {
        {{"-a"}, "T0|0\nT1A|3\nT1B|3\nT1C|3\nT1D|3\nT2|2\nT3|3\nT4|4\n"},
        {{"-c", "install", "-t", "lz"}, "T0|0\nT1A|3\nT1B|3\nT1C|1\nT1D|1\nT2|2\nT3|3\nT4|4\n"},
        {{"-c", "remove"}, "T0|0\nT1A|1\nT1B|1\nT1C|3\nT1D|1\nT2|2\nT3|3\nT4|4\n"},
        {{"-g", "T1B"}, "T0|0\nT1A|1\nT1B|3\nT1C|1\nT1D|1\nT2|2\nT3|3\nT4|4\n"},
        {{"-g", "T2"}, seed},
        {{"-g", "T4"}, seed},
        {{"-h", "web1:LZ", "-p", "Linux", "-v", "062300000", "-t", "lz"}, "T0|0\nT1A|3\nT1B|1\nT1C|1\nT1D|1\nT2|2\nT3|3\nT4|4\n"},
        {{"-h", "q'web:LZ"}, "T0|0\nT1A|1\nT1B|1\nT1C|1\nT1D|3\nT2|2\nT3|3\nT4|4\n"},
        // Hostile values stay inside their literals: they match nothing.
        {{"-h", "x' OR '1'='1"}, seed},
        {{"-g", "T1A' OR 'a'='a"}, seed},
        {{"-p", "Linux\" OR \"\"=\""}, seed},
        {{"-t", "lz'--"}, seed},
        {{"-a", "-t", "LZ"}, seed},
        {{}, seed},
    };
    for (const RtrRowCase &c : cases) {
        resetStatuses();
        std::vector<std::string> args{"retryrollout"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        dptest::CommandRun r = hub_->run(args);
        // Only a label for the failure message; the exit status is left to the golden cases.
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        EXPECT_EQ(statuses(), c.rows) << shown << "\n" << r.out;
    }
    // A restart that matched records nothing new.
    resetStatuses();
    hub_->run({"retryrollout", "-a"});
    // The request changes the rows it matches and is not itself stored as a deployment.
    EXPECT_EQ(hub_->hub().rows("PXJ", "SELECT count(*) FROM PXJDYST WHERE COMMAND = 'ROLLOUTRETRY'"),
              std::vector<std::string>{"0"});
}

// Needs no hub, hence no fixture. The list of defined symbols must equal the one name exactly, so
// a helper that becomes visible by accident fails here; the symbol dump then shows which.
TEST(RtrPluginFile, IsNamedByItsKeywordAndExportsItsEntryAlone) {
    const std::string file = std::string(DP_PLUGIN_DIR) + "/retryrollout";
    const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(file);
    EXPECT_EQ(facts.soname, "retryrollout");
    EXPECT_EQ(facts.defined, std::vector<std::string>{"retryrollout"}) << facts.symbols;
}

} // namespace
} // namespace rtr
