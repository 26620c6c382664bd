// Starting the real programs from end-to-end tests, waiting for them with a deadline and
// reading what they wrote.
#ifndef TESTS_PROCESS_HELPER_H
#define TESTS_PROCESS_HELPER_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// Built with AddressSanitizer or ThreadSanitizer, under which the agent's work costs several
// times its plain time: tests whose repetitions are not the point run fewer of them there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

std::string binDir();
std::string libDir();
std::string sourceDir();
// A fresh private directory under the test temp dir.
std::string makeTempDir(const std::string &tag);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);

struct Exit {
    bool exited = false;   // ended with exit()
    int status = -1;       // exit status when exited
    bool signaled = false; // ended by a signal
    int signal = 0;
    bool timedOut = false; // still running at the deadline (then killed)
};

// A program started with its own environment (env entries override the inherited ones;
// an empty value removes the variable), standard output and error captured to files.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            const std::string &workDir);
    ~Process(); // kills the process if it still runs

    pid_t pid() const { return pid_; }
    bool running();
    Exit wait(double seconds);
    void signal(int signo);
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
    std::optional<Exit> exit_;
};

// Runs a program to its end (at most seconds), returning its exit and output.
struct Result {
    Exit exit;
    std::string out, err;
};
Result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, double seconds = 20);

// Runs a command through /bin/sh and returns its standard output.
std::string shellOutput(const std::string &command);

// Runs a command through /bin/sh: true when it exits with 0.
bool sh(const std::string &command);

// Sleeps for the seconds given (where a test must let time pass, not wait for a condition).
void pause(double seconds);

// Polls until the predicate holds or the time runs out.
bool eventually(double seconds, const std::function<bool()> &predicate);

// Sends SIGSTOP and waits (at most seconds) until every thread of the process has stopped:
// kill() returns before the stop takes hold, and on a loaded machine a process's threads may
// run on for milliseconds (a request sent at once can still be answered).  False when the
// process did not stop in time or is not there.
bool stopWhole(pid_t pid, double seconds = 10);

// One row of agfctl output: column name to cell.
using Row = std::map<std::string, std::string>;

// The tab-separated cells of a line; a trailing tab ends in an empty cell.
std::vector<std::string> splitTabs(const std::string &line);

// agfctl's output: a header line, then tab-separated rows. A row shorter than the header has
// empty cells for the missing columns. With skipLaterHeaders, header lines repeated further
// down (one per sample of a watch) are left out.
std::vector<Row> parseRows(const std::string &text, bool skipLaterHeaders = false);

// agfctl's rows as lines of tab-separated cells (empty cells at the end left out), without
// the header and without the Timestamp and ORIGINNODE columns, which change from run to run.
std::vector<std::string> dataLines(const std::string &text);

// Runs agfctl with the arguments against the agent listening on the control socket.
Result agfctl(const std::string &control, const std::vector<std::string> &args, double seconds = 30);

// Sends the bytes as they are to the agent's Unix control socket (no encoding, so a test can
// send what agfctl never would), half-closes and returns the whole reply; "connect failed"
// when nobody listens.
std::string rawControlRequest(const std::string &control, const std::string &bytes, double seconds = 30);

// Polls until the agent on the control socket answers a request for its tables.
bool agentAnswers(const std::string &control, double seconds = 30);

// The environment of an agent under test in dir with the description: its control socket is
// dir/agf.sock, $BRENLOWHOME is dir, its libraries are the build's, the instance is named and
// its error trace goes to dir/trace.log; extra entries are added or replace those.
std::map<std::string, std::string> agentEnv(const std::string &dir, const std::string &instance,
                                            const std::string &description,
                                            const std::map<std::string, std::string> &extra = {});

// An agent under test, started as "host_<instance>" in dir with the description and the
// environment of agentEnv.
class TestAgent {
public:
    TestAgent(const std::string &dir, const std::string &instance, const std::string &description,
              const std::map<std::string, std::string> &extra = {});

    const std::string &dir() const { return dir_; }
    const std::string &control() const { return control_; }
    Process &process() { return process_; }
    Result ctl(const std::vector<std::string> &args, double seconds = 30) const { return agfctl(control_, args, seconds); }
    // Ends the agent with SIGTERM and waits for it.
    Exit stop();

private:
    std::string dir_, control_;
    Process process_;
};

// Kills the processes with SIGKILL and reaps them (a pid from a fork that failed is passed over);
// the list is left empty.
void killAll(std::vector<pid_t> &pids);

// The host name up to its first dot, as instance configuration file names carry it.
std::string shortHost();

} // namespace e2e

#endif
