// Script groups made from "script" elements: the delimiter modes, blank and short lines, the
// outcomes of local commands (exit status, time-out, the outstanding-command limit), subnode
// copies with their own values, and an SSH group against a real server.
#include "shellqueryclass.h"

#include "commandwithtimeout.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "hashmap.h"
#include "metadata.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "returncode.h"
#include "sshconnector.h"
#include "sshd_helper.h"
#include "startup.h"
#include "utf8string.h"
#include "vyclientclass.h"
#include "ywn.h"

#include "../../core/test/querytest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns a new folder below /tmp and deletes it with its content in the destructor. Pass it by
// reference, since a copy would delete the folder a second time.
class ShellTempDir {
public:
    ShellTempDir() {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/shellqc-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ShellTempDir() { sshtest::sh("rm -rf '" + path_ + "'"); }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &content) const {
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written before the path is returned.
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

// Makes a text fit for a double-quoted attribute. It walks the input once, so the ampersand of an
// entity just written is not escaped again. Raw line feeds pass through, but printfCommand leaves
// none.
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

// Writes an agent file with a single script element and returns the first group read from it. Both
// arguments go in as raw XML, so the caller escapes quotes. The folder is gone on return, so the
// group has to manage without its file.
std::unique_ptr<ShellQueryClass> parseScript(const std::string &attributes, const std::string &children) {
    ShellTempDir dir;
    const std::string path = dir.write("agent.xml", "<agent><script app=\"ZRB\" ag=\"Lines\" name=\"lines\" " +
                                                        attributes + ">" + children + "</script></agent>");
    return querytest::firstGroupOf<ShellQueryClass>(path);
}

// The group's current rows as texts (numbers in decimal).
std::vector<std::vector<std::string>> rowsOf(ShellQueryClass &group) {
    std::vector<std::vector<std::string>> rows;
    // The rows are walked under the group's results lock, and there is no early return before the
    // release, so the lock cannot stay held.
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

// Builds a shell command that prints exactly the given text. A line feed becomes backslash and n,
// which printf turns back; a quote closes the quoted part, adds an escaped quote and reopens it; a
// percent sign is doubled because the text is printf's format. The text must hold no backslash, as
// printf would read it as an escape.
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
    // In "begin and end", x[abc]y loses the x before the bracket, gives abc to A and leaves y for
    // B with no comma needed. With the TAB delimiter the space in "one two" does not split. With
    // maxChars 3, abcdef is cut into abc and def without a separator.
    struct Case {
        const char *label;
        std::string separator;
        std::string extra; // further attributes of script
        std::string metrics;
        std::string output;
        // Expected rows, which can be fewer than the lines printed: "a,b" is filled up with one
        // blank, while the next line "a" is two values short and makes no row. The text notanumber
        // in a numeric column gives 0 and keeps its row.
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
        // The order matters: printfCommand escapes for the shell, then xmlEscape for the
        // attribute. The parser undoes the outer layer and the shell the inner one.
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
    // Cleared before the collection, so the expected row appears only if the group took the
    // setting while it was parsed. Clearing it ahead of the assertion also keeps it away from
    // later tests.
    unsetenv("VEV_DP_SCRIPT_ALLOW_BLANK_VALUES");
    ASSERT_NE(group, nullptr);
    group->collectData(nullptr);
    EXPECT_EQ(rowsOf(*group), (Rows{{"a", "", ""}}));
}

// The object status is active in all three cases, so only the error code tells a failing command
// from one that printed nothing.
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
        // Expected limit: 30 when the variable is unset, otherwise the given value but at least
        // 10, so 5 becomes 10 while 11 passes unchanged.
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

// Each command adds a line to the runs file and then waits for the release file. The lines
// therefore count the commands that really started, and creating one file ends them all.
TEST(ScriptGroup, HungCommandsTimeOutAndTheEleventhRunIsSkipped) {
    ShellTempDir dir;
    const std::string runs = dir.path() + "/runs";
    const std::string release = dir.path() + "/release";
    auto group = parseScript("separator=\",\" command=\"echo x &gt;&gt; " + runs + "; while [ ! -e " + release +
                                 " ]; do sleep 0.05; done; echo a,b,c\"",
                             kThree);
    ASSERT_NE(group, nullptr);
    // Set on the group directly because the environment setting goes no lower than 10; ten
    // time-outs then take about ten seconds.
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
    // An eleventh command would have written its line before waiting, so ten lines show that none
    // was started.
    EXPECT_EQ(lines(), 10);
    std::ofstream(release) << "";
    // Once they end, collection resumes.
    for (int i = 0; i < 100 && group->getOutstandingCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above stops early at 0 and gives up after 100 rounds of 50 ms, so a command still
    // counted after 5 seconds fails here.
    EXPECT_EQ(group->getOutstandingCount(), 0);
    group->collectData(nullptr);
    EXPECT_EQ(group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(rowsOf(*group).size(), 1u);
}

// The command touches the ended file as its last step, after the release. Had deleting the group
// killed it, the file would never appear.
TEST(ScriptGroup, DeletedGroupLeavesItsHungCommandsToEnd) {
    ShellTempDir dir;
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

namespace {

// A configuration with two subnodes of type DB and the group's metadata naming that type.
class SubnodeScripts : public ::testing::Test {
protected:
    void SetUp() override {
        configMap = new ConfigMapAgent();
        configMap->initializeLocalMap();
        configMap->setEnvProperty("ZRB_PRODUCT_CODE", "ZRB", true, false);
        // Counting starts from 0, so the sections "one" and "two" get the indexes 1 and 2 that the
        // property calls below use.
        configMap->setHighestSubnodeIndex("DB", 0);
        configMap->addSection("DB", "one");
        configMap->addSection("DB", "two");
        configMap->setSubnodeProperty("DB", 1, "PORT", "1111", false);
        configMap->setSubnodeProperty("DB", 2, "PORT", "it's \"$(echo no)\" `x`", false);
        meta_ = new AttributeGroupMeta("ZRB", "ZRBLINES");
        meta_->setSubnodeType(strdup("DB"));
        metaMap.put("Lines", meta_);
    }
    void TearDown() override {
        // Taken out of the map before the delete, so the map never holds a pointer to freed
        // metadata.
        metaMap.remove("Lines");
        delete meta_;
        delete configMap;
        configMap = nullptr;
    }
    AttributeGroupMeta *meta_ = nullptr;
};

// One parsed master gives a copy for each key, and only the copies collect. The double quotes
// around $PORT keep the blanks in the second port from splitting it, and the pipe works as
// separator because neither port contains one. AGENT_BIN_DIR expands to nothing here, which leaves
// x alone in D.
TEST_F(SubnodeScripts, EachCopyRunsWithItsOwnValues) {
    auto master = parseScript("separator=\"|\" command=\"printf '%s|%s\\n' &quot;$PORT&quot; ${AGENT_BIN_DIR}x\"",
                              "<metric name=\"P\" type=\"STRING_DATA\" size=\"32\"/>"
                              "<metric name=\"D\" type=\"STRING_DATA\" size=\"32\"/>");
    ASSERT_NE(master, nullptr);
    struct Case {
        const char *key;
        const char *port;
    } cases[] = {{"one", "1111"}, {"two", "it's \"$(echo no)\" `x`"}};
    for (const Case &c : cases) {
        std::unique_ptr<ShellQueryClass> copy(static_cast<ShellQueryClass *>(master->subnodeCopy(c.key, nullptr)));
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->getSubnodeKey(), c.key);
        copy->collectData(nullptr);
        EXPECT_EQ(rowsOf(*copy), (Rows{{c.port, "x"}})) << c.key;
        List *names = copy->getPropertyNames();
        bool hasPort = false;
        for (int i = 0; i < names->getCount(); ++i) hasPort |= strcmp((const char *)names->get(i), "PORT") == 0;
        EXPECT_TRUE(hasPort) << c.key;
    }
}

} // namespace

namespace {

// Every variable the SSH test below sets. A new setenv there needs its name here, or the value
// stays for later tests.
const char *const kSshSettings[] = {"SSH_USERID", "SSH_PASSWORD", "SSH_HOSTNAME", "SSH_PORT", "SSH_KNOWN_HOSTS_FILE",
                                    "SSH_DELETE_FILE", "VEV_SSH_TEMP_DIRECTORY", "AGENT_BIN_DIR"};

TEST(SshScriptGroup, GivesTheRowsOfTheLocalGroupAndRunsItsCommandFile) {
    const std::string why = sshtest::whyNoServer();
    if (!why.empty()) GTEST_SKIP() << why;
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    setenv("SSH_HOSTNAME", "127.0.0.1", 1);
    setenv("SSH_PORT", std::to_string(server.port()).c_str(), 1);
    setenv("SSH_USERID", server.user().c_str(), 1);
    setenv("SSH_PASSWORD", server.password().c_str(), 1);
    setenv("SSH_KNOWN_HOSTS_FILE", (server.dir() + "/known_hosts").c_str(), 1);
    const std::string command = "command=\"printf 'a,1\\nb,2\\n'\"";
    const std::string metrics =
        "<metric name=\"S\" type=\"STRING_DATA\" size=\"8\"/><metric name=\"N\" type=\"NUMERIC_DATA\" size=\"4\"/>";
    auto local = parseScript("separator=\",\" " + command, metrics);
    auto remote = parseScript("separator=\",\" ssh=\"true\" " + command, metrics);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(remote->isSsh());
    local->collectData(nullptr);
    remote->collectData(nullptr);
    EXPECT_EQ(rowsOf(*remote), rowsOf(*local));
    // Two empty results would be equal as well, so the rows are also compared with literal ones.
    EXPECT_EQ(rowsOf(*remote), (Rows{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(remote->getPerfErrorCode(), OBJECT_ACTIVE);
    // A remote command that fails gives its code and no rows.
    auto failing = parseScript("separator=\",\" ssh=\"true\" command=\"echo a,1; exit 3\"", metrics);
    failing->collectData(nullptr);
    EXPECT_EQ(failing->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    EXPECT_EQ(failing->getPerfErrorCode(), SCRIPT_NONZERO_RETURN);
    // This differs from the local group, which keeps the row of a command ending with 1.
    EXPECT_TRUE(rowsOf(*failing).empty());
    failing.reset();
    remote.reset();

    // A command file uploaded into a fresh folder, removed after every command, and the
    // folder with the group.
    const std::string bin = server.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/rows.sh") << "echo c,3\n";
    setenv("AGENT_BIN_DIR", bin.c_str(), 1);
    // The process id gives this run a name of its own. The folder should not exist yet, because
    // the last check is about a folder the group made itself.
    const std::string folder = server.home() + "/fresh-" + std::to_string(getpid());
    setenv("VEV_SSH_TEMP_DIRECTORY", folder.c_str(), 1);
    setenv("SSH_DELETE_FILE", "TRUE", 1);
    auto withFile = parseScript("separator=\",\" ssh=\"true\" command=\"sh rows.sh\"", metrics + "<File Name=\"rows.sh\"/>");
    ASSERT_NE(withFile, nullptr);
    // The second round works only if the file is uploaded again, since the first round removed it.
    for (int i = 0; i < 2; ++i) {
        withFile->collectData(nullptr);
        EXPECT_EQ(rowsOf(*withFile), (Rows{{"c", "3"}}));
        EXPECT_EQ(withFile->getPerfErrorCode(), OBJECT_ACTIVE);
        // The server runs on this machine, so access can look into the remote folder directly: the
        // file is gone after each collection while the folder stays.
        EXPECT_NE(access((folder + "/rows.sh").c_str(), F_OK), 0);
        EXPECT_EQ(access(folder.c_str(), F_OK), 0);
    }
    withFile.reset();
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
    // The pool is static and outlives the groups, so its idle connections are dropped here while
    // the server is still running.
    SshConnector::drainPool();
    for (const char *s : kSshSettings) unsetenv(s);
}

} // namespace
