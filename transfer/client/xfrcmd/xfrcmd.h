/*
 * libxfrcmd: the request library of the transfer command plug-ins.  A plug-in fills a request
 * control block on its own stack and hands it to XFR_Request, which validates it, asks the
 * hub over SOAP whether the hub, the target agent and the agent's thru node can serve it, and
 * runs it: a file fetch or push through libxfrv3, a remote command or action through the hub's
 * remote-command table, a trace request through libxfrclient.  Exported under the symbol
 * version "version_1.0".
 *
 * Every form of the block starts with the common part (its member "common"); XFR_Request
 * takes a pointer to a block of any form and reads the form that requestType and length name.
 */
#ifndef XFRCMD_H
#define XFRCMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* requestType */
#define XFR_REQ_FETCH 1
#define XFR_REQ_PUSH 2
#define XFR_REQ_EXECUTE 3
#define XFR_REQ_ACTION 4
#define XFR_REQ_SET_TRACE 5
#define XFR_REQ_LIST_TRACE 6

/* length: the sizes of the common part and of each form */
#define XFR_CCB_COMMON_LENGTH 576
#define XFR_CCB_TRANSFER_LENGTH 8792
#define XFR_CCB_EXEC_LENGTH 8832
#define XFR_CCB_TRACE_LENGTH 1632

#define XFR_RESOLVED_PATH_SIZE 4097
#define XFR_THRUNODE_SIZE 512
#define XFR_CURRVALUE_SIZE 1024

/* Options of the transfer form */
#define XFR_OPT_TRANSFER_TEXT 0x01u
#define XFR_OPT_TRANSFER_DELETE 0x02u
#define XFR_OPT_TRANSFER_OVERWRITE 0x04u
#define XFR_OPT_TRANSFER_APPEND 0x08u
#define XFR_OPT_TRANSFER_TEXT_ASCII_WINDOWS 0x10u
#define XFR_OPT_TRANSFER_TEXT_ASCII_UNIX 0x20u
#define XFR_OPT_TRANSFER_TEXT_EBCDIC 0x40u

/* Options of the execute form */
#define XFR_OPT_EXEC_TEXT 0x0001u
#define XFR_OPT_EXEC_REMOVE_RESPFILE 0x0002u
#define XFR_OPT_EXEC_STDOUT 0x0100u
#define XFR_OPT_EXEC_STDERR 0x0200u
#define XFR_OPT_EXEC_RETCODE 0x0400u
#define XFR_OPT_EXEC_OVERWRITE_LOCAL 0x0800u
#define XFR_OPT_EXEC_OVERWRITE_REMOTE 0x1000u
#define XFR_OPT_EXEC_COMMAND_TEXT 0x2000u
#define XFR_OPT_EXEC_SEPARATOR 0x4000u
#define XFR_OPT_EXEC_DELETE_RESPFILE 0x8000u
#define XFR_OPT_EXEC_RESPFILE_MASK 0x6700u

/* Option of the trace form: restore the setting the process started with */
#define XFR_OPT_TRACE_RESTORE 0x10000u

/* The common part. */
typedef struct _xfr_requeststruct {
    uint16_t requestType;
    int16_t version;
    uint16_t length;
    uint32_t options;
    const char *soapURL;
    const char *MSN;
    const char *userID;
    const char *password;
    const char *runAsUser;
    const char *runAsPassword;
    char resolvedThruNode[XFR_THRUNODE_SIZE];
} _xfr_requeststruct;

/* Request types 1 and 2. */
typedef struct _xfr_requeststructtransfer {
    _xfr_requeststruct common;
    const char *sourceFile;
    const char *targetFile;
    char resolvedSourceFile[XFR_RESOLVED_PATH_SIZE];
    char resolvedTargetFile[XFR_RESOLVED_PATH_SIZE];
} _xfr_requeststructtransfer;

/* Request types 3 and 4. */
typedef struct _xfr_requeststructexec {
    _xfr_requeststruct common;
    const char *sourceFile;
    const char *targetFile;
    int16_t timeout;
    int32_t SQL1_status;
    int32_t commandStatus;
    const char *command;
    const char *resourceKey;
    const char *change_working_directory;
    int32_t executeActionStatus;
    int16_t executePerformed;
    char resolvedSourceFile[XFR_RESOLVED_PATH_SIZE];
    char resolvedTargetFile[XFR_RESOLVED_PATH_SIZE];
} _xfr_requeststructexec;

/* Request types 5 and 6. */
typedef struct _xfr_requestTRC1trace {
    _xfr_requeststruct common;
    const char *thruNode;
    const char *description;
    const char *varName;
    const char *newValue;
    char currValue[XFR_CURRVALUE_SIZE];
} _xfr_requestTRC1trace;

/* 0, a request code (XFR_RC_ below) or a transfer status word 0xF11E00NN. */
uint32_t XFR_Request(void *ccb);

/* The readiness checks: 0 or a request code.  hub and thru hold 33 bytes. */
uint32_t isHubXFRReady(_xfr_requeststruct *ccb, char *hub);
uint32_t isAgentXFRReady(_xfr_requeststruct *ccb, char *thru);
uint32_t isThruNodeXFRReady(_xfr_requeststruct *ccb, const char *hub, char *thru);

/* One remote-command request of an execute block (SQL1_status, commandStatus and, when a
 * response file is asked for, resolvedSourceFile), and a plain execute action (the server in
 * resolvedThruNode, commandStatus). */
uint32_t doExecuteRequest(_xfr_requeststructexec *ccb);
uint32_t doExecuteAction(_xfr_requeststructexec *ccb);

/* Request codes */
#define XFR_RC_BAD_TYPE 1u
#define XFR_RC_BAD_VERSION 2u
#define XFR_RC_BAD_LENGTH 3u
#define XFR_RC_BAD_MSN 4u
#define XFR_RC_OFFLINE 5u
#define XFR_RC_NO_FEATURE 6u
#define XFR_RC_BAD_OPTIONS 7u
#define XFR_RC_NO_USER 8u
#define XFR_RC_NO_RUNAS_PASSWORD 9u
#define XFR_RC_REQSTATUS 10u
#define XFR_RC_NO_HUB_LIST 11u
#define XFR_RC_NO_BLOCK 12u
#define XFR_RC_NO_SOURCE 13u
#define XFR_RC_NO_TARGET 14u
#define XFR_RC_NO_COMMAND 15u
#define XFR_RC_SOURCE_TOO_LONG 19u
#define XFR_RC_TARGET_TOO_LONG 20u
#define XFR_RC_COMMAND_TOO_LONG 21u
#define XFR_RC_CWD_TOO_LONG 22u
#define XFR_RC_HUB_NO_FEATURE 23u
#define XFR_RC_HUB_NOT_SECURE 24u
#define XFR_RC_THRU_NO_FEATURE 25u
#define XFR_RC_NO_URL 26u
#define XFR_RC_SOAP_FAILED 27u
#define XFR_RC_HUB_OFFLINE 28u
#define XFR_RC_PASSWORD_TOO_LONG 30u
#define XFR_RC_USER_TOO_LONG 31u
#define XFR_RC_KEY_TOO_LONG 32u
#define XFR_RC_RUNAS_USER_TOO_LONG 33u
#define XFR_RC_RUNAS_PASSWORD_TOO_LONG 34u
#define XFR_RC_COLUMN_MISSING 36u
#define XFR_RC_COLUMN_EMPTY 37u
#define XFR_RC_SOAP_FAULT 38u
#define XFR_RC_NOT_ALL_HBX 40u
#define XFR_RC_NO_VARNAME 41u
#define XFR_RC_NO_NEWVALUE 42u
#define XFR_RC_NOT_STANDARD_AGENT 49u

#ifdef __cplusplus
}
#endif

#endif /* XFRCMD_H */
