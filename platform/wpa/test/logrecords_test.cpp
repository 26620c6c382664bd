// The record assembler: which lines make one record, when a record goes out, and that every
// line goes out once, in order.
#include "logrecords.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wpalog::AssembledRecord;
using wpalog::RecordAssembler;

// The agent's end expressions: one two-line format (BEGIN and a word), and beside it a
// three-line one (a word, "ERROR:", then two lines of anything).
const std::string kTwoLines = "(?m)^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n";
// The leftmost match wins, not the order of the alternatives alone: in "BEGIN\nx\n" the two-line
// form matches at offset 0, ahead of the bare line end at offset 5. In the same way "s
// ERROR:\nBEGIN\nw\n" matches the three-line form at 0 before BEGIN at 9.
const std::string kThreeLines =
    "(?m)^[ \t]*\\S+ +ERROR:\\r?\\n.*\\r?\\n.*[ \t]*\\r?\\n|^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n";

// Holds owned copies of what the callback is given, so records can still be compared after the
// callback has returned.
struct Out {
    std::string text;
    std::string raw;
    long long firstLine;
    int lines;
    // Reduced to a flag: the tests need to know whether the end expression failed, not the
    // message.
    bool endError;
};

struct Case {
    const char *name;
    std::string end;
    int maximumLines;
    std::vector<std::string> lines; // each with its line end as read; the last may have none
    std::vector<std::string> records;
    size_t beforeFinish; // records out before finish()
    // The one case that overrides this uses 10: "BEGIN" is 5 bytes and "abcdefgh" 8, so the two
    // cannot share a record and the second starts its own.
    size_t maximumBytes = wpalog::kRecordByteLimit;
};

// CR LF is tested first, since "a\r\n" also ends in LF and would otherwise keep its CR as text.
// The returned views point at literals, so they do not depend on the line's lifetime.
std::string_view lineEndOf(const std::string &line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
    if (!line.empty() && line.back() == '\n') return "\n";
    return "";
}

TEST(RecordAssembler, WhichLinesMakeARecordAndWhenItGoesOut) {
    // The count before finish() shows when a record is decided. With "^END$" and a limit of 3, a,
    // b and c go out on reaching the limit, d and END go out on the match, and e stays held: 2
    // before finish(), 3 in all. Where an alternative could still grow into the next line, as with
    // "\n^BEGIN", nothing may go out after the first line although a plain "\n" already matches.
    const Case cases[] = {
        {"single lines go out at once", kTwoLines, 2, {"a\n", "b\n"}, {"a", "b"}, 2},
        {"a two-line record", kTwoLines, 2, {"BEGIN\n", "x\n", "c\n"}, {"BEGIN\nx", "c"}, 2},
        {"a first line the next does not continue", kTwoLines, 2, {"BEGIN\n", "x y\n"}, {"BEGIN", "x y"}, 2},
        {"a first line held to the end goes out alone", kTwoLines, 2, {"a\n", "BEGIN\n"}, {"a", "BEGIN"}, 1},
        {"records back to back", kTwoLines, 2, {"BEGIN\n", "a\n", "BEGIN\n", "b\n"}, {"BEGIN\na", "BEGIN\nb"}, 2},
        {"BEGIN twice: the second is the first's word", kTwoLines, 2, {"BEGIN\n", "BEGIN\n", "w\n"},
         {"BEGIN\nBEGIN", "w"}, 2},
        {"CR LF lines are joined by LF", kTwoLines, 2, {"BEGIN\r\n", "a\r\n", "z\r\n"}, {"BEGIN\na", "z"}, 2},
        {"a three-line record", kThreeLines, 3, {"s ERROR:\n", "one\n", "two three\n", "x\n"},
         {"s ERROR:\none\ntwo three", "x"}, 2},
        {"the three-line record before a two-line one", kThreeLines, 3, {"s ERROR:\n", "BEGIN\n", "w\n", "BEGIN\n", "v\n"},
         {"s ERROR:\nBEGIN\nw", "BEGIN\nv"}, 2},
        {"a three-line record cut short by the end of the data", kThreeLines, 3, {"s ERROR:\n", "one\n"},
         {"s ERROR:", "one"}, 0},
        {"a last line without a line end completes a record", kTwoLines, 2, {"BEGIN\n", "x"}, {"BEGIN\nx"}, 1},
        {"a regular-expression format keeps its parentheses", "(?m)()^a\\n(b+)$()|\\r?\\n", 2, {"a\n", "bb\n", "c\n"},
         {"a\nbb", "c"}, 2},
        {"no end within the line count: the lines are the record", "(?m)^END$", 3,
         {"a\n", "b\n", "c\n", "d\n", "END\n", "e\n"}, {"a\nb\nc", "d\nEND", "e"}, 2},
        {"a match inside a line takes the whole line", "(?m)x", 5, {"a\n", "bxc\n", "d\n"}, {"a\nbxc", "d"}, 1},
        {"an empty match takes its line", "(?m)^", 5, {"a\n", "\n", "b\n"}, {"a", "", "b"}, 3},
        {"a line past the byte bound starts the next record", kTwoLines, 2, {"BEGIN\n", "abcdefgh\n"},
         {"BEGIN", "abcdefgh"}, 2, 10},
        {"an alternative that needs the next line's start waits for it", "(?m)\\n^BEGIN\\n\\S+\\n|\\n", 3,
         {"x\n", "BEGIN\n", "w\n"}, {"x\nBEGIN\nw"}, 1},
        {"one line count: every line is a record", kTwoLines, 1, {"BEGIN\n", "x\n"}, {"BEGIN", "x"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Out> out;
        std::string error;
        // The callback refers to `out`, which is declared earlier and so outlives the assembler.
        std::unique_ptr<RecordAssembler> assembler = RecordAssembler::open(
            c.end, c.maximumLines, c.maximumBytes,
            [&out](const AssembledRecord &r) {
                out.push_back({std::string(r.text.text()), std::string(r.raw), r.firstLine, r.lines, r.endError != nullptr});
            },
            error);
        ASSERT_NE(assembler, nullptr) << error;
        std::string errorText;
        std::unique_ptr<wpalog::TextDecoder> decoder = wpalog::TextDecoder::open("", errorText);
        long long number = 0;
        for (const std::string &line : c.lines) {
            // The line end travels apart from the text, so the assembler can join lines by LF in
            // the text and still keep the bytes as read in raw.
            const std::string_view lineEnd = lineEndOf(line);
            const std::string_view raw = std::string_view(line).substr(0, line.size() - lineEnd.size());
            // Numbers start at 1 because of the pre-increment; the check on firstLine below
            // depends on it.
            assembler->addLine(raw, decoder->decode(raw), lineEnd, ++number);
            // What went out stays what the whole data gives.
            ASSERT_LE(out.size(), c.records.size());
            // The size check just above keeps this index in range. Comparing after each line, not
            // just at the end, catches a record sent too early that later lines would have
            // changed.
            for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].text, c.records[i]) << "after line " << number;
        }
        EXPECT_EQ(out.size(), c.beforeFinish);
        // Lines are held exactly when some record is still to come: the cut-short three-line case
        // has 0 of 2 records out here, so it must be holding.
        EXPECT_EQ(assembler->holding(), c.beforeFinish < c.records.size());
        assembler->finish();
        EXPECT_FALSE(assembler->holding());
        std::vector<std::string> texts;
        for (const Out &o : out) texts.push_back(o.text);
        EXPECT_EQ(texts, c.records);
        // Every line once, in order: each record's raw bytes are its lines as read, without the
        // last line's end, and its first line follows the previous record's last.
        size_t next = 0;
        // `next` is a zero-based index into the input lines while firstLine counts from 1. After a
        // three-line record `next` is 3, so the following record must say 4.
        for (const Out &o : out) {
            EXPECT_EQ(o.firstLine, static_cast<long long>(next + 1));
            EXPECT_FALSE(o.endError);
            std::string raw;
            // The bound on `next` stops the walk if a record claims more lines than were fed.
            for (int i = 0; i < o.lines && next < c.lines.size(); ++i, ++next) raw += c.lines[next];
            // Only the last line's end is cut: "BEGIN\r\n" and "a\r\n" give the raw bytes
            // "BEGIN\r\na", whereas the text is "BEGIN\na".
            raw.resize(raw.size() - lineEndOf(c.lines[next - 1]).size());
            EXPECT_EQ(o.raw, raw);
        }
        EXPECT_EQ(next, c.lines.size());
    }
}

// Nested repeats can split 40 a's in exponentially many ways, and the closing b makes each of them
// fail, so the search ends in an error instead of a plain "no match". A plain "no match" would be
// held for more lines, up to 5; an error has to send the line out at once.
TEST(RecordAssembler, AFailingEndExpressionMakesTheLineARecord) {
    std::vector<std::string> texts;
    std::vector<bool> failed;
    std::string error;
    auto assembler = RecordAssembler::open(
        "(?m)^(a+)+$", 5, wpalog::kRecordByteLimit,
        [&](const AssembledRecord &r) {
            texts.emplace_back(r.text.text());
            failed.push_back(r.endError != nullptr);
        },
        error);
    ASSERT_NE(assembler, nullptr) << error;
    auto decoder = wpalog::TextDecoder::open("", error);
    const std::string line(40, 'a');
    const std::string bad = line + "b";
    assembler->addLine(bad, decoder->decode(bad), "\n", 1);
    // The same letters without the b match straight away, which shows that the earlier error does
    // not stick to the assembler.
    assembler->addLine(line, decoder->decode(line), "\n", 2);
    assembler->finish();
    EXPECT_EQ(texts, (std::vector<std::string>{bad, line}));
    // The error belongs to the one record it happened on.
    EXPECT_EQ(failed, (std::vector<bool>{true, false}));
}

// The class opened by "[" is never closed, so the pattern does not compile. The caller gets a null
// pointer and a message that gives the offset.
TEST(RecordAssembler, AnExpressionPcre2RefusesIsNoAssembler) {
    std::string error;
    EXPECT_EQ(RecordAssembler::open("a[", 2, 100, [](const AssembledRecord &) {}, error), nullptr);
    EXPECT_NE(error.find("offset"), std::string::npos) << error;
}

} // namespace
