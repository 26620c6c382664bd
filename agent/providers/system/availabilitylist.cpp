/*
 * Builds the Availability rows from what the agent description configures. Two global parsers
 * receive the XML elements, create the group behind availList on first need and append a filter or
 * a test to one of its two chains. At collection time a scan asks isEqual which filter a process
 * satisfies, while collectAppPingData runs the tests; both results reach the sixteen-argument
 * addResult, which lays the values out in the column order of AVAIL_METRICS. The chains, and the
 * expanded texts inside the filters, are shared between collection and reconfiguration, so reset
 * changes them under scanLock_. Mappings depend on call order: an "rc" goes to the test that the
 * latest "app_ping" left in currentTest_.
 */
#include "availabilitylist.h"

#include "applicationpinglistelement.h"
#include "cstringhelpers.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "stringtokenizer.h"
#include "unixavailabilitylist.h"
#include "utf8string.h"
#include "utilities.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Set by getOrCreateAvailabilityList and cleared by the group's destructor. It starts as a
// constant null, so it already has its value when the parsers below are constructed.
AvailabilityList *availList = nullptr;
// Both parsers are globals whose constructors register them, so registerXMLConfigParser runs
// during static initialisation and has to work whatever the order in which source files are
// initialised.
ProcessXMLConfigParser processListXMLParser;
AppPingXMLConfigParser appPingXMLParser;

namespace {

// The columns in row order: name, raw type (1 text, 0 number) and size.
struct AvailabilityColumn {
    // Serves as both the portrex name and the metric name of the column.
    const char *name;
    // Also decides at row time whether a cell is filled from addResult's text array or from its
    // number array.
    RAW_METRIC_TYPE type;
    int32_t size;
};

// The position of an entry is a contract with addResult: its texts and numbers arrays use the same
// indexes, entry 0 is the key, and entries 5 and 7 are stored as 64-bit numbers. Moving or
// inserting a column means changing those places too.
constexpr AvailabilityColumn AVAIL_METRICS[AvailabilityList::COLUMN_COUNT] = {
    {"Application_Component", STRING_DATA, 52},
    {"Name", STRING_DATA, 100},
    {"Status", NUMERIC_DATA, 4},
    {"Full_Name", STRING_DATA, 1000},
    {"Type", NUMERIC_DATA, 4},
    {"Virtual_Size", NUMERIC_DATA, 4},
    {"Page_Faults_per_Sec", NUMERIC_DATA, 4},
    {"Working_Set_Size", NUMERIC_DATA, 4},
    {"Thread_Count", NUMERIC_DATA, 4},
    {"PID", NUMERIC_DATA, 4},
    {"Percent_Privileged_Time", NUMERIC_DATA, 4},
    {"Percent_User_Mode_Time", NUMERIC_DATA, 4},
    {"Percent_Processor_Time", NUMERIC_DATA, 4},
    {"Command_Line", STRING_DATA, 1500},
    {"Functionality_Test_Status", NUMERIC_DATA, 4},
    {"Functionality_Test_Message", STRING_DATA, 500},
};

// Case folding of ASCII letters only: command lines are any user's bytes, and the C
// library's toupper folds other bytes too under a single-byte locale.
inline unsigned char asciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Neither argument may be null; the callers check first.
bool equalsIgnoreCase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (asciiUpper(static_cast<unsigned char>(*a)) != asciiUpper(static_cast<unsigned char>(*b))) return false;
    // At least one text has ended here, so the bytes are equal only when both have. "cat" against
    // "cats" compares the terminator with 's' and gives false.
    return *a == *b;
}

// Plain search from each start position. With text "/usr/bin/java" and sought "BIN/", the match is
// found at offset 5. An empty sought text matches at once, even in an empty text.
bool containsIgnoreCase(const char *text, const char *sought) {
    const size_t n = strlen(sought);
    for (const char *p = text;; ++p) {
        size_t i = 0;
        // The test of p[i] stops the comparison at the end of text, so a sought text longer than
        // the remainder never reads past the terminator.
        while (i < n && p[i] &&
               asciiUpper(static_cast<unsigned char>(p[i])) == asciiUpper(static_cast<unsigned char>(sought[i])))
            ++i;
        if (i == n) return true;
        // Checked after the comparison, so that the empty remainder at the end of text is tried as
        // well before giving up.
        if (!*p) return false;
    }
}

std::string asciiUpperCase(std::string text) {
    for (char &c : text) c = static_cast<char>(asciiUpper(static_cast<unsigned char>(c)));
    return text;
}

// The switch variable of a category: "VEV_" + category + suffix, upper-cased.
const char *switchValue(const char *category, const char *suffix) {
    // Category "web" with suffix "_MONITOR_PROCESS" gives VEV_WEB_MONITOR_PROCESS. The category
    // must not be null, since it is appended to a std::string; both callers test it beforehand.
    const std::string name = asciiUpperCase(std::string("VEV_") + category + suffix);
    return SVC1_GetEnv(name.c_str(), nullptr);
}

// Whether some token of the command line (cut at each single delimiter) equals arg.
bool hasToken(const char *commandLine, const char *delimiters, const char *arg) {
    StringTokenizer tokens(commandLine, delimiters, true);
    // Compares whole tokens, unlike containsIgnoreCase: arg "-x" is not found in "run -xy".
    while (const char *token = tokens.next())
        if (equalsIgnoreCase(token, arg)) return true;
    return false;
}

// Whether the command line holds the token arg followed by the token value; the value
// candidate is never itself taken as an argument.
bool hasArgWithValue(const char *commandLine, const char *arg, const char *value) {
    // With '=' among the delimiters, "-port 80" and "-port=80" yield the same two tokens and match
    // alike.
    StringTokenizer tokens(commandLine, " \t\r\n=", true);
    while (const char *token = tokens.next()) {
        // For arg "-port" and value "80", the line "srv -port=81 -port 80" rejects 81 and goes on
        // to the second pair, which matches. In "-port -port 80" the second "-port" is used up as
        // the candidate of the first, so the result is false.
        if (!equalsIgnoreCase(token, arg)) continue;
        const char *candidate = tokens.next();
        // The argument was the last token, so there is no value left to compare.
        if (!candidate) return false;
        if (equalsIgnoreCase(candidate, value)) return true;
    }
    return false;
}

const char *boolText(bool value) { return value ? "TRUE" : "FALSE"; }

} // namespace

// ---- ProcessListElement ------------------------------------------------------------------

void ProcessListElement::FreeText::operator()(char *text) const { free(text); }

// Copies the texts it needs, so the caller's strings may go away afterwards. A text whose switch
// is off stays null, and therefore is neither expanded nor reported by addPropertyNames.
ProcessListElement::ProcessListElement(const char *applicationComponent, const char *basename, const char *fullName,
                                       bool useFullName, const char *arg, bool useArg, bool useFullArg,
                                       const char *value, bool useArgWithValue, bool includeChildProcesses,
                                       const char *childAppCompName, const char *category)
    : useFullName_(useFullName), useArgWithValue_(useArgWithValue), useFullArg_(useFullArg), useArg_(useArg),
      includeChildProcesses_(includeChildProcesses) {
    // strdup pairs with the free in FreeText; a null text stays null instead of becoming an empty
    // one.
    auto keep = [](const char *text) { return Text(text ? strdup(text) : nullptr); };
    applicationComponent_.configured = keep(applicationComponent);
    basename_.configured = keep(basename);
    if (useFullName) fullName_.configured = keep(fullName);
    if (useArg || useFullArg || useArgWithValue) arg_.configured = keep(arg);
    if (useArgWithValue) value_.configured = keep(value);
    // This name and the category are held as configured only: ${NAME} references in them are not
    // expanded here or by resetListElement.
    childAppCompName_ = keep(childAppCompName);
    category_ = keep(category);
    // Fills the expanded texts. Until this has run, getProcessName returns null and isEqual
    // matches nothing.
    resetListElement();
}

ProcessListElement::~ProcessListElement() = default;

// Starts from the configured text each time, so a changed property takes effect on the next call.
// The previous expansion is freed, which invalidates pointers obtained earlier from
// getApplicationComponent or getProcessName.
void ProcessListElement::expand(KeptText &text) {
    text.expanded.reset(text.configured ? Utilities::substituteEnvVars(text.configured.get(), nullptr, nullptr, true)
                                        : nullptr);
}

void ProcessListElement::resetListElement() {
    for (KeptText *text : {&applicationComponent_, &basename_, &fullName_, &arg_, &value_}) expand(*text);
}

// Reads the configured texts because the expanded ones no longer contain the ${NAME} references.
void ProcessListElement::addPropertyNames(List *list) const {
    for (const KeptText *text : {&basename_, &applicationComponent_, &fullName_, &arg_, &value_})
        if (text->configured) Utilities::addPropertyNames(text->configured.get(), list);
}

// The base name has to match first, then each enabled switch adds a condition, and all enabled
// conditions must hold. The comparisons use the expanded texts.
bool ProcessListElement::isEqual(const char *baseName, const char *fullName, const char *commandLine) const {
    TRC1_FUNCTION();
    const char *procname = basename_.expanded.get();
    if (!procname || !baseName) return false;
    // Tested after expansion, so a property whose value is "*" acts as a wildcard too. It returns
    // before the switches are looked at, so full name and argument conditions have no effect on a
    // wildcard filter.
    if (strcmp(procname, "*") == 0) {
        TRC1(TRC1_DETAIL, "Wildcard found, matching everything");
        return true;
    }
    if (!equalsIgnoreCase(baseName, procname)) return false;
    if (!useFullName_ && !useArg_ && !useArgWithValue_ && !useFullArg_) return true;

    // A switch whose text is missing fails its test.
    const char *sought = fullName_.expanded.get();
    const char *arg = arg_.expanded.get();
    const char *value = value_.expanded.get();
    // A substring test: a configured fragment of the path is enough.
    if (useFullName_ && !(sought && fullName && containsIgnoreCase(fullName, sought))) return false;
    // Also a substring test, which may match in the middle of an argument.
    if (useArg_ && !(arg && commandLine && containsIgnoreCase(commandLine, arg))) return false;
    if (useArgWithValue_ && !(arg && value && commandLine && hasArgWithValue(commandLine, arg, value))) return false;
    // '=' is not a delimiter here, so "-port=80" stays one token. An arg of "-port" fails this
    // test on that line, whereas hasArgWithValue would split it and find the argument.
    if (useFullArg_ && !(arg && commandLine && hasToken(commandLine, " \t\r\n", arg))) return false;
    return true;
}

// ---- AvailabilityList --------------------------------------------------------------------

AvailabilityList *AvailabilityList::getPlatformSpecificAvailabilityList(const char *application, HashMap *) {
    return new UnixAvailabilityList(application);
}

AvailabilityList::AvailabilityList(const char *application)
    : ResultsManager(application, "Availability", VY_AVAILABILITY) {
    TRC1_SCOPE();
    // Metrics are added in table order, and addResult walks the metric cursor in step with its
    // arrays.
    for (const AvailabilityColumn &column : AVAIL_METRICS) {
        auto *metric = new Metric();
        metric->setPortrexName(column.name);
        metric->setMetricName(column.name);
        metric->setRawMetricType(column.type);
        metric->setSize(column.size);
        // Compares addresses, since column is a reference into the table: true for the first
        // entry, the component, and false for the others.
        metric->setIsKey(&column == &AVAIL_METRICS[0]);
        addMetricObject(metric);
    }
}

AvailabilityList::~AvailabilityList() {
    while (firstProcess_) {
        // The successor must be read before the delete, which destroys the link.
        auto *next = static_cast<ProcessListElement *>(firstProcess_->getNextElement());
        delete firstProcess_;
        firstProcess_ = next;
    }
    while (firstTest_) {
        ListElement *next = firstTest_->getNextElement();
        delete static_cast<ApplicationPingListElement *>(firstTest_);
        firstTest_ = next;
    }
    lastProcess_ = nullptr;
    lastTest_ = nullptr;
    // Keeps getOrCreateAvailabilityList from returning a deleted group. The comparison leaves the
    // global alone when some other group is destroyed.
    if (availList == this) availList = nullptr;
}

ListCursor AvailabilityList::getFunctionalityTestCursor() const { return ListCursor(firstTest_); }

// Static, so the parsers can ask before they build a filter or test.
bool AvailabilityList::monitor(const char *category, const char *name) {
    TRC1_FUNCTION();
    if (category) {
        const char *value = switchValue(category, "_MONITOR_AVAILABILITY_ELEMENT");
        // Only the first character counts: "no" and "False" switch monitoring off, while an unset
        // variable, an empty value or "0" leaves it on.
        if (value && (*value == 'n' || *value == 'N' || *value == 'f' || *value == 'F')) {
            TRC1(TRC1_ERROR, "Monitoring for process %s disabled because category %s is disabled", orNullInParens(name),
                 category);
            return false;
        }
    }
    TRC1(TRC1_DETAIL, "Monitoring for process %s enabled", orNullInParens(name));
    return true;
}

void AvailabilityList::addProcess(const char *component, const char *procname, const char *fullname,
                                  bool useFullName, const char *arg, bool useArg, bool useFullArg, const char *value,
                                  bool useArgWithValue, bool includeChildProcesses, const char *childAppCompName,
                                  const char *category) {
    TRC1_SCOPE();
    if (category) {
        // "f" does not switch a process filter off: only "n" does.
        const char *setting = switchValue(category, "_MONITOR_PROCESS");
        if (setting && (*setting == 'n' || *setting == 'N')) {
            TRC1(TRC1_ERROR, "Monitoring for process %s disabled because category %s is disabled", orNullInParens(procname),
                 category);
            return;
        }
    }
    TRC1(TRC1_DETAIL, "Monitoring for process %s enabled", orNullInParens(procname));
    // One check of the trace level skips the whole block of state traces when they are not wanted.
    if (TRC1_ON(TRC1_STATE)) {
        TRC1(TRC1_STATE, "Adding Process Filter:");
        TRC1(TRC1_STATE, "applicationComponent=%s", orNullInParens(component));
        TRC1(TRC1_STATE, "basename=%s", orNullInParens(procname));
        TRC1(TRC1_STATE, "fullName=%s", orNullInParens(fullname));
        TRC1(TRC1_STATE, "arg=%s", orNullInParens(arg));
        TRC1(TRC1_STATE, "useFullName=%s", boolText(useFullName));
        TRC1(TRC1_STATE, "useArg=%s", boolText(useArg));
        TRC1(TRC1_STATE, "useFullArg=%s", boolText(useFullArg));
        TRC1(TRC1_STATE, "value=%s", orNullInParens(value));
        TRC1(TRC1_STATE, "useArgWithValue=%s", boolText(useArgWithValue));
        TRC1(TRC1_STATE, "includeChildProcesses=%s", boolText(includeChildProcesses));
        TRC1(TRC1_STATE, "childAppCompName=%s", orNullInParens(childAppCompName));
        TRC1(TRC1_STATE, "category=%s", orNullInParens(category));
    }
    auto *filter = new ProcessListElement(component, procname, fullname, useFullName, arg, useArg, useFullArg, value,
                                          useArgWithValue, includeChildProcesses, childAppCompName, category);
    // The chain owns the filter from here on; the destructor deletes it.
    chainAppend(firstProcess_, lastProcess_, filter);
}

void AvailabilityList::addFunctionalityTest(ApplicationPingListElement *test) {
    TRC1_SCOPE();
    // A null test is ignored without a trace.
    if (!test) return;
    TRC1(TRC1_STATE, "Adding App Ping Filter:");
    TRC1(TRC1_STATE, "applicationComponent=%s", orNullInParens(test->getApplicationComponent()));
    TRC1(TRC1_STATE, "ScriptName=%s", orNullInParens(test->getScriptName()));
    // The test chain is typed on the base class, so code that walks it casts back to
    // ApplicationPingListElement.
    chainAppend(firstTest_, lastTest_, static_cast<ListElement *>(test));
}

// Places each argument at its column index in one of two parallel arrays, then makes one cell per
// registered metric. The other two overloads end here as well.
void AvailabilityList::addResult(const char *component, const char *name, const char *fullName,
                                 const char *commandLine, int32_t status, int64_t virtualSize,
                                 int32_t pageFaultsPerSec, int64_t workingSetSize, int32_t threadCount,
                                 int32_t privilegedTime, int32_t userTime, int32_t processorTime, int32_t pid,
                                 int32_t type, int32_t testStatus, const char *testMessage) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Availability List pid = %d, virtualSize=%lld, workingSet=%lld", pid,
         static_cast<long long>(virtualSize), static_cast<long long>(workingSetSize));
    // The nulls at numeric columns are placeholders that are not read, because the metric's type
    // chooses the array. A null in a text column is a missing value and becomes "NULL".
    const char *texts[COLUMN_COUNT] = {component, name, nullptr, fullName, nullptr, nullptr, nullptr, nullptr,
                                       nullptr,   nullptr, nullptr, nullptr, nullptr, commandLine, nullptr, testMessage};
    // Zeros at the text columns are placeholders. The divisions truncate: a size of 1536 is stored
    // as 1 and one of 1023 as 0.
    const int64_t numbers[COLUMN_COUNT] = {0,
                                           0,
                                           status,
                                           0,
                                           type,
                                           virtualSize / 1024,
                                           pageFaultsPerSec,
                                           workingSetSize / 1024,
                                           threadCount,
                                           pid,
                                           privilegedTime,
                                           userTime,
                                           processorTime,
                                           0,
                                           testStatus,
                                           0};
    // The unique_ptr holds the row until it is handed over at the end, so an exception while cells
    // are built does not leak it.
    auto row = std::make_unique<ResultInstance>(component ? component : "NULL", COLUMN_COUNT);
    ListCursor columns = getMetricCursor();
    int index = 0;
    // The bound on index keeps the array reads inside sixteen entries even if more metrics were
    // registered than the table holds.
    for (columns.setToFirst(); columns.hasMoreElements() && index < COLUMN_COUNT; columns.setToNext(), ++index) {
        const auto *metric = static_cast<const Metric *>(columns.getCurrentElement());
        ResultMetric *cell;
        if (metric->getRawMetricType() == STRING_DATA) {
            auto text = std::make_unique<UTF8String>();
            text->initFromUTF8String(texts[index] ? texts[index] : "NULL");
            cell = new ResultMetric(metric, std::move(text));
        } else if (index == 5 || index == 7) {
            // The two sizes stay 64-bit, as they can exceed int32_t even after the division:
            // 4398046511104 / 1024 is 4294967296.
            cell = new ResultMetric(metric, numbers[index]);
        } else {
            // The other numbers came in as int32_t parameters or are constants, so narrowing them
            // back loses nothing.
            cell = new ResultMetric(metric, static_cast<int32_t>(numbers[index]));
        }
        cell->setIsKey(metric->getIsKey());
        row->addMetric(cell);
    }
    addResultInstance(row.release());
}

void AvailabilityList::addResult(const char *component, const char *name, const char *fullName,
                                 const char *commandLine, int32_t status, int64_t virtualSize,
                                 int32_t pageFaultsPerSec, int64_t workingSetSize, int32_t threadCount,
                                 int32_t privilegedTime, int32_t userTime, int32_t processorTime, int32_t pid) {
    addResult(component, name, fullName, commandLine, status, virtualSize, pageFaultsPerSec, workingSetSize,
              threadCount, privilegedTime, userTime, processorTime, pid, FILTER_PROCESS, PROCESS_ROW_TEST_STATUS,
              "N/A");
}

void AvailabilityList::addResult(const char *component, const char *command, int32_t status, int32_t returnCode,
                                 const char *message) {
    // The command goes into the Name column and the mapped return code into
    // Functionality_Test_Status.
    addResult(component, command, "N/A", "N/A", status, 0, 0, 0, 0, 0, 0, 0, 0, FILTER_FUNCTIONALITY_TEST,
              returnCode, message);
}

void AvailabilityList::collectAppPingData() {
    TRC1_SCOPE();
    for (ListElement *element = firstTest_; element; element = element->getNextElement()) {
        auto *test = static_cast<ApplicationPingListElement *>(element);
        // Must come before getLastReturnCode and getLastMessage below, which report the run made
        // by this call. Tests are called one after another, so the time spent in each adds to the
        // length of the collection.
        const int result = test->isApplicationAvailable();
        // Translates the test's own result into the Status column: 1 becomes 4, 0 becomes 5, and
        // anything else, such as 2, becomes 3.
        const int32_t status = result == ApplicationPingListElement::AVAILABLE       ? APPLICATION_TEST_PASSED
                               : result == ApplicationPingListElement::NOT_AVAILABLE ? APPLICATION_TEST_FAILED
                                                                                      : APPLICATION_TEST_UNKNOWN;
        addResult(test->getApplicationComponent(), test->getScriptName(), status, test->getLastReturnCode(),
                  test->getLastMessage());
    }
    TRC1(TRC1_STATE, "Availability List is finished gathering App ping data.");
}

void AvailabilityList::printResults() {
    TRC1_SCOPE();
    // Leaves the rows unvisited when the state trace is off.
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for Availability class");
    printResultInstances();
}

void AvailabilityList::reset() {
    TRC1_SCOPE();
    // std::mutex is not recursive, so reset must not be called by a thread that already holds
    // scanLock(), for instance from within a collection. Without the lock, a scan could use an
    // expanded text while expand frees it.
    std::lock_guard<std::mutex> guard(scanLock_);
    ResultsManager::reset();
    for (ProcessListElement *filter = firstProcess_; filter;
         filter = static_cast<ProcessListElement *>(filter->getNextElement()))
        filter->resetListElement();
    for (ListElement *test = firstTest_; test; test = test->getNextElement())
        static_cast<ApplicationPingListElement *>(test)->resetListElement();
}

List *AvailabilityList::getPropertyNames() {
    TRC1_SCOPE();
    List *names = ResultsManager::getPropertyNames();
    // Returning before call_once leaves the flag unused, so a later call that does get a list can
    // still add the names.
    if (!names) return names;
    // Filters appended after this block has run do not contribute their names, so the
    // configuration should be read before the first call. scanLock_ is not taken; the configured
    // texts read here are not rewritten by reset.
    std::call_once(propertyNamesOnce_, [this, names] {
        names->add(strdup("VEV_DP_PING_TIMEOUT"));
        for (ProcessListElement *filter = firstProcess_; filter;
             filter = static_cast<ProcessListElement *>(filter->getNextElement()))
            filter->addPropertyNames(names);
    });
    return names;
}

// ---- the elements ------------------------------------------------------------------------

AvailabilityList *getOrCreateAvailabilityList() {
    TRC1_FUNCTION();
    if (availList) return availList;
    VYClientClassList *list = getGlobalQueryClassList();
    // Assigned before the class list is consulted, so the group exists and can take filters even
    // when there is no list to add it to.
    availList = AvailabilityList::getPlatformSpecificAvailabilityList(applicationName.c_str(), nullptr);
    if (list)
        list->addClientClass(availList);
    else
        TRC1(TRC1_ERROR, "No query-class list for the Availability group");
    return availList;
}

ProcessXMLConfigParser::ProcessXMLConfigParser() { registerXMLConfigParser("process_list", this); }
ProcessXMLConfigParser::~ProcessXMLConfigParser() = default;

void ProcessXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "process") != 0) return;
    const char *component = attributeOf(attributes, "name");
    const char *procname = attributeOf(attributes, "procname");
    // Made before the attributes and switches are checked, so the group exists even if this
    // element ends up skipped or switched off.
    AvailabilityList *group = getOrCreateAvailabilityList();
    if (!component || !procname) {
        TRC1(TRC1_ERROR, "A process element without a %s attribute is skipped (name=%s, procname=%s)",
             component ? "procname" : "name", orNullInParens(component), orNullInParens(procname));
        return;
    }
    const bool useFullName = getBoolean(attributes, "matchfullname");
    const bool useArg = getBoolean(attributes, "matcharg");
    const bool useFullArg = getBoolean(attributes, "matchfullarg");
    const bool useArgWithValue = getBoolean(attributes, "matchargwithvalue");
    const bool children = getBoolean(attributes, "includeChildProcesses");
    const char *category = attributeOf(attributes, "category");
    // The first of two switches, covering filters and tests alike; addProcess then applies the one
    // for processes. A value of "false" stops the filter here but would not do so there.
    if (!AvailabilityList::monitor(category, procname)) return;
    // Optional attributes are passed on even when their switch is off; the ProcessListElement
    // constructor drops those it does not need.
    group->addProcess(component, procname, attributeOf(attributes, "fullname"), useFullName,
                      attributeOf(attributes, "arg"), useArg, useFullArg, attributeOf(attributes, "value"),
                      useArgWithValue, children, attributeOf(attributes, "childApplicationCompName"), category);
}

// Nothing to do: a filter is complete once its start element has been handled, and no state is
// carried between elements.
void ProcessXMLConfigParser::endElement(const char *) {}

AppPingXMLConfigParser::AppPingXMLConfigParser() { registerXMLConfigParser("app_ping_list", this); }
AppPingXMLConfigParser::~AppPingXMLConfigParser() = default;

void AppPingXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "app_ping") == 0) {
        AvailabilityList *group = getOrCreateAvailabilityList();
        // Cleared before any early return, so that the "rc" elements of a skipped or disabled test
        // are ignored rather than attached to the test before it.
        currentTest_ = nullptr;
        const char *component = attributeOf(attributes, "name");
        const char *script = attributeOf(attributes, "script");
        if (!component || !script) {
            TRC1(TRC1_ERROR, "An app_ping element without a %s attribute is skipped (name=%s, script=%s)",
                 component ? "script" : "name", orNullInParens(component), orNullInParens(script));
            return;
        }
        if (!AvailabilityList::monitor(attributeOf(attributes, "category"), script)) return;
        currentTest_ = new ApplicationPingListElement(component, script);
        // The group takes ownership, while currentTest_ remains as a plain pointer for the "rc"
        // elements still to come.
        group->addFunctionalityTest(currentTest_);
        return;
    }
    if (strcmp(name, "rc") == 0) {
        // Reached with null when the preceding "app_ping" was skipped or switched off, or when
        // none has been read in this list.
        if (!currentTest_) {
            TRC1(TRC1_DETAIL, "An rc element without a functionality test is ignored");
            return;
        }
        const char *rc = attributeOf(attributes, "rc");
        const char *msg = attributeOf(attributes, "msg");
        const char *type = attributeOf(attributes, "type");
        if (!rc || !msg || !type) {
            // Names the first absent attribute in the order rc, msg, type, even if several are
            // missing.
            const char *missing = !rc ? "rc" : !msg ? "msg" : "type";
            TRC1(TRC1_ERROR, "An rc element of functionality test %s without a %s attribute is skipped",
                 currentTest_->getApplicationComponent(), missing);
            return;
        }
        // The test takes ownership of the mapping.
        currentTest_->addReturnCode(new ReturnCodeListElement(rc, msg, type));
    }
}

void AppPingXMLConfigParser::endElement(const char *name) {
    // The current test is dropped at the end of the list and not at the end of "app_ping", so "rc"
    // elements are accepted whether they are nested in the test's element or follow it as
    // siblings.
    if (strcmp(name, "app_ping_list") == 0) currentTest_ = nullptr;
}
