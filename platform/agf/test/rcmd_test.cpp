// Remote commands on the agent: the request and reply bodies, and the shell commands' response
// files, working directories and refusals (the hub's road is in tests/hub_relay_test.cpp).
#include "agf_rcmd.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace agf {
namespace {

std::string rcmdRead(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a fresh directory and makes it the agent's place for response files, so that
// relative and generated names land there and TearDown removes them together with whatever the
// test added.
class RemoteCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/agfrcmd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Both strings go with their lengths: 16 is that of "AGF_RESPFILE_DIR" and has to change
        // with the name.
        SVC1_SetEnv("AGF_RESPFILE_DIR", 16, dir_.c_str(), static_cast<int>(dir_.size()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    RemoteCommand shell(const std::string &command, uint32_t options, const std::string &respfile = "")
    {
        RemoteCommand c;
        c.command = command;
        c.options = options;
        c.respfile = respfile;
        c.timeoutSeconds = 20;
        c.user = "alice";
        return c;
    }
    std::string dir_;
};

TEST(RemoteCommandWire, BodiesReadBackAndTruncatedOnesAreRefused)
{
    RemoteCommand c;
    c.kind = RemoteCommand::Action;
    c.options = 0x67;
    c.timeoutSeconds = 32767;
    c.user = "alice";
    c.command = "echo \"x\" '}'";
    c.cwd = "/tmp";
    c.key = "k";
    c.respfile = "r.txt";
    c.actsecure = "sec";
    std::vector<uint8_t> b = encodeRemoteCommand(c);
    RemoteCommand d;
    ASSERT_TRUE(decodeRemoteCommand(b.data(), b.size(), d));
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.options, c.options);
    EXPECT_EQ(d.timeoutSeconds, c.timeoutSeconds);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.cwd, c.cwd);
    EXPECT_EQ(d.respfile, c.respfile);
    EXPECT_EQ(d.actsecure, c.actsecure);
    // Cutting the body at each length from 0 up to one byte short must fail, so no field may be
    // taken as optional at the end. The extra byte pushed below must fail too: the size has to
    // match exactly.
    for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(decodeRemoteCommand(b.data(), n, d)) << n;
    b.push_back(0);
    EXPECT_FALSE(decodeRemoteCommand(b.data(), b.size(), d));
    // These lie just outside the accepted range, whose top, 32767, decoded above. The encoder
    // writes them as they are; the refusal is the decoder's work.
    for (uint32_t t : {0u, 32768u}) {
        c.timeoutSeconds = t;
        b = encodeRemoteCommand(c);
        EXPECT_FALSE(decodeRemoteCommand(b.data(), b.size(), d)) << t;
    }
    // The time-out goes back to a valid value first, so that the refusal below can come only from
    // the NUL. The explicit length 3 keeps the NUL in the string, where a plain literal would end
    // at "a".
    c.timeoutSeconds = 5;
    c.command = std::string("a\0b", 3);
    b = encodeRemoteCommand(c);
    EXPECT_FALSE(decodeRemoteCommand(b.data(), b.size(), d));
    RemoteCommandReply r{0x212F000Eu, -3, "/tmp/x"}, q;
    std::vector<uint8_t> rb = encodeRemoteReply(r);
    ASSERT_TRUE(decodeRemoteReply(rb.data(), rb.size(), q));
    EXPECT_EQ(q.reqstatus, r.reqstatus);
    // A negative result must come back with its sign after the trip through bytes.
    EXPECT_EQ(q.result, -3);
    EXPECT_EQ(q.respfile, "/tmp/x");
    EXPECT_FALSE(decodeRemoteReply(rb.data(), rb.size() - 1, q));
}

TEST_F(RemoteCommands, StandardOutputAloneIsWhatTheShellPrints)
{
    // The doubled backslashes reach the shell as \t and \n, so printf makes the tab and newline.
    // The mixed quotes show that the command arrives unchanged.
    const std::string cmd = "printf 'a\\tb\\n'; echo \"q'\\\"}\"; printf 'no newline'";
    RemoteCommandReply r = runRemoteCommand(shell(cmd, kRcmdStdout));
    ASSERT_EQ(r.reqstatus, 0u);
    // No name was given, so the agent chose one; rfind with position 0 tests that it starts with
    // the directory.
    EXPECT_EQ(r.respfile.rfind(dir_ + "/", 0), 0u) << r.respfile;
    // An equivalent command run by a local shell gives the text to compare with. It sits inside
    // single quotes, so its own single quote is written by closing them, adding a quoted one and
    // opening them again. The literal below pins the result, so two equally wrong outputs do not
    // pass.
    FILE *p = popen(("sh -c '" + std::string("printf \"a\\tb\\n\"; echo \"q'\"'\"'\\\"}\"; printf \"no newline\"") + "'").c_str(), "r");
    std::string local;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) local.append(buf, n);
    pclose(p);
    EXPECT_EQ(rcmdRead(r.respfile), local);
    EXPECT_EQ(local, "a\tb\nq'\"}\nno newline");
}

TEST_F(RemoteCommands, ResponseFilesAreMadeExclusivelyAndNeverThroughALink)
{
    // Relative names lie under AGF_RESPFILE_DIR.
    RemoteCommandReply r = runRemoteCommand(shell("echo 1", kRcmdStdout, "rel.txt"));
    EXPECT_EQ(r.reqstatus, 0u);
    EXPECT_EQ(r.respfile, dir_ + "/rel.txt");
    EXPECT_EQ(rcmdRead(dir_ + "/rel.txt"), "1\n");
    std::ofstream(dir_ + "/victim") << "victim\n";
    ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/link").c_str()), 0);
    // An existing name is refused without the overwrite option. With it the link is still refused,
    // and the target must keep its text in both cases.
    EXPECT_EQ(runRemoteCommand(shell("echo 2", kRcmdStdout, "link")).reqstatus, 0x212F0003u);
    EXPECT_NE(runRemoteCommand(shell("echo 2", kRcmdStdout | kRcmdOverwrite, "link")).reqstatus, 0u);
    EXPECT_EQ(rcmdRead(dir_ + "/victim"), "victim\n");
    // A directory missing from the path is not created; the request fails with its own code.
    EXPECT_EQ(runRemoteCommand(shell("echo 3", kRcmdStdout, "nodir/x")).reqstatus, 0x212F0002u);
    // A removal takes only a file this agent wrote.
    RemoteCommand rm = shell("DELETE_RESPFILE", kRcmdRemove, dir_ + "/victim");
    // The file exists and lies in the right directory, but the test wrote it and not the agent, so
    // it must stay.
    EXPECT_EQ(runRemoteCommand(rm).reqstatus, 0x212F000Au);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/victim"));
    // The relative name is resolved as it was at creation, so it finds the file written by the
    // first command.
    rm.respfile = "rel.txt";
    EXPECT_EQ(runRemoteCommand(rm).reqstatus, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/rel.txt"));
    EXPECT_EQ(runRemoteCommand(rm).reqstatus, 0x212F000Au) << "once only";
}

TEST_F(RemoteCommands, WorkingDirectoryAndRefusals)
{
    RemoteCommand c = shell("pwd; exit 7", kRcmdStdout | kRcmdReturnCode | kRcmdSeparator);
    c.cwd = dir_;
    RemoteCommandReply r = runRemoteCommand(c);
    EXPECT_EQ(r.reqstatus, 0u);
    // The command's exit code travels in result; reqstatus stays 0, since the request itself was
    // carried out.
    EXPECT_EQ(r.result, 7);
    // The file holds what pwd printed, then the separator line, then the return code, the last two
    // asked for by their own options.
    EXPECT_EQ(rcmdRead(r.respfile), dir_ + "\n----------------------------------------\nReturn code: 7\n");
    c.cwd = dir_ + "/missing";
    EXPECT_EQ(runRemoteCommand(c).reqstatus, 0x212F0005u);
    // An empty command is refused even with no output asked for, with a code different from that
    // of a missing directory.
    EXPECT_EQ(runRemoteCommand(shell("", 0)).reqstatus, 0x212F000Cu);
    // Without output options no file is made.
    r = runRemoteCommand(shell("exit 0", 0));
    EXPECT_EQ(r.reqstatus, 0u);
    EXPECT_EQ(r.respfile, "");
}

} // namespace
} // namespace agf
