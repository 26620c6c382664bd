// The subnode manager: managed-system names, registration, subnode copies and the garbage
// collector of retired copies.
#include "subnodemanager.h"

#include "afx.h"
#include "cstringhelpers.h"
#include "metadata.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "startup.h"
#include "statusgroups.h"
#include "utf8string.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <netdb.h>
#include <pthread.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace {

// Recursive, because a thread that already holds the lock may take it again, as getZombieCount
// does by itself whoever calls it. The look-ups and the index methods below do not lock; their
// callers hold this lock around them, as the discovery-update thread does around a diff.
std::recursive_mutex &subnodeLock() {
    static std::recursive_mutex &lock = *new std::recursive_mutex(); // outlives static destructors
    return lock;
}

// Recursive because a diff can nest in itself: discoveryAttributeGroupWasUpdated holds this lock
// while addSubnode makes a copy that is itself a discovery group and runs the same method on that
// copy.
std::recursive_mutex &pureEventLock() {
    static std::recursive_mutex &lock = *new std::recursive_mutex();
    return lock;
}

// Guards the one creation in getSubnodeManager; existingSubnodeManager bypasses it and just reads
// the pointer.
std::once_flag managerOnce;
// Read without the subnode lock: a thread that holds the lock may ask for the manager while
// another makes it.
std::atomic<SubnodeManager *> manager{nullptr};

// The cell's value as UTF-8 text (an own copy), or empty for a missing cell.
std::string cellText(const ResultMetric *cell) {
    // A missing cell and an empty cell look the same to the caller, so code that must tell them
    // apart tests the cell pointer first.
    if (!cell) return {};
    // The conversion can hand back either the cell's own string or a new one. The comparison with
    // getUTF8StringData below tells which, so that only a new string is deleted. The text has to
    // be copied before that point.
    UTF8String *value = cell->toUTF8String();
    std::string text = value && value->getUTF8Value() ? value->getUTF8Value() : "";
    if (value && value != cell->getUTF8StringData()) delete value;
    return text;
}

// The local host's information, location and address for a local subnode.
void localHostData(std::string &information, std::string &location, std::string &address) {
    utsname names{};
    // If uname fails, information and location keep what the caller passed in, which is empty
    // strings in addSubnode; the host is then registered with empty fields.
    if (uname(&names) == 0) {
        information = std::string(names.sysname) + "~" + names.release;
        location = names.nodename;
    }
    // Zero-filled and read with one byte less than its size, so the name is terminated even when
    // gethostname cuts it without adding a terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) address = host;
}

} // namespace

void PureEventLock::acquire() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Acquiring the Pure Event lock");
    pureEventLock().lock();
}

void PureEventLock::release() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Releasing the Pure Event lock");
    pureEventLock().unlock();
}

// One managed subnode.
struct SubnodeManager::Entry {
    // Takes only the discovery group; addSubnode sets the flag, key and type right after
    // construction, before the entry goes into the map.
    explicit Entry(ResultsManager *discoveryGroup) : dag(discoveryGroup), queries(new VYClientClassList()) {}
    // Deletes the list object alone. retireEntry has moved each copy to the zombie queue by then,
    // and the garbage collector or releaseAllSubnodes deletes the copies.
    ~Entry() { delete queries; }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    // The group that reported the subnode, borrowed. Its address also serves as an identity: a
    // report of the same name by another group is refused.
    ResultsManager *dag;
    VYClientClassList *queries; // the copies are not deleted with the entry
    // Being in the map and being registered are separate states. A subnode that goes offline loses
    // its registration but keeps its entry and its copies, which may go on collecting.
    bool registered = true;
    // Kept whole because the managed-system name cuts the key. Two 30-character keys that agree in
    // their first 25 characters give the same name, and only this field tells them apart.
    std::string key;  // uncut
    std::string type; // uncut
};

// ---- the singleton and the lock

namespace {

// What a subnode copy of Performance_Object_Status reads: the subnode's query list.
class ManagerQuerySource : public SubnodeQuerySource {
public:
    void acquireLock() override { SubnodeManager::acquireLock(); }
    void releaseLock() override { SubnodeManager::releaseLock(); }
    VYClientClassList *getAllSubnodeQueryClasses(const char *appl, const char *key, const char *type) override {
        // Asks for the existing manager, so that a status report never creates one along with its
        // collector thread. Without a manager the answer is null and no rows are reported.
        SubnodeManager *m = SubnodeManager::existingSubnodeManager();
        return m ? m->getAllSubnodeQueryClasses(appl, key, type) : nullptr;
    }
};

} // namespace

// Creates the manager on the first call, with its collector thread, and installs the query source
// for the status group. Later calls from any thread return the same object. The source is static
// because setSubnodeQuerySource only borrows the pointer.
SubnodeManager *SubnodeManager::getSubnodeManager() {
    std::call_once(managerOnce, [] {
        manager.store(new SubnodeManager(true));
        static ManagerQuerySource source;
        setSubnodeQuerySource(&source);
    });
    return manager.load();
}

// Null until getSubnodeManager has been called once; never creates the manager.
SubnodeManager *SubnodeManager::existingSubnodeManager() { return manager.load(); }

void SubnodeManager::acquireLock() { subnodeLock().lock(); }

void SubnodeManager::releaseLock() { subnodeLock().unlock(); }

// Reads the settings once, so later changes to the environment have no effect. The collector
// thread starts last, since it reads gcInterval_ and must find the settings complete.
SubnodeManager::SubnodeManager(bool startCollector) {
    TRC1_SCOPE();
    // The setting becomes the answer of subnodeIsActive for a subnode that is unknown or has not
    // collected yet. Case does not matter, and an unset or invalid value counts as UP.
    const char *state = SVC1_GetEnv("VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE", "UP");
    if (strcasecmp(state, "UP") == 0) {
        initialNodeStateUp_ = true;
    } else if (strcasecmp(state, "DOWN") == 0) {
        initialNodeStateUp_ = false;
        TRC1(TRC1_DETAIL, "VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE set to DOWN, new nodes will be not be "
                          "registered until data is collected");
    } else {
        initialNodeStateUp_ = true;
        TRC1(TRC1_ERROR, "VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE - invalid value %s, new nodes will be registered",
             state);
    }
    const char *useHost = SVC1_GetEnv("VEV_DP_USE_HOSTNAME_IN_SUBNODE_MSN", nullptr);
    // Only the first letter is looked at, so "Y", "yes" and "Yes" all switch the prefix on. It
    // still stays off when the host name variable is not set.
    if (useHost && (useHost[0] == 'y' || useHost[0] == 'Y')) {
        if (const char *host = SVC1_GetEnv("ZVAFX_HOSTNAME", nullptr)) {
            hostnamePrefixText_ = host;
            // Points into hostnamePrefixText_, which must therefore not change as long as the
            // pointer is in use. A null pointer means that names get no prefix.
            // excludedSubnodeType_ works the same way.
            hostnamePrefix_ = hostnamePrefixText_.c_str();
        }
    }
    if (const char *excluded = SVC1_GetEnv("VEV_DP_EXCLUDE_SUBNODE_TYPE_FROM_MSN", nullptr)) {
        excludedTypeText_ = excluded;
        excludedSubnodeType_ = excludedTypeText_.c_str();
    }
    // Values below 1 keep the default.
    if (const char *interval = SVC1_GetEnv("VEV_DP_GARBAGE_COLLECTION_INTERVAL", nullptr))
        if (atoi(interval) >= 1) gcInterval_ = atoi(interval);
    if (startCollector) {
        try {
            gcThread_ = std::thread(&SubnodeManager::startZombieKiller, this);
        } catch (const std::system_error &e) {
            // The manager works on without a collector: retired copies then stay queued until
            // collectGarbage is called directly or the destructor releases them.
            TRC1(TRC1_ERROR, "Could not start the subnode garbage collector, rc = %d", e.code().value());
        }
    }
}

// The order matters. The collector is stopped first, so that it no longer works on the zombie
// queue; then the subnodes and their copies go; then the index maps, whose lists merely point at
// copies.
SubnodeManager::~SubnodeManager() {
    stopGarbageCollector();
    releaseAllSubnodes();
    std::vector<const char *> keys;
    HashMapIterator ag(&agToQueries_);
    while (ag.hasNext()) {
        ag.next();
        delete static_cast<List *>(ag.getData());
        // The maps hold the strdup'ed key pointers themselves, so the keys are only gathered here
        // and freed after both maps have been cleared. Freeing them during the walk would leave
        // the map with dangling keys.
        keys.push_back(ag.getKey());
    }
    HashMapIterator dag(&dagToMSNs_);
    while (dag.hasNext()) {
        dag.next();
        auto *names = static_cast<List *>(dag.getData());
        // The names in these lists are strdup'ed by addDAGToMSNsEntry and belong to the lists,
        // unlike the copies in the lists above.
        for (int i = 0; i < names->getCount(); ++i) free(names->get(i));
        delete names;
        keys.push_back(dag.getKey());
    }
    agToQueries_.clear();
    dagToMSNs_.clear();
    for (const char *key : keys) free(const_cast<char *>(key));
}

// ---- names

char *SubnodeManager::generateSubnodeManagedSystemName(const char *appl, const char *key, const char *type,
                                                       char *buffer) {
    TRC1_FUNCTION();
    // A null argument gives null, not an empty name, so callers must test the result before they
    // use it.
    if (!appl || !key || !type) {
        TRC1(TRC1_ERROR, "Failed due to NULL args: appl=%p, key=%p, type=%p", static_cast<const void *>(appl),
             static_cast<const void *>(key), static_cast<const void *>(type));
        return nullptr;
    }
    std::string fullKey = key;
    // The prefix counts towards the key limit: with the prefix "host" and the key "db1" the key
    // part is "host_db1", and a long prefix leaves less room for the key.
    if (hostnamePrefix_) fullKey = std::string(hostnamePrefix_) + "_" + key;
    // Both forms are at most 32 characters long: 2 + 1 + 25 + 1 + 3 with a type, or 2 + 1 + 29
    // without one. Leaving out the type and its ':' gives the key four more characters.
    size_t keyLimit = 25, typeLimit = 3;
    if (excludedSubnodeType_ && strcmp(excludedSubnodeType_, type) == 0) {
        keyLimit = 29;
        typeLimit = 0;
    }
    const size_t keyLength = std::min(fullKey.size(), keyLimit);
    const size_t applLength = strlen(appl);
    // A name of three or more characters loses its first one and gives the next two: "kxy" with
    // key "host1" and type "DB" becomes "XY:host1:DB". A name of one or two characters is used
    // whole.
    const char *pc = applLength <= 2 ? appl : appl + 1;
    const size_t pcLength = applLength <= 2 ? applLength : 2;
    const size_t typeLength = std::min(strlen(type), typeLimit);
    // The extra 3 bytes are for two colons and the terminator. A caller's own buffer needs at
    // least 33 bytes, and the callers here pass 64. With a null buffer the caller owns the result
    // and frees it with free.
    char *out = buffer ? buffer : static_cast<char *>(calloc(keyLength + pcLength + typeLength + 3, 1));
    if (!out) return nullptr;
    size_t n = 0;
    memcpy(out + n, pc, pcLength);
    n += pcLength;
    out[n++] = ':';
    memcpy(out + n, fullKey.data(), keyLength);
    n += keyLength;
    if (typeLimit != 0) {
        out[n++] = ':';
        memcpy(out + n, type, typeLength);
        n += typeLength;
    }
    out[n] = '\0';
    // Only the first two characters are raised, so the key and type normally keep their case.
    // After a one-letter product the second character is the ':' and is left alone.
    for (size_t i = 0; i < 2 && out[i]; ++i)
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    return out;
}

char *SubnodeManager::generateSubnodeManagedSystemName(VYClientClass *query, char *buffer) {
    if (!query) return nullptr;
    AttributeGroupMeta *meta = query->getAttributeGroupMeta();
    // A master has no subnode key and a plain group has no subnode type; neither has a
    // managed-system name, so the result is null.
    if (!meta || !meta->subnodeType() || !query->getSubnodeKey()) return nullptr;
    return generateSubnodeManagedSystemName(meta->applName(), query->getSubnodeKey(), meta->subnodeType(), buffer);
}

// Splits at the first and the last ':', so the key itself may contain colons: "XY:a:b:DB" gives
// "XY", "a:b" and "DB". Each output may be null if it is not wanted; the others must have room for
// their part and a terminator.
int SubnodeManager::splitSubnodeManagedSystemName(const char *msn, char *productCode, char *key, char *type) {
    TRC1_FUNCTION();
    if (!msn) return -1;
    const char *first = strchr(msn, ':');
    const char *last = strrchr(msn, ':');
    // The key lies strictly between the first and the last ':'.
    if (!first || first == last || last - first < 2) {
        TRC1(TRC1_ERROR, "Failed due to malformed msn=\"%s\", keyEnd=%d, keyStart=%d", msn,
             last ? static_cast<int>(last - msn) : -1, first ? static_cast<int>(first - msn) + 1 : -1);
        return -1;
    }
    if (productCode) {
        memcpy(productCode, msn, static_cast<size_t>(first - msn));
        productCode[first - msn] = '\0';
    }
    if (key) {
        memcpy(key, first + 1, static_cast<size_t>(last - first - 1));
        key[last - first - 1] = '\0';
    }
    if (type) strcpy(type, last + 1);
    return 0;
}

char *SubnodeManager::generatePointerString(const void *pointer, char *buffer) {
    // 19 bytes hold "0x", 16 hex digits and the terminator, enough for a 64-bit address. The text
    // is the key of dagToMSNs_ and also serves as a request id. With a null buffer the caller
    // frees the result.
    char *out = buffer ? buffer : static_cast<char *>(calloc(19, 1));
    if (out) snprintf(out, 19, "%p", pointer);
    return out;
}

// ---- look-ups

SubnodeManager::Entry *SubnodeManager::findEntry(const char *msn) {
    // The entry belongs to the map. The pointer is good only until retireEntry runs for that name,
    // which can happen inside a nested diff.
    return msn ? static_cast<Entry *>(msnToQueries_.get(msn)) : nullptr;
}

// True for an offline subnode as well, as long as its entry is kept; isRegistered tells the two
// apart.
bool SubnodeManager::isManagingSubnode(const char *msn) { return findEntry(msn) != nullptr; }

bool SubnodeManager::isRegistered(const char *msn) {
    Entry *entry = findEntry(msn);
    return entry && entry->registered;
}

bool SubnodeManager::getSubnodeIdentity(const char *msn, std::string *key, std::string *type) {
    Entry *entry = findEntry(msn);
    if (!entry) return false;
    // Gives the full key and type from the discovery row, which cannot be recovered by splitting a
    // name that was cut. Either output may be null.
    if (key) *key = entry->key;
    if (type) *type = entry->type;
    return true;
}

std::vector<std::string> SubnodeManager::getReportedSubnodes(ResultsManager *dag) {
    std::vector<std::string> out;
    char id[19];
    // Returns copies of the names, so the result stays usable while a diff adds and removes names
    // in the live list. A group that has reported nothing gives an empty vector.
    auto *names = static_cast<List *>(dagToMSNs_.get(generatePointerString(dag, id)));
    if (names)
        for (int i = 0; i < names->getCount(); ++i) out.emplace_back(static_cast<const char *>(names->get(i)));
    return out;
}

VYClientClass *SubnodeManager::getSubnodeQueryClass(const char *msn, AttributeGroupMeta *meta) {
    if (!msn || !meta || !meta->query()) return nullptr;
    Entry *entry = findEntry(msn);
    if (!entry) return nullptr;
    // The metadata's own query object is the master. Its group name finds the matching copy in the
    // subnode's list.
    return entry->queries->getClientClass(meta->query()->getAttributeGroup());
}

VYClientClass *SubnodeManager::getSubnodeQueryClassByKey(const char *key, AttributeGroupMeta *meta) {
    if (!key || !meta || !meta->subnodeType()) return nullptr;
    // The key is passed uncut and goes through the same cutting and prefixing as at registration,
    // so it leads to the same entry.
    char msn[64];
    if (!generateSubnodeManagedSystemName(meta->applName(), key, meta->subnodeType(), msn)) return nullptr;
    return getSubnodeQueryClass(msn, meta);
}

List *SubnodeManager::getAllSubnodeQueryClasses(const char *attributeGroup) {
    if (!attributeGroup) return nullptr;
    auto *list = static_cast<List *>(agToQueries_.get(attributeGroup));
    // A list stays in the map after its last copy is removed, so an empty one is reported as null,
    // just like a group that never had copies. The list is the live index: walk a copy of it if a
    // diff may run meanwhile.
    return list && list->getCount() > 0 ? list : nullptr;
}

List *SubnodeManager::getAllSubnodeQueryClasses(AttributeGroupMeta *meta) {
    if (!meta || !meta->query()) return nullptr;
    return getAllSubnodeQueryClasses(meta->query()->getAttributeGroup());
}

// Serves the status group's subnode copy through ManagerQuerySource. The list belongs to the entry
// and is deleted with it, so it may be read only while the subnode lock is held.
VYClientClassList *SubnodeManager::getAllSubnodeQueryClasses(const char *appl, const char *key, const char *type) {
    char msn[64];
    if (!generateSubnodeManagedSystemName(appl, key, type, msn)) return nullptr;
    Entry *entry = findEntry(msn);
    return entry ? entry->queries : nullptr;
}

// ---- index maintenance

void SubnodeManager::addAGToQueriesEntry(const char *attributeGroup, VYClientClass *copy) {
    TRC1_FUNCTION();
    if (!attributeGroup || !copy) {
        TRC1(TRC1_ERROR, "Failed due to NULL args: ag=%p, query=%p", static_cast<const void *>(attributeGroup),
             static_cast<void *>(copy));
        return;
    }
    auto *list = static_cast<List *>(agToQueries_.get(attributeGroup));
    if (!list) {
        list = new List();
        // The map keeps the key pointer, hence the strdup; the destructor frees it. The list is
        // reused even after it has become empty, so a group name is put in at most once.
        agToQueries_.put(strdup(attributeGroup), list);
    }
    list->add(copy);
}

void SubnodeManager::removeAGToQueriesEntry(const char *attributeGroup, VYClientClass *copy) {
    TRC1_FUNCTION();
    auto *list = attributeGroup ? static_cast<List *>(agToQueries_.get(attributeGroup)) : nullptr;
    const int index = list && copy ? list->find(copy, nullptr) : -1;
    if (index < 0) {
        TRC1(TRC1_ERROR, "Failed to remove query %p of group %s", static_cast<void *>(copy), orNullInParens(attributeGroup));
        return;
    }
    // Takes the copy out of the index without deleting it; the caller passes it on to the zombie
    // queue.
    list->remove(index);
}

void SubnodeManager::addDAGToMSNsEntry(ResultsManager *dag, const char *msn) {
    TRC1_FUNCTION();
    if (!dag || !msn) {
        TRC1(TRC1_ERROR, "Failed due to NULL args: dag=%p, msn=%p", static_cast<void *>(dag),
             static_cast<const void *>(msn));
        return;
    }
    char id[19];
    generatePointerString(dag, id);
    auto *names = static_cast<List *>(dagToMSNs_.get(id));
    if (!names) {
        names = new List();
        // The id is in a stack buffer, so the map needs its own copy of it.
        dagToMSNs_.put(strdup(id), names);
    }
    // The list owns this copy of the name until removeDAGToMSNsEntry or the destructor frees it.
    // addSubnode calls this only for a new entry, so a name does not appear twice.
    names->add(strdup(msn));
}

void SubnodeManager::removeDAGToMSNsEntry(ResultsManager *dag, const char *msn) {
    TRC1_FUNCTION();
    char id[19];
    auto *names = dag && msn ? static_cast<List *>(dagToMSNs_.get(generatePointerString(dag, id))) : nullptr;
    if (names)
        for (int i = 0; i < names->getCount(); ++i)
            if (strcmp(static_cast<const char *>(names->get(i)), msn) == 0) {
                // The list hands back the stored pointer, which is freed at once. The loop has to
                // end here, because the removal changes the list being walked.
                free(names->remove(i));
                return;
            }
    TRC1(TRC1_ERROR, "Failed to remove msn %s of discovery group %p", orNullInParens(msn), static_cast<void *>(dag));
}

// ---- the diff

void SubnodeManager::discoveryAttributeGroupWasUpdated(ResultsManager *dag) {
    TRC1_SCOPE();
    // The diff has three phases: read the rows under the results lock, add or update their
    // subnodes, then remove those no longer reported. The indexes it changes are guarded by the
    // subnode lock, which the caller must hold.
    if (!dag) return;
    AttributeGroupMeta *meta = dag->getAttributeGroupMeta();
    const char *appl = meta && meta->applName() ? meta->applName() : dag->getApplicationName();
    PureEventLock::acquire();
    // Taken before anything is added, because addSubnode appends to the same list of names. It is
    // the "before" side of the comparison at the end.
    const std::vector<std::string> previous = getReportedSubnodes(dag);
    std::vector<std::string> current;

    struct Row {
        std::string msn, key, type, affinity, version;
        bool active = true, local = false, hasHost = false;
        std::string info, location, address;
        bool hasInfo = false, hasLocation = false, hasAddress = false;
    };
    std::vector<Row> rows;
    dag->acquireResultsLock();
    ListCursor cursor = dag->getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        ResultMetric *key = row->getMetric(SUBNODE_KEY_PORTREX_NAME);
        ResultMetric *type = row->getMetric(SUBNODE_TYPE_PORTREX_NAME);
        ResultMetric *affinity = row->getMetric(SUBNODE_AFFINITY_PORTREX_NAME);
        ResultMetric *version = row->getMetric(SUBNODE_VERSION_PORTREX_NAME);
        // These four cells are required; the others are optional. A skipped row does not count as
        // reported, so a subnode known from an earlier pass is removed at the end if its row lacks
        // one of them.
        if (!key || !type || !affinity || !version) {
            TRC1(TRC1_ERROR, "DAG row is missing a metric, skipping: key = %08x type = %08x aff = %08x ver = %08x",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(key)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(type)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(affinity)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(version)));
            continue;
        }
        Row r;
        r.key = cellText(key);
        r.type = cellText(type);
        r.affinity = cellText(affinity);
        r.version = cellText(version);
        char *msn = generateSubnodeManagedSystemName(appl, r.key.c_str(), r.type.c_str(), nullptr);
        if (!msn) continue;
        r.msn = msn;
        free(msn);
        // Writes the generated name back into the row. Besides being reported, it is what
        // retireEntry reads later to find the subnodes below a discovery copy.
        if (ResultMetric *msnCell = row->getMetric(SUBNODE_MSN_PORTREX_NAME)) {
            auto value = std::make_unique<UTF8String>();
            value->initFromUTF8String(r.msn.c_str());
            msnCell->setMetricValue(std::move(value));
        }
        // Without a status cell the subnode counts as active. With one, only the exact text
        // "ONLINE" does; "online" or an empty cell makes it offline.
        if (ResultMetric *status = row->getMetric(SUBNODE_STATUS_PORTREX_NAME)) r.active = cellText(status) == "ONLINE";
        // Case does not matter here. The host cells are read only when this cell exists and says
        // something other than "true"; without the cell no host is registered at all.
        if (ResultMetric *local = row->getMetric(SUBNODE_IS_LOCAL_PORTREX_NAME)) {
            if (strcasecmp(cellText(local).c_str(), "true") == 0) {
                r.local = true;
            } else {
                r.hasHost = true;
                if (ResultMetric *c = row->getMetric(SUBNODE_HOST_INFO_PORTREX_NAME)) r.info = cellText(c), r.hasInfo = true;
                if (ResultMetric *c = row->getMetric(SUBNODE_HOST_LOCATION_PORTREX_NAME))
                    r.location = cellText(c), r.hasLocation = true;
                if (ResultMetric *c = row->getMetric(SUBNODE_HOST_ADDRESS_PORTREX_NAME))
                    r.address = cellText(c), r.hasAddress = true;
            }
        }
        rows.push_back(std::move(r));
    }
    dag->releaseResultsLock();

    // The subnodes are added after the rows were read: making a copy may collect, and a
    // collection must not run under another group's results lock.
    for (const Row &r : rows) {
        // A host text is passed only if its cell exists, so that addSubnode can tell an absent
        // value (null) from an empty one.
        addSubnode(r.msn.c_str(), r.key.c_str(), r.type.c_str(), r.affinity.c_str(), r.version.c_str(), dag, r.active,
                   r.local, r.hasHost && r.hasInfo ? r.info.c_str() : nullptr,
                   r.hasHost && r.hasLocation ? r.location.c_str() : nullptr,
                   r.hasHost && r.hasAddress ? r.address.c_str() : nullptr);
        // Only a subnode this group owns counts as reported by it: a refused colliding one
        // neither keeps nor removes the subnode that holds the name.
        Entry *entry = findEntry(r.msn.c_str());
        // An offline subnode counts as well, since its entry is kept. Looking the entry up again
        // is necessary because addSubnode may have refused the row or failed to register it.
        if (entry && entry->dag == dag && entry->key == r.key && entry->type == r.type) current.push_back(r.msn);
    }
    // With previous names A and B and current names B and C, C was added above, B was kept and A
    // is removed here, entry and copies included.
    for (const std::string &msn : previous)
        if (std::find(current.begin(), current.end(), msn) == current.end()) removeSubnode(msn.c_str(), true);
    PureEventLock::release();
}

void SubnodeManager::addSubnode(const char *msn, const char *key, const char *type, const char *affinity,
                                const char *version, ResultsManager *dag, bool registerSubnode, bool local,
                                const char *hostInformation, const char *hostLocation, const char *hostAddress) {
    TRC1_SCOPE();
    if (!msn || !key || !type || !affinity || !version || !dag) {
        TRC1(TRC1_ERROR, "Failed due to NULL args: msn=%p, key=%p, type=%p, affinity=%p, version=%p, dag=%p",
             static_cast<const void *>(msn), static_cast<const void *>(key), static_cast<const void *>(type),
             static_cast<const void *>(affinity), static_cast<const void *>(version), static_cast<void *>(dag));
        return;
    }
    Entry *entry = findEntry(msn);
    // One name stands for one subnode. Because keys are cut to fit, different keys can give the
    // same name; the first one holds it, and the later one is refused until that entry is removed.
    if (entry && (entry->key != key || entry->type != type || entry->dag != dag)) {
        TRC1(TRC1_ERROR,
             "Refusing subnode key=\"%s\" type=\"%s\": its managed-system name %s is already used by key=\"%s\" "
             "type=\"%s\"%s",
             key, type, msn, entry->key.c_str(), entry->type.c_str(),
             entry->dag != dag ? " of another discovery group" : "");
        return;
    }
    // A registered subnode that is still online needs nothing more, so repeated diffs cost no
    // registration calls. If it has gone offline it is deregistered, while its entry and copies
    // stay for its return.
    if (entry && entry->registered) {
        if (!registerSubnode) {
            TRC1(TRC1_DETAIL, "deregistering msn=\"%s\" because SubnodeManager manages it but the target is offline",
                 msn);
            removeSubnode(msn, false);
            // Set here as well because removeSubnode returns before clearing the flag when the
            // deregistration call gives 7. The entry is still valid, since a removal with false
            // does not retire it.
            entry->registered = false;
        }
        return;
    }
    // The subnode is not announced, but the code below still makes its entry and copies. A later
    // online report finds the entry unregistered and comes through the registration branch.
    if (!registerSubnode) {
        TRC1(TRC1_DETAIL,
             "Found a subnode, but not registering due to state/policy - subnode msn=\"%s\", affinity=\"%s\", "
             "type=\"%s\", version=\"%s\"",
             msn, affinity, type, version);
    } else {
        AttributeGroupMeta *meta = dag->getAttributeGroupMeta();
        const char *appl = meta && meta->applName() ? meta->applName() : dag->getApplicationName();
        const char *product = appl && *appl ? appl + 1 : "";
        int rc;
        // Affinities that start with '%' or '&' go through the call that takes the version as a
        // number and the features as an array of 3. The other call takes 5 strings: the affinity,
        // its version as text and the same three features.
        if (affinity[0] == '%' || affinity[0] == '&') {
            static const char *const features[] = {"AFF_FEAT_DM_PARITY", "AFF_FEAT_AGENT_MGMT",
                                                   "AFF_FEAT_INTERNATIONALIZATION"};
            rc = AFX_Subnode_RegisterEx(msn, product, version, affinity, atoi(getAffinityVersion()), 3,
                                        features);
        } else {
            rc = AFX_Subnode_Register_nAff(msn, product, version, 5, affinity, getAffinityVersion(),
                                           "AFF_FEAT_DM_PARITY", "AFF_FEAT_AGENT_MGMT",
                                           "AFF_FEAT_INTERNATIONALIZATION");
        }
        // Returning before any entry is made or marked means that the next diff finds the subnode
        // unmanaged or unregistered and tries again.
        if (rc == 7) {
            TRC1(TRC1_ERROR, "Registration failed for msn=\"%s\", affinity=\"%s\", type=\"%s\", version=\"%s\"", msn,
                 affinity, type, version);
            return;
        }
        int hostRc = 0;
        // The local host's values are looked up here and the row's are ignored. For a remote
        // subnode all three texts must be given; if one is null, the host registration is skipped
        // and hostRc stays 0.
        if (local) {
            std::string info, location, address;
            localHostData(info, location, address);
            hostRc = AFX_SubnodeRegisterHost(msn, info.c_str(), location.c_str(), address.c_str());
        } else if (hostInformation && hostLocation && hostAddress) {
            hostRc = AFX_SubnodeRegisterHost(msn, hostInformation, hostLocation, hostAddress);
        }
        if (hostRc == 7) {
            TRC1(TRC1_ERROR, "Host registration failed for msn=\"%s\"", msn);
            return;
        }
        // A failed send is traced but does not stop the work: the subnode is still recorded as
        // registered, so the next diff does not register it again.
        if (AFX_Subnode_SendRequest() == 7)
            TRC1(TRC1_ERROR,
                 "Registration SendRequest failed for msn=\"%s\", affinity=\"%s\", type=\"%s\", version=\"%s\". The "
                 "request will be sent when communication with the Hubrex is restored.",
                 msn, affinity, type, version);
    }
    // The subnode was known but offline. Its copies still exist, so only the flag changes; making
    // them again would put duplicates into both indexes.
    if (entry) {
        entry->registered = registerSubnode;
        TRC1(TRC1_DETAIL, "MSN %s is already created, just add it to the list and return. Register=%s", msn,
             registerSubnode ? "Yes" : "No");
        return;
    }

    entry = new Entry(dag);
    entry->registered = registerSubnode;
    entry->key = key;
    entry->type = type;
    // The entry goes into both indexes before any copy is made, because a discovery copy below
    // starts a nested diff, which must already find this name in use.
    msnToQueries_.put(strdup(msn), entry);
    addDAGToMSNsEntry(dag, msn);
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list) return;
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *master = static_cast<VYClientClass *>(cursor.getCurrentElement());
        AttributeGroupMeta *meta = master->getAttributeGroupMeta();
        // Only masters are copied: an object with a subnode key is itself a copy. The type is
        // compared without regard to case here, although the check for a colliding name above
        // compares it exactly.
        if (master->getSubnodeKey() || !meta || !meta->subnodeType() || strcasecmp(meta->subnodeType(), type) != 0)
            continue;
        VYClientClass *copy = master->subnodeCopy(key, entry->queries);
        if (!copy) continue;
        // Each copy goes into two indexes, by subnode and by attribute group, and retireEntry
        // takes it out of both. A copy left in one of them would be found there after its
        // deletion.
        entry->queries->addClientClass(copy);
        addAGToQueriesEntry(master->getAttributeGroup(), copy);
        if (meta->isDiscoveryAttributeGroup()) {
            TRC1(TRC1_DETAIL, "Processing attribute group \"%s\", which is both a DAG and a SAG. This code path isn't "
                              "tested",
                 master->getAttributeGroup());
            char id[19];
            // The copy may report subnodes of its own. It has to collect first, since the diff
            // only reads the rows that are already there.
            copy->collectData(generatePointerString(copy, id));
            if (auto *copyDag = dynamic_cast<ResultsManager *>(copy)) discoveryAttributeGroupWasUpdated(copyDag);
        }
    }
}

// Deregisters a subnode and, with removeEntry, retires its entry too. If deregistration gives 7,
// nothing is changed: the name stays in its group's list, so the next diff sees it as no longer
// reported and tries again.
void SubnodeManager::removeSubnode(const char *msn, bool removeEntry) {
    TRC1_SCOPE();
    if (!msn) {
        TRC1(TRC1_ERROR, "Failed due to NULL msn");
        return;
    }
    Entry *entry = findEntry(msn);
    if (!entry) {
        TRC1(TRC1_ERROR, "Failed for msn=\"%s\", because SubnodeManager doesn't manage msn", msn);
        return;
    }
    TRC1(TRC1_DETAIL, "Deregistering subnode %s", msn);
    if (AFX_Subnode_Deregister(msn) == 7) {
        TRC1(TRC1_ERROR, "Deregistration failed for msn=\"%s\"", msn);
        return;
    }
    // As with registration, a failed send is only traced and the removal goes on.
    if (AFX_Subnode_SendRequest() == 7)
        TRC1(TRC1_ERROR,
             "Deregistration SendRequest failed for msn=\"%s\". The request will be sent when communication with the "
             "Hubrex is restored.",
             msn);
    if (!removeEntry) {
        TRC1(TRC1_DETAIL, "Leaving subnode - allow it to continue to try to collect data for MSN \"%s\"", msn);
        entry->registered = false;
        return;
    }
    retireEntry(msn, entry);
}

// Takes a subnode out of all indexes and turns its copies into zombies; nothing is deleted here
// but the entry and its list. It does not deregister the subnode: removeSubnode has done that
// before, and releaseAllSubnodes calls this directly.
void SubnodeManager::retireEntry(const char *msn, Entry *entry) {
    const std::string name = msn; // the map's key copy goes now
    const char *storedKey = nullptr;
    // The map hands back its strdup'ed key through the second argument, to be freed here. With the
    // entry out of the map first, a nested removal can no longer reach it by name.
    msnToQueries_.remove(name.c_str(), &storedKey);
    free(const_cast<char *>(storedKey));
    for (;;) {
        // Takes the first copy again each time instead of using a cursor, because each round
        // removes that copy from the list.
        VYClientClass *copy = entry->queries->getFirst();
        if (!copy) break;
        removeAGToQueriesEntry(copy->getAttributeGroup(), copy);
        AttributeGroupMeta *meta = copy->getAttributeGroupMeta();
        if (meta && meta->isDiscoveryAttributeGroup()) {
            if (auto *copyDag = dynamic_cast<ResultsManager *>(copy)) {
                // The names are gathered under the copy's results lock and the subnodes removed
                // only after its release, since each removal may take the results locks of further
                // groups.
                std::vector<std::string> nested;
                copyDag->acquireResultsLock();
                ListCursor rows = copyDag->getResultInstanceListCursor();
                for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext())
                    if (ResultMetric *cell =
                            static_cast<ResultInstance *>(rows.getCurrentElement())->getMetric(SUBNODE_MSN_PORTREX_NAME))
                        nested.push_back(cellText(cell));
                copyDag->releaseResultsLock();
                for (const std::string &n : nested)
                    if (findEntry(n.c_str())) removeSubnode(n.c_str(), true);
            }
        }
        entry->queries->removeClientClass(copy);
        // From here on the look-ups no longer find the copy, but a running collection or another
        // query may still use it. It is therefore marked and queued, and collectGarbage deletes it
        // once it is idle.
        copy->setZombie(true);
        zombieQueue_.add(copy);
    }
    removeDAGToMSNsEntry(entry->dag, name.c_str());
    delete entry;
}

void SubnodeManager::updateDiscoveryAttributeGroupForSubnode(const char *msn) {
    TRC1_SCOPE();
    Entry *entry = findEntry(msn);
    if (!entry) {
        TRC1(TRC1_ERROR, "Failed to update the discovery group of msn=\"%s\": not managed", orNullInParens(msn));
        return;
    }
    // Keeps the group's pointer, not the entry: the collection and diff may remove this very
    // subnode and delete its entry.
    ResultsManager *dag = entry->dag;
    char id[19];
    dag->collectData(generatePointerString(dag, id));
    discoveryAttributeGroupWasUpdated(dag);
}

// The first copy that is thread-pool eligible and has one of the accepted error codes decides;
// later ones are not looked at. With the initial state DOWN, such a copy gives false at 0
// collections and true from 1 on. If no copy qualifies the result is false, whatever the initial
// state.
bool SubnodeManager::subnodeIsActive(const char *msn) {
    TRC1_FUNCTION();
    if (!msn) {
        TRC1(TRC1_ERROR, "Failed to check for active subnode - to NULL msn");
        return initialNodeStateUp_;
    }
    Entry *entry = findEntry(msn);
    if (!entry) {
        TRC1(TRC1_ERROR, "Failed to check for active subnode for msn=\"%s\", because SubnodeManager doesn't manage msn",
             msn);
        return initialNodeStateUp_;
    }
    ListCursor cursor = entry->queries->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *copy = static_cast<VYClientClass *>(cursor.getCurrentElement());
        auto *results = dynamic_cast<ResultsManager *>(copy);
        if (!results || !copy->isThreadPoolEligible()) continue;
        const PERF_OBJECT_ERROR_CODE code = results->getPerfErrorCode();
        // These codes, although errors apart from OBJECT_ACTIVE, do not rule the subnode out. A
        // copy with any other code is passed over and the next one is tried.
        if (code != OBJECT_ACTIVE && code != ATTRIBUTE_ERROR && code != PING_DEVICE_LIST_FILE_MISSING &&
            code != SNMP_MISSING_PASSWORD && code != XML_PARSE_ERROR)
            continue;
        return copy->getPerfstats().numberOfCollections > 0 ? true : initialNodeStateUp_;
    }
    return false;
}

// ---- the garbage collector

int SubnodeManager::getZombieCount() {
    std::lock_guard<std::recursive_mutex> guard(subnodeLock());
    return zombieQueue_.getCount();
}

// Deletes idle zombies in passes until a pass no longer shortens the queue. With 5 queued and 3
// deleted, 2 are left and a second pass runs; if 2 are still left, it returns 2. Must be called
// without the subnode lock, which the deletions must not run under.
int SubnodeManager::collectGarbage() {
    TRC1_FUNCTION();
    int count = getZombieCount();
    TRC1(TRC1_DETAIL, "Beginning garbage collection interval, %d zombies on queue", count);
    for (;;) {
        int left;
        std::vector<VYClientClass *> quiescent;
        {
            std::lock_guard<std::recursive_mutex> guard(subnodeLock());
            // Every object that a queued zombie still refers to. Such a copy stays even if the
            // zombie referring to it goes in this pass: if A refers to B, A goes first and B in
            // the next pass, which is why passes repeat.
            List referees;
            for (int i = 0; i < zombieQueue_.getCount(); ++i) {
                auto *zombie = static_cast<VYClientClass *>(zombieQueue_.get(i));
                if (List *refs = zombie->getQueryReferences()) {
                    for (int j = 0; j < refs->getCount(); ++j)
                        if (refs->get(j)) referees.add(refs->get(j));
                    // The returned list belongs to the caller, but the queries in it do not, so
                    // only the list is deleted.
                    delete refs;
                }
            }
            // Walks backwards, so that removing entry i does not shift the entries still to be
            // looked at.
            for (int i = zombieQueue_.getCount() - 1; i >= 0; --i) {
                auto *zombie = static_cast<VYClientClass *>(zombieQueue_.get(i));
                if (referees.find(zombie, nullptr) >= 0) continue;
                auto *results = dynamic_cast<ResultsManager *>(zombie);
                // isCollecting also covers a summary pass running on the copy; a copy the
                // summary thread only waits on is let go by the destructor.
                if (zombie->genericAgentInUse() || zombie->isOnQueue() || (results && results->isCollecting()))
                    continue;
                zombieQueue_.remove(i);
                quiescent.push_back(zombie);
            }
            // Counted under the same lock as the removals. Copies retired by another thread before
            // the next pass are included in its count and can end the loop early; they wait for
            // the next interval.
            left = zombieQueue_.getCount();
        }
        // Out of the queue nothing finds them any more.  They are deleted without the
        // subnode lock: a copy's destructor takes its own locks (the pure-cache lock among
        // them), which rank before the subnode lock.
        for (VYClientClass *zombie : quiescent) delete zombie;
        if (left >= count) {
            TRC1(TRC1_DETAIL, "Ending garbage collection interval, %d zombies on queue", left);
            return left;
        }
        count = left;
    }
}

// Entry function of the collector thread, which gets the manager as its argument. The thread name
// has 14 characters, within the Linux limit of 15.
void *SubnodeManager::startZombieKiller(void *manager) {
    pthread_setname_np(pthread_self(), "cdp-subnode-gc");
    static_cast<SubnodeManager *>(manager)->zombieKiller();
    return nullptr;
}

void SubnodeManager::zombieKiller() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Initiating garbage collection with interval of %d seconds", gcInterval_);
    std::unique_lock<std::mutex> guard(gcMutex_);
    for (;;) {
        // Returns true only when a stop was requested; a timeout gives false and leads to a
        // collection. The first collection therefore comes one full interval after the start. The
        // condition is tested before waiting, so an earlier stop is not missed.
        if (gcWake_.wait_for(guard, std::chrono::seconds(gcInterval_), [this] { return gcStop_; })) return;
        // Released during the collection, so that a stop request can be set meanwhile and gcMutex_
        // is never held while the subnode lock is being taken.
        guard.unlock();
        collectGarbage();
        guard.lock();
    }
}

// Can be called repeatedly, or when no thread was started. The caller must not hold the subnode
// lock: the join waits for a collection that may itself need that lock, and neither would go on.
void SubnodeManager::stopGarbageCollector() {
    {
        std::lock_guard<std::mutex> guard(gcMutex_);
        // Set under the mutex, so the change cannot fall between the collector's test of the flag
        // and its wait, where the wake-up would be lost.
        gcStop_ = true;
        gcWake_.notify_all();
    }
    // A thread cannot join itself, so a call from the collector thread only sets the flag.
    if (gcThread_.joinable() && gcThread_.get_id() != std::this_thread::get_id()) gcThread_.join();
}

void SubnodeManager::releaseAllSubnodes() {
    std::vector<VYClientClass *> retired;
    {
        std::lock_guard<std::recursive_mutex> guard(subnodeLock());
        // The names are copied first because retireEntry changes the map that is being walked.
        std::vector<std::string> names;
        HashMapIterator it(&msnToQueries_);
        while (it.hasNext()) {
            it.next();
            names.emplace_back(it.getKey());
        }
        for (const std::string &name : names)
            if (Entry *entry = findEntry(name.c_str())) retireEntry(name.c_str(), entry);
        while (zombieQueue_.getCount() > 0) retired.push_back(static_cast<VYClientClass *>(zombieQueue_.pop()));
    }
    // Without the subnode lock, as the garbage collector deletes: a copy's destructor may
    // wait for a callback in flight on it, and that callback may need the subnode lock.
    for (VYClientClass *copy : retired) delete copy;
}

// ---- the discovery-update thread

DiscoveryUpdateThread::DiscoveryUpdateThread() {
    // Unset, non-numeric or too small values keep the defaults: the interval must be at least 1
    // second, and so must a given initial delay.
    if (const char *interval = SVC1_GetEnv("VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", nullptr))
        if (atoi(interval) >= 1) interval_ = atoi(interval);
    if (const char *delay = SVC1_GetEnv("VEV_DP_INITIAL_COLLECTION_DELAY", nullptr))
        if (atoi(delay) > 0) initialDelay_ = atoi(delay);
}

DiscoveryUpdateThread::~DiscoveryUpdateThread() { stop(); }

// False when a thread is already there or could not be started. A thread whose run has ended still
// counts as there until stop joins it.
bool DiscoveryUpdateThread::start() {
    TRC1_FUNCTION();
    if (thread_.joinable()) return false;
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "cdp-discovery");
            run();
        });
    } catch (const std::system_error &e) {
        TRC1(TRC1_ERROR, "Could not start the discovery update thread, rc = %d", e.code().value());
        return false;
    }
    return true;
}

// Works like stopGarbageCollector: the flag is set under the mutex, and a call from the thread
// itself does not join. It waits for an update in progress, which needs the subnode lock, so the
// caller must not hold that lock.
void DiscoveryUpdateThread::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DiscoveryUpdateThread::run() {
    std::unique_lock<std::mutex> guard(mutex_);
    // True means that the stop came during the delay, and the thread ends without a single update.
    if (initialDelay_ > 0 && wake_.wait_for(guard, std::chrono::seconds(initialDelay_), [this] { return stop_; }))
        return;
    // Lives as long as the thread, so request ids go on counting from one pass to the next instead
    // of starting over.
    int counter = 0;
    while (!stop_) {
        // Updates run without the mutex, so stop can set its flag during a long collection; the
        // wait below then returns at once. The interval counts from the end of one pass, not from
        // its start.
        guard.unlock();
        updateDiscoveryGroups(counter);
        guard.lock();
        if (wake_.wait_for(guard, std::chrono::seconds(interval_), [this] { return stop_; })) return;
    }
}

// One pass over the discovery groups in the global list: each is collected and then compared with
// the subnodes it reported before. Objects that are not discovery groups are passed over.
void DiscoveryUpdateThread::updateDiscoveryGroups(int &requestCounter) {
    TRC1_FUNCTION();
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list) return;
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *queryObject = static_cast<VYClientClass *>(cursor.getCurrentElement());
        AttributeGroupMeta *meta = queryObject->getAttributeGroupMeta();
        if (!meta || !meta->isDiscoveryAttributeGroup()) continue;
        auto *dag = dynamic_cast<ResultsManager *>(queryObject);
        if (!dag) continue;
        char requestId[32];
        // Gives "pudag0", "pudag1" and so on. The number is used up also for a group whose copies
        // are collected below, where the id is not passed on.
        snprintf(requestId, sizeof requestId, "pudag%d", requestCounter++);
        SubnodeManager *manager = SubnodeManager::getSubnodeManager();
        if (!meta->subnodeType()) {
            // Collected before the subnode lock is taken, so that a slow collection does not hold
            // up others who need the lock; only the diff runs under it.
            dag->collectData(requestId);
            SubnodeManager::acquireLock();
            manager->discoveryAttributeGroupWasUpdated(dag);
            SubnodeManager::releaseLock();
        } else {
            TRC1(TRC1_DETAIL, "Periodic update has encountered a DAG SAG. This code path is untested.");
            SubnodeManager::acquireLock();
            if (List *copies = manager->getAllSubnodeQueryClasses(meta)) {
                // A nested diff may retire copies of this list: walk a copy of it.
                List walk(copies);
                for (int i = 0; i < walk.getCount(); ++i) {
                    auto *copy = dynamic_cast<ResultsManager *>(static_cast<VYClientClass *>(walk.get(i)));
                    // The walk may still hold copies that an earlier diff retired. Their pointers
                    // stay valid, because the collector must take the subnode lock, held here,
                    // before it can pick a zombie for deletion; the test keeps them from
                    // collecting again.
                    if (!copy || copy->isZombie()) continue;
                    copy->collectData(nullptr);
                    manager->discoveryAttributeGroupWasUpdated(copy);
                }
            }
            SubnodeManager::releaseLock();
        }
    }
}
