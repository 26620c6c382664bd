/*
 * Keeps a byte string in one heap block of capacity_ + 1 bytes, with length_ counting the bytes
 * before the closing NUL. The constructors allocate through init(), and later growth goes through
 * reallocate(), which drops the buffer when memory runs out. Methods that may grow therefore test
 * data_ again afterwards, and a lost buffer comes back only through init(). The searches rely on
 * the C string functions, so they stop at a NUL inside the content.
 */
#include "zrbstring.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace ZRB {

namespace {
constexpr int kDefaultCapacity = 31;
constexpr int kCharacterGrowth = 32;

// strnlen reads at most maximum bytes, so the text needs no NUL within that range.
int boundedLength(const char *text, int maximum) {
    if (text == nullptr || maximum <= 0) return 0;
    return static_cast<int>(strnlen(text, static_cast<size_t>(maximum)));
}
} // namespace

String::String() { init(kDefaultCapacity); }

String::String(int capacity) { init(capacity); }

String::String(const char *text) {
    const int length = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    init(length);
    if (data_ == nullptr) return;
    if (length > 0) memcpy(data_, text, static_cast<size_t>(length));
    length_ = length;
    data_[length_] = '\0';
}

String::String(const char *text, int maximum) {
    const int length = boundedLength(text, maximum);
    init(length);
    if (data_ == nullptr) return;
    if (length > 0) memcpy(data_, text, static_cast<size_t>(length));
    length_ = length;
    data_[length_] = '\0';
}

// Takes over the capacity, not just the length. A source that lost its buffer has capacity 0, so
// the copy gets a fresh empty buffer.
String::String(const String &other) {
    init(other.capacity_);
    if (data_ == nullptr || other.data_ == nullptr) return;
    memcpy(data_, other.data_, static_cast<size_t>(other.length_));
    length_ = other.length_;
    data_[length_] = '\0';
}

String::~String() { free(data_); }

// Discards the present content. The constructors can call it because data_ starts as null, which
// free() accepts.
void String::init(int capacity) {
    free(data_);
    if (capacity < 0) capacity = 0;
    length_ = 0;
    data_ = static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1));
    capacity_ = data_ != nullptr ? capacity : 0;
    if (data_ != nullptr) data_[0] = '\0';
}

bool String::reallocate(int capacity) {
    char *grown = static_cast<char *>(realloc(data_, static_cast<size_t>(capacity) + 1));
    if (grown == nullptr) {
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        free(data_);
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
        return false;
    }
    data_ = grown;
    capacity_ = capacity;
    return true;
}

void String::grow(int amount) {
    if (amount <= 0 || data_ == nullptr) return;
    reallocate(capacity_ + amount);
}

void String::reserve(int count) {
    if (data_ == nullptr || capacity_ >= count) return;
    reallocate(count);
}

// Bytes between the old and the new length are not filled in; the caller writes them.
void String::setLength(int length) {
    if (length < 0) length = 0;
    if (length > capacity_) grow(length - capacity_);
    if (data_ == nullptr) return;
    length_ = length;
    data_[length_] = '\0';
}

void String::copy(const char *text) {
    if (data_ == nullptr) return;
    const int length = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    // A text inside our own buffer is never longer than the capacity, so it survives this.
    if (length > capacity_) grow(length - capacity_);
    if (data_ == nullptr) return;
    // memmove, because text may overlap the target: with "abcdef", copying from its third
    // character gives "cdef".
    if (length > 0) memmove(data_, text, static_cast<size_t>(length));
    length_ = length;
    data_[length_] = '\0';
}

void String::copy(const char *text, int maximum) {
    if (data_ == nullptr) return;
    const int length = boundedLength(text, maximum);
    if (length > capacity_) grow(length - capacity_);
    if (data_ == nullptr) return;
    if (length > 0) memmove(data_, text, static_cast<size_t>(length));
    length_ = length;
    data_[length_] = '\0';
}

// If either buffer is null this string stays as it was. Room is made for the other's capacity,
// even where its length would need less.
String &String::operator=(const String &other) {
    if (this == &other || data_ == nullptr || other.data_ == nullptr) return *this;
    if (capacity_ < other.capacity_) grow(other.capacity_ - capacity_);
    if (data_ == nullptr) return *this;
    memcpy(data_, other.data_, static_cast<size_t>(other.length_));
    length_ = other.length_;
    data_[length_] = '\0';
    return *this;
}

void String::append(int character) {
    if (data_ == nullptr) return;
    // A full default string goes from capacity 31 to 63, so the next 31 characters need no
    // reallocation.
    if (length_ == capacity_) grow(kCharacterGrowth);
    if (data_ == nullptr) return;
    data_[length_++] = static_cast<char>(character & 0xFF);
    data_[length_] = '\0';
}

// text must lie outside this string's buffer, because growing can move the block it points into.
void String::append(const char *text) {
    if (text == nullptr || data_ == nullptr) return;
    const int length = static_cast<int>(strlen(text));
    // Also grows when the text would just fit: length 28 plus 3 equals capacity 31, which becomes
    // 34.
    if (length_ + length >= capacity_) grow(length);
    if (data_ == nullptr) return;
    memcpy(data_ + length_, text, static_cast<size_t>(length) + 1);
    length_ += length;
}

void String::append(const char *text, int count) {
    if (text == nullptr || data_ == nullptr || count <= 0) return;
    if (length_ + count >= capacity_) grow(count);
    if (data_ == nullptr) return;
    // Appending "ab" with count 4 adds two NULs and raises size() by 4, while c_str() readers stop
    // after "ab".
    strncpy(data_ + length_, text, static_cast<size_t>(count));
    length_ += count;
    data_[length_] = '\0';
}

void String::appendItoa(int value) {
    // The longest 32-bit value, "-2147483648", needs 12 bytes with its NUL.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    append(text);
}

void String::appendXtoa(unsigned char value) {
    char text[4];
    snprintf(text, sizeof text, "%02X", value);
    append(text);
}

void String::toUpper() {
    for (int i = 0; i < length_; ++i) {
        // islower() is undefined for negative values other than EOF, which a plain char above 127
        // can be.
        const unsigned char c = static_cast<unsigned char>(data_[i]);
        if (islower(c)) data_[i] = static_cast<char>(toupper(c));
    }
}

int String::indexOf(int character) const { return indexOf(character, 0); }

int String::indexOf(int character, int start) const {
    // This test also covers a null buffer, whose length is 0.
    if (start < 0 || start >= length_) return -1;
    const char *found = strchr(data_ + start, character);
    if (found == nullptr) return -1;
    const int position = static_cast<int>(found - data_);
    // strchr matches the closing NUL when character is 0; that position equals length_ and counts
    // as no match.
    return position < length_ ? position : -1;
}

int String::indexOf(const char *text) const { return indexOf(text, 0); }

int String::indexOf(const char *text, int start) const {
    if (text == nullptr || start < 0 || start >= length_) return -1;
    // An empty text matches at once, so the result is start.
    const char *found = strstr(data_ + start, text);
    return found != nullptr ? static_cast<int>(found - data_) : -1;
}

int String::findFirstOf(const char *set, int start) const {
    if (set == nullptr || start < 0 || start >= length_) return -1;
    const int position = start + static_cast<int>(strcspn(data_ + start, set));
    // Without a match strcspn runs to the closing NUL, and the position equals length_.
    return position < length_ ? position : -1;
}

int String::findFirstNotOf(const char *set, int start) const {
    if (set == nullptr || start < 0 || start >= length_) return -1;
    const int position = start + static_cast<int>(strspn(data_ + start, set));
    return position < length_ ? position : -1;
}

String String::substr(int position) const {
    if (position < 0 || position >= length_) return String();
    return String(data_ + position);
}

String String::substr(int position, int count) const {
    if (position < 0 || position >= length_) return String();
    // The bounded constructor clips the count: "abcdef" from 4 with count 10 gives "ef", and a
    // count of 0 or less gives "".
    return String(data_ + position, count);
}

} // namespace ZRB
