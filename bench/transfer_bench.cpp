// 128-chunk get rounds of the transfer interface through the runtime over TLS (client stub,
// frames, server stub and a routine that fills the chunks) beside a raw loopback TCP copy of
// the same request and reply bytes, as figures.  Run it on two otherwise idle CPUs (taskset -c
// A,B): the client runs on the first, the server on the second.  The CPU column is the whole
// process's, both sides together.
//
// Then 64 MiB files between this process and a running cdpagent (XFRAGF), against references
// built in here and run in the same process:
//   BM_FileRawTcp   a raw loopback TCP copy of the file into a file (a figure only);
//   BM_FileTls      a plain TLS 1.3 copy (TLS_AES_128_GCM_SHA256, the runtime's first cipher)
//                   of the file into a file over loopback;
//   BM_FileTlsRelay the same bytes client <- relay <- server over two plain TLS connections, the
//                   relay a thread of its own whose processor time per byte is measured.
// BM_FetchDirect and BM_PushDirect (FetchFileV3 / PushFileV3 straight to the agent: this
// process's own broker names the agent as the hub) report "vs_tls", their throughput over the
// plain TLS copy's (goal: at least 0.9).  BM_FetchThroughHub (through a qvxhub) reports
// "vs_relay", its throughput over the plain TLS relay's (goal: at least 0.85), and
// "hub_cpu_vs_relay", the hub's processor time per relayed byte over the plain relay's
// (goal: at most 1.5; both per KiB as figures).  Each of their rounds runs the transfer and
// its reference, the transfer first in even rounds and the reference first in odd ones
// (bench_interleaved.h), and checks that both files arrived whole, by a digest of their bytes
// against the source's; the ratios are medians of the rounds' own, with their least and
// greatest.  These run on every CPU the program may use: the hub and the agent are processes
// of their own.
#include "bench_interleaved.h"
#include "process_helper.h"
#include "sshd_helper.h"
#include "testca.h"
#include "xfr_buff.h"
#include "xfr_client.h"
#include "xfr_transfer.h"
#include "yrptest.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The server's threads on the second CPU the program may use and the client on the first, for
// both benchmarks alike (left alone, the scheduler tends to keep a caller and the thread it
// wakes on one CPU, so that each side waits for the other).  server() moves the calling thread
// where the server threads it starts next are to run, client() where the client runs; the
// destructor gives the thread back every CPU it had.  With one CPU nothing moves.
class Sides {
public:
    Sides()
    {
        CPU_ZERO(&all_);
        sched_getaffinity(0, sizeof all_, &all_);
        int n = 0;
        for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &all_)) cpu_[n++] = c;
        two_ = n == 2;
    }
    ~Sides() { sched_setaffinity(0, sizeof all_, &all_); }
    Sides(const Sides &) = delete;
    Sides &operator=(const Sides &) = delete;
    void server() const { pin(cpu_[1]); }
    void client() const { pin(cpu_[0]); }

private:
    void pin(int cpu) const
    {
        if (!two_) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    cpu_set_t all_;
    int cpu_[2] = {0, 0};
    bool two_ = false;
};

constexpr size_t kRequest = 4200, kReply = 4176 + 128 * 4104;

void getV3(yrp_handle_t, xfr_file_rec *, uint32_t *checksum, uint8_t *, uint32_t *pos, int16_t *last, int16_t max,
           xfr_status *status, xfr_chunk *chunks, xfr_v3_payload)
{
    for (int i = 0; i <= max; ++i) {
        chunks[i].index = *pos + static_cast<uint32_t>(i);
        chunks[i].count = 4096;
    }
    *pos += static_cast<uint32_t>(max + 1);
    *last = max;
    *checksum += 1;
    *status = 0;
}

const xfr_transfer_v3_mgr_epv_t kMgr = {nullptr, nullptr, nullptr, nullptr, getV3, nullptr, nullptr, nullptr, nullptr};

void BM_Runtime(benchmark::State &state)
{
    using namespace yrptest;
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &kMgr, &st);
    char bound[80];
    Sides sides;
    sides.server();
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    sides.client();
    yrp_handle_t h = bindTo(bound);
    std::vector<xfr_chunk> chunks(128);
    xfr_file_rec f{};
    xfr_v3_payload p{};
    for (auto _ : state) {
        uint32_t checksum = 0, pos = 0;
        uint8_t xs = 0;
        int16_t last = -1;
        xfr_status status = 0;
        xfr_transfer_v3_client_epv.xfr_get_chunks_v3_csr(h, &f, &checksum, &xs, &pos, &last, 127, &status,
                                                         chunks.data(), p);
        if (last != 127) state.SkipWithError("short round");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRequest + kReply));
    unbind(h);
    YRP_ServerStop();
    rpc__unregister(&xfr_transfer_v3_if_spec, &st);
}

bool io(int fd, uint8_t *p, size_t n, bool write)
{
    while (n > 0) {
        ssize_t k = write ? ::write(fd, p, n) : ::read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The SHA-256 digest of a file's bytes ("" when it cannot be read).
std::string fileDigest(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(1u << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return n < 0 ? "" : std::string(reinterpret_cast<char *>(md), len);
}

void BM_RawTcp(benchmark::State &state)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    listen(lfd, 1);
    Sides sides;
    sides.server();
    std::thread server([lfd] {
        int c = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> req(kRequest), reply(kReply);
        while (io(c, req.data(), req.size(), false) && io(c, reply.data(), reply.size(), true)) {
        }
        close(c);
    });
    sides.client();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> req(kRequest), reply(kReply);
    for (auto _ : state) {
        if (!io(fd, req.data(), req.size(), true) || !io(fd, reply.data(), reply.size(), false))
            state.SkipWithError("raw copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRequest + kReply));
    close(fd);
    server.join();
    close(lfd);
}

// ---- a 64 MiB fetch from cdpagent ------------------------------------------------------------

constexpr size_t kFileSize = 64u << 20;
const char kBenchNode[] = "bench1:xfrhost:K07"; // the agent's origin node, instance bench1

// The hub and the agent, started on first use and ended when the program ends.
struct HubAndAgent {
    std::string dir, hubAddr, agentAddr, ownBroker, source, sourceDigest;
    testca::Ca *ca = nullptr;
    testca::Issued qvxctlCert; // the transfer commands' own certificate
    e2e::Process *hub = nullptr;
    e2e::TestAgent *agent = nullptr;
    bool ok = false;

    HubAndAgent()
    {
        using e2e::binDir;
        dir = e2e::makeTempDir("transfer-bench");
        for (const char *sub : {"/pki", "/hub", "/files", "/qvx"}) ::mkdir((dir + sub).c_str(), 0700);
        ca = new testca::Ca("Bench CA", dir + "/pki");
        testca::Issued hubCert = ca->issue("HUB", {"IP:127.0.0.1"}, "hub");
        testca::Issued agentCert = ca->issue(kBenchNode, {"IP:127.0.0.1"}, "agent");
        qvxctlCert = ca->issue("qvxctl", {}, "qvxctl");
        std::string addUser =
            "echo bench-pw | " + binDir() + "/qvxhub user add --home " + dir + "/hub alice --rights transfer";
        if (std::system(addUser.c_str()) != 0) return;
        std::map<std::string, std::string> henv{{"YRP_CA_FILE", ca->caFile()},
                                                {"YRP_CERT_FILE", hubCert.cert},
                                                {"YRP_KEY_FILE", hubCert.key},
                                                {"YRP_TRUSTED_PEERS", kBenchNode}};
        hub = new e2e::Process({binDir() + "/qvxhub", "--home", dir + "/hub"}, henv, dir);
        if (!e2e::eventually(20, [this] { return hub->out().find("]\n") != std::string::npos; })) return;
        std::string out = hub->out();
        size_t at = out.find("tls:");
        hubAddr = out.substr(at, out.find(']', at) + 1 - at);
        std::map<std::string, std::string> aenv{{"YRP_CA_FILE", ca->caFile()},
                                                {"YRP_CERT_FILE", agentCert.cert},
                                                {"YRP_KEY_FILE", agentCert.key},
                                                {"AGF_EXTENSION_MODULES", "XFRAGF"},
                                                {"AGF_HUB_HOST", hubAddr},
                                                {"YRP_TRUSTED_PEERS", "HUB"},
                                                {"ZVAFX_HOSTNAME", "xfrhost"}};
        agent = new e2e::TestAgent(dir, "bench1", e2e::sourceDir() + "/tests/data/transfer_agent.xml", aenv);
        const std::string listens = "the RPC server listens at ";
        if (!e2e::eventually(30, [&] { return e2e::readFile(dir + "/trace.log").find(listens) != std::string::npos; }))
            return;
        std::string trace = e2e::readFile(dir + "/trace.log");
        at = trace.find(listens) + listens.size();
        agentAddr = trace.substr(at, trace.find(']', at) + 1 - at);

        // This process: the hub's certificate (the agent takes it, the hub takes its login)
        // and a broker of its own whose relay entry is the agent's address.
        yrptest::useCertificate(hubCert, ca->caFile());
        yrptest::setEnv("YRP_TRUSTED_PEERS", "HUB");
        // The hub's clients log in with the session token of a qvxctl login, as the transfer
        // commands do: the hub checks it at each connection's hello without the password hash.
        std::string token = sessionToken();
        if (token.empty()) return;
        uint32_t st = 0;
        YRP_SetProcessLogin("alice", token.c_str(), &st);
        YRP_LbServe(&st);
        char bound[80] = "";
        YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
        if (st != 0) return;
        ownBroker = bound;
        YRP_LbEntry relay{};
        uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &relay.interface_id, &st);
        socket__from_name(0, agentAddr.c_str(), static_cast<uint32_t>(agentAddr.size()), 0, &relay.addr,
                          &relay.addr_len, &st);
        std::snprintf(relay.annotation, sizeof relay.annotation, "HUB");
        YRP_LbLocalRegister(&relay);

        source = dir + "/files/source.bin";
        std::string data(kFileSize, '\0');
        uint32_t x = 12345;
        for (size_t i = 0; i < data.size(); ++i) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 16);
        }
        std::ofstream(source, std::ios::binary) << data;
        sourceDigest = fileDigest(source);
        if (sourceDigest.empty()) return;
        // The agent's node is online at the hub once a fetch through it succeeds.
        yrptest::setEnv("XFR_HBXHOST", hubAddr);
        ok = e2e::eventually(30, [this] { return fetch(dir + "/files/first.bin") == 0; });
    }
    ~HubAndAgent()
    {
        YRP_ServerStop();
        if (agent) agent->stop();
        delete agent;
        if (hub) hub->signal(SIGTERM), hub->wait(10);
        delete hub;
        delete ca;
        if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
    }
    HubAndAgent(const HubAndAgent &) = delete;
    HubAndAgent &operator=(const HubAndAgent &) = delete;

    // A qvxctl login of alice at the hub's SOAP service: the token its session keeps.
    std::string sessionToken() const
    {
        // The value of a NAME=VALUE line of a file ("" without one).
        auto value = [](const std::string &file, const std::string &name) {
            std::string text = "\n" + e2e::readFile(file);
            size_t at = text.find("\n" + name + "=");
            if (at == std::string::npos) return std::string();
            at += name.size() + 2;
            return text.substr(at, text.find('\n', at) - at);
        };
        std::string url = value(dir + "/hub/hub.env", "QVXHUB_SOAP_URL");
        if (url.empty()) return "";
        std::string login = "echo bench-pw | env QVXCTL_HOME=" + dir + "/qvx YSS_CA_FILE=" +
                            value(dir + "/hub/hub.env", "QVXHUB_CA_FILE") + " " + e2e::binDir() +
                            "/qvxctl login -s " + url + " -u alice > /dev/null";
        if (std::system(login.c_str()) != 0) return "";
        return value(dir + "/qvx/session", "TOKEN");
    }

    uint32_t fetch(const std::string &target) const
    {
        ::unlink(target.c_str());
        static char remote[4097], local[4097];
        return FetchFileV3(kBenchNode, source.c_str(), target.c_str(), 0, "alice", nullptr, nullptr, remote, local);
    }
};

HubAndAgent &hubAndAgent()
{
    static HubAndAgent h;
    return h;
}

double g_rawFileRate = 0; // bytes per second of the raw copy, for the others' ratios

void BM_FileRawTcp(benchmark::State &state)
{
    HubAndAgent &h = hubAndAgent();
    if (!h.ok) {
        state.SkipWithError("the hub and the agent did not come up");
        return;
    }
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    listen(lfd, 4);
    // The server sends the file on every connection; the client writes what it reads into a file.
    std::thread server([lfd, &h] {
        std::vector<uint8_t> buf(1u << 19);
        for (int c; (c = accept(lfd, nullptr, nullptr)) >= 0;) {
            int in = open(h.source.c_str(), O_RDONLY | O_CLOEXEC);
            for (ssize_t n; in >= 0 && (n = read(in, buf.data(), buf.size())) > 0;)
                if (!io(c, buf.data(), static_cast<size_t>(n), true)) break;
            if (in >= 0) close(in);
            close(c);
        }
    });
    std::vector<uint8_t> buf(1u << 19);
    std::string target = h.dir + "/files/raw.bin";
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        size_t total = 0;
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0; total += static_cast<size_t>(n))
            if (!io(out, buf.data(), static_cast<size_t>(n), true)) break;
        close(out);
        close(fd);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (total != kFileSize) state.SkipWithError("short raw copy");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
    if (seconds > 0) g_rawFileRate = static_cast<double>(state.iterations()) * kFileSize / seconds;
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    server.join();
    ::unlink(target.c_str());
}

// ---- plain TLS references ------------------------------------------------------------------

SSL_CTX *plainContext(bool server, const HubAndAgent &h)
{
    static testca::Issued id = h.ca->issue("TLSREF", {"IP:127.0.0.1"}, "tlsref");
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    if (server) {
        SSL_CTX_use_certificate_chain_file(ctx, id.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, id.key.c_str(), SSL_FILETYPE_PEM);
    } else {
        SSL_CTX_load_verify_locations(ctx, h.ca->caFile().c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

int listenLoopback(sockaddr_in &sin)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sin = sockaddr_in{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    listen(lfd, 4);
    return lfd;
}

SSL *tlsConnect(SSL_CTX *ctx, const sockaddr_in &sin)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    return ssl;
}

SSL *tlsAccept(SSL_CTX *ctx, int lfd)
{
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    return ssl;
}

void tlsClose(SSL *ssl)
{
    if (ssl == nullptr) return;
    int fd = SSL_get_fd(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

bool tlsWriteAll(SSL *ssl, const uint8_t *p, size_t n)
{
    size_t put = 0;
    while (n > 0) {
        if (SSL_write_ex(ssl, p, n, &put) != 1) return false;
        p += put;
        n -= put;
    }
    return true;
}

// The file over TLS on every connection to lfd (until it is shut down).
void tlsFileServer(SSL_CTX *ctx, int lfd, const std::string &source)
{
    std::vector<uint8_t> buf(1u << 19);
    for (;;) {
        SSL *ssl = tlsAccept(ctx, lfd);
        if (ssl == nullptr) return;
        int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; in >= 0 && (n = read(in, buf.data(), buf.size())) > 0;)
            if (!tlsWriteAll(ssl, buf.data(), static_cast<size_t>(n))) break;
        if (in >= 0) close(in);
        tlsClose(ssl);
    }
}

// What arrives on ssl into the file target; the bytes written.
size_t tlsIntoFile(SSL *ssl, const std::string &target)
{
    std::vector<uint8_t> buf(1u << 19);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t total = 0, got = 0;
    while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
        if (!io(out, buf.data(), got, true)) break;
        total += got;
    }
    close(out);
    return total;
}

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two plain TLS references, served by threads of this process while it lives: copy()
// fetches the file into target straight from the TLS file server or through the TLS relay
// (which passes on what one connection to the server sends) and returns the seconds it took;
// relayCpu() is the relay thread's processor time so far.
class TlsReference {
public:
    explicit TlsReference(const HubAndAgent &h) : source_(h.source)
    {
        sctx_ = plainContext(true, h);
        cctx_ = plainContext(false, h);
        slfd_ = listenLoopback(serverAt_);
        rlfd_ = listenLoopback(relayAt_);
        server_ = std::thread([this] { tlsFileServer(sctx_, slfd_, source_); });
        relay_ = std::thread([this] {
            std::vector<uint8_t> buf(1u << 16);
            for (;;) {
                SSL *down = tlsAccept(sctx_, rlfd_);
                if (down == nullptr) return;
                double before = threadCpu();
                SSL *up = tlsConnect(cctx_, serverAt_);
                size_t got = 0;
                while (up != nullptr && SSL_read_ex(up, buf.data(), buf.size(), &got) == 1)
                    if (!tlsWriteAll(down, buf.data(), got)) break;
                tlsClose(up);
                tlsClose(down);
                relayCpu_ = relayCpu_ + (threadCpu() - before);
            }
        });
    }
    ~TlsReference()
    {
        for (int fd : {rlfd_, slfd_}) shutdown(fd, SHUT_RDWR);
        relay_.join();
        server_.join();
        close(rlfd_);
        close(slfd_);
        SSL_CTX_free(sctx_);
        SSL_CTX_free(cctx_);
    }
    TlsReference(const TlsReference &) = delete;
    TlsReference &operator=(const TlsReference &) = delete;

    double copy(bool viaRelay, const std::string &target, bool *whole)
    {
        auto start = std::chrono::steady_clock::now();
        SSL *ssl = tlsConnect(cctx_, viaRelay ? relayAt_ : serverAt_);
        size_t total = ssl ? tlsIntoFile(ssl, target) : 0;
        tlsClose(ssl);
        *whole = total == kFileSize;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double relayCpu() const { return relayCpu_; }

private:
    std::string source_;
    SSL_CTX *sctx_, *cctx_;
    sockaddr_in serverAt_{}, relayAt_{};
    int slfd_ = -1, rlfd_ = -1;
    std::thread server_, relay_;
    std::atomic<double> relayCpu_{0};
};

TlsReference &tlsReference() {
    static TlsReference r(hubAndAgent());
    return r;
}

void plainTls(benchmark::State &state, bool viaRelay)
{
    HubAndAgent &h = hubAndAgent();
    if (!h.ok) {
        state.SkipWithError("the hub and the agent did not come up");
        return;
    }
    TlsReference &ref = tlsReference();
    std::string target = h.dir + "/files/tls.bin";
    double cpu = ref.relayCpu();
    for (auto _ : state) {
        bool whole = false;
        state.SetIterationTime(ref.copy(viaRelay, target, &whole));
        if (!whole || fileDigest(target) != h.sourceDigest) {
            state.SkipWithError("the TLS copy differs from its source");
            break;
        }
    }
    double bytes = static_cast<double>(state.iterations()) * kFileSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (viaRelay && bytes > 0) state.counters["relay_cpu_ns_per_kib"] = (ref.relayCpu() - cpu) / bytes * 1024 * 1e9;
    ::unlink(target.c_str());
}

void BM_FileTls(benchmark::State &state) { plainTls(state, false); }
void BM_FileTlsRelay(benchmark::State &state) { plainTls(state, true); }

// The processor seconds a process has spent (user and system): from its CPU clock, to the
// nanosecond (a round's share of the hub is tens of milliseconds, a few clock ticks), or
// else from /proc in clock ticks.
double processCpu(pid_t pid)
{
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0)
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A fetch (or push) of the service and its reference in each round, in turn first (so that
// both meet the same load), both files checked against the source's digest.  The time
// reported is the service's; the ratios are of each round's pair.
void againstReference(benchmark::State &state, bool throughHub, bool push)
{
    HubAndAgent &h = hubAndAgent();
    if (!h.ok) {
        state.SkipWithError("the hub and the agent did not come up");
        return;
    }
    TlsReference &ref = tlsReference();
    yrptest::setEnv("XFR_HBXHOST", throughHub ? h.hubAddr : h.ownBroker);
    std::string target = h.dir + (push ? "/files/pushed.bin" : throughHub ? "/files/hub.bin" : "/files/direct.bin");
    std::string refTarget = h.dir + "/files/reference.bin";
    static char local[4097], remote[4097];
    bench::Rounds rates, cpu; // MB/s ours and the reference's; the hub's and the relay's CPU ms
    double hubCpu = 0, relayCpu = 0, seconds = 0;
    int round = 0;
    for (auto _ : state) {
        double refTook = 0, relayRound = 0;
        auto runReference = [&] {
            bool whole = false;
            double before = ref.relayCpu();
            refTook = ref.copy(throughHub, refTarget, &whole);
            relayRound = ref.relayCpu() - before;
            return whole && fileDigest(refTarget) == h.sourceDigest;
        };
        const bool oursFirst = bench::oursFirst(round++);
        if (!oursFirst && !runReference()) {
            state.SkipWithError("the reference copy differs from its source");
            break;
        }
        double hubBefore = processCpu(h.hub->pid());
        auto start = std::chrono::steady_clock::now();
        uint32_t st = push ? PushFileV3(kBenchNode, target.c_str(), h.source.c_str(), XFR_OPT_OVERWRITE, "alice",
                                        nullptr, nullptr, local, remote)
                           : h.fetch(target);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double hubRound = processCpu(h.hub->pid()) - hubBefore;
        state.SetIterationTime(took);
        if (st != 0) {
            state.SkipWithError(("transfer failed with status " + std::to_string(st)).c_str());
            break;
        }
        if (oursFirst && !runReference()) {
            state.SkipWithError("the reference copy differs from its source");
            break;
        }
        if (fileDigest(target) != h.sourceDigest) {
            state.SkipWithError(push ? "the pushed file differs from its source" : "the fetched file differs from its source");
            break;
        }
        rates.add(kFileSize / took / 1e6, kFileSize / refTook / 1e6);
        cpu.add(hubRound * 1e3, relayRound * 1e3);
        hubCpu += hubRound;
        relayCpu += relayRound;
        seconds += took;
    }
    double bytes = static_cast<double>(state.iterations()) * kFileSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const size_t asked = static_cast<size_t>(state.max_iterations);
    bench::report(state, rates.result(), "MBps", throughHub ? "relay_MBps" : "tls_MBps", asked,
                  throughHub ? "vs_relay" : "vs_tls");
    if (throughHub) {
        bench::report(state, cpu.result(), "hub_cpu_ms", "relay_cpu_ms", asked, "hub_cpu_vs_relay");
        if (bytes > 0) state.counters["hub_cpu_ns_per_kib"] = hubCpu / bytes * 1024 * 1e9;
        if (bytes > 0) state.counters["relay_cpu_ns_per_kib"] = relayCpu / bytes * 1024 * 1e9;
    }
    if (seconds > 0 && g_rawFileRate > 0) state.counters["vs_raw"] = bytes / seconds / g_rawFileRate;
    ::unlink(target.c_str());
    ::unlink(refTarget.c_str());
}

// ---- small files, one qvxctl pushfile each --------------------------------------------------

constexpr int kSmallFiles = 40;
constexpr size_t kSmallSize = 4096;

// The value of a NAME=VALUE line of a file ("" without one).
std::string settingOf(const std::string &file, const std::string &name)
{
    std::string text = "\n" + e2e::readFile(file);
    size_t at = text.find("\n" + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// One command as a shell runs it: spawned with the settings over this process's environment,
// its output (standard output and error together) read to the end and its end waited for, so
// that the time measured is the command's own (e2e::run looks for the end every 10 ms).
struct Ran {
    int status = -1;
    std::string out;
};

Ran runCommand(const std::vector<std::string> &argv, const std::map<std::string, std::string> &settings)
{
    std::map<std::string, std::string> all;
    for (char **e = environ; *e != nullptr; ++e)
        if (const char *eq = std::strchr(*e, '=')) all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    for (const auto &[k, v] : settings) all[k] = v;
    std::vector<std::string> envText;
    for (const auto &[k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &t : envText) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto &a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    Ran r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(p[0], buf, sizeof buf)) != 0;)
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    close(p[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

double childrenCpu()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// kSmallFiles files of 4 KiB, each pushed by a qvxctl pushfile of its own through the hub
// (logged in once, as a user does), every target's digest checked against its source's; beside
// one scp of each file to an OpenSSH server of the bench's own when one can be started here.
// Reported: wall ms per file (goal at most 15), the CPU ms per file of qvxctl, the hub and the
// agent, and the ratio to scp.
void BM_SmallPushes(benchmark::State &state)
{
    HubAndAgent &h = hubAndAgent();
    if (!h.ok) {
        state.SkipWithError("the hub and the agent did not come up");
        return;
    }
    const std::string small = h.dir + "/small";
    for (const char *sub : {"", "/src", "/dst"}) ::mkdir((small + sub).c_str(), 0700);
    std::vector<std::string> digests;
    for (int i = 0; i < kSmallFiles; ++i) {
        std::string data(kSmallSize, '\0');
        uint32_t x = 777u + static_cast<uint32_t>(i);
        for (char &c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        const std::string src = small + "/src/f" + std::to_string(i);
        std::ofstream(src, std::ios::binary) << data;
        digests.push_back(fileDigest(src));
    }
    const std::map<std::string, std::string> env{
        {"QVXCTL_HOME", h.dir + "/qvx"},
        {"YSS_CA_FILE", settingOf(h.dir + "/hub/hub.env", "QVXHUB_CA_FILE")},
        {"YRP_CA_FILE", h.ca->caFile()},
        {"YRP_CERT_FILE", h.qvxctlCert.cert},
        {"YRP_KEY_FILE", h.qvxctlCert.key},
        {"ZV_HBXLIST", ""},
        {"XFR_HBXHOST", ""}};
    const std::string qvxctl = e2e::binDir() + "/qvxctl";

    // The reference: a server of the bench's own, the key its helper made, no host-key prompt.
    std::unique_ptr<sshtest::SshServer> sshd;
    if (sshtest::whyNoServer().empty()) {
        sshd = std::make_unique<sshtest::SshServer>();
        if (!sshd->start()) {
            std::fprintf(stderr, "no scp beside the pushes: %s\n", sshd->error().c_str());
            sshd.reset();
        }
    }
    auto scpAll = [&]() -> double {
        const std::string to = sshd->home() + "/dst";
        e2e::sh("rm -rf '" + to + "' && mkdir -p '" + to + "' && chown " + sshd->user() + " '" + to + "'");
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSmallFiles; ++i) {
            Ran r = runCommand({"/usr/bin/scp", "-q", "-B", "-P", std::to_string(sshd->port()), "-i", sshd->privateKeyFile(),
                                      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                      small + "/src/f" + std::to_string(i),
                                      sshd->user() + "@127.0.0.1:" + to + "/f" + std::to_string(i)},
                                {});
            if (r.status != 0) {
                std::fprintf(stderr, "scp of f%d failed: %s\n", i, r.out.c_str());
                return 0;
            }
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int i = 0; i < kSmallFiles; ++i)
            if (fileDigest(to + "/f" + std::to_string(i)) != digests[static_cast<size_t>(i)]) return 0;
        return took * 1e3 / kSmallFiles;
    };

    bench::Rounds vsScp;
    std::vector<double> wall, qvxCpu, hubCpu, agentCpu;
    std::string failure;
    int round = 0;
    for (auto _ : state) {
        double scpMs = 0;
        const bool oursFirst = bench::oursFirst(round++);
        if (sshd && !oursFirst) scpMs = scpAll();
        e2e::sh("rm -f '" + small + "'/dst/*");
        const double c0 = childrenCpu(), h0 = processCpu(h.hub->pid()), a0 = processCpu(h.agent->process().pid());
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSmallFiles && failure.empty(); ++i) {
            Ran r = runCommand({qvxctl, "pushfile", "-m", kBenchNode, "-s", small + "/src/f" + std::to_string(i), "-d",
                                small + "/dst/f" + std::to_string(i)},
                               env);
            if (r.out != "QVXPF000I The file was pushed.\n" || r.status != 0)
                failure = "pushfile of f" + std::to_string(i) + " said: " + r.out;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        qvxCpu.push_back((childrenCpu() - c0) * 1e3 / kSmallFiles);
        hubCpu.push_back((processCpu(h.hub->pid()) - h0) * 1e3 / kSmallFiles);
        agentCpu.push_back((processCpu(h.agent->process().pid()) - a0) * 1e3 / kSmallFiles);
        for (int i = 0; i < kSmallFiles && failure.empty(); ++i)
            if (fileDigest(small + "/dst/f" + std::to_string(i)) != digests[static_cast<size_t>(i)])
                failure = "the pushed f" + std::to_string(i) + " differs from its source";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        wall.push_back(took * 1e3 / kSmallFiles);
        if (sshd && oursFirst) scpMs = scpAll();
        if (sshd) vsScp.add(wall.back(), scpMs);
    }
    const bench::Spread w = bench::spreadOf(wall);
    state.counters["ms_per_file"] = w.median;
    state.counters["ms_per_file_min"] = w.min;
    state.counters["ms_per_file_max"] = w.max;
    state.counters["goal_ms"] = 15;
    state.counters["qvxctl_cpu_ms"] = bench::spreadOf(qvxCpu).median;
    state.counters["hub_cpu_ms"] = bench::spreadOf(hubCpu).median;
    state.counters["agent_cpu_ms"] = bench::spreadOf(agentCpu).median;
    if (sshd && vsScp.size() > 0)
        bench::report(state, vsScp.result(), "ms_per_file_r", "scp_ms_per_file", static_cast<size_t>(state.max_iterations),
                      "vs_scp");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmallFiles);
}

void BM_FetchThroughHub(benchmark::State &state) { againstReference(state, true, false); }
void BM_FetchDirect(benchmark::State &state) { againstReference(state, false, false); }
void BM_PushDirect(benchmark::State &state) { againstReference(state, false, true); }

BENCHMARK(BM_Runtime)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RawTcp)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FileRawTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileTls)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileTlsRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Eleven rounds each: the ratios are medians of the rounds.
BENCHMARK(BM_FetchThroughHub)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_FetchDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_PushDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
// Seven rounds of kSmallFiles pushes (and as many scp runs).
BENCHMARK(BM_SmallPushes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace

BENCHMARK_MAIN();
