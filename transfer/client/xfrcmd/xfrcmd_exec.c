/* Remote commands and actions through the hub's remote-command table JQSRV.CLACTRMT, and the
 * fetch and removal of a command's response file. */
#include "xfrcmd_internal.h"

#include "xfr_client.h"
#include "xfr_status.h"
#include "ywn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds the SQL statements that make the hub run a remote command or an action, sends them and
   reads the outcome from the answer. execute drives a command through doExecuteRequest, then
   fetches the response file and may have dustFile remove it with a second request. executeAction
   wraps doExecuteAction, which finds the serving node itself, whereas a command needs
   resolvedThruNode filled beforehand. The request block carries both the input and the results. */
#define XFR_CMD_MAX 2048
#define XFR_ACTION_MAX 256

/* Translates the execute form's option bits into the OPTIONS number of the statement: STDOUT,
   RETCODE and OVERWRITE_REMOTE (0x1500) give 1 + 4 + 8 = 13. The TEXT, REMOVE_RESPFILE and
   OVERWRITE_LOCAL bits are not sent; execute acts on them after the command has run. */
uint32_t xfrcmd_exec_options(uint32_t options)
{
    /* A delete request stands alone: the other bits are ignored and the result is 16. */
    if (options & XFR_OPT_EXEC_DELETE_RESPFILE) return 16;
    uint32_t o = 0;
    if (options & XFR_OPT_EXEC_STDOUT) o |= 1;
    if (options & XFR_OPT_EXEC_STDERR) o |= 2;
    if (options & XFR_OPT_EXEC_RETCODE) o |= 4;
    if (options & XFR_OPT_EXEC_OVERWRITE_REMOTE) o |= 8;
    if (options & XFR_OPT_EXEC_COMMAND_TEXT) o |= 0x20;
    if (options & XFR_OPT_EXEC_SEPARATOR) o |= 0x40;
    return o;
}

/* The text must already be escaped for this same quote character, so callers take both from one
   escapeCommand call. */
static void xfrcmd_add_command(xfrcmd_buf *b, const char *escaped, char quote)
{
    char q[2] = {quote, '\0'};
    xfrcmd_buf_add(b, "N");
    xfrcmd_buf_add(b, q);
    xfrcmd_buf_add(b, escaped);
    xfrcmd_buf_add(b, q);
}

/* Opens the WHERE clause, so it must come before any xfrcmd_add_condition, whose text starts with
   AND. The closing semicolon is left to the caller. */
static void xfrcmd_add_head(xfrcmd_buf *b, const char *columns, const _xfr_requeststruct *c, const char *timeout)
{
    xfrcmd_buf_addf(b, "SELECT %s FROM JQSRV.CLACTRMT AT (", columns);
    xfrcmd_buf_add_literal(b, c->resolvedThruNode);
    xfrcmd_buf_add(b, ") WHERE SYSTEM.PARMA('TIMEOUT', ");
    xfrcmd_buf_add_literal(b, timeout);
    xfrcmd_buf_add(b, ", 3) AND ORIGINNODE = ");
    xfrcmd_buf_add_literal(b, c->MSN ? c->MSN : "");
}

static void xfrcmd_add_condition(xfrcmd_buf *b, const char *column, const char *value)
{
    xfrcmd_buf_addf(b, " AND %s = ", column);
    xfrcmd_buf_add_literal(b, value);
}

/* The statement of an execute command; with masked set, the run-as password stands as
 * asterisks (the text that is traced). */
static uint32_t xfrcmd_execute_sql(xfrcmd_buf *b, const _xfr_requeststructexec *ccb, int masked)
{
    char escaped[XFR_CMD_MAX + 1];
    char quote = '"';
    /* Escaping comes first, so a refused command returns its code with nothing yet added to b. */
    uint32_t rc = escapeCommand(ccb->command, escaped, XFR_CMD_MAX, &quote);
    if (rc != 0) return rc;
    const _xfr_requeststruct *c = &ccb->common;
    char timeout[16];
    snprintf(timeout, sizeof timeout, "%d", (int)ccb->timeout);
    xfrcmd_add_head(b, "RESULT, RESPFILE, REQSTATUS", c, timeout);
    xfrcmd_buf_add(b, " AND CLCMD2 = ");
    xfrcmd_add_command(b, escaped, quote);
    xfrcmd_buf_addf(b, " AND OPTIONS = %u", xfrcmd_exec_options(c->options));
    if (ccb->change_working_directory && ccb->change_working_directory[0])
        xfrcmd_add_condition(b, "CWD", ccb->change_working_directory);
    if (ccb->resourceKey && ccb->resourceKey[0]) xfrcmd_add_condition(b, "KEY", ccb->resourceKey);
    if (ccb->sourceFile && ccb->sourceFile[0]) xfrcmd_add_condition(b, "RESPFILE", ccb->sourceFile);
    /* Unlike the directory, key and file above, an empty run-as user is still sent; only NULL
       leaves the pair out. A NULL password goes as an empty literal. */
    if (c->runAsUser) {
        xfrcmd_add_condition(b, "RUNASUSER", c->runAsUser);
        xfrcmd_add_condition(b, "RUNASPWD", masked ? "********" : (c->runAsPassword ? c->runAsPassword : ""));
    }
    xfrcmd_buf_add(b, ";");
    /* A failed append is remembered in b->failed, so one test at the end covers the whole
       statement. */
    return b->failed ? 27 : 0;
}

/* This text holds the run-as password in clear, so it is meant for the hub and not for the trace. */
uint32_t xfrcmd_build_execute_sql(xfrcmd_buf *b, const _xfr_requeststructexec *ccb)
{
    return xfrcmd_execute_sql(b, ccb, 0);
}

/* A non-empty XFR_ACTSECURE_ID in the environment wins over the block's user; with neither, the
   value is an empty text. */
static const char *xfrcmd_actsecure(const _xfr_requeststructexec *ccb)
{
    const char *id = SVC1_GetEnv("XFR_ACTSECURE_ID", NULL);
    if (id != NULL && id[0] != '\0') return id;
    return ccb->common.userID ? ccb->common.userID : "";
}

/* Uses a fixed time-out of 600 and ignores the one in the block. No run-as password goes in, which
   is why doExecuteAction can trace the text as it is. */
uint32_t xfrcmd_build_action_sql(xfrcmd_buf *b, const _xfr_requeststructexec *ccb)
{
    char escaped[XFR_ACTION_MAX + 1];
    char quote = '"';
    uint32_t rc = escapeCommand(ccb->command, escaped, XFR_ACTION_MAX, &quote);
    if (rc != 0) return rc;
    xfrcmd_add_head(b, "RESULT", &ccb->common, "600");
    xfrcmd_buf_add(b, " AND CLCMD = ");
    xfrcmd_add_command(b, escaped, quote);
    xfrcmd_add_condition(b, "ACTSECURE", xfrcmd_actsecure(ccb));
    xfrcmd_buf_add(b, ";");
    return b->failed ? 27 : 0;
}

/* A decimal number (an optional sign, digits, nothing else but blanks): 1 and *out, else 0. */
static int xfrcmd_number(const char *text, int32_t *out)
{
    char *end = NULL;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    /* end equal to text means no number was found; ERANGE means it does not fit a long long. */
    if (end == text || errno == ERANGE) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    /* Signed and unsigned 32-bit values are both accepted and keep their bit pattern: 4294967295
       is stored as -1, while 4294967296 is refused. */
    if (*end != '\0' || v < -2147483648LL || v > 4294967295LL) return 0;
    *out = (int32_t)(uint32_t)(v & 0xFFFFFFFFLL);
    return 1;
}

/* A column of the answer: 0, 36 missing, 37 empty (or, for a number, not one). */
static uint32_t xfrcmd_column(const char *response, const char *begin, const char *end, char *dest, size_t size)
{
    TRC1_FUNCTION();
    if (setValue(response, begin, end, dest, size) != 0) {
        TRC1(TRC1_ERROR, "Column %s missing from the answer", begin);
        return 36;
    }
    if (dest[0] == '\0') {
        TRC1(TRC1_ERROR, "Column %s empty in the answer", begin);
        return 37;
    }
    return 0;
}

/* width is the longest value expected, without the terminator; it must not exceed 15, the room in
   value. */
static uint32_t xfrcmd_number_column(const char *response, const char *begin, const char *end, size_t width,
                                     int32_t *out)
{
    TRC1_FUNCTION();
    char value[16] = {0};
    uint32_t rc = xfrcmd_column(response, begin, end, value, width + 1);
    if (rc != 0) return rc;
    if (!xfrcmd_number(value, out)) {
        TRC1(TRC1_ERROR, "Column %s is no number: <%s>", begin, value);
        return 37;
    }
    return 0;
}

/* Takes ownership of response and frees it on every path. The first failing step decides the code:
   a REQSTATUS of 5 gives 10 with *requestStatus 5, and *commandStatus stays 0 because RESULT is
   then not read. */
uint32_t parseExecuteResult(char *response, int32_t *commandStatus, int32_t *requestStatus, char *respfile)
{
    TRC1_FUNCTION();
    *commandStatus = 0;
    *requestStatus = 0;
    uint32_t rc = checkForRow(response);
    if (rc == 0)
        rc = xfrcmd_number_column(response, "<REQSTATUS dt=\"number\">", "</REQSTATUS>", 10, requestStatus);
    if (rc == 0 && *requestStatus != 0) {
        TRC1(TRC1_ERROR, "Command was not executed.  Request Status <0x%X>", (unsigned)*requestStatus);
        rc = 10;
    }
    if (rc == 0) rc = xfrcmd_number_column(response, "<RESULT>", "</RESULT>", 4, commandStatus);
    /* respfile must hold XFR_RESOLVED_PATH_SIZE bytes, as all of them are cleared. The name is
       read into a local first, so a missing or empty column leaves the caller's buffer untouched. */
    if (rc == 0 && respfile != NULL) {
        char name[769] = {0};
        rc = xfrcmd_column(response, "<RESPFILE>", "</RESPFILE>", name, sizeof name);
        if (rc == 0) {
            memset(respfile, 0, XFR_RESOLVED_PATH_SIZE);
            memcpy(respfile, name, sizeof name);
        }
    }
    free(response);
    return rc;
}

/* Sends a remote-command statement wrapped in its request, under the time-out. */
static uint32_t xfrcmd_send_statement(const _xfr_requeststruct *c, const char *sql, int16_t timeout, char **response)
{
    TRC1_FUNCTION();
    xfrcmd_buf req;
    xfrcmd_buf_init(&req);
    xfrcmd_build_zvget(&req, c, sql, 1);
    /* The final 0 keeps the request from being marked repeatable: it runs a command, where the hub
       queries only read. */
    uint32_t rc = req.failed ? 27 : sendSoapRequest(req.text, c->soapURL, response, timeout, 0);
    xfrcmd_buf_free(&req);
    return rc;
}

/* A nonzero command status is a result, not a failure, and still returns 0. When no answer
   arrives, SQL1_status and commandStatus keep their old values. */
uint32_t doExecuteRequest(_xfr_requeststructexec *ccb)
{
    TRC1_FUNCTION();
    xfrcmd_buf sql;
    xfrcmd_buf_init(&sql);
    uint32_t rc = xfrcmd_build_execute_sql(&sql, ccb);
    if (rc != 0) {
        xfrcmd_buf_free(&sql);
        return rc;
    }
    /* The masked copy is built only when detail tracing is on, and a failure here costs nothing
       but the trace line. */
    if (TRC1_ON(TRC1_DETAIL)) {
        xfrcmd_buf shown;
        xfrcmd_buf_init(&shown);
        if (xfrcmd_execute_sql(&shown, ccb, 1) == 0) TRC1(TRC1_DETAIL, "Execute request: %s", shown.text);
        xfrcmd_buf_free(&shown);
    }
    char *response = NULL;
    rc = xfrcmd_send_statement(&ccb->common, sql.text, ccb->timeout, &response);
    xfrcmd_buf_free(&sql);
    /* A failed exchange is reported as 38. A 27 from building the statement has already returned
       above, and 28 for an offline hub passes unchanged. */
    if (rc == 27) rc = 38;
    if (rc != 0) return rc;
    /* DELETE_RESPFILE lies outside the mask, so the removal request of dustFile does not ask for a
       RESPFILE column. */
    int wantsFile = (ccb->common.options & XFR_OPT_EXEC_RESPFILE_MASK) != 0;
    return parseExecuteResult(response, &ccb->commandStatus, &ccb->SQL1_status,
                              wantsFile ? ccb->resolvedSourceFile : NULL);
}

/* Returns 0 with a nonzero *requestStatus when the hub answered but refused the removal; a nonzero
   return means there was no such status to report. */
uint32_t dustFile(_xfr_requeststructexec *ccb, const char *respfile, int32_t *requestStatus)
{
    TRC1_FUNCTION();
    *requestStatus = 0;
    /* The zeroed block leaves the working directory and key NULL, so they stay out of the
       statement, and makes SQL1_status 0 until an answer sets it. The strings are borrowed from
       ccb, so only the block is freed. */
    _xfr_requeststructexec *del = (_xfr_requeststructexec *)calloc(1, sizeof *del);
    if (del == NULL) return 27;
    const _xfr_requeststruct *c = &ccb->common;
    del->common.requestType = XFR_REQ_EXECUTE;
    del->common.version = 1;
    del->common.length = XFR_CCB_EXEC_LENGTH;
    del->common.options = XFR_OPT_EXEC_DELETE_RESPFILE;
    del->common.soapURL = c->soapURL;
    del->common.MSN = c->MSN;
    del->common.userID = c->userID;
    del->common.password = c->password;
    del->common.runAsUser = c->runAsUser;
    del->common.runAsPassword = c->runAsPassword;
    memcpy(del->common.resolvedThruNode, c->resolvedThruNode, sizeof del->common.resolvedThruNode);
    del->common.resolvedThruNode[sizeof del->common.resolvedThruNode - 1] = '\0';
    del->command = "DELETE_RESPFILE";
    del->sourceFile = respfile;
    del->timeout = 600;
    uint32_t rc = doExecuteRequest(del);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Removal of response file <%s> failed: %u, request status 0x%X", respfile, rc,
             (unsigned)del->SQL1_status);
        /* A nonzero status here can only come from the hub's answer, so the refusal is handed over
           as a status instead of a code. */
        if (del->SQL1_status != 0) {
            *requestStatus = del->SQL1_status;
            rc = 0;
        }
    }
    free(del);
    return rc;
}

uint32_t execute(_xfr_requeststructexec *ccb)
{
    TRC1_FUNCTION();
    uint32_t rc = doExecuteRequest(ccb);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Execute request for <%s> failed: %u, request status 0x%X", ccb->common.MSN, rc,
             (unsigned)ccb->SQL1_status);
        return rc;
    }
    /* Set before the fetch, so a caller can tell a command that ran but whose output could not be
       fetched from one that did not run. */
    ccb->executePerformed = 1;
    uint32_t options = ccb->common.options;
    if ((options & XFR_OPT_EXEC_RESPFILE_MASK) == 0) return 0;
    /* The fetch writes its resolved paths over the name the hub gave: keep it aside. */
    char respfile[XFR_RESOLVED_PATH_SIZE];
    memcpy(respfile, ccb->resolvedSourceFile, sizeof respfile);
    respfile[sizeof respfile - 1] = '\0';
    if (ccb->targetFile && ccb->targetFile[0]) {
        unsigned long fetchOptions = 0;
        /* The execute form has its own overwrite bit, 0x0800, which must be turned into the
           transfer form's 0x04. */
        if (options & XFR_OPT_EXEC_OVERWRITE_LOCAL) fetchOptions |= XFR_OPT_TRANSFER_OVERWRITE;
        if (options & XFR_OPT_EXEC_TEXT) {
            fetchOptions |= XFR_OPT_TRANSFER_TEXT;
            if ((options & (XFR_OPT_TRANSFER_TEXT_ASCII_WINDOWS | XFR_OPT_TRANSFER_TEXT_ASCII_UNIX |
                            XFR_OPT_TRANSFER_TEXT_EBCDIC)) == 0)
                fetchOptions |= XFR_OPT_TRANSFER_TEXT_ASCII_UNIX;
        }
        rc = FetchFileV3(ccb->common.MSN, respfile, ccb->targetFile, fetchOptions, ccb->common.userID,
                         ccb->common.runAsUser, ccb->common.runAsPassword, ccb->resolvedSourceFile,
                         ccb->resolvedTargetFile);
        if (rc != 0) TRC1(TRC1_ERROR, "Fetch of response file <%s> failed: 0x%X", respfile, rc);
    }
    /* Without a sourceFile the caller did not name the response file, so it is removed even when
       REMOVE_RESPFILE is not set. The removal does not change rc, but its request status replaces
       the one in SQL1_status. */
    if (ccb->sourceFile == NULL || ccb->sourceFile[0] == '\0' || (options & XFR_OPT_EXEC_REMOVE_RESPFILE))
        (void)dustFile(ccb, respfile, &ccb->SQL1_status);
    return rc;
}

/* Stores commandStatus only when a numeric RESULT was read; on any failure the old value stays. */
uint32_t doExecuteAction(_xfr_requeststructexec *ccb)
{
    TRC1_FUNCTION();
    xfrcmd_buf work;
    xfrcmd_buf_init(&work);
    /* Must run before the statement is built, because it fills the resolvedThruNode that the AT
       clause reads. */
    uint32_t rc = resolveHbxNode(&work, ccb);
    xfrcmd_buf_free(&work);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Execute Action cannot continue. Unable to resolve Hubrex for msn <%s>",
             ccb->common.MSN ? ccb->common.MSN : "NULL");
        return rc;
    }
    xfrcmd_buf sql;
    xfrcmd_buf_init(&sql);
    rc = xfrcmd_build_action_sql(&sql, ccb);
    if (rc != 0) {
        xfrcmd_buf_free(&sql);
        return rc;
    }
    TRC1(TRC1_DETAIL, "Execute action: %s", sql.text);
    char *response = NULL;
    /* The statement gives the hub 600; sendSoapRequest adds 60 to the 660 here, so the client
       waits 720 seconds and outlasts it. */
    rc = xfrcmd_send_statement(&ccb->common, sql.text, 660, &response);
    xfrcmd_buf_free(&sql);
    if (rc != 0) return rc;
    char value[5] = {0};
    int32_t status = 0;
    rc = setValue(response, "<RESULT>", "</RESULT>", value, sizeof value);
    if (rc == 0 && value[0] == '\0') {
        TRC1(TRC1_ERROR, "RESULT of the execute action is empty");
        rc = 27;
    }
    if (rc == 0 && !xfrcmd_number(value, &status)) {
        TRC1(TRC1_ERROR, "RESULT of the execute action is no number: <%s>", value);
        rc = 27;
    }
    if (rc == 0) ccb->commandStatus = status;
    free(response);
    return rc;
}

/* executePerformed is set only once a usable result came back, so an unreadable answer leaves it
   unset. */
uint32_t executeAction(_xfr_requeststructexec *ccb)
{
    TRC1_FUNCTION();
    uint32_t rc = doExecuteAction(ccb);
    if (rc == 0) ccb->executePerformed = 1;
    return rc;
}
