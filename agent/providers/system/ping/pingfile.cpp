/*
 * Reads list files and pings the nodes they name from background threads. A config file's lines
 * name device lists; each becomes a PingDeviceFile with its own worker, which resolves the node
 * names and stores status, response time and time stamp in the entries. Every worker loops in
 * monitorDevices(): runMonitor() re-reads a changed file through update(), a device list then
 * pings, and the thread pauses. update() marks the entries, lets processFileEntry() clear the
 * marks of names still listed, and deletes the rest. The entry map is shared under a recursive
 * lock; a derived destructor must stop the worker before its members go.
 */
#include "pingfile.h"

#include "configmap.h"
#include "vyhelper.h"
#include "ywn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

// Process-wide: each device list resolves names on its own thread, and this lock makes those
// lookups take turns.
std::mutex WpaMemoryLock;

namespace {

const char *env(const char *name) { return SVC1_GetEnv(name, nullptr); }

// Line ends are not blanks here; update() has removed them before a line reaches the code that
// uses this.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text must not be null. When it is all blanks, begin stops at the terminator, end equals it,
// and the result is empty.
std::string trimmed(const char *text) {
    const char *begin = text;
    while (*begin && isBlank(*begin)) ++begin;
    const char *end = begin + strlen(begin);
    while (end > begin && isBlank(end[-1])) --end;
    return std::string(begin, end);
}

// Whole seconds of a clock that setting the system time does not move, so the difference of two
// readings is a duration. Fractions are cut: readings at 1.9 and 2.1 differ by 1.
int64_t monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

// Called when the file is known not to be regular, so that case is absent. Symbolic links do not
// appear either, as stat() follows them.
const char *fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Refuses a file that is no regular file or is larger than a list file may be.
bool acceptable(const struct stat &st, std::string &reason) {
    // Each reason starts with a verb because the callers log it after the word "it", as in "it is
    // a FIFO, not a regular file".
    if (!S_ISREG(st.st_mode)) {
        reason = std::string("is ") + fileKind(st.st_mode) + ", not a regular file";
        return false;
    }
    if (st.st_size > kMaxPingFileBytes) {
        reason = "holds " + std::to_string(st.st_size) + " bytes, more than the " +
                 std::to_string(kMaxPingFileBytes) + " bytes a list file may hold";
        return false;
    }
    return true;
}

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    // The source is left with -1, so the descriptor is closed once, by its new owner.
    // openListFile() relies on this to return one by value.
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a list file for reading; none (with the reason) when it is refused.  The name is
// examined before the open, so that no device is opened at all (an open alone may act on
// one); the open never blocks (a FIFO without a writer), and the open file is examined again,
// as the name may have been replaced in between.
Descriptor openListFile(const std::string &name, std::string &reason) {
    if (name.empty()) {
        reason = "has no name";
        return Descriptor();
    }
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        reason = errno == ENOENT ? std::string("does not exist") : std::string("cannot be examined: ") + strerror(errno);
        return Descriptor();
    }
    if (!acceptable(st, reason)) return Descriptor();
    // O_CLOEXEC keeps the descriptor out of programs the agent starts, and O_NOCTTY keeps a
    // terminal put in place of the file from becoming the controlling terminal.
    Descriptor file(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        reason = std::string("cannot be opened: ") + strerror(errno);
        return Descriptor();
    }
    if (fstat(file.get(), &st) != 0) {
        reason = std::string("cannot be examined: ") + strerror(errno);
        return Descriptor();
    }
    if (!acceptable(st, reason)) return Descriptor();
    return file;
}

// STOPPED is separate from REFUSED because update() keeps the loaded entries after a stop but
// drops them after a refusal. Only REFUSED comes with a reason.
enum class ListRead { READ, REFUSED, STOPPED };

// Reads a list file whole and cuts it into the lines fgets would give with a buffer of 1024
// (each at most 1023 characters, its line feed kept); a set stop flag ends the read.
ListRead readListLines(const std::string &name, const std::atomic<bool> &stop, std::vector<std::string> &lines,
                       std::string &reason) {
    lines.clear();
    const Descriptor file = openListFile(name, reason);
    if (file.get() < 0) return ListRead::REFUSED;
    std::string text;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        // Tested before each chunk of at most 64 KB, and again after an interrupted read, so a
        // stop does not wait for the whole file.
        if (stop.load()) return ListRead::STOPPED;
        const ssize_t got = read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::string("cannot be read: ") + strerror(errno);
            return ListRead::REFUSED;
        }
        if (got == 0) break;
        // The size was checked at the open; a file growing while it is read is bounded here.
        if (static_cast<int64_t>(text.size()) + got > kMaxPingFileBytes) {
            reason = "grew beyond the " + std::to_string(kMaxPingFileBytes) + " bytes a list file may hold";
            return ListRead::REFUSED;
        }
        text.append(chunk.data(), static_cast<size_t>(got));
    }
    for (size_t at = 0; at < text.size();) {
        const size_t feed = text.find('\n', at);
        // The length is at least 1, so the loop advances. A line of 1999 characters and its line
        // feed gives pieces of 1023 and 977 characters; 1023 characters and a line feed give a
        // second piece holding just the line feed, which update() skips as empty.
        const size_t length = std::min<size_t>((feed == std::string::npos ? text.size() : feed + 1) - at, 1023);
        // Tested before adding, so a file with exactly the limit is accepted. Pieces are counted,
        // so a long line counts more than once. The lines are cleared to leave no partial list.
        if (lines.size() == kMaxPingFileLines) {
            reason = "has more than the " + std::to_string(kMaxPingFileLines) + " lines a list file may have";
            lines.clear();
            return ListRead::REFUSED;
        }
        lines.emplace_back(text, at, length);
        at += length;
    }
    return ListRead::READ;
}

} // namespace

// The result can be null when the variable is not set; both callers test for that before building
// a path from it.
const char *pingAgentBinDir() {
    if (configMap) return configMap->getAgentBinDir();
    return SVC1_GetEnv("AGENT_BIN_DIR", nullptr);
}

// ---- settings ---------------------------------------------------------------------------

void PingSettings::read() {
    TRC1_FUNCTION();
    const char *text = env("VEV_ICMP_PING_TIMEOUT");
    // atoi() gives 0 for text that is no number, so such a value falls under the test below and
    // becomes 2000, as do zero and negative values.
    int32_t value = text ? atoi(text) : 2000;
    if (value < 1) {
        TRC1_ALWAYS("Invalid ping timeout: %s", text ? text : "");
        value = 2000;
    }
    timeout.store(value);

    text = env("VEV_ICMP_PING_ASYNC");
    // Asynchronous unless the variable is the word "false" in any letter case; an unset variable
    // or other text leaves it on.
    async.store(!(text && strcasecmp(text, "false") == 0));

    text = env("VEV_ICMP_PING_BURST");
    value = text ? atoi(text) : 10;
    // Zero is a legal value here and for the delay below; just negative values fall back to 10.
    // The interval and retry settings, in contrast, must be at least 1.
    burstSize.store(value < 0 ? 10 : value);

    text = env("VEV_ICMP_PING_BURST_DELAY");
    value = text ? atoi(text) : 10;
    burstDelay.store(value < 0 ? 10 : value);

    text = env("VEV_ICMP_PING_REFRESH_INTERVAL");
    value = text ? atoi(text) : 60;
    int32_t refresh = value < 1 ? 60 : value;

    text = env("VEV_ICMP_PING_RETRIES");
    value = text ? atoi(text) : 3;
    retries.store(value < 1 ? 3 : value);

    const char *minText = env("VEV_ICMP_PING_MIN_INTERVAL_DELAY");
    value = minText ? atoi(minText) : 30;
    const int32_t minimum = value < 1 ? 30 : value;
    minIntervalDelay.store(minimum);
    if (minText && minimum > refresh) {
        refresh /= 2;
        TRC1_ALWAYS("Minimum refresh interval %s must be less than refresh interval %d", minText, refresh);
    }
    refreshInterval.store(refresh);
}

// ---- line handling ----------------------------------------------------------------------

void removeCRandLF(char *line, char mode) {
    if (!line) return;
    // Looks at the first occurrence of c. In "ab\r\n" the CR is at 2 of length 4, 2 + 2 >= 4, so
    // the line ends there and the line feed goes with it. In "a\rbc\n" the CR is at 1 of length 5,
    // 1 + 2 < 5, so it becomes a space and keeps the two words apart.
    auto handle = [line](char c) {
        char *at = strchr(line, c);
        if (!at) return;
        const size_t length = strlen(line);
        if (static_cast<size_t>(at - line) + 2 >= length)
            *at = '\0';
        else
            *at = ' ';
    };
    // 'R' handles the carriage return, 'F' the line feed and 'B' both; another mode leaves the
    // line as it is.
    if (mode == 'B' || mode == 'R') handle('\r');
    if (mode == 'B' || mode == 'F') handle('\n');
}

std::string createPathFromFile(const char *fileName) {
    if (!fileName) return std::string();
    const char *slash = strrchr(fileName, '/');
    const char *backslash = strrchr(fileName, '\\');
    // The later of the two separators wins and is kept in the result, so a name can be appended
    // directly: "/opt/a/WPASLIST" gives "/opt/a/". A name with no separator gives an empty string,
    // which makes resolveFileName() turn to the agent's directory.
    const char *last = slash > backslash ? slash : backslash;
    if (!last) return std::string();
    return std::string(fileName, static_cast<size_t>(last - fileName) + 1);
}

// ---- PingFile ---------------------------------------------------------------------------

PingFile::PingFile(const char *inputName, const char *fullName)
    : inputName_(inputName ? inputName : ""), fullName_(fullName ? fullName : "") {}

// Covers a file whose derived destructor has not stopped the worker; after that has happened the
// call finds no thread and returns. Derived classes cannot leave it to this point, as their
// runMonitor() and members are already gone here.
PingFile::~PingFile() { stopWorker(); }

void PingFile::reset() { settings_.read(); }

void PingFile::managedNodeListTask(void *argument) {
    TRC1_FUNCTION();
    // The argument is the object that start() passed as this. It must outlive the thread, which
    // the join in stopWorker() ensures.
    auto *file = static_cast<PingFile *>(argument);
    TRC1_ALWAYS(">>>>> ICMP ping worker thread started. Thread: %lX", static_cast<unsigned long>(pthread_self()));
    file->monitorDevices();
    TRC1_ALWAYS(">>>>> ICMP ping worker thread ended. Thread: %lX", static_cast<unsigned long>(pthread_self()));
}

void PingFile::start() {
    TRC1_FUNCTION();
    // A second start has no effect while a worker exists. The flag is set only after the thread
    // was created, so stopWorker() does not join a thread that never ran.
    if (workerStarted_) return;
    unsigned long id = 0;
    if (VYHelper::createThread(&PingFile::managedNodeListTask, this, 0, &id) < 0) {
        TRC1_ALWAYS("*****Ping worker task creation failed. ErrorText <%s>", strerror(errno));
        return;
    }
    worker_ = id;
    workerStarted_ = true;
}

void PingFile::stopWorker() {
    TRC1_FUNCTION();
    {
        // The flag changes under the mutex of the worker's wait. Otherwise the worker could test
        // it, find it clear, and begin to wait just after the notification had gone by, sleeping
        // out the full pause.
        std::lock_guard<std::mutex> guard(stopMutex_);
        stop_.store(true);
    }
    stopSignal_.notify_all();
    // Reached with no thread on a repeated call, such as from the base destructor, or when start()
    // was never called or failed.
    if (!workerStarted_) return;
    TRC1(TRC1_DETAIL, "Joining with device monitor worker thread");
    int rc = pthread_join(static_cast<pthread_t>(worker_), nullptr);
    if (rc != 0)
        TRC1(TRC1_ERROR, "Join with device monitor worker thread returned rc=%d", rc);
    else
        TRC1(TRC1_DETAIL, "Join with device monitor worker thread completed successfully.");
    workerStarted_ = false;
}

void PingFile::monitorDevices() {
    while (!stop_.load()) {
        const int took = runMonitor();
        if (stop_.load()) break;
        // The time the run took is taken off the pause, so runs start about one refresh interval
        // apart. With 60 and a minimum of 30, a run of 10 seconds leaves 50, rounded up to 51; a
        // run of 45 leaves 15, raised to 30.
        int pause = settings_.refreshInterval.load() - took;
        const int minimum = settings_.minIntervalDelay.load();
        if (pause < minimum) pause = minimum;
        // The pause goes in steps of 3 seconds (so it is rounded up to a multiple of 3); a
        // stop request ends it at once.
        const int seconds = pause > 0 ? (pause + 2) / 3 * 3 : 0;
        std::unique_lock<std::mutex> lock(stopMutex_);
        // The condition is tested before the first wait too, so a stop set since the test above
        // ends the pause at once, and a spurious wake-up does not shorten it.
        stopSignal_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_.load(); });
    }
}

int64_t PingFile::getCurrentModTime() {
    TRC1_FUNCTION();
    if (fullName_.empty()) return 0;
    struct stat st {};
    if (stat(fullName_.c_str(), &st) != 0) {
        TRC1(TRC1_DETAIL, "Failed to stat ping device file %s, errno=%d", fullName_.c_str(), errno);
        return 0;
    }
    // Nanoseconds since the epoch, so two edits within one second can still be told apart. 0
    // stands for no name or a file that cannot be examined.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool PingFile::isUpdateNeeded() {
    const int64_t last = lastModTime_.load();
    // 0 means that no list is loaded, which forces a read. A loaded file that has vanished gives a
    // current time of 0, which is not newer, so its entries stay.
    return last == 0 || last < getCurrentModTime();
}

void PingFile::deleteDevices() {
    std::lock_guard<std::recursive_mutex> guard(mapLock_);
    dropEntryMap();
}

void PingFile::update() {
    TRC1_FUNCTION();
    // For a config file, reset() on the caller's thread and the worker can both get here; one
    // update runs at a time. This lock is taken before the map lock, and that order must hold.
    std::lock_guard<std::mutex> serial(updateLock_);
    // The time is taken before the read: an edit during the read is newer and read next time.
    const int64_t modified = getCurrentModTime();
    // The file is read before the map lock is taken: a collection never waits for the disk.
    std::vector<std::string> lines;
    std::string reason;
    const ListRead read = readListLines(fullName_, stop_, lines, reason);
    // The map and the stored time stay as they were, so an unfinished read does not count as
    // loaded.
    if (read == ListRead::STOPPED) return;
    if (read == ListRead::REFUSED) {
        TRC1(TRC1_ERROR, "***** Input ping file %s is not read: it %s", fullName_.c_str(), reason.c_str());
        if (hasEntryMap()) deleteDevices();
        // With the time back at 0, isUpdateNeeded() is true at each later run, so the file is
        // tried again until it can be read.
        lastModTime_.store(0);
        return;
    }
    // Slow work such as name resolution is done here, before the map lock is taken.
    prepareEntries(lines);
    if (stop_.load()) return;
    int records = 0;
    size_t total = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mapLock_);
        if (!hasEntryMap()) createEntryMap();
        // Every entry is marked first; processFileEntry() clears the mark of a name it meets again
        // and adds new ones, and what is still marked after the last line is no longer in the
        // file.
        markEntries();
        char line[1024];
        for (const std::string &piece : lines) {
            // The entries keep their marks; the next update sets them afresh.
            if (stop_.load()) return;
            // A piece has at most 1023 characters, so it and its terminator fit the 1024 bytes. A
            // copy is needed because the line handling writes into the text.
            memcpy(line, piece.data(), piece.size());
            line[piece.size()] = '\0';
            // A comment line has its asterisk in the first column; after a leading blank it is an
            // ordinary line.
            if (line[0] == '*') continue;
            removeCRandLF(line, 'B');
            if (!line[0]) continue;
            ++records;
            processFileEntry(line);
        }
        removeMarkedEntries();
        total = getEntryCount();
    }
    TRC1_ALWAYS("%d ping file records processed, Total entries: %d", records, static_cast<int>(total));
    // Stored last, so an update that a stop cut short is not taken for a complete one.
    lastModTime_.store(modified);
}

// ---- PingDeviceEntry --------------------------------------------------------------------

PingDeviceEntry::PingDeviceEntry(const char *nodeName) : entryName_(nodeName ? nodeName : "") {}

PingDeviceEntry::~PingDeviceEntry() = default;

void PingDeviceEntry::setTimeStamp(const char *stamp) { snprintf(timeStamp_, sizeof timeStamp_, "%s", stamp ? stamp : ""); }

void PingDeviceEntry::resolveNodeAddress(const char *fileName) {
    TRC1_FUNCTION();
    // The default family is tried first and the other one second, so a node with an address in
    // just one of them is still found.
    int family = VYHelper::useDefaultIPfamily();
    WPA_SockAddr result{};
    int ok = VYHelper::initializeSocketAddress(entryName_.c_str(), family, 0, 17, 2, 0, 0, &result);
    if (!ok) {
        if (family == AF_INET) {
            TRC1(TRC1_DETAIL, "Retrying <%s> socket address initialization with IPv6_SOCK", entryName_.c_str());
            family = AF_INET6;
        } else {
            TRC1(TRC1_DETAIL, "Retrying <%s> socket address initialization with IPv4_SOCK", entryName_.c_str());
            family = AF_INET;
        }
        // Cleared so that nothing a failed first try left behind mixes with the second.
        result = WPA_SockAddr{};
        ok = VYHelper::initializeSocketAddress(entryName_.c_str(), family, 0, 17, 2, 0, 0, &result);
    }
    // Family 0 marks the entry as unresolved, and both ping passes skip such entries.
    address_ = WPA_SockAddr{};
    if (!ok) {
        TRC1_ALWAYS("***** Input node name <%s> family <%d> errno <%d> in file %s is unresolved.", entryName_.c_str(),
                    family, errno, fileName ? fileName : "");
        return;
    }
    // Only the family, port and address bytes are taken over. As in the standard socket
    // structures, an IPv4 address follows the port directly, while an IPv6 address follows 4 bytes
    // of flow information, hence the offset; flow information and scope stay zero.
    address_.family = result.family;
    address_.port = result.port;
    if (result.family == AF_INET)
        memcpy(address_.rest, result.rest, 4);
    else
        memcpy(address_.rest + 4, result.rest + 4, 16);
}

void PingDeviceEntry::initializeDeviceEntry(const char *fileName) {
    TRC1_FUNCTION();
    {
        // Held for the address lookup and until its text is copied into addressText_. The host
        // name lookup below runs without it, so a slow one does not hold up other lists.
        std::lock_guard<std::mutex> guard(WpaMemoryLock);
        resolveNodeAddress(fileName);
        const char *text = address_.family ? VYHelper::ntoa(&address_) : nullptr;
        if (text) {
            addressText_ = text;
            hasAddress_ = true;
        } else {
            TRC1_ALWAYS("Error resolving IP address");
        }
    }
    if (hasAddress_) {
        if (addressText_ != "0.0.0.0") {
            char *name = nullptr;
            // The returned name belongs to this method, which copies and frees it. Without one,
            // the address text serves as the host name.
            VYHelper::convertAddrToName(&address_, &name, 0);
            if (name) {
                hostName_ = name;
                free(name);
            } else {
                TRC1(TRC1_DETAIL, "Error resolving hostname");
                hostName_ = addressText_;
            }
        } else {
            hostName_ = addressText_;
        }
        hasHostName_ = true;
    }
    status_ = NOT_PINGED;
    responseTime_ = 0;
    int a = 0, b = 0, c = 0, d = 0;
    if (address_.family == AF_INET && hasAddress_ && sscanf(addressText_.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4 &&
        (a == 0 || a == 255 || d == 0 || d == 255)) {
        status_ = INVALID_ADDRESS;
        address_.family = 0;
        TRC1_ALWAYS("The IP Address for this host is invalid: %s", addressText_.c_str());
    }
}

// ---- PingEntryFile ----------------------------------------------------------------------

template <typename Entry> void PingEntryFile<Entry>::createEntryMap() { entries_ = std::make_unique<EntryMap>(); }

// The map must exist; update() creates it first when needed.
template <typename Entry> void PingEntryFile<Entry>::markEntries() {
    for (auto &[name, entry] : *entries_) entry->setUpdateInProgress();
}

template <typename Entry> void PingEntryFile<Entry>::removeMarkedEntries() {
    TRC1_FUNCTION();
    // erase() returns the next position, as the iterator of an erased element can no longer be
    // advanced.
    for (auto it = entries_->begin(); it != entries_->end();) {
        if (it->second->isUpdating()) {
            TRC1(TRC1_DETAIL, "Deleting device entry: %s", it->first.c_str());
            it = entries_->erase(it); // a device-list file's worker is stopped and joined here
        } else {
            ++it;
        }
    }
}

// Destroys the entries with the map. For a config file this stops and joins the worker of each
// device list.
template <typename Entry> void PingEntryFile<Entry>::dropEntryMap() { entries_.reset(); }

// The template's bodies are in this source file, so each entry type must be instantiated here; a
// new one left out would fail to link.
template class PingEntryFile<PingDeviceEntry>;
template class PingEntryFile<PingDeviceFile>;

// ---- PingDeviceFile ---------------------------------------------------------------------

PingDeviceFile::PingDeviceFile(const char *entryText, const char *fullName)
    : PingEntryFile(entryText, fullName), pinger_(std::make_unique<Ping>()) {
    // Loads the settings only. The list itself is read by the worker, so creating the object does
    // not wait for name lookups.
    PingFile::reset();
}

PingDeviceFile::~PingDeviceFile() {
    // The worker uses pinger_ and the entries, so it must have ended before either is destroyed.
    stopWorker();
    pinger_.reset();
    deleteDevices();
}

// Returns true for a line that sets the label, and false for a line of node names, which are put
// in names. The line must be writable, as strtok_r() cuts it up in place.
bool PingDeviceFile::splitLine(char *line, std::vector<std::string> &names, std::string *label) {
    names.clear();
    // The keyword is looked for in an upper-case copy, so it matches in any letter case while the
    // label keeps the case it was written in.
    std::string upper(line);
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper.find("LISTNAME=") != std::string::npos) {
        const char *value = strchr(line, '=') + 1;
        while (*value && isBlank(*value)) ++value;
        if (label) label->assign(value, strnlen(value, 256));
        return true;
    }
    char *save = nullptr;
    for (char *name = strtok_r(line, " \t", &save); name; name = strtok_r(nullptr, " \t", &save)) {
        // A bracketed part after the name ("node2[7]") is not used.
        char *bracket = strrchr(name, '[');
        if (bracket && strchr(bracket, ']')) *bracket = '\0';
        // A part that was nothing but brackets, such as "[7]", is empty by now and gives no name.
        if (*name) names.emplace_back(name);
    }
    return false;
}

void PingDeviceFile::processFileEntry(char *line) {
    TRC1_FUNCTION();
    std::vector<std::string> names;
    std::string label;
    if (splitLine(line, names, &label)) {
        label_ = label;
        hasLabel_ = true;
        return;
    }
    for (const std::string &name : names) {
        auto found = entries_->find(name);
        // Either the name was in the file before or it appears twice in it. The existing entry
        // stays with its address and last result, without being resolved again; clearing the mark
        // saves it from removeMarkedEntries().
        if (found != entries_->end()) {
            TRC1(TRC1_DETAIL, "Duplicate device name <%s> is already being monitored", name.c_str());
            found->second->clearUpdateInProgress();
            continue;
        }
        std::unique_ptr<PingDeviceEntry> entry;
        // Normally the entry was resolved by prepareEntries() and is just moved into the map. The
        // other branch resolves it here, with the map lock held.
        if (auto prepared = prepared_.find(name); prepared != prepared_.end()) {
            entry = std::move(prepared->second);
            prepared_.erase(prepared);
        } else {
            entry = std::make_unique<PingDeviceEntry>(name.c_str());
            entry->initializeDeviceEntry(getInputFileName());
        }
        entries_->emplace(name, std::move(entry));
    }
}

void PingDeviceFile::prepareEntries(const std::vector<std::string> &lines) {
    TRC1_FUNCTION();
    prepared_.clear();
    // The node names of the lines, by the rules the update reads them with.
    std::vector<std::string> names;
    std::vector<char> line;
    for (const std::string &piece : lines) {
        // Copied because the steps below change the text. The added terminator also keeps line[0]
        // valid for an empty piece.
        line.assign(piece.begin(), piece.end());
        line.push_back('\0');
        if (line[0] == '*') continue;
        removeCRandLF(line.data(), 'B');
        if (!line[0]) continue;
        std::vector<std::string> lineNames;
        std::string label;
        if (!splitLine(line.data(), lineNames, &label))
            names.insert(names.end(), lineNames.begin(), lineNames.end());
    }
    {
        // Only this file's updates add or remove entries, and they run one at a time.
        std::lock_guard<std::recursive_mutex> guard(getMapUpdateLock());
        // Collects names that are new to the map, once each, with a null placeholder. On the first
        // update there is no map yet, so every name is new. The lookups follow after the lock is
        // released.
        for (const std::string &name : names)
            if ((!entries_ || entries_->find(name) == entries_->end()) && prepared_.find(name) == prepared_.end())
                prepared_.emplace(name, nullptr);
    }
    for (auto &[name, entry] : prepared_) {
        if (isStopRequested()) break;
        entry = std::make_unique<PingDeviceEntry>(name.c_str());
        entry->initializeDeviceEntry(getInputFileName());
    }
    // Names a stop left unresolved are resolved under the lock as before.
    std::erase_if(prepared_, [](const auto &item) { return item.second == nullptr; });
}

int PingDeviceFile::runMonitor() {
    TRC1_FUNCTION();
    if (isUpdateNeeded()) update();
    if (isStopRequested()) return 0;
    // Taken after the update, so reading the list and resolving names do not count towards the
    // time that monitorDevices() takes off its pause.
    const int64_t started = monotonicSeconds();
    if (settings_.async.load())
        issuePingsAsynchronously();
    else
        issuePingsSynchronously();
    const int took = static_cast<int>(monotonicSeconds() - started);
    TRC1(TRC1_STATE, "Ping data collection for list %s took %d seconds", getInputFileName() ? getInputFileName() : "",
         took);
    return took;
}

void PingDeviceFile::issuePingsSynchronously() {
    TRC1_FUNCTION();
    // Held for the whole pass, so another user of the map waits until the last node has been
    // tried; the asynchronous pass holds it only before and after its sweep.
    std::lock_guard<std::recursive_mutex> guard(getMapUpdateLock());
    if (!entries_) return;
    const int retries = settings_.retries.load();
    const int timeout = settings_.timeout.load();
    for (auto &[name, entry] : *entries_) {
        const WPA_SockAddr address = entry->getAddr();
        if (address.family == 0) continue;
        // Read once for all attempts, so the response time includes earlier time-outs: with a
        // timeout of 2000 ms, an answer 30 ms into the second attempt is stored as about 2030.
        const int64_t started = VYHelper::getTimeOfDay();
        char stamp[17] = {};
        VYHelper::getBrenlowTime(stamp);
        bool answered = false;
        for (int attempt = 1; attempt <= retries && !answered; ++attempt) {
            if (pinger_->ping(entry->getAddrString(), ntohs(address.port), timeout) == 1) {
                int64_t time = VYHelper::getTimeOfDay() - started;
                entry->setStatus(PingDeviceEntry::ANSWERED);
                // At least 1 ms, so an answered node does not show 0, the value of an entry not
                // yet pinged.
                entry->setCurrRespTime(time < 1 ? 1 : time);
                entry->setTimeStamp(stamp);
                answered = true;
            }
        }
        if (!answered) {
            const int64_t time = VYHelper::getTimeOfDay() - started;
            entry->setStatus(PingDeviceEntry::NO_ANSWER);
            // -1 stands for a time-out. With 3 retries of 2000 ms the limit is 2.5 * 2000 = 5000:
            // a total of 6003 ms gives -1, while attempts that failed early, after 40 ms in total,
            // store 40.
            entry->setCurrRespTime(static_cast<double>(time) > (retries - 0.5) * timeout ? -1 : time);
            entry->setTimeStamp(stamp);
        }
        TRC1(TRC1_STATE, "Ping result for %s: online=%d, responseTime=%d", name.c_str(), entry->getStatus(),
             static_cast<int>(entry->getCurrRespTime()));
    }
}

void PingDeviceFile::issuePingsAsynchronously() {
    TRC1_FUNCTION();
    // Owns the targets for the length of the sweep; the list passed to the engine and the address
    // map below hold plain pointers to them.
    std::vector<std::unique_ptr<AsyncPingTarget>> owned;
    List targets;
    {
        std::lock_guard<std::recursive_mutex> guard(getMapUpdateLock());
        if (!entries_ || entries_->empty()) return;
        for (auto &[name, entry] : *entries_) {
            if (entry->getAddr().family == 0) continue;
            // The entries outlive the sweep: only this worker adds or removes them.
            owned.push_back(std::make_unique<AsyncPingTarget>(entry->getAddrString()));
            targets.add(owned.back().get());
        }
    }
    if (owned.empty()) return;
    const int retries = settings_.retries.load();
    // The same targets go into each attempt, which passes over those already answered, so a retry
    // reaches only the silent ones. A stop ends the sweep without storing results.
    for (int attempt = 0; attempt < retries; ++attempt) {
        if (isStopRequested()) return;
        TRC1(TRC1_STATE, "Pinging to see if %d nodes are online... try # %d", targets.getCount(), attempt);
        pinger_->start(&targets, settings_.timeout.load(), settings_.burstSize.load(), settings_.burstDelay.load());
    }
    if (isStopRequested()) return;
    std::unordered_map<std::string, AsyncPingTarget *> byAddress;
    byAddress.reserve(owned.size());
    for (auto &target : owned)
        if (target->ownAddressText) byAddress.emplace(target->ownAddressText, target.get());
    std::lock_guard<std::recursive_mutex> guard(getMapUpdateLock());
    for (auto &[name, entry] : *entries_) {
        if (entry->getAddr().family == 0) continue;
        auto found = byAddress.find(entry->getAddrString() ? entry->getAddrString() : "");
        if (found == byAddress.end()) {
            TRC1(TRC1_DETAIL, "failed to find entry for %s", name.c_str());
            continue;
        }
        AsyncPingTarget *target = found->second;
        switch (target->state.load()) {
        case AsyncPingTarget::ANSWERED: {
            const int64_t time = target->responseTime.load();
            entry->setStatus(PingDeviceEntry::ANSWERED);
            entry->setCurrRespTime(time < 1 ? 1 : time);
            break;
        }
        // Still waiting after the last attempt means a time-out, stored as -1. A failed send is
        // stored as -2 with NOT_PINGED, so the two can be told apart.
        case AsyncPingTarget::WAITING:
            entry->setStatus(PingDeviceEntry::NO_ANSWER);
            entry->setCurrRespTime(-1);
            break;
        case AsyncPingTarget::SEND_FAILED:
            entry->setStatus(PingDeviceEntry::NOT_PINGED);
            entry->setCurrRespTime(-2);
            break;
        default: break;
        }
        entry->setTimeStamp(target->timeStamp);
    }
}

// ---- PingConfigFile ---------------------------------------------------------------------

namespace {
// A free function because it runs in the constructor's initializer list, before the object exists.
// An empty result leaves the file without a name, and openListFile() then refuses it.
std::string configFullName(const char *inputName) {
    TRC1_FUNCTION();
    if (inputName && *inputName) return inputName;
    TRC1_ALWAYS("Input filename is null, using the default filename 'WPASLIST'.");
    const char *bin = pingAgentBinDir();
    if (!bin) {
        TRC1_ALWAYS("AGENT_BIN_DIR is not defined.");
        return std::string();
    }
    return std::string(bin) + "/WPASLIST";
}
} // namespace

PingConfigFile::PingConfigFile(const char *inputName)
    : PingEntryFile(inputName, configFullName(inputName).c_str()) {
    // Reads the settings and, if needed, the list on the caller's thread, which also starts the
    // workers of the device lists. The worker of the config file itself begins with start().
    reset();
}

PingConfigFile::~PingConfigFile() {
    // This worker ends first so that no update adds a device list while the map is being dropped.
    stopWorker();
    deleteDevices();
}

void PingConfigFile::reset() {
    PingFile::reset();
    {
        std::lock_guard<std::recursive_mutex> guard(getMapUpdateLock());
        // There is no map until the first update, as when the constructor calls this.
        if (entries_)
            for (auto &[name, file] : *entries_) file->reset();
    }
    // Called after the map lock is released: update() takes its own lock before the map lock, and
    // the opposite order here could deadlock with the worker's update.
    if (isUpdateNeeded()) update();
}

int PingConfigFile::runMonitor() {
    if (isUpdateNeeded() && !isStopRequested()) update();
    // Reports no time used, so the config file is looked at again after a full refresh interval,
    // or the minimum delay if that is longer.
    return 0;
}

void PingConfigFile::processFileEntry(char *line) {
    TRC1_FUNCTION();
    // One file name per line: blanks at the ends go, blanks inside stay part of the name.
    const std::string entry = trimmed(line);
    if (entry.empty()) return;
    TRC1(TRC1_DETAIL, "Loading parsed device file entry %s", entry.c_str());
    loadDeviceFile(entry.c_str());
}

std::string PingConfigFile::resolveFileName(const char *entryText) {
    TRC1_FUNCTION();
    if (!entryText || !*entryText) return std::string();
    // An absolute name is used as it is. Otherwise it is relative to the config file's directory:
    // with "/opt/a/WPASLIST", the entry "lists/site1" becomes "/opt/a/lists/site1". The agent's
    // directory is used when the config file's name has no directory part.
    if (entryText[0] == '/') return entryText;
    const std::string directory = createPathFromFile(getFullFileName());
    if (!directory.empty()) return directory + entryText;
    const char *bin = pingAgentBinDir();
    if (!bin) {
        TRC1_ALWAYS("*****Error: Unable to allocate fully qualified filename for input file <%s>", entryText);
        return std::string();
    }
    return std::string(bin) + "/" + entryText;
}

void PingConfigFile::loadDeviceFile(const char *entryText) {
    TRC1_FUNCTION();
    const std::string full = resolveFileName(entryText);
    if (full.empty()) return;
    // The key is the text as written in the config file, not the resolved path.
    auto found = entries_->find(entryText);
    if (found != entries_->end()) {
        TRC1(TRC1_DETAIL, "Duplicate device list input file <%s> is already being monitored", entryText);
        found->second->clearUpdateInProgress();
        return;
    }
    // Only a look at the file (this may be the agent's main thread): its worker reads it.
    std::string reason;
    const Descriptor probe = openListFile(full, reason);
    if (probe.get() >= 0)
        TRC1(TRC1_DETAIL, "Successfully opened device list input file <%s>.", full.c_str());
    else
        TRC1(TRC1_ERROR, "Ping device listing file <%s> could not be opened: it %s", full.c_str(), reason.c_str());
    // Created even when the look at the file failed; its worker tries again at each run, so the
    // file may appear later.
    auto file = std::make_unique<PingDeviceFile>(entryText, full.c_str());
    // The thread keeps a pointer to the object. That stays valid when the unique_ptr moves into
    // the map, as the object itself does not move.
    file->start();
    entries_->emplace(entryText, std::move(file));
}
