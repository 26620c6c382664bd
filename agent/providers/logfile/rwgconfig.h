/*
 * The settings of one log monitor on the .conf road and the generator of its metafile.
 *
 * Every .conf key is read through the monitor's event emitter (NVQEmitter::getenv).  The
 * constructor reads the tag characters, poll interval, CPU limit and code page, then reads the
 * format file on a thread of its own (parseFormatOnOwnThread); mdlStream writes the metafile
 * text the log engine reads, from the formats and the keys read at that moment.
 *
 * Errors (getError): 0 none, 3 the format file cannot be opened, 5 it could not be parsed.
 * After construction the object is only read (the log engine's callback threads use the tag
 * getters and getFormat by index), except that mdlStream raises maxLines.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_RWGCONFIG_H
#define AGENT_PROVIDERS_LOGFILE_RWGCONFIG_H

#include "list.h"
#include "rwgformat.h"

#include <cstdint>
#include <string>

class NVQEmitter;
enum class SyslogDaemonKind;

class RWGConfig : public RWGFormatSink {
public:
    static constexpr int32_t kFormatFileNotOpened = 3;
    static constexpr int32_t kFormatFileNotParsed = 5;

    // catchUpCount: -1 restarts every file from its top, -2 from its end.  subnodeType and
    // subnodeKey are null for the top-level monitor.
    RWGConfig(NVQEmitter *emitter, const char *confFile, const char *fmtFile, const char *applName,
              const char *groupName, int32_t catchUpCount, const char *subnodeType = nullptr,
              const char *subnodeKey = nullptr);
    ~RWGConfig();
    RWGConfig(const RWGConfig &) = delete;
    RWGConfig &operator=(const RWGConfig &) = delete;

    int32_t getError() const { return error_; }
    const char *getErrorFile() const { return errorFile_.c_str(); }

    void addFormat(RWGFormatNode *node) override;
    RWGFormatNode *getFormat(const char *className) override;
    // Null outside the list.
    RWGFormatNode *getFormat(int index) const;
    int getFormatCount() const { return formats_.getCount(); }
    bool configFilesAreUTF8() override { return configFilesAreUTF8_; }
    int getCodepage() override { return codepage_; }
    // Empty when the code page is unknown.
    const std::string &getCodepageName() const { return codepageName_; }
    int32_t getPollInterval() const { return pollInterval_; }
    int32_t getProcessMax() const { return processMax_; }
    bool isStrictCompat() const { return strictCompat_; }
    // The syslog FIFO's path, or null when no pipe was set up.
    const char *getSyslogPipeName() const { return syslogPipeName_.empty() ? nullptr : syslogPipeName_.c_str(); }

    char getStartNameTag() const { return startNameTag_; }
    char getStartValTag() const { return startValTag_; }
    char getEndValTag() const { return endValTag_; }
    char getEndNameTag() const { return endNameTag_; }
    char getQuoteTag() const { return quoteTag_; }
    char getListSeparatorTag() const { return listSeparatorTag_; }
    char getStartListTag() const { return startListTag_; }
    char getEndListTag() const { return endListTag_; }

    // The configuration map's <application>_<property> when not empty, else the .conf key's
    // value, else null.  The caller frees the result.
    char *getConfigFromXMLOrConf(const char *property, const char *key);
    // Reads the format file into this configuration; sets the error.
    void parseFormat(const char *fmtFile, NVQEmitter *emitter);

    // Makes the monitor's syslog FIFO and has the syslog daemon copy every message into it
    // when AutoInitSyslog is on (syslogpipe.h); sets the syslog pipe name on success.  The
    // constructor calls it; its outcome never changes the error.
    void setupSyslogPipe(const char *groupName, const char *subnodeType, const char *subnodeKey);
    // Has the daemon of that kind reread its configuration (SIGHUP), or traces that it must
    // be restarted by hand.
    static void restartSyslogd(SyslogDaemonKind kind);

    // The metafile text (malloc'd; the caller frees it).
    char *mdlStream();
    int32_t getMaxLines() const { return maxLines_; }

    // The pieces of the metafile, public for the tests.
    std::string generateMdlFilters(std::string &recordSets);
    // The filter of format i followed by its REPLACEFIRST, or empty when it has none.
    std::string generateMdlFilter(int index);
    // Appends the scan expression of the format's parts; returns its line count, 0 when the
    // format can never match (nothing appended).
    int generateFormatFilter(const RWGFormatNode *format, std::string &out);
    int generateRegexFilter(const RWGFormatNode *format, std::string &out);
    std::string quoteSlotValue(const char *value) const;
    static std::string escapeRegexChars(const std::string &text);
    static std::string generateFilenameRegex(const std::string &entry);
    void processLogSources(const std::string &sources, bool wildcardsAllowed, const char *unmatchLog,
                           int32_t newFilePollInterval, std::string &out);
    void addSshParam(const char *key, const char *option, std::string &out);

private:
    const char *getenv(const char *key);
    void determineCodepage();
    std::string slotValueText(const RWGFormatNode *format, const RWGSlot *slot) const;

    List formats_; // RWGFormatNode *, owned, in the order added
    int32_t error_ = 0;
    std::string errorFile_;
    const char *applName_;
    const char *groupName_;
    NVQEmitter *emitter_;
    std::string syslogPipeName_;
    int32_t maxLines_ = -1;
    bool strictCompat_ = false;
    bool restartFromTop_ = false;
    bool restartFromEnd_ = false;
    char startNameTag_ = '\x01';
    char startValTag_ = '\x02';
    char endValTag_ = '\x03';
    char endNameTag_ = '\x04';
    char quoteTag_ = '\x05';
    char listSeparatorTag_ = '\x06';
    char startListTag_ = '\x0F';
    char endListTag_ = '\x0E';
    std::string confFile_;
    std::string fmtFile_;
    int32_t pollInterval_ = 5;
    int32_t processMax_ = 0;
    int32_t codepage_ = -1;
    std::string codepageName_;
    bool configFilesAreUTF8_ = false;
};

#endif
