/*
 * Run-time configuration updates: a running agent takes changes to its configuration
 * without a restart.  A socket client sends a message listing property changes (plain
 * properties, properties of subnode instances, whole subnode instances) and environment
 * variables, and may ask for a save.  The message becomes a list of ConfigUpdateEntry
 * records, a map of variables and a save flag, handed to one ConfigUpdate:
 *
 *     ConfigUpdate update;
 *     update.setNewConfigurationProperties(entries);
 *     update.setNewEnvironmentVariables(variables);
 *     update.applyConfigurationChanges(save);
 *
 * applyConfigurationChanges changes the configuration map entry by entry, saves the entries
 * that name a section or a subnode into the instance file when asked, sets the variables,
 * and resets every data provider that the change concerns.
 *
 * An entry without a key changes no property: a subnode set still creates the instance, a
 * plain set is skipped (both with an error trace); a subnode remove removes the instance, a
 * plain remove the section (in the file; the map keeps it).  Values of password entries and
 * of variables never appear in traces.
 *
 * Locking: one update is serialised against the configuration actions ADDCONFIG and
 * REMOVECONFIG and against other updates (the configuration-file lock, held for the whole
 * update); each map change takes the configuration lock; the reset loop takes the subnode
 * lock and, under it, the configuration lock.  Order: configuration-file lock, subnode
 * lock, configuration lock.
 */
#ifndef AGENT_BASE_CONFIGUPDATE_H
#define AGENT_BASE_CONFIGUPDATE_H

#include "hashmap.h"
#include "list.h"

class ResultsManager;

// One change of an update message.  Plain record: texts are malloc'd and owned by whoever
// holds the record (freeConfigUpdateEntry frees them).
struct ConfigUpdateEntry {
    char *key;     // property name, or null
    char *value;   // new value, or null
    char *section; // instance-file section of a plain property, or null
    char *subnode; // subnode ID (key); with type set, a subnode entry
    char *type;    // subnode type
    bool remove;
    bool password;
};

// A zero-filled record with copies of the texts (any may be null).
ConfigUpdateEntry *newConfigUpdateEntry(const char *key, const char *value, const char *section,
                                        const char *subnode, const char *type, bool remove, bool password);
void freeConfigUpdateEntry(ConfigUpdateEntry *entry);

// The socket client that serves a socket-client group (object type 8), read by the reset
// rule for the Java clients; installed by the socket data-provider server.  Without one
// such groups have no client name.
using ClientNameReader = const char *(*)(ResultsManager *provider);
void setClientNameReader(ClientNameReader reader);

class ConfigUpdate {
public:
    ConfigUpdate();
    virtual ~ConfigUpdate();
    ConfigUpdate(const ConfigUpdate &) = delete;
    ConfigUpdate &operator=(const ConfigUpdate &) = delete;

    // Copies every entry of the list (of ConfigUpdateEntry; null: none), in order.
    void setNewConfigurationProperties(List *entries);
    // Copies every name and value of the map (null: none).
    void setNewEnvironmentVariables(HashMap *variables);
    // Applies the entries to the map, saves them when save is set and some entry names a
    // section or a subnode, sets the variables, and resets the providers concerned.
    void applyConfigurationChanges(bool save);
    // Some entry's key or some variable's name is exactly name.
    bool containsConfigEntry(const char *name);
    bool doesProviderNeedResetting(ResultsManager *provider);
    void resetDataProvider(ResultsManager *provider);

    bool isSaveNeeded() const { return saveNeeded_; }

private:
    List entries_;  // owned ConfigUpdateEntry records
    HashMap envVars_; // owned names and values
    List resetClients_; // owned names
    bool saveNeeded_ = false;
};

// The value as the map is to store it (a new malloc'd text, or null for null): with
// decryption at load off, a password value not yet encrypted is encrypted.
char *handleConfigValue(const char *value, bool decryptionOff, bool password);
// Writes the entries into the instance file (takes the configuration-file lock).
void updateAgentConfigSettings(List *entries);

#endif
