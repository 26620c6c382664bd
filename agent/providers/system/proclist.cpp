#include "proclist.h"

#include "childprocess.h"
#include "ywn.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

// ---- CException, FileBase ------------------------------------------------------------------

FileBase::FileBase(const char *path, streammode smode, filemode fmode) {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "File Name is : %s\n", path);
    if (fmode == READ) stream_ = fopen(path, smode == TEXT ? "re" : "rbe");
    good_ = stream_ != nullptr;
}

FileBase::~FileBase() {
    if (stream_) fclose(stream_);
}

bool FileBase::GetNextLine(char *buffer) {
    TRC1_FUNCTION();
    buffer[0] = '\0';
    if (!good_) return false;
    size_t n = 0;
    int c;
    while ((c = getc_unlocked(stream_)) != EOF) {
        if (c == '\n') {
            buffer[n] = '\0';
            TRC1(TRC1_STATE, "String buffer: %s\n", buffer);
            return true;
        }
        if (n == 1023) { // too long: the stream fails, as a line reader with a bounded buffer does
            buffer[n] = '\0';
            good_ = false;
            return false;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    if (n > 0) TRC1(TRC1_STATE, "String buffer: %s\n", buffer);
    good_ = false;
    return false;
}

// ---- parsing helpers -----------------------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-delimited word of [p, end), advancing p; false when only blanks are left.
bool nextWord(const char *&p, const char *end, std::string_view &word) {
    while (p < end && isBlank(*p)) ++p;
    if (p == end) return false;
    const char *start = p;
    while (p < end && !isBlank(*p)) ++p;
    word = std::string_view(start, static_cast<size_t>(p - start));
    return true;
}

// A whole word as a decimal of type T; false when any of it does not convert.
template <typename T> bool toNumber(std::string_view word, T &out) {
    if (word.empty()) return false;
    const char *first = word.data();
    const char *last = first + word.size();
    if (*first == '+') ++first;
    T value;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    out = value;
    return true;
}

// The word at p (not a blank) as a decimal of type T, advancing p past it: the same numbers
// toNumber takes (an optional '+', a '-' for signed types, digits, within the type's range),
// read in one pass.
template <typename T> bool scanNumber(const char *&p, const char *end, T &out) {
    const char *start = p;
    while (p < end && !isBlank(*p)) ++p;
    const char *first = start;
    if (first < p && *first == '+') ++first;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (first < p && *first == '-') {
            negative = true;
            ++first;
        }
    }
    if (first == p) return false;
    using U = std::make_unsigned_t<T>;
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1u
                             : static_cast<U>(std::numeric_limits<T>::max());
    U value = 0;
    for (const char *q = first; q < p; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
        if (digit > 9) return false;
        if (value > (limit - digit) / 10u) return false;
        value = static_cast<U>(value * 10u + digit);
    }
    out = negative ? static_cast<T>(U{0} - value) : static_cast<T>(value);
    return true;
}

// The first word after a status or io key, as a decimal ("VmSize:\t  1234 kB" gives 1234).
template <typename T> bool valueAfterKey(std::string_view rest, T &out) {
    const char *p = rest.data();
    std::string_view word;
    return nextWord(p, rest.data() + rest.size(), word) && toNumber(word, out);
}

// Copies at most width - 1 bytes of text and a NUL into field.
void copyField(char *field, size_t width, std::string_view text) {
    size_t n = std::min(text.size(), width - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The lines of a file's text; the last one may lack its newline.
class Lines {
public:
    Lines(const char *data, size_t len) : p_(data), end_(data + len) {}
    bool next(std::string_view &line) {
        if (p_ >= end_) return false;
        const char *nl = static_cast<const char *>(memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
        const char *stop = nl ? nl : end_;
        line = std::string_view(p_, static_cast<size_t>(stop - p_));
        p_ = nl ? nl + 1 : end_;
        return true;
    }

private:
    const char *p_;
    const char *end_;
};

// Splits "Key:\tvalue" into its key (before the first ':') and the rest; false without ':'.
bool splitKey(std::string_view line, std::string_view &key, std::string_view &rest) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    key = line.substr(0, colon);
    rest = line.substr(colon + 1);
    return true;
}

// The largest files read whole.  A status file with the most supplementary groups the kernel
// allows stays far below this; a command line is cut where the providers cut it.
constexpr size_t kMaxFileBytes = 8u << 20;
constexpr size_t kMaxCmdLineBytes = 32767;

} // namespace

// ---- the snapshot --------------------------------------------------------------------------

struct ProcList::Reading {
    int rootFd = -1;
    UniqueFd dirFd;         // the process directory being read
    const char *entry = ""; // its name under the root
    int32_t dirPid = -1;    // its name as a pid; -1 when it is not all digits
    const std::string *root = nullptr;
    std::vector<char> buf;  // every file is read whole into this
    size_t len = 0;
    // Files are opened through dirFd, or, when viaRoot, by the path "<pid>/<file>" under the
    // root: the process's name and its '/' fill relative[0, relativePrefix).
    bool viaRoot = false;
    char relative[32] = {};
    size_t relativePrefix = 0;

    enum class Result { Ok, OpenFailed, ReadFailed };

    // The process directory's pid name and '/' as the prefix of the relative paths; 0 when the
    // name is not a pid (then no file is opened by a relative path).
    void setEntry(const char *name, int32_t pid) {
        entry = name;
        dirPid = pid;
        viaRoot = false;
        relativePrefix = 0;
        if (pid <= 0) return;
        const size_t n = strlen(name);
        if (n + 1 + sizeof "cmdline" > sizeof relative) return;
        memcpy(relative, name, n);
        relative[n] = '/';
        relativePrefix = n + 1;
    }

    // Reads the file of the process directory into buf (at most maxBytes).
    Result readFile(const char *leaf, size_t maxBytes) {
        len = 0;
        int base = dirFd.get();
        const char *name = leaf;
        if (viaRoot) {
            memcpy(relative + relativePrefix, leaf, strlen(leaf) + 1);
            base = rootFd;
            name = relative;
        }
        // Non-blocking, so that a FIFO where a file should be cannot stall the walk.
        UniqueFd fd(openat(base, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd.valid()) return Result::OpenFailed;
        for (;;) {
            size_t limit = std::min(buf.size(), maxBytes);
            if (len == limit) {
                if (limit == maxBytes) break;
                buf.resize(std::min(maxBytes, buf.size() * 2));
                continue;
            }
            size_t want = limit - len;
            ssize_t n = read(fd.get(), buf.data() + len, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Result::ReadFailed;
            }
            len += static_cast<size_t>(n);
            // A short read is the end: regular files and the kernel's process files give all
            // they have to one read, and this saves a second read per file.
            if (static_cast<size_t>(n) < want) break;
        }
        return Result::Ok;
    }

    // Whether the process directory is still there (a file of it could not be read).
    bool directoryGone() const {
        struct stat st;
        return fstatat(rootFd, entry, &st, 0) != 0 && (errno == ENOENT || errno == ESRCH);
    }

    // root + "/" + entry, made only for traces.
    std::string path() const { return *root + "/" + entry; }

    // The first line of buf; false when the file is empty.
    bool firstLine(std::string_view &line) const {
        Lines lines(buf.data(), len);
        return lines.next(line);
    }
};

ProcList::ProcList(StatType type, const std::string &procRoot) : statType_(type), root_(procRoot) { takeSnapshot(); }

ProcList::ProcList(const Files &files, const std::string &procRoot)
    : statType_(ALL_FILES), files_(files), root_(procRoot) {
    takeSnapshot();
}

void ProcList::takeSnapshot() {
    TRC1_SCOPE();
    char line[1024];
    FileProc uptime(root_ + "/uptime");
    uptime.GetNextLine(line);
    if (line[0] != '\0') {
        TRC1(TRC1_STATE, "String buffer: %s\n", line);
        const char *p = line;
        while (isBlank(*p)) ++p;
        uint64_t seconds = 0;
        const char *end = p + strlen(p);
        auto [ptr, ec] = std::from_chars(p, end, seconds); // stops at the fraction
        if (ec == std::errc() && ptr != p) {
            secondsSinceBoot_ = seconds;
            TRC1(TRC1_STATE, "seconds since boot: %lu\n", static_cast<unsigned long>(secondsSinceBoot_));
            // The same time in clock ticks (hundredths, cut as the kernel cuts start times).
            uint64_t hundredths = 0;
            if (ptr < end && *ptr == '.') {
                for (int digit = 0; digit < 2; ++digit) {
                    const char c = ptr + 1 + digit < end ? ptr[1 + digit] : '0';
                    hundredths = hundredths * 10 + (c >= '0' && c <= '9' ? static_cast<uint64_t>(c - '0') : 0);
                }
            }
            if (seconds < std::numeric_limits<uint64_t>::max() / 100) walkStartTicks_ = seconds * 100 + hundredths;
        }
    }
    entries_.reserve(100);
    createDataList();
}

void ProcList::createDataList() {
    TRC1_SCOPE();
    DIR *dir = opendir(root_.c_str());
    if (!dir) {
        int err = errno;
        TRC1(TRC1_ERROR, "Error in opendir of %s\n", root_.c_str());
        fprintf(stderr, "Error: opendir %s: %s\n", root_.c_str(), strerror(err));
        return;
    }
    Reading r;
    r.root = &root_;
    r.rootFd = dirfd(dir);
    // The link count of /proc is the number of processes plus a few, and that of any other
    // directory its subdirectories plus two: room for every record up front, so that records
    // are not moved while the table grows.
    struct stat st;
    if (fstat(r.rootFd, &st) == 0 && st.st_nlink > entries_.capacity())
        entries_.reserve(std::min<size_t>(st.st_nlink, 1u << 20));
    r.buf.resize(16384);
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
        int32_t pid = -1;
        const char *nameEnd = de->d_name + strlen(de->d_name);
        auto [ptr, ec] = std::from_chars(de->d_name, nameEnd, pid);
        r.setEntry(de->d_name, (ec == std::errc() && ptr == nameEnd && pid > 0) ? pid : -1);
        if (statType_ == ALL_FILES) {
            retrieveStatusInfo(r);
        } else if (statType_ == STAT_AND_STATUS) {
            retrieveMemInfo(r);
        } else {
            TRC1(TRC1_ERROR, "ProcList: Incorrectly called\n");
        }
        r.dirFd.reset();
    }
    closedir(dir);

    pidIndex_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i)
        pidIndex_.emplace_back(entries_[i].pid, static_cast<int32_t>(i));
    std::sort(pidIndex_.begin(), pidIndex_.end());
}

// The record is filled in place at the end of the entries: kept by appendWorking, taken back
// by dropWorking when the process cannot be read.
void ProcList::beginWorking() {
    working_ = &entries_.emplace_back();
}

void ProcList::appendWorking(Reading &r) {
    TRC1_FUNCTION();
    working_ = nullptr;
    ++count_;
    TRC1(TRC1_STATE, "completiing < %s >\n", r.path().c_str());
}

void ProcList::dropWorking() {
    if (!working_) return;
    entries_.pop_back();
    working_ = nullptr;
}

void ProcList::retrieveStatusInfo(Reading &r) {
    TRC1_SCOPE();
    try {
        beginWorking();
        // A record must never mix two processes, should the process end and its pid be
        // reused while its files are read.  Without status, the files are opened by their
        // paths under the root, stat last: the newcomer of a reused pid started after the
        // walk began, so a stat line that started earlier proves every file before it the
        // same process's.  Any other process, and one that started since, is read through one
        // descriptor of its directory, whose files a newcomer's can never be.
        bool taken = false;
        if (!files_.status && walkStartTicks_ > 0 && r.relativePrefix > 0) {
            r.viaRoot = true;
            try {
                readCmdLine(r);
                if (files_.statm) readStatM(r);
                if (files_.io) readIO(r);
                readStat(r);
            } catch (const CException &) {
                // A process that ended meanwhile is left out as quietly as a directory that
                // could not be opened.
                if (r.directoryGone()) {
                    TRC1(TRC1_STATE, "Warn - Directory no longer exists < %s >\n", r.path().c_str());
                    throw CException(1, "Dir no longer exists");
                }
                throw;
            }
            r.viaRoot = false;
            taken = working_->starttime < walkStartTicks_;
            if (!taken) *working_ = procstat{};
        }
        if (!taken) {
            r.dirFd.reset(openat(r.rootFd, r.entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!r.dirFd.valid()) {
                if (errno == ENOENT || errno == ESRCH) {
                    TRC1(TRC1_STATE, "Warn - Directory no longer exists < %s >\n", r.path().c_str());
                    throw CException(1, "Dir no longer exists");
                }
                throw CException(2, "Warn - stat failed; directory may no longer exist");
            }
            readStat(r);
            if (files_.statm) readStatM(r);
            if (files_.status) readStatus(r);
            if (files_.io) readIO(r);
            readCmdLine(r);
        }
        if (!files_.status) takeStatusFromStat(r);
        appendWorking(r);
    } catch (const CException &e) {
        dropWorking();
        if (e.getErrorNo() > 1) {
            TRC1(TRC1_ERROR, "Error - cannot retrieve data for < %s >\n", r.path().c_str());
            TRC1(TRC1_ERROR, "Error - %s ...continuing\n", e.getErrorMessage());
        }
    }
}

void ProcList::retrieveMemInfo(Reading &r) {
    TRC1_SCOPE();
    r.dirFd.reset(openat(r.rootFd, r.entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!r.dirFd.valid()) {
        TRC1(TRC1_STATE, "Warn - stat(%s) failed; directory may not exit\n", r.path().c_str());
        return;
    }
    try {
        beginWorking();
        readStat(r);
        readStatus(r);
        appendWorking(r);
    } catch (const CException &e) {
        dropWorking();
        TRC1(TRC1_ERROR, "Error - cannot retrieve data for < %s >\n", r.path().c_str());
        TRC1(TRC1_ERROR, "Error - %s ...continuing\n", e.getErrorMessage());
    }
}

void ProcList::readStat(Reading &r) {
    TRC1_FUNCTION();
    auto result = r.readFile("stat", kMaxFileBytes);
    if (result != Reading::Result::Ok && r.directoryGone())
        throw CException(2, "Warn - stat failed; directory may no longer exist");
    // The file is one line, but the name in it is not escaped: a name may hold a newline as
    // well as blanks and parentheses.  So the line is the whole text, and the fields start
    // after its last ')'.  The name itself comes from status.
    if (result != Reading::Result::Ok || r.len == 0) throw CException(2, "Warn - getline failed for stat file");
    std::string_view line(r.buf.data(), r.len);
    if (line.back() == '\n') line.remove_suffix(1);
    TRC1(TRC1_STATE, "String buffer: %.*s\n", static_cast<int>(line.size()), line.data());

    const void *lastClose = memrchr(line.data(), ')', line.size());
    if (!lastClose) throw CException(2, "Warn - strrchr failed - buffer format unknown");
    const size_t close = static_cast<size_t>(static_cast<const char *>(lastClose) - line.data());

    procstat &w = *working_;
    w.processor = -1;
    const void *firstOpen = memchr(line.data(), '(', close);
    const size_t open = firstOpen ? static_cast<size_t>(static_cast<const char *>(firstOpen) - line.data())
                                  : std::string_view::npos;
    if (open != std::string_view::npos && open < close)
        statName_.assign(line.data() + open + 1, close - open - 1);
    else
        statName_.clear();
    // The pid at the start of the line must be the directory's own, so that a garbled file
    // never gives a record under another process's id.
    const char *p = line.data();
    const char *end = p + close;
    std::string_view word;
    if (!nextWord(p, end, word) || !toNumber(word, w.pid) || w.pid != r.dirPid)
        throw CException(2, "Warn - stat line does not belong to the process");

    enum Kind { Char, I32, I64, U64, Word, Decimal };
    struct Slot {
        Kind kind;
        void *dest;
    };
    // Fields 3 to 39 in the kernel's numbering.  Later fields are not read: on current kernels
    // they hold block-I/O delays, guest times and addresses, never the process's own times.
    const Slot slots[] = {
        {Char, &w.state},      {I32, &w.ppid},       {I32, &w.pgrp},        {I32, &w.session},
        {I32, &w.tty},         {I32, &w.tpgid},      {U64, &w.flags},       {U64, &w.minflt},
        {U64, &w.cminflt},     {U64, &w.majflt},     {U64, &w.cmajflt},     {U64, &w.utime},
        {U64, &w.stime},       {I64, &w.cutime},     {I64, &w.cstime},      {I64, &w.priority},
        {I64, &w.nice},        {I64, &w.statThreads}, {I64, &w.itrealvalue}, {U64, &w.starttime},
        {U64, &w.vsize},       {I64, &w.rssPages},   {U64, &w.rsslim},      {U64, &w.startcode},
        {U64, &w.endcode},     {U64, &w.startstack}, {U64, &w.kstkesp},     {U64, &w.kstkeip},
        {Word, nullptr},       {Word, nullptr},      {Word, nullptr},       {Word, nullptr},
        {U64, &w.wchan},       {U64, &w.nswap},      {U64, &w.cnswap},      {Decimal, nullptr},
        {I32, &w.processor},
    };
    p = line.data() + close + 1;
    end = line.data() + line.size();
    int field = 2; // the last field taken
    for (const Slot &slot : slots) {
        // One pass per field: the digits are read where they stand, without a word between.
        while (p < end && isBlank(*p)) ++p;
        if (p == end) break;
        bool ok = true;
        switch (slot.kind) {
        case Char:
            *static_cast<char *>(slot.dest) = *p;
            while (p < end && !isBlank(*p)) ++p;
            break;
        case I32: ok = scanNumber(p, end, *static_cast<int32_t *>(slot.dest)); break;
        case I64: ok = scanNumber(p, end, *static_cast<int64_t *>(slot.dest)); break;
        case U64: ok = scanNumber(p, end, *static_cast<uint64_t *>(slot.dest)); break;
        case Word:
            while (p < end && !isBlank(*p)) ++p;
            break;
        case Decimal: {
            int64_t ignored;
            ok = scanNumber(p, end, ignored);
            break;
        }
        }
        if (!ok) break;
        ++field;
    }
    // Every kernel writes at least 37 fields; a line that stops earlier is cut or garbled,
    // and its zeros would pass for the process's times and sizes.
    if (field < 37) throw CException(2, "Warn - stat line too short");
}

void ProcList::readStatM(Reading &r) {
    TRC1_FUNCTION();
    auto result = r.readFile("statm", kMaxFileBytes);
    if (result != Reading::Result::Ok && r.directoryGone())
        throw CException(2, "Warn - stat failed; directory may no longer exist");
    std::string_view line;
    if (result != Reading::Result::Ok || !r.firstLine(line))
        throw CException(2, "Warn - getline failed for statm file");
    TRC1(TRC1_STATE, "String buffer: %.*s\n", static_cast<int>(line.size()), line.data());
    procstat &w = *working_;
    int64_t *fields[] = {&w.size, &w.resident, &w.share, &w.text, &w.lib, &w.data, &w.dirty};
    const char *p = line.data();
    const char *end = p + line.size();
    for (int64_t *f : fields) {
        std::string_view word;
        if (!nextWord(p, end, word) || !toNumber(word, *f)) throw CException(2, "Warn - statm line too short");
    }
}

void ProcList::readStatus(Reading &r) {
    TRC1_FUNCTION();
    auto result = r.readFile("status", kMaxFileBytes);
    if (result == Reading::Result::OpenFailed && r.directoryGone())
        throw CException(2, "Warn - stat failed; directory may no longer exist");
    if (result != Reading::Result::Ok) {
        TRC1(TRC1_STATE, "Warn - getline failed for status file");
        throw CException(2, "Warn - getline failed for status file");
    }

    procstat &w = *working_;
    w.threads = -1; // stays so when the file has no "Threads:" line
    // Each line is taken by its key, whatever other lines and line lengths the file has.  The
    // six identity lines make a whole file; memory sizes are 0 when the file has none (kernel
    // threads, zombies).
    enum { NAME = 1, STATE = 2, PID = 4, PPID = 8, UID = 16, GID = 32, IDENTITY = 63 };
    unsigned identity = 0;
    bool memory = false;
    Lines lines(r.buf.data(), r.len);
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) continue;
        TRC1(TRC1_STATE, "String buffer: %.*s\n", static_cast<int>(line.size()), line.data());
        std::string_view key, rest;
        if (!splitKey(line, key, rest)) continue;
        const char *p = rest.data();
        const char *end = p + rest.size();
        std::string_view word;
        if (key == "Name") {
            nextWord(p, end, word);
            copyField(w.name, sizeof w.name, word);
            identity |= NAME;
        } else if (key == "State") {
            if (nextWord(p, end, word)) {
                w.state = word[0];
                identity |= STATE;
            }
        } else if (key == "Pid") {
            int32_t pid;
            if (valueAfterKey(rest, pid)) {
                if (pid != r.dirPid) throw CException(2, "Warn - status file does not belong to the process");
                w.pid = pid;
                identity |= PID;
            }
        } else if (key == "PPid") {
            if (valueAfterKey(rest, w.ppid)) identity |= PPID;
        } else if (key == "Uid" || key == "Gid") {
            uint32_t ids[4];
            int n = 0;
            while (n < 4 && nextWord(p, end, word) && toNumber(word, ids[n])) ++n;
            if (n == 4) {
                int32_t *dest[4];
                if (key == "Uid") {
                    dest[0] = &w.ruid, dest[1] = &w.euid, dest[2] = &w.suid, dest[3] = &w.fsuid;
                    identity |= UID;
                } else {
                    dest[0] = &w.rgid, dest[1] = &w.egid, dest[2] = &w.sgid, dest[3] = &w.fsgid;
                    identity |= GID;
                }
                for (int i = 0; i < 4; ++i) *dest[i] = static_cast<int32_t>(ids[i]);
            }
        } else if (key == "VmSize") {
            memory |= valueAfterKey(rest, w.vmSize);
        } else if (key == "VmLck") {
            memory |= valueAfterKey(rest, w.vmLck);
        } else if (key == "VmRSS") {
            memory |= valueAfterKey(rest, w.vmRSS);
        } else if (key == "VmData") {
            memory |= valueAfterKey(rest, w.vmData);
        } else if (key == "VmStk") {
            memory |= valueAfterKey(rest, w.vmStk);
        } else if (key == "VmExe") {
            memory |= valueAfterKey(rest, w.vmExe);
        } else if (key == "VmLib") {
            memory |= valueAfterKey(rest, w.vmLib);
        } else if (key == "Threads") {
            if (valueAfterKey(rest, w.threads))
                TRC1(TRC1_STATE, "Threads for this process: %d\n", static_cast<int>(w.threads));
        }
    }
    if (identity != IDENTITY) {
        TRC1(TRC1_STATE, "Warn - getline failed for status file");
        throw CException(2, "Warn - getline failed for status file");
    }
    if (!memory) TRC1(TRC1_STATE, "Kernel thread - no VM data");
    if (w.threads < 0) TRC1(TRC1_STATE, "No Process thread count - pre-2.6 kernel");
    lookUpNames();
}

void ProcList::takeStatusFromStat(Reading &) {
    procstat &w = *working_;
    // status's "Name:" is the first word of the name stat gives.
    const char *p = statName_.data();
    std::string_view word;
    if (nextWord(p, statName_.data() + statName_.size(), word)) copyField(w.name, sizeof w.name, word);
    w.threads = w.statThreads;
    static const uint64_t pageBytes = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size >= 1024 ? static_cast<uint64_t>(size) : uint64_t{4096};
    }();
    // The kernel counts the same pages for all three files: stat's virtual size in bytes is
    // statm's program size in pages and status's "VmSize:" in kilobytes; statm's resident
    // size is status's "VmRSS:", where stat's resident pages may lag behind.
    if (!files_.statm) {
        w.size = static_cast<int64_t>(w.vsize / pageBytes);
        w.resident = w.rssPages;
    }
    w.vmSize = static_cast<uint64_t>(w.size) * (pageBytes / 1024u);
    w.vmRSS = static_cast<uint64_t>(w.resident) * (pageBytes / 1024u);
}

void ProcList::copyName(bool user, uint32_t id, char *field) {
    TRC1_FUNCTION();
    auto &cache = user ? userNameCache_ : groupNameCache_;
    auto it = cache.find(id);
    if (it == cache.end()) {
        std::array<char, 16> name{};
        std::vector<char> scratch(1024);
        bool found = false;
        for (;;) {
            int rc;
            if (user) {
                struct passwd pw, *res = nullptr;
                rc = getpwuid_r(id, &pw, scratch.data(), scratch.size(), &res);
                if (rc == 0 && res) {
                    copyField(name.data(), name.size(), res->pw_name);
                    found = true;
                }
            } else {
                struct group gr, *res = nullptr;
                rc = getgrgid_r(id, &gr, scratch.data(), scratch.size(), &res);
                if (rc == 0 && res) {
                    copyField(name.data(), name.size(), res->gr_name);
                    found = true;
                }
            }
            if (rc != ERANGE || scratch.size() >= (1u << 20)) break;
            scratch.resize(scratch.size() * 2);
        }
        if (!found) {
            TRC1(TRC1_STATE, "Error: getpwuid failed for %d\n", static_cast<int>(id));
            snprintf(name.data(), name.size(), "%u", id);
        }
        it = cache.emplace(id, name).first;
    }
    memcpy(field, it->second.data(), it->second.size());
}

void ProcList::lookUpNames() {
    procstat &w = *working_;
    const int32_t uids[4] = {w.ruid, w.euid, w.suid, w.fsuid};
    const int32_t gids[4] = {w.rgid, w.egid, w.sgid, w.fsgid};
    for (int i = 0; i < 4; ++i) copyName(true, static_cast<uint32_t>(uids[i]), w.userNames[i]);
    for (int i = 0; i < 4; ++i) copyName(false, static_cast<uint32_t>(gids[i]), w.groupNames[i]);
}

void ProcList::readIO(Reading &r) {
    TRC1_FUNCTION();
    auto result = r.readFile("io", kMaxFileBytes);
    if (result != Reading::Result::Ok) {
        // Another user's process when the agent is not privileged, or a kernel without the file:
        // the counters stay 0 and the record stays.
        TRC1(TRC1_STATE, "Warn - getline failed for io file");
        return;
    }
    procstat &w = *working_;
    Lines lines(r.buf.data(), r.len);
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) {
            TRC1(TRC1_STATE, "Skipping empty line\n");
            continue;
        }
        std::string_view key, rest;
        if (!splitKey(line, key, rest)) continue;
        if (key == "rchar") {
            TRC1(TRC1_STATE, "Found rchar");
            valueAfterKey(rest, w.rchar);
        } else if (key == "wchar") {
            TRC1(TRC1_STATE, "Found wchar");
            valueAfterKey(rest, w.wchar);
        } else if (key == "syscr") {
            valueAfterKey(rest, w.syscr);
        } else if (key == "syscw") {
            valueAfterKey(rest, w.syscw);
        } else if (key == "read_bytes") {
            valueAfterKey(rest, w.readBytes);
        } else if (key == "write_bytes") {
            valueAfterKey(rest, w.writeBytes);
        }
    }
}

void ProcList::readCmdLine(Reading &r) {
    TRC1_FUNCTION();
    procstat &w = *working_;
    auto result = r.readFile("cmdline", kMaxCmdLineBytes);
    if (result != Reading::Result::Ok && r.directoryGone()) throw CException(2, "Warn - process does not exist");
    if (result == Reading::Result::OpenFailed) throw CException(2, "Warn - failed to open cmdline");
    if (result == Reading::Result::ReadFailed) throw CException(2, "Warn - failed to read cmdline");

    if (r.len == 0) return; // a kernel thread, or a process that is exiting: see shortCommandLine
    TRC1(TRC1_STATE, "Cmdline: %s ", r.path().c_str());
    const bool lastByteWasNul = r.buf[r.len - 1] == '\0';
    // Every NUL a blank, in the buffer itself.  The providers' form: arguments separated by
    // single blanks, no trailing blank.
    std::replace(r.buf.data(), r.buf.data() + r.len, '\0', ' ');
    w.commandLine.assign(r.buf.data(), lastByteWasNul ? r.len - 1 : r.len);
    w.commandLineEndedWithNul = lastByteWasNul;
    w.hasCommandLine = true;
    TRC1(TRC1_STATE, "Cmdline: %s ", w.commandLine.c_str());
}

std::string procstat::shortCommandLine() const {
    if (!hasCommandLine) return "[" + std::string(name) + "]";
    constexpr size_t kShortBytes = 2047;
    std::string text = commandLine.substr(0, kShortBytes);
    if (commandLineEndedWithNul && text.size() < kShortBytes) text += ' ';
    return text;
}

procstat *ProcList::getNextEntry() {
    TRC1_FUNCTION();
    if (count_ == 0) {
        TRC1(TRC1_ERROR, "Cannot retrieve ProcList rows - error in setting up list\n");
        return nullptr;
    }
    if (cursor_ >= count_) return nullptr;
    return &entries_[static_cast<size_t>(cursor_++)];
}

procstat *ProcList::findEntry(pid_t pid) {
    auto it = std::lower_bound(pidIndex_.begin(), pidIndex_.end(), std::make_pair(static_cast<int32_t>(pid), INT32_MIN));
    if (it == pidIndex_.end() || it->first != pid) return nullptr;
    return &entries_[static_cast<size_t>(it->second)];
}

// ---- command-line helpers ------------------------------------------------------------------

char *getCommandLine(procstat *record, char *buffer) {
    TRC1_FUNCTION();
    if (!record->hasCommandLine) {
        TRC1(TRC1_DETAIL, "Error reading /proc/%d/cmdline", static_cast<int>(record->pid));
        return nullptr;
    }
    size_t n = std::min(record->commandLine.size(), kMaxCmdLineBytes);
    memcpy(buffer, record->commandLine.data(), n);
    buffer[n] = '\0';
    if (TRC1_ON(TRC1_STATE)) {
        char title[64];
        snprintf(title, sizeof title, "Cmdline: /proc/%d/cmdline ", static_cast<int>(record->pid));
        TRC1_Dump(&trc1_fn_, __LINE__, title, buffer, n);
    }
    return buffer;
}

char *getFullName(const char *text, char *buffer) {
    TRC1_FUNCTION();
    const char *blank = strchr(text, ' ');
    size_t n = blank ? static_cast<size_t>(blank - text) : strlen(text);
    n = std::min<size_t>(n, 1023);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    TRC1(TRC1_DETAIL, "Process full name is: %s\n", buffer);
    return buffer;
}

const char *getBaseName(const char *text) {
    TRC1_FUNCTION();
    const char *stop = strchr(text, ' ');
    if (!stop) {
        stop = text + strlen(text);
        TRC1(TRC1_DETAIL, "...looking for baseName..reseting to end of line.");
    }
    const char *base = text;
    for (const char *p = stop; p > text; --p) {
        if (p[-1] == '/') {
            base = p;
            break;
        }
    }
    TRC1(TRC1_DETAIL, "Process base name is: %s\n", base);
    return base;
}
