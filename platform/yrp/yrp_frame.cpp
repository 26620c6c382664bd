// Frames: the header every frame opens with, and a hello's body (see yrp.h for the layout).
#include "yrp_internal.h"
#include "yrp_runtime.h"

#include <cstring>
#include <string>

namespace yrp {

namespace {

// Fills 16 bytes: 4 + 2 + 2 + 1 for the numbers and 7 for the host. getUuid reads the same
// offsets, so the two must change together.
void putUuid(uint8_t *p, const YRP_Uuid &u)
{
    put32(p, u.time_high);
    put16(p + 4, u.time_low);
    put16(p + 6, u.reserved);
    p[8] = u.family;
    std::memcpy(p + 9, u.host, 7);
}

YRP_Uuid getUuid(const uint8_t *p)
{
    YRP_Uuid u{};
    u.time_high = get32(p);
    u.time_low = get16(p + 4);
    u.reserved = get16(p + 6);
    u.family = p[8];
    std::memcpy(u.host, p + 9, 7);
    return u;
}

} // namespace

// The UUID takes bytes 8 to 23 and the last field ends at byte 44. The offsets must match those in
// readHeader.
void writeHeader(uint8_t *p, const Header &h)
{
    put32(p, YRP_MAGIC);
    p[4] = h.type;
    p[5] = h.option;
    put16(p + 6, h.opnum);
    putUuid(p + 8, h.uuid);
    put32(p + 24, h.version);
    put32(p + 28, h.call_id);
    std::memcpy(p + 32, h.drep, 4);
    put32(p + 36, h.body_len);
    put32(p + 40, h.status);
}

// On false, h may already be partly filled and must not be used.
bool readHeader(const uint8_t *p, Header &h)
{
    if (get32(p) != YRP_MAGIC) return false;
    h.type = p[4];
    h.option = p[5];
    h.opnum = get16(p + 6);
    h.uuid = getUuid(p + 8);
    h.version = get32(p + 24);
    h.call_id = get32(p + 28);
    std::memcpy(h.drep, p + 32, 4);
    h.body_len = get32(p + 36);
    h.status = get32(p + 40);
    if (h.type < YRP_FRAME_HELLO || h.type > YRP_FRAME_FAULT) return false;
    // Header and body together stay within YRP_MAX_FRAME. Subtracting from the constant avoids a
    // 32-bit sum that a huge body_len could wrap.
    return h.body_len <= YRP_MAX_FRAME - YRP_HEADER_SIZE;
}

// The lengths must account for the body exactly. User "bob" with password "pw" needs 4 + 3 + 2 = 9
// bytes; 8 or 10 are refused, and both strings are then left untouched.
bool parseHello(const uint8_t *body, size_t len, std::string &user, std::string &password)
{
    if (len < 4) return false;
    size_t ulen = get16(body);
    if (2 + ulen + 2 > len) return false;
    size_t plen = get16(body + 2 + ulen);
    if (4 + ulen + plen != len) return false;
    user.assign(reinterpret_cast<const char *>(body) + 2, ulen);
    password.assign(reinterpret_cast<const char *>(body) + 4 + ulen, plen);
    return true;
}

} // namespace yrp

using namespace yrp;

extern "C" {

// Returns 0 for a short or invalid header, 2 for a hello whose body is present and parses, and 1
// for any other valid header, including a hello with its body cut short.
int yrp__check_frame(const uint8_t *data, size_t len)
{
    if (len < YRP_HEADER_SIZE) return 0;
    Header h;
    if (!readHeader(data, h)) return 0;
    if (h.type == YRP_FRAME_HELLO && h.body_len <= len - YRP_HEADER_SIZE) {
        std::string user, password;
        return parseHello(data + YRP_HEADER_SIZE, h.body_len, user, password) ? 2 : 1;
    }
    return 1;
}

} // extern "C"
