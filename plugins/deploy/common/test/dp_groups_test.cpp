// Group and distribution-list helpers through the host's requests, against the real hub
// (qvxhub, its admin user logged in with qvxctl), rows read back from its tables; the
// statements it logged replayed by the sqlite3 program on a copy of them.
#include "dp_groups.h"
#include "dp_sqltext.h"
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace deploy {
namespace {

// Names that would break a statement or its XML envelope if some layer quoted them badly: quotes,
// wildcards, a line break, an entity, the end of a CDATA section, multi-byte characters and SQL
// text. Tests rely on the order, with the single quote first and HGRP_* last, and on the values
// being distinct, as rows are found by them.
const std::vector<std::string> &groupHostileValues() {
    static const std::vector<std::string> values = {
        "'", "\"", "*%_;", "line\nend", "&apos;", "]]>", "<&", "@", "Zürich ✓ 日本",
        "x\" OR \"1\"=\"1", "a'; DELETE FROM TGROUP; --", "HGRP_*",
    };
    return values;
}

// Makes an SQL text literal by doubling each single quote, so that AT' becomes 'AT'''. Other
// characters need no change inside such a literal.
std::string groupSqlQuote(const std::string &v) {
    std::string q = "'";
    for (char ch : v) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
}

// Remote monitoring servers named by the hostile values, online, each with its property rows.
std::string groupServerSeed() {
    // Each server's node name is AT followed by a hostile value, the same name that
    // groupServerSeedAt and the AT test build; the three must agree.
    std::string seed;
    for (const std::string &v : groupHostileValues())
        seed += "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, JQONLINE) VALUES (" + groupSqlQuote("AT" + v) +
                ", 'HUB', 'M', 'HS', 'Y');\n";
    return seed;
}

// Every server gets two property rows, one whose ID is the hostile value and one with an x added.
// A statement that matches by prefix or loses its condition would then return two rows instead of
// one.
std::vector<dptest::SqlHub::SeedAt> groupServerSeedAt() {
    std::vector<dptest::SqlHub::SeedAt> at;
    for (const std::string &v : groupHostileValues())
        at.push_back({"AT" + v, "INSERT INTO TAPPLPROPS (GRPID, ID) VALUES ('g', " + groupSqlQuote(v) + "), ('g', " +
                                    groupSqlQuote(v + "x") + ");"});
    return at;
}

// Runs the group helpers against one hub shared by the whole suite. SetUp empties the group,
// configuration and distribution tables and cuts TNODELST back to the hub's own rows, but leaves
// INODESTS and the table names alone, so a test that changes those must put them back itself.
class DeployGroups : public ::testing::Test {
protected:
    // A hub that fails to start is not noticed here; SetUp checks ok() and stops each test with
    // the hub's error.
    static void SetUpTestSuite() { hub_ = new dptest::SqlHub(groupServerSeed(), groupServerSeedAt()); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        // The rows of node HUB come with the hub and stay; getAllHubrexName is later expected to
        // list HUB without a test adding it.
        hub_->exec("JQSRV", "DELETE FROM TNODELST WHERE NODE <> 'HUB'");
        for (const char *t : {"TGROUP", "TGROUPI", "TCONFPROPS", "TOBJACCL"}) {
            hub_->exec("JQSRV", std::string("DELETE FROM ") + t);
            // TGROUP and TGROUPI exist in both schemas, one for each family of group classes, so
            // both copies are emptied.
            if (std::string(t) == "TGROUP" || std::string(t) == "TGROUPI") hub_->exec("PXJ", std::string("DELETE FROM ") + t);
        }
        // Cleared last, so that a test can index the statements from 0 and check that none was
        // sent.
        hub_->clearStatements();
        buffer_.assign(YCX_OUTPUT_BUFFER_SIZE, '\0');
        // Taken after assign, which may move the storage. The helpers receive the address of sql_,
        // so each test starts again from the front of the buffer.
        sql_ = buffer_.data();
    }
    subcmd_soap_request_params *p() { return hub_->params(); }
    // A row with its values bound (any byte travels).
    void insert(const std::string &schema, const std::string &table, const std::vector<std::string> &values) {
        // Only TGROUP is given a column list. For the other tables the values must match the
        // table's columns in number and order.
        std::string sql = "INSERT INTO " + table + (table == "TGROUP" ? " (ID, GRPNAME, GRPCLASS)" : "") + " VALUES (";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) sql += ", ";
            sql += "'";
            // Single quotes are doubled as the text is built, so a value such as sit'grp arrives
            // as one literal.
            for (char c : values[i]) {
                sql += c;
                if (c == '\'') sql += c;
            }
            sql += "'";
        }
        hub_->exec(schema, sql + ")");
    }

    static inline dptest::SqlHub *hub_ = nullptr;
    std::vector<char> buffer_;
    char *sql_ = nullptr;
};

TEST_F(DeployGroups, LooksGroupsUpByClassAndTypeWithHostileNames) {
    // Decoys beside each hostile name: the same name in the other family and class.
    int n = 0;
    // The first name, a single quote, gets three rows: G0 in PXJ under class 2021, then JG0 and
    // HGRP_G0 in JQSRV under class 2010. A lookup with the wrong schema, class or type returns a
    // different id.
    for (const std::string &v : groupHostileValues()) {
        std::string id = "G" + std::to_string(n++);
        insert("PXJ", "TGROUP", {id, v, "2021"});
        insert("JQSRV", "TGROUP", {"J" + id, v, "2010"});
        insert("JQSRV", "TGROUP", {"HGRP_" + id, v, "2010"});
    }
    // The counter restarts so that the second loop works out the same id for each name as the
    // first.
    n = 0;
    for (const std::string &v : groupHostileValues()) {
        std::string id = "G" + std::to_string(n++);
        char *got = nullptr;
        // The id found comes back in an array the caller must release with delete[].
        ASSERT_EQ(checkGroupExists(p(), &sql_, nullptr, v.c_str(), "2021", nullptr, &got), 0) << v;
        EXPECT_STREQ(got, id.c_str()) << v;
        delete[] got;
        got = nullptr;
        // The hub bound the name byte for byte; its statement, replayed, selects that row alone.
        dptest::LoggedStatement last = hub_->logged().back();
        EXPECT_EQ(last.bound, (std::vector<std::string>{v, "2021"})) << last.rewritten;
        // The replay prints one line per row, so a second matching row would make the text differ
        // from the id alone.
        EXPECT_EQ(hub_->replay(last), id + "\n") << last.rewritten;
        // The counter has already moved on, so the type conditions run for the first three names,
        // with n at 1, 2 and 3.
        if (n > 3) continue; // the type conditions with the first few
        // Situations and collections share class 2010 and are told apart by HGRP_ in the id. The
        // type is accepted in either case, as the upper-case COLLECTION below shows.
        ASSERT_EQ(checkGroupExists(p(), &sql_, nullptr, v.c_str(), "2010", "situation", &got), 0) << v;
        EXPECT_STREQ(got, ("J" + id).c_str()) << v;
        delete[] got;
        got = nullptr;
        ASSERT_EQ(checkGroupExists(p(), &sql_, nullptr, v.c_str(), "2010", "COLLECTION", &got), 0) << v;
        EXPECT_STREQ(got, ("HGRP_" + id).c_str()) << v;
        delete[] got;
    }
    // The last request stays in the buffer; the statements the hub read keep their shapes.
    EXPECT_EQ(std::string(sql_).rfind("SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"HGRP_*\"", 0), 0u) << sql_;
    std::vector<std::string> read = hub_->statements();
    // An ASSERT, because the lines below index the list and must not run on a shorter one.
    ASSERT_GE(read.size(), 4u);
    EXPECT_EQ(read[0], "SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"'\" AND GRPCLASS = \"2021\"");
    EXPECT_EQ(read[1], "SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = \"'\" AND GRPCLASS = \"2010\" AND "
                       "STRSCAN(TGROUP.ID,'HGRP_') = 0");
    EXPECT_EQ(read[2], "SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = \"'\" AND GRPCLASS = \"2010\" AND "
                       "TGROUP.ID LIKE '*HGRP_*'");
    // Not there: 9; the other family's class does not see it.
    char *got = nullptr;
    EXPECT_EQ(checkGroupExists(p(), &sql_, nullptr, "nosuch", "2021", nullptr, &got), 9);
    // The quote exists as a group of class 2021, so a 9 for class 2020 shows that the class takes
    // part in the condition.
    EXPECT_EQ(checkGroupExists(p(), &sql_, nullptr, "'", "2020", nullptr, &got), 9);
    EXPECT_EQ(got, nullptr);
}

TEST_F(DeployGroups, MembersInsertedAndFoundByClass) {
    // The first two columns go into the insert, the other two are expected in the stored row.
    // Class 2010 stores 2011 whatever the member table, the other classes store the table's name.
    // The unknown class 2999 is still inserted, with an empty object class.
    const struct {
        const char *cls, *table, *objclass, *last;
    } cases[] = {
        {"2020", "TGROUP", "2020", "TGROUP"}, {"2020", "TDPLYBUNDL", "2022", "TDPLYBUNDL"},
        {"2021", "TGROUP", "2021", "TGROUP"}, {"2021", "TDPLYMEMBR", "2023", "TDPLYMEMBR"},
        {"2010", "TGROUP", "2010", "2011"},   {"2010", "TNAME", "5140", "2011"},
        {"2999", "TNAME", "", "TNAME"},
    };
    int n = 0;
    const std::vector<std::string> plain{"member"};
    const std::vector<std::string> pxjHostile{"'", "\"", "]]>", "<&", "Zürich ✓ 日本"};
    for (const auto &c : cases)
        // The hostile names in the hub's family, a few in the deployment tables'.
        for (const std::string &member : std::string(c.cls) == "2010" && std::string(c.table) == "TNAME"
                                             ? groupHostileValues()
                                         : std::string(c.cls) == "2021" && std::string(c.table) == "TDPLYMEMBR"
                                             ? pxjHostile
                                             : plain) {
            // The quote in the group id tests its escaping too, and the running number keeps each
            // group to a single member, which the check for one row depends on.
            std::string gid = std::string("grp'") + std::to_string(n++);
            ASSERT_EQ(insertGroupMemberDetails(p(), &sql_, nullptr, gid.c_str(), member.c_str(), c.cls, c.table), 0)
                << c.cls << " " << member;
            // Class 2010 is stored in JQSRV, where the last column is ZTBCLASSID; the other
            // classes go to PXJ, where it is TABLENAME.
            bool hub = std::string(c.cls) == "2010";
            std::vector<std::string> rows = hub_->rows(
                hub ? "JQSRV" : "PXJ",
                std::string("SELECT OBJNAME, OBJCLASS, LSTUSRPRF, ") + (hub ? "ZTBCLASSID" : "TABLENAME") +
                    " FROM TGROUPI WHERE ID = '" + [&] {
                        std::string q;
                        for (char ch : gid) q += ch == '\'' ? std::string("''") : std::string(1, ch);
                        return q;
                    }() + "'");
            ASSERT_EQ(rows.size(), 1u) << member;
            EXPECT_EQ(rows[0], member + "|" + c.objclass + "|" + hub_->user() + "|" + c.last) << member;
            // Logged statements are read straight after the call, as the next request would become
            // the last one. The user name is bound as the hub's own user, though the request
            // carries only a variable.
            dptest::LoggedStatement inserted = hub_->logged().back();
            EXPECT_EQ(inserted.bound,
                      (std::vector<std::string>{gid, c.cls, member, c.objclass, hub_->user(), c.last}))
                << inserted.received;
            char *out = nullptr;
            ASSERT_EQ(checkMemberExists(p(), &sql_, nullptr, gid.c_str(), c.cls, member.c_str(), &out), 0) << member;
            // Found and not found differ by the pointer, not by the text: a class-2010 member
            // gives an empty but allocated text, which still needs delete[].
            ASSERT_NE(out, nullptr);
            // A class-2010 member is found with an empty text; others give the member table.
            EXPECT_STREQ(out, hub ? "" : c.last) << member;
            delete[] out;
            dptest::LoggedStatement found = hub_->logged().back();
            EXPECT_EQ(found.bound, (std::vector<std::string>{gid, c.cls, member})) << found.rewritten;
            // Here the class-2010 statement selects the member's name and the others the table
            // name, hence the two expected texts.
            EXPECT_EQ(hub_->replay(found), (hub ? member : std::string(c.last)) + "\n") << found.rewritten;
        }
    char *out = nullptr;
    // Group grp'0 was made by the first case with the one member called member, so only the
    // member's name can cause this miss.
    EXPECT_EQ(checkMemberExists(p(), &sql_, nullptr, "grp'0", "2020", "someone else", &out), 9);
    EXPECT_EQ(out, nullptr);
    // The insert travels as CDATA, its user variable left for the hub.
    ASSERT_EQ(insertGroupMemberDetails(p(), &sql_, nullptr, "g]]>", "m<&", "2021", "TDPLYMEMBR"), 0);
    std::string last = sql_;
    // A CDATA section ends at the first ]]>, so the one in the id is split: the first section
    // closes after ]] and a new one opens with >. Read together they give ]]> again.
    EXPECT_NE(last.find("\"g]]]]><![CDATA[>\", \"2021\", \"m<&\""), std::string::npos) << last;
    EXPECT_EQ(last.rfind("<![CDATA[INSERT INTO ", 0), 0u) << last;
    EXPECT_NE(last.find("\"&ZTBUSER\""), std::string::npos);
}

TEST_F(DeployGroups, ConfigurationTextsGoInPiecesOf4000Characters) {
    // All the hostile values joined stay far below 4000 characters, so they must be stored as a
    // single row.
    std::string hostile;
    for (const std::string &v : groupHostileValues()) hostile += v;
    // The last case adds two characters of three bytes to 3999 letters: 4001 characters in 4005
    // bytes, so one of the two fills the first row and the other gets its own. Empty text still
    // makes one row. The hostile text leaves the loop early, so its count of 0 is not compared.
    const struct {
        std::string text;
        std::vector<size_t> pieces; // characters
    } cases[] = {
        {"", {0}},
        {std::string(4000, 'a'), {4000}},
        {std::string(4001, 'b'), {4000, 1}},
        {std::string(8000, 'c'), {4000, 4000}},
        {std::string(3999, 'd') + "日本", {4000, 1}}, // characters, not bytes
        {hostile, {0}},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string id = "cfg" + std::to_string(n++);
        ASSERT_EQ(insertConfigDetails(p(), &sql_, nullptr, "grp\"1", id.c_str(), c.text.c_str()), 0) << c.text.size();
        // Ordered by rowid, the pieces come back as they were inserted and can be joined without a
        // sequence number.
        std::vector<std::string> rows =
            hub_->rows("JQSRV", "SELECT CONFIG FROM TCONFPROPS WHERE ID = '" + id + "' ORDER BY rowid");
        std::string joined;
        if (c.text == hostile) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], hostile); // byte for byte
            EXPECT_EQ(hub_->logged().back().bound, (std::vector<std::string>{"grp\"1", id, hostile, "Y"}));
            continue;
        }
        ASSERT_EQ(rows.size(), c.pieces.size()) << c.text.size();
        for (size_t i = 0; i < rows.size(); ++i) {
            size_t chars = 0;
            // Counts UTF-8 characters by leaving out continuation bytes, those whose top two bits
            // are 10. A character of three bytes thus counts once.
            for (unsigned char ch : rows[i])
                if ((ch & 0xC0) != 0x80) ++chars;
            EXPECT_EQ(chars, c.pieces[i]) << c.text.size();
            joined += rows[i];
        }
        EXPECT_EQ(joined, c.text);
    }
    // DISTINCT folds the rows of every case into one value, so a single row with another group or
    // flag would add a second line.
    EXPECT_EQ(hub_->rows("JQSRV", "SELECT DISTINCT GRPID || ZTBDUP FROM TCONFPROPS"),
              std::vector<std::string>{"grp\"1Y"});
}

TEST_F(DeployGroups, DistributionListsCheckedReadInsertedAndRemoved) {
    for (const std::string &v : groupHostileValues()) insert("JQSRV", "TNODELST", {"n", "M", v, ""});
    // Two nodes carry *LINUX, so the lookup meets that name twice.
    insert("JQSRV", "TNODELST", {"n2", "M", "*LINUX", ""});
    insert("JQSRV", "TNODELST", {"n3", "M", "*LINUX", ""});
    PXJ::Array<PXJ::String> names, found;
    for (const char *name : {"*LINUX", "nosuch", "<&", "]]>"}) names.append(PXJ::String(name));
    // Put in beforehand to show that the call adds to the list instead of replacing it.
    found.append(PXJ::String("*AIX"));
    // One unknown name among known ones is not an error: nosuch is simply absent from the result.
    // The call gives 9 when no name matches, and also for an empty list of names, as checked
    // further down.
    ASSERT_EQ(validateDistributionList(p(), &sql_, nullptr, names, found), 0);
    // Sorted, each once: the list matched twice comes back once; what was there stays.
    ASSERT_EQ(found.getSize(), 4u);
    EXPECT_EQ(found[0].toUTF8(), "*AIX");
    EXPECT_EQ(found[1].toUTF8(), "*LINUX");
    EXPECT_EQ(found[2].toUTF8(), "<&");
    EXPECT_EQ(found[3].toUTF8(), "]]>");
    // One name at a time: the hub's statement, replayed, selects that system's list alone.
    for (const std::string &v : groupHostileValues()) {
        PXJ::Array<PXJ::String> one, got;
        one.append(PXJ::String(v.c_str()));
        ASSERT_EQ(validateDistributionList(p(), &sql_, nullptr, one, got), 0) << v;
        ASSERT_EQ(got.getSize(), 1u) << v;
        EXPECT_EQ(got[0].toUTF8(), v);
        dptest::LoggedStatement last = hub_->logged().back();
        EXPECT_EQ(last.bound, std::vector<std::string>{v});
        EXPECT_EQ(hub_->replay(last), v + "\n") << last.rewritten;
    }
    PXJ::Array<PXJ::String> none, stays;
    none.append(PXJ::String("nosuch"));
    EXPECT_EQ(validateDistributionList(p(), &sql_, nullptr, none, stays), 9);
    PXJ::Array<PXJ::String> empty;
    EXPECT_EQ(validateDistributionList(p(), &sql_, nullptr, empty, stays), 9);

    // A group distributed to hostile systems, by this user and another.
    PXJ::Array<PXJ::String> list;
    // A group distributed nowhere gives 0 and an empty list, unlike validateDistributionList,
    // which answers 9 when it finds nothing.
    EXPECT_EQ(getDistributionList(p(), &sql_, nullptr, "sit'grp", list), 0);
    EXPECT_EQ(list.getSize(), 0u); // distributed nowhere
    for (const std::string &v : groupHostileValues())
        ASSERT_EQ(insertDistributionDetails(p(), &sql_, nullptr, "sit'grp", v.c_str()), 0) << v;
    // Two rows by another user: the first belongs to the group and must be read with the rest, the
    // second differs only in its group and must stay out of the reads and deletes.
    insert("JQSRV", "TOBJACCL", {"Y", "Y", "", "", "", "bob", " ", "bobs", "2010", "", "sit'grp", " ", " ", " ", "5535"});
    insert("JQSRV", "TOBJACCL", {"Y", "Y", "", "", "", "bob", " ", "bobs", "2010", "", "other", " ", " ", " ", "5535"});
    // The columns are joined into one text to compare a whole row at once. In SQLite a single NULL
    // would turn the entire text into NULL, so the match also shows that the unused columns hold
    // empty texts or blanks.
    std::vector<std::string> stored = hub_->rows(
        "JQSRV", "SELECT ACTIVATION||HUB||LOCFLAG||LSTDATE||LSTRELEASE||'/'||LSTUSRPRF||'/'||NETID||'/'||OBJCLASS||"
                 "OBJECTLOCK||'/'||OBJNAME||'/'||PATHNAME||PERCOLATE||SOURCE||ZTBCLASSID FROM TOBJACCL WHERE "
                 "LSTUSRPRF = 'admin' LIMIT 1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], "YY/" + hub_->user() + "/ /2010/sit'grp/   5535");
    ASSERT_EQ(getDistributionList(p(), &sql_, nullptr, "sit'grp", list), 0);
    // Twelve hostile systems and bobs, thirteen in all; the rows come back in the order of
    // insertion.
    ASSERT_EQ(list.getSize(), groupHostileValues().size() + 1);
    std::string all;
    for (size_t i = 0; i < groupHostileValues().size(); ++i) {
        EXPECT_EQ(list[static_cast<unsigned>(i)].toUTF8(), groupHostileValues()[i]);
        all += groupHostileValues()[i] + "\n";
    }
    dptest::LoggedStatement read = hub_->logged().back();
    EXPECT_EQ(read.bound.back(), "sit'grp") << read.rewritten;
    EXPECT_EQ(hub_->replay(read), all + "bobs\n") << read.rewritten;
    // Removed one at a time: only the row of that group and system goes.
    for (const std::string &v : groupHostileValues()) {
        // The loop removes this user's twelve rows and must leave bobs and the other group's row,
        // as the check after it shows.
        ASSERT_EQ(removeDistributionList(p(), &sql_, nullptr, "sit'grp", v.c_str()), 0) << v;
        std::string q;
        for (char ch : v) q += ch == '\'' ? std::string("''") : std::string(1, ch);
        EXPECT_TRUE(hub_->rows("JQSRV", "SELECT 1 FROM TOBJACCL WHERE NODEL = '" + q + "'").empty()) << v;
    }
    EXPECT_EQ(hub_->rows("JQSRV", "SELECT OBJNAME FROM TOBJACCL"), (std::vector<std::string>{"sit'grp", "other"}));
    EXPECT_EQ(removeDistributionList(p(), &sql_, nullptr, "sit'grp", "bobs"), 0);
    EXPECT_EQ(hub_->rows("JQSRV", "SELECT OBJNAME FROM TOBJACCL"), std::vector<std::string>{"other"});
    // The delete's user variable reached the hub as the text "&ZTBUSER".
    std::vector<std::string> received = hub_->statements();
    EXPECT_NE(received.back().find("SYSTEM.PARMA(\"ZTBUSER\",\"&ZTBUSER\",10)"), std::string::npos) << received.back();
}

// The host's own statements run on the hub's tables: the hub's own rows (HUB, product HS)
// and remote servers added beside them.
TEST_F(DeployGroups, HostServicesReadTheHubsTables) {
    // Each server misses or meets a different condition: RS<2> is online and in *ALL_HBX, RS3 is
    // in that list but offline, and RS'4 is online but not in the list. The server names returned
    // below are therefore HUB and RS<2> alone.
    insert("JQSRV", "TNODELST", {"RS<2>", "M", "*ALL_HBX", ""});
    insert("JQSRV", "TNODELST", {"RS3", "M", "*ALL_HBX", ""});
    insert("JQSRV", "INODESTS", {"RS<2>", "HUB", "M", "HS", "06.23.00", "aff&1", "Y", "", ""});
    insert("JQSRV", "INODESTS", {"RS3", "HUB", "M", "HS", "06.22.00", "aff2", "N", "", ""});
    insert("JQSRV", "INODESTS", {"RS'4", "HUB", "M", "HS", "06.22.00", "aff&1", "Y", "", ""});
    hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '06.23.02' WHERE NODE = 'HUB'");
    char *version = nullptr;
    ASSERT_EQ(getHubrexVersion(p(), &sql_, nullptr, &version, 0), 0);
    EXPECT_STREQ(version, "06.23.02");
    delete[] version;
    // The answer follows the version stored for the hub: 9 with 06.23.02 here, 0 once the version
    // is empty.
    EXPECT_EQ(supportsDynamicAffinitySQL(p(), &sql_, nullptr), 9);
    ycx_string_list list{nullptr, 0};
    ASSERT_EQ(getAllHubrexName(p(), &sql_, nullptr, &list), 0);
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.values[0], "HUB");
    EXPECT_STREQ(list.values[1], "RS<2>");
    freeValuesList(&list.values, list.count);
    // Four servers give three texts, because RS<2> and RS'4 share aff&1, which is returned once.
    // RS3 is offline and still contributes aff2, so this lookup does not ask for servers online.
    ASSERT_EQ(getTextfrmPcode(p(), "HS", 0, &list), 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.values[0], "0000000080000000000000000000000000000100000"); // the hub's own
    EXPECT_STREQ(list.values[1], "aff&1");
    EXPECT_STREQ(list.values[2], "aff2");
    EXPECT_EQ(getTextfrmPcode(p(), "XX", 0, &list), 1);
    freeValuesList(&list.values, list.count);
    hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '' WHERE NODE = 'HUB'");
    // An empty version is a success with a null pointer. As version still holds the address
    // released above, the null also proves that the call sets it.
    ASSERT_EQ(getHubrexVersion(p(), &sql_, nullptr, &version, 0), 0);
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(supportsDynamicAffinitySQL(p(), &sql_, nullptr), 0);
    // SetUp leaves INODESTS alone and the hub serves the whole suite, so the version and the added
    // servers are dealt with here.
    hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '01.00.00' WHERE NODE = 'HUB'");
    // Only the servers this test added: the suite's own servers are HS servers too.
    hub_->exec("JQSRV", "DELETE FROM INODESTS WHERE NODE IN ('RS<2>', 'RS3', 'RS''4')");
}

// Statements addressed to remote servers named by hostile values, their literals written by
// the literal writer: the hub routes each to that server's property rows, logs the name byte
// for byte, stores an update there, and the logged statement replays on that server's table.
TEST_F(DeployGroups, AtServersNamedByHostileValues) {
    for (const std::string &v : groupHostileValues()) {
        const std::string server = "AT" + v;
        deploy::SqlStatement q;
        // Server name and value are both written in double quotes by the literal writer, which
        // must escape a quote inside them; ok() is checked before the text is sent.
        q.sql("SELECT ID FROM JQSRV.TAPPLPROPS AT (").literal(server, '"').sql(") WHERE ID = ").literal(v, '"');
        ASSERT_TRUE(q.ok()) << v;
        char *response = nullptr;
        int status = -1;
        ASSERT_EQ(issueSoapRequest(p(), q.str().c_str(), 0, &response, &status), 0) << v;
        int rows = 0;
        char **values = nullptr;
        ASSERT_EQ(parseSoapResponseIntoArray(response, &rows, 1, &values), 0) << response;
        // One row, though the server has two: the one with the added x does not match.
        ASSERT_EQ(rows, 1) << response;
        EXPECT_EQ(std::string(values[0]), v);
        freeValuesList(&values, rows);
        // The response is released with free, while the values parsed out of it go through
        // freeValuesList.
        free(response);
        dptest::LoggedStatement last = hub_->logged().back();
        EXPECT_EQ(last.at, std::vector<std::string>{server}) << last.received;
        EXPECT_EQ(last.bound, std::vector<std::string>{v}) << last.rewritten;
        // Replayed on the file of the addressed server, since each server has property rows of its
        // own.
        EXPECT_EQ(hub_->replay(last, dptest::serverDbFile(server)), v + "\n") << last.rewritten;

        deploy::SqlStatement u;
        // The server's name is written as the new CONFIG, so the stored row itself tells which
        // server the update reached.
        u.sql("UPDATE JQSRV.TAPPLPROPS AT (").literal(server, '"').sql(") SET CONFIG = ").literal(server, '"')
            .sql(" WHERE ID = ").literal(v, '"');
        ASSERT_EQ(issueSoapRequest(p(), u.str().c_str(), 0, &response, &status), 0) << v;
        free(response);
        sqlite3 *db = nullptr;
        // The server's own database file is opened directly and read-only, so the check does not
        // pass through the hub's routing a second time.
        ASSERT_EQ(sqlite3_open_v2((hub_->home() + "/applprops/" + dptest::serverDbFile(server)).c_str(), &db,
                                  SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        // The condition on CONFIG leaves only rows an update has filled. If the row with the added
        // x had been changed too, it would appear here as a second pair.
        sqlite3_prepare_v2(db, "SELECT ID, CONFIG FROM TAPPLPROPS WHERE CONFIG <> '' ORDER BY rowid", -1, &st, nullptr);
        std::vector<std::string> stored;
        // SQLite keeps a column's text only until the next step, so each one is copied, with its
        // byte count, before the loop goes on.
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < 2; ++c)
                stored.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, c)),
                                    static_cast<size_t>(sqlite3_column_bytes(st, c)));
        // The statement is finalized first, because sqlite3_close refuses a connection that still
        // has one open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_EQ(stored, (std::vector<std::string>{v, server})) << v;
    }
}

TEST_F(DeployGroups, FailuresAndTypeTables) {
    char *got = nullptr;
    // A request the buffer cannot hold is not sent.
    std::string huge(YCX_OUTPUT_BUFFER_SIZE, 'g');
    EXPECT_EQ(checkGroupExists(p(), &sql_, nullptr, huge.c_str(), "2021", nullptr, &got), 8);
    EXPECT_STREQ(sql_, "099E@S");
    EXPECT_TRUE(hub_->statements().empty());
    // A statement the hub refuses: a server exception.
    EXPECT_EQ(insertGroupMemberDetails(p(), &sql_, nullptr, "g", "m", "2021", std::string("\x01").c_str()), 8);
    // With the table renamed the lookup fails in the hub and gives 7, not the 9 of a missing
    // group. The old name must be restored, as SetUp and the other tests use TGROUP on the same
    // hub.
    hub_->exec("PXJ", "ALTER TABLE TGROUP RENAME TO TGROUPX");
    EXPECT_EQ(checkGroupExists(p(), &sql_, nullptr, "x", "2021", nullptr, &got), 7);
    hub_->exec("PXJ", "ALTER TABLE TGROUPX RENAME TO TGROUP");
    // No hub: 4.
    std::string closed = "1";
    // Only the copy is pointed at port 1, where no hub is expected to listen, so the shared
    // parameters stay usable. The copy borrows the text of closed, which has to outlive both
    // calls.
    subcmd_soap_request_params away = *p();
    away.port = closed.data();
    EXPECT_EQ(checkGroupExists(&away, &sql_, nullptr, "x", "2021", nullptr, &got), 4);
    EXPECT_EQ(insertConfigDetails(&away, &sql_, nullptr, "g", "i", "c"), 4);
    EXPECT_EQ(got, nullptr);

    char out[DP_GROUP_TEXT_SIZE];
    getGroupTypeName("2010", out);
    EXPECT_STREQ(out, "SITUATION");
    // Names and codes do not map one to one: collection and situation both belong to 2010, and the
    // code alone turns back into SITUATION.
    getGroupTypeCode("collection", out);
    EXPECT_STREQ(out, "2010");
    getMemberTableName("2020", out);
    EXPECT_STREQ(out, "TDPLYBUNDL");
    // An unknown name overwrites the buffer with an empty text, so the earlier TDPLYBUNDL does not
    // linger.
    getGroupTypeCode("nosuch", out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(validGroupCount, 4);
    {
        // The login lasts as long as this object; once the block ends, checkLogin gives 2 instead
        // of 0.
        dptest::HubLogin login;
        EXPECT_EQ(checkLogin(), 0);
    }
    EXPECT_EQ(checkLogin(), 2);
    // The single row carries two columns, and the answer is 9 rather than a value picked from one
    // of them.
    EXPECT_EQ(processResponse("<TABLE><ROW><A>1</A><B>2</B></ROW></TABLE>", &got), 9);
}

} // namespace
} // namespace deploy
