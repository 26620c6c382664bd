// ProcList: one snapshot of the Linux process table, read from a /proc tree.
//
// The constructor reads the seconds since boot, walks the /proc directory and, for every
// process directory, fills one procstat record from the process's stat, statm, status, io
// and cmdline files.  The snapshot is then read with a cursor, or by process id through an
// index sorted by pid.  A snapshot never changes after its constructor returns (except the
// cursor), shares no state with other snapshots, and may be built on any thread.
//
// The readers throw CException; the per-process read catches it and leaves that process out,
// so nothing but a failure to allocate memory leaves the constructor.
#ifndef AGENT_PROVIDERS_SYSTEM_PROCLIST_H
#define AGENT_PROVIDERS_SYSTEM_PROCLIST_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The error object the file readers throw.  The message is a constant text: it is neither
// copied nor freed.
class CException {
public:
    CException(int32_t errorNo, const char *message) : errorNo_(errorNo), message_(message) {}
    int32_t getErrorNo() const { return errorNo_; }
    const char *getErrorMessage() const { return message_; }

private:
    int32_t errorNo_;
    const char *message_;
};

// A line reader over one file.  Lines hold at most 1023 characters and the NUL.
class FileBase {
public:
    enum streammode : int32_t { BINARY = 0, TEXT = 1 };
    enum filemode : int32_t { READ = 0 };

    FileBase(const char *path, streammode smode, filemode fmode);
    virtual ~FileBase();
    FileBase(const FileBase &) = delete;
    FileBase &operator=(const FileBase &) = delete;

    // Reads the next line, without its newline, into buffer (1024 bytes).  Returns whether the
    // stream is still good: false at end of file, when the file did not open, when the line is
    // longer than 1023 characters, and when a last line without a newline ends the file (its
    // text is in the buffer all the same).
    bool GetNextLine(char *buffer);

private:
    FILE *stream_ = nullptr;
    bool good_ = false;
};

// A /proc file read as text.
class FileProc : public FileBase {
public:
    explicit FileProc(const std::string &path) : FileBase(path.c_str(), TEXT, READ), path_(path) {}
    const std::string &getPath() const { return path_; }

private:
    std::string path_;
};

// The record of one process.  Sources: "stat N" is field N of the stat file in the kernel's
// numbering (1 = pid, 2 = name, 3 = state ...); "statm N" the Nth number of statm; quoted
// keys are lines of status and io.  Text fields are NUL-terminated within their width.
struct procstat {
    int64_t cutime = 0;       // children's user time, clock ticks (stat 16)
    int64_t cstime = 0;       // children's system time, clock ticks (stat 17)
    int64_t priority = 0;     // stat 18
    int64_t statThreads = 0;  // thread count of the stat line (stat 20)
    int64_t nice = 0;         // stat 19
    int64_t rssPages = 0;     // resident pages of the stat line (stat 24)
    int64_t itrealvalue = 0;  // interval timer value (stat 21)
    int64_t size = 0;         // program size, pages (statm 1)
    int64_t resident = 0;     // resident size, pages (statm 2)
    int64_t share = 0;        // shared pages (statm 3)
    int64_t text = 0;         // text pages (statm 4)
    int64_t lib = 0;          // library pages (statm 5)
    int64_t data = 0;         // data and stack pages (statm 6)
    int64_t threads = 0;      // "Threads:"; -1 when status gives none
    int64_t dirty = 0;        // dirty pages (statm 7)
    uint64_t vmSize = 0;      // "VmSize:", kilobytes
    uint64_t vmLck = 0;       // "VmLck:", kilobytes
    uint64_t vmRSS = 0;       // "VmRSS:", kilobytes
    uint64_t vmData = 0;      // "VmData:", kilobytes
    uint64_t vmStk = 0;       // "VmStk:", kilobytes
    uint64_t vmExe = 0;       // "VmExe:", kilobytes
    uint64_t vmLib = 0;       // "VmLib:", kilobytes
    uint64_t vsize = 0;       // virtual size of the stat line, bytes (stat 23)
    uint64_t rsslim = 0;      // resident set limit, bytes (stat 25)
    uint64_t flags = 0;       // kernel flags (stat 9)
    uint64_t minflt = 0;      // minor faults (stat 10)
    uint64_t majflt = 0;      // major faults (stat 12)
    uint64_t cminflt = 0;     // children's minor faults (stat 11)
    uint64_t cmajflt = 0;     // children's major faults (stat 13)
    uint64_t nswap = 0;       // swapped pages (stat 36)
    uint64_t cnswap = 0;      // children's swapped pages (stat 37)
    uint64_t utime = 0;       // user time, clock ticks (stat 14)
    uint64_t stime = 0;       // system time, clock ticks (stat 15)
    uint64_t startcode = 0;   // stat 26
    uint64_t endcode = 0;     // stat 27
    uint64_t startstack = 0;  // stat 28
    uint64_t kstkesp = 0;     // stack pointer (stat 29)
    uint64_t kstkeip = 0;     // instruction pointer (stat 30)
    uint64_t starttime = 0;   // start time, clock ticks after boot (stat 22)
    uint64_t wchan = 0;       // wait channel (stat 35)
    int32_t processor = 0;    // last processor (stat 39); -1 when the line does not reach it
    // Names of the real, effective, saved and file-system user and group ids; the id in
    // decimal when the database has no name for it.
    char userNames[4][16] = {};
    char groupNames[4][16] = {};
    char name[64] = {};       // "Name:", its first blank-delimited word
    int32_t ruid = 0, rgid = 0, euid = 0, egid = 0, suid = 0, sgid = 0, fsuid = 0, fsgid = 0;
    int32_t pid = 0;          // stat 1, then "Pid:"
    int32_t ppid = 0;         // stat 4, then "PPid:"
    int32_t pgrp = 0;         // stat 5
    int32_t session = 0;      // stat 6
    int32_t tty = 0;          // controlling terminal (stat 7)
    int32_t tpgid = 0;        // terminal process group (stat 8)
    char state = 0;           // stat 3, then "State:"
    uint64_t rchar = 0;       // "rchar:"
    uint64_t wchar = 0;       // "wchar:"
    uint64_t syscr = 0;       // "syscr:"
    uint64_t syscw = 0;       // "syscw:"
    uint64_t readBytes = 0;   // "read_bytes:"
    uint64_t writeBytes = 0;  // "write_bytes:"
    // The command line as the snapshot read it (at most 32767 bytes), arguments separated by
    // blanks, without a trailing blank; hasCommandLine is false when cmdline gave no byte.
    // Taken with the rest of the record, so that a reused pid never mixes two processes.
    bool hasCommandLine = false;
    bool commandLineEndedWithNul = false; // the file's last byte was a NUL (mostly so)
    std::string commandLine;

    // The command line's first 2047 bytes with every NUL turned into a blank (so it mostly
    // ends with a blank), or "[name]" when the process has none (a kernel thread, an exiting
    // process).  Made when asked for: a snapshot of thousands of processes keeps only the
    // command line itself.
    std::string shortCommandLine() const;
};

class ProcList {
public:
    // 0 reads all five files of each process; 1 reads only stat and status.
    enum StatType : int32_t { ALL_FILES = 0, STAT_AND_STATUS = 1 };

    // The files of each process that a snapshot of kind 0 reads besides stat and cmdline.  A
    // snapshot without status takes the name (the first word of stat's) and the thread count
    // from stat, and the virtual and resident sizes from statm (the same pages), or without
    // statm from stat: the virtual size exactly, the resident size as stat counts it, which
    // may lag behind statm's and status's.  The other fields of a file not read stay 0.
    struct Files {
        bool statm = true;
        bool status = true;
        bool io = true;
    };

    // Takes the snapshot of the process table under procRoot (tests point it at a fixture).
    explicit ProcList(StatType type, const std::string &procRoot = "/proc");
    // A snapshot of kind 0 that reads only the files given.
    explicit ProcList(const Files &files, const std::string &procRoot = "/proc");
    ProcList(const ProcList &) = delete;
    ProcList &operator=(const ProcList &) = delete;

    int32_t getCount() const { return count_; }
    void resetCursor() { cursor_ = 0; }
    // The record at the cursor, then advances; null after the last record.  The pointer stays
    // valid while the ProcList lives.
    procstat *getNextEntry();
    uint64_t getSecondsSinceBoot() const { return secondsSinceBoot_; }
    // The record of the process, or null: a binary search of the pid index, so that providers
    // matching earlier samples to this snapshot never scan it.
    procstat *findEntry(pid_t pid);

private:
    // The snapshot's scratch: the open process directory and one buffer for every file.
    struct Reading;

    void createDataList();
    void retrieveStatusInfo(Reading &r);
    void retrieveMemInfo(Reading &r);
    void readStat(Reading &r);
    void readStatM(Reading &r);
    void readStatus(Reading &r);
    void readIO(Reading &r);
    void readCmdLine(Reading &r);
    void takeStatusFromStat(Reading &r);
    void takeSnapshot();
    void beginWorking();
    void appendWorking(Reading &r);
    void dropWorking();
    void lookUpNames();
    void copyName(bool user, uint32_t id, char *field);

    StatType statType_;
    Files files_;
    std::string statName_; // the name of the last stat line read
    int32_t count_ = 0;
    int32_t cursor_ = 0;
    uint64_t secondsSinceBoot_ = 0;
    uint64_t walkStartTicks_ = 0; // the uptime read before the walk, clock ticks; 0 unknown
    std::string root_;
    procstat *working_ = nullptr; // the record being filled: the last of entries_
    std::vector<procstat> entries_;
    std::vector<std::pair<int32_t, int32_t>> pidIndex_; // (pid, entry index), sorted by pid
    // User and group names already looked up by this snapshot: most processes share a few ids.
    std::unordered_map<uint32_t, std::array<char, 16>> userNameCache_;
    std::unordered_map<uint32_t, std::array<char, 16>> groupNameCache_;
};

// The record's command line, as the snapshot took it, copied into buffer (at least 32768
// bytes); null when the process gave no command line (kernel threads, exiting processes).
char *getCommandLine(procstat *record, char *buffer);
// The text up to its first blank, at most 1023 bytes, copied into buffer (at least 1024).
char *getFullName(const char *text, char *buffer);
// The part of the text's first word after its last '/': a pointer into the text that runs to
// the text's end.  A first word ending in '/' gives the empty text.
const char *getBaseName(const char *text);

#endif // AGENT_PROVIDERS_SYSTEM_PROCLIST_H
