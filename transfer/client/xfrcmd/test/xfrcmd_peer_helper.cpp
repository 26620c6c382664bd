// The request library's tests: the Python peer, the hub world and the blocks.
#include "xfrcmd_peer_helper.h"
#include "test_ports.h"

#include "testca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace xfrcmdtest {

namespace {

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The string value of key in one line of json.dumps output; found false when absent.
std::string jsonField(const std::string &line, const std::string &key, bool *found)
{
    // Relies on the space that json.dumps puts after the colon. Text inside a value cannot match,
    // because its quotes are preceded by backslashes there.
    std::string head = "\"" + key + "\": ";
    size_t at = line.find(head);
    *found = at != std::string::npos;
    if (!*found) return "";
    at += head.size();
    // Booleans come back as the words true and false, and null as an empty string with found still
    // set.
    if (line.compare(at, 4, "true") == 0) return "true";
    if (line.compare(at, 5, "false") == 0) return "false";
    if (line.compare(at, 4, "null") == 0) return "";
    std::string out;
    // Starts behind the opening quote. An escaped quote is consumed together with its backslash,
    // so the loop stops only at the real end of the string.
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        char e = line[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
            // The four hex digits are turned into UTF-8: 00e9 gives the bytes C3 A9. Adding 4
            // leaves i on the last digit, and the loop's own step moves past it.
            unsigned c = static_cast<unsigned>(std::stoul(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
            break;
        }
        default: out += e; break;
        }
    }
    return out;
}

} // namespace

// Keeps rows and columns in the order given. An empty list yields {"rows": []}, an answer without
// rows, which is not the same as a fault.
std::string rowsAnswer(const std::vector<Row> &rows)
{
    std::string out = "{\"rows\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        out += r ? ", {" : "{";
        for (size_t c = 0; c < rows[r].size(); ++c)
            out += (c ? ", " : "") + jsonString(rows[r][c].first) + ": " + jsonString(rows[r][c].second);
        out += "}";
    }
    return out + "]}";
}

std::string faultAnswer(const std::string &reason)
{
    return "{\"fault\": " + jsonString(reason) + "}";
}

std::string rawAnswer(const std::string &text, int status)
{
    return "{\"raw\": " + jsonString(text) + ", \"status\": " + std::to_string(status) + "}";
}

// mkdtemp() writes the final name into its argument, hence the writable, null-terminated copy. An
// empty string means that no directory was made.
std::string tempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/xfrcmd-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    return buf.data();
}

void writeText(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on, for instance to rename it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {
// Lets blockUrl() see whether the peer exists without starting it, which a call of get() would do.
HubPeer *g_peer = nullptr;
}

// The peer starts on the first call and is shared by the tests of the process; its destructor runs
// at exit.
HubPeer &HubPeer::get()
{
    static HubPeer peer;
    g_peer = &peer;
    return peer;
}

// Blocks built before the peer is started get an address that nobody serves. The closed address is
// static because the block keeps only the pointer.
const char *HubPeer::blockUrl()
{
    static const std::string closed = closedUrl();
    return g_peer ? g_peer->url().c_str() : closed.c_str();
}

// Creates a CA and a certificate for localhost, points the client at that CA through YSS_CA_FILE
// and starts the Python peer with one pipe to its input and one from its output. The early returns
// leave the peer unstarted.
HubPeer::HubPeer()
{
    dir_ = tempDir();
    mkdir((dir_ + "/ca").c_str(), 0700);
    auto *ca = new testca::Ca("Xfrcmd Test CA", dir_ + "/ca");
    ca_ = ca;
    if (!ca->ok()) return;
    testca::Issued hub = ca->issue("hub", {"DNS:localhost", "IP:127.0.0.1"}, "hub");
    setenv("YSS_CA_FILE", ca->caFile().c_str(), 1);
    table_ = dir_ + "/table.json";
    writeText(table_, "{}");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::string script = std::string(PROJECT_SOURCE_DIR) + "/platform/yss/test/soap_peer.py";
        execlp("python3", "python3", script.c_str(), hub.cert.c_str(), hub.key.c_str(), table_.c_str(),
               static_cast<char *>(nullptr));
        // Reached only if the interpreter could not be started. _exit() ends the child without
        // running the exit handlers and static destructors copied from the parent.
        _exit(127);
    }
    close(in[0]);
    // The parent must give up its copy of the write end. Otherwise the read below would wait
    // forever if the child ended without printing its line.
    close(out[1]);
    input_ = in[1];
    FILE *f = fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the peer reports the port it listens on, so the URL is built after the port is
    // known.
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "READY %d", &port_);
    if (f) fclose(f);
    url_ = "https://127.0.0.1:" + std::to_string(port_) + "///hbx/soap";
}

HubPeer::~HubPeer()
{
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
        // The peer is stopped and waited for before its directory is deleted, so it no longer uses
        // the files and leaves no zombie process.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    delete static_cast<testca::Ca *>(ca_);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string HubPeer::closedUrl()
{
    return "https://127.0.0.1:" + std::to_string(testports::closedPort()) + "///hbx/soap";
}

// The table is written beside the old one and renamed over it, so the peer cannot read a
// half-written file. Answers are inserted without quoting because they are already JSON. Removing
// the log starts a new count of requests.
void HubPeer::answer(const std::map<std::string, std::string> &table)
{
    std::string out = "{";
    for (const auto &[sql, answer] : table) out += (out.size() > 1 ? ", " : "") + jsonString(sql) + ": " + answer;
    writeText(table_ + ".tmp", out + "}");
    std::rename((table_ + ".tmp").c_str(), table_.c_str());
    std::remove((table_ + ".log").c_str());
}

// Reads one logged request per line, in the order of the log. Without a log file the result is
// empty, which is how tests see that nothing was sent.
std::vector<Received> HubPeer::received() const
{
    std::vector<Received> out;
    std::ifstream in(table_ + ".log");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        Received r;
        r.userid = jsonField(line, "userid", &found);
        r.password = jsonField(line, "password", &found);
        r.table = jsonField(line, "table", &found);
        r.sql = jsonField(line, "sql", &found);
        r.wrapped = jsonField(line, "wrapped", &found) == "true";
        r.cdata = jsonField(line, "cdata", &found) == "true";
        out.push_back(r);
    }
    return out;
}

// Builds a string of 43 characters, with '8' at index 8 for a server, a digit at index 37 that
// adds 1 for transfer and 2 for remote command, and '2' at index 42 for standard. An agent with
// all three features has '3' at index 37 and '0' at index 8.
std::string affinity(bool server, bool transfer, bool remote, bool standard)
{
    std::string a(43, '0');
    if (server) a[8] = '8';
    a[37] = static_cast<char>('0' + (transfer ? 1 : 0) + (remote ? 2 : 0));
    if (standard) a[42] = '2';
    return a;
}

namespace {
std::string lit(const std::string &v)
{
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
} // namespace

std::string hubSql() { return "SELECT NODE, AFFINITIES FROM JQSRV.TNODELST WHERE NODELIST = '*HUB';"; }
std::string securitySql() { return "SELECT VALUE FROM JQSRV.TSYSVAR WHERE NAME = 'XFR_HUBREX_SECURE';"; }
// The statement is the key into the peer's table, so this text has to match the library's
// statement character for character. The other query builders follow the same rule.
std::string agentSql(const std::string &node)
{
    return "SELECT THRUNODE, AFFINITIES, VERSION, JQONLINE FROM JQSRV.INODESTS WHERE NODE = " + lit(node) + ";";
}
std::string nodeListSql(const std::string &thru)
{
    return "SELECT NODELIST FROM JQSRV.TNODELST WHERE NODE = " + lit(thru) + " AND NODETYPE = 'M';";
}
std::string thruSql(const std::string &node)
{
    return "SELECT THRUNODE, AFFINITIES FROM JQSRV.INODESTS WHERE NODE = " + lit(node) + ";";
}
std::string nodeStatusSql(const std::string &node)
{
    return "SELECT THRUNODE, NODETYPE, AFFINITIES, JQONLINE FROM JQSRV.INODESTS WHERE NODE = " + lit(node) + ";";
}

// The starting point in which hub, security switch, agent and node list pass every check. Tests
// overwrite single entries to bring about one failure at a time.
std::map<std::string, std::string> readyWorld(const std::string &agent)
{
    std::string agentAff = affinity(false, true, true, true);
    std::string hubAff = affinity(true, true, true, false);
    return {
        {hubSql(), rowsAnswer({{{"NODE", "HUB"}, {"AFFINITIES", hubAff}}})},
        {securitySql(), rowsAnswer({{{"VALUE", "Y"}}})},
        {agentSql(agent), rowsAnswer({{{"THRUNODE", "HUB"}, {"AFFINITIES", agentAff}, {"VERSION", "06.23.02"},
                                        {"JQONLINE", "Y"}}})},
        {nodeListSql("HUB"), rowsAnswer({{{"NODELIST", "*ALL_HBX"}}})},
        {nodeStatusSql(agent),
         rowsAnswer({{{"THRUNODE", "HUB"}, {"NODETYPE", "V"}, {"AFFINITIES", agentAff}, {"JQONLINE", "Y"}}})},
        {nodeStatusSql("HUB"),
         rowsAnswer({{{"THRUNODE", "HUB"}, {"NODETYPE", "M"}, {"AFFINITIES", hubAff}, {"JQONLINE", "Y"}}})},
    };
}

namespace {
// Only pointers are stored, so the MSN and the other strings must outlive the block. The length
// states which form the block has, and the library checks it against the request type.
void fillCommon(_xfr_requeststruct &c, uint16_t type, uint16_t length, const char *msn)
{
    c.requestType = type;
    c.version = 1;
    c.length = length;
    c.soapURL = HubPeer::blockUrl();
    c.MSN = msn;
    c.userID = "alice";
    c.password = "alice-pw";
}
} // namespace

// The block is zeroed first, so optional pointers are null, options are 0 and results start empty.
// The other two builders do the same for their forms.
_xfr_requeststructtransfer transferBlock(uint16_t type, const char *msn, const char *source, const char *target)
{
    _xfr_requeststructtransfer b;
    std::memset(&b, 0, sizeof b);
    fillCommon(b.common, type, XFR_CCB_TRANSFER_LENGTH, msn);
    b.sourceFile = source;
    b.targetFile = target;
    return b;
}

_xfr_requeststructexec execBlock(uint16_t type, const char *msn, const char *command)
{
    _xfr_requeststructexec b;
    std::memset(&b, 0, sizeof b);
    fillCommon(b.common, type, XFR_CCB_EXEC_LENGTH, msn);
    b.command = command;
    return b;
}

_xfr_requestTRC1trace traceBlock(uint16_t type, const char *msn, const char *var, const char *value)
{
    _xfr_requestTRC1trace b;
    std::memset(&b, 0, sizeof b);
    fillCommon(b.common, type, XFR_CCB_TRACE_LENGTH, msn);
    b.varName = var;
    b.newValue = value;
    return b;
}

} // namespace xfrcmdtest
