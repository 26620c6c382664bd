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

/* status: a GSV_IM_Status_t; context: a GSV_IM_AuditInfo or null. */
GSV_API void GSV_CreateAuditRecord(int status, void *context);

#ifdef __cplusplus
}
#endif

#endif /* GSV_H */
