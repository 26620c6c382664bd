// The four option domains: their rows, options and the operations they change.
#include "props_domains.h"

#include "dp_text.h"
#include "ywn.h"

#include <algorithm>

namespace {

// Builds one entry of a domain's template row. A null initial skips setValue, so VERSION, I_VER,
// MFX_STATE and MFX_STATUS get no starting value here, while the other options start from the text
// given.
PropertyConfiguration option(const char *name, const char *dbName, bool list, const char *initial, int label) {
    PropertyConfiguration p(name, dbName);
    if (list) p.setValueType(PropertyConfiguration::value_list);
    if (initial) p.setValue(initial);
    p.setLabelId(label);
    return p;
}

const char kInstallUsage[] = "ycxshowmfxsetupprefsUsg.xml";
const char kInstallMessages[] = "ycxshowmfxsetupprefsErr.xml";
const char kDefaultWord[] = "DEFAULT";

} // namespace

// ---- MFX options ----

MFXPropertyDomain::MFXPropertyDomain(PropsHost &h, std::vector<std::string> &t, std::vector<std::string> &kv, bool d,
                                     const std::string &command)
    : PropertyDomain(h, t, kv, d, "ycxshowmfxprefsUsg.xml", command, "*", kDefaultWord, "SEEDDIST", "SEEDING", "", "") {
    changeHint = "-o KEY=VALUE";
    listCommand = "showmfxprefs";
    PropertyGroup &g = templateSet.getPropertyGroupForUpdate();
    PropertyConfiguration install = option("INSTALL_SEED", "INSTALL", false, "ALL", 2);
    PropertyConfiguration upgrade = option("UPGRADE_SEED", "UPGRADE", false, "NEW", 3);
    for (const char *v : {"NEW", "NONE", "ALL"}) {
        install.addAdmittedValue(v);
        upgrade.addAdmittedValue(v);
    }
    // The same word maps to a different value for each option: ENABLE is paired with ALL for
    // INSTALL_SEED but with NEW for UPGRADE_SEED, the values the two options also start with
    // above. DISABLE is paired with itself in both.
    install.addOverrideValue("ENABLE", "ALL");
    install.addOverrideValue("DISABLE", "DISABLE");
    upgrade.addOverrideValue("ENABLE", "NEW");
    upgrade.addOverrideValue("DISABLE", "DISABLE");
    g.addProperty(install);
    g.addProperty(upgrade);
    // The group admits the union of the words the two options admit or override, so a word added
    // to either list above has to be added here as well.
    for (const char *v : {"ENABLE", "DISABLE", "NEW", "NONE", "ALL"}) g.addAdmittedValue(v);
    columns = {1, 2, 3};
}

bool MFXPropertyDomain::knowsOption(const std::string &arg) const {
    return PropertyDomain::knowsOption(arg) || deploy::isOption(arg.c_str(), {"-o", "--option", "--options"});
}

int MFXPropertyDomain::checkArguments(const std::vector<std::string> &args) {
    int status = PropertyDomain::checkArguments(args);
    // Values need no skipping in this loop: propsOptionValues stops at the next argument beginning
    // with "-", so a value can't be taken for an option. The cut to 32 bytes applies to the whole
    // pair, key and equals sign included.
    for (size_t i = 2; i < args.size(); ++i)
        if (deploy::isOption(args[i].c_str(), {"-o", "--option", "--options"}))
            for (const std::string &pair : propsOptionValues(args, i + 1)) keyValues.push_back(propsUpperCut(pair));
    // A pair that is no KEY=VALUE, or a key of no option, would be skipped by a filter and
    // refused only after the load by a change: said for every command, before the hub is asked.
    if (status == PROPS_OK) status = _checkPairs();
    return status;
}

// Looks for the first named type, DEFAULT aside, that has no INSTALL row yet, and loads the
// default values before the base class applies the pairs. One such type is enough, hence the
// break. The lookup uses the table's key INSTALL, not the INSTALL_SEED of the command line.
int MFXPropertyDomain::addPropertyValues(PropertyChange &change) {
    for (const std::string &t : types) {
        change.type = t;
        if (t == kDefaultWord) continue;
        PropertyValueAndState record;
        record.key = "INSTALL";
        if (_getPropertyValue(t, record) == PROPS_NO_ROWS) {
            loadDefaultValues();
            break;
        }
    }
    return PropertyDomain::addPropertyValues(change);
}

// ---- MFX install options ----

MFXInstallPropertyDomain::MFXInstallPropertyDomain(PropsHost &h, std::vector<std::string> &t,
                                                   std::vector<std::string> &kv, bool d, const std::string &command,
                                                   const std::string &version)
    : PropertyDomain(h, t, kv, d, kInstallUsage, command, "*A", kDefaultWord, "INSTALL", "", kInstallMessages, version) {
    changeHint = command == "altermfxsetupprefs" ? "-v FROM/TO or -i ON|OFF" : "-v VERSION or -i ON|OFF";
    listCommand = "showmfxsetupprefs";
    _init();
}

// I_VER has an empty option name because its values are not typed by the user: _addIVERValues and
// _buildFromToLists derive them from the VERSION pairs.
void MFXInstallPropertyDomain::_init() {
    PropertyGroup &g = templateSet.getPropertyGroupForUpdate();
    g.addProperty(option("MFX_INSTALL", "MFX_INSTALL", false, "OFF", 0));
    g.addProperty(option("VERSION", "VER", true, nullptr, 53));
    g.addProperty(option("", "I_VER", true, nullptr, 0));
    columns = {1, 53};
    keepDefaultApart = true;
}

bool MFXInstallPropertyDomain::knowsOption(const std::string &arg) const {
    return PropertyDomain::knowsOption(arg) ||
           deploy::isOption(arg.c_str(), {"-v", "--version", "--versions", "-i", "--install"});
}

// Turns both options into KEY=VALUE pairs, so the add, delete and edit steps work on a single
// list. Versions are kept as typed, while the -i value is upper-cased: "-v 08.01.00 -i on" gives
// "VERSION=08.01.00" and "MFX_INSTALL=ON".
int MFXInstallPropertyDomain::checkArguments(const std::vector<std::string> &args) {
    int status = PropertyDomain::checkArguments(args);
    for (size_t i = 2; i < args.size(); ++i) {
        if (deploy::isOption(args[i].c_str(), {"-v", "--version", "--versions"}))
            for (const std::string &v : propsOptionValues(args, i + 1)) keyValues.push_back("VERSION=" + v);
        else if (deploy::isOption(args[i].c_str(), {"-i", "--install"}))
            for (const std::string &v : propsOptionValues(args, i + 1)) keyValues.push_back("MFX_INSTALL=" + propsUpperCut(v));
    }
    // An edit reads its first type: without one there is nothing to edit.
    if (status == PROPS_OK && operation() == op_edit && types.empty()) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "Error: an edit of the install options names no type");
        show("059E", {listCommand});
        return PROPS_NOTHING_TO_DO;
    }
    return status;
}

void MFXInstallPropertyDomain::_addIVERValues() {
    // The ranges are gathered in a list of their own because inserting into keyValues while the
    // loop walks it would invalidate the loop's iterators. keyValues is the manager's list, held
    // by reference, so the ranges stay in it after the call and a second call would insert them
    // again.
    std::vector<std::string> ranges;
    for (const std::string &pair : keyValues)
        if (pair.rfind("VERSION=", 0) == 0) {
            // Skips the 8 characters of "VERSION=" and takes at most 8 more: "VERSION=08.01.00"
            // yields "I_VER=08.01.00-08.01.00", a range whose two ends are the same version.
            std::string v = pair.substr(8, 8);
            ranges.push_back("I_VER=" + v + "-" + v);
        }
    // Each range in front, the last one found first.
    for (const std::string &r : ranges) keyValues.insert(keyValues.begin(), r);
}

// The ranges must be in keyValues before the base class runs, as it is given no other list. An
// edit does not pass through here; it gets its ranges from _buildFromToLists.
int MFXInstallPropertyDomain::addPropertyValues(PropertyChange &change) {
    _addIVERValues();
    return PropertyDomain::addPropertyValues(change);
}

int MFXInstallPropertyDomain::deletePropertyValues(PropertyChange &change) {
    _addIVERValues();
    return PropertyDomain::deletePropertyValues(change);
}

// Splits the pairs of an edit into what is deleted and what is added afterwards. Each accepted
// pair puts entries in both lists, so they are either both empty or both filled.
void MFXInstallPropertyDomain::_buildFromToLists(std::vector<std::string> &deleteList,
                                                 std::vector<std::string> &addList) {
    TRC1_FUNCTION();
    for (const std::string &pair : keyValues) {
        if (pair.rfind("VERSION=", 0) != 0) {
            // A pair other than VERSION has no FROM/TO form. It goes into both lists unchanged, so
            // it is deleted and then added again with the same value.
            deleteList.push_back(pair);
            addList.push_back(pair);
            continue;
        }
        size_t slash = pair.find('/', 8);
        // A missing slash, or one with nothing after it, drops only this pair: the message is
        // shown and the remaining pairs are still used.
        if (slash == std::string::npos || slash + 1 >= pair.size()) {
            TRC1(TRC1_ERROR, "Error : Bad version replacement - expected <FROM/TO> - found <%s>", pair.c_str());
            show("061E", {pair.substr(8)});
            continue;
        }
        // For "VERSION=08.01.00/08.01.10" the slash is at index 16, so from is the 8 characters
        // starting at index 8 and to is everything from index 17 on.
        std::string from = pair.substr(8, slash - 8), to = pair.substr(slash + 1);
        deleteList.push_back("VERSION=" + from);
        deleteList.push_back("I_VER=" + from + "-" + from);
        addList.push_back("I_VER=" + to + "-" + to);
        addList.push_back("VERSION=" + to);
    }
}

// Deletes and then adds for one type at a time, working on the loaded rows. A type that lacks the
// old value is reported and passed over, while an unexpected status ends the loop at once.
int MFXInstallPropertyDomain::replacePropertyValues(PropertyChange &change) {
    // Only the first type is tested for DEFAULT. The qualified call bypasses this class's
    // addPropertyValues, so no I_VER ranges are derived for the default row.
    if (!types.empty() && types.front() == kDefaultWord) return PropertyDomain::addPropertyValues(change);
    std::vector<std::string> deleteList, addList;
    _buildFromToLists(deleteList, addList);
    // deleteList is also empty when every pair was refused as malformed, and then no row is
    // touched.
    if (deleteList.empty() || types.empty()) return PROPS_NOTHING_TO_DO;
    int status = PROPS_OK, counted = 0;
    size_t processed = 0;
    for (const std::string &t : types) {
        change.type = t;
        status = _deletePropertyValuesByType(change, deleteList);
        if (status == PROPS_NOT_PRESENT || status == PROPS_NO_ROWS) {
            if (status == PROPS_NOT_PRESENT)
                show("503W", {change.type, change.key, change.value});
            else
                show("253E", {change.type});
            // A skipped type counts as processed but not as changed; the final result depends on
            // this difference.
            ++processed;
            continue;
        }
        if (status != PROPS_OK) break;
        status = _addPropertyValuesByType(change, addList);
        if (status == PROPS_NOTHING_NEW) {
            show("502W", {change.type, change.key, change.value});
            ++processed;
            continue;
        }
        if (status != PROPS_OK) break;
        ++counted;
        ++processed;
    }
    // With two types, one changed and one skipped, counted is 1 and processed is 2, so the edit
    // succeeds. If the second type breaks out of the loop, processed stays at 1 and its error is
    // returned. If all are skipped, the status of the last one is returned.
    return counted > 0 && processed == types.size() ? PROPS_OK : status;
}

int MFXInstallPropertyDomain::_loadProperties() {
    if (operation() == op_add || operation() == op_edit) {
        // The status domain gets lists of its own because its constructor appends "HUBREX" to the
        // type list it is given, which would otherwise add a type to the user's request. They are
        // declared before it since it keeps references to them.
        std::vector<std::string> noTypes, noPairs;
        MFXStatusPropertyDomain status(host, noTypes, noPairs, false, "");
        // The result is not tested: a failed read leaves "Unknown" in the fields and the load of
        // the install options goes on.
        status.loadAndGetHubState(hubState, hubStatus);
        _findBacklevelledHUBREX();
    }
    return PropertyDomain::_loadProperties();
}

void MFXInstallPropertyDomain::_displayProperties() {
    _displayDefaultSettings();
    PropertyDomain::_displayProperties();
}

void MFXInstallPropertyDomain::_displayDefaultSettings() {
    // An empty type list means no restriction, so the default settings are shown then too;
    // otherwise DEFAULT has to be among the named types.
    if (!types.empty() && std::find(types.begin(), types.end(), kDefaultWord) == types.end()) return;
    PropertyValueAndState record;
    record.key = "MFX_INSTALL";
    std::optional<std::string> text;
    if (_getPropertyValue(defaultType, record) != PROPS_OK) {
        text = host.displayMsg("200W", {}, kInstallMessages, false, false);
    } else {
        // The message tells whether the default value is about to be updated (202I), about to be
        // inserted (203I) or neither (201I). 200W above covers a default row that could not be
        // read.
        const char *id = record.state == PropertyGroup::op_update   ? "202I"
                         : record.state == PropertyGroup::op_insert ? "203I"
                                                                    : "201I";
        text = host.displayMsg(id, {record.value}, kInstallMessages, false, false);
    }
    host.printText("\n" + text.value_or("") + "\n");
}

// ---- suspension ----

SuspendPropertyDomain::SuspendPropertyDomain(PropsHost &h, std::vector<std::string> &t, std::vector<std::string> &kv,
                                             bool d, const std::string &command, const std::string &version)
    : PropertyDomain(h, t, kv, d, "", command, "HUBREX", "", "SUSPEND", "", "ycxunpausemfxErr.xml", version) {
    // This changes the caller's list, so code that builds this domain for an internal lookup must
    // pass a vector it can spare.
    types.push_back("HUBREX");
    templateSet.getPropertyGroupForUpdate().addProperty(option("", "MFX_SUSPEND", false, "NO", 0));
}

bool SuspendPropertyDomain::knowsOption(const std::string &arg) const { return PropertyDomain::knowsOption(arg); }

int SuspendPropertyDomain::checkArguments(const std::vector<std::string> &args) {
    int status = PropertyDomain::checkArguments(args);
    if (status != PROPS_OK) return status;
    // preValidateChanges later compares this word with the loaded row, so checkArguments has to
    // run before it. The pair pushed below carries the same word as the change to apply.
    requestedSuspend = operation() == op_suspend ? "YES" : operation() == op_resume ? "NO" : "";
    keyValues.push_back("MFX_SUSPEND=" + requestedSuspend);
    return status;
}

// Reads from the rows already loaded and leaves state untouched unless the row is found, so
// callers must initialise it.
int SuspendPropertyDomain::_getSuspendState(bool &state) {
    PropertyValueAndState record;
    record.key = "MFX_SUSPEND";
    int status = _getPropertyValue("HUBREX", record);
    if (status == PROPS_OK) state = record.value == "YES";
    return status;
}

int SuspendPropertyDomain::loadAndGetSuspendState(bool &state) {
    int status = loadProperties();
    // A hub without a suspension row counts as not suspended, which is an answer and not a
    // failure.
    if (status == PROPS_NO_ROWS) {
        state = false;
        return PROPS_OK;
    }
    if (status != PROPS_OK) return status;
    return _getSuspendState(state);
}

int SuspendPropertyDomain::preValidateChanges() {
    bool state = false;
    if (_getSuspendState(state) != PROPS_OK) return kPropsSuspendUnchanged;
    // With YES stored, a resume asks for NO and passes, while another suspend asks for YES and is
    // stopped as unchanged.
    if ((state ? "YES" : "NO") == requestedSuspend) return kPropsSuspendUnchanged;
    return PROPS_OK;
}

int SuspendPropertyDomain::_loadProperties() {
    if (operation() == op_resume) {
        std::vector<std::string> noTypes, noPairs;
        MFXStatusPropertyDomain status(host, noTypes, noPairs, false, "");
        status.loadAndGetHubState(hubState, hubStatus);
        _findBacklevelledHUBREX();
    }
    return PropertyDomain::_loadProperties();
}

// ---- MFX status ----

MFXStatusPropertyDomain::MFXStatusPropertyDomain(PropsHost &h, std::vector<std::string> &t,
                                                 std::vector<std::string> &kv, bool d, const std::string &command)
    : PropertyDomain(h, t, kv, d, "ycxshowmfxstateUsg.xml", command, "HUBREX", "", "MFX_STAT", "",
                     "ycxshowmfxstateErr.xml", "") {
    types.push_back("HUBREX");
    PropertyGroup &g = templateSet.getPropertyGroupForUpdate();
    g.addProperty(option("", "MFX_STATE", false, nullptr, 2));
    g.addProperty(option("", "MFX_STATUS", false, nullptr, 3));
    columns = {10, 2, 3};
}

bool MFXStatusPropertyDomain::knowsOption(const std::string &arg) const {
    return PropertyDomain::knowsOption(arg) || deploy::isOption(arg.c_str(), {"-n", "--hubrexname"});
}

int MFXStatusPropertyDomain::checkArguments(const std::vector<std::string> &args) {
    int status = PropertyDomain::checkArguments(args);
    if (status != PROPS_OK) return status;
    bool collecting = false;
    for (size_t i = 2; i < args.size(); ++i) {
        // Each option switches collecting on or off for the arguments behind it: in "-n A B -t C"
        // the servers are A and B, and C is left out.
        if (args[i].rfind('-', 0) == 0)
            collecting = deploy::isOption(args[i].c_str(), {"-n", "--hubrexname"});
        else if (collecting)
            servers.push_back(args[i]);
    }
    return _validateHUBREXList();
}

int MFXStatusPropertyDomain::_loadProperties() {
    std::vector<std::string> noTypes, noPairs;
    // The suspension is read first because _displayProperties announces it ahead of the table. If
    // that read fails, the status rows are not loaded at all.
    SuspendPropertyDomain suspension(host, noTypes, noPairs, false, "", "");
    int status = suspension.loadAndGetSuspendState(suspended);
    if (status != PROPS_OK) return status;
    return PropertyDomain::_loadProperties();
}

int MFXStatusPropertyDomain::loadAndGetHubState(std::string &state, std::string &status) {
    state = status = "Unknown";
    // The qualified call passes over this class's own _loadProperties, so a caller that wants only
    // the hub state does not trigger a read of the suspension as well.
    int result = PropertyDomain::_loadProperties();
    if (result == PROPS_OK) result = _getHubState(state, status);
    return result;
}

int MFXStatusPropertyDomain::_getHubState(std::string &state, std::string &status) {
    PropertyValueAndState record;
    record.key = "MFX_STATE";
    int result = _getPropertyValue("HUBREX", record);
    if (result != PROPS_OK) return result;
    state = record.value;
    PropertyValueAndState second;
    second.key = "MFX_STATUS";
    result = _getPropertyValue("HUBREX", second);
    // state is already set at this point. If only the MFX_STATUS row is missing, the caller gets
    // the real state, a status still "Unknown" and a result other than PROPS_OK.
    if (result == PROPS_OK) status = second.value;
    return result;
}

void MFXStatusPropertyDomain::_displayProperties() {
    if (suspended) show("203I", {}, msgFile);
    PropertyDomain::_displayProperties();
}
