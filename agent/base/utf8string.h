/*
 * UTF8String: one text value held in UTF-8, the form in which the agent keeps string cells
 * of rows, previous samples and derived values and hands them to the framework.
 *
 * Text in the process code page enters through initFromASCIIString (converted with the
 * application locale); text already in UTF-8 enters through initFromUTF8String.  The value
 * can also be read in EBCDIC (code page 37).
 *
 * Fixed values: a null input to initFromASCIIString or initFromEBCDICString, or a deep copy
 * of an object without a value, is "<NULL>"; a null input to initFromUTF8String is "NULL";
 * a failed conversion to UTF-8 is "<UNABLE TO CONVERT TO UTF8>".  Conversions never fail the
 * caller: every init returns 0.
 *
 * Not synchronised: each object belongs to one row or sample and its owner's lock.
 */
#ifndef AGENT_BASE_UTF8STRING_H
#define AGENT_BASE_UTF8STRING_H

// The code page number of UTF-8 in the conversions of libylcloc2.
inline constexpr int kCodepageUTF8 = 1208;

class UTF8String {
public:
    // Length 0, no buffers.
    UTF8String();
    ~UTF8String();
    UTF8String(const UTF8String &) = delete;
    UTF8String &operator=(const UTF8String &) = delete;

    // Converts a text in the process code page to UTF-8.
    int initFromASCIIString(const char *text);
    // Copies a NUL-terminated UTF-8 text; the length is its strlen.  Drops the EBCDIC value.
    int initFromUTF8String(const char *text);
    // Copies exactly count bytes (NULs included) and appends a NUL; the length is count.
    // Drops the EBCDIC value.  A negative count is taken as 0.
    int initFromUTF8String(const char *bytes, int count);
    // Keeps a copy of the text as the EBCDIC value and stores its UTF-8 form, converted with
    // the application locale as initFromASCIIString does.
    int initFromEBCDICString(const char *text);

    // Length of the UTF-8 value in bytes, without the NUL.
    int getLength() const { return length_; }
    // The NUL-terminated UTF-8 value, owned by the object; null before any init.
    const char *getUTF8Value() const { return utf8_; }
    // The value in code page 37, computed at most once and owned by the object; an empty text
    // when the conversion fails; null only when memory runs out.
    const char *getEBCDICValue();
    // strlen of the EBCDIC value, 0 while there is none; never converts.
    int getEBCDICLength() const;

    // Equal lengths and equal first length bytes of both UTF-8 values.
    bool isEqual(const UTF8String &other) const;
    // Appends the other's UTF-8 bytes (the EBCDIC value then no longer matches and is dropped).
    int concat(const UTF8String &other);
    // A new object (the caller deletes it) with a copy of this UTF-8 value and no EBCDIC value;
    // "<NULL>" when this object has no UTF-8 value.
    UTF8String *getDeepCopy() const;
    // Takes over a buffer allocated with new[] as the UTF-8 value, with its length; meant for
    // an object without a value (a value already held is released).
    int setUTF8Value(char *buffer, int length);

private:
    void releaseUTF8();
    void releaseEBCDIC();
    // Converts text (n bytes, NUL after them) with the application locale into a new value.
    void convertNative(const char *text, int n, bool convertEmpty);

    int length_ = 0;
    char *utf8_ = nullptr;   // new[]
    int capacity_ = 0;       // bytes of utf8_ that initFromUTF8String may reuse; 0: none known
    char *ebcdic_ = nullptr; // malloc
};

#endif // AGENT_BASE_UTF8STRING_H
