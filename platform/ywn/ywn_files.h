// Files written whole: a file replaced in one step, and records appended whole.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <atomic>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ywn {
namespace files_detail {

inline int writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace files_detail

// Replaces the file at path with data, whole or not at all: a temporary file in the same
// folder is written, flushed to the disk and renamed over path, and the folder is flushed, so
// that a full disk, a crash or a kill leaves either the old file or the new one, never a part.
// The new file has mode less the umask; with keepMode, a regular file it replaces gives its own
// mode instead.  A link at path is replaced, never followed.  Returns 0, or the errno value of
// the step that failed (path is then as it was, and no temporary file is left).
inline int replaceFile(const std::string &path, std::string_view data, mode_t mode, bool keepMode) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat old {};
    const bool replacesRegular = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    std::string temp;
    int fd = -1;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".new.%ld.%u.%lx", static_cast<long>(getpid()), serial++,
                 static_cast<unsigned long>(time(nullptr)));
        temp = path + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;

    int err = 0;
    if (keepMode && replacesRegular && ::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
    if (!err) err = files_detail::writeAll(fd, data);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with its folder.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// Appends record to fd (opened with O_APPEND) whole or not at all: a write cut short (a full
// disk, a size limit) is taken back, so that the file never holds part of a record and the next
// record starts on a line of its own.  A record written whole costs its one write.  Returns 0
// or the errno value of the failed write.
inline int appendRecord(int fd, std::string_view record) {
    size_t done = 0;
    int err = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err && done > 0) {
        // The part written ends the file: take it back.
        struct stat after {};
        if (::fstat(fd, &after) == 0 && after.st_size >= static_cast<off_t>(done))
            while (::ftruncate(fd, after.st_size - static_cast<off_t>(done)) != 0 && errno == EINTR) {
            }
    }
    return err;
}

} // namespace ywn
