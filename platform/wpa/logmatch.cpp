#include "logmatch.h"

namespace wpalog {

struct MatchScratch::Impl {};
struct RecordMatcher::Attribute {};
struct TextDecoder::Converter {};

std::optional<std::string> expressionError(std::string_view) { return std::nullopt; }

MatchScratch::MatchScratch() : impl_(std::make_unique<Impl>()) {}
MatchScratch::~MatchScratch() = default;

RecordMatcher::RecordMatcher() = default;
RecordMatcher::~RecordMatcher() = default;
std::unique_ptr<RecordMatcher> RecordMatcher::build(const TableSpec &, std::string &error) {
    error = "not written yet";
    return nullptr;
}
bool RecordMatcher::match(std::string_view, std::vector<std::string> &, MatchScratch &) { return false; }
std::vector<FilterStatistics> RecordMatcher::statistics() const { return {}; }

bool cutToCharacterBoundary(std::string &, size_t) { return false; }

TextDecoder::TextDecoder() = default;
TextDecoder::~TextDecoder() = default;
std::unique_ptr<TextDecoder> TextDecoder::open(std::string_view, std::string &) {
    return std::unique_ptr<TextDecoder>(new TextDecoder());
}
bool TextDecoder::decode(std::string_view raw, std::string &utf8) {
    utf8.assign(raw);
    return false;
}

} // namespace wpalog
