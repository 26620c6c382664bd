/*
 * Checks how a task's command template and the text of an action become one command line, and how
 * configuration commands are recognised, split into arguments and masked. Lines built for a
 * handler are compared as text; those built for the shell are also run, to see what the shell
 * makes of the quoting. Most tests walk a table of cases and name the case in the failure message.
 * The global configMap is needed by one test only, which sets it up and clears it again.
 */
#include "taskelement.h"

#include "commandwithtimeout.h"
#include "configfile.h"
#include "configmap.h"
#include "configupdates.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The arguments of a TaskParameter in constructor order, so that a table row can describe one; a
// row that leaves out overlap passes null.
struct Param {
    const char *name;
    const char *dflt;
    const char *quote; // null: absent
    const char *start;
    const char *end;
    const char *overlap = nullptr;
};

// Parameters are added in the order given. The cases with two parameters depend on it, as the
// search for the second value goes on from where the first one ended.
std::unique_ptr<TaskElement> makeTask(const char *command, const std::vector<Param> &params) {
    auto task = std::make_unique<TaskElement>("Friendly", "KEY", command);
    for (const Param &p : params)
        task->addTaskParameter(new TaskParameter(p.name, p.dflt, p.quote, p.start, p.end, p.overlap));
    return task;
}

// Stands for a parameter without a quote setting. The cases expect it to be quoted like "true":
// the value web becomes "web" with the double quotes.
const char *kNone = nullptr;

// A line of nullopt means that no command can be built because a start delimiter was not found. A
// missing end delimiter is no failure: in "restart web" the value starts after the blank and runs
// to the end of the text. In "KEY one two" the blank after "one" both ends $A$ and starts $B$;
// with overlap "false" the second value needs a blank of its own, so the same text gives nullopt
// and "KEY one  two" works.
TEST(TaskElement, CommandLinesForHandlers) {
    struct Case {
        const char *label;
        const char *command;
        std::vector<Param> params;
        const char *action;
        std::optional<std::string> line;
    } cases[] = {
        {"no parameters", "run.sh fixed", {}, "KEY whatever [x]", "run.sh fixed"},
        {"blank delimiters, end not found", "restart.sh $SVC$", {{"$SVC$", "web", "false", " ", " "}},
         "restart web", "restart.sh web"},
        {"default quoting", "restart.sh $SVC$", {{"$SVC$", "web", kNone, " ", " "}}, "restart web",
         "restart.sh \"web\""},
        {"empty value takes the default", "c $A$", {{"$A$", "dflt", "false", "[", "]"}}, "KEY []", "c dflt"},
        {"EMPTY_STRING default quoted", "c $A$.", {{"$A$", "<EMPTY_STRING>", kNone, "[", "]"}}, "KEY []",
         "c \"\"."},
        {"two double quotes as default quoted give nothing", "c $A$.", {{"$A$", "\"\"", kNone, "[", "]"}},
         "KEY []", "c ."},
        {"quote other than true/doublequote", "c $A$", {{"$A$", "d", "no", "[", "]"}}, "KEY [a \"b\" \\c]",
         "c a \"b\" \\c"},
        {"quote true escapes double quotes only", "c $A$", {{"$A$", "d", "true", "[", "]"}},
         "KEY [a \"b\" \\c]", "c \"a \\\"b\\\" \\c\""},
        {"doublequote escapes backslashes too", "c $A$", {{"$A$", "d", "doublequote", "[", "]"}},
         "KEY [a \"b\" \\c]", "c \"a \\\"b\\\" \\\\c\""},
        {"two double quotes as a value under quote true", "c $A$", {{"$A$", "d", kNone, "[", "]"}},
         "KEY [\"\"]", "c \"\""},
        {"two double quotes as a value under doublequote", "c $A$", {{"$A$", "d", "doublequote", "[", "]"}},
         "KEY [\"\"]", "c \"\\\"\\\"\""},
        {"nested brackets are taken whole", "c $A$", {{"$A$", "d", "false", "[", "]"}}, "KEY [a[b]c] tail",
         "c a[b]c"},
        {"placeholder twice", "$A$ and $A$", {{"$A$", "d", "false", "[", "]"}}, "KEY [v]", "v and v"},
        {"value holding its own placeholder is not replaced again", "$A$!", {{"$A$", "d", "false", "[", "]"}},
         "KEY [$A$]", "$A$!"},
        {"second start delimiter missing", "c $A$ $B$",
         {{"$A$", "d", "false", "[", "]"}, {"$B$", "d", "false", "[", "]"}}, "KEY [one]", std::nullopt},
        {"one blank ends one value and starts the next", "c $A$/$B$",
         {{"$A$", "d", "false", " ", " "}, {"$B$", "d", "false", " ", " "}}, "KEY one two", "c one/two"},
        {"no overlap needs two blanks", "c $A$/$B$",
         {{"$A$", "d", "false", " ", " "}, {"$B$", "d", "false", " ", " ", "false"}}, "KEY one  two",
         "c one/two"},
        {"no overlap with one blank finds no second start", "c $A$/$B$",
         {{"$A$", "d", "false", " ", " "}, {"$B$", "d", "false", " ", " ", "false"}}, "KEY one two",
         std::nullopt},
    };
    for (const Case &c : cases) {
        auto task = makeTask(c.command, c.params);
        EXPECT_EQ(task->buildCommand(c.action, QuoteFor::Handler), c.line) << c.label;
        // The older form must agree with buildCommand(): null where that gives nullopt, else a
        // string the caller frees. free() accepts the null.
        char *text = task->getTaskCommand(c.action);
        EXPECT_EQ(text ? std::optional<std::string>(text) : std::nullopt, c.line) << c.label;
        free(text);
    }
}

// Values taken from monitored data reach the command as the very text they were, whatever
// the shell would make of them.
TEST(TaskElement, QuotedValuesReachTheShellUnchanged) {
    // printf repeats its format for each argument, so both values come out on lines of their own,
    // $A$ with the default quoting and $B$ with "doublequote".
    auto task = makeTask("printf '<%s>\\n' $A$ $B$", {{"$A$", "<EMPTY_STRING>", kNone, "[", "]"},
                                                      {"$B$", "<EMPTY_STRING>", "doublequote", "[", "]"}});
    // Each value holds something the shell could act on, or a character that could upset the
    // quoting: a backslash at the end, for one, would take away the meaning of the closing quote.
    // None holds a square bracket, because brackets delimit the values here.
    const std::vector<std::string> values = {"\"", "\\", "ends in \\", "$(id)", "`id`", "$HOME", "${HOME}",
                                             "two\nlines", "a'b", "*", "$", "!", "; echo injected"};
    for (const std::string &value : values) {
        const std::string action = "KEY [" + value + "] [" + value + "]";
        std::optional<std::string> line = task->buildCommand(action.c_str(), QuoteFor::Shell);
        ASSERT_TRUE(line) << value;
        CommandWithTimeout cmd(line->c_str(), 20);
        ASSERT_EQ(cmd.runCommand(), 0) << *line;
        EXPECT_EQ(cmd.getRC(), 0) << *line;
        // An expanded $HOME or an executed $(id) would show up here as different output.
        EXPECT_EQ(std::string(cmd.getStdout()), "<" + value + ">\n<" + value + ">\n") << *line;
    }
    // Two double quotes: an empty value under quote="true", the two characters under
    // quote="doublequote".
    std::optional<std::string> line = task->buildCommand("KEY [\"\"] [\"\"]", QuoteFor::Shell);
    ASSERT_TRUE(line);
    CommandWithTimeout cmd(line->c_str(), 20);
    ASSERT_EQ(cmd.runCommand(), 0);
    EXPECT_STREQ(cmd.getStdout(), "<>\n<\"\">\n");
}

TEST(TaskElement, InstallationPathsAreReplacedInTheTemplateOnly) {
    // The paths come from this global map, so it must exist before a line is built for the shell.
    configMap = new ConfigMapAgent();
    setenv("BRENLOWHOME", "/opt/agent-home", 1); // read from the environment before the map is loaded
    auto task = makeTask("ls ${BRENLOWHOME}/bin $A$ $B$", {{"$A$", "${BRENLOWHOME}/x", "false", "[", "]"},
                                                            {"$B$", "d", kNone, "[", "]"}});
    // The default is the task's own text; a value is not.
    std::optional<std::string> line = task->buildCommand("KEY [] [${BRENLOWHOME}]", QuoteFor::Shell);
    ASSERT_TRUE(line);
    // $A$ is empty in the action, so its default is used and the path in it replaced. The same
    // text given as the value of $B$ is data: it keeps its name, and the backslash stops the shell
    // from expanding it.
    EXPECT_EQ(*line, "ls /opt/agent-home/bin /opt/agent-home/x \"\\${BRENLOWHOME}\"");
    // Handlers that run no shell get the line as written.
    EXPECT_EQ(task->buildCommand("KEY [] [v]", QuoteFor::Handler), "ls ${BRENLOWHOME}/bin ${BRENLOWHOME}/x \"v\"");
    delete configMap;
    // Cleared so that later tests do not meet a pointer to the deleted map.
    configMap = nullptr;
}

// The parameter object keeps the current value between calls, so an empty value must bring back
// the default "d" and not the "first" of the call before. setCurrentValue() holds until reset().
TEST(TaskElement, ValuesOfOneCallDoNotLeakIntoTheNext) {
    auto task = makeTask("c $A$", {{"$A$", "d", "false", "[", "]"}});
    EXPECT_EQ(task->buildCommand("KEY [first]", QuoteFor::Handler), "c first");
    EXPECT_EQ(task->buildCommand("KEY []", QuoteFor::Handler), "c d");
    TaskParameter *p = static_cast<TaskParameter *>(task->getParameterList().getCurrentElement());
    EXPECT_EQ(p->getParameterValue(), "d");
    p->setCurrentValue("v");
    EXPECT_EQ(p->getParameterValue(), "v");
    p->reset();
    EXPECT_EQ(p->getParameterValue(), "d");
}

// The name must start at the first character, in capitals, and be followed by the end, a blank or
// "[", which is why ADDCONFIGX and the name after a leading blank do not count.
TEST(ConfigUpdates, CommandNames) {
    struct Case {
        const char *command;
        bool isConfig;
    } cases[] = {{"ADDCONFIG", true},       {"ADDCONFIG [DB:a]", true}, {"ADDCONFIG[DB:a]", true},
                 {"ADDCONFIGX [DB]", false}, {"addconfig [DB]", false}, {"REMOVECONFIG [DB:a]", true},
                 {" ADDCONFIG [DB]", false}, {"", false}};
    for (const Case &c : cases) EXPECT_EQ(isConfigCommand(c.command), c.isConfig) << c.command;
    // Null tells the caller that this is no configuration command and must be run in another way.
    EXPECT_EQ(handleConfigUpdates("echo hello"), nullptr);
    for (const char *command : {"ADDCONFIG", "ADDCONFIG DB:a", "REMOVECONFIG  ", "ADDCONFIG [DB:a"}) {
        // The caller owns the status.
        std::unique_ptr<ConfigOpStatus> status(handleConfigUpdates(command));
        if (std::string(command) == "ADDCONFIG [DB:a") {
            // An argument that is never closed is dropped, but it was counted.
            ASSERT_NE(status, nullptr);
            EXPECT_NE(status->code, CONFIG_TASK_NO_ARGUMENTS);
            continue;
        }
        ASSERT_NE(status, nullptr) << command;
        EXPECT_EQ(status->code, CONFIG_TASK_NO_ARGUMENTS) << command;
        EXPECT_STREQ(status->message, "No command arguments were specified.");
    }
}

// The first bracket gives the section name and, after its first colon, the id; the other brackets
// are items. Blanks are cut at the ends but kept inside, and text between brackets is skipped.
// Inner brackets are counted, so [LIST=[1,2]] is one item, while "[open" never closes and is
// dropped. "[DB:]" has an empty id, which counts as having none.
TEST(ConfigUpdates, Arguments) {
    struct Case {
        const char *text;
        const char *name;
        std::optional<std::string> id;
        std::vector<std::string> items;
    } cases[] = {
        {" [DB:one] [HOST=h] [PORT=1]", "DB", "one", {"HOST=h", "PORT=1"}},
        {"[DB:] [HOST=h]", "DB", std::nullopt, {"HOST=h"}},
        {"[MAIN] [A=1]", "MAIN", std::nullopt, {"A=1"}},
        {"[ DB : my id ] [ NAME = x y ]", "DB", "my id", {"NAME = x y"}},
        {"[DB:a] [LIST=[1,2]] junk [B=c:d]", "DB", "a", {"LIST=[1,2]", "B=c:d"}},
        {"[DB:a[b]] [X=1] [open", "DB", "a[b]", {"X=1"}},
    };
    for (const Case &c : cases) {
        ConfigCommandArguments args = parseConfigArguments(c.text);
        EXPECT_EQ(args.sectionName, c.name) << c.text;
        EXPECT_EQ(args.hasSectionId ? std::optional<std::string>(args.sectionId) : std::nullopt, c.id) << c.text;
        EXPECT_EQ(args.items, c.items) << c.text;
    }
}

// Every item loses its value, not only passwords, as HOST=h shows; an item without "=" is hidden
// whole, since nothing tells a name from a value in it. The section stays readable, and a command
// that is not a configuration command is left unchanged.
TEST(ConfigUpdates, MaskedForTraces) {
    EXPECT_EQ(maskConfigCommand("ADDCONFIG [DB:one] [HOST=h] [PASSWORD=s3cret] [NOEQUALS]"),
              "ADDCONFIG [DB:one] [HOST=****] [PASSWORD=****] [****]");
    EXPECT_EQ(maskConfigCommand("REMOVECONFIG [DB:one] [PASSWORD=x]"), "REMOVECONFIG [DB:one] [PASSWORD=****]");
    EXPECT_EQ(maskConfigCommand("echo PASSWORD=x"), "echo PASSWORD=x");
}

} // namespace
