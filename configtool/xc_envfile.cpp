// The environment file translators.
#include "xc_envfile.h"

#include "pxj_util.h"
#include "xc_builder.h"
#include "ywn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using PXJ::Array;
using PXJ::String;

// Moves settings between a KEY=VALUE environment file and an agent configuration. readFile builds
// the agent description from the XML file, then parses each line, finds the section that declares
// the key and stores the value there. writeFile goes the other way: it flattens the instance into
// a list, copies the old file with matching lines replaced, appends what is left and swaps the
// result in by rename. The line format is confined to parseLine and makeline of the derived class.
// The list is consumed as lines match, so replacing has to come before appending.
AFtranslator::AFtranslator(const String &envFile, const String &xmlFile, const String &instanceName)
    : envFile(envFile), xmlFile(xmlFile), instanceName(instanceName) {}

// The translators are created with new and handed over, so the caller has to delete them. An
// output pointer is left untouched when its file name is null, so it should be initialised
// beforehand.
void AFtranslator::decidetype(const char *first, const char *second, AFtranslator **firstOut,
                              AFtranslator **secondOut, const String &xml, const String &instance) {
    if (first && firstOut) *firstOut = new KeyValueTranslator(String(first), xml, instance);
    if (second && secondOut) *secondOut = new KeyValueTranslator(String(second), xml, instance);
}

// Delivers each line twice: trimmed text for parsing and the exact bytes, without the newline, for
// copying. The length test looks at the raw bytes before trimming. A line of kLineBytes - 1 bytes
// still passes; one more byte sets tooLong.
bool AFtranslator::readLine(FILE *file, String &line, bool &tooLong, std::string &raw) {
    raw.clear();
    int c;
    bool any = false;
    while ((c = fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        raw.push_back(static_cast<char>(c));
    }
    // The flag tells a blank line, which has read a newline, from the end of the file. A last line
    // without a newline is still returned.
    if (!any) return false;
    tooLong = raw.size() > static_cast<size_t>(kLineBytes - 1);
    line = String(raw.c_str(), static_cast<int>(raw.size()));
    line.trim();
    return true;
}

// Fills the agent member, which searchAgent depends on. Only a failed XML build gives false; an
// environment file that cannot be opened is traced and counts as nothing to read.
bool AFtranslator::readFile(PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    if (buildXCXmlData(xmlFile, &agent, false) != 0) {
        TRC1(TRC1_ERROR, "Can not build agent form xml file: %s", xmlFile.c_str());
        return false;
    }
    std::string path = envFile.c_str();
    FILE *in = fopen(path.c_str(), "r");
    if (!in) {
        TRC1(TRC1_ERROR, "Can not read the environment file: %s", path.c_str());
        return true;
    }
    String line;
    std::string raw;
    bool tooLong = false;
    while (readLine(in, line, tooLong, raw)) {
        if (tooLong) {
            TRC1(TRC1_ERROR, "A line of %zu bytes in %s is skipped", raw.size(), path.c_str());
            continue;
        }
        ConfigRspMetaData entry;
        // The order matters: searchAgent fills in the section that saveToAcfg writes to. A key the
        // description does not declare is left out of the configuration.
        if (parseLine(line, entry) && searchAgent(entry)) saveToAcfg(entry, config);
    }
    fclose(in);
    return true;
}

bool KeyValueTranslator::parseLine(const String &line, ConfigRspMetaData &entry) {
    if (line.isEmpty()) return false;
    char16_t first = line.charAt(0);
    // A comment line is not an entry, so the writer copies it even if it contains an equals sign.
    // The first character is meaningful because readLine has already trimmed the line.
    if (first == u'#' || first == u';' || first == u'*') return false;
    // Splits at the first equals sign, so A=b=c gives key A and value b=c.
    int eq = line.find(u'=');
    if (eq < 0) return false;
    String key = line.substr(0, eq);
    String value = line.substr(eq + 1);
    entry.setKey(key.trim());
    entry.setValue(value.trim());
    // An empty section means not yet known; searchAgent and serchData then accept any section and
    // fill in the one they find.
    entry.setSect(String());
    return true;
}

// The section is not part of the line, and spacing is normalised: a replaced line A = 1 comes out
// as A=1.
String KeyValueTranslator::makeline(const ConfigRspMetaData &entry) {
    return entry.getKey() + String("=") + entry.getValue();
}

// With no section given, the first one in description order that declares the key wins.
bool AFtranslator::searchAgent(ConfigRspMetaData &entry) {
    for (const auto &section : agent.getSections()) {
        if (!entry.getSect().isEmpty() && section->getName() != entry.getSect()) continue;
        for (const auto &property : section->getProperties()) {
            if (property->getMetaType() != PXJ::Property::PROPERTY) continue;
            if (property->getName() == entry.getKey()) {
                entry.setSect(section->getName());
                return true;
            }
        }
    }
    return false;
}

void AFtranslator::saveToAcfg(const ConfigRspMetaData &entry, PXJ::AgentConfig *config) {
    // A null configuration makes this a no-op, so readFile can run without storing anything.
    if (!config) return;
    const std::string name = instanceName.toUTF8();
    PXJ::InstanceConfig *instance = config->getInstance(name);
    if (!instance) instance = config->createInstance(name);
    const std::string sect = entry.getSect().toUTF8();
    PXJ::ConfigSection *section = instance->getSection(sect, "");
    if (!section) {
        section = instance->addSection(sect);
        section->setID("");
    }
    section->writeEntry(entry.getKey().toUTF8(), entry.getValue().toUTF8());
}

// Appends entries in section order and then entry order, which decides what serchData finds first
// when two sections share a key. If a value cannot be read the walk stops, and the list keeps what
// was collected so far.
void AFtranslator::AcfgToData(PXJ::AgentConfig *config, ConfigRspMetaDataList *list) {
    TRC1_FUNCTION();
    PXJ::InstanceConfig *instance = config ? config->getInstance(instanceName.toUTF8()) : nullptr;
    if (!instance) return;
    for (int i = 0; i < instance->getNumSections(); ++i) {
        PXJ::ConfigSection *section = instance->getSection(i);
        for (const std::string &key : section->getEntryNames()) {
            std::string value;
            if (!section->getEntryValue(key, value)) {
                TRC1(TRC1_ERROR, "could't get value for key: %s", key.c_str());
                return;
            }
            ConfigRspMetaData entry;
            entry.setSect(String::fromUTF8(section->getName()));
            entry.setKey(String::fromUTF8(key));
            entry.setValue(String::fromUTF8(value));
            list->addRspData(entry);
        }
    }
}

bool AFtranslator::serchData(ConfigRspMetaData &entry, ConfigRspMetaDataList *list) {
    Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    for (unsigned i = 0; data && i < data->getSize(); ++i) {
        const ConfigRspMetaData &candidate = (*data)[i];
        if (candidate.getKey() != entry.getKey()) continue;
        if (!entry.getSect().isEmpty() && candidate.getSect() != entry.getSect()) continue;
        entry.setSect(candidate.getSect());
        // Copied before the removal, since candidate refers to an element of the array. Removing
        // it marks the entry as written: with A=1 and B=2 in the list and A=0 in the file, A is
        // replaced and only B remains for appending.
        entry.setValue(candidate.getValue());
        data->remove(i);
        return true;
    }
    return false;
}

void AFtranslator::saveLine(FILE *newFile, const String &text) {
    fputs(text.c_str(), newFile);
    fputc('\n', newFile);
}

void AFtranslator::saveRawLine(FILE *newFile, const std::string &raw) {
    // Trimmed as the reader trims (blanks and control bytes at either end), every other byte as
    // it stood: a byte of no code page is not turned into U+FFFD, and a NUL does not end it.
    size_t start = 0, end = raw.size();
    while (start < end && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    // A line of nothing but blanks has start equal to end here, so just the newline is written and
    // the blank line survives.
    fwrite(raw.data() + start, 1, end - start, newFile);
    fputc('\n', newFile);
}

// Has to run after addDataListToFile, or entries already replaced in place would appear twice.
// Without an old file the whole list is written here.
void AFtranslator::add_additional_data(ConfigRspMetaDataList *list, FILE *newFile) {
    Array<ConfigRspMetaData> *data = list ? list->getRspData() : nullptr;
    for (unsigned i = 0; data && i < data->getSize(); ++i) saveLine(newFile, makeline((*data)[i]));
}

void KeyValueTranslator::addDataListToFile(ConfigRspMetaDataList *list, FILE *oldFile, FILE *newFile) {
    String line;
    std::string raw;
    bool tooLong = false;
    while (readLine(oldFile, line, tooLong, raw)) {
        if (tooLong) {
            // Copied whole; the reader took nothing from it.
            saveRawLine(newFile, raw);
            continue;
        }
        ConfigRspMetaData entry;
        // Only a line whose key is in the list is rebuilt; comments, blank lines and unknown keys
        // are copied. Each copied line ends in a newline, so appended entries start on a line of
        // their own.
        if (parseLine(line, entry) && serchData(entry, list)) {
            saveLine(newFile, makeline(entry));
        } else {
            saveRawLine(newFile, raw);
        }
    }
}

namespace {

// "<file>.new": a stale one removed, created exclusively without following a link, with the
// old file's mode and owner when there is an old file.
FILE *createNewEnvFile(const std::string &path, const std::string &oldPath) {
    TRC1_FUNCTION();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
    struct stat old;
    bool haveOld = stat(oldPath.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // While an old file exists the new one starts as 0600, so its contents are not readable more
    // widely than the old file's before the mode is copied. Without an old file, 0666 is narrowed
    // by the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, haveOld ? 0600 : 0666);
    if (fd < 0) return nullptr;
    if (haveOld) {
        // The owner is changed before the mode because a change of owner can clear the set-id
        // bits. Failing to change the owner is only traced, but failing to set the mode gives up
        // on the file.
        if (fchown(fd, old.st_uid, old.st_gid) != 0)
            TRC1(TRC1_ERROR, "The new environment file keeps the tool's owner: %s", strerror(errno));
        if (fchmod(fd, old.st_mode & 07777) != 0) {
            close(fd);
            unlink(path.c_str());
            return nullptr;
        }
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        // When fdopen fails the descriptor still belongs to this function; after success, fclose
        // on the stream closes it.
        close(fd);
        unlink(path.c_str());
    }
    return f;
}

} // namespace

bool AFtranslator::writeFile(PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    const std::string path = envFile.c_str();
    const std::string newPath = path + ".new";
    const std::string bakPath = path + ".bak";
    FILE *in = fopen(path.c_str(), "r");
    if (!config) {
        TRC1(TRC1_ERROR, "AgentConfig is NULL");
        if (in) fclose(in);
        return false;
    }
    FILE *out = createNewEnvFile(newPath, path);
    if (!out) {
        TRC1(TRC1_ERROR, "fail to open the output environment file");
        if (in) fclose(in);
        return false;
    }
    ConfigRspMetaDataList list;
    AcfgToData(config, &list);
    // Takes the matched entries out of the list, so the next call appends just the remaining ones.
    if (in) addDataListToFile(&list, in, out);
    add_additional_data(&list, out);
    const bool hadOld = in != nullptr;
    if (in) fclose(in);
    // fflush must come first: fsync covers only what has left the stdio buffer, so the other order
    // could report unwritten data as stored.
    const bool written = fflush(out) == 0 && ferror(out) == 0 && fsync(fileno(out)) == 0;
    // fclose is evaluated first so that the stream is closed even when an earlier step failed. The
    // old file is still in place under its name at this point.
    if (fclose(out) != 0 || !written) {
        TRC1(TRC1_ERROR, "fail to write the output environment file: %s", strerror(errno));
        unlink(newPath.c_str());
        return false;
    }
    // The backup is a second name of the old file, and the new file takes the file's name in
    // one rename: a kill at any moment leaves the old file or the new one under the name.
    PXJ::Util::deleteFile(String(bakPath.c_str()));
    if (hadOld && link(path.c_str(), bakPath.c_str()) != 0)
        TRC1(TRC1_ERROR, "no backup of the environment file %s: %s", path.c_str(), strerror(errno));
    if (rename(newPath.c_str(), path.c_str()) != 0) {
        TRC1(TRC1_ERROR, "fail to rename the new environment file: %s", newPath.c_str());
        // Removing the backup loses nothing, since it is a second name for the old file, which
        // still has its own.
        unlink(bakPath.c_str());
        return false;
    }
    // Gives the directory with its slash: conf/a.env yields conf/, /a.env yields /, and a bare
    // a.env yields the current directory.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // Syncing the directory makes the rename itself durable, as the earlier fsync covered just
        // the file's contents. It is best effort: a failure does not change the result.
        fsync(dir);
        close(dir);
    }
    PXJ::Util::deleteFile(String(bakPath.c_str()));
    return true;
}
