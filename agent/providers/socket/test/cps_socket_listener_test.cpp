// The provider socket's listener and connection limits, its line parser, the audit records
// and the masking of secrets in its trace.
#include "cps_socket_fixture.h"

namespace cps_socket_test {
namespace {

TEST_F(CPSSocketTest, IPv6Listener) {
    setenv("VEV_DP_ALLOW_REMOTE", "yes", 1);
    setenv("VEV_DP_HOSTNAME", "::1", 1);
    start();
    TestClient client(socket_->getPort(), "::1");
    ASSERT_TRUE(client.connected());
    client.send(registration({"G6"}));
    EXPECT_EQ(client.readLine(), "<connection id=\"1\"></connection>");
}

// With remote access on, a host name that does not resolve gives the wildcard address.  In a
// network namespace of its own (no look-up leaves the machine; needs the right to make one).
TEST_F(CPSSocketTest, AnUnresolvableHostGivesTheWildcard) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        // Loopback up, so that the child can connect to itself.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq request {};
        strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFFLAGS, &request) != 0) _exit(78);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &request) != 0) _exit(78);
        close(s);
        setenv("VEV_DP_ALLOW_REMOTE", "YES", 1);
        setenv("VEV_DP_HOSTNAME", "no-such-host.invalid", 1);
        CPS_Socket server(nullptr);
        server.open(0);
        if (server.getPort() == 0) _exit(2);
        // 127.0.0.2 reaches only a listener on the wildcard address.
        TestClient client(server.getPort(), "127.0.0.2");
        _exit(client.connected() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) GTEST_SKIP() << "no right to make a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CPSSocketTest, LoopbackOnlyByDefault) {
    start();
    // 127.0.0.2 is loopback too but not the address bound.
    TestClient client(socket_->getPort(), "127.0.0.2");
    EXPECT_FALSE(client.connected());
}

// A connection that has not registered is closed at its deadline; a registered one stays.
// When as many wait as may, the one that has waited longest makes room for the new one.
TEST_F(CPSSocketTest, UnregisteredConnectionsHaveADeadlineAndACap) {
    setenv("VEV_CPS_REGISTERTIME", "1", 1);
    setenv("VEV_CPS_MAXUNREGISTERED", "2", 1);
    start();
    auto clientsAre = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (socket_->getClientCount() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return socket_->getClientCount() == count;
    };
    auto member = registered({"G"});
    auto first = connect();
    ASSERT_TRUE(clientsAre(2));
    auto second = connect();
    ASSERT_TRUE(clientsAre(3));
    auto third = connect();
    EXPECT_TRUE(first->waitClosed(900));
    EXPECT_TRUE(second->waitClosed(3000));
    EXPECT_TRUE(third->waitClosed(3000));
    EXPECT_TRUE(clientsAre(1));
    EXPECT_FALSE(member->eof());
    // The registered client is still served.
    auto result = std::async(std::launch::async, [&] { return collect("G"); });
    std::string request = member->readLine();
    member->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"G\"/></dataResponse>\n");
    EXPECT_NE(result.get()->answer, nullptr);
}

// More connections than 1024 descriptors are served.
TEST_F(CPSSocketTest, ManyConnections) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2400) GTEST_SKIP() << "the descriptor limit is below 2400";
    struct rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2400);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Every connection may wait unregistered, long enough for all to be open at once.
    setenv("VEV_CPS_MAXUNREGISTERED", "2000", 1);
    setenv("VEV_CPS_REGISTERTIME", "120", 1);
    start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 1100; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back()->connected());
        // Within the listen backlog, so that no connection waits for a SYN retry.
        if (i % 100 == 99) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (socket_->getClientCount() < i + 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
    }
    auto last = registered({"Far"});
    EXPECT_GT(last->fd(), 1024);
    auto result = std::async(std::launch::async, [&] { return collect("Far"); });
    std::string request = last->readLine();
    last->send("<dataResponse id=\"" + std::to_string(idOf(request)) + "\"><attrGroup name=\"Far\"/></dataResponse>\n");
    EXPECT_NE(result.get()->answer, nullptr);
    clients.clear();
    stop();
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::string hexOf(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Every line the agent writes is one an XML parser takes (the JDK's SAX parser, which knows
// XML 1.1), over values holding each byte 1-255, markup characters and invalid UTF-8, in
// values and in names; the values it decodes are those of the rows.
TEST_F(CPSSocketTest, TheJdkParserAcceptsEveryLine) {
    if (system("command -v java >/dev/null 2>&1") != 0) GTEST_SKIP() << "no java";
    start();
    const std::string nasty = "x\"/><a v=\"1<&'\t\x01\x7F\xC2\x85\xE2\x80\xA8\xFF";
    std::vector<std::string> values;
    for (int b = 1; b < 256; ++b) values.push_back(std::string(1, static_cast<char>(b)));
    values.push_back("\"<&'>");
    values.push_back("a\xC3" "b\xE2\x82\xAC\xEF\xBF\xBE");
    RowsGroup rows("Q");
    std::vector<std::vector<std::string>> table;
    for (size_t i = 0; i + 1 < values.size(); i += 2) table.push_back({values[i], values[i + 1]});
    table.push_back({nasty, ""});
    rows.publish(table);
    server_.answer = [&](CPCDataResponseXMLHandler *request, int descriptor) {
        rows.acquireResultsLock();
        socket_->sendData("Q", nasty.c_str(), &rows, request->getRequestID(), descriptor);
        rows.releaseResultsLock();
    };
    auto client = registered({"G"});
    std::vector<std::string> lines;
    client->send("<dataRequest id=\"1\"><attrGroup name=\"Q\"/></dataRequest>\n");
    lines.push_back(client->readLine());
    // The agent's requests with such texts in every place.
    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
    List info;
    RequestInfoItem item;
    item.name = strdup(nasty.c_str());
    item.value = strdup(everyByte.c_str());
    item.oper = strdup("EQ");
    info.add(&item);
    auto collection = std::async(std::launch::async, [&] {
        auto c = std::make_unique<Collection>();
        c->answer = socket_->collectData("G", &c->status, &c->code, nasty.c_str(), nasty.c_str(), &info);
        return c;
    });
    lines.push_back(client->readLine());
    client->send("<dataResponse id=\"" + std::to_string(idOf(lines.back())) + "\"><attrGroup name=\"G\"/></dataResponse>\n");
    collection.get();
    socket_->sendStartReqInfo("G", nasty.c_str(), &info, nasty.c_str());
    lines.push_back(client->readLine());
    socket_->sendStopReqInfo("G", nasty.c_str(), nasty.c_str());
    lines.push_back(client->readLine());
    List instances, output;
    auto task = std::async(std::launch::async, [&] {
        return socket_->executeTask("G", taskInfo("T", everyByte.c_str(), 5, 5, nasty.c_str(), nasty.c_str(), nasty.c_str()), -7,
                                    &instances, &output);
    });
    lines.push_back(client->readLine());
    client->send("<taskResponse id=\"5\"/>\n");
    task.get();
    info.clear();

    char path[] = "/tmp/cps_lines.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    const std::string command = std::string("java ") + PROJECT_SOURCE_DIR + "/tests/java/LineCheck.java " + path;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);

    std::vector<std::vector<std::string>> parsed; // per line: its values in hex
    size_t at = 0;
    while (at < result.size()) {
        size_t end = result.find('\n', at);
        const std::string line = result.substr(at, end - at);
        at = end + 1;
        if (line == "OK") {
            parsed.emplace_back();
        } else if (line.rfind("V ", 0) == 0) {
            ASSERT_FALSE(parsed.empty());
            parsed.back().push_back(line.substr(2));
        } else {
            ADD_FAILURE() << line;
        }
    }
    ASSERT_EQ(parsed.size(), lines.size()) << result;
    // The data response: id, subnode, group, then the values.
    std::vector<std::string> expected = {hexOf("1"), "", hexOf("Q")};
    auto decoded = [](const std::string &text) {
        // Bytes that are not UTF-8 and the non-characters come back as U+FFFD.
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (text.compare(i, 2, "\xC2\x85") == 0) {
                out += "\xC2\x85";
                ++i;
            } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x82\xAC") == 0) {
                out += text.substr(i, 3);
                i += 2;
            } else if (text.compare(i, 3, "\xEF\xBF\xBE") == 0) {
                out += "\xEF\xBF\xBD";
                i += 2;
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
        return out;
    };
    expected[1] = hexOf(decoded(nasty));
    for (const auto &row : table)
        for (const std::string &value : row) expected.push_back(hexOf(decoded(value)));
    EXPECT_EQ(parsed[0], expected);
    // The task's command decodes to what was sent.
    ASSERT_FALSE(parsed[4].empty());
    EXPECT_NE(std::find(parsed[4].begin(), parsed[4].end(), hexOf(decoded(everyByte))), parsed[4].end());
    // The answer above uses this test's locals: the handler ends before they do.
    stop();
}

std::string readFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// Waits until the file holds every text.
bool fileHolds(const std::string &path, const std::vector<std::string> &texts) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const std::string text = readFile(path);
        bool all = true;
        for (const std::string &t : texts) all = all && text.find(t) != std::string::npos;
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

class CPSSocketAuditTest : public CPSSocketTest {
protected:
    void SetUp() override {
        CPSSocketTest::SetUp();
        char tmpl[] = "/tmp/cps_audit.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/audit.log";
        setenv("AUDIT_LOG_FILE", file_.c_str(), 1);
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        AuditLog::resetForTest();
        AuditLog::registerAuditLibrary();
        ASSERT_EQ(auditRegistrationStatus, 1);
    }
    void TearDown() override {
        CPSSocketTest::TearDown();
        AuditLog::resetForTest();
        unsetenv("AUDIT_LOG_FILE");
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string file_;
};

TEST_F(CPSSocketAuditTest, ConfigurationUpdatesAuditRecordsAndShutdownRequests) {
    configMap = new ConfigMapAgent();
    start();
    auto client = registered({"G"});
    client->send("<configUpdate><environment key=\"CPS_TEST_ENV\" value=\"v1\"/></configUpdate>\n"
                 "<auditRecord><auditProp key=\"who\" value=\"me\"/><auditProp key=\"what\" value=\"it\"/></auditRecord>\n"
                 "<auditRecord/>\n"
                 "<shutdown/>\n");
    EXPECT_TRUE(fileHolds(file_, {"ZRB9005I", "\"who\":\"me\"", "\"what\":\"it\"", "\"kind\":\"bulk\"", "ZRB9007I",
                                  "Agent shutdown request from data provider on socket"}))
        << readFile(file_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (SVC1_GetEnv("CPS_TEST_ENV", nullptr) == nullptr && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_STREQ(SVC1_GetEnv("CPS_TEST_ENV", nullptr), "v1");
    stop();
    delete configMap;
    configMap = nullptr;
}

TEST_F(CPSSocketAuditTest, ARemoteClientIsAudited) {
    setenv("VEV_DP_ALLOW_REMOTE", "YES", 1);
    setenv("VEV_DP_HOSTNAME", "127.0.0.1", 1);
    start();
    TestClient local(socket_->getPort());
    local.send(registration({"L"}));
    ASSERT_NE(local.readLine(), "");
    TestClient remote(socket_->getPort(), "127.0.0.1", 0, "127.0.0.2");
    ASSERT_TRUE(remote.connected());
    remote.send(registration({"G"}));
    ASSERT_NE(remote.readLine(), "");
    EXPECT_TRUE(fileHolds(file_, {"ZRB9006I", "Custom data client connected from system 127.0.0.2."})) << readFile(file_);
    EXPECT_EQ(readFile(file_).find("ZRB9006I"), readFile(file_).rfind("ZRB9006I"));
}

// A forced shutdown ends the process with status 0 once its audit record is written.
TEST_F(CPSSocketAuditTest, AForcedShutdownExitsWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test from its start: it writes into the parent's file.
    setenv("CPS_FORCED_AUDIT", file_.c_str(), 0);
    EXPECT_EXIT(
        {
            setenv("AUDIT_LOG_FILE", getenv("CPS_FORCED_AUDIT"), 1);
            rmdir(dir_.c_str());
            start();
            auto client = registered({"G"});
            client->send("<shutdown force=\"true\"/>\n");
            std::this_thread::sleep_for(10s);
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fileHolds(file_, {"ZRB9007I"}));
    unsetenv("CPS_FORCED_AUDIT");
}

// Collections, take actions, answers, reverse requests, notices and disconnects at once (for
// ThreadSanitizer and its lock-order checks).
TEST_F(CPSSocketTest, EverythingAtOnce) {
    start();
    RowsGroup rows("Q");
    rows.publish({{"a", "1"}, {"b", "2"}});
    server_.answer = [&](CPCDataResponseXMLHandler *request, int descriptor) {
        rows.acquireResultsLock();
        socket_->sendData("Q", nullptr, &rows, request->getRequestID(), descriptor);
        rows.releaseResultsLock();
    };
    std::atomic<bool> done{false};
    // Each answering client answers every request it reads and sends reverse requests.
    auto answerer = [&](const std::string &group) {
        auto client = registered({group});
        client->send("<taskPrefix value=\"" + group + "_\"/>\n");
        int n = 0;
        while (!done) {
            std::string line = client->readLine(50);
            if (line.rfind("<dataRequest", 0) == 0)
                client->send("<dataResponse id=\"" + std::to_string(idOf(line)) + "\"><attrGroup name=\"" + group +
                             "\"/><in><a v=\"x\"/></in></dataResponse>\n");
            else if (line.rfind("<taskRequest", 0) == 0)
                client->send("<taskResponse id=\"" + std::to_string(idOf(line)) + "\" rc=\"0\"><output value=\"o\"/></taskResponse>\n");
            if (++n % 5 == 0) client->send("<dataRequest id=\"" + std::to_string(n) + "\"><attrGroup name=\"Q\"/></dataRequest>\n");
        }
    };
    std::vector<std::thread> threads;
    for (const char *group : {"T1", "T2"}) threads.emplace_back(answerer, group);
    ASSERT_TRUE(server_.waitFor("prefix T1_ (null)"));
    ASSERT_TRUE(server_.waitFor("prefix T2_ (null)"));
    std::atomic<int> answered{0};
    for (const char *group : {"T1", "T2", "T1"})
        threads.emplace_back([&, group] {
            for (int i = 0; i < 20; ++i) {
                auto c = collect(group);
                if (c->answer) ++answered;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            List instances, output;
            const std::string name = std::string(i % 2 ? "T1" : "T2") + "_TASK";
            if (socket_->executeTask(nullptr, taskInfo(name.c_str(), name.c_str(), 100 + i, 2), -7, &instances, &output) == 0)
                ++answered;
            takeTexts(instances);
            takeTexts(output);
        }
    });
    threads.emplace_back([&] {
        List info;
        RequestInfoItem item;
        item.name = strdup("N");
        item.value = strdup("v");
        info.add(&item);
        for (int i = 0; i < 20; ++i) {
            socket_->sendStartReqInfo("T1", "R", &info, nullptr);
            socket_->sendStopReqInfo("T2", "R", nullptr);
            // A client that comes and goes.
            auto passing = registered({"P" + std::to_string(i % 3)});
            passing->close();
        }
        info.clear();
    });
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    done = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(answered.load(), 80);
    // The answer above uses this test's locals: the handler ends before they do.
    stop();
}

TEST_F(CPSSocketTest, MaskForTrace) {
    struct Case {
        const char *text;
        const char *masked;
    };
    const Case cases[] = {
        {"<cpciRegister ver=\"6\" secret=\"abc\">", "<cpciRegister ver=\"6\" secret=\"****\">"},
        {"<cpciRegister secret=\"abc", "<cpciRegister secret=\"****"},
        {"<configUpdate><property key=\"K\" value=\"pw\" password=\"true\"/><property key=\"L\" value=\"plain\"/>"
         "<environment key=\"E\" value=\"ev\"/></configUpdate>",
         "<configUpdate><property key=\"K\" value=\"****\" password=\"true\"/><property key=\"L\" value=\"plain\"/>"
         "<environment key=\"E\" value=\"****\"/></configUpdate>"},
        // A property cut off before its password flag.
        {"<configUpdate><property key=\"K\" value=\"pw", "<configUpdate><property key=\"K\" value=\"****"},
        {"<socketData><in><a v=\"secret=\"/></in>", "<socketData><in><a v=\"secret=\"/></in>"},
    };
    for (const Case &c : cases) EXPECT_EQ(maskForTrace(c.text, strlen(c.text)), c.masked);
}

// Lines that carry a secret, a password property and an environment item, received in reads
// split at every offset and at every pair of offsets: no trace view of an assembled read, nor
// of the lines they complete, shows six characters of any of the three; the lines come out
// whole.
TEST_F(CPSSocketTest, SplitReadsNeverShowASecret) {
    const std::string secret = "7c1e9a4f03b8d265e0f4a17c9b3d58e2a6f01c7d4e9b2a5f8c3e61d07b4a9f2e";
    const std::string password = "Pa55w0rd-Split&Value";
    const std::string environment = "EnvSecret-77xq";
    const std::vector<std::string> lines = {
        "<cpciRegister ver=\"6\" secret=\"" + secret + "\"><attrGroup name=\"G\" ver=\"1\"/></cpciRegister>\n",
        "<configUpdate><property name=\"P\" password=\"true\" value=\"" + password +
            "\"/><environment key=\"E\" value=\"" + environment + "\"/></configUpdate>\n",
        // The password flag after the value.
        "<configUpdate><property name=\"P\" value=\"" + password + "\" password=\"true\"/></configUpdate>\n",
    };
    auto shows = [&](const std::string &view) -> std::string {
        for (const std::string *hidden : {&secret, &password, &environment})
            for (size_t at = 0; at + 6 <= hidden->size(); ++at)
                if (view.find(hidden->substr(at, 6)) != std::string::npos) return hidden->substr(at, 6);
        return "";
    };
    for (const std::string &line : lines) {
        size_t failures = 0;
        // Pairs of offsets a few characters apart: a piece that holds a part of a value alone.
        for (size_t i = 0; i <= line.size() && failures < 5; ++i) {
            for (size_t j : {i, i + 1, i + 5, i + 17, i + 64}) {
                if (j > line.size()) continue;
                // The first read also finishes a line begun before.
                std::string partial = "<socketData><attrGroup name=\"G\"/>";
                const std::string before = partial;
                const std::string text = "</socketData>\n" + line;
                std::string assembled;
                const size_t shift = text.size() - line.size();
                const size_t cuts[] = {0, shift + i, shift + j, text.size()};
                for (int piece = 0; piece < 3; ++piece) {
                    std::string complete, view;
                    assembleReceived(partial, text.data() + cuts[piece], cuts[piece + 1] - cuts[piece], complete, &view);
                    const std::string leak = shows(view) + shows(maskForTrace(complete.data(), complete.size()));
                    if (!leak.empty()) {
                        ADD_FAILURE() << "split at " << i << "," << j << " shows " << leak << " in " << view;
                        ++failures;
                    }
                    assembled += complete;
                }
                if (!partial.empty() || assembled != before + text) {
                    ADD_FAILURE() << "split at " << i << "," << j << " assembles " << assembled << " leaving " << partial;
                    ++failures;
                }
            }
        }
    }
}

} // namespace
} // namespace cps_socket_test
