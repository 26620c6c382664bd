// xfrcli: the transfer clients' exported functions from the command line, bound to the hub by
// the environment (hub.env's settings); prints one JSON object with the status and outputs.
//
//   xfrcli [--login USER] fetch NODE REMOTE LOCAL [--options N] [--user U] [--runas U] [--runas-password P]
//   xfrcli [--login USER] push NODE REMOTE LOCAL [same options]
//   xfrcli valid PATH [--overwrite N]
//   xfrcli [--login USER] (fetch4|push4) NODE THRU REMOTE LOCAL [same options]   (THRU "-": none)
//   xfrcli [--login USER] assign MSN VAR (VALUE|-) [--user U] [--desc D] [--thru T] [--options N]
//   xfrcli [--login USER] show MSN VAR [--user U] [--thru T]
//
// With --login the hub user's password is the first line of standard input.  --repeat N runs
// the command N times in the process (the last status printed); "lookups" counts the broker
// look-ups of the hub binding, "invalid" tells whether the cached binding is invalidated.
#include "xfr_bind.h"
#include "xfr_client.h"
#include "xfrclient.h"
#include "yrp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string jsonOf(const char *p)
{
    std::string out = "\"";
    for (; *p; ++p) {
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
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
            opts[argv[i] + 2] = argv[i + 1];
            ++i;
        } else {
            words.push_back(argv[i]);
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
    if (words.empty()) {
        std::fprintf(stderr, "usage: xfrcli [--login USER] (fetch|push) NODE REMOTE LOCAL [--options N] ... | valid PATH\n");
        return 2;
    }
    unsigned long options = opt("options") ? std::strtoul(opt("options"), nullptr, 0) : 0;
    static char remoteOut[4097], localOut[4097];
    uint32_t st = 0;
    int repeat = opt("repeat") ? std::atoi(opt("repeat")) : 1;
    for (int round = 0; round < repeat; ++round) {
        if ((words[0] == "fetch" || words[0] == "push") && words.size() == 4) {
            const char *node = words[1].c_str(), *remote = words[2].c_str(), *local = words[3].c_str();
            if (words[0] == "fetch")
                st = FetchFileV3(node, remote, local, options, opt("user"), opt("runas"), opt("runas-password"),
                                 remoteOut, localOut);
            else
                st = PushFileV3(node, remote, local, options, opt("user"), opt("runas"), opt("runas-password"),
                                localOut, remoteOut);
        } else if ((words[0] == "fetch4" || words[0] == "push4") && words.size() == 5) {
            const char *node = words[1].c_str(), *thru = words[2] == "-" ? nullptr : words[2].c_str();
            const char *remote = words[3].c_str(), *local = words[4].c_str();
            if (words[0] == "fetch4")
                st = FetchFileV4(node, thru, remote, local, static_cast<uint32_t>(options), opt("user"), opt("runas"),
                                 opt("runas-password"), remoteOut, localOut);
            else
                st = PushFileV4(node, thru, remote, local, static_cast<uint32_t>(options), opt("user"), opt("runas"),
                                opt("runas-password"), localOut, remoteOut);
        } else if (words[0] == "assign" && words.size() == 4) {
            st = AssignDiagRequest(opt("user"), static_cast<uint32_t>(options), words[2].c_str(),
                                   words[3] == "-" ? nullptr : words[3].c_str(), opt("desc"), words[1].c_str(),
                                   opt("thru"), nullptr);
        } else if (words[0] == "show" && words.size() == 3) {
            st = ShowDiagRequest(opt("user"), static_cast<uint32_t>(options), words[2].c_str(), localOut,
                                 words[1].c_str(), opt("thru"));
        } else if (words[0] == "valid" && words.size() == 2) {
            st = LocalFileValidV3(words[1].c_str(), localOut, opt("user"),
                                  opt("overwrite") ? std::atoi(opt("overwrite")) : 0);
        } else {
            std::fprintf(stderr, "xfrcli: unknown command\n");
            return 2;
        }
    }
    std::printf("{\"status\":%u,\"resolved_remote\":%s,\"resolved_local\":%s,\"lookups\":%u,\"invalid\":%d}\n", st,
                jsonOf(remoteOut).c_str(), jsonOf(localOut).c_str(), xfr_bind_lookups(),
                (xfr_bind_block()->flags & XFR_BCA_INVALID) != 0 ? 1 : 0);
    return 0;
}
