// Tests of the invoker program driver against fixture programs in a scratch installation
// home: the argument vector, the environment, both exchanges and the saved stream.
#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_console_helper.h"
#include "xc_invoker.h"
#include "xc_test_support.h"

#include <memory>
#include <sys/stat.h>

namespace {

using PXJ::String;

class XcInvoker : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        xctest::loadCatalogues(dir_);
        // A home path with a blank, ";" and "$(id)": nothing may pass through a shell.
        home_ = dir_ + "/ho me;$(id)";
        ASSERT_EQ(xctest::run({"mkdir", "-p", home_ + "/config", home_ + "/bin", home_ + "/lx8266/ab/bin"}), 0);
        setenv("BRENLOWHOME", home_.c_str(), 1);
        script("bin/envdump", "echo \"lx8266 Product $2\"\n");
        // Holds near misses on purpose: a commented entry, a longer name ending in
        // LD_LIBRARY_PATH, a repeated key and blanks around "=".
        write("ho me;$(id)/config/ab.config",
              "# LD_LIBRARY_PATH=/commented\nKEEP_LD_LIBRARY_PATH=0\nLIBPATH=/lib/a\nLD_LIBRARY_PATH = /old\n"
              "LD_LIBRARY_PATH = /lib/b c\nSHLIB_PATH=/lib/c\nZKRRTE_DIR= /rte\n");
        // Records its arguments one per line and its environment, then answers.
        script("lx8266/ab/bin/inv", "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                    "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > \"$0.env\"\n"
                                    "/bin/cat > \"$0.in\"\n"
                                    "[ -f \"$0.out\" ] && /bin/cat \"$0.out\"\nexit 7\n");
    }
    void TearDown() override {
        xctest::unloadCatalogues();
        ScratchDir::TearDown();
    }
    // The folder must exist already, since ofstream creates none. The chmod makes the script
    // executable whatever the umask is.
    void script(const std::string &rel, const std::string &body) {
        std::string path = home_ + "/" + rel;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    // Fills the current agent_ without clearing it, so a test that builds twice puts a fresh
    // ExtendedAgent there first. A failed ASSERT leaves this helper, not the calling test.
    void build(const std::string &plugins) {
        ASSERT_TRUE(parser_.parse("<agent><id>ab</id><productName>P</productName><plugins>" + plugins +
                                  "</plugins></agent>"))
            << parser_.getErrorMessage();
        XcDataBuilder b(parser_.getDocumentElement());
        ASSERT_TRUE(b.buildXCExAgent(agent_.get())) << b.getLastError();
    }
    // The driver runs inside a session that collects what is printed. The program path is copied
    // to prog_ because the driver dies with the lambda.
    bool drive(int mode, const char *platform = "lx8266", std::string *printed = nullptr) {
        bool ok = false;
        std::string out = xctest::session(dir_, "", [&] {
            XainvokerDriver d(agent_.get(), String("inst1"), "ab", platform, mode);
            ok = d.run(&config_);
            prog_ = d.getXainvokerProg().toUTF8();
        });
        if (printed) *printed = out;
        return ok;
    }
    std::string bin(const std::string &f) { return xctest::readFile(home_ + "/lx8266/ab/bin/" + f); }
    bool exists(const std::string &f) { return access((home_ + "/lx8266/ab/bin/" + f).c_str(), F_OK) == 0; }

    std::string home_, prog_;
    PXJ::DOMParser parser_;
    std::unique_ptr<ExtendedAgent> agent_ = std::make_unique<ExtendedAgent>();
    PXJ::AgentConfig config_;
};

// Left open on purpose: callers add parameters and must close the invocation and plugin elements
// themselves.
const std::string kInv = "<plugin id='i' ptype='xainvoker'><invocation><program name='inv'/>";

// Renders the text with ConfigWriter, so the reading test gets the real stream format, including a
// value with a blank and a semicolon.
std::string storedStream() {
    PXJ::AgentConfig c;
    PXJ::ConfigSection *s = c.addInstance("inst1")->addSection("S");
    s->writeEntry("K", "v a;l");
    s->writeEntry("PW", "secret");
    std::string text;
    PXJ::ConfigWriter().writeStream(&c, text);
    return text;
}

TEST_F(XcInvoker, ReadModeParsesTheStreamAfterTheMarkerAndSavesItOwnerOnly) {
    build(kInv + "</invocation></plugin>");
    std::string stream = storedStream();
    // The stream is framed by script chatter, the marker line and blank lines, none of which may
    // reach the configuration or the saved copy.
    write("ho me;$(id)/lx8266/ab/bin/inv.out", "some text\nStarting user script...\n\n" + stream + "\n\n");
    // Under this umask an ordinary new file would be readable by others, so the 0600 below must
    // come from the driver itself.
    mode_t old = umask(022);
    // inv ends with exit code 7, yet the run succeeds: the program's exit code does not decide the
    // result.
    ASSERT_TRUE(drive(XainvokerDriver::kRead));
    umask(old);
    // Without a readparameter the program gets "-g". The first recorded line is $0, the full path.
    EXPECT_EQ(bin("inv.args"), home_ + "/lx8266/ab/bin/inv\n-g\n");
    std::string v;
    ASSERT_NE(config_.getInstance("inst1"), nullptr);
    ASSERT_TRUE(config_.getInstance("inst1")->getSection("S", "")->getEntryValue("K", v));
    EXPECT_EQ(v, "v a;l");
    std::string saved = home_ + "/config/ab_inst1.tmp";
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(xctest::readFile(saved), String::fromUTF8(stream).trim().toUTF8());
}

TEST_F(XcInvoker, TheEnvironmentIsTheFourEntriesFromTheirLastLines) {
    build(kInv + "</invocation></plugin>");
    // No inv.out exists in this test, so read mode also accepts a program that prints nothing.
    ASSERT_TRUE(drive(XainvokerDriver::kRead));
    // Exactly the block the program was started with.
    std::string ours = bin("inv.env");
    // The full comparison also proves that nothing else is passed on. LD_LIBRARY_PATH has the
    // value of its last line, with the inner blank kept, and the blank before /rte is trimmed.
    EXPECT_EQ(ours, "LIBPATH=/lib/a\nLD_LIBRARY_PATH=/lib/b c\nSHLIB_PATH=/lib/c\nZKRRTE_DIR=/rte\n");

    // Without all four the program inherits the tool's environment.
    write("ho me;$(id)/config/ab.config", "LIBPATH=/lib/a\n");
    setenv("XC_MARK", "1", 1);
    // One of the four entries is not enough for a private environment; XC_MARK showing up proves
    // that the tool's own was inherited.
    ASSERT_TRUE(drive(XainvokerDriver::kRead));
    EXPECT_NE(bin("inv.env").find("XC_MARK=1"), std::string::npos);
    unsetenv("XC_MARK");
}

TEST_F(XcInvoker, WriteModeHandsTheStreamOnAndParametersAndMsnAreSeparateArguments) {
    // "-w x" has to stay one argument despite its blank, and "$(id);" must arrive as plain
    // characters.
    build(kInv + "<writeparameter>-w x</writeparameter><writeparameter>$(id);</writeparameter>"
                 "<msn>msn</msn></invocation></plugin>");
    // The output of this program becomes the last argument of inv. Its CR and LF must be cut off,
    // while the blank and the "$(id)" inside stay.
    script("lx8266/ab/bin/msn", "printf 'my host; $(id)\\r\\n'\n");
    config_.addInstance("inst1")->addSection("S")->writeEntry("K", "v");
    std::string printed;
    write("ho me;$(id)/lx8266/ab/bin/inv.out", "shown to the user\n");
    ASSERT_TRUE(drive(XainvokerDriver::kWrite, "lx8266", &printed));
    EXPECT_EQ(bin("inv.args"), home_ + "/lx8266/ab/bin/inv\n-w x\n$(id);\nmy host; $(id)\n");
    EXPECT_NE(printed.find("shown to the user"), std::string::npos) << printed;
    PXJ::AgentConfig back;
    // Parsing what inv read from its standard input shows that the whole stream arrived, without
    // tying the test to its exact text.
    ASSERT_TRUE(PXJ::ConfigParser::parseConfigFromStream(bin("inv.in"), &back));
    std::string v;
    ASSERT_TRUE(back.getInstance("inst1")->getSection("S", "")->getEntryValue("K", v));
    EXPECT_EQ(v, "v");

    // Without write parameters the program gets "-p".
    agent_ = std::make_unique<ExtendedAgent>();
    build(kInv + "</invocation></plugin>");
    ASSERT_TRUE(drive(XainvokerDriver::kWrite));
    EXPECT_EQ(bin("inv.args"), home_ + "/lx8266/ab/bin/inv\n-p\n");
    // A configuration that cannot be rendered starts nothing.
    ASSERT_EQ(unlink((home_ + "/lx8266/ab/bin/inv.args").c_str()), 0);
    XainvokerDriver d(agent_.get(), String("inst1"), "ab", "lx8266", XainvokerDriver::kWrite);
    // A null configuration gives no stream to hand on. inv.args was deleted just before, so its
    // absence shows that the failure comes before the program starts.
    EXPECT_FALSE(d.run(nullptr));
    EXPECT_FALSE(exists("inv.args"));
}

TEST_F(XcInvoker, PlatformListsAndTheLastInvokerDecide) {
    // "unix" covers lx8266, names match whatever their case (WInt with windows, LX8266 with
    // lx8266), and a null platform passes even a list naming just aix. With two invokers the later
    // one counts: the first has no platform list and would run, but the second allows aix alone,
    // so nothing runs.
    struct Case {
        std::string plugins;
        const char *platform;
        bool runs;
    } cases[] = {
        {"", "lx8266", false},
        {"<plugin id='d' ptype='instdiscovery'><invocation><program name='inv'/></invocation></plugin>", "lx8266",
         false},
        {kInv + "</invocation><platforms><arch name='unix'/></platforms></plugin>", "lx8266", true},
        {kInv + "</invocation><platforms><arch name='windows'/></platforms></plugin>", "lx8266", false},
        {kInv + "</invocation><platforms><arch name='windows'/></platforms></plugin>", "WInt", true},
        {kInv + "</invocation><platforms><arch name='LX8266'/></platforms></plugin>", "lx8266", true},
        {kInv + "</invocation><platforms><arch name='aix'/></platforms></plugin>", nullptr, true},
        {kInv + "</invocation></plugin>" + kInv + "</invocation><platforms><arch name='aix'/></platforms></plugin>",
         "lx8266", false},
    };
    for (const Case &c : cases) {
        agent_ = std::make_unique<ExtendedAgent>();
        // Removes the record of the previous case, which would otherwise look like a start in this
        // one.
        unlink((home_ + "/lx8266/ab/bin/inv.args").c_str());
        // build() would write an empty plugins element; this case needs a description without that
        // element.
        if (c.plugins.empty()) {
            ASSERT_TRUE(parser_.parse("<agent><id>ab</id><productName>P</productName></agent>"));
            XcDataBuilder b(parser_.getDocumentElement());
            ASSERT_TRUE(b.buildXCExAgent(agent_.get()));
        } else {
            build(c.plugins);
        }
        EXPECT_EQ(drive(XainvokerDriver::kRead, c.platform), c.runs) << c.plugins;
        // The record lies under lx8266 even for WInt and the null platform, so the folder does not
        // follow the platform argument.
        EXPECT_EQ(exists("inv.args"), c.runs) << c.plugins;
    }
}

TEST_F(XcInvoker, AnAbsoluteProgramLiesUnderTheHomeAndAMissingOneFails) {
    // Even with relative='false' the name is placed below the home, and its backslashes become
    // slashes: lx8266\ab\bin\inv is found as lx8266/ab/bin/inv.
    build("<plugin id='i' ptype='xainvoker'><invocation><program name='lx8266\\ab\\bin\\inv' relative='false'/>"
          "<readparameter>-r</readparameter></invocation></plugin>");
    ASSERT_TRUE(drive(XainvokerDriver::kRead));
    EXPECT_EQ(bin("inv.args"), home_ + "/lx8266/ab/bin/inv\n-r\n");
    agent_ = std::make_unique<ExtendedAgent>();
    // The program element is well formed but no such file exists, so the build succeeds and the
    // run fails.
    build("<plugin id='i' ptype='xainvoker'><invocation><program name='nothere'/></invocation></plugin>");
    EXPECT_FALSE(drive(XainvokerDriver::kRead));
}

} // namespace
