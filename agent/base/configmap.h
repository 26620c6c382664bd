/*
 * The configuration map: the agent's one store of configuration properties, a table of
 * property names to value texts layered over the process environment.
 *
 * Every property set through setEnvProperty is also exported into the process
 * environment, so child processes inherit the whole configuration.  Repeatable sections
 * become subnode instances through these names (<pc> is the value of "ZRB_PRODUCT_CODE"):
 *   <pc>_<type>_COUNT            highest subnode index of the type
 *   <pc>_<type>_IDLABEL_<n>      subnode key of instance n (its section ID, cleaned)
 *   <pc>_<type>_SECTIONID_<n>    the section ID as configured, when it differs from the key
 *   <pc>_<type>_<name>_<n>       property <name> of instance n
 *   <pc>_<type>_<name>_DEFAULT   default of <name> for every instance of the type
 *   <section>__<name>            a plain property qualified by its section
 *   <name>_ZRB_TRACE             "xxx": traces show this instead of the value of <name>
 *
 * Locking: the members take no lock (except lock/unlock themselves); a caller holds the
 * lock around every sequence of member calls.  The global accessors below take the lock
 * themselves, so no code that holds it may call them.  Results called "raw" point into the
 * map and are valid only while the lock is held and the property is unchanged; every other
 * text returned is a heap copy the caller frees.
 */
#ifndef AGENT_BASE_CONFIGMAP_H
#define AGENT_BASE_CONFIGMAP_H

#include <pthread.h>

#include <chrono>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "hashmap.h"
#include "list.h"

// The prefix of a value stored encrypted; what follows it belongs to the crypto service.
extern const char ENCRYPTED_PREFIX[];
extern const char ENCRYPTED_PRE[];

// The property naming the agent's product code, the <pc> of the subnode names above.
inline constexpr char kProductCodeProperty[] = "ZRB_PRODUCT_CODE";

// A heap copy of text keeping only isalnum characters and '_', '-', '.'; null for null.
// Turns section IDs into subnode keys ("db-1 (prod)" gives "db-1prod").
char *validCharFilter(const char *text);

class ConfigMap {
public:
    ConfigMap();
    virtual ~ConfigMap();

    ConfigMap(const ConfigMap &) = delete;
    ConfigMap &operator=(const ConfigMap &) = delete;

    // The value as its reader is to see it: a heap copy (null for null).
    virtual char *getExternalValue(const char *value);

    void lock();
    void unlock();

    void initializeLocalMap();
    void initializeEnvChangeMap();
    bool usingLocalMap() const;

    // Raw.  From the map once it exists, from the process environment before that.
    const char *get(const char *name);
    // Stores copies of name and value (a null value stays null); nothing before the map exists.
    void put(const char *name, const char *value);
    void remove(const char *name);
    void setConfigurationProperty(const char *name, const char *value);

    // The central setter: stores (when inMap) and exports "name=value" ("name=" for a null
    // value) into the environment; mask also stores and exports the trace mask of name.
    // false, with an error trace naming the property, when nothing changed: the environment
    // cannot take the text (too long for a child process, or it would pass the bound of the
    // whole environment, see childenv.h), or no memory.
    bool setEnvProperty(const char *name, const char *value, bool inMap, bool mask);
    // setEnvProperty of <name>, then of <section>__<name>; both or neither.
    bool setEnvPropertyWithSection(const char *section, const char *name, const char *value, bool inMap,
                                   bool mask);
    // <pc>_<type>_<name>_<index>, or <pc>_<type>_<name>_DEFAULT for an index below 1.
    bool setSubnodeProperty(const char *type, int index, const char *name, const char *value, bool mask);
    // Drops every property of instance index of type (and their trace masks) from the map and
    // the environment.  When index was the highest, the count goes down to the highest
    // instance left (0 when none), so that adding and removing a subnode leaves the
    // configuration and the environment as they were.
    void removeSubnodeProperties(const char *type, int index);
    // Drops name and its trace mask from the map and the environment: what a failed change
    // takes back of the properties it set.
    void unsetProperty(const char *name);

    // The mask text when <name>_ZRB_TRACE is set, else value.
    const char *getTraceableValue(const char *name, const char *value);
    void setTraceableValue(const char *name, bool inMap);

    // Registers a section: its subnode index (>0), 0 for a defaults section, -1 when it is
    // no subnode section, -3 for an ID without one allowed character, -4 when the environment
    // cannot take the section's variables (nothing stored for either).  A new instance takes
    // the lowest index that no instance of the type holds.
    int addSection(const char *type, const char *id);
    // Drops the key and section ID of the instance from the map and the environment.
    void removeSection(const char *type, const char *id);
    // Raw: the SECTIONID of instance n, else its IDLABEL.
    const char *getSectionID(const char *type, int n);
    // The COUNT property, -1 when unset.
    int getHighestSubnodeIndex(const char *type);
    void setHighestSubnodeIndex(const char *type, int n);

    // Heap decimal index of the first instance whose key equals validCharFilter(key), or null.
    char *getSubnodeIndex(const char *pc, const char *key, const char *type);
    // Raw IDLABEL of instance n; null when unset or empty.
    const char *getSubnodeKey(const char *pc, const char *type, int n);
    char *mallocSubnodeKeyVarName(const char *pc, const char *type, int n);
    char *mallocSectionIDVarName(const char *pc, const char *type, int n);
    // Raw: the instance's value, else the type's default, else (with fallback) the plain
    // property <name>.  index is the decimal index text, null for an unknown instance.
    const char *getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name,
                                                const char *index, bool fallback);
    const char *getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name,
                                                const char *index);

    // Over the map; valid only once it exists (usingLocalMap()).
    HashMapIterator iterator() const;
    // One trace line per property, masked values shown masked.
    void trace();
    bool isEncryptedValue(const char *value) const;
    const char *getAgentBinDir() const;

    // The subnode types the map knows: those with a <pc>_<type>_COUNT property, longest
    // first.  A property name is resolved against these so that type DB never claims the
    // properties of type DB_X.
    List *knownSubnodeTypes(const char *pc);
    static void freeKnownSubnodeTypes(List *types);
    // The type (one of types) whose "<pc>_<type>_" prefix name begins with, longest first;
    // null when none.
    static const char *subnodeTypeOf(const char *name, const char *pc, const List *types);

    // Tests only: how many texts the map keeps for the environment (those it holds, those
    // later settings replaced, and those of removed variables not freed yet).
    size_t envTextCountForTest() const;

private:
    // Whether the environment can take name=value (and its mask, and alsoName=value with its
    // mask); an error trace naming the property when not.
    bool environmentTakes(const char *name, const char *value, bool mask, const char *alsoName);
    void retire(char *text);
    // Takes the variable this map exported for name out of the environment.
    void unexport(const char *name);
    // Frees the texts of removed variables whose grace has passed (all: every one).
    void freeRemovedEnvTexts(bool all);
    // Lowers the type's count to its highest instance when no instance holds the count.
    void trimHighestSubnodeIndex(const char *type);

    HashMap *localMap = nullptr;
    pthread_mutex_t mutex;
    const char *agentBinDir = nullptr;
    HashMap *envChangeMap = nullptr;
    const char *productCodeProperty;
    // Exported texts that a later setting replaced: the environment no longer refers to
    // them, but a reader may still hold the pointer SVC1_GetEnv gave it, so they live
    // until the map is destroyed.  By content: a value that comes back takes its old text.
    std::unordered_map<std::string_view, char *> retiredEnvTexts_;
    List retiredDuplicates_;
    // Texts of variables taken out of the environment (a removed subnode's), freed once no
    // reader can still be on them.
    struct RemovedEnvText {
        char *text;
        std::chrono::steady_clock::time_point at;
    };
    std::deque<RemovedEnvText> removedEnvTexts_;
    size_t removedEnvBytes_ = 0; // their lengths with their NULs
};

// The agent's map: values stored encrypted are handed to their readers decrypted.
class ConfigMapAgent : public ConfigMap {
public:
    ConfigMapAgent() = default;
    char *getExternalValue(const char *value) override;
};

// The process's one configuration map; start-up creates it, shut-down deletes it.
extern ConfigMapAgent *configMap;

// Global accessors: each takes the configuration lock unless said otherwise, and every text
// it returns is a heap copy the caller frees.  All return null while configMap is absent.

// Decrypted; null (with an error trace) when unset.
char *getConfigurationProperty(const char *name);
// Unlocked and raw.
const char *getConfigurationPropertyInternal(const char *name);
// The key of instance n, decrypted.
char *getSubnodeKey(const char *pc, const char *type, int n);
char *getSubnodeIndex(const char *pc, const char *key, const char *type);
// Not decrypted.
char *getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name, const char *index);
// The subnode's value of name (instance, default, then with fallback the plain property),
// decrypted.
char *getSubnodeConfigurationProperty(const char *name, const char *type, const char *key, bool fallback = true);
// Unlocked, raw, with fallback, not decrypted.
const char *getSubnodeConfigurationPropertyInternal(const char *name, const char *type, const char *key);
// The keys of the type's existing instances in index order; a non-null empty array when
// there are none.  The caller frees every key and the array.
char **getSubnodeKeys(const char *type, int *count);
// A copy of every property.
HashMap *cloneConfigMap();
// The view of one subnode: its own values and the type's defaults under their short names,
// and with includeAll every property that belongs to no subnode type.
HashMap *cloneConfigMap(const char *key, const char *type, bool includeAll);
void freeConfigMapClone(HashMap *map);
// Copies the environment variable name into the configuration.
void loadAgentEnvironmentVariable(const char *name);

#endif
