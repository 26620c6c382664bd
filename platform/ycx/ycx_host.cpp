// qvxctl: `login`, `logout` and the commands of the plug-ins.
#include "ycx_internal.h"

#include "yrp.h"
#include "yss.h"
#include "ywn.h"

#include <dirent.h>
#include <dlfcn.h>
#include <expat.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace ycx {
namespace {

// Exit statuses of the host's own verbs and failures.
constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;
constexpr int kExitUnreachable = 4;
constexpr int kExitInternal = 8;
constexpr int kExitHostError = 255;

void usage() {
    std::fputs("usage: qvxctl login -s https://HOST:PORT -u USER   (the password on standard input)\n"
               "       qvxctl logout\n"
               "       qvxctl portal login -s [PREFIX]HOST[:PORT] -u USER [-Z]   (the password on standard input)\n"
               "       qvxctl COMMAND [OPTIONS]\n",
               stderr);
}

// Whether a TCP connection to HOST:PORT opens within two seconds: it tells "nothing listens
// there" from "something listens but hung up", which the HTTP client reports alike.
bool somethingListens(std::string host, const std::string &port) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool open = false;
    for (addrinfo *a = found; a && !open; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            open = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            open = ::poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return open;
}

std::string exeDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The elements of a login answer.
struct LoginAnswer {
    std::string token, expires, hubs, fault;
    bool sawLogin = false;
    bool sawFault = false;
    std::string *into = nullptr;
};

void XMLCALL onLoginStart(void *user, const XML_Char *name, const XML_Char **) {
    auto *a = static_cast<LoginAnswer *>(user);
    const char *colon = std::strrchr(name, ':');
    std::string local = colon ? colon + 1 : name;
    a->into = nullptr;
    if (local == "LOGIN")
        a->sawLogin = true;
    else if (local == "TOKEN")
        a->into = &a->token;
    else if (local == "EXPIRES")
        a->into = &a->expires;
    else if (local == "HUBS")
        a->into = &a->hubs;
    else if (local == "faultstring")
        a->into = &a->fault, a->sawFault = true;
    else if (local == "Fault")
        a->sawFault = true;
    if (a->into) a->into->clear();
}
void XMLCALL onLoginEnd(void *user, const XML_Char *) { static_cast<LoginAnswer *>(user)->into = nullptr; }
void XMLCALL onLoginText(void *user, const XML_Char *s, int len) {
    auto *a = static_cast<LoginAnswer *>(user);
    if (a->into) a->into->append(s, static_cast<size_t>(len));
}

bool validToken(const std::string &t) {
    if (t.size() != 43) return false;
    for (char c : t)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

int login(int argc, char **argv) {
    TRC1_FUNCTION();
    std::string url, user;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-s" || a == "-u") && i + 1 < argc)
            (a == "-s" ? url : user) = argv[++i];
        else {
            usage();
            return kExitUsage;
        }
    }
    Session s;
    std::string error;
    if (url.empty() || user.empty()) {
        usage();
        return kExitUsage;
    }
    if (!parseUrl(url, s, error)) {
        std::fprintf(stderr, "qvxctl: %s\n", error.c_str());
        return kExitUsage;
    }
    s.user = user;
    std::string password;
    if (!readInputLine("Password: ", true, password)) {
        std::fputs("qvxctl: no password on standard input\n", stderr);
        return kExitUsage;
    }
    std::string body =
        "<login><userid>" + xmlEscape(user) + "</userid><password>" + xmlEscape(password) + "</password></login>";
    std::fill(password.begin(), password.end(), '\0');
    std::string soapUrl = s.prefix + s.host + ":" + s.port + "///hbx/soap";
    const char *timeout = SVC1_GetEnv("QVXCTL_SOAP_TIMEOUT", nullptr);
    YSS1_ClientOptions options{};
    options.version = 100;
    options.timeoutSeconds = timeout && std::atoi(timeout) > 0 ? std::atoi(timeout) : 120;
    char *answer = nullptr;
    int32_t length = 0;
    uint32_t st =
        YSS1_HTTPRequest(soapUrl.c_str(), body.data(), static_cast<int32_t>(body.size()), &answer, &length, &options);
    std::fill(body.begin(), body.end(), '\0');
    if (st != 0) {
        std::string refused;
        if (st == YSS1_STC_REFUSED)
            refused = somethingListens(s.host, s.port)
                          ? ": something listens at port " + s.port + " but closed the connection without an answer (" +
                                (s.prefix == "http://" ? "the hub speaks https://, not http://"
                                                       : "is it the hub's port? its hub.env names it") +
                                ")"
                          : ": nothing listens at port " + s.port + " (is the hub running, and is " + s.port +
                                " the port its hub.env names?)";
        const char *why = st == YSS1_STC_TLS       ? ": its certificate is not accepted (YSS_CA_FILE)"
                          : st == YSS1_STC_TIMEOUT ? ": no answer in time"
                          : st == YSS1_STC_HOST    ? ": unknown host"
                                                   : refused.c_str();
        std::fprintf(stderr, "qvxctl: the hub at %s%s:%s cannot be reached%s (status 0x%08X)\n", s.prefix.c_str(),
                     s.host.c_str(), s.port.c_str(), why, st);
        return kExitUnreachable;
    }
    std::unique_ptr<char, decltype(&std::free)> owned(answer, &std::free);
    LoginAnswer a;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return kExitInternal;
    XML_SetUserData(parser, &a);
    XML_SetElementHandler(parser, onLoginStart, onLoginEnd);
    XML_SetCharacterDataHandler(parser, onLoginText);
    bool wellFormed = XML_Parse(parser, answer, length, 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (wellFormed && a.sawFault) {
        // The hub's own fault text says only that it refused: the likely reason goes beside it.
        if (a.fault.empty() || strcasecmp(a.fault.c_str(), "login refused") == 0)
            std::fprintf(stderr,
                         "qvxctl: login refused: the hub at %s%s:%s knows no user %s with that password (check both; "
                         "qvxhub user add makes a user)\n",
                         s.prefix.c_str(), s.host.c_str(), s.port.c_str(), user.c_str());
        else
            std::fprintf(stderr, "qvxctl: login refused: %s\n", a.fault.c_str());
        return kExitRefused;
    }
    char *end = nullptr;
    long long expires = std::strtoll(a.expires.c_str(), &end, 10);
    if (!wellFormed || !a.sawLogin || !validToken(a.token) || a.expires.empty() || *end != '\0' ||
        a.hubs.find_first_of("\r\n") != std::string::npos) {
        TRC1(TRC1_ERROR, "login answer of %d bytes not understood", length);
        std::fputs("qvxctl: the hub's login answer is not understood\n", stderr);
        return kExitInternal;
    }
    s.token = a.token;
    s.expires = expires;
    s.hubs = a.hubs;
    if (!writeSession(s, error)) {
        std::fprintf(stderr, "qvxctl: the session cannot be kept: %s\n", error.c_str());
        return kExitInternal;
    }
    time_t until = static_cast<time_t>(expires);
    char when[64] = "?";
    struct tm tm {};
    if (gmtime_r(&until, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    std::printf("qvxctl: logged in to %s%s:%s as %s until %s\n", s.prefix.c_str(), s.host.c_str(), s.port.c_str(),
                s.user.c_str(), when);
    return 0;
}

int logout(int argc) {
    if (argc != 2) {
        usage();
        return kExitUsage;
    }
    std::string error;
    if (!removeSession(error)) {
        std::fprintf(stderr, "qvxctl: %s\n", error.c_str());
        return kExitInternal;
    }
    std::puts("qvxctl: logged out");
    return 0;
}

std::string pluginDirectory() {
    const char *dir = SVC1_GetEnv("QVXCTL_PLUGIN_DIR", nullptr);
    return dir && *dir ? std::string(dir) : exeDirectory() + "/../lib/qvxctl";
}

// The usage and the commands the plug-in folder holds, on standard output.
void helpText() {
    std::fputs("usage: qvxctl login -s https://HOST:PORT -u USER   (the password on standard input)\n"
               "       qvxctl logout\n"
               "       qvxctl portal login -s [PREFIX]HOST[:PORT] -u USER [-Z]   (the password on standard input)\n"
               "       qvxctl COMMAND [OPTIONS]\n"
               "       qvxctl --help\n",
               stdout);
    const std::string dir = pluginDirectory();
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && validKeyword(e->d_name)) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        std::printf("\nNo commands are installed in %s (QVXCTL_PLUGIN_DIR).\n", dir.c_str());
        return;
    }
    std::printf("\nCommands (%s):\n", dir.c_str());
    std::string line;
    for (const std::string &n : names) {
        if (line.size() + n.size() + 1 > 76) {
            std::printf(" %s\n", line.c_str());
            line.clear();
        }
        line += " " + n;
    }
    if (!line.empty()) std::printf(" %s\n", line.c_str());
}

// The TLS contexts a logged-in command's first connections take: the SOAP requests' (the hub's
// CA) and the runtime's bindings' (its CA, certificate and key).  Making them (OpenSSL's own
// set-up, the files' decoding) takes some milliseconds of processor time, which a thread of
// their own spends on another processor while the command loads and starts; a connection
// that needs a context before it is made waits for it.  The thread ends before the command
// does.  With one processor to run on there is no such thread.
class TlsPreparation {
public:
    TlsPreparation() {
        cpu_set_t others;
        CPU_ZERO(&others);
        const int here = sched_getcpu();
        if (here < 0 || sched_getaffinity(0, sizeof others, &others) != 0 || CPU_COUNT(&others) < 2) return;
        // A new thread may wait on this processor's queue for the scheduler's next balancing
        // (milliseconds): it starts on one of the others.
        CPU_CLR(here, &others);
        // The part of OpenSSL's set-up that takes the loader's lock (libcrypto pins itself)
        // comes first, on this thread: on the other it would wait for the loader, which loads
        // the command meanwhile.  The rest (the configuration, the error texts) is the other
        // thread's.
        OPENSSL_init_crypto(0, nullptr);
        const char *ca = SVC1_GetEnv("YSS_CA_FILE", nullptr);
        soapCa_ = ca != nullptr ? ca : "";
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return;
        if (pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0)
            started_ = pthread_create(&thread_, &attr, &TlsPreparation::run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~TlsPreparation() {
        if (started_) pthread_join(thread_, nullptr);
    }
    TlsPreparation(const TlsPreparation &) = delete;
    TlsPreparation &operator=(const TlsPreparation &) = delete;

private:
    static void *run(void *self) {
        // The host sets its environment before the command starts and changes it no more:
        // the configuration's look-ups here race with no writer.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        YSS1_PrepareTls(static_cast<TlsPreparation *>(self)->soapCa_.c_str());
        YRP_PrepareTls();
        return nullptr;
    }

    std::string soapCa_;
    pthread_t thread_{};
    bool started_ = false;
};

int runCommand(int argc, char **argv) {
    TRC1_FUNCTION();
    std::string keyword = argv[1];
    if (!validKeyword(keyword)) {
        std::fprintf(stderr, "qvxctl: %s is no command name (lower-case letters and digits); see qvxctl --help\n",
                     argv[1]);
        return kExitUsage;
    }
    std::string path = pluginDirectory() + "/" + keyword;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qvxctl: no command %s (%s); qvxctl --help lists the commands\n", keyword.c_str(),
                     path.c_str());
        return kExitUsage;
    }
    std::unique_ptr<TlsPreparation> tls;
    if (liveSession() != nullptr) tls = std::make_unique<TlsPreparation>();
    void *plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "qvxctl: the command %s cannot be loaded: %s\n", keyword.c_str(), dlerror());
        return kExitUsage;
    }
    auto entry = reinterpret_cast<YCX_PluginEntry>(dlsym(plugin, keyword.c_str()));
    if (!entry) {
        std::fprintf(stderr, "qvxctl: %s has no entry %s\n", path.c_str(), keyword.c_str());
        return kExitUsage;
    }

    // The request record: the session's login, empty texts without one (the plug-in finds no
    // login through getUserAuthorization).
    static Session none;
    const Session *s = liveSession();
    if (!s) s = &none;
    std::string prefix = s->prefix, port = s->port, host = s->host, user = s->user, token = s->token;
    subcmd_soap_request_params params{prefix.data(), port.data(), host.data(), user.data(), token.data()};
    if (s != &none) {
        uint32_t status = 0;
        YRP_SetProcessLogin(user.c_str(), token.c_str(), &status);
    }
    // A command's bindings follow one another to its hub (the broker's look-up, then the
    // call): they share one connection.
    YRP_KeepConnections(1);

    std::unique_ptr<char[]> buffer(new char[YCX_OUTPUT_BUFFER_SIZE]());
    char *output = buffer.get();
    char *response = nullptr;
    int responseStatus = 0;
    int responseGiven = 0;
    for (int round = 0; round < YCX_MAX_ROUNDS; ++round) {
        char processed = 'N', sendRequest = 'N';
        char *request = output;
        int rc =
            entry(argc, argv, &request, response, responseStatus, &responseGiven, &processed, &sendRequest, &params);
        output[YCX_OUTPUT_BUFFER_SIZE - 1] = '\0';
        std::free(response);
        response = nullptr;
        if (processed == 'Y') {
            if (output[0] != '\0') std::puts(renderSpec(output, keyword).c_str());
            std::fflush(stdout);
            TRC1(TRC1_STATE, "command %s ended with %d after %d rounds", keyword.c_str(), rc, round + 1);
            return rc < 0 || rc > 255 ? 255 : rc;
        }
        if (sendRequest != 'Y') {
            std::fprintf(stderr, "qvxctl: the command %s neither finished nor asked for a request\n", keyword.c_str());
            return kExitHostError;
        }
        int status = 0;
        issueSoapRequest(&params, output, 0, &response, &status);
        responseStatus = status;
        responseGiven = 1;
    }
    std::free(response);
    std::fprintf(stderr, "qvxctl: the command %s still asked for requests after %d calls\n", keyword.c_str(),
                 YCX_MAX_ROUNDS);
    return kExitHostError;
}

} // namespace

int hostMain(int argc, char **argv) {
    // Without a trace setting of its own the host's error trace goes to qvxctl.trc in its
    // home (when there is one), not onto standard error beside the command's messages.
    const char *trace = std::getenv("YWN_TRC1");
    struct stat home {};
    if ((trace == nullptr || *trace == '\0') && stat(homeDir().c_str(), &home) == 0 && S_ISDIR(home.st_mode))
        setenv("YWN_TRC1", ("ERROR > " + homeDir() + "/qvxctl.trc").c_str(), 1);
    SVC1_Main(&argc, argv, "qvxctl");
    if (argc < 2) {
        usage();
        return kExitUsage;
    }
    std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        helpText();
        return 0;
    }
    if (verb == "login") return login(argc, argv);
    if (verb == "logout") return logout(argc);
    if (verb == "portal") return portalLogin(argc, argv);
    return runCommand(argc, argv);
}

} // namespace ycx
