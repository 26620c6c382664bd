/*
 * Sends commands through executeTaskRequest() and checks the name, message, codes and lists that
 * come back. A command may go to a registered handler, to a task defined in the library, or, when
 * neither matches, to the shell. Settings come from environment variables and handlers sit in a
 * registry outside the library object, so both outlive a test: each test that sets one takes it
 * back at its end. run() copies a result into a TaskOutcome, which the tests then compare.
 */
#include "tasklibrary.h"

#include "configfile.h"
#include "list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Unset gives 20. Any value below 10 is raised to 10, and so is text that is no number: "5" and
// "abc" both give 10, while "11" stays 11.
TEST(TaskLibrary, ActionTimeoutFromTheEnvironment) {
    struct Case {
        const char *value; // null: unset
        int timeout;
    } cases[] = {{nullptr, 20}, {"5", 10}, {"10", 10}, {"abc", 10}, {"11", 11}, {"45", 45}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("VEV_DP_ACTION_TIMEOUT", c.value, 1);
        else
            unsetenv("VEV_DP_ACTION_TIMEOUT");
        // Built anew for each case, after the variable is set, so the setting is in place whenever
        // the library reads it.
        TaskLibrary library("AFX");
        EXPECT_EQ(library.getActionTimeout(), c.timeout) << (c.value ? c.value : "unset");
    }
    unsetenv("VEV_DP_ACTION_TIMEOUT");
}

// A null list gives an empty vector, the same as a list without entries. The strings are copied,
// so the result stays valid after the list is freed.
std::vector<std::string> texts(List *list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < list->getCount(); ++i) out.emplace_back(static_cast<const char *>(list->get(i)));
    return out;
}

struct TaskOutcome {
    std::string name;
    std::string message;
    int code;
    int appRc;
    std::vector<std::string> instances, output;
};

// The outcome must be filled before freeTaskLists(), which releases the lists that texts() reads.
// A key or type left out goes to the library as null.
TaskOutcome run(TaskLibrary &library, const char *command, const char *key = nullptr, const char *type = nullptr) {
    std::unique_ptr<TaskResult> result(library.executeTaskRequest(command, "host:K07", key, type, "alice", 1));
    TaskOutcome o{result->getTaskName(), result->getTaskMessage(), result->getTaskReturnCode(),
              result->getApplicationReturnCode(), texts(result->getTaskInstances()), texts(result->getTaskOutput())};
    result->freeTaskLists();
    return o;
}

class TaskLibraryRun : public ::testing::Test {
protected:
    // Settings left in the environment by the caller of the tests, or by a test that stopped at a
    // failed ASSERT, would change the results, so they are removed before the library is built.
    void SetUp() override {
        unsetenv("VEV_DP_ACTION_TIMEOUT");
        unsetenv("VEV_ACTION_SINGLE_EVENT");
        unsetenv("VEV_ACTION_OUTPUT_LINE_LIMIT");
        library_ = std::make_unique<TaskLibrary>("AFX");
    }
    // Codes and parameters are added before the task is handed to the library; the test does not
    // free any of them itself.
    void addTask(const char *friendly, const char *key, const char *command,
                 std::vector<ReturnCodeListElement *> codes = {}, std::vector<TaskParameter *> params = {}) {
        auto *task = new TaskElement(friendly, key, command);
        for (auto *c : codes) task->addReturnCode(c);
        for (auto *p : params) task->addTaskParameter(p);
        library_->addTaskElement(task);
    }
    std::unique_ptr<TaskLibrary> library_;
};

TEST_F(TaskLibraryRun, CommandsThatMatchNoTaskRunThroughTheShell) {
    // code is the task's own result, 0 for success and 2 for a failure, while appRc is the status
    // of the command. Status 10 is the exception: it is reported as 0 in both, and the output
    // "ignored" is dropped. A command ended by a signal has 128 plus the signal's number, so
    // SIGKILL (9) gives 137.
    struct Case {
        const char *command;
        int code;
        const char *message;
        int appRc;
        std::vector<std::string> output;
    } cases[] = {
        {"exit 0", 0, "", 0, {}},
        // A failure's message says why: the status and the command's own error output
        // (a trailing * ends a message the shell words).
        {"exit 1", 2, "Error running command: the command ended with status 1", 1, {}},
        {"echo out; echo 'bad thing' >&2; exit 4", 2, "Error running command: the command ended with status 4: bad thing",
         4, {"out"}},
        {"printf 'a\\nb\\n\\nc'", 0, "", 0, {"a", "b", "", "c"}},
        // 10: the command found nothing to report.
        {"echo ignored; exit 10", 0, "", 0, {}},
        {"kill -KILL $$", 2, "Error running command: the command ended with status 137 (ended by SIGKILL)", 137, {}},
        {"no_such_command_in_path_x", 2,
         "Error running command: the command ended with status 127 (no such command; check its name and PATH): *", 127,
         {}},
    };
    for (const Case &c : cases) {
        TaskOutcome o = run(*library_, c.command);
        EXPECT_EQ(o.name, c.command);
        EXPECT_EQ(o.code, c.code) << c.command;
        const std::string expected = c.message;
        // Only the start is compared here, because the rest is worded by the shell and differs
        // between shells; that the rest names the command is checked on its own.
        if (!expected.empty() && expected.back() == '*') {
            EXPECT_EQ(o.message.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << c.command << ": " << o.message;
            EXPECT_NE(o.message.find("no_such_command_in_path_x"), std::string::npos) << o.message;
        } else {
            EXPECT_EQ(o.message, expected) << c.command;
        }
        EXPECT_EQ(o.appRc, c.appRc) << c.command;
        EXPECT_EQ(o.output, c.output) << c.command;
        // Instances number the output lines from 1, one for each line. "a\nb\n\nc" gives 1 to 4:
        // the empty line counts, and so does the last one without a line end.
        std::vector<std::string> numbers;
        for (size_t i = 1; i <= c.output.size(); ++i) numbers.push_back(std::to_string(i));
        EXPECT_EQ(o.instances, numbers) << c.command;
    }
}

TEST_F(TaskLibraryRun, SingleEventJoinsTheLines) {
    // An empty value is enough to turn this on. The library already exists at this point, so the
    // setting has to be read when a command runs.
    setenv("VEV_ACTION_SINGLE_EVENT", "", 1);
    TaskOutcome o = run(*library_, "printf 'x\\ny\\nz\\n'");
    // The single instance is the number of lines, not an index, and the output keeps its line
    // ends. A command that prints nothing still gives one entry, with count 0 and empty text,
    // where the normal form gives two empty lists.
    EXPECT_EQ(o.instances, std::vector<std::string>{"3"});
    EXPECT_EQ(o.output, std::vector<std::string>{"x\ny\nz\n"});
    o = run(*library_, "true");
    EXPECT_EQ(o.instances, std::vector<std::string>{"0"});
    EXPECT_EQ(o.output, std::vector<std::string>{""});
    unsetenv("VEV_ACTION_SINGLE_EVENT");
}

TEST(TaskLibrary, OutputLineLimitFromTheEnvironment) {
    // The whole text must be a number above 0; otherwise the default applies, so "12x" and " 12"
    // are not read as 12. The largest limit taken is 2147483646, because limit + 1 must still fit
    // in an int.
    struct Case {
        const char *value; // null: unset
        int limit;
    } cases[] = {{nullptr, TaskLibrary::defaultOutputLineLimit},
                 {"1", 1},
                 {"20000", 20000},
                 {"0", TaskLibrary::defaultOutputLineLimit},
                 {"-3", TaskLibrary::defaultOutputLineLimit},
                 {"", TaskLibrary::defaultOutputLineLimit},
                 {"12x", TaskLibrary::defaultOutputLineLimit},
                 {" 12", TaskLibrary::defaultOutputLineLimit},
                 {"2147483646", 2147483646},
                 // The entry past the limit is numbered limit + 1.
                 {"2147483647", TaskLibrary::defaultOutputLineLimit},
                 {"99999999999999999999", TaskLibrary::defaultOutputLineLimit}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("VEV_ACTION_OUTPUT_LINE_LIMIT", c.value, 1);
        else
            unsetenv("VEV_ACTION_OUTPUT_LINE_LIMIT");
        EXPECT_EQ(TaskLibrary::outputLineLimitSetting(), c.limit) << (c.value ? c.value : "unset");
    }
    unsetenv("VEV_ACTION_OUTPUT_LINE_LIMIT");
}

// Past the line limit the lines are only counted; one entry more names how many were left
// out.  The one entry of VEV_ACTION_SINGLE_EVENT holds every line whatever the limit.
TEST_F(TaskLibraryRun, OutputPastTheLineLimitIsCounted) {
    // Set after SetUp() has built the library: like the single event setting, the limit takes
    // effect for the next command.
    setenv("VEV_ACTION_OUTPUT_LINE_LIMIT", "3", 1);
    // With a limit of 3, "seq 3" fits and gets no note. "seq 4" has one line too many and gives
    // four entries, three lines and the note. For "seq 100000" the note counts 100000 - 3 = 99997
    // lines left out.
    struct Case {
        const char *command;
        bool singleEvent;
        std::vector<std::string> instances, output;
    } cases[] = {
        {"true", false, {}, {}},
        {"seq 3", false, {"1", "2", "3"}, {"1", "2", "3"}},
        {"seq 4", false, {"1", "2", "3", "4"}, {"1", "2", "3", "Output cut at 3 lines: 1 of 4 lines left out"}},
        {"seq 100000", false,
         {"1", "2", "3", "4"}, {"1", "2", "3", "Output cut at 3 lines: 99997 of 100000 lines left out"}},
        // Empty lines count as lines.
        {"printf 'a\\n\\n\\n\\nb\\n'", false,
         {"1", "2", "3", "4"}, {"a", "", "", "Output cut at 3 lines: 2 of 5 lines left out"}},
        {"seq 5", true, {"5"}, {"1\n2\n3\n4\n5\n"}},
    };
    for (const Case &c : cases) {
        if (c.singleEvent)
            setenv("VEV_ACTION_SINGLE_EVENT", "", 1);
        else
            unsetenv("VEV_ACTION_SINGLE_EVENT");
        TaskOutcome o = run(*library_, c.command);
        EXPECT_EQ(o.code, 0) << c.command;
        EXPECT_EQ(o.instances, c.instances) << c.command;
        EXPECT_EQ(o.output, c.output) << c.command;
    }
    unsetenv("VEV_ACTION_SINGLE_EVENT");
    unsetenv("VEV_ACTION_OUTPUT_LINE_LIMIT");
}

// A client's handler fills the lists itself: what it gave past the line limit is cut the same
// way.
class ManyLinesHandler final : public TaskHandler {
public:
    // Set by the test before each run: the number of entries to give.
    int lines = 0;
    int handleTaskRequest(TaskRequestInfo, List *instances, List *output) override {
        for (int i = 1; i <= lines; ++i) {
            // Both lists get an entry for each line, so they stay in step. The entries are heap
            // copies, because the strings built here are gone after the statement.
            instances->add(strdup(std::to_string(i).c_str()));
            output->add(strdup(("line " + std::to_string(i)).c_str()));
        }
        return 0;
    }
};

TEST_F(TaskLibraryRun, AClientHandlersEntriesStopAtTheLineLimit) {
    setenv("VEV_ACTION_OUTPUT_LINE_LIMIT", "3", 1);
    ManyLinesHandler handler;
    // The registry keeps a pointer to this local object, so the handler must be taken out again
    // before the test returns.
    registerTaskHandler("MANY_LINES", &handler);
    // The cut can first be seen at 5 entries: three stay, the fourth becomes the note, and 5 - 3 =
    // 2 are reported as left out.
    struct Case {
        int lines;
        std::vector<std::string> instances, output;
    } cases[] = {
        {0, {}, {}},
        {3, {"1", "2", "3"}, {"line 1", "line 2", "line 3"}},
        // limit + 1 entries may already be a cut output with its note: left as it is.
        {4, {"1", "2", "3", "4"}, {"line 1", "line 2", "line 3", "line 4"}},
        {5, {"1", "2", "3", "4"}, {"line 1", "line 2", "line 3", "Output cut at 3 lines: 2 of 5 lines left out"}},
        {50000, {"1", "2", "3", "4"},
         {"line 1", "line 2", "line 3", "Output cut at 3 lines: 49997 of 50000 lines left out"}},
    };
    for (const Case &c : cases) {
        handler.lines = c.lines;
        TaskOutcome o = run(*library_, "MANY_LINES go");
        EXPECT_EQ(o.instances, c.instances) << c.lines;
        EXPECT_EQ(o.output, c.output) << c.lines;
    }
    registerTaskHandler("MANY_LINES", nullptr);
    unsetenv("VEV_ACTION_OUTPUT_LINE_LIMIT");
}

TEST_F(TaskLibraryRun, TasksMapTheirReturnCodes) {
    // The severity chosen by the return code decides the task's code: status 0 maps to OK and
    // gives 0, status 1 maps to WARNING and gives 3. The text beside it becomes the message.
    addTask("Check_File", "CHECKFILE", "test -e $P$",
            {new ReturnCodeListElement("0", "exists", "OK"), new ReturnCodeListElement("1", "missing", "WARNING")},
            {new TaskParameter("$P$", "/", nullptr, "[", "]", nullptr)});
    // Takes two values, so that an action with only one cannot be turned into a command line.
    addTask("Broken", "BROKEN", "echo $A$ $B$", {},
            {new TaskParameter("$A$", "a", nullptr, "[", "]", nullptr),
             new TaskParameter("$B$", "b", nullptr, "[", "]", nullptr)});
    addTask("Elsewhere", "ELSEWHERE", "<task not defined for interp>");
    addTask("Config", "CONFIGTASK", "ADDCONFIG");
    // An appRc of -1 marks a command that was not run at all. "checkfile" shows that a task's key
    // is matched whatever its case, and the reported name is the friendly one, not the key. The
    // message for BROKEN builds its hint from the parameter names without their dollar signs. For
    // CONFIGTASK, appRc carries the configuration status instead of a shell status.
    struct Case {
        const char *command;
        const char *name;
        int code;
        const char *message;
        int appRc;
    } cases[] = {
        {"CHECKFILE [/]", "Check_File", 0, "exists", 0},
        {"checkfile [/no/such/file/here]", "Check_File", 3, "missing", 1},
        {"BROKEN [only one]", "Broken",  2,
         "YMM9999E There was an internal error with the task request.  The task will not be run.  The command gives "
         "fewer parameters than the task takes; write it as BROKEN [A] [B]", -1},
        {"ELSEWHERE", "Elsewhere", 2,
         "YMM9998E This task is not supported on this platform.  The task will not be run.", -1},
        // A task whose line is a configuration command does not run it through the shell.
        {"CONFIGTASK", "Config", 2, "Error running command", CONFIG_TASK_NO_ARGUMENTS},
    };
    for (const Case &c : cases) {
        TaskOutcome o = run(*library_, c.command);
        EXPECT_EQ(o.name, c.name) << c.command;
        EXPECT_EQ(o.code, c.code) << c.command;
        EXPECT_EQ(o.message, c.message) << c.command;
        EXPECT_EQ(o.appRc, c.appRc) << c.command;
    }
}

TEST_F(TaskLibraryRun, TheActionLogIsInTheCommandsEnvironmentOnly) {
    // Removed first, so that a value seen by the command can only come from the library.
    unsetenv("TASKLOGNAME");
    TaskOutcome o = run(*library_, "printenv TASKLOGNAME");
    // printenv prints nothing when the variable is not set, so this stops the test before the
    // first entry is read.
    ASSERT_EQ(o.output.size(), 1u);
    EXPECT_NE(o.output[0].find("printenv"), std::string::npos) << o.output[0];
    EXPECT_EQ(o.output[0].substr(o.output[0].size() - 4), ".log");
    // The variable belongs to the started command; the test's own process must not gain it.
    EXPECT_EQ(getenv("TASKLOGNAME"), nullptr);
}

class RecordingTaskHandler : public TaskHandler {
public:
    // Copies the request into strings, so that the test can look at it after the call. Null
    // pointers become "<null>", because a std::string must not be built from null and the test can
    // then tell null from empty.
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override {
        ++calls;
        name = info.name;
        command = info.command;
        target = info.targetName ? info.targetName : "";
        key = info.subnodeKey ? info.subnodeKey : "<null>";
        user = info.user ? info.user : "<null>";
        timeout = info.timeout;
        instances->add(strdup("one"));
        output->add(strdup(("ran " + command).c_str()));
        return rc;
    }
    int calls = 0;
    // What the handler returns; a test changes it to play a failure.
    int rc = 0;
    std::string name, command, target, key, user;
    int timeout = 0;
};

TEST_F(TaskLibraryRun, HandlersByExactNameThenPrefix) {
    RecordingTaskHandler exact, prefix, ssh;
    // The third argument names a prefix to remove; null here, as this call only adds one.
    registerTaskHandlerPrefix("JMX_", &prefix, nullptr);
    registerTaskHandler("JMX_EXACT", &exact);
    registerTaskHandler("SSHEXEC", &ssh);

    // This name fits both the exact entry and the prefix, and the exact one must win. The handler
    // gets the full command, with its first word as the name, and the default time-out of 20,
    // since SetUp() removed the setting.
    TaskOutcome o = run(*library_, "JMX_EXACT a b", "key1", "TYPE");
    EXPECT_EQ(exact.calls, 1);
    EXPECT_EQ(exact.command, "JMX_EXACT a b");
    EXPECT_EQ(exact.name, "JMX_EXACT");
    EXPECT_EQ(exact.target, "host:K07");
    EXPECT_EQ(exact.key, "key1");
    EXPECT_EQ(exact.user, "alice");
    EXPECT_EQ(exact.timeout, 20);
    EXPECT_EQ(o.output, std::vector<std::string>{"ran JMX_EXACT a b"});

    run(*library_, "JMX_OTHER x");
    // A count of 1 also shows that JMX_EXACT did not reach the prefix handler before.
    EXPECT_EQ(prefix.calls, 1);
    EXPECT_EQ(prefix.name, "JMX_OTHER");
    run(*library_, "jmx_other x"); // case is respected: the shell runs it
    EXPECT_EQ(prefix.calls, 1);

    // The remote command keeps its leading blank.
    run(*library_, "SSHEXEC uname -a");
    EXPECT_EQ(ssh.calls, 1);
    // Unlike the JMX_ handlers, this one gets only what follows the name.
    EXPECT_EQ(ssh.command, " uname -a");

    // -2 before the time-out (too many commands running): a plain error.
    prefix.rc = -2;
    o = run(*library_, "JMX_OTHER y");
    // The handler has added output, but its return code alone decides: the task fails with 2 and
    // the message carries no detail.
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.message, "Error running command");

    // The handlers are local objects, so their entries must go before the test returns. The
    // lookups below confirm that neither the prefix nor the exact name still leads to one.
    registerTaskHandlerPrefix(nullptr, nullptr, "JMX_");
    registerTaskHandler("JMX_EXACT", nullptr);
    registerTaskHandler("SSHEXEC", nullptr);
    EXPECT_EQ(findTaskHandler("JMX_OTHER"), nullptr);
    EXPECT_EQ(findTaskHandler("JMX_EXACT"), nullptr);
}

} // namespace
