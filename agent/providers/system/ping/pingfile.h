/*
 * The managed-node list files of the ping provider.
 *
 * A configuration file (PingConfigFile) lists device-list files, one name a line; each
 * device-list file (PingDeviceFile) lists nodes, blank-separated, and may carry a label on a
 * "LISTNAME=" line.  Every file has a worker thread that re-reads the file when its
 * modification time (nanoseconds, taken before the read) has advanced; a device-list file's
 * worker also pings the file's nodes once per refresh interval and keeps each node's result
 * in its PingDeviceEntry.
 *
 * Line rules of both files: at most 1023 characters are read at a time (a longer line is
 * several lines); a line beginning with "*" is a comment; the first carriage return and the
 * first line feed end the text when they are among its last two characters and become blanks
 * otherwise; an empty line is skipped.
 *
 * Only a regular file is read, of at most kMaxPingFileBytes and kMaxPingFileLines lines: it
 * is opened without blocking (a FIFO or a device never stalls the reader) and read whole
 * before the map lock is taken; a stop request ends the read and leaves the entries as they
 * were.  A file that cannot be opened or is refused drops its entries (it counts as not
 * read); one that disappears after a read keeps them (its time is then 0, never newer).
 * Updates of one file are serialised.
 *
 * Locks, outermost first: a file's update lock, then its map lock; the configuration file's
 * map lock before a device-list file's; WpaMemoryLock inside a device-list file's map lock.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PING_PINGFILE_H
#define AGENT_PROVIDERS_SYSTEM_PING_PINGFILE_H

#include "ping.h"
#include "wpa.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The most a configuration or device-list file may hold, in bytes and in lines (each piece of
// at most 1023 characters counts).  A larger file is refused whole, never cut: a cut list
// would drop nodes without notice.
constexpr int64_t kMaxPingFileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxPingFileLines = 100000;

// Serialises name resolution and address-to-text conversion through the log engine library.
extern std::mutex WpaMemoryLock;

// The ping settings of one file, read from the environment by PingFile::reset.
struct PingSettings {
    std::atomic<int32_t> timeout{2000};        // VEV_ICMP_PING_TIMEOUT, ms
    std::atomic<bool> async{true};             // VEV_ICMP_PING_ASYNC
    std::atomic<int32_t> burstSize{10};        // VEV_ICMP_PING_BURST
    std::atomic<int32_t> burstDelay{10};       // VEV_ICMP_PING_BURST_DELAY, ms
    std::atomic<int32_t> minIntervalDelay{30}; // VEV_ICMP_PING_MIN_INTERVAL_DELAY, s
    std::atomic<int32_t> refreshInterval{60};  // VEV_ICMP_PING_REFRESH_INTERVAL, s
    std::atomic<int32_t> retries{3};           // VEV_ICMP_PING_RETRIES

    void read();
};

// Line handling shared by both file kinds.
// Mode 'B' handles the carriage return and the line feed, 'R' only the carriage return, 'F'
// only the line feed.
void removeCRandLF(char *line, char mode);
// The directory part of a file name: up to and including its last "/" or "\"; "" without.
std::string createPathFromFile(const char *fileName);

class PingFile {
public:
    PingFile(const char *inputName, const char *fullName);
    virtual ~PingFile();
    PingFile(const PingFile &) = delete;
    PingFile &operator=(const PingFile &) = delete;

    // Reads the settings.
    virtual void reset();
    // One pass of the worker; the seconds it took.
    virtual int runMonitor() = 0;
    // Handles one line of the file (under the map lock).
    virtual void processFileEntry(char *line) = 0;
    // What the file's lines need that can be done before the map lock is taken (resolving
    // new node names), so that no collection or status count waits for it.
    virtual void prepareEntries(const std::vector<std::string> &) {}

    // Starts the worker (through the log engine library's thread entry point).
    void start();
    // Re-reads the file (see the read rules above).
    void update();
    bool isUpdateNeeded();
    // The full file's modification time in nanoseconds since the epoch; 0 when stat fails.
    int64_t getCurrentModTime();
    // Deletes every entry and the entry map (under the map lock).
    void deleteDevices();
    // The worker loop.
    void monitorDevices();

    int getRefreshInterval() const { return settings_.refreshInterval.load(); }
    const char *getFullFileName() const { return fullName_.empty() ? nullptr : fullName_.c_str(); }
    const char *getInputFileName() const { return inputName_.empty() ? nullptr : inputName_.c_str(); }
    std::recursive_mutex &getMapUpdateLock() { return mapLock_; }
    // True while the entry map exists (the file was read and not found missing since).
    virtual bool hasEntryMap() const = 0;
    virtual size_t getEntryCount() const = 0;
    const PingSettings &getSettings() const { return settings_; }
    bool isStopRequested() const { return stop_.load(); }
    bool hasWorker() const { return workerStarted_; }
    int64_t getLastModTime() const { return lastModTime_.load(); }

protected:
    // Stops and joins the worker; every subclass destructor calls it first, so that no pass
    // runs on a half-destroyed object.
    void stopWorker();
    // The entry map's upkeep around a read (under the map lock).
    virtual void createEntryMap() = 0;
    virtual void markEntries() = 0;
    virtual void removeMarkedEntries() = 0;
    virtual void dropEntryMap() = 0;

    PingSettings settings_;

private:
    static void managedNodeListTask(void *file);

    std::atomic<int64_t> lastModTime_{0};
    unsigned long worker_ = 0;
    bool workerStarted_ = false;
    std::string inputName_;
    std::string fullName_;
    std::atomic<bool> stop_{false};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    std::recursive_mutex mapLock_;
    std::mutex updateLock_;
};

// One monitored node.
class PingDeviceEntry {
public:
    enum Status : int32_t { ANSWERED = 1, NO_ANSWER = 0, NOT_PINGED = -1, INVALID_ADDRESS = -2 };

    explicit PingDeviceEntry(const char *nodeName);
    virtual ~PingDeviceEntry();

    // Resolves the name once (under WpaMemoryLock), then the host name by reverse look-up.
    void initializeDeviceEntry(const char *fileName);
    void resolveNodeAddress(const char *fileName);

    const char *getEntryName() const { return entryName_.c_str(); }
    const char *getHostName() const { return hasHostName_ ? hostName_.c_str() : nullptr; }
    const char *getAddrString() const { return hasAddress_ ? addressText_.c_str() : nullptr; }
    const char *getTimeStamp() const { return timeStamp_; }
    void setTimeStamp(const char *stamp);
    int32_t getStatus() const { return status_; }
    void setStatus(int32_t status) { status_ = status; }
    int64_t getCurrRespTime() const { return responseTime_; }
    void setCurrRespTime(int64_t time) { responseTime_ = time; }
    WPA_SockAddr getAddr() const { return address_; }
    bool isUpdating() const { return updating_; }
    void setUpdateInProgress() { updating_ = true; }
    void clearUpdateInProgress() { updating_ = false; }

private:
    std::string entryName_;
    std::string hostName_;
    bool hasHostName_ = false;
    std::string addressText_;
    bool hasAddress_ = false;
    char timeStamp_[24] = {};
    int32_t status_ = 0;
    int64_t responseTime_ = 0;
    WPA_SockAddr address_{};
    bool updating_ = false;
};

// A file whose entries are kept by their line text, each an Entry with an update mark: the
// entry-map upkeep both file kinds share.  An update marks every entry, clears the mark of
// each entry the file still lists and removes the entries left marked.
template <typename Entry> class PingEntryFile : public PingFile {
public:
    using EntryMap = std::map<std::string, std::unique_ptr<Entry>>;
    using PingFile::PingFile;

    // The entries; walk them under the map lock.  Null while the file is not read.
    const EntryMap *getEntryMap() const { return entries_.get(); }
    bool hasEntryMap() const override { return entries_ != nullptr; }
    size_t getEntryCount() const override { return entries_ ? entries_->size() : 0; }

protected:
    void createEntryMap() override;
    void markEntries() override;
    void removeMarkedEntries() override;
    void dropEntryMap() override;

    std::unique_ptr<EntryMap> entries_;
};

// A device-list file and its nodes.
class PingDeviceFile : public PingEntryFile<PingDeviceEntry> {
public:
    PingDeviceFile(const char *entryText, const char *fullName);
    ~PingDeviceFile() override;

    int runMonitor() override;
    void processFileEntry(char *line) override;
    void prepareEntries(const std::vector<std::string> &lines) override;
    // The line rules of a device-list file: true for a label line (the label in *label),
    // else the node names of the line in names.  The line is changed.
    static bool splitLine(char *line, std::vector<std::string> &names, std::string *label);
    void issuePingsSynchronously();
    void issuePingsAsynchronously();

    // The label, or null; read under the map lock.
    const char *getLabel() const { return hasLabel_ ? label_.c_str() : nullptr; }
    Ping *getPinger() const { return pinger_.get(); }
    bool isUpdating() const { return updating_; }
    void setUpdateInProgress() { updating_ = true; }
    void clearUpdateInProgress() { updating_ = false; }

private:
    std::string label_;
    bool hasLabel_ = false;
    std::unique_ptr<Ping> pinger_;
    bool updating_ = false;
    // The entries of names the file newly lists, resolved before the map lock is taken; the
    // update moves them into the map.
    std::map<std::string, std::unique_ptr<PingDeviceEntry>> prepared_;
};

// Both are instantiated once, in pingfile.cpp.
extern template class PingEntryFile<PingDeviceEntry>;
extern template class PingEntryFile<PingDeviceFile>;

// The configuration file: its entries are the device-list files it names.
class PingConfigFile : public PingEntryFile<PingDeviceFile> {
public:
    // A null or empty name selects WPASLIST in the agent's bin directory.  Reads the file at
    // once, which creates and starts a worker for every device-list file it lists.
    explicit PingConfigFile(const char *inputName);
    ~PingConfigFile() override;

    // Settings of this file and of every device-list file, then a re-read when needed.
    void reset() override;
    int runMonitor() override;
    void processFileEntry(char *line) override;
    void loadDeviceFile(const char *entryText);
    // The full name of a device-list entry: absolute names stay; others join the directory of
    // the configuration file, else the agent's bin directory.  Empty when there is none.
    std::string resolveFileName(const char *entryText);
};

// The agent's bin directory (AGENT_BIN_DIR as the configuration map took it), or null.
const char *pingAgentBinDir();

#endif
