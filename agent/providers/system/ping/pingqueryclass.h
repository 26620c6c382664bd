/*
 * The ping provider: one row per managed node named in the device-list files of a watched
 * configuration file, with the node's reachability by ICMP echo, its last response time and
 * the time of the sweep that set it.
 *
 * The agent description declares the group with a "ping" element (attributes app and ag, one
 * "metric" child per attribute).  Attributes are recognised by their source-side name (else
 * their attribute name): Address, Device_Entry, Current_Response_Time, Name,
 * Node_Description, Node_Status, Node_Type, Status_Timestamp; any other gets no cell.
 *
 * A collection never pings: the file workers ping and store, a collection copies what they
 * stored.  The configuration file is ZRB_NETMAN_HOTLIST_CONFIG_FILE (for a subnode, the
 * subnode's value), else WPASLIST in the agent's bin directory.
 *
 * Status and error code: 1/25 the log engine library did not load; 1/70 no raw ICMP socket
 * opens (needs root or CAP_NET_RAW); 1/62 the configuration file was not read; 1/63 none of
 * its device-list files was read; 0/64 some were not read; 0/0 all were read.  A file that is
 * missing, unreadable or refused (see pingfile.h) is not read; its trace names it.
 *
 * Locks, outermost first: configLock_, the configuration file's map lock, one device-list
 * file's map lock.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PING_PINGQUERYCLASS_H
#define AGENT_PROVIDERS_SYSTEM_PING_PINGQUERYCLASS_H

#include "pingfile.h"
#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <memory>
#include <mutex>
#include <string>

class PingQueryClass : public ResultsManager {
public:
    PingQueryClass(const char *application, const char *attributeGroup);
    // A subnode copy: shares the master's attributes, with its own configuration file.
    PingQueryClass(const PingQueryClass *master, const char *subnodeKey);
    ~PingQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return perfObjectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    void reset() override;
    List *getPropertyNames() override;

    // Sets status and error code from the state of the files.
    void setPerformanceObjectStatus();

    // The configuration file in use, for tests; null when none.  Hold getConfigLock().
    PingConfigFile *getPingConfigFile() const { return pingConfig_.get(); }
    std::mutex &getConfigLock() { return configLock_; }

private:
    std::string applicationName_;
    std::string perfObjectName_;
    std::unique_ptr<PingConfigFile> pingConfig_;
    std::mutex configLock_;
    std::once_flag propertyNamesOnce_;
};

// The parser of the "ping" element.
class PingXMLConfigParser : public XMLConfigParser {
public:
    PingXMLConfigParser();
    ~PingXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<PingQueryClass> current_;
};

extern PingXMLConfigParser pingXMLParser;

#endif
