// retryrollout: asks the hub to restart failed deployments, every one (-a) or those the
// filters name (self-driven: the command sends each request itself and ends in one call).
#include "dp_agent.h"
#include "dp_answer.h"
#include "dp_groups.h"
#include "dp_plugin.h"
#include "dp_spec.h"
#include "dp_sqltext.h"
#include "dp_text.h"
#include "ywn.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rtr {
namespace {

using deploy::Answer;
using deploy::characters;
using deploy::isOption;
using deploy::upper;
using deploy::Values;

using deploy::MessageSpec;

// The deployment statuses of the hub's status table.
constexpr const char STATUS_FAILED[] = "1";

// The words a user may give after -c, in upper case, since the typed word is converted before it
// is compared. They are not what the hub receives in each case: restartdeploy turns four of them
// into the hub's own command names. The count below must follow the length of this list.
const char *const commandValue[] = {"START",     "RESTART", "STOP",         "INSTALL",     "REMOVE",
                                    "CONFIGURE", "UPDATE",  "VETREADINESS", "PROBELINKSET"};
constexpr int validCommandCount = 9;

constexpr size_t kMaxTransactionId = 84, kMaxHostname = 64, kMaxProduct = 32, kMaxPlatform = 32, kMaxVersion = 32;
// The restart request's work buffer.
constexpr size_t kWorkBufferSize = 8192;
// getRequestStatusByTransID: the transaction is not in the failed state.
constexpr int kNotFailed = 101;

// Needed for an option that stands last and has no value. An option added to the branches of
// parseArgs must be added here too, or its missing value goes unnoticed.
const char *const kValuedOptions[] = {"-g", "--transactionID", "-c", "--command", "-h", "--hostname",
                                      "-p", "--platform",      "-v", "--version", "-t", "--product"};

// The flags are kept apart from the texts so that an option given with an empty value still counts
// as given and still adds its condition. retVal becomes the exit status and errCode chooses the
// message; while retVal is 0 the next step may run.
struct State {
    bool restartallgiven = false, idgiven = false, commandgiven = false, hostnamegiven = false, productgiven = false,
         platformgiven = false, versiongiven = false;
    std::string transactionID, command, hostname, platform, product, version;
    int retVal = 0, errCode = 0;
    std::string missingValue; // a valued option standing last
};

State &state() {
    static State s;
    return s;
}

// 0 with an answer; else the host's status (-1: a statement the body cannot carry).
int send(subcmd_soap_request_params *params, const std::string &body, Answer &a) {
    TRC1_FUNCTION();
    // An empty body stands for a statement that could not be built, so nothing is sent and the
    // caller gets a plain failure.
    if (body.empty()) return a.rc = -1;
    TRC1(TRC1_DETAIL, "request [%s]", body.c_str());
    int status = 0;
    a.rc = issueSoapRequest(params, body.c_str(), 0, &a.text, &status);
    if (a.rc != 0) TRC1(TRC1_ERROR, "the hub request failed: status %d", status);
    // Success without a text becomes 4, so callers may read the text after a 0 without testing it.
    // After a failure a text may still be there, which hubPlatform makes use of.
    if (a.rc == 0 && !a.text) a.rc = 4;
    if (a.text) TRC1(TRC1_DETAIL, "response [%s]", a.text);
    return a.rc;
}

void parseArgs(int argc, char **argv) {
    TRC1_FUNCTION();
    State &s = state();
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        // A value is the next argument; the scan does not move past it.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (isOption(a, {"-a", "--all"})) {
            s.restartallgiven = true;
        } else if (!v) {
            // The last word is usually a value that its option has already taken, as in -c start.
            // It matches no valued option and is passed over here.
            for (const char *f : kValuedOptions)
                if (strcasecmp(a, f) == 0) s.missingValue = a;
        } else if (isOption(a, {"-g", "--transactionID"})) {
            s.transactionID = v;
            s.idgiven = true;
            TRC1(TRC1_DETAIL, "Transaction ID set to [%s]", v);
        } else if (isOption(a, {"-c", "--command"})) {
            s.command = upper(v);
            s.commandgiven = true;
            TRC1(TRC1_DETAIL, "Command set to [%s]", s.command.c_str());
        } else if (isOption(a, {"-h", "--hostname"})) {
            s.hostname = v;
            s.hostnamegiven = true;
            TRC1(TRC1_DETAIL, "Hostname set to [%s]", v);
        } else if (isOption(a, {"-p", "--platform"})) {
            s.platform = v;
            s.platformgiven = true;
            TRC1(TRC1_DETAIL, "Platform set to [%s]", v);
        } else if (isOption(a, {"-v", "--version"})) {
            s.version = v;
            s.versiongiven = true;
            TRC1(TRC1_DETAIL, "Version set to [%s]", v);
        } else if (isOption(a, {"-t", "--product"})) {
            s.product = v;
            s.productgiven = true;
            TRC1(TRC1_DETAIL, "Product type set to [%s]", v);
        }
    }
    // qvxctl retryrollout -a makes argc 3, so one more word of whatever kind is refused. This test
    // comes first and therefore wins over a missing value: -a -g reports the combination.
    if (s.restartallgiven && argc > 3) {
        TRC1(TRC1_ERROR, "Invalid input combination");
        s.errCode = 2;
        s.retVal = 1;
    } else if (!s.missingValue.empty()) {
        TRC1(TRC1_ERROR, "the option %s needs a value", s.missingValue.c_str());
        s.errCode = 50;
        s.retVal = 1;
    } else if (!s.restartallgiven && !s.idgiven && !s.commandgiven && !s.hostnamegiven && !s.productgiven &&
               !s.platformgiven && !s.versiongiven) {
        // Nothing names what to restart: -a says "every failed deployment" explicitly.
        TRC1(TRC1_ERROR, "neither -a nor a filter was given");
        s.errCode = 2;
        s.retVal = 1;
    }
}

// Options that were not given pass by themselves: their texts are empty, and the command counts as
// known without -c. The first failed check decides the message, so a transaction ID of 85
// characters is reported before an unknown command. The exit status is 6 for each of them.
void checkArguments() {
    TRC1_FUNCTION();
    State &s = state();
    bool known = !s.commandgiven;
    for (int i = 0; i < validCommandCount && !known; ++i) known = s.command == commandValue[i];
    struct {
        bool failed;
        int code;
        const char *trace;
    } checks[] = {
        {characters(s.transactionID) > kMaxTransactionId, 3, "transaction ID length exceeds 84"},
        {!known, 4, "Invalid command option specified"},
        {characters(s.hostname) > kMaxHostname, 5, "hostname length exceeds 64"},
        {characters(s.product) > kMaxProduct, 6, "product length exceeds 32"},
        {characters(s.platform) > kMaxPlatform, 7, "platform length exceeds 32"},
        {characters(s.version) > kMaxVersion, 8, "version length exceeds 32"},
    };
    for (const auto &c : checks) {
        if (!c.failed) continue;
        TRC1(TRC1_ERROR, "%s", c.trace);
        s.errCode = c.code;
        s.retVal = 6;
        return;
    }
}

// The query is built in the caller's request buffer but sent from here, and its answer is handed
// to the same processing function that would otherwise get it in a later call. Where retVal is set
// without an errCode, as when the setup fails, constructErrMsg falls back to its last message.
void hubPlatform(subcmd_soap_request_params *params, char **request, char *sendRequest) {
    TRC1_FUNCTION();
    State &s = state();
    if (setupGetHubHubrexPlatformQuery(request, sendRequest) != 0) {
        s.retVal = 9;
        return;
    }
    Answer a;
    // A failed request that still brought a text goes on to the processing below, which judges the
    // answer itself. Only a failure without a text counts as a lost connection.
    if (send(params, *request, a) != 0 && !a.text) {
        // The hub was not reached: a communication error, as for the other requests.
        s.errCode = 14;
        s.retVal = 4;
        return;
    }
    char processed = 'N';
    s.retVal = processGetHubHubrexPlatformQuery(a.text, request, sendRequest, &processed);
    // The helpers share this flag with plug-ins that let the caller send. It must end as 'N' here,
    // or another request would be expected of the caller.
    if (s.retVal == 0) *sendRequest = 'N';
}

// 0 restartable, 101 not failed, 9 no such transaction, 4 not sent, 7 and 8 as their codes.
int getRequestStatusByTransID(subcmd_soap_request_params *params, const std::string &id) {
    TRC1_FUNCTION();
    State &s = state();
    deploy::SqlStatement q;
    q.sql("SELECT STATUS FROM PXJ.PXJDYST WHERE GTRANSID=").literal(id);
    Answer a;
    if (send(params, q.str(), a) != 0) {
        s.errCode = 14;
        return 4;
    }
    // A row is looked for first because an answer with rows ends in the table's closing tag as
    // well. That tag without a row means that the transaction does not exist; neither of them
    // means an answer of another kind, such as a fault.
    if (a.has("<ROW>")) {
        Values v(a.text, 1);
        if (v.status != 0) {
            s.errCode = 99;
            return 8;
        }
        if (v.rows < 1) return 9;
        std::string status = v.at(0, 0);
        if (status == STATUS_FAILED) {
            TRC1(TRC1_DETAIL, "transaction is restartable, status = %s", status.c_str());
            return 0;
        }
        TRC1(TRC1_ERROR, "transaction %s is not failed, it cannot be restarted.", id.c_str());
        return kNotFailed;
    }
    if (a.has("</TABLE>")) return 9;
    s.errCode = 97;
    return 7;
}

int sendRetryRolloutRequest(subcmd_soap_request_params *params, const std::string &sql) {
    TRC1_FUNCTION();
    State &s = state();
    std::string body;
    // The limit applies to the encoded text, in which marks such as < take several characters, so
    // long filter values can reach it sooner than their typed length suggests. A statement that is
    // too long is refused, not cut, since a lost condition would restart more than was asked for.
    if (!deploy::xmlEncodeStatement(sql, deploy::XmlPlace::Text, body) || body.size() >= kWorkBufferSize) {
        s.errCode = 99;
        return 8;
    }
    Answer a;
    if (send(params, body, a) != 0) {
        s.errCode = 14;
        return 4;
    }
    if (a.has("<ROW>")) {
        Values v(a.text, 3);
        if (v.status != 0) {
            s.errCode = 99;
            return 8;
        }
        // RETVAL of the first row decides: 0 means that the hub accepted the restart, another
        // value or no row gives 9. The caller may go on after a 9, unlike after 4, 7 or 8.
        return v.rows >= 1 && v.at(0, 0) == "0" ? 0 : 9;
    }
    if (a.has("</TABLE>") || a.has("</faultstring>")) return 9;
    s.errCode = 97;
    return 7;
}

int restartdeploy(subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    State &s = state();
    if (s.idgiven) {
        int rc = getRequestStatusByTransID(params, s.transactionID);
        if (rc == kNotFailed) {
            s.errCode = 11;
            return 9;
        }
        // Two results of the status check end the command: a transaction that is not failed and a
        // request that could not be sent. After the others the restart request is still made, and
        // its own answer decides the outcome.
        if (rc == 4) return 4;
    }
    // The conditions are joined with AND, so several filters narrow the choice. With -a none is
    // added and the request covers the failed deployments as a whole.
    std::string sql = "SELECT RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE COMMAND='ROLLOUTRETRY'";
    if (!s.restartallgiven) {
        if (s.idgiven) sql += " AND GTRANSID=" + deploy::sqlQuote(s.transactionID);
        if (s.hostnamegiven) sql += " AND TARGETMSN=" + deploy::sqlQuote(s.hostname);
        // The product is sent in upper case, while host name, platform and version go out as
        // typed.
        if (s.productgiven) sql += " AND PRODUCT=" + deploy::sqlQuote(upper(s.product));
        if (s.platformgiven) sql += " AND CONTEXT=" + deploy::sqlQuote(s.platform);
        if (s.versiongiven) sql += " AND VERSION=" + deploy::sqlQuote(s.version);
    }
    std::vector<std::string> alternatives;
    if (s.commandgiven) {
        // One word of the user may stand for two commands of the hub. INSTALL, for example, leads
        // to one request with CMDOPTIONS='DEPLOY' and a second with 'CREATENODE'; START is sent
        // under its own name.
        if (s.command == "REMOVE") alternatives = {"REMOVEINSTANCE", "UNINSTALL"};
        else if (s.command == "INSTALL") alternatives = {"DEPLOY", "CREATENODE"};
        else if (s.command == "CONFIGURE") alternatives = {"GETCONFIG", "SETCONFIG"};
        else if (s.command == "UPDATE") alternatives = {"MAINT"};
        else alternatives = {s.command};
    }
    int rc = 0;
    bool restarted = false;
    if (alternatives.empty()) {
        rc = sendRetryRolloutRequest(params, sql);
        restarted = rc == 0;
    }
    for (const std::string &alternative : alternatives) {
        rc = sendRetryRolloutRequest(params, sql + " AND CMDOPTIONS=" + deploy::sqlQuote(alternative));
        // A 9 means that this alternative restarted nothing, and the next one may still succeed.
        // Other failures concern the hub or the connection, so the loop stops and keeps their code
        // for the message.
        if (rc == 0) restarted = true;
        else if (rc != 9) break;
    }
    // Codes 4, 7 and 8 have already set their own message. Otherwise one accepted request is
    // enough for message 9, and message 10 is given when none was accepted; this also replaces a
    // code left by the status check.
    if (rc != 4 && rc != 7 && rc != 8) s.errCode = restarted ? 9 : 10;
    return rc;
}

// Code 9 is the one information message; the others are errors. Code 50 names the option whose
// value is missing. A code that is not listed, 0 included, becomes message 99 with the command's
// name and a blank as its parameters.
std::string constructErrMsg(int code, const State &s) {
    if (code >= 1 && code <= 8) return MessageSpec(code, 'E', 'S').str();
    if (code == 9) return "009I@S";
    if (code == 10 || code == 11 || code == 97 || code == 99) return MessageSpec(code, 'E', 'S').str();
    if (code == 14) return "014E@C";
    if (code == 50) return MessageSpec(50, 'E', 'S').param(s.missingValue).str();
    return MessageSpec(99, 'E', 'C').param("retryrollout").blank().str();
}

} // namespace
} // namespace rtr

DP_PLUGIN_ENTRY(retryrollout) {
    TRC1_FUNCTION();
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    rtr::State &s = rtr::state();
    // The state is static and outlives the call, so filters and codes of an earlier call in the
    // same process would otherwise be used again.
    s = rtr::State();
    rtr::parseArgs(argc, argv);
    // The login is tested after the scan, so a wrong combination is reported even to a user who is
    // not logged in, but before the values are checked. Each later step runs only while retVal is
    // 0.
    if (s.retVal == 0 && checkLogin() != 0) {
        s.errCode = 1;
        s.retVal = 2;
    }
    if (s.retVal == 0) rtr::checkArguments();
    if (s.retVal == 0) rtr::hubPlatform(params, request, sendRequest);
    if (s.retVal == 0) s.retVal = rtr::restartdeploy(params);
    // The request buffer still holds the platform query, so it is emptied before the message spec
    // is written into the same place.
    deploy::clearBuffer(request);
    std::string spec = rtr::constructErrMsg(s.errCode, s);
    deploy::writeSpec(request, spec);
    TRC1(TRC1_DETAIL, "The Error/information message formed is %s", spec.c_str());
    *processed = 'Y';
    return s.retVal;
}
