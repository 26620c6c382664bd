// The transfer plug-ins' shared modules in process: the message specs, the name builders, the
// hub list, the request blocks' options and time-outs, and the conversions of request results
// and agent statuses.
#include "xfrplug.h"
#include "xfrplug_diag.h"
#include "xfrplug_options.h"
#include "xfrcmd.h"
#include "ycx_internal.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace xfrplugtest {

// Runs constructErrorMsg on a zeroed heap buffer of the host's size and returns the spec as a
// string. The builder takes a char **, but it has to write into this buffer and not replace it,
// since the pointer goes to delete[] afterwards.
std::string errorSpec(int message, const char *msn, unsigned int *status, const char *source, const char *target)
{
    char *buffer = new char[YCX_OUTPUT_BUFFER_SIZE]();
    constructErrorMsg(message, &buffer, msn, status, source, target);
    std::string out = buffer;
    delete[] buffer;
    return out;
}

std::string traceSpec(int type, int message, const char *msn, const char *var, const char *value)
{
    char *buffer = new char[YCX_OUTPUT_BUFFER_SIZE]();
    constructTraceErrorMsg(type, message, &buffer, msn, var, value);
    std::string out = buffer;
    delete[] buffer;
    return out;
}

TEST(XfrplugSpecs, FileAndCommandSpecsByMessageNumber)
{
    // A status is passed by pointer, so 0 is a value to print and only a null pointer leaves the
    // parameter out. All bits set must print as 4294967295, not as -1.
    unsigned int zero = 0, ones = 0xFFFFFFFFu, seven = 7;
    struct Row {
        int message;
        const char *msn;
        unsigned int *status;
        const char *expected;
    };
    // Each row shares one source and one target, so the expected text shows which of them a
    // message quotes: 201 the source, 105 and 202 the target. An @ inside a parameter is doubled,
    // as in a@b giving a@@b, and numbers without a spec of their own, such as 40, 15 and 500, come
    // out as 099E.
    const Row rows[] = {
        {0, "agent1", &zero, "000I@S@1@0@"},
        {0, "agent1", &ones, "000I@S@1@4294967295@"},
        {0, "agent1", &seven, "000I@S@1@7@"},
        {0, "agent1", nullptr, "000I@S"},
        {1, "agent1", nullptr, "001E@S"},
        {13, "agent1", nullptr, "013E@S"},
        {24, "agent1", nullptr, "024E@S"},
        {38, "agent1", nullptr, "038E@S"},
        {101, "a@b", nullptr, "101E@S@1@a@@b@"},
        {102, "agent1", nullptr, "102E@S@1@agent1@"},
        {105, "agent1", nullptr, "105E@S@1@/local/t@@x@"},
        {202, "agent1", nullptr, "202E@S@1@/local/t@@x@"},
        {201, "agent1", nullptr, "201E@S@1@/remote/a@@b.log@"},
        {112, "agent1", nullptr, "112E@S"},
        {125, "agent1", nullptr, "125E@S"},
        {235, "agent1", nullptr, "235E@S"},
        {400, "agent1", nullptr, "400E@S"},
        {401, "agent1", nullptr, "401E@S"},
        {40, "agent1", nullptr, "099E@S"},
        {15, "agent1", nullptr, "099E@S"},
        {500, "agent1", nullptr, "099E@S"},
        {101, nullptr, nullptr, "101E@S@1@@"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(errorSpec(r.message, r.msn, r.status, "/remote/a@b.log", "/local/t@x"), r.expected) << r.message;
}

TEST(XfrplugSpecs, TraceSpecsByMessageNumber)
{
    struct Row {
        int type, message;
        const char *var, *value, *expected;
    };
    // Type 6 with message 0 carries three parameters: property, system and value. Type 5 with
    // message 0 carries none. A null or empty property name is written as one blank. The specs of
    // 232 and 243 end without a closing @, unlike the others with parameters, so BAD@ gives BAD@@,
    // then the separator, then the property name.
    const Row rows[] = {
        {6, 0, "YWN_TRC1", "ERROR", "000I@S@3@YWN_TRC1@agent@@1@ERROR"},
        {6, 0, "YWN_TRC1", " ", "000I@S@3@YWN_TRC1@agent@@1@ "},
        {6, 0, "YWN_TRC1", "a@b", "000I@S@3@YWN_TRC1@agent@@1@a@@b"},
        {5, 0, "YWN_TRC1", "ERROR", "000I@S"},
        {5, 1, "YWN_TRC1", "ERROR", "001E@S"},
        {5, 15, "YWN_TRC1", "ERROR", "015E@S"},
        {5, 42, "YWN_TRC1", "ERROR", "042E@S@1@YWN_TRC1@"},
        {5, 43, nullptr, "ERROR", "043E@S@1@ @"},
        {5, 44, "", "ERROR", "044E@S@1@ @"},
        {5, 49, "YWN_TRC1", "ERROR", "049E@S@1@agent@@1@"},
        {5, 244, "YWN_TRC1", "ERROR", "244E@S@1@agent@@1@"},
        {5, 232, "YWN_TRC1", "ERROR", "232E@S@2@YWN_TRC1@agent@@1"},
        {5, 243, "YWN_TRC1", "BAD@", "243E@S@2@BAD@@@YWN_TRC1"},
        {5, 245, "YWN_TRC1", "ERROR", "245W@S"},
        {5, 246, "YWN_TRC1", "ERROR", "246W@S"},
        {5, 124, "YWN_TRC1", "ERROR", "124E@S"},
        {5, 104, "YWN_TRC1", "ERROR", "099E@S"},
        {5, 107, "YWN_TRC1", "ERROR", "099E@S"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(traceSpec(r.type, r.message, "agent@1", r.var, r.value), r.expected) << r.message;
}

// A spec reads back, through the host's own reader, as the parameters written.
TEST(XfrplugSpecs, ParametersWithAtSignsReadBackWhole)
{
    // Checks writer and reader against each other: n@de is written as n@@de, and the reader must
    // turn the pair back into one @ and not split the parameter there.
    ycx::Spec spec;
    ASSERT_TRUE(ycx::parseSpec(errorSpec(201, "x", nullptr, "/tmp/a@b.log", ""), spec));
    ASSERT_EQ(spec.parameters.size(), 1u);
    EXPECT_EQ(spec.parameters[0], "/tmp/a@b.log");
    ASSERT_TRUE(ycx::parseSpec(traceSpec(6, 0, "n@de", "QVX_DEBUG", "v@lue x"), spec));
    ASSERT_EQ(spec.parameters.size(), 3u);
    EXPECT_EQ(spec.parameters[1], "n@de");
    EXPECT_EQ(spec.parameters[2], "v@lue x");
    // A path of 4096 characters fits the host's buffer.
    std::string longPath(4096, 'p');
    EXPECT_EQ(errorSpec(105, "x", nullptr, "", longPath.c_str()), "105E@S@1@" + longPath + "@");
}

TEST(XfrplugBuilders, DefaultOutputFileName)
{
    char *name = nullptr;
    ASSERT_EQ(getDefaultOutputFilename(&name, "/home/logs", "/", "agent1", "ls -l"), 0);
    // The blank in the command becomes an underscore while the hyphens stay. After the texts come
    // a 14-digit timestamp and eight random digits from 0 to 8.
    EXPECT_TRUE(std::regex_match(name, std::regex("/home/logs/QVXCTL_EXC_agent1_ls_-l_[0-9]{14}_[0-8]{8}\\.log")))
        << name;
    char *other = nullptr;
    ASSERT_EQ(getDefaultOutputFilename(&other, "/home/logs", "/", "agent1", "ls -l"), 0);
    // The timestamp resolves only to the second, so two quick calls usually share it and the
    // random digits must tell the names apart. Nine digits in eight places give 43046721
    // combinations.
    EXPECT_STRNE(name, other) << "two names of one second differ";
    freeString(&name);
    freeString(&other);
    EXPECT_EQ(name, nullptr);
    // freeString has just set the pointer to null, and a second call on it must do no harm.
    freeString(&name);
    // A null text gives -1, XFRPLUG_NO_INPUT, and the output pointer stays null, so there is
    // nothing to free after such a failure.
    EXPECT_EQ(getDefaultOutputFilename(&name, nullptr, "/", "a", "b"), -1);
    EXPECT_EQ(getDefaultOutputFilename(&name, "/d", "/", "a", nullptr), -1);
    EXPECT_EQ(name, nullptr);

    ASSERT_EQ(getDefaultOutputDirName(&name, "a:b/c d"), 0);
    EXPECT_TRUE(std::regex_match(name, std::regex("QVXCTL_CXA_a_b_c_d_[0-9]{14}_[0-8]{8}"))) << name;
    freeString(&name);
    // The second text comes before the first in the name. The number is padded to the width of the
    // count, so 7 of 120 becomes 007.
    ASSERT_EQ(getDefaultOutputFilenameSeqNumber(&name, "first", "second", 7, 120), 0);
    EXPECT_TRUE(std::regex_match(name, std::regex("QVXCTL_CXA_second_first_[0-9]{14}_007"))) << name;
    freeString(&name);
    // An @ in the directory is doubled in the finished path, so /d@x becomes /d@@x. The number 12
    // is wider than its count 9 and is written whole, not cut.
    ASSERT_EQ(getDefaultOutputFilenameWithPathAndSeqNumber(&name, "/d@x", "/", "f", "s", 12, 9), 0);
    EXPECT_TRUE(std::regex_match(name, std::regex("/d@@x/QVXCTL_CXA_s_f_[0-9]{14}_12\\.log"))) << name;
    freeString(&name);
    EXPECT_EQ(getDefaultOutputFilenameSeqNumber(&name, nullptr, "s", 1, 1), -1);
    EXPECT_EQ(getDefaultOutputFilenameWithPathAndSeqNumber(&name, "/d", nullptr, "f", "s", 1, 1), -1);
    EXPECT_EQ(getDefaultOutputDirName(&name, nullptr), -1);
}

TEST(XfrplugBuilders, Parts)
{
    struct Filter {
        std::string in, out;
    };
    // Letters, digits, hyphen and underscore pass and other bytes become underscores. The filter
    // works on bytes, so the two-byte UTF-8 letter at the end of the fourth row gives two
    // underscores. The result is cut at 63 characters.
    const Filter filters[] = {
        {"a:b/c d", "a_b_c_d"},
        {"ls -l", "ls_-l"},
        {std::string(70, 'n'), std::string(63, 'n')},
        {"caf\xC3\xA9", "caf__"},
        {"", ""},
        {"Az09-_", "Az09-_"},
    };
    char *out = nullptr;
    for (const Filter &f : filters) {
        ASSERT_EQ(getFilteredString(&out, f.in.c_str()), 0);
        EXPECT_EQ(out, f.out);
        freeString(&out);
    }
    EXPECT_EQ(getFilteredString(&out, nullptr), -1);
    EXPECT_EQ(isACharToFilter('a'), 0);
    EXPECT_EQ(isACharToFilter('.'), 1);

    ASSERT_EQ(getLiteralTimestamp(&out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{14}")));
    freeString(&out);
    ASSERT_EQ(getRNDChar(&out, 8), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("[0-8]{8}")));
    freeString(&out);
    // Many draws: every digit but 9 shows up.
    ASSERT_EQ(getRNDChar(&out, 2000), 0);
    // With even draws, the chance that some digit is missing from 2000 of them is below 10 to the
    // power of -100, so a failure here points to the generator and not to bad luck.
    for (char d = '0'; d <= '8'; ++d) EXPECT_NE(std::strchr(out, d), nullptr) << d;
    EXPECT_EQ(std::strchr(out, '9'), nullptr);
    freeString(&out);

    struct Number {
        int number, count;
        const char *out;
    };
    // The width is the length of the count as printed, sign included: 10 gives two places and 05,
    // while -10 gives three and 005. A longer number is never shortened.
    const Number numbers[] = {{7, 120, "007"}, {12, 9, "12"}, {5, 10, "05"}, {5, -10, "005"}, {0, 0, "0"}};
    for (const Number &n : numbers) {
        ASSERT_EQ(getFormattedNumberString(&out, n.number, n.count), 0);
        EXPECT_STREQ(out, n.out) << n.number << " of " << n.count;
        freeString(&out);
    }

    // Every @ is doubled without regard to its neighbours, so an already escaped @@ grows to @@@@.
    // Text must therefore pass through the escape only once.
    const Filter ats[] = {{"a@b@@c", "a@@b@@@@c"}, {"", ""}, {"@", "@@"}, {"none", "none"}};
    for (const Filter &a : ats) {
        ASSERT_EQ(getDoubleAtEscapeString(&out, a.in.c_str()), 0);
        EXPECT_EQ(out, a.out);
        freeString(&out);
    }
    EXPECT_EQ(getDoubleAtEscapeString(&out, nullptr), -1);
}

// Gives each login test an empty home directory of its own and no hub list in the environment, so
// neither a real login of the user nor an earlier test can decide the result.
class XfrplugLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/xfrplug-home-XXXXXX";
        home_ = mkdtemp(pattern);
        setenv("QVXCTL_HOME", home_.c_str(), 1);
        ycx::resetSession();
        unsetenv("ZV_HBXLIST");
    }
    void TearDown() override
    {
        unsetenv("QVXCTL_HOME");
        unsetenv("ZV_HBXLIST");
        ycx::resetSession();
        std::string cmd = "rm -rf " + home_;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string home_;
};

TEST_F(XfrplugLogin, NoLoginAndNoHubList)
{
    int message = 0;
    // Without a session the result is XFRPLUG_RC_LOGIN with message 1.
    EXPECT_EQ(checkUserLogin(&message), 2);
    EXPECT_EQ(message, 1);
    message = 0;
    EXPECT_EQ(initXFR(&message), 8);
    EXPECT_EQ(message, 99);
    // A hub list already in the environment is enough for initXFR, even with no login, and its
    // value must come through unchanged.
    setenv("ZV_HBXLIST", "tls:#127.0.0.1[1918]", 1);
    message = 0;
    EXPECT_EQ(initXFR(&message), 0);
    EXPECT_EQ(message, 0);
    EXPECT_STREQ(SVC1_GetEnv("ZV_HBXLIST", nullptr), "tls:#127.0.0.1[1918]");
}

TEST_F(XfrplugLogin, ALiveSessionsLoginAndHubList)
{
    ycx::Session s;
    s.prefix = "https://";
    s.host = "127.0.0.1";
    s.port = "1";
    s.user = "alice";
    s.token = std::string(43, 'T');
    // Ten minutes ahead, so the session is still live when checkUserLogin looks at it.
    s.expires = time(nullptr) + 600;
    s.hubs = "tls:#127.0.0.1[4242]";
    std::string error;
    ASSERT_TRUE(ycx::writeSession(s, error)) << error;
    // Resetting after the write means the checks below have to find the session in its stored
    // form.
    ycx::resetSession();
    int message = 0;
    EXPECT_EQ(checkUserLogin(&message), 0);
    EXPECT_EQ(message, 0);
    EXPECT_EQ(initXFR(&message), 0);
    // SetUp removed the variable, so this value can only have come from the session's hub list,
    // which initXFR puts into the environment.
    EXPECT_STREQ(SVC1_GetEnv("ZV_HBXLIST", nullptr), "tls:#127.0.0.1[4242]");
}

TEST(XfrplugRequests, ConversionOfEveryRequestResult)
{
    struct Row {
        unsigned int result;
        int message, rc;
    };
    // Each row is request result, message number, plug-in result. For example, 5 gives message 102
    // and result 7, and 0xF11E0004 gives 201 and 6. Neighbours of listed values, such as 39 and
    // 0xF11E0019, must fall to 99 and 8 and not be taken in by a range.
    const Row rows[] = {
        {0, 0, 0},          {36, 38, 8},        {37, 38, 8},        {38, 38, 8},        {40, 40, 6},
        {41, 41, 6},        {42, 42, 6},        {49, 49, 6},        {1, 100, 8},        {2, 100, 8},
        {3, 100, 8},        {7, 100, 8},        {8, 100, 8},        {9, 100, 8},        {11, 100, 8},
        {12, 100, 8},       {13, 100, 8},       {14, 100, 8},       {15, 100, 8},       {16, 100, 8},
        {17, 100, 8},       {18, 100, 8},       {26, 100, 8},       {27, 100, 8},       {29, 100, 8},
        {30, 100, 8},       {31, 100, 8},       {32, 100, 8},       {33, 100, 8},       {34, 100, 8},
        {35, 100, 8},       {0xF11E0001, 100, 8}, {0xF11E0006, 100, 8}, {0xF11E0007, 207, 8},
        {0xF11E0009, 100, 8}, {0xF11E000A, 100, 8}, {0xF11E000B, 100, 8}, {0xF11E0010, 100, 8},
        {0xF11E0012, 100, 8}, {0x1C010003, 100, 8}, {4, 101, 6},     {5, 102, 7},        {6, 103, 3},
        {0xF11E0016, 104, 6}, {0xF11E0017, 105, 6}, {0xF11E0018, 106, 6}, {0xF11E0013, 107, 3},
        {0xF11E0002, 108, 6}, {0xF11E0003, 109, 6}, {0xF11E0008, 110, 8}, {0xF11E0014, 111, 8},
        {0xF11E0015, 112, 4}, {19, 119, 6},     {20, 120, 6},       {21, 121, 6},       {22, 122, 6},
        {23, 123, 7},       {24, 124, 7},       {25, 125, 7},       {28, 128, 4},       {0xF11E0004, 201, 6},
        {0xF11E0005, 202, 6}, {0xF11E0011, 203, 8}, {0xF11E0032, 232, 6}, {0xF11E0033, 233, 6},
        {0xF11E0034, 234, 7}, {0xF11E0035, 235, 6}, {0xF11E0041, 241, 3}, {0xF11E0042, 242, 3},
        {0xF11E0043, 243, 6}, {0xF11E0044, 244, 8}, {0xF11E0045, 245, 11}, {0xF11E0051, 251, 3},
        {0xF11E0052, 252, 3}, {10, 400, 7},
        // The runtime's communication statuses: a failed remote call; a server that took no
        // connection in time is busy.
        {0x1C010001, 107, 3}, {0x1C010002, 107, 3}, {0x1C010004, 107, 3}, {0x1C010007, 107, 3},
        {0x1C01000C, 107, 3}, {0x1C01000D, 111, 8},
        // Unlisted: 99 and 8.
        {39, 99, 8},        {10000, 99, 8},     {0xF11E0015 + 0x100, 99, 8}, {0xF11E0019, 99, 8},
        {0x1C01000E, 99, 8}, {0x1C000001, 99, 8}, {0xFFFFFFFFu, 99, 8},
    };
    for (const Row &r : rows) {
        // Starts at -1 so that the success row also proves that the conversion writes message 0
        // and does not merely leave the variable alone.
        int message = -1;
        EXPECT_EQ(convertXFRErrCode(static_cast<int>(r.result), &message), r.rc) << std::hex << r.result;
        EXPECT_EQ(message, r.message) << std::hex << r.result;
    }
}

TEST(XfrplugRequests, ConversionOfEveryAgentStatusAndThePreChecks)
{
    // Indexed by the offset from 0x212F0000. The mapping does not follow the offset: 6 gives 508,
    // 7 gives 506, and 16 gives 509, so it cannot be replaced by adding 500.
    const int expected[] = {500, 501, 502, 503, 504, 505, 508, 506, 500, 500, 507, 501, 500, 505, 500, 500, 509};
    for (unsigned int i = 0; i <= 0x10; ++i) {
        int message = 0;
        convertSQL1ErrCode(0x212F0000u + i, &message);
        EXPECT_EQ(message, expected[i]) << std::hex << i;
    }
    // Includes the values directly below and above the known block, 0x212EFFFF and 0x212F0011,
    // which must fall back to 500.
    for (unsigned int other : {0u, 0x212F0011u, 0x212EFFFFu, 5u}) {
        int message = 0;
        convertSQL1ErrCode(other, &message);
        EXPECT_EQ(message, 500) << std::hex << other;
    }
    const int pre[] = {100, 101, 102, 103, 106, 107, 108, 109, 111, 112, 119, 120, 121, 122, 123, 124, 125, 128};
    // Walks every number from 0 to 599, so a number wrongly accepted fails as well as one left
    // out. The gaps count: 104, 105 and 110 lie between accepted numbers but are not pre-check
    // errors.
    for (int m = 0; m < 600; ++m) {
        bool want = std::find(std::begin(pre), std::end(pre), m) != std::end(pre);
        EXPECT_EQ(isAPreCheckErrCode(m), want) << m;
    }
}

TEST(XfrplugRequests, OptionsAndTimeOuts)
{
    // Starts from a nonzero value to show that the function sets the options afresh and does not
    // add bits to what was there.
    unsigned int options = 99;
    fillTransferOptions(&options, true, true);
    EXPECT_EQ(options, 0x0005u);
    fillTransferOptions(&options, false, false);
    EXPECT_EQ(options, 0u);
    fillTransferOptions(&options, false, true);
    EXPECT_EQ(options, 0x0004u);
    // stdout, stderr, return code, layout, overwrite remote, overwrite local, action
    EXPECT_EQ(xfrplugExecuteOptions(false, false, true, false, false, false, false), 0x0401u);
    EXPECT_EQ(xfrplugExecuteOptions(false, false, false, true, false, false, false), 0x6001u);
    // Layout alone is not an output asked for, so the action form leaves out the text bit 0x0001
    // that the execute form above has. With stdout asked for, the last case, the action form has
    // it again: 0x0100 plus 0x0001.
    EXPECT_EQ(xfrplugExecuteOptions(false, false, false, true, false, false, true), 0x6000u);
    EXPECT_EQ(xfrplugExecuteOptions(true, true, true, true, true, true, false), 0x7F01u);
    EXPECT_EQ(xfrplugExecuteOptions(false, false, false, false, false, false, false), 0x0001u);
    EXPECT_EQ(xfrplugExecuteOptions(true, false, false, false, false, false, true), 0x0101u);

    struct Timeout {
        const char *text;
        int seconds;
    };
    // Values past the limit must be capped and not cut to 16 bits: 65536 would turn into 0 and
    // 40000 into a negative number. The twenty-digit text is too large even for 64 bits, so the
    // cap has to act while the digits are being read.
    const Timeout timeouts[] = {{"600", 600}, {"90", 90},       {"abc", 0},     {"", 0},
                                {"12abc", 12}, {" 7", 7},       {"32767", 32767}, {"32768", 32767},
                                {"40000", 32767}, {"65536", 32767}, {"99999999999999999999", 32767}, {"-5", 0},
                                {"+1200", 1200}};
    for (const Timeout &t : timeouts) EXPECT_EQ(xfrplugReadTimeout(t.text), t.seconds) << t.text;
    EXPECT_EQ(xfrplugReadTimeout(nullptr), 0);
    EXPECT_EQ(xfrplugTimeout(600), 600);
    EXPECT_EQ(xfrplugTimeout(40000), 32767);
    EXPECT_EQ(xfrplugTimeout(65536), 32767);
    EXPECT_EQ(xfrplugTimeout(-1), 0);
}

TEST(XfrplugRequests, HubListRewriteAndTraceProperties)
{
    std::string out;
    // The rewrite puts the new host in place of the old one, drops the # and keeps the protocol
    // and the port.
    EXPECT_TRUE(xfrplug::rewriteHubList("proto:#hubA[1918]", "hubB", out));
    EXPECT_EQ(out, "proto:hubB[1918]");
    EXPECT_TRUE(xfrplug::rewriteHubList("tls:#127.0.0.1[40123]", "127.0.0.2", out));
    EXPECT_EQ(out, "tls:127.0.0.2[40123]");
    // A list is refused unless it has protocol, #, host and a bracketed port in that order, with
    // nothing behind the closing bracket.
    for (const char *bad : {"hubA[1918]", "tls:#hubA", "tls:#hubA[]", "tls:#a[1];tls:#b[2]x", "[1]tls:a", ""})
        EXPECT_FALSE(xfrplug::rewriteHubList(bad, "hubB", out)) << bad;
    EXPECT_FALSE(xfrplug::rewriteHubList(nullptr, "hubB", out));
    EXPECT_FALSE(xfrplug::rewriteHubList("tls:#a[1]", "", out));

    // Letter case does not matter, as qvx_debug and ydx_Debug show.
    for (const char *good : {"qvx_debug", "YWN_TRC1", "YRP_DEBUG", "ydx_Debug", "YHT_DEBUG", "YJT_DEBUG", "YFM_DEBUG",
                             "YUW_DEBUG", "QVX_DEBUG"})
        EXPECT_TRUE(xfrplug::validateTraceProperty(good)) << good;
    // The whole name has to match: one letter more, one less or a trailing blank is enough to
    // refuse it.
    for (const char *bad : {"QVX_DEBUGX", "", "YWN_TRC", "KBB_RAS1", "QVX_DEBUG "})
        EXPECT_FALSE(xfrplug::validateTraceProperty(bad)) << bad;
    EXPECT_FALSE(xfrplug::validateTraceProperty(nullptr));
}

} // namespace xfrplugtest
