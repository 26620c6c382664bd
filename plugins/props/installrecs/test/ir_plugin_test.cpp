// The three plug-ins as built: each named and SONAMEd by its keyword, its entry the only
// export; and, where valgrind is at hand (builds without sanitizers), the shared code through
// qvxctl under memcheck: a reset over two servers, shown, confirmed and changed (one run: it
// takes seconds; the sanitizer builds check every run).
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace irtest {
namespace {

std::string irCommandOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

const char *const kInstallRecordKeywords[] = {"wipeappprimestate", "showappsetuprecs", "dropappsetuprecs"};

TEST(InstallRecordPlugins, NamedByTheirKeywordsExportingTheirEntriesAlone) {
    for (const char *keyword : kInstallRecordKeywords) {
        std::string file = std::string(PROJECT_BINARY_DIR) + "/lib/qvxctl/" + keyword;
        std::string dynamic = irCommandOutput("readelf -d " + shQuote(file));
        EXPECT_NE(dynamic.find(std::string("Library soname: [") + keyword + "]"), std::string::npos) << dynamic;
        std::string exported = irCommandOutput("nm -D --defined-only " + shQuote(file));
        EXPECT_EQ(exported.find('\n'), exported.size() - 1) << exported; // one line
        EXPECT_NE(exported.find(std::string(" T ") + keyword + "\n"), std::string::npos) << exported;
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
