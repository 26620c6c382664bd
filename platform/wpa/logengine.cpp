// The log engine's WPAP_ entry points, its engines and tables.
#include "logengine.h"
#include "logengineremote.h"
#include "logenginetrace.h"
#include "wpaexport.h"
#include "wpathread.h"
#include "ywn_files.h"

#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

namespace wpalog_engine {

// ---- threads -------------------------------------------------------------------------------

namespace {

// Owns the work from its first line: the function object, and with it any table or source captured
// by shared pointer, is released on this thread after the work has returned.
void runEngineWork(void *raw) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()> *>(raw));
    // A thread starts with its creator's name (an agent's pool worker): engine threads say
    // whose they are.
    pthread_setname_np(pthread_self(), "wpa-log");
    (*work)();
}

} // namespace

// Runs the work on a new thread and returns false when none could be started. The work has not run
// then and is destroyed here, so the caller may report the failure and go on.
bool startEngineThread(std::function<void()> work) {
    auto *held = new std::function<void()>(std::move(work));
    if (wpa_internal::startSignalBlockedThread(runEngineWork, held, true, nullptr) != 0) {
        // No thread took the object over, so it is still this function's to free. After a
        // successful start it must not be touched here: the thread may already have deleted it.
        delete held;
        return false;
    }
    return true;
}

// ---- sources -------------------------------------------------------------------------------

Source::Source(const wpalog::SourceSpec &spec, std::string path, int32_t fileType, bool presentAtLoad,
               bool countsForReadiness, std::shared_ptr<RemoteSession> remoteSession)
    : spec_(spec), path_(std::move(path)), presentAtLoad_(presentAtLoad), countsForReadiness_(countsForReadiness),
      remoteSession_(std::move(remoteSession)) {
    // No lock is taken, as no other thread can know the source yet. A remote file counts as
    // offline until something updates its figures.
    figures_.fileType = fileType;
    if (fileType == kFileTypeRemote) figures_.fileStatus = kFileStatusRemoteOffline;
}

// Returns a copy, so a caller sees figures that belong together and holds no lock while it uses
// them.
SourceFigures Source::figures() const {
    std::lock_guard<std::mutex> lock(figuresMutex_);
    return figures_;
}

// The change runs with figuresMutex_ held, which makes several fields change as one. It must not
// call figures() or updateFigures() on the same source: the mutex is not recursive and the thread
// would block on itself.
void Source::updateFigures(const std::function<void(SourceFigures &)> &change) {
    std::lock_guard<std::mutex> lock(figuresMutex_);
    change(figures_);
}

// ---- positions -----------------------------------------------------------------------------

namespace {

// How long a reader waits for the reader of an ending table to let its file go: it ends on its
// own at once unless a callback in flight holds it.
constexpr std::chrono::seconds kHandOverWait{5};
// Files let go and not taken again that a book keeps (rotated files no name leads to).
constexpr size_t kMostIdlePlaces = 256;
// Prints of truncated files a book keeps (for their copies).
constexpr size_t kMostTruncatedPrints = 256;

// Books are kept by table name and outlive the tables, which is how a table flushed and loaded
// again under the same name goes on where its readers stopped.
struct PositionRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PositionBook>> books;
};

// Never destroyed: engine threads may outlive the host's static destructors.
PositionRegistry &positionRegistry() {
    static PositionRegistry *registry = new PositionRegistry;
    return *registry;
}

} // namespace

std::shared_ptr<PositionBook> positionBookOf(const std::string &tableName) {
    PositionRegistry &registry = positionRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The index operator adds an empty entry for a new name, which the next line fills while the
    // lock is still held. Two tables of one name therefore share one book, also across engines.
    std::shared_ptr<PositionBook> &book = registry.books[tableName];
    if (!book) book = std::make_shared<PositionBook>();
    return book;
}

// Takes the book out of the registry only. A table still loaded holds its own pointer and goes on
// with the old book; the next table constructed under the name starts with an empty one.
void forgetPositions(const std::string &tableName) {
    PositionRegistry &registry = positionRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.books.erase(tableName);
}

// Decides where a reader starts in a file and records it as the file's owner. A known file gives
// Resume with an offset, an unknown one Fresh, or Replaced when its path and pattern were known
// with another file. Busy tells that someone else holds it. The wait for an ending table may block
// the caller for up to kHandOverWait.
PositionBook::Claimed PositionBook::claim(const void *reader, const std::shared_ptr<Table> &table,
                                          const std::string &path, const std::string &pattern, dev_t device,
                                          ino_t inode, int64_t size) {
    WPALOG_TRACE_FUNCTION();
    std::unique_lock<std::mutex> lock(mutex_);
    // A named file is its path's; a pattern source's file is the pattern's under any name.
    auto sameFile = [&](const Place &place) {
        return place.device == device && place.inode == inode && place.pattern == pattern &&
               (!pattern.empty() || place.path == path);
    };
    auto found = std::find_if(places_.begin(), places_.end(), sameFile);
    if (found != places_.end() && found->owner && found->owner != reader) {
        // The owner's table is held weakly. A null result means that the table has been destroyed,
        // which is handled like one that is ending.
        std::shared_ptr<Table> holder = found->ownerTable.lock();
        if (holder && !holder->ending()) {
            // Another source of the table names the same file: it reads it too, unrecorded.
            if (pattern.empty()) return {Claim::Fresh, 0, false};
            // Remembered until the next release, whose result then tells the releasing reader that
            // a claim was turned away.
            waited_ = true;
            return {Claim::Busy, 0, false};
        }
        // The reader of a flushed or stopped table: it lets go as it ends.
        const bool released = changed_.wait_for(lock, kHandOverWait, [&] {
            // The search is repeated at each wake-up, because the lock is given up while waiting:
            // places may be added or erased meanwhile, which makes the old iterator invalid.
            found = std::find_if(places_.begin(), places_.end(), sameFile);
            return found == places_.end() || !found->owner || table->ending();
        });
        // The claiming table is itself ending, so it has no more use for the file. Taking it over
        // now would only take the place from the reader that still holds it.
        if (found != places_.end() && found->owner && table->ending()) return {Claim::Busy, 0, false};
        if (!released && found != places_.end())
            WPALOG_ERROR("table %s: the reader of an ended table still holds %s: taken over at offset %lld",
                         table->name().c_str(), path.c_str(), static_cast<long long>(found->offset));
    }
    if (found != places_.end()) {
        // Overwriting the owner also shuts out a reader that was too slow: its later release finds
        // no place under its address, returns false and cannot overwrite the new owner's offset.
        found->owner = reader;
        found->ownerTable = table;
        // A pattern source's file may have been renamed since it was let go, so the place takes
        // the name the file has now.
        found->path = path;
        found->pattern = pattern;
        // Left at offset 500, a file of 800 bytes is read on from 500 and one of exactly 500 bytes
        // waits there for more. One of 300 bytes must have been cut, so it starts at 0.
        const int64_t offset = size >= found->offset ? found->offset : 0; // shorter: truncated
        if (offset == 0 && found->offset > 0)
            WPALOG_DETAIL("table %s: %s is shorter than where it was left: reading from its start",
                          table->name().c_str(), path.c_str());
        return {Claim::Resume, offset};
    }
    // The name is known but leads to another file, as after a rotation. The old file's place stays
    // in the list beside the new one, so a pattern source that meets the old file under its new
    // name still resumes it.
    const bool replaced =
        std::any_of(places_.begin(), places_.end(),
                    [&](const Place &place) { return place.path == path && place.pattern == pattern; });
    Place place;
    place.path = path;
    place.pattern = pattern;
    place.device = device;
    place.inode = inode;
    place.owner = reader;
    place.ownerTable = table;
    places_.push_back(std::move(place));
    return {replaced ? Claim::Replaced : Claim::Fresh, 0};
}

// Ends a reader's hold on its file and keeps the offset for the next claim, unless the place is to
// be forgotten. Returns whether a claim was answered Busy since the last release from this book; a
// reader that owns no place gets false and changes nothing.
bool PositionBook::release(const void *reader, int64_t offset, Release drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(places_.begin(), places_.end(), [&](const Place &place) { return place.owner == reader; });
    if (found == places_.end()) return false;
    if (drop == Release::Forget) {
        places_.erase(found);
    } else {
        found->owner = nullptr;
        found->ownerTable.reset();
        found->offset = offset;
        // A running number, not a time, so the order of releases is exact when prune looks for the
        // oldest.
        found->released = ++releases_;
        // A file that is gone leaves only its name: a file found there later is new.
        if (drop == Release::Gone) found->device = found->inode = 0;
        prune();
    }
    // Wakes a claim that waits for a hand-over. It rechecks its own file, so a release of some
    // other file merely sends it back to waiting.
    changed_.notify_all();
    const bool waited = waited_;
    waited_ = false;
    return waited;
}

// Must be called with mutex_ held, as release does. Only places without an owner are counted and
// dropped, so a file being read never loses its place, however many there are.
void PositionBook::prune() {
    size_t idle = 0;
    for (const Place &place : places_) idle += place.owner ? 0 : 1;
    // The comparison uses the count before it is lowered: with 258 idle places it holds for 258
    // and 257 and stops at 256, so two are erased. That also means an idle place is sure to be
    // found whenever the loop body runs.
    while (idle-- > kMostIdlePlaces) {
        auto oldest = places_.end();
        for (auto it = places_.begin(); it != places_.end(); ++it)
            if (!it->owner && (oldest == places_.end() || it->released < oldest->released)) oldest = it;
        places_.erase(oldest);
    }
}

// A print stands for the start of a file being read, by which a copy of that file can later be
// known. Book and caller share it; its head is still empty, and copyOf passes over it until
// setPrintHead has filled it.
std::shared_ptr<PositionBook::Print> PositionBook::addPrint(const std::string &path, const std::string &pattern,
                                                           dev_t device, ino_t inode) {
    auto print = std::make_shared<Print>();
    print->path = path;
    print->pattern = pattern;
    print->device = device;
    print->inode = inode;
    std::lock_guard<std::mutex> lock(mutex_);
    prints_.push_back(print);
    return print;
}

// The head is written under the book's lock because copyOf compares it from other readers'
// threads.
void PositionBook::setPrintHead(Print &print, std::string_view head) {
    std::lock_guard<std::mutex> lock(mutex_);
    print.head.assign(head);
}

// Marks the print's file as truncated, which is what lets copyOf give a final answer about a copy
// of it. Such prints stay in the book after the truncation, up to kMostTruncatedPrints, oldest
// dropped first.
void PositionBook::truncated(const std::shared_ptr<Print> &print) {
    std::lock_guard<std::mutex> lock(mutex_);
    print->truncated = true;
    print->order = ++printsMade_;
    size_t kept = 0;
    // Only truncated prints count towards the limit and can be erased by it. Those of files not
    // truncated stay until dropPrint.
    for (const auto &held : prints_) kept += held->truncated ? 1 : 0;
    while (kept-- > kMostTruncatedPrints) {
        auto oldest = prints_.end();
        for (auto it = prints_.begin(); it != prints_.end(); ++it)
            if ((*it)->truncated && (oldest == prints_.end() || (*it)->order < (*oldest)->order)) oldest = it;
        // Only the book's share goes: a reader that still holds the print can go on using it, but
        // copyOf no longer finds it.
        prints_.erase(oldest);
    }
}

void PositionBook::dropPrint(const std::shared_ptr<Print> &print) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares pointers, not contents, so another print with the same head stays. A print already
    // pruned is simply not found.
    std::erase(prints_, print);
}

// Tells whether a newly found file is a copy of one already read, so that its lines are not
// delivered twice. Of comes with the offset up to which the original was read, Undecided asks the
// caller to try again later, and the empty verdict at the end means no copy. With timedOut set the
// answer is never Undecided.
PositionBook::CopyVerdict PositionBook::copyOf(const std::string &pattern, dev_t device, ino_t inode,
                                               std::string_view head, int64_t size, bool still, bool timedOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Print *best = nullptr;
    bool mayBecome = false; // the file's bytes so far begin a print that is longer
    bool awaitsTruncation = false; // it equals a short print of a file not truncated (yet)
    const bool whole = static_cast<int64_t>(head.size()) == size; // head is the whole file
    for (const auto &held : prints_) {
        const Print &print = *held;
        // Only prints of the same pattern are compared. The file's own print is passed over, as it
        // would always match itself, and an empty head would match everything.
        if (print.pattern != pattern || (print.device == device && print.inode == inode) || print.head.empty())
            continue;
        const size_t length = print.head.size();
        const size_t compared = std::min(length, head.size());
        // Only the bytes both sides have are compared, so a file that is still short is not ruled
        // out until a byte differs.
        if (print.head.compare(0, compared, head.data(), compared) != 0) continue;
        // A long print needs only to be the start of the file, which may go on after it. A print
        // below kPrintLeast says little, so the whole file has to equal it.
        bool matches = length < kPrintLeast ? whole && head.size() == length : head.size() >= length;
        // A copy that stopped growing as a start of a truncated file's print: the file's last lines
        // were written after the copy was made and read from the file before its truncation.
        if (!matches && still && print.truncated && whole && head.size() >= kPrintLeast && head.size() < length)
            matches = true;
        if (!matches) {
            // All bytes so far agree but the file is shorter than the print. It may still grow
            // into a match, so this counts as a reason to wait, not as a refusal.
            mayBecome = mayBecome || head.size() < length;
            continue;
        }
        // A few bytes alike are no sign of a copy: many small files hold the same line.  Only the
        // truncation that follows a copy tells.
        if (length < kPrintLeast && !print.truncated) {
            awaitsTruncation = true;
            continue;
        }
        // With several matches the longest head wins, as it proves the most. At equal length a
        // truncated file goes before one that is not, and then the one read further, which leaves
        // the least to be read again.
        if (!best || length > best->head.size() ||
            (length == best->head.size() &&
             (print.truncated > best->truncated ||
              (print.truncated == best->truncated && print.offset.load() > best->offset.load()))))
            best = &print;
    }
    if (best) {
        // Loaded once, so that the check and the result below use the same value although the
        // file's reader may be moving it on.
        const int64_t offset = best->offset.load();
        // The file copied is still read (its truncation may follow: the offset it stops at then
        // decides), or the copy is shorter than where its reader stands and may still grow.
        if (!timedOut && (!best->truncated || (size < offset && !still))) return {Copy::Undecided, 0, {}, false};
        // A copy shorter than the original's offset was read entirely: offset 900 and size 700
        // give 700, nothing left to read. Offset 500 and size 700 give 500, and the last 200 bytes
        // are still to come.
        return {Copy::Of, std::min(offset, size), best->path, best->truncated};
    }
    // Waiting makes sense only while something can change: a truncation may still follow, or the
    // file is still growing. A file that stands still and matches nothing is settled now.
    if (!timedOut && (awaitsTruncation || (mayBecome && !still))) return {Copy::Undecided, 0, {}, false};
    return {};
}

// ---- tables --------------------------------------------------------------------------------

Table::Table(wpalog::TableSpec spec, std::unique_ptr<wpalog::RecordMatcher> matcher,
             std::shared_ptr<EngineCallbacks> callbacks)
    : spec_(std::move(spec)), matcher_(std::move(matcher)), callbacks_(std::move(callbacks)),
      positions_(positionBookOf(spec_.name)) {}

// A negative descriptor marks a file that could not be opened; there is nothing to close for it.
Table::~Table() {
    for (auto &file : unmatchedFiles_)
        if (file.second >= 0) close(file.second);
}

// Lists the named sources and starts the table's thread; false means that no thread was started.
// The table must already be owned by a shared pointer, since shared_from_this depends on it.
bool Table::start() {
    // The named sources are listed at once; their readers start on the table's thread, which
    // may report (status 3 when every reader is quick), as no entry point may.  A remote
    // pattern source is listed under its pattern as well: that record shows whether its host
    // and directory are reached, beside a record per file found there.
    for (const wpalog::SourceSpec &spec : spec_.sources) {
        if (spec.remote) {
            initialiseRemoteLibrary();
            addSource(std::make_shared<Source>(spec, spec.path, kFileTypeRemote, true));
        } else if (spec.kind == wpalog::SourceKind::File)
            addSource(std::make_shared<Source>(spec, spec.path, kFileTypeFile, true));
    }
    std::shared_ptr<Table> self = shared_from_this();
    // The thread holds a share of the table, so a flush or stop that drops the engine's pointer
    // does not destroy the table under it.
    return startEngineThread([self] { self->runTableThread(); });
}

void Table::runTableThread() {
    WPALOG_TRACE_FUNCTION();
    // A snapshot taken before any watcher starts, so this loop goes through the sources listed by
    // start() even if more are added while it runs.
    const std::vector<std::shared_ptr<Source>> named = sources();
    for (const auto &source : named) {
        if (source->spec().remote && source->spec().kind != wpalog::SourceKind::File) continue;
        // Counted before the thread is started: a quick reader may report back before startReader
        // returns, and its own share must be in the count by then.
        addPendingReaders(1);
        startReader(source); // one that does not start stays pending: the table never reads as ready
    }
    for (const wpalog::SourceSpec &spec : spec_.sources) {
        if (spec.kind == wpalog::SourceKind::File) continue;
        addPendingReaders(1);
        std::shared_ptr<Table> self = shared_from_this();
        // Points into the table's own spec_. It stays valid in the watcher's thread because the
        // captured shared pointer keeps the table alive.
        const wpalog::SourceSpec *patternSpec = &spec;
        if (!startEngineThread([self, patternSpec] { runPatternWatcher(self, *patternSpec); }))
            WPALOG_ERROR("table %s: no thread for the pattern source '%s': %s", spec_.name.c_str(), spec.path.c_str(),
                         strerror(errno));
    }
    // The one call with no addPendingReaders here to match it. It comes after both loops, when
    // each reader and watcher has been counted.
    readerStarted();
}

// On failure it only traces and returns false; the count raised by the caller stays raised.
bool Table::startReader(const std::shared_ptr<Source> &source) {
    WPALOG_TRACE_FUNCTION();
    std::shared_ptr<Table> self = shared_from_this();
    if (startEngineThread([self, source] { runFileReader(self, source); })) return true;
    WPALOG_ERROR("table %s: no reader thread for %s: %s", spec_.name.c_str(), source->path().c_str(),
                 strerror(errno));
    return false;
}

// fetch_sub returns the value before the subtraction, so just the call that finds 1 goes on: with
// three pending the calls see 3, 2 and 1. Readiness is published before the status callback and
// activeReported_ after it, so a wait for readiness never depends on the host's callback.
void Table::readerStarted() {
    if (pendingReaders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::mutex> lock(activeMutex_);
        // Set under the mutex the waiters use. Otherwise a waiter could test the condition, miss
        // this notification and sleep on although the table is ready.
        ready_.store(true, std::memory_order_release);
        activeChanged_.notify_all();
    }
    // The callback runs without activeMutex_: a host that flushes the table from inside it reaches
    // end(), which takes the same mutex.
    reportStatus(nullptr, WPAP_STATUS_TABLE_ACTIVE);
    std::lock_guard<std::mutex> lock(activeMutex_);
    activeReported_ = true;
    activeChanged_.notify_all();
}

// Returns when the table is ready or ending, or when the bound is over, without telling which. A
// caller that needs to know has to ask ready().
void Table::waitUntilReady(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(activeMutex_);
    activeChanged_.wait_for(lock, bound, [this] { return ready() || ending(); });
}

// Has no time limit: it lasts until the host's callback for the active status has returned or the
// table is ending. Calling it from inside that callback would wait for itself.
void Table::waitUntilActiveReported() {
    std::unique_lock<std::mutex> lock(activeMutex_);
    activeChanged_.wait(lock, [this] { return activeReported_ || ending(); });
}

void Table::addSource(std::shared_ptr<Source> source) {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    sources_.push_back(std::move(source));
}

// Returns a copy, so callers can go through the sources without holding the lock while watchers
// add more. The shared pointers keep each source alive meanwhile.
std::vector<std::shared_ptr<Source>> Table::sources() const {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return sources_;
}

void Table::addWatcherWaker(std::shared_ptr<Waker> waker) {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    watcherWakers_.push_back(std::move(waker));
}

// Reaches the readers through their sources and the pattern watchers through their own wakers.
// Each waker is called with sourcesMutex_ held, so none can be added unseen halfway through.
void Table::wakeAll() {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    for (const auto &source : sources_) source->waker().wake();
    for (const auto &waker : watcherWakers_) waker->wake();
}

// The gate each callback but the final offline report passes. Checking and counting happen under
// one lock, so a callback is either refused or counted before end() has closed the gate. Each true
// result needs one leaveCallback.
bool Table::enterCallback() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    if (gateClosed_) return false;
    ++callbacksInFlight_;
    return true;
}

void Table::leaveCallback() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    // The finisher waits for the count to reach zero, so only the last callback to leave needs to
    // wake it.
    if (--callbacksInFlight_ == 0) gateChanged_.notify_all();
}

// Reports nothing once the gate is closed. The place is given back also when no callback is
// registered, since it was taken before looking.
void Table::reportStatus(const char *source, int status) {
    if (!enterCallback()) return;
    if (WPAP_StatusCallback callback = callbacks_->status.load(std::memory_order_acquire))
        callback(spec_.application.c_str(), spec_.name.c_str(), source, status);
    leaveCallback();
}

// Passes one record to the host. With a burst-end callback registered, the first record takes a
// place at the gate that is kept until endBurst; without one, each record takes and returns its
// own. False means that the table is ending and the record was not delivered.
bool Table::deliver(const char *source, const WPAP_Pair *pairs, int pairCount, Burst &burst) {
    if (!burst.open) {
        if (!enterCallback()) return false;
        // Read once, at the start, and kept in the burst, so a burst ends with the callback
        // registered when it began even if another is registered meanwhile.
        burst.end = callbacks_->burstEnd.load(std::memory_order_acquire);
        burst.open = burst.end != nullptr;
    } else if (ending()) {
        // The gate closed during the burst: no record begins after the flush returned.
        return false;
    }
    if (WPAP_DataCallback callback = callbacks_->data.load(std::memory_order_acquire))
        callback(spec_.application.c_str(), spec_.name.c_str(), source, source, pairs, pairCount);
    // Only a record outside a burst gives its place back here. The early false above leaves an
    // open burst open, so endBurst is still due then.
    if (!burst.open) leaveCallback();
    return true;
}

// Must follow each burst that was opened: until it gives the place back, callbacksInFlight_ stays
// above zero and the table's offline status is held up. It calls the host even after the gate has
// closed, as the place was taken before. A second call does nothing.
void Table::endBurst(const char *source, Burst &burst) {
    if (!burst.open) return;
    burst.open = false;
    burst.end(spec_.application.c_str(), spec_.name.c_str(), source);
    leaveCallback();
}

// Closes the gate first, so that no new callback begins, then sets ending_ and wakes whoever
// waits. It does not wait for callbacks in flight, which allows it to be called from inside one.
// The flag must be set before the wake-ups, or a woken thread would see no reason to stop.
void Table::end(bool reportEnd) {
    WPALOG_TRACE_FUNCTION();
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateClosed_ = true;
    }
    ending_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(activeMutex_);
        // Taking the mutex after ending_ is set closes the gap between a waiter's test and its
        // sleep: it either sees the flag or gets this notification.
        activeChanged_.notify_all();
    }
    wakeAll();
    if (!reportEnd) return;
    std::shared_ptr<Table> self = shared_from_this();
    // The report waits for callbacks still running, so it gets a thread of its own; waiting here
    // would hang a host that flushes from inside a callback.
    if (!startEngineThread([self] { self->runFinisher(); }))
        WPALOG_ERROR("table %s: no thread to report its end: %s", spec_.name.c_str(), strerror(errno));
}

// Lets the finisher go on. Called last by the flushing entry points, it keeps the offline status
// from arriving before the flush has done its work.
void Table::flushReturned() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    flushHasReturned_ = true;
    gateChanged_.notify_all();
}

// Calls off a report that is still waiting. Once the finisher has passed its wait this has no
// effect on the report.
void Table::cancelEndReport() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    endReportCancelled_ = true;
    gateChanged_.notify_all();
}

void Table::runFinisher() {
    {
        std::unique_lock<std::mutex> lock(gateMutex_);
        gateChanged_.wait(lock, [this] {
            // Two things must both have happened, in either order: the flush is through and the
            // last callback has left. A cancellation ends the wait at once, whatever the other two
            // say.
            return endReportCancelled_ || (flushHasReturned_ && callbacksInFlight_ == 0);
        });
        if (endReportCancelled_) return;
        // From here the report is in flight: a stop no longer holds it back, nor waits for it.
        endReportCancelled_ = true;
    }
    // The callback is called directly and not through reportStatus, which would refuse it: the
    // gate has been closed since end().
    if (WPAP_StatusCallback callback = callbacks_->status.load(std::memory_order_acquire))
        callback(spec_.application.c_str(), spec_.name.c_str(), nullptr, WPAP_STATUS_TABLE_OFFLINE);
}

// Appends a line that matched nothing to the file at the path, opened at the first such line and
// kept open until the table is destroyed. The lock covers the search, the opening and the writing,
// so the table's readers cannot mix their lines.
void Table::writeUnmatched(const std::string &path, std::string_view line) {
    WPALOG_TRACE_FUNCTION();
    std::lock_guard<std::mutex> lock(unmatchedMutex_);
    int fd = -1;
    bool known = false;
    for (auto &file : unmatchedFiles_)
        if (file.first == path) {
            fd = file.second;
            known = true;
        }
    if (!known) {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            WPALOG_ERROR("table %s: UNMATCHLOG %s cannot be opened: %s", spec_.name.c_str(), path.c_str(),
                         strerror(errno));
        // A failed open is remembered too, as -1. Later lines for that path return at the check
        // below, so the file is not tried again and the error is traced once, not per line.
        unmatchedFiles_.emplace_back(path, fd);
    }
    if (fd < 0) return;
    // Line and line feed go into one buffer, so that they are written as one record.
    std::string record(line);
    record.push_back('\n');
    // A line whole or not at all (a full disk takes back what it cut short); a run of lost lines
    // is traced when it starts and, with its count, when lines are written again.
    if (const int err = ywn::appendRecord(fd, record)) {
        // Three lines lost in a row give one trace at the first and leave the counter at 3. The
        // next line written traces that count and sets it back to 0, so a new failure is traced
        // again.
        if (unmatchedLost_++ == 0)
            WPALOG_ERROR("table %s: UNMATCHLOG %s: %s; the lines not matched are lost until it can be written",
                         spec_.name.c_str(), path.c_str(), strerror(err));
    } else if (unmatchedLost_ != 0) {
        WPALOG_ERROR("table %s: UNMATCHLOG %s is written again; %zu lines were lost", spec_.name.c_str(),
                     path.c_str(), unmatchedLost_);
        unmatchedLost_ = 0;
    }
}

// ---- engines -------------------------------------------------------------------------------

namespace {

struct Engine {
    // Shared with the tables and not merely referred to, because a table's threads may go on for a
    // while after the engine has been stopped and released.
    std::shared_ptr<EngineCallbacks> callbacks = std::make_shared<EngineCallbacks>();
    std::mutex tablesMutex;
    std::map<std::string, std::shared_ptr<Table>> tables;
    // Flushed tables whose status 2 may still be due: a stop calls it off.
    std::vector<std::weak_ptr<Table>> flushed;
};

// Handles are numbers the engine never gives out twice, so a stale handle can never name a
// later engine.
constexpr uintptr_t kHandleBase = 0x57a0000;
// The first engine gets 0x57a0010, the second 0x57a0020. The start number is only ever raised,
// also after an engine has ended.
constexpr uintptr_t kHandleStride = 16;
// How long a load waits for its readers to look at their files.
constexpr std::chrono::milliseconds kLoadReadyWait{1000};

struct EngineRegistry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Engine>> live;
    uintptr_t started = 0;
};

// Never destroyed: engine threads may outlive the host's static destructors.
EngineRegistry &engineRegistry() {
    static EngineRegistry *registry = new EngineRegistry;
    return *registry;
}

// Returns a share of the engine, so an entry point can finish its work even if another thread
// stops the engine meanwhile. Null stands for an unknown or ended handle.
std::shared_ptr<Engine> findEngine(void *handle) {
    EngineRegistry &registry = engineRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The handle is compared as a number and never followed as a pointer, so a stale or made-up
    // value is merely not found.
    auto found = registry.live.find(reinterpret_cast<uintptr_t>(handle));
    return found == registry.live.end() ? nullptr : found->second;
}

// Looks up and removes under one lock. Of two threads that end the same engine, one gets it and
// the other gets null, so its tables are ended once.
std::shared_ptr<Engine> takeEngine(void *handle) {
    EngineRegistry &registry = engineRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.live.find(reinterpret_cast<uintptr_t>(handle));
    if (found == registry.live.end()) return nullptr;
    std::shared_ptr<Engine> engine = std::move(found->second);
    registry.live.erase(found);
    return engine;
}

// Empties the map under the lock and hands the tables out, so the caller can end them without
// holding tablesMutex.
std::vector<std::shared_ptr<Table>> takeAllTables(Engine &engine) {
    std::lock_guard<std::mutex> lock(engine.tablesMutex);
    std::vector<std::shared_ptr<Table>> all;
    for (auto &entry : engine.tables) all.push_back(std::move(entry.second));
    engine.tables.clear();
    return all;
}

std::vector<std::shared_ptr<Table>> takeFlushedTables(Engine &engine) {
    std::lock_guard<std::mutex> lock(engine.tablesMutex);
    std::vector<std::shared_ptr<Table>> pending;
    // The engine holds flushed tables weakly, so being listed does not keep one alive. A table
    // already destroyed has no report left to call off and is skipped.
    for (const auto &ended : engine.flushed)
        if (std::shared_ptr<Table> table = ended.lock()) pending.push_back(std::move(table));
    engine.flushed.clear();
    return pending;
}

// A null name chooses every table; an unknown name gives an empty list, which callers tell apart
// by whether they passed a name.
std::vector<std::shared_ptr<Table>> tablesOf(Engine &engine, const char *tableName) {
    std::lock_guard<std::mutex> lock(engine.tablesMutex);
    std::vector<std::shared_ptr<Table>> chosen;
    for (auto &entry : engine.tables)
        if (!tableName || entry.first == tableName) chosen.push_back(entry.second);
    return chosen;
}

// A table's source checks at load: every code page known, every pattern compiles.
bool checkSources(const wpalog::TableSpec &spec) {
    WPALOG_TRACE_FUNCTION();
    for (const wpalog::SourceSpec &source : spec.sources) {
        std::string error;
        // The decoder is opened only to see whether the code page is known and is dropped at once.
        // Doing it here refuses the metafile at load, before any reader thread exists.
        if (!wpalog::TextDecoder::open(source.codepage, error)) {
            WPALOG_ERROR("metafile of table %s refused: line %d: code page \"%s\": %s", spec.name.c_str(),
                         source.lineNumber, source.codepage.c_str(), error.c_str());
            return false;
        }
        // A named file has no expression to check. For a pattern only the file name part is tried.
        if (source.kind == wpalog::SourceKind::File) continue;
        std::string directory, expression;
        splitPattern(source.path, directory, expression);
        if (auto refused = fileNameExpressionError(expression)) {
            WPALOG_ERROR("metafile of table %s refused: line %d: file pattern '%s': %s", spec.name.c_str(),
                         source.lineNumber, source.path.c_str(), refused->c_str());
            return false;
        }
    }
    return true;
}


// One body for the three registrations, the slot naming the member to set. The tables share the
// EngineCallbacks object, so a new callback also takes effect for tables already loaded. Null is
// refused, so a callback can be replaced but not removed.
template <typename Callback>
int registerCallback(void *handle, Callback callback, std::atomic<Callback> EngineCallbacks::*slot) {
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    if (!callback) return WPAP_RC_ERROR;
    ((*engine->callbacks).*slot).store(callback, std::memory_order_release);
    return 0;
}

// An unknown name is an error, while waking an engine that has no tables is not: with a null name
// the loop simply has nothing to do.
int wakeUp(void *handle, const char *tableName) {
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    std::vector<std::shared_ptr<Table>> tables = tablesOf(*engine, tableName);
    if (tableName && tables.empty()) return WPAP_RC_NO_SUCH_TABLE;
    for (const auto &table : tables) table->wakeAll();
    return 0;
}

// ---- status records ------------------------------------------------------------------------

// One block per call: the records, then the texts they point at, so that one free releases all.
class RecordBlock {
public:
    // For two records of 100 bytes and 30 bytes of text it takes 231 bytes, with the texts from
    // offset 200. The extra byte keeps the size above zero, so a null block always means that
    // memory ran out. calloc leaves fields nobody sets at zero.
    RecordBlock(size_t recordSize, size_t count, size_t textBytes)
        : recordSize_(recordSize), count_(count),
          block_(static_cast<char *>(calloc(1, recordSize * count + textBytes + 1))),
          text_(block_ ? block_ + recordSize * count : nullptr) {}
    bool ok() const { return block_ != nullptr; }
    void *record(size_t index) { return block_ + recordSize_ * index; }
    // Copies the text with its terminator to the next free place and returns where it stands.
    // Nothing is checked here: the caller must have counted size() + 1 bytes for each text when it
    // made the block.
    const char *text(const std::string &value) {
        char *placed = text_;
        memcpy(placed, value.c_str(), value.size() + 1);
        text_ += value.size() + 1;
        return placed;
    }
    // Hands the block to the caller, to be freed with free(). With no records the block is freed
    // here and the caller gets null, so an empty result needs no release.
    char *release() { return count_ == 0 ? (free(block_), nullptr) : block_; }

private:
    size_t recordSize_;
    size_t count_;
    char *block_;
    char *text_;
};

struct FileRecordTexts {
    std::string table, file, pattern, codepage, host, port, user;
    // The 7 is one terminator for each of the seven texts. The pattern's is counted even when it
    // is empty and gets no text, which leaves a byte unused but never one too few.
    size_t bytes() const {
        return table.size() + file.size() + pattern.size() + codepage.size() + host.size() + port.size() +
               user.size() + 7;
    }
};

} // namespace

// Gives the success code only when each chosen table is ready. A table that is not loaded gives 0,
// like one still starting, and with a null name an engine without tables counts as ready.
int readiness(void *handle, const char *tableName) {
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    std::vector<std::shared_ptr<Table>> tables = tablesOf(*engine, tableName);
    if (tableName && tables.empty()) return 0;
    for (const auto &table : tables)
        if (!table->ready()) return 0;
    return WPAP_RC_ALL_THREADS_STARTED;
}

// The entry points: C names, defined here so that they see the engine's own names (but for
// the readiness polls: wpareadiness.cpp).

WPA_EXPORT int WPAP_StartCommonProvider(void **handle, int mode) {
    WPALOG_TRACE_FUNCTION();
    // Both conditions are checked before the registry is touched, so a refused start uses up no
    // handle and leaves the caller's variable as it was.
    if (!handle || mode != 2) {
        WPALOG_ERROR("engine not started: %s", !handle ? "no handle address" : "only mode 2 is served");
        return WPAP_RC_ERROR;
    }
    EngineRegistry &registry = engineRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Raised under the registry's lock, so two engines started at the same time cannot get the
    // same number.
    const uintptr_t id = kHandleBase + kHandleStride * ++registry.started;
    registry.live.emplace(id, std::make_shared<Engine>());
    *handle = reinterpret_cast<void *>(id);
    WPALOG_DETAIL("engine %p started", *handle);
    return 0;
}

WPA_EXPORT int WPAP_StopCommonProvider(void *handle) {
    // Taking the engine out first makes later calls with this handle fail as invalid, while calls
    // already running keep their own share of it.
    std::shared_ptr<Engine> engine = takeEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    // Tables still loaded end without an offline status, and the line below calls off those due
    // from earlier flushes. Callbacks already running are not waited for.
    for (const auto &table : takeAllTables(*engine)) table->end(false);
    for (const auto &table : takeFlushedTables(*engine)) table->cancelEndReport();
    return 0;
}

WPA_EXPORT int WPAP_RegisterStatusCallback(void *handle, WPAP_StatusCallback callback) {
    return registerCallback(handle, callback, &EngineCallbacks::status);
}

WPA_EXPORT int WPAP_RegisterDataCallback(void *handle, WPAP_DataCallback callback) {
    return registerCallback(handle, callback, &EngineCallbacks::data);
}

WPA_EXPORT int WPAP_RegisterBurstEndCallback(void *handle, WPAP_BurstEndCallback callback) {
    return registerCallback(handle, callback, &EngineCallbacks::burstEnd);
}

// Everything that can refuse the metafile (its text, its matcher, its code pages and patterns) is
// checked before a thread starts, so a refusal leaves the engine unchanged.
WPA_EXPORT int WPAP_LoadMetafile(void *handle, const char *metafile, int length) {
    WPALOG_TRACE_FUNCTION();
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    if (!metafile || length < 1) {
        WPALOG_ERROR("metafile refused: %s", !metafile ? "no text" : "length below 1");
        return WPAP_RC_ERROR;
    }
    // Reads up to the first null character or the given length, whichever comes first, so a length
    // that includes a terminator does no harm.
    wpalog::MetafileResult read = wpalog::readMetafile(std::string_view(metafile, strnlen(metafile, length)));
    if (!read.ok()) {
        WPALOG_ERROR("metafile refused: %s", read.error.c_str());
        return WPAP_RC_ERROR;
    }
    wpalog::TableSpec &spec = *read.table;
    std::string error;
    std::unique_ptr<wpalog::RecordMatcher> matcher = wpalog::RecordMatcher::build(spec, error);
    if (!matcher) {
        WPALOG_ERROR("metafile of table %s refused: %s", spec.name.c_str(), error.c_str());
        return WPAP_RC_ERROR;
    }
    if (!checkSources(spec)) return WPAP_RC_ERROR;
    // Held from the check for the name until the table is entered, or two loads of one name could
    // both pass. The parsing above is done without it, so other calls on the engine are not held
    // up by it.
    std::unique_lock<std::mutex> lock(engine->tablesMutex);
    if (engine->tables.count(spec.name)) {
        WPALOG_ERROR("metafile refused: table %s is loaded already", spec.name.c_str());
        return WPAP_RC_ERROR;
    }
    // Copied because spec is moved into the table on the next line, and the name is still needed
    // as key and for the traces.
    const std::string name = spec.name;
    auto table = std::make_shared<Table>(std::move(spec), std::move(matcher), engine->callbacks);
    if (!table->start()) {
        WPALOG_ERROR("table %s not loaded: no thread: %s", name.c_str(), strerror(errno));
        return WPAP_RC_ERROR;
    }
    engine->tables.emplace(name, table);
    // The wait below must not hold the lock: other calls on this engine's tables would stand still
    // for up to a second. A table not ready by then is loaded all the same, and the result is
    // still 0.
    lock.unlock();
    // Readers look at their files before any callback, so this waits for no callback: the
    // agent's first readiness poll then usually finds the table ready.
    table->waitUntilReady(kLoadReadyWait);
    WPALOG_DETAIL("table %s loaded", name.c_str());
    return 0;
}

WPA_EXPORT int WPAP_FlushCommonProviderTable(void *handle, const char *tableName) {
    WPALOG_TRACE_FUNCTION();
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    if (!tableName) return WPAP_RC_ERROR;
    std::shared_ptr<Table> table;
    {
        std::lock_guard<std::mutex> lock(engine->tablesMutex);
        auto found = engine->tables.find(tableName);
        if (found == engine->tables.end()) return WPAP_RC_NO_SUCH_TABLE;
        table = std::move(found->second);
        engine->tables.erase(found);
        // Tables destroyed since the last flush are cleared out here, so the list does not grow
        // with each load and flush of a long-lived engine.
        std::erase_if(engine->flushed, [](const std::weak_ptr<Table> &ended) { return ended.expired(); });
        // Listed under the same lock that took the table out of the map, so a stop finds it in one
        // place or the other and can always reach it.
        engine->flushed.push_back(table);
    }
    table->end(true);
    WPALOG_DETAIL("table %s flushed", tableName);
    // After this the offline status may arrive at any moment, even before the entry point has
    // returned to its caller, so nothing may follow that the host has to see first.
    table->flushReturned();
    return 0;
}

// Ends the whole engine like a stop, but with an offline status for each table that was still
// loaded.
WPA_EXPORT int WPAP_FlushCommonProvider(void **handle) {
    if (!handle) return WPAP_RC_ERROR;
    std::shared_ptr<Engine> engine = takeEngine(*handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    std::vector<std::shared_ptr<Table>> tables = takeAllTables(*engine);
    for (const auto &table : tables) table->end(true);
    *handle = nullptr;
    // A loop of its own, after the handle has been cleared: no offline status is sent while the
    // host's variable still shows the old handle or while another table has yet to be ended.
    for (const auto &table : tables) table->flushReturned();
    return 0;
}

// Needs no handle, as the books belong to the process and not to an engine. A name without a book
// is no error.
WPA_EXPORT int WPAP_ForgetTablePositions(const char *tableName) {
    if (!tableName) return WPAP_RC_ERROR;
    forgetPositions(tableName);
    return 0;
}

WPA_EXPORT int WPAP_WakeUpAllFileThreads(void *handle) { return wakeUp(handle, nullptr); }

WPA_EXPORT int WPAP_WakeUpAllFileThreadsTable(void *handle, const char *tableName) {
    if (!tableName) return WPAP_RC_ERROR;
    return wakeUp(handle, tableName);
}

WPA_EXPORT int WPAP_GetMonitoredFileStatus(void *handle, int version, unsigned *count,
                                           WPAP_MonitoredFileInfo_01 **records) {
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    // Checked after the handle, so a bad handle is reported as such even when the other arguments
    // are wrong too. The outputs are written only on success.
    if (version != 1 || !count || !records) return WPAP_RC_ERROR;
    // Works in two passes: texts and figures are first copied and counted, then placed in one
    // block. Sources may be added or move on meanwhile, but the sizes were taken from these copies
    // and still fit.
    std::vector<std::pair<FileRecordTexts, SourceFigures>> rows;
    size_t textBytes = 0;
    for (const auto &table : tablesOf(*engine, nullptr)) {
        for (const auto &source : table->sources()) {
            const wpalog::SourceSpec &spec = source->spec();
            FileRecordTexts texts;
            texts.table = table->name();
            texts.file = source->path();
            if (spec.kind != wpalog::SourceKind::File) texts.pattern = spec.path;
            // An unnamed code page is shown as UTF-8, so the field is never empty.
            texts.codepage = spec.codepage.empty() ? "UTF-8" : spec.codepage;
            if (spec.remote) {
                texts.host = spec.ssh.hostName;
                texts.port = spec.ssh.port;
                texts.user = spec.ssh.userId;
            }
            // Counted before the texts are moved into the row on the next line, which would leave
            // them empty.
            textBytes += texts.bytes();
            rows.emplace_back(std::move(texts), source->figures());
        }
    }
    RecordBlock block(sizeof(WPAP_MonitoredFileInfo_01), rows.size(), textBytes);
    if (!block.ok()) return WPAP_RC_ERROR;
    for (size_t i = 0; i < rows.size(); ++i) {
        const FileRecordTexts &texts = rows[i].first;
        const SourceFigures &figures = rows[i].second;
        auto *record = static_cast<WPAP_MonitoredFileInfo_01 *>(block.record(i));
        record->remoteInfo = 1;
        record->tableName = block.text(texts.table);
        record->fileName = block.text(texts.file);
        // A null pattern marks a source that was named itself. The host fields of a local source
        // are set differently, to empty strings and not to null.
        record->pattern = texts.pattern.empty() ? nullptr : block.text(texts.pattern);
        record->fileType = figures.fileType;
        record->fileStatus = figures.fileStatus;
        record->fileSize = figures.size;
        record->lastModified = figures.lastModified;
        record->recordsMatched = figures.matched;
        record->recordsNotMatched = figures.notMatched;
        record->recordsProcessed = figures.processed;
        record->position = figures.position;
        record->codepage = block.text(texts.codepage);
        record->remoteHost = block.text(texts.host);
        record->remotePort = block.text(texts.port);
        record->remoteUser = block.text(texts.user);
    }
    *count = static_cast<unsigned>(rows.size());
    *records = reinterpret_cast<WPAP_MonitoredFileInfo_01 *>(block.release());
    return 0;
}

// One free releases records and texts together, so any text pointer taken from a record is invalid
// afterwards. The caller's pointer is cleared, which makes a second call harmless.
WPA_EXPORT void WPAP_FreeMonitoredFileInfo(WPAP_MonitoredFileInfo_01 **records) {
    if (!records) return;
    free(*records);
    *records = nullptr;
}

WPA_EXPORT int WPAP_GetLogFileRegExStatistics(void *handle, int version, unsigned *count,
                                              WPAP_LogFileRegExStatistics_00 **records) {
    std::shared_ptr<Engine> engine = findEngine(handle);
    if (!engine) return WPAP_RC_INVALID_HANDLE;
    if (version != 0 || !count || !records) return WPAP_RC_ERROR;
    std::vector<std::pair<std::string, wpalog::FilterStatistics>> rows;
    size_t textBytes = 0;
    for (const auto &table : tablesOf(*engine, nullptr)) {
        for (wpalog::FilterStatistics &filter : table->matcher().statistics()) {
            // The 3 stands for the terminators of the table name, the attribute name and the
            // pattern, the three texts placed for each record below. A further text there must be
            // counted here as well.
            textBytes += table->name().size() + filter.attributeName.size() + filter.pattern.size() + 3;
            rows.emplace_back(table->name(), std::move(filter));
        }
    }
    RecordBlock block(sizeof(WPAP_LogFileRegExStatistics_00), rows.size(), textBytes);
    if (!block.ok()) return WPAP_RC_ERROR;
    for (size_t i = 0; i < rows.size(); ++i) {
        const wpalog::FilterStatistics &filter = rows[i].second;
        auto *record = static_cast<WPAP_LogFileRegExStatistics_00 *>(block.record(i));
        record->attributeName = block.text(filter.attributeName);
        record->tableName = block.text(rows[i].first);
        record->filterNumber = filter.filterNumber;
        record->resultType = filter.resultType;
        record->totalTicks = filter.totalTicks;
        record->filterCount = filter.tries;
        record->recordsMatched = filter.matched;
        record->recordsNotMatched = filter.notMatched;
        record->lastMatched = filter.lastMatched;
        record->lastNotMatched = filter.lastNotMatched;
        record->maxTicks = filter.maxTicks;
        record->minTicks = filter.minTicks;
        record->pattern = block.text(filter.pattern);
    }
    *count = static_cast<unsigned>(rows.size());
    *records = reinterpret_cast<WPAP_LogFileRegExStatistics_00 *>(block.release());
    return 0;
}

WPA_EXPORT void WPAP_FreeLogFileRegexStatistics(WPAP_LogFileRegExStatistics_00 **records) {
    if (!records) return;
    free(*records);
    *records = nullptr;
}

} // namespace wpalog_engine
