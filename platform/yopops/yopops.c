/* libyopops: audit records as JSON lines (see yopops.h for the record layout). */
#include "yopops.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- growable text ------------------------------------------------------------------ */

typedef struct Text {
    /* NULL until the first append. The owner of the Text frees it, also after a failure. */
    char *data;
    /* Bytes in use, without the terminating NUL that text_append keeps after them. */
    size_t len;
    size_t cap;
    int failed; /* memory ran out; every later append is a no-op */
} Text;

static void text_reserve(Text *t, size_t extra) {
    /* The extra 1 keeps room for the NUL. With len 250, cap 256 and extra 10 the need is 261, so
       the loop below doubles cap to 512. */
    if (t->failed || t->len + extra + 1 <= t->cap) return;
    size_t cap = t->cap ? t->cap : 256;
    while (cap < t->len + extra + 1) cap *= 2;
    /* The result goes to a separate pointer because a failed realloc leaves the old block
       allocated; t->data must still point to it so the owner can free it. */
    char *p = (char *)realloc(t->data, cap);
    if (!p) {
        t->failed = 1;
        return;
    }
    t->data = p;
    t->cap = cap;
}

static void text_append(Text *t, const char *s, size_t n) {
    text_reserve(t, n);
    if (t->failed) return;
    /* The reserve above may have moved the buffer, so s must not point into t->data. */
    memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
}

static void text_puts(Text *t, const char *s) { text_append(t, s, strlen(s)); }

static void text_printf(Text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Formats into a small stack buffer first, and only a longer result is formatted a second time,
   straight into the reserved space. */
static void text_printf(Text *t, const char *fmt, ...) {
    char small[64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    /* n leaves out the NUL, so 63 characters fit the buffer and 64 do not. */
    if ((size_t)n < sizeof small) {
        text_append(t, small, (size_t)n);
        return;
    }
    text_reserve(t, (size_t)n);
    if (t->failed) return;
    /* The first vsnprintf used up ap, so the arguments must be started again before the second
       pass. */
    va_start(ap, fmt);
    vsnprintf(t->data + t->len, (size_t)n + 1, fmt, ap);
    va_end(ap);
    t->len += (size_t)n;
}

/* Length of the valid UTF-8 sequence at s (at most n bytes), or 0 when it is not valid. */
static size_t utf8_sequence(const unsigned char *s, size_t n) {
    /* Reads one byte without looking at n, so the caller must have at least one left. */
    unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    /* 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes;
       these all end in the last branch. */
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    /* A sequence cut off by the end of the text counts as invalid, and this test also keeps the
       loop below from reading past n. */
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0u) != 0x80u) return 0;
        /* Each continuation byte adds six bits: E2 82 AC starts with cp 0x2, goes to 0x82 and ends
           as 0x20AC, with length 3. */
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    /* Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8. */
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

/* Appends s (n bytes) as a JSON string literal. */
static void text_json_bytes(Text *t, const char *s, size_t n) {
    /* Unsigned bytes are needed for the range tests: where char is signed, bytes from 0x80 up
       would be negative and pass as control characters. */
    const unsigned char *p = (const unsigned char *)s;
    text_puts(t, "\"");
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', (char)c};
            text_append(t, esc, 2);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            switch (c) {
            case '\n': text_puts(t, "\\n"); break;
            case '\r': text_puts(t, "\\r"); break;
            case '\t': text_puts(t, "\\t"); break;
            case '\b': text_puts(t, "\\b"); break;
            case '\f': text_puts(t, "\\f"); break;
            default: text_printf(t, "\\u%04x", c); break;
            }
            ++i;
        } else {
            size_t len = utf8_sequence(p + i, n - i);
            if (len == 0) {
                text_puts(t, "\\ufffd");
                /* Only one byte is skipped, so valid text right after a broken sequence is kept:
                   E2 82 41 gives two replacement characters and then A. */
                ++i;
            } else {
                text_append(t, s + i, len);
                i += len;
            }
        }
    }
    text_puts(t, "\"");
}

static void text_json(Text *t, const char *s) {
    if (!s)
        text_puts(t, "null");
    else
        text_json_bytes(t, s, strlen(s));
}

/* ",\"name\":" before a value. */
static void text_key(Text *t, const char *name) {
    /* The comma is written unconditionally, so the object must already have a member; text_begin
       provides the first ones. The name is not escaped and must be plain text that needs no
       escaping. */
    text_puts(t, ",\"");
    text_puts(t, name);
    text_puts(t, "\":");
}

static void text_field(Text *t, const char *name, const char *value) {
    text_key(t, name);
    text_json(t, value);
}

/* Starts a line: {"time":"...","kind":"..." */
static void text_begin(Text *t, const char *kind) {
    struct timespec now;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &tm);
    /* The object is left open for further members, and text_commit adds the closing brace. kind
       goes in unescaped, so it must be a plain word. Milliseconds are padded to three digits:
       7000000 ns is written as .007. */
    text_printf(t, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\",\"kind\":\"%s\"",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                now.tv_nsec / 1000000L, kind);
}

/* Records that could not be written to the audit file since the last one that was: the next
 * record written there is preceded by a "gap" line with their count, so the log itself says
 * where it lost records (a full disk, say).  Kept for one file name, the last that failed. */
static pthread_mutex_t lost_mutex = PTHREAD_MUTEX_INITIALIZER;
/* An own copy of the path, guarded together with lost_records by lost_mutex. */
static char *lost_path;
static unsigned long lost_records;

static void count_lost(const char *path, unsigned long n) {
    pthread_mutex_lock(&lost_mutex);
    /* A failure on another file replaces the remembered name, and the count kept for the earlier
       file is dropped. */
    if (!lost_path || strcmp(lost_path, path) != 0) {
        free(lost_path);
        lost_path = strdup(path);
        lost_records = 0;
    }
    lost_records += n;
    pthread_mutex_unlock(&lost_mutex);
}

/* The records lost for this file, forgotten as they are taken. */
static unsigned long take_lost(const char *path) {
    pthread_mutex_lock(&lost_mutex);
    unsigned long n = 0;
    if (lost_path && strcmp(lost_path, path) == 0) {
        n = lost_records;
        /* Zeroing under the lock lets only one thread report these records. The taker must hand
           the number back through count_lost if its write fails. */
        lost_records = 0;
    }
    pthread_mutex_unlock(&lost_mutex);
    return n;
}

/* 16 shifted left by 20 is 16777216 bytes. */
#define AUDIT_DEFAULT_BOUND (16ll << 20)
#define AUDIT_MINIMUM_BOUND 4096ll

/* AUDIT_LOG_MAXBYTES: a whole number of bytes of at least 4096; anything else the default. */
static long long audit_bound(void) {
    const char *text = getenv("AUDIT_LOG_MAXBYTES");
    if (!text || !*text) return AUDIT_DEFAULT_BOUND;
    char *end = NULL;
    /* strtoll reports overflow through errno and does not clear it on success, so an old value
       would look like an error. */
    errno = 0;
    long long v = strtoll(text, &end, 10);
    /* The first character must be a digit because strtoll itself would accept leading spaces and a
       sign. "8192" is taken, while "8k", "+8192" and "4095" give the default. */
    if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || v < AUDIT_MINIMUM_BOUND)
        return AUDIT_DEFAULT_BOUND;
    return v;
}

static int open_audit(const char *path) {
    int fd;
    do {
        /* O_APPEND places each write at the current end of the file, also when another process has
           added to it since the open. O_CLOEXEC keeps the descriptor out of programs started by
           exec. */
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* Before n more bytes: a file that would pass the bound moves to PATH.1 (replacing the one
 * before) and a new PATH starts.  Processes writing one file take its lock, and only the one
 * that still finds the file under its name renames it. */
static int keep_within_bound(int fd, const char *path, size_t n) {
    struct stat st;
    if (fstat(fd, &st) != 0) return fd;
    /* An empty file is not moved, so a record larger than the bound still gets written. With a
       bound of 4096 and 4000 bytes in the file, 96 more stay and 97 start a new file. */
    if (st.st_size == 0 || (long long)st.st_size + (long long)n <= audit_bound()) return fd;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat named;
    /* Device and inode tell whether the path still names the file that is open here. If another
       process renamed it while this one waited for the lock, they differ, and a second rename
       would push the newly started file over the older one. */
    if (stat(path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        size_t length = strlen(path);
        /* Three more bytes hold ".1" and its NUL. If malloc fails there is no rename, and the open
           below gets the same file again. */
        char *older = (char *)malloc(length + 3);
        if (older) {
            memcpy(older, path, length);
            memcpy(older + length, ".1", 3);
            if (rename(path, older) != 0) {
                free(older);
                return fd; /* the file grows past its bound rather than losing records */
            }
            free(older);
        }
    }
    int fresh = open_audit(path);
    /* The old descriptor still works, so the record goes into the file it refers to, even if that
       has been renamed. */
    if (fresh < 0) return fd;
    /* Closing the old descriptor releases its lock. The new one comes back unlocked, and
       text_commit takes the lock for it. */
    close(fd);
    return fresh;
}

/* Returns 1 when all bytes are written and 0 on failure. Part of the data may be in the file by
   then, which text_commit cuts off again. */
static int write_whole(int fd, const char *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) return 0;
        done += (size_t)n; /* a short write only happens when the disk is full */
    }
    return 1;
}

/* Ends the line and appends it to the audit file in one write. */
static int text_commit(Text *t) {
    text_puts(t, "}\n");
    const char *path = getenv("AUDIT_LOG_FILE");
    /* With no file configured there is nothing to lose, so the lost count stays as it is, but
       running out of memory is still reported. */
    if (!path || !*path) return t->failed ? YOPOPS_ENOMEM : YOPOPS_OK;
    if (t->failed) {
        count_lost(path, 1);
        return YOPOPS_ENOMEM;
    }
    int fd = open_audit(path);
    if (fd < 0) {
        count_lost(path, 1);
        return YOPOPS_EIO;
    }
    /* Taken before the write so that two threads do not report the same losses; a failure below
       gives the count back. */
    unsigned long lost = take_lost(path);
    char gap[160];
    size_t gapLength = 0;
    if (lost > 0) {
        struct timespec now;
        struct tm tm;
        clock_gettime(CLOCK_REALTIME, &now);
        gmtime_r(&now.tv_sec, &tm);
        int n = snprintf(gap, sizeof gap,
                         "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\",\"kind\":\"gap\",\"lost\":%lu}\n",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         now.tv_nsec / 1000000L, lost);
        /* A gap line that did not fit the buffer would be left out rather than written cut. */
        gapLength = n > 0 && (size_t)n < sizeof gap ? (size_t)n : 0;
    }
    /* Both lengths are passed together so that the gap line and the record after it land in the
       same file. The descriptor may be replaced here, so the lock below is taken on the one
       returned. */
    fd = keep_within_bound(fd, path, gapLength + t->len);
    /* Under the file's lock a write the disk cut short is taken back, so that no half line is
     * left for the next record to follow. */
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat before;
    /* The size must be read under the lock: it marks where this call's bytes begin, and the
       truncation below returns to it. */
    const int sized = fstat(fd, &before) == 0;
    int rc = YOPOPS_OK;
    if ((gapLength > 0 && !write_whole(fd, gap, gapLength)) || !write_whole(fd, t->data, t->len)) {
        rc = YOPOPS_EIO;
        /* This also removes a gap line that was written completely, which is why its count has to
           be restored below. */
        if (sized && ftruncate(fd, before.st_size) != 0) {
            /* nothing more can be done: the next record starts after the cut line */
        }
    }
    /* Closing releases the lock. It can also report a write error that write itself did not show,
       and the record then counts as lost. */
    if (close(fd) != 0 && rc == YOPOPS_OK && errno != EINTR) rc = YOPOPS_EIO;
    /* With 2 records lost before and this one failing, 3 are remembered for the next gap line. */
    if (rc != YOPOPS_OK) count_lost(path, lost + 1); /* the gap line is said again next time */
    return rc;
}

/* ",\"attributes\":{...}" with the record's set fields. */
static void text_attributes(Text *t, const Audit_EventAttributes_V1 *a) {
    /* The tables fix both the names and the order in the output; a new text or 32-bit field needs
       a row here to be written. */
    const struct {
        const char *name;
        const char *value;
    } texts[] = {
        {"sourceName", a->sourceName}, {"sourceType", a->sourceType},
        {"sourceDomain", a->sourceDomain}, {"localHost", a->localHost},
        {"sourceHost", a->sourceHost}, {"targetSystem", a->targetSystem},
        {"targetHost", a->targetHost}, {"objectName", a->objectName},
        {"resourceName", a->resourceName},
    };
    const struct {
        const char *name;
        int32_t value;
    } numbers[] = {
        {"sourceKind", a->sourceKind}, {"sourcePort", a->sourcePort},
        {"targetKind", a->targetKind}, {"targetPort", a->targetPort},
        {"recordVersion", a->recordVersion},
    };
    /* Tracks whether a comma is needed, because any field may be unset and the first one written
       must follow the brace directly. */
    int first = 1;
    text_puts(t, ",\"attributes\":{");
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        /* Only a null pointer counts as unset; an empty text is written as "". */
        if (!texts[i].value) continue;
        if (!first) text_puts(t, ",");
        first = 0;
        text_json(t, texts[i].name);
        text_puts(t, ":");
        text_json(t, texts[i].value);
    }
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        if (!numbers[i].value) continue;
        if (!first) text_puts(t, ",");
        first = 0;
        text_json(t, numbers[i].name);
        text_printf(t, ":%" PRId32, numbers[i].value);
    }
    /* Kept out of the table because it is 64 bits wide. It comes last, so first need not be
       updated after it. */
    if (a->sequence) {
        if (!first) text_puts(t, ",");
        text_printf(t, "\"sequence\":%" PRId64, a->sequence);
    }
    text_puts(t, "}");
}

/* ---- Audit_Record_V1 ---------------------------------------------------------------- */

int Audit_Record_V1(int32_t eventType, int32_t eventLevel, const char *component, int32_t result,
                    const char *userId, const char *messageId, const char *operationType,
                    const char *operationName, const char *messageFormat, const char *objectType,
                    const char *objectName, const char *sourceSystem, const char *sourceAddress,
                    const char *targetSystem, const char *targetAddress, const char *runAsUser,
                    uint64_t flags, int64_t correlation, void *eventAttributes, void *reserved,
                    ...) {
    (void)reserved;
    /* The message is formatted into a buffer of its own first, because the finished text has to
       pass through the JSON escaping. */
    Text message = {0};
    if (messageFormat) {
        va_list ap, again;
        va_start(ap, reserved);
        /* The measuring pass uses up ap, so the second pass needs its own copy, taken before the
           first. */
        va_copy(again, ap);
        int n = vsnprintf(NULL, 0, messageFormat, ap);
        va_end(ap);
        /* An empty result or a formatting error leaves the message empty, and the record is still
           written. */
        if (n > 0) {
            text_reserve(&message, (size_t)n);
            if (!message.failed) {
                vsnprintf(message.data, (size_t)n + 1, messageFormat, again);
                message.len = (size_t)n;
            }
        }
        va_end(again);
    }

    Text t = {0};
    text_begin(&t, "event");
    text_key(&t, "eventType");
    text_printf(&t, "%" PRId32, eventType);
    text_key(&t, "eventLevel");
    text_printf(&t, "%" PRId32, eventLevel);
    text_field(&t, "component", component);
    text_key(&t, "result");
    text_printf(&t, "%" PRId32, result);
    text_field(&t, "userId", userId);
    text_field(&t, "messageId", messageId);
    text_field(&t, "operationType", operationType);
    text_field(&t, "operationName", operationName);
    text_field(&t, "objectType", objectType);
    text_field(&t, "objectName", objectName);
    text_field(&t, "sourceSystem", sourceSystem);
    text_field(&t, "sourceAddress", sourceAddress);
    text_field(&t, "targetSystem", targetSystem);
    text_field(&t, "targetAddress", targetAddress);
    text_field(&t, "runAsUser", runAsUser);
    text_key(&t, "flags");
    /* Padded to 16 hexadecimal digits: 0x80 is written as "0x0000000000000080". */
    text_printf(&t, "\"0x%016" PRIx64 "\"", flags);
    text_key(&t, "correlation");
    text_printf(&t, "%" PRId64, correlation);
    text_key(&t, "message");
    text_json_bytes(&t, message.data ? message.data : "", message.len);
    /* The pointer is untyped and not checked, so the caller must pass an Audit_EventAttributes_V1
       or null. */
    if (eventAttributes) text_attributes(&t, (const Audit_EventAttributes_V1 *)eventAttributes);
    int rc = message.failed ? YOPOPS_ENOMEM : text_commit(&t);
    free(message.data);
    free(t.data);
    return rc;
}

/* ---- record objects ----------------------------------------------------------------- */

typedef struct Property {
    char *name;
    /* Converted when the property is set, so the caller may change or free its value afterwards. */
    char *json; /* the value, already as JSON text */
} Property;

struct AuditRecord {
    /* The first count entries are in use, and each owns its two strings; cap is the number
       allocated. */
    Property *items;
    size_t count;
    size_t cap;
};

int newAuditRecord(AuditRecord **record) {
    if (!record) return YOPOPS_EINVAL;
    *record = (AuditRecord *)calloc(1, sizeof(AuditRecord));
    return *record ? YOPOPS_OK : YOPOPS_ENOMEM;
}

/* The value as JSON text in a new buffer, or NULL with *rc set. */
static char *property_json(const void *value, PROPVALUETYPE type, int32_t valueLength, int *rc) {
    Text t = {0};
    *rc = YOPOPS_OK;
    switch (type) {
    /* Length 2 with "abc" gives "ab", and length 0 gives an empty text. Lengths below -1 are
       refused, but a null value is accepted with any length. */
    case PROPVALUE_STRING:
        if (!value)
            text_puts(&t, "null");
        else if (valueLength >= 0)
            text_json_bytes(&t, (const char *)value, (size_t)valueLength);
        else if (valueLength == -1)
            text_json(&t, (const char *)value);
        else
            *rc = YOPOPS_EINVAL;
        break;
    case PROPVALUE_INT32:
        /* Numbers have no null form here: a null pointer is an error, unlike for a text. */
        if (value) text_printf(&t, "%" PRId32, *(const int32_t *)value);
        else *rc = YOPOPS_EINVAL;
        break;
    case PROPVALUE_INT64:
        if (value) text_printf(&t, "%" PRId64, *(const int64_t *)value);
        else *rc = YOPOPS_EINVAL;
        break;
    case PROPVALUE_UINT64:
        if (value) text_printf(&t, "%" PRIu64, *(const uint64_t *)value);
        else *rc = YOPOPS_EINVAL;
        break;
    default:
        *rc = YOPOPS_EINVAL;
        break;
    }
    /* Each accepted case appends something, so success means a non-null buffer and callers can
       take NULL as failure. */
    if (*rc == YOPOPS_OK && t.failed) *rc = YOPOPS_ENOMEM;
    if (*rc != YOPOPS_OK) {
        free(t.data);
        return NULL;
    }
    /* The buffer passes to the caller, who must free it. */
    return t.data;
}

int setAuditRecordProperty(AuditRecord *record, const char *name, const void *value,
                           PROPVALUETYPE type, int32_t valueLength, int32_t reserved) {
    (void)reserved;
    if (!record || !name || !*name) return YOPOPS_EINVAL;
    int rc;
    /* Converted before the record is touched, so a bad value or lack of memory leaves an existing
       property unchanged. */
    char *json = property_json(value, type, valueLength, &rc);
    if (!json) return rc;
    /* Names are compared exactly, and a replaced value keeps its place in the output order. */
    for (size_t i = 0; i < record->count; ++i) {
        if (strcmp(record->items[i].name, name) == 0) {
            free(record->items[i].json);
            record->items[i].json = json;
            return YOPOPS_OK;
        }
    }
    if (record->count == record->cap) {
        /* Room grows from 8 to 16, 32 and so on. */
        size_t cap = record->cap ? record->cap * 2 : 8;
        Property *p = (Property *)realloc(record->items, cap * sizeof(Property));
        if (!p) {
            free(json);
            return YOPOPS_ENOMEM;
        }
        /* Stored at once because realloc may have moved the array. If strdup fails next, the
           record just has spare room. */
        record->items = p;
        record->cap = cap;
    }
    char *copy = strdup(name);
    if (!copy) {
        free(json);
        return YOPOPS_ENOMEM;
    }
    record->items[record->count].name = copy;
    record->items[record->count].json = json;
    /* Raised only after both strings are in place, so the loops up to count do not meet a
       half-filled entry. */
    ++record->count;
    return YOPOPS_OK;
}

int releaseAuditRecord(AuditRecord *record) {
    if (!record) return YOPOPS_EINVAL;
    Text t = {0};
    text_begin(&t, "record");
    text_puts(&t, ",\"properties\":{");
    for (size_t i = 0; i < record->count; ++i) {
        if (i) text_puts(&t, ",");
        text_json(&t, record->items[i].name);
        text_puts(&t, ":");
        /* The value is JSON already; text_json would quote it a second time. */
        text_puts(&t, record->items[i].json);
    }
    /* Closes only "properties"; text_commit closes the record itself. */
    text_puts(&t, "}");
    int rc = text_commit(&t);
    free(t.data);
    /* Runs whatever text_commit returned, so the caller must not use or release the record again
       after an error. */
    for (size_t i = 0; i < record->count; ++i) {
        free(record->items[i].name);
        free(record->items[i].json);
    }
    free(record->items);
    free(record);
    return rc;
}

int AuditRecordBulkLoad(const char *const *names, const char *const *values, int32_t count,
                        uint64_t levelAndFlags, int32_t option) {
    /* With count 0 both arrays may be null, and a record with empty properties is written. */
    if (count < 0 || (count > 0 && (!names || !values))) return YOPOPS_EINVAL;
    /* Checked before anything is built, so a refused call writes no line. A null name would come
       out as a bare null, which JSON does not allow as a key. */
    for (int32_t i = 0; i < count; ++i)
        if (!names[i]) return YOPOPS_EINVAL;
    Text t = {0};
    text_begin(&t, "bulk");
    text_key(&t, "flags");
    text_printf(&t, "\"0x%016" PRIx64 "\"", levelAndFlags);
    text_key(&t, "option");
    text_printf(&t, "%" PRId32, option);
    text_puts(&t, ",\"properties\":{");
    /* Pairs are written as they come: unlike setAuditRecordProperty, a repeated name appears
       twice. */
    for (int32_t i = 0; i < count; ++i) {
        if (i) text_puts(&t, ",");
        text_json(&t, names[i]);
        text_puts(&t, ":");
        text_json(&t, values[i]);
    }
    text_puts(&t, "}");
    int rc = text_commit(&t);
    free(t.data);
    return rc;
}
