// Records the events of an XML parse as text, one entry per event, so that whole event
// sequences compare at once:
//   "S:name"  or  "S:name[key=value,...]"  a start tag (attributes sorted by name)
//   "E:name"                               an end tag
//   "C:text"                               character data
//   "F:message"                            a fatal error
// Bytes outside printable ASCII are written as \t, \n, \r or \xNN.
#ifndef AGENT_BASE_TEST_XML_EVENT_RECORDER_H
#define AGENT_BASE_TEST_XML_EVENT_RECORDER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashmap.h"
#include "xmlparser.h"

namespace xmltest {

inline std::string escapeBytes(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

inline std::string startEvent(std::string_view name, Attributes attributes) {
    std::sort(attributes.begin(), attributes.end());
    std::string out = "S:" + escapeBytes(name);
    if (!attributes.empty()) {
        out += "[";
        for (size_t i = 0; i < attributes.size(); ++i) {
            if (i > 0) out += ",";
            out += escapeBytes(attributes[i].first) + "=" + escapeBytes(attributes[i].second);
        }
        out += "]";
    }
    return out;
}

inline std::string join(const std::vector<std::string> &events) {
    std::string out;
    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0) out += "|";
        out += events[i];
    }
    return out;
}

// Merges neighbouring character data and drops what lies outside the root element, so that
// two parsers that split text differently compare equal.
inline std::vector<std::string> normalise(const std::vector<std::string> &events) {
    std::vector<std::string> out;
    int depth = 0;
    bool lastWasText = false;
    for (const std::string &e : events) {
        if (e.rfind("C:", 0) == 0) {
            if (depth == 0) continue;
            if (lastWasText) {
                out.back() += e.substr(2);
            } else {
                out.push_back(e);
            }
            lastWasText = true;
            continue;
        }
        lastWasText = false;
        if (e.rfind("S:", 0) == 0) ++depth;
        if (e.rfind("E:", 0) == 0) --depth;
        out.push_back(e);
    }
    // Text runs that merged to nothing are not events.
    out.erase(std::remove(out.begin(), out.end(), std::string("C:")), out.end());
    return out;
}

// Records every event; when given the document buffer, also checks that every name, value
// and text the parser hands over lies inside it (the parser copies nothing).
class RecordingHandler : public XMLHandler {
public:
    using XMLHandler::fatalError;

    RecordingHandler() = default;
    RecordingHandler(const char *buffer, size_t size) : begin_(buffer), end_(buffer + size) {}

    void startElement(const char *name, HashMap *attributes) override {
        checkInside(name);
        usedEmptyAttrs.push_back(attributes == &EMPTY_ATTRS);
        Attributes list;
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            checkInside(it.getKey());
            checkInside(static_cast<const char *>(it.getData()));
            list.emplace_back(it.getKey(), static_cast<const char *>(it.getData()));
        }
        events.push_back(startEvent(name, std::move(list)));
    }
    void endElement(const char *name) override {
        checkInside(name);
        events.push_back("E:" + escapeBytes(name));
    }
    void characters(const char *text) override {
        checkInside(text);
        events.push_back("C:" + escapeBytes(text));
    }
    void fatalError(const char *message) override { events.push_back("F:" + escapeBytes(message)); }

    std::vector<std::string> events;
    std::vector<bool> usedEmptyAttrs; // one per start tag: was it handed EMPTY_ATTRS?

private:
    void checkInside(const char *p) {
        if (begin_ == nullptr) return;
        if (p < begin_ || p >= end_) ADD_FAILURE() << "the parser handed over a pointer outside the document";
    }

    const char *begin_ = nullptr;
    const char *end_ = nullptr;
};

struct OwnResult {
    bool ok;
    std::vector<std::string> events;
};

// Parses a copy of the document with the agent's parser.
inline OwnResult parseOwn(std::string_view document) {
    std::vector<char> buffer(document.begin(), document.end());
    buffer.push_back('\0');
    RecordingHandler handler(buffer.data(), buffer.size());
    Parser parser(&handler);
    const bool ok = parser.parse(buffer.data());
    return {ok, handler.events};
}

} // namespace xmltest

#endif
