// The hub's dialect of the deployment and option commands over real https: double-quoted
// literals, the hub's LIKE and STRSCAN, $NODENAME(), "&ZTBUSER", AT lists over the hub and remote
// servers (each with its own application-property database), HOSTADDR's <NM> element, the
// fixed-width PRODVER and IDVER, changes for the admin right only (checked with the sqlite3
// program), hostile values byte for byte, and the injected failures of `qvxhub ctl`.
#include "hub_db.h"
#include "hub_query.h"
#include "hub_request.h"
#include "hub_soap.h"
#include "hub_sql.h"
#include "hub_test_helper.h"
#include "scratch_dir.h"
#include "yss.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hub {
namespace {

// A rewritten statement keeps none of its literals: each becomes a numbered parameter and its
// decoded text goes to the value list in order, so "a""b'c" arrives as the value a"b'c under ?1.
// An AT list leaves the text too, and JQSRV.TAPPLPROPS turns into the JQSRV_AT schema with or
// without such a list. That is why a statement that itself spells JQSRV_AT or hub_nodename()
// stands among the entries with no expected text: those names belong to the rewriter.
TEST(HubDialectRewrite, DoubleQuotesNodeNameServerTableAndUser)
{
    const RewriteCase cases[] = {
        {"SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = \"a\"\"b'c\" AND GRPCLASS = \"2020\"",
         "SELECT ID FROM PXJ.TGROUP WHERE GRPNAME = ?1 AND GRPCLASS = ?2", {"a\"b'c", "2020"}},
        {"SELECT $NODENAME(), PRODUCT FROM JQSRV.TAPPLPROPS AT (\"RT1\",\"*HUB\") WHERE GRPID = '5655'",
         "SELECT hub_nodename() , PRODUCT FROM JQSRV_AT.TAPPLPROPS WHERE GRPID = ?1", {"5655"}},
        {"select $nodename() from jqsrv.tapplprops", "select hub_nodename() from JQSRV_AT.tapplprops", {}},
        {"UPDATE JQSRV.TAPPLPROPS AT (\"R\") SET SEEDSTATE='M' WHERE ID = 'HVS'",
         "UPDATE JQSRV_AT.TAPPLPROPS SET SEEDSTATE = ?1 WHERE ID = ?2", {"M", "HVS"}},
        {"INSERT INTO JQSRV.TGROUPI (LSTUSRPRF) VALUES (\"&ZTBUSER\")", "INSERT INTO JQSRV.TGROUPI ( LSTUSRPRF ) VALUES ( ?1 )",
         {"&ZTBUSER"}},
        {"SELECT $NODENAME", nullptr, {}},
        {"SELECT $NODENAME(1)", nullptr, {}},
        {"SELECT $OTHER()", nullptr, {}},
        {"SELECT * FROM JQSRV_AT.TAPPLPROPS", nullptr, {}},
        {"SELECT hub_nodename()", nullptr, {}},
        {"SELECT \"a", nullptr, {}},
    };
    expectRewrites(cases);
    // The statement holds six literals, but two go to the AT list and the two inside SYSTEM.PARMA
    // are not bound, so just the comparisons on LSTUSRPRF and NODEL leave a value.
    RewrittenSql out;
    std::string reason;
    ASSERT_TRUE(rewriteStatement("DELETE FROM JQSRV.TOBJACCL AT (\"a\"\"1\", '*HUB') WHERE SYSTEM.PARMA(\"ZTBUSER\",\"&ZTBUSER\",10)"
                                 " AND LSTUSRPRF = \"&ZTBUSER\" AND NODEL = '&ZTBUSERx'",
                                 out, reason))
        << reason;
    // The doubled quote is undone here as in a bound literal: "a""1" names the server a"1. The
    // *HUB entry stays as written, since the rewriter does not resolve server names.
    EXPECT_EQ(out.at, (std::vector<std::string>{"a\"1", "*HUB"}));
    ASSERT_EQ(out.values.size(), 2u);
    EXPECT_TRUE(out.values[0].user);
    EXPECT_FALSE(out.values[1].user) << "only the whole literal stands for the user";
    EXPECT_FALSE(out.remoteCommand);
    // Reading CLACTRMT is what marks a statement as a remote command; the DELETE above, on another
    // table with an AT list, leaves the mark unset.
    ASSERT_TRUE(rewriteStatement("SELECT RESULT FROM JQSRV.CLACTRMT AT ('X') WHERE ORIGINNODE = 'n'", out, reason));
    EXPECT_TRUE(out.remoteCommand);
}

// Letters, digits, '_', '.' and '-' stay as they are, other characters become %XX with the byte in
// hexadecimal. A dot or underscore in first place is encoded as well: "../a/b" gives %2E for its
// first dot, keeps the second, and gives %2F for each slash, so the name stays one path component
// inside applprops.
TEST(HubDialectRewrite, ServerDatabasesAreNamedWithoutPathCharacters)
{
    // The empty server name stands for the hub itself and takes the file _hub.db. A server really
    // called _hub gets %5Fhub.db, so the two can never share a file.
    EXPECT_EQ(serverDbFile("/h", ""), "/h/applprops/_hub.db");
    EXPECT_EQ(serverDbFile("/h", "RT_1.x-y"), "/h/applprops/RT_1.x-y.db");
    EXPECT_EQ(serverDbFile("/h", "../a/b"), "/h/applprops/%2E.%2Fa%2Fb.db");
    EXPECT_EQ(serverDbFile("/h", "_hub"), "/h/applprops/%5Fhub.db");
    EXPECT_EQ(serverDbFile("/h", "a b'\n"), "/h/applprops/a%20b%27%0A.db");
}

TEST(HubDialectDb, OlderDatabasesGainTheNewColumnsAndTables)
{
    const testsupport::ScratchDir scratch("/tmp/hubdialectdb-");
    std::string dir = scratch.path();
    // The table is made by the sqlite3 program without the columns RESERVED and HOSTADDR and with
    // one row in it, so that opening the database has to add columns to a table already in use and
    // keep its row.
    ASSERT_EQ(std::system(("sqlite3 " + dir + "/jqsrv.db \"CREATE TABLE INODESTS (NODE TEXT PRIMARY KEY, THRUNODE TEXT NOT NULL"
                           " DEFAULT '', NODETYPE TEXT NOT NULL DEFAULT '', PRODUCT TEXT NOT NULL DEFAULT '', VERSION TEXT NOT"
                           " NULL DEFAULT '', AFFINITIES TEXT NOT NULL DEFAULT '', JQONLINE TEXT NOT NULL DEFAULT 'N');"
                           " INSERT INTO INODESTS (NODE) VALUES ('old');\"")
                              .c_str()),
              0);
    {
        // The inner block ends the life of this object before the sqlite3 program reads the files,
        // so what is checked below is what stayed on disk.
        HubDb db(dir);
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(db.ownStatus("HUB", ""));
    }
    // quote() prints '' for an empty text and NULL for a null, so the added columns are seen to
    // hold empty text in the old row too. The programs are chained with &&: if one fails, the
    // output of the later ones is missing and the comparison fails.
    FILE *p = popen(("sqlite3 " + dir + "/jqsrv.db \"SELECT NODE, quote(RESERVED), quote(HOSTADDR) FROM INODESTS ORDER BY NODE;"
                     " SELECT count(*) FROM TSYSINFO WHERE NAME = 'System Type'\" && sqlite3 " + dir +
                     "/pxj.db .tables && sqlite3 " + dir + "/applprops/_hub.db .tables")
                        .c_str(),
                    "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    // HUB sorts before old because upper case letters come first in byte order. The blanks between
    // the table names are the column layout of the .tables command and are part of the comparison.
    EXPECT_EQ(out, "HUB|''|''\nold|''|''\n1\nPXJDPLY     PXJNOX      TDPLYBUNDL  TGROUPI   \nPXJDYST     PXJSCRIPT   TGROUP    \n"
                   "TAPPLPROPS\n");
}

// One hub with two online remote servers and one offline, over https.
class HubDialect : public ::testing::Test {
protected:
    // The tests of the suite share one hub, its databases and its server, built here once. Rows
    // are seeded before the server starts, and the tokens and the address are made last, when the
    // port is known. A test that changes rows which another test reads has to put them back,
    // because many expectations are whole tables or row counts.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/hubdialect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = new std::string(tmpl);
        db_ = new HubDb(*dir_);
        ASSERT_TRUE(db_->ok()) << db_->error();
        ASSERT_TRUE(db_->ownRows("HUB", ""));
        // ada holds the admin right and bob does not; apart from that both can log in and
        // transfer. The tests on rights rest on this one difference.
        ASSERT_TRUE(db_->addUser("ada", "pw-ada", "transfer,admin", 10));
        ASSERT_TRUE(db_->addUser("bob", "pw-bob", "transfer", 10));
        // The temporary stream is destroyed at the end of its statement, which writes out and
        // closes the file before its path is returned. The lambda needs no capture because dir_ is
        // a static member.
        auto file = [](const std::string &name, const std::string &text) {
            std::ofstream(*dir_ + "/" + name) << text;
            return *dir_ + "/" + name;
        };
        // The rows are chosen so that a wrong reading gives another answer. RTOFF is a server that
        // is not online, and notsrv is online but not of type M, so neither can serve an AT list.
        // HGRP_1 and HGRP_ tell a plain '_' from a wildcard, and agent2's address has a second end
        // tag after its <NM> element. RT2's version 06.23.01 is the only one of the online HS
        // nodes strictly between 06.22.99 and 06.30.00.
        ASSERT_TRUE(db_->seed(file(
            "seed.sql",
            "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, JQONLINE) VALUES"
            " ('RT1', 'HUB', 'M', 'HS', '06.30.00', 'Y'), ('RT2', 'HUB', 'M', 'HS', '06.23.01', 'Y'),"
            " ('RTOFF', 'HUB', 'M', 'HS', '06.30.00', 'N'), ('notsrv', 'RT1', 'V', 'LZ', '06.30.00', 'Y'),"
            " ('R%T?#1', 'HUB', 'M', 'HS', '', 'Y');"
            "INSERT INTO INODESTS (NODE, THRUNODE, PRODUCT, VERSION, JQONLINE, RESERVED, HOSTADDR) VALUES"
            " ('agent1', 'RT1', 'LZ', '06.23.02', 'Y', 'A=00:ls3266;C=06.23.02.00', 'ip.pipe:#127.0.0.1[1918]<NM>host1</NM>'),"
            " ('agent2', 'RT1', 'LZ', '06.23.02', 'N', '', 'ip.pipe:#127.0.0.2[1918]<NM>a&<b</NM>x</NM>');"
            "INSERT INTO TGROUP (ID, GRPNAME, GRPCLASS) VALUES ('HGRP_1', 'Sit1', '2010'), ('HGRP_', 'exact', '2010'),"
            " ('SITG', 'Sit1', '2010');"
            "INSERT INTO PXJ.TGROUP (ID, GRPNAME, GRPCLASS) VALUES ('D1', 'deploy1', '2021');")));
        ASSERT_TRUE(db_->ownStatus("HUB", ""));
        // The hub, RT1 and RT2 get the same row with different states, ME, SE and OK, so the state
        // in an answer tells which database it was read from.
        ASSERT_TRUE(db_->seedServer("", file("hub-props.sql", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, PRODVER, ID, STATE)"
                                                              " VALUES ('5655', 'LZ', '06.30.00', 'HVS', 'ME');")));
        ASSERT_TRUE(db_->seedServer("RT1", file("rt1.sql", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, PRODVER, ID, STATE)"
                                                           " VALUES ('5655', 'LZ', '06.30.00', 'HVS', 'SE');")));
        // The second row gives neither PRODVER nor IDVER and so carries their default blanks,
        // which the width checks look for later. The file rt2.sql stays in the directory and is
        // used again to restore this database.
        ASSERT_TRUE(db_->seedServer("RT2", file("rt2.sql", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, PRODVER, ID, STATE)"
                                                           " VALUES ('5655', 'LZ', '06.30.00', 'HVS', 'OK');"
                                                           "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG)"
                                                           " VALUES ('5530', '*', 'SEEDDIST', 'x');")));
        // A server whose name its database file spells with %XX (and URIs read specially).
        ASSERT_TRUE(db_->seedServer("R%T?#1", file("rt3.sql", "INSERT INTO TAPPLPROPS (GRPID, STATE) VALUES ('5655', 'QS');")));
        SoapSettings s;
        s.home = *dir_;
        s.hubName = "HUB";
        server_ = new SoapServer(*db_, s);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        long long expires = 0;
        // The tests log in with tokens in place of passwords: ask() puts them into the password
        // element of the request.
        adaToken_ = new std::string(db_->issueToken("ada", 600, &expires));
        bobToken_ = new std::string(db_->issueToken("bob", 600, &expires));
        url_ = new std::string("https://127.0.0.1:" + std::to_string(server_->port()) + "/hbx/soap");
        // The requests are sent from this same process, so setting the variable here, before the
        // first of them, is enough to point the client at the certificate authority of the hub's
        // own server.
        setenv("YSS_CA_FILE", server_->tls().caFile.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // The mirror mode and the injected failure are set through free functions and not through
        // the server object, so they are cleared apart from it. Failures are counted from 1 for
        // the next statement, so 0 picks none.
        soapMirror(false);
        soapFail(0, SoapFailure::Fault);
        // The server was built on *db_, so it is deleted before the database. The directory goes
        // after both, and its name is freed only after it has been used for the removal.
        delete server_;
        delete db_;
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete url_;
        delete adaToken_;
        delete bobToken_;
    }

    // The answer to a statement written as the clients write it into the request (an XML
    // fragment: entities, CDATA), and the request's status.
    static std::string ask(const std::string &sqlXml, const std::string &user = "ada", uint32_t *status = nullptr)
    {
        // The statement is put in as it comes, with no escaping, so the caller must already have
        // written entities or CDATA. A user other than ada is given bob's token, which makes these
        // two the only names that can be used here.
        std::string body = "<ZV_Get><userid>" + user + "</userid><password>" + (user == "ada" ? *adaToken_ : *bobToken_) +
                           "</password><table>JQSRV.TAPPLPROPS</table><sql>" + sqlXml + "</sql></ZV_Get>";
        char *resp = nullptr;
        int32_t len = 0;
        // The answer comes back in memory that the caller has to free, and the pointer stays null
        // when there is none; free accepts that too.
        uint32_t st = YSS1_SoapRequest(url_->c_str(), body.data(), static_cast<int32_t>(body.size()), &resp, &len, 256);
        // A caller that passes a status pointer judges the status itself, as the tests with broken
        // or closed answers do. For the others a status other than 0 fails the test, which then
        // goes on with whatever text arrived.
        if (status) *status = st;
        else EXPECT_EQ(st, 0u) << sqlXml;
        std::string out = resp ? std::string(resp, static_cast<size_t>(len)) : "";
        std::free(resp);
        return out;
    }
    // The <TABLE> of an answer, or "fault: reason".
    static std::string table(const std::string &answer)
    {
        // A fault is looked for first, so that it is reported with its reason and not as a broken
        // answer. The 13 is the length of <faultstring>, which leaves just the text between the
        // tags; that text is still escaped as XML.
        size_t a = answer.find("<faultstring>");
        if (a != std::string::npos) return "fault: " + answer.substr(a + 13, answer.find("</faultstring>") - a - 13);
        a = answer.find("<TABLE>");
        size_t b = answer.find("</TABLE>");
        // The 8 is the length of </TABLE>, so the end tag is included. An answer that lacks either
        // tag is returned whole behind "broken: ", which no expected table can equal.
        return a == std::string::npos || b == std::string::npos ? "broken: " + answer : answer.substr(a, b + 8 - a);
    }
    // What the sqlite3 program prints for a query on one of the hub's databases.
    static std::string sqlite(const std::string &file, const std::string &query)
    {
        // The file name stands in single quotes for the shell and the query in double quotes, so a
        // query must not contain a double quote, a dollar sign or a backquote. The program opens
        // the file read-only, and its error messages are joined to the output, so a failed query
        // shows up as a mismatch.
        std::string cmd = "sqlite3 -readonly '" + *dir_ + "/" + file + "' \"" + query + "\" 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    }
    // Every table of every database of the hub, as sqlite3 dumps them.
    static std::string dumpAll()
    {
        // The dumps of these five files are joined into one text. Equal texts before and after a
        // group of statements show that neither a row nor a table definition in them changed.
        std::string out;
        for (const char *f : {"jqsrv.db", "pxj.db", "applprops/_hub.db", "applprops/RT1.db", "applprops/RT2.db"})
            out += sqlite(f, ".dump");
        return out;
    }

    // These are plain pointers, filled by the set-up and freed by the tear-down, so no object is
    // built before main or destroyed after it.
    static std::string *dir_, *url_, *adaToken_, *bobToken_;
    static HubDb *db_;
    static SoapServer *server_;
};

std::string *HubDialect::dir_, *HubDialect::url_, *HubDialect::adaToken_, *HubDialect::bobToken_;
HubDb *HubDialect::db_;
SoapServer *HubDialect::server_;

// A null table asks only for an answer with at least one row. It serves the System Type query,
// whose value depends on the machine the test runs on.
struct DialectAnswerCase {
    const char *sqlXml;
    const char *table; // the whole <TABLE>, or "fault: " and the start of the reason
};

TEST_F(HubDialect, StatementsAndTheirAnswers)
{
    const std::string blanks8(8, ' '), blanks16(16, ' ');
    // Two cases worked through: LIKE 'HGRP_' finds the row HGRP_ and not HGRP_1, as '_' is an
    // ordinary character. LIKE '*HGRP_*' together with GRPNAME "Sit1" finds HGRP_1 alone, because
    // HGRP_ has the name exact and SITG lacks the text. STRSCAN gives 0 where the text does not
    // occur, which leaves SITG. In the AT lists one unknown name refuses the whole statement, even
    // after a valid server such as RT1.
    const DialectAnswerCase cases[] = {
        // AT lists: each server in order, rows concatenated; *HUB in any case is the hub.
        {"SELECT $NODENAME(), PRODUCT, STATE FROM JQSRV.TAPPLPROPS AT (\"*HUB\",\"RT1\",\"RT2\") WHERE GRPID = '5655'",
         "<TABLE><ROW><$NODENAME>HUB</$NODENAME><PRODUCT>LZ</PRODUCT><STATE>ME</STATE></ROW>"
         "<ROW><$NODENAME>RT1</$NODENAME><PRODUCT>LZ</PRODUCT><STATE>SE</STATE></ROW>"
         "<ROW><$NODENAME>RT2</$NODENAME><PRODUCT>LZ</PRODUCT><STATE>OK</STATE></ROW></TABLE>"},
        {"SELECT $NODENAME(), STATE FROM JQSRV.TAPPLPROPS AT (\"RT2\", \"*hub\") WHERE GRPID = '5655'",
         "<TABLE><ROW><$NODENAME>RT2</$NODENAME><STATE>OK</STATE></ROW>"
         "<ROW><$NODENAME>HUB</$NODENAME><STATE>ME</STATE></ROW></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5655'", "<TABLE><ROW><STATE>ME</STATE></ROW></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT ('HUB') WHERE GRPID = '5655'", "<TABLE><ROW><STATE>ME</STATE></ROW></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5655' AND (STATE = 'ME' OR STATE = 'SE')",
         "<TABLE><ROW><STATE>SE</STATE></ROW></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RT2\") WHERE GRPID = '5655' AND (STATE = 'ME' OR STATE = 'SE')",
         "<TABLE></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RTOFF\")", "fault: the monitoring server RTOFF is offline"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RT1\", \"nope\")", "fault: no monitoring server nope"},
        {"SELECT $NODENAME(), STATE FROM JQSRV.TAPPLPROPS AT (\"R%T?#1\")",
         "<TABLE><ROW><$NODENAME>R%T?#1</$NODENAME><STATE>QS</STATE></ROW></TABLE>"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"notsrv\")", "fault: no monitoring server notsrv"},
        {"SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"rt1\")", "fault: no monitoring server rt1"},
        // HOSTADDR's first <NM> element is markup; the rest text.
        {"SELECT NODE, HOSTADDR, RESERVED FROM JQSRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;host1&lt;/NM&gt;*'"
         " AND (PRODUCT = 'LZ' OR PRODUCT = 'LX')",
         "<TABLE><ROW><NODE>agent1</NODE><HOSTADDR>ip.pipe:#127.0.0.1[1918]<NM>host1</NM></HOSTADDR>"
         "<RESERVED>A=00:ls3266;C=06.23.02.00</RESERVED></ROW></TABLE>"},
        {"SELECT HOSTADDR FROM JQSRV.INODESTS WHERE NODE = 'agent2'",
         "<TABLE><ROW><HOSTADDR>ip.pipe:#127.0.0.2[1918]<NM>a&amp;&lt;b</NM>x&lt;/NM&gt;</HOSTADDR></ROW></TABLE>"},
        {"SELECT HOSTADDR AS H FROM JQSRV.INODESTS WHERE NODE = 'agent1'",
         "<TABLE><ROW><H>ip.pipe:#127.0.0.1[1918]&lt;NM&gt;host1&lt;/NM&gt;</H></ROW></TABLE>"},
        // The hub's LIKE: '*' its only wildcard, letter case kept; STRSCAN.
        {"SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = \"Sit1\" AND GRPCLASS = \"2010\" AND TGROUP.ID LIKE 'HGRP_'",
         "<TABLE></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE GRPCLASS = \"2010\" AND TGROUP.ID LIKE 'HGRP_'",
         "<TABLE><ROW><ID>HGRP_</ID></ROW></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = \"Sit1\" AND GRPCLASS = \"2010\" AND TGROUP.ID LIKE '*HGRP_*'",
         "<TABLE><ROW><ID>HGRP_1</ID></ROW></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE GRPNAME = \"Sit1\" AND GRPCLASS = \"2010\" AND STRSCAN(TGROUP.ID,'HGRP_') = 0",
         "<TABLE><ROW><ID>SITG</ID></ROW></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE ID LIKE 'hgrp*' OR ID LIKE 'HGRP%' OR ID LIKE 'SIT_' OR ID NOT LIKE '*'",
         "<TABLE></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE ID LIKE 'S*G' AND ID LIKE '*' AND ID LIKE 'SITG' AND ID LIKE '**I*T**'",
         "<TABLE><ROW><ID>SITG</ID></ROW></TABLE>"},
        {"SELECT ID FROM JQSRV.TGROUP WHERE ID LIKE 'S*' ESCAPE '!'", "fault: statement failed: LIKE takes no ESCAPE"},
        // The body's XML decoded once: entities, CDATA, then the dialect's literals.
        {"SELECT NODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION &gt; '06.22.99'"
         " AND VERSION &lt; '06.30.00'",
         "<TABLE><ROW><NODE>RT2</NODE></ROW></TABLE>"},
        {"<![CDATA[SELECT \"a&amp;b\"\"\" AS V, 'c''&lt;' AS W]]>",
         "<TABLE><ROW><V>a&amp;amp;b&quot;</V><W>c&apos;&amp;lt;</W></ROW></TABLE>"},
        {"SELECT \"&amp;lt;\" AS V", "<TABLE><ROW><V>&amp;lt;</V></ROW></TABLE>"},
        {"SELECT \"&amp;ZTBUSER\" AS U, '&amp;ZTBUSER ' AS V", "<TABLE><ROW><U>ada</U><V>&amp;ZTBUSER </V></ROW></TABLE>"},
        {"SELECT VALUE FROM JQSRV.TSYSINFO WHERE NAME='System Type' AND VALUE LIKE 'Linux *'", nullptr},
        {"SELECT ID, GRPNAME FROM PXJ.TGROUP WHERE GRPCLASS = \"2021\"",
         "<TABLE><ROW><ID>D1</ID><GRPNAME>deploy1</GRPNAME></ROW></TABLE>"},
    };
    for (const DialectAnswerCase &c : cases) {
        std::string got = table(ask(c.sqlXml));
        if (c.table == nullptr) {
            EXPECT_EQ(got.find("<TABLE><ROW>"), 0u) << c.sqlXml << "\n" << got;
        } else if (std::strncmp(c.table, "fault: ", 7) == 0) {
            // rfind with start 0 can match only at the beginning, so this tests for a prefix: the
            // expected text need not contain the whole reason.
            EXPECT_EQ(got.rfind(c.table, 0), 0u) << c.sqlXml << "\n" << got;
        } else {
            EXPECT_EQ(got, c.table) << c.sqlXml;
        }
    }
    // PRODVER and IDVER: 8 and 16 blanks unless given, answered at their width.
    EXPECT_EQ(table(ask("SELECT PRODVER, IDVER, CONFIG FROM JQSRV.TAPPLPROPS AT (\"RT2\") WHERE GRPID = '5530'"
                        " AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '")),
              "<TABLE><ROW><PRODVER>" + blanks8 + "</PRODVER><IDVER>" + blanks16 + "</IDVER><CONFIG>x</CONFIG></ROW></TABLE>");
    // Reading needs no right beyond the login.
    EXPECT_EQ(table(ask(cases[0].sqlXml, "bob")), cases[0].table);
    // The statement log: the decoded text, the servers and each run.
    std::ifstream in(*dir_ + "/statements.jsonl");
    // The log is read while the server is still running, so the lines of the statements answered
    // above must already be in the file.
    std::stringstream log;
    log << in.rdbuf();
    // Each server's run is logged with its own row count, and the last outcome is their sum: 1 + 1
    // + 1 gives rows 3. The empty parma object belongs to a statement without SYSTEM.PARMA terms.
    EXPECT_NE(log.str().find("\"at\":[\"*HUB\",\"RT1\",\"RT2\"],\"parma\":{},\"runs\":[{\"server\":\"HUB\",\"outcome\":\"rows 1\"},"
                             "{\"server\":\"RT1\",\"outcome\":\"rows 1\"},{\"server\":\"RT2\",\"outcome\":\"rows 1\"}],"
                             "\"outcome\":\"rows 3\""),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("VERSION > '06.22.99' AND VERSION < '06.30.00'"), std::string::npos);
    // The literal that is exactly &ZTBUSER is bound as the user's name; the one with a trailing
    // blank is bound as it was written.
    EXPECT_NE(log.str().find("\"bound\":[\"ada\",\"&ZTBUSER \"]"), std::string::npos);
}

TEST_F(HubDialect, ChangesNeedTheAdminRightAndStayInTheirTables)
{
    // Inside CDATA the ampersand of &ZTBUSER can stand as it is. The same text is sent first by
    // bob, who is refused, and later by ada, so the right alone makes the difference.
    const std::string insert = "<![CDATA[INSERT INTO JQSRV.TOBJACCL (ACTIVATION, HUB, LOCFLAG, LSTDATE, LSTRELEASE, LSTUSRPRF,"
                               " NETID, NODEL, OBJCLASS, OBJECTLOCK, OBJNAME, PATHNAME, PERCOLATE, SOURCE, ZTBCLASSID) VALUES"
                               " (\"Y\", \"Y\", \"\", \"\", \"\", \"&ZTBUSER\", \" \", \"*LINUX\", \"2010\", \"\", \"sitgrp\","
                               " \" \", \" \", \" \", \"5535\")]]>";
    // This dump is compared again after both groups of refused statements, so it covers bob's
    // attempts as well as ada's.
    std::string before = dumpAll();
    EXPECT_EQ(table(ask(insert, "bob")), "fault: changing JQSRV.TOBJACCL takes the admin right");
    const char *const refused[] = {
        "UPDATE JQSRV.TAPPLPROPS AT (\"RT1\") SET SEEDSTATE = 'M'",
        "DELETE FROM PXJ.TGROUP",
        "INSERT INTO JQSRV.TCONFPROPS (GRPID, ID, CONFIG, ZTBDUP) VALUES (\"g\", \"i\", \"c\", \"Y\")",
    };
    for (const char *sql : refused) EXPECT_EQ(table(ask(sql, "bob")).rfind("fault: changing ", 0), 0u) << sql;
    // Not even the admin right changes other tables, other schemas or the schema itself.
    const char *const never[] = {
        "INSERT INTO JQSRV.TNODELST (NODE, NODELIST) VALUES ('x', 'y')",
        "UPDATE JQSRV.INODESTS SET JQONLINE = 'N'",
        "DELETE FROM JQSRV.TGROUP",
        "DELETE FROM JQSRV.TSYSINFO",
        "INSERT INTO main.TOBJACCL (NODEL) VALUES ('x')",
        "CREATE TABLE PXJ.EVIL (A)",
        "DROP TABLE JQSRV.TOBJACCL",
        "ALTER TABLE PXJ.TGROUP ADD COLUMN X",
        "CREATE INDEX PXJ.I ON TGROUP (ID)",
        "PRAGMA PXJ.journal_mode = DELETE",
        "ATTACH DATABASE '/tmp/hubdialect-evil.db' AS EVIL",
        "DETACH DATABASE PXJ",
        "VACUUM",
        "BEGIN",
        "REPLACE INTO JQSRV.HUBUSERS (NAME, SALT, HASH) VALUES ('x', 'y', 'z')",
        "UPDATE JQSRV_AT.TAPPLPROPS SET STATE = 'x'",
        "INSERT INTO JQSRV.TOBJACCL (NODEL) SELECT NAME FROM JQSRV.HUBUSERS",
        "INSERT INTO JQSRV.TAPPLPROPS (PRODVER) VALUES ('123456789')",
        "INSERT INTO JQSRV.TAPPLPROPS (IDVER) VALUES ('12345678901234567')",
        "DELETE FROM JQSRV.TAPPLPROPS AT (\"RT1\", \"RTOFF\")",
    };
    // These run as ada, so the refusals do not come from a lack of the admin right. Two of them
    // are too wide for their columns, with 9 characters for PRODVER's 8 and 17 for IDVER's 16. In
    // the last one the offline RTOFF stops the whole statement, so RT1 must not lose its rows
    // either; the dump comparison below shows that.
    for (const char *sql : never) EXPECT_EQ(table(ask(sql)).rfind("fault: ", 0), 0u) << sql;
    EXPECT_EQ(dumpAll(), before);
    // An ATTACH that had been carried out could leave a new file at this path, and the dumps would
    // not show it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/hubdialect-evil.db"));

    // The admin's changes, "&ZTBUSER" bound as the user.
    EXPECT_EQ(table(ask(insert)), "<TABLE></TABLE>");
    // quote() makes the single blank in NETID visible, so it is seen to be stored and not trimmed
    // to an empty text.
    EXPECT_EQ(sqlite("jqsrv.db", "SELECT LSTUSRPRF, NODEL, OBJNAME, quote(NETID) FROM TOBJACCL"), "ada|*LINUX|sitgrp|' '\n");
    // This statement is written outside CDATA, so the ampersand of &ZTBUSER has to be an entity
    // here.
    EXPECT_EQ(table(ask("DELETE FROM JQSRV.TOBJACCL WHERE SYSTEM.PARMA(\"ZTBCLASSID\",\"5535\",4) AND OBJCLASS = \"2010\""
                        " AND OBJNAME = \"sitgrp\" AND NODEL = \"*LINUX\" AND SYSTEM.PARMA(\"ZTBUSER\",\"&amp;ZTBUSER\",10)")),
              "<TABLE></TABLE>");
    EXPECT_EQ(sqlite("jqsrv.db", "SELECT count(*) FROM TOBJACCL"), "0\n");
    // One server's properties change; the others' stay.
    EXPECT_EQ(table(ask("UPDATE JQSRV.TAPPLPROPS AT (\"RT1\") SET SEEDSTATE='M' WHERE GRPID = '5655' AND PRODUCT = 'LZ'"
                        " AND PRODVER = '06.30.00' AND IDVER = '' AND ID = 'HVS'")),
              "<TABLE></TABLE>");
    // The update gave IDVER as '' and still found the row, which holds 16 blanks: the column
    // compares without trailing blanks.
    EXPECT_EQ(sqlite("applprops/RT1.db", "SELECT SEEDSTATE FROM TAPPLPROPS"), "M\n");
    // One row with an empty SEEDSTATE prints as a bare newline, while no row would print nothing,
    // so this also shows that the row is still there. The condition on GRPID leaves out RT2's
    // second seeded row.
    EXPECT_EQ(sqlite("applprops/RT2.db", "SELECT SEEDSTATE FROM TAPPLPROPS WHERE GRPID = '5655'"), "\n");
    EXPECT_EQ(sqlite("applprops/_hub.db", "SELECT SEEDSTATE FROM TAPPLPROPS"), "\n");
    // An option row without PRODVER and IDVER, at the hub; then found by its blanks and gone.
    EXPECT_EQ(table(ask("INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '*A', 'INSTALL', 'a=1')")),
              "<TABLE></TABLE>");
    // quote() shows the defaults at their full width, 8 blanks for PRODVER and 16 for IDVER.
    EXPECT_EQ(sqlite("applprops/_hub.db", "SELECT quote(PRODVER), quote(IDVER) FROM TAPPLPROPS WHERE ID = 'INSTALL'"),
              "'        '|'                '\n");
    EXPECT_EQ(table(ask("UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'a=2' WHERE GRPID = '5530' AND PRODUCT = '*A'"
                        " AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '")),
              "<TABLE></TABLE>");
    EXPECT_EQ(sqlite("applprops/_hub.db", "SELECT CONFIG FROM TAPPLPROPS WHERE ID = 'INSTALL'"), "a=2\n");
    EXPECT_EQ(table(ask("DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '*A' AND ID = 'INSTALL'"
                        " AND IDVER = '                ' AND PRODVER = '        '")),
              "<TABLE></TABLE>");
    // The one row left is the HVS row from the set-up, so the hub's own database is back to its
    // seeded content.
    EXPECT_EQ(sqlite("applprops/_hub.db", "SELECT count(*) FROM TAPPLPROPS"), "1\n");
}

// A value written as the deployment commands' literal writer does: the enclosing quote doubled,
// '&', '<', '>' as entities outside CDATA, "]]>" split inside it.
std::string dialectLiteral(const std::string &v, char quote, bool cdata)
{
    // As an example, o'brien between single quotes becomes 'o''brien', and between double quotes
    // it stays as it is. Only the enclosing quote is doubled; the other one needs no care in the
    // dialect or in XML text.
    std::string out(1, quote);
    for (char c : v) {
        if (c == quote) out += std::string(2, c);
        else if (!cdata && c == '&') out += "&amp;";
        else if (!cdata && c == '<') out += "&lt;";
        else if (!cdata && c == '>') out += "&gt;";
        else out += c;
    }
    out += quote;
    // A "]]>" would end the section early, so it is split over two: end]]>more becomes
    // end]]]]><![CDATA[>more, which decodes to the same text. The search goes on 15 characters
    // further, the length of the replacement, because the replacement itself contains "]]>" and a
    // search from the same place would never finish.
    if (cdata)
        for (size_t at = out.find("]]>"); at != std::string::npos; at = out.find("]]>", at + 15)) out.replace(at, 3, "]]]]><![CDATA[>");
    return out;
}

TEST_F(HubDialect, HostileValuesAreStoredAndFoundByteForByte)
{
    // The values contain what is special to one of the layers they pass: quotes for the dialect,
    // '*', '%' and '_' for LIKE, entities and section ends for XML, and '&ZTBUSER;', which is not
    // the user literal and must be stored as plain text. "&apos;" must not turn into a quote,
    // which would happen if the body were decoded twice.
    const std::string hostile[] = {
        "o'brien", "say \"hi\"", "a;b", "*", "50%", "x_y", "line\nbreak", "&apos;", "end]]>more", "<&", "a@b@c", "Grüße ✓",
        "' OR '1'='1", "\" OR \"\"=\"", "&ZTBUSER;", "]]]]>",
    };
    // This is a connection of the test's own, opened read-only, so the stored bytes can be
    // compared without passing through the hub's rewriting or escaping.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((*dir_ + "/pxj.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (size_t i = 0; i < sizeof hostile / sizeof hostile[0]; ++i) {
        const std::string &v = hostile[i];
        // Each value gets its own ID, H0, H1 and so on, so the query below finds its row without
        // having to use the value itself.
        std::string id = "H" + std::to_string(i);
        // The value goes in twice, in double quotes as OBJNAME and in single quotes as TABLENAME,
        // so that both forms of literal are tried with every value.
        std::string ins = "<![CDATA[INSERT INTO PXJ.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME) VALUES (" +
                          dialectLiteral(id, '"', true) + ", \"2021\", " + dialectLiteral(v, '"', true) + ", \"2023\", " +
                          "\"&ZTBUSER\", " + dialectLiteral(v, '\'', true) + ")]]>";
        ASSERT_EQ(table(ask(ins)), "<TABLE></TABLE>") << v;
        // Found again by the member look-up, literals in both quotes written outside CDATA.
        std::string look = "SELECT TABLENAME FROM PXJ.TGROUPI WHERE ID = " + dialectLiteral(id, '"', false) +
                           " AND GRPCLASS = \"2021\" AND OBJNAME = " + dialectLiteral(v, '"', false) +
                           " AND TABLENAME = " + dialectLiteral(v, '\'', false);
        EXPECT_EQ(table(ask(look)), "<TABLE><ROW><TABLENAME>" + xmlEscape(v) + "</TABLENAME></ROW></TABLE>") << v;
        sqlite3_stmt *q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT OBJNAME, TABLENAME, LSTUSRPRF FROM TGROUPI WHERE ID = ?", -1, &q, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << v;
        // The text is built with the length SQLite reports for the column and not up to a first
        // zero byte, so the comparison covers all stored bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)), sqlite3_column_bytes(q, 0)), v);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 1)), sqlite3_column_bytes(q, 1)), v);
        EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(q, 2)), "ada");
        // The statement has to be finalized in each round: sqlite3_close refuses to close a
        // connection that still has open statements.
        sqlite3_finalize(q);
    }
    sqlite3_close(raw);
    // As AT server names they are no server, and change nothing.
    std::string before = dumpAll();
    // The value "*" is among these names: in an AT list it stands neither for all servers nor for
    // the hub, and is refused like the others. The reason quotes the name, and table() leaves it
    // escaped, so the expectation is escaped as well.
    for (const std::string &v : hostile)
        EXPECT_EQ(table(ask("DELETE FROM JQSRV.TAPPLPROPS AT (" + dialectLiteral(v, '"', false) + ")")),
                  "fault: no monitoring server " + xmlEscape(v))
            << v;
    EXPECT_EQ(dumpAll(), before);
}

TEST(HubDialectXml, WhatXmlCannotCarryIsFoundAndWrittenAsTheReplacementCharacter)
{
    // uncarried is the offset of the first byte that XML cannot hold, or npos when there is none.
    // The replacement is made for each byte and not for each character: the three bytes of the
    // surrogate give three U+FFFD, and the first of them is at offset 9, after the nine letters. A
    // carriage return can be carried but is written as &#13;, since a parser would read a bare one
    // as a newline. Text with a zero byte needs its length given, here 5.
    const struct {
        std::string text;
        size_t uncarried;
        std::string escaped;
    } cases[] = {
        {"plain <&>\"'", std::string::npos, "plain &lt;&amp;&gt;&quot;&apos;"},
        {"tab\tline\ncr\r", std::string::npos, "tab\tline\ncr&#13;"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80", std::string::npos, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"a\x01" "b", 1, "a\xEF\xBF\xBD" "b"},
        {std::string("nul\0x", 5), 3, "nul\xEF\xBF\xBDx"},
        {"del\x7F", std::string::npos, "del\x7F"},
        {"bad\xFF", 3, "bad\xEF\xBF\xBD"},
        {"cut\xC3", 3, "cut\xEF\xBF\xBD"},
        {"overlong\xC0\xAF", 8, "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", 9, "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nonchar\xEF\xBF\xBE", 7, "nonchar\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xmlUncarried(c.text), c.uncarried) << c.text;
        EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.text;
        // Escaping must always give text that can be carried, whatever bytes went in.
        EXPECT_EQ(xmlUncarried(xmlEscape(c.text)), std::string::npos) << c.text;
    }
}

TEST_F(HubDialect, ARowXmlCannotCarryIsRefusedByName)
{
    // A tab is one of the few control characters XML 1.0 allows, so it passes unchanged; the bytes
    // refused below are not.
    EXPECT_EQ(table(ask("SELECT 'a' || char(9) || 'b' AS T")), "<TABLE><ROW><T>a\tb</T></ROW></TABLE>");
    EXPECT_EQ(table(ask("SELECT 'x' AS A, 'b' || char(1) AS B")),
              "fault: row 1 holds in B the byte 0x01, which XML 1.0 cannot carry");
    // Rows are counted from 1. The first row could be sent, but the bad byte in the second turns
    // the whole answer into a fault.
    EXPECT_EQ(table(ask("SELECT 'ok' AS V UNION ALL SELECT char(31) AS V")),
              "fault: row 2 holds in V the byte 0x1F, which XML 1.0 cannot carry");
    // A stored record: the rows before it are not sent either, the record stays as it is.
    ASSERT_EQ(table(ask("INSERT INTO JQSRV.TAPPLPROPS AT (\"RT1\") (GRPID, PRODUCT, ID, STATUS) VALUES"
                        " ('5655', 'CC', 'HVS', 'a' || char(2))")),
              "<TABLE></TABLE>");
    // Ordered by PRODUCT, the new CC row comes before LZ, so the fault names row 1.
    EXPECT_EQ(table(ask("SELECT PRODUCT, STATUS FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5655' ORDER BY PRODUCT")),
              "fault: row 1 holds in STATUS the byte 0x02, which XML 1.0 cannot carry");
    // The two bytes are 61 for the letter a and 02 for the control character, so the refusal to
    // send did not alter what is stored.
    EXPECT_EQ(sqlite("applprops/RT1.db", "SELECT hex(STATUS) FROM TAPPLPROPS WHERE PRODUCT = 'CC'"), "6102\n");
    // Other tests expect exactly one row of group 5655 on RT1, so this one has to go.
    ASSERT_EQ(table(ask("DELETE FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE PRODUCT = 'CC'")), "<TABLE></TABLE>");
}

TEST_F(HubDialect, TheSameRowIsNotWrittenTwice)
{
    // PRODVER and IDVER are left out, so the row is stored with their blanks. The second attempt
    // below spells them '' and ' ' and changes CONFIG, and is still refused: blanks at the end do
    // not count, and CONFIG does not make a row different.
    const std::string insert = "INSERT INTO JQSRV.TAPPLPROPS AT (\"RT2\") (GRPID, PRODUCT, ID, CONFIG) VALUES"
                               " ('5530', 'TWIN', 'SEEDDIST', 'A=1;')";
    ASSERT_EQ(table(ask(insert)), "<TABLE></TABLE>");
    EXPECT_EQ(table(ask(insert)).rfind("fault: duplicate row: ", 0), 0u);
    // The fixed-width columns compare without their trailing blanks: the same row too.
    EXPECT_EQ(table(ask("INSERT INTO JQSRV.TAPPLPROPS AT (\"RT2\") (GRPID, PRODUCT, PRODVER, ID, IDVER, CONFIG) VALUES"
                        " ('5530', 'TWIN', '', 'SEEDDIST', ' ', 'B=2;')"))
                  .rfind("fault: duplicate row: ", 0),
              0u);
    // Another version or id version is another row.
    EXPECT_EQ(table(ask("INSERT INTO JQSRV.TAPPLPROPS AT (\"RT2\") (GRPID, PRODUCT, PRODVER, ID, CONFIG) VALUES"
                        " ('5530', 'TWIN', '06300000', 'SEEDDIST', 'C=3;')")),
              "<TABLE></TABLE>");
    // Only the first and the last insert left a row. Neither refused one replaced the CONFIG
    // already stored, which is still A=1; in the first row.
    EXPECT_EQ(sqlite("applprops/RT2.db", "SELECT PRODVER, CONFIG FROM TAPPLPROPS WHERE PRODUCT = 'TWIN' ORDER BY rowid"),
              "        |A=1;\n06300000|C=3;\n");
    ASSERT_EQ(table(ask("DELETE FROM JQSRV.TAPPLPROPS AT (\"RT2\") WHERE PRODUCT = 'TWIN'")), "<TABLE></TABLE>");
}

// A server's database is made once a process; one removed or replaced while the hub serves
// is made again by the next statement that runs on it.
TEST_F(HubDialect, AServerDatabaseRemovedWhileTheHubServesIsMadeAgain)
{
    const std::string select = "SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RT2\") WHERE GRPID = '5655'";
    ASSERT_EQ(table(ask(select)), "<TABLE><ROW><STATE>OK</STATE></ROW></TABLE>");
    const std::string file = *dir_ + "/applprops/RT2.db";
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // The table comes back empty: the database is made again with its table but without the seeded
    // rows, and the client gets an empty answer and not a fault.
    EXPECT_EQ(table(ask(select)), "<TABLE></TABLE>");
    EXPECT_EQ(sqlite("applprops/RT2.db", "SELECT count(*) FROM TAPPLPROPS"), "0\n");
    // Replaced by a file without the table (another inode): made again too.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // The file now exists and is a valid database, so a check that it is merely present would not
    // notice that TAPPLPROPS is missing.
    ASSERT_EQ(std::system(("sqlite3 '" + file + "' 'CREATE TABLE OTHER (X)'").c_str()), 0);
    EXPECT_EQ(table(ask(select)), "<TABLE></TABLE>");
    // The database made again must take changes as well as reads.
    EXPECT_EQ(table(ask("INSERT INTO JQSRV.TAPPLPROPS AT (\"RT2\") (GRPID, STATE) VALUES ('5655', 'NEW')")),
              "<TABLE></TABLE>");
    EXPECT_EQ(table(ask(select)), "<TABLE><ROW><STATE>NEW</STATE></ROW></TABLE>");
    // The suite's RT2 as it was, for the tests after this one.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // The file was removed just before, so the seed goes into a new database and the NEW row does
    // not remain beside the original ones.
    ASSERT_TRUE(db_->seedServer("RT2", *dir_ + "/rt2.sql"));
    ASSERT_EQ(table(ask(select)), "<TABLE><ROW><STATE>OK</STATE></ROW></TABLE>");
}

// The table is made by hand with two rows that are equal in every column, which the hub's own
// duplicate check would have refused.
TEST(HubDialectDb, AServerTableThatHoldsTwinsKeepsThemAndServes)
{
    const testsupport::ScratchDir scratch("/tmp/hubtwins-");
    std::string dir = scratch.path();
    std::string file = dir + "/old.db";
    std::string make = "sqlite3 '" + file + "' \"CREATE TABLE TAPPLPROPS (GRPID TEXT NOT NULL DEFAULT '', PRODUCT TEXT NOT"
                       " NULL DEFAULT '', PRODVER CHAR(8) NOT NULL DEFAULT '        ' COLLATE RTRIM, ID TEXT NOT NULL"
                       " DEFAULT '', IDVER CHAR(16) NOT NULL DEFAULT '                ' COLLATE RTRIM, CONFIG TEXT NOT NULL"
                       " DEFAULT ''); INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID) VALUES ('5530', 'T', 'S'), ('5530', 'T', 'S');\"";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string error;
    // Success is asked for twice: the first call meets the table as it was made by hand, the
    // second meets what the first one left behind. Neither may fail because of the equal rows.
    EXPECT_TRUE(createServerDb(file, error)) << error;
    EXPECT_TRUE(createServerDb(file, error)) << error;
}

TEST_F(HubDialect, MirrorAndInjectedFailures)
{
    // The count is run after each injected event to see whether the insert took effect. The
    // numbers assume that TCONFPROPS is empty when this test begins.
    const std::string count = "SELECT count(*) AS N FROM JQSRV.TCONFPROPS";
    // Each insert has its own ID, so the final list of IDs tells which of the statements really
    // ran.
    auto insert = [](const char *id) {
        return std::string("INSERT INTO JQSRV.TCONFPROPS (GRPID, ID, CONFIG, ZTBDUP) VALUES ('g', '") + id + "', 'c', 'Y')";
    };
    // In this mode reads and changes are both refused, until it is switched off again.
    soapMirror(true);
    EXPECT_EQ(table(ask(count)), "fault: Request to HSB Mirror rejected");
    EXPECT_EQ(table(ask(insert("m"))), "fault: Request to HSB Mirror rejected");
    soapMirror(false);
    EXPECT_EQ(table(ask(count)), "<TABLE><ROW><N>0</N></ROW></TABLE>") << "the mirror changed nothing";

    // A fault: the statement does not run.
    soapFail(2, SoapFailure::Fault);
    EXPECT_EQ(table(ask(count)), "<TABLE><ROW><N>0</N></ROW></TABLE>");
    EXPECT_EQ(table(ask(insert("f"))), "fault: injected fault");
    EXPECT_EQ(table(ask(count)), "<TABLE><ROW><N>0</N></ROW></TABLE>") << "injected once";
    // A broken answer: the statement ran, its answer is cut.
    soapFail(1, SoapFailure::Broken);
    uint32_t st = 0;
    std::string cut = ask(insert("b"), "ada", &st);
    // Depending on where the answer is cut, the client either reports an error status or hands
    // over text without its end, so both are accepted. What must not appear is a complete table.
    EXPECT_TRUE(st != 0 || table(cut).rfind("broken: ", 0) == 0) << cut;
    EXPECT_EQ(cut.find("</TABLE>"), std::string::npos);
    // A closed connection: the statement ran, no answer came.
    soapFail(1, SoapFailure::Close);
    EXPECT_EQ(ask(insert("c"), "ada", &st), "");
    EXPECT_NE(st, 0u);
    // The two rows are those of b and c, whose statements ran although their answers were lost. A
    // client that repeated them on seeing an error would therefore be repeating a change already
    // made.
    EXPECT_EQ(table(ask(count)), "<TABLE><ROW><N>2</N></ROW></TABLE>");
    EXPECT_EQ(sqlite("jqsrv.db", "SELECT group_concat(ID) FROM TCONFPROPS"), "b,c\n");
    std::ifstream in(*dir_ + "/statements.jsonl");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("\"outcome\":\"fault: Request to HSB Mirror rejected\""), std::string::npos);
    // The outcome keeps the result of the run, rows 0 for an insert, and adds that the connection
    // was closed afterwards.
    EXPECT_NE(log.str().find("\"outcome\":\"rows 0; connection closed (injected)\""), std::string::npos);
}

// Statements run one after another on connections the hub keeps for them: each has its own
// rights and its own deployment request, and a database whose schema changed in between, by
// another program, is read as it is now.
TEST_F(HubDialect, StatementsInTurnHaveTheirOwnRightsAndSeeSchemasAsTheyAreNow)
{
    const std::string select = "SELECT STATE FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5655'";
    // The update sets the state RT1 already has, so it needs the admin right like any change but
    // leaves the data as the selects expect it.
    const std::string change = "UPDATE JQSRV.TAPPLPROPS AT (\"RT1\") SET STATE = 'SE' WHERE GRPID = '5655'";
    const std::string rt1 = "<TABLE><ROW><STATE>SE</STATE></ROW></TABLE>";
    // In the second round the statements can meet connections that the other user's statements
    // have used, so a right left over from ada would let bob's update through, and one left over
    // from bob would refuse ada's.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(table(ask(select)), rt1);
        EXPECT_EQ(table(ask(change)), "<TABLE></TABLE>") << "ada holds the admin right";
        EXPECT_EQ(table(ask(change, "bob")), "fault: changing JQSRV.TAPPLPROPS takes the admin right");
        EXPECT_EQ(table(ask(select, "bob")), rt1);
    }
    // This is a SELECT with an effect: each accepted run also leaves a row for its node in
    // PXJDYST, which is counted at the end.
    const std::string request = "SELECT RETVAL FROM PXJ.PXJDPLY WHERE NODEID = 'pool1' AND COMMAND = 'VETREADINESS'"
                                " AND CMDOPTIONS = '' AND PRODUCT = 'UX'";
    // Even with ada's admin right the command is answered with the not-authorized status. It comes
    // as an ordinary row and not as a fault.
    const std::string command = "SELECT REQSTATUS FROM JQSRV.CLACTRMT WHERE ORIGINNODE = 'n' AND CLCMD2 = 'x'";
    const std::string refusedCommand = "<TABLE><ROW><REQSTATUS dt=\"number\">" + std::to_string(kCmdNotAuthorized) +
                                       "</REQSTATUS></ROW></TABLE>";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(table(ask(request)), "<TABLE><ROW><RETVAL>0</RETVAL></ROW></TABLE>") << "one request in each statement";
        EXPECT_EQ(table(ask(command)), refusedCommand);
    }
    // The sqlite3 program adds a table to each file from outside while the hub keeps its
    // connections open, so what those connections know of the schema is out of date for the
    // statements that follow.
    for (const char *file : {"jqsrv.db", "pxj.db", "applprops/RT1.db"})
        ASSERT_EQ(std::system(("sqlite3 '" + *dir_ + "/" + file + "' 'CREATE TABLE POOLPROBE (X)'").c_str()), 0) << file;
    EXPECT_EQ(table(ask(select)), rt1);
    EXPECT_EQ(table(ask(select, "bob")), rt1);
    EXPECT_EQ(table(ask(request)), "<TABLE><ROW><RETVAL>0</RETVAL></ROW></TABLE>");
    EXPECT_EQ(table(ask(request, "bob")), "fault: statement failed: deployment requests take the admin right");
    EXPECT_EQ(table(ask(command)), refusedCommand);
    // The three rows come from ada's requests, two in the rounds and one after the schema change.
    // Bob's refused request left none.
    EXPECT_EQ(sqlite("pxj.db", "SELECT count(*) FROM PXJDYST WHERE NODEID = 'pool1'"), "3\n");
    // The suite's databases as they were.
    for (const char *file : {"jqsrv.db", "pxj.db", "applprops/RT1.db"})
        ASSERT_EQ(std::system(("sqlite3 '" + *dir_ + "/" + file + "' 'DROP TABLE POOLPROBE'").c_str()), 0) << file;
    ASSERT_EQ(std::system(("sqlite3 '" + *dir_ + "/pxj.db' \"DELETE FROM PXJDYST WHERE NODEID = 'pool1'\"").c_str()), 0);
    // Dropping the tables changed the schemas once more, so this last read also shows that the hub
    // follows a second change.
    EXPECT_EQ(table(ask(select)), rt1);
}

} // namespace
} // namespace hub
