// The log engine's readers: each follows one file by name, as "tail -F" does, and turns its
// lines into records; a pattern source's watcher starts a reader per matching file.
#include "logengine.h"
#include "logengineremote.h"
#include "logenginetrace.h"
#include "logrecords.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace wpalog_engine {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Each write shows as IN_MODIFY: its writer's close (IN_CLOSE_WRITE) would wake the reader a
// second time for nothing.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// A new file of a pattern source that may be a copy of a file read (see PositionBook::copyOf) is
// looked at every kCopyLook until that is decided: once its size stayed for kCopyStill (an empty
// file's does not count: the copy may not have begun), at the latest kCopyWait after it was
// opened.
constexpr std::chrono::milliseconds kCopyLook{100};
constexpr std::chrono::milliseconds kCopyStill{1000};
constexpr std::chrono::milliseconds kCopyWait{2000};

int pollMilliseconds(int seconds) {
    return (seconds > 0 ? seconds : wpalog::kDefaultMonitorFrequencySeconds) * 1000;
}

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// While the reader pool's leader hands out a read of the watch's events, the pooled readers it
// wakes are made ready together, under one lock (see ReaderPool).  Only the leader opens one,
// one at a time (under the watch's lock).
class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(const WakeBatch &) = delete;
    WakeBatch &operator=(const WakeBatch &) = delete;
};

// The reader pool is to look at the watch now: it was opened (a thread of the pool is to wait
// for its events) or is to be closed.
void readerPoolLook();

// The process's one inotify instance: a watch per directory that some reader or watcher
// follows a name in.  The reader pool's threads read its events (one of them at a time waits
// for them) and wake only the waiters of the name an event is about (every waiter of the
// directory when the directory itself changed, or events were lost).  A reader so costs no
// descriptor for its watching, and a write to one file wakes the reader of that file alone,
// often on the very thread that read the event.  The instance is closed once the last waiter
// let go.  Without inotify (its limits reached) the poll interval alone serves.
class WatchHub {
public:
    static WatchHub &instance() {
        static WatchHub *const hub = new WatchHub; // outlives the detached threads that use it
        return *hub;
    }

    // name: the name in the directory whose events wake the waiter (empty: every name);
    // names: the events that do.
    uint64_t subscribe(const std::string &directory, const std::string &name, uint32_t names,
                       std::shared_ptr<Waker> waker) {
        const std::lock_guard<std::mutex> lock(mutex_);
        start();
        const uint64_t id = ++lastId_;
        Directory &entry = directories_[directory];
        entry.waiters.emplace(name, Waiter{id, names, std::move(waker)});
        addWatch(directory, entry);
        ++waiters_;
        return id;
    }

    void unsubscribe(const std::string &directory, const std::string &name, uint64_t id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = directories_.find(directory);
        if (found == directories_.end()) return;
        Directory &entry = found->second;
        const auto gone = find(entry, name, id);
        if (gone == entry.waiters.end()) return;
        if (gone->second.anyName) --entry.anyNameWaiters;
        entry.waiters.erase(gone);
        --waiters_;
        if (entry.waiters.empty()) {
            removeWatch(directory, entry.watch);
            directories_.erase(found);
        }
        if (waiters_ == 0 && inotify_ >= 0) readerPoolLook(); // the pool's waiting thread closes it
    }

    // While set, the waiter wakes for events on every name of the directory (a reader whose
    // file was renamed away follows it under a name it does not know).
    void wakeForAnyName(const std::string &directory, const std::string &name, uint64_t id, bool any) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = directories_.find(directory);
        if (found == directories_.end()) return;
        Directory &entry = found->second;
        const auto waiter = find(entry, name, id);
        if (waiter == entry.waiters.end() || waiter->second.anyName == any) return;
        waiter->second.anyName = any;
        any ? ++entry.anyNameWaiters : --entry.anyNameWaiters;
    }

    // Adds the directory's watch when it is missing (the directory may appear later, or come
    // back).  Every reader asks after each wake: while every directory is watched the answer
    // takes no lock, which the pool's leader holds while it hands out a read of events.
    void refresh(const std::string &directory) {
        if (allWatched_.load(std::memory_order_acquire)) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        start(); // when inotify could not be had before
        const auto found = directories_.find(directory);
        if (found != directories_.end()) addWatch(directory, found->second);
        bool all = inotify_ >= 0;
        for (auto at = directories_.begin(); all && at != directories_.end(); ++at) all = at->second.watch >= 0;
        allWatched_.store(all, std::memory_order_release);
    }

private:
    struct Waiter {
        uint64_t id;
        uint32_t names;
        std::shared_ptr<Waker> waker;
        bool anyName = false;
    };
    // By the name they wait for ("" for every name): an event on a name finds its waiters
    // without a look at the others.
    using Waiters = std::multimap<std::string, Waiter, std::less<>>;
    struct Directory {
        int watch = -1;
        Waiters waiters;
        size_t anyNameWaiters = 0; // waiters that wake for every name for now
    };

    WatchHub() = default;

    static Waiters::iterator find(Directory &entry, const std::string &name, uint64_t id) {
        for (auto [at, end] = entry.waiters.equal_range(name); at != end; ++at)
            if (at->second.id == id) return at;
        return entry.waiters.end();
    }

    // Opens the instance unless it is open; the reader pool reads its events.  Under mutex_.
    void start() {
        if (inotify_ >= 0) return;
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        inotify_ = fd;
        forgetWatches();
        open_.store(true, std::memory_order_release);
        readerPoolLook(); // a thread of the pool waits for its events (one starts if none runs)
    }

public:
    // Whether the instance is open: the reader pool keeps a thread for its events.
    bool open() const { return open_.load(std::memory_order_acquire); }

    // The descriptor to wait for events on, or -1.  Once the last waiter let go, the instance is
    // closed here.  Only the reader pool's waiting thread calls this and drain, one at a time.
    int eventDescriptor() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (inotify_ >= 0 && waiters_ == 0) {
            forgetWatches();
            close(inotify_);
            inotify_ = -1;
            open_.store(false, std::memory_order_release);
            allWatched_.store(false, std::memory_order_release);
        }
        return inotify_;
    }

    // Reads the events there are and wakes their waiters.
    void drain() {
        alignas(inotify_event) char buffer[16 * 1024];
        const std::lock_guard<std::mutex> lock(mutex_);
        if (inotify_ < 0) return;
        const WakeBatch batch;
        for (;;) {
            const ssize_t got = read(inotify_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                handle(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // A read that left room for the longest event took every event queued (no read
            // more to learn that): later ones wake the poll again.
            if (static_cast<size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
        }
    }

private:
    // The watches of an instance that is opened or closed now.  Under mutex_.
    void forgetWatches() {
        for (auto &[directory, entry] : directories_) entry.watch = -1;
        watches_.clear();
    }

    void addWatch(const std::string &directory, Directory &entry) {
        if (entry.watch >= 0) return;
        if (inotify_ >= 0) entry.watch = inotify_add_watch(inotify_, directory.c_str(), kDirectoryEvents);
        if (entry.watch >= 0)
            watches_.emplace(entry.watch, directory);
        else
            allWatched_.store(false, std::memory_order_release);
    }

    void removeWatch(const std::string &directory, int watch) {
        if (watch < 0) return;
        bool shared = false; // two names of one directory share its watch
        for (auto [at, end] = watches_.equal_range(watch); at != end;) {
            if (at->second == directory)
                at = watches_.erase(at);
            else
                shared = true, ++at;
        }
        if (!shared && inotify_ >= 0) inotify_rm_watch(inotify_, watch);
    }

    static void wakeAll(Directory &entry) {
        for (const auto &[name, waiter] : entry.waiters) waiter.waker->wake();
    }

    static void wakeFor(Directory &entry, std::string_view name, uint32_t mask) {
        for (auto [at, end] = entry.waiters.equal_range(name); at != end; ++at)
            if (mask & at->second.names) at->second.waker->wake();
        for (auto [at, end] = entry.waiters.equal_range(std::string_view()); at != end; ++at)
            if (mask & at->second.names) at->second.waker->wake();
        if (entry.anyNameWaiters == 0) return;
        for (const auto &[waited, waiter] : entry.waiters)
            if (waiter.anyName && (mask & waiter.names) && !waited.empty() && waited != name) waiter.waker->wake();
    }

    void handle(const inotify_event &event) {
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto &[directory, entry] : directories_) wakeAll(entry);
            return;
        }
        std::vector<Directory *> hit;
        for (auto [at, end] = watches_.equal_range(event.wd); at != end; ++at) {
            const auto found = directories_.find(at->second);
            if (found != directories_.end()) hit.push_back(&found->second);
        }
        if (event.mask & IN_IGNORED) {
            // The kernel dropped the watch (its directory went): renewed by a later refresh.
            watches_.erase(event.wd);
            for (Directory *entry : hit) entry->watch = -1;
            allWatched_.store(false, std::memory_order_release);
        }
        const bool aboutName = event.len > 0 && event.name[0] != '\0';
        for (Directory *entry : hit) {
            if (aboutName)
                wakeFor(*entry, event.name, event.mask);
            else
                wakeAll(*entry);
        }
    }

    std::mutex mutex_;
    std::atomic<bool> open_{false};
    std::atomic<bool> allWatched_{false}; // open, and every directory has its watch
    int inotify_ = -1;
    uint64_t lastId_ = 0;
    size_t waiters_ = 0;
    std::map<std::string, Directory> directories_;
    std::multimap<int, std::string> watches_; // watch descriptor: the directories it watches
};

// A thread's interest in one name of a directory (or every name) while it lives.
class DirectoryWatch {
public:
    DirectoryWatch(std::string directory, std::string name, uint32_t names, std::shared_ptr<Waker> waker)
        : directory_(std::move(directory)), name_(std::move(name)),
          id_(WatchHub::instance().subscribe(directory_, name_, names, std::move(waker))) {}
    ~DirectoryWatch() { WatchHub::instance().unsubscribe(directory_, name_, id_); }
    DirectoryWatch(const DirectoryWatch &) = delete;
    DirectoryWatch &operator=(const DirectoryWatch &) = delete;
    void refresh() { WatchHub::instance().refresh(directory_); }
    void wakeForAnyName(bool any) {
        if (any == anyName_) return;
        anyName_ = any;
        WatchHub::instance().wakeForAnyName(directory_, name_, id_, any);
    }

private:
    const std::string directory_;
    const std::string name_;
    const uint64_t id_;
    bool anyName_ = false;
};

// The files the readers of the process hold open, against a budget below the process's
// descriptor limit, so that the agent's own sockets and files always find descriptors:
// WPAP_MAX_OPEN_FILES when it is set to a positive number, else the soft RLIMIT_NOFILE less a
// quarter of it (at least 64 kept free).  A reader over the budget does not open its file: it
// shows it unreadable and tries again at each look.
class OpenFileBudget {
public:
    static OpenFileBudget &instance() {
        static OpenFileBudget *const budget = new OpenFileBudget; // outlives the detached readers
        return *budget;
    }
    // Takes a place for one open file; false (with the budget in limit) when none is left.
    bool take(long long &limit) {
        limit = currentLimit();
        long long held = held_.load(std::memory_order_relaxed);
        do {
            if (held >= limit) return false;
        } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
        return true;
    }
    void give() { held_.fetch_sub(1, std::memory_order_acq_rel); }

private:
    static long long currentLimit() {
        if (const char *setting = getenv("WPAP_MAX_OPEN_FILES")) {
            char *end = nullptr;
            const long long value = strtoll(setting, &end, 10);
            if (end != setting && *end == '\0' && value > 0) return value;
        }
        rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
            limit.rlim_cur > static_cast<rlim_t>(1) << 40)
            return static_cast<long long>(1) << 40;
        const long long soft = static_cast<long long>(limit.rlim_cur);
        return std::max<long long>(soft - std::max<long long>(64, soft / 4), 1);
    }
    std::atomic<long long> held_{0};
};

// What the reader last found under the source's name.
enum class Finding { Unknown, Missing, Unreadable, NotRegular, Refused, Offline, Open };

// The bytes of one read, split into records before the next, and the matching's state: one of
// each a thread, lent to the readers it runs (a pooled reader runs on any of the pool's
// threads), so that a thousand readers do not hold a thousand.
struct ReadContext {
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    wpalog::MatchScratch scratch;
    // Told once a read goes on past its first chunk (a file that grew by much): the pool's
    // thread then lets another wait for the watch's events meanwhile.
    std::function<void()> longRead;
};

class FileFollower {
public:
    FileFollower(std::shared_ptr<Table> table, std::shared_ptr<Source> source)
        : table_(std::move(table)), source_(std::move(source)), spec_(source_->spec()) {
        // A remote file is looked at over SSH at each poll; a local one's directory is watched.
        if (spec_.remote)
            remote_ = std::make_unique<RemoteFile>(spec_, table_->name(), source_->path(), source_->remoteSession());
        else
            watch_.emplace(directoryOf(source_->path()), nameOf(source_->path()), kDirectoryEvents,
                           source_->sharedWaker());
        std::string error;
        decoder_ = wpalog::TextDecoder::open(spec_.codepage, error); // checked at load
        const std::vector<wpalog::AttributeSpec> &attributes = table_->spec().attributes;
        for (const auto &attribute : attributes) {
            // A remote source's records name their host in the attribute RemoteHost.
            if (spec_.remote && attribute.name == "RemoteHost" && !attribute.hasFilter)
                remoteHostAttribute_ = pairs_.size();
            pairs_.push_back({attribute.name.c_str(), nullptr});
        }
        const wpalog::TableSpec &tableSpec = table_->spec();
        if (tableSpec.recordSetLines > 0) {
            WPALOG_TRACE_FUNCTION();
            assembler_ = wpalog::RecordAssembler::open(
                tableSpec.recordSetEnd, tableSpec.recordSetLines, wpalog::kRecordByteLimit,
                [this](const wpalog::AssembledRecord &record) { deliverAssembled(record); }, error);
            if (!assembler_) // the metafile reader compiled it already
                WPALOG_ERROR("table %s: the //RECORDSET expression does not compile (%s): records are lines",
                             table_->name().c_str(), error.c_str());
        }
    }
    ~FileFollower() {
        endBurst();
        closeFile();
    }
    FileFollower(const FileFollower &) = delete;
    FileFollower &operator=(const FileFollower &) = delete;

    // The first look, on the thread that started the reader; then what it has to read.  False
    // when the table ended.
    bool start() {
        if (remote_) {
            // A remote host may take long to answer (or never): the table is ready without it.
            if (source_->countsForReadiness()) table_->readerStarted();
            table_->waitUntilActiveReported();
            look(true);
        } else {
            watch_->refresh();
            look(true);
            // Ready before any callback: the status callback may wait for a lock held by the
            // thread that polls readiness.
            if (source_->countsForReadiness()) table_->readerStarted();
            table_->waitUntilActiveReported();
        }
        reportFinding();
        return !table_->ending() && beforeWait();
    }

    // Follows the file on this thread until the table ends, from a wait on.
    void run() {
        for (;;) {
            source_->waker().wait(waitMilliseconds(), isFifo_ ? fd_ : -1);
            if (!afterWait() || !beforeWait()) break;
        }
        endBurst();
    }

    // A remote file's looks and reads wait for its host, a FIFO's wait is a poll of its
    // descriptor: such a reader keeps a thread of its own.  A local file's reader can wait
    // without one.
    bool needsOwnThread() const { return remote_ || isFifo_; }

    // What the reader does once woken (or at its poll interval): looks at the name and reads
    // what is new.  False when the table ended.
    bool afterWait() {
        if (watch_) watch_->refresh();
        if (table_->ending()) return false;
        look(false);
        reportFinding();
        return true;
    }

    // The reader's work before each wait: the file's new bytes, a held record that settled.
    // False when the table ended.
    bool beforeWait() {
        readAvailable();
        if (table_->ending()) return false;
        settleHeldRecord();
        notePrint();
        endBurst(); // never open across a wait
        return true;
    }

    const std::shared_ptr<Waker> &sharedWaker() const { return source_->sharedWaker(); }

    // What the thread that runs the reader lends it for reading (see ReadContext).
    void lend(ReadContext *context) { context_ = context; }

    // How long the reader may wait before it looks again.
    int waitMilliseconds() const {
        const int poll = pollMilliseconds(spec_.monitorFrequencySeconds);
        if (copyWait_) return std::min(poll, static_cast<int>(kCopyLook.count()));
        if (!assembler_ || !assembler_->holding() || !partial_.empty()) return poll;
        const auto due = lastGrowth_ + std::chrono::milliseconds(poll);
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, poll));
    }

private:
    // Looks at the name: opens a file that appeared, notices a replacement, a truncation or a
    // deletion.  Reports nothing itself (see reportFinding) but delivers an old file's rest.
    void look(bool atLoad) {
        WPALOG_TRACE_FUNCTION();
        const std::string &path = source_->path();
        struct stat named {};
        const int nameError = statName(path, named);
        if (remote_) {
            // Until the remote host is first reached, the look counts as the one at load.
            if (nameError == kRemoteOffline) {
                setFinding(Finding::Offline, kFileStatusRemoteOffline, nullptr);
                return; // the file being read, and where, are kept for the connection's return
            }
            atLoad = !remoteReached_;
            remoteReached_ = true;
        }
        if (nameError != 0) {
            const int error = nameError;
            // A file renamed away (logrotate's create, mv) is still read until a new file takes
            // the name; one that is gone for good is finished now.
            if (isOpen() && (isFifo_ || heldIsGone())) finishOldFile();
            if (watch_) watch_->wakeForAnyName(isOpen()); // its writes come under another name now
            if (error == ENOENT || error == ENOTDIR)
                setFinding(Finding::Missing, kFileStatusMissing, nullptr);
            else
                setFinding(Finding::Unreadable, kFileStatusUnreadable, strerror(error));
            return;
        }
        if (watch_) watch_->wakeForAnyName(false);
        if (isOpen() && named.st_dev == device_ && named.st_ino == inode_) {
            // The file it reads is under the name (again, after a rename away and back).
            setFinding(Finding::Open, kFileStatusOk, nullptr);
            if (!remote_ && !isFifo_) looked_ = named;
            if (copyWait_) {
                decideCopy(false);
                return;
            }
            if (!isFifo_ && named.st_size < position_) {
                // Truncated in place (copytruncate): its held last line and record are complete now.
                endOfData();
                if (print_) {
                    // What was read of it is kept, for its copy (which may be seen only now).
                    print_->offset.store(committed_, std::memory_order_relaxed);
                    table_->positions().truncated(print_);
                }
                position_ = 0;
                commit(0);
                seekFile(0, SEEK_SET);
                if (print_) startPrint();
                WPALOG_DETAIL("table %s: %s was truncated, reading from its start", table_->name().c_str(),
                              path.c_str());
            }
            return;
        }
        if (isOpen()) finishOldFile(); // a new file under the name: the old one's rest first
        if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) {
            setFinding(Finding::NotRegular, kFileStatusNotRegular,
                       S_ISDIR(named.st_mode) ? "is a directory" : "is not a regular file or FIFO");
            return;
        }
        long long budget = 0;
        if (!OpenFileBudget::instance().take(budget)) {
            const std::string reason = "the log engine holds its " + std::to_string(budget) +
                                       " files open already (WPAP_MAX_OPEN_FILES)";
            setFinding(Finding::Refused, kFileStatusOverBudget, reason.c_str());
            return;
        }
        struct stat opened {};
        const int openError = openFile(path, opened);
        if (openError == kReplaced) {
            OpenFileBudget::instance().give(); // replaced between the two looks: the next look sees
            return;                            // what is there now
        }
        if (openError != 0) {
            OpenFileBudget::instance().give();
            if (remote_ && openError == kRemoteOffline)
                setFinding(Finding::Offline, kFileStatusRemoteOffline, nullptr);
            else
                setFinding(Finding::Unreadable, kFileStatusUnreadable, strerror(openError));
            return;
        }
        // A file a reader of this table name read before goes on where it was left; one that
        // another reader holds (a pattern source's file under a new name) waits for it.
        PositionBook::Claimed claimed;
        if (!S_ISFIFO(opened.st_mode)) {
            claimed = table_->positions().claim(this, table_, bookPath(path),
                                                spec_.kind == wpalog::SourceKind::File ? "" : bookPath(spec_.path),
                                                opened.st_dev, opened.st_ino, static_cast<int64_t>(opened.st_size));
            if (claimed.claim == PositionBook::Claim::Busy) {
                closeHandle();
                OpenFileBudget::instance().give();
                return;
            }
            holdsPlace_ = claimed.held;
        }
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        isFifo_ = S_ISFIFO(opened.st_mode);
        position_ = 0;
        // Only a file that was there at load starts at its end; every later one is new to us.
        const bool startAtEnd = atLoad && source_->presentAtLoad() && !spec_.restartFromTop &&
                                (spec_.tail || spec_.restartFromEnd);
        if (claimed.claim == PositionBook::Claim::Resume) {
            position_ = seekFile(claimed.offset, SEEK_SET);
            if (position_ < 0) position_ = 0;
            WPALOG_DETAIL("table %s: %s resumes at offset %lld", table_->name().c_str(), path.c_str(),
                          static_cast<long long>(position_));
        } else if (claimed.claim == PositionBook::Claim::Fresh && startAtEnd && !isFifo_) {
            position_ = seekFile(0, SEEK_END);
        }
        committed_ = position_;
        frozen_ = false;
        heldLineEnds_.clear();
        copyWait_.reset();
        if (keepsPrint()) {
            // A file new to the reader may be a copy of another file of the pattern.
            if (!(atLoad && source_->presentAtLoad()) && claimed.claim != PositionBook::Claim::Resume) {
                const auto now = std::chrono::steady_clock::now();
                copyWait_ = CopyWait{now, now, -1};
                decideCopy(false);
            } else {
                startPrint();
            }
        }
        source_->updateFigures([&](SourceFigures &figures) {
            if (figures.fileType != kFileTypePatternFile && figures.fileType != kFileTypeRemote)
                figures.fileType = isFifo_ ? kFileTypeFifo : kFileTypeFile;
        });
        setFinding(Finding::Open, kFileStatusOk, nullptr);
        updateFileFigures();
    }

    // The calls on the file, on the local file system or the remote host.
    static constexpr int kReplaced = -1; // the name led to another kind of file when opened
    bool isOpen() const { return remote_ ? remote_->isOpen() : fd_ >= 0; }
    int statName(const std::string &path, struct stat &named) {
        if (remote_) return remote_->statName(path, named);
        return stat(path.c_str(), &named) == 0 ? 0 : errno;
    }
    int statHeld(struct stat &held) {
        if (remote_) return remote_->statHeld(held);
        return fstat(fd_, &held) == 0 ? 0 : errno;
    }
    // The open file is deleted (or cannot be looked at); not when the remote host is away.
    bool heldIsGone() {
        struct stat held {};
        const int error = statHeld(held);
        if (remote_ && error == kRemoteOffline) return false;
        return error != 0 || held.st_nlink == 0;
    }
    // Opens the name: 0 (the file open, opened its status), kReplaced, or an errno value.
    int openFile(const std::string &path, struct stat &opened) {
        if (remote_) {
            const int error = remote_->open(path, opened);
            if (error == 0 && !S_ISREG(opened.st_mode)) {
                remote_->close();
                return kReplaced;
            }
            return error;
        }
        // Reading a log need not write its access time (a journal write for each read of a
        // file written since): without the right to ask so, the file opens as it is.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        if (fstat(fd, &opened) != 0 || (!S_ISREG(opened.st_mode) && !S_ISFIFO(opened.st_mode))) {
            close(fd);
            return kReplaced;
        }
        fd_ = fd;
        return 0;
    }
    int64_t seekFile(int64_t offset, int whence) {
        return remote_ ? remote_->seek(offset, whence) : lseek(fd_, offset, whence);
    }
    ssize_t readFile(char *buffer, size_t size) {
        return remote_ ? remote_->read(buffer, size) : read(fd_, buffer, size);
    }
    void closeHandle() {
        if (remote_) {
            remote_->close();
            return;
        }
        close(fd_);
        fd_ = -1;
    }
    // A local file of a pattern source keeps its print in the table's book (for its copies).
    bool keepsPrint() const { return !remote_ && !isFifo_ && spec_.kind != wpalog::SourceKind::File; }

    // The print's first bytes come from the reads that pass over them; a file read from further
    // on has them read now.
    void startPrint() {
        print_ = table_->positions().addPrint(source_->path(), bookPath(spec_.path), device_, inode_);
        printHead_.clear();
        if (position_ > 0) {
            char head[PositionBook::kPrintBytes];
            const ssize_t got = pread(fd_, head, sizeof head, 0);
            if (got > 0) extendPrint(std::string_view(head, static_cast<size_t>(got)), 0);
        }
        notePrint();
    }

    // Bytes read at offset: those that continue the print's first bytes join them.
    void extendPrint(std::string_view bytes, int64_t offset) {
        const size_t known = printHead_.size();
        if (!print_ || known >= PositionBook::kPrintBytes || offset > static_cast<int64_t>(known)) return;
        const size_t from = known - static_cast<size_t>(offset);
        if (bytes.size() <= from) return;
        printHead_.append(bytes.substr(from, PositionBook::kPrintBytes - known));
        table_->positions().setPrintHead(*print_, printHead_);
    }

    // The offset records were handed on up to, for the print.
    void notePrint() {
        if (print_) print_->offset.store(committed_, std::memory_order_relaxed);
    }

    // A new file that may be a copy is not read until that is decided (force: now, as when the
    // file is let go): a copy is read from where its original's reader stood, another file from
    // its start.
    void decideCopy(bool force) {
        WPALOG_TRACE_FUNCTION();
        struct stat held {};
        if (fstat(fd_, &held) != 0) force = true;
        char head[PositionBook::kPrintBytes];
        const ssize_t got = pread(fd_, head, sizeof head, 0);
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        const int64_t size = std::max<int64_t>(static_cast<int64_t>(held.st_size), static_cast<int64_t>(length));
        const auto now = std::chrono::steady_clock::now();
        if (size != copyWait_->size) {
            copyWait_->size = size;
            copyWait_->changed = now;
        }
        const bool still = force || (size > 0 && now - copyWait_->changed >= kCopyStill);
        const bool timedOut = force || now - copyWait_->opened >= kCopyWait;
        const PositionBook::CopyVerdict verdict = table_->positions().copyOf(
            bookPath(spec_.path), device_, inode_, std::string_view(head, length), size, still, timedOut);
        if (verdict.copy == PositionBook::Copy::Undecided) return;
        copyWait_.reset();
        if (verdict.copy == PositionBook::Copy::Of) {
            position_ = seekFile(verdict.offset, SEEK_SET);
            if (position_ < 0) position_ = 0;
            committed_ = position_;
            WPALOG_DETAIL("table %s: %s is a copy of %s%s: read on from offset %lld", table_->name().c_str(),
                          source_->path().c_str(), verdict.original.c_str(),
                          verdict.truncated ? " (truncated since)" : "", static_cast<long long>(position_));
        }
        startPrint();
        updateFileFigures();
    }

    // Where the position book knows a file or a pattern: a remote one by its host as well.
    std::string bookPath(const std::string &path) const {
        return remote_ ? "ssh://" + remote_->where() + path : path;
    }

    void setFinding(Finding finding, int32_t fileStatus, const char *reason) {
        WPALOG_TRACE_FUNCTION();
        if (finding == finding_) return;
        const bool wasOpen = finding_ == Finding::Open;
        const bool first = finding_ == Finding::Unknown;
        finding_ = finding;
        source_->updateFigures([&](SourceFigures &figures) { figures.fileStatus = fileStatus; });
        if (finding == Finding::Unreadable || finding == Finding::NotRegular || finding == Finding::Refused)
            WPALOG_ERROR("table %s: log file %s cannot be read: %s; trying again", table_->name().c_str(),
                         source_->path().c_str(), reason);
        else if (finding == Finding::Missing)
            WPALOG_DETAIL("table %s: log file %s is missing", table_->name().c_str(), source_->path().c_str());
        if (finding == Finding::Open)
            pendingStatus_ = WPAP_STATUS_SOURCE_AVAILABLE;
        else if (wasOpen || first)
            pendingStatus_ = WPAP_STATUS_SOURCE_OFFLINE;
    }

    // The records handed on since the last end go to the consumer as one burst.
    void endBurst() { table_->endBurst(source_->path().c_str(), burst_); }

    void reportFinding() {
        endBurst(); // a source's status follows its records
        if (pendingStatus_ < 0) return;
        const int status = pendingStatus_;
        pendingStatus_ = -1;
        table_->reportStatus(source_->path().c_str(), status);
    }

    // Lets the file go, telling the table's position book where its records end (dropped
    // when the file is gone, or, for a named file, when another file took its name).
    void closeFile(bool replaced = false) {
        if (!isOpen()) return;
        if (copyWait_) decideCopy(true);
        if (print_) {
            table_->positions().dropPrint(print_);
            print_.reset();
        }
        if (holdsPlace_) {
            const bool gone = heldIsGone();
            using Release = PositionBook::Release;
            const Release how = replaced && spec_.kind == wpalog::SourceKind::File ? Release::Forget
                                : gone                                               ? Release::Gone
                                                                                     : Release::Keep;
            holdsPlace_ = false;
            if (table_->positions().release(this, committed_, how)) table_->wakeAll();
        }
        closeHandle();
        OpenFileBudget::instance().give();
    }

    // The old file under the name is done with: its rest (and held last line) go out.
    void finishOldFile() {
        if (copyWait_) decideCopy(true); // its rest is read from where that puts it
        readAvailable();
        endOfData();
        closeFile(true);
        isFifo_ = false;
    }

    // Every record up to offset was handed on (delivered or unmatched); a record the table
    // refused (it is ending) freezes the mark, so a table loaded again reads it once more.
    void commit(int64_t offset) {
        if (!frozen_ && offset >= 0) committed_ = offset;
    }

    void readAvailable() {
        WPALOG_TRACE_FUNCTION();
        if (!isOpen() || copyWait_) return;
        bool atEnd = false;
        bool toldLong = false;
        while (!table_->ending()) {
            char *const buffer = readBuffer();
            const ssize_t got = readFile(buffer, kReadChunk);
            if (got > 0) {
                const int64_t at = position_;
                position_ += got;
                lastGrowth_ = std::chrono::steady_clock::now();
                extendPrint(std::string_view(buffer, static_cast<size_t>(got)), at);
                splitLines(std::string_view(buffer, static_cast<size_t>(got)), at);
                publishCounts();
                endBurst(); // a read's records are one burst
                // A local file gave all it holds: what is written later wakes the reader again.
                if (static_cast<size_t>(got) < kReadChunk && !remote_ && !isFifo_) {
                    atEnd = true;
                    break;
                }
                if (!toldLong && context_->longRead) {
                    toldLong = true;
                    context_->longRead();
                }
                continue;
            }
            if (got == 0 && isFifo_) {
                // No writer is left: open again, or poll would see the hang-up for ever.
                reopenFifo();
            } else if (got == 0) {
                atEnd = !remote_;
            } else if (got < 0 && remote_ && errno == kRemoteOffline) {
                // The connection was lost within the read: the source is offline until a look
                // reaches the host again, whichever call it was that found the loss.  Told at
                // once: the next look may reach the host again before a status is reported.
                setFinding(Finding::Offline, kFileStatusRemoteOffline, nullptr);
                reportFinding();
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                WPALOG_ERROR("table %s: reading %s: %s", table_->name().c_str(), source_->path().c_str(),
                             strerror(errno));
            }
            break;
        }
        updateFileFigures(atEnd);
    }

    char *readBuffer() { return context_->buffer.get(); }
    wpalog::MatchScratch &matchScratch() { return context_->scratch; }

    void reopenFifo() {
        const int fd = open(source_->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat opened {};
        if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == device_ && opened.st_ino == inode_) {
            close(fd_);
            fd_ = fd;
            return;
        }
        if (fd >= 0) close(fd); // another file under the name now: the next look takes it
    }

    // atEnd: a read just found the end of the file.  The status the look before it took of the
    // same file then serves (a write since wakes the reader for another look); else the open
    // file is looked at.
    void updateFileFigures(bool atEnd = false) {
        struct stat now {};
        bool known = false;
        if (atEnd && looked_ && isOpen()) {
            now = *looked_;
            now.st_size = std::max<off_t>(now.st_size, position_);
            known = true;
        } else {
            known = isOpen() && statHeld(now) == 0;
        }
        looked_.reset();
        source_->updateFigures([&](SourceFigures &figures) {
            figures.position = position_;
            if (!known) return;
            figures.size = isFifo_ ? 0 : static_cast<int64_t>(now.st_size);
            figures.lastModified = static_cast<int64_t>(now.st_mtime);
        });
    }

    // Splits the bytes read into lines.  A line of more than kRecordByteLimit bytes before its
    // LF is cut there (at a character boundary) and goes on as a line; its rest is skipped.
    // offset: where the bytes start in the file.
    void splitLines(std::string_view bytes, int64_t offset) {
        constexpr size_t limit = wpalog::kRecordByteLimit;
        // Lines of valid text without the table's required text match nothing: they are
        // passed over by one search of the read, and counted as the matcher would count them.
        const std::optional<wpalog::RequiredText> &required = table_->matcher().requiredText();
        const bool passOver = required && !assembler_ && decoder_ && decoder_->readsUtf8() && spec_.unmatchLog.empty();
        size_t ordinaryUntil = 0; // bytes before this go line by line
        while (!bytes.empty() && !table_->ending() && !frozen_) {
            if (passOver && ordinaryUntil == 0 && !skippingLine_ && partial_.empty()) {
                const size_t passed = passOverLines(bytes, *required, ordinaryUntil);
                if (passed > 0) {
                    bytes.remove_prefix(passed);
                    offset += static_cast<int64_t>(passed);
                    commit(offset);
                    continue;
                }
            }
            const size_t end = bytes.find('\n');
            if (skippingLine_) {
                if (end == std::string_view::npos) return;
                skippingLine_ = false;
                bytes.remove_prefix(end + 1);
                offset += static_cast<int64_t>(end + 1);
                if (!assembler_ || !assembler_->holding()) commit(offset);
                continue;
            }
            lineEnd_ = offset + static_cast<int64_t>(end + 1);
            if (end == std::string_view::npos) {
                if (partial_.size() + bytes.size() > limit) {
                    lineEnd_ = -1; // its line end is still to come
                    cutLine(bytes);
                    skippingLine_ = true;
                } else {
                    partial_.append(bytes);
                }
                return;
            }
            if (partial_.empty() && end <= limit) {
                takeLine(bytes.substr(0, end));
            } else if (partial_.size() + end <= limit) {
                partial_.append(bytes.substr(0, end));
                takeLine(partial_);
                partial_.clear();
            } else {
                cutLine(bytes.substr(0, end));
            }
            bytes.remove_prefix(end + 1);
            offset += static_cast<int64_t>(end + 1);
            ordinaryUntil = ordinaryUntil > end + 1 ? ordinaryUntil - (end + 1) : 0;
        }
    }

    // The last line feed among the first count bytes (as rfind('\n', count - 1)), found by the
    // C library's backward search: the reader looks from each stop of its pass-over to the
    // read's end, a byte loop would walk the read's last line once per stop.
    static size_t lastLineFeedIn(std::string_view bytes, size_t count) {
        count = std::min(count, bytes.size());
        const void *at = count == 0 ? nullptr : memrchr(bytes.data(), '\n', count);
        return at ? static_cast<size_t>(static_cast<const char *>(at) - bytes.data()) : std::string_view::npos;
    }

    // The complete lines at the start of bytes that lack the required text and are valid
    // text, counted as unmatched records: how many bytes they take.  ordinaryUntil: how many
    // bytes from there on go line by line (the line that holds the text, or the first line that
    // is not valid text, which the ordinary road decodes and traces).
    size_t passOverLines(std::string_view bytes, const wpalog::RequiredText &required, size_t &ordinaryUntil) {
        const size_t lastLineFeed = lastLineFeedIn(bytes, bytes.size());
        if (lastLineFeed == std::string_view::npos) return 0;
        const std::string_view lines = bytes.substr(0, lastLineFeed + 1);
        const wpalog::PassOver pass = wpalog::passOver(lines, required);
        // The lines before the one that needs a look, or all of them.
        size_t passed = lines.size();
        if (pass.stop != std::string_view::npos) {
            const size_t before = lastLineFeedIn(lines, pass.stop + 1);
            passed = before == std::string_view::npos ? 0 : before + 1;
            ordinaryUntil = lines.find('\n', pass.stop) + 1 - passed;
        }
        const auto records = static_cast<int64_t>(pass.lineFeeds);
        lineNumber_ += records;
        unpublishedNotMatched_ += records;
        table_->matcher().countUnmatchedWithoutTry(records);
        return passed;
    }

    // The first kRecordByteLimit bytes of the line held and more go on as the line.
    void cutLine(std::string_view more) {
        WPALOG_TRACE_FUNCTION();
        constexpr size_t limit = wpalog::kRecordByteLimit;
        partial_.append(more.substr(0, limit + 1 - std::min(partial_.size(), limit + 1)));
        wpalog::cutToCharacterBoundary(partial_, limit);
        if (!tracedLongLine_) {
            tracedLongLine_ = true;
            WPALOG_ERROR("table %s: %s line %lld is longer than %zu bytes: cut there, its rest skipped (traced once "
                         "for this file)",
                         table_->name().c_str(), source_->path().c_str(), lineNumber_ + 1, limit);
        }
        std::string line;
        line.swap(partial_);
        takeLine(line);
    }

    // One line without its LF: a record, or a line the assembler joins into records.
    void takeLine(std::string_view line) {
        if (!assembler_) {
            if (deliverLine(line)) commit(lineEnd_);
            return;
        }
        std::string_view lineEnd = "\n";
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            lineEnd = "\r\n";
        }
        ++lineNumber_;
        heldLineEnds_.emplace_back(lineNumber_, lineEnd_);
        assembler_->addLine(line, decoder_->decode(line), lineEnd, lineNumber_);
    }

    // The file's data ended here (replaced, truncated, deleted): a held last line and the
    // records held go out as they are.
    void endOfData() {
        skippingLine_ = false;
        if (!assembler_) {
            deliverPartial();
            endBurst(); // before a look at the next file, which may wait for its place
            return;
        }
        if (!partial_.empty()) {
            std::string line;
            line.swap(partial_);
            std::string_view text = line;
            if (text.back() == '\r') text.remove_suffix(1);
            ++lineNumber_;
            heldLineEnds_.emplace_back(lineNumber_, position_);
            assembler_->addLine(text, decoder_->decode(text), "", lineNumber_);
        }
        assembler_->finish();
        publishCounts();
        endBurst();
    }

    // A record the assembler holds (of complete lines) goes out once its file has not grown
    // for a poll interval: lines that would continue it come with the record's own write.
    void settleHeldRecord() {
        if (!assembler_ || !assembler_->holding() || !partial_.empty()) return;
        if (std::chrono::steady_clock::now() - lastGrowth_ <
            std::chrono::milliseconds(pollMilliseconds(spec_.monitorFrequencySeconds)))
            return;
        assembler_->finish();
        publishCounts();
    }

    void deliverPartial() {
        if (partial_.empty()) return;
        std::string line;
        line.swap(partial_);
        if (deliverLine(line)) commit(position_);
        publishCounts();
    }

    // Lines are counted here and handed to the source's figures in one step after each read
    // and before each callback, so that a record's callback finds itself counted: a lock per
    // line would cost more than the line's match.
    void publishCounts() {
        if (unpublishedMatched_ == 0 && unpublishedNotMatched_ == 0) return;
        source_->updateFigures([&](SourceFigures &figures) {
            figures.processed += unpublishedMatched_ + unpublishedNotMatched_;
            figures.matched += unpublishedMatched_;
            figures.notMatched += unpublishedNotMatched_;
        });
        unpublishedMatched_ = 0;
        unpublishedNotMatched_ = 0;
    }

    bool deliverLine(std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        ++lineNumber_;
        return deliverRecord(raw, decoder_->decode(raw), lineNumber_);
    }

    void deliverAssembled(const wpalog::AssembledRecord &record) {
        WPALOG_TRACE_FUNCTION();
        if (record.endError && !tracedEndError_) {
            tracedEndError_ = true;
            WPALOG_ERROR("table %s: %s line %lld: the //RECORDSET expression failed (%s): the line is a record of "
                         "its own (traced once for this file)",
                         table_->name().c_str(), source_->path().c_str(), record.firstLine, record.endError);
        }
        const bool handed = deliverRecord(record.raw, record.text, record.firstLine);
        const long long last = record.firstLine + std::max(record.lines, 1) - 1;
        int64_t end = -1;
        while (!heldLineEnds_.empty() && heldLineEnds_.front().first <= last) {
            end = heldLineEnds_.front().second;
            heldLineEnds_.pop_front();
        }
        if (handed) commit(end);
    }

    // One record: its raw bytes (for UNMATCHLOG), its text, the number of its first line.
    // False when the table refused it (it is ending).
    bool deliverRecord(std::string_view raw, const wpalog::DecodedText &text, long long lineNumber) {
        WPALOG_TRACE_FUNCTION();
        if (text.replaced()) {
            const bool hasNul = raw.find('\0') != std::string_view::npos;
            bool &traced = hasNul ? tracedNul_ : tracedInvalid_;
            if (!traced) {
                traced = true;
                WPALOG_ERROR("table %s: %s line %lld: %s replaced by U+FFFD (traced once for this file)",
                             table_->name().c_str(), source_->path().c_str(), lineNumber,
                             hasNul ? "NUL bytes" : "bytes that are no valid text");
            }
        }
        const bool matched = table_->matcher().match(text, values_, matchScratch());
        ++(matched ? unpublishedMatched_ : unpublishedNotMatched_);
        if (!matched) {
            if (!spec_.unmatchLog.empty()) table_->writeUnmatched(spec_.unmatchLog, raw);
            return true;
        }
        const size_t limit = static_cast<size_t>(table_->spec().maximumAttributeSize);
        for (size_t i = 0; i < pairs_.size() && i < values_.size(); ++i) {
            if (wpalog::cutToCharacterBoundary(values_[i], limit) && !tracedCut_) {
                tracedCut_ = true;
                WPALOG_ERROR("table %s: %s line %lld: value of %s cut to MaximumAttributeSize %zu bytes "
                             "(traced once for this file)",
                             table_->name().c_str(), source_->path().c_str(), lineNumber, pairs_[i].name, limit);
            }
            pairs_[i].value = values_[i].c_str();
        }
        if (remoteHostAttribute_ < pairs_.size() && remoteHostAttribute_ < values_.size()) {
            values_[remoteHostAttribute_] = spec_.ssh.hostName;
            pairs_[remoteHostAttribute_].value = values_[remoteHostAttribute_].c_str();
        }
        publishCounts();
        if (table_->deliver(source_->path().c_str(), pairs_.data(),
                            static_cast<int>(std::min(pairs_.size(), values_.size())), burst_))
            return true;
        frozen_ = true;
        return false;
    }

    const std::shared_ptr<Table> table_;
    const std::shared_ptr<Source> source_;
    const wpalog::SourceSpec &spec_;
    std::optional<DirectoryWatch> watch_;   // a local file's
    std::unique_ptr<RemoteFile> remote_;    // a remote file's
    bool remoteReached_ = false;            // the remote host answered a look once
    size_t remoteHostAttribute_ = SIZE_MAX; // the attribute that names a remote record's host
    std::unique_ptr<wpalog::TextDecoder> decoder_;
    std::vector<std::string> values_;
    std::vector<WPAP_Pair> pairs_;
    int64_t unpublishedMatched_ = 0;
    int64_t unpublishedNotMatched_ = 0;
    Table::Burst burst_; // records handed on since the last burst end

    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool isFifo_ = false;
    int64_t position_ = 0;
    int64_t committed_ = 0;     // the offset after the last record handed on
    int64_t lineEnd_ = -1;      // the offset after the line being taken (-1: not known yet)
    bool frozen_ = false;       // a record was refused: the table ends, nothing more is committed
    bool holdsPlace_ = false;   // the file is claimed in the table's position book
    std::shared_ptr<PositionBook::Print> print_; // a local pattern file's, in the table's book
    std::string printHead_;                      // the file's first bytes as print_ holds them
    struct CopyWait {
        std::chrono::steady_clock::time_point opened;
        std::chrono::steady_clock::time_point changed; // its size last changed
        int64_t size = -1;
    };
    std::optional<CopyWait> copyWait_; // a new file that may be a copy: not read until decided
    std::deque<std::pair<long long, int64_t>> heldLineEnds_; // lines in the assembler: number, end offset
    std::string partial_; // the bytes of a last line that has no line end yet
    bool skippingLine_ = false; // the rest of a line cut at kRecordByteLimit
    std::unique_ptr<wpalog::RecordAssembler> assembler_; // with a //RECORDSET line
    std::chrono::steady_clock::time_point lastGrowth_ = std::chrono::steady_clock::now();
    Finding finding_ = Finding::Unknown;
    ReadContext *context_ = nullptr; // the running thread's
    std::optional<struct stat> looked_; // what the last look found of the open local file
    int pendingStatus_ = -1;
    long long lineNumber_ = 0;
    bool tracedInvalid_ = false;
    bool tracedNul_ = false;
    bool tracedCut_ = false;
    bool tracedLongLine_ = false;
    bool tracedEndError_ = false;
};

// A compiled file-name expression of a pattern source (bytes, as file names are).
class FileNamePattern {
public:
    explicit FileNamePattern(const std::string &expression) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), 0, &code, &offset,
                              nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            error_ = std::string(reinterpret_cast<char *>(message)) + " at offset " + std::to_string(offset);
            return;
        }
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~FileNamePattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    FileNamePattern(const FileNamePattern &) = delete;
    FileNamePattern &operator=(const FileNamePattern &) = delete;

    const std::optional<std::string> &error() const { return error_; }
    bool matches(const std::string &name) {
        return code_ && data_ &&
               pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data_, nullptr) >= 0;
    }

private:
    pcre2_code *code_ = nullptr;
    pcre2_match_data *data_ = nullptr;
    std::optional<std::string> error_;
};

} // namespace

void splitPattern(const std::string &pattern, std::string &directory, std::string &nameExpression) {
    size_t split = std::string::npos;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i; // an escaped character, "\/" included, belongs to the expression
        } else if (pattern[i] == '/') {
            split = i;
        }
    }
    if (split == std::string::npos) {
        directory = ".";
        nameExpression = pattern;
    } else {
        directory = split == 0 ? "/" : pattern.substr(0, split);
        nameExpression = pattern.substr(split + 1);
    }
}

std::optional<std::string> fileNameExpressionError(const std::string &expression) {
    return FileNamePattern(expression).error();
}

namespace {

// The waits of the local files' readers.  A reader of a local file holds no thread while it
// waits: its waker hands it to this pool, whose few threads take the woken readers in turn (and
// each at its poll interval).  One of the pool's threads at a time waits for the watch's events
// (the leader), and goes on to read the file an event woke itself: a write into one file costs
// one thread wake-up, as it costs tail, and a write into each of a thousand files a few, not a
// thousand.  The others wait for readers the leader woke beyond the one it takes.  A reader whose
// file turns out a FIFO goes on on a thread of its own.
class ReaderPool {
public:
    static ReaderPool &instance() {
        static ReaderPool *const pool = new ReaderPool; // outlives the detached threads that use it
        return *pool;
    }

    // Takes a reader that is to wait now; false when no thread of the pool could start.
    bool add(std::unique_ptr<FileFollower> &follower) {
        auto task = std::make_shared<Task>();
        // Held here: once the lock is let go, a thread of the pool may run the reader, and end
        // it (and its source) before the diversion below.
        const std::shared_ptr<Waker> waker = follower->sharedWaker();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (workers_ == 0 && !startWorker()) return false;
            task->follower = std::move(follower);
            ++tasks_;
            schedule(task, task->follower->waitMilliseconds());
        }
        const std::weak_ptr<Task> weak = task;
        waker->divert([this, weak] {
            if (const auto woken = weak.lock()) wake(woken);
        });
        if (waker->takeWake()) wake(task); // a wake that came before the diversion
        return true;
    }

    // The watch was opened (its events want a thread) or is to be closed.
    void look() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (workers_ == 0)
            startWorker();
        else
            interruptLeader();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Task;
    using Timers = std::multimap<Clock::time_point, std::shared_ptr<Task>>;
    struct Task {
        std::unique_ptr<FileFollower> follower;
        bool queued = false;  // in ready_
        bool running = false; // a worker has it
        bool again = false;   // woken while running: queued once more after
        bool done = false;
        bool timed = false; // in timers_, at timer
        Timers::iterator timer;
    };

    ReaderPool() = default;

    // A poll that falls due this soon after another is taken with it: a thousand quiet files
    // cost a few wake-ups each interval, not a thousand.
    static constexpr std::chrono::milliseconds kTimerSlack{50};

    static int maxWorkers() {
        static const int most = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
        return most;
    }

    static WatchHub &hub() { return WatchHub::instance(); }

    // The leader waits for the watch and its timers; without a watch, every thread waits for
    // the timers.  Under mutex_.
    bool leaderWaits() const { return wakeFd_ >= 0 && hub().open(); }

    // Under mutex_.
    bool startWorker() {
        if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // none: no leader, the timers serve
        if (!startEngineThread([this] { work(); })) {
            if (workers_ == 0 && wakeFd_ >= 0) {
                close(wakeFd_);
                wakeFd_ = -1;
            }
            return false;
        }
        ++workers_;
        return true;
    }

    // Under mutex_: the leader's wait ends (a task is ready, or a timer falls due sooner).
    void interruptLeader() {
        if (!leading_ || wakeFd_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    }

    // Under mutex_: a thread of the pool is to take a task made ready.
    void tell() {
        if (idle_ > 0)
            changed_.notify_one();
        else
            interruptLeader();
    }

    // Under mutex_: the task waits for a wake, at most milliseconds.
    void schedule(const std::shared_ptr<Task> &task, int milliseconds) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
        task->timer = timers_.emplace(deadline, task);
        task->timed = true;
        if (!earliest) return;
        // Whoever waits for the timers waits for a later one.
        if (leaderWaits())
            interruptLeader();
        else if (idle_ > 0)
            changed_.notify_one();
    }

    // Under mutex_.
    void makeReady(const std::shared_ptr<Task> &task) {
        if (task->timed) {
            timers_.erase(task->timer);
            task->timed = false;
        }
        task->queued = true;
        ready_.push_back(task);
        // More ready than the threads that wait (and the one that woke them) take: one more.
        if (ready_.size() > static_cast<size_t>(idle_) + 1 && workers_ < maxWorkers()) startWorker();
    }

    void wake(const std::shared_ptr<Task> &task) {
        if (batching_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            batch_.push_back(task); // this thread's own batch
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (wakeLocked(task)) tell();
    }

    // Under mutex_: whether the task was made ready.
    bool wakeLocked(const std::shared_ptr<Task> &task) {
        if (task->done || task->queued) return false;
        if (task->running) {
            task->again = true;
            return false;
        }
        makeReady(task);
        return true;
    }

    // The leader's batch of wakes, while it hands out the watch's events (see WakeBatch): only
    // the thread named in batching_ touches batch_.
    friend class WakeBatch;
    std::atomic<std::thread::id> batching_{};
    std::vector<std::shared_ptr<Task>> batch_;

    void beginBatch() { batching_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void endBatch() {
        batching_.store(std::thread::id(), std::memory_order_relaxed);
        if (batch_.empty()) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &task : batch_) wakeLocked(task);
        batch_.clear();
        // The leader takes the first itself, and wakes another for the next (see work()).
    }

    // The leader's wait: for the watch's events (which it hands out), a task made ready, or the
    // earliest timer.
    void lead(std::unique_lock<std::mutex> &lock) {
        leading_ = true;
        int timeout = -1;
        if (!timers_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        const int wakeFd = wakeFd_; // closed only once the last thread of the pool ends
        lock.unlock();
        const int fd = hub().eventDescriptor();
        if (fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t taken = read(wakeFd, &count, sizeof count);
            }
            if (fds[0].revents & POLLIN) hub().drain();
        }
        lock.lock();
        leading_ = false;
        if (fd < 0) changed_.notify_all(); // the watch is closed: the others wait for the timers
    }

    void work() {
        ReadContext context;
        context.longRead = [this] {
            // The file read on is long: another thread waits for the watch meanwhile.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (leading_ || !leaderWaits()) return;
            if (idle_ > 0)
                changed_.notify_one();
            else if (workers_ < maxWorkers())
                startWorker();
        };
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Task> task;
            while (!task) {
                if (!ready_.empty()) {
                    task = std::move(ready_.front());
                    ready_.pop_front();
                    task->queued = false;
                    if (!ready_.empty() && idle_ > 0) changed_.notify_one(); // the next for another
                } else if (!timers_.empty() && timers_.begin()->first <= Clock::now() + kTimerSlack) {
                    task = timers_.begin()->second;
                    timers_.erase(timers_.begin());
                    task->timed = false;
                } else if (tasks_ == 0 && !hub().open()) {
                    if (--workers_ == 0 && wakeFd_ >= 0) {
                        close(wakeFd_);
                        wakeFd_ = -1;
                    }
                    return;
                } else if (!leading_ && leaderWaits()) {
                    lead(lock);
                } else {
                    ++idle_;
                    if (leaderWaits() || timers_.empty())
                        changed_.wait(lock);
                    else
                        changed_.wait_until(lock, timers_.begin()->first);
                    --idle_;
                }
            }
            task->running = true;
            lock.unlock();
            FileFollower &follower = *task->follower;
            follower.lend(&context);
            const bool goesOn = follower.afterWait() && follower.beforeWait();
            follower.lend(nullptr);
            std::unique_ptr<FileFollower> leaving;
            if (!goesOn || (follower.needsOwnThread() && runOnOwnThread(task->follower)))
                leaving = std::move(task->follower);
            lock.lock();
            task->running = false;
            if (leaving) {
                task->done = true;
                if (--tasks_ == 0) {
                    changed_.notify_all(); // the idle threads end (once the watch is closed)
                    interruptLeader();
                }
                lock.unlock();
                leaving.reset(); // lets the file go (when it ended here), outside the pool's lock
                lock.lock();
            } else if (task->again) {
                task->again = false;
                makeReady(task);
            } else {
                schedule(task, follower.waitMilliseconds());
            }
        }
    }

public:
    // Follows the file on this thread until its table ends, with buffers of this thread's.
    static void followHere(std::unique_ptr<FileFollower> follower) {
        ReadContext context;
        follower->lend(&context);
        follower->run();
    }

private:
    // A reader whose file is a FIFO now goes on on a thread of its own, which takes follower;
    // false (traced) when none could start: it stays in the pool, read at its poll interval.
    static bool runOnOwnThread(std::unique_ptr<FileFollower> &follower) {
        WPALOG_TRACE_FUNCTION();
        FileFollower *const moving = follower.get(); // its waker's wakes reach the thread as well
        if (startEngineThread([moving] { followHere(std::unique_ptr<FileFollower>(moving)); })) {
            [[maybe_unused]] FileFollower *const taken = follower.release(); // the thread's now
            return true;
        }
        WPALOG_ERROR("no reader thread for a FIFO: %s; it is read at its poll interval", strerror(errno));
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Task>> ready_;
    Timers timers_;
    int tasks_ = 0;
    int workers_ = 0;
    int idle_ = 0;        // threads waiting on changed_
    bool leading_ = false; // a thread waits for the watch's events
    int wakeFd_ = -1;      // ends the leader's wait
};

WakeBatch::WakeBatch() { ReaderPool::instance().beginBatch(); }

WakeBatch::~WakeBatch() { ReaderPool::instance().endBatch(); }

void readerPoolLook() { ReaderPool::instance().look(); }

} // namespace

void runFileReader(const std::shared_ptr<Table> &table, const std::shared_ptr<Source> &source) {
    auto follower = std::make_unique<FileFollower>(table, source);
    {
        ReadContext context; // for the first look's read
        follower->lend(&context);
        const bool goesOn = follower->start();
        follower->lend(nullptr);
        if (!goesOn) return;
    }
    if (!follower->needsOwnThread() && ReaderPool::instance().add(follower)) return;
    ReaderPool::followHere(std::move(follower));
}

namespace {

// The watcher of a remote pattern source: lists the directory on the remote host at each poll
// and starts a reader for each matching name not seen before, every reader on the watcher's
// connection.  The source's own record shows the listing: status 4 while the host is not
// reached, 0 while the directory is listed, 1 when there is no such directory, 2 when it
// cannot be listed.
void runRemotePatternWatcher(const std::shared_ptr<Table> &table, const wpalog::SourceSpec &spec) {
    WPALOG_TRACE_FUNCTION();
    std::string directory, expression;
    splitPattern(spec.path, directory, expression);
    FileNamePattern pattern(expression);
    std::shared_ptr<Source> own; // the pattern's record, listed at the table's start
    for (const auto &source : table->sources())
        if (&source->spec() == &spec && source->path() == spec.path) {
            own = source;
            break;
        }
    auto session = std::make_shared<RemoteSession>(spec, table->name());
    auto waker = std::make_shared<Waker>();
    table->addWatcherWaker(waker);
    // A remote host may take long to answer (or never): the table is ready without it.
    table->readerStarted();
    table->waitUntilActiveReported();
    std::set<std::string> known;
    bool reached = false;        // a listing reached the host: the files found later are new
    int lastListing = -1;        // the error of the last listing (-1: none yet)
    const std::string prefix = directory == "/" ? "/" : directory + "/";
    auto lookForFiles = [&] {
        std::vector<std::string> names;
        const int error = session->listDirectory(directory, names);
        if (error != lastListing) {
            const int32_t status = error == 0                ? kFileStatusOk
                                   : error == kRemoteOffline ? kFileStatusRemoteOffline
                                   : error == ENOENT         ? kFileStatusMissing
                                                             : kFileStatusUnreadable;
            if (own) own->updateFigures([&](SourceFigures &figures) { figures.fileStatus = status; });
            if (error == kRemoteOffline && (lastListing == -1 || lastListing == 0))
                table->reportStatus(spec.path.c_str(), WPAP_STATUS_SOURCE_OFFLINE);
            if (error != 0 && error != kRemoteOffline)
                WPALOG_ERROR("table %s: directory %s of the remote pattern source '%s' on %s cannot be read: %s; "
                             "trying again",
                             table->name().c_str(), directory.c_str(), spec.path.c_str(), session->where().c_str(),
                             error == EIO ? "the answer is not understood" : strerror(error));
            lastListing = error;
        }
        // The files of the first listing that reached the host were there at load; a directory
        // that was not there then holds only new files when it comes.
        const bool atLoad = !reached;
        if (error != kRemoteOffline) reached = true;
        if (error != 0) return;
        for (const std::string &name : names) {
            if (known.count(name) || !pattern.matches(name)) continue;
            known.insert(name);
            auto source = std::make_shared<Source>(spec, prefix + name, kFileTypeRemote, atLoad, false, session);
            table->addSource(source);
            table->startReader(source);
        }
    };
    const int waitSeconds =
        spec.existTimeToWaitSeconds > 0 ? spec.existTimeToWaitSeconds : spec.monitorFrequencySeconds;
    while (!table->ending()) {
        lookForFiles();
        if (table->ending()) break;
        waker->wait(pollMilliseconds(waitSeconds), -1);
    }
}

} // namespace

void runPatternWatcher(const std::shared_ptr<Table> &table, const wpalog::SourceSpec &spec) {
    if (spec.remote) {
        runRemotePatternWatcher(table, spec);
        return;
    }
    WPALOG_TRACE_FUNCTION();
    std::string directory, expression;
    splitPattern(spec.path, directory, expression);
    FileNamePattern pattern(expression);
    std::set<std::string> known;
    bool traced = false;
    auto waker = std::make_shared<Waker>();
    table->addWatcherWaker(waker);
    // Only a new name matters to the watcher: writes to the files are their readers' business.
    DirectoryWatch watch(directory, "", IN_CREATE | IN_MOVED_TO, waker);
    // Each look starts readers for matching names not seen before; the first look's files were
    // there at load (and count for readiness).
    auto lookForFiles = [&](bool atLoad) {
        watch.refresh();
        DIR *listing = opendir(directory.c_str());
        if (!listing) {
            if (!traced)
                WPALOG_ERROR("table %s: directory %s of the pattern source '%s' cannot be read: %s; trying again",
                             table->name().c_str(), directory.c_str(), spec.path.c_str(), strerror(errno));
            traced = true;
            return;
        }
        traced = false;
        std::vector<std::string> found;
        while (dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || known.count(name) || !pattern.matches(name)) continue;
            const std::string path = directory == "/" ? "/" + name : directory + "/" + name;
            struct stat seen {};
            if (stat(path.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) continue;
            known.insert(name);
            found.push_back(path);
        }
        closedir(listing);
        if (atLoad) table->addPendingReaders(static_cast<int>(found.size()));
        for (const std::string &path : found) {
            auto source = std::make_shared<Source>(spec, path, kFileTypePatternFile, atLoad, atLoad);
            table->addSource(source);
            if (!table->startReader(source) && atLoad) continue; // stays pending, as a plain reader would
        }
    };
    lookForFiles(true);
    table->readerStarted();
    const int waitSeconds =
        spec.existTimeToWaitSeconds > 0 ? spec.existTimeToWaitSeconds : spec.monitorFrequencySeconds;
    while (!table->ending()) {
        waker->wait(pollMilliseconds(waitSeconds), -1);
        if (table->ending()) break;
        lookForFiles(false);
    }
}

} // namespace wpalog_engine
