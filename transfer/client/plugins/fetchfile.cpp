// The fetchfile and pushfile commands (one entry module; XFRPLUG_PUSH builds pushfile): a file
// fetched from an agent's host to this machine, or pushed from this machine to it, through the
// request library.
#include "xfrplug.h"
#include "xfrplug_options.h"

#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef XFRPLUG_PUSH
// XFRPLUG_PUSH settles three things at build time: the exported entry's name, the word in the
// trace line and, in performTransfer, the library call.
#define XFRPLUG_ENTRY pushfile
#define XFRPLUG_WHAT "push"
#else
#define XFRPLUG_ENTRY fetchfile
#define XFRPLUG_WHAT "fetch"
#endif

namespace {

// The command's options, kept for the life of the process.
char *mngSystemName, *sourceFile, *destinationFile, *hubAddress;
// 1 for text, 0 for binary, which is also the value when -t is absent.
int type_transfer_mode;
bool forceOverwriteFileGiven, mngSystemNameGiven, sourceFileGiven, destinationFileGiven, typeGiven, hubAddressGiven;
int errCode, retVal;
char resolvedSourceFile[4097], resolvedTargetFile[4097];

void parseArguments(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (xfrplug::isOption(a, "-m", "--system"))
            xfrplug::takeValue(mngSystemName, mngSystemNameGiven, next);
        else if (xfrplug::isOption(a, "-s", "--source"))
            xfrplug::takeValue(sourceFile, sourceFileGiven, next);
        else if (xfrplug::isOption(a, "-d", "--destination"))
            xfrplug::takeValue(destinationFile, destinationFileGiven, next);
        else if (xfrplug::isOption(a, "-a", "--address"))
            xfrplug::takeValue(hubAddress, hubAddressGiven, next);
        else if (xfrplug::isOption(a, "-f", "--force"))
            forceOverwriteFileGiven = true;
        else if (xfrplug::isOption(a, "-t", "--type")) {
            typeGiven = true;
            // A -t without a value means binary; a word other than text or bin leaves the mode as
            // it was.
            if (next == nullptr)
                type_transfer_mode = 0;
            else if (std::strcmp(next, "text") == 0)
                type_transfer_mode = 1;
            else if (std::strcmp(next, "bin") == 0)
                type_transfer_mode = 0;
        }
    }
}

// Puts the same list under both names. SVC1_SetEnv reports success as 1; a failure is traced and
// the command goes on.
void storeHubList(const std::string &list)
{
    TRC1_FUNCTION();
    for (const char *name : {"ZV_HBXLIST", "XFR_HBXHOST"})
        if (SVC1_SetEnv(name, static_cast<int>(std::strlen(name)), list.c_str(), static_cast<int>(list.size())) != 1)
            TRC1(TRC1_ERROR, "%s not stored", name);
}

// Reports the first missing option in the order system, source, destination, then settles the hub
// list. It must run before performTransfer, which passes the names on without testing them.
void checkArguments()
{
    TRC1_FUNCTION();
    if (!mngSystemNameGiven) errCode = 10;
    else if (!sourceFileGiven) errCode = 11;
    else if (!destinationFileGiven) errCode = 12;
    else if (std::strlen(destinationFile) > 255) errCode = 13;
    // Leaves before the hub list is touched, so a refused command changes no environment variable.
    if (errCode != 0) {
        retVal = XFRPLUG_RC_OPTION;
        return;
    }
    const char *configured = getZv_hbxhosts();
    // Without -a the configured list, if there is one, is stored unchanged under both names.
    if (!hubAddressGiven) {
        if (configured != nullptr) storeHubList(configured);
        return;
    }
    std::string rewritten;
    // A list that cannot be rewritten ends the command rather than letting it go on with the hubs
    // configured before.
    if (!xfrplug::rewriteHubList(configured, hubAddress, rewritten)) {
        TRC1(TRC1_ERROR, "hub list <%s> cannot be pointed at <%s>", configured ? configured : "", hubAddress);
        errCode = 99;
        retVal = XFRPLUG_RC_INTERNAL;
        return;
    }
    TRC1(TRC1_DETAIL, "hub list <%s> for -a <%s>", rewritten.c_str(), hubAddress);
    storeHubList(rewritten);
}

void performTransfer(subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    // The library gets UTF-8 paths. Both results are new arrays owned here, released by delete[]
    // at the end, where a null one is harmless.
    char *source = convertToUTF8(sourceFile);
    char *target = convertToUTF8(destinationFile);
    // Cleared before the conversions are judged, because the entry builds its message from these
    // buffers even when no transfer took place.
    std::memset(resolvedSourceFile, 0, sizeof resolvedSourceFile);
    std::memset(resolvedTargetFile, 0, sizeof resolvedTargetFile);
    if (source == nullptr || target == nullptr) {
        TRC1(TRC1_ERROR, "a path is not valid in the locale's code page");
        errCode = 99;
        retVal = XFRPLUG_RC_INTERNAL;
    } else {
#ifdef XFRPLUG_PUSH
        // The library fills in the two resolved names, which the closing message shows in place of
        // the names typed.
        unsigned int rc = XFRPushFile(mngSystemName, source, target, resolvedSourceFile, resolvedTargetFile,
                                      type_transfer_mode == 1, forceOverwriteFileGiven, params, nullptr, nullptr);
#else
        unsigned int rc = XFRFetchFile(mngSystemName, source, target, resolvedSourceFile, resolvedTargetFile,
                                       type_transfer_mode == 1, forceOverwriteFileGiven, params, nullptr, nullptr);
#endif
        retVal = convertXFRErrCode(static_cast<int>(rc), &errCode);
        // Shows the source as typed, before its conversion to UTF-8.
        TRC1(TRC1_STATE, XFRPLUG_WHAT " of <%s> on <%s>: result %u, message %d", sourceFile, mngSystemName, rc,
             errCode);
    }
    delete[] source;
    delete[] target;
}

} // namespace

// Runs login, parsing, checks and transfer in turn, each only while retVal is 0. The message is
// built in every case, from errCode and the resolved names, which are still zeroed if the transfer
// was never reached.
extern "C" int XFRPLUG_ENTRY(int argc, char **argv, char **request, char *, int, int *, char *processed,
                             char *sendRequest, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    retVal = 0;
    retVal = checkUserLogin(&errCode);
    if (retVal == 0) parseArguments(argc, argv);
    if (retVal == 0) checkArguments();
    if (retVal == 0) performTransfer(params);
    (*request)[0] = '\0';
    constructErrorMsg(errCode, request, mngSystemName, nullptr, resolvedSourceFile, resolvedTargetFile);
    *processed = 'Y';
    *sendRequest = 'N';
    return retVal;
}
