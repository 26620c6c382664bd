// Feeds arbitrary bytes to the agent's XML parser.  The handler records every event and
// checks what a caller relies on: names and texts lie inside the buffer, end tags answer the
// open start tags, and a successful parse leaves no element open.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "hashmap.h"
#include "xmlparser.h"

namespace {

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "xmlparser_fuzz: %s\n", what);
    abort();
}

class RecordingHandler : public XMLHandler {
public:
    RecordingHandler(const char *begin, const char *end) : begin_(begin), end_(end) {}

    void startElement(const char *name, HashMap *attributes) override {
        inside(name);
        if (attributes == nullptr) broken("no attribute map");
        if (attributes == &EMPTY_ATTRS && EMPTY_ATTRS.getCount() != 0) broken("EMPTY_ATTRS is not empty");
        std::string event = std::string("S:") + name;
        HashMapIterator it = attributes->iterator();
        int seen = 0;
        while (it.hasNext()) {
            it.next();
            inside(it.getKey());
            inside(static_cast<const char *>(it.getData()));
            event += std::string(" ") + it.getKey() + "=" + static_cast<const char *>(it.getData());
            ++seen;
        }
        if (seen != attributes->getCount()) broken("attribute count differs from the walk");
        events_.push_back(std::move(event));
        open_.push_back(name);
    }
    void endElement(const char *name) override {
        inside(name);
        if (open_.empty() || strcmp(open_.back(), name) != 0) broken("end tag does not answer the innermost start tag");
        open_.pop_back();
        events_.push_back(std::string("E:") + name);
    }
    void characters(const char *text) override {
        inside(text);
        events_.push_back(std::string("C:") + text);
    }
    void fatalError(const char *message) override {
        if (message == nullptr || *message == '\0') broken("empty error message");
        ++errors_;
        events_.push_back(std::string("F:") + message);
    }

    size_t openCount() const { return open_.size(); }
    int errors() const { return errors_; }

private:
    void inside(const char *p) const {
        if (p < begin_ || p >= end_) broken("pointer outside the document");
        // The text must end inside the buffer as well.
        if (memchr(p, '\0', static_cast<size_t>(end_ - p)) == nullptr) broken("text not terminated in the buffer");
    }

    const char *begin_;
    const char *end_;
    std::vector<std::string> events_;
    std::vector<const char *> open_;
    int errors_ = 0;
};

// An exact-size copy, so that AddressSanitizer sees any read past the terminator.
std::unique_ptr<char[]> copyOf(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (size > 0) memcpy(buffer.get(), data, size);
    buffer[size] = '\0';
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> buffer = copyOf(data, size);
    RecordingHandler handler(buffer.get(), buffer.get() + size + 1);
    Parser parser(&handler);
    const bool parsed = parser.parse(buffer.get());
    if (parsed && handler.openCount() != 0) broken("success with an element still open");
    if (parsed && handler.errors() != 0) broken("success after an error");
    if (!parsed && handler.errors() != 1) broken("a failure must report exactly one error");

    // Without a handler the parse checks no less than with one, apart from character data.
    std::unique_ptr<char[]> again = copyOf(data, size);
    Parser quiet(nullptr);
    if (parsed && !quiet.parse(again.get())) broken("fails without a handler but not with one");
    return 0;
}
