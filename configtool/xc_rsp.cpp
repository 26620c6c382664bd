// The silent response file and its merge into an instance configuration.
#include "xc_rsp.h"

#include "xc_datapool.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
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
    String stored = value;
    if (password) {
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
    std::vector<String> lines;
    std::vector<int> numbers; // each kept line's number in the file
    {
        const char *p = buffer;
        int number = 0;
        while (true) {
            const char *nl = strchr(p, '\n');
            size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
            std::string raw(p, len);
            ++number;
            if (nl && !raw.empty() && raw.back() == '\r') raw.pop_back();
            String line(reinterpret_cast<const unsigned char *>(raw.c_str()));
            line.trim();
            if (!line.isEmpty()) {
                lines.push_back(line);
                numbers.push_back(number);
            }
            if (!nl) break;
            p = nl + 1;
        }
    }
    free(buffer);
    TRC1(TRC1_DETAIL, "Number of text lines in file %s: %d", path, static_cast<int>(lines.size()));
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
    if (lines.empty()) {
        TRC1(TRC1_ERROR, "No valid contents in the response file!");
        return 1;
    }
    String current;
    // A line that is neither a comment, a section nor KEY=VALUE is ignored, and its property
    // keeps its default: said with the line, so that the user sees what was not taken.
    auto warn = [&](int number, const String &line, const char *why) {
        TRC1(TRC1_ERROR, "The response file %s, line %d: \"%s\" %s", path, number, line.c_str(), why);
        fprintf(stderr, "xmlconfigtool: warning: the response file %s, line %d: \"%s\" %s\n", path, number,
                line.c_str(), why);
    };
    for (size_t index = 0; index < lines.size(); ++index) {
        const String &line = lines[index];
        const int number = numbers[index];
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
    TRC1(TRC1_DETAIL, "Get response file data finished!");
    return 0;
}

bool isMatchedProperty(const ExSectionNode *sections, ConfigRspMetaDataList *list) {
    const Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    if (!data) return false;
    for (const ExSectionNode *n = sections; n; n = n->next.get())
        for (unsigned i = 0; i < data->getSize(); ++i)
            if ((*data)[i].getSect() == n->section->getName()) return true;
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
        // This section's configuration sections by id, the first of each (what
        // PXJ::InstanceConfig::getSection finds, without its walk over every section): a file
        // of n instances merges in O(n).
        std::unordered_map<std::string, PXJ::ConfigSection *> byId;
        if (repeatable)
            for (int i = 0; i < instance->getNumSections(); ++i)
                if (PXJ::ConfigSection *cs = instance->getSection(i); cs->getName() == sectionU8)
                    byId.emplace(cs->getID(), cs);
        std::vector<const ExProperty *> properties;
        for (const ExPropertyNode *p = section->getExProperties(); p; p = p->next.get())
            properties.push_back(p->property.get());
        if (repeatable && properties.empty()) properties.push_back(&placeholder);
        for (const ExProperty *property : properties) {
            if (property->getMetaType() != PXJ::Property::PROPERTY) continue;
            const String name = property->getName();
            const String def = property->getDefaultValue();
            const bool password = property->getEType() == ExProperty::PASSWORD;
            if (current) writeDefault(current, name, def, password);
            for (unsigned i = 0; i < count; ++i) {
                const ConfigRspMetaData &entry = (*data)[i];
                if (sectioned && entry.getSect() != sectionName) continue;
                const String key = entry.getKey();
                const String value = entry.getValue();
                if (key.isEmpty()) continue;
                if (!repeatable) {
                    // The default is already there for a property no entry names.
                    if (isEqualName(name, key, value, current, password)) break;
                    continue;
                }
                int dot = key.find(u'.');
                if (dot < 0) {
                    if (!sectioned) continue;
                    if (!current) {
                        current = instance->addSection(sectionU8);
                        byId.emplace(std::string(), current);
                    }
                    std::string existing;
                    if (!isEqualName(name, key, value, current, password) &&
                        !current->getEntryValue(key.toUTF8(), existing))
                        writeRspEntry(current, key, value, isPwdType(agent, key), kOverrideFailure);
                    continue;
                }
                const String part = key.substr(0, dot);
                const std::string id = key.substr(dot + 1).toUTF8();
                auto found = byId.find(id);
                PXJ::ConfigSection *target = found == byId.end() ? nullptr : found->second;
                std::string existing;
                if (!target) {
                    target = instance->addSection(sectionU8);
                    target->setID(id);
                    byId.emplace(id, target);
                    if (!isEqualName(name, part, value, target, password)) {
                        writeDefault(target, name, def, password);
                        if (!part.isEmpty()) writeRspEntry(target, part, value, isPwdType(agent, part), kOverrideFailure);
                    }
                } else if (!isEqualName(name, part, value, target, password)) {
                    if (!target->getEntryValue(name.toUTF8(), existing)) writeDefault(target, name, def, password);
                    if (!part.isEmpty() && !target->getEntryValue(part.toUTF8(), existing))
                        writeRspEntry(target, part, value, isPwdType(agent, part), kOverrideFailure);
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
