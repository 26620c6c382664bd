#include "configxmlparser.h"

#include "fatal.h"
#include "ywn.h"
#include "zrbstring.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// The text with tabs, line ends and other control bytes shown as escapes, so that a trace
// line stays one line.
std::string visible(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The parser separates attributes by blanks only: in a start tag written across lines the
// line break and indentation become part of the next attribute's name, which then never
// matches.  Such a name is traced, since the element silently lacks that attribute.
void traceNamesWithWhiteSpace(const char *element, HashMap *attributes) {
    TRC1_FUNCTION();
    if (!attributes) return;
    HashMapIterator it = attributes->iterator();
    while (it.hasNext()) {
        it.next();
        const char *attribute = it.getKey();
        if (attribute[strcspn(attribute, " \t\n\v\f\r")] != '\0')
            TRC1(TRC1_ERROR,
                 "Element %s: attribute \"%s\" holds white space in its name and is never found; write the "
                 "start tag on one line with one blank before each attribute",
                 visible(element).c_str(), visible(attribute).c_str());
    }
}

// The description being read, for descriptionPosition.
const char *readingPath = nullptr;
const Parser *readingParser = nullptr;

} // namespace

std::string descriptionPosition() {
    if (!readingPath || !readingParser) return {};
    // The parser writes over the markup in place, so lines are counted in the file itself.
    size_t offset = readingParser->offset();
    long line = 1, column = 1;
    if (FILE *file = fopen(readingPath, "rb")) {
        char block[65536];
        while (offset > 0) {
            const size_t want = offset < sizeof block ? offset : sizeof block;
            const size_t got = fread(block, 1, want, file);
            if (got == 0) break;
            for (size_t i = 0; i < got; ++i) {
                if (block[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            offset -= got;
        }
        fclose(file);
    }
    return std::string(readingPath) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

ConfigXMLParser::~ConfigXMLParser() = default;

void ConfigXMLParser::startElement(const char *name, HashMap *attributes) {
    traceNamesWithWhiteSpace(name, attributes);
    if (!delegate_) {
        XMLConfigParser *parser = findXMLConfigParser(name);
        if (!parser) return;
        delegate_ = parser;
        delegatedElement_ = name;
    }
    delegate_->startElement(name, attributes);
}

void ConfigXMLParser::endElement(const char *name) {
    if (!delegate_) return;
    delegate_->endElement(name);
    // The delegation ends at the first end tag with the delegated name, at any depth.
    if (strcmp(name, delegatedElement_) == 0) {
        delegate_ = nullptr;
        delegatedElement_ = nullptr;
    }
}

void ConfigXMLParser::characters(const char *text) {
    if (delegate_) delegate_->characters(text);
}

void ConfigXMLParser::fatalError(const char *message) {
    TRC1_FUNCTION();
    const std::string where = descriptionPosition();
    TRC1(TRC1_ERROR, "Fatal XML error: %s\n", message);
    if (!where.empty()) TRC1(TRC1_ERROR, "The XML error is at %s", where.c_str());
    fprintf(stderr, "%s%sFatal XML error: %s\n", where.c_str(), where.empty() ? "" : ": ", message);
    exit_with_notification(FATAL_DESCRIPTION_ERROR);
}

bool initFromFile(const char *path) {
    TRC1_SCOPE();
    FILE *file = path ? fopen(path, "rb") : nullptr;
    if (!file) {
        TRC1(TRC1_ERROR, "Error opening file %s", path ? path : "(null)");
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > INT32_MAX - 1) {
        TRC1(TRC1_ERROR, "Error opening file %s", path);
        fclose(file);
        return false;
    }
    int size = static_cast<int>(st.st_size);
    ZRB::String buffer(size + 1);
    size_t got = size > 0 ? fread(buffer.data(), 1, static_cast<size_t>(size), file) : 0;
    fclose(file);
    // A NUL byte inside the file ends the document there, as for any NUL-terminated buffer.
    buffer.setLength(static_cast<int>(got));
    ConfigXMLParser handler;
    Parser parser(&handler);
    readingPath = path;
    readingParser = &parser;
    parser.parse(buffer.data());
    readingPath = nullptr;
    readingParser = nullptr;
    return true;
}
