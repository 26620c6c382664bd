// The request encoding and the control address rules, case by case.
#include "agf_address.h"
#include "agf_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(Protocol, RequestWordsSurviveEncoding) {
    const std::vector<std::vector<std::string>> cases = {
        {"tables"},
        {"sample", "Process_Table", "--where", "NAME EQ 'a b'", "--subnode", "LZ:host:SUB"},
        {"action", "echo 100%\tdone\nnext\r"},
        {"watch", "", "--count", ""}, // empty words stay words
        {"action", std::string("\x01\x1f\x7f" "\xc3\xa9", 5)},
    };
    for (const auto &words : cases) {
        std::string line = agf::encodeRequest(words);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        std::vector<std::string> decoded;
        std::string error;
        ASSERT_TRUE(agf::decodeRequest(line, decoded, error)) << error;
        EXPECT_EQ(decoded, words);
    }
}

TEST(Protocol, ReplyLinesHoldNoNewline) {
    EXPECT_EQ(agf::replyLine("DATA", "a\tb"), "DATA a\tb\n");
    EXPECT_EQ(agf::replyLine("DATA", ""), "DATA \n");
    EXPECT_EQ(agf::replyLine("OK", ""), "OK\n");
    EXPECT_EQ(agf::replyLine("ERROR", "two\nlines\r"), "ERROR two lines \n");
}

TEST(ControlAddress, ValuesOfAgfControl) {
    struct Case {
        const char *value;
        bool ok;
        agf::ControlAddress::Kind kind;
        const char *text; // the address, or a part of the error
    } cases[] = {
        {"/run/agent/ctl.sock", true, agf::ControlAddress::Kind::Unix, "/run/agent/ctl.sock"},
        {"./ctl:1.sock", true, agf::ControlAddress::Kind::Unix, "./ctl:1.sock"},
        {"ctl.sock", true, agf::ControlAddress::Kind::Unix, "ctl.sock"},
        {"127.0.0.1:1", true, agf::ControlAddress::Kind::Tcp, "127.0.0.1:1"},
        {"127.0.0.1:65535", true, agf::ControlAddress::Kind::Tcp, "127.0.0.1:65535"},
        {"127.0.0.1:0", false, {}, "port '0' is not allowed"},
        {"127.0.0.1:+80", false, {}, "port '+80' is not allowed"},
        {"127.0.0.1:000080", false, {}, "port '000080' is not allowed"},
        {"127.0.0.2:80", false, {}, "host '127.0.0.2' is not allowed"},
        {"192.168.1.5:80", false, {}, "host '192.168.1.5' is not allowed"},
        {":80", false, {}, "host '' is not allowed"},
        {"", false, {}, "AGF_CONTROL is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string error;
        auto a = agf::parseControlAddress(c.value, error);
        ASSERT_EQ(a.has_value(), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a->kind, c.kind);
            EXPECT_EQ(a->text(), c.text);
            EXPECT_FALSE(a->isDefault);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
    std::string error;
    EXPECT_FALSE(agf::parseControlAddress("/" + std::string(107, 'p'), error));
    EXPECT_NE(error.find("longer than 107 bytes"), std::string::npos) << error;
    EXPECT_TRUE(agf::parseControlAddress("/" + std::string(106, 'p'), error));
}

TEST(ControlAddress, DefaultSocketOfTheInstance) {
    std::string dir = "/tmp/agf-" + std::to_string(geteuid());
    std::string error;
    auto a = agf::resolveControlAddress(nullptr, "inst_1", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->path, dir + "/inst_1.sock");
    EXPECT_TRUE(a->isDefault);
    a = agf::resolveControlAddress("", "", error); // empty variable: as if unset
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->path, dir + "/default.sock");
    a = agf::resolveControlAddress("127.0.0.1:9000", "ignored/here", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->kind, agf::ControlAddress::Kind::Tcp);
    for (const std::string &bad : std::vector<std::string>{"..", ".", "a/b", "a b", std::string(65, 'n')}) {
        EXPECT_FALSE(agf::resolveControlAddress(nullptr, bad, error)) << bad;
        EXPECT_NE(error.find("is not allowed in a socket path"), std::string::npos) << error;
    }
}

} // namespace
