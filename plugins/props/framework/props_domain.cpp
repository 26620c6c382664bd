// The property domain: options, server list, reading, changing, tables and saving.
#include "props_domain.h"

#include "dp_settings.h"
#include "dp_text.h"
#include "props_table.h"
#include "ycx61.h"
#include "ywn.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns the words of an option command into changes of stored rows. Arguments fill the types and
// flags, and loading adds one locator per server with the rows parsed from its SOAP answer. The
// add and delete methods then only mark pending operations on rows in memory; the display counts
// those marks to choose headings and tables, and saving turns them into SQL. Loading therefore
// comes before showing, and nothing is written until saveProperties runs. Methods report through
// PROPS_ status codes, while messages go out through the host.
const char kEightBlanks[] = "        ";
const char kSixteenBlanks[] = "                ";
const char kMirrorRejected[] = "Request to HSB Mirror rejected";

// Matches the prefix at position 0 only, so dropmfxpause gives 2 for its leading drop although
// pause occurs later in the word; a command with none of these prefixes gives 0.
int operationOf(const std::string &command) {
    static const struct {
        const char *prefix;
        int operation;
    } prefixes[] = {{"put", 1}, {"drop", 2}, {"alter", 3}, {"show", 4}, {"pause", 5}, {"unpause", 6}};
    for (const auto &p : prefixes)
        if (command.rfind(p.prefix, 0) == 0) return p.operation;
    return 0;
}

bool contains(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// An answer without a usable table: a fault from a mirror hub, another fault, or 8.
int faultStatus(const std::string &response) {
    // Callers come here after the split failed, so an answer without a fault element is one they
    // could not use; the mirror text is looked for inside a fault only.
    if (!contains(response, "<SOAP-ENV:Fault>")) return PROPS_BAD_REQUEST;
    if (contains(response, kMirrorRejected)) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "Error: Mirror Hub rejected request");
        return PROPS_MIRROR_REJECTED;
    }
    return PROPS_SERVER_EXCEPTION;
}

// The rows of an answer split into columns, released when the object ends.
struct SplitRows {
    char **values = nullptr;
    int rows = 0;
    int columns;
    int status;
    // The column count given here must equal the number of columns the statement selects, because
    // both the split and the cell index work with it.
    SplitRows(const std::string &response, int cols) : columns(cols) {
        status = parseSoapResponseIntoArray(response.c_str(), &rows, columns, &values);
    }
    ~SplitRows() { freeValuesList(&values, rows * columns); }
    // A copy would hold the same array, and both destructors would release it.
    SplitRows(const SplitRows &) = delete;
    SplitRows &operator=(const SplitRows &) = delete;
    // An answer that was split without error but holds no row is not ok either, so cell may be
    // called only after this has returned true.
    bool ok() const { return status == 0 && rows > 0 && values; }
    std::string cell(int r, int c) const {
        // The values lie row by row in one flat array: with 4 columns, row 2 column 1 is at index
        // 2 * 4 + 1 = 9. A null value reads as an empty string.
        const char *v = values[r * columns + c];
        return v ? v : "";
    }
};

} // namespace

// Collects words from position i up to the next one that starts with a hyphen: for -t LZ UX -f
// with i at LZ the result is LZ and UX. An option that ends the line gives an empty list, since i
// may equal the size.
std::vector<std::string> propsOptionValues(const std::vector<std::string> &args, size_t i) {
    std::vector<std::string> out;
    for (; i < args.size() && args[i].rfind('-', 0) != 0; ++i) out.push_back(args[i]);
    return out;
}

// Cuts at 32 bytes, not characters, so the result can be shorter than 32 when the cut falls inside
// a multi-byte character.
std::string propsUpperCut(const std::string &text) {
    std::string out = text.substr(0, 32);
    // Never end inside a UTF-8 sequence.
    if (text.size() > 32) {
        // Walks back over continuation bytes until end stands just behind the last byte that
        // begins a character.
        size_t end = out.size();
        while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) --end;
        if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
            unsigned char lead = static_cast<unsigned char>(out[end - 1]);
            // The lead byte tells how long its sequence must be. With 31 ASCII bytes followed by
            // C3 A9, the cut leaves C3 as byte 32: need is 2, only 1 byte is there, and the text
            // shrinks to 31 bytes.
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (out.size() - (end - 1) < need) out.resize(end - 1);
        }
    }
    // Changes ASCII letters alone, so the bytes of UTF-8 sequences stay intact and the locale has
    // no influence.
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

PropertyDomain::PropertyDomain(PropsHost &h, std::vector<std::string> &typeList, std::vector<std::string> &pairs,
                               bool detailsFlag, const std::string &usage, const std::string &command,
                               const std::string &defType, const std::string &defAlias, const std::string &id,
                               const std::string &groupKey, const std::string &messages, const std::string &version)
    : host(h), defaultAlias(defAlias), defaultType(defType), domainId(id), templateSet(defType, id, groupKey),
      types(typeList), keyValues(pairs), details(detailsFlag), usageFile(usage), msgFile(messages),
      operation_(operationOf(command)), requiredVersion(version) {}

// Without a file the id is looked up in the common catalogue; messages that belong to the
// command's own catalogue need msgFile passed.
void PropertyDomain::show(const std::string &id, const std::vector<std::string> &parameters, const std::string &file) {
    host.displayMsg(id, parameters, file.empty() ? std::string(kCommonCatalogue) : file, true, true);
}

// Changes are made in this locator. If nothing was loaded, one with an empty server name is
// created, so an option can be added before any row exists.
PropertyLocator &PropertyDomain::firstLocator() {
    if (locators.empty()) locators.emplace_back(domainId, "", kEightBlanks, kSixteenBlanks);
    return locators.front();
}

// Users write the alias, the table holds defaultType. An empty alias means the domain offers no
// such name, and the type passes through unchanged.
std::string PropertyDomain::storedType(const std::string &type) const {
    return !defaultAlias.empty() && type == defaultAlias ? defaultType : type;
}

// PROPS_OK says only that some answer arrived. A fault or an empty table is still inside the text,
// and the caller has to look for it. On failure the response is left empty.
int PropertyDomain::send(const deploy::SqlStatement &statement, std::string &response) {
    TRC1_FUNCTION();
    response.clear();
    if (!statement.ok()) {
        TRC1(TRC1_ERROR, "Error: the statement cannot be sent <%s>", statement.raw().c_str());
        return PROPS_BAD_REQUEST;
    }
    int status = host.request(statement.str(), response);
    // An empty answer counts as a communication error even when the request itself returned 0.
    if (status != 0 || response.empty()) {
        TRC1(TRC1_ERROR, "Error: request failed with status <%d>: <%s>", status, statement.raw().c_str());
        response.clear();
        return PROPS_COMMUNICATION_ERROR;
    }
    return PROPS_OK;
}

bool PropertyDomain::isDefaultRequest() const {
    return !defaultAlias.empty() && std::find(types.begin(), types.end(), defaultAlias) != types.end();
}

// Reads from index 2 on and ignores options it does not know; knowsOption lists the same
// spellings, so a new option has to be added in both. Several -t options add up.
int PropertyDomain::checkArguments(const std::vector<std::string> &args) {
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind('-', 0) != 0) continue;
        if (deploy::isOption(a.c_str(), {"-t", "--type"})) {
            for (const std::string &t : propsOptionValues(args, i + 1)) types.push_back(propsUpperCut(t));
            types.erase(std::unique(types.begin(), types.end()), types.end());
        } else if (deploy::isOption(a.c_str(), {"-d", "--details"})) {
            details = true;
        } else if (deploy::isOption(a.c_str(), {"-f", "--force"})) {
            force = true;
        }
    }
    return PROPS_OK;
}

bool PropertyDomain::knowsOption(const std::string &arg) const {
    return deploy::isOption(arg.c_str(), {"-t", "--type", "-d", "--details", "-f", "--force"});
}

// Works in two ways. With no servers named, it takes those the hub lists as online and recent
// enough. With names given, it checks each against the list, warns, and keeps the usable ones. On
// PROPS_OK the list is sorted, without duplicates and not empty.
int PropertyDomain::_validateHUBREXList() {
    TRC1_FUNCTION();
    deploy::SqlStatement st;
    st.sql("SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT (")
        .literal("*HUB")
        .sql(") WHERE PRODUCT = ")
        .literal(deploy::hubServerProduct());
    std::vector<std::string> requested;
    // The filter is added only when no server was named: for named ones the offline and old rows
    // must come back too, or the warnings 200W and 201W could not tell them from unknown names.
    if (servers.empty())
        st.sql(" AND JQONLINE = ").literal("Y").sql(" AND VERSION > ").literal("06.22.99");
    else
        requested = servers;
    std::string response;
    int status = send(st, response);
    if (status != 0) return status;
    SplitRows rows(response, 4);
    if (!rows.ok()) return faultStatus(response);
    if (requested.empty()) {
        for (int r = 0; r < rows.rows; ++r) servers.push_back(rows.cell(r, 0));
    } else {
        std::string hubName;
        for (int r = 0; r < rows.rows; ++r) {
            std::string node = rows.cell(r, 0), online = rows.cell(r, 1), version = rows.cell(r, 2);
            // A row whose THRUNODE is its own node is taken as the hub, which gives the real name
            // for *HUB below.
            if (node == rows.cell(r, 3)) hubName = node;
            auto it = std::find(requested.begin(), requested.end(), node);
            if (it == requested.end()) continue;
            bool warned = false;
            if (online != "Y") {
                show("200W", {node}, msgFile);
                warned = true;
            }
            if (version < kMfxServerVersion) {
                show("201W", {node, version}, msgFile);
                warned = true;
            }
            // A server may draw both warnings, so it is removed once after the two checks.
            if (warned) servers.erase(std::remove(servers.begin(), servers.end(), node), servers.end());
            // Leaving requested means the name has been answered for, usable or not; what remains
            // after the loop are names without a row.
            requested.erase(std::remove(requested.begin(), requested.end(), node), requested.end());
        }
        for (const std::string &name : requested) {
            servers.erase(std::remove(servers.begin(), servers.end(), name), servers.end());
            // *HUB is no node name, so it is found here among the leftovers and replaced by the
            // hub's node, in whatever case it was typed.
            if (strcasecmp(name.c_str(), "*HUB") == 0) {
                if (!hubName.empty()) servers.push_back(hubName);
            } else {
                show("202W", {name}, msgFile);
            }
        }
    }
    // An empty list must not go on to loading, where it stands for the one server with an empty
    // name.
    if (servers.empty()) return PROPS_NOTHING_TO_DO;
    // Sorting puts equal names side by side, as unique drops neighbours only. A request for HUB
    // and *HUB holds HUB twice at this point and ends with one.
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    return PROPS_OK;
}

// Collects online servers that are above 06.22.99 but below requiredVersion, as text for the
// warning 402W. With 06.30.00 required, a server at 06.23.00 is listed as its name followed by
// (06.23.00), and one at 06.30.00 is not.
int PropertyDomain::_findBacklevelledHUBREX() {
    deploy::SqlStatement st;
    st.sql("SELECT NODE, VERSION FROM JQSRV.INODESTS AT (")
        .literal("*HUB")
        .sql(") WHERE PRODUCT = ")
        .literal(deploy::hubServerProduct())
        .sql(" AND JQONLINE = ")
        .literal("Y")
        .sql(" AND VERSION > ")
        .literal("06.22.99")
        .sql(" AND VERSION < ")
        .literal(requiredVersion);
    std::string response;
    int status = send(st, response);
    if (status != 0) return status;
    SplitRows rows(response, 2);
    if (!rows.ok()) return faultStatus(response);
    for (int r = 0; r < rows.rows; ++r) {
        if (!backlevelServers.empty()) backlevelServers += ", ";
        backlevelServers += rows.cell(r, 0) + " (" + rows.cell(r, 1) + ")";
    }
    return PROPS_OK;
}

// Appends the rows of one server to the given locator. PROPS_NO_ROWS covers two cases: an empty
// table, and a table whose rows were all filtered out.
int PropertyDomain::_retrievePropertySetListFromDB(const std::vector<std::string> &typeList,
                                                   PropertyLocator &locator) {
    TRC1_FUNCTION();
    deploy::SqlStatement st;
    locator.buildSelectString(st);
    PropertyLocator::appendProductsToSQL(st, typeList, defaultAlias, defaultType);
    std::string response;
    int status = send(st, response);
    if (status != 0) return status;
    // Rows are looked for first because a table with rows has the closing tag as well, which the
    // test for an empty table below accepts.
    if (contains(response, "<ROW>")) {
        SplitRows rows(response, 3);
        if (!rows.ok()) {
            TRC1(TRC1_ERROR, "Error: the answer cannot be split <%s>", response.c_str());
            return PROPS_BAD_REQUEST;
        }
        int taken = 0;
        for (int r = 0; r < rows.rows; ++r) {
            std::string type = rows.cell(r, 0), config = rows.cell(r, 2);
            if (listMode && _filterReturnedValues(type, config)) continue;
            // Each row is built from templateSet, so a default row taken over by loadDefaultValues
            // has an effect on rows read after it, not on those already held.
            PropertySet row(templateSet, keepDefaultApart);
            row.setType(type);
            row.setGroupValuesFromDB(config);
            locator.getPropertySetList().push_back(row);
            ++taken;
        }
        rowsParsed += taken;
        return taken == 0 ? PROPS_NO_ROWS : PROPS_OK;
    }
    if (contains(response, "</TABLE>") || contains(response, "<TABLE/>")) return PROPS_NO_ROWS;
    TRC1(TRC1_ERROR, "Error: server exception <%s>", response.c_str());
    return contains(response, kMirrorRejected) ? PROPS_MIRROR_REJECTED : PROPS_SERVER_EXCEPTION;
}

// Returns true when the row is to be left out. Every usable pair must match, and a match means
// that the stored value contains the given text. For an option stored as INSTALL and the row
// INSTALL=DISABLE;UPGRADE=DISABLE; the value starts at 8 and ends before 15, so DIS keeps the row
// and ALL drops it.
bool PropertyDomain::_filterReturnedValues(const std::string &type, const std::string &config) const {
    // The default row passes even when it does not match; _getOutputValues leaves it out of the
    // table while it is kept apart.
    if ((keepDefaultApart && type == defaultType) || keyValues.empty()) return false;
    for (const std::string &pair : keyValues) {
        size_t eq = pair.find('=');
        // A malformed pair, or below a key that names no option, does not filter; _checkPairs is
        // the place that refuses them.
        if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) continue;
        std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
        const PropertyConfiguration *option = nullptr;
        for (const PropertyConfiguration &p : templateSet.getPropertyGroup().getProperties())
            if (p.getName() == key) {
                option = &p;
                break;
            }
        if (!option) continue;
        size_t at = config.find(option->getDBName() + "=");
        // A row that does not store the option at all cannot match a value asked for it.
        if (at == std::string::npos) return true;
        size_t from = at + option->getDBName().size() + 1;
        size_t to = config.find(';', from);
        std::string stored = config.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (stored.find(value) == std::string::npos) return true;
    }
    return false;
}

// Reading succeeds if at least one server gave rows; otherwise the status of the last failure is
// returned. For servers A without rows and B with rows, the user sees 260E for A and the result is
// PROPS_OK.
int PropertyDomain::_loadProperties() {
    TRC1_FUNCTION();
    if (details) {
        TRC1(TRC1_DETAIL, "details are not read");
        showMistake("057W", {});
        return PROPS_BAD_REQUEST;
    }
    // No server named means one pass with an empty server name.
    std::vector<std::string> list = servers.empty() ? std::vector<std::string>{""} : servers;
    bool anyRead = false;
    int last = PROPS_OK;
    for (const std::string &server : list) {
        // Locators are added, not replaced, and stay even when their read fails; a second load in
        // the same run would therefore hold the rows twice.
        locators.emplace_back(domainId, server, kEightBlanks, kSixteenBlanks);
        int status = _retrievePropertySetListFromDB(types, locators.back());
        if (status == 0) {
            anyRead = true;
            continue;
        }
        last = status;
        // With a single server the returned status tells the whole story, so a message per server
        // is given only when there are several.
        if (list.size() > 1) {
            const char *id = status == PROPS_NO_ROWS               ? "260E"
                             : status == PROPS_SERVER_EXCEPTION    ? "261E"
                             : status == PROPS_COMMUNICATION_ERROR ? "262E"
                             : status == PROPS_MIRROR_REJECTED     ? "098E"
                                                                   : "263E";
            show(id, {server});
        }
    }
    return anyRead ? PROPS_OK : last;
}

// Reads the default row into a locator of its own, so that it is neither shown nor saved with the
// loaded rows, and makes it the template. When there is none, the template stays as it was.
int PropertyDomain::loadDefaultValues() {
    TRC1_FUNCTION();
    PropertyLocator defaults(domainId, "", kEightBlanks, kSixteenBlanks);
    int parsed = rowsParsed;
    // In list mode the user's key and value pairs would filter the read and could hide the default
    // row; the mode and the row count are put back afterwards.
    bool wasListing = listMode;
    listMode = false;
    int status = _retrievePropertySetListFromDB({defaultType}, defaults);
    listMode = wasListing;
    rowsParsed = parsed;
    if (status == 0)
        templateSet = defaults.getPropertySetList().front();
    else if (status == PROPS_NO_ROWS)
        TRC1(TRC1_DETAIL, "No default row of <%s>", defaultType.c_str());
    return status;
}

// Applies keyValues to each type in turn. A type that already has the values gets 502W and the
// loop goes on: if LZ has them and UX does not, the result is PROPS_OK; if both have them, it is
// PROPS_NOTHING_NEW.
int PropertyDomain::addPropertyValues(PropertyChange &change) {
    int status = PROPS_OK, counted = 0;
    for (const std::string &t : types) {
        // Stopping at the first error leaves change describing the type and key that failed. Types
        // handled earlier keep their marks, so a caller must not save after an error.
        if (status != PROPS_OK) break;
        change.type = storedType(t);
        status = firstLocator().addPropertyValues(change.type, change, keyValues, keepDefaultApart, templateSet);
        if (status == PROPS_BAD_REQUEST) _nameUnknownKey(change.key);
        if (status == PROPS_NOTHING_NEW) {
            show("502W", {change.type, change.key, change.value});
            status = PROPS_OK;
        } else if (status == PROPS_OK) {
            ++counted;
        }
    }
    return status == PROPS_OK && counted == 0 ? PROPS_NOTHING_NEW : status;
}

// Mirrors addPropertyValues for removal: a value that is not there (503W) or a type without a row
// (253E) does not stop the others, but if no type changed the result is PROPS_NOT_PRESENT.
int PropertyDomain::deletePropertyValues(PropertyChange &change) {
    int status = PROPS_OK, counted = 0;
    if (!types.empty()) {
        for (const std::string &t : types) {
            if (status != PROPS_OK) break;
            change.type = storedType(t);
            status = firstLocator().deletePropertyValues(change.type, change, keyValues);
            if (status == PROPS_BAD_REQUEST) _nameUnknownKey(change.key);
            if (status == PROPS_NOT_PRESENT) {
                show("503W", {change.type, change.key, change.value});
                status = PROPS_OK;
            } else if (status == PROPS_NO_ROWS) {
                show("253E", {change.type});
                status = PROPS_OK;
            } else if (status == PROPS_OK) {
                ++counted;
            }
        }
    } else {
        // Without types whole rows are marked, whatever keyValues holds, and the result of the
        // call is a count rather than a status.
        counted = deleteAllRows();
        if (counted == 0) status = PROPS_NO_ROWS;
    }
    return status == PROPS_OK && counted == 0 ? PROPS_NOT_PRESENT : status;
}

// A bad request can have other causes than the key, so the message is shown only after the group
// key and each option have failed to match. An option without a name is compared by its database
// name.
void PropertyDomain::_nameUnknownKey(const std::string &key) {
    const PropertyGroup &group = templateSet.getPropertyGroup();
    if (key.empty() || key == group.getGroupKey()) return;
    for (const PropertyConfiguration &c : group.getProperties())
        if ((c.getName().empty() ? c.getDBName() : c.getName()) == key) return;
    // The change ends as the model's refusal; the user learns why.
    showMistake("056W", {key, keyNames()});
}

// Lists the names a user may write, with the group key last, as in INSTALL_SEED, UPGRADE_SEED,
// SEEDING; options without a name are left out.
std::string PropertyDomain::keyNames() const {
    const PropertyGroup &group = templateSet.getPropertyGroup();
    std::string out;
    for (const PropertyConfiguration &c : group.getProperties())
        if (!c.getName().empty()) out += (out.empty() ? "" : ", ") + c.getName();
    if (!group.getGroupKey().empty()) out += (out.empty() ? "" : ", ") + group.getGroupKey();
    return out;
}

// Stops at the first pair that is wrong. The split is at the first equals sign, so A=B=C has the
// key A, while A, A= and =B are refused.
int PropertyDomain::_checkPairs() {
    TRC1_FUNCTION();
    for (const std::string &pair : keyValues) {
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
            TRC1(TRC1_ERROR, "Error: the option value <%s> is not KEY=VALUE", pair.c_str());
            showMistake("058E", {pair, keyNames()});
            return PROPS_BAD_REQUEST;
        }
        const std::string key = pair.substr(0, eq);
        const PropertyGroup &group = templateSet.getPropertyGroup();
        bool known = key == group.getGroupKey();
        for (const PropertyConfiguration &c : group.getProperties())
            known = known || (c.getName().empty() ? c.getDBName() : c.getName()) == key;
        if (!known) {
            TRC1(TRC1_ERROR, "Error: the key <%s> names no option", key.c_str());
            showMistake("056W", {key, keyNames()});
            return PROPS_BAD_REQUEST;
        }
    }
    return PROPS_OK;
}

// An empty changeHint turns these hints off. Missing types are explained before missing values, so
// a user who gave neither sees 059E alone.
void PropertyDomain::explainNothingDone(int status) {
    if (changeHint.empty()) return;
    if (types.empty() && (status == PROPS_NOTHING_NEW || status == PROPS_NOT_PRESENT || status == PROPS_NOTHING_TO_DO))
        show("059E", {listCommand});
    else if (keyValues.empty() && status == PROPS_NOTHING_TO_DO)
        show("060E", {changeHint});
}

void PropertyDomain::explainSaveFailure(int status) {
    if (status == PROPS_OK) return;
    show("062E", {status == PROPS_COMMUNICATION_ERROR ? "the hub stopped answering while they were written"
                  : status == PROPS_MIRROR_REJECTED   ? "the hub is a mirror and refused them"
                                                      : "the hub refused a statement (its log tells why)",
                  listCommand.empty() ? std::string("the show command") : listCommand});
}

int PropertyDomain::deleteAllRows() { return firstLocator().deleteAllRows(keepDefaultApart ? &defaultType : nullptr); }

// Works on the one type in change.type with the caller's pairs instead of keyValues, and shows no
// message; the caller has to act on the status.
int PropertyDomain::_addPropertyValuesByType(PropertyChange &change, const std::vector<std::string> &pairs) {
    return firstLocator().addPropertyValues(change.type, change, pairs, keepDefaultApart, templateSet);
}

int PropertyDomain::_deletePropertyValuesByType(PropertyChange &change, const std::vector<std::string> &pairs) {
    return firstLocator().deletePropertyValues(change.type, change, pairs);
}

int PropertyDomain::_getPropertyValue(const std::string &type, PropertyValueAndState &record) {
    return firstLocator().getPropertyValue(type, record);
}

// Builds the statements of each locator before the first is sent, so one that cannot be sent
// leaves the table untouched. After that there is no rollback: statements already accepted stay
// when a later one fails.
int PropertyDomain::saveProperties() {
    TRC1_FUNCTION();
    std::vector<deploy::SqlStatement> statements;
    for (const PropertyLocator &l : locators)
        if (!l.buildSqlStringList(statements)) {
            TRC1(TRC1_ERROR, "Error: a statement cannot be sent; nothing is saved");
            return PROPS_BAD_REQUEST;
        }
    int status = PROPS_OK;
    for (const deploy::SqlStatement &st : statements) {
        std::string response;
        // A lost connection ends the run at once, whereas a refusal by the hub below is remembered
        // and the remaining statements are still sent.
        if (send(st, response) != 0) return PROPS_COMMUNICATION_ERROR;
        if (contains(response, "duplicate row") && st.raw().rfind("INSERT", 0) == 0) {
            // Another command made the same row meanwhile: the change is there.
            TRC1(TRC1_DETAIL, "the row of <%s> was there already", st.raw().c_str());
            continue;
        }
        if (!contains(response, "</TABLE>") && !contains(response, "<TABLE/>")) {
            TRC1(TRC1_ERROR, "Error: server exception <%s> for <%s>", response.c_str(), st.raw().c_str());
            // Later successes do not reset the status, so a single refusal is enough to make the
            // save fail; with several, the last one decides.
            status = contains(response, kMirrorRejected) ? PROPS_MIRROR_REJECTED : PROPS_SERVER_EXCEPTION;
        }
    }
    return status;
}

// Resets the output and the row count only; loaded locators are kept.
void PropertyDomain::_cleanup() {
    outputValues.clear();
    columnCount = 0;
    rowsParsed = 0;
}

int PropertyDomain::listDomain() {
    _cleanup();
    // Must be set before loading, because the filter on keyValues is applied while rows are read;
    // it also suppresses the heading of the table.
    listMode = true;
    int status = loadProperties();
    if (status == PROPS_OK) displayProperties();
    return status;
}

void PropertyDomain::_getActionSummary(LoadSummary &summary) const {
    summary = LoadSummary{};
    for (const PropertyLocator &l : locators)
        for (const PropertySet &row : l.getPropertySetList()) {
            // _getOutputValues skips the same row. If it were counted here, a heading could appear
            // above an empty table.
            if (keepDefaultApart && row.getType() == defaultType) continue;
            switch (row.getPropertyGroup().getOperationPending()) {
            case PropertyGroup::op_none: ++summary.unchanged; break;
            case PropertyGroup::op_insert: ++summary.inserted; break;
            case PropertyGroup::op_update: ++summary.updated; break;
            case PropertyGroup::op_delete: ++summary.deleted; break;
            default: ++summary.failed; break;
            }
        }
}

void PropertyDomain::_displayProperties() {
    std::vector<std::string> headers;
    for (int c : columns) {
        char id[16];
        // A column number becomes the id of its header text: 10 gives 010U.
        std::snprintf(id, sizeof id, "%03dU", c);
        headers.emplace_back(id);
    }
    columnCount = static_cast<int>(columns.size());
    LoadSummary summary;
    _getActionSummary(summary);
    if (summary.unchanged > 0)
        _displayPropertiesByState(PropertyGroup::op_none, listMode ? nullptr : types.empty() ? "053I" : "050I", headers);
    if (summary.deleted > 0) _displayPropertiesByState(PropertyGroup::op_delete, "052I", headers);
    // Changed and new rows share one table, and a single update among them is enough to choose
    // 051I over 054I.
    if (summary.updated > 0 || summary.inserted > 0)
        _displayPropertiesByState(PropertyGroup::op_update | PropertyGroup::op_insert,
                                  summary.updated > 0 ? "051I" : "054I", headers);
}

void PropertyDomain::_displayPropertiesByState(int mask, const char *heading, const std::vector<std::string> &headers) {
    if (heading) show(heading, {});
    host.printText("\n");
    outputValues.clear();
    _getOutputValues(mask);
    outputResourceData2(host, headers, columnCount, true, 0, usageFile, outputValues, kTableLayout);
}

// Fills one flat list, row after row in the order of columns. Column 1 is the type and 10 the
// server; other numbers must be the label id of an option, or the row comes out one value short.
void PropertyDomain::_getOutputValues(int mask) {
    for (const PropertyLocator &l : locators)
        for (const PropertySet &row : l.getPropertySetList()) {
            std::string name = row.getType();
            if (name == defaultType) {
                if (keepDefaultApart) continue;
                if (!defaultAlias.empty()) name = defaultAlias;
            }
            // The test works on bits, so op_none needs a bit of its own too, and a mask may join
            // several operations.
            if ((row.getPropertyGroup().getOperationPending() & mask) == 0) continue;
            for (int c : columns) {
                if (c == 1) {
                    outputValues.push_back(name);
                } else if (c == 10) {
                    outputValues.push_back(l.getHUBREXName());
                } else {
                    for (const PropertyConfiguration &p : row.getPropertyGroup().getProperties())
                        if (p.getLabelId() == c) {
                            // For rows about to be deleted the table shows the values that go
                            // away, not the current ones.
                            outputValues.push_back(p.getValue(mask == PropertyGroup::op_delete
                                                                  ? PropertyConfiguration::deleted_values
                                                                  : PropertyConfiguration::current_values));
                            break;
                        }
                }
            }
        }
}

bool PropertyDomain::actionConfirmed(const std::string &file, const std::string &id) {
    // Comes before the force test, so the warnings appear even when -f skips the question.
    _issueWarnings();
    if (force) return true;
    char answer = host.prompt(file, id);
    // Anything but y or Y is taken as a refusal.
    return answer == 'y' || answer == 'Y';
}

void PropertyDomain::_issueWarnings() {
    // An empty status and 0 both mean that there is nothing to warn about.
    if (!hubStatus.empty() && hubStatus != "0") show("401W", {hubState, hubStatus}, msgFile);
    if (!backlevelServers.empty()) show("402W", {backlevelServers}, msgFile);
}
