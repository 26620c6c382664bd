/*
 * Checks that date and time texts, read freely or through a letter pattern, become the right
 * 16-digit stamp, and that month words are looked up correctly. The stamp holds three digits of
 * years since 1900, two each for month, day, hour, minute and second, and three for milliseconds.
 * Most cases are table rows: a helper copies the text into an exact-size heap block, calls the
 * converter, then passes the stamp to readable(), which frees it and spells out its fields for
 * comparison. The current year is read before and after each such conversion, so texts without a
 * year can be checked on any date. The last test also sends the trace to a temporary file and
 * searches it for the expected findings.
 */
#include "datetime.h"

#include "ywn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <span>
#include <string>

namespace {

using DateTimeText::ConvertFormattedStringToBrenlowTime;
using DateTimeText::ConvertStringToBrenlowTime;
using DateTimeText::LookUpMonthByString;

// A text in a heap block of exactly its length and NUL, so that AddressSanitizer reports any
// read outside it.
class HeapText {
public:
    explicit HeapText(const std::string &text) : size_(text.size() + 1), data_(new char[size_]) {
        // Copies the NUL too, since size_ counts it; the converters receive only a pointer and
        // need it to find the end.
        memcpy(data_.get(), text.c_str(), size_);
    }
    const char *get() const { return data_.get(); }
    // The length comes from size_ and not from a search for the NUL, so a NUL written into the
    // middle of the text would also show up as a change.
    std::string contents() const { return std::string(data_.get(), size_ - 1); }

private:
    // Must stay declared before data_: members are initialised in declaration order, and the
    // allocation of data_ reads size_.
    size_t size_;
    std::unique_ptr<char[]> data_;
};

// tm_year counts from 1900, the same form as the stamp's first three digits: 2010 gives 110 in
// both.
int currentYearField() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_year;
}

// "YYY-MM-DD hh:mm:ss.mmm" from the 16-character stamp, so that a failure shows the fields;
// "CUR" stands for the current year.  Checks the stamp's shape on the way.
std::string readable(char *stamp, int yearBefore, int yearAfter) {
    // Takes ownership before anything else, so the stamp is released with delete[] on each return
    // path, including the one for a wrong length.
    std::unique_ptr<char[]> owned(stamp);
    if (stamp == nullptr) return "(null)";
    const std::string s(stamp);
    EXPECT_EQ(s.size(), 16u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
    // The EXPECT above records a failure but does not stop, so this return is needed: substr(13,
    // 3) would throw on a stamp shorter than 13 characters.
    if (s.size() != 16) return s;
    std::string year = s.substr(0, 3);
    char current[8];
    // Either year is accepted because the clock may pass New Year during the conversion. A year
    // written out in the text also turns into "CUR" if it happens to be the running year, so table
    // rows should use other years.
    for (int y : {yearBefore, yearAfter}) {
        snprintf(current, sizeof current, "%03d", y);
        if (year == current) year = "CUR";
    }
    // For example "1101225102030000" becomes "110-12-25 10:20:30.000". The 16 digits and 6
    // separators make 22 characters, and "CUR" keeps that width.
    return year + "-" + s.substr(3, 2) + "-" + s.substr(5, 2) + " " + s.substr(7, 2) + ":" + s.substr(9, 2) + ":" +
           s.substr(11, 2) + "." + s.substr(13, 3);
}

// Converts one text without a pattern. The two year readings must enclose the call, or a year
// taken by the converter at the turn of the year could match neither of them.
std::string freeForm(const std::string &text) {
    const HeapText heap(text);
    const int before = currentYearField();
    char *stamp = ConvertStringToBrenlowTime(heap.get());
    const int after = currentYearField();
    EXPECT_EQ(heap.contents(), text) << "the caller's text is left as it was";
    return readable(stamp, before, after);
}

// The counterpart of freeForm() for a pattern. Text and pattern sit in separate blocks, so a read
// past the end of either one is caught on its own; only the text is compared afterwards.
std::string formatted(const std::string &text, const std::string &pattern) {
    const HeapText heapText(text);
    const HeapText heapPattern(pattern);
    const int before = currentYearField();
    char *stamp = ConvertFormattedStringToBrenlowTime(heapText.get(), heapPattern.get());
    const int after = currentYearField();
    EXPECT_EQ(heapText.contents(), text);
    return readable(stamp, before, after);
}

// One row for freeForm(); expected is in the form readable() returns, not the raw stamp.
struct FreeCase {
    const char *text;
    const char *expected;
};

// Takes a half-open range. A mismatch does not end the loop, so one run reports each failing row.
void checkFreeForm(const FreeCase *begin, const FreeCase *end) {
    for (const FreeCase *c = begin; c != end; ++c) {
        EXPECT_EQ(freeForm(c->text), c->expected) << "text [" << c->text << "]";
    }
}

// Several months can contain the text, and the earliest wins: "MA" is in MARCH and MAY and gives
// 3, "BER" gives 9 for SEPTEMBER. The empty text is contained in any name, hence 1. Case matters,
// and the name must contain the text, not the reverse, so "DECEMBERX" gives 0.
TEST(LookUpMonthByString, FirstMonthWhoseNameContainsTheText) {
    const struct {
        const char *text;
        int month;
    } cases[] = {
        {"JUN", 6}, {"MA", 3},       {"", 1},         {"BER", 9},      {"DECEMBER", 12}, {"Y", 1},
        {"jun", 0}, {"DECEMBERX", 0}, {"XYZ", 0},     {"UARY", 1},     {"JULY", 7},      {"AUG", 8},
    };
    for (const auto &c : cases) {
        const HeapText heap(c.text);
        EXPECT_EQ(LookUpMonthByString(heap.get()), c.month) << c.text;
    }
    // Called directly, since HeapText takes a std::string, which cannot be built from a null
    // pointer.
    EXPECT_EQ(LookUpMonthByString(nullptr), 0);
}

// With two numbers before the year, the month comes first unless that number is over 12:
// "12.05.2010" is 5 December, "13.05.2010" is 13 May. Two-digit years count from 2000, so
// "12/25/99" gives 199.
TEST(FreeFormDate, DocumentedTexts) {
    const FreeCase cases[] = {
        {"12/25/2010 10:20:30", "110-12-25 10:20:30.000"},
        {"25/12/2010 10:20:30", "110-12-25 10:20:30.000"},
        {"2010-05-12 10:20:30", "110-05-12 10:20:30.000"},
        {"12.05.2010", "110-12-05 00:00:00.000"},
        {"13.05.2010", "110-05-13 00:00:00.000"},
        {"25.12.10", "110-12-25 00:00:00.000"},
        {"12/25/99", "199-12-25 00:00:00.000"},
        {"JAN/15/2010", "110-01-15 00:00:00.000"},
        {"15/JAN/2010", "110-01-15 00:00:00.000"},
        {"2010/JAN/15", "110-01-15 00:00:00.000"},
        {"2010/15/JAN", "110-01-15 00:00:00.000"},
        {"Jan15 2010 10:20:30", "110-01-15 10:20:30.000"},
        {"MARCH15", "CUR-03-15 00:00:00.000"},
        {"Mon Jan 15 10:20:30 2010", "000-00-00 10:20:30.000"},
        {"2010:05:12 10:20:30", "110-00-00 10:20:30.000"},
        {"abc", "000-00-00 00:00:00.000"},
        {"", "000-00-00 00:00:00.000"},
        {"    ", "000-00-00 00:00:00.000"},
        // A weekday before a slashed date makes the first field a word: no month.
        {"TUESDAY 05/12/2010", "110-00-12 00:00:00.000"},
    };
    checkFreeForm(std::begin(cases), std::end(cases));
}

// Four-digit years lose 1900, so 1999 gives 099, while the short year in "1/2/3" gives 103. A
// month without a day leaves the day 00. With more than three colon fields, the last three are the
// time: "10:20:30:40:50" gives 30:40:50.
TEST(FreeFormDate, SeparatorsMonthWordsAndLayouts) {
    const FreeCase cases[] = {
        {"12\\25\\2010", "110-12-25 00:00:00.000"},
        {"  5/12/2010 1:02:03", "110-05-12 01:02:03.000"},
        {"12-05-2010", "110-12-05 00:00:00.000"},
        {"2010.05.12", "110-05-12 00:00:00.000"},
        {"31/12/1999 23:59:59", "099-12-31 23:59:59.000"},
        {"1/2/3", "103-01-02 00:00:00.000"},
        {"JANUARY15 2010", "110-01-15 00:00:00.000"},
        {"JAN-15 2010", "110-01-15 00:00:00.000"},
        {"JANU15 2010", "110-01-15 00:00:00.000"},
        {"jan15 2010", "110-01-15 00:00:00.000"},
        {"JAN2010", "110-01-00 00:00:00.000"},
        {"Friday December24 2010 08:00:00", "110-12-24 08:00:00.000"},
        // A weekday word is passed over, so the dotted date after it is read.
        {"Tuesday 05.12.2010", "110-05-12 00:00:00.000"},
        // The later month word wins.
        {"JUNE JULY4 2010", "110-07-04 00:00:00.000"},
        // The letters after a month's first three are part of its name, never another month.
        {"FEBRUARY 2010", "110-02-00 00:00:00.000"},
        {"NOVEMBER 2010", "110-11-00 00:00:00.000"},
        {"DECEMBER 2010", "110-12-00 00:00:00.000"},
        {"10:20:30:40:50", "000-00-00 30:40:50.000"},
        {"2010:05:12:10:20:30", "110-00-00 10:20:30.000"},
    };
    checkFreeForm(std::begin(cases), std::end(cases));
}

// Malformed and oversized texts stay inside the text and the stamp (the sanitizer build
// checks the reads, the stamp's shape the writes) and give bounded fields.
TEST(FreeFormDate, MalformedAndOversizedTexts) {
    // Years that do not fit three digits end at the limits: 2999 would be 1099 and gives 999, 1850
    // lies before 1900 and gives 000. Long numbers in two-digit fields stop at 99.
    const FreeCase cases[] = {
        {":1:2", "000-00-00 00:01:00.000"},
        {"1:2:", "000-00-00 01:02:00.000"},
        {"10:20:3", "000-00-00 10:20:03.000"},
        // A short time is read in the fixed places, and the text after it is left alone.
        {"1:2:3 2010", "110-00-00 01:02:00.000"},
        {"1:02:03 2010", "110-00-00 01:02:03.000"},
        {"10:20:", "000-00-00 10:20:00.000"},
        {"::", "000-00-00 00:00:00.000"},
        {":::", "000-00-00 00:00:00.000"},
        {"1:2:3:123456", "000-00-00 02:03:99.000"},
        {"99999999999999999999/99999999999999999999/99999999999999999999", "999-99-99 00:00:00.000"},
        {"12/25/2999", "999-12-25 00:00:00.000"},
        {"12/25/1850", "000-12-25 00:00:00.000"},
        {"12/25/0999", "999-12-25 00:00:00.000"},
        {"//", "000-01-00 00:00:00.000"},
        {"--", "000-01-00 00:00:00.000"},
        {"/", "000-00-00 00:00:00.000"},
        {"\\\\", "000-01-00 00:00:00.000"},
        {"JANUARY", "000-01-00 00:00:00.000"},
        {"JAN15", "CUR-01-15 00:00:00.000"},
        {"A-B-", "000-01-00 00:00:00.000"},
        {"\xff\xfe/\x80/\x01", "100-00-00 00:00:00.000"},
    };
    checkFreeForm(std::begin(cases), std::end(cases));

    // Long runs of one kind of character, each aimed at a different part of the reading: words,
    // digits, colons, slashes, blanks and an overlong word between a weekday and a month.
    const std::string huge[] = {
        std::string(5000, 'A'),
        "JANUARY" + std::string(5000, '9'),
        std::string(3000, ':') + "12",
        std::string(3000, '/'),
        std::string(2000, '9') + "/" + std::string(2000, '9') + "/" + std::string(2000, '9'),
        std::string(4000, ' ') + "10:20:30",
        "MON " + std::string(4000, 'X') + " JAN15",
    };
    for (const std::string &text : huge) {
        const std::string result = freeForm(text);
        // Only the shape is asserted here, not the date. A null stamp would appear as "(null)" and
        // fail the length.
        EXPECT_EQ(result.size(), 22u) << result << " for a text of " << text.size() << " characters";
    }
}

// A null text gives null whether or not there is a pattern; a null pattern alone does not, as
// NullPatternReadsTheTextFreely shows.
TEST(FreeFormDate, NullTextGivesNull) {
    EXPECT_EQ(ConvertStringToBrenlowTime(nullptr), nullptr);
    EXPECT_EQ(ConvertFormattedStringToBrenlowTime(nullptr, "yyyy"), nullptr);
    EXPECT_EQ(ConvertFormattedStringToBrenlowTime(nullptr, nullptr), nullptr);
}

struct PatternCase {
    const char *text;
    const char *pattern;
    const char *expected;
};

// The span takes its length from the array passed in, so tables of different sizes need no end
// pointer.
void expectFormatted(std::span<const PatternCase> cases) {
    for (const PatternCase &c : cases) {
        EXPECT_EQ(formatted(c.text, c.pattern), c.expected) << c.text << " with " << c.pattern;
    }
}

// Fields the pattern does not name get defaults: the current year, month 01 and day 00, as in the
// row with only a time. With the marker, 03 PM becomes 15 and 12 AM becomes 00.
TEST(FormattedDate, DocumentedTexts) {
    const PatternCase cases[] = {
        {"2010-05-12 10:20:30", "yyyy-MM-dd HH:mm:ss", "110-05-12 10:20:30.000"},
        {"12/September/2010:10:20:30", "dd/MMM/yyyy:HH:mm:ss", "110-09-12 10:20:30.000"},
        {"05/12/10 03:04:05 PM", "MM/dd/yy hh:mm:ss a", "110-05-12 15:04:05.000"},
        {"05/12/10 12:04:05 AM", "MM/dd/yy hh:mm:ss a", "110-05-12 00:04:05.000"},
        {"10:20:30.123", "HH:mm:ss.SSS", "CUR-01-00 10:20:30.123"},
    };
    expectFormatted(cases);
}

// The limits differ by letter. For k the whole number is capped, so 99 gives 23; for H each digit
// is, so 29 gives 23 and 69 minutes give 59. PM adds 12 to 11 under K but leaves 12 under h alone,
// and an unknown marker such as XM changes nothing.
TEST(FormattedDate, HourLetters) {
    const PatternCase cases[] = {
        // k counts hours 1-24, where 24 is midnight; the digits are one number.
        {"24:00", "kk:mm", "CUR-01-00 00:00:00.000"},
        {"13:00", "kk:mm", "CUR-01-00 13:00:00.000"},
        {"05:00", "kk:mm", "CUR-01-00 05:00:00.000"},
        {"01:30", "kk:mm", "CUR-01-00 01:30:00.000"},
        {"7:45", "k:mm", "CUR-01-00 07:45:00.000"},
        {"24", "kkk", "CUR-01-00 00:00:00.000"},
        {"99:00", "kk:mm", "CUR-01-00 23:00:00.000"},
        // K counts hours 0-11 of the half day.
        {"00:15 AM", "KK:mm a", "CUR-01-00 00:15:00.000"},
        {"11:30 PM", "KK:mm a", "CUR-01-00 23:30:00.000"},
        {"05:00", "KK:mm", "CUR-01-00 05:00:00.000"},
        {"11:00", "KK:mm", "CUR-01-00 11:00:00.000"},
        {"12:00", "KK:mm", "CUR-01-00 11:00:00.000"},
        // H and h stay within 0-23 digit by digit.
        {"23:59:59", "HH:mm:ss", "CUR-01-00 23:59:59.000"},
        {"29:69:79", "HH:mm:ss", "CUR-01-00 23:59:59.000"},
        {"12:00 PM", "hh:mm a", "CUR-01-00 12:00:00.000"},
        {"12:00 AM", "hh:mm a", "CUR-01-00 00:00:00.000"},
        {"01:00 pm", "hh:mm a", "CUR-01-00 13:00:00.000"},
        {"01:00 XM", "hh:mm a", "CUR-01-00 01:00:00.000"},
    };
    expectFormatted(cases);
}

// A name is consumed as a whole word whatever the number of pattern letters, so "December" under
// MMM still leaves the 5 lined up with d. If the text ends before the pattern, the remaining
// fields keep their defaults; text beyond the pattern is ignored.
TEST(FormattedDate, NamesAndYears) {
    const PatternCase cases[] = {
        {"Tuesday, 05 Jan 2010", "EEEE, dd MMM yyyy", "110-01-05 00:00:00.000"},
        {"Mon 05/12/2010", "EEE MM/dd/yyyy", "110-05-12 00:00:00.000"},
        {"Wednesday 05/12/2010", "E MM/dd/yyyy", "110-05-12 00:00:00.000"},
        {"December 5 2010", "MMM d yyyy", "110-12-05 00:00:00.000"},
        {"Sept 2010", "MMMM yyyy", "110-09-00 00:00:00.000"},
        {"2010 March", "yyyy MMM", "110-03-00 00:00:00.000"},
        {"99", "yy", "199-01-00 00:00:00.000"},
        {"0", "y", "CUR-01-00 00:00:00.000"},
        {"2999", "yyyy", "999-01-00 00:00:00.000"},
        {"1850", "yyyy", "000-01-00 00:00:00.000"},
        {"0999", "yyyy", "999-01-00 00:00:00.000"},
        {"2010", "yyyy-MM-dd", "110-01-00 00:00:00.000"},
        {"2010-05-12 10:20:30 and more", "yyyy-MM-dd", "110-05-12 00:00:00.000"},
        // Separators hold a place only: any character stands under them.
        {"2010x05x12", "yyyy-MM-dd", "110-05-12 00:00:00.000"},
        {"", "yyyy", "CUR-01-00 00:00:00.000"},
        {"2010-05-12", "", "CUR-01-00 00:00:00.000"},
    };
    expectFormatted(cases);
}

// Month and day are held to two digits, not to the calendar: "99" under MM stays 99. Thirty digits
// of milliseconds give 999. A single M does not read a name, so "AUGUST" gives month 00.
TEST(FormattedDate, OversizedAndMalformedFields) {
    const PatternCase cases[] = {
        {"123456789012345678901234567890", "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", "CUR-01-00 00:00:00.999"},
        {"999999", "dddddd", "CUR-01-99 00:00:00.000"},
        {"99", "MM", "CUR-99-00 00:00:00.000"},
        {"12345", "MMMMM", "CUR-99-00 00:00:00.000"},
        // A letter under a digit letter counts by its code: A is 17, so the hour is at its top.
        {"ab:cd", "HH:mm", "CUR-01-00 23:59:00.000"},
        {"99999999999999999999", "yyyyyyyyyyyyyyyyyyyy", "999-01-00 00:00:00.000"},
        {"--", "dd", "CUR-01-00 00:00:00.000"},
        {"\xff\xff", "yy", "377-01-00 00:00:00.000"},
        {"AUGUST", "M", "CUR-01-00 00:00:00.000"},
    };
    expectFormatted(cases);

    const std::string longName = std::string(5000, 'Q');
    // Pairs in which a word, the pattern or the text is far longer than its partner, such as "12"
    // against 10000 pattern letters, where reading must stop at the end of the text.
    const std::pair<std::string, std::string> huge[] = {
        {longName + " 2010", "MMM yyyy"},
        {longName + " 2010", "EEE yyyy"},
        {longName, std::string(5000, 'M')},
        {longName, std::string(5000, 'E')},
        {std::string(5000, '9'), std::string(5000, 'k')},
        {"12", std::string(10000, 'y')},
        {std::string(10000, '1'), "H"},
    };
    for (const auto &[text, pattern] : huge) {
        const std::string result = formatted(text, pattern);
        EXPECT_EQ(result.size(), 22u) << result;
    }
}

TEST(FormattedDate, NullPatternReadsTheTextFreely) {
    const HeapText text("12/25/2010 10:20:30");
    // Called directly because formatted() cannot pass a null pattern. This also compares the raw
    // stamp, without the help of readable().
    char *stamp = ConvertFormattedStringToBrenlowTime(text.get(), nullptr);
    ASSERT_NE(stamp, nullptr);
    EXPECT_STREQ(stamp, "1101225102030000");
    // The caller owns the stamp; here no readable() call releases it.
    delete[] stamp;
}

// With every trace class on, the findings are traced and each trace reads only inside the
// texts (the sanitizer build checks that).
TEST(DateTrace, FindingsAreTraced) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/datetime_trace_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/trace.log";
    TRC1_Set(("ALL > " + file).c_str());
    EXPECT_EQ(freeForm("Mon JANUARY15 2010 10:20:30"), "110-01-15 10:20:30.000");
    EXPECT_EQ(freeForm("MARCH15"), "CUR-03-15 00:00:00.000");
    EXPECT_EQ(formatted("05/12/10 03:04:05 PM", "MM/dd/yy hh:mm:ss a"), "110-05-12 15:04:05.000");
    EXPECT_EQ(formatted("10:20", "HH:mm"), "CUR-01-00 10:20:00.000");
    // Pairs with TRC1_Set above. The checks in between are EXPECTs, so a wrong date cannot leave
    // the test before this call.
    TRC1_Restore();

    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string trace = all.str();
    // Each text must occur somewhere in the trace; their order is not checked. The last one is the
    // raw stamp of the first conversion, 110-01-15 10:20:30.000.
    for (const char *line : {"Hour=10 Minute=20 Second=30", "Found Weekday MON", "Found Month name in string [Mon JANUARY15",
                             "Found Year 2010 in date string", "Obtained current year", "Year=2010 Month=5 Day=12",
                             "Formatted TimeStamp [1100115102030000]"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
