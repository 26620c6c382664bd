// Tests of console prompts, passwords and yes/no questions, fed from a file.
#include "xc_console.h"
#include "xc_console_helper.h"
#include "xc_test_support.h"

namespace {

using PXJ::String;
using xctest::count;

// Feeds scripted lines to the console prompts and checks the values returned, the text printed and
// the exceptions thrown. A test hands its input and a lambda to run, which plays them as one
// session in the scratch directory, with the catalogues loaded beforehand by the fixture. Recorder
// is the validator of the string prompts: it logs an answer with its default flag, refuses "bad"
// by throwing a String, and adds "!" to what it accepts, so a validated result differs from the
// raw input.
class Recorder : public InputValidator {
public:
    String validate(String answer, bool isDefault) override {
        seen.push_back({answer.toUTF8(), isDefault});
        if (answer == String("bad")) throw String("REFUSED");
        return answer + String("!");
    }
    std::vector<std::pair<std::string, bool>> seen;
};

class XcConsole : public xctest::ScratchDir {
protected:
    // The base set-up comes first because the catalogues are written into dir_; tear-down goes the
    // other way round.
    void SetUp() override {
        ScratchDir::SetUp();
        xctest::loadCatalogues(dir_);
    }
    void TearDown() override {
        xctest::unloadCatalogues();
        ScratchDir::TearDown();
    }
    std::string run(const std::string &input, const std::function<void()> &body) {
        return xctest::session(dir_, input, body);
    }
};

TEST_F(XcConsole, PromptsTakeDefaultsAndRepeatRefusals) {
    Recorder r;
    String got;
    // Four lines serve three prompts: the empty line takes 1918, the line of blanks takes d, "bad"
    // is refused, and "typed  " answers the repeated prompt without its trailing blanks.
    std::string out = run("\n   \nbad\ntyped  \n", [&] {
        ConsoleInput *in = ConsoleInput::getInstance();
        got = in->promptString(String("Port"), String("1918"), &r);
        EXPECT_EQ(got, String("1918!"));
        got = in->promptString(String("Blank"), String("d"), &r);
        EXPECT_EQ(got, String("d!"));
        got = in->promptString(String("Again"), String("x"), &r);
    });
    EXPECT_EQ(got, String("typed!"));
    // One entry more than there are prompts, because the refused "bad" is logged before it is
    // thrown back.
    ASSERT_EQ(r.seen.size(), 4u);
    EXPECT_TRUE(r.seen[0].second);
    EXPECT_TRUE(r.seen[1].second);
    EXPECT_EQ(r.seen[2], (std::pair<std::string, bool>{"bad", false}));
    EXPECT_EQ(r.seen[3], (std::pair<std::string, bool>{"typed", false}));
    EXPECT_NE(out.find("Port (default is: 1918): "), std::string::npos) << out;
    EXPECT_NE(out.find("REFUSED\nPlease try again.\nAgain (default is: x): "), std::string::npos) << out;
    EXPECT_EQ(count(out, "Again (default is: x): "), 2u);
}

TEST_F(XcConsole, YesNoAnswers) {
    struct Case {
        const char *answer;
        bool defaultYes, yes;
    } cases[] = {{"1", false, true}, {"y", false, true}, {"YES", false, true}, {"Y", false, true},
                 {"2", true, false}, {"n", true, false}, {"N", true, false},   {"", true, true},
                 {"", false, false}};
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a prompt that assigned nothing would
        // fail the check.
        bool yes = !c.yes;
        std::string out = run(std::string(c.answer) + "\n",
                              [&] { yes = ConsoleInput::getInstance()->promptYesNo(String("Go?"), c.defaultYes); });
        EXPECT_EQ(yes, c.yes) << c.answer;
        EXPECT_NE(out.find("Go? [1=Yes, 2=No]  (default is: "), std::string::npos) << out;
    }
    bool yes = false;
    // The default is no, so a true result can only come from the third line, after two refusals.
    std::string out = run("maybe\nno\nyes\n", [&] { yes = ConsoleInput::getInstance()->promptYesNo(String("Q"), false); });
    EXPECT_TRUE(yes);
    EXPECT_NE(out.find("Invalid input: maybe\nPlease try again."), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid input: no\n"), std::string::npos) << out; // only "n" and "2" mean no
}

TEST_F(XcConsole, PasswordsAreMaskedConfirmedAndRequired) {
    String pw;
    // The first empty line takes the default password and the second confirms it; the clear text
    // must appear nowhere in the output.
    std::string out = run("\n\n", [&] {
        pw = ConsoleInput::getInstance()->promptPassword(String("Password"), String("s3cret"), true, true);
    });
    EXPECT_EQ(pw, String("s3cret"));
    EXPECT_NE(out.find("Enter Password (default is: ******):"), std::string::npos) << out;
    EXPECT_NE(out.find("Confirm Password (default is: ******):"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);

    // With no default, "one" and "two" differ and the question starts again from the password. The
    // two empty lines are then refused as required, and the pair of "abc" is accepted.
    out = run("one\ntwo\n\n\nabc\nabc\n", [&] {
        pw = ConsoleInput::getInstance()->promptPassword(String("P"), String(""), true, true);
    });
    EXPECT_EQ(pw, String("abc"));
    EXPECT_EQ(count(out, "The passwords do not match."), 1u) << out;
    EXPECT_EQ(count(out, "This value is required."), 2u) << out;
    EXPECT_EQ(out.find("one"), std::string::npos);

    // The tab makes the first line invalid. Without confirmation, the single line "ok" is enough
    // to finish.
    out = run("a\tb\nok\n", [&] {
        pw = ConsoleInput::getInstance()->promptPassword(String("P"), String(""), false, false);
    });
    EXPECT_EQ(pw, String("ok"));
    EXPECT_NE(out.find("The input contains characters that are not allowed.\nPlease try again."), std::string::npos);
}

TEST_F(XcConsole, LinesEndAtFeedReturnOrBothAndBackspacesEdit) {
    Recorder r;
    std::vector<String> got;
    // The literals are split because a and b are hex digits and would otherwise be read as part of
    // the \x08 escape. The first backspace has nothing to erase, the second erases "a", and "bc"
    // remains. If the return and feed counted as two line ends, the second answer would be empty.
    run("\x08" "a\x08" "bc\r\nsecond\rthird\n", [&] {
        for (int i = 0; i < 3; ++i) got.push_back(ConsoleInput::getInstance()->promptString(String("p"), String(""), nullptr));
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], String("bc"));
    EXPECT_EQ(got[1], String("second"));
    EXPECT_EQ(got[2], String("third"));
}

TEST_F(XcConsole, EndedInputFailsWhereAnAnswerIsStillNeeded) {
    Recorder r;
    // A default that is refused cannot be asked again from an ended input.
    EXPECT_THROW(run("", [&] { ConsoleInput::getInstance()->promptString(String("p"), String("bad"), &r); }),
                 ConsoleInputEnded);
    // The password is required and has no default, so the ended input cannot supply it.
    EXPECT_THROW(run("", [&] { ConsoleInput::getInstance()->promptPassword(String("p"), String(""), true, false); }),
                 ConsoleInputEnded);
    // Here "x" answers the password, and it is the confirmation that finds the input ended.
    EXPECT_THROW(run("x\n", [&] { ConsoleInput::getInstance()->promptPassword(String("p"), String(""), false, true); }),
                 ConsoleInputEnded);
    // A default taken at the end is still an answer; so is a last line without its end.
    String got;
    run("", [&] { got = ConsoleInput::getInstance()->promptString(String("p"), String("d"), &r); });
    EXPECT_EQ(got, String("d!"));
    run("last", [&] { got = ConsoleInput::getInstance()->promptString(String("p"), String("d"), nullptr); });
    EXPECT_EQ(got, String("last"));
}

} // namespace
