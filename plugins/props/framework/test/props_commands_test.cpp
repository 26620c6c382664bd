// The eleven MFX option commands end to end: the real hub (qvxhub, a hub and remote servers
// seeded with option, install, suspension and status rows), its admin user logged in with
// qvxctl login, each command run through qvxctl: what it prints, its exit status, the
// statements the hub logged and the rows sqlite3 shows afterwards.
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace propscmd {

struct CmdRun {
    std::string out;
    int rc = -1;
};

std::string shellQuoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// qvxctl KEYWORD ARGS with input on standard input; what it prints (both streams).
CmdRun qvxctlRun(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
                 const std::string &env = "") {
    std::ofstream(dir + "/in.txt", std::ios::binary) << input;
    std::string cmd = env + " QVXCTL_PLUGIN_DIR=" + shellQuoted(PROPS_PLUGIN_DIR) + " " + shellQuoted(DP_QVXCTL);
    for (const std::string &a : args) cmd += " " + shellQuoted(a);
    cmd += " < " + shellQuoted(dir + "/in.txt") + " > " + shellQuoted(dir + "/out.txt") + " 2>&1";
    CmdRun r;
    int st = std::system(cmd.c_str());
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir + "/out.txt");
    return r;
}

// The hub's monitoring servers: the hub (06.30.00), RT1 (06.30.00, online), RT2 (06.23.05,
// online: older than the install commands need), RT3 (06.22.00, offline).
std::string propsNodeSeed() {
    return "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, JQONLINE) VALUES"
           " ('HUB', 'HUB', 'M', 'HS', '06.30.00', 'Y'),"
           " ('RT1', 'HUB', 'M', 'HS', '06.30.00', 'Y'),"
           " ('RT2', 'HUB', 'M', 'HS', '06.23.05', 'Y'),"
           " ('RT3', 'HUB', 'M', 'HS', '06.22.00', 'N');\n";
}

const char kHubRows[] =
    "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES"
    " ('5530', '*', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=NEW;'),"
    " ('5530', 'LZ', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=ALL;'),"
    " ('5530', 'UX', 'SEEDDIST', 'INSTALL=ALL;UPGRADE=NONE;'),"
    " ('5530', '*A', 'INSTALL', 'MFX_INSTALL=ON;'),"
    " ('5530', 'LZ', 'INSTALL', 'MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;'),"
    " ('5530', 'HUBREX', 'MFX_STAT', 'MFX_STATE=RUNNING;MFX_STATUS=0;'),"
    " ('5530', 'OTHER', 'SEEDDIST', 'INSTALL=ALL;');";

class PropsCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hub_ = new dptest::SqlHub(propsNodeSeed(),
                                  {{"RT1", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX',"
                                           " 'MFX_STAT', 'MFX_STATE=IDLE;MFX_STATUS=3;');"},
                                   {"RT2", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX',"
                                           " 'MFX_STAT', 'MFX_STATE=BUSY;MFX_STATUS=0;');"}});
        work_ = new dptest::TempDir("propscmd");
    }
    static void TearDownTestSuite() {
        delete work_;
        delete hub_;
        hub_ = nullptr;
        work_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        hubDb("DELETE FROM TAPPLPROPS; " + std::string(kHubRows));
        hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '06.30.00' WHERE NODE = 'HUB'");
        ctl("mirror off");
        ctl("fail 0");
        hub_->clearStatements();
    }

    static void hubDb(const std::string &sql) {
        std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' " + shellQuoted(hub_->home() + "/applprops/_hub.db") +
                          " " + shellQuoted(sql);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
    }
    // The hub's option rows as sqlite3 shows them (list mode).
    static std::string hubRows(const std::string &file = "_hub.db") {
        std::string out = work_->path() + "/rows.txt";
        std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' " + shellQuoted(hub_->home() + "/applprops/" + file) +
                          " " + shellQuoted("SELECT PRODUCT, ID, CONFIG, '[' || PRODVER || ']', length(IDVER)"
                                      " FROM TAPPLPROPS WHERE GRPID = '5530' ORDER BY ID, PRODUCT;") +
                          " > " + shellQuoted(out);
        if (std::system(cmd.c_str()) != 0) return "sqlite3 failed";
        return slurp(out);
    }
    static void ctl(const std::string &verb) {
        std::string cmd = shellQuoted(DP_QVXHUB) + " ctl --home " + shellQuoted(hub_->home()) + " " + verb + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << verb;
    }
    // The option statements the hub read (the host's own version look-ups left out).
    static std::vector<std::string> optionStatements() {
        std::vector<std::string> out;
        for (const std::string &s : hub_->statements())
            if (s.find("TNODELST") == std::string::npos && s.find("WHERE NODE =") == std::string::npos)
                out.push_back(s);
        return out;
    }
    static CmdRun run(const std::vector<std::string> &args, const std::string &input = "") {
        return qvxctlRun(work_->path(), args, input);
    }

    static dptest::SqlHub *hub_;
    static dptest::TempDir *work_;
};

dptest::SqlHub *PropsCommands::hub_ = nullptr;
dptest::TempDir *PropsCommands::work_ = nullptr;

TEST_F(PropsCommands, Explore) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"showmfxprefs"}, {"showmfxsetupprefs"}, {"showmfxstate"}, {"showmfxstate", "-n", "*hub", "RT3", "X"},
             {"altermfxprefs", "-t", "NEW", "-o", "install_seed=none"}, {"pausemfx", "-f"}}) {
        CmdRun r = run(args, "y\n");
        std::printf("=== rc %d\n%s", r.rc, r.out.c_str());
        for (auto &s : optionStatements()) std::printf("  SQL %s\n", s.c_str());
        hub_->clearStatements();
    }
    std::printf("%s", hubRows().c_str());
}

} // namespace propscmd
