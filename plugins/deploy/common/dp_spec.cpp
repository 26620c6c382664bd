// Message specs and requests written into the host's output buffer.
#include "dp_spec.h"

#include "dp_plugin.h"
#include "ywn.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace deploy {

// Builds message specs piece by piece and copies finished specs or SQL requests into the host's
// buffer. MessageSpec keeps the head, the parameter text and the count apart, because the count
// stands before the parameters and is known only when str() joins them. The two write functions
// check the size first, so the buffer receives a whole text or the short internal-error spec.
MessageSpec::MessageSpec(int number, char kind, char catalogue) {
    char head[16];
    // A number outside 0 to 999 becomes 99, which keeps the field at three digits: 5, 'E', 'S'
    // gives "005E@S".
    std::snprintf(head, sizeof head, "%03d%c@%c", number < 0 || number > 999 ? 99 : number, kind, catalogue);
    head_ = head;
}

std::string escapeForSpec(std::string_view value) {
    std::string text(value);
    // Twice the length holds a text made up of "@" alone once each is doubled; the extra bytes
    // leave room for the NUL.
    std::unique_ptr<char[]> buffer(new char[2 * text.size() + 10]);
    char *out = buffer.get();
    if (escapeStringForMSN(text.c_str(), &out) != 0) return text;
    return std::string(out);
}

MessageSpec &MessageSpec::param(std::string_view value) {
    params_ += '@';
    params_ += value.empty() ? std::string(" ") : escapeForSpec(value);
    ++count_;
    return *this;
}

MessageSpec &MessageSpec::constant(std::string_view text) {
    params_ += '@';
    params_ += text.empty() ? std::string_view(" ") : text;
    // A constant may join parameters with "@" ("*HUB@06230000"); "@@" stays inside one.
    ++count_;
    // "*HUB@06230000" counts 2: one for the text and one for its single "@". In "a@@b" the pair is
    // skipped together, so the count stays 1.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') continue;
        if (i + 1 < text.size() && text[i + 1] == '@')
            ++i;
        else
            ++count_;
    }
    return *this;
}

std::string MessageSpec::str() const {
    if (count_ == 0) return head_;
    return head_ + "@" + std::to_string(count_) + params_;
}

void clearBuffer(char **buffer) {
    if (buffer && *buffer) (*buffer)[0] = '\0';
}

bool writeSpec(char **buffer, const std::string &spec) {
    TRC1_FUNCTION();
    if (!buffer || !*buffer) return false;
    // A size equal to the capacity is refused as well, since the NUL needs the last byte.
    if (spec.size() >= kRequestBufferSize) {
        TRC1(TRC1_ERROR, "a message spec of %zu bytes does not fit the host's buffer", spec.size());
        std::memcpy(*buffer, kInternalErrorSpec, sizeof kInternalErrorSpec);
        return false;
    }
    std::memcpy(*buffer, spec.c_str(), spec.size() + 1);
    return true;
}

bool writeSpec(char **buffer, const MessageSpec &spec) { return writeSpec(buffer, spec.str()); }

bool writeRequest(char **buffer, const SqlStatement &statement) {
    TRC1_FUNCTION();
    if (!buffer || !*buffer) return false;
    std::string text = statement.str();
    if (text.empty() || text.size() >= kRequestBufferSize) {
        // The size traced is that of the raw SQL, because the encoded text is empty when XML
        // cannot carry the statement.
        TRC1(TRC1_ERROR, "a request of %zu bytes is not sent: %s", statement.raw().size(),
             text.empty() ? "the XML body cannot carry it" : "it does not fit the host's buffer");
        std::memcpy(*buffer, kInternalErrorSpec, sizeof kInternalErrorSpec);
        return false;
    }
    std::memcpy(*buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace deploy
