// assignprobelink through qvxctl against the real hub (the deployment seed, its admin logged
// in): golden cases of messages, exit statuses and the statements the hub read; the
// recorded deployments, the encrypted key, hostile values and the trace.
#include "dp_command_run.h"

#include "pxj_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace apl {
namespace {

using dptest::GoldenCase;

class AplHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        setHubVersion("06.30.00");
        ctl({"mirror", "off"});
        ctl({"fail", "0"});
    }
    static void setHubVersion(const std::string &v) {
        hub_->hub().exec("JQSRV", "UPDATE INODESTS SET VERSION = '" + v + "' WHERE NODE = 'HUB'");
    }
    static void ctl(const std::vector<std::string> &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "'";
        for (const std::string &w : words) cmd += " " + w;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }
    static std::vector<std::string> dyst(const std::string &where) {
        return hub_->hub().rows("PXJ", "SELECT NODEID, PRODUCT, COMMAND, STATUS, NODELIST, BUNDLEGRP, CONTEXT, CMDOPTIONS,"
                                       " USERID FROM PXJDYST WHERE " + where + " ORDER BY rowid");
    }
    static dptest::CommandRun run(const std::vector<std::string> &args, const std::string &input = "",
                                  const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> all{"assignprobelink"};
        all.insert(all.end(), args.begin(), args.end());
        return hub_->run(all, input, env);
    }
    static void golden(std::vector<GoldenCase> cases) {
        for (GoldenCase &c : cases) {
            c.args.insert(c.args.begin(), "assignprobelink");
            dptest::expectGolden(*hub_, c);
        }
    }
    static dptest::CommandHub *hub_;
};

dptest::CommandHub *AplHub::hub_ = nullptr;

// The statements of the golden cases.
using Lines = std::vector<std::string>;
Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The hub's version, asked by the host.
const Lines kGate = {"SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = '*HUB'",
                     "SELECT VERSION FROM JQSRV.INODESTS WHERE NODE = 'HUB'"};
Lines lookUp(const std::string &node) {
    return {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='" + node +
            "' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')"};
}
// The gate, the node, its connecting server and the hub's version again.
Lines checked(const std::string &node) {
    return cat({kGate, lookUp(node), {"SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'"}, kGate});
}
std::string request(const std::string &node, const std::string &type, const std::string &tail) {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = '" + node + "' AND PRODUCT = '" +
           type + "' AND COMMAND = 'PROBELINKSET'" + tail;
}
std::string context(const std::string &entries) {
    return " AND CONTEXT = 'instance=[\nsection=PXJACONN[" + entries + "]\n]\n'";
}
Lines groups(const std::string &deploy, const std::string &bundle = "") {
    Lines out = cat({kGate, {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + deploy + "\" AND GRPCLASS = \"2021\""}});
    if (!bundle.empty()) out.push_back("SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + bundle + "\" AND GRPCLASS = \"2020\"");
    return out;
}
std::string groupRequest(const std::string &ids, const std::string &tail = "") {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = " + ids +
           " AND COMMAND = 'PROBELINKSET'" + tail;
}
const std::string kPreview = "SELECT RETVAL, RETMSGID, RETMSGPARM, NODEID, SYSTEM,  PLATFORM, PRODUCT, VERSION, HBXNAME, "
                             "CONTEXT, CMDOPTIONS FROM PXJ.PXJNOX WHERE DEPLOYGRP = ";
const std::string kQueued = "QVXAP028I The connection change was queued as transaction {T}.\n";
std::string changing(const std::string &type) { return "QVXAP010I The connection of the agents " + type + " is being changed.\n"; }
const std::string kConfirm = "QVXAP035I Change the connection of every member of linuxfarm? (y/n) ";

TEST_F(AplHub, CommandLineErrorsEndBeforeAnyRequest) {
    const std::string none = "QVXAP001E Give a node with -n, or a deployment group with -g and a bundle group with -b.\n",
                      together = "QVXAP021E These options cannot be given together.\n";
    golden({
        {"none", {}, "", none, 1, {}},
        {"-n -t without -p", {"-n", "lnx1:LZ", "-t", "lz"}, "",
         "QVXAP004E Give the connection properties with -p or the environment settings with -e.\n", 1, {}},
        {"-n without -t", {"-n", "lnx1:LZ", "-p", "SERVER=a"}, "",
         "QVXAP011E Give the agent type with -t, or -a for all the node's agents.\n", 1, {}},
        {"-g with -p", {"-g", "linuxfarm", "-b", "osbundle", "-p", "SERVER=a"}, "", together, 1, {}},
        {"-g without -b", {"-g", "linuxfarm"}, "", "QVXAP023E Give the bundle group with -b.\n", 1, {}},
        {"-b alone", {"-b", "osbundle"}, "", "QVXAP022E Give the deployment group with -g.\n", 1, {}},
        {"-g -e without -b", {"-g", "linuxfarm", "-e", "A=1"}, "", none, 1, {}},
        {"-n with -x", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=a", "-x"}, "", together, 1, {}},
        {"-x with -e", {"-g", "linuxfarm", "-b", "osbundle", "-x", "-e", "A=1"}, "", together, 1, {}},
        {"valued option last", {"-n", "lnx1:LZ", "-p", "SERVER=a", "-t"}, "", "QVXAP050E The option -t needs a value.\n", 1, {}},
        {"node too long", {"-n", std::string(65, 'n'), "-t", "lz", "-p", "SERVER=a"}, "",
         "QVXAP051E The value of -n is longer than 64 characters.\n", 1, {}},
        {"type too long", {"-n", "lnx1:LZ", "-t", std::string(33, 't'), "-p", "SERVER=a"}, "",
         "QVXAP051E The value of -t is longer than 32 characters.\n", 1, {}},
    });
}

TEST_F(AplHub, SingleNodeTranslationsReachTheDeploymentTable) {
    const std::string win = "Primary:WIN1:NT";
    golden({
        {"url on other systems", {"-n", "lnx1:LZ", "-t", "LZ", "-p", "SERVER=IP.TUBE://hub1:1918"}, "",
         changing("lz") + kQueued, 0,
         cat({checked("lnx1:LZ"),
              {request("lnx1:LZ", "lz", context("{NETWORKPROTOCOL=ip.tube}{HOSTNAME=HUB1}{IPTUBEPORTNUMBER=1918}"))}})},
        {"url on Windows", {"-n", win, "-t", "nt", "-p", "SERVER=IP.TUBE://hub1:1918"}, "", changing("NT") + kQueued, 0,
         cat({checked(win), {request(win, "NT", context("{Protocol1=IP.TUBE}{IPTUBE_Host=HUB1}{IPTUBE_Port=1918}"))}})},
        {"protocol then server on Windows", {"-n", win, "-t", "nt", "-p", "PROTOCOL=ip.udp", "SERVER=hub1"}, "",
         changing("NT") + kQueued, 0, cat({checked(win), {request(win, "NT", context("{Protocol1=IP.UDP}{TCPIP_Host=hub1}"))}})},
        {"server then protocol on Windows", {"-n", win, "-t", "nt", "-p", "SERVER=hub1", "PROTOCOL=ip.udp"}, "",
         changing("NT") + kQueued, 0, cat({checked(win), {request(win, "NT", context("{TCPIP_Host=hub1}{Protocol1=IP.UDP}"))}})},
        {"port 0", {"-n", "lnx1:LZ", "-a", "-p", "SERVER=hub1:0"}, "", changing("all") + kQueued, 0,
         cat({checked("lnx1:LZ"), {request("lnx1:LZ", "ALL", context("{HOSTNAME=HUB1}"))}})},
        // Our configuration model keeps no entry without a name: Windows has no key for it.
        {"bind to nic on Windows", {"-n", win, "-t", "nt", "-p", "BIND_TO_NIC=x"}, "", changing("NT") + kQueued, 0,
         cat({checked(win), {request(win, "NT", context(""))}})},
        {"bind to nic elsewhere", {"-n", "lnx1:LZ", "-t", "lz", "-p", "BIND_TO_NIC=x"}, "", changing("lz") + kQueued, 0,
         cat({checked("lnx1:LZ"), {request("lnx1:LZ", "lz", context("{PRIMARYIP=X}"))}})},
        {"empty value", {"-n", "lnx1:LZ", "-t", "lz", "-p", "PORT="}, "", "QVXAP019E A property was given without a value.\n",
         6, checked("lnx1:LZ")},
        {"unknown key", {"-n", "lnx1:LZ", "-t", "lz", "-p", "FOO=1"}, "", "QVXAP018E The property FOO is not valid.\n", 6,
         checked("lnx1:LZ")},
        {"no host", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=://"}, "", "QVXAP018E The property SERVER is not valid.\n", 6,
         checked("lnx1:LZ")},
        {"environment alone", {"-n", "lnx1:LZ", "-t", "lz", "-e", "TRACE=ERROR", "X_PASSPHRASE=pp"}, "",
         changing("lz") + kQueued, 0,
         cat({checked("lnx1:LZ"),
              {request("lnx1:LZ", "lz",
                       " AND CMDOPTIONS = 'instance=[\nsection=PXJENV[{TRACE=ERROR}{X_PASSPHRASE=pp}]\n]\n'")}})},
        {"malformed environment", {"-n", "lnx1:LZ", "-t", "lz", "-e", "NOEQUALS"}, "",
         "QVXAP045E An environment setting is malformed: give each as KEY=VALUE.\n", 6, checked("lnx1:LZ")},
    });
}

TEST_F(AplHub, NodeChecksAndHubAnswers) {
    golden({
        {"unknown node", {"-n", "nosuch:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "",
         "QVXAP009E The node nosuch:LZ is not known to the hub as an OS agent's node.\n", 9,
         cat({kGate, lookUp("nosuch:LZ")})},
        {"OS agent at 06.22.00", {"-n", "old1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "",
         "QVXAP044E The node's OS agent is at version 06220000; the command needs 06230000 or later.\n", 6,
         cat({kGate, lookUp("old1:LZ")})},
        {"RETVAL 19", {"-n", "aix1:KUX", "-t", "ux", "-p", "SERVER=hub1"}, "",
         changing("ux") + "QVXAP017E The OS agent that manages aix1 os agent is not running.\n", 9,
         cat({checked("aix1:KUX"), {request("aix1:KUX", "ux", context("{HOSTNAME=hub1}"))}})},
        {"another RETVAL", {"-n", "busy1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "",
         changing("lz") + "QVXAP020E The hub refused the connection change:\n"
                          "PXJC004E The bundle busy1:LZ of version too busy is not in the depot.\n",
         7, cat({checked("busy1:LZ"), {request("busy1:LZ", "lz", context("{HOSTNAME=hub1}"))}})},
    });
    setHubVersion("06.22.03");
    golden({{"hub at 06.22.03", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "",
             "QVXAP043E The *HUB is at version 06220300; the command needs 06230000 or later.\n", 6, kGate}});
    setHubVersion("06.23.00");
    golden({{"hub at 06.23.00", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "", changing("lz") + kQueued, 0,
             cat({checked("lnx1:LZ"), {request("lnx1:LZ", "lz", context("{HOSTNAME=hub1}"))}})}});
}

TEST_F(AplHub, GroupsConfirmationsAndPreview) {
    const Lines farm = groups("linuxfarm", "osbundle");
    golden({
        {"group forced", {"-g", "linuxfarm", "-b", "osbundle", "-f"}, "", kQueued, 0,
         cat({farm, {groupRequest("'DG1' AND BUNDLEGRP = 'BG1'")}})},
        {"group with environment, y", {"-g", "linuxfarm", "-b", "osbundle", "-e", "TRACE=ALL"}, "y\n", kConfirm + kQueued, 0,
         cat({farm, {groupRequest("'DG1' AND BUNDLEGRP = 'BG1'",
                                  " AND CMDOPTIONS = 'instance=[\nsection=PXJENV[{TRACE=ALL}]\n]\n'")}})},
        {"group answered n", {"-g", "linuxfarm", "-b", "osbundle"}, "n\n", kConfirm, 0, farm},
        {"group at the end of input", {"-g", "linuxfarm", "-b", "osbundle"}, "", kConfirm, 0, farm},
        {"group refused", {"-g", "empty", "-b", "osbundle", "-f"}, "",
         "QVXAP020E The hub refused the connection change:\nPXJC004E The bundle empty of version no members is not in the "
         "depot.\n",
         7, cat({groups("empty", "osbundle"), {groupRequest("'DG4' AND BUNDLEGRP = 'BG1'")}})},
        {"unknown deploy group", {"-g", "nosuch", "-b", "osbundle", "-f"}, "",
         "QVXAP026E The deployment group nosuch does not exist (HP).\n", 9, groups("nosuch")},
        {"unknown bundle group", {"-g", "linuxfarm", "-b", "nosuch", "-f"}, "",
         "QVXAP027E The bundle group nosuch does not exist (HP).\n", 9, groups("linuxfarm", "nosuch")},
        {"preview", {"-g", "linuxfarm", "-b", "osbundle", "-x"}, "",
         "  Node               lnx1:LZ\n  System             lnx1\n  Monitoring server  RTEMS1\n"
         "  Settings           PXJACONN.HOSTNAME=HUB1, PXJACONN.IPTUBEPORTNUMBER=1918, PXJENV.TRACE=ERROR\n"
         "  Node               Primary:WIN1:NT\n  System             win1\n  Monitoring server  RTEMS1\n  Settings\n"
         "  Virtual machine node  vm1:YV\n  System                vm1\n  Monitoring server     RTEMS1\n"
         "  Settings              INSTANCE=web7, PORT=1\n"
         "QVXAP038W The depot lacks what this node needs: no bundle\n"
         "  Node               aix1:KUX\n  System             aix1\n  Monitoring server  RTEMS1\n  Settings\n"
         "QVXAP036W The OS agent that manages this node is not running: aix1 os agent\n",
         0, cat({farm, {kPreview + "'DG1' AND BUNDLEGRP = 'BG1' AND COMMAND = 'PROBELINKSET'"}})},
        {"preview of no members", {"-g", "empty", "-b", "osbundle", "-x"}, "", "QVXAP099E The command met an internal error.\n",
         8, cat({groups("empty", "osbundle"), {kPreview + "'DG4' AND BUNDLEGRP = 'BG1' AND COMMAND = 'PROBELINKSET'"}})},
    });
}

} // namespace
} // namespace apl

namespace apl {
namespace {

TEST_F(AplHub, LoginsAndTheHubsFailures) {
    std::string stoppedHome;
    {
        dptest::HubLogin stopped(1); // a session whose hub does not answer
        stoppedHome = std::getenv("QVXCTL_HOME");
        ASSERT_EQ(std::system(("cp -a '" + stoppedHome + "' '" + stoppedHome + "-copy'").c_str()), 0);
    }
    stoppedHome += "-copy";
    const std::vector<std::string> single = {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"};
    const std::vector<std::string> group = {"-g", "linuxfarm", "-b", "osbundle", "-f"};
    const Lines singleRun = cat({checked("lnx1:LZ"), {request("lnx1:LZ", "lz", context("{HOSTNAME=hub1}"))}}),
                groupRun = cat({groups("linuxfarm", "osbundle"), {groupRequest("'DG1' AND BUNDLEGRP = 'BG1'")}});
    const std::string internal = "QVXAP099E The command met an internal error.\n",
                      unreachable = "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n",
                      exception = "QVXAP097E The hub met an exception.\n";
    golden({
        {"no login", single, "", "QVXAP002E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, {},
         {{"QVXCTL_HOME", hub_->noLoginHome()}}},
        // The hub refuses the deployment request of a user without the admin right.
        {"no admin right", single, "", changing("lz") + internal, 8, singleRun, {{"QVXCTL_HOME", hub_->plainHome()}}},
        {"hub stopped", single, "", unreachable, 4, {}, {{"QVXCTL_HOME", stoppedHome}}},
        {"group, hub stopped", group, "", unreachable, 4, {}, {{"QVXCTL_HOME", stoppedHome}}},
    });
    ASSERT_EQ(std::system(("rm -rf '" + stoppedHome + "'").c_str()), 0);
    ctl({"mirror", "on"});
    golden({{"mirror", single, "", internal, 8, {singleRun[0]}}});
    ctl({"mirror", "off"});
    // The n-th statement meets the failure: the run's first n statements reach the hub.
    const struct {
        const char *kind;
        bool group;
        int step;
        std::string out;
        int status;
    } failures[] = {
        {"fault", false, 1, internal, 8},
        {"fault", false, 3, "QVXAP009E The node lnx1:LZ is not known to the hub as an OS agent's node.\n", 9},
        {"fault", false, 4, internal, 6},
        {"fault", false, 7, changing("lz") + internal, 8},
        {"fault", true, 3, exception, 7},
        {"fault", true, 4, exception, 7},
        {"fault", true, 5, internal, 7},
        {"broken", false, 1, internal, 8},
        {"broken", false, 3, "QVXAP009E The node lnx1:LZ is not known to the hub as an OS agent's node.\n", 9},
        {"broken", false, 4, internal, 6},
        {"broken", false, 7, changing("lz") + internal, 8},
        {"broken", true, 3, exception, 7},
        {"broken", true, 4, exception, 7},
        {"broken", true, 5, internal, 7},
        {"close", false, 1, unreachable, 4},
        {"close", false, 3, unreachable, 8},
        {"close", false, 4, internal, 6},
        {"close", false, 7, changing("lz") + unreachable, 8},
        {"close", true, 3, unreachable, 4},
        {"close", true, 4, unreachable, 4},
        {"close", true, 5, unreachable, 4},
    };
    for (const auto &f : failures) {
        ctl({"fail", std::to_string(f.step), f.kind});
        const Lines &all = f.group ? groupRun : singleRun;
        golden({{std::string(f.group ? "group, " : "") + f.kind + " at " + std::to_string(f.step), f.group ? group : single, "",
                 f.out, f.status, Lines(all.begin(), all.begin() + f.step)}});
    }
}

} // namespace
} // namespace apl
