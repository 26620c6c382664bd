// The runremote command: a command run on an agent's host through the hub's remote-command
// table, its output brought back into a local file, shown and removed on request.
#include "xfrplug.h"
#include "xfrplug_options.h"

#include "ywn.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks the options, asks the hub for the target's product type, runs the command through
// XFRRunRemote and reports on the output file. The stages share the variables below and signal
// failure through retVal, which stops the later ones, and errCode, which picks the closing
// message. When output is wanted without -d, a default file is chosen before the run; it is shown
// and then removed with -v, or else its path is displayed.
const char kCatalogue[] = "ycxrunremoteErr.xml";
// The longest managed-system name a node carries.
constexpr size_t kMaxMsnLength = 32;

// The command's options, kept for the life of the process.
char *mngSystemName, *command, *workingDir, *destinationOutputLocalFile, *remoteDestinationOutputLocalFile;
// The option texts as typed; the run itself uses commandTimeout and
// executionOutputFileOverwriteMode, which are derived from them.
char *timeoutText, *forceText;
int commandTimeout;
bool mngSystemNameGiven, commandGiven, workingDirGiven, timeoutGiven, destinationGiven, remoteDestinationGiven,
    forceGiven;
bool standardOutputRequestGiven, standardErrorRequestGiven, returnCodeRequestGiven, commandPrintRequestGiven,
    viewOutputFileGiven;
// 0 overwrites nothing, 1 the local file, 2 the remote one, 3 both.
int executionOutputFileOverwriteMode;
// allowViewAndDeleteOutputFileGiven is set by a run that ended with message 0, not by an option;
// without it -v shows nothing.
bool forceOverwriteBadValueGiven, allowViewAndDeleteOutputFileGiven;
char *productType;
int errCode, retVal;
char resolvedSourceFile[4097], resolvedTargetFile[4097];

bool outputAsked() { return standardOutputRequestGiven || standardErrorRequestGiven || returnCodeRequestGiven; }

// Displays one catalogue message, with no parameters when parameter is null. displayMsg returns an
// array the caller must release, hence the delete[].
void show(const char *id, const char *parameter)
{
    char *parameters[1] = {const_cast<char *>(parameter)};
    delete[] displayMsg(id, parameter ? parameters : nullptr, kCatalogue, 1, parameter ? 1 : 0, 1);
    // Flushed at once, so the message keeps its place before output that follows by other ways.
    std::fflush(stdout);
}

void parseArguments(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (xfrplug::isOption(a, "-m", "--system"))
            xfrplug::takeValue(mngSystemName, mngSystemNameGiven, next);
        else if (xfrplug::isOption(a, "-c", "--commandstring"))
            xfrplug::takeValue(command, commandGiven, next);
        else if (xfrplug::isOption(a, "-w", "--workingdir"))
            xfrplug::takeValue(workingDir, workingDirGiven, next);
        else if (xfrplug::isOption(a, "-o", "--stdout"))
            standardOutputRequestGiven = true;
        else if (xfrplug::isOption(a, "-e", "--stderr"))
            standardErrorRequestGiven = true;
        else if (xfrplug::isOption(a, "-r", "--returncode"))
            returnCodeRequestGiven = true;
        else if (xfrplug::isOption(a, "-l", "--layout"))
            commandPrintRequestGiven = true;
        else if (xfrplug::isOption(a, "-v", "--view"))
            viewOutputFileGiven = true;
        else if (xfrplug::isOption(a, "-t", "--timeout")) {
            xfrplug::takeValue(timeoutText, timeoutGiven, next);
            if (next != nullptr) commandTimeout = xfrplugReadTimeout(next);
        } else if (xfrplug::isOption(a, "-d", "--destination"))
            xfrplug::takeValue(destinationOutputLocalFile, destinationGiven, next);
        else if (xfrplug::isOption(a, "-s", "--remotedestination"))
            xfrplug::takeValue(remoteDestinationOutputLocalFile, remoteDestinationGiven, next);
        else if (xfrplug::isOption(a, "-f", "--force")) {
            xfrplug::takeValue(forceText, forceGiven, next);
            if (next == nullptr) continue;
            // Cleared for each -f with a value, so the last one decides: -f foo -f all ends with
            // mode 3 and no error.
            forceOverwriteBadValueGiven = false;
            if (strcasecmp(next, "local") == 0)
                executionOutputFileOverwriteMode = 1;
            else if (strcasecmp(next, "remote") == 0)
                executionOutputFileOverwriteMode = 2;
            else if (strcasecmp(next, "all") == 0)
                executionOutputFileOverwriteMode = 3;
            else
                forceOverwriteBadValueGiven = true;
        }
    }
}

// The first failing test gives the message. A view or a destination makes sense only with output
// to put there, so -v without -o, -e or -r gives 19 and -d gives 18.
void checkArguments()
{
    if (!mngSystemNameGiven) errCode = 10;
    else if (!commandGiven) errCode = 20;
    else if (viewOutputFileGiven && !outputAsked()) errCode = 19;
    else if (destinationGiven && !outputAsked()) errCode = 18;
    else if (forceOverwriteBadValueGiven) errCode = 21;
    if (errCode != 0) retVal = XFRPLUG_RC_OPTION;
}

// The managed-system name as an SQL literal for the XML body the hub decodes once: quotes
// doubled, '&', '<' and '>' as entities.
std::string typeQuery(const char *msn)
{
    std::string sql = "SELECT PRODUCT FROM JQSRV.INODESTS WHERE NODE = '";
    // For example A'B&C becomes NODE = 'A''B&amp;C'. One character grows to five at most, so an
    // accepted name of 32 adds no more than 160.
    for (const char *p = msn; *p; ++p) switch (*p) {
        case '\'': sql += "''"; break;
        case '&': sql += "&amp;"; break;
        case '<': sql += "&lt;"; break;
        case '>': sql += "&gt;"; break;
        default: sql += *p;
        }
    return sql + "';";
}

// A row yields the product type; a table without rows means the hub does not know the name and
// gives message 22.
void processManagedSystemTypeResponse(const char *response)
{
    TRC1_FUNCTION();
    if (std::strstr(response, "<ROW>") != nullptr) {
        int rows = 0;
        char **values = nullptr;
        int st = parseSoapResponseIntoArray(response, &rows, 1, &values);
        if (st != 0) {
            TRC1(TRC1_ERROR, "type answer not read: %d", st);
            errCode = 99;
            // The parser's own code becomes the command's return value, which stops the stages
            // after this one.
            retVal = st;
            return;
        }
        // Copied, because the array and its strings are released just below.
        if (rows > 0 && values[0] != nullptr) productType = strdup(values[0]);
        for (int i = 0; i < rows; ++i) std::free(values[i]);
        std::free(values);
    } else if (std::strstr(response, "<TABLE>") != nullptr) {
        TRC1(TRC1_ERROR, "the hub has no type of <%s>", mngSystemName);
        errCode = 22;
        retVal = XFRPLUG_RC_REFUSED;
    }
}

// Must come before the run: it decides whether the command may be sent to this system at all, and
// needs the hub's answer to do so.
void validateManagedSystemType(char **request, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    // A name no node can carry is refused before it reaches the query (or the output buffer).
    if (std::strlen(mngSystemName) > kMaxMsnLength) {
        TRC1(TRC1_ERROR, "managed-system name of %zu characters", std::strlen(mngSystemName));
        errCode = 101;
        retVal = XFRPLUG_RC_INVALID;
        return;
    }
    std::string sql = typeQuery(mngSystemName);
    // The caller's output buffer serves for a moment as the query's buffer and is emptied after
    // sending, so no query text is left in it.
    std::snprintf(*request, YCX_OUTPUT_BUFFER_SIZE, "%s", sql.c_str());
    char *response = nullptr;
    int status = 0;
    int sent = issueSoapRequest(params, *request, 0, &response, &status);
    (*request)[0] = '\0';
    // A failed send and a missing answer are treated alike, as message 23; the response is
    // released here as well, since free accepts null.
    if (sent != 0 || response == nullptr) {
        TRC1(TRC1_ERROR, "type query not answered: %d, status 0x%X", sent, static_cast<unsigned>(status));
        errCode = 23;
        retVal = XFRPLUG_RC_NO_HUB;
        std::free(response);
        return;
    }
    processManagedSystemTypeResponse(response);
    std::free(response);
    if (retVal != 0) return;
    // Names one product type that takes no remote commands. While the variable is unset or empty,
    // no type is refused.
    const char *refused = SVC1_GetEnv("QVXCTL_RUNREMOTE_REFUSED_PRODUCT", nullptr);
    TRC1(TRC1_DETAIL, "<%s> is of type <%s>", mngSystemName, productType ? productType : "");
    // Compared without regard to case; a match gives message 24.
    if (productType != nullptr && refused != nullptr && *refused != '\0' && strcasecmp(productType, refused) == 0) {
        errCode = 24;
        retVal = XFRPLUG_RC_INVALID;
    }
}

// Picks a file under the logs directory of BRENLOWHOME when output is asked for without -d.
// destinationGiven stays false, and the entry later uses that to tell a default file from one the
// user named.
void buildDefaultvalues()
{
    TRC1_FUNCTION();
    if (destinationGiven || !outputAsked()) return;
    const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
    char *name = nullptr;
    // The name is derived from the system and the command; without a home directory there is
    // nowhere to put the file, and the command ends with 99.
    if (home == nullptr || *home == '\0' ||
        getDefaultOutputFilename(&name, (std::string(home) + "/logs").c_str(), "/", mngSystemName, command) != 0) {
        TRC1(TRC1_ERROR, "no default output file (BRENLOWHOME <%s>)", home ? home : "");
        errCode = 99;
        retVal = XFRPLUG_RC_INTERNAL;
        return;
    }
    std::free(destinationOutputLocalFile);
    destinationOutputLocalFile = name;
}

void displayAgrexMessage(int message)
{
    char id[16];
    // A message 507 becomes the id 507E. Sixteen bytes hold any int: 11 characters, the E and the
    // NUL.
    std::snprintf(id, sizeof id, "%dE", message);
    delete[] displayMsg(id, nullptr, kCatalogue, 1, 0, 1);
    std::fflush(stdout);
}

void performrunremote(subcmd_soap_request_params *params, unsigned int &commandStatus)
{
    TRC1_FUNCTION();
    // An option not given stays null here, and the test below compares with the original text to
    // tell that from a failed conversion.
    char *local = destinationOutputLocalFile ? convertToUTF8(destinationOutputLocalFile) : nullptr;
    char *remote = remoteDestinationOutputLocalFile ? convertToUTF8(remoteDestinationOutputLocalFile) : nullptr;
    char *cmd = convertToUTF8(command);
    char *cwd = workingDir ? convertToUTF8(workingDir) : nullptr;
    bool overwriteLocal = executionOutputFileOverwriteMode == 1 || executionOutputFileOverwriteMode == 3;
    bool overwriteRemote = executionOutputFileOverwriteMode == 2 || executionOutputFileOverwriteMode == 3;
    // Cleared before a possible failure, as the closing message reads both buffers in any case.
    std::memset(resolvedSourceFile, 0, sizeof resolvedSourceFile);
    std::memset(resolvedTargetFile, 0, sizeof resolvedTargetFile);
    if (cmd == nullptr || (destinationOutputLocalFile && !local) || (remoteDestinationOutputLocalFile && !remote) ||
        (workingDir && !cwd)) {
        TRC1(TRC1_ERROR, "a text is not valid in the locale's code page");
        errCode = 99;
        retVal = XFRPLUG_RC_INTERNAL;
    } else {
        unsigned int sql1 = 0, performed = 0;
        // The remote overwrite flag goes before the local one, while the local path goes before
        // the remote path; both pairs have equal types, so the compiler would not notice a swap.
        unsigned int rc = XFRRunRemote(mngSystemName, cmd, cwd, params, standardOutputRequestGiven,
                                       standardErrorRequestGiven, returnCodeRequestGiven, commandPrintRequestGiven,
                                       overwriteRemote, overwriteLocal, local, remote, resolvedSourceFile,
                                       resolvedTargetFile, commandTimeout, nullptr, &sql1, &commandStatus, &performed);
        retVal = convertXFRErrCode(static_cast<int>(rc), &errCode);
        TRC1(TRC1_STATE, "command on <%s>: result %u, message %d, request status 0x%X, command status %u",
             mngSystemName, rc, errCode, sql1, commandStatus);
        int agent = 0;
        // Three cases: a success may still carry the agent's notice 507, a 400 is explained by the
        // agent's own message, and another failure after the command was performed shows the
        // command's status. Messages 203 and 38 are left out of the last case.
        if (errCode == 0) {
            convertSQL1ErrCode(sql1, &agent);
            if (agent == 507) displayAgrexMessage(507);
            allowViewAndDeleteOutputFileGiven = true;
        } else if (errCode == 400) {
            convertSQL1ErrCode(sql1, &agent);
            displayAgrexMessage(agent);
        } else if (errCode != 203 && errCode != 38 && performed == 1) {
            char status[16];
            std::snprintf(status, sizeof status, "%u", commandStatus);
            char *parameters[1] = {status};
            delete[] displayMsg("401I", parameters, kCatalogue, 1, 1, 1);
            std::fflush(stdout);
        }
    }
    // Reached from both branches; delete[] on a null pointer does nothing.
    delete[] local;
    delete[] remote;
    delete[] cmd;
    delete[] cwd;
}

// A file that cannot be opened is traced and leaves the command's result unchanged.
void viewCommandOutput(const char *path, bool remove)
{
    TRC1_FUNCTION();
    // Read as binary and written by count, so NUL bytes in the output pass through.
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        TRC1(TRC1_ERROR, "output file <%s> not opened", path);
        return;
    }
    show("001I", path);
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) std::fwrite(chunk, 1, n, stdout);
    std::fflush(stdout);
    std::fclose(file);
    // The std:: is needed, as the parameter remove hides the function's name here.
    if (remove && std::remove(path) != 0) TRC1(TRC1_ERROR, "output file <%s> not removed", path);
}

} // namespace

// The order matters: the checks guarantee a system name for the type query, and the default file
// must be chosen before the run that fills it.
extern "C" int runremote(int argc, char **argv, char **request, char *, int, int *, char *processed,
                         char *sendRequest, subcmd_soap_request_params *params)
{
    TRC1_FUNCTION();
    unsigned int commandStatus = 0;
    retVal = 0;
    retVal = checkUserLogin(&errCode);
    if (retVal == 0) parseArguments(argc, argv);
    if (retVal == 0) checkArguments();
    if (retVal == 0) validateManagedSystemType(request, params);
    if (retVal == 0) buildDefaultvalues();
    if (retVal == 0) retVal = initXFR(&errCode);
    if (retVal == 0) performrunremote(params, commandStatus);
    if (retVal == 0 && outputAsked()) {
        // The path comes from resolvedTargetFile, as the library reported it. A default file is
        // removed after viewing, one named with -d is kept; with -d and no -v nothing is displayed
        // here.
        if (viewOutputFileGiven && allowViewAndDeleteOutputFileGiven)
            viewCommandOutput(resolvedTargetFile, !destinationGiven);
        else if (!viewOutputFileGiven && !destinationGiven)
            show("002I", resolvedTargetFile);
    }
    (*request)[0] = '\0';
    // Built on every path, with commandStatus still 0 when the run was never reached.
    constructErrorMsg(errCode, request, mngSystemName, &commandStatus, resolvedSourceFile, resolvedTargetFile);
    *processed = 'Y';
    *sendRequest = 'N';
    return retVal;
}
