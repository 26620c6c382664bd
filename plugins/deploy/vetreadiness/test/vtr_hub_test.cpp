// vetreadiness through qvxctl against the real hub (the deployment seed and the restart seed,
// its admin logged in): golden cases of messages, exit statuses and the statements the hub
// read; the recorded checks, their encrypted secrets, the trace and the process's listing.
#include "dp_command_run.h"
#include "ycx_plugin_facts.h"

#include "pxj_config.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vtr {
namespace {

using dptest::GoldenCase;

// One hub serves the whole suite, and the checks it records stay in its table from test to test.
// Tests therefore look at the newest recorded row and never count rows.
class VtrHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(dptest::readFileText(DP_ROLLOUT_SEED)); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    // Version, platform and armed failure are the three hub settings the tests change. Setting
    // them here makes each test independent of how the one before it ended; a fatal failure skips
    // the test body.
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        setHubVersion("06.30.00");
        hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'Linux 6.1.0' WHERE NAME = 'System Type'");
        ctl({"fail", "0"});
    }
    // The text is pasted into the statement as it is, so it must not hold a single quote. The gate
    // compares this version with 06.23: 06.30.00 passes and 06.22.00 does not.
    static void setHubVersion(const std::string &v) {
        hub_->hub().exec("JQSRV", "UPDATE INODESTS SET VERSION = '" + v + "' WHERE NODE = 'HUB'");
    }
    // Words are joined without quoting and must be plain. The ASSERT returns from this helper
    // only, not from the test that called it.
    static void ctl(const std::vector<std::string> &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "'";
        for (const std::string &w : words) cmd += " " + w;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }
    // The input becomes what the command reads when it asks for a user name or password; the
    // environment entries are handed on for this run.
    static dptest::CommandRun run(const std::vector<std::string> &args, const std::string &input = "",
                                  const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> all{"vetreadiness"};
        all.insert(all.end(), args.begin(), args.end());
        return hub_->run(all, input, env);
    }
    // Unlike a restart, a check adds a row instead of changing a seeded one, so the cases need no
    // reset between them.
    static void golden(std::vector<GoldenCase> cases) {
        for (GoldenCase &c : cases) {
            c.args.insert(c.args.begin(), "vetreadiness");
            dptest::expectGolden(*hub_, c);
        }
    }
    // The columns of the last recorded deployment, by name.
    static std::map<std::string, std::string> lastDeployment() {
        std::map<std::string, std::string> out;
        // Each column is fetched by its own query. The values belong to the same row only as long
        // as no other check is recorded meanwhile, so call this after the command has ended.
        const char *names[] = {"GTRANSID", "COMMAND", "SYSTEM", "NODEID", "NODELIST", "PRODUCT", "CONTEXT", "CMDOPTIONS"};
        for (const char *n : names) {
            // Ids of recorded checks begin with 1 and those of the seeded deployments with T, so
            // the GLOB keeps the seed out. The highest rowid is the newest record.
            std::vector<std::string> r = hub_->hub().rows(
                "PXJ", std::string("SELECT ") + n + " FROM PXJDYST WHERE GTRANSID GLOB '1*' ORDER BY rowid DESC LIMIT 1");
            // Without a recorded check every column is empty, and the caller's comparison fails
            // with a readable difference.
            out[n] = r.empty() ? "" : r[0];
        }
        return out;
    }
    static dptest::CommandHub *hub_;
};

dptest::CommandHub *VtrHub::hub_ = nullptr;

using Lines = std::vector<std::string>;
// Joins the lists in the order given. That order is part of the expectation, as the golden cases
// name the statements in the sequence the hub read them.
Lines vtrCat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The gate: the hub's node name is read first, then the version of that node. It comes before the
// options are judged, so even most refused command lines below expect these two statements. A
// missing option value ("-t" at the end) is found earlier and expects none.
const Lines kVtrGate = {"SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = '*HUB'",
                        "SELECT VERSION FROM JQSRV.INODESTS WHERE NODE = 'HUB'"};
const std::string kVtrPlatform = "SELECT VALUE FROM JQSRV.TSYSINFO WHERE NAME='System Type'";
// The first statement yields the monitoring server of the node in THRUNODE, the second that
// server's version. For a node the hub does not know there is no server to ask about, and the
// second statement is not sent.
Lines vtrNode(const std::string &node, const std::string &server) {
    return {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='" + node +
                "' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
            "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='" + server + "'"};
}
// The arguments go in as they are, so a quote must already be doubled. An empty context leaves its
// condition out altogether, while empty options are still written as CMDOPTIONS = ''.
std::string vtrNodeRequest(const std::string &node, const std::string &options, const std::string &context,
                           const std::string &type) {
    return "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = '" + node +
           "' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = '" + options + "'" +
           (context.empty() ? "" : " AND CONTEXT = '" + context + "'") + " AND PRODUCT = '" + type + "'";
}
// A check of lnx1:LZ through RTEMS1: the node's statements, the platform, the request.
Lines vtrLnx(const std::string &options, const std::string &context = "", const std::string &type = "LZ") {
    // Six statements: two of the gate, two for the node, the platform fifth and the request sixth.
    // HubStatesEndTheCheck counts on these positions when it arms a failure.
    return vtrCat({kVtrGate, vtrNode("lnx1:LZ", "RTEMS1"), {kVtrPlatform, vtrNodeRequest("lnx1:LZ", options, context, type)}});
}
// {T} marks the place of the transaction id, which is not known before the run.
const std::string kVtrQueued = "QVXVT022I The prerequisite check was queued as transaction {T}.\n";


// The cases also fix the order of the checks. Bad options and targets are refused after the gate
// and before the node is looked up; an unknown group ends the run before the platform is read; a
// node's server is judged before the platform too. Refusals by the hub itself, such as an agent
// that is not running, come after the request and end with 8.
TEST_F(VtrHub, CommandLinesAndAnswersAsTheHubReadThem) {
    const std::string l = "lnx1:LZ";
    // One more than the 50 allowed. The key is the same each time, so the case shows that options
    // are counted as given, not by distinct key; the message names the 51st, TIMEOUT=51.
    std::vector<std::string> many{"-n", l, "-t", "LZ", "-o"};
    for (int i = 1; i <= 51; ++i) many.push_back("TIMEOUT=" + std::to_string(i));
    // The same limit for properties, here with distinct keys: K1 to K50 are accepted and K51=v is
    // the one reported.
    std::vector<std::string> manyP{"-n", l, "-t", "LZ", "-p"};
    for (int i = 1; i <= 51; ++i) manyP.push_back("K" + std::to_string(i) + "=v");
    golden({
        {"v 06.23.00.01", {"-n", l, "-t", "LZ", "-v", "06.23.00.01"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{VERSION=062300001}]\n]\n")},
        {"v 06.23.00.001", {"-n", l, "-t", "LZ", "-v", "06.23.00.001"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{VERSION=062300001}]\n]\n")},
        {"v 06230001", {"-n", l, "-t", "LZ", "-v", "06230001"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{VERSION=062300001}]\n]\n")},
        {"v 062300001", {"-n", l, "-t", "LZ", "-v", "062300001"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{VERSION=062300001}]\n]\n")},
        {"v 6.2.3", {"-n", l, "-t", "LZ", "-v", "6.2.3"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{VERSION=6.2.3}]\n]\n")},
        {"TIMEOUT=10=20", {"-n", l, "-t", "LZ", "-o", "TIMEOUT=10=20", "pxjyqa.keyfile==/k"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{TIMEOUT=10}{KEYFILE=/k}]\n]\n")},
        {"env_path", {"-n", l, "-t", "LZ", "-o", "env_path=/opt"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{ENV_path=/opt}]\n]\n")},
        {"ENV_=x", {"-n", l, "-t", "LZ", "-o", "ENV_=x"}, "", "QVXVT013E ENV_ is not an option the check knows.\n", 6,
         kVtrGate},
        {"no =", {"-n", l, "-t", "LZ", "-o", "TIMEOUT"}, "", "QVXVT010E The option TIMEOUT is not of the form KEY=VALUE, or more than 50 options were given.\n", 6,
         kVtrGate},
        {"no value", {"-n", l, "-t", "LZ", "-o", "TIMEOUT="}, "", "QVXVT012E An option was given without a value.\n", 6,
         kVtrGate},
        {"props", {"-n", l, "-t", "lz", "-p", "SERVER=x", "ANY.SERVER=y", "MYSECT.MY_KEY1=v", "INSTANCE=inst1"}, "", kVtrQueued, 0,
         vtrLnx("", "instance=inst1[\nsection=PXJ[{SERVER=y}]\nsection=MYSECT[{MY_KEY1=v}]\n]\n")},
        {"ANY.SERVER alone", {"-n", l, "-t", "LZ", "-p", "ANY.SERVER=x"}, "", kVtrQueued, 0,
         vtrLnx("", "instance=[\nsection=PXJ[{SERVER=x}]\n]\n")},
        {"MY-KEY", {"-n", l, "-t", "LZ", "-p", "MY-KEY=v"}, "", "QVXVT011E The property MY-KEY is not valid: give KEY=VALUE or SECTION.KEY=VALUE (at most 50), the key of letters, digits and _.\n", 6,
         kVtrGate},
        {"key ends in a dot", {"-n", l, "-t", "LZ", "-p", "MYSECT.=v"}, "", "QVXVT011E The property MYSECT. is not valid: give KEY=VALUE or SECTION.KEY=VALUE (at most 50), the key of letters, digits and _.\n", 6,
         kVtrGate},
        {"prop no =", {"-n", l, "-t", "LZ", "-p", "SERVER"}, "", "QVXVT011E The property SERVER is not valid: give KEY=VALUE or SECTION.KEY=VALUE (at most 50), the key of letters, digits and _.\n", 6,
         kVtrGate},
        {"prop no value", {"-n", l, "-t", "LZ", "-p", "SERVER="}, "", "QVXVT016E A property was given without a value.\n", 6,
         kVtrGate},
        {"-o twice around -p", {"-n", l, "-o", "TIMEOUT=1", "-p", "SERVER=s", "-o", "TEMP=/t", "-t", "LZ"}, "", kVtrQueued, 0,
         vtrLnx("instance=[\nsection=PXJYQA[{TIMEOUT=1}{TEMP=/t}]\n]\n", "instance=[\nsection=PXJ[{SERVER=s}]\n]\n")},
        {"51 options", many, "", "QVXVT010E The option TIMEOUT=51 is not of the form KEY=VALUE, or more than 50 options were given.\n", 6,
         kVtrGate},
        {"51 properties", manyP, "", "QVXVT011E The property K51=v is not valid: give KEY=VALUE or SECTION.KEY=VALUE (at most 50), the key of letters, digits and _.\n", 6,
         kVtrGate},
        {"ssh host", {"-h", "ssh://web7:22", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", kVtrQueued, 0,
         vtrCat({kVtrGate, {kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE SYSTEM = 'web7' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = 'instance=[\nsection=PXJYQA[{YQAPROTOCOL=ssh}{YQAPORT=22}{YQAUSERNAME=bob}{YQAPASSWORD={KEY}}]\n]\n' AND PRODUCT = 'LZ'"}})},
        {"SMB host", {"-h", "SMB://web7", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", kVtrQueued, 0,
         vtrCat({kVtrGate, {kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE SYSTEM = 'web7' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = 'instance=[\nsection=PXJYQA[{YQAPROTOCOL=smb}{YQAUSERNAME=bob}{YQAPASSWORD={KEY}}]\n]\n' AND PRODUCT = 'LZ'"}})},
        {"asked", {"-h", "web7", "-t", "LZ"}, "carol\ncpw\n", kVtrQueued, 0,
         vtrCat({kVtrGate, {kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE SYSTEM = 'web7' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = 'instance=[\nsection=PXJYQA[{YQAUSERNAME=carol}{YQAPASSWORD={KEY}}]\n]\n' AND PRODUCT = 'LZ'"}})},
        {"localhost", {"-h", "localhost", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT018E The target host cannot be this system (a local host name or a loopback address).\n", 6,
         kVtrGate},
        {"127.0.0.2", {"-h", "127.0.0.2", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT018E The target host cannot be this system (a local host name or a loopback address).\n", 6,
         kVtrGate},
        {"fe80::1", {"-h", "fe80::1", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT018E The target host cannot be this system (a local host name or a loopback address).\n", 6,
         kVtrGate},
        {"port 0", {"-h", "web7:0", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT020E The port of the target host is out of range (1 to 65535).\n", 6,
         kVtrGate},
        {"port 65536", {"-h", "web7:65536", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT020E The port of the target host is out of range (1 to 65535).\n", 6,
         kVtrGate},
        {"ftp", {"-h", "ftp://web7", "-t", "LZ", "-u", "bob", "-w", "pw"}, "", "QVXVT019E The protocol of the target host is not supported.\n", 6,
         kVtrGate},
        {"group", {"-g", "linuxfarm", "-t", "LZ", "-o", "TIMEOUT=5"}, "", kVtrQueued, 0,
         vtrCat({kVtrGate, {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"linuxfarm\" AND GRPCLASS = \"2021\"",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = 'DG1' AND CMDOPTIONS = 'instance=[\nsection=PXJYQA[{TIMEOUT=5}]\n]\n' AND PRODUCT = 'LZ' AND COMMAND = 'VETREADINESS'"}})},
        {"group no options", {"-g", "linuxfarm", "-t", "LZ"}, "", kVtrQueued, 0,
         vtrCat({kVtrGate, {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"linuxfarm\" AND GRPCLASS = \"2021\"",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = 'DG1' AND PRODUCT = 'LZ' AND COMMAND = 'VETREADINESS'"}})},
        {"unknown group", {"-g", "nogroup", "-t", "LZ"}, "", "QVXVT026E The deployment group nogroup does not exist.\n", 9,
         vtrCat({kVtrGate, {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"nogroup\" AND GRPCLASS = \"2021\""}})},
        {"long group", {"-g", std::string(129, 'g'), "-t", "LZ"}, "", "QVXVT007E The deployment group name is longer than 128 characters.\n", 6,
         kVtrGate},
        {"-h -g", {"-h", "web7", "-g", "linuxfarm", "-t", "LZ"}, "", "QVXVT002E These target options cannot be given together: give one of -h, -g and -n.\n", 1,
         kVtrGate},
        {"-h -n", {"-h", "web7", "-n", l, "-t", "LZ"}, "", "QVXVT002E These target options cannot be given together: give one of -h, -g and -n.\n", 1,
         kVtrGate},
        {"-g -p", {"-g", "linuxfarm", "-t", "LZ", "-p", "SERVER=s"}, "", "QVXVT004E Properties (-p) cannot be given with a deployment group (-g).\n", 1,
         kVtrGate},
        {"-g -n", {"-g", "linuxfarm", "-n", l, "-t", "LZ"}, "", "QVXVT002E These target options cannot be given together: give one of -h, -g and -n.\n", 1,
         kVtrGate},
        {"no -t", {"-n", l}, "", "QVXVT005E Give the agent type with -t and one target: a host with -h, a deployment group with -g or a node with -n.\n", 1,
         kVtrGate},
        {"only -t", {"-t", "LZ"}, "", "QVXVT005E Give the agent type with -t and one target: a host with -h, a deployment group with -g or a node with -n.\n", 1,
         kVtrGate},
        {"nothing", {}, "", "QVXVT005E Give the agent type with -t and one target: a host with -h, a deployment group with -g or a node with -n.\n", 1,
         kVtrGate},
        {"valued last", {"-n", l, "-t"}, "", "QVXVT050E The option -t needs a value.\n", 1,
         {}},
        {"behind old server", {"-n", "behind1:LZ", "-t", "LZ"}, "", "QVXVT029E The monitoring server RTOLD is at version 06220903; the check needs 06.23 or later.\n", 6,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='behind1:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTOLD'"}})},
        {"unknown node", {"-n", "nonode:LZ", "-t", "LZ"}, "", "QVXVT029E The node is not known to the hub, so neither its monitoring server nor that server's version is known;"
         " the check needs 06.23 or later.\n", 6,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='nonode:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')"}})},
        {"server unknown", {"-n", "stray1:LZ", "-t", "LZ"}, "", "QVXVT099E The prerequisite check met an internal error, or the hub's answer could not be read.\n", 6,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='stray1:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTGONE'"}})},
        {"os agent down", {"-n", "aix1:KUX", "-t", "UX"}, "", "QVXVT031E The OS agent aix1:KUX is not running.\n", 8,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='aix1:KUX' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = 'aix1:KUX' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = '' AND PRODUCT = 'UX'"}})},
        {"unsupported", {"-n", "oldfp:LZ", "-t", "LZ"}, "", "QVXVT030E The agent or server is at a version the check does not support: oldfp:LZ 06.22.00\n", 8,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='oldfp:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = 'oldfp:LZ' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = '' AND PRODUCT = 'LZ'"}})},
        {"refused", {"-n", "old1:LZ", "-t", "LZ"}, "", "QVXVT025E The hub refused the prerequisite check.\n", 8,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='old1:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = 'old1:LZ' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = '' AND PRODUCT = 'LZ'"}})},
        {"quote", {"-n", "q'uote:LZ", "-t", "L'Z", "-d", "/o'pt", "-c"}, "", kVtrQueued, 0,
         vtrCat({kVtrGate, {"SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE='q''uote:LZ' AND (PRODUCT = 'WA' OR PRODUCT = 'LA' OR PRODUCT = 'UA')",
          "SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE='RTEMS1'",
          kVtrPlatform,
          "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = 'q''uote:LZ' AND COMMAND = 'VETREADINESS' AND CMDOPTIONS = 'instance=[\nsection=PXJYQA[{INSTALLDIR=/o''pt}{COLLECTALL=TRUE}]\n]\n' AND PRODUCT = 'L''Z'"}})},
    });
}

// The hub gate, the platform and the hub's failures.
TEST_F(VtrHub, HubStatesEndTheCheck) {
    // The message shows the version filled up to eight digits: 06.22.00 is printed as 06220000.
    setHubVersion("06.22.00");
    // BAD has no "=" and would be refused with QVXVT010E, yet the version is what gets reported:
    // the gate is decided before the options are read.
    golden({{"hub 06.22", {"-n", "lnx1:LZ", "-t", "LZ", "-o", "BAD"}, "",
              "QVXVT029E The monitoring server *HUB is at version 06220000; the check needs 06.23 or later.\n", 6, kVtrGate}});
    setHubVersion("06.30.00");
    // The hub has to be at 06.30.00 again before this case, or the gate would end the run and the
    // platform would not be asked for. The node's two statements still come first; the request is
    // not sent.
    hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'mainvu 3.1' WHERE NAME = 'System Type'");
    golden({{"mainvu", {"-n", "lnx1:LZ", "-t", "LZ"}, "",
              "QVXVT100E The hub runs on Mainvu: the prerequisite check is not available there.\n", 10,
              vtrCat({kVtrGate, vtrNode("lnx1:LZ", "RTEMS1"), {kVtrPlatform}})}});
    // Back to Linux, as the next cases must get past the platform to reach the statement that is
    // to fail.
    hub_->hub().exec("JQSRV", "UPDATE TSYSINFO SET VALUE = 'Linux 6.1.0' WHERE NAME = 'System Type'");
    // The sixth statement is the request itself. A fault there has its own message and ends with
    // 7.
    ctl({"fail", "6", "fault"});
    golden({{"fault", {"-n", "lnx1:LZ", "-t", "LZ"}, "",
              "QVXVT097E The hub met an exception while it served the prerequisite check.\n", 7, vtrLnx("")}});
    // The same statement, but the connection is dropped instead of a fault being answered: the
    // message is the general one of qvxctl and the status 4.
    ctl({"fail", "6", "close"});
    golden({{"close", {"-n", "lnx1:LZ", "-t", "LZ"}, "",
              "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n", 4,
              vtrLnx("")}});
    // The fifth statement is the platform. If it cannot be read the check stops there with 9 and
    // sends no request, rather than assuming a platform.
    ctl({"fail", "5", "fault"});
    golden({{"platform unreadable", {"-n", "lnx1:LZ", "-t", "LZ"}, "",
              "QVXVT099E The prerequisite check met an internal error, or the hub's answer could not be read.\n", 9,
              vtrCat({kVtrGate, vtrNode("lnx1:LZ", "RTEMS1"), {kVtrPlatform}})}});
    // Disarmed before the last case, so that no failure is pending when the suite goes on.
    ctl({"fail", "0"});
    GoldenCase nl{"no login", {"-n", "lnx1:LZ", "-t", "LZ"}, "",
                  "QVXVT001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, {}};
    // Another home without a login replaces the usual one for this case. The expected list is
    // empty: not even the gate is asked.
    nl.env = {{"QVXCTL_HOME", hub_->noLoginHome()}};
    golden({nl});
}

// The entries of a configuration stream's instance, "SECTION.KEY" to value.
std::map<std::string, std::string> vtrEntries(const std::string &stream, const std::string &instance = "") {
    std::map<std::string, std::string> out;
    PXJ::AgentConfig model;
    // A stream that does not parse comes back as a single "error" entry. The keys a test looks up
    // are then missing and read as empty, so its comparisons fail instead of passing unnoticed.
    if (!PXJ::ConfigParser::parseConfigFromStream(stream, &model)) return {{"error", stream}};
    PXJ::InstanceConfig *inst = model.getInstance(instance);
    // The test for inst also covers an instance the stream does not hold: the loop does not start
    // and the map stays empty.
    for (int i = 0; inst && i < inst->getNumSections(); ++i) {
        PXJ::ConfigSection *sec = inst->getSection(i);
        // The section in front keeps equal keys of two sections apart. Names and values are copied
        // into the map, which the caller keeps after the model is gone.
        for (const auto &[k, v] : sec->getEntries()) out[sec->getName() + "." + k] = v;
    }
    return out;
}

// Every secret entry of both streams reaches the hub encrypted, decrypts to what was typed, and
// no trace holds a plain value.
TEST_F(VtrHub, SecretsTravelEncryptedAndStayOutOfTheTrace) {
    // The trace gets a directory of its own, so the searches below read what this one run wrote.
    dptest::TempDir traces("vtrtrace");
    const std::string trace = traces.path() + "/trace.log";
    // -u, -w and -o end up in CMDOPTIONS and -p in CONTEXT, so secrets are placed in both streams.
    // The names vary in case and position (PASSPHRASE, ENV_DB_PASSWORD, KEY, my_password), and
    // each typed value is distinctive enough to be searched for in the trace.
    dptest::CommandRun r = run({"-n", "lnx1:LZ", "-t", "lz", "-u", "bob", "-w", "W-pass.1", "-o", "PASSPHRASE=Pp-2",
                                "ENV_DB_PASSWORD=Ep-3", "KEYFILE=/keys/k", "-p", "KEY=Key-4", "MYSECT.my_password=Mp-5",
                                "SERVER=hub1"},
                               "", {{"YWN_TRC1", "ALL"}, {"YWN_TRC1_LOG", trace}});
    // Must be fatal: after a failed run the newest recorded row would be one of an earlier test,
    // and the checks below would judge that.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> row = lastDeployment();
    EXPECT_EQ(row["COMMAND"], "VETREADINESS");
    EXPECT_EQ(row["NODEID"], "lnx1:LZ");
    std::map<std::string, std::string> options = vtrEntries(row["CMDOPTIONS"]), context = vtrEntries(row["CONTEXT"]);
    // The stream is held by reference, not copied, so both maps must outlive the table. It cannot
    // be const because the lookup by operator[] may insert.
    struct {
        std::map<std::string, std::string> &stream;
        const char *entry, *typed;
    } secrets[] = {{options, "PXJYQA.YQAPASSWORD", "W-pass.1"},
                   {options, "PXJYQA.PASSPHRASE", "Pp-2"},
                   {options, "PXJYQA.ENV_DB_PASSWORD", "Ep-3"},
                   {context, "PXJ.KEY", "Key-4"},
                   {context, "MYSECT.my_password", "Mp-5"}};
    std::string traced = dptest::readFileText(trace);
    // Proves that tracing was on and wrote messages. With an empty file the searches for secrets
    // below would succeed without showing anything.
    EXPECT_NE(traced.find("The Error/information message formed is"), std::string::npos);
    for (const auto &sec : secrets) {
        const std::string cipher = sec.stream[sec.entry];
        // rfind with position 0 looks at the start alone, so this is a test for the prefix.
        EXPECT_EQ(cipher.rfind("{AES256:keyfile:a}", 0), 0u) << sec.entry << ": " << cipher;
        EXPECT_EQ(dptest::pythonDecrypt(hub_->keyFile(), cipher), sec.typed) << sec.entry;
        EXPECT_EQ(traced.find(sec.typed), std::string::npos) << sec.typed;
        // The prefix {AES256:keyfile:a} is 18 characters long, so this takes the first 16
        // characters of the encrypted text behind it. The encrypted form has to stay out of the
        // trace as well.
        EXPECT_EQ(traced.find(cipher.substr(18, 16)), std::string::npos) << sec.entry;
    }
    // The others travel as typed.
    EXPECT_EQ(options["PXJYQA.YQAUSERNAME"], "bob");
    // KEYFILE begins like the secret KEY but holds a path, and must not be encrypted: the match on
    // secret names may not be a plain comparison of beginnings.
    EXPECT_EQ(options["PXJYQA.KEYFILE"], "/keys/k");
    EXPECT_EQ(context["PXJ.SERVER"], "hub1");
    // Without a key file nothing can be encrypted: nothing is sent.
    dptest::CommandRun noKey = run({"-n", "lnx1:LZ", "-t", "LZ", "-p", "KEY=k"}, "", {{"CRY_KEY_FILE", "/nonexistent/key"}});
    EXPECT_EQ(noKey.out, "QVXVT021E A secret value could not be encrypted.\n");
    EXPECT_EQ(noKey.status, 8);
    // Encryption fails after the gate and before the node is looked up, so these two statements
    // are the whole conversation.
    EXPECT_EQ(noKey.statements, kVtrGate);
}

// The password of -w is blanked where it stood in the argument vector once the command has
// copied it: a listing of the process, taken while it asks for the user name, does not show it.
TEST_F(VtrHub, ThePasswordLeavesTheProcessListing) {
    // The command is started by hand here, because the test needs its process id and has to hold
    // back the input while it looks at the process.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::map<std::string, std::string> env{{"QVXCTL_HOME", hub_->adminHome()},
                                           {"QVXCTL_PLUGIN_DIR", DP_PLUGIN_DIR},
                                           {"QVXCTL_MSG_DIR", DP_CATALOGUE_DIR},
                                           {"CRY_KEY_FILE", hub_->keyFile()}};
    // Emptied before the start, so that a statement found later was caused by this process.
    hub_->hub().clearStatements();
    pid_t pid = fork();
    if (pid == 0) {
        // The child reads its questions' answers from the pipe. It must also close its copy of the
        // writing end, or it would not see the end of input when the parent closes its own.
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Set after the fork, so the environment of the test program stays as it was.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // No -u is given, so the command has to ask for the user name, which holds it in place.
        // The cast matters: the end of a variable argument list must be a null pointer, not a
        // plain integer.
        execl(DP_QVXCTL, DP_QVXCTL, "vetreadiness", "-h", "web7", "-t", "LZ", "-w", "Secret-W9", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves without running the test program's exit
        // handlers a second time, and 127 makes the status check below fail.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(in[0]);
    // Waiting for the user name: the process reads its standard input.
    const std::string proc = "/proc/" + std::to_string(pid);
    bool asking = false;
    // Polls every 20 ms and gives up after 60 seconds, so a command that does not ask cannot hang
    // the test.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !asking && std::chrono::steady_clock::now() < end;) {
        std::string syscall = dptest::readFileText(proc + "/syscall");
        // The line begins with the system call number and its first argument: "0 0x0 " is read on
        // descriptor 0 under x86-64 Linux. The statement list must also be filled, which shows
        // that the command had already talked to the hub.
        asking = syscall.rfind("0 0x0 ", 0) == 0 && !hub_->hub().statements().empty();
        if (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken before the answer is written, while the process is certain to be alive if it was seen
    // asking.
    std::string cmdline = dptest::readFileText(proc + "/cmdline");
    // Not fatal, so that the child still gets its input and is waited for below.
    EXPECT_TRUE(asking);
    EXPECT_EQ(cmdline.find("Secret-W9"), std::string::npos);
    // Guards the check above: an empty or unreadable listing would not contain the password
    // either.
    EXPECT_NE(cmdline.find("web7"), std::string::npos);
    // Answers the question and then closes the pipe, so any further read would meet the end of
    // input instead of waiting.
    ASSERT_EQ(write(in[1], "dave\n", 5), 5);
    close(in[1]);
    int status = 0;
    // Waiting also makes sure the row is recorded before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, std::string> options = vtrEntries(lastDeployment()["CMDOPTIONS"]);
    EXPECT_EQ(options["PXJYQA.YQAUSERNAME"], "dave");
    // The blanking must touch the argument vector and not the command's own copy: the password
    // that was sent is still the complete one.
    EXPECT_EQ(dptest::pythonDecrypt(hub_->keyFile(), options["PXJYQA.YQAPASSWORD"]), "Secret-W9");
}

// Hostile values in the type, the options, the properties and the directory reach the
// deployment table byte for byte: each stays inside its literal (a value ends at an "=").
TEST_F(VtrHub, HostileValuesStayInsideTheirLiterals) {
    // Between them the values hold the special characters of SQL literals, of markup, of the
    // configuration stream (braces, brackets, backslash) and bytes beyond ASCII. The first uses
    // LIKE because an "=" would cut the value short.
    const std::vector<std::string> hostile = {"x' OR '1' LIKE '1", "a\"b;c--", "]]><&amp;", "d\\e{f}g]h:;", "Zürich ✓ 日本"};
    for (const std::string &h : hostile) {
        // The same text goes through the type, the directory, an option and two properties in one
        // run, so each of the three columns read below carries it.
        dptest::CommandRun r = run({"-n", "lnx1:LZ", "-t", "L" + h, "-d", "/o" + h, "-o", "TEMP=" + h, "-p", "SERVER=" + h,
                                    "MYSECT.K1=" + h});
        // Fatal for the same reason as above: otherwise the row of the previous round would be
        // compared.
        ASSERT_EQ(r.status, 0) << h << "\n" << r.out;
        std::map<std::string, std::string> row = lastDeployment();
        // With -p the type is upper-cased.
        std::string type = "L" + h;
        // Only a to z are changed, byte by byte, so multibyte letters stay: "LZürich" is expected
        // as "LZüRICH".
        for (char &c : type)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // The type is stored as a column of its own, so it is compared directly and not through
        // vtrEntries.
        EXPECT_EQ(row["PRODUCT"], type) << h;
        std::map<std::string, std::string> options = vtrEntries(row["CMDOPTIONS"]), context = vtrEntries(row["CONTEXT"]);
        EXPECT_EQ(options["PXJYQA.TEMP"], h);
        EXPECT_EQ(options["PXJYQA.INSTALLDIR"], "/o" + h);
        EXPECT_EQ(context["PXJ.SERVER"], h);
        EXPECT_EQ(context["MYSECT.K1"], h);
    }
}

// The file carries no prefix or suffix, and its soname and single defined symbol repeat the
// keyword. Exact equality of the list catches any further symbol that becomes visible.
TEST(VtrPluginFile, IsNamedByItsKeywordAndExportsItsEntryAlone) {
    const std::string file = std::string(DP_PLUGIN_DIR) + "/vetreadiness";
    const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(file);
    EXPECT_EQ(facts.soname, "vetreadiness");
    EXPECT_EQ(facts.defined, std::vector<std::string>{"vetreadiness"}) << facts.symbols;
}

} // namespace
} // namespace vtr
