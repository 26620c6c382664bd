#include "customproviderserver.h"

#include "afx.h"
#include "auditlog.h"
#include "childenv.h"
#include "childprocess.h"
#include "configmap.h"
#include "configupdate.h"
#include "customqueryclass.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "subnodemanager.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

extern char **environ;

std::atomic<bool> CustomProviderServer::stop{false};

namespace {

std::mutex singletonMutex;
CustomProviderServer *singleton = nullptr;

ClientProviderXMLConfigParser clientXMLParser;

void writeAudit(const char *messageId, const char *action, const char *format, const char *argument) {
    Audit_Record_V1_t record = pAudit_Record_V1;
    if (!record) return;
    record(36, 6000, applicationName.c_str(), 0, nullptr, messageId, action, "Custom Data Provider", format, "HVSAgent",
           AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "", UINT64_C(0x8010000000000080), INT64_C(-1),
           nullptr, nullptr, argument);
}

const char *textOr(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

// The request key of a client message: the text form of its address.
std::string requestKeyOf(const void *message) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%p", message);
    return buffer;
}

// Only the agent's user or root can change the path (the file and its folder).
bool ownedSafely(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const uid_t me = geteuid();
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) return false;
    return (dir.st_uid == me || dir.st_uid == 0) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

const char *clientNameOf(ResultsManager *provider) {
    auto *query = dynamic_cast<CustomQueryClass *>(provider);
    return query != nullptr ? query->getClientName() : nullptr;
}

} // namespace

// ---- the singleton ------------------------------------------------------------------------

CustomProviderServer *CustomProviderServer::getCPS() {
    TRC1_FUNCTION();
    if (stop.load()) {
        TRC1(TRC1_ERROR, "getCPS called while shutting down. Returning NULL");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(singletonMutex);
    if (singleton == nullptr) singleton = new CustomProviderServer();
    return singleton;
}

CustomProviderServer::CustomProviderServer() { setClientNameReader(&clientNameOf); }

CustomProviderServer::~CustomProviderServer() {
    stop.store(true);
    stopThreads();
}

void CustomProviderServer::shutdownServer() {
    TRC1_FUNCTION();
    CustomProviderServer *server;
    {
        std::lock_guard<std::mutex> guard(singletonMutex);
        server = singleton;
    }
    if (server == nullptr || stop.load()) {
        stop.store(true);
        return;
    }
    if (server->cpsSocket_) {
        for (auto &entry : server->clientDefinitions_)
            for (const std::string &group : entry.second->attributeGroups) server->cpsSocket_->shutdownClient(group.c_str());
    }
    stop.store(true);
    server->stopThreads();
}

void CustomProviderServer::stopThreads() {
    // The monitor and a restart's pause wake first: the socket's stop waits for the
    // configuration update under way, which may be in such a pause.
    {
        std::lock_guard<std::mutex> guard(monitorMutex_);
        monitorStop_ = true;
    }
    monitorWake_.notify_all();
    if (cpsSocket_) cpsSocket_->shutdown();
    if (listenThread_.joinable()) listenThread_.join();
    if (requestThread_.joinable()) requestThread_.join();
    if (monitorThread_.joinable()) monitorThread_.join();
    // The waiting threads end with their clients, which the shutdown message (or the
    // agent's signal to its process group) ends; they touch only their definition.
    std::lock_guard<std::mutex> guard(waitersMutex_);
    for (std::thread &t : waiters_)
        if (t.joinable()) t.detach();
    waiters_.clear();
}

bool CustomProviderServer::hasClient(const char *name) { return name != nullptr && findClient(name) != nullptr; }

clientDefinition *CustomProviderServer::findClient(const char *name) {
    if (name == nullptr) return nullptr;
    auto it = clientDefinitions_.find(name);
    return it == clientDefinitions_.end() ? nullptr : it->second.get();
}

void CustomProviderServer::setClientDefinition(std::unique_ptr<clientDefinition> definition) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Setting client definition: name=%s, cmd=%s, restart=%d", definition->name.c_str(),
         definition->command.c_str(), definition->maxRestarts);
    const std::string name = definition->name;
    clientDefinitions_[name] = std::move(definition);
}

std::string CustomProviderServer::portFilePath() const {
    const char *tmp = SVC1_GetEnv("TMP", nullptr);
    std::string path = tmp != nullptr ? std::string(tmp) + "/" : std::string("/tmp/");
    path += productCode_;
    if (!instanceName.empty()) path += std::string("_") + instanceName.c_str();
    return path + "_cps.properties";
}

// ---- running --------------------------------------------------------------------------------

void CustomProviderServer::run() {
    TRC1_FUNCTION();
    if (stop.load()) return;
    if (!cpsSocket_) {
        cpsSocket_ = std::make_unique<CPS_Socket>(this);
        cpsSocket_->open(port_);
        CPS_Socket *socket = cpsSocket_.get();
        listenThread_ = startThreadOrTrace("the socket server's listener thread", [socket] {
            pthread_setname_np(pthread_self(), "cdp-cps-listen");
            socket->run();
        });
        if (listenThread_.joinable())
            requestThread_ = startThreadOrTrace("the socket server's reverse-request thread", [socket] {
                pthread_setname_np(pthread_self(), "cdp-cps-request");
                socket->runRequestHandler();
            });
        if (!requestThread_.joinable()) {
            // Without both threads no client is served: the server closes its socket and
            // runs without listener, so its groups report OBJECT_NOT_FOUND and its take
            // actions their cannotSendRC; no client is started and no port published.
            TRC1(TRC1_ERROR,
                 "The socket server cannot start: its attribute groups report error code %d (%s) and no client "
                 "is started",
                 int(OBJECT_NOT_FOUND), PERF_OBJECT_ERROR_CODE_STRING[OBJECT_NOT_FOUND]);
            cpsSocket_->shutdown();
            if (listenThread_.joinable()) listenThread_.join();
            serving_ = false;
        } else if (listentime_ > 0) {
            // Without it the clients still serve; one that ends is restarted by a failed
            // collection only.
            monitorThread_ = startThreadOrTrace("the socket server's connection monitor thread", [this] {
                pthread_setname_np(pthread_self(), "cdp-cps-monitor");
                monitorClientConnections();
            });
        }
    }
    running_ = true;
    if (!serving_) {
        for (auto &entry : clientDefinitions_)
            for (auto &task : entry.second->taskMap) registerTaskHandler(task.first.c_str(), this);
        return;
    }
    const std::string port = std::to_string(cpsSocket_->getPort());
    if (configMap != nullptr) {
        configMap->lock();
        configMap->setEnvProperty("CP_PORT", port.c_str(), true, false);
        configMap->unlock();
    } else {
        SVC1_PutEnv(strdup(("CP_PORT=" + port).c_str()));
    }
    TRC1_ALWAYS("API Server: exporting CP_PORT=%s", port.c_str());
    printClientList();
    bool portFileNeeded = false;
    for (auto &entry : clientDefinitions_) {
        clientDefinition *definition = entry.second.get();
        if (!definition->command.empty()) {
            TRC1_ALWAYS("Starting the client named '%s'", definition->name.c_str());
            int pid = -1;
            if (startProcess(definition, definition->command, &pid))
                writeAudit("ZRB9003I", "Start Custom Provider", "Starting the custom data provider client named '%s'",
                           definition->name.c_str());
        } else {
            portFileNeeded = true;
            TRC1(TRC1_DETAIL, "Not requested to start client '%s'", definition->name.c_str());
        }
        for (auto &task : definition->taskMap) {
            TRC1(TRC1_DETAIL, "Registering for take action: %s", task.first.c_str());
            registerTaskHandler(task.first.c_str(), this);
        }
    }
    if (portFileNeeded) writePortFile();
    printClientList();
}

// A new 0600 file beside the path, renamed over it: a link or file planted at the path is
// replaced, never written through.
void CustomProviderServer::writePortFile() {
    TRC1_FUNCTION();
    const std::string path = portFilePath();
    TRC1(TRC1_DETAIL, "Writing API server port file '%s'", path.c_str());
    const std::string content =
        "CP_PORT=" + std::to_string(cpsSocket_->getPort()) + "\nCP_SECRET=" + cpsSocket_->getSecret() + "\n";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%d.%d.tmp", int(getpid()), attempt);
        temporary = path + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Error writing file '%s': %s", path.c_str(), strerror(errno));
        return;
    }
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        TRC1(TRC1_ERROR, "Error writing file '%s': %s", path.c_str(), strerror(errno));
        unlink(temporary.c_str());
    }
}

std::vector<std::string> CustomProviderServer::splitCommand(const char *command) {
    std::vector<std::string> raw;
    if (command == nullptr) return raw;
    const size_t length = strlen(command);
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = command[i];
        if (c == '"' && (i == 0 || command[i - 1] != '\\')) {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            raw.emplace_back(command + start, i - start);
            start = i + 1;
        }
    }
    if (start < length) raw.emplace_back(command + start, length - start);
    std::vector<std::string> out;
    for (const std::string &argument : raw) {
        std::string text;
        for (size_t i = 0; i < argument.size(); ++i) {
            if (argument[i] == '\\' && i + 1 < argument.size() && argument[i + 1] == '"') {
                text += '"';
                ++i;
            } else if (argument[i] != '"') {
                text += argument[i];
            }
        }
        out.push_back(text);
    }
    return out;
}

bool CustomProviderServer::startProcess(clientDefinition *definition, const std::string &command, int *pid) {
    TRC1_FUNCTION();
    *pid = -1;
    char *working = Utilities::substituteEnvVars(command.c_str(), nullptr, nullptr, false);
    const std::string line = working != nullptr ? working : "";
    free(working);
    std::vector<std::string> arguments = splitCommand(line.c_str());
    for (size_t i = 0; i < arguments.size(); ++i) TRC1(TRC1_DETAIL, "Adding argument[%d]: %s", int(i), arguments[i].c_str());
    if (arguments.empty() || arguments[0].empty()) {
        TRC1_ALWAYS("Failed to start child process command=<%s>", line.c_str());
        return false;
    }
    SpawnOptions options;
    options.argv = arguments;
    // A program in the agent's folder comes first only when nobody but the agent's user or
    // root could have put it there.
    if (arguments[0].find('/') == std::string::npos && ownedSafely("./" + arguments[0]))
        options.argv[0] = "./" + arguments[0];
    SpawnResult child;
    {
        std::lock_guard<std::recursive_mutex> envGuard(childEnvLock());
        std::vector<std::string> env;
        {
            std::shared_lock<std::shared_mutex> guard(SVC1_EnvironmentLock());
            for (char **e = environ; e && *e; ++e)
                if (strncmp(*e, "CP_SECRET=", 10) != 0) env.emplace_back(*e);
        }
        env.push_back("CP_SECRET=" + cpsSocket_->getSecret());
        options.environment = std::move(env);
        child = ChildProcess::spawn(options);
    }
    if (!child.ok()) {
        TRC1_ALWAYS("Failed to start child process command=<%s>: %s", line.c_str(), child.errorText.c_str());
        return false;
    }
    TRC1(TRC1_DETAIL, "Child process <%s> started successfully", line.c_str());
    *pid = child.pid;
    definition->pid.store(child.pid);
    const pid_t started = child.pid;
    std::lock_guard<std::mutex> guard(waitersMutex_);
    auto waitForClient = [definition, started, line] {
        pthread_setname_np(pthread_self(), "cdp-cps-waiter");
        TRC1_FUNCTION();
        ChildStatus status = ChildProcess::wait(started);
        if (status.state == ChildStatus::State::Exited)
            TRC1_ALWAYS("The data provider process pid[%d] \"%s\" exited with return code %d", int(started), line.c_str(),
                        status.exitCode);
        else if (status.state == ChildStatus::State::Signaled)
            TRC1_ALWAYS("The data provider process pid[%d] \"%s\" terminated with signal %d", int(started), line.c_str(),
                        status.signal);
        else
            TRC1(TRC1_ERROR, "The waitpid call failed for pid %d, command %s, errno: %s.", int(started), line.c_str(),
                 strerror(status.error));
        int expected = started;
        definition->pid.compare_exchange_strong(expected, -1);
    };
    std::thread waiter = startThreadOrTrace("the thread that waits for a started client", std::move(waitForClient));
    if (!waiter.joinable()) {
        // Nobody would reap the client or see it end: it ends at once, and the start failed.
        TRC1_ALWAYS("Failed to start child process command=<%s>: no thread to wait for it; the process is ended",
                    line.c_str());
        kill(started, SIGKILL);
        ChildProcess::wait(started);
        definition->pid.store(-1);
        *pid = -1;
        return false;
    }
    waiters_.push_back(std::move(waiter));
    return true;
}

// Only the client's own waiting thread reaps it; a pid the waiting thread cleared is not
// signalled.
void CustomProviderServer::endProcess(clientDefinition *definition) {
    TRC1_FUNCTION();
    const int pid = definition->pid.load();
    if (pid > 1 && kill(pid, SIGUSR1) != 0)
        TRC1(TRC1_ERROR, "Failed to send SIGUSR1 signal to pid %d with errno %d", pid, errno);
}

void CustomProviderServer::restartClient(clientDefinition *definition) {
    TRC1_FUNCTION();
    endProcess(definition);
    TRC1(TRC1_ERROR, "Restarting client named %s", definition->name.c_str());
    int pid = -1;
    if (!stop.load() && startProcess(definition, definition->command, &pid))
        writeAudit("ZRB9004I", "Restart Custom Provider", "Restarting the custom data provider client named '%s'",
                   definition->name.c_str());
    definition->restartedCount.fetch_add(1);
}

void CustomProviderServer::restartClientByName(const char *name) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(name);
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "No client definition found for client %s", textOr(name, ""));
        return;
    }
    if (definition->command.empty()) {
        TRC1(TRC1_DETAIL, "Client was not started by us and will not be restarted.");
        return;
    }
    std::unique_lock<std::mutex> guard(restartMutex_, std::try_to_lock);
    if (!guard.owns_lock()) {
        TRC1(TRC1_DETAIL, "Custom client restart already in progress for %s, returning", name);
        return;
    }
    if (definition->restartedCount.load() < definition->maxRestarts) {
        TRC1(TRC1_DETAIL, "The client %s with pid %d will be restarted.", name, definition->pid.load());
        restartClient(definition);
        std::unique_lock<std::mutex> wait(monitorMutex_);
        monitorWake_.wait_for(wait, std::chrono::milliseconds(6000), [this] { return monitorStop_; });
        definition->collectionInitDone.store(false);
    } else {
        TRC1(TRC1_ERROR, "Client '%s' has reached the maximum restart limit and will not be restarted.", name);
    }
}

bool CustomProviderServer::clientConnected(clientDefinition *definition) {
    for (const std::string &group : definition->attributeGroups)
        if (cpsSocket_->isAttrGroupConnected(group.c_str())) return true;
    return false;
}

// Ends once the server stops.
void CustomProviderServer::monitorClientConnections() {
    TRC1_FUNCTION();
    while (true) {
        std::vector<clientDefinition *> notConnected;
        for (auto &entry : clientDefinitions_) {
            clientDefinition *definition = entry.second.get();
            if (definition->command.empty() || definition->restartedCount.load() >= definition->maxRestarts) continue;
            if (!clientConnected(definition)) {
                TRC1(TRC1_DETAIL, "Adding client %s to list of not connected clients", definition->name.c_str());
                notConnected.push_back(definition);
            }
        }
        {
            std::unique_lock<std::mutex> guard(monitorMutex_);
            if (monitorWake_.wait_for(guard, std::chrono::seconds(listentime_), [this] { return monitorStop_; })) return;
        }
        for (clientDefinition *definition : notConnected) {
            if (stop.load()) return;
            if (definition->restartedCount.load() < definition->maxRestarts && !clientConnected(definition)) {
                TRC1(TRC1_DETAIL, "Client %s is still in the not connected list and will be restarted",
                     definition->name.c_str());
                restartClient(definition);
            }
        }
    }
}

void CustomProviderServer::printClientList() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    TRC1(TRC1_DETAIL, "Number of clients %d", int(clientDefinitions_.size()));
    for (auto &entry : clientDefinitions_) {
        clientDefinition *d = entry.second.get();
        TRC1(TRC1_DETAIL, "client name=%s, cmd=%s, maxRestarts=%d, restartedCount=%d, pid=%d", d->name.c_str(),
             d->command.c_str(), d->maxRestarts, d->restartedCount.load(), d->pid.load());
        for (const std::string &group : d->attributeGroups) TRC1(TRC1_DETAIL, " attribute group=|%s|", group.c_str());
    }
}

// ---- routing --------------------------------------------------------------------------------

void CustomProviderServer::setQueryClass(CustomQueryClass *query) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(query->getClientName());
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Client not found - <%s>", query->getClientName());
        return;
    }
    definition->attributeGroups.emplace_back(query->getAttributeGroup());
    std::lock_guard<std::mutex> guard(queryClassLock_);
    queryClassHash_[query->getAttributeGroup()] = query;
    TRC1(TRC1_DETAIL, "Putting attribute group %s (%08lx) in queryClassHash", query->getAttributeGroup(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(query)));
}

void CustomProviderServer::forgetQueryClass(CustomQueryClass *query) {
    std::lock_guard<std::mutex> guard(queryClassLock_);
    auto it = queryClassHash_.find(query->getAttributeGroup());
    if (it != queryClassHash_.end() && it->second == query) queryClassHash_.erase(it);
}

void CustomProviderServer::collectData(CustomQueryClass *query, const char *requestKey, List *requestInfo) {
    TRC1_FUNCTION();
    const char *group = query->getAttributeGroup();
    if (query->isSocketGroup()) {
        TRC1(TRC1_DETAIL, "Skipping internal data collection for socket attribute group: %s", group);
        return;
    }
    if (!cpsSocket_) return;
    PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    clientDefinition *definition = findClient(query->getClientName());
    if (definition != nullptr && !definition->collectionInitDone.load()) {
        bool done = false;
        cpsSocket_->collectDataInit(group, &done);
        definition->collectionInitDone.store(true);
    }
    bool disconnected = false;
    CPCDataResponseXMLHandler *answer =
        cpsSocket_->collectData(group, &status, &code, requestKey, query->isSubnodeCopy() ? query->getSubnodeKey() : nullptr,
                                requestInfo, &disconnected);
    if (code == OBJECT_ACTIVE) {
        if (answer == nullptr) {
            TRC1(TRC1_ERROR, "Unable to retrieve data for attribute group: %s", group);
            status = PERF_OBJECT_INACTIVE;
            code = GENERIC_ERROR;
        } else if (answer->getAttrGroupName() == nullptr || strcmp(answer->getAttrGroupName(), group) != 0) {
            TRC1(TRC1_ERROR, "Requested attribute group %s, but received response for attribute group %s. Ignoring data.",
                 group, textOr(answer->getAttrGroupName(), ""));
            status = PERF_OBJECT_INACTIVE;
            code = GENERIC_ERROR;
        } else if (answer->isError() && answer->getInstanceList()->getCount() == 0) {
            TRC1(TRC1_DETAIL, "Received an error with no instances");
            status = PERF_OBJECT_INACTIVE;
            code = processRC(query, answer->getErrorRC());
        } else if (answer->getInstanceList()->getCount() > 0) {
            if (definition != nullptr)
                definition->restartedCount.store(0);
            else
                TRC1(TRC1_ERROR, "No client definition found for client %s", query->getClientName());
            TRC1(TRC1_DETAIL, "Found %d instances", int(answer->getInstanceList()->getCount()));
            for (ListIterator it = answer->getInstanceList()->iterator(); it.hasNext();) {
                ResultInstance *row = buildResultInstance(static_cast<instance *>(it.next()), query);
                if (row != nullptr) query->addCustomResultInstance(row);
            }
            if (answer->isError()) {
                TRC1(TRC1_DETAIL, "Received an error with some instances");
                status = PERF_OBJECT_ACTIVE;
                code = processRC(query, answer->getErrorRC());
            }
        } else {
            TRC1(TRC1_DETAIL, "No instances returned.");
            code = NO_INSTANCES_RETURNED;
        }
    } else if (code == GENERIC_ERROR && disconnected) {
        // The connection closed during the wait: the group shows the disconnect, and the
        // client's restart is the connection monitor's business.
        TRC1(TRC1_DETAIL, "Data collection ended with the client's connection");
    } else if (code == GENERIC_ERROR) {
        TRC1(TRC1_DETAIL, "Data collection resulted in a GENERIC_ERROR");
        printClientList();
        delete answer;
        answer = nullptr;
        query->setPerfObjectStatus(status);
        query->setPerfErrorCode(code);
        restartClientByName(query->getClientName());
        return;
    }
    delete answer;
    query->setPerfObjectStatus(status);
    query->setPerfErrorCode(code);
}

PERF_OBJECT_ERROR_CODE CustomProviderServer::processRC(CustomQueryClass *query, const char *rc) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(query->getClientName());
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "The custom client '%s' referenced by attribute group '%s' is not defined.",
             query->getClientName(), query->getAttributeGroup());
        return OBJECT_CURRENTLY_UNAVAILABLE;
    }
    const char *text = textOr(rc, "");
    auto it = definition->rcMap.find(text);
    if (it != definition->rcMap.end()) {
        if (it->second->getMappedReturnCode() == 0)
            TRC1(TRC1_DETAIL, "Received error code %s from client. Message: %s", text, it->second->getMessage());
        else
            TRC1(TRC1_ERROR, "Received error code %s from client. Message: %s", text, it->second->getMessage());
    } else {
        TRC1(TRC1_ERROR, "Received error code %s from client. Didn't find a message to go with it.", text);
    }
    if (*text != '\0' && VYClientClass::isAgentPerfObjEnum(text)) return static_cast<PERF_OBJECT_ERROR_CODE>(atoi(text));
    return OBJECT_CURRENTLY_UNAVAILABLE;
}

ResultInstance *CustomProviderServer::buildResultInstance(instance *row, CustomQueryClass *query) {
    TRC1_FUNCTION();
    const int expected = query->getCustomMetricCount();
    auto *result = new ResultInstance("", expected);
    ListIterator values = row->values->iterator();
    const bool utf8 = strcmp(query->getDataType(), "UTF-8") == 0;
    ListCursor cursor = query->getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        if (!values.hasNext()) {
            TRC1(TRC1_ERROR,
                 "Received too few attributes from the client for attribute group '%s'.  Ran out trying to fill "
                 "attribute '%s'",
                 query->getAttributeGroup(), metric->getPortrexMetricName());
            break;
        }
        const char *value = textOr(static_cast<instanceValue *>(values.next())->text, "");
        const RAW_METRIC_TYPE type = metric->getRawMetricType();
        ResultMetric *cell;
        if (type == STRING_DATA || type == VALUE_CHANGED || type == PREVIOUS_STRING_DATA) {
            auto text = std::make_unique<UTF8String>();
            if (utf8)
                text->initFromUTF8String(value);
            else
                text->initFromASCIIString(value);
            cell = new ResultMetric(metric, std::move(text));
        } else {
            cell = parseNumericString(metric, value);
        }
        result->addMetric(cell);
    }
    if (int(result->getActualMetricCount()) != expected) {
        TRC1(TRC1_ERROR, "Expected %d attributes, but received %d attribute values.", expected,
             int(result->getActualMetricCount()));
        delete result;
        return nullptr;
    }
    return result;
}

CustomQueryClass *CustomProviderServer::lookupCustomQueryClass(const char *group, const char *subnode) {
    TRC1_FUNCTION();
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: the attribute group is NULL");
        return nullptr;
    }
    CustomQueryClass *master;
    {
        std::lock_guard<std::mutex> guard(queryClassLock_);
        auto it = queryClassHash_.find(group);
        master = it == queryClassHash_.end() ? nullptr : it->second;
    }
    if (master == nullptr) return nullptr;
    AttributeGroupMeta *meta = master->getAttributeGroupMeta();
    if (subnode != nullptr && *subnode != '\0') {
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        if (manager == nullptr || meta == nullptr) return nullptr;
        SubnodeManager::acquireLock();
        auto *copy = dynamic_cast<CustomQueryClass *>(manager->getSubnodeQueryClassByKey(subnode, meta));
        SubnodeManager::releaseLock();
        return copy;
    }
    if (meta != nullptr && meta->subnodeType() != nullptr && *meta->subnodeType() != '\0') {
        TRC1(TRC1_ERROR, "The subnode name was not provided with the message for attribute group %s", group);
        return nullptr;
    }
    return master;
}

void CustomProviderServer::attributeGroupRegistered(const char *group) {
    TRC1_FUNCTION();
    if (stop.load()) {
        TRC1(TRC1_DETAIL, "Skipping attribute group %s registration completion due to shutdown in progress", group);
        return;
    }
    CustomQueryClass *master;
    {
        std::lock_guard<std::mutex> guard(queryClassLock_);
        auto it = queryClassHash_.find(textOr(group, ""));
        master = it == queryClassHash_.end() ? nullptr : it->second;
    }
    if (master == nullptr) {
        TRC1(TRC1_ERROR, "Query class for attribute group %s was not found", textOr(group, ""));
        return;
    }
    master->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
    master->setPerfErrorCode(OBJECT_ACTIVE);
    AttributeGroupMeta *meta = master->getAttributeGroupMeta();
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    if (meta != nullptr && meta->subnodeType() != nullptr && manager != nullptr) {
        SubnodeManager::acquireLock();
        if (List *copies = manager->getAllSubnodeQueryClasses(meta))
            for (ListIterator it = copies->iterator(); it.hasNext();) {
                auto *copy = dynamic_cast<CustomQueryClass *>(static_cast<VYClientClass *>(it.next()));
                if (copy == nullptr) continue;
                copy->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
                copy->setPerfErrorCode(OBJECT_ACTIVE);
            }
        SubnodeManager::releaseLock();
    }
}

void CustomProviderServer::clientDisconnected(const char *group) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(queryClassLock_);
    auto it = queryClassHash_.find(textOr(group, ""));
    if (it == queryClassHash_.end()) return;
    it->second->setPerfObjectStatus(PERF_OBJECT_INACTIVE);
    it->second->setPerfErrorCode(GENERIC_ERROR);
}

void CustomProviderServer::startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) {
    TRC1_FUNCTION();
    if (stop.load() || !cpsSocket_) return;
    const char *group = request->getAttrGroupName();
    const char *subnode = request->getSubnode();
    if (subnode != nullptr && *subnode == '\0') subnode = nullptr;
    ResultsManager *query = nullptr;
    bool marked = false;
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: attribute group is null. Request is invalid.");
    } else if (queryClassList != nullptr) {
        auto *master = dynamic_cast<ResultsManager *>(queryClassList->getClientClass(group));
        if (master != nullptr && subnode != nullptr) {
            SubnodeManager::acquireLock();
            SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
            AttributeGroupMeta *meta = master->getAttributeGroupMeta();
            ResultsManager *copy = nullptr;
            if (manager != nullptr && meta != nullptr)
                copy = dynamic_cast<ResultsManager *>(manager->getSubnodeQueryClassByKey(subnode, meta));
            if (copy != nullptr) {
                query = copy;
            } else if (meta == nullptr || meta->subnodeType() == nullptr || master->isSubnodeCopy()) {
                query = master;
            } else {
                TRC1_ALWAYS("Prototype for subnode %s query class %s lookup failed, probably during subnode remove",
                            subnode, group);
            }
            // The copy stays until the answer is sent: the garbage collector leaves objects
            // in use alone.
            if (query != nullptr && query->isSubnodeCopy() && !query->genericAgentInUse()) {
                query->setGenericAgentInUse(true);
                marked = true;
            }
            SubnodeManager::releaseLock();
        } else if (master != nullptr) {
            query = master;
        } else if (subnode != nullptr) {
            TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed", subnode, group);
        }
    }
    if (query != nullptr) {
        const std::string key = requestKeyOf(request);
        List *info = request->getRequestInfoList();
        const bool withInfo = info->getCount() > 0;
        if (withInfo) query->setRequestInfo(key.c_str(), info);
        if (request->isForceDataCollection())
            query->collectData(key.c_str());
        else
            query->collectDataIfNeeded(key.c_str());
        if (withInfo) query->removeRequestInfo(key.c_str());
        query->acquireResultsLock();
        cpsSocket_->sendData(group, subnode, query, request->getRequestID(), descriptor);
        query->releaseResultsLock();
        if (marked) {
            SubnodeManager::acquireLock();
            query->setGenericAgentInUse(false);
            SubnodeManager::releaseLock();
        }
        return;
    }
    if (subnode == nullptr) TRC1(TRC1_ERROR, "Query class lookup failed for attribute group %s", textOr(group, ""));
    cpsSocket_->sendData(group, subnode, nullptr, request->getRequestID(), descriptor);
}

void CustomProviderServer::deliverEvent(CustomQueryClass *query, CPCDataResponseXMLHandler *message, bool fromPureEvent) {
    TRC1_FUNCTION();
    auto *first = message->getInstanceList()->getCount() > 0 ? static_cast<instance *>(message->getInstanceList()->get(0)) : nullptr;
    ResultInstance *row = first != nullptr ? buildResultInstance(first, query) : nullptr;
    if (row == nullptr) {
        TRC1(TRC1_ERROR, "No data sent, result instance is null.");
        return;
    }
    query->sendEventData(row, true, STORAGE_COLLECTION);
    query->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
    query->setPerfErrorCode(!fromPureEvent && message->hasParseError() ? XML_PARSE_ERROR : OBJECT_ACTIVE);
}

namespace {

// Rows and events for a subnode's copy: the subnode lock first, as the subnode manager takes
// them, so that the copy found stays while the message is delivered.
class SubnodeDeliveryLocks {
public:
    explicit SubnodeDeliveryLocks(bool taken) : taken_(taken) {
        if (!taken_) return;
        SubnodeManager::acquireLock();
        CustomProviderServer::acquirePureEventLock();
    }
    ~SubnodeDeliveryLocks() {
        if (!taken_) return;
        CustomProviderServer::releasePureEventLock();
        SubnodeManager::releaseLock();
    }
    SubnodeDeliveryLocks(const SubnodeDeliveryLocks &) = delete;
    SubnodeDeliveryLocks &operator=(const SubnodeDeliveryLocks &) = delete;

private:
    const bool taken_;
};

} // namespace

namespace {
constexpr int kTrimAfterRows = 10000;
} // namespace

void CustomProviderServer::setSocketData(CPCDataResponseXMLHandler *message) {
    TRC1_FUNCTION();
    if (stop.load()) return;
    const char *subnode = message->getSubnode();
    const bool locked = subnode != nullptr && *subnode != '\0';
    SubnodeDeliveryLocks locks(locked);
    const char *group = message->getAttrGroupName();
    CustomQueryClass *query = nullptr;
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: attribute group name is missing from received socket data.");
    } else if ((query = lookupCustomQueryClass(group, locked ? subnode : nullptr)) == nullptr) {
        TRC1(TRC1_ERROR, "Did not find a CustomQueryClass to send socket data to for attribute group: <%s>", group);
    } else {
        List *rows = message->getInstanceList();
        if (message->isError()) {
            const char *rc = textOr(message->getErrorRC(), "");
            query->setPerfObjectStatus(strcmp(rc, "0") == 0 ? PERF_OBJECT_ACTIVE : PERF_OBJECT_INACTIVE);
            query->setPerfErrorCode(processRC(query, rc));
        } else if (query->isPureEventBased() && rows->getCount() == 0) {
            TRC1(TRC1_ERROR, "Did not find any instance of socket data to send as an event.");
            if (message->hasParseError()) query->setPerfErrorCode(XML_PARSE_ERROR);
        } else if (query->isPureEventBased()) {
            deliverEvent(query, message, false);
        } else {
            int added = 0;
            for (ListIterator it = rows->iterator(); it.hasNext();) {
                ResultInstance *row = buildResultInstance(static_cast<instance *>(it.next()), query);
                if (row == nullptr) continue;
                query->addCustomResultInstance(row);
                ++added;
            }
            query->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
            query->setPerfErrorCode(message->hasParseError() ? XML_PARSE_ERROR
                                    : added == 0              ? NO_INSTANCES_RETURNED
                                                              : OBJECT_ACTIVE);
        }
        const int replaced = query->getResultInstanceCount();
        query->socketCollectData(requestKeyOf(message).c_str());
        // A large set of rows freed: the heap gives its free pages back to the system.
        if (replaced >= kTrimAfterRows) malloc_trim(0);
    }
}

void CustomProviderServer::setEventData(CPCDataResponseXMLHandler *message) {
    TRC1_FUNCTION();
    if (stop.load()) return;
    const char *subnode = message->getSubnode();
    const bool locked = subnode != nullptr && *subnode != '\0';
    SubnodeDeliveryLocks locks(locked);
    const char *group = message->getAttrGroupName();
    CustomQueryClass *query = lookupCustomQueryClass(group, locked ? subnode : nullptr);
    if (query == nullptr) {
        TRC1(TRC1_ERROR, "Did not find a CustomQueryClass to send event data to for attribute group: <%s>",
             textOr(group, ""));
    } else if (message->isError()) {
        const char *rc = textOr(message->getErrorRC(), "");
        query->setPerfObjectStatus(strcmp(rc, "0") == 0 ? PERF_OBJECT_ACTIVE : PERF_OBJECT_INACTIVE);
        query->setPerfErrorCode(processRC(query, rc));
    } else if (message->getInstanceList()->getCount() > 0) {
        if (query->isPureEventBased())
            deliverEvent(query, message, true);
        else
            TRC1(TRC1_ERROR, "Received event for attribute group %s that is not event based.", textOr(group, ""));
    } else {
        TRC1(TRC1_ERROR, "Did not find any instance of event data to parse.");
    }
}

void CustomProviderServer::setRequestInfo(const char *group, const char *requestId, List *items, const char *subnode) {
    if (cpsSocket_) cpsSocket_->sendStartReqInfo(group, requestId, items, subnode);
}

void CustomProviderServer::removeRequestInfo(CustomQueryClass *query, const char *requestId, const char *subnode) {
    if (cpsSocket_) cpsSocket_->sendStopReqInfo(query->getAttributeGroup(), requestId, subnode);
}

void CustomProviderServer::registerTaskPrefix(const char *prefix, const char *previous) {
    registerTaskHandlerPrefix(prefix, this, previous);
}

int CustomProviderServer::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Received take action name '%s' with command '%s'", textOr(info.name, ""),
         textOr(info.command, ""));
    int result = -98;
    bool named = false;
    for (auto &entry : clientDefinitions_) {
        auto it = entry.second->taskMap.find(textOr(info.name, ""));
        if (it == entry.second->taskMap.end()) continue;
        int cannotSend = -2;
        if (it->second.empty())
            TRC1(TRC1_ERROR, "Can not find value for cannotSendRC");
        else
            cannotSend = atoi(it->second.c_str());
        TRC1(TRC1_DETAIL, "cannotSendRC: %s", it->second.c_str());
        result = executeTask(entry.first.c_str(), info, cannotSend, instances, output);
        named = true;
        break;
    }
    if (!named) result = executeRegisteredPrefixTask(info, instances, output);
    if (result == -98)
        TRC1(TRC1_ERROR, "Did not find a socket provider associated with take action \"%s\"", textOr(info.name, ""));
    else if (result == -99)
        TRC1(TRC1_ERROR, "Did not find a client associated with take action \"%s\"", textOr(info.name, ""));
    return result;
}

int CustomProviderServer::executeTask(const char *client, TaskRequestInfo info, int cannotSendRC, List *instances,
                                      List *output) {
    TRC1_FUNCTION();
    if (!cpsSocket_) {
        TRC1(TRC1_ERROR, "cpsSocket is null");
        return cannotSendRC;
    }
    clientDefinition *definition = findClient(client);
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Didn't find client name %s", textOr(client, ""));
        return cannotSendRC;
    }
    for (const std::string &group : definition->attributeGroups) {
        const int rc = cpsSocket_->executeTask(group.c_str(), info, cannotSendRC, instances, output);
        if (rc != -99) {
            TRC1(TRC1_DETAIL, "Take action return code: %d", rc);
            return rc;
        }
    }
    TRC1(TRC1_ERROR, "no attribute groups are registered for client %s", client);
    return cannotSendRC;
}

int CustomProviderServer::executeRegisteredPrefixTask(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    if (!cpsSocket_) {
        TRC1(TRC1_ERROR, "cpsSocket is null");
        return -1;
    }
    const int rc = cpsSocket_->executeTask(nullptr, info, -2, instances, output);
    TRC1(TRC1_DETAIL, "Take action return code: %d", rc);
    return rc;
}

void CustomProviderServer::shutdownClient(const char *name) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(name);
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Client named %s does not exist.", textOr(name, ""));
        return;
    }
    TRC1(TRC1_DETAIL, "Shutting down custom client %s.", name);
    if (!cpsSocket_) return;
    List groups;
    for (const std::string &group : definition->attributeGroups) groups.add(const_cast<char *>(group.c_str()));
    cpsSocket_->shutdownClientFully(&groups);
    groups.clear();
}

void CustomProviderServer::acquirePureEventLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Acquiring the Pure Event lock");
    PureEventLock::acquire();
}

void CustomProviderServer::releasePureEventLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Releasing the Pure Event lock");
    PureEventLock::release();
}

// ---- the "custom_provider_client_list" element -----------------------------------------------

ClientProviderXMLConfigParser::ClientProviderXMLConfigParser() {
    registerXMLConfigParser("custom_provider_client_list", this);
}

void ClientProviderXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "ClientProviderXMLConfigParser::startElement called while shutting down");
        return;
    }
    if (strcmp(name, "custom_provider_client_list") == 0) {
        server->setProductCode(attributeOf(attributes, "product_code"));
        server->setPort(getInteger(attributes, "port"));
        if (const char *port = SVC1_GetEnv("CP_PORT", nullptr)) {
            server->setPort(decimalValue(port));
            TRC1(TRC1_DETAIL, "Override with env var CP_PORT %d", decimalValue(port));
        }
        server->setListentime(getInteger(attributes, "listen_time"));
        if (const char *listen = SVC1_GetEnv("VEV_CPS_LISTENTIME", nullptr)) {
            server->setListentime(decimalValue(listen));
            TRC1(TRC1_DETAIL, "Override with env var VEV_CPS_LISTENTIME %d", decimalValue(listen));
        }
    } else if (strcmp(name, "custom_provider_client") == 0) {
        current_.reset();
        const char *clientName = attributeOf(attributes, "name");
        if (clientName == nullptr) {
            TRC1(TRC1_ERROR, "The custom_provider_client element lacks the attribute name; the client is skipped");
            return;
        }
        current_ = std::make_unique<clientDefinition>();
        current_->name = clientName;
    } else if (!current_) {
        return;
    } else if (strcmp(name, "executable") == 0) {
        current_->command = textOr(attributeOf(attributes, "value"), "");
        if (attributeOf(attributes, "restart_count") != nullptr) current_->maxRestarts = getInteger(attributes, "restart_count");
        if (const char *max = SVC1_GetEnv("VEV_CPS_MAXRESTARTS", nullptr)) {
            current_->maxRestarts = decimalValue(max);
            TRC1(TRC1_DETAIL, "Override with env var VEV_CPS_MAXRESTARTS %d", decimalValue(max));
        }
    } else if (strcmp(name, "rc") == 0) {
        const char *rc = attributeOf(attributes, "rc");
        if (rc == nullptr) {
            TRC1(TRC1_ERROR, "An rc element of client %s lacks the attribute rc; it is skipped", current_->name.c_str());
            return;
        }
        current_->rcMap[rc] = std::make_unique<ReturnCodeListElement>(rc, attributeOf(attributes, "msg"),
                                                                      attributeOf(attributes, "type"));
    } else if (strcmp(name, "associated_task") == 0) {
        const char *task = attributeOf(attributes, "name");
        const char *rc = attributeOf(attributes, "cannotSendRC");
        if (task == nullptr || rc == nullptr) {
            TRC1(TRC1_ERROR, "An associated_task element of client %s lacks the attribute %s; it is skipped",
                 current_->name.c_str(), task == nullptr ? "name" : "cannotSendRC");
            return;
        }
        current_->taskMap[task] = rc;
    }
}

void ClientProviderXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    if (strcmp(name, "custom_provider_client") != 0 || !current_) return;
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "ClientProviderXMLConfigParser::endElement called while shutting down");
        current_.reset();
        return;
    }
    server->setClientDefinition(std::move(current_));
}

void ClientProviderXMLConfigParser::fatalError(const char *message) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "Custom client definition parse error found: %s", textOr(message, ""));
}
