/* The register of the temporary files that first put rounds created. */
#define _GNU_SOURCE
#include "xfr_agent.h"

#include "yrp.h"
#include "ywn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Ties the name of each registered temporary file to its target, requester, device and inode, and
   hands the file out for appending only when all of these match. xfr_tempreg_add enters a file,
   xfr_tempreg_open reopens it, and xfr_tempreg_remove or xfr_tempreg_forget ends the entry. An
   entry not ended that way goes at its deadline, through a detached sweeper thread or through the
   next add or open. All threads share the list under g_lock, which callers of the functions ending
   in _locked must already hold. */
typedef struct TempEntry {
    struct TempEntry *next;
    char *name;
    char *target;
    char *requester;
    dev_t dev;
    ino_t ino;
    time_t last_used;
    uint64_t connection; /* the server connection its last round came on; 0: none known */
    time_t orphaned;     /* when that connection ended without the push's last round; 0: it did not */
} TempEntry;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled after an add or a connection's end, the changes that can bring the nearest deadline
   forward. */
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static TempEntry *g_entries;

/* A push whose connection ended is abandoned unless a round comes again: a client's retry of
 * a round the hub answered busy comes within its pauses (3 to 48 s with the defaults), perhaps
 * over another of the hub's connections, so its file waits XFR_TEMP_ORPHAN_SECONDS (120)
 * first. */
static long g_orphan = 120;

/* XFR_TEMP_IDLE_SECONDS: whole seconds, at least 1; others give the default 3600. */
static long g_idle = 3600;
static pthread_once_t g_idleOnce = PTHREAD_ONCE_INIT;
static void read_idle(void)
{
    const char *v = SVC1_GetEnv("XFR_TEMP_IDLE_SECONDS", NULL);
    long idle = v ? strtol(v, NULL, 10) : 0;
    g_idle = idle >= 1 ? idle : 3600;
    v = SVC1_GetEnv("XFR_TEMP_ORPHAN_SECONDS", NULL);
    char *end = NULL;
    long orphan = v ? strtol(v, &end, 10) : -1;
    /* The whole text must be a number of 0 or more: "0" makes a file due as soon as its connection
       ends, while "90s" or "-5" gives 120. */
    g_orphan = v && end != v && *end == '\0' && orphan >= 0 ? orphan : 120;
}
static void idle_seconds(void) { pthread_once(&g_idleOnce, read_idle); }

static void free_entry(TempEntry *e)
{
    free(e->name);
    free(e->target);
    free(e->requester);
    free(e);
}

/* 1 when name is, unfollowed, the regular file of the entry. */
static int same_file(const TempEntry *e)
{
    struct stat st;
    /* A file put under the name since then has another inode and fails here, so callers drop the
       entry but leave that file alone. */
    return lstat(e->name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == e->dev && st.st_ino == e->ino;
}

/* Returns the link that points at the entry, not the entry, so a caller can unhook it without
   knowing its predecessor. */
static TempEntry **find_locked(const char *name)
{
    for (TempEntry **p = &g_entries; *p != NULL; p = &(*p)->next)
        if (strcmp((*p)->name, name) == 0) return p;
    return NULL;
}

/* The shorter wait wins: with an idle limit of 60 and an orphan limit of 120, an orphaned file
   waits 60 seconds. */
static long orphan_seconds(void) { return g_idle < g_orphan ? g_idle : g_orphan; }

/* When the entry goes unless a round comes. */
static time_t deadline_of(const TempEntry *e)
{
    time_t idle = e->last_used + g_idle;
    /* With the defaults, a round at 1000 and a connection end at 1010 give min(4600, 1130) = 1130;
       without the end it is 4600. */
    time_t orphan = e->orphaned != 0 ? e->orphaned + orphan_seconds() : idle;
    return orphan < idle ? orphan : idle;
}

static void sweep_locked(time_t now)
{
    TRC1_FUNCTION();
    /* The limits are read here, under pthread_once, before deadline_of uses them below. */
    idle_seconds();
    for (TempEntry **p = &g_entries; *p != NULL;) {
        TempEntry *e = *p;
        /* The last test leaves entries that are also past the idle limit to the next branch, so
           the log gives the idle time as their reason. */
        if (now >= deadline_of(e) && e->orphaned != 0 && now - e->last_used <= g_idle) {
            TRC1(TRC1_ERROR, "Temporary file <%s> of a push whose connection ended removed after %ld seconds", e->name,
                 orphan_seconds());
            if (same_file(e)) unlink(e->name);
            *p = e->next;
            free_entry(e);
        } else if (now - e->last_used > g_idle) {
            TRC1(TRC1_ERROR, "Temporary file <%s> of an unfinished push removed after %ld idle seconds", e->name,
                 (long)g_idle);
            if (same_file(e)) unlink(e->name);
            *p = e->next;
            free_entry(e);
        } else {
            /* Advances only past a kept entry; after a removal *p already holds the next one. */
            p = &e->next;
        }
    }
}

/* The sweeper: removes entries at their deadlines, without waiting for another push. */
static void *sweeper(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        sweep_locked(time(NULL));
        time_t next = 0;
        for (TempEntry *e = g_entries; e != NULL; e = e->next) {
            time_t d = deadline_of(e);
            if (next == 0 || d < next) next = d;
        }
        if (next == 0) {
            /* Both waits release g_lock while sleeping, so rounds can work on the list meanwhile.
               A wakeup for no reason does no harm, as the loop sweeps and computes the deadlines
               afresh. */
            pthread_cond_wait(&g_changed, &g_lock);
        } else {
            /* One second past the deadline, because the idle test is strict: last used at 1000
               with a limit of 3600, the entry is kept at 4600 and goes at 4601. */
            struct timespec until = {next + 1, 0};
            pthread_cond_timedwait(&g_changed, &g_lock, &until);
        }
    }
    return NULL;
}

static pthread_once_t g_sweeperOnce = PTHREAD_ONCE_INIT;
static void start_sweeper(void)
{
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    /* Detached, as nothing joins the thread, which runs until the process ends. */
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, sweeper, NULL) != 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "no thread to remove temporary files: they go when a later push round finds them due");
    }
    pthread_attr_destroy(&attr);
}

/* The server's connection-end hook: pushes whose last round came on it are abandoned unless a
 * round comes again. */
static void connection_ended(uint64_t connection)
{
    pthread_mutex_lock(&g_lock);
    int any = 0;
    for (TempEntry *e = g_entries; e != NULL; e = e->next) {
        /* An entry already orphaned keeps its first time, so its wait is not prolonged. */
        if (e->connection == connection && e->orphaned == 0) {
            e->orphaned = time(NULL);
            any = 1;
        }
    }
    if (any) pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

void xfr_tempreg_watch_connections(void) { YRP_SetConnectionEndHook(connection_ended); }

/* Clears the orphan mark, which xfr_tempreg_open and xfr_tempreg_check leave as it is. No signal
   is needed: the deadline only moves later, and a sweeper waking at the old one finds nothing due. */
void xfr_tempreg_round_on(const char *name, uint64_t connection)
{
    pthread_mutex_lock(&g_lock);
    TempEntry **p = find_locked(name);
    if (p != NULL) {
        (*p)->connection = connection;
        (*p)->orphaned = 0;
    }
    pthread_mutex_unlock(&g_lock);
}

void xfr_tempreg_add(const char *name, const cx_file_info_t *info, const char *target, const char *requester)
{
    TempEntry *e = calloc(1, sizeof *e);
    /* When memory runs out nothing is entered, and later rounds find no entry for this file. */
    if (e == NULL) return;
    e->name = strdup(name);
    e->target = strdup(target);
    e->requester = strdup(requester);
    if (e->name == NULL || e->target == NULL || e->requester == NULL) {
        free_entry(e);
        return;
    }
    e->dev = info->st_dev;
    e->ino = info->st_ino;
    e->last_used = time(NULL);
    pthread_mutex_lock(&g_lock);
    sweep_locked(e->last_used);
    /* A second add of the same name replaces the entry without unlinking, since the file now under
       that name belongs to the new one. */
    TempEntry **old = find_locked(name);
    if (old != NULL) {
        TempEntry *o = *old;
        *old = o->next;
        free_entry(o);
    }
    e->next = g_entries;
    g_entries = e;
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
    /* Started by the first add, after g_lock is released; the new thread takes that lock at once. */
    pthread_once(&g_sweeperOnce, start_sweeper);
}

/* A wrong target or requester gives the same NULL as an unknown name. */
static TempEntry *match_locked(const char *name, const char *target, const char *requester)
{
    TempEntry **p = find_locked(name);
    if (p == NULL) return NULL;
    TempEntry *e = *p;
    if (strcmp(e->target, target) != 0 || strcmp(e->requester, requester) != 0) return NULL;
    return e;
}

/* Returns 1 and restarts the idle time when the entry matches and its file is still in place, else
   0 with the entry unchanged. */
int xfr_tempreg_check(const char *name, const char *target, const char *requester)
{
    pthread_mutex_lock(&g_lock);
    TempEntry *e = match_locked(name, target, requester);
    int ok = e != NULL && same_file(e);
    if (ok) e->last_used = time(NULL);
    pthread_mutex_unlock(&g_lock);
    return ok;
}

uint32_t xfr_tempreg_open(const char *name, const char *target, const char *requester, cx_os_file_t *file)
{
    TRC1_FUNCTION();
    pthread_mutex_lock(&g_lock);
    sweep_locked(time(NULL));
    TempEntry *e = match_locked(name, target, requester);
    /* Copied under the lock, because another thread may free the entry once it is released; below,
       e is only compared with NULL. */
    dev_t dev = e ? e->dev : 0;
    ino_t ino = e ? e->ino : 0;
    if (e != NULL) e->last_used = time(NULL);
    pthread_mutex_unlock(&g_lock);
    if (e == NULL) {
        TRC1(TRC1_ERROR, "Temporary file <%s> is no temporary file of this push", name);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    /* O_NOFOLLOW refuses a symbolic link as the last part of the name, and O_NONBLOCK keeps the
       open from hanging on a FIFO without a reader. */
    int fd = open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    /* The check runs on the open descriptor, so a later change of the name cannot alter which file
       is written. */
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
        TRC1(TRC1_ERROR, "Cannot open <%s>: it is not the temporary file this push made", name);
        if (fd >= 0) close(fd);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    FILE *stream = fdopen(fd, "ab");
    if (stream == NULL) {
        close(fd);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    cx_file_attach(file, stream);
    return 0;
}

void xfr_tempreg_remove(const char *name)
{
    pthread_mutex_lock(&g_lock);
    TempEntry **p = find_locked(name);
    if (p != NULL) {
        TempEntry *e = *p;
        if (same_file(e)) unlink(e->name);
        *p = e->next;
        free_entry(e);
    }
    pthread_mutex_unlock(&g_lock);
}

/* Ends the entry but leaves the file on disk, unlike xfr_tempreg_remove. */
void xfr_tempreg_forget(const char *name)
{
    pthread_mutex_lock(&g_lock);
    TempEntry **p = find_locked(name);
    if (p != NULL) {
        TempEntry *e = *p;
        *p = e->next;
        free_entry(e);
    }
    pthread_mutex_unlock(&g_lock);
}

void xfr_tempreg_sweep(time_t now)
{
    pthread_mutex_lock(&g_lock);
    sweep_locked(now);
    pthread_mutex_unlock(&g_lock);
}

int xfr_tempreg_count(void)
{
    int n = 0;
    pthread_mutex_lock(&g_lock);
    for (TempEntry *e = g_entries; e != NULL; e = e->next) ++n;
    pthread_mutex_unlock(&g_lock);
    return n;
}
