// A Python peer (xfr_peer.py) with the other byte order and EBCDIC texts, as a client of the
// version-3 server stubs and as a server the client stubs call.
#include "xfr_stubs_helper.h"
#include "yrptest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Runs the stubs against a separate Python process over TLS on the loopback address and compares
// what both sides saw. Where the peer is the client, the server starts in this process first, the
// port it bound goes to the peer as an argument, and the peer's printed lines and the record left
// by the manager routines are checked afterwards. Where the peer is the server, its first printed
// line gives the port to bind to. The record outlives a test, so it is reset before a client peer
// starts.
extern char **environ;

using namespace xfrtest;
using namespace yrptest;

namespace {

std::string peerScript() { return std::string(TEST_SOURCE_DIR) + "/xfr_peer.py"; }

// Starts the peer with its standard output on a pipe; returns the pid.
pid_t spawnPeer(std::vector<std::string> args, FILE **out)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The arguments must be complete before argv is filled, since argv points into these strings;
    // a later insert could move them and leave the pointers dangling.
    args.insert(args.begin(), {"python3", peerScript()});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A failed start leaves pid at -1, but *out is still opened on the pipe: with no writer left,
    // reading it ends at once.
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its copy of the write end. While it stayed open, reading to the end in
    // lines() would wait forever, even after the peer had exited.
    close(fds[1]);
    *out = fdopen(fds[0], "r");
    return pid;
}

std::vector<std::string> lines(FILE *f)
{
    std::vector<std::string> out;
    // A line of more than 511 characters would come back as several entries and upset the counts
    // the tests check.
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(l);
    }
    return out;
}

TEST(PythonPeer, BigEndianEbcdicClientReachesTheServerStubs)
{
    ASSERT_TRUE(pki().ca.ok());
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &g_recordingMgr, &st);
    ASSERT_EQ(st, 0u);
    char bound[80];
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    std::string port = std::string(bound).substr(std::string(bound).find('[') + 1);
    port.pop_back();

    resetRecord(0);
    FILE *out = nullptr;
    pid_t pid = spawnPeer({"client", port, pki().ca.caFile(), pki().agent.cert, pki().agent.key}, &out);
    ASSERT_GT(pid, 0);
    // Reads to the end before waitpid: a peer blocked on a full pipe would never exit if it were
    // waited for first.
    std::vector<std::string> got = lines(out);
    fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "hello 1 0");
    // frame, call id, path, checksum, state, pos, last, status, max count, count, index, count
    EXPECT_EQ(got[1], "get 3 1 /py/path/resolved 0xa0b0c0e 0x3e 17 0 0xf11e0004 2 1 0 100");
    EXPECT_EQ(got[2], "set 3 136 0x0 -3");

    // What the stubs handed the routines: texts in ASCII, integers in local order, bytes as sent.
    Record rec = snapshot();
    // The record describes the set, the last call the peer reports.
    EXPECT_EQ(rec.op, 7);
    EXPECT_EQ(rec.userID, "pyadmin");
    EXPECT_EQ(rec.newValue, "ERROR (UNIT:xfr ALL)");
    // With its bytes in the wrong order this value would read 0x100.
    EXPECT_EQ(rec.option, 0x10000u);
    YRP_ServerStop();
    rpc__unregister(&xfr_transfer_v3_if_spec, &st);
}

TEST(PythonPeer, GetRoundFieldsTranslateFromABigEndianEbcdicClient)
{
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &g_recordingMgr, &st);
    char bound[80];
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    std::string port = std::string(bound).substr(std::string(bound).find('[') + 1);
    port.pop_back();
    resetRecord(0);
    FILE *out = nullptr;
    pid_t pid = spawnPeer({"client-get", port, pki().ca.caFile(), pki().agent.cert, pki().agent.key}, &out);
    std::vector<std::string> got = lines(out);
    fclose(out);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(got.size(), 2u);
    Record rec = snapshot();
    EXPECT_EQ(rec.op, 4);
    EXPECT_STREQ(rec.file.node, "pynode");
    EXPECT_STREQ(rec.file.path, "/py/path");
    EXPECT_EQ(rec.file.size.chunks, 3u);
    EXPECT_EQ(rec.file.size.bytes, 4u);
    EXPECT_EQ(rec.file.mtime.low, 5u);
    EXPECT_EQ(rec.file.mtime.high, 6u);
    // 0xC1 is the letter A in EBCDIC. A stub that took this byte for a character would hand over
    // 0x41.
    EXPECT_EQ(rec.file.reserved, 0xC1);
    EXPECT_EQ(rec.checksum, 0x0A0B0C0Du);
    EXPECT_EQ(rec.state, 0xC1);
    EXPECT_EQ(rec.max, 1);
    ASSERT_EQ(rec.chunks.size(), 0u) << "the routine records chunks up to the last index sent, -1";
    EXPECT_EQ(std::string(rec.payload.credential), "pyuser");
    EXPECT_EQ(std::string(rec.payload.runas_user), "runner");
    EXPECT_EQ(std::string(rec.payload.runas_password), "pw");
    EXPECT_EQ(rec.payload.runas_user_len, 6u);
    EXPECT_EQ(rec.payload.option, 0x11u);
    YRP_ServerStop();
    rpc__unregister(&xfr_transfer_v3_if_spec, &st);
}

TEST(PythonPeer, BigEndianEbcdicServerAnswersTheClientStubs)
{
    ASSERT_TRUE(pki().ca.ok());
    FILE *out = nullptr;
    pid_t pid = spawnPeer({"server", pki().ca.caFile(), pki().server.cert, pki().server.key}, &out);
    ASSERT_GT(pid, 0);
    char line[80] = "";
    // Waits for the peer to announce its port, so the binding below cannot be tried too early.
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "ready %d", &port), 1) << line;

    yrp_handle_t h = bindTo("tls:#127.0.0.1[" + std::to_string(port) + "]");
    xfr_file_rec f{};
    uint32_t checksum = 0, pos = 0;
    uint8_t state = 0;
    int16_t last = -1;
    xfr_status status = 0;
    std::vector<xfr_chunk> chunks(4);
    auto get = [&] {
        xfr_transfer_v3_client_epv.xfr_get_chunks_csr(h, &f, &checksum, &state, &pos, &last, 3, &status,
                                                      chunks.data());
    };
    // trapped gives the raised fault, or 0 when the call returned normally; the outputs mean
    // something just in the second case.
    ASSERT_EQ(trapped(get), 0u);
    EXPECT_STREQ(f.node, "srvnode");
    EXPECT_STREQ(f.path, "/srv/path");
    EXPECT_EQ(f.size.chunks, 1u);
    EXPECT_EQ(f.mtime.high, 4u);
    EXPECT_EQ(f.reserved, 0xC1) << "bytes are not translated";
    EXPECT_EQ(checksum, 0x01020304u);
    EXPECT_EQ(state, 0xC1);
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(status, 0xF11E0002u);
    EXPECT_EQ(chunks[0].index, 7u);
    EXPECT_EQ(chunks[0].count, 4096u);
    EXPECT_EQ(chunks[0].data[0], 0xC1);
    // The first and last bytes of a full 4096-byte chunk are checked, so a chunk cut short in
    // transit would be noticed.
    EXPECT_EQ(chunks[0].data[4095], 0xC1);

    char user[64] = "u", origin[128] = "o", var[32] = "v", msn[33] = "m", thru[33] = "t", curr[1024];
    int32_t result = 0;
    auto list = [&] {
        xfr_transfer_v3_client_epv.xfr_list_trace_csr(h, &status, &result, 0, user, origin, var, curr, msn, thru);
    };
    ASSERT_EQ(trapped(list), 0u);
    EXPECT_EQ(result, -2);
    EXPECT_STREQ(curr, "current value");
    unbind(h);
    // The peer is ended by the signal here, then reaped, so no zombie process stays behind for the
    // tests that follow.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fclose(out);
}

} // namespace
