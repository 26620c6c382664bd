// SNMP polling groups of subnodes end to end in a network namespace of the test's own: two
// dummy interfaces (veth where the kernel has no dummy module) of known MACs and addresses, an snmpd on port 161 of 127.0.0.1 and ::1,
// and the agent in the namespace with one subnode per target and credentials (SNMPv1,
// SNMPv2c, SNMPv3 at every level with MD5 and SHA, DES and CBC_DEV, over both families, one
// privacy password stored encrypted while VEV_DECRYPT_PASSWORD is false).  Every subnode's
// rows of ifTable, ipAddrTable, nsExtendOutput1Table and a scalar group equal snmpwalk's
// (hex strings written as the hint "1x:" writes them), and ifTable and ipAddrTable agree
// with "ip -o link" and "ip -o -4 addr".
#include "netns.h"
#include "process_helper.h"
#include "snmphooks/snmpd_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace {

// Four snmp groups are bound to subnode type DEV, and between them they cover an INTEGER index, an
// IP_ADDRESS index, a VARIABLE_STRING index and a scalar group. Snmp_Sys reads one OID into both
// Services and ServicesHex, so that a single value is seen under the hints d-2 and x. The raw
// string keeps the backslash of the printf command, which the shell's printf then turns into a
// line end. Table and attribute names here are repeated in the rowsOf calls of the test and have
// to change together.
const std::string kNetnsSnmpXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <repeatable_section name="DEV"/>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="%K07.DYNAMIC" agentVersion="01.00.00" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Config_Discovery" table="K07CFGD" discovery_attribute_group="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Subnode_Key" type="1" size="64"/>
      <attr name="Subnode_Type" type="1" size="8"/><attr name="Subnode_Affinity" type="1" size="32"/>
      <attr name="Subnode_Version" type="1" size="16"/><attr name="Subnode_Status" type="1" size="8"/>
      <attr name="Subnode_MSN" type="1" size="32"/>
    </ag>
    <ag name="Script_Discovery" table="K07SCRD" discovery_attribute_group="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Subnode_Key" type="1" size="64"/>
      <attr name="Subnode_Type" type="1" size="8"/><attr name="Subnode_Affinity" type="1" size="32"/>
      <attr name="Subnode_Version" type="1" size="16"/><attr name="Subnode_Status" type="1" size="8"/>
      <attr name="Subnode_MSN" type="1" size="32"/>
    </ag>
    <ag name="Performance_Object_Status" table="K07POBJST">
      <attr name="Timestamp" type="1" size="16"/><attr name="ATTRGRP" type="1" size="64"/>
      <attr name="OBJNAME" type="1" size="64"/><attr name="OBJTYPE" type="0" size="4"/>
      <attr name="OBJSTTS" type="0" size="4"/><attr name="ERRCODE" type="0" size="4"/>
    </ag>
    <ag name="Snmp_If" table="K07NSIF" subnode_type="DEV">
      <attr name="Timestamp" type="1" size="16"/><attr name="Index" type="0" size="4"/>
      <attr name="Descr" type="1" size="64"/><attr name="Phys" type="1" size="32" hint="1x:"/>
      <attr name="Mtu" type="0" size="4"/>
    </ag>
    <ag name="Snmp_Addr" table="K07NSADDR" subnode_type="DEV">
      <attr name="Timestamp" type="1" size="16"/><attr name="Address" type="1" size="16"/>
      <attr name="IfIndex" type="0" size="4"/><attr name="Mask" type="1" size="16"/>
    </ag>
    <ag name="Snmp_Ext" table="K07NSEXT" subnode_type="DEV">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="32"/>
      <attr name="Output" type="1" size="64"/>
    </ag>
    <ag name="Snmp_Sys" table="K07NSSYS" subnode_type="DEV">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
      <attr name="ObjectId" type="1" size="64"/><attr name="Boots" type="0" size="4"/>
      <attr name="Services" type="1" size="16" hint="d-2"/><attr name="ServicesHex" type="1" size="16" hint="x"/>
    </ag>
  </metadata>
  <config_discovery app="K07" ag="Config_Discovery" subnode_type="DEV" subnode_affinity_value="%K07.DYNAMIC">
    <metric name="Subnode_Key" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Type" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Affinity" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Version" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Status" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_MSN" type="STRING_DATA" visible="true"/>
  </config_discovery>
  <!-- A discovery group that reports a subnode without a configured section. -->
  <script app="K07" ag="Script_Discovery" name="Script discovery" separator="|" command="printf '%s\n' 'ghost|DEV|%K07.DYNAMIC|01.00.00|ONLINE|'">
    <metric name="Subnode_Key" type="STRING_DATA" key="true" visible="true"/>
    <metric name="Subnode_Type" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Affinity" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Version" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_Status" type="STRING_DATA" visible="true"/>
    <metric name="Subnode_MSN" type="STRING_DATA" visible="true"/>
  </script>
  <snmp app="K07" ag="Snmp_If" name="Interfaces">
    <index indexType="INTEGER"/>
    <metric name="Index" index="0" key="true" visible="true"/>
    <metric name="Descr" oid="1.3.6.1.2.1.2.2.1.2" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Phys" oid="1.3.6.1.2.1.2.2.1.6" type="STRING_DATA" size="32" visible="true"/>
    <metric name="Mtu" oid="1.3.6.1.2.1.2.2.1.4" visible="true"/>
  </snmp>
  <snmp app="K07" ag="Snmp_Addr" name="Addresses">
    <index indexType="IP_ADDRESS"/>
    <metric name="Address" index="0" type="STRING_DATA" size="16" key="true" visible="true"/>
    <metric name="IfIndex" oid="1.3.6.1.2.1.4.20.1.2" visible="true"/>
    <metric name="Mask" oid="1.3.6.1.2.1.4.20.1.3" type="STRING_DATA" size="16" visible="true"/>
  </snmp>
  <snmp app="K07" ag="Snmp_Ext" name="Extend output">
    <index indexType="VARIABLE_STRING"/>
    <metric name="Name" index="0" type="STRING_DATA" size="32" key="true" visible="true"/>
    <metric name="Output" oid="1.3.6.1.4.1.8072.1.3.2.3.1.1" type="STRING_DATA" size="64" visible="true"/>
  </snmp>
  <snmp app="K07" ag="Snmp_Sys" name="System" scalar="true">
    <metric name="Name" oid="1.3.6.1.2.1.1.5" type="STRING_DATA" size="64" visible="true"/>
    <metric name="ObjectId" oid="1.3.6.1.2.1.1.2" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Boots" oid="1.3.6.1.6.3.10.2.1.2" visible="true"/>
    <metric name="Services" oid="1.3.6.1.2.1.1.7" type="STRING_DATA" size="16" visible="true"/>
    <metric name="ServicesHex" oid="1.3.6.1.2.1.1.7" type="STRING_DATA" size="16" visible="true"/>
  </snmp>
</agent>
)";

// The 64 hex digits make 32 bytes, the key length of AES-256. The test writes them to key.hex,
// which both the Python step that encrypts and the agent, through CRY_KEY_FILE, are pointed at, so
// both sides work from one key.
const char kNetnsKeyHex[] = "6a1f0c9e2b7d4a3850e1f2c3b4a5968778695a4b3c2d1e0f1a2b3c4d5e6f7081";

// "OID value" pairs of snmpwalk -On -Oq -Oe over v2c in the namespace, hex strings (-Ox)
// written as the hint "1x:" writes them: lower-case pairs joined by ':'.
std::vector<std::pair<std::string, std::string>> netnsWalk(const snmppeer::Snmpd &peer, const char *oid, bool hex) {
    // Rows stay in the order in which snmpwalk prints them; the test relies on that when it pairs
    // several columns of one table by position.
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> args = {"snmpwalk", "-v2c", "-c", "public", "-On", "-Oq", "-Oe"};
    // Only the MAC column is asked for this way. For the other columns -Ox would turn readable
    // text such as interface names into hex digits.
    if (hex) args.push_back("-Ox");
    args.push_back(peer.target(false));
    args.push_back(oid);
    std::istringstream lines(peer.tool(args));
    for (std::string line; std::getline(lines, line);) {
        // The first space ends the OID. Later spaces belong to the value, so a text of several
        // words stays whole.
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string value = line.substr(space + 1);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        // A value of two quotes becomes the empty string.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With -On an OID value is printed with a leading dot, as in ".1.3.6", while the agent's
        // rows are expected to hold "1.3.6". The check goes by the first character alone, so a
        // text that starts with a dot loses it too.
        if (!value.empty() && value[0] == '.') value.erase(0, 1);
        // Splitting at white space also drops the blank that may follow the last pair: "5E 10 0A "
        // becomes "5e:10:0a". An empty value has no pairs and stays empty.
        if (hex) {
            std::istringstream pairs(value);
            std::string joined;
            for (std::string pair; pairs >> pair;) {
                // The parameter is unsigned char because tolower is undefined for negative values
                // other than EOF, which a plain char could hold.
                std::transform(pair.begin(), pair.end(), pair.begin(), [](unsigned char c) { return std::tolower(c); });
                joined += (joined.empty() ? "" : ":") + pair;
            }
            value = joined;
        }
        // Position 1 skips the OID's leading dot, and space - 1 is the length that is left before
        // the space. For ".1.3 7" the space is at 4, so substr(1, 3) gives "1.3".
        out.emplace_back(line.substr(1, space - 1), value);
    }
    return out;
}

// The instance behind the column OID.
std::string netnsInstanceOf(const std::string &oid, const std::string &column) { return oid.substr(column.size() + 1); }

// The vector is taken by value, so the caller's rows keep their order and can be used again for
// each subnode. Sorting is by text, which puts "10|" before "2|"; that does no harm as long as
// both sides of a comparison go through it.
std::vector<std::string> netnsSortedLines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// The expected rows are built once, from snmpwalk and ip, after the agent has listed its subnodes,
// and each subnode is then compared with those same rows. As the subnodes differ only in address
// family, version and credentials, a mismatch for a single key points to that way of reaching
// snmpd and not to the decoding of the table.
TEST(AgentSnmpNetns, SubnodeGroupsEqualSnmpwalkAndIp) {
    if (!snmppeer::have("snmpd") || !snmppeer::have("snmpwalk")) GTEST_SKIP() << "snmpd or snmpwalk is not installed";
    NetNs ns("cdpsnmp");
    SKIP_WITHOUT_NAMESPACES(ns);
    const struct {
        const char *name, *mac, *address;
    } dummies[] = {{"cdpd0", "02:00:5e:10:0a:01", "10.77.1.1/24"}, {"cdpd1", "02:00:5e:10:0a:02", "10.77.2.1/24"}};
    // The interfaces get their MAC and address before snmpd starts, so they are in place for its
    // first look at the namespace.
    for (const auto &d : dummies) {
        // A kernel without the dummy module gets veth pairs (the peer ends stay down).
        if (!sh(ns.exec(std::string("ip link add ") + d.name + " type dummy 2>/dev/null")) &&
            !sh(ns.exec(std::string("ip link add ") + d.name + " type veth peer name " + d.name + "p 2>/dev/null")))
            GTEST_SKIP() << "neither dummy nor veth interfaces";
        // A kernel that cannot create the interface skips the test above, but once the link exists
        // a failure to configure it is a real error, hence ASSERT from here on.
        ASSERT_TRUE(sh(ns.exec(std::string("ip link set ") + d.name + " address " + d.mac)));
        ASSERT_TRUE(sh(ns.exec(std::string("ip addr add ") + d.address + " dev " + d.name)));
        ASSERT_TRUE(sh(ns.exec(std::string("ip link set ") + d.name + " up")));
    }
    // sysServices 74, as a recorded device answers it, read under integer DISPLAY-HINTs below.
    snmppeer::Snmpd peer(ns.prefix(), 161, "sysservices 74\n");
    // Without a running snmpd the walks below would be empty and the later failures would say
    // nothing of the cause.
    ASSERT_TRUE(peer.up());

    const std::string dir = makeTempDir("snmpns");
    writeFile(dir + "/agent.xml", kNetnsSnmpXml);
    writeFile(dir + "/key.hex", std::string(kNetnsKeyHex) + "\n");
    // The privacy password of shacbc stored encrypted, as the configuration tool stores it.
    Result encrypted = run({"/usr/bin/python3", "-c",
                            "import base64,os,sys\n"
                            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                            "key=bytes.fromhex(open(sys.argv[1]).read().strip())\n"
                            "iv=os.urandom(12)\n"
                            "sys.stdout.write('{AES256:keyfile:a}'+base64.b64encode(iv+AESGCM(key).encrypt(iv,b'privpass2',None)).decode())\n",
                            dir + "/key.hex"},
                           {}, 30);
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the prefix. A missing interpreter or module leaves the output without it, and the test
    // is skipped instead of failing for a tool that the agent itself does not need.
    if (encrypted.out.rfind("{AES256:keyfile:a}", 0) != 0) GTEST_SKIP() << "no python3-cryptography: " << encrypted.err;
    // Every subnode's target; the port 161 of the v1 and v2c ones comes from "abc" and 0.
    const std::map<std::string, std::string> subnodes = {
        {"v1", "{SNMP_HOST=127.0.0.1}{SNMP_PORT=abc}{SNMP_VERSION=snmpV1}{SNMP_COMMUNITY=public}"},
        {"v2six", "{SNMP_HOST=\\:\\:1}{SNMP_PORT=0}{SNMP_VERSION=snmpV2}{SNMP_COMMUNITY=public}"},
        {"noauth", "{SNMP_HOST=127.0.0.1}{SNMP_PORT=161}{SNMP_VERSION=snmpV3}{SNMP_USER_NAME=plainuser}"},
        {"md5six", "{SNMP_HOST=\\:\\:1}{SNMP_PORT=161}{SNMP_VERSION=snmpV3}{SNMP_USER_NAME=md5user}"
                   "{SNMP_AUTH_PASSWORD=md5password}{SNMP_SECURITY_LEVEL=authNoPriv}{SNMP_AUTH_PROTOCOL=MD5}"},
        {"sha", "{SNMP_HOST=127.0.0.1}{SNMP_PORT=161}{SNMP_VERSION=snmpV3}{SNMP_USER_NAME=shauser}"
                "{SNMP_AUTH_PASSWORD=shapassword}{SNMP_SECURITY_LEVEL=authNoPriv}{SNMP_AUTH_PROTOCOL=SHA}"},
        {"md5des", "{SNMP_HOST=\\:\\:1}{SNMP_PORT=161}{SNMP_VERSION=snmpV3}{SNMP_USER_NAME=md5des}"
                   "{SNMP_AUTH_PASSWORD=authpass1}{SNMP_PRIV_PASSWORD=privpass1}{SNMP_SECURITY_LEVEL=authPriv}"
                   "{SNMP_AUTH_PROTOCOL=MD5}{SNMP_PRIV_PROTOCOL=DES}"},
        {"shacbc", "{SNMP_HOST=127.0.0.1}{SNMP_PORT=161}{SNMP_VERSION=snmpV3}{SNMP_USER_NAME=shades}"
                   "{SNMP_AUTH_PASSWORD=authpass2}{SNMP_PRIV_PASSWORD=" +
                       std::regex_replace(encrypted.out, std::regex(R"(([:{}\]=\\]))"), R"(\$1)") +
                       "}{SNMP_SECURITY_LEVEL=authPriv}{SNMP_AUTH_PROTOCOL=SHA}{SNMP_PRIV_PROTOCOL=CBC_DEV}"},
    };
    // The text nests as instance, then sections, then {NAME=value} settings. Since ':', '{', '}',
    // ']', '=' and the backslash have a meaning in it, a value that holds them carries a backslash
    // before each: the prefix of the encrypted password is written as "\{AES256\:keyfile\:a\}",
    // and the colons of the IPv6 host are escaped in the same way.
    std::string config = "instance=snmpns[\n";
    // The map key becomes the section name and, further down, the middle part of the subnode's
    // managed name, so "v1" is section "DEV:v1" here and "07:v1:DEV" in the listing.
    for (const auto &[key, settings] : subnodes) config += "section=DEV:" + key + "[" + settings + "]\n";
    config += "]\n";
    sh("mkdir -p " + dir + "/config");
    // The instance name snmpns appears in the configuration text, in this file name, in the
    // agentEnv call and in the agent's argument; renaming it means changing all four.
    writeFile(dir + "/config/" + shortHost() + "_07_snmpns.cfg", config);

    // The discovery interval and the cache lifetime are set to 1 so that subnodes and fresh rows
    // appear within the waits below. Tracing at ALL matters for the end of the test, where the
    // trace is searched for secrets: a lower level could hide a leak.
    const auto env = agentEnv(dir, "snmpns", dir + "/agent.xml",
                              {{"CRY_KEY_FILE", dir + "/key.hex"}, {"VEV_DECRYPT_PASSWORD", "false"},
                               {"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"}, {"VEV_DP_CACHE_TTL", "1"},
                               {"VEV_SNMP_RESPONSE_TIMEOUT", "2"}, {"VEV_SNMP_MAX_RETRIES", "1"},
                               {"YWN_TRC1", "ALL > " + dir + "/trace.log"}});
    // exec makes the shell replace itself with the command, so the process that is signalled and
    // waited for at the end is not a shell standing in between, whose exit status could differ
    // from the agent's.
    Process agent({"/bin/sh", "-c", "exec " + ns.exec(binDir() + "/cdpagent host_snmpns")}, env, dir);
    const std::string control = dir + "/agf.sock";
    ASSERT_TRUE(agentAnswers(control)) << agent.err();
    // Discovery runs after the agent starts to answer, so the listing may be incomplete at first.
    // Every key has to be in one and the same listing before samples are asked for.
    ASSERT_TRUE(eventually(30, [&] {
        const std::string listed = agfctl(control, {"subnodes"}, 30).out;
        return std::all_of(subnodes.begin(), subnodes.end(), [&](const auto &s) {
            return listed.find("07:" + s.first + ":DEV") != std::string::npos;
        });
    })) << agfctl(control, {"subnodes"}, 30).out;

    // What snmpwalk gives, one line per row as the agent's rows are written below.
    const std::string ifDescr = "1.3.6.1.2.1.2.2.1.2", ifPhys = "1.3.6.1.2.1.2.2.1.6", ifMtu = "1.3.6.1.2.1.2.2.1.4";
    // Each column is a walk of its own. Entry i of the three lists is taken to be the same
    // interface, which holds because a walk gives the instances of a table in order and the
    // interfaces do not change meanwhile.
    const auto descr = netnsWalk(peer, ifDescr.c_str(), false);
    const auto phys = netnsWalk(peer, ifPhys.c_str(), true);
    const auto mtu = netnsWalk(peer, ifMtu.c_str(), false);
    // The least is the loopback and the two made above. With veth pairs the peer ends add two
    // more, which is why this is a lower bound and not an equality.
    ASSERT_GE(descr.size(), 3u);
    // The loop below indexes all three lists with the size of the first, so a shorter one would be
    // read past its end.
    ASSERT_EQ(descr.size(), phys.size());
    ASSERT_EQ(descr.size(), mtu.size());
    std::vector<std::string> ifRows;
    // The instance of ifTable is the interface index. Column 1.3.6.1.2.1.2.2.1.4 with OID
    // 1.3.6.1.2.1.2.2.1.4.2 gives "2", and a row reads index, name, MAC and MTU with '|' between
    // them.
    for (size_t i = 0; i < descr.size(); ++i)
        ifRows.push_back(netnsInstanceOf(descr[i].first, ifDescr) + "|" + descr[i].second + "|" + phys[i].second + "|" +
                         mtu[i].second);
    const std::string adIfIndex = "1.3.6.1.2.1.4.20.1.2", adMask = "1.3.6.1.2.1.4.20.1.3";
    const auto ifIndexes = netnsWalk(peer, adIfIndex.c_str(), false);
    const auto masks = netnsWalk(peer, adMask.c_str(), false);
    ASSERT_EQ(ifIndexes.size(), masks.size());
    std::vector<std::string> addrRows;
    // In ipAddrTable the instance is the IPv4 address itself, four numbers joined by dots, so it
    // needs no decoding before it is compared with the agent's Address column.
    for (size_t i = 0; i < ifIndexes.size(); ++i)
        addrRows.push_back(netnsInstanceOf(ifIndexes[i].first, adIfIndex) + "|" + ifIndexes[i].second + "|" + masks[i].second);
    const auto sysName = netnsWalk(peer, "1.3.6.1.2.1.1.5", false);
    const auto sysObjectId = netnsWalk(peer, "1.3.6.1.2.1.1.2", false);
    // This counter changes when the SNMP engine restarts and not with time, so the value read now
    // still holds when the agent samples it later. An uptime could not be compared for equality
    // like this.
    const auto boots = netnsWalk(peer, "1.3.6.1.6.3.10.2.1.2", false);
    ASSERT_EQ(sysName.size(), 1u);
    ASSERT_EQ(sysObjectId.size(), 1u);
    ASSERT_EQ(boots.size(), 1u);
    const std::string sysRow = sysName[0].second + "|" + sysObjectId[0].second + "|" + boots[0].second;
    // sysServices under the integer hints d-2 and x, as snmpget shows a DISPLAY-HINT "d-2" value.
    const auto services = netnsWalk(peer, "1.3.6.1.2.1.1.7", false);
    // A scalar has one instance, so walking its OID gives exactly one row.
    ASSERT_EQ(services.size(), 1u);
    // stoi throws when no number starts the text, so the first character is checked before and the
    // text is shown when the check fails.
    ASSERT_TRUE(!services[0].second.empty() && std::isdigit(static_cast<unsigned char>(services[0].second[0])))
        << services[0].second;
    const int servicesValue = std::stoi(services[0].second);
    char hinted[64];
    // d-2 puts a decimal point before the last two digits and x writes the value in hex. For 74
    // the parts are 74 / 100 = 0 and 74 % 100 = 74, which gives "0.74|4a". The %02d keeps a
    // leading zero: 705 would be "7.05".
    snprintf(hinted, sizeof hinted, "%d.%02d|%x", servicesValue / 100, servicesValue % 100, servicesValue);
    const std::string servicesRow = hinted;

    // ip's view: each dummy's index and MAC in ifTable, each IPv4 address in ipAddrTable.
    const std::string links = run({"/bin/sh", "-c", ns.exec("ip -o link")}, {}, 30).out;
    const std::string addresses = run({"/bin/sh", "-c", ns.exec("ip -o -4 addr")}, {}, 30).out;
    for (const auto &d : dummies) {
        std::smatch link;
        // Group 1 is the index, group 3 the MAC. Group 2 takes the "@peer" part that ip adds to
        // the name of a veth end and stays unmatched for a dummy. As '.' does not cross a line end
        // and -o prints each link on one line, the MAC comes from the same link. The match refers
        // into links, which has to outlive it.
        ASSERT_TRUE(std::regex_search(links, link, std::regex(std::string(R"((\d+): )") + d.name + R"((@[^:]+)?: .*link/ether ([0-9a-f:]+))")))
            << links;
        EXPECT_EQ(link[3].str(), d.mac);
        // 1500 is the default MTU of both interface kinds, as nothing above sets one.
        EXPECT_NE(std::find(ifRows.begin(), ifRows.end(), link[1].str() + "|" + d.name + "|" + d.mac + "|1500"), ifRows.end())
            << links;
        // ipAddrTable holds the bare address, whereas ip prints it with the prefix length, so the
        // two checks below use different forms of it.
        const std::string address = std::string(d.address).substr(0, std::string(d.address).find('/'));
        EXPECT_NE(addresses.find("inet " + std::string(d.address)), std::string::npos) << addresses;
        // The index that ip reports has to be the one in the row too, which ties the address to
        // its interface and not merely to the table.
        EXPECT_NE(std::find(addrRows.begin(), addrRows.end(), address + "|" + link[1].str() + "|255.255.255.0"),
                  addrRows.end());
    }

    for (const auto &[key, settings] : subnodes) {
        const std::string msn = "07:" + key + ":DEV";
        // Asks for one table of this subnode and joins the named columns with '|' in the order
        // given, so the result has the form of the rows built from snmpwalk. The order of the
        // agent's rows plays no part, as the lines come back sorted.
        const auto rowsOf = [&](const char *table, const std::vector<std::string> &columns) {
            std::vector<std::string> out;
            for (Row &r : parseRows(agfctl(control, {"sample", table, "--subnode", msn}, 30).out)) {
                std::string line;
                for (const std::string &c : columns) line += (line.empty() ? "" : "|") + r[c];
                out.push_back(line);
            }
            return netnsSortedLines(out);
        };
        // Whole lists are compared, so a missing, an extra or a doubled row fails as well as a
        // wrong value.
        EXPECT_EQ(rowsOf("K07NSIF", {"Index", "Descr", "Phys", "Mtu"}), netnsSortedLines(ifRows)) << key;
        EXPECT_EQ(rowsOf("K07NSADDR", {"Address", "IfIndex", "Mask"}), netnsSortedLines(addrRows)) << key;
        // The expected row is a literal and not taken from a walk, so it depends on the extend
        // entry "hello" of the test's snmpd. The name travels in the OID as its length and its
        // character codes, 5.104.101.108.108.111, which the VARIABLE_STRING index has to turn back
        // into "hello".
        EXPECT_EQ(rowsOf("K07NSEXT", {"Name", "Output"}), std::vector<std::string>{"hello|hello world"}) << key;
        EXPECT_EQ(rowsOf("K07NSSYS", {"Name", "ObjectId", "Boots"}), std::vector<std::string>{sysRow}) << key;
        // Checked apart from the other columns of the same table, so that a fault in applying the
        // integer hints shows up on its own.
        EXPECT_EQ(rowsOf("K07NSSYS", {"Services", "ServicesHex"}), std::vector<std::string>{servicesRow}) << key;
    }
    // The subnode that the script discovery group reports has no section: its copies give no
    // rows and stay inactive with SUBNODE_NOT_FOUND_IN_CONFIG, which the trace tells.
    ASSERT_TRUE(eventually(30, [&] { return agfctl(control, {"subnodes"}, 30).out.find("07:ghost:DEV") != std::string::npos; }))
        << agfctl(control, {"subnodes"}, 30).out;
    EXPECT_TRUE(parseRows(agfctl(control, {"sample", "K07NSSYS", "--subnode", "07:ghost:DEV"}, 30).out).empty());
    // The trace line may be written later than the sample is answered, so the file is read again
    // until the line is there.
    EXPECT_TRUE(eventually(10, [&] {
        return readFile(dir + "/trace.log").find("Could not find config index for subnode AG, pc = K07, key = ghost, type = DEV") !=
               std::string::npos;
    })) << "no trace of the subnode without section";
    // SIGTERM has to lead to a normal exit with status 0; an agent that dies of the signal is not
    // counted as exited.
    agent.signal(SIGTERM);
    Exit e = agent.wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << agent.err();
    // No trace at any level holds a community or a password.
    const std::string trace = readFile(dir + "/trace.log");
    // An empty or missing trace would pass the search for secrets without proving anything. This
    // line shows that SNMP targets were traced at all.
    EXPECT_NE(trace.find("Host: "), std::string::npos);
    // The community is an ordinary word, so a trace message that uses it in another sense would
    // fail here too. Credentials added to the subnodes above belong in this list as well.
    for (const char *secret : {"public", "md5password", "shapassword", "authpass1", "privpass1", "authpass2", "privpass2"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

} // namespace e2e
