// The showdiag command: the current value of one dynamic trace setting of an agent (or of the
// hub).
#include "xfrplug.h"
#include "xfrplug_diag.h"
#include "xfrplug_options.h"

#include "ywn.h"

#include <cstdlib>
#include <cstring>

namespace {

// The command's options, kept for the life of the process.
char *mngSystemName, *varName;
bool mngSystemNameGiven, varNameGiven;
// retVal is the plug-in's result and doubles as the stop flag: every step runs only while it is 0.
// errCode is the message number that goes into the spec.
int errCode, retVal;

void fail(int message)
{
    errCode = message;
    retVal = XFRPLUG_RC_OPTION;
}

void parseArguments(int argc, char **argv)
{
    // The loop ends once fail has set retVal, so the first refused value decides the message. A
    // missing value arrives as null, skips the checks and goes to takeValue.
    for (int i = 2; i < argc && retVal == 0; ++i) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (xfrplug::isOption(a, "-m", "--system")) {
            if (next != nullptr && std::strlen(next) > 32) return fail(15);
            xfrplug::takeValue(mngSystemName, mngSystemNameGiven, next);
        } else if (xfrplug::isOption(a, "-p", "--property")) {
            if (next != nullptr && !xfrplug::validateTraceProperty(next)) return fail(46);
            xfrplug::takeValue(varName, varNameGiven, next);
        }
    }
}

void checkArguments()
{
    // With both options missing, message 10 for the system wins over 41 for the property.
    if (!mngSystemNameGiven) fail(10);
    else if (!varNameGiven) fail(41);
}

void performShowDiag(char *value, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    // The capacity passed is 511 for a zeroed 512-byte buffer, which holds back the last byte for
    // the terminating zero.
    unsigned int rc = XFRShowDiag(mngSystemName, varName, value, 511, 0, params, nullptr, nullptr);
    retVal = convertXFRErrCode(static_cast<int>(rc), &errCode);
    TRC1(TRC1_STATE, "list <%s> on <%s>: result %u, message %d", varName, mngSystemName, rc, errCode);
}

} // namespace

extern "C" int showdiag(int argc, char **argv, char **request, char *, int, int *, char *processed,
                        char *sendRequest, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    char value[512];
    std::memset(value, 0, sizeof value);
    retVal = 0;
    retVal = checkUserLogin(&errCode);
    if (retVal == 0) parseArguments(argc, argv);
    if (retVal == 0) checkArguments();
    if (retVal == 0) retVal = initXFR(&errCode);
    if (retVal == 0) performShowDiag(value, params);
    (*request)[0] = '\0';
    // Reached after a failed step too, so the host gets a spec for an error as well as for a
    // value.
    constructTraceErrorMsg(6, errCode, request, mngSystemName, varName, value);
    *processed = 'Y';
    *sendRequest = 'N';
    return retVal;
}
