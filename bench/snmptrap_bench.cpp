// Trap reception: distinct pre-encoded SNMPv2c traps sent at stepped rates to the agent's trap
// port (a cdpagent of the benchmark's own with one "*" trap group, counted by agfctl events)
// and to snmptrapd -f -Lf (counted by its log lines), SNMPv3 authPriv traps as well.  The
// agent's listener runs as a user leaves it (no VEV_DP_HOSTNAME: its IPv6 and IPv4 sockets,
// the sender's name looked up); every flood comes alternately from 127.0.0.1 and ::1, and
// snmptrapd listens on both (with -n: no name look-ups).  The SNMPv3 traps are made once by snmptrap with -Z boots,time
// and stamped afresh before each flood with the sender engine's current time (digest made
// again), so neither receiver sees a message outside its time window.
//
// Each rate and version is run in five repetitions (SNMPTRAP_BENCH_REPETITIONS), interleaved
// (all steps of a repetition before the next), the receiver that gets the flood first
// alternating.  For each step the counters received_ours and received_snmptrapd give the share
// each received; the last benchmark reports highest_lossless_ratio: our highest rate without
// loss over snmptrapd's, the median of the repetitions with its minimum and maximum (goal >= 1).
//
//   build/bin/snmptrap_bench            (needs cdpagent, agfctl and Debian's snmptrapd)
#include "test_ports.h"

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
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <tuple>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const int kTraps = 2000;
const int kRates[] = {1000, 2000, 5000, 10000, 20000, 40000};

int repetitions() {
    const char *v = getenv("SNMPTRAP_BENCH_REPETITIONS");
    const int n = v ? atoi(v) : 5;
    return n > 0 ? n : 5;
}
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

// The sender engine's boots and the time it claims at the start; the time keeps three content
// bytes for 50 days, so that stamping a trap anew changes no length.
const int32_t kV3Boots = 1;
const int32_t kV3TimeBase = 4000000;
const auto kBenchStart = std::chrono::steady_clock::now();

// Distinct SNMPv3 authPriv (SHA, DES) traps as snmptrap encodes them (with -Z boots,time),
// caught on a socket of our own: snmptrap runs once per trap, so they are made once and stamped
// again for every flood.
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
    const std::string stamp = " -Z " + std::to_string(kV3Boots) + "," + std::to_string(kV3TimeBase);
    const int batch = 50;
    for (int first = 0; first < count; first += batch) {
        std::string script;
        for (int i = first; i < first + batch && i < count; ++i)
            script += std::string("snmptrap -v3 -e ") + kV3Engine + stamp + " -u " + kV3User + " -l authPriv -a SHA -A " +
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

// One BER element at p: its tag, where its content begins and its length; false when it does
// not fit.
bool berElement(const std::string &m, size_t p, uint8_t *tag, size_t *content, size_t *length) {
    if (p + 2 > m.size()) return false;
    *tag = static_cast<uint8_t>(m[p]);
    size_t n = static_cast<uint8_t>(m[p + 1]), q = p + 2;
    if (n & 0x80) {
        const size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 3 || q + bytes > m.size()) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<uint8_t>(m[q++]);
    }
    if (q + n > m.size()) return false;
    *content = q;
    *length = n;
    return true;
}

// The user's SHA-1 authentication key localised for the sender engine (RFC 3414 A.2.2).
std::string localisedShaKey() {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    const std::string password = kV3Auth;
    std::string block;
    for (size_t i = 0; block.size() < 1048576; ++i) block += password[i % password.size()];
    EVP_DigestUpdate(ctx, block.data(), block.size());
    unsigned char ku[20];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, ku, &n);
    std::string engine;
    for (size_t i = 2; i + 1 < strlen(kV3Engine); i += 2)
        engine += static_cast<char>(std::stoi(std::string(kV3Engine + i, 2), nullptr, 16));
    const std::string whole = std::string(reinterpret_cast<char *>(ku), 20) + engine + std::string(reinterpret_cast<char *>(ku), 20);
    unsigned char kul[20];
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, whole.data(), whole.size());
    EVP_DigestFinal_ex(ctx, kul, &n);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(kul), 20);
}

// The trap with the sender engine's time of now and its digest made again; false when the
// message is not laid out as snmptrap makes it.
bool stampNow(std::string &m, const std::string &key) {
    uint8_t tag;
    size_t c, n, whole, wholeLength;
    if (!berElement(m, 0, &tag, &whole, &wholeLength) || tag != 0x30) return false;
    size_t p = whole;
    for (int skip = 0; skip < 2; ++skip) {  // version, global header
        if (!berElement(m, p, &tag, &c, &n)) return false;
        p = c + n;
    }
    if (!berElement(m, p, &tag, &c, &n) || tag != 0x04) return false;  // security parameters
    if (!berElement(m, c, &tag, &c, &n) || tag != 0x30) return false;
    p = c;
    if (!berElement(m, p, &tag, &c, &n) || tag != 0x04) return false;  // engine ID
    p = c + n;
    size_t boots, bootsLength, time, timeLength;
    if (!berElement(m, p, &tag, &boots, &bootsLength) || tag != 0x02 || bootsLength != 1) return false;
    p = boots + bootsLength;
    if (!berElement(m, p, &tag, &time, &timeLength) || tag != 0x02 || timeLength != 3) return false;
    p = time + timeLength;
    if (!berElement(m, p, &tag, &c, &n) || tag != 0x04) return false;  // user name
    p = c + n;
    size_t auth, authLength;
    if (!berElement(m, p, &tag, &auth, &authLength) || tag != 0x04 || authLength != 12) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kBenchStart);
    const int32_t now = kV3TimeBase + static_cast<int32_t>(elapsed.count());
    m[boots] = static_cast<char>(kV3Boots);
    m[time] = static_cast<char>(now >> 16);
    m[time + 1] = static_cast<char>(now >> 8);
    m[time + 2] = static_cast<char>(now);
    std::fill(m.begin() + static_cast<std::ptrdiff_t>(auth), m.begin() + static_cast<std::ptrdiff_t>(auth + 12), '\0');
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(m.data()), m.size(),
         mac, &macLength);
    std::copy(mac, mac + 12, m.begin() + static_cast<std::ptrdiff_t>(auth));
    return true;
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
        // The agent takes the port on both families: free on both (tests/testports).
        agentPort = testports::freePort();
        agent = spawnProcess({binDir() + "/cdpagent", "bench"},
                             {{"ZRB_INSTANCE_NAME", "bench"}, {"AGENT_REF_FILE", dir + "/agent.xml"},
                              {"BRENLOWHOME", dir}, {"AGF_CONTROL", dir + "/agf.sock"},
                              {"AGENT_LIB_DIR", binDir() + "/../lib"},
                              {"ZRB_SNMPEVENT_PORT", std::to_string(agentPort)},
                              {"ZRB_SNMPEVENT_USER_NAME", kV3User}, {"ZRB_SNMPEVENT_SECURITY_LEVEL", "authPriv"},
                              {"ZRB_SNMPEVENT_AUTH_PROTOCOL", "SHA"}, {"ZRB_SNMPEVENT_AUTH_PASSWORD", kV3Auth},
                              {"ZRB_SNMPEVENT_PRIV_PASSWORD", kV3Priv},
                              {"YWN_TRC1", std::string(getenv("SNMPTRAP_BENCH_TRACE") ? getenv("SNMPTRAP_BENCH_TRACE") : "ERROR") + " > " + dir + "/trace.log"}},
                             dir + "/agent.out");
        trapdPort = testports::freePort();
        std::ofstream(dir + "/snmptrapd.conf") << "disableAuthorization yes\ncreateUser -e " << kV3Engine << " "
                                                << kV3User << " SHA " << kV3Auth << " DES " << kV3Priv << "\n";
        // snmptrapd at its fastest, with -n: ::1 has no name in the hosts file here, and its
        // look-up on snmptrapd's only thread would stall it (our listener looks names up).
        trapd = spawnProcess({"snmptrapd", "-f", "-n", "-C", "-c", dir + "/snmptrapd.conf", "-m", "", "-On", "-Lf",
                              dir + "/snmptrapd.log", "-p", dir + "/snmptrapd.pid",
                              "udp:127.0.0.1:" + std::to_string(trapdPort) + ",udp6:[::1]:" + std::to_string(trapdPort)},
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

// Sends the datagrams at the rate (per second), paced by the clock, alternately from 127.0.0.1
// to 127.0.0.1 and from ::1 to ::1.
void sendAt(uint16_t port, const std::vector<std::string> &datagrams, int rate) {
    int fd4 = socket(AF_INET, SOCK_DGRAM, 0), fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in to4{};
    to4.sin_family = AF_INET;
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to4.sin_port = htons(port);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = in6addr_loopback;
    to6.sin6_port = htons(port);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
        while (std::chrono::steady_clock::now() < due) {
        }
        if (i % 2 == 0)
            sendto(fd4, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<sockaddr *>(&to4), sizeof to4);
        else
            sendto(fd6, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<sockaddr *>(&to6), sizeof to6);
    }
    close(fd4);
    close(fd6);
}

// (repetition, v3, rate) -> (our share, snmptrapd's share)
std::map<std::tuple<int, int, int>, std::pair<double, double>> shares;

void BM_TrapRate(benchmark::State &state) {
    Receivers &r = receivers();
    if (!r.ok) {
        state.SkipWithError("the agent or snmptrapd did not start");
        return;
    }
    const int rate = static_cast<int>(state.range(0));
    const bool v3 = state.range(1) != 0;
    const int repetition = static_cast<int>(state.range(2));
    static int round = 0;
    static const std::vector<std::string> v3Made = v3Traps(kTraps);
    static const std::string v3Key = localisedShaKey();
    for (auto _ : state) {
        std::vector<std::string> datagrams;
        if (v3) {
            datagrams = v3Made;
            for (auto &d : datagrams)
                if (!stampNow(d, v3Key)) {
                    state.SkipWithError("an SNMPv3 trap of snmptrap could not be stamped");
                    return;
                }
        } else {
            ++round;
            for (int i = 0; i < kTraps; ++i) datagrams.push_back(v2cTrap(round * 10000 + i));
        }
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
        // The receiver that gets the flood first alternates between steps and repetitions.
        int index = 0;
        while (kRates[index] != rate) ++index;
        if ((index + repetition + (v3 ? 1 : 0)) % 2 == 0) {
            sendAt(r.agentPort, datagrams, rate);
            sendAt(r.trapdPort, datagrams, rate);
        } else {
            sendAt(r.trapdPort, datagrams, rate);
            sendAt(r.agentPort, datagrams, rate);
        }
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
        shares[{repetition, v3 ? 1 : 0, rate}] = share;
        state.counters["received_ours"] = share.first;
        state.counters["received_snmptrapd"] = share.second;
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_HighestLosslessRatio(benchmark::State &state) {
    for (auto _ : state) {
        // Per repetition and version the highest rate each received whole; the repetition's
        // ratio takes the lower of ours over the lower of snmptrapd's.
        std::map<std::string, std::vector<double>> series;
        for (int rep = 0; rep < repetitions(); ++rep) {
            int ours = 0, theirs = 0;
            for (int v3 : {0, 1}) {
                int o = 0, t = 0;
                for (int rate : kRates) {
                    auto it = shares.find({rep, v3, rate});
                    if (it == shares.end()) continue;
                    if (it->second.first >= 1.0) o = rate;
                    if (it->second.second >= 1.0) t = rate;
                }
                series[v3 ? "highest_lossless_ours_v3" : "highest_lossless_ours_v2c"].push_back(o);
                series[v3 ? "highest_lossless_snmptrapd_v3" : "highest_lossless_snmptrapd_v2c"].push_back(t);
                ours = v3 == 0 ? o : std::min(ours, o);
                theirs = v3 == 0 ? t : std::min(theirs, t);
            }
            series["highest_lossless_ratio"].push_back(theirs ? static_cast<double>(ours) / theirs : 0.0);
        }
        for (const auto &[name, values] : series) {
            state.counters[name] = median(values);
            if (name == "highest_lossless_ratio" && !values.empty()) {
                state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
                state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
            }
        }
        state.counters["repetitions"] = static_cast<double>(repetitions());
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Arguments: rate per second, SNMPv3 authPriv (1) or SNMPv2c (0), repetition; a
    // repetition runs all its steps before the next begins.
    for (int rep = 0; rep < repetitions(); ++rep)
        for (int v3 : {0, 1})
            for (int rate : kRates)
                benchmark::RegisterBenchmark("BM_TrapRate", BM_TrapRate)
                    ->Args({rate, v3, rep})
                    ->ArgNames({"rate", "v3", "rep"})
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_HighestLosslessRatio", BM_HighestLosslessRatio)->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
