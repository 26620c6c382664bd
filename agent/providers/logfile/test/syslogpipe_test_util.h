// Helpers of the syslog pipe's tests: a mount namespace of the test's own (unshare --mount,
// an overlay on /etc, tmpfs on /tmp and /run) in which the current test runs again, child
// processes, a FIFO reader, a trace file and the unpacked syslog-ng.
#ifndef AGENT_PROVIDERS_LOGFILE_TEST_SYSLOGPIPE_TEST_UTIL_H
#define AGENT_PROVIDERS_LOGFILE_TEST_SYSLOGPIPE_TEST_UTIL_H

#include "childprocess.h"
#include "nvqemitter_test_util.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace syslogtest {

namespace fs = std::filesystem;
using nvqtest::readFile;
using Clock = std::chrono::steady_clock;

// The test's own folder inside the namespace (on its tmpfs).
inline const std::string kWork = "/tmp/syslogpipe-test";

inline void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

inline bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

inline int countOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

inline constexpr char kNamespaceVariable[] = "SYSLOGPIPE_TEST_SKIP_FILE";
inline int namespaceSkipFd = -1;

// In the namespace: the reason a test skips, for the test outside to report.
inline void noteSkip(const std::string &reason) {
    if (namespaceSkipFd >= 0 && write(namespaceSkipFd, reason.data(), reason.size()) < 0) ADD_FAILURE() << reason;
}

// The folders the test runs from: its sources, its build tree and its own program's folder.
inline std::vector<std::string> runFolders() {
    std::vector<std::string> folders;
#ifdef PROJECT_SOURCE_DIR
    folders.push_back(PROJECT_SOURCE_DIR);
#endif
#ifdef PROJECT_BINARY_DIR
    folders.push_back(PROJECT_BINARY_DIR);
#endif
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) folders.push_back(self.parent_path().string());
    return folders;
}

// Mounts a tmpfs on each of covered; a folder the test runs from that lies beneath one (a
// clone under /tmp) is bound back on top, through a descriptor taken before the tmpfs hid it.
inline std::string mountTmpfsKeepingRunFolders(const std::vector<std::string> &covered) {
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string &folder : runFolders()) {
        std::error_code error;
        std::string real = fs::canonical(folder, error).string();
        bool beneath = false;
        for (const std::string &top : covered) beneath = beneath || real.starts_with(top + "/");
        if (error || !beneath) continue;
        int fd = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) kept.emplace_back(real, fd);
    }
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first.size() < b.first.size(); });
    std::string failure;
    for (const std::string &top : covered)
        if (failure.empty() && mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=1777") != 0)
            failure = "tmpfs on " + top + ": " + strerror(errno);
    for (const auto &[path, fd] : kept) {
        std::error_code error;
        fs::create_directories(path, error);
        std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (failure.empty() && mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            failure = "binding " + path + " back: " + strerror(errno);
        close(fd);
    }
    return failure;
}

inline std::string mountTestFilesystems() {
    std::string tmp = fs::weakly_canonical(fs::temp_directory_path()).string();
    std::vector<std::string> covered = {"/tmp"};
    if (tmp != "/tmp") covered.push_back(tmp);
    if (std::string failure = mountTmpfsKeepingRunFolders(covered); !failure.empty()) return failure;
    fs::create_directories("/tmp/.etc-upper");
    fs::create_directories("/tmp/.etc-work");
    if (mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work") != 0)
        return std::string("an overlay on /etc: ") + strerror(errno);
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) return std::string("tmpfs on /run: ") + strerror(errno);
    if (!fs::is_symlink("/var/run") && mount("tmpfs", "/var/run", "tmpfs", 0, "mode=755") != 0)
        return std::string("tmpfs on /var/run: ") + strerror(errno);
    fs::create_directories(kWork);
    return "";
}

// Whether unshare can make a mount namespace here at all.
inline std::string namespaceProbe() {
    static const std::string reason = [] {
        if (geteuid() != 0) return std::string("needs root for a mount namespace of its own");
        SpawnOptions probe;
        probe.argv = {"unshare", "--mount", "true"};
        probe.stdoutMode = probe.stderrMode = StdioMode::Null;
        SpawnResult started = ChildProcess::spawn(probe);
        if (!started.ok()) return "cannot run unshare: " + started.errorText;
        ChildStatus status = ChildProcess::wait(started.pid);
        if (status.state != ChildStatus::State::Exited || status.exitCode != 0)
            return "unshare --mount fails here (" + status.text() + ")";
        return std::string();
    }();
    return reason;
}

// Outside the namespace: runs the current test again in one and gives false (skip holds the
// reason when it skipped).  Inside: mounts the test's file systems and gives true.
inline bool enterSyslogNamespace(std::string &skip) {
    if (const char *skipFile = getenv(kNamespaceVariable)) {
        namespaceSkipFd = open(skipFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        skip = mountTestFilesystems();
        if (!skip.empty()) {
            skip = "cannot mount the test's file systems: " + skip;
            noteSkip(skip);
            return false;
        }
        return true;
    }
    skip = namespaceProbe();
    if (!skip.empty()) return false;
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "cannot read /proc/self/exe";
        return false;
    }
    char skipPath[] = "/tmp/syslogpipe-skip-XXXXXX";
    int fd = mkstemp(skipPath);
    if (fd >= 0) close(fd);
    SpawnOptions options;
    options.argv = {
        "unshare", "--mount", "--propagation",
        "private", self,      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    setenv(kNamespaceVariable, skipPath, 1);
    SpawnResult child = ChildProcess::spawn(options);
    unsetenv(kNamespaceVariable);
    EXPECT_TRUE(child.ok()) << child.errorText;
    if (child.ok()) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        ChildStatus status = ChildProcess::tryWait(child.pid);
        while (status.state == ChildStatus::State::Running && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = ChildProcess::tryWait(child.pid);
        }
        if (status.state == ChildStatus::State::Running) {
            kill(child.pid, SIGKILL);
            status = ChildProcess::wait(child.pid);
        }
        EXPECT_TRUE(status.state == ChildStatus::State::Exited && status.exitCode == 0)
            << "the test failed in its mount namespace: " << status.text();
    }
    skip = readFile(skipPath);
    unlink(skipPath);
    return false;
}

#define IN_SYSLOG_NAMESPACE()                                                                                          \
    do {                                                                                                               \
        std::string skip_;                                                                                             \
        if (!syslogtest::enterSyslogNamespace(skip_)) {                                                                \
            if (!skip_.empty()) GTEST_SKIP() << skip_;                                                                 \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

#define SKIP_IN_NAMESPACE(reason)                                                                                      \
    do {                                                                                                               \
        std::string reason_ = (reason);                                                                                \
        syslogtest::noteSkip(reason_);                                                                                 \
        GTEST_SKIP() << reason_;                                                                                       \
    } while (0)

// A child process that is ended (SIGKILL) and reaped when it goes, unless reaped before.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string> &argv) {
        SpawnOptions options;
        options.argv = argv;
        options.stdinMode = StdioMode::Null;
        SpawnResult started = ChildProcess::spawn(options);
        EXPECT_TRUE(started.ok()) << started.errorText;
        pid_ = started.pid;
    }
    Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child &operator=(Child &&other) noexcept {
        stop(SIGKILL);
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }
    ~Child() { stop(SIGKILL); }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        ChildStatus status = ChildProcess::tryWait(pid_);
        if (status.state == ChildStatus::State::Running) return true;
        ended_ = status;
        pid_ = -1;
        return false;
    }
    // How the child ended, waiting for it up to the limit.
    ChildStatus awaitEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto deadline = Clock::now() + limit;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended_;
    }
    ChildStatus stop(int signal) {
        if (pid_ > 0) {
            kill(pid_, signal);
            ended_ = ChildProcess::wait(pid_);
            pid_ = -1;
        }
        return ended_;
    }

private:
    pid_t pid_ = -1;
    ChildStatus ended_;
};

inline bool waitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline int runProgram(const std::vector<std::string> &argv) {
    Child child(argv);
    ChildStatus status = child.awaitEnd(std::chrono::milliseconds(5000));
    return status.state == ChildStatus::State::Exited ? status.exitCode : -1;
}

// Sends one message to the daemon's socket.
inline void logTo(const std::string &socket, const std::string &message) {
    EXPECT_EQ(runProgram({"logger", "-u", socket, "-t", "syslogpipe", message}), 0) << message;
}

// Reads a FIFO the way the log engine does, held open for reading and writing so that it
// never sees an end while the daemon restarts.
class FifoReader {
public:
    explicit FifoReader(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd_.get(), 0) << path << ": " << strerror(errno);
    }
    // Everything read so far, once the text holds every part or the limit passed.
    const std::string &readUntil(const std::vector<std::string> &parts,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            bool all = true;
            for (const std::string &part : parts) all = all && text_.find(part) != std::string::npos;
            if (all || Clock::now() > deadline) return text_;
            pollfd reader{fd_.get(), POLLIN, 0};
            if (poll(&reader, 1, 50) > 0) {
                char buffer[4096];
                ssize_t n = read(fd_.get(), buffer, sizeof buffer);
                if (n > 0) text_.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    const std::string &text() const { return text_; }

private:
    UniqueFd fd_;
    std::string text_;
};

// Sends the trace of every class to a file of its own while it lives.
class TraceFile {
public:
    explicit TraceFile(const std::string &path) : path_(path) { EXPECT_EQ(TRC1_Set(("ALL > " + path_).c_str()), 0); }
    ~TraceFile() { TRC1_Restore(); }
    std::string text() const { return readFile(path_); }
    bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }

private:
    std::string path_;
};

// The unpacked syslog-ng (scripts/deps.sh) behind a wrapper named syslog-ng; empty with the
// reason when it is missing.
struct UnpackedSyslogNg {
    std::string missing;
    std::string wrapperDir;
    std::string version; // the module folder's name, e.g. "3.38"
};

inline UnpackedSyslogNg unpackedSyslogNg(const std::string &wrapperDir) {
    UnpackedSyslogNg found;
    const std::string root = std::string(PROJECT_SOURCE_DIR) + "/build-deps/syslog-ng";
    const std::string program = root + "/usr/sbin/syslog-ng";
    if (access(program.c_str(), X_OK) != 0) {
        found.missing = program + " is missing (scripts/deps.sh unpacks syslog-ng-core there)";
        return found;
    }
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(root + "/usr/lib/syslog-ng", error))
        if (entry.is_directory() && !entry.path().filename().empty() && isdigit(entry.path().filename().string()[0]))
            found.version = entry.path().filename().string();
    if (found.version.empty()) {
        found.missing = "the unpacked syslog-ng has no module folder";
        return found;
    }
    fs::create_directories(wrapperDir);
    const std::string wrapper = wrapperDir + "/syslog-ng";
    writeFile(wrapper, "#!/bin/sh\nLD_LIBRARY_PATH=" + root + "/usr/lib/syslog-ng exec " + program +
                           " --module-path=" + root + "/usr/lib/syslog-ng/" + found.version + " \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    found.wrapperDir = wrapperDir;
    SpawnOptions check;
    check.argv = {wrapper, "--version"};
    check.stdoutMode = check.stderrMode = StdioMode::Null;
    SpawnResult started = ChildProcess::spawn(check);
    ChildStatus status = started.ok() ? ChildProcess::wait(started.pid) : ChildStatus{};
    if (status.state != ChildStatus::State::Exited || status.exitCode != 0)
        found.missing = "the unpacked syslog-ng does not run (" + status.text() + "); are its libraries installed?";
    return found;
}

// Puts the wrapper first on PATH while it lives.
class PathFirst {
public:
    explicit PathFirst(const std::string &dir) : saved_(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") {
        setenv("PATH", (dir + ":" + saved_).c_str(), 1);
    }
    ~PathFirst() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

} // namespace syslogtest

#endif
