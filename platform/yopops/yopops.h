/*
 * libyopops: the audit-record library.  Every record becomes one line of JSON appended to the
 * file named by the environment variable AUDIT_LOG_FILE; without that variable (or with it
 * empty) the library writes nothing and reports success.
 *
 * Writing
 *   Each record is built in memory and written with a single write() to the file opened with
 *   O_APPEND, so concurrent writers (threads or processes) never interleave inside a line.
 *   The file is opened for every record (mode 0600 when it is created), so a rotated or
 *   renamed file is picked up by the next record.  Every text is JSON-escaped: '"', '\' and
 *   control characters are escaped, valid UTF-8 is kept as it is and each byte that is not
 *   part of valid UTF-8 becomes U+FFFD.  A null text is written as null.  "time" is the UTC
 *   time of the record, "YYYY-MM-DDThh:mm:ss.mmmZ".
 *
 * Audit_Record_V1
 *   The first twenty arguments are fixed, in this order and with these types:
 *      1 eventType        int32_t       "eventType"
 *      2 eventLevel       int32_t       "eventLevel"
 *      3 component        const char *  "component"      (application component)
 *      4 result           int32_t       "result"
 *      5 userId           const char *  "userId"
 *      6 messageId        const char *  "messageId"      (message key, e.g. "ZRB9000I")
 *      7 operationType    const char *  "operationType"  (e.g. "Start", "Execute")
 *      8 operationName    const char *  "operationName"  (category, e.g. "Start-up")
 *      9 messageFormat    const char *  printf format of the message text
 *     10 objectType       const char *  "objectType"
 *     11 objectName       const char *  "objectName"
 *     12 sourceSystem     const char *  "sourceSystem"   (source node system id)
 *     13 sourceAddress    const char *  "sourceAddress"
 *     14 targetSystem     const char *  "targetSystem"   (target node system id)
 *     15 targetAddress    const char *  "targetAddress"
 *     16 runAsUser        const char *  "runAsUser"
 *     17 flags            uint64_t      "flags", written as hexadecimal text "0x...".  A caller
 *                                       that holds a 32-bit level word and a 32-bit flags word
 *                                       passes them as one value: ((uint64_t)flags << 32) | level
 *                                       (level 0x80 with flags 0x80100000 is 0x8010000000000080).
 *     18 correlation      int64_t       "correlation" (-1: none)
 *     19 eventAttributes  void *        event-specific attribute record (Audit_EventAttributes_V1
 *                                       below) or null; its fields that are set (non-null
 *                                       texts, non-zero numbers) are written as the object
 *                                       "attributes", named as the record's fields
 *     20 reserved         void *        not written
 *   The arguments after the twentieth are those of messageFormat; the formatted text is
 *   "message" (empty for a null format).  The line carries "kind":"event".
 *
 * Record objects
 *   newAuditRecord makes an empty record; setAuditRecordProperty adds a property or replaces
 *   the value of one of the same name; releaseAuditRecord writes the record (its properties in
 *   the order they were first set, as the object "properties", with "kind":"record") and frees
 *   it, also when the write fails.  A record belongs to one thread at a time.
 *   setAuditRecordProperty(record, name, value, type, valueLength, reserved):
 *     PROPVALUE_STRING  value is a const char *; valueLength >= 0 takes that many bytes, -1 the
 *                       NUL-terminated text; a null value is written as null
 *     PROPVALUE_INT32   value points to an int32_t  (written as a JSON number)
 *     PROPVALUE_INT64   value points to an int64_t
 *     PROPVALUE_UINT64  value points to a uint64_t
 *     reserved          pass 0
 *
 * AuditRecordBulkLoad(names, values, count, levelAndFlags, option)
 *   Writes one record whose "properties" are the count name/value pairs in order (a null value
 *   is written as null), with "kind":"bulk", "flags" as for argument 17 above and "option".
 *
 * Results: YOPOPS_OK, or one of the YOPOPS_E codes below.
 */
#ifndef YOPOPS_H
#define YOPOPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define YOPOPS_API __attribute__((visibility("default")))
#else
#define YOPOPS_API
#endif

#define YOPOPS_OK 0
#define YOPOPS_EINVAL 1 /* a required argument is missing or out of range */
#define YOPOPS_ENOMEM 2 /* memory ran out */
#define YOPOPS_EIO 3    /* the audit file could not be opened or written */

typedef enum PROPVALUETYPE {
    PROPVALUE_STRING = 0,
    PROPVALUE_INT32 = 1,
    PROPVALUE_INT64 = 2,
    PROPVALUE_UINT64 = 3
} PROPVALUETYPE;

typedef struct AuditRecord AuditRecord; /* opaque */

/* The event-specific attribute record: 304 bytes, texts as pointers, numbers 32-bit signed
 * except the last.  The caller zero-fills it and sets what the event knows. */
typedef struct Audit_EventAttributes_V1 {
    const char *sourceName;   /*   0 */
    const char *sourceType;   /*   8 */
    const char *reserved16;   /*  16 */
    const char *sourceDomain; /*  24 */
    const char *localHost;    /*  32 */
    int32_t sourceKind;       /*  40 */
    int32_t reserved44;
    const char *reserved48;   /*  48 */
    const char *sourceHost;   /*  56 */
    int32_t sourcePort;       /*  64 */
    int32_t reserved68;
    const char *reserved72;   /*  72 */
    const char *targetSystem; /*  80 */
    int32_t targetKind;       /*  88 */
    int32_t reserved92;
    const char *reserved96;   /*  96 */
    const char *targetHost;   /* 104 */
    int32_t targetPort;       /* 112 */
    int32_t reserved116;
    const char *reserved120[3]; /* 120 */
    const char *objectName;   /* 144 */
    const char *reserved152[3]; /* 152 */
    const char *resourceName; /* 176 */
    const char *reserved184[13]; /* 184 */
    int32_t recordVersion;    /* 288 */
    int32_t reserved292;
    int64_t sequence;         /* 296 */
} Audit_EventAttributes_V1;

#if defined(__cplusplus)
#define YOPOPS_STATIC_ASSERT static_assert
#else
#define YOPOPS_STATIC_ASSERT _Static_assert
#endif
YOPOPS_STATIC_ASSERT(sizeof(Audit_EventAttributes_V1) == 304, "attribute record is 304 bytes");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sourceType) == 8, "offset 8");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sourceDomain) == 24, "offset 24");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, localHost) == 32, "offset 32");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sourceKind) == 40, "offset 40");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sourceHost) == 56, "offset 56");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sourcePort) == 64, "offset 64");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, targetSystem) == 80, "offset 80");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, targetKind) == 88, "offset 88");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, targetHost) == 104, "offset 104");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, targetPort) == 112, "offset 112");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, objectName) == 144, "offset 144");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, resourceName) == 176, "offset 176");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, recordVersion) == 288, "offset 288");
YOPOPS_STATIC_ASSERT(__builtin_offsetof(Audit_EventAttributes_V1, sequence) == 296, "offset 296");

YOPOPS_API int Audit_Record_V1(int32_t eventType, int32_t eventLevel, const char *component,
                               int32_t result, const char *userId, const char *messageId,
                               const char *operationType, const char *operationName,
                               const char *messageFormat, const char *objectType,
                               const char *objectName, const char *sourceSystem,
                               const char *sourceAddress, const char *targetSystem,
                               const char *targetAddress, const char *runAsUser, uint64_t flags,
                               int64_t correlation, void *eventAttributes, void *reserved, ...);

YOPOPS_API int newAuditRecord(AuditRecord **record);
YOPOPS_API int setAuditRecordProperty(AuditRecord *record, const char *name, const void *value,
                                      PROPVALUETYPE type, int32_t valueLength, int32_t reserved);
YOPOPS_API int releaseAuditRecord(AuditRecord *record);

YOPOPS_API int AuditRecordBulkLoad(const char *const *names, const char *const *values,
                                   int32_t count, uint64_t levelAndFlags, int32_t option);

/* The same functions as pointer types, for callers that bind the library at run time. */
typedef int (*Audit_Record_V1_t)(int32_t, int32_t, const char *, int32_t, const char *,
                                 const char *, const char *, const char *, const char *,
                                 const char *, const char *, const char *, const char *,
                                 const char *, const char *, const char *, uint64_t, int64_t,
                                 void *, void *, ...);
typedef int (*newAuditRecord_t)(AuditRecord **);
typedef int (*setAuditRecordProperty_t)(AuditRecord *, const char *, const void *, PROPVALUETYPE,
                                        int32_t, int32_t);
typedef int (*releaseAuditRecord_t)(AuditRecord *);
typedef int (*AuditRecordBulkLoad_t)(const char *const *, const char *const *, int32_t, uint64_t,
                                     int32_t);

#ifdef __cplusplus
}
#endif

#endif /* YOPOPS_H */
