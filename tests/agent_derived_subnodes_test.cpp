// Filter, rollup and join groups of a subnode type: each subnode's copy reads the script
// group's copy of the same subnode, and a request for a subnode gets that subnode's rows.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// The script prints two rows for each subnode's PORT, tagged a and b, and the filter keeps the row
// tagged a. DB_Pairs joins the raw rows with that filter group, so it depends on DB_Lines both
// directly and through DB_Tagged. Its Port metric is not marked visible and is there for the
// formula of Double. The quotes in the command are written as entities because it sits inside an
// XML attribute.
const char *DESCRIPTION = R"(<?xml version="1.0" encoding="UTF-8"?>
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
    <ag name="DB_Lines" table="K07DBLINE" subnode_type="DB">
      <attr name="Timestamp" type="1" size="16"/><attr name="Port" type="0" size="4"/><attr name="Tag" type="1" size="8"/>
    </ag>
    <ag name="DB_Tagged" table="K07DBTAG" subnode_type="DB">
      <attr name="Timestamp" type="1" size="16"/><attr name="Port" type="0" size="4"/><attr name="Tag" type="1" size="8"/>
    </ag>
    <ag name="DB_Summary" table="K07DBSUM" subnode_type="DB">
      <attr name="Timestamp" type="1" size="16"/><attr name="Minimum" type="0" size="4"/><attr name="Total" type="0" size="4"/>
    </ag>
    <ag name="DB_Pairs" table="K07DBPAIR" subnode_type="DB">
      <attr name="Timestamp" type="1" size="16"/><attr name="Tag" type="1" size="8"/><attr name="Other" type="1" size="8"/>
      <attr name="Double" type="0" size="4"/>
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
  <script app="K07" ag="DB_Lines" name="db lines" separator="|" command="printf '%s|a\n%s|b\n' &quot;$PORT&quot; &quot;$PORT&quot;">
    <metric name="Port" type="NUMERIC_DATA" size="4" visible="true"/>
    <metric name="Tag" type="STRING_DATA" size="8" visible="true"/>
  </script>
  <filter app="K07" ag="DB_Tagged" raw_attribute_group_name="DB_Lines" filter="Tag EQ 'a'">
    <metric name="Port" metric_name="Port" visible="true"/>
    <metric name="Tag" metric_name="Tag" type="STRING_DATA" size="8" key="true" visible="true"/>
  </filter>
  <rollup app="K07" ag="DB_Summary" rollupAg="DB_Lines" rollupAttr="Port">
    <metric name="Minimum" visible="true"/><metric name="Total" visible="true"/>
  </rollup>
  <join app="K07" ag="DB_Pairs" class1="DB_Lines" class1Attr="Port" class2="DB_Tagged" class2Attr="Port">
    <metric name="Tag" metricName="Tag" ag="DB_Lines" type="STRING_DATA" size="8" visible="true"/>
    <metric name="Other" metricName="Tag" ag="DB_Tagged" type="STRING_DATA" size="8" visible="true"/>
    <metric name="Port" metricName="Port" ag="DB_Lines"/>
    <metric name="Double" formula="Port * 2" visible="true"/>
  </join>
</agent>
)";

TEST(AgentDerivedSubnodes, EachSubnodeGetsItsOwnRows) {
    const std::string dir = makeTempDir("derived-subnodes");
    // The process id in the instance name keeps test runs going on at the same time apart.
    const std::string instance = "dsn" + std::to_string(getpid());
    mkdir((dir + "/config").c_str(), 0700);
    // The file name is built from the short host name, "_07_" and the instance, so the instance
    // here must be the one given to TestAgent. Each section defines one subnode and its own PORT,
    // which the script command reads as $PORT; that is how the rows of alpha and beta come to
    // differ.
    writeFile(dir + "/config/" + shortHost() + "_07_" + instance + ".cfg",
              "instance=" + instance + "[\nsection=DB:alpha[{PORT=11}]\nsection=DB:beta[{PORT=22}]\n]\n");
    writeFile(dir + "/agent.xml", DESCRIPTION);
    // Both intervals are set to 1 so that discovery and collection come round within the waits of
    // 20 and 30 seconds below. The trace setting sends the messages to the file that
    // retiredCopiesDeleted searches.
    TestAgent agent(dir, instance, dir + "/agent.xml",
                    {{"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"},
                     {"VEV_DP_GARBAGE_COLLECTION_INTERVAL", "1"},
                     {"YWN_TRC1", "ERROR (UNIT:subnodemanager DETAIL) > " + dir + "/trace.log"}});
    auto ctl = [&](const std::vector<std::string> &args) { return agent.ctl(args); };
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    // A failed command counts as not listed, so the wait for both subnodes goes on trying through
    // it.
    auto listed = [&](const std::string &msn) {
        Result r = ctl({"subnodes"});
        return r.exit.status == 0 && r.out.find(msn) != std::string::npos;
    };
    // The agent can answer before its subnodes are there, so sampling has to wait until both are
    // listed.
    ASSERT_TRUE(eventually(20, [&] { return listed("07:alpha:DB") && listed("07:beta:DB"); }))
        << ctl({"subnodes"}).out;
    struct Case {
        const char *table;
        const char *subnode;
        std::vector<std::string> rows;
    };
    // Alpha's script rows are 11 a and 11 b. The filter leaves 11 a, and the rollup of Port gives
    // minimum 11 and total 11 + 11 = 22. In the join both raw rows match the one filtered row on
    // port 11, giving tags a a and b a, each with Double = 11 * 2 = 22. Beta follows the same way
    // from 22, with 44. A row read from the other subnode's copy would show the wrong port.
    const Case cases[] = {
        {"K07DBTAG", "07:alpha:DB", {"11\ta"}},
        {"K07DBTAG", "07:beta:DB", {"22\ta"}},
        {"K07DBSUM", "07:alpha:DB", {"11\t22"}},
        {"K07DBSUM", "07:beta:DB", {"22\t44"}},
        {"K07DBPAIR", "07:alpha:DB", {"a\ta\t22", "b\ta\t22"}},
        {"K07DBPAIR", "07:beta:DB", {"a\ta\t44", "b\ta\t44"}},
    };
    for (const Case &c : cases) {
        Result r = ctl({"sample", c.table, "--subnode", c.subnode});
        ASSERT_EQ(r.exit.status, 0) << c.table << " " << c.subnode << ": " << r.err;
        EXPECT_EQ(dataLines(r.out), c.rows) << c.table << " " << c.subnode << ": " << r.out;
    }

    // Beta goes; once the collector has deleted its retired copies, alpha's join rows still
    // carry the derived attribute the copies share.
    // The collector's pass that found the retired copies queued ended with none left.
    auto retiredCopiesDeleted = [&] {
        // The trace is read again on each poll, because the agent is still writing to it.
        const std::string trace = readFile(dir + "/trace.log");
        const std::string begin = "Beginning garbage collection interval, ";
        for (size_t at = trace.find(begin); at != std::string::npos; at = trace.find(begin, at + 1)) {
            // Passes that began with nothing queued prove nothing, so they are skipped. The blank
            // after the 0 makes sure the whole count is compared. The first pass with another
            // count decides: a later ending with 0 zombies gives true, otherwise the answer is
            // false and the next poll looks again. A line cut off in the middle of writing also
            // ends as false.
            if (trace.compare(at + begin.size(), 2, "0 ") == 0) continue;
            return trace.find("Ending garbage collection interval, 0 zombies", at) != std::string::npos;
        }
        return false;
    };
    // The argument names the section as it is written in the configuration file, DB:beta, while
    // the listing shows the subnode as 07:beta:DB.
    Result removed = ctl({"action", "REMOVECONFIG [DB:beta]"});
    ASSERT_EQ(removed.exit.status, 0) << removed.err;
    // The order of the two waits matters. Beta must leave the listing and its retired copies must
    // be deleted before alpha is sampled again; an earlier sample would not show whether the
    // deletion touched what alpha still uses.
    ASSERT_TRUE(eventually(20, [&] { return !listed("07:beta:DB"); })) << ctl({"subnodes"}).out;
    ASSERT_TRUE(eventually(30, retiredCopiesDeleted)) << readFile(dir + "/trace.log");
    Result alpha = ctl({"sample", "K07DBPAIR", "--subnode", "07:alpha:DB"});
    ASSERT_EQ(alpha.exit.status, 0) << alpha.err;
    EXPECT_EQ(dataLines(alpha.out), (std::vector<std::string>{"a\ta\t22", "b\ta\t22"})) << alpha.out;

    Exit e = agent.stop();
    EXPECT_TRUE(e.exited);
}

} // namespace
