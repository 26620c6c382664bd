/* The register of the temporary files that first put rounds created. */
#define _GNU_SOURCE
#include "xfr_agent.h"

#include "ywn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct TempEntry {
    struct TempEntry *next;
    char *name;
    char *target;
    char *requester;
    dev_t dev;
    ino_t ino;
    time_t last_used;
} TempEntry;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static TempEntry *g_entries;

/* XFR_TEMP_IDLE_SECONDS: whole seconds, at least 1; others give the default 3600. */
static long g_idle = 3600;
static pthread_once_t g_idleOnce = PTHREAD_ONCE_INIT;
static void read_idle(void)
{
    const char *v = SVC1_GetEnv("XFR_TEMP_IDLE_SECONDS", NULL);
    long idle = v ? strtol(v, NULL, 10) : 0;
    g_idle = idle >= 1 ? idle : 3600;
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
    return lstat(e->name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == e->dev && st.st_ino == e->ino;
}

static TempEntry **find_locked(const char *name)
{
    for (TempEntry **p = &g_entries; *p != NULL; p = &(*p)->next)
        if (strcmp((*p)->name, name) == 0) return p;
    return NULL;
}

static void sweep_locked(time_t now)
{
    TRC1_FUNCTION();
    idle_seconds();
    for (TempEntry **p = &g_entries; *p != NULL;) {
        TempEntry *e = *p;
        if (now - e->last_used > g_idle) {
            TRC1(TRC1_ERROR, "Temporary file <%s> of an unfinished push removed after %ld idle seconds", e->name,
                 (long)g_idle);
            if (same_file(e)) unlink(e->name);
            *p = e->next;
            free_entry(e);
        } else {
            p = &e->next;
        }
    }
}

void xfr_tempreg_add(const char *name, const cx_file_info_t *info, const char *target, const char *requester)
{
    TempEntry *e = calloc(1, sizeof *e);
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
    TempEntry **old = find_locked(name);
    if (old != NULL) {
        TempEntry *o = *old;
        *old = o->next;
        free_entry(o);
    }
    e->next = g_entries;
    g_entries = e;
    pthread_mutex_unlock(&g_lock);
}

static TempEntry *match_locked(const char *name, const char *target, const char *requester)
{
    TempEntry **p = find_locked(name);
    if (p == NULL) return NULL;
    TempEntry *e = *p;
    if (strcmp(e->target, target) != 0 || strcmp(e->requester, requester) != 0) return NULL;
    return e;
}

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
    dev_t dev = e ? e->dev : 0;
    ino_t ino = e ? e->ino : 0;
    if (e != NULL) e->last_used = time(NULL);
    pthread_mutex_unlock(&g_lock);
    if (e == NULL) {
        TRC1(TRC1_ERROR, "Temporary file <%s> is no temporary file of this push", name);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    int fd = open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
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
