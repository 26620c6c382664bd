// 128-chunk get rounds of the transfer interface through the runtime over TLS (client stub,
// frames, server stub and a routine that fills the chunks) beside a raw loopback TCP copy of
// the same request and reply bytes.  The goal is at least half the raw throughput:
// ratio = Runtime bytes_per_second / RawTcp bytes_per_second.  Run it on two otherwise idle
// CPUs (taskset -c A,B): the client runs on the first, the server on the second.  The CPU
// column is the whole process's, both sides together.
#include "testca.h"
#include "xfr_transfer.h"
#include "yrptest.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

BENCHMARK(BM_Runtime)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RawTcp)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
