// The target agent record and the hub node queries: the requests as the hub reads them, the
// answers read into the record, its bounds.
#include "dp_agent.h"
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace deploy {
namespace {

// Runs the hub node queries and their answer readers against a fresh agent record and a buffer of
// the host's size. The set-up tests fill the record, build a request and compare it after one XML
// decoding; the reader tests pass in hand-written TABLE answers and check the record, the flags
// and the message spec. The record and the query type are globals shared with the code under test,
// so the fixture resets them before each test. Flags and buffer keep their values between calls
// within a test, and are reset by hand where that matters.
class DeployAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected clauses name WA, LA and UA, the default list, so a value from the caller's
        // environment must not reach the tests.
        unsetenv("DPLY_OS_AGENT_PRODUCTS");
        buffer_.assign(YCX_OUTPUT_BUFFER_SIZE, '\0');
        sql_ = buffer_.data();
        m_currentAgentInfo = new DeployAgentInfo;
        // The record is initialised before use, since the tests fill only the fields they need.
        initAgentInfoStruct(m_currentAgentInfo);
        m_currentQueryType = 0;
    }
    void TearDown() override {
        delete m_currentAgentInfo;
        // Clearing the global keeps it from pointing at the deleted record once the test is over.
        m_currentAgentInfo = nullptr;
    }
    // The request as the hub reads it (the XML decoded once).
    std::string read() const {
        std::string text;
        // A request that does not decode fails the test here and shows the raw text; the
        // comparison in the caller then fails as well.
        EXPECT_TRUE(dptest::xmlDecodeOnce(sql_, text)) << sql_;
        return text;
    }
    static std::string table(const std::string &rows) { return "<TABLE>" + rows + "</TABLE>"; }

    std::vector<char> buffer_;
    char *sql_ = nullptr;
    char send_ = 'N', processed_ = 'N';
};

TEST_F(DeployAgent, BuildsTheNodeQueries) {
    // The login has to live as long as the set-ups run: without a session they return 2, as the
    // next test shows.
    dptest::HubLogin login;
    DeployAgentInfo &r = *m_currentAgentInfo;
    // The values hold characters that one of the two layers must change: the quote is doubled by
    // the SQL layer, while "<", ">" and "&" become entities in the XML layer.
    std::strcpy(r.msn, "web'7:LZ");
    std::strcpy(r.node, "Primary:web<7>:NT");
    std::strcpy(r.hostname, "web&7");
    std::strcpy(r.product, "lz");
    ASSERT_EQ(setupGetManagedSystemInfoQuery(&sql_, &send_, &processed_), 0);
    EXPECT_EQ(read(), "SELECT PRODUCT, HOSTADDR, JQONLINE, VERSION, RESERVED FROM JQSRV.INODESTS WHERE NODE = 'web''7:LZ'");
    EXPECT_EQ(m_currentQueryType, 1);
    EXPECT_EQ(send_, 'Y');
    ASSERT_EQ(setupGetNodeHostnameQuery(&sql_, &send_, &processed_), 0);
    // The node query limits the answer to the operating-system agents, with one PRODUCT comparison
    // for each code of the default list.
    EXPECT_EQ(read(), "SELECT HOSTADDR FROM JQSRV.INODESTS WHERE NODE = 'Primary:web<7>:NT' AND (PRODUCT = 'WA' OR "
                      "PRODUCT = 'LA' OR PRODUCT = 'UA')");
    EXPECT_EQ(m_currentQueryType, 4);
    ASSERT_EQ(setupGetAgentManagedSystemInfoQuery(&sql_, &send_), 0);
    // The element marks of the pattern travel as entities and reach the hub as markup text.
    EXPECT_NE(std::string(sql_).find("'*&lt;NM&gt;web&amp;7&lt;/NM&gt;*'"), std::string::npos) << sql_;
    // The record holds "lz" but the query asks for 'LZ': this set-up upper-cases the product code.
    EXPECT_EQ(read(), "SELECT NODE, JQONLINE, VERSION FROM JQSRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web&7</NM>*' AND "
                      "PRODUCT = 'LZ'");
    EXPECT_EQ(m_currentQueryType, 6);
    ASSERT_EQ(setupGetAgentManagedSystemThrunodeInfoQuery(&sql_, &send_), 0);
    // rfind with position 0 matches only at the start, so this checks the beginning of the
    // statement and leaves the rest open.
    EXPECT_EQ(read().rfind("SELECT NODE, JQONLINE, VERSION, THRUNODE FROM", 0), 0u);
    EXPECT_EQ(m_currentQueryType, 18);
    // The agent name is passed as an argument here instead of being read from the record, and its
    // quote is doubled all the same.
    ASSERT_EQ(setupGetSystemsManagedByAgent(&sql_, &send_, "it's"), 0);
    EXPECT_EQ(read(), "SELECT NODE FROM JQSRV.INODESTS WHERE THRUNODE = 'it''s'");
    EXPECT_EQ(m_currentQueryType, 7);
    ASSERT_EQ(setupGetHubHubrexPlatformQuery(&sql_, &send_), 0);
    // The raw buffer can be compared directly, as nothing in this statement needs an XML entity.
    EXPECT_STREQ(sql_, "SELECT VALUE FROM JQSRV.TSYSINFO WHERE NAME='System Type'");
    EXPECT_EQ(m_currentQueryType, 16);
    // The command name arrives already quoted and appears in the statement as given. The product
    // stays "lz" here, unlike in the agent query above.
    ASSERT_EQ(createDeployTableQuery(&sql_, "'PROBELINKSET'"), 0);
    EXPECT_EQ(read(), "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJDPLY WHERE TARGETMSN = 'web''7:LZ' AND "
                      "NODEID = 'Primary:web<7>:NT' AND PRODUCT = 'lz' AND COMMAND = 'PROBELINKSET'");
}

TEST_F(DeployAgent, WithoutALoginTheSetUpsEndTheCommand) {
    setenv("QVXCTL_HOME", "/nonexistent/qvxctl-home", 1);
    {
        dptest::HubLogin login; // made and gone: no session left
    }
    EXPECT_EQ(setupGetManagedSystemInfoQuery(&sql_, &send_, &processed_), 2);
    EXPECT_STREQ(sql_, "001E@S");
    EXPECT_EQ(processed_, 'Y');
    // sendRequest is 'Y' here although the command has ended; the host sends a request only while
    // processed is not 'Y', so nothing goes out.
    EXPECT_EQ(send_, 'Y');
    // Both flags go back to 'N' so that the next checks see what the second set-up sets by itself.
    processed_ = send_ = 'N';
    EXPECT_EQ(setupGetNodeHostnameQuery(&sql_, &send_, &processed_), 2);
    EXPECT_EQ(processed_, 'Y');
    EXPECT_EQ(send_, 'N');
}

TEST_F(DeployAgent, ProductClauses) {
    const struct {
        const char *list, *clause;
    } cases[] = {
        {"LZ", " AND (PRODUCT = 'LZ')"},
        {"WA,,LA,", " AND (PRODUCT = 'WA' OR PRODUCT = 'LA')"},
        {"", ""},
        {",", ""},
        {"a'b", " AND (PRODUCT = 'a''b')"},
    };
    for (const auto &c : cases) {
        // The clause is appended to what the buffer holds, so it must be emptied before each case.
        sql_[0] = '\0';
        ASSERT_EQ(appendProductTypesQuery(c.list, &sql_), 0);
        // Empty pieces of the list give no comparison, and a list without codes gives no clause,
        // not even " AND ()".
        EXPECT_STREQ(sql_, c.clause) << c.list;
    }
    // The text leaves 10 bytes up to the end of the buffer, NUL included, while the clause for
    // "LZ" needs 21 characters; the call must refuse it and replace the whole text by the error
    // spec.
    std::memset(sql_, 'x', YCX_OUTPUT_BUFFER_SIZE - 10);
    sql_[YCX_OUTPUT_BUFFER_SIZE - 10] = '\0';
    EXPECT_EQ(appendProductTypesQuery("LZ", &sql_), 8);
    EXPECT_STREQ(sql_, "099E@S");
}

TEST_F(DeployAgent, ReadsTheManagedSystemAndItsHost) {
    DeployAgentInfo &r = *m_currentAgentInfo;
    // The "@" in the name comes into play at the end of this test, where the message spec must
    // carry it doubled.
    std::strcpy(r.msn, "web@7:LZ");
    // The host name as HOSTADDR's NM child.
    std::string answer = table("<ROW><PRODUCT>LZ</PRODUCT><HOSTADDR><IP>10.0.0.7</IP><NM>web7</NM></HOSTADDR>"
                               "<JQONLINE>Y</JQONLINE><VERSION>06.23.01</VERSION><RESERVED>FP=02</RESERVED></ROW>");
    ASSERT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &sql_, &send_, &processed_), 0);
    EXPECT_STREQ(r.product, "LZ");
    EXPECT_EQ(r.online, 'Y');
    EXPECT_STREQ(r.version, "06.23.01");
    EXPECT_STREQ(r.hostname, "web7");
    // Reading this answer also writes the next request: the query type moves to 2 and sendRequest
    // is set, while processed stays 'N' because the command goes on.
    EXPECT_EQ(m_currentQueryType, 2);
    EXPECT_EQ(send_, 'Y');
    EXPECT_EQ(processed_, 'N');
    EXPECT_EQ(read(), "SELECT NODE FROM JQSRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web7</NM>*' AND (PRODUCT = 'WA' OR "
                      "PRODUCT = 'LA' OR PRODUCT = 'UA')");
    // Else "<NM>..</NM>" inside the HOSTADDR text.
    answer = table("<ROW><PRODUCT>LZ</PRODUCT><HOSTADDR>ip:#1&lt;NM&gt;web8&lt;/NM&gt;</HOSTADDR><JQONLINE>N"
                   "</JQONLINE><VERSION>06.23.01</VERSION><RESERVED></RESERVED></ROW>");
    ASSERT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &sql_, &send_, &processed_), 0);
    EXPECT_STREQ(r.hostname, "web8");
    EXPECT_EQ(r.online, 'N');
    // No host name, or one longer than its field: none.
    for (const std::string &host : {std::string(), std::string(33, 'h')}) {
        // The previous pass leaves 'Y' behind, which would let the check below succeed without the
        // call setting it.
        processed_ = 'N';
        answer = table("<ROW><PRODUCT>LZ</PRODUCT><HOSTADDR><NM>" + host + "</NM></HOSTADDR><JQONLINE>Y</JQONLINE>"
                       "<VERSION>1</VERSION><RESERVED/></ROW>");
        EXPECT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &sql_, &send_, &processed_), 8) << host;
        EXPECT_STREQ(sql_, "099E@S");
        EXPECT_EQ(processed_, 'Y');
    }
    // 32 characters is the longest host name accepted, the counterpart of the 33 refused above.
    std::string host32(32, 'h');
    answer = table("<ROW><PRODUCT>LZ</PRODUCT><HOSTADDR><NM>" + host32 + "</NM></HOSTADDR><JQONLINE>Y</JQONLINE>"
                   "<VERSION>1</VERSION><RESERVED/></ROW>");
    EXPECT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &sql_, &send_, &processed_), 0);
    EXPECT_EQ(std::string(r.hostname), host32);
    // A version over its field.
    answer = table("<ROW><PRODUCT>LZ</PRODUCT><HOSTADDR><NM>h</NM></HOSTADDR><JQONLINE>Y</JQONLINE><VERSION>"
                   "0123456789abc</VERSION><RESERVED/></ROW>");
    // The version has 13 characters, too many for its field, and the call gives 8 instead of
    // cutting it short.
    EXPECT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &sql_, &send_, &processed_), 8);
    // No row: the managed system is named, escaped.
    EXPECT_EQ(processGetManagedSystemInfoQuery(table("").c_str(), &sql_, &send_, &processed_), 9);
    // The count is 2, for the managed system and "HP"; the doubled "@" does not start a third
    // parameter.
    EXPECT_STREQ(sql_, "005E@S@2@web@@7:LZ@HP");
    // A null answer gives the same result as a table without rows.
    EXPECT_EQ(processGetManagedSystemInfoQuery(nullptr, &sql_, &send_, &processed_), 9);
}

TEST_F(DeployAgent, ReadsNodesAgentsAndManagedSystems) {
    DeployAgentInfo &r = *m_currentAgentInfo;
    std::strcpy(r.node, "n@1");
    // The caller passes the message to use when no row is found, here "004E"; it plays no part in
    // a successful read.
    EXPECT_EQ(processGetNodeHostnameQuery(table("<ROW><HOSTADDR><NM>h1</NM></HOSTADDR></ROW>").c_str(), &sql_, &send_,
                                          &processed_, "004E"),
              0);
    EXPECT_STREQ(r.hostname, "h1");
    // Without an NM element or NM marks in the text, the whole HOSTADDR text is taken as the host
    // name.
    EXPECT_EQ(processGetNodeHostnameQuery(table("<ROW><HOSTADDR>plain</HOSTADDR></ROW>").c_str(), &sql_, &send_,
                                          &processed_, "004E"),
              0);
    EXPECT_STREQ(r.hostname, "plain");
    EXPECT_EQ(processGetNodeHostnameQuery(table("").c_str(), &sql_, &send_, &processed_, "004E"), 8);
    EXPECT_STREQ(sql_, "004E@S@2@n@@1@HP");
    // Text that is not well-formed XML gives 9, apart from the 8 of a well-formed table without
    // rows.
    EXPECT_EQ(processGetNodeHostnameQuery("<broken", &sql_, &send_, &processed_, "004E"), 9);

    std::strcpy(r.product, "lz");
    EXPECT_EQ(processGetAgentManagedSystemInfoQuery(
                  table("<ROW><NODE>a:LZ</NODE><JQONLINE>Y</JQONLINE><VERSION>06.23</VERSION></ROW>").c_str(), &sql_,
                  &send_, &processed_),
              0);
    EXPECT_STREQ(r.msn, "a:LZ");
    EXPECT_EQ(r.online, 'Y');
    EXPECT_STREQ(r.version, "06.23");
    EXPECT_EQ(processGetAgentManagedSystemInfoQuery(table("").c_str(), &sql_, &send_, &processed_), 9);
    EXPECT_STREQ(sql_, "013E@S@2@lz@HP");
    // A node name of 65 characters is refused with 8.
    EXPECT_EQ(processGetAgentManagedSystemInfoQuery(
                  table("<ROW><NODE>" + std::string(65, 'm') + "</NODE><JQONLINE>Y</JQONLINE><VERSION>1</VERSION></ROW>")
                      .c_str(),
                  &sql_, &send_, &processed_),
              8);

    EXPECT_EQ(processGetManagedOSInfoQuery(table("<ROW><NODE>os1</NODE></ROW>").c_str(), &sql_, &send_, &processed_,
                                           "006E"),
              0);
    EXPECT_STREQ(r.node, "os1");
    // An empty table gives 6 with the caller's message, whereas an answer without a TABLE gives 8
    // and the internal error spec.
    EXPECT_EQ(processGetManagedOSInfoQuery(table("").c_str(), &sql_, &send_, &processed_, "006E"), 6);
    EXPECT_STREQ(sql_, "006E@S");
    EXPECT_EQ(processGetManagedOSInfoQuery("<x/>", &sql_, &send_, &processed_, "006E"), 8);
    EXPECT_STREQ(sql_, "099E@S");

    std::strcpy(r.msn, "a:LZ");
    std::string rows;
    for (int i = 0; i < 3; ++i) rows += "<ROW><NODE>s" + std::to_string(i) + "</NODE></ROW>";
    EXPECT_EQ(processGetSystemsManagedByAgent(table(rows).c_str(), &sql_, &send_, &processed_), 0);
    // The agent itself comes first, followed by the systems in row order, joined by ", ".
    EXPECT_STREQ(r.msnList, "a:LZ, s0, s1, s2");
    // An answer without a TABLE is no error for this reader: the list then names the agent alone.
    EXPECT_EQ(processGetSystemsManagedByAgent("<x/>", &sql_, &send_, &processed_), 0);
    EXPECT_STREQ(r.msnList, "a:LZ");
    // Past 6,400 characters: 8, the list holding the agent alone.
    rows.clear();
    // 200 names of 30 characters make 6,000, their 200 separators of two characters 400, and
    // "a:LZ" 4 more: 6,404 in all, just over the limit.
    for (int i = 0; i < 200; ++i) rows += "<ROW><NODE>" + std::string(30, 'x') + "</NODE></ROW>";
    EXPECT_EQ(processGetSystemsManagedByAgent(table(rows).c_str(), &sql_, &send_, &processed_), 8);
    EXPECT_STREQ(r.msnList, "a:LZ");
    EXPECT_STREQ(sql_, "099E@S");
}

TEST_F(DeployAgent, PlatformOnlineAndHostAddressReaders) {
    const struct {
        const char *answer;
        int result;
        const char *spec;
    } platforms[] = {
        {"<TABLE><ROW><VALUE>Linux 5.4</VALUE></ROW></TABLE>", 0, ""},
        {"<TABLE><ROW><VALUE>mainvu v2.1</VALUE></ROW></TABLE>", 10, "100E@S"},
        {"<TABLE></TABLE>", 9, "099E@S"},
        {"<oops", 9, "099E@S"},
    };
    for (const auto &p : platforms) {
        // A successful call is expected to leave the buffer empty, so the spec of an earlier case
        // must be removed first.
        sql_[0] = '\0';
        processed_ = 'N';
        EXPECT_EQ(processGetHubHubrexPlatformQuery(p.answer, &sql_, &send_, &processed_), p.result) << p.answer;
        EXPECT_STREQ(sql_, p.spec);
        EXPECT_EQ(processed_, p.result ? 'Y' : 'N');
    }
    EXPECT_EQ(processGetHubHubrexPlatformQuery(nullptr, &sql_, &send_, &processed_), 9);

    const char *online = "<TABLE><ROW><A>x</A><B>Yes</B></ROW><ROW><A>y</A><B>N</B></ROW></TABLE>";
    // -1 is neither of the two results, so a call that left the value alone would be noticed.
    int on = -1;
    // The last two arguments are the columns of a row and the column to read, counted from 0.
    // Column 1 of the first row is "Yes", which counts as online; column 0 is "x", which does not.
    EXPECT_EQ(isManagedSystemOnline(online, &on, 2, 1), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(isManagedSystemOnline(online, &on, 2, 0), 0);
    EXPECT_EQ(on, 0);
    // An empty cell reads as offline with result 0; a table without rows is an error, and so is a
    // column count that does not match the rows.
    EXPECT_EQ(isManagedSystemOnline("<TABLE><ROW><A></A></ROW></TABLE>", &on, 1, 0), 0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(isManagedSystemOnline("<TABLE></TABLE>", &on, 1, 0), 8);
    EXPECT_EQ(isManagedSystemOnline(online, &on, 3, 0), 8);
    EXPECT_EQ(doesEntityExist(online, 2), 1);
    EXPECT_EQ(doesEntityExist("<TABLE></TABLE>", 2), 0);
    // A malformed answer counts as no entity, and there is no separate error result.
    EXPECT_EQ(doesEntityExist("<x", 2), 0);

    char *out = nullptr;
    // The closing mark stands before the opening one, so no name lies between them: the result is
    // still 0, but out stays null and the record's host name empty.
    EXPECT_EQ(getHostnameFromHostaddrResponse("ip:#1</NM>x<NM>", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(m_currentAgentInfo->hostname, "");
    EXPECT_EQ(getHostnameFromHostaddrResponse("ip:#1<NM>web9</NM>", &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "web9");
    EXPECT_STREQ(m_currentAgentInfo->hostname, "web9");
    // The name comes back in an array of its own that the caller must release with delete[]; the
    // record keeps a separate copy.
    delete[] out;
    // Resetting the pointer keeps the already deleted array from being deleted again should the
    // next call leave out untouched.
    out = nullptr;
    EXPECT_EQ(getHostnameFromHostaddrResponse(("<NM>" + std::string(33, 'h') + "</NM>").c_str(), &out), 0);
    EXPECT_STREQ(m_currentAgentInfo->hostname, ""); // over its field: none
    delete[] out;

    // calloc leaves the second slot null, so the count of 2 also covers an entry without a text.
    char **values = static_cast<char **>(std::calloc(2, sizeof(char *)));
    values[0] = strdup("a");
    EXPECT_EQ(deleteValuesArray(values, 2), 0);
    // With a null array the count is of no account: 3 is given and the result is still 0.
    EXPECT_EQ(deleteValuesArray(nullptr, 3), 0);
}

} // namespace
} // namespace deploy
