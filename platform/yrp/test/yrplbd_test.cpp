// The real yrplbd on a free loopback port, driven through the runtime's broker calls.
#include "yrptest.h"
#include "test_ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char **environ;

using namespace yrptest;

namespace {

pid_t g_pid = -1;
YRP_SockAddr g_broker;

class Broker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pki().ca.ok());
        useCertificate(pki().server, pki().ca.caFile());
        setEnv("YRP_TRUSTED_PEERS", "agent1,stranger");
        setEnv("YRP_LB_LEASE", "1");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string exe = std::string(PROJECT_BINARY_DIR) + "/bin/yrplbd";
        char *argv[] = {exe.data(), const_cast<char *>("tls:#127.0.0.1[0]"), nullptr};
        ASSERT_EQ(posix_spawn(&g_pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[200] = "";
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        fclose(f);
        std::string ready(line);
        ASSERT_EQ(ready.rfind("yrplbd ready tls:#127.0.0.1[", 0), 0u) << ready;
        std::string addr = ready.substr(13, ready.find(']') - 12);
        uint32_t len = 0, st = 0;
        socket__from_name(0, addr.c_str(), static_cast<uint32_t>(addr.size()), 0, &g_broker, &len, &st);
        ASSERT_EQ(st, 0u);
        useCertificate(pki().agent, pki().ca.caFile());
    }
    static void TearDownTestSuite()
    {
        YRP_LbStopRenewals();
        if (g_pid > 0) {
            kill(g_pid, SIGTERM);
            int status = 0;
            waitpid(g_pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "yrplbd ends cleanly on SIGTERM";
        }
    }
};

YRP_LbEntry entry(const char *annotation, uint16_t port, uint32_t version = 3)
{
    YRP_LbEntry e{};
    uint32_t st = 0;
    uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &e.interface_id, &st);
    e.version = version;
    std::string a = "tls:#127.0.0.1[" + std::to_string(port) + "]";
    socket__from_name(0, a.c_str(), static_cast<uint32_t>(a.size()), 0, &e.addr, &e.addr_len, &st);
    std::snprintf(e.annotation, sizeof e.annotation, "%s", annotation);
    return e;
}

uint32_t lookup(const char *annotation, uint32_t &handle, uint32_t max, std::vector<YRP_LbEntry> &out)
{
    out.assign(max, YRP_LbEntry{});
    uint32_t n = 0, st = 0;
    YRP_Uuid iface;
    uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &iface, &st);
    lb__lookup_range(&uuid__nil, &uuid__nil, &iface, annotation, &g_broker, sizeof g_broker, &handle, max, &n,
                     out.data(), &st);
    out.resize(n);
    return st;
}

// Waits (generously) until a look-up of annotation finds count entries.
bool waitFor(const char *annotation, size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t handle = 0;
        std::vector<YRP_LbEntry> found;
        lookup(annotation, handle, 8, found);
        if (found.size() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(Broker, RegisterLookUpWithEntryHandlesAndUnregister)
{
    uint32_t st = 0;
    uint32_t handle = 0;
    std::vector<uint16_t> ports;
    std::vector<YRP_LbEntry> found;
    // The suite's leases last a second: on a loaded machine an entry may expire before the
    // look-ups reach it, and the three are registered again.
    for (int attempt = 0; attempt < 10 && ports != std::vector<uint16_t>{1001, 1002, 1003}; ++attempt) {
        // Three interface versions of one node: three entries side by side.
        for (uint16_t port : {1001, 1002, 1003}) {
            YRP_LbEntry e = entry("agent1", port, port - 1000u);
            std::snprintf(e.attributes, sizeof e.attributes, "PORT=%u", port);
            lb__register(&g_broker, sizeof g_broker, &e, 1, &st);
            ASSERT_EQ(st, 0u);
        }
        handle = 0;
        ports.clear();
        while (lookup("agent1", handle, 1, found) == 0) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_STREQ(found[0].registrant, "agent1");
            EXPECT_EQ(found[0].version, socket__inq_port(&found[0].addr) - 1000u);
            EXPECT_EQ(found[0].attributes, "PORT=" + std::to_string(socket__inq_port(&found[0].addr)));
            ports.push_back(socket__inq_port(&found[0].addr));
        }
    }
    EXPECT_EQ(ports, (std::vector<uint16_t>{1001, 1002, 1003}));
    EXPECT_EQ(lookup("other", handle = 0, 4, found), YRP_S_NOT_FOUND);

    YRP_LbEntry e = entry("agent1", 1002, 2);
    lb__unregister(&g_broker, sizeof g_broker, &e, &st);
    EXPECT_EQ(st, 0u);
    handle = 0;
    ASSERT_EQ(lookup("agent1", handle, 8, found), 0u);
    EXPECT_EQ(found.size(), 2u);
    for (uint16_t port : {1001, 1003}) {
        YRP_LbEntry r = entry("agent1", port, port - 1000u);
        lb__unregister(&g_broker, sizeof g_broker, &r, &st);
    }
    EXPECT_TRUE(waitFor("agent1", 0));
}

TEST_F(Broker, ARestartedServersRegistrationReplacesItsEarlierEntry)
{
    // The server registered at one port, killed, and registered again at another: the old
    // entry goes at once rather than when its lease ends.
    uint32_t st = 0;
    uint32_t handle = 0;
    std::vector<YRP_LbEntry> found;
    for (int attempt = 0; attempt < 10; ++attempt) {
        YRP_LbEntry first = entry("agent1", 1011), second = entry("agent1", 1012);
        lb__register(&g_broker, sizeof g_broker, &first, 0, &st);
        ASSERT_EQ(st, 0u);
        lb__register(&g_broker, sizeof g_broker, &second, 0, &st);
        ASSERT_EQ(st, 0u);
        handle = 0;
        if (lookup("agent1", handle, 8, found) == 0) break; // else both lapsed on a loaded machine
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(socket__inq_port(&found[0].addr), 1012u);
    EXPECT_TRUE(waitFor("agent1", 0));
}

TEST_F(Broker, AnnotationMustBeTheRegistrantsCertificateName)
{
    uint32_t st = 0;
    YRP_LbEntry e = entry("agent7", 2001);
    lb__register(&g_broker, sizeof g_broker, &e, 0, &st);
    EXPECT_EQ(st, YRP_S_NOT_TRUSTED);
    // Another trusted client may not remove agent1's entry.
    YRP_LbEntry mine = entry("agent1", 2002);
    lb__register(&g_broker, sizeof g_broker, &mine, 0, &st);
    ASSERT_EQ(st, 0u);
    useCertificate(pki().stranger, pki().ca.caFile());
    lb__unregister(&g_broker, sizeof g_broker, &mine, &st);
    EXPECT_EQ(st, YRP_S_NOT_FOUND);
    useCertificate(pki().agent, pki().ca.caFile());
    lb__unregister(&g_broker, sizeof g_broker, &mine, &st);
    EXPECT_EQ(st, 0u);
}

TEST_F(Broker, LeaseExpiresUnlessTheRuntimeRenewsIt)
{
    uint32_t st = 0;
    YRP_LbEntry once = entry("agent1", 3001, 4), renewed = entry("agent1", 3002, 4);
    lb__register(&g_broker, sizeof g_broker, &once, 0, &st);
    ASSERT_EQ(st, 0u);
    lb__register(&g_broker, sizeof g_broker, &renewed, 1, &st);
    ASSERT_EQ(st, 0u);
    // The lease is a second: the entry registered once goes, the renewed one stays.
    ASSERT_TRUE(waitFor("agent1", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint32_t handle = 0;
    std::vector<YRP_LbEntry> found;
    ASSERT_EQ(lookup("agent1", handle, 8, found), 0u);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(socket__inq_port(&found[0].addr), 3002);
    lb__unregister(&g_broker, sizeof g_broker, &renewed, &st);
    EXPECT_EQ(st, 0u);
}

// yrplbd at port, started with the test's settings (the server's certificate); its pid.
pid_t spawnBroker(uint16_t port)
{
    useCertificate(pki().server, pki().ca.caFile());
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = std::string(PROJECT_BINARY_DIR) + "/bin/yrplbd", addr = "tls:#127.0.0.1[" + std::to_string(port) + "]";
    char *argv[] = {exe.data(), addr.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[200] = "";
    if (f == nullptr || fgets(line, sizeof line, f) == nullptr || std::string(line).rfind("yrplbd ready", 0) != 0) pid = -1;
    if (f != nullptr) fclose(f);
    useCertificate(pki().agent, pki().ca.caFile());
    return pid;
}

// The default lease a user leaves (renewals every 100 s): a registration made before its broker
// is up, and one whose broker is killed and started again, are there again within seconds.
TEST(BrokerRestart, ARegistrationFollowsItsBrokerUpAndThroughAKillAndARestart)
{
    ASSERT_TRUE(pki().ca.ok());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    setEnv("YRP_LB_LEASE", "300");
    // The broker's port, kept from every other test until the broker listens there (and again
    // after its restart).
    const uint16_t port = testports::freePort();
    std::string addr = "tls:#127.0.0.1[" + std::to_string(port) + "]";
    uint32_t alen = 0, st = 0;
    socket__from_name(0, addr.c_str(), static_cast<uint32_t>(addr.size()), 0, &g_broker, &alen, &st);
    ASSERT_EQ(st, 0u);
    useCertificate(pki().agent, pki().ca.caFile());
    YRP_LbEntry e = entry("agent1", 4001);
    lb__register(&g_broker, sizeof g_broker, &e, 1, &st);
    EXPECT_EQ(st, YRP_S_COMM_FAILURE);
    YRP_LbRegistration state{};
    ASSERT_EQ(YRP_LbRegistrationState(&g_broker, &e, &state), 1) << "kept though the first attempt failed";
    EXPECT_EQ(state.registered, 0);
    EXPECT_EQ(state.status, YRP_S_COMM_FAILURE);
    EXPECT_LE(state.next_ms, 500u);
    auto seconds = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pid_t pid = spawnBroker(port);
    ASSERT_GT(pid, 0);
    auto up = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor("agent1", 1));
    EXPECT_LT(seconds(up), 7.0) << "the attempts' pauses are at most 5 s";
    // The broker holds the entry as soon as it has taken the call; the runtime counts it as
    // registered once the reply is back.
    auto registered = [&] {
        for (int i = 0; i < 100; ++i) {
            if (YRP_LbRegistrationState(&g_broker, &e, &state) == 1 && state.registered == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(registered()) << "status 0x" << std::hex << state.status;
    // Killed: the held connection ends, and the entry is made again at the new broker at once.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = spawnBroker(port);
    ASSERT_GT(pid, 0);
    up = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor("agent1", 1));
    EXPECT_LT(seconds(up), 5.0);
    lb__unregister(&g_broker, sizeof g_broker, &e, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(YRP_LbRegistrationState(&g_broker, &e, &state), 0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace
