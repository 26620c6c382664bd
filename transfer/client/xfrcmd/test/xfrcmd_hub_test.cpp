// The request library against the hub's SQL service played by the Python https peer: the
// readiness checks over canned rows, the checks of each form behind them, remote commands and
// actions with the statements they send, and the removal of a response file.
#include "xfrcmd_peer_helper.h"

#include "xfr_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace xfrcmdhub {

using namespace xfrcmdtest;

// Each test fills world_ with canned answers keyed by the full text of a SQL statement, publishes
// them with serve(), calls the request library and then checks its return code, the fields it left
// in the block and the requests the peer logged. serve() also drops the peer's log, so sent() and
// sqls() cover just the requests made since the last table was published. Changes to world_ have
// no effect on the peer until serve() runs again.
class XfrcmdHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against a peer that is not
        // there.
        ASSERT_TRUE(HubPeer::get().ok()) << "the Python peer did not start";
        // The transfer clients bind to a port nobody listens on: a request that gets past the
        // library's own steps fails there at once.
        setenv("ZV_HBXLIST", "tls:#127.0.0.1[1]", 1);
        // Both variables are cleared so that values from the caller's shell, or left by an earlier
        // test, cannot change the statements. Without XFR_ACTSECURE_ID an action names the block's
        // user in ACTSECURE.
        unsetenv("XFR_HBXHOST");
        unsetenv("XFR_ACTSECURE_ID");
        setenv("XFR_MAX_RETRY", "1", 1);
        world_ = readyWorld();
    }
    void serve() { HubPeer::get().answer(world_); }
    static std::vector<Received> sent() { return HubPeer::get().received(); }
    static std::vector<std::string> sqls()
    {
        std::vector<std::string> out;
        for (const Received &r : sent()) out.push_back(r.sql);
        return out;
    }
    // Replaces the whole answer to the agent query of one node. The later thru-node query is a
    // different statement with its own entry, so a node that plays both parts needs thruRow() as
    // well.
    void agentRow(const std::string &thru, const std::string &aff, const std::string &version, const std::string &online,
                  const std::string &node = "agent1")
    {
        world_[agentSql(node)] = rowsAnswer(
            {{{"THRUNODE", thru}, {"AFFINITIES", aff}, {"VERSION", version}, {"JQONLINE", online}}});
    }
    void thruRow(const std::string &node, const std::string &thru, const std::string &aff)
    {
        world_[thruSql(node)] = rowsAnswer({{{"THRUNODE", thru}, {"AFFINITIES", aff}}});
    }
    void statusRow(const std::string &node, const std::string &thru, const std::string &aff, const std::string &online)
    {
        world_[nodeStatusSql(node)] =
            rowsAnswer({{{"THRUNODE", thru}, {"NODETYPE", "V"}, {"AFFINITIES", aff}, {"JQONLINE", online}}});
    }

    std::map<std::string, std::string> world_;
};

// The agent name carries characters that are special in SQL and in XML. The quote must arrive
// doubled, as SQL needs it, while & < > must come out of the peer unchanged, which shows that the
// XML escaping was undone exactly once.
TEST_F(XfrcmdHub, TheQueriesTravelAsBareZvGetElementsWithEscapedValues)
{
    const std::string name = "a'b&<c>";
    // The canned agent row has to be keyed by the odd name too, or the readiness checks would find
    // no row for it.
    world_ = readyWorld(name);
    serve();
    _xfr_requeststructtransfer b = transferBlock(XFR_REQ_FETCH, name.c_str(), "/a", "/tmp/b");
    b.common.userID = "al&ce";
    b.common.password = "p<w>";
    EXPECT_EQ(validateCCB(&b.common), 0u);
    EXPECT_STREQ(b.common.resolvedThruNode, "HUB");
    std::vector<Received> r = sent();
    // The four queries have a fixed order: hub, security switch, agent, node list of the agent's
    // thru node. The check is fatal because the lines below index r[0] to r[3].
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].sql, hubSql());
    EXPECT_EQ(r[1].sql, securitySql());
    // Written out instead of built with agentSql(), so the doubling of the quote is compared with
    // a literal and not with the helper's own escaping.
    EXPECT_EQ(r[2].sql, "SELECT THRUNODE, AFFINITIES, VERSION, JQONLINE FROM JQSRV.INODESTS WHERE NODE = 'a''b&<c>';");
    EXPECT_EQ(r[3].sql, nodeListSql("HUB"));
    for (const Received &q : r) {
        EXPECT_EQ(q.userid, "al&ce");
        EXPECT_EQ(q.password, "p<w>");
        // The table named in the request is the same for every query and is not the table in the
        // FROM clause.
        EXPECT_EQ(q.table, "JQSRV.UTCTIME");
        // Readiness queries travel without the wrapping and the CDATA section that remote command
        // statements use.
        EXPECT_FALSE(q.wrapped);
        EXPECT_FALSE(q.cdata);
    }
}

// Calls isHubXFRReady() alone. The hub row is judged first (27 when it cannot be read, 23 without
// the transfer feature), then the security switch (24), which trace requests do not look at.
TEST_F(XfrcmdHub, HubReadiness)
{
    struct Case {
        const char *what;
        std::string hub, security;
        uint16_t type;
        uint32_t rc;
    };
    // The two rows differ in the feature digit: hubOk has transfer without remote command ('1'),
    // hubNoXfr has remote command without transfer ('2'). The second therefore shows that the
    // transfer bit is tested and not just a non-zero digit.
    const std::string hubOk = rowsAnswer({{{"NODE", "HUB"}, {"AFFINITIES", affinity(true, true, false, false)}}});
    const std::string hubNoXfr = rowsAnswer({{{"NODE", "HUB"}, {"AFFINITIES", affinity(true, false, true, false)}}});
    auto value = [](const std::string &v) { return rowsAnswer({{{"VALUE", v}}}); };
    // The value "yes" passes, so the switch need not be exactly "Y", while an empty value and a
    // missing row both count as switched off and give 24.
    const Case cases[] = {
        {"no hub row", rowsAnswer({}), value("Y"), XFR_REQ_FETCH, 27},
        {"hub query fault", faultAnswer("no such table"), value("Y"), XFR_REQ_FETCH, 27},
        {"hub without the feature", hubNoXfr, value("Y"), XFR_REQ_FETCH, 23},
        {"hub without the feature, trace", hubNoXfr, value("Y"), XFR_REQ_LIST_TRACE, 23},
        {"security y...", hubOk, value("yes"), XFR_REQ_FETCH, 0},
        {"security N", hubOk, value("N"), XFR_REQ_FETCH, 24},
        {"security N, push", hubOk, value("N"), XFR_REQ_PUSH, 24},
        {"security N, execute", hubOk, value("N"), XFR_REQ_EXECUTE, 24},
        {"security N, trace", hubOk, value("N"), XFR_REQ_SET_TRACE, 0},
        {"security empty", hubOk, value(""), XFR_REQ_FETCH, 24},
        {"security row missing", hubOk, rowsAnswer({}), XFR_REQ_FETCH, 24},
    };
    for (const Case &c : cases) {
        world_[hubSql()] = c.hub;
        world_[securitySql()] = c.security;
        serve();
        _xfr_requeststruct b{};
        b.requestType = c.type;
        b.userID = "alice";
        b.password = "pw";
        b.soapURL = HubPeer::get().url().c_str();
        // Starts with other text so that a successful call has to write the hub's name into the
        // buffer. After a failure its content is not checked.
        char hub[33] = "junk";
        EXPECT_EQ(isHubXFRReady(&b, hub), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(hub, "HUB") << c.what;
        }
        size_t queries = sent().size();
        // One query when the hub row already fails or the request is a trace, otherwise two. The
        // comparison with XFR_REQ_SET_TRACE relies on the request type numbers used here: the
        // trace types are not below it, and fetch, push and execute are.
        EXPECT_EQ(queries, c.type >= XFR_REQ_SET_TRACE || c.rc == 23 || c.rc == 27 ? 1u : 2u) << c.what;
    }
}

// Calls isAgentXFRReady() alone, first with complete agent rows that vary in features, version and
// online flag, then with rows that are missing or lack a column.
TEST_F(XfrcmdHub, AgentReadiness)
{
    const std::string all = affinity(false, true, true, true);
    struct Case {
        const char *what;
        std::string aff, version, online;
        uint16_t type;
        uint32_t rc;
    };
    // The first failing check decides the code. An offline agent without features gives 5, so the
    // online flag comes before the features. Only execute needs the remote command feature, and
    // only traces have a version rule: 06.23.02 passes and 06.23.01 is refused with a code of its
    // own for set and for list. The two-part version "06.10" is let through, although 06.22.09 is
    // not.
    const Case cases[] = {
        {"ready", all, "06.23.02", "Y", XFR_REQ_FETCH, 0},
        {"offline, no features", affinity(false, false, false, false), "06.23.02", "N", XFR_REQ_FETCH, 5},
        {"no transfer feature", affinity(false, false, true, true), "06.23.02", "Y", XFR_REQ_FETCH, 6},
        {"trace, no transfer, not standard", affinity(false, false, false, false), "06.23.02", "Y", XFR_REQ_SET_TRACE, 49},
        {"trace, no transfer, standard", affinity(false, false, false, true), "06.23.02", "Y", XFR_REQ_LIST_TRACE, 6},
        {"trace 06.23.02", all, "06.23.02", "Y", XFR_REQ_SET_TRACE, 0},
        {"set trace 06.23.01", all, "06.23.01", "Y", XFR_REQ_SET_TRACE, XFR_ERR_ASSIGNDIAG_NOT_SUPPORTED},
        {"list trace 06.23.01", all, "06.23.01", "Y", XFR_REQ_LIST_TRACE, XFR_ERR_SHOWDIAG_NOT_SUPPORTED},
        {"list trace 06.22.09", all, "06.22.09", "Y", XFR_REQ_LIST_TRACE, XFR_ERR_SHOWDIAG_NOT_SUPPORTED},
        {"trace 07.00.00", all, "07.00.00", "Y", XFR_REQ_LIST_TRACE, 0},
        {"trace 06.10", all, "06.10", "Y", XFR_REQ_LIST_TRACE, 0},
        {"transfer 06.10.00 (no version rule)", all, "06.10.00", "Y", XFR_REQ_FETCH, 0},
        {"a monitoring server", affinity(true, true, true, false), "06.23.02", "Y", XFR_REQ_PUSH, 4},
        {"execute without remote command", affinity(false, true, false, true), "06.23.02", "Y", XFR_REQ_EXECUTE, 6},
        {"fetch without remote command", affinity(false, true, false, true), "06.23.02", "Y", XFR_REQ_FETCH, 0},
        {"execute", all, "06.23.02", "Y", XFR_REQ_EXECUTE, 0},
    };
    for (const Case &c : cases) {
        agentRow("HUB", c.aff, c.version, c.online);
        serve();
        _xfr_requeststructexec b = execBlock(c.type, "agent1", "ls");
        char thru[33] = {};
        EXPECT_EQ(isAgentXFRReady(&b.common, thru), c.rc) << c.what;
        // The thru node is handed back even when the call fails, so it must be copied out before
        // the later checks run.
        EXPECT_STREQ(thru, "HUB") << c.what;
        if (c.rc == 5) {
            EXPECT_EQ(sent().size(), 1u) << "offline ends before the node list";
        }
    }
    // The rows that are missing or partial.
    world_[agentSql("agent1")] = rowsAnswer({});
    serve();
    // Only the common part is copied out of the temporary execute block. That is enough because
    // isAgentXFRReady() takes the common block, and the strings it points to outlive the
    // temporary.
    _xfr_requeststruct b = execBlock(XFR_REQ_FETCH, "agent1", "ls").common;
    char thru[33];
    EXPECT_EQ(isAgentXFRReady(&b, thru), 4u) << "no THRUNODE";
    // The request is a fetch, which has no version rule, so a row without VERSION still passes.
    // The columns left out in the next two steps are needed for every request tried here and give
    // 27.
    world_[agentSql("agent1")] = rowsAnswer({{{"THRUNODE", "HUB"}, {"AFFINITIES", all}, {"JQONLINE", "Y"}}});
    serve();
    EXPECT_EQ(isAgentXFRReady(&b, thru), 0u) << "a missing VERSION alone is no failure";
    world_[agentSql("agent1")] = rowsAnswer({{{"THRUNODE", "HUB"}, {"AFFINITIES", all}, {"VERSION", "06.23.02"}}});
    serve();
    EXPECT_EQ(isAgentXFRReady(&b, thru), 27u) << "no JQONLINE";
    world_[agentSql("agent1")] = rowsAnswer({{{"THRUNODE", "HUB"}, {"JQONLINE", "Y"}}});
    serve();
    EXPECT_EQ(isAgentXFRReady(&b, thru), 27u) << "no AFFINITIES";
    // Puts a good agent row back, so the two failures that follow can come only from the node
    // list.
    agentRow("HUB", all, "06.23.02", "Y");
    world_[nodeListSql("HUB")] = rowsAnswer({{{"NODELIST", "*HUB"}}});
    serve();
    EXPECT_EQ(isAgentXFRReady(&b, thru), 40u) << "node list not *ALL_HBX";
    world_[nodeListSql("HUB")] = rowsAnswer({});
    serve();
    EXPECT_EQ(isAgentXFRReady(&b, thru), 40u) << "no node list";
}

// Follows the way from a target to its server through validateCCB(). One agent may stand between
// the target and the server, and the name left in resolvedThruNode is that of the server, not of
// the agent in between.
TEST_F(XfrcmdHub, ThruNodeReadinessAndTheResolvedServer)
{
    // The server mark in the affinities is what separates the two kinds of node in these chains:
    // agentAff lacks it and server has it.
    const std::string agentAff = affinity(false, true, true, true);
    const std::string server = affinity(true, true, false, false);
    struct Case {
        const char *what;
        std::string agentThru;
        std::vector<std::tuple<std::string, std::string, std::string>> thruRows; // node, its thru, affinities
        uint32_t rc;
        const char *resolved;
    };
    // In the proxy case sub1 reports PROXY1, whose row has no server mark, so its own thru node
    // RTEMS1 is looked up, found to be a server with the transfer feature and resolved. If the
    // second node is an agent again, or a server without the feature, the result is 25. A thru
    // node without a row gives 4.
    const Case cases[] = {
        {"the hub itself", "HUB", {}, 0, "HUB"},
        {"a remote server", "RTEMS1", {{"RTEMS1", "HUB", server}}, 0, "RTEMS1"},
        {"a remote server without the feature", "RTEMS1", {{"RTEMS1", "HUB", affinity(true, false, false, false)}}, 25, ""},
        {"a subnode behind an agent behind a remote server",
         "PROXY1",
         {{"PROXY1", "RTEMS1", agentAff}, {"RTEMS1", "HUB", server}},
         0,
         "RTEMS1"},
        {"an agent behind an agent", "PROXY1", {{"PROXY1", "PROXY2", agentAff}, {"PROXY2", "HUB", agentAff}}, 25, ""},
        {"behind an agent, its server without the feature",
         "PROXY1",
         {{"PROXY1", "RTEMS1", agentAff}, {"RTEMS1", "HUB", affinity(true, false, false, false)}},
         25,
         ""},
        {"no row for the thru node", "RTEMS1", {}, 4, ""},
    };
    for (const Case &c : cases) {
        // The table is rebuilt for each case, otherwise the thru rows of one chain would still
        // answer in the next.
        world_ = readyWorld("sub1");
        agentRow(c.agentThru, agentAff, "06.23.02", "Y", "sub1");
        // The node list is asked for the agent's direct thru node, so each case needs this row
        // under that name, even when the node is an agent.
        world_[nodeListSql(c.agentThru)] = rowsAnswer({{{"NODELIST", "*ALL_HBX"}}});
        // Sets an empty answer first, which the rows of the case then overwrite; the order
        // matters. With "HUB" as the thru node it stays empty and the request still passes, so the
        // hub needs no thru row.
        world_[thruSql(c.agentThru)] = rowsAnswer({});
        for (const auto &[node, thru, aff] : c.thruRows) thruRow(node, thru, aff);
        serve();
        _xfr_requeststructtransfer b = transferBlock(XFR_REQ_FETCH, "sub1", "/a", "/tmp/b");
        // Filled without a terminator, so the comparison below can succeed only if validateCCB()
        // writes a complete string.
        std::memset(b.common.resolvedThruNode, 'x', sizeof b.common.resolvedThruNode);
        uint32_t rc = validateCCB(&b.common);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_STREQ(b.common.resolvedThruNode, c.resolved) << c.what;
        }
    }
}

// An endpoint that refuses connections gives 28, both through XFR_Request() and when the execute
// step is called directly. An empty MSN gives 4 before anything is sent.
TEST_F(XfrcmdHub, TheHubUnreachableIsOfflineAndAnEmptyNameNeedsNoQuery)
{
    serve();
    _xfr_requeststructtransfer b = transferBlock(XFR_REQ_FETCH, "agent1", "/a", "/tmp/b");
    // The block stores only the pointer, so the string needs a variable that lives as long as the
    // requests use it.
    const std::string closed = HubPeer::closedUrl();
    b.common.soapURL = closed.c_str();
    EXPECT_EQ(XFR_Request(&b.common), 28u);
    _xfr_requeststructexec e = execBlock(XFR_REQ_EXECUTE, "agent1", "ls");
    e.common.soapURL = closed.c_str();
    EXPECT_EQ(doExecuteRequest(&e), 28u);
    b.common.soapURL = HubPeer::get().url().c_str();
    b.common.MSN = "";
    EXPECT_EQ(XFR_Request(&b.common), 4u);
    // The earlier requests went to the closed port and the last one sent nothing, so the log has
    // been empty since serve().
    EXPECT_TRUE(sent().empty());
}

// With a hub and an agent that pass the readiness checks, a non-zero code here comes from the
// checks of the form itself: transfer, execute or trace. Lengths are tried on both sides of each
// limit.
TEST_F(XfrcmdHub, EachFormIsCheckedBehindTheReadinessChecks)
{
    serve();
    const std::string dir = tempDir();
    const std::string existing = dir + "/exists";
    writeText(existing, "x");
    // Each name gives the fill character and the length, so the pairs sit on the two sides of a
    // limit.
    const std::string l4095(4095, 'p'), l4096(4096, 'p'), l767(767, 'r'), l768(768, 'r'), c2048(2048, 'c'),
        c2049(2049, 'c'), k33(33, 'k'), w769(769, 'w');
    struct TCase {
        const char *what;
        uint16_t type;
        uint32_t options;
        const char *source, *target;
        uint32_t rc, optionsAfter;
    };
    // A text transfer (0x01) with none of the mode bits 0x10, 0x20 and 0x40 gets 0x20 added: 0x01
    // becomes 0x21 and 0x81 becomes 0xA1, while 0x11 and 0x45 stay as they are. Bit 0x80 needs
    // 0x01. The 4095 limit holds for the path on the agent's side, which is the source of a fetch
    // and the target of a push; the local path passes with 4096.
    const TCase transfers[] = {
        {"binary fetch", XFR_REQ_FETCH, 0, "/a", "/b", 0, 0},
        {"text fetch without a mode", XFR_REQ_FETCH, 0x01, "/a", "/b", 0, 0x21},
        {"text fetch, Windows", XFR_REQ_FETCH, 0x11, "/a", "/b", 0, 0x11},
        {"text fetch, EBCDIC, overwrite", XFR_REQ_FETCH, 0x45, "/a", "/b", 0, 0x45},
        {"delete after fetch", XFR_REQ_FETCH, 0x02, "/a", "/b", 7, 0x02},
        {"append", XFR_REQ_PUSH, 0x09, "/a", "/b", 7, 0x09},
        {"0x80 without text", XFR_REQ_FETCH, 0x80, "/a", "/b", 7, 0x80},
        {"0x80 with text", XFR_REQ_FETCH, 0x81, "/a", "/b", 0, 0xA1},
        {"no source", XFR_REQ_FETCH, 0, "", "/b", 13, 0},
        {"null target", XFR_REQ_PUSH, 0, "/a", nullptr, 14, 0},
        {"fetch source of 4095", XFR_REQ_FETCH, 0, l4095.c_str(), "/b", 0, 0},
        {"fetch source of 4096", XFR_REQ_FETCH, 0, l4096.c_str(), "/b", 19, 0},
        {"push source of 4096", XFR_REQ_PUSH, 0, l4096.c_str(), "/b", 0, 0},
        {"push target of 4096", XFR_REQ_PUSH, 0, "/a", l4096.c_str(), 20, 0},
        {"fetch target of 4096", XFR_REQ_FETCH, 0, "/a", l4096.c_str(), 0, 0},
    };
    for (const TCase &c : transfers) {
        _xfr_requeststructtransfer b = transferBlock(c.type, "agent1", c.source, c.target);
        b.common.options = c.options;
        // Dirty content shows that a passing check empties the resolved name and does not merely
        // leave it alone.
        std::memset(b.resolvedSourceFile, 'x', sizeof b.resolvedSourceFile);
        EXPECT_EQ(validateCCB(&b.common), c.rc) << c.what;
        EXPECT_EQ(b.common.options, c.optionsAfter) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(b.resolvedSourceFile[0], '\0') << c.what;
        }
    }
    // Each step repairs the previous defect before it adds the next, so the codes 3 (length of
    // another form), 2 (version) and 1 (request type) can each be tied to one field.
    _xfr_requeststructtransfer wrong = transferBlock(XFR_REQ_FETCH, "agent1", "/a", "/b");
    wrong.common.length = XFR_CCB_EXEC_LENGTH;
    EXPECT_EQ(validateCCB(&wrong.common), 3u);
    wrong.common.length = XFR_CCB_TRANSFER_LENGTH;
    wrong.common.version = 3;
    EXPECT_EQ(validateCCB(&wrong.common), 2u);
    wrong.common.version = 1;
    wrong.common.requestType = 9;
    EXPECT_EQ(validateCCB(&wrong.common), 1u);

    struct ECase {
        const char *what;
        uint32_t options;
        const char *command, *key, *cwd, *source, *target;
        int16_t timeout;
        uint32_t rc;
        int16_t timeoutAfter;
    };
    // A time-out of 0 becomes 600 only once command, key, directory and options have passed; those
    // failures leave it at 0. The response file and the local target are checked after that, which
    // is why their failing cases already show 600. Option bits outside 0x7F03 give 7, and 0x0800
    // allows an existing local file to be overwritten.
    const ECase executes[] = {
        {"plain", 0x0100, "ls", nullptr, nullptr, nullptr, nullptr, 0, 0, 600},
        {"time-out kept", 0, "ls", nullptr, nullptr, nullptr, nullptr, 30, 0, 30},
        {"no command", 0, "", nullptr, nullptr, nullptr, nullptr, 0, 15, 0},
        {"command of 2048", 0, c2048.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0, 600},
        {"command of 2049", 0, c2049.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 21, 0},
        {"key of 33", 0, "ls", k33.c_str(), nullptr, nullptr, nullptr, 0, 32, 0},
        {"directory of 769", 0, "ls", nullptr, w769.c_str(), nullptr, nullptr, 0, 22, 0},
        {"options 0x7F03", 0x7F03, "ls", nullptr, nullptr, nullptr, nullptr, 0, 0, 600},
        {"options 0x7F04", 0x7F04, "ls", nullptr, nullptr, nullptr, nullptr, 0, 7, 0},
        {"options 0x8000", 0x8000, "ls", nullptr, nullptr, nullptr, nullptr, 0, 7, 0},
        {"response file of 767", 0, "ls", nullptr, nullptr, l767.c_str(), nullptr, 0, 0, 600},
        {"response file of 768", 0, "ls", nullptr, nullptr, l768.c_str(), nullptr, 0, 19, 600},
        {"local file exists", 0x0100, "ls", nullptr, nullptr, nullptr, existing.c_str(), 0, XFR_ERR_FILE_EXISTS, 600},
        {"local file exists, overwrite", 0x0900, "ls", nullptr, nullptr, nullptr, existing.c_str(), 0, 0, 600},
    };
    for (const ECase &c : executes) {
        _xfr_requeststructexec b = execBlock(XFR_REQ_EXECUTE, "agent1", c.command);
        b.common.options = c.options;
        b.resourceKey = c.key;
        b.change_working_directory = c.cwd;
        b.sourceFile = c.source;
        b.targetFile = c.target;
        b.timeout = c.timeout;
        // The result fields start non-zero because they must be cleared even when the check fails;
        // the sum below is expected to be 0 in every case.
        b.SQL1_status = b.commandStatus = 5;
        b.executePerformed = 1;
        EXPECT_EQ(validateCCB(&b.common), c.rc) << c.what;
        EXPECT_EQ(b.timeout, c.timeoutAfter) << c.what;
        EXPECT_EQ(b.SQL1_status + b.commandStatus + b.executePerformed, 0) << c.what;
        if (c.target && c.rc == 0) {
            EXPECT_EQ(std::string(b.resolvedTargetFile), existing) << c.what;
        }
    }

    struct RCase {
        const char *what;
        uint16_t type;
        const char *var, *value;
        uint32_t options;
        uint16_t length;
        uint32_t rc;
    };
    // A set request needs a value (42 otherwise) unless option 0x10000 asks for a restore. The
    // last case keeps valid fields and shortens only the stated length, which gives 3.
    const RCase traces[] = {
        {"set", XFR_REQ_SET_TRACE, "KBB_RAS1", "ERROR", 0, XFR_CCB_TRACE_LENGTH, 0},
        {"no variable", XFR_REQ_LIST_TRACE, "", nullptr, 0, XFR_CCB_TRACE_LENGTH, 41},
        {"set without a value", XFR_REQ_SET_TRACE, "KBB_RAS1", "", 0, XFR_CCB_TRACE_LENGTH, 42},
        {"restore without a value", XFR_REQ_SET_TRACE, "KBB_RAS1", nullptr, 0x10000, XFR_CCB_TRACE_LENGTH, 0},
        {"list", XFR_REQ_LIST_TRACE, "KBB_RAS1", nullptr, 0, XFR_CCB_TRACE_LENGTH, 0},
        {"a block shorter than the trace form", XFR_REQ_LIST_TRACE, "KBB_RAS1", nullptr, 0, 600, 3},
    };
    for (const RCase &c : traces) {
        _xfr_requestTRC1trace b = traceBlock(c.type, "agent1", c.var, c.value);
        b.common.options = c.options;
        b.common.length = c.length;
        // The buffer for the current value must be emptied by a passing check, so a caller cannot
        // take old bytes for an answer.
        std::memset(b.currValue, 'v', sizeof b.currValue);
        EXPECT_EQ(validateCCB(&b.common), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(b.currValue[0], '\0') << c.what;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A failed look-up of the target (4) is turned into success when the block's thruNode equals its
// MSN, because the hub performs such a trace itself. With an empty or a different thruNode the 4
// stays.
TEST_F(XfrcmdHub, TraceRequestsForTheHubItselfPassWhenItsNodeLookUpFails)
{
    world_[agentSql("*HUB")] = rowsAnswer({});
    serve();
    _xfr_requestTRC1trace b = traceBlock(XFR_REQ_LIST_TRACE, "*HUB", "KBB_RAS1", nullptr);
    b.thruNode = "*HUB";
    EXPECT_EQ(validateCCB(&b.common), 0u);
    b.thruNode = "";
    EXPECT_EQ(validateCCB(&b.common), 4u);
    // Another target's failure is kept even when it names its own thru node.
    world_[agentSql("agent2")] = rowsAnswer({});
    serve();
    b.common.MSN = "agent2";
    b.thruNode = "agent2";
    EXPECT_EQ(validateCCB(&b.common), 0u) << "a target equal to its thru node is performed at the hub";
    b.thruNode = "RTEMS1";
    EXPECT_EQ(validateCCB(&b.common), 4u);
}

// An action is first put through the readiness checks for an execute command. If they pass, the
// type in the caller's block is changed to XFR_REQ_EXECUTE; with code 23 or 6 it stays a plain
// action and the code is kept in executeActionStatus; an offline agent (5) fails the request.
TEST_F(XfrcmdHub, AnExecuteActionRunsAsACommandOrStaysPlainByTheReadinessCode)
{
    serve();
    _xfr_requeststructexec b = execBlock(XFR_REQ_ACTION, "agent1", "ls");
    b.common.options = 0x0100;
    EXPECT_EQ(validateCCB(&b.common), 0u);
    EXPECT_EQ(b.common.requestType, XFR_REQ_EXECUTE) << "ready: run as an execute command";
    EXPECT_EQ(b.executeActionStatus, 0);
    EXPECT_EQ(b.timeout, 600);
    // Run whole, it comes back with the results of an execute command.
    world_["SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('HUB') WHERE SYSTEM.PARMA('TIMEOUT', '600', 3)"
           " AND ORIGINNODE = 'agent1' AND CLCMD2 = N\"ls\" AND OPTIONS = 0;"] =
        rowsAnswer({{{"RESULT", "4"}, {"REQSTATUS", "0"}}});
    serve();
    // The block is built anew because the call above changed its request type and its time-out.
    b = execBlock(XFR_REQ_ACTION, "agent1", "ls");
    b.common.options = 0x0800;
    EXPECT_EQ(XFR_Request(&b.common), 0u);
    EXPECT_EQ(b.common.requestType, XFR_REQ_EXECUTE);
    EXPECT_EQ(b.commandStatus, 4);
    EXPECT_EQ(b.executePerformed, 1);
    EXPECT_EQ(b.executeActionStatus, 0);

    world_ = readyWorld();
    world_[hubSql()] = rowsAnswer({{{"NODE", "HUB"}, {"AFFINITIES", affinity(true, false, false, false)}}});
    serve();
    const std::string c257(257, 'c');
    // A plain action has a shorter command limit than an execute command: 257 characters are
    // refused with 21 here, while an execute command may have 2048.
    for (auto [command, rc] : {std::pair<const char *, uint32_t>{"ls", 0}, {c257.c_str(), 21}, {"", 15}}) {
        b = execBlock(XFR_REQ_ACTION, "agent1", command);
        b.common.options = 0x0100;
        EXPECT_EQ(validateCCB(&b.common), rc);
        EXPECT_EQ(b.common.requestType, XFR_REQ_ACTION);
        EXPECT_EQ(b.executeActionStatus, 23) << "no transfer feature on the hub: a plain action";
    }
    world_ = readyWorld();
    agentRow("HUB", affinity(false, false, true, true), "06.23.02", "Y");
    serve();
    // This block has no options, yet its non-null target, even an empty one, is enough for the
    // readiness checks to run and leave their code 6.
    b = execBlock(XFR_REQ_ACTION, "agent1", "ls");
    b.targetFile = "";
    EXPECT_EQ(validateCCB(&b.common), 0u);
    EXPECT_EQ(b.executeActionStatus, 6);
    world_[agentSql("agent1")] = rowsAnswer(
        {{{"THRUNODE", "HUB"}, {"AFFINITIES", affinity(false, true, true, true)}, {"VERSION", "x"}, {"JQONLINE", "N"}}});
    serve();
    EXPECT_EQ(validateCCB(&b.common), 5u) << "other codes end the action";
}

// The REQSTATUS of a request that was carried out. Another value makes the request fail with 10
// and is passed on in SQL1_status.
const char kOk[] = "0";

// Calls doExecuteRequest() directly, without the readiness checks, so the test has to supply what
// they would have filled in, such as the resolved server and the time-out.
TEST_F(XfrcmdHub, AnExecuteCommandSendsItsStatementAndReadsTheAnswer)
{
    // The command mixes what can break the encoding: both kinds of quotes, XML characters and
    // "]]>", which would end a CDATA section early. It has to reach the peer intact.
    _xfr_requeststructexec b = execBlock(XFR_REQ_EXECUTE, "agent1", "grep \"a]]>b\" 'f' <in & }");
    std::strcpy(b.common.resolvedThruNode, "RT'1");
    // The caller's bits are not sent as they are but translated to the agent's own numbers, here
    // 42, which is 32 + 8 + 2.
    b.common.options = 0x1000 | 0x2000 | 0x0200;
    b.timeout = 1200;
    b.change_working_directory = "/tmp/it's";
    b.resourceKey = "k1";
    b.sourceFile = "/tmp/out&1";
    b.common.runAsUser = "bob";
    b.common.runAsPassword = "s'cret";
    // The command stands in double quotes with its own double quotes doubled, while the other
    // texts stand in single quotes with single quotes doubled. Optional conditions appear only for
    // fields that are set, in this fixed order.
    const std::string sql =
        "SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('RT''1') WHERE SYSTEM.PARMA('TIMEOUT', '1200', 3)"
        " AND ORIGINNODE = 'agent1' AND CLCMD2 = N\"grep \"\"a]]>b\"\" 'f' <in & }\" AND OPTIONS = 42"
        " AND CWD = '/tmp/it''s' AND KEY = 'k1' AND RESPFILE = '/tmp/out&1' AND RUNASUSER = 'bob'"
        " AND RUNASPWD = 's''cret';";
    struct Case {
        std::string answer;
        uint32_t rc;
        int32_t command, request;
        const char *respfile;
    };
    // REQSTATUS is judged before RESPFILE: the second case has an empty file name too, but returns
    // 10 and not 37. A missing RESULT gives 36, an answer without rows has its own code, and a
    // fault or an HTTP error gives 38.
    const Case cases[] = {
        {rowsAnswer({{{"RESULT", "1"}, {"RESPFILE", "/tmp/out&1"}, {"REQSTATUS", kOk}}}), 0, 1, 0, "/tmp/out&1"},
        {rowsAnswer({{{"RESULT", "0"}, {"RESPFILE", ""}, {"REQSTATUS", "3"}}}), 10, 0, 3, ""},
        {rowsAnswer({{{"RESPFILE", "/x"}, {"REQSTATUS", kOk}}}), 36, 0, 0, ""},
        {rowsAnswer({{{"RESULT", "0"}, {"RESPFILE", ""}, {"REQSTATUS", kOk}}}), 37, 0, 0, ""},
        {rowsAnswer({}), XFR_ERR_SQL_NO_ROWS, 0, 0, ""},
        {faultAnswer("command refused"), 38, 0, 0, ""},
        {rawAnswer("gone", 404), 38, 0, 0, ""},
    };
    for (const Case &c : cases) {
        HubPeer::get().answer({{sql, c.answer}});
        // The block is reused for all cases, so the file name of the first answer has to be wiped
        // before the cases that expect it to stay empty.
        std::memset(b.resolvedSourceFile, 0, sizeof b.resolvedSourceFile);
        EXPECT_EQ(doExecuteRequest(&b), c.rc) << c.answer;
        EXPECT_EQ(b.commandStatus, c.command) << c.answer;
        EXPECT_EQ(b.SQL1_status, c.request) << c.answer;
        EXPECT_STREQ(b.resolvedSourceFile, c.respfile) << c.answer;
        std::vector<Received> r = sent();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].sql, sql);
        EXPECT_TRUE(r[0].wrapped && r[0].cdata);
        EXPECT_EQ(r[0].table, "JQSRV.UTCTIME");
    }
    // Without a response file asked for, RESPFILE is not read.
    b.common.options = 0x0800;
    b.sourceFile = nullptr;
    b.change_working_directory = b.resourceKey = nullptr;
    b.common.runAsUser = b.common.runAsPassword = nullptr;
    // This command has double quotes but no single ones, so the statement encloses it in single
    // quotes and doubles nothing, unlike the command above that has both.
    b.command = "echo \"x\"";
    HubPeer::get().answer({{"SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('RT''1') WHERE "
                            "SYSTEM.PARMA('TIMEOUT', '1200', 3) AND ORIGINNODE = 'agent1' AND CLCMD2 = N'echo \"x\"' "
                            "AND OPTIONS = 0;",
                            rowsAnswer({{{"RESULT", "2"}, {"REQSTATUS", kOk}}})}});
    EXPECT_EQ(doExecuteRequest(&b), 0u);
    EXPECT_EQ(b.commandStatus, 2);
}

// Runs whole execute requests. When the caller names no response file, the agent's file is removed
// afterwards by a second statement; a file named by the caller is kept unless option bit 0x02 is
// set.
TEST_F(XfrcmdHub, AResponseFileChosenByTheAgentIsFetchedAndRemoved)
{
    const std::string dir = tempDir();
    const std::string target = dir + "/out.txt";
    auto statement = [](const std::string &command, int options, const std::string &tail) {
        return "SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('HUB') WHERE SYSTEM.PARMA('TIMEOUT', '600', 3)"
               " AND ORIGINNODE = 'agent1' AND CLCMD2 = N\"" +
               command + "\" AND OPTIONS = " + std::to_string(options) + tail + ";";
    };
    // The options 0x0100, 0x0101 and 0x0102 used below all go out as OPTIONS = 1, so the two low
    // bits act only in the client and do not reach the agent.
    const std::string run = statement("ls", 1, "");
    const std::string runNamed = statement("ls", 1, " AND RESPFILE = '/tmp/mine'");
    // The removal uses the same kind of statement as the command, with DELETE_RESPFILE in place of
    // the command and option 16.
    const std::string dust = statement("DELETE_RESPFILE", 16, " AND RESPFILE = '/tmp/resp.1'");
    const std::string dustMine = statement("DELETE_RESPFILE", 16, " AND RESPFILE = '/tmp/mine'");
    struct Case {
        const char *what;
        const char *source, *target;
        uint32_t options;
        std::string dustAnswer;
        bool removed;
        int32_t sql1;
    };
    const std::string dustOk = rowsAnswer({{{"RESULT", "0"}, {"RESPFILE", "/tmp/resp.1"}, {"REQSTATUS", kOk}}});
    // 556728330 is 0x212F000A, the value expected in SQL1_status when the agent refuses the
    // removal. The request itself still returns 0, because the command was performed.
    const std::string dustFailed = rowsAnswer({{{"RESULT", "0"}, {"RESPFILE", "/tmp/resp.1"}, {"REQSTATUS", "556728330"}}});
    const Case cases[] = {
        {"agent's file, fetched (and failing), removed", nullptr, target.c_str(), 0x0101, dustOk, true, 0},
        {"agent's file, not fetched, removed", nullptr, nullptr, 0x0100, dustOk, true, 0},
        {"agent's file, removal refused", nullptr, nullptr, 0x0100, dustFailed, true, 0x212F000A},
        {"agent's file, removal fault", nullptr, nullptr, 0x0100, faultAnswer("x"), true, 0},
        {"caller's file kept", "/tmp/mine", target.c_str(), 0x0100, dustOk, false, 0},
        {"caller's file removed by option 2", "/tmp/mine", nullptr, 0x0102, dustOk, true, 0},
    };
    for (const Case &c : cases) {
        std::string respfile = c.source ? c.source : "/tmp/resp.1";
        // XFR_Request() runs the readiness checks first, so the table needs their answers besides
        // those for the command and the removal.
        std::map<std::string, std::string> table = readyWorld();
        table[c.source ? runNamed : run] =
            rowsAnswer({{{"RESULT", "0"}, {"RESPFILE", respfile}, {"REQSTATUS", kOk}}});
        table[c.source ? dustMine : dust] = c.dustAnswer;
        HubPeer::get().answer(table);
        _xfr_requeststructexec b = execBlock(XFR_REQ_EXECUTE, "agent1", "ls");
        b.common.options = c.options;
        b.sourceFile = c.source;
        b.targetFile = c.target;
        uint32_t rc = XFR_Request(&b.common);
        if (c.target) {
            // The fetch fails because nothing listens on the port set in SetUp. Only the upper
            // half of the code is compared, and the checks below show that the command still
            // counts as performed and the agent's file is still removed.
            EXPECT_EQ(rc >> 16, 0xF11Eu) << c.what << ": the fetch's status word (no transfer hub here): " << std::hex << rc;
        } else {
            EXPECT_EQ(rc, 0u) << c.what;
        }
        EXPECT_EQ(b.executePerformed, 1) << c.what;
        EXPECT_EQ(b.SQL1_status, c.sql1) << c.what;
        std::vector<std::string> s = sqls();
        // Four readiness queries come first, so the command is s[4] and the removal, when there is
        // one, s[5]. The fatal check protects these indexes.
        ASSERT_GE(s.size(), 5u) << c.what;
        EXPECT_EQ(s[4], c.source ? runNamed : run) << c.what;
        EXPECT_EQ(s.size(), c.removed ? 6u : 5u) << c.what;
        if (c.removed && s.size() == 6) {
            EXPECT_EQ(s[5], c.source ? dustMine : dust) << c.what;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// These blocks have neither options nor a target file and stay plain actions. The server is found
// by following node status rows from the target, and the action is then sent there with CLCMD, not
// the CLCMD2 of an execute command.
TEST_F(XfrcmdHub, AnExecuteActionFindsItsServerAndSendsTheActionStatement)
{
    const std::string agentAff = affinity(false, true, true, true);
    const std::string server = affinity(true, true, false, false);
    auto action = [](const std::string &thru, const std::string &secure) {
        return "SELECT RESULT FROM JQSRV.CLACTRMT AT ('" + thru +
               "') WHERE SYSTEM.PARMA('TIMEOUT', '600', 3) AND ORIGINNODE = 'agent1' AND CLCMD = N\"ls\" AND ACTSECURE = '" +
               secure + "';";
    };
    struct Case {
        const char *what;
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> status; // node thru aff online
        std::string secureEnv;
        std::string answer;
        uint32_t rc;
        const char *resolved;
        int32_t command;
    };
    const std::string result3 = rowsAnswer({{{"RESULT", "3"}}});
    // In the agent chain agent1 leads to PX1, an agent, and on to RT2, the first node with the
    // server mark, which receives the action. A target that is a server itself gives 4 and an
    // offline one 5. Once the server is found, a missing or empty RESULT and a failed exchange all
    // give 27, with the resolved name already in the block.
    const Case cases[] = {
        {"through the hub", {{"agent1", "HUB", agentAff, "Y"}}, "", result3, 0, "HUB", 3},
        {"the action user set", {{"agent1", "HUB", agentAff, "Y"}}, "ops", result3, 0, "HUB", 3},
        {"a remote server", {{"agent1", "RT1", agentAff, "Y"}, {"RT1", "HUB", server, "Y"}}, "", result3, 0, "RT1", 3},
        {"behind an agent",
         {{"agent1", "PX1", agentAff, "Y"}, {"PX1", "RT2", agentAff, "Y"}, {"RT2", "HUB", server, "Y"}},
         "",
         result3,
         0,
         "RT2",
         3},
        {"the target a server", {{"agent1", "HUB", server, "Y"}}, "", result3, 4, nullptr, 0},
        {"offline", {{"agent1", "HUB", agentAff, "N"}}, "", result3, 5, nullptr, 0},
        {"no row", {}, "", result3, XFR_ERR_SQL_NO_ROWS, nullptr, 0},
        {"empty online flag", {{"agent1", "HUB", agentAff, ""}}, "", result3, 27, nullptr, 0},
        {"RESULT missing", {{"agent1", "HUB", agentAff, "Y"}}, "", rowsAnswer({{{"X", "1"}}}), 27, "HUB", 0},
        {"RESULT empty", {{"agent1", "HUB", agentAff, "Y"}}, "", rowsAnswer({{{"RESULT", ""}}}), 27, "HUB", 0},
        {"exchange failed", {{"agent1", "HUB", agentAff, "Y"}}, "", rawAnswer("no", 404), 27, "HUB", 0},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> table;
        table[nodeStatusSql("HUB")] =
            rowsAnswer({{{"THRUNODE", "HUB"}, {"NODETYPE", "M"}, {"AFFINITIES", server}, {"JQONLINE", "Y"}}});
        for (const auto &[node, thru, aff, online] : c.status)
            table[nodeStatusSql(node)] =
                rowsAnswer({{{"THRUNODE", thru}, {"NODETYPE", "V"}, {"AFFINITIES", aff}, {"JQONLINE", online}}});
        // Gives the peer an explicit answer without rows, so the case tests a node that is not
        // listed and not a statement missing from the table.
        if (table.find(nodeStatusSql("agent1")) == table.end()) table[nodeStatusSql("agent1")] = rowsAnswer({});
        // The answer is stored under the expected server and user only, so the command status 3
        // can be read only if both stand correctly in the statement.
        if (c.resolved) table[action(c.resolved, c.secureEnv.empty() ? "alice" : c.secureEnv)] = c.answer;
        HubPeer::get().answer(table);
        // The variable belongs to the process and would outlast its case, so it is set or removed
        // in every round.
        if (c.secureEnv.empty()) unsetenv("XFR_ACTSECURE_ID");
        else setenv("XFR_ACTSECURE_ID", c.secureEnv.c_str(), 1);
        _xfr_requeststructexec b = execBlock(XFR_REQ_ACTION, "agent1", "ls");
        EXPECT_EQ(XFR_Request(&b.common), c.rc) << c.what;
        EXPECT_EQ(b.executeActionStatus, 1) << c.what;
        EXPECT_EQ(b.commandStatus, c.command) << c.what;
        EXPECT_EQ(b.executePerformed, c.rc == 0 ? 1 : 0) << c.what;
        if (c.resolved) {
            EXPECT_STREQ(b.common.resolvedThruNode, c.resolved) << c.what;
        }
        std::vector<Received> r = sent();
        // Where a server was found, the last request is the action statement, and it goes out
        // wrapped, unlike the look-ups before it.
        if (c.rc == 0 || (c.resolved && c.rc == 27)) {
            ASSERT_FALSE(r.empty());
            EXPECT_TRUE(r.back().wrapped) << c.what;
        }
    }
    // A command too long for an action: its server is found, no action statement is sent.
    HubPeer::get().answer(readyWorld());
    const std::string c257(257, 'c');
    _xfr_requeststructexec b = execBlock(XFR_REQ_ACTION, "agent1", c257.c_str());
    // The agent of this table would pass the readiness checks for an execute command, yet the
    // limit for actions applies: without options or a target file the request is not turned into a
    // command.
    EXPECT_EQ(XFR_Request(&b.common), 21u);
    for (const Received &r : sent()) EXPECT_FALSE(r.wrapped);
    b = execBlock(XFR_REQ_ACTION, "", "ls");
    EXPECT_EQ(XFR_Request(&b.common), 4u) << "an empty MSN of a plain action";
    b = execBlock(XFR_REQ_ACTION, nullptr, "ls");
    EXPECT_EQ(XFR_Request(&b.common), 4u) << "a null MSN of a plain action";
}

} // namespace xfrcmdhub
