/*
 * Keeps configuration values as named texts in a map that owns them, and mirrors the exported ones
 * into the process environment for child processes. Subnode values follow the pattern
 * <pc>_<type>_<name>_<index>, where DEFAULT serves as the index for values shared by a type's
 * instances. Changes go through setEnvProperty, which first asks whether a child's environment has
 * room, then updates the map and the environment. A replaced text is retired for reuse, a removed
 * one freed after a delay. The ConfigMap methods take no lock themselves: the global accessors at
 * the end hold it around them and return copies, while the accessors ending in Internal do
 * neither.
 */
#include "configmap.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "childenv.h"
#include "cry.h"
#include "cstringhelpers.h"
#include "ywn.h"

// A value that begins with this text counts as encrypted: isEncryptedValue tests for it, and
// ConfigMapAgent::getExternalValue decrypts such values and copies the others as they are.
const char ENCRYPTED_PREFIX[] = "{AES256:keyfile:a}";
const char ENCRYPTED_PRE[] = "{AES256:keyfile:a}";

// Null until the map has been created. The global accessors test for that and answer null or an
// empty result, so they can be called earlier.
ConfigMapAgent *configMap = nullptr;

namespace {

// Added to a property name to name its mask entry: when AB_DB_PW_2_ZRB_TRACE exists, its text is
// traced in place of the value of AB_DB_PW_2.
constexpr const char kTraceSuffix[] = "_ZRB_TRACE";
// A fixed text, so a trace shows neither the secret nor its length.
constexpr const char kMaskText[] = "xxx";
constexpr const char kCountSuffix[] = "_COUNT";

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// For AB and DB this gives "AB_DB_". Names of a longer type such as DB_X start with the same text,
// so a prefix match alone does not prove that a property belongs to DB; see belongsToType.
std::string subnodePrefix(const char *pc, const char *type) {
    return std::string(orEmpty(pc)) + "_" + orEmpty(type) + "_";
}

// The malloc'd name "<pc>_<type>_<what>_<n>" (the caller frees it), or null without memory.
char *mallocSubnodeVarName(const char *pc, const char *type, const char *what, int n) {
    // The first snprintf only measures. AB, DB, IDLABEL and 2 give AB_DB_IDLABEL_2, which is 15
    // characters, so 16 bytes are allocated.
    const int length = snprintf(nullptr, 0, "%s_%s_%s_%d", orEmpty(pc), orEmpty(type), what, n);
    char *name = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (name != nullptr)
        snprintf(name, static_cast<size_t>(length) + 1, "%s_%s_%s_%d", orEmpty(pc), orEmpty(type), what, n);
    return name;
}

// Index 0, which addSection returns for a defaults section, therefore selects the names ending in
// _DEFAULT, as does any negative index.
std::string indexText(int index) { return index < 1 ? std::string("DEFAULT") : std::to_string(index); }

// Texts a destroyed map had handed to the environment: the environment still points at
// them, so they must outlive the map.  Reachable from here, never freed.
List &orphanedEnvTexts() {
    // Created on first use and never deleted, so the list still exists when a map is destroyed
    // late in program exit.
    static List *texts = new List();
    return *texts;
}

} // namespace

// Drops every character other than letters, digits, '_', '-' and '.', without a replacement: "my
// db:1" becomes "mydb1". Different ids can therefore clean to the same key, and the result can be
// empty. The caller frees it; null means null input or no memory.
char *validCharFilter(const char *text) {
    if (text == nullptr) return nullptr;
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (const char *p = text; *p != '\0'; ++p) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '_' || c == '-' || c == '.') *w++ = static_cast<char>(c);
    }
    *w = '\0';
    return out;
}

// ---- ConfigMap -----------------------------------------------------------------------

ConfigMap::ConfigMap() : productCodeProperty(kProductCodeProperty) {
    pthread_mutex_init(&mutex, nullptr);
    // Looked up once, here; getAgentBinDir returns this pointer later without asking the
    // environment again.
    agentBinDir = SVC1_GetEnv("AGENT_BIN_DIR", nullptr);
}

// No other thread may still use the map at this point: the mutex goes first, and pointers that
// get() returned from localMap die with their entries.
ConfigMap::~ConfigMap() {
    pthread_mutex_destroy(&mutex);
    if (localMap != nullptr) {
        localMap->foreach(hashMapFreeKeyData, nullptr);
        delete localMap;
    }
    if (envChangeMap != nullptr) {
        // The current texts stay where the environment can still read them.
        envChangeMap->foreach([](const char *name, void *text, void *) {
            // The name is the map's own copy and can go, but the text is still the environment's
            // current one, so its ownership passes to the orphan list.
            free(const_cast<char *>(name));
            orphanedEnvTexts().add(text);
        }, nullptr);
        delete envChangeMap;
    }
    // These texts were replaced or unset in the environment earlier, so they are freed instead of
    // joining the orphans.
    for (const auto &[text, pointer] : retiredEnvTexts_) free(pointer);
    for (int i = 0; i < retiredDuplicates_.getCount(); ++i) free(retiredDuplicates_.get(i));
    for (const RemovedEnvText &removed : removedEnvTexts_) free(removed.text);
}

// The base form is a plain copy for the caller to free; the ConfigMapAgent form also decrypts.
char *ConfigMap::getExternalValue(const char *value) { return copyOrNull(value); }

// lock() and unlock() carry these names so that std::lock_guard<ConfigMap> can hold the map. The
// mutex has default attributes and must not be taken twice by one thread, so a ConfigMap method
// that locked would block under the accessors.
void ConfigMap::lock() { pthread_mutex_lock(&mutex); }

void ConfigMap::unlock() { pthread_mutex_unlock(&mutex); }

// Creating the map switches the source of get() for every name: from then on it reads the map
// alone, and a variable that is only in the environment is no longer found.
void ConfigMap::initializeLocalMap() {
    if (localMap == nullptr) localMap = new HashMap();
}

// Maps each exported name to the heap text "name=value" that the environment currently points at.
void ConfigMap::initializeEnvChangeMap() {
    if (envChangeMap == nullptr) envChangeMap = new HashMap();
}

bool ConfigMap::usingLocalMap() const { return localMap != nullptr; }

// The result is not a copy. It belongs to the map or the environment and may go when the entry is
// changed or removed, so hold the lock while using it or copy it.
const char *ConfigMap::get(const char *name) {
    if (name == nullptr) return nullptr;
    if (localMap != nullptr) return static_cast<const char *>(localMap->get(name));
    return SVC1_GetEnv(name, nullptr);
}

// Does nothing until the local map exists. The value must not be a pointer that get() returned for
// the same name, because the old text is freed before the new one is copied. A null value is
// stored as such, and get() then answers as if the name were absent.
void ConfigMap::put(const char *name, const char *value) {
    if (localMap == nullptr || name == nullptr) return;
    const char *storedName = nullptr;
    // The map holds bare pointers, so the old key and the old text are both taken out and freed
    // before a fresh pair goes in.
    void *old = localMap->remove(name, &storedName);
    free(const_cast<char *>(storedName));
    free(old);
    localMap->put(strdup(name), copyOrNull(value));
}

// Touches the map alone; the callers here pair it with unexport, which takes the variable out of
// the environment.
void ConfigMap::remove(const char *name) {
    TRC1_FUNCTION();
    if (localMap == nullptr || name == nullptr) return;
    TRC1(TRC1_ERROR, "Removing config property: %s", name);
    const char *storedName = nullptr;
    void *old = localMap->remove(name, &storedName);
    free(const_cast<char *>(storedName));
    free(old);
}

void ConfigMap::setConfigurationProperty(const char *name, const char *value) {
    initializeLocalMap();
    put(name, value);
}

// Asks for all entries in a single call, so their sizes are judged together. With mask and
// alsoName there are four: for PW and S__PW these are both names and both names with the trace
// suffix. Mask entries count with the three characters of their text.
bool ConfigMap::environmentTakes(const char *name, const char *value, bool mask, const char *alsoName) {
    TRC1_FUNCTION();
    const size_t valueLength = value != nullptr ? strlen(value) : 0;
    const std::string maskName = std::string(name) + kTraceSuffix;
    const std::string alsoMaskName = std::string(orEmpty(alsoName)) + kTraceSuffix;
    std::vector<EnvironmentEntry> entries{{name, valueLength}};
    if (mask) entries.push_back({maskName, strlen(kMaskText)});
    if (alsoName != nullptr) entries.push_back({alsoName, valueLength});
    if (alsoName != nullptr && mask) entries.push_back({alsoMaskName, strlen(kMaskText)});
    std::string why;
    if (childEnvironmentTakes(entries, why)) return true;
    TRC1(TRC1_ERROR, "Configuration property %s is not set: %s", name, why.c_str());
    return false;
}

// Sets a variable in the environment and, with inMap, in the map as well. A null value is exported
// as "name=" with nothing after it. False means an empty name, no room in a child's environment,
// or no memory for the text.
bool ConfigMap::setEnvProperty(const char *name, const char *value, bool inMap, bool mask) {
    TRC1_FUNCTION();
    if (name == nullptr || *name == '\0') return false;
    TRC1(TRC1_ERROR, "Setting config value for property: %s\n", name);
    freeRemovedEnvTexts(false);
    // Refused before anything changes: a variable no child could be started with would make
    // every later command fail.
    if (!environmentTakes(name, value, mask, nullptr)) return false;
    initializeEnvChangeMap();
    if (inMap) setConfigurationProperty(name, value);

    const size_t nameLength = strlen(name);
    const size_t valueLength = value != nullptr ? strlen(value) : 0;
    std::string wanted(name, nameLength);
    wanted += '=';
    wanted.append(orEmpty(value), valueLength);
    // The same text again changes nothing, as long as the environment still holds it.
    const char *current = static_cast<const char *>(envChangeMap->get(name));
    // Equal content is not enough: the environment must still point into this very text. For
    // "PORT=5" the value starts at current + 5, the name's four characters plus '='. A different
    // pointer means the variable was set by other means, and it is exported again.
    const bool unchanged = current != nullptr && wanted == current &&
                           SVC1_GetEnv(name, nullptr) == current + nameLength + 1;
    if (!unchanged) {
        // A text retired with this content serves again, so that values which come back
        // (a count going up and down) take no new text each time.
        char *text;
        if (auto retired = retiredEnvTexts_.find(wanted); retired != retiredEnvTexts_.end()) {
            text = retired->second;
            // A text has one holder at a time. Left in the retired set while exported, it could be
            // handed out a second time or freed while the environment still points at it.
            retiredEnvTexts_.erase(retired);
        } else {
            text = static_cast<char *>(malloc(wanted.size() + 1));
            if (text == nullptr) return false;
            memcpy(text, wanted.c_str(), wanted.size() + 1);
        }
        // The environment keeps this pointer instead of copying the text, so the buffer has to
        // stay allocated and unchanged while exported. The switch comes before the old text is
        // retired, so the variable is not missing in between.
        SVC1_PutEnv(text);

        // The text handed out before for this name may still be read through a pointer that
        // SVC1_GetEnv returned to another thread: it is retired, not freed.
        const char *storedName = nullptr;
        void *previous = envChangeMap->remove(name, &storedName);
        if (previous != nullptr) retire(static_cast<char *>(previous));
        free(const_cast<char *>(storedName));
        envChangeMap->put(strdup(name), text);
    }

    // Reaches setEnvProperty again for the mask entry, this time with mask false, so the nesting
    // ends after one level. The mask goes into the map even when the value itself does not.
    if (mask) setTraceableValue(name, true);
    return true;
}

// Takes ownership of a replaced text. It stays allocated until setEnvProperty uses it again or the
// map is destroyed; freeRemovedEnvTexts does not touch it.
void ConfigMap::retire(char *text) {
    // Two retired texts of the same content cannot both serve again; the second stays aside.
    if (!retiredEnvTexts_.emplace(std::string_view(text), text).second) retiredDuplicates_.add(text);
}

// Removes only variables that this map exported; any other variable of that name stays in the
// environment.
void ConfigMap::unexport(const char *name) {
    if (envChangeMap == nullptr || name == nullptr) return;
    const char *storedName = nullptr;
    void *text = envChangeMap->remove(name, &storedName);
    free(const_cast<char *>(storedName));
    if (text == nullptr) return;
    SVC1_UnsetEnv(name);
    // The time is taken after the unset, so the grace period starts once the environment has
    // dropped the text.
    removedEnvTexts_.push_back({static_cast<char *>(text), std::chrono::steady_clock::now()});
    // Counts the terminating null too; freeRemovedEnvTexts subtracts the same amount, which keeps
    // the total in step with the queue.
    removedEnvBytes_ += strlen(static_cast<char *>(text)) + 1;
}

// Orphaned texts of destroyed maps are not included.
size_t ConfigMap::envTextCountForTest() const {
    return (envChangeMap != nullptr ? static_cast<size_t>(envChangeMap->getCount()) : 0) + retiredEnvTexts_.size() +
           static_cast<size_t>(retiredDuplicates_.getCount()) + removedEnvTexts_.size();
}

// With all set, neither the grace period nor the size bound matters and the whole queue is freed.
void ConfigMap::freeRemovedEnvTexts(bool all) {
    // The environment no longer holds these texts, but a reader that walks it without the
    // environment lock (getenv inside a library) may have met one just before it went: each
    // is freed only after a grace far longer than such a walk, or, when many variables go at
    // once, once an environment's worth of later removals has gone before it.
    constexpr std::chrono::seconds kGrace{1};
    const auto now = std::chrono::steady_clock::now();
    const size_t most = childEnvironmentBound();
    // Removals are queued in order of time, so the loop can stop at the first text that is too
    // young. With a bound of 100 bytes and fresh texts of 60 and 50 bytes, the total of 110 frees
    // the first at once; the 50 left are within the bound and wait out their second.
    while (!removedEnvTexts_.empty() &&
           (all || now - removedEnvTexts_.front().at >= kGrace || removedEnvBytes_ > most)) {
        removedEnvBytes_ -= strlen(removedEnvTexts_.front().text) + 1;
        free(removedEnvTexts_.front().text);
        removedEnvTexts_.pop_front();
    }
}

bool ConfigMap::setEnvPropertyWithSection(const char *section, const char *name, const char *value, bool inMap,
                                          bool mask) {
    if (name == nullptr || *name == '\0') return false;
    // Section S and name PW give S__PW. The plain name is set as well, so it carries the value of
    // whichever section was set last.
    const std::string qualified = std::string(orEmpty(section)) + "__" + name;
    // Both names or neither.
    if (!environmentTakes(name, value, mask, qualified.c_str())) return false;
    setEnvProperty(name, value, inMap, mask);
    setEnvProperty(qualified.c_str(), value, inMap, mask);
    return true;
}

// With product code AB, type DB and name PORT, index 2 sets AB_DB_PORT_2 and index 0 sets
// AB_DB_PORT_DEFAULT. The value goes into both the map and the environment.
bool ConfigMap::setSubnodeProperty(const char *type, int index, const char *name, const char *value, bool mask) {
    if (type == nullptr || name == nullptr) return false;
    const std::string property = subnodePrefix(get(productCodeProperty), type) + name + "_" + indexText(index);
    return setEnvProperty(property.c_str(), value, true, mask);
}

// Types are not registered anywhere; they are derived from the names of their count entries in the
// local map. The caller releases the list with freeKnownSubnodeTypes.
List *ConfigMap::knownSubnodeTypes(const char *pc) {
    List *types = new List();
    if (localMap == nullptr) return types;
    const std::string head = std::string(orEmpty(pc)) + "_";
    std::vector<std::string> found;
    HashMapIterator it = localMap->iterator();
    while (it.hasNext()) {
        it.next();
        const std::string name = it.getKey();
        // The length test demands at least one character for the type. In AB_COUNT the head "AB_"
        // and the suffix "_COUNT" share an underscore: 8 characters against 9, so it is skipped,
        // and the length computed below cannot wrap around.
        if (name.size() <= head.size() + strlen(kCountSuffix) || name.compare(0, head.size(), head) != 0 ||
            !endsWith(name, kCountSuffix))
            continue;
        // AB_DB_COUNT has 11 characters; less 3 for the head and 6 for the suffix, 2 remain: DB.
        found.push_back(name.substr(head.size(), name.size() - head.size() - strlen(kCountSuffix)));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &t : found) types->add(strdup(t.c_str()));
    return types;
}

// Also fits the lists of typesIncluding, whose extra entry is a heap copy like the rest.
void ConfigMap::freeKnownSubnodeTypes(List *types) {
    if (types == nullptr) return;
    for (int i = 0; i < types->getCount(); ++i) free(types->get(i));
    delete types;
}

// Returns a pointer into the types list, valid until that list is freed, or null when no listed
// type fits. With DB_X and DB listed, AB_DB_X_PORT_1 yields DB_X.
const char *ConfigMap::subnodeTypeOf(const char *name, const char *pc, const List *types) {
    // types are sorted longest first, so the first match is the longest.
    for (int i = 0; i < types->getCount(); ++i) {
        const char *type = static_cast<const char *>(types->get(i));
        if (startsWith(name, subnodePrefix(pc, type).c_str())) return type;
    }
    return nullptr;
}

namespace {

// True when name is a property of type itself, not of a longer known type sharing its
// prefix (type DB never claims the properties of type DB_X).
bool belongsToType(const char *name, const char *pc, const char *type, const List *types) {
    // A name that no listed type claims is accepted, so callers have to test the prefix of the
    // type themselves first, as both do.
    const char *owner = ConfigMap::subnodeTypeOf(name, pc, types);
    return owner == nullptr || strcmp(owner, type) == 0;
}

// The known types plus type itself, longest first.
List *typesIncluding(ConfigMap *map, const char *pc, const char *type) {
    // A type without a count entry is not among the known ones. It is added so that it can win
    // against shorter types with the same beginning.
    List *types = map->knownSubnodeTypes(pc);
    if (types->find(type, [](const void *e, const void *k) {
            return strcmp(static_cast<const char *>(e), static_cast<const char *>(k));
        }) < 0) {
        int at = 0;
        while (at < types->getCount() && strlen(static_cast<const char *>(types->get(at))) >= strlen(type)) ++at;
        // The new entry goes behind all types at least as long, which keeps the order
        // subnodeTypeOf relies on: with lengths 4 and 2 present, a type of length 3 lands at
        // position 1.
        types->insert(at, strdup(type));
    }
    return types;
}

} // namespace

// Removes everything stored for one instance, including its IDLABEL and SECTIONID entries, since
// they follow the same name pattern, and the mask entries. The count entry does not end in the
// index and stays.
void ConfigMap::removeSubnodeProperties(const char *type, int index) {
    TRC1_FUNCTION();
    if (localMap == nullptr || type == nullptr) return;
    const char *pc = get(productCodeProperty);
    const std::string pcText = orEmpty(pc);
    const std::string prefix = subnodePrefix(pcText.c_str(), type);
    // The leading underscore keeps instances apart: "_2" matches AB_DB_PORT_2 but not
    // AB_DB_PORT_12.
    const std::string suffix = "_" + indexText(index);
    const std::string traceSuffix = suffix + kTraceSuffix;
    List *types = typesIncluding(this, pcText.c_str(), type);

    std::vector<std::string> doomed;
    HashMapIterator it = localMap->iterator();
    while (it.hasNext()) {
        it.next();
        const std::string name = it.getKey();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const bool instanceValue = name.size() > suffix.size() && endsWith(name, suffix);
        const bool instanceMask = name.size() > traceSuffix.size() && endsWith(name, traceSuffix);
        if (!instanceValue && !instanceMask) continue;
        // AB_DB_X_PORT_1 passes the prefix and suffix tests for type DB and index 1 as well; when
        // DB_X is a known type, this check keeps its property.
        if (!belongsToType(name.c_str(), pcText.c_str(), type, types)) continue;
        // Names are copied and removed after the walk, because removal frees the key and changes
        // the map under the iterator.
        doomed.push_back(name);
    }
    freeKnownSubnodeTypes(types);
    freeRemovedEnvTexts(false);
    for (const std::string &name : doomed) {
        remove(name.c_str());
        unexport(name.c_str());
    }
    TRC1(TRC1_DETAIL, "Removed %d properties of subnode %s index %d", static_cast<int>(doomed.size()), type, index);
    // The count covers numbered instances only, so removing the DEFAULT values leaves it alone.
    if (index >= 1) trimHighestSubnodeIndex(type);
}

void ConfigMap::unsetProperty(const char *name) {
    TRC1_FUNCTION();
    if (localMap == nullptr || name == nullptr) return;
    freeRemovedEnvTexts(false);
    // The mask entry has to go too. Left behind, it would hide a later value of the same name in
    // traces even if that value is not secret.
    const std::string mask = std::string(name) + kTraceSuffix;
    for (const char *doomed : {name, mask.c_str()}) {
        remove(doomed);
        unexport(doomed);
    }
}

// Lowers the count past trailing gaps only. With a count of 3, 2 already gone and 3 just removed,
// it drops to 1; removing 1 while 3 exists leaves it at 3. It can reach 0, which still marks the
// type as a subnode type, unlike a missing count.
void ConfigMap::trimHighestSubnodeIndex(const char *type) {
    const int count = getHighestSubnodeIndex(type);
    if (count < 1) return;
    const std::string pcText = orEmpty(get(productCodeProperty));
    int highest = count;
    while (highest >= 1 && getSubnodeKey(pcText.c_str(), type, highest) == nullptr) --highest;
    if (highest != count) setHighestSubnodeIndex(type, highest);
}

namespace {

// The text a trace shows for a property: the mask of a secret value, and the mask too for
// every password or community setting, which the instance file may hold in clear.
const char *traceText(ConfigMap &map, const char *name, const char *value) {
    // The words match anywhere in the name but only in capitals, so AB_DB_PASSWORD_2 is masked
    // even without a mask entry.
    if (name != nullptr && value != nullptr && (strstr(name, "PASSWORD") != nullptr || strstr(name, "COMMUNITY") != nullptr))
        return kMaskText;
    return map.getTraceableValue(name, value);
}

} // namespace

// The existence of the mask entry decides. The result is the mask's text or the value pointer
// passed in, and neither is a copy.
const char *ConfigMap::getTraceableValue(const char *name, const char *value) {
    if (name == nullptr) return value;
    const std::string maskName = std::string(name) + kTraceSuffix;
    const char *mask = get(maskName.c_str());
    return mask != nullptr ? mask : value;
}

void ConfigMap::setTraceableValue(const char *name, bool inMap) {
    if (name == nullptr) return;
    const std::string maskName = std::string(name) + kTraceSuffix;
    setEnvProperty(maskName.c_str(), kMaskText, inMap, false);
}

// Gives a section its index and stores its key. Returns 1 or more for a numbered instance, 0 for a
// defaults section, -1 when there is no type or the section is not a subnode section, -3 when the
// id keeps no valid character, and -4 when memory or environment room is lacking. The id is not
// compared with existing ones: adding it twice uses two indexes.
int ConfigMap::addSection(const char *type, const char *id) {
    TRC1_FUNCTION();
    if (type == nullptr || *type == '\0') return -1;
    const bool hasId = id != nullptr && *id != '\0';
    // -1 says the type has no count entry. Then an id makes it a new subnode type, and a section
    // without id is an ordinary one.
    const int count = getHighestSubnodeIndex(type);
    int index;
    if (count < 0 && !hasId) {
        TRC1(TRC1_DETAIL, "Section %s does not appear to be a subnode section", type);
        return -1;
    } else if (count < 0) {
        TRC1(TRC1_STATE, "Adding section %s ID %s with number 1 (new subnode type)", type, id);
        index = 1;
    } else if (!hasId) {
        TRC1(TRC1_STATE, "Defaults section %s found", type);
        return 0;
    } else {
        // The lowest index a removed instance left free, else the next one.
        const std::string pcText = orEmpty(get(productCodeProperty));
        // With a count of 3 and instance 2 removed, the loop stops at 2; with no gap it ends at 4.
        index = 1;
        while (index <= count && getSubnodeKey(pcText.c_str(), type, index) != nullptr) ++index;
        TRC1(TRC1_STATE, "Adding section %s ID %s with number %d (new subnode)", type, id, index);
    }

    char *key = validCharFilter(id);
    if (key == nullptr || *key == '\0') {
        TRC1(TRC1_ERROR, "Invalid subnode id %s, ignoring", id);
        free(key);
        return -3;
    }
    const char *pc = get(productCodeProperty);
    const std::string pcText = orEmpty(pc);
    char *keyName = mallocSubnodeKeyVarName(pcText.c_str(), type, index);
    // The original id is stored only when cleaning changed it: "my db" gives the key mydb plus a
    // SECTIONID entry, while "mydb" gives the key alone and getSectionID falls back to it.
    char *idName = strcmp(key, id) != 0 ? mallocSectionIDVarName(pcText.c_str(), type, index) : nullptr;
    // A null idName can mean "not needed" or "no memory"; repeating the comparison tells the two
    // apart.
    if (keyName == nullptr || (idName == nullptr && strcmp(key, id) != 0)) {
        TRC1(TRC1_ERROR, "Section %s ID %s is not added: out of memory", type, id);
        free(keyName);
        free(idName);
        free(key);
        return -4;
    }
    const std::string countName = subnodePrefix(pcText.c_str(), type) + "COUNT";
    // Filling gap 2 under a count of 3 keeps 3, and index 4 raises it to 4.
    const std::string countText = std::to_string(std::max(index, count));
    // The key, the section ID and the count go in together or not at all.
    std::string why;
    std::vector<EnvironmentEntry> entries{{keyName, strlen(key)}, {countName, countText.size()}};
    if (idName != nullptr) entries.push_back({idName, strlen(id)});
    const bool takes = childEnvironmentTakes(entries, why);
    if (takes) {
        setEnvProperty(keyName, key, true, false);
        if (idName != nullptr) setEnvProperty(idName, id, true, false);
    } else {
        TRC1(TRC1_ERROR, "Section %s ID %s is not added: %s", type, id, why.c_str());
    }
    free(keyName);
    free(idName);
    free(key);
    if (!takes) return -4;
    // Lookups run from 1 to the count, so a new highest index is found only once the count
    // includes it.
    if (index > count) setHighestSubnodeIndex(type, index);
    return index;
}

// Drops just the key and the section ID, after which lookups by id no longer find the instance.
// Its other properties and the count remain; removeSubnodeProperties clears those.
void ConfigMap::removeSection(const char *type, const char *id) {
    const std::string pcText = orEmpty(get(productCodeProperty));
    char *index = getSubnodeIndex(pcText.c_str(), id, type);
    if (index == nullptr) return;
    const int n = atoi(index);
    free(index);
    char *keyName = mallocSubnodeKeyVarName(pcText.c_str(), type, n);
    char *idName = mallocSectionIDVarName(pcText.c_str(), type, n);
    freeRemovedEnvTexts(false);
    // remove and unexport both ignore a null name, so a name that could not be allocated is
    // skipped, and a missing SECTIONID entry does no harm.
    for (const char *name : {keyName, idName}) {
        remove(name);
        unexport(name);
    }
    free(keyName);
    free(idName);
}

// Prefers the id as configured over the cleaned key; null when the index has neither.
const char *ConfigMap::getSectionID(const char *type, int n) {
    const std::string pcText = orEmpty(get(productCodeProperty));
    char *idName = mallocSectionIDVarName(pcText.c_str(), type, n);
    const char *id = get(idName);
    free(idName);
    if (id != nullptr) return id;
    char *keyName = mallocSubnodeKeyVarName(pcText.c_str(), type, n);
    const char *key = get(keyName);
    free(keyName);
    return key;
}

// -1 means the type has no count entry, while 0 means a known type without numbered instances;
// addSection depends on the difference.
int ConfigMap::getHighestSubnodeIndex(const char *type) {
    if (type == nullptr) return -1;
    const std::string name = subnodePrefix(get(productCodeProperty), type) + "COUNT";
    const char *count = get(name.c_str());
    return count != nullptr ? atoi(count) : -1;
}

void ConfigMap::setHighestSubnodeIndex(const char *type, int n) {
    if (type == nullptr) return;
    const std::string name = subnodePrefix(get(productCodeProperty), type) + "COUNT";
    setEnvProperty(name.c_str(), std::to_string(n).c_str(), true, false);
}

// Searches the labels from 1 up to the count and returns the index as heap text, such as "2", for
// the caller to free. Removed instances are skipped, and the lowest index wins if two labels are
// equal.
char *ConfigMap::getSubnodeIndex(const char *pc, const char *key, const char *type) {
    if (key == nullptr || type == nullptr) return nullptr;
    const std::string countName = subnodePrefix(pc, type) + "COUNT";
    const char *countText = get(countName.c_str());
    if (countText == nullptr) return nullptr;
    const int count = atoi(countText);
    // Labels are stored cleaned, so the wanted key is cleaned alike and "my db" finds mydb. A key
    // that cleans to nothing matches no label, because getSubnodeKey does not return empty ones.
    char *wanted = validCharFilter(key);
    if (wanted == nullptr) return nullptr;
    char *result = nullptr;
    for (int n = 1; n <= count && result == nullptr; ++n) {
        const char *label = getSubnodeKey(pc, type, n);
        if (label != nullptr && strcmp(label, wanted) == 0) result = strdup(std::to_string(n).c_str());
    }
    free(wanted);
    return result;
}

const char *ConfigMap::getSubnodeKey(const char *pc, const char *type, int n) {
    char *name = mallocSubnodeKeyVarName(pc, type, n);
    if (name == nullptr) return nullptr;
    const char *key = get(name);
    free(name);
    // An empty label counts as no instance, the same as a missing entry.
    return key != nullptr && *key != '\0' ? key : nullptr;
}

char *ConfigMap::mallocSubnodeKeyVarName(const char *pc, const char *type, int n) {
    return mallocSubnodeVarName(pc, type, "IDLABEL", n);
}

char *ConfigMap::mallocSectionIDVarName(const char *pc, const char *type, int n) {
    return mallocSubnodeVarName(pc, type, "SECTIONID", n);
}

const char *ConfigMap::getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name,
                                                       const char *index, bool fallback) {
    TRC1_FUNCTION();
    if (name == nullptr) return nullptr;
    const std::string base = subnodePrefix(pc, type) + name + "_";
    // For PORT and index 2 the order is AB_DB_PORT_2, AB_DB_PORT_DEFAULT and then, with fallback,
    // plain PORT. An empty text in the first two counts as not set and the search goes on; plain
    // PORT is returned even when empty.
    const std::string candidates[] = {base + orEmpty(index), base + "DEFAULT"};
    for (const std::string &property : candidates) {
        const char *value = get(property.c_str());
        if (value != nullptr && *value != '\0') {
            TRC1(TRC1_DETAIL, "found variable %s from property %s=%s", name, property.c_str(),
                 traceText(*this, property.c_str(), value));
            return value;
        }
    }
    if (fallback) {
        const char *value = get(name);
        TRC1(TRC1_DETAIL, "found variable %s from property %s=%s", name, name, orEmpty(traceText(*this, name, value)));
        return value;
    }
    TRC1(TRC1_DETAIL, "did not find variable %s", name);
    return nullptr;
}

const char *ConfigMap::getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name,
                                                       const char *index) {
    return getSubnodeConfigurationVariable(pc, type, name, index, true);
}

HashMapIterator ConfigMap::iterator() const {
    // The static empty map outlives any iterator made from it, so callers can walk the result
    // without testing for a local map.
    static const HashMap empty(0);
    return localMap != nullptr ? localMap->iterator() : empty.iterator();
}

void ConfigMap::trace() {
    TRC1_FUNCTION();
    if (localMap == nullptr) return;
    HashMapIterator it = localMap->iterator();
    while (it.hasNext()) {
        it.next();
        const char *value = static_cast<const char *>(it.getData());
        TRC1(TRC1_DETAIL, "%s=%s", it.getKey(), orEmpty(traceText(*this, it.getKey(), value)));
    }
}

bool ConfigMap::isEncryptedValue(const char *value) const {
    return value != nullptr && startsWith(value, ENCRYPTED_PREFIX);
}

const char *ConfigMap::getAgentBinDir() const { return agentBinDir; }

// ---- ConfigMapAgent ------------------------------------------------------------------

char *ConfigMapAgent::getExternalValue(const char *value) {
    TRC1_FUNCTION();
    if (value == nullptr) return nullptr;
    // Null can mean no value, failed decryption or no memory; the result does not tell which.
    // Anything else is heap text that the caller frees.
    if (!isEncryptedValue(value)) return strdup(value);
    TRC1(TRC1_DETAIL, "Decrypting value for configuration variable - value: %s\n", value);
    char *clear = nullptr;
    int clearLength = 0;
    const int rc = CRY_Decrypt(value, static_cast<int>(strlen(value)), &clear, &clearLength);
    if (rc != CRY_OK || clear == nullptr || clearLength < 0) {
        TRC1(TRC1_ERROR, "ERROR: Could not decrypt %s", value);
        if (clear != nullptr) CRY_Free(clear);
        return nullptr;
    }
    // The decrypted bytes arrive with a separate length and belong to CRY_Free, so they are copied
    // into a malloc'd, terminated text that callers can release with free().
    char *result = static_cast<char *>(malloc(static_cast<size_t>(clearLength) + 1));
    if (result != nullptr) {
        memcpy(result, clear, static_cast<size_t>(clearLength));
        result[clearLength] = '\0';
    }
    CRY_Free(clear);
    return result;
}

// ---- global accessors ----------------------------------------------------------------

char *getConfigurationProperty(const char *name) {
    TRC1_FUNCTION();
    if (configMap == nullptr || name == nullptr) return nullptr;
    // The lock stays held until the copy is made, so the result stays valid when another thread
    // changes the property afterwards.
    std::lock_guard<ConfigMap> guard(*configMap);
    const char *value = configMap->get(name);
    if (value == nullptr) {
        TRC1(TRC1_ERROR, "Configuration property %s not found", name);
        return nullptr;
    }
    return configMap->getExternalValue(value);
}

// The caller has to hold the lock while it uses the pointer. An encrypted value comes back in its
// stored form.
const char *getConfigurationPropertyInternal(const char *name) {
    return configMap != nullptr ? configMap->get(name) : nullptr;
}

char *getSubnodeKey(const char *pc, const char *type, int n) {
    TRC1_FUNCTION();
    if (configMap == nullptr) return nullptr;
    std::lock_guard<ConfigMap> guard(*configMap);
    char *key = configMap->getExternalValue(configMap->getSubnodeKey(pc, type, n));
    if (key == nullptr) TRC1(TRC1_ERROR, "subnode key for subnode type %s not found", orEmpty(type));
    return key;
}

char *getSubnodeIndex(const char *pc, const char *key, const char *type) {
    if (configMap == nullptr) return nullptr;
    std::lock_guard<ConfigMap> guard(*configMap);
    return configMap->getSubnodeIndex(pc, key, type);
}

char *getSubnodeConfigurationVariable(const char *pc, const char *type, const char *name, const char *index) {
    if (configMap == nullptr) return nullptr;
    std::lock_guard<ConfigMap> guard(*configMap);
    // Copies the stored text without decrypting it, unlike getSubnodeConfigurationProperty.
    return copyOrNull(configMap->getSubnodeConfigurationVariable(pc, type, name, index, true));
}

char *getSubnodeConfigurationProperty(const char *name, const char *type, const char *key, bool fallback) {
    if (configMap == nullptr) return nullptr;
    std::lock_guard<ConfigMap> guard(*configMap);
    const char *pc = configMap->get(kProductCodeProperty);
    // For an unknown key the index is null, and the lookup ends up at the type's DEFAULT value or
    // the plain name.
    char *index = configMap->getSubnodeIndex(pc, key, type);
    const char *value = configMap->getSubnodeConfigurationVariable(pc, type, name, index, fallback);
    free(index);
    return configMap->getExternalValue(value);
}

// Needs the lock held by the caller, leaves encrypted values as stored and always falls back to
// the plain name.
const char *getSubnodeConfigurationPropertyInternal(const char *name, const char *type, const char *key) {
    if (configMap == nullptr) return nullptr;
    const char *pc = configMap->get(kProductCodeProperty);
    char *index = configMap->getSubnodeIndex(pc, key, type);
    const char *value = configMap->getSubnodeConfigurationVariable(pc, type, name, index, true);
    free(index);
    return value;
}

// Returns a null-terminated array; the caller frees each text and the array. Gaps are closed up,
// so with instances 1 and 3 the keys stand at positions 0 and 1, and a position does not give the
// index.
char **getSubnodeKeys(const char *type, int *count) {
    if (count != nullptr) *count = 0;
    if (configMap == nullptr) return static_cast<char **>(calloc(1, sizeof(char *)));
    std::lock_guard<ConfigMap> guard(*configMap);
    const char *pc = configMap->get(kProductCodeProperty);
    // A type without a count yields -1, which becomes 0 here and leads to an array holding just
    // the terminator.
    const int highest = std::max(configMap->getHighestSubnodeIndex(type), 0);
    char **keys = static_cast<char **>(calloc(static_cast<size_t>(highest) + 1, sizeof(char *)));
    if (keys == nullptr) return nullptr;
    int found = 0;
    for (int n = 1; n <= highest; ++n) {
        const char *key = configMap->getSubnodeKey(pc, type, n);
        if (key != nullptr) keys[found++] = strdup(key);
    }
    if (count != nullptr) *count = found;
    return keys;
}

// Values are copied as stored, so encrypted ones stay encrypted. Release the result with
// freeConfigMapClone.
HashMap *cloneConfigMap() {
    HashMap *clone = new HashMap();
    if (configMap == nullptr) return clone;
    std::lock_guard<ConfigMap> guard(*configMap);
    if (!configMap->usingLocalMap()) return clone;
    HashMapIterator it = configMap->iterator();
    while (it.hasNext()) {
        it.next();
        clone->put(strdup(it.getKey()), copyOrNull(static_cast<const char *>(it.getData())));
    }
    return clone;
}

// Builds one subnode's view with short names: its own values first, then the type's defaults,
// then, with includeAll, the entries outside the type under their full names. As the first entry
// of a name stays, this order is the priority: with AB_DB_PORT_2=50 and AB_DB_PORT_DEFAULT=40,
// subnode 2 sees PORT=50, and a plain PORT is ignored.
HashMap *cloneConfigMap(const char *key, const char *type, bool includeAll) {
    TRC1_FUNCTION();
    HashMap *view = new HashMap();
    if (configMap == nullptr || type == nullptr) return view;
    std::lock_guard<ConfigMap> guard(*configMap);
    if (!configMap->usingLocalMap()) return view;
    const std::string pc = orEmpty(configMap->get(kProductCodeProperty));
    const std::string prefix = subnodePrefix(pc.c_str(), type);
    char *index = configMap->getSubnodeIndex(pc.c_str(), key, type);
    List *types = typesIncluding(configMap, pc.c_str(), type);

    struct Property {
        std::string name;
        bool typed;            // a property of this type: short name and last segment are set
        std::string shortName; // between the prefix and the last '_'
        std::string segment;   // after the last '_'
        // Points into the configuration map, so the lock must be held until the last copy into the
        // view is made.
        const char *value;
    };
    std::vector<Property> properties;
    HashMapIterator it = configMap->iterator();
    while (it.hasNext()) {
        it.next();
        Property p{it.getKey(), false, "", "", static_cast<const char *>(it.getData())};
        if (p.name.compare(0, prefix.size(), prefix) == 0 && belongsToType(p.name.c_str(), pc.c_str(), type, types)) {
            p.typed = true;
            const size_t last = p.name.rfind('_');
            // AB_DB_PORT_2 has its last '_' at 10, past the prefix length 6, and splits into PORT
            // and 2. In AB_DB_COUNT it is at 5, inside the prefix, so the short name stays empty
            // and the entry is left out. A mask entry ends in the segment TRACE, which keeps it
            // out too.
            if (last >= prefix.size()) {
                p.shortName = p.name.substr(prefix.size(), last - prefix.size());
                p.segment = p.name.substr(last + 1);
            } else {
                p.segment = p.name.substr(prefix.size());
            }
        }
        properties.push_back(std::move(p));
    }
    ConfigMap::freeKnownSubnodeTypes(types);

    auto addOnce = [&](const std::string &name, const char *value) {
        if (view->contains(name.c_str())) return false;
        view->put(strdup(name.c_str()), copyOrNull(value));
        return true;
    };
    int matched = 0;
    int added = 0;
    // Without an index, for a null or unknown key, the view starts with the defaults.
    if (index != nullptr) {
        for (const Property &p : properties) {
            // A null value does not block the default of that name, but an empty text does,
            // because it is added like any other.
            if (p.typed && !p.shortName.empty() && p.segment == index && p.value != nullptr &&
                addOnce(p.shortName, p.value))
                ++matched;
        }
    }
    for (const Property &p : properties) {
        if (p.typed && !p.shortName.empty() && p.segment == "DEFAULT" && p.value != nullptr &&
            addOnce(p.shortName, p.value))
            ++added;
    }
    if (includeAll) {
        for (const Property &p : properties) {
            // Properties of other subnode types count as untyped here and are added under their
            // full names.
            if (!p.typed) {
                TRC1(TRC1_DETAIL, "Checking Key %s", p.name.c_str());
                if (addOnce(p.name, p.value)) ++added;
            } else if (p.segment == "DEFAULT" || (index != nullptr && p.segment == index)) {
                TRC1(TRC1_DETAIL, "Not adding %s to the entry because its friendly name should already be there",
                     p.name.c_str());
            }
            // Properties of the type's other instances stay out of this subnode's view.
        }
    }
    TRC1(TRC1_DETAIL, "Found %d+%d variables for subnode %s:%s:%s", matched, added, pc.c_str(), orEmpty(key), type);
    free(index);
    return view;
}

void freeConfigMapClone(HashMap *map) {
    if (map == nullptr) return;
    // Frees keys and values alike, so it suits only maps that own both, as the two clone functions
    // build them.
    map->foreach(hashMapFreeKeyData, nullptr);
    delete map;
}

void loadAgentEnvironmentVariable(const char *name) {
    TRC1_FUNCTION();
    if (configMap == nullptr || name == nullptr) return;
    // Brings a variable from the environment into the map, since get() stops reading the
    // environment once a local map exists.
    const char *current = SVC1_GetEnv(name, nullptr);
    if (current == nullptr) {
        TRC1(TRC1_ERROR, "Could not find any value for the variable %s\n", name);
        return;
    }
    // Copied because the pointer leads into the environment, which setEnvProperty is about to
    // change.
    const std::string value = current;
    std::lock_guard<ConfigMap> guard(*configMap);
    configMap->setEnvProperty(name, value.c_str(), true, false);
}
