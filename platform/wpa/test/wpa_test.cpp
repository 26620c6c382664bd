// The log engine's network entry points as the ping provider relies on them.
#include "wpa.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Wpa, AddressStringKinds) {
    struct Case {
        const char *text;
        int kind;
    } cases[] = {{"127.0.0.1", 3}, {"10.1.2.255", 3}, {"::1", 7},       {"fe80::1", 7},
                 {"::ffff:1.2.3.4", 7}, {"localhost", 0}, {"1.2.3", 0},  {"", 0},
                 {"256.1.1.1", 0},  {"1.2.3.4 ", 0}};
    for (const Case &c : cases) EXPECT_EQ(WPA0_IsThisAddressString(c.text), c.kind) << c.text;
    EXPECT_EQ(WPA0_IsThisAddressString(nullptr), 0);
}

// Only the first character counts; the path need not exist.
TEST(Wpa, FullyQualifiedNamesBeginWithASlash) {
    EXPECT_NE(WPA0_IsThisFullyQualifiedName("/etc/nodes"), 0);
    EXPECT_EQ(WPA0_IsThisFullyQualifiedName("routers.lst"), 0);
    EXPECT_EQ(WPA0_IsThisFullyQualifiedName(""), 0);
}

// The ::1 node must carry the same text as replies from the local host.
TEST(Wpa, LoopbackTextsAgree) {
    WPA_SockAddr address{};
    // The numbers are Linux's own: family 10 is AF_INET6, 2 is AF_INET, and socket type 2 is
    // SOCK_DGRAM.
    ASSERT_NE(WPA0_InitializeSocketAddress("::1", 10, 0, 17, 2, 0, 0, &address), 0);
    EXPECT_EQ(address.family, 10);
    ASSERT_NE(WPA0_ntoa(&address), nullptr);
    EXPECT_STREQ(WPA0_ntoa(&address), WPA0_LocalHostNameString());
    EXPECT_STREQ(WPA0_LocalHostNameString(), "::1");
    // The long spelling resolves to the same 16 bytes, so printing it gives the short text again.
    ASSERT_NE(WPA0_InitializeSocketAddress("0:0:0:0:0:0:0:1", 10, 0, 17, 2, 0, 0, &address), 0);
    EXPECT_STREQ(WPA0_ntoa(&address), "::1");
}

TEST(Wpa, ResolvesIntoTheSocketLayout) {
    WPA_SockAddr address{};
    ASSERT_NE(WPA0_InitializeSocketAddress("127.0.0.2", 2, 7, 17, 2, 0, 0, &address), 0);
    EXPECT_EQ(address.family, 2);
    // The port is stored in network byte order, hence ntohs before the comparison.
    EXPECT_EQ(ntohs(address.port), 7);
    const unsigned char expected[4] = {127, 0, 0, 2};
    // For IPv4 the address bytes come directly after family and port, as in sockaddr_in.
    EXPECT_EQ(memcmp(address.rest, expected, 4), 0);
    EXPECT_STREQ(WPA0_ntoa(&address), "127.0.0.2");
    // An IPv4 text does not resolve as IPv6, nor the other way round.
    EXPECT_EQ(WPA0_InitializeSocketAddress("127.0.0.2", 10, 0, 17, 2, 0, 0, &address), 0);
    EXPECT_EQ(WPA0_InitializeSocketAddress("::1", 2, 0, 17, 2, 0, 0, &address), 0);
    EXPECT_EQ(WPA0_InitializeSocketAddress("", 2, 0, 17, 2, 0, 0, &address), 0);
    // A zeroed address has family 0, which is neither IPv4 nor IPv6, so there is no text for it.
    WPA_SockAddr none{};
    EXPECT_EQ(WPA0_ntoa(&none), nullptr);
}

// Texts are per thread: another thread's conversion does not change ours.
TEST(Wpa, NtoaTextsArePerThread) {
    WPA_SockAddr a{}, b{};
    ASSERT_NE(WPA0_InitializeSocketAddress("127.0.0.3", 2, 0, 17, 2, 0, 0, &a), 0);
    ASSERT_NE(WPA0_InitializeSocketAddress("127.0.0.4", 2, 0, 17, 2, 0, 0, &b), 0);
    const char *mine = WPA0_ntoa(&a);
    pthread_t other;
    ASSERT_EQ(pthread_create(
                  &other, nullptr,
                  [](void *p) -> void * {
                      WPA0_ntoa(static_cast<WPA_SockAddr *>(p));
                      return nullptr;
                  },
                  &b),
              0);
    // The join makes sure the other conversion is over before the text is compared.
    pthread_join(other, nullptr);
    EXPECT_STREQ(mine, "127.0.0.3");
}

// getent prints the address, then the name, then aliases, so the second word is the name wanted.
// No output, or a failed popen, leaves the line empty and gives an empty string.
std::string firstName(const std::string &address) {
    std::string command = "getent hosts " + address + " 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    char line[512] = {};
    if (p) {
        if (!fgets(line, sizeof line, p)) line[0] = '\0';
        pclose(p);
    }
    char addr[256] = {}, name[256] = {};
    // The widths of 255 leave one byte for the terminator in each 256-byte array.
    if (sscanf(line, "%255s %255s", addr, name) != 2) return "";
    return name;
}

TEST(Wpa, ReverseLookUpAgreesWithGetent) {
    WPA_SockAddr address{};
    ASSERT_NE(WPA0_InitializeSocketAddress("127.0.0.1", 2, 0, 17, 2, 0, 0, &address), 0);
    char *name = nullptr;
    WPA0_ConvertAddrToName(&address, &name, 0);
    const std::string expected = firstName("127.0.0.1");
    if (expected.empty()) {
        EXPECT_EQ(name, nullptr);
    } else {
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(expected, name);
    }
    // The name is allocated for the caller, who frees it; free accepts null.
    free(name);
}

// Filled in by the new thread with its own mask and read only after the join.
struct MaskProbe {
    sigset_t seen;
};

TEST(Wpa, ThreadsStartWithTheHandledSignalsBlockedAndLeaveTheCallersMask) {
    sigset_t empty, before, after;
    sigemptyset(&empty);
    // Starting from an empty mask proves that the blocked signals come from the thread's creation
    // and not from inheritance, and gives the later check of the caller's mask a known starting
    // point.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &empty, &before), 0);
    MaskProbe probe{};
    unsigned long id = 0;
    ASSERT_EQ(WPA0_CreateThread(
                  [](void *p) { pthread_sigmask(SIG_SETMASK, nullptr, &static_cast<MaskProbe *>(p)->seen); }, &probe,
                  0, &id),
              0);
    // The returned id is the pthread_t itself, and the thread is joinable.
    ASSERT_EQ(pthread_join(static_cast<pthread_t>(id), nullptr), 0);
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) EXPECT_EQ(sigismember(&probe.seen, s), 1) << s;
    // An unrelated signal stays open, so the mask is a chosen set and not a block on everything.
    EXPECT_EQ(sigismember(&probe.seen, SIGUSR1), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) EXPECT_EQ(sigismember(&after, s), 0) << s;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_LT(WPA0_CreateThread(nullptr, nullptr, 0, &id), 0);
}

TEST(Wpa, BrenlowTimeIsSixteenDigitsOfNow) {
    char stamp[32];
    // The filler makes a missing terminator show, as strlen would then run past 16.
    memset(stamp, 'x', sizeof stamp);
    time_t before = time(nullptr);
    WPA0_GetBrenlowTime(stamp);
    time_t after = time(nullptr);
    ASSERT_EQ(strlen(stamp), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    tm local{};
    localtime_r(&before, &local);
    char expected[64];
    // tm_year counts from 1900, so 2024 gives "124" and the date takes the first 7 digits.
    snprintf(expected, sizeof expected, "%03d%02d%02d", local.tm_year, local.tm_mon + 1, local.tm_mday);
    // Compared only when both clock readings fall in the same second; otherwise midnight could
    // have passed between them.
    if (before == after) {
        EXPECT_EQ(std::string(stamp, 7), expected);
    }
}

} // namespace

// A thread still in the cipher library while the process exits (a remote log reader in the
// middle of a read) does not find the library's locks freed under it: with the engine's
// library loaded, the cipher library does no clean-up at exit.
TEST(Wpa, AThreadInTheCipherLibraryOutlivesTheProcessExit) {
    // Whether the exit meets the thread inside the library is a matter of timing, so one clean run
    // would show little; hence 20 children.
    for (int child = 0; child < 20; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::thread([] {
                for (;;) {
                    // Fetching anew in each round keeps the thread going through the library's
                    // shared state.
                    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
                    unsigned char out[EVP_MAX_MD_SIZE];
                    unsigned int length = 0;
                    if (md) EVP_Digest("line", 4, out, &length, md, nullptr);
                    EVP_MD_free(md);
                }
            }).detach();
            // Two milliseconds give the detached thread time to get into its loop.
            usleep(2000);
            // exit, unlike _exit, runs the exit handlers, which is where a library's clean-up
            // would take place.
            exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << child << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
}
