// Trap reception: distinct pre-encoded SNMPv2c traps sent at stepped rates to the agent's trap
// port (a cdpagent of the benchmark's own with one "*" trap group, counted by agfctl events)
// and to snmptrapd -f -Lf (counted by its log lines), SNMPv3 authPriv traps (made once by
// snmptrap) as well.  For each rate the counters received_ours
// and received_snmptrapd give the share each received; the last benchmark reports
// highest_lossless_ratio: our highest rate without loss over snmptrapd's (goal >= 1).
//
//   build/bin/snmptrap_bench            (needs cdpagent, agfctl and Debian's snmptrapd)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const int kTraps = 2000;
const int kRates[] = {1000, 2000, 5000, 10000, 20000};
const char *const kAgentXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Bench_Traps" table="K07BTRAP" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="Enterprise" type="1" size="64"/>
      <attr name="Value" type="0" size="4"/>
    </ag>
  </metadata>
  <snmp_event app="K07" ag="Bench_Traps" name="*">
    <metric name="Enterprise" oid="enterprise" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Value" oid="varbind-1" visible="true"/>
  </snmp_event>
</agent>
)";

std::string tlv(uint8_t tag, const std::string &body) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = body.size();
    if (n < 128) out += static_cast<char>(n);
    else if (n < 256) out += std::string{'\x81', static_cast<char>(n)};
    else out += std::string{'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    return out + body;
}

std::string berInt(int32_t v) {
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == '\xff' && (b[1] & 0x80)))) b.erase(0, 1);
    return tlv(0x02, b);
}

// A v2c trap (community "public") with request-id and value i: distinct datagrams.
std::string v2cTrap(int32_t i) {
    const std::string upTime = tlv(0x30, tlv(0x06, std::string("\x2b\x06\x01\x02\x01\x01\x03\x00", 8)) + tlv(0x43, "\x01\x02\x03"));
    const std::string trapOid = tlv(0x30, tlv(0x06, std::string("\x2b\x06\x01\x06\x03\x01\x01\x04\x01\x00", 10)) +
                                              tlv(0x06, std::string("\x2b\x06\x01\x04\x01\x83\xbd\x2d\x07\x00\x01", 11)));
    const std::string value = tlv(0x30, tlv(0x06, "\x2b\x06\x01\x04\x01\x83\xbd\x2d\x07\x01") + berInt(i));
    const std::string pdu = tlv(0xa7, berInt(i) + berInt(0) + berInt(0) + tlv(0x30, upTime + trapOid + value));
    return tlv(0x30, berInt(1) + tlv(0x04, "public") + pdu);
}

const char *const kV3User = "benchuser";
const char *const kV3Auth = "benchauth1";
const char *const kV3Priv = "benchpriv1";
const char *const kV3Engine = "0x8000e0a50102030405";

// Distinct SNMPv3 authPriv (SHA, DES) traps as snmptrap encodes them, caught on a socket of
// our own: snmptrap runs once per trap, so they are made once and reused for every rate.
std::vector<std::string> v3Traps(int count) {
    std::vector<std::string> out;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const int batch = 50;
    for (int first = 0; first < count; first += batch) {
        std::string script;
        for (int i = first; i < first + batch && i < count; ++i)
            script += std::string("snmptrap -v3 -e ") + kV3Engine + " -u " + kV3User + " -l authPriv -a SHA -A " +
                      kV3Auth + " -x DES -X " + kV3Priv + " " + target + " '' 1.3.6.1.4.1.57005.7.0.1 " +
                      "1.3.6.1.4.1.57005.7.1 i " + std::to_string(i) + " & ";
        script += "wait";
        (void)!system(script.c_str());
        char buffer[4096];
        for (int i = first; i < first + batch && i < count; ++i) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

pid_t spawnProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &extra,
                   const std::string &out) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto &[k, v] : extra) env.push_back(k + "=" + v);
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string binDir() {
    char self[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int countLines(const std::string &path, const std::string &needle) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

struct Receivers {
    std::string dir;
    uint16_t agentPort = 0, trapdPort = 0;
    pid_t agent = -1, trapd = -1;
    bool ok = false;

    Receivers() {
        char pattern[] = "/tmp/snmptrap_bench_XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream(dir + "/agent.xml") << kAgentXml;
        mkdir((dir + "/config").c_str(), 0700);
        agentPort = freePort();
        agent = spawnProcess({binDir() + "/cdpagent", "bench"},
                             {{"ZRB_INSTANCE_NAME", "bench"}, {"AGENT_REF_FILE", dir + "/agent.xml"},
                              {"BRENLOWHOME", dir}, {"AGF_CONTROL", dir + "/agf.sock"},
                              {"AGENT_LIB_DIR", binDir() + "/../lib"},
                              {"ZRB_SNMPEVENT_PORT", std::to_string(agentPort)},
                              // Only an IPv4 socket on 127.0.0.1: the sender's reverse look-up
                              // is the hosts file's (an IPv4-mapped sender may ask a name server).
                              {"VEV_DP_HOSTNAME", "127.0.0.1"},
                              {"ZRB_SNMPEVENT_USER_NAME", kV3User}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authPriv"},
                              {"ZRB_SNMPEVENT_AUTH_PROTOCOL", "SHA"}, {"ZRB_SNMPEVENT_AUTH_PASSWORD", kV3Auth},
                              {"ZRB_SNMPEVENT_PRIV_PASSWORD", kV3Priv},
                              {"YWN_TRC1", std::string(getenv("SNMPTRAP_BENCH_TRACE") ? getenv("SNMPTRAP_BENCH_TRACE") : "ERROR") + " > " + dir + "/trace.log"}},
                             dir + "/agent.out");
        trapdPort = freePort();
        std::ofstream(dir + "/snmptrapd.conf") << "disableAuthorization yes\ncreateUser -e " << kV3Engine << " "
                                                << kV3User << " SHA " << kV3Auth << " DES " << kV3Priv << "\n";
        trapd = spawnProcess({"snmptrapd", "-f", "-C", "-c", dir + "/snmptrapd.conf", "-m", "", "-On", "-Lf",
                              dir + "/snmptrapd.log", "-p", dir + "/snmptrapd.pid",
                              "udp:127.0.0.1:" + std::to_string(trapdPort)},
                             {}, dir + "/snmptrapd.out");
        for (int i = 0; i < 100 && !ok; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ok = system(("AGF_CONTROL=" + dir + "/agf.sock " + binDir() + "/agfctl tables >/dev/null 2>&1").c_str()) == 0 &&
                 countLines(dir + "/snmptrapd.log", "NET-SNMP") > 0;
        }
    }
    ~Receivers() {
        for (pid_t p : {agent, trapd})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        if (!getenv("SNMPTRAP_BENCH_KEEP")) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

Receivers &receivers() {
    static Receivers r;
    return r;
}

// Sends the datagrams at the rate (per second), paced by the clock.
void sendAt(uint16_t port, const std::vector<std::string> &datagrams, int rate) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
        while (std::chrono::steady_clock::now() < due) {
        }
        sendto(fd, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    close(fd);
}

std::map<std::pair<int, int>, std::pair<double, double>> shares;  // (v3, rate) -> (ours, snmptrapd's)

void BM_TrapRate(benchmark::State &state) {
    Receivers &r = receivers();
    if (!r.ok) {
        state.SkipWithError("the agent or snmptrapd did not start");
        return;
    }
    const int rate = static_cast<int>(state.range(0));
    const bool v3 = state.range(1) != 0;
    static int round = 0;
    static const std::vector<std::string> v3Datagrams = v3Traps(kTraps);
    for (auto _ : state) {
        std::vector<std::string> datagrams;
        if (v3) datagrams = v3Datagrams;
        else
            for (int i = 0; i < kTraps; ++i) datagrams.push_back(v2cTrap(++round * 100000 + i));
        if (datagrams.size() != static_cast<size_t>(kTraps)) {
            state.SkipWithError("snmptrap did not make the SNMPv3 traps");
            return;
        }
        const std::string events = r.dir + "/events.out";
        const std::string wait = "AGF_CONTROL=" + r.dir + "/agf.sock timeout 30 " + binDir() + "/agfctl events K07BTRAP --count " +
                                 std::to_string(kTraps) + " --timeout " + std::to_string(3 + kTraps / rate + 2) + " > " +
                                 events + " 2>&1";
        std::thread reader([&] { (void)!system(wait.c_str()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int before = countLines(r.dir + "/snmptrapd.log", "57005.7.1 ");
        sendAt(r.agentPort, datagrams, rate);
        sendAt(r.trapdPort, datagrams, rate);
        reader.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int ours = countLines(events, "1.3.6.1.4.1.57005.7");
        if (ours == 0) {
            std::ifstream in(events);
            std::string first;
            std::getline(in, first);
            state.SetLabel("agfctl: " + first.substr(0, 120));
        }
        const int theirs = countLines(r.dir + "/snmptrapd.log", "57005.7.1 ") - before;
        const auto share = std::make_pair(static_cast<double>(ours) / kTraps, static_cast<double>(theirs) / kTraps);
        shares[{v3 ? 1 : 0, rate}] = share;
        state.counters["received_ours"] = share.first;
        state.counters["received_snmptrapd"] = share.second;
    }
}
// Arguments: rate per second, SNMPv3 authPriv (1) or SNMPv2c (0).
BENCHMARK(BM_TrapRate)
    ->ArgsProduct({{1000, 2000, 5000, 10000, 20000}, {0, 1}})
    ->ArgNames({"rate", "v3"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_HighestLosslessRatio(benchmark::State &state) {
    for (auto _ : state) {
        // Per version the highest rate each received whole; the ratio takes the lower of ours
        // over the lower of snmptrapd's.
        int ours = 0, theirs = 0;
        for (int v3 : {0, 1}) {
            int o = 0, t = 0;
            for (int rate : kRates) {
                auto it = shares.find({v3, rate});
                if (it == shares.end()) continue;
                if (it->second.first >= 1.0) o = rate;
                if (it->second.second >= 1.0) t = rate;
            }
            state.counters[v3 ? "highest_lossless_ours_v3" : "highest_lossless_ours_v2c"] = o;
            state.counters[v3 ? "highest_lossless_snmptrapd_v3" : "highest_lossless_snmptrapd_v2c"] = t;
            ours = v3 == 0 ? o : std::min(ours, o);
            theirs = v3 == 0 ? t : std::min(theirs, t);
        }
        state.counters["highest_lossless_ratio"] = theirs ? static_cast<double>(ours) / theirs : 0.0;
    }
}
BENCHMARK(BM_HighestLosslessRatio)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
