/*
 * Runs a private sshd on a loopback port for the lifetime of one object. start() makes a temporary
 * directory with keys, adds a test user and, if asked, a PAM service; writeConfig() and launch()
 * then turn the current port_, hostKey_ and program_ into a running process. pid_ is above zero
 * only while a child is held that has not been reaped, and stop() and dropConnections() do nothing
 * without one. The destructor undoes what start() got done, also after a start() that failed
 * halfway.
 */
#include "sshd_helper.h"
#include "test_ports.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sshtest {

namespace {

const char kSshd[] = "/usr/sbin/sshd";

bool portAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string; dropConnections() relies on this when a
// process ends while /proc is being read.
std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Letters and digits only, so the text can stand unquoted in shell commands, file names and the
// server's configuration.
std::string randomText(int n) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < n; ++i) s += chars[rd() % 36];
    return s;
}

} // namespace

// system() returns a wait status, not an exit code: "exit 3" gives 3 here, while a shell ended by
// a signal gives -1.
int sh(const std::string &command) {
    const int rc = system(command.c_str());
    return rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
}

std::string whyNoServer() {
    if (geteuid() != 0) return "the SSH server tests need root (to add a test user)";
    if (access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (Debian package openssh-server)";
    if (access("/usr/bin/ssh-keygen", X_OK) != 0) return "no ssh-keygen";
    return "";
}

SshServer::SshServer(const ServerOptions &options) : options_(options) {}

SshServer::~SshServer() {
    // The server goes first, since it uses the user and the directory removed below.
    stop();
    if (userCreated_) sh("userdel " + user_ + " >/dev/null 2>&1");
    if (!pamService_.empty()) unlink(("/etc/pam.d/" + pamService_).c_str());
    if (!dir_.empty()) sh("rm -rf '" + dir_ + "'");
}

bool SshServer::start() {
    char pattern[] = "/tmp/cdpsshd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return (error_ = "mkdtemp failed"), false;
    dir_ = pattern;
    // mkdtemp() makes the directory with mode 0700; the test user must be able to pass through it
    // to reach its home.
    chmod(dir_.c_str(), 0755);
    home_ = dir_ + "/home";
    user_ = "cdps" + randomText(8);
    password_ = "Pw-" + randomText(12);
    hostKey_ = dir_ + "/hostkey0";
    privKey_ = dir_ + "/userkey";
    pubKey_ = privKey_ + ".pub";
    if (sh("ssh-keygen -q -t ecdsa -b 256 -N '' -f '" + hostKey_ + "'") != 0 ||
        sh("ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f '" + privKey_ + "'") != 0)
        return (error_ = "ssh-keygen failed"), false;
    mkdir(home_.c_str(), 0755);
    // useradd may meet another test's lock on the user database: a few tries.
    bool added = false;
    for (int i = 0; i < 20 && !added; ++i) {
        // -p takes a password that is already hashed, hence openssl. The dollar signs in the hash
        // survive because the shell does not expand the result of a command substitution again.
        added = sh("useradd -M -d '" + home_ + "' -s /bin/sh -p \"$(openssl passwd -6 '" + password_ + "')\" " + user_ +
                   " >/dev/null 2>&1") == 0;
        if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!added) return (error_ = "useradd failed"), false;
    userCreated_ = true;
    sh("chown " + user_ + " '" + home_ + "'");
    sh("cp '" + pubKey_ + "' '" + dir_ + "/authorized_keys' && chmod 644 '" + dir_ + "/authorized_keys'");
    // Debian's sshd does not start without this directory; the result is ignored because it may
    // exist already.
    mkdir("/run/sshd", 0755);
    program_ = kSshd;
    if (options_.keyboardInteractiveOnly) {
        // The server names its PAM service after the program it runs as.
        pamService_ = "cdpsshd-" + randomText(8);
        program_ = dir_ + "/" + pamService_;
        if (symlink(kSshd, program_.c_str()) != 0) return (error_ = "symlink failed"), false;
        std::ofstream pam("/etc/pam.d/" + pamService_);
        pam << "auth required pam_unix.so\n"
               "account required pam_unix.so\n"
               "session required pam_permit.so\n"
               "password required pam_deny.so\n";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Another process may take the port before sshd binds it, so each attempt asks for a new
        // one.
        port_ = testports::freePort();
        if (writeConfig() && launch()) return true;
    }
    return false;
}

bool SshServer::writeConfig() {
    std::ofstream c(dir_ + "/sshd_config");
    // StrictModes is off because sshd would otherwise refuse a key file below the world-writable
    // /tmp.
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << hostKey_ << "\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
      << "StrictModes no\n"
      << "AllowUsers " << user_ << "\n"
      << "PermitRootLogin no\n"
      << "LogLevel VERBOSE\n"
      << "MaxStartups 50\n"
      << "MaxSessions 50\n"
      << "Subsystem sftp internal-sftp\n";
    if (options_.keyboardInteractiveOnly)
        c << "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\nPubkeyAuthentication no\n"
             "AuthenticationMethods keyboard-interactive\n";
    else
        c << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
    return bool(c);
}

// The log is opened for appending, so it runs on across restarts. -D keeps sshd in the foreground,
// which makes pid_ the listening process itself, and -e sends its messages to the redirected
// stderr.
bool SshServer::launch() {
    const std::string logPath = dir_ + "/sshd.log";
    pid_ = fork();
    if (pid_ == 0) {
        FILE *log = fopen(logPath.c_str(), "a");
        if (log != nullptr) {
            dup2(fileno(log), 2);
            dup2(fileno(log), 1);
        }
        const std::string config = dir_ + "/sshd_config";
        execl(program_.c_str(), program_.c_str(), "-D", "-e", "-f", config.c_str(), static_cast<char *>(nullptr));
        // _exit() keeps the child from running the test program's exit handlers and flushing its
        // copied buffers.
        _exit(127);
    }
    // Sleeps for 10 seconds at most (200 times 50 ms). The child's end is checked before the port,
    // since another process holding the port would accept the probe too.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its id may be given to another process and stop() must not
            // signal it.
            pid_ = -1;
            error_ = "sshd ended: " + log();
            return false;
        }
        if (portAccepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "sshd did not listen: " + log();
    stop();
    return false;
}

void SshServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

bool SshServer::restartWithNewHostKey() {
    stop();
    // A new file name each time, hostkey1 after hostkey0, because ssh-keygen asks before it
    // overwrites a key. If it fails, the server stays stopped.
    hostKey_ = dir_ + "/hostkey" + std::to_string(++generation_);
    if (sh("ssh-keygen -q -t ecdsa -b 256 -N '' -f '" + hostKey_ + "'") != 0) return false;
    return writeConfig() && launch();
}

bool SshServer::restart() {
    stop();
    return launch();
}

int SshServer::dropConnections() {
    if (pid_ <= 0) return 0;
    // Parent of every process, from /proc/<pid>/stat (the field after the command's ")").
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            // Names that are not numbers, such as "self", give 0 and are skipped.
            const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string stat = readAll("/proc/" + std::string(entry->d_name) + "/stat");
            // The command may itself hold blanks and brackets: in "7 (a) b) S 1" only the last ")"
            // leads to state S and parent 1.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2) parents.emplace_back(pid, parent);
        }
        closedir(proc);
    }
    std::vector<pid_t> descendants{pid_};
    // The list grows while it is walked, so children of children are found too; indexes stay valid
    // when push_back() moves the elements.
    for (size_t at = 0; at < descendants.size(); ++at)
        for (const auto &[pid, parent] : parents)
            if (parent == descendants[at]) descendants.push_back(pid);
    int ended = 0;
    // Entry 0 is the listening server, which must live on.
    for (size_t at = 1; at < descendants.size(); ++at) ended += kill(descendants[at], SIGKILL) == 0 ? 1 : 0;
    return ended;
}

std::string SshServer::log() const { return readAll(dir_ + "/sshd.log"); }

int SshServer::loginCount() const {
    const std::string text = log();
    int n = 0;
    // The log is not emptied by a restart, so logins from before it still count.
    for (size_t p = 0; (p = text.find("Accepted ", p)) != std::string::npos; ++p) ++n;
    return n;
}

} // namespace sshtest
