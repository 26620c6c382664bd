/*
 * The rows of one option domain as read from one server of the hub's application-property
 * table JQSRV.TAPPLPROPS (GRPID '5530'), and the statements that read and change them.
 *
 * Every value inside a statement (types, ids, versions, CONFIG texts, server names) goes
 * through the deployment plug-ins' literal writer (deploy::SqlStatement): quoted, its quote
 * character doubled, the whole statement then written for the request's XML body.  A
 * statement the body cannot carry (a value with a control character, bytes that are not
 * UTF-8) has ok() false and must not be sent.
 *
 * Kept as the hub expects them: the insert gives no PRODVER and IDVER (the hub's fixed-width
 * columns default to blanks, so the row is found again), and the update, insert and delete
 * carry no routing clause (only the select names its server).
 */
#ifndef PROPS_LOCATOR_H
#define PROPS_LOCATOR_H

#include "dp_sqltext.h"
#include "props_model.h"

#include <string>
#include <vector>

/* The group id of the MFX settings' rows. */
inline constexpr const char kMfxGroupId[] = "5530";

class PropertyLocator {
public:
    PropertyLocator(const std::string &id, const std::string &server, const std::string &productVersion,
                    const std::string &idVersion);

    /* The server the rows were read from; empty: the hub. */
    const std::string &getHUBREXName() const { return server; }
    std::vector<PropertySet> &getPropertySetList() { return propertySets; }
    const std::vector<PropertySet> &getPropertySetList() const { return propertySets; }

    /* SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT ("server" or "*HUB") WHERE ...,
     * appended to out. */
    void buildSelectString(deploy::SqlStatement &out) const;
    /* " AND (PRODUCT = 't1' OR ...)" for the types (a type equal to alias written as
     * replacement); nothing for no types. */
    static void appendProductsToSQL(deploy::SqlStatement &statement, const std::vector<std::string> &types,
                                    const std::string &alias, const std::string &replacement);
    void buildUpdateStringByType(const std::string &type, const std::string &config, deploy::SqlStatement &out) const;
    void buildInsertString(const std::string &type, const std::string &config, deploy::SqlStatement &out) const;
    void buildDeleteString(const std::string &type, deploy::SqlStatement &out) const;
    /* One statement per row to update, insert or delete, appended in row order.  false when a
     * statement cannot travel (not appended): the caller then sends none of them. */
    bool buildSqlStringList(std::vector<deploy::SqlStatement> &out) const;

    /* Applies add pairs to the row of type, first creating it from the template (option
     * values cleared when clear) and marking it for insertion when there is none. */
    int addPropertyValues(const std::string &type, PropertyChange &change, const std::vector<std::string> &pairs,
                          bool clear, const PropertySet &templateSet);
    /* 9 when no row has the type. */
    int deletePropertyValues(const std::string &type, PropertyChange &change, const std::vector<std::string> &pairs);
    /* Marks every row whose type is not keep (every row when keep is null); the count. */
    int deleteAllRows(const std::string *keep);
    /* 9 when no row has the type. */
    int getPropertyValue(const std::string &type, PropertyValueAndState &record) const;

private:
    PropertySet *findRow(const std::string &type);

    std::string server;
    std::vector<PropertySet> propertySets;
    std::string id;
    std::string productVersion;
    std::string idVersion;
};

#endif
