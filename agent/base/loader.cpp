// The agent loader: the framework calls it once, on one of its threads, when it is ready to
// take the agent's tables.  Built into the cdpagent program.
#include "actioncallback.h"
#include "afx.h"
#include "auditlog.h"
#include "cimqueryclass.h"
#include "customproviderserver.h"
#include "genericagent.h"
#include "logfilestatus.h"
#include "logmonitorqueryclass.h"
#include "metadata.h"
#include "startup.h"
#include "statusgroups.h"
#include "refreshthread.h"
#include "resultsmanager.h"
#include "subnodemanager.h"
#include "takeactionstatus.h"
#include "tasklibrary.h"
#include "threadpool.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <vector>

AttributeGroupMeta *findAttributeGroupMeta(const char *groupName) {
    return groupName ? static_cast<AttributeGroupMeta *>(metaMap.get(groupName)) : nullptr;
}

// Counts the event groups (log monitors and event logs) and the log monitors; without a
// global refresh interval each event group without its own gets 60 seconds.
int getEventGroupCount(bool refreshIntervalSet, int *logMonitorCount) {
    int events = 0, logMonitors = 0;
    ListCursor cursor = queryClassList->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *queryClass = static_cast<VYClientClass *>(cursor.getCurrentElement());
        VY_CLIENT_CLASS_TYPE type = queryClass->getObjectType();
        if (type == VY_LOG_MONITOR) ++logMonitors;
        if (type == VY_LOG_MONITOR || type == VY_EVENT_LOG) {
            ++events;
            if (queryClass->getRefreshInterval() == 0 && !refreshIntervalSet) queryClass->setRefreshInterval(60);
        }
    }
    *logMonitorCount = logMonitors;
    return events;
}

namespace {

void addStatusGroup(VYClientClass *group) { queryClassList->addClientClass(group); }

} // namespace

DiscoveryUpdateThread *discoveryUpdateThread = nullptr;

// Stops every thread of the agent that reaches query classes, before they are freed: the
// provider server, the discovery-update thread and the refresh scheduler first (they collect and submit jobs),
// then the pool's workers (each finishes the job it runs; queued jobs are dropped), the
// summary thread and the subnode manager's garbage collector; then the subnode copies go,
// while their masters still exist.  The pool object itself is freed by freeAgentThreads.
void stopAgentThreads() {
    TRC1_FUNCTION();
    // The provider server's threads route client messages into any group: they end first
    // (clients told to shut down, the socket closed, the threads joined), and collections
    // waiting for a client's answer give up.
    CustomProviderServer::shutdownServer();
    if (discoveryUpdateThread) {
        discoveryUpdateThread->stop();
        delete discoveryUpdateThread;
        discoveryUpdateThread = nullptr;
    }
    if (refreshThread) {
        refreshThread->refreshShutdown();
        delete refreshThread;
        refreshThread = nullptr;
    }
    if (threadPool) threadPool->shutdown();
    summaryThread.stop();
    if (SubnodeManager *manager = SubnodeManager::existingSubnodeManager()) {
        manager->stopGarbageCollector();
        manager->releaseAllSubnodes();
    }
    // The log engine's threads call into the groups: stopped after the pool, whose reset jobs
    // may start it.
    LogMonitorQueryClass::stopEngineForShutdown();
    // The CIM listeners hand indications to the groups.
    CIMQueryClass::stopListenersForShutdown();
}

// After the query classes are gone: nothing reads the pool any more, and a later start of
// groups in the process gets a provider server of its own.
void freeAgentThreads() {
    CustomProviderServer::forgetStoppedServer();
    impatientCollectorTimeout = 0;
    delete threadPool;
    threadPool = nullptr;
}

int load_agents() {
    TRC1_SCOPE();
    AuditLog::registerAuditLibrary();
    if (!setlocale(LC_ALL, ""))
        TRC1(TRC1_ERROR,
             "ERROR: setlocale() failed, some locale-dependent functions may not work correctly, errno = %d", errno);

    const char *poolSize = SVC1_GetEnv("VEV_DP_THREAD_POOL_SIZE", nullptr);
    const char *refreshInterval = SVC1_GetEnv("VEV_DP_REFRESH_INTERVAL", nullptr);
    int logMonitors = 0;
    int events = getEventGroupCount(refreshInterval != nullptr, &logMonitors);
    int size = poolSize ? atoi(poolSize) : (events > 0 ? events : 0);
    if (size < 1) {
        threadPool = nullptr;
        impatientCollectorTimeout = 0;
    } else {
        threadPool = new ThreadPool(size);
        const char *timeout = SVC1_GetEnv("VEV_DP_IMPATIENT_COLLECTOR_TIMEOUT", nullptr);
        impatientCollectorTimeout = timeout ? atoi(timeout) : 0;
        if (threadPool->runningWorkers() == 0) {
            // Jobs that no worker takes would never run: every collection runs on the
            // thread that asks for it, as without a pool.
            TRC1(TRC1_ERROR, "The system refused every pool thread: the agent runs without a thread pool");
            delete threadPool;
            threadPool = nullptr;
            impatientCollectorTimeout = 0;
        }
    }

    if (AttributeGroupMeta *meta = findAttributeGroupMeta("Thread_Pool_Status"))
        addStatusGroup(new ThreadPoolStatus("YZF", "Thread_Pool_Status", threadPool, meta));
    if (AttributeGroupMeta *meta = findAttributeGroupMeta("Take_Action_Status")) {
        auto *group = new TakeActionStatus("YZF", "Take_Action_Status", meta);
        addStatusGroup(group);
        if (taskLibrary) taskLibrary->setTakeActionStatus(group);
        // agfctl action prints the output of the command's events.
        if (meta->findAttribute("TSKINST", false) && meta->findAttribute("TSKOUTP", false))
            AFX_SetActionStatusTable(meta->applName(), meta->tableName(), "TSKINST", "TSKOUTP");
    }
    // A take action aimed at a managed subnode runs with that subnode's configuration.
    setManagedSubnodeCheck([](const char *msn) {
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        if (!manager || !msn) return false;
        SubnodeManager::acquireLock();
        const bool managed = manager->isManagingSubnode(msn);
        SubnodeManager::releaseLock();
        return managed;
    });
    // The log engine's two status groups come with the log-monitor groups.
    if (logMonitors > 0) {
        if (AttributeGroupMeta *meta = findAttributeGroupMeta("Log_File_Status"))
            addStatusGroup(new LogFileStatus("YZF", "Log_File_Status", meta));
        if (AttributeGroupMeta *meta = findAttributeGroupMeta("Log_File_RegEx_Statistics"))
            addStatusGroup(new LogFileRegExStats("YZF", "Log_File_RegEx_Statistics", meta));
    }

    AFX_SetAffinity("AFF_FEAT_DM_PARITY");
    AFX_SetAffinity("AFF_FEAT_AGENT_MGMT");
    AFX_SetAffinity("AFF_FEAT_INTERNATIONALIZATION");

    bool discovery = false;
    std::vector<VYClientClass *> started;
    ListCursor cursor = queryClassList->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *queryClass = static_cast<VYClientClass *>(cursor.getCurrentElement());
        AttributeGroupMeta *meta = findAttributeGroupMeta(queryClass->getAttributeGroup());
        if (!meta) {
            TRC1(TRC1_ERROR, "ERROR: no metadata for attribute group: %s\n", queryClass->getAttributeGroup());
            continue;
        }
        if (!meta->query()) {
            meta->setQuery(queryClass);
            queryClass->setAttributeGroupMeta(meta);
        }
        if (meta->getRequestInfoMap()) {
            queryClass->setThreadPoolEligible(false);
            TRC1(TRC1_STATE, "Attribute group %s needs request info, making it ineligible for thread pool",
                 queryClass->getAttributeGroup());
        }
        if (meta->isDiscoveryAttributeGroup()) discovery = true;
        // newGenericAgent registers the manager with the framework and stores it in the
        // metadata, which owns it; a later class of the same group shares it.
        if (!meta->getManager()) newGenericAgent(meta->applName(), meta->tableName(), meta);
        queryClass->start();
        started.push_back(queryClass);
    }
    // Outside peers reach the groups only now: the socket clients (and the server that starts
    // them), the trap and indication listeners.  A client that sent rows while the loop above
    // still linked the groups would meet a group without its metadata (its events refused as
    // "not event based") or one the loader was writing.
    for (VYClientClass *queryClass : started) queryClass->openToPeers();
    if (discovery) {
        discoveryUpdateThread = new DiscoveryUpdateThread();
        discoveryUpdateThread->start();
    }

    if (refreshInterval || events > 0) {
        refreshThread = new RefreshThread(refreshInterval ? atoi(refreshInterval) : 0);
        refreshThread->start();
    }

    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Start, applicationName.c_str(), AFX_GetProductName());
    return 0;
}
