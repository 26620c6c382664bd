// The transfer service in a running agent: cdpagent loads XFRAGF, registers its listener at a
// yrplbd the test starts, and serves xfrraw's calls over TLS on loopback.
#include "process_helper.h"
#include "testca.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// Tests the transfer service end to end with real processes and certificates. The suite setup
// issues certificates, starts a broker on a free port, then starts an agent that registers there,
// and waits until the node can be found. Tests run the xfrraw client through call, read its JSON
// with Reply, and use fetch and push to carry the state of one round into the next. Results are
// checked against the files on disk and the operations log. Broker, agent and certificates are
// static and shared, so a test must leave the agent running; only the final test stops it and
// clears its pointer.
const std::string kNode = "xfr1:xfrhost:K07"; // the origin node of the suite's agent, instance xfr1

// Repeatable pseudo-random bytes, so that misplaced or repeated chunks show up in a comparison.
// The arithmetic wraps at 32 bits, and each byte comes from bits 16 to 23 because the low bits of
// such a generator repeat quickly. With seed 0, x starts at 7, becomes 3429651764 and gives 0x6C
// as the first byte.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The TCP ports the process listens on (its socket inodes among /proc/net/tcp's listeners).
std::set<int> listeningPorts(pid_t pid)
{
    // A process that has ended or cannot be read gives an empty set, just as one without listeners
    // does. Callers that expect no ports therefore make sure first that the agent answers.
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fdDir.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[128] = {0};
            std::string link = fdDir + "/" + e->d_name;
            // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
            // From "socket:[12345]", 14 characters long, the next line keeps 14 - 9 = 5
            // characters, the inode number.
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, std::strlen(target) - 9));
        }
        closedir(d);
    }
    std::set<int> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(readFile(table));
        std::string line;
        // The first line of the table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            // State 0A is a listening socket. The port is the hexadecimal part after the colon:
            // 0100007F:1F90 gives 8080.
            if (st == "0A" && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// The JSON output of one xfrraw run, searched by pattern instead of parsed. A lookup takes the
// first match in the text, so a name that occurs more than once yields its first value of the
// wanted kind.
struct Reply {
    std::string json;
    long long field(const std::string &name) const
    {
        std::smatch m;
        // A number no test expects, so a missing field fails the comparison. Through status() it
        // becomes 4293967297, which cannot pass for the success value 0.
        if (!std::regex_search(json, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -999999;
        return std::stoll(m[1]);
    }
    std::string text(const std::string &name) const
    {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<none>";
        return m[1];
    }
    // The cast brings a status printed as a negative number to the same 32-bit value as the
    // unsigned constants in the tests.
    uint32_t status() const { return static_cast<uint32_t>(field("status")); }
};

class AgentTransfer : public ::testing::Test {
protected:
    // The order matters: the certificates are needed by both processes, and the broker's address
    // is known only once it runs, so the agent comes last. A failed assertion leaves the later
    // pointers null, which the teardown allows for.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("xfr-agent"));
        mkdir((*dir_ + "/pki").c_str(), 0700);
        ca_ = new testca::Ca("Transfer Test CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        brokerCert_ = ca_->issue("broker", {"IP:127.0.0.1"}, "broker");
        // Issued under the node name, the same text that the broker's list of trusted peers
        // carries.
        agentCert_ = ca_->issue(kNode, {"IP:127.0.0.1"}, "agent");
        clientCert_ = ca_->issue("xfrraw", {}, "xfrraw");
        strangerCert_ = ca_->issue("stranger", {}, "stranger");
        std::map<std::string, std::string> env = tls(brokerCert_);
        // The broker accepts the stranger too, while the agent lists xfrraw alone. A call with the
        // stranger's certificate thus tests the agent's own check.
        env["YRP_TRUSTED_PEERS"] = kNode + ",xfrraw,stranger";
        env["YRP_LB_LEASE"] = "3";
        broker_ = new Process({binDir() + "/yrplbd", "tls:#127.0.0.1[0]"}, env, *dir_);
        // Port 0 lets the system choose, so the real port must be read from the broker's output.
        // Waiting for the closing bracket and newline avoids taking half an address.
        ASSERT_TRUE(eventually(20, [] { return broker_->out().find("]\n") != std::string::npos; })) << broker_->err();
        std::string out = broker_->out();
        size_t at = out.find("tls:");
        brokerAddr_ = new std::string(out.substr(at, out.find(']', at) + 1 - at));
        mkdir((*dir_ + "/files").c_str(), 0700);
        mkdir((*dir_ + "/manifest").c_str(), 0700);
        agent_ = startAgent("XFRAGF", "xfr1");
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << readFile(*dir_ + "/trace.log");
        // The control socket may answer before the node is registered, so the registration is
        // awaited separately.
        ASSERT_TRUE(eventually(20, [] { return lookup(kNode); })) << readFile(*dir_ + "/trace.log");
    }
    static void TearDownTestSuite()
    {
        // The agent goes before the broker it is registered at. Its pointer is null when the setup
        // failed early or the final test has already stopped it.
        if (agent_) agent_->stop();
        delete agent_;
        if (broker_) broker_->signal(SIGTERM), broker_->wait(10);
        delete broker_;
        delete ca_;
        delete brokerAddr_;
        delete dir_;
    }

    static std::map<std::string, std::string> tls(const testca::Issued &id)
    {
        return {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", id.cert}, {"YRP_KEY_FILE", id.key}};
    }

    // Starts an agent with the transfer settings in dir, or in the suite's folder when none is
    // given. The caller owns the returned agent. Each agent presents the same certificate,
    // whatever its instance name.
    static TestAgent *startAgent(const std::string &modules, const std::string &instance,
                                 const std::string &dir = "", const std::map<std::string, std::string> &extra = {})
    {
        std::string d = dir.empty() ? *dir_ : dir;
        std::map<std::string, std::string> env = tls(agentCert_);
        env["AGF_EXTENSION_MODULES"] = modules;
        env["AGF_HUB_HOST"] = *brokerAddr_;
        env["YRP_TRUSTED_PEERS"] = "xfrraw";
        env["AGF_OPLOG_FILE"] = d + "/oplog";
        env["XFRV3_DEPOTROOT"] = d + "/depot";
        env["QVX_MANIFEST_PATH"] = d + "/manifest";
        env["ZVAFX_HOSTNAME"] = "xfrhost";
        env["YRP_LB_LEASE"] = "3";
        // Placed in the agent's environment so that a test can look for this value in replies and
        // logs after sending a path that names the variable.
        env["XFR_TEST_SECRET"] = "hunter2-secret";
        // Applied last, so a caller's value replaces the default set above.
        for (const auto &[name, value] : extra) env[name] = value;
        return new TestAgent(d, instance, std::string(TEST_DATA_DIR) + "/transfer_agent.xml", env);
    }

    // The node's entry at the broker.
    static bool lookup(const std::string &node)
    {
        // The exit status tells whether the call got through, not how the operation ended:
        // operation 2 itself answers 0xF11E0001 and still counts as found here.
        Result r = run({binDir() + "/xfrraw", "--broker", *brokerAddr_, "--node", node, "--op", "2"}, tls(clientCert_));
        return r.exit.exited && r.exit.status == 0;
    }

    // One call at the agent through the broker; fields as xfrraw takes them.
    static Reply call(std::vector<std::string> args, const testca::Issued *id = nullptr)
    {
        std::vector<std::string> argv{binDir() + "/xfrraw", "--broker", *brokerAddr_, "--node", kNode};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, tls(id ? *id : clientCert_));
        // xfrraw must end with 0 even when the service answers an error; the tests read that error
        // from the reply's status.
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
        return Reply{r.out};
    }

    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }

    // The address the suite's agent (or the one in dir) listens at, from its trace.
    static std::string agentAddress(const std::string &dir = "")
    {
        // Gives an empty string until the agent has traced its address, so callers can poll it.
        // The closing bracket belongs to the address.
        std::string trace = readFile((dir.empty() ? *dir_ : dir) + "/trace.log");
        size_t at = trace.find("the RPC server listens at ");
        if (at == std::string::npos) return "";
        at += std::strlen("the RPC server listens at ");
        return trace.substr(at, trace.find(']', at) + 1 - at);
    }

    // A whole fetch of name into out: its rounds, final status and the checksum agreement.
    struct Fetch {
        int rounds = 0;
        uint32_t status = 0;
        bool sumsAgree = true;
        std::string summed; // the bytes each round's checksum covers, in order
    };
    // Repeats operation 4 and hands each reply's state, position, checksum and size record to the
    // next request, until state 2 or an error. A round carries at most maxIndex + 1 chunks of 4096
    // bytes, 98304 bytes by default.
    static Fetch fetch(const std::string &name, const std::string &out, int maxIndex = 23)
    {
        Fetch r;
        // xfrraw adds each round's data to the end of the file, so leftovers of an earlier fetch
        // would spoil the result.
        unlink(out.c_str());
        long long state = 0, pos = 0;
        uint32_t sum = 0;
        Reply rec;
        std::string chunks = "0", bytes = "0", low = "0", high = "0";
        // The bound ends the loop if the service never reports state 2; the round count then fails
        // the test.
        while (r.rounds < 100) {
            // The size before the call marks where this round's bytes begin in the growing file.
            size_t before = readFile(out).size();
            Reply rep = call({"--op", "4", "--path", name, "--state", std::to_string(state), "--pos", std::to_string(pos),
                              "--checksum", std::to_string(sum), "--max", std::to_string(maxIndex), "--credential", "alice",
                              "--size-chunks", chunks, "--size-bytes", bytes, "--mtime-low", low, "--mtime-high", high,
                              "--data-out", out});
            ++r.rounds;
            r.status = rep.status();
            if (r.status != 0) break;
            std::string data = readFile(out).substr(before);
            long long last = rep.field("last");
            // This round's sum covers its chunks 0 to last - 1.
            std::string covered = data.substr(0, static_cast<size_t>(last) * 4096);
            // With last at 2 the sum covers 8192 bytes, and the bytes of chunk 2 stay outside it.
            // The covered parts are collected so that other tools can check the same bytes.
            r.summed += covered;
            // Starting crc32 from the previous sum continues it, so the value after several rounds
            // equals one sum over all covered bytes joined together.
            uint32_t expect = static_cast<uint32_t>(crc32(sum, reinterpret_cast<const Bytef *>(covered.data()),
                                                          static_cast<uInt>(covered.size())));
            // The service's own value goes into the next request, even after a disagreement, which
            // stays recorded in sumsAgree.
            sum = static_cast<uint32_t>(rep.field("checksum"));
            if (expect != sum) r.sumsAgree = false;
            state = rep.field("state");
            pos = rep.field("pos");
            std::smatch m;
            std::regex_search(rep.json, m, std::regex("\"chunks\":([0-9]+),\"bytes\":([0-9]+),\"mtime_low\":([0-9]+),"
                                                      "\"mtime_high\":([0-9]+)"));
            // The first request sends zeros for these four; afterwards the service gets back the
            // record it returned.
            chunks = m[1], bytes = m[2], low = m[3], high = m[4];
            if (state == 2) break;
        }
        return r;
    }

    // A whole push of the file src to target in rounds of 24 chunks.
    struct Push {
        int rounds = 0;
        uint32_t status = 0;
        std::string temp;
    };
    // Repeats operation 5 from the offset the previous reply names, until xfrraw reports that it
    // sent state 2 or an error comes back. The caller gets the last temporary name, to check that
    // the file is gone.
    static Push push(const std::string &src, const std::string &target, uint32_t option = 0, int maxIndex = 23)
    {
        Push r;
        long long offset = 0;
        std::string tempName;
        bool first = true;
        while (r.rounds < 100) {
            std::vector<std::string> args{"--op", "5", "--path", target, "--data-in", src, "--data-offset",
                                          std::to_string(offset), "--checksum", "auto", "--credential", "alice",
                                          "--option", std::to_string(option), "--temp-first", first ? "1" : "0",
                                          "--max", std::to_string(maxIndex)};
            // The first round has no temporary file yet; later rounds must name the one the
            // service reported, so that the data goes on in the same file.
            if (!first) args.insert(args.end(), {"--temp-name", tempName});
            Reply rep = call(args);
            ++r.rounds;
            r.status = rep.status();
            tempName = rep.text("name");
            r.temp = tempName;
            if (r.status != 0) break;
            if (rep.field("sent_state") == 2) break;
            long long next = rep.field("next_offset");
            offset = next;
            first = false;
        }
        return r;
    }

    static std::vector<std::string> oplog() 
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(*dir_ + "/oplog"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Looks for the text within a single line, so whatever stands before or after it does not
    // matter.
    static bool logged(const std::string &text)
    {
        for (const std::string &l : oplog())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    static std::string *dir_, *brokerAddr_;
    static testca::Ca *ca_;
    static testca::Issued brokerCert_, agentCert_, clientCert_, strangerCert_;
    static Process *broker_;
    static TestAgent *agent_;
};

// Static storage starts these pointers at null, which the teardown relies on when the setup stops
// early.
std::string *AgentTransfer::dir_, *AgentTransfer::brokerAddr_;
testca::Ca *AgentTransfer::ca_;
testca::Issued AgentTransfer::brokerCert_, AgentTransfer::agentCert_, AgentTransfer::clientCert_,
    AgentTransfer::strangerCert_;
Process *AgentTransfer::broker_;
TestAgent *AgentTransfer::agent_;

TEST_F(AgentTransfer, FetchesAndPushesOfEverySize)
{
    // Buffers of 24 chunks, and of 128 for the largest file (fewer processes under the sanitizers).
    struct Case {
        size_t size;
        // One round holds 24 chunks, 98304 bytes. A file of exactly that size is fetched in one
        // round but pushed in two, and one byte more needs two either way. The largest file has
        // 257 chunks, so rounds of 128 make three.
        int fetchRounds, pushRounds;
        int maxIndex = 23;
    } cases[] = {{0, 1, 1},     {4095, 1, 1},  {4096, 1, 1},  {4097, 1, 1},          {8192, 1, 1},
                 {10000, 1, 1}, {98304, 1, 2}, {98305, 2, 2}, {1048577, 3, 3, 127}};
    for (const Case &c : cases) {
        std::string name = "s" + std::to_string(c.size);
        writeFile(f(name), pattern(c.size, static_cast<unsigned>(c.size)));
        Fetch r = fetch(f(name), f(name + ".got"), c.maxIndex);
        EXPECT_EQ(r.status, 0u) << c.size;
        EXPECT_EQ(r.rounds, c.fetchRounds) << c.size;
        EXPECT_TRUE(r.sumsAgree) << c.size;
        EXPECT_EQ(shellOutput("cmp " + f(name) + " " + f(name + ".got") + " && echo same"), "same\n") << c.size;
        // The last sum against Python's zlib and rhash over the same bytes.
        writeFile(f(name + ".summed"), r.summed);
        std::string py = shellOutput("python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                                     f(name + ".summed"));
        // Computed in one piece from 0, while the service's sums were chained round by round;
        // sumsAgree ties the two together.
        uint32_t mine = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(r.summed.data()),
                                                    static_cast<uInt>(r.summed.size())));
        EXPECT_EQ(std::stoul(py), mine) << c.size;
        char hex[16];
        // Padded to eight digits, as rhash prints them, so that a sum with leading zeros is still
        // found.
        std::snprintf(hex, sizeof hex, "%08x", mine);
        EXPECT_NE(shellOutput("rhash --crc32 --printf '%c' " + f(name + ".summed")).find(hex), std::string::npos)
            << c.size;

        // Pushes the fetched copy back under a third name, so the comparison with the original
        // covers both directions.
        Push p = push(f(name + ".got"), f(name + ".back"), 0, c.maxIndex);
        EXPECT_EQ(p.status, 0u) << c.size;
        EXPECT_EQ(p.rounds, c.pushRounds) << c.size;
        EXPECT_EQ(shellOutput("sha256sum < " + f(name)), shellOutput("sha256sum < " + f(name + ".back"))) << c.size;
        // After a completed push no file may remain under the temporary name.
        EXPECT_FALSE(exists(p.temp)) << c.size;
    }
    EXPECT_TRUE(logged("Operation fetchfile started for alice on " + f("s0")));
    EXPECT_TRUE(logged("Operation fetchfile executed by alice on " + f("s0") + " completed with SUCCESS"));
    EXPECT_TRUE(logged("Operation pushfile started for alice on " + f("s0.back")));
    EXPECT_TRUE(logged("Operation pushfile executed by alice on " + f("s0.back") + " completed with SUCCESS"));
}

TEST_F(AgentTransfer, ShrinkingFilesAndExaminingRounds)
{
    writeFile(f("shrink"), pattern(300000, 3));
    // 300000 bytes are 74 chunks, so the first round of 24 leaves the transfer unfinished in state
    // 1.
    Reply r1 = call({"--op", "4", "--path", f("shrink"), "--max", "23"});
    ASSERT_EQ(r1.status(), 0u);
    ASSERT_EQ(r1.field("state"), 1);
    // The size record of the first round, sent with the later ones as a real client would do.
    std::string rec[] = {"--size-chunks", std::to_string(r1.field("chunks")), "--size-bytes",
                         std::to_string(r1.field("bytes"))};
    // A state-3 round reads nothing.
    Reply r3 = call({"--op", "4", "--path", f("shrink"), "--state", "3", "--pos", "24", rec[0], rec[1], rec[2], rec[3]});
    EXPECT_EQ(r3.status(), 0u);
    EXPECT_EQ(r3.field("state"), 1);
    EXPECT_EQ(r3.field("pos"), 24);
    EXPECT_EQ(r3.json.find("\"chunks\":[{"), std::string::npos) << r3.json;
    // The next round would start at chunk 24, byte 98304, which now lies beyond the end of the
    // 10000 bytes. The service must report the change rather than end the transfer as if it were
    // complete.
    truncate(f("shrink").c_str(), 10000);
    Reply r2 = call({"--op", "4", "--path", f("shrink"), "--state", "1", "--pos", "24", rec[0], rec[1], rec[2], rec[3]});
    EXPECT_EQ(r2.status(), 0xF11E0007u);
    EXPECT_EQ(r2.field("state"), 9);
    EXPECT_EQ(r2.field("last"), -1);
}

TEST_F(AgentTransfer, AWrongChecksumLeavesNoTemporaryFile)
{
    writeFile(f("sum.src"), pattern(5000, 9));
    // A folder of its own, so that the listing below shows any file the failed push left,
    // including names that begin with a dot.
    mkdir(f("sumdir").c_str(), 0700);
    Reply r = call({"--op", "5", "--path", f("sumdir/t"), "--data-in", f("sum.src"), "--checksum", "1", "--temp-first",
                    "1", "--last", "1"});
    EXPECT_EQ(r.status(), 0xF11E0008u);
    EXPECT_EQ(shellOutput("ls -A " + f("sumdir")), "");
}

TEST_F(AgentTransfer, VersionOneAndUnsupportedOperations)
{
    writeFile(f("v1"), pattern(10000, 1));
    Reply g = call({"--op", "0", "--path", f("v1"), "--max", "23"});
    EXPECT_EQ(g.status(), 0u);
    // 10000 bytes fill chunks 0 to 2, so the next position is 3 and state 2 marks the end.
    EXPECT_EQ(g.field("last"), 2);
    EXPECT_EQ(g.field("pos"), 3);
    EXPECT_EQ(g.field("state"), 2);
    writeFile(f("v1.chunk"), "abc");
    // The older put adds to the file: two identical calls must leave the text twice.
    for (int i = 0; i < 2; ++i) {
        Reply p = call({"--op", "1", "--path", f("v1.put"), "--data-in", f("v1.chunk"), "--checksum", "auto"});
        EXPECT_EQ(p.status(), 0u);
        EXPECT_EQ(p.field("last"), -1);
    }
    EXPECT_EQ(readFile(f("v1.put")), "abcabc");
    Reply q = call({"--op", "2", "--query", "q"});
    EXPECT_EQ(q.status(), 0xF11E0001u);
    EXPECT_EQ(q.field("result"), 0);
    // An unsupported operation still returns a well-formed reply. The node list holds last + 1
    // names: 2 gives n0 to n2, and 1 gives n0 and n1.
    Reply n3 = call({"--op", "3", "--last", "2", "--max", "4"});
    EXPECT_EQ(n3.status(), 0xF11E0001u);
    EXPECT_EQ(n3.field("last"), 2);
    EXPECT_NE(n3.json.find("\"nodes\":[\"n0\",\"n1\",\"n2\"]"), std::string::npos) << n3.json;
    Reply n6 = call({"--op", "6", "--last", "1", "--max", "4"});
    EXPECT_EQ(n6.status(), 0xF11E0001u);
    EXPECT_NE(n6.json.find("\"nodes\":[\"n0\",\"n1\"]"), std::string::npos) << n6.json;
    EXPECT_EQ(call({"--op", "7"}).status(), 0xF11E0001u);
    EXPECT_EQ(call({"--op", "8"}).status(), 0xF11E0001u);
}

TEST_F(AgentTransfer, OperationsLogWithoutACredential)
{
    writeFile(f("anon"), "x");
    Reply r = call({"--op", "4", "--path", f("anon")});
    EXPECT_EQ(r.status(), 0u);
    // A request without a credential is logged under UNKNOWN instead of a user name.
    EXPECT_TRUE(logged("Operation fetchfile started for UNKNOWN on " + f("anon")));
    Reply e = call({"--op", "4", "--path", f("absent"), "--credential", "carol"});
    EXPECT_EQ(e.status(), 0xF11E0004u);
    EXPECT_TRUE(logged("Operation fetchfile executed by carol on " + f("absent") + " completed with error 0xF11E0004"));
    writeFile(f("exists"), "old");
    // The target exists and no option is given, so the push is refused, and the log must carry the
    // same code as the reply.
    Reply p = call({"--op", "5", "--path", f("exists"), "--data-in", f("anon"), "--checksum", "auto", "--temp-first",
                    "1", "--credential", "carol"});
    EXPECT_EQ(p.status(), 0xF11E0017u);
    EXPECT_TRUE(logged("Operation pushfile executed by carol on " + f("exists") + " completed with error 0xF11E0017"));
}

TEST_F(AgentTransfer, DepotAndManifestNames)
{
    mkdir((*dir_ + "/depot").c_str(), 0700);
    mkdir((*dir_ + "/depot/k07").c_str(), 0700);
    writeFile(*dir_ + "/depot/k07/in.txt", "depot");
    // Plain path resolution from depot/k07 would end two folders higher, outside the depot. The
    // service must drop the climbing parts and read depot/k07/in.txt.
    Fetch r = fetch("sub/../../../in.txt", f("depot.got"));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(readFile(f("depot.got")), "depot");
    writeFile(*dir_ + "/manifest/m.log", "manifest");
    // The name between the at signs stands for the folder set in the agent's environment under the
    // same name.
    r = fetch("@QVX_MANIFEST_PATH@/m.log", f("manifest.got"));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(readFile(f("manifest.got")), "manifest");
    // A push of a relative name lands in the depot, ../ included.
    writeFile(f("d.src"), "pushed");
    Push p = push(f("d.src"), "../../out.txt");
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(readFile(*dir_ + "/depot/k07/out.txt"), "pushed");
}

// Agents of their own, called at their addresses: the depot under the installation home, and
// no depot at all.
TEST_F(AgentTransfer, DepotFromTheInstallationHomeOrNone)
{
    std::string home = makeTempDir("xfr-home");
    std::unique_ptr<TestAgent> a(startAgent("XFRAGF", "xfr4", home, {{"XFRV3_DEPOTROOT", ""}, {"AGF_HUB_HOST", ""}}));
    // These agents are not looked up at the broker, so the test has to wait for the address in
    // their own trace.
    ASSERT_TRUE(eventually(30, [&] { return !agentAddress(home).empty(); })) << readFile(home + "/trace.log");
    writeFile(home + "/src", "to the home depot");
    ASSERT_EQ(system(("mkdir -p " + home + "/xfrv3depot/k07/a").c_str()), 0); // a push needs its folder
    std::vector<std::string> base{binDir() + "/xfrraw", "--address", agentAddress(home)};
    // Puts the program and address before the arguments. It holds base by reference, so changing
    // the address below redirects later calls to the second agent.
    auto raw = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return Reply{run(args, tls(clientCert_)).out};
    };
    Reply p = raw({"--op", "5", "--path", "a/b.txt", "--data-in", home + "/src", "--checksum", "auto", "--temp-first", "1"});
    EXPECT_EQ(p.status(), 0u) << p.json;
    EXPECT_EQ(readFile(home + "/xfrv3depot/k07/a/b.txt"), "to the home depot");
    a->stop();

    std::string none = makeTempDir("xfr-nodepot");
    std::unique_ptr<TestAgent> b(
        startAgent("XFRAGF", "xfr5", none, {{"XFRV3_DEPOTROOT", ""}, {"BRENLOWHOME", ""}, {"AGF_HUB_HOST", ""}}));
    ASSERT_TRUE(eventually(30, [&] { return !agentAddress(none).empty(); })) << readFile(none + "/trace.log");
    // Index 2 is the address, after the program and its option; a change in the order of base must
    // be followed here.
    base[2] = agentAddress(none);
    writeFile(none + "/full", "full path");
    // Without a depot a relative name has nothing to resolve against and fails, while a full path
    // still works.
    EXPECT_EQ(raw({"--op", "4", "--path", "relative.txt"}).status(), 0xF11E000Au);
    Reply g = raw({"--op", "4", "--path", none + "/full"});
    EXPECT_EQ(g.status(), 0u);
    EXPECT_EQ(g.field("state"), 2);
    b->stop();
}

TEST_F(AgentTransfer, HostileRequestsChangeNothing)
{
    writeFile(f("victim"), "precious");
    // Checksum plus a listing with full timestamps, so that even a rewrite with the same content
    // would show. It is taken before the test adds its own files.
    std::string before = shellOutput("sha256sum " + f("victim") + "; ls -l --time-style=full-iso " + *dir_ + "/files");
    // No certificate, an unlisted one.
    std::map<std::string, std::string> none{{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", ""}, {"YRP_KEY_FILE", ""}};
    ASSERT_NE(agentAddress(), "");
    Result r = run({binDir() + "/xfrraw", "--address", agentAddress(), "--op", "4", "--path", f("victim")}, none);
    // Both checks are needed: the first rules out success, the second makes sure that a status was
    // reported at all and the client did not just fail to run.
    EXPECT_EQ(r.out.find("\"status\":0,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"status\":"), std::string::npos) << r.out << r.err;
    // Source and target are the same file, so the content alone would not show a push that went
    // through; the status and the timestamps in the listing do.
    Reply s = call({"--op", "5", "--path", f("victim"), "--data-in", f("victim"), "--checksum", "auto", "--option", "4",
                    "--temp-first", "1"},
                   &strangerCert_);
    EXPECT_NE(s.status(), 0u);
    EXPECT_EQ(s.field("fault"), 0) << s.json;
    // Temporary-name records naming another file or a link to it: later round, wrong sum, last round.
    writeFile(f("evil"), "evil");
    // A service that followed this link would write into or remove the victim.
    symlink(f("victim").c_str(), f("link").c_str());
    for (const std::string &name : {f("victim"), f("link")})
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{"--state", "1", "--checksum", "auto"},
              std::vector<std::string>{"--state", "1", "--checksum", "5"},
              std::vector<std::string>{"--state", "2", "--checksum", "auto", "--option", "4"}}) {
            // With temp-first at 0 the service is given the temporary name by the caller. Each of
            // the two names is tried with the three variants, and all six requests must be turned
            // down with the same code before a file is touched.
            std::vector<std::string> args{"--op", "5", "--path", f("target"), "--data-in", f("evil"), "--temp-first", "0",
                                          "--temp-name", name};
            args.insert(args.end(), extra.begin(), extra.end());
            EXPECT_EQ(call(args).status(), 0xF11E0034u) << name;
        }
    // A push onto an existing file without the overwrite bit.
    EXPECT_EQ(call({"--op", "5", "--path", f("victim"), "--data-in", f("evil"), "--checksum", "auto", "--temp-first", "1"})
                  .status(),
              0xF11E0017u);
    // ${SECRET}: not expanded, in no reply or log.
    Reply sec = call({"--op", "4", "--path", "/tmp/${XFR_TEST_SECRET}"});
    EXPECT_EQ(sec.status(), 0xF11E0032u);
    // The value must not leak through an error reply either, so the whole JSON text is searched,
    // not just the status.
    EXPECT_EQ(sec.json.find("hunter2"), std::string::npos);
    Reply sec5 = call({"--op", "5", "--path", f("${XFR_TEST_SECRET}"), "--data-in", f("evil"), "--checksum", "auto",
                       "--temp-first", "1"});
    EXPECT_EQ(sec5.status(), 0xF11E0032u);
    EXPECT_EQ(readFile(*dir_ + "/oplog").find("hunter2"), std::string::npos);
    // A 4096-byte path without a NUL.
    EXPECT_EQ(call({"--op", "4", "--path-fill", "/"}).status(), 0xF11E0003u);
    EXPECT_EQ(call({"--op", "5", "--path-fill", "/", "--data-in", f("evil"), "--checksum", "auto", "--temp-first", "1"})
                  .status(),
              0xF11E0003u);
    // The test's own files go first, so the listing can match the earlier one. A target or visible
    // temporary file left by a refused push would make it differ.
    unlink(f("link").c_str());
    unlink(f("evil").c_str());
    EXPECT_EQ(shellOutput("sha256sum " + f("victim") + "; ls -l --time-style=full-iso " + *dir_ + "/files"), before);
    EXPECT_TRUE(agentAnswers(agent_->control(), 10)) << agent_->process().err();
}

TEST_F(AgentTransfer, WithoutModulesNoListenerAndAMissingModuleIsTraced)
{
    std::string d = makeTempDir("xfr-nomod");
    std::unique_ptr<TestAgent> plain(startAgent("", "xfr2", d));
    // Shows that the agent is up, without which the empty port set below would prove nothing.
    ASSERT_TRUE(agentAnswers(plain->control(), 30)) << plain->process().err();
    EXPECT_TRUE(listeningPorts(plain->process().pid()).empty());
    EXPECT_FALSE(lookup("xfr2:xfrhost:K07"));
    // Both agents use the same folder, so the first must have ended before the second starts
    // there.
    plain->stop();
    // The list mixes a comma and a blank as separators. Its entries fail in three ways: no such
    // library, a library without the entry, and an entry that returns an error.
    std::unique_ptr<TestAgent> missing(startAgent("NOSUCHMODULE,libxfrv3.so FAILMOD", "xfr3", d));
    ASSERT_TRUE(agentAnswers(missing->control(), 30)) << missing->process().err();
    EXPECT_TRUE(eventually(10, [&] {
        return readFile(d + "/trace.log").find("extension module " + libDir() + "/NOSUCHMODULE cannot be loaded") !=
               std::string::npos;
    })) << readFile(d + "/trace.log");
    // A library without the entry is traced too; the agent serves its tables without a listener.
    EXPECT_NE(readFile(d + "/trace.log").find("libxfrv3.so has no cnt1entd"), std::string::npos);
    EXPECT_NE(readFile(d + "/trace.log").find("cnt1entd of extension module " + libDir() + "/FAILMOD failed with 3"),
              std::string::npos);
    EXPECT_TRUE(listeningPorts(missing->process().pid()).empty());
    EXPECT_EQ(missing->ctl({"tables"}).exit.status, 0);
    missing->stop();
}

// Last in the suite's order: stops the suite's agent.
TEST_F(AgentTransfer, ZEntryGoneAfterSigterm)
{
    // Shows the node is reachable beforehand, so that the failed lookup at the end is due to the
    // stop.
    ASSERT_TRUE(lookup(kNode));
    EXPECT_EQ(call({"--op", "2"}).text("node_attributes"),
              "PRODUCT=K07;VERSION=01.00.00;AFFINITY=0000000000000000000000000000000000000300000");
    EXPECT_EQ(listeningPorts(agent_->process().pid()).size(), 1u);
    EXPECT_NE(agentAddress(), "");
    Exit e = agent_->stop();
    EXPECT_TRUE(e.exited && e.status == 0);
    // Asked once, without polling: the node must be gone as soon as the agent has ended.
    EXPECT_FALSE(lookup(kNode));
    delete agent_;
    // Keeps the suite teardown from stopping and deleting the agent a second time.
    agent_ = nullptr;
}

} // namespace
