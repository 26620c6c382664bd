// refreshcore through qvxctl against the real hub (the deployment seed, its admin logged in):
// golden cases of messages, exit statuses and the statements the hub read; the framework
// bundle group found or made, as the hub's tables then hold it.
#include "dp_command_run.h"
#include "soap_peer.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rfc {
namespace {

using dptest::GoldenCase;
using RfcLines = std::vector<std::string>;

// The tests of this suite share one hub, started once, so rows written by one test are still there
// for the next. Tests that make bundle groups therefore use product codes of their own or compare
// counts taken before and after.
class RfcHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    // Mirror mode and the planned failure are switches of the shared hub and would outlast a test
    // that stopped early, so both are turned off before each test.
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        ctl({"mirror", "off"});
        ctl({"fail", "0"});
    }
    // The words go to the shell unquoted, so they must be plain ones without blanks or shell
    // characters; the home directory alone is quoted. A failed assertion leaves this helper, not
    // the test that called it.
    static void ctl(const std::vector<std::string> &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "'";
        for (const std::string &w : words) cmd += " " + w;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }
    // The cases are copied so that the keyword can be put in front of their arguments; the tables
    // below list just what follows refreshcore. A case gives its title, arguments, typed input,
    // expected output, exit status, expected statements and, where needed, environment settings.
    static void golden(std::vector<GoldenCase> cases) {
        for (GoldenCase &c : cases) {
            c.args.insert(c.args.begin(), "refreshcore");
            dptest::expectGolden(*hub_, c);
        }
    }
    static dptest::CommandHub *hub_;
};

dptest::CommandHub *RfcHub::hub_ = nullptr;

// Joins partial statement lists in the order given, which is the order in which the hub is
// expected to read them.
RfcLines rfcCat(std::initializer_list<RfcLines> parts) {
    RfcLines out;
    for (const RfcLines &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// These builders spell out the statements the command is expected to send, down to blanks and
// quote marks. A change of the wording in the command has to be made here too.
std::string rfcLookUp(const std::string &node) {
    return "SELECT HOSTADDR, JQONLINE, PRODUCT FROM JQSRV.INODESTS WHERE NODE='" + node +
           "' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')";
}
// Without a version the whole VERSION condition is left out, rather than compared with an empty
// text. With 06230005 typed, the caller passes the normalized 062300005.
std::string rfcUpdate(const std::string &node, const std::string &version = "") {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = '" + node + "' AND PRODUCT = 'FW'" +
           (version.empty() ? "" : " AND VERSION = '" + version + "'") + " AND COMMAND = 'MAINT'";
}
std::string rfcGroup(const std::string &name) {
    return "SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + name + "\" AND GRPCLASS = \"2021\"";
}
std::string rfcBundle(const std::string &code) {
    return "SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + code + "Bundle\" AND GRPCLASS = \"2020\"";
}
std::string rfcMember(const std::string &id, const std::string &code) {
    return "SELECT TABLENAME FROM PXJ.TGROUPI WHERE ID = \"" + id + "\" AND GRPCLASS = \"2020\" AND OBJNAME = \"" + code + "\"";
}
// The ids are put in as they are, quotes included, so that a caller can add the bundle group to
// the same argument: 'DG1' AND BUNDLEGRP = 'FWB' follows NODELIST = directly. The version
// condition then comes after it.
std::string rfcGroupUpdate(const std::string &ids, const std::string &version = "") {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = " + ids +
           (version.empty() ? "" : " AND VERSION = '" + version + "'") + " AND COMMAND = 'MAINT'";
}
// A new framework bundle group of the code: its id check and its three rows.
RfcLines rfcNewBundle(const std::string &code) {
    // {UUID} holds the place of the new group's id, which is the same in the check and in the
    // three inserts. The order counts, since the failure cases below cut this list after a given
    // number of statements.
    return {"SELECT ID FROM PXJ.TGROUP WHERE ID = \"{UUID}\"",
            "INSERT INTO PXJ.TGROUP(ID,GRPNAME,GRPCLASS,TEXT,LSTUSRPRF) VALUES (\"{UUID}\", N\"" + code +
                "Bundle\", \"2020\", N\"refreshcore Bundle Group\", \"&ZTBUSER\")",
            "INSERT INTO PXJ.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME) VALUES (\"{UUID}\", \"2020\", \"" +
                code + "\", \"2022\", \"&ZTBUSER\", \"TDPLYBUNDL\")",
            "INSERT INTO PXJ.TDPLYBUNDL(GRPID,OBJNAME,TYPE,VERSION,PLATFORM,CONFIGID) VALUES (\"{UUID}\", \"" + code + "\", \"" +
                code + "\", \"\", \"\", \"\")"};
}
const std::string kRfcUpdating = "QVXRC011I The agent framework FW is being updated.\n";
const std::string kRfcQueued = "QVXRC027I The framework update was queued as transaction {T}.\n";

// The empty statement lists matter as much as the messages: a wrong combination must be refused
// before the hub is asked for anything. The limit of a -n value is tested one past its edge, with
// 65 characters against 64.
TEST_F(RfcHub, OptionCombinations) {
    const std::string together = "QVXRC019E -n cannot be given with -g or -x.\n";
    golden({
        {"none", {}, "", "", 0, {}},
        {"-n with -g", {"-n", "lnx1:LZ", "-g", "linuxfarm"}, "", together, 1, {}},
        {"-n with -x", {"-n", "lnx1:LZ", "-x"}, "", together, 1, {}},
        {"-x alone", {"-x"}, "", "QVXRC021E -x needs -g.\n", 1, {}},
        {"-v alone", {"-v", "06.23.00.05"}, "", "QVXRC031E -v needs -n or -g.\n", 1, {}},
        {"-f alone", {"-f"}, "", "QVXRC020E -f needs -n or -g.\n", 1, {}},
        {"valued option last", {"-n"}, "", "QVXRC050E The option -n needs a value.\n", 1, {}},
        {"node too long", {"-n", std::string(65, 'n')}, "", "QVXRC051E The value of -n is longer than 64 characters.\n", 1, {}},
    });
}

// A full run reads two statements, the look-up of the node and then the update request. The
// updating message is printed between them, so it also stands in front of the errors that the
// update's answer brings, but not in front of those of the look-up, such as an offline node.
TEST_F(RfcHub, SingleNode) {
    const std::string lnx = "lnx1:LZ";
    // The three spellings of the version must lead to the same statement with 062300005. The
    // question ends without a line break, so in the expected output the next message follows it
    // directly. Both n and the end of the input stop the run after the look-up with status 0, so a
    // script without input updates nothing.
    golden({
        {"forced", {"-n", lnx, "-f"}, "", kRfcUpdating + kRfcQueued, 0, {rfcLookUp(lnx), rfcUpdate(lnx)}},
        {"VV.RR.MM.LL", {"-n", lnx, "-v", "06.23.00.05", "-f"}, "", kRfcUpdating + kRfcQueued, 0,
         {rfcLookUp(lnx), rfcUpdate(lnx, "062300005")}},
        {"VVRRMMLL", {"-n", lnx, "-v", "06230005", "-f"}, "", kRfcUpdating + kRfcQueued, 0,
         {rfcLookUp(lnx), rfcUpdate(lnx, "062300005")}},
        {"VV.RR.MM.LLL", {"-n", lnx, "-v", "06.23.00.005", "-f"}, "", kRfcUpdating + kRfcQueued, 0,
         {rfcLookUp(lnx), rfcUpdate(lnx, "062300005")}},
        {"confirmed", {"-n", lnx}, "y\n", "QVXRC008I Update the agent framework of lnx1:LZ? (y/n)" + kRfcUpdating + kRfcQueued,
         0, {rfcLookUp(lnx), rfcUpdate(lnx)}},
        {"x then n", {"-n", lnx, "-v", "06230005"}, "x\nn\n",
         "QVXRC016I Update the agent framework of lnx1:LZ to version 062300005? (y/n)QVXRC013E x is not an answer: type y or n.",
         0, {rfcLookUp(lnx)}},
        {"end of input", {"-n", lnx}, "", "QVXRC008I Update the agent framework of lnx1:LZ? (y/n)", 0, {rfcLookUp(lnx)}},
        {"unknown node", {"-n", "nosuch:LZ", "-f"}, "",
         "QVXRC004E The host name of the node nosuch:LZ could not be found.\n", 8, {rfcLookUp("nosuch:LZ")}},
        {"offline node", {"-n", "off1:LZ", "-f"}, "", "QVXRC014E The node off1:LZ is offline.\n", 6, {rfcLookUp("off1:LZ")}},
        {"no host name", {"-n", "nohost:LZ", "-f"}, "",
         "QVXRC004E The host name of the node nohost:LZ could not be found.\n", 8, {rfcLookUp("nohost:LZ")}},
        {"RETVAL 14", {"-n", "aix1:KUX", "-f"}, "", kRfcUpdating + "QVXRC006E The depot holds no bundle FW: b\n", 9,
         {rfcLookUp("aix1:KUX"), rfcUpdate("aix1:KUX")}},
        {"RETVAL 21 without its third item", {"-n", "oldfp:LZ", "-v", "06230005", "-f"}, "",
         kRfcUpdating + "QVXRC005E The depot holds no bundle FW of version 062300005:  \n", 9,
         {rfcLookUp("oldfp:LZ"), rfcUpdate("oldfp:LZ", "062300005")}},
        {"RETVAL 19", {"-n", "Primary:WIN1:NT", "-f"}, "",
         kRfcUpdating + "QVXRC014E The OS agent win1 agent of the node Primary:WIN1:NT is not running.\n", 9,
         {rfcLookUp("Primary:WIN1:NT"), rfcUpdate("Primary:WIN1:NT")}},
        {"another RETVAL", {"-n", "busy1:LZ", "-f"}, "",
         kRfcUpdating + "QVXRC015E The hub refused the framework update:\n"
                        "PXJC004E The bundle busy1:LZ of version too busy is not in the depot.\n",
         7, {rfcLookUp("busy1:LZ"), rfcUpdate("busy1:LZ")}},
    });
}

TEST_F(RfcHub, GroupsAndTheFrameworkBundleGroup) {
    // With a usable bundle group, a group run reads three things before its request: the
    // deployment group's id, the bundle group's id and the table that the bundle group's member
    // belongs to.
    const RfcLines found = {rfcGroup("linuxfarm"), rfcBundle("FW"), rfcMember("FWB", "FW")};
    const std::string confirm = "QVXRC039I Update the agent framework of every member of linuxfarm? (y/n) ";
    // Counted before the first batch, because the shared hub may already hold groups that other
    // tests made.
    const int groupsBefore = static_cast<int>(hub_->hub().rows("PXJ", "SELECT ID FROM TGROUP").size());
    // The question comes after the deployment group is found but before the bundle group is looked
    // for, so a declined run has sent one statement and cannot have created a group. The preview
    // skips the bundle group as well and sends an empty BUNDLEGRP.
    golden({
        {"bundle group with its member", {"-g", "linuxfarm", "-f"}, "", kRfcQueued, 0,
         rfcCat({found, {rfcGroupUpdate("'DG1' AND BUNDLEGRP = 'FWB'")}})},
        {"confirmed", {"-g", "linuxfarm", "-v", "06230005"}, "y\n", confirm + kRfcQueued, 0,
         rfcCat({found, {rfcGroupUpdate("'DG1' AND BUNDLEGRP = 'FWB'", "062300005")}})},
        {"declined", {"-g", "linuxfarm"}, "n\n", confirm, 0, {rfcGroup("linuxfarm")}},
        {"unknown group", {"-g", "nosuch", "-f"}, "", "QVXRC025E The deployment group nosuch does not exist.\n", 9,
         {rfcGroup("nosuch")}},
        {"group too long", {"-g", std::string(257, 'g'), "-f"}, "",
         "QVXRC023E The deployment group name is longer than 256 characters.\n", 6, {}},
        {"refused", {"-g", "empty", "-f"}, "",
         "QVXRC015E The hub refused the framework update:\nPXJC004E The bundle empty of version no members is not in the "
         "depot.\n",
         7, {rfcGroup("empty"), rfcBundle("FW"), rfcMember("FWB", "FW"), rfcGroupUpdate("'DG4' AND BUNDLEGRP = 'FWB'")}},
        {"preview", {"-g", "linuxfarm", "-x"}, "",
         "  Node               lnx1:LZ\n  System             lnx1\n  Version            06.23.00\n  Monitoring server  RTEMS1\n"
         "QVXRC043E The update is planned for this node.\n"
         "  Node               Primary:WIN1:NT\n  System             win1\n  Version            06.23.00\n"
         "  Monitoring server  RTEMS1\nQVXRC040E The OS agent that manages this node is not running: win1 agent\n"
         "  Virtual machine node  vm1:YV\n  System                vm1\n  Monitoring server     RTEMS1\n  Settings\n"
         "QVXRC043E The update is planned for this node.\n"
         "  Node               aix1:KUX\n  System             aix1\n  Version            06.23.00\n  Monitoring server  RTEMS1\n"
         "QVXRC043E The update is planned for this node: a b\n",
         0,
         {rfcGroup("linuxfarm"), "SELECT RETVAL, RETMSGID, RETMSGPARM, NODEID, SYSTEM, PRODUCT, VERSION, HBXNAME, CONTEXT, "
                                 "CMDOPTIONS FROM PXJ.PXJNOX WHERE DEPLOYGRP = 'DG1' AND BUNDLEGRP = '' AND COMMAND = 'MAINT'"}},
    });
    // Nothing was inserted while the framework's bundle group held its member.
    EXPECT_EQ(static_cast<int>(hub_->hub().rows("PXJ", "SELECT ID FROM TGROUP").size()), groupsBefore);
    // The environment variable changes the framework's product code and with it the name searched
    // for: FZ leads to FZBundle. A missing group, a group without a member and a group whose
    // member is itself a group must each end in a new bundle group; the found one is not repaired.
    golden({
        {"no bundle group", {"-g", "linuxfarm", "-f"}, "", kRfcQueued, 0,
         rfcCat({{rfcGroup("linuxfarm"), rfcBundle("FZ")}, rfcNewBundle("FZ"), {rfcGroupUpdate("'DG1' AND BUNDLEGRP = '{UUID}'")}}),
         {{"DPLY_FRAMEWORK_PRODUCT", "FZ"}}},
        {"bundle group without member", {"-g", "linuxfarm", "-f"}, "", kRfcQueued, 0,
         rfcCat({{rfcGroup("linuxfarm"), rfcBundle("FX"), rfcMember("FXB", "FX")}, rfcNewBundle("FX"),
                 {rfcGroupUpdate("'DG1' AND BUNDLEGRP = '{UUID}'")}}),
         {{"DPLY_FRAMEWORK_PRODUCT", "FX"}}},
        {"bundle group holding a group", {"-g", "linuxfarm", "-f"}, "", kRfcQueued, 0,
         rfcCat({{rfcGroup("linuxfarm"), rfcBundle("FY"), rfcMember("FYB", "FY")}, rfcNewBundle("FY"),
                 {rfcGroupUpdate("'DG1' AND BUNDLEGRP = '{UUID}'")}}),
         {{"DPLY_FRAMEWORK_PRODUCT", "FY"}}},
    });
    // The rows of the new groups, as sqlite3 shows them: the group, its member and its bundle, and
    // the deployment that names the group.
    for (const std::string code : {"FZ", "FX", "FY"}) {
        // FX and FY already had a group of the same name, so the description is needed to pick out
        // the one made by the command. Exactly one must match, or the id used in the checks below
        // would be ambiguous.
        std::vector<std::string> ids = hub_->hub().rows(
            "PXJ", "SELECT ID FROM TGROUP WHERE GRPNAME = '" + code + "Bundle' AND TEXT = 'refreshcore Bundle Group'");
        ASSERT_EQ(ids.size(), 1u) << code;
        const std::string &id = ids[0];
        // The insert carried &ZTBUSER as the user; admin in the stored row shows that the hub put
        // the logged-in user in its place.
        EXPECT_EQ(hub_->hub().rows("PXJ", "SELECT GRPCLASS, LSTUSRPRF FROM TGROUP WHERE ID = '" + id + "'"),
                  std::vector<std::string>{"2020|admin"});
        EXPECT_EQ(hub_->hub().rows("PXJ", "SELECT GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME FROM TGROUPI WHERE ID = '" +
                                              id + "'"),
                  std::vector<std::string>{"2020|" + code + "|2022|admin|TDPLYBUNDL"});
        EXPECT_EQ(hub_->hub().rows("PXJ", "SELECT OBJNAME, TYPE, VERSION, PLATFORM, CONFIGID FROM TDPLYBUNDL WHERE GRPID = '" +
                                              id + "'"),
                  std::vector<std::string>{code + "|" + code + "|||"});
        EXPECT_EQ(hub_->hub().rows("PXJ", "SELECT COMMAND, STATUS, NODELIST, USERID FROM PXJDYST WHERE BUNDLEGRP = '" + id + "'"),
                  std::vector<std::string>{"MAINT|3|DG1|admin"});
    }
}

TEST_F(RfcHub, LoginsAndTheHubsFailures) {
    std::string stoppedHome;
    {
        dptest::HubLogin stopped(1); // a session whose hub does not answer
        // The login object sets QVXCTL_HOME to its own session directory. The copy is taken inside
        // the block so that the session can still be used after the object is gone.
        stoppedHome = std::getenv("QVXCTL_HOME");
        ASSERT_EQ(std::system(("cp -a '" + stoppedHome + "' '" + stoppedHome + "-copy'").c_str()), 0);
    }
    stoppedHome += "-copy";
    const std::vector<std::string> single = {"-n", "lnx1:LZ", "-f"}, group = {"-g", "linuxfarm", "-f"};
    // The position in these lists is the step number used by the failure table: step 2 of a single
    // run is the update request, step 4 of a group run the request for the group.
    const RfcLines singleRun = {rfcLookUp("lnx1:LZ"), rfcUpdate("lnx1:LZ")},
                   groupRun = {rfcGroup("linuxfarm"), rfcBundle("FW"), rfcMember("FWB", "FW"),
                               rfcGroupUpdate("'DG1' AND BUNDLEGRP = 'FWB'")};
    // A run that has to make the bundle group sends seven statements: two searches, the id check,
    // three inserts and the request. Steps 3 to 6 are thus the ones that create the group.
    auto newGroupRun = [](const std::string &code) {
        return rfcCat({{rfcGroup("linuxfarm"), rfcBundle(code)}, rfcNewBundle(code),
                       {rfcGroupUpdate("'DG1' AND BUNDLEGRP = '{UUID}'")}});
    };
    const RfcLines plainRun = newGroupRun("FV");
    const std::string internal = "QVXRC099E The command met an internal error.\n",
                      unreachable = "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n",
                      exception = "QVXRC097E The hub met an exception.\n",
                      noHost = "QVXRC004E The host name of the node lnx1:LZ could not be found.\n";
    // Without the admin right the group run gets as far as its first insert, which is the fourth
    // statement; the hub's refusal there must keep the member and bundle rows and the request from
    // being sent. For a hub that cannot be reached, a single node ends with status 8 and a group
    // with 4.
    golden({
        {"no login", single, "", "QVXRC002E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, {},
         {{"QVXCTL_HOME", hub_->noLoginHome()}}},
        // The hub refuses the deployment request and the group rows of a user without the admin right.
        {"no admin right", single, "", kRfcUpdating + internal, 8, singleRun, {{"QVXCTL_HOME", hub_->plainHome()}}},
        {"no admin right, group", group, "", exception, 7,
         RfcLines(plainRun.begin(), plainRun.begin() + 4),
         {{"QVXCTL_HOME", hub_->plainHome()}, {"DPLY_FRAMEWORK_PRODUCT", "FV"}}},
        {"hub stopped", single, "", unreachable, 8, {}, {{"QVXCTL_HOME", stoppedHome}}},
        {"group, hub stopped", group, "", unreachable, 4, {}, {{"QVXCTL_HOME", stoppedHome}}},
    });
    ASSERT_EQ(std::system(("rm -rf '" + stoppedHome + "'").c_str()), 0);
    // In mirror mode the first answer is already unusable, so both roads must stop after one
    // statement. The single node reports a missing host name, the group an exception.
    ctl({"mirror", "on"});
    golden({{"mirror", single, "", "QVXRC004E The host name of the node lnx1:LZ could not be found.\n", 9, {singleRun[0]}},
            {"group, mirror", group, "", exception, 7, {groupRun[0]}}});
    // The failure cases need the hub's normal answers for the statements before the chosen step.
    ctl({"mirror", "off"});
    // The n-th statement meets the failure: the run's first n statements reach the hub.  "new"
    // runs make the framework's bundle group (a code of their own each).
    const struct {
        const char *kind;
        const char *road; // single, group or new
        // Counted from 1. For a fault at step 2 of a single run, the look-up succeeds, the
        // updating message is printed, and the update request then brings the internal error with
        // status 8.
        int step;
        // A fault or a broken answer is reported according to the step it hits: the look-up of a
        // node gives the host name message, the searches and inserts of a group an exception, and
        // the final request an internal error. A closed connection is reported as unreachable at
        // whichever step it happens.
        std::string out;
        int status;
    } failures[] = {
        {"fault", "single", 1, noHost, 9},           {"fault", "single", 2, kRfcUpdating + internal, 8},
        {"fault", "group", 1, exception, 7},         {"fault", "group", 2, exception, 7},
        {"fault", "group", 3, exception, 7},         {"fault", "group", 4, internal, 7},
        {"fault", "new", 3, exception, 7},           {"fault", "new", 4, exception, 7},
        {"fault", "new", 5, exception, 7},           {"fault", "new", 6, exception, 7},
        {"broken", "single", 1, noHost, 9},          {"broken", "single", 2, kRfcUpdating + internal, 8},
        {"broken", "group", 1, exception, 7},        {"broken", "group", 2, exception, 7},
        {"broken", "group", 3, exception, 7},        {"broken", "group", 4, internal, 7},
        {"broken", "new", 3, exception, 7},          {"broken", "new", 4, exception, 7},
        {"broken", "new", 5, exception, 7},          {"broken", "new", 6, exception, 7},
        {"close", "single", 1, unreachable, 8},      {"close", "single", 2, kRfcUpdating + unreachable, 8},
        {"close", "group", 1, unreachable, 4},       {"close", "group", 2, unreachable, 4},
        {"close", "group", 3, unreachable, 4},       {"close", "group", 4, unreachable, 4},
        {"close", "new", 3, unreachable, 4},         {"close", "new", 4, unreachable, 4},
        {"close", "new", 5, unreachable, 4},         {"close", "new", 6, unreachable, 4},
    };
    // Counts through four letters, one for each "new" row of a kind. The code adds the first
    // letter of the kind, giving FAf to FDf for fault, FAb to FDb for broken and FAc to FDc for
    // close. The twelve codes differ, so rows left by a run that failed halfway cannot be found by
    // a later one.
    int fresh = 0;
    for (const auto &f : failures) {
        // The failure is set again for each case, directly before the run whose statements it
        // counts.
        ctl({"fail", std::to_string(f.step), f.kind});
        std::string road = f.road, code = std::string("F") + static_cast<char>('A' + fresh) + f.kind[0];
        std::map<std::string, std::string> env;
        RfcLines all = road == "single" ? singleRun : road == "group" ? groupRun : newGroupRun(code);
        if (road == "new") {
            env["DPLY_FRAMEWORK_PRODUCT"] = code;
            fresh = (fresh + 1) % 4;
        }
        // The failing statement belongs to the expected list, since it does reach the hub; what
        // must not appear is a statement after it.
        golden({{road + ", " + f.kind + " at " + std::to_string(f.step), road == "single" ? single : group, "", f.out,
                 f.status, RfcLines(all.begin(), all.begin() + f.step), env}});
    }
}

} // namespace
} // namespace rfc

namespace rfc {
namespace {

// The names hold quotes, statement separators, wildcards, XML marks, a line break and multi-byte
// characters. Each must come back from the hub unchanged, which fails if a step on the way encodes
// too little or encodes twice.
TEST_F(RfcHub, HostileValuesStayInsideTheirLiterals) {
    const std::string version = "0'6\"2;3*%_@<&]]>Zü";
    for (const std::string node : {"q'uote:LZ", "d\"q;s*p%u_@x:LZ", "&apos;]]><&:LZ", "Zürich ✓ 日本:LZ", "line\nend:LZ"}) {
        dptest::CommandRun r = hub_->run({"refreshcore", "-n", node, "-v", version, "-f"});
        ASSERT_EQ(r.status, 0) << node << r.out << r.err;
        // More than two statements would mean that a value had ended its literal and started a
        // statement of its own.
        ASSERT_EQ(r.logged.size(), 2u);
        EXPECT_EQ(r.logged[0].bound[0], node);
        // Replaying the logged statement must find the node's own row, online and with product LA,
        // which shows that the text matches the stored name and not merely that it can be parsed.
        EXPECT_NE(hub_->hub().replay(r.logged[0]).find("|Y|LA\n"), std::string::npos) << node;
        // The version is taken as typed, cut to 12 characters (bytes of the UTF-8 text).
        EXPECT_EQ(r.logged[1].bound[0], node);
        std::vector<std::string> row = hub_->hub().rows(
            "PXJ", "SELECT NODEID, PRODUCT, VERSION, COMMAND FROM PXJDYST ORDER BY rowid DESC LIMIT 1");
        // The first twelve bytes of the version are 0'6"2;3*%_@< and so end in the middle of the
        // XML marks. The cut has to be made before the text is encoded; cutting the encoded form
        // would keep less of it.
        EXPECT_EQ(row, std::vector<std::string>{node + "|FW|" + version.substr(0, 12) + "|MAINT"});
    }
    // Here the name travels through a message as well: its @ separates the parts of a message spec
    // and must be printed once, neither lost nor doubled.
    dptest::CommandRun offline = hub_->run({"refreshcore", "-n", "x@y'\"<&]]>:LZ", "-f"});
    EXPECT_EQ(offline.out, "QVXRC004E The host name of the node x@y'\"<&]]>:LZ could not be found.\n");
    for (const std::string &group : {std::string("d'g \"2\"; *%_@"), std::string("Zürich ✓ 日本")}) {
        dptest::CommandRun r = hub_->run({"refreshcore", "-g", group, "-f"});
        ASSERT_EQ(r.status, 0) << r.out;
        // The two names stand for different seeded groups, DG2 and DG3, told apart here by their
        // first letter.
        EXPECT_EQ(hub_->hub().replay(r.logged[0]), group[0] == 'd' ? "DG2\n" : "DG3\n");
        std::vector<std::string> row = hub_->hub().rows("PXJ", "SELECT NODELIST, BUNDLEGRP FROM PXJDYST ORDER BY rowid DESC LIMIT 1");
        EXPECT_EQ(row, std::vector<std::string>{std::string(group[0] == 'd' ? "DG2" : "DG3") + "|FWB"});
    }
    dptest::CommandRun unknown = hub_->run({"refreshcore", "-g", "no@such'\"", "-f"});
    EXPECT_EQ(unknown.out, "QVXRC025E The deployment group no@such'\" does not exist.\n");
}

// A hub that answers a row to every statement: no id is ever free.
TEST(RfcPeer, TheFreeIdSearchStopsAfterAHundredIds) {
    dptest::TempDir dir("rfcpeer");
    testca::Ca ca("Refreshcore Peer CA", dir.path());
    testca::Issued cert = ca.issue("peer", {"IP:127.0.0.1"}, "peer");
    const std::string table = dir.path() + "/answers.json";
    // One answer serves each step of the run. TGROUP is taken as the id of the deployment group
    // and of the bundle group, and then as the table of the member. As that is not TDPLYBUNDL, the
    // command sets out to make a new group, and its id checks get a row too.
    std::ofstream(table) << "{\"*\": {\"rows\": [{\"ID\": \"TGROUP\"}]}}\n";
    soappeer::SoapPeer peer(PROJECT_SOURCE_DIR "/platform/yss/test/soap_peer.py", cert.cert, cert.key, {table});
    ASSERT_GT(peer.port(), 0);
    std::string home;
    {
        dptest::HubLogin login(peer.port());
        home = std::getenv("QVXCTL_HOME");
        // The session is copied while the login object still exists, because the command runs
        // after the block has ended.
        ASSERT_EQ(std::system(("cp -a '" + home + "' '" + dir.path() + "/home'").c_str()), 0);
    }
    dptest::TempDir trace("rfctrace");
    ycxtest::Ran r = ycxtest::qvxctl({"refreshcore", "-g", "linuxfarm", "-f"},
                                     {{"QVXCTL_HOME", dir.path() + "/home"}, {"QVXCTL_PLUGIN_DIR", DP_PLUGIN_DIR},
                                      {"QVXCTL_MSG_DIR", DP_CATALOGUE_DIR}, {"YSS_CA_FILE", ca.caFile()},
                                      {"YWN_TRC1", "ERROR"}, {"YWN_TRC1_LOG", trace.path() + "/t.log"}});
    EXPECT_EQ(r.out, "QVXRC097E The hub met an exception.\n") << r.err;
    EXPECT_EQ(r.status, 7);
    // The peer writes the requests it received beside its answer file, so the statements can be
    // counted there without a real hub.
    std::string log = dptest::readFileText(table + ".log");
    int checks = 0;
    // The text searched for ends in ID =, which leaves out the searches by GRPNAME in the same
    // table. Going on from one character past the last hit finds the next one.
    for (size_t at = log.find("SELECT ID FROM PXJ.TGROUP WHERE ID = "); at != std::string::npos;
         at = log.find("SELECT ID FROM PXJ.TGROUP WHERE ID = ", at + 1))
        ++checks;
    EXPECT_EQ(checks, 100);
    // Giving up must come before the first insert; otherwise rows would be written under an id
    // that is already taken.
    EXPECT_EQ(log.find("INSERT"), std::string::npos);
    EXPECT_NE(dptest::readFileText(trace.path() + "/t.log").find("no free group id after 100 ids"), std::string::npos);
}

} // namespace
} // namespace rfc

namespace rfc {
namespace {

// The main roads, each once: under valgrind (DeployCommandMemcheck, DP_RUN_WRAPPER) a text
// freed by the wrong call or a leak ends qvxctl with status 3.
TEST_F(RfcHub, MemcheckRoadsFreeWhatTheyTake) {
    // Between them the roads cover a repeated question with a version, an error answer with
    // message parameters, the preview's rows and the making of a bundle group. The code FM is used
    // by no other test here, so that last road has to create its group.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::map<std::string, std::string> env;
    } roads[] = {
        {{"-n", "lnx1:LZ", "-v", "06.23.00.05"}, "x\ny\n", 0, {}},
        {{"-n", "aix1:KUX", "-f"}, "", 9, {}},
        {{"-g", "linuxfarm", "-x"}, "", 0, {}},
        {{"-g", "linuxfarm", "-f"}, "", 0, {{"DPLY_FRAMEWORK_PRODUCT", "FM"}}},
    };
    for (const auto &r : roads) {
        std::vector<std::string> args{"refreshcore"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        dptest::CommandRun got = hub_->run(args, r.input, r.env);
        // The output is left to the golden cases; the status alone tells here, as a memory error
        // replaces the expected one.
        EXPECT_EQ(got.status, r.status) << r.args[1] << "\n" << got.out << got.err;
    }
}

} // namespace
} // namespace rfc
