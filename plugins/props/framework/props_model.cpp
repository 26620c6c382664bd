// The option model: options, their row, and how the user's pairs change them.
#include "props_model.h"

#include "ywn.h"

#include <algorithm>

namespace {

// Turns the CONFIG text of a row into option values and back, and applies the user's key=value
// pairs in between. parsePropertiesFromDB fills the options and clears the pending operation,
// parsePropertiesFromUser changes them and sets it, and getValueString writes the text for an
// insert or update. The pending operation belongs to the whole group, so one failing pair puts the
// row in op_error and its other changes are not written either.
std::string joinValues(const std::vector<std::string> &list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

bool holds(const std::vector<std::string> &list, const std::string &text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

// ---- PropertyConfiguration -------------------------------------------------------------

PropertyConfiguration::PropertyConfiguration(const std::string &name_, const std::string &dbName_)
    : name(name_), dbName(dbName_) {}

void PropertyConfiguration::getAdmittedValues(std::vector<std::string> &out) const {
    out.insert(out.end(), admittedValues.begin(), admittedValues.end());
}

// addValue and delValue consult these pairs; when a user value is entered twice, the first entry
// wins.
void PropertyConfiguration::addOverrideValue(const std::string &userValue, const std::string &storedValue) {
    overriders.push_back({userValue, storedValue});
}

// A null pointer becomes an empty text. The std::string built here selects the other overload;
// passing the pointer on would call this one again.
void PropertyConfiguration::setValue(const char *text) { setValue(std::string(text ? text : "")); }

// Stores the text as given, without the override mapping. A single value keeps even an empty text
// as its one entry, while a list drops empty parts: "b,,a" becomes a and b, and "" leaves no
// values.
void PropertyConfiguration::setValue(const std::string &text) {
    values.clear();
    if (valueType == single_value) {
        values.push_back(text);
        return;
    }
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        if (comma > from) values.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    // Sorted so that getValue gives the same text whatever order the values came in.
    std::sort(values.begin(), values.end());
}

// A request for the deleted values falls back to the current ones when none were deleted.
std::string PropertyConfiguration::getValue(GetValueList which) const {
    if (which == deleted_values && !deletedValues.empty()) return joinValues(deletedValues);
    return joinValues(values);
}

void PropertyConfiguration::_getOverrideValue(std::string &text) const {
    for (const valueOverrider &o : overriders)
        if (o.userValue == text) {
            text = o.storedValue;
            return;
        }
}

bool PropertyConfiguration::_isDuplicateValue(const std::string &text) const { return holds(values, text); }

int PropertyConfiguration::addValue(const std::string &text) {
    // Mapped to the stored form first, because values holds stored forms and the duplicate test
    // would miss an override otherwise. With "on" stored as "1", adding "on" to a 1 is nothing
    // new.
    std::string mapped = text;
    _getOverrideValue(mapped);
    if (!values.empty() && _isDuplicateValue(mapped)) return PROPS_NOTHING_NEW;
    if (valueType == value_list) {
        values.push_back(mapped);
        if (values.size() > 1) std::sort(values.begin(), values.end());
    } else {
        // A single value is replaced, not added to.
        values.assign(1, mapped);
    }
    return PROPS_OK;
}

int PropertyConfiguration::delValue(const std::string &text) {
    if (values.empty()) return PROPS_NOT_PRESENT;
    std::string mapped = text;
    _getOverrideValue(mapped);
    if (!_isDuplicateValue(mapped)) return PROPS_NOT_PRESENT;
    values.erase(std::remove(values.begin(), values.end(), mapped), values.end());
    // Keeps the text as the user wrote it, not the stored form that was removed.
    deletedValues.push_back(text);
    return PROPS_OK;
}

// Only a single value with a list of admitted values is really tested; lists and options without
// such a list accept what they are given.
bool PropertyConfiguration::isValidValue(const std::string &text) const {
    if (admittedValues.empty() || valueType == value_list) return true;
    return holds(admittedValues, text);
}

// ---- PropertyGroup ---------------------------------------------------------------------

PropertyGroup::PropertyGroup(const std::string &groupKey_, const std::string &id_) : groupKey(groupKey_), id(id_) {}

// Unlike the option's test, an empty list admits nothing here.
bool PropertyGroup::isValidValue(const std::string &text) const { return holds(admittedValues, text); }

// Gives the same value to each option of the group and goes on after one that already has it, so
// one accepted change is enough for PROPS_OK. On a row being inserted, a value already present
// from the template counts as accepted.
int PropertyGroup::setValues(const std::string &text) {
    bool taken = false;
    for (PropertyConfiguration &p : properties) {
        int status = p.addValue(text);
        if (status == PROPS_OK || (status == PROPS_NOTHING_NEW && operationPending == op_insert)) taken = true;
    }
    return taken ? PROPS_OK : PROPS_NOTHING_NEW;
}

bool PropertyGroup::parseProperty(const std::string &config, const std::string &key, std::string &out) {
    if (config.empty()) return false;
    // The key is compared at the start of a field only. In "AB=1;B=2;" the key B does not match
    // the first field, and the second gives "2". The first field with the key decides, so an empty
    // value there returns false even if the key comes again.
    const std::string head = key + "=";
    size_t from = 0;
    while (from <= config.size()) {
        size_t semi = config.find(';', from);
        if (semi == std::string::npos) semi = config.size();
        if (semi - from >= head.size() && config.compare(from, head.size(), head) == 0) {
            out = config.substr(from + head.size(), semi - from - head.size());
            return !out.empty();
        }
        from = semi + 1;
    }
    return false;
}

bool PropertyGroup::parsePropertiesFromDB(const std::string &config) {
    bool found = false;
    for (PropertyConfiguration &p : properties) {
        std::string value;
        if (parseProperty(config, p.getDBName(), value)) {
            p.setValue(value);
            found = true;
        }
    }
    // What was just read counts as unchanged, whether or not a property was found.
    operationPending = op_none;
    return found;
}

void PropertyGroup::getValueString(std::string &out) const {
    for (const PropertyConfiguration &p : properties) {
        std::string value = p.getValue();
        // Options without a value leave no field, so the text has the form "K1=a,b;K2=c;" that
        // parseProperty reads back. The text is appended, so callers start with an empty string.
        if (value.empty()) continue;
        out.append(p.getDBName()).append("=").append(value).append(";");
    }
}

int PropertyGroup::getPropertyValue(PropertyValueAndState &record) const {
    for (const PropertyConfiguration &p : properties)
        if (p.getDBName() == record.key) {
            record.value = p.getValue();
            record.state = operationPending;
            return PROPS_OK;
        }
    return PROPS_NOT_PRESENT;
}

// A ';' would end the field early in parseProperty, and a ',' would split one list entry into two
// at the next read. A single value may hold a comma.
bool PropertyGroup::breaksConfig(const std::string &value, bool list) {
    return value.find(';') != std::string::npos || (list && value.find(',') != std::string::npos);
}

// Applies the pairs in order and stops at the first that fails, leaving its texts in change for
// the message. A nonzero add adds, 0 deletes. Pairs applied before the failure stay in memory, but
// op_error keeps the row from being written.
int PropertyGroup::parsePropertiesFromUser(PropertyChange &change, const std::vector<std::string> &pairs, int add) {
    TRC1_FUNCTION();
    if (pairs.empty()) {
        if (add) return PROPS_NOTHING_TO_DO;
        operationPending = op_delete; // a delete without pairs deletes the whole row
        return PROPS_OK;
    }
    // This value stands if no pair is well formed, as the loop skips such pairs without a status
    // of their own.
    int status = PROPS_BAD_REQUEST;
    // Adding to a row marked for deletion keeps the row; a counted change then makes it an update.
    if (add && operationPending == op_delete) operationPending = op_none;
    bool groupKeyUsed = false, optionKeyUsed = false;
    int changes = 0;
    for (const std::string &pair : pairs) {
        size_t p = pair.find('=');
        // Skips "key", "=value" and "key=". Only the first '=' separates, so "k=a=b" sets k to
        // "a=b".
        if (p == std::string::npos || p == 0 || p + 1 == pair.size()) continue;
        const std::string key = pair.substr(0, p);
        const std::string value = pair.substr(p + 1);
        change.value = value;
        change.previousValue = "N/A";
        if (key != groupKey) {
            change.key = key;
            PropertyConfiguration *option = nullptr;
            for (PropertyConfiguration &c : properties)
                if ((c.getName().empty() ? c.getDBName() : c.getName()) == key) {
                    option = &c;
                    break;
                }
            if (!option) {
                status = PROPS_BAD_REQUEST;
                break;
            }
            if (add && breaksConfig(value, option->getValueType() == PropertyConfiguration::value_list)) {
                TRC1(TRC1_ERROR, "Error: the value of <%s> holds a CONFIG separator", key.c_str());
                status = PROPS_NOTHING_TO_DO;
                break;
            }
            // The group key sets the options together, so a request may not mix it with single
            // option keys. The branch for the group key makes the same test for the opposite
            // order.
            if (groupKeyUsed) {
                status = PROPS_KEY_WITH_GROUP_KEY;
                break;
            }
            optionKeyUsed = true;
            change.previousValue = option->getValue();
            // A current value outside the option's admitted ones is taken as set through the group
            // key, and the option cannot then be changed alone.
            if (!option->isValidValue(change.previousValue)) {
                status = PROPS_SET_THROUGH_GROUP_KEY;
                break;
            }
            bool counted = false;
            if (add) {
                status = option->addValue(value);
                // On a new row the template may already hold the value; it still has to count as a
                // change so that the insert goes ahead.
                if (status == PROPS_NOTHING_NEW && operationPending == op_insert) status = PROPS_OK;
            } else {
                status = option->delValue(value);
                if (status == PROPS_OK && option->getValues().empty()) operationPending = op_delete;
            }
            if (status == PROPS_NOTHING_NEW)
                status = PROPS_OK;
            else if (status == PROPS_NOT_PRESENT && option->getName().empty())
                status = PROPS_OK;
            else if (status == PROPS_OK)
                counted = true;
            if (counted) ++changes;
        } else {
            bool anyList = false;
            // The group value goes to each option, so a single list among them is enough to forbid
            // a comma.
            for (const PropertyConfiguration &c : properties)
                anyList = anyList || c.getValueType() == PropertyConfiguration::value_list;
            if (add && breaksConfig(value, anyList)) {
                TRC1(TRC1_ERROR, "Error: the value of <%s> holds a CONFIG separator", key.c_str());
                status = PROPS_NOTHING_TO_DO;
            } else if (optionKeyUsed) {
                status = PROPS_KEY_WITH_GROUP_KEY;
            } else {
                groupKeyUsed = true;
                if (add) {
                    status = setValues(value);
                    if (status == PROPS_OK) ++changes;
                } else {
                    status = PROPS_GROUP_KEY_IN_DELETE;
                }
            }
        }
        if (status != PROPS_OK) break;
    }
    if (status == PROPS_OK) {
        // Pairs that changed nothing are not a success. Where something did change, only op_none
        // becomes op_update, so a pending insert or delete stays what it was.
        if (changes == 0)
            status = add ? PROPS_NOTHING_NEW : PROPS_BAD_REQUEST;
        else if (operationPending == op_none)
            operationPending = op_update;
    }
    if (status != PROPS_OK) operationPending = op_error;
    return status;
}

// ---- PropertySet -----------------------------------------------------------------------

PropertySet::PropertySet(const std::string &type_, const std::string &id, const std::string &groupKey)
    : type(type_), group(groupKey, id) {}

// Copies the template's row with its option definitions; clear empties only the values, so names,
// overrides and admitted values remain for the new row.
PropertySet::PropertySet(const PropertySet &other, bool clear) : type(other.type), group(other.group) {
    if (!clear) return;
    for (PropertyConfiguration &p : group.getPropertiesForUpdate()) p.setValue("");
}

// The group name is filled in first because messages 303 and 304 show it. A row with a pending
// error is left untouched and answers PROPS_OK.
int PropertySet::addPropertyValue(PropertyChange &change, const std::vector<std::string> &pairs) {
    change.group = group.getGroupName();
    if (group.pendingError()) return PROPS_OK;
    return group.parsePropertiesFromUser(change, pairs, 1);
}

// Empty pairs are meaningful here: the group then marks the whole row for deletion, where an add
// would answer that there is nothing to do.
int PropertySet::deletePropertyValues(PropertyChange &change, const std::vector<std::string> &pairs) {
    change.group = group.getGroupName();
    if (group.pendingError()) return PROPS_OK;
    return group.parsePropertiesFromUser(change, pairs, 0);
}
