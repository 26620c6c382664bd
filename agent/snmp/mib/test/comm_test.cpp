/*
 * Exercises the SNMP communication layer from the outside: address records, the handle lists, and
 * real UDP traffic over loopback. The early tests work on records and private lists, while the
 * CommPeer fixture starts a Python echo process once, reads its two ports and sends datagrams to
 * it. Control runs from initLayer through openUdp to a send, and receive then waits for the echo.
 * The layer's state is global to the process, so the refusal test must run before any
 * initialisation, and the fixture initialises before each of its tests and cleans up after it.
 */
#include "snmp_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the echo peer
// inherits this process's environment.
extern char **environ;

namespace {

// Runs before any other test of this program touches the layer (one process per test under
// CTest; first in file order otherwise).
TEST(CommInit, AddressBeforeInitialisationIsRefusedAndUntouched) {
    if (snmp_comm_is_initialized) GTEST_SKIP() << "layer already initialised in this process";
    snmp_comm_addr a;
    // Fills the record with a known pattern so that the memcmp below notices a write to any byte,
    // padding included, by the refused call.
    memset(&a, 0x5A, sizeof a);
    snmp_comm_addr before = a;
    EXPECT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a), SNMP_COMM_NOT_INITIALIZED);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    uint32_t h = 0;
    // The null buffer and length pointers are reported even though the layer is not initialised,
    // so argument checks come before the state check. With valid pointers, the same call below
    // reports the missing initialisation.
    EXPECT_EQ(await_snmp_communication_data(&h, 0, nullptr, 0, nullptr), SNMP_COMM_INVALID_ARGUMENT);
    uint8_t *buf = nullptr;
    uint32_t got = 0;
    EXPECT_EQ(await_snmp_communication_data(&h, 0, &buf, 0, &got), SNMP_COMM_NOT_INITIALIZED);
    EXPECT_EQ(close_snmp_communication_handle(SNMP_COMM_UDP_COMM), SNMP_COMM_NOT_INITIALIZED);
}

// Initialises both protocol bits (mask 3) and does so twice, because a repeated call must succeed
// as well. It returns void since the ASSERT macros compile only in functions without a return
// value.
void initLayer() {
    ASSERT_EQ(init_snmp_communication(3), 0);
    ASSERT_EQ(init_snmp_communication(3), 0);
    ASSERT_EQ(snmp_comm_init_mask & 3u, 3u);
}

TEST(CommInit, FreshAddressAndForeignDomains) {
    initLayer();
    snmp_comm_addr a;
    memset(&a, 0x5A, sizeof a);
    // An arbitrary marker: initialising a record resets its ports, addresses and strings but must
    // not touch the socket field, so 77 has to survive.
    a.socket = 77;
    ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a), 0);
    EXPECT_EQ(a.domain, 2u);
    EXPECT_EQ(a.local_port, 0);
    // A fresh record differs between its two sides: local port 0 lets the system choose a port,
    // while destination port 0xFFFF counts as not set. Resolving a destination that still holds
    // 0xFFFF fails, as the end of CopyResolveAndServices shows.
    EXPECT_EQ(a.dest_port, 0xFFFF);
    EXPECT_EQ(a.local_address.family, 0u);
    EXPECT_EQ(a.dest_address.family, 0u);
    EXPECT_EQ(a.local_host, nullptr);
    EXPECT_EQ(a.socket, 77); // left as the caller had it
    // Two different refusals: domain 3 is unknown to the layer, whereas domain 4 is recognised but
    // was not covered by the mask 3 passed to initLayer.
    EXPECT_EQ(init_snmp_comm_addr(3, &a), SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    EXPECT_EQ(init_snmp_comm_addr(4, &a), SNMP_COMM_NOT_INITIALIZED);
}

// Deletes its address record at scope exit, also when an ASSERT leaves the test early. Do not copy
// an Owned: both copies would delete the same record.
struct Owned {
    snmp_comm_addr *a = new_comm_addr();
    ~Owned() { delete_comm_addr(a); }
};

// Returns a record with no owner yet. The caller passes it on to a list element and must not also
// wrap it in Owned.
snmp_comm_addr *udpRecord(uint16_t localPort) {
    snmp_comm_addr *a = new_comm_addr();
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, a);
    a->local_port = localPort;
    return a;
}

TEST(CommList, OrderSerialsWrapCacheAndDeletes) {
    snmp_comm_list list{};
    // Starts two serials below the end of the 24-bit range, so three additions reach the wrap:
    // 0xFFFFFE, 0xFFFFFF, then 0.
    snmp_comm_set_next_serial(0xFFFFFE);
    uint32_t h1 = add_comm_addr_elem(&list, new_comm_addr_elem(new_comm_addr(), SNMP_COMM_UDP_COMM, nullptr));
    uint32_t h2 = add_comm_addr_elem(&list, new_comm_addr_elem(new_comm_addr(), SNMP_COMM_UDP_COMM, malloc(8)));
    uint32_t h3 = add_comm_addr_elem(&list, new_comm_addr_elem(new_comm_addr(), SNMP_COMM_TCP_CONNECT, nullptr));
    // A handle carries its protocol type in the top byte and the serial in the lower three: type 3
    // with serial 0xFFFFFE gives 0x03FFFFFE. The TCP connect handle has type 1, so serial 0 gives
    // 0x01000000.
    EXPECT_EQ(h1, 0x03FFFFFEu);
    EXPECT_EQ(h2, 0x03FFFFFFu);
    EXPECT_EQ(h3, 0x01000000u); // the serial fell back to 0
    EXPECT_EQ(add_comm_addr_elem(&list, nullptr), SNMP_COMM_NO_HANDLE);
    ASSERT_EQ(list.count, 3u);
    // ascending handle order, unsigned
    std::vector<uint32_t> order;
    for (auto *e = first_comm_addr_elem(&list); e; e = e->next) order.push_back(e->handle);
    // h3 was added last but has the smallest value, so it must come first. Insertion is by handle
    // value, not by time of arrival.
    EXPECT_EQ(order, (std::vector<uint32_t>{h3, h1, h2}));
    EXPECT_EQ(list.last->handle, h2);
    EXPECT_EQ(snmp_comm_protocol_type(h2), SNMP_COMM_UDP_COMM);

    snmp_comm_addr_elem *e1 = query_snmp_comm_handle(&list, h1);
    ASSERT_NE(e1, nullptr);
    // The second lookup of the same handle must give the same element. It also leaves h1 as the
    // latest successful query, which matters for the lookup after its deletion below.
    EXPECT_EQ(query_snmp_comm_handle(&list, h1), e1);
    EXPECT_EQ(query_snmp_comm_handle(&list, 0x03123456u), nullptr);
    EXPECT_EQ(delete_comm_addr_handle(&list, 0x03123456u), 0); // absent
    EXPECT_EQ(delete_comm_addr_handle(&list, h2), 0);            // the last one, with caller data
    EXPECT_EQ(list.last->handle, h1);
    // Deletes through the element pointer this time, where the previous step went by handle. The
    // query that follows must not return the freed element from the lookup cache.
    EXPECT_EQ(delete_comm_addr_elem(&list, query_snmp_comm_handle(&list, h1)), 0);
    EXPECT_EQ(query_snmp_comm_handle(&list, h1), nullptr); // the cache was cleared
    EXPECT_EQ(delete_comm_addr_handle(&list, h3), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST(CommList, PairsUnresolvedNeverEqualResolvedFiledOnce) {
    initLayer();
    Owned l, d;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, l.a);
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, d.a);
    // Even a record compared with itself counts as different while its address is unresolved. That
    // is why the two creations below both succeed and give distinct handles for the same pair.
    EXPECT_EQ(compare_snmp_comm_addr(l.a, l.a, SNMP_COMM_LOCAL_PART), -1); // unresolved
    snmp_comm_list list{};
    uint32_t first = 0, again = 0;
    ASSERT_EQ(create_handle_if_not_existing(&list, l.a, d.a, nullptr, &first), 0);
    ASSERT_EQ(create_handle_if_not_existing(&list, l.a, d.a, nullptr, &again), 0); // unresolved: no match
    EXPECT_NE(first, again);

    // Mixes an IPv4 local side with an IPv6 destination; the two sides are resolved separately,
    // and family 2 is the IPv6 one. Once both are resolved, the pair can be matched.
    l.a->local_host = strdup("127.0.0.1");
    l.a->local_port = 1000;
    d.a->dest_host = strdup("::1");
    d.a->dest_port = 2000;
    ASSERT_EQ(resolve_comm_local_address(l.a), 0);
    ASSERT_EQ(resolve_comm_dest_address(d.a), 0);
    EXPECT_EQ(d.a->dest_address.family, 2u);
    EXPECT_EQ(compare_snmp_comm_addr(l.a, l.a, SNMP_COMM_LOCAL_PART), 0);
    uint32_t h = 0, h2 = 0;
    ASSERT_EQ(create_handle_if_not_existing(&list, l.a, d.a, malloc(4), &h), 0);
    // A duplicate pair is an error code, yet the output still receives the handle already filed,
    // so the caller can go on with it.
    EXPECT_EQ(create_handle_if_not_existing(&list, l.a, d.a, nullptr, &h2), SNMP_COMM_HANDLE_EXISTS);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(query_comm_handle_for_comm_addr(&list, query_snmp_comm_handle(&list, h)->addr, 3), h);
    Owned bad;
    // h2 still holds a valid handle from the duplicate case, so the check after this call proves
    // that a failure overwrites the output with the no-handle value.
    bad.a->domain = 9;
    EXPECT_EQ(create_handle_if_not_existing(&list, bad.a, d.a, nullptr, &h2), SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    EXPECT_EQ(h2, SNMP_COMM_NO_HANDLE);
    while (list.first) delete_comm_addr_handle(&list, list.first->handle);
}

TEST(CommAddr, CopyResolveAndServices) {
    initLayer();
    Owned src, dst;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, src.a);
    src.a->local_service = strdup("snmp");
    src.a->local_host = strdup("127.0.0.1");
    src.a->dest_host = strdup("127.0.0.2");
    src.a->dest_port = 162;
    ASSERT_EQ(resolve_comm_local_address(src.a), 0);
    // Resolving stores ports in network byte order, while callers fill them in host order; hence
    // the ntohs here and in the checks below.
    EXPECT_EQ(ntohs(src.a->local_port), 161); // from the service database
    EXPECT_EQ(src.a->local_address.family, 1u);
    EXPECT_NE(src.a->local_host_name, nullptr);
    ASSERT_EQ(resolve_comm_dest_address(src.a), 0);
    EXPECT_EQ(ntohs(src.a->dest_port), 162);

    // Plants a value in the part that is not being copied. A destination-only copy must still
    // clear it, so the target keeps nothing of its old local side.
    dst.a->local_host_name = strdup("stale");
    ASSERT_EQ(copy_snmp_comm_addr(dst.a, src.a, SNMP_COMM_DEST_PART), 0);
    EXPECT_EQ(dst.a->local_host_name, nullptr);
    EXPECT_EQ(dst.a->local_service, nullptr);
    EXPECT_STREQ(dst.a->dest_host, "127.0.0.2");
    // Different pointers with equal text: the copy owns its own strings, so either record can be
    // deleted first.
    EXPECT_NE(dst.a->dest_host, src.a->dest_host);
    ASSERT_EQ(copy_snmp_comm_addr(dst.a, src.a, 3), 0);
    EXPECT_STREQ(dst.a->local_service, "snmp");
    EXPECT_EQ(compare_snmp_comm_addr(dst.a, src.a, 3), 0);
    src.a->domain = 7;
    EXPECT_EQ(copy_snmp_comm_addr(dst.a, src.a, 3), SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    EXPECT_EQ(resolve_comm_local_address(src.a), SNMP_COMM_DOMAIN_NOT_SUPPORTED);

    // Cases for the local service and port. An unknown service name fails only when the port is
    // 0xFFFF; with a real number such as 1234, that number is used. portAfter is compared only
    // where rc is 0, so its value in the first row has no effect.
    struct Case {
        const char *service;
        uint16_t port;
        int rc;
        uint16_t portAfter; // host order
    } cases[] = {
        {"no-such-service-here", 0xFFFF, SNMP_COMM_UNDEFINED, 0},
        {"no-such-service-here", 1234, 0, 1234},
        {nullptr, 0xFFFF, 0, 0xFFFF},
        {nullptr, 4321, 0, 4321},
    };
    for (const auto &c : cases) {
        Owned r;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, r.a);
        if (c.service) r.a->local_service = strdup(c.service);
        r.a->local_port = c.port;
        EXPECT_EQ(resolve_comm_local_address(r.a), c.rc) << c.port;
        if (c.rc == 0) { EXPECT_EQ(ntohs(r.a->local_port), c.portAfter); }
    }
    // No destination service and no port: the port is still 0xFFFF from initialisation, so a valid
    // host alone is not enough.
    Owned nodest;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, nodest.a);
    nodest.a->dest_host = strdup("127.0.0.1");
    EXPECT_EQ(resolve_comm_dest_address(nodest.a), SNMP_COMM_UNDEFINED);
}

// The echo peer, started once for the suite.
class CommPeer : public ::testing::Test {
  protected:
    // Static because the peer process and its ports outlive the single test objects:
    // SetUpTestSuite fills them and TearDownTestSuite ends the process.
    static pid_t pid;
    static int toPeer;
    static uint16_t port4, port6;

    static void SetUpTestSuite() {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the peer; the copies made by dup2 on
        // descriptors 0 and 1 do not carry the flag and stay open. Without it the peer would hold
        // the write end of its own input and never see it close.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(TEST_SOURCE_DIR) + "/echo_peer.py";
        char *argv[] = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>(script.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the peer's ends. If out[1] stayed open here, the fscanf below would
        // block forever, instead of seeing end of file, when the peer dies before printing its
        // ports.
        close(in[0]);
        close(out[1]);
        toPeer = in[1];
        FILE *f = fdopen(out[0], "r");
        unsigned a = 0, b = 0;
        // Blocks until the peer has printed its IPv4 port and then its IPv6 port, which also tells
        // the tests that it is running.
        ASSERT_EQ(fscanf(f, "%u %u", &a, &b), 2);
        fclose(f);
        port4 = static_cast<uint16_t>(a);
        port6 = static_cast<uint16_t>(b);
    }
    static void TearDownTestSuite() {
        // Closing the pipe gives the peer end of file on its standard input. The loop below then
        // polls for its exit up to 1000 times, 10 ms apart, about ten seconds.
        if (toPeer >= 0) close(toPeer);
        toPeer = -1;
        if (pid > 0) {
            int status = 0;
            for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
            // Once the loop has reaped the peer, this waitpid returns -1 rather than 0, so the
            // kill is reached only while the child is still running and its pid cannot belong to
            // another process.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        pid = 0;
    }
    void SetUp() override {
        initLayer();
        // Stops each test at once when the suite setup did not get a port from the peer.
        ASSERT_GT(port4, 0);
    }
    void TearDown() override {
        // Null brings back the normal send function, so a test that installed shortSendto cannot
        // affect the next one.
        snmp_comm_set_sendto(nullptr);
        cleanup_snmp_communication(3);
    }

    // Opens a UDP handle, on a system-chosen port by default. The record passed in is deleted on
    // return while the handle stays in use, so the layer must not depend on the caller's record.
    static uint32_t openUdp(uint16_t localPort = 0) {
        Owned a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, a.a);
        a.a->local_port = localPort;
        uint32_t h = 0;
        EXPECT_EQ(create_snmp_communication_handle(a.a, &h), 0);
        return h;
    }
    // Builds a destination with its port in host order. The caller owns the result and must pass
    // it to delete_comm_addr.
    static snmp_comm_addr *dest(const char *host, uint16_t port) {
        snmp_comm_addr *d = new_comm_addr();
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, d);
        d->dest_host = strdup(host);
        d->dest_port = port;
        return d;
    }
    // Waits for one datagram and returns its bytes, or an empty string after recording a failure.
    // With h at 0 it waits on all handles and h comes back as the one that received; otherwise it
    // waits on h alone.
    static std::string receive(uint32_t &h, uint8_t *buf, uint32_t size) {
        uint8_t *b = buf;
        uint32_t got = 0;
        int rc = await_snmp_communication_data(&h, 30, &b, size, &got);
        EXPECT_EQ(rc, SNMP_COMM_DATA_RECEIVED);
        if (rc != SNMP_COMM_DATA_RECEIVED) return "";
        return std::string(reinterpret_cast<char *>(b), got);
    }
};
pid_t CommPeer::pid = 0;
int CommPeer::toPeer = -1;
uint16_t CommPeer::port4 = 0, CommPeer::port6 = 0;

TEST_F(CommPeer, FreeAndTakenPortsAndTcp) {
    uint32_t h = openUdp(0);
    ASSERT_EQ(snmp_comm_protocol_type(h), SNMP_COMM_UDP_COMM);
    snmp_comm_addr *rec = get_snmp_comm_addr(h);
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec->local_port, 0);
    EXPECT_EQ(rec->local_address.family, 2u); // the IPv6 wildcard
    for (int i = 0; i < 16; i++) EXPECT_EQ(rec->local_address.address[i], 0);
    int64_t fd = -1;
    EXPECT_EQ(get_snmp_communication_descriptor(h, &fd), 0);
    EXPECT_EQ(fd, rec->socket);

    Owned taken;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, taken.a);
    // The layer's record holds the bound port in network order, and a caller's record takes host
    // order, so it is converted before the second bind is tried.
    taken.a->local_port = ntohs(rec->local_port);
    uint32_t h2 = 0;
    // The result must not depend on the debug level, so the same conflict is tried with debugging
    // off and on.
    for (uint32_t level : {0u, 1u}) {
        set_snmp_communication_debug(level);
        EXPECT_EQ(create_snmp_communication_handle(taken.a, &h2), SNMP_COMM_ADDRESS_IN_USE);
        EXPECT_EQ(h2, SNMP_COMM_NO_HANDLE);
    }
    set_snmp_communication_debug(0);
    EXPECT_EQ(taken.a->local_port, ntohs(rec->local_port)); // the caller's record is untouched

    Owned tcp;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, tcp.a);
    // A fresh TCP record has no usable port. Unlike UDP, where port 0 opens a free one, both
    // creating and connecting are refused.
    EXPECT_EQ(create_snmp_communication_handle(tcp.a, &h2), SNMP_COMM_NO_PORT);
    EXPECT_EQ(h2, SNMP_COMM_NO_HANDLE);
    EXPECT_EQ(connect_snmp_communication_handle(tcp.a, &h2), SNMP_COMM_NO_PORT);
    tcp.a->domain = 3;
    EXPECT_EQ(create_snmp_communication_handle(tcp.a, &h2), SNMP_COMM_INVALID_HANDLE);
    tcp.a->domain = 4;
    EXPECT_EQ(create_snmp_communication_handle(tcp.a, &h2), SNMP_COMM_NOT_INITIALIZED);

    // rec is the layer's own record, so every check that reads it stands before this close;
    // afterwards the handle no longer leads to a record.
    EXPECT_EQ(close_snmp_communication_handle(h), 0);
    EXPECT_EQ(get_snmp_comm_addr(h), nullptr);
    EXPECT_EQ(close_snmp_communication_handle(h), 0);             // unknown UDP handle
    // Type byte 0x20 is no known protocol, so this is an error, whereas closing an absent handle
    // of the UDP type succeeds. The descriptor query makes a similar split: unknown type 5 is an
    // invalid handle, a closed UDP handle an invalid argument.
    EXPECT_EQ(close_snmp_communication_handle(0x20000001u), SNMP_COMM_INVALID_HANDLE);
    EXPECT_EQ(get_snmp_communication_descriptor(0x05000000u, &fd), SNMP_COMM_INVALID_HANDLE);
    EXPECT_EQ(get_snmp_communication_descriptor(h, &fd), SNMP_COMM_INVALID_ARGUMENT);
}

TEST_F(CommPeer, WaitArgumentsAndNoDestination) {
    uint32_t h = openUdp();
    uint8_t *buf = nullptr;
    // Starts at a non-zero value so that the loop below can tell that a failed wait sets the
    // length to 0.
    uint32_t got = 99;
    const char data[] = "x";
    // Nothing has been received on this handle and no destination was given, so there is no peer
    // to reply to.
    EXPECT_EQ(send_snmp_communication_data(h, data, 1), SNMP_COMM_NO_DESTINATION);
    EXPECT_EQ(send_snmp_communication_data(0x01000000u, data, 1), SNMP_COMM_INVALID_HANDLE);
    // The right type byte with a serial not in use: h is the only handle open here, so h + 1 must
    // not be found.
    EXPECT_EQ(send_snmp_communication_data(h + 1, data, 1), SNMP_COMM_INVALID_HANDLE);
    EXPECT_EQ(send_snmp_communication_data_to(0x02000000u, nullptr, data, 1), SNMP_COMM_INVALID_HANDLE);
    EXPECT_EQ(send_snmp_communication_data_to(h, nullptr, data, 1), SNMP_COMM_INVALID_HANDLE);

    struct Case {
        uint32_t handle;
        int timeout;
        int rc;
    } cases[] = {
        {h, -2, SNMP_COMM_INVALID_TIMEOUT}, {h, 0, SNMP_COMM_TIMEOUT},
        {0, 0, SNMP_COMM_TIMEOUT},          {h + 1, 0, SNMP_COMM_INVALID_HANDLE},
        {0x20000000u, 0, SNMP_COMM_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        // The wait takes the handle by pointer and may write to it, so each case works on its own
        // copy.
        uint32_t handle = c.handle;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(await_snmp_communication_data(&handle, c.timeout, &buf, 0, &got), c.rc) << c.timeout;
        EXPECT_EQ(got, 0u);
        if (c.timeout == 0) {
            // A generous bound: it shows only that a zero timeout polls and returns instead of
            // blocking, without failing on a slow machine.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
}

TEST_F(CommPeer, SendToEchoReplyAndPeerIdentity) {
    uint32_t h = openUdp();
    snmp_comm_addr *d4 = dest("127.0.0.1", port4);
    ASSERT_EQ(send_snmp_communication_data_to(h, d4, "hello4", 6), 0); // IPv4 through the IPv6 socket
    EXPECT_STREQ(d4->dest_host, "127.0.0.1");
    EXPECT_EQ(d4->dest_port, port4); // the caller's record is not changed
    delete_comm_addr(d4);
    uint8_t buf[64];
    uint32_t any = 0;
    EXPECT_EQ(receive(any, buf, sizeof buf), "hello4");
    EXPECT_EQ(any, h); // the handle that received

    snmp_comm_dest_id id;
    get_snmp_communication_dest_id(h, &id);
    EXPECT_EQ(ntohs(id.port), port4);
    EXPECT_EQ(id.address.family, 2u);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(memcmp(id.address.address, mapped, 16), 0);

    // a reply goes to the last sender
    ASSERT_EQ(send_snmp_communication_data(h, "again", 5), 0);
    uint32_t same = h;
    EXPECT_EQ(receive(same, buf, sizeof buf), "again");

    snmp_comm_addr *d6 = dest("::1", port6);
    ASSERT_EQ(send_snmp_communication_data_to(h, d6, "hello6", 6), 0);
    delete_comm_addr(d6);
    // A null pointer with size 0 asks the layer to supply the buffer. The pointer then refers to
    // the layer's memory, so the test reads it and does not free it.
    uint8_t *own = nullptr; // the layer's buffer
    uint32_t got = 0;
    ASSERT_EQ(await_snmp_communication_data(&same, 30, &own, 0, &got), SNMP_COMM_DATA_RECEIVED);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(own), got), "hello6");
    get_snmp_communication_dest_id(h, &id);
    EXPECT_EQ(ntohs(id.port), port6);
    // The address ::1 has its only set bit in the last byte. The stored peer has moved from the
    // IPv4 sender to this one, since each datagram received replaces it.
    EXPECT_EQ(id.address.address[15], 1);

    // a short caller buffer takes the datagram's first bytes
    d6 = dest("::1", port6);
    ASSERT_EQ(send_snmp_communication_data_to(h, d6, "0123456789", 10), 0);
    delete_comm_addr(d6);
    EXPECT_EQ(receive(same, buf, 4), "0123");
}

// openUdp yields IPv6 sockets, so this test makes an IPv4 one itself and files it directly in the
// layer's UDP list. The send path must then cope with a socket family that the normal creation
// does not give.
TEST_F(CommPeer, IPv4SocketRefusesIPv6Destination) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is zero, so the system picks a free one on the loopback address.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    snmp_comm_addr *rec = udpRecord(0);
    rec->socket = fd;
    uint32_t h = add_comm_addr_elem(&udp_comm_ports, new_comm_addr_elem(rec, SNMP_COMM_UDP_COMM, nullptr));
    snmp_comm_addr *d6 = dest("::1", port6);
    EXPECT_EQ(send_snmp_communication_data_to(h, d6, "x", 1), SNMP_COMM_IO_ERROR);
    delete_comm_addr(d6);
    snmp_comm_addr *d4 = dest("127.0.0.1", port4);
    EXPECT_EQ(send_snmp_communication_data_to(h, d4, "v4", 2), 0);
    delete_comm_addr(d4);
    uint8_t buf[8];
    uint32_t same = h;
    EXPECT_EQ(receive(same, buf, sizeof buf), "v4");
    snmp_comm_dest_id id;
    get_snmp_communication_dest_id(h, &id);
    // Here the sender is reported as plain IPv4, family 1, not as a mapped IPv6 address, because
    // the receiving socket itself is IPv4.
    EXPECT_EQ(id.address.family, 1u);
}

TEST_F(CommPeer, WaitOnAllTakesTheSmallestReadyHandleAndZeroLengthIsEof) {
    uint32_t a = openUdp(), b = openUdp();
    // The expected reading order below rests on a having the smaller handle.
    ASSERT_LT(a, b);
    int raw = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    // Sends from a plain socket outside the layer, so the test decides exactly when each handle
    // gets data. The layer's local_port is already in network order and goes into the address
    // unconverted.
    auto sendTo = [&](uint32_t h, const char *bytes, size_t n) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = get_snmp_comm_addr(h)->local_port;
        ASSERT_EQ(sendto(raw, bytes, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), static_cast<ssize_t>(n));
    };
    // The larger handle gets its datagram first, so a result of a before b can only come from
    // handle order, not from arrival order.
    sendTo(b, "to-b", 4);
    sendTo(a, "to-a", 4);
    // wait until both are readable before asking
    pollfd fds[2] = {{get_snmp_comm_addr(a)->socket, POLLIN, 0}, {get_snmp_comm_addr(b)->socket, POLLIN, 0}};
    // poll returns as soon as one socket is readable, so it is repeated until both show POLLIN.
    // Asking earlier could find only b ready and return it first.
    for (int i = 0; i < 300 && !((fds[0].revents & POLLIN) && (fds[1].revents & POLLIN)); i++) poll(fds, 2, 100);
    uint8_t buf[16];
    uint32_t any = 0;
    EXPECT_EQ(receive(any, buf, sizeof buf), "to-a");
    EXPECT_EQ(any, a);
    // The previous wait stored a in this variable. It must go back to 0, or the next wait would be
    // on a alone.
    any = 0;
    EXPECT_EQ(receive(any, buf, sizeof buf), "to-b");
    EXPECT_EQ(any, b);

    // UDP can carry an empty datagram. The layer reports it as end of file with length 0, not as
    // received data, and got starts at 7 to show that it is reset.
    sendTo(a, "", 0);
    uint8_t *p = buf;
    uint32_t got = 7;
    uint32_t h = a;
    EXPECT_EQ(await_snmp_communication_data(&h, 30, &p, sizeof buf, &got), SNMP_COMM_EOF);
    EXPECT_EQ(got, 0u);
    close(raw);
}

// Stands in for sendto and drops the last byte: "abcdef" goes out as 5 bytes and 5 is returned.
// Lengths of 1 or 0 pass unchanged, so the subtraction cannot wrap below zero.
long shortSendto(int fd, const void *bytes, unsigned long length, int flags, const sockaddr *to, unsigned int len) {
    return static_cast<long>(sendto(fd, bytes, length > 1 ? length - 1 : length, flags, to, len));
}

TEST_F(CommPeer, ShortSendIsAnError) {
    uint32_t h = openUdp();
    snmp_comm_set_sendto(shortSendto);
    snmp_comm_addr *d4 = dest("127.0.0.1", port4);
    EXPECT_EQ(send_snmp_communication_data_to(h, d4, "abcdef", 6), SNMP_COMM_IO_ERROR);
    delete_comm_addr(d4);
    snmp_comm_set_sendto(nullptr);
    d4 = dest("127.0.0.1", port4);
    ASSERT_EQ(send_snmp_communication_data_to(h, d4, "ok", 2), 0);
    delete_comm_addr(d4);
    uint8_t buf[16];
    uint32_t same = h;
    // only the full datagram came back (the short one may also echo, as "abcde")
    std::string got = receive(same, buf, sizeof buf);
    // The shortened datagram did leave the socket, so its echo may arrive before "ok". One extra
    // read skips it.
    if (got == "abcde") got = receive(same, buf, sizeof buf);
    EXPECT_EQ(got, "ok");
    // Now that a datagram has been received, the handle has a peer and the reply path can be
    // tried: "abc" is cut to 2 bytes and must fail like the addressed send.
    snmp_comm_set_sendto(shortSendto);
    EXPECT_EQ(send_snmp_communication_data(h, "abc", 3), SNMP_COMM_IO_ERROR);
}

// Checks waiting on a descriptor beyond 1024, the usual size of the fd_set used by select. A wait
// built on such a set could not hold this socket.
TEST_F(CommPeer, WorksAboveDescriptor1024) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft limit only when the hard limit permits it. 1200 leaves room for the 1100
    // descriptors held below plus those already open, and the limit is read again to see whether
    // the raise took effect.
    if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
        rl.rlim_cur = 1200;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    std::vector<int> held;
    // The system hands out the lowest free descriptor, so with 1100 of them held the next socket
    // must be numbered 1100 or higher.
    for (int i = 0; i < 1100; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    uint32_t h = openUdp();
    EXPECT_GT(get_snmp_comm_addr(h)->socket, 1024);
    snmp_comm_addr *d4 = dest("127.0.0.1", port4);
    ASSERT_EQ(send_snmp_communication_data_to(h, d4, "high", 4), 0);
    delete_comm_addr(d4);
    uint8_t buf[8];
    uint32_t any = 0;
    EXPECT_EQ(receive(any, buf, sizeof buf), "high");
    // Releases the held descriptors so that later tests in the same process have them available
    // again.
    for (int fd : held) close(fd);
}

} // namespace
