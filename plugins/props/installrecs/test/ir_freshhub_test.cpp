// The install-record commands against a hub started without any seed of its node tables: the
// hub's own row (written by the hub) names it as a monitoring server, so -n HUB lists, resets
// and deletes its records.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace irtest {
namespace {

// Takes one install record through its whole life on a single hub: the listing finds it, the reset
// changes its seed state and the deletion removes it, so the three steps depend on their order.
// Each command runs as a separate qvxctl process, whose exit status and output come back in this
// type. The hub's database file is read directly as well, so the outcome does not rest on the
// commands' own messages.
struct Ran {
    int status = -1;
    std::string out;
};

Ran qvxctl(const dptest::SqlHub &hub, const std::vector<std::string> &args) {
    const std::string out = hub.home() + "/../fresh.out";
    std::string cmd = "YWN_TRC1=NONE " DP_QVXCTL;
    for (const std::string &a : args) cmd += " " + shQuote(a);
    // Input is empty, so a command that asked for confirmation would get no answer; hence -f
    // below. Errors are merged into the output and would break the exact comparisons.
    const int st = std::system((cmd + " </dev/null >" + shQuote(out) + " 2>&1").c_str());
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text.str()};
}

std::string records(const dptest::SqlHub &hub) {
    const std::string out = hub.home() + "/../fresh.rows";
    const std::string cmd = "sqlite3 -readonly -batch " + shQuote(hub.home() + "/applprops/_hub.db") +
                            " 'SELECT PRODUCT, ID, SEEDSTATE, STATE FROM TAPPLPROPS ORDER BY rowid' >" + shQuote(out) +
                            " 2>&1";
    // A failed read must not look like an empty table, which is what the last step expects.
    if (std::system(cmd.c_str()) != 0) return "error";
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(InstallRecordsFreshHub, TheHubTakesTheCommandsByItsName) {
    dptest::SqlHub hub("", {{"*HUB", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, PRODVER, ID, IDVER, SEEDSTATE, STATE, STATUS)"
                                     " VALUES ('5655', 'KUD', '06230000', 'HVS', '1', 'I', 'ME', 'hubrec');"}});
    ASSERT_TRUE(hub.ok()) << hub.error();
    Ran show = qvxctl(hub, {"showappsetuprecs", "-n", "HUB"});
    EXPECT_EQ(show.status, 0) << show.out;
    EXPECT_EQ(show.out, "  Server  Type  Version   Group  Id   Id version  Seed state  State  Status\n"
                        "  ------  ----  --------  -----  ---  ----------  ----------  -----  ------\n"
                        "  HUB     KUD   06230000  5655   HVS  1           I           ME     hubrec\n");
    Ran wipe = qvxctl(hub, {"wipeappprimestate", "-t", "KUD", "-v", "06230000", "-i", "1", "-n", "HUB", "-f"});
    EXPECT_EQ(wipe.status, 0) << wipe.out;
    EXPECT_EQ(wipe.out, "QVXWP005I The seed state of the install records was reset.\n");
    EXPECT_EQ(records(hub), "KUD|HVS|M|ME\n");
    Ran drop = qvxctl(hub, {"dropappsetuprecs", "-t", "KUD", "-v", "06230000", "-n", "HUB", "-f"});
    EXPECT_EQ(drop.status, 0) << drop.out;
    EXPECT_EQ(drop.out, "QVXDP005I The install records were deleted.\n");
    EXPECT_EQ(records(hub), "");
}

} // namespace
} // namespace irtest
