// refreshcore in process: the version forms, the entry's contract (response calls, a call
// after the end), the plug-in file's symbols.
#include "refreshcore.h"
#include "ycx_plugin_facts.h"

#include "dp_agent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rfc {
namespace {

// Eight characters gain a zero before the last two, dots or not: 06230005 becomes 062300005 and
// 06.23.00 becomes 06.23.000. A last part of one or four digits is dropped, which leaves 062300; a
// text of no known form stays as typed, up to twelve characters.
TEST(RfcVersion, FormsGiveNineCharacters) {
    const struct {
        const char *typed, *taken;
    } table[] = {
        {"06.23.00.05", "062300005"}, {"06230005", "062300005"},   {"06.23.00.005", "062300005"},
        {"062300005", "062300005"},   {"06.23.00", "06.23.000"},   {"06.23.00.5", "062300"},
        {"06.23.00.0005", "062300"},  {"6.23", "6.23"},            {"0123456789abcdef", "0123456789ab"},
        {"", ""},                     {"06x23x00x05", "06x23x00x05"},
    };
    for (const auto &t : table) EXPECT_EQ(normalizeVersion(t.typed), t.taken) << t.typed;
}

struct RfcCall {
    char buffer[deploy::kRequestBufferSize] = {};
    char *request = buffer;
    char processed = 'N', send = 'N';
    int rc = -1;
    // The arguments are taken by value because argv points into these strings, which must live
    // until the entry returns. The two words put in front stand where qvxctl and the keyword stand
    // on a real command line.
    void enter(std::vector<std::string> args, const char *response, int status, int given) {
        args.insert(args.begin(), {"qvxctl", "refreshcore"});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        rc = refreshcore(static_cast<int>(argv.size()), argv.data(), &request, const_cast<char *>(response), status, &given,
                         &processed, &send, nullptr);
    }
};

TEST(RfcEntry, ResponseCallsFollowTheContract) {
    const struct {
        // A single @ separates the parts of a spec, so one inside a value is doubled: the agent
        // os@x is expected as os@@x and the node node@1 as node@@1.
        int query, status;
        const char *answer, *spec;
        int rc;
        char send;
    } calls[] = {
        {14, 0x7C4C804E, "", "014E@C", 8, 'N'},
        {2, 1, "", "099E@S", 8, 'N'},
        {0, 0, "<TABLE></TABLE>", "", 0, 'N'}, // after the end: nothing, 0
        {14, 0, "<TABLE></TABLE>", "099E@S", 8, 'N'},
        {14, 0, "<TABLE><ROW><A>55</A><B>0</B><C/><D/></ROW></TABLE>", "027I@S@1@55", 0, 'N'},
        {14, 0, "<TABLE><ROW><A/><B>19</B><C/><D>os@x</D></ROW></TABLE>", "014E@S@2@os@@x@node@@1", 9, 'N'},
        {14, 0, "<TABLE><ROW><A/><B>14</B><C/><D>a,b</D></ROW></TABLE>", "006E@S@2@FW@b", 9, 'N'},
        {14, 0, "<TABLE><ROW><A/><B>21</B><C/><D>a</D></ROW></TABLE>", "005E@S@3@ @FW@ ", 9, 'N'},
    };
    for (const auto &c : calls) {
        resetState();
        m_currentQueryType = c.query;
        m_currentAgentInfo = static_cast<DeployAgentInfo *>(std::malloc(sizeof(DeployAgentInfo)));
        initAgentInfoStruct(m_currentAgentInfo);
        std::strcpy(m_currentAgentInfo->node, "node@1");
        RfcCall call;
        // The buffer and the send flag start out dirty, so an empty spec or an 'N' afterwards
        // shows that the entry itself cleared them.
        std::strcpy(call.buffer, "left over");
        call.send = 'Y';
        call.enter({}, c.answer, c.status, 1);
        EXPECT_EQ(call.rc, c.rc) << c.answer;
        EXPECT_EQ(call.processed, 'Y');
        EXPECT_STREQ(call.buffer, c.spec) << c.answer;
        if (c.rc == 0) {
            EXPECT_EQ(call.send, 'N');
        }
        EXPECT_EQ(m_currentQueryType, 0);
        // The agent info allocated above must be given up on failures as well as on success.
        EXPECT_EQ(m_currentAgentInfo, nullptr);
    }
    // A first call without a login (this process has none).
    RfcCall none;
    none.enter({}, nullptr, 0, 0);
    EXPECT_EQ(none.rc, 2);
    EXPECT_EQ(none.processed, 'Y');
    EXPECT_STREQ(none.buffer, "002E@S");
}

TEST(RfcPluginFile, IsNamedByItsKeywordAndExportsItsEntryAlone) {
    const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(DP_PLUGIN_FILE);
    EXPECT_EQ(facts.soname, "refreshcore");
    // Comparing the whole list makes a second exported symbol fail the test, not just a missing
    // entry.
    EXPECT_EQ(facts.defined, std::vector<std::string>{"refreshcore"}) << facts.symbols;
}

} // namespace
} // namespace rfc
