/*
 * libzrbudp: the log engine's file-monitoring entry points.
 *
 * The agent loads the library at run time (the same library file as the network entry points
 * of wpa.h) and resolves the WPAP_ entry points below by name (fifteen, WPAP_ForgetTablePositions
 * and WPAP_RegisterBurstEndCallback); it never links it.
 *
 * One engine serves a process: WPAP_StartCommonProvider makes it and fills the handle; each
 * metafile (WPAP_LoadMetafile) adds one table, named by the "//NAME " line, whose sources the
 * engine tails on threads of its own.  Every matched record reaches the data callback, every
 * change of a source or table the status callback, both on the engine's threads.  The
 * metafile language this engine reads is described in README.md ("The log engine").
 *
 * Result codes: 0 success; the others below.  No entry point waits for a callback in flight.
 */
#ifndef PLATFORM_WPA_WPAP_H
#define PLATFORM_WPA_WPAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes besides 0. */
#define WPAP_RC_ERROR 1              /* bad arguments, or the metafile is refused */
#define WPAP_RC_INVALID_HANDLE 6     /* the handle names no running engine */
#define WPAP_RC_ALL_THREADS_STARTED 18 /* readiness: every reader of the table runs */
#define WPAP_RC_NO_SUCH_TABLE 21     /* flush: the engine holds no table of that name */

/* Values of the status callback. */
#define WPAP_STATUS_SOURCE_OFFLINE 0
#define WPAP_STATUS_SOURCE_AVAILABLE 1
#define WPAP_STATUS_TABLE_OFFLINE 2
#define WPAP_STATUS_TABLE_ACTIVE 3

/* One name/value pair of a record; a name or a value may be null. */
typedef struct WPAP_Pair {
    const char *name;
    const char *value;
} WPAP_Pair;

/* Called once per matched record: application (the "//APPL " name), table name, source (the
 * engine's name for the log source), source description (the file name), the record's pairs
 * and their count.  The texts live until the callback returns.  Returns 0. */
typedef int (*WPAP_DataCallback)(const char *application, const char *tableName, const char *source,
                                 const char *sourceDescription, const WPAP_Pair *pairs, int pairCount);
/* Called on a reader's thread once the records of one burst were handed to the data callback:
 * the records one read of a source gave (or that its end, truncation or replacement let go),
 * application, table name and source as for the records.  A burst's records and its end come
 * on one thread, one after another; that thread calls nothing else of the engine's in between
 * and never waits between them (for data, a status or a timer): a consumer may gather a
 * burst's records and pass them on together here.  Returns 0. */
typedef int (*WPAP_BurstEndCallback)(const char *application, const char *tableName, const char *source);
/* Called when a source or a whole table changes state (WPAP_STATUS_...); source is null for
 * the table-wide values 2 and 3.  A table's 3 comes once, before every source's first 0 or 1
 * (so a source's last status is its own); its 2 once, after its last other callback.
 * Returns 0. */
typedef int (*WPAP_StatusCallback)(const char *application, const char *tableName, const char *source,
                                   int status);

/* One record per monitored file, 136 bytes, texts owned by the block they came in (they live
 * until the block is freed). */
typedef struct WPAP_MonitoredFileInfo_01 {
    int32_t remoteInfo;       /* > 0: the three remote texts at the end are filled in */
    int32_t reserved0;
    const char *tableName;
    const char *fileName;     /* UTF-8 */
    const char *pattern;      /* UTF-8: the source's name pattern, null for a plain file */
    int32_t fileType;
    int32_t fileStatus;
    int64_t fileSize;
    int64_t reserved1;
    int64_t lastModified;     /* seconds since the epoch, 0 never */
    int64_t reserved2;
    int64_t recordsMatched;
    int64_t recordsNotMatched;
    int64_t recordsProcessed;
    int64_t position;
    const char *codepage;
    const char *remoteHost;
    const char *remotePort;
    const char *remoteUser;
} WPAP_MonitoredFileInfo_01;

/* One record per filter of an attribute, 104 bytes, texts as above. */
typedef struct WPAP_LogFileRegExStatistics_00 {
    int64_t reserved0;
    const char *attributeName;
    const char *tableName;
    int32_t filterNumber;
    int32_t reserved1;
    int32_t resultType;
    int32_t reserved2;
    int64_t totalTicks;       /* processor time in ticks of 100 ns */
    int64_t filterCount;      /* records the filter was tried on */
    int64_t recordsMatched;
    int64_t recordsNotMatched;
    int64_t lastMatched;      /* seconds since the epoch, 0 never */
    int64_t lastNotMatched;
    int32_t maxTicks;
    int32_t minTicks;
    const char *pattern;      /* UTF-8 */
} WPAP_LogFileRegExStatistics_00;

#ifdef __cplusplus
#define WPAP_STATIC_ASSERT static_assert
#else
#define WPAP_STATIC_ASSERT _Static_assert
#endif
WPAP_STATIC_ASSERT(sizeof(void *) == 8, "the status records are laid out for 64-bit processes");
WPAP_STATIC_ASSERT(sizeof(WPAP_MonitoredFileInfo_01) == 136, "monitored-file record size");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, tableName) == 8, "tableName offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, fileType) == 32, "fileType offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, fileSize) == 40, "fileSize offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, lastModified) == 56, "lastModified offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, recordsMatched) == 72, "recordsMatched offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, position) == 96, "position offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, codepage) == 104, "codepage offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_MonitoredFileInfo_01, remoteUser) == 128, "remoteUser offset");
WPAP_STATIC_ASSERT(sizeof(WPAP_LogFileRegExStatistics_00) == 104, "regex statistics record size");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, attributeName) == 8, "attributeName offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, filterNumber) == 24, "filterNumber offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, resultType) == 32, "resultType offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, totalTicks) == 40, "totalTicks offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, lastMatched) == 72, "lastMatched offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, maxTicks) == 88, "maxTicks offset");
WPAP_STATIC_ASSERT(offsetof(WPAP_LogFileRegExStatistics_00, pattern) == 96, "pattern offset");

/* Adds the table the metafile text describes (length counts the terminating NUL); 0 once its
 * readers looked at their files, or after a second of waiting for that (no callback is waited
 * for: the readers make none before), WPAP_RC_ERROR for a metafile refused (bad directive, a filter
 * PCRE2 refuses, a table name already loaded), WPAP_RC_INVALID_HANDLE. */
int WPAP_LoadMetafile(void *handle, const char *metafile, int length);
/* Starts the engine (mode 2: callbacks on the engine's threads) and stores its handle. */
int WPAP_StartCommonProvider(void **handle, int mode);
/* Ends the engine: its threads end on their own afterwards, calling nothing more and touching
 * nothing the caller owns.  Never waits for a callback. */
int WPAP_StopCommonProvider(void *handle);
int WPAP_RegisterStatusCallback(void *handle, WPAP_StatusCallback callback);
int WPAP_RegisterDataCallback(void *handle, WPAP_DataCallback callback);
/* From now on every burst of records ends with the callback (see WPAP_BurstEndCallback): a
 * record handed on in a burst is followed by its burst's end, also when the table ends or the
 * engine stops meanwhile (the end is then its table's last callback but status 2).  Register
 * it before the data callback, so that no record comes without its burst's end. */
int WPAP_RegisterBurstEndCallback(void *handle, WPAP_BurstEndCallback callback);
/* version 1: an array of *count records in *records, freed with WPAP_FreeMonitoredFileInfo. */
int WPAP_GetMonitoredFileStatus(void *handle, int version, unsigned *count, WPAP_MonitoredFileInfo_01 **records);
void WPAP_FreeMonitoredFileInfo(WPAP_MonitoredFileInfo_01 **records);
/* version 0: an array of *count records in *records, freed with WPAP_FreeLogFileRegexStatistics. */
int WPAP_GetLogFileRegExStatistics(void *handle, int version, unsigned *count,
                                   WPAP_LogFileRegExStatistics_00 **records);
void WPAP_FreeLogFileRegexStatistics(WPAP_LogFileRegExStatistics_00 **records);
/* Ends every table and the engine, clearing *handle.  Each table reports status 2 after its
 * last callback. */
int WPAP_FlushCommonProvider(void **handle);
/* Ends one table: after 0 no callback of the table begins, and status 2 follows its last one;
 * WPAP_RC_NO_SUCH_TABLE when the engine holds no table of that name. */
int WPAP_FlushCommonProviderTable(void *handle, const char *tableName);
/* Where the readers of a table stood in each file (device, inode, the offset after the last
 * record handed on) outlives flushes and stops: a table loaded again under the same name
 * resumes there.  This forgets it for one table name (a group removed for good), so that the
 * next table of that name starts as a first load does.  0; WPAP_RC_ERROR without a name. */
int WPAP_ForgetTablePositions(const char *tableName);
/* WPAP_RC_ALL_THREADS_STARTED once the readers of every table (of the named table) run,
 * WPAP_RC_INVALID_HANDLE for a handle of no running engine, 0 while they are starting (also
 * for a table the engine does not hold). */
int WPAP_AreAllFileThreadsStarted(void *handle);
int WPAP_AreAllFileThreadsStartedTable(void *handle, const char *tableName);
/* Wake every reader (of the table) for an immediate look at its file. */
int WPAP_WakeUpAllFileThreads(void *handle);
int WPAP_WakeUpAllFileThreadsTable(void *handle, const char *tableName);

#ifdef __cplusplus
}
#endif

#endif
