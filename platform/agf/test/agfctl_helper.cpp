/*
 * Starts the agfctl binary as a child process and hands its exit status and output to the tests. A
 * Child builds the argument and environment lists, spawns at construction and sends standard
 * output and error to two files of its own. wait() reaps the process and reads both files into the
 * result; the destructor kills what still runs and unlinks the files, so output must be fetched
 * before the Child goes. runProgram and agfctl wrap start, wait and clean-up in one call.
 */
#include "agfctl_helper.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace agftest {

namespace {

const std::string kAgfctl = PROJECT_BINARY_DIR "/bin/agfctl";

} // namespace

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Child::Child(const std::vector<std::string> &args, const EnvChanges &env,
             const std::vector<std::string> &prefix) {
    static int serial = 0;
    std::string base = "/tmp/agf-ctl-out-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    std::vector<std::string> envText;
    // Inherited entries named in env are left out first, so a changed variable appears once and
    // one mapped to nullopt is gone.
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (value) envText.push_back(name + "=" + *value);
    std::vector<std::string> argText(prefix);
    argText.push_back(kAgfctl);
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    // The pointers lead into argText and envText, so both lists must be complete by here: a later
    // push_back could move the strings.
    for (std::string &a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, so the first word of a prefix has to be a path.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        result_.err = std::string("spawn failed: ") + strerror(rc);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

CtlRun Child::wait() {
    if (pid_ <= 0) return result_;
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is reaped and may be reused: clearing it keeps the destructor from killing a
    // stranger and lets a second wait() return the stored result.
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.out = readFile(outPath_);
    result_.err = readFile(errPath_);
    return result_;
}

std::string Child::outputSoFar() const { return readFile(outPath_); }

CtlRun runProgram(const std::vector<std::string> &args, const EnvChanges &env,
                  const std::vector<std::string> &prefix) {
    Child child(args, env, prefix);
    return child.wait();
}

CtlRun agfctl(const std::vector<std::string> &args, const std::string &control) {
    return runProgram(args, {{"AGF_CONTROL", control}});
}

} // namespace agftest
