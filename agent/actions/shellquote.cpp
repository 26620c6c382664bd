/*
 * Turns values and paths into single shell words and tests names: quoteValue leaves plain text
 * bare and hands the rest to doubleQuoted, while quotePath relies on single quotes, inside which
 * the shell expands nothing.
 */
#include "shellquote.h"

#include <cctype>
#include <cstring>

namespace shellenv {

bool isShellIdentifier(const char *name) {
    if (name == nullptr || !(isalpha(static_cast<unsigned char>(*name)) || *name == '_')) return false;
    for (const char *p = name + 1; *p != '\0'; ++p)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return false;
    return true;
}

std::string quoteValue(const char *value, bool allowExpansion) {
    static const char safe[] = "_@%+=:,./-";
    const char *v = value != nullptr ? value : "";
    // A null or empty value is not bare, because an empty word would vanish from the command line;
    // it becomes "" instead.
    bool bare = *v != '\0';
    for (const char *p = v; *p != '\0' && bare; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr(safe, *p) == nullptr) bare = false;
    if (bare) return v;
    return doubleQuoted(v, allowExpansion);
}

std::string doubleQuoted(const char *value, bool allowExpansion) {
    const char *v = value != nullptr ? value : "";
    std::string out = "\"";
    for (const char *p = v; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\' || *p == '`' || (*p == '$' && !allowExpansion)) out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

std::string quotePath(const char *path) {
    std::string out = "'";
    for (const char *p = path; *p != '\0'; ++p) {
        // No escape works inside single quotes, so a quote closes the word, adds \' and reopens
        // it: it's becomes 'it'\''s'.
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    return out + "'";
}

} // namespace shellenv
