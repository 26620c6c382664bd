/*
 * The environment file translators: an agent's environment file of KEY=value lines is read
 * into an instance configuration (keys that are properties of the description only, each in
 * its property's section) and rewritten in place with the configuration's values, its other
 * lines kept (trimmed) and new entries appended.
 *
 * - A line longer than 8191 bytes is skipped by the reader (traced) and copied whole by
 *   the rewrite; the lines after it are read as usual.
 * - The new file is created beside the old as "<file>.new": a stale one is removed first,
 *   it is created exclusively without following links and takes the old file's mode and
 *   owner before a byte is written.  The old file is then renamed to "<file>.bak", the new
 *   one to the file's name, and the backup removed.
 */
#ifndef XC_ENVFILE_H
#define XC_ENVFILE_H

#include "pxj_config.h"
#include "pxj_model.h"
#include "pxj_string.h"
#include "xc_rsp.h"

#include <cstdio>
#include <string>

class AFtranslator {
public:
    static constexpr int kLineBytes = 8192;

    AFtranslator(const PXJ::String &envFile, const PXJ::String &xmlFile, const PXJ::String &instanceName);
    AFtranslator(const AFtranslator &) = delete;
    AFtranslator &operator=(const AFtranslator &) = delete;
    virtual ~AFtranslator() = default;

    virtual bool parseLine(const PXJ::String &line, ConfigRspMetaData &entry) = 0;
    virtual void addDataListToFile(ConfigRspMetaDataList *list, FILE *oldFile, FILE *newFile) = 0;
    virtual PXJ::String makeline(const ConfigRspMetaData &entry) = 0;

    static void decidetype(const char *first, const char *second, AFtranslator **firstOut,
                           AFtranslator **secondOut, const PXJ::String &xmlFile, const PXJ::String &instanceName);

    bool readFile(PXJ::AgentConfig *config);
    bool writeFile(PXJ::AgentConfig *config);
    /* The next line, trimmed; false at the end of the file.  tooLong is set for a line of
     * more than kLineBytes - 1 bytes, which raw then holds whole. */
    bool readLine(FILE *file, PXJ::String &line, bool &tooLong, std::string &raw);
    bool searchAgent(ConfigRspMetaData &entry);
    void saveToAcfg(const ConfigRspMetaData &entry, PXJ::AgentConfig *config);
    void AcfgToData(PXJ::AgentConfig *config, ConfigRspMetaDataList *list);
    bool serchData(ConfigRspMetaData &entry, ConfigRspMetaDataList *list);
    void add_additional_data(ConfigRspMetaDataList *list, FILE *newFile);
    void saveLine(FILE *newFile, const PXJ::String &text);
    // A line the tool does not own, trimmed as readLine trims it and otherwise byte for byte
    // (a NUL or a byte of no code page included), and a line feed.
    void saveRawLine(FILE *newFile, const std::string &raw);

protected:
    PXJ::String envFile;
    PXJ::String xmlFile;
    PXJ::String instanceName;
    PXJ::Agent agent;
};

class KeyValueTranslator : public AFtranslator {
public:
    using AFtranslator::AFtranslator;
    bool parseLine(const PXJ::String &line, ConfigRspMetaData &entry) override;
    void addDataListToFile(ConfigRspMetaDataList *list, FILE *oldFile, FILE *newFile) override;
    PXJ::String makeline(const ConfigRspMetaData &entry) override;
};

class KVwithSectionTranslator : public AFtranslator {
public:
    using AFtranslator::AFtranslator;
    bool parseLine(const PXJ::String &, ConfigRspMetaData &) override { return false; }
    void addDataListToFile(ConfigRspMetaDataList *, FILE *, FILE *) override {}
    PXJ::String makeline(const ConfigRspMetaData &) override { return PXJ::String(); }
};

class KVwithLineTranslator : public AFtranslator {
public:
    using AFtranslator::AFtranslator;
    bool parseLine(const PXJ::String &, ConfigRspMetaData &) override { return false; }
    void addDataListToFile(ConfigRspMetaDataList *, FILE *, FILE *) override {}
    PXJ::String makeline(const ConfigRspMetaData &) override { return PXJ::String(); }
};

#endif
