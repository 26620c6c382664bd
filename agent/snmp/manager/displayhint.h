/*
 * DISPLAY-HINT formatting of SNMP values.
 *
 * A column of an attribute group may carry an SNMP DISPLAY-HINT (the `hint` attribute of its
 * metadata); the agent passes every non-empty text cell of such a column through
 * DisplayHint::stringFromHint and packs the text it returns in place of the value.
 *
 * The octet-format hint is a sequence of specifications, each
 *     ["*"] LENGTH FORMAT [DISPLAY-SEPARATOR [REPEAT-TERMINATOR]]
 * with LENGTH one or more decimal digits (at least 1), FORMAT one of a d o t x (either case),
 * the separator any character but "*" or a digit, and the terminator only after "*".  The last
 * specification is applied again to whatever octets remain.
 *
 * The value is a text: its octets end at its NUL or after `length` bytes, whichever comes
 * first, so nothing past either is read.  A text "0x" followed by an even number of hex
 * digits (the manager's rendering of a non-printable octet string) stands for the octets
 * those digits encode; any other text stands for its own bytes.
 */
#ifndef AGENT_SNMP_MANAGER_DISPLAYHINT_H
#define AGENT_SNMP_MANAGER_DISPLAYHINT_H

#include <string>

// The hint specification in force while a hint is read, and the reader's place in the hint text.
// The hint is not kept: every call that reads takes the same NUL-terminated text again.
class SeqInfo {
public:
    // Clears the current hint specification and parses the first one of the hint.
    explicit SeqInfo(const char *hint);

    // Parses the next specification (the first one without continuation).  True when one is
    // in force afterwards; at the end of the hint, continuation keeps the one in force.  A
    // malformed specification clears it, leaves the position where it was and gives false.
    bool nextInfo(const char *hint, bool continuation);

    bool isSeqRepeated() const { return repeated_; }
    // Octets per application; 0 only while no specification is in force.
    int length() const { return length_; }
    bool isSeqHex() const { return format_ == 'x' || format_ == 'X'; }
    bool isSeqDec() const { return format_ == 'd' || format_ == 'D'; }
    bool isSeqOct() const { return format_ == 'o' || format_ == 'O'; }
    bool isSeqAsc() const { return format_ == 'a' || format_ == 'A'; }
    bool isSeqUTF8() const { return format_ == 't' || format_ == 'T'; }
    bool isDisplaySepChar() const { return displaySep_ != 0; }
    char displaySepChar() const { return displaySep_; }
    bool isRepeatSepChar() const { return repeatSep_ != 0; }
    char repeatSepChar() const { return repeatSep_; }
    // Index of the next unread character of the hint.
    int position() const { return position_; }
    // True while the position lies before the end of the hint.
    bool isThereMore(const char *hint) const;

private:
    void clear();

    int position_ = 0;
    bool repeated_ = false;
    int length_ = 0;
    char format_ = ' ';
    char displaySep_ = 0;
    char repeatSep_ = 0;
};

// Number texts of a run of octets.
class Hex {
public:
    Hex() = delete;

    // Two lower-case hex digits for each of the count bytes from the offset.
    static std::string toHexString(const unsigned char *bytes, int offset, int count);
    // The bytes as an unsigned big-endian number, in octal; a run longer than 8 bytes keeps
    // its last 8 (the low 64 bits).  An empty run gives "0".
    static std::string toOctalString(const unsigned char *bytes, int offset, int count);
};

class DisplayHint {
public:
    DisplayHint() = delete;

    // The value (see above) formatted by the octet-format hint, as text the caller frees
    // with free().  "d" and "o" groups are unsigned big-endian numbers of at most 64 bits
    // (a longer group keeps its last 8 octets); "a" and "t" groups drop NUL octets, which a
    // text cannot carry.  A hint whose first specification is malformed gives an empty
    // text; a malformed later one ends the text there.  Null when hint or value is null,
    // length is negative or memory runs out.
    static char *stringFromHint(const char *hint, const char *value, int length);

    // The integer formatted by an integer hint, as text the caller frees with free(): "d"
    // decimal, "o" octal, "x" hex and "b" binary (the last three of the value as unsigned 32
    // bits), either case; "d-N" (N 0 to 64) the decimal value with N digits after an
    // implied decimal point ("d-2": 1234 gives 12.34, 5 gives 0.05).  Any other hint gives
    // an empty text.  Null when hint is null or memory runs out.
    static char *stringFromHint(const char *hint, int value);

    // A text cell of a hinted column, as the agent packs it (text the caller frees with
    // free()).  An octet-format hint begins with a digit or "*"; a hint that begins with a
    // letter is an integer hint (d, o, x, b, d-N), and a cell holding a decimal integer (the
    // text an INTEGER, Gauge32 or Counter32 gives) is formatted by it as a number.  A cell that
    // an integer hint cannot read as a number keeps its own text, never a blank.
    static char *formatCell(const char *hint, const char *text);
};

#endif
