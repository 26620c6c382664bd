// The hub's dialect rewriter on any text: a statement it takes comes out with no string
// literal left in its SQL, one bound value per parameter, "&ZTBUSER" marked as the user, and
// each secret literal masked.
#include "hub_sql.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    hub::RewrittenSql out;
    std::string reason;
    if (!hub::rewriteStatement(in, out, reason)) {
        if (reason.empty()) std::abort();
        return 0;
    }
    // No quote is left: every literal, in either quote, is a bound value.
    if (out.sql.find('"') != std::string::npos || out.sql.find('\'') != std::string::npos) std::abort();
    size_t marks = 0;
    for (char c : out.sql) marks += c == '?';
    if (marks != out.values.size()) std::abort();
    for (const hub::SqlValue &v : out.values)
        if (v.user != (v.text == "&ZTBUSER")) std::abort();
    size_t secrets = 0, masks = 0;
    for (const hub::SqlValue &v : out.values) secrets += v.secret;
    for (size_t at = out.masked.find("'****'"); at != std::string::npos; at = out.masked.find("'****'", at + 1)) ++masks;
    if (masks < secrets) std::abort();
    return 0;
}
