#include "datetime.h"

#include "ywn.h"
#include "zrbstring.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace DateTimeText {

namespace {

constexpr const char *kMonthNames[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                       "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
constexpr const char *kWeekdayNames[] = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                         "THURSDAY", "FRIDAY", "SATURDAY"};

// Numbers read from a text stop growing here, well inside int, whatever the digit count.
constexpr long long kNumberCap = 999999999;

constexpr int kStampSize = 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int clampInt(long long value, long long low, long long high) {
    if (value < low) return static_cast<int>(low);
    if (value > high) return static_cast<int>(high);
    return static_cast<int>(value);
}

// The decimal number starting at from (after leading blanks and tabs when skipBlanks), read
// no further than end; 0 when none starts there.  No sign is taken: '-' separates dates here.
int numberAt(const char *text, int end, int from, bool skipBlanks = true) {
    if (from < 0) from = 0;
    while (skipBlanks && from < end && (text[from] == ' ' || text[from] == '\t')) ++from;
    long long value = 0;
    while (from < end && isDigit(text[from])) {
        value = value * 10 + (text[from] - '0');
        if (value > kNumberCap) value = kNumberCap;
        ++from;
    }
    return static_cast<int>(value);
}

// One more digit of a pattern field; any character counts as its code minus that of '0'.
int accumulate(int value, char c) {
    const int digit = static_cast<unsigned char>(c) - '0';
    return clampInt(static_cast<long long>(value) * 10 + digit, -kNumberCap, kNumberCap);
}

int currentLocalYear() {
    TRC1_FUNCTION();
    const time_t now = time(nullptr);
    struct tm local;
    int year = 1970;
    if (localtime_r(&now, &local) != nullptr) year = local.tm_year + 1900;
    TRC1(TRC1_DETAIL, "Obtained current year %d\n", year);
    return year;
}

// The year's three places: above 1900 the offset from 1900, at most 999; a year from 1000
// to 1900 cannot be told from 1900 in three places and is written 000.
int yearField(int year) {
    if (year > 1900) return clampInt(static_cast<long long>(year) - 1900, 0, 999);
    if (year >= 1000) return 0;
    return clampInt(year, 0, 999);
}

char *writeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    TRC1_FUNCTION();
    char *stamp = new char[kStampSize];
    snprintf(stamp, kStampSize, "%3.3d%2.2d%2.2d%2.2d%2.2d%2.2d%3.3d", yearField(year), clampInt(month, 0, 99),
             clampInt(day, 0, 99), clampInt(hour, 0, 99), clampInt(minute, 0, 99), clampInt(second, 0, 99),
             clampInt(millisecond, 0, 999));
    TRC1(TRC1_STATE, "Formatted TimeStamp [%s]\n", stamp);
    return stamp;
}

void blank(char *text, int from, int to) {
    for (int i = from; i < to; ++i) text[i] = ' ';
}

bool isWordGap(char c) { return isDigit(c) || c == '/' || c == '.' || c == ':' || c == ' ' || c == '-'; }

bool containedInName(const char *name, std::string_view word) {
    return std::string_view(name).find(word) != std::string_view::npos;
}

// A field of a delimited date: [begin, end) of the work text, absent when begin < 0.
struct Field {
    int begin = -1;
    int end = -1;
    bool present() const { return begin >= 0; }
};

int fieldValue(const char *text, Field field) { return field.present() ? numberAt(text, field.end, field.begin) : 0; }

int fieldMonth(const char *text, Field field) {
    if (!field.present()) return 0;
    const std::string name(text + field.begin, static_cast<size_t>(field.end - field.begin));
    return LookUpMonthByString(name.c_str());
}

// Passes over a name of any length: from position, up to the first text character equal to
// stop (the pattern character after the name's letters), or to the end of the text.
int skipName(const char *text, int length, int position, char stop) {
    while (position < length && text[position] != stop) ++position;
    return position;
}

} // namespace

int LookUpMonthByString(const char *text) {
    if (text == nullptr) return 0;
    for (int i = 0; i < 12; ++i) {
        if (strstr(kMonthNames[i], text) != nullptr) return i + 1;
    }
    return 0;
}

char *ConvertStringToBrenlowTime(const char *text) {
    TRC1_SCOPE();
    if (text == nullptr) return nullptr;
    ZRB::String work(text);
    work.toUpper();
    char *s = work.data();
    const int n = s != nullptr ? work.size() : 0;

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    int start = 0;
    while (start < n && s[start] == ' ') ++start;
    int dots = 0, colons = 0, dashes = 0, slashes = 0, backslashes = 0;
    int firstColon = -1, lastColon = -1, previousColon = -1;
    for (int i = start; i < n; ++i) {
        switch (s[i]) {
        case '.': ++dots; break;
        case '-': ++dashes; break;
        case '/': ++slashes; break;
        case '\\': ++backslashes; break;
        case ':':
            ++colons;
            if (firstColon < 0) firstColon = i;
            previousColon = lastColon;
            lastColon = i;
            break;
        default: break;
        }
    }
    if (slashes == 0) slashes = backslashes;

    if (colons == 2) {
        // hh:mm:ss, where hh may be a blank and one digit; near either end of the text the
        // layout is cut to the text.  Minute and second stand in their places: a blank there
        // means none, not a number further on.
        const int from = firstColon >= 2 ? firstColon - 2 : 0;
        hour = numberAt(s, n, from);
        minute = numberAt(s, n, firstColon + 1, false);
        second = numberAt(s, n, firstColon + 4, false);
        // The layout's eight places, but never past the blank that ends a shorter time
        // ("1:2:3 2010" keeps its year).
        int to = firstColon + 1;
        while (to < n && to < firstColon + 6 && s[to] != ' ') ++to;
        blank(s, from, to);
        TRC1(TRC1_DETAIL, "Hour=%d Minute=%d Second=%d\n", hour, minute, second);
    } else if (colons > 2) {
        // A date written with ':' before the time leaves the time in the last three fields.
        second = numberAt(s, n, lastColon + 1);
        minute = numberAt(s, n, previousColon + 1);
        int digits = previousColon;
        while (digits > 0 && isDigit(s[digits - 1])) --digits;
        hour = numberAt(s, previousColon, digits);
        blank(s, digits, previousColon + 1);
        s[lastColon] = ' ';
        TRC1(TRC1_DETAIL, "Hour=%d Minute=%d Second=%d\n", hour, minute, second);
    }

    int position = start;
    bool yearTaken = false;
    if (slashes == 0) {
        int pos = start;
        for (;;) {
            while (pos < n && isWordGap(s[pos])) ++pos;
            if (pos >= n) break;
            int end = pos;
            while (end < n && s[end] != ' ') ++end;
            const std::string_view word(s + pos, static_cast<size_t>(end - pos));
            const int wordLength = end - pos;
            bool weekday = false;
            for (const char *name : kWeekdayNames) {
                if (containedInName(name, word)) {
                    weekday = true;
                    break;
                }
            }
            if (weekday) {
                TRC1(TRC1_DETAIL, "Found Weekday %.*s\n", wordLength, s + pos);
                blank(s, pos, end);
                pos = end;
                continue;
            }
            int monthIndex = -1;
            if (wordLength > 3) {
                for (int m = 0; m < 12 && monthIndex < 0; ++m) {
                    const std::string_view name(kMonthNames[m]);
                    if (containedInName(kMonthNames[m], word) || word.substr(0, 3) == name.substr(0, 3)) monthIndex = m;
                }
            }
            if (monthIndex < 0) {
                // A word the date does not use stays where it is, so that a delimited date
                // joined to it ("X.12.2010") is still read.
                pos = end;
                continue;
            }
            month = monthIndex + 1;
            TRC1(TRC1_DETAIL, "Found Month name in string [%s], MonthName index %d\n", text, monthIndex);
            // The name is every letter the word starts with, so that no tail of it is read as
            // a word of its own ("UARY" of FEBRUARY would name January).  The day may follow
            // in the same word, after at most one other character: JAN15, JANUARY15, JAN-15.
            int q = pos;
            while (q < end && s[q] >= 'A' && s[q] <= 'Z') ++q;
            if (q < end && !isDigit(s[q])) ++q;
            int digitsEnd = q;
            while (digitsEnd < end && isDigit(s[digitsEnd])) ++digitsEnd;
            if (digitsEnd - q == 1 || digitsEnd - q == 2) {
                day = numberAt(s, digitsEnd, q);
                q = digitsEnd;
            }
            blank(s, pos, q);
            pos = q;
        }

        int first = start;
        while (first < n && s[first] == ' ') ++first;
        if (first >= n) {
            if (month != 0 && day != 0) year = currentLocalYear();
        } else {
            const int value = numberAt(s, n, first);
            if (value > 31) {
                year = value;
                yearTaken = true;
                TRC1(TRC1_DETAIL, "Found Year %d in date string [%s]\n", year, text);
                position = first;
                while (position < n && isDigit(s[position])) s[position++] = ' ';
            }
        }
    }

    if (month == 0 && (slashes == 2 || dots == 2 || dashes == 2)) {
        int d1 = position;
        while (d1 < n && s[d1] != '/' && s[d1] != '\\' && s[d1] != '.' && s[d1] != '-') ++d1;
        Field f1, f2, f3;
        f1 = {position, d1};
        if (d1 < n) {
            const char delimiter = s[d1];
            int d2 = d1 + 1;
            while (d2 < n && s[d2] != delimiter) ++d2;
            f2 = {d1 + 1, d2};
            if (d2 < n) f3 = {d2 + 1, n};
        }
        int i = fieldValue(s, f1);
        const int j = fieldValue(s, f2);
        const int k = fieldValue(s, f3);
        if (yearTaken) {
            i = year;
            if (day == 0) year = 0;
        }
        if (i == 0) {
            month = fieldMonth(s, f1);
            day = j;
            year = k;
        } else if (j == 0) {
            month = fieldMonth(s, f2);
            if (i > 31) {
                year = i;
                day = k;
            } else {
                day = i;
                year = k;
            }
        } else if (k == 0) {
            month = fieldMonth(s, f3);
            year = i;
            day = j;
        }
        if (month == 0 && day == 0 && year == 0) {
            if (i > 31) {
                year = i;
                month = j;
                day = k;
            } else {
                year = k <= 99 ? k + 2000 : k;
                if (i <= 12) {
                    month = i;
                    day = j;
                } else {
                    day = i;
                    month = j;
                }
            }
        }
    }

    TRC1(TRC1_STATE, "Year=%d Month=%d Day=%d\n", year, month, day);
    return writeStamp(year, month, day, hour, minute, second, 0);
}

char *ConvertFormattedStringToBrenlowTime(const char *text, const char *pattern) {
    TRC1_SCOPE();
    if (text == nullptr || pattern == nullptr) return ConvertStringToBrenlowTime(text);
    ZRB::String work(text);
    work.toUpper();
    const char *t = work.c_str();
    const int tn = t != nullptr ? work.size() : 0;
    const int pn = static_cast<int>(strlen(pattern));

    int year = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    std::string monthText;
    enum class Marker { None, AM, PM } marker = Marker::None;
    int monthLetters = 0;
    // The letter of a k or K run whose digits are being read as one hour number.
    char hourRun = 0;
    auto endHourRun = [&]() {
        if (hourRun == 'k') hour = hour == 24 ? 0 : clampInt(hour, 0, 23);
        else if (hourRun == 'K') hour = clampInt(hour, 0, 11);
        hourRun = 0;
    };

    int pi = 0, ti = 0;
    while (pi < pn && ti < tn) {
        const char letter = pattern[pi];
        const char next = pattern[pi + 1];
        const char c = t[ti];
        switch (letter) {
        case 'y': year = accumulate(year, c); break;
        case 'M':
            monthText += c;
            ++monthLetters;
            if (monthLetters >= 3 && next != 'M') {
                ti = skipName(t, tn, ti + 1, next);
                ++pi;
                continue;
            }
            break;
        case 'd': day = accumulate(day, c); break;
        case 'H':
        case 'h': hour = clampInt(accumulate(hour, c), 0, 23); break;
        case 'k':
        case 'K':
            hourRun = letter;
            hour = accumulate(hour, c);
            if (next != letter) endHourRun();
            break;
        case 'm': minute = clampInt(accumulate(minute, c), 0, 59); break;
        case 's': second = clampInt(accumulate(second, c), 0, 59); break;
        case 'S': millisecond = accumulate(millisecond, c); break;
        case 'a':
            if (c == 'A') marker = Marker::AM;
            else if (c == 'P') marker = Marker::PM;
            break;
        case 'E':
            if (next != 'E') {
                ti = skipName(t, tn, ti + 1, next);
                ++pi;
                continue;
            }
            break;
        default: break;
        }
        ++pi;
        ++ti;
    }
    // A text that ends inside a k or K run still gives that run's hour its meaning.
    endHourRun();

    if (marker != Marker::None) hour = hour % 12 + (marker == Marker::PM ? 12 : 0);
    int month = numberAt(monthText.c_str(), static_cast<int>(monthText.size()), 0);
    if (month == 0) month = LookUpMonthByString(monthText.c_str());
    if (year <= 0) year = currentLocalYear();
    else if (year <= 99) year += 2000;
    else if (year >= 2900) year = 2899;
    TRC1(TRC1_STATE, "Year=%d Month=%d Day=%d\n", year, month, day);
    return writeStamp(year, month, day, hour, minute, second, millisecond);
}

} // namespace DateTimeText
