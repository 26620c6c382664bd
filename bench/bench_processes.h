// What the process benchmarks share: the extra processes they run against, the CPU-time
// clocks they measure with, ps over the process table as the benchmark to beat, its rows
// against ours, and the programs' main: the process benchmarks run in a PID namespace of
// their own, so that the table holds only the benchmark and its extra processes and other
// processes of a busy machine neither come nor go between the two sides.
#ifndef BENCH_BENCH_PROCESSES_H
#define BENCH_BENCH_PROCESSES_H

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_interleaved.h"
#include "childprocess.h"

namespace bench {

constexpr int kExtraProcesses = 2000;

// Extra processes: children that block on one pipe.  They end when stop() closes the pipe,
// or when the benchmark dies, since they hold no writing end; resize() kills the last ones
// when there are fewer to be.
class Blockers {
public:
    void start(int count) { resize(static_cast<int>(pids_.size()) + count); }
    void resize(int count) {
        if (hold_[1] < 0 && pipe2(hold_, O_CLOEXEC) != 0) return;
        while (static_cast<int>(pids_.size()) > count && count >= 0) {
            kill(pids_.back(), SIGKILL);
            waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
        }
        while (static_cast<int>(pids_.size()) < count) {
            pid_t pid = fork();
            if (pid < 0) {
                perror("fork");
                break;
            }
            if (pid == 0) {
                close(hold_[1]);
                char c;
                while (read(hold_[0], &c, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            pids_.push_back(pid);
        }
    }
    void stop() {
        if (hold_[1] >= 0) close(hold_[1]);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        if (hold_[0] >= 0) close(hold_[0]);
        hold_[0] = hold_[1] = -1;
        pids_.clear();
    }
    size_t count() const { return pids_.size(); }

private:
    int hold_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

// CPU time (user and system) of the calling thread.
inline double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time (user and system) of every reaped child so far.
inline double childrenCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The processes that are not kernel threads (kthreadd, pid 2, and its children): what the
// process provider gives rows for.  Only outside a PID namespace of the program's own: inside
// it the kernel threads are not seen, and pid 2 is one of the extra processes.
inline bool inOwnPidNamespace();
inline bool isKernelThread(int pid, int ppid) { return !inOwnPidNamespace() && (pid == 2 || ppid == 2); }

// One process as both sides show it: ps's columns pid, ppid, vsz, rss, nlwp and args.
struct ProcessRow {
    long ppid = 0;
    unsigned long long vszKb = 0, rssKb = 0, threads = 0;
    std::string args;
    bool operator==(const ProcessRow &o) const {
        return ppid == o.ppid && vszKb == o.vszKb && rssKb == o.rssKb && threads == o.threads && args == o.args;
    }
};
using ProcessTable = std::map<int, ProcessRow>;

// Runs ps over every process but the kernel threads, printing pid, ppid, vsz, rss, nlwp and
// args, to its end.  Returns its rows (its own line left out) and adds the CPU time ps used to
// *cpuSeconds; false with errorText when ps could not be started or did not exit 0.
inline bool runPs(double *cpuSeconds, ProcessTable *rows, std::string *errorText) {
    double before = childrenCpuSeconds();
    SpawnOptions options;
    if (inOwnPidNamespace())
        options.argv = {"ps", "-e", "-o", "pid,ppid,vsz,rss,nlwp,args"};
    else
        options.argv = {"ps", "--ppid", "2", "-p", "2", "--deselect", "-o", "pid,ppid,vsz,rss,nlwp,args"};
    options.stdoutMode = StdioMode::Pipe;
    SpawnResult ps = ChildProcess::spawn(options);
    if (!ps.ok()) {
        *errorText = ps.errorText;
        return false;
    }
    std::string out;
    ChildProcess::readAll(ps.stdoutFd.get(), out);
    const ChildStatus status = ChildProcess::wait(ps.pid);
    *cpuSeconds += childrenCpuSeconds() - before;
    if (status.state != ChildStatus::State::Exited || status.exitCode != 0) {
        *errorText = "ps did not exit 0";
        return false;
    }
    rows->clear();
    size_t line = out.find('\n'); // after the header
    while (line != std::string::npos && line + 1 < out.size()) {
        const size_t next = out.find('\n', line + 1);
        const std::string text = out.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
        line = next;
        int pid = 0, used = 0;
        ProcessRow row;
        if (sscanf(text.c_str(), " %d %ld %llu %llu %llu %n", &pid, &row.ppid, &row.vszKb, &row.rssKb, &row.threads,
                   &used) < 5)
            continue;
        if (pid == ps.pid) continue;
        row.args = text.substr(static_cast<size_t>(used));
        (*rows)[pid] = row;
    }
    return true;
}

// How many processes both sides saw, and in how many of those both gave other values.  In a
// PID namespace of its own the tables must be the same, pid by pid and value by value, but
// for the benchmark's own values (its memory changes as it runs); outside one the pids of
// both must agree but for the processes that started or ended between the two (2 %).
struct SameRows {
    size_t ours = 0, theirs = 0, common = 0, differing = 0;
    int firstDifferent = 0;
    bool same() const {
        if (inOwnPidNamespace()) return common == ours && common == theirs && differing == 0;
        return common * 50 >= ours * 49 && common * 50 >= theirs * 49;
    }
};

inline SameRows compareRows(const ProcessTable &ours, const ProcessTable &theirs) {
    SameRows s;
    s.ours = ours.size();
    s.theirs = theirs.size();
    for (const auto &[pid, row] : ours) {
        auto it = theirs.find(pid);
        if (it == theirs.end()) continue;
        ++s.common;
        if (pid != getpid() && !(row == it->second) && inOwnPidNamespace()) {
            if (s.differing++ == 0) s.firstDifferent = pid;
        }
    }
    return s;
}

inline void reportRows(benchmark::State &state, const SameRows &rows) {
    state.counters["pids_ours"] = static_cast<double>(rows.ours);
    state.counters["pids_ps"] = static_cast<double>(rows.theirs);
    state.counters["pids_common"] = static_cast<double>(rows.common);
    state.counters["rows_differing"] = static_cast<double>(rows.differing);
    if (!rows.same()) {
        const std::string why = rows.differing ? "the two sides gave other values, first for pid " +
                                                     std::to_string(rows.firstDifferent)
                                               : std::string("the two sides saw different processes");
        state.SkipWithError(why.c_str());
    }
}

namespace detail {
inline bool &ownNamespace() {
    static bool own = false;
    return own;
}
inline double &psStartup() {
    static double seconds = 0;
    return seconds;
}
inline pid_t &namespaceChild() {
    static pid_t child = -1;
    return child;
}
inline void forwardSignal(int) {
    // The namespace's first process ignores the signals it has no handler for: end it.
    if (namespaceChild() > 0) kill(namespaceChild(), SIGKILL);
}
inline bool writeFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}
} // namespace detail

inline bool inOwnPidNamespace() { return detail::ownNamespace(); }

// Moves the program into a PID namespace and a mount namespace of its own with its own /proc
// (a user namespace first when it is not root): the calling process waits for the
// namespace's first process, which returns true and carries on.  False, with why, when the
// namespaces cannot be made; the caller then runs where it is.
inline bool enterOwnPidNamespace(std::string *why) {
    if (geteuid() != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0) {
            *why = std::string("unshare(CLONE_NEWUSER): ") + strerror(errno);
            return false;
        }
        detail::writeFile("/proc/self/setgroups", "deny");
        if (!detail::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !detail::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            *why = "cannot map the user into its namespace";
            return false;
        }
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWPID | CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            fprintf(stderr, "cannot mount a /proc of the namespace's own: %s\n", strerror(errno));
            _exit(2);
        }
        detail::ownNamespace() = true;
        return true;
    }
    detail::namespaceChild() = child;
    signal(SIGINT, detail::forwardSignal);
    signal(SIGTERM, detail::forwardSignal);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// A process benchmark program: its benchmarks run with the extra processes there.
inline int runWithExtraProcesses(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Blockers blockers;
    blockers.start(kExtraProcesses);
    fprintf(stderr, "started %zu extra processes\n", blockers.count());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    blockers.stop();
    return 0;
}

// The extra processes of the sized benchmarks, made to the size each asks for.
inline Blockers &sizedBlockers() {
    static Blockers blockers;
    return blockers;
}

// Makes the process table hold `processes` processes: the benchmark and its extra ones.
inline void sizeProcessTable(int processes) { sizedBlockers().resize(std::max(0, processes - 1)); }

// A process benchmark program whose benchmarks each size the table themselves
// (sizeProcessTable), in a PID namespace of its own; without one it says why and fails.
inline int runInOwnPidNamespace(int argc, char **argv) {
    std::string why;
    if (!enterOwnPidNamespace(&why)) {
        fprintf(stderr, "%s: cannot run in a PID namespace of its own (%s); run it as root or allow user "
                        "namespaces (sysctl kernel.unprivileged_userns_clone=1)\n",
                argv[0], why.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // ps's start-up: its CPU over the table of the benchmark alone, before any extra process.
    std::vector<double> startups;
    for (int i = 0; i < 11; ++i) {
        double cpu = 0;
        ProcessTable rows;
        std::string error;
        if (!runPs(&cpu, &rows, &error)) {
            fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            return 2;
        }
        startups.push_back(cpu);
    }
    std::sort(startups.begin(), startups.end());
    detail::psStartup() = startups[startups.size() / 2];
    fprintf(stderr, "ps's start-up: %.2f ms of CPU (left out of its figures)\n", detail::psStartup() * 1e3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sizedBlockers().stop();
    return 0;
}



// ps's start-up as runInOwnPidNamespace measured it (0 outside it).
inline double psStartupSeconds() { return detail::psStartup(); }

// Ours beside ps in interleaved rounds (bench_interleaved.h) over the table as it stands:
// ours(rows) runs our side once, fills rows with what it gave and returns its CPU time in
// milliseconds.  Counters ours_ms and ps_ms (medians with least and greatest; ps's without its
// start-up, ps_startup_ms, which ratio_with_ps_startup counts), ratio, us_per_process (ours)
// and the rows both gave (reportRows): a round whose sides differ fails the benchmark.
template <class Ours> void besidePs(benchmark::State &state, Ours &&ours) {
    Rounds rounds, withStartup;
    SameRows worst;
    bool first = true;
    std::string error;
    for (auto _ : state) {
        ProcessTable mine, theirs;
        for (int round = 0; round < kInterleavedRounds; ++round) {
            double oursMs = 0, psMs = 0;
            auto runTheirs = [&] {
                double cpu = 0;
                if (runPs(&cpu, &theirs, &error)) psMs = cpu * 1e3;
            };
            if (oursFirst(round)) {
                oursMs = ours(mine);
                runTheirs();
            } else {
                runTheirs();
                oursMs = ours(mine);
            }
            if (psMs <= 0) continue;
            const SameRows same = compareRows(mine, theirs);
            if (first || !same.same() || same.common < worst.common) worst = same;
            first = false;
            rounds.add(oursMs, psMs - psStartupSeconds() * 1e3);
            withStartup.add(oursMs, psMs);
        }
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    const Interleaved result = rounds.result();
    report(state, result, "ours_ms", "ps_ms", rounds.size());
    state.counters["ratio_with_ps_startup"] = withStartup.result().ratio.median;
    state.counters["ps_startup_ms"] = psStartupSeconds() * 1e3;
    state.counters["us_per_process"] = worst.ours ? result.ours.median * 1e3 / static_cast<double>(worst.ours) : 0;
    reportRows(state, worst);
}

} // namespace bench

#endif // BENCH_BENCH_PROCESSES_H
