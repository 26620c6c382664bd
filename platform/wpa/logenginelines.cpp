// The log engine's readers: the bytes read, split into lines and records, matched and handed
// on (or passed over when they cannot match).
#include "logenginereader.h"
#include "logenginetrace.h"

#include <algorithm>
#include <cstring>

namespace wpalog_engine {

// Takes one read's bytes, whose first byte lies at offset in the file. A line that a read leaves
// unfinished waits in partial_ and is joined to the next call's bytes. The loop also ends once
// deliverRecord sets frozen_, so nothing after a record that was not taken is handed on.
void FileFollower::splitLines(std::string_view bytes, int64_t offset) {
    constexpr size_t limit = wpalog::kRecordByteLimit;
    // Lines of valid text without the table's required text match nothing: they are
    // passed over by one search of the read, and counted as the matcher would count them.
    const std::optional<wpalog::RequiredText> &required = table_->matcher().requiredText();
    // Passing over needs lines that stand alone (no assembler), bytes that can be searched as they
    // are (UTF-8) and no unmatch log, which has to be given the text of each unmatched line.
    const bool passOver = required && !assembler_ && decoder_ && decoder_->readsUtf8() && spec_.unmatchLog.empty();
    size_t ordinaryUntil = 0; // bytes before this go line by line
    while (!bytes.empty() && !table_->ending() && !frozen_) {
        // Tried only at the start of a line: with a kept partial_ or a line being skipped, the
        // first bytes belong to a line begun earlier.
        if (passOver && ordinaryUntil == 0 && !skippingLine_ && partial_.empty()) {
            const size_t passed = passOverLines(bytes, *required, ordinaryUntil);
            if (passed > 0) {
                bytes.remove_prefix(passed);
                offset += static_cast<int64_t>(passed);
                commit(offset);
                continue;
            }
        }
        const size_t end = bytes.find('\n');
        // The rest of a line already cut and delivered is dropped up to its line feed. The
        // position is not committed while the assembler holds a record, as it would move past
        // lines not yet delivered.
        if (skippingLine_) {
            if (end == std::string_view::npos) return;
            skippingLine_ = false;
            bytes.remove_prefix(end + 1);
            offset += static_cast<int64_t>(end + 1);
            if (!assembler_ || !assembler_->holding()) commit(offset);
            continue;
        }
        lineEnd_ = offset + static_cast<int64_t>(end + 1);
        if (end == std::string_view::npos) {
            // No line feed yet: the line is kept while it fits. Once over the limit it is
            // delivered cut right away, so partial_ does not grow with an endless line.
            if (partial_.size() + bytes.size() > limit) {
                lineEnd_ = -1; // its line end is still to come
                cutLine(bytes);
                skippingLine_ = true;
            } else {
                partial_.append(bytes);
            }
            return;
        }
        // A line lying whole in this read is handed on without a copy. One of exactly limit bytes,
        // a '\r' included, still counts as whole.
        if (partial_.empty() && end <= limit) {
            takeLine(bytes.substr(0, end));
        } else if (partial_.size() + end <= limit) {
            partial_.append(bytes.substr(0, end));
            takeLine(partial_);
            partial_.clear();
        } else {
            cutLine(bytes.substr(0, end));
        }
        bytes.remove_prefix(end + 1);
        offset += static_cast<int64_t>(end + 1);
        // Counts down the bytes of the line that needs a look; at 0 the quick search may be tried
        // again.
        ordinaryUntil = ordinaryUntil > end + 1 ? ordinaryUntil - (end + 1) : 0;
    }
}

// Index of the last line feed among the first count bytes, or npos; a count beyond the view is
// lowered to its size.
size_t FileFollower::lastLineFeedIn(std::string_view bytes, size_t count) {
    count = std::min(count, bytes.size());
    const void *at = count == 0 ? nullptr : memrchr(bytes.data(), '\n', count);
    return at ? static_cast<size_t>(static_cast<const char *>(at) - bytes.data()) : std::string_view::npos;
}

size_t FileFollower::passOverLines(std::string_view bytes, const wpalog::RequiredText &required,
                                   size_t &ordinaryUntil) {
    // The search covers complete lines; an unfinished last one is left for splitLines to keep.
    const size_t lastLineFeed = lastLineFeedIn(bytes, bytes.size());
    if (lastLineFeed == std::string_view::npos) return 0;
    const std::string_view lines = bytes.substr(0, lastLineFeed + 1);
    const wpalog::PassOver pass = wpalog::passOver(lines, required);
    // The lines before the one that needs a look, or all of them.
    size_t passed = lines.size();
    if (pass.stop != std::string_view::npos) {
        // With "aa\nbb\ncc\n" and a stop at 4, the line feed before it is at 2, so 3 bytes are
        // passed and ordinaryUntil becomes 5 + 1 - 3 = 3, the length of "bb\n". A stop in the
        // first line passes 0 bytes, and the caller then takes that line the ordinary way.
        const size_t before = lastLineFeedIn(lines, pass.stop + 1);
        passed = before == std::string_view::npos ? 0 : before + 1;
        ordinaryUntil = lines.find('\n', pass.stop) + 1 - passed;
    }
    const auto records = static_cast<int64_t>(pass.lineFeeds);
    // Passed lines still move the line number and the unmatched figures, as deliverLine and
    // deliverRecord would have done one by one.
    lineNumber_ += records;
    unpublishedNotMatched_ += records;
    table_->matcher().countUnmatchedWithoutTry(records);
    return passed;
}

void FileFollower::cutLine(std::string_view more) {
    WPALOG_TRACE_FUNCTION();
    constexpr size_t limit = wpalog::kRecordByteLimit;
    // Takes at most one byte beyond the limit, so the text is still seen as too long and is cut at
    // a character's boundary. The inner min keeps the unsigned subtraction from wrapping.
    partial_.append(more.substr(0, limit + 1 - std::min(partial_.size(), limit + 1)));
    wpalog::cutToCharacterBoundary(partial_, limit);
    if (!tracedLongLine_) {
        tracedLongLine_ = true;
        WPALOG_ERROR("table %s: %s line %lld is longer than %zu bytes: cut there, its rest skipped (traced once "
                     "for this file)",
                     table_->name().c_str(), source_->path().c_str(), lineNumber_ + 1, limit);
    }
    // partial_ is emptied before the line is handed on, so the next line starts afresh.
    std::string line;
    line.swap(partial_);
    takeLine(line);
}

void FileFollower::takeLine(std::string_view line) {
    if (!assembler_) {
        if (deliverLine(line)) commit(lineEnd_);
        return;
    }
    std::string_view lineEnd = "\n";
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        lineEnd = "\r\n";
    }
    ++lineNumber_;
    // Queued before addLine, so that deliverAssembled finds this line's end if the line completes
    // a record. The commit is left to deliverAssembled, since a record may span several lines.
    heldLineEnds_.emplace_back(lineNumber_, lineEnd_);
    assembler_->addLine(line, decoder_->decode(line), lineEnd, lineNumber_);
}

// What is left counts as complete: a last line without a line feed is delivered, and the assembler
// gives out the record it holds.
void FileFollower::endOfData() {
    skippingLine_ = false;
    if (!assembler_) {
        deliverPartial();
        endBurst(); // before a look at the next file, which may wait for its place
        return;
    }
    if (!partial_.empty()) {
        std::string line;
        line.swap(partial_);
        std::string_view text = line;
        if (text.back() == '\r') text.remove_suffix(1);
        ++lineNumber_;
        // Without a line feed the line ends where reading stopped, hence position_ and not
        // lineEnd_.
        heldLineEnds_.emplace_back(lineNumber_, position_);
        assembler_->addLine(text, decoder_->decode(text), "", lineNumber_);
    }
    assembler_->finish();
    publishCounts();
    endBurst();
}

// Delivers a held record once the file has not grown for a poll interval, as no further line may
// come to close it. An unfinished line in partial_ delays this, because it may still belong to the
// record.
void FileFollower::settleHeldRecord() {
    if (!assembler_ || !assembler_->holding() || !partial_.empty()) return;
    if (std::chrono::steady_clock::now() - lastGrowth_ <
        std::chrono::milliseconds(pollMilliseconds(spec_.monitorFrequencySeconds)))
        return;
    assembler_->finish();
    publishCounts();
}

void FileFollower::deliverPartial() {
    if (partial_.empty()) return;
    std::string line;
    line.swap(partial_);
    if (deliverLine(line)) commit(position_);
    publishCounts();
}

// Moves the counts gathered since the last call into the source's figures, so a run of unmatched
// lines costs one update.
void FileFollower::publishCounts() {
    if (unpublishedMatched_ == 0 && unpublishedNotMatched_ == 0) return;
    source_->updateFigures([&](SourceFigures &figures) {
        figures.processed += unpublishedMatched_ + unpublishedNotMatched_;
        figures.matched += unpublishedMatched_;
        figures.notMatched += unpublishedNotMatched_;
    });
    unpublishedMatched_ = 0;
    unpublishedNotMatched_ = 0;
}

bool FileFollower::deliverLine(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++lineNumber_;
    return deliverRecord(raw, decoder_->decode(raw), lineNumber_);
}

void FileFollower::deliverAssembled(const wpalog::AssembledRecord &record) {
    WPALOG_TRACE_FUNCTION();
    if (record.endError && !tracedEndError_) {
        tracedEndError_ = true;
        WPALOG_ERROR("table %s: %s line %lld: the //RECORDSET expression failed (%s): the line is a record of "
                     "its own (traced once for this file)",
                     table_->name().c_str(), source_->path().c_str(), record.firstLine, record.endError);
    }
    const bool handed = deliverRecord(record.raw, record.text, record.firstLine);
    const long long last = record.firstLine + std::max(record.lines, 1) - 1;
    int64_t end = -1;
    while (!heldLineEnds_.empty() && heldLineEnds_.front().first <= last) {
        end = heldLineEnds_.front().second;
        heldLineEnds_.pop_front();
    }
    if (handed) commit(end);
}

// False means the table did not take the record, and callers then leave the position uncommitted.
// An unmatched record returns true, since it is dealt with and must not hold up the file.
bool FileFollower::deliverRecord(std::string_view raw, const wpalog::DecodedText &text, long long lineNumber) {
    WPALOG_TRACE_FUNCTION();
    if (text.replaced()) {
        const bool hasNul = raw.find('\0') != std::string_view::npos;
        bool &traced = hasNul ? tracedNul_ : tracedInvalid_;
        if (!traced) {
            traced = true;
            WPALOG_ERROR("table %s: %s line %lld: %s replaced by U+FFFD (traced once for this file)",
                         table_->name().c_str(), source_->path().c_str(), lineNumber,
                         hasNul ? "NUL bytes" : "bytes that are no valid text");
        }
    }
    const bool matched = table_->matcher().match(text, values_, matchScratch());
    ++(matched ? unpublishedMatched_ : unpublishedNotMatched_);
    if (!matched) {
        if (!spec_.unmatchLog.empty()) table_->writeUnmatched(spec_.unmatchLog, raw);
        return true;
    }
    const size_t limit = static_cast<size_t>(table_->spec().maximumAttributeSize);
    for (size_t i = 0; i < pairs_.size() && i < values_.size(); ++i) {
        if (wpalog::cutToCharacterBoundary(values_[i], limit) && !tracedCut_) {
            tracedCut_ = true;
            WPALOG_ERROR("table %s: %s line %lld: value of %s cut to MaximumAttributeSize %zu bytes "
                         "(traced once for this file)",
                         table_->name().c_str(), source_->path().c_str(), lineNumber, pairs_[i].name, limit);
        }
        // Set after the cut and anew for each record: the pair points into the string's own
        // buffer, which a change to the value may move.
        pairs_[i].value = values_[i].c_str();
    }
    // The configured host name replaces whatever was matched for this attribute. The pointer is
    // taken again because the assignment may reallocate the string.
    if (remoteHostAttribute_ < pairs_.size() && remoteHostAttribute_ < values_.size()) {
        values_[remoteHostAttribute_] = spec_.ssh.hostName;
        pairs_[remoteHostAttribute_].value = values_[remoteHostAttribute_].c_str();
    }
    publishCounts();
    if (table_->deliver(source_->path().c_str(), pairs_.data(),
                        static_cast<int>(std::min(pairs_.size(), values_.size())), burst_))
        return true;
    frozen_ = true;
    return false;
}

} // namespace wpalog_engine
