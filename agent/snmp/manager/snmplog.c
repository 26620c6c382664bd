/* The SNMP manager library's log writer and dumps. */
#include "snmplog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "snmp_print.h"
#include "ywn.h"

/* Routes the library's messages to two places: a log file named by a lock-guarded path, and a
   registered callback or, without one, the process trace. snmpLogError and snmpLogTrace format
   their text and pass it to plfmSnmpLogMessage, which reads the level, the packet kind, the path
   and the callback afresh for each message, so a change takes effect from the next one. The level,
   packet kind and callback are shared atomics. The dump helpers stand apart: they append rows to a
   caller's buffer and write nothing to the log themselves. */
int globalTraceLevel = SNMP_LOG_LEVEL_UNSET;
int packetTracker = SNMP_PACKET_NONE;
/* Published with a release store and read with an acquire load. Null is refused by the setter, so
   once a callback is registered it can be replaced but not removed. */
static SnmpLogFunction logger;
/* Heap copy owned here; read or replaced only under traceLocationLock, since a setter frees the
   old string. */
static char *globalTraceLocation;
static pthread_mutex_t traceLocationLock = PTHREAD_MUTEX_INITIALIZER;

/* The copy is made before the lock and the old string freed after it, so the lock covers just the
   pointer swap. If strdup fails the location becomes null and file logging stops; nothing is
   returned, so a caller that must know reads the location back. */
void snmpSetTraceLocation(const char *path) {
    char *copy = path ? strdup(path) : NULL;
    pthread_mutex_lock(&traceLocationLock);
    char *old = globalTraceLocation;
    globalTraceLocation = copy;
    pthread_mutex_unlock(&traceLocationLock);
    free(old);
}

/* Hands out a copy because another thread may replace and free the stored string as soon as the
   lock is released. Null means either no location or no memory. */
char *snmpGetTraceLocation(void) {
    pthread_mutex_lock(&traceLocationLock);
    char *copy = globalTraceLocation ? strdup(globalTraceLocation) : NULL;
    pthread_mutex_unlock(&traceLocationLock);
    return copy;
}

static int currentLevel(void) { return __atomic_load_n(&globalTraceLevel, __ATOMIC_RELAXED); }

/* The level is a sum of the switches 1, 2 and 4: 5 turns on errors and dumps, 0 turns all three
   off. The first valid call wins; a later one changes nothing and still returns 0. */
int plfmSetLogLevel(int logLevel) {
    snmpLogTrace("Entering plfmSetLogLevel");
    int rc = 0;
    if (logLevel < 0 || logLevel > 7) {
        snmpLogError("logLevel is not valid");
        rc = -41;
    } else {
        int unset = SNMP_LOG_LEVEL_UNSET;
        /* Compare and exchange makes the test for "unset" and the store one step, so of two
           threads setting the level at once just one succeeds. */
        if (!__atomic_compare_exchange_n(&globalTraceLevel, &unset, logLevel, 0, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            snmpLogTrace("Trace level previously set.  Ignoring call.");
    }
    snmpLogTrace("Exiting plfmSetLogLevel");
    return rc;
}

int snmpSetLogLevel(int logLevel) { return plfmSetLogLevel(logLevel); }

int snmpSetLogFunction(SnmpLogFunction funcName) {
    if (!funcName) {
        snmpLogError("funcName is NULL");
        return -69;
    }
    __atomic_store_n(&logger, funcName, __ATOMIC_RELEASE);
    snmpLogTrace("Log Function provided");
    return 0;
}

void plfmTimeStamp(char *buffer) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    /* The remainders keep each field at its fixed width: the text is 22 characters plus the
       terminator, within the 32 bytes the caller provides. */
    snprintf(buffer, 32, "%s %02d %04d %02d:%02d:%02d  ", months[tm.tm_mon % 12], tm.tm_mday % 100,
             (tm.tm_year + 1900) % 10000, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
}

/* SNMP_PACKET_NONE and unknown kinds have no banner; dumpForm then leaves out the banner and its
   newline. */
static const char *dumpBanner(int tracker) {
    switch (tracker) {
    case SNMP_PACKET_REQUEST: return "================ Begin Request Dump Info ================";
    case SNMP_PACKET_RESPONSE: return "================ Begin Response Dump Info ===============";
    case SNMP_PACKET_REPORT: return "================ Begin Report Dump Info =================";
    case SNMP_PACKET_TRAP: return "================= Begin Trap Dump Info ==================";
    case SNMP_PACKET_INFORM: return "================ Begin Inform Dump Info =================";
    default: return NULL;
    }
}
static const char dumpEnd[] = "===================== End Dump Info =====================";

/* The dump form: the banner of the packet kind, the text, and the closing line. */
static char *dumpForm(const char *text, int tracker) {
    const char *banner = dumpBanner(tracker);
    /* Room for the text, the banner with its newline, the closing line with its newline, and the
       terminator. The closing line depends on a nonzero tracker, not on a banner, so an unknown
       nonzero kind gets the closing line alone. */
    size_t n = strlen(text) + (banner ? strlen(banner) + 1 : 0) + (tracker ? sizeof dumpEnd + 1 : 0) + 1;
    char *out = malloc(n);
    if (!out) return NULL;
    snprintf(out, n, "%s%s%s%s%s", banner ? banner : "", banner ? "\n" : "", text, tracker ? dumpEnd : "",
             tracker ? "\n" : "");
    return out;
}

/* Opens and closes the file for each message, so no handle outlives a change of path. If the file
   can't be opened the message is dropped without a report, as logging an error from here would
   lead back into this function. */
static void writeLogFile(const char *path, const char *line, int stamped) {
    FILE *f = fopen(path, "a");
    if (!f) return;
    if (stamped) {
        char stamp[32];
        plfmTimeStamp(stamp);
        fputs(stamp, f);
    }
    /* the line is written as a format would be: a "%" cannot reach the file */
    for (const char *p = line; *p; p++) fputc(*p == '%' ? '.' : *p, f);
    fclose(f);
}

/* The switches govern the file for all three kinds of message, but the callback for dumps alone:
   it receives errors and traces at any level. Without a callback, errors go to the process trace
   whatever the level, while traces and dumps reach just the file. */
void plfmSnmpLogMessage(int level, const char *text) {
    if (!text) text = "";
    int traceLevel = currentLevel();
    /* Values above 7 must be tested apart from the bits. The unset level 42 is 32 + 8 + 2, so its
       bits alone would turn on traces but neither errors nor dumps. */
    int dumps = traceLevel > 7 || (traceLevel & SNMP_LOG_DUMP);
    int traces = traceLevel > 7 || (traceLevel & SNMP_LOG_TRACE);
    int errors = traceLevel > 7 || (traceLevel & SNMP_LOG_ERROR);
    int tracker = __atomic_load_n(&packetTracker, __ATOMIC_RELAXED);

    char *path = snmpGetTraceLocation();
    if (path) {
        if ((level == SNMP_LOG_TRACE && traces) || (level == SNMP_LOG_ERROR && errors)) {
            /* The fixed parts take 19 characters, "SNMPAPI: " 9, the kind 5, ":   " 4 and the
               newline 1, so 32 extra bytes also hold the terminator. */
            size_t n = strlen(text) + 32;
            char *line = malloc(n);
            if (line) {
                snprintf(line, n, "SNMPAPI: %s:   %s\n", level == SNMP_LOG_TRACE ? "TRACE" : "ERROR", text);
                writeLogFile(path, line, 1);
                free(line);
            }
        } else if (level == SNMP_LOG_DUMP && dumps) {
            char *form = dumpForm(text, tracker);
            if (form) writeLogFile(path, form, 0);
            free(form);
        }
        free(path);
    }

    /* Loaded once into a local, so the null test and the call use the same function even if
       another thread registers a new one in between. */
    SnmpLogFunction fn = __atomic_load_n(&logger, __ATOMIC_ACQUIRE);
    if (fn) {
        if (level == SNMP_LOG_DUMP) {
            if (dumps) {
                char *form = dumpForm(text, tracker);
                /* The text is freed right after the call, so a callback that wants to keep it must
                   copy it. */
                if (form) fn(level, form);
                free(form);
            }
        } else {
            size_t n = strlen(text) + 16;
            char *line = malloc(n);
            if (line) {
                snprintf(line, n, "SNMPAPI: %s\n", text);
                fn(level, line);
                free(line);
            }
        }
    } else if (level == SNMP_LOG_ERROR) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "SNMPAPI: %s", text);
    }
}

static void logFormatted(int level, const char *format, va_list ap) {
    char small[512];
    va_list copy;
    /* vsnprintf uses up the argument list it is given. Measuring on a copy leaves ap untouched for
       the second pass below. */
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    /* A result of up to 511 characters fits with its terminator and needs no heap. From 512 on the
       text was cut, and n gives the full length to allocate. */
    if ((size_t)n < sizeof small) {
        plfmSnmpLogMessage(level, small);
        return;
    }
    char *big = malloc((size_t)n + 1);
    if (!big) return;
    vsnprintf(big, (size_t)n + 1, format, ap);
    plfmSnmpLogMessage(level, big);
    free(big);
}

void snmpLogError(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logFormatted(SNMP_LOG_ERROR, format, ap);
    va_end(ap);
}

void snmpLogTrace(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logFormatted(SNMP_LOG_TRACE, format, ap);
    va_end(ap);
}

/* Lets the listed codes through and folds the rest: -5 and -6 become -4, while an unlisted code
   such as -7 becomes -99. */
int snmpReturnCodeCheck(int rc) {
    static const int kept[] = {0,   -1,  -4,  -8,  -9,  -10, -12, -13, -18,
                               -21, -41, -63, -64, -65, -66, -68, -69, -77};
    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; i++)
        if (rc == kept[i]) return rc;
    if (rc == -5 || rc == -6) return -4;
    return -99;
}

/* Finds the end of the present text and cuts what doesn't fit: with size 10 and 4 characters used,
   5 more go in. A full buffer, or one without a terminator within size, is left as it is. */
static void appendText(char *text, size_t size, const char *more) {
    size_t used = strnlen(text, size);
    if (used + 1 >= size) return;
    snprintf(text + used, size - used, "%s", more);
}

void dumpOctetMasked(const uint8_t *bytes, uint32_t length, uint32_t mask_from, uint32_t mask_length, char *text,
                     size_t size) {
    if (!text || size == 0 || (!bytes && length)) return;
    for (uint32_t off = 0; off < length; off += 16) {
        /* A full row needs 71 bytes: 48 for the hex columns, 2 for their gap, a tab, 16 characters
           with a gap of 2, the newline and the terminator. */
        char line[128];
        size_t p = 0;
        uint32_t n = length - off < 16 ? length - off : 16;
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t at = off + i;
            /* Subtracting instead of adding mask_from and mask_length avoids overflow of the sum.
               With mask_from 2 and mask_length 3, bytes 2, 3 and 4 are masked. */
            int masked = at >= mask_from && at - mask_from < mask_length;
            if (i < n) {
                if (masked)
                    p += (size_t)snprintf(line + p, sizeof line - p, "** ");
                else
                    p += (size_t)snprintf(line + p, sizeof line - p, "%02x ", bytes[at]);
            } else {
                /* Pads a short last row, so its character column lines up: 20 bytes give rows of
                   16 and 4, the second with 12 blank cells. */
                p += (size_t)snprintf(line + p, sizeof line - p, "   ");
            }
            if (i == 7) p += (size_t)snprintf(line + p, sizeof line - p, "  ");
        }
        line[p++] = '\t';
        for (uint32_t i = 0; i < n; i++) {
            uint32_t at = off + i;
            int masked = at >= mask_from && at - mask_from < mask_length;
            uint8_t c = bytes[at];
            line[p++] = masked ? '*' : (c >= 0x20 && c < 0x7F ? (char)c : '.');
            /* The gap is added just when a ninth character follows, so a row of exactly 8 has no
               trailing blanks. */
            if (i == 7 && n > 8) {
                line[p++] = ' ';
                line[p++] = ' ';
            }
        }
        line[p++] = '\n';
        line[p] = '\0';
        appendText(text, size, line);
    }
}

void dumpOctet(const uint8_t *bytes, uint32_t length, char *text, size_t size) {
    /* A mask length of 0 matches no byte, so the dump comes out unmasked. */
    dumpOctetMasked(bytes, length, 0, 0, text, size);
}

/* Appends behind whatever text already holds, so the buffer must be terminated before the first
   call. A null or empty ID is shown as "NULL". */
void dumpEngineID(uint32_t length, const uint8_t *engineID, char *text, size_t size) {
    if (!text || size == 0) return;
    char line[64];
    snprintf(line, sizeof line, "EngineID length:        %d\n", (int)length);
    appendText(text, size, line);
    appendText(text, size, "EngineID value:         ");
    appendText(text, size, engineID && length ? bfr_to_hex_string(engineID, length) : "NULL");
    appendText(text, size, "\n");
}
