/*
 * Takes tokens off the front of a shrinking private copy of the text. A call finds where the token
 * ends, copies it to token_ and shortens remaining_ past the delimiter; when no delimiter is
 * found, takeRest hands out what is left and empties remaining_. The next overloads can be mixed
 * on one text, since they share remaining_.
 */
#include "stringtokenizer.h"

#include <string.h>

StringTokenizer::StringTokenizer(const char *text, const char *delimiters, bool anyCharacter)
    : delimiters_(delimiters), remaining_(text), anyCharacter_(anyCharacter) {}

StringTokenizer::~StringTokenizer() = default;

// The token is the first position bytes; the rest starts after the delimiter.
const char *StringTokenizer::cut(int position, int delimiterLength) {
    // The token must be saved first, as the next line overwrites the text it is read from.
    token_.copy(remaining_.c_str(), position);
    remaining_.copy(remaining_.c_str() + position + delimiterLength);
    return token_.c_str();
}

// The token is the rest from the given position; nothing remains afterwards.
const char *StringTokenizer::takeRest(int from) {
    // The test covers the whole remaining text, so a begin marker at its very end gives an empty
    // token, not null.
    if (remaining_.empty()) return nullptr;
    token_.copy(remaining_.c_str() + from);
    remaining_.copy("");
    return token_.c_str();
}

const char *StringTokenizer::nextByWholeText(const char *delimiter) {
    // An empty delimiter would match everywhere without consuming anything.
    const int position = (delimiter != nullptr && *delimiter != '\0') ? remaining_.indexOf(delimiter, 0) : -1;
    if (position >= 0) return cut(position, static_cast<int>(strlen(delimiter)));
    return takeRest(0);
}

const char *StringTokenizer::next() {
    if (!anyCharacter_) return nextByWholeText(delimiters_);
    // With the delimiters ",;" the text a,;b gives a, an empty token and b; taken as one whole
    // delimiter they give a and b.
    const int position = delimiters_ != nullptr ? remaining_.findFirstOf(delimiters_, 0) : -1;
    if (position >= 0) return cut(position, 1);
    return takeRest(0);
}

const char *StringTokenizer::next(const char *delimiter) { return nextByWholeText(delimiter); }

const char *StringTokenizer::next(unsigned long count) {
    if (static_cast<unsigned long>(remaining_.size()) < count) return takeRest(0);
    return cut(static_cast<int>(count), 0);
}

const char *StringTokenizer::next(const char *beginMarker, const char *endMarker) {
    int start = 0;
    const int begin = (beginMarker != nullptr && *beginMarker != '\0') ? remaining_.indexOf(beginMarker, 0) : -1;
    if (begin >= 0) start = begin + static_cast<int>(strlen(beginMarker));
    // The search starts behind the begin marker: x)y(a)z with the markers ( and ) gives a and
    // leaves z.
    const int end = (endMarker != nullptr && *endMarker != '\0') ? remaining_.indexOf(endMarker, start) : -1;
    if (end < 0) return takeRest(start);
    token_.copy(remaining_.c_str() + start, end - start);
    remaining_.copy(remaining_.c_str() + end + static_cast<int>(strlen(endMarker)));
    return token_.c_str();
}

const char *StringTokenizer::c_str() {
    if (remaining_.empty()) return nullptr;
    token_.copy(remaining_.c_str());
    return token_.c_str();
}
