/*
 * Checks how the agent's own trace settings become the settings of its child processes, where
 * action logs are placed, and which variable names are refused for a child. The module reads and
 * writes the real process environment and keeps the parsed parts in globals, so the ChildEnv
 * fixture clears both around each test. The larger tests are tables: each row sets the input
 * variables, calls the module once or twice and compares the environment afterwards. Helper
 * functions for substitution, key lookup and trimming have tables of their own, and one test runs
 * child starts from several threads. The last test needs no fixture.
 */
#include "childenv.h"

#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// clear() unsets exactly these names. A variable that a new test sets must be added here, or its
// value leaks into later tests.
const char *const kVariables[] = {"YWN_TRC1", "YWN_TRC1_LOG", "YWN_VARPREFIX", "ZVAFX_LOG_PATH",
                                  "VEV_ACTION_LOG_APPEND_TIMESTAMP", "TASKLOGNAME",
                                  "CHILDENV_T_A", "CHILDENV_T_B", "CHILDENV_T_C"};

std::string env(const char *name) {
    const char *v = SVC1_GetEnv(name, nullptr);
    // The marker keeps an unset variable apart from one set to an empty string, which some rows
    // expect for YWN_TRC1. It also avoids building a std::string from null.
    return v ? v : "(unset)";
}

// Each test starts from an environment without the variables and a fresh module state.
class ChildEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Both halves are needed: the module goes on using the specification it read earlier, so
    // unsetting the variables alone would leave the previous row's folder and limits in effect.
    static void clear() {
        for (const char *v : kVariables) unsetenv(v);
        resetChildEnvForTest();
    }
    // A null value unsets the variable, so a null column in a table means "not in the
    // environment", not "empty".
    static void set(const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// For the name myhost_r2_cdpagent_4f00aa01-.log the part myhost_r2_ stays and the rest turns into
// placeholders for the child's task and start time. Keys missing from the specification get
// COUNT=03, PRESERVE=0, LIMIT=1 and MAXFILES=10. Without a "-." in the name, or without any folder
// to use, the child gets the bare placeholders and none of these settings.
TEST_F(ChildEnv, ChildTraceLogFollowsTheAgentsLog) {
    // Not every row follows from cutting the last two "_" parts: a_cdpagent_x_cdpagent_1 keeps
    // a_cdpagent_, not a_cdpagent_x_. The rows on redirection and ZVAFX_LOG_PATH apply when
    // YWN_TRC1_LOG is unset, and the redirection wins when both are present.
    struct Case {
        const char *what;
        const char *trc1;      // YWN_TRC1 of the agent, null: unset
        const char *log;       // YWN_TRC1_LOG of the agent
        const char *prefix;    // YWN_VARPREFIX
        const char *logPath;   // ZVAFX_LOG_PATH
        const char *childLog;  // the child's YWN_TRC1_LOG
        const char *childTrc1; // the child's YWN_TRC1
        const char *dir;       // getLogPath afterwards
    } cases[] = {
        {"agent's own log name with settings", "ERROR", "/logs/myhost_r2_cdpagent_4f00aa01-.log LIMIT=5 MAXFILES=4",
         nullptr, nullptr,
         "/logs/myhost_r2_$(systask)_$(sysutcstart)-.log INVENTORY=/logs/myhost_r2_$(systask).inv"
         " COUNT=03 PRESERVE=0 LIMIT=5 MAXFILES=4",
         "ERROR", "/logs"},
        {"no '-.' in the log specification", "ERROR", "/logs/agent.log LIMIT=5", nullptr, nullptr,
         "$(systask)_$(sysutcstart)-.log INVENTORY=$(systask).inv", "ERROR", ""},
        {"keys in any case, with blanks, never inside the path", nullptr,
         "/logs/LIMIT=9/COUNT/myhost_r2_cdpagent_1-.log count = 7 limit=6 MaxFiles =2", nullptr,
         nullptr,
         "/logs/LIMIT=9/COUNT/myhost_r2_$(systask)_$(sysutcstart)-.log"
         " INVENTORY=/logs/LIMIT=9/COUNT/myhost_r2_$(systask).inv COUNT=7 PRESERVE=0 LIMIT=6"
         " MAXFILES=2",
         "", "/logs/LIMIT=9/COUNT"},
        {"path keeps its case", nullptr, "/Logs/Host_R2_cdpagent_1-.log", nullptr, nullptr,
         "/Logs/Host_R2_$(systask)_$(sysutcstart)-.log INVENTORY=/Logs/Host_R2_$(systask).inv"
         " COUNT=03 PRESERVE=0 LIMIT=1 MAXFILES=10",
         "", "/Logs"},
        {"backslash folder", nullptr, "C:\\logs\\host_r2_cdpagent_1-.log", nullptr, nullptr,
         "C:\\logs\\host_r2_$(systask)_$(sysutcstart)-.log INVENTORY=C:\\logs\\host_r2_$(systask).inv"
         " COUNT=03 PRESERVE=0 LIMIT=1 MAXFILES=10",
         "", "C:\\logs"},
        {"quoted folder with a blank; a key inside the quotes is not a key", nullptr,
         "\"/my LIMIT=3 logs/host_r2_cdpagent_1-.log\" LIMIT=2", nullptr, nullptr,
         "\"/my LIMIT=3 logs/host_r2_$(systask)_$(sysutcstart)-.log\""
         " INVENTORY=\"/my LIMIT=3 logs/host_r2_$(systask).inv\" COUNT=03 PRESERVE=0 LIMIT=2"
         " MAXFILES=10",
         "", "\"/my LIMIT=3 logs"},
        {"program name repeated in the base", nullptr, "/l/a_cdpagent_x_cdpagent_1-.log", nullptr,
         nullptr,
         "/l/a_cdpagent_$(systask)_$(sysutcstart)-.log INVENTORY=/l/a_cdpagent_$(systask).inv"
         " COUNT=03 PRESERVE=0 LIMIT=1 MAXFILES=10",
         "", "/l"},
        {"base without a second '_'", nullptr, "/l/ab_1-.log", nullptr, nullptr,
         "/l/$(systask)_$(sysutcstart)-.log INVENTORY=/l/$(systask).inv COUNT=03 PRESERVE=0"
         " LIMIT=1 MAXFILES=10",
         "", "/l"},
        {"own prefix", nullptr, "/logs/h_r2_cdpagent_1-.log", "%", nullptr,
         "/logs/h_r2_%(systask)_%(sysutcstart)-.log INVENTORY=/logs/h_r2_%(systask).inv"
         " COUNT=03 PRESERVE=0 LIMIT=1 MAXFILES=10",
         "", "/logs"},
        {"no log specification, no redirection: ZVAFX_LOG_PATH", "ERROR STATE", nullptr, nullptr,
         "/var/zlog",
         "/var/zlog/$(systask)_$(sysutcstart)-.log INVENTORY=/var/zlog/$(systask).inv COUNT=03"
         " PRESERVE=0 LIMIT=1 MAXFILES=10",
         "ERROR STATE", "/var/zlog"},
        {"no log specification, no redirection, no ZVAFX_LOG_PATH", "ERROR", nullptr, nullptr,
         nullptr, "$(systask)_$(sysutcstart)-.log INVENTORY=$(systask).inv", "ERROR", ""},
        {"redirection: its folder, variables substituted; the child loses the redirection",
         "ERROR FLOW >  |CHILDENV_T_A|/agent.log \r\n", nullptr, nullptr, "/ignored",
         "/tmp/cea/$(systask)_$(sysutcstart)-.log INVENTORY=/tmp/cea/$(systask).inv COUNT=03"
         " PRESERVE=0 LIMIT=1 MAXFILES=10",
         "ERROR FLOW", "/tmp/cea"},
        {"redirection to a bare file name: no folder", "ERROR > agent.log", nullptr, nullptr,
         nullptr, "$(systask)_$(sysutcstart)-.log INVENTORY=$(systask).inv", "ERROR", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one process, so each must begin clean; the fixture's own clearing runs
        // just once per test, not per row.
        clear();
        set("CHILDENV_T_A", "/tmp/cea");
        set("YWN_TRC1", c.trc1);
        set("YWN_TRC1_LOG", c.log);
        set("YWN_VARPREFIX", c.prefix);
        set("ZVAFX_LOG_PATH", c.logPath);
        setYwnTrc1EnvironmentVariable(nullptr);
        EXPECT_EQ(env("YWN_TRC1_LOG"), c.childLog);
        EXPECT_EQ(env("YWN_TRC1"), c.childTrc1);
        // An unset prefix is filled in with "$", so the variable is present afterwards in each
        // row.
        EXPECT_EQ(env("YWN_VARPREFIX"), c.prefix ? c.prefix : "$");
        // The folder comes back without a trailing separator, and with its opening quote when the
        // specification was quoted.
        EXPECT_EQ(getLogPath(), c.dir);
        // The agent's environment now holds the child's form; deriving again from it gives
        // the same child settings.
        setYwnTrc1EnvironmentVariable(nullptr);
        // The result must be stable, because a later child start reads what this one wrote. If the
        // placeholders were not recognised as the old name parts, the name would grow with each
        // start.
        EXPECT_EQ(env("YWN_TRC1_LOG"), c.childLog) << "second derivation";
        EXPECT_EQ(env("YWN_TRC1"), c.childTrc1) << "second derivation";
    }
}

// Looks at the parsed parts themselves, which the environment shows only in joined form. The base
// name keeps its trailing "_", so a task name can be appended directly, and COUNT is absent from
// the input and shows its default 03.
TEST_F(ChildEnv, ModuleStateOfTheAgentsOwnLogName) {
    set("YWN_TRC1_LOG", "/logs/myhost_r2_cdpagent_4f00aa01-.log LIMIT=5 MAXFILES=4");
    setYwnTrc1EnvironmentVariable(nullptr);
    // These globals belong to the module and change with each derivation, so they are read under
    // its lock.
    std::lock_guard<std::recursive_mutex> guard(childEnvLock());
    EXPECT_EQ(trc1_path_name, "/logs");
    EXPECT_EQ(trc1_base_name, "myhost_r2_");
    EXPECT_EQ(trc1_path_separator, "/");
    EXPECT_EQ(trc1_limit, "5");
    EXPECT_EQ(trc1_maxfiles, "4");
    EXPECT_EQ(trc1_count, "03");
}

// The file name is folder, separator, kept base, task and ".log", with "_" and the stamp before
// ".log" when the append variable is y, Y, yes or YES. In the task name each slash or backslash
// becomes "_", and so does each dot of a ".." pair. Pairs are taken from the left: "...b" becomes
// "__.b", while the single dot in cron.d stays.
TEST_F(ChildEnv, ActionLogPath) {
    struct Case {
        const char *what;
        const char *log;    // YWN_TRC1_LOG
        const char *append; // VEV_ACTION_LOG_APPEND_TIMESTAMP
        const char *task;
        const char *path;
    } cases[] = {
        {"plain", "/logs/myhost_r2_cdpagent_4f00aa01-.log", nullptr, "restart",
         "/logs/myhost_r2_restart.log"},
        {"stamp with y", "/logs/myhost_r2_cdpagent_4f00aa01-.log", "y", "restart",
         "/logs/myhost_r2_restart_664F1A2B.log"},
        {"stamp with YES", "/logs/myhost_r2_cdpagent_4f00aa01-.log", "YES", "t", "/logs/myhost_r2_t_664F1A2B.log"},
        {"stamp with yes", "/logs/myhost_r2_cdpagent_4f00aa01-.log", "yes", "t", "/logs/myhost_r2_t_664F1A2B.log"},
        {"stamp with Y", "/logs/myhost_r2_cdpagent_4f00aa01-.log", "Y", "t", "/logs/myhost_r2_t_664F1A2B.log"},
        {"Yes is not one of the words", "/logs/myhost_r2_cdpagent_4f00aa01-.log", "Yes", "t",
         "/logs/myhost_r2_t.log"},
        {"backslash folder", "D:\\l\\h_r2_cdpagent_1-.log", nullptr, "t", "D:\\l\\h_r2_t.log"},
        {"no folder", "/logs/agent.log", nullptr, "t", "t.log"},
        {"task climbing out", "/logs/myhost_r2_cdpagent_4f00aa01-.log", nullptr,
         "../../etc/cron.d/x", "/logs/myhost_r2_______etc_cron.d_x.log"},
        {"task with backslashes and dots", "/logs/myhost_r2_cdpagent_4f00aa01-.log", nullptr,
         "..\\a\\...b", "/logs/myhost_r2____a___.b.log"},
        {"task exactly ..", "/logs/a_b_c-.log", nullptr, "..", "/logs/a___.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        set("YWN_TRC1_LOG", c.log);
        set("VEV_ACTION_LOG_APPEND_TIMESTAMP", c.append);
        // The stamp is passed in each row, so the rows without it in their path prove that the
        // variable decides, not the argument.
        setEnvVarForBat("TASKLOGNAME", c.task, "664F1A2B");
        std::string path = env("TASKLOGNAME");
        EXPECT_EQ(path, c.path);
        // Whatever the task name, the file lies directly in the log folder.
        std::string dir = getLogPath();
        // A specification without "-." gives no folder, and the path is then a bare file name with
        // nothing to compare here.
        if (!dir.empty()) {
            EXPECT_EQ(path.substr(0, dir.size() + 1), dir + trc1_path_separator);
            // The search starts just past the folder's separator, so one more separator of either
            // kind would mean a subfolder.
            EXPECT_EQ(path.find_first_of("/\\", dir.size() + 1), std::string::npos);
        }
        EXPECT_EQ(path.find(".."), std::string::npos);
    }
}

// The mixed-case folder and base would expose any upper-casing done for the key search that found
// its way into the stored path. The stamps passed in do not appear in the names, because the
// append variable is unset.
TEST_F(ChildEnv, ActionLogKeepsThePathsCaseWhenTheSpecificationIsNotReadAgain) {
    set("YWN_TRC1_LOG", "/Logs/Host_R2_cdpagent_1-.log LIMIT=5");
    setEnvVarForBat("TASKLOGNAME", "one", "00000001");
    EXPECT_EQ(env("TASKLOGNAME"), "/Logs/Host_R2_one.log");
    unsetenv("YWN_TRC1_LOG"); // the module works on the value it read before
    setEnvVarForBat("TASKLOGNAME", "two", "00000002");
    EXPECT_EQ(env("TASKLOGNAME"), "/Logs/Host_R2_two.log");
    // This variant returns the path itself instead of storing it under a variable name chosen by
    // the caller.
    EXPECT_EQ(setTaskLogEnvVarsForBat("three", "3"), "/Logs/Host_R2_three.log");
}

TEST_F(ChildEnv, SubstituteVariableDelimiter) {
    set("CHILDENV_T_A", "va");
    set("CHILDENV_T_B", "vb");
    set("CHILDENV_T_C", "p|CHILDENV_T_A|q");
    // An unknown name is left as it stands but uses up both of its bars. In
    // |CHILDENV_UNSET_Z|CHILDENV_T_A| the middle bar is therefore spent, the last one has no
    // partner, and CHILDENV_T_A is not replaced although it is set.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"|CHILDENV_T_A|/|CHILDENV_T_B|", "va/vb"},
        {"x|CHILDENV_UNSET_Z|y", "x|CHILDENV_UNSET_Z|y"},
        {"|CHILDENV_UNSET_Z|CHILDENV_T_A|", "|CHILDENV_UNSET_Z|CHILDENV_T_A|"},
        {"|CHILDENV_T_A||CHILDENV_T_B|", "vavb"},
        {"a|CHILDENV_T_A", "a|CHILDENV_T_A"},
        {"|CHILDENV_T_A| and |lonely", "va and |lonely"},
        {"||", "||"},
        // The scan goes on after an inserted value: bars in it are not read again.
        {"|CHILDENV_T_C|", "p|CHILDENV_T_A|q"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(substituteVariableDelimiter(c.in), c.out) << c.in;
}

// A key counts only as a whole word at the start or after a blank, outside quotes, and followed by
// "=" with optional blanks around it. So LIMITS=9 does not answer for LIMIT, and neither does
// /l/LIMIT=9/x-.log. Repeated "=" signs are skipped, as in Limit==7. An absent key and a key
// without a value both give an empty string.
TEST_F(ChildEnv, ParseValue) {
    struct Case {
        const char *spec;
        const char *name;
        const char *value;
    } cases[] = {
        {"/l/x-.log LIMIT=5 MAXFILES=4", "LIMIT", "5"},
        {"/l/x-.log LIMIT=5 MAXFILES=4", "MAXFILES", "4"},
        {"/l/x-.log LIMIT=5 MAXFILES=4", "COUNT", ""},
        {"/l/x-.log limit = 5", "LIMIT", "5"},
        {"/l/x-.log\tLimit==7\tCOUNT=2", "LIMIT", "7"},
        {"/l/LIMIT=9/x-.log", "LIMIT", ""},
        {"/l/x-.log LIMITS=9 LIMIT=3", "LIMIT", "3"},
        {"/l/x-.log LIMIT 3", "LIMIT", ""},
        {"/l/x-.log LIMIT=", "LIMIT", ""},
        {"LIMIT=1 /l/x-.log", "LIMIT", "1"},
        {"\"/a LIMIT=9\" LIMIT=2", "LIMIT", "2"},
    };
    for (const Case &c : cases) EXPECT_EQ(parseValue(c.spec, c.name), c.value) << c.spec << " " << c.name;
}

// In the first row "\tab" is a tab followed by "ab", so the input has a blank and a tab in front
// and a line end behind. The blank inside "ab c" must survive both calls, and text made only of
// blanks becomes empty.
TEST_F(ChildEnv, Trim) {
    struct Case {
        const char *in;
        const char *left;
        const char *right;
    } cases[] = {
        {" \tab c\r\n", "ab c\r\n", " \tab c"},
        {"   ", "", ""},
        {"", "", ""},
        {"abc", "abc", "abc"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trim_left(c.in, " \t\r\n"), c.left) << c.in;
        EXPECT_EQ(trim_right(c.in, " \t\r\n"), c.right) << c.in;
    }
}

// TASKLOGNAME is one variable for the whole process, so threads that start children compete for
// it. Eight threads set and read it 200 times each, while the odd ones also derive the trace
// settings again, 800 times in total.
TEST_F(ChildEnv, ConcurrentChildStartsEachGetTheirOwnActionLog) {
    set("YWN_TRC1_LOG", "/logs/myhost_r2_cdpagent_4f00aa01-.log LIMIT=5");
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the main thread reads them after the joins, so the
    // counters need no lock.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            const std::string task = "task" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                // Called before this thread takes the lock, so it runs against the guarded rounds
                // of the others.
                if (t % 2) setYwnTrc1EnvironmentVariable(nullptr);
                // The lock must cover both the setting and the reading. Released in between,
                // another thread could put its own path into TASKLOGNAME, and this one would read
                // the wrong task. The mutex is recursive, so a module function that takes it again
                // on the same thread does not deadlock.
                std::lock_guard<std::recursive_mutex> guard(childEnvLock());
                setEnvVarForBat("TASKLOGNAME", task.c_str(), "1");
                if (env("TASKLOGNAME") != "/logs/myhost_r2_" + task + ".log") ++wrong[t];
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // After all those derivations the value is still that of a single one: LIMIT=5 from the input,
    // the default MAXFILES=10, and the base not lengthened.
    EXPECT_EQ(env("YWN_TRC1_LOG"),
              "/logs/myhost_r2_$(systask)_$(sysutcstart)-.log INVENTORY=/logs/myhost_r2_$(systask).inv"
              " COUNT=03 PRESERVE=0 LIMIT=5 MAXFILES=10");
}

} // namespace

// Every name a shell, the loader, libc or a run-time reads for code is refused, in any case,
// and so is a name that would set another variable; the agent's own settings pass.
TEST(ChildCodeVariables, EveryNameThatChoosesCodeIsRefused) {
    const char *refused[] = {
        "PATH", "path", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "ld_preload", "LD_", "DYLD_INSERT_LIBRARIES",
        "BASH_ENV", "BASH_FUNC_true%%", "BASH_LOADABLES_PATH", "BASHOPTS", "ENV", "SHELLOPTS", "IFS", "PS0", "PS1",
        "PS2", "PS3", "PS4", "PROMPT_COMMAND", "CDPATH", "EXECIGNORE", "FPATH", "ZDOTDIR", "INPUTRC", "SHELL", "HOME",
        "GCONV_PATH", "LOCPATH", "HOSTALIASES", "NLSPATH", "GLIBC_TUNABLES", "GETCONF_DIR", "RESOLV_HOST_CONF",
        "MALLOC_CHECK_", "MALLOC_PERTURB_", "MALLOC_ARENA_MAX", "LIBPATH", "SHLIB_PATH", "PYTHONPATH",
        "PYTHONSTARTUP", "PYTHONHOME", "PYTHONUSERBASE", "PYTHONINSPECT", "PERL5LIB", "PERL5OPT", "PERL5DB",
        "PERLLIB", "PERLIO", "RUBYOPT", "RUBYLIB", "GEM_HOME", "GEM_PATH", "BUNDLE_GEMFILE", "NODE_OPTIONS",
        "NODE_PATH", "npm_config_script_shell", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "JAVA_HOME",
        "JAVA_OPTS", "JRE_HOME", "CLASSPATH", "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES", "EDITOR",
        "VISUAL", "PAGER", "MANPAGER", "BROWSER", "LESSOPEN", "LESSCLOSE", "SSH_ASKPASS", "GIT_SSH_COMMAND",
        "GIT_EXEC_PATH", "XDG_CONFIG_HOME", "TCLLIBPATH", "LUA_INIT", "LUA_PATH", "LUA_CPATH", "PHPRC",
        "PHP_INI_SCAN_DIR", "ZKRRTE_DIR", "VLXLIB",
        // not a plain name: it would set the variable before the "="
        "PATH=/tmp:", "X=1", "", "A\tB", "A\nB", "A\x7f",
    };
    // The answer and the reason must agree: a refused name has a text to report, and an accepted
    // one, further down, has an empty one.
    for (const char *name : refused) {
        EXPECT_TRUE(choosesChildCode(name)) << name;
        EXPECT_FALSE(childCodeVariableWhy(name).empty()) << name;
    }
    // The explicit length keeps the NUL inside the name. Passed as a plain C string it would end
    // after "A" and test a different, harmless name.
    EXPECT_TRUE(choosesChildCode(std::string_view("A\0B", 3)));
    // Near misses that must pass. PATHNAME, MY_PATH and XLD_PRELOAD show that a refused name is
    // not matched anywhere inside a longer one, and SSH_HOSTNAME that SSH_ is not refused as a
    // prefix. A blank and bytes above 0x7f are accepted, unlike the control characters in the list
    // above.
    for (const char *name : {"CPS_ALLOWED", "VEV_COLLECTION_TIMEOUT", "CP_PORT", "K07_DB__HOST", "TASKLOGNAME",
                             "LANG", "TZ", "PATHNAME", "MY_PATH", "SSH_HOSTNAME", "ENVIRONMENT_NAME", "XLD_PRELOAD",
                             "X ", "N\xc3\xa4me"}) {
        EXPECT_FALSE(choosesChildCode(name)) << name;
        EXPECT_EQ(childCodeVariableWhy(name), "") << name;
    }
}
