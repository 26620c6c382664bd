/*
 * SNMPQueryClass: an attribute group filled by polling one SNMP device (a subnode copy: its
 * subnode's device).  Every collection walks the table row by row with GetNextRequests, one
 * binding per OID attribute; a scalar group sends one request.  The manager's receiver
 * thread hands each answer to the response hook, which turns it into a row of the new
 * result set and leaves the instance the next request asks after.
 *
 * Hand-over: the collector marks the request it waits for under the group's hand-over lock;
 * the hook stores its results (row, suffix, error-status, code) under the same lock and
 * only for that request, so an answer the collector gave up on leaves nothing.  Sessions
 * retired by reset are terminated only once no cycle and no queued request uses them.
 *
 * Settings (per group; a subnode copy reads its subnode's, decrypted): SNMP_HOST, SNMP_PORT,
 * SNMP_VERSION, SNMP_COMMUNITY, SNMP_USER_NAME, SNMP_AUTH_PASSWORD, SNMP_PRIV_PASSWORD,
 * SNMP_SECURITY_LEVEL, SNMP_AUTH_PROTOCOL, SNMP_PRIV_PROTOCOL, VEV_SNMP_SEND_DELAY_FACTOR;
 * from the environment VEV_SNMP_ALLOW_DECREASING_OIDS and VEV_SNMP_DEFAULT_COMMUNITY.
 * Communities and passwords never reach the trace.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPQUERYCLASS_H
#define AGENT_SNMP_MANAGER_SNMPQUERYCLASS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "resultsmanager.h"
#include "snmpindex.h"
#include "snmpmgr.h"
#include "snmpwalk.h"
#include "xmlconfigparser.h"

// A walk with decreasing OIDs allowed ends after this many rows.
inline constexpr int32_t SNMP_WALK_ROW_CAP = 100000;

class SNMPQueryClass : public ResultsManager {
public:
    SNMPQueryClass(const char *application, const char *attributeGroup, const char *objectName, bool table);
    SNMPQueryClass(const SNMPQueryClass *master, const char *subnodeKey);
    ~SNMPQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return perfObjectName_.get(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    void reset() override;
    List *getPropertyNames() override;

    int completeInit();
    int initVarBinds();

    ListCursor getIndexCursor() const { return indexes().getIndexCursor(); }
    SNMPIndex *getIndex(int32_t position) const { return indexes().getIndex(position); }
    void freeIndexStrings() { indexes().freeIndexStrings(); }
    void resolveIndexes(const snmp_container *base, const snmp_varBind *received) {
        indexes().resolveIndexes(base, received);
    }
    void addIndexObject(SNMPIndex *index) { indexList_->append(index); }

    void setErrorCodeFromRC(int code);
    static const char *getClassName() { return "SNMP"; }
    bool isTable() const { return isTable_ == SNMP_BOOL_TRUE; }
    int32_t getDisableIncreasingCheck() const { return disableIncreasingCheck_; }
    int32_t getSendDelayFactor() const { return sendDelayFactor_; }

    // The response hook's work for this group (on the receiver thread).
    int handleResponse(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU);
    // Marks the request the collector waits for (a new one clears the last code); false
    // ends the wait.  The hook stores results only for the request marked.
    void awaitRequest(int32_t requestId, bool waiting);

private:
    struct RetiredTarget {
        SnmpSessionHandle session;
        SnmpConfigEntry *entry;
        int32_t lastRequestId;
    };

    SNMPIndexList &indexes() const { return *indexList_; }
    // A setting of this group: a configuration property, or the subnode's variable, decrypted.
    char *setting(const char *name, const char *subnodeIndex);
    int buildEntry(SnmpConfigEntry *entry, const char *subnodeIndex);
    void addRowCells(ResultInstance *row, SnmpDecodedPDU decodedPDU, VarBinds *varbinds);
    // Sorts the collected attributes into columns_ once a cycle (under handoffLock_), so that
    // each row's cells are made without looking at what kind each attribute is.
    void planColumns();
    void terminateRetired(bool all);

    int32_t isTable_;
    int32_t disableIncreasingCheck_ = SNMP_BOOL_FALSE;
    std::unique_ptr<char[]> perfObjectName_;
    std::shared_ptr<SNMPIndexList> indexList_;
    VarBinds *baseVarBinds_ = nullptr;
    int32_t sendDelayFactor_ = 0;
    std::unique_ptr<char[]> hostName_;

    // Under handoffLock_: what the collector waits for and what the hook leaves.
    std::mutex handoffLock_;
    int32_t currentRequestID_ = 0;
    bool awaiting_ = false;
    int32_t handlerReturnCode_ = 0;
    int32_t errorStatus_ = 0;
    // The instance of the last row received (the sub-identifiers after its column's base), from
    // which the next request continues; empty when there is none.
    std::vector<uint32_t> rowInstance_;
    struct Column {
        Metric *metric;
        enum Kind { Index, Oid, Default } kind;
        int32_t position; // in the index list, for an index attribute
    };
    std::vector<Column> columns_;
    int32_t rowsThisCycle_ = 0;

    // Under targetLock_: the target in use and the ones retired by reset.
    std::mutex targetLock_;
    SnmpConfigEntry *configEntry_ = nullptr;
    SnmpSessionHandle session_ = nullptr;
    SnmpSessionHandle cycleSession_ = nullptr;
    int32_t lastRequestId_ = 0;
    std::vector<RetiredTarget> retired_;
    std::once_flag propertyNamesOnce_;
};

// The response hook of SNMP polling groups: caller is the SNMPQueryClass that sent the
// request.  The agent's handle_snmp_response_async forwards to it.
int snmpPollingGroupResponse(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU, void *caller);

// The "snmp" element of the agent description.
class SNMPXMLConfigParser : public XMLConfigParser {
public:
    SNMPXMLConfigParser();
    ~SNMPXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<SNMPQueryClass> current_;
    int32_t indexPosition_ = 0;
};

extern SNMPXMLConfigParser snmpXMLParser;

#endif
