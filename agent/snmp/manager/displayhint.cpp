/*
 * Turns SNMP values into display text under a DISPLAY-HINT, for octet strings and for integers.
 * formatCell picks the route from the hint's first character: a letter leads to the integer
 * overload of stringFromHint when the cell holds a usable number, anything else to the octet
 * overload. The octet route decodes the cell into octets, then alternates between spending them
 * under the specification held in a SeqInfo and asking nextInfo for the following one. Both
 * overloads build the result in a std::string and hand out a malloc'd copy, so an unusable hint
 * shows as an empty text, while null means a bad argument or no memory.
 */
#include "displayhint.h"

#include "ywn.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Covers octet-format hints; the integer hint letter 'b' is not accepted here.
bool isFormat(char c) {
    switch (c) {
    case 'a': case 'A': case 'd': case 'D': case 'o': case 'O':
    case 't': case 'T': case 'x': case 'X':
        return true;
    default:
        return false;
    }
}

// Gives -1 for a non-digit, which valueOctets must test before it shifts and combines the two
// halves.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unsigned big-endian value of the run; a run longer than 8 bytes keeps the last 8.
uint64_t bigEndianValue(const unsigned char *bytes, int offset, int count) {
    // Skips the leading octets that 64 bits cannot hold: offset 0 and count 10 start at index 2
    // and read indexes 2 to 9.
    const int first = count > 8 ? offset + count - 8 : offset;
    uint64_t value = 0;
    for (int i = first; i < offset + count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// The octets a cell value stands for: the ones a "0x" text's hex digits encode, else the
// text's own bytes.  A text that only looks hex-like ("0x" then an odd count or a non-hex
// character) is an ordinary text that happens to begin with "0x".
std::string valueOctets(const char *value, int length) {
    TRC1_FUNCTION();
    // The length is only an upper bound; the scan ends at an earlier NUL, and a value without a
    // NUL is not read past length.
    const size_t n = strnlen(value, static_cast<size_t>(length));
    // The prefix test takes a lower-case 'x' only. A bare "0x" passes with n 2 and stands for no
    // octets at all.
    if (n >= 2 && value[0] == '0' && value[1] == 'x' && (n - 2) % 2 == 0) {
        std::string octets;
        octets.reserve((n - 2) / 2);
        size_t i = 2;
        for (; i < n; i += 2) {
            const int high = hexDigit(value[i]);
            const int low = hexDigit(value[i + 1]);
            if (high < 0 || low < 0) break;
            octets.push_back(static_cast<char>(high << 4 | low));
        }
        // The loop leaves i below n only when it met a non-hex character, so this test tells a
        // full decode from a broken one, whose partial octets are dropped.
        if (i >= n) return octets;
        TRC1(TRC1_DETAIL, "value begins with 0x but is not hex digits; taking its bytes\n");
    }
    return std::string(value, n);
}

// The copy comes from malloc because callers release it with free(); the extra byte holds the
// terminator, so even an empty text gives a valid pointer.
char *copyOut(const std::string &text) {
    TRC1_FUNCTION();
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr) {
        TRC1(TRC1_ERROR, "no memory for a formatted value of %zu bytes", text.size());
        return nullptr;
    }
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Renders one group of count octets in the format in force. The caller has already cut count to
// the octets that remain, so no bound is checked here.
std::string formatGroup(const SeqInfo &seq, const unsigned char *bytes, int offset, int count) {
    TRC1_FUNCTION();
    if (seq.isSeqHex()) {
        TRC1(TRC1_DETAIL, "hex group\n");
        return Hex::toHexString(bytes, offset, count);
    }
    // The whole group is one number: octets 01 02 give 1 * 256 + 2, so "258", not two numbers.
    if (seq.isSeqDec()) {
        TRC1(TRC1_DETAIL, "decimal group\n");
        return std::to_string(bigEndianValue(bytes, offset, count));
    }
    if (seq.isSeqOct()) {
        TRC1(TRC1_DETAIL, "octal group\n");
        return Hex::toOctalString(bytes, offset, count);
    }
    if (seq.isSeqAsc()) {
        TRC1(TRC1_DETAIL, "ascii group\n");
    } else {
        TRC1(TRC1_DETAIL, "UTF-8 group\n");
    }
    // Ascii and UTF-8 groups share this path: bytes are copied unchanged, so a group length that
    // cuts a multi-byte character splits it between two groups.
    std::string text;
    for (int i = offset; i < offset + count; ++i) {
        if (bytes[i] != 0) text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

// Digits of |value| with a decimal point `decimals` places from the right ("0.05").
std::string impliedDecimal(int value, int decimals) {
    // Widened first because negating the smallest 32-bit integer would overflow an int.
    const int64_t wide = value;
    std::string digits = std::to_string(wide < 0 ? -wide : wide);
    if (decimals == 0) return (wide < 0 ? "-" : "") + digits;
    // Pads so that at least one digit stands before the point. With value 5 and 2 decimals, "5"
    // gains 2 + 1 - 1 = 2 zeros to become "005", and the point at index 3 - 2 = 1 gives "0.05".
    if (static_cast<int>(digits.size()) <= decimals) {
        digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<size_t>(decimals), 1, '.');
    return (wide < 0 ? "-" : "") + digits;
}

// Longer implied-decimal hints would only pad zeros; a hint from a MIB never needs them.
constexpr int kMaxImpliedDecimals = 64;

} // namespace

// ---- SeqInfo ------------------------------------------------------------------------------

SeqInfo::SeqInfo(const char *hint) { nextInfo(hint, false); }

// Leaves position_ alone, since nextInfo manages the place in the hint apart from the
// specification; length 0 is the mark that nothing is in force.
void SeqInfo::clear() {
    repeated_ = false;
    length_ = 0;
    format_ = ' ';
    displaySep_ = 0;
    repeatSep_ = 0;
}

bool SeqInfo::isThereMore(const char *hint) const {
    return hint != nullptr && hint[position_] != '\0';
}

// Parses into locals and stores the members only once length and format have proved valid, so a
// failure cannot leave a half-read specification.
bool SeqInfo::nextInfo(const char *hint, bool continuation) {
    TRC1_FUNCTION();
    if (!continuation) position_ = 0;
    if (hint == nullptr) {
        clear();
        return false;
    }
    const int start = position_;
    auto fail = [&] {
        clear();
        position_ = start;
        return false;
    };

    int p = position_;
    if (hint[p] == '\0') {
        // The end of the hint is no error for a continuation: the members stay as they are, which
        // is how the last specification repeats. It still fails when none was in force.
        if (continuation) return length_ > 0;
        return fail();
    }
    const bool repeated = hint[p] == '*';
    if (repeated) ++p;

    if (!isDigit(hint[p])) return fail();
    int length = 0;
    for (; isDigit(hint[p]); ++p) {
        const int digit = hint[p] - '0';
        // A longer run than any value just takes the rest, so a huge length saturates.
        length = length > (INT_MAX - digit) / 10 ? INT_MAX : length * 10 + digit;
    }
    // A group of no octets would never move the formatting on.
    if (length == 0 || hint[p] == '\0' || !isFormat(hint[p])) return fail();

    // Resets both separators before the new ones are read, or a specification without any would
    // inherit those of the one before.
    clear();
    repeated_ = repeated;
    length_ = length;
    format_ = hint[p++];
    const char next = hint[p];
    // A digit or '*' starts the next specification, so it cannot be a separator. In "1d.2x" the
    // '.' is taken and the position stops at '2'.
    if (next != '\0' && next != '*' && !isDigit(next)) {
        displaySep_ = next;
        ++p;
        const char after = hint[p];
        // Only a repeated specification has a terminator: "*1d./1a" stores '.' and '/', then stops
        // at '1'. Without the '*', the '/' would stay unread and the next call would fail on it.
        if (repeated_ && after != '\0' && after != '*' && !isDigit(after)) {
            repeatSep_ = after;
            ++p;
        }
    }
    position_ = p;
    return true;
}

// ---- Hex ----------------------------------------------------------------------------------

std::string Hex::toHexString(const unsigned char *bytes, int offset, int count) {
    // High half first, with leading zeros kept, so octet 0a gives "0a" and the text is exactly
    // twice as long as the group.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (count <= 0) return text;
    text.reserve(static_cast<size_t>(count) * 2);
    for (int i = offset; i < offset + count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string Hex::toOctalString(const unsigned char *bytes, int offset, int count) {
    uint64_t value = count > 0 ? bigEndianValue(bytes, offset, count) : 0;
    // 64 bits need at most 22 octal digits, so 24 bytes hold them and the terminator. The digits
    // are written from the end backwards, lowest first.
    char text[24];
    int at = sizeof text;
    text[--at] = '\0';
    // Runs at least once so that zero still yields the digit "0".
    do {
        text[--at] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    } while (value != 0);
    return std::string(text + at);
}

// ---- DisplayHint --------------------------------------------------------------------------

char *DisplayHint::stringFromHint(const char *hint, const char *value, int length) {
    TRC1_FUNCTION();
    if (hint == nullptr) {
        TRC1(TRC1_ERROR, "hint is NULL");
        return nullptr;
    }
    if (value == nullptr) {
        TRC1(TRC1_ERROR, "value is NULL");
        return nullptr;
    }
    if (length < 0) {
        TRC1(TRC1_ERROR, "value length %d is negative", length);
        return nullptr;
    }
    // Positions in the hint are ints; no real hint comes near that size.
    if (strnlen(hint, INT_MAX) == INT_MAX) {
        TRC1(TRC1_ERROR, "hint is too long");
        return nullptr;
    }
    // Strings here can throw on exhausted memory; the handler turns that into the null return that
    // callers expect.
    try {
        const std::string octets = valueOctets(value, length);
        // Read as unsigned so that octets from 0x80 up count as 128 to 255 in numbers, hex
        // look-ups and repetition counts.
        const auto *bytes = reinterpret_cast<const unsigned char *>(octets.data());
        const int n = static_cast<int>(octets.size());
        std::string text;

        SeqInfo seq(hint);
        // A cleared specification has length 0: the hint's first specification is malformed.
        if (seq.length() == 0) {
            TRC1(TRC1_ERROR, "DISPLAY-HINT \"%s\" is malformed at its start", hint);
            return copyOut(text);
        }
        int octetPos = 0;
        while (octetPos < n) {
            TRC1(TRC1_DETAIL, "octetPos=%d, length=%d", octetPos, seq.length());
            int count = 1;
            // The repetition count is itself an octet of the value and is not shown. A count of 0
            // skips the group loop, and the next specification goes on from the following octet.
            if (seq.isSeqRepeated()) {
                count = bytes[octetPos++];
                TRC1(TRC1_DETAIL, "repetition count encountered, count=%d\n", count);
            }
            while (octetPos < n && count > 0) {
                TRC1(TRC1_DETAIL, "in repeat loop ...\n");
                // The last group may be shorter than the specification asks: length 4 with 3
                // octets left formats 3.
                const int group = std::min(seq.length(), n - octetPos);
                TRC1(TRC1_DETAIL, "length of group=%d\n", group);
                const std::string part = formatGroup(seq, bytes, octetPos, group);
                TRC1(TRC1_DETAIL, "appending <%s>", part.c_str());
                text += part;
                octetPos += group;
                --count;
                // The terminator, not the separator, follows the last repetition.
                const bool terminatorNext = count == 0 && seq.isRepeatSepChar();
                if (seq.isDisplaySepChar() && octetPos < n && !terminatorNext) {
                    TRC1(TRC1_DETAIL, "appending separator character %c\n", seq.displaySepChar());
                    text.push_back(seq.displaySepChar());
                }
            }
            // Like the separator, the terminator is written only between octets, so the text does
            // not end with one.
            if (octetPos < n && seq.isRepeatSepChar()) {
                TRC1(TRC1_DETAIL, "appending separator character %c\n", seq.repeatSepChar());
                text.push_back(seq.repeatSepChar());
            }
            TRC1(TRC1_DETAIL, "Continuing scanning ...\n");
            if (!seq.nextInfo(hint, true)) {
                TRC1(TRC1_ERROR, "DISPLAY-HINT \"%s\" is malformed at position %d; %d octets left out",
                     hint, seq.position(), n - octetPos);
                // What was formatted so far is still returned; only the remaining octets are
                // missing from it.
                break;
            }
        }
        return copyOut(text);
    } catch (const std::bad_alloc &) {
        TRC1(TRC1_ERROR, "no memory to format a value of %d bytes", length);
        return nullptr;
    }
}

char *DisplayHint::stringFromHint(const char *hint, int value) {
    TRC1_FUNCTION();
    if (hint == nullptr) {
        TRC1(TRC1_ERROR, "hint is NULL");
        return nullptr;
    }
    try {
        const size_t size = strlen(hint);
        // Octal, hex and binary show the two's complement bits, so -1 under "x" gives "ffffffff".
        const auto bits = static_cast<uint32_t>(value);
        std::string text;
        // The longest text put here is 32 bits in octal, 11 digits and a terminator.
        char buffer[16];
        if (size == 1) {
            switch (hint[0]) {
            case 'd': case 'D':
                text = std::to_string(value);
                break;
            case 'o': case 'O':
                snprintf(buffer, sizeof buffer, "%o", bits);
                text = buffer;
                break;
            case 'x': case 'X':
                snprintf(buffer, sizeof buffer, "%x", bits);
                text = buffer;
                break;
            case 'b': case 'B':
                // Collects bits lowest first and reverses them afterwards: 6 gives "011", then
                // "110". Zero collects nothing, hence the separate "0".
                for (uint32_t rest = bits; rest != 0; rest >>= 1) text.push_back((rest & 1) ? '1' : '0');
                if (text.empty()) text = "0";
                std::reverse(text.begin(), text.end());
                break;
            default:
                TRC1(TRC1_ERROR, "integer DISPLAY-HINT \"%s\" is not one of d o x b", hint);
                break;
            }
        } else if (size >= 3 && (hint[0] == 'd' || hint[0] == 'D') && hint[1] == '-') {
            int decimals = 0;
            size_t i = 2;
            // Stops as soon as the number passes the limit, so a long run of digits cannot
            // overflow the int.
            for (; i < size && isDigit(hint[i]) && decimals <= kMaxImpliedDecimals; ++i) {
                decimals = decimals * 10 + (hint[i] - '0');
            }
            // Reaching the end proves that only digits followed "d-", and the second test refuses
            // a value such as 65 that ended the hint while exceeding the limit.
            if (i == size && decimals <= kMaxImpliedDecimals) {
                text = impliedDecimal(value, decimals);
            } else {
                TRC1(TRC1_ERROR, "integer DISPLAY-HINT \"%s\" needs 0 to %d decimals after d-", hint,
                     kMaxImpliedDecimals);
            }
        } else {
            TRC1(TRC1_ERROR, "integer DISPLAY-HINT \"%s\" is malformed", hint);
        }
        return copyOut(text);
    } catch (const std::bad_alloc &) {
        TRC1(TRC1_ERROR, "no memory to format an integer");
        return nullptr;
    }
}

char *DisplayHint::formatCell(const char *hint, const char *text) {
    TRC1_FUNCTION();
    if (!hint || !text) return nullptr;
    const unsigned char first = static_cast<unsigned char>(hint[0]);
    const bool integerHint = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    if (!integerHint) return stringFromHint(hint, text, static_cast<int>(strlen(text)));
    // A signed 32-bit number, or an unsigned one whose bits the o, x and b forms show.
    errno = 0;
    char *end = nullptr;
    const long long number = strtoll(text, &end, 10);
    // The whole text must be one number in range: strtoll leaves end at text when it reads no
    // digits, short of the terminator on trailing characters, and sets errno on overflow.
    const bool whole = end != text && *end == '\0' && errno == 0;
    const bool bitsOnly = first != 'd' && first != 'D';
    // 4294967295 fails this range but passes the next one for "x", where the cast keeps its bits
    // and gives "ffffffff"; under "d" it would turn negative, so the cell keeps its text.
    if (whole && number >= INT32_MIN && number <= INT32_MAX) return stringFromHint(hint, static_cast<int>(number));
    if (whole && bitsOnly && number > INT32_MAX && number <= static_cast<long long>(UINT32_MAX))
        return stringFromHint(hint, static_cast<int>(static_cast<uint32_t>(number)));
    TRC1(TRC1_DETAIL, "integer DISPLAY-HINT \"%s\" left the value %s as it is", hint, text);
    return strdup(text);
}
