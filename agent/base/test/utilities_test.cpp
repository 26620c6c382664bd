// Utilities against real files, directory trees, processes, the configuration map and — in a
// private network and mount namespace — the real resolver talking to a DNS responder on
// loopback.
#include "utilities.h"

#include "configmap.h"
#include "configmap_fixture.h"
#include "cry.h"
#include "list.h"
#include "metric.h"
#include "regexpattern.h"
#include "resultmetric.h"
#include "ywn.h"
#include "zrbstring.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes ownership of a malloc-allocated string and frees it after copying. A null pointer becomes
// the text "<null>", so a test can compare "no result" with the same string equality it uses for
// real results, and an empty result stays distinct from it.
std::string takenText(char *text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

// Binary mode keeps \r\n and NUL bytes as they are. A file that cannot be opened reads as an empty
// string, so a caller that checks for the absence of a text must also check that something was
// there.
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// the file closed before the caller goes on. An existing file is truncated, which lets a table of
// cases reuse one path.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Owns a fresh directory under /tmp for one scope: the constructor creates it, the destructor
// removes it with everything in it. Anything that still needs the files has to finish before the
// object goes.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/utilities_test.XXXXXX";
        path_ = mkdtemp(pattern);
        // mkdtemp creates the directory with mode 0700. The wider mode lets a child that has
        // switched to user 65534 enter it.
        chmod(path_.c_str(), 0755);
    }
    // Permissions are restored first because a test may leave a directory with mode 0, which rm,
    // run by an ordinary user, could not list or empty.
    ~TempDir() { (void)system(("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs body in a forked child and hands back what it wrote to the pipe and its exit code.
struct ChildResult {
    int exitCode = -1;
    std::string output;
};
// The body works on a forked copy of the process, so a changed user, priority, namespace or list
// stays in the child. A failed EXPECT in there would not reach the parent's test result either, so
// the body reports through its output string and its return value, and the parent does the
// checking.
template <typename Body>
ChildResult inChild(Body body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still waiting in stdio buffers would be copied by fork and could come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int code = body(out);
        (void)!write(fds[1], out.data(), out.size());
        // Ends the child on the spot. Returning would run the rest of the test a second time, and
        // the TempDir destructor in the child would delete the files the parent still uses. _exit
        // also skips the atexit handlers.
        _exit(code);
    }
    // The parent has to drop its own copy of the write end, or the read loop below would never see
    // end of file and would hang.
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    // Reading to the end comes before waitpid: a child with more output than the pipe holds would
    // block in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is mapped the way shells do it, for example signal 11 gives 139, so a
    // crash cannot pass for exit code 0.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Exit code with which a child says that the private resolver environment could not be set up. The
// parent turns it into a skipped test, so it has to differ from 0 and from any code that means
// failure.
constexpr int kNoNamespace = 77;

// ---- numbers and texts ------------------------------------------------------------------

TEST(Utilities, FactoryAtoll) {
    // Conversion takes leading blanks, a sign and the digits up to the first other character.
    // Values out of range stop at the nearest limit: twenty nines give INT64_MAX, and the same
    // with a minus INT64_MIN. No digits, or null, give 0.
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {
        {"42", 42},
        {"42abc", 42},
        {"-17", -17},
        {"  8", 8},
        {"abc", 0},
        {"", 0},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {nullptr, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(factory_atoll(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(Utilities, ParseNumericString) {
    Metric plain;
    plain.setMetricName("plain");
    Metric scaled;
    scaled.setMetricName("scaled");
    scaled.setScale(2);
    scaled.setScaleTransparent(true);
    Metric scaledOpaque;
    scaledOpaque.setMetricName("opaque");
    scaledOpaque.setScale(2);
    // The kind depends on text and metric. Surrounding blanks are ignored; text that is a whole
    // integer gives INT64, anything else a double made from its numeric prefix, so "12abc" gives
    // 12 and "abc" gives 0. 18446744073709551616 is one too many for 64 unsigned bits and falls
    // back to INT64 at its maximum. A scale makes "123" a double only together with the
    // transparent flag.
    struct Case {
        const Metric *metric;
        const char *text;
        ResultMetricKind kind;
        // Where long double has a 64-bit mantissa, as on x86 Linux, it holds INT64_MAX and
        // 18446744073709551615 exactly. A plain double would round both up, and the casts below
        // would no longer give the expected integers.
        long double value;
    } cases[] = {
        {&plain, "123", RESULT_METRIC_INT64, 123},
        {&plain, " \t-45\r\n", RESULT_METRIC_INT64, -45},
        {&plain, "12abc", RESULT_METRIC_DOUBLE, 12},
        {&plain, "3.75", RESULT_METRIC_DOUBLE, 3.75},
        {&plain, "abc", RESULT_METRIC_DOUBLE, 0},
        {&plain, "   ", RESULT_METRIC_DOUBLE, 0},
        {&plain, "99999999999999999999", RESULT_METRIC_INT64, INT64_MAX},
        {&plain, "-99999999999999999999", RESULT_METRIC_INT64, INT64_MIN},
        {&plain, "9223372036854775807", RESULT_METRIC_INT64, INT64_MAX},
        // Above the signed range an unsigned value is kept whole.
        {&plain, "9223372036854775808", RESULT_METRIC_UINT64, 9223372036854775808.0L},
        {&plain, " 18446744073709551615\n", RESULT_METRIC_UINT64, 18446744073709551615.0L},
        {&plain, "18446744073709551616", RESULT_METRIC_INT64, INT64_MAX},
        {&plain, nullptr, RESULT_METRIC_INT32, 0},
        {&scaled, "123", RESULT_METRIC_DOUBLE, 123},
        {&scaled, "1.5", RESULT_METRIC_DOUBLE, 1.5},
        {&scaledOpaque, "123", RESULT_METRIC_INT64, 123},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.metric->getMetricName()) + " " + (c.text ? c.text : "null"));
        std::unique_ptr<ResultMetric> cell(parseNumericString(c.metric, c.text));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->getValueKind(), c.kind);
        // Each kind has its own getter, so the value is read through the one that belongs to the
        // expected kind.
        switch (c.kind) {
        case RESULT_METRIC_INT32: EXPECT_EQ(cell->getMetricValue(), static_cast<int32_t>(c.value)); break;
        case RESULT_METRIC_INT64: EXPECT_EQ(cell->getMetricValue64(), static_cast<int64_t>(c.value)); break;
        case RESULT_METRIC_UINT64: EXPECT_EQ(cell->getMetricValueU64(), static_cast<uint64_t>(c.value)); break;
        default: EXPECT_DOUBLE_EQ(cell->getMetricValueDouble(), static_cast<double>(c.value)); break;
        }
    }
}

TEST(Utilities, TrimString) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \tabc\r\n", "abc"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {"\n\nx", "x"}, {"y\t", "y"}, {"z", "z"},
    };
    for (const Case &c : cases) {
        // trim_string works in place, so it gets a writable, NUL-terminated copy. For the empty
        // case the buffer is just the terminator.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        trim_string(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << "[" << c.in << "]";
    }
    trim_string(nullptr);
}

TEST(Utilities, CalculateAverage) {
    // The running mean is (previous * count + sample) / (count + 1), where count is the number of
    // samples already in it: 10 over one sample plus 20 gives 30 / 2 = 15. A previous value of -1
    // stands for "no mean yet", and a count of zero or less also makes the sample the result.
    struct Case {
        double previous, sample;
        int count;
        double result;
    } cases[] = {
        {-1.0, 7, 5, 7},
        {10, 20, 1, 15},
        {10, 40, 2, 20},         // (10 + 10 + 40) / 3
        {2.5, 2.5, 1000, 2.5},
        {10, 99, 0, 99},
        {10, 99, -1, 99},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(Utilities::calculateAverage(c.previous, c.sample, c.count), c.result)
            << c.previous << " " << c.sample << " " << c.count;
    // Fed one sample at a time it is the mean of all of them.
    double mean = -1.0;
    // i serves as both sample and count, since i samples came before sample i. The first round
    // starts from -1 and yields 0; at the end the mean is 4950 / 100 = 49.5. The tolerance absorbs
    // the rounding of a hundred steps.
    for (int i = 0; i < 100; ++i) mean = Utilities::calculateAverage(mean, i, i);
    EXPECT_NEAR(mean, 49.5, 1e-9);
}

// ---- configuration references -------------------------------------------------------------

class WithConfigMap : public LocalConfigMapTest {};

// Only the exact, case-sensitive name counts: a trailing blank, a mere prefix such as AGENT_BIN,
// or null is refused.
TEST(Utilities, IsSubstituteAllowed) {
    for (const char *name : {"AGENT_BIN_DIR", "AGENT_ETC_DIR", "AGENT_LIB_DIR", "BRENLOW_HOME", "BRENLOWHOME"})
        EXPECT_TRUE(isSubstituteAllowed(name)) << name;
    for (const char *name : {"HOME", "agent_bin_dir", "AGENT_BIN_DIR ", "AGENT_BIN", "", "PATH"})
        EXPECT_FALSE(isSubstituteAllowed(name)) << name;
    EXPECT_FALSE(isSubstituteAllowed(nullptr));
}

TEST_F(WithConfigMap, SubstituteEnvVars) {
    set("AGENT_BIN_DIR", "/opt/agent/bin");
    set("AGENT_ETC_DIR", "/etc/agent");
    set("DB_HOST", "db.local");
    set("HOME", "/root");
    // Without allowAll a name off the permitted list is replaced by nothing, even if it is set. A
    // reference must close on its own line, otherwise it stays as written. The name runs to the
    // first closing brace: "${A${B}}" asks for "A${B", which is unset, and leaves the last brace.
    // Text that contains a line end gets a final one if it lacks it; a single line without one
    // stays as it is.
    struct Case {
        const char *text;
        bool allowAll;
        const char *result;
    } cases[] = {
        {"${AGENT_BIN_DIR}/x", false, "/opt/agent/bin/x"},
        {"${HOME}/x", false, "/x"},
        {"${HOME}/x", true, "/root/x"},
        {"a ${X", false, "a ${X"},
        {"a\nb", false, "a\nb\n"},
        {"a\n\nb\n", false, "a\n\nb\n"},
        {"\n", false, "\n"},
        {"", false, ""},
        {"${AGENT_BIN_DIR}:${AGENT_ETC_DIR}/${AGENT_BIN_DIR}", false, "/opt/agent/bin:/etc/agent//opt/agent/bin"},
        {"${UNSET_ONE}|${DB_HOST}", true, "|db.local"},
        {"${A${B}}", true, "}"},
        {"$AGENT_BIN_DIR {x}", false, "$AGENT_BIN_DIR {x}"},
        {"${AGENT_ETC_DIR\n}", false, "${AGENT_ETC_DIR\n}\n"},
        {"x ${AGENT_ETC_DIR} ${oops\ny ${AGENT_ETC_DIR}", false, "x /etc/agent ${oops\ny /etc/agent\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(takenText(Utilities::substituteEnvVars(c.text, nullptr, nullptr, c.allowAll)), c.result)
            << "[" << c.text << "] allowAll " << c.allowAll;
    EXPECT_EQ(Utilities::substituteEnvVars(nullptr, nullptr, nullptr, true), nullptr);
}

TEST_F(WithConfigMap, SubstituteEnvVarsOfASubnode) {
    ASSERT_EQ(configMap->addSection("DB", "db01"), 1);
    ASSERT_EQ(configMap->addSection("DB", "db02"), 2);
    // Index 1 is db01, as returned by addSection above. Index 0 holds the default of the whole
    // type, which serves db02, since it has no PORT of its own, and also unknown subnodes.
    configMap->setSubnodeProperty("DB", 1, "PORT", "5001", false);
    configMap->setSubnodeProperty("DB", 0, "PORT", "5000", false);
    set("PORT", "80");
    set("NAME_ONLY_PLAIN", "plain");
    // The search goes from the subnode's own value to the type's default to the plain property.
    // NAME_ONLY_PLAIN is set only as a plain property, so it comes out as "plain" in every case.
    struct Case {
        const char *type, *key;
        const char *result;
    } cases[] = {
        {"DB", "db01", "5001 plain"}, // the subnode's own value
        {"DB", "db02", "5000 plain"}, // the type's default
        {"DB", "db99", "5000 plain"}, // an unknown subnode: the default
        {nullptr, "db01", "80 plain"}, // both are needed for the subnode
        {"DB", nullptr, "80 plain"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(takenText(Utilities::substituteEnvVars("${PORT} ${NAME_ONLY_PLAIN}", c.type, c.key, true)), c.result)
            << (c.type ? c.type : "null") << "/" << (c.key ? c.key : "null");
}

TEST_F(WithConfigMap, SubstitutedSecretsStayOutOfTheTrace) {
    TempDir dir;
    const std::string keyFile = dir / "agent.key";
    writeFile(keyFile, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
    chmod(keyFile.c_str(), 0600);
    setenv("CRY_KEY_FILE", keyFile.c_str(), 1);
    char *encrypted = nullptr;
    int length = 0;
    // 10 is the length of the plain text without its NUL. The call allocates the output buffer,
    // which goes back through CRY_Free, and the stored property is cut to the returned length.
    ASSERT_EQ(CRY_Encrypt("s3cret-one", 10, &encrypted, &length, "AES256", "keyfile"), CRY_OK) << CRY_LastError();
    set("DB_PASSWORD", std::string(encrypted, static_cast<size_t>(length)).c_str());
    CRY_Free(encrypted);
    set("API_TOKEN", "s3cret-two");
    // Passing true here is what makes the trace show xxx for API_TOKEN. DB_PASSWORD needs no such
    // call: its value is stored encrypted.
    configMap->setTraceableValue("API_TOKEN", true);
    set("DB_USER", "visible-user");

    const std::string trace = dir / "trace.log";
    char *before = TRC1_Query();
    // Tracing goes to a file in the temporary directory and is on only around the one call under
    // test.
    ASSERT_EQ(TRC1_Set(("(UNIT:utilities DETAIL) > " + trace).c_str()), 0);
    std::string result =
        takenText(Utilities::substituteEnvVars("u=${DB_USER} p=${DB_PASSWORD} t=${API_TOKEN}", nullptr, nullptr, true));
    TRC1_Restore();
    free(before);

    EXPECT_EQ(result, "u=visible-user p=s3cret-one t=s3cret-two");
    const std::string traced = fileText(trace);
    // This check also proves that the trace line was written. Without it the search for "s3cret"
    // below would succeed on an empty or missing file.
    EXPECT_NE(traced.find("Result after substituting variables: u=visible-user p=xxx t=xxx"), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("s3cret"), std::string::npos) << traced;
    unsetenv("CRY_KEY_FILE");
}

TEST_F(WithConfigMap, ASubnodesMaskedValueStaysOutOfTheTrace) {
    ASSERT_EQ(configMap->addSection("DB", "db01"), 1);
    // The last argument marks the value as masked. One masked value sits on the subnode and one on
    // the type's default, so both ways of finding a value are covered.
    configMap->setSubnodeProperty("DB", 1, "PASS", "own-s3cret", true);
    configMap->setSubnodeProperty("DB", 0, "TOKEN", "default-s3cret", true);
    TempDir dir;
    const std::string trace = dir / "trace.log";
    ASSERT_EQ(TRC1_Set(("(UNIT:utilities DETAIL) > " + trace).c_str()), 0);
    std::string result = takenText(Utilities::substituteEnvVars("p=${PASS} t=${TOKEN}", "DB", "db01", true));
    TRC1_Restore();
    EXPECT_EQ(result, "p=own-s3cret t=default-s3cret");
    const std::string traced = fileText(trace);
    EXPECT_NE(traced.find("p=xxx t=xxx"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("s3cret"), std::string::npos) << traced;
}

TEST(Utilities, AddPropertyNames) {
    List list;
    // Names are appended in order of appearance and duplicates are kept. "${open" does not close
    // on its line and adds nothing, while "${}" adds an empty name.
    Utilities::addPropertyNames("${A}/${B}\n${A} ${open\n${C}x${}", &list);
    std::vector<std::string> names;
    for (int i = 0; i < list.getCount(); ++i) names.push_back(takenText(static_cast<char *>(list.get(i))));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "A", "C", ""}));
    Utilities::addPropertyNames(nullptr, &list);
    // The names were freed by takenText, but the list still holds their pointers, so only the
    // count may be looked at here.
    EXPECT_EQ(list.getCount(), 5);
}

// ---- key=value files and file-name matches -------------------------------------------------

TEST(Utilities, FindKeyValueInFile) {
    TempDir dir;
    struct Case {
        const char *label;
        // A std::string, because two cases contain a NUL at which a plain C string would end.
        // Their explicit lengths count it: 7 + 1 + 19 + 17 = 44 for the first. They must be
        // adjusted whenever the text changes.
        std::string content;
        const char *value; // null: no match
    } cases[] = {
        {"blanks around the =", "  SubnodeName = db01\r\n", "db01"},
        {"plain", "SubnodeName=db01\n", "db01"},
        {"longer key is another key", "SubnodeNameX=wrong\nSubnodeName=right\n", "right"},
        {"only a longer key", "SubnodeNameX=wrong\n", nullptr},
        {"line without =", "SubnodeName db01\nSubnodeName=later\n", "later"},
        {"first wins", "SubnodeName=one\nSubnodeName=two\n", "one"},
        {"empty value", "SubnodeName=\n", ""},
        {"value keeps its own =", "SubnodeName=a=b \n", "a=b "},
        {"case matters", "subnodename=low\n", nullptr},
        {"no final line end", "x=1\nSubnodeName=\tlast", "last"},
        {"key inside a long line", std::string(1500, 'v') + "SubnodeName=hidden\nSubnodeName=" +
                                       std::string(2000, 'w') + "\n",
         nullptr},
        {"empty file", "", nullptr},
        {"a NUL ends a line's text", std::string("Other=1\0SubnodeName=hidden\nSubnodeName=next\n", 44), "next"},
        {"a NUL does not join lines", std::string("Sub\0x\nSubnodeName=own\n", 22), "own"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir / "file.conf";
        writeFile(path, c.content);
        std::string got = takenText(Utilities::findKeyValueInFile("SubnodeName", path.c_str()));
        // This case is picked out by its label, so the two strings must stay the same; its null in
        // the table is not the expectation. The key after 1500 characters does not start a line
        // and must not match, and the 2000-character value must come back uncut. Reading in
        // fixed-size pieces could break either.
        if (std::string(c.label) == "key inside a long line")
            EXPECT_EQ(got, std::string(2000, 'w')) << "a line is read whole";
        else
            EXPECT_EQ(got, c.value ? c.value : "<null>");
    }
    EXPECT_EQ(Utilities::findKeyValueInFile("SubnodeName", (dir / "missing").c_str()), nullptr);
}

TEST(Utilities, CheckRegexMatch) {
    // With replace set, the result is the first group, wherever in the text the match lies;
    // without it, the whole text. A pattern without a group has its match removed from the text
    // instead.
    struct Case {
        const char *pattern, *text;
        bool replace;
        const char *result; // null: no match
    } cases[] = {
        {"(.*)\\.conf", "db01.conf", true, "db01"},
        {"(.*)\\.conf", "db01.conf", false, "db01.conf"},
        {"(.*)(\\.conf)", "db01.conf", true, "db01"},
        {"profile_(\\w+)\\.cfg", "old.profile_web2.cfg.bak", true, "web2"},
        {"\\.conf$", "db01.conf", true, "db01"}, // no group: the match is cut out
        {"(.*)\\.conf", "db01.txt", true, nullptr},
        {"(x)?conf", "db.conf", true, ""}, // the group took no part
        {"(\xc3\xa9.)", "caf\xc3\xa9s", true, "\xc3\xa9s"},
    };
    for (const Case &c : cases) {
        RegExPattern pattern{ZRB::String(c.pattern)};
        // The caller owns the returned key. Null means no match and is different from an empty
        // key, which an unused group produces.
        std::unique_ptr<ZRB::String> key(checkRegexMatch(c.text, &pattern, c.replace));
        EXPECT_EQ(key ? std::string(key->c_str()) : "<null>", c.result ? c.result : "<null>")
            << c.pattern << " on " << c.text << " replace " << c.replace;
    }
}

// ---- directory walk ------------------------------------------------------------------------

std::multiset<std::string> takeKeys(List &list) {
    // The order in which a directory is read is not fixed, so keys are compared as a sorted set. A
    // multiset still shows a file that was visited twice.
    std::multiset<std::string> keys;
    for (int i = 0; i < list.getCount(); ++i) {
        auto *key = static_cast<ZRB::String *>(list.get(i));
        keys.insert(key->c_str());
        delete key;
    }
    // The strings are deleted above, so the list must forget their pointers before the next walk
    // appends to it.
    list.clear();
    return keys;
}

// Gives each test a small tree with three ways to get a key. db01.conf has no SubnodeName line and
// is named after its file, db02.conf names itself, and db03.conf has only a longer, similar key,
// so its file name counts. readme.txt does not match the pattern.
class DirectoryWalk : public WithConfigMap {
protected:
    void SetUp() override {
        WithConfigMap::SetUp();
        mkdir((dir / "sub").c_str(), 0755);
        mkdir((dir / "sub/deeper").c_str(), 0755);
        writeFile(dir / "db01.conf", "Port=1\n");
        writeFile(dir / "sub/db02.conf", "  SubnodeName = named02\r\n");
        writeFile(dir / "sub/deeper/db03.conf", "SubnodeNameX=not-a-name\n");
        writeFile(dir / "sub/readme.txt", "");
    }
    TempDir dir;
    RegExPattern pattern{ZRB::String("(.*)\\.conf")};
    List list;
};

TEST_F(DirectoryWalk, FindsKeysAndAddsSubnodes) {
    int rc = Utilities::findMatchingFilesInDirectoryTree(dir.path().c_str(), &pattern, &list, true, "DB",
                                                          "DB_CONFIG_FILE");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(takeKeys(list), (std::multiset<std::string>{"db01", "named02", "db03"}));
    // Each subnode must carry the full path of the file it came from, stored under the property
    // name given to the walk. For named02 that path still says db02.conf.
    for (auto [key, file] : std::map<std::string, std::string>{
             {"db01", "/db01.conf"}, {"named02", "/sub/db02.conf"}, {"db03", "/sub/deeper/db03.conf"}}) {
        char *property = getSubnodeConfigurationProperty("DB_CONFIG_FILE", "DB", key.c_str(), false);
        EXPECT_EQ(takenText(property), dir.path() + file) << key;
    }
    EXPECT_EQ(configMap->getHighestSubnodeIndex("DB"), 3);

    // A second walk finds the same keys and adds no subnode twice.
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree(dir.path().c_str(), &pattern, &list, true, "DB",
                                                          "DB_CONFIG_FILE"),
              0);
    // Three and not six, because takeKeys emptied the list after the first walk.
    EXPECT_EQ(takeKeys(list).size(), 3u);
    EXPECT_EQ(configMap->getHighestSubnodeIndex("DB"), 3);

    // Without the replace flag the key is the whole name; without a type nothing is added.
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree(dir.path().c_str(), &pattern, &list, false, nullptr,
                                                          nullptr),
              0);
    // A SubnodeName line inside the file wins over the file name whether or not the replace flag
    // is set, so named02 is unchanged.
    EXPECT_EQ(takeKeys(list), (std::multiset<std::string>{"db01.conf", "named02", "db03.conf"}));
}

TEST_F(DirectoryWalk, LinksLoopsAndOddEntries) {
    ASSERT_EQ(symlink("..", (dir / "sub/deeper/up").c_str()), 0);        // a loop
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "sub/top").c_str()), 0); // another one
    ASSERT_EQ(symlink("nowhere.conf", (dir / "dangling.conf").c_str()), 0);
    ASSERT_EQ(symlink("db01.conf", (dir / "alias.conf").c_str()), 0);      // a link to a file counts
    ASSERT_EQ(mkfifo((dir / "pipe.conf").c_str(), 0644), 0);               // must not block the walk
    TempDir other;
    writeFile(other / "db09.conf", "");
    ASSERT_EQ(symlink(other.path().c_str(), (dir / "sub/elsewhere").c_str()), 0); // not a loop

    int rc = Utilities::findMatchingFilesInDirectoryTree(dir.path().c_str(), &pattern, &list, true, nullptr, nullptr);
    EXPECT_EQ(rc, 0) << "a dangling link is skipped, not an error";
    // The loops add no second copy of a key, and db09 comes from a directory outside the tree.
    // pipe.conf and dangling.conf fit the pattern but yield nothing.
    EXPECT_EQ(takeKeys(list), (std::multiset<std::string>{"db01", "alias", "named02", "db03", "db09"}));
}

TEST_F(DirectoryWalk, DirectoriesThatCannotBeOpened) {
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree((dir / "missing").c_str(), &pattern, &list, true, nullptr,
                                                          nullptr),
              ENOENT);
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree((dir / "db01.conf").c_str(), &pattern, &list, true,
                                                          nullptr, nullptr),
              ENOTDIR);
    EXPECT_EQ(list.getCount(), 0);

    // A sub-directory the walk may not read is reported, and the rest is still walked.  Root
    // reads everything, so the walk runs as an unprivileged user.
    mkdir((dir / "sub/locked").c_str(), 0755);
    writeFile(dir / "sub/locked/db04.conf", "");
    chmod((dir / "sub/locked").c_str(), 0);
    ChildResult r = inChild([&](std::string &out) {
        // All three user IDs are changed, so the child cannot return to root. An ordinary user
        // needs no change, since mode 0 shuts out the owner too. Exit code 2 makes the assertion
        // in the parent fail.
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 2;
        int rc = Utilities::findMatchingFilesInDirectoryTree(dir.path().c_str(), &pattern, &list, true, nullptr,
                                                              nullptr);
        out = std::to_string(rc);
        // The list filled here is the child's copy, so its keys travel back as text. The multiset
        // sorts them, which gives the output a fixed order.
        for (const std::string &key : takeKeys(list)) out += " " + key;
        return 0;
    });
    ASSERT_EQ(r.exitCode, 0);
    // The error of the locked directory is the return value although the other keys were still
    // collected; db04 lies behind the lock and is absent.
    EXPECT_EQ(r.output, std::to_string(EACCES) + " db01 db03 named02");
}

TEST_F(DirectoryWalk, NamesThatDoNotConvertAreRejected) {
    // The walk converts the UTF-8 directory name to the native code page (UTF-8 here): a
    // broken name must not be cut into another, existing directory.
    const std::string broken = dir.path() + "/sub\xff";
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree(broken.c_str(), &pattern, &list, true, nullptr, nullptr),
              EILSEQ);
    EXPECT_EQ(list.getCount(), 0);
    // A file whose name is not valid in the native code page is passed over.
    writeFile(dir / "sub/bad\xff.conf", "");
    EXPECT_EQ(Utilities::findMatchingFilesInDirectoryTree((dir / "sub").c_str(), &pattern, &list, true, nullptr,
                                                          nullptr),
              0);
    EXPECT_EQ(takeKeys(list), (std::multiset<std::string>{"named02", "db03"}));
}

// ---- process priority ----------------------------------------------------------------------

TEST(Utilities, ProcessPriority) {
    // In a child, so the test process keeps its own priority.
    ChildResult r = inChild([](std::string &out) {
        int raised = Utilities::setPriority(5);
        int atFive = Utilities::getPriority();
        // Root is given up between the two changes: root could lower the value again, and the
        // refusal would never be seen.
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 2;
        errno = 0;
        int lowered = Utilities::setPriority(0); // only a privileged process may lower it
        // Saved at once, before the string building and the getPriority call below can change
        // errno.
        int lowerErrno = errno;
        out = std::to_string(raised) + " " + std::to_string(atFive) + " " + std::to_string(lowered) + " " +
              std::to_string(lowerErrno == EACCES || lowerErrno == EPERM) + " " +
              std::to_string(Utilities::getPriority());
        return 0;
    });
    ASSERT_EQ(r.exitCode, 0);
    // In order: raising succeeded, 5 was read back, lowering was refused, the error was a
    // permission error, and the value is still 5.
    EXPECT_EQ(r.output, "0 5 -1 1 5");
}

// ---- host names ----------------------------------------------------------------------------

// Answers A queries for the names it knows with a record the host look-up does not take (a
// TXT record), so that only the resolver's own search can find the name; NXDOMAIN otherwise.
class DnsResponder {
public:
    // Binds to loopback port 53 and starts the serving thread only if that worked, so the caller
    // has to ask ok() before relying on answers.
    explicit DnsResponder(std::set<std::string> names) : names_(std::move(names)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        // Receiving gives up after 100000 microseconds, a tenth of a second, so an idle thread
        // notices stop_ soon and the destructor does not wait forever.
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~DnsResponder() {
        // The order matters: the thread is told to stop and joined before the socket is closed, so
        // it never uses a closed or reused descriptor.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void serve() {
        unsigned char q[512];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            // The shortest possible query has a 12-byte header, one byte for an empty name and
            // four for type and class. A timeout returns -1 and also lands here, which leads back
            // to the check of stop_.
            if (n < 17) continue;
            // The question name: labels from byte 12 on.
            std::string name;
            size_t p = 12;
            // Each label is a length byte followed by that many characters, and a zero byte ends
            // the name: 3 web 7 example 4 test 0 becomes web.example.test. The min keeps a false
            // length from reading past the datagram.
            while (p < static_cast<size_t>(n) && q[p] != 0) {
                size_t len = q[p];
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char *>(q) + p + 1, std::min(len, static_cast<size_t>(n) - p - 1));
                p += len + 1;
            }
            // p stands on the zero byte; one step passes it and four more pass type and class. For
            // web.example.test p is 29 and the question ends at 34.
            size_t questionEnd = p + 5;
            if (questionEnd > static_cast<size_t>(n)) continue;
            // Starting from the query keeps its ID and question, by which the resolver recognises
            // the reply. Whatever followed the question is dropped, so the record counts are
            // rewritten below.
            std::string reply(reinterpret_cast<char *>(q), questionEnd);
            bool known = names_.count(name) > 0;
            // 0x81 marks a response with recursion desired. The next byte says recursion
            // available, with code 0 for success or 3 for a name that does not exist.
            reply[2] = static_cast<char>(0x81);
            reply[3] = static_cast<char>(known ? 0x80 : 0x83);
            reply[6] = 0;
            reply[7] = known ? 1 : 0;
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (known) {
                const std::string text = "discovery";
                // The name is a pointer to offset 12, the question's own name; then come type 16
                // (TXT), class 1 (IN) and a lifetime of 60 seconds. The last zero is the high byte
                // of the data length. Its low byte is added below as 10: one length byte plus the
                // nine letters of "discovery".
                const char answer[] = {'\xc0', '\x0c', 0, 16, 0, 1, 0, 0, 0, 60, 0};
                reply.append(answer, sizeof answer);
                reply += static_cast<char>(text.size() + 1);
                reply += static_cast<char>(text.size());
                reply += text;
            }
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
        }
    }

    std::set<std::string> names_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// In a private mount and network namespace: our own hosts file and resolver configuration,
// the loopback interface up and the responder on 127.0.0.1:53.  No query leaves the machine.
bool enterPrivateResolver(const TempDir &dir) {
    // Needs privileges that a test run may lack; returning false leads to a skipped test.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    // Must come before the bind mounts. Where the root mount is shared, they would otherwise
    // spread to the system's own namespace and replace its real files in /etc.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    writeFile(dir / "hosts", "127.0.0.1 localhost\n"
                             "10.1.2.3 db01.example.test db01\n"
                             "10.1.2.4 app02 app02x app02.corp.test\n"
                             "10.1.2.5 plain\n");
    writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\nsearch example.test\noptions timeout:5 attempts:3\n");
    writeFile(dir / "nsswitch.conf", "hosts: files dns\n");
    for (const char *file : {"hosts", "resolv.conf", "nsswitch.conf"})
        if (mount((dir / file).c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    return up;
}

TEST(Utilities, FullyQualifiedHostName) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string longName(300, 'h');
    ChildResult r = inChild([&](std::string &out) {
        if (!enterPrivateResolver(dir)) return kNoNamespace;
        // Created only after the namespace is entered, so port 53 belongs to the private loopback
        // and cannot clash with a resolver on the machine.
        DnsResponder dns({"web.example.test"});
        if (!dns.ok()) return kNoNamespace;
        auto lookup = [](const std::string &name) {
            char buffer[256];
            // The fill makes a missing terminator visible: stray Z characters would follow the
            // name, and strnlen keeps the read inside the 256 bytes.
            memset(buffer, 'Z', sizeof buffer);
            int rc = getfqhostname(name.c_str(), buffer);
            return std::to_string(rc) + ":" + std::string(buffer, strnlen(buffer, sizeof buffer));
        };
        for (const char *name : {"db01", "app02", "plain", "web", "nowhere", "localhost"})
            out += std::string(name) + "=" + lookup(name) + "\n";
        std::string cut = lookup(longName);
        // A 256-byte buffer holds 255 characters and the NUL, so a 300-character name is cut to
        // 255. With the "0:" in front that makes the 257 expected below.
        const bool cutRight = cut == "0:" + longName.substr(0, 255);
        out += "long=" + std::to_string(cut.size()) + (cutRight ? " cut" : " wrong") + "\n";

        // Concurrent calls give the same answers.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        // Eight threads make ten rounds of three look-ups, 240 in all, through the hosts file, the
        // search list and the fallback to the name itself. State shared between calls would show
        // up as a mixed or wrong answer.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    if (lookup("db01") != "0:db01.example.test") ++wrong;
                    if (lookup("web") != "0:web.example.test") ++wrong;
                    if (lookup("plain") != "0:plain") ++wrong;
                }
            });
        for (std::thread &t : threads) t.join();
        out += "concurrent wrong=" + std::to_string(wrong.load()) + "\n";
        return 0;
    });
    if (r.exitCode == kNoNamespace) GTEST_SKIP() << "no private network and mount namespace here";
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "db01=0:db01.example.test\n"  // the canonical name
                        "app02=0:app02.corp.test\n"   // the first alias with the pattern
                        "plain=0:plain\n"             // nothing better: the name itself
                        "web=0:web.example.test\n"    // the resolver's search list
                        "nowhere=0:nowhere\n"
                        "localhost=0:localhost\n"
                        "long=257 cut\n"
                        "concurrent wrong=0\n");
}

// ---- dynamic loading -----------------------------------------------------------------------

TEST(Utilities, LoadLibrary) {
    void *handle = Utilities::loadLibrary("libm.so.6");
    ASSERT_NE(handle, nullptr) << Utilities::getLoadMsg();
    EXPECT_NE(Utilities::getLibSymbol(handle, "cos"), nullptr);
    EXPECT_EQ(Utilities::getLibSymbol(handle, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(Utilities::getLibSymbol(nullptr, "cos"), nullptr);
    dlclose(handle);
    EXPECT_EQ(Utilities::loadLibrary("/nonexistent/libnothing.so"), nullptr);
    // The message belongs to the latest failed load, so it is read right after that load and
    // before the next one.
    EXPECT_NE(std::string(Utilities::getLoadMsg()).find("libnothing"), std::string::npos);
    EXPECT_EQ(Utilities::loadLibrary(""), nullptr);
}

} // namespace
