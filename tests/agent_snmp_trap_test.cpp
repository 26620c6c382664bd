// SNMP trap groups end to end: an agent in a network namespace of the test's own receives
// net-snmp's snmptrap and snmpinform (v1, v2c, v3) from 127.0.0.x and ::1 on its trap port,
// and agfctl events shows one row per notification in the group it matches.
#include "netns.h"
#include "snmphooks/snmpd_peer.h"
#include "process_helper.h"
#include "test_ports.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace {

const char *const kTrapPort = "1162";

const std::string kTrapAgentXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <repeatable_section name="DB"/>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="%K07.DYNAMIC" agentVersion="01.00.00" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Config_Discovery" table="K07CFGD" discovery_attribute_group="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Subnode_Key" type="1" size="64"/>
      <attr name="Subnode_Type" type="1" size="8"/><attr name="Subnode_Affinity" type="1" size="32"/>
      <attr name="Subnode_Version" type="1" size="16"/><attr name="Subnode_Status" type="1" size="8"/>
      <attr name="Subnode_MSN" type="1" size="32"/>
    </ag>
    <ag name="Device_Traps" table="K07DEVTRAP" subnode_type="DB" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Address" type="1" size="64"/>
      <attr name="Specific" type="0" size="4"/>
    </ag>
    <ag name="Chosen_Traps" table="K07TRAPONE" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Enterprise" type="1" size="64"/>
      <attr name="Generic" type="0" size="4"/><attr name="Specific" type="0" size="4"/>
      <attr name="Alert" type="1" size="32"/><attr name="Severity" type="1" size="32"/>
      <attr name="Description" type="1" size="128"/>
    </ag>
    <ag name="All_Traps" table="K07TRAPALL" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Enterprise" type="1" size="64"/>
      <attr name="Generic" type="0" size="4"/><attr name="Specific" type="0" size="4"/>
      <attr name="Address" type="1" size="64"/><attr name="First" type="1" size="64"/>
      <attr name="Prefixed" type="0" size="4"/><attr name="Bindings" type="1" size="512"/>
      <attr name="FirstNumber" type="0" size="4"/><attr name="FirstWide" type="9" size="8"/>
    </ag>
  </metadata>
  <config_discovery app="K07" ag="Config_Discovery" subnode_type="DB" subnode_affinity_value="%K07.DYNAMIC">
    <metric name="Subnode_Key" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Type" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Affinity" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Version" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Status" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_MSN" type="STRING_DATA" visible="true"/>
  </config_discovery>
  <snmp_event app="K07" ag="Device_Traps" name="1.3.6.1.4.1.57005.8" match="true">
    <metric name="Address" oid="address" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Specific" oid="specific" visible="true"/>
  </snmp_event>
  <snmp_event app="K07" ag="Chosen_Traps" name="1.3.6.1.4.1.57005.7-1,0-1.3.6.1.2.1.11">
    <metric name="Enterprise" oid="enterprise" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Generic" oid="generic" visible="true"/>
    <metric name="Specific" oid="specific" visible="true"/>
    <metric name="Alert" oid="alert" type="STRING_DATA" size="32" visible="true"/>
    <metric name="Severity" oid="severity" type="STRING_DATA" size="32" visible="true"/>
    <metric name="Description" oid="description" type="STRING_DATA" size="128" visible="true"/>
  </snmp_event>
  <snmp_event app="K07" ag="All_Traps" name="${K07_ALL_TOKENS}">
    <metric name="Enterprise" oid="enterprise" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Generic" oid="generic" visible="true"/>
    <metric name="Specific" oid="specific" visible="true"/>
    <metric name="Address" oid="address" type="STRING_DATA" size="64" visible="true"/>
    <metric name="First" oid="varbind-1" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Prefixed" oid="1.3.6.1.4.1.57005.7.5" visible="true"/>
    <metric name="Bindings" oid="varbinds" type="STRING_DATA" size="512" visible="true"/>
    <metric name="FirstNumber" oid="varbind-1" visible="true"/>
    <metric name="FirstWide" oid="varbind-1" type="NUMERIC_64BIT_DATA" visible="true"/>
  </snmp_event>
</agent>
)";

const std::string kTrapFile = R"(mib2 {1.3.6.1.2.1.11}
example {1.3.6.1.4.1.57005.7}
coldStart {1.3.6.1.2.1.11} 0 0 G 4 1 "Status Events"
SDESC
The device restarted.
EDESC
diskFull {1.3.6.1.4.1.57005.7} 6 1 A 5 1 "Threshold Events"
SDESC
The disk is full.
EDESC
)";

// net-snmp's tools append their engine state to a shared persistent file as they end; two
// ending at once leave it with two oldEngineID lines, and the next snmpinform -v3 that reads
// it fails ("buffer too small to read octet string (17 < 17)"), towards snmptrapd as well.
// The tools of each test keep that state in a folder of its own.
std::map<std::string, std::string> trapToolEnv(const std::string &dir) {
    return {{"SNMP_PERSISTENT_DIR", dir + "/netsnmp"}};
}

// One agent with the trap groups in its namespace, and agfctl event readers outside it.
class TrapAgentRig {
public:
    // With stalledResolver the agent's resolver asks a name server in the namespace that never
    // answers (its own resolv.conf, bound in a mount namespace of its own): each name look-up
    // that reaches it stalls for a second.
    TrapAgentRig(const NetNs &ns, const std::map<std::string, std::string> &settings,
                 const std::string &sections = "", bool stalledResolver = false)
        : ns_(ns), dir_(makeTempDir("snmptrap")), control_(dir_ + "/agf.sock") {
        writeFile(dir_ + "/agent.xml", kTrapAgentXml);
        writeFile(dir_ + "/trapcnfg", kTrapFile);
        mkdir((dir_ + "/config").c_str(), 0700);
        // All_Traps' tokens come from the configuration (K07_ALL_TOKENS, "*" unless given).
        const auto tokens = settings.find("K07_ALL_TOKENS");
        std::ofstream(dir_ + "/config/" + shortHost() + "_07_trap.cfg")
            << "instance=trap[\nsection=AGENT[{K07_ALL_TOKENS=" << (tokens == settings.end() ? "*" : tokens->second)
            << "}]\n" << sections << "]\n";
        std::map<std::string, std::string> extra = {{"ZRB_SNMPEVENT_PORT", kTrapPort},
                                                    {"ZRB_SNMPEVENT_TRAPCNFG_FILE", dir_ + "/trapcnfg"},
                                                    {"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"},
                                                    {"YWN_TRC1", "ALL > " + dir_ + "/trace.log"}};
        for (const auto &[k, v] : settings) extra[k] = v;
        const auto env = agentEnv(dir_, "trap", dir_ + "/agent.xml", extra);
        std::string command = binDir() + "/cdpagent host_trap";
        if (stalledResolver) {
            writeFile(dir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
            silentNameServer_ = std::make_unique<Process>(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "exec " + ns.exec("python3 -c \"import socket, time; "
                                                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                                           "s.bind(('127.0.0.1', 53)); time.sleep(600)\"")},
                std::map<std::string, std::string>{}, dir_);
            EXPECT_TRUE(eventually(10, [&] { return sh(ns.exec("ss -Hlun 'sport = :53' | grep -q 53")); }));
            command = "unshare -m --propagation private sh -c 'mount --bind " + dir_ +
                      "/resolv.conf /etc/resolv.conf && exec " + command + "'";
        }
        agent_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", "exec " + ns.exec(command)}, env,
                                           dir_);
        started_ = agentAnswers(control_);
    }
    ~TrapAgentRig() {
        if (agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
    }
    bool started() const { return started_; }
    const std::string &dir() const { return dir_; }
    Process &agent() { return *agent_; }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }
    Result ctl(const std::vector<std::string> &args) const { return agfctl(control_, args); }

    // A reader of count events of the table (up to the time-out), subscribed when this returns.
    std::unique_ptr<Process> events(const std::string &table, int count, int seconds = 20) {
        auto p = std::make_unique<Process>(std::vector<std::string>{binDir() + "/agfctl", "events", table, "--count",
                                                                    std::to_string(count), "--timeout",
                                                                    std::to_string(seconds)},
                                           std::map<std::string, std::string>{{"AGF_CONTROL", control_}}, dir_);
        EXPECT_TRUE(eventually(10, [&] { return p->out().find("ORIGINNODE") != std::string::npos; }))
            << "no subscription for " << table << ": " << p->err();
        return p;
    }
    static std::vector<Row> rowsOf(Process &reader, double seconds = 30) {
        reader.wait(seconds);
        return parseRows(reader.out());
    }
    // A command of net-snmp's tools inside the namespace; its exit status.  The tools keep
    // their state in a folder of the rig's own (see trapToolEnv).
    int tool(const std::string &command) {
        Result r = run({"/bin/sh", "-c", ns_.exec(command)}, trapToolEnv(dir_), 30);
        lastOutput_ = r.out + r.err;
        return r.exit.exited ? r.exit.status : -1;
    }
    // What the last tool printed.
    const std::string &said() const { return lastOutput_; }

private:
    const NetNs &ns_;
    std::string dir_, control_;
    std::unique_ptr<Process> silentNameServer_, agent_;
    bool started_ = false;
    std::string lastOutput_;
};

std::string trapTarget(const std::string &host) { return host + ":" + kTrapPort; }


// The bytes of the datagrams a tool run with -d says it received, as upper-case hex.
std::string receivedHex(const std::string &said) {
    std::string hex;
    bool received = false;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Received ", 0) == 0) received = true;
        else if (line.rfind("Sending ", 0) == 0) received = false;
        else if (received && line.size() > 6 && line[4] == ':' && isdigit(static_cast<unsigned char>(line[0])))
            for (char c : line.substr(6, 52))
                if (c != ' ') hex += c;
    }
    return hex;
}

bool haveTrapTools() { return sh("command -v snmptrap >/dev/null && command -v snmpinform >/dev/null"); }

} // namespace

TEST(AgentSnmpTrap, NotificationsBecomeRowsOfTheFirstMatchingGroup) {
    if (!haveTrapTools()) GTEST_SKIP() << "snmptrap and snmpinform (Debian snmp) are not installed";
    NetNs ns("cdptrap", {"127.0.0.2", "127.0.0.3"});
    SKIP_WITHOUT_NAMESPACES(ns);
    ASSERT_TRUE(sh(ns.exec("sysctl -qw net.ipv6.bindv6only=0")));
    TrapAgentRig rig(ns, {}, "section=DB:alpha[{SNMP_HOST=127.0.0.2}]\nsection=DB:beta[{SNMP_HOST=127.0.0.3}]\n");
    ASSERT_TRUE(rig.started()) << rig.agent().err();
    ASSERT_TRUE(eventually(20, [&] {
        const std::string s = rig.ctl({"subnodes"}).out;
        return s.find("07:alpha:DB") != std::string::npos && s.find("07:beta:DB") != std::string::npos;
    })) << rig.ctl({"subnodes"}).out;

    auto chosen = rig.events("K07TRAPONE", 2);
    auto all = rig.events("K07TRAPALL", 5);
    auto device = rig.events("K07DEVTRAP", 3);
    const std::string v4 = trapTarget("127.0.0.1"), v6 = trapTarget("udp6:[::1]");
    // Chosen_Traps: its E-S token and its G-E token.
    EXPECT_EQ(rig.tool("snmptrap -v2c -c public " + v4 + " '' 1.3.6.1.4.1.57005.7.0.1 1.3.6.1.4.1.57005.7.5 i 42"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v1 -c public " + v6 + " 1.3.6.1.2.1.11 127.0.0.9 0 0 ''"), 0);
    // All_Traps: a v1 enterprise-specific trap, a v2c linkDown, informs from both families.
    EXPECT_EQ(rig.tool("snmptrap -v1 -c public " + v4 + " 1.3.6.1.4.1.57005.7 127.0.0.1 6 12 '' "
                       "1.3.6.1.4.1.57005.7.9 s first 1.3.6.1.4.1.57005.7.50 i 7"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v2c -c public " + v6 + " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i 3 "
                       "1.3.6.1.6.3.1.1.4.3.0 o 1.3.6.1.4.1.57005.7"), 0);
    EXPECT_EQ(rig.tool("snmpinform -v2c -c public " + v4 + " '' 1.3.6.1.4.1.57005.7.0.33 1.3.6.1.4.1.57005.7.5.1 i 9"), 0);
    EXPECT_EQ(rig.tool("snmpinform -v2c -c public " + v6 + " '' 1.3.6.1.4.1.57005.7.34 1.3.6.1.4.1.57005.7.5.1 u 4294967295"), 0);
    // Device_Traps: the copy whose SNMP_HOST sent it (IPv4 senders come to the IPv4 socket, the
    // IPv6 one being IPv6-only); a device trap from an unconfigured address goes to All_Traps.
    EXPECT_EQ(rig.tool("snmptrap -v2c -c public --clientaddr=127.0.0.2 " + v4 + " '' 1.3.6.1.4.1.57005.8.0.2"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v2c -c public --clientaddr=127.0.0.3 " + v4 + " '' 1.3.6.1.4.1.57005.8.0.3"), 0);
    // An SNMPv1 agent-addr of a subnode's host is enough, whoever sent the datagram.
    EXPECT_EQ(rig.tool("snmptrap -v1 -c public --clientaddr=127.0.0.1 " + v4 + " 1.3.6.1.4.1.57005.8 127.0.0.3 6 4 ''"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v2c -c public --clientaddr=127.0.0.1 " + v4 + " '' 1.3.6.1.4.1.57005.8.0.5"), 0);

    // Datagrams of the two families come to two sockets, whose order between them a loaded
    // listener need not keep: the rows are put in the order sent, known by their specific code.
    auto inOrderSent = [](std::vector<Row> rows, const std::vector<std::string> &specifics) {
        auto place = [&](const Row &r) {
            const auto cell = r.find("Specific");
            return std::find(specifics.begin(), specifics.end(), cell == r.end() ? "" : cell->second) -
                   specifics.begin();
        };
        std::stable_sort(rows.begin(), rows.end(), [&](const Row &x, const Row &y) { return place(x) < place(y); });
        return rows;
    };
    std::vector<Row> c = inOrderSent(TrapAgentRig::rowsOf(*chosen), {"1", "0"});
    ASSERT_EQ(c.size(), 2u) << chosen->out() << rig.trace().substr(0, 4000);
    EXPECT_EQ(c[0]["Enterprise"], "1.3.6.1.4.1.57005.7");
    EXPECT_EQ(c[0]["Generic"], "6");
    EXPECT_EQ(c[0]["Specific"], "1");
    EXPECT_EQ(c[0]["Alert"], "diskFull");
    EXPECT_EQ(c[0]["Severity"], "Major");
    EXPECT_EQ(c[0]["Description"], "The disk is full.");
    EXPECT_EQ(c[1]["Enterprise"], "1.3.6.1.2.1.11");
    EXPECT_EQ(c[1]["Generic"], "0");
    EXPECT_EQ(c[1]["Alert"], "coldStart");
    EXPECT_EQ(c[1]["Severity"], "Critical");

    std::vector<Row> a = inOrderSent(TrapAgentRig::rowsOf(*all), {"12", "0", "33", "34", "5"});
    ASSERT_EQ(a.size(), 5u) << all->out();
    EXPECT_EQ(a[0]["Enterprise"], "1.3.6.1.4.1.57005.7");
    EXPECT_EQ(a[0]["Specific"], "12");
    EXPECT_TRUE(a[0]["Address"] == "localhost" || a[0]["Address"] == "127.0.0.1") << a[0]["Address"];
    EXPECT_EQ(a[0]["First"], "first");
    EXPECT_EQ(a[0]["Prefixed"], "7") << "the prefix 57005.7.5 takes the binding 57005.7.50";
    EXPECT_EQ(a[0]["Bindings"], "{1.3.6.1.4.1.57005.7.9[OCTET_STRING]=first}{1.3.6.1.4.1.57005.7.50[INTEGER]=7}");
    EXPECT_EQ(a[1]["Generic"], "2");
    EXPECT_EQ(a[1]["Specific"], "0");
    EXPECT_EQ(a[1]["Enterprise"], "") << "linkDown's third binding holds no OID";
    EXPECT_EQ(a[1]["Address"], "::1");
    EXPECT_EQ(a[1]["First"], "3");
    EXPECT_EQ(a[1]["Prefixed"], "-1") << "no binding of that prefix: the default cell";
    EXPECT_EQ(a[1]["Bindings"].rfind("{1.3.6.1.2.1.1.3.0[TimeTicks]=", 0), 0u) << a[1]["Bindings"];
    EXPECT_EQ(a[2]["Enterprise"], "1.3.6.1.4.1.57005.7");
    EXPECT_EQ(a[2]["Specific"], "33") << "E.0.S gives enterprise E and specific S";
    EXPECT_EQ(a[2]["Prefixed"], "9");
    EXPECT_EQ(a[3]["Specific"], "34") << "E.S gives enterprise E and specific S";
    EXPECT_EQ(a[3]["Prefixed"], "2147483647")
        << "a Gauge32 of 2^32-1 reads unsigned, as polled, and a 4-byte attribute holds at most 2^31-1";
    EXPECT_EQ(a[4]["Enterprise"], "1.3.6.1.4.1.57005.8");
    EXPECT_EQ(a[4]["Specific"], "5") << "no subnode has 127.0.0.1";

    std::vector<Row> d = TrapAgentRig::rowsOf(*device);
    ASSERT_EQ(d.size(), 3u) << device->out();
    EXPECT_EQ(d[0]["Specific"], "2");
    EXPECT_EQ(d[0]["ORIGINNODE"], "07:alpha:DB");
    EXPECT_EQ(d[1]["Specific"], "3");
    EXPECT_EQ(d[1]["ORIGINNODE"], "07:beta:DB");
    EXPECT_EQ(d[2]["Specific"], "4");
    EXPECT_EQ(d[2]["ORIGINNODE"], "07:beta:DB");

    // Neither the community nor anything secret reaches the trace.
    EXPECT_EQ(rig.trace().find("public"), std::string::npos);

    // A stop through the framework, with no datagram arriving, ends the agent at once.
    Result stop = rig.ctl({"shutdown"});
    EXPECT_EQ(stop.exit.status, 0) << stop.err;
    Exit e = rig.agent().wait(15);
    EXPECT_TRUE(e.exited && !e.timedOut);
    EXPECT_EQ(e.status, 0) << rig.agent().err();
    // The listener's end is no error.
    EXPECT_EQ((rig.trace() + rig.agent().err()).find("headEntry is NULL"), std::string::npos);
}

namespace {

struct TrapV3Case {
    const char *name;
    std::map<std::string, std::string> settings;
    std::string senderFlags;  // the user's security flags for snmptrap and snmpinform
    std::string wrongFlags;
};

} // namespace

TEST(AgentSnmpTrap, SnmpV3NotificationsAuthenticateWithTheListenersUser) {
    if (!haveTrapTools()) GTEST_SKIP() << "snmptrap and snmpinform (Debian snmp) are not installed";
    NetNs ns("cdptrap");
    SKIP_WITHOUT_NAMESPACES(ns);
    const std::string secret = "Tr4pSecret9", secret2 = "Pr1vSecret7";
    const std::vector<TrapV3Case> cases = {
        {"noAuthNoPriv",
         {{"ZRB_SNMPEVENT_USER_NAME", "trapper"}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "noAuthNoPriv"}},
         "-u trapper -l noAuthNoPriv", "-u stranger -l noAuthNoPriv"},
        {"authNoPriv MD5",
         {{"ZRB_SNMPEVENT_USER_NAME", "trapper"}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authNoPriv"},
          {"ZRB_SNMPEVENT_AUTH_PASSWORD", secret}},
         "-u trapper -l authNoPriv -a MD5 -A " + secret, "-u trapper -l authNoPriv -a MD5 -A wrong" + secret},
        {"authNoPriv SHA",
         {{"ZRB_SNMPEVENT_USER_NAME", "trapper"}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authNoPriv"},
          {"ZRB_SNMPEVENT_AUTH_PASSWORD", secret}, {"ZRB_SNMPEVENT_AUTH_PROTOCOL", "SHA"}},
         "-u trapper -l authNoPriv -a SHA -A " + secret, "-u trapper -l authNoPriv -a MD5 -A " + secret},
        {"authPriv SHA DES",
         {{"ZRB_SNMPEVENT_USER_NAME", "trapper"}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authPriv"},
          {"ZRB_SNMPEVENT_AUTH_PASSWORD", secret}, {"ZRB_SNMPEVENT_AUTH_PROTOCOL", "SHA"},
          {"ZRB_SNMPEVENT_PRIV_PASSWORD", secret2}},
         "-u trapper -l authPriv -a SHA -A " + secret + " -x DES -X " + secret2,
         "-u trapper -l authPriv -a SHA -A " + secret + " -x DES -X wrong" + secret2},
    };
    for (const TrapV3Case &t : cases) {
        SCOPED_TRACE(t.name);
        // All_Traps takes enterprise 57005.7 only: an inform of 57005.9 matches no group.
        std::map<std::string, std::string> settings = t.settings;
        settings["K07_ALL_TOKENS"] = "1.3.6.1.4.1.57005.7";
        TrapAgentRig rig(ns, settings);
        ASSERT_TRUE(rig.started()) << rig.agent().err();
        // Exactly the good ones: an event of a refused one would come first.
        auto all = rig.events("K07TRAPALL", 2);
        const std::string v4 = trapTarget("127.0.0.1"), v6 = trapTarget("udp6:[::1]");
        EXPECT_EQ(rig.tool("snmptrap -v3 -e 0x80001f8880a1b2c3d4 " + t.senderFlags + " " + v4 +
                           " '' 1.3.6.1.4.1.57005.7.0.5 1.3.6.1.4.1.57005.7.1 s v3trap"), 0);
        EXPECT_NE(rig.tool("snmpinform -r 0 -t 2 -v3 " + t.wrongFlags + " " + v6 +
                           " '' 1.3.6.1.4.1.57005.7.0.6 1.3.6.1.4.1.57005.7.1 s wrong"), 0);
        // The receiver of an inform is its authoritative engine: an inform for another engine
        // gets a usmStatsUnknownEngineIDs report and no event, from either family.
        for (const std::string &target : {v4, v6}) {
            EXPECT_NE(rig.tool("snmpinform -d -r 0 -t 1 -v3 -e 0x8000dead04ffffff " + t.senderFlags + " " + target +
                               " '' 1.3.6.1.4.1.57005.7.0.8 1.3.6.1.4.1.57005.7.1 s foreign"),
                      0)
                << target;
            // The answer is a Report of usmStatsUnknownEngineIDs.0 (1.3.6.1.6.3.15.1.1.4.0).
            const std::string hex = receivedHex(rig.said());
            EXPECT_NE(hex.find("A8"), std::string::npos) << rig.said();
            EXPECT_NE(hex.find("060A2B060106030F0101040041"), std::string::npos) << rig.said();
        }
        EXPECT_EQ(rig.tool("snmpinform -r 3 -t 3 -v3 " + t.senderFlags + " " + v4 + " '' 1.3.6.1.4.1.57005.9.0.1"), 0)
            << "acknowledged with no matching group: " << rig.said();
        EXPECT_EQ(rig.tool("snmpinform -r 3 -t 3 -v3 " + t.senderFlags + " " + v6 +
                           " '' 1.3.6.1.4.1.57005.7.0.7 1.3.6.1.4.1.57005.7.1 s v3inform"),
                  0)
            << rig.said();
        std::vector<Row> rows = TrapAgentRig::rowsOf(*all, 8);
        ASSERT_EQ(rows.size(), 2u) << all->out();
        EXPECT_EQ(rows[0]["Specific"], "5");
        EXPECT_EQ(rows[0]["First"], "v3trap");
        EXPECT_EQ(rows[1]["Specific"], "7");
        EXPECT_EQ(rows[1]["First"], "v3inform");
        const std::string trace = rig.trace();
        EXPECT_EQ(trace.find(secret), std::string::npos);
        EXPECT_EQ(trace.find(secret2), std::string::npos);
        // SIGTERM ends the agent with status 0 while no datagram arrives.
        rig.agent().signal(SIGTERM);
        Exit e = rig.agent().wait(15);
        EXPECT_TRUE(e.exited && !e.timedOut);
        EXPECT_EQ(e.status, 0);
    }
}

// With net.ipv6.bindv6only 1 as well IPv4 senders arrive on the IPv4 socket: subnodes match
// them (and IPv6 ones) as they are.  All_Traps takes only enterprise 57005.7 here.
TEST(AgentSnmpTrap, AcceptedCommunitiesAndBadDatagrams) {
    if (!haveTrapTools()) GTEST_SKIP() << "snmptrap and snmpinform (Debian snmp) are not installed";
    NetNs ns("cdptrap", {"127.0.0.2"});
    SKIP_WITHOUT_NAMESPACES(ns);
    ASSERT_TRUE(sh(ns.exec("sysctl -qw net.ipv6.bindv6only=1")));
    TrapAgentRig rig(ns, {{"ZRB_SNMPEVENT_COMMUNITY", "Ok1Comm,Ot2Comm"}, {"K07_ALL_TOKENS", "1.3.6.1.4.1.57005.7"}},
                     "section=DB:alpha[{SNMP_HOST=127.0.0.2}]\nsection=DB:beta[{SNMP_HOST=\\:\\:1}]\n");
    ASSERT_TRUE(rig.started()) << rig.agent().err();
    ASSERT_TRUE(eventually(20, [&] {
        const std::string s = rig.ctl({"subnodes"}).out;
        return s.find("07:alpha:DB") != std::string::npos && s.find("07:beta:DB") != std::string::npos;
    })) << rig.ctl({"subnodes"}).out;
    // Exactly the good ones: an event of a refused one would come first.
    auto all = rig.events("K07TRAPALL", 2);
    auto device = rig.events("K07DEVTRAP", 2);
    const std::string v4 = trapTarget("127.0.0.1"), v6 = trapTarget("udp6:[::1]");
    EXPECT_EQ(rig.tool("snmptrap -v2c -c Ok1Comm --clientaddr=127.0.0.2 " + v4 + " '' 1.3.6.1.4.1.57005.8.0.6"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v2c -c Ok1Comm " + v6 + " '' 1.3.6.1.4.1.57005.8.0.7"), 0);
    // An inform that no group takes is acknowledged all the same.
    EXPECT_EQ(rig.tool("snmpinform -r 1 -t 3 -v2c -c Ok1Comm " + v4 + " '' 1.3.6.1.4.1.57005.9.0.1"), 0) << rig.said();
    // The trap port answers requests as an agent without MIB modules: a Get gets noSuchName.
    EXPECT_NE(rig.tool("snmpget -On -r 1 -t 3 -v2c -c Ok1Comm " + v4 + " 1.3.6.1.2.1.1.1.0"), 0);
    EXPECT_NE(rig.said().find("noSuchName"), std::string::npos) << rig.said();
    EXPECT_EQ(rig.tool("snmptrap -v2c -c Wr0ngComm " + v4 + " '' 1.3.6.1.4.1.57005.7.0.1"), 0);
    EXPECT_EQ(rig.tool("snmptrap -v1 -c Wr0ngComm " + v6 + " 1.3.6.1.4.1.57005.7 127.0.0.1 6 2 ''"), 0);
    EXPECT_NE(rig.tool("snmpinform -r 0 -t 2 -v2c -c Wr0ngComm " + v4 + " '' 1.3.6.1.4.1.57005.7.0.3"), 0);
    // Garbage, a truncated message, 20,000 bytes, an SNMPv2 trap of one binding and an
    // SNMPv1 message carrying an InformRequest: no event, and the next good trap arrives.
    const std::string py = "python3 -c \"import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                           "[s.sendto(bytes.fromhex(h), ('127.0.0.1', 1162)) for h in sys.argv[1:]]; "
                           "s.sendto(b'x'*20000, ('127.0.0.1', 1162))\" ";
    const std::string oneBinding =
        "302a02010104074f6b31436f6d6da71c0201010201000201003011300f06082b060102010103004303010203";
    const std::string v1Inform = "304502010004074f6b31436f6d6da637020102020100020100302c300f06082b0601020101030043"
                                 "030102033019060a2b060106030101040100060b2b0601040183bd2d070008";
    EXPECT_EQ(rig.tool(py + "00ff13 302c0201 " + oneBinding + " " + v1Inform), 0);
    EXPECT_EQ(rig.tool("snmptrap -v2c -c Ok1Comm " + v4 + " '' 1.3.6.1.4.1.57005.7.0.4"), 0);
    EXPECT_EQ(rig.tool("snmpinform -v2c -c Ot2Comm " + v6 + " '' 1.3.6.1.4.1.57005.7.0.5"), 0);
    std::vector<Row> d = TrapAgentRig::rowsOf(*device, 8);
    ASSERT_EQ(d.size(), 2u) << device->out();
    EXPECT_EQ(d[0]["Specific"], "6");
    EXPECT_EQ(d[0]["ORIGINNODE"], "07:alpha:DB");
    EXPECT_EQ(d[1]["Specific"], "7");
    EXPECT_EQ(d[1]["ORIGINNODE"], "07:beta:DB");
    std::vector<Row> rows = TrapAgentRig::rowsOf(*all, 8);
    ASSERT_EQ(rows.size(), 2u) << all->out();
    EXPECT_EQ(rows[0]["Specific"], "4");
    EXPECT_EQ(rows[1]["Specific"], "5");
    EXPECT_NE(rig.trace().find("No event class matches the received trap: generic=6 specific=1 oid=1.3.6.1.4.1.57005.9"),
              std::string::npos);
    const std::string trace = rig.trace();
    EXPECT_EQ(trace.find("Ok1Comm"), std::string::npos);
    EXPECT_EQ(trace.find("Wr0ngComm"), std::string::npos);
    EXPECT_EQ(trace.find("Ot2Comm"), std::string::npos) << "the acknowledgement's dump masks its community";
    EXPECT_NE(trace.find("SNMP Encoded Message PDU"), std::string::npos);
    EXPECT_TRUE(rig.agent().running());
}

// A trap of our own making whose bindings hold the obsolete UInteger32, BIT STRING and
// NsapAddress types (net-snmp's tools send none of them) is an event like any other.
TEST(AgentSnmpTrap, ObsoleteSmiTypesInATrap) {
    NetNs ns("cdptrap");
    SKIP_WITHOUT_NAMESPACES(ns);
    TrapAgentRig rig(ns, {});
    ASSERT_TRUE(rig.started()) << rig.agent().err();
    auto all = rig.events("K07TRAPALL", 1);
    // v2c, community "public", trap OID 57005.7.0.9: 57005.7.3 UInteger32 4000000000 (five
    // content bytes, a leading zero), 57005.7.4 BIT STRING 00 a5 c3, 57005.7.6 NsapAddress
    // 47 00 05 80, 57005.7.7 Opaque 9f 78 04 41 20 00 00 (a wrapped float), 57005.7.8
    // UInteger32 4294967295.
    const std::string trap =
        "3081b502010104067075626c6963a781a7020400000001020400000000020400000000308192300d06082b0601020101030043"
        "01053019060a2b060106030101040100060b2b0601040183bd2d0700093013060a2b0601040183bd2d0703470500ee6b2800"
        "3011060a2b0601040183bd2d0704030300a5c33012060a2b0601040183bd2d07064504470005803015060a2b0601040183bd"
        "2d070744079f7804412000003013060a2b0601040183bd2d0708470500ffffffff";
    EXPECT_EQ(rig.tool("python3 -c \"import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                       "s.sendto(bytes.fromhex(sys.argv[1]), ('127.0.0.1', 1162))\" " + trap), 0) << rig.said();
    std::vector<Row> rows = TrapAgentRig::rowsOf(*all, 10);
    ASSERT_EQ(rows.size(), 1u) << all->out() << rig.trace().substr(0, 4000);
    EXPECT_EQ(rows[0]["Enterprise"], "1.3.6.1.4.1.57005.7");
    EXPECT_EQ(rows[0]["Specific"], "9");
    // The same value in a text, a 32-bit and a 64-bit cell, as polling shows it.
    EXPECT_EQ(rows[0]["First"], "4000000000") << "UInteger32 reads unsigned";
    EXPECT_EQ(rows[0]["FirstWide"], "4000000000");
    EXPECT_EQ(rows[0]["FirstNumber"], "2147483647") << "a 32-bit column holds the largest number it can";
    EXPECT_EQ(rows[0]["Bindings"],
              "{1.3.6.1.2.1.1.3.0[TimeTicks]=5}"
              "{1.3.6.1.6.3.1.1.4.1.0[OBJECT_IDENTIFIER]=1.3.6.1.4.1.57005.7.0.9}"
              "{1.3.6.1.4.1.57005.7.3[UInteger32 (obsolete)]=4000000000}"
              "{1.3.6.1.4.1.57005.7.4[BIT_STRING (obsolete)]=0x00a5c3}"
              "{1.3.6.1.4.1.57005.7.6[NsapAddress (obsolete)]=0x47000580}"
              "{1.3.6.1.4.1.57005.7.7[Opaque]=0x9f780441200000}"
              "{1.3.6.1.4.1.57005.7.8[UInteger32 (obsolete)]=4294967295}");
}

namespace {

// Sends argv[2] SNMPv2c traps from IPv4 (to 127.0.0.1, trap OID 57005.7.0.11) and as many from
// IPv6 (to ::1, 57005.7.0.12), alternating, as fast as the sockets take them but never more than
// 64 KiB ahead of the listener's receive queues (read from the namespace's /proc/net/udp*), so
// that only the listener can lose one.
const char kTrapFlood[] = R"(import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
def tlv(t, b):
    n = len(b)
    return bytes([t]) + (bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 255])) + b
def integer(v):
    return tlv(2, v.to_bytes(4, "big"))
def oid(text):
    parts = [int(x) for x in text.split(".")]
    out = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 127]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 127))
            p >>= 7
        out += bytes(chunk)
    return tlv(6, out)
def trap(request, specific):
    binds = tlv(0x30, tlv(0x30, oid("1.3.6.1.2.1.1.3.0") + tlv(0x43, b"\x05")) +
                tlv(0x30, oid("1.3.6.1.6.3.1.1.4.1.0") + oid("1.3.6.1.4.1.57005.7.0.%d" % specific)))
    pdu = tlv(0xa7, integer(request) + integer(0) + integer(0) + binds)
    return tlv(0x30, integer(1) + tlv(4, b"public") + pdu)
def queued():
    total = 0
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        for line in open(name).read().splitlines()[1:]:
            f = line.split()
            if int(f[1].split(":")[1], 16) == port:
                total += int(f[4].split(":")[1], 16)
    return total
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for i in range(count):
    while queued() > 65536:
        time.sleep(0.001)
    s4.sendto(trap(2 * i + 1, 11), ("127.0.0.1", port))
    s6.sendto(trap(2 * i + 2, 12), ("::1", port))
)";

// The name the agent gives 127.0.0.1: its host name, or the address when it has none.
std::string loopbackName() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[1025];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD | NI_NOFQDN) != 0)
        return "127.0.0.1";
    return name;
}

} // namespace

// A flood of traps from 127.0.0.1 and ::1 at the default listener (dual-stack system default,
// no VEV_DP_HOSTNAME) whose resolver stalls a second on ::1: every one becomes an event, an
// IPv4 sender named by its IPv4 address (or its name), ::1 by its address.
TEST(AgentSnmpTrap, AFloodOfTrapsFromBothFamiliesLosesNone) {
    NetNs ns("cdptrap");
    SKIP_WITHOUT_NAMESPACES(ns);
    ASSERT_TRUE(sh(ns.exec("sysctl -qw net.ipv6.bindv6only=0")));
    TrapAgentRig rig(ns, {{"YWN_TRC1", "ERROR"}}, "", true);
    ASSERT_TRUE(rig.started()) << rig.agent().err();
    constexpr int kEach = 1000;
    auto all = rig.events("K07TRAPALL", 2 * kEach, 120);
    writeFile(rig.dir() + "/flood.py", kTrapFlood);
    ASSERT_EQ(rig.tool("python3 " + rig.dir() + "/flood.py " + kTrapPort + " " + std::to_string(kEach)), 0)
        << rig.said();
    std::vector<Row> rows = TrapAgentRig::rowsOf(*all, 120);
    std::map<std::string, int> bySpecific;
    std::map<std::string, int> v4Names;
    for (Row &r : rows) {
        ++bySpecific[r["Specific"]];
        if (r["Specific"] == "11") ++v4Names[r["Address"]];
        else EXPECT_EQ(r["Address"], "::1");
    }
    EXPECT_EQ(bySpecific["11"], kEach);
    EXPECT_EQ(bySpecific["12"], kEach);
    const std::string name = loopbackName();
    for (const auto &[address, n] : v4Names)
        EXPECT_TRUE(address == name || address == "127.0.0.1") << n << " rows name " << address;
}

namespace {

// Sends SNMPv2c informs (argv[2:] as request-id:specific, "+" before one sends it from a new
// socket) to 127.0.0.1, each after the answer to the one before, and then a trap of specific
// 99; prints how many Responses came.
const char kInformRepeats[] = R"(import socket, sys
port = int(sys.argv[1])
def tlv(t, b):
    return bytes([t, len(b)]) + b
def integer(v):
    return tlv(2, v.to_bytes(4, "big"))
def pdu(tag, request, specific):
    oid = bytes([0x2b, 6, 1, 4, 1, 0x83, 0xbd, 0x2d, 7, 0, specific])
    binds = tlv(0x30, tlv(0x30, tlv(6, bytes([0x2b, 6, 1, 2, 1, 1, 3, 0])) + tlv(0x43, b"\x05")) +
                tlv(0x30, tlv(6, bytes([0x2b, 6, 1, 6, 3, 1, 1, 4, 1, 0])) + tlv(6, oid)))
    return tlv(0x30, integer(1) + tlv(4, b"public") + tlv(tag, integer(request) + integer(0) + integer(0) + binds))
def fresh():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    return s
s, answers = fresh(), 0
for arg in sys.argv[2:]:
    if arg.startswith("+"):
        s, arg = fresh(), arg[1:]
    request, specific = (int(x) for x in arg.split(":"))
    s.sendto(pdu(0xa6, request, specific), ("127.0.0.1", port))
    data = s.recv(4096)
    answers += data[13] == 0xa2  # 30 L, version 1, community "public", then the Response PDU
s.sendto(pdu(0xa7, 1, 99), ("127.0.0.1", port))
print(answers)
)";

} // namespace

// An inform sent again (same sender, port and request-id) is acknowledged each time but is one
// event; the same request-id from another port, or another request-id, is a new one.
TEST(AgentSnmpTrap, ARepeatedInformIsAcknowledgedButDeliveredOnce) {
    NetNs ns("cdptrap");
    SKIP_WITHOUT_NAMESPACES(ns);
    TrapAgentRig rig(ns, {});
    ASSERT_TRUE(rig.started()) << rig.agent().err();
    auto all = rig.events("K07TRAPALL", 4);
    writeFile(rig.dir() + "/informs.py", kInformRepeats);
    ASSERT_EQ(rig.tool("python3 " + rig.dir() + "/informs.py " + kTrapPort + " 77:21 77:21 78:22 77:21 +77:23"), 0)
        << rig.said();
    EXPECT_EQ(rig.said(), "5\n") << "every inform is acknowledged";
    std::vector<Row> rows = TrapAgentRig::rowsOf(*all, 20);
    std::vector<std::string> specifics;
    for (Row &r : rows) specifics.push_back(r["Specific"]);
    EXPECT_EQ(specifics, (std::vector<std::string>{"21", "22", "23", "99"})) << all->out();
    EXPECT_NE(rig.trace().find("A repeated inform (request-id 77 from 127.0.0.1) is acknowledged again"),
              std::string::npos);
}

TEST(AgentSnmpTrap, InvalidTrapPortsGiveTheDefault) {
    NetNs ns("cdptrap");
    SKIP_WITHOUT_NAMESPACES(ns);
    for (const char *port : {"0", "-5", "word", "70000"}) {
        SCOPED_TRACE(port);
        TrapAgentRig rig(ns, {{"ZRB_SNMPEVENT_PORT", port}});
        ASSERT_TRUE(rig.started()) << rig.agent().err();
        EXPECT_TRUE(eventually(10, [&] {
            return rig.trace().find(std::string("Invalid port specified ") + port + ", using the default of 162") !=
                   std::string::npos;
        }));
        EXPECT_TRUE(eventually(10, [&] { return sh(ns.exec("ss -Hlun 'sport = :162' | grep -q 162")); }));
    }
}

} // namespace e2e

namespace e2e {

namespace {

const std::string kTrapPollXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="All_Traps" table="K07TRAPALL" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Specific" type="0" size="4"/>
    </ag>
    <ag name="Snmp_System" table="K07SNMPSYS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
    </ag>
    <ag name="Outside_Rows" table="K07OUTROWS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="32"/>
    </ag>
  </metadata>
  <custom_provider_client_list product_code="k07" listen_time="0">
    <custom_provider_client name="outside"/>
  </custom_provider_client_list>
  <custom app="K07" ag="Outside_Rows" client_name="outside" data_format="UTF-8">
    <metric name="Name" type="STRING_DATA" size="32" key="true" visible="true"/>
  </custom>
  <snmp_event app="K07" ag="All_Traps" name="*">
    <metric name="Specific" oid="specific" visible="true"/>
  </snmp_event>
  <snmp app="K07" ag="Snmp_System" name="System" scalar="true">
    <metric name="Name" oid="1.3.6.1.2.1.1.5" type="STRING_DATA" size="64" visible="true"/>
  </snmp>
</agent>
)";

// A client of the agent's socket (port and secret from the port file) that sends one
// configuration update.
const char kTrapUpdateClient[] = R"(import socket, sys, time
vals = dict(l.split("=", 1) for l in open(sys.argv[1]).read().splitlines() if "=" in l)
s = socket.create_connection(("127.0.0.1", int(vals["CP_PORT"])), timeout=10)
s.sendall(('<cpciRegister ver="6" secret="%s"><attrGroup name="Outside_Rows" ver="1"/></cpciRegister>\n'
           % vals["CP_SECRET"]).encode())
time.sleep(0.5)
s.sendall(('<configUpdate><property key="%s" value="%s"/></configUpdate>\n' % (sys.argv[2], sys.argv[3])).encode())
time.sleep(1)
s.close()
)";

// An SNMPv3 discovery probe (a GetRequest with no engine ID and no user) to the port; prints
// the Report's engine ID (hex), boots and time.
const char kTrapDiscoveryProbe[] = R"(import socket, sys
def tlv(t, b):
    return bytes([t, len(b)]) + b
def integer(v):
    return tlv(2, v.to_bytes(4, "big"))
hdr = tlv(0x30, integer(4711) + integer(65507) + tlv(4, b"\x04") + integer(3))
sec = tlv(4, tlv(0x30, tlv(4, b"") + integer(0) + integer(0) + tlv(4, b"") + tlv(4, b"") + tlv(4, b"")))
pdu = tlv(0x30, tlv(4, b"") + tlv(4, b"") + tlv(0xa0, integer(4711) + integer(0) + integer(0) + tlv(0x30, b"")))
msg = tlv(0x30, integer(3) + hdr + sec + pdu)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(msg, ("127.0.0.1", int(sys.argv[1])))
data = s.recv(4096)
def read(b, i):
    t, n, i = b[i], b[i + 1], i + 2
    if n & 0x80:
        k = n & 0x7f
        n, i = int.from_bytes(b[i:i + k], "big"), i + k
    return t, b[i:i + n], i + n
_, body, _ = read(data, 0)
i = 0
for _ in range(2):
    _, _, i = read(body, i)
_, params, _ = read(body, i)
_, usm, _ = read(params, 0)
_, engine, j = read(usm, 0)
_, boots, j = read(usm, j)
_, time, j = read(usm, j)
print(engine.hex(), int.from_bytes(boots, "big"), int.from_bytes(time, "big"))
)";

struct TrapEngineProbe {
    std::string engine;
    long boots = -1, time = -1;
};

TrapEngineProbe probeTrapEngine(const std::string &dir, const std::string &port) {
    Result r = run({"/usr/bin/env", "python3", dir + "/probe.py", port}, {}, 30);
    TrapEngineProbe p;
    std::istringstream in(r.out);
    in >> p.engine >> p.boots >> p.time;
    return p;
}

} // namespace

// A run-time update of the trap group's user resets it (the new user authenticates, the old
// one no longer does) while a v3 polling group goes on polling its snmpd with the user the
// manager registered, without a new discovery.
TEST(AgentSnmpTrap, RunTimeUpdateResetsTheTrapGroupAndLeavesPollingAlone) {
    if (!haveTrapTools() || !snmppeer::have("snmpd")) GTEST_SKIP() << "net-snmp's snmpd and tools are not installed";
    snmppeer::Snmpd peer;
    ASSERT_TRUE(peer.up());
    const std::string dir = makeTempDir("trapupdate");
    writeFile(dir + "/agent.xml", kTrapPollXml);
    writeFile(dir + "/update.py", kTrapUpdateClient);
    writeFile(dir + "/probe.py", kTrapDiscoveryProbe);
    const std::string instance = "tupd" + std::to_string(getpid());
    mkdir((dir + "/config").c_str(), 0700);
    writeFile(dir + "/config/" + shortHost() + "_07_" + instance + ".cfg", "instance=" + instance + "[\n]\n");
    const std::string trapPort = std::to_string(testports::freePort());
    TestAgent agent(dir, instance, dir + "/agent.xml",
                    {{"ZRB_SNMPEVENT_PORT", trapPort}, {"VEV_DP_HOSTNAME", "127.0.0.1"}, {"TMP", dir},
                     {"ZRB_SNMPEVENT_USER_NAME", "trapper"}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authNoPriv"},
                     {"ZRB_SNMPEVENT_AUTH_PASSWORD", "trapperpass"}, {"SNMP_HOST", "127.0.0.1"},
                     {"SNMP_PORT", std::to_string(peer.port())}, {"SNMP_VERSION", "snmpV3"},
                     {"SNMP_USER_NAME", "shauser"}, {"SNMP_SECURITY_LEVEL", "authNoPriv"},
                     {"SNMP_AUTH_PROTOCOL", "SHA"}, {"SNMP_AUTH_PASSWORD", "shapassword"}, {"VEV_DP_CACHE_TTL", "1"}});
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    const auto polled = [&] { return parseRows(agent.ctl({"sample", "K07SNMPSYS"}).out).size() == 1; };
    ASSERT_TRUE(eventually(20, polled)) << readFile(dir + "/trace.log");
    const long unknownEngines = peer.counter("1.3.6.1.6.3.15.1.1.4.0");
    ASSERT_GE(unknownEngines, 0);

    const std::string target = "127.0.0.1:" + trapPort;
    const auto inform = [&](const char *user, int specific) {
        return run({"/bin/sh", "-c", std::string("snmpinform -r 1 -t 3 -v3 -u ") + user +
                                         " -l authNoPriv -a MD5 -A trapperpass " + target +
                                         " '' 1.3.6.1.4.1.57005.7.0." + std::to_string(specific)},
                   trapToolEnv(dir), 30)
            .exit.status;
    };
    ASSERT_EQ(inform("trapper", 1), 0);
    const std::string portFile = dir + "/k07_" + instance + "_cps.properties";
    ASSERT_TRUE(eventually(10, [&] { return access(portFile.c_str(), R_OK) == 0; }));
    const TrapEngineProbe before = probeTrapEngine(dir, trapPort);
    ASSERT_FALSE(before.engine.empty());
    Result update =
        run({"/usr/bin/env", "python3", dir + "/update.py", portFile, "ZRB_SNMPEVENT_USER_NAME", "trapper2"}, {}, 30);
    ASSERT_EQ(update.exit.status, 0) << update.err;
    ASSERT_TRUE(eventually(10, [&] {
        return readFile(dir + "/trace.log").find("Resetting attribute group All_Traps due to a configuration update") !=
               std::string::npos;
    })) << readFile(dir + "/trace.log");
    auto events = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/agfctl", "events", "K07TRAPALL", "--count", "1", "--timeout", "20"},
        std::map<std::string, std::string>{{"AGF_CONTROL", agent.control()}}, dir);
    ASSERT_TRUE(eventually(10, [&] { return events->out().find("ORIGINNODE") != std::string::npos; }));
    EXPECT_NE(run({"/bin/sh", "-c", "snmpinform -r 0 -t 2 -v3 -u trapper -l authNoPriv -a MD5 -A trapperpass " +
                                        target + " '' 1.3.6.1.4.1.57005.7.0.2"},
                  trapToolEnv(dir), 30)
                  .exit.status,
              0)
        << "the former user is gone";
    EXPECT_EQ(inform("trapper2", 3), 0);
    events->wait(20);
    std::vector<Row> rows = parseRows(events->out());
    ASSERT_EQ(rows.size(), 1u) << events->out();
    EXPECT_EQ(rows[0]["Specific"], "3");

    // The polling group goes on with the manager's user, with no new discovery at snmpd.
    pause(1.2);
    EXPECT_TRUE(eventually(20, polled)) << readFile(dir + "/trace.log");
    EXPECT_EQ(peer.counter("1.3.6.1.6.3.15.1.1.4.0"), unknownEngines);
    EXPECT_EQ(readFile(dir + "/trace.log").find("Resetting attribute group Snmp_System due"), std::string::npos);

    // An update of the polling group's port (unchanged) resets it: its next collection runs
    // the manager's start-up again.
    update = run({"/usr/bin/env", "python3", dir + "/update.py", portFile, "SNMP_PORT", std::to_string(peer.port())},
                 {}, 30);
    ASSERT_EQ(update.exit.status, 0) << update.err;
    ASSERT_TRUE(eventually(10, [&] {
        return readFile(dir + "/trace.log").find("Resetting attribute group Snmp_System due to a configuration update") !=
               std::string::npos;
    }));
    pause(1.2);
    EXPECT_TRUE(eventually(20, polled));
    // The trap port's engine keeps its ID and boots; its time has gone on.
    const TrapEngineProbe after = probeTrapEngine(dir, trapPort);
    EXPECT_EQ(after.engine, before.engine);
    EXPECT_EQ(after.boots, before.boots);
    EXPECT_GT(after.time, before.time);
    const std::string trace = readFile(dir + "/trace.log");
    EXPECT_EQ(trace.find("trapperpass"), std::string::npos);
    EXPECT_EQ(trace.find("shapassword"), std::string::npos);
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited && e.status == 0);
}

} // namespace e2e
