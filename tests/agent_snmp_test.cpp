// SNMP polling groups end to end: a running agent polls the tests' snmpd on 127.0.0.1 and
// agfctl shows the rows of an ifTable walk and a scalar group as snmpwalk gives them.
#include "process_helper.h"
#include "snmphooks/snmpd_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace {

// Two sound groups stand beside faulty ones: an OID with an empty part, an element without ag, an
// unknown index type and an index position 3 where one index is declared. They share one agent so
// that the test can show that a bad element does not stop the others. No group names a subnode
// type, so the samples are asked of the agent itself.
const std::string kSnmpAgentXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Performance_Object_Status" table="K07POBJST">
      <attr name="Timestamp" type="1" size="16"/><attr name="ATTRGRP" type="1" size="64"/>
      <attr name="OBJNAME" type="1" size="64"/><attr name="OBJTYPE" type="0" size="4"/>
      <attr name="OBJSTTS" type="0" size="4"/><attr name="ERRCODE" type="0" size="4"/>
      <attr name="COLSTRT" type="1" size="16"/><attr name="COLFINI" type="1" size="16"/>
      <attr name="COLDURA" type="0" size="4"/><attr name="COLAVGD" type="0" size="4"/>
      <attr name="REFRINT" type="0" size="4"/><attr name="NUMCOLL" type="0" size="4"/>
      <attr name="CACHEHT" type="0" size="4"/><attr name="CACHEMS" type="0" size="4"/>
      <attr name="CACHPCT" type="0" size="4"/><attr name="INTSKIP" type="0" size="4"/>
    </ag>
    <ag name="Snmp_If" table="K07SNMPIF">
      <attr name="Timestamp" type="1" size="16"/><attr name="Index" type="0" size="4"/>
      <attr name="Descr" type="1" size="64"/><attr name="Mtu" type="0" size="4"/>
    </ag>
    <ag name="Snmp_Bad_Oid" table="K07SNMPBAD">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
    </ag>
    <ag name="Snmp_Bad_Index" table="K07SNMPBIX">
      <attr name="Timestamp" type="1" size="16"/><attr name="Index" type="0" size="4"/>
      <attr name="Beyond" type="0" size="4"/><attr name="Mtu" type="0" size="4"/>
    </ag>
    <ag name="Snmp_System" table="K07SNMPSYS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
      <attr name="ObjectId" type="1" size="64"/>
    </ag>
  </metadata>
  <snmp app="K07" ag="Snmp_If" name="Interfaces">
    <index indexType="INTEGER"/>
    <metric name="Index" index="0" key="true" visible="true"/>
    <metric name="Descr" oid="1.3.6.1.2.1.2.2.1.2" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Mtu" oid="1.3.6.1.2.1.2.2.1.4" visible="true"/>
  </snmp>
  <snmp app="K07" ag="Snmp_System" name="System" scalar="true">
    <metric name="Name" oid="1.3.6.1.2.1.1.5" type="STRING_DATA" size="64" visible="true"/>
    <metric name="ObjectId" oid="1.3.6.1.2.1.1.2" type="STRING_DATA" size="64" visible="true"/>
  </snmp>
  <snmp app="K07" ag="Snmp_Bad_Oid" name="Bad OID">
    <metric name="Name" oid="1..3" type="STRING_DATA" size="64" visible="true"/>
  </snmp>
  <snmp app="K07" name="No group"/>
  <snmp app="K07" ag="Snmp_Bad_Index" name="Bad index">
    <index indexType="Integer32"/>
    <metric name="Index" index="0" key="true" visible="true"/>
    <metric name="Beyond" index="3" visible="true"/>
    <metric name="Mtu" oid="1.3.6.1.2.1.2.2.1.4" visible="true"/>
  </snmp>
</agent>
)";

// "OID value" of snmpwalk -On -Oq, the OID without its leading dot and quotes taken off.
std::vector<std::pair<std::string, std::string>> snmpWalkOf(const snmppeer::Snmpd &peer, const char *oid) {
    // The rows keep snmpwalk's order, which lets callers pair two columns of one table by
    // position.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(peer.tool({"snmpwalk", "-v2c", "-c", "public", "-On", "-Oq", "-Oe", peer.target(false), oid}));
    for (std::string line; std::getline(lines, line);) {
        // Only the first space separates; a description with spaces in it stays in one piece. A
        // line without a space holds no pair and is passed over.
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string value = line.substr(space + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // OID values are printed with a leading dot, which the agent's rows do not have;
        // sysObjectID is the case that needs this.
        if (!value.empty() && value[0] == '.') value.erase(0, 1);
        out.emplace_back(line.substr(1, space - 1), value);
    }
    return out;
}

} // namespace

// snmpwalk supplies the expected rows at run time, so the test does not depend on the interfaces
// or the name of the machine. The faulty groups are judged afterwards by their rows, by the trace
// and by the error codes of the status table.
TEST(AgentSnmp, PolledGroupsShowSnmpwalksRows) {
    if (!snmppeer::have("snmpd") || !snmppeer::have("snmpwalk")) GTEST_SKIP() << "snmpd or snmpwalk is not installed";
    snmppeer::Snmpd peer;
    ASSERT_TRUE(peer.up());
    const std::string dir = makeTempDir("snmp");
    writeFile(dir + "/agent.xml", kSnmpAgentXml);
    // The SNMP target is given by environment settings alone and the port is asked of the running
    // peer, so the peer has to exist before the agent is started.
    TestAgent agent(dir, "snmp", dir + "/agent.xml",
                    {{"SNMP_HOST", "127.0.0.1"}, {"SNMP_PORT", std::to_string(peer.port())}, {"SNMP_VERSION", "snmpV2"},
                     {"SNMP_COMMUNITY", "public"}, {"VEV_DP_CACHE_TTL", "1"}});
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();

    const auto descr = snmpWalkOf(peer, "1.3.6.1.2.1.2.2.1.2");
    const auto mtu = snmpWalkOf(peer, "1.3.6.1.2.1.2.2.1.4");
    // Two empty lists would be equal, so without this the comparison below could pass with nothing
    // polled.
    ASSERT_FALSE(descr.empty());
    // Rows are joined by position, and the loop below runs to the size of the first list.
    ASSERT_EQ(descr.size(), mtu.size());
    std::vector<std::string> expected;
    // The prefix is measured with its last dot, so cutting it off leaves just the instance:
    // 1.3.6.1.2.1.2.2.1.2.1 gives "1".
    for (size_t i = 0; i < descr.size(); ++i)
        expected.push_back(descr[i].first.substr(strlen("1.3.6.1.2.1.2.2.1.2.")) + "|" + descr[i].second + "|" +
                           mtu[i].second);
    std::vector<std::string> got;
    for (Row &r : parseRows(agent.ctl({"sample", "K07SNMPIF"}).out)) got.push_back(r["Index"] + "|" + r["Descr"] + "|" + r["Mtu"]);
    // Both lists are sorted as text, so neither the order of the walk nor that of the agent
    // matters, while missing and doubled rows still show.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);

    const auto name = snmpWalkOf(peer, "1.3.6.1.2.1.1.5");
    const auto objectId = snmpWalkOf(peer, "1.3.6.1.2.1.1.2");
    ASSERT_EQ(name.size(), 1u);
    ASSERT_EQ(objectId.size(), 1u);
    std::vector<std::string> system;
    for (Row &r : parseRows(agent.ctl({"sample", "K07SNMPSYS"}).out)) system.push_back(r["Name"] + "|" + r["ObjectId"]);
    // Comparing with a list of one element also proves that the scalar group gives a single row.
    EXPECT_EQ(system, std::vector<std::string>{name[0].second + "|" + objectId[0].second});

    // An unknown index type decodes as INTEGER; an index position past the list gives 0.
    std::vector<std::string> badIndex;
    for (Row &r : parseRows(agent.ctl({"sample", "K07SNMPBIX"}).out)) badIndex.push_back(r["Index"] + "|" + r["Beyond"] + "|" + r["Mtu"]);
    std::vector<std::string> badExpected;
    // The Index column is expected to be right in spite of the unknown type, since the fallback
    // reads the one number of the instance. Beyond is 0 in each row: an MTU of 1500 on interface 2
    // gives "2|0|1500".
    for (const auto &[oid, value] : mtu) badExpected.push_back(oid.substr(strlen("1.3.6.1.2.1.2.2.1.4.")) + "|0|" + value);
    std::sort(badIndex.begin(), badIndex.end());
    std::sort(badExpected.begin(), badExpected.end());
    EXPECT_EQ(badIndex, badExpected);
    // Read after the samples, so that messages written while a group is polled are in the file as
    // well as those from reading the configuration.
    const std::string trace = readFile(dir + "/trace.log");
    EXPECT_NE(trace.find("Illegal SNMP index type found in configuration Integer32, defaulting to INTEGER"), std::string::npos);
    EXPECT_NE(trace.find("Failed to find index metadata for index 3 for table K07SNMPBIX"), std::string::npos);
    EXPECT_NE(trace.find("has the invalid oid 1..3"), std::string::npos);
    EXPECT_NE(trace.find("A snmp element without an ag attribute is ignored"), std::string::npos);

    // The group with an invalid OID is inactive with a generic error; the others collect.
    EXPECT_TRUE(parseRows(agent.ctl({"sample", "K07SNMPBAD"}).out).empty());
    std::map<std::string, std::string> codes;
    // Keyed by group name, so a second row for the same group would replace the first.
    for (Row &r : parseRows(agent.ctl({"sample", "K07POBJST"}).out)) codes[r["ATTRGRP"]] = r["ERRCODE"];
    // A group that has no status row yields an empty string from the map, which is not "0", so its
    // absence fails here too.
    EXPECT_EQ(codes["Snmp_If"], "0");
    EXPECT_EQ(codes["Snmp_System"], "0");
    EXPECT_EQ(codes["Snmp_Bad_Index"], "0");
    EXPECT_EQ(codes["Snmp_Bad_Oid"], "1");
    // count is used because operator[] would insert the name and could not tell a missing group
    // from one with an empty code.
    EXPECT_EQ(codes.count("No group"), 0u);
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

namespace {

// The scalar group is the one whose error code is watched. Update_Rows gets no data in the test;
// it is there because the client registers for an attribute group, and its name and the client
// list have to fit what the script sends.
const std::string kSnmpUpdateXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Performance_Object_Status" table="K07POBJST">
      <attr name="Timestamp" type="1" size="16"/><attr name="ATTRGRP" type="1" size="64"/>
      <attr name="OBJNAME" type="1" size="64"/><attr name="OBJTYPE" type="0" size="4"/>
      <attr name="OBJSTTS" type="0" size="4"/><attr name="ERRCODE" type="0" size="4"/>
    </ag>
    <ag name="Snmp_Update" table="K07SNMPUPD">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
    </ag>
    <ag name="Update_Rows" table="K07UPDROWS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="32"/>
    </ag>
  </metadata>
  <custom_provider_client_list product_code="k07" listen_time="0">
    <custom_provider_client name="updater"/>
  </custom_provider_client_list>
  <custom app="K07" ag="Update_Rows" client_name="updater" data_format="UTF-8">
    <metric name="Name" type="STRING_DATA" size="32" key="true" visible="true"/>
  </custom>
  <snmp app="K07" ag="Snmp_Update" name="Updated" scalar="true">
    <metric name="Name" oid="1.3.6.1.2.1.1.5" type="STRING_DATA" size="64" visible="true"/>
  </snmp>
</agent>
)";

} // namespace

// A data-provider client's run-time update corrects the SNMPv3 password: the group, which
// reported 31, gives its row at the next cycle.
// snmpd stopped and started again under a polling group: while it is down the group answers
// no rows (the request times out), and its first demand sample after snmpd is back has the rows.
TEST(AgentSnmp, APolledGroupServesAgainWhenSnmpdComesBack) {
    if (!snmppeer::have("snmpd") || !snmppeer::have("snmpwalk")) GTEST_SKIP() << "snmpd or snmpwalk is not installed";
    snmppeer::Snmpd peer;
    ASSERT_TRUE(peer.up());
    const std::string dir = makeTempDir("snmpback");
    writeFile(dir + "/agent.xml", kSnmpAgentXml);
    // A timeout of 1 and one retry keep each failed poll short, so that several fit into the waits
    // below.
    TestAgent agent(dir, "snmp", dir + "/agent.xml",
                    {{"SNMP_HOST", "127.0.0.1"}, {"SNMP_PORT", std::to_string(peer.port())}, {"SNMP_VERSION", "snmpV2"},
                     {"SNMP_COMMUNITY", "public"}, {"VEV_DP_CACHE_TTL", "1"}, {"VEV_SNMP_RESPONSE_TIMEOUT", "1"},
                     {"VEV_SNMP_MAX_RETRIES", "1"}});
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    // Every call asks for a new sample, so the lambda can be polled until the count changes.
    auto rows = [&] { return parseRows(agent.ctl({"sample", "K07SNMPSYS"}).out).size(); };
    // Shows that the group works before the outage; otherwise the 0 rows below could have another
    // cause.
    ASSERT_EQ(rows(), 1u);
    peer.stop();
    // The row from before the stop may still be served from the cache for a moment, so 0 is waited
    // for and not expected at once.
    EXPECT_TRUE(eventually(20, [&] { return rows() == 0; })) << "rows while snmpd is down";
    // The agent was told the port once, at its start, so the restarted snmpd can be found only if
    // it listens on that same port.
    peer.start();
    ASSERT_TRUE(peer.up());
    // Taken only once snmpd answers again, so its own start does not count towards the agent's
    // time.
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(20, [&] { return rows() == 1; })) << "no rows after snmpd came back";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    // The wait above allows 20 seconds and tells whether rows return at all; this tighter limit
    // tells whether they return soon.
    EXPECT_LT(seconds, 10) << "the first samples after snmpd came back";
}

// The agent starts with a password that snmpd rejects, a client then sends the right one over the
// provider socket, and the same group has to recover in the running agent. The error code is read
// before and after, so the change is seen in the status table as well as in the rows.
TEST(AgentSnmp, SocketClientUpdateCorrectsThePassword) {
    if (!snmppeer::have("snmpd")) GTEST_SKIP() << "snmpd is not installed";
    snmppeer::Snmpd peer;
    ASSERT_TRUE(peer.up());
    const std::string dir = makeTempDir("snmpupd");
    writeFile(dir + "/agent.xml", kSnmpUpdateXml);
    // TMP points into the test's own directory because the file with the provider's port is looked
    // for there. With no retries, a rejected request fails after a single try.
    TestAgent agent(dir, "snmpupd", dir + "/agent.xml",
                    {{"SNMP_HOST", "127.0.0.1"}, {"SNMP_PORT", std::to_string(peer.port())}, {"SNMP_VERSION", "snmpV3"},
                     {"SNMP_USER_NAME", "shauser"}, {"SNMP_AUTH_PASSWORD", "wrongpass2"},
                     {"SNMP_SECURITY_LEVEL", "authNoPriv"}, {"SNMP_AUTH_PROTOCOL", "SHA"}, {"TMP", dir},
                     {"VEV_DP_CACHE_TTL", "1"}, {"VEV_SNMP_RESPONSE_TIMEOUT", "1"}, {"VEV_SNMP_MAX_RETRIES", "0"}});
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    // Gives an empty string when the group has no status row, which equals neither code expected
    // below. The deduced return type is a plain string, so the caller gets a copy and not a
    // reference into the parsed rows.
    const auto code = [&] {
        for (Row &r : parseRows(agent.ctl({"sample", "K07POBJST"}).out))
            if (r["ATTRGRP"] == "Snmp_Update") return r["ERRCODE"];
        return std::string();
    };
    // Sampled before the code is read, so that a poll has been asked for by the time the status is
    // looked at.
    EXPECT_TRUE(parseRows(agent.ctl({"sample", "K07SNMPUPD"}).out).empty());
    EXPECT_EQ(code(), "31");

    const std::string portFile = dir + "/k07_snmpupd_cps.properties";
    // The script opens this file at once and does not wait for it, so it may start only when the
    // file can be read.
    ASSERT_TRUE(eventually(20, [&] { return access(portFile.c_str(), R_OK) == 0; }));
    // Splitting at the first '=' only keeps a value whole that contains one itself. The client
    // registers before it sends the update, on the same connection, and the sleep of 30 seconds
    // holds that connection open for longer than the 20 seconds the test waits for the row.
    writeFile(dir + "/update.py", R"(import socket, sys, time
vals = dict(l.split("=", 1) for l in open(sys.argv[1]).read().splitlines() if "=" in l)
s = socket.create_connection(("127.0.0.1", int(vals["CP_PORT"])), timeout=10)
s.sendall(('<cpciRegister ver="6" secret="%s"><attrGroup name="Update_Rows" ver="1"/></cpciRegister>\n'
           % vals["CP_SECRET"]).encode())
s.sendall(b'<configUpdate><property key="SNMP_AUTH_PASSWORD" value="shapassword" section="AGENT"/></configUpdate>\n')
time.sleep(30)
)");
    Process client({"/usr/bin/env", "python3", dir + "/update.py", portFile}, {}, dir);
    // The expected name is read over v2c, so it does not depend on the SNMPv3 password under test.
    const auto name = snmpWalkOf(peer, "1.3.6.1.2.1.1.5");
    ASSERT_EQ(name.size(), 1u);
    // The update takes effect at some later poll, so empty samples are accepted until then. The
    // size is checked first, which keeps rows[0] from being read in an empty list.
    EXPECT_TRUE(eventually(20, [&] {
        const auto rows = parseRows(agent.ctl({"sample", "K07SNMPUPD"}).out);
        return rows.size() == 1 && rows[0].at("Name") == name[0].second;
    })) << agent.ctl({"sample", "K07SNMPUPD"}).out;
    // Read only after the row has arrived, since until then the old error could still be reported.
    EXPECT_EQ(code(), "0");
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    // The new password reaches the agent inside a client message, a different way from the
    // settings at start, and must not be traced there either. The file is searched after the agent
    // has stopped, so the messages of its shutdown are included.
    EXPECT_EQ(readFile(dir + "/trace.log").find("shapassword"), std::string::npos);
}

} // namespace e2e
