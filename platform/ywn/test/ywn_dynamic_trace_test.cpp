// Dynamic trace settings by name: start values from the environment, YWN_TRC1 checked by the
// specification's grammar, unknown names and malformed values refused, texts kept.
#include "fresh_process.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ywndyn {

// Returns the current text of a setting, or "<refused>" when the query fails; start is written
// only on success. The record is a plain byte buffer, so the two text pointers are copied out of
// offsets 16 and 24 with memcpy, and a null pointer reads as an empty text.
std::string dynamicCurrent(const char *name, std::string *start = nullptr)
{
    unsigned char record[56] = {0};
    if (TRC1_QueryDynamicTrace(name, sizeof record, record) != 0) return "<refused>";
    const char *orig = nullptr, *curr = nullptr;
    std::memcpy(&orig, record + 16, sizeof orig);
    std::memcpy(&curr, record + 24, sizeof curr);
    if (start) *start = orig ? orig : "";
    return curr ? curr : "";
}

// The pointer kept is taken from a record while the value is "Y" and compared after "N" has
// replaced it, so a set that freed or overwrote the old text would fail here.
TEST(DynamicTrace, SetsRestoresAndRefusesAsTheNamesAndGrammarSay)
{
    // The start values are the process's first look at its environment.
    IN_FRESH_PROCESS({
        // The start values are read on first use.
        setenv("YFM_DEBUG", "from-env", 1);
        std::string start;
        EXPECT_EQ(dynamicCurrent("yfm_debug", &start), "from-env");
        EXPECT_EQ(start, "from-env");
        EXPECT_EQ(TRC1_SetDynamicTrace("YFM_DEBUG", "Y", "why", 0), 0);
        const char *kept = nullptr;
        unsigned char record[56] = {0};
        ASSERT_EQ(TRC1_QueryDynamicTrace("YFM_DEBUG", sizeof record, record), 0);
        std::memcpy(&kept, record + 24, sizeof kept);
        EXPECT_EQ(TRC1_SetDynamicTrace("YFM_DEBUG", "N", "", 0), 0);
        EXPECT_STREQ(kept, "Y") << "a handed-out text lives on";
        EXPECT_EQ(dynamicCurrent("YFM_DEBUG"), "N");
        EXPECT_EQ(TRC1_RestoreOriginalTrace("YFM_DEBUG"), 0);
        EXPECT_EQ(dynamicCurrent("YFM_DEBUG"), "from-env");

        EXPECT_NE(TRC1_SetDynamicTrace("NO_SUCH", "Y", "", 0), 0);
        EXPECT_NE(TRC1_RestoreOriginalTrace("NO_SUCH"), 0);
        EXPECT_EQ(dynamicCurrent("NO_SUCH"), "<refused>");
        EXPECT_NE(TRC1_SetDynamicTrace("YUW_DEBUG", nullptr, "", 0), 0);

        struct SpecCase {
            const char *spec;
            bool ok;
        } specs[] = {
            {"ERROR", true},
            {"ERROR (UNIT:xfr ALL) (UNIT:yrp FLOW DETAIL)", true},
            {"NONE", true},
            {"", true},
            {"ERROR > /dev/null", true},
            {"BOGUS", false},
            {"(UNIT:xfr ALL", false},
            {"(UNIT:xfr NOPE)", false},
            {"(WHAT:xfr ALL)", false},
            {"ERROR >", false},
        };
        for (const SpecCase &c : specs)
            EXPECT_EQ(TRC1_SetDynamicTrace("YWN_TRC1", c.spec, "", 0) == 0, c.ok) << c.spec;
        EXPECT_EQ(TRC1_RestoreOriginalTrace("YWN_TRC1"), 0);
    });
}

TEST(DynamicTrace, RuntimeDebugRaisesTheRuntimesTracingOnly)
{
    // A known base level, so that the flags expected below do not depend on the environment the
    // tests run in.
    ASSERT_EQ(TRC1_SetDynamicTrace("YWN_TRC1", "ERROR", "", 0), 0);
    // Each call syncs a new descriptor, so the flags come from the settings in force now and not
    // from an earlier case. Only the file path differs between the calls.
    auto flagsOf = [](const char *file) {
        TRC1_Descriptor d = {"some_function", file, 0u, 0u};
        TRC1_Sync(&d);
        return d.flags;
    };
    const char *runtime = "/src/platform/yrp/yrp.cpp", *broker = "/src/platform/yrp/yrp_lb.cpp",
               *other = "/src/transfer/agent/xfr_bind.c";
    struct RuntimeDebugCase {
        // "Y" and "yes" give every flag, while "N", "off" and the empty text leave the ERROR of
        // YWN_TRC1. Named levels are added to that base: "DETAIL FLOW" gives ERROR, DETAIL and
        // FLOW.
        const char *value;
        unsigned runtimeFlags;
    } cases[] = {
        {"Y", TRC1_ALL},
        {"N", TRC1_ERROR},
        {"", TRC1_ERROR},
        {"off", TRC1_ERROR},
        {"DETAIL FLOW", TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW},
        {"yes", TRC1_ALL},
    };
    // The cases share one process and run in order, so "N" straight after "Y" also shows that a
    // raised level is taken back.
    for (const RuntimeDebugCase &c : cases) {
        ASSERT_EQ(TRC1_SetDynamicTrace("yrp_debug", c.value, "", 0), 0) << c.value;
        EXPECT_EQ(flagsOf(runtime), c.runtimeFlags) << c.value;
        EXPECT_EQ(flagsOf(broker), c.runtimeFlags) << c.value;
        EXPECT_EQ(flagsOf(other), TRC1_ERROR) << c.value;
    }
    // A change of YWN_TRC1 keeps it; a restore of YRP_DEBUG brings back the start value's.
    ASSERT_EQ(TRC1_SetDynamicTrace("YRP_DEBUG", "Y", "", 0), 0);
    ASSERT_EQ(TRC1_SetDynamicTrace("YWN_TRC1", "STATE", "", 0), 0);
    EXPECT_EQ(flagsOf(runtime), TRC1_ALL);
    EXPECT_EQ(flagsOf(other), TRC1_STATE);
    std::string start;
    dynamicCurrent("YRP_DEBUG", &start);
    ASSERT_EQ(TRC1_RestoreOriginalTrace("YRP_DEBUG"), 0);
    // The start value comes from the environment of the test run. Only when it is empty is the
    // result known here: the runtime falls back to the STATE that YWN_TRC1 holds.
    if (start.empty()) {
        EXPECT_EQ(flagsOf(runtime), TRC1_STATE);
    }
    // This test changes the settings of the test process itself, so both names are restored before
    // it ends.
    EXPECT_EQ(TRC1_RestoreOriginalTrace("YWN_TRC1"), 0);
}

} // namespace ywndyn
