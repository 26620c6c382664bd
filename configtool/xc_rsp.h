/*
 * The silent response file: its entry record and list, the reader and the merge of the
 * entries and the description's defaults into a new instance configuration.
 *
 * Every password value that reaches the configuration is encrypted, a description's
 * default as well as a value of the file; an entry whose encryption fails is left out.
 */
#ifndef XC_RSP_H
#define XC_RSP_H

#include "pxj_array.h"
#include "pxj_config.h"
#include "pxj_string.h"
#include "xc_model.h"

#include <memory>
#include <string>
#include <vector>

class ConfigRspMetaData {
public:
    ConfigRspMetaData() = default;
    ConfigRspMetaData(const ConfigRspMetaData &) = default;
    ConfigRspMetaData &operator=(const ConfigRspMetaData &other);
    virtual ~ConfigRspMetaData() = default;

    PXJ::String getKey() const { return key; }
    void setKey(const PXJ::String &s) { key = s; }
    PXJ::String getValue() const { return value; }
    void setValue(const PXJ::String &s) { value = s; }
    PXJ::String getSect() const { return sect; }
    void setSect(const PXJ::String &s) { sect = s; }
    /* The texts without a copy, for passes over many entries. */
    const PXJ::String &keyText() const { return key; }
    const PXJ::String &valueText() const { return value; }
    const PXJ::String &sectText() const { return sect; }
    /* The response file's line the entry came from; 0 for an entry of no file. */
    int getLine() const { return line; }
    void setLine(int n) { line = n; }

private:
    PXJ::String key;
    PXJ::String value;
    PXJ::String sect;
    int line = 0;
};

class ConfigRspMetaDataList {
public:
    ConfigRspMetaDataList() = default;
    ConfigRspMetaDataList(const ConfigRspMetaDataList &) = delete;
    ConfigRspMetaDataList &operator=(const ConfigRspMetaDataList &) = delete;
    virtual ~ConfigRspMetaDataList() = default;

    void addRspData(const ConfigRspMetaData &entry);
    /* Room for entries entries in all, so that adding that many copies none. */
    void reserveRspData(unsigned entries);
    /* null while nothing was added. */
    PXJ::Array<ConfigRspMetaData> *getRspData() const { return data.get(); }

private:
    std::unique_ptr<PXJ::Array<ConfigRspMetaData>> data;
};

/* 0 read (the list may be empty), 1 no non-blank line left, 2 unreadable or empty file.
 * With external set only the lines of the "[K<pc>_AGENT_CONFIG]" block are taken from a
 * file with sections. */
int getResFileData(const char *path, ConfigRspMetaDataList *list, const char *productCode, bool external);
/* 0, or 111 without a description. */
int compareXCAgentCfgData(ExtendedAgent *agent, const PXJ::String &instanceName, PXJ::AgentConfig *config,
                          ConfigRspMetaDataList *list);
bool isMatchedProperty(const ExSectionNode *sections, ConfigRspMetaDataList *list);
bool isEqualName(const PXJ::String &name, const PXJ::String &key, const PXJ::String &value,
                 PXJ::ConfigSection *section, bool password);
bool isPwdType(const ExtendedAgent *agent, const PXJ::String &name);

/* A key as the response file writes it: "\\", "=", "[" and "]" escaped with "\\", and the
 * blanks that end it, so that the reader gives back exactly the key (instance ids may hold
 * any of them). */
PXJ::String rspEscapeKey(const PXJ::String &key);
/* The response file's keys that name no property of the description (the part before the
 * first "." counts), each once, in file order. */
std::vector<PXJ::String> unknownRspKeys(const ExtendedAgent *agent, ConfigRspMetaDataList *list);
/* What in the response file's entries the description cannot take, one message a line ("line N:
 * ..."): an empty value for a number, which a silent run refuses.  Entries the run ignores (a
 * section the description does not have, an instance id in a section that is not repeatable)
 * go into warnings when given. */
std::vector<std::string> rspEntryFaults(const ExtendedAgent *agent, ConfigRspMetaDataList *list,
                                        std::vector<std::string> *warnings = nullptr);
/* Applies the console's checks to the merged instance: a required property without a value,
 * a numeric one that is no number, a choice that names none of its values.  true when all
 * hold; otherwise false and problem names the property (never a password's value).  Sections
 * and properties whose condition does not hold, or that the console does not ask, are not
 * checked; an empty platform checks every platform's properties. */
bool checkSilentValues(ExtendedAgent *agent, PXJ::InstanceConfig *instance, const char *platform,
                       std::string &problem);

#endif
