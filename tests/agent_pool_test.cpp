// A running agent with a thread pool and a refresh interval: the pool's workers are threads
// of the agent, Thread_Pool_Status counts the jobs they ran, and the process group is
// collected ahead of requests.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// The names of the process's threads.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readFile(dir + "/" + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    closedir(d);
    return names;
}

class AgentPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir("pool"));
        agent_ = new TestAgent(*dir_, "pool", sourceDir() + "/examples/agent.xml",
                               {{"VEV_DP_THREAD_POOL_SIZE", "3"},
                                {"VEV_DP_REFRESH_INTERVAL", "1"},
                                {"VEV_DP_INITIAL_COLLECTION_DELAY", "0"},
                                {"VEV_DP_IMPATIENT_COLLECTOR_TIMEOUT", "1"},
                                // Requests never find the rows expired: every collection
                                // comes from the refresh thread.
                                {"VEV_DP_CACHE_TTL", "600"},
                                {"AUDIT_LOG_FILE", *dir_ + "/audit.log"}});
        ASSERT_TRUE(agentAnswers(agent_->control())) << agent_->process().err();
    }
    static void TearDownTestSuite() {
        Exit e = agent_->stop();
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 0) << agent_->process().err();
        delete agent_;
        delete dir_;
    }
    static Result ctl(const std::vector<std::string> &args) { return agent_->ctl(args); }
    static Row processStatus() {
        Result r = ctl({"sample", "K07POBJST"});
        for (const Row &row : parseRows(r.out))
            if (row.at("ATTRGRP") == "Process") return row;
        return {};
    }

    static std::string *dir_;
    static TestAgent *agent_;
};

std::string *AgentPool::dir_ = nullptr;
TestAgent *AgentPool::agent_ = nullptr;

TEST_F(AgentPool, TheWorkersAndTheRefreshThreadAreThreadsOfTheAgent) {
    // The loader starts the refresh thread after it registered the tables, so the agent may
    // answer before the thread is there.
    std::vector<std::string> names;
    auto count = [&](const char *name) { return std::count(names.begin(), names.end(), name); };
    EXPECT_TRUE(eventually(20, [&] {
        names = threadNames(agent_->process().pid());
        return count("cdp-pool") == 3 && count("cdp-refresh") == 1;
    })) << "threads: " << ::testing::PrintToString(names);
}

TEST_F(AgentPool, ThreadPoolStatusCountsTheJobsTheWorkersRan) {
    Row pool;
    ASSERT_TRUE(eventually(20, [&] {
        std::vector<Row> rows = parseRows(ctl({"sample", "K07THPLST"}).out);
        if (rows.size() != 1) return false;
        pool = rows[0];
        return std::stoi(pool["TPTJOBS"]) >= 2;
    })) << pool["TPTJOBS"];
    EXPECT_EQ(pool["THPSIZE"], "3");
    // The example's three collected groups: at most one job of each at a time.
    EXPECT_GE(std::stoi(pool["TPMAXAT"]), 1);
    EXPECT_LE(std::stoi(pool["TPMAXAT"]), 3);
    EXPECT_GE(std::stoi(pool["TPAVJBW"]), 0);
}

TEST_F(AgentPool, TheProcessGroupIsCollectedAheadOfRequests) {
    Row first;
    ASSERT_TRUE(eventually(20, [&] {
        first = processStatus();
        return !first.empty() && std::stoi(first["NUMCOLL"]) >= 1;
    }));
    Row later;
    ASSERT_TRUE(eventually(20, [&] {
        later = processStatus();
        return !later.empty() && std::stoi(later["NUMCOLL"]) >= std::stoi(first["NUMCOLL"]) + 2 &&
               later["COLFINI"] > first["COLFINI"];
    })) << first["NUMCOLL"] << " -> " << later["NUMCOLL"];
    EXPECT_EQ(later["REFRINT"], "1");

    // The rows a request gets carry the time stamp of the latest refresh, which advances
    // although no request collects.
    auto stamp = [&] {
        std::vector<Row> rows = parseRows(ctl({"sample", "K07PROC"}).out);
        return rows.empty() ? std::string() : rows[0]["Timestamp"];
    };
    const std::string before = stamp();
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(eventually(20, [&] { return stamp() > before; }));
}

} // namespace
