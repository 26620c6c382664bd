/*
 * The option model of the MFX option commands: one row of the hub's application-property
 * table, whose CONFIG text holds the values of a fixed group of options, and the rules by
 * which the user's key=value requests change it.
 *
 *   PropertyConfiguration  one option: its keys, values, admitted values and overrides;
 *   PropertyGroup          the options of one row, the group key and the pending operation;
 *   PropertySet            one row: a product type and its group;
 *   PropertyChange         the pair being applied, kept for the command's messages;
 *   PropertyValueAndState  one option's value and its row's pending operation.
 *
 * Texts are byte strings compared case-sensitively; lists own copies of their elements; the
 * classes are plain values (copying copies every field).
 *
 * CONFIG text: pairs "dbName=value", each followed by ";" when written.  Reading splits at
 * every ";" (empty pieces skipped); a list option's value is its values joined with ","
 * (read back split at "," and sorted).  An option whose value is empty is not written.
 * There is no escape, so a user's add or edit value holding ";" (or "," for a list option)
 * could set options it does not name: parsePropertiesFromUser refuses such a pair with
 * status 6 before the row changes.  "=" and line ends inside a value round-trip.
 */
#ifndef PROPS_MODEL_H
#define PROPS_MODEL_H

#include <string>
#include <vector>

/* The statuses of the option framework. */
enum PropertyStatus : int {
    PROPS_OK = 0,
    PROPS_COMMUNICATION_ERROR = 4,
    PROPS_NOTHING_TO_DO = 6,       // an add without pairs; a value CONFIG cannot hold
    PROPS_SERVER_EXCEPTION = 7,
    PROPS_BAD_REQUEST = 8,         // no well-formed pair, an unknown key, nothing deleted
    PROPS_NO_ROWS = 9,             // no row of the type
    PROPS_NOT_PRESENT = 12,        // the value (or the option) is not present
    PROPS_MIRROR_REJECTED = 17,
    PROPS_NOTHING_NEW = 18,        // every value was already present
    PROPS_GROUP_KEY_IN_DELETE = 210,
    PROPS_KEY_WITH_GROUP_KEY = 301,
    PROPS_SET_THROUGH_GROUP_KEY = 302,
};

class PropertyConfiguration {
public:
    enum value_type { single_value = 0, value_list = 1 };
    enum GetValueList { current_values = 0, deleted_values = 1 };
    struct valueOverrider {
        std::string userValue;
        std::string storedValue;
    };

    PropertyConfiguration(const std::string &name, const std::string &dbName);

    const std::string &getName() const { return name; }
    const std::string &getDBName() const { return dbName; }
    int getLabelId() const { return labelId; }
    void setLabelId(int id) { labelId = id; }
    void setValueType(value_type type) { valueType = type; }
    value_type getValueType() const { return valueType; }

    void addAdmittedValue(const std::string &value) { admittedValues.push_back(value); }
    /* Appends the admitted values to out. */
    void getAdmittedValues(std::vector<std::string> &out) const;
    void addOverrideValue(const std::string &userValue, const std::string &storedValue);

    /* Replaces the values: a list option takes the text's ","-separated pieces (empty ones
     * skipped) sorted in byte order; a single option takes the whole text, even empty. */
    void setValue(const char *text);
    void setValue(const std::string &text);
    /* The values (or, asked for and present, the deleted values) joined with ",". */
    std::string getValue(GetValueList which = current_values) const;
    /* 0, or 18 when the values already hold the mapped text. */
    int addValue(const std::string &text);
    /* 0, or 12 when the mapped text is not among the values. */
    int delValue(const std::string &text);
    /* true for a list option or one without admitted values; else the text must be admitted. */
    bool isValidValue(const std::string &text) const;
    /* Maps a user word to its stored word through the first matching overrider. */
    void _getOverrideValue(std::string &text) const;
    bool _isDuplicateValue(const std::string &text) const;

    const std::vector<std::string> &getValues() const { return values; }
    const std::vector<std::string> &getDeletedValues() const { return deletedValues; }

private:
    std::string name;
    std::string dbName;
    std::vector<std::string> values;
    std::vector<std::string> deletedValues;
    std::vector<std::string> admittedValues;
    std::vector<valueOverrider> overriders;
    value_type valueType = single_value;
    int labelId = 0;
};

/* One requested change, filled while a request is applied and read for the messages. */
struct PropertyChange {
    std::string type = "N/A";
    std::string group = "N/A";
    std::string key = "N/A";
    std::string value = "N/A";
    std::string previousValue = "N/A";
};

/* One option's value out of a row: key is given, value and state are filled in. */
struct PropertyValueAndState {
    std::string key;
    std::string value;
    int state = 16;
};

class PropertyGroup {
public:
    /* Pending operations (bits); the row's statement is chosen from them. */
    enum operation { op_none = 1, op_update = 2, op_insert = 4, op_delete = 8, op_error = 16 };

    PropertyGroup(const std::string &groupKey, const std::string &id);

    void addProperty(const PropertyConfiguration &property) { properties.push_back(property); }
    void addAdmittedValue(const std::string &value) { admittedValues.push_back(value); }
    /* The group key, or the row id when there is none. */
    const std::string &getGroupName() const { return groupKey.empty() ? id : groupKey; }
    const std::string &getGroupKey() const { return groupKey; }
    const std::string &getId() const { return id; }
    const std::vector<PropertyConfiguration> &getProperties() const { return properties; }
    std::vector<PropertyConfiguration> &getPropertiesForUpdate() { return properties; }
    int getOperationPending() const { return operationPending; }
    bool pendingError() const { return operationPending == op_error; }
    void setToBeInserted() { operationPending = op_insert; }
    void setToBeDeleted() { operationPending = op_delete; }

    /* The group key's value for every option; 0 when at least one option took it, else 18. */
    int setValues(const std::string &text);
    /* Reads the options found in the CONFIG text; the row is then unchanged (op_none).
     * true when at least one option was found. */
    bool parsePropertiesFromDB(const std::string &config);
    /* Applies the pairs (add 1, delete 0); a status of this framework. */
    int parsePropertiesFromUser(PropertyChange &change, const std::vector<std::string> &pairs, int add);
    /* The first ";"-piece of config that begins with key "=": its remainder into out; found
     * only when the remainder is not empty. */
    static bool parseProperty(const std::string &config, const std::string &key, std::string &out);
    bool isValidValue(const std::string &text) const;
    /* Appends the CONFIG text of the current values to out. */
    void getValueString(std::string &out) const;
    /* 0, or 12 when no option has the record's key as dbName. */
    int getPropertyValue(PropertyValueAndState &record) const;

private:
    /* A value CONFIG cannot hold for these options: ";" anywhere, "," for a list option. */
    static bool breaksConfig(const std::string &value, bool list);

    std::vector<std::string> admittedValues;
    std::string groupKey;
    std::string id;
    std::vector<PropertyConfiguration> properties;
    int operationPending = op_none;
};

class PropertySet {
public:
    PropertySet(const std::string &type, const std::string &id, const std::string &groupKey);
    /* A copy of other; with clear, every option is set to the empty text (list options
     * empty, single options one empty value, which CONFIG leaves out). */
    PropertySet(const PropertySet &other, bool clear);
    PropertySet(const PropertySet &) = default;
    PropertySet &operator=(const PropertySet &) = default;

    const std::string &getType() const { return type; }
    void setType(const std::string &t) { type = t; }
    const PropertyGroup &getPropertyGroup() const { return group; }
    PropertyGroup &getPropertyGroupForUpdate() { return group; }
    bool setGroupValuesFromDB(const std::string &config) { return group.parsePropertiesFromDB(config); }
    /* Set the change's group; a row already failed answers 0 and stays as it is. */
    int addPropertyValue(PropertyChange &change, const std::vector<std::string> &pairs);
    int deletePropertyValues(PropertyChange &change, const std::vector<std::string> &pairs);
    int getPropertyValue(PropertyValueAndState &record) const { return group.getPropertyValue(record); }
    void setToBeInserted() { group.setToBeInserted(); }
    void setToBeDeleted() { group.setToBeDeleted(); }

private:
    std::string type;
    PropertyGroup group;
};

#endif
