/*
 * The two modules every transfer command plug-in (fetchfile, pushfile, runremote, assigndiag,
 * showdiag) carries: the common functions (login check, message specs, the hub list, default
 * output file names) and the request functions (request control blocks for XFR_Request and the
 * conversion of its result into a message number and the plug-in's result).  Each plug-in has
 * its own copy and exports every function under the names below, with C linkage.
 *
 * Texts the builders hand out are malloc'd and freed with freeString.  The host's functions
 * (getUserAuthorization, escapeStringForMSN, ...) come from the qvxctl process that loads the
 * plug-in.
 */
#ifndef XFRPLUG_H
#define XFRPLUG_H

#include "ycx61.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the text builders. */
#define XFRPLUG_OK 0
#define XFRPLUG_NO_INPUT (-1)
#define XFRPLUG_PART_FAILED (-2)
#define XFRPLUG_NO_MEMORY (-3)
#define XFRPLUG_BAD_LENGTH (-4)

/* Plug-in results for the host. */
#define XFRPLUG_RC_OK 0
#define XFRPLUG_RC_OPTION 1
#define XFRPLUG_RC_LOGIN 2
#define XFRPLUG_RC_UNSUPPORTED 3
#define XFRPLUG_RC_NO_HUB 4
#define XFRPLUG_RC_INVALID 6
#define XFRPLUG_RC_REFUSED 7
#define XFRPLUG_RC_INTERNAL 8
#define XFRPLUG_RC_WARNING 11

/* The longest time-out the block's 16-bit field carries. */
#define XFRPLUG_MAX_TIMEOUT 32767

/* ---- common functions */
int checkUserLogin(int *errCode);
int initXFR(int *errCode);
void constructErrorMsg(int errCode, char **buffer, const char *msn, unsigned int *commandStatus,
                       const char *resolvedSource, const char *resolvedTarget);
void constructTraceErrorMsg(int requestType, int errCode, char **buffer, const char *msn, const char *varName,
                            const char *value);
int getDefaultOutputFilename(char **out, const char *dir, const char *separator, const char *msn,
                             const char *command);
int getDefaultOutputDirName(char **out, const char *text);
int getDefaultOutputFilenameWithPathAndSeqNumber(char **out, const char *dir, const char *separator,
                                                 const char *first, const char *second, int number, int count);
int getDefaultOutputFilenameSeqNumber(char **out, const char *first, const char *second, int number, int count);
int getFilteredString(char **out, const char *text);
int isACharToFilter(char c);
int getLiteralTimestamp(char **out);
int getRNDChar(char **out, int n);
int getFormattedNumberString(char **out, int number, int count);
int getDoubleAtEscapeString(char **out, const char *text);
void freeString(char **text);

/* ---- request functions */
unsigned int XFRFetchFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                          char *resolvedTarget, bool textMode, bool overwrite, subcmd_soap_request_params *params,
                          const char *runAsUser, const char *runAsPassword);
unsigned int XFRPushFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                         char *resolvedTarget, bool textMode, bool overwrite, subcmd_soap_request_params *params,
                         const char *runAsUser, const char *runAsPassword);
unsigned int XFRTransferFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                             char *resolvedTarget, int requestType, unsigned int options,
                             subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword);
void fillTransferOptions(unsigned int *options, bool textMode, bool overwrite);
unsigned int XFRRunRemote(const char *msn, const char *command, const char *workingDir,
                          subcmd_soap_request_params *params, bool stdOut, bool stdErr, bool returnCode, bool layout,
                          bool overwriteRemote, bool overwriteLocal, const char *localFile, const char *remoteFile,
                          char *resolvedSource, char *resolvedTarget, int timeout, const char *resourceKey,
                          unsigned int *sql1Status, unsigned int *commandStatus, unsigned int *executePerformed);
unsigned int XFRExecuteRequest(const char *msn, const char *command, const char *workingDir, unsigned int options,
                               subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword,
                               const char *localFile, const char *remoteFile, char *resolvedSource,
                               char *resolvedTarget, int timeout, const char *resourceKey, unsigned int *sql1Status,
                               unsigned int *commandStatus, unsigned int *executePerformed);
unsigned int XFRExecuteActionCommand(const char *msn, const char *command, const char *workingDir,
                                     subcmd_soap_request_params *params, bool stdOut, bool stdErr, bool returnCode,
                                     bool layout, bool overwriteRemote, bool overwriteLocal, const char *localFile,
                                     const char *remoteFile, char *resolvedSource, char *resolvedTarget, int timeout,
                                     const char *resourceKey, unsigned int *sql1Status, unsigned int *commandStatus,
                                     unsigned int *actionStatus, unsigned int *executePerformed);
unsigned int XFRExecuteActionRequest(const char *msn, const char *command, const char *workingDir,
                                     unsigned int options, subcmd_soap_request_params *params,
                                     const char *runAsUser, const char *runAsPassword, const char *localFile,
                                     const char *remoteFile, char *resolvedSource, char *resolvedTarget,
                                     int timeout, const char *resourceKey, unsigned int *sql1Status,
                                     unsigned int *commandStatus, unsigned int *actionStatus,
                                     unsigned int *executePerformed);
unsigned int XFRShowDiag(const char *msn, const char *varName, char *value, int capacity, unsigned int options,
                         subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword);
unsigned int XFRAssignDiag(const char *msn, const char *varName, const char *newValue, const char *description,
                           unsigned int options, subcmd_soap_request_params *params, const char *runAsUser,
                           const char *runAsPassword);
int convertXFRErrCode(int result, int *errCode);
void convertSQL1ErrCode(unsigned int status, int *errCode);
bool isAPreCheckErrCode(int errCode);

/* The options of the execute form from the six flags (the action form adds the text mode only
 * with an output asked for). */
unsigned int xfrplugExecuteOptions(bool stdOut, bool stdErr, bool returnCode, bool layout, bool overwriteRemote,
                                   bool overwriteLocal, bool action);
/* A time-out for the block's 16-bit field: below 0 as 0, above 32767 as 32767 (traced). */
short xfrplugTimeout(int seconds);
/* A decimal option value like atoi (leading blanks and sign, then digits; 0 when none), but
 * bounded: a run of digits that passes 32767 reads as 32767 (traced), a negative value as 0. */
int xfrplugReadTimeout(const char *text);

#ifdef __cplusplus
}
#endif

#endif
