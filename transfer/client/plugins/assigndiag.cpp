// The assigndiag command: one dynamic trace setting of an agent (or of the hub) changed, or
// restored to the one its process started with.
#include "xfrplug.h"
#include "xfrplug_diag.h"
#include "xfrplug_options.h"

#include "ywn.h"

#include <cstdlib>
#include <cstring>

namespace {

// The command's options, kept for the life of the process.
char *mngSystemName, *varName, *newValue, *descText;
// Holds 0 or the restore bit 0x10000, the same bit do_set_trace tests as XFR_TRACE_RESTORE.
unsigned int traceOptions;
bool mngSystemNameGiven, varNameGiven, newValueGiven, descTextGiven, restoreGiven;
int errCode, retVal;

// The nonzero retVal ends the loop in parseArguments and keeps the later stages in assigndiag from
// running.
void fail(int message)
{
    errCode = message;
    retVal = XFRPLUG_RC_OPTION;
}

// Reads from argv[2] on and stops at the first bad value. The limits for -o (1024) and -d (64)
// equal the field widths in do_set_trace, so an accepted text is not cut there.
void parseArguments(int argc, char **argv)
{
    for (int i = 2; i < argc && retVal == 0; ++i) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (xfrplug::isOption(a, "-m", "--system")) {
            if (next != nullptr && std::strlen(next) > 32) return fail(15);
            xfrplug::takeValue(mngSystemName, mngSystemNameGiven, next);
        } else if (xfrplug::isOption(a, "-p", "--property")) {
            if (next != nullptr && !xfrplug::validateTraceProperty(next)) return fail(46);
            xfrplug::takeValue(varName, varNameGiven, next);
        } else if (xfrplug::isOption(a, "-o", "--option")) {
            // An -o at the very end counts as not given, so checkArguments reports 42 unless -r is
            // present.
            if (next == nullptr) continue;
            if (std::strlen(next) > 1024) return fail(44);
            // A value with blanks must be one argument: -o ERROR UNIT leaves UNIT as a stray word
            // and gives 43, while -o "ERROR UNIT" passes.
            if (i + 2 < argc && argv[i + 2][0] != '-') return fail(43);
            xfrplug::takeValue(newValue, newValueGiven, next);
        } else if (xfrplug::isOption(a, "-d", "--description")) {
            if (next != nullptr && std::strlen(next) > 64) return fail(45);
            xfrplug::takeValue(descText, descTextGiven, next);
        } else if (xfrplug::isOption(a, "-r", "--restore")) {
            restoreGiven = true;
            traceOptions |= 0x10000u;
        }
    }
}

// Reports the first thing missing, in the order system, property, value; -r stands in for the
// value.
void checkArguments()
{
    if (!mngSystemNameGiven) fail(10);
    else if (!varNameGiven) fail(41);
    else if (!newValueGiven && !restoreGiven) fail(42);
}

void performAssignDiag(subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    unsigned int rc =
        XFRAssignDiag(mngSystemName, varName, newValue, descText, traceOptions, params, nullptr, nullptr);
    // Splits the library's result in two: the return value for the caller and the message number
    // in errCode.
    retVal = convertXFRErrCode(static_cast<int>(rc), &errCode);
    TRC1(TRC1_STATE, "set <%s> on <%s>: result %u, message %d", varName, mngSystemName, rc, errCode);
}

} // namespace

// Each stage runs only while retVal is 0: login, parsing, checks, library start, request. Whatever
// stage failed has left its number in errCode, and the message is built from it at the end in
// every case.
extern "C" int assigndiag(int argc, char **argv, char **request, char *, int, int *, char *processed,
                          char *sendRequest, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    retVal = 0;
    retVal = checkUserLogin(&errCode);
    if (retVal == 0) parseArguments(argc, argv);
    if (retVal == 0) checkArguments();
    if (retVal == 0) retVal = initXFR(&errCode);
    if (retVal == 0) {
        performAssignDiag(params);
        // A restore that also named a value or a description: the warning after a success; a
        // failure keeps its own message.
        if (restoreGiven && (newValueGiven || descTextGiven) && errCode == 0) errCode = 246;
    }
    (*request)[0] = '\0';
    constructTraceErrorMsg(5, errCode, request, mngSystemName, varName, newValue);
    *processed = 'Y';
    *sendRequest = 'N';
    return retVal;
}
