// An snmpd of the test's own on 127.0.0.1 and ::1 (one free port for both), with a
// persistent folder that survives a restart, and net-snmp's command line tools run against
// it.  Header only: the manager's unit tests and the end-to-end tests share it.
#pragma once

#include "test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>


extern char **environ;

namespace snmppeer {

inline bool have(const char *tool) {
    for (const char *dir : {"/usr/bin/", "/usr/sbin/"})
        if (access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Starts the program with the test's environment; it gets SIGTERM when the calling thread
// ends (call it from the test's main thread), also when the test dies without its tear-down.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &home, const std::string &out_file) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"MIBS=", "SNMPCONFPATH=" + home, "SNMP_PERSISTENT_DIR=" + home + "/persist",
                                         "HOME=" + home};
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "MIBS=", 5) && strncmp(*e, "SNMPCONFPATH=", 13) && strncmp(*e, "HOME=", 5) &&
            strncmp(*e, "SNMP_PERSISTENT_DIR=", 20))
            env.push_back(*e);
    env.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {  // only async-signal-safe calls from here on
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvpe(argv[0], argv.data(), env.data());
        _exit(127);
    }
    return pid;
}

// The user lines every test's snmpd holds: name, auth protocol and password, priv protocol
// and password ("" for none).
struct User {
    const char *name, *auth, *authPass, *priv, *privPass;
};
inline const std::vector<User> &users() {
    static const std::vector<User> u = {{"plainuser", "", "", "", ""},
                                        {"md5user", "MD5", "md5password", "", ""},
                                        {"shauser", "SHA", "shapassword", "", ""},
                                        {"md5des", "MD5", "authpass1", "DES", "privpass1"},
                                        {"shades", "SHA", "authpass2", "DES", "privpass2"}};
    return u;
}

class Snmpd {
  public:
    // prefix: the command that snmpd and the tools run under (a network namespace's "ip netns
    // exec NAME"); port: the port to serve, 0 for a free one.
    // extraConfig: further snmpd.conf lines (a pass_persist script, say).
    explicit Snmpd(std::vector<std::string> prefix = {}, uint16_t port = 0, const std::string &extraConfig = "")
        : prefix_(std::move(prefix)) {
        dir_ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/snmpd_peer_" + std::to_string(getpid()) +
               (prefix_.empty() ? "" : "_" + prefix_.back());
        mkdir(dir_.c_str(), 0700);
        mkdir((dir_ + "/persist").c_str(), 0700);
        port_ = port ? port : testports::freePort();
        std::ofstream conf(dir_ + "/snmpd.conf");
        conf << "agentAddress udp:127.0.0.1:" << port_ << ",udp6:[::1]:" << port_ << "\n"
             << "rocommunity public 127.0.0.1\nrocommunity6 public ::1\n"
             << "extend hello /bin/echo hello world\n" << extraConfig;
        for (const auto &u : users()) {
            conf << "createUser " << u.name;
            if (*u.auth) conf << " " << u.auth << " " << u.authPass;
            if (*u.priv) conf << " " << u.priv << " " << u.privPass;
            conf << "\nrouser " << u.name << " " << (*u.priv ? "authPriv" : *u.auth ? "authNoPriv" : "noauth") << "\n";
        }
        conf.close();
        start();
    }
    ~Snmpd() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool up() const { return up_; }
    uint16_t port() const { return port_; }
    std::string target(bool v6) const { return (v6 ? "udp6:[::1]:" : "127.0.0.1:") + std::to_string(port_); }

    void start() {
        // -C skips the default files, the persistent one too: it is named (boots, engine ID).
        pid_ = spawn(prefixed({"snmpd", "-f", "-Lo", "-C", "-c", dir_ + "/snmpd.conf," + dir_ + "/persist/snmpd.conf", "-p", dir_ + "/snmpd.pid", "-M", "/dev/null"}),
                     dir_, dir_ + "/snmpd.out");
        up_ = false;
        for (int i = 0; i < 200 && !up_ && pid_ > 0; i++) {
            up_ = !tool({"snmpget", "-v2c", "-c", "public", "-r", "0", "-t", "1", "-On", "-Oqv", target(false),
                         "1.3.6.1.2.1.1.5.0"})
                       .empty();
            if (!up_) usleep(50000);
        }
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void restart() {
        stop();
        start();
    }

    // A net-snmp tool's standard output (MIBs off, unless the arguments name their own with -m).
    std::string tool(std::vector<std::string> args) const {
        if (std::find(args.begin(), args.end(), "-m") == args.end()) args.insert(args.begin() + 1, {"-m", ""});
        std::string out = dir_ + "/tool.out";
        unlink(out.c_str());
        pid_t pid = spawn(prefixed(args), dir_, out);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        std::ifstream f(out);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
        return text;
    }
    // A counter read over SNMPv2c, -1 when it cannot be read.
    long counter(const std::string &oid) const {
        std::string t = tool({"snmpget", "-v2c", "-c", "public", "-r", "1", "-t", "2", "-On", "-Oqv", target(false), oid});
        return t.empty() ? -1 : strtol(t.c_str(), nullptr, 10);
    }

  private:
    std::vector<std::string> prefixed(std::vector<std::string> args) const {
        args.insert(args.begin(), prefix_.begin(), prefix_.end());
        return args;
    }
    std::vector<std::string> prefix_;
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
};

}  // namespace snmppeer
