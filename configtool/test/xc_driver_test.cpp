// Tests of the console driver in process: a description, a stored configuration and the
// answers of a file; the written entries are compared.
#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_console_helper.h"
#include "xc_datapool.h"
#include "xc_driver.h"
#include "xc_test_support.h"
#include "xc_util.h"

namespace {

using PXJ::String;
using xctest::count;

class XcDriver : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        xctest::loadCatalogues(dir_);
        DataPool::map.removeAll();
    }
    void TearDown() override {
        DataPool::map.removeAll();
        xctest::unloadCatalogues();
        ScratchDir::TearDown();
    }
    void build(const std::string &body) {
        ASSERT_TRUE(parser_.parse("<agent><id>ab</id><productName>P</productName>" + body + "</agent>"))
            << parser_.getErrorMessage();
        XcDataBuilder b(parser_.getDocumentElement());
        ASSERT_TRUE(b.buildXCExAgent(&agent_)) << b.getLastError();
    }
    // Runs the driver; the output, with ok_ set to run's result.
    std::string drive(const std::string &input, const char *instance = "inst", const char *platform = "lx8266") {
        return xctest::session(dir_, input, [&] {
            ConsoleDriver d(&agent_, String(instance), platform);
            ok_ = d.run(&config_);
        });
    }
    std::string entry(const char *section, const char *id, const char *key) {
        PXJ::InstanceConfig *i = config_.getInstance("inst");
        if (!i) return "<no instance>";
        PXJ::ConfigSection *s = i->getSection(section, id);
        std::string v = "<none>";
        if (s) s->getEntryValue(key, v);
        return v;
    }
    PXJ::DOMParser parser_;
    ExtendedAgent agent_;
    PXJ::AgentConfig config_;
    bool ok_ = false;
};

const char *kValues = "<values><value name='a'><label>Alpha</label></value><value name='b'><label>Beta</label>"
                      "</value></values>";

TEST_F(XcDriver, DecliningChangesNothing) {
    build("<section name='S'><property name='P' type='string' defaultValue='d'/></section>");
    for (const char *answer : {"2\n", "n\n"}) {
        drive(answer);
        EXPECT_TRUE(ok_);
        EXPECT_EQ(config_.getInstance("inst"), nullptr);
    }
}

TEST_F(XcDriver, KeyPropertiesChoicesAndSkippedProperties) {
    build(std::string("<condition ID='never'><i name='x' value='y'/></condition>") +
          "<section name='S'><label>Sec</label><keyProperty name='K' type='string'/>"
          "<property name='L' type='list'><label>Pick</label>" + kValues + "</property>"
          "<property name='C' type='string' condition='never' defaultValue='c'/>"
          "<property name='A' type='string' defaultValue='aix'><platforms><arch name='aix'/></platforms></property>"
          "<property name='N' type='numeric' defaultValue='x1'/>"
          "</section>");
    config_.addInstance("inst")->addSection("S")->writeEntry("L", "b");
    std::string out = drive("1\n\n\n12\n");
    EXPECT_TRUE(ok_) << out;
    EXPECT_EQ(entry("S", "", "K"), "inst");         // the instance name, never asked
    EXPECT_EQ(entry("S", "", "L"), "b");            // Enter on the shown "2" keeps the name
    EXPECT_NE(out.find("Pick [ 1=Alpha, 2=Beta ] (default is: 2)"), std::string::npos) << out;
    EXPECT_EQ(entry("S", "", "C"), "<none>");
    EXPECT_EQ(entry("S", "", "A"), "<none>");
    EXPECT_EQ(entry("S", "", "N"), "12");           // "x1" was refused
    EXPECT_EQ(count(out, "Invalid input: x1"), 1u) << out;
    String pooled;
    EXPECT_TRUE(DataPool::map.get(String("K"), pooled));
    EXPECT_EQ(pooled, String("inst"));
}

TEST_F(XcDriver, AStoredChoiceThatIsNoNumberIsRefusedUntilInputEnds) {
    build(std::string("<section name='S'><property name='L' type='radio'>") + kValues + "</property></section>");
    config_.addInstance("inst")->addSection("S")->writeEntry("L", "gamma");
    std::string out = drive("1\n\n");
    EXPECT_FALSE(ok_);
    EXPECT_NE(out.find("(default is: gamma)"), std::string::npos) << out;
    EXPECT_EQ(entry("S", "", "L"), "gamma");
}

TEST_F(XcDriver, PasswordsAreStoredEncryptedInvisibleOnesToo) {
    build("<section name='S'><property name='PW' type='password' confirmable='false'><label>Secret</label></property>"
          "<property name='HPW' type='password' visible='false' defaultValue='from description'/>"
          "<property name='KEEP' type='password' visible='false' defaultValue='unused'/>"
          "<property name='H' type='string' visible='false' defaultValue='plain'/></section>");
    PXJ::ConfigSection *s = config_.addInstance("inst")->addSection("S");
    String stored;
    ASSERT_EQ(XcUtil::encryptPassword(String("was stored"), stored), 0);
    s->writeEntry("KEEP", stored.toUTF8());
    std::string out = drive("1\ntyped pw\n");
    ASSERT_TRUE(ok_) << out;
    EXPECT_EQ(out.find("typed pw"), std::string::npos);
    String clear;
    ASSERT_TRUE(String(entry("S", "", "PW").c_str()).startsWith(String("{AES256:keyfile:a}")));
    ASSERT_EQ(XcUtil::decryptPassword(String(entry("S", "", "PW").c_str()), clear), 0);
    EXPECT_EQ(clear, String("typed pw"));
    ASSERT_EQ(XcUtil::decryptPassword(String(entry("S", "", "HPW").c_str()), clear), 0);
    EXPECT_EQ(clear, String("from description"));
    EXPECT_EQ(entry("S", "", "KEEP"), stored.toUTF8());
    EXPECT_EQ(entry("S", "", "H"), "plain");
    // Without a key the walk ends, failed, at the first password.
    unsetenv("CRY_KEY_FILE");
    drive("1\nagain\n");
    EXPECT_FALSE(ok_);
}

TEST_F(XcDriver, RepeatableInstancesAreAddedEditedAndRemoved) {
    build("<section name='R'><repeatable><sectionLabel>Db</sectionLabel><idLabel>Name</idLabel></repeatable>"
          "<property name='P' type='string' defaultValue='p'/></section>");
    // No instance: 4 asks again, 1 adds "one" ("" and a used id are refused), then the view of
    // "one": 1 adds "two" after it, the view shows "one" again, 4 goes to "two", 3 removes it
    // (Enter at the question keeps it); the next pass goes past "one" to remove "two" for good;
    // the pass after that edits "one", the last leaves.
    std::string out = drive("1\n4\n1\n\none\nv1\n1\none\ntwo\nv2\n4\n3\n\n4\n3\ny\n2\nedited\n5\n");
    ASSERT_TRUE(ok_) << out;
    EXPECT_EQ(entry("R", "one", "P"), "edited");
    EXPECT_EQ(entry("R", "two", "P"), "<none>");
    EXPECT_EQ(count(out, "No 'Db' settings available."), 2u) << out;
    EXPECT_EQ(count(out, "The value of 'Name' is empty or already in use."), 2u) << out;
    EXPECT_GE(count(out, "Db settings: Name=one"), 3u) << out;
    EXPECT_EQ(count(out, "Delete the Db settings Name=two?"), 2u) << out;
}

TEST_F(XcDriver, RequiredValuesAndASilentlySkippedOverride) {
    build("<condition ID='no'><i name='a' value='b'/></condition>"
          "<section name='R'><repeatable override='true'><sectionLabel>Db</sectionLabel>"
          "<idLabel>Name</idLabel></repeatable><property name='P' type='string' required='true'/></section>"
          "<section name='S' condition='no'><property name='V' type='string'/></section>");
    std::string out = drive("1\n1\nx\n\nval\n5\n");
    ASSERT_TRUE(ok_) << out;
    EXPECT_EQ(count(out, "This value is required."), 1u) << out;
    EXPECT_EQ(entry("R", "x", "P"), "val");
    EXPECT_EQ(out.find("Override"), std::string::npos) << out; // no section qualifies
}

TEST_F(XcDriver, TheOverrideMenuTakesOnlyListedSections) {
    std::string body = "<section name='R'><repeatable override='true'><sectionLabel>Db</sectionLabel>"
                       "<idLabel>Name</idLabel></repeatable><property name='P' type='string' defaultValue='p'/>"
                       "</section>";
    for (int i = 1; i <= 7; ++i)
        body += "<section name='S" + std::to_string(i) + "'><label>L" + std::to_string(i) +
                "</label><property name='V" + std::to_string(i) + "' type='string' defaultValue='d'/></section>";
    build(body);
    // Walk: R has no instance; add "x", its property, then the override menu: 8 is refused,
    // 7 chooses S7, whose property is written into the instance.  Then the seven sections.
    std::string out = drive("1\n1\nx\n\n8\n7\nover\n5\n\n\n\n\n\n\n\n");
    ASSERT_TRUE(ok_) << out;
    EXPECT_NE(out.find("[ 1=L1, 2=L2, 3=L3, 4=L4, 5=L5, 6=L6, 7=L7 ]"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Invalid input: 8"), 1u) << out;
    EXPECT_EQ(entry("R", "x", "V7"), "over");
    EXPECT_EQ(entry("R", "x", "P"), "p");
}

} // namespace
