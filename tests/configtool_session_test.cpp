// Console sessions of the configuration tool under a real terminal (tmux), its answers from
// files and in other languages, and the agent reading what it wrote.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

const char *kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char *kTmux = "/usr/bin/tmux";

bool haveTmux() { return access(kTmux, X_OK) == 0; }

// A step that cannot go on ends the whole test at once, not after every later step's wait.
struct StepFailed {};

class ConfigSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("xcsession");
        mkdir((dir_ + "/config").c_str(), 0700);
        description_ = dir_ + "/config/session_agent.xml";
        writeFile(description_, readFile(sourceDir() + "/configtool/test/data/session_agent.xml"));
        writeFile(dir_ + "/config/xc_dd.properties", readFile(sourceDir() + "/configtool/nls/xc_dd.properties"));
        writeFile(dir_ + "/config/07_dd.properties", "AB_NAME=Test Agent\n");
        writeFile(dir_ + "/key.hex", std::string(kKeyHex) + "\n");
        cfg_ = dir_ + "/config/" + shortHost() + "_07_inst1.cfg";
    }
    void TearDown() override {
        if (!socket_.empty()) run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
    }

    std::map<std::string, std::string> env() const {
        return {{"BRENLOWHOME", dir_}, {"CRY_KEY_FILE", dir_ + "/key.hex"}, {"YWN_TRC1", "ALL > " + dir_ + "/trace.log"},
                {"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}};
    }
    // The tool's console run on the test's description, or the command a test set.
    std::vector<std::string> tool() const {
        if (!command_.empty()) return command_;
        return {binDir() + "/xmlconfigtool", "-p", "07", "-c", description_, "-i", "inst1", "-a", "lx8266"};
    }

    // Starts the tool in a tmux session of its own server; its exit code lands in exit.txt.
    // With execTool the pane's process is the tool itself, its pid in pid.txt.
    void startInTmux(bool execTool = false) {
        socket_ = dir_ + "/tmux.sock";
        std::string script = "#!/bin/sh\n";
        for (const auto &[k, v] : env()) script += v.empty() ? "unset " + k + "\n" : "export " + k + "='" + v + "'\n";
        script += "cd '" + dir_ + "'\n";
        if (execTool) script += "echo $$ > '" + dir_ + "/pid.txt'\nexec ";
        for (const std::string &a : tool()) script += "'" + a + "' ";
        script += "\necho $? > '" + dir_ + "/exit.txt'\nsleep 600\n";
        writeFile(dir_ + "/session.sh", script);
        chmod((dir_ + "/session.sh").c_str(), 0700);
        // Now and then, on a loaded machine, tmux's new server goes before its first client
        // heard from it ("server exited unexpectedly"); a fresh server is then tried again.
        Result r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = run({kTmux, "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50", "-s",
                     "xc", dir_ + "/session.sh"},
                    {}, 20);
            if (r.exit.status == 0 || r.err.find("server exited unexpectedly") == std::string::npos) break;
            run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
            unlink(socket_.c_str());
            unlink((dir_ + "/exit.txt").c_str());
            unlink((dir_ + "/pid.txt").c_str());
        }
        ASSERT_EQ(r.exit.status, 0) << r.err;
    }
    std::string screen() {
        return run({kTmux, "-S", socket_, "capture-pane", "-p", "-J", "-S", "-", "-t", "xc"}, {}, 20).out;
    }
    void waitFor(const std::string &prompt, size_t nth) {
        if (!eventually(30, [&] { return occurrences(screen(), prompt) >= nth; })) {
            ADD_FAILURE() << "no \"" << prompt << "\" (#" << nth << ") on\n" << screen();
            throw StepFailed();
        }
    }
    // Waits until the text shows for the n-th time, then types the keys and Enter.
    void answer(const std::string &prompt, const std::string &keys, size_t nth = 1) {
        waitFor(prompt, nth);
        if (!keys.empty()) {
            ASSERT_EQ(run({kTmux, "-S", socket_, "send-keys", "-t", "xc", "-l", keys}, {}, 20).exit.status, 0);
        }
        ASSERT_EQ(run({kTmux, "-S", socket_, "send-keys", "-t", "xc", "Enter"}, {}, 20).exit.status, 0);
    }
    // The same for a masked answer: the keys go only once the terminal stopped echoing, so
    // they can never show.
    void answerMasked(const std::string &prompt, const std::string &keys, size_t nth = 1) {
        waitFor(prompt, nth);
        std::string tty = run({kTmux, "-S", socket_, "display-message", "-p", "-t", "xc", "#{pane_tty}"}, {}, 20).out;
        while (!tty.empty() && tty.back() == '\n') tty.pop_back();
        if (!eventually(30, [&] {
                return (" " + run({"/bin/stty", "-a", "-F", tty}, {}, 20).out).find(" -echo ") != std::string::npos;
            })) {
            ADD_FAILURE() << "the terminal " << tty << " still echoes";
            throw StepFailed();
        }
        answer(prompt, keys, nth);
    }
    int exitCode() {
        std::string code;
        if (!eventually(30, [&] { return !(code = readFile(dir_ + "/exit.txt")).empty(); })) return -1;
        return std::stoi(code);
    }
    // The tool with standard input from a file, to its end.
    Result fromFile(const std::string &input, const std::map<std::string, std::string> &extra = {}) {
        writeFile(dir_ + "/answers.txt", input);
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ANSWERS\""};
        for (const std::string &a : tool()) argv.push_back(a);
        auto e = env();
        e["ANSWERS"] = dir_ + "/answers.txt";
        e["YWN_TRC1"] = "ERROR";
        for (const auto &[k, v] : extra) e[k] = v;
        return run(argv, e, 30);
    }
    // The value of a key in the stored file, stream escapes removed.
    std::string stored(const std::string &key) {
        std::string text = readFile(cfg_);
        size_t at = text.find("{" + key + "=");
        if (at == std::string::npos) return "<none>";
        std::string value;
        for (size_t i = at + key.size() + 2; i < text.size() && text[i] != '}'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        return value;
    }

    std::string dir_, description_, cfg_, socket_;
    std::vector<std::string> command_;

    // The whole terminal session of the test below.
    void terminalSession();
};

void ConfigSession::terminalSession() {
    startInTmux();
    answer("Edit 'Test Agent' settings? [1=Yes, 2=No]  (default is: 1):", "");
    answer("Host name (default is: localhost):", "");
    answer("Port number (default is: 1918):", "abc");
    answer("Invalid input: abc", "2000");
    answerMasked("Enter Password (default is: ):", "typed one");
    answerMasked("Confirm Password (default is: ):", "typed two");
    answerMasked("Enter Password (default is: ):", "Sec ret", 2);
    answerMasked("Confirm Password (default is: ):", "Sec ret", 2);
    answer("Mode [ 1=Fast, 2=Slow ] (default is: 2):", "1");
    answer("Fast setting (default is: quick):", "");
    answer("Color [ 1=Red, 2=Green, 3=Blue ] (default is: 2):", "4");
    answer("Invalid input: 4", "3");
    answer("Flags [ 1=On, 2=Off ] (default is: ):", "x");
    answer("Invalid input: x", "2");
    answer("Optional section [ 1=Yes, 2=No ] (default is: 1):", "maybe");
    answer("Invalid input: maybe", "2");
    answer("Log folder (default is: /tmp):", "/var/log/app");
    answer("Linux setting (default is: linux):", "");
    for (int i = 1; i <= 6; ++i) answer("Value " + std::to_string(i) + " (default is: s" + std::to_string(i) + "):", "");
    // The repeatable section: add db1 with an override of the seventh listed section.
    answer("No 'Database' settings available.", "1");
    answer("Database name (default is: ):", "");
    answer("The value of 'Database name' is empty or already in use.", "db1");
    answer("Database host (default is: dbhost):", "");
    answer("Database port (default is: 5432):", "");
    answer("Override the settings of a section for this instance? [ 1=General, 2=Other 1, 3=Other 2, 4=Other 3, "
           "5=Other 4, 6=Other 5, 7=Other 6 ] (default is: ):",
           "8");
    answer("Invalid input: 8", "7");
    answer("Value 6 (default is: s6):", "override six", 2);
    // Add db2 from db1's view, edit it, then remove it.
    answer("Database settings: Database name=db1", "1");
    answer("Database name (default is: ):", "db2", 3);
    answer("Database host (default is: dbhost):", "h2", 2);
    answer("Database port (default is: 5432):", "", 2);
    const std::string overrideMenu = "7=Other 6 ] (default is: ):";
    answer(overrideMenu, "", 2); // none
    answer("Database settings: Database name=db1", "4", 2);
    answer("Database settings: Database name=db2", "2");
    answer("Database host (default is: h2):", "h2b");
    answer("Database port (default is: 5432):", "", 3);
    answer(overrideMenu, "", 3);
    answer("Database settings: Database name=db1", "4", 3);
    answer("Database settings: Database name=db2", "3", 2);
    answer("Delete the Database settings Database name=db2? [1=Yes, 2=No]  (default is: 2):", "1");
    answer("Database settings: Database name=db1", "5", 4);
    ASSERT_EQ(exitCode(), 0) << screen();

    std::string shown = screen();
    EXPECT_EQ(shown.find("typed one"), std::string::npos);
    EXPECT_EQ(shown.find("Sec ret"), std::string::npos);
    EXPECT_EQ(shown.find("AIX setting"), std::string::npos);
    EXPECT_EQ(shown.find("Optional value"), std::string::npos);
    EXPECT_EQ(shown.find("hidden secret"), std::string::npos);
    EXPECT_NE(shown.find("----------------------------------------\n"), std::string::npos);
    EXPECT_EQ(occurrences(shown, "The passwords do not match."), 1u);
    EXPECT_NE(shown.find("Notes follow\n"), std::string::npos);

    std::string file = readFile(cfg_);
    EXPECT_EQ(file.find("Sec ret"), std::string::npos) << file;
    EXPECT_EQ(file.find("hidden secret"), std::string::npos) << file;
    EXPECT_EQ(stored("PORT"), "2000");
    EXPECT_EQ(stored("MODE"), "fast");
    EXPECT_EQ(stored("COLOR"), "blue");
    EXPECT_EQ(stored("FLAGS"), "off");
    EXPECT_EQ(stored("WANT_OPT"), "no");
    EXPECT_EQ(stored("HIDDEN"), "invisible value");
    EXPECT_EQ(stored("OPT_VALUE"), "<none>");
    EXPECT_EQ(stored("AIX_ONLY"), "<none>");
    EXPECT_EQ(stored("PASS").rfind("{AES256:keyfile:a}", 0), 0u) << stored("PASS");
    EXPECT_EQ(stored("HIDDEN_PW").rfind("{AES256:keyfile:a}", 0), 0u) << stored("HIDDEN_PW");
    EXPECT_NE(file.find("section=DB:db1[{DBHOST=dbhost}{DBPORT=5432}{S6_VALUE=override six}]"), std::string::npos)
        << file;
    EXPECT_EQ(file.find("db2"), std::string::npos) << file;
    std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_NE(trace.find("invisible property, skip displaying HIDDEN_PW"), std::string::npos);
    for (const char *secret : {"typed one", "typed two", "Sec ret", "hidden secret"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;

    // Python's AES-GCM reads the stored password.
    if (access("/usr/bin/python3", X_OK) == 0) {
        writeFile(dir_ + "/pass.txt", stored("PASS"));
        Result py = run({"/usr/bin/python3", "-c",
                         "import base64,sys\n"
                         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                         "t=open(sys.argv[1]).read()[len('{AES256:keyfile:a}'):]\n"
                         "raw=base64.b64decode(t)\n"
                         "key=bytes.fromhex(open(sys.argv[2]).read().strip())\n"
                         "sys.stdout.write(AESGCM(key).decrypt(raw[:12],raw[12:],None).decode())\n",
                         dir_ + "/pass.txt", dir_ + "/key.hex"},
                        {}, 30);
        if (py.err.find("No module named") == std::string::npos) {
            EXPECT_EQ(py.out, "Sec ret") << py.err;
        }
    }

    // The agent takes the file: values and the password in clear reach its commands.
    {
        TestAgent agent(dir_, "inst1", sourceDir() + "/examples/agent.xml", {{"CRY_KEY_FILE", dir_ + "/key.hex"}});
        ASSERT_TRUE(agentAnswers(agent.control(), 60))
            << agent.process().err();
        EXPECT_EQ(agent.ctl({"action", "printenv PORT"}).out, "0\t\n2000\n");
        EXPECT_EQ(agent.ctl({"action", "printenv LOGDIR"}).out, "0\t\n/var/log/app\n");
        EXPECT_EQ(agent.ctl({"action", "printenv PASS"}).out, "0\t\nSec ret\n");
        EXPECT_EQ(agent.ctl({"action", "printenv HIDDEN_PW"}).out, "0\t\nhidden secret\n");
        EXPECT_TRUE(agent.stop().exited);
    }

    // A second session shows the stored password as one "*" a character and the stored
    // choice by its number; ending it there leaves the file as it was.
    std::string before = readFile(cfg_);
    run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
    unlink((dir_ + "/exit.txt").c_str());
    startInTmux(true);
    answer("Edit 'Test Agent' settings? [1=Yes, 2=No]  (default is: 1):", "y");
    answer("Host name (default is: localhost):", "");
    answer("Port number (default is: 2000):", "");
    answerMasked("Enter Password (default is: *******):", "");
    answerMasked("Confirm Password (default is: *******):", "");
    answer("Mode [ 1=Fast, 2=Slow ] (default is: 1):", "");
    answer("Fast setting (default is: quick):", "");
    answer("Color [ 1=Red, 2=Green, 3=Blue ] (default is: 3):", "");
    std::string pid = readFile(dir_ + "/pid.txt");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    run({kTmux, "-S", socket_, "send-keys", "-t", "xc", "C-c"}, {}, 10);
    EXPECT_TRUE(eventually(30, [&] { return access(("/proc/" + pid + "/exe").c_str(), F_OK) != 0; }));
    EXPECT_EQ(readFile(cfg_), before);
}

TEST_F(ConfigSession, TheToolsConsoleRunWritesWhatTheAgentReads) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    terminalSession();
}

TEST_F(ConfigSession, AnswersFromAFileThatStopShortFailAndLeaveTheFile) {
    writeFile(cfg_, "instance=inst1[\nsection=AGENT[{HOST=kept}]\n]\n");
    std::string before = readFile(cfg_);
    // Stops before the required password: the run fails, nothing is written.
    Result r = fromFile("1\n\n\n");
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 115) << r.out << r.err;
    EXPECT_EQ(readFile(cfg_), before);
    // Stops where every remaining answer is a default that holds: it completes.  The flags
    // have no default, the repeatable section's menu leaves at its default.
    r = fromFile("1\r\n\r\n\r\npw\r\npw\r\n\r\n\r\n\r\n1\r\n");
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_EQ(stored("HOST"), "kept");
    EXPECT_EQ(stored("FLAGS"), "on");
    EXPECT_EQ(stored("S6_VALUE"), "s6");
    // Declining changes nothing.
    before = readFile(cfg_);
    r = fromFile("2\n");
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(cfg_), before);
}

// Declining the opening question writes nothing: no new instance file (exit 0, not 106), and
// an existing one is not written again (same inode, same time stamp).
TEST_F(ConfigSession, DecliningWritesNothing) {
    Result r = fromFile("2\n");
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_NE(access(cfg_.c_str(), F_OK), 0);
    writeFile(cfg_, "instance=inst1[\nsection=AGENT[{HOST=kept}]\n]\n");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, cfg_.c_str(), old, 0), 0);
    struct stat before {}, after {};
    ASSERT_EQ(stat(cfg_.c_str(), &before), 0);
    r = fromFile("n\n");
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    ASSERT_EQ(stat(cfg_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
}

// The masked prompts of the tree: the configuration tool's password (after three answers)
// and qvxctl's login password.
struct MaskedPrompt {
    const char *name;
    std::vector<std::string> before; // prompts answered with Enter first
    std::string prompt;
};

std::vector<MaskedPrompt> maskedPrompts() {
    return {{"xmlconfigtool",
             {"Edit 'Test Agent' settings? [1=Yes, 2=No]  (default is: 1):", "Host name (default is: localhost):",
              "Port number (default is: 1918):"},
             "Enter Password (default is: ):"},
            {"qvxctl login", {}, "Password: "}};
}

// Ended by Ctrl-C, SIGTERM, SIGHUP or Ctrl-\ at a masked prompt, each tool gives the terminal
// back as it found it (stty -a shows echo again) and ends by that signal; nothing is written.
TEST_F(ConfigSession, ASignalAtAMaskedPromptRestoresTheTerminal) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    socket_ = dir_ + "/tmux.sock";
    struct Case {
        const char *how;
        int signal;
    } cases[] = {{"C-c", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"C-\\", SIGQUIT}};
    try {
        for (const MaskedPrompt &m : maskedPrompts()) {
            command_.clear();
            if (m.name != std::string("xmlconfigtool"))
                command_ = {binDir() + "/qvxctl", "login", "-s", "https://127.0.0.1:1", "-u", "dave"};
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(m.name) + " " + c.how);
                run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
                for (const char *f : {"/exit.txt", "/pid.txt"}) unlink((dir_ + f).c_str());
                // The pane's shell outlives the tool (traps, not ignored signals, which the
                // tool would inherit) and keeps the pane open; no core file for Ctrl-\.
                std::string script = "#!/bin/sh\ntrap : INT QUIT\nulimit -c 0\n";
                for (const auto &[k, v] : env())
                    script += v.empty() ? "unset " + k + "\n" : "export " + k + "='" + v + "'\n";
                script += "cd '" + dir_ + "'\n/bin/sh -c 'echo $$ > \"$0\"; exec \"$@\"' '" + dir_ + "/pid.txt' ";
                for (const std::string &a : tool()) script += "'" + a + "' ";
                script += "\necho $? > '" + dir_ + "/exit.txt'\nsleep 600\n";
                writeFile(dir_ + "/signal.sh", script);
                chmod((dir_ + "/signal.sh").c_str(), 0700);
                Result r;
                for (int attempt = 0; attempt < 3; ++attempt) {
                    r = run({kTmux, "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
                             "-s", "xc", dir_ + "/signal.sh"},
                            {}, 20);
                    if (r.exit.status == 0 || r.err.find("server exited unexpectedly") == std::string::npos) break;
                    run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
                    unlink(socket_.c_str());
                }
                ASSERT_EQ(r.exit.status, 0) << r.err;
                std::string tty =
                    run({kTmux, "-S", socket_, "display-message", "-p", "-t", "xc", "#{pane_tty}"}, {}, 20).out;
                while (!tty.empty() && tty.back() == '\n') tty.pop_back();
                auto settings = [&] { return " " + run({"/bin/stty", "-a", "-F", tty}, {}, 20).out; };
                // (qvxctl asks at once: its terminal may be quiet already.)
                if (!m.before.empty()) {
                    ASSERT_NE(settings().find(" echo "), std::string::npos) << settings();
                }
                for (const std::string &p : m.before) answer(p, "");
                waitFor(m.prompt, 1);
                ASSERT_TRUE(eventually(30, [&] { return settings().find(" -echo ") != std::string::npos; }))
                    << settings();
                if (c.how[0] == 'C') {
                    ASSERT_EQ(run({kTmux, "-S", socket_, "send-keys", "-t", "xc", c.how}, {}, 20).exit.status, 0);
                } else {
                    std::string pid;
                    ASSERT_TRUE(eventually(30, [&] { return !(pid = readFile(dir_ + "/pid.txt")).empty(); }));
                    ASSERT_EQ(kill(std::stoi(pid), c.signal), 0);
                }
                EXPECT_EQ(exitCode(), 128 + c.signal) << screen();
                std::string now = settings();
                EXPECT_NE(now.find(" echo "), std::string::npos) << now;
                EXPECT_EQ(now.find(" -echo "), std::string::npos) << now;
                EXPECT_NE(access(cfg_.c_str(), F_OK), 0);
            }
        }
    } catch (const StepFailed &) {
    }
}

// Ctrl-Z at a masked prompt gives the shell its terminal back; after fg echo is off again
// before anything typed can show, the prompt takes what is typed then, and the terminal has
// echo once the prompt is over.  The pane runs an interactive shell with job control.
TEST_F(ConfigSession, CtrlZAndFgAtAMaskedPromptKeepTheRestMasked) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
    socket_ = dir_ + "/tmux.sock";
    try {
        for (const MaskedPrompt &m : maskedPrompts()) {
            SCOPED_TRACE(m.name);
            const bool configtool = m.name == std::string("xmlconfigtool");
            command_.clear();
            if (!configtool) command_ = {binDir() + "/qvxctl", "login", "-s", "https://127.0.0.1:1", "-u", "dave"};
            run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
            for (const char *f : {"/exit.txt", "/stty.txt"}) unlink((dir_ + f).c_str());
            std::string script = "#!/bin/sh\n";
            for (const auto &[k, v] : env()) script += v.empty() ? "unset " + k + "\n" : "export " + k + "='" + v + "'\n";
            script += "cd '" + dir_ + "'\nexec ";
            for (const std::string &a : tool()) script += "'" + a + "' ";
            script += "\n";
            writeFile(dir_ + "/tool.sh", script);
            chmod((dir_ + "/tool.sh").c_str(), 0700);
            Result r;
            for (int attempt = 0; attempt < 3; ++attempt) {
                r = run({kTmux, "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50", "-s",
                         "xc", "/bin/bash --norc --noprofile -i"},
                        {{"PS1", "shell$ "}}, 20);
                if (r.exit.status == 0 || r.err.find("server exited unexpectedly") == std::string::npos) break;
                run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
                unlink(socket_.c_str());
            }
            ASSERT_EQ(r.exit.status, 0) << r.err;
            std::string tty = run({kTmux, "-S", socket_, "display-message", "-p", "-t", "xc", "#{pane_tty}"}, {}, 20).out;
            while (!tty.empty() && tty.back() == '\n') tty.pop_back();
            auto settings = [&] { return " " + run({"/bin/stty", "-a", "-F", tty}, {}, 20).out; };
            auto keys = [&](const std::vector<std::string> &k) {
                std::vector<std::string> argv{kTmux, "-S", socket_, "send-keys", "-t", "xc"};
                argv.insert(argv.end(), k.begin(), k.end());
                ASSERT_EQ(run(argv, {}, 20).exit.status, 0);
            };
            // The stty after the tool runs before the shell's line editor takes the terminal.
            keys({"-l", dir_ + "/tool.sh; echo $? > " + dir_ + "/exit.txt; stty -a > " + dir_ + "/stty.txt"});
            keys({"Enter"});
            for (const std::string &p : m.before) answer(p, "");
            waitFor(m.prompt, 1);
            ASSERT_TRUE(eventually(30, [&] { return settings().find(" -echo ") != std::string::npos; })) << settings();
            keys({"C-z"});
            waitFor("Stopped", 1);
            keys({"-l", "fg"});
            keys({"Enter"});
            EXPECT_TRUE(eventually(10, [&] { return settings().find(" -echo ") != std::string::npos; })) << settings();
            keys({"-l", "Typed4fterFg"});
            EXPECT_FALSE(eventually(1, [&] { return screen().find("Typed4fterFg") != std::string::npos; })) << screen();
            keys({"Enter"});
            if (configtool) {
                answerMasked("Confirm Password (default is: ):", "Typed4fterFg");
                waitFor("Mode [ 1=Fast, 2=Slow ] (default is: 2):", 1);
                const std::string now = settings();
                EXPECT_NE(now.find(" echo "), std::string::npos) << now;
            } else {
                // The login fails (nothing listens on port 1); the terminal is as it was.
                std::string after;
                ASSERT_TRUE(eventually(30, [&] { return !(after = readFile(dir_ + "/stty.txt")).empty(); })) << screen();
                EXPECT_NE((" " + after).find(" echo "), std::string::npos) << after;
                EXPECT_NE(readFile(dir_ + "/exit.txt"), "0\n");
            }
            EXPECT_EQ(screen().find("Typed4fterFg"), std::string::npos) << screen();
        }
    } catch (const StepFailed &) {
    }
}

TEST_F(ConfigSession, TheFirstPromptComesFromTheLanguagesFolder) {
    for (const char *folder : {"en", "de", "zh_CN", "zh_TW", "pt", "pt_BR"}) {
        mkdir((dir_ + "/config/" + folder).c_str(), 0700);
        std::string text = readFile(dir_ + "/config/xc_dd.properties");
        size_t at = text.find("YRR1005I=");
        text.insert(at + 9, std::string("[") + folder + "] ");
        writeFile(dir_ + "/config/" + folder + "/xc_dd.properties", text);
    }
    struct Case {
        const char *lang, *marker;
    } cases[] = {
        {"en_US.UTF-8", "[en] Edit"}, {"de_DE", "[de] Edit"},       {"zh_HK", "[zh_CN] Edit"},
        {"zh_TW", "[zh_TW] Edit"},    {"pt_PT", "[pt] Edit"},       {"pt_BR", "[pt_BR] Edit"},
        {"fr_FR.UTF-8", "\nEdit 'Test Agent'"},
    };
    // Declining the first question stores the configuration read back unchanged.
    writeFile(cfg_, "instance=inst1[\nsection=AGENT[{HOST=kept}]\n]\n");
    for (const Case &c : cases) {
        Result r = fromFile("2\n", {{"LANG", c.lang}, {"LC_ALL", c.lang}});
        EXPECT_EQ(r.exit.status, 0) << c.lang << r.err;
        EXPECT_NE(("\n" + r.out).find(c.marker), std::string::npos) << c.lang << ": " << r.out;
    }
}

// The tool's console run without -i: the discovery program's results are listed, refused
// choices asked again, "3, 1" handed to the post-discovery program; "Q" leaves the list and
// the dialogue goes on either way.
TEST_F(ConfigSession, TheToolListsDiscoveredInstancesBeforeTheDialogue) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string bin = dir_ + "/lx8266/07/bin";
    run({"/bin/mkdir", "-p", bin, dir_ + "/bin"}, {}, 20);
    auto script = [&](const std::string &path, const std::string &body) {
        writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    };
    script(dir_ + "/bin/envdump", "printf 'lx8266 Product %s\\n' \"$2\"\n");
    script(bin + "/disc", "d=\"${0%/*}\"\nprintf 'alpha\\r\\nbeta\\n\\ngamma\\n' > \"$d/disc.rsp\"\n");
    script(bin + "/post", "d=\"${0%/*}\"\n/bin/cp \"$d/post.rsp\" \"$d/post.given\"\n");
    std::string desc = dir_ + "/config/disc_agent.xml";
    writeFile(desc, "<agent><id>07</id><productName msgKey='AB_NAME'>P</productName>"
                    "<section name='S'><property name='V' type='string' defaultValue='v0'><label>Value</label>"
                    "</property></section><plugins>"
                    "<plugin id='d' ptype='instdiscovery'><invocation><program name='disc'/></invocation>"
                    "<rspfile name='disc.rsp'/></plugin>"
                    "<plugin id='p' ptype='postinstdiscovery'><invocation><program name='post'/></invocation>"
                    "<rspfile name='post.rsp'/></plugin></plugins></agent>");
    command_ = {binDir() + "/xmlconfigtool", "-p", "07", "-c", desc, "-a", "lx8266"};
    try {
        startInTmux();
        waitFor(" [1]  alpha", 1);
        const std::string prompt = "Enter the number of your choice:";
        answer(prompt, "0");
        waitFor("Invalid input: 0", 1);
        answer(prompt, "4", 2);
        waitFor("Invalid input: 4", 1);
        answer(prompt, "word", 3);
        waitFor("Invalid input: word", 1);
        answer(prompt, "", 4);
        answer(prompt, "3, 1", 5);
        answer("Edit 'Test Agent' settings? [1=Yes, 2=No]  (default is: 1):", "");
        answer("Value (default is: v0):", "v1");
        EXPECT_EQ(exitCode(), 0) << screen();
        std::string s = screen();
        EXPECT_NE(s.find(" [1]  alpha\n [2]  beta\n [3]  gamma\n"), std::string::npos) << s;
        EXPECT_EQ(occurrences(s, "Invalid input:"), 4u) << s;
        EXPECT_EQ(readFile(bin + "/post.given"), "gamma\nalpha\n");
        EXPECT_NE(readFile(dir_ + "/config/" + shortHost() + "_07.cfg").find("{V=v1}"), std::string::npos);

        // Q leaves the list; the dialogue goes on.
        run({kTmux, "-S", socket_, "kill-server"}, {}, 10);
        unlink((dir_ + "/exit.txt").c_str());
        unlink((bin + "/post.given").c_str());
        startInTmux();
        answer(prompt, "Q");
        answer("Edit 'Test Agent' settings? [1=Yes, 2=No]  (default is: 1):", "2");
        EXPECT_EQ(exitCode(), 0) << screen();
        EXPECT_TRUE(readFile(bin + "/post.given").empty());
    } catch (const StepFailed &) {
    }
}

// A silent run of the tool from a response file (sections, an instance of the repeatable
// section, a typed password and the description's invisible one, CRLF lines) writes the
// file the agent loads: both passwords stored encrypted, shown in clear to its commands.
TEST_F(ConfigSession, ASilentRunWritesWhatTheAgentReads) {
    std::string rsp = dir_ + "/silent.rsp";
    writeFile(rsp, "[AGENT]\r\nPORT=2100\r\nPASS=Silent pw\r\nMODE=fast\r\n[DB]\r\nDBHOST.db7=dbseven\r\n");
    Result r = run({binDir() + "/xmlconfigtool", "-p", "07", "-c", description_, "-i", "inst1", "-s", rsp}, env(), 30);
    ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
    std::string file = readFile(cfg_);
    EXPECT_EQ(file.find("Silent pw"), std::string::npos) << file;
    EXPECT_EQ(file.find("hidden secret"), std::string::npos) << file;
    EXPECT_EQ(stored("PASS").rfind("{AES256:keyfile:a}", 0), 0u) << stored("PASS");
    EXPECT_EQ(stored("HIDDEN_PW").rfind("{AES256:keyfile:a}", 0), 0u) << stored("HIDDEN_PW");
    EXPECT_NE(file.find("section=DB:db7[{DBHOST=dbseven}"), std::string::npos) << file;
    std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_EQ(trace.find("Silent pw"), std::string::npos);
    EXPECT_EQ(trace.find("hidden secret"), std::string::npos);

    TestAgent agent(dir_, "inst1", sourceDir() + "/examples/agent.xml", {{"CRY_KEY_FILE", dir_ + "/key.hex"}});
    ASSERT_TRUE(agentAnswers(agent.control(), 60))
        << agent.process().err();
    EXPECT_EQ(agent.ctl({"action", "printenv PORT"}).out, "0\t\n2100\n");
    EXPECT_EQ(agent.ctl({"action", "printenv PASS"}).out, "0\t\nSilent pw\n");
    EXPECT_EQ(agent.ctl({"action", "printenv HIDDEN_PW"}).out, "0\t\nhidden secret\n");
    EXPECT_TRUE(agent.stop().exited);
}

// The environment file keeps every line the tool does not own as it stood, in any locale: a
// Latin-1 byte is not replaced by U+FFFD, a NUL does not cut the line.
TEST_F(ConfigSession, ASilentRunKeepsTheEnvironmentFilesOtherLinesByteForByte) {
    const std::string envFile = dir_ + "/agent.env";
    const std::string foreign = std::string("LATIN=\xe9\nNUL=a") + '\0' + "b\n# \xff comment\n";
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        writeFile(envFile, foreign + "PORT=1\n");
        std::string rsp = dir_ + "/silent.rsp";
        writeFile(rsp, "[AGENT]\nPORT=2100\nPASS=pw\nMODE=fast\n");
        auto environment = env();
        environment["LC_ALL"] = locale;
        Result r = run({binDir() + "/xmlconfigtool", "-p", "07", "-c", description_, "-i", "inst1", "-s", rsp, "-e",
                        envFile},
                       environment, 30);
        ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
        const std::string written = readFile(envFile);
        EXPECT_EQ(written.substr(0, foreign.size() + 10), foreign + "PORT=2100\n") << written;
        unlink(cfg_.c_str());
    }
}

// A kill -9 at any moment of the environment file's replacement leaves the file under its name,
// old or new, never only its ".bak" and ".new" companions.  strace holds each rename 1.5 s after
// it is done; the tool is killed once the backup name appears.
TEST_F(ConfigSession, AKillWhileTheEnvironmentFileIsReplacedLeavesOneWhole) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const std::string envFile = dir_ + "/agent.env";
    writeFile(envFile, "KEEP=me\nPORT=1\n");
    std::string rsp = dir_ + "/silent.rsp";
    writeFile(rsp, "[AGENT]\nPORT=2100\nPASS=pw\nMODE=fast\n");
    Process tool({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2,link,linkat",
                  "-e", "inject=rename,renameat,renameat2:delay_exit=1500000", binDir() + "/xmlconfigtool", "-p", "07",
                  "-c", description_, "-i", "inst1", "-s", rsp, "-e", envFile},
                 env(), dir_);
    const bool sawBackup = eventually(30, [&] { return access((envFile + ".bak").c_str(), F_OK) == 0; });
    // The tool is strace's child.
    const std::string children = readFile("/proc/" + std::to_string(tool.pid()) + "/task/" +
                                          std::to_string(tool.pid()) + "/children");
    const int toolPid = atoi(children.c_str());
    if (toolPid > 0) kill(toolPid, SIGKILL);
    tool.wait(30);
    ASSERT_TRUE(sawBackup) << "the tool never made its backup";
    ASSERT_GT(toolPid, 0) << children;
    ASSERT_EQ(access(envFile.c_str(), F_OK), 0) << "no environment file after the kill";
    const std::string left = readFile(envFile);
    // The old file, or the whole new one (the tool's other properties after PORT).
    EXPECT_TRUE(left == "KEEP=me\nPORT=1\n" || (left.rfind("KEEP=me\nPORT=2100\n", 0) == 0 && left.find("S6_VALUE=s6\n") != std::string::npos))
        << left;
}

} // namespace
