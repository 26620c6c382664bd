/*
 * The Availability group: for each application component named in the agent description,
 * whether its processes run and whether its functionality tests pass.
 *
 * Two top-level elements fill it: "process_list" (one "process" child per process filter)
 * and "app_ping_list" (one "app_ping" child per functionality test, each followed by the
 * "rc" mappings of its exit codes).  However many there are, the agent has one group,
 * availList, made by the first filter or test read.
 *
 * AvailabilityList owns the filters and tests, registers the sixteen columns and turns
 * results into rows; the platform subclass (UnixAvailabilityList) supplies the collection
 * and the process scan.  Every row has the component as its key.
 *
 * Category switches (environment): a filter or test with category C is left out when
 * VEV_<C>_MONITOR_AVAILABILITY_ELEMENT begins with n, N, f or F; a process filter also when
 * VEV_<C>_MONITOR_PROCESS begins with n or N.  The names are upper-cased (ASCII letters
 * only).
 */
#ifndef AGENT_PROVIDERS_SYSTEM_AVAILABILITYLIST_H
#define AGENT_PROVIDERS_SYSTEM_AVAILABILITYLIST_H

#include "list.h"
#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <cstdint>
#include <memory>
#include <mutex>

class ApplicationPingListElement;

// Status column: what a row says of its process or test.
enum APPLICATION_STATUS : int32_t {
    APPLICATION_NOT_RUNNING = 0, // no running process matches the filter
    APPLICATION_RUNNING = 1,     // a matching process, or a child of one
    APPLICATION_TEST_UNKNOWN = 3,
    APPLICATION_TEST_PASSED = 4,
    APPLICATION_TEST_FAILED = 5,
};

// Type column.  This agent never reports service filters.
enum FILTER_TYPE : int32_t {
    FILTER_PROCESS = 0,
    FILTER_SERVICE = 1,
    FILTER_FUNCTIONALITY_TEST = 2,
};

// Functionality_Test_Status of process rows: a value no mapping produces.
inline constexpr int32_t PROCESS_ROW_TEST_STATUS = 1;

// One process filter.  Every text is kept as configured and as expanded (${NAME} replaced
// by the configuration property NAME); resetListElement expands them again.
class ProcessListElement : public ListElement {
public:
    // Texts may be null.  fullName is kept only with useFullName; arg only with one of
    // useArg, useFullArg, useArgWithValue; value only with useArgWithValue.
    ProcessListElement(const char *applicationComponent, const char *basename, const char *fullName,
                       bool useFullName, const char *arg, bool useArg, bool useFullArg, const char *value,
                       bool useArgWithValue, bool includeChildProcesses, const char *childAppCompName,
                       const char *category);
    ~ProcessListElement() override;

    ProcessListElement(const ProcessListElement &) = delete;
    ProcessListElement &operator=(const ProcessListElement &) = delete;

    // Expands every kept text again from the current configuration.
    void resetListElement();
    // Appends the property names referenced by procname, component, fullname, arg and value.
    void addPropertyNames(List *list) const;
    // Whether a process with these texts matches (commandLine as getCommandLine gives it).
    // Letters compare without regard to case (ASCII only).  "*" matches every process.
    bool isEqual(const char *baseName, const char *fullName, const char *commandLine) const;

    bool shouldIncludeChildProcesses() const { return includeChildProcesses_; }
    const char *getApplicationComponent() const { return applicationComponent_.expanded.get(); }
    const char *getProcessName() const { return basename_.expanded.get(); }
    const char *getChildApplicationCompName() const { return childAppCompName_.get(); }
    const char *getCategory() const { return category_.get(); }

    // Set by the scan while it walks the table for this filter.
    bool matched = false;

private:
    struct FreeText {
        void operator()(char *text) const;
    };
    using Text = std::unique_ptr<char, FreeText>;
    struct KeptText {
        Text configured; // null when the attribute is absent or not kept
        Text expanded;
    };

    static void expand(KeptText &text);

    KeptText applicationComponent_;
    KeptText basename_;
    KeptText fullName_;
    KeptText arg_;
    KeptText value_;
    bool useFullName_;
    bool useArgWithValue_;
    bool useFullArg_;
    bool useArg_;
    bool includeChildProcesses_;
    Text childAppCompName_;
    Text category_;
};

class AvailabilityList : public ResultsManager {
public:
    // The number of columns, and so of cells in every row.
    static constexpr int32_t COLUMN_COUNT = 16;

    // The platform's group (a UnixAvailabilityList); the dictionary is not used.
    static AvailabilityList *getPlatformSpecificAvailabilityList(const char *application, HashMap *dictionary);

    explicit AvailabilityList(const char *application);
    // Deletes every filter and test.
    ~AvailabilityList() override;

    // The availability-element switch of the category (null: monitored); name serves the
    // traces only.
    static bool monitor(const char *category, const char *name);
    // Appends a filter unless the category's process switch is off.
    void addProcess(const char *component, const char *procname, const char *fullname, bool useFullName,
                    const char *arg, bool useArg, bool useFullArg, const char *value, bool useArgWithValue,
                    bool includeChildProcesses, const char *childAppCompName, const char *category);
    // Appends a test; the group owns it from then on.
    void addFunctionalityTest(ApplicationPingListElement *test);

    // One row of sixteen cells.  Texts are UTF-8 (null shows "NULL"); both sizes are given
    // in the scan's units and stored divided by 1024.
    void addResult(const char *component, const char *name, const char *fullName, const char *commandLine,
                   int32_t status, int64_t virtualSize, int32_t pageFaultsPerSec, int64_t workingSetSize,
                   int32_t threadCount, int32_t privilegedTime, int32_t userTime, int32_t processorTime,
                   int32_t pid, int32_t type, int32_t testStatus, const char *testMessage);
    // A process row: Type 0, test status 1, test message "N/A".
    void addResult(const char *component, const char *name, const char *fullName, const char *commandLine,
                   int32_t status, int64_t virtualSize, int32_t pageFaultsPerSec, int64_t workingSetSize,
                   int32_t threadCount, int32_t privilegedTime, int32_t userTime, int32_t processorTime,
                   int32_t pid);
    // A functionality-test row: "N/A" texts, zero numbers, Type 2.
    void addResult(const char *component, const char *command, int32_t status, int32_t returnCode,
                   const char *message);

    // Runs every test once, in configuration order, and adds its row.
    void collectAppPingData();

    void printResults() override;
    const char *getPerfObjectName() override { return "Availability"; }
    // The group always shows active: failures are in its rows.
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    // The base's settings, the filters' texts and the tests' time-out, under the collection
    // lock, so that no collection reads them half changed.
    void reset() override;
    // The base's names, VEV_DP_PING_TIMEOUT and the filters' names; built once.
    List *getPropertyNames() override;

    ListCursor getProcessListCursor() const { return ListCursor(firstProcess_); }
    ListCursor getFunctionalityTestCursor() const;
    bool hasProcessFilters() const { return firstProcess_ != nullptr; }

protected:
    // Held for a whole collection by the subclass's internalCollectData and by reset.
    std::mutex &scanLock() { return scanLock_; }

private:
    ProcessListElement *firstProcess_ = nullptr;
    ProcessListElement *lastProcess_ = nullptr;
    ListElement *firstTest_ = nullptr; // ApplicationPingListElement chain
    ListElement *lastTest_ = nullptr;
    std::mutex scanLock_;
    std::once_flag propertyNamesOnce_;
};

// The agent's one Availability group; null until the first "process" or "app_ping".
extern AvailabilityList *availList;

// "process_list": one filter per "process" child.
class ProcessXMLConfigParser : public XMLConfigParser {
public:
    ProcessXMLConfigParser();
    ~ProcessXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
};

// "app_ping_list": one test per "app_ping", with the "rc" mappings that follow it.
class AppPingXMLConfigParser : public XMLConfigParser {
public:
    AppPingXMLConfigParser();
    ~AppPingXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    ApplicationPingListElement *currentTest_ = nullptr; // owned by the group
};

extern ProcessXMLConfigParser processListXMLParser;
extern AppPingXMLConfigParser appPingXMLParser;

// Makes the group on first need and lists it in the agent's query classes.
AvailabilityList *getOrCreateAvailabilityList();

#endif // AGENT_PROVIDERS_SYSTEM_AVAILABILITYLIST_H
