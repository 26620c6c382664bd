#include "cps_socket_fixture.h"

namespace cps_socket_test {
namespace {

TEST_F(CPSSocketTest, RegistrationGetsTheConnectionReply) {
    start();
    int id = 0;
    auto client = registered({"G", "H"}, &id);
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(socket_->isAttrGroupConnected("G"));
    EXPECT_TRUE(socket_->isAttrGroupConnected("H"));
    EXPECT_FALSE(socket_->isAttrGroupConnected("X"));
    client->close();
    ASSERT_TRUE(server_.waitFor("disconnected G"));
    EXPECT_TRUE(server_.waitFor("disconnected H"));
    EXPECT_FALSE(socket_->isAttrGroupConnected("G"));
}

TEST_F(CPSSocketTest, TheSecretIsRandomOrTheSetting) {
    start();
    EXPECT_TRUE(std::regex_match(socket_->getSecret(), std::regex("[0-9a-f]{64}")));
    CPS_Socket other(&server_);
    EXPECT_NE(other.getSecret(), socket_->getSecret());
    setenv("VEV_DP_CLIENT_SECRET", "configured-secret", 1);
    CPS_Socket configured(&server_);
    EXPECT_EQ(configured.getSecret(), "configured-secret");
    unsetenv("VEV_DP_CLIENT_SECRET");
}

// A first line that is not a registration with the right secret closes the connection, and
// nothing of it is applied.
TEST_F(CPSSocketTest, RefusedFirstLinesCloseTheConnection) {
    start();
    auto holder = registered({"G"});
    const std::string wrongSecret = "<cpciRegister ver=\"6\" secret=\"0000\"><attrGroup name=\"W\"/></cpciRegister>\n";
    const std::string noSecret = "<cpciRegister ver=\"6\"><attrGroup name=\"W\"/></cpciRegister>\n";
    const std::string rows = "<socketData><attrGroup name=\"G\"/><in><a v=\"1\"/></in></socketData>\n";
    const std::string cases[] = {
        wrongSecret,
        noSecret,
        rows,
        "<shutdown/>\n",
        "<configUpdate><environment key=\"CPS_TEST_INJECTED\" value=\"1\"/></configUpdate>\n",
        "<taskPrefix value=\"SQL_\"/>\n",
        "\n",
        // A right secret with more bytes after it is wrong too.
        "<cpciRegister ver=\"6\" secret=\"" + socket_->getSecret() + "0\"><attrGroup name=\"W\"/></cpciRegister>\n",
        // A registration after a refused line is not read.
        rows + registration({"W"}),
    };
    server_.clear();
    for (const std::string &line : cases) {
        SCOPED_TRACE(line);
        auto client = connect();
        ASSERT_TRUE(client->send(line));
        EXPECT_TRUE(client->waitClosed());
    }
    // 64 KiB without a line feed.
    auto flood = connect();
    flood->send(std::string(CPS_Socket::UNREGISTERED_LINE_LIMIT + 10, 'x'));
    EXPECT_TRUE(flood->waitClosed());
    EXPECT_TRUE(server_.calls().empty()) << server_.calls().front();
    EXPECT_FALSE(socket_->isAttrGroupConnected("W"));
    EXPECT_EQ(SVC1_GetEnv("CPS_TEST_INJECTED", nullptr), nullptr);
    // The registered client goes on.
    EXPECT_TRUE(socket_->isAttrGroupConnected("G"));
}

TEST_F(CPSSocketTest, VersionsAndThreading) {
    start();
    struct Case {
        const char *ver;
        const char *threaded;
        bool threadedExpected;
    };
    const Case cases[] = {{"7", "true", true}, {"5", "false", true}, {"4", "true", false}, {nullptr, "true", false}, {"6", nullptr, false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ver ? c.ver : "null") + " " + (c.threaded ? c.threaded : "absent"));
        const std::string group = "V" + std::to_string(n++);
        auto client = registered({group}, nullptr, c.ver, c.threaded);
        // Two collections at once: a threaded client sees the second request before it answers
        // the first, one that is not threaded only after.
        auto first = std::async(std::launch::async, [&] { return collect(group.c_str()); });
        std::string request1 = client->readLine();
        ASSERT_NE(request1, "");
        auto second = std::async(std::launch::async, [&] { return collect(group.c_str()); });
        // (A threaded client's second request may take long to come under load; the other
        // kind's absence needs only a short look.)
        std::string early = client->readLine(c.threadedExpected ? 10000 : 500);
        EXPECT_EQ(!early.empty(), c.threadedExpected) << early;
        client->send("<dataResponse id=\"" + std::to_string(idOf(request1)) + "\"><attrGroup name=\"" + group +
                     "\"/><in><a v=\"1\"/></in></dataResponse>\n");
        std::string request2 = early.empty() ? client->readLine() : early;
        ASSERT_NE(request2, "");
        client->send("<dataResponse id=\"" + std::to_string(idOf(request2)) + "\"><attrGroup name=\"" + group +
                     "\"/></dataResponse>\n");
        auto a = first.get();
        auto b = second.get();
        EXPECT_NE(a->answer, nullptr);
        EXPECT_NE(b->answer, nullptr);
    }
}

// A client that is not threaded and never answers holds up its own collections only: another
// such client's request is written at once and answered meanwhile.
TEST_F(CPSSocketTest, AClientThatIsNotThreadedHoldsUpOnlyItsOwnCollections) {
    start();
    auto silent = registered({"Silent"}, nullptr, "4", nullptr);
    auto other = registered({"Other"}, nullptr, "4", nullptr);
    auto waiting = std::async(std::launch::async, [&] { return collect("Silent"); });
    ASSERT_NE(silent->readLine(), "");
    auto answered = std::async(std::launch::async, [&] { return collect("Other"); });
    // The collection time-out is 2 s: the request must come well before the silent one ends.
    const std::string request = other->readLine(1000);
    ASSERT_NE(request, "") << "the request waited for another client's collection";
    other->send("<dataResponse id=\"" + std::to_string(idOf(request)) +
                "\"><attrGroup name=\"Other\"/><in><a v=\"1\"/></in></dataResponse>\n");
    EXPECT_EQ(answered.wait_for(1s), std::future_status::ready);
    auto got = answered.get();
    EXPECT_NE(got->answer, nullptr);
    auto timedOut = waiting.get();
    EXPECT_EQ(timedOut->code, TIMEOUT);
}

TEST_F(CPSSocketTest, DataRequestFormsAndAnswersInAnyOrder) {
    start();
    auto client = registered({"G"});
    auto plain = std::async(std::launch::async, [&] { return collect("G"); });
    std::string line1 = client->readLine();
    EXPECT_TRUE(std::regex_match(line1, std::regex("<dataRequest id=\"[0-9]+\" requestStartedID=\"R1\"><attrGroup name=\"G\"/></dataRequest>")))
        << line1;
    List info;
    RequestInfoItem item;
    item.name = strdup("N\"");
    item.value = strdup("<v&>");
    item.oper = strdup("EQ");
    info.add(&item);
    auto withInfo = std::async(std::launch::async, [&] { return collect("G", "S\"", &info); });
    std::string line2 = client->readLine();
    EXPECT_TRUE(std::regex_match(line2, std::regex("<dataRequest id=\"[0-9]+\" reqStartedID=\"R1\" subnode=\"S&quot;\" >"
                                                   "<attrGroup name=\"G\"/><requestInfo name=\"N&quot;\" value=\"&lt;v&amp;&gt;\" op=\"EQ\"/></dataRequest>")))
        << line2;
    // The second is answered first.
    client->send("<dataResponse id=\"" + std::to_string(idOf(line2)) + "\"><attrGroup name=\"G\"/><in><a v=\"two\"/></in></dataResponse>\n");
    auto second = withInfo.get();
    info.clear();
    ASSERT_NE(second->answer, nullptr);
    EXPECT_EQ(RecordingServer::describe(second->answer), "G [two]");
    client->send("<dataResponse id=\"" + std::to_string(idOf(line1)) + "\"><attrGroup name=\"G\"/><in><a v=\"&#233;\"/></in></dataResponse>\n");
    auto first = plain.get();
    ASSERT_NE(first->answer, nullptr);
    EXPECT_EQ(RecordingServer::describe(first->answer), "G [\xC3\xA9]");
    EXPECT_EQ(idOf(line2), idOf(line1) + 1);
}

TEST_F(CPSSocketTest, TimeOutGivesCode46AndTheLateAnswerIsDropped) {
    setenv("VEV_COLLECTION_TIMEOUT", "1", 1);
    start();
    auto client = registered({"G"});
    const auto before = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { return collect("G"); });
    std::string request = client->readLine();
    auto c = result.get();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_EQ(c->answer, nullptr);
    EXPECT_EQ(c->status, PERF_OBJECT_INACTIVE);
    EXPECT_EQ(c->code, TIMEOUT);
    // The late answer goes nowhere and the connection stays.
    client->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"G\"/></dataResponse>\n");
    auto next = std::async(std::launch::async, [&] { return collect("G"); });
    std::string again = client->readLine();
    client->send("<dataResponse id=\"" + std::to_string(idOf(again)) + "\"><attrGroup name=\"G\"/></dataResponse>\n");
    EXPECT_NE(next.get()->answer, nullptr);
}

// A client whose connection closes while a collection waits for its answer: the wait ends
// then, with the disconnect code, not at the time-out (threaded clients wait on their own
// condition, the others on the shared one).
TEST_F(CPSSocketTest, AConnectionClosedDuringACollectionEndsItsWait) {
    setenv("VEV_COLLECTION_TIMEOUT", "30", 1);
    start();
    for (const char *threaded : {"true", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(threaded ? "threaded" : "not threaded");
        const std::string group = threaded ? "T" : "N";
        auto client = std::make_unique<TestClient>(socket_->getPort());
        client->send(registration({group}, "6", threaded));
        ASSERT_TRUE(server_.waitFor("registered " + group));
        bool disconnected = false;
        auto result = std::async(std::launch::async, [&] {
            auto c = std::make_unique<Collection>();
            c->answer = socket_->collectData(group.c_str(), &c->status, &c->code, "R1", nullptr, nullptr, &disconnected);
            return c;
        });
        EXPECT_EQ(client->readLine().rfind("<connection", 0), 0u);
        EXPECT_EQ(client->readLine().rfind("<dataRequest", 0), 0u);
        const auto before = std::chrono::steady_clock::now();
        client->close();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        auto c = result.get();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_EQ(c->answer, nullptr);
        EXPECT_EQ(c->status, PERF_OBJECT_INACTIVE);
        EXPECT_EQ(c->code, GENERIC_ERROR);
        EXPECT_TRUE(disconnected);
        EXPECT_TRUE(server_.waitFor("disconnected " + group));
    }
}

TEST_F(CPSSocketTest, ReRegistrationMovesTheGroupAndCollectionsBetweenFailAtOnce) {
    start();
    auto client = registered({"G"});
    client->close();
    ASSERT_TRUE(server_.waitFor("disconnected G"));
    const auto before = std::chrono::steady_clock::now();
    auto c = collect("G");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_EQ(c->answer, nullptr);
    EXPECT_EQ(c->code, OBJECT_NOT_FOUND);
    auto again = registered({"G"});
    auto result = std::async(std::launch::async, [&] { return collect("G"); });
    std::string request = again->readLine();
    ASSERT_NE(request, "");
    again->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"G\"/></dataResponse>\n");
    EXPECT_NE(result.get()->answer, nullptr);
}

TEST_F(CPSSocketTest, SixteenConnectionsShareIdOneAndAFreedIdIsReused) {
    start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 1; i <= 16; ++i) {
        int id = 0;
        clients.push_back(registered({"C" + std::to_string(i)}, &id));
        EXPECT_EQ(id, i <= 15 ? i : 1);
    }
    clients[6]->close(); // id 7
    ASSERT_TRUE(server_.waitFor("disconnected C7"));
    int id = 0;
    auto next = registered({"N"}, &id);
    EXPECT_EQ(id, 7);
}

// A connection gets its client id with its registration: twenty that never register take
// none, and a repeated registration keeps the id it had.
TEST_F(CPSSocketTest, UnregisteredConnectionsTakeNoClientId) {
    start();
    std::vector<std::unique_ptr<TestClient>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(connect());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (socket_->getClientCount() != 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(socket_->getClientCount(), 20);
    int first = 0, second = 0;
    auto a = registered({"A"}, &first);
    auto b = registered({"B"}, &second);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(a->send(registration({"A2"})));
    EXPECT_EQ(a->readLine(), "<connection id=\"1\"></connection>");
}

TEST_F(CPSSocketTest, FramingAcrossReads) {
    start();
    auto client = registered({"G"});
    // A byte at a time.
    const std::string one = "<socketData><attrGroup name=\"G\"/><in><a v=\"bytewise\"/></in></socketData>\n";
    for (char c : one) {
        client->send(std::string(1, c));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(server_.waitFor("socketData G [bytewise]"));
    // Many in one write.
    std::string many;
    for (int i = 0; i < 50; ++i)
        many += "<socketData><attrGroup name=\"G\"/><in><a v=\"m" + std::to_string(i) + "\"/></in></socketData>\n";
    client->send(many);
    ASSERT_TRUE(server_.waitFor("socketData G [m49]"));
    // One line across the 4095-byte read.
    const std::string big(5000, 'b');
    client->send("<socketData><attrGroup name=\"G\"/><in><a v=\"" + big + "\"/></in></socketData>\n");
    ASSERT_TRUE(server_.waitFor("socketData G [" + big + "]"));
    std::vector<std::string> seen;
    for (const std::string &call : server_.calls())
        if (call.rfind("socketData", 0) == 0) seen.push_back(call);
    ASSERT_EQ(seen.size(), 52u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i) + 1], "socketData G [m" + std::to_string(i) + "]");
}

// Bad lines are traced and dropped; the connection and the rest of its data stay.
TEST_F(CPSSocketTest, BadInputKeepsTheConnection) {
    start();
    auto client = registered({"G"});
    auto waiting = std::async(std::launch::async, [&] { return collect("G"); });
    std::string request = client->readLine();
    const std::string bad[] = {
        "<pureEvent><attrGroup name=\"G\"/><in>",
        "<dataRequest id=\"1\"><attrGroup name=\"G\">",
        "<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"G\"/><in>",
        "<socketData><attrGroup name=\"G\"/><in><a v=\"&nope;\"/></in></socketData>",
        "<socketData><in><a v=\"1\"/></in><bad",
        "<taskPrefix value=\"X_\"",
        "<configUpdate><environment key=\"CPS_BAD\" value=\"1\"/>",
        "<shutdown force=\"true\"",
        "<auditRecord><auditProp key=\"k\" value=\"v\"/>",
        "<taskRequest id=\"1\"><task command=\"ADDCONFIG [X]\"/>",
        "<taskRequest id=\"1\"><task command=\"rm -rf /\"/></taskRequest>",
        "<dataResponse id=\"99999\"><attrGroup name=\"G\"/></dataResponse>",
        "<dataResponse id=\"1\"><attrGroup name=\"Nobody\"/></dataResponse>",
        "<taskResponse id=\"5\" rc=\"0\"/>",
        "<attrGroup name=\"G\"/>",
        "<in><a v=\"x\"/></in>",
        "<taskPrefix/>",
        "",
        "garbage",
        "<cpciRegister ver=\"6\"><attrGroup/></cpciRegister>",
    };
    std::string text;
    for (const std::string &line : bad) text += line + "\n";
    const auto sent = std::chrono::steady_clock::now();
    client->send(text);
    client->send("<socketData><attrGroup name=\"G\"/><in><a v=\"after\"/></in></socketData>\n");
    ASSERT_TRUE(server_.waitFor("socketData G [after]"));
    // The socketData that named its group before its error went on, marked.
    EXPECT_TRUE(server_.waitFor("socketData G parse-error []"));
    for (const std::string &call : server_.calls()) {
        EXPECT_EQ(call.find("pureEvent"), std::string::npos) << call;
        EXPECT_EQ(call.find("dataRequest"), std::string::npos) << call;
        EXPECT_EQ(call.find("prefix"), std::string::npos) << call;
    }
    EXPECT_EQ(SVC1_GetEnv("CPS_BAD", nullptr), nullptr);
    // The waiting collection still gets its answer.
    client->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"G\"/><in><a v=\"ok\"/></in></dataResponse>\n");
    ASSERT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
    auto c = waiting.get();
    ASSERT_NE(c->answer, nullptr);
    EXPECT_EQ(RecordingServer::describe(c->answer), "G [ok]");
}

TEST_F(CPSSocketTest, PushedEventsAndRows) {
    start();
    auto client = registered({"G"});
    client->send("<pureEvent subnode=\"S\"><attrGroup name=\"G\"/><in><a v=\"e\"/></in></pureEvent>\n");
    EXPECT_TRUE(server_.waitFor("pureEvent G [e]"));
    server_.shuttingDown = true;
    client->send("<pureEvent><attrGroup name=\"G\"/><in><a v=\"late\"/></in></pureEvent>\n"
                 "<socketData><attrGroup name=\"G\"/><in><a v=\"late\"/></in></socketData>\n"
                 "<dataRequest id=\"3\"><attrGroup name=\"G\"/></dataRequest>\n"
                 "<taskPrefix value=\"DONE_\"/>\n");
    EXPECT_TRUE(server_.waitFor("prefix DONE_ (null)"));
    for (const std::string &call : server_.calls()) EXPECT_EQ(call.find("late"), std::string::npos) << call;
    server_.shuttingDown = false;
}

TEST_F(CPSSocketTest, TaskPrefixRules) {
    start();
    auto client = registered({"G"});
    const char *refused[] = {"SNMP", "S", "HTTP_GET", "JM", "JDBC_X", "SSH", "REST_"};
    for (const char *prefix : refused) client->send(std::string("<taskPrefix value=\"") + prefix + "\"/>\n");
    client->send("<taskPrefix value=\"\"/>\n<taskPrefix value=\"JOB_\"/>\n<taskPrefix value=\"SQL_\"/>\n");
    ASSERT_TRUE(server_.waitFor("prefix SQL_ JOB_"));
    std::vector<std::string> prefixes;
    for (const std::string &call : server_.calls())
        if (call.rfind("prefix", 0) == 0) prefixes.push_back(call);
    EXPECT_EQ(prefixes, (std::vector<std::string>{"prefix JOB_ (null)", "prefix SQL_ JOB_"}));
}

TEST_F(CPSSocketTest, TakeActionsByGroupAndByPrefix) {
    start();
    auto client = registered({"G"});
    client->send("<taskPrefix value=\"SQL_\"/>\n");
    ASSERT_TRUE(server_.waitFor("prefix SQL_ (null)"));

    List instances, output;
    auto byGroup = std::async(std::launch::async, [&] {
        return socket_->executeTask("G", taskInfo("RUN", "RUN a<b & \"c\"", 11, 5, "us\"er"), -7, &instances, &output);
    });
    std::string request = client->readLine();
    EXPECT_EQ(request, "<taskRequest id=\"11\"><task command=\"RUN a&lt;b &amp; &quot;c&quot;\" user=\"us&quot;er\" /></taskRequest>");
    client->send("<taskResponse id=\"999\" rc=\"1\"/>\n");
    client->send("<taskResponse id=\"11\" rc=\"3\"><output value=\"one\"/><output inst=\"I\" value=\"two\"/><output value=\"three\"/></taskResponse>\n");
    EXPECT_EQ(byGroup.get(), 3);
    EXPECT_EQ(takeTexts(output), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(takeTexts(instances), (std::vector<std::string>{"I", "No Value", "No Value"}));

    auto byPrefix = std::async(std::launch::async, [&] {
        return socket_->executeTask(nullptr, taskInfo("SQL_SELECT", "SQL_SELECT x", 12, 5, nullptr, "sub\"<&", "T"), -7,
                                    &instances, &output);
    });
    request = client->readLine();
    EXPECT_EQ(request, "<taskRequest id=\"12\" subnode=\"sub&quot;&lt;&amp;\" subnodeType=\"T\"><task command=\"SQL_SELECT x\" /></taskRequest>");
    client->send("<taskResponse id=\"12\"/>\n");
    EXPECT_EQ(byPrefix.get(), 0);

    EXPECT_EQ(socket_->executeTask(nullptr, taskInfo("OTHER_X", "OTHER_X", 13, 5), -7, &instances, &output), -98);
    EXPECT_EQ(socket_->executeTask("Nobody", taskInfo("X", "X", 14, 5), -7, &instances, &output), -99);
}

TEST_F(CPSSocketTest, TakeActionDeadlineAndTwoAtOnce) {
    start();
    auto client = registered({"G"});
    List instances, output;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_->executeTask("G", taskInfo("X", "X", 21, 1), -7, &instances, &output), -2);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_NE(client->readLine(), "");

    List i1, o1, i2, o2;
    auto first = std::async(std::launch::async, [&] { return socket_->executeTask("G", taskInfo("A", "A", 31, 5), -7, &i1, &o1); });
    auto second = std::async(std::launch::async, [&] { return socket_->executeTask("G", taskInfo("B", "B", 32, 5), -7, &i2, &o2); });
    for (int n = 0; n < 2; ++n) {
        std::string request = client->readLine();
        ASSERT_NE(request, "");
        const int id = idOf(request);
        client->send("<taskResponse id=\"" + std::to_string(id) + "\" rc=\"" + std::to_string(id) +
                     "\"><output value=\"v" + std::to_string(id) + "\"/></taskResponse>\n");
    }
    EXPECT_EQ(first.get(), 31);
    EXPECT_EQ(second.get(), 32);
    EXPECT_EQ(takeTexts(o1), (std::vector<std::string>{"v31"}));
    EXPECT_EQ(takeTexts(o2), (std::vector<std::string>{"v32"}));
    takeTexts(i1);
    takeTexts(i2);
}

// A client that never answers its take action holds up only its own take actions: another
// client's is sent at once and answered meanwhile, and an answer from a client that was not
// asked is no answer.
TEST_F(CPSSocketTest, AClientThatNeverAnswersATakeActionHoldsUpNoOtherClient) {
    start();
    auto silent = registered({"Silent"});
    auto other = registered({"Other"});
    List i1, o1, i2, o2;
    auto hung = std::async(std::launch::async, [&] { return socket_->executeTask("Silent", taskInfo("A", "A", 41, 3), -7, &i1, &o1); });
    ASSERT_NE(silent->readLine(), "");
    auto served = std::async(std::launch::async, [&] { return socket_->executeTask("Other", taskInfo("B", "B", 42, 3), -7, &i2, &o2); });
    const std::string request = other->readLine(1000);
    ASSERT_NE(request, "") << "the take action waited for another client's";
    // The other client answers the silent one's id first: not its exchange.
    other->send("<taskResponse id=\"41\" rc=\"9\"/>\n");
    other->send("<taskResponse id=\"42\" rc=\"5\"><output value=\"b\"/></taskResponse>\n");
    ASSERT_EQ(served.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(served.get(), 5);
    EXPECT_EQ(takeTexts(o2), (std::vector<std::string>{"b"}));
    EXPECT_EQ(hung.get(), -2);
    EXPECT_TRUE(takeTexts(o1).empty());
    takeTexts(i1);
    takeTexts(i2);
}

TEST_F(CPSSocketTest, ReverseRequestsAreAnsweredOnTheirOwnThread) {
    start();
    RowsGroup rows("Q");
    rows.publish({{"a<b", "1"}, {"tab\there", "x\xFFy"}});
    RowsGroup plain("P");
    plain.publish({{"a\nb", ""}});
    plain.errorCode = NO_INSTANCES_RETURNED;
    server_.answer = [&](CPCDataResponseXMLHandler *request, int descriptor) {
        const std::string name = request->getAttrGroupName();
        RowsGroup *group = name == "Q" ? &rows : name == "P" ? &plain : nullptr;
        if (group) group->acquireResultsLock();
        socket_->sendData(name.c_str(), request->getSubnode(), group, request->getRequestID(), descriptor);
        if (group) group->releaseResultsLock();
    };
    auto client = registered({"G"});
    client->send("<dataRequest id=\"77\" subnode=\"S\"><attrGroup name=\"Q\"/></dataRequest>\n");
    std::string answer = client->readLine();
    // A tab declares XML 1.1; a byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(answer, "<?xml version=\"1.1\"?><dataResponse id=\"77\" subnode=\"S\"><attrGroup name=\"Q\"/>"
                      "<in><a v=\"a&lt;b\"/><a v=\"1\"/></in><in><a v=\"tab&#09;here\"/><a v=\"x\xEF\xBF\xBDy\"/></in>"
                      "</dataResponse>");
    EXPECT_NE(server_.reverseThread.load(), std::this_thread::get_id());
    EXPECT_NE(server_.reverseThread.load(), listener_.get_id());
    client->send("<dataRequest id=\"78\"><attrGroup name=\"Unknown\"/></dataRequest>\n");
    EXPECT_EQ(client->readLine(), "<dataResponse id=\"78\"><attrGroup name=\"Unknown\"/><error rc=\"2\"/></dataResponse>");
    // A line feed travels as a reference without the declaration.
    client->send("<dataRequest id=\"79\"><attrGroup name=\"P\"/></dataRequest>\n");
    EXPECT_EQ(client->readLine(), "<dataResponse id=\"79\"><attrGroup name=\"P\"/><in><a v=\"a&#10;b\"/><a v=\"\"/></in>"
                                  "<error rc=\"10\"/></dataResponse>");
    // The answer above uses this test's locals: the handler ends before they do.
    stop();
}

TEST_F(CPSSocketTest, RequestInformationNotices) {
    start();
    auto client = registered({"G"});
    List info;
    RequestInfoItem item;
    item.name = strdup("N");
    item.value = strdup("v\"1");
    item.connective = strdup("OR");
    info.add(&item);
    socket_->sendStartReqInfo("G", "R9", &info, "S");
    EXPECT_EQ(client->readLine(), "<startRequestInfo ag=\"G\" requestStartedID=\"R9\" subnode=\"S\"><requestInfo name=\"N\" "
                                  "value=\"v&quot;1\" logOp=\"OR\"/></startRequestInfo>");
    info.clear();
    socket_->sendStartReqInfo("G", "R9", nullptr, nullptr);
    socket_->sendStopReqInfo("G", "R9", nullptr);
    EXPECT_EQ(client->readLine(), "<stopRequestInfo ag=\"G\" requestStartedID=\"R9\" shuttingDown=\"false\"/>");
    socket_->setShutdownQuery(shuttingDownQuery);
    socket_->sendStopReqInfo("G", "R9", "S");
    EXPECT_EQ(client->readLine(), "<stopRequestInfo ag=\"G\" requestStartedID=\"R9\" shuttingDown=\"true\" subnode=\"S\"/>");
}

// A stop notice never waits for its connection (its caller holds the subnode lock): it goes
// on the connection's lane.  A later start notice of the same request id is written behind
// it, and its caller waits for that, so that the collection after it finds it written.
TEST_F(CPSSocketTest, RequestInformationNoticesWaitOnTheLaneInOrder) {
    start();
    auto client = registered({"G"});
    Gate gate;
    server_.answer = [&](CPCDataResponseXMLHandler *, int) { gate.pass(); };
    // The connection's lane is busy with the client's own data request.
    client->send("<dataRequest id=\"5\"><attrGroup name=\"G\"/></dataRequest>\n");
    ASSERT_TRUE(gate.waitArrival());
    const auto before = std::chrono::steady_clock::now();
    socket_->sendStopReqInfo("G", "R9", nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "the stop notice waited for the lane";
    List info;
    RequestInfoItem item;
    item.name = strdup("N");
    item.value = strdup("v");
    info.add(&item);
    std::atomic<bool> started{false};
    std::thread starter([&] {
        socket_->sendStartReqInfo("G", "R9", &info, nullptr);
        started = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(started.load()) << "the start notice overtook the stop notice queued before it";
    gate.open();
    EXPECT_EQ(client->readLine(), "<stopRequestInfo ag=\"G\" requestStartedID=\"R9\" shuttingDown=\"false\"/>");
    EXPECT_EQ(client->readLine(),
              "<startRequestInfo ag=\"G\" requestStartedID=\"R9\"><requestInfo name=\"N\" value=\"v\"/></startRequestInfo>");
    starter.join();
    EXPECT_TRUE(started.load());
    info.clear();
    stop();
}

TEST_F(CPSSocketTest, ShutdownClientAndShutdownClientFully) {
    start();
    auto client = registered({"G", "H"});
    EXPECT_FALSE(socket_->shutdownClient("Nobody"));
    EXPECT_TRUE(socket_->shutdownClient("G"));
    EXPECT_EQ(client->readLine(), "<shutdown/>");
    List groups;
    groups.add("Nobody");
    groups.add("H");
    socket_->shutdownClientFully(&groups);
    EXPECT_EQ(client->readLine(), "<shutdown/>");
    EXPECT_TRUE(client->waitClosed());
    EXPECT_FALSE(socket_->isAttrGroupConnected("G"));
    EXPECT_FALSE(socket_->isAttrGroupConnected("H"));
}

// Eight threads write to one client that reads slowly: every line arrives whole.
TEST_F(CPSSocketTest, ConcurrentWritersNeverInterleave) {
    start();
    auto client = registered({"G"});
    List items;
    std::vector<std::unique_ptr<RequestInfoItem>> owned;
    for (int i = 0; i < 40; ++i) {
        owned.push_back(std::make_unique<RequestInfoItem>());
        owned.back()->name = strdup(("N" + std::to_string(i)).c_str());
        owned.back()->value = strdup(std::string(3000, static_cast<char>('a' + i % 26)).c_str());
        items.add(owned.back().get());
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int n = 0; n < 10; ++n) socket_->sendStartReqInfo("G", "R", &items, nullptr);
        });
    std::string expected = "<startRequestInfo ag=\"G\" requestStartedID=\"R\">";
    for (int i = 0; i < 40; ++i)
        expected += "<requestInfo name=\"N" + std::to_string(i) + "\" value=\"" + std::string(3000, static_cast<char>('a' + i % 26)) + "\"/>";
    expected += "</startRequestInfo>";
    int whole = 0;
    for (int lines = 0; lines < 80; ++lines) {
        if (lines % 10 == 0) std::this_thread::sleep_for(5ms);
        if (client->readLine() == expected) ++whole;
    }
    EXPECT_EQ(whole, 80);
    for (std::thread &w : writers) w.join();
    items.clear();
}

// A client that stops reading: the request fails within the time-out, its connection
// closes, and the other clients go on, also while the write to it still waits.
TEST_F(CPSSocketTest, AClientThatStopsReadingIsClosed) {
    setenv("VEV_COLLECTION_TIMEOUT", "2", 1);
    start();
    auto stuck = std::make_unique<TestClient>(socket_->getPort(), "127.0.0.1", 4096);
    stuck->send(registration({"Stuck"}));
    ASSERT_TRUE(server_.waitFor("registered Stuck"));
    auto other = registered({"Other"});
    List instances, output;
    const std::string huge(8 * 1024 * 1024, 'h');
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_->executeTask("Stuck", taskInfo("H", huge.c_str(), 41, 30), -7, &instances, &output), -7);
    // The write gives up at the two-second time-out, long before the task's 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
    ASSERT_TRUE(server_.waitFor("disconnected Stuck", 30000ms));
    // The other client is served.
    auto result = std::async(std::launch::async, [&] { return collect("Other"); });
    std::string request = other->readLine();
    other->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"Other\"/></dataResponse>\n");
    EXPECT_NE(result.get()->answer, nullptr);

    // The answer to a stalled client's own data request: while its write waits for its
    // deadline, another client's collection is written and answered.  A server whose write
    // deadline (the collection time-out) is far off, so that the checks below never race it:
    // the stalled write ends when its reader closes the connection.
    other.reset();
    stop();
    setenv("VEV_COLLECTION_TIMEOUT", "60", 1);
    start();
    other = registered({"Other2"});
    std::atomic<bool> answering{false}, answered{false};
    server_.answer = [&](CPCDataResponseXMLHandler *asked, int descriptor) {
        if (std::string(asked->getAttrGroupName()) == "Small") {
            socket_->sendData("Small", nullptr, nullptr, asked->getRequestID(), descriptor);
            return;
        }
        answering = true;
        socket_->sendData(huge.c_str(), nullptr, nullptr, asked->getRequestID(), descriptor);
        answered = true;
    };
    auto reader = std::make_unique<TestClient>(socket_->getPort(), "127.0.0.1", 4096);
    reader->send(registration({"Reader"}));
    ASSERT_TRUE(server_.waitFor("registered Reader"));
    EXPECT_EQ(reader->readLine().rfind("<connection", 0), 0u);
    reader->send("<dataRequest id=\"9\"><attrGroup name=\"Any\"/></dataRequest>\n");
    ASSERT_TRUE(server_.waitFor("dataRequest Any 9"));
    // The answer has begun to arrive: its write is under way (making an 8 MB message takes
    // seconds under the sanitizers on a loaded machine; its deadline runs from the write).
    const auto begun = std::chrono::steady_clock::now() + 60s;
    int arrived = 0;
    while ((ioctl(reader->fd(), FIONREAD, &arrived) != 0 || arrived == 0) && std::chrono::steady_clock::now() < begun)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(arrived, 0);
    auto during = std::async(std::launch::async, [&] { return collect("Other2"); });
    request = other->readLine();
    other->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"Other2\"/></dataResponse>\n");
    EXPECT_NE(during.get()->answer, nullptr);
    EXPECT_TRUE(answering);
    EXPECT_FALSE(answered) << "the collection waited for the stalled write";
    // Another client's own data request is answered meanwhile as well.
    auto asking = registered({"Asking"});
    asking->send("<dataRequest id=\"10\"><attrGroup name=\"Small\"/></dataRequest>\n");
    EXPECT_EQ(asking->readLine(), "<dataResponse id=\"10\"><attrGroup name=\"Small\"/><error rc=\"2\"/></dataResponse>");
    EXPECT_FALSE(answered) << "the reverse request waited for the stalled answer";
    // The reader goes away: the write fails at once and the connection is closed.
    reader.reset();
    ASSERT_TRUE(server_.waitFor("disconnected Reader", 30000ms));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(answered);
}

// ---- pushed lines go on through a worker of their connection

std::string pushedRow(const std::string &group, const std::string &value) {
    return "<socketData><attrGroup name=\"" + group + "\"/><in><a v=\"" + value + "\"/></in></socketData>\n";
}

// The calls of the recording that begin with one of the prefixes, in order.
std::vector<std::string> callsStartingWith(const std::vector<std::string> &calls, std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    for (const std::string &call : calls)
        for (const std::string &prefix : prefixes)
            if (call.rfind(prefix, 0) == 0) {
                out.push_back(call);
                break;
            }
    return out;
}

// Each connection's lines take effect in the order they were sent, whatever their kind, also
// with two connections pushing at once; rows go on off the listener.
TEST_F(CPSSocketTest, PushedRowsKeepTheirOrderBesideEveryOtherLine) {
    start();
    auto a = registered({"A"});
    auto b = registered({"B"});
    constexpr int kLines = 200;
    auto push = [&](TestClient &client, const std::string &group) {
        std::string text;
        for (int i = 0; i < kLines; ++i) {
            text += pushedRow(group, std::to_string(i));
            if (i % 10 == 9)
                text += "<pureEvent><attrGroup name=\"" + group + "\"/><in><a v=\"e" + std::to_string(i) + "\"/></in></pureEvent>\n";
            // A large line now and then, read in several pieces.
            if (i % 50 == 0) text += pushedRow(group, "big" + std::string(10000, 'x'));
        }
        // Lines of other kinds behind the pushed ones.
        text += "<dataRequest id=\"5\"><attrGroup name=\"" + group + "\"/></dataRequest>\n";
        // A second registration of the connection's groups.
        text += registration({group});
        text += "<taskPrefix value=\"" + group + "_\"/>\n";
        client.send(text);
    };
    std::thread pushA([&] { push(*a, "A"); });
    std::thread pushB([&] { push(*b, "B"); });
    pushA.join();
    pushB.join();
    ASSERT_TRUE(server_.waitFor("prefix A_ (null)", 30000ms));
    ASSERT_TRUE(server_.waitFor("prefix B_ (null)", 30000ms));
    ASSERT_TRUE(server_.waitFor("dataRequest A 5"));
    ASSERT_TRUE(server_.waitFor("dataRequest B 5"));
    EXPECT_NE(server_.socketDataThread.load(), listener_.get_id());
    const std::vector<std::string> calls = server_.calls();
    for (const std::string group : {"A", "B"}) {
        SCOPED_TRACE(group);
        std::vector<std::string> expected;
        for (int i = 0; i < kLines; ++i) {
            expected.push_back("socketData " + group + " [" + std::to_string(i) + "]");
            if (i % 10 == 9) expected.push_back("pureEvent " + group + " [e" + std::to_string(i) + "]");
            if (i % 50 == 0) expected.push_back("socketData " + group + " [big" + std::string(10000, 'x') + "]");
        }
        expected.push_back("registered " + group);
        expected.push_back("prefix " + group + "_ (null)");
        std::vector<std::string> seen = callsStartingWith(
            calls, {"socketData " + group + " ", "pureEvent " + group + " ", "prefix " + group + "_", "registered " + group});
        // The first registration came before the pushed lines.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), "registered " + group);
        seen.erase(seen.begin());
        EXPECT_EQ(seen, expected);
        // The reverse request (answered on a thread of its own) was queued after the rows
        // before it had gone on.
        const auto request = std::find(calls.begin(), calls.end(), "dataRequest " + group + " 5");
        const auto lastRow = std::find(calls.rbegin(), calls.rend(), "socketData " + group + " [" + std::to_string(kLines - 1) + "]");
        ASSERT_NE(request, calls.end());
        ASSERT_NE(lastRow, calls.rend());
        EXPECT_GT(request - calls.begin(), calls.rend() - lastRow - 1);
    }
    // A connection that pushes and is polled: its answer is filed after the rows it pushed
    // before it.
    // (The connection reply of the second registration is read first.)
    ASSERT_EQ(a->readLine().rfind("<connection", 0), 0u);
    auto collection = std::async(std::launch::async, [&] { return collect("A"); });
    const std::string request = a->readLine();
    ASSERT_EQ(request.rfind("<dataRequest", 0), 0u) << request;
    std::string text;
    for (int i = 0; i < 50; ++i) text += pushedRow("A", "r" + std::to_string(i));
    a->send(text + "<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"A\"/><in><a v=\"ok\"/></in></dataResponse>\n");
    auto answered = collection.get();
    ASSERT_NE(answered->answer, nullptr);
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData A [r"}).size(), 50u);
}

// The hand-over of one client's rows may take long (the provider server is busy with them):
// another client's collection is answered meanwhile, and so are that client's own and other
// clients' reverse requests; the pushing connection is not read beyond a bound, so a flood
// cannot grow the agent's memory, and once the hand-over goes on every line arrives in order.
TEST_F(CPSSocketTest, APolledClientIsAnsweredWhileAnotherClientsRowsWait) {
    start();
    Gate gate;
    server_.briefRows = true;
    server_.onRows = [&](CPCDataResponseXMLHandler *) { gate.pass(); };
    auto pusher = registered({"Pushed"});
    auto polled = registered({"Polled"});
    // The pusher's socket sends without waiting: it fills what the agent takes.
    const int flags = fcntl(pusher->fd(), F_GETFL);
    ASSERT_EQ(fcntl(pusher->fd(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(1024 * 1024, 'f');
    std::string backlog;
    size_t sent = 0;
    int lines = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    // 128 MiB at most; it stops when the agent has taken nothing for half a second.
    while (sent < 128u * 1024 * 1024 && std::chrono::steady_clock::now() - lastProgress < 500ms) {
        if (backlog.empty()) {
            backlog = "<socketData><attrGroup name=\"Pushed\"/><in><a v=\"" + std::to_string(lines++) + "\"/><a v=\"" +
                      filler + "\"/></in></socketData>\n";
        }
        const ssize_t n = ::send(pusher->fd(), backlog.data(), backlog.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            backlog.erase(0, static_cast<size_t>(n));
            lastProgress = std::chrono::steady_clock::now();
        } else {
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << errno;
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(gate.waitArrival());
    // What the agent took: the waiting lines' bound, the line in the hand-over and the one
    // being read, and the kernel's buffers of both ends (its receive buffer may grow to
    // tcp_rmem's 32 MiB), far below what was offered.
    EXPECT_LT(sent, 64u * 1024 * 1024);
    EXPECT_GT(sent, CPS_Socket::PUSHED_LINES_LIMIT);

    auto collection = std::async(std::launch::async, [&] { return collect("Polled"); });
    const std::string request = polled->readLine();
    ASSERT_NE(request, "");
    polled->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"Polled\"/><in><a v=\"p\"/></in></dataResponse>\n");
    auto answered = collection.get();
    ASSERT_NE(answered->answer, nullptr) << "the collection waited for the other client's rows";
    // A reverse request of a third client is answered as well.
    server_.answer = [&](CPCDataResponseXMLHandler *asked, int descriptor) {
        socket_->sendData(asked->getAttrGroupName(), nullptr, nullptr, asked->getRequestID(), descriptor);
    };
    auto asking = registered({"Asking"});
    asking->send("<dataRequest id=\"3\"><attrGroup name=\"Small\"/></dataRequest>\n");
    EXPECT_EQ(asking->readLine(), "<dataResponse id=\"3\"><attrGroup name=\"Small\"/><error rc=\"2\"/></dataResponse>");
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData"}).size(), 0u);

    // The hand-over goes on: the rest of the flood arrives, every line once and in order.
    gate.open();
    ASSERT_EQ(fcntl(pusher->fd(), F_SETFL, flags), 0);
    ASSERT_TRUE(pusher->send(backlog));
    ASSERT_TRUE(pusher->send(pushedRow("Pushed", "last")));
    ASSERT_TRUE(server_.waitFor("socketData Pushed last", 60000ms));
    std::vector<std::string> expected;
    for (int i = 0; i < lines; ++i) expected.push_back("socketData Pushed " + std::to_string(i));
    expected.push_back("socketData Pushed last");
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData"}), expected);
    stop();
}

// A client that ends while its lines wait: they are handed on first, in order, and only then
// is its connection closed and its groups reset.
TEST_F(CPSSocketTest, AClientThatEndsWithLinesWaitingHasThemHandedOnFirst) {
    start();
    Gate gate;
    server_.onRows = [&](CPCDataResponseXMLHandler *) { gate.pass(); };
    auto client = registered({"G"});
    std::string text;
    for (int i = 0; i < 20; ++i) text += pushedRow("G", std::to_string(i));
    text += "<pureEvent><attrGroup name=\"G\"/><in><a v=\"end\"/></in></pureEvent>\n";
    ASSERT_TRUE(client->send(text));
    ASSERT_TRUE(gate.waitArrival());
    client.reset();
    // The connection stays until its lines are handled.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(socket_->isAttrGroupConnected("G"));
    EXPECT_EQ(socket_->getClientCount(), 1);
    gate.open();
    ASSERT_TRUE(server_.waitFor("disconnected G"));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("socketData G [" + std::to_string(i) + "]");
    expected.push_back("pureEvent G [end]");
    expected.push_back("disconnected G");
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData", "pureEvent", "disconnected"}), expected);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (socket_->getClientCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(socket_->getClientCount(), 0);
    EXPECT_FALSE(socket_->isAttrGroupConnected("G"));
    // The hook uses this test's gate.
    stop();
}

// A client that stops reading while the answer to its own data request is written: the rows
// it pushes meanwhile still go on, in order.
TEST_F(CPSSocketTest, AClientThatStopsReadingStillHasItsRowsHandedOn) {
    setenv("VEV_COLLECTION_TIMEOUT", "60", 1);
    start();
    const std::string huge(8 * 1024 * 1024, 'h');
    std::atomic<bool> answered{false};
    server_.answer = [&](CPCDataResponseXMLHandler *asked, int descriptor) {
        socket_->sendData(huge.c_str(), nullptr, nullptr, asked->getRequestID(), descriptor);
        answered = true;
    };
    auto reader = std::make_unique<TestClient>(socket_->getPort(), "127.0.0.1", 4096);
    reader->send(registration({"Reader"}));
    ASSERT_TRUE(server_.waitFor("registered Reader"));
    std::string text = "<dataRequest id=\"9\"><attrGroup name=\"Any\"/></dataRequest>\n";
    for (int i = 0; i < 5; ++i) text += pushedRow("Reader", std::to_string(i));
    reader->send(text);
    ASSERT_TRUE(server_.waitFor("socketData Reader [4]"));
    EXPECT_FALSE(answered) << "the answer was written whole: the reader did not stall it";
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back("socketData Reader [" + std::to_string(i) + "]");
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData"}), expected);
    // The answer's write is under way (a request still waiting when its connection closes is
    // dropped unanswered, never collected).
    ASSERT_TRUE(server_.waitFor("dataRequest Any 9"));
    reader.reset();
    ASSERT_TRUE(server_.waitFor("disconnected Reader", 30000ms));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(answered);
    // The handler uses this test's locals.
    stop();
}

// The server's stop waits for the line being handed on and drops the lines behind it.
TEST_F(CPSSocketTest, TheStopDropsWaitingLines) {
    start();
    Gate gate;
    server_.onRows = [&](CPCDataResponseXMLHandler *) { gate.pass(); };
    auto client = registered({"G"});
    std::string text;
    for (int i = 0; i < 10; ++i) text += pushedRow("G", std::to_string(i));
    ASSERT_TRUE(client->send(text));
    ASSERT_TRUE(gate.waitArrival());
    // All ten have been read before the stop.
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        socket_->shutdown();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "the stop did not wait for the hand-over under way";
    gate.open();
    stopping.join();
    EXPECT_EQ(callsStartingWith(server_.calls(), {"socketData"}), (std::vector<std::string>{"socketData G [0]"}));
    stop();
}

TEST_F(CPSSocketTest, CollectionDelayWaitsForALateRegistration) {
    setenv("VEV_COLLECTION_DELAY", "5", 1);
    start();
    bool done = false;
    std::unique_ptr<TestClient> late;
    std::thread registrar([&] {
        std::this_thread::sleep_for(300ms);
        late = registered({"Late"});
    });
    const auto before = std::chrono::steady_clock::now();
    socket_->collectDataInit("Late", &done);
    const auto waited = std::chrono::steady_clock::now() - before;
    registrar.join();
    EXPECT_TRUE(done);
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 4s);
    EXPECT_TRUE(socket_->isAttrGroupConnected("Late"));
}

TEST_F(CPSSocketTest, CollectionDelayTimesOut) {
    setenv("VEV_COLLECTION_DELAY", "1", 1);
    start();
    bool done = false;
    const auto before = std::chrono::steady_clock::now();
    socket_->collectDataInit("Never", &done);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_TRUE(done);
    auto c = collect("Never");
    EXPECT_EQ(c->code, OBJECT_NOT_FOUND);
    // Done already: no wait.
    const auto again = std::chrono::steady_clock::now();
    socket_->collectDataInit("Never", &done);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

} // namespace
} // namespace cps_socket_test
