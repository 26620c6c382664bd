// snmpbulkwalk of usmUserTable with 1,000 users and of vacmViewTreeFamilyTable with 500
// families, from the test responder (tests/snmpharness with --mib) and from an snmpd holding
// the same rows (createUser and view lines), in wall time per walk.  Each iteration walks
// both; counters: ours_ms, snmpd_ms and ratio, ours / snmpd's (goal <= 1), and rows, what
// our walk listed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "snmpd_peer.h"
#include "test_ports.h"

namespace {

// Both configurations are written from these two counts, so the peers hold the same rows; kUsers
// must stay at or below 10000 for the names to keep one length.
constexpr int kUsers = 1000, kFamilies = 500;

std::string bench_dir() {
    // The initialiser runs once, so every later call returns the same path; the process id in it
    // keeps concurrent runs apart.
    static std::string d = [] {
        std::string p = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/snmpmib_bench_" + std::to_string(getpid());
        mkdir(p.c_str(), 0700);
        mkdir((p + "/persist").c_str(), 0700);
        return p;
    }();
    return d;
}

// Zero-padded to four digits: 7 gives "user0007", so all names have eight characters and sort in
// numeric order.
std::string user_name(int i) {
    char n[16];
    snprintf(n, sizeof n, "user%04d", i);
    return n;
}

// Both peers, started once: the responder and snmpd on ports of their own.
struct Peers {
    pid_t ours = -1, theirs = -1;
    uint16_t our_port = 0, their_port = 0;
    bool up = false;

    Peers() {
        std::string dir = bench_dir();
        std::ofstream ours_conf(dir + "/responder.conf");
        std::ofstream theirs_conf(dir + "/snmpd.conf");
        // The ports are picked before the configurations are written, because snmpd's goes into
        // its agentAddress line.
        our_port = testports::freePort();
        their_port = testports::freePort();
        ours_conf << "group 2 public grp\naccess grp - 2 noAuthNoPriv all all all\nview all 1.3.6.1 included\n";
        theirs_conf << "agentAddress udp:127.0.0.1:" << their_port << "\nrocommunity public 127.0.0.1\n";
        for (int i = 0; i < kUsers; i++) {
            ours_conf << "localuser " << user_name(i) << " none - none -\n";
            theirs_conf << "createUser " << user_name(i) << "\n";
        }
        for (int i = 0; i < kFamilies; i++) {
            // The last arc is i + 1, so the families run from fam0 at 1.3.6.1.2.1.1 to fam499 at
            // 1.3.6.1.2.1.500.
            ours_conf << "view fam" << i << " 1.3.6.1.2.1." << i + 1 << " included\n";
            theirs_conf << "view fam" << i << " included .1.3.6.1.2.1." << i + 1 << "\n";
        }
        // Closing flushes the buffered lines; a peer started earlier could read a truncated
        // configuration.
        ours_conf.close();
        theirs_conf.close();
        ours = snmppeer::spawn({std::string(PROJECT_BINARY_DIR) + "/bin/snmp_harness", "--mib", "--port4",
                                std::to_string(our_port), "--config", dir + "/responder.conf"},
                               dir, dir + "/responder.out");
        // With -f snmpd stays in the foreground, so the pid kept here is the one the destructor
        // signals and reaps; -C keeps the system's own configuration files out.
        theirs = snmppeer::spawn({"snmpd", "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-p", dir + "/snmpd.pid", "-M",
                                  "/dev/null"},
                                 dir, dir + "/snmpd.out");
        up = wait_for(our_port) && wait_for(their_port);
    }
    ~Peers() {
        for (pid_t p : {ours, theirs}) {
            // A pid of -1 given to kill would signal every process this one may signal, and 0 its
            // whole process group.
            if (p <= 0) continue;
            kill(p, SIGTERM);
            int status;
            waitpid(p, &status, 0);
        }
    }
    static bool wait_for(uint16_t port) {
        // The sleeps add up to 10 seconds (200 times 50 ms); each unanswered snmpget can add its
        // own 5-second time-out.
        for (int i = 0; i < 200; i++) {
            // With bulk false, walk ignores this OID and sends a snmpget for 1.3.6.1.2.1.1.3.0.
            if (walk(port, "1.3.6.1.2.1.1.3", false) >= 0) return true;
            usleep(50000);
        }
        return false;
    }
    // One snmpbulkwalk: the lines it printed, -1 when it failed.
    static int walk(uint16_t port, const char *oid, bool bulk = true) {
        std::string out = bench_dir() + "/walk.out";
        // Removed first, so that lines left by the previous walk are not counted.
        unlink(out.c_str());
        // No MIB files are loaded, which keeps their parsing out of the time measured. With -r 0 a
        // lost datagram fails the walk after 5 seconds instead of hiding in a retry.
        std::vector<std::string> args = {bulk ? "snmpbulkwalk" : "snmpget", "-m", "", "-M", "/dev/null", "-v2c", "-c",
                                         "public", "-r", "0", "-t", "5", "-On", "-OQ"};
        if (bulk) args.push_back("-Cr50");
        args.push_back("127.0.0.1:" + std::to_string(port));
        args.push_back(bulk ? oid : "1.3.6.1.2.1.1.3.0");
        pid_t pid = snmppeer::spawn(args, bench_dir(), out);
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        std::ifstream f(out);
        int lines = 0;
        // One line per object instance, so a table row counts once for each column the peer
        // returns.
        for (std::string l; std::getline(f, l);) lines++;
        return lines;
    }
};

Peers &peers() {
    // Started by the first benchmark that asks and shared with the next; the destructor stops both
    // peers at exit.
    static Peers p;
    return p;
}

// The time includes starting the client and counting its lines. That cost is on both sides and
// draws the ratio towards 1: 30 ms against 20 ms with 10 ms added to each gives 1.33, not 1.5.
double walk_seconds(uint16_t port, const char *oid, int *rows) {
    auto start = std::chrono::steady_clock::now();
    *rows = Peers::walk(port, oid);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BulkWalk(benchmark::State &state, const char *oid) {
    Peers &p = peers();
    if (!p.up) {
        state.SkipWithError("the responder or snmpd did not start");
        return;
    }
    double ours = 0, theirs = 0;
    int rows = 0, their_rows = 0;
    for (auto _ : state) {
        // The two initialisers run in order, so the walks never overlap; they share walk.out and
        // could not run side by side.
        double a = walk_seconds(p.our_port, oid, &rows), b = walk_seconds(p.their_port, oid, &their_rows);
        if (rows < 0 || their_rows < 0) {
            state.SkipWithError("a walk failed");
            return;
        }
        ours += a;
        theirs += b;
        // The iteration time is both walks together; the separate figures are only in the
        // counters.
        state.SetIterationTime(a + b);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1000 * ours / n;
    state.counters["snmpd_ms"] = 1000 * theirs / n;
    // A ratio of the summed times, so long iterations weigh more than in a mean of single ratios.
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    // Both row counts come from the last iteration and are not compared here; a difference shows
    // only in the counters.
    state.counters["rows"] = rows;
    state.counters["snmpd_rows"] = their_rows;
}

// UseManualTime makes the library take the time from SetIterationTime.
BENCHMARK_CAPTURE(BM_BulkWalk, usmUserTable_1000_users, "1.3.6.1.6.3.15.1.2.2")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BulkWalk, vacmViewTreeFamilyTable_500_families, "1.3.6.1.6.3.16.1.5.2")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
