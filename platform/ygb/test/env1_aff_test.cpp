// Environment substitution in paths, the affinity service and the module registration.
#include "aff.h"
#include "env1.h"
#include "ygb_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Exercises three C interfaces through their return values: substitution of environment variables
// in paths, tests on 43-digit hexadecimal masks, and the table of module records. The substitution
// tests first prepare the process environment, which all tests here share, so each one that reads
// ENV1_A sets it itself and the order of the tests does not matter. The mask tests are pure
// comparisons. The module test leaves the process-wide table without its record again.
TEST(Env1, SubstitutionTable)
{
    setenv("ENV1_A", "/alpha", 1);
    setenv("ENV1_EMPTY", "", 1);
    // Cleared in case the caller's environment has it. Set but empty differs from unset:
    // "${ENV1_EMPTY}z" gives "z", while "${ENV1_UNSET}" gives 0xF11E0032.
    unsetenv("ENV1_UNSET");
    // An unbraced name ends at '/' or '.', and a '$' before a digit or at the end is kept as it
    // stands. Inside braces a malformed name is an error instead.
    struct Case {
        const char *in;
        uint32_t status;
        const char *out; // on success
    } cases[] = {
        {"${ENV1_A}/x", 0, "/alpha/x"},
        {"$ENV1_A/x", 0, "/alpha/x"},
        {"$ENV1_A.log", 0, "/alpha.log"},
        {"a${ENV1_A}b$ENV1_A", 0, "a/alphab/alpha"},
        {"${ENV1_EMPTY}z", 0, "z"},
        {"plain/path", 0, "plain/path"},
        {"cost$5 and $", 0, "cost$5 and $"},
        {"", 0, ""},
        {"${ENV1_UNSET}", 0xF11E0032u, nullptr},
        {"$ENV1_UNSET/x", 0xF11E0032u, nullptr},
        {"${ENV1_A", 0xF11E0033u, nullptr},
        {"${}", 0xF11E0033u, nullptr},
        {"${1X}", 0xF11E0033u, nullptr},
        {"${A-B}", 0xF11E0033u, nullptr},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(ENV1_substitute_env_str(c.in, out, sizeof out), c.status) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
}

TEST(Env1, SizesAndNulls)
{
    setenv("ENV1_A", "/alpha", 1);
    char out[16];
    EXPECT_EQ(ENV1_substitute_env_str("$ENV1_A", out, 6), 0xF11E0003u); // 6 characters and the NUL need 7
    EXPECT_EQ(ENV1_substitute_env_str("$ENV1_A", out, 7), 0u);
    EXPECT_STREQ(out, "/alpha");
    // Eight characters fill the buffer and leave no byte for the NUL, so nine would be needed.
    EXPECT_EQ(ENV1_substitute_env_str("abcdefgh", out, 8), 0xF11E0003u);
    EXPECT_EQ(ENV1_substitute_env_str(nullptr, out, 8), 0xF11E0001u);
    EXPECT_EQ(ENV1_substitute_env_str("a", nullptr, 8), 0xF11E0001u);
    EXPECT_EQ(ENV1_substitute_env_str("a", out, 0), 0xF11E0001u);
}

TEST(Env1, ALookupChoosesTheValues)
{
    char out[32];
    auto lookup = [](const char *name, void *) -> const char * { return std::string(name) == "OK" ? "v" : nullptr; };
    EXPECT_EQ(ENV1_substitute_env_str_with("${OK}/$OK", out, sizeof out, lookup, nullptr), 0u);
    EXPECT_STREQ(out, "v/v");
    // Set in the environment but unknown to the lookup: the status for an unset name shows that
    // the environment is not asked as a fallback.
    setenv("ENV1_A", "/alpha", 1);
    EXPECT_EQ(ENV1_substitute_env_str_with("$ENV1_A", out, sizeof out, lookup, nullptr), 0xF11E0032u);
}

constexpr const char *kTransfer = "0000000000000000000000000000000000000100000";
constexpr const char *kRemoteCommand = "0000000000000000000000000000000000000200000";
constexpr const char *kMonitoringServer = "0000000080000000000000000000000000000000000";

TEST(Aff, EveryBitOfTheMaskIsRequired)
{
    EXPECT_EQ(AFF_test("0000000000000000000000000000000000000100000", kTransfer), 1);
    // The digit 3 is 1 + 2, so this one value passes for both masks. In the reverse case below, a
    // value with 1 does not satisfy a mask asking for 3.
    EXPECT_EQ(AFF_test("0000000080000000000000000000000000000300000", kTransfer), 1);
    EXPECT_EQ(AFF_test("0000000080000000000000000000000000000300000", kRemoteCommand), 1);
    EXPECT_EQ(AFF_test("0000000000000000000000000000000000000200000", kTransfer), 0);
    EXPECT_EQ(AFF_test("00000000000000000000000000000000000001000", kTransfer), 0); // short
    EXPECT_EQ(AFF_test("0000000000000000000000000000000000000100000", "0000000000000000000000000000000000000300000"), 0);
    EXPECT_EQ(AFF_test("0000000000000000000000000000000000000100000x", kTransfer), 1); // 44 characters
    EXPECT_EQ(AFF_test(kTransfer, "000000000000000000000000000000000000010000g"), 0); // not hexadecimal
    AFF1_Record node, klass;
    // C is 8 + 4 and so contains the class's 8. The later node has 4 in that place, which shares
    // no bit with 8.
    ASSERT_EQ(AFF1_FromString("00000000C0000000000000000000000000000100000", &node), 0);
    ASSERT_EQ(AFF1_FromString(kMonitoringServer, &klass), 0);
    EXPECT_EQ(AFF1_IsPartOf(&node, &klass), 1);
    EXPECT_EQ(AFF1_TestFeature(&node, kTransfer, 43), 1);
    EXPECT_EQ(AFF1_TestFeature(&node, kRemoteCommand, 43), 0);
    ASSERT_EQ(AFF1_FromString("0000000040000000000000000000000000000100000", &node), 0);
    EXPECT_EQ(AFF1_IsPartOf(&node, &klass), 0);
    EXPECT_EQ(AFF1_FromString("short", &node), -1);
}

uint32_t entryOne() { return 11; }
uint32_t entryTwo() { return 22; }

TEST(YgbModule, RecordsByName)
{
    // Static because the table keeps the pointer, not a copy.
    static const YGB_ModuleEntry entries[2] = {{"ONE", entryOne}, {"TWO", entryTwo}};
    static const YGB_ModuleRecord record = {"MODX", entries, 2};
    EXPECT_EQ(YGB1_RegisterModule(nullptr, 0), YGB_MODULE_BAD_RECORD);
    ASSERT_EQ(YGB1_RegisterModule(&record, 0), YGB_MODULE_OK);
    const YGB_ModuleRecord *found = YGB1_FindModule("MODX");
    ASSERT_EQ(found, &record);
    ASSERT_NE(YGB1_FindEntry(found, "TWO"), nullptr);
    EXPECT_EQ(YGB1_FindEntry(found, "TWO")(), 22u);
    EXPECT_EQ(YGB1_FindEntry(found, "THREE"), nullptr);
    EXPECT_EQ(YGB1_FindModule("MODY"), nullptr);
    YGB1_ForgetModule("MODX");
    EXPECT_EQ(YGB1_FindModule("MODX"), nullptr);
}

} // namespace
