// The silent response file and its merge into an instance configuration.
#include "xc_rsp.h"

#include "xc_datapool.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using PXJ::Array;
using PXJ::String;

ConfigRspMetaData &ConfigRspMetaData::operator=(const ConfigRspMetaData &other) {
    if (this != &other) {
        key = other.key;
        value = other.value;
        sect = other.sect;
    }
    return *this;
}

void ConfigRspMetaDataList::addRspData(const ConfigRspMetaData &entry) {
    if (!data) data = std::make_unique<Array<ConfigRspMetaData>>();
    data->append(entry);
}

namespace {

String upper(String s) { return s.toUpper(); }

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
    int rc = XcUtil::readRspFile(path, &buffer);
    if (!buffer) {
        TRC1(TRC1_ERROR, "Error reading file: %s", rc ? strerror(rc) : "the file is empty");
        return 2;
    }
    std::vector<String> lines;
    {
        const char *p = buffer;
        while (true) {
            const char *nl = strchr(p, '\n');
            size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
            std::string raw(p, len);
            if (nl && !raw.empty() && raw.back() == '\r') raw.pop_back();
            String line(reinterpret_cast<const unsigned char *>(raw.c_str()));
            line.trim();
            if (!line.isEmpty()) lines.push_back(line);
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
        for (const String &line : lines) {
            bool section = isSectionLine(line);
            if (section) sectioned = true;
            if (inside) {
                if (section) break;
                block.push_back(line);
            } else if (upper(line).startsWith(header)) {
                inside = true;
            }
        }
        if (sectioned) {
            lines = block;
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
    for (const String &line : lines) {
        char16_t first = line.charAt(0);
        if (first == u';' || first == u'#') continue;
        int lb = line.find(u'[');
        int rb = lb >= 0 ? line.find(u']', lb) : -1;
        if (lb >= 0 && rb >= 0) {
            current = line.substr(lb + 1, rb - lb - 1);
            continue;
        }
        int eq = line.find(u'=');
        if (eq <= 0) continue;
        ConfigRspMetaData entry;
        String key = line.substr(0, eq);
        String value = line.substr(eq + 1);
        entry.setKey(key.trim());
        entry.setValue(value.trim());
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
                    if (!current) current = instance->addSection(sectionU8);
                    std::string existing;
                    if (!isEqualName(name, key, value, current, password) &&
                        !current->getEntryValue(key.toUTF8(), existing))
                        writeRspEntry(current, key, value, isPwdType(agent, key), kOverrideFailure);
                    continue;
                }
                const String part = key.substr(0, dot);
                const std::string id = key.substr(dot + 1).toUTF8();
                PXJ::ConfigSection *target = instance->getSection(sectionU8, id);
                std::string existing;
                if (!target) {
                    target = instance->addSection(sectionU8);
                    target->setID(id);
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
