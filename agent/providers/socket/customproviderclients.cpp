// The clients the provider server starts: their command lines, starting them with the
// socket server's port and secret in their environment, ending and restarting them, and the
// monitor that restarts a client whose groups stay unconnected.
#include "customproviderserver.h"

#include "childenv.h"
#include "childprocess.h"
#include "socketprovider_internal.h"
#include "threadstart.h"
#include "utilities.h"
#include "ywn.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

// Turns a client definition's command line into a running child process and keeps it running
// within its restart limit. A start splits the command, builds an environment that carries the
// server's secret, spawns the child and gives it a waiting thread, which reaps it and clears the
// pid in the definition. Restarts come from two sides, a failed collection and the connection
// monitor, and both go through the same steps of signal, start and count. The pid and the restart
// count in the definition are shared between these threads, and the monitor's stop flag cuts their
// pauses short.
extern char **environ;

using socketprovider::textOr;
using socketprovider::writeAudit;

namespace {

// Only the agent's user or root can change the path (the file and its folder).
bool ownedSafely(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const uid_t me = geteuid();
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // The folder counts as much as the file, since whoever can write to the folder can replace the
    // file. "./tool" gives ".", while "/tool" gives an empty text, which becomes "/".
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) return false;
    return (dir.st_uid == me || dir.st_uid == 0) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// ---- started clients ---------------------------------------------------------------------

std::vector<std::string> CustomProviderServer::splitCommand(const char *command) {
    // The first pass cuts the line at blanks outside quotes and the second takes the quotes off,
    // so run "a b" c gives the three arguments run, a b and c. Each unquoted blank ends an
    // argument, so two in a row leave an empty one between them, and a quote left open keeps the
    // rest of the line in one argument.
    std::vector<std::string> raw;
    if (command == nullptr) return raw;
    const size_t length = strlen(command);
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = command[i];
        // A quote after a backslash neither opens nor closes a quoted part; the second pass turns
        // the pair into a plain quote.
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

// True means that the child was spawned and a thread waits for it; with false, *pid is -1.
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
        // childEnvLock is taken first and held until the spawn is done, while the shared
        // environment lock covers only the copying of environ.
        std::lock_guard<std::recursive_mutex> envGuard(childEnvLock());
        std::vector<std::string> env;
        {
            std::shared_lock<std::shared_mutex> guard(SVC1_EnvironmentLock());
            // An inherited CP_SECRET is left out, so the only entry the child gets is the one
            // added below.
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
    // Stored before the waiting thread exists, because that thread clears it. Stored later, it
    // could overwrite the -1 of a client that ended at once and leave a dead pid behind.
    definition->pid.store(child.pid);
    const pid_t started = child.pid;
    std::lock_guard<std::mutex> guard(waitersMutex_);
    // The definition is captured by pointer and has to outlive the thread; the pid and the line
    // are copies, as the locals are gone by the time the child ends.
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
        // A restart does not wait for the old client, so the definition may already hold the new
        // pid. If child 100 ended and 200 is stored, the exchange fails and 200 stays; if 100 is
        // still stored, it becomes -1.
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
    // To kill, 0 and -1 mean a whole group or every process it may signal, and 1 is init, so only
    // a pid above 1 gets the signal.
    if (pid > 1 && kill(pid, SIGUSR1) != 0)
        TRC1(TRC1_ERROR, "Failed to send SIGUSR1 signal to pid %d with errno %d", pid, errno);
}

// Signals the old client without waiting for its end, then starts the same command again. The
// attempt counts even when the start fails, so a command that cannot start uses up its limit
// instead of being tried for ever.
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
    // The mutex is one for all clients and stays held through the pause below. A caller that finds
    // it taken returns instead of queueing, even when the restart under way is for another client.
    std::unique_lock<std::mutex> guard(restartMutex_, std::try_to_lock);
    if (!guard.owns_lock()) {
        TRC1(TRC1_DETAIL, "Custom client restart already in progress for %s, returning", name);
        return;
    }
    // With a limit of 3, the counts 0, 1 and 2 let a restart through and 3 refuses it. collectData
    // sets the count back to 0 once the client delivers instances.
    if (definition->restartedCount.load() < definition->maxRestarts) {
        TRC1(TRC1_DETAIL, "The client %s with pid %d will be restarted.", name, definition->pid.load());
        restartClient(definition);
        std::unique_lock<std::mutex> wait(monitorMutex_);
        // Gives the new client up to six seconds before another restart can come through here;
        // monitorStop_ ends the pause early.
        monitorWake_.wait_for(wait, std::chrono::milliseconds(6000), [this] { return monitorStop_; });
        // Makes the next collectData send the init request again, this time to the new process.
        definition->collectionInitDone.store(false);
    } else {
        TRC1(TRC1_ERROR, "Client '%s' has reached the maximum restart limit and will not be restarted.", name);
    }
}

// One connected group is enough, and a client without groups counts as not connected.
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
            // This wait is the grace period: a client is restarted only if it was unconnected both
            // before and after listentime_ seconds. With the predicate, a stray wakeup does not
            // end the wait.
            if (monitorWake_.wait_for(guard, std::chrono::seconds(listentime_), [this] { return monitorStop_; })) return;
        }
        for (clientDefinition *definition : notConnected) {
            if (stop.load()) return;
            // Checked again because the client may have connected during the wait, or a failed
            // collection may have used up its restarts.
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
