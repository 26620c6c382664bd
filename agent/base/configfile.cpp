/*
 * Loads the instance configuration file into the running configuration map at start-up, and later
 * adds or removes single sections in both. Each of these operations parses the file into a
 * ConfigFile of its own. Add and remove hold configFileMutex() from the parse to the write, so
 * that neither overwrites the other's change, and take the map's lock inside it for short
 * stretches. Add changes the map first and undoes that when the write fails; remove writes the
 * file first. Both let go of the mutex before updateSubnodes() makes the discovery groups collect
 * again.
 */
#include "configfile.h"
#include "childenv.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "configmap.h"
#include "cry.h"
#include "cstringhelpers.h"
#include "metadata.h"
#include "resultsmanager.h"
#include "startup.h"
#include "subnodemanager.h"
#include "vyclientclass.h"
#include "ywn.h"

// Numbers the collections that updateSubnodes() requests; it is incremented there under the
// SubnodeManager lock.
int iTakeActionRequestID = 0;

namespace {

// Longest status message without its NUL. ConfigOpStatus::message must hold one byte more, since
// the constructor writes the NUL at index 199.
constexpr size_t kMessageLength = 199;

// Allocates the status with new and leaves it to the caller. A longer text, say one with a very
// long section ID, is cut to 199 characters by vsnprintf.
__attribute__((format(printf, 2, 3))) ConfigOpStatus *makeStatus(CONFIG_TASK_RETURN_CODE code, const char *fmt,
                                                                 ...) {
    char text[kMessageLength + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return new ConfigOpStatus(code, text);
}

// One ADDCONFIG item, "name=value".
struct Item {
    std::string name;
    // In clear, as the running map receives it; only the file gets the stored form.
    std::string value;
    bool encrypt = false;
    std::string stored; // what the file receives: the value, or its encrypted form
};

// The subnode types of a load: the repeatable sections the description declares and every
// section name of the file that carries an ID.
std::set<std::string> subnodeTypesOf(ConfigFile &file) {
    std::set<std::string> types;
    for (int i = 0; i < repeatableSections.getCount(); ++i)
        if (const char *type = static_cast<const char *>(repeatableSections.get(i))) types.insert(type);
    const int sections = file.getNumSections();
    for (int s = 0; s < sections; ++s) {
        // A section without an ID is a plain or defaults section and adds no subnode type.
        PXJ::ConfigSection *section = file.getSection(s);
        if (section != nullptr && !section->getID().empty()) types.insert(section->getName());
    }
    return types;
}

// The type whose count "<pc>_<type>_COUNT" the entry names, when it is one of types; else "".
std::string countedType(const std::string &entry, const std::string &pc, const std::set<std::string> &types) {
    // With pc "ABC", the entry "ABC_Disk_COUNT" has 14 characters; less 4 for the head and 6 for
    // the suffix, the type is the 4 characters "Disk". The size check comes first because
    // "ABC_COUNT" shares one "_" between head and suffix: its 9 characters less 10 would wrap
    // around as an unsigned length.
    static const std::string suffix = "_COUNT";
    const std::string head = pc + "_";
    if (entry.size() <= head.size() + suffix.size() || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    std::string type = entry.substr(head.size(), entry.size() - head.size() - suffix.size());
    return types.count(type) != 0 ? type : std::string();
}

// An entry of the file that names the count of a subnode type, which the load never stores.
struct StoredCount {
    // value is "xxx" when the entry was decrypted, so that the trace written from it does not show
    // the clear text.
    std::string section, entry, value, type;
};

} // namespace

ConfigOpStatus::ConfigOpStatus(CONFIG_TASK_RETURN_CODE code_, const char *text) : code(code_) {
    // strncpy adds no NUL when the text fills all 199 characters, hence the explicit one below.
    strncpy(message, orEmpty(text), kMessageLength);
    message[kMessageLength] = '\0';
}

// Held by add and remove across their whole read-change-write of the file. The map's lock is taken
// while this one is held, so code that holds the map's lock must not wait for this mutex.
std::mutex &configFileMutex() {
    static std::mutex mutex;
    return mutex;
}

// ---- ConfigFile ----------------------------------------------------------------------

ConfigFile::ConfigFile() : productCode(shortProductCode) {
    // Lower-cases the member copy in place; shortProductCode keeps its case.
    SVC1_ToLower(productCode.data(), productCode.size());
}

ConfigFile::~ConfigFile() {
    // The names are strdup copies made by findSection(); the values stored with them are null, so
    // only the names are freed.
    encryptedProperties.foreach([](const char *name, void *, void *) { free(const_cast<char *>(name)); }, nullptr);
}

bool ConfigFile::parseConfig() {
    TRC1_FUNCTION();
    agentConfig = std::make_unique<PXJ::AgentConfig>();
    // instance points into the configuration object just replaced, so it is cleared and looked up
    // again on the next use.
    instance = nullptr;
    if (!PXJ::ConfigParser::parseConfig(productCode, instanceName.c_str(), agentConfig.get())) {
        TRC1(TRC1_ERROR, "Error reading agent configuration file: %s\n", productCode.c_str());
        // A missing file is an instance without a configuration; a malformed one is a mistake
        // the user must mend, since the agent runs on without any of its values.
        if (!PXJ::ConfigParser::lastMalformed().empty())
            fprintf(stderr,
                    "cdpagent: the instance configuration file %s: the agent runs without its values; "
                    "mend it (or write it again with xmlconfigtool)\n",
                    PXJ::ConfigParser::lastMalformed().c_str());
        // Without agentConfig, loadConfigInstance() finds nothing and the getters report no name
        // and no sections.
        agentConfig.reset();
        return false;
    }
    return true;
}

// Finds the instance on first use and keeps it. Only the first instance of the file is used; with
// no parsed file or no instance the pointer stays null, which each caller checks.
void ConfigFile::loadConfigInstance() {
    if (instance != nullptr || agentConfig == nullptr) return;
    const std::vector<std::string> names = agentConfig->getInstanceNames();
    if (!names.empty()) instance = agentConfig->getInstance(names.front());
}

std::string ConfigFile::getInstanceName() {
    loadConfigInstance();
    return instance != nullptr ? instance->getName() : std::string();
}

int ConfigFile::getNumSections() {
    loadConfigInstance();
    return instance != nullptr ? instance->getNumSections() : 0;
}

PXJ::ConfigSection *ConfigFile::getSection(int i) {
    loadConfigInstance();
    return instance != nullptr ? instance->getSection(i) : nullptr;
}

// Finds a section by name and ID, with both IDs passed through validCharFilter(), so two spellings
// that filter to the same text count as one section. Without an ID only a section that has none
// matches. On the way it records which property names hold encrypted values; the loop ends at the
// first match, so that record is complete only after a search that found nothing.
PXJ::ConfigSection *ConfigFile::findSection(const char *name, const char *id) {
    if (name == nullptr) return nullptr;
    char *wanted = validCharFilter(id);
    PXJ::ConfigSection *match = nullptr;
    const int count = getNumSections();
    for (int i = 0; i < count && match == nullptr; ++i) {
        PXJ::ConfigSection *section = getSection(i);
        if (section == nullptr) continue;
        // The entries in order, without a look-up by name each.
        for (const auto &[entry, value] : section->getEntries()) {
            // The name is copied because the table keeps the pointer beyond this loop; the
            // contains() check avoids a second copy for a name that several sections use.
            if (configMap != nullptr && configMap->isEncryptedValue(value.c_str()) &&
                !encryptedProperties.contains(entry.c_str()))
                encryptedProperties.put(strdup(entry.c_str()), nullptr);
        }
        if (section->getName() != name) continue;
        const std::string sectionId = section->getID();
        if (wanted == nullptr) {
            if (sectionId.empty()) match = section;
        } else if (!sectionId.empty()) {
            char *cleaned = validCharFilter(sectionId.c_str());
            if (cleaned != nullptr && strcmp(cleaned, wanted) == 0) match = section;
            free(cleaned);
        }
    }
    free(wanted);
    return match;
}

PXJ::ConfigSection *ConfigFile::addSection(const char *name, const char *id) {
    loadConfigInstance();
    if (instance == nullptr || name == nullptr) return nullptr;
    PXJ::ConfigSection *section = instance->addSection(name);
    // A section left without an ID is what findSection() later matches when it is asked for no ID.
    if (hasText(id)) section->setID(id);
    return section;
}

void ConfigFile::removeSection(const char *name, const char *id) {
    loadConfigInstance();
    if (instance == nullptr || name == nullptr) return;
    instance->removeSection(name, orEmpty(id));
}

// Answers from what findSection() has recorded so far, so it is false for every name until that
// has run.
bool ConfigFile::isPropertyEncrypted(const char *name) const {
    return name != nullptr && encryptedProperties.contains(name);
}

// out changes only on success, so a caller that stops on false never stores a half-made value. The
// result is copied by its length, not up to a NUL.
bool ConfigFile::encryptValue(const char *value, std::string &out) const {
    TRC1_FUNCTION();
    char *encrypted = nullptr;
    int length = 0;
    const int rc = CRY_Encrypt(orEmpty(value), static_cast<int>(strlen(orEmpty(value))), &encrypted, &length,
                               "AES256", "keyfile");
    if (rc != CRY_OK || encrypted == nullptr || length < 0) {
        TRC1(TRC1_ERROR, "A value could not be encrypted (status %d): %s", rc, CRY_LastError());
        // The buffer may be set even when the status is an error, so it is released on this road
        // too.
        if (encrypted != nullptr) CRY_Free(encrypted);
        return false;
    }
    out.assign(encrypted, static_cast<size_t>(length));
    CRY_Free(encrypted);
    return true;
}

// When encryption fails nothing is written, rather than the value in clear.
bool ConfigFile::setProperty(PXJ::ConfigSection *section, const char *name, const char *value, bool encrypt) {
    TRC1_FUNCTION();
    if (section == nullptr || name == nullptr) return false;
    if (!encrypt) return section->writeEntry(name, orEmpty(value));
    std::string stored;
    if (!encryptValue(value, stored)) {
        TRC1(TRC1_ERROR, "Value of property %s could not be encrypted; it is not written", name);
        return false;
    }
    return section->writeEntry(name, stored);
}

// Sections added or removed in this object reach the disk only here. False also when the file was
// not parsed or holds no instance, which makes add undo its change to the map.
bool ConfigFile::writeConfig() {
    TRC1_FUNCTION();
    if (!isLoaded()) {
        TRC1(TRC1_ERROR, "configuration file has not been parsed");
        return false;
    }
    loadConfigInstance();
    if (instance == nullptr) return false;
    PXJ::ConfigWriter writer(false);
    return writer.writeConfig(agentConfig.get(), productCode, instance->getName());
}

// ---- loading at start-up -------------------------------------------------------------

void loadAgentConfig() {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "Product code: %s\n", shortProductCode);
    TRC1(TRC1_DETAIL, "Instance name: %s\n", instanceName.c_str());
    if (configMap == nullptr) {
        TRC1(TRC1_ERROR, "The configuration map does not exist; the instance configuration is not loaded");
        return;
    }
    ConfigFile file;
    // Only the exact text "true" switches decryption on; with any other value, "TRUE" included,
    // encrypted values go into the map as they stand in the file.
    const bool decrypt = strcmp(SVC1_GetEnv("VEV_DECRYPT_PASSWORD", "true"), "true") == 0;
    // The result is not needed: after a failed parse the product code and the file variable below
    // are still set, and the rest is skipped by isLoaded().
    file.parseConfig();

    // Held until the load is done, so a thread that takes this lock does not meet a half-loaded
    // map. The file is parsed before it, so nobody waits on that reading.
    std::lock_guard<ConfigMap> guard(*configMap);
    configMap->setEnvProperty("ZRB_PRODUCT_CODE", longProductCode, true, false);
    // The first of the two variables that has text is recorded and the other is not looked at, so
    // AGENT_REF_FILE wins.
    for (const char *variable : {"AGENT_REF_FILE", "VEV_CONFIG_FILE"}) {
        const char *current = SVC1_GetEnv(variable, nullptr);
        if (!hasText(current)) continue;
        // Copied first, since setting the variable of the same name may replace the text that
        // current points to.
        const std::string value = current;
        configMap->setEnvProperty(variable, value.c_str(), false, false);
        break;
    }

    if (file.isLoaded()) {
        const std::string pc = longProductCode;
        const std::string fileInstance = file.getInstanceName();
        if (!fileInstance.empty())
            configMap->setEnvProperty((pc + "_INSTANCE_NAME").c_str(), fileInstance.c_str(), true, false);

        for (int i = 0; i < repeatableSections.getCount(); ++i) {
            const char *type = static_cast<const char *>(repeatableSections.get(i));
            // A declared type starts at index 0, so it has a count even when the file holds no
            // section of it; an index already known is not set back.
            if (type == nullptr || configMap->getHighestSubnodeIndex(type) >= 0) continue;
            TRC1(TRC1_DETAIL, "repeatable section type %s identified", type);
            configMap->setHighestSubnodeIndex(type, 0);
        }

        // The count of a subnode type is the agent's own: the highest index its sections were
        // given.  A count stored in the file would make the next section's index and bound
        // every look-up of the type's subnodes, so the sections decide, never the entry.
        const std::set<std::string> subnodeTypes = subnodeTypesOf(file);
        // Judged only after the loop, because a type's highest index is final only when every
        // section has been added.
        std::vector<StoredCount> storedCounts;
        const int sections = file.getNumSections();
        for (int s = 0; s < sections; ++s) {
            PXJ::ConfigSection *section = file.getSection(s);
            if (section == nullptr) continue;
            const std::string name = section->getName();
            const std::string id = section->getID();
            if (!id.empty()) {
                // The first section of a type and ID wins; a later one is skipped with all its
                // entries. The index comes back as allocated text, freed here because only its
                // presence matters.
                char *existing = configMap->getSubnodeIndex(pc.c_str(), id.c_str(), name.c_str());
                if (existing != nullptr) {
                    free(existing);
                    TRC1_ALWAYS("section %s ID %s is a duplicate, skipping", name.c_str(), id.c_str());
                    continue;
                }
            }
            // The result selects the road for the entries: -1 is a plain section, whose entries
            // become environment properties; 0 or more is the index its subnode properties are
            // stored under; -3 and -4 are refusals that skip the section.
            const int index = configMap->addSection(name.c_str(), id.c_str());
            if (index == -3) {
                TRC1_ALWAYS("section ID %s is not valid, skipping", id.c_str());
                continue;
            }
            if (index == -4) {
                TRC1_ALWAYS("section %s ID %s does not fit in the environment of child processes, skipping",
                            name.c_str(), id.c_str());
                continue;
            }
            // The entries in order, without a look-up by name each: a look-up in a table of
            // a hundred thousand names costs more than the entry itself.
            for (const auto &[entry, stored] : section->getEntries()) {
                // A copy, since decryption replaces the text while the section keeps its stored
                // form.
                std::string value = stored;
                bool decrypted = false;
                if (decrypt && configMap->isEncryptedValue(value.c_str())) {
                    TRC1(TRC1_DETAIL, "Unscrambling property: %s", entry.c_str());
                    char *clear = nullptr;
                    int clearLength = 0;
                    const int rc = CRY_Decrypt(value.c_str(), static_cast<int>(value.size()), &clear, &clearLength);
                    // A value that cannot be decrypted costs only this entry; the section's other
                    // entries are still loaded.
                    if (rc != CRY_OK || clear == nullptr || clearLength < 0) {
                        TRC1(TRC1_ERROR, "ERROR: could not decrypt %s=%s, ignoring", entry.c_str(), value.c_str());
                        if (clear != nullptr) CRY_Free(clear);
                        continue;
                    }
                    value.assign(clear, static_cast<size_t>(clearLength));
                    CRY_Free(clear);
                    decrypted = true;
                }
                if (index == -1) {
                    // Checked for plain sections only, whose entries are set under their own
                    // names, where a stored count would replace the agent's own.
                    if (std::string type = countedType(entry, pc, subnodeTypes); !type.empty()) {
                        storedCounts.push_back({name, entry, decrypted ? "xxx" : value, type});
                        continue;
                    }
                    configMap->setEnvPropertyWithSection(name.c_str(), entry.c_str(), value.c_str(), true, decrypted);
                } else {
                    configMap->setSubnodeProperty(name.c_str(), index, entry.c_str(), value.c_str(), decrypted);
                }
            }
        }
        for (const StoredCount &stored : storedCounts) {
            // A type with no index yet counts as 0. With a highest index of 2, a stored "2" passes
            // in silence, while "3" is reported, and so is "02", because texts are compared, not
            // numbers.
            const int counted = std::max(configMap->getHighestSubnodeIndex(stored.type.c_str()), 0);
            if (stored.value == std::to_string(counted)) continue;
            TRC1(TRC1_ERROR,
                 "The instance file's entry %s=%s in section %s is ignored: the count of %s subnodes comes from "
                 "their sections, which give %d",
                 stored.entry.c_str(), stored.value.c_str(), stored.section.c_str(), stored.type.c_str(), counted);
        }
    }
    if (TRC1_ON(TRC1_DETAIL)) configMap->trace();
}

// ---- configuration take actions ------------------------------------------------------

ConfigOpStatus *addAgentConfigSection(const char *type, const char *id, const char *const *items) {
    TRC1_SCOPE();
    // An empty ID is no ID: the section is a defaults or plain section.
    if (!hasText(id)) id = nullptr;
    // Stays null while all is well: each later step runs only then, so the first failure is the
    // one returned. The caller owns the returned object.
    ConfigOpStatus *status = nullptr;
    char *cleanedId = validCharFilter(id);

    if (!hasText(type)) {
        TRC1_ALWAYS("Invalid section ID %s", orEmpty(id));
        status = makeStatus(CONFIG_TASK_NO_SECTION_NAME, "Section name was not specified.");
    } else if (id != nullptr && (cleanedId == nullptr || *cleanedId == '\0')) {
        TRC1_ALWAYS("Invalid section ID %s", id);
        status = makeStatus(CONFIG_TASK_INVALID_SECTION_ID, "Section ID %s is not valid.", id);
    } else if (configMap == nullptr) {
        status = makeStatus(CONFIG_TASK_FILE_NOT_OPENED, "Configuration file could not be opened.");
    }

    if (status == nullptr) {
        // A unique_lock, so that it can be released before updateSubnodes() at the end.
        std::unique_lock<std::mutex> fileGuard(configFileMutex());
        ConfigFile file;
        file.parseConfig();
        if (!file.isLoaded()) {
            status = makeStatus(CONFIG_TASK_FILE_NOT_OPENED, "Configuration file could not be opened.");
        } else if (file.findSection(type, id) != nullptr) {
            status = id != nullptr
                         ? makeStatus(CONFIG_TASK_SECTION_EXISTS, "Section %s:%s already exists.", type, cleanedId)
                         : makeStatus(CONFIG_TASK_SECTION_EXISTS, "Section %s already exists.", type);
        }

        // Every secret is encrypted before anything changes, so a failure leaves both the
        // map and the file as they were and no secret is kept in clear.
        std::vector<Item> parsed;
        std::string codeRefused; // the first item left out because it would choose a child's code
        for (const char *const *p = items; status == nullptr && p != nullptr && *p != nullptr; ++p) {
            // Splits at the first "=", so "opt=a=b" gives the name "opt" and the value "a=b".
            // Blanks after the "=" are dropped: "size= 10" gives "10". Items without a name,
            // without "=" or with nothing but blanks as value are passed over without an error.
            const char *equals = strchr(*p, '=');
            if (equals == nullptr || equals == *p) continue;
            const char *value = equals + 1;
            while (*value == ' ' || *value == '\t') ++value;
            if (*value == '\0') continue;
            Item item;
            item.name.assign(*p, static_cast<size_t>(equals - *p));
            // A property becomes a variable of the agent's children (under its name and the
            // section's, or a subnode script's): one that would choose their code is left out.
            if (const std::string why = childCodeVariableWhy(item.name).empty()
                                            ? childCodeVariableWhy(std::string(type) + "__" + item.name)
                                            : childCodeVariableWhy(item.name);
                !why.empty()) {
                TRC1(TRC1_ERROR, "The property %s of the new section %s is left out: %s", item.name.c_str(), type,
                     why.c_str());
                if (codeRefused.empty()) codeRefused = item.name;
                continue;
            }
            item.value = value;
            // A property is treated as a secret when the file already holds an encrypted value
            // under its name, in whichever section. The record is complete here, since
            // findSection() went through all sections without a match.
            item.encrypt = file.isPropertyEncrypted(item.name.c_str());
            // Stays equal to the clear value unless encryptValue() below replaces it.
            item.stored = item.value;
            if (item.encrypt && !file.encryptValue(item.value.c_str(), item.stored)) {
                status = makeStatus(CONFIG_TASK_ENCRYPT_FAILED, "Value of property %s could not be encrypted.",
                                    item.name.c_str());
                break;
            }
            parsed.push_back(std::move(item));
        }

        if (status == nullptr) {
            TRC1_ALWAYS("Adding section - %s: %s", type, orEmpty(id));
            bool added = false;
            // Kept for the undo below. As -1 is also the index of a plain section, added is what
            // tells whether there is anything to undo.
            int addedIndex = -1;
            std::vector<std::string> plainNames; // the properties of a plain section that were set
            std::string refused; // the first item the environment did not take
            {
                // The map may know the subnode although the file does not (file discovery
                // adds sections to the map only): checked and added under one hold of the
                // lock, so no second instance with the same key can arise.
                std::lock_guard<ConfigMap> guard(*configMap);
                // Only a section with an ID has an index to look up; one without relies on the
                // file check above.
                char *known = id != nullptr
                                  ? configMap->getSubnodeIndex(orEmpty(configMap->get(kProductCodeProperty)), id, type)
                                  : nullptr;
                if (known != nullptr) {
                    free(known);
                    status = makeStatus(CONFIG_TASK_SECTION_EXISTS, "Section %s:%s already exists.", type, cleanedId);
                } else if (const int index = configMap->addSection(type, id); index == -4) {
                    status = makeStatus(CONFIG_TASK_VALUE_REFUSED,
                                        "Section %s:%s not added: the environment of child processes has no room "
                                        "for it.",
                                        type, cleanedId);
                } else {
                    added = true;
                    addedIndex = index;
                    PXJ::ConfigSection *section = file.addSection(type, id);
                    for (const Item &item : parsed) {
                        bool taken;
                        if (index == -1) {
                            // A name already in the map keeps its value: the item goes neither
                            // into the map nor into the file. It is not put in plainNames either,
                            // so an undo cannot unset a property this call did not set.
                            if (configMap->get(item.name.c_str()) != nullptr) {
                                TRC1_ALWAYS("Property %s already exists, not overwriting it", item.name.c_str());
                                continue;
                            }
                            taken = configMap->setEnvPropertyWithSection(type, item.name.c_str(), item.value.c_str(),
                                                                         true, item.encrypt);
                            if (taken) plainNames.push_back(item.name);
                        } else {
                            taken = configMap->setSubnodeProperty(type, index, item.name.c_str(), item.value.c_str(),
                                                                  item.encrypt);
                        }
                        // A value the environment refused is left out of the file too, so that
                        // the file holds what the agent runs with.
                        if (!taken) {
                            if (refused.empty()) refused = item.name;
                            continue;
                        }
                        // section is null when the file holds no instance. writeConfig() then
                        // fails as well, and the map is put back below.
                        if (section != nullptr) section->writeEntry(item.name, item.stored);
                    }
                    if (TRC1_ON(TRC1_DETAIL)) configMap->trace();
                }
            }
            // Written after the map's lock is released, so that its users do not wait for the
            // disk; the file mutex still keeps other add and remove actions out.
            if (added && !file.writeConfig()) {
                // The file did not change: nor does the running configuration.  A retry
                // then finds neither side holding the section.
                status = makeStatus(CONFIG_TASK_FILE_NOT_WRITTEN, "Configuration file could not be written.");
                std::lock_guard<ConfigMap> guard(*configMap);
                // Undone by the kind of section: with an index of 1 or more both the section and
                // its properties go, with 0 only the properties. A plain section has each property
                // under two names, so for the type "LOG" and the property "size" both "size" and
                // "LOG__size" are unset.
                if (addedIndex >= 1) {
                    configMap->removeSection(type, id);
                    configMap->removeSubnodeProperties(type, addedIndex);
                } else if (addedIndex == 0) {
                    configMap->removeSubnodeProperties(type, 0);
                } else {
                    for (const std::string &name : plainNames) {
                        configMap->unsetProperty(name.c_str());
                        configMap->unsetProperty((std::string(type) + "__" + name).c_str());
                    }
                }
                TRC1_ALWAYS("Section %s: %s not added: the configuration file could not be written", type, orEmpty(id));
                added = false;
            }
            if (added) {
                // At this point VALUE_REFUSED still means that the section was added, only without
                // some property. The same code stands above for a section that was not added at
                // all, so the message has to tell them apart. With both kinds of refusal, the one
                // about a child's code is reported.
                if (!codeRefused.empty())
                    status = makeStatus(CONFIG_TASK_VALUE_REFUSED,
                                        "Section added without property %s: the variable would choose the code that "
                                        "the agent's child processes run.",
                                        codeRefused.c_str());
                else if (!refused.empty())
                    status = makeStatus(CONFIG_TASK_VALUE_REFUSED,
                                        "Section added without property %s: the environment of child processes has "
                                        "no room for it.",
                                        refused.c_str());
                else
                    status = makeStatus(CONFIG_TASK_SUCCESS, "Section successfully added.");
                // Released first, so that the mutex is not held while updateSubnodes() waits for
                // the SubnodeManager lock and collects data.
                fileGuard.unlock();
                updateSubnodes();
            }
        }
    }
    free(cleanedId);
    // Every road to here has set status, so it is not null.
    if (status->code != CONFIG_TASK_SUCCESS) TRC1(TRC1_ERROR, "%s", status->message);
    return status;
}

ConfigOpStatus *removeAgentConfigSection(const char *type, const char *id) {
    TRC1_SCOPE();
    // An ID is required, so plain and defaults sections cannot be removed through this function.
    if (!hasText(id)) {
        ConfigOpStatus *status = makeStatus(CONFIG_TASK_NO_SECTION_ID, "Section ID not specified.");
        TRC1(TRC1_ERROR, "%s", status->message);
        return status;
    }
    TRC1_ALWAYS("Removing section - %s: %s", orEmpty(type), id);
    ConfigOpStatus *status = nullptr;
    if (configMap == nullptr)
        status = makeStatus(CONFIG_TASK_FILE_NOT_OPENED, "Configuration file could not be opened.");

    if (status == nullptr) {
        std::unique_lock<std::mutex> fileGuard(configFileMutex());
        ConfigFile file;
        file.parseConfig();
        if (!file.isLoaded()) {
            status = makeStatus(CONFIG_TASK_FILE_NOT_OPENED, "Configuration file could not be opened.");
        } else {
            // The file is written first and the running configuration changed only once it was,
            // so that a failed write leaves both as they were.
            std::string configuredId;
            int index = 0;
            {
                std::lock_guard<ConfigMap> guard(*configMap);
                const std::string pc = orEmpty(configMap->get(kProductCodeProperty));
                // The map, not the file, decides whether the section exists; the index found here
                // also names the properties to remove after the write.
                char *found = configMap->getSubnodeIndex(pc.c_str(), id, orEmpty(type));
                if (found != nullptr) {
                    index = atoi(found);
                    free(found);
                    // The ID as the map holds it, not the caller's text, is what the section is
                    // removed from the file by. It is copied because it is used after the map's
                    // lock is released.
                    configuredId = orEmpty(configMap->getSectionID(type, index));
                } else {
                    status = makeStatus(CONFIG_TASK_SECTION_NOT_FOUND, "Section %s:%s not found.", orEmpty(type), id);
                }
            }
            if (status == nullptr) {
                file.removeSection(type, configuredId.c_str());
                // On failure the changed ConfigFile is simply dropped; the map has not been
                // touched yet.
                if (!file.writeConfig()) {
                    status = makeStatus(CONFIG_TASK_FILE_NOT_WRITTEN, "Configuration file could not be written.");
                    TRC1_ALWAYS("Section %s: %s not removed: the configuration file could not be written", orEmpty(type),
                                id);
                } else {
                    // The map's lock was free during the write, but the file mutex kept other add
                    // and remove actions out, so index still belongs to this section with respect
                    // to them.
                    std::lock_guard<ConfigMap> guard(*configMap);
                    configMap->removeSection(type, id);
                    configMap->removeSubnodeProperties(type, index);
                    if (TRC1_ON(TRC1_DETAIL)) configMap->trace();
                    status = makeStatus(CONFIG_TASK_SUCCESS, "Section successfully removed.");
                }
            }
            // Reached after a failed removal too, so the discovery groups are collected again even
            // when the section was not found.
            fileGuard.unlock();
            updateSubnodes();
        }
    }
    if (status->code != CONFIG_TASK_SUCCESS) TRC1(TRC1_ERROR, "%s", status->message);
    return status;
}

void updateSubnodes() {
    TRC1_SCOPE();
    // Released by hand at the end, so a return added in between would leave the lock held. It
    // covers the whole walk, the request counter included.
    SubnodeManager::acquireLock();
    SubnodeManager *manager = SubnodeManager::getSubnodeManager();
    if (VYClientClassList *list = getGlobalQueryClassList()) {
        ListCursor cursor = list->getClassListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *queryObject = static_cast<VYClientClass *>(cursor.getCurrentElement());
            AttributeGroupMeta *meta = queryObject->getAttributeGroupMeta();
            // Null for a class that is not a ResultsManager as well; such a class has no
            // collectData() to call and is skipped below.
            auto *dag = dynamic_cast<ResultsManager *>(queryObject);
            if (!meta || !meta->isDiscoveryAttributeGroup() || !dag) continue;
            char requestId[16];
            // The 26th request gets "ta00001a". Even a full eight-digit number needs only 11 bytes
            // with the NUL, so the buffer suffices.
            snprintf(requestId, sizeof requestId, "ta%06x", static_cast<unsigned>(++iTakeActionRequestID));
            // Collected before the manager is told, so that it works from rows that reflect the
            // changed configuration.
            dag->collectData(requestId);
            manager->discoveryAttributeGroupWasUpdated(dag);
        }
    }
    SubnodeManager::releaseLock();
}
