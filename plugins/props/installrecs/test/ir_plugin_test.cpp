// The three plug-ins as built: each named and SONAMEd by its keyword, its entry the only
// export; and, where valgrind is at hand (builds without sanitizers), the shared code through
// qvxctl under memcheck: a reset over two servers, shown, confirmed and changed (one run: it
// takes seconds; the sanitizer builds check every run).
#include "ir_test_helper.h"
#include "ycx_plugin_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace irtest {
namespace {

const char *const kInstallRecordKeywords[] = {"wipeappprimestate", "showappsetuprecs", "dropappsetuprecs"};

TEST(InstallRecordPlugins, NamedByTheirKeywordsExportingTheirEntriesAlone) {
    for (const char *keyword : kInstallRecordKeywords) {
        std::string file = std::string(PROJECT_BINARY_DIR) + "/lib/qvxctl/" + keyword;
        const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(file);
        EXPECT_EQ(facts.soname, keyword);
        EXPECT_EQ(facts.defined, std::vector<std::string>{keyword}) << facts.symbols;
    }
}

#ifdef IR_VALGRIND
class InstallRecordMemcheck : public InstallRecordHub {};

TEST_F(InstallRecordMemcheck, ResetUnderValgrind) {
    const std::string vg = std::string(IR_VALGRIND) +
                           " -q --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite"
                           " --show-mismatched-frees=yes";
    CtlRun r = ctl({"wipeappprimestate", "-t", "kud", "-v", "06230000", "-i", "1", "-n", "RT1", "RT2"}, "y\n", false,
                   vg);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("005I"), std::string::npos) << r.out;
}
#endif

} // namespace
} // namespace irtest
