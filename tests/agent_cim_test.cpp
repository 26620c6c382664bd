// The CIM provider end to end: a running agent against a CIM-XML responder of the tests'
// own on loopback (tests/data/cim_responder.py), polled groups over a table of answers, the
// two authentications with their hostile challenges, HTTPS, and indications posted to the
// agent's listener.
#include "netns.h"
#include "process_helper.h"
#include "slow_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// The agent element stays open after the metadata: each test appends one or more provider elements
// and the closing tag. K07POBJST is the group statusCode reads ERRCODE from, K07CIM holds polled
// rows and K07CIMEV holds events. SubnodeCopyReadsItsSection finds exact pieces of this text and
// replaces them, so a changed space or attribute order there makes find return npos and replace
// throw.
const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?>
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
    <ag name="Cim" table="K07CIM">
      <attr name="Timestamp" type="1" size="16"/><attr name="Name" type="1" size="64"/>
      <attr name="Count" type="10" size="8"/><attr name="Up" type="1" size="8"/>
      <attr name="When" type="1" size="16"/>
    </ag>
    <ag name="CimEvents" table="K07CIMEV" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Message" type="1" size="64"/>
      <attr name="Severity" type="0" size="4"/>
    </ag>
  </metadata>
)";

// Properties of CIM_Test are mapped to the columns of K07CIM. Count has no type here and goes to
// an 8-byte column, which is what lets the table of answers expect the full unsigned 64-bit
// maximum. SubnodeCopyReadsItsSection inserts its discovery element in front of the opening of
// this element.
const std::string kPolled = R"(  <cimom app="K07" ag="Cim" ns="root/cimv2" class="CIM_Test">
    <metric name="Name" metricName="Name" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Count" metricName="Count" visible="true"/>
    <metric name="Up" metricName="Up" type="STRING_DATA" size="8" visible="true"/>
    <metric name="When" metricName="When" type="STRING_DATA" size="16" visible="true"/>
  </cimom>
)";

// The filter is what the indication tests subscribe with. It holds a less-than sign and two
// ampersands in escaped form, so the agent has to unescape them when it reads this XML and escape
// them again in its request. The Severity column takes its value from a property of another name,
// PerceivedSeverity.
const std::string kFiltered = R"(  <cimom app="K07" ag="CimEvents" ns="root/cimv2" class="CIM_AlertIndication" filter="SELECT * FROM CIM_AlertIndication WHERE PerceivedSeverity &lt; 3 &amp;&amp; 1">
    <metric name="Message" metricName="Message" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Severity" metricName="PerceivedSeverity" visible="true"/>
  </cimom>
)";

// Wraps the inner XML as the return value of an EnumerateInstances response. The inner text is not
// escaped, so callers can pass instances, an ERROR element or an empty string. The closing tags
// after it come to 66 characters, a length the malformed case in the table of answers depends on.
std::string answerOf(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
           "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE NAME=\"EnumerateInstances\">\n"
           "<IRETURNVALUE>\n" +
           inner + "</IRETURNVALUE>\n</IMETHODRESPONSE>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>\n";
}

// Builds one named instance with the four polled properties. Values go in as given, which lets a
// test send an empty boolean or a broken datetime. The name appears twice, as key and as property,
// so a client may take it from either place.
std::string instanceOf(const std::string &name, const std::string &count, const std::string &up,
                       const std::string &when) {
    return "<VALUE.NAMEDINSTANCE>\n<INSTANCENAME CLASSNAME=\"CIM_Test\">\n<KEYBINDING NAME=\"Name\">"
           "<KEYVALUE VALUETYPE=\"string\">" +
           name + "</KEYVALUE></KEYBINDING>\n</INSTANCENAME>\n<INSTANCE CLASSNAME=\"CIM_Test\">\n"
                  "<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
           name + "</VALUE></PROPERTY>\n<PROPERTY NAME=\"Count\" TYPE=\"uint32\"><VALUE>" + count +
           "</VALUE></PROPERTY>\n<PROPERTY NAME=\"Up\" TYPE=\"boolean\"><VALUE>" + up +
           "</VALUE></PROPERTY>\n<PROPERTY NAME=\"When\" TYPE=\"datetime\"><VALUE>" + when +
           "</VALUE></PROPERTY>\n</INSTANCE>\n</VALUE.NAMEDINSTANCE>\n";
}

// The responder, started on a free loopback port; its record is one JSON line per request.
class Responder {
public:
    // prefix: words before the program (a network namespace's "ip netns exec NAME").
    Responder(const std::string &dir, const std::vector<std::string> &options,
              const std::vector<std::string> &prefix = {})
        : dir_(dir) {
        // The prefix must come first because it is the command that launches the rest, and the
        // test's own options go last. The port file, record, answer and challenge files all live
        // in the test's directory, so two responders that run together need two directories.
        std::vector<std::string> argv = prefix;
        std::vector<std::string> own = {"/usr/bin/python3", std::string(TEST_DATA_DIR) + "/cim_responder.py", "--port-file",
                                         dir + "/cim.port", "--record", dir + "/cim.record", "--answer",
                                         dir + "/answer.xml", "--challenge-dir", dir};
        argv.insert(argv.end(), own.begin(), own.end());
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir);
        // The port is chosen by the responder, so nothing can be configured until the port file is
        // there. A test that wants a clear failure when the start did not work checks that port()
        // is not empty.
        eventually(10, [&] { return access((dir + "/cim.port").c_str(), R_OK) == 0; });
        port_ = readFile(dir + "/cim.port");
    }
    const std::string &port() const { return port_; }
    // Replaces the document for the requests that follow, without a restart; the table of answers
    // relies on this to keep one responder and one agent for its cases.
    void answer(const std::string &document) const { writeFile(dir_ + "/answer.xml", document); }
    // Reads the whole record again on each call, so a caller that polls sees it grow. The order is
    // that of arrival, which the tests use when they pick requests by index.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir_ + "/cim.record"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // Empties the record, so that what is read later holds only the requests made after this
    // point. Whoever might still be sending should be stopped first, or its requests land among
    // the new ones.
    void clear() const { writeFile(dir_ + "/cim.record", ""); }

private:
    // The port is kept as text because it goes unchanged into settings and URLs; only the slow
    // senders turn it into a number.
    std::string dir_, port_;
    std::unique_ptr<Process> process_;
};

// Gives the ERRCODE of the named group from the status group, or an empty string while no row for
// that group exists. Callers must therefore treat the empty string as "not yet known" and not as
// success, which is "0".
std::string statusCode(const TestAgent &agent, const std::string &group) {
    for (Row &r : parseRows(agent.ctl({"sample", "K07POBJST"}).out))
        if (r["ATTRGRP"] == group) return r["ERRCODE"];
    return "";
}

// Samples the group until its rows (Name|Count|Up|When) and status code are as expected.
bool samplesAs(const TestAgent &agent, const std::vector<std::string> &rows, const std::string &code,
               std::string &seen) {
    // Each attempt samples the data group first and reads the status afterwards, so the code
    // belongs to a collection that has already been asked for. Rows and code must match in the
    // same attempt, and row order counts.
    return eventually(10, [&] {
        std::vector<std::string> got;
        for (Row &r : parseRows(agent.ctl({"sample", "K07CIM"}).out))
            got.push_back(r["Name"] + "|" + r["Count"] + "|" + r["Up"] + "|" + r["When"]);
        std::string status = statusCode(agent, "Cim");
        // Rebuilt on each attempt, so after a failure the caller prints the last state observed,
        // for example "rows: [alpha|7|1|1240131123456000] code 0".
        seen = "rows:";
        for (const std::string &g : got) seen += " [" + g + "]";
        seen += " code " + status;
        return got == rows && status == code;
    });
}

// Adds the port and a cache time of 1 to the test's own settings. A map's insert leaves existing
// keys alone, so a test that passes its own CIM_PORT or VEV_DP_CACHE_TTL keeps its value.
std::map<std::string, std::string> settingsFor(const std::string &port, std::map<std::string, std::string> extra) {
    extra.insert({{"CIM_PORT", port}, {"VEV_DP_CACHE_TTL", "1"}});
    return extra;
}

// Gives each test a fresh directory with a polled configuration. Tests about indications or
// subnodes overwrite agent.xml, which must happen before they start their agent.
class AgentCim : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("cim");
        writeFile(dir_ + "/agent.xml", kHead + kPolled + "</agent>\n");
    }
    std::string dir_;
};


// One line of the table: the document the responder serves, then the rows and the status code the
// agent must show for it.
struct AnswerCase {
    const char *what;
    std::string document;
    // Each row is written Name|Count|Up|When, the form samplesAs builds. An empty list means that
    // the group must have no rows at all.
    std::vector<std::string> rows;
    std::string code;
};

// One running agent over a table of answers: rows and status codes.
TEST_F(AgentCim, PolledGroupOverATableOfAnswers) {
    // The responder asks for no authentication here, so the credentials in the settings play no
    // part in the results and the status codes come from the documents alone.
    Responder cim(dir_, {"--auth", "none"});
    ASSERT_FALSE(cim.port().empty());
    // The answer limit is set to 65,536 bytes so that the last case can pass it with a comment of
    // 70,000 characters, while the other documents stay far below it.
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"CIM_AUTH", "BASIC"}, {"CIM_USERID", "u"}, {"CIM_PASSWORD", "p"},
                                             {"YHT_MAX_ANSWER", "65536"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    // The expected timestamp is a century digit, then yymmddhhmmss and three digits of
    // milliseconds: 20240131123456.000000 becomes 1240131123456000, and 1999 gives a leading 0.
    // The years 1899 and 2950 have no single century digit from 0 to 9, so their cells stay empty,
    // as do those of short or non-numeric datetimes.
    const std::string good = instanceOf("alpha", "7", "TRUE", "20240131123456.000000+000");
    // CIM error 2 maps to 31, the code a refused login also gives; 3 maps to 4, 5 and 6 to 2, and
    // 1, 4 and 7 to 1. A missing CODE gives 10, like an answer without instances. The malformed
    // case drops the last 40 of the 66 closing characters, so the cut falls inside the
    // IMETHODRESPONSE end tag and the complete instance before it still counts. A missing Count
    // shows as 0, a missing Up as empty and an empty Up as -1.
    const AnswerCase cases[] = {
        {"two instances", answerOf(good + instanceOf("beta", "8", "false", "19991231235959.000000+000")),
         {"alpha|7|1|1240131123456000", "beta|8|0|0991231235959000"}, "0"},
        {"no instances", answerOf(""), {}, "10"},
        {"ERROR 3", answerOf("<ERROR CODE=\"3\" DESCRIPTION=\"bad namespace\"/>\n"), {}, "4"},
        {"ERROR 2", answerOf("<ERROR CODE=\"2\"/>\n"), {}, "31"},
        {"ERROR 5", answerOf("<ERROR CODE=\"5\"/>\n"), {}, "2"},
        {"ERROR 6", answerOf("<ERROR CODE=\"6\"/>\n"), {}, "2"},
        {"ERROR 1", answerOf("<ERROR CODE=\"1\"/>\n"), {}, "1"},
        {"ERROR 4", answerOf("<ERROR CODE=\"4\"/>\n"), {}, "1"},
        {"ERROR 7", answerOf("<ERROR CODE=\"7\"/>\n"), {}, "1"},
        {"ERROR without CODE", answerOf("<ERROR DESCRIPTION=\"x\"/>\n"), {}, "10"},
        {"malformed after a row", answerOf(good).substr(0, answerOf(good).size() - 40) + "<<", {"alpha|7|1|1240131123456000"}, "0"},
        {"malformed before any row", "<CIM><oops", {}, "10"},
        {"KEYBINDING without NAME",
         answerOf("<VALUE.NAMEDINSTANCE><INSTANCENAME CLASSNAME=\"CIM_Test\"><KEYBINDING><KEYVALUE VALUETYPE=\"string\">"
                  "k</KEYVALUE></KEYBINDING></INSTANCENAME><INSTANCE CLASSNAME=\"CIM_Test\"><PROPERTY NAME=\"Name\" "
                  "TYPE=\"string\"><VALUE>nokey</VALUE></PROPERTY></INSTANCE></VALUE.NAMEDINSTANCE>"),
         {"nokey|0||"}, "0"},
        {"PROPERTY and PROPERTY.ARRAY without NAME",
         answerOf("<VALUE.NAMEDINSTANCE><INSTANCE CLASSNAME=\"CIM_Test\"><PROPERTY TYPE=\"string\"><VALUE>x</VALUE>"
                  "</PROPERTY><PROPERTY.ARRAY TYPE=\"string\"><VALUE.ARRAY><VALUE>y</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
                  "<PROPERTY NAME=\"Count\" TYPE=\"uint32\"><VALUE>5</VALUE></PROPERTY></INSTANCE></VALUE.NAMEDINSTANCE>"),
         {"|5||"}, "0"},
        {"datetimes short, letters, 1899, 2950",
         answerOf(instanceOf("d1", "1", "", "2024") + instanceOf("d2", "2", "", "2024ab31123456.000000+000") +
                  instanceOf("d3", "3", "", "18991231235959.000000+000") +
                  instanceOf("d4", "4", "", "29500101000000.000000+000")),
         {"d1|1|-1|", "d2|2|-1|", "d3|3|-1|", "d4|4|-1|"}, "0"},
        // An unsigned 64-bit value above the signed range stays whole, in its cell and in the
        // row's unsigned column.
        {"uint64 maximum", answerOf(instanceOf("big", "18446744073709551615", "true", "")),
         {"big|18446744073709551615|1|"}, "0"},
        {"an answer above the size limit", answerOf(good + "<!--" + std::string(70000, 'x') + "-->"), {}, "1"},
    };
    // The same agent goes through the cases in order, so a later case also shows that an earlier
    // bad document left nothing behind that spoils a good one.
    for (const AnswerCase &c : cases) {
        cim.answer(c.document);
        std::string seen;
        EXPECT_TRUE(samplesAs(agent, c.rows, c.code, seen)) << c.what << ": " << seen;
    }
    // The agent is still there after every bad answer.
    EXPECT_TRUE(agentAnswers(agent.control()));
    // The trace covers the whole table. The second check belongs to the unsigned maximum: the
    // value must arrive whole, so the message about clamping to the signed range must not appear.
    const std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_NE(trace.find("Error found"), std::string::npos) << "a malformed answer is traced";
    EXPECT_EQ(trace.find("exceeds maximum for a signed 64 bit value"), std::string::npos) << "nothing is clamped";
    EXPECT_EQ(agent.stop().status, 0);
}

// The request as it reaches the server: method, path, the CIM headers, the body's operation,
// namespace and class; Basic authentication of a 200-character user and password decodes
// right; no Expect header.
TEST_F(AgentCim, EnumerateRequestOnTheWireAndLongBasicCredentials) {
    // With the colon between them the credentials are 401 bytes, which Base64 turns into 536
    // characters. That is long enough to show a fixed buffer or an inserted line break on the way
    // to the header.
    const std::string user(200, 'u'), password = std::string(199, 'p') + "!";
    // The responder compares against the same user and password, so the row expected below can
    // only arrive if the long header was decoded to exactly these strings.
    Responder cim(dir_, {"--auth", "basic", "--user", user, "--password", password});
    cim.answer(answerOf(instanceOf("alpha", "7", "TRUE", "20240131123456.000000+000")));
    // The trace setting names the file that is searched for the credentials at the end of the
    // test.
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"CIM_AUTH", "basic"}, {"CIM_USERID", user}, {"CIM_PASSWORD", password},
                                             {"YWN_TRC1", "ALL > " + dir_ + "/trace.log"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    std::string seen;
    EXPECT_TRUE(samplesAs(agent, {"alpha|7|1|1240131123456000"}, "0", seen)) << seen;
    std::vector<std::string> records = cim.records();
    ASSERT_FALSE(records.empty());
    // Repeated samples send the same kind of request, so the first record stands for them.
    const std::string &r = records.front();
    // A record is a JSON line: headers are name and value pairs in brackets, and quotation marks
    // inside the XML body carry a backslash. That is why body parts are searched with an escaped
    // quote and header parts without. The slash of the namespace is percent-encoded in the
    // CIMObject header but becomes two NAMESPACE elements in the body.
    for (const char *part :
         {"\"method\": \"POST\"", "\"path\": \"/cimom\"", "[\"Content-Type\", \"application/xml\"]",
          "[\"Cache-Control\", \"no-cache\"]", "[\"CIMProtocolVersion\", \"1.0\"]", "[\"CIMOperation\", \"MethodCall\"]",
          "[\"CIMMethod\", \"EnumerateInstances\"]", "[\"CIMObject\", \"root%2Fcimv2\"]",
          "<IMETHODCALL NAME=\\\"EnumerateInstances\\\">",
          "<LOCALNAMESPACEPATH><NAMESPACE NAME=\\\"root\\\"/><NAMESPACE NAME=\\\"cimv2\\\"/></LOCALNAMESPACEPATH>",
          "<CLASSNAME NAME=\\\"CIM_Test\\\"/>"})
        EXPECT_NE(r.find(part), std::string::npos) << part << " in " << r;
    EXPECT_EQ(r.find("Expect"), std::string::npos) << r;
    // A wrong password is refused: 31.
    EXPECT_EQ(agent.stop().status, 0);
    // Read only after the agent has ended, so lines written during its shutdown are searched too.
    const std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_EQ(trace.find(password), std::string::npos) << "the password is not traced";
    EXPECT_EQ(trace.find("dXV1"), std::string::npos) << "the Base64 form is not traced";
}

// sblim's wbemcli, a second client, asks the same of the server and lists the same instances
// and values.  Known differences: message ids, spacing, wbemcli's further parameters
// (IncludeQualifiers, IncludeClassOrigin, DeepInheritance TRUE) and its charset parameter.
TEST_F(AgentCim, AgreesWithWbemcli) {
    if (access("/usr/bin/wbemcli", X_OK) != 0) GTEST_SKIP() << "wbemcli is not installed (scripts/deps.sh installs it)";
    Responder cim(dir_, {"--auth", "basic", "--user", "u", "--password", "p"});
    cim.answer(answerOf(instanceOf("alpha", "7", "TRUE", "20240131123456.000000+000") +
                        instanceOf("beta", "8", "false", "19991231235959.000000+000")));
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"CIM_AUTH", "BASIC"}, {"CIM_USERID", "u"}, {"CIM_PASSWORD", "p"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    std::string seen;
    EXPECT_TRUE(samplesAs(agent, {"alpha|7|1|1240131123456000", "beta|8|0|0991231235959000"}, "0", seen)) << seen;
    // The agent must be gone before the record is cleared, otherwise one of its polls could land
    // among the requests of wbemcli and be compared as if it were one of them.
    EXPECT_EQ(agent.stop().status, 0);
    std::vector<std::string> agentRecords = cim.records();
    ASSERT_FALSE(agentRecords.empty());
    cim.clear();
    // The subcommand ei enumerates instances. The user and password in the URL are those the
    // responder requires, so both clients pass through the same authentication.
    Result w = run({"/usr/bin/wbemcli", "ei", "http://u:p@127.0.0.1:" + cim.port() + "/root/cimv2:CIM_Test"}, {}, 20);
    ASSERT_EQ(w.exit.status, 0) << w.err;
    // wbemcli prints the object path and then the properties, with booleans as the server spelled
    // them, TRUE and false. The agent shows the same two values as 1 and 0.
    EXPECT_NE(w.out.find("CIM_Test.Name=\"alpha\" Name=\"alpha\",Count=7,Up=TRUE"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("CIM_Test.Name=\"beta\" Name=\"beta\",Count=8,Up=false"), std::string::npos) << w.out;
    // The agent may have polled several times, so only its first request is written out; more
    // lines would make the two summaries differ in length.
    writeFile(dir_ + "/agent.record", agentRecords.front() + "\n");
    const std::string summary = std::string(TEST_DATA_DIR) + "/cim_request_summary.py";
    Result mine = run({"/usr/bin/python3", summary, dir_ + "/agent.record"}, {}, 20);
    Result theirs = run({"/usr/bin/python3", summary, dir_ + "/cim.record"}, {}, 20);
    ASSERT_EQ(mine.exit.status, 0) << mine.err;
    ASSERT_EQ(theirs.exit.status, 0) << theirs.err;
    // The agent's summary is compared with a fixed text first and with wbemcli's afterwards. The
    // first check stops both summaries from being empty or wrong in the same way.
    EXPECT_EQ(mine.out, "POST | /cimom | application/xml | 1.0 | MethodCall | EnumerateInstances | root%2Fcimv2 | "
                        "EnumerateInstances | root/cimv2 | CIM_Test\n");
    EXPECT_EQ(mine.out, theirs.out);
}

TEST_F(AgentCim, RefusedBasicAndNoServer) {
    // Only the password differs between the two sides, so the 31 comes from the refused login and
    // not from an unknown user or a failed connection.
    Responder cim(dir_, {"--auth", "basic", "--user", "u", "--password", "right"});
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"CIM_AUTH", "basic"}, {"CIM_USERID", "u"}, {"CIM_PASSWORD", "wrong"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    std::string seen;
    EXPECT_TRUE(samplesAs(agent, {}, "31", seen)) << seen;
    EXPECT_EQ(agent.stop().status, 0);

    // A port where nothing listens: 37.
    const std::string dir2 = makeTempDir("cimnone");
    writeFile(dir2 + "/agent.xml", kHead + kPolled + "</agent>\n");
    // No user or password is needed, because the connection already fails before any HTTP is
    // spoken.
    TestAgent none(dir2, "cim", dir2 + "/agent.xml", settingsFor("1", {{"CIM_AUTH", "basic"}}));
    ASSERT_TRUE(agentAnswers(none.control())) << none.process().err();
    // Sampling the group asks for a collection, and only after that does the status group have a
    // code for it. The rows are of no interest here, so samplesAs is not used.
    EXPECT_TRUE(eventually(10, [&] {
        none.ctl({"sample", "K07CIM"});
        return statusCode(none, "Cim") == "37";
    }));
    EXPECT_EQ(none.stop().status, 0);
}

// Local authentication: the responder refuses, names a fresh 0400 file of the agent's user,
// and accepts the second request with its content.
TEST_F(AgentCim, LocalAuthenticationWithAChallengeFile) {
    Responder cim(dir_, {"--auth", "local"});
    cim.answer(answerOf(instanceOf("alpha", "7", "TRUE", "20240131123456.000000+000")));
    // No CIM_AUTH is set: local authentication is what the agent uses without it, as the Local
    // headers checked below confirm.
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"YWN_TRC1", "ALL > " + dir_ + "/trace.log"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    std::string seen;
    EXPECT_TRUE(samplesAs(agent, {"alpha|7|1|1240131123456000"}, "0", seen)) << seen;
    std::vector<std::string> records = cim.records();
    // One collection takes two requests, the one that is refused with a challenge and the one that
    // answers it. The records are in order of arrival, so the first two belong to the first
    // collection.
    ASSERT_GE(records.size(), 2u);
    // The two requests use different headers: Authorization on the first, which carries no proof
    // yet, and PegasusAuthorization on the second, which carries the content of the challenge
    // file.
    EXPECT_NE(records[0].find("[\"Authorization\", \"Local "), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("[\"PegasusAuthorization\", \"Local \\\""), std::string::npos) << records[1];
    EXPECT_EQ(agent.stop().status, 0);
    // Every challenge the responder issued: its content went to the server, never to the trace.
    const std::string trace = readFile(dir_ + "/trace.log");
    // The shell is needed to expand the pattern. The challenge files are in this directory because
    // the responder got it as its challenge directory.
    Result files = run({"/bin/sh", "-c", "ls " + dir_ + "/cimchallenge.*"}, {}, 10);
    std::istringstream list(files.out);
    std::string file;
    int checked = 0;
    while (std::getline(list, file)) {
        const std::string content = readFile(file);
        // An empty content would be found in any text, so it has to be ruled out before the two
        // searches below can mean something.
        ASSERT_FALSE(content.empty()) << file;
        EXPECT_EQ(trace.find(content), std::string::npos) << "challenge content in the trace";
        bool sent = false;
        // Whichever request carried the content counts, because the challenges of later
        // collections are answered in later records.
        for (const std::string &r : records) sent |= r.find(content) != std::string::npos;
        EXPECT_TRUE(sent) << "the content of " << file << " went to the server";
        ++checked;
    }
    // Without this the loop would pass untested if no challenge file had been found.
    EXPECT_GE(checked, 1);
}

// Refusals without a challenge are retried once, then 31; hostile challenges give 1 and their
// contents never reach the server.
TEST_F(AgentCim, LocalAuthenticationRefusalsAndHostileChallenges) {
    {
        // This responder refuses without naming a file, so the agent has nothing to answer with.
        Responder cim(dir_, {"--auth", "refuse"});
        TestAgent agent(dir_, "cim", dir_ + "/agent.xml", settingsFor(cim.port(), {}));
        ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
        std::string seen;
        EXPECT_TRUE(samplesAs(agent, {}, "31", seen)) << seen;
        EXPECT_EQ(agent.stop().status, 0);
        std::vector<std::string> records = cim.records();
        // An odd count would mean a collection that gave up after one attempt or went on to a
        // third. The agent has ended by now, so no pair is still half done.
        EXPECT_EQ(records.size() % 2, 0u) << "each collection makes two attempts";
    }
    // The process id keeps the text distinct from that of other runs, so a hit in a record or
    // trace comes from the files made here.
    const std::string secret = "TOPSECRET-" + std::to_string(getpid());
    // The mode is set by chmod after the content is written. The umask does not affect chmod, so
    // 0644 is really 0644, and a 0400 file could not be opened for writing afterwards by an
    // ordinary user.
    auto make = [&](const std::string &name, const std::string &content, mode_t mode) {
        std::string path = dir_ + "/" + name;
        writeFile(path, content);
        chmod(path.c_str(), mode);
        return path;
    };
    std::string old = make("old", secret, 0400);
    // Access and modification time both go back one hour. Owner, mode and content stay acceptable,
    // so age is the only thing that can get this file refused.
    struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, old.c_str(), times, 0);
    std::string target = make("target", secret, 0400);
    // The link's target is itself a fresh 0400 file of the right user. An agent that followed the
    // link would find nothing wrong with it and would send the secret.
    symlink(target.c_str(), (dir_ + "/link").c_str());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The agent must still come to a status code, so this case also shows that it does not hang.
    mkfifo((dir_ + "/fifo").c_str(), 0600);
    // Each entry breaks a rule for challenge files and is otherwise as acceptable as possible, so
    // a failure names the check that is gone. The "line end" entry has a newline in its content:
    // copied into a request header, it would end that header and start one named X-Injected.
    std::vector<std::pair<std::string, std::string>> hostile = {
        {"shadow", "/etc/shadow"},
        {"old", old},
        {"link", dir_ + "/link"},
        {"0644", make("wide", secret, 0644)},
        {"fifo", dir_ + "/fifo"},
        {"1 MiB", make("big", secret + std::string(1024 * 1024, 'a'), 0400)},
        {"line end", make("nl", secret + "\nX-Injected: 1", 0400)},
        {"no path", ""},
    };
    // Only root can give a file away, so other users run the table without this entry. The file is
    // still readable for a root agent, which means that the refusal has to come from the owner
    // check and not from a failed open.
    if (geteuid() == 0) {
        std::string other = make("other", secret, 0400);
        if (chown(other.c_str(), 65534, 65534) == 0) hostile.push_back({"another user's", other});
    }
    for (const auto &[what, path] : hostile) {
        // Each case has its own directory: a port file left by the previous responder would end
        // the wait for the new one too early, and records and traces of different cases would mix.
        const std::string sub = makeTempDir("cimhostile");
        writeFile(sub + "/agent.xml", kHead + kPolled + "</agent>\n");
        // For the entry without a path the responder is given a lone quotation mark in place of a
        // file name.
        Responder cim(sub, {"--auth", "local", "--challenge", path.empty() ? "\"" : path});
        TestAgent agent(sub, "cim", sub + "/agent.xml",
                        settingsFor(cim.port(), {{"YWN_TRC1", "ALL > " + sub + "/trace.log"}}));
        ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
        // The code must be 1 and not 31: a challenge the agent will not answer is kept apart from
        // a login the server refused.
        EXPECT_TRUE(eventually(10, [&] {
            agent.ctl({"sample", "K07CIM"});
            return statusCode(agent, "Cim") == "1";
        })) << what;
        EXPECT_EQ(agent.stop().status, 0);
        for (const std::string &r : cim.records()) {
            // Three things must be missing from the requests: the secret of the files made here,
            // the beginning of a root line as /etc/shadow would have it, and the answering header
            // itself. The last shows that the second request is not sent at all, not even with an
            // empty or shortened content.
            EXPECT_EQ(r.find(secret), std::string::npos) << what << ": " << r;
            EXPECT_EQ(r.find("root:"), std::string::npos) << what << ": " << r;
            EXPECT_EQ(r.find("PegasusAuthorization"), std::string::npos) << what << ": " << r;
        }
        EXPECT_EQ(readFile(sub + "/trace.log").find(secret), std::string::npos) << what;
    }
}

// HTTPS: the responder's certificate from a CA the test makes; with the CA in YHT_CA_FILE
// the rows come, without it the request fails.
TEST_F(AgentCim, HttpsVerifiesTheServer) {
    const std::string ca = dir_ + "/ca", srv = dir_ + "/srv";
    const std::string script =
        "set -e; cd " + dir_ +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null;"
        " openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null;"
        " printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf;"
        " openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf "
        "2>/dev/null";
    ASSERT_EQ(run({"/bin/sh", "-c", script}, {}, 60).exit.status, 0);
    Responder cim(dir_, {"--auth", "none", "--tls", dir_ + "/srv.pem", dir_ + "/srv.key"});
    cim.answer(answerOf(instanceOf("secure", "1", "true", "20240131123456.000000+000")));
    {
        // The plain port is 1, where nothing listens, so the row can only have come over the TLS
        // port. The comparison agent below differs in one setting, the CA file.
        TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                        settingsFor("1", {{"CIM_AUTH", "basic"}, {"CIM_SSL", "YES"}, {"CIM_SSL_PORT", cim.port()},
                                          {"YHT_CA_FILE", dir_ + "/ca.pem"}}));
        ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
        std::string seen;
        EXPECT_TRUE(samplesAs(agent, {"secure|1|1|1240131123456000"}, "0", seen)) << seen;
        EXPECT_EQ(agent.stop().status, 0);
    }
    {
        TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                        settingsFor("1", {{"CIM_AUTH", "basic"}, {"CIM_SSL", "YES"}, {"CIM_SSL_PORT", cim.port()}}));
        ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
        // The exact code is left open; anything but 0 counts as failure. The empty string must be
        // excluded too, because it only means that no status row exists yet.
        EXPECT_TRUE(eventually(10, [&] {
            agent.ctl({"sample", "K07CIM"});
            std::string code = statusCode(agent, "Cim");
            return code != "" && code != "0";
        }));
        // A failing code alone would not be enough: an unverified server must not deliver rows
        // either.
        EXPECT_TRUE(parseRows(agent.ctl({"sample", "K07CIM"}).out).empty());
        EXPECT_EQ(agent.stop().status, 0);
    }
}

// Subnode copies read their subnode's settings: alpha gets rows from the server its section
// names, while the master's settings name a port where nothing listens.
TEST_F(AgentCim, SubnodeCopyReadsItsSection) {
    // This server is named only in the section for alpha, so its row "sub" proves which settings
    // the copy used.
    Responder cim(dir_, {"--auth", "none"});
    cim.answer(answerOf(instanceOf("sub", "3", "TRUE", "20240131123456.000000+000")));
    // The profiles directory stays empty, so file discovery has nothing to offer and alpha can
    // only come from the section in the configuration file.
    mkdir((dir_ + "/config").c_str(), 0700);
    mkdir((dir_ + "/profiles").c_str(), 0700);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the agent starts and reads it.
    std::ofstream(dir_ + "/config/" + shortHost() + "_07_cim.cfg")
        << "instance=cim[\nsection=DB:alpha[{CIM_PORT=" << cim.port() << "}{CIM_AUTH=BASIC}]\n]\n";
    std::string xml = kHead + kPolled + "</agent>\n";
    // The configuration is the usual polled one with pieces edited in. A replace of length 0
    // inserts in front of the text that was found, so the order of the existing elements is kept.
    xml.replace(xml.find("<agent>"), 7, "<agent>\n  <repeatable_section name=\"DB\"/>");
    xml.replace(xml.find("  <metadata>"), 0, "  <env_variable name=\"CDP_DISCOVERY_DIR\"/>\n");
    xml.replace(xml.find("<ag name=\"Cim\" table=\"K07CIM\">"), 32, "<ag name=\"Cim\" table=\"K07CIM\" subnode_type=\"DB\">");
    // Config_Discovery is the group that lists subnodes. Its attributes here and the metrics of
    // the config_discovery element further down must carry the same names.
    xml.replace(xml.find("  </metadata>"), 0,
                "    <ag name=\"Config_Discovery\" table=\"K07CFGD\" discovery_attribute_group=\"true\">"
                "<attr name=\"Timestamp\" type=\"1\" size=\"16\"/><attr name=\"Subnode_Key\" type=\"1\" size=\"64\"/>"
                "<attr name=\"Subnode_Type\" type=\"1\" size=\"8\"/><attr name=\"Subnode_Affinity\" type=\"1\" size=\"32\"/>"
                "<attr name=\"Subnode_Version\" type=\"1\" size=\"16\"/><attr name=\"Subnode_Status\" type=\"1\" size=\"8\"/>"
                "<attr name=\"Subnode_MSN\" type=\"1\" size=\"32\"/></ag>\n");
    xml.replace(xml.find("  <cimom"), 0,
                "  <config_discovery app=\"K07\" ag=\"Config_Discovery\" subnode_type=\"DB\" "
                "subnode_affinity_value=\"%K07.DYNAMIC\" file_discovery_dir=\"${CDP_DISCOVERY_DIR}\" "
                "file_discovery_regex=\"([a-z0-9]+)\\.prof$\" file_discovery_conf_var=\"PROFILE\">"
                "<metric name=\"Subnode_Key\" type=\"STRING_DATA\" visible=\"true\"/>"
                "<metric name=\"Subnode_Type\" type=\"STRING_DATA\" visible=\"true\"/>"
                "<metric name=\"Subnode_Affinity\" type=\"STRING_DATA\" visible=\"true\"/>"
                "<metric name=\"Subnode_Version\" type=\"STRING_DATA\" visible=\"true\"/>"
                "<metric name=\"Subnode_Status\" type=\"STRING_DATA\" visible=\"true\"/>"
                "<metric name=\"Subnode_MSN\" type=\"STRING_DATA\" visible=\"true\"/></config_discovery>\n");
    writeFile(dir_ + "/agent.xml", xml);
    // settingsFor is not used because the port for the agent as a whole has to be the dead one,
    // while alpha's section overrides it.
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    {{"CDP_DISCOVERY_DIR", dir_ + "/profiles"}, {"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"},
                     {"VEV_DP_CACHE_TTL", "1"}, {"CIM_PORT", "1"}});
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    // A sample for a subnode only makes sense once the subnode exists, so the test waits until
    // discovery has listed it.
    ASSERT_TRUE(eventually(20, [&] {
        std::string out = agent.ctl({"subnodes"}).out;
        return out.find("07:alpha:DB") != std::string::npos;
    })) << agent.ctl({"subnodes"}).out;
    EXPECT_TRUE(eventually(10, [&] {
        // The row count is tested before the first row is read, so an attempt that finds no rows
        // yet is simply repeated.
        std::vector<Row> rows = parseRows(agent.ctl({"sample", "K07CIM", "--subnode", "07:alpha:DB"}).out);
        return rows.size() == 1 && rows[0]["Name"] == "sub";
    }));
    EXPECT_EQ(agent.stop().status, 0);
}

// ---- indications

std::string methodOf(const std::string &record) {
    size_t at = record.find("[\"CIMMethod\", \"");
    if (at == std::string::npos) return "";
    // 15 is the length of the search text, so the position moves to the first letter of the value:
    // a record with ["CIMMethod", "DeleteInstance"] gives DeleteInstance.
    at += 15;
    return record.substr(at, record.find('"', at) - at);
}

std::string between(const std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at == std::string::npos) return "";
    at += from.size();
    size_t end = text.find(to, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// The agent's listener as its subscription named it to the CIM server (the fifth of the six
// records the server holds once subscribed), with the head of a POST to it announcing a body
// of 3,000 bytes.
struct Listener {
    // The destination is the full URL, the port is its number as text, and the head is a complete
    // set of request headers including the blank line.
    std::string destination, port, head;
};
::testing::AssertionResult listenerOf(Responder &cim, Listener &out) {
    std::vector<std::string> records;
    if (!eventually(10, [&] {
            records = cim.records();
            return records.size() >= 6;
        }))
        return ::testing::AssertionFailure() << "the CIM server holds " << records.size() << " of the six records";
    out.destination = between(records[4], "<PROPERTY NAME=\\\"Destination\\\" TYPE=\\\"string\\\"><VALUE>", "</VALUE>");
    out.port = between(out.destination, "http://localhost:", "///");
    if (out.port.empty()) return ::testing::AssertionFailure() << "no localhost port in " << records[4];
    // The request path starts at the three slashes of the URL. The announced 3,000 bytes match
    // what the slow body senders dribble, so at 50 ms a byte the body would take 150 seconds and
    // the listener's deadline comes first.
    out.head = "POST " + out.destination.substr(out.destination.find("///")) +
               " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/xml\r\nContent-Length: 3000\r\n\r\n";
    return ::testing::AssertionSuccess();
}

// Builds an export request with two instances. The second has a message and no severity; the tests
// expect one event for each post, made from the first instance.
std::string exportOf(const std::string &message, const std::string &severity) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
           "<MESSAGE ID=\"1007\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEEXPREQ>\n<EXPMETHODCALL NAME=\"ExportIndication\">\n"
           "<EXPPARAMVALUE NAME=\"NewIndication\">\n<INSTANCE CLASSNAME=\"CIM_AlertIndication\">\n"
           "<PROPERTY NAME=\"Message\" TYPE=\"string\"><VALUE>" +
           message + "</VALUE></PROPERTY>\n<PROPERTY NAME=\"PerceivedSeverity\" TYPE=\"uint16\"><VALUE>" + severity +
           "</VALUE></PROPERTY>\n</INSTANCE>\n<INSTANCE CLASSNAME=\"CIM_AlertIndication\">\n"
           "<PROPERTY NAME=\"Message\" TYPE=\"string\"><VALUE>second</VALUE></PROPERTY>\n</INSTANCE>\n"
           "</EXPPARAMVALUE>\n</EXPMETHODCALL>\n</SIMPLEEXPREQ>\n</MESSAGE>\n</CIM>\n";
}

// curl's answer: the status line and headers, then the body.
Result curlPost(const std::string &url, const std::string &bodyFile, const std::vector<std::string> &extra = {}) {
    // The option -i puts the status line and headers in the output, where callers search for them.
    // curl's own limit of 10 seconds is below the 20 given to run, so a listener that does not
    // answer ends as a curl error and not as a killed process.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "10", "-H", "Content-Type: application/xml",
                                     "-H", "CIMExport: MethodRequest", "-H", "CIMExportMethod: ExportIndication"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!bodyFile.empty()) {
        // --data-binary sends the file byte for byte, which -d would not do with line ends.
        // Without a body file curl sends a GET.
        argv.push_back("--data-binary");
        argv.push_back("@" + bodyFile);
    }
    argv.push_back(url);
    return run(argv, {}, 20);
}

TEST_F(AgentCim, IndicationsUnderLocalAuthentication) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)";
    // Replaces the polled configuration from SetUp; the agent reads the file at its start, so this
    // comes first.
    writeFile(dir_ + "/agent.xml", kHead + kFiltered + "</agent>\n");
    Responder cim(dir_, {"--auth", "none"});
    auto agent = std::make_unique<TestAgent>(dir_, "cim", dir_ + "/agent.xml", settingsFor(cim.port(), {}));
    ASSERT_TRUE(agentAnswers(agent->control())) << agent->process().err();
    std::vector<std::string> records;
    ASSERT_TRUE(eventually(10, [&] {
        records = cim.records();
        return records.size() >= 6;
    }));
    // Set-up: the three deletes, then filter, handler and subscription.
    ASSERT_EQ(records.size(), 6u);
    // A subscription refers to a filter and a handler. It is therefore deleted before them and
    // created after them, and the checks on the records below pin that order.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(methodOf(records[i]), "DeleteInstance") << records[i];
    for (int i = 3; i < 6; ++i) EXPECT_EQ(methodOf(records[i]), "CreateInstance") << records[i];
    EXPECT_NE(records[0].find("CIM_IndicationSubscription"), std::string::npos);
    EXPECT_NE(records[1].find("CIM_IndicationFilter"), std::string::npos);
    EXPECT_NE(records[2].find("CIM_IndicationHandlerCIMXML"), std::string::npos);
    // The comparison and the ampersands must arrive escaped exactly once. A missing escape would
    // break the request's XML, and a double one would change the query.
    EXPECT_NE(records[3].find("WHERE PerceivedSeverity &lt; 3 &amp;&amp; 1"), std::string::npos) << records[3];
    EXPECT_NE(records[5].find("CIM_IndicationSubscription"), std::string::npos);
    const std::string destination = between(records[4], "<PROPERTY NAME=\\\"Destination\\\" TYPE=\\\"string\\\"><VALUE>",
                                            "</VALUE>");
    // rfind with position 0 is a test for a prefix: the URL has to start with localhost.
    ASSERT_EQ(destination.rfind("http://localhost:", 0), 0u) << records[4];
    EXPECT_NE(destination.find("///"), std::string::npos) << destination;
    // 12 is the length of "/CIMListener". The same number is used further down to cut the name off
    // and post to another path.
    EXPECT_EQ(destination.substr(destination.size() - 12), "/CIMListener") << destination;

    // Asks for two events and then ends by itself. It runs beside the test, because the posts have
    // to happen while the request is open.
    auto events = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/agfctl", "events", "K07CIMEV", "--count", "2", "--timeout", "30"},
        std::map<std::string, std::string>{{"AGF_CONTROL", agent->control()}}, dir_);
    // No indication has been posted yet, so the word can only come from the column headings.
    // Seeing it means that the event request stands; a post made earlier could be missed.
    ASSERT_TRUE(eventually(20, [&] { return events->out().find("Message") != std::string::npos; })) << events->err();

    writeFile(dir_ + "/good.xml", exportOf("disk full", "2"));
    // Malformed XML is still answered with 200 but makes no event, whereas the 2 MiB body is
    // turned away with 413.
    writeFile(dir_ + "/bad.xml", "<CIM><MESSAGE><oops");
    writeFile(dir_ + "/big.xml", std::string(2 * 1024 * 1024, ' '));
    Result ok = curlPost(destination, dir_ + "/good.xml");
    EXPECT_NE(ok.out.find("200"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("CIMExport: MethodResponse"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("<IRETURNVALUE></IRETURNVALUE>"), std::string::npos) << ok.out;
    EXPECT_NE(curlPost(destination, dir_ + "/bad.xml").out.find("200"), std::string::npos);
    EXPECT_NE(curlPost(destination, dir_ + "/big.xml").out.find("413"), std::string::npos);
    Result get = run({"/usr/bin/curl", "-s", "-i", "--max-time", "10", destination}, {}, 20);
    EXPECT_EQ(get.out.find("200 OK"), std::string::npos) << get.out;
    std::string other = destination.substr(0, destination.size() - 12) + "/Other";
    // The same good document is posted to a path the listener does not serve. If it were accepted,
    // a second "disk full" event would take the place of "cpu hot" below.
    EXPECT_EQ(curlPost(other, dir_ + "/good.xml").out.find("200 OK"), std::string::npos);
    // The second event closes the request: only the two good posts make events.
    writeFile(dir_ + "/good2.xml", exportOf("cpu hot", "1"));
    curlPost(destination, dir_ + "/good2.xml");
    Exit e = events->wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << events->err();
    std::vector<Row> rows = parseRows(events->out());
    ASSERT_EQ(rows.size(), 2u) << events->out();
    EXPECT_EQ(rows[0]["Message"], "disk full");
    EXPECT_EQ(rows[0]["Severity"], "2");
    // This is the message of the second good post and not "second", the text of the extra instance
    // in the first one, so that instance made no event of its own.
    EXPECT_EQ(rows[1]["Message"], "cpu hot");

    // Shutdown: subscription, filter, handler are deleted; the agent ends cleanly.
    cim.clear();
    agent->ctl({"shutdown"});
    Exit end = agent->process().wait(30);
    EXPECT_TRUE(end.exited && end.status == 0) << agent->process().err();
    records = cim.records();
    ASSERT_EQ(records.size(), 3u);
    // The subscription goes first again, since it refers to the other two.
    EXPECT_NE(records[0].find("CIM_IndicationSubscription"), std::string::npos);
    EXPECT_NE(records[1].find("CIM_IndicationFilter"), std::string::npos);
    EXPECT_NE(records[2].find("CIM_IndicationHandlerCIMXML"), std::string::npos);
}

// A sender that connects to a loopback port, sends its first bytes at once and then the
// others one at a time, 50 ms apart, until the server closes the connection.
class SlowSender : public slowpeer::SlowPeer {
public:
    // The bytes to dribble decide how long the sender can last: 3,000 of them at 50 ms would take
    // 150 seconds.
    SlowSender(const std::string &port, const std::string &atOnce, std::string dribbled)
        : SlowPeer(slowpeer::trickling(std::stoi(port), atOnce, std::move(dribbled), std::chrono::milliseconds(50))) {}
};

// Senders that dribble their headers, dribble their body or send nothing hold only their own
// connections: an indication posted beside them is answered and becomes an event, and each of
// them is closed at its deadline (2 s here, YHT_HEADER_TIMEOUT and YHT_BODY_TIMEOUT).
TEST_F(AgentCim, SlowSendersDoNotHoldTheListener) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)";
    writeFile(dir_ + "/agent.xml", kHead + kFiltered + "</agent>\n");
    Responder cim(dir_, {"--auth", "none"});
    // Both deadlines are shortened to 2 seconds so that the test can wait for them.
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml",
                    settingsFor(cim.port(), {{"YHT_HEADER_TIMEOUT", "2"}, {"YHT_BODY_TIMEOUT", "2"}}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    Listener listener;
    ASSERT_TRUE(listenerOf(cim, listener));
    const std::string &destination = listener.destination, &port = listener.port, &head = listener.head;
    auto events = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/agfctl", "events", "K07CIMEV", "--count", "1", "--timeout", "30"},
        std::map<std::string, std::string>{{"AGF_CONTROL", agent.control()}}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return events->out().find("Message") != std::string::npos; })) << events->err();

    // Three of each kind make nine connections, well below the 64 the listener keeps open, so none
    // is closed to make room and each one reaches its deadline. The first kind sends 12 bytes of
    // the request line and then letters without a line end, so its headers never finish. The
    // second sends complete headers and dribbles the body, and the third stays silent.
    std::vector<std::unique_ptr<SlowSender>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<SlowSender>(port, head.substr(0, 12), std::string(3000, 'h')));
        slow.push_back(std::make_unique<SlowSender>(port, head, std::string(3000, ' ')));
        slow.push_back(std::make_unique<SlowSender>(port, "", ""));
    }
    writeFile(dir_ + "/good.xml", exportOf("beside slow senders", "2"));
    // The slow senders are connected at this point, so a listener that served one connection at a
    // time would let curl run into its limit.
    Result ok = curlPost(destination, dir_ + "/good.xml");
    EXPECT_NE(ok.out.find("200 OK"), std::string::npos) << ok.out;
    Exit e = events->wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << events->err();
    std::vector<Row> rows = parseRows(events->out());
    ASSERT_EQ(rows.size(), 1u) << events->out();
    EXPECT_EQ(rows[0]["Message"], "beside slow senders");
    for (size_t i = 0; i < slow.size(); ++i) {
        // Waits for the server's side to close. The second check is the lower bound: a connection
        // dropped before its 2 seconds were over would fail it.
        const double after = slow[i]->closedAfter();
        EXPECT_GT(after, 0) << i << " was not closed";
        EXPECT_GE(after, 2.0) << i;
    }
    agent.ctl({"shutdown"});
    Exit end = agent.process().wait(30);
    EXPECT_TRUE(end.exited && end.status == 0) << agent.process().err();
}

// More senders that dribble their headers or send nothing than the listener keeps open (64), at
// the default deadlines: they do not keep an indication out until the first of them (5 s) frees
// a connection; the one waiting longest goes to make room, traced once with the count.
TEST_F(AgentCim, MoreSlowSendersThanTheListenerKeepsOpenDoNotKeepAnIndicationOut) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)";
    writeFile(dir_ + "/agent.xml", kHead + kFiltered + "</agent>\n");
    Responder cim(dir_, {"--auth", "none"});
    TestAgent agent(dir_, "cim", dir_ + "/agent.xml", settingsFor(cim.port(), {}));
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    Listener listener;
    ASSERT_TRUE(listenerOf(cim, listener));
    const std::string &destination = listener.destination, &port = listener.port, &head = listener.head;
    auto events = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/agfctl", "events", "K07CIMEV", "--count", "1", "--timeout", "30"},
        std::map<std::string, std::string>{{"AGF_CONTROL", agent.control()}}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return events->out().find("Message") != std::string::npos; })) << events->err();

    std::vector<std::unique_ptr<slowpeer::SlowPeer>> slow;
    // Odd numbers dribble the request headers and even ones send nothing. With 64 places for 100
    // connections, at least 36 of them have to go.
    for (int i = 0; i < 100; ++i)
        slow.push_back(std::make_unique<slowpeer::SlowPeer>(
            i % 2 ? slowpeer::trickling(std::stoi(port), "", head) : slowpeer::trickling(std::stoi(port), "", "")));
    // All of them must be connected before the clock starts, otherwise the indication could be
    // accepted while there is still room.
    for (auto &p : slow) ASSERT_TRUE(p->connected());
    writeFile(dir_ + "/good.xml", exportOf("beside a hundred slow senders", "2"));
    const auto started = std::chrono::steady_clock::now();
    Result ok = curlPost(destination, dir_ + "/good.xml");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_NE(ok.out.find("200 OK"), std::string::npos) << ok.out;
    // The bound lies between an immediate answer and the 5 seconds after which the first header
    // deadline would free a place by itself.
    EXPECT_LT(took, 3.0) << "the indication waited for a slow sender's deadline";
    Exit e = events->wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << events->err();
    std::vector<Row> rows = parseRows(events->out());
    ASSERT_EQ(rows.size(), 1u) << events->out();
    EXPECT_EQ(rows[0]["Message"], "beside a hundred slow senders");
    // The remaining senders are gone before the shutdown is asked for.
    slow.clear();
    agent.ctl({"shutdown"});
    Exit end = agent.process().wait(30);
    EXPECT_TRUE(end.exited && end.status == 0) << agent.process().err();
    const std::string text = readFile(dir_ + "/trace.log");
    size_t lines = 0;
    // Counts the occurrences by searching again from one character after the last hit. Dozens of
    // connections are closed, so a single line shows that the message is not repeated for each;
    // the check after it looks for the line with the count.
    for (size_t at = 0; (at = text.find("closed to make room: 64 connections are open", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("more connections to make room for new ones"), std::string::npos) << text;
}

// ---- in network namespaces of the test's own (root only)

// The agent, in the namespace.
std::unique_ptr<Process> agentIn(const NetNs &ns, const std::string &dir, std::map<std::string, std::string> extra) {
    std::vector<std::string> argv = ns.prefix();
    argv.push_back(binDir() + "/cdpagent");
    argv.push_back("host_cim");
    return std::make_unique<Process>(argv, agentEnv(dir, "cim", dir + "/agent.xml", extra), dir);
}

// Under local authentication the listener is on loopback only: the namespace's other address
// does not reach it.
TEST_F(AgentCim, LocalListenerIsOnLoopbackOnly) {
    NetNs ns("cdpcim", {"192.0.2.1"});
    SKIP_WITHOUT_NAMESPACES(ns);
    writeFile(dir_ + "/agent.xml", kHead + kFiltered + "</agent>\n");
    // Each network namespace has its own loopback, so the responder has to run in the same one as
    // the agent.
    Responder cim(dir_, {"--auth", "none"}, ns.prefix());
    auto agent = agentIn(ns, dir_, settingsFor(cim.port(), {}));
    const std::string control = dir_ + "/agf.sock";
    ASSERT_TRUE(agentAnswers(control)) << agent->err();
    Listener listener;
    ASSERT_TRUE(listenerOf(cim, listener));
    const std::string &destination = listener.destination, &port = listener.port;
    writeFile(dir_ + "/good.xml", exportOf("x", "1"));
    // Posts from inside the namespace and returns only the HTTP status. The path is the registered
    // one, so the host part is the only thing that differs between the calls.
    auto code = [&](const std::string &host) {
        return run({"/bin/sh", "-c",
                    ns.exec("/usr/bin/curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Content-Type: "
                            "application/xml' --data-binary @" + dir_ + "/good.xml 'http://" + host + ":" + port +
                            destination.substr(destination.find("///")) + "'")},
                   {}, 20)
            .out;
    };
    EXPECT_EQ(code("127.0.0.1"), "200");
    // Both loopback addresses must work, because localhost in the registered URL can resolve to
    // either.
    EXPECT_EQ(code("[::1]"), "200");
    // curl prints 000 when it received no HTTP response at all: the connection fails, which is
    // different from being refused by the listener with a status.
    EXPECT_EQ(code("192.0.2.1"), "000");
    agfctl(control, {"shutdown"}, 30);
    Exit end = agent->wait(30);
    EXPECT_TRUE(end.exited && end.status == 0) << agent->err();
}

// A host name that cannot be resolved where no name server is reachable: 32.
TEST_F(AgentCim, UnknownHostWithoutAResolver) {
    NetNs ns("cdpcim");
    SKIP_WITHOUT_NAMESPACES(ns);
    // The ending .invalid is reserved and never resolves. Port 5988 is the usual one for CIM over
    // HTTP but is not reached, since the lookup fails first.
    auto agent = agentIn(ns, dir_, settingsFor("5988", {{"CIM_AUTH", "basic"}, {"CIM_HOSTNAME", "cimserver.invalid"}}));
    const std::string control = dir_ + "/agf.sock";
    ASSERT_TRUE(agentAnswers(control)) << agent->err();
    EXPECT_TRUE(eventually(20, [&] {
        agfctl(control, {"sample", "K07CIM"}, 30);
        // The first row of the group decides the attempt. If there is no such row yet, the lambda
        // returns false and the next attempt samples again.
        for (Row &r : parseRows(agfctl(control, {"sample", "K07POBJST"}, 30).out))
            if (r["ATTRGRP"] == "Cim") return r["ERRCODE"] == "32";
        return false;
    }));
    agfctl(control, {"shutdown"}, 30);
    Exit e = agent->wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << agent->err();
}

// Under Basic authentication the listener faces the network: an indication from the
// configured CIM server makes an event, one from another address of the namespace does not.
TEST_F(AgentCim, IndicationsFromConfiguredServersOnly) {
    // The first address plays the configured CIM server and the second a stranger; both belong to
    // the same namespace, so only the source address tells them apart.
    NetNs ns("cdpcim", {"192.0.2.1", "192.0.2.2"});
    SKIP_WITHOUT_NAMESPACES(ns);
    writeFile(dir_ + "/agent.xml", kHead + kFiltered + "</agent>\n");
    // The responder listens on the address that is also set as CIM_HOSTNAME, so the agent's
    // subscription requests reach it there.
    Responder cim(dir_, {"--auth", "none", "--address", "192.0.2.1"}, ns.prefix());
    ASSERT_FALSE(cim.port().empty());
    auto agent = agentIn(ns, dir_, settingsFor(cim.port(), {{"CIM_AUTH", "BASIC"}, {"CIM_HOSTNAME", "192.0.2.1"}}));
    const std::string control = dir_ + "/agf.sock";
    ASSERT_TRUE(agentAnswers(control)) << agent->err();
    std::vector<std::string> records;
    ASSERT_TRUE(eventually(10, [&] {
        records = cim.records();
        return records.size() >= 6;
    }));
    std::string destination = between(records[4], "<PROPERTY NAME=\\\"Destination\\\" TYPE=\\\"string\\\"><VALUE>", "</VALUE>");
    ASSERT_EQ(destination.rfind("http://", 0), 0u) << records[4];
    // The host in the URL is this namespace's own address (a name or the number); the posts
    // below go to the port on the configured server's address.
    const std::string port = between(destination.substr(7), ":", "///");
    ASSERT_FALSE(port.empty()) << destination;
    const std::string path = destination.substr(destination.find("///"));
    const std::string url = "http://192.0.2.1:" + port + path;

    std::vector<std::string> eventsArgv = {binDir() + "/agfctl", "events", "K07CIMEV", "--count", "1", "--timeout", "30"};
    auto events = std::make_unique<Process>(eventsArgv, std::map<std::string, std::string>{{"AGF_CONTROL", control}}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return events->out().find("Message") != std::string::npos; })) << events->err();
    writeFile(dir_ + "/stranger.xml", exportOf("from a stranger", "1"));
    writeFile(dir_ + "/server.xml", exportOf("from the server", "2"));
    // The option --interface sets the source address of the connection, which is what the listener
    // judges the sender by. The target URL and the document format are the same for both posts.
    auto post = [&](const std::string &source, const std::string &file) {
        std::string command = ns.exec("/usr/bin/curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface " +
                                      source + " -H 'Content-Type: application/xml' --data-binary @" + file + " '" +
                                      url + "'");
        return run({"/bin/sh", "-c", command}, {}, 20).out;
    };
    // The stranger posts first and the event request closes after one event. Had the listener let
    // this one in, the single row below would read "from a stranger".
    EXPECT_EQ(post("192.0.2.2", dir_ + "/stranger.xml"), "403");
    EXPECT_EQ(post("192.0.2.1", dir_ + "/server.xml"), "200");
    Exit e = events->wait(30);
    EXPECT_TRUE(e.exited && e.status == 0) << events->err();
    std::vector<Row> rows = parseRows(events->out());
    ASSERT_EQ(rows.size(), 1u) << events->out();
    EXPECT_EQ(rows[0]["Message"], "from the server");
    // The refusal must also be traced, with the address of the sender.
    EXPECT_NE(readFile(dir_ + "/trace.log").find("Indication from 192.0.2.2 refused"), std::string::npos);
    agfctl(control, {"shutdown"}, 30);
    Exit end = agent->wait(30);
    EXPECT_TRUE(end.exited && end.status == 0) << agent->err();
}

} // namespace
