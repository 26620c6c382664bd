#include "sshconnector.h"

#include "commandwithtimeout.h"
#include "configmap.h"
#include "hashmap.h"
#include "returncode.h"
#include "shellqueryclass.h"
#include "timestamp.h"
#include "ywn.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

const char defaultEnvironmentVarsToExclude[] =
    ":VEV_SSH_EXCLUDED_ENVIRONMENT_VARIABLES:AGENT_BIN_DIR:BRENLOW_HOME:AGENT_LIB_DIR:AGENT_ETC_DIR:SSH_USERID:"
    "SSH_PASSWORD:SSH_HOSTNAME:SSH_PORT:SSH_PUB_KEYFILE:SSH_PRIV_KEYFILE:VEV_SSH_TEMP_DIRECTORY:VEV_SSH_DEL_COMMAND:"
    "SSH_DISCONNECT_SESSION:SSH_DELETE_FILE:SSH_AUTH_TYPE:ZRB_SSH_PLACEHOLDER_TEXT:SSH_PASSWORD_ZRB_TRACE:"
    "SSH_KNOWN_HOSTS_FILE";

SVC1_Lock ShellQueryClass::sshLock{};

namespace {

SVC1_Once sshLockOnce = SVC1_ONCE_INIT;
void initSshLock() { SVC1_InitializeLock(&ShellQueryClass::sshLock); }

// Holds sshLock for a scope.
class SshLockGuard {
public:
    SshLockGuard() {
        ShellQueryClass::runOnceInit();
        SVC1_GetLock(&ShellQueryClass::sshLock);
    }
    ~SshLockGuard() { SVC1_ReleaseLock(&ShellQueryClass::sshLock); }
    SshLockGuard(const SshLockGuard &) = delete;
    SshLockGuard &operator=(const SshLockGuard &) = delete;
};

// Pool of idle connections and the number of live connectors per key (sshLock).
std::map<std::string, std::vector<ssh_connection_info *>> &poolTable() {
    static auto *table = new std::map<std::string, std::vector<ssh_connection_info *>>();
    return *table;
}
std::map<std::string, int> &liveKeys() {
    static auto *keys = new std::map<std::string, int>();
    return *keys;
}

constexpr int kMaxIdlePerKey = 4;
constexpr int kEagain = LIBSSH2_ERROR_EAGAIN; // -37

std::string lastError(Ssh_Interface *lib, LIBSSH2_SESSION *session) {
    if (lib == nullptr || session == nullptr) return "";
    char *msg = nullptr;
    int len = 0;
    lib->libssh2_session_last_error(session, &msg, &len, 0);
    return msg != nullptr ? std::string(msg, len > 0 ? size_t(len) : strlen(msg)) : std::string();
}

bool isFalseSetting(const char *value) {
    return value == nullptr || strcasecmp(value, "NO") == 0 || strcasecmp(value, "FALSE") == 0;
}

std::string takeText(char *text) {
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

char *mallocCopy(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string hexDigest(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < 8 && i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string defaultKnownHostsFile() {
    const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
    if (home == nullptr || *home == '\0') home = SVC1_GetEnv("BRENLOW_HOME", nullptr);
    if (home == nullptr || *home == '\0') home = ".";
    return std::string(home) + "/config/ssh_known_hosts";
}

// Serialises the known-hosts file between the threads of the process; flock serialises it
// between processes.
std::mutex knownHostsMutex;

} // namespace


// ---- library and construction -------------------------------------------------------------

Ssh_Interface *SshConnector::ssh = nullptr;
int SshConnector::ssh_ref_count = 0;

void ShellQueryClass::runOnceInit() { SVC1_InitializeOnce(&sshLockOnce, initSshLock, __FILE__); }

void SshConnector::loadLibrary(const char *libraryName, bool traceFailure) {
    TRC1_FUNCTION();
    // sshLock held.
    if (ssh == nullptr) {
        const int rc = Ssh_Interface_load(libraryName, &ssh);
        if (rc != 0) {
            const int code = rc == 3 ? CALLBACK_REGISTRATION_ERROR : MISSING_LIBRARY;
            if (traceFailure) TRC1(TRC1_ERROR, "Could not load ssh library, %s", libraryName);
            setFailed(code);
            return;
        }
        LIBSSH2_SESSION *test = ssh->libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
        if (test != nullptr) ssh->libssh2_session_free(test);
    }
    ++ssh_ref_count;
    lib_ = ssh;
    setUsable(OBJECT_ACTIVE);
}

SshConnector::SshConnector(ShellQueryClass *owner) {
    TRC1_FUNCTION();
    SshLockGuard guard;
    resetConfig(nullptr, nullptr, nullptr, false);
    timeoutMs_ = owner != nullptr ? owner->getScriptTimeout() * 1000 : 0;
    const char *app = owner != nullptr ? owner->getApplicationName() : SVC1_GetEnv("ZRB_PRODUCT_CODE", nullptr);
    const std::string name = sshLibraryName(app, true);
    TRC1(TRC1_DETAIL, "Preparing to load shared library %s", name.c_str());
    loadLibrary(name.c_str(), true);
}

SshConnector::SshConnector(ShellQueryClass *owner, const char *subnodeType, const char *subnodeKey) {
    TRC1_FUNCTION();
    SshLockGuard guard;
    const char *pc = SVC1_GetEnv("ZRB_PRODUCT_CODE", "");
    char *index = ::getSubnodeIndex(pc, subnodeKey, subnodeType);
    if (index == nullptr) {
        TRC1(TRC1_ERROR, "ERROR: Could not find config index for subnode AG, pc = %s, key = %s, pfx = %s", pc,
             subnodeKey != nullptr ? subnodeKey : "", subnodeType != nullptr ? subnodeType : "");
        TRC1(TRC1_ERROR, "Disabling this attribute group");
        missingSubnode_ = true;
        setFailed(SUBNODE_NOT_FOUND_IN_CONFIG);
        return;
    }
    timeoutMs_ = owner != nullptr ? owner->getScriptTimeout() * 1000 : 0;
    resetConfig(subnodeType, subnodeKey, index, false);
    free(index);
    const char *app = owner != nullptr ? owner->getApplicationName() : pc;
    const std::string name = sshLibraryName(app, false);
    TRC1(TRC1_DETAIL, "Prepairing to load shared library %s", name.c_str());
    loadLibrary(name.c_str(), false);
}

SshConnector::~SshConnector() {
    TRC1_FUNCTION();
    if (!missingSubnode_) {
        ssh_connection_info *connection = getConnection();
        if (lib_ != nullptr) {
            if (!commandFiles_.empty() && !deleteFiles_ && connection->session == nullptr) connect(connection);
            disconnect(connection, true);
        }
        delete connection;
        std::vector<ssh_connection_info *> drained;
        {
            SshLockGuard guard;
            drained = unregisterKeyLocked();
        }
        closeConnections(drained, false);
        SshLockGuard guard;
        if (lib_ != nullptr) {
            lib_ = nullptr;
            if (--ssh_ref_count <= 0) {
                Ssh_Interface_unload(ssh);
                ssh = nullptr;
                ssh_ref_count = 0;
            }
        }
    }
    for (CommandFileListElement *f : commandFiles_) delete f;
    freeEnvironment();
}

void SshConnector::freeEnvironment() {
    if (environment_ != nullptr) freeConfigMapClone(environment_);
    environment_ = nullptr;
}

// ---- settings --------------------------------------------------------------------------

char *SshConnector::getConfigProperty(const char *name, const char *dflt) {
    bool present = false;
    if (configMap != nullptr) {
        configMap->lock();
        const char *raw = configMap->get(name);
        present = raw != nullptr && *raw != '\0' && configMap->usingLocalMap();
        configMap->unlock();
    }
    if (present) {
        char *value = getConfigurationProperty(name);
        if (value != nullptr && *value != '\0') return value;
        free(value);
    }
    const char *env = SVC1_GetEnv(name, nullptr);
    if (env != nullptr && *env != '\0') return strdup(env);
    return strdup(dflt != nullptr ? dflt : "");
}

char *SshConnector::getConfigProperty(const char *pc, const char *subnodeType, const char *name, const char *configIndex,
                                      const char *dflt) {
    char *value = ::getSubnodeConfigurationVariable(pc, subnodeType, name, configIndex);
    if (value != nullptr && *value != '\0') {
        if (configMap != nullptr && configMap->isEncryptedValue(value)) {
            char *clear = configMap->getExternalValue(value);
            free(value);
            value = clear;
        }
        if (value != nullptr && *value != '\0') return value;
    }
    free(value);
    const char *env = SVC1_GetEnv(name, nullptr);
    if (env != nullptr && *env != '\0') return strdup(env);
    return strdup(dflt != nullptr ? dflt : "");
}

void SshConnector::dumpEnvironmentTable() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    std::lock_guard<std::mutex> guard(environmentMutex_);
    if (environment_ == nullptr) return;
    HashMapIterator it = environment_->iterator();
    while (it.hasNext()) {
        it.next();
        if (strstr(excludedNames_.c_str(), it.getKey()) != nullptr) continue;
        const char *value = static_cast<const char *>(it.getData());
        const char *shown = configMap != nullptr ? configMap->getTraceableValue(it.getKey(), value) : value;
        TRC1(TRC1_DETAIL, "Will establish variable %s with value %s on remote endpoint system", it.getKey(),
             shown != nullptr ? shown : "");
    }
}

void SshConnector::computePoolKey() {
    // The credentials enter the key only through their digest.
    std::string secret = authType_ + '\0' + password_ + '\0' + pubKeyFile_ + '\0' + privKeyFile_;
    poolKey_ = host_ + ":" + port_ + ":" + user_ + ":" + hexDigest(secret);
}

void SshConnector::registerKeyLocked() {
    if (!keyRegistered_) {
        ++liveKeys()[poolKey_];
        keyRegistered_ = true;
    }
}

std::vector<ssh_connection_info *> SshConnector::unregisterKeyLocked() {
    std::vector<ssh_connection_info *> drained;
    if (!keyRegistered_) return drained;
    keyRegistered_ = false;
    auto it = liveKeys().find(poolKey_);
    if (it != liveKeys().end() && --it->second <= 0) {
        liveKeys().erase(it);
        auto p = poolTable().find(poolKey_);
        if (p != poolTable().end()) {
            drained = std::move(p->second);
            poolTable().erase(p);
        }
    }
    return drained;
}

void SshConnector::closeConnections(std::vector<ssh_connection_info *> &connections, bool deleteFilesOnFirst) {
    bool first = true;
    for (ssh_connection_info *c : connections) {
        disconnect(c, deleteFilesOnFirst && first);
        first = false;
        delete c;
    }
    connections.clear();
}

void SshConnector::resetConfig(const char *subnodeType, const char *subnodeKey, const char *configIndex, bool reconnect) {
    TRC1_FUNCTION();
    std::vector<ssh_connection_info *> drained;
    {
        SshLockGuard guard;
        if (reconnect && lib_ != nullptr) {
            // Every idle connection of the old settings goes: they were opened with them.
            auto p = poolTable().find(poolKey_);
            if (p != poolTable().end()) {
                drained = std::move(p->second);
                poolTable().erase(p);
            }
        }
        std::vector<ssh_connection_info *> unused = unregisterKeyLocked();
        drained.insert(drained.end(), unused.begin(), unused.end());
    }
    closeConnections(drained, true);

    const bool forSubnode = subnodeType != nullptr || subnodeKey != nullptr;
    {
        std::lock_guard<std::mutex> envGuard(environmentMutex_);
        freeEnvironment();
        environment_ = forSubnode ? cloneConfigMap(subnodeKey, subnodeType, true) : cloneConfigMap();
        const char *oldKey = nullptr;
        void *oldValue = environment_->remove("PATH", &oldKey);
        free(const_cast<char *>(oldKey));
        free(oldValue);
        environment_->put(strdup("PATH"), strdup("$PATH:."));
        const char *extra = SVC1_GetEnv("VEV_SSH_EXCLUDED_ENVIRONMENT_VARIABLES", nullptr);
        excludedNames_.copy(extra != nullptr ? extra : "");
        excludedNames_.append(defaultEnvironmentVarsToExclude);
    }
    dumpEnvironmentTable();

    const char *pc = SVC1_GetEnv("ZRB_PRODUCT_CODE", "");
    auto read = [&](const char *name, const char *groupDefault, const char *subnodeDefault) {
        return takeText(forSubnode ? getConfigProperty(pc, subnodeType, name, configIndex, subnodeDefault)
                                   : getConfigProperty(name, groupDefault));
    };
    user_ = read("SSH_USERID", "", "");
    password_ = read("SSH_PASSWORD", "", "");
    host_ = read("SSH_HOSTNAME", "localhost", "localhost");
    port_ = read("SSH_PORT", "22", "22");
    authType_ = read("SSH_AUTH_TYPE", "", "");
    const bool keysUsed = authType_.empty() || strcasecmp(authType_.c_str(), "PUBLICKEY") == 0;
    pubKeyFile_ = keysUsed ? read("SSH_PUB_KEYFILE", "", "") : "";
    privKeyFile_ = keysUsed ? read("SSH_PRIV_KEYFILE", "", "") : "";
    disconnectSession_ = !isFalseSetting(read("SSH_DISCONNECT_SESSION", "NO", "FALSE").c_str());
    deleteFiles_ = !isFalseSetting(read("SSH_DELETE_FILE", "NO", "FALSE").c_str());
    const std::string defaultHosts = defaultKnownHostsFile();
    knownHostsFile_ = read("SSH_KNOWN_HOSTS_FILE", defaultHosts.c_str(), defaultHosts.c_str());

    createdTempDirectory_ = false;
    tempDirectory_ = SVC1_GetEnv("VEV_SSH_TEMP_DIRECTORY", ".");
    if (tempDirectory_.empty()) tempDirectory_ = ".";
    deleteCommand_ = SVC1_GetEnv("VEV_SSH_DEL_COMMAND", "rm -Rf");
    if (deleteCommand_.empty()) deleteCommand_ = "rm -Rf";

    SshLockGuard guard;
    computePoolKey();
    registerKeyLocked();
}

// ---- pool --------------------------------------------------------------------------------

ssh_connection_info *SshConnector::getConnection() {
    SshLockGuard guard;
    auto p = poolTable().find(poolKey_);
    if (p != poolTable().end() && !p->second.empty()) {
        ssh_connection_info *c = p->second.back();
        p->second.pop_back();
        if (p->second.empty()) poolTable().erase(p);
        return c;
    }
    return new ssh_connection_info();
}

void SshConnector::releaseConnection(ssh_connection_info *connection) {
    if (connection == nullptr) return;
    if (connection->session == nullptr) {
        if (connection->sock >= 0) close(connection->sock);
        delete connection;
        return;
    }
    {
        SshLockGuard guard;
        if (keyRegistered_) {
            std::vector<ssh_connection_info *> &idle = poolTable()[poolKey_];
            if (int(idle.size()) < kMaxIdlePerKey) {
                idle.push_back(connection);
                return;
            }
        }
    }
    // Surplus: closed outside the lock.
    disconnect(connection, deleteFiles_);
    delete connection;
}

int SshConnector::idleConnectionCount(const std::string &key) {
    SshLockGuard guard;
    auto p = poolTable().find(key);
    return p == poolTable().end() ? 0 : int(p->second.size());
}

void SshConnector::drainPool() {
    std::vector<ssh_connection_info *> all;
    Ssh_Interface *lib = nullptr;
    {
        SshLockGuard guard;
        for (auto &entry : poolTable())
            for (ssh_connection_info *c : entry.second) all.push_back(c);
        poolTable().clear();
        // A reference of its own keeps the library loaded while the sessions end outside the lock.
        if (ssh != nullptr) {
            lib = ssh;
            ++ssh_ref_count;
        }
    }
    for (ssh_connection_info *c : all) {
        if (c->session != nullptr && lib != nullptr) {
            lib->libssh2_session_disconnect_ex(c->session, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown.", "");
            lib->libssh2_session_free(c->session);
        }
        if (c->sock >= 0) close(c->sock);
        delete c;
    }
    if (lib != nullptr) {
        SshLockGuard guard;
        if (--ssh_ref_count <= 0) {
            Ssh_Interface_unload(ssh);
            ssh = nullptr;
            ssh_ref_count = 0;
        }
    }
}

// ---- connection ------------------------------------------------------------------------

bool SshConnector::open_socket(ssh_connection_info *connection) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Attempting to connect to %s\n", host_.c_str());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) {
        TRC1(TRC1_ERROR, "error %d encountered attempting to resolve %s\n", rc, host_.c_str());
        if (list != nullptr) freeaddrinfo(list);
        return false;
    }
    bool connected = false;
    for (addrinfo *a = list; a != nullptr && !connected; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            TRC1(TRC1_ERROR, "(%s) Open IPv%d socket failed; fd = %d\n", host_.c_str(), a->ai_family == AF_INET6 ? 6 : 4,
                 fd);
            break;
        }
        if (fcntl(fd, F_SETFL, 0) != 0) {
            TRC1(TRC1_ERROR, "(%s) fcntl set failed, errno = %s\n", host_.c_str(), strerror(errno));
            SVC1_MilliSleep(1000);
            close(fd);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            SVC1_MilliSleep(1000);
            close(fd);
            continue;
        }
        // SSH sends many small packets that each wait for an answer.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection->sock = fd;
        connected = true;
    }
    freeaddrinfo(list);
    return connected;
}

size_t SshConnector::writeAll(ssh_connection_info *connection, LIBSSH2_CHANNEL *channel, const std::string &text,
                              TRC1_Descriptor &trc1_fn_) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = lib_->libssh2_channel_write_ex(channel, 0, text.data() + sent, text.size() - sent);
        if (n == kEagain) {
            waitsocket(connection);
            continue;
        }
        if (n < 0) {
            TRC1(TRC1_ERROR, "(%s) Error %d writing to channel:%d\n", host_.c_str(), int(n), 0);
            break;
        }
        sent += size_t(n);
    }
    return sent;
}

int SshConnector::waitsocket(ssh_connection_info *connection) {
    if (lib_ == nullptr || connection->session == nullptr || connection->sock < 0) return -1;
    timeval timeout{1, 0};
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    const int dir = lib_->libssh2_session_block_directions(connection->session);
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) FD_SET(connection->sock, &readSet);
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) FD_SET(connection->sock, &writeSet);
    return select(connection->sock + 1, (dir & LIBSSH2_SESSION_BLOCK_INBOUND) ? &readSet : nullptr,
                  (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? &writeSet : nullptr, nullptr, &timeout);
}

bool SshConnector::isValidFingerprint(const unsigned char *hash) {
    TRC1_FUNCTION();
    char fingerprint[64];
    char *p = fingerprint;
    for (int i = 0; i < 20; ++i) p += snprintf(p, 4, i == 0 ? "%02X" : ":%02X", hash[i]);
    TRC1(TRC1_DATA, "(%s) SHA Fingerprint %s\n", host_.c_str(), fingerprint);
    const std::string entry = "[" + host_ + "]:" + port_;

    std::lock_guard<std::mutex> guard(knownHostsMutex);
    const int fd = open(knownHostsFile_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "(%s) Cannot open the known-hosts file %s: %s\n", host_.c_str(), knownHostsFile_.c_str(),
             strerror(errno));
        return false;
    }
    flock(fd, LOCK_EX);
    std::string content;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
    bool found = false, valid = false;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || line.compare(0, space, entry) != 0) continue;
        found = true;
        valid = line.compare(space + 1, std::string::npos, fingerprint) == 0;
        break;
    }
    if (!found) {
        std::string line = (content.empty() || content.back() == '\n' ? "" : "\n") + entry + " " + fingerprint + "\n";
        valid = write(fd, line.data(), line.size()) == ssize_t(line.size());
        if (!valid)
            TRC1(TRC1_ERROR, "(%s) Cannot record the host key in %s: %s\n", host_.c_str(), knownHostsFile_.c_str(),
                 strerror(errno));
        else
            TRC1(TRC1_STATE, "(%s) Host key %s recorded for %s in %s\n", host_.c_str(), fingerprint, entry.c_str(),
                 knownHostsFile_.c_str());
    } else if (!valid) {
        TRC1(TRC1_ERROR,
             "(%s) The host key of %s is %s, which differs from the one recorded in %s; remove its line there to "
             "accept the new key\n",
             host_.c_str(), entry.c_str(), fingerprint, knownHostsFile_.c_str());
    }
    flock(fd, LOCK_UN);
    close(fd);
    return valid;
}

int SshConnector::disconnect(ssh_connection_info *connection, bool deleteFiles) {
    TRC1_FUNCTION();
    if (lib_ == nullptr) return 0;
    Timestamp start;
    start.now();
    const bool hadSession = connection->session != nullptr;
    if (connection->session != nullptr) {
        if (deleteFiles) {
            deleteUploadedCommandFileList(connection);
            if (createdTempDirectory_) sftpDirectory(connection, false);
        }
        lib_->libssh2_session_disconnect_ex(connection->session, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown.", "");
        lib_->libssh2_session_free(connection->session);
        connection->session = nullptr;
        TRC1(TRC1_DETAIL, "(%s) End of SSH socket disconnect; Elapsed Time: %d ms\n", host_.c_str(),
             int(start.elapsedTimeMS()));
    }
    if (connection->sock >= 0) {
        // The server gets a moment to read the disconnect message before the socket closes.
        if (hadSession) SVC1_MilliSleep(1000);
        close(connection->sock);
        connection->sock = -1;
        TRC1(TRC1_DETAIL, "(%s) End of base socket disconnect; Elapsed Time: %d ms\n", host_.c_str(),
             int(start.elapsedTimeMS()));
    }
    return 0;
}

extern "C" void SshConnectorKeyboardInteractiveAuthenticationCallback(const char *, int, const char *, int, int promptCount,
                                                                      const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                                      LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses,
                                                                      void **abstract) {
    TRC1_FUNCTION();
    auto *connector = static_cast<SshConnector *>(*abstract);
    if (promptCount == 1) {
        free(responses[0].text);
        const char *password = connector->getPassword();
        responses[0].text = strdup(password);
        responses[0].length = static_cast<unsigned int>(strlen(password));
        return;
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "too many prompts to handle!");
        for (int i = 0; i < promptCount; ++i)
            TRC1(TRC1_DETAIL, "%.*s", int(prompts[i].length), reinterpret_cast<const char *>(prompts[i].text));
    }
}

int SshConnector::connect(ssh_connection_info *connection) {
    TRC1_FUNCTION();
    if (lib_ == nullptr) return GENERIC_ERROR;
    if (connection->session != nullptr) {
        setUsable(OBJECT_ACTIVE);
        return 0;
    }
    Timestamp start;
    start.now();
    auto fail = [&](int code) {
        disconnect(connection, false);
        setFailed(code);
        return code;
    };
    if (!open_socket(connection) || connection->sock < 0) {
        TRC1(TRC1_ERROR, "failed to connect to server %s\n", host_.c_str());
        return fail(NO_RESPONSE_RECEIVED);
    }
    connection->session = lib_->libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (connection->session == nullptr) {
        TRC1(TRC1_ERROR, "Failure initializing SSH session\n");
        return fail(GENERIC_ERROR);
    }
    int rc = lib_->libssh2_session_startup(connection->session, connection->sock);
    int delayMs = 1000;
    while (rc == LIBSSH2_ERROR_BANNER_RECV && start.elapsedTimeMS() < timeoutMs_.load() / 2) {
        TRC1(TRC1_DETAIL,
             "(%s) ssh session connect timed out, but %d still within first 1/2 of script timeout %d. Retry.",
             host_.c_str(), int(start.elapsedTimeMS()), timeoutMs_.load());
        disconnect(connection, false);
        SVC1_MilliSleep(delayMs);
        delayMs *= 2;
        if (!open_socket(connection)) break;
        connection->session = lib_->libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
        if (connection->session == nullptr) break;
        rc = lib_->libssh2_session_startup(connection->session, connection->sock);
    }
    if (rc != 0 || connection->session == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Error establishing SSH session: %s\nElapsed Time: %d ms (total timeout %d ms)\n",
             host_.c_str(), lastError(lib_, connection->session).c_str(), int(start.elapsedTimeMS()),
             timeoutMs_.load());
        return fail(PORT_OPEN_FAILED);
    }
    TRC1(TRC1_DETAIL, "(%s) End of SSH socket connection; Elapsed Time: %d ms\n", host_.c_str(),
         int(start.elapsedTimeMS()));
    const char *hash = lib_->libssh2_hostkey_hash(connection->session, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (hash == nullptr || !isValidFingerprint(reinterpret_cast<const unsigned char *>(hash))) {
        TRC1(TRC1_ERROR, "(%s)Fingerprint is not valid\n", host_.c_str());
        return fail(SECURITY_INIT_FAILURE);
    }

    char *methods = nullptr;
    do {
        methods = lib_->libssh2_userauth_list(connection->session, user_.c_str(), unsigned(user_.size()));
    } while (methods == nullptr && lib_->libssh2_session_last_errno(connection->session) == kEagain);
    if (methods == nullptr)
        TRC1(TRC1_ERROR, "(%s) Error requesting user authentication list: %s\n", host_.c_str(),
             lastError(lib_, connection->session).c_str());
    const std::string offered = methods != nullptr ? methods : "";
    TRC1(TRC1_DETAIL, "Authentication methods: %s", offered.c_str());

    const bool passwordType = authType_.empty() || strcasecmp(authType_.c_str(), "PASSWORD") == 0;
    const bool keyType = authType_.empty() || strcasecmp(authType_.c_str(), "PUBLICKEY") == 0;
    const bool haveSecret = !user_.empty() && !password_.empty();
    int set = 0;
    if (passwordType && haveSecret && offered.find("password") != std::string::npos) set |= 1;
    if (passwordType && haveSecret && offered.find("keyboard-interactive") != std::string::npos) set |= 2;
    if (keyType && !user_.empty() && !pubKeyFile_.empty() && !privKeyFile_.empty() &&
        offered.find("publickey") != std::string::npos)
        set |= 4;
    TRC1(TRC1_DETAIL, "(%s) Authentication by%s%s%s.", host_.c_str(), (set & 4) ? " PUBLICKEY" : "",
         (set & 1) ? " PASSWORD" : "", (set & 2) ? " KEYBOARD" : "");

    bool authenticated = false;
    if (set & 4) {
        int r;
        while ((r = lib_->libssh2_userauth_publickey_fromfile_ex(connection->session, user_.c_str(),
                                                                 unsigned(user_.size()), pubKeyFile_.c_str(),
                                                                 privKeyFile_.c_str(), password_.c_str())) == kEagain) {
        }
        authenticated = r == 0;
        if (authenticated)
            TRC1(TRC1_DETAIL, "(%s) Authentication by public key succeeded.", host_.c_str());
        else
            TRC1(TRC1_ERROR, "(%s) Authentication by public key failed!", host_.c_str());
    } else if (set & 3) {
        if (set & 1) {
            int r;
            while ((r = lib_->libssh2_userauth_password_ex(connection->session, user_.c_str(), unsigned(user_.size()),
                                                           password_.c_str(), unsigned(password_.size()), nullptr)) ==
                   kEagain) {
            }
            authenticated = r == 0;
            if (authenticated)
                TRC1(TRC1_DETAIL, "(%s) Authentication by password succeeded.", host_.c_str());
            else
                TRC1(TRC1_ERROR, "(%s) Authentication by password failed!", host_.c_str());
        }
        if (!authenticated && (set & 2)) {
            int r;
            while ((r = lib_->libssh2_userauth_keyboard_interactive_ex(
                        connection->session, user_.c_str(), unsigned(user_.size()),
                        SshConnectorKeyboardInteractiveAuthenticationCallback)) == kEagain) {
            }
            authenticated = r == 0;
            if (authenticated)
                TRC1(TRC1_DETAIL, "(%s) Authentication by keyboard-interactive succeeded.", host_.c_str());
            else
                TRC1(TRC1_ERROR, "(%s) Authentication by keyboard-interactive failed!", host_.c_str());
        }
    } else {
        TRC1(TRC1_ERROR, "(%s) No supported authentication methods found!", host_.c_str());
    }
    if (!authenticated) return fail(AUTHENTICATION_FAILED);

    setUsable(OBJECT_ACTIVE);
    TRC1(TRC1_DETAIL, "(%s) End of SSH socket authentication; Elapsed Time: %d ms\n", host_.c_str(),
         int(start.elapsedTimeMS()));
    lib_->libssh2_session_set_blocking(connection->session, 0);
    return 0;
}

// ---- remote execution ----------------------------------------------------------------------

std::string SshConnector::buildRemoteEnvironment(bool forTrace) {
    TRC1_FUNCTION();
    std::string text;
    std::lock_guard<std::mutex> guard(environmentMutex_);
    if (environment_ == nullptr) return text;
    HashMapIterator it = environment_->iterator();
    while (it.hasNext()) {
        it.next();
        const char *name = it.getKey();
        const char *found = strstr(excludedNames_.c_str(), name);
        if (found != nullptr) {
            TRC1(TRC1_DETAIL, "(%s)  %s is in excluded list %s at position %d\n", host_.c_str(), name,
                 excludedNames_.c_str(), int(found - excludedNames_.c_str()));
            continue;
        }
        if (!shellenv::isShellIdentifier(name)) {
            TRC1(TRC1_ERROR, "(%s) Variable name <%s> is no shell name; not sent\n", host_.c_str(), name);
            continue;
        }
        const char *value = static_cast<const char *>(it.getData());
        if (value == nullptr) value = "";
        // PATH is the one value the connector sets itself and that relies on the remote expansion.
        const bool expand = strcmp(name, "PATH") == 0 && strcmp(value, "$PATH:.") == 0;
        if (forTrace && configMap != nullptr) {
            const char *shown = configMap->getTraceableValue(name, value);
            if (shown != value) value = shown;
        }
        text += name;
        text += '=';
        text += shellenv::quoteValue(value, expand);
        text += ' ';
    }
    return text;
}

int SshConnector::executeScript_internal(ssh_connection_info *connection, const char *command, char **stdOut,
                                         char **stdErr, bool withEnvironment) {
    TRC1_FUNCTION();
    LIBSSH2_SESSION *session = connection->session;
    TRC1(TRC1_DETAIL, "(%s) Request a shell\n", host_.c_str());
    LIBSSH2_CHANNEL *channel = nullptr;
    while ((channel = lib_->libssh2_channel_open_ex(session, "session", 7, 65536, 32768, nullptr, 0)) == nullptr &&
           lib_->libssh2_session_last_error(session, nullptr, nullptr, 0) == kEagain)
        waitsocket(connection);
    if (channel == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Unable to open a session\n", host_.c_str());
        setFailed(SCRIPT_LAUNCH_ERROR);
        return SCRIPT_LAUNCH_ERROR;
    }
    auto freeChannel = [&]() {
        while (lib_->libssh2_channel_free(channel) == kEagain) waitsocket(connection);
    };
    auto launchFailed = [&]() {
        setFailed(SCRIPT_LAUNCH_ERROR);
        freeChannel();
        return SCRIPT_LAUNCH_ERROR;
    };

    std::string environment;
    if (withEnvironment && environment_ != nullptr) {
        TRC1(TRC1_DETAIL, "(%s) Uploading environment variables\n", host_.c_str());
        environment = buildRemoteEnvironment(false);
    }
    const char *program = command;
    if (!environment.empty()) {
        environment += command;
        program = "sh";
    }
    TRC1(TRC1_DETAIL, "(%s) invoking %s\n", host_.c_str(), program);
    int rc;
    while ((rc = lib_->libssh2_channel_process_startup(channel, "exec", 4, program, unsigned(strlen(program)))) ==
           kEagain)
        waitsocket(connection);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "(%s) Unable to invoke the script\n", host_.c_str());
        return launchFailed();
    }
    if (!environment.empty()) {
        if (TRC1_ON(TRC1_DETAIL))
            TRC1(TRC1_DETAIL, "(%s) sending stdIn %s%s\n", host_.c_str(), buildRemoteEnvironment(true).c_str(), command);
        if (writeAll(connection, channel, environment, trc1_fn_) < environment.size()) return launchFailed();
    }
    while ((rc = lib_->libssh2_channel_send_eof(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "(%s) Unable to send EOF\n", host_.c_str());
        return launchFailed();
    }

    // Both streams are read to their end; only then is the exit status waited for.
    std::string out, err;
    std::vector<char> buffer(16384);
    int exitStatus = 0;
    bool readError = false;
    for (;;) {
        bool progress = false;
        bool streamEnded[2] = {false, false};
        for (int stream = 0; stream < 2 && !readError; ++stream) {
            for (;;) {
                const ssize_t n = lib_->libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
                if (n > 0) {
                    (stream == 0 ? out : err).append(buffer.data(), size_t(n));
                    progress = true;
                    continue;
                }
                if (n == 0) streamEnded[stream] = true;
                if (n < 0 && n != kEagain) {
                    TRC1(TRC1_DETAIL, "(%s) libssh2_channel_read%s returned %d\n", host_.c_str(),
                         stream == 0 ? "" : "_stderr", int(n));
                    exitStatus = int(n);
                    readError = true;
                }
                break;
            }
        }
        if (readError) break;
        if (lib_->libssh2_channel_eof(channel) && streamEnded[0] && streamEnded[1]) break;
        if (!progress) waitsocket(connection);
    }
    if (!readError) {
        while ((rc = lib_->libssh2_channel_close(channel)) == kEagain) waitsocket(connection);
        if (rc == 0)
            while ((rc = lib_->libssh2_channel_wait_closed(channel)) == kEagain) waitsocket(connection);
        exitStatus = lib_->libssh2_channel_get_exit_status(channel);
        TRC1(TRC1_DETAIL, "(%s) channel_get_exit_status %d\n", host_.c_str(), exitStatus);
    }
    freeChannel();

    if (!out.empty()) *stdOut = mallocCopy(out);
    if (!err.empty()) *stdErr = mallocCopy(err);
    int code = OBJECT_ACTIVE;
    if (exitStatus != 0)
        code = SCRIPT_NONZERO_RETURN;
    else if (out.find_first_not_of("\r\n") == std::string::npos)
        code = NO_INSTANCES_RETURNED;
    setUsable(code);
    return code;
}

int SshConnector::executeScript(ZRB::String command, char **stdOut, char **stdErr, int timeoutSeconds) {
    TRC1_FUNCTION();
    if (timeoutSeconds != 0) timeoutMs_ = timeoutSeconds * 1000;
    if (lib_ == nullptr || getErrorCode() == SUBNODE_NOT_FOUND_IN_CONFIG) return GENERIC_ERROR;
    ssh_connection_info *connection = getConnection();
    int rc = 0;
    if (connection->session == nullptr && (rc = connect(connection)) != 0) {
        releaseConnection(connection);
        return rc;
    }
    if (!commandFiles_.empty()) {
        rc = uploadCommandFileList(connection);
        if (rc == CONNECTION_FAILURE) {
            // A pooled connection the server dropped: one fresh connection, one more try.
            disconnect(connection, false);
            rc = connect(connection);
            if (rc == 0) rc = uploadCommandFileList(connection);
        }
        if (rc != 0) {
            setFailed(rc);
            disconnect(connection, false);
            releaseConnection(connection);
            return rc;
        }
        replaceCommandFileElementInScript(command);
    }
    rc = executeScript_internal(connection, command.c_str(), stdOut, stdErr);
    if (rc == SCRIPT_LAUNCH_ERROR) {
        disconnect(connection, false);
        rc = connect(connection);
        if (rc == 0) rc = executeScript_internal(connection, command.c_str(), stdOut, stdErr);
        if (rc != 0 && connection->session == nullptr) {
            setFailed(rc);
            releaseConnection(connection);
            return rc;
        }
    }
    if (TRC1_ON(TRC1_DETAIL))
        TRC1(TRC1_DETAIL, "Invoking '%s' on %s rc %d standard output(StdOut): %s\nerror output (StdErr): %s\n",
             command.c_str(), host_.c_str(), rc, *stdOut != nullptr ? *stdOut : "", *stdErr != nullptr ? *stdErr : "");
    else if (*stdErr != nullptr)
        TRC1(TRC1_ERROR, "Invoking '%s' on %s produced the following error output (StdErr):\n%s", command.c_str(),
             host_.c_str(), *stdErr);
    if (rc != 0) setFailed(rc);
    if (disconnectSession_) {
        disconnect(connection, deleteFiles_);
    } else if (deleteFiles_) {
        deleteUploadedCommandFileList(connection);
    }
    releaseConnection(connection);
    return rc;
}

// ---- command files ---------------------------------------------------------------------

int SshConnector::addCommandFile(const char *name) {
    TRC1_FUNCTION();
    auto *file = new CommandFileListElement();
    file->name.copy(name);
    file->remotePath.copy(tempDirectory_.c_str());
    file->remotePath.append("/");
    file->remotePath.append(name);
    commandFiles_.push_back(file);
    TRC1(TRC1_DETAIL, "File <%s> <%s> added\n", file->name.c_str(), file->remotePath.c_str());
    return 0;
}

void SshConnector::addCommandFileList(const SshConnector &other) {
    for (const CommandFileListElement *f : other.commandFiles_) addCommandFile(f->name.c_str());
}

namespace {
std::string localCommandFilePath(const CommandFileListElement *file) {
    const char *bin = configMap != nullptr ? configMap->getAgentBinDir() : nullptr;
    if (bin == nullptr || *bin == '\0') bin = SVC1_GetEnv("AGENT_BIN_DIR", nullptr);
    if (bin == nullptr || *bin == '\0') return file->name.c_str();
    return std::string(bin) + "/" + file->name.c_str();
}
} // namespace

bool SshConnector::hasCommandFileListElementBeenUpdated(CommandFileListElement *file, struct stat *current) {
    TRC1_FUNCTION();
    const std::string path = localCommandFilePath(file);
    TRC1(TRC1_DETAIL, "Obtaining statistics for file <%s>\n", path.c_str());
    if (stat(path.c_str(), current) != 0) {
        TRC1(TRC1_ERROR, "*** Unable to obtain statistics for files <%s> rc=%d\n", path.c_str(), errno);
        memset(current, 0, sizeof *current);
        return true;
    }
    const struct stat &saved = file->savedStatus;
    TRC1(TRC1_DETAIL, "Comparing size <%ld> against previous value <%ld>\n", long(current->st_size), long(saved.st_size));
    TRC1(TRC1_DETAIL, "Comparing last modification time <%ld> against previous value <%ld>\n", long(current->st_mtime),
         long(saved.st_mtime));
    TRC1(TRC1_DETAIL, "Comparing creation time <%ld> against previous value <%ld>\n", long(current->st_ctime),
         long(saved.st_ctime));
    const bool uploadedBefore = saved.st_mtime != 0 || saved.st_ctime != 0;
    if (uploadedBefore && saved.st_size >= current->st_size && saved.st_mtime >= current->st_mtime &&
        saved.st_ctime >= current->st_ctime) {
        TRC1(TRC1_STATE, "File <%s> skipped, not more recent than previous file\n", path.c_str());
        return false;
    }
    if (uploadedBefore) TRC1(TRC1_STATE, "File <%s> marked for refresh upload, more recent than previous file\n", path.c_str());
    return true;
}

int SshConnector::uploadCommandFileList(ssh_connection_info *connection) {
    for (CommandFileListElement *file : commandFiles_) {
        struct stat current{};
        if (!hasCommandFileListElementBeenUpdated(file, &current)) continue;
        sftpDirectory(connection, true);
        const int rc = uploadCommandFileList_internal(connection, file);
        if (rc != 0) {
            setFailed(rc);
            return rc;
        }
    }
    return 0;
}

int SshConnector::uploadCommandFileList_internal(ssh_connection_info *connection, CommandFileListElement *file) {
    TRC1_FUNCTION();
    Timestamp start;
    start.now();
    const std::string path = localCommandFilePath(file);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Can't find local file %s\n", path.c_str());
        return SCRIPT_NOT_FOUND;
    }
    // The bytes are read first, so that the size declared to the server is the size sent
    // even when the file grows meanwhile; the status is that of the file as read.
    struct stat status{};
    fstat(fd, &status);
    std::string content;
    char block[16384];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) content.append(block, size_t(n));
    const bool readFailed = n < 0;
    close(fd);
    if (readFailed) {
        TRC1(TRC1_ERROR, "Can't find local file %s\n", path.c_str());
        return SCRIPT_NOT_FOUND;
    }
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_CHANNEL *channel = nullptr;
    int refusals = 0;
    for (;;) {
        channel = lib_->libssh2_scp_send_ex(session, file->remotePath.c_str(), 0700, content.size(), 0, 0);
        if (channel != nullptr) break;
        const int e = lib_->libssh2_session_last_errno(session);
        if (e == kEagain) {
            waitsocket(connection);
            continue;
        }
        // A refusal is asked again at once, a bounded number of times.
        if (e == LIBSSH2_ERROR_SFTP_PROTOCOL && ++refusals < 10) continue;
        TRC1(TRC1_ERROR, "(%s) Error requesting a SCP channel: %s\n", host_.c_str(), lastError(lib_, session).c_str());
        return CONNECTION_FAILURE;
    }
    const size_t sent = writeAll(connection, channel, content, trc1_fn_);
    const int result = sent < content.size() ? CONNECTION_FAILURE : 0;
    TRC1(TRC1_DETAIL, "(%s) Sending EOF\n", host_.c_str());
    int rc;
    while ((rc = lib_->libssh2_channel_send_eof(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_send_eof rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_wait_eof(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_wait_eof rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_close(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_close rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_wait_closed(channel)) == kEagain) waitsocket(connection);
    if (rc != 0)
        TRC1(TRC1_ERROR, "(%s) channel_wait_closed rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_free(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_free rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    if (result == 0) {
        // Only a complete upload counts: a failed one is sent again next time.
        file->savedStatus = status;
        setUsable(OBJECT_ACTIVE);
    }
    TRC1(TRC1_DETAIL, "(%s) End of SSH SCP upload (%d bytes); Elapsed Time: %d ms\n", host_.c_str(), int(sent),
         int(start.elapsedTimeMS()));
    return result;
}

int SshConnector::sftpDirectory(ssh_connection_info *connection, bool create) {
    TRC1_FUNCTION();
    const char *verb = create ? "mkdir" : "rmdir";
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_SFTP *sftp = nullptr;
    while ((sftp = lib_->libssh2_sftp_init(session)) == nullptr && lib_->libssh2_session_last_errno(session) == kEagain)
        waitsocket(connection);
    if (sftp == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Error establishing SSH SFTP session for %s: %s\n", host_.c_str(), verb,
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        return 1;
    }
    int result = 0;
    if (create && deleteFiles_ && sftpCheckDirectory(connection, sftp) != 0) {
        setFailed(GENERIC_ERROR);
        while (lib_->libssh2_sftp_shutdown(sftp) == kEagain) waitsocket(connection);
        return 1;
    }
    int rc;
    for (;;) {
        rc = create ? lib_->libssh2_sftp_mkdir_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()), 0755)
                    : lib_->libssh2_sftp_rmdir_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()));
        if (rc == kEagain && lib_->libssh2_session_last_errno(session) == kEagain) {
            waitsocket(connection);
            continue;
        }
        break;
    }
    if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        TRC1(TRC1_ERROR, "(%s) Error executing SFTP %s of %s: %s\n", host_.c_str(), verb, tempDirectory_.c_str(),
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        createdTempDirectory_ = false;
        result = 1;
    }
    if (!create && rc == 0) createdTempDirectory_ = false;
    while (lib_->libssh2_sftp_shutdown(sftp) == kEagain) waitsocket(connection);
    TRC1(TRC1_DETAIL, "sftp %s of %s rc %d : %s", verb, tempDirectory_.c_str(), result,
         createdTempDirectory_ ? "deleting dir on disconnect" : "not deleting dir on disconnect");
    return result;
}

int SshConnector::sftpCheckDirectory(ssh_connection_info *connection, LIBSSH2_SFTP *sftp) {
    TRC1_FUNCTION();
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_SFTP_HANDLE *handle = nullptr;
    int e = 0;
    for (;;) {
        handle = lib_->libssh2_sftp_open_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()),
                                            LIBSSH2_FXF_READ, 0x4000, LIBSSH2_SFTP_OPENFILE);
        if (handle != nullptr) break;
        e = lib_->libssh2_session_last_errno(session);
        if (e == kEagain) {
            waitsocket(connection);
            continue;
        }
        break;
    }
    if (handle == nullptr && e != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        TRC1(TRC1_ERROR, "(%s) Error opening sftp_open session rc %d : %s\n", host_.c_str(), e,
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        return 1;
    }
    // Set only by this check; cleared again when the folder is removed or the settings reread.
    if (handle == nullptr) createdTempDirectory_ = true;
    if (handle != nullptr)
        while (lib_->libssh2_sftp_close_handle(handle) == kEagain) waitsocket(connection);
    return 0;
}

int SshConnector::replaceCommandFileElementInScript(ZRB::String &command) {
    for (const CommandFileListElement *file : commandFiles_) {
        const char *name = file->name.c_str();
        const int nameLength = int(strlen(name));
        if (nameLength == 0) continue;
        int from = 0;
        int at;
        while ((at = command.indexOf(name, from)) >= 0) {
            ZRB::String replaced(command.substr(0, at).c_str());
            replaced.append(file->remotePath.c_str());
            const int next = replaced.size();
            replaced.append(command.substr(at + nameLength).c_str());
            command = replaced;
            from = next;
            if (from >= command.size()) break;
        }
    }
    return 0;
}

int SshConnector::deleteUploadedCommandFileList(ssh_connection_info *connection) {
    TRC1_FUNCTION();
    if (lib_ == nullptr || connection->session == nullptr) return NO_RESPONSE_RECEIVED;
    // The outcome of the command itself stays what the connector reports.
    const int failed = failed_.load(), code = errorCode_.load();
    int result = 0;
    for (CommandFileListElement *file : commandFiles_) {
        memset(&file->savedStatus, 0, sizeof file->savedStatus);
        TRC1(TRC1_DETAIL, "Deleting %s from %s\n", file->remotePath.c_str(), host_.c_str());
        const std::string del = deleteCommand_ + " " + shellenv::quotePath(file->remotePath.c_str());
        char *out = nullptr, *err = nullptr;
        // The environment is not sent with the delete command.
        result = executeScript_internal(connection, del.c_str(), &out, &err, false);
        free(out);
        free(err);
        if (result == NO_INSTANCES_RETURNED) result = 0;
        if (result != 0) {
            TRC1(TRC1_ERROR, "(%s) Error deleting file %s\n", host_.c_str(), file->remotePath.c_str());
            break;
        }
    }
    failed_.store(failed);
    errorCode_.store(code);
    return result;
}

// ---- the remote road of commands with a time-out ------------------------------------------

namespace {

int runOnConnector(SshConnector *connector, const char *command, int timeoutSeconds, char **stdoutText,
                   char **stderrText) {
    return connector->executeScript(ZRB::String(command), stdoutText, stderrText, timeoutSeconds);
}

void deleteConnector(SshConnector *connector) { delete connector; }

// Installed when the program loads, so that every command bound to a connector runs remotely.
struct RemoteHooks {
    RemoteHooks() { CommandWithTimeout::setRemoteHooks(runOnConnector, deleteConnector); }
} remoteHooks;

} // namespace
