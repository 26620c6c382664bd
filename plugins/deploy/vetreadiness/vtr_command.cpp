// vetreadiness: asks the hub to check whether an agent could be deployed to a host, a node or
// every member of a deployment group (self-driven: the command sends each request itself and
// ends in one call with the message spec in the host's buffer).
#include "dp_agent.h"
#include "dp_answer.h"
#include "dp_config.h"
#include "dp_groups.h"
#include "dp_parse.h"
#include "dp_plugin.h"
#include "dp_settings.h"
#include "dp_spec.h"
#include "dp_text.h"
#include "dp_trace.h"
#include "pxj_array.h"
#include "pxj_config.h"
#include "pxj_string.h"
#include "pxj_util.h"
#include "ywn.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vtr {
namespace {

using deploy::Answer;
using deploy::characters;
using deploy::equalsIgnoringCase;
using deploy::isOption;
using deploy::upper;
using deploy::withoutDots;
using deploy::Values;

using deploy::MessageSpec;
using deploy::SqlStatement;

constexpr const char kCatalogue[] = "ycxvetreadinessErr.xml";
// Caps -o values and -p values separately, and across repeated switches, because collect() tests
// the size of the list it appends to.
constexpr size_t kMaxValues = 50;
constexpr size_t kMaxGroupName = 128;

// These spellings are what gets recorded: validateCMDOptions() matches without regard to case,
// with or without the "PXJYQA." prefix, and stores the table's form. Thus "timeout=30" becomes
// TIMEOUT = 30.
const char *const validOptions[] = {"TIMEOUT", "CONNECT_TIMEOUT", "TEMP", "VERSION", "AUTOCLEAN", "KEYFILE",
                                    "PASSPHRASE", "AGENT", "JLOG_APPENDING", "JLOG_SET_FILE_DIR", "ENV_VAR",
                                    "JLOG_SET_FILE_NAME", "JLOG_SET_MAX_FILES", "JLOG_SET_MAX_FILE_SIZE", "JLOG_LEVEL",
                                    "JLOG_LOGGING", "INTERACTIVE", "INSTALL"};
// A property matching one of these names goes into the default section under the spelling given
// here. Other well-formed names are still accepted, but keep the caller's spelling and section.
const char *const validQVXProperties[] = {
    "ENCRYPT",      "KEY",          "IP_PIPE",     "IP_SPIPE",    "PROTOCOL",   "PROTOCOL1",   "PROTOCOL2",
    "PROTOCOL3",    "PORT",         "SERVER",      "SNA_NETNAME", "SNA_LOGMODE", "SNA_LUNAME", "SNA_TPNAME",
    "BACKUP",       "BSERVER",      "BPROTOCOL",   "BPROTOCOL1",  "BPROTOCOL2", "BPROTOCOL3",  "BSNA_NETNAME",
    "BSNA_LOGMODE", "BSNA_LUNAME",  "BSNA_TPNAME", "FOLDER",      "BPORT",      "BIND_TO_NIC"};
// Must equal the number of entries in validQVXProperties, since formatProperties() receives the
// table as a bare pointer and walks exactly this many names.
constexpr int kPropertyCount = 27;

// The options that take the next argument as their value.
const char *const kValuedOptions[] = {"-h", "--host", "-g", "--deploygroup", "-n", "--node", "-u", "--username",
                                      "-w", "--password", "-t", "--type", "-d", "-dir", "--directory", "-v",
                                      "--version"};

// Everything one call of the command gathers: the parsed arguments, what the hub answered about
// the target, and the pending error. The functions below pass results to each other through it, so
// the order in which run() calls them matters.
struct State {
    // usernamegiven is set by -u alone and decides whether getUserName() is called. haveUserName
    // is also set after that call, and decides whether a YQAUSERNAME entry is written, even with
    // an empty name.
    bool optiongiven = false, propertygiven = false, hostnamegiven = false, deploygroupgiven = false, nodegiven = false,
         usernamegiven = false, passwordgiven = false, typegiven = false, directorygiven = false,
         collectallgiven = false, versiongiven = false, haveUserName = false;
    std::string URL, protocol, hostName, port, deployGroup, deployGroupID, node, agentType, directory, optionsCDSStream,
        propertiesCDSStream, keyGiven, thrunode, thrunode_version, thrunode_reserved;
    std::string userName, password;
    // Room for 12 characters and the terminator. A zero first byte means that there is no version
    // to pass on.
    char m_requestedVersion[13] = {};
    std::vector<std::string> options, properties;
    // The first value past the 50 of -o, of -p.
    std::string optionOverflow, propertyOverflow;
    // Set once a list is full. The value kept beside it is the first one refused, and it becomes
    // the parameter of the error message.
    bool optionOver = false, propertyOver = false;
    // Message number chosen by fail(). It is separate from the command's return code, and 0 means
    // that no message is to be written.
    int errCode = 0;
    std::vector<std::string> errorInput; // the message's parameters
};

// A single static instance outlives the call, so the plugin entry resets it before each run.
// Nothing here guards it against concurrent use.
State &state() {
    static State s;
    return s;
}

// Overwrites the characters before clearing, because clear() alone leaves them in memory.
// explicit_bzero is used since the compiler may not drop it as a dead store. Only the current
// size() bytes are covered, so call this before a secret is shortened or reassigned.
void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Strips blanks and tabs at both ends. Text made only of these yields an empty string, which lets
// validateCMDOptions() refuse a name such as "ENV_  ".
std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Falls back to the original bytes when convertToUTF8() returns null, so the caller gets text in
// either case. The converted buffer belongs to this function and is freed here.
std::string utf8(const char *text) {
    char *converted = convertToUTF8(text);
    std::string out = converted ? converted : text;
    delete[] converted;
    return out;
}

// 0 with an answer, else the host's status (a statement the body cannot carry: -1).
int send(subcmd_soap_request_params *params, const std::string &body, Answer &a) {
    TRC1_FUNCTION();
    if (body.empty()) return a.rc = -1;
    deploy::traceConfigText("request", body);
    int status = 0;
    a.rc = issueSoapRequest(params, body.c_str(), 0, &a.text, &status);
    if (a.rc != 0) TRC1(TRC1_ERROR, "the hub request failed: status %d", status);
    // A successful status without any text would leave the caller nothing to parse, so it is
    // turned into failure 4.
    if (a.rc == 0 && !a.text) a.rc = 4;
    if (a.text) deploy::traceConfigText("response", a.text);
    return a.rc;
}

// Records the message number and its parameters, then hands back the return code, so that callers
// can write "return fail(...)" in one step. Code and result are independent: fail(26, 9, ...)
// selects message 26 and ends the command with 9. Parameters of an earlier failure are replaced,
// not added to.
int fail(int code, int result, std::vector<std::string> parameters = {}) {
    State &s = state();
    s.errCode = code;
    s.errorInput = std::move(parameters);
    return result;
}

// The valued option standing last, or null.
const char *valuedOptionLast(int argc, char **argv) {
    // parseArgs() takes a valued option only if another argument follows and otherwise skips it
    // silently. This check, made before parsing, turns such a trailing option into message 50.
    // With argc of 2 or less there are no options to look at.
    if (argc <= 2) return nullptr;
    for (const char *f : kValuedOptions)
        if (strcasecmp(argv[argc - 1], f) == 0) return argv[argc - 1];
    return nullptr;
}

// Gathers the values following -o or -p. On return i stands on the last argument consumed, or is
// unchanged if there was none.
void collect(int argc, char **argv, int &i, std::vector<std::string> &into, std::string &overflow, bool &over) {
    TRC1_FUNCTION();
    int j = i + 1;
    // The list ends at the first argument beginning with "-", so a value cannot start with a dash.
    for (; j < argc && argv[j][0] != '-'; ++j) {
        std::string value = utf8(argv[j]);
        TRC1(TRC1_DETAIL, "value [%s]", deploy::traceableArgument(value).c_str());
        if (into.size() < kMaxValues) {
            into.push_back(value);
        } else if (!over) {
            over = true;
            overflow = value;
        }
    }
    // The caller's loop adds one to i, so stopping one short makes it continue at the argument
    // that ended the list. With -o at 2 and values at 3 and 4, j ends as 5, i becomes 4 and
    // parsing resumes at 5.
    i = j - 1;
}

void parseArgs(int argc, char **argv) {
    TRC1_FUNCTION();
    State &s = state();
    // Options start at index 2, the same boundary that valuedOptionLast() uses.
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        if (isOption(a, {"-o", "--option", "--options"})) {
            s.optiongiven = true;
            collect(argc, argv, i, s.options, s.optionOverflow, s.optionOver);
        } else if (isOption(a, {"-p", "--property", "--properties"})) {
            s.propertygiven = true;
            collect(argc, argv, i, s.properties, s.propertyOverflow, s.propertyOver);
        } else if (isOption(a, {"-c", "--collectall"})) {
            s.collectallgiven = true;
        } else if (i + 1 < argc && isOption(a, {"-w", "--password"})) {
            // The password is copied and blanked where it stood, so no listing of the
            // process shows it; it is never traced.
            char *v = argv[++i];
            // The copy has to come before the blanking, since both work on the same argv storage.
            s.password = v;
            explicit_bzero(v, std::strlen(v));
            s.passwordgiven = true;
        } else if (i + 1 < argc && isOption(a, {"-h", "--host"})) {
            s.URL = argv[++i];
            s.hostnamegiven = true;
            TRC1(TRC1_DETAIL, "host [%s]", s.URL.c_str());
        } else if (i + 1 < argc && isOption(a, {"-g", "--deploygroup"})) {
            s.deployGroup = utf8(argv[++i]);
            s.deploygroupgiven = true;
            TRC1(TRC1_DETAIL, "deployment group [%s]", s.deployGroup.c_str());
        } else if (i + 1 < argc && isOption(a, {"-n", "--node"})) {
            s.node = argv[++i];
            s.nodegiven = true;
            TRC1(TRC1_DETAIL, "node [%s]", s.node.c_str());
        } else if (i + 1 < argc && isOption(a, {"-u", "--username"})) {
            s.userName = argv[++i];
            s.usernamegiven = s.haveUserName = true;
            TRC1(TRC1_DETAIL, "user name [%s]", s.userName.c_str());
        } else if (i + 1 < argc && isOption(a, {"-t", "--type"})) {
            s.agentType = argv[++i];
            s.typegiven = true;
            TRC1(TRC1_DETAIL, "agent type [%s]", s.agentType.c_str());
        } else if (i + 1 < argc && isOption(a, {"-d", "-dir", "--directory"})) {
            s.directory = argv[++i];
            s.directorygiven = true;
            TRC1(TRC1_DETAIL, "directory [%s]", s.directory.c_str());
        } else if (i + 1 < argc && isOption(a, {"-v", "--version"})) {
            std::string n = ::normalizeVersion(argv[++i]);
            std::memcpy(s.m_requestedVersion, n.c_str(), n.size() + 1);
            s.versiongiven = true;
            TRC1(TRC1_DETAIL, "version [%s]", s.m_requestedVersion);
        }
    }
}

// Key and value of a KEY=VALUE text: the key before the first "=", the value after the "="
// signs that follow it, up to the next "=".
void splitKeyValue(const std::string &text, std::string &key, std::string &value) {
    // For "A==b=c" the key is "A" and the value "b": the run of "=" is skipped and the next "="
    // ends the value. "A=" gives an empty value, which the callers refuse with their own message.
    // They also check for "=" before calling.
    size_t eq = text.find('=');
    key = text.substr(0, eq);
    size_t b = text.find_first_not_of('=', eq);
    value = b == std::string::npos ? "" : text.substr(b, text.find('=', b) - b);
}

// Three parallel arrays in which one index describes one entry. add() grows them together, and
// setupCDS() relies on their equal length because it loops over the size of sections alone.
struct Entries {
    PXJ::Array<PXJ::String> sections, keys, values;
    void add(const std::string &section, const std::string &key, const std::string &value) {
        TRC1_FUNCTION();
        unsigned n = sections.getSize();
        sections.grow(1);
        keys.grow(1);
        values.grow(1);
        sections[n] = PXJ::String::fromUTF8(section);
        keys[n] = PXJ::String::fromUTF8(key);
        values[n] = PXJ::String::fromUTF8(value);
        TRC1(TRC1_DETAIL, "entry [%s].[%s] = [%s]", section.c_str(), key.c_str(),
             deploy::traceableValue(key, value).c_str());
    }
};

// Renders the entries into the stream of the kind ('O' options, 'P' properties); every secret
// entry is encrypted first.  0, or 8 (code 21) when an encryption fails.
int setupCDS(Entries &e, char kind, const std::string &instance) {
    TRC1_FUNCTION();
    State &s = state();
    PXJ::AgentConfig model;
    PXJ::InstanceConfig *inst = model.createInstance(instance);
    for (unsigned i = 0; i < e.sections.getSize(); ++i) {
        std::string key = e.keys[i].toUTF8(), value = e.values[i].toUTF8();
        if (isSecretEntry(key)) {
            // For a secret entry the plain copy in value is wiped before the cipher text takes its
            // place. On failure the function returns before any stream is stored in the state.
            PXJ::String cipher;
            char scratch[16] = {};
            char *message = scratch;
            int rc = encryptString(e.values[i], cipher, &message);
            wipe(value);
            if (rc != 0) return fail(21, 8);
            value = cipher.toUTF8();
        }
        std::string name = e.sections[i].toUTF8();
        // Sections are looked up first so that entries naming the same section share it. Only a
        // name not yet present in the instance is added.
        PXJ::ConfigSection *section = inst->getSection(name, "");
        if (!section) section = inst->addSection(name);
        section->writeEntry(key, value);
        wipe(value);
    }
    std::string out;
    PXJ::ConfigWriter(true).writeStream(&model, out);
    (kind == 'P' ? s.propertiesCDSStream : s.optionsCDSStream) = out;
    deploy::traceConfigText(kind == 'P' ? "properties stream" : "options stream", out);
    return 0;
}

// Turns the -o values, and then the settings taken from other switches, into the options stream.
// The user's values are checked in the order given, so the first bad one decides the message: 10
// for a missing "=", 13 for an unknown name, 12 for an empty value.
int validateCMDOptions() {
    TRC1_FUNCTION();
    State &s = state();
    Entries e;
    for (const std::string &option : s.options) {
        if (option.find('=') == std::string::npos) return fail(10, 6, {option});
        std::string key, value, recorded;
        splitKeyValue(option, key, value);
        for (const char *name : validOptions)
            if (equalsIgnoringCase(key, name) || equalsIgnoringCase(key, std::string("PXJYQA.") + name)) recorded = name;
        if (recorded.empty()) {
            // Names outside the table are accepted only as environment variables. The prefix is
            // tested on an upper-case copy but the rest is cut from the original key, so case
            // survives: "pxjyqa.env_Path=/x" loses 11 characters and is recorded as ENV_Path. A
            // bare "ENV_" leaves nothing and is refused.
            std::string u = upper(key), rest;
            if (u.rfind("PXJYQA.ENV_", 0) == 0) rest = trimmed(key.substr(11));
            else if (u.rfind("ENV_", 0) == 0) rest = trimmed(key.substr(4));
            if (rest.empty()) return fail(13, 6, {key});
            recorded = "ENV_" + rest;
        }
        if (value.empty()) return fail(12, 6);
        e.add("PXJYQA", recorded, value);
    }
    // Tested after the loop, so an error among the first 50 values is reported ahead of the
    // overflow.
    if (s.optionOver) return fail(10, 6, {s.optionOverflow});
    // protocol and port are filled by validateHost() and stay empty for a node or group target,
    // which is why validateInput() must resolve the host before it calls this function.
    if (!s.protocol.empty()) e.add("PXJYQA", "YQAPROTOCOL", s.protocol);
    if (!s.port.empty()) e.add("PXJYQA", "YQAPORT", s.port);
    if (!s.directory.empty()) e.add("PXJYQA", "INSTALLDIR", s.directory);
    if (s.haveUserName) e.add("PXJYQA", "YQAUSERNAME", s.userName);
    if (!s.password.empty()) e.add("PXJYQA", "YQAPASSWORD", s.password);
    if (s.collectallgiven) e.add("PXJYQA", "COLLECTALL", "TRUE");
    if (s.m_requestedVersion[0]) e.add("PXJYQA", "VERSION", s.m_requestedVersion);
    // Without entries the stream stays empty. The request builder then omits the CMDOPTIONS
    // condition for a group, but compares with an empty literal for a host or node.
    if (e.sections.getSize() == 0) return 0;
    return setupCDS(e, 'O', "");
}

// Accepts a non-empty name of ASCII letters, digits and underscores. The bytes are read as
// unsigned because the ctype functions are undefined for negative values other than EOF.
bool keyCharacters(const std::string &key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!(c == '_' || std::isdigit(c) || (c < 0x80 && std::isalpha(c)))) return false;
    return true;
}

// Builds the properties stream from the -p values. A key may be written as SECTION.NAME, split at
// the first dot: "abc.my_key=1" is recorded as my_key in section abc, while "my_key=1" goes to
// defaultSection.
int formatProperties(const char *const *table, int count, const std::string &defaultSection) {
    TRC1_FUNCTION();
    State &s = state();
    Entries e;
    std::string instance;
    for (const std::string &property : s.properties) {
        if (property.find('=') == std::string::npos) return fail(11, 6, {property});
        std::string key, value, section, name;
        splitKeyValue(property, key, value);
        size_t dot = key.find('.');
        name = key;
        if (dot != std::string::npos) {
            section = key.substr(0, dot);
            name = key.substr(dot + 1);
            if (name.empty()) return fail(11, 6, {key});
        }
        // INSTANCE without a section is not an entry: it names the instance that will hold all the
        // entries. The last one given wins, and it may stand anywhere in the list, since
        // setupCDS() runs after the loop.
        if (dot == std::string::npos && equalsIgnoringCase(name, "INSTANCE")) {
            if (value.empty()) return fail(16, 6);
            instance = value;
            continue;
        }
        std::string recordedSection, recordedKey;
        // A known name goes to defaultSection even if the key carried another section, so
        // "abc.server=x" ends up as SERVER in the default one.
        for (int k = 0; k < count; ++k)
            if (equalsIgnoringCase(name, table[k])) recordedSection = defaultSection, recordedKey = table[k];
        if (!recordedKey.empty()) {
            s.keyGiven = recordedKey;
        } else if (keyCharacters(name)) {
            recordedSection = section.empty() ? defaultSection : section;
            recordedKey = name;
        } else {
            return fail(11, 6, {name});
        }
        if (value.empty()) return fail(16, 6);
        e.add(recordedSection, recordedKey, value);
    }
    if (s.propertyOver) return fail(11, 6, {s.propertyOverflow});
    return setupCDS(e, 'P', instance);
}

// Asks the hub for the group and stores its identifier, which the request later uses in place of
// the name. The helper's results 9, 7 and 4 are returned unchanged with their own messages; other
// failures become 99 with result 8.
int checkGroup(subcmd_soap_request_params *params, char **request) {
    State &s = state();
    char *id = nullptr;
    int rc = checkGroupExists(params, request, nullptr, s.deployGroup.c_str(), "2021", nullptr, &id);
    if (id) s.deployGroupID = id;
    delete[] id;
    if (rc == 0) return 0;
    if (rc == 9) return fail(26, 9, {s.deployGroup});
    if (rc == 7) return fail(97, 7);
    if (rc == 4) return fail(14, 4);
    return fail(99, 8);
}

int validateInput(subcmd_soap_request_params *params, char **request) {
    TRC1_FUNCTION();
    State &s = state();
    const char *refusal = nullptr;
    int code = 0;
    // The chain leaves exactly one target, together with a type. Its order decides which message
    // appears: -g, -t, -p and -n together give code 4 for -p, not code 2 for -n. A host or group
    // without -t falls through to the last branch and gets code 5.
    if (s.hostnamegiven && s.typegiven) {
        if (s.deploygroupgiven) refusal = "-h and -g options cannot be used together.", code = 2;
        else if (s.nodegiven) refusal = "-h and -n options cannot be used together.", code = 2;
    } else if (s.deploygroupgiven && s.typegiven) {
        if (s.propertygiven) refusal = "-p options should not be used with -g.", code = 4;
        else if (s.nodegiven) refusal = "-g and -n options cannot be used together.", code = 2;
    } else if (!s.typegiven || !s.nodegiven) {
        // Without a type, or without any target, nothing can be checked.
        refusal = "Required options are not specified. Either -h and -t or -g and -t or -n and -t should be specified.";
        code = 5;
    }
    if (refusal) {
        TRC1(TRC1_ERROR, "%s", refusal);
        return fail(code, 1);
    }
    if (s.deploygroupgiven) {
        // The length limit comes first, so an overlong name is refused without a hub request.
        if (characters(s.deployGroup) > kMaxGroupName) return fail(7, 6);
        int rc = checkGroup(params, request);
        if (rc != 0) return rc;
    }
    if (s.hostnamegiven) {
        // Credentials are obtained only for a host target, and only where the switch was absent.
        // An empty -w therefore counts as given: no password is requested and no YQAPASSWORD entry
        // is written.
        if (!s.usernamegiven) {
            char *name = getUserName(50, 0);
            s.userName = name ? name : "";
            delete[] name;
            s.haveUserName = true;
        }
        if (!s.passwordgiven) {
            char *secret = getPassword(50);
            if (secret) {
                s.password = secret;
                // The returned buffer is blanked while it is still owned here; after delete[] it
                // could no longer be touched.
                explicit_bzero(secret, std::strlen(secret));
            }
            delete[] secret;
        }
        PXJ::String address = PXJ::String::fromUTF8(s.URL), protocol, host, port;
        int kind = 0;
        if (validateHost(address, &kind, protocol, host, port) != 0) {
            TRC1(TRC1_ERROR, "the host [%s] is refused: kind %d", s.URL.c_str(), kind);
            // Refusal kinds 1, 2 and 3 map to messages 19, 18 and 20. Another kind is reported as
            // the internal error.
            return fail(kind == 1 ? 19 : kind == 2 ? 18 : kind == 3 ? 20 : 99, 6);
        }
        s.protocol = protocol.toUTF8();
        s.hostName = host.toUTF8();
        s.port = port.toUTF8();
    }
    if (s.propertygiven) {
        s.agentType = upper(s.agentType);
        // Properties are checked before options, so a command with mistakes in both reports the
        // property first.
        int rc = formatProperties(validQVXProperties, kPropertyCount, "PXJ");
        if (rc != 0) return rc;
    }
    return validateCMDOptions();
}

// The connecting server of the node must be at 06.23 or later.
int validateSupport(subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    State &s = state();
    SqlStatement q;
    q.sql("SELECT PRODUCT,VERSION,RESERVED,THRUNODE FROM JQSRV.INODESTS WHERE NODE=").literal(s.node);
    appendProductTypes(q, deploy::osAgentProductList().c_str());
    Answer a;
    send(params, q.str(), a);
    Values v(a.text, 4);
    if (v.status != 0) return fail(99, 6);
    // No row for the node is not an error at this point: thrunode_version stays empty, sorts below
    // the minimum and leads to message 29.
    if (v.rows >= 1) {
        s.thrunode = v.at(0, 3);
        SqlStatement t;
        t.sql("SELECT VERSION,RESERVED FROM JQSRV.INODESTS WHERE NODE=").literal(s.thrunode);
        Answer b;
        if (send(params, t.str(), b) != 0) return fail(99, 6);
        Values w(b.text, 2);
        if (w.status != 0 || w.rows < 1) return fail(99, 6);
        s.thrunode_reserved = w.at(0, 1);
        PXJ::String fix, interim, build, os, rest;
        PXJ::Util::parseReserved(PXJ::String::fromUTF8(s.thrunode_reserved), fix, interim, build, os, rest);
        // The version without dots plus the fix level forms a digit string. With "06.23" and a fix
        // level of "04" this is "06230400".
        s.thrunode_version = withoutDots(w.at(0, 0)) + fix.toUTF8();
    }
    TRC1(TRC1_DETAIL, "connecting server [%s] at [%s]", s.thrunode.c_str(), s.thrunode_version.c_str());
    // This is a text comparison, which orders versions correctly only because the fields are
    // zero-padded and equally wide: "06220900" sorts below "06230000".
    if (s.thrunode_version < "06230000") return fail(29, 6, {s.thrunode, s.thrunode_version});
    return 0;
}

// Runs the hub platform query within this call: the helper builds it in the request buffer, send()
// issues it and the second helper evaluates the answer. sendRequest is set back to 'N' on success,
// because the host has nothing left to send. Result 10 has its own message, 100; other failures
// become 99.
int hubPlatform(subcmd_soap_request_params *params, char **request, char *sendRequest) {
    TRC1_FUNCTION();
    if (setupGetHubHubrexPlatformQuery(request, sendRequest) != 0) return fail(99, 9);
    Answer a;
    send(params, *request, a);
    char processed = 'N';
    int rc = processGetHubHubrexPlatformQuery(a.text, request, sendRequest, &processed);
    if (rc == 10) return fail(100, 10);
    if (rc != 0) return fail(99, 9);
    *sendRequest = 'N';
    return 0;
}

// Submits the check as a SELECT whose WHERE clause carries the command and its arguments; the
// single row that comes back holds the outcome. It needs the streams, host name and group
// identifier prepared by validateInput().
int vetreadinessSoapRequest(subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    State &s = state();
    SqlStatement q;
    q.sql("SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE ");
    if (!s.deploygroupgiven) {
        if (s.hostnamegiven) q.sql("SYSTEM = ").literal(s.hostName);
        else q.sql("NODEID = ").literal(s.node);
        q.sql(" AND COMMAND = ").literal("VETREADINESS").sql(" AND CMDOPTIONS = ").literal(s.optionsCDSStream);
        if (!s.propertiesCDSStream.empty()) q.sql(" AND CONTEXT = ").literal(s.propertiesCDSStream);
        q.sql(" AND PRODUCT = ").literal(s.agentType);
    } else {
        q.sql("NODELIST = ").literal(s.deployGroupID);
        if (!s.optionsCDSStream.empty()) q.sql(" AND CMDOPTIONS = ").literal(s.optionsCDSStream);
        q.sql(" AND PRODUCT = ").literal(s.agentType).sql(" AND COMMAND = ").literal("VETREADINESS");
    }
    if (!q.ok()) return fail(99, 8);
    Answer a;
    if (send(params, q.str(), a) != 0) return fail(14, 4);
    // An answer without rows is told apart by its closing table tag: a complete but empty table is
    // the internal error, while no table at all gives message 97 with result 7.
    if (!a.has("<ROW>")) return a.has("</TABLE>") ? fail(99, 8) : fail(97, 7);
    Values v(a.text, 4);
    if (v.status != 0 || v.rows != 1) return fail(99, 8);
    std::string retval = v.at(0, 1), parms = v.at(0, 3);
    if (retval == "0") {
        std::string id = v.at(0, 0);
        // The identifier is held in a named string so that the pointer passed to displayMsg()
        // stays valid during the call. The returned buffer is freed at once, as only the display
        // is wanted.
        char *parameters[] = {id.data()};
        delete[] displayMsg("022I", parameters, kCatalogue, 1, 1, 1);
        return 0;
    }
    if (retval == "19") return fail(31, 8, {parms});
    if (retval == "40") {
        // Message 30 takes two parameters, the first two comma-separated parts: "a,b,c" gives "a"
        // and "b". With one comma the second part runs to the end, and without a comma it is
        // empty, so two are passed in each case.
        size_t comma = parms.find(',');
        std::vector<std::string> p{parms.substr(0, comma)};
        p.push_back(comma == std::string::npos ? "" : parms.substr(comma + 1, parms.find(',', comma + 1) - comma - 1));
        return fail(30, 8, p);
    }
    return fail(25, 8);
}

// Turns the recorded error into the text for the host's buffer. An empty result means success.
std::string constructErrMsg() {
    const State &s = state();
    int code = s.errCode;
    if (code == 0) return "";
    if (code == 100) return "100E@S";
    if (code == 14) return "014E@C";
    // A code passed to fail() must be listed here or handled above, otherwise its message is
    // replaced by the internal error. Code 99 is left out and takes that route.
    static const int known[] = {1, 2, 4, 5, 7, 10, 11, 12, 13, 16, 18, 19, 20, 21, 25, 26, 29, 30, 31, 50, 97};
    if (std::find(std::begin(known), std::end(known), code) == std::end(known)) return deploy::kInternalErrorSpec;
    MessageSpec spec(code, 'E', 'S');
    for (const std::string &p : s.errorInput) spec.param(p);
    if (code == 26) spec.constant("HP");
    return spec.str();
}

// Runs the stages in order and stops at the first failure, whose code is already in the state. The
// login and hub version are checked before the arguments are parsed, so those errors take
// precedence over mistakes in the options.
int run(int argc, char **argv, char **request, char *response, char *sendRequest, subcmd_soap_request_params *params) {
    TRC1_FUNCTION();
    State &s = state();
    if (const char *last = valuedOptionLast(argc, argv)) {
        TRC1(TRC1_ERROR, "the option %s needs a value", last);
        return fail(50, 1, {last});
    }
    if (checkLogin() != 0) return fail(1, 2);
    char *version = nullptr;
    getHubrexVersion(params, request, response, &version, 0);
    // The appended "00" brings a six-digit version to the eight digits of the minimum: "06.23.00"
    // becomes "06230000" and passes. A null version leaves just "00", which sorts lower and is
    // refused.
    std::string compared = withoutDots(version ? version : "") + "00";
    delete[] version;
    TRC1(TRC1_DETAIL, "hub version [%s]", compared.c_str());
    if (compared < "06230000") return fail(29, 6, {"*HUB", compared});
    parseArgs(argc, argv);
    int rc = validateInput(params, request);
    // Only a node target has a connecting server to check; a host or group goes straight to the
    // platform query.
    if (rc == 0 && s.nodegiven) rc = validateSupport(params);
    if (rc == 0) rc = hubPlatform(params, request, sendRequest);
    if (rc == 0) rc = vetreadinessSoapRequest(params);
    return rc;
}

} // namespace
} // namespace vtr

DP_PLUGIN_ENTRY(vetreadiness) {
    TRC1_FUNCTION();
    (void)responseStatus;
    (void)responseGiven;
    vtr::State &s = vtr::state();
    // Clears what an earlier call left in the static state, such as flags, collected values and
    // the last error code.
    s = vtr::State();
    int rc = vtr::run(argc, argv, request, response, sendRequest, params);
    // The buffer was also used for requests during the run, so it is emptied before the message
    // goes in. On success it stays empty, which tells the host that there is no message.
    deploy::clearBuffer(request);
    std::string spec = vtr::constructErrMsg();
    if (!spec.empty()) deploy::writeSpec(request, spec);
    TRC1(TRC1_DETAIL, "The Error/information message formed is %s", spec.c_str());
    // The password and both streams are overwritten here, and so are the raw -o and -p values,
    // since these can carry secrets such as a passphrase. This happens on success and failure
    // alike, because run() returns here in both cases.
    vtr::wipe(s.password);
    vtr::wipe(s.optionsCDSStream);
    vtr::wipe(s.propertiesCDSStream);
    for (std::string &v : s.options) vtr::wipe(v);
    for (std::string &v : s.properties) vtr::wipe(v);
    *processed = 'Y';
    return rc;
}
