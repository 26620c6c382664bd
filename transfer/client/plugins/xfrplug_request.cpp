// The request functions of the transfer plug-ins: a request control block of XFR_Request
// filled on the stack from the options and the host's login, the results copied back, and the
// conversion of the result into the plug-in's message number and result.
#include "xfrplug.h"

#include "xfrcmd.h"
#include "ywn.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The hub's SOAP URL of the host's login.
void soapUrl(char (&url)[512], const subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    const char *prefix = params && params->urlPrefix ? params->urlPrefix : "";
    const char *host = params && params->hostName ? params->hostName : "";
    const char *port = params && params->port ? params->port : "";
    int n = std::snprintf(url, sizeof url, "%s%s:%s///hbx/soap", prefix, host, port);
    // The array is passed by reference so that sizeof gives 512 and not the size of a pointer.
    // From 512 characters on the URL loses its tail, which is traced, and the request goes on with
    // the cut URL.
    if (n >= static_cast<int>(sizeof url)) TRC1(TRC1_ERROR, "SOAP URL of %d characters cut", n);
}

// Fills the part that the transfer, execute and trace blocks share. It stores pointers and copies
// no text, so the URL, names and passwords must stay valid until XFR_Request returns; the callers
// keep the URL in their own stack frame for that. The length must be the constant that belongs to
// the kind of block.
void fillCommon(_xfr_requeststruct &c, int type, uint16_t length, unsigned int options, const char *url,
                const char *msn, const subcmd_soap_request_params *params, const char *runAsUser,
                const char *runAsPassword)
{
    c.requestType = static_cast<uint16_t>(type);
    c.version = 1;
    c.length = length;
    c.options = options;
    c.soapURL = url;
    c.MSN = msn;
    // Without login parameters the user and password stay null, and the request is still made.
    c.userID = params ? params->userId : nullptr;
    c.password = params ? params->password : nullptr;
    c.runAsUser = runAsUser;
    c.runAsPassword = runAsPassword;
}

// The block's contents as the traces show them: never a password.
void traceExec(const _xfr_requeststructexec &e)
{
    TRC1_FUNCTION();
    // Each text that may be null is replaced by "", since a null for %s is undefined. A new
    // password field must stay out of this list.
    TRC1(TRC1_DETAIL,
         "request type %u version %d length %u msn <%s> user <%s> options 0x%X source <%s> target <%s> command <%s> "
         "cwd <%s> run-as <%s> timeout %d key <%s>",
         e.common.requestType, e.common.version, e.common.length, e.common.MSN ? e.common.MSN : "",
         e.common.userID ? e.common.userID : "", e.common.options, e.sourceFile ? e.sourceFile : "",
         e.targetFile ? e.targetFile : "", e.command ? e.command : "",
         e.change_working_directory ? e.change_working_directory : "",
         e.common.runAsUser ? e.common.runAsUser : "", e.timeout, e.resourceKey ? e.resourceKey : "");
}

// Copies the full fixed size whatever the text's length, so a caller's buffer must hold
// XFR_RESOLVED_PATH_SIZE bytes, or be null when the path is not wanted. The last byte is forced to
// the end of text, which costs a path of full length its last character.
void copyResolved(char *to, const char *from)
{
    if (to == nullptr) return;
    std::memcpy(to, from, XFR_RESOLVED_PATH_SIZE);
    to[XFR_RESOLVED_PATH_SIZE - 1] = '\0';
}

// The common path of XFRExecuteRequest and XFRExecuteActionRequest, which differ in the request
// type and in whether the action status is handed back. The result is XFR_Request's own number;
// convertXFRErrCode makes a message of it.
unsigned int executeRequest(int type, const char *msn, const char *command, const char *workingDir,
                            unsigned int options, subcmd_soap_request_params *params, const char *runAsUser,
                            const char *runAsPassword, const char *localFile, const char *remoteFile,
                            char *resolvedSource, char *resolvedTarget, int timeout, const char *resourceKey,
                            unsigned int *sql1Status, unsigned int *commandStatus, unsigned int *actionStatus,
                            unsigned int *executePerformed)
{
    TRC1_FUNCTION();
    char url[512];
    soapUrl(url, params);
    _xfr_requeststructexec e;
    // The results are read below whatever XFR_Request returns. Zeroed beforehand, a field that the
    // call leaves alone reads as 0 or as an empty path instead of stack remains.
    std::memset(&e, 0, sizeof e);
    fillCommon(e.common, type, XFR_CCB_EXEC_LENGTH, options, url, msn, params, runAsUser, runAsPassword);
    e.command = command;
    e.change_working_directory = workingDir;
    // The block takes a short, so the time-out is brought into range here, even for callers that
    // did not use xfrplugReadTimeout.
    e.timeout = xfrplugTimeout(timeout);
    e.resourceKey = resourceKey;
    // The output file is described as a transfer back: the remote file is the source and the local
    // file the target, the reverse of the parameter order.
    e.sourceFile = remoteFile;
    e.targetFile = localFile;
    traceExec(e);
    unsigned int rc = XFR_Request(&e);
    TRC1(TRC1_DETAIL, "XFR_Request: %u (0x%X), request status 0x%X, command status %u, performed %d", rc, rc,
         static_cast<unsigned>(e.SQL1_status), static_cast<unsigned>(e.commandStatus), e.executePerformed);
    // Each result pointer may be null, which means the caller does not want that value. The values
    // are stored on failure too, so the return code has to be looked at first.
    if (sql1Status) *sql1Status = static_cast<unsigned int>(e.SQL1_status);
    if (commandStatus) *commandStatus = static_cast<unsigned int>(e.commandStatus);
    if (actionStatus) *actionStatus = static_cast<unsigned int>(e.executeActionStatus);
    if (executePerformed) *executePerformed = static_cast<unsigned int>(static_cast<int>(e.executePerformed));
    // Copied on failure as well, because messages such as 105, 201 and 202 name the resolved path.
    copyResolved(resolvedSource, e.resolvedSourceFile);
    copyResolved(resolvedTarget, e.resolvedTargetFile);
    return rc;
}

struct Conversion {
    // Both ends are included, and a single result has from equal to to. The type is unsigned
    // because results such as 0xF11E0001 do not fit a positive int.
    unsigned int from, to; // a range of request results
    // The message is the number for constructErrorMsg or constructTraceErrorMsg, the result is
    // what the plug-in returns. The row {36, 38, 38, XFRPLUG_RC_INTERNAL} turns 36, 37 and 38
    // alike into message 38. No two ranges overlap, so the order of the rows is free; a new row
    // must keep that, as the first match wins.
    int message, result;
};

// Request results to messages and plug-in results.
const Conversion kConversions[] = {
    {0, 0, 0, XFRPLUG_RC_OK},
    {36, 38, 38, XFRPLUG_RC_INTERNAL},
    {40, 40, 40, XFRPLUG_RC_INVALID},
    {41, 41, 41, XFRPLUG_RC_INVALID},
    {42, 42, 42, XFRPLUG_RC_INVALID},
    {49, 49, 49, XFRPLUG_RC_INVALID},
    {1, 3, 100, XFRPLUG_RC_INTERNAL},
    {7, 9, 100, XFRPLUG_RC_INTERNAL},
    {11, 18, 100, XFRPLUG_RC_INTERNAL},
    {26, 27, 100, XFRPLUG_RC_INTERNAL},
    {29, 35, 100, XFRPLUG_RC_INTERNAL},
    {0xF11E0001, 0xF11E0001, 100, XFRPLUG_RC_INTERNAL},
    {0xF11E0006, 0xF11E0006, 100, XFRPLUG_RC_INTERNAL},
    // The source shrank while it was fetched: said as such, not as a malformed request.
    {0xF11E0007, 0xF11E0007, 207, XFRPLUG_RC_INTERNAL},
    {0xF11E0009, 0xF11E000B, 100, XFRPLUG_RC_INTERNAL},
    {0xF11E0010, 0xF11E0010, 100, XFRPLUG_RC_INTERNAL},
    {0xF11E0012, 0xF11E0012, 100, XFRPLUG_RC_INTERNAL},
    {0x1C010003, 0x1C010003, 100, XFRPLUG_RC_INTERNAL},
    // The runtime's other communication statuses (a lost connection, a refused or failed TLS
    // set-up, a malformed frame): the remote call failed; a server that took no connection in
    // time is busy.
    {0x1C010001, 0x1C010002, 107, XFRPLUG_RC_UNSUPPORTED},
    {0x1C010004, 0x1C01000C, 107, XFRPLUG_RC_UNSUPPORTED},
    {0x1C01000D, 0x1C01000D, 111, XFRPLUG_RC_INTERNAL},
    {4, 4, 101, XFRPLUG_RC_INVALID},
    {5, 5, 102, XFRPLUG_RC_REFUSED},
    {6, 6, 103, XFRPLUG_RC_UNSUPPORTED},
    {0xF11E0016, 0xF11E0016, 104, XFRPLUG_RC_INVALID},
    {0xF11E0017, 0xF11E0017, 105, XFRPLUG_RC_INVALID},
    {0xF11E0018, 0xF11E0018, 106, XFRPLUG_RC_INVALID},
    {0xF11E0013, 0xF11E0013, 107, XFRPLUG_RC_UNSUPPORTED},
    {0xF11E0002, 0xF11E0002, 108, XFRPLUG_RC_INVALID},
    {0xF11E0003, 0xF11E0003, 109, XFRPLUG_RC_INVALID},
    {0xF11E0008, 0xF11E0008, 110, XFRPLUG_RC_INTERNAL},
    {0xF11E0014, 0xF11E0014, 111, XFRPLUG_RC_INTERNAL},
    {0xF11E0015, 0xF11E0015, 112, XFRPLUG_RC_NO_HUB},
    {19, 19, 119, XFRPLUG_RC_INVALID},
    {20, 20, 120, XFRPLUG_RC_INVALID},
    {21, 21, 121, XFRPLUG_RC_INVALID},
    {22, 22, 122, XFRPLUG_RC_INVALID},
    {23, 23, 123, XFRPLUG_RC_REFUSED},
    {24, 24, 124, XFRPLUG_RC_REFUSED},
    {25, 25, 125, XFRPLUG_RC_REFUSED},
    {28, 28, 128, XFRPLUG_RC_NO_HUB},
    {0xF11E0004, 0xF11E0004, 201, XFRPLUG_RC_INVALID},
    {0xF11E0005, 0xF11E0005, 202, XFRPLUG_RC_INVALID},
    {0xF11E0011, 0xF11E0011, 203, XFRPLUG_RC_INTERNAL},
    {0xF11E0032, 0xF11E0032, 232, XFRPLUG_RC_INVALID},
    {0xF11E0033, 0xF11E0033, 233, XFRPLUG_RC_INVALID},
    {0xF11E0034, 0xF11E0034, 234, XFRPLUG_RC_REFUSED},
    {0xF11E0035, 0xF11E0035, 235, XFRPLUG_RC_INVALID},
    {0xF11E0041, 0xF11E0041, 241, XFRPLUG_RC_UNSUPPORTED},
    {0xF11E0042, 0xF11E0042, 242, XFRPLUG_RC_UNSUPPORTED},
    {0xF11E0043, 0xF11E0043, 243, XFRPLUG_RC_INVALID},
    {0xF11E0044, 0xF11E0044, 244, XFRPLUG_RC_INTERNAL},
    {0xF11E0045, 0xF11E0045, 245, XFRPLUG_RC_WARNING},
    {0xF11E0051, 0xF11E0051, 251, XFRPLUG_RC_UNSUPPORTED},
    {0xF11E0052, 0xF11E0052, 252, XFRPLUG_RC_UNSUPPORTED},
    {10, 10, 400, XFRPLUG_RC_REFUSED},
};

} // namespace

extern "C" {

// Brings a time-out into the range 0 to XFRPLUG_MAX_TIMEOUT, which must itself fit a short. A
// negative value becomes 0 without a trace, one too large becomes the limit with a trace.
short xfrplugTimeout(int seconds)
{
    TRC1_FUNCTION();
    if (seconds < 0) return 0;
    if (seconds > XFRPLUG_MAX_TIMEOUT) {
        TRC1(TRC1_ERROR, "time-out %d s beyond %d s: %d s sent", seconds, XFRPLUG_MAX_TIMEOUT, XFRPLUG_MAX_TIMEOUT);
        return XFRPLUG_MAX_TIMEOUT;
    }
    return static_cast<short>(seconds);
}

// Reads a number the way atoi does, but with a limit: blanks, one sign, then digits up to the
// first other character. " +30s" gives 30, "-5" gives 0, and a text without digits or a null gives
// 0.
int xfrplugReadTimeout(const char *text)
{
    TRC1_FUNCTION();
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long value = 0;
    // Remembers that the limit was passed, since value alone then looks like a time-out of exactly
    // the limit.
    bool beyond = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping after each digit keeps the next multiplication small, so a text of very many
        // digits cannot overflow value. Once at the limit, further digits leave it there.
        if (value > XFRPLUG_MAX_TIMEOUT) beyond = true, value = XFRPLUG_MAX_TIMEOUT;
    }
    // Stands before the trace, so a large negative number is read as 0 and not reported as beyond
    // the limit.
    if (negative) return 0;
    if (beyond) TRC1(TRC1_ERROR, "time-out <%s> beyond %d s: read as %d", text, XFRPLUG_MAX_TIMEOUT, XFRPLUG_MAX_TIMEOUT);
    return static_cast<int>(value);
}

void fillTransferOptions(unsigned int *options, bool textMode, bool overwrite)
{
    *options = (textMode ? XFR_OPT_TRANSFER_TEXT : 0u) | (overwrite ? XFR_OPT_TRANSFER_OVERWRITE : 0u);
}

// Sends one file transfer of either direction; XFRFetchFile and XFRPushFile choose the request
// type and build the options. The two resolved buffers may be null, otherwise each needs
// XFR_RESOLVED_PATH_SIZE bytes.
unsigned int XFRTransferFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                             char *resolvedTarget, int requestType, unsigned int options,
                             subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword)
{
    TRC1_FUNCTION();
    char url[512];
    soapUrl(url, params);
    _xfr_requeststructtransfer t;
    // Leaves the resolved paths empty when the request fails before it fills them, as they are
    // copied out in any case.
    std::memset(&t, 0, sizeof t);
    fillCommon(t.common, requestType, XFR_CCB_TRANSFER_LENGTH, options, url, msn, params, runAsUser, runAsPassword);
    t.sourceFile = source;
    t.targetFile = target;
    TRC1(TRC1_DETAIL, "request type %d version 1 length %u msn <%s> user <%s> options 0x%X source <%s> target <%s>",
         requestType, t.common.length, msn ? msn : "", t.common.userID ? t.common.userID : "", options,
         source ? source : "", target ? target : "");
    unsigned int rc = XFR_Request(&t);
    TRC1(TRC1_DETAIL, "XFR_Request: %u (0x%X)", rc, rc);
    // Done before the result is judged: messages 201 and 207 show the resolved source, 105 and 202
    // the resolved target.
    copyResolved(resolvedSource, t.resolvedSourceFile);
    copyResolved(resolvedTarget, t.resolvedTargetFile);
    return rc;
}

unsigned int XFRFetchFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                          char *resolvedTarget, bool textMode, bool overwrite, subcmd_soap_request_params *params,
                          const char *runAsUser, const char *runAsPassword)
{
    // The options are built from the two switches alone; fillTransferOptions assigns the word and
    // keeps no earlier bit. Other options need a direct call of XFRTransferFile.
    unsigned int options = 0;
    fillTransferOptions(&options, textMode, overwrite);
    return XFRTransferFile(msn, source, target, resolvedSource, resolvedTarget, XFR_REQ_FETCH, options, params,
                           runAsUser, runAsPassword);
}

unsigned int XFRPushFile(const char *msn, const char *source, const char *target, char *resolvedSource,
                         char *resolvedTarget, bool textMode, bool overwrite, subcmd_soap_request_params *params,
                         const char *runAsUser, const char *runAsPassword)
{
    // Differs from XFRFetchFile in the request type only; source and target keep their places in
    // the block.
    unsigned int options = 0;
    fillTransferOptions(&options, textMode, overwrite);
    return XFRTransferFile(msn, source, target, resolvedSource, resolvedTarget, XFR_REQ_PUSH, options, params,
                           runAsUser, runAsPassword);
}

// Turns the switches of an execute request into its option word. The action flag sets no bit of
// its own, it only decides whether text mode may be left out.
unsigned int xfrplugExecuteOptions(bool stdOut, bool stdErr, bool returnCode, bool layout, bool overwriteRemote,
                                   bool overwriteLocal, bool action)
{
    unsigned int options = 0;
    if (stdOut) options |= XFR_OPT_EXEC_STDOUT;
    if (stdErr) options |= XFR_OPT_EXEC_STDERR;
    if (returnCode) options |= XFR_OPT_EXEC_RETCODE;
    // One switch sets two bits, the command text and the separator, so the callers cannot ask for
    // one without the other.
    if (layout) options |= XFR_OPT_EXEC_COMMAND_TEXT | XFR_OPT_EXEC_SEPARATOR;
    if (overwriteRemote) options |= XFR_OPT_EXEC_OVERWRITE_REMOTE;
    if (overwriteLocal) options |= XFR_OPT_EXEC_OVERWRITE_LOCAL;
    // Text mode is left out only for an action that asks for no output, error output or return
    // code. An action with layout alone goes without it, one with returnCode gets it, and a plain
    // command has it in every case.
    if (!action || stdOut || stdErr || returnCode) options |= XFR_OPT_EXEC_TEXT;
    return options;
}

// Takes a ready option word and the run-as login. The null passed on stands for the action status,
// which a plain execute request does not hand back.
unsigned int XFRExecuteRequest(const char *msn, const char *command, const char *workingDir, unsigned int options,
                               subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword,
                               const char *localFile, const char *remoteFile, char *resolvedSource,
                               char *resolvedTarget, int timeout, const char *resourceKey, unsigned int *sql1Status,
                               unsigned int *commandStatus, unsigned int *executePerformed)
{
    TRC1_FUNCTION();
    return executeRequest(XFR_REQ_EXECUTE, msn, command, workingDir, options, params, runAsUser, runAsPassword,
                          localFile, remoteFile, resolvedSource, resolvedTarget, timeout, resourceKey, sql1Status,
                          commandStatus, nullptr, executePerformed);
}

// The short form of XFRExecuteRequest: it builds the option word from the switches and sends no
// run-as login. A caller that needs one calls XFRExecuteRequest with xfrplugExecuteOptions itself.
unsigned int XFRRunRemote(const char *msn, const char *command, const char *workingDir,
                          subcmd_soap_request_params *params, bool stdOut, bool stdErr, bool returnCode, bool layout,
                          bool overwriteRemote, bool overwriteLocal, const char *localFile, const char *remoteFile,
                          char *resolvedSource, char *resolvedTarget, int timeout, const char *resourceKey,
                          unsigned int *sql1Status, unsigned int *commandStatus, unsigned int *executePerformed)
{
    TRC1_FUNCTION();
    unsigned int options =
        xfrplugExecuteOptions(stdOut, stdErr, returnCode, layout, overwriteRemote, overwriteLocal, false);
    return XFRExecuteRequest(msn, command, workingDir, options, params, nullptr, nullptr, localFile, remoteFile,
                             resolvedSource, resolvedTarget, timeout, resourceKey, sql1Status, commandStatus,
                             executePerformed);
}

// The action counterpart of XFRExecuteRequest. The command status and the action status are
// separate results, so a caller may ask for either or both.
unsigned int XFRExecuteActionRequest(const char *msn, const char *command, const char *workingDir,
                                     unsigned int options, subcmd_soap_request_params *params,
                                     const char *runAsUser, const char *runAsPassword, const char *localFile,
                                     const char *remoteFile, char *resolvedSource, char *resolvedTarget,
                                     int timeout, const char *resourceKey, unsigned int *sql1Status,
                                     unsigned int *commandStatus, unsigned int *actionStatus,
                                     unsigned int *executePerformed)
{
    TRC1_FUNCTION();
    return executeRequest(XFR_REQ_ACTION, msn, command, workingDir, options, params, runAsUser, runAsPassword,
                          localFile, remoteFile, resolvedSource, resolvedTarget, timeout, resourceKey, sql1Status,
                          commandStatus, actionStatus, executePerformed);
}

// Passes true for the action flag, unlike XFRRunRemote, so text mode depends on the output
// switches; no run-as login is sent here either.
unsigned int XFRExecuteActionCommand(const char *msn, const char *command, const char *workingDir,
                                     subcmd_soap_request_params *params, bool stdOut, bool stdErr, bool returnCode,
                                     bool layout, bool overwriteRemote, bool overwriteLocal, const char *localFile,
                                     const char *remoteFile, char *resolvedSource, char *resolvedTarget, int timeout,
                                     const char *resourceKey, unsigned int *sql1Status, unsigned int *commandStatus,
                                     unsigned int *actionStatus, unsigned int *executePerformed)
{
    TRC1_FUNCTION();
    unsigned int options =
        xfrplugExecuteOptions(stdOut, stdErr, returnCode, layout, overwriteRemote, overwriteLocal, true);
    return XFRExecuteActionRequest(msn, command, workingDir, options, params, nullptr, nullptr, localFile, remoteFile,
                                   resolvedSource, resolvedTarget, timeout, resourceKey, sql1Status, commandStatus,
                                   actionStatus, executePerformed);
}

// Reads one trace property. On success the value goes to the caller's buffer; on failure the
// buffer is left as it was, so constructTraceErrorMsg must be guided by the converted result and
// not by the text.
unsigned int XFRShowDiag(const char *msn, const char *varName, char *value, int capacity, unsigned int options,
                         subcmd_soap_request_params *params, const char *runAsUser, const char *runAsPassword)
{
    TRC1_FUNCTION();
    char url[512];
    soapUrl(url, params);
    _xfr_requestTRC1trace t;
    std::memset(&t, 0, sizeof t);
    fillCommon(t.common, XFR_REQ_LIST_TRACE, XFR_CCB_TRACE_LENGTH, options, url, msn, params, runAsUser,
               runAsPassword);
    t.varName = varName;
    // An SVC1_Match result of 0 is the hit. Only then is the node set as the one to go through;
    // otherwise thruNode keeps the null of the memset.
    if (msn != nullptr && SVC1_Match(msn, "*HUB", 4) == 0) t.thruNode = msn;
    TRC1(TRC1_DETAIL, "list request msn <%s> property <%s> user <%s> options 0x%X", msn ? msn : "",
         varName ? varName : "", t.common.userID ? t.common.userID : "", options);
    unsigned int rc = XFR_Request(&t);
    // Only the characters are copied, without an end of text, so the caller must hand in a zeroed
    // buffer and a capacity that leaves one byte over. A value longer than capacity is cut.
    if (rc == 0 && value != nullptr && capacity > 0) {
        // The length is bounded by the field's size, so a value that fills the field completely
        // needs no end of text. An empty value is handed out as one blank.
        size_t n = strnlen(t.currValue, sizeof t.currValue);
        if (n == 0)
            value[0] = ' ';
        else
            std::memcpy(value, t.currValue, n < static_cast<size_t>(capacity) ? n : static_cast<size_t>(capacity));
    } else if (rc != 0) {
        TRC1(TRC1_ERROR, "list request of <%s> on <%s>: %u (0x%X)", varName ? varName : "", msn ? msn : "", rc, rc);
    }
    return rc;
}

// Sets one trace property. It shares the block type and length with XFRShowDiag; the request type
// and the two extra texts make the difference, and nothing is read back but the result.
unsigned int XFRAssignDiag(const char *msn, const char *varName, const char *newValue, const char *description,
                           unsigned int options, subcmd_soap_request_params *params, const char *runAsUser,
                           const char *runAsPassword)
{
    TRC1_FUNCTION();
    char url[512];
    soapUrl(url, params);
    _xfr_requestTRC1trace t;
    std::memset(&t, 0, sizeof t);
    fillCommon(t.common, XFR_REQ_SET_TRACE, XFR_CCB_TRACE_LENGTH, options, url, msn, params, runAsUser,
               runAsPassword);
    t.varName = varName;
    t.newValue = newValue;
    t.description = description;
    if (msn != nullptr && SVC1_Match(msn, "*HUB", 4) == 0) t.thruNode = msn;
    TRC1(TRC1_DETAIL, "set request msn <%s> property <%s> value <%s> user <%s> options 0x%X", msn ? msn : "",
         varName ? varName : "", newValue ? newValue : "", t.common.userID ? t.common.userID : "", options);
    unsigned int rc = XFR_Request(&t);
    if (rc != 0) TRC1(TRC1_ERROR, "set request of <%s> on <%s>: %u (0x%X)", varName ? varName : "", msn ? msn : "", rc, rc);
    return rc;
}

// Looks the request result up in the table, sets the message number and returns the plug-in's
// result. 0 gives message 0 and XFRPLUG_RC_OK; 39, which lies in no range, gives 99 and
// XFRPLUG_RC_INTERNAL. The error code must not be null, as it is written on each path.
int convertXFRErrCode(int result, int *errCode)
{
    TRC1_FUNCTION();
    // A result such as 0xF11E0004 arrives as a negative int; the cast restores the unsigned value
    // that the table's ranges are compared with.
    unsigned int r = static_cast<unsigned int>(result);
    for (const Conversion &c : kConversions)
        if (r >= c.from && r <= c.to) {
            *errCode = c.message;
            return c.result;
        }
    TRC1(TRC1_ERROR, "request result %u (0x%X) of no message: 99", r, r);
    *errCode = 99;
    return XFRPLUG_RC_INTERNAL;
}

void convertSQL1ErrCode(unsigned int status, int *errCode)
{
    // Seventeen messages for the statuses 0x212F0000 to 0x212F0010, indexed by the distance from
    // the first: 0x212F0006 gives 508 and 0x212F0010 gives 509. The range test and the array must
    // grow together, or the index leaves the array. A status outside the range gives 500.
    static const int messages[] = {500, 501, 502, 503, 504, 505, 508, 506, 500, 500, 507, 501, 500, 505, 500, 500, 509};
    if (status >= 0x212F0000u && status <= 0x212F0010u)
        *errCode = messages[status - 0x212F0000u];
    else
        *errCode = 500;
}

bool isAPreCheckErrCode(int errCode)
{
    // Expects a message number as set by convertXFRErrCode, not a raw request result. The list has
    // gaps within its range: 104, 105 and 110 answer false, as do 0, 38, 99 and the numbers from
    // 200 on.
    switch (errCode) {
    case 100: case 101: case 102: case 103: case 106: case 107: case 108: case 109:
    case 111: case 112: case 119: case 120: case 121: case 122: case 123: case 124: case 125: case 128:
        return true;
    default:
        return false;
    }
}

} // extern "C"
