// The hub's dialect rewriter (see hub_sql.h).
#include "hub_sql.h"

#include <cctype>
#include <cstring>

namespace hub {

namespace {

// Turns a received statement into SQL text and a list of values in two stages. tokenize() cuts the
// text into tokens of these kinds, dropping blanks and comments and refusing characters the
// dialect has no use for; rewriteStatement() then walks the tokens with the look-ahead helpers and
// fills the result. Tokens keep their place in the received text, because the masked copy is
// spliced from that text while the SQL is joined again from the tokens. No changing state is kept
// between calls, and a failure comes back as false with a reason.
enum class Tok { Word, Number, String, Punct };

struct Token {
    Tok kind;
    std::string text; // a word or punctuation as written; a literal's value; a name unquoted
    size_t at, len;   // the span in the statement as received
    // Set by rewriteStatement() once the tokens on both sides of the literal are known; tokenize()
    // leaves it false.
    bool secret = false;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass whole without being decoded. A '$' may
// continue a word but not start one.
bool wordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool wordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Compares without regard to case, but raises a alone: b has to be given in upper case. "At"
// matches "AT", while nothing would match "at".
bool same(std::string_view a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// A quoted text from in[i] (the opening quote) with each quote inside doubled; i moves past.
bool quoted(std::string_view in, size_t &i, std::string &value)
{
    char q = in[i++];
    value.clear();
    while (i < in.size()) {
        if (in[i] == q) {
            // For 'it''s' the pair in the middle adds one quote and moves i by two, giving it's. A
            // quote followed by something else, or by the end of the text, closes the literal, so
            // '' is the empty value.
            if (i + 1 < in.size() && in[i + 1] == q) {
                value += q;
                i += 2;
                continue;
            }
            ++i;
            return true;
        }
        value += in[i++];
    }
    return false;
}

// Appends to toks and stops at the first text it cannot read. The order of the branches matters:
// comments are tried before the operators '-' and '/', N'...' before words, and ".5" before the
// lone '.'.
bool tokenize(std::string_view in, std::vector<Token> &toks, std::string &reason)
{
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t start = i;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') {
            while (i < in.size() && in[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
            size_t end = in.find("*/", i + 2);
            if (end == std::string_view::npos) {
                reason = "unterminated comment";
                return false;
            }
            i = end + 2;
        } else if ((c == 'N' || c == 'n') && i + 1 < in.size() && (in[i + 1] == '\'' || in[i + 1] == '"')) {
            // Steps over the N so that quoted() starts on the quote. start stays on the N, so the
            // token's span, and with it the masking, covers the prefix too.
            ++i;
            std::string v;
            if (!quoted(in, i, v)) {
                reason = "unterminated literal";
                return false;
            }
            toks.push_back({Tok::String, v, start, i - start});
        } else if (c == '\'') {
            std::string v;
            if (!quoted(in, i, v)) {
                reason = "unterminated literal";
                return false;
            }
            toks.push_back({Tok::String, v, start, i - start});
        } else if (c == '"') {
            // The dialect's double quotes enclose literals, as single quotes do.
            std::string v;
            if (!quoted(in, i, v)) {
                reason = "unterminated literal";
                return false;
            }
            toks.push_back({Tok::String, v, start, i - start});
        } else if (c == '$') {
            // The one hub function written with '$'.
            ++i;
            while (i < in.size() && wordChar(static_cast<unsigned char>(in[i]))) ++i;
            if (!same(in.substr(start, i - start), "$NODENAME")) {
                reason = "no hub function " + std::string(in.substr(start, i - start));
                return false;
            }
            // The token gets the upper-case spelling whatever case was written.
            toks.push_back({Tok::Word, "$NODENAME", start, i - start});
        } else if (wordStart(c)) {
            while (i < in.size() && wordChar(static_cast<unsigned char>(in[i]))) ++i;
            toks.push_back({Tok::Word, std::string(in.substr(start, i - start)), start, i - start});
        } else if (std::isdigit(c) || (c == '.' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1])))) {
            if (c == '0' && i + 1 < in.size() && (in[i + 1] == 'x' || in[i + 1] == 'X')) {
                i += 2;
                while (i < in.size() && std::isxdigit(static_cast<unsigned char>(in[i]))) ++i;
            } else {
                while (i < in.size() && (std::isdigit(static_cast<unsigned char>(in[i])) || in[i] == '.')) ++i;
                // An exponent is taken only with a digit behind it: "1e5" and "1e-5" are one
                // number. For "1e" or "1e+" i stays on the 'e', and the check below refuses the
                // text.
                if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
                    size_t j = i + 1;
                    if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
                    if (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) {
                        i = j;
                        while (i < in.size() && std::isdigit(static_cast<unsigned char>(in[i]))) ++i;
                    }
                }
            }
            // Without this "12abc" would fall into a number and a word, rejoined as "12 abc",
            // where SQLite could take abc for an alias.
            if (i < in.size() && wordChar(static_cast<unsigned char>(in[i]))) {
                reason = "malformed number";
                return false;
            }
            toks.push_back({Tok::Number, std::string(in.substr(start, i - start)), start, i - start});
        } else if (std::strchr("(),;.=<>!|+-*/%&~", static_cast<char>(c)) != nullptr && c != 0) {
            // Operators of two characters stay one token, so that rejoining keeps them.
            static const char *const kPairs[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->"};
            size_t n = 1;
            for (const char *p : kPairs)
                if (in.substr(i, 2) == p) n = 2;
            i += n;
            toks.push_back({Tok::Punct, std::string(in.substr(start, n)), start, n});
        } else {
            // The operator branch excludes a zero byte itself, because strchr would match it with
            // the list's terminator. '?', ':' and '@' end here as well, so a statement cannot
            // bring parameters that mix with the numbered ones the rewrite puts in.
            reason = c == 0 ? "NUL in the statement"
                            : std::string("character '") + static_cast<char>(c) + "' has no place in a statement";
            return false;
        }
    }
    return true;
}

// False past the end of t, so callers may look ahead without checking the size. The kind is
// compared too: a literal '(' is not taken for a parenthesis.
bool punct(const std::vector<Token> &t, size_t i, const char *p)
{
    return i < t.size() && t[i].kind == Tok::Punct && t[i].text == p;
}
bool word(const std::vector<Token> &t, size_t i, const char *w)
{
    return i < t.size() && t[i].kind == Tok::Word && same(t[i].text, w);
}

} // namespace

// Case is ignored, as SQLite ignores it in column names.
bool isSecretColumn(std::string_view name) { return same(name, "RUNASPWD") || same(name, "PASSWORD"); }

// Splits, checks for a single statement, marks and masks the secrets, then rewrites token by
// token. On false out may be partly filled: a malformed AT clause, for one, is found after masked
// is complete, while a text that cannot be split leaves masked empty.
bool rewriteStatement(std::string_view in, RewrittenSql &out, std::string &reason)
{
    out = RewrittenSql{};
    std::vector<Token> t;
    if (!tokenize(in, t, reason)) return false;
    // One statement: a ';' only at the end.
    while (!t.empty() && punct(t, t.size() - 1, ";")) t.pop_back();
    // The trailing ones are gone, so a ';' still here stands between statements. One inside a
    // literal is part of a String token and does not count.
    for (const Token &k : t)
        if (k.kind == Tok::Punct && k.text == ";") {
            reason = "more than one statement";
            return false;
        }
    if (t.empty()) {
        reason = "empty statement";
        return false;
    }
    // A literal compared with a secret column (either side of '=') is a secret.
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind != Tok::String) continue;
        // i >= 2 comes first because i is unsigned and i - 2 would wrap. In U.PASSWORD = 'x' the
        // word beside the '=' is PASSWORD, so the qualified name is recognised too.
        bool left = i >= 2 && punct(t, i - 1, "=") && isSecretColumn(t[i - 2].text) && t[i - 2].kind == Tok::Word;
        bool right = i + 2 < t.size() && punct(t, i + 1, "=") && isSecretColumn(t[i + 2].text) && t[i + 2].kind == Tok::Word;
        t[i].secret = left || right;
    }
    // Copies the received text between secrets, so spacing and comments stay as they came. In
    // PASSWORD = 'abc' the literal has at 11 and len 5: 11 characters are copied, the mask
    // follows, and from becomes 16. The mask's fixed width does not show the secret's length.
    size_t from = 0;
    for (const Token &k : t) {
        if (!k.secret) continue;
        out.masked.append(in.substr(from, k.at - from)).append("'****'");
        from = k.at + k.len;
    }
    out.masked.append(in.substr(from));

    // Joins tokens with a space, except around '.', so that a qualified name stays together. The
    // space is needed: "- -1" joined without it would be "--1", a comment.
    auto emit = [&](const std::string &s) {
        bool glue = s == "." || (!out.sql.empty() && out.sql.back() == '.');
        if (!out.sql.empty() && !glue) out.sql += ' ';
        out.sql += s;
    };
    for (size_t i = 0; i < t.size();) {
        // AT ('server' [, 'server']...)
        if (word(t, i, "AT") && punct(t, i + 1, "(")) {
            size_t j = i + 2;
            // Takes a literal, then a comma or the closing parenthesis. AT ('a', 'b') records a
            // and b; an empty list or a comma before the ')' fails at the test for a literal.
            for (;;) {
                if (j >= t.size() || t[j].kind != Tok::String) {
                    reason = "the AT clause names no server";
                    return false;
                }
                out.at.push_back(t[j].text);
                ++j;
                if (punct(t, j, ",")) {
                    ++j;
                    continue;
                }
                if (punct(t, j, ")")) break;
                reason = "malformed AT clause";
                return false;
            }
            i = j + 1;
            continue;
        }
        // SYSTEM.PARMA('name', 'value', n): a request parameter, true as a condition.  The third
        // argument is no length: the value is its whole literal.
        if (word(t, i, "SYSTEM") && punct(t, i + 1, ".") && word(t, i + 2, "PARMA")) {
            size_t j = i + 3;
            // From j on the tokens must be ( name , value , number ). The size is tested before
            // t[j + 1], t[j + 3] and t[j + 5] are read directly.
            if (!punct(t, j, "(") || j + 6 >= t.size() || t[j + 1].kind != Tok::String || !punct(t, j + 2, ",") ||
                t[j + 3].kind != Tok::String || !punct(t, j + 4, ",") || t[j + 5].kind != Tok::Number ||
                !punct(t, j + 6, ")")) {
                reason = "malformed SYSTEM.PARMA";
                return false;
            }
            out.parma.emplace_back(t[j + 1].text, t[j + 3].text);
            // The 1 keeps the condition around it well formed: WHERE SYSTEM.PARMA('k', 'v', 1) AND
            // X = 2 becomes WHERE 1 AND X = 2. The two literals go to parma and use up no
            // parameter number.
            emit("1");
            i = j + 7;
            continue;
        }
        // $NODENAME(): the name of the server the run is addressed to.
        if (word(t, i, "$NODENAME")) {
            if (!punct(t, i + 1, "(") || !punct(t, i + 2, ")")) {
                reason = "$NODENAME takes no arguments";
                return false;
            }
            // Written in one piece, without spaces before the parentheses, so that the text agrees
            // with kNodeNameColumn.
            emit(std::string(kNodeNameFunction) + "()");
            i += 3;
            continue;
        }
        const Token &k = t[i];
        // These names belong to the rewrite's own output; a statement that writes them itself is
        // refused.
        if (k.kind == Tok::Word && (same(k.text, "JQSRV_AT") || same(k.text, "HUB_NODENAME"))) {
            reason = "no table or function " + k.text;
            return false;
        }
        // The application-property table is the one of the server the run is addressed to.
        if (word(t, i, "JQSRV") && punct(t, i + 1, ".") && word(t, i + 2, "TAPPLPROPS")) {
            // Replaces the schema word alone. The '.' and the table name follow through the
            // ordinary path at the next turns.
            emit(kServerSchema);
            ++i;
            continue;
        }
        if (word(t, i, "JQSRV") && punct(t, i + 1, ".") && word(t, i + 2, "CLACTRMT")) out.remoteCommand = true;
        switch (k.kind) {
        case Tok::String:
            // The value is added before the number is taken, so the first literal is ?1 and
            // values[0] belongs to it. A = 'x' AND B = 'x' becomes A = ?1 AND B = ?2: equal
            // literals are not merged.
            out.values.push_back({k.text, k.secret, k.text == "&ZTBUSER"});
            emit("?" + std::to_string(out.values.size()));
            break;
        default: emit(k.text);
        }
        ++i;
    }
    return true;
}

} // namespace hub
