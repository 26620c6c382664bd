/*
 * The deployment library's configuration classes: the configuration of an agent, its
 * instances, their sections and entries, and the reader and writer of the instance
 * configuration file and of the configuration stream.
 *
 * Model
 *   AgentConfig     the instances of one product, in insert order, each found by name.
 *   InstanceConfig  one instance: its sections in file/insert order.
 *   ConfigSection   a section name, an optional ID (an empty ID is no ID) and named entries
 *                   with text values, in insert order.  Entry names are never empty.
 *   Each owner keeps its parts; pointers handed out stay valid until the part is removed or
 *   its owner destroyed.
 *
 * The instance configuration file
 *   $BRENLOWHOME/config/<host>_<product code>[_<instance name>].cfg, <host> being the local
 *   host name up to its first ".".  It holds the stream form below for one instance.  It is
 *   written whole and atomically: a temporary file in the same folder, flushed to disk, then
 *   renamed over the old one, so a reader sees either the old or the new file.
 *
 * The stream form (one instance):
 *
 *   instance=NAME[
 *   section=NAME[{key=value}{key=value}]
 *   section=NAME:ID[{key=value}]
 *   ]
 *
 *   - An instance begins with "instance=", its name and "["; a "]" on its own line ends it.
 *     A stream may hold several instances one after another; an empty stream holds none.
 *   - Each section is one block on its own line: "section=", the section name, and for a
 *     section with an ID ":" and the ID; then "[", one group "{key=value}" per entry in
 *     insert order, and "]".  A section without entries is "section=NAME[]".
 *   - Escapes, in instance and section names, IDs, keys and values: "\" stands before each of
 *     \ : { } ] = ; a line feed is written "\n" and a carriage return "\r", so a block stays
 *     on one line; a "[" in an instance name, section name or ID is written "\x5b" (a header
 *     never holds a raw "["); a blank or tab at the start or end of a key or value is written
 *     with a "\" before it, so readers that trim keys and values keep it.  A "[" inside a key
 *     or value stands as it is.
 *   - On reading, "\n", "\r" and "\xHH" (two hexadecimal digits) stand for those bytes, and
 *     "\" before any other character for that character.  Blanks, tabs and line ends may stand
 *     between blocks and between "[", the groups and "]"; nothing else may.  Anything else
 *     (a missing "=", "}" or "]", an empty key, a dangling "\", a cut-off stream) makes the
 *     whole read fail with the line of the fault, and the model is left unchanged.
 */
#ifndef PXJ_CONFIG_H
#define PXJ_CONFIG_H

#include <memory>
#include <string>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace PXJ {

/* The name every part of the configuration carries. */
class ConfigBase {
public:
    virtual ~ConfigBase() = default;
    ConfigBase(const ConfigBase &) = delete;
    ConfigBase &operator=(const ConfigBase &) = delete;

    std::string getName() const { return name_; }
    void setName(const std::string &name) { name_ = name; }

protected:
    explicit ConfigBase(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

class ConfigSection : public ConfigBase {
public:
    explicit ConfigSection(const std::string &name) : ConfigBase(name) {}

    /* The ID, empty when the section has none. */
    std::string getID() const { return id_; }
    /* An empty ID removes the ID. */
    void setID(const std::string &id) { id_ = id; }

    /* Entry names in insert order. */
    std::vector<std::string> getEntryNames() const;
    /* The entries (name, value) in insert order. */
    const std::vector<std::pair<std::string, std::string>> &getEntries() const { return entries_; }
    int getNumEntries() const { return static_cast<int>(entries_.size()); }
    /* false when the section has no entry of that name (value untouched). */
    bool getEntryValue(const std::string &name, std::string &value) const;
    /* Sets the entry's value in place (a name written twice keeps its first place and takes
     * the last value), or appends a new entry.  false for an empty name. */
    bool writeEntry(const std::string &name, std::string value);
    /* Room for entries entries in all, so that writing that many moves no entry and rebuilds
     * no index on the way.  Only a hint: more entries are still taken. */
    void reserve(size_t entries);

private:
    // The slot of name in slots_ (one holding it, or the empty one where it would go).
    size_t findSlot(const std::string &name, size_t hash) const;
    void growIndex() { rebuildIndex(slots_.empty() ? 16 : slots_.size() * 2); }
    // The index rebuilt with slots slots (a power of two, more than twice the entries).
    void rebuildIndex(size_t slots);

    std::vector<std::pair<std::string, std::string>> entries_;
    // Entry name to its place in entries_, from the eighth entry on (fewer are looked through,
    // so that a small section carries no index): a flat open-addressed table (linear probing, at most
    // half full, of at most 2^32 slots, placed by the low bits of the names' 32-bit hashes) of
    // each name's hash and place + 1, 0 for an empty slot.  One allocation for the
    // whole index, and a probe that touches one slot and the entry only on an equal hash: reading
    // and dropping a section of n entries stays linear where a table of one node per name is
    // slowed by the cache misses of its nodes.
    struct Slot {
        uint32_t hash = 0;
        uint32_t place = 0;
    };
    std::vector<Slot> slots_;
    std::string id_;
};

class InstanceConfig : public ConfigBase {
public:
    explicit InstanceConfig(const std::string &name) : ConfigBase(name) {}

    int getNumSections() const { return static_cast<int>(sections_.size()); }
    /* The i-th section (from 0) in file/insert order; null when i is out of range. */
    ConfigSection *getSection(int i);
    const ConfigSection *getSection(int i) const;
    /* The first section of that name whose ID equals id exactly (an empty id: the first
     * without ID); null when there is none. */
    ConfigSection *getSection(const std::string &name, const std::string &id);
    /* Appends a new section without ID and entries; the instance keeps it. */
    ConfigSection *addSection(const std::string &name);
    /* Room for sections sections in all, so that adding that many moves none. */
    void reserveSections(size_t sections) { sections_.reserve(sections); }
    /* Removes every section of that name whose ID equals id exactly (an empty id: the
     * sections without ID).  false when none matched. */
    bool removeSection(const std::string &name, const std::string &id);

private:
    std::vector<std::unique_ptr<ConfigSection>> sections_;
};

class AgentConfig : public ConfigBase {
public:
    AgentConfig() : ConfigBase(std::string()) {}

    /* Instance names in insert order. */
    std::vector<std::string> getInstanceNames() const;
    /* null when there is no instance of that name. */
    InstanceConfig *getInstance(const std::string &name);
    const InstanceConfig *getInstance(const std::string &name) const;
    /* The instance of that name, created empty at the end when there is none. */
    InstanceConfig *addInstance(const std::string &name);
    /* A new empty instance of that name put in place of one of the same name, or appended. */
    InstanceConfig *createInstance(const std::string &name);
    /* Puts the instance in place of the one of the same name, or appends it. */
    InstanceConfig *replaceInstance(std::unique_ptr<InstanceConfig> instance);

private:
    std::vector<std::unique_ptr<InstanceConfig>> instances_;
};

/* The path of the instance configuration file of a product and instance.  false, with an
 * error trace, when BRENLOWHOME is not set, the host name cannot be had, the product code is
 * empty, or the product code or instance name holds a "/" or a NUL. */
bool getConfigFilePath(const std::string &productCode, const std::string &instanceName, std::string &path);

class ConfigParser {
public:
    /* Reads the instance configuration file of the product and instance into agentConfig,
     * as its instance named instanceName (replacing one of that name).  An empty file is an
     * instance without sections.  false, with an error trace naming the file (and the line
     * for a malformed file), when the file is missing, unreadable or malformed; agentConfig
     * is then unchanged. */
    static bool parseConfig(const std::string &productCode, const std::string &instanceName,
                            AgentConfig *agentConfig);
    /* The file and the fault ("PATH is malformed (line N: ...)") when the calling thread's last parseConfig
     * refused a file it could read as malformed; empty otherwise. */
    static const std::string &lastMalformed();

    /* Reads every instance of a stream into agentConfig (each replaces the one of its name).
     * false on a malformed stream, with an error trace naming the line; agentConfig is then
     * unchanged.  When error is given it receives the same text ("line N: ..."). */
    static bool parseConfigFromStream(const std::string &stream, AgentConfig *agentConfig,
                                      std::string *error = nullptr);
};

class ConfigWriter {
public:
    /* The flag is accepted for the callers that pass one; the writer works the same way with
     * either value. */
    explicit ConfigWriter(bool /*flag*/ = false) {}

    /* Stores agentConfig's instance named instanceName in the instance configuration file of
     * the product and instance, atomically.  false, with an error trace, when there is no
     * such instance, the path cannot be formed or the file cannot be written; the old file
     * is then unchanged and no temporary file is left behind. */
    bool writeConfig(const AgentConfig *agentConfig, const std::string &productCode,
                     const std::string &instanceName);

    /* Replaces out by the stream form of every instance of agentConfig (empty for none).
     * false only for a null agentConfig. */
    bool writeStream(const AgentConfig *agentConfig, std::string &out);
};

} // namespace PXJ

#endif
