/*
 * Collects one row of attributes per running process and builds such process groups from XML
 * configuration. The parser opens a group at a "process" element, adds its metrics and hands the
 * finished group to the global list. A collection takes a snapshot of the process table under a
 * process-wide lock, turns each record with a command line into cells chosen by metric index, and
 * filters the rows. Rates need two collections: samples_ keeps the previous counter values by
 * process id, and samples not refreshed during a walk are purged after it.
 */
#include "processqueryclass.h"

#include "prevresult.h"
#include "proclist.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

// Constructing this global registers it as the handler of "process" elements, so it must exist
// before such configuration is parsed.
ProcXMLConfigParser processXMLParser;

// Divisor for the CPU percentages. It is shared by all groups and subnode copies, and each reset()
// sets it again; it must never be 0.
std::atomic<int32_t> ProcessQueryClass::numcpus_{1};

namespace {

// atoi's reading of a setting (leading blanks, a sign, digits; 0 without a number), held
// within 32 bits instead of overflowing.
int32_t leadingDecimal(const char *text) {
    // strtoll stops at the first non-digit and saturates on overflow, so "12abc" gives 12, "abc"
    // gives 0 and a huge number ends at INT32_MAX.
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Null is stored as an empty string, so the copied names can be compared or printed without a null
// check.
std::unique_ptr<char[]> copyOf(const char *text) { return Metric::copyText(text ? text : ""); }

// Holds a 64-bit value at the nearest 32-bit limit instead of letting it wrap: 3000000000 becomes
// 2147483647.
int32_t clampToInt32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Held around a walk of the process table, so that collections of every process group and
// subnode copy never overlap.
class ProcessLockGuard {
public:
    // The destructor unlocks on every way out of the scope, early returns included. Copying is
    // deleted because a copy would unlock the mutex a second time.
    ProcessLockGuard() { pthread_mutex_lock(&processLock); }
    ~ProcessLockGuard() { pthread_mutex_unlock(&processLock); }
    ProcessLockGuard(const ProcessLockGuard &) = delete;
    ProcessLockGuard &operator=(const ProcessLockGuard &) = delete;
};

} // namespace

// ---- ProcessQueryMetric ------------------------------------------------------------------

ProcessQueryMetric::ProcessQueryMetric(const char *name, const char *index)
    : name_(copyOf(name)), index_(index ? leadingDecimal(index) : 0) {
    // A missing index reads as 0, and so does one without a number. Index 0 is the base name
    // column, so such a metric reports that.
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, " name=%s, index=%s", name ? name : "", index ? index : "");
}

ProcessQueryMetric::~ProcessQueryMetric() = default;

// ---- ProcessQueryClass -------------------------------------------------------------------

int32_t ProcessQueryClass::getOnlineProcessors() {
    // Read once; a failing or zero answer counts as one processor, so the divisor is never 0.
    static const int32_t online = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 1) return 1;
        return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }();
    // The value is fixed at the first call; processors brought online or taken offline later do
    // not change it.
    return online;
}

void ProcessQueryClass::initSharedValues() {
    TRC1_FUNCTION();
    TRC1_ALWAYS("Number of Processors: %d\n", getOnlineProcessors());
}

ProcessQueryClass::ProcessQueryClass(const char *application, const char *attributeGroup,
                                     const char *perfObjectName)
    : ResultsManager(application, attributeGroup, VY_PROCESS), perfObjectName_(copyOf(perfObjectName)) {
    TRC1_SCOPE();
    initSharedValues();
    reset();
}

// A copy takes over the group's name and expected cell count but starts with its own samples, so
// its first rates are 0. The settings are read afresh by reset().
ProcessQueryClass::ProcessQueryClass(const ProcessQueryClass *source, const char *subnodeKey)
    : ResultsManager(source, subnodeKey), perfObjectName_(copyOf(source->perfObjectName_.get())),
      expectedCellCount_(source->expectedCellCount_) {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, " New subnode ProcessQueryClass: %s\n", subnodeKey ? subnodeKey : "");
    reset();
}

ProcessQueryClass::~ProcessQueryClass() = default;

void ProcessQueryClass::printResults() {
    TRC1_SCOPE();
    TRC1(TRC1_STATE, "Instances and Values for Process class");
    printResultInstances();
}

VYClientClass *ProcessQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    TRC1_SCOPE();
    return new ProcessQueryClass(this, subnodeKey);
}

void ProcessQueryClass::completeInit() { TRC1_SCOPE(); }

// Reads the settings from the environment again. Both constructors call it, so a new group or copy
// starts with the values then in force.
void ProcessQueryClass::reset() {
    TRC1_SCOPE();
    ResultsManager::reset();

    const char *limit = SVC1_GetEnv("VEV_PROCESS_COUNT_LIMIT", "NO_LIMIT");
    if (strcmp(limit, "NO_LIMIT") == 0) {
        // The -1 is only a marker for traces here, because returnAll_ already lets every row pass.
        processLimit_.store(-1);
        returnAll_.store(true);
    } else {
        // A text without a number reads as 0 and so turns the collection off. A negative number is
        // never above the process count, so it leaves only the CPU-active rows.
        const int32_t value = leadingDecimal(limit);
        processLimit_.store(value);
        returnAll_.store(false);
        if (value == 0)
            TRC1_ALWAYS("processLimit = 0, no process monitoring will be performed. String value is %s", limit);
        else
            TRC1_ALWAYS("Limiting number of processes to %d by filtering out processes with 0 CPU", value);
        TRC1_ALWAYS("Limiting number of processes to %d", value);
    }

    const char *systemPercent = SVC1_GetEnv("VEV_CPU_USAGE_AS_SYSTEM_PERCENT", "TRUE");
    if (strcmp(systemPercent, "TRUE") == 0) {
        numcpus_.store(1);
        TRC1_ALWAYS("Reporting CPU usage in terms of a CPU (100 == using all of the CPU capacity of a single "
                    "processor/core and the max is num cores * 100)");
    } else {
        numcpus_.store(getOnlineProcessors());
        TRC1_ALWAYS("Reporting CPU usage in terms of the whole system (100 == using the entire system)");
    }
}

List *ProcessQueryClass::getPropertyNames() {
    TRC1_SCOPE();
    List *names = ResultsManager::getPropertyNames();
    if (!names) return names;
    // The once flag keeps repeated calls from appending the two names again. The null check comes
    // first, so a call that got no list does not use up the flag.
    std::call_once(propertyNamesOnce_, [names] {
        names->add(strdup("VEV_PROCESS_COUNT_LIMIT"));
        names->add(strdup("VEV_CPU_USAGE_AS_SYSTEM_PERCENT"));
    });
    return names;
}

// ---- previous samples --------------------------------------------------------------------

PrevResultInstance *ProcessQueryClass::getPrevCpuResultInstance(int32_t pid) { return samples_.record(pid); }

PrevResult *ProcessQueryClass::getPrevCpuResult(int32_t pid, const char *rateName) {
    return samples_.find(pid, rateName);
}

void ProcessQueryClass::addPrevCpuResult(int32_t pid, PrevResult *sample) { samples_.add(pid, sample); }

// Looks up the record and reads the clock for a single value. The collection calls rateOf directly
// instead, with one record and one time for a whole row.
int64_t ProcessQueryClass::getRateAsPercent(int32_t pid, const char *rateName, uint64_t value) {
    return rateOf(samples_.record(pid), pid, rateName, value, queryMonotonicSeconds());
}

// Returns the growth of a counter per second since the last call with this pid and name, and
// stores the new value as the next baseline. For example, 1000 at second 10 and 1600 at second 40
// give 600 / 30 = 20. As each call moves the baseline, a name should be asked for once per
// collection: a second call within the same second returns 0.
int64_t ProcessQueryClass::rateOf(PrevResultInstance *record, int32_t pid, const char *rateName, uint64_t value,
                                  int64_t now) {
    TRC1_FUNCTION();
    PrevResult *sample = nullptr;
    ListCursor samples = record->getPrevResultListCursor();
    for (samples.setToFirst(); samples.hasMoreElements(); samples.setToNext()) {
        auto *candidate = static_cast<PrevResult *>(samples.getCurrentElement());
        const char *name = candidate->getName();
        // Comparing the first letters spares most strcmp calls; this loop runs for each rate of
        // each process.
        if (name[0] == rateName[0] && strcmp(name, rateName) == 0) {
            sample = candidate;
            break;
        }
    }
    // Stays 0 for a first sample, for a counter that went backwards and when no whole second has
    // passed.
    int64_t result = 0;
    if (sample) {
        const uint64_t previous = static_cast<uint64_t>(sample->getValue64());
        // A counter below its previous value belongs to a younger process with the same id.
        if (previous <= value) {
            TRC1(TRC1_DETAIL, "Calculating Rate: %d/%s: metricVal=%lld prevVal=%lld now=%lld prev=%lld\n", pid,
                 rateName, static_cast<long long>(value), static_cast<long long>(previous),
                 static_cast<long long>(now), static_cast<long long>(sample->getTime()));
            // The whole difference, however large: I/O counters move by more than 2 GiB
            // between samples on busy machines.
            const uint64_t difference = value - previous;
            // Both times are whole seconds, so two calls close together can differ by 0, which
            // must not become a divisor.
            const int64_t elapsed = now - sample->getTime();
            if (elapsed > 0) {
                const uint64_t perSecond = difference / static_cast<uint64_t>(elapsed);
                // An unsigned rate above INT64_MAX would turn negative in the result, so it is
                // capped.
                result = perSecond > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(perSecond);
            }
        }
    } else {
        // The new sample has no value yet; the common code below fills it, just as it refreshes an
        // existing one.
        sample = new PrevResult(rateName);
        record->addPrevResult(sample);
    }
    TRC1(TRC1_DETAIL, "Saving Previous: %d/%s: time=%lld, val=%lld\n", pid, rateName, static_cast<long long>(now),
         static_cast<long long>(value));
    sample->setTime(now);
    // The counter is stored signed and cast back to unsigned when read above, which returns the
    // same 64 bits.
    sample->setValue(static_cast<int64_t>(value));
    return result;
}

void ProcessQueryClass::purgePreviousCpuResults() {
    TRC1_FUNCTION();
    // The first sample ("systemTime") is refreshed for every process seen with a command
    // line; an older one means the process was not seen.
    samples_.purge(trc1_fn_, collectionStart_);
}

// ---- collection --------------------------------------------------------------------------

namespace {

// What one process contributes to its cells besides the snapshot record.
struct ProcessValues {
    // The three text pointers are borrowed from the snapshot record and the collection's name
    // buffer, so they hold only while their row is being built.
    const char *commandLine;
    const char *fullName;
    const char *baseName;
    int64_t systemPercent;
    int64_t userPercent;
    int64_t totalPercent;
    int32_t elapsed;      // seconds since the process started
    time_t startTime;     // wall-clock start
};

} // namespace

// The fields are padded with blanks, not zeros: 93784 seconds is 1 day, 2 hours, 3 minutes and 4
// seconds, written as "  1d 2: 3: 4".
void ProcessQueryClass::formatElapsed(int32_t elapsed, char *text, size_t size) {
    TRC1_FUNCTION();
    const int32_t seconds = elapsed % 60;
    const int32_t minutes = (elapsed / 60) % 60;
    const int32_t hours = (elapsed / 3600) % 24;
    const int32_t days = elapsed / 86400;
    char full[64];
    snprintf(full, sizeof full, "%3dd%2d:%2d:%2d", days, hours, minutes, seconds);
    // Cuts the text to 12 characters, the exact width of the format for up to 999 days.
    snprintf(text, size, "%.12s", full);
    TRC1(TRC1_DETAIL, "elapsed time string %s, %d, %d, %d, %d = %d", text, days, hours, minutes, seconds, elapsed);
}

// Writes local time as a 16-character stamp: years since 1900 in three digits, then month, day,
// hour, minute and second in two each, then "000" for the milliseconds. 7 March 2024, 09:05:02
// becomes 1240307090502000.
void ProcessQueryClass::formatStartTime(time_t start, char *text, size_t size) {
    TRC1_FUNCTION();
    struct tm local {};
    // If the conversion fails, the zeroed fields are printed instead of undefined ones, which
    // gives 0000100000000000.
    if (!localtime_r(&start, &local)) local = tm{};
    snprintf(text, size, "%3.3d%2.2d%2.2d%2.2d%2.2d%2.2d000", local.tm_year, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    TRC1(TRC1_DETAIL, "Setting Start Time  to %s", text);
}

ProcList::Files ProcessQueryClass::filesForColumns() {
    // stat and cmdline give the pid, the parent, the times, the faults, the thread count, the
    // virtual size and the command line; statm the resident size (stat's lags behind it); io
    // the storage counters; status nothing else.
    ProcList::Files files;
    // The optional files start switched off and are turned on by the columns that need them, which
    // spares reading them for every process.
    files.statm = false;
    files.status = false;
    files.io = false;
    ListCursor metrics = getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        auto *column = dynamic_cast<ProcessQueryMetric *>(static_cast<Metric *>(metrics.getCurrentElement()));
        if (!column) continue;
        // A new column that draws on statm or io must be added to this switch, or its file is not
        // asked for unless another column does so.
        switch (column->getIndex()) {
        case 14: // resident size
            files.statm = true;
            break;
        case 11: // storage I/O rates
        case 21:
        case 22:
            files.io = true;
            break;
        default:
            break;
        }
    }
    return files;
}

// Runs in a fixed order: settings, lock, snapshot, column list, rows, purge. The lock is held
// until the method returns.
void ProcessQueryClass::internalCollectData(const char *) {
    TRC1_SCOPE();
    // Both settings are read once, so a reset() during the walk cannot change the filter between
    // two rows.
    const bool returnAll = returnAll_.load();
    const int32_t processLimit = processLimit_.load();
    if (!returnAll && processLimit == 0) {
        // A limit of 0 ends here, before the lock is taken or the process table is read. The
        // samples stay as they are.
        setErrorCode(NO_INSTANCES_RETURNED);
        return;
    }

    ProcessLockGuard processGuard;
    // One pair of buffers serves all rows. The nothrow form returns null on failure, which the
    // check below turns into a traced return without rows.
    std::unique_ptr<char[]> commandBuffer(new (std::nothrow) char[32768]);
    std::unique_ptr<char[]> nameBuffer(new (std::nothrow) char[1024]);
    if (!commandBuffer || !nameBuffer) {
        TRC1(TRC1_ERROR, "Cannot allocate the buffers of a process collection");
        return;
    }

    ProcList snapshot(filesForColumns());
    const uint64_t secondsSinceBoot = snapshot.getSecondsSinceBoot();
    // Taken before the first row, so the samples refreshed in this walk are never older than this
    // mark, by which the purge tells the processes that were not seen.
    collectionStart_ = queryMonotonicSeconds();
    // One wall time serves all rows, so start times are worked out from the same moment.
    collectionStartWall_ = static_cast<time_t>(queryClock().wallTime().tv_sec);
    snapshot.resetCursor();
    const int32_t processCount = snapshot.getCount();
    int32_t rowsReturned = 0;

    // The collected attributes and their indexes, sorted out once for every row.
    struct Column {
        // Holds the results of the cast and the type queries, so they are not repeated for each
        // process. The pointers refer to metrics owned elsewhere.
        Metric *metric;
        const ProcessQueryMetric *process;
        int32_t index;
        bool isText;
    };
    std::vector<Column> columns;
    {
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
            auto *metric = static_cast<Metric *>(metrics.getCurrentElement());
            const auto *processMetric = dynamic_cast<const ProcessQueryMetric *>(metric);
            if (!processMetric) continue; // declared without an index: nothing to report
            columns.push_back({metric, processMetric, processMetric->getIndex(), metric->getRawMetricType() == STRING_DATA});
        }
    }

    while (procstat *record = snapshot.getNextEntry()) {
        // Starts at 1 so that a group without the total CPU column (index 8) passes the filter
        // below; only that column replaces it.
        int64_t cpuActivity = 1;
        TRC1(TRC1_STATE, "Looking at process - cmd=%s, cmdline=%s", record->name, record->shortCommandLine().c_str());
        // The record's own command line (at most 32767 bytes, as getCommandLine gives it),
        // without a copy; getCommandLine only when its trace is asked for.
        const char *commandLine = !record->hasCommandLine  ? nullptr
                                  : TRC1_ON(TRC1_STATE) ? getCommandLine(record, commandBuffer.get())
                                                        : record->commandLine.c_str();
        if (!commandLine) continue; // kernel threads and exiting processes
        // The name buffer is reused for each process, so fullName is valid only until the next
        // record is handled.
        const char *fullName = getFullName(commandLine, nameBuffer.get());
        const char *baseName = getBaseName(fullName);
        TRC1(TRC1_STATE, "Base name = %s\n", baseName);
        TRC1(TRC1_STATE, "Full name = %s\n", fullName);
        TRC1(TRC1_STATE, "Command   = %s\n", commandLine);

        // Owned here until the filter accepts it; a row that is filtered out is freed at the end
        // of the loop pass.
        auto row = std::make_unique<ResultInstance>("", expectedCellCount_);
        const int32_t pid = record->pid;
        ProcessValues values{};
        values.commandLine = commandLine;
        values.fullName = fullName;
        values.baseName = baseName;
        // CPU times in hundredths of a second, so that a rate of 100 is one busy processor.
        PrevResultInstance *samples = samples_.record(pid);
        // One time for all rates of the row, so they cover the same interval.
        const int64_t now = queryMonotonicSeconds();
        // With hertz at 100, a process that gained 1500 ticks in 30 seconds has a rate of 50, half
        // a processor; with numcpus_ at 4 the result is 12. The three CPU rates are worked out for
        // every row, whichever columns exist, because "systemTime" is also the sample the purge
        // relies on.
        values.systemPercent = rateOf(samples, pid, "systemTime", record->stime * 100 / hertz, now) / numcpus_.load();
        values.userPercent = rateOf(samples, pid, "userTime", record->utime * 100 / hertz, now) / numcpus_.load();
        values.totalPercent =
            rateOf(samples, pid, "cpuTime", (record->utime + record->stime) * 100 / hertz, now) / numcpus_.load();
        // Whole seconds from boot to the process start. With hertz at 100, a start at tick 450000
        // is second 4500, so at an uptime of 5000 the process is 500 seconds old.
        const int32_t startSeconds = static_cast<int32_t>(record->starttime / hertz);
        // A process that started after the snapshot read the uptime would otherwise show a
        // negative age.
        const int64_t age = static_cast<int64_t>(secondsSinceBoot) - startSeconds;
        values.elapsed = age < 0 ? 0 : clampToInt32(age);
        values.startTime = collectionStartWall_ - values.elapsed;

        for (const Column &column : columns) {
            Metric *metric = column.metric;
            const ProcessQueryMetric *processMetric = column.process;
            ResultMetric *cell = nullptr;
            const int32_t index = column.index;
            const bool isText = column.isText;
            // Every case, default included, creates a cell, so addMetric below never gets null. A
            // new case must do the same.
            switch (index) {
            case 0: cell = new ResultMetric(metric, values.baseName); break;
            case 1: cell = new ResultMetric(metric, values.fullName); break;
            case 2: cell = new ResultMetric(metric, values.commandLine); break;
            case 3: cell = new ResultMetric(metric, static_cast<int32_t>(record->pid)); break;
            case 4: cell = new ResultMetric(metric, static_cast<int32_t>(record->ppid)); break;
            case 5: {
                // The size in bytes in 32 bits, as the attribute has always reported it.
                const uint32_t low = static_cast<uint32_t>(record->vmSize * 1024u);
                cell = new ResultMetric(metric, static_cast<int32_t>(low));
                break;
            }
            case 6: cell = new ResultMetric(metric, static_cast<uint64_t>(record->vmSize)); break;
            case 7: cell = new ResultMetric(metric, static_cast<uint64_t>(record->size)); break;
            case 8:
                // Also feeds the row filter, with the value as it was before clamping.
                cpuActivity = values.totalPercent;
                cell = new ResultMetric(metric, clampToInt32(values.totalPercent));
                break;
            case 9: cell = new ResultMetric(metric, static_cast<uint64_t>(values.userPercent)); break;
            case 10: cell = new ResultMetric(metric, clampToInt32(values.systemPercent)); break;
            // The I/O and fault rates are computed only when their column is declared. "totalIO",
            // "readIO" and "writeIO" keep separate samples, so these columns do not disturb each
            // other's baseline.
            case 11:
                cell = new ResultMetric(
                    metric, static_cast<uint64_t>(rateOf(samples, pid, "totalIO", record->readBytes + record->writeBytes, now)));
                break;
            // Counts major faults only, those that had to be served from storage.
            case 12:
                cell = new ResultMetric(metric, static_cast<uint64_t>(rateOf(samples, pid, "page_faults", record->majflt, now)));
                break;
            case 13: cell = new ResultMetric(metric, static_cast<uint64_t>(record->threads)); break;
            case 14: cell = new ResultMetric(metric, static_cast<uint64_t>(record->vmRSS)); break;
            case 15: {
                TRC1_ALWAYS("Setting FD Count to 0!!!!!!!");
                cell = new ResultMetric(metric, uint64_t{0});
                break;
            }
            case 20: {
                TRC1_ALWAYS("Setting private bytes to 0!!!!!!!");
                cell = new ResultMetric(metric, uint64_t{0});
                break;
            }
            case 21:
                cell = new ResultMetric(metric, static_cast<uint64_t>(rateOf(samples, pid, "readIO", record->readBytes, now)));
                break;
            case 22:
                cell = new ResultMetric(metric, static_cast<uint64_t>(rateOf(samples, pid, "writeIO", record->writeBytes, now)));
                break;
            case 23: {
                // Room for the 12 characters of formatElapsed and the terminator.
                char text[16];
                formatElapsed(values.elapsed, text, sizeof text);
                cell = new ResultMetric(metric, static_cast<const char *>(text));
                break;
            }
            case 24: cell = new ResultMetric(metric, static_cast<uint64_t>(values.elapsed)); break;
            case 25: {
                char text[40];
                formatStartTime(values.startTime, text, sizeof text);
                cell = new ResultMetric(metric, static_cast<const char *>(text));
                break;
            }
            // Linux has no zones, projects or workloads of this kind, so the column gets a fixed
            // filler that matches its declared type.
            case 26:
            case 27:
            case 28:
            case 29:
                TRC1(TRC1_DETAIL, "Setting Zone/project/workload values on Linux");
                cell = isText ? new ResultMetric(metric, "NOT_AVAILABLE") : new ResultMetric(metric, int32_t{0});
                break;
            // An index without a case, such as 16 to 19, still gets a filler cell of the column's
            // type, so the row keeps a cell for each column.
            default:
                TRC1_ALWAYS("Process metric %s, index %d does not exist", processMetric->getName(), index);
                cell = isText ? new ResultMetric(metric, "NOT_COLLECTED") : new ResultMetric(metric, int32_t{0});
                break;
            }
            row->addMetric(cell);
        }

        TRC1(TRC1_DETAIL, "about to filter - returnAll=%s, processLimit=%d, count=%d, cpu=%lld",
             returnAll ? "true" : "false", processLimit, processCount, static_cast<long long>(cpuActivity));
        // The limit never cuts rows off: it switches between every process and the CPU-active ones.
        if (returnAll || processLimit > processCount || cpuActivity > 0) {
            addResultInstance(row.release());
            ++rowsReturned;
        }
    }

    // Must follow the walk: before it, the samples of processes still running would look outdated
    // and be dropped, and their rates would restart at 0.
    purgePreviousCpuResults();
    // A collection that returns rows again ends an earlier "no instances" state.
    if (rowsReturned > 0 && getErrorCode() == NO_INSTANCES_RETURNED) setErrorCode(OBJECT_ACTIVE);
}

// ---- the "process" element ---------------------------------------------------------------

ProcXMLConfigParser::ProcXMLConfigParser() { registerXMLConfigParser("process", this); }

ProcXMLConfigParser::~ProcXMLConfigParser() = default;

// Builds the group in current_ across calls: a "process" element begins it, and the "metric"
// elements that follow add to it until endElement. Other element names are ignored.
void ProcXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "process") == 0) {
        const char *tagged = attributeOf(attributes, "ag");
        TRC1(TRC1_DETAIL, "process tag - %s", tagged ? tagged : "");
        const char *group =
            newGroupName(attributes, "process", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        // Without a group name no group is begun, and current_ is left as it was.
        if (!group) return;
        const char *perfName = attributeOf(attributes, "name");
        if (!perfName) {
            TRC1(TRC1_ERROR, "Process element %s has no name attribute; its group name is used", group);
            perfName = group;
        }
        // Replaces a group still held in current_, which is destroyed with its metrics unfinished.
        current_ = std::make_unique<ProcessQueryClass>(attributeOf(attributes, "app"), group, perfName);
        return;
    }
    if (strcmp(name, "metric") == 0) {
        const char *metricName = attributeOf(attributes, "name");
        const char *index = attributeOf(attributes, "index");
        TRC1(TRC1_DETAIL, "metric tag - name=%s, index=%s", metricName ? metricName : "", index ? index : "");
        // A metric outside an open process group has nowhere to go and is dropped.
        if (!current_) return;
        if (!metricName)
            TRC1(TRC1_ERROR, "A metric element of process group %s has no name", current_->getAttributeGroup());
        // The index decides the type: only a ProcessQueryMetric is recognised by the collection's
        // cast and gets a cell. A metric without an index is still kept in the group's list.
        if (index) {
            auto *metric = new ProcessQueryMetric(metricName, index);
            // Must come before isDerived() is asked, as it applies the element's attributes to the
            // metric.
            XMLConfigParser::initializeMetric(metric, attributes);
            // Derived attributes produce no cell here: only collected ones are expected.
            if (!metric->isDerived()) current_->incrementExpectedCellCount();
            current_->addMetricObject(metric);
        } else {
            auto *metric = new Metric();
            XMLConfigParser::initializeMetric(metric, attributes);
            current_->addMetricObject(metric);
        }
    }
}

// Ends of other elements, such as "metric", leave the group open. An end without an open group
// does nothing.
void ProcXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "process") != 0 || !current_) return;
    // Called before the handover, because current_ gives up the group in the next statement.
    current_->completeInit();
    addToGlobalQueryClassList(std::move(current_), "process", trc1_fn_);
}
