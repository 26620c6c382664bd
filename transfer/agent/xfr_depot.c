/* The depot, full paths, temporary directories and the final copy of a push. */
#define _GNU_SOURCE
#include "xfr_agent.h"

#include "ywn.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each value is formed under the lock from what it depends on and then published whole; it
 * is formed again only when that changed (a setting changed while the agent runs), so the
 * depot follows its settings from the next transfer on.  A value handed out stays valid: the
 * records it replaced are kept, one per change of a setting. */
typedef struct xfr_formed {
    char *value;
    char *source; /* what the value was formed from, size bytes */
    size_t size;
    struct xfr_formed *older;
} xfr_formed;

static pthread_mutex_t g_depotLock = PTHREAD_MUTEX_INITIALIZER;
static _Atomic(xfr_formed *) g_depotRoot;
static _Atomic(xfr_formed *) g_product;
static _Atomic(xfr_formed *) g_depotDir;

/* The depot root's source: "R" and the setting, "H" and the installation home, or "" for none. */
static char *root_source(void)
{
    const char *root = SVC1_GetEnv("XFRV3_DEPOTROOT", NULL);
    const char *home = root == NULL ? SVC1_GetEnv("BRENLOWHOME", NULL) : NULL;
    char *source = NULL;
    if (asprintf(&source, "%s%s", root ? "R" : home ? "H" : "", root ? root : home ? home : "") < 0) return NULL;
    return source;
}

static char *form_depotroot(const char *source)
{
    TRC1_FUNCTION();
    if (source[0] == 'R') {
        char *copy = strdup(source + 1);
        if (copy == NULL) TRC1(TRC1_ERROR, "malloc 1 for XFRV3_DEPOTROOT failed\n");
        return copy;
    }
    if (source[0] != 'H') return NULL;
    char *built = NULL;
    if (asprintf(&built, "%s/xfrv3depot", source + 1) < 0) {
        TRC1(TRC1_ERROR, "malloc 2 for XFRV3_DEPOTROOT failed\n");
        return NULL;
    }
    return built;
}

static char *product_source(void) { return PRODUCT_CODE != NULL ? strdup(PRODUCT_CODE) : NULL; }

static char *form_product(const char *source)
{
    TRC1_FUNCTION();
    char *copy = strdup(source);
    if (copy == NULL) TRC1(TRC1_ERROR, "malloc for XFR_PRODUCT failed\n");
    return copy;
}

/* The depot directory's source: the root, a NUL, then the product. */
static char *form_depotdir(const char *source)
{
    TRC1_FUNCTION();
    const char *root = source;
    const char *product = source + strlen(source) + 1;
    char *dir = NULL;
    if (asprintf(&dir, "%s/%s", root, product) < 0) {
        TRC1(TRC1_ERROR, "malloc for XFRV3_DEPOTDIR failed\n");
        return NULL;
    }
    for (char *p = dir + strlen(root) + 1; *p != '\0'; ++p) *p = (char)tolower((unsigned char)*p);
    return dir;
}

static int same_source(const xfr_formed *f, const char *source, size_t size)
{
    return f != NULL && f->size == size && memcmp(f->source, source, size) == 0;
}

/* The slot's value when it was formed from source (size bytes), else a new one formed from it
 * (NULL when it cannot be formed: nothing is kept, the next use tries again).  Takes source. */
static const char *follow(_Atomic(xfr_formed *) *slot, char *source, size_t size, char *(*form)(const char *))
{
    xfr_formed *f = atomic_load(slot);
    if (same_source(f, source, size)) {
        free(source);
        return f->value;
    }
    pthread_mutex_lock(&g_depotLock);
    f = atomic_load(slot);
    const char *v = NULL;
    if (same_source(f, source, size)) {
        v = f->value;
        free(source);
    } else {
        char *value = form(source);
        xfr_formed *n = value != NULL ? calloc(1, sizeof *n) : NULL;
        if (n == NULL) {
            free(value);
            free(source);
        } else {
            n->value = value;
            n->source = source;
            n->size = size;
            n->older = f;
            atomic_store(slot, n);
            v = value;
        }
    }
    pthread_mutex_unlock(&g_depotLock);
    return v;
}

const char *xfr_get_depotroot_v3(void)
{
    TRC1_FUNCTION();
    char *source = root_source();
    const char *v = source != NULL && source[0] != '\0' ? follow(&g_depotRoot, source, strlen(source) + 1, form_depotroot)
                                                        : (free(source), NULL);
    TRC1(TRC1_DETAIL, "Depot root %s", v ? v : "NULL");
    return v;
}

const char *xfr_get_product(void)
{
    TRC1_FUNCTION();
    char *source = product_source();
    const char *v = source != NULL ? follow(&g_product, source, strlen(source) + 1, form_product) : NULL;
    TRC1(TRC1_DETAIL, "Product %s", v ? v : "NULL");
    return v;
}

const char *xfr_get_depotdir_v3(void)
{
    TRC1_FUNCTION();
    const char *root = xfr_get_depotroot_v3();
    const char *product = xfr_get_product();
    const char *v = NULL;
    if (root != NULL) {
        if (product == NULL) product = "";
        size_t r = strlen(root) + 1, size = r + strlen(product) + 1;
        char *source = malloc(size);
        if (source != NULL) {
            memcpy(source, root, r);
            memcpy(source + r, product, size - r);
            v = follow(&g_depotDir, source, size, form_depotdir);
        }
    }
    TRC1(TRC1_DETAIL, "Depot directory %s", v ? v : "NULL");
    return v;
}

uint32_t xfr_get_full_path_common(const char *depot_dir, const char *path, char *full_path, uint32_t size)
{
    TRC1_FUNCTION();
    if (path == NULL || full_path == NULL || size == 0) return XFR_ERR_NULL_PARAMS;
    if (xfr_is_full_path(path)) {
        TRC1(TRC1_DETAIL, "copying rel_path <%s> to full_path\n", path);
        if (strlen(path) + 1 > size) return XFR_ERR_FILENAME_TOO_LONG;
        memcpy(full_path, path, strlen(path) + 1);
        return 0;
    }
    if (depot_dir == NULL) return XFR_ERR_DEPOT_NOT_FOUND;
    char clean[XFR_PATH_SIZE];
    memset(clean, 0, sizeof clean);
    if (strnlen(path, sizeof clean) >= sizeof clean) return XFR_ERR_FILENAME_TOO_LONG;
    uint32_t st = xfr_cleanup_rel_path(path, clean);
    if (st != 0) return st;
    int n = snprintf(full_path, size, "%s%c%s", depot_dir, '/', clean);
    if (n < 0 || (uint32_t)n + 1 > size) return XFR_ERR_FILENAME_TOO_LONG;
    return 0;
}

uint32_t xfr_get_full_path_v3(const char *path, char *full_path, uint32_t size)
{
    return xfr_get_full_path_common(xfr_get_depotdir_v3(), path, full_path, size);
}

/* An override or XFR_TEMP_DIR: expanded, and its own parent must exist. */
static uint32_t use_temp_override(const char *value, char temp_dir[4096], int from_wire)
{
    uint32_t st = from_wire ? xfr_substitute_wire_env_str(value, temp_dir, 4096)
                            : xfr_substitute_env_str(value, temp_dir, 4096);
    if (st != 0) return st;
    return CX_OK(cx_parent_dir_exists_for_filename(temp_dir)) ? 0 : XFR_ERR_CANNOT_WRITE_TEMP_FILE;
}

uint32_t xfr_set_temp_directory(const char *target, const char *override_dir, char temp_dir[4096])
{
    TRC1_FUNCTION();
    memset(temp_dir, 0, 4096);
    if (override_dir != NULL) {
        TRC1(TRC1_DETAIL, "User supplied temp directory override: <%s>", override_dir);
        uint32_t st = use_temp_override(override_dir, temp_dir, 1);
        if (st == 0) {
            TRC1(TRC1_DETAIL, "User Supplied temporary directory override: <%s>", temp_dir);
            return 0;
        }
        if (st == XFR_ERR_CANNOT_WRITE_TEMP_FILE)
            TRC1(TRC1_ERROR, "Cannot override temp directory with requested input: <%s>.  Directory does not exist.  ",
                 temp_dir);
        else
            TRC1(TRC1_ERROR, "Status <0x%X> for env subst. failed for user supplied temp path: <%s>. ", st,
                 override_dir);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    const char *env = SVC1_GetEnv("XFR_TEMP_DIR", NULL);
    if (env != NULL) {
        TRC1(TRC1_DETAIL, "Processing XFR_TEMP_DIR directory override env parm: <%s>", env);
        uint32_t st = use_temp_override(env, temp_dir, 0);
        if (st == 0) {
            TRC1(TRC1_DETAIL, "Temporary directory override (XFR_TEMP_DIR) set to: <%s>", temp_dir);
            return 0;
        }
        if (st == XFR_ERR_CANNOT_WRITE_TEMP_FILE)
            TRC1(TRC1_ERROR, "Cannot override temporary directory with XFR_TEMP_DIR: <%s>.  Directory does not exist. ",
                 temp_dir);
        else
            TRC1(TRC1_ERROR, "Cannot override temporary directory from XFR_TEMP_DIR.  Status <0x%X> XFR_TEMP_DIR: <%s>. ",
                 st, env);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    const char *slash = target ? strrchr(target, '/') : NULL;
    if (slash == NULL) {
        strcpy(temp_dir, ".");
        TRC1(TRC1_DETAIL, "Current working directory is the default temporary directory.");
        return 0;
    }
    size_t n = (size_t)(slash - target);
    if (n >= 4096) return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    memcpy(temp_dir, target, n);
    TRC1(TRC1_DETAIL, "Default temporary directory <%s>", temp_dir);
    return 0;
}

void xfr_copy_temp_file_v3(const xfr_file_rec *file, const xfr_temp_name *temp, xfr_status *status,
                           xfr_v3_payload payload)
{
    TRC1_FUNCTION();
    char full[XFR_PATH_SIZE];
    memset(full, 0, sizeof full);
    uint32_t st = xfr_get_full_path_v3(file->path, full, sizeof full);
    if (st != 0) {
        TRC1(TRC1_ERROR, "Cannot open <%s>: %d\n", file->path, (int)st);
        *status = XFR_ERR_CANNOT_WRITE_FILE;
        return;
    }
    const char *tmp = temp->name;
    if (payload.option & XFR_OPT_TEXT) {
        TRC1(TRC1_DETAIL, "Text mode file transfer.  File <%s> being copied to <%s>", tmp, full);
        /* An appending copy that fails gives the target back its earlier length. */
        cx_file_info_t before;
        int existed = (payload.option & XFR_OPT_APPEND) && CX_OK(cx_utf8_filename_info(full, &before)) &&
                      S_ISREG(before.st_mode);
        /* Without the append option the text is converted into a new file beside the target
         * and renamed over it once whole: a failed copy leaves the target as it was. */
        _cx_status_t s = xfr_copy_file_text_mode(tmp, payload, full);
        if (!CX_OK(s)) {
            TRC1(TRC1_ERROR, "Cannot copy <%s> to <%s>: %c%d\n", tmp, full, s.outcome, (int)s.error);
            *status = XFR_ERR_CANNOT_WRITE_FILE;
            if (existed && truncate(full, before.st_size) != 0)
                TRC1(TRC1_ERROR, "Cannot restore <%s>: %d", full, errno);
        }
    } else {
        TRC1(TRC1_DETAIL, "Binary mode file transfer.  File <%s> being copied to <%s>", tmp, full);
        _cx_status_t s = cx_place_utf8_filename(tmp, full);
        if (!CX_OK(s)) {
            TRC1(TRC1_ERROR, "Cannot copy <%s> to <%s>: %c%d\n", tmp, full, s.outcome, (int)s.error);
            *status = XFR_ERR_CANNOT_WRITE_FILE;
        }
    }
    xfr_tempreg_remove(tmp);
}
