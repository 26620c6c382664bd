#include "process_helper.h"

#include "agf_control_client.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace e2e {

std::string binDir() { return std::string(PROJECT_BINARY_DIR) + "/bin"; }
std::string libDir() { return std::string(PROJECT_BINARY_DIR) + "/lib"; }
std::string sourceDir() { return PROJECT_SOURCE_DIR; }

namespace {

// The folders a test process made: removed when it ends with every test passed, kept for a
// look when one failed. Only the process that made them removes them (a forked child that
// exits runs the same handlers).
struct TempDirs {
    std::mutex mutex;
    std::vector<std::string> dirs;
    pid_t owner = getpid();
};

TempDirs &tempDirs() {
    static TempDirs *t = [] {
        auto *made = new TempDirs;
        std::atexit([] {
            TempDirs &d = tempDirs();
            if (getpid() != d.owner || ::testing::UnitTest::GetInstance()->failed_test_count() != 0) return;
            std::lock_guard<std::mutex> lock(d.mutex);
            for (const std::string &dir : d.dirs) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
        return made;
    }();
    return *t;
}

} // namespace

std::string makeTempDir(const std::string &tag) {
    std::string pattern = ::testing::TempDir() + "e2e-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char *dir = mkdtemp(buf.data());
    if (!dir) {
        // Never go on without the folder: paths built on an empty name land in the root.
        std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
        std::abort();
    }
    TempDirs &d = tempDirs();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.dirs.push_back(dir);
    return dir;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

namespace {
Exit decode(int status) {
    Exit e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signaled = true;
        e.signal = WTERMSIG(status);
    }
    return e;
}
} // namespace

Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                 const std::string &workDir) {
    static std::atomic<int> counter{0}; // tests start programs from several threads
    std::string base = workDir + "/proc" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq) all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &[k, v] : env) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> envText;
    for (const auto &[k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &t : envText) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto &a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    // Spawned, not forked: a fork of this (sanitized, large) test process copies its page
    // tables only for the child to drop them at once in exec.  The child starts with no
    // signal blocked (the test runner may block some in its threads) and every one at its
    // default.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &every);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        pid_ = pid;
        return;
    }
    // A program that cannot start ends as a shell reports it (127, the reason on its error
    // output), still as a child of its own, so that pid() always names a real process.
    writeFile(outPath_, "");
    writeFile(errPath_, std::string(args[0]) + ": " + strerror(rc) + "\n");
    pid_ = fork();
    if (pid_ == 0) _exit(127);
    if (pid_ < 0) {
        // No child at all: ended as the shell would say, and never signalled or waited for (a
        // pid of -1 would signal every process, 0 the test's whole process group).
        Exit none;
        none.exited = true;
        none.status = 127;
        exit_ = none;
    }
}

Process::~Process() {
    if (pid_ > 0 && !exit_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool Process::running() {
    if (exit_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_ = decode(status);
        return false;
    }
    return true;
}

Exit Process::wait(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exit_) {
        if (!running()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            Exit e = decode(status);
            e.timedOut = true;
            exit_ = e;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *exit_;
}

void Process::signal(int signo) {
    if (!exit_) kill(pid_, signo);
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

Result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, double seconds) {
    static std::string dir = makeTempDir("run");
    Process p(argv, env, dir);
    Result r;
    r.exit = p.wait(seconds);
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string shellOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Looks often at first and less as the wait grows: most predicates start a control command,
// which under the sanitizers costs tens of milliseconds of processor time, so a long wait (an
// agent's restart, a collection's time-out) looked at twenty times a second took a good part of
// a processor from the other tests.
bool eventually(double seconds, const std::function<bool()> &predicate) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = start; now < deadline; now = Clock::now()) {
        if (predicate()) return true;
        const auto waited = Clock::now() - start;
        const auto interval = waited < std::chrono::seconds(1)   ? std::chrono::milliseconds(50)
                              : waited < std::chrono::seconds(4) ? std::chrono::milliseconds(100)
                                                                 : std::chrono::milliseconds(200);
        std::this_thread::sleep_until(std::min(Clock::now() + interval, deadline));
    }
    return predicate();
}

bool stopWhole(pid_t pid, double seconds) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Every thread's state, the field after the name's closing parenthesis: T once stopped.
        bool stopped = true, any = false;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
            const std::string stat = readFile(entry.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue; // ended meanwhile
            any = true;
            if (stat[close + 2] != 'T') stopped = false;
        }
        if (error) return false;
        if (any && stopped) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

std::vector<Row> parseRows(const std::string &text, bool skipLaterHeaders) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return rows;
    const std::vector<std::string> header = splitTabs(line);
    while (std::getline(in, line)) {
        if (skipLaterHeaders && line.rfind("ORIGINNODE", 0) == 0) continue;
        const std::vector<std::string> cells = splitTabs(line);
        Row row;
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = i < cells.size() ? cells[i] : "";
        rows.push_back(row);
    }
    return rows;
}

// agfctl's own work, run in this process: the same options, request, reply and exit status as
// the program (which is this and main), without a program's start.  The polls of a test start
// thousands of control commands, and a sanitized program's start and exit cost tens of
// milliseconds of processor time each.  The tests that start agfctl as a program go on doing so.
Result agfctl(const std::string &control, const std::vector<std::string> &args, double seconds) {
    Result r;
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE *out = open_memstream(&outText, &outSize);
    FILE *err = open_memstream(&errText, &errSize);
    const auto start = std::chrono::steady_clock::now();
    const int status = out && err ? agf::runControlCommand(args, control.c_str(), out, err,
                                                           std::max(1, static_cast<int>(std::ceil(seconds))))
                                  : 1;
    if (out) fclose(out);
    if (err) fclose(err);
    r.out.assign(outText ? outText : "", outSize);
    r.err.assign(errText ? errText : "", errSize);
    free(outText);
    free(errText);
    if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) {
        // The program would have been killed at the deadline.
        r.exit.timedOut = true;
        r.exit.signaled = true;
        r.exit.signal = SIGKILL;
    } else {
        r.exit.exited = true;
        r.exit.status = status;
    }
    return r;
}

std::string rawControlRequest(const std::string &control, const std::string &bytes, double seconds) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return "connect failed";
    }
    timeval timeout{static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    return reply;
}

bool agentAnswers(const std::string &control, double seconds) {
    // The control socket answers before the loader has registered the tables: an agent is
    // ready once its loader has returned.
    return eventually(seconds, [&] {
        Result r = agfctl(control, {"status"});
        return r.exit.status == 0 && r.out.find("loader\tcalled") != std::string::npos;
    });
}

std::vector<std::string> dataLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    auto split = [](const std::string &l) {
        std::vector<std::string> out;
        std::string cell;
        std::istringstream s(l);
        while (std::getline(s, cell, '\t')) out.push_back(cell);
        return out;
    };
    std::getline(in, line);
    const std::vector<std::string> header = split(line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells = split(line);
        std::string kept;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i < header.size() && (header[i] == "Timestamp" || header[i] == "ORIGINNODE")) continue;
            kept += (kept.empty() ? "" : "\t") + cells[i];
        }
        lines.push_back(kept);
    }
    return lines;
}

std::map<std::string, std::string> agentEnv(const std::string &dir, const std::string &instance,
                                            const std::string &description,
                                            const std::map<std::string, std::string> &extra) {
    std::map<std::string, std::string> env{{"AGENT_REF_FILE", description},
                                           {"AGF_CONTROL", dir + "/agf.sock"},
                                           {"BRENLOWHOME", dir},
                                           {"AGENT_LIB_DIR", libDir()},
                                           {"ZRB_INSTANCE_NAME", instance},
                                           {"YWN_TRC1", "ERROR > " + dir + "/trace.log"}};
    for (const auto &[name, value] : extra) env[name] = value;
    return env;
}

TestAgent::TestAgent(const std::string &dir, const std::string &instance, const std::string &description,
                     const std::map<std::string, std::string> &extra)
    : dir_(dir), control_(dir + "/agf.sock"),
      process_({binDir() + "/cdpagent", "host_" + instance}, agentEnv(dir, instance, description, extra), dir) {}

Exit TestAgent::stop() {
    process_.signal(SIGTERM);
    return process_.wait(30);
}

void killAll(std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        if (pid <= 0) continue; // a fork that failed: -1 would signal every process, 0 the test's group
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pids.clear();
}

std::string shortHost() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string h = host;
    return h.substr(0, h.find('.'));
}

} // namespace e2e
