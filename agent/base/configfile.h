/*
 * The instance configuration file: the values the user configured for this agent
 * instance, in sections; a section with an ID is one instance of a repeatable section
 * type (one subnode).  The deployment library locates, reads and writes the file
 * ($BRENLOWHOME/config/); this is the agent's side of it.
 */
#ifndef AGENT_BASE_CONFIGFILE_H
#define AGENT_BASE_CONFIGFILE_H

#include <memory>
#include <mutex>
#include <string>

#include "hashmap.h"
#include "pxj_config.h"

// Results of the configuration take actions.
enum CONFIG_TASK_RETURN_CODE {
    CONFIG_TASK_SUCCESS = 0,
    CONFIG_TASK_SECTION_EXISTS = 31,
    CONFIG_TASK_SECTION_NOT_FOUND = 32,
    CONFIG_TASK_NO_SECTION_NAME = 33,
    CONFIG_TASK_INVALID_SECTION_ID = 34,
    CONFIG_TASK_NO_SECTION_ID = 35,
    CONFIG_TASK_FILE_NOT_OPENED = 37,
    CONFIG_TASK_NO_ARGUMENTS = 38,
    // A value that the file keeps encrypted could not be encrypted; nothing was changed.
    CONFIG_TASK_ENCRYPT_FAILED = 39,
    // The changed configuration could not be stored in the file.
    CONFIG_TASK_FILE_NOT_WRITTEN = 40,
    // The environment of child processes has no room for a value (a text longer than a child
    // takes, or the whole environment past its bound): that value, or the whole section when
    // its key does not fit, is left out of the map, the environment and the file.
    CONFIG_TASK_VALUE_REFUSED = 41,
};

// The outcome of ADDCONFIG or REMOVECONFIG; the caller deletes it.
class ConfigOpStatus {
public:
    // Keeps at most 199 characters of text.
    ConfigOpStatus(CONFIG_TASK_RETURN_CODE code, const char *text);
    ~ConfigOpStatus() = default;

    CONFIG_TASK_RETURN_CODE code;
    char message[200];
};

// One parse of the instance file, for the duration of one operation.  An operation that
// reads, changes and writes the file holds configFileMutex() from the parse to the write.
class ConfigFile {
public:
    ConfigFile();
    ~ConfigFile();
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;

    // Reads the file of this product and instance; false (with an error trace) when it
    // cannot be read.
    bool parseConfig();
    bool isLoaded() const { return agentConfig != nullptr; }
    void loadConfigInstance();
    std::string getInstanceName();
    int getNumSections();
    PXJ::ConfigSection *getSection(int i);
    // The first section of that name whose cleaned ID equals the cleaned id (no id: a
    // section without ID).  Collects every encrypted entry name of the sections examined.
    PXJ::ConfigSection *findSection(const char *name, const char *id);
    PXJ::ConfigSection *addSection(const char *name, const char *id);
    void removeSection(const char *name, const char *id);
    // The name was seen with an encrypted value by findSection.
    bool isPropertyEncrypted(const char *name) const;
    // The stored form of a secret value; false (out untouched) when encryption failed.
    bool encryptValue(const char *value, std::string &out) const;
    // Writes the entry, encrypted when asked.  false when encryption failed: then nothing is
    // written, so a secret never reaches the file in clear.
    bool setProperty(PXJ::ConfigSection *section, const char *name, const char *value, bool encrypt);
    // Stores the parsed configuration; false when it was not parsed or could not be written.
    bool writeConfig();

private:
    std::string productCode;
    std::unique_ptr<PXJ::AgentConfig> agentConfig;
    PXJ::InstanceConfig *instance = nullptr;
    // Entry names (owned heap copies) whose stored value is encrypted; no values.
    HashMap encryptedProperties;
};

// Serialises every read-change-write cycle of the instance file, so that two changes never
// overwrite each other.  Taken before the configuration lock where both are held.
std::mutex &configFileMutex();

// Counter behind the request ids of the discovery refresh.
extern int iTakeActionRequestID;

// Fills configMap from the instance file; runs once at start-up, right after configMap is
// created.
void loadAgentConfig();
// ADDCONFIG: adds a section (items: null-terminated "name=value" texts) to the map and the
// file.  The caller deletes the status.
ConfigOpStatus *addAgentConfigSection(const char *type, const char *id, const char *const *items);
// REMOVECONFIG: removes a subnode section from the map and the file.
ConfigOpStatus *removeAgentConfigSection(const char *type, const char *id);
// Makes every discovery attribute group collect again after a configuration change.
void updateSubnodes();

#endif
