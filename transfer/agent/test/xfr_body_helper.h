// A builder of request and reply bodies in either representation: integers in little- or
// big-endian order at their alignment, characters in ASCII or code page 037.
#pragma once

#include "xfr_transfer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xfrtest {

// Each call appends to bytes and returns the object, so fields are chained in wire order.
// Alignment counts from the start of bytes, and other_ picks the representation opposite to this
// machine's for integers, and code page 037 for text.
class Body {
public:
    explicit Body(bool bigEbcdic = false) : other_(bigEbcdic) {}
    std::vector<uint8_t> bytes;

    Body &align(size_t n)
    {
        while (bytes.size() % n) bytes.push_back(0);
        return *this;
    }
    Body &u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Body &u16(uint16_t v)
    {
        align(2);
        put(v, 2);
        return *this;
    }
    Body &u32(uint32_t v)
    {
        align(4);
        put(v, 4);
        return *this;
    }
    // width characters of text, zero-filled
    Body &chars(const std::string &text, size_t width)
    {
        for (size_t i = 0; i < width; ++i) {
            uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
            bytes.push_back(other_ ? YRPR1_LocalRep()->to_ebcdic[c] : c);
        }
        return *this;
    }
    Body &raw(const void *p, size_t n)
    {
        auto *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    // From an aligned start the two names take 33 + 4096 = 4129 bytes, so the first integer is
    // preceded by three bytes of padding and begins at 4132.
    Body &fileRec(const std::string &node, const std::string &path, uint32_t chunks = 0, uint32_t rest = 0,
                  uint32_t low = 0, uint32_t high = 0, uint8_t reserved = 0)
    {
        chars(node, 33).chars(path, 4096);
        return u32(chunks).u32(rest).u32(low).u32(high).u8(reserved);
    }
    Body &counted(const std::string &text, uint16_t count = 0xFFFF)
    {
        u32(static_cast<uint32_t>(text.size()));
        // 0xFFFF stands for the default, the text plus a terminating zero: "alice" gives length 5,
        // count 6. Any other count is written as given, so a test can make it disagree with the
        // length.
        uint16_t n = count == 0xFFFF ? static_cast<uint16_t>(text.size() + 1) : count;
        u16(n);
        return chars(text, n);
    }
    Body &payload(const std::string &cred = "", const std::string &user = "", const std::string &pw = "",
                  uint32_t option = 0)
    {
        align(4);
        // An empty string takes 4 + 2 + 1 = 7 bytes, hence the realignment; three empty ones and
        // the option come to 28.
        counted(cred).align(4).counted(user).align(4).counted(pw);
        return u32(option);
    }
    Body &chunk(uint32_t index, uint32_t count, uint8_t fill)
    {
        align(4);
        u32(index).u32(count);
        // The data is always a full chunk, whatever count says.
        bytes.insert(bytes.end(), XFR_CHUNK_SIZE, fill);
        return *this;
    }
    // The label a runtime would carry with this body.
    void label(uint8_t drep[4]) const
    {
        const YRP_DataRep *l = YRPR1_LocalRep();
        uint8_t i = other_ ? static_cast<uint8_t>(l->int_rep ^ 1) : l->int_rep;
        uint8_t c = other_ ? static_cast<uint8_t>(YRP_CHAR_EBCDIC) : l->char_rep;
        YRPR1_Label(i, c, drep);
    }

private:
    void put(uint32_t v, int n)
    {
        // Big-endian when exactly one holds: this machine is big-endian, or the other form was
        // asked for. label() flips the integer order from the same flag, so the two must change
        // together.
        bool big = (YRPR1_LocalRep()->int_rep == YRP_INT_BIG) != other_;
        for (int i = 0; i < n; ++i) {
            int shift = big ? 8 * (n - 1 - i) : 8 * i;
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    bool other_;
};

} // namespace xfrtest
