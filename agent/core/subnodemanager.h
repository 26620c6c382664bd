/*
 * SubnodeManager: turns the rows of discovery attribute groups into managed subnodes.
 *
 * An agent can stand for many monitored resources of one kind at once; each is a subnode
 * with a managed-system name (MSN) of its own: product code, ':', key, ':', type, at most 32
 * characters (the key cut to 25 and the type to 3; for the excluded type "PC:KEY" with up to
 * 29 key characters).  The manager
 *   - registers a subnode with the framework when its discovery row says it is available,
 *     and deregisters it when the row turns inactive or disappears;
 *   - makes, for every group whose metadata names the subnode's type, a subnode copy of the
 *     group's query object (subnodeCopy) and indexes the copies by MSN and by group;
 *   - retires the copies of removed subnodes into a queue of zombies that its garbage
 *     collector deletes once nothing uses them (not in use by a request, not on the pool's
 *     queue, not collecting or summarising, and not read by another zombie).
 *
 * Because the MSN cuts key and type, two subnodes can form the same name.  Each entry keeps
 * the uncut key and type and the discovery group that reported it: a second subnode whose
 * name collides with a managed one (another key or type, or another discovery group) is
 * refused with an error trace, so it never shares the first one's copies nor removes them.
 *
 * Locking: one process-wide recursive subnode lock guards the maps, every entry and the
 * zombie queue; callers take it around every operation and around any walk of a list
 * returned by getAllSubnodeQueryClasses.  Lock order: the subnode lock, then the pure-event
 * lock (held by the discovery diff), then a discovery group's results lock; the subnode lock
 * before the configuration lock and before the pool's queue mutex.  The MSN generator and
 * splitter take no lock.
 */
#ifndef AGENT_CORE_SUBNODEMANAGER_H
#define AGENT_CORE_SUBNODEMANAGER_H

#include "hashmap.h"
#include "list.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AttributeGroupMeta;
class ResultsManager;
class VYClientClass;
class VYClientClassList;

// Discovery-row attribute names.
#define SUBNODE_KEY_PORTREX_NAME "Subnode_Key"
#define SUBNODE_TYPE_PORTREX_NAME "Subnode_Type"
#define SUBNODE_AFFINITY_PORTREX_NAME "Subnode_Affinity"
#define SUBNODE_VERSION_PORTREX_NAME "Subnode_Version"
#define SUBNODE_STATUS_PORTREX_NAME "Subnode_Status"
#define SUBNODE_IS_LOCAL_PORTREX_NAME "Subnode_Is_Local"
#define SUBNODE_HOST_INFO_PORTREX_NAME "Subnode_Host_Information"
#define SUBNODE_HOST_LOCATION_PORTREX_NAME "Subnode_Host_Location"
#define SUBNODE_HOST_ADDRESS_PORTREX_NAME "Subnode_Host_Address"
#define SUBNODE_MSN_PORTREX_NAME "Subnode_MSN"
#define SUBNODE_RESOURCE_PORTREX_NAME "Subnode_Resource_Name"

// The process-wide pure-event lock (recursive): the socket data-provider server holds it
// while it routes pushed rows into query objects, and the discovery diff for its whole run,
// so that pushed rows never reach subnode copies while copies are made or retired.
namespace PureEventLock {
void acquire();
void release();
} // namespace PureEventLock

class SubnodeManager {
public:
    // The process's manager, made on the first call (which starts its garbage collector).
    static SubnodeManager *getSubnodeManager();
    // The process's manager when one was made, else null (never makes one).
    static SubnodeManager *existingSubnodeManager();
    static void acquireLock();
    static void releaseLock();

    // Reads the settings once; startCollector starts the garbage-collector thread.  The
    // process's manager is made by getSubnodeManager; tests make their own.
    explicit SubnodeManager(bool startCollector);
    // Stops the collector and deletes every copy it still holds (live or zombie).
    virtual ~SubnodeManager();
    SubnodeManager(const SubnodeManager &) = delete;
    SubnodeManager &operator=(const SubnodeManager &) = delete;

    // ---- names
    // The MSN into buffer (at least 33 bytes), or a new malloc'd text for a null buffer; null
    // when any text is null.
    char *generateSubnodeManagedSystemName(const char *appl, const char *key, const char *type, char *buffer);
    // The MSN of a subnode copy; null for a null query, one without metadata or subnode type,
    // or a master.
    char *generateSubnodeManagedSystemName(VYClientClass *query, char *buffer);
    // 0 and the parts (each buffer may be null; each must hold the MSN's length + 1), or -1
    // for a malformed name (no ':', a single ':', or an empty key).  Keys may contain ':'.
    static int splitSubnodeManagedSystemName(const char *msn, char *productCode, char *key, char *type);
    // The "%p" text of a pointer into buffer (at least 19 bytes) or a new 19-byte buffer.
    static char *generatePointerString(const void *pointer, char *buffer);

    // ---- look-ups (hold the lock)
    bool isManagingSubnode(const char *msn);
    VYClientClass *getSubnodeQueryClass(const char *msn, AttributeGroupMeta *meta);
    VYClientClass *getSubnodeQueryClassByKey(const char *key, AttributeGroupMeta *meta);
    // The manager's own list of the group's copies (not to be freed), or null.
    List *getAllSubnodeQueryClasses(const char *attributeGroup);
    List *getAllSubnodeQueryClasses(AttributeGroupMeta *meta);
    // The query list of one subnode, or null when it is not managed.
    VYClientClassList *getAllSubnodeQueryClasses(const char *appl, const char *key, const char *type);
    // Whether the subnode is registered with the framework (false when unmanaged).
    bool isRegistered(const char *msn);
    // The uncut key and type of a managed subnode; false when unmanaged.
    bool getSubnodeIdentity(const char *msn, std::string *key, std::string *type);
    // The MSNs a discovery group reported, in order.
    std::vector<std::string> getReportedSubnodes(ResultsManager *dag);

    // ---- the diff and its steps
    // Compares the discovery group's current rows with the subnodes it reported before;
    // registers, deregisters, makes and retires.  The caller holds the subnode lock.
    void discoveryAttributeGroupWasUpdated(ResultsManager *dag);
    // Re-collects the discovery group that reported the subnode and runs the diff for it.
    void updateDiscoveryAttributeGroupForSubnode(const char *msn);
    // Whether the subnode shows a valid data collection.
    bool subnodeIsActive(const char *msn);
    void addSubnode(const char *msn, const char *key, const char *type, const char *affinity, const char *version,
                    ResultsManager *dag, bool registerSubnode, bool local, const char *hostInformation,
                    const char *hostLocation, const char *hostAddress);
    void removeSubnode(const char *msn, bool removeEntry);

    void addAGToQueriesEntry(const char *attributeGroup, VYClientClass *copy);
    void removeAGToQueriesEntry(const char *attributeGroup, VYClientClass *copy);
    void addDAGToMSNsEntry(ResultsManager *dag, const char *msn);
    void removeDAGToMSNsEntry(ResultsManager *dag, const char *msn);

    // ---- the garbage collector
    // One interval's passes over the zombie queue (what the collector thread runs each
    // interval); returns the zombies left.
    int collectGarbage();
    int getZombieCount();
    int getGarbageCollectionInterval() const { return gcInterval_; }
    // Stops and joins the collector thread (idempotent).
    void stopGarbageCollector();
    // Retires every managed subnode without framework calls and deletes every copy, after
    // letting go of the subnode lock (the caller must not hold it); the agent's shutdown
    // runs it after the pool and the scheduler have stopped.
    void releaseAllSubnodes();

    // Thread entry of the collector: runs zombieKiller of the manager given.
    static void *startZombieKiller(void *manager);
    void zombieKiller();

private:
    struct Entry;

    Entry *findEntry(const char *msn);
    void retireEntry(const char *msn, Entry *entry);

    HashMap msnToQueries_; // MSN -> Entry, keys owned
    HashMap agToQueries_;  // group -> List of copies, keys and lists owned
    HashMap dagToMSNs_;    // "%p" of the discovery group -> List of malloc'd MSNs
    bool initialNodeStateUp_ = true;
    List zombieQueue_;
    const char *hostnamePrefix_ = nullptr;
    const char *excludedSubnodeType_ = nullptr;
    std::string hostnamePrefixText_;
    std::string excludedTypeText_;
    int gcInterval_ = 600;

    std::mutex gcMutex_;
    std::condition_variable gcWake_;
    bool gcStop_ = false;
    std::thread gcThread_;
};

// The discovery-update thread: every interval (VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL,
// default and minimum-fallback 30 seconds; first after VEV_DP_INITIAL_COLLECTION_DELAY) it
// collects every discovery group and hands it to the subnode manager.  Its owner (the agent
// loader) stops it at shutdown; stop() wakes a waiting thread at once.
class DiscoveryUpdateThread {
public:
    DiscoveryUpdateThread();
    virtual ~DiscoveryUpdateThread();
    DiscoveryUpdateThread(const DiscoveryUpdateThread &) = delete;
    DiscoveryUpdateThread &operator=(const DiscoveryUpdateThread &) = delete;

    bool start();
    void stop();
    int getInterval() const { return interval_; }
    // One pass over the query-class list; requestCounter numbers the request ids.
    static void updateDiscoveryGroups(int &requestCounter);

private:
    void run();

    int interval_ = 30;
    int initialDelay_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

#endif
