// The trace properties assigndiag and showdiag accept.  Private to each of the two plug-ins.
#pragma once

#include <cctype>
#include <cstring>

namespace xfrplug {
namespace {

const char *const TracePropertyList[] = {"YWN_TRC1",  "YRP_DEBUG", "YDX_DEBUG", "YHT_DEBUG",
                                         "YJT_DEBUG", "YFM_DEBUG", "YUW_DEBUG", "QVX_DEBUG"};

// True for one of the accepted names in any case (at most the first 32 characters count).
inline bool validateTraceProperty(const char *property)
{
    if (property == nullptr || *property == '\0') return false;
    size_t n = strnlen(property, 32);
    if (n != 8 && n != 9) return false;
    char upper[10] = {};
    for (size_t i = 0; i < n; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(property[i])));
    for (const char *name : TracePropertyList)
        if (std::strlen(name) == n && std::strcmp(name, upper) == 0) return true;
    return false;
}

} // namespace
} // namespace xfrplug
