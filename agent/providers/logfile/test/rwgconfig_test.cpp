// The log monitor's .conf settings and the metafile generated from them and its .fmt file,
// read through the emitter over the test client; every metafile is fed to the log engine's
// own reader.
#include "nvqemitter.h"
#include "nvqemitter_test_util.h"
#include "rwgconfig.h"
#include "startup.h"
#include "ywn.h"

// The engine hides its metafile reader (and the matcher it uses) in its library.
#include "logmatch.cpp"
#include "logrequired.cpp"
#include "logmetafile.cpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct GeneratedConfig {
    std::unique_ptr<NVQEmitter> emitter;
    std::unique_ptr<RWGConfig> config;
};

class RWGConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = (folder_.path() / "logs").string();
        std::filesystem::create_directory(logPath_);
        setenv("ZVAFX_LOG_PATH", logPath_.c_str(), 1);
        savedInstanceName_ = instanceName;
        instanceName = ZRB::String("inst1");
    }
    void TearDown() override {
        unsetenv("ZVAFX_LOG_PATH");
        instanceName = savedInstanceName_;
    }
    // A configuration of AppLog (application "42") over a .conf of the lines and a .fmt of the
    // text; fmtName names the file handed over (written only when fmt is given).
    GeneratedConfig make(const std::string &confLines, const std::string *fmt, int32_t catchUp = 0,
                         const std::string &fmtName = "app.fmt") {
        GeneratedConfig made;
        std::string confPath = folder_.write("app.conf", confLines);
        std::string fmtPath = fmt != nullptr ? folder_.write(fmtName, *fmt) : (folder_.path() / fmtName).string();
        made.emitter = std::make_unique<NVQEmitter>(confPath.c_str());
        EXPECT_EQ(made.emitter->getError(), 0);
        made.config = std::make_unique<RWGConfig>(made.emitter.get(), confPath.c_str(), fmtPath.c_str(), "42",
                                                  "AppLog", catchUp);
        return made;
    }
    GeneratedConfig make(const std::string &confLines, const std::string &fmt, int32_t catchUp = 0) {
        return make(confLines, &fmt, catchUp);
    }
    // The metafile text, checked to be accepted by the engine's reader.
    static std::string metafile(RWGConfig &config) {
        char *text = config.mdlStream();
        std::string copy = text;
        free(text);
        wpalog::MetafileResult read = wpalog::readMetafile(copy);
        EXPECT_TRUE(read.ok()) << read.error << "\n" << copy;
        return copy;
    }

    nvqtest::ConfFolder folder_;
    std::string logPath_;
    ZRB::String savedInstanceName_;
};

const std::string kAppErr = "FORMAT AppErr\nERROR %s\nmsg $1\nEND\n";
// The lines before the filters of the example (LogSources=/var/log/app.log, UTF-8).
const std::string kExampleHead = "//APPL 42_inst1\n"
                                 "//NAME AppLog E MaximumAttributeSize=16384\n"
                                 "//SOURCE FILE '/var/log/app.log' TAIL EraseRestart=Y CompareByAllMatches "
                                 "codepage=UTF-8 FileMonitorFrequency=5\n";

TEST_F(RWGConfigTest, WorkedExampleIsGeneratedByteForByte) {
    GeneratedConfig made = make("LogSources=/var/log/app.log\nNO_UTF8_CONVERSION=YES\n", kAppErr);
    ASSERT_EQ(made.config->getError(), 0);
    EXPECT_EQ(metafile(*made.config),
              kExampleHead + "//ATTRIBUTES NEWLINE\n"
              "NVQEvent Z 16384 +FILTER={ScanRegEx(0,^()[ \t]*ERROR +(\\S+)[ \t]*()$),"
              "REPLACEFIRST(0#AppErr\x03\x01msg\x04\x02\x05$2\x05\x03)} @Generated Evrex Event\n"
              "RemoteHost H 64 @Name of host where event originated, if not local\n");
}

TEST_F(RWGConfigTest, AMultiLineFormatComesFirstAndAddsTheRecordSet) {
    GeneratedConfig made = make("LogSources=/var/log/app.log\nNO_UTF8_CONVERSION=YES\n",
                                kAppErr + "FORMAT AppBlk\nBEGIN%n%s\nmsg $1\nEND\n");
    ASSERT_EQ(made.config->getError(), 0);
    EXPECT_EQ(metafile(*made.config),
              kExampleHead + "//RECORDSET 2 END(0,regex,(?m)^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n)\n"
              "//ATTRIBUTES NEWLINE\n"
              "NVQEvent Z 16384 +FILTER={ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(\\S+)[ \t]*()$),"
              "REPLACEFIRST(1#AppBlk\x03\x01msg\x04\x02\x05$2\x05\x03) OR "
              "ScanRegEx(0,^()[ \t]*ERROR +(\\S+)[ \t]*()$),"
              "REPLACEFIRST(0#AppErr\x03\x01msg\x04\x02\x05$2\x05\x03)} @Generated Evrex Event\n"
              "RemoteHost H 64 @Name of host where event originated, if not local\n");
    EXPECT_EQ(made.config->getMaxLines(), 2);
}

struct MetafileCase {
    const char *name;
    std::string conf;
    std::string fmt;
    int32_t catchUp;
    std::vector<std::string> present; // each a part of the text
    std::vector<std::string> absent;
};

void expectParts(const std::string &text, const MetafileCase &c) {
    for (const std::string &part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const std::string &part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST_F(RWGConfigTest, MetafileEdgeCases) {
    const std::string utf8 = "NO_UTF8_CONVERSION=YES\n";
    const std::string tail = " CompareByAllMatches codepage=UTF-8 FileMonitorFrequency=5";
    const MetafileCase cases[] = {
        {"escaped comma", utf8 + "LogSources=/var/log/a.log,/var/log/b\\,c.log\n", kAppErr, 0,
         {"//SOURCE FILE '/var/log/a.log' TAIL EraseRestart=Y" + tail + "\n//SOURCE FILE '/var/log/b,c.log' TAIL"},
         {}},
        {"empty entries", utf8 + "LogSources=,,/x.log\n", kAppErr, 0,
         {"\n//SOURCE FILE '/x.log' TAIL EraseRestart=Y" + tail + "\n//ATTRIBUTES"}, {}},
        {"wildcard", utf8 + "LogSources=/var/log/app*.log\nNewFilePollInterval=10\n", kAppErr, 0,
         {"//SOURCE FILE REGEX='/var/log/^app.*\\.log$' TAIL EraseRestart=Y" + tail + " FileExistTimeToWait=30\n"},
         {}},
        {"strict regex source", utf8 + "RegexLogSources=/var/log/app*.log\nNewFilePollInterval=40000\n", kAppErr, 0,
         {"//SOURCE FILE REGEXSTRICT='/var/log/app*.log' TAIL EraseRestart=Y" + tail + " FileExistTimeToWait=32767\n"},
         {}},
        {"plain file has no wait", utf8 + "LogSources=/a.log\nNewFilePollInterval=10\n", kAppErr, 0, {tail + "\n"},
         {"FileExistTimeToWait"}},
        {"restart from top", utf8 + "LogSources=/a.log\n", kAppErr, -1,
         {"'/a.log' TAILRESTARTFROMTOP CompareByAllMatches"}, {"EraseRestart"}},
        {"restart from end", utf8 + "LogSources=/a.log\n", kAppErr, -2,
         {"'/a.log' TAILRESTARTFROMEND EraseRestart=Y CompareByAllMatches"}, {}},
        {"ssh hosts", utf8 + "LogSources=/a.log\nSshHostList=hostA,localhost\nSshPort=22\nSshUserid=me\n", kAppErr, 0,
         {"//SOURCE FILE '/a.log' TAIL EraseRestart=Y" + tail +
          " RemoteLog=Y SSH_HOSTNAME='hostA' SSH_PORT='22' SSH_USERID='me'\n//SOURCE FILE '/a.log' TAIL EraseRestart=Y" +
          tail + "\n"},
         {}},
        {"unmatch log and comparison mode",
         utf8 + "LogSources=/a.log\nUnmatchLog=/tmp/unmatched\nFileComparisonMode=CompareBySize\n", kAppErr, 0,
         {"'/a.log' TAIL EraseRestart=Y UNMATCHLOG='/tmp/unmatched' CompareBySize codepage"}, {}},
        {"unknown comparison mode", utf8 + "LogSources=/a.log\nFileComparisonMode=Bogus\n", kAppErr, 0,
         {" CompareByAllMatches codepage"}, {"Bogus"}},
        {"variable after variable is left out", utf8 + "LogSources=/a.log\n", "FORMAT Bad\n%s%s\nv $1\nEND\n", 0,
         {"+FILTER={} @"}, {}},
        {"invalid format beside a valid one", utf8 + "LogSources=/a.log\n",
         kAppErr + "FORMAT Bad\n%s%t\nv $1\nEND\n", 0, {"+FILTER={ScanRegEx(0,^()[ \t]*ERROR"}, {"Bad", " OR "}},
        {"list slot values", utf8 + "LogSources=/a.log\n",
         "FORMAT L\nx\na \" [a, b] \"\nb \"[]\"\nc \"x,y\"\nEND\n", 0,
         {"\x01" "a\x04\x02\x0f\x05" "a\x05\x06\x05 b\x05\x0e\x03\x01" "b\x04\x02\x0f\x03\x01" "c\x04\x02\x05x,y\x05\x03)"},
         {}},
        {"printf slot", utf8 + "LogSources=/a.log\n", "FORMAT P\nx\na \"1\"\ns PRINTF(\"%s-%s\", a, zz)\nEND\n", 0,
         {"\x01s\x04\x02\x05" "1-zz\x05\x03"}, {}},
        {"regex format over two lines", utf8 + "LogSources=/a.log\n", "REGEX R\n^a\\n(b+)$\nv $1\nEND\n", 0,
         {"//RECORDSET 2 END(0,regex,(?m)()^a\\n(b+)$()|\\r?\\n)\n", "+FILTER={MatchRegEx(0,()^a\\n(b+)$()),REPLACEFIRST(0#R"},
         {}},
        {"event size below the minimum", utf8 + "LogSources=/a.log\nEventMaxSize=500\n", kAppErr, 0,
         {"MaximumAttributeSize=1024\n", "NVQEvent Z 1024 "}, {}},
        {"event size above the maximum", utf8 + "LogSources=/a.log\nEventMaxSize=200000\n", kAppErr, 0,
         {"MaximumAttributeSize=100000\n", "NVQEvent Z 100000 "}, {}},
        {"no sources", utf8, kAppErr, 0, {"E MaximumAttributeSize=16384\n//ATTRIBUTES"}, {"//SOURCE"}},
        {"cpu limit on the APPL line", utf8 + "LogSources=/a.log\nProcessMaxCpuPct=50\n", kAppErr, 0,
         {"//APPL 42_inst1 ProcessMax=50\n"}, {}},
    };
    for (const MetafileCase &c : cases) {
        SCOPED_TRACE(c.name);
        GeneratedConfig made = make(c.conf, c.fmt, c.catchUp);
        ASSERT_EQ(made.config->getError(), 0);
        std::string text = metafile(*made.config);
        expectParts(text, c);
    }
}

// A quotation mark in a value that is written between quotation marks would end the quoting
// and turn the rest into options: such an entry or option is left out.
TEST_F(RWGConfigTest, ValuesHoldingAQuotationMarkAreLeftOut) {
    const MetafileCase cases[] = {
        {"file name", "LogSources=/var/log/a' UNMATCHLOG='/etc/x,/var/log/ok.log\n", kAppErr, 0,
         {"//SOURCE FILE '/var/log/ok.log' TAIL"}, {"/var/log/a", "/etc/x"}},
        {"strict file name", "RegexLogSources=/var/log/a'b\n", kAppErr, 0, {}, {"//SOURCE"}},
        {"unmatch log", "LogSources=/a.log\nUnmatchLog=/tmp/u' SSH_HOSTNAME='x\n", kAppErr, 0,
         {"'/a.log' TAIL EraseRestart=Y CompareByAllMatches"}, {"UNMATCHLOG", "/tmp/u"}},
        {"ssh password", "LogSources=/a.log\nSshHostList=hostA\nSshPassword=pw' SSH_PORT='99\nSshUserid=me\n", kAppErr,
         0, {" RemoteLog=Y SSH_HOSTNAME='hostA' SSH_USERID='me'\n"}, {"SSH_PASSWORD", "pw"}},
        {"host name", "LogSources=/a.log\nSshHostList=h' SSH_PORT='9,hostB\n", kAppErr, 0,
         {"SSH_HOSTNAME='hostB'\n"}, {"SSH_HOSTNAME='h'"}},
    };
    for (const MetafileCase &c : cases) {
        SCOPED_TRACE(c.name);
        GeneratedConfig made = make("NO_UTF8_CONVERSION=YES\n" + c.conf, c.fmt, c.catchUp);
        std::string text = metafile(*made.config);
        expectParts(text, c);
    }
}

TEST_F(RWGConfigTest, TheSshPasswordNeverReachesTheTrace) {
    std::string tracePath = (folder_.path() / "trace.log").string();
    ASSERT_EQ(TRC1_Set(("ALL > " + tracePath).c_str()), 0);
    GeneratedConfig made = make("NO_UTF8_CONVERSION=YES\nLogSources=/a.log\nSshHostList=hostA\n"
                                "SshPassword=s3cretpw\nSshUserid=me\n",
                                kAppErr);
    std::string text = metafile(*made.config);
    TRC1_Restore();
    EXPECT_NE(text.find(" SSH_PASSWORD='s3cretpw'"), std::string::npos) << text;
    std::string trace = nvqtest::readFile(tracePath);
    EXPECT_NE(trace.find("Generated MDL:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SshUserid=me"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cretpw"), std::string::npos) << trace;
}

struct SettingCase {
    const char *name;
    std::string conf;
    int32_t processMax;
};

TEST_F(RWGConfigTest, CpuLimitIsClamped) {
    const SettingCase cases[] = {
        {"absent", "", 0}, {"zero", "ProcessMaxCpuPct=0\n", 0}, {"three", "ProcessMaxCpuPct=3\n", 5},
        {"negative", "ProcessMaxCpuPct=-7\n", 5}, {"above 100", "ProcessMaxCpuPct=150\n", 100},
        {"in range", "ProcessMaxCpuPct=40\n", 40},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make(c.conf, kAppErr).config->getProcessMax(), c.processMax);
    }
}

TEST_F(RWGConfigTest, CodePageDetermination) {
    GeneratedConfig native = make("", kAppErr);
    GeneratedConfig utf8 = make("NO_UTF8_CONVERSION=YES\n", kAppErr);
    EXPECT_EQ(utf8.config->getCodepage(), 1208);
    EXPECT_EQ(utf8.config->getCodepageName(), "UTF-8");
    for (const char *conf : {"NO_UTF8_CONVERSION=yes\n", "codepage=no-such-codepage\nNO_UTF8_CONVERSION=YES\n"}) {
        SCOPED_TRACE(conf);
        GeneratedConfig made = make(conf, kAppErr);
        EXPECT_EQ(made.config->getCodepage(), native.config->getCodepage());
        EXPECT_EQ(made.config->getCodepageName(), native.config->getCodepageName());
    }
    EXPECT_FALSE(native.config->configFilesAreUTF8());
    EXPECT_TRUE(make("ConfigFilesAreUTF8=y\n", kAppErr).config->configFilesAreUTF8());
}

// The native code page is read once per process: a process of its own (re-executed, so that
// its environment names an IBM-943 locale from the start) takes 943 as 932.
TEST_F(RWGConfigTest, NativeCodePage943IsTakenAs932) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *saved = getenv("LC_ALL");
    const std::string before = saved != nullptr ? saved : "";
    setenv("LC_ALL", "ja_JP.IBM-943", 1);
    EXPECT_EXIT(
        {
            GeneratedConfig made = make("", kAppErr);
            const bool taken = made.config->getCodepage() == 932 &&
                               made.config->getCodepageName() == std::string("ibm-943_P15A-2003");
            fprintf(stderr, "codepage %d %s\n", made.config->getCodepage(), made.config->getCodepageName().c_str());
            // The child ran the test from its start in a folder of its own, which _exit
            // would leave behind.
            folder_.remove();
            _exit(taken ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "codepage 932 ibm-943_P15A-2003");
    if (saved != nullptr)
        setenv("LC_ALL", before.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST_F(RWGConfigTest, TagCharactersAndSettings) {
    GeneratedConfig defaults = make("", kAppErr);
    EXPECT_EQ(defaults.config->getStartNameTag(), '\x01');
    EXPECT_EQ(defaults.config->getStartValTag(), '\x02');
    EXPECT_EQ(defaults.config->getEndValTag(), '\x03');
    EXPECT_EQ(defaults.config->getEndNameTag(), '\x04');
    EXPECT_EQ(defaults.config->getQuoteTag(), '\x05');
    EXPECT_EQ(defaults.config->getListSeparatorTag(), '\x06');
    EXPECT_EQ(defaults.config->getStartListTag(), '\x0f');
    EXPECT_EQ(defaults.config->getEndListTag(), '\x0e');
    EXPECT_EQ(defaults.config->getPollInterval(), 5);
    EXPECT_FALSE(defaults.config->isStrictCompat());
    GeneratedConfig set = make("RWG_START_NAME=<<\nRWG_QUOTE=\nPollInterval=12\n"
                               "ENFORCE_STRICT_EVREX_COMPATIBILITY=Yes\n",
                               kAppErr);
    EXPECT_EQ(set.config->getStartNameTag(), '<');
    EXPECT_EQ(set.config->getQuoteTag(), '\0');
    EXPECT_EQ(set.config->getPollInterval(), 12);
    EXPECT_TRUE(set.config->isStrictCompat());
}

TEST_F(RWGConfigTest, StrictCompatibilityPieces) {
    GeneratedConfig made = make("NO_UTF8_CONVERSION=YES\nENFORCE_STRICT_EVREX_COMPATIBILITY=y\nLogSources=/a.log\n",
                                "FORMAT S\n%5s %s\nv $1\nEND\n");
    std::string text = metafile(*made.config);
    EXPECT_NE(text.find("ScanRegEx(0,^()[ \t]*(\\S{1,5})\\S*?[ \t\\t\\r\\f\\v]+(\\S+?)[ \t\\t\\r\\f\\v]*()$)"),
              std::string::npos)
        << text;
}

TEST_F(RWGConfigTest, FormatFileOutcomes) {
    const std::string twoSameName = "FORMAT A\nfirst\nEND\nFORMAT B\nb\nEND\nFORMAT A\nsecond\nEND\n";
    GeneratedConfig valid = make("", twoSameName);
    EXPECT_EQ(valid.config->getError(), 0);
    ASSERT_EQ(valid.config->getFormatCount(), 3);
    EXPECT_STREQ(valid.config->getFormat(1)->getEvrexClass(), "B");
    EXPECT_STREQ(valid.config->getFormat("A")->getExpressionPart(0), "first");
    EXPECT_EQ(valid.config->getFormat("C"), nullptr);
    EXPECT_EQ(valid.config->getFormat(3), nullptr);
    EXPECT_EQ(valid.config->getFormat(-1), nullptr);

    GeneratedConfig missing = make("", nullptr, 0, "missing.fmt");
    EXPECT_EQ(missing.config->getError(), RWGConfig::kFormatFileNotOpened);
    EXPECT_EQ(std::string(missing.config->getErrorFile()), (folder_.path() / "missing.fmt").string());

    const std::string broken = "FORMAT A\nx\nEND\nFORMAT\n";
    GeneratedConfig syntax = make("", broken);
    EXPECT_EQ(syntax.config->getError(), RWGConfig::kFormatFileNotParsed);
    EXPECT_EQ(syntax.config->getFormatCount(), 1);
}

TEST_F(RWGConfigTest, RegexCharactersAreEscaped) {
    EXPECT_EQ(RWGConfig::escapeRegexChars("a*?+[]()\\{}^$|./b"), "a\\*\\?\\+\\[]\\(\\)\\\\\\{\\}\\^\\$\\|\\.\\/b");
    EXPECT_EQ(RWGConfig::generateFilenameRegex("app?.log"), "app.\\.log$");
    EXPECT_EQ(RWGConfig::generateFilenameRegex("/v/x.y/a.b*(1)"), "/v/x.y/^a\\.b.*\\(1\\)$");
}

} // namespace
