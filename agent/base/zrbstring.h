/*
 * ZRB::String: the agent's own growable, NUL-terminated byte string.  It knows nothing of
 * character encodings.
 *
 * Growth: a single appended character grows the buffer by 32; appending a text grows it by
 * the text's length; copy, setLength and assignment grow it by exactly what is missing.
 * When a reallocation fails the buffer is released and becomes null with capacity 0; copy,
 * append and assignment then change nothing.
 */
#ifndef AGENT_BASE_ZRBSTRING_H
#define AGENT_BASE_ZRBSTRING_H

namespace ZRB {

class String {
public:
    // Capacity 31 (a 32-byte buffer), empty.
    String();
    explicit String(int capacity);
    // A copy of text (null gives an empty string); capacity = length.
    String(const char *text);
    // The first min(strlen(text), maximum) characters of text.
    String(const char *text, int maximum);
    String(const String &other);
    virtual ~String();

    void init(int capacity);
    void grow(int amount);
    // Makes the capacity at least count; content unchanged.
    void reserve(int count);
    // Sets the length after characters were written straight into data(), and the NUL.
    void setLength(int length);

    // Replaces the content; text may lie inside this string's own buffer.
    void copy(const char *text);
    void copy(const char *text, int maximum);
    String &operator=(const String &other);
    // Appends the low byte of character.
    void append(int character);
    // Null is ignored.
    void append(const char *text);
    // Appends exactly count bytes the way strncpy does (NULs after an early end of text).
    void append(const char *text, int count);
    void appendItoa(int value);
    // Two upper-case hexadecimal digits.
    void appendXtoa(unsigned char value);
    void toUpper();

    const char *c_str() const { return data_; }
    char *data() { return data_; }
    int size() const { return length_; }
    bool empty() const { return length_ == 0; }
    int capacity() const { return capacity_; }
    // No range check.
    char &operator[](int index) { return data_[index]; }
    const char &operator[](int index) const { return data_[index]; }

    // Positions are 0-based; -1 when there is no match or the start lies outside 0..size()-1.
    int indexOf(int character) const;
    int indexOf(int character, int start) const;
    int indexOf(const char *text) const;
    int indexOf(const char *text, int start) const;
    int findFirstOf(const char *set, int start) const;
    int findFirstNotOf(const char *set, int start) const;
    // An empty default string when position lies outside 0..size()-1.
    String substr(int position) const;
    String substr(int position, int count) const;

private:
    // False (and the buffer released) when the reallocation failed.
    bool reallocate(int capacity);

    char *data_ = nullptr;
    int length_ = 0;
    int capacity_ = 0;
};

} // namespace ZRB

#endif
