// The SSH connector's process-wide state, its construction and settings, and the pool of
// idle connections per key; commands on a connector run remotely from the moment the
// program loads.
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

// Gives each connector its settings and a counted share of one SSH library, and lends out
// connections from pools shared by connectors with the same host, port, user and credentials.
// Construction runs resetConfig, which reads the settings and registers the pool key, then
// loadLibrary. getConnection hands a connection over and releaseConnection takes it back. The
// destructor gives up the key before the library, because closing sessions still needs the
// library. The pool, key counts and library reference are process-wide under sshLock; connections
// leave the pool under that lock and are closed after its release.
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
    // Initialises the lock on first use, so a guard works however early it is taken. Guards may
    // nest, as the lock is recursive: the constructors hold one while resetConfig takes its own.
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
    // Allocated once and not deleted, as is the map in liveKeys, so connectors destroyed during
    // program exit still find valid tables.
    static auto *table = new std::map<std::string, std::vector<ssh_connection_info *>>();
    return *table;
}
std::map<std::string, int> &liveKeys() {
    static auto *keys = new std::map<std::string, int>();
    return *keys;
}

constexpr int kMaxIdlePerKey = 4;

// Null, NO and FALSE in any letter case mean off; every other text, "0" included, means on.
bool isFalseSetting(const char *value) {
    return value == nullptr || strcasecmp(value, "NO") == 0 || strcasecmp(value, "FALSE") == 0;
}

// Takes ownership of a malloc'd text and frees it; null becomes an empty string.
std::string takeText(char *text) {
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

// Keeps the first 8 bytes of the SHA-256 digest as 16 lower-case hex digits. A byte of 167 gives
// 167 >> 4 = 10, 'a', and 167 & 15 = 7, '7', so "a7".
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

// An unset or empty BRENLOWHOME falls back to BRENLOW_HOME, and that to the current directory.
std::string defaultKnownHostsFile() {
    const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
    if (home == nullptr || *home == '\0') home = SVC1_GetEnv("BRENLOW_HOME", nullptr);
    if (home == nullptr || *home == '\0') home = ".";
    return std::string(home) + "/config/ssh_known_hosts";
}

} // namespace


// ---- library and construction -------------------------------------------------------------

Ssh_Interface *SshConnector::ssh = nullptr;
int SshConnector::ssh_ref_count = 0;

void ShellQueryClass::runOnceInit() { SVC1_InitializeOnce(&sshLockOnce, initSshLock, __FILE__); }

// The first caller fills the shared table; later ones only add a reference. On failure lib_ stays
// null and the count is untouched, so the destructor has nothing to give back.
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
        // Opens and frees one trial session, on the first load only; its result does not affect
        // the outcome.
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
    // The owner's time-out is multiplied by 1000 for timeoutMs_, so 30 becomes 30000; without an
    // owner it is 0.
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
        // Tells the destructor to skip the pool and library steps: resetConfig has not run here,
        // so no key is registered and no library reference is held.
        missingSubnode_ = true;
        setFailed(SUBNODE_NOT_FOUND_IN_CONFIG);
        return;
    }
    timeoutMs_ = owner != nullptr ? owner->getScriptTimeout() * 1000 : 0;
    resetConfig(subnodeType, subnodeKey, index, false);
    // The index is freed only now because resetConfig looks up every subnode setting with it.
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
            // With command files listed and deleteFiles_ off, a connection without a session is
            // opened first, so that the disconnect below, called with its delete flag set, has a
            // session to work through.
            if (!commandFiles_.empty() && !deleteFiles_ && connection->session == nullptr) connect(connection);
            disconnect(connection, true);
        }
        delete connection;
        std::vector<ssh_connection_info *> drained;
        {
            SshLockGuard guard;
            drained = unregisterKeyLocked();
        }
        // Must come before lib_ is cleared, and outside the lock because closing sessions talks to
        // the network.
        closeConnections(drained, false);
        SshLockGuard guard;
        if (lib_ != nullptr) {
            lib_ = nullptr;
            // The last reference unloads the library and nulls the table, so a connector created
            // later loads it afresh.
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
        // An encrypted value is replaced by its external form. If that is null or empty, the
        // lookup goes on to the environment and the default.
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
        // The variable's name is searched for inside the exclusion text, so part of a listed name
        // matches too: HOME is skipped because BRENLOW_HOME contains it.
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

// Counts this connector once per key however often it is called; poolKey_ must already be
// computed.
void SshConnector::registerKeyLocked() {
    if (!keyRegistered_) {
        ++liveKeys()[poolKey_];
        keyRegistered_ = true;
    }
}

// With two connectors on a key, the first to leave lowers the count to 1 and the pool stays; the
// second brings it to 0 and receives the idle connections, which it must close after releasing the
// lock. poolKey_ must still be the key that was registered.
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

// Disconnects and deletes every entry and empties the vector. At most the first is asked to delete
// files, so the remote deletion is not repeated per connection. Call it without sshLock.
void SshConnector::closeConnections(std::vector<ssh_connection_info *> &connections, bool deleteFilesOnFirst) {
    bool first = true;
    for (ssh_connection_info *c : connections) {
        disconnect(c, deleteFilesOnFirst && first);
        first = false;
        delete c;
    }
    connections.clear();
}

// Leaves the old key, closes what that frees, reads the new settings and joins the new key. Until
// the last step the connector is unregistered, so a connection released meanwhile is closed, not
// pooled.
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
    // Runs while the old host, temporary directory and delete command are still in place; they are
    // overwritten further down.
    closeConnections(drained, true);

    const bool forSubnode = subnodeType != nullptr || subnodeKey != nullptr;
    {
        std::lock_guard<std::mutex> envGuard(environmentMutex_);
        freeEnvironment();
        environment_ = forSubnode ? cloneConfigMap(subnodeKey, subnodeType, true) : cloneConfigMap();
        const char *oldKey = nullptr;
        // The map hands back the old name and value, both owned here and freed. The literal
        // "$PATH:." takes their place, so the agent's local directories are not sent.
        void *oldValue = environment_->remove("PATH", &oldKey);
        free(const_cast<char *>(oldKey));
        free(oldValue);
        environment_->put(strdup("PATH"), strdup("$PATH:."));
        const char *extra = SVC1_GetEnv("VEV_SSH_EXCLUDED_ENVIRONMENT_VARIABLES", nullptr);
        excludedNames_.copy(extra != nullptr ? extra : "");
        // The default list starts with ':', which separates it from the operator's names: "FOO"
        // becomes "FOO:VEV_SSH_EXCLUDED_ENVIRONMENT_VARIABLES:...".
        excludedNames_.append(defaultEnvironmentVarsToExclude);
    }
    // Called after envGuard has gone out of scope: it locks the same non-recursive mutex and would
    // otherwise deadlock.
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
    // For any other authentication type the key files are left empty, so they do not split
    // connectors into separate pools.
    const bool keysUsed = authType_.empty() || strcasecmp(authType_.c_str(), "PUBLICKEY") == 0;
    pubKeyFile_ = keysUsed ? read("SSH_PUB_KEYFILE", "", "") : "";
    privKeyFile_ = keysUsed ? read("SSH_PRIV_KEYFILE", "", "") : "";
    disconnectSession_ = !isFalseSetting(read("SSH_DISCONNECT_SESSION", "NO", "FALSE").c_str());
    deleteFiles_ = !isFalseSetting(read("SSH_DELETE_FILE", "NO", "FALSE").c_str());
    const std::string defaultHosts = defaultKnownHostsFile();
    knownHostsFile_ = read("SSH_KNOWN_HOSTS_FILE", defaultHosts.c_str(), defaultHosts.c_str());

    createdTempDirectory_ = false;
    tempDirectory_ = SVC1_GetEnv("VEV_SSH_TEMP_DIRECTORY", ".");
    // Covers a variable that is set but empty, as does the test on deleteCommand_ below.
    if (tempDirectory_.empty()) tempDirectory_ = ".";
    deleteCommand_ = SVC1_GetEnv("VEV_SSH_DEL_COMMAND", "rm -Rf");
    if (deleteCommand_.empty()) deleteCommand_ = "rm -Rf";

    SshLockGuard guard;
    // Needs all connection settings read, and must precede registration, which counts under the
    // new key.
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
        // Pool entries that become empty are removed, so a key in the table has at least one idle
        // connection.
        if (p->second.empty()) poolTable().erase(p);
        return c;
    }
    return new ssh_connection_info();
}

// Takes ownership in every case; the caller must not touch the connection afterwards. One without
// a session is discarded, one with a session is pooled while there is room, and a fifth idle one
// is closed.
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

// Static, so there is no connector whose lib_ or disconnect could be used; it calls the library
// table directly and leaves uploaded files alone.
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
            // The session ends before its socket is closed, since the disconnect message travels
            // over that socket.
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

// ---- the remote road of commands with a time-out ------------------------------------------

namespace {

// On success *reason is left as it was; the connector's failure text is copied only for a non-zero
// result.
int runOnConnector(SshConnector *connector, const char *command, int timeoutSeconds, char **stdoutText,
                   char **stderrText, std::string *reason) {
    int rc = connector->executeScript(ZRB::String(command), stdoutText, stderrText, timeoutSeconds);
    if (rc != 0 && reason) *reason = connector->failureReason();
    return rc;
}

void deleteConnector(SshConnector *connector) { delete connector; }

// Installed when the program loads, so that every command bound to a connector runs remotely.
struct RemoteHooks {
    RemoteHooks() { CommandWithTimeout::setRemoteHooks(runOnConnector, deleteConnector); }
} remoteHooks;

} // namespace
