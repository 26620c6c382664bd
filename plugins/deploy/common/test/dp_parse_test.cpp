// The argument, address and list parsers of the deployment commands.
#include "dp_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace deploy {
namespace {

using PXJ::Array;
using PXJ::String;

// Turns the list into plain strings, so that one EXPECT_EQ compares length, order and content and
// can print both sides.
std::vector<std::string> dpParseList(const Array<String> &a) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < a.getSize(); ++i) v.push_back(a[i].toUTF8());
    return v;
}

struct ValidateHostCase {
    const char *address;
    // The result is 0 or 6. With 6, kind tells what was refused: 1 the protocol, 2 a host that
    // means the local machine, 3 the port.
    int result, kind;
    const char *protocol, *host, *port; // on success
    // The address is cut down in place, on failure too: the protocol and port are taken off, and
    // what remains is the host part.
    const char *left;                   // what the address holds afterwards
};

TEST(DeployValidateHost, SplitsAndChecksProtocolHostAndPort) {
    // Without parentheses the port follows the last ':', so "0:0:0:0:0:0:0:1" loses its final 1 as
    // a port. A port must start with digits giving 1 to 65535, yet it is stored as typed: "22abc"
    // passes as 22 and stays "22abc". Protocols are matched in any case and returned in lower
    // case.
    const ValidateHostCase cases[] = {
        {"ssh://web7:22", 0, 0, "ssh", "web7", "22", "web7"},
        {"SMB://web7", 0, 0, "smb", "web7", "", "web7"},
        {" Rexec ://  web7:65535 ", 0, 0, "rexec", "web7", "65535", "web7"},
        {"rsh://web7: 80 ", 0, 0, "rsh", "web7", "80", "web7"},
        {"web7:22abc", 0, 0, "", "web7", "22abc", "web7"},
        {"web7:", 0, 0, "", "web7", "", "web7"},
        {"web7", 0, 0, "", "web7", "", "web7"},
        {":22", 0, 0, "", ":22", "", ":22"}, // a ':' at the start divides nothing
        {"://web7:22", 0, 0, "", "://web7", "22", "://web7"},
        {"LOCALHOST", 0, 0, "", "LOCALHOST", "", "LOCALHOST"}, // kept on purpose
        {"ssh://web7:0", 6, 3, "", "", "", "web7"},
        {"ssh://web7:65536", 6, 3, "", "", "", "web7"},
        {"web7:99999999999999999999", 6, 3, "", "", "", "web7"},
        {"web7:x22", 6, 3, "", "", "", "web7"},
        {"web7:-1", 6, 3, "", "", "", "web7"},
        {"localhost", 6, 2, "", "", "", "localhost"},
        {"ssh://localhost:22", 6, 2, "", "", "", "localhost"},
        {"web7::1", 6, 2, "", "", "", "web7:"},
        {"ssh://127.0.0.2:22", 6, 2, "", "", "", "127.0.0.2"},
        {"fe80::1", 6, 2, "", "", "", "fe80:"}, // holds "::1" (kept on purpose)
        {"0:0:0:0:0:0:0:1", 6, 2, "", "", "", "0:0:0:0:0:0:0"},
        {"ftp://web7:22", 6, 1, "", "", "", "web7:22"},
        {"ftp://localhost:0", 6, 1, "", "", "", "localhost:0"}, // the protocol is checked first
        // With "(": the port follows the last "):", the host runs to that ")".
        {"ssh://(fe80:0:1:2::5%eth0):22", 0, 0, "ssh", "(fe80:0:1:2::5%eth0)", "22", "(fe80:0:1:2::5%eth0)"},
        {"(a:b):(c):445", 0, 0, "", "(a:b):(c)", "445", "(a:b):(c)"},
        {"(a:b:c)", 0, 0, "", "(a:b:c)", "", "(a:b:c)"},
        {"(a:b):0", 6, 3, "", "", "", "(a:b)"},
        {"(::1):22", 6, 2, "", "", "", "(::1)"},
    };
    for (const auto &c : cases) {
        // The outputs start with marker texts, so the failure branch can show that none of them
        // was touched, while success must overwrite all three, if need be with an empty text.
        String address(c.address), protocol("p0"), host("h0"), port("o0");
        int kind = -1;
        EXPECT_EQ(validateHost(address, &kind, protocol, host, port), c.result) << c.address;
        EXPECT_EQ(kind, c.kind) << c.address;
        EXPECT_EQ(address.toUTF8(), c.left) << c.address;
        if (c.result == 0) {
            EXPECT_EQ(protocol.toUTF8(), c.protocol) << c.address;
            EXPECT_EQ(host.toUTF8(), c.host) << c.address;
            EXPECT_EQ(port.toUTF8(), c.port) << c.address;
        } else {
            EXPECT_EQ(protocol.toUTF8() + host.toUTF8() + port.toUTF8(), "p0h0o0") << c.address;
        }
    }
    // The rows above accept four protocols: ssh, smb, rexec and rsh. A change in their number
    // fails here.
    EXPECT_EQ(protocolCount, 4);
}

struct ParseValuesCase {
    const char *text, *delimiter;
    std::vector<std::string> values;
};

TEST(DeployParseValues, SplitsAtTheDelimiter) {
    // Every delimiter starts another value, so "a,b," with two commas gives three values and an
    // empty text gives one empty value. Blanks at the end of the whole text are dropped, as " one
    // " shows. An empty delimiter splits nothing.
    const ParseValuesCase cases[] = {
        {"a, b", ",", {"a", "b"}},       // a blank after a comma does not reach the next value
        {"a ,b", ",", {"a ", "b"}},      // one before it stays
        {"a,b,", ",", {"a", "b", ""}},   // a final empty value
        {"", ",", {""}},
        {"   ", ",", {""}},
        {",a", ",", {"", "a"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,  ", ",", {"a", ""}},
        {" one ", ",", {"one"}},
        {"x;y", ";", {"x", "y"}},
        {"x;y", "", {"x;y"}},
        {"a'b,\"c\",]]>,@", ",", {"a'b", "\"c\"", "]]>", "@"}},
    };
    for (const auto &c : cases) {
        // Parsing uses up the text and leaves it empty, which is checked below, so each case gets
        // a fresh String.
        String text(c.text), delimiter(c.delimiter);
        Array<String> out;
        // An earlier entry must vanish: the list is replaced, not extended.
        out.append(String("old"));
        int count = -1;
        EXPECT_EQ(parseValues(text, delimiter, out, &count), 0);
        EXPECT_EQ(dpParseList(out), c.values) << c.text;
        EXPECT_EQ(count, static_cast<int>(c.values.size())) << c.text;
        EXPECT_TRUE(text.isEmpty());
    }
    // Many values grow the list past its first storage.
    std::string many;
    // The text ends in a comma after 99, so 100 numbers make 101 values, the last one empty.
    for (int i = 0; i < 100; ++i) many += std::to_string(i) + ",";
    String text(many.c_str()), comma(",");
    Array<String> out;
    int count = 0;
    parseValues(text, comma, out, &count);
    // Fatal, since reading out[99] needs that many entries.
    ASSERT_EQ(count, 101);
    EXPECT_EQ(out[99].toUTF8(), "99");
}

// Gives each test a new directory of its own and removes it afterwards with all that the test put
// there.
class DeployLoadFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char tmpl[] = "/tmp/dploadXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Binary mode keeps the bytes as given, "\r\n" included. The stream is a temporary that closes
    // at the end of its statement, so the file is complete when the path is returned.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(DeployLoadFile, StoresTrimmedNonEmptyLines) {
    std::string lines;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        // Each round writes three lines, of which only the first has content: "  node0 \r" is
        // trimmed to "node0", while the empty line and the one with a blank and a tab are skipped.
        lines += "  node" + std::to_string(i) + " \r\n\n \t\n";
        expected.push_back("node" + std::to_string(i));
    }
    // Twenty nodes and these two lines make the count of 22. The last one must be kept although no
    // line end closes it.
    lines += "Zürich's ]]> <&\n last without line end";
    expected.push_back("Zürich's ]]> <&");
    expected.push_back("last without line end");
    String path(write("list", lines).c_str());
    Array<String> out;
    out.append(String("old"));
    int count = -1;
    ASSERT_EQ(loadFileContent(path, out, &count), 0);
    EXPECT_EQ(dpParseList(out), expected);
    EXPECT_EQ(count, 22);

    String empty(write("empty", "").c_str()), blank(write("blank", " \n\n\t\n").c_str());
    // The list still holds the 22 lines from above, so a file without content must clear it and
    // not just report zero.
    for (String *p : {&empty, &blank}) {
        count = -1;
        ASSERT_EQ(loadFileContent(*p, out, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out.getSize(), 0u);
    }
}

TEST_F(DeployLoadFile, MissingOrUnreadableGivesNine) {
    std::string fifo = dir_ + "/pipe";
    // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On failure the count keeps its -1, and a directory fails just as a missing file does. A
    // readable source with no lines is a success with count 0.
    struct {
        std::string path;
        int result, count;
    } cases[] = {
        {dir_ + "/absent", 9, -1},
        {"", 9, -1},
        {dir_, 9, -1},
        {fifo, 0, 0}, // opened without waiting for a writer; no size, no lines
        {"/dev/null", 0, 0},
    };
    for (const auto &c : cases) {
        String path(c.path.c_str());
        Array<String> out;
        int count = -1;
        EXPECT_EQ(loadFileContent(path, out, &count), c.result) << c.path;
        EXPECT_EQ(count, c.count) << c.path;
    }
}

TEST(DeployCmdLineArgs, CollectsTheValuesOfTheFirstOption) {
    // Option names match in any case, the search starts at argv[2], and the values run up to the
    // next argument that begins with '-' or to the end.
    struct {
        std::vector<const char *> args;
        std::vector<std::string> values;
    } cases[] = {
        {{"qvxctl", "cmd", "-n", "a", "b", "-x", "c"}, {"a", "b"}},
        {{"qvxctl", "cmd", "--NODE", "a"}, {"a"}},
        {{"qvxctl", "cmd", "-x", "1", "-N", "a", "b"}, {"a", "b"}},
        {{"qvxctl", "cmd", "-n", "a", "--node", "b"}, {"a"}},  // only the first option counts
        {{"qvxctl", "cmd", "-n", "-x", "a"}, {}},               // found, no values
        {{"qvxctl", "cmd", "a", "-n"}, {}},                     // the option as the last argument
        {{"qvxctl", "cmd"}, {}},
        {{"qvxctl", "-n", "a", "b"}, {}},                       // argv[1] is the keyword
        {{"qvxctl", "cmd", "-y", "a"}, {}},
        {{"qvxctl", "cmd", "-n", "a'b", "]]>", "@x"}, {"a'b", "]]>", "@x"}},
    };
    const char *const names[] = {"-n", "--node"};
    for (const auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
        const int argc = static_cast<int>(argv.size());
        // Added after argc is taken, so the list ends in a null pointer, as main's argv does,
        // without counting it.
        argv.push_back(nullptr);
        char **values = nullptr;
        int count = -1;
        // The return value is argc - 1 whether or not the option is there, so it cannot tell
        // whether anything was found. An option without values and a missing option both give
        // count 0 and a null array.
        EXPECT_EQ(getCmdLineArgs(argc, argv.data(), names, 2, &values, &count), argc - 1);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            got.emplace_back(values[i]);
            // Compares addresses, not characters: the values live only as long as argv's texts.
            EXPECT_NE(std::find(argv.begin(), argv.end(), values[i]), argv.end()); // argv's texts, not copies
        }
        EXPECT_EQ(got, c.values) << c.args.size();
        EXPECT_EQ(values == nullptr, c.values.empty());
        // The caller owns the array of pointers but not the texts, so only the array is deleted.
        // For a null array this does nothing.
        delete[] values;

        Array<String> nameArray, upper, asTyped;
        // These names differ in case from the typed "-n" and "--node" and must still match.
        nameArray.append(String("-N"));
        nameArray.append(String("--Node"));
        // This variant appends: the earlier entry stays in front, unlike in parseValues and
        // loadFileContent, which replace the list.
        upper.append(String("kept"));
        // The last argument 1 stores the values in upper case, so "a'b" becomes "A'B"; 0 stores
        // them as typed.
        EXPECT_EQ(getCmdLineArgsArray(argc, argv.data(), nameArray, upper, 1), argc - 1);
        getCmdLineArgsArray(argc, argv.data(), nameArray, asTyped, 0);
        std::vector<std::string> expectUpper = {"kept"};
        for (const auto &v : c.values) {
            std::string u = v;
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char can hold.
            for (char &ch : u) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            expectUpper.push_back(u);
        }
        EXPECT_EQ(dpParseList(upper), expectUpper);
        EXPECT_EQ(dpParseList(asTyped), c.values);
    }
}

} // namespace
} // namespace deploy
