// Messages and prompts: parameter texts split in place, the catalogues' texts shown, and the
// prompts' answers, the end of input among them.
#include "dp_messages.h"
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace deploy {
namespace {

// Each test starts by pointing the catalogue lookup at the fixture directory, so the expected
// texts come from there and not from an installed catalogue. The variable stays set after the
// test.
class DeployMessages : public ::testing::Test {
protected:
    // The final 1 makes setenv replace a value inherited from the environment.
    void SetUp() override { setenv("QVXCTL_MSG_DIR", DP_TEST_MSG_DIR, 1); }
};

TEST_F(DeployMessages, SplitsParameterTextsInPlace) {
    // Empty pieces are dropped, so ",," gives none, and splitting stops at the five slots of p: of
    // "1,2,3,4,5,6,7" the 6 and 7 are lost.
    const struct {
        const char *text;
        char delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,,c", ',', {"a", "b", "c"}},
        {"1,2,3,4,5,6,7", ',', {"1", "2", "3", "4", "5"}},
        {",,", ',', {}},
        {"", ',', {}},
        {"x%y", '%', {"x", "y"}},
        {"x,y", '%', {"x,y"}},
    };
    for (const auto &c : cases) {
        // The split writes into its buffer, so each case needs its own writable copy, which must
        // outlive the pointers in p.
        std::string text = c.text;
        char *p[5] = {};
        int n = splitParameters(text.data(), c.delimiter, p);
        // A fatal check, because a larger count would index past the expected pieces below.
        ASSERT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(p[i], c.pieces[static_cast<size_t>(i)]) << c.text;
    }
    EXPECT_EQ(splitParameters(nullptr, ',', nullptr), 0);
}

TEST_F(DeployMessages, ShowsTheCataloguesTexts) {
    std::string out = dptest::capturedStdout([] {
        std::string warning = "a,b,,c";
        displayDeploymentWarningMessage("010I", warning.data(), "ycxdpfixtureErr.xml");
        // Seven values are cut to five. With no text for five parameters, the id, the bracketed
        // values and a note are shown instead.
        std::string seven = "1,2,3,4,5,6,7";
        displayDeploymentWarningMessage("010I", seven.data(), "ycxdpfixtureErr.xml");
        displayOneParamMessage("x@y", "001I", "ycxdpfixtureErr.xml", 1);
        // The last argument 0 leaves out the line end, so the next message follows on the same
        // line in the expected output.
        displayTwoParamMessage("p", "q", "010I", "ycxdpfixtureErr.xml", 0);
        displayThreeParamMessage("p", "q", "r", "010I", "ycxdpfixtureErr.xml", 1);
        std::string controller = "web7,06.23.00";
        displayDeploymentErrorMessage("PXJC004E", controller.data());
        displayUnindentedMessage("  as it is", "ycxgroupsUsg.xml");
    });
    EXPECT_EQ(out, "QVXDF010I One [a] two [b] three [c]\n"
                   "010I [1] [2] [3] [4] [5] (no text for 5 parameters in ycxdpfixtureErr.xml)\n"
                   "QVXDF001I Answer x@y\n"
                   "010I [p] [q] (no text for 2 parameters in ycxdpfixtureErr.xml)"
                   "QVXDF010I One [p] two [q] three [r]\n"
                   "PXJC004E The bundle web7 of version 06.23.00 is not in the depot.\n"
                   "  as it is\n");
    // The returned text belongs to the caller, who releases it with free, as after each call
    // below.
    char *text = nullptr;
    out = dptest::capturedStdout([&] { text = returnDeploymentErrorMessage("PXJC001E", nullptr); });
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "PXJC001E"); // the id alone: the text takes one parameter
    std::free(text);
    // Parameters are split at '%' here, whereas the display call above splits them at a comma.
    std::string two = "x%y";
    out = dptest::capturedStdout([&] { text = returnDeploymentErrorMessage("PXJC004E", two.data()); });
    EXPECT_STREQ(text, "The bundle x of version y is not in the depot.");
    std::free(text);
    std::string none;
    out = dptest::capturedStdout([&] { text = returnDeploymentErrorMessage("PXJC006W", none.data()); });
    EXPECT_STREQ(text, "PXJC006W");
    std::free(text);
}

TEST_F(DeployMessages, ConfirmationAsksAgainUntilYesOrNoAndDeclinesAtTheEnd) {
    // Only the first letter of a line counts, in either case: "yes please" is a yes. An empty line
    // is reported as a blank, and the end of input means no, as after "maybe" and "later".
    const struct {
        const char *input;
        int answer;
        const char *shown;
        const char *left; // what a later reader gets
    } cases[] = {
        {"q\ny\nnext\n", 1, "QVXDF011I Not an answer: q. Proceed? ", "next"},
        {"N\n", 0, "", ""},
        {"yes please\nnext\n", 1, "", "next"},
        {"\nn", 0, "QVXDF011I Not an answer:  . Proceed? ", ""},
        {"", 0, "", ""},
        {"maybe\nlater", 0, "QVXDF011I Not an answer: m. Proceed? QVXDF011I Not an answer: l. Proceed? ", ""},
    };
    for (const auto &c : cases) {
        int answer = -1;
        std::string left;
        std::string shown;
        // The rest is read straight from descriptor 0, so input that the prompt had read ahead
        // into a buffer would be missing from left. The prompt must therefore take no more than
        // the lines it judges.
        dptest::withInput(c.input, [&] {
            shown = dptest::capturedStdout([&] { answer = confirmCommandExection("011I", "ycxdpfixtureErr.xml"); });
            char buffer[64] = {};
            ssize_t n = read(0, buffer, sizeof buffer - 1);
            left = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
            if (!left.empty() && left.back() == '\n') left.pop_back();
        });
        EXPECT_EQ(answer, c.answer) << c.input;
        EXPECT_EQ(shown, c.shown) << c.input;
        EXPECT_EQ(left, c.left) << c.input;
    }
}

TEST_F(DeployMessages, RemoveOrUninstallTakesOneLetterAndEndsAtTheEndOfInput) {
    // Unlike the confirmation, a whole word is refused: "remove" prompts again although it starts
    // with r. The letter comes back as typed, and 0 means the input ended.
    const struct {
        const char *input;
        char answer;
        int reprompts;
    } cases[] = {
        {"remove\nR\n", 'R', 1}, {"u\n", 'u', 0}, {"  x y\n\nU", 'U', 1}, {"remove\n", 0, 1}, {"", 0, 0},
    };
    for (const auto &c : cases) {
        char answer = 'z';
        std::string shown;
        // The subject is longer than what the prompt shows: 80 letters go in and 63 come out.
        std::string subject(80, 's');
        dptest::withInput(c.input, [&] {
            shown = dptest::capturedStdout(
                [&] { answer = getRemoveOrUninstallReq(subject.c_str(), "ycxdpfixtureErr.xml", "012I"); });
        });
        EXPECT_EQ(answer, c.answer) << c.input;
        // The question appears once, even when the input is empty; each refusal adds only the
        // short reminder.
        std::string expect = "QVXDF012I Remove or uninstall " + std::string(63, 's') + "? ";
        for (int i = 0; i < c.reprompts; ++i) expect += "Type r to remove or u to uninstall: ";
        EXPECT_EQ(shown, expect) << c.input;
    }
}

} // namespace
} // namespace deploy
