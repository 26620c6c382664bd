/*
 * The agent's own XML parser: an in-place, one-pass event parser over a complete document
 * held in one writable, NUL-terminated buffer.
 *
 * Names, attribute values and texts handed to the handler point into the caller's buffer,
 * terminated by NUL bytes the parser writes over the markup; they stay valid as long as the
 * buffer does, so a handler that keeps anything longer copies it.
 *
 * What it understands: elements, attributes in double quotes, character data, the five
 * predefined entities, numeric character references (one byte each), comments and
 * declarations (skipped).  No namespaces, DTD, CDATA sections or encodings: bytes pass
 * through unchanged.  Lexical rules that documents for it must respect:
 *   - inside a tag only the blank (0x20) separates: a tab or line break after an element
 *     name is part of the name, and before an attribute part of the attribute's name;
 *   - an attribute name runs up to the next "=" (blanks before "=" belong to it), and its
 *     value must follow the "=" directly, in double quotes;
 *   - an attribute written twice in one tag fails the parse, as in any well-formed XML;
 *   - an "&" with no ";" anywhere after it is kept as it is;
 *   - end tags take no blank before their ">".
 */
#ifndef AGENT_BASE_XMLPARSER_H
#define AGENT_BASE_XMLPARSER_H

#include "hashmap.h"
#include "list.h"

// Receives the events of a parse.  Every operation does nothing by default.
class XMLHandler {
public:
    XMLHandler() = default;
    XMLHandler(const XMLHandler &) = default;
    XMLHandler &operator=(const XMLHandler &) = default;
    virtual ~XMLHandler();

    // attributes maps attribute names to values (both C strings in the document buffer);
    // it is EMPTY_ATTRS for a tag without attributes.  Handlers only read it, and only
    // during the call: the parser reuses the map for the next tag.
    virtual void startElement(const char *name, HashMap *attributes);
    virtual void endElement(const char *name);
    // Character data between two tags, references replaced; white space only is reported too.
    virtual void characters(const char *text);
    // The first error of a parse; the parse then fails.
    virtual void fatalError(const char *message);

    // Format the message (a printf format taking one, or two, "%s" texts) into a heap buffer,
    // hand it to the virtual fatalError and free it.
    void fatalError(const char *format, const char *text) __attribute__((format(printf, 2, 0)));
    void fatalError(const char *format, const char *text1, const char *text2)
        __attribute__((format(printf, 2, 0)));
};

// The attribute map of every start tag without attributes; always empty.
extern HashMap EMPTY_ATTRS;

// The number of a numeric reference (NUL-terminated, starting with "#"): hexadecimal after
// "#x", else decimal, the leading digits (0 when there are none).  *value wraps modulo 2^64
// as a long number is read; *plain is false when the digits are missing, not followed by
// the end, or too many for 64 bits.  Shared by every decoder of numeric references.
struct NumericReference {
    unsigned long long value = 0;
    bool plain = false;
};
NumericReference readNumericReference(const char *reference);

class Parser {
public:
    // The handler may be null: the parse then reports nothing and leaves character data as
    // it is, but succeeds or fails as with a handler.
    explicit Parser(XMLHandler *handler);
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Parses the NUL-terminated buffer in place (its end is at its first NUL byte).  True
    // when the whole buffer was parsed without error; the first error goes to the handler's
    // fatalError and ends the parse.  The element stack is empty afterwards either way.
    bool parse(char *buffer);

    // Replaces the references in the NUL-terminated text in place (the text shrinks).  False,
    // after reporting to the handler (when not null), on an empty or unknown entity name.
    bool replaceEntities(XMLHandler *handler, char *text);

    // The byte offset in the document of the tag being reported (its "<"), or, after a
    // failed parse, of the place the error points at: an attribute, a reference, the end.
    // Meant for handlers that name a line and column in their messages; 0 before a parse.
    size_t offset() const { return position_ != nullptr && buffer_ != nullptr ? static_cast<size_t>(position_ - buffer_) : 0; }

    // Decodes the numeric reference (NUL-terminated, starting with "#") into bytes at output.
    // *consumed is 1 on entry and holds the number of bytes written on return; this one
    // writes one byte, the low 8 bits of the number (hexadecimal after "#x", else decimal:
    // the leading digits, 0 when there are none).  The parser keeps at most as many bytes
    // as the reference occupied.  A decoder that refuses the reference sets *consumed to -1:
    // the parse then fails with "Invalid character reference: &...;".  A high surrogate
    // reference followed at once by a low surrogate reference reaches the decoder as one
    // reference of the pair's code point, "#x" and its hexadecimal digits.
    virtual void decodeValue(char *reference, char *output, int *consumed);

private:
    bool parseDocument(char *buffer, char *end);
    bool readAttributes(char *name, char *cursor, char *end, char **next);
    void report(const char *message);
    void report(const char *format, const char *text);
    void report(const char *format, const char *text1, const char *text2);

    XMLHandler *handler_;
    const char *buffer_ = nullptr;   // start of the document being parsed
    const char *position_ = nullptr; // what offset() reports
    bool inParse_ = false;           // references are being replaced inside this document
    List elementStack_;   // names of the open elements, innermost last
    HashMap attributes_{16}; // attributes of the start tag being read, cleared after each tag: few buckets to walk
};

#endif
