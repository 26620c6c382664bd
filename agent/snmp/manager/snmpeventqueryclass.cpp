/*
 * Turns received SNMP notifications into rows of the event groups declared in the configuration.
 * The snmp_event parser builds a master group, the first of which starts the one listener thread,
 * and each subnode gets a copy with its own substituted OID list. For a notification,
 * getMatchingEventClass picks a group by enterprise, trap numbers and, for subnode copies, the
 * sender; createResultInstance then fills a row from the bindings and the loaded trap definitions.
 * Masters are kept in a locked registry, so that another thread can reach one only while it lives,
 * and the receiver's state is shared by the groups through atomics.
 */
#include "snmpeventqueryclass.h"

#include "configmap.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "snmp_print.h"
#include "snmpquerymetric.h"
#include "smivalue.h"
#include "snmptrapcnfg.h"
#include "startup.h"
#include "subnodemanager.h"
#include "utilities.h"
#include "ywn.h"

#include <pthread.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// Its constructor registers it for the snmp_event element, so the object has to exist before the
// configuration is parsed.
SNMPEventXMLConfigParser snmpEventXMLParser;

// State of the one receiver behind all groups. A group copies it when built, and the two getters
// consult it again on each call; it is atomic because threads share it.
std::atomic<PERF_OBJECT_STATUS> eventReceiverStatus{PERF_OBJECT_ACTIVE};
std::atomic<PERF_OBJECT_ERROR_CODE> eventReceiverErrorCode{OBJECT_ACTIVE};
std::atomic<bool> SNMPEventQueryClass::initialized{false};
// Path of the trap definitions in use, empty until the first reset that finds one. It is shared by
// all groups and used under trapFileLock.
std::string SNMPEventQueryClass::trapFileName;
std::mutex SNMPEventQueryClass::trapFileLock;

namespace {

std::unique_ptr<char[]> eventCopyText(const char *text) { return Metric::copyText(text ? text : ""); }

// The live master groups, for the listener's first reset.
std::mutex eventRegistryLock;
// A function-local static is built on first use, so the registry is ready whenever the first group
// is constructed. Callers hold eventRegistryLock.
std::set<const SNMPEventQueryClass *> &eventRegistry() {
    static std::set<const SNMPEventQueryClass *> groups;
    return groups;
}

// Guards groupsDone and the wait on groupsCond. Nothing sets groupsDone back, so waits that begin
// after the groups have started do not block.
std::mutex groupsLock;
std::condition_variable groupsCond;
bool groupsDone = false;

} // namespace

// ---- construction ---------------------------------------------------------------------------

SNMPEventQueryClass::SNMPEventQueryClass(const char *application, const char *attributeGroup, const char *oids,
                                         bool match)
    : ResultsManager(application, attributeGroup, VY_SNMP_EVENT), matchingAddresses_(match),
      oidsText_(eventCopyText(oids)) {
    TRC1_FUNCTION();
    // A master has no subnode, so no subnode type or key is passed. When substitution gives no
    // text, the configured one is monitored as it stands.
    OwnedText substituted(Utilities::substituteEnvVars(oidsText_.get(), nullptr, nullptr, true));
    monitoredOids_ = eventCopyText(substituted ? substituted.get() : oidsText_.get());
    std::string name = std::string("SNMP Events: ") + oidsText_.get();
    perfObjectName_ = eventCopyText(name.c_str());
    setPureEventBased(true);
    {
        // Only masters are registered; subnode copies are reached through the SubnodeManager
        // instead.
        std::lock_guard<std::mutex> guard(eventRegistryLock);
        eventRegistry().insert(this);
    }
    // exchange returns the previous value, so even with groups built on several threads just one
    // of them starts the listener. The group is already in the registry by then.
    if (!initialized.exchange(true)) createTrapListenerThread();
    perfObjectStatus_.store(eventReceiverStatus.load());
    perfErrorCode_.store(eventReceiverErrorCode.load());
    TRC1(TRC1_DETAIL, "New SNMPEventQueryClass: %s %s %s", application ? application : "",
         attributeGroup ? attributeGroup : "", oidsText_.get());
}

SNMPEventQueryClass::SNMPEventQueryClass(const SNMPEventQueryClass *master, const char *subnodeKey)
    : ResultsManager(master, subnodeKey), matchingAddresses_(master->matchingAddresses_),
      oidsText_(eventCopyText(master->oidsText_.get())), perfObjectName_(eventCopyText(master->perfObjectName_.get())) {
    TRC1_FUNCTION();
    setPureEventBased(true);
    AttributeGroupMeta *meta = master->getAttributeGroupMeta();
    // Substitution starts from the configured text, not from the master's monitoredOids_, where
    // variables were already replaced without a subnode. This way each copy can get values of its
    // own subnode.
    OwnedText substituted(
        Utilities::substituteEnvVars(oidsText_.get(), meta ? meta->subnodeType() : nullptr, subnodeKey, true));
    monitoredOids_ = eventCopyText(substituted ? substituted.get() : oidsText_.get());
    perfObjectStatus_.store(eventReceiverStatus.load());
    perfErrorCode_.store(eventReceiverErrorCode.load());
    TRC1(TRC1_DETAIL, "New subnode SNMPEventQueryClass: %s, oids %s", subnodeKey ? subnodeKey : "",
         monitoredOids_.get());
}

// Leaving the registry needs its lock, so the destructor waits for a withLiveGroup call that is
// still running, and later calls no longer find the group. Only then are the rows cleared. For a
// subnode copy the erase finds nothing and does no harm.
SNMPEventQueryClass::~SNMPEventQueryClass() {
    TRC1_FUNCTION();
    shuttingDown_.store(true);
    {
        std::lock_guard<std::mutex> guard(eventRegistryLock);
        eventRegistry().erase(this);
    }
    acquireResultsLock();
    clearResultSet();
    releaseResultsLock();
}

// The pointer is only looked up, not dereferenced, until it is known to be registered, so a caller
// may pass one that has since been deleted. fn runs with eventRegistryLock held: it must not
// create or destroy a group or call withLiveGroup, as the mutex is not recursive.
bool SNMPEventQueryClass::withLiveGroup(const SNMPEventQueryClass *group, void (*fn)(SNMPEventQueryClass *)) {
    std::lock_guard<std::mutex> guard(eventRegistryLock);
    if (!group || eventRegistry().count(group) == 0) return false;
    fn(const_cast<SNMPEventQueryClass *>(group));
    return true;
}

void SNMPEventQueryClass::groupsStarted() {
    std::lock_guard<std::mutex> guard(groupsLock);
    groupsDone = true;
    groupsCond.notify_all();
}

namespace {
std::atomic<bool> groupsWaitStopped{false};
}

// The stop of the listener wakes a wait for the groups too.
void snmpEventStopGroupsWait() {
    // The flag is set under the lock although it is atomic: otherwise the notification could fall
    // between a waiter's test and its sleep, and be lost.
    std::lock_guard<std::mutex> guard(groupsLock);
    groupsWaitStopped.store(true);
    groupsCond.notify_all();
}

// Blocks until the groups have started or the wait is stopped. A stop wins: the result is false
// even when the groups are done.
bool SNMPEventQueryClass::waitForGroups() {
    std::unique_lock<std::mutex> guard(groupsLock);
    groupsCond.wait(guard, [] { return groupsDone || groupsWaitStopped.load(); });
    return groupsDone && !groupsWaitStopped.load();
}

void SNMPEventQueryClass::printResults() {
    TRC1_FUNCTION();
    if (TRC1_ON(TRC1_STATE)) {
        TRC1_ALWAYS("Instances and Values for SNMP class");
        printResultInstances();
    }
}

VYClientClass *SNMPEventQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    TRC1_FUNCTION();
    return new SNMPEventQueryClass(this, subnodeKey);
}

// Nothing is polled for this kind of group; its rows are built from notifications as they arrive.
void SNMPEventQueryClass::internalCollectData(const char *) {}

// An inactive receiver overrides the group's own status, because no group can get notifications
// without it.
PERF_OBJECT_STATUS SNMPEventQueryClass::getPerfObjectStatus() {
    return eventReceiverStatus.load() == PERF_OBJECT_INACTIVE ? PERF_OBJECT_INACTIVE : perfObjectStatus_.load();
}

// The group's own code is returned only when it reports a problem and the receiver is not
// inactive. In the other cases the receiver's code is returned, so a receiver failure is not
// hidden behind an older error of the group.
PERF_OBJECT_ERROR_CODE SNMPEventQueryClass::getPerfErrorCode() {
    const PERF_OBJECT_ERROR_CODE own = perfErrorCode_.load();
    if (eventReceiverStatus.load() != PERF_OBJECT_INACTIVE && own != OBJECT_ACTIVE) return own;
    return eventReceiverErrorCode.load();
}

void SNMPEventQueryClass::reset() {
    TRC1_FUNCTION();
    ResultsManager::reset();
    initUserEntries();
    // One definition file serves all groups, so resets of different groups take turns. The first
    // path found is remembered whatever its load returns. Later, no configured path means loading
    // the remembered file again, the same path means nothing to do, and a new path is tried as a
    // replacement.
    std::lock_guard<std::mutex> guard(trapFileLock);
    OwnedText path(getTrapConfigurationFilename());
    if (trapFileName.empty()) {
        if (!path) return;
        trapFileName = path.get();
        loadTrapConfigurationFile(trapFileName.c_str());
        return;
    }
    if (!path) {
        loadTrapConfigurationFile(trapFileName.c_str());
        return;
    }
    if (trapFileName == path.get()) return;
    TRC1_ALWAYS("Updating trap configuration file from %s to %s.", trapFileName.c_str(), path.get());
    // The loader replaces the loaded definitions only once the new file has loaded whole;
    // a file that fails leaves them, and the path they came from, in force.
    if (loadTrapConfigurationFile(path.get()) == 0) trapFileName = path.get();
}

List *SNMPEventQueryClass::getPropertyNames() {
    TRC1_FUNCTION();
    List *names = ResultsManager::getPropertyNames();
    if (!names) return names;
    // The names are added once for this object. A null list returns before this point and so does
    // not use up the once flag; a later call can still add them.
    std::call_once(propertyNamesOnce_, [this, names] {
        for (const char *name : {"ZRB_SNMPEVENT_PORT", "ZRB_SNMPEVENT_AUTH_PASSWORD", "ZRB_SNMPEVENT_AUTH_PROTOCOL",
                                 "ZRB_SNMPEVENT_PRIV_PASSWORD", "ZRB_SNMPEVENT_USER_NAME",
                                 "ZRB_SNMPEVENT_SECURITY_LEVEL", "ZRB_SNMPEVENT_COMMUNITY"})
            names->add(strdup(name));
        Utilities::addPropertyNames(oidsText_.get(), names);
    });
    return names;
}

// ---- matching -----------------------------------------------------------------------------------

bool matchEventClassOID(const char *enterprise, int32_t generic, int32_t specific, const char *monitoredOids) {
    TRC1_FUNCTION();
    if (!monitoredOids) return false;
    const char *e = enterprise ? enterprise : "";
    // These are the forms a configured token may take. For enterprise 1.3.6.1.4.1.32473, generic 6
    // and specific 3 they are "*", "1.3.6.1.4.1.32473", "1.3.6.1.4.1.32473-3",
    // "6-1.3.6.1.4.1.32473-3", "6" and "6-1.3.6.1.4.1.32473".
    const std::string candidates[6] = {
        "*",
        e,
        std::string(e) + "-" + std::to_string(specific),
        std::to_string(generic) + "-" + e + "-" + std::to_string(specific),
        std::to_string(generic),
        std::to_string(generic) + "-" + e,
    };
    const char *p = monitoredOids;
    while (*p) {
        const char *comma = strchr(p, ',');
        const size_t length = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // Without this test an empty token, as in "a,,b", would match a notification that has no
        // enterprise. Tokens are compared whole and blanks are not trimmed, so " 6" does not match
        // "6".
        if (length > 0) {
            for (const std::string &candidate : candidates)
                if (candidate.size() == length && memcmp(candidate.data(), p, length) == 0) {
                    TRC1(TRC1_DETAIL, "Token %s matches the notification", candidate.c_str());
                    return true;
                }
        }
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

// Decides whether a notification belongs to the subnode whose SNMP_HOST resolves to its sender.
// Groups that do not match on addresses accept any sender; otherwise a missing host property or
// sender means no match.
bool matchSubnodeAddress(SNMPEventQueryClass *group, const char *sender, const char *secondAddress,
                         const char *subnodeKey) {
    TRC1_FUNCTION();
    if (!group->isMatchingAddresses()) {
        TRC1(TRC1_DETAIL, "Not matching on addresses");
        return true;
    }
    AttributeGroupMeta *meta = group->getAttributeGroupMeta();
    OwnedText host(getSubnodeConfigurationProperty("SNMP_HOST", meta ? meta->subnodeType() : nullptr, subnodeKey));
    if (!host) {
        TRC1(TRC1_DETAIL, "The SNMP Hostname is not configured");
        return false;
    }
    // The engine's address texts are per thread: no lock of our own.
    const char *found = lookup_ipaddr_string(host.get());
    const std::string numeric = found ? found : "";
    if (!sender) {
        TRC1(TRC1_DETAIL, "The SNMP Hostname lookup on the received trap address failed");
        return false;
    }
    const char *key = subnodeKey ? subnodeKey : "";
    // An unresolved host leaves numeric empty, which must not equal an empty address. The second
    // address is optional and counts as much as the sender.
    if (!numeric.empty() && (numeric == sender || (secondAddress && numeric == secondAddress))) {
        TRC1(TRC1_DETAIL, "Found a match for address %s on subnode %s", numeric.c_str(), key);
        return true;
    }
    if (strncmp(sender, "::ffff:", 7) == 0) {
        if (!numeric.empty() && numeric == sender + 7) {
            TRC1(TRC1_DETAIL, "Found a match for v4 mapped address %s on subnode %s", numeric.c_str(), key);
            return true;
        }
        TRC1(TRC1_DETAIL, "IP mapped addresses do not match: %s != %s on subnode %s", numeric.c_str(), sender, key);
        return false;
    }
    TRC1(TRC1_DETAIL, "IP addresses do not match: %s != %s on subnode %s", numeric.c_str(), sender, key);
    return false;
}

// Looks first among the subnode copies, then among groups without a subnode type, so a subnode
// takes precedence. When *subnodeLocked comes back true, the SubnodeManager lock is still held:
// the caller must finish with the group and then release it. In the other cases no lock is held on
// return.
SNMPEventQueryClass *getMatchingEventClass(const char *enterprise, int32_t generic, int32_t specific,
                                           const char *sender, const char *secondAddress, bool *subnodeLocked) {
    TRC1_FUNCTION();
    *subnodeLocked = false;
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list) return nullptr;
    ListCursor cursor = list->getClassListCursor();
    // Subnode groups first: any matching copy wins.
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *query = static_cast<VYClientClass *>(cursor.getCurrentElement());
        if (query->getObjectType() != VY_SNMP_EVENT) continue;
        AttributeGroupMeta *meta = query->getAttributeGroupMeta();
        if (!meta || !meta->subnodeType()) continue;
        // Taken before the manager is asked for its copies and held while they are walked. It is
        // released after each group without a match, so the next group starts unlocked.
        SubnodeManager::acquireLock();
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        List *copies = manager ? manager->getAllSubnodeQueryClasses(meta) : nullptr;
        if (!copies || copies->getCount() == 0) {
            TRC1(TRC1_DETAIL, "No subnode instances found for group %s", query->getAttributeGroup());
        } else {
            for (int i = 0; i < copies->getCount(); ++i) {
                auto *copy = dynamic_cast<SNMPEventQueryClass *>(static_cast<VYClientClass *>(copies->get(i)));
                // Copies marked as zombies are passed over, so they get no new rows.
                if (!copy || copy->isZombie()) continue;
                if (matchEventClassOID(enterprise, generic, specific, copy->getMonitoredOids()) &&
                    matchSubnodeAddress(copy, sender, secondAddress, copy->getSubnodeKey())) {
                    // The copy stays under the subnode lock until its row is handed over.
                    *subnodeLocked = true;
                    return copy;
                }
            }
        }
        SubnodeManager::releaseLock();
    }
    // Only reached when no subnode copy matched. The first matching group in list order wins, and
    // sender addresses play no part.
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *query = static_cast<VYClientClass *>(cursor.getCurrentElement());
        if (query->getObjectType() != VY_SNMP_EVENT) continue;
        AttributeGroupMeta *meta = query->getAttributeGroupMeta();
        if (!meta || meta->subnodeType()) continue;
        auto *group = dynamic_cast<SNMPEventQueryClass *>(query);
        if (group && matchEventClassOID(enterprise, generic, specific, group->getMonitoredOids())) return group;
    }
    return nullptr;
}

// ---- rows ---------------------------------------------------------------------------------------

const char *get_snmp_type(uint8_t tag) { return smivalue::typeName(tag); }

char *getIPAddressFromContainer(const snmp_container *value) {
    // The data area holds at least eight bytes: the four address bytes are always there.
    if (!value || value->smi_type != SNMP_SMI_IPADDRESS) return strdup("<invalid>");
    const uint8_t *b = SNMP_OCTETS(value);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return strdup(text);
}


// The cell for a metric without a usable value: an empty text or -1, chosen by the raw metric
// type.
ResultMetric *createDefaultResultMetric(const Metric *metric) {
    if (metric->getRawMetricType() == STRING_DATA) return new ResultMetric(metric, "");
    return new ResultMetric(metric, static_cast<int32_t>(-1));
}

// The metric's type decides the conversion, not the binding's. A binding without a value, or with
// one that cannot be converted, still gives a default cell, so the caller can add the result
// without a null test.
ResultMetric *createResultMetricFromVarbind(const Metric *metric, const snmp_varBind *binding) {
    TRC1_FUNCTION();
    const snmp_container *c = binding ? binding->value : nullptr;
    if (!c) return createDefaultResultMetric(metric);
    const uint8_t type = c->smi_type;
    const char *name = get_snmp_type(type);
    if (metric->getRawMetricType() == STRING_DATA) {
        std::string text;
        if (smivalue::cellText(c, text)) return new ResultMetric(metric, text.c_str());
        TRC1(TRC1_ERROR, "SMI type %s is not handled by this provider", name ? name : "");
        return createDefaultResultMetric(metric);
    }
    if (ResultMetric *cell = smivalue::numericCell(metric, smivalue::number(c))) return cell;
    // A text, an address or an OID has no number: the default cell, not its first bytes.
    TRC1(TRC1_ERROR, "Invalid smi type for numeric metric %s: a %s value has no number", metric->getPortrexMetricName(),
         name ? name : "");
    return createDefaultResultMetric(metric);
}

// Joins the entries of all bindings into one heap text that the caller frees; NULL means there
// were none. An entry that cannot be rendered is traced and left out, and the others are kept.
char *getVarBindsString(const snmp_varBind *bindings, uint32_t count) {
    TRC1_FUNCTION();
    if (!bindings || count == 0) return nullptr;
    std::string all;
    std::string entry;
    for (uint32_t i = 0; i < count; ++i) {
        if (!smivalue::bindingEntry(bindings[i].name, bindings[i].value, entry)) {
            TRC1(TRC1_ERROR, "Memory alloc error");
            continue;
        }
        all += entry;
    }
    return strdup(all.c_str());
}

namespace {

// Matches by prefix, so a configured column OID finds its instance: "1.3.6.1.2.1.2.2.1.2" matches
// the binding "1.3.6.1.2.1.2.2.1.2.5". text caches the rendered OID and is filled only when still
// empty.
bool eventOidStartsWith(const snmp_varBind &binding, const char *prefix, std::string *text) {
    if (text->empty() && binding.name) {
        OwnedText oid(snmp_oid_to_string(binding.name));
        if (oid) *text = oid.get();
    }
    return text->compare(0, strlen(prefix), prefix) == 0;
}

// sysUpTime, snmpTrapOID and snmpTrapEnterprise describe the notification itself, so varbind-N
// does not count them.
bool eventIsHeaderBinding(const std::string &oid) {
    return oid.rfind("1.3.6.1.2.1.1.3", 0) == 0 || oid.rfind("1.3.6.1.6.3.1.1.4.1", 0) == 0 ||
           oid.rfind("1.3.6.1.6.3.1.1.4.3", 0) == 0;
}

} // namespace

// Builds one row, with one cell for each metric of type 0 that is not derived, in the order of the
// group's metrics. The metric's OID text chooses the source: a reserved word, varbind-N, or the
// prefix of a binding's OID. A metric without a source still gets a default cell, which keeps the
// cells in step with the metrics. The caller owns the row.
ResultInstance *createResultInstance(SNMPEventQueryClass *group, const char *address, const char *enterprise,
                                     int32_t generic, int32_t specific, const snmp_varBind *bindings,
                                     uint32_t count) {
    TRC1_FUNCTION();
    const char *e = enterprise ? enterprise : "";
    // The OID texts of the bindings, rendered once.
    std::vector<std::string> oids(count);
    for (uint32_t i = 0; i < count; ++i) {
        OwnedText text(bindings[i].name ? snmp_oid_to_string(bindings[i].name) : nullptr);
        if (text) oids[i] = text.get();
    }
    // spec points into the loaded trap definitions, which a reset may replace, so the lock is held
    // until the last cell has been made from it.
    SVC1_Lock *lock = trapConfigurationLock();
    SVC1_GetLock(lock);
    const TrapSpec *spec = locateTrapSpec(e, generic, specific);
    auto *row = new ResultInstance("", group->getMetricCount());
    ListCursor cursor = group->getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        if (metric->getMetricType() != 0 || metric->isDerived()) continue;
        const auto *snmp = dynamic_cast<const SNMPQueryMetric *>(metric);
        const char *oid = snmp ? snmp->getOID() : nullptr;
        if (!oid) {
            // No source in a notification: the default cell (traced when the group was parsed).
            row->addMetric(createDefaultResultMetric(metric));
            continue;
        }
        // Without a definition for the trap, or without the text in it, the cell is empty.
        const auto specText = [&](const char *text) { return new ResultMetric(metric, spec && text ? text : ""); };
        if (strcmp(oid, "enterprise") == 0) row->addMetric(new ResultMetric(metric, e));
        else if (strcmp(oid, "address") == 0) row->addMetric(new ResultMetric(metric, address ? address : ""));
        else if (strcmp(oid, "generic") == 0) row->addMetric(new ResultMetric(metric, generic));
        else if (strcmp(oid, "specific") == 0) row->addMetric(new ResultMetric(metric, specific));
        else if (strcmp(oid, "alert") == 0) row->addMetric(specText(spec ? spec->name : nullptr));
        else if (strcmp(oid, "category") == 0) row->addMetric(specText(spec ? spec->categoryText : nullptr));
        else if (strcmp(oid, "description") == 0) {
            if (!spec) row->addMetric(new ResultMetric(metric, ""));
            else row->addMetric(new ResultMetric(metric, static_cast<const char *>(spec->description)));
        } else if (strcmp(oid, "enterprise_name") == 0) row->addMetric(specText(spec ? spec->enterpriseName : nullptr));
        else if (strcmp(oid, "severity") == 0) row->addMetric(specText(spec ? spec->severityText : nullptr));
        else if (strcmp(oid, "status") == 0) row->addMetric(specText(spec ? spec->statusText : nullptr));
        else if (strcmp(oid, "type") == 0) row->addMetric(specText(spec ? spec->sourceText : nullptr));
        else if (strcmp(oid, "varbinds") == 0) {
            OwnedText text(getVarBindsString(bindings, count));
            row->addMetric(new ResultMetric(metric, static_cast<const char *>(text.get())));
        } else if (strncmp(oid, "varbind-", 8) == 0 && oid[8] != '\0') {
            // N counts from 1 over the bindings that are not headers. With sysUpTime, snmpTrapOID,
            // ifIndex and ifDescr, varbind-2 gives ifDescr, while varbind-0 gives sysUpTime, as
            // headers are not skipped there. A suffix that is no number parses as 0.
            const long wanted = strtol(oid + 8, nullptr, 10);
            const snmp_varBind *found = nullptr;
            long n = 0;
            // N of 0 (or less) takes the first binding of the list.
            if (wanted <= 0 && count > 0) found = &bindings[0];
            for (uint32_t i = 0; i < count && !found; ++i) {
                if (eventIsHeaderBinding(oids[i])) continue;
                if (++n >= wanted) found = &bindings[i];
            }
            if (!found) {
                TRC1(TRC1_DETAIL, "Indexed varbind %d not found in varbind list", static_cast<int>(wanted));
                row->addMetric(createDefaultResultMetric(metric));
            } else {
                row->addMetric(createResultMetricFromVarbind(metric, found));
            }
        } else {
            // Here the header bindings take part, so a metric can ask for sysUpTime by its OID.
            // The first match in binding order is used.
            const snmp_varBind *found = nullptr;
            for (uint32_t i = 0; i < count && !found; ++i)
                if (eventOidStartsWith(bindings[i], oid, &oids[i])) found = &bindings[i];
            if (!found) {
                TRC1(TRC1_DETAIL, "Metric oid not found in varbind list %s", oid);
                row->addMetric(createDefaultResultMetric(metric));
            } else {
                row->addMetric(createResultMetricFromVarbind(metric, found));
            }
        }
    }
    SVC1_ReleaseLock(lock);
    return row;
}

// ---- the "snmp_event" element ---------------------------------------------------------------------

SNMPEventXMLConfigParser::SNMPEventXMLConfigParser() { registerXMLConfigParser("snmp_event", this); }

SNMPEventXMLConfigParser::~SNMPEventXMLConfigParser() = default;

// current_ holds the group being built between its start and end elements. A metric element is
// added to it, and is ignored when no group is open, for instance after an snmp_event that lacked
// an attribute.
void SNMPEventXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, "snmp_event") == 0) {
        const char *group = newGroupName(attributes, "snmp_event",
                                         current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        if (!group) return;
        const char *app = attributeOf(attributes, "app");
        const char *oids = attributeOf(attributes, "name");
        if (!app || !oids) {
            TRC1_ALWAYS("An snmp_event element without %s attribute is ignored", !app ? "an app" : "a name");
            return;
        }
        current_ = std::make_unique<SNMPEventQueryClass>(app, group, oids,
                                                         XMLConfigParser::getBoolean(attributes, "match"));
        return;
    }
    if (!current_ || strcmp(name, "metric") != 0) return;
    const char *oid = attributeOf(attributes, "oid");
    if (!oid) {
        // A plain Metric is no SNMPQueryMetric, so createResultInstance finds no OID and uses the
        // default cell. Derived metrics need no source, hence no message for them.
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        if (!metric->isDerived())
            TRC1_ALWAYS("Attribute %s of SNMP event group %s has no oid: it gets its default value",
                        metric->getPortrexMetricName(), current_->getAttributeGroup());
        current_->addMetricObject(metric);
        return;
    }
    auto *metric = new SNMPQueryMetric();
    XMLConfigParser::initializeMetric(metric, attributes);
    metric->init(oid);
    current_->addMetricObject(metric);
}

// Hands the finished group to the global list, which getMatchingEventClass walks, so a group can
// match only after its element has closed.
void SNMPEventXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    if (strcmp(name, "snmp_event") != 0 || !current_) return;
    addToGlobalQueryClassList(std::move(current_), "snmp_event", trc1_fn_);
}
