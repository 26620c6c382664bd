// Tests of the environment file translator: reading into the configuration and the
// rewrite in place, over real files (modes, owners, planted links).
#include "pxj_config.h"
#include "xc_envfile.h"
#include "xc_test_support.h"

#include <sys/stat.h>

namespace {

using PXJ::String;

// Checks KeyValueTranslator against real files: a description says which section owns a key,
// readFile spreads the KEY=value lines over an AgentConfig, and writeFile puts the entries back
// into their old lines. The fixture holds the two paths and the configuration that both calls
// share, so a test reads, changes entries and then writes. D is declared in both S and T, which
// lets the tests show where an ambiguous key goes.
const char *kXml = "<agent><id>07</id><productName>P</productName>"
                   "<section name='S'><property name='K' type='string'/><property name='D' type='string'/></section>"
                   "<section name='T'><property name='Q' type='string'/><property name='D' type='string'/></section>"
                   "</agent>";

class XcEnvFile : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        xml_ = write("agent.xml", kXml);
        env_ = dir_ + "/agent.env";
    }
    std::string entry(const char *sect, const char *key) {
        PXJ::InstanceConfig *i = config_.getInstance("inst");
        PXJ::ConfigSection *s = i ? i->getSection(sect, "") : nullptr;
        std::string v = "<none>";
        if (s) s->getEntryValue(key, v);
        return v;
    }
    bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
    std::string xml_, env_;
    PXJ::AgentConfig config_;
};

TEST_F(XcEnvFile, ReadsPropertiesSkipsALongLineAndRewritesInPlace) {
    std::string longLine = "LONG=" + std::string(10000, 'x');
    // The indented semicolon, the blank-only line and the line without "=" must survive the
    // rewrite as lines. D stands twice: on reading, the later value wins.
    write("agent.env", "# comment K=1\n  ; semi\n*star\n\n   \nno equals here\n  K  =  V 1  \nUNKNOWN = u \n" +
                           longLine + "\nQ=q=2\nD=first\nD=second\n");
    KeyValueTranslator t(String(env_.c_str()), String(xml_.c_str()), String("inst"));
    ASSERT_TRUE(t.readFile(&config_));
    EXPECT_EQ(entry("S", "K"), "V 1");
    EXPECT_EQ(entry("T", "Q"), "q=2");   // read after the long line
    EXPECT_EQ(entry("S", "D"), "second"); // the first section naming D takes it
    EXPECT_EQ(entry("S", "UNKNOWN"), "<none>");

    PXJ::InstanceConfig *inst = config_.getInstance("inst");
    inst->getSection("S", "")->writeEntry("K", "new");
    inst->getSection("S", "")->writeEntry("NEWKEY", "n");
    // S and T now both hold a D. The rewrite gives the first D line to S ("second") and the second
    // D line to T ("tee").
    inst->addSection("T")->writeEntry("D", "tee");
    // The old file's mode stays.
    chmod(env_.c_str(), 0640);
    // With a zero umask, the 0640 checked below can't be a by-product of the process mask; it has
    // to be carried over from the old file.
    mode_t old = umask(0);
    ASSERT_TRUE(t.writeFile(&config_));
    umask(old);
    // Outer blanks are trimmed even on lines that are otherwise kept, a key no section declares
    // stays as it was, and a new key goes to the end.
    EXPECT_EQ(xctest::readFile(env_), "# comment K=1\n; semi\n*star\n\n\nno equals here\nK=new\nUNKNOWN = u\n" +
                                          longLine + "\nQ=q=2\nD=second\nD=tee\nNEWKEY=n\n");
    struct stat st;
    ASSERT_EQ(stat(env_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(env_ + ".new"));
    EXPECT_FALSE(exists(env_ + ".bak"));
}

TEST_F(XcEnvFile, AMissingFileIsCreatedAndAPlantedLinkIsNeverFollowed) {
    KeyValueTranslator t(String(env_.c_str()), String(xml_.c_str()), String("inst"));
    ASSERT_TRUE(t.readFile(&config_)); // a missing file is no error
    EXPECT_EQ(config_.getInstance("inst"), nullptr);
    config_.addInstance("inst")->addSection("S")->writeEntry("K", "v");
    std::string target = write("precious", "keep\n");
    // The link sits on the name the rewrite uses for its temporary file. Opening it without care
    // would overwrite "precious".
    ASSERT_EQ(symlink(target.c_str(), (env_ + ".new").c_str()), 0);
    ASSERT_TRUE(t.writeFile(&config_));
    EXPECT_EQ(xctest::readFile(env_), "K=v\n");
    EXPECT_EQ(xctest::readFile(target), "keep\n");
    EXPECT_FALSE(exists(env_ + ".new"));

    EXPECT_FALSE(t.writeFile(nullptr));
    // The description is needed to place keys, so an unreadable one makes readFile fail, unlike a
    // missing environment file.
    KeyValueTranslator bad(String(env_.c_str()), String((dir_ + "/none.xml").c_str()), String("inst"));
    EXPECT_FALSE(bad.readFile(&config_));
}

TEST_F(XcEnvFile, AsRootAnotherUsersFileKeepsItsModeAndOwner) {
    // Giving a file to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    write("agent.env", "K=old\n");
    ASSERT_EQ(chown(env_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(env_.c_str(), 0640), 0);
    KeyValueTranslator t(String(env_.c_str()), String(xml_.c_str()), String("inst"));
    ASSERT_TRUE(t.readFile(&config_));
    config_.getInstance("inst")->getSection("S", "")->writeEntry("K", "new");
    ASSERT_TRUE(t.writeFile(&config_));
    struct stat st;
    ASSERT_EQ(stat(env_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A replacement file created by root would belong to root, so the owner and group must be set
    // again from the old file.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(xctest::readFile(env_), "K=new\n");
}

} // namespace
