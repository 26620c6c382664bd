// The trace file's bound: the file moves to NAME.1 when a line would take it past the bound,
// lines stay whole and in order across the move with many threads and several processes
// writing, one older file only, the setting of the bound, and the places the trace cannot go.
#include "trace_lines.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace ywnbound {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long long sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> namesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What the files hold, oldest first: per writer and thread the line numbers in the order
// found.  A line that is not a whole trace line of the writers, and a thread whose numbers do
// not follow one another, are failures.  Lines of the facility's own are passed over.
using Numbers = std::map<std::pair<int, int>, std::vector<int>>;

Numbers readWritten(const std::vector<std::string> &paths) {
    static const std::regex whole(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] \S+:\d+ (writer (\d+) thread (\d+) line (\d+) x*)$)");
    Numbers found;
    for (const std::string &path : paths) {
        std::istringstream in(slurp(path));
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("writer ") == std::string::npos) continue;
            std::smatch m;
            if (!std::regex_match(line, m, whole) || m[1].length() != static_cast<long>(kTraceLineBody)) {
                ADD_FAILURE() << path << ": not a whole line: " << line;
                continue;
            }
            found[{std::stoi(m[2]), std::stoi(m[3])}].push_back(std::stoi(m[4]));
        }
    }
    for (const auto &[who, numbers] : found)
        for (size_t i = 1; i < numbers.size(); ++i)
            if (numbers[i] != numbers[i - 1] + 1) {
                ADD_FAILURE() << "writer " << who.first << " thread " << who.second << ": line " << numbers[i]
                              << " follows line " << numbers[i - 1];
                break;
            }
    return found;
}

// Standard error into a file while it lives.
class StandardErrorTo {
public:
    explicit StandardErrorTo(const std::string &path) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StandardErrorTo() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StandardErrorTo(const StandardErrorTo &) = delete;
    StandardErrorTo &operator=(const StandardErrorTo &) = delete;

private:
    int saved_ = -1;
};

class TraceBound : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "ywn_bound.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/trace.log";
    }
    void TearDown() override {
        unsetenv("YWN_TRC1_MAXBYTES");
        TRC1_Set("");
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }
    // The trace to path at the error class, with the bound setting given ("" leaves it unset).
    void traceTo(const std::string &bound, const std::string &path) {
        if (bound.empty())
            unsetenv("YWN_TRC1_MAXBYTES");
        else
            setenv("YWN_TRC1_MAXBYTES", bound.c_str(), 1);
        ASSERT_EQ(TRC1_Set(("ERROR > " + path).c_str()), 0);
    }

    std::string dir_, path_;
};

TEST_F(TraceBound, TheFileMovesToDotOneAtTheBoundAndLinesStayWholeAndInOrder) {
    // A trace line here is about 150 bytes: 96 KiB pass 64 KiB once, 120 KiB pass 4 KiB often.
    struct Case {
        long long bound;
        int threads, lines;
        bool everyLineKept; // one move only: the two files hold every line
    } cases[] = {{65536, 4, 160, true}, {4096, 4, 200, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        std::filesystem::remove_all(path_);
        std::filesystem::remove_all(path_ + ".1");
        traceTo(std::to_string(c.bound), path_);
        writeTraceLines(0, c.threads, c.lines);
        TRC1_Set("");
        EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"trace.log", "trace.log.1"}));
        EXPECT_LE(sizeOf(path_), c.bound);
        EXPECT_LE(sizeOf(path_ + ".1"), c.bound);
        // Moved when the next line would not fit, not before.
        EXPECT_GT(sizeOf(path_ + ".1"), c.bound - 200);
        Numbers found = readWritten({path_ + ".1", path_});
        if (c.everyLineKept) {
            EXPECT_EQ(found.size(), static_cast<size_t>(c.threads));
        }
        bool someThreadEnds = false;
        for (const auto &[who, numbers] : found) {
            if (c.everyLineKept) {
                EXPECT_EQ(numbers.size(), static_cast<size_t>(c.lines)) << "thread " << who.second;
                EXPECT_EQ(numbers.front(), 0) << "thread " << who.second;
            }
            someThreadEnds = someThreadEnds || numbers.back() == c.lines - 1;
        }
        EXPECT_TRUE(someThreadEnds) << "the newest lines are in the files";
    }
}

TEST_F(TraceBound, SeveralProcessesTraceIntoOneFile) {
    // Three processes of two threads each, 1200 lines of about 150 bytes into a 16 KiB bound.
    const std::string bound = "16384";
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "YWN_", 4) != 0) env.emplace_back(*e);
    env.push_back("YWN_TRC1=ERROR > " + path_);
    env.push_back("YWN_TRC1_MAXBYTES=" + bound);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<pid_t> pids;
    for (int w = 1; w <= 3; ++w) {
        std::vector<std::string> args = {YWN_TRACE_WRITER, std::to_string(w), "2", "200"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"trace.log", "trace.log.1"}));
    // A process may write one line into a file another one has just moved or filled.
    EXPECT_LE(sizeOf(path_), std::stoll(bound) + 3 * 200);
    EXPECT_LE(sizeOf(path_ + ".1"), std::stoll(bound) + 3 * 200);
    Numbers found = readWritten({path_ + ".1", path_});
    EXPECT_FALSE(found.empty());
    EXPECT_GT(sizeOf(path_) + sizeOf(path_ + ".1"), std::stoll(bound));
}

TEST_F(TraceBound, ABadSettingGivesTheDefaultBoundWithOneErrorLine) {
    struct Case {
        const char *value;
        bool bad;
    } cases[] = {{"abc", true},  {"-8192", true},  {"4095", true}, {"0", true},       {"12k", true},
                 {"+8192", true}, {"99999999999999999999", true}, {" 8192 ", false}, {"", false}};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("YWN_TRC1_MAXBYTES=") + c.value);
        const std::string path = dir_ + "/case" + std::to_string(i++) + ".log";
        traceTo(c.value, path);
        writeTraceLines(0, 1, 100); // some 15 KB
        TRC1_Set("");
        const std::string text = slurp(path);
        const std::string said = std::string("YWN_TRC1_MAXBYTES=") + c.value + " is no whole number of bytes";
        EXPECT_EQ(count(text, said), c.bad ? 1u : 0u) << text.substr(0, 600);
        if (c.bad) {
            EXPECT_NE(text.find("the trace file is kept within 33554432 bytes"), std::string::npos);
        }
        // 8192 bytes move the file; the default of 32 MiB does not.
        const bool moved = std::string(c.value) == " 8192 ";
        EXPECT_EQ(sizeOf(path + ".1") > 0, moved);
        EXPECT_LE(sizeOf(path), moved ? 8192 : 33554432);
        readWritten({path + ".1", path});
    }
}

TEST_F(TraceBound, AFolderItCannotCreateTheFileInGivesStandardError) {
    const std::string errors = dir_ + "/stderr.txt";
    const std::string missing = dir_ + "/missing/trace.log";
    {
        StandardErrorTo redirect(errors);
        traceTo("4096", missing);
        writeTraceLines(0, 2, 5);
        TRC1_Set("");
    }
    const std::string text = slurp(errors);
    EXPECT_EQ(count(text, "cannot open the trace file " + missing + " ("), 1u) << text;
    Numbers found = readWritten({errors});
    ASSERT_EQ(found.size(), 2u) << text;
    for (const auto &[who, numbers] : found) EXPECT_EQ(numbers.size(), 5u);
}

TEST_F(TraceBound, AFileThatCannotMoveGivesStandardErrorAndNoLineIsLost) {
    // NAME.1 is a folder with a file in it: the file cannot be renamed over it.
    ASSERT_EQ(mkdir((path_ + ".1").c_str(), 0700), 0);
    std::ofstream(path_ + ".1/kept") << "kept\n";
    const std::string errors = dir_ + "/stderr.txt";
    {
        StandardErrorTo redirect(errors);
        traceTo("4096", path_);
        writeTraceLines(0, 3, 60); // some 27 KB
        TRC1_Set("");
    }
    const std::string text = slurp(errors);
    EXPECT_EQ(count(text, "cannot rename the trace file " + path_ + " to " + path_ + ".1 ("), 1u) << text;
    EXPECT_LE(sizeOf(path_), 4096);
    Numbers found = readWritten({path_, errors});
    ASSERT_EQ(found.size(), 3u);
    for (const auto &[who, numbers] : found) {
        EXPECT_EQ(numbers.size(), 60u) << "thread " << who.second;
        EXPECT_EQ(numbers.front(), 0);
    }
    EXPECT_EQ(slurp(path_ + ".1/kept"), "kept\n");
}

} // namespace ywnbound
