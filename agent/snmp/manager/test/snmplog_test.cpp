/*
 * Checks which log messages reach a file or a registered function, how they are stamped and
 * framed, how return codes are mapped and how bytes are dumped. The log tests send messages
 * through plfmSnmpLogMessage and read them back from a temporary file or from a collected list.
 * They share process-wide state, namely the trace level, the packet tracker and the trace
 * location, which the fixture prepares and resets around each test. The return code and dump tests
 * work on arguments and local buffers alone and need no fixture.
 */
#include "snmplog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that does not exist yields an empty string, so a test can look for absent text even when
// nothing was logged since the last unlink.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SnmpLog : public ::testing::Test {
  protected:
    std::string path;
    void SetUp() override {
        char tmpl[] = "/tmp/snmplogXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        // Only the unique name is kept; the log has to create the file itself on the first message
        // it writes.
        unlink(path.c_str());
        snmpSetTraceLocation(path.c_str());
        packetTracker = SNMP_PACKET_NONE;
    }
    void TearDown() override {
        snmpSetTraceLocation(nullptr);
        unlink(path.c_str());
        // The variable is reset directly because plfmSetLogLevel leaves a level alone once it is
        // set; otherwise one test's level would carry over to the next.
        globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
        packetTracker = SNMP_PACKET_NONE;
    }
};

// The level is a set of bits: 1 for errors, 2 for traces, 4 for dumps. Level 5, for instance, lets
// errors and dumps through but no traces. The ninth round, 8, stands for the unset level, at which
// all three kinds are written.
TEST_F(SnmpLog, LevelsDecideWhatReachesTheFile) {
    for (int level = 0; level <= 8; level++) {
        globalTraceLevel = level == 8 ? SNMP_LOG_LEVEL_UNSET : level;
        unlink(path.c_str());
        plfmSnmpLogMessage(SNMP_LOG_ERROR, "an error");
        plfmSnmpLogMessage(SNMP_LOG_TRACE, "a trace");
        plfmSnmpLogMessage(SNMP_LOG_DUMP, "a dump\n");
        // A message level of 3 is none of the three kinds, so it is dropped even when both of its
        // bits are enabled.
        plfmSnmpLogMessage(3, "never");
        std::string text = readFile(path);
        bool all = level == 8;
        EXPECT_EQ(text.find("SNMPAPI: ERROR:   an error\n") != std::string::npos, all || (level & 1)) << level;
        EXPECT_EQ(text.find("SNMPAPI: TRACE:   a trace\n") != std::string::npos, all || (level & 2)) << level;
        EXPECT_EQ(text.find("a dump\n") != std::string::npos, all || (level & 4)) << level;
        EXPECT_EQ(text.find("never"), std::string::npos);
    }
}

TEST_F(SnmpLog, StampsBannersAndPercent) {
    globalTraceLevel = 7;
    // Percent signs are expected to come out as dots, so the text cannot act as a format string
    // further on.
    plfmSnmpLogMessage(SNMP_LOG_ERROR, "100% sure %s");
    std::string text = readFile(path);
    // "Mon DD YYYY HH:MM:SS  SNMPAPI: ..."
    ASSERT_GE(text.size(), 22u);
    // The stamp takes 20 characters, 11 for the date, a blank and 8 for the time, so the two
    // separating blanks sit at offsets 20 and 21.
    EXPECT_EQ(text.substr(20, 2), "  ");
    EXPECT_NE(text.find("SNMPAPI: ERROR:   100. sure .s\n"), std::string::npos) << text;
    unlink(path.c_str());

    // Indexed by the packet tracker value. Entry 0 is null because a dump outside a packet gets
    // neither a begin nor an end line.
    const char *banners[] = {nullptr,
                             "================ Begin Request Dump Info ================\n",
                             "================ Begin Response Dump Info ===============\n",
                             "================ Begin Report Dump Info =================\n",
                             "================= Begin Trap Dump Info ==================\n",
                             "================ Begin Inform Dump Info =================\n"};
    for (int tracker = 0; tracker <= 5; tracker++) {
        unlink(path.c_str());
        packetTracker = tracker;
        plfmSnmpLogMessage(SNMP_LOG_DUMP, "bytes\n");
        std::string dump = readFile(path);
        std::string want = std::string(banners[tracker] ? banners[tracker] : "") + "bytes\n" +
                           (tracker ? "===================== End Dump Info =====================\n" : "");
        EXPECT_EQ(dump, want) << tracker; // dumps carry no time stamp
    }
}

// A failed write must not stop later logging: once the location is valid again, the next message
// arrives, and the lost one is not delivered late.
TEST_F(SnmpLog, UnwritableFileLosesOnlyItsLine) {
    globalTraceLevel = 7;
    snmpSetTraceLocation("/nonexistent-dir/log");
    plfmSnmpLogMessage(SNMP_LOG_ERROR, "lost");
    snmpSetTraceLocation(path.c_str());
    plfmSnmpLogMessage(SNMP_LOG_ERROR, "kept");
    std::string text = readFile(path);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

// The log function stays registered for the rest of the process: it must bear other threads.
std::mutex seenLock;
// Guarded by seenLock, and capped at 64 entries in collect so that later messages cannot make it
// grow without limit.
std::vector<std::pair<int, std::string>> seen;
void collect(int level, const char *text) {
    std::lock_guard<std::mutex> g(seenLock);
    if (seen.size() < 64) seen.emplace_back(level, text);
}

TEST_F(SnmpLog, LevelSetOnceAndLogFunction) {
    globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
    EXPECT_EQ(plfmSetLogLevel(8), -41);
    EXPECT_EQ(plfmSetLogLevel(-1), -41);
    EXPECT_EQ(globalTraceLevel, SNMP_LOG_LEVEL_UNSET);
    EXPECT_EQ(snmpSetLogLevel(5), 0);
    EXPECT_EQ(globalTraceLevel, 5);
    // A second valid level is answered with 0 as well, yet the first one stays in force; the
    // return code alone does not tell that the level changed.
    EXPECT_EQ(plfmSetLogLevel(3), 0);
    EXPECT_EQ(globalTraceLevel, 5);
    std::string text = readFile(path);
    EXPECT_EQ(text.find("Trace level previously set"), std::string::npos); // level 5 has no traces

    EXPECT_EQ(snmpSetLogFunction(nullptr), -69);
    // Set directly, since the level is already 5 and the function would keep it.
    globalTraceLevel = 7;
    ASSERT_EQ(snmpSetLogFunction(collect), 0);
    seen.clear();
    packetTracker = SNMP_PACKET_TRAP;
    plfmSnmpLogMessage(SNMP_LOG_ERROR, "e");
    plfmSnmpLogMessage(SNMP_LOG_DUMP, "d\n");
    // Exactly two calls are expected, so the dump and its banner arrive together in one text.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, std::string("SNMPAPI: e\n")));
    EXPECT_EQ(seen[1].first, 4);
    EXPECT_NE(seen[1].second.find("Begin Trap Dump Info"), std::string::npos);
}

// Known codes pass through unchanged, -5 and -6 are folded into -4, and the others tried here,
// including the positive 3, become -99.
TEST(SnmpReturnCode, Mapping) {
    const std::pair<int, int> cases[] = {{0, 0},     {-1, -1},   {-4, -4},   {-5, -4},   {-6, -4},
                                         {-7, -99},  {-41, -41}, {-67, -99}, {-69, -69}, {-77, -77},
                                         {-78, -99}, {3, -99},   {-13, -13}, {-68, -68}};
    for (auto [in, out] : cases) EXPECT_EQ(snmpReturnCodeCheck(in), out) << in;
}

TEST(SnmpDump, ColumnsLineUp) {
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++) bytes[i] = static_cast<uint8_t>('A' + i);
    // An unprintable byte, to show that the text column replaces it with a dot while the hex
    // column keeps 01.
    bytes[3] = 0x01;
    char text[512] = "";
    dumpOctet(bytes, 20, text, sizeof text);
    std::string s = text;
    size_t nl = s.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = s.substr(0, nl), second = s.substr(nl + 1);
    EXPECT_EQ(first, "41 42 43 01 45 46 47 48   49 4a 4b 4c 4d 4e 4f 50 \tABC.EFGH  IJKLMNOP");
    // The second row holds only 4 of 16 bytes, so its hex part has to be padded for the text
    // columns to line up.
    EXPECT_EQ(first.find('\t'), second.find('\t'));
    EXPECT_EQ(second.substr(second.find('\t')), "\tQRST\n");

    char eight[256] = "";
    dumpOctet(bytes, 8, eight, sizeof eight);
    std::string e = eight;
    EXPECT_EQ(e.find('\t'), first.find('\t'));
    EXPECT_EQ(e.substr(e.find('\t')), "\tABC.EFGH\n");

    char masked[256] = "";
    dumpOctetMasked(bytes, 8, 2, 3, masked, sizeof masked);
    // Offset 2 and length 3 mask bytes 2 to 4 in both columns. The 26 blanks stand for the eight
    // absent bytes at three characters each, plus the two that widen the gap in the middle.
    EXPECT_EQ(std::string(masked), "41 42 ** ** ** 46 47 48 " + std::string(26, ' ') + "\tAB***FGH\n");

    char tiny[16] = "";
    dumpOctet(bytes, 20, tiny, sizeof tiny); // cut, never overrun
    EXPECT_LT(strlen(tiny), sizeof tiny);
}

// The value is printed as lowercase hex without separators; a null pointer with length 0 prints
// NULL instead.
TEST(SnmpDump, EngineID) {
    const uint8_t id[] = {0x80, 0x00, 0x7E, 0xD9, 0x05};
    char text[256] = "";
    dumpEngineID(5, id, text, sizeof text);
    EXPECT_EQ(std::string(text), "EngineID length:        5\nEngineID value:         80007ed905\n");
    char none[256] = "";
    dumpEngineID(0, nullptr, none, sizeof none);
    EXPECT_EQ(std::string(none), "EngineID length:        0\nEngineID value:         NULL\n");
}

} // namespace
