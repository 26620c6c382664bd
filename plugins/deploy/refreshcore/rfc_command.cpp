// refreshcore: updates the agent framework of a node, or of the members of a deployment
// group, through the hub's deployment table (host-driven: one hub request per call).
#include "refreshcore.h"

#include "dp_agent.h"
#include "dp_answer.h"
#include "dp_config.h"
#include "dp_groups.h"
#include "dp_messages.h"
#include "dp_settings.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "dp_trace.h"
#include "pxj_array.h"
#include "pxj_string.h"
#include "ywn.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace rfc {

// The one State of the process, built on first use and kept between host calls. A node update
// needs it: one call queues a request and returns, and a later call resumes with the options
// stored here. Nothing locks it, so commands must not overlap.
State &state() {
    static State s;
    return s;
}

// Assigning a fresh State puts each field back to its default while the object stays in place, so
// references obtained from state() remain valid.
void resetState() { state() = State(); }

namespace {

using deploy::Answer;
using deploy::isOption;
using deploy::Values;

using deploy::MessageSpec;
using deploy::SqlStatement;

// Values of m_currentQueryType that say which hub answer is awaited: first the node look-up, then
// the update. Zero means that no request is outstanding.
constexpr int kNodeLookUpSent = 2, kUpdateSent = 14;
// The limit is inclusive: 256 characters pass and 257 are refused.
constexpr size_t kMaxGroupName = 256;

// Ends the command: replaces the request text with the message, drops the agent record and marks
// the command as processed. Pointers into the record are dead afterwards, so callers copy what
// they need into the spec first.
int finish(char **request, char *processed, char *sendRequest, const std::string &spec, int code) {
    deploy::clearBuffer(request);
    if (!spec.empty()) deploy::writeSpec(request, spec);
    // The record comes from malloc in firstCall, hence free. Clearing the pointer keeps the next
    // command's free from releasing it twice.
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = nullptr;
    // With zero here, the next host call that brings no response starts a new command instead of
    // resuming this one.
    m_currentQueryType = 0;
    *processed = 'Y';
    // For a nonzero code the flag keeps the value it had on entry to this call.
    if (code == 0) *sendRequest = 'N';
    return code;
}

// 0 with an answer; -1 for a statement the body cannot carry; else the host's status.
int send(subcmd_soap_request_params *params, const SqlStatement &q, Answer &a) {
    TRC1_FUNCTION();
    // A statement that cannot be carried is stopped before any hub traffic. The callers here treat
    // every nonzero result alike and report code 4.
    if (!q.ok()) return -1;
    std::string body = q.str();
    int status = 0;
    a.rc = issueSoapRequest(params, body.c_str(), 0, &a.text, &status);
    if (a.rc != 0) TRC1(TRC1_ERROR, "the hub request failed: status %d", status);
    // Success without a text counts as a failure, so after a zero result callers can search the
    // answer without testing for null.
    if (a.rc == 0 && !a.text) a.rc = 4;
    return a.rc;
}

// The n-th ','-separated item of a text (from 0), empty when it has fewer.
std::string item(const std::string &text, int n) {
    // i is where the wanted item starts. For item 1 of "a,b,c" the loop runs once, finds the comma
    // at 1 and sets i to 2.
    size_t i = 0;
    for (int k = 0; k < n; ++k) {
        size_t comma = text.find(',', i);
        if (comma == std::string::npos) return "";
        i = comma + 1;
    }
    // For the last item find returns npos; the count is then far too large and substr cuts it at
    // the end of the text, so item 1 of "a,b" is "b".
    return text.substr(i, text.find(',', i) - i);
}

// Fills the state and the agent record from the command line. A repeated option overwrites the
// earlier value, and an argument that matches no option is passed over. The spec is written only
// when 1 is returned.
int readOptions(int argc, char **argv, std::string &spec) {
    State &s = state();
    DeployAgentInfo *r = m_currentAgentInfo;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        bool node = isOption(a, {"-n", "--node"}), version = isOption(a, {"-v", "--version"}),
             group = isOption(a, {"-g", "--deploygroup"});
        if (node || version || group) {
            if (i + 1 >= argc) {
                spec = MessageSpec(50, 'E', 'S').param(a).str();
                return 1;
            }
            // The next argument is taken as the value whatever it looks like, so "-n -f" names a
            // node "-f" and does not set the force flag.
            const char *v = argv[++i];
            if (node) {
                // The comparison leaves room for the terminator: a field of 33 bytes would take 32
                // characters, and the message names that smaller number.
                if (std::strlen(v) >= sizeof r->node) {
                    spec = MessageSpec(51, 'E', 'S').param(a).param(std::to_string(sizeof r->node - 1)).str();
                    return 1;
                }
                std::strcpy(r->node, v);
                s.nodeGiven = true;
            } else if (version) {
                std::string n = normalizeVersion(v);
                // The terminator is copied too, so the 13-byte field relies on normalizeVersion
                // returning at most 12 characters.
                std::memcpy(s.requestedVersion, n.c_str(), n.size() + 1);
                s.versionGiven = true;
            } else {
                s.deployGroup = v;
                s.deployGroupGiven = true;
            }
        } else if (isOption(a, {"-f", "--force"})) {
            s.forceFlag = 1;
        } else if (isOption(a, {"-x", "--noexecute"})) {
            s.noExecute = true;
        }
    }
    return 0;
}

// 0 (something or nothing to do), or 1 with the spec.
int checkCombination(std::string &spec) {
    // The first matching line decides, so the order sets the message: -v with -f but no target
    // gives 031E, not 020E. With no option at all, neither execution flag is set and firstCall
    // ends with 0. The spec must come in empty, since its content is the result.
    State &s = state();
    if (s.nodeGiven && (s.deployGroupGiven || s.noExecute)) spec = "019E@S";
    else if (s.nodeGiven) s.singleExecution = true;
    else if (s.noExecute && !s.deployGroupGiven) spec = "021E@S";
    else if (s.deployGroupGiven) s.bulkExecution = true;
    else if (s.versionGiven) spec = "031E@S";
    else if (s.forceFlag) spec = "020E@S";
    return spec.empty() ? 0 : 1;
}

// Turns the group name into its id, which the later statements use in place of the name. An
// overlong name is refused before the hub is asked.
int checkDeployGroup(subcmd_soap_request_params *params, char **request, std::string &spec) {
    State &s = state();
    if (s.deployGroup.size() > kMaxGroupName) {
        spec = "023E@S";
        return 6;
    }
    char *id = nullptr;
    int rc = checkGroupExists(params, request, nullptr, s.deployGroup.c_str(), "2021", nullptr, &id);
    // The id is copied before its array is released; delete[] on a null pointer does nothing, so
    // the failure path needs no test.
    if (id) s.deployGroupID = id;
    delete[] id;
    if (rc == 0) return 0;
    if (rc == 9) spec = MessageSpec(25, 'E', 'S').param(s.deployGroup).constant("HP").str();
    else spec = rc == 7 ? "097E@S" : rc == 4 ? "014E@C" : deploy::kInternalErrorSpec;
    // Codes 9, 7 and 4 pass through unchanged; anything else, such as -1, becomes 8 with the
    // internal error message.
    return rc == 9 ? 9 : rc == 7 ? 7 : rc == 4 ? 4 : 8;
}

// A new framework bundle group with its member: 0, 4 or 7.
int makeBundleGroup(subcmd_soap_request_params *params, char **request) {
    TRC1_FUNCTION();
    State &s = state();
    std::string fw = deploy::frameworkProduct();
    int rc = 0;
    // The limit is tested before a new id is made, so exactly 100 ids can be tried. Without it, a
    // hub that answers each check with a row would keep the loop running forever.
    for (s.idChecks = 0;;) {
        if (s.idChecks >= kMaxIdChecks) {
            TRC1(TRC1_ERROR, "no free group id after %d ids: the hub answers every id check with a row", s.idChecks);
            return 7;
        }
        char uuid[YCX_UUID_SIZE] = {};
        // A failure to get an id returns 8, which groupUpdate reports as an internal error.
        if (getUUID(uuid) != 0) return 8;
        s.groupID = uuid;
        ++s.idChecks;
        SqlStatement q;
        q.sql("SELECT ID FROM PXJ.TGROUP WHERE ID = ").literal(s.groupID, '"');
        Answer a;
        if (send(params, q, a) != 0) return 4;
        // A row means that the id is taken, so another one is tried. An answer with neither a row
        // nor a closing table tag is no query result and counts as a refusal.
        if (a.has("<ROW>")) continue;
        if (!a.has("</TABLE>")) return 7;
        break;
    }
    // Only an id shown to be free moves from groupID to parentgroupID; the three steps below all
    // use it, which ties their rows together.
    s.parentgroupID = s.groupID;
    SqlStatement group(deploy::XmlPlace::Cdata);
    group.sql("INSERT INTO PXJ.TGROUP(ID,GRPNAME,GRPCLASS,TEXT,LSTUSRPRF) VALUES (")
        .literal(s.parentgroupID, '"')
        .sql(", N")
        .literal(fw + "Bundle", '"')
        .sql(", ")
        .literal("2020", '"')
        .sql(", N")
        .literal("refreshcore Bundle Group", '"')
        .sql(", ")
        .literal("&ZTBUSER", '"')
        .sql(")");
    {
        // The inner scope ends this answer before the member step begins.
        Answer a;
        if (send(params, group, a) != 0) return 4;
        if (!a.has("</TABLE>")) {
            TRC1(TRC1_ERROR, "Insert failed for the group [%s] due to server exception error", s.parentgroupID.c_str());
            return 7;
        }
    }
    rc = insertGroupMemberDetails(params, request, nullptr, s.parentgroupID.c_str(), fw.c_str(), "2020", "TDPLYBUNDL");
    if (rc != 0) return rc;
    // The framework code serves as both object name and type. VERSION stays blank here, because
    // the requested version goes into groupUpdate's statement.
    SqlStatement bundle(deploy::XmlPlace::Cdata);
    bundle.sql("INSERT INTO PXJ.TDPLYBUNDL(GRPID,OBJNAME,TYPE,VERSION,PLATFORM,CONFIGID) VALUES (")
        .literal(s.parentgroupID, '"')
        .sql(", ")
        .literal(fw, '"')
        .sql(", ")
        .literal(fw, '"')
        .sql(", ")
        .literal("", '"')
        .sql(", ")
        .literal("", '"')
        .sql(", ")
        .literal("", '"')
        .sql(")");
    Answer a;
    if (send(params, bundle, a) != 0) return 4;
    return a.has("</TABLE>") ? 0 : 7;
}

// The framework bundle group, found or made: 0, or the step's code.
int bundleGroupStep(subcmd_soap_request_params *params, char **request) {
    TRC1_FUNCTION();
    State &s = state();
    std::string fw = deploy::frameworkProduct();
    char *id = nullptr;
    // The name, "FWBundle" for framework code FW, must match the one makeBundleGroup inserts;
    // otherwise a later run would not find the group and would make another.
    int rc = checkGroupExists(params, request, nullptr, (fw + "Bundle").c_str(), "2020", "BUNDLE", &id);
    if (id) s.parentgroupID = id;
    delete[] id;
    // Code 9 means not found and is no error here: it leads on to making the group.
    if (rc != 0 && rc != 9) return rc;
    bool found = false;
    if (rc == 0) {
        char *table = nullptr;
        rc = checkMemberExists(params, request, nullptr, s.parentgroupID.c_str(), "2020", fw.c_str(), &table);
        std::string t = table ? table : "";
        delete[] table;
        if (rc != 0 && rc != 9) return rc;
        // The group is usable only if the framework is a member and its table is not TGROUP.
        // Otherwise makeBundleGroup makes a group under a new id, which replaces the one just
        // looked up.
        found = rc == 0 && t != "TGROUP";
    }
    if (!found) {
        rc = makeBundleGroup(params, request);
        if (rc != 0) return rc;
    }
    // The id is published only once the group is known to be complete; groupUpdate puts it into
    // its statement.
    s.bundleGroupID = s.parentgroupID;
    return 0;
}

// Asks the hub to update the group's members, after making sure a bundle group exists. A failure
// fills the spec, except when the hub's own error was already displayed; then the spec stays empty
// and the code is 7.
int groupUpdate(subcmd_soap_request_params *params, char **request, std::string &spec) {
    TRC1_FUNCTION();
    State &s = state();
    int rc = bundleGroupStep(params, request);
    if (rc != 0) {
        spec = rc == 4 ? "014E@C" : rc == 7 ? "097E@S" : deploy::kInternalErrorSpec;
        return rc;
    }
    SqlStatement q;
    // The column order is a contract with the reads below: 0 is the transaction id, 1 the return
    // value, 2 the message id and 3 its parameters.
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = ")
        .literal(s.deployGroupID)
        .sql(" AND BUNDLEGRP = ")
        .literal(s.bundleGroupID);
    // Without -v the stored version is an empty string, so the condition is left out instead of
    // asking for a blank version.
    if (s.versionGiven) q.sql(" AND VERSION = ").literal(s.requestedVersion);
    q.sql(" AND COMMAND = ").literal("MAINT");
    Answer a;
    if (send(params, q, a) != 0) {
        TRC1(TRC1_ERROR, "Communication error occurred, SOAP query failed while retrieving transaction ID");
        spec = "014E@C@";
        return 4;
    }
    if (!a.has("<ROW>")) {
        spec = "099E@S@";
        // A closing table tag without a row is a valid but empty result, code 8; without the tag
        // the hub did not answer with a table, code 7.
        return a.has("</TABLE>") ? 8 : 7;
    }
    Values v(a.text, 4);
    if (v.status != 0 || v.rows != 1) {
        spec = "099E@S@";
        return 8;
    }
    if (v.at(0, 1) != "0") {
        delete[] displayMsg("015E", nullptr, kCatalogue, 1, 0, 1);
        // The parameters are copied into a local string because the display call takes a writable
        // buffer.
        std::string parms = v.at(0, 3);
        displayDeploymentErrorMessage(v.at(0, 2).c_str(), parms.data());
        return 7;
    }
    s.transID = v.at(0, 0);
    spec = MessageSpec(27, 'I', 'S').param(s.transID).str();
    return 0;
}

// A separator goes before each item but the first: A and B give "A, B", and an empty list gives an
// empty text.
std::string joined(const PXJ::Array<PXJ::String> &list) {
    std::string out;
    for (unsigned i = 0; i < list.getSize(); ++i) out += (i ? ", " : "") + list[i].toUTF8();
    return out;
}

std::string label(const char *id) {
    char *text = displayMsg(id, nullptr, kGroupUsageCatalogue, 0, 0, 0);
    // If the catalogue yields no text, the message id itself is shown, so the column is not left
    // blank.
    std::string out = text ? text : id;
    delete[] text;
    return out;
}

// Reports on the group's members without asking for an update: for each row it prints four label
// and value pairs, then a warning chosen by the row's return value.
int preview(subcmd_soap_request_params *params, std::string &spec) {
    TRC1_FUNCTION();
    State &s = state();
    SqlStatement q;
    q.sql("SELECT RETVAL, RETMSGID, RETMSGPARM, NODEID, SYSTEM, PRODUCT, VERSION, HBXNAME, CONTEXT, CMDOPTIONS FROM "
          "PXJ.PXJNOX WHERE DEPLOYGRP = ")
        .literal(s.deployGroupID)
        .sql(" AND BUNDLEGRP = ")
        .literal(s.bundleGroupID)
        .sql(" AND COMMAND = ")
        .literal("MAINT");
    Answer a;
    if (send(params, q, a) != 0) {
        spec = "014E@C@";
        return 4;
    }
    if (!a.has("<ROW>")) {
        spec = "099E@S@";
        return a.has("</TABLE>") ? 8 : 7;
    }
    // The ten columns are read by position, so changing the SELECT list means changing the indexes
    // below. Column 5, the product, decides the layout.
    Values v(a.text, 10);
    if (v.status != 0) {
        spec = "099E@S@";
        return 8;
    }
    for (int r = 0; r < v.rows; ++r) {
        std::string cells[8];
        // Rows of product YVE, in any case, show their context and options where other rows show a
        // version.
        if (strcasecmp(v.at(r, 5).c_str(), "YVE") != 0) {
            std::string c[8] = {label("022U"), v.at(r, 3), label("036U"), v.at(r, 4),
                                label("016U"), v.at(r, 6), label("025U"), v.at(r, 7)};
            for (int i = 0; i < 8; ++i) cells[i] = c[i];
        } else {
            PXJ::Array<PXJ::String> contextList, optionList;
            convertCDStoString(PXJ::String::fromUTF8(v.at(r, 8)), contextList, 1);
            convertCDStoString(PXJ::String::fromUTF8(v.at(r, 9)), optionList, 1);
            std::string c[8] = {label("024U"), v.at(r, 3), label("036U"), v.at(r, 4),
                                label("025U"), v.at(r, 7), label("004U"), joined(contextList) + joined(optionList)};
            for (int i = 0; i < 8; ++i) cells[i] = c[i];
        }
        char *cellPointers[8];
        // The pointers lead into cells, which must stay unchanged until outputResourceData
        // returns.
        for (int i = 0; i < 8; ++i) cellPointers[i] = cells[i].data();
        char **cellArray = cellPointers;
        char headingA[] = "022U", headingB[] = "036U";
        char *headings[] = {headingA, headingB};
        char **headingArray = headings;
        outputResourceData(&headingArray, 2, 0, 0, kGroupUsageCatalogue, &cellArray, 1, 4);
        std::string retval = v.at(r, 0);
        // 19, 20 and 21 have their own messages; any other value, "0" included, gets 043E.
        const char *id = retval == "19" ? "040E" : retval == "20" ? "041E" : retval == "21" ? "042E" : "043E";
        std::string parms = v.at(r, 2);
        displayDeploymentWarningMessage(id, parms.data(), kCatalogue);
    }
    return 0;
}

// Begins a command. The node path queues one request and returns, to be resumed by responseCall;
// the group path sends its requests through params and finishes within this call.
int firstCall(int argc, char **argv, char **request, char *processed, char *sendRequest,
              subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "cmd line parms:");
    // The arguments go through the masking helper because they may hold secrets; tracing argv
    // directly would bypass it.
    deploy::traceArguments(argc, argv, 2);
    resetState();
    std::free(m_currentAgentInfo);
    // finish releases the record with free, so the allocation has to stay with malloc.
    m_currentAgentInfo = static_cast<DeployAgentInfo *>(std::malloc(sizeof(DeployAgentInfo)));
    if (!m_currentAgentInfo) return finish(request, processed, sendRequest, deploy::kInternalErrorSpec, 8);
    initAgentInfoStruct(m_currentAgentInfo);
    std::string spec;
    // The combination check runs only after all options were read without error, as it judges the
    // flags they set.
    if (readOptions(argc, argv, spec) != 0 || checkCombination(spec) != 0)
        return finish(request, processed, sendRequest, spec, 1);
    // The login is checked after command-line errors but before any hub request, for nodes and
    // groups alike.
    if (!getUserAuthorization()) return finish(request, processed, sendRequest, "002E@S", 2);
    State &s = state();
    if (s.singleExecution) {
        SqlStatement q;
        q.sql("SELECT HOSTADDR, JQONLINE, PRODUCT FROM JQSRV.INODESTS WHERE NODE=").literal(m_currentAgentInfo->node);
        appendProductTypes(q, deploy::osAgentProductList().c_str());
        deploy::clearBuffer(request);
        if (!deploy::writeRequest(request, q))
            return finish(request, processed, sendRequest, deploy::kInternalErrorSpec, 8);
        // The state advances only once the request is in the buffer; if writing fails, finish
        // leaves it at zero.
        m_currentQueryType = kNodeLookUpSent;
        *sendRequest = 'Y';
        return 0;
    }
    if (!s.bulkExecution) return finish(request, processed, sendRequest, "", 0);
    int rc = checkDeployGroup(params, request, spec);
    if (rc != 0) return finish(request, processed, sendRequest, spec, rc);
    // The preview comes before the question, so it neither asks the user nor reaches groupUpdate.
    if (s.noExecute) {
        rc = preview(params, spec);
        return finish(request, processed, sendRequest, rc == 0 ? "" : spec, rc);
    }
    if (!s.forceFlag) {
        char answer = getUserReq(s.deployGroup.c_str(), kCatalogue, "039I");
        // Anything but y or Y declines, which counts as a normal end: code 0 and no message.
        if (answer != 'y' && answer != 'Y') {
            TRC1(TRC1_DETAIL, "The operation is terminated by the user");
            return finish(request, processed, sendRequest, "", 0);
        }
    }
    rc = groupUpdate(params, request, spec);
    // An empty spec with code 7 means the error was already displayed, so finish writes no further
    // message.
    return finish(request, processed, sendRequest, rc == 7 && spec.empty() ? "" : spec, rc);
}

// The single node's confirmation on standard input: 1 yes, 0 no (the end of input too).
int confirmUpdate() {
    TRC1_FUNCTION();
    const DeployAgentInfo *r = m_currentAgentInfo;
    const State &s = state();
    if (s.versionGiven)
        displayTwoParamMessage(r->node, s.requestedVersion, "016I", kCatalogue, 0);
    else
        displayOneParamMessage(r->node, "008I", kCatalogue, 0);
    // The prompt sits in the stdio buffer while read waits on the descriptor directly, so without
    // the flush the user might not see the question.
    std::fflush(stdout);
    for (;;) {
        char c = 0;
        // One byte is judged at a time. For "x", Enter, "y", the x draws 013E, the line end is
        // skipped and the y returns 1.
        ssize_t n = read(0, &c, 1);
        // End of input and a read error both count as no, so a run without input does not update
        // anything unless forced.
        if (n <= 0) {
            TRC1(TRC1_DETAIL, "user response = [%d][%c]", -1, ' ');
            return 0;
        }
        TRC1(TRC1_DETAIL, "user response = [%d][%c]", c, c);
        if (c == 'Y' || c == 'y') return 1;
        if (c == 'N' || c == 'n') return 0;
        // Without this, the Enter after a wrong letter would draw a second error message.
        if (c == '\r' || c == '\n') continue;
        char typed[2] = {c, 0};
        displayOneParamMessage(typed, "013E", kCatalogue, 0);
        std::fflush(stdout);
    }
}

// Handles the look-up answer: finds the host name, checks that the node is online, asks the user
// unless forced, and queues the update request for the next call.
int nodeCheck(const char *response, char **request, char *processed, char *sendRequest) {
    TRC1_FUNCTION();
    DeployAgentInfo *r = m_currentAgentInfo;
    State &s = state();
    // Built once for two failures that differ only in code: 9 when the look-up cannot be parsed, 8
    // when no usable host name results. It is a separate string, so it survives the release of the
    // record.
    const std::string missing = MessageSpec(4, 'E', 'S').param(r->node).constant("HP").str();
    char *value = nullptr;
    if (parseChildValueFromSoapResponse("HOSTADDR", "NM", response, &value) != 0) {
        // This value is released with free, while the name from getHostnameFromHostaddrResponse
        // below needs delete[]; the two must not be swapped.
        std::free(value);
        return finish(request, processed, sendRequest, missing, 9);
    }
    std::string host;
    if (value) {
        host = value;
        std::free(value);
    } else {
        // The parse succeeded without a value, so the host name is derived from the address in the
        // first column.
        Values v(response, 3);
        char *name = nullptr;
        if (v.status == 0 && v.rows > 0) getHostnameFromHostaddrResponse(v.at(0, 0).c_str(), &name);
        if (name) host = name;
        delete[] name;
    }
    // A name that would not fit with its terminator is treated like a missing one, which keeps the
    // strcpy below within the field.
    if (host.empty() || host.size() >= sizeof r->hostname) {
        TRC1(TRC1_DETAIL, "hostname returned NULL");
        return finish(request, processed, sendRequest, missing, 8);
    }
    std::strcpy(r->hostname, host.c_str());
    int online = 0;
    // A failed check counts as offline, just like a zero in online.
    if (isManagedSystemOnline(response, &online, 3, 1) != 0 || !online) {
        TRC1(TRC1_ERROR, "NODE %s IS OFFLINE", r->node);
        return finish(request, processed, sendRequest, MessageSpec(14, 'E', 'S').param(r->node).str(), 6);
    }
    s.doFrameworkUpdate = 1;
    if (!s.forceFlag && !confirmUpdate()) {
        TRC1(TRC1_DETAIL, "user declined operation");
        return finish(request, processed, sendRequest, "", 0);
    }
    // The record's product stays empty: the messages show the framework's code.
    std::string fw = deploy::frameworkProduct();
    displayOneParamMessage(fw.c_str(), "011I", kCatalogue, 1);
    SqlStatement q;
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODEID = ")
        .literal(r->node)
        .sql(" AND PRODUCT = ")
        .literal(fw);
    if (s.versionGiven) q.sql(" AND VERSION = ").literal(s.requestedVersion);
    q.sql(" AND COMMAND = ").literal("MAINT");
    deploy::clearBuffer(request);
    if (!deploy::writeRequest(request, q)) return finish(request, processed, sendRequest, deploy::kInternalErrorSpec, 8);
    // From here the next response is read as the update's answer, not as another node look-up.
    m_currentQueryType = kUpdateSent;
    *sendRequest = 'Y';
    return 0;
}

// Resumes a node update with the hub's answer; m_currentQueryType tells which of the two requests
// it belongs to.
int responseCall(char **request, char *response, int responseStatus, char *processed, char *sendRequest) {
    TRC1_FUNCTION();
    // Both outcomes return 8; an unreachable hub differs only in its message.
    if (responseStatus != 0)
        return finish(request, processed, sendRequest,
                      responseStatus == deploy::kHubUnreachable ? "014E@C" : deploy::kInternalErrorSpec, 8);
    // Without an outstanding request there is nothing to match the response to, so the call ends
    // quietly with 0.
    if (m_currentQueryType == 0 || !m_currentAgentInfo) return finish(request, processed, sendRequest, "", 0);
    if (m_currentQueryType == kNodeLookUpSent) {
        std::string answer = response ? response : "";
        return nodeCheck(answer.c_str(), request, processed, sendRequest);
    }
    if (m_currentQueryType != kUpdateSent) return finish(request, processed, sendRequest, deploy::kInternalErrorSpec, 8);
    Values v(response, 4);
    if (v.status != 0 || v.rows != 1) return finish(request, processed, sendRequest, deploy::kInternalErrorSpec, 8);
    State &s = state();
    std::string retval = v.at(0, 1), parms = v.at(0, 3), fw = deploy::frameworkProduct();
    // This points into the record that finish frees. It can be used in the calls below because
    // their message texts are built before finish is entered.
    const char *node = m_currentAgentInfo->node;
    if (retval == "0") {
        s.transID = v.at(0, 0);
        return finish(request, processed, sendRequest, MessageSpec(27, 'I', 'S').param(s.transID).str(), 0);
    }
    if (retval == "19")
        return finish(request, processed, sendRequest, MessageSpec(14, 'E', 'S').param(parms).param(node).str(), 9);
    // The hub's parameters are one comma-separated text. For "a,b,c", value 14 shows item 1, "b",
    // and value 21 shows item 2, "c".
    if (retval == "14")
        return finish(request, processed, sendRequest, MessageSpec(6, 'E', 'S').param(fw).param(item(parms, 1)).str(), 9);
    if (retval == "21")
        return finish(request, processed, sendRequest,
                      MessageSpec(5, 'E', 'S').param(s.requestedVersion).param(fw).param(item(parms, 2)).str(), 9);
    // Other return values are shown with the hub's own message at once, hence the empty spec with
    // code 7.
    delete[] displayMsg("015E", nullptr, kCatalogue, 1, 0, 1);
    displayDeploymentErrorMessage(v.at(0, 2).c_str(), parms.data());
    return finish(request, processed, sendRequest, "", 7);
}

} // namespace

} // namespace rfc

// Chooses between starting and resuming. A new command starts only when no response is given and
// no request is outstanding; a call without a response while one is outstanding still goes to
// responseCall, so the options already read are kept.
DP_PLUGIN_ENTRY(refreshcore) {
    TRC1_FUNCTION();
    (void)response;
    bool given = responseGiven && *responseGiven;
    if (!given && m_currentQueryType == 0) return rfc::firstCall(argc, argv, request, processed, sendRequest, params);
    return rfc::responseCall(request, response, responseStatus, processed, sendRequest);
}
