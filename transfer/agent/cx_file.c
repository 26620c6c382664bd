/* The transfer service's file layer over POSIX streams. */
#define _GNU_SOURCE
#include "cx_file.h"

#include "ywn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <pthread.h>
#include <time.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

_cx_status_t cx_status_ok(void)
{
    _cx_status_t s = {CX_SUCCESS, {0, 0, 0}, 0};
    return s;
}

/* The caller passes a saved errno or a constant. The value is stored as it is, so an error of 0
   would still be a failure, because CX_OK looks at the outcome alone. */
_cx_status_t cx_status_error(int error)
{
    _cx_status_t s = {CX_FAILURE, {0, 0, 0}, error};
    return s;
}

/* Returns its argument unchanged, so a failing return can be wrapped in place and traced at the
   point where the failure arises. */
static _cx_status_t cx_traced(_cx_status_t s)
{
    TRC1_FUNCTION();
    if (!CX_OK(s)) TRC1(TRC1_DETAIL, "status %d", (int)s.error);
    return s;
}

/* ---- directories ---------------------------------------------------------------------- */

_cx_status_t cx_dir_init(cx_dir_t *dir, const char *path)
{
    TRC1_FUNCTION();
    if (dir == NULL) return cx_traced(cx_status_error(EINVAL));
    /* A length of -1 marks the object as unset until the terminating NUL has been copied. The
       functions that take a cx_dir_t reject a negative length, so a failed init cannot be used by
       mistake. */
    dir->length = -1;
    dir->last_separator = -1;
    if (path == NULL) {
        TRC1(TRC1_ERROR, "Filename is null");
        return cx_traced(cx_status_error(EINVAL));
    }
    int32_t last = -1;
    /* The NUL must fit as well, so the longest accepted path has 255 characters. Both kinds of
       slash are stored as '/': "a\b/c.txt" becomes "a/b/c.txt" with length 9 and last_separator 3. */
    for (int32_t i = 0; i < CX_DIR_PATH_MAX; ++i) {
        char c = path[i];
        if (c == '\\' || c == '/') {
            dir->path[i] = '/';
            last = i;
        } else {
            dir->path[i] = c;
        }
        if (c == '\0') {
            dir->length = i;
            dir->last_separator = last;
            return cx_status_ok();
        }
    }
    return cx_traced(cx_status_error(ENAMETOOLONG));
}

/* Any stat failure is reported as ENOENT, whatever errno said; cx_dir_mkdirs relies on that code
   to decide whether to create. A name that exists but is no directory gives ENOTDIR, which stops
   the creation. */
_cx_status_t cx_dir_exists(const cx_dir_t *dir)
{
    if (dir == NULL || dir->length < 0) return cx_traced(cx_status_error(EINVAL));
    /* An empty path stands for the current directory (or the root, see cx_dir_parent) and needs no
       check. This also ends the upward walk of cx_dir_mkdirs. */
    if (dir->length == 0) return cx_status_ok();
    struct stat st;
    if (stat(dir->path, &st) != 0) return cx_traced(cx_status_error(ENOENT));
    if (!S_ISDIR(st.st_mode)) return cx_traced(cx_status_error(ENOTDIR));
    return cx_status_ok();
}

/* Cuts the path at its last separator: "a/b/c" (last_separator 3) gives "a/b" with length 3 and
   last_separator 1. The two arguments must be different objects, since parent is reset before dir
   is read. */
_cx_status_t cx_dir_parent(const cx_dir_t *dir, cx_dir_t *parent)
{
    if (dir == NULL || dir->length < 0 || parent == NULL) return cx_traced(cx_status_error(EINVAL));
    parent->length = 0;
    parent->last_separator = -1;
    parent->path[0] = '\0';
    /* A separator at index 0 is the root itself, so "/x" yields the empty parent, which counts as
       existing. The loop below stops at index 1 for the same reason: the parent of "/tmp/x" is
       "/tmp" with last_separator -1. */
    if (dir->last_separator >= 1) {
        int32_t n = dir->last_separator;
        memcpy(parent->path, dir->path, (size_t)n);
        parent->path[n] = '\0';
        parent->length = n;
        for (int32_t i = n - 1; i >= 1; --i)
            if (parent->path[i] == '/') {
                parent->last_separator = i;
                break;
            }
    }
    return cx_status_ok();
}

/* Recurses towards the root until an ancestor exists, then creates directories on the way back.
   With only "a" present, "a/b/c" makes "a/b" first and "a/b/c" second. Each level keeps its own
   cx_dir_t on the stack, and the path limit bounds the depth. */
_cx_status_t cx_dir_mkdirs(const cx_dir_t *dir, mode_t mode)
{
    _cx_status_t s = cx_dir_exists(dir);
    if (CX_OK(s) || s.error != ENOENT) return s;
    cx_dir_t parent;
    s = cx_dir_parent(dir, &parent);
    if (CX_OK(s) && parent.length > 0) s = cx_dir_mkdirs(&parent, mode);
    if (!CX_OK(s)) return s;
    /* EEXIST is accepted because another thread or process may create the same directory between
       the check and this call. */
    if (mkdir(dir->path, mode) != 0 && errno != EEXIST) return cx_traced(cx_status_error(errno));
    return cx_status_ok();
}

_cx_status_t cx_parent_dir_exists_for_filename(const char *path)
{
    if (path == NULL) return cx_traced(cx_status_error(EINVAL));
    /* A bare name lies in the current directory, so there is nothing to look up. */
    if (strchr(path, '/') == NULL) return cx_status_ok();
    cx_dir_t dir, parent;
    _cx_status_t s = cx_dir_init(&dir, path);
    if (CX_OK(s)) s = cx_dir_parent(&dir, &parent);
    if (CX_OK(s)) s = cx_dir_exists(&parent);
    return s;
}

/* The last component is taken as the file name and is never created. A name without a directory
   part succeeds without touching the disk, while one longer than cx_dir_t can hold fails with
   ENAMETOOLONG. The mode 0777 is reduced by the umask in mkdir. */
_cx_status_t cx_mkdirs_for_filename(const char *path)
{
    if (path == NULL) return cx_traced(cx_status_error(EINVAL));
    cx_dir_t dir, parent;
    _cx_status_t s = cx_dir_init(&dir, path);
    if (CX_OK(s)) s = cx_dir_parent(&dir, &parent);
    if (CX_OK(s)) s = cx_dir_mkdirs(&parent, 0777);
    return s;
}

/* ---- file information --------------------------------------------------------------------- */

_cx_status_t cx_utf8_filename_info(const char *path, cx_file_info_t *info)
{
    if (path == NULL || info == NULL) return cx_traced(cx_status_error(EINVAL));
    /* stat follows symbolic links, so the information describes the link's destination.
       cx_target_mode uses lstat instead, because a rename replaces the link itself. */
    if (stat(path, info) != 0) return cx_traced(cx_status_error(errno));
    return cx_status_ok();
}

_cx_status_t cx_file_info_size(const cx_file_info_t *info, uint64_t *size)
{
    if (info == NULL || size == NULL) return cx_traced(cx_status_error(EINVAL));
    *size = (uint64_t)info->st_size;
    return cx_status_ok();
}

_cx_status_t cx_file_info_last_mod(const cx_file_info_t *info, int64_t *time)
{
    if (info == NULL || time == NULL) return cx_traced(cx_status_error(EINVAL));
    *time = (int64_t)info->st_mtime;
    return cx_status_ok();
}

/* ---- files --------------------------------------------------------------------------------- */

_cx_status_t cx_open_utf8_filename(const char *path, cx_os_file_t *file, int mode)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "open <%s> mode %d", path ? path : "(null)", mode);
    return cx_open_posix_utf8_filename(path, file, mode);
}

/* Write and append create missing parent directories first; read does not, so a missing path stays
   a plain ENOENT. On failure the caller's file is left untouched. */
_cx_status_t cx_open_posix_utf8_filename(const char *path, cx_os_file_t *file, int mode)
{
    TRC1_FUNCTION();
    if (path == NULL || file == NULL) {
        TRC1(TRC1_ERROR, "Null Parameters - filename <%p> file <%p>", (const void *)path, (void *)file);
        return cx_traced(cx_status_error(EINVAL));
    }
    /* The 'e' in each mode string opens the descriptor close-on-exec, so that a program started by
       this process does not inherit it. Write truncates an existing file at once. */
    const char *how;
    switch (mode) {
    case CX_MODE_READ: how = "rbe"; break;
    case CX_MODE_WRITE: how = "wbe"; break;
    case CX_MODE_APPEND: how = "abe"; break;
    default: return cx_traced(cx_status_error(EINVAL));
    }
    if (mode != CX_MODE_READ) {
        _cx_status_t s = cx_mkdirs_for_filename(path);
        if (!CX_OK(s)) return s;
    }
    FILE *f = fopen(path, how);
    if (f == NULL) return cx_traced(cx_status_error(errno));
    cx_file_attach(file, f);
    return cx_status_ok();
}

#define CX_FILE_BUFFER (128u * 1024u)

/* Must run before any other operation on the stream, as setvbuf requires. When the allocation or
   setvbuf fails, the stream keeps its default buffering and buffer stays NULL, so this is no
   error. The memory belongs to file until cx_close_file frees it. */
void cx_file_attach(cx_os_file_t *file, FILE *stream)
{
    file->stream = stream;
    file->buffer = malloc(CX_FILE_BUFFER);
    if (file->buffer != NULL && setvbuf(stream, file->buffer, _IOFBF, CX_FILE_BUFFER) != 0) {
        free(file->buffer);
        file->buffer = NULL;
    }
}

_cx_status_t cx_file_set_pos(cx_os_file_t *file, const uint64_t *pos)
{
    TRC1_FUNCTION();
    if (file == NULL || pos == NULL || file->stream == NULL) {
        TRC1(TRC1_ERROR, "NULL Parameter file <%p> pos <%p>", (void *)file, (const void *)pos);
        return cx_traced(cx_status_error(EINVAL));
    }
    /* File offsets are signed, so a larger position would turn negative in the cast. */
    if (*pos > (uint64_t)INT64_MAX) return cx_traced(cx_status_error(EINVAL));
    if (fseeko(file->stream, (off_t)*pos, SEEK_SET) != 0) return cx_traced(cx_status_error(errno));
    return cx_status_ok();
}

/* Reaching the end of the file is a success with a short count. Reading a 10000-byte file in
   blocks of 8192 gives 8192, then 1808, then 0, and the copy loops stop at that 0. On failure
   count is not written. */
_cx_status_t cx_file_read_bytes(cx_os_file_t *file, uint64_t n, uint64_t *count, void *buffer)
{
    if (file == NULL || file->stream == NULL || count == NULL || buffer == NULL)
        return cx_traced(cx_status_error(EINVAL));
    uint64_t total = 0;
    while (total < n) {
        size_t got = fread((char *)buffer + total, 1, (size_t)(n - total), file->stream);
        total += got;
        if (total < n) {
            if (ferror(file->stream)) {
                /* errno is saved before clearerr can change it, and EIO stands in when none was
                   set, so that a failure never carries error 0. */
                int e = errno ? errno : EIO;
                clearerr(file->stream);
                return cx_traced(cx_status_error(e));
            }
            break; /* end of the file */
        }
    }
    *count = total;
    return cx_status_ok();
}

/* Succeeds only when all n bytes were taken, so count then equals n; on failure it is not written.
   The bytes may still sit in the stream's buffer, so a full disk can show up only in
   cx_close_file, whose result a writer has to check. */
_cx_status_t cx_file_write_bytes(cx_os_file_t *file, uint64_t n, uint64_t *count, const void *data)
{
    if (file == NULL || file->stream == NULL || count == NULL || data == NULL)
        return cx_traced(cx_status_error(EINVAL));
    uint64_t total = 0;
    while (total < n) {
        size_t put = fwrite((const char *)data + total, 1, (size_t)(n - total), file->stream);
        total += put;
        /* Stopping at a put of 0 keeps the loop from spinning when the stream accepts nothing
           more. */
        if (put == 0 || ferror(file->stream)) {
            int e = errno ? errno : EIO;
            clearerr(file->stream);
            return cx_traced(cx_status_error(e));
        }
    }
    *count = total;
    return cx_status_ok();
}

_cx_status_t cx_close_file(cx_os_file_t *file)
{
    if (file == NULL || file->stream == NULL) return cx_traced(cx_status_error(EINVAL));
    FILE *f = file->stream;
    /* Cleared before the close, since the stream is gone even when fclose fails. A second close
       then returns EINVAL and does not reach the old pointer. */
    file->stream = NULL;
    /* Reset so that an errno left by an earlier call is not reported as the cause of a failed
       close. */
    errno = 0;
    int closed = fclose(f);
    int e = errno;
    free(file->buffer); /* after the close, which writes what it holds */
    file->buffer = NULL;
    if (closed != 0) return cx_traced(cx_status_error(e ? e : EIO));
    return cx_status_ok();
}

_cx_status_t cx_temp_file(const char *dir, char **name, cx_os_file_t *file)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "temporary file in <%s>", dir ? dir : "(null)");
    return cx_temp_posix_file(dir, name, file);
}

/* The file just created at name (descriptor fd) as file's stream; on failure the descriptor is
 * closed and the file removed. */
static _cx_status_t cx_attach_new_file(int fd, const char *name, cx_os_file_t *file)
{
    FILE *f = fdopen(fd, "wb");
    if (f == NULL) {
        int e = errno;
        close(fd);
        unlink(name);
        return cx_traced(cx_status_error(e));
    }
    cx_file_attach(file, f);
    return cx_status_ok();
}
/* *name is set before the file is created, so a failure can still leave a string there for the
   caller to free. It is NULL only when no name was chosen. mkostemp replaces the six X in place,
   so *name ends up as the real file name. */
_cx_status_t cx_temp_posix_file(const char *dir, char **name, cx_os_file_t *file)
{
    if (dir == NULL || name == NULL || file == NULL) return cx_traced(cx_status_error(EINVAL));
    *name = NULL;
    const char *base = dir[0] != '\0' ? dir : P_tmpdir;
    /* sizeof counts the NUL: for "/tmp" this is 4 + 11 = 15 bytes, exactly "/tmp/cxpXXXXXX" and
       its terminator. */
    size_t n = strlen(base) + sizeof "/cxpXXXXXX";
    char *chosen = malloc(n);
    if (chosen == NULL) return cx_traced(cx_status_error(ENOMEM));
    snprintf(chosen, n, "%s/cxpXXXXXX", base);
    *name = chosen;
    _cx_status_t s = cx_mkdirs_for_filename(chosen);
    /* A path too long for cx_dir_t may still be valid for the system, so creating directories is
       skipped and mkostemp decides. */
    if (!CX_OK(s) && s.error != ENAMETOOLONG) return s;
    /* mkostemp creates the file exclusively: an existing file or link is never opened. */
    int fd = mkostemp(chosen, O_CLOEXEC);
    if (fd < 0) return cx_traced(cx_status_error(errno));
    return cx_attach_new_file(fd, chosen, file);
}

/* Sharing the target's directory normally keeps the later rename within one file system, where it
   is atomic. The directory must already exist: unlike cx_temp_posix_file, this function creates
   none. */
_cx_status_t cx_temp_file_beside(const char *target, mode_t mode, char **name, cx_os_file_t *file)
{
    TRC1_FUNCTION();
    if (target == NULL || name == NULL || file == NULL) return cx_traced(cx_status_error(EINVAL));
    *name = NULL;
    const char *slash = strrchr(target, '/');
    /* The slash is included: "/data/x.bin" gives 6, so the new name starts as "/data/cxp". Without
       a slash it is 0 and the name is relative to the current directory. */
    size_t dirlen = slash == NULL ? 0 : (size_t)(slash - target) + 1;
    char *chosen = malloc(dirlen + sizeof "cxpXXXXXX");
    if (chosen == NULL) return cx_traced(cx_status_error(ENOMEM));
    memcpy(chosen, target, dirlen);
    *name = chosen;
    static _Atomic unsigned long counter;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    /* Time, process id and heap address only make clashes rare between processes and calls.
       Uniqueness itself comes from O_EXCL below. */
    unsigned long x = (unsigned long)now.tv_nsec ^ ((unsigned long)getpid() << 16) ^ (unsigned long)(uintptr_t)chosen;
    for (int attempt = 0; attempt < 100; ++attempt) {
        /* Every attempt moves to a new value, and the shared counter separates threads that start
           from similar seeds. */
        x = x * 6364136223846793005UL + 1442695040888963407UL + atomic_fetch_add(&counter, 1);
        char *p = chosen + dirlen;
        memcpy(p, "cxp", 3);
        /* The low bits of such a generator repeat in short cycles, so they are dropped before the
           six base-62 digits are taken. */
        unsigned long v = x >> 13;
        for (int i = 3; i < 9; ++i, v /= 62) p[i] = kLetters[v % 62];
        p[9] = '\0';
        /* O_EXCL: an existing file or link of that name is never opened. */
        int fd = open(chosen, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        /* Only a name already in use is worth another attempt. Other errors, such as a missing
           directory or no permission, would recur with each name. */
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return cx_traced(cx_status_error(errno));
        return cx_attach_new_file(fd, chosen, file);
    }
    return cx_traced(cx_status_error(EEXIST));
}

mode_t cx_current_umask(void)
{
    /* Read from the kernel's record: umask() itself sets the mask, and a file another thread
     * creates meanwhile would get the wrong mode. */
    FILE *f = fopen("/proc/self/status", "re");
    if (f != NULL) {
        char line[128];
        unsigned int mask = 0;
        int found = 0;
        while (!found && fgets(line, sizeof line, f) != NULL) found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(f);
        if (found) return (mode_t)(mask & 0777);
    }
    /* Reached only when the record has no readable Umask line. The lock keeps two callers apart:
       otherwise the second could read the first one's temporary 022 and restore that as the
       process's mask. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    mode_t mask = umask(022);
    umask(mask);
    pthread_mutex_unlock(&lock);
    return mask & 0777;
}

/* An existing file with mode 0640 gives 0640; a missing target under umask 022 gives 0644. Call it
   before the target is replaced, or the old mode is lost. */
mode_t cx_target_mode(const char *target)
{
    /* The name itself: a link there is replaced by a new file, its destination's mode is none
     * of the new file's business.  The set-id and sticky bits are not carried to new content. */
    struct stat st;
    if (target != NULL && lstat(target, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    return 0666 & ~cx_current_umask();
}

/* Gives the open file the mode; a file system that keeps no modes is traced, not failed. */
static void cx_set_mode(int fd, const char *name, mode_t mode)
{
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "Cannot set mode %04o of <%s>: %d", (unsigned)mode, name, errno);
    }
}

/* Closes file, gives it mode and renames it over target; on any failure it is removed. */
static _cx_status_t cx_commit_with_mode(cx_os_file_t *file, const char *name, const char *target, mode_t mode)
{
    TRC1_FUNCTION();
    if (file != NULL && file->stream != NULL) cx_set_mode(fileno(file->stream), name, mode);
    _cx_status_t s = cx_close_file(file);
    /* The rename waits for a successful close, which writes the last buffered data. A file cut
       short by a full disk therefore never replaces target. */
    if (CX_OK(s) && rename(name, target) != 0) s = cx_traced(cx_status_error(errno));
    if (!CX_OK(s)) unlink(name);
    return s;
}

_cx_status_t cx_commit_temp_file(cx_os_file_t *file, const char *name, const char *target)
{
    return cx_commit_with_mode(file, name, target, cx_target_mode(target));
}

/* ---- removal of temporary files on a signal ------------------------------------------------- */

/* A slot is free, being filled or emptied (taking), held (its path is removed on a signal), or
 * reserved for a file being created: a signal that comes then waits until the creation is
 * settled, so that a file made just before the signal is removed too. */
enum { kGuardSlots = 16, kGuardFree = 0, kGuardTaking = 1, kGuardHeld = 2, kGuardCreating = 3 };
/* A slot's path may be read only while its state is held. The path is therefore filled in before
   that state is stored, and the handler cannot see half a name. Static storage starts as zero,
   which is kGuardFree. */
static struct {
    _Atomic int state;
    char path[4097];
} g_guard[kGuardSlots];
/* The index here is also the index into g_guardOld, so both arrays must keep the same order and
   size. */
static const int kGuardSignals[3] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction g_guardOld[3];
static pthread_once_t g_guardOnce = PTHREAD_ONCE_INIT;

/* A signal put off while a file was being created (0: none). */
static _Atomic int g_guardDeferred;

/* Runs in signal context, so it keeps to atomics, unlink, signal and raise, and takes no lock. It
   first looks for a creation in progress, then removes the held files, then passes the signal on
   to whatever was installed before. */
static void guard_handler(int sig, siginfo_t *info, void *context)
{
    int saved = errno;
    for (int i = 0; i < kGuardSlots; ++i)
        if (atomic_load(&g_guard[i].state) == kGuardCreating) {
            /* The file's creator gives the signal again once its name is held (or none was
             * made), and this handler then removes it with the others. */
            atomic_store(&g_guardDeferred, sig);
            errno = saved;
            return;
        }
    for (int i = 0; i < kGuardSlots; ++i)
        if (atomic_load(&g_guard[i].state) == kGuardHeld) unlink(g_guard[i].path);
    for (int i = 0; i < 3; ++i) {
        if (kGuardSignals[i] != sig) continue;
        const struct sigaction *old = &g_guardOld[i];
        /* The flag tells which of the two handler members was set; they may share storage, so only
           that one may be called. */
        if (old->sa_flags & SA_SIGINFO) {
            if (old->sa_sigaction != NULL) old->sa_sigaction(sig, info, context);
        } else if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN && old->sa_handler != NULL) {
            old->sa_handler(sig);
        } else {
            /* The signal's own ending, once this handler returns. */
            signal(sig, SIG_DFL);
            /* The signal is blocked while its handler runs, so this one stays pending and takes
               its default action after the return. */
            raise(sig);
        }
    }
    errno = saved;
}

static void guard_install(void)
{
    for (int i = 0; i < 3; ++i) {
        struct sigaction old;
        if (sigaction(kGuardSignals[i], NULL, &old) != 0) continue;
        /* Leaves an ignored signal alone, for example SIGHUP in a process started under nohup. */
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        /* Saved before the new handler is installed, because a signal may arrive immediately
           afterwards and the handler reads this entry. */
        g_guardOld[i] = old;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = guard_handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        /* Blocks all three signals during the handler, so that a second one cannot interrupt the
           removal in the same thread. */
        for (int j = 0; j < 3; ++j) sigaddset(&sa.sa_mask, kGuardSignals[j]);
        sigaction(kGuardSignals[i], &sa, NULL);
    }
}

/* Stays 0 until the handlers are installed. Until then cx_temp_guard_reserve returns -1 and
   guarding does nothing, so cx_move_posix_utf8_filename can call it in any process. */
static _Atomic int g_guardOn;

void cx_temp_guard_enable(void)
{
    pthread_once(&g_guardOnce, guard_install);
    atomic_store(&g_guardOn, 1);
}

/* The compare-and-exchange lets only one thread win a free slot. While a slot is reserved the
   three signals are put off for the whole process, so each successful reserve must be followed
   soon by cx_temp_guard_settle, even when the creation failed. */
int cx_temp_guard_reserve(void)
{
    if (!atomic_load(&g_guardOn)) return -1;
    for (int i = 0; i < kGuardSlots; ++i) {
        int expected = kGuardFree;
        if (atomic_compare_exchange_strong(&g_guard[i].state, &expected, kGuardCreating)) return i;
    }
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "a temporary file is not removed on a signal: every slot is taken");
    return -1;
}

int cx_temp_guard_settle(int slot, const char *name)
{
    /* Accepts the -1 of a failed reserve, so callers can pass that result on without testing it. */
    if (slot < 0 || slot >= kGuardSlots) return 0;
    int held = 0;
    /* The name is copied, so the caller may free its own string afterwards. Up to 4096 characters
       fit; a longer name frees the slot and returns 0. */
    if (name != NULL && strlen(name) < sizeof g_guard[0].path) {
        strcpy(g_guard[slot].path, name);
        atomic_store(&g_guard[slot].state, kGuardHeld);
        held = 1;
    } else {
        atomic_store(&g_guard[slot].state, kGuardFree);
    }
    /* A signal that came meanwhile is given again now: this time the handler finds the name. */
    int deferred = atomic_exchange(&g_guardDeferred, 0);
    /* Raised only after this slot has left the creating state. If another thread still has a slot
       reserved, the handler puts the signal off once more and that thread's settle raises it
       again. */
    if (deferred != 0) raise(deferred);
    return held;
}

int cx_temp_guard(const char *name)
{
    return cx_temp_guard_settle(cx_temp_guard_reserve(), name);
}

/* Call it once the file has been renamed or removed; earlier, a signal would leave the file
   behind. The name must match the guarded string exactly, and only the first matching slot is
   released. */
void cx_temp_unguard(const char *name)
{
    if (name == NULL) return;
    for (int i = 0; i < kGuardSlots; ++i) {
        int expected = kGuardHeld;
        if (atomic_load(&g_guard[i].state) != kGuardHeld || strcmp(g_guard[i].path, name) != 0) continue;
        /* Passing through the taking state means that just one of two threads releasing the same
           name frees the slot. */
        if (atomic_compare_exchange_strong(&g_guard[i].state, &expected, kGuardTaking))
            atomic_store(&g_guard[i].state, kGuardFree);
        return;
    }
}

_cx_status_t cx_delete_utf8_filename(const char *path)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "delete <%s>", path ? path : "(null)");
    return cx_delete_posix_utf8_filename(path);
}

_cx_status_t cx_delete_posix_utf8_filename(const char *path)
{
    if (path == NULL) return cx_traced(cx_status_error(EINVAL));
    /* unlink removes a symbolic link itself and leaves its destination alone. */
    if (unlink(path) != 0) return cx_traced(cx_status_error(errno));
    return cx_status_ok();
}

_cx_status_t cx_move_utf8_filename(const char *from, const char *to)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "move <%s> to <%s>", from ? from : "(null)", to ? to : "(null)");
    return cx_move_posix_utf8_filename(from, to);
}

/* Tries a plain rename first and copies only when the system reports EXDEV. In the copy, failures
   up to the final rename leave the source in place and an existing target unchanged. */
_cx_status_t cx_move_posix_utf8_filename(const char *from, const char *to)
{
    TRC1_FUNCTION();
    if (from == NULL || to == NULL) return cx_traced(cx_status_error(EINVAL));
    _cx_status_t s = cx_mkdirs_for_filename(to);
    if (!CX_OK(s)) return s;
    if (rename(from, to) == 0) return cx_status_ok();
    if (errno != EXDEV) return cx_traced(cx_status_error(errno));
    /* Across file systems: a copy into a new file beside the target, renamed over it when
     * whole, so that the target is never a partial copy; the source stays until then. */
    cx_os_file_t in = {NULL, NULL}, out = {NULL, NULL};
    s = cx_open_utf8_filename(from, &in, CX_MODE_READ);
    if (!CX_OK(s)) return s;
    /* A move keeps the file's mode, as the rename does. */
    struct stat from_info;
    /* Read from the open descriptor, so the mode belongs to the very file being copied. */
    mode_t mode = fstat(fileno(in.stream), &from_info) == 0 ? (from_info.st_mode & 0777) : cx_target_mode(to);
    char *temp = NULL;
    /* Mode 0600 keeps the unfinished copy private to its owner; cx_commit_with_mode sets the final
       mode at the end. */
    s = cx_temp_file_beside(to, 0600, &temp, &out);
    if (!CX_OK(s)) {
        cx_close_file(&in);
        /* temp may hold a chosen name even though the creation failed, and freeing NULL is
           harmless. */
        free(temp);
        return s;
    }
    int guarded = cx_temp_guard(temp);
    char block[8192];
    for (;;) {
        uint64_t got = 0, put = 0;
        s = cx_file_read_bytes(&in, sizeof block, &got, block);
        if (!CX_OK(s) || got == 0) break;
        s = cx_file_write_bytes(&out, got, &put, block);
        if (!CX_OK(s)) break;
    }
    cx_close_file(&in);
    if (CX_OK(s)) {
        s = cx_commit_with_mode(&out, temp, to, mode);
    } else {
        cx_close_file(&out);
        unlink(temp);
    }
    /* Released only after the temporary name has been renamed or unlinked, so there is no gap in
       which a signal would leave it. */
    if (guarded) cx_temp_unguard(temp);
    free(temp);
    if (!CX_OK(s)) return s;
    /* The target is already complete, so a source that cannot be deleted is traced and the move
       still succeeds, with both files present. */
    if (unlink(from) != 0) TRC1(TRC1_ERROR, "failed to delete source file <%s>", from);
    return cx_status_ok();
}

_cx_status_t cx_place_utf8_filename(const char *from, const char *to)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "place <%s> at <%s>", from ? from : "(null)", to ? to : "(null)");
    if (from == NULL || to == NULL) return cx_traced(cx_status_error(EINVAL));
    /* The mode before the move, while an existing target is still there to give it. */
    const mode_t mode = cx_target_mode(to);
    /* O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
       waiting on a FIFO with no writer. Whatever is not a regular file is then turned away by the
       fstat test. */
    int fd = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return cx_traced(cx_status_error(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return cx_traced(cx_status_error(EINVAL));
    }
    /* Set on the source because the move carries the mode along: a rename keeps it, and the copy
       across file systems reads it from the source. If the move then fails, the source keeps this
       new mode. */
    cx_set_mode(fd, from, mode);
    close(fd);
    return cx_move_posix_utf8_filename(from, to);
}

_cx_status_t cx_copy_utf8_filename(const char *from, const char *to)
{
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "copy <%s> to <%s>", from ? from : "(null)", to ? to : "(null)");
    return cx_copy_posix_utf8_filename(from, to);
}

/* Writes straight into the target, unlike the move: an existing target is truncated at the open,
   and a failure midway leaves a partial file. The two names must refer to different files, since
   the truncation happens before the first read. */
_cx_status_t cx_copy_posix_utf8_filename(const char *from, const char *to)
{
    if (from == NULL || to == NULL) return cx_traced(cx_status_error(EINVAL));
    _cx_status_t s = cx_mkdirs_for_filename(to);
    if (!CX_OK(s)) return s;
    cx_os_file_t in = {NULL, NULL}, out = {NULL, NULL};
    s = cx_open_utf8_filename(from, &in, CX_MODE_READ);
    if (!CX_OK(s)) return s;
    s = cx_open_utf8_filename(to, &out, CX_MODE_WRITE);
    if (!CX_OK(s)) {
        cx_close_file(&in);
        return s;
    }
    char block[8192];
    for (;;) {
        uint64_t got = 0, put = 0;
        s = cx_file_read_bytes(&in, sizeof block, &got, block);
        if (!CX_OK(s) || got == 0) break;
        s = cx_file_write_bytes(&out, got, &put, block);
        if (!CX_OK(s)) break;
    }
    /* A close that fails (the last data not written: a full disk) fails the copy. */
    _cx_status_t c = cx_close_file(&out);
    /* The first error wins, so a failed read or write is not hidden by a later failure to close. */
    if (CX_OK(s) && !CX_OK(c)) s = c;
    c = cx_close_file(&in);
    if (CX_OK(s) && !CX_OK(c)) s = c;
    return s;
}
