// The rows of one option domain on one server, and their select, update, insert and delete.
#include "props_locator.h"

#include "ywn.h"

using deploy::SqlStatement;

// Holds the option rows of one id on one server and writes the SQL that reads and changes them.
// The add and delete methods alter only the rows in propertySets and their pending operations.
// Nothing reaches the hub until buildSqlStringList has turned those operations into statements and
// a caller has sent them. The id and the two versions given here go into the WHERE clauses, so an
// update or delete addresses the same key as the select that read the row.
PropertyLocator::PropertyLocator(const std::string &id_, const std::string &server_, const std::string &productVersion_,
                                 const std::string &idVersion_)
    : server(server_), id(id_), productVersion(productVersion_), idVersion(idVersion_) {}

// PRODUCT is left out of the WHERE clause, so the select covers the rows of all types unless
// appendProductsToSQL narrows it afterwards. An empty server gives AT ("*HUB"); the name stands in
// double quotes, the values in the literal writer's default ones.
void PropertyLocator::buildSelectString(SqlStatement &out) const {
    out.sql("SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (")
        .literal(server.empty() ? std::string("*HUB") : server, '"')
        .sql(") WHERE GRPID = ")
        .literal(kMfxGroupId)
        .sql(" AND PRODVER = ")
        .literal(productVersion)
        .sql(" AND ID = ")
        .literal(id)
        .sql(" AND IDVER = ")
        .literal(idVersion);
}

// For types A and B with alias A and replacement C the text is " AND (PRODUCT = 'C' OR PRODUCT =
// 'B')". The parentheses are needed because AND binds tighter than OR: without them the second
// type would match outside the group, id and version conditions.
void PropertyLocator::appendProductsToSQL(SqlStatement &statement, const std::vector<std::string> &types,
                                          const std::string &alias, const std::string &replacement) {
    if (types.empty()) return;
    statement.sql(" AND (");
    for (size_t i = 0; i < types.size(); ++i) {
        if (i) statement.sql(" OR ");
        statement.sql("PRODUCT = ").literal(types[i] == alias ? replacement : types[i]);
    }
    statement.sql(")");
}

// Replaces the whole CONFIG column, so config must hold the complete text of the row and not just
// the changed options.
void PropertyLocator::buildUpdateStringByType(const std::string &type, const std::string &config,
                                              SqlStatement &out) const {
    out.sql("UPDATE JQSRV.TAPPLPROPS SET CONFIG = ")
        .literal(config)
        .sql(" WHERE GRPID = ")
        .literal(kMfxGroupId)
        .sql(" AND PRODUCT = ")
        .literal(type)
        .sql(" AND PRODVER = ")
        .literal(productVersion)
        .sql(" AND ID = ")
        .literal(id)
        .sql(" AND IDVER = ")
        .literal(idVersion);
}

void PropertyLocator::buildInsertString(const std::string &type, const std::string &config, SqlStatement &out) const {
    out.sql("INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES (")
        .literal(kMfxGroupId)
        .sql(", ")
        .literal(type)
        .sql(", ")
        .literal(id)
        .sql(", ")
        .literal(config)
        .sql(")");
}

void PropertyLocator::buildDeleteString(const std::string &type, SqlStatement &out) const {
    out.sql("DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = ")
        .literal(kMfxGroupId)
        .sql(" AND PRODUCT = ")
        .literal(type)
        .sql(" AND ID = ")
        .literal(id)
        .sql(" AND IDVER = ")
        .literal(idVersion)
        .sql(" AND PRODVER = ")
        .literal(productVersion);
}

// Walks the rows once and lets the pending operation choose the statement. A row that cannot be
// written makes the result false but does not stop the loop, so the trace names each such row.
bool PropertyLocator::buildSqlStringList(std::vector<SqlStatement> &out) const {
    TRC1_FUNCTION();
    bool all = true;
    for (const PropertySet &row : propertySets) {
        SqlStatement statement;
        std::string config;
        switch (row.getPropertyGroup().getOperationPending()) {
        // Unchanged rows need no statement, and a row whose change failed (op_error) must not be
        // written half changed.
        case PropertyGroup::op_none:
        case PropertyGroup::op_error: continue;
        case PropertyGroup::op_update:
            row.getPropertyGroup().getValueString(config);
            buildUpdateStringByType(row.getType(), config, statement);
            break;
        case PropertyGroup::op_insert:
            row.getPropertyGroup().getValueString(config);
            buildInsertString(row.getType(), config, statement);
            break;
        case PropertyGroup::op_delete: buildDeleteString(row.getType(), statement); break;
        default:
            TRC1(TRC1_ERROR, "Error: unknown pending operation <%d> for type <%s>",
                 row.getPropertyGroup().getOperationPending(), row.getType().c_str());
            continue;
        }
        if (!statement.ok()) {
            TRC1(TRC1_ERROR, "Error: the statement for type <%s> cannot be sent", row.getType().c_str());
            all = false;
            continue;
        }
        out.push_back(statement);
    }
    return all;
}

PropertySet *PropertyLocator::findRow(const std::string &type) {
    for (PropertySet &row : propertySets)
        if (row.getType() == type) return &row;
    return nullptr;
}

// Returns the status of the row's own parsing. The pointer from findRow holds only until the next
// push_back, which may move the rows, so row is taken again after the insertion.
int PropertyLocator::addPropertyValues(const std::string &type, PropertyChange &change,
                                       const std::vector<std::string> &pairs, bool clear,
                                       const PropertySet &templateSet) {
    PropertySet *row = findRow(type);
    if (!row) {
        PropertySet created(templateSet, clear);
        created.setType(type);
        propertySets.push_back(created);
        row = &propertySets.back();
        // Marked before the pairs are applied: on a row being inserted, a value equal to the
        // template's counts as accepted rather than as nothing new.
        row->setToBeInserted();
    }
    return row->addPropertyValue(change, pairs);
}

int PropertyLocator::deletePropertyValues(const std::string &type, PropertyChange &change,
                                          const std::vector<std::string> &pairs) {
    PropertySet *row = findRow(type);
    return row ? row->deletePropertyValues(change, pairs) : PROPS_NO_ROWS;
}

// Marks rows in memory only; the deletes come from buildSqlStringList. A result of 0 means that no
// row was left to delete.
int PropertyLocator::deleteAllRows(const std::string *keep) {
    int marked = 0;
    for (PropertySet &row : propertySets)
        if (!keep || row.getType() != *keep) {
            row.setToBeDeleted();
            ++marked;
        }
    return marked;
}

int PropertyLocator::getPropertyValue(const std::string &type, PropertyValueAndState &record) const {
    for (const PropertySet &row : propertySets)
        if (row.getType() == type) return row.getPropertyValue(record);
    return PROPS_NO_ROWS;
}
