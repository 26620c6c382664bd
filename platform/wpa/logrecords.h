// The log engine's record assembler: joins the lines of one file into records of several
// lines as a table's //RECORDSET line describes ("//RECORDSET N END(0,regex,<end>)").
//
// A record starts at a line start.  The end expression (PCRE2, UTF-8, as the filters are
// compiled) is searched in the text of the lines held from the record's first line on, at
// most N of them: the record runs to the line end the first match ends with, or, when the
// match ends inside a line (or is empty), to the end of that line.  Without any match in N
// lines the N lines are the record.  A line may still join a record while a match could yet
// take it (PCRE2's hard partial match): the assembler holds such lines until a later line
// decides, until the N-th line, or until finish() is called (the file ended, or the held
// lines waited long enough); then the held lines are taken as though the data ended there.
//
// The agent's generated end expression is "(?m)R1|R2|...|\r?\n": each Ri a multi-line format's
// expression from the line start; the last alternative ends a record at its first line end,
// so a record is several lines exactly when a multi-line format's expression matches them
// from the record's first line, and every other line is a record of its own.
//
// A record's text is its lines' texts, each without its LF or CR LF, joined by one LF; its
// raw bytes are the lines as read, their line ends inside included, without the last one.
// A record holds at most kRecordLineLimit lines and kRecordByteLimit bytes: the line that
// would pass the byte bound starts the next record.
#ifndef PLATFORM_WPA_LOGRECORDS_H
#define PLATFORM_WPA_LOGRECORDS_H

#include "logmatch.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wpalog {

// The most bytes of one line (before its LF) and of one record: the reader cuts a longer line
// there and skips its rest.
inline constexpr size_t kRecordByteLimit = 1024 * 1024;
// The most lines of one record, whatever line count the //RECORDSET line gives.
inline constexpr int kRecordLineLimit = 1000;

struct AssembledRecord {
    std::string_view raw; // the bytes as read, without the last line end
    DecodedText text;     // valid UTF-8, the lines joined by LF
    long long firstLine = 0;
    int lines = 0;
    // Why the end expression failed (PCRE2's message, a match limit): the record is then its
    // first line alone.  Null when it did not.
    const char *endError = nullptr;
};

class RecordAssembler {
public:
    using Sink = std::function<void(const AssembledRecord &)>;

    // Nothing, and PCRE2's reason in error, when the end expression does not compile (the
    // metafile reader refuses such a table).  maximumLines is clamped to [1, kRecordLineLimit].
    static std::unique_ptr<RecordAssembler> open(std::string_view endExpression, int maximumLines,
                                                 size_t maximumBytes, Sink sink, std::string &error);
    ~RecordAssembler();
    RecordAssembler(const RecordAssembler &) = delete;
    RecordAssembler &operator=(const RecordAssembler &) = delete;

    // One line: its bytes without the line end (at most the byte bound), their decoded text,
    // the line end as read ("\n", "\r\n", or "" for a last line without one), its number in the
    // file.  Every record it decides goes to the sink before it returns.
    void addLine(std::string_view raw, const DecodedText &text, std::string_view lineEnd, long long number);
    // No line follows the held ones: each goes out in the records the rule gives them now.
    void finish();
    // Lines are held that a later line may still join.
    bool holding() const { return lineHead_ < lines_.size(); }

    struct Expression;

private:
    RecordAssembler();
    struct Held {
        size_t rawEnd;         // in raw_, after its line end
        size_t rawEndLength;   // the line end's bytes
        size_t textEnd;        // in text_, after its LF
        long long number;
        bool replaced;
    };
    // The number of held lines the first record takes, or 0 to wait for more.
    size_t decide(bool noMore);
    void emit(size_t count);
    void decideAll(bool noMore);
    void compact();
    size_t heldRawBytes() const { return raw_.size() - rawHead_; }

    std::unique_ptr<Expression> end_;
    size_t maximumLines_ = 1;
    size_t maximumBytes_ = kRecordByteLimit;
    Sink sink_;
    std::string raw_;
    std::string text_;
    std::vector<Held> lines_;
    size_t lineHead_ = 0; // the first held line; those before it went out
    size_t rawHead_ = 0;
    size_t textHead_ = 0;
    size_t searchFrom_ = 0; // from the record's start: no match can start before it
    std::string endError_;
};

} // namespace wpalog

#endif
