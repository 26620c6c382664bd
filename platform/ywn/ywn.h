/*
 * libywn: the basic services every part of the agent stands on: environment access,
 * recursive locks, once-initialisation, time, sleep, signal names, Base64 and the trace
 * facility.
 *
 * Trace facility
 *   Each traced function owns one static TRC1_Descriptor.  TRC1_Sync() refreshes its flag
 *   word from the facility's configuration (cheap when nothing changed), and the flag word
 *   selects the classes below.  One trace line carries the time, the thread, the function
 *   and the message.
 *
 *   YWN_TRC1      blank-separated terms.  A class word applies to every function:
 *                 ERROR FLOW STATE DETAIL DATA DUMP SITUATION CONTENTS ALL NONE.  A term
 *                 "(UNIT:prefix CLASS ...)" adds classes for functions and source files whose
 *                 name begins with prefix (case-insensitive).  A trailing "> path" sends the
 *                 trace to that file.  Unset: ERROR.
 *   YWN_TRC1_LOG  a log file pattern (first blank-separated word) ending in "-.log"; the
 *                 variables <prefix>(systask) and <prefix>(sysutcstart) are replaced by the
 *                 program name and the start time.  Used when YWN_TRC1 has no "> path".
 *   YWN_VARPREFIX the character that introduces those variables, "$" unless set.
 *   YWN_TRC1_MAXBYTES  the bound of the trace file in bytes, a whole number of at least 4096
 *                 (default 33554432, 32 MiB; another value gives the default and an error
 *                 line).  A line that would take the file past it first renames the file to
 *                 NAME.1, replacing the one before, and starts a new NAME; a line is never
 *                 split, so a line longer than the bound fills a file alone.  Several
 *                 processes may trace into one file: each appends whole lines, and one of
 *                 them renames it (the others may each add a line past the bound).
 *   Without a file the trace goes to standard error; so it does, said once, when the file
 *   cannot be opened or renamed (until the next configuration).
 */
#ifndef YWN_H
#define YWN_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- trace classes ---------------------------------------------------------------- */
#define TRC1_DETAIL 0x01u    /* detail messages */
#define TRC1_DATA 0x02u      /* data values, object allocation */
#define TRC1_DUMP 0x04u      /* row dumps */
#define TRC1_STATE 0x10u     /* state messages */
#define TRC1_SITUATION 0x20u /* situation start, collect and stop lines */
#define TRC1_FLOW 0x40u      /* entry and exit events */
#define TRC1_ERROR 0x80u     /* errors and warnings */
#define TRC1_CONTENTS 0x100u /* whole contents of tables and objects (policies, identities) */
#define TRC1_ALL 0x1FFu

#define TRC1_EVENT_ENTRY 1
#define TRC1_EVENT_EXIT 2

typedef struct TRC1_Descriptor {
    const char *function;
    const char *file;
    unsigned flags;      /* classes traced for this function */
    unsigned generation; /* configuration generation the flags belong to; 0: never synced */
} TRC1_Descriptor;

/* Refreshes the descriptor's flags when the facility's configuration changed. */
void TRC1_Sync(TRC1_Descriptor *d);
/* The facility's configuration generation (read atomically); it starts at a value no
 * descriptor holds, so the first use of every descriptor syncs it. */
extern unsigned TRC1_Generation;
void TRC1_Printf(TRC1_Descriptor *d, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void TRC1_Event(TRC1_Descriptor *d, int line, int event);
/* Hex dump of len bytes under a title line. */
void TRC1_Dump(TRC1_Descriptor *d, int line, const char *title, const void *data, size_t len);

/* Dynamic trace: the current specification (a copy the caller frees with free()), a new
 * one (remembering the one before), and a return to the one before the last set. */
char *TRC1_Query(void);
int TRC1_Set(const char *spec);
int TRC1_Restore(void);
/* Dynamic trace settings by name (YWN_TRC1, YRP_DEBUG, YDX_DEBUG, YHT_DEBUG, YJT_DEBUG,
 * YFM_DEBUG, YUW_DEBUG, QVX_DEBUG; any case), each starting with its environment value.  A
 * YWN_TRC1 value must follow the trace grammar of TRC1_Set and applies at once; the others are
 * texts their layers read.  Results: 0, or non-zero for an unknown name (1), a missing value
 * (2) or a malformed trace setting (3).  The query fills a record of at least 32 bytes: at
 * offset 16 a pointer to the value at start, at 24 one to the current value; these texts stay
 * valid until the process ends. */
int TRC1_SetDynamicTrace(const char *name, const char *value, const char *desc, int flags);
int TRC1_RestoreOriginalTrace(const char *name);
int TRC1_QueryDynamicTrace(const char *name, int size, void *record);
/* Re-reads YWN_TRC1, YWN_TRC1_LOG and YWN_VARPREFIX from the environment. */
void TRC1_Reconfigure(void);

/* ---- services --------------------------------------------------------------------- */

/* Starts the basic services of the process; *argc may be changed (it is not, here). */
int SVC1_Main(int *argc, char **argv, const char *component);
/* The component name given to SVC1_Main, or "" before it. */
const char *SVC1_ComponentName(void);

/* The variable's value, else dflt, in O(1) while the environment is the one SVC1_PutEnv
 * published last.  The result is not freed by the caller. */
const char *SVC1_GetEnv(const char *name, const char *dflt);
/* Sets "NAME=value"; the text stays the caller's and must live while the variable is set.
 * As putenv, the text itself becomes the entry, but in O(1): SVC1_PutEnv keeps an array of
 * its own with an index by name and publishes it as environ.  A change made elsewhere
 * (setenv, unsetenv, an assignment to environ) is respected: the next call takes over the
 * environment as it then is, in O(N).  Returns 0, or -1 (without '=', or out of memory). */
int SVC1_PutEnv(char *text);
/* Sets NAME (nameLength bytes) to value (valueLength bytes) through SVC1_PutEnv with a text of
 * its own, kept for the life of the process (values handed out earlier stay valid).  1 on
 * success; 0 for an empty name, a name holding '=' or NUL, a negative length or no storage. */
int SVC1_SetEnv(const char *name, int nameLength, const char *value, int valueLength);
/* Removes NAME from the environment (every entry of that name); the texts stay their
 * owners', who may free them once no reader can hold them any more.  0, also for a name that
 * is not set; -1 for a null or empty name, one holding '=', or no memory. */
int SVC1_UnsetEnv(const char *name);
/* The bytes the environment takes in a child's exec: for every entry its length, its NUL and
 * a pointer, as the kernel counts them against the limit of argv and envp together. */
size_t SVC1_EnvironmentSize(void);
/* SVC1_GetEnv, SVC1_PutEnv and SVC1_UnsetEnv take the environment lock (SVC1_EnvironmentLock below, for C++
 * callers) themselves: SVC1_PutEnv may move the environment's array while getenv walks it. */

void SVC1_ToLower(char *text, size_t len);
/* 0 when the first n characters of a and b are equal with ASCII letters compared without
 * regard to case (a text ending before n characters matches only a text ending there too);
 * 1 otherwise, also for a null text or a negative n. */
int SVC1_Match(const char *a, const char *b, int n);
void SVC1_ToUpper(char *text, size_t len);

/* Recursive locks: a holder may take the lock again and releases it as often. */
typedef struct SVC1_Lock {
    pthread_mutex_t mutex;
    int initialized;
} SVC1_Lock;
int SVC1_InitializeLock(SVC1_Lock *lock);
int SVC1_GetLock(SVC1_Lock *lock);
int SVC1_ReleaseLock(SVC1_Lock *lock);
int SVC1_DestroyLock(SVC1_Lock *lock);

typedef pthread_once_t SVC1_Once;
#define SVC1_ONCE_INIT PTHREAD_ONCE_INIT
/* Runs fn exactly once per process for this once-control. */
int SVC1_InitializeOnce(SVC1_Once *once, void (*fn)(void), const char *source);

typedef struct SVC1_Time {
    int64_t seconds;      /* since the epoch */
    int32_t milliseconds; /* 0..999 */
} SVC1_Time;
int SVC1_GetTime(SVC1_Time *t);
void SVC1_MilliSleep(int32_t milliseconds);
/* Sleeps seconds (nothing for 0 or less); a hook set for tests is called instead. */
void SVC1_Sleep(int32_t seconds);
void SVC1_SetSleepHook(void (*hook)(int32_t seconds));

/* Base64 (RFC 4648, with padding).  Encode: returns a malloc'd NUL-terminated text.
 * Decode: returns malloc'd bytes and their count in *outLen, or NULL on a malformed text. */
char *SVC1_Encode64(const void *data, size_t len);
/* Encodes into out, which has room for 4 * ((len + 2) / 3) + 1 characters; answers the count
 * of digits written before the NUL. */
size_t SVC1_Encode64To(const void *data, size_t len, char *out);
unsigned char *SVC1_Decode64(const char *text, size_t *outLen);
/* Decodes the len characters of text (no NUL needed) into out, which has room for len / 4 * 3
 * bytes; 1 with the count in *outLen, or 0 on a malformed text (out then holds anything). */
int SVC1_Decode64To(const char *text, size_t len, unsigned char *out, size_t *outLen);

/* Information item of the process, written NUL-terminated into buffer (size bytes, cut to
 * fit).  Item 0: the host name.  Item 4: the process name (/proc/self/comm).  Item 5: the user name of the process's effective user (its number when it has no
 * name).  Item 25: the process's endpoint name, made to fit a URL path segment: the
 * component name with every byte other than letters, digits, "-", "_" and "." as "_"
 * ("agent" without a component).  Returns 0, or -1 for an unknown item or no buffer. */
int SVC1_Info(int item, char *buffer, size_t size);
/* The next token of text (null on the first call only after the first), split at any of
 * the delimiter bytes, as strtok_r: empty tokens are skipped; null when none is left. */
char *SVC1_Tokenize(char *text, const char *delimiters, char **state);

/* The signal's name ("SIGTERM"), or "SIG<n>". */
const char *SIG1_SignalName(int signo);

#ifdef __cplusplus
}
#endif

/* ---- trace macros ------------------------------------------------------------------ */

/* Declares the function's static descriptor and syncs it. */
#define TRC1_FUNCTION()                                                    \
    static TRC1_Descriptor trc1_fn_ = {__func__, __FILE__, 0u, 0u};        \
    TRC1_SYNC_IF_STALE(trc1_fn_)

/* The common case (flags of the current configuration) costs two loads and no call. */
#define TRC1_SYNC_IF_STALE(d)                                                          \
    do {                                                                               \
        if (__atomic_load_n(&(d).generation, __ATOMIC_ACQUIRE) !=                      \
            __atomic_load_n(&TRC1_Generation, __ATOMIC_ACQUIRE))                       \
            TRC1_Sync(&(d));                                                           \
    } while (0)

/* Two threads may refresh one descriptor at once: its flags are read atomically. */
#define TRC1_ON(cls) ((__atomic_load_n(&trc1_fn_.flags, __ATOMIC_RELAXED) & (cls)) != 0u)

/* TRC1(TRC1_ERROR, "format", args...) */
#define TRC1(cls, ...)                                        \
    do {                                                      \
        if (TRC1_ON(cls)) TRC1_Printf(&trc1_fn_, __LINE__, __VA_ARGS__); \
    } while (0)

/* Written whatever the trace settings: lines that record what the agent did with the user's
 * configuration, groups and take actions. */
#define TRC1_ALWAYS(...) TRC1_Printf(&trc1_fn_, __LINE__, __VA_ARGS__)

#define TRC1_DUMP_BYTES(title, data, len)                                       \
    do {                                                                        \
        if (TRC1_ON(TRC1_DUMP)) TRC1_Dump(&trc1_fn_, __LINE__, title, data, len); \
    } while (0)

#ifdef __cplusplus
#include <shared_mutex>
/* The one lock of the process environment: SVC1_PutEnv holds it exclusively, SVC1_GetEnv
 * shared.  Code that walks environ itself, or starts a child (which reads environ, and PATH
 * from it), holds it shared for as long; no holder may call SVC1_GetEnv or SVC1_PutEnv. */
std::shared_mutex &SVC1_EnvironmentLock();

namespace ywn {
/* Emits the entry event at construction and the exit event at destruction. */
class TraceScope {
public:
    TraceScope(TRC1_Descriptor &d, int line) : d_(d) {
        if (__atomic_load_n(&d_.flags, __ATOMIC_RELAXED) & TRC1_FLOW) TRC1_Event(&d_, line, TRC1_EVENT_ENTRY);
    }
    ~TraceScope() {
        if (__atomic_load_n(&d_.flags, __ATOMIC_RELAXED) & TRC1_FLOW) TRC1_Event(&d_, 0, TRC1_EVENT_EXIT);
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

private:
    TRC1_Descriptor &d_;
};
} // namespace ywn

/* Descriptor, sync, and entry/exit events for the enclosing C++ scope. */
#define TRC1_SCOPE()  \
    TRC1_FUNCTION(); \
    ::ywn::TraceScope trc1_scope_(trc1_fn_, __LINE__)
#endif

#endif /* YWN_H */
