// xfrcmdcli: one XFR_Request from the command line, the block filled from the options, bound
// to the hub by the environment (hub.env's settings); prints one JSON object with the result
// and the block's outputs.
//
//   xfrcmdcli [--login USER] (fetch|push|exec|action|set|list) --url URL --msn NODE --user U
//             [--password P] [--source S] [--target T] [--options N] [--command C] [--timeout N]
//             [--var V] [--value V] [--thru T]
//
// With --login the hub user's password for the transfer runtime is the first line of
// standard input.
#include "xfrcmd.h"
#include "yrp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace {

std::string jsonOf(const char *p)
{
    std::string out = "\"";
    for (; p && *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: xfrcmdcli [--login USER] (fetch|push|exec|action|set|list) --url URL ...\n");
        return 2;
    }
    std::string op;
    std::map<std::string, std::string> opts;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
            opts[argv[i] + 2] = argv[i + 1];
            ++i;
        } else {
            op = argv[i];
        }
    }
    auto opt = [&](const std::string &n) -> const char * {
        auto it = opts.find(n);
        return it == opts.end() ? nullptr : it->second.c_str();
    };
    if (opt("login")) {
        std::string pw;
        std::getline(std::cin, pw);
        uint32_t st = 0;
        YRP_SetProcessLogin(opt("login"), pw.c_str(), &st);
        std::fill(pw.begin(), pw.end(), '\0');
    }
    static _xfr_requeststructtransfer t;
    static _xfr_requeststructexec e;
    static _xfr_requestTRC1trace r;
    _xfr_requeststruct *c;
    if (op == "fetch" || op == "push") {
        t.common.requestType = op == "fetch" ? XFR_REQ_FETCH : XFR_REQ_PUSH;
        t.common.length = XFR_CCB_TRANSFER_LENGTH;
        t.sourceFile = opt("source");
        t.targetFile = opt("target");
        c = &t.common;
    } else if (op == "exec" || op == "action") {
        e.common.requestType = op == "exec" ? XFR_REQ_EXECUTE : XFR_REQ_ACTION;
        e.common.length = XFR_CCB_EXEC_LENGTH;
        e.sourceFile = opt("source");
        e.targetFile = opt("target");
        e.command = opt("command");
        e.timeout = static_cast<int16_t>(opt("timeout") ? std::atoi(opt("timeout")) : 0);
        c = &e.common;
    } else if (op == "set" || op == "list") {
        r.common.requestType = op == "set" ? XFR_REQ_SET_TRACE : XFR_REQ_LIST_TRACE;
        r.common.length = XFR_CCB_TRACE_LENGTH;
        r.varName = opt("var");
        r.newValue = opt("value");
        r.thruNode = opt("thru");
        c = &r.common;
    } else {
        std::fprintf(stderr, "xfrcmdcli: unknown request %s\n", op.c_str());
        return 2;
    }
    c->version = 1;
    c->options = opt("options") ? static_cast<uint32_t>(std::strtoul(opt("options"), nullptr, 0)) : 0;
    c->soapURL = opt("url");
    c->MSN = opt("msn");
    c->userID = opt("user");
    c->password = opt("password");
    uint32_t rc = XFR_Request(c);
    std::printf("{\"rc\":%u,\"thru\":%s", rc, jsonOf(c->resolvedThruNode).c_str());
    if (c == &t.common)
        std::printf(",\"resolved_source\":%s,\"resolved_target\":%s", jsonOf(t.resolvedSourceFile).c_str(),
                    jsonOf(t.resolvedTargetFile).c_str());
    if (c == &e.common)
        std::printf(",\"sql1_status\":%d,\"command_status\":%d,\"performed\":%d,\"action_status\":%d,"
                    "\"resolved_source\":%s,\"resolved_target\":%s",
                    e.SQL1_status, e.commandStatus, e.executePerformed, e.executeActionStatus,
                    jsonOf(e.resolvedSourceFile).c_str(), jsonOf(e.resolvedTargetFile).c_str());
    if (c == &r.common) std::printf(",\"value\":%s", jsonOf(r.currValue).c_str());
    std::printf("}\n");
    return 0;
}
