// Reading the plug-ins' command lines: option names in any case, an option's value the next
// argument (a value that equals an option name also counts as that option).  Private to each
// plug-in.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace xfrplug {
namespace {

inline bool isOption(const char *arg, const char *shortName, const char *longName)
{
    return strcasecmp(arg, shortName) == 0 || strcasecmp(arg, longName) == 0;
}

// The value's copy for the life of the process; an option standing last is not given.
inline void takeValue(char *&value, bool &given, const char *next)
{
    if (next == nullptr) return;
    char *copy = strdup(next);
    if (copy == nullptr) return;
    std::free(value);
    value = copy;
    given = true;
}

// A hub list pointed at another hub: protocol (up to the first ':'), ":", the address, "[",
// the port (after the first '[' up to the last character, which closes it), "]".  False for a
// list of another form.
inline bool rewriteHubList(const char *list, const char *address, std::string &out)
{
    if (list == nullptr || address == nullptr || *address == '\0') return false;
    std::string text = list;
    size_t colon = text.find(':'), open = text.find('[');
    if (colon == std::string::npos || open == std::string::npos || open < colon || text.back() != ']') return false;
    std::string port = text.substr(open + 1, text.size() - open - 2);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    out = text.substr(0, colon) + ":" + address + "[" + port + "]";
    return true;
}

} // namespace
} // namespace xfrplug
