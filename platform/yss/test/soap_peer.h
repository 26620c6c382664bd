// The Python https peer of soap_peer.py, started with a certificate (and the extra arguments
// of its hub mode) and ended with its standard input.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace soappeer {

// Runs the script as a child with pipes on its standard input and output. The constructor blocks
// until the child's first line tells its port, and port() stays 0 if the start failed, so callers
// check it before using url().
class SoapPeer {
public:
    SoapPeer(const std::string &script, const std::string &cert, const std::string &key,
             const std::vector<std::string> &extra = {}) {
        int in[2], out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> args{"python3", script, cert, key};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers lead into the strings of args, which must not change or go away before
        // execvp.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execvp("python3", argv.data());
            _exit(127);
        }
        // With the child's ends closed here, a child that dies before its line gives fgets an end
        // of file instead of an endless wait.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        FILE *f = fdopen(out[0], "r");
        char line[64] = {};
        // "READY 8443" gives port 8443.
        if (f && fgets(line, sizeof line, f)) sscanf(line, "READY %d", &port_);
        if (f) fclose(f);
    }
    ~SoapPeer() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, which would otherwise stay a zombie.
            waitpid(pid_, nullptr, 0);
        }
    }
    SoapPeer(const SoapPeer &) = delete;
    SoapPeer &operator=(const SoapPeer &) = delete;
    int port() const { return port_; }
    std::string url(const std::string &host, const std::string &path) const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
};

} // namespace soappeer
