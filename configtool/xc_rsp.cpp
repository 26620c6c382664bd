// The silent response file and its merge into an instance configuration.
#include "xc_rsp.h"

#include "xc_datapool.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using PXJ::Array;
using PXJ::String;

ConfigRspMetaData &ConfigRspMetaData::operator=(const ConfigRspMetaData &other) {
    if (this != &other) {
        key = other.key;
        value = other.value;
        sect = other.sect;
        line = other.line;
    }
    return *this;
}

void ConfigRspMetaDataList::reserveRspData(unsigned entries) {
    if (!data) data = std::make_unique<Array<ConfigRspMetaData>>();
    data->reserveCapacity(data->getSize() + entries);
}

void ConfigRspMetaDataList::addRspData(const ConfigRspMetaData &entry) {
    if (!data) data = std::make_unique<Array<ConfigRspMetaData>>();
    // The array grows by exactly what it is asked for: ask for twice as much, so that a file
    // of n entries copies O(n) entries, not O(n^2).
    if (data->getSize() == data->getCapacity()) data->reserveCapacity(data->getCapacity() * 2 + 16);
    data->append(entry);
}

namespace {

String upper(String s) { return s.toUpper(); }

bool isRspBlank(char16_t c) { return c <= 0x20; }

// The first c at or after from that no "\\" escapes, or -1.
int findUnescapedRsp(const String &t, char16_t c, int from) {
    for (int i = from < 0 ? 0 : from; i < t.length(); ++i) {
        char16_t x = t.charAt(i);
        if (x == u'\\') {
            ++i;
            continue;
        }
        if (x == c) return i;
    }
    return -1;
}

bool isKeyEscape(char16_t c) { return c == u'\\' || c == u'=' || c == u'[' || c == u']' || c == u' ' || c == u'\t'; }

// A key of the file: trimmed (an escaped blank at the end stays), then "\\" before "\\",
// "=", "[", "]" or a blank gives that character; any other "\\" stands for itself.
String readKey(const String &raw) {
    int b = 0, e = raw.length();
    trimKeepingEscapedBlank(raw, b, e);
    String out;
    for (int i = b; i < e; ++i) {
        char16_t c = raw.charAt(i);
        if (c == u'\\' && i + 1 < e && isKeyEscape(raw.charAt(i + 1))) c = raw.charAt(++i);
        out.append(c);
    }
    return out;
}

bool isSectionLine(const String &line) {
    String up = upper(line);
    return up.startsWith(String("[")) && up.find(u']') == up.length() - 1;
}

// Writes key = value, the value encrypted for a password; false (traced, nothing written)
// when the encryption fails.
bool writeRspEntry(PXJ::ConfigSection *section, const String &key, const String &value, bool password,
                   const char *failureTrace) {
    TRC1_FUNCTION();
    // No copy of a plain value: its text may be long cold in memory, and a copy writes to it.
    if (!password) {
        section->writeEntry(key.toUTF8(), value.toUTF8());
        return true;
    }
    String stored = value;
    {
        String cipher;
        if (XcUtil::encryptPassword(value, cipher) != 0) {
            TRC1(TRC1_ERROR, failureTrace, key.c_str());
            // Passwords are stored encrypted only: the run goes on without this one.
            fprintf(stderr,
                    "xmlconfigtool: warning: the password %s is not stored: it cannot be encrypted (is CRY_KEY_FILE "
                    "set to a readable key file?)\n",
                    key.c_str());
            return false;
        }
        stored = cipher;
    }
    section->writeEntry(key.toUTF8(), stored.toUTF8());
    return true;
}

const char *const kOverrideFailure = "key name [%s]  encrypting value failed for overridden section!!!";
const char *const kDefaultFailure = "key name [%s] is a password field, encrypting value failed !!!";

void writeDefault(PXJ::ConfigSection *section, const String &name, const String &def, bool password) {
    if (!def.isEmpty()) writeRspEntry(section, name, def, password, kDefaultFailure);
}

} // namespace

int getResFileData(const char *path, ConfigRspMetaDataList *list, const char *productCode, bool external) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Reading text lines from file: %s...", path ? path : "");
    char *buffer = nullptr;
    size_t size = 0;
    int rc = XcUtil::readRspFile(path, &buffer, &size);
    if (!buffer) {
        TRC1(TRC1_ERROR, "Error reading file: %s", rc ? strerror(rc) : "the file is empty");
        fprintf(stderr, "xmlconfigtool: the response file %s (-s) %s%s; give a file of KEY=VALUE lines; nothing was "
                        "written\n",
                path ? path : "", rc ? "cannot be read: " : "is empty", rc ? strerror(rc) : "");
        return 2;
    }
    // A NUL byte would end the text there and lose every later line: the file is refused.
    if (const void *nul = memchr(buffer, '\0', size)) {
        const char *at = static_cast<const char *>(nul);
        int line = 1;
        for (const char *p = buffer; p < at; ++p)
            if (*p == '\n') ++line;
        TRC1(TRC1_ERROR, "The response file %s holds a NUL byte on line %d", path, line);
        fprintf(stderr, "xmlconfigtool: the response file %s holds a NUL byte on line %d; nothing was written\n", path,
                line);
        free(buffer);
        return 2;
    }
    // The lines as spans of the buffer (a line's CR before its LF left out): each becomes a
    // text once, as it is taken.
    struct Span {
        const char *text;
        size_t length;
    };
    std::vector<Span> spans;
    for (const char *p = buffer;;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(buffer + size - p)));
        size_t len = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(buffer + size - p);
        if (nl && len > 0 && p[len - 1] == '\r') --len;
        spans.push_back(Span{p, len});
        if (!nl) break;
        p = nl + 1;
    }
    auto textOf = [](const Span &span) {
        String line(reinterpret_cast<const unsigned char *>(std::string(span.text, span.length).c_str()));
        line.trim();
        return line;
    };
    std::vector<String> lines;
    std::vector<int> numbers; // each kept line's number in the file
    // A silent run's file is taken line by line; the external form first picks its block.
    const bool picked = external;
    if (picked) {
        for (size_t i = 0; i < spans.size(); ++i) {
            String line = textOf(spans[i]);
            if (!line.isEmpty()) {
                lines.push_back(line);
                numbers.push_back(static_cast<int>(i) + 1);
            }
        }
        TRC1(TRC1_DETAIL, "Number of text lines in file %s: %d", path, static_cast<int>(lines.size()));
    }
    if (external) {
        String header = upper(String("[K") + String(productCode ? productCode : "") + String("_AGENT_CONFIG]"));
        bool sectioned = false, inside = false;
        std::vector<String> block;
        std::vector<int> blockNumbers;
        for (size_t i = 0; i < lines.size(); ++i) {
            const String &line = lines[i];
            bool section = isSectionLine(line);
            if (section) sectioned = true;
            if (inside) {
                if (section) break;
                block.push_back(line);
                blockNumbers.push_back(numbers[i]);
            } else if (upper(line).startsWith(header)) {
                inside = true;
            }
        }
        if (sectioned) {
            lines = block;
            numbers = blockNumbers;
            TRC1(TRC1_DETAIL, "Number of actual XML entries: %d", static_cast<int>(lines.size()));
        } else {
            TRC1(TRC1_DETAIL, "File %s does not contain sections, all entries are considered as XML params.", path);
        }
    }
    if (picked && lines.empty()) {
        free(buffer);
        TRC1(TRC1_ERROR, "No valid contents in the response file!");
        return 1;
    }
    if (list) list->reserveRspData(static_cast<unsigned>(picked ? lines.size() : spans.size()));
    String current;
    // A line that is neither a comment, a section nor KEY=VALUE is ignored, and its property
    // keeps its default: said with the line, so that the user sees what was not taken.
    auto warn = [&](int number, const String &line, const char *why) {
        TRC1(TRC1_ERROR, "The response file %s, line %d: \"%s\" %s", path, number, line.c_str(), why);
        fprintf(stderr, "xmlconfigtool: warning: the response file %s, line %d: \"%s\" %s\n", path, number,
                line.c_str(), why);
    };
    size_t taken = 0;
    const size_t count = picked ? lines.size() : spans.size();
    for (size_t index = 0; index < count; ++index) {
        String unpicked;
        if (!picked) {
            unpicked = textOf(spans[index]);
            if (unpicked.isEmpty()) continue;
        }
        ++taken;
        const String &line = picked ? lines[index] : unpicked;
        const int number = picked ? numbers[index] : static_cast<int>(index) + 1;
        char16_t first = line.charAt(0);
        if (first == u';' || first == u'#') continue;
        // Brackets and "=" that a "\\" escapes belong to a key (an instance id).
        int lb = findUnescapedRsp(line, u'[', 0);
        int rb = lb >= 0 ? findUnescapedRsp(line, u']', lb) : -1;
        if (lb >= 0 && rb >= 0) {
            current = line.substr(lb + 1, rb - lb - 1);
            continue;
        }
        int eq = findUnescapedRsp(line, u'=', 0);
        if (eq < 0) {
            warn(number, line, "is neither a [SECTION] line, a comment nor KEY=VALUE, and is ignored");
            continue;
        }
        if (eq == 0) {
            warn(number, line, "has no key before its \"=\", and is ignored");
            continue;
        }
        ConfigRspMetaData entry;
        String value = line.substr(eq + 1);
        entry.setKey(readKey(line.substr(0, eq)));
        entry.setValue(value.trim());
        entry.setLine(number);
        const String key = entry.getKey();
        if (key.length() > 0 && key.charAt(key.length() - 1) == u'.')
            warn(number, line, "gives an empty instance id after its \".\"");
        String sect = current;
        sect.trim();
        if (!sect.isEmpty()) entry.setSect(sect);
        if (list) list->addRspData(entry);
        if (entry.getKey().find(u'.') < 0) DataPool::setValue(entry.getKey(), entry.getValue());
    }
    free(buffer);
    if (!picked) {
        TRC1(TRC1_DETAIL, "Number of text lines in file %s: %d", path, static_cast<int>(taken));
        if (taken == 0) {
            TRC1(TRC1_ERROR, "No valid contents in the response file!");
            return 1;
        }
    }
    TRC1(TRC1_DETAIL, "Get response file data finished!");
    return 0;
}

bool isMatchedProperty(const ExSectionNode *sections, ConfigRspMetaDataList *list) {
    const Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    if (!data) return false;
    for (const ExSectionNode *n = sections; n; n = n->next.get()) {
        const String name = n->section->getName();
        for (unsigned i = 0; i < data->getSize(); ++i)
            if ((*data)[i].sectText() == name) return true;
    }
    return false;
}

bool isEqualName(const String &name, const String &key, const String &value, PXJ::ConfigSection *section,
                 bool password) {
    TRC1_FUNCTION();
    if (name != key) return false;
    if (key.isEmpty()) return true;
    if (password) TRC1(TRC1_DETAIL, "key name [%s] is a password field, encrypting value", name.c_str());
    writeRspEntry(section, key, value, password, kDefaultFailure);
    return true;
}

bool isPwdType(const ExtendedAgent *agent, const String &name) {
    TRC1_FUNCTION();
    for (const ExSectionNode *s = agent ? agent->getExSections() : nullptr; s; s = s->next.get())
        for (const ExPropertyNode *p = s->section->getExProperties(); p; p = p->next.get())
            if (p->property->getName() == name && p->property->getEType() == ExProperty::PASSWORD) {
                TRC1(TRC1_DETAIL, "Property [%s] is a password type", name.c_str());
                return true;
            }
    TRC1(TRC1_DETAIL, "Property [%s] is not a password type", name.c_str());
    return false;
}

namespace {

// A response-file entry as the merge reads it, split once for every section and property
// that looks at it; one contiguous array, so that passes over many entries read memory in
// order.
struct MergeEntry {
    const String *key = nullptr, *value = nullptr;
    std::string partU8; // the key before its first ".", in UTF-8
    std::string id;     // after it, in UTF-8
    int dot = -1;
    bool inSection = true; // the entry's section is the one merged (or entries name none)
    String part() const { return key->substr(0, dot); }
};

// A default as writeRspEntry writes it, its texts converted once for every instance.
void writeDefaultOnce(PXJ::ConfigSection *section, const String &name, const String &def, const std::string &nameU8,
                      const std::string &defU8, bool password) {
    if (def.isEmpty()) return;
    if (password) writeRspEntry(section, name, def, true, kDefaultFailure);
    else section->writeEntry(nameU8, defU8);
}

// Configuration sections by instance id, the first of each (what
// PXJ::InstanceConfig::getSection finds, without its walk over every section): open
// addressing over one array of hashes and places, the ids in one array beside it, so that a
// look-up costs a probe or two and no node is chased.
class SectionsById {
public:
    explicit SectionsById(size_t expected) {
        size_t slots = 16;
        while (slots < 2 * expected + 2) slots <<= 1;
        slots_.assign(slots, Slot{});
        ids_.reserve(expected);
        sections_.reserve(expected);
    }
    SectionsById(const SectionsById &) = delete;
    SectionsById &operator=(const SectionsById &) = delete;
    // The id's section, or null with *free set to the slot where it would go.
    PXJ::ConfigSection *find(const std::string &id, size_t *free = nullptr) const {
        const auto h = static_cast<uint32_t>(std::hash<std::string>{}(id));
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.place == 0) {
                if (free) *free = i;
                return nullptr;
            }
            if (slot.hash == h && *ids_[slot.place - 1] == id) return sections_[slot.place - 1];
        }
    }
    // Keeps the first section of an id; id must live as long as the index.
    void emplace(const std::string &id, PXJ::ConfigSection *section) {
        if ((ids_.size() + 1) * 2 > slots_.size()) grow();
        size_t free = 0;
        if (find(id, &free)) return;
        ids_.push_back(&id);
        sections_.push_back(section);
        slots_[free] = Slot{static_cast<uint32_t>(std::hash<std::string>{}(id)), static_cast<uint32_t>(ids_.size())};
    }
    // An id find() has just missed, at the slot it gave (no growth between: room is made for
    // the expected count at the start, and this grows only past it).
    void add(size_t free, const std::string &id, PXJ::ConfigSection *section) {
        if ((ids_.size() + 1) * 2 > slots_.size()) return emplace(id, section);
        ids_.push_back(&id);
        sections_.push_back(section);
        slots_[free] = Slot{static_cast<uint32_t>(std::hash<std::string>{}(id)), static_cast<uint32_t>(ids_.size())};
    }

private:
    // 8 bytes a slot: the table of 50,000 ids stays within a core's cache.
    struct Slot {
        uint32_t hash = 0;
        uint32_t place = 0; // index in ids_ + 1, 0 for an empty slot
    };
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.place == 0) continue;
            size_t i = slot.hash & mask;
            while (slots_[i].place != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    std::vector<Slot> slots_;
    std::vector<const std::string *> ids_; // the entries' own ids, or those of ownIds
    std::vector<PXJ::ConfigSection *> sections_;
};

} // namespace

int compareXCAgentCfgData(ExtendedAgent *agent, const String &instanceName, PXJ::AgentConfig *config,
                          ConfigRspMetaDataList *list) {
    TRC1_FUNCTION();
    if (!agent) {
        TRC1(TRC1_ERROR, "Compare XML config  agent data error because agent data is NULL!");
        return 111;
    }
    PXJ::InstanceConfig *instance = config->createInstance(instanceName.toUTF8());
    bool sectioned = isMatchedProperty(agent->getExSections(), list);
    const Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    const unsigned count = data ? data->getSize() : 0;
    std::vector<MergeEntry> entries(count);
    for (unsigned i = 0; i < count; ++i) {
        MergeEntry &e = entries[i];
        e.key = &(*data)[i].keyText();
        e.value = &(*data)[i].valueText();
        e.dot = e.key->find(u'.');
        if (e.dot >= 0) {
            e.partU8 = e.part().toUTF8();
            e.id = e.key->substr(e.dot + 1).toUTF8();
        }
    }
    // Each entry's configuration section in the repeatable section being merged, found once.
    std::vector<PXJ::ConfigSection *> targets;
    ExProperty placeholder;
    for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
        const ExSection *section = n->section.get();
        const String sectionName = section->getName();
        const std::string sectionU8 = sectionName.toUTF8();
        bool repeatable = section->getIdLabel() != nullptr;
        if (repeatable && !section->getCondition().isEmpty() &&
            !DataPool::evalCondition(agent->getCondition(section->getCondition()), agent))
            continue;
        PXJ::ConfigSection *current = repeatable ? nullptr : instance->addSection(sectionU8);
        if (sectioned)
            for (unsigned i = 0; i < count; ++i) entries[i].inSection = (*data)[i].sectText() == sectionName;
        SectionsById byId(repeatable ? count + static_cast<size_t>(instance->getNumSections()) : 0);
        std::deque<std::string> ownIds; // ids of sections there before, and the empty id
        if (repeatable) {
            for (int i = 0; i < instance->getNumSections(); ++i)
                if (PXJ::ConfigSection *cs = instance->getSection(i); cs->getName() == sectionU8)
                    byId.emplace(ownIds.emplace_back(cs->getID()), cs);
            targets.assign(count, nullptr);
            instance->reserveSections(static_cast<size_t>(instance->getNumSections()) + count);
        }
        std::vector<const ExProperty *> properties;
        for (const ExPropertyNode *p = section->getExProperties(); p; p = p->next.get())
            properties.push_back(p->property.get());
        if (repeatable && properties.empty()) properties.push_back(&placeholder);
        for (const ExProperty *property : properties) {
            if (property->getMetaType() != PXJ::Property::PROPERTY) continue;
            const String name = property->getName();
            const String def = property->getDefaultValue();
            const std::string nameU8 = name.toUTF8(), defU8 = def.toUTF8();
            const bool password = property->getEType() == ExProperty::PASSWORD;
            if (current) writeDefault(current, name, def, password);
            for (unsigned i = 0; i < count; ++i) {
                const MergeEntry &entry = entries[i];
                if (!entry.inSection) continue;
                const String &key = *entry.key;
                if (key.isEmpty()) continue;
                if (!repeatable) {
                    // The default is already there for a property no entry names.
                    if (name != key) continue;
                    isEqualName(name, key, *entry.value, current, password);
                    break;
                }
                if (entry.dot < 0) {
                    if (!sectioned) continue;
                    if (!current) {
                        current = instance->addSection(sectionU8);
                        byId.emplace(ownIds.emplace_back(), current);
                    }
                    std::string existing;
                    const String &value = *entry.value;
                    if (!isEqualName(name, key, value, current, password) &&
                        !current->getEntryValue(key.toUTF8(), existing))
                        writeRspEntry(current, key, value, isPwdType(agent, key), kOverrideFailure);
                    continue;
                }
                PXJ::ConfigSection *&target = targets[i];
                // An id's first section never changes: found once, it stays for the later passes.
                size_t free = 0;
                if (!target) target = byId.find(entry.id, &free);
                std::string existing;
                if (!target) {
                    target = instance->addSection(sectionU8);
                    target->setID(entry.id);
                    target->reserve(properties.size());
                    byId.add(free, entry.id, target);
                    const String part = entry.part();
                    if (!isEqualName(name, part, *entry.value, target, password)) {
                        writeDefaultOnce(target, name, def, nameU8, defU8, password);
                        if (!part.isEmpty())
                            writeRspEntry(target, part, *entry.value, isPwdType(agent, part), kOverrideFailure);
                    }
                    continue;
                }
                // Texts of one UTF-16 string compare as their UTF-8 forms do: the UTF-16 forms are
                // made only when they may be equal, or when an entry is written.
                if (entry.partU8 == nameU8 && name == entry.part()) {
                    isEqualName(name, entry.part(), *entry.value, target, password);
                } else {
                    if (!target->getEntryValue(nameU8, existing))
                        writeDefaultOnce(target, name, def, nameU8, defU8, password);
                    if (!entry.partU8.empty() && !target->getEntryValue(entry.partU8, existing)) {
                        const String part = entry.part();
                        writeRspEntry(target, part, *entry.value, isPwdType(agent, part), kOverrideFailure);
                    }
                }
            }
        }
    }
    TRC1(TRC1_DETAIL, "Compare XML config  agent data success!");
    return 0;
}

String rspEscapeKey(const String &key) {
    int end = key.length();
    while (end > 0 && isRspBlank(key.charAt(end - 1))) --end;
    String out;
    for (int i = 0; i < key.length(); ++i) {
        char16_t c = key.charAt(i);
        if (c == u'\\' || c == u'=' || c == u'[' || c == u']' || (i >= end && (c == u' ' || c == u'\t')))
            out.append(u'\\');
        out.append(c);
    }
    return out;
}

std::vector<String> unknownRspKeys(const ExtendedAgent *agent, ConfigRspMetaDataList *list) {
    std::vector<String> unknown;
    const Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    if (!agent || !data) return unknown;
    std::unordered_set<std::string> names, said;
    for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
        if (const ExProperty *key = n->section->getKeyExProperty()) names.insert(key->getName().toUTF8());
        for (const ExPropertyNode *p = n->section->getExProperties(); p; p = p->next.get())
            names.insert(p->property->getName().toUTF8());
    }
    for (unsigned i = 0; i < data->getSize(); ++i) {
        const String key = (*data)[i].getKey();
        const int dot = key.find(u'.');
        const std::string part = (dot < 0 ? key : key.substr(0, dot)).toUTF8();
        if (part.empty() && dot == 0) continue; // ".id": an instance without values
        if (!names.count(part) && said.insert(part).second) unknown.push_back(String::fromUTF8(part));
    }
    return unknown;
}

std::vector<std::string> rspEntryFaults(const ExtendedAgent *agent, ConfigRspMetaDataList *list,
                                        std::vector<std::string> *warnings) {
    std::vector<std::string> faults;
    std::vector<std::string> ignoredLines;
    if (!warnings) warnings = &ignoredLines;
    const Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    if (!agent || !data) return faults;
    struct Found {
        const ExSection *section = nullptr;
        const ExProperty *property = nullptr;
    };
    // The section of a property: the entry's section when it names one, else the first that
    // holds the property.
    auto find = [&](const String &sect, const String &name) {
        Found found;
        for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
            if (!sect.isEmpty() && n->section->getName() != sect) continue;
            for (const ExPropertyNode *p = n->section->getExProperties(); p; p = p->next.get())
                if (p->property->getName() == name) return Found{n->section.get(), p->property.get()};
            if (const ExProperty *key = n->section->getKeyExProperty(); key && key->getName() == name)
                return Found{n->section.get(), key};
        }
        return found;
    };
    for (unsigned i = 0; i < data->getSize(); ++i) {
        const ConfigRspMetaData &entry = (*data)[i];
        const std::string where = "line " + std::to_string(entry.getLine()) + ": ";
        const String sect = entry.getSect();
        if (!sect.isEmpty()) {
            bool known = false;
            for (const ExSectionNode *n = agent->getExSections(); n && !known; n = n->next.get())
                known = n->section->getName() == sect;
            if (!known) {
                warnings->push_back(where + "the section [" + sect.toUTF8() +
                                    "] names no section of the description, so its entries are ignored");
                continue;
            }
        }
        const String key = entry.getKey();
        const int dot = key.find(u'.');
        const String name = dot < 0 ? key : key.substr(0, dot);
        if (name.isEmpty()) continue; // ".id": an instance without values
        const Found found = find(sect, name);
        if (!found.property) continue; // unknownRspKeys warns of it
        if (dot >= 0 && !found.section->getIdLabel())
            warnings->push_back(where + key.toUTF8() + " gives an instance id, but the section " +
                                found.section->getName().toUTF8() + " is not repeatable: the entry is ignored");
        if (entry.getValue().isEmpty() && found.property->getEType() == ExProperty::NUMERIC)
            faults.push_back(where + key.toUTF8() + " is empty; the property takes a number");
    }
    return faults;
}

namespace {

bool asked(const ExProperty *p) {
    if (p->getMetaType() != PXJ::Property::PROPERTY || !p->isVisible() || p->isUIProp()) return false;
    const int t = p->getEType();
    return t != ExProperty::SEPARATOR && t != ExProperty::TEXT && t != ExProperty::TREE && t != ExProperty::BUTTON;
}

bool holds(ExtendedAgent *agent, const String &conditionId) {
    return conditionId.isEmpty() || DataPool::evalCondition(agent->getCondition(conditionId), agent);
}

} // namespace

bool checkSilentValues(ExtendedAgent *agent, PXJ::InstanceConfig *instance, const char *platform,
                       std::string &problem) {
    TRC1_FUNCTION();
    if (!agent || !instance) return true;
    const String platformText(platform ? platform : "");
    // Conditions see the merged values, as in a console run: the defaults too, not only what
    // the file gave.
    for (int i = 0; i < instance->getNumSections(); ++i) {
        const PXJ::ConfigSection *cs = instance->getSection(i);
        if (!cs->getID().empty()) continue;
        for (const auto &[key, value] : cs->getEntries()) {
            const String name = String::fromUTF8(key);
            if (!DataPool::getValue(name, String())) DataPool::setValue(name, String::fromUTF8(value));
        }
    }
    for (const ExSectionNode *n = agent->getExSections(); n; n = n->next.get()) {
        const ExSection *section = n->section.get();
        if (!holds(agent, section->getCondition())) continue;
        const std::string sectionU8 = section->getName().toUTF8();
        for (int i = 0; i < instance->getNumSections(); ++i) {
            const PXJ::ConfigSection *cs = instance->getSection(i);
            if (cs->getName() != sectionU8) continue;
            const std::string where =
                "section " + sectionU8 + (cs->getID().empty() ? std::string() : " instance " + cs->getID());
            for (const ExPropertyNode *pn = section->getExProperties(); pn; pn = pn->next.get()) {
                const ExProperty *p = pn->property.get();
                if (!asked(p) || !holds(agent, p->getCondition())) continue;
                if (!platformText.isEmpty() && p->getSupportedPlatforms() &&
                    !DataPool::evalPlatform(platformText, p->getSupportedPlatforms()))
                    continue;
                const std::string name = p->getName().toUTF8();
                std::string value;
                bool set = cs->getEntryValue(name, value) && !value.empty();
                const int type = p->getEType();
                if (set && type == ExProperty::PASSWORD) {
                    // Stored encrypted: an empty password is a non-empty text here.
                    String clear;
                    set = XcUtil::decryptPassword(String::fromUTF8(value), clear) != 0 || !clear.isEmpty();
                }
                if (!set) {
                    if (p->isRequired()) {
                        problem = "the required property " + name + " (" + where + ") has no value";
                        return false;
                    }
                    continue;
                }
                if (type == ExProperty::NUMERIC && !String::fromUTF8(value).isNumber()) {
                    problem = "the property " + name + " (" + where + ") is not a number: " + value;
                    return false;
                }
                if (type == ExProperty::RESTRICTED || type == ExProperty::LIST || type == ExProperty::CHECKBOX ||
                    type == ExProperty::RADIO) {
                    const Array<PXJ::Value> *values = p->getRestrictedValues();
                    std::string choices;
                    bool listed = false;
                    for (unsigned v = 0; values && v < values->getSize(); ++v) {
                        const std::string choice = (*values)[v].getName().toUTF8();
                        listed = listed || choice == value;
                        choices += (v ? ", " : "") + choice;
                    }
                    if (!listed) {
                        problem = "the property " + name + " (" + where + ") is " + value + ", not one of: " + choices;
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
