#include "slow_peer.h"
#include "test_ports.h"
#include "yrp_runtime.h"
#include "yrptest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace yrptest;

namespace {


const YRP_IfSpec kEcho = {1, {}, 4, {0, 0}, {0x12345678, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};
const YRP_IfSpec kEchoV2 = {2, {}, 4, {0, 0}, {0x12345678, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};
const YRP_IfSpec kUnknown = {1, {}, 4, {0, 0}, {0x0BADF00D, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};

std::atomic<int> g_stubCalls{0};

// Reply packet of n bytes after the data offset: the offered one when it fits.
uint8_t *replyPacket(uint32_t n, uint8_t *offered, uint32_t cap, uint8_t *mustFree)
{
    if (n <= cap) return offered;
    *mustFree = 0xFF;
    return rpc__alloc_pkt(n);
}

// op 0 echoes the body; op 1 raises the bound fault; op 2 answers with the number of bytes
// the request's first word asks for; op 3 answers with the caller's name.
void echoStub(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,
              const uint8_t *, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    g_stubCalls++;
    uint8_t *body = req + call->data_offset;
    uint8_t *reply = replyPacket(len, offered, cap, mustFree);
    rpc__block_copy(body, reply + call->data_offset, len);
    *replyOut = reply;
    *replyLen = len;
    *status = 0;
}

void faultStub(yrp_handle_t, uint8_t *, uint32_t, uint8_t *, uint32_t, const void *, const uint8_t *, uint8_t **,
               uint32_t *, uint8_t *, uint32_t *)
{
    PFM1__Raise(PFM1_Thread(), YRP_F_BOUND);
}

void sizeStub(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,
              const uint8_t *, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    uint32_t n = 0;
    if (len >= 4) std::memcpy(&n, req + call->data_offset, 4);
    uint8_t *reply = replyPacket(n, offered, cap, mustFree);
    for (uint32_t i = 0; i < n; ++i) reply[call->data_offset + i] = static_cast<uint8_t>(i * 7);
    *replyOut = reply;
    *replyLen = n;
    *status = 0;
}

void callerStub(yrp_handle_t call, uint8_t *, uint32_t, uint8_t *offered, uint32_t, const void *, const uint8_t *,
                uint8_t **replyOut, uint32_t *replyLen, uint8_t *, uint32_t *status)
{
    char name[64];
    uint32_t st = 0;
    YRP_InqCaller(call, name, sizeof name, &st);
    size_t n = std::strlen(name);
    std::memcpy(offered + call->data_offset, name, n);
    *replyOut = offered;
    *replyLen = static_cast<uint32_t>(n);
    *status = 0;
}

const YRP_ServerStub kEchoStubs[4] = {echoStub, faultStub, sizeStub, callerStub};

// Answers the number of the connection the call came on.
const YRP_IfSpec kConn = {1, {}, 1, {0, 0}, {0x1234567A, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};
void connStub(yrp_handle_t call, uint8_t *, uint32_t, uint8_t *offered, uint32_t, const void *, const uint8_t *,
              uint8_t **replyOut, uint32_t *replyLen, uint8_t *, uint32_t *status)
{
    const uint64_t id = YRP_InqConnection(call);
    std::memcpy(offered + call->data_offset, &id, sizeof id);
    *replyOut = offered;
    *replyLen = sizeof id;
    *status = 0;
}
const YRP_ServerStub kConnStubs[1] = {connStub};

// A call that holds its worker until the test lets it go.
const YRP_IfSpec kHold = {1, {}, 1, {0, 0}, {0x12345679, 1, 0, 0x22, {1, 2, 3, 4, 5, 6, 7}}};
std::atomic<bool> g_release{false};
std::atomic<int> g_holding{0};
void holdStub(yrp_handle_t call, uint8_t *, uint32_t, uint8_t *offered, uint32_t, const void *, const uint8_t *,
              uint8_t **replyOut, uint32_t *replyLen, uint8_t *, uint32_t *status)
{
    g_holding++;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_holding--;
    (void)call;
    *replyOut = offered;
    *replyLen = 0;
    *status = 0;
}
const YRP_ServerStub kHoldStubs[1] = {holdStub};

std::string g_address;

// A TCP connection to the server that began a TLS handshake and sends nothing more.
int stalledHandshake(const std::string &address)
{
    int port = std::stoi(address.substr(address.find('[') + 1));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    const unsigned char record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    (void)send(fd, record, sizeof record, MSG_NOSIGNAL);
    return fd;
}

class Runtime : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pki().ca.ok());
        useCertificate(pki().server, pki().ca.caFile());
        setEnv("YRP_TRUSTED_PEERS", "agent1, hub");
        setEnv("YRP_SERVER_THREADS", "4");
        setEnv("YRP_HANDSHAKE_TIMEOUT", "2");
        setEnv("YRP_IDLE_TIMEOUT", "2");
        uint32_t st = 0;
        rpc__register_mgr(&uuid__nil, &kEcho, kEchoStubs, nullptr, &st);
        ASSERT_EQ(st, 0u);
        rpc__register_mgr(&uuid__nil, &kHold, kHoldStubs, nullptr, &st);
        ASSERT_EQ(st, 0u);
        rpc__register_mgr(&uuid__nil, &kConn, kConnStubs, nullptr, &st);
        ASSERT_EQ(st, 0u);
        char bound[80];
        YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
        ASSERT_EQ(st, 0u);
        g_address = bound;
    }
    static void TearDownTestSuite()
    {
        YRP_ServerStop();
        uint32_t st = 0;
        rpc__unregister(&kEcho, &st);
        rpc__unregister(&kHold, &st);
        rpc__unregister(&kConn, &st);
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 5);
    return v;
}

TEST_F(Runtime, CallsRoundTripSmallAndLargeBodies)
{
    yrp_handle_t h = bindTo(g_address);
    for (size_t n : {size_t{0}, size_t{1}, size_t{979}, size_t{981}, size_t{529488}}) {
        std::vector<uint8_t> out;
        uint8_t mustFree = 0, drep[4];
        ASSERT_EQ(call(h, 2, &kEcho, 0, pattern(n), &out, &mustFree, drep), 0u) << n;
        EXPECT_EQ(out, pattern(n)) << n;
        // The offered 1024 bytes hold the header and 980 bytes of body.
        EXPECT_EQ(mustFree, n + YRP_HEADER_SIZE > 1024 ? 0xFF : 0) << n;
        EXPECT_EQ(drep[0], YRPR1_LocalRep()->int_rep | (YRPR1_LocalRep()->char_rep << 4));
    }
    unbind(h);
}

TEST_F(Runtime, ServerStubTakesANewPacketForALargeReply)
{
    yrp_handle_t h = bindTo(g_address);
    uint32_t n = 529874;
    std::vector<uint8_t> req(4), out;
    std::memcpy(req.data(), &n, 4);
    ASSERT_EQ(call(h, 2, &kEcho, 2, req, &out), 0u);
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(out[1000], static_cast<uint8_t>(7000));
    unbind(h);
}

TEST_F(Runtime, StubFaultsAndUnofferedCallsReachTheClientAsStatuses)
{
    yrp_handle_t h = bindTo(g_address);
    EXPECT_EQ(call(h, 2, &kEcho, 1, pattern(8)), YRP_F_BOUND);
    EXPECT_EQ(call(h, 2, &kEcho, 4, pattern(8)), YRP_S_OP_RANGE);
    EXPECT_EQ(call(h, 2, &kEchoV2, 0, pattern(8)), YRP_S_VERSION);
    EXPECT_EQ(call(h, 2, &kUnknown, 0, pattern(8)), YRP_S_UNKNOWN_IF);
    // The connection still serves.
    std::vector<uint8_t> out;
    EXPECT_EQ(call(h, 0, &kEcho, 0, pattern(3), &out), 0u);
    EXPECT_EQ(out, pattern(3));
    unbind(h);
}

TEST_F(Runtime, CallerIsTheCertificatesCommonName)
{
    yrp_handle_t h = bindTo(g_address);
    std::vector<uint8_t> out;
    ASSERT_EQ(call(h, 2, &kEcho, 3, {}, &out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "agent1");
    unbind(h);
}

TEST_F(Runtime, UntrustedClientsAreRefusedAndTheServerServesOn)
{
    setEnv("YRP_CERT_FILE", "");
    setEnv("YRP_KEY_FILE", "");
    setEnv("YRP_CA_FILE", pki().ca.caFile());
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, g_address.c_str(), static_cast<uint32_t>(g_address.size()), 0, &sa, &len, &st);
    yrp_handle_t noCert = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &noCert, &st);

    struct Case {
        const char *what;
        yrp_handle_t h;
    } cases[] = {
        {"no certificate", noCert},
        {"unlisted CN", bindTo(g_address, &pki().stranger)},
        {"another CA's certificate", bindTo(g_address, &pki().foreign)},
    };
    for (const Case &c : cases) {
        uint32_t got = call(c.h, 2, &kEcho, 0, pattern(4));
        EXPECT_GE(got, 0x1C010000u) << c.what;
        EXPECT_LE(got, 0x1C01FFFFu) << c.what;
        unbind(c.h);
    }
    yrp_handle_t good = bindTo(g_address);
    EXPECT_EQ(call(good, 2, &kEcho, 0, pattern(4)), 0u);
    unbind(good);
}

// A client whose certificate an intermediate CA issued, with only its own certificate in its
// file and the intermediate in its CA file, reaches a server that trusts the root alone: the
// chain the client sends (built from its CA file once, when its context is made) carries the
// intermediate.
TEST_F(Runtime, AnIntermediatesCertificateReachesAServerTrustingOnlyTheRoot)
{
    char tmpl[] = "/tmp/yrp-chain-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, root = pki().ca.caFile();
    const std::string rootKey = root.substr(0, root.rfind('/')) + "/ca.key";
    const std::string script =
        "set -e; cd '" + dir + "'\n"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext\n"
        "openssl ecparam -name prime256v1 -genkey -noout -out mid.key\n"
        "openssl req -new -key mid.key -subj /CN=Intermediate -out mid.csr\n"
        "openssl x509 -req -in mid.csr -CA '" + root + "' -CAkey '" + rootKey +
        "' -set_serial 7001 -days 2 -extfile ca.ext -out mid.pem\n"
        "openssl ecparam -name prime256v1 -genkey -noout -out leaf.key\n"
        "openssl req -new -key leaf.key -subj /CN=agent1 -out leaf.csr\n"
        "openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -set_serial 7002 -days 2 -out leaf.pem\n"
        "cat '" + root + "' mid.pem > both.pem\n";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "the certificates could not be made";
    setEnv("YRP_CA_FILE", dir + "/both.pem");
    setEnv("YRP_CERT_FILE", dir + "/leaf.pem");
    setEnv("YRP_KEY_FILE", dir + "/leaf.key");
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, g_address.c_str(), static_cast<uint32_t>(g_address.size()), 0, &sa, &len, &st);
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &h, &st);
    ASSERT_EQ(st, 0u);
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> out;
        EXPECT_EQ(call(h, 2, &kEcho, 3, {}, &out), 0u) << round;
        EXPECT_EQ(std::string(out.begin(), out.end()), "agent1") << round;
    }
    unbind(h);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A client's TLS context is kept for the next binding only while its files are the same: a
// certificate and key renewed in place under the same names are the ones the next binding
// shows the server.
TEST_F(Runtime, ABindingAfterItsCertificateFileIsRenewedShowsTheNewOne)
{
    char tmpl[] = "/tmp/yrp-renew-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, cert = dir + "/me.pem", key = dir + "/me.key";
    auto copy = [](const std::string &from, const std::string &to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to + ".new", std::ios::binary);
        out << in.rdbuf();
        out.close();
        return std::rename((to + ".new").c_str(), to.c_str()) == 0;
    };
    const testca::Issued mine{cert, key};
    struct Step {
        const testca::Issued *files;
        bool trusted;
    } steps[] = {{&pki().agent, true}, {&pki().agent, true}, {&pki().stranger, false}, {&pki().agent, true}};
    for (const Step &step : steps) {
        ASSERT_TRUE(copy(step.files->cert, cert) && copy(step.files->key, key));
        yrp_handle_t h = bindTo(g_address, &mine);
        uint32_t got = call(h, 2, &kEcho, 0, pattern(4));
        if (step.trusted)
            EXPECT_EQ(got, 0u) << step.files->cert;
        else
            EXPECT_EQ(got, static_cast<uint32_t>(YRP_S_NOT_TRUSTED)) << step.files->cert;
        unbind(h);
    }
    std::filesystem::remove_all(dir);
}

// A client's key is taken in every form a PEM file holds it (PKCS#8 or the traditional form,
// EC or RSA); a key that is not the certificate's makes no context.
TEST_F(Runtime, KeysOfEveryPemFormServeAndAStrangeOneIsRefused)
{
    char tmpl[] = "/tmp/yrp-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, ca = pki().ca.caFile(), caKey = ca.substr(0, ca.rfind('/')) + "/ca.key";
    auto sh = [](const std::string &cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; };
    ASSERT_TRUE(sh("openssl ec -in " + pki().agent.key + " -out " + dir + "/ec-trad.key"));
    ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -keyout " + dir + "/rsa.key -subj /CN=agent1 -out " + dir +
                   "/rsa.csr && openssl x509 -req -in " + dir + "/rsa.csr -CA " + ca + " -CAkey " + caKey +
                   " -set_serial 4242 -days 2 -out " + dir + "/rsa.pem"));
    ASSERT_TRUE(sh("openssl pkey -in " + dir + "/rsa.key -traditional -out " + dir + "/rsa-trad.key"));
    ASSERT_TRUE(sh("grep -q 'BEGIN EC PRIVATE KEY' " + dir + "/ec-trad.key && grep -q 'BEGIN PRIVATE KEY' " + dir +
                   "/rsa.key && grep -q 'BEGIN RSA PRIVATE KEY' " + dir + "/rsa-trad.key"));
    struct Case {
        testca::Issued files;
        uint32_t status;
    } cases[] = {
        {pki().agent, 0},
        {{pki().agent.cert, dir + "/ec-trad.key"}, 0},
        {{dir + "/rsa.pem", dir + "/rsa.key"}, 0},
        {{dir + "/rsa.pem", dir + "/rsa-trad.key"}, 0},
        {{pki().agent.cert, pki().stranger.key}, YRP_S_TLS},
        {{pki().agent.cert, dir + "/rsa.key"}, YRP_S_TLS},
    };
    for (const Case &c : cases) {
        yrp_handle_t h = bindTo(g_address, &c.files);
        EXPECT_EQ(call(h, 0, &kEcho, 0, pattern(4)), c.status) << c.files.cert << " " << c.files.key;
        unbind(h);
    }
    std::filesystem::remove_all(dir);
}

// The number of the server connection one at-most-once call on a new binding to g_address
// came on (0 when the call failed); with login, the binding's hello carries it.
uint64_t connectionOfNewBinding(const testca::Issued *id = nullptr, const char *login = nullptr)
{
    yrp_handle_t h = bindTo(g_address, id);
    uint32_t st = 0;
    if (login != nullptr) YRP_SetLogin(h, login, "pw", &st);
    std::vector<uint8_t> out;
    uint64_t got = 0;
    if (call(h, 0, &kConn, 0, {}, &out) == 0 && out.size() == sizeof got) std::memcpy(&got, out.data(), sizeof got);
    unbind(h);
    return got;
}

// Where the process keeps connections, the next binding to the same server under the same
// certificate and login takes the connection a freed binding left; another certificate or
// login, or a process that keeps none, connects anew.
TEST_F(Runtime, AKeptConnectionServesOnlyTheSameServerCertificateAndLogin)
{
    const uint64_t first = connectionOfNewBinding();
    ASSERT_NE(first, 0u);
    EXPECT_NE(connectionOfNewBinding(), first) << "a process keeps no connection unless it asks to";

    YRP_KeepConnections(1);
    const uint64_t kept = connectionOfNewBinding();
    ASSERT_NE(kept, 0u);
    EXPECT_EQ(connectionOfNewBinding(), kept);
    EXPECT_EQ(connectionOfNewBinding(), kept);
    const uint64_t alice = connectionOfNewBinding(nullptr, "alice");
    EXPECT_NE(alice, 0u);
    EXPECT_NE(alice, kept) << "another login says its own hello";
    // The first connection was kept beside alice's and still serves.
    EXPECT_EQ(connectionOfNewBinding(), kept);
    EXPECT_EQ(connectionOfNewBinding(nullptr, "alice"), alice);

    // The same certificate under other file names makes another TLS context.
    char tmpl[] = "/tmp/yrp-keep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const testca::Issued copied{dir + "/me.pem", dir + "/me.key"};
    std::filesystem::copy_file(pki().agent.cert, copied.cert);
    std::filesystem::copy_file(pki().agent.key, copied.key);
    const uint64_t other = connectionOfNewBinding(&copied);
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, kept);
    EXPECT_NE(other, alice);
    std::filesystem::remove_all(dir);

    YRP_KeepConnections(0);
    const uint64_t after = connectionOfNewBinding();
    EXPECT_NE(after, other);
    EXPECT_NE(connectionOfNewBinding(), after);
}

// A kept connection the server closed meanwhile (its idle time-out, 2 s here) is not used:
// the next binding's at-most-once call, which would not be sent again, goes on a new one.
TEST_F(Runtime, AKeptConnectionTheServerClosedIsNotUsed)
{
    // The runtime reads its time-outs once a process: a suite that ran first may have fixed
    // the idle time-out at its default.
    if (yrp::idleTimeout() != std::chrono::seconds(2))
        GTEST_SKIP() << "the time-outs were read by a test before: run this test alone";
    YRP_KeepConnections(1);
    const uint64_t kept = connectionOfNewBinding();
    ASSERT_NE(kept, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    const uint64_t next = connectionOfNewBinding();
    YRP_KeepConnections(0);
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, kept);
}

TEST_F(Runtime, ServerCertificateMustNameTheBoundHost)
{
    // The server's certificate names localhost and 127.0.0.1; bound by those it is taken.
    std::string port = g_address.substr(g_address.find('['));
    for (const std::string &a : {"tls:localhost" + port, "tls:#127.0.0.1" + port}) {
        yrp_handle_t h = bindTo(a);
        EXPECT_EQ(call(h, 2, &kEcho, 0, pattern(4)), 0u) << a;
        unbind(h);
    }
}

// A raw TLS client that sends one frame of its own after a hello.
int rawConnect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void putHeader(uint8_t *p, uint8_t type, uint32_t bodyLen, uint32_t magic = YRP_MAGIC)
{
    std::memset(p, 0, YRP_HEADER_SIZE);
    uint32_t v = htonl(magic);
    std::memcpy(p, &v, 4);
    p[4] = type;
    v = htonl(bodyLen);
    std::memcpy(p + 36, &v, 4);
}

TEST_F(Runtime, MalformedAndOversizedFramesCloseOnlyTheirConnection)
{
    uint16_t port = static_cast<uint16_t>(std::stoi(g_address.substr(g_address.find('[') + 1)));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, pki().ca.caFile().c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx, pki().agent.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki().agent.key.c_str(), SSL_FILETYPE_PEM);
    struct Case {
        const char *what;
        uint32_t magic;
        uint8_t type;
        uint32_t bodyLen;
    } cases[] = {
        {"oversized", YRP_MAGIC, YRP_FRAME_CALL, YRP_MAX_FRAME},
        {"bad magic", 0x58585858, YRP_FRAME_CALL, 0},
        {"bad type", YRP_MAGIC, 9, 0},
        {"reply from a client", YRP_MAGIC, YRP_FRAME_REPLY, 0},
    };
    for (const Case &c : cases) {
        int fd = rawConnect(port);
        ASSERT_GE(fd, 0);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1) << c.what;
        uint8_t hello[YRP_HEADER_SIZE + 4] = {};
        putHeader(hello, YRP_FRAME_HELLO, 4);
        ASSERT_EQ(SSL_write(ssl, hello, sizeof hello), static_cast<int>(sizeof hello));
        uint8_t answer[YRP_HEADER_SIZE];
        ASSERT_EQ(SSL_read(ssl, answer, sizeof answer), static_cast<int>(sizeof answer)) << c.what;
        uint8_t frame[YRP_HEADER_SIZE];
        putHeader(frame, c.type, c.bodyLen, c.magic);
        SSL_write(ssl, frame, sizeof frame);
        uint8_t byte;
        EXPECT_LE(SSL_read(ssl, &byte, 1), 0) << c.what << ": the server closes the connection";
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    yrp_handle_t h = bindTo(g_address);
    EXPECT_EQ(call(h, 2, &kEcho, 0, pattern(4)), 0u);
    unbind(h);
}

TEST_F(Runtime, ConcurrentClientsEachGetTheirOwnReplies)
{
    std::vector<yrp_handle_t> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(bindTo(g_address));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) {
                std::vector<uint8_t> body(100 + static_cast<size_t>(i * 1000 + k), static_cast<uint8_t>(i)), out;
                if (call(handles[static_cast<size_t>(i)], 2, &kEcho, 0, body, &out) != 0 || out != body) failures++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto h : handles) unbind(h);
}

// The threads waiting on idle connections (the server's for the next call) look for bytes a
// little and then sleep: the process spends next to no processor time while nothing comes.
TEST_F(Runtime, IdleConnectionsCostNoProcessorTime)
{
    std::vector<yrp_handle_t> handles;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(bindTo(g_address));
        std::vector<uint8_t> out;
        ASSERT_EQ(call(handles.back(), 2, &kEcho, 0, pattern(600000), &out), 0u);
    }
    auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Four waits looking for 0.5 ms each at most; a thread that never stopped looking would
    // spend the whole 400 ms.
    EXPECT_LT(cpu() - before, 0.1);
    for (auto h : handles) unbind(h);
}

// More connections than workers, open without calls or stalled in their handshake, leave the
// workers to a new client; past the idle time-out and the handshake deadline the server
// closes them, and a binding whose connection the server closed connects afresh even for a
// call that is never resent.
TEST_F(Runtime, HeldConnectionsTakeNoWorkerAndEndWithTheirTimeOuts)
{
    std::vector<yrp_handle_t> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(bindTo(g_address));
        ASSERT_EQ(call(held.back(), 0, &kEcho, 0, pattern(100)), 0u);
    }
    std::vector<int> stalled;
    for (int i = 0; i < 6; ++i) stalled.push_back(stalledHandshake(g_address));
    yrp_handle_t fresh = bindTo(g_address);
    std::vector<uint8_t> out;
    EXPECT_EQ(call(fresh, 0, &kEcho, 0, pattern(1000), &out), 0u);
    EXPECT_EQ(out, pattern(1000));
    unbind(fresh);
    for (int fd : stalled) {
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "the server closes a handshake past its deadline";
        char c;
        EXPECT_LE(recv(fd, &c, 1, 0), 0);
        close(fd);
    }
    // By now (past two seconds) the idle connections are closed too: an at-most-once call on
    // each still goes through, on a new connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (yrp_handle_t h : held) {
        EXPECT_EQ(call(h, 0, &kEcho, 0, pattern(50), &out), 0u);
        unbind(h);
    }
}

// With every worker in a call, a new client's connection is not taken: past the handshake
// time-out the call gives up with the busy status, and the server serves it once a worker is
// free.
TEST_F(Runtime, ACallNoWorkerTakesInTimeEndsWithTheBusyStatus)
{
    g_release = false;
    std::vector<std::thread> holders;
    std::vector<yrp_handle_t> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(bindTo(g_address));
    for (int i = 0; i < 4; ++i)
        holders.emplace_back([&, i] { EXPECT_EQ(call(handles[static_cast<size_t>(i)], 0, &kHold, 0, {}), 0u); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_holding < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g_holding.load(), 4);
    yrp_handle_t late = bindTo(g_address);
    EXPECT_EQ(call(late, 0, &kEcho, 0, pattern(10)), YRP_S_SERVER_BUSY);
    g_release = true;
    for (auto &t : holders) t.join();
    std::vector<uint8_t> out;
    EXPECT_EQ(call(late, 0, &kEcho, 0, pattern(10), &out), 0u);
    unbind(late);
    for (auto h : handles) unbind(h);
}

TEST(RuntimeAddress, TextFormsOfAddresses)
{
    setEnv("YRP_LB_PORT", "1977");
    struct Case {
        const char *text;
        uint32_t status;
        const char *name;
    } cases[] = {
        {"tls:#127.0.0.1[1234]", 0, "tls:#127.0.0.1[1234]"},
        {"tls:127.0.0.1[80]", 0, "tls:#127.0.0.1[80]"},
        {"127.0.0.1", 0, "tls:#127.0.0.1[1977]"},
        {"tls:#::1[7]", 0, "tls:#::1[7]"},
        {"tls:#127.0.0.1[65536]", YRP_S_BAD_ADDRESS, ""},
        {"tls:#127.0.0.1[12x]", YRP_S_BAD_ADDRESS, ""},
        {"tls:#127.0.0.1[", YRP_S_BAD_ADDRESS, ""},
        {"", YRP_S_BAD_ADDRESS, ""},
        {"no.such.host.invalid", YRP_S_BAD_ADDRESS, ""},
        {"tls:#localhost[5]", YRP_S_BAD_ADDRESS, ""}, // "#" names a numeric address only
    };
    for (const Case &c : cases) {
        YRP_SockAddr sa;
        uint32_t len = 0, st = 0;
        socket__from_name(0, c.text, static_cast<uint32_t>(std::strlen(c.text)), 0, &sa, &len, &st);
        EXPECT_EQ(st, c.status) << c.text;
        if (st != 0) continue;
        char name[80];
        socket__to_name(&sa, len, name, sizeof name, &st);
        EXPECT_STREQ(name, c.name);
    }
}

TEST(RuntimeUuid, TextFormRoundTrips)
{
    YRP_Uuid u;
    uint32_t st = 1;
    uuid__decode("c00947ae0000.22.04.00.00.00.c0.a8.00", &u, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(u.time_high, 0xC00947AEu);
    EXPECT_EQ(u.family, 0x22);
    EXPECT_EQ(u.host[4], 0xC0);
    char text[40];
    uuid__encode(&u, text);
    EXPECT_STREQ(text, "c00947ae0000.22.04.00.00.00.c0.a8.00");
    for (const char *bad : {"", "c00947ae0000.22.04.00.00.00.c0.a8", "x00947ae0000.22.04.00.00.00.c0.a8.00",
                            "c00947ae0000.22.04.00.00.00.c0.a8.00.01"}) {
        uuid__decode(bad, &u, &st);
        EXPECT_NE(st, 0u) << bad;
    }
}

TEST(RuntimeBinding, BlastSizeBelowOneIsRefused)
{
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, "tls:#127.0.0.1[9]", 17, 0, &sa, &len, &st);
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &h, &st);
    YRPL1_SetBlastSize(h, 16, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(YRPL1_InqBlastSize(h), 16);
    YRPL1_SetBlastSize(h, 0, &st);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(YRPL1_InqBlastSize(h), 16);
    rpc__free_handle(h, &st);
}

TEST(RuntimeBinding, NoServerGivesACommunicationStatus)
{
    // A port nothing listens on.
    yrp_handle_t h = bindTo("tls:#127.0.0.1[" + std::to_string(testports::closedPort()) + "]");
    EXPECT_EQ(call(h, 2, &kEcho, 0, pattern(4)), YRP_S_COMM_FAILURE);
    unbind(h);
}

TEST(RuntimeDataRep, TablesAgreeWithIconvCodePage037)
{
    const YRP_DataRep *rep = YRPR1_LocalRep();
    EXPECT_EQ(rep->to_ascii[0xC1], 'A');
    EXPECT_EQ(rep->to_ebcdic[static_cast<uint8_t>('a')], 0x81);
    char path[] = "/tmp/yrp037.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    uint8_t all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(write(fd, all, 256), 256);
    close(fd);
    std::string cmd = std::string("iconv -f CP037 -t ISO-8859-1 ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    uint8_t latin[256];
    size_t got = fread(latin, 1, 256, p);
    pclose(p);
    unlink(path);
    ASSERT_EQ(got, 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(rep->to_ascii[i], latin[i]) << i;
        EXPECT_EQ(rep->to_ebcdic[latin[i]], i) << i;
    }
}

// The frames of the runtime as a peer writes them: a hello without a login, and the header of
// a call announcing a body of n bytes.
std::string helloFrame()
{
    std::string f(YRP_HEADER_SIZE + 4, '\0');
    const uint8_t head[] = {'Y', 'R', 'P', '1', YRP_FRAME_HELLO};
    std::memcpy(f.data(), head, sizeof head);
    f[39] = 4; // body length
    return f;
}

std::string callHeader(const YRP_IfSpec &spec, uint32_t n, uint16_t op = 0)
{
    std::string f(YRP_HEADER_SIZE, '\0');
    auto put32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    std::memcpy(f.data(), "YRP1", 4);
    f[4] = YRP_FRAME_CALL;
    f[6] = static_cast<char>(op >> 8);
    f[7] = static_cast<char>(op);
    put32(8, spec.uuid.time_high);
    f[12] = static_cast<char>(spec.uuid.time_low >> 8);
    f[13] = static_cast<char>(spec.uuid.time_low);
    f[16] = static_cast<char>(spec.uuid.family);
    std::memcpy(f.data() + 17, spec.uuid.host, 7);
    put32(24, spec.version);
    put32(28, 1);
    f[32] = static_cast<char>(YRPR1_LocalRep()->int_rep | (YRPR1_LocalRep()->char_rep << 4));
    put32(36, n);
    return f;
}

} // namespace

namespace {

int acceptLogin(const char *user, const char *password)
{
    return std::strcmp(user, "hubuser") == 0 && std::strcmp(password, "s3cret") == 0;
}

// A server with a login checker (the hub's form) takes a client without a certificate whose
// hello carries an accepted login.
TEST(RuntimeLogin, AcceptedLoginStandsInForACertificate)
{
    ASSERT_TRUE(pki().ca.ok());
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    YRP_SetLoginChecker(acceptLogin);
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &kEcho, kEchoStubs, nullptr, &st);
    char bound[80];
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);

    setEnv("YRP_CERT_FILE", "");
    setEnv("YRP_KEY_FILE", "");
    YRP_SockAddr sa;
    uint32_t len = 0;
    socket__from_name(0, bound, static_cast<uint32_t>(std::strlen(bound)), 0, &sa, &len, &st);
    struct Case {
        const char *user, *password;
        uint32_t status;
        const char *caller;
    } cases[] = {{"hubuser", "s3cret", 0, "hubuser"}, {"hubuser", "wrong", YRP_S_NOT_TRUSTED, ""}, {"", "", YRP_S_NOT_TRUSTED, ""}};
    for (const Case &c : cases) {
        yrp_handle_t h = nullptr;
        rpc__bind(&uuid__nil, &sa, len, &h, &st);
        YRP_SetLogin(h, c.user, c.password, &st);
        std::vector<uint8_t> out;
        EXPECT_EQ(call(h, 2, &kEcho, 3, {}, &out), c.status) << c.user << "/" << c.password;
        if (c.status == 0) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.caller);
        }
        unbind(h);
    }
    // A trusted certificate still serves without a login.
    yrp_handle_t h = bindTo(bound);
    std::vector<uint8_t> out;
    EXPECT_EQ(call(h, 2, &kEcho, 3, {}, &out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "agent1");
    unbind(h);
    YRP_ServerStop();
    YRP_SetLoginChecker(nullptr);
    rpc__unregister(&kEcho, &st);
}

} // namespace

namespace {

// Peers that have not logged in and trickle their frames hold no worker of the hub's form of
// the server (a login checker, four workers): beside six that trickle their hello after the
// handshake, six of the CA (admitted for nobody) that trickle a call's body, two trusted ones
// that trickle theirs and a trickled ClientHello, a client's calls are served at once.  Each
// trickler is closed by the deadline of its whole message: the hello's two seconds from the
// connect, the frame's two seconds from its first byte, whatever trickles on.
TEST(RuntimeSlowPeers, TricklersTakeNoWorkerAndEndAtTheirWholeMessageDeadlines)
{
    ASSERT_TRUE(pki().ca.ok());
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    setEnv("YRP_SERVER_THREADS", "4");
    setEnv("YRP_HANDSHAKE_TIMEOUT", "2");
    setEnv("YRP_IDLE_TIMEOUT", "2");
    // (The process reads its time-outs once: ctest runs each test in a process of its own.)
    if (yrp::handshakeTimeout() != std::chrono::seconds(2) || yrp::idleTimeout() != std::chrono::seconds(2))
        GTEST_SKIP() << "the time-outs were read by a test before: run this test alone";
    YRP_SetLoginChecker(acceptLogin);
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &kEcho, kEchoStubs, nullptr, &st);
    char bound[80];
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    const int port = std::stoi(std::string(bound).substr(std::string(bound).find('[') + 1));

    using slowpeer::overTls;
    using slowpeer::SlowPeer;
    using slowpeer::trickling;
    const auto tick = std::chrono::milliseconds(100);
    const std::string framed = helloFrame() + callHeader(kEcho, 1000);
    std::vector<std::unique_ptr<SlowPeer>> hellos, calls;
    for (int i = 0; i < 6; ++i) {
        hellos.push_back(std::make_unique<SlowPeer>(overTls(trickling(port, "", helloFrame(), tick), pki().ca.caFile())));
        calls.push_back(std::make_unique<SlowPeer>(overTls(trickling(port, framed, std::string(1000, 'x'), tick),
                                                           pki().ca.caFile(), pki().stranger.cert, pki().stranger.key)));
    }
    for (int i = 0; i < 2; ++i)
        calls.push_back(std::make_unique<SlowPeer>(overTls(trickling(port, framed, std::string(1000, 'x'), tick),
                                                           pki().ca.caFile(), pki().agent.cert, pki().agent.key)));
    const std::string clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    SlowPeer handshake(trickling(port, clientHello, std::string(100, '\0'), tick));
    for (auto *group : {&hellos, &calls})
        for (auto &p : *group) ASSERT_TRUE(p->connected() && p->sent(3));
    ASSERT_TRUE(handshake.sent(3));

    for (int i = 0; i < 3; ++i) {
        yrp_handle_t h = bindTo(bound);
        std::vector<uint8_t> out;
        EXPECT_EQ(call(h, 2, &kEcho, 0, pattern(5000), &out), 0u) << i;
        EXPECT_EQ(out, pattern(5000));
        unbind(h);
    }
    for (auto &p : hellos) {
        double after = p->closedAfter();
        EXPECT_GE(after, 1.8);
        EXPECT_LT(after, 4.0);
    }
    for (auto &p : calls) {
        double after = p->closedAfter();
        EXPECT_GE(after, 1.8);
        EXPECT_LT(after, 4.0);
    }
    double after = handshake.closedAfter();
    EXPECT_GE(after, 1.8);
    EXPECT_LT(after, 4.0);
    YRP_ServerStop();
    YRP_SetLoginChecker(nullptr);
    rpc__unregister(&kEcho, &st);
}

} // namespace

namespace {

// A server that trickles its handshake holds a client no longer than the handshake time-out in
// all: the call ends with the busy status by then, not a time-out per byte later.
TEST(RuntimeSlowPeers, AClientGivesUpOnATricklingServerAtItsHandshakeDeadline)
{
    ASSERT_TRUE(pki().ca.ok());
    setEnv("YRP_HANDSHAKE_TIMEOUT", "2");
    if (yrp::handshakeTimeout() != std::chrono::seconds(2))
        GTEST_SKIP() << "the time-outs were read by a test before: run this test alone";
    // A TLS record of 512 bytes begun, then the rest a byte every 100 ms.
    const std::string record = {0x16, 0x03, 0x03, 0x02, 0x00};
    slowpeer::SlowPeer server(slowpeer::tricklingServer(record, std::string(600, '\0'), std::chrono::milliseconds(100)));
    ASSERT_TRUE(server.connected());
    yrp_handle_t h = bindTo("tls:#127.0.0.1[" + std::to_string(server.port()) + "]");
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(call(h, 0, &kEcho, 0, pattern(10)), YRP_S_SERVER_BUSY);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 6.0);
    unbind(h);
}

} // namespace

namespace {

// Callers that ask for a large reply and then do not read it (or read a little and stop) hold
// their workers no longer than the idle time-out: the server gives up their writes then, and
// serves a client after them.
TEST(RuntimeSlowPeers, CallersThatStopReadingFreeTheirWorkersAtTheIdleTimeOut)
{
    ASSERT_TRUE(pki().ca.ok());
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    setEnv("YRP_SERVER_THREADS", "4");
    setEnv("YRP_HANDSHAKE_TIMEOUT", "2");
    setEnv("YRP_IDLE_TIMEOUT", "2");
    if (yrp::handshakeTimeout() != std::chrono::seconds(2) || yrp::idleTimeout() != std::chrono::seconds(2))
        GTEST_SKIP() << "the time-outs were read by a test before: run this test alone";
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &kEcho, kEchoStubs, nullptr, &st);
    char bound[80];
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    const int port = std::stoi(std::string(bound).substr(std::string(bound).find('[') + 1));
    // Operation 2 answers with as many bytes as the body's word asks for: 4 MiB.
    uint32_t n = 4u << 20;
    std::string ask = helloFrame() + callHeader(kEcho, 4, 2) + std::string(reinterpret_cast<char *>(&n), 4);
    std::vector<std::unique_ptr<slowpeer::SlowPeer>> peers;
    for (int i = 0; i < 4; ++i) {
        auto o = i % 2 == 0 ? slowpeer::neverReading(port, ask, 4096) : slowpeer::readingThenStopping(port, ask, 100000, 4096);
        peers.push_back(std::make_unique<slowpeer::SlowPeer>(
            slowpeer::overTls(o, pki().ca.caFile(), pki().agent.cert, pki().agent.key)));
        ASSERT_TRUE(peers.back()->connected());
    }
    // The callers that read took the first bytes of their replies: their calls hold workers
    // now (on a loaded machine the server may come to them only after a while).
    for (size_t i = 1; i < peers.size(); i += 2) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (peers[i]->received().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(peers[i]->received().size(), 0u) << "caller " << i << " got no byte of its reply";
    }
    // Every worker is in a write the caller does not take: a client waits (and may be told
    // the server is busy) until the idle time-out frees them, not for ever.
    uint32_t status = YRP_S_SERVER_BUSY;
    for (int attempt = 0; attempt < 4 && status != 0; ++attempt) {
        yrp_handle_t h = bindTo(bound);
        std::vector<uint8_t> out;
        status = call(h, 0, &kEcho, 0, pattern(100), &out);
        unbind(h);
    }
    EXPECT_EQ(status, 0u);
    YRP_ServerStop();
    rpc__unregister(&kEcho, &st);
}

} // namespace
