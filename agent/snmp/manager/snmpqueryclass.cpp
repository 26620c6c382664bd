/*
 * Collects SNMP tables and scalars from an agent and turns replies into result rows, at most one
 * row for each reply. The XML parser at the end builds the groups. internalCollectData opens a
 * session when there is none, then sends one request at a time and waits for its answer.
 * handleResponse takes the answer, builds the row and leaves its instance in rowInstance_, where
 * the next request continues. handoffLock_ covers what collector and response hook exchange;
 * targetLock_ covers the session, its entry and the retired sessions. A session given up by reset
 * or the destructor goes through the retired list, where terminateRetired looks at its last
 * request before ending it.
 */
#include "snmpqueryclass.h"

#include "configmap.h"
#include "metadata.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "s_adutil.h"
#include "snmp_print.h"
#include "snmpasync.h"
#include "snmpconfig.h"
#include "snmpquerymetric.h"
#include "smivalue.h"
#include "snmpsetting.h"
#include "threadpool.h"
#include "timestamp.h"
#include "ywn.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

// The constructor registers the object for the "snmp" element, so defining this one global is what
// makes the element known to the configuration reader.
SNMPXMLConfigParser snmpXMLParser;

namespace {

// Guards snmpRequestId, which all groups draw from, so two collections running at once get
// different ids.
std::mutex snmpRequestIdLock;
// The last id handed out. It is raised before use, so the first request gets 1 and 0 stays free to
// mean that no request was sent, which is how snmpRequestQueued reads it.
int32_t snmpRequestId = 0;
// Held in completeInit from the host lookup until the returned text has been parsed and traced,
// not just for the lookup call itself.
std::mutex snmpLookupAddrLock;
// Lets only the first group with a positive send delay factor trace it; the exchange makes that
// hold when several groups initialize at once.
std::atomic<bool> snmpFirstInit{true};

// A copy of text that fits a field of room bytes (text and terminator); false when it is
// longer.
bool copyField(char *field, size_t room, const char *text) {
    // With room 32, a text of 31 characters fits and one of 32 does not, because the copy includes
    // the terminator. A refused text leaves the field untouched.
    const size_t length = strlen(text);
    if (length >= room) return false;
    memcpy(field, text, length + 1);
    return true;
}

// The one test for attributes that get a binding in the request. initVarBinds, baseBindings and
// planColumns all use it, and they have to agree: binding number j in a reply is matched to the
// j-th attribute that passes here. A plain Metric fails the dynamic_cast and so never counts.
bool isOidAttribute(const Metric *metric) {
    const auto *snmp = dynamic_cast<const SNMPQueryMetric *>(metric);
    return metric->getMetricType() == 0 && snmp && !snmp->getIsIndex() && snmp->getOID();
}

// The request bindings: every OID attribute's base OID (the group's base bindings, in
// attribute order), followed by the instance when one is given, as sub-identifiers.
VarBinds *requestBindings(const VarBinds *base, const std::vector<uint32_t> &instance) {
    TRC1_FUNCTION();
    if (!base || base->count == 0) return nullptr;
    VarBinds *list = nullptr;
    if (snmpCreateVarBinds(&list, base->count, nullptr, nullptr) != 0) return nullptr;
    // Names only: the request's PDU takes its own copy with NULL values, and the response hook
    // reads nothing but the names of these.
    SnmpValue none{};
    // With the base 1.3.6.1.2.1.2.2.1.2 and the instance {3}, the binding names
    // 1.3.6.1.2.1.2.2.1.2.3; with an empty instance it names the base itself. One bad entry drops
    // the whole list, because entry i of the request must stay the counterpart of base entry i.
    for (int32_t i = 0; i < base->count; ++i) {
        const snmp_container *oid = base->entries[i].name;
        const int rc = oid ? snmpAddVarBindSubids(&list, SNMP_SUBIDS(oid), oid->size_in_use, instance.data(),
                                                  static_cast<uint32_t>(instance.size()), &none)
                           : -9;
        if (rc != 0) {
            TRC1(TRC1_ERROR, "invalid var bind at index %d found", i);
            snmpFreeVarBinds(list);
            return nullptr;
        }
        if (TRC1_ON(TRC1_STATE)) {
            OwnedText text(snmp_oid_to_string(list->entries[i].name));
            TRC1_ALWAYS("adding var bind %d to request: %s", i, text ? text.get() : "");
        }
    }
    return list;
}

// The base bindings of the group: every OID attribute's OID, parsed from its text once.
VarBinds *baseBindings(const VYClientClass *group) {
    TRC1_FUNCTION();
    VarBinds *list = nullptr;
    SnmpValue null{};
    snmpValueCreateNull(&null);
    int number = 0;
    ListCursor cursor = group->getMetricCursor();
    // The cursor order fixes the binding numbers for good. planColumns walks the same metrics in
    // the same order, so a change to the order or the filter here has to be made there too.
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        const auto *metric = static_cast<const Metric *>(cursor.getCurrentElement());
        if (!isOidAttribute(metric)) continue;
        // The static cast relies on isOidAttribute, whose dynamic_cast has already shown that this
        // metric is an SNMPQueryMetric with an OID.
        const char *oid = static_cast<const SNMPQueryMetric *>(metric)->getOID();
        // The first OID creates the list and the later ones are appended, so a group without OID
        // attributes returns null without any error being traced.
        const int rc = list ? snmpAddVarBind(&list, oid, &null) : snmpCreateVarBinds(&list, 1, oid, &null);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "invalid var bind at index %d found: %s", number, oid);
            if (list) snmpFreeVarBinds(list);
            return nullptr;
        }
        ++number;
    }
    return list;
}

// The instance of a binding: its sub-identifiers after its column's base.
void instanceOf(const snmp_container *base, const snmp_container *name, std::vector<uint32_t> &instance) {
    instance.clear();
    // For the base 1.3.6.1.2.1.2.2.1.2 and the name 1.3.6.1.2.1.2.2.1.2.4.7 the instance is {4,
    // 7}. A name no longer than its base leaves the instance empty, which ends the walk in
    // internalCollectData. The prefix itself is not compared here; callers pass names that already
    // matched their column.
    if (!base || !name || name->size_in_use <= base->size_in_use) return;
    instance.assign(SNMP_SUBIDS(name) + base->size_in_use, SNMP_SUBIDS(name) + name->size_in_use);
}

bool hasInstance(const snmp_container *base, const snmp_container *name, const std::vector<uint32_t> &instance) {
    // The length test comes first so that std::equal stays inside the name: a base of 10
    // sub-identifiers and an instance of 2 need a name of exactly 12.
    if (!base || !name || name->size_in_use != base->size_in_use + instance.size()) return false;
    return std::equal(instance.begin(), instance.end(), SNMP_SUBIDS(name) + base->size_in_use);
}

// ".3.98.105.103" for traces.
std::string instanceText(const std::vector<uint32_t> &instance) {
    std::string text;
    for (uint32_t subid : instance) text += "." + std::to_string(subid);
    return text;
}

} // namespace

// ---- construction ---------------------------------------------------------------------------

SNMPQueryClass::SNMPQueryClass(const char *application, const char *attributeGroup, const char *objectName,
                               bool table)
    : ResultsManager(application, attributeGroup, VY_SNMP), isTable_(table ? SNMP_BOOL_TRUE : SNMP_BOOL_FALSE),
      perfObjectName_(Metric::copyText(objectName)), indexList_(std::make_shared<SNMPIndexList>()) {
    TRC1_FUNCTION();
    // A group whose collection is disabled keeps the status and error code that the base class
    // gave it.
    if (!isCollectionDisabled()) {
        setObjectStatus(PERF_OBJECT_ACTIVE);
        setErrorCode(OBJECT_ACTIVE);
    }
    TRC1(TRC1_DETAIL, " New SNMPQueryClass: %s %s %s\n", application ? application : "",
         attributeGroup ? attributeGroup : "", objectName ? objectName : "");
}

// A subnode copy shares the index list with its master, but starts without a session or base
// bindings. Its first collection runs completeInit, which reads the subnode's own settings. Status
// and error code are taken over, so a copy of an inactive master does not collect either.
SNMPQueryClass::SNMPQueryClass(const SNMPQueryClass *master, const char *subnodeKey)
    : ResultsManager(master, subnodeKey), isTable_(master->isTable_),
      perfObjectName_(Metric::copyText(master->perfObjectName_.get())), indexList_(master->indexList_) {
    TRC1_FUNCTION();
    setObjectStatus(master->getObjectStatus());
    setErrorCode(master->getErrorCode());
    TRC1(TRC1_DETAIL, " New subnode SNMPQueryClass: %s\n", subnodeKey ? subnodeKey : "");
}

SNMPQueryClass::~SNMPQueryClass() {
    TRC1_FUNCTION();
    if (baseVarBinds_) snmpFreeVarBinds(baseVarBinds_);
    {
        // This scope must close before terminateRetired is called, because that method takes
        // targetLock_ itself.
        std::lock_guard<std::mutex> guard(targetLock_);
        // The entry travels with its session, since both must outlive the last request. An entry
        // without a session has no request to wait for and is ended at once.
        if (session_) retired_.push_back({session_, configEntry_, lastRequestId_});
        else if (configEntry_) snmpTerminate(configEntry_);
        session_ = nullptr;
        configEntry_ = nullptr;
    }
    terminateRetired(true);
    acquireResultsLock();
    clearResultSet();
    releaseResultsLock();
}

namespace {

// True while the receiver still holds the request; snmpAsyncContainsRequest answers 0 for an id it
// knows. The id 0 stands for a session that never sent anything.
bool snmpRequestQueued(int32_t requestId) { return requestId != 0 && snmpAsyncContainsRequest(requestId) == 0; }

// Waits while the receiver still holds the request (it gives it up within its retries).
void waitUntilUnqueued(int32_t requestId) {
    // The limit in milliseconds covers the first try and every retry, plus two seconds of slack.
    // With 2 retries and a response timeout of 3 seconds it is 3 * 3 * 1000 + 2000 = 11000.
    const int64_t limit = (static_cast<int64_t>(snmpMaxAsyncRetries) + 1) * snmpMgrResponseTimeout * 1000 + 2000;
    // The wait also ends when the receiver is no longer active, as nothing would then take the
    // request off the queue.
    for (int64_t waited = 0; waited < limit && snmpReceiverIsActive() && snmpRequestQueued(requestId); waited += 10)
        SVC1_MilliSleep(10);
}

} // namespace

// Ends the sessions that reset and the destructor have put aside. With all false, those in use
// stay on the list for a later call; with all true, the list is empty afterwards. The wait happens
// with targetLock_ held, and handleResponse itself takes only handoffLock_, so a pending answer
// can still be processed meanwhile.
void SNMPQueryClass::terminateRetired(bool all) {
    std::lock_guard<std::mutex> guard(targetLock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
        // At the end a request still queued is waited for: the receiver reads its session.
        if (all) waitUntilUnqueued(it->lastRequestId);
        // Both tests are needed. Between two requests of a walk nothing is queued, yet the
        // collector still holds the session in cycleSession_; after a collection gave up waiting,
        // cycleSession_ is cleared but the request may still be queued.
        const bool inUse = !all && (it->session == cycleSession_ || snmpRequestQueued(it->lastRequestId));
        if (inUse) {
            ++it;
            continue;
        }
        // The session goes before the entry it was built from.
        if (it->session) snmpTerminateSession(it->session);
        if (it->entry) snmpTerminate(it->entry);
        it = retired_.erase(it);
    }
}

void SNMPQueryClass::printResults() {
    TRC1_FUNCTION();
    if (TRC1_ON(TRC1_STATE)) {
        TRC1_ALWAYS("Instances and Values for SNMP class");
        printResultInstances();
    }
}

VYClientClass *SNMPQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    TRC1_FUNCTION();
    return new SNMPQueryClass(this, subnodeKey);
}

// Drops the current session so that the next internalCollectData finds none and runs completeInit
// again, which rereads the settings and resolves the host anew. A collection running meanwhile
// keeps its session through cycleSession_.
void SNMPQueryClass::reset() {
    TRC1_FUNCTION();
    ResultsManager::reset();
    {
        std::lock_guard<std::mutex> guard(targetLock_);
        if (session_) retired_.push_back({session_, configEntry_, lastRequestId_});
        else if (configEntry_) snmpTerminate(configEntry_);
        session_ = nullptr;
        configEntry_ = nullptr;
    }
    terminateRetired(false);
    // Gives a group that was made inactive, by a refused setting for example, another try in the
    // next collection.
    setObjectStatus(PERF_OBJECT_ACTIVE);
}

List *SNMPQueryClass::getPropertyNames() {
    TRC1_FUNCTION();
    List *names = ResultsManager::getPropertyNames();
    if (!names) return names;
    // The names are added once, however often the list is asked for, so they do not pile up as
    // duplicates. The null test stands before this step, so a call without a list does not use up
    // the one chance.
    std::call_once(propertyNamesOnce_, [names] {
        for (const char *name : {"VEV_SNMP_SEND_DELAY_FACTOR", "SNMP_HOST", "SNMP_PORT", "SNMP_VERSION",
                                 "SNMP_COMMUNITY", "SNMP_USER_NAME", "SNMP_AUTH_PASSWORD", "SNMP_PRIV_PASSWORD",
                                 "SNMP_SECURITY_LEVEL", "SNMP_AUTH_PROTOCOL", "SNMP_PRIV_PROTOCOL",
                                 "VEV_SNMP_RESPONSE_TIMEOUT", "VEV_SNMP_MAX_RETRIES"})
            names->add(strdup(name));
    });
    return names;
}

// Turns the return codes of sending, waiting and handling into the group's error code. 200 is the
// end-of-table result of handleResponse and counts as success; -18 is its timeout.
void SNMPQueryClass::setErrorCodeFromRC(int code) {
    switch (code) {
    case 0:
    case 200: setErrorCode(OBJECT_ACTIVE); break;
    case -65:
    case -63: setErrorCode(AUTHENTICATION_FAILED); break;
    case -18: setErrorCode(NO_RESPONSE_RECEIVED); break;
    default: setErrorCode(GENERIC_ERROR); break;
    }
}

// ---- set-up ------------------------------------------------------------------------------------

int SNMPQueryClass::initVarBinds() {
    TRC1_FUNCTION();
    bool any = false;
    ListCursor cursor = getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        any = any || isOidAttribute(static_cast<const Metric *>(cursor.getCurrentElement()));
    // A group with index or default attributes alone is no error here, but it has no base
    // bindings. requestBindings then returns null and the collection ends with -9.
    if (!any) return 0;
    baseVarBinds_ = baseBindings(this);
    if (!baseVarBinds_) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(GENERIC_ERROR);
        return -9;
    }
    return 0;
}

// Without a subnode index the value comes from the manager-wide settings. With one it comes from
// that subnode's variables alone: a variable the subnode lacks gives null and is not looked up
// manager-wide. The caller owns the returned text.
char *SNMPQueryClass::setting(const char *name, const char *subnodeIndex) {
    if (!subnodeIndex) return snmpManagerSetting(name);
    OwnedText productCode(getConfigurationProperty("ZRB_PRODUCT_CODE"));
    AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *type = meta ? meta->subnodeType() : nullptr;
    OwnedText stored(getSubnodeConfigurationVariable(productCode.get(), type, name, subnodeIndex));
    if (!stored) return nullptr;
    // Values stored encrypted go out decrypted, as configuration properties do.
    return configMap ? configMap->getExternalValue(stored.get()) : strdup(stored.get());
}

// Fills the session entry from the settings and returns 0, or -1 after making the group inactive.
// The entry must come in zeroed, because absent optional texts are simply not written. The caller
// keeps ownership and frees the entry on failure.
int SNMPQueryClass::buildEntry(SnmpConfigEntry *entry, const char *subnodeIndex) {
    TRC1_FUNCTION();
    // A setting the group cannot use makes it inactive with code 1, traced with its name.
    const auto refused = [&](const char *name, const char *why) {
        TRC1_ALWAYS("The setting %s %s; the group is inactive", name, why);
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(GENERIC_ERROR);
        return -1;
    };
    const auto tooLong = [&](const char *name) { return refused(name, "is longer than its field"); };
    OwnedText port(setting("SNMP_PORT", subnodeIndex));
    if (!port) {
        TRC1(TRC1_ERROR, "Port is null, using 161");
        entry->port = 161;
    } else {
        // Text without leading digits reads as 0. So "abc", "0" and "-5" all end up as port 161,
        // while "70000" is refused instead of being cut down to 16 bits.
        const long value = strtol(port.get(), nullptr, 10);
        if (value > 65535) return refused("SNMP_PORT", "is above 65535");
        if (value < 1) TRC1(TRC1_ERROR, "Port is invalid, using 161");
        entry->port = static_cast<uint16_t>(value < 1 ? 161 : value);
    }
    OwnedText version(setting("SNMP_VERSION", subnodeIndex));
    // Only the exact text snmpV3 selects version 3. Otherwise snmpV2 gives 2, and any other text
    // or a missing setting gives 1; both of these use a community instead of a user.
    if (!version || strcmp(version.get(), "snmpV3") != 0) {
        entry->version = version && strcmp(version.get(), "snmpV2") == 0 ? 2 : 1;
        OwnedText community(setting("SNMP_COMMUNITY", subnodeIndex));
        // The community comes from the setting, then from the environment variable, then from the
        // built-in text, and whichever wins must still fit its field.
        if (!community) {
            TRC1(TRC1_ERROR, "No community set, using the default community");
            const char *fallback = SVC1_GetEnv("VEV_SNMP_DEFAULT_COMMUNITY", nullptr);
            community.reset(strdup(fallback ? fallback : "vorpal"));
        }
        if (!community || !copyField(entry->u.community, sizeof entry->u.community, community.get()))
            return tooLong("SNMP_COMMUNITY");
        TRC1(TRC1_STATE, "Host: %s, Port: %d, Version: %s", hostName_.get(), entry->port,
             entry->version == 2 ? "snmpV2" : "snmpV1");
        return 0;
    }
    entry->version = 3;
    OwnedText user(setting("SNMP_USER_NAME", subnodeIndex));
    if (!user) TRC1(TRC1_ERROR, "User name is null, using an empty user name");
    // Sizes include the terminator, so a user name may have up to 31 characters and each password
    // up to 63. An absent value leaves the zeroed field as it is.
    if (user && !copyField(entry->u.v3.userName, 32, user.get())) return tooLong("SNMP_USER_NAME");
    OwnedText auth(setting("SNMP_AUTH_PASSWORD", subnodeIndex));
    if (auth && !copyField(entry->u.v3.authPassword, 64, auth.get())) return tooLong("SNMP_AUTH_PASSWORD");
    OwnedText priv(setting("SNMP_PRIV_PASSWORD", subnodeIndex));
    if (priv && !copyField(entry->u.v3.privPassword, 64, priv.get())) return tooLong("SNMP_PRIV_PASSWORD");
    OwnedText level(setting("SNMP_SECURITY_LEVEL", subnodeIndex));
    if (!level) TRC1(TRC1_ERROR, "Security Level is null, using 0, noauth, nopriv");
    // Any text other than authNoPriv and authPriv counts as 0, the same as a missing level.
    entry->u.v3.securityLevel = !level ? 0 : strcmp(level.get(), "authNoPriv") == 0 ? 1
                                             : strcmp(level.get(), "authPriv") == 0   ? 2
                                                                                      : 0;
    OwnedText authProtocol(setting("SNMP_AUTH_PROTOCOL", subnodeIndex));
    // A missing protocol means MD5, but an unknown name gives 0 rather than the default. The
    // privacy protocol below works the same way with DES as its default.
    entry->u.v3.authProtocol = !authProtocol || strcmp(authProtocol.get(), "MD5") == 0 ? 1
                               : strcmp(authProtocol.get(), "SHA") == 0               ? 2
                                                                                      : 0;
    OwnedText privProtocol(setting("SNMP_PRIV_PROTOCOL", subnodeIndex));
    entry->u.v3.privProtocol = !privProtocol || strcmp(privProtocol.get(), "DES") == 0 ? 1
                               : strcmp(privProtocol.get(), "CBC_DEV") == 0           ? 2
                                                                                      : 0;
    // authPriv with a privacy protocol the engine does not have (AES, say) cannot work.
    if (entry->u.v3.securityLevel == 2 && entry->u.v3.privProtocol == 0)
        return refused("SNMP_PRIV_PROTOCOL", "names no privacy protocol of the engine (DES, CBC_DEV)");
    // With authPriv and no privacy password, the authentication password serves for both.
    if (entry->u.v3.securityLevel == 2 && !priv) memcpy(entry->u.v3.privPassword, entry->u.v3.authPassword, 65);
    TRC1(TRC1_STATE, "Host: %s, Port: %d, User: %s, Sec Level %d", hostName_.get(), entry->port,
         entry->u.v3.userName, entry->u.v3.securityLevel);
    TRC1(TRC1_STATE, "Auth password: %s, proto: %d, key: %s", "xxxx", entry->u.v3.authProtocol, entry->u.v3.authKey);
    TRC1(TRC1_STATE, "Priv password: %s, proto: %d, key: %s", "xxxx", entry->u.v3.privProtocol, entry->u.v3.privKey);
    return 0;
}

// Brings the group from its settings to an open session. Failures differ in what happens next: a
// missing host, an unknown subnode or a refused setting makes the group inactive until reset,
// while a failed host lookup, stack start or session build leaves the status alone, so the next
// collection tries again.
int SNMPQueryClass::completeInit() {
    TRC1_FUNCTION();
    // The return code is not needed: when the bindings cannot be built the status becomes
    // inactive, and internalCollectData checks the status as well as the result of this method.
    // Bindings built once are kept across resets.
    if (!baseVarBinds_) initVarBinds();
    const char *decreasing = SVC1_GetEnv("VEV_SNMP_ALLOW_DECREASING_OIDS", "NO");
    if (decreasing && (decreasing[0] == 'y' || decreasing[0] == 'Y')) {
        disableIncreasingCheck_ = SNMP_BOOL_TRUE;
        TRC1_ALWAYS("WARNING: SNMP data collector is allowing decreasing OIDs.");
    } else {
        disableIncreasingCheck_ = SNMP_BOOL_FALSE;
    }

    // Stays null for a group without a subnode key, which makes each call of setting below read
    // the manager-wide value.
    OwnedText subnodeIndex;
    if (const char *key = getSubnodeKey()) {
        OwnedText productCode(getConfigurationProperty("ZRB_PRODUCT_CODE"));
        AttributeGroupMeta *meta = getAttributeGroupMeta();
        const char *type = meta ? meta->subnodeType() : nullptr;
        if (productCode && type) subnodeIndex.reset(getSubnodeIndex(productCode.get(), key, type));
        if (!subnodeIndex) {
            TRC1_ALWAYS("ERROR: Could not find config index for subnode AG, pc = %s, key = %s, type = %s",
                        productCode ? productCode.get() : "", key, type ? type : "");
            TRC1_ALWAYS("Disabling this attribute group");
            setObjectStatus(PERF_OBJECT_INACTIVE);
            setErrorCode(SUBNODE_NOT_FOUND_IN_CONFIG);
            return -1;
        }
    }
    // The group's own factor: a subnode copy's comes from its subnode's variables.
    if (OwnedText factor{setting("VEV_SNMP_SEND_DELAY_FACTOR", subnodeIndex.get())}) {
        // The delay applies only when there is a thread pool; without one the factor is forced to
        // 0.
        sendDelayFactor_ = threadPool ? static_cast<int32_t>(strtol(factor.get(), nullptr, 10)) : 0;
        if (sendDelayFactor_ > 0 && snmpFirstInit.exchange(false)) {
            TRC1(TRC1_ERROR, "Using an initial send delay factor of %d milliseconds", sendDelayFactor_);
        }
    } else {
        sendDelayFactor_ = 0;
    }
    OwnedText host(setting("SNMP_HOST", subnodeIndex.get()));
    if (!host || !*host) {
        TRC1(TRC1_ERROR, "Host Name is null, not collecting data");
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(NO_HOSTNAME);
        return -1;
    }
    hostName_ = Metric::copyText(host.get());
    snmp_IPaddress address{};
    int rc;
    {
        std::lock_guard<std::mutex> guard(snmpLookupAddrLock);
        const char *numeric = lookup_ipaddr_string(host.get());
        rc = plfmSnmpStrToAddr(&address, numeric ? numeric : "");
        if (rc == 0)
            TRC1(TRC1_STATE, "Found IPAdress for host %s of %s", host.get(), numeric);
    }
    if (rc != 0) {
        TRC1(TRC1_ERROR, "ERROR: Failed to resolve the host address %s", host.get());
        setErrorCode(HOST_NAME_RESOLUTION_FAILED);
        // The name is cleared again on failure, so hostName_ is kept only for a host that was
        // resolved.
        hostName_.reset();
        return rc;
    }
    auto *entry = static_cast<SnmpConfigEntry *>(calloc(1, sizeof(SnmpConfigEntry)));
    if (!entry) {
        TRC1(TRC1_ERROR, "Unable to allocate memory error");
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(GENERIC_ERROR);
        return -1;
    }
    entry->hostName = hostName_.get();
    entry->addressFamily = address.family;
    memcpy(entry->address, address.address, sizeof entry->address);
    if (buildEntry(entry, subnodeIndex.get()) != 0) {
        // Until snmpInitialize has succeeded the entry is plain calloc memory and is released with
        // free; after that it goes through snmpTerminate, as in the session failure below.
        free(entry);
        return -1;
    }
    SnmpConfigEntry *list = entry;
    rc = snmpInitialize(0, nullptr, &list);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Failed to initialize the SNMP stack, rc=%d", rc);
        setErrorCode(GENERIC_ERROR);
        free(entry);
        return rc;
    }
    SnmpSessionHandle session = nullptr;
    rc = snmpBuildSession(entry, &session);
    if (rc != 0 || !session) {
        TRC1(TRC1_ERROR, "Failed to create the SNMP session, rc=%d.", rc);
        setErrorCode(GENERIC_ERROR);
        snmpTerminate(entry);
        return rc != 0 ? rc : -1;
    }
    // Entry and session are published together under the lock, so reset and the destructor find
    // either both or neither.
    std::lock_guard<std::mutex> guard(targetLock_);
    configEntry_ = entry;
    session_ = session;
    return 0;
}

// ---- collection ----------------------------------------------------------------------------------

void SNMPQueryClass::internalCollectData(const char *) {
    TRC1_FUNCTION();
    if (getObjectStatus() == PERF_OBJECT_INACTIVE) {
        TRC1(TRC1_DETAIL, "SNMP not active, not collecting data.");
        return;
    }
    bool haveSession;
    {
        std::lock_guard<std::mutex> guard(targetLock_);
        haveSession = session_ != nullptr;
    }
    // The receiver is checked only when a session exists, since without one completeInit still has
    // to run snmpInitialize.
    if (haveSession && !snmpReceiverIsActive()) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(GENERIC_ERROR);
        TRC1(TRC1_DETAIL, "SNMP receiver thread is not active, not collecting data.");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(handoffLock_);
        // Cleared once for the whole cycle, not for each request, so an error status reported by
        // any answer stays visible until the end.
        errorStatus_ = 0;
    }
    if (!haveSession) {
        const int rc = completeInit();
        if (rc != 0 || getObjectStatus() != PERF_OBJECT_ACTIVE) {
            TRC1(TRC1_ERROR, "Can't create request - not collecting data this cycle.");
            return;
        }
    }
    SnmpSessionHandle session;
    {
        std::lock_guard<std::mutex> guard(targetLock_);
        session = session_;
        // Marks the session as in use for the whole walk. Without it a reset during a pause
        // between two requests would terminate the session under this loop.
        cycleSession_ = session;
    }
    if (!session) return;
    TRC1(TRC1_DETAIL, "Collecting data for host %s", hostName_ ? hostName_.get() : "");
    // Rows of the previous cycle must be gone before the first answer can add new ones, and the
    // count at the end is taken from this set.
    clearNewResultSet();
    std::vector<uint32_t> suffix;
    {
        std::lock_guard<std::mutex> guard(handoffLock_);
        rowInstance_.clear();
        rowsThisCycle_ = 0;
        // The plan is made under handoffLock_ before any request of this cycle is sent, because
        // addRowCells reads it while the response is handled.
        planColumns();
    }

    int result = 0;
    int32_t errorStatus = 0;
    // Pass 0 asks for the bare column OIDs and each later pass appends the instance of the row
    // just stored. If the agent has instances 1 and 2, pass 0 yields row 1, pass 1 asks after .1
    // and yields row 2, and pass 2 asks after .2, leaves the columns and returns 200, which ends
    // the loop.
    for (int pass = 0;; ++pass) {
        // A scalar group stops after one request. An empty suffix means the last answer stored no
        // row to continue from, for instance because it carried an error status.
        if (pass > 0 && (result != 0 || !isTable() || suffix.empty())) break;
        // With the increasing check off, an agent that keeps returning earlier instances could
        // hold the walk forever; this bound ends it.
        if (disableIncreasingCheck_ == SNMP_BOOL_TRUE && rowsThisCycle_ >= SNMP_WALK_ROW_CAP) {
            TRC1(TRC1_ERROR, "The walk reached its bound of %d rows and ends", SNMP_WALK_ROW_CAP);
            break;
        }
        TRC1(TRC1_DETAIL, "Preparing request: %d", pass);
        if (pass == 0) suffix.clear();
        VarBinds *bindings = requestBindings(baseVarBinds_, suffix);
        suffix.clear();
        if (!bindings) {
            result = -9;
            break;
        }
        int32_t id;
        {
            std::lock_guard<std::mutex> guard(snmpRequestIdLock);
            if (++snmpRequestId <= 0) snmpRequestId = 1;
            id = snmpRequestId;
        }
        // Spreads the first requests of the groups over time; later requests of a walk are not
        // delayed. With a factor of 500, id 1203 waits 203 milliseconds and id 1000 does not wait
        // at all.
        if (pass == 0 && sendDelayFactor_ > 0 && static_cast<uint32_t>(id) % static_cast<uint32_t>(sendDelayFactor_) != 0)
            SVC1_MilliSleep(static_cast<int32_t>(static_cast<uint32_t>(id) % static_cast<uint32_t>(sendDelayFactor_)));
        SnmpPDU *pdu = nullptr;
        // 0xA1 is the GetNextRequest type, so the agent answers with the first instance after each
        // requested name.
        int rc = snmpBuildPDU(&pdu, session, 0xA1, bindings, 0, 5, &id);
        // The return code -77 alone is given a second try, after two seconds; any other failure
        // ends the cycle.
        if (rc == -77) {
            SVC1_Sleep(2);
            rc = snmpBuildPDU(&pdu, session, 0xA1, bindings, 0, 5, &id);
        }
        if (rc != 0) {
            TRC1(TRC1_ERROR, "Error building pdu, rc=%d", rc);
            setErrorCode(GENERIC_ERROR);
            // The bindings are freed here only because no request exists yet. Once they have been
            // passed to snmpAsyncSendRequest, this method does not touch them again.
            snmpFreeVarBinds(bindings);
            result = -1;
            break;
        }
        Timestamp started;
        if (TRC1_ON(TRC1_SITUATION)) started.now();
        // Must come before the send: the answer can arrive before snmpAsyncSendRequest returns,
        // and handleResponse drops answers to a request that nobody is waiting for.
        awaitRequest(id, true);
        {
            std::lock_guard<std::mutex> guard(targetLock_);
            // Recorded before the send as well, so a session retired from now on is known to have
            // this request outstanding.
            lastRequestId_ = id;
        }
        rc = snmpAsyncSendRequest(session, pdu, bindings, this);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "Failed to send request with id %d, rc=%d", id, rc);
            awaitRequest(id, false);
            if (snmpAsyncRemoveRequest(id, 1) != 0)
                TRC1(TRC1_DETAIL, "Failed to cleanup after send request failed for request %d", id);
            setErrorCodeFromRC(rc);
            result = rc;
            break;
        }
        const int waited = snmpWaitForResponse(id);
        int handler;
        {
            std::lock_guard<std::mutex> guard(handoffLock_);
            // From here on a late answer to this request finds nobody waiting and returns 201
            // without storing a row. Clearing the flag and taking the instance happen under one
            // lock, so an answer is either taken completely or not at all.
            awaiting_ = false;
            handler = handlerReturnCode_;
            errorStatus = errorStatus_;
            suffix.swap(rowInstance_);
            rowInstance_.clear();
        }
        if (TRC1_ON(TRC1_SITUATION))
            TRC1_ALWAYS("Request for id %lu took %lu milliseconds to complete.", static_cast<unsigned long>(id),
                        static_cast<unsigned long>(started.elapsedTimeMS()));
        if (waited == 0) {
            result = handler;
            if (result == 201) {
                TRC1(TRC1_DETAIL, "This was not the request we are waiting for.");
                result = 0;
            }
            if (result == -18) TRC1(TRC1_ERROR, "Timeout occurred.  No response from agent %s.", hostName_.get());
            else if (result != 0 && result != 200)
                TRC1(TRC1_ERROR, "Error processing response from agent, rc=%d", result);
        } else {
            result = waited;
            // A request still queued after USM error reports was refused, not unanswered.
            if (result == -18) {
                const int report = snmpAsyncReportCode(id);
                if (report != 0) result = report;
            }
            if (result == -18) TRC1(TRC1_ERROR, "Timeout occurred.  No response from agent %s.", hostName_.get());
            else if (result != 201) TRC1(TRC1_ERROR, "Error while waiting for response from agent, rc=%d", result);
        }
    }
    {
        std::lock_guard<std::mutex> guard(targetLock_);
        cycleSession_ = nullptr;
    }
    // An error status counts only when the walk ended with 0. A walk that ended with 200 has
    // reached the end of its table and is judged by the number of rows instead.
    if (result == 0 && errorStatus != 0) {
        // In SNMP, error status 1 is tooBig and 3 is badValue.
        setErrorCode(errorStatus == 1 ? RESPONSE_TOO_BIG
                     : errorStatus == 3 ? REQUESTED_A_BAD_VALUE
                                        : GENERAL_RESPONSE_ERROR);
    } else if (result != 0 && result != 200) {
        setErrorCodeFromRC(result);
    } else {
        setErrorCode(getNewResultInstanceCount() > 0 ? OBJECT_ACTIVE : NO_INSTANCES_RETURNED);
    }
    TRC1(TRC1_DETAIL, "Leaving CollectData normally");
}

// ---- the response hook ---------------------------------------------------------------------------

namespace {

ResultMetric *textCell(const Metric *metric, const VarBind &binding) {
    TRC1_FUNCTION();
    std::string text;
    // A value that cannot be shown as text gives a cell with a null text, whereas numericCell
    // below falls back to 0.
    if (smivalue::cellText(binding.value, text)) return new ResultMetric(metric, text.c_str());
    TRC1(TRC1_DATA, "other type Val=%s, type=%d\n", "(none)", binding.value ? binding.value->smi_type : -1);
    return new ResultMetric(metric, static_cast<const char *>(nullptr));
}

ResultMetric *numericCell(const Metric *metric, const VarBind &binding) {
    TRC1_FUNCTION();
    if (ResultMetric *cell = smivalue::numericCell(metric, smivalue::number(binding.value))) return cell;
    TRC1(TRC1_DATA, "illegal numeric SMI type - %d - value for %s set to 0\n", binding.value ? binding.value->smi_type : -1,
         metric->getPortrexMetricName());
    return new ResultMetric(metric, static_cast<int32_t>(0));
}

ResultMetric *defaultCell(const Metric *metric, const char *table) {
    TRC1_FUNCTION();
    if (metric->getRawMetricType() == STRING_DATA) {
        TRC1(TRC1_STATE, "No column value for %s, setting default string val for table %s",
             metric->getPortrexMetricName(), table);
        return new ResultMetric(metric, "");
    }
    TRC1(TRC1_STATE, "No column value for attribute %s, setting default int val", metric->getPortrexMetricName());
    // A 64-bit attribute's column takes a 64-bit number: a 32-bit 0 would be refused there.
    switch (metric->getRawMetricType()) {
    case NUMERIC_64BIT_DATA:
    case DELTA_64BIT_DATA:
    case RATE_64BIT_DATA:
    case PERCENT_DELTA_64BIT_DATA: return new ResultMetric(metric, static_cast<int64_t>(0));
    default: return new ResultMetric(metric, static_cast<int32_t>(0));
    }
}

// Orders two bindings by their instances (the sub-identifiers after their columns' base OIDs),
// as a GetNext walk meets them: sub-identifier by sub-identifier, a shorter instance first.
int compareInstances(const snmp_container *baseA, const snmp_container *nameA, const snmp_container *baseB,
                     const snmp_container *nameB) {
    // Both names must be longer than or equal to their bases, as they are after match_oid_prefix
    // has accepted them; otherwise the unsigned lengths below would wrap. Sub-identifiers compare
    // as numbers: .1.5 comes before .1.10, and .1 before .1.0.
    const uint32_t *a = SNMP_SUBIDS(nameA) + baseA->size_in_use;
    const uint32_t *b = SNMP_SUBIDS(nameB) + baseB->size_in_use;
    const uint32_t lengthA = nameA->size_in_use - baseA->size_in_use;
    const uint32_t lengthB = nameB->size_in_use - baseB->size_in_use;
    for (uint32_t i = 0; i < lengthA && i < lengthB; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (lengthA == lengthB) return 0;
    return lengthA < lengthB ? -1 : 1;
}


} // namespace

// Decides once for each cycle where the cell of every attribute with metric type 0 comes from: an
// index, a binding or the default. The caller holds handoffLock_. The plan points at the group's
// own metrics and does not own them.
void SNMPQueryClass::planColumns() {
    columns_.clear();
    ListCursor cursor = getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        if (metric->getMetricType() != 0) continue;
        const auto *snmp = dynamic_cast<const SNMPQueryMetric *>(metric);
        // Being an index is tested first, so such an attribute never takes a binding, which
        // matches isOidAttribute.
        if (snmp && snmp->getIsIndex())
            columns_.push_back({metric, Column::Index, snmp->getIndex()});
        else
            columns_.push_back({metric, isOidAttribute(metric) ? Column::Oid : Column::Default, -1});
    }
}

// Builds the cells of one row in plan order, with exactly one cell for each planned column,
// whatever went wrong with its value. It relies on handleResponse having resolved the indexes and
// set rowInstance_, and runs under the handoffLock_ taken there.
void SNMPQueryClass::addRowCells(ResultInstance *row, SnmpDecodedPDU decodedPDU, VarBinds *varbinds) {
    TRC1_FUNCTION();
    AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *table = meta && meta->tableName() ? meta->tableName() : "";
    // Counts bindings, not columns, and moves on only for columns with an OID. For a plan of
    // index, OID, default, OID the two OID columns read bindings 0 and 1.
    int32_t j = 0;
    for (const Column &column : columns_) {
        Metric *metric = column.metric;
        if (column.kind == Column::Index) {
            SNMPIndex *index = getIndex(column.position);
            if (!index) {
                TRC1(TRC1_ERROR, "Failed to find index metadata for index %d for table %s", column.position, table);
                row->addMetric(defaultCell(metric, table));
            } else if (index->getType() != SNMP_INDEX_INTEGER) {
                row->addMetric(new ResultMetric(metric, index->getStringVal()));
            } else if (metric->getRawMetricType() == STRING_DATA) {
                // A 64-bit number takes at most 20 characters with its sign, so it fits; to_chars
                // writes no terminator, hence the last byte kept back and the zero stored at the
                // returned position.
                char text[24];
                *std::to_chars(text, text + sizeof text - 1, index->getIntVal()).ptr = '\0';
                row->addMetric(new ResultMetric(metric, text));
            } else {
                row->addMetric(new ResultMetric(metric, static_cast<int32_t>(index->getIntVal())));
            }
            continue;
        }
        if (column.kind == Column::Default) {
            // No source: the attribute gets its default cell (traced when the group was parsed).
            row->addMetric(defaultCell(metric, table));
            continue;
        }
        VarBind binding{};
        int rc = snmpGetVarBind(decodedPDU, j, &binding);
        bool usable = rc == 0;
        if (rc != 0) {
            TRC1(TRC1_ERROR, "Failed to get requested varbind index : %d, rc=%d for table %s", j, rc, table);
        } else {
            const snmp_container *base = j < baseVarBinds_->count ? baseVarBinds_->entries[j].name : nullptr;
            const snmp_container *requested = j < varbinds->count ? varbinds->entries[j].name : nullptr;
            const int match =
                match_oid_prefix(base, requested, binding.name, binding.value, 0, disableIncreasingCheck_);
            TRC1(TRC1_DETAIL, "Match for column - rc=%d,", match);
            usable = match == 0;
            // A sparse column answers the next instance it has: that value belongs to a
            // later row, so this row gets the default cell.
            if (usable && !rowInstance_.empty()) {
                usable = hasInstance(base, binding.name, rowInstance_);
                if (!usable && TRC1_ON(TRC1_DETAIL)) {
                    OwnedText instance(getInstanceString(base, binding.name));
                    TRC1_ALWAYS("Column %s answered instance %s, not the row's %s", metric->getPortrexMetricName(),
                                instance ? instance.get() : "", instanceText(rowInstance_).c_str());
                }
            }
        }
        if (usable) {
            // A value of a type the engine does not decode gives the default cell; the walk
            // goes on.
            rc = smivalue::isDecoded(binding.value) ? 0 : -12;
            usable = rc == 0;
            if (!usable)
                TRC1(TRC1_ERROR, "Could not read the value of %s, rc=%d, for table %s", metric->getPortrexMetricName(), rc,
                     table);
        }
        if (!usable) {
            row->addMetric(defaultCell(metric, table));
        } else {
            row->addMetric(metric->getRawMetricType() == STRING_DATA ? textCell(metric, binding)
                                                                      : numericCell(metric, binding));
        }
        // Reached for failed bindings too; skipping it would shift every later column to its
        // neighbour's value.
        ++j;
    }
    // The index strings are read while the cells are built, so they are released only after the
    // last column.
    freeIndexStrings();
}

// Opens or closes the window in which handleResponse accepts an answer. Closing it leaves the id
// in place, where only the trace for an unexpected answer still uses it.
void SNMPQueryClass::awaitRequest(int32_t requestId, bool waiting) {
    std::lock_guard<std::mutex> guard(handoffLock_);
    awaiting_ = waiting;
    if (!waiting) return;
    currentRequestID_ = requestId;
    // Reset for each request, so the result of the previous answer cannot be taken for this one's.
    handlerReturnCode_ = 0;
}

// Takes one answer, or a null PDU for a timeout, and stores at most one row. It returns 0 for an
// answer without a failure, 200 at the end of the table and 201 for an answer nobody waits for.
// The lock is held throughout, so the collector cannot pick up a row instance before its row is
// complete.
int SNMPQueryClass::handleResponse(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(handoffLock_);
    int result = 0;
    if (!decodedPDU) {
        TRC1(TRC1_ERROR, "ERROR: decoded PDU is null -- this is a timeout scenario");
        // A report code recorded for the request says more than a bare timeout and replaces the
        // -18.
        const int report = snmpAsyncReportCode(requestId);
        result = report != 0 ? report : -18;
    }
    const bool mine = awaiting_ && currentRequestID_ == requestId;
    if (!mine) {
        TRC1(TRC1_ERROR, "ERROR: waiting for request id %d but received %d.", currentRequestID_, requestId);
        // The collector gave this request up or a newer one is in flight: nothing is stored.
        return 201;
    }
    int32_t errorIndex = 0, errorStatus = 0;
    if (decodedPDU && result == 0) {
        snmpGetErrorInfo(decodedPDU, &errorIndex, &errorStatus);
        if (errorIndex != 0 || errorStatus != 0) {
            TRC1(TRC1_STATE, "Error values: index=%d, status=%d", errorIndex, errorStatus);
            errorStatus_ = errorStatus;
        }
    }
    if (!varbinds || !baseVarBinds_) {
        TRC1(TRC1_ERROR, "ERROR: varBinds are null");
        result = -1;
    }
    // The error statuses tooBig (1) and genErr (5) leave the result at 0 and store no row, so the
    // collector ends the walk and reports the status. Other statuses are passed to
    // match_oid_prefix to decide.
    if (result == 0 && errorStatus != 1 && errorStatus != 5) {
        int32_t count = 0;
        snmpGetNumberOfVarBinds(decodedPDU, &count);
        // The row is the smallest instance among the bindings still inside their columns: in a
        // sparse table a column may have skipped ahead, the first listed one too.
        int32_t lead = -1;
        VarBind leadBinding{};
        for (int32_t i = 0; i < count; ++i) {
            VarBind binding{};
            if (snmpGetVarBind(decodedPDU, i, &binding) != 0) continue;
            // An agent may return more bindings than were asked for; those beyond the base or the
            // request have no column and are ignored.
            if (i >= baseVarBinds_->count || i >= varbinds->count) continue;
            if (match_oid_prefix(baseVarBinds_->entries[i].name, varbinds->entries[i].name, binding.name,
                                 binding.value, errorStatus, disableIncreasingCheck_) != 0)
                continue;
            // If column 0 answers instance .2 and column 1 answers .1, the row is .1 and column 0
            // gets its default cell. The next request asks both columns for what follows .1, so
            // column 0 can answer .2 again and its value is not lost. On a tie the earlier binding
            // stays.
            if (lead < 0 || compareInstances(baseVarBinds_->entries[i].name, binding.name,
                                             baseVarBinds_->entries[lead].name, leadBinding.name) < 0) {
                lead = i;
                leadBinding = binding;
            }
        }
        // No binding is inside its column any more, which is the normal end of a walk.
        if (lead < 0) {
            result = 200;
            TRC1(TRC1_STATE, "End of Table/Match");
            if (TRC1_ON(TRC1_STATE)) {
                VarBind first{};
                const bool got = count > 0 && snmpGetVarBind(decodedPDU, 0, &first) == 0;
                OwnedText base(baseVarBinds_->count > 0 ? snmp_oid_to_string(baseVarBinds_->entries[0].name) : nullptr);
                OwnedText requested(varbinds->count > 0 ? snmp_oid_to_string(varbinds->entries[0].name) : nullptr);
                OwnedText received(got ? snmp_oid_to_string(first.name) : nullptr);
                if (base && requested && received)
                    TRC1_ALWAYS("For varbind 0: Base OID=%s, Requested OID=%s, Received OID=%s,", base.get(),
                                requested.get(), received.get());
                else
                    TRC1_ALWAYS("For varbind 0: Base OID=%s, Requested OID=%s, Received OID= ???",
                                base ? base.get() : "", requested ? requested.get() : "");
            }
        } else {
            TRC1(TRC1_DATA, "Adding Row:");
            auto *row = new ResultInstance("", getMetricCount());
            const snmp_container *leadBase = baseVarBinds_->entries[lead].name;
            // The indexes and the row instance must both be set before addRowCells: it reads the
            // index values and compares each column's instance with rowInstance_.
            resolveIndexes(leadBase, &leadBinding);
            instanceOf(leadBase, leadBinding.name, rowInstance_);
            addRowCells(row, decodedPDU, varbinds);
            addResultInstance(row);
            ++rowsThisCycle_;
        }
    }
    // Left for the collector, which reads it after its wait has ended. The early return for an
    // unexpected answer does not come here, so it cannot overwrite the result of the request in
    // flight.
    handlerReturnCode_ = result;
    return result;
}

// Passes an answer on to the group that sent the request. The cast is unchecked, so caller must be
// a pointer to an SNMPQueryClass, as internalCollectData gives to snmpAsyncSendRequest, and the
// group must still exist.
int snmpPollingGroupResponse(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU, void *caller) {
    TRC1_FUNCTION();
    if (!caller) {
        TRC1(TRC1_ERROR, "ERROR: callback argument is null");
        return -1;
    }
    return static_cast<SNMPQueryClass *>(caller)->handleResponse(requestId, varbinds, decodedPDU);
}

// ---- the "snmp" element ----------------------------------------------------------------------------

SNMPXMLConfigParser::SNMPXMLConfigParser() { registerXMLConfigParser("snmp", this); }

SNMPXMLConfigParser::~SNMPXMLConfigParser() = default;

// Builds a group step by step: an "snmp" element opens it in current_, and the "metric" and
// "index" elements that follow are added to it. The order of the metrics in the configuration
// becomes the order of the bindings and cells.
void SNMPXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, "snmp") == 0) {
        const char *group =
            newGroupName(attributes, "snmp", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        if (!group) return;
        const char *app = attributeOf(attributes, "app");
        const char *objectName = attributeOf(attributes, "name");
        if (!app || !objectName) {
            TRC1_ALWAYS("An snmp element without %s attribute is ignored", !app ? "an app" : "a name");
            return;
        }
        current_ = std::make_unique<SNMPQueryClass>(app, group, objectName,
                                                    !XMLConfigParser::getBoolean(attributes, "scalar"));
        return;
    }
    // Elements outside an open group are skipped, as are those after an "snmp" element that was
    // ignored while no group was open.
    if (!current_) return;
    if (strcmp(name, "metric") == 0) {
        const char *oid = attributeOf(attributes, "oid");
        const char *index = attributeOf(attributes, "index");
        // An attribute with neither source is kept as a plain Metric, which is why planColumns
        // gives it the default kind.
        if (!oid && !index) {
            auto *metric = new Metric();
            XMLConfigParser::initializeMetric(metric, attributes);
            if (!metric->isDerived())
                TRC1_ALWAYS("Attribute %s of SNMP group %s has no oid and no index: it gets its default value",
                            metric->getPortrexMetricName(), current_->getAttributeGroup());
            current_->addMetricObject(metric);
            return;
        }
        auto *metric = new SNMPQueryMetric();
        XMLConfigParser::initializeMetric(metric, attributes);
        // An oid wins when both attributes are given; the index is then not read. An invalid oid
        // is reported here, but the metric is still added to the group.
        if (oid) {
            if (snmp_validate_and_count(oid, 0) == 0)
                TRC1_ALWAYS("Attribute %s of SNMP group %s has the invalid oid %s", metric->getPortrexMetricName(),
                            current_->getAttributeGroup(), oid);
            metric->init(oid);
        } else {
            metric->init(static_cast<int32_t>(decimalValue(index)));
        }
        current_->addMetricObject(metric);
        return;
    }
    if (strcmp(name, "index") == 0) {
        current_->addIndexObject(
            new SNMPIndex(indexPosition_++, attributeOf(attributes, "indexType"), attributeOf(attributes, "indexLen")));
    }
}

void SNMPXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    if (strcmp(name, "snmp") != 0 || !current_) return;
    // Moving the group out leaves current_ empty, so nothing further can be added to it and the
    // next "snmp" element starts afresh.
    addToGlobalQueryClassList(std::move(current_), "snmp", trc1_fn_);
}
