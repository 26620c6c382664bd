/*
 * ConfigDiscoveryQueryClass: the configuration discovery group, the standard discovery
 * attribute group of an agent with subnodes.  It reports one row per configured section of
 * its subnode type (the section's ID label is the subnode key), which the subnode manager
 * turns into registered subnodes.  With file discovery it first walks a directory tree for
 * subnode configuration files whose names match a pattern and adds a configuration section
 * for each new one, so that dropping a file into the directory creates a subnode.  File
 * discovery only adds: a subnode whose file disappears stays configured.
 *
 * Declared by a "config_discovery" element (app, ag, subnode_type, subnode_affinity_value,
 * and optionally file_discovery_dir, file_discovery_regex, file_discovery_conf_var) whose
 * "metric" children are its attributes.  Object type 13; no subnode copies of its own.
 *
 * Each activity test runs under the subnode lock; configuration look-ups and the sections
 * that file discovery adds take the configuration lock (the subnode lock first).
 */
#ifndef AGENT_CORE_CONFIGDISCOVERY_H
#define AGENT_CORE_CONFIGDISCOVERY_H

#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <memory>
#include <string>

class ConfigDiscoveryQueryClass : public ResultsManager {
public:
    // The last three texts may be null (no file discovery, no configuration-file property).
    // The directory has its ${NAME} references replaced twice.
    ConfigDiscoveryQueryClass(const char *app, const char *ag, const char *subnodeType, const char *affinity,
                              const char *fileDiscoveryDirectory, const char *fileDiscoveryPattern,
                              const char *configFileVariable);
    ~ConfigDiscoveryQueryClass() override;

    ConfigDiscoveryQueryClass(const ConfigDiscoveryQueryClass &) = delete;
    ConfigDiscoveryQueryClass &operator=(const ConfigDiscoveryQueryClass &) = delete;

    void printResults() override;
    // One row per configured subnode of the type; none (error code 10) without any.
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override;
    PERF_OBJECT_STATUS getPerfObjectStatus() override;
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override;

    // Optional file discovery, then the keys of the type from the configuration.
    void refreshSnodesFromConfig();
    const char *getClassName() const { return groupName_.c_str(); }
    const char *getFileDiscoveryDirectory() const { return directory_.empty() ? nullptr : directory_.c_str(); }
    int getLastFileDiscoveryError() const { return lastFileDiscoveryError_; }

    static void freeSubnodeLabels(char **labels, int count);

private:
    std::string productCode_;
    int subnodeCount_ = 0;
    char **subnodeKeys_ = nullptr;
    std::string subnodeType_;
    std::string affinity_;
    std::string groupName_;
    bool validate_ = true;
    std::string directory_;
    std::string pattern_;
    std::string configVariable_;
    bool hasConfigVariable_ = false;
    int lastFileDiscoveryError_ = 0;
};

// The parser of the "config_discovery" element and its "metric" children.
class ConfigDiscoveryXMLConfigParser : public XMLConfigParser {
public:
    ConfigDiscoveryXMLConfigParser();
    ~ConfigDiscoveryXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<ConfigDiscoveryQueryClass> current_;
};

extern ConfigDiscoveryXMLConfigParser configDiscoveryXMLParser;

#endif
