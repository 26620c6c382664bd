// Child-process environment: the trace settings a child inherits, so that it writes a trace
// log of its own next to the agent's (named after its task, rotated the same way) and never
// into the agent's own trace log, and the path of a take action's own log file.
//
// The trace facility reads YWN_TRC1 (the trace specification, optionally ending in
// "> path"), YWN_TRC1_LOG (a file-name pattern ending in "-.log" followed by blank-separated
// KEY=value settings) and YWN_VARPREFIX (the character that introduces the facility's
// variables "(systask)" and "(sysutcstart)").  The functions below rewrite them in the
// agent's own environment just before a child is started, so the child inherits them.
//
// Every function takes childEnvLock(), and so does nothing at the same time as another.  A
// caller that starts a child holds the lock itself from preparing the variables until the
// child has started, so that another start cannot change them in between.  The lock guards
// this module's state and that sequence only: the environment itself is written and walked
// under the platform's environment lock (SVC1_PutEnv, SVC1_EnvironmentLock), which other
// writers, such as the configuration map, take without this one.
#ifndef AGENT_BASE_CHILDENV_H
#define AGENT_BASE_CHILDENV_H

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The names of the three variables.
inline constexpr char YWN_VAR_NAME[] = "YWN_TRC1";
inline constexpr char YWN_VAR_LOG_NAME[] = "YWN_TRC1_LOG";
inline constexpr char YWN_PREFIX_NAME[] = "YWN_VARPREFIX";

// Module state; it keeps its values between calls.  Read it under childEnvLock().
extern std::string trc1_current_value;        // last value read of YWN_TRC1
extern std::string trc1_log_current_value;    // last value read of YWN_TRC1_LOG
extern std::string trc1_current_prefix_value; // last value read of YWN_VARPREFIX ("$")
extern std::string trc1_path_name;            // folder of the agent's trace log
extern std::string trc1_base_name;            // base of the log names, ending in "_" when derived
extern std::string trc1_path_separator;       // "/" or "\" found before the file name
extern std::string trc1_limit;                // LIMIT passed on to the child ("1")
extern std::string trc1_count;                // COUNT passed on to the child ("03")
extern std::string trc1_maxfiles;             // MAXFILES passed on to the child ("10")

std::recursive_mutex &childEnvLock();

// Before a data-provider child is started: reads the three variables (those that are set) and
// exports the child's trace settings.  The argument is not read.
void setYwnTrc1EnvironmentVariable(const char *unused);
// Before a take action runs: exports variableName=<the action's log path> (see
// setTaskLogEnvVarsForBat), re-reading YWN_TRC1_LOG first when it is set.
void setEnvVarForBat(const char *variableName, const char *taskName, const char *timeStamp);
// Exports the child's YWN_TRC1 (without the agent's "> path"), YWN_VARPREFIX and YWN_TRC1_LOG.
void setTaskLogEnvVariables();
// The action's log path: folder, separator, base name, task name, "_" and the time stamp when
// VEV_ACTION_LOG_APPEND_TIMESTAMP is YES/yes/Y/y, ".log".  The task name and the stamp never
// take the path out of the folder (separators become "_", and so do the dots of "..").
std::string setTaskLogEnvVarsForBat(const char *taskName, const char *timeStamp);
// Splits the agent's log specification into the module state and returns the folder of the
// agent's trace log ("" when none is found).
std::string getLogPath();
// Exports name=value (a copy kept for the life of the process, as the environment needs).
void setVar(const char *name, const std::string &value);
// Replaces every |NAME| whose variable is set by its value; other pairs stay as they are.
std::string substituteVariableDelimiter(const std::string &text);
// The value of the setting KEY in a log specification ("" when it is not there): KEY is a
// blank-separated word outside double quotes, in any case, followed by optional blanks and
// "=" ("LIMIT=5", "limit = 5"); the value runs to the next blank.
std::string parseValue(const std::string &spec, const char *name);
// The text without its leading (trim_left) or trailing (trim_right) characters from set.
std::string trim_left(const std::string &text, const char *set);
std::string trim_right(const std::string &text, const char *set);

// What a child can be started with.  The kernel refuses to start a program (E2BIG, "Argument
// list too long") when one "NAME=value" text of its environment is longer than
// kChildEnvironmentEntryLimit bytes with its NUL, or when its arguments and environment
// together (each text, its NUL and a pointer) pass the system's ARG_MAX.  The agent keeps its
// own environment, which every child inherits, within childEnvironmentBound(): three
// quarters of ARG_MAX as the system reports it (and as the kernel uses it, at most 6 MiB), so
// that the last quarter is left for the command's arguments and what a command adds (a
// script's subnode values, the action's log path).
inline constexpr size_t kChildEnvironmentEntryLimit = 131072;
size_t childEnvironmentBound();

// One variable an environment change sets: its name and the length of its value.
struct EnvironmentEntry {
    std::string_view name;
    size_t valueLength;
};
// Whether the environment can take these variables (each in place of the one of its name
// that is there now): false, with the reason in why, when one of their texts is longer than
// a child's exec takes, or when they would grow the environment past childEnvironmentBound().
// A change that makes the environment no larger is always taken.
bool childEnvironmentTakes(const std::vector<EnvironmentEntry> &entries, std::string &why);

// Whether a variable of this name may choose the code a child of the agent runs, or how it
// runs it: the loader's and libc's (LD_*, GCONV_PATH, LOCPATH, MALLOC_*, GLIBC_TUNABLES, ...),
// PATH, the shells' start-up and expansion variables (BASH_ENV, ENV, SHELLOPTS, IFS, PS4,
// exported functions, ...), and those of Python, Perl, Ruby, Node, the JVM and the other
// run-times a command may start.  An empty name, or one holding "=" or a control byte, is
// one too: "PATH=/x:" as a name would set PATH.  Case does
// not matter.  Every road by which a peer or a client sets the agent's or a child's
// environment (a client's configuration update, ADDCONFIG, the instance file) refuses such a
// name; what is refused, and why, is in childCodeVariableWhy.
bool choosesChildCode(std::string_view name);
// The reason for the refusal of a name choosesChildCode refuses ("" for any other).
std::string childCodeVariableWhy(std::string_view name);

// Tests only: the module state back to its first values.
void resetChildEnvForTest();

#endif // AGENT_BASE_CHILDENV_H
