// The plug-in build rule (named and SONAMEd by its keyword, the entry its only export) and the
// test plug-in run by qvxctl: hostile values through the spec writer, prompts on its input.
#include "dp_test_helper.h"
#include "ycx_plugin_facts.h"
#include "ycxtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace deploy {
namespace {

const std::string kFixture = std::string(DP_TEST_PLUGIN_DIR) + "/dpfixture";

TEST(DeployPlugin, IsNamedByItsKeywordAndExportsItsEntryAlone) {
    const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(kFixture);
    EXPECT_EQ(facts.soname, "dpfixture");
    EXPECT_EQ(facts.defined, std::vector<std::string>{"dpfixture"}) << facts.symbols;
}

class DeployPluginRun : public ::testing::Test {
protected:
    ycxtest::Ran run(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> all{"dpfixture"};
        all.insert(all.end(), args.begin(), args.end());
        return ycxtest::qvxctl(all, {{"QVXCTL_HOME", home_.path()}, {"QVXCTL_PLUGIN_DIR", DP_TEST_PLUGIN_DIR},
                                     {"QVXCTL_MSG_DIR", DP_TEST_MSG_DIR}},
                               input);
    }
    dptest::TempDir home_{"plugin-home"};
};

TEST_F(DeployPluginRun, QvxctlRendersHostileValuesIntact) {
    // An '@' inside a value; one that begins or ends a value cannot be told from the separator
    // next to it once doubled (the renderer gives it to the earlier parameter).
    const std::vector<std::string> values = {"'", "\"", ";", "*", "%", "_", "&apos;", "]]>", "<&", "x@y", "a@@b",
                                             "a@b@c", "Zürich ✓ 日本", "", " ", "line\nend"};
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string &a = values[i % values.size()], &b = values[(i + 1) % values.size()],
                          &c = values[(i + 2) % values.size()];
        ycxtest::Ran r = run({"spec", a, b, c});
        auto shown = [](const std::string &v) { return v.empty() ? std::string(" ") : v; };
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "QVXDF010I One [" + shown(a) + "] two [" + shown(b) + "] three [" + shown(c) + "]\n")
            << a << "|" << b << "|" << c;
    }
    ycxtest::Ran tooLong = run({"long"});
    EXPECT_EQ(tooLong.status, 8);
    EXPECT_EQ(tooLong.out, "QVXDF099E Internal error.\n");
}

TEST_F(DeployPluginRun, PromptsReadTheCommandsInputAndEndWithIt) {
    ycxtest::Ran yes = run({"confirm"}, "q\ny\n");
    EXPECT_EQ(yes.out, "QVXDF011I Not an answer: q. Proceed? QVXDF001I Answer 1\n") << yes.err;
    ycxtest::Ran ended = run({"confirm"}, "");
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, "QVXDF001I Answer 0\n");
    ycxtest::Ran remove = run({"remove", "grp@1"}, "remove\nR\n");
    EXPECT_EQ(remove.out, "QVXDF012I Remove or uninstall grp@1? Type r to remove or u to uninstall: QVXDF001I Answer R\n");
    ycxtest::Ran none = run({"remove", "grp"}, "x\n");
    EXPECT_EQ(none.out, "QVXDF012I Remove or uninstall grp? Type r to remove or u to uninstall: QVXDF001I Answer none\n");
}

} // namespace
} // namespace deploy
