// The hub's SOAP service: the dialect rewriter and the request reader as pure functions, then
// the service over real https (libyss, the curl and sqlite3 programs) on 127.0.0.1: logins and
// tokens, statements bound and refused, the tables unchanged, the statement log masked.
#include "hub_db.h"
#include "hub_query.h"
#include "hub_request.h"
#include "hub_soap.h"
#include "hub_sql.h"
#include "hub_test_helper.h"
#include "scratch_dir.h"
#include "slow_peer.h"
#include "yss.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hub {
namespace {

// Covers rewriteStatement() as a pure function. Literals leave the text and become numbered
// placeholders with their values beside them, so whatever a literal holds cannot become SQL. A
// null expected text in the table means the statement must be refused.
TEST(HubSoapRewrite, LiteralsBecomeBoundValuesAndTheDialectIsRemoved)
{
    // Each row holds the input, the text expected, the bound values in placeholder order and, in
    // one row, a second text with the run-as password masked. Text comes back with one blank
    // between tokens and without the final semicolon. AT vanishes and SYSTEM.PARMA(...) turns into
    // 1, so the AND that follows still has a left side. Their literals take no placeholder: 'a'
    // after 'REMOTE_1', 'TIMEOUT' and '1200' is still ?1. A password is masked on either side of
    // the equals sign, while its bound value stays real.
    const RewriteCase cases[] = {
        {"SELECT NODE, AFFINITIES FROM JQSRV.TNODELST WHERE NODELIST = '*HUB';",
         "SELECT NODE , AFFINITIES FROM JQSRV.TNODELST WHERE NODELIST = ?1", {"*HUB"}},
        {"SELECT NODE FROM JQSRV.INODESTS WHERE NODE = 'o''brien'", "SELECT NODE FROM JQSRV.INODESTS WHERE NODE = ?1",
         {"o'brien"}},
        {"SELECT A FROM JQSRV.X WHERE B = N'it''s' AND C = N\"say \"\"hi\"\" '}\"",
         "SELECT A FROM JQSRV.X WHERE B = ?1 AND C = ?2", {"it's", "say \"hi\" '}"}},
        {"SELECT RESULT FROM JQSRV.CLACTRMT AT ('REMOTE_1') WHERE SYSTEM.PARMA('TIMEOUT', '1200', 3) AND ORIGINNODE = 'a'",
         "SELECT RESULT FROM JQSRV.CLACTRMT WHERE 1 AND ORIGINNODE = ?1", {"a"}},
        {"select x from jqsrv.t at ('h') where system.parma('TIMEOUT','5',1)", "select x from jqsrv.t where 1", {}},
        {"SELECT A FROM JQSRV.X WHERE RUNASUSER = 'u' AND RUNASPWD = 'p''w' AND 'q' = RUNASPWD",
         "SELECT A FROM JQSRV.X WHERE RUNASUSER = ?1 AND RUNASPWD = ?2 AND ?3 = RUNASPWD", {"u", "p'w", "q"},
         "SELECT A FROM JQSRV.X WHERE RUNASUSER = 'u' AND RUNASPWD = '****' AND '****' = RUNASPWD"},
        // A quote inside a comment or a double-quoted literal does not open a literal.
        {"SELECT \"A\"\"B'\" -- it's\nFROM /* ' */ JQSRV.X", "SELECT ?1 FROM JQSRV.X", {"A\"B'"}},
        {"SELECT 1.5e3, 0x1F, -2 FROM JQSRV.X WHERE A <> 'x' OR B >= 3", "SELECT 1.5e3 , 0x1F , - 2 FROM JQSRV.X WHERE A <> ?1 OR B >= 3",
         {"x"}},
        // Refused.
        {"SELECT 'a", nullptr, {}},
        {"SELECT N'a", nullptr, {}},
        {"SELECT \"a", nullptr, {}},
        {"SELECT 1 /* x", nullptr, {}},
        {"SELECT 1; DELETE FROM JQSRV.X", nullptr, {}},
        {"SELECT ?", nullptr, {}},
        {"SELECT :a", nullptr, {}},
        {"SELECT @a", nullptr, {}},
        {"SELECT [a]", nullptr, {}},
        {"SELECT 1 FROM T AT ()", nullptr, {}},
        {"SELECT 1 FROM T AT (X)", nullptr, {}},
        {"SELECT 1 WHERE SYSTEM.PARMA('TIMEOUT', 600, 3)", nullptr, {}},
        {"SELECT 1 WHERE SYSTEM.PARMA('TIMEOUT', '600')", nullptr, {}},
        {"SELECT 12ab", nullptr, {}},
        {" ; ", nullptr, {}},
    };
    expectRewrites(cases);
    RewrittenSql out;
    std::string reason;
    // The literals of the removed clauses are kept apart from the bound ones: 'S1' and 'S2' land
    // in out.at, the TIMEOUT pair in out.parma. That leaves 'secret' as values[0], the only bound
    // value, flagged secret because it is compared with RUNASPWD.
    ASSERT_TRUE(rewriteStatement("SELECT R FROM JQSRV.CLACTRMT AT ('S1', 'S2') WHERE SYSTEM.PARMA('TIMEOUT', '40000', 3)"
                                 " AND RUNASPWD = 'secret'",
                                 out, reason));
    EXPECT_EQ(out.at, (std::vector<std::string>{"S1", "S2"}));
    ASSERT_EQ(out.parma.size(), 1u);
    EXPECT_EQ(out.parma[0].second, "40000") << "the value is the whole literal, whatever the third argument";
    ASSERT_EQ(out.values.size(), 1u);
    EXPECT_TRUE(out.values[0].secret);
    // The explicit length carries the NUL into the string. A plain C string constructor would stop
    // at it and leave SELECT 'a, which the table above already refuses as an unclosed literal.
    std::string nul("SELECT 'a\0b'", 13);
    EXPECT_FALSE(rewriteStatement(nul, out, reason));
}

const char kSoapHead[] = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>";
const char kSoapTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string soapEnvelope(const std::string &body) { return kSoapHead + body + kSoapTail; }

TEST(HubSoapReader, ReadsLoginAndZvGetBareOrWrapped)
{
    SoapRequest r;
    std::string reason;
    // Entities must be decoded exactly once on the way in: a&amp;b arrives as a&b and p&lt;w as
    // p<w. A password compared in its escaped form would never match.
    ASSERT_TRUE(readSoapRequest(soapEnvelope("<login><userid>a&amp;b</userid><password>p&lt;w</password></login>"), r, reason))
        << reason;
    EXPECT_EQ(r.kind, SoapKind::Login);
    EXPECT_EQ(r.userid, "a&b");
    EXPECT_EQ(r.password, "p<w");
    ASSERT_TRUE(readSoapRequest(soapEnvelope("<ZV_Get><userid>u</userid><password>p</password><table>JQSRV.UTCTIME</table>"
                                             "<sql>SELECT 1 WHERE A = 'x&apos;y'</sql></ZV_Get>"),
                                r, reason))
        << reason;
    EXPECT_EQ(r.kind, SoapKind::Get);
    EXPECT_EQ(r.table, "JQSRV.UTCTIME");
    EXPECT_EQ(r.sql, "SELECT 1 WHERE A = 'x'y'");
    // A CDATA section ends at the first ]]>, so text containing that sequence has to be split over
    // two sections. The first yields SELECT 'a<b]] and the second >c', and the reader must join
    // them without a gap. This request also has an XML declaration and a <request> wrapper, which
    // the two before it lack.
    ASSERT_TRUE(readSoapRequest("<?xml version=\"1.0\"?>" +
                                    soapEnvelope("<request><ZV_Get><userid>u</userid><password>p</password><table>t</table>"
                                                 "<sql><![CDATA[SELECT 'a<b]]]]><![CDATA[>c']]></sql></ZV_Get></request>"),
                                r, reason))
        << reason;
    EXPECT_EQ(r.sql, "SELECT 'a<b]]>c'");

    const char *const refused[] = {
        "<ZV_Get><userid>u</userid>",                                         // malformed
        "<ZV_Get><password>p</password><sql>S</sql></ZV_Get>",                // no user
        "<ZV_Get><userid>u</userid><password>p</password></ZV_Get>",          // no sql
        "<ZV_Get><userid>u</userid><userid>v</userid><sql>S</sql></ZV_Get>",  // repeated
        "<ZV_Get><userid>u<b/></userid><sql>S</sql></ZV_Get>",                // nested
        "<ZV_Get><userid>u</userid><sql>S</sql><extra/></ZV_Get>",            // unknown
        "<ZV_Put><userid>u</userid><sql>S</sql></ZV_Put>",                    // another request
        "<login><userid>u</userid></login><login><userid>u</userid></login>", // two
        "<request><userid>u</userid></request>",                              // no ZV_Get
        "",                                                                   // none
        "text<login><userid>u</userid></login>",                              // stray text
    };
    // Each body is put into a proper envelope first, so the refusal is caused by the body and not
    // by what surrounds it.
    for (const char *body : refused) EXPECT_FALSE(readSoapRequest(soapEnvelope(body), r, reason)) << body;
    // The login would be complete if &a; were expanded to b. A document that brings its own
    // DOCTYPE and entities is refused instead.
    EXPECT_FALSE(readSoapRequest("<!DOCTYPE x [<!ENTITY a \"b\">]>" + soapEnvelope("<login><userid>&a;</userid></login>"),
                                 r, reason));
    // The login and the Body around it are well formed, but the root is Other and not Envelope, so
    // finding a Body is not enough.
    EXPECT_FALSE(readSoapRequest("<Other><Body><login><userid>u</userid></login></Body></Other>", r, reason));
}

// One hub database and SOAP service for the suite, answering over https on 127.0.0.1.
class HubSoap : public ::testing::Test {
protected:
    // Runs once before the suite's first test. gtest builds a new HubSoap object for each test, so
    // what the tests share sits in static pointers. The order matters: the database is opened and
    // filled before the server is built on it, and the URL and the CA file can be read only after
    // start().
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/hubsoap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = new std::string(tmpl);
        db_ = new HubDb(*home_);
        ASSERT_TRUE(db_->ok()) << db_->error();
        ASSERT_TRUE(db_->ownRows("HUB", "0000000080000000000000000000000000000100000"));
        // The rights differ on purpose: alice has "command" and bob does not, which the remote
        // command test relies on. Changing these lists or passwords changes what the tests below
        // prove.
        ASSERT_TRUE(db_->addUser("alice", "s3cret", "transfer,trace,command", 10));
        ASSERT_TRUE(db_->addUser("bob", "pw", "transfer", 10));
        std::string seed = *home_ + "/seed.sql";
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // when seed() reads it. One node has a quote in its name for the binding tests; 'plain' is
        // the row that the size and connection tests ask for.
        std::ofstream(seed) << "INSERT INTO INODESTS (NODE, THRUNODE, JQONLINE) VALUES ('o''brien', 'HUB', 'Y');"
                               "INSERT INTO INODESTS (NODE, THRUNODE, JQONLINE) VALUES ('plain', 'HUB', 'N');";
        ASSERT_TRUE(db_->seed(seed));
        SoapSettings s;
        s.home = *home_;
        // Handed to clients as it stands: the login test expects this very text in the HUBS
        // element. The tokenTtl of 120 seconds likewise comes back in EXPIRES.
        s.hubList = "tls:#127.0.0.1[1234];tls:#127.0.0.1[5678]";
        s.tokenTtl = 120;
        server_ = new SoapServer(*db_, s);
        // Stands in for running a command. It echoes the parsed request through the result: the
        // length of clcmd2 as the number, and origin node, timeout, AT hub, directory and options
        // joined by colons as the file name. A test can thus see what reached the runner while
        // nothing is executed.
        server_->setCommandRunner([](const CommandRequest &r) {
            CommandResult res;
            res.result = static_cast<long long>(r.clcmd2.size());
            res.respfile = r.originNode + ":" + std::to_string(r.timeoutSeconds) + ":" + r.at + ":" + r.cwd + ":" +
                           std::to_string(r.options);
            return res;
        });
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        long long expires = 0;
        // Valid for 600 seconds and issued straight from the database, so it does not depend on
        // the 120 seconds that logins get. Queries that give no password use it.
        token_ = new std::string(db_->issueToken("alice", 600, &expires));
        // The port is known only once the server has started. The three slashes are deliberate
        // test input: this URL must reach the same service that the curl tests address as
        // /hbx/soap.
        url_ = new std::string("https://127.0.0.1:" + std::to_string(server_->port()) + "///hbx/soap");
        // Points libyss at the server's own CA so that the certificate can be verified. The
        // variable holds for the whole process, and the shared users test at the end sets it to
        // another file.
        setenv("YSS_CA_FILE", server_->tls().caFile.c_str(), 1);
    }
    // Undoes the setup in reverse: the server was built on *db_ and goes first, the database is
    // closed before its directory is removed, and home_ is freed only after its path has been
    // used.
    static void TearDownTestSuite()
    {
        delete server_;
        delete db_;
        std::filesystem::remove_all(*home_);
        delete home_;
        delete url_;
        delete token_;
    }

    // The answer to a request text, through libyss.
    static std::string post(const std::string &request)
    {
        char *resp = nullptr;
        int32_t len = 0;
        // A SOAP fault also comes back with status 0, so refusals are recognised by their text
        // through fault() and not here. EXPECT is used because gtest's ASSERT macros cannot return
        // from a function that has a value to give back. The buffer belongs to the caller and is
        // released with free().
        uint32_t st = YSS1_SoapRequest(url_->c_str(), request.data(), static_cast<int32_t>(request.size()), &resp, &len, 256);
        EXPECT_EQ(st, 0u);
        std::string out = resp ? std::string(resp, static_cast<size_t>(len)) : "";
        std::free(resp);
        return out;
    }
    // A query as user with pw, or alice's token of the suite (no scrypt for each statement).
    static std::string query(const std::string &sql, const std::string &user = "alice", const std::string &pw = "")
    {
        // An empty pw stands for the suite's token, which was issued to alice, so another user
        // must come with a password or token of his own. The SQL has to be escaped because its
        // quotes, < and & would otherwise be read as XML.
        return post("<ZV_Get><userid>" + xmlEscape(user) + "</userid><password>" + xmlEscape(pw.empty() ? *token_ : pw) +
                    "</password><table>JQSRV.UTCTIME</table><sql>" + xmlEscape(sql) + "</sql></ZV_Get>");
    }
    static std::string fault(const std::string &answer)
    {
        // An empty result means no fault, so a test for refusal compares with "". The 13 is the
        // length of <faultstring>.
        size_t a = answer.find("<faultstring>"), b = answer.find("</faultstring>");
        return a == std::string::npos || b == std::string::npos ? "" : answer.substr(a + 13, b - a - 13);
    }
    static std::string tag(const std::string &answer, const std::string &name)
    {
        size_t a = answer.find("<" + name + ">");
        if (a == std::string::npos) return "<none>";
        a += name.size() + 2;
        return answer.substr(a, answer.find("</" + name + ">", a) - a);
    }
    // The hub's tables as the sqlite3 program dumps them.
    static std::string dump()
    {
        // Reads the file from a separate process, so the comparison does not go through the HubDb
        // being tested. Counting sqlite_schema reveals a table created or dropped, and 2>&1 puts a
        // failure of the program into the text.
        std::string cmd = "sqlite3 -readonly " + *home_ +
                          "/jqsrv.db 'SELECT * FROM TNODELST; SELECT * FROM TSYSVAR; SELECT * FROM INODESTS;"
                          " SELECT NAME, HASH, RIGHTS FROM HUBUSERS; SELECT count(*) FROM sqlite_schema;' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    }

    static std::string *home_, *url_, *token_;
    static HubDb *db_;
    static SoapServer *server_;
};

std::string *HubSoap::home_, *HubSoap::url_, *HubSoap::token_;
HubDb *HubSoap::db_;
SoapServer *HubSoap::server_;

TEST_F(HubSoap, LoginGivesAHashedExpiringTokenThatServesQueries)
{
    std::string a = post("<login><userid>alice</userid><password>s3cret</password></login>");
    std::string token = tag(a, "TOKEN");
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 per
    // character, rounded up. The next check holds the token to that alphabet, which needs no
    // escaping in XML.
    ASSERT_EQ(token.size(), 43u) << a;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    long long expires = std::atoll(tag(a, "EXPIRES").c_str());
    // The 120 is the tokenTtl of the setup. Five seconds either way allow for the time that passes
    // between issuing the token and reading the clock here.
    EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(std::time(nullptr) + 120), 5.0);
    EXPECT_EQ(tag(a, "HUBS"), "tls:#127.0.0.1[1234];tls:#127.0.0.1[5678]");
    // A second login must give a fresh token and leave the first one valid: the query below still
    // uses the earlier token.
    std::string again = tag(post("<login><userid>alice</userid><password>s3cret</password></login>"), "TOKEN");
    EXPECT_NE(again, token);

    EXPECT_EQ(tag(query("SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = '*HUB'", "alice", token), "NODE"), "HUB");
    EXPECT_EQ(fault(query("SELECT NODE FROM JQSRV.TNODELST", "bob", token)), "login refused") << "a token is its user's";
    // Only the token's hash is kept.
    EXPECT_EQ(dump().find(token), std::string::npos);
    // Opens the database file directly because no SQL through the service can read HUBTOKENS.
    // Exactly one row must carry the SHA-256 of the token, which shows that the login was recorded
    // under its hash.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((*home_ + "/jqsrv.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM HUBTOKENS WHERE HASH = ?", -1, &q, nullptr);
    std::string hash = sha256Hex(token);
    sqlite3_bind_text(q, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1);
    sqlite3_finalize(q);
    sqlite3_close(raw);

    // An expired token is refused.
    long long exp = 0;
    // A lifetime of -1 puts the expiry in the past. The token is otherwise well formed, as its 43
    // characters show, so only its age can cause the refusal.
    std::string old = db_->issueToken("alice", -1, &exp);
    ASSERT_EQ(old.size(), 43u);
    EXPECT_EQ(fault(query("SELECT NODE FROM JQSRV.TNODELST", "alice", old)), "login refused");
}

// The fault text is the same for a wrong password, an unknown name and an unknown token. A
// different wording for one of them would tell a caller which user names exist.
TEST_F(HubSoap, WrongPasswordsAndUnknownUsersAreRefusedAlike)
{
    EXPECT_EQ(fault(post("<login><userid>alice</userid><password>s3cre</password></login>")), "login refused");
    EXPECT_EQ(fault(post("<login><userid>nobody</userid><password>s3cret</password></login>")), "login refused");
    EXPECT_EQ(fault(query("SELECT NODE FROM JQSRV.TNODELST", "alice", "wrong")), "login refused");
    // Has the length and alphabet of a token but was never issued, so it takes the token's path as
    // far as its shape goes and must still fail.
    EXPECT_EQ(fault(query("SELECT NODE FROM JQSRV.TNODELST", "alice", std::string(43, 'A'))), "login refused");
}

TEST_F(HubSoap, NamesWithQuotesAreBoundAsData)
{
    // The doubled quote is undone before binding, so the value compared is o'brien. The quote is
    // escaped again for the XML answer, hence &apos; in the expected text.
    std::string a = query("SELECT NODE, JQONLINE FROM JQSRV.INODESTS WHERE NODE = 'o''brien'");
    EXPECT_EQ(tag(a, "NODE"), "o&apos;brien") << a;
    EXPECT_EQ(tag(a, "JQONLINE"), "Y");
    // What would widen the condition is only a name nobody has.
    EXPECT_EQ(tag(query("SELECT NODE FROM JQSRV.INODESTS WHERE NODE = 'x'' OR ''1''=''1'"), "TABLE"), "");
    // In the N"..." form a single quote is an ordinary character and needs no doubling, yet the
    // same name must be bound.
    EXPECT_EQ(tag(query("SELECT NODE FROM JQSRV.INODESTS WHERE NODE = N\"o'brien\""), "NODE"), "o&apos;brien");
}

TEST_F(HubSoap, OnlySelectOfHubTablesRunsAndTheTablesStayUnchanged)
{
    std::string before = dump();
    // Proves that the dump really read the tables. If sqlite3 failed, both dumps would hold the
    // same error text and the comparison at the end would show nothing.
    ASSERT_NE(before.find("o'brien"), std::string::npos) << before;
    const char *const refused[] = {
        "DELETE FROM JQSRV.INODESTS",
        "UPDATE JQSRV.TSYSVAR SET VALUE = 'N'",
        "INSERT INTO JQSRV.TNODELST (NODE, NODELIST) VALUES ('x', 'y')",
        "DROP TABLE JQSRV.INODESTS",
        "CREATE TABLE JQSRV.EVIL (A)",
        "ATTACH DATABASE '/tmp/hubsoap-evil.db' AS EVIL",
        "DETACH DATABASE JQSRV",
        "PRAGMA JQSRV.journal_mode = DELETE",
        "PRAGMA table_info(INODESTS)",
        "SELECT NAME, HASH FROM JQSRV.HUBUSERS",
        "SELECT HASH FROM JQSRV.HUBTOKENS",
        "SELECT sql FROM JQSRV.sqlite_schema",
        "SELECT name FROM sqlite_master",
        "SELECT * FROM temp.sqlite_master",
        "SELECT 1; DELETE FROM JQSRV.INODESTS",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
        "BEGIN",
        "VACUUM",
        "SELECT load_extension('/tmp/x')",
        "SELECT * FROM pragma_table_info('HUBUSERS')",
        "SELECT * FROM JQSRV.pragma_table_info('HUBUSERS')",
        "SELECT a.NODE FROM JQSRV.TNODELST a, main.sqlite_schema b",
    };
    for (const char *sql : refused) EXPECT_NE(fault(query(sql)), "") << sql;
    // The bytes the XML is made of cannot end a literal either.
    EXPECT_NE(fault(post("<ZV_Get><userid>alice</userid><password>s3cret</password><sql>SELECT 1 &amp; DELETE</sql")), "");
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(std::filesystem::exists("/tmp/hubsoap-evil.db"));
}

TEST_F(HubSoap, MalformedRequestsAndOtherPathsGetFaults)
{
    std::string f = fault(post("<ZV_Get><userid>alice</userid><password>s3cret</password><sql>SELECT 1</sq></ZV_Get>"));
    EXPECT_NE(f.find("malformed XML"), std::string::npos) << f;
    // By hand with curl: another path and another method.
    std::string base = "curl -s -o /dev/null -w '%{http_code}' --cacert " + server_->tls().caFile + " ";
    std::string port = std::to_string(server_->port());
    // With -s, -o /dev/null and -w, curl prints only the status code, so 64 bytes are plenty. A
    // failed popen gives an empty string, which matches no expected code.
    auto run = [](const std::string &cmd) {
        FILE *p = popen(cmd.c_str(), "r");
        char buf[64] = "";
        size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
        if (p) pclose(p);
        return std::string(buf, n);
    };
    EXPECT_EQ(run(base + "--data-binary x https://localhost:" + port + "/other"), "404");
    // Finds out whether this machine has an IPv6 loopback by binding a socket to ::1 with port 0,
    // where the system picks a free port. Without it the check for ::1 is skipped, not failed. The
    // socket is closed again before curl runs.
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    bool haveV6 = fd6 >= 0 && ::bind(fd6, reinterpret_cast<sockaddr *>(&sa6), sizeof sa6) == 0;
    if (fd6 >= 0) ::close(fd6);
    if (haveV6) {
        EXPECT_EQ(run(base + "--data-binary x https://[::1]:" + port + "/other"), "404") << "::1 is served too";
    }
    // Without a data option curl sends GET, which the right path answers with 405. Malformed XML
    // sent by POST gets 500, the status that SOAP over HTTP uses for faults.
    EXPECT_EQ(run(base + "https://localhost:" + port + "/hbx/soap"), "405");
    EXPECT_EQ(run(base + "-H 'Content-Type: text/xml' --data-binary '<not xml' https://localhost:" + port + "/hbx/soap"), "500");
}

TEST_F(HubSoap, RemoteCommandsNeedTheCommandRightAndKeepNoSecret)
{
    // The command text mixes single quotes and a brace inside N"...", characters that a careless
    // reader could take for the end of the literal. OPTIONS is a plain number and so stays in the
    // statement text instead of being bound.
    const std::string cmd = "SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('HUB') WHERE SYSTEM.PARMA('TIMEOUT', "
                            "'1200', 3) AND ORIGINNODE = 'n1' AND CLCMD2 = N\"echo 'a' }\" AND OPTIONS = 37 AND CWD = '/tmp'";
    std::string a = post("<request><ZV_Get><userid>alice</userid><password>s3cret</password><table>JQSRV.UTCTIME</table><sql><![CDATA[" +
                         cmd + "]]></sql></ZV_Get></request>");
    EXPECT_NE(a.find("<REQSTATUS dt=\"number\">0</REQSTATUS>"), std::string::npos) << a;
    // The runner returns the length of clcmd2: echo 'a' } has 10 characters, so the quotes and the
    // brace arrived whole. The RESPFILE line below shows the other fields, with the timeout taken
    // from PARMA and the hub from AT.
    EXPECT_EQ(tag(a, "RESULT"), "10");
    EXPECT_EQ(tag(a, "RESPFILE"), "n1:1200:HUB:/tmp:37");

    // REQSTATUS carries a dt attribute, which tag() does not match, so it is cut out here; 23 is
    // the length of its opening tag. If it is missing, the whole answer is returned after "none:
    // ", and a failed comparison prints it.
    auto status = [&](const std::string &sql, const std::string &user, const std::string &pw) {
        std::string r = query(sql, user, pw);
        size_t at = r.find("<REQSTATUS dt=\"number\">");
        return at == std::string::npos ? "none: " + r : r.substr(at + 23, r.find('<', at + 23) - at - 23);
    };
    // Bob's login succeeds; the refusal comes as a status in the row and not as a fault.
    EXPECT_EQ(status(cmd, "bob", "pw"), std::to_string(kCmdNotAuthorized)) << "bob lacks the command right";
    // Alice holds the command right, yet asking to run as root is refused here. The statement also
    // puts a run-as password into play for the log checks below.
    EXPECT_EQ(status(cmd + " AND RUNASUSER = 'root' AND RUNASPWD = 'Top$ecret1'", "alice", "s3cret"),
              std::to_string(kCmdNotAuthorized));
    // Input that cannot be run gets a status of its own: here ORIGINNODE is missing, and in the
    // next statement both CLCMD2 and CLCMD are given.
    EXPECT_EQ(status("SELECT REQSTATUS FROM JQSRV.CLACTRMT WHERE CLCMD2 = 'x'", "alice", "s3cret"), std::to_string(kCmdBadInput));
    EXPECT_EQ(status("SELECT REQSTATUS FROM JQSRV.CLACTRMT WHERE ORIGINNODE = 'n' AND CLCMD2 = 'x' AND CLCMD = 'y'", "alice",
                     "s3cret"),
              std::to_string(kCmdBadInput));
    // Selecting the run-as password gives an empty element, so the column exists but its value is
    // never echoed to the client.
    EXPECT_EQ(tag(query("SELECT RUNASPWD FROM JQSRV.CLACTRMT WHERE ORIGINNODE = 'n' AND CLCMD2 = 'x' AND RUNASPWD = 'Top$ecret2'"),
                  "RUNASPWD"),
              "");
    // No password, run-as password or token in the statement log; '****' in their place.
    std::ifstream in(*home_ + "/statements.jsonl");
    std::stringstream log;
    log << in.rdbuf();
    // The common prefix finds both run-as passwords used above, Top$ecret1 and Top$ecret2. The log
    // covers the whole suite so far, including the logins of earlier tests when they ran.
    EXPECT_EQ(log.str().find("Top$ecret"), std::string::npos);
    EXPECT_EQ(log.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(log.str().find(*token_), std::string::npos);
    EXPECT_NE(log.str().find("RUNASPWD = '****'"), std::string::npos);
    EXPECT_NE(log.str().find("\"parma\":{\"TIMEOUT\":\"1200\"}"), std::string::npos);
    EXPECT_NE(log.str().find("\"outcome\":\"rows 1, command status 0x212F0004 result 0\""), std::string::npos);
    // Bound values are logged in placeholder order. The AT and PARMA literals are not among them,
    // and neither is 37, because numbers are not bound.
    EXPECT_NE(log.str().find("\"bound\":[\"n1\",\"echo 'a' }\",\"/tmp\"]"), std::string::npos) << log.str();
}

} // namespace
} // namespace hub

namespace hub {
namespace {

// Requests too large for the service are answered with their status before the connection
// closes, also while the sender is still sending: a head over 16 KiB (a long header, many
// headers, a long path) or of more than 100 lines 431, a body over 4 MiB 413.
TEST_F(HubSoap, OversizedRequestsAreAnsweredBeforeTheConnectionCloses)
{
    // Hides the fixture's post() inside this test. These requests are written by hand because the
    // service must see raw HTTP that a proper client would not send.
    const std::string post = "POST /hbx/soap HTTP/1.1\r\nHost: x\r\n";
    std::string manyHeaders, someHeaders;
    // 10,000 lines of 8 bytes make 80,000 bytes, well over the 16 KiB allowed for a head.
    for (int i = 0; i < 10000; ++i) manyHeaders += "X-N: 1\r\n";
    // Together these 150 lines take only 940 bytes, far below 16 KiB, so it must be the limit of
    // 100 lines that brings the 431.
    for (int i = 0; i < 150; ++i) someHeaders += "A:" + std::to_string(i) + "\r\n";
    struct Case {
        const char *what;
        std::string request;
        const char *status;
    } cases[] = {
        {"a 1 MiB header", post + "X-Big: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 1\r\n\r\nx", "431"},
        {"10,000 headers", post + manyHeaders + "Content-Length: 1\r\n\r\nx", "431"},
        {"150 headers", post + someHeaders + "Content-Length: 1\r\n\r\nx", "431"},
        {"a 100 KB path", "POST /hbx/soap" + std::string(100000, 'p') + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "431"},
        {"a body over 4 MiB", post + "Content-Length: 5242880\r\n\r\n" + std::string(5242880, 'b'), "413"},
    };
    for (const Case &c : cases) {
        // The whole request is sent as the first piece and nothing is left to trickle. The sender
        // may still be writing when the service answers, and the status must reach it all the
        // same.
        slowpeer::SlowPeer peer(slowpeer::overTls(slowpeer::trickling(server_->port(), c.request, ""), ""));
        ASSERT_TRUE(peer.connected()) << c.what;
        EXPECT_GE(peer.closedAfter(), 0) << c.what;
        std::string got = peer.received();
        // The first 12 characters are "HTTP/1.1 " and the three digits of the status. Receiving
        // them shows that the answer was not lost when the connection closed.
        EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << got.substr(0, 80);
    }
    // And through curl, a real client sending a body over 4 MiB.
    std::string big = *home_ + "/big.xml";
    std::ofstream(big) << std::string(5 << 20, 'x');
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert " + server_->tls().caFile +
                      " --data-binary @" + big + " https://localhost:" + std::to_string(server_->port()) + "/hbx/soap";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[64] = "";
    size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) pclose(p);
    EXPECT_EQ(std::string(buf, n), "413");
    // The service serves on.
    EXPECT_EQ(tag(query("SELECT NODE FROM JQSRV.INODESTS WHERE NODE = 'plain'"), "NODE"), "plain");
}

// An HTTP/1.1 client's requests go one after another on one connection (one TLS handshake for a
// command's several queries); a client that says "Connection: close" gets its answer with the
// close, as before.
TEST_F(HubSoap, OneConnectionServesRequestsOneAfterAnother)
{
    // curl sends the file as it is, so the envelope is added here. The token needs no escaping,
    // since its alphabet has no characters special to XML.
    const std::string body = soapEnvelope("<ZV_Get><userid>alice</userid><password>" + *token_ +
                                          "</password><table>JQSRV.UTCTIME</table><sql>SELECT NODE FROM JQSRV.INODESTS "
                                          "WHERE NODE = 'plain'</sql></ZV_Get>");
    const std::string file = *home_ + "/query.xml";
    std::ofstream(file) << body;
    const std::string url = "https://localhost:" + std::to_string(server_->port()) + "/hbx/soap";
    auto curl = [&](const std::string &extra) {
        // One curl process makes two requests, because a connection can be reused only within a
        // process. --next starts a new set of options, which is why the CA, header, body and
        // output format are given twice. num_connects counts the new connections a transfer
        // opened: 1 for the first and 0 for one that reuses it.
        std::string cmd = "curl -s --max-time 20 --cacert " + server_->tls().caFile + " -H 'Content-Type: text/xml' " + extra +
                          " --data-binary @" + file + " -w '[%{num_connects} %{http_code}]' " + url + " --next --cacert " +
                          server_->tls().caFile + " -H 'Content-Type: text/xml' " + extra + " --data-binary @" + file +
                          " -w '[%{num_connects} %{http_code}]' " + url;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    };
    std::string kept = curl("");
    // find and rfind differ only when the text occurs at least twice. If it is absent both give
    // npos, and the check fails as it should.
    EXPECT_NE(kept.find("<NODE>plain</NODE>"), kept.rfind("<NODE>plain</NODE>")) << kept; // both answered
    EXPECT_NE(kept.find("[1 200]"), std::string::npos) << kept;
    EXPECT_NE(kept.find("[0 200]"), std::string::npos) << kept; // the second on the first's connection
    std::string closed = curl("-H 'Connection: close'");
    EXPECT_EQ(closed.find("[0 200]"), std::string::npos) << closed;
    EXPECT_NE(closed.find("[1 200]"), closed.rfind("[1 200]")) << closed; // a connection each
    // And libyss's requests, one after another, are answered whole.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tag(query("SELECT NODE FROM JQSRV.INODESTS WHERE NODE = 'plain'"), "NODE"), "plain");
}

// Hundreds of senders that trickle their requests hold only their own connections: 60 that
// trickle their headers after the handshake, 240 that trickle their TLS ClientHello and 10
// that trickle their bodies; a query beside them is answered at once, and each trickler is
// closed at the deadline of its whole head (1 s from the connect) or body (1 s from its head).
TEST(HubSoapSlowPeers, TricklersHoldOnlyTheirOwnConnectionsUntilTheirDeadlines)
{
    // Declared first and so destroyed last: the server stops and the database closes before the
    // directory goes away. The test has a server of its own because it needs deadlines of one
    // second, which would disturb the other tests.
    const testsupport::ScratchDir scratch("/tmp/hubslow-");
    HubDb db(scratch.path());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.ownRows("HUB", "0000000080000000000000000000000000000100000"));
    ASSERT_TRUE(db.addUser("alice", "s3cret", "transfer", 10));
    SoapSettings settings;
    settings.home = scratch.path();
    settings.headerSeconds = 1;
    settings.bodySeconds = 1;
    SoapServer soap(db, settings);
    std::string error;
    ASSERT_TRUE(soap.start(error)) << error;
    const int port = soap.port();
    using slowpeer::SlowPeer;
    const auto tick = std::chrono::milliseconds(200);
    const std::string head = "POST /hbx/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    std::vector<std::unique_ptr<SlowPeer>> heads, hellos, bodies;
    for (int i = 0; i < 60; ++i)
        heads.push_back(std::make_unique<SlowPeer>(slowpeer::overTls(slowpeer::trickling(port, "", head, tick), "")));
    // The braces build a string of six characters including the zero byte, at which a string made
    // from a C literal would end. These peers are not wrapped in overTls(), so their bytes go out
    // as raw TCP and the handshake itself stays unfinished.
    const std::string clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    for (int i = 0; i < 240; ++i)
        hellos.push_back(std::make_unique<SlowPeer>(slowpeer::trickling(port, clientHello, std::string(600, '\0'), tick)));
    for (int i = 0; i < 10; ++i)
        bodies.push_back(
            std::make_unique<SlowPeer>(slowpeer::overTls(slowpeer::trickling(port, head, std::string(1000, 'b'), tick), "")));
    // A connection kept open after its answer is held only until the next head's deadline too.
    const std::string whole = soapEnvelope("<ZV_Get><userid>alice</userid><password>s3cret</password><table>"
                                           "JQSRV.UTCTIME</table><sql>SELECT NODE FROM JQSRV.TNODELST</sql></ZV_Get>");
    // Sends a complete request at once and then stays silent. Its answer comes quickly, so what
    // closes this connection is the wait for a next request.
    SlowPeer kept(slowpeer::overTls(
        slowpeer::trickling(port, "POST /hbx/soap HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(whole.size()) +
                                      "\r\n\r\n" + whole,
                            "", tick),
        ""));
    for (auto &p : heads) ASSERT_TRUE(p->connected());
    for (auto &p : bodies) ASSERT_TRUE(p->connected());
    ASSERT_TRUE(kept.connected());
    // curl gives up after 5 s: the query must not wait for the tricklers.
    std::string cmd = "curl -s --max-time 5 --cacert " + soap.tls().caFile +
                      " -H 'Content-Type: text/xml' --data-binary '<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                      "<SOAP-ENV:Body><ZV_Get><userid>alice</userid><password>s3cret</password><table>JQSRV.UTCTIME"
                      "</table><sql>SELECT NODE FROM JQSRV.TNODELST</sql></ZV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>'"
                      " https://localhost:" + std::to_string(port) + "/hbx/soap";
    FILE *p = popen(cmd.c_str(), "r");
    std::string answer;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) answer.append(buf, n);
    if (p) pclose(p);
    EXPECT_NE(answer.find("<NODE>HUB</NODE>"), std::string::npos) << answer;
    // The limit is one second; 0.8 allows for timer differences and 4.0 for a busy machine with
    // hundreds of peers. A lower value would mean the connection was closed right after the answer
    // instead of being kept.
    const double keptFor = kept.closedAfter();
    EXPECT_GE(keptFor, 0.8);
    EXPECT_LT(keptFor, 4.0);
    EXPECT_NE(kept.received().find("Connection: keep-alive"), std::string::npos) << kept.received().substr(0, 200);
    for (auto *group : {&heads, &hellos, &bodies})
        for (auto &peer : *group) {
            double after = peer->closedAfter();
            EXPECT_GE(after, 0.8);
            // The bodies get a longer bound because their second starts only when the head is
            // complete, after the handshake, while the others are timed from the connect.
            EXPECT_LT(after, group == &bodies ? 4.0 : 3.0);
        }
}

TEST(HubSharedUsers, HubsOfOneUsersFileShareUsersAndTokens)
{
    const testsupport::ScratchDir scratch("/tmp/hubusers-");
    std::string dir = scratch.path();
    std::filesystem::create_directories(dir + "/a");
    std::filesystem::create_directories(dir + "/b");
    {
        // Two hubs in one process, each with its own directory, and both given the same users file
        // as second argument. The block closes servers and databases before the file of hub a is
        // opened directly below.
        HubDb a(dir + "/a", dir + "/users.db"), b(dir + "/b", dir + "/users.db");
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        // Written through a and read through b while both are open, so b must see the change
        // without being reopened.
        ASSERT_TRUE(a.addUser("carol", "pw1", "transfer,command", 10));
        EXPECT_TRUE(b.checkPassword("carol", "pw1"));
        EXPECT_TRUE(b.hasRight("carol", "command"));
        long long expires = 0;
        std::string token = a.issueToken("carol", 60, &expires);
        ASSERT_EQ(token.size(), 43u);
        EXPECT_TRUE(b.checkLogin("carol", token)) << "a token of one hub logs in at the other";
        EXPECT_FALSE(b.checkLogin("dave", token));
        // Over SOAP: a login at one hub, a query with its token at the other.
        SoapSettings sa, sb;
        sa.home = dir + "/a";
        sb.home = dir + "/b";
        SoapServer soapA(a, sa), soapB(b, sb);
        std::string error;
        ASSERT_TRUE(soapA.start(error)) << error;
        ASSERT_TRUE(soapB.start(error)) << error;
        // Each server has a CA of its own, but YSS_CA_FILE names a single file. The two PEM files
        // are joined so that one setting verifies both servers, and the stream is closed by the
        // end of the statement, before libyss reads it.
        std::ofstream(dir + "/cas.pem") << std::ifstream(soapA.tls().caFile).rdbuf() << std::ifstream(soapB.tls().caFile).rdbuf();
        setenv("YSS_CA_FILE", (dir + "/cas.pem").c_str(), 1);
        auto post = [](int port, const std::string &body) {
            std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hbx/soap";
            char *resp = nullptr;
            int32_t len = 0;
            EXPECT_EQ(YSS1_SoapRequest(url.c_str(), body.data(), static_cast<int32_t>(body.size()), &resp, &len, 256), 0u);
            std::string out = resp ? resp : "";
            std::free(resp);
            return out;
        };
        std::string login = post(soapA.port(), "<login><userid>carol</userid><password>pw1</password></login>");
        size_t at = login.find("<TOKEN>");
        ASSERT_NE(at, std::string::npos) << login;
        // Skips the 7 characters of <TOKEN> and takes the 43 of the token.
        std::string t = login.substr(at + 7, 43);
        std::string answer = post(soapB.port(), "<ZV_Get><userid>carol</userid><password>" + t +
                                                    "</password><table>T</table><sql>SELECT NODE FROM JQSRV.TNODELST</sql></ZV_Get>");
        // Only b's table element is asked for, not a row, since ownRows() was never called for
        // this hub. A refused token would give a faultstring instead.
        EXPECT_NE(answer.find("<TABLE>"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("faultstring"), std::string::npos) << answer;
    }
    // Neither hub's own database holds the users.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/a/jqsrv.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    // Preparing the statement fails because the table does not exist there. With no separate users
    // file HUBUSERS sits in jqsrv.db, where dump() reads it. After the failure q is null, which
    // sqlite3_finalize() accepts.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM HUBUSERS", -1, &q, nullptr), SQLITE_ERROR);
    sqlite3_finalize(q);
    sqlite3_close(raw);
}

} // namespace
} // namespace hub
