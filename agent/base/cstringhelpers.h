// Helpers for C strings that may be null, shared by the agent's folders.
#ifndef AGENT_BASE_CSTRINGHELPERS_H
#define AGENT_BASE_CSTRINGHELPERS_H

#include <cstring>
#include <string>

// The text, or "" for null.
inline const char *orEmpty(const char *text) { return text != nullptr ? text : ""; }

// The text as a string, empty for null.
inline std::string textOf(const char *text) { return text != nullptr ? text : ""; }

// Whether the text is neither null nor empty.
inline bool hasText(const char *text) { return text != nullptr && *text != '\0'; }

// Whether both texts are present and equal.
inline bool sameText(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// A malloc'd copy of the text (released with free), or null for null.
inline char *copyOrNull(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

// The text, or "(null)" for null: how printf shows a null string, for trace lines.
inline const char *orNullInParens(const char *text) { return text != nullptr ? text : "(null)"; }

// The text, or "NULL" for null: how the configuration and filter traces show a missing text.
inline const char *orNullInCaps(const char *text) { return text != nullptr ? text : "NULL"; }

#endif
