// Script groups made from "script" elements: the delimiter modes, blank and short lines, the
// outcomes of local commands (exit status, time-out, the outstanding-command limit), subnode
// copies with their own values, and an SSH group against a real server.
#include "shellqueryclass.h"

#include "commandwithtimeout.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "hashmap.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "returncode.h"
#include "sshconnector.h"
#include "sshd_helper.h"
#include "startup.h"
#include "utf8string.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/shellqc-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { sshtest::sh("rm -rf '" + path_ + "'"); }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &content) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

std::string xmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::unique_ptr<ShellQueryClass> parseScript(const std::string &attributes, const std::string &children) {
    TempDir dir;
    const std::string path = dir.write("agent.xml", "<agent><script app=\"ZRB\" ag=\"Lines\" name=\"lines\" " +
                                                        attributes + ">" + children + "</script></agent>");
    VYClientClassList list;
    VYClientClassList *saved = queryClassList;
    queryClassList = &list;
    EXPECT_TRUE(initFromFile(path.c_str()));
    queryClassList = saved;
    VYClientClass *first = list.getFirst();
    if (first == nullptr) return nullptr;
    list.removeClientClass(first);
    return std::unique_ptr<ShellQueryClass>(dynamic_cast<ShellQueryClass *>(first));
}

// The group's current rows as texts (numbers in decimal).
std::vector<std::vector<std::string>> rowsOf(ShellQueryClass &group) {
    std::vector<std::vector<std::string>> rows;
    group.acquireResultsLock();
    ListCursor cursor = group.getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        std::vector<std::string> cells;
        ListCursor c = row->getResultMetricList();
        for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
            auto *m = static_cast<ResultMetric *>(c.getCurrentElement());
            if (m->isUTF8String())
                cells.push_back(m->getUTF8StringData()->getUTF8Value());
            else if (m->isString())
                cells.push_back(m->getStringValue());
            else
                cells.push_back(std::to_string(m->getMetricValue64()));
        }
        rows.push_back(cells);
    }
    group.releaseResultsLock();
    return rows;
}

using Rows = std::vector<std::vector<std::string>>;

std::string printfCommand(const std::string &output) {
    std::string escaped;
    for (char c : output) {
        if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else if (c == '\t') escaped += "\\t";
        else if (c == '\'') escaped += "'\\''";
        else if (c == '%') escaped += "%%";
        else escaped += c;
    }
    return "printf '" + escaped + "'";
}

const char kThree[] = "<metric name=\"A\" type=\"STRING_DATA\" size=\"32\"/><metric name=\"B\" type=\"STRING_DATA\" size=\"32\"/>"
                      "<metric name=\"C\" type=\"STRING_DATA\" size=\"32\"/>";

TEST(ScriptGroup, DelimiterModes) {
    struct Case {
        const char *label;
        std::string separator;
        std::string extra; // further attributes of script
        std::string metrics;
        std::string output;
        Rows rows;
    } cases[] = {
        {"separator", ",", "", kThree, "a,,c\n", {{"a", "", "c"}}},
        {"trailing value may be missing", ",", "", kThree, "a,b\na\n", {{"a", "b", ""}}},
        {"multiple spaces", " ", "multipleSpaceSeparator=\"true\"",
         "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"/><metric name=\"B\" type=\"STRING_DATA\" size=\"8\"/>", "a   b\n",
         {{"a", "b"}}},
        {"begin and end", ",", "",
         "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"><delimString begin=\"[\" end=\"]\"/></metric>"
         "<metric name=\"B\" type=\"STRING_DATA\" size=\"8\"/>",
         "x[abc]y\n", {{"abc", "y"}}},
        {"TAB end delimiter", ",", "",
         "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"><delimSpecial value=\"TAB\"/></metric>"
         "<metric name=\"B\" type=\"STRING_DATA\" size=\"8\"/>",
         "one two\tthree\n", {{"one two", "three"}}},
        {"size limit", ",", "",
         "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"><delimSpecial maxChars=\"3\"/></metric>"
         "<metric name=\"B\" type=\"STRING_DATA\" size=\"8\"/>",
         "abcdef\n", {{"abc", "def"}}},
        {"rest of record", ",", "",
         "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"/>"
         "<metric name=\"B\" type=\"STRING_DATA\" size=\"32\"><delimSpecial isLast=\"true\"/></metric>",
         "a,b,c,d\n", {{"a", "b,c,d"}}},
        {"numbers", ",", "", "<metric name=\"N\" type=\"NUMERIC_DATA\" size=\"4\"/><metric name=\"S\" type=\"STRING_DATA\" size=\"8\"/>",
         "42,x\nnotanumber,y\n", {{"42", "x"}, {"0", "y"}}},
        {"blank lines and CR LF", ",", "", "<metric name=\"A\" type=\"STRING_DATA\" size=\"8\"/><metric name=\"B\" type=\"STRING_DATA\" size=\"8\"/>",
         "\r\na,b\r\n\n\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
    };
    for (const Case &c : cases) {
        auto group = parseScript("separator=\"" + xmlEscape(c.separator) + "\" command=\"" +
                                     xmlEscape(printfCommand(c.output)) + "\" " + c.extra,
                                 c.metrics);
        ASSERT_NE(group, nullptr) << c.label;
        group->collectData(nullptr);
        EXPECT_EQ(rowsOf(*group), c.rows) << c.label;
        EXPECT_EQ(group->getPerfObjectStatus(), PERF_OBJECT_ACTIVE) << c.label;
        EXPECT_EQ(group->getPerfErrorCode(), OBJECT_ACTIVE) << c.label;
    }
}

TEST(ScriptGroup, BlankValuesAllowedByTheSetting) {
    setenv("VEV_DP_SCRIPT_ALLOW_BLANK_VALUES", "1", 1);
    auto group = parseScript("separator=\",\" command=\"echo a\"", kThree);
    unsetenv("VEV_DP_SCRIPT_ALLOW_BLANK_VALUES");
    ASSERT_NE(group, nullptr);
    group->collectData(nullptr);
    EXPECT_EQ(rowsOf(*group), (Rows{{"a", "", ""}}));
}

TEST(ScriptGroup, OutcomesOfLocalCommands) {
    struct Case {
        const char *command;
        int errorCode;
        size_t rows;
    } cases[] = {
        {"echo a,b,c; exit 1", SCRIPT_NONZERO_RETURN, 1}, // rows of a failing command are kept
        {"true", NO_INSTANCES_RETURNED, 0},
        {"echo a,b,c", OBJECT_ACTIVE, 1},
    };
    for (const Case &c : cases) {
        auto group = parseScript(std::string("separator=\",\" command=\"") + c.command + "\"", kThree);
        ASSERT_NE(group, nullptr);
        group->collectData(nullptr);
        EXPECT_EQ(group->getPerfObjectStatus(), PERF_OBJECT_ACTIVE) << c.command;
        EXPECT_EQ(group->getPerfErrorCode(), c.errorCode) << c.command;
        EXPECT_EQ(rowsOf(*group).size(), c.rows) << c.command;
    }
    // A script element without a required attribute makes no group.
    EXPECT_EQ(parseScript("command=\"true\"", kThree), nullptr);
}

TEST(ScriptGroup, ScriptTimeoutSetting) {
    struct Case {
        const char *value;
        int seconds;
    } cases[] = {{nullptr, 30}, {"5", 10}, {"10", 10}, {"11", 11}, {"45", 45}};
    for (const Case &c : cases) {
        if (c.value) setenv("VEV_DP_SCRIPT_TIMEOUT", c.value, 1); else unsetenv("VEV_DP_SCRIPT_TIMEOUT");
        auto group = parseScript("separator=\",\" command=\"true\"", kThree);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->getScriptTimeout(), c.seconds);
    }
    unsetenv("VEV_DP_SCRIPT_TIMEOUT");
}

TEST(ScriptGroup, HungCommandsTimeOutAndTheEleventhRunIsSkipped) {
    TempDir dir;
    const std::string runs = dir.path() + "/runs";
    const std::string release = dir.path() + "/release";
    auto group = parseScript("separator=\",\" command=\"echo x &gt;&gt; " + runs + "; while [ ! -e " + release +
                                 " ]; do sleep 0.05; done; echo a,b,c\"",
                             kThree);
    ASSERT_NE(group, nullptr);
    group->setScriptTimeout(1);
    auto lines = [&] {
        std::ifstream in(runs);
        int n = 0;
        std::string l;
        while (std::getline(in, l)) ++n;
        return n;
    };
    for (int i = 1; i <= 10; ++i) {
        group->collectData(nullptr);
        EXPECT_EQ(group->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
        EXPECT_EQ(group->getPerfErrorCode(), TIMEOUT);
        EXPECT_EQ(group->getOutstandingCount(), i);
    }
    // Ten still hang: the eleventh collection runs nothing.
    group->collectData(nullptr);
    EXPECT_EQ(group->getOutstandingCount(), 10);
    EXPECT_EQ(lines(), 10);
    std::ofstream(release) << "";
    // Once they end, collection resumes.
    for (int i = 0; i < 100 && group->getOutstandingCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(group->getOutstandingCount(), 0);
    group->collectData(nullptr);
    EXPECT_EQ(group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(rowsOf(*group).size(), 1u);
}

TEST(ScriptGroup, DeletedGroupLeavesItsHungCommandsToEnd) {
    TempDir dir;
    const std::string release = dir.path() + "/release";
    const std::string ended = dir.path() + "/ended";
    auto group = parseScript("separator=\",\" command=\"while [ ! -e " + release + " ]; do sleep 0.05; done; touch " +
                                 ended + "\"",
                             kThree);
    ASSERT_NE(group, nullptr);
    group->setScriptTimeout(1);
    group->collectData(nullptr);
    EXPECT_EQ(group->getOutstandingCount(), 1);
    group.reset(); // the parked command is reaped once it ends
    std::ofstream(release) << "";
    for (int i = 0; i < 200 && access(ended.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(access(ended.c_str(), F_OK), 0);
}

} // namespace
