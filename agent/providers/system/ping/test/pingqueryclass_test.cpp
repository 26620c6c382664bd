// The ping provider in process: status and error codes for the file cases, the rows it builds
// from what the workers stored, resets to another file set, and resets racing collections.
#include "pingqueryclass.h"
#include "ping_test_env.h"

#include "configxmlparser.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "vyclientclass.h"

#include "../../../../core/test/querytest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Row = std::map<std::string, std::string>; // attribute -> value as text

const char kMetrics[] =
    "<metric name=\"Device_Entry\" type=\"STRING_DATA\" size=\"64\" key=\"true\"/>"
    "<metric name=\"Address\" type=\"STRING_DATA\" size=\"64\"/>"
    "<metric name=\"Name\" type=\"STRING_DATA\" size=\"128\"/>"
    "<metric name=\"Description\" metricName=\"Node_Description\" type=\"STRING_DATA\" size=\"64\"/>"
    "<metric name=\"Node_Status\"/>"
    "<metric name=\"Current_Response_Time\" type=\"NUMERIC_64BIT_DATA\" size=\"8\"/>"
    "<metric name=\"Node_Type\"/>"
    "<metric name=\"Status_Timestamp\" type=\"STRING_DATA\" size=\"16\"/>"
    "<metric name=\"Unknown_Thing\"/>";

class PingQueryClassTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pingtest::isolateNetwork();
        ASSERT_TRUE(pingtest::bindLibrary());
    }
    void SetUp() override {
        char pattern[] = "/tmp/pingqc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Passes every 3 seconds, short waits.
        setenv("VEV_ICMP_PING_REFRESH_INTERVAL", "1", 1);
        setenv("VEV_ICMP_PING_MIN_INTERVAL_DELAY", "1", 1);
        setenv("VEV_ICMP_PING_TIMEOUT", "300", 1);
        setenv("VEV_ICMP_PING_RETRIES", "1", 1);
        // Every variable a test changes while the workers run is in the environment before
        // they start: setenv then replaces a value in place, where adding a name may move the
        // environment's array under a worker's getenv (the resolver's own among them).
        setenv("VEV_ICMP_PING_ASYNC", "true", 1);
    }
    void TearDown() override {
        for (const char *n : {"VEV_ICMP_PING_REFRESH_INTERVAL", "VEV_ICMP_PING_MIN_INTERVAL_DELAY",
                              "VEV_ICMP_PING_TIMEOUT", "VEV_ICMP_PING_RETRIES", "VEV_ICMP_PING_ASYNC",
                              "ZRB_NETMAN_HOTLIST_CONFIG_FILE", "AGENT_BIN_DIR"})
            unsetenv(n);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path + ".tmp") << text;
        std::rename((path + ".tmp").c_str(), path.c_str());
        return path;
    }
    // The group as the agent makes it, from a "ping" element.
    std::unique_ptr<PingQueryClass> group(const char *app = "ZRB") {
        const std::string path = write("agent.xml", std::string("<agent><ping app=\"") + app +
                                                        "\" ag=\"Ping_Test\">" + kMetrics + "</ping></agent>");
        return querytest::firstGroupOf<PingQueryClass>(path);
    }
    std::string dir_;
};

std::vector<Row> rowsOf(PingQueryClass &g) {
    g.collectData(nullptr);
    std::vector<Row> rows;
    g.acquireResultsLock();
    ListCursor cursor = g.getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *instance = static_cast<ResultInstance *>(cursor.getCurrentElement());
        Row row;
        ListCursor cells = instance->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *m = static_cast<ResultMetric *>(cells.getCurrentElement());
            std::string value;
            if (m->isString())
                value = m->getStringValue();
            else if (m->isNumber64())
                value = std::to_string(m->getMetricValue64());
            else
                value = std::to_string(m->getMetricValue());
            row[m->getPortrexMetricName()] = value;
        }
        rows.push_back(row);
    }
    g.releaseResultsLock();
    return rows;
}

bool eventually(double seconds, const std::function<bool()> &predicate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return predicate();
}

Row rowFor(const std::vector<Row> &rows, const std::string &entry) {
    for (const Row &r : rows)
        if (r.count("Device_Entry") && r.at("Device_Entry") == entry) return r;
    return {};
}

TEST_F(PingQueryClassTest, StatusFollowsTheFiles) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    // No configuration file.
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", (dir_ + "/config").c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getObjectType(), VY_PING);
    EXPECT_EQ(rowsOf(*g).size(), 0u);
    EXPECT_EQ(g->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_EQ(g->getPerfErrorCode(), PING_FILE_DOES_NOT_EXIST);
    EXPECT_STREQ(g->getPerfObjectName(), "Ping_Test");
    EXPECT_EQ(g->getRefreshInterval(), 1);

    // It appears listing two files, neither there.
    write("config", "a.lst\nb.lst\n");
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).empty() && g->getPerfErrorCode() == NO_PING_DEVICE_FILES; }))
        << g->getPerfErrorCode();
    EXPECT_EQ(g->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);

    // One of them is created: its rows, and 64.
    write("a.lst", "127.0.0.1\n");
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 1 && g->getPerfErrorCode() == PING_DEVICE_LIST_FILE_MISSING; }));
    EXPECT_EQ(g->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 1; }));

    // The other one too: 0.
    write("b.lst", "::1\n");
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 2 && g->getPerfErrorCode() == OBJECT_ACTIVE; }))
        << rowsOf(*g).size() << " rows, error " << g->getPerfErrorCode();
    EXPECT_EQ(g->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
}

// Files the group refuses count as not read: a configuration file that is a device (62), one
// whose list files are a device, a FIFO and a directory (63), and the same with one regular
// list file besides (64).  No node is named, so nothing is pinged.
TEST_F(PingQueryClassTest, RefusedFilesCountAsNotRead) {
    SKIP_WITHOUT_RAW_SOCKETS();
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/directory").c_str(), 0700), 0);
    write("good.lst", "LISTNAME=good\n");
    write("refused", "/dev/zero\nfifo\ndirectory\n");
    write("some", "/dev/zero\nfifo\ndirectory\ngood.lst\n");
    struct Case {
        std::string config;
        PERF_OBJECT_STATUS status;
        PERF_OBJECT_ERROR_CODE code;
    } cases[] = {
        {"/dev/zero", PERF_OBJECT_INACTIVE, PING_FILE_DOES_NOT_EXIST},
        {dir_ + "/fifo", PERF_OBJECT_INACTIVE, PING_FILE_DOES_NOT_EXIST},
        {dir_ + "/refused", PERF_OBJECT_INACTIVE, NO_PING_DEVICE_FILES},
        {dir_ + "/some", PERF_OBJECT_ACTIVE, PING_DEVICE_LIST_FILE_MISSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", c.config.c_str(), 1);
        auto g = group();
        ASSERT_NE(g, nullptr);
        ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).empty() && g->getPerfErrorCode() == c.code; }))
            << g->getPerfErrorCode();
        EXPECT_EQ(g->getPerfObjectStatus(), c.status);
    }
}

TEST_F(PingQueryClassTest, RowsOfTheStoredResults) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    write("routers.lst", "127.0.0.1 10.1.2.0 ::1\n");
    write("core.lst", "LISTNAME=Core routers\n127.0.0.2\n");
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", write("config", "routers.lst\ncore.lst\n").c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    std::vector<Row> rows;
    ASSERT_TRUE(eventually(10, [&] {
        rows = rowsOf(*g);
        return rows.size() == 4 && rowFor(rows, "127.0.0.1")["Node_Status"] == "1" &&
               rowFor(rows, "127.0.0.2")["Node_Status"] == "1" && rowFor(rows, "::1")["Node_Status"] == "1";
    }));
    Row local = rowFor(rows, "127.0.0.1");
    EXPECT_EQ(local["Address"], "127.0.0.1");
    EXPECT_EQ(local["Name"], "localhost");
    EXPECT_EQ(local["Description"], "routers"); // the entry text up to its first "."
    EXPECT_EQ(local["Node_Type"], "1");
    EXPECT_GE(std::stoll(local["Current_Response_Time"]), 1);
    EXPECT_EQ(local["Status_Timestamp"].size(), 16u);
    EXPECT_EQ(local.count("Unknown_Thing"), 0u); // an attribute of no known name has no cell
    EXPECT_EQ(rowFor(rows, "127.0.0.2")["Description"], "Core routers");
    Row invalid = rowFor(rows, "10.1.2.0");
    EXPECT_EQ(invalid["Node_Status"], "-2");
    EXPECT_EQ(invalid["Current_Response_Time"], "0");
    EXPECT_EQ(invalid["Status_Timestamp"], "");
    EXPECT_EQ(g->getPerfErrorCode(), OBJECT_ACTIVE);
}

TEST_F(PingQueryClassTest, ResetToAnotherConfigurationFile) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    write("one.lst", "127.0.0.1\n");
    write("two.lst", "127.0.0.2 127.0.0.3\n");
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", write("first", "one.lst\n").c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 1; }));
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", write("second", "two.lst\n").c_str(), 1);
    g->reset();
    std::vector<Row> rows;
    ASSERT_TRUE(eventually(10, [&] {
        rows = rowsOf(*g);
        return rows.size() == 2;
    }));
    EXPECT_TRUE(rowFor(rows, "127.0.0.1").empty());
    EXPECT_FALSE(rowFor(rows, "127.0.0.3").empty());
}

// A reset re-reads the settings of every device-list file: VEV_ICMP_PING_ASYNC=false switches
// a running file to synchronous sweeps.
TEST_F(PingQueryClassTest, AResetSwitchesARunningFileToSynchronousSweeps) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    write("one.lst", "127.0.0.1\n");
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", write("config", "one.lst\n").c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    auto asyncOfFile = [&] {
        std::lock_guard<std::mutex> guard(g->getConfigLock());
        PingConfigFile *config = g->getPingConfigFile();
        std::lock_guard<std::recursive_mutex> mapGuard(config->getMapUpdateLock());
        return config->getEntryMap()->at("one.lst")->getSettings().async.load();
    };
    EXPECT_TRUE(asyncOfFile());
    setenv("VEV_ICMP_PING_ASYNC", "false", 1);
    g->reset();
    EXPECT_FALSE(asyncOfFile());
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 1 && rowFor(rowsOf(*g), "127.0.0.1")["Node_Status"] == "1"; }));
}

TEST_F(PingQueryClassTest, PropertyNamesAreBuiltOnce) {
    SKIP_WITHOUT_ISOLATION();
    auto g = group();
    ASSERT_NE(g, nullptr);
    List *first = g->getPropertyNames();
    ASSERT_NE(first, nullptr);
    const int count = first->getCount();
    EXPECT_EQ(g->getPropertyNames(), first);
    EXPECT_EQ(first->getCount(), count);
    std::vector<std::string> names;
    for (int i = 0; i < first->getCount(); ++i) names.push_back(static_cast<const char *>(first->get(i)));
    for (const char *n : {"ZRB_NETMAN_HOTLIST_CONFIG_FILE", "VEV_ICMP_PING_TIMEOUT", "VEV_ICMP_PING_ASYNC",
                          "VEV_ICMP_PING_BURST", "VEV_ICMP_PING_BURST_DELAY", "VEV_ICMP_PING_REFRESH_INTERVAL",
                          "VEV_ICMP_PING_MIN_INTERVAL_DELAY"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_EQ(std::find(names.begin(), names.end(), "VEV_ICMP_PING_RETRIES"), names.end());
}

// Resets that replace the file set while other threads collect and read the status: no use
// after free (run under the sanitizers), and every collection sees one whole file set.
TEST_F(PingQueryClassTest, ResetsRacingCollections) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    write("one.lst", "127.0.0.1\n");
    write("two.lst", "127.0.0.2 127.0.0.3\n");
    const std::string first = write("first", "one.lst\n");
    const std::string second = write("second", "two.lst\n");
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", first.c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> collections{0}, badSizes{0};
    std::vector<std::thread> collectors;
    for (int t = 0; t < 2; ++t)
        collectors.emplace_back([&] {
            while (!done.load()) {
                const size_t n = rowsOf(*g).size();
                if (n > 2) ++badSizes;
                g->setPerformanceObjectStatus();
                ++collections;
            }
        });
    for (int round = 0; round < 12; ++round) {
        setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", (round % 2 ? first : second).c_str(), 1);
        g->reset();
    }
    done.store(true);
    for (auto &t : collectors) t.join();
    EXPECT_GT(collections.load(), 0);
    EXPECT_EQ(badSizes.load(), 0);
}

} // namespace

namespace {

int openDescriptors() {
    int count = 0;
    std::system("true"); // settle any descriptor the C library opens lazily
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

// Resets open and close the socket test's raw sockets and replace the configuration file:
// none of them leaks a descriptor.
TEST_F(PingQueryClassTest, NoDescriptorLeaksAcrossResets) {
    SKIP_WITHOUT_RAW_SOCKETS();
    SKIP_WITHOUT_ISOLATION();
    write("one.lst", "127.0.0.1 ::1\n");
    const std::string first = write("first", "one.lst\n");
    const std::string second = write("second", "one.lst\n");
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", first.c_str(), 1);
    auto g = group();
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 2; }));
    g->reset();
    const int before = openDescriptors();
    for (int round = 0; round < 10; ++round) {
        setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", (round % 2 ? first : second).c_str(), 1);
        g->reset();
    }
    setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", first.c_str(), 1);
    g->reset();
    // The new device-list file's engine opens its two sockets at its first sweep.
    ASSERT_TRUE(eventually(10, [&] { return rowsOf(*g).size() == 2; }));
    EXPECT_LE(openDescriptors(), before + 2);
}

} // namespace
