// What the Java commands' tests share: qvxctl run in a working folder with the fixture
// installation's environment, and the stand-in class's report read back.
#pragma once

#include "ycxtest.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace jctest {

inline std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The stand-in's form of a password: "sha256:" and the digest of its bytes.
inline std::string digest(const std::string &password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), md, &n, EVP_sha256(), nullptr);
    return "sha256:" + toHex(std::string(reinterpret_cast<char *>(md), n));
}

// The stand-in's report (empty when it did not run) and what else the command printed.
struct StandIn {
    bool ran = false;
    std::vector<std::string> args; // each argument, the password as its digest
    std::string cmdline, parentCmdline, classPath, planted, agent, perfData;
    std::vector<std::string> jvmArgs;
};

struct Ran {
    int status = -1;
    std::string out, err, others; // others: the lines of standard output not the stand-in's
    StandIn standIn;
};

inline StandIn readStandIn(const std::string &out, std::string &others) {
    StandIn s;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto value = [&](const char *tag) -> const std::string * {
            static std::string v;
            std::string t = std::string(tag) + " ";
            if (line.compare(0, t.size(), t) != 0) return nullptr;
            v = line.substr(t.size());
            return &v;
        };
        const std::string *v;
        if ((v = value("ARG"))) {
            s.ran = true;
            s.args.push_back(v->compare(0, 7, "sha256:") == 0 ? *v : fromHex(*v));
        } else if ((v = value("CMDLINE"))) {
            s.ran = true;
            s.cmdline = fromHex(*v);
        } else if ((v = value("PARENTCMDLINE"))) {
            s.parentCmdline = fromHex(*v);
        } else if ((v = value("JVMARG"))) {
            s.jvmArgs.push_back(*v);
        } else if ((v = value("CLASSPATH"))) {
            s.classPath = *v;
        } else if ((v = value("PLANTED"))) {
            s.planted = *v;
        } else if ((v = value("AGENT"))) {
            s.agent = *v;
        } else if ((v = value("PERFDATA"))) {
            s.perfData = *v;
        } else {
            others += line + "\n";
        }
    }
    return s;
}

// argv run with the environment's entries replaced or added by env (an empty value removes
// one), input on standard input, in the folder cwd (when given); at most 60 seconds.
inline Ran runProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      const std::string &input, const std::string &cwd) {
    Ran ran;
    std::string dir = ycxtest::tempDir("jcrun");
    std::string outPath = dir + "/out", errPath = dir + "/err", inPath = dir + "/in";
    ycxtest::spill(inPath, input);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> copy = argv;
        std::vector<char *> v;
        for (std::string &a : copy) v.push_back(a.data());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
    ran.out = ycxtest::slurp(outPath);
    ran.err = ycxtest::slurp(errPath);
    ran.standIn = readStandIn(ran.out, ran.others);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    unlink(inPath.c_str());
    rmdir(dir.c_str());
    return ran;
}

// The commands' fixture: a QVXCTL_HOME and a key file of the test's own, the fixture
// installation, the Debian JDK.
class JcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ycxtest::tempDir("jc");
        ycxtest::spill(dir_ + "/key", std::string(64, 'c') + "\n");
        env_ = {{"QVXCTL_HOME", dir_ + "/qvx"},
                {"QVXCTL_PLUGIN_DIR", JC_PLUGIN_DIR},
                {"QVXCTL_MSG_DIR", JC_MSG_DIR},
                {"CRY_KEY_FILE", dir_ + "/key"},
                {"BRENLOWHOME", std::string(JC_FIXTURE) + "/home"},
                {"binArch", "lx8266"},
                {"JAVA_HOME", JC_JAVA_HOME},
                {"LC_ALL", "C.UTF-8"},
                {"ASAN_OPTIONS", "detect_leaks=1:alloc_dealloc_mismatch=1"},
                {"QVXCTL_JVM_MAX_MEMORY", ""},
                {"QVXCTL_JVM_OPTIONS", ""},
                {"JDK_JAVA_OPTIONS", ""},
                {"JAVA_TOOL_OPTIONS", ""},
                {"_JAVA_OPTIONS", ""},
                {"QVX_STANDIN_EXIT", ""}};
    }
    void TearDown() override {
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    Ran run(const std::string &keyword, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &overrides = {}, const std::string &input = "",
            const std::string &cwd = "", const std::vector<std::string> &wrapper = {}) {
        std::map<std::string, std::string> env = env_;
        for (const auto &[k, v] : overrides) env[k] = v;
        std::vector<std::string> argv = wrapper;
        argv.push_back(YCX_QVXCTL);
        argv.push_back(keyword);
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env, input, cwd);
    }
    // `qvxctl portal login` with the arguments and the password.
    void store(const std::vector<std::string> &args, const std::string &password) {
        std::vector<std::string> argv{YCX_QVXCTL, "portal", "login"};
        argv.insert(argv.end(), args.begin(), args.end());
        Ran r = runProgram(argv, env_, password + "\n", "");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string portalFile() const { return dir_ + "/qvx/portal"; }
    // A copy of the fixture installation with the paths (relative to its home) removed.
    std::string installation(const std::string &name, const std::vector<std::string> &without) {
        std::string home = dir_ + "/" + name;
        std::string cp = "cp -r '" + std::string(JC_FIXTURE) + "/home' '" + home + "'";
        EXPECT_EQ(std::system(cp.c_str()), 0);
        for (const std::string &w : without) {
            std::string rm = "rm -rf '" + home + "/" + w + "'";
            EXPECT_EQ(std::system(rm.c_str()), 0);
        }
        return home;
    }
    std::string dir_;
    std::map<std::string, std::string> env_;
};

// What every launch shows: the JVM's command line is the launcher and its argument file
// alone, qvxctl's holds no password, the heap is as expected, the class path has no empty
// element, no agent ran, no class of the working folder loaded, no performance data file.
inline void expectCleanLaunch(const Ran &r, const std::string &password, const std::string &heap) {
    ASSERT_TRUE(r.standIn.ran) << r.out << r.err;
    EXPECT_EQ(r.standIn.cmdline, std::string(JC_JAVA_HOME) + "/bin/java" + std::string("\0@/dev/fd/3\0", 12));
    EXPECT_NE(r.standIn.parentCmdline.find("qvxctl"), std::string::npos);
    if (!password.empty() && password != " ") {
        EXPECT_EQ(r.standIn.cmdline.find(password), std::string::npos);
        EXPECT_EQ(r.standIn.parentCmdline.find(password), std::string::npos) << r.standIn.parentCmdline;
    }
    int heaps = 0;
    for (const std::string &a : r.standIn.jvmArgs) {
        if (a.compare(0, 4, "-Xmx") == 0) {
            ++heaps;
            EXPECT_EQ(a, "-Xmx" + heap + "m");
        }
        EXPECT_EQ(a.find("javaagent"), std::string::npos) << a;
    }
    EXPECT_EQ(heaps, 1);
    const std::string &cp = r.standIn.classPath;
    EXPECT_FALSE(cp.empty());
    EXPECT_NE(cp.front(), ':');
    EXPECT_NE(cp.back(), ':');
    EXPECT_EQ(cp.find("::"), std::string::npos) << cp;
    EXPECT_EQ(r.standIn.agent, "none");
    EXPECT_EQ(r.standIn.planted, "absent");
    EXPECT_EQ(r.standIn.perfData, "none");
}

} // namespace jctest
