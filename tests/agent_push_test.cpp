// Pushes straight to a running agent: xfrcli binds through this process's own broker, whose
// hub entry is the agent's address, so that its rounds reach the agent with nothing between.
// Rounds go before the replies of those ahead of them; what that may break is tried here: the
// file's bytes, a round the agent refuses while later rounds are on their way, and an agent
// lost in the middle of a push.
#include "process_helper.h"
#include "testca.h"
#include "yrp.h"
#include "yrptest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string kPushNode = "push1:pushhost:K07";
const std::string kListens = "the RPC server listens at ";
constexpr uint32_t kTempUnusable = 0xF11E0034u;

class AgentPush : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("agent-push"));
        for (const char *sub : {"/pki", "/files"}) mkdir((*dir_ + sub).c_str(), 0700);
        ca_ = new testca::Ca("Push Test CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        hubCert_ = new testca::Issued(ca_->issue("HUB", {"IP:127.0.0.1"}, "hub"));
        agentCert_ = new testca::Issued(ca_->issue(kPushNode, {"IP:127.0.0.1"}, "agent"));
        // This process: a broker whose hub entry is the agent, for clients with the hub's name.
        yrptest::useCertificate(*hubCert_, ca_->caFile());
        yrptest::setEnv("YRP_TRUSTED_PEERS", "HUB");
        uint32_t st = 0;
        YRP_LbServe(&st);
        ASSERT_EQ(st, 0u);
        char bound[80] = "";
        YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
        ASSERT_EQ(st, 0u);
        broker_ = new std::string(bound);
        startAgent();
    }
    static void TearDownTestSuite()
    {
        YRP_ServerStop();
        if (agent_) agent_->stop();
        delete agent_;
        agent_ = nullptr;
        delete hubCert_;
        delete agentCert_;
        delete ca_;
        delete broker_;
        if (dir_) sh("rm -rf " + *dir_);
        delete dir_;
    }

    // The agent (again, after a kill), and the broker's hub entry at its address.
    static void startAgent()
    {
        size_t before = listenLines();
        agent_ = new TestAgent(*dir_, "push1", std::string(TEST_DATA_DIR) + "/transfer_agent.xml",
                               {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", agentCert_->cert},
                                {"YRP_KEY_FILE", agentCert_->key}, {"AGF_EXTENSION_MODULES", "XFRAGF"},
                                {"YRP_TRUSTED_PEERS", "HUB"}, {"ZVAFX_HOSTNAME", "pushhost"}, {"AGF_HUB_HOST", ""}});
        ASSERT_TRUE(eventually(30, [&] { return listenLines() > before; })) << readFile(*dir_ + "/trace.log");
        std::string trace = readFile(*dir_ + "/trace.log");
        size_t at = trace.rfind(kListens) + kListens.size();
        std::string address = trace.substr(at, trace.find(']', at) + 1 - at);
        YRP_LbEntry hub{};
        uint32_t st = 0;
        uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &hub.interface_id, &st);
        ASSERT_EQ(st, 0u);
        socket__from_name(0, address.c_str(), static_cast<uint32_t>(address.size()), 0, &hub.addr, &hub.addr_len,
                          &st);
        ASSERT_EQ(st, 0u) << address;
        std::snprintf(hub.annotation, sizeof hub.annotation, "HUB");
        YRP_LbLocalRegister(&hub);
    }
    static size_t listenLines()
    {
        std::string trace = readFile(*dir_ + "/trace.log");
        size_t n = 0;
        for (size_t at = trace.find(kListens); at != std::string::npos; at = trace.find(kListens, at + 1)) ++n;
        return n;
    }

    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }

    // xfrcli pushing local to target (overwriting), with the extra environment given.
    static std::vector<std::string> pushArgv(const std::string &local, const std::string &target)
    {
        return {binDir() + "/xfrcli", "push", kPushNode, target, local, "--options", "4", "--user", "alice"};
    }
    static std::map<std::string, std::string> clientEnv(const std::map<std::string, std::string> &extra = {})
    {
        std::map<std::string, std::string> env{{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", hubCert_->cert},
                                               {"YRP_KEY_FILE", hubCert_->key}, {"XFR_HBXHOST", *broker_},
                                               {"ZV_HBXLIST", ""},             {"YRP_LB_HOST", ""}};
        for (const auto &[name, value] : extra) env[name] = value;
        return env;
    }
    // The status word of xfrcli's JSON (-1 without one).
    static long long statusOf(const std::string &json)
    {
        size_t at = json.find("\"status\":");
        return at == std::string::npos ? -1 : std::stoll(json.substr(at + 9));
    }

    // The agent's temporary files in the files folder, and the size of the largest.
    static std::vector<std::string> tempFiles(off_t *largest = nullptr)
    {
        std::vector<std::string> names;
        if (largest) *largest = 0;
        if (DIR *d = opendir((*dir_ + "/files").c_str())) {
            while (dirent *e = readdir(d)) {
                if (std::strncmp(e->d_name, "cxp", 3) != 0) continue;
                names.push_back(f(e->d_name));
                struct stat st;
                if (largest && stat(names.back().c_str(), &st) == 0 && st.st_size > *largest) *largest = st.st_size;
            }
            closedir(d);
        }
        return names;
    }
    static bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    static bool sameBytes(const std::string &a, const std::string &b)
    {
        return shellOutput("cmp " + a + " " + b + " && echo same") == "same\n";
    }
    // A push of local under way once its temporary file holds some megabytes: false when the
    // push ended before (nothing left to break midway).
    static bool midway(Process &push)
    {
        off_t largest = 0;
        eventually(120, [&] {
            tempFiles(&largest);
            return largest >= (8 << 20) || !push.running();
        });
        return push.running() && largest >= (8 << 20);
    }

    static inline std::string *dir_, *broker_;
    static inline testca::Ca *ca_;
    static inline testca::Issued *hubCert_, *agentCert_;
    static inline TestAgent *agent_;
};

// Rounds of 128 chunks: the first and the last go alone, those between up to three at a time,
// so the sizes fill the rounds ahead partly, exactly, and many times over.
TEST_F(AgentPush, FilesOfManyRoundsArriveByteIdenticalWithOrWithoutRoundsAhead)
{
    constexpr size_t kRound = 128 * 4096;
    struct Case {
        size_t size;
        const char *ahead;
    } cases[] = {{4 * kRound, ""},        {5 * kRound, ""},   {5 * kRound + 1, ""}, {6 * kRound - 1, ""},
                 {21 * kRound + 4097, ""}, {5 * kRound + 1, "0"}};
    for (const Case &c : cases) {
        std::string tag = std::to_string(c.size) + "/" + c.ahead;
        ASSERT_TRUE(sh("head -c " + std::to_string(c.size) + " /dev/urandom > " + f("many.src")));
        Result r = run(pushArgv(f("many.src"), f("many.push")), clientEnv({{"XFR_PUSH_AHEAD", c.ahead}}), 120);
        ASSERT_TRUE(r.exit.exited) << tag << r.err;
        EXPECT_EQ(statusOf(r.out), 0) << tag << r.out << r.err;
        EXPECT_TRUE(sameBytes(f("many.src"), f("many.push"))) << tag;
        EXPECT_TRUE(tempFiles().empty()) << tag;
    }
    unlink(f("many.src").c_str());
    unlink(f("many.push").c_str());
}

// The temporary file goes while rounds are on their way: the agent refuses the next round and
// every one behind it, the push reports the refusal, no target appears, and the same push
// afterwards arrives whole.
TEST_F(AgentPush, ARoundRefusedWithRoundsBehindItEndsThePushFailedWithoutATarget)
{
    ASSERT_TRUE(sh("head -c 268435456 /dev/urandom > " + f("refused.src")));
    std::string target = f("refused.push");
    Process push(pushArgv(f("refused.src"), target), clientEnv(), *dir_);
    if (!midway(push)) {
        push.wait(60);
        unlink(f("refused.src").c_str());
        GTEST_SKIP() << "the push ended before its temporary file could be removed";
    }
    for (const std::string &t : tempFiles()) unlink(t.c_str());
    Exit e = push.wait(120);
    ASSERT_TRUE(e.exited) << push.err();
    EXPECT_EQ(statusOf(push.out()), static_cast<long long>(kTempUnusable)) << push.out() << push.err();
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(tempFiles().empty());

    Result r = run(pushArgv(f("refused.src"), target), clientEnv(), 120);
    EXPECT_EQ(statusOf(r.out), 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(f("refused.src"), target));
    EXPECT_TRUE(tempFiles().empty());
    unlink(f("refused.src").c_str());
    unlink(target.c_str());
}

// The agent killed in the middle of a push: the client ends with a failure of its own (not a
// crash), no target appears, and once the agent runs again the push arrives whole.
TEST_F(AgentPush, AnAgentLostMidwayLeavesNoTargetAndThePushArrivesWholeOnceItIsBack)
{
    ASSERT_TRUE(sh("head -c 268435456 /dev/urandom > " + f("lost.src")));
    std::string target = f("lost.push");
    Process push(pushArgv(f("lost.src"), target), clientEnv(), *dir_);
    if (!midway(push)) {
        push.wait(60);
        unlink(f("lost.src").c_str());
        GTEST_SKIP() << "the push ended before the agent could be killed";
    }
    agent_->process().signal(SIGKILL);
    Exit e = push.wait(120);
    ASSERT_TRUE(e.exited) << push.err();
    long long st = statusOf(push.out());
    EXPECT_NE(st, 0) << push.out();
    EXPECT_NE(st, -1) << push.out() << push.err();
    EXPECT_FALSE(exists(target));

    agent_->process().wait(10);
    delete agent_;
    agent_ = nullptr;
    for (const std::string &t : tempFiles()) unlink(t.c_str());
    startAgent();
    Result r = run(pushArgv(f("lost.src"), target), clientEnv(), 120);
    EXPECT_EQ(statusOf(r.out), 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(f("lost.src"), target));
    EXPECT_TRUE(tempFiles().empty());
    unlink(f("lost.src").c_str());
    unlink(target.c_str());
}

} // namespace
