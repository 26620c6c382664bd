// The provider server's singleton, its client definitions, and its start: the socket server
// and its threads, the published port, the clients the agent starts.
#include "customproviderserver.h"

#include "afx.h"
#include "configmap.h"
#include "configupdate.h"
#include "customqueryclass.h"
#include "socketprovider_internal.h"
#include "startup.h"
#include "threadstart.h"
#include "ywn.h"
#include "ywn_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using socketprovider::writeAudit;

std::atomic<bool> CustomProviderServer::stop{false};

namespace {

std::mutex singletonMutex;
CustomProviderServer *singleton = nullptr;

ClientProviderXMLConfigParser clientXMLParser;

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
    // Only the process's server going stops the process's routing; another instance (a
    // server made to read a setting) leaves it alone.
    {
        std::lock_guard<std::mutex> guard(singletonMutex);
        if (singleton == this) {
            singleton = nullptr;
            stop.store(true);
        }
    }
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

void CustomProviderServer::forgetStoppedServer() {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(singletonMutex);
    if (singleton != nullptr && !stop.load()) return; // still serving: nothing to forget
    static auto *stopped = new std::vector<CustomProviderServer *>();
    if (singleton != nullptr) stopped->push_back(singleton);
    singleton = nullptr;
    stop.store(false);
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
        // SVC1_SetEnv keeps the text it replaces reachable (a reader may still hold it).
        SVC1_SetEnv("CP_PORT", 7, port.c_str(), static_cast<int>(port.size()));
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

// A new 0600 file beside the path, renamed over it whole: a link or file planted at the path
// is replaced, never written through, and a full disk leaves the old file.
void CustomProviderServer::writePortFile() {
    TRC1_FUNCTION();
    const std::string path = portFilePath();
    TRC1(TRC1_DETAIL, "Writing API server port file '%s'", path.c_str());
    const std::string content =
        "CP_PORT=" + std::to_string(cpsSocket_->getPort()) + "\nCP_SECRET=" + cpsSocket_->getSecret() + "\n";
    if (const int err = ywn::replaceFile(path, content, 0600, false))
        TRC1(TRC1_ERROR, "Error writing file '%s': %s", path.c_str(), strerror(err));
}
