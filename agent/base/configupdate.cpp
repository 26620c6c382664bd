// Run-time configuration updates.
#include "configupdate.h"

#include "configfile.h"
#include "configmap.h"
#include "cstringhelpers.h"
#include "metadata.h"
#include "pxj_config.h"
#include "resultsmanager.h"
#include "startup.h"
#include "subnodemanager.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A name that can be exported as NAME=value without setting another variable.
bool isVariableName(const char *name) { return name != nullptr && *name != '\0' && strchr(name, '=') == nullptr; }

// Marks a password value that is already encrypted. handleConfigValue passes a value that starts
// with this text through unchanged, so that it is not encrypted a second time.
const char kEncryptedPrefix[] = "{AES256:keyfile:a}";
// Stands in traces for a variable's value. A fixed text gives away neither the content nor the
// length.
const char kMask[] = "xxx";

// Atomic because the reader may be installed while another thread runs resetDataProvider. It is
// null until setClientNameReader is called.
std::atomic<ClientNameReader> clientNameReader{nullptr};

// Both fields must be set. An entry with just one of them takes the path of a plain property.
bool isSubnodeEntry(const ConfigUpdateEntry *e) { return e->subnode && e->type; }

// The index of the configured subnode, or -1.
int subnodeIndex(const char *pc, const char *key, const char *type) {
    // The index comes back as a text that this function has to free. A null result means that the
    // subnode is not configured and becomes -1; free accepts the null as well.
    char *index = getSubnodeIndex(pc, key, type);
    const int n = index ? atoi(index) : -1;
    free(index);
    return n;
}

// Writes the entries into the parsed file; the caller holds the configuration-file lock.
// false only when the file holds entries to change and could not be written.
bool saveEntries(List *entries) {
    // Works on a freshly parsed copy of the file and writes it once at the end, so a failure on
    // the way leaves no half-made change. The list must hold no null element, because the first
    // check reads the entry directly.
    TRC1_FUNCTION();
    ConfigFile file;
    // A file that cannot be loaded counts as success: applyConfigurationChanges then goes on and
    // changes the running configuration alone.
    if (!file.parseConfig() || !file.isLoaded()) {
        TRC1(TRC1_ERROR, "Failed to load configuration file therefore updates will not be saved.");
        return true;
    }
    // Stays false while entries are merely skipped, so an update with nothing to save does not
    // rewrite the file.
    bool changed = false;
    for (int i = 0; i < entries->getCount(); ++i) {
        auto *e = static_cast<ConfigUpdateEntry *>(entries->get(i));
        if (isSubnodeEntry(e)) {
            PXJ::ConfigSection *section = file.findSection(e->type, e->subnode);
            if (e->remove) {
                if (!section) {
                    TRC1(TRC1_STATE, "Remove requested for a section that was not found: %s:%s.", e->type, e->subnode);
                    // Skips the assignment to changed below: removing from a section that is not
                    // there is no reason to write the file.
                    continue;
                }
                if (e->key) {
                    TRC1(TRC1_DETAIL, "Removing config property %s from subnode %s:%s.", e->key, e->type, e->subnode);
                    // A single property is removed by writing an empty text for it; the section
                    // itself stays. Without a key, the branch below drops the whole section.
                    section->writeEntry(e->key, "");
                } else {
                    TRC1(TRC1_DETAIL, "Removing configured subnode %s:%s.", e->type, e->subnode);
                    file.removeSection(e->type, e->subnode);
                }
            } else {
                if (section) {
                    TRC1(TRC1_DETAIL, "Setting config property %s on subnode %s:%s.", orNullInCaps(e->key), e->type,
                         e->subnode);
                } else {
                    TRC1(TRC1_STATE, "Creating config section %s:%s.", e->type, e->subnode);
                    // The pointer is replaced by the new section because setProperty below needs
                    // one to write into.
                    section = file.addSection(e->type, e->subnode);
                }
                // A keyless entry creates the section only.
                if (e->key) file.setProperty(section, e->key, e->value, e->password);
            }
            changed = true;
            continue;
        }
        // Without a section there is no place in the file for the property. The entry still
        // changes the running configuration, where applyConfigurationChanges does not look at the
        // section.
        if (!hasText(e->section)) {
            TRC1(TRC1_STATE, "The config section was not specified for property %s so it will not be saved.",
                 orNullInCaps(e->key));
            continue;
        }
        // A plain key that is not set is not saved either: read back, it would set another
        // variable.
        if (e->key && !isVariableName(e->key)) {
            TRC1(TRC1_ERROR, "The configuration property '%s' is not saved: its name is empty or holds \"=\".", e->key);
            continue;
        }
        // The null second argument asks for a plain section, one that belongs to no subnode
        // instance.
        PXJ::ConfigSection *section = file.findSection(e->section, nullptr);
        if (!e->remove) {
            if (!e->key) {
                TRC1(TRC1_ERROR, "A property without a name for section %s is not saved.", e->section);
                continue;
            }
            if (!section) {
                TRC1(TRC1_STATE, "Creating config section: %s.", e->section);
                section = file.addSection(e->section, nullptr);
            }
            TRC1(TRC1_DETAIL, "Setting config property %s in section %s.", e->key, e->section);
            file.setProperty(section, e->key, e->value, e->password);
        } else if (e->key) {
            TRC1(TRC1_DETAIL, "Removing config property %s from section %s.", e->key, e->section);
            // Without the section there is no stored property to empty, and none is created for a
            // removal.
            if (section) section->writeEntry(e->key, "");
        } else {
            TRC1(TRC1_DETAIL, "Removing config section %s.", e->section);
            file.removeSection(e->section, nullptr);
        }
        changed = true;
    }
    if (changed) {
        TRC1(TRC1_DETAIL, "A save is needed -- calling config's writeConfig().");
        // The result decides more than the save: on false, applyConfigurationChanges stops before
        // it touches the map.
        return file.writeConfig();
    }
    return true;
}

} // namespace

ConfigUpdateEntry *newConfigUpdateEntry(const char *key, const char *value, const char *section,
                                        const char *subnode, const char *type, bool remove, bool password) {
    // calloc, not new, because freeConfigUpdateEntry returns the record with free. Null comes back
    // when the record cannot be allocated, and callers have to check for it.
    auto *e = static_cast<ConfigUpdateEntry *>(calloc(1, sizeof(ConfigUpdateEntry)));
    if (!e) return nullptr;
    e->key = copyOrNull(key);
    e->value = copyOrNull(value);
    e->section = copyOrNull(section);
    e->subnode = copyOrNull(subnode);
    e->type = copyOrNull(type);
    e->remove = remove;
    e->password = password;
    return e;
}

// Accepts null, and a record with any of its texts null, since free ignores null pointers.
void freeConfigUpdateEntry(ConfigUpdateEntry *e) {
    if (!e) return;
    free(e->key);
    free(e->value);
    free(e->section);
    free(e->subnode);
    free(e->type);
    free(e);
}

// Passing null takes the reader away again: resetDataProvider then finds no client name for a
// custom group and leaves that group alone.
void setClientNameReader(ClientNameReader reader) { clientNameReader.store(reader); }

ConfigUpdate::ConfigUpdate() = default;

// Frees what the two setters copied and the client names that resetDataProvider noted. The lists
// and the map hold bare pointers, so their contents are released here by hand.
ConfigUpdate::~ConfigUpdate() {
    for (int i = 0; i < entries_.getCount(); ++i) freeConfigUpdateEntry(static_cast<ConfigUpdateEntry *>(entries_.get(i)));
    // The keys are collected first and freed after the map is cleared: the map still refers to
    // their texts while it is being walked and emptied. The values can go at once, as nothing
    // reads them again.
    std::vector<const char *> names;
    HashMapIterator it(&envVars_);
    while (it.hasNext()) {
        it.next();
        names.push_back(it.getKey());
        free(it.getData());
    }
    envVars_.clear();
    for (const char *n : names) free(const_cast<char *>(n));
    for (int i = 0; i < resetClients_.getCount(); ++i) free(resetClients_.get(i));
}

// The caller keeps its own list and records. A further call appends to the entries already held,
// and the order is kept because later entries are applied after earlier ones.
void ConfigUpdate::setNewConfigurationProperties(List *entries) {
    TRC1_FUNCTION();
    if (!entries) return;
    for (int i = 0; i < entries->getCount(); ++i) {
        auto *from = static_cast<const ConfigUpdateEntry *>(entries->get(i));
        if (!from) continue;
        // A subnode without a type, or a type without a subnode, is dropped as a pair. For
        // example, subnode "A" with a null type is stored with both null and is handled as a plain
        // property from then on.
        const bool subnode = from->subnode && from->type;
        ConfigUpdateEntry *e = newConfigUpdateEntry(from->key, from->value, from->section,
                                                    subnode ? from->subnode : nullptr, subnode ? from->type : nullptr,
                                                    from->remove, from->password);
        // The record could not be allocated; this entry is left out and the rest of the list is
        // still taken.
        if (!e) continue;
        // One such entry is enough, and nothing sets the flag back. An update of plain properties
        // without a section leaves it false, and applyConfigurationChanges then does not open the
        // file even when asked to save.
        if (subnode || e->section) saveNeeded_ = true;
        if (e->password)
            TRC1(TRC1_DETAIL,
                 "Adding cfg: Property=%s, Value=<hidden>, Section=%s, SubnodeName=%s, SubnodeType=%s, remove=%s, "
                 "password=true",
                 orNullInCaps(e->key), orNullInCaps(e->section), orNullInCaps(e->subnode), orNullInCaps(e->type), e->remove ? "true" : "false");
        else
            TRC1(TRC1_DETAIL,
                 "Adding cfg: Property=%s, Value=%s, Section=%s, SubnodeName=%s, SubnodeType=%s, remove=%s, "
                 "password=false",
                 orNullInCaps(e->key), orNullInCaps(e->value), orNullInCaps(e->section), orNullInCaps(e->subnode), orNullInCaps(e->type),
                 e->remove ? "true" : "false");
        // The list now owns the record; the destructor frees it.
        entries_.add(e);
    }
}

// Names are unique in the stored map. If a name arrives again, in this call or a later one, the
// newer value replaces the older.
void ConfigUpdate::setNewEnvironmentVariables(HashMap *variables) {
    TRC1_FUNCTION();
    if (!variables) return;
    HashMapIterator it(variables);
    while (it.hasNext()) {
        it.next();
        const char *name = it.getKey();
        const auto *value = static_cast<const char *>(it.getData());
        if (!name) continue;
        // Variables may carry secrets: their values never reach the trace.
        TRC1(TRC1_DETAIL, "Adding cfg: EnvVar=%s, Value=%s", name, value ? kMask : "NULL");
        // A stored value may be null, so a null here does not tell whether the name is known. That
        // is why contains is asked separately; freeing a null old value is harmless.
        char *oldValue = static_cast<char *>(envVars_.get(name));
        if (envVars_.contains(name)) {
            free(oldValue);
            envVars_.put(name, copyOrNull(value)); // keeps the stored key
        } else {
            // A new name needs its own copy, because the map keeps the pointer it is given and the
            // caller's text may not live as long. The destructor frees this copy.
            envVars_.put(strdup(name), copyOrNull(value));
        }
    }
}

// The comparison is exact, including upper and lower case. Entries that remove a property count
// too, so a provider that uses a removed property is also found to need a reset.
bool ConfigUpdate::containsConfigEntry(const char *name) {
    if (!name) return false;
    for (int i = 0; i < entries_.getCount(); ++i) {
        const auto *e = static_cast<const ConfigUpdateEntry *>(entries_.get(i));
        if (e->key && strcmp(e->key, name) == 0) return true;
    }
    return envVars_.contains(name);
}

// Encrypts just when decryption is off, the entry is a password and the prefix is absent;
// otherwise the value is copied as it is. The prefix has 18 characters and sizeof counts 19 with
// the terminating NUL, hence the minus one. The caller frees the result.
char *handleConfigValue(const char *value, bool decryptionOff, bool password) {
    if (!value) return nullptr;
    if (decryptionOff && password && strncmp(value, kEncryptedPrefix, sizeof kEncryptedPrefix - 1) != 0) {
        // Serves for its encryption alone; no configuration file is parsed here.
        ConfigFile file;
        std::string stored;
        if (file.encryptValue(value, stored)) return strdup(stored.c_str());
        // The map never keeps the secret in a form the file would not: it is refused.
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "A password value could not be encrypted; it is not stored");
        return nullptr;
    }
    return strdup(value);
}

void updateAgentConfigSettings(List *entries) {
    if (!entries) return;
    // The mutex is not recursive, so the caller must not hold it already.
    // applyConfigurationChanges does hold it, and therefore calls saveEntries directly instead of
    // this function.
    std::lock_guard<std::mutex> guard(configFileMutex());
    // The result is dropped: a caller of this function does not learn whether the file was
    // written.
    saveEntries(entries);
}

// Works in a fixed order: save to the file, change the map, set the variables, then reset
// providers. The resets come last so that a restarted provider meets the complete new
// configuration and not a part of it.
void ConfigUpdate::applyConfigurationChanges(bool save) {
    TRC1_SCOPE();
    // Without a map nothing happens at all, not even the save.
    if (!configMap) return;
    // One update at a time, and none while ADDCONFIG or REMOVECONFIG changes the file.
    std::lock_guard<std::mutex> serial(configFileMutex());
    // Copied while the lock is held, because the map's own text may change once it is released.
    // The copy is used for subnode lookups down to the reset loop.
    std::string pc;
    {
        std::lock_guard<ConfigMap> guard(*configMap);
        const char *raw = configMap->get("ZRB_PRODUCT_CODE");
        pc = raw ? raw : "";
    }
    const char *decrypt = SVC1_GetEnv("VEV_DECRYPT_PASSWORD", "true");
    // Anything but exactly "true" turns decryption off: "false" does, and so does "TRUE", as the
    // comparison respects case. An undefined variable counts as "true".
    const bool decryptionOff = strcmp(decrypt ? decrypt : "true", "true") != 0;

    // An update to be saved is written first: one the file cannot take changes nothing, so
    // that the running configuration and the file agree (and a restart runs what ran).
    if (save && saveNeeded_ && !saveEntries(&entries_)) {
        TRC1_ALWAYS("The configuration update was not applied: the configuration file could not be written "
                    "(full disk or no rights?); the running configuration is unchanged. Make room and send the "
                    "update again.");
        return;
    }

    // Entries take effect in list order, so for one key the last entry wins: a set followed by a
    // remove ends removed.
    for (int i = 0; i < entries_.getCount(); ++i) {
        auto *e = static_cast<ConfigUpdateEntry *>(entries_.get(i));
        if (isSubnodeEntry(e) && e->remove) {
            const int index = subnodeIndex(pc.c_str(), e->subnode, e->type);
            // A subnode that is not configured has nothing to remove; the remaining entries are
            // still applied.
            if (index < 0) continue;
            std::lock_guard<ConfigMap> guard(*configMap);
            if (e->key) {
                TRC1(TRC1_DETAIL, "Removing configuration property %s.", e->key);
                // A null value is how a single property is taken away from the instance; the
                // instance itself stays.
                configMap->setSubnodeProperty(e->type, index, e->key, nullptr, false);
            } else {
                TRC1(TRC1_DETAIL, "Removing subnode instance %s, type %s from configuration.", e->subnode, e->type);
                configMap->removeSubnodeProperties(e->type, index);
            }
        } else if (isSubnodeEntry(e)) {
            int index = subnodeIndex(pc.c_str(), e->subnode, e->type);
            if (index < 0) {
                TRC1(TRC1_DETAIL, "Adding new subnode type: %s instance: %s.", e->type, e->subnode);
                std::lock_guard<ConfigMap> guard(*configMap);
                // The result replaces the -1 of the lookup, so the property below goes to the
                // instance just added. The lock covers the addition alone and is taken again for
                // the property.
                index = configMap->addSection(e->type, e->subnode);
            }
            // With these two results of addSection there is no instance to set a property on, so
            // the entry ends here.
            if (index == -3 || index == -4) continue;
            // Has to stay after addSection: an entry without a key is a valid way to create an
            // instance, and an earlier check would prevent that.
            if (!e->key) {
                TRC1(TRC1_ERROR, "Subnode %s:%s: a property without a name is not set.", e->type, e->subnode);
                continue;
            }
            TRC1(TRC1_DETAIL, "Adding subnode property: %s to type: %s instance: %s.", e->key, e->type, e->subnode);
            // The value is prepared, and encrypted if need be, before the lock is taken, so that
            // other users of the map do not wait for it.
            char *value = handleConfigValue(e->value, decryptionOff, e->password);
            {
                std::lock_guard<ConfigMap> guard(*configMap);
                configMap->setSubnodeProperty(e->type, index, e->key, value, e->password);
            }
            free(value);
        } else if (!e->remove) {
            // The section plays no part in the map. Two entries with the same key and different
            // sections set the same property here, and the later one stays.
            if (!e->key) {
                TRC1(TRC1_ERROR, "A configuration property without a name is not set (section %s).", orNullInCaps(e->section));
                continue;
            }
            // Exported as NAME=value: a name that is empty or holds "=" would set another
            // variable.
            if (!isVariableName(e->key)) {
                TRC1(TRC1_ERROR, "The configuration property '%s' is not set: its name is empty or holds \"=\".", e->key);
                continue;
            }
            TRC1(TRC1_DETAIL, "Adding config property: %s", e->key);
            char *value = handleConfigValue(e->value, decryptionOff, e->password);
            {
                std::lock_guard<ConfigMap> guard(*configMap);
                configMap->setEnvProperty(e->key, value, true, e->password);
            }
            free(value);
        } else if (e->key && !isVariableName(e->key)) {
            TRC1(TRC1_ERROR, "The configuration property '%s' is not removed: its name is empty or holds \"=\".", e->key);
        } else if (e->key) {
            TRC1(TRC1_DETAIL, "Removing config property: %s", e->key);
            std::lock_guard<ConfigMap> guard(*configMap);
            configMap->remove(e->key);
            // The variable stays defined, and empty.
            configMap->setEnvProperty(e->key, nullptr, false, false);
        } else {
            TRC1(TRC1_DETAIL, "Removing config sections is not supported yet. Section: %s", orNullInCaps(e->section));
        }
    }

    // Variables come after the entries. If an entry sets X to 1 and a variable sets X to 2, the
    // map ends with 2. One lock covers the whole loop, so other holders of the lock see all of the
    // variables or none.
    if (envVars_.getCount() > 0) {
        TRC1(TRC1_DETAIL, "Updating query classes with received environment values.");
        std::lock_guard<ConfigMap> guard(*configMap);
        HashMapIterator it(&envVars_);
        while (it.hasNext()) {
            it.next();
            if (!isVariableName(it.getKey())) {
                TRC1(TRC1_ERROR, "The environment variable '%s' is not set: its name is empty or holds \"=\".",
                     it.getKey() ? it.getKey() : "");
                continue;
            }
            // The value goes in as received: variables carry no password mark and do not pass
            // through handleConfigValue.
            configMap->setEnvProperty(it.getKey(), static_cast<const char *>(it.getData()), true, false);
        }
    }

    VYClientClassList *list = getGlobalQueryClassList();
    // With no class list there is no provider to reset. The changes made above stay in force.
    if (!list) return;
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *queryObject = static_cast<VYClientClass *>(cursor.getCurrentElement());
        auto *provider = dynamic_cast<ResultsManager *>(queryObject);
        // Classes that are not results managers have no reset and are passed over.
        if (!provider) continue;
        AttributeGroupMeta *meta = queryObject->getAttributeGroupMeta();
        if (meta && meta->subnodeType()) {
            // Held until each copy has been dealt with, resets included, so that the list and its
            // objects stay valid meanwhile. The lock is released by an explicit call, so no return
            // may be added before releaseLock.
            SubnodeManager::acquireLock();
            SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
            // For a subnode group the copies, one per instance, are reset and not the base object
            // found in the class list. No manager is treated like no copies.
            List *copies = manager ? manager->getAllSubnodeQueryClasses(queryObject->getAttributeGroup()) : nullptr;
            if (!copies) {
                TRC1(TRC1_DETAIL, "No subnode instances found for group %s", queryObject->getAttributeGroup());
            } else {
                TRC1(TRC1_DETAIL, "Resetting all query classes for subnode attribute group %s",
                     queryObject->getAttributeGroup());
                for (int i = 0; i < copies->getCount(); ++i) {
                    auto *copy = dynamic_cast<ResultsManager *>(static_cast<VYClientClass *>(copies->get(i)));
                    if (!copy) continue;
                    const char *key = copy->getSubnodeKey();
                    // A copy may still be listed although this very update removed its subnode.
                    // The lookup in the changed configuration keeps such a copy from being
                    // restarted.
                    if (key && subnodeIndex(pc.c_str(), key, meta->subnodeType()) >= 0)
                        resetDataProvider(copy);
                    else
                        TRC1(TRC1_DETAIL, "Ignoring removed subnode %s:%s for attribute group %s", meta->subnodeType(),
                             key ? key : "", queryObject->getAttributeGroup());
                }
            }
            SubnodeManager::releaseLock();
        } else {
            TRC1(TRC1_DETAIL, "Resetting base query class for attribute group %s", queryObject->getAttributeGroup());
            resetDataProvider(provider);
        }
    }
}

// A provider needs a reset when at least one property name it reports occurs in the update. One
// that reports no names is never affected by this rule.
bool ConfigUpdate::doesProviderNeedResetting(ResultsManager *provider) {
    TRC1_FUNCTION();
    List *names = provider ? provider->getPropertyNames() : nullptr;
    if (!names || names->getCount() == 0) return false;
    // The names are joined for the trace with a comma after each one: A and B are shown as
    // "[A,B,]".
    std::string shown = "[";
    for (int i = 0; i < names->getCount(); ++i) shown += std::string(static_cast<const char *>(names->get(i))) + ",";
    shown += "]";
    TRC1(TRC1_DETAIL, "Attribute group %s properties: %s", provider->getAttributeGroup(), shown.c_str());
    for (int i = 0; i < names->getCount(); ++i) {
        const auto *name = static_cast<const char *>(names->get(i));
        if (containsConfigEntry(name)) {
            TRC1(TRC1_DETAIL, "Found updated property %s for attribute group %s", name, provider->getAttributeGroup());
            return true;
        }
    }
    return false;
}

void ConfigUpdate::resetDataProvider(ResultsManager *provider) {
    TRC1_FUNCTION();
    if (!provider) return;
    // The answer decides for groups that are not custom. A custom group goes by its client's name
    // instead, whichever properties changed.
    const bool needed = doesProviderNeedResetting(provider);
    if (provider->getObjectType() == VY_CUSTOM) {
        // Loaded once, so that the null check and the call use the same pointer even if the reader
        // is exchanged in between.
        ClientNameReader reader = clientNameReader.load();
        const char *client = reader ? reader(provider) : nullptr;
        if (client && (strcmp(client, "javaClient") == 0 || strcmp(client, "BuilderJavaClient") == 0)) {
            // One client can serve several groups, and one reset per client is enough. With three
            // groups served by "javaClient", the first is reset and the other two return here. The
            // names are kept as long as this ConfigUpdate lives, so each update needs an object of
            // its own.
            for (int i = 0; i < resetClients_.getCount(); ++i)
                if (strcmp(static_cast<const char *>(resetClients_.get(i)), client) == 0) {
                    TRC1(TRC1_DETAIL,
                         "The reset for attribute group %s has already been issued to the '%s' custom provider",
                         provider->getAttributeGroup(), client);
                    return;
                }
            // A copy is kept because the list outlives this call, while the reader's text need
            // not. The destructor frees it.
            resetClients_.add(strdup(client));
        } else {
            TRC1(TRC1_DETAIL,
                 "Ignoring reset request for attribute group %s: custom data provider %s will not be restarted.",
                 provider->getAttributeGroup(), orNullInCaps(client));
            return;
        }
    } else if (!needed) {
        return;
    }
    if (provider->getSubnodeKey())
        TRC1_ALWAYS("Resetting subnode %s attribute group %s due to a configuration update.", provider->getSubnodeKey(),
                    provider->getAttributeGroup());
    else
        TRC1_ALWAYS("Resetting attribute group %s due to a configuration update.", provider->getAttributeGroup());
    provider->reset();
}
