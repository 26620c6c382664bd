/*
 * Turns a snapshot of the process table into availability rows, with CPU use worked out as a rate
 * between collections. A collection holds the scan lock, walks the snapshot once per filter, then
 * once more for children if a filter recorded parents. Each row sends three counters through
 * getRateAsPercent, which reads the stored sample and then replaces it. The purge has to follow
 * the last row, because it tells stale samples from fresh ones by the time the scan began.
 */
#include "unixavailabilitylist.h"

#include "prevresult.h"
#include "processqueryclass.h"
#include "proclist.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kCommandBufferSize = 32768;
constexpr int kNameBufferSize = 1024;

// The nothrow form gives null instead of an exception, so callers must test the result; the
// failure is already traced here.
std::unique_ptr<char[]> allocateBuffer(TRC1_Descriptor &trc1_fn_, int size, const char *what) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!buffer) TRC1(TRC1_ERROR, "can't allocate memory for command %s buffer, numBytes=%d", what, size);
    return buffer;
}

} // namespace

int32_t UnixAvailabilityList::getNumCpus() { return ProcessQueryClass::getOnlineProcessors(); }

UnixAvailabilityList::UnixAvailabilityList(const char *application) : AvailabilityList(application) {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "Number of Processors: %d\n", getNumCpus());
}

UnixAvailabilityList::~UnixAvailabilityList() {
    clearResultSet();
    parents_.clear();
}

void UnixAvailabilityList::internalCollectData(const char *) {
    TRC1_SCOPE();
    std::lock_guard<std::mutex> guard(scanLock());
    collectAppPingData();
    // Without process filters no snapshot is taken and no samples are purged.
    if (hasProcessFilters()) processInfo();
}

void UnixAvailabilityList::processInfo() {
    TRC1_SCOPE();
    ProcList snapshot(ProcList::ALL_FILES, procRoot_);
    processInfo(snapshot);
}

void UnixAvailabilityList::processInfo(ProcList &snapshot) {
    TRC1_SCOPE();
    std::unique_ptr<char[]> commandBuffer = allocateBuffer(trc1_fn_, kCommandBufferSize, "line");
    if (!commandBuffer) return;
    std::unique_ptr<char[]> nameBuffer = allocateBuffer(trc1_fn_, kNameBufferSize, "name");
    if (!nameBuffer) return;

    // Taken before the first row, so samples saved during this scan are not older than it; the
    // purge depends on that.
    scanStart_ = queryMonotonicSeconds();

    for (ListCursor filters = getProcessListCursor(); filters.hasMoreElements(); filters.setToNext()) {
        auto *filter = static_cast<ProcessListElement *>(filters.getCurrentElement());
        filter->matched = false;
        // The filters share one snapshot, so each has to start again from its first entry.
        snapshot.resetCursor();
        while (procstat *entry = snapshot.getNextEntry()) {
            // Processes without a command line (kernel threads) never match, not even "*".
            const char *commandLine = getCommandLine(entry, commandBuffer.get());
            if (!commandLine) continue;
            const char *fullName = getFullName(commandLine, nameBuffer.get());
            const char *baseName = getBaseName(fullName);
            if (!filter->isEqual(baseName, fullName, commandLine)) continue;
            filter->matched = true;
            generateRow(entry, filter->getApplicationComponent(), filter->getProcessName());
            if (filter->shouldIncludeChildProcesses()) {
                TRC1(TRC1_DETAIL, "Adding pid %d to parent pids.", entry->pid);
                const char *child = filter->getChildApplicationCompName();
                // Without a component name of its own, a child is filed under its parent's: "Web"
                // gives "Subprocess of Web".
                std::string component =
                    child ? std::string(child) : std::string("Subprocess of ") + filter->getApplicationComponent();
                TRC1(TRC1_DETAIL, "Adding parent pid %d with child application component %s", entry->pid,
                     component.c_str());
                // The last filter that matched a process decides its children's component.
                parents_[entry->pid] = std::move(component);
            }
        }
        if (!filter->matched) {
            TRC1(TRC1_DETAIL, "Process %s of application component %s is down (NO match was found)",
                 filter->getProcessName(), filter->getApplicationComponent());
            addResult(filter->getApplicationComponent(), filter->getProcessName(), "N/A", "N/A",
                      APPLICATION_NOT_RUNNING, 0, 0, 0, 0, 0, 0, 0, 0);
        }
    }

    // Direct children only: a recorded parent is never reported as somebody's child.
    if (!parents_.empty()) {
        snapshot.resetCursor();
        while (procstat *entry = snapshot.getNextEntry()) {
            // Nothing is added to parents_ in this pass, which keeps it to one level. If 100 is
            // recorded, 200 is its child and 300 is the child of 200, then 200 gets a row and 300
            // does not.
            auto parent = parents_.find(entry->ppid);
            if (parent == parents_.end() || parents_.count(entry->pid)) continue;
            // Named from the entry rather than the command line, so a child that has no command
            // line still gets a row.
            const char *baseName = getBaseName(getFullName(entry->name, nameBuffer.get()));
            TRC1(TRC1_DETAIL, "Found child process %s with pid %d to parent %d, baseName=%s", entry->name, entry->pid,
                 entry->ppid, baseName);
            generateRow(entry, parent->second.c_str(), baseName);
        }
    }

    // Children's rows need their earlier samples too, so purging before the second pass would
    // reset their rates to 0.
    purgePreviousCpuResults();
    parents_.clear();
}

void UnixAvailabilityList::generateRow(procstat *entry, const char *component, const char *name) {
    TRC1_FUNCTION();
    const int32_t pid = entry->pid;
    // Ticks become hundredths of a CPU second, so their growth per second is a percentage of one
    // processor. A gain of 300 ticks in 2 seconds is a rate of 150, and on 4 processors the row
    // shows 150 / 4 = 37.
    const uint64_t system = entry->stime * 100 / hertz;
    const uint64_t user = entry->utime * 100 / hertz;
    // The total has its own sample and its own rounding, so it can exceed the sum of the two
    // parts. On 4 processors, gains of 3 and 1 in one second give 0 and 0, but a total of 1.
    const uint64_t total = (entry->utime + entry->stime) * 100 / hertz;
    const int32_t cpus = getNumCpus();
    const int32_t privileged = getRateAsPercent(pid, "systemTime", system) / cpus;
    const int32_t userMode = getRateAsPercent(pid, "userTime", user) / cpus;
    const int32_t processor = getRateAsPercent(pid, "cpuTime", total) / cpus;
    const int32_t threads = static_cast<int32_t>(entry->threads);
    if (TRC1_ON(TRC1_STATE)) {
        TRC1(TRC1_STATE, "*** sampled metrics ****");
        TRC1(TRC1_STATE, "pid=%d vmSize=%llu vmRSS=%llu threads=%d utime=%llu stime=%llu", pid,
             static_cast<unsigned long long>(entry->vmSize), static_cast<unsigned long long>(entry->vmRSS), threads,
             static_cast<unsigned long long>(entry->utime), static_cast<unsigned long long>(entry->stime));
        TRC1(TRC1_STATE, "*** assigned metrics ****");
        TRC1(TRC1_STATE, "system=%d user=%d total=%d", privileged, userMode, processor);
    }

    // The snapshot's own texts: the ones the process was matched on.
    std::unique_ptr<char[]> commandBuffer = allocateBuffer(trc1_fn_, kCommandBufferSize, "line");
    // Separate from the scan's buffers, because a child's name may point into the caller's name
    // buffer and must last until addResult.
    std::unique_ptr<char[]> nameBuffer = allocateBuffer(trc1_fn_, kNameBufferSize, "name");
    // If a buffer can't be had, the row still goes out with null texts, so its metrics are kept.
    const char *commandLine = commandBuffer ? getCommandLine(entry, commandBuffer.get()) : nullptr;
    const char *fullName = commandLine && nameBuffer ? getFullName(commandLine, nameBuffer.get()) : nullptr;
    addResult(component, name, fullName, commandLine, APPLICATION_RUNNING, static_cast<int64_t>(entry->vmSize), 0,
              static_cast<int64_t>(entry->vmRSS), threads, privileged, userMode, processor, pid);
}

// ---- previous samples --------------------------------------------------------------------

PrevResultInstance *UnixAvailabilityList::getPrevCpuResultInstance(int32_t pid) { return samples_.record(pid); }

PrevResult *UnixAvailabilityList::getPrevCpuResult(int32_t pid, const char *rateName) {
    return samples_.find(pid, rateName);
}

void UnixAvailabilityList::addPrevCpuResult(int32_t pid, PrevResult *sample) { samples_.add(pid, sample); }

// Reads the old sample, works out the rate in whole units, then stores the new value whatever the
// outcome. The result is for one processor; generateRow divides it by their number.
int32_t UnixAvailabilityList::getRateAsPercent(int32_t pid, const char *rateName, uint64_t value) {
    TRC1_FUNCTION();
    PrevResult *sample = samples_.find(pid, rateName);
    const int64_t now = queryMonotonicSeconds();
    int32_t result = 0;
    if (sample) {
        const uint64_t previous = static_cast<uint64_t>(sample->getValue64());
        TRC1(TRC1_DETAIL, "Calculating Rate: %d/%s: metricVal=%lld prevVal=%lld now=%lld prev=%lld\n", pid, rateName,
             static_cast<long long>(value), static_cast<long long>(previous), static_cast<long long>(now),
             static_cast<long long>(sample->getTime()));
        // A counter below its previous value belongs to a younger process with the same id.
        if (previous <= value) {
            uint64_t difference = value - previous;
            // Capped so that the quotient fits the 32-bit result even when only one second has
            // passed.
            if (difference > static_cast<uint64_t>(INT32_MAX)) difference = INT32_MAX;
            const int64_t elapsed = now - sample->getTime();
            // Times are whole seconds, so two samples within the same second leave the result at 0
            // instead of dividing by zero.
            if (elapsed > 0) result = static_cast<int32_t>(static_cast<int64_t>(difference) / elapsed);
        }
    }
    // Saved even when no rate came out, so a first sample or a counter that went backwards becomes
    // the base for the next collection.
    samples_.save(trc1_fn_, pid, rateName, sample, now, value);
    return result;
}

void UnixAvailabilityList::purgePreviousCpuResults() {
    TRC1_FUNCTION();
    samples_.purge(trc1_fn_, scanStart_);
}
