/*
 * Feeds small target files to the configuration parser and checks the linked list it builds, the
 * codes it returns and the text it logs. A fixture gives the parsing tests a configuration and log
 * path of their own and turns tracing on, so a refusal can be checked by its message as well as
 * its code. The trace level, trace location and environment are process-wide, so tests that change
 * them put them back. A list from a successful parse goes to snmpTerminate, while a failed parse
 * must leave the caller's pointer null.
 */
#include "snmpconfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "snmplog.h"

namespace {

// Ku of "maplesyrup" (RFC 3414 A.3).
const char kMd5Ku[] = "9faf3283884e92834ebc9847d8edd963";
// 40 hex digits against 32 for the MD5 key. RefusedLines relies on that difference when it offers
// the MD5 key under HMAC-SHA.
const char kShaKu[] = "9fb5cc0381497b3793528939ff788d5d79145211";

class SnmpConfig : public ::testing::Test {
  protected:
    std::string file, log;
    // The process id and test name in the paths keep concurrent runs and neighbouring tests from
    // sharing files.
    void SetUp() override {
        std::string base = "/tmp/snmpconfig-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        file = base + ".conf";
        log = base + ".log";
        snmpSetTraceLocation(log.c_str());
        globalTraceLevel = 7;
    }
    // Resets the process-wide trace state as well as removing the files, or later tests would go
    // on tracing to this test's log.
    void TearDown() override {
        snmpSetTraceLocation(nullptr);
        globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
        unlink(file.c_str());
        unlink(log.c_str());
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the parser opens it. Earlier content is truncated.
    void write(const std::string &text) { std::ofstream(file) << text; }
    // Reads the file afresh on each call; a log that does not exist gives an empty string.
    std::string logText() {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int count(const SnmpConfigEntry *e) {
        int n = 0;
        for (; e; e = e->next) n++;
        return n;
    }
};

TEST_F(SnmpConfig, EveryKindOfLine) {
    std::string text = "# targets\n"
                       "\n"
                       "127.0.0.1 - snmpv2c -\n"
                       "fe80::1 0x1F41 snmpv1 public extra tokens\n"
                       "127.0.0.2 0241 snmpv2c c2\n"
                       "127.0.0.3 162 snmpv3\n"
                       "::1 1161 snmpv3 u0 - - - - - -\n"
                       "::1 1161 snmpv3 u1 maplesyrup auth HMAC-MD5 - - -\n"
                       "::1 1161 snmpv3 u2 maplesyrup AuthPriv hmac-sha - CBC-DES -\n"
                       "\t127.0.0.1\t- snmpv3 u3 - priv HMAC-MD5 " + std::string(kMd5Ku) + " des " + kMd5Ku + "\r\n"
                       "127.0.0.1 - snmpv3 u4 - authNoPriv HMAC-SHA " + kShaKu + " - -\n"
                       "127.0.0.1 - snmpv3 " + std::string(32, 'u') + " " + std::string(64, 'p') +
                       " none - - - -\n";
    write(text);
    SnmpConfigEntry *list = nullptr;
    ASSERT_EQ(plfmSnmpSetupConfiguration(file.c_str(), &list), 0) << logText();
    ASSERT_EQ(count(list), 9);
    SnmpConfigEntry *e = list;
    EXPECT_EQ(e->version, 2u);
    EXPECT_EQ(e->port, 161);
    EXPECT_EQ(e->addressFamily, 1u);
    // A dash selects the default community instead of being stored literally.
    EXPECT_STREQ(e->u.community, "vorpal");
    EXPECT_EQ(e->previous, nullptr);
    e = e->next;
    EXPECT_EQ(e->version, 1u);
    EXPECT_EQ(e->addressFamily, 2u);
    EXPECT_EQ(e->address[0], 0xFE);
    // 0x1F41 = 4096 + 3840 + 64 + 1 = 8001, so ports may be written in hex.
    EXPECT_EQ(e->port, 8001);
    EXPECT_STREQ(e->u.community, "public");
    e = e->next;
    EXPECT_EQ(e->port, 161); // octal 0241
    e = e->next;
    EXPECT_STREQ(e->u.v3.userName, "u0");
    EXPECT_EQ(e->u.v3.securityLevel, 0);
    EXPECT_STREQ(e->u.v3.authPassword, "");
    EXPECT_EQ(e->port, 1161);
    e = e->next;
    EXPECT_STREQ(e->u.v3.authPassword, "maplesyrup");
    // The single password on the line fills both fields, even at level auth, where no privacy
    // protocol is given.
    EXPECT_STREQ(e->u.v3.privPassword, "maplesyrup");
    EXPECT_EQ(e->u.v3.securityLevel, 1);
    EXPECT_EQ(e->u.v3.authProtocol, 1);
    e = e->next;
    EXPECT_EQ(e->u.v3.securityLevel, 2);
    EXPECT_EQ(e->u.v3.authProtocol, 2);
    // CBC-DES gives 2, while des on the u3 line gives 1: the two spellings are not
    // interchangeable.
    EXPECT_EQ(e->u.v3.privProtocol, 2);
    e = e->next;
    EXPECT_STREQ(e->u.v3.userName, "u3");
    EXPECT_STREQ(e->u.v3.authKey, kMd5Ku);
    // This key is the last token before a carriage return, so equality also shows that the return
    // was stripped.
    EXPECT_STREQ(e->u.v3.privKey, kMd5Ku);
    EXPECT_EQ(e->u.v3.privProtocol, 1);
    e = e->next;
    EXPECT_STREQ(e->u.v3.authKey, kShaKu);
    EXPECT_STREQ(e->u.v3.privKey, "");
    e = e->next;
    // The longest accepted lengths, 32 and 64; RefusedLines tries 33 and 65.
    EXPECT_EQ(strlen(e->u.v3.userName), 32u);
    EXPECT_EQ(strlen(e->u.v3.authPassword), 64u);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(snmpTerminate(list), 0);

    snmpSetTraceLocation(log.c_str());
    std::string logged = logText();
    EXPECT_EQ(logged.find("vorpal"), std::string::npos);
    EXPECT_EQ(logged.find("maplesyrup"), std::string::npos);
    EXPECT_EQ(logged.find(kMd5Ku), std::string::npos);
    // Shows that the log was really written; with an empty log the three absence checks above
    // would pass without proving anything.
    EXPECT_NE(logged.find("Entering plfmSnmpSetupConfiguration"), std::string::npos);
}

TEST_F(SnmpConfig, RefusedLines) {
    // The message is matched as a substring, which tells apart refusals sharing one code. Inputs
    // are built to reach one check: 31 letters a plus a g make 32 characters, so the length is
    // right and only the hex digit test can refuse the key.
    struct Case {
        std::string line;
        int rc;
        const char *message;
    } cases[] = {
        {"127.0.0.1 - snmpv3 u - - - " + std::string(100, 'a') + " - -", -74,
         "invalid authentication key; 32 (MD5) or 40 (SHA)"},
        {"127.0.0.1 - snmpv3 u - - - " + std::string(41, 'a') + " - -", -74, "invalid authentication key"},
        {"127.0.0.1 - snmpv3 u - - - - - " + std::string(42, 'a'), -74, "invalid privacy key; 32 (MD5)"},
        {"127.0.0.1 - snmpv3 " + std::string(33, 'u') + " - - - - - -", -74, "userName exceeds 32 characters"},
        {"127.0.0.1 - snmpv3 u " + std::string(65, 'p') + " - - - - -", -74, "password exceeds 64 characters"},
        {"127.0.0.1 0 snmpv2c c", -74, "invalid target port"},
        {"127.0.0.1 0x10000 snmpv2c c", -74, "invalid target port"},
        {"127.0.0.1 161x snmpv2c c", -74, "invalid target port"},
        {"127.0.0.1 - SNMPv2c c", -74, "invalid SNMP version"},
        {"127.0.0.1 -", -74, "line 1: too few parameters"},
        {"127.0.0.1 - snmpv3 u", -74, "too few parameters"},
        {"127.0.0.1 - snmpv2c " + std::string(256, 'c'), -74, "communityName exceeds 255 characters"},
        {"127.0.0.1 - snmpv2c " + std::string(3000, 'c'), -74, "communityName exceeds 255 characters"},
        {"host.example - snmpv2c c", -74, "Invalid IP Address in configuration file"},
        {"127.0.0.1 - snmpv3 u - auth - - - -", -74, "must be defined for a security level of authNoPriv"},
        {"127.0.0.1 - snmpv3 u - priv HMAC-MD5 - - -", -74, "must be defined for a security level of authPriv"},
        {"127.0.0.1 - snmpv3 u - loud - - - -", -74, "invalid security level"},
        {"127.0.0.1 - snmpv3 u - auth HMAC-SHA1 - - -", -74, "invalid authentication protocol"},
        {"127.0.0.1 - snmpv3 u - auth HMAC-SHA " + std::string(kMd5Ku) + " - -", -74,
         "invalid authentication key; 32 (MD5) or 40 (SHA)"},
        {"127.0.0.1 - snmpv3 u - auth HMAC-MD5 " + std::string(31, 'a') + "g - -", -74,
         "keys are comprised of hex digits only"},
        {"127.0.0.1 - snmpv3 u pw auth HMAC-MD5 - - " + std::string(kMd5Ku), -74,
         "password configured with a non-default"},
        {"127.0.0.1 - snmpv3 u - priv HMAC-MD5 - AES -", -74, "invalid privacy protocol"},
    };
    for (const auto &c : cases) {
        // Starts from an empty log, so a message left by an earlier case cannot satisfy this one.
        unlink(log.c_str());
        write(c.line + "\n");
        // A non-null marker that is never dereferenced: the null check below passes only if the
        // failing call itself cleared the pointer.
        SnmpConfigEntry *list = reinterpret_cast<SnmpConfigEntry *>(0x1);
        EXPECT_EQ(plfmSnmpSetupConfiguration(file.c_str(), &list), c.rc) << c.line.substr(0, 80);
        EXPECT_EQ(list, nullptr);
        EXPECT_NE(logText().find(c.message), std::string::npos) << c.line.substr(0, 80) << "\n" << logText();
    }
}

TEST_F(SnmpConfig, ErrorOnLineFiveFreesTheFirstFourAndMissingFile) {
    write("127.0.0.1 - snmpv2c a\n127.0.0.1 - snmpv2c b\n# comment\n127.0.0.1 - snmpv1 c\n"
          "127.0.0.1 - snmpv9 d\n127.0.0.1 - snmpv1 e\n");
    SnmpConfigEntry *list = nullptr;
    EXPECT_EQ(plfmSnmpSetupConfiguration(file.c_str(), &list), -74);
    EXPECT_EQ(list, nullptr); // freed: the leak sanitizer checks
    EXPECT_NE(logText().find("line 5: invalid SNMP version"), std::string::npos);
    // The caller owns the returned string and must free it.
    char *still = snmpGetTraceLocation(); // the log file name survives a failed parse
    EXPECT_NE(still, nullptr);
    free(still);

    EXPECT_EQ(plfmSnmpSetupConfiguration("/nonexistent/snmp.conf", &list), -76);
    EXPECT_NE(logText().find("Cannot open config file for reading"), std::string::npos);
    EXPECT_EQ(plfmSnmpSetupConfiguration(nullptr, &list), -69);
    EXPECT_EQ(plfmSnmpSetupConfiguration(file.c_str(), nullptr), -69);
    // An empty file is a success with no targets, unlike a missing file (-76) or a null argument
    // (-69).
    write("");
    list = reinterpret_cast<SnmpConfigEntry *>(0x1);
    EXPECT_EQ(plfmSnmpSetupConfiguration(file.c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(SnmpConfig, InitializeReadsTheFile) {
    write("127.0.0.1 - snmpv2c x\n");
    SnmpConfigEntry *list = nullptr;
    ASSERT_EQ(snmpInitialize(0, file.c_str(), &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->u.community, "x");
    EXPECT_EQ(snmpTerminate(list), 0);
}

TEST(SnmpStrToAddr, NumericOnly) {
    snmp_IPaddress a{};
    EXPECT_EQ(plfmSnmpStrToAddr(&a, "10.1.2.3"), 0);
    EXPECT_EQ(a.family, 1u);
    EXPECT_EQ(a.address[3], 3);
    // An IPv4-mapped address keeps the IPv6 family, 2, and is not reduced to IPv4.
    EXPECT_EQ(plfmSnmpStrToAddr(&a, "::ffff:1.2.3.4"), 0);
    EXPECT_EQ(a.family, 2u);
    // Host names are refused, not resolved, even one as common as localhost.
    EXPECT_EQ(plfmSnmpStrToAddr(&a, "localhost"), -74);
    EXPECT_EQ(plfmSnmpStrToAddr(&a, "1:2:3"), -74);
    EXPECT_EQ(plfmSnmpStrToAddr(nullptr, "1.2.3.4"), -69);
    EXPECT_EQ(plfmSnmpStrToAddr(&a, nullptr), -69);
    char *tokens[3] = {strdup("1.2.3.4"), strdup("1"), strdup("snmpv1")};
    EXPECT_EQ(plfmSnmpValidateBaseParms(0, tokens), -41);
    for (char *t : tokens) free(t);
}

} // namespace

namespace {

// At every manager log level the log holds none of the secrets of the file it read.
TEST(SnmpConfigSecrets, NoLevelLogsACommunityPasswordOrKey) {
    const std::string base = "/tmp/snmpsecrets-" + std::to_string(getpid());
    const std::string conf = base + ".conf", logFile = base + ".log";
    std::ofstream(conf) << "127.0.0.1 - snmpv2c comm-s3cret\n"
                           "127.0.0.1 - snmpv3 alice pass-s3cret-1 priv HMAC-MD5 - DES -\n"
                           "127.0.0.1 - snmpv3 bob - priv HMAC-SHA 9fb5cc0381497b3793528939ff788d5d79145211 DES "
                           "0123456789abcdef0123456789abcdef01234567\n"
                           "127.0.0.1 - snmpv3 carol pass-s3cret-2 auth HMAC-MD5 9faf3283884e92834ebc9847d8edd963 - -\n";
    for (int level = 0; level <= 7; level++) {
        for (bool withFile : {false, true}) {
            unlink(logFile.c_str());
            // Without this the level of the previous round would carry over and hide the one set
            // in the environment.
            globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
            setenv("SNMP_MGR_LOG_LEVEL", std::to_string(level).c_str(), 1);
            if (withFile)
                setenv("SNMP_MGR_LOG_FILE", logFile.c_str(), 1);
            else
                unsetenv("SNMP_MGR_LOG_FILE");
            SnmpConfigEntry *list = nullptr;
            // the last line fails (a password with a key), after the first three were read
            EXPECT_EQ(snmpInitialize(0, conf.c_str(), &list), -74);
            EXPECT_EQ(list, nullptr);
            std::ifstream in(logFile);
            std::stringstream s;
            s << in.rdbuf();
            std::string text = s.str();
            // Text is expected at levels 1, 2, 3, 5, 6 and 7 when a file is set, so the search
            // below has something to look through; levels 0 and 4 must stay silent.
            EXPECT_EQ(text.empty(), !withFile || level == 0 || level == 4) << level;
            // Prefixes are searched, so a secret logged only in part is caught too, and
            // pass-s3cret covers both passwords.
            for (const char *secret : {"comm-s3cret", "pass-s3cret", "9fb5cc03", "9faf3283", "0123456789abcdef"})
                EXPECT_EQ(text.find(secret), std::string::npos) << level << " " << secret;
            // The failed call left no list to free, but the manager is still shut down before the
            // next round initializes it again.
            snmpTerminate(nullptr);
        }
    }
    unsetenv("SNMP_MGR_LOG_LEVEL");
    unsetenv("SNMP_MGR_LOG_FILE");
    globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
    unlink(conf.c_str());
    unlink(logFile.c_str());
}

} // namespace
