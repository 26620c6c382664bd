#include "utf8string.h"

#include "loc2.h"
#include "startup.h"
#include "ywn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kCodepageEBCDIC = 37;
constexpr int kTranslateFlags = 8;
const char kNullValue[] = "<NULL>";
const char kNullUTF8Value[] = "NULL";
const char kUnconvertible[] = "<UNABLE TO CONVERT TO UTF8>";

// The length of a native text to convert (at up to three UTF-8 bytes an input byte), or -1
// once the string holds a marker instead: "<NULL>" for a null text, the unconvertible one for
// a text too long for the conversion's buffer.
int nativeLength(UTF8String &string, const char *text) {
    if (!text) {
        string.initFromUTF8String(kNullValue);
        return -1;
    }
    const size_t n = strlen(text);
    if (n > static_cast<size_t>(INT32_MAX / 3 - 1)) {
        string.initFromUTF8String(kUnconvertible);
        return -1;
    }
    return static_cast<int>(n);
}

} // namespace

UTF8String::UTF8String() = default;

UTF8String::~UTF8String() {
    releaseUTF8();
    releaseEBCDIC();
}

void UTF8String::releaseUTF8() {
    delete[] utf8_;
    utf8_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

void UTF8String::releaseEBCDIC() {
    free(ebcdic_);
    ebcdic_ = nullptr;
}

// The worst case is three UTF-8 bytes per input byte, so one conversion call always has room.
void UTF8String::convertNative(const char *text, int n, bool convertEmpty) {
    TRC1_FUNCTION();
    utf8_ = new char[3 * static_cast<size_t>(n) + 1];
    utf8_[0] = '\0';
    length_ = 0;
    if (n == 0 && !convertEmpty) return;
    int status = LOC2_OK;
    LOC2_toUTF8(applicationLocale, text, n + 1, utf8_, 3 * n + 1, &status);
    if (status != LOC2_OK) {
        TRC1(TRC1_ERROR, "Error in LOC2_toUTF8.  Error is %d", status);
        initFromUTF8String(kUnconvertible);
        return;
    }
    length_ = static_cast<int>(strlen(utf8_));
}

int UTF8String::initFromASCIIString(const char *text) {
    releaseUTF8();
    const int n = nativeLength(*this, text);
    if (n >= 0) convertNative(text, n, false);
    return 0;
}

int UTF8String::initFromUTF8String(const char *text) {
    if (!text) return initFromUTF8String(kNullUTF8Value, 4);
    size_t n = strlen(text);
    if (n > static_cast<size_t>(INT32_MAX - 1)) n = 0;
    return initFromUTF8String(text, static_cast<int>(n));
}

int UTF8String::initFromUTF8String(const char *bytes, int count) {
    if (!bytes) return initFromUTF8String(kNullUTF8Value, 4);
    if (count < 0) count = 0;
    if (utf8_ && count < capacity_) {
        // A value made again (a recycled row's cell) keeps its buffer when the text fits; the
        // source may be within the value itself.
        memmove(utf8_, bytes, static_cast<size_t>(count));
        utf8_[count] = '\0';
        length_ = count;
        if (ebcdic_) releaseEBCDIC();
        return 0;
    }
    // The source may be this object's own value; copy before releasing it.
    char *copy = new char[static_cast<size_t>(count) + 1];
    memcpy(copy, bytes, static_cast<size_t>(count));
    copy[count] = '\0';
    releaseUTF8();
    releaseEBCDIC();
    utf8_ = copy;
    length_ = count;
    capacity_ = count + 1;
    return 0;
}

// The text is EBCDIC, so it is read as code page 37 (the code page getEBCDICValue produces),
// not as the process code page.
int UTF8String::initFromEBCDICString(const char *text) {
    TRC1_FUNCTION();
    releaseUTF8();
    releaseEBCDIC();
    const int n = nativeLength(*this, text);
    if (n < 0) return 0;
    char *keep = strdup(text);
    utf8_ = new char[3 * static_cast<size_t>(n) + 1];
    utf8_[0] = '\0';
    int status = LOC2_OK;
    int consumed = 0;
    int written = LOC2_TranslateString(kCodepageUTF8, utf8_, 3 * n + 1, kCodepageEBCDIC, text, n, &consumed,
                                       kTranslateFlags, &status);
    if (status != LOC2_OK) {
        TRC1(TRC1_ERROR, "Error in LOC2_TranslateString.  Error is %d", status);
        initFromUTF8String(kUnconvertible);
    } else {
        utf8_[written] = '\0';
        length_ = static_cast<int>(strlen(utf8_));
    }
    // initFromUTF8String drops the EBCDIC value, so it is set last.
    ebcdic_ = keep;
    return 0;
}

const char *UTF8String::getEBCDICValue() {
    TRC1_FUNCTION();
    if (ebcdic_) return ebcdic_;
    ebcdic_ = static_cast<char *>(malloc(static_cast<size_t>(length_) + 1));
    if (!ebcdic_) {
        TRC1(TRC1_ERROR, "can't allocate memory for EBCDIC string%s, numBytes=%d", "", length_ + 1);
        return nullptr;
    }
    ebcdic_[0] = '\0';
    if (!utf8_ || length_ == 0) return ebcdic_;
    int status = LOC2_OK;
    int consumed = 0;
    int written = LOC2_TranslateString(kCodepageEBCDIC, ebcdic_, length_ + 1, kCodepageUTF8, utf8_, length_,
                                       &consumed, kTranslateFlags, &status);
    if (status != LOC2_OK) {
        TRC1(TRC1_ERROR, "Error in LOC2_TranslateString.  Error is %d", status);
        ebcdic_[0] = '\0';
    } else {
        ebcdic_[written] = '\0';
    }
    return ebcdic_;
}

int UTF8String::getEBCDICLength() const { return ebcdic_ ? static_cast<int>(strlen(ebcdic_)) : 0; }

bool UTF8String::isEqual(const UTF8String &other) const {
    if (length_ != other.length_) return false;
    if (length_ == 0) return true;
    if (!utf8_ || !other.utf8_) return utf8_ == other.utf8_;
    return memcmp(utf8_, other.utf8_, static_cast<size_t>(length_)) == 0;
}

int UTF8String::concat(const UTF8String &other) {
    size_t total = static_cast<size_t>(length_) + static_cast<size_t>(other.length_);
    char *joined = new char[total + 1];
    if (length_ > 0) memcpy(joined, utf8_, static_cast<size_t>(length_));
    if (other.length_ > 0) memcpy(joined + length_, other.utf8_, static_cast<size_t>(other.length_));
    joined[total] = '\0';
    delete[] utf8_;
    utf8_ = joined;
    length_ = static_cast<int>(total);
    capacity_ = 0;
    // A code page 37 form computed before would no longer match the value.
    releaseEBCDIC();
    return 0;
}

UTF8String *UTF8String::getDeepCopy() const {
    auto *copy = new UTF8String();
    if (utf8_)
        copy->initFromUTF8String(utf8_, length_);
    else
        copy->initFromUTF8String(kNullValue);
    return copy;
}

int UTF8String::setUTF8Value(char *buffer, int length) {
    releaseUTF8();
    releaseEBCDIC();
    utf8_ = buffer;
    length_ = buffer && length > 0 ? length : 0;
    return 0;
}
