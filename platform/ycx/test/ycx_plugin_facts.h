// Checks the plug-in tests share: a command's output, and a shared object's SONAME and the
// dynamic symbols it defines, as readelf shows them.
#pragma once

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace ycxtest {

// What a command run by the shell prints on its standard output.
inline std::string commandOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// A shared object as readelf shows it: its SONAME and the names of the dynamic symbols it
// defines for others (global or weak, not undefined, not sections), with readelf's listing.
struct SharedObjectFacts {
    std::string soname;
    std::vector<std::string> defined;
    std::string symbols;
};

inline SharedObjectFacts sharedObjectFacts(const std::string &file) {
    SharedObjectFacts facts;
    const std::string quoted = "'" + file + "'";
    const std::string dynamic = commandOutput("readelf -d -W " + quoted);
    const std::string label = "Library soname: [";
    size_t at = dynamic.find(label);
    if (at != std::string::npos) {
        at += label.size();
        facts.soname = dynamic.substr(at, dynamic.find(']', at) - at);
    }
    facts.symbols = commandOutput("readelf --dyn-syms -W " + quoted);
    std::istringstream lines(facts.symbols);
    for (std::string line; std::getline(lines, line);) {
        // "N: VALUE SIZE TYPE BIND VIS NDX NAME [(VERSION)]"
        std::istringstream fields(line);
        std::vector<std::string> t;
        for (std::string w; fields >> w;) t.push_back(w);
        if (t.size() < 8 || t[0].size() < 2 || t[0].back() != ':' || !std::isdigit(static_cast<unsigned char>(t[0][0])))
            continue;
        if (t.back().front() == '(') t.pop_back();
        if (t[6] == "UND" || t[3] == "SECTION" || (t[4] != "GLOBAL" && t[4] != "WEAK")) continue;
        facts.defined.push_back(t.back());
    }
    return facts;
}

} // namespace ycxtest
