// A real OpenSSH server for tests: started on a free loopback port with its own host key,
// configuration, log and a test user of its own (created with a random password and an
// authorised key, removed again at the end).  Needs root and /usr/sbin/sshd.
#ifndef AGENT_ACTIONS_TEST_SSHD_HELPER_H
#define AGENT_ACTIONS_TEST_SSHD_HELPER_H

#include <string>
#include <sys/types.h>

namespace sshtest {

// Empty when a server can be started here, else why not (for GTEST_SKIP).
std::string whyNoServer();

struct ServerOptions {
    // Only keyboard-interactive through PAM (a PAM service of the server's own that checks
    // the password with pam_unix and needs no audit capability).
    bool keyboardInteractiveOnly = false;
};

class SshServer {
public:
    explicit SshServer(const ServerOptions &options = {});
    ~SshServer();
    SshServer(const SshServer &) = delete;
    SshServer &operator=(const SshServer &) = delete;

    // False (with error()) when the server did not come up.
    bool start();
    void stop();
    // Stops the server, gives it a new host key and starts it on the same port.
    bool restartWithNewHostKey();
    // Stops the server and starts it again on the same port with the same host key.
    bool restart();
    // Ends every connection the server holds (kills the server's descendants, the
    // per-connection processes, by their process ids); the server keeps listening.  The number
    // of processes ended.
    int dropConnections();

    int port() const { return port_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    const std::string &dir() const { return dir_; }
    const std::string &home() const { return home_; }
    const std::string &publicKeyFile() const { return pubKey_; }
    const std::string &privateKeyFile() const { return privKey_; }
    const std::string &error() const { return error_; }
    std::string log() const;
    // Number of "Accepted ..." lines in the server's log (one per login).
    int loginCount() const;

private:
    bool writeConfig();
    bool launch();

    ServerOptions options_;
    std::string dir_, home_, user_, password_, pubKey_, privKey_, hostKey_, error_, pamService_, program_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool userCreated_ = false;
    int generation_ = 0;
};

// Runs a shell command line, returning its exit status (-1 when it could not run).
int sh(const std::string &command);

} // namespace sshtest

#endif
