/*
 * StringTokenizer cuts one text into tokens, byte-wise.
 *
 * Every token (and the rest from c_str()) points into the tokenizer's own buffer and is
 * valid until the next call: a caller that keeps a token copies it.  Adjacent delimiters
 * give an empty token, a leading delimiter an empty first token, a trailing delimiter no
 * empty last token, and an empty or null text gives null at once.
 */
#ifndef AGENT_BASE_STRINGTOKENIZER_H
#define AGENT_BASE_STRINGTOKENIZER_H

#include "zrbstring.h"

class StringTokenizer {
public:
    // delimiters is kept by pointer and must outlive the tokenizer.  anyCharacter: each
    // byte of delimiters is a delimiter; otherwise the whole text is the delimiter.
    StringTokenizer(const char *text, const char *delimiters, bool anyCharacter);
    virtual ~StringTokenizer();

    StringTokenizer(const StringTokenizer &) = delete;
    StringTokenizer &operator=(const StringTokenizer &) = delete;

    // The next token by the stored delimiters, or null once nothing remains.
    const char *next();
    // The next token up to this whole delimiter text.
    const char *next(const char *delimiter);
    // The next count bytes (or the shorter rest).
    const char *next(unsigned long count);
    // The text between the next begin marker (or the start, without one) and end marker;
    // the text before the begin marker is dropped.
    const char *next(const char *beginMarker, const char *endMarker);
    // The whole remaining text without consuming it, or null when nothing remains.
    const char *c_str();

private:
    const char *cut(int position, int delimiterLength);
    const char *takeRest(int from);
    const char *nextByWholeText(const char *delimiter);

    ZRB::String token_;
    const char *delimiters_;
    ZRB::String remaining_;
    bool anyCharacter_;
};

#endif
