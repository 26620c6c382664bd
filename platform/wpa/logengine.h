// The log engine's inner types: an engine holds tables by name, a table its sources, and each
// source has a reader thread that follows its file by name.
//
// Ownership: the entry points find engines and tables through a registry of live engines;
// every thread of a table holds the table (and through it the sources and the callbacks) by
// shared pointer, so a flush or stop only marks and wakes, and the last thread to let go
// frees.  Nothing waits for a callback in flight: a table's callback gate counts them, and
// the thread that ends a flushed table's last callback is not needed to report its end (a
// finisher thread does, once the flush returned and the count is 0).
#ifndef PLATFORM_WPA_LOGENGINE_H
#define PLATFORM_WPA_LOGENGINE_H

#include "logmatch.h"
#include "logmetafile.h"
#include "wpap.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace wpalog_engine {

class RemoteSession;
class Table;

// File_Type of a status record.
inline constexpr int32_t kFileTypeFile = 1;        // a file named by its source
inline constexpr int32_t kFileTypePatternFile = 2; // a file a REGEX / REGEXSTRICT source found
inline constexpr int32_t kFileTypeFifo = 3;        // the source's file is a FIFO
inline constexpr int32_t kFileTypeRemote = 4;      // RemoteLog=Y: a file followed over SSH

// File_Status of a status record.
inline constexpr int32_t kFileStatusOk = 0;            // open and followed
inline constexpr int32_t kFileStatusMissing = 1;       // no file under the name
inline constexpr int32_t kFileStatusUnreadable = 2;    // the file cannot be opened
inline constexpr int32_t kFileStatusNotRegular = 3;    // a directory or another kind of file
inline constexpr int32_t kFileStatusRemoteOffline = 4; // a remote source whose host is not reached
inline constexpr int32_t kFileStatusOverBudget = 5;    // not opened: the readers hold WPAP_MAX_OPEN_FILES files

// The callbacks of one engine, shared with its tables' threads.
struct EngineCallbacks {
    std::atomic<WPAP_StatusCallback> status{nullptr};
    std::atomic<WPAP_DataCallback> data{nullptr};
    std::atomic<WPAP_BurstEndCallback> burstEnd{nullptr};
};

// What the status records show of one source.
struct SourceFigures {
    int32_t fileType = kFileTypeFile;
    int32_t fileStatus = kFileStatusMissing;
    int64_t size = 0;
    int64_t lastModified = 0;
    int64_t matched = 0;
    int64_t notMatched = 0;
    int64_t processed = 0;
    int64_t position = 0;
};

// Wakes a reader or watcher thread: a flag that its wait ends on.  A thread that
// also waits for a descriptor (a FIFO) polls an eventfd beside it, made on its first such wait,
// so that a file followed by name costs no descriptor of its own here.  A reader that waits
// without a thread of its own (see the reader pool) has its wakes diverted to a call.
class Waker {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    void wake();
    // Waits until woken, extraFd (when >= 0) is readable or milliseconds passed, and clears the
    // wake: one that comes after this returned ends the next wait at once.
    void wait(int milliseconds, int extraFd);
    // From now on each wake also calls hook (under a lock of the waker's: hook must not wake
    // it again).
    void divert(std::function<void()> hook);
    // Whether a wake came since the last wait ended, cleared.
    bool takeWake();

private:
    std::atomic<bool> diverted_{false};
    std::mutex hookMutex_;
    std::function<void()> hook_;

    static constexpr uint32_t kIdle = 0, kPending = 1, kSleeping = 2;
    std::atomic<uint32_t> state_{kIdle}; // a futex word: kSleeping while the waiter sleeps on it
    std::atomic<bool> hasFd_{false};
    std::mutex fdMutex_; // the eventfd's making and its writes
    int fd_ = -1;
};

// One monitored file: a plain source, or one file of a pattern source.
class Source {
public:
    // countsForReadiness: the table's readiness waits for its reader's first look (a file
    // found later, or followed over SSH from a pattern, does not hold it).  remoteSession: the
    // connection of a remote pattern source, which its files share.
    Source(const wpalog::SourceSpec &spec, std::string path, int32_t fileType, bool presentAtLoad,
           bool countsForReadiness = true, std::shared_ptr<RemoteSession> remoteSession = nullptr);
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    const wpalog::SourceSpec &spec() const { return spec_; }
    const std::string &path() const { return path_; }
    // The file existed when the table was loaded (or its pattern's first scan found it).
    bool presentAtLoad() const { return presentAtLoad_; }
    bool countsForReadiness() const { return countsForReadiness_; }
    const std::shared_ptr<RemoteSession> &remoteSession() const { return remoteSession_; }
    Waker &waker() { return *waker_; }
    const std::shared_ptr<Waker> &sharedWaker() const { return waker_; }

    SourceFigures figures() const;
    void updateFigures(const std::function<void(SourceFigures &)> &change);

private:
    const wpalog::SourceSpec &spec_; // lives in the table's spec
    const std::string path_;
    const bool presentAtLoad_;
    const bool countsForReadiness_;
    const std::shared_ptr<RemoteSession> remoteSession_;
    const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    mutable std::mutex figuresMutex_;
    SourceFigures figures_;
};

// Where the readers of one table name stood in the files they followed: device, inode and the
// offset after the last record they handed on (delivered, or unmatched), kept across flushes
// and engine stops so that the table loaded again resumes there.  One reader holds a file at a
// time: a file renamed from one name of a pattern source to another is read on by the reader
// of the new name from where the old one left it.  Process-wide, one book per table name.
class PositionBook {
public:
    enum class Claim {
        Fresh,    // nothing known of the file: the source's start rule applies
        Resume,   // offset is where the last reader stopped (0 when the file is shorter now)
        Replaced, // the name held another file before: this one is new, read from its start
        Busy      // a reader of a running table holds it: look again later
    };
    struct Claimed {
        Claim claim = Claim::Fresh;
        int64_t offset = 0;
        bool held = true; // the reader holds the file's place (and releases it)
    };
    // pattern: the pattern text of a pattern source's file, empty for a named file.
    Claimed claim(const void *reader, const std::shared_ptr<Table> &table, const std::string &path,
                  const std::string &pattern, dev_t device, ino_t inode, int64_t size);
    enum class Release {
        Keep,   // where the reader stood, for the next reader of the file
        Gone,   // the file is deleted: only its name is kept (a file found there is new)
        Forget  // no name of the table leads to the file again
    };
    // The reader lets the file go at offset.  True when a reader of a running table waits for it.
    bool release(const void *reader, int64_t offset, Release how);

    // Copies (logrotate's copytruncate copies the file, then truncates it): the reader of each
    // local file of a pattern source keeps here the file's first bytes (up to kPrintBytes) and
    // the offset it handed records on up to.  When the file is truncated, that print is kept
    // (the last kMostTruncatedPrints of the book), so that a copy seen after the truncation
    // is still known.  A new file of the same pattern whose first bytes are a print's is a copy
    // of that file: it is read on from the print's offset.
    static constexpr size_t kPrintBytes = 1024;
    static constexpr size_t kPrintLeast = 64; // a shorter print only matches a file equal to it
    struct Print {
        std::string path;
        std::string pattern;
        dev_t device = 0;
        ino_t inode = 0;
        std::string head;              // under the book's lock
        std::atomic<int64_t> offset{0}; // the reader's committed offset
        bool truncated = false;        // under the book's lock: the file was truncated since
        uint64_t order = 0;
    };
    // The print of a file a reader reads now (dropped with dropPrint, or kept by truncated).
    std::shared_ptr<Print> addPrint(const std::string &path, const std::string &pattern, dev_t device, ino_t inode);
    // The file's first bytes, as far as they go (at most kPrintBytes).
    void setPrintHead(Print &print, std::string_view head);
    // The file was truncated: the print is kept as it stands, for a copy of the file.
    void truncated(const std::shared_ptr<Print> &print);
    void dropPrint(const std::shared_ptr<Print> &print);

    enum class Copy { None, Undecided, Of };
    struct CopyVerdict {
        Copy copy = Copy::None;
        int64_t offset = 0;    // Of: where the new file is read from
        std::string original;  // Of: the file it is a copy of
        bool truncated = false; // Of: whose print was taken at its truncation
    };
    // Whether a new file of the pattern (other than device, inode) is a copy of a file whose
    // print the book holds.  head: its first bytes (up to kPrintBytes), size: its size.  A file
    // that could still become a copy, or a copy of a file still read and not yet truncated, is
    // Undecided until still (its size did not change for a while) or timedOut.
    CopyVerdict copyOf(const std::string &pattern, dev_t device, ino_t inode, std::string_view head, int64_t size,
                       bool still, bool timedOut);

private:
    struct Place {
        std::string path;
        std::string pattern;
        dev_t device = 0;
        ino_t inode = 0;
        int64_t offset = 0;
        const void *owner = nullptr;
        std::weak_ptr<Table> ownerTable;
        uint64_t released = 0; // order of release, for pruning
    };
    void prune();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Place> places_;
    std::vector<std::shared_ptr<Print>> prints_;
    uint64_t printsMade_ = 0;
    uint64_t releases_ = 0;
    bool waited_ = false;
};

// The book of a table name (made on first use); forgetPositions drops it, so that the next
// table of that name starts as a first load does.
std::shared_ptr<PositionBook> positionBookOf(const std::string &tableName);
void forgetPositions(const std::string &tableName);

class Table : public std::enable_shared_from_this<Table> {
public:
    Table(wpalog::TableSpec spec, std::unique_ptr<wpalog::RecordMatcher> matcher,
          std::shared_ptr<EngineCallbacks> callbacks);
    ~Table();

    const std::string &name() const { return spec_.name; }
    const wpalog::TableSpec &spec() const { return spec_; }
    wpalog::RecordMatcher &matcher() { return *matcher_; }

    // Starts the table's thread, which starts the readers.  False when no thread could start.
    bool start();
    // Ends the table: no callback begins after this, its threads end on their own.  With
    // reportEnd, status 2 follows the last callback in flight once flushReturned was called.
    void end(bool reportEnd);
    // The flush that ended the table is returning: its status 2 may go out now.
    void flushReturned();
    // The engine was stopped: a status 2 not yet begun never comes.
    void cancelEndReport();
    bool ending() const { return ending_.load(std::memory_order_acquire); }
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    void wakeAll();

    // A reader is running (it looked at its file once, before any callback of its own): the
    // last one makes the table ready and reports status 3.
    void readerStarted();
    // Waits until status 3 went out (or the table ends): a source's first 0 or 1 follows it, so
    // that the last status the agent sees of a source is its own.
    void waitUntilActiveReported();
    // Waits at most bound until every reader looked at its file (or the table ends).
    void waitUntilReady(std::chrono::milliseconds bound);
    void addPendingReaders(int count) { pendingReaders_.fetch_add(count, std::memory_order_acq_rel); }

    // A reader's burst of records (see WPAP_BurstEndCallback): the first record passes the
    // gate for the whole burst, which endBurst closes with the consumer's burst end.
    struct Burst {
        WPAP_BurstEndCallback end = nullptr;
        bool open = false;
    };

    // The callbacks, through the gate: nothing once the table is ending.
    void reportStatus(const char *source, int status);
    // False when the table is ending and the record was not handed on.  With a burst-end
    // callback registered the record opens (or joins) burst, which endBurst must close before
    // the reader waits or reports a status.
    bool deliver(const char *source, const WPAP_Pair *pairs, int pairCount, Burst &burst);
    // Ends an open burst: its end callback, then the gate lets it go (also when the table is
    // ending: the burst's records were handed on).
    void endBurst(const char *source, Burst &burst);
    PositionBook &positions() { return *positions_; }

    void addSource(std::shared_ptr<Source> source);
    // A pattern watcher's waker, woken with the sources.
    void addWatcherWaker(std::shared_ptr<Waker> waker);
    std::vector<std::shared_ptr<Source>> sources() const;
    // Starts a reader thread for the source; false (traced) when none could start.
    bool startReader(const std::shared_ptr<Source> &source);

    // Records written to UNMATCHLOG files: one descriptor per path, opened on first use.
    void writeUnmatched(const std::string &path, std::string_view line);

private:
    bool enterCallback();
    void leaveCallback();
    void runTableThread();
    void runFinisher();
    void startPatternWatcher(const wpalog::SourceSpec &spec);

    const wpalog::TableSpec spec_;
    const std::unique_ptr<wpalog::RecordMatcher> matcher_;
    const std::shared_ptr<EngineCallbacks> callbacks_;
    const std::shared_ptr<PositionBook> positions_;

    std::atomic<bool> ending_{false};
    std::atomic<bool> ready_{false};
    std::atomic<int> pendingReaders_{1}; // the table thread counts until it started the others

    std::mutex activeMutex_;
    std::condition_variable activeChanged_;
    bool activeReported_ = false;

    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    int callbacksInFlight_ = 0;
    bool gateClosed_ = false;
    bool flushHasReturned_ = false;
    bool endReportCancelled_ = false;

    mutable std::mutex sourcesMutex_;
    std::vector<std::shared_ptr<Source>> sources_;
    std::vector<std::shared_ptr<Waker>> watcherWakers_;

    std::mutex unmatchedMutex_;
    std::vector<std::pair<std::string, int>> unmatchedFiles_;
    size_t unmatchedLost_ = 0; // lines of the current run of failed writes
};

// Runs work on a new detached engine thread (signals blocked as on every thread of the
// library); false when none could start.
bool startEngineThread(std::function<void()> work);

// The reader of one source: follows the file by name until the table ends.
void runFileReader(const std::shared_ptr<Table> &table, const std::shared_ptr<Source> &source);
// The watcher of a REGEX / REGEXSTRICT source: a reader per matching file, new ones at each look
// (the directory of a remote one listed over SSH at each poll).
void runPatternWatcher(const std::shared_ptr<Table> &table, const wpalog::SourceSpec &spec);

// Splits a pattern source's text into its directory and the expression for file names there
// (at the last "/" that no backslash escapes).
void splitPattern(const std::string &pattern, std::string &directory, std::string &nameExpression);
// Why PCRE2 refuses a file-name expression, or nothing.
std::optional<std::string> fileNameExpressionError(const std::string &expression);

// The readiness answer of the engine behind a handle for one table (or every table: null):
// WPAP_RC_ALL_THREADS_STARTED once each has had its first look, 0 before, or
// WPAP_RC_INVALID_HANDLE.
int readiness(void *handle, const char *tableName);

} // namespace wpalog_engine

#endif
