// The metafile reader: the grammar is in logmetafile.h.
#include "logmetafile.h"

#include "logmatch.h"

#include <charconv>
#include <climits>

namespace wpalog {
namespace {

// Only space and TAB count as blanks. CR is not one, so readMetafile drops it before trimming.
// readSourceOption spells out the same two characters together with "=", so a change here has to
// be repeated there.
constexpr std::string_view kMetafileBlanks = " \t";
// Searched for as one token, so an expression may itself hold ")" or "),": only the whole sequence
// ends it.
constexpr std::string_view kReplaceFirst = "),REPLACEFIRST(";

// A line was refused: the reason, without the line number (readMetafile adds it).
struct MetafileRefusal {
    std::string reason;
};

// The result is a view into the same buffer, so it lives no longer than the text passed in. Text
// made up only of blanks gives an empty view.
std::string_view trimMetafileBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(kMetafileBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kMetafileBlanks);
    return text.substr(first, last - first + 1);
}

// Splits the next blank-separated word off text.
std::string_view nextMetafileWord(std::string_view &text) {
    // An empty word tells the caller that nothing was left. The remainder keeps its leading blank,
    // which the next call trims: "FILE 'a b'" gives "FILE" and leaves " 'a b'".
    text = trimMetafileBlanks(text);
    const size_t end = text.find_first_of(kMetafileBlanks);
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    return word;
}

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A decimal number from minimum up to INT_MAX; what names it goes into the message.
int metafileNumber(std::string_view digits, int minimum, std::string_view what) {
    int value = 0;
    const char *end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars stops quietly at the first non-digit, so "12x" yields 12 and only the stop != end
    // test refuses it. Overflow past INT_MAX shows up in error. The sign test is needed for "-0",
    // which would otherwise pass a minimum of 0. The empty test has to come before front().
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || error != std::errc{} ||
        stop != end || value < minimum)
        throw MetafileRefusal{"bad number \"" + std::string(digits) + "\" for " + std::string(what) +
                              " (a decimal number from " + std::to_string(minimum) + " is needed)"};
    return value;
}

void checkExpression(std::string_view regex) {
    // Called while the line is still being read, so that a refused expression is reported with its
    // line number.
    if (const std::optional<std::string> error = expressionError(regex))
        throw MetafileRefusal{"PCRE2 refuses the expression \"" + std::string(regex) + "\": " + *error};
}

// The table name: the first kTableNameLimit bytes, cut before a partial UTF-8 character.
std::string cutTableName(std::string_view name) {
    std::string cut(name);
    cutToCharacterBoundary(cut, kTableNameLimit);
    return cut;
}

void readApplLine(std::string_view rest, TableSpec &table) {
    const std::string_view application = nextMetafileWord(rest);
    if (application.empty()) throw MetafileRefusal{"//APPL without an application name"};
    table.application = application;
    const std::string_view option = nextMetafileWord(rest);
    // ProcessMax is optional; without it processMax keeps its default of 0, the same value that
    // "ProcessMax=0" gives.
    if (option.empty()) return;
    if (!startsWith(option, "ProcessMax="))
        throw MetafileRefusal{"unknown //APPL option \"" + std::string(option) + "\""};
    // 11 is the length of "ProcessMax=". The option was cut at a blank, so "ProcessMax= 5" arrives
    // here with no digits and is refused as a bad number.
    table.processMax = metafileNumber(option.substr(11), 0, "ProcessMax");
    if (!trimMetafileBlanks(rest).empty())
        throw MetafileRefusal{"unexpected text after ProcessMax: \"" + std::string(trimMetafileBlanks(rest)) + "\""};
}

void readNameLine(std::string_view rest, TableSpec &table) {
    const std::string_view name = nextMetafileWord(rest);
    if (name.empty()) throw MetafileRefusal{"//NAME without a table name"};
    table.name = cutTableName(name);
    const std::string_view kind = nextMetafileWord(rest);
    // Explicit ASCII ranges keep the test independent of the locale. The size is tested first
    // because the word may be empty when the line ends after the name.
    if (kind.size() != 1 || !((kind[0] >= 'A' && kind[0] <= 'Z') || (kind[0] >= 'a' && kind[0] <= 'z')))
        throw MetafileRefusal{"//NAME needs a kind letter after the table name"};
    table.kind = kind[0];
    const std::string_view option = nextMetafileWord(rest);
    if (option.empty()) return;
    if (!startsWith(option, "MaximumAttributeSize="))
        throw MetafileRefusal{"unknown //NAME option \"" + std::string(option) + "\""};
    // 21 is the length of "MaximumAttributeSize=". A size of 0 is refused; leaving the option out
    // keeps kDefaultMaximumAttributeSize.
    table.maximumAttributeSize = metafileNumber(option.substr(21), 1, "MaximumAttributeSize");
    if (!trimMetafileBlanks(rest).empty())
        throw MetafileRefusal{"unexpected text after MaximumAttributeSize: \"" +
                              std::string(trimMetafileBlanks(rest)) + "\""};
}

// Reads "'text'" at the start of rest (the opening quote included), leaving what follows.
// what names the option in messages; its value never goes into one.
std::string quotedSourceText(std::string_view &rest, std::string_view what) {
    if (rest.empty() || rest.front() != '\'')
        throw MetafileRefusal{std::string(what) + " needs a quoted text ('...')"};
    // The search starts at 1 to step over the opening quote. There is no escape, so the text
    // cannot contain a quote itself. In "'a b' TAIL" close is 4, the text is "a b" and " TAIL" is
    // left; "''" gives an empty text, which is for the caller to judge.
    const size_t close = rest.find('\'', 1);
    if (close == std::string_view::npos) throw MetafileRefusal{"unterminated quote in " + std::string(what)};
    std::string text(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    // Refuses "'a'TAIL", where the next option would otherwise start directly against the quote.
    if (!rest.empty() && kMetafileBlanks.find(rest.front()) == std::string_view::npos)
        throw MetafileRefusal{"a blank must follow the closing quote of " + std::string(what)};
    return text;
}

// Exactly one capital letter is taken: "y", "Yes" and an empty value are all refused.
bool yesNoOption(std::string_view value, std::string_view what) {
    if (value == "Y") return true;
    if (value == "N") return false;
    throw MetafileRefusal{std::string(what) + " takes Y or N, not \"" + std::string(value) + "\""};
}

// Takes one option off the front of rest and stores it in source. Options come in three shapes,
// tried in this order: a bare word, name='quoted text' and name=value. The caller must trim rest
// first, since a leading blank would give an empty name. A repeated option simply overwrites the
// earlier value.
void readSourceOption(std::string_view &rest, SourceSpec &source) {
    // The option's name runs to its "=" or the next blank.
    const size_t nameEnd = rest.find_first_of(" \t=");
    const std::string_view name = rest.substr(0, nameEnd);
    const bool hasValue = nameEnd != std::string_view::npos && rest[nameEnd] == '=';
    // The "=" alone decides which names are tried: "TAIL=Y" goes on to the value options and is
    // refused there, and "EraseRestart" without "=" is refused among the bare words.
    if (!hasValue) {
        rest = nameEnd == std::string_view::npos ? std::string_view{} : rest.substr(nameEnd);
        if (name == "TAIL") {
            source.tail = true;
        } else if (name == "TAILRESTARTFROMTOP") {
            // Either restart word also turns tail on, so TAIL need not be written beside it.
            source.tail = source.restartFromTop = true;
        } else if (name == "TAILRESTARTFROMEND") {
            source.tail = source.restartFromEnd = true;
        } else if (name == "CompareByAllMatches") {
            source.compare = CompareMode::AllMatches;
        } else if (name == "CompareByLastUpdate") {
            source.compare = CompareMode::LastUpdate;
        } else if (name == "CompareBySize") {
            source.compare = CompareMode::Size;
        } else if (name == "CompareByCreationTime") {
            source.compare = CompareMode::CreationTime;
        } else {
            throw MetafileRefusal{"unknown //SOURCE option \"" + std::string(name) + "\""};
        }
        return;
    }
    rest = rest.substr(nameEnd + 1);
    // Each row sets exactly one of the two member pointers: text for a field of SourceSpec itself,
    // sshText for one inside its ssh member. The store below picks the target by testing text for
    // null.
    struct QuotedOption {
        std::string_view name;
        std::string SourceSpec::*text;
        std::string SshOptions::*sshText;
    };
    static constexpr QuotedOption quotedOptions[] = {
        {"UNMATCHLOG", &SourceSpec::unmatchLog, nullptr},
        {"SSH_HOSTNAME", nullptr, &SshOptions::hostName},
        {"SSH_PORT", nullptr, &SshOptions::port},
        {"SSH_USERID", nullptr, &SshOptions::userId},
        {"SSH_PASSWORD", nullptr, &SshOptions::password},
        {"SSH_AUTH_TYPE", nullptr, &SshOptions::authType},
        {"SSH_PUB_KEYFILE", nullptr, &SshOptions::publicKeyFile},
        {"SSH_PRIV_KEYFILE", nullptr, &SshOptions::privateKeyFile},
    };
    // Quoted options are handled before the plain values because their text may hold blanks, at
    // which the plain cut below would split it.
    for (const QuotedOption &option : quotedOptions) {
        if (name != option.name) continue;
        std::string text = quotedSourceText(rest, name);
        if (option.text != nullptr)
            source.*option.text = std::move(text);
        else
            source.ssh.*option.sshText = std::move(text);
        return;
    }
    // A plain value ends at the next blank and may be empty. "codepage=" is accepted that way,
    // while the Y/N and number readers refuse an empty value.
    const size_t valueEnd = rest.find_first_of(kMetafileBlanks);
    const std::string_view value = rest.substr(0, valueEnd);
    rest = valueEnd == std::string_view::npos ? std::string_view{} : rest.substr(valueEnd);
    if (name == "EraseRestart") {
        source.eraseRestart = yesNoOption(value, name);
    } else if (name == "RemoteLog") {
        source.remote = yesNoOption(value, name);
    } else if (name == "codepage") {
        source.codepage = value;
    } else if (name == "FileMonitorFrequency") {
        source.monitorFrequencySeconds = metafileNumber(value, 1, name);
    } else if (name == "FileExistTimeToWait") {
        source.existTimeToWaitSeconds = metafileNumber(value, 0, name);
    } else {
        throw MetafileRefusal{"unknown //SOURCE option \"" + std::string(name) + "\""};
    }
}

// On a line with a password every text a message would quote becomes "...": a stray quote in
// the password can make any of its pieces look like an option or a value.
MetafileRefusal withoutQuotedTexts(const MetafileRefusal &refusal) {
    std::string reason;
    bool quoted = false;
    for (char c : refusal.reason) {
        if (c == '"') {
            reason += quoted ? "...\"" : "\"";
            quoted = !quoted;
        } else if (!quoted) {
            reason += c;
        }
    }
    return MetafileRefusal{reason};
}

SourceSpec readSourceOptions(std::string_view rest, int lineNumber);

SourceSpec readSourceLine(std::string_view rest, int lineNumber) {
    try {
        return readSourceOptions(rest, lineNumber);
    } catch (const MetafileRefusal &refusal) {
        // rest was passed by value, so it still holds the whole line here although
        // readSourceOptions consumed its own copy. The word is found wherever it stands on the
        // line, even inside another option's quoted text.
        if (rest.find("SSH_PASSWORD") == std::string_view::npos) throw;
        throw withoutQuotedTexts(refusal);
    }
}

SourceSpec readSourceOptions(std::string_view rest, int lineNumber) {
    if (nextMetafileWord(rest) != "FILE") throw MetafileRefusal{"//SOURCE must be followed by FILE"};
    rest = trimMetafileBlanks(rest);
    SourceSpec source;
    source.lineNumber = lineNumber;
    std::string_view what = "the file name";
    if (startsWith(rest, "REGEX='")) {
        source.kind = SourceKind::Regex;
        what = "REGEX";
        // Drops the 6 characters of "REGEX=" but keeps the quote, which quotedSourceText expects
        // at the front. The 12 for "REGEXSTRICT=" works the same way.
        rest.remove_prefix(6);
    } else if (startsWith(rest, "REGEXSTRICT='")) {
        source.kind = SourceKind::RegexStrict;
        what = "REGEXSTRICT";
        rest.remove_prefix(12);
    } else if (rest.empty() || rest.front() != '\'') {
        throw MetafileRefusal{"//SOURCE FILE needs a quoted file name ('...'), REGEX='...' or REGEXSTRICT='...'"};
    }
    source.path = quotedSourceText(rest, what);
    if (source.path.empty()) throw MetafileRefusal{"//SOURCE FILE with an empty " + std::string(what)};
    // A plain file path is not an expression, so only the two pattern kinds are compiled.
    if (source.kind != SourceKind::File) checkExpression(source.path);
    // Trimming before each round gives readSourceOption a non-blank first character. It then
    // either consumes something or throws, so the loop ends.
    for (rest = trimMetafileBlanks(rest); !rest.empty(); rest = trimMetafileBlanks(rest))
        readSourceOption(rest, source);
    return source;
}

void readRecordSetLine(std::string_view rest, TableSpec &table) {
    const std::string_view lines = nextMetafileWord(rest);
    // The minimum of 1 keeps 0 free to mean that no //RECORDSET line was read, which readMetafile
    // relies on to detect a second one.
    table.recordSetLines = metafileNumber(lines, 1, "the //RECORDSET line count");
    rest = trimMetafileBlanks(rest);
    constexpr std::string_view opening = "END(0,regex,";
    if (!startsWith(rest, opening) || rest.back() != ')')
        throw MetafileRefusal{"//RECORDSET needs END(0,regex,<expression>) after the line count"};
    // The opening ends in "," and the last character is ")", so rest is at least one longer than
    // the opening and the length cannot underflow. "END(0,regex,^E)" has 15 characters: 15 - 12 -
    // 1 leaves the 2 of "^E".
    table.recordSetEnd = rest.substr(opening.size(), rest.size() - opening.size() - 1);
    checkExpression(table.recordSetEnd);
}

// Where the template that starts at from ends: the first ")" followed by the next filter of
// the list, or by "}" and the end of the line or its description.
size_t templateEnd(std::string_view text, size_t from, bool &last) {
    // A ")" with anything else after it belongs to the template. In "x)}y)}" the first one, at 1,
    // is passed over because "y" follows its "}"; the one at 4 ends the template and the list.
    for (size_t close = text.find(')', from); close != std::string_view::npos; close = text.find(')', close + 1)) {
        const std::string_view after = text.substr(close + 1);
        if (startsWith(after, " OR MatchRegEx(0,") || startsWith(after, " OR ScanRegEx(0,")) {
            last = false;
            return close;
        }
        if (startsWith(after, "}")) {
            const std::string_view tail = trimMetafileBlanks(after.substr(1));
            if (tail.empty() || tail.front() == '@') {
                last = true;
                return close;
            }
        }
    }
    return std::string_view::npos;
}

// Reads the filter list that follows "+FILTER={" in text; returns what follows its "}".
std::string_view readFilterList(std::string_view text, AttributeSpec &attribute) {
    // Set before the early return, so that "+FILTER={}" stays distinct from an attribute without a
    // filter: both have an empty filters vector.
    attribute.hasFilter = true;
    if (startsWith(text, "}")) return text.substr(1);
    size_t position = 0;
    // Each round reads one filter and leaves position at the start of the next. For
    // "MatchRegEx(0,^a),REPLACEFIRST($1)}" position goes to 13, the expression ends at 15, the
    // template starts at 30 and closes at 32, and what follows index 34 is returned. number counts
    // from 0 and serves only the messages.
    for (int number = 0;; ++number) {
        FilterSpec filter;
        const std::string_view at = text.substr(position);
        if (startsWith(at, "MatchRegEx(0,")) {
            filter.kind = FilterKind::MatchRegEx;
            position += 13;
        } else if (startsWith(at, "ScanRegEx(0,")) {
            filter.kind = FilterKind::ScanRegEx;
            position += 12;
        } else {
            throw MetafileRefusal{"unbalanced filter " + std::to_string(number) +
                                  ": MatchRegEx(0, or ScanRegEx(0, expected after " +
                                  (number == 0 ? std::string("+FILTER={") : std::string("\" OR \""))};
        }
        const size_t expressionEnd = text.find(kReplaceFirst, position);
        if (expressionEnd == std::string_view::npos)
            throw MetafileRefusal{"unbalanced filter " + std::to_string(number) + ": no \"),REPLACEFIRST(\" after its expression"};
        filter.regex = text.substr(position, expressionEnd - position);
        position = expressionEnd + kReplaceFirst.size();
        bool last = false;
        const size_t close = templateEnd(text, position, last);
        if (close == std::string_view::npos)
            throw MetafileRefusal{"unbalanced filter " + std::to_string(number) +
                                  ": REPLACEFIRST( is not closed by \")\" and the list by \"}\""};
        filter.replacement = text.substr(position, close - position);
        // Has to run before the push below, which moves the filter away.
        checkExpression(filter.regex);
        attribute.filters.push_back(std::move(filter));
        // Steps over ")}"; the caller then finds either nothing or the description.
        if (last) return text.substr(close + 2);
        position = close + 5; // past ") OR "
    }
}

// Reads the fields strictly in order: name, type letter, size, filter list, description.
// readMetafile passes only trimmed, non-empty lines, so the name cannot be empty.
AttributeSpec readAttributeLine(std::string_view line, int lineNumber) {
    AttributeSpec attribute;
    attribute.lineNumber = lineNumber;
    std::string_view rest = line;
    attribute.name = nextMetafileWord(rest);
    const std::string_view type = nextMetafileWord(rest);
    if (type.size() != 1 || !((type[0] >= 'A' && type[0] <= 'Z') || (type[0] >= 'a' && type[0] <= 'z')))
        throw MetafileRefusal{"attribute \"" + attribute.name + "\" needs a type letter after its name"};
    attribute.type = type[0];
    attribute.size = metafileNumber(nextMetafileWord(rest), 0, "the size of attribute \"" + attribute.name + "\"");
    rest = trimMetafileBlanks(rest);
    // 9 is the length of "+FILTER={". A list must come before the description, since everything
    // after the "@" is taken as description, a later "+FILTER={" included.
    if (startsWith(rest, "+FILTER={")) rest = trimMetafileBlanks(readFilterList(rest.substr(9), attribute));
    if (rest.empty()) return attribute;
    if (rest.front() != '@')
        throw MetafileRefusal{"unexpected text \"" + std::string(rest) + "\" in attribute \"" + attribute.name +
                              "\" (+FILTER={...} or @description expected)"};
    attribute.description = trimMetafileBlanks(rest.substr(1));
    return attribute;
}

} // namespace

// Walks the text line by line and hands each one to the reader for its directive, or to
// readAttributeLine when it lacks "//". The readers fill one TableSpec and report trouble by
// throwing MetafileRefusal, so the first bad line ends the reading. TableSpec stores strings, not
// views, so the result does not depend on text afterwards.
MetafileResult readMetafile(std::string_view text) {
    TableSpec table;
    bool haveAppl = false;
    bool haveName = false;
    bool inAttributes = false;
    int lineNumber = 0;
    try {
        while (!text.empty()) {
            // Counted before blank lines are skipped, so that the number matches the caller's
            // text. The catch below uses the value of the line being read.
            ++lineNumber;
            const size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            // Must come before the trimming: a CR at the end would shield the blanks in front of
            // it. Only one is removed.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = trimMetafileBlanks(line);
            if (line.empty()) continue;
            if (!startsWith(line, "//")) {
                if (!inAttributes)
                    throw MetafileRefusal{"attribute line before //ATTRIBUTES (or a directive without \"//\")"};
                table.attributes.push_back(readAttributeLine(line, lineNumber));
                continue;
            }
            std::string_view rest = line;
            const std::string_view directive = nextMetafileWord(rest);
            if (directive == "//APPL") {
                if (haveAppl) throw MetafileRefusal{"a second //APPL line"};
                haveAppl = true;
                readApplLine(rest, table);
            } else if (directive == "//NAME") {
                if (haveName) throw MetafileRefusal{"a second //NAME line"};
                haveName = true;
                readNameLine(rest, table);
            } else if (directive == "//SOURCE") {
                table.sources.push_back(readSourceLine(rest, lineNumber));
            } else if (directive == "//RECORDSET") {
                // No separate flag is needed, as a line that was read successfully leaves at least
                // 1 here.
                if (table.recordSetLines != 0) throw MetafileRefusal{"a second //RECORDSET line"};
                readRecordSetLine(rest, table);
            } else if (directive == "//ATTRIBUTES") {
                if (inAttributes) throw MetafileRefusal{"a second //ATTRIBUTES line"};
                if (trimMetafileBlanks(rest) != "NEWLINE")
                    throw MetafileRefusal{"//ATTRIBUTES takes NEWLINE (records are lines)"};
                // Stays set to the end of the text, so other directives may still follow and
                // attribute lines may continue after them.
                inAttributes = true;
            } else {
                throw MetafileRefusal{"unknown directive \"" + std::string(directive) + "\""};
            }
        }
    } catch (const MetafileRefusal &refusal) {
        // The partly filled table is dropped, so a caller gets a whole table or none. Other
        // exceptions, such as std::bad_alloc, pass through.
        return MetafileResult{std::nullopt, "line " + std::to_string(lineNumber) + ": " + refusal.reason};
    }
    // Known only once the whole text is read, hence no line number; empty text ends here too. The
    // name is the one required directive: a table without //APPL, sources or attributes is
    // returned as it is.
    if (!haveName) return MetafileResult{std::nullopt, "no //NAME line: the table has no name"};
    return MetafileResult{std::move(table), {}};
}

} // namespace wpalog
