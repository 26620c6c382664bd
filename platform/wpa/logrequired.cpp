// The texts one of which every line a filter's expression matches holds (see requiredTextOf):
// a look at the expression's own syntax, which knows a small part of PCRE2's and gives nothing
// for the rest, so that what it gives always holds.
#include "logmatch.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

namespace wpalog {

namespace {

// A set of texts; std::nullopt where nothing is known.
using Texts = std::set<std::string>;

constexpr size_t kMostTexts = kMostRequiredTexts;

// What one piece of an expression tells: every string it matches (when they are few and
// known), and texts one of which each of its matches holds.
struct Factors {
    std::optional<Texts> exact;
    std::optional<Texts> required;
};

// Drops the texts that hold another of the set: the shorter one is found in them anyway.
Texts leanest(const Texts &texts) {
    Texts lean;
    for (const std::string &text : texts) {
        bool holdsAnother = false;
        for (const std::string &other : texts)
            if (other.size() < text.size() && text.find(other) != std::string::npos) holdsAnother = true;
        if (!holdsAnother) lean.insert(text);
    }
    return lean;
}

// The better of two sets to search for: the one whose shortest text is longer (fewer
// candidates), then the one with fewer texts.
bool better(const Texts &a, const std::optional<Texts> &b) {
    if (!b) return true;
    const auto shortest = [](const Texts &t) {
        size_t n = SIZE_MAX;
        for (const std::string &s : t) n = std::min(n, s.size());
        return n;
    };
    const size_t sa = shortest(a), sb = shortest(*b);
    return sa != sb ? sa > sb : a.size() < b->size();
}

class ExpressionLook {
public:
    ExpressionLook(std::string_view regex, bool caseless) : regex_(regex), caseless_(caseless) {}

    // The whole expression's factors, or nothing when some of its syntax is not known here.
    std::optional<Factors> run() {
        Factors whole = alternation();
        if (failed_ || at_ != regex_.size()) return std::nullopt;
        return whole;
    }

private:
    bool more() const { return at_ < regex_.size(); }
    char peek() const { return regex_[at_]; }
    void fail() {
        failed_ = true;
        at_ = regex_.size();
    }

    Factors alternation() {
        std::vector<Factors> branches{sequence()};
        while (!failed_ && more() && peek() == '|') {
            ++at_;
            branches.push_back(sequence());
        }
        Factors result;
        Texts exact, required;
        bool allExact = true, allRequired = true;
        for (const Factors &branch : branches) {
            if (branch.exact)
                exact.insert(branch.exact->begin(), branch.exact->end());
            else
                allExact = false;
            // A branch that may match the empty string requires nothing.
            if (branch.required)
                required.insert(branch.required->begin(), branch.required->end());
            else
                allRequired = false;
        }
        if (allExact && exact.size() <= kMostTexts) result.exact = exact;
        if (allRequired) {
            required = leanest(required);
            if (required.size() <= kMostTexts) result.required = required;
        }
        return result;
    }

    // A quantifier after an item: its least count (1 without one), and whether it may repeat.
    struct Quantifier {
        long least = 1;
        bool repeats = false;
    };
    Quantifier quantifier() {
        Quantifier q;
        if (!more()) return q;
        const char c = peek();
        if (c == '*' || c == '+' || c == '?') {
            ++at_;
            q.least = c == '+' ? 1 : 0;
            q.repeats = c != '?';
        } else if (c == '{') {
            // {n}, {n,} or {n,m}; any other brace this look does not read.
            size_t i = at_ + 1;
            long least = 0, most = -1;
            const size_t digits = i;
            while (i < regex_.size() && regex_[i] >= '0' && regex_[i] <= '9' && least < 100000)
                least = least * 10 + (regex_[i++] - '0');
            if (i == digits) {
                fail();
                return q;
            }
            if (i < regex_.size() && regex_[i] == ',') {
                ++i;
                const size_t mostDigits = i;
                long m = 0;
                while (i < regex_.size() && regex_[i] >= '0' && regex_[i] <= '9' && m < 100000)
                    m = m * 10 + (regex_[i++] - '0');
                most = i == mostDigits ? -1 : m;
            } else {
                most = least;
            }
            if (i >= regex_.size() || regex_[i] != '}') {
                fail();
                return q;
            }
            at_ = i + 1;
            q.least = least;
            q.repeats = most != 1;
        } else {
            return q;
        }
        if (more() && (peek() == '?' || peek() == '+')) ++at_; // lazy or possessive
        return q;
    }

    // Skips a character class from its '['; false when its syntax is not followed here.
    bool skipClass() {
        size_t j = at_ + 1;
        if (j < regex_.size() && regex_[j] == '^') ++j;
        if (j < regex_.size() && regex_[j] == ']') ++j; // a ] first is a member
        for (; j < regex_.size() && regex_[j] != ']'; ++j) {
            if (regex_[j] == '\\') {
                if (j + 1 >= regex_.size() || std::string_view("QEpPxoNcg0123456789").find(regex_[j + 1]) !=
                                                  std::string_view::npos)
                    return false;
                ++j;
            } else if (regex_[j] == '[' && j + 1 < regex_.size() &&
                       (regex_[j + 1] == ':' || regex_[j + 1] == '.' || regex_[j + 1] == '=')) {
                const size_t close = regex_.find(std::string{regex_[j + 1], ']'}, j + 2);
                if (close == std::string_view::npos) return false;
                j = close + 1;
            }
        }
        if (j >= regex_.size()) return false;
        at_ = j + 1;
        return true;
    }

    // The sequence up to '|', ')' or the end.  Literal characters in a row make a text (cur,
    // with the few strings of a group before them); anything else ends it.
    Factors sequence() {
        std::optional<Texts> best;
        Texts cur{""};
        bool exact = true; // the sequence so far is cur alone
        const auto consider = [&best](const std::optional<Texts> &texts) {
            if (!texts || texts->empty() || texts->count("")) return;
            const Texts lean = leanest(*texts);
            if (lean.size() <= kMostTexts && better(lean, best)) best = lean;
        };
        const auto flush = [&] {
            consider(cur);
            cur = Texts{""};
            exact = false;
        };
        const auto append = [&cur, &flush](const Texts &texts) {
            Texts next;
            for (const std::string &a : cur)
                for (const std::string &b : texts) next.insert(a + b);
            if (next.size() > kMostTexts) {
                flush();
                next = texts;
            }
            cur = std::move(next);
        };
        while (!failed_ && more() && peek() != '|' && peek() != ')') {
            const char c = peek();
            std::optional<char> literal;
            if (c == '(') {
                Factors group;
                bool counts = true; // false for a look-around: it holds no text of the match
                if (regex_.substr(at_, 2) == "(*") {
                    fail();
                    break;
                }
                if (regex_.substr(at_, 2) == "(?") {
                    const std::string_view rest = regex_.substr(at_ + 2);
                    size_t skip = 0;
                    if (rest.starts_with(":") || rest.starts_with(">") || rest.starts_with("|")) {
                        skip = 3;
                    } else if (rest.starts_with("=") || rest.starts_with("!")) {
                        skip = 3, counts = false;
                    } else if (rest.starts_with("<=") || rest.starts_with("<!")) {
                        skip = 4, counts = false;
                    } else if (rest.starts_with("<") || rest.starts_with("P<") || rest.starts_with("'")) {
                        // A named group: (?<name>, (?P<name>, (?'name'.
                        const size_t nameAt = rest.starts_with("P<") ? 2 : 1;
                        const size_t close = rest.find(rest[nameAt - 1] == '\'' ? '\'' : '>', nameAt);
                        if (close == std::string_view::npos) {
                            fail();
                            break;
                        }
                        skip = 2 + close + 1;
                    } else {
                        fail(); // options, comments, recursion, conditions: not followed here
                        break;
                    }
                    at_ += skip;
                } else {
                    ++at_;
                }
                group = alternation();
                if (failed_ || !more() || peek() != ')') {
                    fail();
                    break;
                }
                ++at_;
                const Quantifier q = quantifier();
                // An assertion matches no characters: the texts on either side of it are
                // next to each other in the subject.
                if (!counts) continue;
                if (q.least == 0) {
                    flush();
                } else if (!q.repeats && q.least == 1 && group.exact) {
                    append(*group.exact);
                } else {
                    flush();
                    consider(group.required);
                }
                continue;
            }
            if (c == '\\') {
                if (at_ + 1 >= regex_.size()) {
                    fail();
                    break;
                }
                const char e = regex_[at_ + 1];
                at_ += 2;
                if (std::string_view("dDwWsShHvV").find(e) != std::string_view::npos) {
                    quantifier();
                    flush();
                    continue;
                }
                if (std::string_view("bBAzZG").find(e) != std::string_view::npos) continue; // an assertion
                const std::string_view controls = "tnrfea";
                if (const size_t k = controls.find(e); k != std::string_view::npos) {
                    literal = "\t\n\r\f\x1b\a"[k];
                } else if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e))) {
                    literal = e; // an escaped punctuation character stands for itself
                } else {
                    fail(); // \Q, \x, \p, \k, back references, \K ...: not followed here
                    break;
                }
            } else if (c == '[') {
                if (!skipClass()) {
                    fail();
                    break;
                }
                quantifier();
                flush();
                continue;
            } else if (c == '^' || c == '$') {
                ++at_; // an assertion
                continue;
            } else if (c == '.') {
                ++at_;
                quantifier();
                flush();
                continue;
            } else if (c == '*' || c == '+' || c == '?' || c == '{') {
                fail(); // a quantifier of nothing this look knows
                break;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                // A character of several bytes: not a text here (a quantifier takes it whole).
                ++at_;
                while (more() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++at_;
                quantifier();
                flush();
                continue;
            } else {
                literal = c;
                ++at_;
            }
            // Caseless, k and s also match characters outside ASCII (the Kelvin sign, the long s).
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*literal)));
            const bool folds = caseless_ && (lower == 'k' || lower == 's');
            const Quantifier q = quantifier();
            if (folds || q.least == 0) {
                flush();
                continue;
            }
            append(Texts{std::string(1, *literal)});
            if (q.repeats || q.least > 1) flush(); // the character once, then more of it
        }
        Factors result;
        if (exact && cur.size() <= kMostTexts) result.exact = cur;
        consider(cur);
        result.required = best;
        return result;
    }

    std::string_view regex_;
    const bool caseless_;
    size_t at_ = 0;
    bool failed_ = false;
};

} // namespace

std::optional<RequiredText> requiredTextOf(std::string_view regex) {
    RequiredText required;
    if (regex.starts_with("(?i)")) {
        required.caseless = true;
        regex.remove_prefix(4);
    }
    const std::optional<Factors> factors = ExpressionLook(regex, required.caseless).run();
    if (!factors || !factors->required) return std::nullopt;
    for (const std::string &text : *factors->required)
        if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
    required.texts.assign(factors->required->begin(), factors->required->end());
    return withProbes(std::move(required));
}

} // namespace wpalog
