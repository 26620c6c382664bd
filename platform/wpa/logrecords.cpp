// The record assembler: see logrecords.h.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include "logrecords.h"

#include <pcre2.h>

#include <algorithm>
#include <new>

namespace wpalog {

namespace {
constexpr size_t kEndJitStackStart = 32 * 1024;
constexpr size_t kEndJitStackLimit = 1024 * 1024;
} // namespace

struct RecordAssembler::Expression {
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jitStack = nullptr;
    ~Expression() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jitStack);
        pcre2_code_free(code);
    }
};

RecordAssembler::RecordAssembler() = default;
RecordAssembler::~RecordAssembler() = default;

std::unique_ptr<RecordAssembler> RecordAssembler::open(std::string_view endExpression, int maximumLines,
                                                       size_t maximumBytes, Sink sink, std::string &error) {
    std::unique_ptr<RecordAssembler> assembler(new RecordAssembler());
    auto end = std::make_unique<Expression>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_ALT_CIRCUMFLEX: in multi-line mode "^" also matches after the held text's last LF,
    // where the next line will start; else a partial match that needs "^" there would fail
    // instead of waiting for that line.
    end->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(endExpression.data()), endExpression.size(),
                              PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX, &code, &offset, nullptr);
    if (!end->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        error = std::string(reinterpret_cast<const char *>(message)) + " at offset " + std::to_string(offset);
        return nullptr;
    }
    // Without JIT the interpreter does the same, partial matches included.
    pcre2_jit_compile(end->code, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
    end->data = pcre2_match_data_create_from_pattern(end->code, nullptr);
    end->context = pcre2_match_context_create(nullptr);
    end->jitStack = pcre2_jit_stack_create(kEndJitStackStart, kEndJitStackLimit, nullptr);
    if (!end->data || !end->context || !end->jitStack) throw std::bad_alloc();
    pcre2_jit_stack_assign(end->context, nullptr, end->jitStack);
    assembler->end_ = std::move(end);
    assembler->maximumLines_ = static_cast<size_t>(std::clamp(maximumLines, 1, kRecordLineLimit));
    assembler->maximumBytes_ = std::max<size_t>(maximumBytes, 1);
    assembler->sink_ = std::move(sink);
    return assembler;
}

void RecordAssembler::addLine(std::string_view raw, const DecodedText &text, std::string_view lineEnd,
                              long long number) {
    // A line that would take the held ones past the byte bound: they are decided first, as
    // though the data ended before it.
    while (holding() && heldRawBytes() + raw.size() + lineEnd.size() > maximumBytes_) emit(decide(true));
    raw_.append(raw);
    raw_.append(lineEnd);
    text_.append(text.text());
    text_ += '\n';
    lines_.push_back(Held{raw_.size(), lineEnd.size(), text_.size(), number, text.replaced()});
    decideAll(false);
}

void RecordAssembler::finish() { decideAll(true); }

void RecordAssembler::decideAll(bool noMore) {
    while (holding()) {
        const bool full = lines_.size() - lineHead_ >= maximumLines_;
        const size_t count = decide(noMore || full);
        if (count == 0) break;
        emit(count);
    }
    compact();
}

size_t RecordAssembler::decide(bool noMore) {
    const size_t held = lines_.size() - lineHead_;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text_.data() + textHead_);
    const size_t length = text_.size() - textHead_;
    // The held text is valid UTF-8 (decoded lines and LFs); searchFrom_ is a character start.
    const uint32_t options = PCRE2_NO_UTF_CHECK | (noMore ? 0 : PCRE2_PARTIAL_HARD);
    const int rc = pcre2_match(end_->code, subject, length, std::min(searchFrom_, length), options, end_->data,
                               end_->context);
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(end_->data);
    if (rc == PCRE2_ERROR_PARTIAL) {
        // Nothing can match before the partial match's earliest character: start there later.
        searchFrom_ = std::min<size_t>(ovector[0], length);
        return 0;
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
        if (!noMore) {
            // No try before the end reached it: a match needs more lines and starts at the end.
            searchFrom_ = length;
            return 0;
        }
        return held;
    }
    if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        endError_ = reinterpret_cast<const char *>(message);
        return 1;
    }
    // The line of the match's last character; for an empty match, of the place it stands.
    const size_t start = ovector[0], end = std::max(ovector[0], ovector[1]);
    const size_t where = textHead_ + (end > start ? end - 1 : end);
    const auto first = lines_.begin() + static_cast<std::ptrdiff_t>(lineHead_);
    const auto line = std::upper_bound(first, lines_.end(), where,
                                       [](size_t at, const Held &held) { return at < held.textEnd; });
    return line == lines_.end() ? held : static_cast<size_t>(line - first) + 1;
}

void RecordAssembler::emit(size_t count) {
    const Held &firstLine = lines_[lineHead_];
    const Held &last = lines_[lineHead_ + count - 1];
    bool replaced = false;
    for (size_t i = lineHead_; i < lineHead_ + count; ++i) replaced = replaced || lines_[i].replaced;
    AssembledRecord record{
        std::string_view(raw_).substr(rawHead_, last.rawEnd - last.rawEndLength - rawHead_),
        DecodedText(std::string_view(text_).substr(textHead_, last.textEnd - 1 - textHead_), replaced),
        firstLine.number, static_cast<int>(count), endError_.empty() ? nullptr : endError_.c_str()};
    lineHead_ += count;
    rawHead_ = last.rawEnd;
    textHead_ = last.textEnd;
    searchFrom_ = 0;
    sink_(record);
    endError_.clear();
}

void RecordAssembler::compact() {
    if (!holding()) {
        raw_.clear();
        text_.clear();
        lines_.clear();
        lineHead_ = rawHead_ = textHead_ = 0;
        return;
    }
    // Only once the lines gone out outweigh those held, so that each byte moves about once.
    if (rawHead_ < heldRawBytes() && lineHead_ < lines_.size() - lineHead_) return;
    raw_.erase(0, rawHead_);
    text_.erase(0, textHead_);
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lineHead_));
    for (Held &held : lines_) {
        held.rawEnd -= rawHead_;
        held.textEnd -= textHead_;
    }
    lineHead_ = rawHead_ = textHead_ = 0;
}

} // namespace wpalog
