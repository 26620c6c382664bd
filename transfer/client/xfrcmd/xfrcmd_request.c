/* XFR_Request: the validation of a request control block and the dispatch to the transfer
 * clients, the remote-command table and the trace client. */
#include "xfrcmd_internal.h"

#include "xfr_client.h"
#include "xfrclient.h"
#include "ywn.h"

#include <stddef.h>
#include <string.h>

/* Checks a request control block and hands it to the transfer clients, the remote-command code or
   the trace client. XFR_Request dispatches only after validateCCB returns 0; validateCCB checks
   the common part, gets readiness from validateMSN, then calls the validator for the request type.
   A plain execute action leaves before those last two steps. The block is working state as well as
   input: validation clears outputs, fills in defaults and may change requestType, so dispatch has
   to read it afterwards. Fields beyond the common part are touched here only once the block's
   length has been compared with that of its form. */
_Static_assert(sizeof(_xfr_requeststruct) == XFR_CCB_COMMON_LENGTH, "common part");
/* The validators take a matching length as proof that a cast to the longer form is valid. If a
   structure and its constant drifted apart, that proof would fail, so the build stops instead. */
_Static_assert(sizeof(_xfr_requeststructtransfer) == XFR_CCB_TRANSFER_LENGTH, "transfer form");
_Static_assert(sizeof(_xfr_requeststructexec) == XFR_CCB_EXEC_LENGTH, "execute form");
_Static_assert(sizeof(_xfr_requestTRC1trace) == XFR_CCB_TRACE_LENGTH, "trace form");

/* NULL and empty text both count as not given; the checks that must tell them apart compare with
   NULL directly. */
static int xfrcmd_given(const char *text)
{
    return text != NULL && text[0] != '\0';
}

/* An absent optional text has length 0 and so passes every upper limit. */
static size_t xfrcmd_len(const char *text)
{
    return text ? strlen(text) : 0;
}

/* Returns the code it traces, so a validator can refuse in a single return statement. */
static uint32_t xfrcmd_fail(uint32_t rc, const char *what)
{
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "Request refused (%u): %s", rc, what);
    return rc;
}

/* 1 when a type-4 block is a plain execute action. */
static int xfrcmd_plain_action(const _xfr_requeststructexec *e)
{
    const _xfr_requeststruct *c = &e->common;
    /* The texts are compared with NULL, not tested for content: a block whose targetFile is "" is
       not plain and goes on through the readiness check. */
    return c->options == 0 && e->sourceFile == NULL && e->targetFile == NULL && c->runAsUser == NULL &&
           c->runAsPassword == NULL && e->resourceKey == NULL && e->change_working_directory == NULL;
}

/* Runs before the readiness check because its result decides whether that check is needed at all.
   The length comes first, since executeActionStatus lies beyond the common part. */
static uint32_t preValidateExecuteAction(_xfr_requeststructexec *e)
{
    if (e->common.length != XFR_CCB_EXEC_LENGTH) return xfrcmd_fail(3, "execute action length");
    if (e->common.version != 1) return xfrcmd_fail(2, "execute action version");
    e->executeActionStatus = xfrcmd_plain_action(e) ? 1 : 0;
    return 0;
}

static uint32_t validateFileTransfer(_xfr_requeststructtransfer *t)
{
    _xfr_requeststruct *c = &t->common;
    if (c->length != XFR_CCB_TRANSFER_LENGTH) return xfrcmd_fail(3, "transfer length");
    if (c->version != 1) return xfrcmd_fail(2, "transfer version");
    if (c->options & XFR_OPT_TRANSFER_DELETE) return xfrcmd_fail(7, "delete after fetch");
    if (c->options & XFR_OPT_TRANSFER_APPEND) return xfrcmd_fail(7, "append");
    /* Text without a named format gets the ASCII Unix one. The default is written into the
       caller's block, which is where fileTransfer later picks the options up. */
    if (c->options & XFR_OPT_TRANSFER_TEXT) {
        if ((c->options & (XFR_OPT_TRANSFER_TEXT_ASCII_WINDOWS | XFR_OPT_TRANSFER_TEXT_ASCII_UNIX |
                           XFR_OPT_TRANSFER_TEXT_EBCDIC)) == 0)
            c->options |= XFR_OPT_TRANSFER_TEXT_ASCII_UNIX;
    } else if ((int32_t)c->options > 127) {
        return xfrcmd_fail(7, "transfer options");
    }
    memset(t->resolvedSourceFile, 0, sizeof t->resolvedSourceFile);
    memset(t->resolvedTargetFile, 0, sizeof t->resolvedTargetFile);
    if (!xfrcmd_given(t->sourceFile)) return xfrcmd_fail(13, "no source file");
    /* Only the path on the remote side is limited: the source of a fetch, the target of a push.
       Exactly 4095 characters still pass. */
    if (c->requestType == XFR_REQ_FETCH && strlen(t->sourceFile) > 4095) return xfrcmd_fail(19, "source too long");
    if (!xfrcmd_given(t->targetFile)) return xfrcmd_fail(14, "no target file");
    if (c->requestType == XFR_REQ_PUSH && strlen(t->targetFile) > 4095) return xfrcmd_fail(20, "target too long");
    return 0;
}

static uint32_t validateRunRemote(_xfr_requeststructexec *e)
{
    _xfr_requeststruct *c = &e->common;
    if (c->length != XFR_CCB_EXEC_LENGTH) return xfrcmd_fail(3, "execute length");
    if (c->version != 1) return xfrcmd_fail(2, "execute version");
    /* Results of an earlier use of the block are cleared before the field checks, so a request
       refused below does not hand them back as its own. */
    e->SQL1_status = e->commandStatus = 0;
    e->executePerformed = 0;
    memset(e->resolvedSourceFile, 0, sizeof e->resolvedSourceFile);
    memset(e->resolvedTargetFile, 0, sizeof e->resolvedTargetFile);
    if (!xfrcmd_given(e->command)) return xfrcmd_fail(15, "no command");
    /* Counts the command as given. escapeCommand counts again with doubled quotes included, so a
       command that passes here can still end in 21 when the statement is built. */
    if (strlen(e->command) > 2048) return xfrcmd_fail(21, "command too long");
    if (xfrcmd_len(e->resourceKey) > 32) return xfrcmd_fail(32, "resource key too long");
    if (xfrcmd_len(e->change_working_directory) > 768) return xfrcmd_fail(22, "working directory too long");
    if ((int32_t)c->options > 0x7F03) return xfrcmd_fail(7, "execute options");
    /* Zero stands for no choice by the caller and becomes 600 in the block itself. */
    if (e->timeout == 0) e->timeout = 600;
    if (xfrcmd_given(e->sourceFile) && strlen(e->sourceFile) > 767) return xfrcmd_fail(19, "response file too long");
    /* The local output file is optional. When named, it is resolved before anything runs remotely,
       and the status of LocalFileValidV3 becomes the result of the request. */
    if (xfrcmd_given(e->targetFile)) {
        uint32_t st = LocalFileValidV3(e->targetFile, e->resolvedTargetFile, c->runAsUser,
                                       (c->options & XFR_OPT_EXEC_OVERWRITE_LOCAL) ? 1 : 0);
        if (st != 0) return xfrcmd_fail(st, "local output file");
    }
    return 0;
}

/* Reached only by an action whose readiness ended in 6, 23, 24 or 25; preValidateExecuteAction has
   already checked length and version. executeActionStatus holds that readiness code by now, so it
   is left out of the clearing here. */
static uint32_t validateExecuteAction(_xfr_requeststructexec *e)
{
    memset(e->resolvedSourceFile, 0, sizeof e->resolvedSourceFile);
    memset(e->resolvedTargetFile, 0, sizeof e->resolvedTargetFile);
    if (!xfrcmd_given(e->command)) return xfrcmd_fail(15, "no command");
    if (strlen(e->command) > 256) return xfrcmd_fail(21, "action command too long");
    if (e->timeout == 0) e->timeout = 600;
    e->executePerformed = 0;
    e->commandStatus = e->SQL1_status = 0;
    return 0;
}

static uint32_t validateTraceRequest(_xfr_requestTRC1trace *t)
{
    /* The trace form's fields lie beyond the common part: a shorter block has none. */
    if (t->common.length != XFR_CCB_TRACE_LENGTH) return xfrcmd_fail(3, "trace length");
    if (t->common.version != 1) return xfrcmd_fail(2, "trace version");
    if (!xfrcmd_given(t->varName)) return xfrcmd_fail(41, "no trace variable");
    memset(t->currValue, 0, sizeof t->currValue);
    /* Only setting needs a new value, and a restore does without one; listing never gets this
       refusal. */
    if (t->common.requestType == XFR_REQ_SET_TRACE && !xfrcmd_given(t->newValue) &&
        (t->common.options & XFR_OPT_TRACE_RESTORE) == 0)
        return xfrcmd_fail(42, "no new value");
    return 0;
}

uint32_t validateCCB(_xfr_requeststruct *c)
{
    TRC1_FUNCTION();
    if (c == NULL) return xfrcmd_fail(12, "no control block");
    if (c->length <= XFR_CCB_COMMON_LENGTH) return xfrcmd_fail(3, "length");
    TRC1(TRC1_DETAIL, "type %u version %d length %u options 0x%X MSN <%s> user <%s>", c->requestType, c->version,
         c->length, c->options, c->MSN ? c->MSN : "NULL", c->userID ? c->userID : "NULL");
    int exec = c->requestType == XFR_REQ_EXECUTE || c->requestType == XFR_REQ_ACTION;
    if (exec) {
        /* Clears the outputs ahead of the refusals below, but only in a block proven to have these
           fields. With another length the writes could land outside the caller's memory. */
        if (c->length == XFR_CCB_EXEC_LENGTH && c->version == 1) {
            _xfr_requeststructexec *e = (_xfr_requeststructexec *)c;
            e->commandStatus = e->SQL1_status = e->executeActionStatus = 0;
            e->executePerformed = 0;
        } else {
            TRC1(TRC1_DETAIL, "Execute block of length %u version %d: outputs not cleared", c->length, c->version);
        }
    }
    if (!xfrcmd_given(c->userID)) return xfrcmd_fail(8, "no user id");
    if (strlen(c->userID) > 49) return xfrcmd_fail(31, "user id too long");
    /* The caller's block is changed: from here on the password is never NULL, and an empty one is
       accepted. */
    if (c->password == NULL) c->password = "";
    if (strlen(c->password) > 49) return xfrcmd_fail(30, "password too long");
    if (!xfrcmd_given(c->soapURL)) return xfrcmd_fail(26, "no SOAP URL");
    if (c->requestType == XFR_REQ_ACTION) {
        _xfr_requeststructexec *e = (_xfr_requeststructexec *)c;
        uint32_t rc = preValidateExecuteAction(e);
        if (rc != 0) return rc;
        /* A plain action needs no readiness check. Its type stays XFR_REQ_ACTION, so XFR_Request
           passes it to executeAction. */
        if (e->executeActionStatus == 1) return 0;
    }
    /* User and password must come as a pair. Only NULL counts as absent: an empty password with a
       user passes, while an empty user with a NULL password gets 9. */
    if (c->runAsPassword != NULL && c->runAsUser == NULL) return xfrcmd_fail(8, "run-as password without user");
    if (c->runAsUser != NULL && c->runAsPassword == NULL) return xfrcmd_fail(9, "run-as user without password");
    if (xfrcmd_len(c->runAsUser) > 64) return xfrcmd_fail(33, "run-as user too long");
    if (xfrcmd_len(c->runAsPassword) > 128) return xfrcmd_fail(34, "run-as password too long");
    uint32_t r = validateMSN(c);
    if (c->requestType == XFR_REQ_ACTION) {
        _xfr_requeststructexec *e = (_xfr_requeststructexec *)c;
        /* An action that is not plain is upgraded when the node is ready: with the type rewritten,
           both the switch below and the one in XFR_Request treat it as an execute command. On 6,
           23, 24 or 25 it stays an action and keeps the code in executeActionStatus; other codes
           refuse it. */
        if (r == 0) {
            c->requestType = XFR_REQ_EXECUTE;
        } else if (r == 6 || r == 23 || r == 24 || r == 25) {
            TRC1(TRC1_STATE, "Readiness %u: the action runs as a plain execute action", r);
            e->executeActionStatus = (int32_t)r;
            r = 0;
        }
    } else if (c->requestType == XFR_REQ_SET_TRACE || c->requestType == XFR_REQ_LIST_TRACE) {
        /* Readiness 4 is forgiven when the trace goes to the hub or to the thru node itself, for
           example MSN "*HUB" with a thruNode given. The length is tested first because thruNode
           exists only in the trace form. */
        if (r == 4 && c->length == XFR_CCB_TRACE_LENGTH) {
            const _xfr_requestTRC1trace *t = (const _xfr_requestTRC1trace *)c;
            if (xfrcmd_given(c->MSN) && xfrcmd_given(t->thruNode) &&
                (strcmp(c->MSN, "*HUB") == 0 || strcmp(c->MSN, t->thruNode) == 0))
                r = 0;
        }
    }
    if (r != 0) return xfrcmd_fail(r, "readiness");
    switch (c->requestType) {
    case XFR_REQ_FETCH:
    case XFR_REQ_PUSH: return validateFileTransfer((_xfr_requeststructtransfer *)c);
    case XFR_REQ_EXECUTE: return validateRunRemote((_xfr_requeststructexec *)c);
    case XFR_REQ_ACTION: return validateExecuteAction((_xfr_requeststructexec *)c);
    case XFR_REQ_SET_TRACE:
    case XFR_REQ_LIST_TRACE: return validateTraceRequest((_xfr_requestTRC1trace *)c);
    default: return xfrcmd_fail(1, "request type");
    }
}

/* Both clients take the remote path before the local one, so a push passes target then source. The
   resolved paths keep the order source, target in both calls. */
static uint32_t fileTransfer(_xfr_requeststructtransfer *t)
{
    TRC1_FUNCTION();
    _xfr_requeststruct *c = &t->common;
    uint32_t st;
    if (c->requestType == XFR_REQ_FETCH)
        st = FetchFileV3(c->MSN, t->sourceFile, t->targetFile, c->options, c->userID, c->runAsUser, c->runAsPassword,
                         t->resolvedSourceFile, t->resolvedTargetFile);
    else
        st = PushFileV3(c->MSN, t->targetFile, t->sourceFile, c->options, c->userID, c->runAsUser, c->runAsPassword,
                        t->resolvedSourceFile, t->resolvedTargetFile);
    if (st != 0) TRC1(TRC1_ERROR, "Transfer of <%s> to <%s> failed: 0x%X", t->sourceFile, t->targetFile, st);
    return st;
}

static uint32_t traceRequest(_xfr_requestTRC1trace *t)
{
    TRC1_FUNCTION();
    _xfr_requeststruct *c = &t->common;
    uint32_t st;
    if (c->requestType == XFR_REQ_SET_TRACE)
        st = AssignDiagRequest(c->userID, c->options, t->varName, t->newValue, t->description, c->MSN, t->thruNode,
                               NULL);
    else
        st = ShowDiagRequest(c->userID, c->options, t->varName, t->currValue, c->MSN, t->thruNode);
    if (st != 0) TRC1(TRC1_ERROR, "Trace request for <%s> failed: 0x%X", t->varName, st);
    return st;
}

uint32_t XFR_Request(void *block)
{
    TRC1_FUNCTION();
    _xfr_requeststruct *ccb = (_xfr_requeststruct *)block;
    /* Either variable is enough. This comes before the block is looked at, so a NULL block gets 11
       rather than 12 when neither is set. */
    if (SVC1_GetEnv("ZV_HBXLIST", NULL) == NULL && SVC1_GetEnv("XFR_HBXHOST", NULL) == NULL)
        return xfrcmd_fail(11, "neither ZV_HBXLIST nor XFR_HBXHOST is set");
    uint32_t rc = validateCCB(ccb);
    if (rc != 0) return rc;
    /* The type is read after validation on purpose: an action may have become an execute command
       by now. */
    switch (ccb->requestType) {
    case XFR_REQ_FETCH:
    case XFR_REQ_PUSH: return fileTransfer((_xfr_requeststructtransfer *)ccb);
    case XFR_REQ_EXECUTE: return execute((_xfr_requeststructexec *)ccb);
    case XFR_REQ_ACTION: return executeAction((_xfr_requeststructexec *)ccb);
    case XFR_REQ_SET_TRACE:
    case XFR_REQ_LIST_TRACE: return traceRequest((_xfr_requestTRC1trace *)ccb);
    /* validateCCB refuses unknown types with the same code 1. */
    default: return 1;
    }
}
