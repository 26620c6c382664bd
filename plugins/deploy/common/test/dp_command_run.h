// What the host-driven commands' tests share: the hub of the deployment seed started once per
// suite (its admin user logged in), a second login without the admin right, and a command run
// through qvxctl with its printed text, exit status and the statements the hub logged, with
// transaction ids, new group ids and cipher texts put in a form a golden table can hold.
#ifndef DP_COMMAND_RUN_H
#define DP_COMMAND_RUN_H

#include "dp_test_helper.h"
#include "ycxtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dptest {

struct CommandRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> statements; // as the hub read them, normalised
    std::vector<LoggedStatement> logged;  // as logged
};

inline std::string readFileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Transaction ids as {T}, random group ids as {UUID}, cipher texts (in a stream: escaped) as {KEY}.
inline std::string normaliseRun(std::string text) {
    static const std::regex transaction("transaction [0-9]+");
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex cipher(R"(\\\{AES256\\:keyfile\\:a\\\}[A-Za-z0-9+/\\=]+)");
    text = std::regex_replace(text, transaction, "transaction {T}");
    text = std::regex_replace(text, uuid, "{UUID}");
    return std::regex_replace(text, cipher, "{KEY}");
}

class CommandHub {
public:
    explicit CommandHub(const std::string &extraSeed = "") {
        std::string seed = readFileText(DP_DEPLOY_SEED) + extraSeed;
        hub_ = std::make_unique<SqlHub>(seed);
        if (!hub_->ok()) return;
        adminHome_ = std::getenv("QVXCTL_HOME") ? std::getenv("QVXCTL_HOME") : "";
        std::ofstream(keys_.path() + "/key") << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
    }
    bool ok() const { return hub_ && hub_->ok(); }
    std::string error() const { return hub_ ? hub_->error() : "no hub"; }
    SqlHub &hub() { return *hub_; }
    std::string keyFile() const { return keys_.path() + "/key"; }
    const std::string &adminHome() const { return adminHome_; }
    // The home of a user without the admin right, added and logged in at the first call.
    const std::string &plainHome() {
        if (!plainOk_) {
            std::string add = "QVXHUB_SCRYPT_LOG2N=10 " + std::string(DP_QVXHUB) + " user add --home '" + hub_->home() + "' plain --rights transfer >/dev/null";
            FILE *p = popen(add.c_str(), "w");
            if (p) {
                std::fputs("plain-secret\n", p);
                pclose(p);
            }
            std::string url = std::string(hub_->params()->urlPrefix) + hub_->params()->hostName + ":" + hub_->params()->port;
            ycxtest::Ran login = ycxtest::qvxctl({"login", "-s", url, "-u", "plain"}, {{"QVXCTL_HOME", plainHome_.path()}},
                                                 "plain-secret\n");
            plainOk_ = login.status == 0;
            EXPECT_TRUE(plainOk_) << login.out << login.err;
        }
        return plainHome_.path();
    }
    const std::string &noLoginHome() const { return emptyHome_.path(); }

    // The command through qvxctl: env entries replace the run's (QVXCTL_HOME the admin's).
    CommandRun run(const std::vector<std::string> &args, const std::string &input = "",
                   const std::map<std::string, std::string> &env = {}) {
        hub_->clearStatements();
        std::map<std::string, std::string> e{{"QVXCTL_HOME", adminHome_},
                                             {"QVXCTL_PLUGIN_DIR", DP_PLUGIN_DIR},
                                             {"QVXCTL_MSG_DIR", DP_CATALOGUE_DIR},
                                             {"LC_ALL", "C.UTF-8"},
                                             {"CRY_KEY_FILE", keyFile()}};
        // Under ASan: leaks on, and a text freed by the wrong call is an error.
        if (const char *asan = std::getenv("ASAN_OPTIONS"))
            e["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=1:alloc_dealloc_mismatch=1";
        for (const auto &[k, v] : env) e[k] = v;
        std::vector<std::string> argv = args;
        std::string wrapper = std::getenv("DP_RUN_WRAPPER") ? std::getenv("DP_RUN_WRAPPER") : "";
        ycxtest::Ran r;
        if (wrapper.empty()) {
            r = ycxtest::qvxctl(argv, e, input, 60);
        } else {
            // valgrind or the like around qvxctl: a shell runs it with the environment given.
            std::string cmd = wrapper + " '" + std::string(YCX_QVXCTL) + "'";
            for (const std::string &a : argv) {
                std::string q;
                for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
                cmd += " '" + q + "'";
            }
            r = runWrapped(cmd, e, input);
        }
        CommandRun out;
        out.status = r.status;
        out.out = normaliseRun(r.out);
        out.err = r.err;
        out.logged = hub_->logged();
        for (const LoggedStatement &s : out.logged) out.statements.push_back(normaliseRun(s.received));
        return out;
    }

private:
    static ycxtest::Ran runWrapped(const std::string &cmd, const std::map<std::string, std::string> &env,
                                   const std::string &input) {
        ycxtest::Ran ran;
        TempDir dir("wrapped");
        std::string script;
        for (const auto &[k, v] : env) {
            std::string q;
            for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            script += "export " + k + "='" + q + "'\n";
        }
        script += cmd + " < '" + dir.path() + "/in' > '" + dir.path() + "/out' 2> '" + dir.path() + "/err'\n";
        std::ofstream(dir.path() + "/in", std::ios::binary) << input;
        std::ofstream(dir.path() + "/run.sh", std::ios::binary) << script;
        int rc = std::system(("sh '" + dir.path() + "/run.sh'").c_str());
        ran.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        ran.out = readFileText(dir.path() + "/out");
        ran.err = readFileText(dir.path() + "/err");
        return ran;
    }

    std::unique_ptr<SqlHub> hub_;
    std::string adminHome_;
    TempDir plainHome_{"plain"}, emptyHome_{"nologin"}, keys_{"keys"};
    bool plainOk_ = false;
};

// A golden case of a command.
struct GoldenCase {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int status;
    std::vector<std::string> statements;
    std::map<std::string, std::string> env = {};
};

inline std::string joinLines(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += "  \"" + s + "\"\n";
    return out;
}

// A C++ literal of a text (for writing golden tables).
inline std::string cppLiteral(const std::string &s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') out += std::string("\\") + static_cast<char>(ch);
        else if (ch == '\n') out += "\\n";
        else out += static_cast<char>(ch);
    }
    return out + "\"";
}

inline void expectGolden(CommandHub &hub, const GoldenCase &c) {
    CommandRun r = hub.run(c.args, c.input, c.env);
    if (const char *dump = std::getenv("DP_GOLDEN_DUMP")) {
        std::ofstream f(dump, std::ios::app);
        f << "// " << c.name << "\n" << cppLiteral(r.out) << ", " << r.status << ",\n{";
        for (const std::string &st : r.statements) f << cppLiteral(st) << ",\n ";
        f << "}},\n";
    }
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.statements, c.statements) << c.name << "\n" << joinLines(r.statements);
}

// Decrypts a cipher text of the crypto service with python3-cryptography (AES-GCM, the key
// file's key): the plain text, or "error: ...".
inline std::string pythonDecrypt(const std::string &keyFile, const std::string &cipher) {
    TempDir dir("decrypt");
    std::ofstream(dir.path() + "/in", std::ios::binary) << cipher;
    std::string cmd = std::string("python3 '") + PROJECT_SOURCE_DIR + "/tests/data/aes_keyfile_oracle.py' decrypt '" +
                      keyFile + "' '" + dir.path() + "/in' '" + dir.path() + "/out' 2>'" + dir.path() + "/err'";
    if (std::system(cmd.c_str()) != 0) return "error: " + readFileText(dir.path() + "/err");
    return readFileText(dir.path() + "/out");
}

} // namespace dptest

#endif
