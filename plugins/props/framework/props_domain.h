/*
 * A property domain: one kind of MFX setting kept in the hub servers' application-property
 * table (the MFX options, the MFX install options, the suspension, the MFX status).  The
 * domain reads the command's options, checks the servers asked for, reads its rows through
 * one PropertyLocator per server, applies the user's add and delete pairs, prints the rows as
 * tables grouped by what will happen to them, asks for confirmation and sends the statements.
 *
 * Every hub request goes through the host (PropsHost::request), the answers are split by the
 * host's parseSoapResponseIntoArray; messages shown without a catalogue of the domain's own
 * come from the host's common catalogue.
 */
#ifndef PROPS_DOMAIN_H
#define PROPS_DOMAIN_H

#include "props_host.h"
#include "props_locator.h"
#include "props_model.h"

#include <string>
#include <vector>

/* The host's common catalogue: the messages a domain shows without a catalogue of its own. */
inline constexpr const char kCommonCatalogue[] = "qvxctlErr.xml";
/* The oldest server version the status domain reads. */
inline constexpr const char kMfxServerVersion[] = "06.23.00";

class PropertyDomain {
public:
    /* Rows counted by pending operation. */
    struct LoadSummary {
        int unchanged = 0;
        int inserted = 0;
        int updated = 0;
        int deleted = 0;
        int failed = 0;
    };
    enum operation_kind { op_unknown = 0, op_add = 1, op_delete = 2, op_edit = 3, op_list = 4, op_suspend = 5, op_resume = 6 };

    /* types and keyValues are the manager's lists (kept by reference). */
    PropertyDomain(PropsHost &host, std::vector<std::string> &types, std::vector<std::string> &keyValues, bool details,
                   const std::string &usageFile, const std::string &command, const std::string &defaultType,
                   const std::string &defaultAlias, const std::string &domainId, const std::string &groupKey,
                   const std::string &msgFile, const std::string &requiredVersion);
    virtual ~PropertyDomain() = default;
    PropertyDomain(const PropertyDomain &) = delete;
    PropertyDomain &operator=(const PropertyDomain &) = delete;

    virtual int addPropertyValues(PropertyChange &change);
    virtual int deletePropertyValues(PropertyChange &change);
    virtual int replacePropertyValues(PropertyChange &) { return PROPS_BAD_REQUEST; }
    /* args: the host's vector (the keyword second, the options from the third entry). */
    virtual int checkArguments(const std::vector<std::string> &args);
    /* Whether arg (it begins with "-") is an option of the command: -t, -d and -f of every
     * domain, and the domain's own. */
    virtual bool knowsOption(const std::string &arg) const;
    virtual int listDomain();
    virtual void displayProperties() { _displayProperties(); }
    virtual int loadDefaultValues();
    virtual int loadProperties() { return _loadProperties(); }
    virtual int saveProperties();
    virtual int preValidateChanges() { return PROPS_BAD_REQUEST; }

    bool isDefaultRequest() const;
    /* A mistake of the user's request was shown (056W, 057W, 058E): the command then ends
     * with that reason rather than with the internal-error message. */
    bool userMistakeShown() const { return userMistakeShown_; }
    bool actionConfirmed(const std::string &msgFile, const std::string &msgId);
    int deleteAllRows();

    int operation() const { return operation_; }
    const std::vector<std::string> &serverList() const { return servers; }
    const std::vector<PropertyLocator> &locatorList() const { return locators; }
    const PropertySet &templateRow() const { return templateSet; }

    /* Says, before the final message, why nothing was done when the reason is the command
     * line's: no type named (059E), no change named (060E).  status is the stage's. */
    void explainNothingDone(int status);
    /* Says why a save failed (062E): the hub stopped answering, or refused a statement. */
    void explainSaveFailure(int status);
    /* The keys -o takes, for a message ("INSTALL_SEED, UPGRADE_SEED"). */
    std::string keyNames() const;

protected:
    virtual int _loadProperties();
    virtual void _displayProperties();

    int _validateHUBREXList();
    int _findBacklevelledHUBREX();
    int _retrievePropertySetListFromDB(const std::vector<std::string> &types, PropertyLocator &locator);
    int _getPropertyValue(const std::string &type, PropertyValueAndState &record);
    int _addPropertyValuesByType(PropertyChange &change, const std::vector<std::string> &pairs);
    int _deletePropertyValuesByType(PropertyChange &change, const std::vector<std::string> &pairs);
    bool _filterReturnedValues(const std::string &type, const std::string &config) const;
    void _getActionSummary(LoadSummary &summary) const;
    void _displayPropertiesByState(int mask, const char *heading, const std::vector<std::string> &headers);
    void _getOutputValues(int mask);
    void _issueWarnings();
    void _cleanup();

    /* Shows message id of file (the common catalogue when empty), printed, line ended. */
    void show(const std::string &id, const std::vector<std::string> &parameters, const std::string &file = "");
    /* show, for a mistake of the user's request. */
    void showMistake(const std::string &id, const std::vector<std::string> &parameters) {
        userMistakeShown_ = true;
        show(id, parameters);
    }
    bool userMistakeShown_ = false;
    /* Shows 056W when key names no option of the domain (nor its group key). */
    void _nameUnknownKey(const std::string &key);
    /* Every -o pair is KEY=VALUE with a key of the domain: else 058E (the pair) or 056W (the
     * key) is shown and PROPS_BAD_REQUEST returned, before the hub is asked. */
    int _checkPairs();
    /* The first locator, made for the hub when none was read. */
    PropertyLocator &firstLocator();
    /* The type as written in the table: the default alias for the default type. */
    std::string storedType(const std::string &type) const;
    /* Sends one statement; 0 with the answer, or 4. */
    int send(const deploy::SqlStatement &statement, std::string &response);

    PropsHost &host;
    std::string defaultAlias;
    std::string defaultType;
    std::string domainId;
    PropertySet templateSet;
    std::vector<PropertyLocator> locators;
    std::vector<std::string> &types;
    std::vector<std::string> &keyValues;
    std::vector<std::string> servers;
    bool details;
    bool force = false;
    int rowsParsed = 0;
    int columnCount = 0;
    std::vector<std::string> outputValues;
    std::vector<int> columns;
    std::string usageFile;
    std::string msgFile;
    bool keepDefaultApart = false;
    bool listMode = false;
    int operation_ = op_unknown;
    std::string hubState;
    std::string hubStatus;
    std::string requiredVersion;
    std::string backlevelServers;
    /* How the command line names a change ("-o KEY=VALUE"), and the command that lists the
     * stored types; empty for a domain that takes neither. */
    std::string changeHint;
    std::string listCommand;
};

/* The following arguments of args from index i up to the next one beginning with "-". */
std::vector<std::string> propsOptionValues(const std::vector<std::string> &args, size_t i);
/* Upper-cased (ASCII letters) and cut to its first 32 bytes. */
std::string propsUpperCut(const std::string &text);

#endif
