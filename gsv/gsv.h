/*
 * libgsv: the general-services library linked by the product's processes.
 *
 * Authorization: a caller allocates a request handle, fills in the user, category, service
 * and its own caller id, and asks for a decision; administrators add users, replace the
 * policy from XML text, list it as XML text and read the time of the last change.  One
 * process-wide authorization-group profile stands behind every call; it is created by the
 * first call that reaches it.  Statuses: 1000 success, 1001-1204 failures (GSV_AAGP_*).
 *
 * Helpers: trace messages with placeholders, environment with a default, case conversion
 * and comparison, EBCDIC/ASCII translation, the default code page, GMT time stamps, 64-bit
 * integers as text, trimming.
 *
 * Audit: identity-manager audit records (GSV_CreateAuditRecord).
 *
 * Texts the library returns belong to the caller, who frees them with free().  Only the
 * names declared here are exported; all have C linkage except the three message functions.
 */
#ifndef GSV_H
#define GSV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define GSV_API __attribute__((visibility("default")))
#else
#define GSV_API
#endif

/* ---- statuses of the authorization interface ---------------------------------------- */
#define GSV_AAGP_SUCCESS 1000
#define GSV_AAGP_NO_STORAGE 1001
#define GSV_AAGP_NULL_HANDLE 1002
#define GSV_AAGP_BAD_VERSION 1003
#define GSV_AAGP_BAD_GROUP 1004
#define GSV_AAGP_ADDUSER_PARMS 1006
#define GSV_AAGP_BAD_CATEGORY 1008
#define GSV_AAGP_BAD_SERVICE 1009
#define GSV_AAGP_BAD_PARM 1012
#define GSV_AAGP_NOT_ADMIN 1013
#define GSV_AAGP_REPLACE_FAILED 1100
#define GSV_AAGP_UNAVAILABLE 1200
#define GSV_AAGP_NOT_AUTHORIZED 1201
#define GSV_AAGP_USER_EXISTS 1202
#define GSV_AAGP_OUTPUT_ERROR 1204

/* Category codes of GSV_AAGP_SetHandleCategory: 200 in-line text, 201 SIAPI, 202 CLI,
 * 203 TAKEACTION, 204 REFLEXAUTO.  Service codes of GSV_AAGP_SetHandleService: 5000 in-line
 * text, 5001-5021 the names AgentInfo ... AAGP.  Group codes of GSV_AAGP_AddUser: 100
 * RESTRICTED, 101 OPERATION, 102 ADMINISTRATIVE. */

#ifdef __cplusplus
/* Codes of the two message tables. */
enum XML_Validation_Msg { XML_Validation_Msg_Max = 29 };
enum AAGP_Status_Msg { AAGP_Status_Msg_Max = 19 };

/* One trace line from a message text whose "&" placeholders take p1..p4 in order. */
GSV_API void GSV_outputStatusMessage(const char *prefix, const char *msgId, const char *msgText, const char *p1,
                                     const char *p2, const char *p3, const char *p4);
GSV_API void GSV_outputXMLvalidationMsg(const char *prefix, XML_Validation_Msg code, const char *p1, const char *p2,
                                        const char *p3);
GSV_API void GSV_outputAAGPOperMessage(AAGP_Status_Msg code, const char *p1, const char *p2, const char *p3);

extern "C" {
#endif

typedef struct GSV_AAGP_Handle GSV_AAGP_Handle; /* opaque */

/* ---- helpers -------------------------------------------------------------------------- */
GSV_API const char *GSV_GetEnv(const char *name, const char *dflt);
GSV_API char *GSV_ConvertToLower(char *text);
GSV_API char *GSV_ConvertToUpper(char *text);
GSV_API int toupperASCII(int c);
GSV_API char *GSV_ConvertEBCDICToASCII(const char *in, char *out, int n);
GSV_API char *GSV_ConvertASCIIToEBCDIC(const char *in, char *out, int n);
GSV_API int GSV_CaseCompare(const char *left, const char *right);
GSV_API int GSV_CaseCompareASCII(const char *left, const char *right);
GSV_API int GSV_CaseCompareSize(const char *left, const char *right, int n);
GSV_API int GSV_CaseCompareSizeASCII(const char *left, const char *right, int n);
GSV_API void GSV_Set_DefaultCodepage(void);
GSV_API uint32_t GSV_GetDefaultCodePage(void);
/* 28 and "Thu Dec 17 18:54:09 2026 GMT" when size is above 28, else 0 and nothing. */
GSV_API int GSV_GetGMTtimestamp(char *buffer, int size);
/* "%lld", with flag 1 followed by "(%llX)"; buffer of at least 40 bytes, or null for the
 * library's one shared buffer. */
GSV_API char *GSV_PrintI64(int64_t value, char *buffer, int flag);
GSV_API int64_t GSV_ReadI64(const char *text);
GSV_API char *GSV_TrimChars(char *text, int length, char ch);
GSV_API char *GSV_RemoveStringBlanks(char *text, int length);
GSV_API char *GSV_RemoveStringWhiteSpaces(char *text, int length);

/* ---- authorization -------------------------------------------------------------------- */
GSV_API GSV_AAGP_Handle *GSV_AAGP_GetHandle(void);
GSV_API int GSV_AAGP_ReleaseHandle(GSV_AAGP_Handle *handle);
GSV_API int GSV_AAGP_ResetHandle(GSV_AAGP_Handle *handle);
GSV_API int GSV_AAGP_GetAAGPversion(GSV_AAGP_Handle *handle, uint32_t *major, uint32_t *minor);
GSV_API int GSV_AAGP_SetHandleUserID(GSV_AAGP_Handle *handle, const char *userId, int length);
GSV_API int GSV_AAGP_SetHandleCategory(GSV_AAGP_Handle *handle, int code, const char *text, unsigned length);
GSV_API int GSV_AAGP_SetHandleService(GSV_AAGP_Handle *handle, int code, const char *text, unsigned length);
GSV_API int GSV_AAGP_SetHandleCallerID(GSV_AAGP_Handle *handle, const char *callerId, int length);
/* 1 granted, 0 otherwise. */
GSV_API int GSV_AAGP_CheckAuthorization(GSV_AAGP_Handle *handle);
GSV_API int GSV_AAGP_AddUser(int groupCode, const char *newUserId, int length, const char *requester);
GSV_API int GSV_AAGP_ProcessAAGP(const char *xml, int length, const char *requester);
GSV_API int GSV_AAGP_ListAAGP(char **text, int *length, const char *requester);
GSV_API int GSV_AAGP_GetLastUpdateTime(char *timeBuffer, int timeBufferSize, char *textBuffer, int textBufferSize);
/* 0 granted, 7 denied or unavailable. */
GSV_API int GSV_CheckAAGPaccessAuthorization(const char *userId, const char *category, const char *service);
/* The process-wide profile (opaque here), created on the first call with that call's
 * caller id. */
GSV_API void *GSV_GetAAGP(const char *callerId);
GSV_API void GSV_InitAccessAuthorizationGroupProfile(const char *callerId);
/* The names of the uid-0 accounts, each followed by a line feed (free()), or null. */
GSV_API char *GSV_GetUnixRootUserList(void);

/* ---- identity-manager audit records ----------------------------------------------------- */
GSV_API void GSV_SetAuditBypass(int bypass);
GSV_API const char *GSV_GetObjTypeByProcess(void);
/* The KEY-mode private key as Base64 text of a PKCS#1 RSA key: null, unless a caller puts a
 * text there before the identity manager starts (GSV_IM_KEY_FILE names the key otherwise);
 * the public key text is set when the manager makes its key handle. */
GSV_API extern char *GSV_DefaultPvtKey;
GSV_API extern char *GSV_DefaultPubKey;

/* Deletes the identity manager and the authorization profile; neither comes back in this
 * process. */
GSV_API void GSV_IM_ShutdownManager(void);

/* ---- identity manager ------------------------------------------------------------------
 * Statuses: 2000 success, 1024 an authorizing permit, 2001-2044 failures (GSV_IM_Status_t
 * below names them); 2002 whenever the manager is not available.  Entity types
 * (GSV_IM_EntityType_t) 1 USER, 2 ENTITY, 3 INTEGRITY, 4 PERMISSION; parameter ids 1
 * EntityName .. 15 Object (GSV_IM_Data_Parm_t).  Scopes (GSV_IM_Permission_Scope_t) 0 any,
 * 1 agent service interface, 2 CLI, 3 take action, 4 reflex automation.
 * Handles returned belong to the caller, who gives them back through the release calls;
 * tokens and SQL texts are freed with GSV_IM_ReleaseSessionToken and free().  Any status or
 * other out-pointer may be null. */
typedef void *GSV_IM_IdentityData_t;

/* ---- identity-manager types ------------------------------------------------------------
 * The entries take and give these as plain integers (their statuses through 32-bit
 * out-parameters); the names are for the caller's code. */

/* Statuses of the identity manager: 1024 an authorizing permit, 2000 success, the rest
 * failures. */
typedef enum GSV_IM_Status_t {
    GSV_IM_PERMIT_AUTHORIZED = 1024,
    GSV_IM_SUCCESS = 2000,
    GSV_IM_NO_STORAGE = 2001,
    GSV_IM_MANAGER_UNAVAILABLE = 2002,
    GSV_IM_NULL_INPUT = 2003,
    GSV_IM_INVALID_INPUT = 2004,
    GSV_IM_REQUIRED_INPUT = 2006,
    GSV_IM_REGISTRY_ADD_FAILED = 2007,
    GSV_IM_DUPLICATE_PERMISSION = 2008,
    GSV_IM_NOT_REGISTERED = 2009,
    GSV_IM_NOTHING_REGISTERED = 2010,
    GSV_IM_NO_TARGET_PERMISSION = 2011,
    GSV_IM_ALREADY_REGISTERED = 2012,
    GSV_IM_DEREGISTER_DELAYED = 2013,
    GSV_IM_DIGEST_BUFFER_SMALL = 2014,
    GSV_IM_COMPAT_UNSUPPORTED = 2015,
    GSV_IM_NO_UNIQUE_ID = 2020,
    GSV_IM_TO_UTF8_FAILED = 2021,
    GSV_IM_FROM_UTF8_FAILED = 2022,
    GSV_IM_BASE64_ENCODE_FAILED = 2023,
    GSV_IM_BASE64_DECODE_FAILED = 2024,
    GSV_IM_ALTTOKEN_FAILED = 2025,
    GSV_IM_TOKEN_UNRECOGNIZED = 2026,
    GSV_IM_TOKEN_FORMAT = 2027,
    GSV_IM_TOKEN_UNSIGNED = 2028,
    GSV_IM_SQL_TRAILING_TEXT = 2029,
    GSV_IM_PERMISSION_UNRELATED = 2030,
    GSV_IM_TOKEN_SIGN_FAILED = 2031,
    GSV_IM_TOKEN_VERIFY_FAILED = 2032,
    GSV_IM_PERMIT_SIGN_FAILED = 2033,
    GSV_IM_PERMIT_VERIFY_FAILED = 2034,
    GSV_IM_DENIED_NO_USER = 2035,
    GSV_IM_DENIED_NO_PERMISSION = 2036,
    GSV_IM_DENIED_NO_MATCH = 2037,
    GSV_IM_TOKEN_EXPIRED = 2038,
    GSV_IM_TOKEN_WRONG_STATE = 2039,
    GSV_IM_SQL_TOO_LONG = 2040,
    GSV_IM_TOKEN_TOO_BIG = 2041,
    GSV_IM_NO_INTEGRITY = 2042,
    GSV_IM_INTEGRITY_NO_MODE = 2043,
    GSV_IM_INTEGRITY_NOT_ARRAY = 2044
} GSV_IM_Status_t;

/* Entity types of GSV_IM_CreateIdentityData and GSV_IM_GetEntityDataType. */
typedef enum GSV_IM_EntityType_t {
    GSV_IM_Entity_USER = 1,
    GSV_IM_Entity_ENTITY = 2,
    GSV_IM_Entity_INTEGRITY = 3,
    GSV_IM_Entity_PERMISSION = 4
} GSV_IM_EntityType_t;

/* Parameter ids of GSV_IM_GetIdentityDataParm and GSV_IM_ChangePermissionProperty; the
 * texts are 1-15. */
typedef enum GSV_IM_Data_Parm_t {
    GSV_IM_DataParm_EntityType = 0,
    GSV_IM_DataParm_EntityName = 1,
    GSV_IM_DataParm_NameSrcTgt = 2,
    GSV_IM_DataParm_TypeSrcTgt = 3,
    GSV_IM_DataParm_HostSrcTgt = 4,
    GSV_IM_DataParm_AddrSrcTgt = 5,
    GSV_IM_DataParm_PortSrcTgt = 6,
    GSV_IM_DataParm_CDMIDSrcTgt = 7,
    GSV_IM_DataParm_SysIDSrcTgt = 8,
    GSV_IM_DataParm_Domain = 9,
    GSV_IM_DataParm_Token = 10,
    GSV_IM_DataParm_AltToken = 11,
    GSV_IM_DataParm_OperType = 12,
    GSV_IM_DataParm_Operation = 13,
    GSV_IM_DataParm_ObjType = 14,
    GSV_IM_DataParm_Object = 15,
    GSV_IM_DataParm_AuthSigned = 16,
    GSV_IM_DataParm_ExpireInterval = 17,
    GSV_IM_DataParm_UseCount = 18
} GSV_IM_Data_Parm_t;

/* Scopes of GSV_IM_UpdateSQLwithSession and GSV_IM_CheckPermissionAuthorized. */
typedef enum GSV_IM_Permission_Scope_t {
    GSV_IM_Permit_ANY = 0,
    GSV_IM_Permit_ASI = 1,        /* agent service interface */
    GSV_IM_Permit_CLI = 2,        /* command line */
    GSV_IM_Permit_TakeAction = 3, /* take action */
    GSV_IM_Permit_AutoReflex = 4  /* reflex automation */
} GSV_IM_Permission_Scope_t;

/* Options of GSV_IM_CompatibilityProcessMode (a bit mask; only the one bit is known):
 * registrations no longer enforce their expiry. */
typedef enum GSV_IM_Compatibility_Options_t {
    GSV_IM_COMPAT_EXPIRY_BYPASS = 1
} GSV_IM_Compatibility_Options_t;

/* Process-wide values the identity manager sets once, when it is made (the first entry that
 * needs it): the digest algorithm in effect ("SHA256" until then; GSV_IM_DIGEST_ALGORITHM
 * selects another), the owning process's name and host name (empty until then), and its
 * kind: 1 portal server (until then), 2 hub monitoring server, 3 agent, 4 any other process.
 * Callers read them; the library writes them only while it makes the manager. */
GSV_API extern const char *GSV_IM_DIGEST_ALGORITHM_IN_EFFECT;
GSV_API extern char GSV_OwnProcessName[256];
GSV_API extern char GSV_OwnHostName[256];
GSV_API extern int GSV_OwnerProc;

/* Sign mode of new tokens and permit signatures: 1 GCM, 2 KEY, 3 MAC; 1 whenever the manager
 * is made.  A received token is verified in the mode it names. */
GSV_API extern int GSV_SignMode;

/* What an authorizing check hands back, one allocation (free()): the registry's permit (for
 * GSV_IM_VerifyMessageDigest, valid while it stays registered) and copies of its object and
 * digest algorithm texts. */
typedef struct GSV_IM_PermitObj_Info {
    GSV_IM_IdentityData_t permission;
    int32_t objectLength;
    int32_t mdaLength;
    char *object;
    char *mda;
} GSV_IM_PermitObj_Info;

GSV_API GSV_IM_IdentityData_t GSV_IM_CreateIdentityData(int entityType, const char *entityName, const char *name,
                                                        const char *type, const char *host, const char *address,
                                                        const char *port, const char *cdmId, const char *sysId,
                                                        const char *domain, const char *altToken, int interval,
                                                        int32_t *status);
GSV_API int GSV_IM_ReleaseIdentityData(GSV_IM_IdentityData_t data);
GSV_API uint64_t GSV_IM_GetIdentityDataParm(GSV_IM_IdentityData_t data, int parm, char *buffer, uint64_t size);
GSV_API uint64_t GSV_IM_GetIdentityDataParmReference(GSV_IM_IdentityData_t data, int parm, const char **text);
GSV_API int GSV_IM_GetEntityDataType(GSV_IM_IdentityData_t data, int *type);
GSV_API int GSV_IM_GetIdentityVersion(GSV_IM_IdentityData_t data, uint32_t *major, uint32_t *minor);
GSV_API int GSV_IM_SetEntityMaxTokenSize(GSV_IM_IdentityData_t data, int size);

GSV_API void GSV_IM_RegisterEntity(GSV_IM_IdentityData_t data, int64_t *transactionId, int32_t *status);
GSV_API void GSV_IM_DeregisterEntity(int64_t transactionId, int32_t *status);
GSV_API void GSV_IM_RegisterSession(const char *token, uint64_t length, int enforceExpiry, int64_t *transactionId,
                                    int32_t *status);
GSV_API GSV_IM_IdentityData_t GSV_IM_EntityByTransactionID(int64_t transactionId, int32_t *status);

GSV_API char *GSV_IM_CreateSessionByTransactionID(int64_t transactionId, uint64_t *length, int32_t *status);
GSV_API char *GSV_IM_CreateSessionByEntity(GSV_IM_IdentityData_t data, uint64_t *length, int32_t *status);
GSV_API int GSV_IM_ReleaseSessionToken(char *token);
GSV_API void GSV_IM_GetSessionTransactionID(const char *token, int64_t *transactionId, int32_t *status);
GSV_API void GSV_IM_GetAltSessionTransactionID(const char *altToken, int64_t *transactionId, int32_t *status);
GSV_API void GSV_IM_UpdateSQLwithSession(int64_t transactionId, const char *sql, char **newSql, uint64_t *newLength,
                                         int scope, int32_t *status);

GSV_API GSV_IM_IdentityData_t GSV_IM_AddPermissionToEntity(int64_t transactionId, const char *name, const char *type,
                                                           const char *host, const char *address, const char *port,
                                                           const char *cdmId, const char *sysId, const char *operType,
                                                           const char *operation, const char *objType,
                                                           const char *object, int interval, int32_t *status);
GSV_API int GSV_IM_RemovePermissionFromEntity(int64_t transactionId, GSV_IM_IdentityData_t permission);
GSV_API int GSV_IM_ChangePermissionProperty(int64_t transactionId, GSV_IM_IdentityData_t permission, int parm,
                                            const char *text, int value);
GSV_API int GSV_IM_ReleasePermission(GSV_IM_IdentityData_t permission);
GSV_API int GSV_IM_AddPermitAuthorizedNames(GSV_IM_IdentityData_t data, const char *names);
/* 1 when a permit of the transaction authorizes the scope on the target, else 0. */
GSV_API int GSV_IM_CheckPermissionAuthorized(int64_t transactionId, int scope, const char *target,
                                             GSV_IM_PermitObj_Info **info);

/* size: the buffer's size going in, the digest's length coming out. */
GSV_API int GSV_IM_CreateMessageDigest(const char *text, char *buffer, int *size);
/* 1 when the object's digest by the permit's algorithm is the permit's Object text. */
GSV_API int GSV_IM_VerifyMessageDigest(GSV_IM_IdentityData_t permission, const char *object, int length);
GSV_API char *GSV_IM_ShowTransaction(int64_t transactionId, char *buffer, int flag);
GSV_API int GSV_IM_CompatibilityProcessMode(uint32_t options);

/* The self-test: drives the identity service through this interface and answers 0, or the
 * negative code of the first action that failed (-2 registration, -6 the first token, -8
 * reading a token back, ...).  Mode 0 writes its log to logPath (its first 255 characters),
 * else $BRENLOWHOME/logs/testgsv.log, else ./testgsv.log; any other mode writes the log to
 * the detail trace only.  Audit records of the whole process are off while it runs. */
GSV_API int32_t GSV_IM_UnitTest(const char *logPath, int mode);
/* The installation verification: the self-test once per process; a failure writes its audit
 * record.  1 when it passed (or GSV_IM_INSTALL_VERIFY_BYPASS begins with Y), else 0. */
GSV_API int GSV_IM_InstallVerified(void);
/* What GSV_IM_InstallVerified runs once; the argument is not read. */
GSV_API void runInstallVerify(void *unused);

/* status: a GSV_IM_Status_t; context: a GSV_IM_AuditInfo or null. */
GSV_API void GSV_CreateAuditRecord(int status, void *context);

#ifdef __cplusplus
}
#endif

#endif /* GSV_H */
