// qvxhub: the hub stand-in.  One process holds the location broker, the relay of
// xfr_transfer, the SOAP service and the database DIR/jqsrv.db; it writes DIR/hub.env, prints
// "qvxhub ready ADDRESS" once it serves, and ends on SIGTERM or SIGINT.
//
//   qvxhub --home DIR [--users FILE] [--seed FILE]... [--seed-at SERVER FILE]...
//   qvxhub user add --home DIR [--users FILE] NAME --rights transfer,trace,command   (password on stdin)
//   qvxhub ctl --home DIR VERB [ARG]...                        (busy N, offer-v4 on|off, mirror [on|off],
//                                                               fail N [fault|broken|close])
//
// --users FILE: the users and their tokens live in FILE, which hubs share.
// Settings: QVXHUB_NAME (the hub's node name, "HUB"), YRP_LISTEN (its address, a free port of
// 127.0.0.1 by default), QVXHUB_MAX_RELAYS (relayed calls in flight, 64), QVXHUB_SOAP_PORT (the
// SOAP service's port, a free one by default), QVXHUB_TOKEN_TTL (seconds a login token lives,
// 3600), the runtime's TLS files and YRP_TRUSTED_PEERS (the agents' certificate names);
// QVXHUB_SCRYPT_LOG2N for user add (the cost of the password hash, 10 to 15, 14 by default).
#include "hub_command.h"
#include "hub_context.h"
#include "hub_db.h"
#include "hub_relay.h"
#include "hub_soap.h"
#include "xfr_transfer.h"
#include "yrp.h"
#include "ywn.h"
#include "ywn_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

namespace {

// Writes text to path whole or not at all (the old file or the new one after a full disk or a
// kill); false with why set when it could not.
bool replaceFile(const std::string &path, const std::string &text, std::string &why) {
    if (const int err = ywn::replaceFile(path, text, 0644, false)) {
        why = std::strerror(err);
        return false;
    }
    return true;
}

const char kHubAffinities[] = "0000000080000000000000000000000000000100000";

hub::HubDb *g_db = nullptr;

int checkLogin(const char *user, const char *password) { return g_db->checkLogin(user, password) ? 1 : 0; }

std::string optionAfter(int argc, char **argv, const std::string &name)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return "";
}

std::string attribute(const std::string &attrs, const std::string &name)
{
    std::string key = name + "=";
    size_t i = 0;
    while (i < attrs.size()) {
        size_t j = attrs.find(';', i);
        if (j == std::string::npos) j = attrs.size();
        if (attrs.compare(i, key.size(), key) == 0) return attrs.substr(i + key.size(), j - i - key.size());
        i = j + 1;
    }
    return "";
}

int userAdd(int argc, char **argv)
{
    std::string home = optionAfter(argc, argv, "--home"), rights = optionAfter(argc, argv, "--rights");
    std::string name;
    for (int i = 3; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0) {
            ++i;
            continue;
        }
        name = argv[i];
    }
    if (home.empty() || name.empty()) {
        std::fprintf(stderr, "usage: qvxhub user add --home DIR [--users FILE] NAME --rights transfer,trace,command < password\n");
        return 2;
    }
    // QVXHUB_SCRYPT_LOG2N: the cost of the user's password hash (10 to 15, 14 by default).
    int log2n = hub::kScryptLog2N;
    if (const char *cost = std::getenv("QVXHUB_SCRYPT_LOG2N"); cost != nullptr && *cost != '\0') {
        char *end = nullptr;
        long v = std::strtol(cost, &end, 10);
        if (*end != '\0' || v < 10 || v > 15) {
            std::fprintf(stderr, "qvxhub: QVXHUB_SCRYPT_LOG2N must be a number from 10 to 15, not \"%s\"\n", cost);
            return 2;
        }
        log2n = static_cast<int>(v);
    }
    std::string password;
    std::getline(std::cin, password);
    hub::HubDb db(home, optionAfter(argc, argv, "--users"));
    if (!db.ok() || !db.addUser(name, password, rights, log2n)) {
        std::fprintf(stderr, "qvxhub: cannot add user %s: %s\n", name.c_str(), db.error().c_str());
        return 1;
    }
    std::fill(password.begin(), password.end(), '\0');
    return 0;
}

int ctl(int argc, char **argv)
{
    std::string home = optionAfter(argc, argv, "--home");
    std::string line;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0) {
            ++i;
            continue;
        }
        line += (line.empty() ? "" : " ") + std::string(argv[i]);
    }
    if (home.empty() || line.empty()) {
        std::fprintf(stderr, "usage: qvxhub ctl --home DIR VERB [ARG]...\n");
        return 2;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/ctl.sock", home.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "qvxhub: no hub answers at %s\n", sa.sun_path);
        return 1;
    }
    line += "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

std::string ctlVerb(const std::string &line)
{
    char verb[32] = "", arg[32] = "";
    if (std::sscanf(line.c_str(), "%31s %31s", verb, arg) < 1) return "error: no verb\n";
    if (std::strcmp(verb, "busy") == 0) {
        char *end = nullptr;
        long n = std::strtol(arg, &end, 10);
        if (end == arg || *end != '\0' || n < 0) return "error: busy takes a count\n";
        hub::relayBusy(static_cast<int>(n));
        return "ok\n";
    }
    if (std::strcmp(verb, "mirror") == 0 && (!*arg || std::strcmp(arg, "on") == 0 || std::strcmp(arg, "off") == 0)) {
        hub::soapMirror(std::strcmp(arg, "off") != 0);
        return "ok\n";
    }
    if (std::strcmp(verb, "fail") == 0) {
        char kind[32] = "fault";
        std::sscanf(line.c_str(), "%*31s %*31s %31s", kind);
        char *end = nullptr;
        long n = std::strtol(arg, &end, 10);
        if (end == arg || *end != '\0' || n < 0 || n > 1000000) return "error: fail takes a count\n";
        hub::SoapFailure f = hub::SoapFailure::Fault;
        if (std::strcmp(kind, "broken") == 0) f = hub::SoapFailure::Broken;
        else if (std::strcmp(kind, "close") == 0) f = hub::SoapFailure::Close;
        else if (std::strcmp(kind, "fault") != 0) return "error: fail takes fault, broken or close\n";
        hub::soapFail(static_cast<int>(n), f);
        return "ok\n";
    }
    if (std::strcmp(verb, "offer-v4") == 0 && (std::strcmp(arg, "on") == 0 || std::strcmp(arg, "off") == 0)) {
        hub::relayOfferV4(std::strcmp(arg, "on") == 0);
        return "ok\n";
    }
    return "error: unknown verb\n";
}

std::atomic<bool> g_stop{false};

// The hub's control socket (qvxhub ctl): one loop reads the line of every connection without
// blocking, each whole within kCtlLineSeconds of its connect, and answers it; past kCtlWaiting
// connections the one waiting longest is closed.  A client that says nothing, or trickles its
// line, holds its own connection only, and only until its deadline.
constexpr auto kCtlLineSeconds = std::chrono::seconds(5);
constexpr size_t kCtlWaiting = 16;
constexpr size_t kCtlLine = 200;

void ctlLoop(int listenFd)
{
    using Clock = std::chrono::steady_clock;
    struct Pending {
        int fd;
        std::string line;
        Clock::time_point deadline;
    };
    std::deque<Pending> pending; // in the order of their connects
    std::vector<pollfd> fds;
    // Several connections are taken at each turn, the last of them when none waits.
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    while (!g_stop) {
        fds.assign(1, pollfd{listenFd, POLLIN, 0});
        for (const Pending &p : pending) fds.push_back({p.fd, POLLIN, 0});
        int wait = 500; // g_stop is looked at as often
        if (!pending.empty()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - Clock::now()).count();
            wait = static_cast<int>(std::clamp<long long>(ms, 0, wait));
        }
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
        if (g_stop) break;
        std::vector<bool> done(pending.size(), false);
        for (size_t i = 0; i < pending.size(); ++i) {
            if (fds[i + 1].revents == 0) continue;
            Pending &p = pending[i];
            bool whole = false;
            char buf[256];
            for (;;) {
                ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) { // the end: the line as it stands
                    whole = true;
                    break;
                }
                p.line.append(buf, static_cast<size_t>(n));
                size_t nl = p.line.find('\n');
                if (nl != std::string::npos || p.line.size() >= kCtlLine) {
                    p.line.resize(std::min({nl, p.line.size(), kCtlLine}));
                    whole = true;
                    break;
                }
            }
            if (!whole) continue;
            std::string answer = ctlVerb(p.line);
            (void)!::send(p.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(p.fd);
            done[i] = true;
        }
        for (size_t i = pending.size(); i-- > 0;)
            if (done[i]) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        for (auto now = Clock::now(); !pending.empty() && pending.front().deadline <= now;) {
            ::close(pending.front().fd);
            pending.pop_front();
        }
        if (fds[0].revents == 0) continue;
        for (int taken = 0; taken < 16; ++taken) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            if (pending.size() >= kCtlWaiting) {
                ::close(pending.front().fd);
                pending.pop_front();
            }
            pending.push_back({fd, "", Clock::now() + kCtlLineSeconds});
        }
    }
    for (const Pending &p : pending) ::close(p.fd);
}

// Registered agents are the hub's online nodes; gone from the broker, they go offline. Only
// the nodes it saw registered are the tracker's: rows seeded or written by others (remote
// servers, the agents behind them) stay as they are.
void trackNodes(const std::string &hubName, std::mutex &m, std::condition_variable &cv)
{
    std::vector<YRP_LbEntry> entries(1024);
    std::set<std::string> registered;
    std::unique_lock<std::mutex> lock(m);
    do {
        uint32_t n = YRP_LbLocalList(&uuid__nil, "", entries.data(), 1024);
        std::set<std::string> live;
        for (uint32_t i = 0; i < n; ++i) {
            const YRP_LbEntry &e = entries[i];
            if (!hub::isAgentEntry(e) || e.annotation == hubName) continue;
            live.insert(e.annotation);
            g_db->nodeOnline(e.annotation, hubName, attribute(e.attributes, "PRODUCT"), attribute(e.attributes, "VERSION"),
                             attribute(e.attributes, "AFFINITY"));
        }
        std::vector<std::string> gone;
        for (const std::string &node : registered)
            if (live.count(node) == 0) gone.push_back(node);
        g_db->nodesOffline(gone, hubName);
        registered = std::move(live);
    } while (!cv.wait_for(lock, std::chrono::milliseconds(300), [] { return g_stop.load(); }));
}

const char kUsage[] =
    "usage: qvxhub --home DIR [--users FILE] [--seed FILE]... [--seed-at SERVER FILE]...\n"
    "       qvxhub user add --home DIR [--users FILE] NAME --rights transfer,trace,command   (password on stdin)\n"
    "       qvxhub ctl --home DIR VERB [ARG]...   (busy N, offer-v4 on|off, mirror [on|off], fail N [fault|broken|close])\n"
    "       qvxhub --help\n"
    "\n"
    "Serves the hub from the folder DIR (its database DIR/jqsrv.db, DIR/hub.env) and prints\n"
    "\"qvxhub ready ADDRESS\" once it serves.  TLS files: YRP_CERT_FILE, YRP_KEY_FILE, YRP_CA_FILE.\n";

// The serving form's options, each with the count of values after it.
int serveOptionValues(const std::string &option)
{
    if (option == "--home" || option == "--users" || option == "--seed") return 1;
    if (option == "--seed-at") return 2;
    return -1;
}

int serve(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const int values = serveOptionValues(argv[i]);
        if (values < 0) {
            std::fprintf(stderr, "qvxhub: unknown option or command '%s'; see qvxhub --help\n", argv[i]);
            return 2;
        }
        if (i + values >= argc) {
            std::fprintf(stderr, "qvxhub: %s needs %s; see qvxhub --help\n", argv[i], values == 2 ? "SERVER FILE" : "a value");
            return 2;
        }
        i += values;
    }
    std::string home = optionAfter(argc, argv, "--home");
    if (home.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    struct stat homeStat {};
    const int homeError = ::stat(home.c_str(), &homeStat) != 0 ? errno : 0;
    if (homeError != 0 || !S_ISDIR(homeStat.st_mode)) {
        std::fprintf(stderr, "qvxhub: the home folder %s (--home) %s; make it first (mkdir -p %s)\n", home.c_str(),
                     homeError == ENOENT ? "does not exist" : homeError ? std::strerror(homeError) : "is no folder",
                     home.c_str());
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string hubName = SVC1_GetEnv("QVXHUB_NAME", "HUB");
    static hub::HubDb db(home, optionAfter(argc, argv, "--users"));
    g_db = &db;
    if (!db.ok() || !db.ownRows(hubName, kHubAffinities)) {
        std::fprintf(stderr, "qvxhub: the database cannot be set up: %s\n", db.error().c_str());
        return 1;
    }
    // A node shown online by the hub's last run may be gone: it is online again once it
    // registered with this run (seeds may set their own rows after this).
    if (!db.nodesOfflineAtStart(hubName)) {
        std::fprintf(stderr, "qvxhub: the nodes' status cannot be reset: %s\n", db.error().c_str());
        return 1;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0 && !db.seed(argv[i + 1])) {
            std::fprintf(stderr, "qvxhub: seed %s failed: %s\n", argv[i + 1], db.error().c_str());
            return 1;
        }
    }
    for (int i = 1; i + 2 < argc; ++i) {
        if (std::strcmp(argv[i], "--seed-at") != 0) continue;
        std::string server = argv[i + 1];
        if (server == hubName || strcasecmp(server.c_str(), "*HUB") == 0) server.clear();
        if (!db.seedServer(server, argv[i + 2])) {
            std::fprintf(stderr, "qvxhub: seed %s of %s failed: %s\n", argv[i + 2], argv[i + 1], db.error().c_str());
            return 1;
        }
    }
    // A fresh hub presents the newest version the commands ask for, unless told otherwise.
    if (!db.ownStatus(hubName, kHubAffinities, SVC1_GetEnv("QVXHUB_VERSION", hub::kHubVersion))) {
        std::fprintf(stderr, "qvxhub: the hub's node status cannot be set: %s\n", db.error().c_str());
        return 1;
    }
    hub::RelaySettings rs;
    rs.hubName = hubName;
    rs.logFile = home + "/relay.log";
    long maxRelays = std::strtol(SVC1_GetEnv("QVXHUB_MAX_RELAYS", "64"), nullptr, 10);
    rs.maxRelays = maxRelays > 0 ? static_cast<int>(maxRelays) : 64;
    // A certificate the agents refuse would leave the hub ready with no agent able to register.
    char certError[1024] = "";
    if (YRP_CheckOwnCertificate(nullptr, certError, sizeof certError, nullptr, 0) != 0) {
        std::fprintf(stderr, "qvxhub: %s\n", certError);
        return 1;
    }
    YRP_SetLoginChecker(checkLogin);
    uint32_t st = 0;
    YRP_LbServe(&st);
    if (st == 0 && !hub::relayStart(&db, rs)) st = YRP_S_ALREADY_REGISTERED;
    char bound[80] = "";
    if (st == 0) YRP_ServerStart(nullptr, bound, sizeof bound, &st);
    if (st != 0) {
        std::fprintf(stderr, "qvxhub: cannot serve: status 0x%08X\n", st);
        return 1;
    }
    {
        std::string b = bound;
        size_t from = b.find('#'), to = b.rfind('[');
        std::string host = from != std::string::npos && to != std::string::npos && to > from ? b.substr(from + 1, to - from - 1) : "";
        char warning[1024] = "";
        YRP_CheckOwnCertificate(host.c_str(), nullptr, 0, warning, sizeof warning);
        if (warning[0] != '\0') std::fprintf(stderr, "qvxhub: warning: %s\n", warning);
    }
    // A monitoring server: transfer clients in this process bind in server mode.
    hub::setServerContext(hubName, {bound}, 0);
    // The relay's own entry, under the look-up UUID the transfer clients ask for.
    YRP_LbEntry self{};
    uuid__decode(hub::kRelayLookupUuid, &self.interface_id, &st);
    self.version = 4;
    socket__from_name(0, bound, static_cast<uint32_t>(std::strlen(bound)), 0, &self.addr, &self.addr_len, &st);
    std::snprintf(self.annotation, sizeof self.annotation, "%s", hubName.c_str());
    std::snprintf(self.registrant, sizeof self.registrant, "%s", hubName.c_str());
    YRP_LbLocalRegister(&self);

    std::string sock = home + "/ctl.sock";
    ::unlink(sock.c_str());
    int ctlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    if (::bind(ctlFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(ctlFd, 8) != 0) {
        std::fprintf(stderr, "qvxhub: cannot listen on %s\n", sock.c_str());
        return 1;
    }
    hub::SoapSettings ss;
    ss.home = home;
    ss.hubList = bound;
    ss.hubName = hubName;
    long ttl = std::strtol(SVC1_GetEnv("QVXHUB_TOKEN_TTL", "3600"), nullptr, 10);
    ss.tokenTtl = ttl > 0 ? ttl : 3600;
    long soapPort = std::strtol(SVC1_GetEnv("QVXHUB_SOAP_PORT", "0"), nullptr, 10);
    ss.port = soapPort > 0 && soapPort < 65536 ? static_cast<int>(soapPort) : 0;
    for (auto [name, field] : {std::pair<const char *, double *>{"QVXHUB_SOAP_HEADER_TIMEOUT", &ss.headerSeconds},
                               {"QVXHUB_SOAP_BODY_TIMEOUT", &ss.bodySeconds}}) {
        const char *text = SVC1_GetEnv(name, "");
        if (*text == '\0') continue;
        char *end = nullptr;
        double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(v > 0 && v <= 3600)) {
            std::fprintf(stderr, "qvxhub: %s=%s is not a number of seconds from 0 to 3600; %g s are used\n", name, text,
                         *field);
            continue;
        }
        *field = v;
    }
    static hub::SoapServer soap(db, ss);
    soap.setCommandRunner(hub::runOnAgent);
    std::string soapError;
    if (!soap.start(soapError)) {
        std::fprintf(stderr, "qvxhub: the SOAP service cannot start: %s\n", soapError.c_str());
        return 1;
    }
    {
        std::string env = "ZV_HBXLIST=" + std::string(bound) + "\nXFR_HBXHOST=" + bound + "\nAGF_HUB_HOST=" + bound + "\n";
        env += "QVXHUB_SOAP_PORT=" + std::to_string(soap.port()) + "\nQVXHUB_SOAP_URL=https://127.0.0.1:" +
               std::to_string(soap.port()) + "\nQVXHUB_CA_FILE=" + soap.tls().caFile + "\n";
        for (const char *name : {"YRP_CA_FILE", "YRP_LB_LEASE"})
            if (const char *v = SVC1_GetEnv(name, nullptr)) env += std::string(name) + "=" + v + "\n";
        // Clients read the file to find the hub: a hub that cannot write it whole does not serve.
        std::string why;
        if (!replaceFile(home + "/hub.env", env, why)) {
            std::fprintf(stderr, "qvxhub: %s/hub.env cannot be written: %s; free room in the home folder (--home) "
                         "or make it writable\n", home.c_str(), why.c_str());
            soap.stop();
            YRP_ServerStop();
            ::close(ctlFd);
            ::unlink(sock.c_str());
            return 1;
        }
    }
    std::thread ctlThread, tracker;
    std::mutex trackMutex;
    std::condition_variable trackCv;
    try {
        ctlThread = std::thread(ctlLoop, ctlFd);
        tracker = std::thread(trackNodes, hubName, std::ref(trackMutex), std::ref(trackCv));
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "qvxhub: cannot start its threads: %s\n", e.what());
        g_stop = true;
        ::shutdown(ctlFd, SHUT_RDWR);
        if (ctlThread.joinable()) ctlThread.join();
        ::close(ctlFd);
        ::unlink(sock.c_str());
        soap.stop();
        YRP_ServerStop();
        return 1;
    }

    std::printf("qvxhub ready %s\n", bound);
    std::fflush(stdout);
    int sig = 0;
    do {
        sigwait(&set, &sig);
    } while (sig == SIGHUP);
    g_stop = true;
    {
        std::lock_guard<std::mutex> lock(trackMutex);
        trackCv.notify_all();
    }
    tracker.join();
    soap.stop();
    ::shutdown(ctlFd, SHUT_RDWR);
    ctlThread.join();
    ::close(ctlFd);
    ::unlink(sock.c_str());
    YRP_ServerStop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "user") == 0 && std::strcmp(argv[2], "add") == 0) return userAdd(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return ctl(argc, argv);
    return serve(argc, argv);
}
