// The log engine's watch of directories (one inotify instance for the process) and the
// readers' and watchers' interest in names there.  Inside the library only.
#ifndef PLATFORM_WPA_LOGENGINEWATCH_H
#define PLATFORM_WPA_LOGENGINEWATCH_H

#include "logengine.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wpalog_engine {

// Each write shows as IN_MODIFY: its writer's close (IN_CLOSE_WRITE) would wake the reader a
// second time for nothing.
inline constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string nameOf(const std::string &path) {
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

} // namespace wpalog_engine

#endif
