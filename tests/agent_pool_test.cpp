// A running agent with a thread pool and a refresh interval: the pool's workers are threads
// of the agent, Thread_Pool_Status counts the jobs they ran, and the process group is
// collected ahead of requests.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// How many threads of the process carry the name.
int threadsNamed(pid_t pid, const std::string &name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int count = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readFile(dir + "/" + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    closedir(d);
    return count;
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
        EXPECT_EQ(e.status, 0);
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
    int pool = 0, refresh = 0;
    EXPECT_TRUE(eventually(20, [&] {
        pool = threadsNamed(agent_->process().pid(), "cdp-pool");
        refresh = threadsNamed(agent_->process().pid(), "cdp-refresh");
        return pool == 3 && refresh == 1;
    })) << pool << " pool workers, " << refresh << " refresh threads";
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
