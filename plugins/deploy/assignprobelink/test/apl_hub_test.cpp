// assignprobelink through qvxctl against the real hub (the deployment seed, its admin logged
// in): golden cases of messages, exit statuses and the statements the hub read; the
// recorded deployments, the encrypted key, hostile values and the trace.
#include "dp_command_run.h"

#include "pxj_config.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace apl {
namespace {

using dptest::GoldenCase;

// One hub serves the whole suite, so recorded deployments pile up from test to test; tests look
// for the newest row or filter by content rather than count rows. What a test may change on the
// hub, its version, the mirror and the failure setting, is put back in SetUp.
class AplHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so a hub that did not start is
        // reported by its own error and not by a string of wrong outputs.
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        setHubVersion("06.30.00");
        ctl({"mirror", "off"});
        ctl({"fail", "0"});
    }
    // Changes the row of node HUB, the one the command's version check reads. The text is pasted
    // into the statement, so it must not hold a quote.
    static void setHubVersion(const std::string &v) {
        hub_->hub().exec("JQSRV", "UPDATE INODESTS SET VERSION = '" + v + "' WHERE NODE = 'HUB'");
    }
    // Drives the hub's control command through the shell. The words are not quoted, so they must
    // be plain; error output stays visible because only standard output is dropped. The assertion
    // returns from this helper alone, so the calling test goes on after a failure.
    static void ctl(const std::vector<std::string> &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "'";
        for (const std::string &w : words) cmd += " " + w;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }
    // where is pasted in as SQL, so "1" selects the whole table. The order by rowid gives the rows
    // as they were recorded.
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
    // Takes the cases by value and puts the command's name in front of the arguments, so the
    // tables list just the options.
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
// Joins statement lists in the order the hub is expected to read them.
Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The hub's version, asked by the host.
const Lines kGate = {"SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = '*HUB'",
                     "SELECT VERSION FROM JQSRV.INODESTS WHERE NODE = 'HUB'"};
// The name is pasted in without escaping, so this fits only nodes without quotes; the test of
// hostile names looks at the bound values and a replay instead.
Lines lookUp(const std::string &node) {
    return {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='" + node +
            "' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')"};
}
// The gate, the node, its connecting server and the hub's version again.
Lines checked(const std::string &node) {
    // Six statements: two for the gate, the node, its server, and the gate again. A request that
    // follows is therefore the seventh, found at index 6 of a run's log.
    return cat({kGate, lookUp(node), {"SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'"}, kGate});
}
// The tail holds the optional conditions, CONTEXT for -p and CMDOPTIONS for -e, and is empty when
// neither applies.
std::string request(const std::string &node, const std::string &type, const std::string &tail) {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = '" + node + "' AND PRODUCT = '" +
           type + "' AND COMMAND = 'PROBELINKSET'" + tail;
}
// Wraps entries such as {HOSTNAME=HUB1} in the stream the command writes for -p. An empty argument
// still leaves the section with empty brackets, which is what BIND_TO_NIC gives on Windows.
std::string context(const std::string &entries) {
    return " AND CONTEXT = 'instance=[\nsection=PXJACONN[" + entries + "]\n]\n'";
}
// Without a bundle the list ends at the deployment group, three statements, because an unknown
// deployment group stops the command before it asks for the bundle group. With one it has four.
Lines groups(const std::string &deploy, const std::string &bundle = "") {
    Lines out = cat({kGate, {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + deploy + "\" AND GRPCLASS = \"2021\""}});
    if (!bundle.empty()) out.push_back("SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"" + bundle + "\" AND GRPCLASS = \"2020\"");
    return out;
}
// ids is a piece of SQL with its own quotes, such as 'DG1' AND BUNDLEGRP = 'BG1', and goes
// directly behind NODELIST.
std::string groupRequest(const std::string &ids, const std::string &tail = "") {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = " + ids +
           " AND COMMAND = 'PROBELINKSET'" + tail;
}
// A preview reads PXJNOX where a real change reads PXJDPLY, so a golden case also proves which of
// the two was asked. The double space before PLATFORM belongs to the statement.
const std::string kPreview = "SELECT RETVAL, RETMSGID, RETMSGPARM, NODEID, SYSTEM,  PLATFORM, PRODUCT, VERSION, HBXNAME, "
                             "CONTEXT, CMDOPTIONS FROM PXJ.PXJNOX WHERE DEPLOYGRP = ";
// {T} takes the place of the transaction id, which differs from run to run; the output of a run
// carries it too, so plain comparisons can use this text.
const std::string kQueued = "QVXAP028I The connection change was queued as transaction {T}.\n";
// Printed before the hub's answer to a single node's request is known, so it also stands in front
// of the message when that request fails.
std::string changing(const std::string &type) { return "QVXAP010I The connection of the agents " + type + " is being changed.\n"; }
// There is no line end after the question, and the answer is not echoed, so the next message
// follows on the same line.
const std::string kConfirm = "QVXAP035I Change the connection of every member of linuxfarm? (y/n) ";

// A case reads: name, arguments, input, expected output, exit status, expected statements. The
// empty statement lists carry the point of this test: nothing may reach the hub before the command
// line is accepted.
TEST_F(AplHub, CommandLineErrorsEndBeforeAnyRequest) {
    const std::string none = "QVXAP001E Give a node with -n, or a deployment group with -g and a bundle group with -b.\n",
                      together = "QVXAP021E These options cannot be given together.\n";
    // The same gap can give different messages, depending on the other options: -g without -b
    // gives 023E, but with -e added it gives 001E. The lengths tried, 65 for a node and 33 for a
    // type, are one over the limits of 64 and 32.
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
    // Cases that end with status 6 expect the six checking statements and no seventh: properties
    // and environment settings are translated after the node checks but before the request, so a
    // bad one is never sent. The type is normalised on the way, nt to NT and LZ to lz, and -a asks
    // for ALL. In the environment case {KEY} stands for the encrypted passphrase.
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
                       " AND CMDOPTIONS = 'instance=[\nsection=PXJENV[{TRACE=ERROR}{X_PASSPHRASE={KEY}}]\n]\n'")}})},
        {"malformed environment", {"-n", "lnx1:LZ", "-t", "lz", "-e", "NOEQUALS"}, "",
         "QVXAP045E An environment setting is malformed: give each as KEY=VALUE.\n", 6, checked("lnx1:LZ")},
    });
}

TEST_F(AplHub, NodeChecksAndHubAnswers) {
    // An unknown node and an agent that is too old both stop after the third statement, the node's
    // look-up. The refusals by RETVAL need the full run of seven, as they come with the answer to
    // the request: 19 has a message and status 9 of its own, while another value gives 020E,
    // status 7 and the hub's text.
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
    // One step below the limit: 06.22.03 is compared as 06220300 against 06230000, and the command
    // stops after the two statements of the gate.
    setHubVersion("06.22.03");
    golden({{"hub at 06.22.03", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "",
             "QVXAP043E The *HUB is at version 06220300; the command needs 06230000 or later.\n", 6, kGate}});
    // The limit itself is enough, so the same command now runs through to the request.
    setHubVersion("06.23.00");
    golden({{"hub at 06.23.00", {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "", changing("lz") + kQueued, 0,
             cat({checked("lnx1:LZ"), {request("lnx1:LZ", "lz", context("{HOSTNAME=hub1}"))}})}});
}

TEST_F(AplHub, GroupsConfirmationsAndPreview) {
    // The four look-ups come before the question, so a declined change has still read them.
    const Lines farm = groups("linuxfarm", "osbundle");
    // The answer n and the end of input both end with status 0 and no request, so an unattended
    // run without -f changes nothing. -f and the preview skip the question. The group without
    // members is refused by the hub with status 7 when changed, but its preview, which gets no
    // rows, ends in 099E with status 8.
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
         "QVXAP026E The deployment group nosuch does not exist.\n", 9, groups("nosuch")},
        {"unknown bundle group", {"-g", "linuxfarm", "-b", "nosuch", "-f"}, "",
         "QVXAP027E The bundle group nosuch does not exist.\n", 9, groups("linuxfarm", "nosuch")},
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
        // The login sets QVXCTL_HOME, so the variable has to be read inside this block. The home
        // is copied because the cases below need it after the login object is gone.
        dptest::HubLogin stopped(1); // a session whose hub does not answer
        stoppedHome = std::getenv("QVXCTL_HOME");
        ASSERT_EQ(std::system(("cp -a '" + stoppedHome + "' '" + stoppedHome + "-copy'").c_str()), 0);
    }
    stoppedHome += "-copy";
    const std::vector<std::string> single = {"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=hub1"};
    const std::vector<std::string> group = {"-g", "linuxfarm", "-b", "osbundle", "-f"};
    // The failure table counts into these two lists: a single node's run has seven statements and
    // a group's run has five, the request being last in both.
    const Lines singleRun = cat({checked("lnx1:LZ"), {request("lnx1:LZ", "lz", context("{HOSTNAME=hub1}"))}}),
                groupRun = cat({groups("linuxfarm", "osbundle"), {groupRequest("'DG1' AND BUNDLEGRP = 'BG1'")}});
    const std::string internal = "QVXAP099E The command met an internal error.\n",
                      unreachable = "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n",
                      exception = "QVXAP097E The hub met an exception.\n";
    // The status tells how far the run came: 2 without a login, 4 when the hub cannot be reached,
    // both with no statement read. The user without the admin right passes all the checks and
    // fails at the seventh statement, so the line about the change is already printed.
    golden({
        {"no login", single, "", "QVXAP002E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, {},
         {{"QVXCTL_HOME", hub_->noLoginHome()}}},
        // The hub refuses the deployment request of a user without the admin right.
        {"no admin right", single, "", changing("lz") + internal, 8, singleRun, {{"QVXCTL_HOME", hub_->plainHome()}}},
        {"hub stopped", single, "", unreachable, 4, {}, {{"QVXCTL_HOME", stoppedHome}}},
        {"group, hub stopped", group, "", unreachable, 4, {}, {{"QVXCTL_HOME", stoppedHome}}},
    });
    // The copy belongs to this test, so it is removed here once the cases that need it have run.
    ASSERT_EQ(std::system(("rm -rf '" + stoppedHome + "'").c_str()), 0);
    // With the mirror on, the command gives up after the first statement of the gate. It has to be
    // off again before the failures below, which count on a normal run up to their step.
    ctl({"mirror", "on"});
    golden({{"mirror", single, "", internal, 8, {singleRun[0]}}});
    ctl({"mirror", "off"});
    // The n-th statement meets the failure: the run's first n statements reach the hub.
    const struct {
        const char *kind;
        bool group;
        // Counted from 1. For a single node, 1 is the gate, 3 the node's look-up, 4 its server's
        // and 7 the request; for a group, 3 and 4 are the two group look-ups and 5 is the request.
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
    // The same failure reads differently by step. A fault at the node's look-up is reported as an
    // unknown node (status 9), and at the server's look-up as an internal error with status 6. A
    // closed connection is mostly reported as unreachable, with status 4 or 8, but at step 4 it
    // gives the internal error as well.
    for (const auto &f : failures) {
        // Set anew for each run, as the step is counted from the run's start. SetUp of the next
        // test sets it back to 0.
        ctl({"fail", std::to_string(f.step), f.kind});
        const Lines &all = f.group ? groupRun : singleRun;
        // The failing statement is itself read by the hub, so the expected list includes it: step
        // 3 gives the gate's two statements and the node's look-up, and nothing after them.
        golden({{std::string(f.group ? "group, " : "") + f.kind + " at " + std::to_string(f.step), f.group ? group : single, "",
                 f.out, f.status, Lines(all.begin(), all.begin() + f.step)}});
    }
}

} // namespace
} // namespace apl

namespace apl {
namespace {

// The entries of a configuration stream's instance "" (section.entry -> value).
std::map<std::string, std::string> aplStreamEntries(const std::string &stream) {
    std::map<std::string, std::string> out;
    PXJ::AgentConfig model;
    // A stream that does not parse comes back as a single entry named error, so the comparison
    // fails and shows the stream itself.
    if (!PXJ::ConfigParser::parseConfigFromStream(stream, &model)) return {{"error", stream}};
    PXJ::InstanceConfig *instance = model.getInstance("");
    // The loop also tests the pointer, so a stream without the unnamed instance gives an empty map
    // and not a crash.
    for (int i = 0; instance && i < instance->getNumSections(); ++i) {
        PXJ::ConfigSection *s = instance->getSection(i);
        // Keys take the form PXJACONN.HOSTNAME, which keeps equal entry names of different
        // sections apart.
        for (const auto &[k, v] : s->getEntries()) out[s->getName() + "." + k] = v;
    }
    return out;
}

// The recorded deployment of the run's transaction: its columns by name.
std::map<std::string, std::string> aplDeployment(dptest::SqlHub &hub, const std::string &transId) {
    std::map<std::string, std::string> out;
    sqlite3 *db = nullptr;
    sqlite3_open((hub.home() + "/pxj.db").c_str(), &db);
    // The hub has the same database in use, so a lock is waited for up to ten seconds before the
    // read gives up.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM PXJDYST WHERE GTRANSID = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, transId.c_str(), -1, SQLITE_TRANSIENT);
    // An unknown transaction leaves the map empty; reading a column from it then gives an empty
    // text, and the caller's comparison fails.
    if (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
            // The length is asked for after the text, since fetching the text may convert the
            // value and change its size. Using it keeps text behind a zero byte, and a null column
            // becomes an empty text.
            out[sqlite3_column_name(st, c)] = t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, c))) : "";
        }
    // The statement has to go first, because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The transaction id a run's hub answer gave (the last PXJDPLY answer is the newest row).
std::string aplLastTransaction(dptest::SqlHub &hub) {
    // The newest row belongs to the last run that recorded something, so this must be called right
    // after the run in question, before another one is started.
    std::vector<std::string> ids = hub.rows("PXJ", "SELECT GTRANSID FROM PXJDYST ORDER BY rowid DESC LIMIT 1");
    return ids.empty() ? "" : ids[0];
}

TEST_F(AplHub, HostileValuesStayInsideTheirLiterals) {
    // Quotes, SQL wildcards, markup, the brackets of the configuration stream, the '@' of message
    // specs and text beyond ASCII, so each layer on the way meets a character it treats specially.
    // There is no colon, so the host is not split and keeps its case.
    const std::string value = "v'a\"l;*%_@&apos;]]><&Zürich ✓ 日本", type = "t'y\"p;e*%_@<&";
    for (const std::string node : {"q'uote:LZ", "d\"q;s*p%u_@x:LZ", "&apos;]]><&:LZ", "Zürich ✓ 日本:LZ", "line\nend:LZ"}) {
        dptest::CommandRun r = run({"-n", node, "-t", type, "-p", "SERVER=" + value, "-e", "E1=" + value});
        ASSERT_EQ(r.status, 0) << node << r.out << r.err;
        EXPECT_EQ(r.out, changing(type) + kQueued) << node;
        // Six checks and the request. The indexes 2 and 6 used below depend on this count, which
        // is why it ends the test when it is wrong.
        ASSERT_EQ(r.logged.size(), 7u) << node;
        // The node look-up binds the name byte for byte and, replayed by sqlite3 on a copy of the
        // tables, selects the fixture row that holds it.
        const dptest::LoggedStatement &lookUpStatement = r.logged[2];
        // The four bound values match the four literals of the look-up, the node and the three
        // products. A quote that ended the literal early would change the count or the first
        // value.
        ASSERT_EQ(lookUpStatement.bound.size(), 4u);
        EXPECT_EQ(lookUpStatement.bound[0], node);
        // The columns are PRODUCT, VERSION, RESERVED and THRUNODE; the empty place between the two
        // bars is RESERVED.
        EXPECT_EQ(hub_->hub().replay(lookUpStatement), "LA|06.23.00||RTEMS1\n") << node;
        // The request's values, bound and recorded as typed (the type lower-cased).
        const dptest::LoggedStatement &requestStatement = r.logged[6];
        // NODEID, PRODUCT and COMMAND come first in the request; the streams may add more, so this
        // is a lower bound.
        ASSERT_GE(requestStatement.bound.size(), 3u);
        EXPECT_EQ(requestStatement.bound[0], node);
        std::map<std::string, std::string> row = aplDeployment(hub_->hub(), aplLastTransaction(hub_->hub()));
        EXPECT_EQ(row["NODEID"], node);
        EXPECT_EQ(row["PRODUCT"], type);
        EXPECT_EQ(row["COMMAND"], "PROBELINKSET");
        EXPECT_EQ(row["STATUS"], "3");
        EXPECT_EQ(row["USERID"], "admin");
        // The whole map is compared, so a value whose brackets opened another entry or section
        // would be noticed, not just a damaged value.
        EXPECT_EQ(aplStreamEntries(row["CONTEXT"]), (std::map<std::string, std::string>{{"PXJACONN.HOSTNAME", value}}));
        EXPECT_EQ(aplStreamEntries(row["CMDOPTIONS"]), (std::map<std::string, std::string>{{"PXJENV.E1", value}}));
    }
    // Messages show the values intact, '@' included.
    dptest::CommandRun unknown = run({"-n", "x@y'\"<&]]>:LZ", "-t", "lz", "-p", "SERVER=a"});
    EXPECT_EQ(unknown.out, "QVXAP009E The node x@y'\"<&]]>:LZ is not known to the hub as an OS agent's node.\n");
    // An empty replay means that the look-up really matched no row, so the message is not hiding a
    // statement that broke.
    EXPECT_EQ(hub_->hub().replay(unknown.logged[2]), "");
    // Groups named by hostile values: the look-ups select exactly the fixture's groups.
    dptest::CommandRun hostileGroup = run({"-g", "d'g \"2\"; *%_@", "-b", "b'g ]]> <&", "-f"});
    EXPECT_EQ(hostileGroup.status, 0) << hostileGroup.out;
    // Two statements of the gate, the look-ups of the deployment group and the bundle group at 2
    // and 3, and the request.
    ASSERT_EQ(hostileGroup.logged.size(), 5u);
    EXPECT_EQ(hub_->hub().replay(hostileGroup.logged[2]), "DG2\n");
    EXPECT_EQ(hub_->hub().replay(hostileGroup.logged[3]), "BG2\n");
    std::map<std::string, std::string> row = aplDeployment(hub_->hub(), aplLastTransaction(hub_->hub()));
    EXPECT_EQ(row["NODELIST"], "DG2");
    EXPECT_EQ(row["BUNDLEGRP"], "BG2");
    // The bundle group does not exist, so no request is sent, yet the look-up of the deployment
    // group has been read and can be replayed to show that its name arrived intact.
    dptest::CommandRun utf8 = run({"-g", "Zürich ✓ 日本", "-b", "nosuch@x", "-f"});
    EXPECT_EQ(utf8.out, "QVXAP027E The bundle group nosuch@x does not exist.\n");
    EXPECT_EQ(hub_->hub().replay(utf8.logged[2]), "DG3\n");
}

TEST_F(AplHub, KeyTravelsEncryptedInItsCaseAndNoSecretIsTraced) {
    dptest::TempDir traces("apltrace");
    const std::string trace = traces.path() + "/trace.log";
    // Tracing is switched on for this run alone, into a file of its own, so whatever is found
    // there comes from this command.
    const std::map<std::string, std::string> traced = {{"YWN_TRC1", "ALL"}, {"YWN_TRC1_LOG", trace}};
    dptest::CommandRun r = run({"-n", "lnx1:LZ", "-t", "lz", "-p", "KEY=MixedCase.Key-1", "SERVER=hub1:1918", "PROTOCOL=ip.tube",
                                "-e", "X_PASSPHRASE=PassPhrase-2", "DB_PASSWORD=Password-3", "SNMP_COMMUNITY=Community-4"},
                               "", traced);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> row = aplDeployment(hub_->hub(), aplLastTransaction(hub_->hub()));
    std::map<std::string, std::string> entries = aplStreamEntries(row["CONTEXT"]);
    const std::string cipher = entries["PXJACONN.INSTALL_ENCRYPTION_KEY"];
    EXPECT_EQ(cipher.rfind("{AES256:keyfile:a}", 0), 0u) << row["CONTEXT"];
    // The prefix shows that something was encrypted; decrypting shows that it was the key in its
    // typed case, which the upper-casing of the other properties would have destroyed.
    EXPECT_EQ(dptest::pythonDecrypt(hub_->keyFile(), cipher), "MixedCase.Key-1");
    // The other values are upper-cased.
    EXPECT_EQ(entries["PXJACONN.HOSTNAME"], "HUB1");
    EXPECT_EQ(entries["PXJACONN.NETWORKPROTOCOL"], "IP.TUBE");
    EXPECT_EQ(entries["PXJACONN.IPTUBEPORTNUMBER"], "1918");
    std::string text = dptest::readFileText(trace);
    // Proves that the trace was written at all. Without this the search for secrets would also
    // pass on an empty file.
    EXPECT_NE(text.find("cmd line parms:"), std::string::npos);
    // The cipher text is looked for as well as the plain values. Of the key just the first part is
    // searched, so a trace that cut the key short would still be caught.
    for (const char *secret : {"MixedCase", "PassPhrase-2", "Password-3", "Community-4", cipher.c_str()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Windows names the key EncryptionKey.
    dptest::CommandRun w = run({"-n", "Primary:WIN1:NT", "-t", "nt", "-p", "KEY=Win.Key"});
    ASSERT_EQ(w.status, 0) << w.out;
    std::map<std::string, std::string> wrow = aplDeployment(hub_->hub(), aplLastTransaction(hub_->hub()));
    EXPECT_EQ(dptest::pythonDecrypt(hub_->keyFile(), aplStreamEntries(wrow["CONTEXT"])["PXJACONN.EncryptionKey"]), "Win.Key");
    // Without a key the crypto service cannot encrypt: nothing is sent.
    dptest::CommandRun noKey = run({"-n", "lnx1:LZ", "-t", "lz", "-p", "KEY=k"}, "", {{"CRY_KEY_FILE", "/nonexistent/key"}});
    EXPECT_EQ(noKey.out, "QVXAP099E The command met an internal error.\n");
    EXPECT_EQ(noKey.status, 8);
    EXPECT_EQ(noKey.statements, checked("lnx1:LZ"));
}

// -p and -e take the settings up to the next option: none is a missing value, refused before
// any request; the secret settings of -e (passwords, passphrases, keys, communities) reach the
// deployment table and the hub's statement log only encrypted, and decrypt back.
TEST_F(AplHub, SettingListsNeedValuesAndSecretSettingsTravelEncrypted) {
    // An option that follows directly is not taken as the value of -p or -e: in "-e -t lz" it is
    // -e that lacks one. The message repeats the option in the form it was typed, short or long.
    golden({
        {"-p with nothing", {"-n", "lnx1:LZ", "-t", "lz", "-p"}, "", "QVXAP050E The option -p needs a value.\n", 1, {}},
        {"-e before an option", {"-n", "lnx1:LZ", "-e", "-t", "lz"}, "", "QVXAP050E The option -e needs a value.\n", 1, {}},
        {"--environment with nothing", {"-g", "linuxfarm", "-b", "osbundle", "--environment"}, "",
         "QVXAP050E The option --environment needs a value.\n", 1, {}},
        {"--properties before an option", {"-n", "lnx1:LZ", "--properties", "-t", "lz"}, "",
         "QVXAP050E The option --properties needs a value.\n", 1, {}},
    });
    // A stream that closes right after it opens has no section in it. No deployment recorded so
    // far may hold one, which is what an accepted but empty list would leave behind.
    EXPECT_TRUE(dyst("CONTEXT LIKE 'instance=[\n]%' OR CMDOPTIONS LIKE 'instance=[\n]%'").empty());

    const std::string jsonl = hub_->hub().home() + "/statements.jsonl";
    // Four settings whose names mark them as secret and one, TRACE, that must stay readable, so
    // encrypting everything would fail as surely as encrypting nothing.
    dptest::CommandRun single = run({"-n", "lnx1:LZ", "-t", "lz", "-e", "CTIRA_PASSWORD=pw123", "X_PASSPHRASE=pp456",
                                     "SNMP_COMMUNITY=cm789", "KEY=ky012", "TRACE=ERROR"});
    ASSERT_EQ(single.status, 0) << single.out << single.err;
    std::map<std::string, std::string> row = aplDeployment(hub_->hub(), aplLastTransaction(hub_->hub()));
    std::map<std::string, std::string> entries = aplStreamEntries(row["CMDOPTIONS"]);
    const std::pair<const char *, const char *> secrets[] = {
        {"PXJENV.CTIRA_PASSWORD", "pw123"}, {"PXJENV.X_PASSPHRASE", "pp456"}, {"PXJENV.SNMP_COMMUNITY", "cm789"},
        {"PXJENV.KEY", "ky012"}};
    for (const auto &[entry, plain] : secrets) {
        // A missing entry reads as an empty text here and so fails the prefix test too.
        EXPECT_EQ(entries[entry].rfind("{AES256:keyfile:a}", 0), 0u) << entry << " in " << row["CMDOPTIONS"];
        EXPECT_EQ(dptest::pythonDecrypt(hub_->keyFile(), entries[entry]), plain) << entry;
    }
    EXPECT_EQ(entries["PXJENV.TRACE"], "ERROR");

    // A group's request takes the same stream.
    dptest::CommandRun group = run({"-g", "linuxfarm", "-b", "osbundle", "-f", "-e", "CTIRA_PASSWORD=pw123"});
    ASSERT_EQ(group.status, 0) << group.out << group.err;
    std::vector<std::string> groupRows = dyst("NODELIST = 'DG1' AND CMDOPTIONS LIKE '%CTIRA_PASSWORD%'");
    // Makes sure that there are rows to look at; the loop below would pass on an empty list
    // without having checked anything.
    ASSERT_FALSE(groupRows.empty());
    for (const std::string &r : groupRows) EXPECT_EQ(r.find("pw123"), std::string::npos) << r;

    // Without the crypto service's key no secret can be encrypted: nothing is sent.
    dptest::CommandRun noKey = run({"-n", "lnx1:LZ", "-t", "lz", "-e", "CTIRA_PASSWORD=pw123"}, "",
                                   {{"CRY_KEY_FILE", "/nonexistent/key"}});
    EXPECT_EQ(noKey.out, "QVXAP099E The command met an internal error.\n");
    EXPECT_EQ(noKey.status, 8);
    EXPECT_EQ(noKey.statements, checked("lnx1:LZ"));
    // The group's road must stop at the same point: the four statements of the gate and the
    // look-ups are read, but not the fifth, the request.
    dptest::CommandRun noKeyGroup = run({"-g", "linuxfarm", "-b", "osbundle", "-f", "-e", "CTIRA_PASSWORD=pw123"}, "",
                                        {{"CRY_KEY_FILE", "/nonexistent/key"}});
    EXPECT_EQ(noKeyGroup.out, "QVXAP099E The command met an internal error.\n");
    EXPECT_EQ(noKeyGroup.status, 8);
    EXPECT_EQ(noKeyGroup.statements, groups("linuxfarm", "osbundle"));

    // No plain secret in the tables or in the hub's log.
    std::string all = dptest::joinLines(dyst("1")) + dptest::readFileText(jsonl);
    for (const char *plain : {"pw123", "pp456", "cm789", "ky012"}) EXPECT_EQ(all.find(plain), std::string::npos) << plain;
}

TEST_F(AplHub, ARequestBeyondTheHostsBufferIsNotSent) {
    // The host name alone takes 70000 characters. The node checks still run, since the size shows
    // only once the request is built.
    dptest::CommandRun r = run({"-n", "lnx1:LZ", "-t", "lz", "-p", "SERVER=" + std::string(70000, 'h')});
    // The substr of length 0 adds nothing: the line about the change is not expected, as the
    // command ends before it is printed, unlike a request that the hub itself refuses.
    EXPECT_EQ(r.out, changing("lz").substr(0, 0) + "QVXAP099E The command met an internal error.\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.statements, checked("lnx1:LZ"));
}

} // namespace
} // namespace apl

namespace apl {
namespace {

// The main roads, each once: under valgrind (DeployCommandMemcheck, DP_RUN_WRAPPER) a text
// freed by the wrong call or a leak ends qvxctl with status 3.
TEST_F(AplHub, MemcheckRoadsFreeWhatTheyTake) {
    // A queued change with a key, a URL and an environment setting, a refusal by the hub, a
    // property error and a preview: between them they build, parse and give up the texts and
    // records in different ways. Their statuses 0, 6 and 7 cannot be mistaken for the 3 that a
    // memory error gives.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
    } roads[] = {
        {{"-n", "lnx1:LZ", "-t", "lz", "-p", "KEY=k", "SERVER=IP.TUBE://hub1:1918", "-e", "A=1"}, "", 0},
        {{"-n", "busy1:LZ", "-t", "lz", "-p", "SERVER=hub1"}, "", 7},
        {{"-n", "lnx1:LZ", "-t", "lz", "-p", "FOO=1"}, "", 6},
        {{"-g", "linuxfarm", "-b", "osbundle", "-x"}, "", 0},
    };
    for (const auto &r : roads) {
        dptest::CommandRun got = run(r.args, r.input);
        // Just the status is compared, because the other tests cover the texts. The label is the
        // second word of the arguments, the name of the node or group.
        EXPECT_EQ(got.status, r.status) << r.args[1] << "\n" << got.out << got.err;
    }
}

} // namespace
} // namespace apl
