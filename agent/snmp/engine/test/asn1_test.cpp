// BER primitives: the encodings of X.690 and the engine's edge cases, as tables.
#include <gtest/gtest.h>

#include <climits>

#include "snmp_asn1.h"
#include "snmp_test_helper.h"

using snmptest::hex;
using snmptest::tohex;

namespace {

// Checks the BER encoders and decoders against bytes written as hex text, with tables of accepted
// and refused inputs whose failing row is named by that text. The encoding tests go through
// encode, which lets the engine write backwards from the end of a free area. It checks that the
// free count fell by exactly the bytes written and returns them as hex; on failure it returns an
// empty string and leaves the code in rc.
std::string encode(const snmp_container *c, int *rc = nullptr, uint32_t room = 512) {
    // Eight 0xEE bytes lie on each side of the free area, so an encoder that runs past the front
    // changes a known byte inside the vector instead of foreign memory.
    std::vector<uint8_t> buf(room + 16, 0xEE);
    uint8_t *end = buf.data() + 8 + room;
    uint8_t *pos = end;
    uint32_t free_count = room;
    int r = asn_encode_primitive_reverse(&pos, &free_count, c);
    if (rc) *rc = r;
    if (r) return "";
    EXPECT_EQ(free_count, room - static_cast<uint32_t>(end - pos));
    for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], 0xEE) << "wrote in front of the free area";
    return tohex(pos, static_cast<size_t>(end - pos));
}

// Frees the container at the end of the scope, also when an ASSERT leaves the test early. A copy
// of this object would free the same container twice.
struct Owned {
    snmp_container *c;
    explicit Owned(snmp_container *x) : c(x) {}
    ~Owned() { snmp_free_container(c); }
};

}  // namespace

// The value lol counts the bytes of the length field itself: "82 01 00" is length 256 in 3 bytes.
// Refused are the indefinite form 80, fields of four or more length bytes, and fields cut short,
// such as "83 01 00", which announces three bytes and has two.
TEST(SnmpAsn1, LengthFields) {
    struct Case {
        const char *bytes;
        int32_t len;
        uint32_t lol;
    } cases[] = {
        {"00", 0, 1}, {"7f", 127, 1}, {"81 c9", 201, 2}, {"82 01 00", 256, 3}, {"83 01 00 00", 65536, 4},
        {"80", -1, 0}, {"84 00 00 00 01", -1, 0}, {"ff", -1, 0}, {"81", -1, 0}, {"83 01 00", -1, 0},
    };
    for (const auto &c : cases) {
        auto b = hex(c.bytes);
        uint32_t lol = 0;
        EXPECT_EQ(asn_readlen(b.data(), static_cast<uint32_t>(b.size()), &lol), c.len) << c.bytes;
        if (c.len >= 0) {
            EXPECT_EQ(lol, c.lol) << c.bytes;
        }
    }
    // All eight bytes are passed as available, so the refusal comes from the first byte and not
    // from a short buffer.
    for (int first = 0x84; first <= 0xFF; first++) {
        uint8_t b[8] = {static_cast<uint8_t>(first), 0, 0, 0, 1, 0, 0, 0};
        EXPECT_EQ(asn_readlen(b, 8, nullptr), -1) << first;
    }
    uint8_t buf[8];
    uint32_t free_count = 8;
    // The encoder takes the address just past the free area and returns the new start: 201 is
    // 0xc9, above 127, so it needs the prefix 81.
    uint8_t *p = asn_encode_len_reverse(buf + 8, &free_count, 201);
    ASSERT_TRUE(p);
    EXPECT_EQ(tohex(p, static_cast<size_t>(buf + 8 - p)), "81 c9");
}

// Contents of up to four bytes are sign-extended and keep tag 0x02. Longer ones pass when the
// leading bytes are zero and the rest fits 32 bits; they come back with tag 0x42, even for the
// value 5, and the caller must then read the int32_t as unsigned, so -1 means 4294967295.
TEST(SnmpAsn1, IntegerDecoding) {
    struct Case {
        const char *bytes;
        bool ok;
        int32_t value;
        uint8_t tag;
    } cases[] = {
        {"02 01 ff", true, -1, 0x02},
        {"02 01 7f", true, 127, 0x02},
        {"02 02 00 80", true, 128, 0x02},
        {"02 02 ff 7f", true, -129, 0x02},
        {"02 04 80 00 00 00", true, INT32_MIN, 0x02},
        {"02 05 00 ff ff ff ff", true, -1, 0x42},  // 2^32-1 as Gauge32
        {"02 05 00 00 00 00 05", true, 5, 0x42},
        {"02 05 01 00 00 00 00", false, 0, 0},    // 2^32 does not fit
        {"02 06 00 00 ff ff ff ff", true, -1, 0x42},
        {"02 06 01 00 00 00 00 00", false, 0, 0},  // a 6-byte INTEGER
        {"02 05 ff 7f ff ff ff", false, 0, 0},
        {"02 00", false, 0, 0},
        {"02 02 01", false, 0, 0},  // content past the count
        {"04 01 01", false, 0, 0},  // not an INTEGER
        {"02 84 00 00 00 01 01", false, 0, 0},
    };
    for (const auto &c : cases) {
        auto b = hex(c.bytes);
        uint32_t rem = static_cast<uint32_t>(b.size());
        uint8_t tag = 0;
        int32_t v = 0;
        const uint8_t *n = asn_decode_int(b.data(), &rem, &tag, &v);
        EXPECT_EQ(n != nullptr, c.ok) << c.bytes;
        if (c.ok && n) {
            EXPECT_EQ(v, c.value) << c.bytes;
            EXPECT_EQ(tag, c.tag) << c.bytes;
            // A successful decode takes the whole element off the count and returns the address
            // just after it, which lets calls be chained.
            EXPECT_EQ(rem, 0u);
            EXPECT_EQ(n, b.data() + b.size());
        }
    }
}

TEST(SnmpAsn1, ElementsAreCheckedAgainstTheCount) {
    // Each element is one byte longer than the count allows.
    const char *cases[] = {"05 00", "02 01 05", "41 01 05", "46 01 05", "04 02 41 42", "06 01 2b"};
    for (const char *text : cases) {
        auto b = hex(text);
        // The missing byte is still in the vector, so a decoder that ignored the count would
        // succeed and be caught here rather than read outside the buffer.
        uint32_t rem = static_cast<uint32_t>(b.size()) - 1;
        uint8_t tag;
        int32_t i;
        // The output capacities are larger than these elements need, which leaves the short count
        // as the one reason to fail.
        uint32_t u, w[2], cap = 16, count = 8, subids[8];
        uint8_t out[16];
        switch (b[0]) {
        case 0x05: EXPECT_FALSE(asn_decode_NULL(b.data(), &rem, &tag)); break;
        case 0x02: EXPECT_FALSE(asn_decode_int(b.data(), &rem, &tag, &i)); break;
        case 0x41: EXPECT_FALSE(asn_decode_u_int(b.data(), &rem, &tag, &u)); break;
        case 0x46: EXPECT_FALSE(asn_decode_u_int64(b.data(), &rem, &tag, w, 8)); break;
        case 0x04: EXPECT_FALSE(asn_decode_string(b.data(), &rem, &tag, out, &cap)); break;
        case 0x06: EXPECT_FALSE(asn_decode_oid(b.data(), &rem, &tag, subids, &count)); break;
        }
        EXPECT_EQ(rem, b.size() - 1) << text << ": the count is untouched on failure";
    }
    uint8_t null_elem[] = {0x05, 0x00};
    uint32_t rem = 1;
    uint8_t tag;
    EXPECT_FALSE(asn_decode_NULL(null_elem, &rem, &tag));
    rem = 0;
    EXPECT_FALSE(asn_decode_NULL(null_elem, &rem, &tag));
    // Tag 0x1F has its five low bits set, which in BER announces a tag number in further bytes;
    // the full three bytes are available, so it is the tag that is refused.
    uint8_t high_tag[] = {0x1F, 0x01, 0x00};
    rem = 3;
    uint32_t len;
    EXPECT_FALSE(asn_decode_sub_header(high_tag, &rem, &len, &tag));
}

// The first content byte or group packs two arcs as 40 * first + second, with the first arc at
// most 2. So 0x2b is 43, or 1.3; 0x78 is 120, or 2.40; and 81 34 is 128 + 52 = 180, or 2.100. An
// empty OID decodes to no arcs.
TEST(SnmpAsn1, OidDecoding) {
    struct Case {
        const char *bytes;
        bool ok;
        std::vector<uint32_t> subids;
    } cases[] = {
        {"06 03 2b 06 01", true, {1, 3, 6, 1}},
        {"06 01 2b", true, {1, 3}},
        {"06 01 78", true, {2, 40}},
        {"06 03 81 34 03", true, {2, 100, 3}},  // X.690's {2 100 3}
        {"06 00", true, {}},
        {"06 02 2b 86", false, {}},                            // last byte with its top bit set
        {"06 06 2b 8f ff ff ff 7f", true, {1, 3, 4294967295u}},  // 2^32-1
        {"06 06 2b 90 80 80 80 00", false, {}},                // 2^32
        {"06 07 2b ff ff ff ff ff 7f", false, {}},
    };
    for (const auto &c : cases) {
        auto b = hex(c.bytes);
        uint32_t rem = static_cast<uint32_t>(b.size()), subids[16], count = 16;
        uint8_t tag;
        const uint8_t *n = asn_decode_oid(b.data(), &rem, &tag, subids, &count);
        EXPECT_EQ(n != nullptr, c.ok) << c.bytes;
        if (c.ok && n) {
            EXPECT_EQ(std::vector<uint32_t>(subids, subids + count), c.subids) << c.bytes;
        }
    }
    // Capacity: 1.3.6.1 needs 4 slots.
    auto b = hex("06 03 2b 06 01");
    // Here count goes in as the capacity, one slot too few; on success it comes out as the number
    // of arcs.
    uint32_t rem = 5, subids[4], count = 3;
    uint8_t tag;
    EXPECT_FALSE(asn_decode_oid(b.data(), &rem, &tag, subids, &count));
}

// Integers take the fewest bytes that keep the sign, so 128 needs a leading zero and -129 two
// bytes. Unsigned types follow the same rule: 0x80000000 grows to five content bytes, while
// 360000, or 0x057e40, fits in three.
TEST(SnmpAsn1, ValueEncoding) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> value;  // host-order bytes as snmp_create_value_container takes them
        const char *wire;
    };
    auto i32 = [](int32_t v) { std::vector<uint8_t> b(4); memcpy(b.data(), &v, 4); return b; };
    auto u32 = [](uint32_t v) { std::vector<uint8_t> b(4); memcpy(b.data(), &v, 4); return b; };
    // A 64-bit value is two host-order words, the high one first, whatever the byte order of the
    // machine.
    auto u64 = [](uint32_t hi, uint32_t lo) { std::vector<uint8_t> b(8); memcpy(b.data(), &hi, 4); memcpy(b.data() + 4, &lo, 4); return b; };
    Case cases[] = {
        {0x02, i32(-129), "02 02 ff 7f"},
        {0x02, i32(127), "02 01 7f"},
        {0x02, i32(128), "02 02 00 80"},
        {0x02, i32(-1), "02 01 ff"},
        {0x02, i32(INT32_MIN), "02 04 80 00 00 00"},
        {0x41, u32(0xFFFFFFFFu), "41 05 00 ff ff ff ff"},
        {0x41, u32(0x80000000u), "41 05 00 80 00 00 00"},
        {0x42, u32(0), "42 01 00"},
        {0x43, u32(360000), "43 03 05 7e 40"},
        {0x46, u64(1, 0), "46 05 01 00 00 00 00"},
        {0x46, u64(0xFFFFFFFFu, 0xFFFFFFFFu), "46 09 00 ff ff ff ff ff ff ff ff"},
        {0x05, {}, "05 00"},
        {0x40, {10, 0, 0, 1}, "40 04 0a 00 00 01"},
        {0x04, {'a', 'b', 'c'}, "04 03 61 62 63"},
        {0x04, {}, "04 00"},
        {0x06, {'1', '.', '3', '.', '6', '.', '1'}, "06 03 2b 06 01"},
        {0x06, {'2', '.', '1', '0', '0', '.', '3'}, "06 03 81 34 03"},
    };
    for (const auto &c : cases) {
        Owned v(snmp_create_value_container(c.value.data(), static_cast<uint32_t>(c.value.size()), c.type, 0));
        ASSERT_TRUE(v.c) << c.wire;
        EXPECT_EQ(encode(v.c), tohex(hex(c.wire))) << c.wire;
    }
    // These three tags, the SNMPv2 exceptions, carry no content, so the result is the tag and a
    // zero length.
    for (uint8_t t : {0x80, 0x81, 0x82}) {
        Owned v(snmp_create_value_container(nullptr, 0, t, 0));
        EXPECT_EQ(encode(v.c), tohex(std::vector<uint8_t>{t, 0}));
    }
}

TEST(SnmpAsn1, OidEncodingEdges) {
    Owned empty(snmp_create_container(SNMP_VALUE_REP_OID, 2));
    // Creating by representation leaves room for two arcs with none in use; the encoder needs the
    // type set by hand to write the tag.
    empty.c->smi_type = 0x06;
    EXPECT_EQ(encode(empty.c), "06 00");
    // The first arc may be at most 2, and below 2 the second at most 39; 3.1 and 1.40 each break
    // one of these limits.
    uint32_t bad1[] = {3, 1}, bad2[] = {1, 40};
    for (auto *arr : {bad1, bad2}) {
        Owned o(snmp_create_oid_container_by_int(arr, 2));
        int rc = 0;
        encode(o.c, &rc);
        EXPECT_EQ(rc, SNMP_RC_INVALID_OID);
    }
    // 200 content bytes: long form with a leading zero length byte.
    std::vector<uint32_t> subids(201, 1);
    subids[0] = 1;
    subids[1] = 3;
    // The first two of the 201 arcs share a byte and the other 199 take one each, which makes 200,
    // or 0xc8.
    Owned big(snmp_create_oid_container_by_int(subids.data(), 201));
    std::string e = encode(big.c);
    EXPECT_EQ(e.substr(0, 11), "06 82 00 c8");
    // Too little room: -5 and nothing written in front of the free area.
    int rc = 0;
    encode(big.c, &rc, 100);
    EXPECT_EQ(rc, SNMP_RC_OUT_OF_BUFFER);
    // A string element needs its content + 5 free bytes... here + 4 is refused.
    Owned s(snmp_create_value_container("abcd", 4, 0x04, 0));
    encode(s.c, &rc, 7);
    EXPECT_EQ(rc, SNMP_RC_OUT_OF_BUFFER);
    // Nine bytes are the four of content plus five, the smallest room accepted, although the
    // finished element takes just six.
    EXPECT_EQ(encode(s.c, &rc, 9), "04 04 61 62 63 64");
}

TEST(SnmpAsn1, Helpers) {
    uint8_t b[4];
    EXPECT_EQ(encode_snmp_mp_long(b, 0x01020304u), 4);
    EXPECT_EQ(decode_snmp_mp_long(b), 0x01020304u);
    uint8_t s[2] = {0xFF, 0xFE};
    // The high byte comes first and the result is signed: 0xFFFE is -2, while the other byte order
    // would give -257.
    EXPECT_EQ(decode_snmp_mp_short(s), -2);
    char *d = strdup_snmp("abc");
    EXPECT_STREQ(d, "abc");
    free(d);
}
