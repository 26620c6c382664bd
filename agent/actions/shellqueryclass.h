/*
 * The script provider: a "script" element of the agent description makes one
 * ShellQueryClass, whose collection runs the element's command with a time-out (locally, or
 * with ssh="true" on a remote host through its SshConnector) and turns every non-blank line
 * of the command's standard output into one row, cutting the line into one value per
 * collected attribute: at the separator characters, between delimiter texts, by a size, or
 * the rest of the line.
 *
 *   <script app="K07" ag="Lines" command="..." separator="," name="..." [ssh="true"]
 *           [utf8_input="true"] [multipleSpaceSeparator="true"]>
 *     <metric .../>  with optional <delimSpecial value=".." maxChars="n" isLast="true"/>
 *                    or <delimString begin=".." end=".."/>
 *     <File Name="check.sh"/>   a command file uploaded before an SSH command runs
 *   </script>
 *
 * Settings: VEV_DP_SCRIPT_TIMEOUT (seconds; unset 30, least 10), VEV_DP_SCRIPT_ALLOW_BLANK_VALUES
 * (set: lines may lack any trailing values), and the SSH settings of SshConnector.
 */
#ifndef AGENT_ACTIONS_SHELLQUERYCLASS_H
#define AGENT_ACTIONS_SHELLQUERYCLASS_H

#include "resultsmanager.h"
#include "xmlconfigparser.h"
#include "ywn.h"

#include <memory>
#include <mutex>
#include <string>

class CommandWithTimeoutList;
class Metric;
class SshConnector;

class ShellQueryClass : public ResultsManager {
public:
    ShellQueryClass(const char *application, const char *attributeGroup, const char *command, const char *separator,
                    const char *perfObjectName, bool utf8Input, bool ssh, bool multipleSpaceSeparator);
    // A subnode copy: the master's raw command with the subnode's values substituted.
    ShellQueryClass(const ShellQueryClass *master, const char *subnodeKey);
    ~ShellQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return perfObjectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    void reset() override;
    List *getPropertyNames() override;

    const char *getClassName() const { return command_.c_str(); }
    const char *getRawCommand() const { return rawCommand_.c_str(); }
    bool getIsUTF8Input() const { return utf8Input_; }
    bool isSsh() const { return ssh_; }
    int getScriptTimeout() const { return scriptTimeout_; }
    // A shorter wait than the setting allows (its least value is 10 s), for tests.
    void setScriptTimeout(int seconds) { scriptTimeout_ = seconds; }
    const char *getEnvironmentText() const { return environmentText_.get(); }
    SshConnector *getConnector() const { return connector_.get(); }
    int getOutstandingCount() const;

    void setPerfObjectStatus(PERF_OBJECT_STATUS status);
    void setPerfErrorCode(PERF_OBJECT_ERROR_CODE code);
    void addCommandFile(const char *name);

    // Cuts one output line into a row (added to the new rows); false when the line made none.
    bool parseLine(char *line);

    // Initialises sshLock once per process.
    static void runOnceInit();
    // Guards connector construction and destruction, the SSH library's reference count and
    // the pool of idle SSH connections; never held during network input or output.
    static SVC1_Lock sshLock;

private:
    std::string command_;
    std::string rawCommand_;
    bool utf8Input_ = false;
    bool ssh_ = false;
    bool multipleSpaceSeparator_ = false;
    std::string perfObjectName_;
    std::string separator_;
    int scriptTimeout_ = 30;
    CommandWithTimeoutList *outstanding_ = nullptr; // owned
    struct FreeText {
        void operator()(char *p) const;
    };
    std::unique_ptr<char, FreeText> environmentText_;
    std::unique_ptr<SshConnector> connector_;
    bool allowBlankValues_ = false;
    std::mutex propertyNamesMutex_;
    List *propertyNames_ = nullptr; // owned malloc'd texts
};

// Reads the "script" element; one ShellQueryClass per element.
class ScriptXMLConfigParser : public XMLConfigParser {
public:
    ScriptXMLConfigParser();
    ~ScriptXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<ShellQueryClass> current_;
    Metric *metric_ = nullptr; // owned until added to current_
};

extern ScriptXMLConfigParser scriptXMLConfigParser;

// Removes at most two trailing CR/LF characters in place.
void stripNewLine(char *line);

#endif
