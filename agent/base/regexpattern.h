/*
 * Regular expressions over ICU's C interface, with the agent's own replacement syntax.
 *
 * RegExPattern  a compiled expression.  The pattern text is in the process code page
 *               (converted with applicationLocale, or the process locale while that is
 *               null); the syntax is ICU's, with its defaults (case-sensitive, no multi-line
 *               or dot-all mode).  An empty text or one that does not compile leaves the
 *               pattern without a compiled expression: nothing then matches.
 * RegExMatcher  one pattern applied to one input text (UTF-8): search and replacement.
 *
 * Positions are in UTF-16 units of the text searched.  All matchers of a pattern work
 * through the pattern's one ICU handle and give it their own text at every operation, so a
 * pattern and its matchers belong to one thread at a time, one operation at a time.
 *
 * Every search is bounded by ICU's time limit (matchTimeLimit), so that a pattern that
 * backtracks without end on some input fails that search, as no match, instead of stalling
 * the thread.  The limit counts steps of the match engine, so it does not depend on load.
 *
 * Replacement syntax (the agent's own, not ICU's):
 *   "\x"          the character x ("\$" a dollar sign, "\\" one backslash); "\uXXXX" and
 *                 "\UXXXXXXXX" the code point (a NUL or a lone surrogate: the letter as
 *                 written); a final "\" ends the expansion.
 *   "$n"          capture group n (0: the whole match; a group that took no part: nothing).
 *                 Digits are read until a non-digit or until as many digits as the pattern
 *                 has groups were read (at least one): with one group "$12" is group 1
 *                 followed by "2".
 *   "$#n"         the n-th group that took part in the match.
 *   "$@n"         the pattern text of the n-th group that took part, read from the pattern
 *                 by its parentheses: the text after the group's "(" up to the next ")" or
 *                 "(" (a "(" directly followed by another does not count).
 *   "$" without digits stays as written.
 * A pattern with capture groups replaces only the span from the first to the last group that
 * took part in the match (the whole match when none did); the text of the match around that
 * span stays.  A match whose result is empty although the replacement text is not leaves
 * the input as it was.
 */
#ifndef AGENT_BASE_REGEXPATTERN_H
#define AGENT_BASE_REGEXPATTERN_H

#include "zrbstring.h"

#include <unicode/uregex.h>

#include <memory>
#include <string>

class RegExMatcher;

class RegExPattern {
public:
    // ICU's time limit of one search, in its units of steps of the match engine (each
    // about a tenth of a millisecond on current processors): about a second.
    static constexpr int32_t kDefaultMatchTimeLimit = 10000;
    // The limit given to patterns compiled from now on; 0 means none.
    static void setMatchTimeLimit(int32_t limit);
    static int32_t matchTimeLimit();

    RegExPattern();
    explicit RegExPattern(const ZRB::String &pattern);
    RegExPattern(const RegExPattern &other);
    RegExPattern &operator=(const RegExPattern &other);
    virtual ~RegExPattern();
    virtual std::unique_ptr<RegExPattern> clone() const;

    // Compiles the pattern text anew; closes any earlier compiled expression first.
    void OpenRegExPattern();
    void CloseRegExPattern();

    // A matcher of this pattern over a copy of input; the pattern must outlive it.
    std::unique_ptr<RegExMatcher> matcher(const ZRB::String &input);
    const ZRB::String &pattern() const { return pattern_; }
    // Whether the text compiled.
    bool isValid() const { return regex_ != nullptr; }

private:
    friend class RegExMatcher;

    struct RegexCloser {
        void operator()(URegularExpression *regex) const { uregex_close(regex); }
    };

    ZRB::String pattern_;
    // The pattern text in UTF-16, as compiled; the "$@" references read it.
    std::u16string pattern16_;
    std::unique_ptr<URegularExpression, RegexCloser> regex_;
};

class RegExMatcher {
public:
    enum ReplaceType { REPLACE_FIRST = 1, REPLACE_ALL = 2 };

    RegExMatcher(RegExPattern *pattern, const ZRB::String &input);
    RegExMatcher(const RegExMatcher &other);
    RegExMatcher &operator=(const RegExMatcher &) = delete;
    virtual ~RegExMatcher();
    virtual std::unique_ptr<RegExMatcher> clone() const;

    // Whether the pattern occurs in the input at or after start (a UTF-16 offset).  Always a
    // fresh search; an empty input never matches.
    virtual bool find(int start);
    // The input with every match (replaceAll) or the first one (replaceFirst) replaced;
    // the input unchanged when nothing matches, when the pattern did not compile or when
    // input or replacement is not UTF-8.  Text before start stays as it is.  Matches are
    // those of the input as given: text already inserted is never searched again, and a
    // search after an empty match begins one character further on.
    virtual std::unique_ptr<ZRB::String> replaceAll(const ZRB::String &replacement, int start);
    virtual std::unique_ptr<ZRB::String> replaceFirst(const ZRB::String &replacement, int start);
    // As above, but an empty string when nothing matches.
    virtual std::unique_ptr<ZRB::String> replaceAllOrClear(const ZRB::String &replacement, int start);
    virtual std::unique_ptr<ZRB::String> replaceFirstOrClear(const ZRB::String &replacement, int start);

    // A search anywhere in input, not a whole-text match (anchor with ^ and $ for that).
    static bool matches(const ZRB::String &pattern, const ZRB::String &input);

    const ZRB::String &input() const { return input_; }

    // The match of the last successful find, read from the pattern's handle, so valid only
    // until the next operation on any matcher of the same pattern.  Offsets are UTF-16
    // units; -1 for a group that took no part, or when there is no such match or group.
    int start(int group) const;
    int end(int group) const;
    // The pattern's number of capture groups; 0 without a compiled expression.
    int groupCount() const;

    // Drives the searches and passes behind the four replace operations (replaceType 1 =
    // first, 2 = all) and leaves the UTF-8 result in output.  True when the first search
    // found a match.
    bool RegExPatternReplace(int start, int replaceType, const ZRB::String &replacement, ZRB::String &output);

private:
    struct ReplaceState;

    // One pass: appends to the result the source text before the current match's replaced
    // span and the expansion of the replacement, and sets where the next search begins.
    bool PerformStringReplace(ReplaceState &state);
    void expandReplacement(ReplaceState &state);
    void appendGroupText(ReplaceState &state, int number, UChar modifier);
    // The pattern's own text of capture group number, or false when it has none.
    bool patternTextOfGroup(int number, std::u16string &text) const;
    std::unique_ptr<ZRB::String> replace(const ZRB::String &replacement, int start, int replaceType, bool orClear);

    RegExPattern *pattern_;
    ZRB::String input_;
    // The input in UTF-16; empty when the input is empty or is not valid UTF-8.
    std::u16string utf16Input_;
    bool inputConverted_ = false;
};

#endif // AGENT_BASE_REGEXPATTERN_H
