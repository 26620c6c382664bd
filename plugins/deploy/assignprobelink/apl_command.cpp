// assignprobelink: changes the server connection of agents, of one node or of the members of
// a deployment group, through the hub's deployment table (host-driven: one hub request per
// call of the entry).
#include "assignprobelink.h"

#include "dp_agent.h"
#include "dp_answer.h"
#include "dp_config.h"
#include "dp_groups.h"
#include "dp_messages.h"
#include "dp_parse.h"
#include "dp_settings.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "dp_trace.h"
#include "pxj_util.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace apl {

// Runs one command over several calls of the plugin entry. The first call reads and checks the
// options, the login and the hub's version. For a single node it then leaves a look-up in the
// request buffer for the host to send; group work issues its own hub requests and ends within that
// call. Later calls bring the host's answers, and m_currentQueryType tells which request each one
// belongs to. The options and findings live in this state between calls, beside
// m_currentAgentInfo, until finish ends the command.
State &state() {
    static State s;
    return s;
}

// The state is static and outlives a command, so without this the options of an earlier run would
// still count as given.
void resetState() { state() = State(); }

namespace {

using deploy::Answer;
using deploy::isOption;
using deploy::Values;
using deploy::withoutDots;

using deploy::MessageSpec;
using deploy::SqlStatement;

// The value of m_currentQueryType while the node look-up's answer is awaited; 0 means that no
// command is under way.
constexpr int kNodeLookUpSent = 2;
// Counted in bytes of the converted name, not in characters; a name of exactly 256 bytes still
// passes.
constexpr size_t kMaxGroupName = 256;

// Frees the record and ends the command with the spec (empty: no message) and code.
int finish(char **request, char *processed, const std::string &spec, int code) {
    // The buffer is cleared before spec is written, so spec must not refer to text inside it. The
    // agent record is gone afterwards, so callers build messages from its fields before they call,
    // and the query type of 0 lets the next call start a new command.
    deploy::clearBuffer(request);
    if (!spec.empty()) deploy::writeSpec(request, spec);
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = nullptr;
    m_currentQueryType = 0;
    *processed = 'Y';
    return code;
}

// The rows x columns values of an answer, freed with it.
// A hub answer of issueSoapRequest, freed with it.
int send(subcmd_soap_request_params *params, const SqlStatement &q, Answer &a) {
    TRC1_FUNCTION();
    std::string body = q.str();
    // A statement that could not be built is never sent. The -1 sets it apart from a positive code
    // of a failed request, which groupRequest and preview leave to badGroupAnswer.
    if (!q.ok()) return -1;
    int status = 0;
    a.rc = issueSoapRequest(params, body.c_str(), 0, &a.text, &status);
    if (a.rc != 0) TRC1(TRC1_ERROR, "the hub request failed: status %d", status);
    return a.rc;
}

// Options into the state; 0, or 1 with a message spec.
int readOptions(int argc, char **argv, std::string &spec) {
    State &s = state();
    DeployAgentInfo *r = m_currentAgentInfo;
    // The scan starts after the first two arguments. An argument that matches no option is passed
    // over without an error.
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        // Moves i on to the option's value, so that the loop does not read the value as an option.
        // It takes whatever follows, even a word that starts with '-'; when nothing follows, spec
        // is set and the caller returns 1.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                spec = MessageSpec(50, 'E', 'S').param(name).str();
                return nullptr;
            }
            return argv[++i];
        };
        if (isOption(a, {"-n", "--node"})) {
            const char *v = value(a);
            if (!v) return 1;
            // The length must stay below the field size to leave room for the terminator that
            // strcpy writes; the message names the longest length allowed, one less than the size.
            if (std::strlen(v) >= sizeof r->node) {
                spec = MessageSpec(51, 'E', 'S').param(a).param(std::to_string(sizeof r->node - 1)).str();
                return 1;
            }
            std::strcpy(r->node, v);
            s.nodeGiven = true;
        } else if (isOption(a, {"-t", "--type"})) {
            const char *v = value(a);
            if (!v) return 1;
            if (std::strlen(v) >= sizeof r->product) {
                spec = MessageSpec(51, 'E', 'S').param(a).param(std::to_string(sizeof r->product - 1)).str();
                return 1;
            }
            std::strcpy(r->product, v);
            s.typeGiven = true;
        } else if (isOption(a, {"-a", "--allagents"})) {
            // Shares the product field with -t, so the later of the two on the command line
            // decides its content.
            s.allAgents = true;
            std::strcpy(r->product, "ALL");
        } else if (isOption(a, {"-g", "--group"}) || isOption(a, {"-b", "--bundlegroup"})) {
            bool deploy = isOption(a, {"-g", "--group"});
            const char *v = value(a);
            if (!v) return 1;
            // The converted copy is freed at the end of this branch, after the state has taken its
            // text. When the conversion gives null, the argument is used as typed.
            std::unique_ptr<char[]> utf8(convertToUTF8(v));
            (deploy ? s.deployGroup : s.bundleGroup) = utf8 ? utf8.get() : v;
            (deploy ? s.deployGroupGiven : s.bundleGroupGiven) = true;
        } else if (isOption(a, {"-p", "--property", "--properties"}) || isOption(a, {"-e", "--environment"})) {
            // isOption has already matched one of the two options, so a single letter tells them
            // apart: "-p" by its second character, "--properties" by its third.
            bool property = a[1] == 'p' || a[1] == 'P' || std::strncmp(a, "--p", 3) == 0 || std::strncmp(a, "--P", 3) == 0;
            // Settings are what follows up to the next option: none is a missing value, not
            // an empty change.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                spec = MessageSpec(50, 'E', 'S').param(a).str();
                return 1;
            }
            (property ? s.propertyGiven : s.environmentGiven) = true;
            while (i + 1 < argc && argv[i + 1][0] != '-') ++i;
        } else if (isOption(a, {"-x", "--noexecute"})) {
            s.noExecute = true;
        } else if (isOption(a, {"-f", "--force"})) {
            s.forceFlag = 1;
        }
    }
    // The values of the first -p and of the first -e.
    const char *const propertyNames[] = {"-p", "--property", "--properties"};
    const char *const environmentNames[] = {"-e", "--environment"};
    char **values = nullptr;
    int count = 0;
    // The loop above only noted that settings were given and stepped over them; this second pass
    // over the arguments collects them.
    getCmdLineArgs(argc, argv, propertyNames, 3, &values, &count);
    if (count > 0) s.properties.assign(values, values + count);
    // Only the array is released here; its elements were assigned to the state just before.
    if (count > 0) delete[] values;
    values = nullptr;
    count = 0;
    getCmdLineArgs(argc, argv, environmentNames, 2, &values, &count);
    if (count > 0) s.environment.assign(values, values + count);
    if (count > 0) delete[] values;
    return 0;
}

// The order of the option checks; 0, or 1 with the spec.
int checkCombination(std::string &spec) {
    // The first rule that matches decides the message, so the order matters: -e with -g but no -b
    // is reported as 001E, before the rule for a missing bundle group is reached. When no rule
    // objects, exactly one of singleExecution and bulkExecution is set. -a stands in for -t on a
    // node, but does not spare a group request its -b.
    State &s = state();
    // -x counts as a group option, so together with -n it is refused.
    bool groupish = s.deployGroupGiven || s.bundleGroupGiven || s.noExecute;
    if (!s.nodeGiven && !s.deployGroupGiven && !s.bundleGroupGiven) spec = "001E@S";
    else if (s.nodeGiven && groupish) spec = "021E@S";
    else if (s.propertyGiven && groupish) spec = "021E@S";
    else if (s.noExecute && s.environmentGiven) spec = "021E@S";
    else if (s.environmentGiven && !s.nodeGiven && !(s.deployGroupGiven && s.bundleGroupGiven)) spec = "001E@S";
    else if (s.nodeGiven && !s.typeGiven && !s.allAgents) spec = "011E@S";
    else if (s.nodeGiven && !s.propertyGiven && !s.environmentGiven) spec = "004E@S";
    else if (s.nodeGiven) s.singleExecution = true;
    else if (!s.deployGroupGiven) spec = "022E@S";
    else if (!s.bundleGroupGiven) spec = "023E@S";
    else s.bulkExecution = true;
    return spec.empty() ? 0 : 1;
}

// The hub version gate: 0, or the code with the spec.
int checkHubVersion(subcmd_soap_request_params *params, char **request, char *response, std::string &spec) {
    TRC1_FUNCTION();
    char *version = nullptr;
    int rc = getHubrexVersion(params, request, response, &version, 0);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "the hub's version could not be had: %d", rc);
        // The version string belongs to this function whether or not the call succeeded, so both
        // paths release it.
        delete[] version;
        spec = rc == 4 ? "014E@C" : deploy::kInternalErrorSpec;
        return rc == 4 ? 4 : 8;
    }
    // The two digits bring the version to the eight of the limit: 062300 becomes 06230000.
    std::string compared = withoutDots(version ? version : "") + "00";
    delete[] version;
    state().hubVersion = compared;
    TRC1(TRC1_DETAIL, "hub version [%s]", compared.c_str());
    // A comparison as text, which is right for numbers of equal width with leading zeros: 06220000
    // is refused and 06230000 passes. An absent version becomes "00" and is refused too.
    if (compared < "06230000") {
        spec = MessageSpec(43, 'E', 'S').constant("*HUB").param(compared).str();
        return 6;
    }
    return 0;
}

// The deploy and bundle group ids: 0, or the code with the spec.
int checkGroups(subcmd_soap_request_params *params, char **request, std::string &spec) {
    State &s = state();
    // The bundle group's length is checked first, so when both names are too long only 025E is
    // reported.
    if (s.bundleGroup.size() > kMaxGroupName) {
        spec = "025E@S";
        return 6;
    }
    if (s.deployGroup.size() > kMaxGroupName) {
        spec = "024E@S";
        return 6;
    }
    // The references tie each row to the state's own strings, so an id stored through the table
    // lands in deployGroupID or bundleGroupID. The numbers 26 and 27 are the messages for a group
    // that does not exist.
    struct {
        const std::string &name;
        const char *cls;
        int missing;
        std::string &id;
    } groups[] = {{s.deployGroup, "2021", 26, s.deployGroupID}, {s.bundleGroup, "2020", 27, s.bundleGroupID}};
    for (auto &g : groups) {
        char *id = nullptr;
        int rc = checkGroupExists(params, request, nullptr, g.name.c_str(), g.cls, nullptr, &id);
        // Copied before the release below, and ahead of the test of rc, so an id that came with a
        // failure is kept and freed as well.
        if (id) g.id = id;
        delete[] id;
        if (rc == 0) continue;
        if (rc == 9) {
            spec = MessageSpec(g.missing, 'E', 'S').param(g.name).constant("HP").str();
            return 9;
        }
        // Codes 7 and 4 keep their meaning with a message of their own; whatever else is left
        // becomes an internal error with 8. The first failure ends the loop, so the bundle group
        // is not looked up when the deploy group fails.
        spec = rc == 7 ? "097E@S" : rc == 4 ? "014E@C" : deploy::kInternalErrorSpec;
        return rc == 7 ? 7 : rc == 4 ? 4 : 8;
    }
    return 0;
}

// The environment text of the group request; 6 for a malformed setting ("045E@S"), 8 when a
// secret cannot be encrypted.
int environmentText(std::string &text) {
    TRC1_FUNCTION();
    State &s = state();
    PXJ::Array<PXJ::String> sections, keys, values;
    if (parseEnvOptions(s.environment.data(), static_cast<int>(s.environment.size()), sections, keys, values, false) !=
        0) {
        TRC1(TRC1_ERROR, "ERROR - malformed parameter [%d]", static_cast<int>(keys.getSize()));
        return 6;
    }
    // Must come before setupEnvCDS, which builds the text for the hub from these values; in the
    // other order the secrets would go into it unencrypted. On failure text is left untouched.
    if (encryptSecretSettings(keys, values) != 0) return 8;
    PXJ::String stream;
    setupEnvCDS(sections, keys, values, stream);
    text = stream.toUTF8();
    return 0;
}

// The answer of a group request or preview that holds no usable rows: the spec and code.
int badGroupAnswer(const Answer &a, std::string &spec) {
    TRC1_FUNCTION();
    // A request that failed is told apart from an answer without rows: the first gives 4, the
    // second 7 or 8.
    if (!a.text || a.rc != 0) {
        TRC1(TRC1_ERROR, "Communication error occurred, SOAP query failed while retrieving transaction ID");
        spec = "014E@C@";
        return 4;
    }
    spec = "099E@S@";
    // Both callers come here only when the answer has no <ROW>, so </TABLE> decides: a table
    // without rows gives 8, other text gives 7.
    return a.has("<ROW>") || a.has("</TABLE>") ? 8 : 7;
}

int groupRequest(subcmd_soap_request_params *params, std::string &spec) {
    TRC1_FUNCTION();
    State &s = state();
    SqlStatement q;
    // This SELECT is the request itself, and its single row reports the outcome: column 0 the
    // transaction id, 1 the return value, 2 the message id and 3 the message's parameters. The
    // group ids must already have been filled in by checkGroups. With -a the product ALL takes the
    // place of the bundle group.
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE NODELIST = ").literal(s.deployGroupID);
    if (s.allAgents)
        q.sql(" AND PRODUCT = ").literal("ALL");
    else
        q.sql(" AND BUNDLEGRP = ").literal(s.bundleGroupID);
    q.sql(" AND COMMAND = ").literal("PROBELINKSET");
    if (s.environmentGiven) {
        std::string env;
        int rc = environmentText(env);
        if (rc != 0) {
            spec = rc == 8 ? deploy::kInternalErrorSpec : "045E@S";
            return rc;
        }
        q.sql(" AND CMDOPTIONS = ").literal(env);
    }
    deploy::traceConfigText("group request", q.raw());
    Answer a;
    // Only a negative code stops here. A positive one leaves its value in a.rc, which
    // badGroupAnswer turns into a communication error.
    if (send(params, q, a) < 0) {
        spec = deploy::kInternalErrorSpec;
        return 8;
    }
    if (!a.has("<ROW>")) return badGroupAnswer(a, spec);
    Values v(a.text, 4);
    if (v.status != 0 || v.rows != 1) {
        spec = "099E@S@";
        return 8;
    }
    // The hub refused the request. Its own message is displayed here, so spec is emptied to keep
    // finish from adding another.
    if (v.at(0, 1) != "0") {
        delete[] displayMsg("020E", nullptr, kCatalogue, 1, 0, 1);
        std::string parms = v.at(0, 3);
        displayDeploymentErrorMessage(v.at(0, 2).c_str(), parms.data());
        spec.clear();
        return 7;
    }
    s.transID = v.at(0, 0);
    spec = MessageSpec(28, 'I', 'S').param(s.transID).str();
    return 0;
}

std::string joined(const PXJ::Array<PXJ::String> &list) {
    std::string out;
    for (unsigned i = 0; i < list.getSize(); ++i) out += (i ? ", " : "") + list[i].toUTF8();
    return out;
}

std::string label(const char *id) {
    char *text = displayMsg(id, nullptr, kGroupUsageCatalogue, 0, 0, 0);
    // Falls back to the id itself, so a row never lacks its label.
    std::string out = text ? text : id;
    delete[] text;
    return out;
}

int preview(subcmd_soap_request_params *params, std::string &spec) {
    // Shows what a group request would touch without sending one. Settings come from the hub's
    // rows alone, since checkCombination refuses -x together with -e.
    State &s = state();
    SqlStatement q;
    q.sql("SELECT RETVAL, RETMSGID, RETMSGPARM, NODEID, SYSTEM,  PLATFORM, PRODUCT, VERSION, HBXNAME, CONTEXT, "
          "CMDOPTIONS FROM PXJ.PXJNOX WHERE DEPLOYGRP = ")
        .literal(s.deployGroupID)
        .sql(" AND BUNDLEGRP = ")
        .literal(s.bundleGroupID)
        .sql(" AND COMMAND = ")
        .literal("PROBELINKSET");
    Answer a;
    if (send(params, q, a) < 0) {
        spec = deploy::kInternalErrorSpec;
        return 8;
    }
    if (!a.has("<ROW>")) return badGroupAnswer(a, spec);
    Values v(a.text, 11);
    if (v.status != 0 || v.rows < 1) {
        spec = "099E@S@";
        return 8;
    }
    for (int r = 0; r < v.rows; ++r) {
        PXJ::Array<PXJ::String> contextList, optionList;
        convertCDStoString(PXJ::String::fromUTF8(v.at(r, 9)), contextList, 1);
        convertCDStoString(PXJ::String::fromUTF8(v.at(r, 10)), optionList, 0);
        std::string settings = joined(contextList), options = joined(optionList);
        // The separator goes in only between two non-empty parts: "a" and "b" give "a, b", while
        // one part alone stays as it is.
        if (!settings.empty() && !options.empty()) settings += ", ";
        settings += options;
        bool vm = strcasecmp(v.at(r, 6).c_str(), "YVE") == 0;
        // Four pairs of label and value, matching the 4 passed to outputResourceData; the order of
        // the cells is the order of the pairs.
        std::string cells[8] = {label(vm ? "024U" : "022U"), v.at(r, 3), label("036U"), v.at(r, 4),
                                label("025U"),               v.at(r, 8), label("004U"), settings};
        char *cellPointers[8];
        // The pointers refer to this row's cells, which are destroyed at the end of the loop's
        // pass.
        for (int i = 0; i < 8; ++i) cellPointers[i] = cells[i].data();
        char **cellArray = cellPointers;
        char headingA[] = "022U", headingB[] = "036U";
        char *headings[] = {headingA, headingB};
        char **headingArray = headings;
        outputResourceData(&headingArray, 2, 0, 0, kGroupUsageCatalogue, &cellArray, 1, 4);
        std::string retval = v.at(r, 0);
        // A refused row only adds a warning below its data, and the loop goes on. The preview
        // therefore returns 0 even when some rows carry warnings.
        if (retval != "0") {
            // Return values 19, 20 and 21 have warnings of their own; any other non-zero value
            // gets 039W.
            const char *id = retval == "19" ? "036W" : retval == "20" ? "037W" : retval == "21" ? "038W" : "039W";
            std::string parms = v.at(r, 2);
            displayDeploymentWarningMessage(id, parms.data(), kCatalogue);
        }
    }
    return 0;
}

// The first call: options, checks, then the node look-up or the group work.
int firstCall(int argc, char **argv, char **request, char *response, char *processed, char *sendRequest,
              subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "cmd line parms:");
    deploy::traceArguments(argc, argv, 2);
    resetState();
    // A record left by an earlier command is released first; free accepts null when there is none.
    std::free(m_currentAgentInfo);
    // Allocated with malloc because finish releases it with free. The memory starts out undefined,
    // so initAgentInfoStruct must run before readOptions fills in fields.
    m_currentAgentInfo = static_cast<DeployAgentInfo *>(std::malloc(sizeof(DeployAgentInfo)));
    if (!m_currentAgentInfo) return finish(request, processed, deploy::kInternalErrorSpec, 8);
    initAgentInfoStruct(m_currentAgentInfo);
    std::string spec;
    // The combination is checked only after the options were read without error, so spec holds the
    // message of whichever step failed first.
    if (readOptions(argc, argv, spec) != 0 || checkCombination(spec) != 0) return finish(request, processed, spec, 1);
    // The login first: without one the hub cannot be asked for its version.
    if (!getUserAuthorization()) return finish(request, processed, "002E@S", 2);
    int rc = checkHubVersion(params, request, response, spec);
    if (rc != 0) return finish(request, processed, spec, rc);
    State &s = state();
    if (s.singleExecution) {
        SqlStatement q;
        // Asks about the node's own agent rather than sending the change: checkNodeAgent needs its
        // product, version, reserved text and connecting server, in this column order.
        q.sql("SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE=").literal(m_currentAgentInfo->node);
        appendProductTypes(q, deploy::osAgentProductList().c_str());
        deploy::clearBuffer(request);
        if (!deploy::writeRequest(request, q)) return finish(request, processed, deploy::kInternalErrorSpec, 8);
        // Set only once the request is in the buffer. From here the entry sends the next call to
        // responseCall; the record and the state must survive until then, so finish is not called.
        m_currentQueryType = kNodeLookUpSent;
        *sendRequest = 'Y';
        return 0;
    }
    rc = checkGroups(params, request, spec);
    if (rc != 0) return finish(request, processed, spec, rc);
    // The preview changes nothing, so it comes before the question to the user and needs no -f.
    if (s.noExecute) {
        rc = preview(params, spec);
        return finish(request, processed, rc == 0 ? "" : spec, rc);
    }
    if (!s.forceFlag) {
        char answer = getUserReq(s.deployGroup.c_str(), kCatalogue, "035I");
        // Any answer but y or Y ends the command with code 0 and no message, before the group
        // request is sent.
        if (answer != 'y' && answer != 'Y') {
            TRC1(TRC1_DETAIL, "The operation is terminated by the user");
            return finish(request, processed, "", 0);
        }
    }
    rc = groupRequest(params, spec);
    return finish(request, processed, spec, rc);
}

// The node's OS agent: Windows or not, its version, its connecting server.
int checkNodeAgent(subcmd_soap_request_params *params, char **request, char *response, const char *answer,
                   std::string &spec) {
    TRC1_FUNCTION();
    State &s = state();
    DeployAgentInfo *r = m_currentAgentInfo;
    Values v(answer, 4);
    if (v.status != 0 || v.rows < 1) {
        spec = deploy::kInternalErrorSpec;
        return 6;
    }
    // The product in the first row decides whether this is a Windows node, and with it the case of
    // the product name: upper for Windows, lower for the others. A product of "ALL" thus becomes
    // "all" on a node that is not Windows.
    s.windowsNode = v.at(0, 0) == deploy::windowsAgentProduct();
    std::string type = s.windowsNode ? upperAscii(r->product) : lowerAscii(r->product);
    std::strcpy(r->product, type.c_str());
    PXJ::String fix, interim, build, os, rest;
    s.osAgentReserved = v.at(0, 2);
    PXJ::Util::parseReserved(PXJ::String::fromUTF8(s.osAgentReserved), fix, interim, build, os, rest);
    std::string fixLevel = fix.toUTF8();
    // The fix level fills the last two digits: 062300 with level 05 gives 06230005, and an empty
    // level counts as 00. Both parts are needed for the eight-digit text comparison below.
    s.osAgentVersion = withoutDots(v.at(0, 1)) + (fixLevel.empty() ? "00" : fixLevel);
    if (s.osAgentVersion < "06230000") {
        spec = MessageSpec(44, 'E', 'S').param(s.osAgentVersion).str();
        return 6;
    }
    s.thrunode = v.at(0, 3);
    SqlStatement q;
    q.sql("SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE=").literal(s.thrunode);
    Answer a;
    // Stricter than the group functions: any failure of this request, not only a negative code,
    // ends the command with 6.
    if (send(params, q, a) != 0 || !a.text) {
        spec = deploy::kInternalErrorSpec;
        return 6;
    }
    Values t(a.text, 2);
    if (t.status != 0) {
        spec = deploy::kInternalErrorSpec;
        return 6;
    }
    // A connecting server without a row is no error; its version then stays empty, as resetState
    // left it.
    if (t.rows > 0) {
        s.thrunodeReserved = t.at(0, 1);
        PXJ::String tfix, ti, tb, to, tr;
        PXJ::Util::parseReserved(PXJ::String::fromUTF8(s.thrunodeReserved), tfix, ti, tb, to, tr);
        std::string level = tfix.toUTF8();
        s.thrunodeVersion = withoutDots(t.at(0, 0)) + (level.empty() ? "00" : level);
    }
    char *hub = nullptr;
    // Asked only for the trace line below. The code is ignored and hub may stay null, so a failure
    // here does not stop the command; checkHubVersion has already applied the limit.
    getHubrexVersion(params, request, response, &hub, 0);
    TRC1(TRC1_DETAIL, "OS agent version [%s], connecting server [%s] at [%s], hub at [%s]", s.osAgentVersion.c_str(),
         s.thrunode.c_str(), s.thrunodeVersion.c_str(), hub ? hub : "");
    delete[] hub;
    return 0;
}

int responseCall(char **request, char *response, int responseStatus, char *processed, char *sendRequest,
                 subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    // A failed host request ends the command with 8 in either case; only the message tells an
    // unreachable hub from other failures.
    if (responseStatus != 0)
        return finish(request, processed, responseStatus == deploy::kHubUnreachable ? "014E@C" : deploy::kInternalErrorSpec,
                      8);
    // An answer arrived while no command is under way, so the call ends quietly with 0.
    if (m_currentQueryType == 0) return finish(request, processed, "", 0);
    DeployAgentInfo *r = m_currentAgentInfo;
    std::string spec;
    if (m_currentQueryType == kNodeLookUpSent && r) {
        // Without an entry for the node nothing is asked about its version or server. The message
        // is built from r->node before finish frees the record.
        if (!doesEntityExist(response, 4)) {
            TRC1(TRC1_DETAIL, "ERROR - node name [%s] isn't valid", r->node);
            return finish(request, processed, MessageSpec(9, 'E', 'S').param(r->node).str(), 9);
        }
        // The answer is the host's: kept while the request buffer is rewritten.
        std::string answer = response ? response : "";
        int rc = checkNodeAgent(params, request, response, answer.c_str(), spec);
        if (rc != 0) return finish(request, processed, spec, rc);
        deploy::clearBuffer(request);
        // Replaces the look-up in the buffer with the next request. Its answer is handled by the
        // branch below only if m_currentQueryType is kConnectionRequestSent by then.
        rc = setupStandardAgentConfigQuery(request, sendRequest);
        if (rc != 0) {
            *sendRequest = 'N';
            // On failure the buffer itself holds the message spec. It is copied first, because
            // finish clears the buffer before writing the spec back.
            std::string failed = *request ? *request : "";
            return finish(request, processed, failed, rc);
        }
        displayOneParamMessage(r->product, "010I", kCatalogue, 1);
        return 0;
    }
    if (m_currentQueryType == kConnectionRequestSent) {
        Values v(response, 4);
        if (!response || !std::strstr(response, "<ROW>") || v.status != 0)
            return finish(request, processed, deploy::kInternalErrorSpec, 8);
        State &s = state();
        if (v.rows == 1) {
            // The columns are read by position, as in groupRequest: 0 the transaction id, 1 the
            // return value, 2 the message id, 3 its parameters. Value 19 ends with message 17 and
            // code 9; other non-zero values display the hub's message and end with 7.
            std::string retval = v.at(0, 1);
            if (retval == "19")
                return finish(request, processed, MessageSpec(17, 'E', 'S').param(v.at(0, 3)).str(), 9);
            if (retval != "0") {
                delete[] displayMsg("020E", nullptr, kCatalogue, 1, 0, 1);
                std::string parms = v.at(0, 3);
                displayDeploymentErrorMessage(v.at(0, 2).c_str(), parms.data());
                // The error has been displayed already, so finish gets an empty spec.
                return finish(request, processed, "", 7);
            }
            s.transID = v.at(0, 0);
        }
        return finish(request, processed, MessageSpec(28, 'I', 'S').param(s.transID).str(), 0);
    }
    return finish(request, processed, deploy::kInternalErrorSpec, 8);
}

} // namespace

} // namespace apl

// Decides between starting a command and continuing one; the return code of the chosen step goes
// back to the host unchanged.
DP_PLUGIN_ENTRY(assignprobelink) {
    TRC1_FUNCTION();
    // responseGiven may be null, which counts as no answer.
    bool given = responseGiven && *responseGiven;
    // Both conditions are needed: a call without an answer while a request is pending goes to
    // responseCall, since firstCall would discard the state and the agent record.
    if (!given && m_currentQueryType == 0)
        return apl::firstCall(argc, argv, request, response, processed, sendRequest, params);
    return apl::responseCall(request, response, responseStatus, processed, sendRequest, params);
}
