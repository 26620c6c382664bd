/* The trap configuration file: a counting pass sizes the tables, a filling pass fills them,
 * and the new configuration replaces the loaded one only once it is whole. */
#include "snmptrapcnfg.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The configuration in force, null before the first load and after a release. It is swapped and
   searched under trapConfigurationLock(), and it points at the first member of a LoadedBlock. */
TrapConfigurationBlock *TCB = NULL;
/* Stands in for a text that could not be found. Trap entries point at it without owning it, so
   freeBlock() leaves those fields alone. */
const char TrapFieldNotDefined[] = "Not Defined";

static char *Default_Category[] = {"Threshold Events",      "Network Topology Events", "Error Events",
                                   "Status Events",         "Node Configuration Events", "Application Alert Events",
                                   "All Category Events",   "Log Only Events",         "Map Events",
                                   "Ignore Events"};
/* The position is the number a trap statement uses: severity 2 is "Warning" and 5 is "Major". */
static char *Default_Severity[] = {"Cleared", "Indeterminate", "Warning", "Minor", "Critical", "Major"};
static char *Default_Status[] = {"Unchanged", "Unknown", "Up", "Marginal", "Down",
                                 "Unmanaged", "Acknowledge", "User1", "User2"};
/* Our own source codes: applications, agents, data collectors, network topology, the daemons
 * of a network-management station, and a last row for an unknown source. */
static char *Default_SourceType[] = {"A", "G", "C", "T", "N", "E", "P", "M", "D", "S", "V",
                                     "L", "R", "H", "B", "F", "K", "Q", "W", "X", "?"};
/* Row for row the texts of Default_SourceType: "C" in row 2 is "Data Collector". The two tables
   must keep the same length, because sourceCount is taken from the codes alone. */
static char *Default_SourceText[] = {"Application",          "Agent",
                                     "Data Collector",       "Network Topology",
                                     "Name Service Daemon",  "Event Daemon",
                                     "Polling Daemon",       "Map Daemon",
                                     "Discovery Daemon",     "Status Daemon",
                                     "Event Correlation Daemon", "Log Daemon",
                                     "Report Daemon",        "Threshold Daemon",
                                     "Database Daemon",      "Filter Daemon",
                                     "Configuration Daemon", "Queue Daemon",
                                     "Trap Forwarding Daemon", "Management Station",
                                     "Unknown Source"};
#define COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

/* Texts a later statement of the same number replaced: trap definitions filled before it may
 * still point at them, so they go with the block. */
typedef struct {
    /* Must stay the first member: publish() casts TCB back to a LoadedBlock to free it. */
    TrapConfigurationBlock block;
    char **retired;
    int retiredCount, retiredCapacity;
} LoadedBlock;

static SVC1_Lock configurationLock;
static pthread_once_t lockOnce = PTHREAD_ONCE_INIT;
static void makeLock(void) { SVC1_InitializeLock(&configurationLock); }

SVC1_Lock *trapConfigurationLock(void) {
    /* Whichever thread comes first creates the lock, exactly once, and the others wait until it is
       ready. */
    pthread_once(&lockOnce, makeLock);
    return &configurationLock;
}

/* Returns an allocated path the caller frees, or null. A non-empty file variable wins; otherwise
   "trapcnfg" in the binary directory is used. */
char *getTrapConfigurationFilename(void) {
    TRC1_FUNCTION();
    const char *file = getenv("ZRB_SNMPEVENT_TRAPCNFG_FILE");
    const char *bin = getenv("AGENT_BIN_DIR");
    char *path = NULL;
    if (file && *file) {
        path = strdup(file);
    } else if (bin) {
        /* sizeof counts the closing zero: a directory of 8 characters gives 18, enough for 17
           characters and the terminator. */
        size_t n = strlen(bin) + sizeof("/trapcnfg");
        path = malloc(n);
        if (path) snprintf(path, n, "%s/%s", bin, "trapcnfg");
    } else {
        TRC1(TRC1_ERROR, "No trap configuration file name defined. Load trap configuration bypassed");
        return NULL;
    }
    if (!path) TRC1(TRC1_ERROR, "Trap config file name memory allocation failed, cannot process trap config file");
    return path;
}

/* Words are separated by blanks; the line end ends the last word. */
#define MAX_WORDS 9
/* The words point into the line buffer and are not terminated, so they go stale when the next line
   is read. Callers may read on past a word's length, which is how quoted texts with blanks are
   reached. Words after the ninth are not recorded. */
typedef struct {
    const char *at[MAX_WORDS];
    int len[MAX_WORDS];
    int count;
} Words;

static int isBlank(char c) { return c == ' ' || c == '\t'; }
static int isEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }

static void splitWords(const char *line, Words *w) {
    w->count = 0;
    const char *p = line;
    while (w->count < MAX_WORDS) {
        while (isBlank(*p)) ++p;
        if (isEnd(*p)) break;
        const char *start = p;
        while (!isBlank(*p) && !isEnd(*p)) ++p;
        w->at[w->count] = start;
        w->len[w->count] = (int)(p - start);
        ++w->count;
    }
}

static int wordIs(const Words *w, int i, const char *text) {
    return i < w->count && (size_t)w->len[i] == strlen(text) && memcmp(w->at[i], text, (size_t)w->len[i]) == 0;
}

/* The leading decimal number of a word (a sign allowed); 0 when it has none or it does not fit
 * 32 bits. */
static int leadingNumber(const char *word, int len, int32_t *out) {
    char digits[16];
    int n = 0, i = 0;
    if (i < len && (word[i] == '-' || word[i] == '+')) digits[n++] = word[i++];
    int first = i;
    while (i < len && word[i] >= '0' && word[i] <= '9' && n < (int)sizeof(digits) - 1) digits[n++] = word[i++];
    /* No digit at all, or a further digit when the buffer is full, refuses the word. Other
       trailing characters are accepted: "42abc" gives 42, while "-" and a run of 20 digits give 0
       as the result. */
    if (i == first || (i < len && word[i] >= '0' && word[i] <= '9')) return 0;
    digits[n] = '\0';
    errno = 0;
    long long v = strtoll(digits, NULL, 10);
    /* At most 15 digits get here, so they fit a long long and just the 32-bit range has to be
       tested: 4294967296 is refused. */
    if (errno || v < INT32_MIN || v > INT32_MAX) return 0;
    *out = (int32_t)v;
    return 1;
}

static int beginsWith(const char *line, const char *word) { return strncmp(line, word, strlen(word)) == 0; }

static char *copyOf(const char *text, size_t len) {
    char *c = malloc(len + 1);
    if (c) {
        memcpy(c, text, len);
        c[len] = '\0';
    }
    return c;
}

/* Mode 'R' treats the carriage return, 'F' the line feed and 'B' both, each at its first
   occurrence. */
void removeCRandLF(char *line, const char *mode) {
    size_t len = strlen(line);
    for (const char *m = "RF"; *m; ++m) {
        if (*mode != 'B' && *mode != *m) continue;
        char *c = strchr(line, *m == 'R' ? '\r' : '\n');
        if (!c) continue;
        /* A break in the last two positions ends the line, and an earlier one becomes a blank. For
           "ab\r\n" the length is 4 and the return is at 2, so the line is cut to "ab" and the line
           feed goes with it. */
        if ((size_t)(c - line) + 2 >= len) {
            *c = '\0';
            len = strlen(line);
        } else {
            *c = ' ';
        }
    }
}

/* The pointers belong to the environment or are literals, so they are not freed and the
   environment must not change during a load. */
typedef struct {
    const char *keyword[4]; /* category, severity, source, status */
} Keywords;
/* The order has to match the arrays in readKeywords() and the counts in Counts, which are indexed
   by these values. */
enum { K_CATEGORY, K_SEVERITY, K_SOURCE, K_STATUS };

static void readKeywords(Keywords *k) {
    static const char *const variables[4] = {"ZRB_SNMPEVENT_TRAPCNFG_CATEGORY", "ZRB_SNMPEVENT_TRAPCNFG_SEVERITY",
                                             "ZRB_SNMPEVENT_TRAPCNFG_SOURCEID", "ZRB_SNMPEVENT_TRAPCNFG_STATUS"};
    static const char *const defaults[4] = {"CATEGORY", "SEVERITY", "SOURCEID", "STATUS"};
    for (int i = 0; i < 4; ++i) {
        const char *v = getenv(variables[i]);
        /* A variable that is set but empty counts as unset, because an empty keyword could not
           match a word. */
        k->keyword[i] = v && *v ? v : defaults[i];
    }
}

static int keywordOf(const Keywords *k, const Words *w) {
    for (int i = 0; i < 4; ++i)
        if (wordIs(w, 0, k->keyword[i])) return i;
    return -1;
}

static int skipped(const char *line) { return line[0] == '#' || beginsWith(line, "ACTION"); }

static void freeTable(char **table, int count, char **builtIn) {
    /* The built-in tables are static and are recognised by address; they must not be freed. */
    if (!table || table == builtIn) return;
    for (int i = 0; i < count; ++i) free(table[i]);
    free(table);
}

/* Also takes a partly built block: the arrays may be null although their counts are set, and rows
   not yet filled are null. */
static void freeBlock(LoadedBlock *l) {
    if (!l) return;
    TrapConfigurationBlock *b = &l->block;
    freeTable(b->categoryTexts, b->categoryCount, Default_Category);
    freeTable(b->severityTexts, b->severityCount, Default_Severity);
    freeTable(b->sourceCodes, b->sourceCount, Default_SourceType);
    freeTable(b->sourceTexts, b->sourceCount, Default_SourceText);
    freeTable(b->statusTexts, b->statusCount, Default_Status);
    if (b->enterprises)
        for (int i = 0; i < b->enterpriseCount; ++i) free(b->enterprises[i].oid);
    if (b->traps)
        for (int i = 0; i < b->trapCount; ++i) {
            /* Frees the name too, since pairOf() puts both strings in one allocation. */
            free(b->traps[i].oid);
            free(b->traps[i].description);
            /* A category text normally belongs to the category table. Freeing it without this flag
               would free it twice. */
            if (b->traps[i].categoryOwned) free(b->traps[i].categoryText);
        }
    free(b->enterprises);
    free(b->traps);
    for (int i = 0; i < l->retiredCount; ++i) free(l->retired[i]);
    free(l->retired);
    free(l);
}

/* Returns 0 when the list cannot grow; the caller then has to leave the old text in its table. A
   null text needs no keeping and counts as success. */
static int retire(LoadedBlock *l, char *text) {
    if (!text) return 1;
    if (l->retiredCount == l->retiredCapacity) {
        int capacity = l->retiredCapacity ? 2 * l->retiredCapacity : 8;
        char **grown = realloc(l->retired, (size_t)capacity * sizeof(char *));
        /* A failed realloc() leaves the old list intact, so the texts already retired are still
           freed with the block. */
        if (!grown) return 0;
        l->retired = grown;
        l->retiredCapacity = capacity;
    }
    l->retired[l->retiredCount++] = text;
    return 1;
}

/* A numbered statement: its text starts after the first double quote that follows the number
 * and ends before the next one (without one it runs to the end of the line). */
static void fillNumbered(LoadedBlock *l, char **table, int count, const Words *w) {
    int32_t n = 0;
    /* The number is the row and must be below the number of statements of its kind: with 5 such
       statements the rows 0 to 4 exist, and a statement numbered 7 is dropped. */
    if (w->count < 2 || !leadingNumber(w->at[1], w->len[1], &n) || n < 0 || n >= count) return;
    /* The search runs on past the word into the rest of the line, so a text such as "Status
       Events" keeps its blank. */
    const char *open = strchr(w->at[1], '"');
    if (!open) return;
    const char *close = strchr(open + 1, '"');
    size_t len = close ? (size_t)(close - open - 1) : strlen(open + 1);
    char *text = copyOf(open + 1, len);
    if (!text) return;
    /* The old text is put aside before it is replaced, because traps read earlier may point at it.
       If that fails, the new text is given up and the row stays as it was. */
    if (!retire(l, table[n])) {
        free(text);
        return;
    }
    table[n] = text;
}

/* Sources have no number, so they take rows in file order. A statement that is not taken uses no
   row, and rows left over at the end stay null, which readers of the table check. */
static void fillSource(TrapConfigurationBlock *b, int *next, const Words *w) {
    if (w->count < 3 || *next >= b->sourceCount) return;
    /* Skips the first character of the third word as the opening quote; the text ends at the next
       quote or at the end of that word. */
    const char *text = w->at[2] + 1;
    int len = w->len[2] - 1;
    const char *quote = memchr(text, '"', (size_t)(len > 0 ? len : 0));
    if (quote) len = (int)(quote - text);
    char *code = copyOf(w->at[1], (size_t)w->len[1]);
    char *copy = copyOf(text, (size_t)(len > 0 ? len : 0));
    /* Both copies must exist before the row is set, so a row with a code also has its text. */
    if (!code || !copy) {
        free(code);
        free(copy);
        return;
    }
    b->sourceCodes[*next] = code;
    b->sourceTexts[*next] = copy;
    ++*next;
}

/* The OID of "{1.3.6.1}": without the brace, cut at the first closing one. */
static size_t oidLength(const char *word, int len) {
    const char *close = memchr(word + 1, '}', (size_t)(len - 1));
    return close ? (size_t)(close - word - 1) : (size_t)(len - 1);
}

static char *pairOf(const char *first, size_t firstLen, const char *second, size_t secondLen, char **secondOut) {
    /* Lays out both strings behind each other with a zero after each: 7 and 4 characters take 13
       bytes. Freeing the first pointer releases both, and the second must not be freed. */
    char *p = malloc(firstLen + secondLen + 2);
    if (!p) return NULL;
    memcpy(p, first, firstLen);
    p[firstLen] = '\0';
    memcpy(p + firstLen + 1, second, secondLen);
    p[firstLen + 1 + secondLen] = '\0';
    *secondOut = p + firstLen + 1;
    return p;
}

/* The result is borrowed from the table. Word i must exist, so callers test the word count first. */
static const char *numberedText(char **table, int count, const Words *w, int i) {
    int32_t n = 0;
    if (!leadingNumber(w->at[i], w->len[i], &n) || n < 0 || n >= count || !table[n]) return TrapFieldNotDefined;
    return table[n];
}

/* Reads the description block after a trap statement; null when the file ends before it. */
static char *readDescription(FILE *f, char *line, const char *trapName) {
    TRC1_FUNCTION();
    int found = 0;
    /* Reads on through the file until a description starts, overwriting the caller's line buffer,
       so words split from the trap statement are no longer usable afterwards. */
    while (fgets(line, TRAP_LINE_MAX + 1, f))
        if (beginsWith(line, "SDESC")) {
            found = 1;
            break;
        }
    if (!found) return NULL;
    char text[TRAP_DESCRIPTION_MAX + 1];
    size_t used = 0;
    int ended = 0;
    while (fgets(line, TRAP_LINE_MAX + 1, f) && !beginsWith(line, "EDESC")) {
        /* Once the text is complete the remaining lines are still read up to EDESC; otherwise
           parseFile() would take them for statements. */
        if (ended) continue;
        removeCRandLF(line, "B");
        size_t len = strlen(line);
        if (len > TRAP_DESCRIPTION_MAX)
            TRC1(TRC1_ERROR,
                 "for TrapName <%s>, description length is %d; it will be truncated. Maximum allowed Trap "
                 "Description length is %d",
                 trapName, (int)len, TRAP_DESCRIPTION_MAX);
        if (len == 0) {
            ended = 1;
            continue;
        }
        size_t room = TRAP_DESCRIPTION_MAX - used;
        /* Lines are joined by one blank: "Link" and "down" give "Link down " with the last blank
           kept. A line that does not fit is cut to the room left, so used stays within
           TRAP_DESCRIPTION_MAX. */
        if (len < room) {
            memcpy(text + used, line, len);
            used += len;
            if (line[len - 1] != ' ' && used < TRAP_DESCRIPTION_MAX) text[used++] = ' ';
        } else {
            memcpy(text + used, line, room);
            used += room;
            ended = 1;
        }
        if (used >= TRAP_DESCRIPTION_MAX) ended = 1;
    }
    /* An empty block still yields a text; a null description is left for a missing block or failed
       memory. */
    if (used == 0) return strdup("Description unavailable");
    return copyOf(text, used);
}

/* A trap statement: name, {OID}, generic, specific, source code, severity, status and the
 * category text in quotes.  0 when it is not taken. */
static int fillTrap(TrapConfigurationBlock *b, TrapSpec *t, const Words *w) {
    TRC1_FUNCTION();
    int32_t generic = 0, specific = 0;
    /* The numbers are checked before anything is allocated, so a refused trap leaves nothing to
       free and its slot goes to the next one. The caller guarantees at least three words; a
       missing specific number counts as 0. */
    if (!leadingNumber(w->at[2], w->len[2], &generic)) return 0;
    if (w->count > 3 && !leadingNumber(w->at[3], w->len[3], &specific)) return 0;
    memset(t, 0, sizeof *t);
    t->oid = pairOf(w->at[1] + 1, oidLength(w->at[1], w->len[1]), w->at[0], (size_t)w->len[0], &t->name);
    if (!t->oid) return 0;
    t->generic = generic;
    t->specific = specific;
    t->sourceText = TrapFieldNotDefined;
    /* Source, severity and status are looked up in what has been read so far, so the statements
       defining them have to come before the traps in the file. Code letters must match exactly,
       and the first matching row wins. */
    if (w->count > 4)
        for (int i = 0; i < b->sourceCount; ++i)
            if (b->sourceCodes[i] && strlen(b->sourceCodes[i]) == (size_t)w->len[4] &&
                memcmp(b->sourceCodes[i], w->at[4], (size_t)w->len[4]) == 0) {
                t->sourceText = b->sourceTexts[i];
                break;
            }
    if (w->count > 5) t->severityText = numberedText(b->severityTexts, b->severityCount, w, 5);
    if (w->count > 6) {
        t->statusText = numberedText(b->statusTexts, b->statusCount, w, 6);
        /* The rest after the blank that ends the status number, less its opening quote. */
        const char *p = w->at[6] + w->len[6];
        /* With 2 "Status Events" p is the blank after the 2 and p[1] the quote, so p + 2 is the S.
           The text then runs to the next quote, blanks included. */
        if (!isEnd(*p) && !isEnd(p[1])) {
            p += 2;
            size_t len = 0;
            while (!isEnd(p[len]) && p[len] != '"') ++len;
            /* The text in the line is not terminated, so the lengths are compared before the
               bytes. A match borrows the table's string. */
            for (int i = 0; i < b->categoryCount && !t->categoryText; ++i)
                if (b->categoryTexts[i] && strlen(b->categoryTexts[i]) == len &&
                    memcmp(b->categoryTexts[i], p, len) == 0)
                    t->categoryText = b->categoryTexts[i];
            if (!t->categoryText) {
                /* A category the table does not know gets its own copy, flagged so that
                   freeBlock() releases it. */
                t->categoryText = copyOf(p, len);
                t->categoryOwned = t->categoryText != NULL;
                TRC1(TRC1_DETAIL, "Trap %s has the category <%s> of its own", t->name,
                     t->categoryText ? t->categoryText : "");
            }
        }
    }
    return 1;
}

typedef struct {
    int counts[4];
    int enterprises, traps;
} Counts;

/* Its counts size the arrays, so they may be too high but not too low for the filling pass. That
   pass checks its index against them and trims the enterprise and trap counts afterwards. */
static void countStatements(FILE *f, char *line, const Keywords *k, Counts *c) {
    memset(c, 0, sizeof *c);
    int inDescription = 0;
    Words w;
    while (fgets(line, TRAP_LINE_MAX + 1, f)) {
        if (skipped(line)) continue;
        if (beginsWith(line, "SDESC")) {
            inDescription = 1;
            continue;
        }
        if (beginsWith(line, "EDESC")) {
            inDescription = 0;
            continue;
        }
        splitWords(line, &w);
        int kind = keywordOf(k, &w);
        if (kind >= 0) {
            ++c->counts[kind];
            continue;
        }
        const char *brace = strchr(line, '{');
        if (!brace) continue;
        Words after;
        splitWords(brace, &after);
        if (after.count < 2) ++c->enterprises;
        else if (!inDescription) ++c->traps;
    }
}

static char **tableOf(int statements, char **builtIn, int builtInCount, int *count, const char *defaultTrace) {
    TRC1_FUNCTION();
    /* The built-in table is used whole or not at all: a file with 3 CATEGORY statements gets the
       rows 0 to 2 and none of the default texts. */
    if (statements == 0) {
        *count = builtInCount;
        TRC1(TRC1_DETAIL, "%s", defaultTrace);
        return builtIn;
    }
    *count = statements;
    return calloc((size_t)statements, sizeof(char *));
}

static void dumpBlock(const TrapConfigurationBlock *b) {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    TRC1(TRC1_DETAIL, "----------Trap Categories-----------------");
    for (int i = 0; i < b->categoryCount; ++i)
        if (b->categoryTexts[i]) TRC1(TRC1_DETAIL, "%d - [%s]", i, b->categoryTexts[i]);
    TRC1(TRC1_DETAIL, "----------Trap Severities-----------------");
    for (int i = 0; i < b->severityCount; ++i)
        if (b->severityTexts[i]) TRC1(TRC1_DETAIL, "%d - [%s]", i, b->severityTexts[i]);
    TRC1(TRC1_DETAIL, "----------Trap Sources--------------------");
    for (int i = 0; i < b->sourceCount; ++i)
        if (b->sourceCodes[i]) TRC1(TRC1_DETAIL, "%s - [%s]", b->sourceCodes[i], b->sourceTexts[i]);
    TRC1(TRC1_DETAIL, "----------Trap Statuses-------------------");
    for (int i = 0; i < b->statusCount; ++i)
        if (b->statusTexts[i]) TRC1(TRC1_DETAIL, "%d - [%s]", i, b->statusTexts[i]);
    TRC1(TRC1_DETAIL, "----------Trap Enterprises----------------");
    for (int i = 0; i < b->enterpriseCount; ++i)
        if (b->enterprises[i].oid)
            TRC1(TRC1_DETAIL, "OID->[%s] Name->[%s]", b->enterprises[i].oid, b->enterprises[i].name);
    TRC1(TRC1_DETAIL, "----------Trap Definitions----------------");
    for (int i = 0; i < b->trapCount; ++i) {
        const TrapSpec *t = &b->traps[i];
        /* These three stay null when the statement ends early, and such a trap is not listed,
           because a null string must not be printed. */
        if (t->severityText && t->categoryText && t->statusText)
            TRC1(TRC1_DETAIL, "OID->[%s] Name->[%s] Gen# %d App# %d Cat [%s] Sev [%s] [%s]", t->oid, t->name,
                 t->generic, t->specific, t->categoryText, t->severityText, t->statusText);
    }
}

/* Parses the whole file into a new block: null when it holds no configuration. */
static LoadedBlock *parseFile(FILE *f, const char *path, char *line, const Keywords *k) {
    TRC1_FUNCTION();
    Counts c;
    countStatements(f, line, k, &c);
    /* Back to the start for the filling pass; rewind() also clears the end-of-file state left by
       counting. */
    rewind(f);
    LoadedBlock *l = calloc(1, sizeof *l);
    if (!l) {
        TRC1(TRC1_ERROR, "****Error: Unable to allocate TrapConfigurationBlock for length %d.  Load trap configuration bypassed...",
             (int)sizeof *l);
        return NULL;
    }
    TrapConfigurationBlock *b = &l->block;
    if (c.enterprises) b->enterprises = calloc((size_t)c.enterprises, sizeof(TrapEnterprise));
    else TRC1(TRC1_ERROR, "***** No valid Record Type 2 Enterprise statements were found in configuration file <%s>", path);
    if (c.traps) b->traps = calloc((size_t)c.traps, sizeof(TrapSpec));
    else TRC1(TRC1_ERROR, "***** No valid Record Type 3 Trap statements were found in configuration file <%s>", path);
    b->enterpriseCount = c.enterprises;
    b->trapCount = c.traps;
    b->categoryTexts = tableOf(c.counts[K_CATEGORY], Default_Category, COUNT_OF(Default_Category), &b->categoryCount,
                               "-----Default trap category assumed");
    b->severityTexts = tableOf(c.counts[K_SEVERITY], Default_Severity, COUNT_OF(Default_Severity), &b->severityCount,
                               "-----Default trap severity assumed");
    b->sourceCodes = tableOf(c.counts[K_SOURCE], Default_SourceType, COUNT_OF(Default_SourceType), &b->sourceCount,
                             "-----Default source type assumed");
    b->sourceTexts = c.counts[K_SOURCE] ? calloc((size_t)c.counts[K_SOURCE], sizeof(char *)) : Default_SourceText;
    b->statusTexts = tableOf(c.counts[K_STATUS], Default_Status, COUNT_OF(Default_Status), &b->statusCount,
                             "-----Default trap status assumed");
    /* The enterprise and trap arrays are null when the file has no such statement as well as when
       memory fails. Either way the load is refused here and the configuration in force stays. */
    if (!b->enterprises || !b->traps || !b->categoryTexts || !b->severityTexts || !b->sourceCodes ||
        !b->sourceTexts || !b->statusTexts) {
        TRC1(TRC1_ERROR, "****Error: Unable to allocate EnterpriseArray and TrapSpecArray.  Load trap configuration bypassed...");
        b->trapCount = 0; /* nothing filled yet */
        freeBlock(l);
        return NULL;
    }

    int enterprises = 0, traps = 0, sources = 0;
    Words w;
    while (fgets(line, TRAP_LINE_MAX + 1, f)) {
        TRC1(TRC1_DETAIL, "TRAPCNFG -> %s", line);
        if (skipped(line)) continue;
        splitWords(line, &w);
        /* Each continue goes to the next line of the file; just a line without a keyword leaves
           the switch and is tried as an enterprise or trap. */
        switch (keywordOf(k, &w)) {
        case K_CATEGORY: fillNumbered(l, b->categoryTexts, b->categoryCount, &w); continue;
        case K_SEVERITY: fillNumbered(l, b->severityTexts, b->severityCount, &w); continue;
        case K_STATUS: fillNumbered(l, b->statusTexts, b->statusCount, &w); continue;
        case K_SOURCE: fillSource(b, &sources, &w); continue;
        default: break;
        }
        if (w.count < 2 || w.at[1][0] != '{') continue;
        /* A name and an OID alone make an enterprise; any further word makes the line a trap
           statement. */
        if (w.count == 2) {
            if (enterprises >= b->enterpriseCount) continue;
            TrapEnterprise *e = &b->enterprises[enterprises];
            e->oid = pairOf(w.at[1] + 1, oidLength(w.at[1], w.len[1]), w.at[0], (size_t)w.len[0], &e->name);
            /* The index moves on after success alone, so the filled entries stay without gaps. */
            if (e->oid) ++enterprises;
            continue;
        }
        if (traps >= b->trapCount) continue;
        TrapSpec *t = &b->traps[traps];
        if (!fillTrap(b, t, &w)) continue;
        ++traps;
        /* Must follow fillTrap(), because it overwrites the line the words point into. The name
           passed along is already a copy. */
        t->description = readDescription(f, line, t->name);
    }
    if (traps < b->trapCount) {
        TRC1(TRC1_ERROR, "*****WARNING: %d trap(s) not loaded or skipped: TrapNumb %d TotalTrapSpec %d",
             b->trapCount - traps, traps, b->trapCount);
        /* Cuts the count to the entries filled. The rest have a null OID, on which the strcmp() in
           matches() would fail. */
        b->trapCount = traps;
    }
    b->enterpriseCount = enterprises;
    /* Runs after the whole file is read, so an enterprise may stand after its traps. The first one
       with the trap's OID gives the name, which stays owned by the enterprise entry. */
    for (int i = 0; i < b->trapCount; ++i) {
        TrapSpec *t = &b->traps[i];
        t->enterpriseName = TrapFieldNotDefined;
        for (int j = 0; j < b->enterpriseCount; ++j)
            if (strcmp(b->enterprises[j].oid, t->oid) == 0) {
                t->enterpriseName = b->enterprises[j].name;
                break;
            }
    }
    return l;
}

/* Just the pointer swap is under the lock; the old block is freed after it. A null argument
   withdraws the configuration. */
static void publish(LoadedBlock *l) {
    SVC1_Lock *lock = trapConfigurationLock();
    SVC1_GetLock(lock);
    LoadedBlock *old = (LoadedBlock *)TCB;
    TCB = l ? &l->block : NULL;
    SVC1_ReleaseLock(lock);
    /* Readers hold the lock for as long as they read, so none still reads the old block. */
    freeBlock(old);
}

/* Returns 0, or -1 with the earlier configuration still in force. The keywords are read from the
   environment on each load. */
int loadTrapConfigurationFile(const char *path) {
    TRC1_FUNCTION();
    char *line = malloc(TRAP_LINE_MAX + 1);
    if (!line) {
        TRC1(TRC1_ERROR, "***** TRAP configuration record buffer not allocated, cannot process trap configuration file");
        return -1;
    }
    Keywords k;
    readKeywords(&k);
    FILE *f = path ? fopen(path, "r") : NULL;
    if (!f) {
        /* Without a path fopen() was not called and errno says nothing, so EINVAL is reported. */
        int error = path ? errno : EINVAL;
        TRC1(TRC1_ERROR, "***** SNMP Trap Configuration file %s open failed, ErrorText <%s>", path ? path : "(null)",
             strerror(error));
        free(line);
        return -1;
    }
    LoadedBlock *l = parseFile(f, path, line, &k);
    fclose(f);
    free(line);
    if (!l) return -1;
    /* Until publish() no other thread can reach the new block, so neither the dump nor the reset
       needs the lock. */
    dumpBlock(&l->block);
    l->block.lastHit = 0;
    publish(l);
    return 0;
}

/* Pointers obtained from locateTrapSpec() before this call are invalid after it. */
void releaseTrapConfigurationArrays(void) { publish(NULL); }

static int matches(const TrapSpec *t, const char *oid, int32_t generic, int32_t specific) {
    /* The two numbers are compared first, which spares most string comparisons. */
    return t->generic == generic && t->specific == specific && strcmp(t->oid, oid) == 0;
}

/* The result points into the loaded block and is good until that block is replaced or released.
   Null means no match, no configuration or no OID. */
const TrapSpec *locateTrapSpec(const char *enterpriseOid, int32_t generic, int32_t specific) {
    if (!enterpriseOid) return NULL;
    SVC1_Lock *lock = trapConfigurationLock();
    SVC1_GetLock(lock);
    const TrapSpec *found = NULL;
    TrapConfigurationBlock *b = TCB;
    if (b && b->trapCount > 0) {
        /* Repeated traps are found without a scan. lastHit is 0 or the first match of an earlier
           scan, so with duplicate definitions the shortcut gives the same entry as the scan would. */
        if (b->lastHit < b->trapCount && matches(&b->traps[b->lastHit], enterpriseOid, generic, specific)) {
            found = &b->traps[b->lastHit];
        } else {
            for (int i = 0; i < b->trapCount; ++i)
                if (matches(&b->traps[i], enterpriseOid, generic, specific)) {
                    /* Written by a lookup, so even readers need the lock. */
                    b->lastHit = i;
                    found = &b->traps[i];
                    break;
                }
        }
    }
    SVC1_ReleaseLock(lock);
    return found;
}
