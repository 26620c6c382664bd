// The trace mask: secret arguments, entries and configuration texts never reach the trace,
// with every trace class on.
#include "dp_settings.h"
#include "dp_test_helper.h"
#include "dp_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace deploy {
namespace {

// One argument as it would be typed, with the verdict its key should get. Both mask tests run over
// the same table, so a new secret row needs the word "secret" in its value for the trace search to
// notice a leak.
struct MaskCase {
    const char *argument;
    bool secret;
};

// The rows fix where the key rule stops. Case and blanks around the key do not count, "password"
// matches anywhere in the key, yet ending in KEY is not enough: EncryptionKey is secret and MONKEY
// is not.
const MaskCase kMaskCases[] = {
    {"X_PASSPHRASE=pp-secret-1", true},
    {"a.b_Password=pw-secret-2", true},
    {"SNMP_COMMUNITY=comm-secret-3", true},
    {"KEY=key-secret-4", true},
    {"key=key-secret-5", true},
    {"WEB.KEY=key-secret-6", true},
    {" Key =key-secret-7", true},
    {"EncryptionKey=key-secret-8", true},
    {"PXJACONN.INSTALL_ENCRYPTION_KEY=key-secret-9", true},
    {"KVM_DATASOURCE_ADMINID_PWD=pwd-secret-10", true},
    {"WEB.server_password=pw-secret-11", true},
    {"mypasswordfile=pw-secret-12", true},
    {"password", true}, // no "=": the whole text is the key
    {"KEYFILE=/etc/visible-1", false},
    {"MONKEY=visible-2", false},
    {"KEYS=visible-3", false},
    {"SERVER=visible-4", false},
    {"a=password-visible-5", false}, // only the key counts
    {"SNMP_COMMUNITY_V2=comm-secret-13", true},
};

TEST(DeployTraceMask, ArgumentsAreObscuredByTheirKey) {
    for (const auto &c : kMaskCases) {
        EXPECT_EQ(isSecretArgument(c.argument), c.secret) << c.argument;
        // A secret argument is replaced as a whole, its key included, whereas traceableValue below
        // replaces just the value.
        EXPECT_EQ(traceableArgument(c.argument), c.secret ? std::string(kObscuredArgument) : c.argument);
    }
    EXPECT_EQ(traceableValue("EncryptionKey", "v"), kObscuredValue);
    EXPECT_EQ(traceableValue("KEYFILE", "v"), "v");
}

TEST(DeployTraceMask, NoSecretReachesTheTraceWithEveryClassOn) {
    dptest::TraceCapture trace;
    // The table's rows begin at index 2, the number handed to traceArguments. The casts only
    // satisfy the argv type: the texts are literals, so the callee may read but not write them.
    std::vector<char *> argv = {const_cast<char *>("qvxctl"), const_cast<char *>("assignprobelink")};
    for (const auto &c : kMaskCases) argv.push_back(const_cast<char *>(c.argument));
    traceArguments(static_cast<int>(argv.size()), argv.data(), 2);
    // The value of a.b_Password holds an escaped brace. A mask that stopped there would leave
    // "still-secret-21" in the trace, and the search below would find it.
    traceConfigText("config text",
                    "instance=[\nsection=PXJACONN[{EncryptionKey=key-secret-20}{HOSTNAME=visible-20}"
                    "{a.b_Password=pw\\}still-secret-21}{KEYFILE=visible-21}{ KEY =key-secret-22}]\n]\n");
    traceConfigText("request", "SELECT X FROM PXJ.PXJDPLY WHERE CONTEXT = 'section=S[{snmp_community=comm-secret-23}]'");
    // The entry has no closing brace, so the mask has to run to the end of the text.
    traceConfigText("cut short", "section=S[{X_PASSPHRASE=pp-secret-24");
    const std::string text = trace.text();
    // An empty trace would pass the search for secrets without proving anything, so the test stops
    // here.
    ASSERT_FALSE(text.empty());
    for (const char *secret : {"secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // These guard against masking too much: harmless values must survive, and masked entries must
    // keep their keys.
    for (const char *visible : {"visible-1", "visible-2", "visible-3", "visible-4", "password-visible-5", "visible-20",
                                "visible-21", "   arg = [***password property obscured***]", "{EncryptionKey=***}",
                                "{a.b_Password=***}", "{ KEY =***}", "{snmp_community=***}", "{X_PASSPHRASE=***"})
        EXPECT_NE(text.find(visible), std::string::npos) << visible << "\n" << text;
}

// Only the value inside a braced entry may change. An escaped closing brace belongs to the value,
// so {KEY=a\}b}{C=c} becomes {KEY=***}{C=c}, and an entry cut off after a lone backslash is still
// masked.
TEST(DeployTraceMask, ConfigTextsKeepEverythingButSecretValues) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"no entries at all = KEY", "no entries at all = KEY"},
        {"{KEY=a}{B=b}", "{KEY=***}{B=b}"},
        {"{\\KEY=a}", "{\\KEY=***}"},        // an escaped letter is the letter
        {"{KE\\=Y=a}", "{KE\\=Y=a}"},        // the key is "KE=Y"
        {"\\{KEY=a}", "\\{KEY=a}"},          // no entry begins at an escaped brace
        {"{KEY=a\\}b}{C=c}", "{KEY=***}{C=c}"},
        {"{KEY}", "{KEY}"},
        {"{password=", "{password=***"},
        {"{password=x\\", "{password=***"},
    };
    for (const auto &c : cases) EXPECT_EQ(traceableConfigText(c.in), c.out) << c.in;
}

// The first three fields are environment values, with nullptr for an unset variable; the other
// four are the expected results.
struct DeploySettingsCase {
    const char *os, *framework, *hub;
    const char *list, *windows, *frameworkCode, *hubCode;
};

TEST(DeploySettings, DefaultsAndValuesFromTheEnvironment) {
    // Items are trimmed and empty ones dropped: " NT1 , ,L2," gives "NT1,L2", whose first item is
    // the Windows product. A list with nothing left, such as ",", falls back to the default.
    const DeploySettingsCase cases[] = {
        {nullptr, nullptr, nullptr, "WA,LA,UA", "WA", "FW", "HS"},
        {"", " ", "\t", "WA,LA,UA", "WA", "FW", "HS"},
        {" NT1 , ,L2,", "F9", " H7 ", "NT1,L2", "NT1", "F9", "H7"},
        {",", nullptr, nullptr, "WA,LA,UA", "WA", "FW", "HS"},
        {"W'Q", nullptr, nullptr, "W'Q", "W'Q", "FW", "HS"},
    };
    for (const auto &c : cases) {
        auto put = [](const char *name, const char *value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        put("DPLY_OS_AGENT_PRODUCTS", c.os);
        put("DPLY_FRAMEWORK_PRODUCT", c.framework);
        put("DPLY_HUB_PRODUCT", c.hub);
        // The variables change from case to case within one process, so a getter that kept its
        // first result would fail from the third case on.
        EXPECT_EQ(osAgentProductList(), c.list);
        EXPECT_EQ(windowsAgentProduct(), c.windows);
        EXPECT_EQ(frameworkProduct(), c.frameworkCode);
        EXPECT_EQ(hubServerProduct(), c.hubCode);
    }
    // The environment outlives the test, so the last case's values are removed before other tests
    // run.
    for (const char *name : {"DPLY_OS_AGENT_PRODUCTS", "DPLY_FRAMEWORK_PRODUCT", "DPLY_HUB_PRODUCT"}) unsetenv(name);
}

} // namespace
} // namespace deploy
