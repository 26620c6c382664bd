// The property locator: its statements as text, and run as the hub runs them on SQLite.
#include "props_fixtures.h"
#include "props_locator.h"
#include "props_test_helper.h"

#include <gtest/gtest.h>

namespace propstest {

// These match the blanks the table fills in when an insert leaves out PRODVER and IDVER. In the
// SQLite runs below a constant of another width would no longer find such a row.
const std::string kBlanks8(8, ' ');
const std::string kBlanks16(16, ' ');

// An empty server makes the SELECT read AT "*HUB"; a name such as RT1 goes into the AT clause
// instead.
PropertyLocator seedLocator(const std::string &server = "") {
    return PropertyLocator("SEEDDIST", server, kBlanks8, kBlanks16);
}

/* Rows read as the domain reads them: copies of the template with their type and CONFIG. */
void addReadRow(PropertyLocator &locator, const PropertySet &templateSet, const std::string &type,
                const std::string &config) {
    // Type and CONFIG go into the copy before it is pushed, so one template can serve many rows. A
    // row made this way has no operation pending and yields no statement until a test edits it.
    PropertySet row(templateSet, false);
    row.setType(type);
    row.setGroupValuesFromDB(config);
    locator.getPropertySetList().push_back(row);
}

// Collects raw(), the SQL before XML escaping, so that expected texts can be written as plain SQL.
// Tests that run a statement take str() instead, the escaped form. The expectation inside makes
// this helper unfit for lists with a refused statement.
std::vector<std::string> rawStatements(const PropertyLocator &locator) {
    std::vector<deploy::SqlStatement> list;
    EXPECT_TRUE(locator.buildSqlStringList(list));
    std::vector<std::string> out;
    for (const deploy::SqlStatement &s : list) out.push_back(s.raw());
    return out;
}

TEST(PropsLocator, SelectNamesItsServer) {
    deploy::SqlStatement hub;
    seedLocator().buildSelectString(hub);
    EXPECT_EQ(hub.raw(), "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND "
                         "PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '");
    deploy::SqlStatement remote;
    // The server is a delimited identifier, so a double quote inside it is doubled: RT"1 becomes
    // "RT""1". Single quotes in literals are doubled by the same principle.
    seedLocator("RT\"1").buildSelectString(remote);
    EXPECT_NE(remote.raw().find("AT (\"RT\"\"1\") WHERE"), std::string::npos);
    EXPECT_EQ(seedLocator("RT1").getHUBREXName(), "RT1");
}

// The last two arguments map a type name to its stored form: DEFAULT is looked up as '*'. The
// match is exact, so lower-case default stays a literal type, and an empty type list adds no
// condition at all, which selects the rows of every type.
TEST(PropsLocator, ProductFilterTable) {
    struct FilterCase {
        std::vector<std::string> types;
        const char *filter;
    } cases[] = {
        {{}, ""},
        {{"DEFAULT", "ABC"}, " AND (PRODUCT = '*' OR PRODUCT = 'ABC')"},
        {{"default"}, " AND (PRODUCT = 'default')"},
        {{"O'K", "A<B"}, " AND (PRODUCT = 'O''K' OR PRODUCT = 'A<B')"},
    };
    for (const FilterCase &c : cases) {
        deploy::SqlStatement st;
        PropertyLocator::appendProductsToSQL(st, c.types, "DEFAULT", "*");
        EXPECT_EQ(st.raw(), c.filter);
    }
    // Shows the difference between the two forms: raw() keeps A<B as it is, while str() turns it
    // into A&lt;B for the XML request.
    deploy::SqlStatement st;
    PropertyLocator::appendProductsToSQL(st, {"A<B"}, "DEFAULT", "*");
    EXPECT_EQ(st.str(), " AND (PRODUCT = 'A&lt;B')");
}

// Each row carries its own pending operation, and the list is built from those: LZ is updated, UX
// deleted and NEW inserted. The "*" row is never edited and KK is in error, so neither appears.
TEST(PropsLocator, StatementsPerPendingOperation) {
    const PropertySet tmpl = mfxOptionsTemplate();
    PropertyLocator locator = seedLocator();
    addReadRow(locator, tmpl, "*", "INSTALL=ALL;UPGRADE=NEW;");
    addReadRow(locator, tmpl, "LZ", "INSTALL=NEW;UPGRADE=NEW;");
    addReadRow(locator, tmpl, "UX", "INSTALL=NONE;UPGRADE=NEW;");
    addReadRow(locator, tmpl, "KK", "INSTALL=NONE;UPGRADE=NEW;");
    PropertyChange change;
    // UPGRADE_SEED changes only the UPGRADE key, yet the UPDATE writes the whole CONFIG, so
    // INSTALL=NEW has to be carried along from the row as read.
    EXPECT_EQ(locator.addPropertyValues("LZ", change, {"UPGRADE_SEED=O'K"}, false, tmpl), 0);
    EXPECT_EQ(locator.addPropertyValues("KK", change, {"NOPE=1"}, false, tmpl), 8); // failed: no statement
    EXPECT_EQ(locator.deletePropertyValues("UX", change, {}), 0);
    EXPECT_EQ(locator.addPropertyValues("NEW", change, {"INSTALL_SEED=NONE"}, false, tmpl), 0);
    // No row has the type NONE, so the call returns 9 and leaves nothing to delete.
    EXPECT_EQ(locator.deletePropertyValues("NONE", change, {}), 9);
    // The comparison is on exact text and order. UPDATE and DELETE name their key columns in
    // different orders, and the INSERT omits PRODVER and IDVER. NEW was given only INSTALL, so its
    // UPGRADE=NEW comes from the template.
    EXPECT_EQ(rawStatements(locator),
              (std::vector<std::string>{
                  "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NEW;UPGRADE=O''K;' WHERE GRPID = '5530' AND "
                  "PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
                  "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'UX' AND ID = 'SEEDDIST' AND "
                  "IDVER = '                ' AND PRODVER = '        '",
                  "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'NEW', 'SEEDDIST', "
                  "'INSTALL=NONE;UPGRADE=NEW;')",
              }));
}

TEST(PropsLocator, NewRowStartsFromTheTemplateAndStaysNew) {
    PropertySet tmpl = installTemplate();
    tmpl.setGroupValuesFromDB("MFX_INSTALL=YES;VER=R0;I_VER=R0-R0;");
    PropertyLocator locator("INSTALL", "", kBlanks8, kBlanks16);
    PropertyChange change;
    EXPECT_EQ(locator.addPropertyValues("LZ", change, {"VERSION=R1"}, true, tmpl), 0);
    // The clear flag acts only when the row is created. LZ exists by now, so R2 joins R1 instead
    // of replacing it. The row also has to stay op_insert: the table does not hold it yet, and an
    // UPDATE would match nothing.
    EXPECT_EQ(locator.addPropertyValues("LZ", change, {"VERSION=R2"}, true, tmpl), 0);
    ASSERT_EQ(locator.getPropertySetList().size(), 1u);
    const PropertySet &row = locator.getPropertySetList()[0];
    EXPECT_EQ(row.getType(), "LZ");
    EXPECT_EQ(row.getPropertyGroup().getOperationPending(), PropertyGroup::op_insert);
    EXPECT_EQ(configOf(row), "VER=R1,R2;"); // cleared: nothing of the template's values
    EXPECT_EQ(change.group, "INSTALL");

    // Without the clear flag the new row keeps the template's values: R1 is appended to VER=R0,
    // while MFX_INSTALL and I_VER stay as they were.
    PropertyLocator keeping("INSTALL", "", kBlanks8, kBlanks16);
    EXPECT_EQ(keeping.addPropertyValues("UX", change, {"VERSION=R1"}, false, tmpl), 0);
    EXPECT_EQ(configOf(keeping.getPropertySetList()[0]), "MFX_INSTALL=YES;VER=R0,R1;I_VER=R0-R0;");
    // The template itself is untouched.
    EXPECT_EQ(configOf(tmpl), "MFX_INSTALL=YES;VER=R0;I_VER=R0-R0;");
}

TEST(PropsLocator, DeleteAllRowsKeepsOneType) {
    const PropertySet tmpl = mfxOptionsTemplate();
    PropertyLocator locator = seedLocator();
    for (const char *t : {"A", "B", "*"}) addReadRow(locator, tmpl, t, "");
    const std::string keep = "*";
    // The result counts the rows marked for deletion: A and B here, with "*" spared.
    EXPECT_EQ(locator.deleteAllRows(&keep), 2);
    EXPECT_EQ(locator.getPropertySetList()[2].getPropertyGroup().getOperationPending(), PropertyGroup::op_none);
    EXPECT_EQ(rawStatements(locator).size(), 2u);
    // A null pointer spares no type. The count is 3, not 1, because A and B are counted again
    // although they were already marked, and each row still yields one DELETE.
    EXPECT_EQ(locator.deleteAllRows(nullptr), 3);
    EXPECT_EQ(rawStatements(locator).size(), 3u);
}

TEST(PropsLocator, ValueOfATypesRow) {
    const PropertySet tmpl = mfxOptionsTemplate();
    PropertyLocator locator = seedLocator();
    addReadRow(locator, tmpl, "LZ", "INSTALL=NONE;");
    // The key is the input; the call fills in value and state. A type without a row returns 9.
    PropertyValueAndState record;
    record.key = "INSTALL";
    EXPECT_EQ(locator.getPropertyValue("LZ", record), 0);
    EXPECT_EQ(record.value, "NONE");
    EXPECT_EQ(record.state, PropertyGroup::op_none);
    EXPECT_EQ(locator.getPropertyValue("UX", record), 9);
}

TEST(PropsLocator, UnchangedRowsYieldNothing) {
    const PropertySet tmpl = mfxOptionsTemplate();
    PropertyLocator locator = seedLocator();
    addReadRow(locator, tmpl, "LZ", "INSTALL=NONE;");
    PropertyChange change;
    // INSTALL already holds NONE, so the edit returns 18 and leaves no operation pending. An empty
    // statement list still counts as success.
    EXPECT_EQ(locator.addPropertyValues("LZ", change, {"INSTALL_SEED=NONE"}, false, tmpl), 18);
    std::vector<deploy::SqlStatement> list;
    EXPECT_TRUE(locator.buildSqlStringList(list));
    EXPECT_TRUE(list.empty());
}

TEST(PropsLocator, StatementThatCannotTravelIsNotListed) {
    const PropertySet tmpl = installTemplate();
    PropertyLocator locator("INSTALL", "", kBlanks8, kBlanks16);
    PropertyChange change;
    // XML 1.0 cannot carry the control character 1, not even as a reference. The edit itself
    // accepts it; only building the statement for the request fails.
    EXPECT_EQ(locator.addPropertyValues("LZ", change, {"MFX_INSTALL=A\x01"}, false, tmpl), 0);
    EXPECT_EQ(locator.addPropertyValues("UX", change, {"MFX_INSTALL=B"}, false, tmpl), 0);
    std::vector<deploy::SqlStatement> list;
    // A refused statement does not stop the build: UX still gets its INSERT. The list can
    // therefore be partly filled when the result is false, and a caller has to check the result
    // before running it.
    EXPECT_FALSE(locator.buildSqlStringList(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].raw().find("'UX'"), std::string::npos);
}

// Hostile types and values, through the statements as the hub decodes and runs them: each
// lands in its own literal and comes back byte for byte.
TEST(PropsLocator, StatementsRunOnTheTable) {
    // The values cover SQL quotes and comment starts, LIKE wildcards, XML markup and entities,
    // line ends, a tab, multi-byte characters and a trailing blank. Each is used both inside the
    // type and inside CONFIG, so key and data are tested alike.
    const std::vector<std::string> hostile = {
        "O'Brien",        "\"dq\"",         "a;b",     "x' OR '1'='1", "<&>",       "]]>",   "&apos;",
        "line\nend",      "cr\rlf",         "@at@@",   "%_*",          "--comment", "/*c*/", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80",
        "tab\there",      "trailing blank ",
    };
    const PropertySet tmpl = installTemplate();
    // One database serves the whole loop, so rows pile up and each filtered SELECT has to pick its
    // single row from among the earlier ones.
    PropsDb db;
    std::vector<std::string> rows;
    std::string error;
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string &h = hostile[i];
        const std::string type = "T" + h;
        const std::string config = "MFX_INSTALL=" + h + ";";
        PropertyLocator locator("INSTALL", "", kBlanks8, kBlanks16);

        deploy::SqlStatement insert;
        locator.buildInsertString(type, config, insert);
        ASSERT_TRUE(insert.ok());
        ASSERT_TRUE(db.run(insert.str(), rows, error)) << error;

        deploy::SqlStatement select;
        locator.buildSelectString(select);
        // The type begins with T and so never equals DEFAULT; the "*A" mapping stays unused here.
        PropertyLocator::appendProductsToSQL(select, {type}, "DEFAULT", "*A");
        std::string at;
        ASSERT_TRUE(db.run(select.str(), rows, error, &at)) << error;
        EXPECT_EQ(at, "*HUB");
        ASSERT_EQ(rows, std::vector<std::string>{type + "|INSTALL|" + config});

        deploy::SqlStatement update;
        // CONFIG is replaced whole, so the old text is passed again with VER added. Rerunning the
        // same SELECT then shows that the UPDATE reached that row.
        locator.buildUpdateStringByType(type, config + "VER=" + h + ";", update);
        ASSERT_TRUE(db.run(update.str(), rows, error)) << error;
        ASSERT_TRUE(db.run(select.str(), rows, error)) << error;
        ASSERT_EQ(rows, std::vector<std::string>{type + "|INSTALL|" + config + "VER=" + h + ";"});
    }
    EXPECT_EQ(db.dump().size(), hostile.size());
    // The insert gives no PRODVER and IDVER: the blanks the table defaults to find it again.
    const std::string head = "T\"dq\"|" + kBlanks8 + "|INSTALL|" + kBlanks16 + "|";
    // The dump is ordered by type, not by insertion: T"dq" went in second but sorts first, since
    // the double quote is the lowest byte that follows a T in this list.
    EXPECT_EQ(db.dump()[0].substr(0, head.size()), head);

    for (const std::string &h : hostile) {
        PropertyLocator locator("INSTALL", "", kBlanks8, kBlanks16);
        deploy::SqlStatement del;
        locator.buildDeleteString("T" + h, del);
        ASSERT_TRUE(db.run(del.str(), rows, error)) << error;
    }
    EXPECT_TRUE(db.dump().empty());
}

// A whole command's changes saved and read back through the model.
TEST(PropsLocator, SavedRowsReadBackThroughTheModel) {
    const PropertySet tmpl = mfxOptionsTemplate();
    PropsDb db;
    std::vector<std::string> rows;
    std::string error;
    PropertyLocator first = seedLocator();
    PropertyChange change;
    // The value itself contains an equals sign, which has to survive both the option's split and
    // the CONFIG text.
    ASSERT_EQ(first.addPropertyValues("LZ", change, {"INSTALL_SEED=A=B"}, false, tmpl), 0);
    ASSERT_EQ(first.addPropertyValues("UX", change, {"SEEDING=x'y\nz"}, false, tmpl), 0);
    // Refused before anything is saved: the row is in error and writes no statement.
    ASSERT_EQ(first.addPropertyValues("KK", change, {"INSTALL_SEED=NEW;UPGRADE=ALL"}, false, tmpl), 6);
    std::vector<deploy::SqlStatement> list;
    ASSERT_TRUE(first.buildSqlStringList(list));
    ASSERT_EQ(list.size(), 2u);
    for (const deploy::SqlStatement &s : list) ASSERT_TRUE(db.run(s.str(), rows, error)) << error;

    deploy::SqlStatement select;
    seedLocator().buildSelectString(select);
    ASSERT_TRUE(db.run(select.str(), rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    PropertyLocator second = seedLocator();
    for (const std::string &r : rows) {
        // A row arrives as PRODUCT|ID|CONFIG. Only the first two bars split it, so CONFIG may hold
        // more of them, but the type may not.
        const size_t bar1 = r.find('|'), bar2 = r.find('|', bar1 + 1);
        addReadRow(second, tmpl, r.substr(0, bar1), r.substr(bar2 + 1));
    }
    // Rows are compared by position, which works because the table returns LZ before UX, the order
    // in which they were added. The refused KK came last and shifts neither.
    EXPECT_EQ(valuesOf(second.getPropertySetList()[0]), valuesOf(first.getPropertySetList()[0]));
    EXPECT_EQ(valuesOf(second.getPropertySetList()[1]), valuesOf(first.getPropertySetList()[1]));
    // SEEDING sets INSTALL and UPGRADE together, so one option is stored as two entries.
    EXPECT_EQ(configOf(second.getPropertySetList()[1]), "INSTALL=x'y\nz;UPGRADE=x'y\nz;");
}

} // namespace propstest
