/*
 * Walks a document from one "<" to the next, cuts names, values and texts out of the buffer with
 * NUL bytes and hands them to an XMLHandler as events. parse() sets up the state and calls
 * parseDocument(), which deals with texts, comments, declarations and plain tags itself and passes
 * start tags with a blank after the name to readAttributes(). Both send text through
 * replaceEntities(), which shrinks it in place and asks the virtual decodeValue() for numeric
 * references. elementStack_ pairs start tags with end tags, and position_ follows the scan for
 * offset(). The first error ends the parse.
 */
#include "xmlparser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ywn.h"

// Shared by every Parser and passed as a non-const pointer: an entry put in by a handler would
// show up on later tags without attributes.
HashMap EMPTY_ATTRS;

// ---- XMLHandler -----------------------------------------------------------------------

XMLHandler::~XMLHandler() = default;

void XMLHandler::startElement(const char *, HashMap *) {}

void XMLHandler::endElement(const char *) {}

void XMLHandler::characters(const char *) {}

void XMLHandler::fatalError(const char *) {}

namespace {

// Formats into a heap buffer sized for the text; null when the format or memory fails.
char *formatMessage(const char *format, const char *text1, const char *text2)
    __attribute__((format(printf, 1, 0)));

char *formatMessage(const char *format, const char *text1, const char *text2) {
    // The first call has no buffer and only measures: "Unrecognized entity: %s" with "foo" gives
    // 24, so 25 bytes are allocated, one of them for the NUL that snprintf does not count.
    const int length = snprintf(nullptr, 0, format, text1, text2);
    if (length < 0) return nullptr;
    char *message = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (message == nullptr) return nullptr;
    snprintf(message, static_cast<size_t>(length) + 1, format, text1, text2);
    return message;
}

} // namespace

// A null text becomes "", because a null argument for "%s" is undefined. The result goes to the
// one-argument virtual, so a handler overrides only that one to see every message.
void XMLHandler::fatalError(const char *format, const char *text) {
    // The second text is never consumed by a one-text format.
    char *message = formatMessage(format, text != nullptr ? text : "", "");
    // If formatting failed, the handler gets the raw format, "%s" included, so the error still
    // arrives.
    fatalError(message != nullptr ? message : format);
    // The message ends here: a handler that wants to keep it has to copy it during the call.
    free(message);
}

void XMLHandler::fatalError(const char *format, const char *text1, const char *text2) {
    char *message = formatMessage(format, text1 != nullptr ? text1 : "", text2 != nullptr ? text2 : "");
    fatalError(message != nullptr ? message : format);
    free(message);
}

// ---- Parser -------------------------------------------------------------------------------

namespace {

// The name is delimited by its length, since the ";" behind it has not been overwritten. Case
// matters: "LT" does not match "lt".
bool isNamed(const char *name, size_t length, const char *entity) {
    return strlen(entity) == length && memcmp(name, entity, length) == 0;
}

// The byte a predefined entity stands for, or -1.
int predefinedEntity(const char *name, size_t length) {
    switch (length) {
    case 2:
        if (isNamed(name, length, "lt")) return '<';
        if (isNamed(name, length, "gt")) return '>';
        break;
    case 3:
        if (isNamed(name, length, "amp")) return '&';
        break;
    case 4:
        if (isNamed(name, length, "quot")) return '"';
        if (isNamed(name, length, "apos")) return '\'';
        break;
    default:
        break;
    }
    // No predefined character is negative, so -1 cannot be mistaken for one.
    return -1;
}

// Gives 0 to 15, for example 'b' - 'a' + 10 = 11. The terminating NUL gives -1 like any other
// non-digit, which is what stops the digit loop of readNumericReference().
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

Parser::Parser(XMLHandler *handler) : handler_(handler) {}

// With a null handler the three report() forms drop the message; the caller must still return
// false itself to end the parse.
void Parser::report(const char *message) {
    if (handler_ != nullptr) handler_->fatalError(message);
}

void Parser::report(const char *format, const char *text) {
    if (handler_ != nullptr) handler_->fatalError(format, text);
}

void Parser::report(const char *format, const char *text1, const char *text2) {
    if (handler_ != nullptr) handler_->fatalError(format, text1, text2);
}

NumericReference readNumericReference(const char *reference) {
    // Unsigned arithmetic wraps modulo 2^64; the overflow is noted, the wrapped value kept.
    NumericReference result;
    bool overflow = false;
    // Steps over the "#". "#x41" reads 4, then 4 * 16 + 1 = 65; "#65" reaches the same number in
    // the decimal branch.
    const char *digit = reference + 1;
    const char *first;
    if (*digit == 'x') {
        first = ++digit;
        for (; hexDigit(*digit) >= 0; ++digit) {
            // Above 2^60 - 1, multiplying by 16 pushes bits out of the top.
            if (result.value > (~0ull >> 4)) overflow = true;
            result.value = result.value * 16u + static_cast<unsigned>(hexDigit(*digit));
        }
    } else {
        first = digit;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            const unsigned d = static_cast<unsigned>(*digit - '0');
            // Tested before the multiplication and with the new digit counted in: after
            // 1844674407370955161 a 5 still fits 64 bits, a 6 does not.
            if (result.value > (~0ull - d) / 10u) overflow = true;
            result.value = result.value * 10u + d;
        }
    }
    // "#12a" yields the value 12 but is not plain, which keeps it out of the surrogate pairing
    // below.
    result.plain = digit != first && *digit == '\0' && !overflow;
    return result;
}

// Leaves the count at the 1 preset by replaceEntities(), so one byte is kept: 321 is 0x141 and
// becomes 0x41, "A". The caller's output is the "&" directly before the reference, so an override
// that writes several bytes overwrites its own input and must have read the number first.
void Parser::decodeValue(char *reference, char *output, int *) {
    *output = static_cast<char>(readNumericReference(reference).value & 0xFFu);
}

namespace {

// Asking for plain keeps out a long number that merely wrapped into the surrogate range.
bool isHighSurrogate(const NumericReference &r) { return r.plain && r.value >= 0xD800 && r.value <= 0xDBFF; }
bool isLowSurrogate(const NumericReference &r) { return r.plain && r.value >= 0xDC00 && r.value <= 0xDFFF; }

} // namespace

// In "a&lt;b&gt;" the first turn writes "<" at index 1 and reads on at 5. The second moves "b" to
// 2, writes ">" at 3 and reads on at 10, the NUL, which the last turn moves to 4: "a<b>". After a
// failure the text is left partly replaced.
bool Parser::replaceEntities(XMLHandler *handler, char *text) {
    // One pass with a read and a write position: each reference is replaced where the text
    // has shrunk to so far, and the scan goes on after the replacement, so a replaced "&"
    // never starts a new reference.
    char *read = text;
    char *write = text;
    for (;;) {
        char *ampersand = strchr(read, '&');
        // Without a ";" after this "&" there is none after any later "&" either: the rest
        // of the text stays as it is.
        char *semicolon = ampersand != nullptr ? strchr(ampersand + 1, ';') : nullptr;
        if (semicolon == nullptr) {
            // The extra byte takes the NUL along and so ends the shortened text.
            if (write != read) memmove(write, read, strlen(read) + 1);
            return true;
        }
        const size_t kept = static_cast<size_t>(ampersand - read);
        if (write != read) memmove(write, read, kept);
        write += kept;

        char *name = ampersand + 1;
        // The ";" may be far off: in "Fish & chips; peas" the name is " chips", which is unknown
        // and fails the text.
        const size_t length = static_cast<size_t>(semicolon - name);
        if (length == 0) {
            // A direct call may pass text from outside the document, where an offset would mean
            // nothing, so position_ moves only during a parse.
            if (inParse_) position_ = ampersand;
            if (handler != nullptr) handler->fatalError("Entity name cannot be empty");
            return false;
        }
        const int predefined = predefinedEntity(name, length);
        if (predefined >= 0) {
            *write++ = static_cast<char>(predefined);
        } else if (name[0] == '#' && length >= 2) {
            // The reference is handed over as its own C string; the ";" is consumed anyway.
            *semicolon = '\0';
            // A UTF-16 surrogate pair written as two references is one character: the
            // decoder gets its code point as one hexadecimal reference, written over the
            // pair (which is longer than "#x" and six digits).
            const NumericReference number = readNumericReference(name);
            // Only references that touch are joined. If the second is not a low surrogate, its ";"
            // is put back and the next turn of the loop reads it on its own.
            if (isHighSurrogate(number) && semicolon[1] == '&' && semicolon[2] == '#') {
                char *secondName = semicolon + 2;
                char *secondEnd = strchr(secondName, ';');
                if (secondEnd != nullptr) {
                    *secondEnd = '\0';
                    const NumericReference low = readNumericReference(secondName);
                    if (isLowSurrogate(low)) {
                        // For D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives
                        // 0x1F600.
                        const unsigned long long codePoint =
                            0x10000u + ((number.value - 0xD800u) << 10) + (low.value - 0xDC00u);
                        // The shortest pair, such as "#xD83D;&#xDE00", leaves 14 characters, and
                        // the longest result, "#x10FFFF", needs 8.
                        snprintf(name, static_cast<size_t>(secondEnd - name) + 1, "#x%llX", codePoint);
                        // From here on the pair counts as one reference, both for the room and for
                        // where reading resumes.
                        semicolon = secondEnd;
                    } else {
                        *secondEnd = ';';
                    }
                }
            }
            int written = 1;
            // The bytes are decoded over the "&" and moved down to the write position afterwards,
            // which leaves the name readable for the error message if the decoder refuses without
            // writing.
            decodeValue(name, ampersand, &written);
            if (written < 0) {
                if (inParse_) position_ = ampersand;
                if (handler != nullptr) handler->fatalError("Invalid character reference: &%s;", name);
                return false;
            }
            // A decoder may not grow the text: keep no more bytes than the reference held.
            const int room = static_cast<int>(semicolon + 1 - ampersand);
            if (written < 0) written = 0;
            // "&#9;" has room for 4 bytes, so a count of 5 is cut to 4 and the text behind the
            // reference stays untouched.
            if (written > room) written = room;
            if (write != ampersand) memmove(write, ampersand, static_cast<size_t>(written));
            write += written;
        } else {
            *semicolon = '\0';
            if (inParse_) position_ = ampersand;
            if (handler != nullptr) handler->fatalError("Unrecognized entity: %s", name);
            return false;
        }
        read = semicolon + 1;
    }
}

// A null buffer fails with a trace only; the handler hears nothing of it.
bool Parser::parse(char *buffer) {
    TRC1_SCOPE();
    if (buffer == nullptr) {
        TRC1(TRC1_ERROR, "No document to parse");
        return false;
    }
    buffer_ = buffer;
    position_ = buffer;
    inParse_ = true;
    const bool parsed = parseDocument(buffer, buffer + strlen(buffer));
    inParse_ = false;
    // The stack holds pointers into the caller's buffer, which may be gone before the next parse.
    // buffer_ and position_ are kept so that offset() can still place the error.
    elementStack_.clear();
    if (attributes_.getCount() > 0) attributes_.clear();
    return parsed;
}

bool Parser::parseDocument(char *buffer, char *end) {
    // Every NUL the parser writes lies behind the scan position, so the first NUL at or
    // after the scan position is always the document's end: scans by C-string functions
    // never run past it.
    char *p = buffer;
    // An empty document skips the loop and succeeds.
    while (p < end) {
        char *open = static_cast<char *>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (open == nullptr) {
            position_ = end;
            if (elementStack_.getCount() > 0) {
                report("Missing end tag for element: %s", static_cast<const char *>(elementStack_.peek()));
                return false;
            }
            return true; // text after the last tag is not reported
        }
        if (open > p && handler_ != nullptr) {
            // During characters() the offset is the start of the text; a bad reference moves it to
            // its "&".
            position_ = p;
            *open = '\0';
            // The "<" has been overwritten by now, so the replacement ends there and cannot reach
            // into the tag.
            if (!replaceEntities(handler_, p)) return false;
            handler_->characters(p);
        }
        char *t = open + 1;
        position_ = open;

        if (end - t >= 3 && t[0] == '!' && t[1] == '-' && t[2] == '-') {
            // The search begins behind the opening dashes, so "<!-->" is not closed by its own
            // dashes.
            char *close = static_cast<char *>(memmem(t + 3, static_cast<size_t>(end - (t + 3)), "-->", 3));
            if (close == nullptr) {
                report("Unfinished comment found");
                return false;
            }
            p = close + 3;
            continue;
        }
        if (t < end && t[0] == '?') {
            char *close = static_cast<char *>(memmem(t + 1, static_cast<size_t>(end - (t + 1)), "?>", 2));
            if (close == nullptr) {
                report("Unfinished declaration found");
                return false;
            }
            p = close + 2;
            continue;
        }

        // For "<a/>" this stops at the slash after the name; for "</a>" it stops at once, with q
        // == t.
        char *q = t + strcspn(t, " />");
        if (q >= end) {
            report("Cannot find end of tag");
            return false;
        }
        // The second scan passes the slash, so for "</a>" t becomes "/a", and the tests of t[0]
        // below tell an end tag by it.
        if (q == t) {
            // The tag begins with a separator, as an end tag does with "/".
            q = t + strcspn(t, " >");
            if (q >= end) {
                report("Cannot find end of tag");
                return false;
            }
        }

        if (*q == '/') {
            if (q + 1 >= end || q[1] != '>') {
                report("Incorrect end of tag");
                return false;
            }
            *q = '\0';
            if (t[0] == '/') {
                report("Self terminated tag for end tag: %s", t);
                return false;
            }
            // Start and end are reported together, so the element does not go on the stack.
            if (handler_ != nullptr) {
                handler_->startElement(t, &EMPTY_ATTRS);
                handler_->endElement(t);
            }
            p = q + 2;
        } else if (*q == '>') {
            *q = '\0';
            p = q + 1;
            if (t[0] == '/') {
                const char *name = t + 1;
                if (elementStack_.getCount() == 0) {
                    report("Unbalanced end tag found:");
                    return false;
                }
                // The popped pointer stays usable after the pop, because the name lies in the
                // document buffer.
                const char *innermost = static_cast<const char *>(elementStack_.pop());
                if (strcmp(innermost, name) != 0) {
                    report("Mismatched end tag found: %s != %s", name, innermost);
                    return false;
                }
                if (handler_ != nullptr) handler_->endElement(name);
            } else {
                if (handler_ != nullptr) handler_->startElement(t, &EMPTY_ATTRS);
                // The name was ended by the NUL written over ">", so the pointer alone is enough
                // until the end tag is compared with it.
                elementStack_.add(t);
            }
        } else {
            *q = '\0';
            if (t[0] == '/') {
                report("Element ending tags cannot have attributes");
                return false;
            }
            const bool read = readAttributes(t, q + 1, end, &p);
            // Cleared on failure too, so that no attribute carries over to another tag.
            if (attributes_.getCount() > 0) attributes_.clear();
            if (!read) return false;
        }
    }
    // Reached when the document ends directly behind a tag; trailing text takes the similar check
    // inside the loop.
    if (elementStack_.getCount() > 0) {
        position_ = end;
        report("Missing end tag for element: %s", static_cast<const char *>(elementStack_.peek()));
        return false;
    }
    return true;
}

// Reads attributes from cursor until ">" or "/>", then reports the element once with the filled
// map and sets *next behind the tag. Only the ">" form pushes the name, as an end tag must follow
// it. On failure *next is left alone.
bool Parser::readAttributes(char *name, char *cursor, char *end, char **next) {
    for (;;) {
        while (cursor < end && *cursor == ' ') ++cursor;
        if (cursor >= end) {
            report("Cannot find end of tag or start of attribute");
            return false;
        }
        if (*cursor == '>') {
            // Attributes have moved position_ forward; it goes back so that offset() names the tag
            // during startElement().
            position_ = name - 1; // the tag's "<"
            if (handler_ != nullptr) handler_->startElement(name, &attributes_);
            elementStack_.add(name);
            *next = cursor + 1;
            return true;
        }
        if (*cursor == '/') {
            if (cursor + 1 >= end || cursor[1] != '>') {
                report("Incorrect end of tag found");
                return false;
            }
            position_ = name - 1;
            if (handler_ != nullptr) {
                handler_->startElement(name, &attributes_);
                handler_->endElement(name);
            }
            *next = cursor + 2;
            return true;
        }
        char *const attributeStart = cursor;
        position_ = attributeStart;
        char *equals = static_cast<char *>(memchr(cursor, '=', static_cast<size_t>(end - cursor)));
        if (equals == nullptr) {
            report("Cannot find start of attribute value");
            return false;
        }
        *equals = '\0';
        if (equals + 1 >= end || equals[1] != '"') {
            report("Attribute value does not start with quote");
            return false;
        }
        char *value = equals + 2;
        char *close = static_cast<char *>(memchr(value, '"', static_cast<size_t>(end - value)));
        if (close == nullptr) {
            report("Cannot find end of attribute value");
            return false;
        }
        *close = '\0';
        // The value already ends at its own NUL. Shrinking it does not move close, so the scan can
        // go on from there.
        if (!replaceEntities(handler_, value)) return false;
        // The count shows a repeated name: for x, y, x it goes 1, 2, 2, and the third put adds
        // nothing.
        const int stored = attributes_.getCount();
        attributes_.put(cursor, value);
        if (attributes_.getCount() == stored) {
            // A second value would silently replace the first: the writer meant one of them.
            position_ = attributeStart;
            report("Attribute %s appears twice in element %s", cursor, name);
            return false;
        }
        cursor = close + 1;
    }
}
