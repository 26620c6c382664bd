/*
 * SNMPEventQueryClass: an attribute group whose rows are SNMP notifications (SNMPv1 traps,
 * SNMPv2 traps and informs) that the trap listener receives.  The "name" of the element is a
 * comma-separated list of match tokens ("*", E, E-S, G-E-S, G, G-E); the listener offers each
 * notification to the groups in description order, subnode copies first, and the first that
 * matches gets one event row.  The row's cells come from the notification (enterprise,
 * generic, specific, address, bindings) and from the trap configuration file's definition.
 *
 * Settings (configuration properties): ZRB_SNMPEVENT_PORT (trap port, default 162),
 * ZRB_SNMPEVENT_USER_NAME, ZRB_SNMPEVENT_SECURITY_LEVEL, ZRB_SNMPEVENT_AUTH_PASSWORD,
 * ZRB_SNMPEVENT_AUTH_PROTOCOL, ZRB_SNMPEVENT_PRIV_PASSWORD (the listener's SNMPv3 user),
 * ZRB_SNMPEVENT_COMMUNITY (accepted SNMPv1/v2c communities, comma-separated; unset: any),
 * ZRB_SNMPEVENT_TRAPCNFG_FILE (the trap configuration file).  No community or password is
 * traced.
 *
 * Threads: groups are built on the main thread; matching, row building and hand-over run on
 * the listener thread.  A chosen subnode copy is handed its row under the subnode lock, so
 * the subnode manager cannot drop it meanwhile; definitions are copied under
 * TrapConfigurationLock.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPEVENTQUERYCLASS_H
#define AGENT_SNMP_MANAGER_SNMPEVENTQUERYCLASS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "resultsmanager.h"
#include "s_adutil.h"
#include "snmp_container.h"
#include "snmp_ed.h"
#include "xmlconfigparser.h"

class ResultMetric;

// The listener's state, read by every trap group for its status row.
extern std::atomic<PERF_OBJECT_STATUS> eventReceiverStatus;
extern std::atomic<PERF_OBJECT_ERROR_CODE> eventReceiverErrorCode;

class SNMPEventQueryClass : public ResultsManager {
public:
    SNMPEventQueryClass(const char *application, const char *attributeGroup, const char *oids, bool match);
    SNMPEventQueryClass(const SNMPEventQueryClass *master, const char *subnodeKey);
    ~SNMPEventQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return perfObjectName_.get(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override;
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override;
    void reset() override;
    List *getPropertyNames() override;

    bool isShuttingDown() const { return shuttingDown_.load(); }
    const char *getMonitoredOids() const { return monitoredOids_.get(); }
    const char *getOidsText() const { return oidsText_.get(); }
    bool isMatchingAddresses() const { return matchingAddresses_; }
    void setPerfObjectStatus(PERF_OBJECT_STATUS status) { perfObjectStatus_.store(status); }
    void setPerfErrorCode(PERF_OBJECT_ERROR_CODE code) { perfErrorCode_.store(code); }
    static const char *getClassName() { return "SNMPEvent"; }

    // Starts the listener thread with this group; the thread-creation result.
    int createTrapListenerThread();

    // The listener has been started (at most once per process).
    static std::atomic<bool> initialized;
    // The trap configuration file in use (empty: none yet); under trapFileLock.
    static std::string trapFileName;
    static std::mutex trapFileLock;

    // Every group of the agent is linked and started (the loader's end): the listener's first
    // reset may run, and traps reach the groups from then on.
    static void groupsStarted();
    void openToPeers() override { groupsStarted(); }
    // Waits until groupsStarted was called or the listener is asked to stop; false for the stop.
    static bool waitForGroups();

    // The master group that is alive with this address, for the listener's first reset:
    // calls fn with it under the registry lock (destruction waits); false when it is gone.
    static bool withLiveGroup(const SNMPEventQueryClass *group, void (*fn)(SNMPEventQueryClass *));

private:
    bool matchingAddresses_;
    std::unique_ptr<char[]> oidsText_;
    std::unique_ptr<char[]> monitoredOids_;
    std::unique_ptr<char[]> perfObjectName_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<PERF_OBJECT_STATUS> perfObjectStatus_{PERF_OBJECT_ACTIVE};
    std::atomic<PERF_OBJECT_ERROR_CODE> perfErrorCode_{OBJECT_ACTIVE};
    std::once_flag propertyNamesOnce_;
};

// ---- matching and rows (the listener thread's work; plain functions for the tests)

// True when one of the comma-separated tokens of monitoredOids equals one of the six
// candidate texts of the notification.
bool matchEventClassOID(const char *enterprise, int32_t generic, int32_t specific, const char *monitoredOids);
// The address test of a subnode copy with the group's settings.
bool matchSubnodeAddress(SNMPEventQueryClass *group, const char *sender, const char *secondAddress,
                         const char *subnodeKey);
// The group that receives the notification, or null.  When it is a subnode copy, *subnodeLocked
// is set and the subnode lock stays held: the caller releases it (SubnodeManager::releaseLock)
// once the row is handed over.
SNMPEventQueryClass *getMatchingEventClass(const char *enterprise, int32_t generic, int32_t specific,
                                           const char *sender, const char *secondAddress, bool *subnodeLocked);
// A new row for the group (texts of the trap definition copied under TrapConfigurationLock).
ResultInstance *createResultInstance(SNMPEventQueryClass *group, const char *address, const char *enterprise,
                                     int32_t generic, int32_t specific, const snmp_varBind *bindings,
                                     uint32_t count);
ResultMetric *createResultMetricFromVarbind(const Metric *metric, const snmp_varBind *binding);
ResultMetric *createDefaultResultMetric(const Metric *metric);
// A new text of every binding, "{oid[type]=value}" each, or null when there are none.
char *getVarBindsString(const snmp_varBind *bindings, uint32_t count);
// The SMI type name of an ASN.1 tag, or null.
const char *get_snmp_type(uint8_t tag);
// A new dotted text of an IpAddress value; "<invalid>" without one.
char *getIPAddressFromContainer(const snmp_container *value);

// ---- the trap listener (snmptraplistener.cpp)

// Thread body; argument: the group that started it.
void *receiveTraps(void *group);
// Registers the listener's SNMPv3 user in place of its former one (under snmpParsingLock).
void initUserEntries();
// The engine hooks' work; the agent's hooks forward to them.
int snmpEventHandleTrap(snmp_trap *trap);
int snmpEventHandleTrapV2(snmp_request *request);
int snmpEventHandleInform(snmp_request *request);
int snmpEventSendMessage(const snmp_net_addr *destination, const uint8_t *bytes, uint32_t length);
void processInform(snmp_request *request);
int32_t getInformGenericType(const snmp_varBind *trapOid);
char *getInformEnterpriseOid(const snmp_varBind *trapOid, const snmp_varBind *third);
int32_t getInformSpecificType(const char *oid);
char *updateInformEnterprise(int32_t specific, char *oid);
char *resolveIPAddress(const snmp_IPaddress *address);
// The trap port: ZRB_SNMPEVENT_PORT's leading number; 162 below 1 or above 65535 (traced).
int32_t snmpEventPort(const char *value);
// True when the community is one of ZRB_SNMPEVENT_COMMUNITY's, or that setting is unset.
bool snmpEventCommunityAccepted(const uint8_t *community, uint32_t length);
// Wakes the listener, lets it end and joins it, closing its sockets.  Idempotent.
void snmpEventStopListener();
// The engine's message handler as the listener drives it.  The program that links the
// handler and its hooks sets it (the agent's hooks file; tests set it themselves), so that
// programs without them link the trap groups all the same.  Unset: the listener fails to
// start (status 1, error 1).
struct SnmpEventEngine {
    int (*init)();
    int (*process)(const snmp_net_addr *origin, const uint8_t *bytes, int length);
};
extern SnmpEventEngine snmpEventEngine;
// The listener's sockets (-1: none).
extern int snmp_send_fd;
extern int snmp_send_fd6;

// The "snmp_event" element of the agent description.
class SNMPEventXMLConfigParser : public XMLConfigParser {
public:
    SNMPEventXMLConfigParser();
    ~SNMPEventXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<SNMPEventQueryClass> current_;
};

extern SNMPEventXMLConfigParser snmpEventXMLParser;

#endif
