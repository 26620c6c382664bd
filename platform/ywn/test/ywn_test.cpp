/*
 * Checks the trace facility and the basic services through their public calls, with most expected
 * values written out as small tables. The trace tests set a specification, look at the flags or
 * the file that result, and then restore the earlier setting, so that later tests do not inherit
 * it. The Base64 tests run their whole body once per code path through onEachBase64Path, which
 * switches the process-wide choice and puts the widest path back at the end. The remaining tests
 * cover the lock, one-time initialisation, the environment, letter case, the time and signal
 * names.
 */
#include "scratch_dir.h"
#include "ywn.h"
#include "ywn_base64_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened reads as empty text, so a check that something is absent proves
// nothing unless another check finds text that is present.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A descriptor keeps its own copy of the flags, so it is brought in line with the specification in
// force before they are read.
unsigned flagsOf(TRC1_Descriptor &d) {
    TRC1_Sync(&d);
    return d.flags;
}

TEST(Trace, SpecificationSelectsClassesPerFunction) {
    // The same two descriptors serve all the cases, so each case also shows that flags left from
    // the specification before are replaced. The unit is matched against the source file name
    // without its ending: xmlparser selects the second descriptor, whose function name does not
    // contain that word.
    static TRC1_Descriptor configMap = {"ConfigMap::getProperty", "configmap.cpp", 0, 0};
    static TRC1_Descriptor parser = {"Parser::parse", "xmlparser.cpp", 0, 0};
    struct Case {
        const char *spec;
        unsigned configMapFlags;
        unsigned parserFlags;
    } cases[] = {
        {"", TRC1_ERROR, TRC1_ERROR},
        {"NONE", 0, 0},
        {"ERROR FLOW", TRC1_ERROR | TRC1_FLOW, TRC1_ERROR | TRC1_FLOW},
        {"ERROR (UNIT:configmap ALL)", TRC1_ALL, TRC1_ERROR},
        {"(UNIT:xmlparser DETAIL STATE)", 0, TRC1_DETAIL | TRC1_STATE},
        {"CONTENTS", TRC1_CONTENTS, TRC1_CONTENTS},
        {"ALL", TRC1_ALL, TRC1_ALL},
    };
    // For "ERROR (UNIT:configmap ALL)" the first descriptor gets every class and the second only
    // ERROR. An empty specification still means ERROR, but one that names just a unit leaves the
    // others at 0.
    for (const Case &c : cases) {
        ASSERT_EQ(TRC1_Set(c.spec), 0);
        EXPECT_EQ(flagsOf(configMap), c.configMapFlags) << c.spec;
        EXPECT_EQ(flagsOf(parser), c.parserFlags) << c.spec;
        ASSERT_EQ(TRC1_Restore(), 0);
    }
}

TEST(Trace, LineCarriesFunctionThreadAndMessageAndGoesToRedirection) {
    const testsupport::ScratchDir dir(::testing::TempDir() + "ywn_trace_");
    const std::string path = dir / "trace.log";
    std::remove(path.c_str());
    std::string spec = "ERROR > " + path;
    ASSERT_EQ(TRC1_Set(spec.c_str()), 0);
    {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "value is %d and %s", 42, "text");
        TRC1(TRC1_DETAIL, "never written");
    }
    // The query has to come before the restore, which ends this specification. The text belongs to
    // the caller, who frees it, and includes the redirection.
    char *q = TRC1_Query();
    EXPECT_EQ(spec, q);
    free(q);
    ASSERT_EQ(TRC1_Restore(), 0);
    std::string log = readFile(path);
    // GoogleTest puts the body of a test into a method called TestBody, which is the function name
    // the trace line must carry.
    EXPECT_NE(log.find("TestBody"), std::string::npos) << log;
    EXPECT_NE(log.find("value is 42 and text"), std::string::npos) << log;
    EXPECT_EQ(log.find("never written"), std::string::npos) << log;
    EXPECT_NE(log.find("["), std::string::npos);
}

TEST(Services, RecursiveLockMayBeTakenAgainByItsHolder) {
    SVC1_Lock lock;
    ASSERT_EQ(SVC1_InitializeLock(&lock), 0);
    EXPECT_EQ(SVC1_GetLock(&lock), 0);
    EXPECT_EQ(SVC1_GetLock(&lock), 0);
    EXPECT_EQ(SVC1_ReleaseLock(&lock), 0);
    EXPECT_EQ(SVC1_ReleaseLock(&lock), 0);
    bool taken = false;
    // The second thread gets the lock only if two releases undid two gets; with one still
    // outstanding, join would wait forever. The join also makes the plain bool fit to read
    // afterwards.
    std::thread t([&] {
        SVC1_GetLock(&lock);
        taken = true;
        SVC1_ReleaseLock(&lock);
    });
    t.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(SVC1_DestroyLock(&lock), 0);
}

int onceCount = 0;
void bumpOnce() { ++onceCount; }

TEST(Services, InitializeOnceRunsOnce) {
    static SVC1_Once once = SVC1_ONCE_INIT;
    for (int i = 0; i < 3; ++i) SVC1_InitializeOnce(&once, bumpOnce, "test");
    EXPECT_EQ(onceCount, 1);
}

TEST(Services, EnvironmentReadAndWrite) {
    EXPECT_STREQ(SVC1_GetEnv("YWN_TEST_UNSET_VARIABLE", "dflt"), "dflt");
    EXPECT_EQ(SVC1_GetEnv("YWN_TEST_UNSET_VARIABLE", nullptr), nullptr);
    // Static storage keeps the text alive after the test, which matters if the environment holds
    // the pointer itself, as putenv does.
    static char text[] = "YWN_TEST_VAR=hello";
    ASSERT_EQ(SVC1_PutEnv(text), 0);
    EXPECT_STREQ(SVC1_GetEnv("YWN_TEST_VAR", nullptr), "hello");
    static char bad[] = "NO_EQUALS";
    EXPECT_NE(SVC1_PutEnv(bad), 0);
}

// Runs check on each Base64 path this processor has (AVX2, SSSE3, the plain loop) in turn.
void onEachBase64Path(const std::function<void()> &check) {
    // A destructor does the resetting, so the early return below cannot leave later tests on a
    // narrower path.
    struct Restore {
        ~Restore() { svc1Base64Paths(2); }
    } restore;
    for (int widest : {2, 1, 0}) {
        // The call answers with the path now in use; a number other than the one asked for means
        // the processor lacks it, and the path is passed over without failing.
        if (svc1Base64Paths(widest) != widest) {
            std::printf("this processor has no Base64 path %d\n", widest);
            continue;
        }
        SCOPED_TRACE(widest == 2 ? "AVX2 path" : widest == 1 ? "SSSE3 path" : "plain path");
        check();
        // A failed ASSERT only leaves the check itself, so the loop has to look for it to avoid
        // repeating the failure on the other paths.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(Services, Base64RoundTripAndRejectsMalformed) {
    onEachBase64Path([] {
        struct Case {
            const char *plain;
            const char *encoded;
        } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
        for (const Case &c : cases) {
            char *e = SVC1_Encode64(c.plain, strlen(c.plain));
            EXPECT_STREQ(e, c.encoded);
            size_t n = 0;
            unsigned char *d = SVC1_Decode64(e, &n);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(d), n), c.plain);
            free(e);
            free(d);
        }
        // In turn: a length that is no multiple of four, a character outside the alphabet, padding
        // before the end of the text, and padding in first place.
        for (const char *bad : {"Zg=", "Z!==", "Zg==Zg==", "=Zg="}) {
            size_t n = 0;
            EXPECT_EQ(SVC1_Decode64(bad, &n), nullptr) << bad;
        }
    });
}

// Texts long enough for the decoder's sixteen- and thirty-two-digit steps: bytes round-trip
// at every length up to 300, and any byte but a digit (a misplaced '=' too) at any position
// of a long text refuses it (in a block of either width, between blocks or in the last group).
TEST(Services, Base64LongTextsRoundTripAndRefuseABadDigitAnywhere) {
    onEachBase64Path([] {
        std::string plain;
        // As 37 is odd, the values run through all 256 bytes before repeating, so 300 bytes
        // contain each at least once.
        for (int i = 0; i < 300; ++i) plain += static_cast<char>(i * 37 + 11);
        for (size_t n = 0; n <= plain.size(); ++n) {
            char *e = SVC1_Encode64(plain.data(), n);
            // Each started group of three bytes gives four characters: 0 bytes give 0, 1 gives 4
            // and 4 give 8.
            ASSERT_EQ(strlen(e), 4 * ((n + 2) / 3));
            size_t got = 0;
            unsigned char *d = SVC1_Decode64(e, &got);
            ASSERT_NE(d, nullptr) << n;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(d), got), plain.substr(0, n)) << n;
            free(d);
            free(e);
        }
        char *e = SVC1_Encode64(plain.data(), 201); // 268 digits, no padding
        const std::string text = e;
        free(e);
        std::vector<unsigned char> room(text.size());
        for (size_t at = 0; at < text.size(); ++at)
            for (int byte = 0; byte < 256; ++byte) {
                const char bad = static_cast<char>(byte);
                if ((bad >= '0' && bad <= '9') || (bad >= 'A' && bad <= 'Z') || (bad >= 'a' && bad <= 'z') || bad == '+' ||
                    bad == '/')
                    continue;
                std::string t = text;
                t[at] = bad;
                size_t n = 0;
                // Only the last digit may become padding.
                const bool valid = bad == '=' && at == text.size() - 1;
                // With '=' as last character the final group stands for two bytes. Its third digit
                // then has two spare bits, both set here because byte 200 is 243, and the decoder
                // is expected to accept that.
                EXPECT_EQ(SVC1_Decode64To(t.data(), t.size(), room.data(), &n) == 1, valid) << at << " " << int(bad);
            }
    });
}

// The encoder's 24- and 12-byte steps write what the alphabet's definition gives, at every
// length and offset of the input (fixed and pseudo-random bytes of every value), and the
// text written into a caller's room ends where the count says.
TEST(Services, Base64EncodingMatchesTheAlphabetAtEveryLengthAndOffset) {
    onEachBase64Path([] {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Three bytes are packed into 24 bits and read off six at a time. For "f" the value is
        // 0x660000, giving digits 25 and 32, so "Zg", and the two absent bytes become "==".
        auto reference = [](const unsigned char *p, size_t n) {
            std::string out;
            for (size_t i = 0; i < n; i += 3) {
                const unsigned v = static_cast<unsigned>(p[i]) << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
                out += alphabet[v >> 18];
                out += alphabet[(v >> 12) & 63];
                out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
                out += i + 2 < n ? alphabet[v & 63] : '=';
            }
            return out;
        };
        std::vector<unsigned char> bytes(400);
        uint32_t seed = 12345;
        for (int round = 0; round < 4; ++round) {
            for (size_t i = 0; i < bytes.size(); ++i) {
                // Unsigned arithmetic wraps, so the sequence is the same in each run. It carries
                // on from round to round, which makes rounds 2 and 3 differ; rounds 0 and 1 use
                // rising and falling bytes instead.
                seed = seed * 1103515245u + 12345u;
                bytes[i] = round == 0 ? static_cast<unsigned char>(i) : round == 1 ? static_cast<unsigned char>(255 - i % 256)
                                                                                  : static_cast<unsigned char>(seed >> 16);
            }
            for (size_t offset = 0; offset < 4; ++offset)
                for (size_t n = 0; n + offset <= 300; ++n) {
                    char *e = SVC1_Encode64(bytes.data() + offset, n);
                    ASSERT_EQ(e, reference(bytes.data() + offset, n)) << round << " " << offset << " " << n;
                    free(e);
                    // The room is exactly the text and its closing zero: for 4 bytes that is 9,
                    // and the returned count is 8. The '#' filling shows up if the zero is not
                    // written.
                    std::string room(4 * ((n + 2) / 3) + 1, '#');
                    ASSERT_EQ(SVC1_Encode64To(bytes.data() + offset, n, room.data()), room.size() - 1);
                    EXPECT_EQ(room.back(), '\0');
                    room.pop_back();
                    EXPECT_EQ(room, reference(bytes.data() + offset, n));
                }
        }
    });
}

TEST(Services, CaseAndTimeAndSignalNames) {
    char t[] = "MiXeD";
    SVC1_ToUpper(t, strlen(t));
    EXPECT_STREQ(t, "MIXED");
    // The count limits the change to the first three letters, so the last two stay upper case.
    SVC1_ToLower(t, 3);
    EXPECT_STREQ(t, "mixED");
    SVC1_Time now;
    ASSERT_EQ(SVC1_GetTime(&now), 0);
    // The seconds count from 1970, so this fails on a machine whose clock is far behind.
    EXPECT_GT(now.seconds, 1700000000);
    EXPECT_LT(now.milliseconds, 1000);
    EXPECT_STREQ(SIG1_SignalName(15), "SIGTERM");
    EXPECT_STREQ(SIG1_SignalName(1), "SIGHUP");
}

} // namespace
