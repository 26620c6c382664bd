// The property manager: login, version, domain, stages and the final message spec.
#include "props_manager.h"

#include "dp_spec.h"
#include "props_domains.h"
#include "ywn.h"

#include <cstdio>

namespace {

// Drives one option command from its arguments to the message that reports its outcome. The
// constructor checks login, domain, arguments and hub version in turn and stops at the first
// failure. The stage methods then hand the work to the domain and record its result as a pair,
// statusValue for the caller and errorCode for the message. Stages overwrite that pair, so a
// caller must look at the status before starting the next one. getStatusMessage finally renders
// errorCode with the texts kept in messageParams, types and refusedArgument.
const struct {
    const char *command;
    const char *version;
} kCommandVersionMap[] = {
    {"dropmfxprefs", "06.23.00"},      {"altermfxprefs", "06.23.00"},      {"showmfxprefs", "06.23.00"},
    {"showmfxstate", "06.23.00"},      {"putmfxsetupprefs", "06.30.00"},   {"dropmfxsetupprefs", "06.30.00"},
    {"altermfxsetupprefs", "06.30.00"}, {"showmfxsetupprefs", "06.30.00"}, {"pausemfx", "06.30.00"},
    {"unpausemfx", "06.30.00"},        {"dropmfxpause", "06.30.00"},       {"", nullptr},
};

// The text with its control characters written out ("\n", "\x01") and cut after 200 bytes, so
// that a message shows it on one line and fits the host's buffer.
std::string visibleText(const std::string &text) {
    std::string out;
    // Steps back from byte 200 over UTF-8 continuation bytes (10xxxxxx) so that the cut does not
    // split a character: with a two-byte character at offsets 199 and 200, 199 bytes are shown.
    size_t shown = text.size() > 200 ? 200 : text.size();
    while (shown < text.size() && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
    // The bytes are read as unsigned so that those of a UTF-8 sequence, 0x80 and up, compare above
    // 0x20 and pass through unescaped.
    for (unsigned char c : text.substr(0, shown)) {
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return shown < text.size() ? out + "..." : out;
}

bool holds(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// Joins at most count entries. getStatusMessage relies on the separator being two bytes long when
// it shortens a list.
std::string joined(const std::vector<std::string> &list, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out;
}

} // namespace

std::string PropertyManager::commandVersion(const std::string &command) {
    for (const auto &e : kCommandVersionMap) {
        // The closing entry has a null version. It is tested before the names are compared,
        // because an empty command would otherwise equal its "" and build a string from a null
        // pointer.
        if (!e.version) break;
        if (command == e.command) return e.version;
    }
    return "";
}

// Gives the general message of a status. Stages that know more pair the status with another number
// through setStatus, such as PROPS_NOTHING_TO_DO with 504 instead of 50.
int PropertyManager::_mapStatusToErrCode(int status) {
    switch (status) {
    case 0: return 0;
    case kPropsHubTooOld: return 106;
    case PROPS_COMMUNICATION_ERROR: return 14;
    case PROPS_NOTHING_TO_DO: return 50;
    case PROPS_SERVER_EXCEPTION: return 97;
    case PROPS_NO_ROWS: return 250;
    case PROPS_MIRROR_REJECTED: return 98;
    default: return 99;
    }
}

PropertyManager::PropertyManager(PropsHost &h, const std::vector<std::string> &args) : host(h), argVector(args) {
    // Without a login no domain is created. A stage called all the same, such as loadProperties,
    // would replace message 220 with 99, so the caller has to stop here.
    if (!host.loggedIn()) {
        setStatus(kPropsNoLogin, 220);
        return;
    }
    // The domain and the command line first: what the command line gets wrong is said before
    // the hub is asked anything.
    requiredVersion = commandVersion(keyword());
    // requiredVersion has to be set before this call, since two of the domain classes receive it
    // in their constructors.
    _allocateDomain();
    if (statusValue == 0 && !_refuseArguments()) return;
    if (statusValue == 0) _checkHubrexVersion();
    if (statusValue == 0) _checkArguments();
}

bool PropertyManager::_refuseArguments() {
    TRC1_FUNCTION();
    // Index 1 is the command keyword, so the options and values start at 2.
    for (size_t i = 2; i < argVector.size(); ++i) {
        const std::string &a = argVector[i];
        // The size test lets a lone "-" through as a value and keeps a[0] from being read on an
        // empty argument. A longer argument that starts with '-' counts as an option, even where a
        // value was meant.
        if (a.size() > 1 && a[0] == '-' && !domain->knowsOption(a)) {
            TRC1(TRC1_DETAIL, "the option <%s> is not one of the command", a.c_str());
            refusedArgument = a;
            setStatus(PROPS_NOTHING_TO_DO, 50);
            return false;
        }
        // CONFIG texts and the tables hold one line of printable text per value.
        for (unsigned char c : a) {
            // A tab (0x09) or DEL (0x7F) is refused, while UTF-8 bytes pass because c is unsigned.
            // The argument is kept raw here and made printable by visibleText when the message is
            // built.
            if (c >= 0x20 && c != 0x7F) continue;
            refusedArgument = a;
            setStatus(PROPS_NOTHING_TO_DO, 55);
            return false;
        }
    }
    return true;
}

void PropertyManager::_checkHubrexVersion() {
    TRC1_FUNCTION();
    // _allocateDomain matches parts of the keyword, so a made-up "listmfxprefs" gets a domain
    // although the version table does not hold it. Such a command ends here, before the hub is
    // asked.
    if (requiredVersion.empty()) {
        TRC1(TRC1_ERROR, "Error: Unknown command <%s>", keyword().c_str());
        statusValue = PROPS_BAD_REQUEST;
    } else {
        std::string version;
        bool given = false;
        statusValue = host.hubVersion(version, given);
        // The versions are compared as text, which gives the right order only while the fields are
        // padded to two digits: "06.23.00" is below "06.30.00" because '2' sorts before '3'. A hub
        // that gives no version is accepted.
        if (statusValue == 0 && given && version < requiredVersion) {
            TRC1(TRC1_ERROR, "HUBREX version: %s is older than version required: %s", version.c_str(),
                 requiredVersion.c_str());
            statusValue = kPropsHubTooOld;
            // getStatusMessage writes these in the same order for message 106: command, version
            // found, version required.
            messageParams = {keyword(), version, requiredVersion};
        }
    }
    errorCode = _mapStatusToErrCode(statusValue);
}

void PropertyManager::_allocateDomain() {
    TRC1_FUNCTION();
    const std::string &k = keyword();
    if (argVector.size() >= 2) {
        // The family is found by a substring, so the put, drop, alter and show forms share one
        // domain class. "mfxsetupprefs" does not contain "mfxprefs", which keeps the two families
        // apart.
        if (holds(k, "mfxsetupprefs"))
            domain = std::make_unique<MFXInstallPropertyDomain>(host, types, keyValues, details, k, requiredVersion);
        else if (holds(k, "pausemfx") || holds(k, "unpausemfx") || holds(k, "dropmfxpause"))
            domain = std::make_unique<SuspendPropertyDomain>(host, types, keyValues, details, k, requiredVersion);
        else if (holds(k, "mfxprefs"))
            domain = std::make_unique<MFXPropertyDomain>(host, types, keyValues, details, k);
        else if (k == "showmfxstate")
            domain = std::make_unique<MFXStatusPropertyDomain>(host, types, keyValues, details, k);
    }
    if (!domain) TRC1(TRC1_ERROR, "Error : Unrecognised subcommand <%s>; unable to allocate a domain", k.c_str());
    statusValue = domain ? 0 : PROPS_BAD_REQUEST;
    errorCode = _mapStatusToErrCode(statusValue);
}

// Uses domain without a null test. The constructor calls it only while statusValue is 0, and
// _allocateDomain leaves 0 only when it made a domain.
void PropertyManager::_checkArguments() {
    statusValue = domain->checkArguments(argVector);
    errorCode = _mapStatusToErrCode(statusValue);
}

int PropertyManager::loadProperties() {
    // Set first so that the early return without a domain already carries message 99.
    setStatus(PROPS_BAD_REQUEST, 99);
    if (!domain) return statusValue;
    statusValue = domain->loadProperties();
    // When no row was found, the message depends on the request: 250 when no types were named, 251
    // with the list of types when some were.
    errorCode = statusValue == PROPS_NO_ROWS ? (types.empty() ? 250 : 251) : _mapStatusToErrCode(statusValue);
    return statusValue;
}

// Works like loadProperties, but reports named types without rows as 252, which is informational
// where 251 is an error.
int PropertyManager::listDomain() {
    setStatus(PROPS_BAD_REQUEST, 99);
    if (!domain) return statusValue;
    statusValue = domain->listDomain();
    errorCode = statusValue == PROPS_NO_ROWS ? (types.empty() ? 250 : 252) : _mapStatusToErrCode(statusValue);
    return statusValue;
}

int PropertyManager::addOptions() {
    TRC1_FUNCTION();
    PropertyChange change;
    // Messages 303 and 304 test the number of parameters, so texts left by an earlier step must
    // go.
    messageParams.clear();
    if (!domain) {
        setStatus(PROPS_BAD_REQUEST, 99);
        return statusValue;
    }
    int status = domain->addPropertyValues(change);
    // The domain gets the raw status, before the switch folds several of them into
    // PROPS_NOTHING_TO_DO.
    domain->explainNothingDone(status);
    switch (status) {
    case PROPS_OK: setStatus(0, 0); break;
    case PROPS_NOTHING_NEW: setStatus(PROPS_NOTHING_TO_DO, 504); break;
    case PROPS_KEY_WITH_GROUP_KEY:
        setStatus(PROPS_NOTHING_TO_DO, 303);
        messageParams = {change.group, change.key};
        break;
    case PROPS_SET_THROUGH_GROUP_KEY:
        setStatus(PROPS_NOTHING_TO_DO, 304);
        // The order is fixed: getStatusMessage picks these five by index and shortens entries 3
        // and 4 when the message is too long.
        messageParams = {change.type, change.group, change.key, change.value, change.previousValue};
        break;
    default:
        TRC1(TRC1_DETAIL, "Error: Unexpected status <%d> from addPropertyValues", status);
        setStatus(status, _mapStatusToErrCode(status));
    }
    return statusValue;
}

// Follows addOptions, with two outcomes of its own: no rows keeps its status and gives the
// informational 250, and a value that was not there becomes the warning 504.
int PropertyManager::deleteOptions() {
    TRC1_FUNCTION();
    PropertyChange change;
    messageParams.clear();
    if (!domain) {
        setStatus(PROPS_BAD_REQUEST, 99);
        return statusValue;
    }
    int status = domain->deletePropertyValues(change);
    domain->explainNothingDone(status);
    switch (status) {
    case PROPS_OK: setStatus(0, 0); break;
    case PROPS_NO_ROWS: setStatus(PROPS_NO_ROWS, 250); break;
    case PROPS_NOT_PRESENT: setStatus(PROPS_NOTHING_TO_DO, 504); break;
    case PROPS_KEY_WITH_GROUP_KEY:
        setStatus(PROPS_NOTHING_TO_DO, 303);
        messageParams = {change.group, change.key};
        break;
    case PROPS_SET_THROUGH_GROUP_KEY:
        setStatus(PROPS_NOTHING_TO_DO, 304);
        messageParams = {change.type, change.group, change.key, change.value, change.previousValue};
        break;
    default:
        TRC1(TRC1_DETAIL, "Error: Unexpected status <%d> from deletePropertyValues", status);
        setStatus(status, _mapStatusToErrCode(status));
    }
    return statusValue;
}

// Reports a failure of whatever status as 504; the particular reason is left to
// explainNothingDone.
int PropertyManager::replaceOptions() {
    PropertyChange change;
    statusValue = domain ? domain->replacePropertyValues(change) : PROPS_BAD_REQUEST;
    if (domain) domain->explainNothingDone(statusValue);
    errorCode = statusValue != 0 ? 504 : 0;
    return statusValue;
}

int PropertyManager::preValidateChanges() {
    // Here the domain returns a message number rather than a status, so the status is derived from
    // it, the reverse of the other stages.
    errorCode = domain ? domain->preValidateChanges() : 99;
    statusValue = errorCode != 0 ? PROPS_NOTHING_TO_DO : 0;
    return statusValue;
}

int PropertyManager::save() {
    TRC1_FUNCTION();
    statusValue = domain ? domain->saveProperties() : PROPS_BAD_REQUEST;
    if (domain) domain->explainSaveFailure(statusValue);
    // The final message says only whether the save succeeded (150) or not (151);
    // explainSaveFailure is given the status for the detail.
    errorCode = statusValue == 0 ? 150 : 151;
    TRC1(TRC1_DETAIL, statusValue == 0 ? "Records successfully updated" : "One or more records were not successfully updated");
    return statusValue;
}

// Picks severity and parameters by errorCode; 0 gives an empty text. Since capacity counts the
// NUL, a spec fits when its size is below capacity. Only the messages with texts of open length,
// 251, 252 and 304, are shortened to it.
std::string PropertyManager::getStatusMessage(size_t capacity) const {
    TRC1_FUNCTION();
    const int n = errorCode;
    switch (n) {
    case 0: return "";
    case 14:
    case 98: return deploy::MessageSpec(n, 'E', 'C').str();
    case 50:
        if (!refusedArgument.empty()) return deploy::MessageSpec(n, 'E', 'S').param(visibleText(refusedArgument)).str();
        return deploy::MessageSpec(n, 'E', 'S').str();
    case 55: return deploy::MessageSpec(n, 'E', 'C').param(visibleText(refusedArgument)).str();
    case 151:
    case 400: return deploy::MessageSpec(n, 'E', 'S').str();
    case 99:
        // A mistake of the request is said by its own message, which names what to write:
        // "internal error" is for faults of the command, never for the user's.
        if (domain && domain->userMistakeShown()) return "";
        return deploy::MessageSpec(n, 'E', 'C').param(keyword()).blank().str();
    case 97:
    case 220: return deploy::MessageSpec(n, 'E', 'C').param(keyword()).blank().str();
    case 106: {
        deploy::MessageSpec spec(n, 'E', 'C');
        // Missing parameters are written as empty texts so that the later ones keep their
        // positions.
        for (size_t i = 0; i < 3; ++i) spec.param(i < messageParams.size() ? messageParams[i] : "");
        return spec.blank().blank().str();
    }
    case 150: return deploy::MessageSpec(n, 'I', 'S').str();
    case 250: return deploy::MessageSpec(n, 'I', 'C').str();
    case 251:
    case 252: {
        // A list of types too long for the buffer keeps the types that fit.
        auto spec = [&](size_t count) {
            return deploy::MessageSpec(n, n == 251 ? 'E' : 'I', 'C').param(joined(types, count)).param(keyword()).blank().str();
        };
        size_t count = types.size(), size = spec(count).size();
        while (size >= capacity && count > 0) {
            // Reduces the size by what the last type took up instead of building the spec again.
            // For "AA, BBB", dropping BBB takes off 3 bytes and 2 for the separator; dropping AA
            // then takes off 2, as no separator is left.
            size -= deploy::escapeForSpec(types[count - 1]).size() + (count > 1 ? 2 : 0);
            --count;
        }
        return spec(count);
    }
    case 303:
        if (messageParams.size() == 2)
            return deploy::MessageSpec(n, 'E', 'S').param(messageParams[0]).param(messageParams[1]).str();
        TRC1(TRC1_ERROR, "Params for message error are not properly filled.");
        return "303E@S@2@";
    case 304: {
        if (messageParams.size() != 5) return deploy::MessageSpec(n, 'E', 'S').param("N/A").str();
        // type, group, key, value, previous value; shown previous value first.  A value too
        // long for the buffer is cut, never inside a doubled '@' or a UTF-8 sequence.
        std::string previous = messageParams[4], value = messageParams[3];
        for (;;) {
            std::string spec = deploy::MessageSpec(n, 'E', 'S')
                                   .param(previous)
                                   .param(value)
                                   .param(messageParams[2])
                                   .param(messageParams[0])
                                   .param(messageParams[1])
                                   .blank()
                                   .blank()
                                   .blank()
                                   .blank()
                                   .str();
            if (spec.size() < capacity || (previous.empty() && value.empty())) return spec;
            std::string &longer = previous.size() >= value.size() ? previous : value;
            // Cuts the excess plus one byte for the NUL: a spec of 120 bytes with capacity 100
            // loses 21 and ends at 99. If the longer text is shorter than that it becomes empty
            // and the next pass cuts the other one. Each pass removes at least one byte, so the
            // loop ends.
            size_t cut = longer.size() - std::min(longer.size(), spec.size() - capacity + 1);
            while (cut > 0 && (static_cast<unsigned char>(longer[cut]) & 0xC0) == 0x80) --cut;
            longer.resize(cut);
        }
    }
    case 504: return deploy::MessageSpec(n, 'W', 'C').str();
    default: return deploy::MessageSpec(99, 'E', 'S').str();
    }
}
