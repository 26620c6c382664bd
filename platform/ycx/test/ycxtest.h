// Shared pieces of the host's tests: private folders and qvxctl run with its own environment
// and standard input.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace ycxtest {

// A fresh private folder under $TMPDIR (else /tmp), removed with what it holds when the test
// process ends at the latest, whether its tests passed or not.
inline std::string tempDir(const std::string &tag) {
    try {
        return testsupport::processOwnedDir("ycx-" + tag + "-");
    } catch (const std::exception &e) {
        // Never go on without the folder: paths built on an empty name land in the root.
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

struct Ran {
    int status = -1; // exit status, -1 when it did not exit
    std::string out, err;
};

// Runs qvxctl with args, the environment's entries replaced or added by env (an empty value
// removes one), input on standard input; at most seconds.
inline Ran qvxctl(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                  const std::string &input = "", double seconds = 30) {
    Ran ran;
    std::string dir = tempDir("run");
    std::string outPath = dir + "/out", errPath = dir + "/err", inPath = dir + "/in";
    spill(inPath, input);
    std::vector<std::string> argv{YCX_QVXCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> v;
        for (std::string &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
    ran.out = slurp(outPath);
    ran.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    unlink(inPath.c_str());
    rmdir(dir.c_str());
    return ran;
}

} // namespace ycxtest
