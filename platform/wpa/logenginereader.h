// The reader of one file, inside the library: follows the file by name, as "tail -F" does,
// and turns its lines into records (logenginereader.cpp looks and reads, logenginelines.cpp
// splits the bytes read into records and hands them on).
#ifndef PLATFORM_WPA_LOGENGINEREADER_H
#define PLATFORM_WPA_LOGENGINEREADER_H

#include "logengine.h"
#include "logengineremote.h"
#include "logenginewatch.h"
#include "logrecords.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wpalog_engine {

inline constexpr size_t kReadChunk = 256 * 1024;

// A new file of a pattern source that may be a copy of a file read (see PositionBook::copyOf) is
// looked at every kCopyLook until that is decided: once its size stayed for kCopyStill (an empty
// file's does not count: the copy may not have begun), at the latest kCopyWait after it was
// opened.
inline constexpr std::chrono::milliseconds kCopyLook{100};
inline constexpr std::chrono::milliseconds kCopyStill{1000};
inline constexpr std::chrono::milliseconds kCopyWait{2000};

inline int pollMilliseconds(int seconds) {
    return (seconds > 0 ? seconds : wpalog::kDefaultMonitorFrequencySeconds) * 1000;
}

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
    FileFollower(std::shared_ptr<Table> table, std::shared_ptr<Source> source);
    ~FileFollower();
    FileFollower(const FileFollower &) = delete;
    FileFollower &operator=(const FileFollower &) = delete;

    // The first look, on the thread that started the reader; then what it has to read.  False
    // when the table ended.
    bool start();

    // Follows the file on this thread until the table ends, from a wait on.
    void run();

    // A remote file's looks and reads wait for its host, a FIFO's wait is a poll of its
    // descriptor: such a reader keeps a thread of its own.  A local file's reader can wait
    // without one.
    bool needsOwnThread() const { return remote_ || isFifo_; }

    // What the reader does once woken (or at its poll interval): looks at the name and reads
    // what is new.  False when the table ended.
    bool afterWait();

    // The reader's work before each wait: the file's new bytes, a held record that settled.
    // False when the table ended.
    bool beforeWait();

    const std::shared_ptr<Waker> &sharedWaker() const { return source_->sharedWaker(); }

    // What the thread that runs the reader lends it for reading (see ReadContext).
    void lend(ReadContext *context) { context_ = context; }

    // How long the reader may wait before it looks again.
    int waitMilliseconds() const;

private:
    // Looks at the name: opens a file that appeared, notices a replacement, a truncation or a
    // deletion.  Reports nothing itself (see reportFinding) but delivers an old file's rest.
    void look(bool atLoad);

    // The calls on the file, on the local file system or the remote host.
    static constexpr int kReplaced = -1; // the name led to another kind of file when opened
    bool isOpen() const { return remote_ ? remote_->isOpen() : fd_ >= 0; }
    int statName(const std::string &path, struct stat &named);
    int statHeld(struct stat &held);
    // The open file is deleted (or cannot be looked at); not when the remote host is away.
    bool heldIsGone();
    // Opens the name: 0 (the file open, opened its status), kReplaced, or an errno value.
    int openFile(const std::string &path, struct stat &opened);
    int64_t seekFile(int64_t offset, int whence);
    ssize_t readFile(char *buffer, size_t size);
    void closeHandle();
    // A local file of a pattern source keeps its print in the table's book (for its copies).
    bool keepsPrint() const { return !remote_ && !isFifo_ && spec_.kind != wpalog::SourceKind::File; }

    // The print's first bytes come from the reads that pass over them; a file read from further
    // on has them read now.
    void startPrint();

    // Bytes read at offset: those that continue the print's first bytes join them.
    void extendPrint(std::string_view bytes, int64_t offset);

    // The offset records were handed on up to, for the print.
    void notePrint();

    // A new file that may be a copy is not read until that is decided (force: now, as when the
    // file is let go): a copy is read from where its original's reader stood, another file from
    // its start.
    void decideCopy(bool force);

    // Where the position book knows a file or a pattern: a remote one by its host as well.
    std::string bookPath(const std::string &path) const;

    void setFinding(Finding finding, int32_t fileStatus, const char *reason);

    // The records handed on since the last end go to the consumer as one burst.
    void endBurst() { table_->endBurst(source_->path().c_str(), burst_); }

    void reportFinding();

    // Lets the file go, telling the table's position book where its records end (dropped
    // when the file is gone, or, for a named file, when another file took its name).
    void closeFile(bool replaced = false);

    // The old file under the name is done with: its rest (and held last line) go out.
    void finishOldFile();

    // Every record up to offset was handed on (delivered or unmatched); a record the table
    // refused (it is ending) freezes the mark, so a table loaded again reads it once more.
    void commit(int64_t offset);

    void readAvailable();

    char *readBuffer() { return context_->buffer.get(); }
    wpalog::MatchScratch &matchScratch() { return context_->scratch; }

    void reopenFifo();

    // atEnd: a read just found the end of the file.  The status the look before it took of the
    // same file then serves (a write since wakes the reader for another look); else the open
    // file is looked at.
    void updateFileFigures(bool atEnd = false);

    // Splits the bytes read into lines.  A line of more than kRecordByteLimit bytes before its
    // LF is cut there (at a character boundary) and goes on as a line; its rest is skipped.
    // offset: where the bytes start in the file.
    void splitLines(std::string_view bytes, int64_t offset);

    // The last line feed among the first count bytes (as rfind('\n', count - 1)), found by the
    // C library's backward search: the reader looks from each stop of its pass-over to the
    // read's end, a byte loop would walk the read's last line once per stop.
    static size_t lastLineFeedIn(std::string_view bytes, size_t count);

    // The complete lines at the start of bytes that lack the required text and are valid
    // text, counted as unmatched records: how many bytes they take.  ordinaryUntil: how many
    // bytes from there on go line by line (the line that holds the text, or the first line that
    // is not valid text, which the ordinary road decodes and traces).
    size_t passOverLines(std::string_view bytes, const wpalog::RequiredText &required, size_t &ordinaryUntil);

    // The first kRecordByteLimit bytes of the line held and more go on as the line.
    void cutLine(std::string_view more);

    // One line without its LF: a record, or a line the assembler joins into records.
    void takeLine(std::string_view line);

    // The file's data ended here (replaced, truncated, deleted): a held last line and the
    // records held go out as they are.
    void endOfData();

    // A record the assembler holds (of complete lines) goes out once its file has not grown
    // for a poll interval: lines that would continue it come with the record's own write.
    void settleHeldRecord();

    void deliverPartial();

    // Lines are counted here and handed to the source's figures in one step after each read
    // and before each callback, so that a record's callback finds itself counted: a lock per
    // line would cost more than the line's match.
    void publishCounts();

    bool deliverLine(std::string_view raw);

    void deliverAssembled(const wpalog::AssembledRecord &record);

    // One record: its raw bytes (for UNMATCHLOG), its text, the number of its first line.
    // False when the table refused it (it is ending).
    bool deliverRecord(std::string_view raw, const wpalog::DecodedText &text, long long lineNumber);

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

} // namespace wpalog_engine

#endif
