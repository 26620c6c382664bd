// The host's services beyond the request loop: the display splitter, child values, the hub's
// version, servers and affinities against the hub-mode peer, prompts on standard input,
// tables and ids.
#include "ycx_internal.h"

#include "soap_peer.h"
#include "testca.h"
#include "ycxtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

namespace ycx {
namespace {

// The peer is started with this password and the request parameters carry it, so both sides must
// use the same constant.
const char kSvcPassword[] = "svc-secret";

std::string svcTable(const std::string &rows) { return "<TABLE>" + rows + "</TABLE>"; }

// What fn prints on standard output.
std::string svcStdout(const std::function<void()> &fn) {
    // Text already buffered must leave first, or it would end up in the capture.
    std::fflush(stdout);
    char path[] = "/tmp/ycx-out-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    // Swapping the descriptor rather than the stream also catches output that bypasses stdio.
    dup2(fd, 1);
    fn();
    // What fn left in the buffer must be flushed while descriptor 1 is still the file; after the
    // second dup2 it would go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = ycxtest::slurp(path);
    unlink(path);
    return out;
}

// Runs fn with input as standard input (a file: not a terminal).
void svcWithInput(const std::string &input, const std::function<void()> &fn) {
    char path[] = "/tmp/ycx-in-XXXXXX";
    int fd = mkstemp(path);
    // A failure here returns from this helper only: fn is not run, and the calling test goes on.
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The write left the offset at the end, and a duplicated descriptor shares that offset, so
    // without the rewind fn would see the end of input at once.
    lseek(fd, 0, SEEK_SET);
    int saved = dup(0);
    dup2(fd, 0);
    fn();
    dup2(saved, 0);
    close(saved);
    close(fd);
    unlink(path);
}

TEST(YcxDisplaySplitter, TrimsPaddingAndLineEndsAndFreesItsTexts) {
    const char *answer = "<TABLE><ROW><A>  06.23.00  </A><B>two\nlines\tand a tab</B></ROW>"
                         "<ROW><A>        </A><B>&lt;x&gt; </B></ROW></TABLE>";
    int rows = -1;
    char **values = nullptr;
    // Values are stored row by row, so column c of row r is values[r * 2 + c]. Blanks at both ends
    // go, an inner newline or tab becomes one blank, and entities are decoded: "&lt;x&gt; " ends
    // as "<x>". A cell of blanks becomes an empty text, not null.
    ASSERT_EQ(parseSoapResponseIntoArrayforDisplay(answer, &rows, 2, &values), 0);
    ASSERT_EQ(rows, 2);
    EXPECT_STREQ(values[0], "06.23.00");
    EXPECT_STREQ(values[1], "two lines and a tab");
    EXPECT_STREQ(values[2], "");
    EXPECT_STREQ(values[3], "<x>");
    // The count is that of all cells, rows times columns. The call also sets the pointer to null,
    // which is what makes the repeated call below harmless.
    freeValuesList(&values, rows * 2);
    EXPECT_EQ(values, nullptr);
    freeValuesList(&values, 4); // a freed list again: nothing
    freeValuesList(nullptr, 4);
    // The plain splitter keeps values as they are.
    ASSERT_EQ(parseSoapResponseIntoArray(answer, &rows, 2, &values), 0);
    EXPECT_STREQ(values[0], "  06.23.00  ");
    freeValuesList(&values, rows * 2);
    // The answers are a table cut off before its end, a document without a table, and an empty
    // text. Rows is still 2 from the call above when the first one runs, so the 0 shows that a
    // failure resets it.
    for (const char *bad : {"<TABLE><ROW><A>1</A></ROW>", "<FAULT/>", ""}) {
        EXPECT_EQ(parseSoapResponseIntoArrayforDisplay(bad, &rows, 1, &values), 1) << bad;
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(rows, 0);
    }
    // Asking for three columns where the rows have two has its own status, 2, and a null answer
    // gives 3.
    EXPECT_EQ(parseSoapResponseIntoArrayforDisplay(answer, &rows, 3, &values), 2);
    EXPECT_EQ(parseSoapResponseIntoArrayforDisplay(nullptr, &rows, 1, &values), 3);
}

TEST(YcxChildValue, ReadsTheChildOfTheFirstParentThatHasOne) {
    // Status 0 with a null value means a well-formed table without such a child, while an empty
    // child gives an empty text. In the second case the first HOSTADDR holds only text, so the
    // search goes on to the next row and finds "a&amp;b", decoded to "a&b". An NM outside the
    // parent does not count. A missing or cut-off table is status 1.
    const struct {
        const char *answer;
        int status;
        const char *value; // nullptr: none
    } cases[] = {
        {"<TABLE><ROW><HOSTADDR><IP>10.1.1.1</IP><NM>web7</NM></HOSTADDR></ROW></TABLE>", 0, "web7"},
        {"<TABLE><ROW><HOSTADDR>ip.pipe:#10.1.1.1</HOSTADDR></ROW><ROW><HOSTADDR><NM>a&amp;b</NM></HOSTADDR></ROW>"
         "</TABLE>",
         0, "a&b"},
        {"<TABLE><ROW><HOSTADDR>&lt;NM&gt;web7&lt;/NM&gt;</HOSTADDR></ROW></TABLE>", 0, nullptr}, // text, not markup
        {"<TABLE><ROW><NM>outside</NM></ROW></TABLE>", 0, nullptr},
        {"<TABLE></TABLE>", 0, nullptr},
        {"<TABLE><ROW><HOSTADDR><NM></NM></HOSTADDR></ROW></TABLE>", 0, ""},
        {"<S:Envelope xmlns:S=\"u\"><S:Body><TABLE><ROW><HOSTADDR><NM>n</NM></HOSTADDR></ROW></TABLE></S:Body>"
         "</S:Envelope>",
         0, "n"},
        {"<HOSTADDR><NM>no table</NM></HOSTADDR>", 1, nullptr},
        {"<TABLE><ROW><HOSTADDR><NM>cut", 1, nullptr},
    };
    for (const auto &c : cases) {
        // The non-null marker proves that the call itself stores null when it finds nothing.
        char *value = reinterpret_cast<char *>(1);
        EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", c.answer, &value), c.status) << c.answer;
        if (c.value) {
            ASSERT_NE(value, nullptr) << c.answer;
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr) << c.answer;
        }
        // This text comes from malloc, unlike those of the prompts below, which are released with
        // delete[].
        std::free(value);
    }
    char *value = nullptr;
    EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", nullptr, &value), 1);
    EXPECT_EQ(parseChildValueFromSoapResponse("", "NM", "<TABLE/>", &value), 1);
}

TEST(YcxIds, AreVersionFourUuidsEachNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char buffer[YCX_UUID_SIZE];
        // With the buffer full of x, the length of 36 is right only if the call writes the
        // terminating NUL itself.
        std::memset(buffer, 'x', sizeof buffer);
        ASSERT_EQ(getUUID(buffer), 0);
        std::string id = buffer;
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '4');
        // Character 14 is the UUID's version digit. Character 19 carries the variant in its top
        // two bits, binary 10, which leaves 8, 9, a or b; the check also demands lower case.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 50 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(getUUID(nullptr), 1);
}

class YcxPrompts : public ::testing::Test {
protected:
    // The prompts and labels are looked up in the catalogues of this directory, so it has to be
    // set before the first message call.
    void SetUp() override { setenv("QVXCTL_MSG_DIR", YCX_TEST_MSG_DIR, 1); }
};

TEST_F(YcxPrompts, ReadLinesOfStandardInputAndStopAtItsEnd) {
    svcWithInput("alice-with-a-rather-long-name\r\nsecret\ny es\n\n", [] {
        // The limit of 10 cuts the name to "alice-with", and the rest of that line is thrown away:
        // the next read returns "secret", not the remainder.
        char *user = getUserName(10, 0);
        ASSERT_NE(user, nullptr);
        EXPECT_STREQ(user, "alice-with"); // at most max characters
        delete[] user;
        char *password = getPassword(50);
        ASSERT_NE(password, nullptr);
        EXPECT_STREQ(password, "secret");
        delete[] password;
        std::string shown = svcStdout([] {
            // The first character of "y es" is the reply and the rest of the line is dropped, as
            // the following read meets the empty line. An empty line and the end of input both
            // give 0 here.
            EXPECT_EQ(getUserReq("grp@1", "ycxdemoErr.xml", "011I"), 'y');
            EXPECT_EQ(getUserReq(nullptr, "ycxdemoErr.xml", "012I"), 0); // an empty line
            EXPECT_EQ(getUserReq(nullptr, "ycxdemoErr.xml", "012I"), 0); // the end of input
        });
        // No line breaks separate the prompts, because input from a file is not echoed and the
        // calls add none.
        EXPECT_EQ(shown, "QVXDM011I Proceed with grp@1? QVXDM012I Sure? QVXDM012I Sure? ");
        // At the end of input these two return null, so a caller can tell it from a typed value.
        EXPECT_EQ(getUserName(50, 0), nullptr);
        EXPECT_EQ(getPassword(50), nullptr);
    });
}

TEST_F(YcxPrompts, DisplayCliXmlMsgPrintsAndHandsOutMallocText) {
    char a[] = "web7", b[] = "06.23.00";
    char *params[] = {a, b};
    char *text = nullptr;
    // The printed line starts with the id and ends in a newline, while the returned text has
    // neither. For an id not in the catalogue the returned text does name it, followed by each
    // parameter in brackets.
    std::string out = svcStdout([&] { text = displayCliXmlMsg("PXJC004E", params, "pxj_ctrl_msg.xml", 2, 0); });
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "The bundle web7 of version 06.23.00 is not in the depot.");
    EXPECT_EQ(out, "PXJC004E The bundle web7 of version 06.23.00 is not in the depot.\n");
    std::free(text);
    // An id the catalogue lacks: the id and the parameters.
    out = svcStdout([&] { text = displayCliXmlMsg("KDY0001E", params, "pxj_ctrl_msg.xml", 2, 0); });
    EXPECT_STREQ(text, "KDY0001E [web7] [06.23.00]");
    std::free(text);
    // The usage catalogue's labels print as their text alone.
    char *label = displayMsg("022U", nullptr, "ycxgroupsUsg.xml", 0, 0, 0);
    EXPECT_STREQ(label, "Node");
    delete[] label;
}

TEST_F(YcxPrompts, TablesPrintAlignedCellsAndKeyValueRows) {
    char h1[] = "022U", h2[] = "016U";
    char *headingIds[] = {h1, h2};
    char **ids = headingIds;
    // The accented letter takes two bytes, so "café-node" is 10 bytes but 9 characters. The nine
    // dashes expected below show that widths are counted in characters.
    char c1[] = "web7", c2[] = "06.23", c3[] = "caf\xC3\xA9-node", c4[] = "";
    char *cellArray[] = {c1, c2, c3, c4};
    char **cells = cellArray;
    std::string table = svcStdout([&] { EXPECT_EQ(outputResourceData(&ids, 2, 1, 0, "ycxgroupsUsg.xml", &cells, 1, 2), 0); });
    // Every line is indented by two blanks, and a column is as wide as its longest cell or heading
    // plus a gap of two: "Node" is padded to 9, then come the two blanks. The empty last cell
    // leaves no trailing blanks behind.
    EXPECT_EQ(table, "  Node       Version\n"
                     "  ---------  -------\n"
                     "  web7       06.23\n"
                     "  caf\xC3\xA9-node\n");
    std::string separated =
        svcStdout([&] { EXPECT_EQ(outputResourceData(&ids, 2, 0, '|', "ycxgroupsUsg.xml", &cells, 1, 1), 0); });
    // Without headings the rule goes too, and the separator stands between cells with a blank on
    // each side.
    EXPECT_EQ(separated, "  web7 | 06.23\n");
    std::string pairs =
        svcStdout([&] { EXPECT_EQ(outputResourceData(&ids, 2, 1, 0, "ycxgroupsUsg.xml", &cells, 0, 1), 0); });
    // In this form each cell is a line with its heading and a colon, and an empty line closes the
    // row.
    EXPECT_EQ(pairs, "  Node: web7\n  Version: 06.23\n\n");
    char blank[] = " ";
    char *headingArray[] = {blank};
    char **headings = headingArray;
    std::string unindented =
        svcStdout([&] { EXPECT_EQ(vOutputResourceData(&cells, "ycxgroupsUsg.xml", 1, 1, &headings, 0), 0); });
    EXPECT_EQ(unindented, "web7\n");
    // No columns, or no cells at all, give 1.
    EXPECT_EQ(outputResourceData(&ids, 0, 1, 0, "ycxgroupsUsg.xml", &cells, 1, 1), 1);
    EXPECT_EQ(outputResourceData(&ids, 2, 1, 0, "ycxgroupsUsg.xml", nullptr, 1, 1), 1);
}

// The host's queries against the hub-mode peer, answered from a table of SQL texts.
class YcxHubServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(ycxtest::tempDir("svc"));
        answers_ = new std::string(*dir_ + "/answers.json");
        // The variable is set only around the construction of the peer, which has to learn the
        // path then. The file itself need not exist yet, as each test writes it later through
        // answer().
        setenv("SOAP_PEER_ANSWERS", answers_->c_str(), 1);
        ca_ = new testca::Ca("Ycx Services CA");
        testca::Issued hub = ca_->issue("hub", {"DNS:localhost", "IP:127.0.0.1"});
        peer_ = new soappeer::SoapPeer(YCX_PEER_SCRIPT, hub.cert, hub.key, {"hub", "alice", kSvcPassword});
        unsetenv("SOAP_PEER_ANSWERS");
    }
    static void TearDownTestSuite() {
        // The peer goes first, so that nothing uses the answers and the log while they are
        // removed; rmdir then needs the directory empty.
        delete peer_;
        delete ca_;
        unlink(answers_->c_str());
        unlink((*answers_ + ".log").c_str());
        rmdir(dir_->c_str());
        delete answers_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_GT(peer_->port(), 0);
        setenv("YSS_CA_FILE", ca_->caFile().c_str(), 1);
        // The port text must be final before the next line, since params_ keeps raw pointers into
        // these strings. Changing one of them later could leave its pointer dangling.
        port_ = std::to_string(peer_->port());
        params_ = {prefix_.data(), port_.data(), host_.data(), user_.data(), password_.data()};
        // Dropping the old log limits sent() to the requests of the current test.
        unlink((*answers_ + ".log").c_str());
    }
    void TearDown() override { unsetenv("YSS_CA_FILE"); }
    // Answers: SQL text as sent and the body (without its envelope).
    static void answer(const std::vector<std::pair<std::string, std::string>> &table) {
        std::string json = "{";
        for (const auto &[sql, body] : table) {
            if (json.size() > 1) json += ",";
            json += jsonText(sql) + ":" + jsonText(body);
        }
        // The table is written under another name and then renamed over the old one, so the
        // running peer sees either the old table or the new one, not a half-written file.
        ycxtest::spill(*answers_ + ".tmp", json + "}");
        rename((*answers_ + ".tmp").c_str(), answers_->c_str());
    }
    static std::string jsonText(const std::string &s) {
        std::string out = "\"";
        for (char c : s) {
            // Only quotes and backslashes are escaped, so the texts given to answer() must hold no
            // control characters, which JSON does not allow raw in a string.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    static std::string sent() { return ycxtest::slurp(*answers_ + ".log"); }

    static inline std::string *dir_ = nullptr, *answers_ = nullptr;
    static inline testca::Ca *ca_ = nullptr;
    static inline soappeer::SoapPeer *peer_ = nullptr;
    std::string prefix_ = "https://", port_, host_ = "127.0.0.1", user_ = "alice", password_ = kSvcPassword;
    subcmd_soap_request_params params_{};
};

const char kSvcHubSql[] = "SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = '*HUB'";

TEST_F(YcxHubServices, HubVersionComesFromTheHubsOwnRow) {
    // The node is H&Q'1. Its quote is doubled for SQL and its ampersand written as an entity for
    // the XML request, so the name from the hub's row has to be decoded first and then encoded
    // anew.
    const std::string versionSql = "SELECT VERSION FROM JQSRV.INODESTS WHERE NODE = 'H&amp;Q''1'";
    // 9 means the hub supports it and 0 that it does not: 06.23.01 gives 9 and 06.22.99 gives 0. A
    // failed query returns its own status instead, 7 or 8 here, so 9 cannot be mistaken for one. A
    // version of blanks counts as success with no version. No row and a fault are both 7, a
    // cut-off answer is 8.
    const struct {
        std::string hubRows, versionAnswer;
        int status;
        const char *version;
        int dynamic;
    } cases[] = {
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", svcTable("<ROW><VERSION>06.23.01</VERSION></ROW>"), 0, "06.23.01", 9},
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", svcTable("<ROW><VERSION>06.22.99</VERSION></ROW>"), 0, "06.22.99", 0},
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", svcTable("<ROW><VERSION>        </VERSION></ROW>"), 0, nullptr, 0},
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", svcTable(""), 7, nullptr, 7},
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", "FAULT:no such table", 7, nullptr, 7},
        {"<ROW><NODE>H&amp;Q'1</NODE></ROW>", "<TABLE><ROW><VERSION>1", 8, nullptr, 8},
        {"", "", 7, nullptr, 7}, // no hub row
    };
    for (const auto &c : cases) {
        answer({{kSvcHubSql, svcTable(c.hubRows)}, {versionSql, c.versionAnswer}});
        char *version = reinterpret_cast<char *>(1);
        EXPECT_EQ(getHubrexVersion(&params_, nullptr, nullptr, &version, 0), c.status) << c.versionAnswer;
        if (c.version) {
            ASSERT_NE(version, nullptr);
            EXPECT_STREQ(version, c.version);
        } else {
            EXPECT_EQ(version, nullptr) << c.versionAnswer;
        }
        delete[] version;
        EXPECT_EQ(supportsDynamicAffinitySQL(&params_, nullptr, nullptr), c.dynamic) << c.versionAnswer;
    }
    EXPECT_NE(sent().find(ycxtest::slurp(*answers_).empty() ? "" : "'H&amp;Q''1'"), std::string::npos);
    // A hub that cannot be reached.
    std::string closed = "1";
    subcmd_soap_request_params away{prefix_.data(), closed.data(), host_.data(), user_.data(), password_.data()};
    char *version = nullptr;
    // A failed connection is 4 from both functions, and missing parameters are 8.
    EXPECT_EQ(getHubrexVersion(&away, nullptr, nullptr, &version, 1), 4);
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(supportsDynamicAffinitySQL(&away, nullptr, nullptr), 4);
    EXPECT_EQ(getHubrexVersion(nullptr, nullptr, nullptr, &version, 0), 8);
}

TEST_F(YcxHubServices, ServersOnlineHubFirstAndAffinitiesOfAProduct) {
    const std::string listSql =
        "SELECT NODE, NODELIST FROM JQSRV.TNODELST WHERE NODELIST = '*HUB' OR NODELIST = '*ALL_HBX'";
    // The second query is built from the first answer: the hub is moved to the front although its
    // row comes later, its other entry is left out, and the repeated RS1 stays. The peer looks
    // answers up by SQL text, so a change in this order would miss the entry.
    const std::string onlineSql = "SELECT NODE FROM JQSRV.INODESTS WHERE JQONLINE = 'Y' AND (NODE = 'HUB' OR NODE = "
                                  "'RS1' OR NODE = 'RS2' OR NODE = 'RS3' OR NODE = 'RS1')";
    answer({{listSql, svcTable("<ROW><NODE>RS1</NODE><NODELIST>*ALL_HBX</NODELIST></ROW>"
                               "<ROW><NODE>HUB</NODE><NODELIST>*ALL_HBX</NODELIST></ROW>"
                               "<ROW><NODE>RS2</NODE><NODELIST>*ALL_HBX</NODELIST></ROW>"
                               "<ROW><NODE>HUB</NODE><NODELIST>*HUB</NODELIST></ROW>"
                               "<ROW><NODE>RS3</NODE><NODELIST>*ALL_HBX</NODELIST></ROW>"
                               "<ROW><NODE>RS1</NODE><NODELIST>*ALL_HBX</NODELIST></ROW>")},
            {onlineSql, svcTable("<ROW><NODE>RS3</NODE></ROW><ROW><NODE>RS1</NODE></ROW><ROW><NODE>HUB</NODE></ROW>")},
            {"SELECT AFFINITIES FROM JQSRV.INODESTS WHERE PRODUCT = 'LA'",
             svcTable("<ROW><AFFINITIES>%IBM.STATIC013 </AFFINITIES></ROW><ROW><AFFINITIES>%IBM.STATIC013"
                      "</AFFINITIES></ROW><ROW><AFFINITIES>%IBM.LINUX</AFFINITIES></ROW>")},
            {"SELECT AFFINITIES FROM JQSRV.INODESTS WHERE PRODUCT = 'Z&lt;'''", svcTable("")}});
    ycx_string_list list{nullptr, 0};
    // The online rows arrive as RS3, RS1, HUB, but the result follows the order of the query: HUB,
    // RS1, RS3. RS2 is dropped because it is not among them, and RS1 appears once.
    ASSERT_EQ(getAllHubrexName(&params_, nullptr, nullptr, &list), 0) << sent();
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.values[0], "HUB");
    EXPECT_STREQ(list.values[1], "RS1");
    EXPECT_STREQ(list.values[2], "RS3");
    // A second fill replaces the list's contents (the old texts freed: the sanitizers see).
    ASSERT_EQ(getTextfrmPcode(&params_, "LA", 0, &list), 0);
    // Three rows give two entries: the trailing blank of the first is trimmed, which makes it
    // equal to the second, and repeats are merged.
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.values[0], "%IBM.STATIC013");
    EXPECT_STREQ(list.values[1], "%IBM.LINUX");
    // The product Z<' is sent as Z&lt;'' inside its quotes. An answer without rows gives 1 and
    // leaves the list as it was, so the caller still owns the old texts.
    EXPECT_EQ(getTextfrmPcode(&params_, "Z<'", 0, &list), 1);
    EXPECT_EQ(list.count, 2); // untouched
    // This also sets values to null, so the last check shows that a failing query puts nothing
    // there.
    freeValuesList(&list.values, list.count);
    answer({{listSql, "FAULT:Request to HSB Mirror rejected"}});
    EXPECT_EQ(getAllHubrexName(&params_, nullptr, nullptr, &list), 7);
    EXPECT_EQ(list.values, nullptr);
}

} // namespace
} // namespace ycx
