/*
 * Runs deriveInstanceName over a table of environment settings and argument lists. The cases show
 * the precedence: ZRB_INSTANCE_NAME first, then the first argument, and the program's file name
 * when no argument is given.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ok and name are separate results, since an empty name can come with success: "myhost_" succeeds
// with nothing after the separator, while "myhost" fails.
struct Case {
    const char *instanceEnv; // ZRB_INSTANCE_NAME, null: unset
    const char *hostEnv;     // ZVAFX_HOSTNAME, null: unset
    std::vector<std::string> args;
    bool ok;
    const char *name;
};

TEST(InstanceName, RulesInOrder) {
    const Case cases[] = {
        {"envinst", nullptr, {"cdpagent", "a_b_c"}, true, "envinst"},
        {nullptr, nullptr, {"cdpagent", "inst1", "TEST"}, true, "inst1"},
        {nullptr, nullptr, {"cdpagent", "inst1", "OTHER"}, true, ""},
        {nullptr, "myhost", {"cdpagent", "myhost_inst"}, true, "inst"},
        {nullptr, "myhost", {"cdpagent", "myhost:inst"}, true, "inst"},
        {nullptr, "myhost", {"cdpagent", "myhost"}, false, ""},
        {nullptr, "myhost", {"cdpagent", "myhost_"}, true, ""},
        {nullptr, nullptr, {"cdpagent", "a_b_c"}, true, "c"},
        {nullptr, nullptr, {"cdpagent", "plain"}, false, ""},
        {nullptr, nullptr, {"/opt/bin/Agent_Inst1.bin"}, true, "Inst1"},
        {nullptr, nullptr, {"/opt/bin/myAGENT_x2.sh.old"}, true, "x2"},
        {nullptr, nullptr, {"/opt/bin/agent_nodot"}, true, "nodot"},
        {nullptr, nullptr, {"/opt/agent_dir/runner"}, true, ""},
        {nullptr, nullptr, {"/opt/bin/runner"}, true, ""},
    };
    // For a file name, the text after "agent_" in any case counts, up to the first dot:
    // "myAGENT_x2.sh.old" gives "x2". Directories are ignored.
    for (const Case &c : cases) {
        // Both variables are set or unset in each pass, so no case inherits its predecessor's
        // environment.
        if (c.instanceEnv)
            setenv("ZRB_INSTANCE_NAME", c.instanceEnv, 1);
        else
            unsetenv("ZRB_INSTANCE_NAME");
        if (c.hostEnv)
            setenv("ZVAFX_HOSTNAME", c.hostEnv, 1);
        else
            unsetenv("ZVAFX_HOSTNAME");
        std::vector<char *> argv;
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        // Ends the array with null, as main's argv does; the count leaves it out.
        argv.push_back(nullptr);
        ZRB::String name;
        bool ok = deriveInstanceName(static_cast<int>(c.args.size()), argv.data(), name);
        std::string label = c.args.size() > 1 ? c.args[1] : c.args[0];
        EXPECT_EQ(ok, c.ok) << label;
        EXPECT_STREQ(name.c_str(), c.name) << label;
    }
    unsetenv("ZRB_INSTANCE_NAME");
    unsetenv("ZVAFX_HOSTNAME");
}

} // namespace
