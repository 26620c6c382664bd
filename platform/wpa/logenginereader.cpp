// The log engine's readers: each follows one file by name, as "tail -F" does: looks at the
// name, opens, notices replacements, truncations and copies, and reads what is new.
#include "logenginereader.h"
#include "logenginetrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace wpalog_engine {

FileFollower::FileFollower(std::shared_ptr<Table> table, std::shared_ptr<Source> source)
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

FileFollower::~FileFollower() {
    endBurst();
    closeFile();
}

bool FileFollower::start() {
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

void FileFollower::run() {
    for (;;) {
        source_->waker().wait(waitMilliseconds(), isFifo_ ? fd_ : -1);
        if (!afterWait() || !beforeWait()) break;
    }
    endBurst();
}

bool FileFollower::afterWait() {
    if (watch_) watch_->refresh();
    if (table_->ending()) return false;
    look(false);
    reportFinding();
    return true;
}

bool FileFollower::beforeWait() {
    readAvailable();
    if (table_->ending()) return false;
    settleHeldRecord();
    notePrint();
    endBurst(); // never open across a wait
    return true;
}

int FileFollower::waitMilliseconds() const {
    const int poll = pollMilliseconds(spec_.monitorFrequencySeconds);
    if (copyWait_) return std::min(poll, static_cast<int>(kCopyLook.count()));
    if (!assembler_ || !assembler_->holding() || !partial_.empty()) return poll;
    const auto due = lastGrowth_ + std::chrono::milliseconds(poll);
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, poll));
}

void FileFollower::look(bool atLoad) {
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

int FileFollower::statName(const std::string &path, struct stat &named) {
    if (remote_) return remote_->statName(path, named);
    return stat(path.c_str(), &named) == 0 ? 0 : errno;
}

int FileFollower::statHeld(struct stat &held) {
    if (remote_) return remote_->statHeld(held);
    return fstat(fd_, &held) == 0 ? 0 : errno;
}

bool FileFollower::heldIsGone() {
    struct stat held {};
    const int error = statHeld(held);
    if (remote_ && error == kRemoteOffline) return false;
    return error != 0 || held.st_nlink == 0;
}

int FileFollower::openFile(const std::string &path, struct stat &opened) {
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

int64_t FileFollower::seekFile(int64_t offset, int whence) {
    return remote_ ? remote_->seek(offset, whence) : lseek(fd_, offset, whence);
}

ssize_t FileFollower::readFile(char *buffer, size_t size) {
    return remote_ ? remote_->read(buffer, size) : read(fd_, buffer, size);
}

void FileFollower::closeHandle() {
    if (remote_) {
        remote_->close();
        return;
    }
    close(fd_);
    fd_ = -1;
}

void FileFollower::startPrint() {
    print_ = table_->positions().addPrint(source_->path(), bookPath(spec_.path), device_, inode_);
    printHead_.clear();
    if (position_ > 0) {
        char head[PositionBook::kPrintBytes];
        const ssize_t got = pread(fd_, head, sizeof head, 0);
        if (got > 0) extendPrint(std::string_view(head, static_cast<size_t>(got)), 0);
    }
    notePrint();
}

void FileFollower::extendPrint(std::string_view bytes, int64_t offset) {
    const size_t known = printHead_.size();
    if (!print_ || known >= PositionBook::kPrintBytes || offset > static_cast<int64_t>(known)) return;
    const size_t from = known - static_cast<size_t>(offset);
    if (bytes.size() <= from) return;
    printHead_.append(bytes.substr(from, PositionBook::kPrintBytes - known));
    table_->positions().setPrintHead(*print_, printHead_);
}

void FileFollower::notePrint() {
    if (print_) print_->offset.store(committed_, std::memory_order_relaxed);
}

void FileFollower::decideCopy(bool force) {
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

std::string FileFollower::bookPath(const std::string &path) const {
    return remote_ ? "ssh://" + remote_->where() + path : path;
}

void FileFollower::setFinding(Finding finding, int32_t fileStatus, const char *reason) {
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

void FileFollower::reportFinding() {
    endBurst(); // a source's status follows its records
    if (pendingStatus_ < 0) return;
    const int status = pendingStatus_;
    pendingStatus_ = -1;
    table_->reportStatus(source_->path().c_str(), status);
}

void FileFollower::closeFile(bool replaced) {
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

void FileFollower::finishOldFile() {
    if (copyWait_) decideCopy(true); // its rest is read from where that puts it
    readAvailable();
    endOfData();
    closeFile(true);
    isFifo_ = false;
}

void FileFollower::commit(int64_t offset) {
    if (!frozen_ && offset >= 0) committed_ = offset;
}

void FileFollower::readAvailable() {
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

void FileFollower::reopenFifo() {
    const int fd = open(source_->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == device_ && opened.st_ino == inode_) {
        close(fd_);
        fd_ = fd;
        return;
    }
    if (fd >= 0) close(fd); // another file under the name now: the next look takes it
}

void FileFollower::updateFileFigures(bool atEnd) {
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

} // namespace wpalog_engine
