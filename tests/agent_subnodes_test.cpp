// A running agent with subnodes: the configuration discovery group turns the DB sections of
// the instance configuration, and profile files dropped into the discovery folder, into
// registered subnodes that answer requests with their own rows; the agent stops cleanly
// with its pool, scheduler, discovery thread and subnode copies running.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

class AgentSubnodes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("subnodes");
        mkdir((dir_ + "/config").c_str(), 0700);
        mkdir((dir_ + "/profiles").c_str(), 0700);
        std::ofstream(dir_ + "/config/" + shortHost() + "_07_subn.cfg")
            << "instance=subn[\nsection=DB:alpha[{PORT=1}]\n]\n";
        agent_ = std::make_unique<TestAgent>(dir_, "subn", std::string(TEST_DATA_DIR) + "/subnode_agent.xml",
                                             std::map<std::string, std::string>{
                                                 {"CDP_DISCOVERY_DIR", dir_ + "/profiles"},
                                                 {"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"},
                                                 {"VEV_DP_THREAD_POOL_SIZE", "2"},
                                                 {"VEV_DP_REFRESH_INTERVAL", "1"},
                                                 {"VEV_DP_GARBAGE_COLLECTION_INTERVAL", "1"},
                                                 {"AUDIT_LOG_FILE", dir_ + "/audit.log"}});
        ASSERT_TRUE(agentAnswers(agent_->control())) << agent_->process().err();
    }
    void TearDown() override {
        if (agent_) agent_->stop();
    }
    Result ctl(const std::vector<std::string> &args) { return agent_->ctl(args); }
    bool listed(const std::string &msn) {
        Result r = ctl({"subnodes"});
        return r.exit.status == 0 && r.out.find(msn) != std::string::npos;
    }

    std::string dir_;
    std::unique_ptr<TestAgent> agent_;
};

TEST_F(AgentSubnodes, ConfiguredAndDroppedSubnodesRegisterAndAnswerRequests) {
    ASSERT_TRUE(eventually(20, [&] { return listed("07:alpha:DB"); })) << ctl({"subnodes"}).out;
    Result rows = ctl({"sample", "K07DBPROC", "--subnode", "07:alpha:DB"});
    ASSERT_EQ(rows.exit.status, 0) << rows.err;
    EXPECT_NE(rows.out.find("cdpagent"), std::string::npos) << "the copy collects the process table: " << rows.out;
    Result unknown = ctl({"sample", "K07DBPROC", "--subnode", "07:nobody:DB"});
    EXPECT_NE(unknown.exit.status, 0);

    std::ofstream(dir_ + "/profiles/beta.prof") << "SubnodeDescription=dropped in\n";
    EXPECT_TRUE(eventually(20, [&] { return listed("07:beta:DB"); })) << ctl({"subnodes"}).out;
    EXPECT_TRUE(listed("07:alpha:DB"));

    // The agent stops through the framework with every thread running: ZvTerminate stops
    // them before the query classes go.
    Result stop = ctl({"shutdown"});
    EXPECT_EQ(stop.exit.status, 0) << stop.err;
    Exit e = agent_->process().wait(30);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0) << agent_->process().err();
    agent_.reset();
}

} // namespace
