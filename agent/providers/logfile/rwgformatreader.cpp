/*
 * Turns the text of a format file into RWGFormatNode objects and hands each to an RWGFormatSink.
 * Scanner and parser share one FormatFileReader: next() cuts tokens according to mode_ and
 * offset_, which move on as tokens are read, so tokens cannot be pushed back or read ahead.
 * ReadFmt loads the file and passes its text to ReadFmtText, which runs read() over it;
 * parseFormatOnOwnThread does this on a separate thread while it holds parserMtx. Errors go
 * through report(), which marks the read as failed without stopping it.
 */
#include "rwgformatreader.h"

#include "expression.h"
#include "utilities.h"
#include "ywn.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

const char *const mappableQVXAttributes[] = {
    "Class",       "msg",         "CustomSlot1", "CustomSlot2",    "CustomSlot3",    "CustomSlot4",
    "CustomSlot5", "CustomSlot6", "CustomSlot7", "CustomSlot8",    "CustomSlot9",    "CustomSlot10",
    "CustomInteger1", "CustomInteger2", "CustomInteger3", ""};

std::mutex parserMtx;

bool isVar(const char *text) {
    if (text == nullptr || text[0] != '$') return false;
    for (const char *c = text + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

namespace {

// The longest token kept whole: 2047 bytes pass, 2048 are replaced in make().
constexpr size_t kMaxTokenLength = 2047;

// The line feed is not white space here, because the scanner turns it into the LineEnd token that
// closes a definition's lines.
bool isFmtWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
// Ends a word. "/" is not in the list, so a comment is recognised only where a token begins:
// "a//b" stays one word, while in "a //b" the second part is a comment.
bool isFmtSeparator(char c) {
    return isFmtWhiteSpace(c) || c == '\n' || c == '\0' || c == '"' || c == '%' || c == '(' || c == ')' || c == ',';
}

// Compares exactly, case included: "Class" passes, "class" does not. The empty entry only ends the
// loop, so an empty name is not mappable.
bool isMappable(const std::string &name) {
    for (const char *const *entry = mappableQVXAttributes; **entry != '\0'; ++entry) {
        if (name == *entry) return true;
    }
    return false;
}

// Which kinds can appear depends on the scanner's mode. A keyword comes out as a plain Word where
// its mode does not expect it.
enum class Tok {
    End, // end of the text
    Word,
    String,
    Space,   // a white-space run of the pattern line
    Specifier, // a format specifier of the pattern line
    Literal, // a one-character literal of the pattern line
    RegexText,
    LineEnd,
    LParen,
    RParen,
    Comma,
    Bad, // a lone '"', '%' or NUL where none may stand
    KwFormat,
    KwRegex,
    KwFollows,
    KwEnd,
    KwPrintf,
    KwDefault,
    KwLabel,
    KwFilename
};

struct Token {
    Tok kind;
    std::string text;
};

// The usual round is FileLevel, Header after FORMAT or REGEX, Pattern or Regex after the header's
// line end, Slots after the line that follows, and FileLevel again as soon as END is read.
enum class Mode { FileLevel, Header, Pattern, Regex, Slots };

// Scanner and parser of one read; nothing survives it, so every read starts afresh.
class FormatFileReader {
public:
    // Keeps a reference to text and the bare path pointer, so both must outlive the reader. The
    // code page is fixed here for the whole read.
    FormatFileReader(const std::string &text, const char *path, RWGFormatSink *config, RWGSettingSource *settings,
                     std::vector<FormatFileError> *errors)
        : text_(text), path_(path ? path : ""), config_(config), settings_(settings), errors_(errors),
          codepage_(config->configFilesAreUTF8() ? 1208 : config->getCodepage()) {}

    // 0 without errors, else 1.
    int read() {
        Token token = next();
        while (token.kind != Tok::End) {
            // readDefinition() has already reported when it returns false, so only a stray token
            // at file level is reported below. Either way the text is skipped up to a keyword,
            // which starts the next round.
            if ((token.kind == Tok::KwFormat || token.kind == Tok::KwRegex) && readDefinition()) {
                token = next();
                continue;
            }
            if (token.kind != Tok::KwFormat && token.kind != Tok::KwRegex) report("parse error");
            token = skipToNextDefinition();
        }
        return failed_ ? 1 : 0;
    }

    // Errors outside the text (the file itself) go through the same routine.
    void report(const std::string &message) {
        failed_ = true;
        TRC1_FUNCTION();
        TRC1_ALWAYS("Format file parse error in file %s at line %d: \"%s\" error is: \"%s\"", path_, linenum_,
                    lastToken_.c_str(), message.c_str());
        if (errors_) errors_->push_back({linenum_, lastToken_, message});
    }

private:
    // ---- scanner

    bool at(size_t ahead, char c) const { return pos_ + ahead < text_.size() && text_[pos_ + ahead] == c; }
    bool atEnd(size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }
    bool lineFeedAhead() const { return text_.find('\n', pos_) != std::string::npos; }

    // "/*" followed by a separator or the end opens a block comment (the regular-expression
    // line only takes a carriage return or line end there).
    bool blockCommentStarts() const {
        if (!at(0, '/') || !at(1, '*')) return false;
        if (atEnd(2)) return true;
        const char after = text_[pos_ + 2];
        return mode_ == Mode::Regex ? after == '\r' || after == '\n' : isFmtSeparator(after);
    }
    // Counts the line feeds it passes but yields no LineEnd for them, so a comment over several
    // lines does not end the line it began on. An unclosed comment runs to the end of the text.
    void skipBlockComment() {
        pos_ += 2;
        while (!atEnd() && !(at(0, '*') && at(1, '/'))) {
            if (text_[pos_] == '\n') ++linenum_;
            ++pos_;
        }
        if (!atEnd()) pos_ += 2;
    }
    // "//" up to and including the next line feed, which is no line end.
    bool skipLineComment() {
        // Without a line feed ahead "//" opens no comment; on an unended last line it is read as
        // ordinary text.
        if (!at(0, '/') || !at(1, '/') || !lineFeedAhead()) return false;
        pos_ = text_.find('\n', pos_) + 1;
        ++linenum_;
        return true;
    }

    Token make(Tok kind, std::string text) {
        if (text.size() > kMaxTokenLength) {
            const std::string message = "token too long " + text.substr(0, 100);
            yyerror(message.c_str());
            text = "???";
        }
        // Every token passes through here, so report() quotes the one scanned last, not one the
        // parser may still hold.
        lastToken_ = text;
        return {kind, std::move(text)};
    }

    // Recognises keywords by mode, so the same spelling can be a name elsewhere: in "FORMAT
    // FORMAT" the second word is scanned in Header mode and becomes the class name.
    Token keywordOrWord(std::string word) {
        static const struct {
            const char *text;
            Tok kind;
        } keywords[] = {{"FORMAT", Tok::KwFormat}, {"REGEX", Tok::KwRegex},     {"FOLLOWS", Tok::KwFollows},
                        {"END", Tok::KwEnd},       {"PRINTF", Tok::KwPrintf},   {"DEFAULT", Tok::KwDefault},
                        {"LABEL", Tok::KwLabel},   {"FILENAME", Tok::KwFilename}};
        Tok kind = Tok::Word;
        for (const auto &keyword : keywords) {
            if (word == keyword.text) kind = keyword.kind;
        }
        switch (mode_) {
        case Mode::FileLevel:
            // After "END" whose line end a comment hid, "FORMAT" is only a word.
            if ((kind == Tok::KwFormat || kind == Tok::KwRegex) && offset_ == 0) {
                // Kept for lineEnd(), which chooses the mode of the definition's second line from
                // it: 0 for FORMAT, 1 for REGEX.
                formatType_ = kind == Tok::KwFormat ? 0 : 1;
                offset_ = 1;
                mode_ = Mode::Header;
                return make(kind, std::move(word));
            }
            break;
        case Mode::Header:
            if (kind == Tok::KwFollows) return make(kind, std::move(word));
            break;
        case Mode::Pattern:
            if (kind == Tok::KwRegex) return make(kind, std::move(word));
            break;
        case Mode::Slots:
            // The mode leaves Slots at once, but offset_ stays above 0, so the line feed after END
            // still comes out as the LineEnd that readDefinition() requires.
            if (kind == Tok::KwEnd) mode_ = Mode::FileLevel;
            if (kind != Tok::KwFormat && kind != Tok::KwFollows) return make(kind, std::move(word));
            break;
        case Mode::Regex:
            break;
        }
        return make(Tok::Word, std::move(word));
    }

    // Moves the mode on by line. For FORMAT the keyword sets offset_ to 1; the header's line end
    // selects Pattern and makes it 2; the pattern's line end selects Slots and makes it 3; later
    // line ends only add to it.
    Token lineEnd() {
        ++pos_;
        ++linenum_;
        if (offset_ == 1) mode_ = formatType_ == 0 ? Mode::Pattern : Mode::Regex;
        if (offset_ == 2) mode_ = Mode::Slots;
        ++offset_;
        return make(Tok::LineEnd, "\n");
    }

    // Takes the line as one token, blanks and quotes included, and leaves its line end for the
    // next call. Comments count only at the start of the line; "//" further on belongs to the
    // expression.
    Token regexLine() {
        for (;;) {
            while (at(0, '\r')) ++pos_;
            if (atEnd()) return make(Tok::End, "");
            if (text_[pos_] == '\n') return lineEnd();
            if (skipLineComment()) continue;
            if (blockCommentStarts()) {
                skipBlockComment();
                continue;
            }
            // A carriage return stops the expression too, so the one before a line feed does not
            // become part of it. Text after a lone carriage return is a second RegexText, which
            // readDefinition() refuses.
            const size_t stop = text_.find_first_of("\r\n", pos_);
            const size_t end = stop == std::string::npos ? text_.size() : stop;
            std::string line = text_.substr(pos_, end - pos_);
            pos_ = end;
            return make(Tok::RegexText, std::move(line));
        }
    }

    // A double-quoted string of the slot lines, quotes and backslashes kept; false (nothing
    // consumed) when it is not closed.
    bool quotedString(std::string *text) {
        // A backslash takes the next character with it. For "a\"b" at position 0, i goes 1, 2, 4,
        // 5 and stops at the closing quote, so the token has all six characters.
        size_t i = pos_ + 1;
        while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
        // A backslash as the last character carries i one past the end, hence >= and not ==.
        if (i >= text_.size()) return false;
        *text = text_.substr(pos_, i + 1 - pos_);
        pos_ = i + 1;
        return true;
    }

    // Reads "%t", "%n", or "%" with optional digits, "s" and an optional "+" or "*". "%12s+" is
    // one specifier; "%5d" gives the literal "%" and then the word "5d", because only the percent
    // sign is consumed.
    Token specifierOrPercent() {
        size_t i = pos_ + 1;
        if (i < text_.size() && (text_[i] == 't' || text_[i] == 'n')) {
            pos_ = i + 1;
            return make(Tok::Specifier, text_.substr(i - 1, 2));
        }
        while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
        if (i < text_.size() && text_[i] == 's') {
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '*')) ++i;
            std::string specifier = text_.substr(pos_, i - pos_);
            pos_ = i;
            return make(Tok::Specifier, std::move(specifier));
        }
        ++pos_;
        return make(Tok::Literal, "%");
    }

    Token next() {
        if (mode_ == Mode::Regex) return regexLine();
        for (;;) {
            // At the end of the text each further call returns End again, which is what lets the
            // skipping loop of skipToNextDefinition() finish.
            if (atEnd()) return make(Tok::End, "");
            const char c = text_[pos_];
            if (isFmtWhiteSpace(c)) {
                while (!atEnd() && isFmtWhiteSpace(text_[pos_])) ++pos_;
                if (mode_ == Mode::Pattern) return make(Tok::Space, " ");
                continue;
            }
            if (c == '\n') {
                // Between definitions offset_ is 0 and empty lines mean nothing. Inside one, each
                // line feed is a token, so an empty line among the slot lines is a LineEnd where a
                // name or END must stand, and a syntax error.
                if (offset_ == 0) {
                    ++pos_;
                    ++linenum_;
                    continue;
                }
                return lineEnd();
            }
            if (skipLineComment()) continue;
            if (blockCommentStarts()) {
                skipBlockComment();
                continue;
            }
            if (c == '"') {
                std::string quoted;
                // An unclosed quote leaves pos_ unchanged in quotedString(), so the mark alone is
                // passed below and becomes a Bad token, which no rule of the parser accepts.
                if (mode_ == Mode::Slots && quotedString(&quoted)) return make(Tok::String, std::move(quoted));
                ++pos_;
                return make(mode_ == Mode::Pattern ? Tok::Literal : Tok::Bad, "\"");
            }
            if (c == '%') {
                if (mode_ == Mode::Pattern) return specifierOrPercent();
                ++pos_;
                return make(Tok::Bad, "%");
            }
            if (c == '(' || c == ')' || c == ',') {
                ++pos_;
                if (mode_ == Mode::Pattern) return make(Tok::Literal, std::string(1, c));
                return make(c == '(' ? Tok::LParen : c == ')' ? Tok::RParen : Tok::Comma, std::string(1, c));
            }
            if (c == '\0') {
                ++pos_;
                return make(Tok::Bad, std::string(1, '\0'));
            }
            const size_t start = pos_;
            while (!atEnd() && !isFmtSeparator(text_[pos_])) ++pos_;
            return keywordOrWord(text_.substr(start, pos_ - start));
        }
    }

    // ---- parser

    bool syntaxError() {
        report("parse error");
        return false;
    }

    // After a syntax error: skips to the next "FORMAT" or "REGEX" at file level (a definition
    // being read first runs to its "END"); the end of the text gives up.
    Token skipToNextDefinition() {
        for (;;) {
            // keywordOrWord() takes FORMAT and REGEX at file level only when offset_ is 0; a
            // definition given up midway would leave it higher.
            if (mode_ == Mode::FileLevel) offset_ = 0;
            Token token = next();
            if (token.kind == Tok::End || token.kind == Tok::KwFormat || token.kind == Tok::KwRegex) return token;
        }
    }

    // From the keyword just read to the line end after "END"; false after a syntax error.
    bool readDefinition() {
        Token token = next();
        if (token.kind != Tok::Word) return syntaxError();
        const std::string className = token.text;
        RWGFormatNode *superclass = nullptr;
        token = next();
        if (token.kind == Tok::KwFollows) {
            token = next();
            if (token.kind != Tok::Word) return syntaxError();
            // Looked up before the new node is added, so the node being defined is not found here.
            // An undefined name is reported without giving up: the definition is read on with no
            // superclass.
            superclass = config_->getFormat(token.text.c_str());
            if (superclass == nullptr) report(token.text.substr(0, 100) + " is not defined");
            token = next();
        }
        if (token.kind != Tok::LineEnd) return syntaxError();
        auto *node = new RWGFormatNode(className.c_str(), codepage_);
        // The node is added once its header is complete and filled afterwards through the same
        // pointer, so the sink must keep it alive while the definition is read.
        config_->addFormat(node);

        if (formatType_ == 0) {
            // Counts the tokens handed over, so that an empty pattern line is refused. The first
            // token of another kind ends the loop, and it must be the line end.
            int parts = 0;
            for (token = next(); token.kind == Tok::Word || token.kind == Tok::Space || token.kind == Tok::Specifier ||
                                 token.kind == Tok::Literal;
                 token = next(), ++parts)
                node->addToExpression(token.text.c_str());
            if (parts == 0 || token.kind != Tok::LineEnd) return syntaxError();
        } else {
            token = next();
            if (token.kind != Tok::RegexText) return syntaxError();
            // An expression that ICU refuses fails the read but is no syntax error: the slot lines
            // are still read into the node.
            checkAndAddRegex(node, token.text);
            if (next().kind != Tok::LineEnd) return syntaxError();
        }
        node->setSuperclass(superclass);

        for (;;) {
            token = next();
            if (token.kind == Tok::KwEnd) {
                // END needs a line feed as well. When it is the very last text, next() returns End
                // and the read fails, though the node and its slots are already in the
                // configuration.
                if (next().kind != Tok::LineEnd) return syntaxError();
                offset_ = 0;
                return true;
            }
            if (token.kind != Tok::Word || !readSlotLine(node, token.text)) return syntaxError();
        }
    }

    // The rest of a slot line after its name, its line end included.
    bool readSlotLine(RWGFormatNode *node, const std::string &name) {
        // A false result is not reported here; readDefinition() turns it into the syntax error.
        // The slot reaches the node only after its line end was seen, so a broken line adds
        // nothing.
        Token token = next();
        // Owned here until addSlot(), because the early returns below would otherwise leak a
        // half-filled slot.
        std::unique_ptr<RWGSlot> printfSlot;
        RWGSlotType type = SLOT_LITERAL;
        std::string value;
        switch (token.kind) {
        case Tok::Word:
            // A bare $1 is a variable and a bare word a literal; a quoted "$1" stays a literal,
            // since strings keep the initial type.
            type = isVar(token.text.c_str()) ? SLOT_VARIABLE : SLOT_LITERAL;
            value = token.text;
            break;
        case Tok::String:
            value = token.text;
            break;
        case Tok::KwDefault:
            type = SLOT_DEFAULT;
            break;
        case Tok::KwLabel:
            type = SLOT_LABEL;
            break;
        case Tok::KwFilename:
            type = SLOT_FILENAME;
            value = "%ZRB_FILENAME%";
            break;
        case Tok::KwRegex:
            type = SLOT_REGEX;
            value = "%ZRB_REGEX%";
            break;
        case Tok::KwPrintf:
            printfSlot = std::make_unique<RWGSlot>(name.c_str(), SLOT_PRINTF, settings_, codepage_);
            if (next().kind != Tok::LParen) return false;
            token = next();
            if (token.kind != Tok::String) return false;
            printfSlot->setValue(token.text.c_str());
            // The list may be empty: PRINTF("up") goes straight to the closing parenthesis. Each
            // comma needs a word after it, so a trailing comma fails.
            for (token = next(); token.kind == Tok::Comma; token = next()) {
                token = next();
                if (token.kind != Tok::Word) return false;
                printfSlot->addPrintfVar(token.text.c_str());
            }
            if (token.kind != Tok::RParen) return false;
            break;
        default:
            return false;
        }
        token = next();
        std::string custom;
        if (token.kind == Tok::Word) {
            custom = token.text;
            // An unknown attribute fails the read but not the line: the slot is still added, with
            // that name as its mapping.
            if (!isMappable(custom)) report("Invalid QVX attribute mapping: '" + custom + "'");
            token = next();
        }
        if (token.kind != Tok::LineEnd) return false;
        if (printfSlot) {
            printfSlot->setQVXCustomSlot(custom.c_str());
            node->addSlot(printfSlot.release());
        } else {
            node->addSlot(new RWGSlot(name.c_str(), value.c_str(), type, custom.c_str(), settings_, codepage_));
        }
        return true;
    }

    // The regular expression goes to the node only when ICU compiles it.
    void checkAndAddRegex(RWGFormatNode *node, const std::string &text) {
        // Converts twice, because uregex_open takes UTF-16 while the node is given UTF-8. Each way
        // out frees the buffers this method still holds.
        char *utf8 = Utilities::codepageToUTF8(codepage_, text.c_str());
        if (utf8 == nullptr) {
            report("Out of memory error");
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        // Asks for the length only: without a destination ICU sets length and signals overflow, so
        // that error is the expected result. Empty text would not overflow, but regexLine() yields
        // at least one character.
        u_strFromUTF8(nullptr, 0, &length, utf8, -1, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) {
            report(std::string("Unexpected error determining buffer size needed for UTF16 conversion of string \"") +
                   utf8 + "\".  Error code: " + std::to_string(status));
            free(utf8);
            return;
        }
        // Two bytes for each UTF-16 unit and two for the terminator: a length of 5 takes 12 bytes,
        // and the second conversion gets a capacity of 6.
        auto *utf16 = static_cast<UChar *>(calloc(1, 2 * static_cast<size_t>(length) + 2));
        if (utf16 == nullptr) {
            report(std::string("Unable to allocate memory to convert regex to UTF16: ") + utf8);
            free(utf8);
            return;
        }
        status = U_ZERO_ERROR;
        u_strFromUTF8(utf16, length + 1, &length, utf8, -1, &status);
        if (U_FAILURE(status)) {
            report(std::string("Unable to convert regex to UTF16: ") + utf8 + " Error code: " + std::to_string(status));
        } else {
            UParseError where{};
            status = U_ZERO_ERROR;
            URegularExpression *compiled = uregex_open(utf16, length, 0, &where, &status);
            if (!U_FAILURE(status)) {
                uregex_close(compiled);
                node->addRegex(utf8);
                // addRegex() has taken the buffer; with the pointer cleared, the free() at the end
                // does nothing.
                utf8 = nullptr;
            } else {
                // ICU's postContext holds up to 15 UTF-16 units and a terminator. At three bytes
                // each that is 45, which fits the 48 offered, and the last byte stays zero.
                char context[49] = {};
                UErrorCode contextStatus = U_ZERO_ERROR;
                u_strToUTF8(context, sizeof context - 1, nullptr, where.postContext, -1, &contextStatus);
                if (U_FAILURE(contextStatus)) context[0] = '\0';
                report("Invalid regular expression at position: " + std::to_string(where.offset) + ", '" + context +
                       "'");
            }
        }
        free(utf16);
        free(utf8);
    }

    const std::string &text_;
    size_t pos_ = 0;
    const char *path_;
    RWGFormatSink *config_;
    RWGSettingSource *settings_;
    std::vector<FormatFileError> *errors_;
    int codepage_;
    int linenum_ = 1;
    // Line within the definition, counted from 1 for the header; 0 means that none is open.
    int offset_ = 0;
    int formatType_ = 0;
    Mode mode_ = Mode::FileLevel;
    bool failed_ = false;
    std::string lastToken_;
};

} // namespace

int ReadFmtText(const std::string &text, const char *path, RWGFormatSink *config, RWGSettingSource *settings,
                std::vector<FormatFileError> *errors) {
    return FormatFileReader(text, path, config, settings, errors).read();
}

int ReadFmt(const char *path, RWGFormatSink *config, RWGSettingSource *settings,
            std::vector<FormatFileError> *errors) {
    TRC1_FUNCTION();
    // Without blocking: a FIFO would hold the parse, and parserMtx with it, until a writer
    // came.  Only a regular file is read; a directory would fail at its first read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // This failure is only traced; unlike those below it adds nothing to *errors.
    if (fd < 0) {
        TRC1_ALWAYS("Can't open format file %s", path);
        return -1;
    }
    std::string text;
    std::string problem;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        problem = std::string("cannot examine the file: ") + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else {
        char block[8192];
        for (;;) {
            const ssize_t got = ::read(fd, block, sizeof block);
            // An interrupted read is tried again. After any other error the part already read is
            // not parsed, because the function returns before ReadFmtText().
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) problem = std::string("read error: ") + strerror(errno);
            if (got <= 0) break;
            text.append(block, static_cast<size_t>(got));
        }
    }
    close(fd);
    if (!problem.empty()) {
        std::string empty;
        FormatFileReader(empty, path, config, settings, errors).report(problem);
        return 1;
    }
    return ReadFmtText(text, path, config, settings, errors);
}

namespace {

// Lives on the stack of parseFormatOnOwnThread(), which joins the thread before it reads result.
struct FormatParseJob {
    const char *path;
    RWGFormatSink *config;
    RWGSettingSource *settings;
    std::vector<FormatFileError> *errors;
    int result;
};

// Runs while its creator holds parserMtx, so nothing called from here may lock that mutex: it
// would wait for a thread that is itself waiting in pthread_join.
void *parseFormatThread(void *argument) {
    auto *job = static_cast<FormatParseJob *>(argument);
    job->result = ReadFmt(job->path, job->config, job->settings, job->errors);
    return nullptr;
}

} // namespace

int parseFormatOnOwnThread(const char *path, RWGFormatSink *config, RWGSettingSource *settings,
                           std::vector<FormatFileError> *errors) {
    TRC1_FUNCTION();
    // Held until this function returns, so a second caller starts its parse only after that.
    // ReadFmt() and ReadFmtText() do not take the lock themselves.
    std::lock_guard<std::mutex> serialised(parserMtx);
    FormatParseJob job{path, config, settings, errors, kFormatThreadFailed};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kFormatParseStackSize);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, hence rc in the trace.
    int rc = pthread_create(&thread, &attributes, parseFormatThread, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Couldn't launch a thread to parse format file; parsing failed with error %d", rc);
        return kFormatThreadFailed;
    }
    rc = pthread_join(thread, nullptr);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Couldn't join parser thread, error = %d", rc);
        return kFormatThreadFailed;
    }
    return job.result;
}
