// Differential tests against net-snmp's libsnmp: generated values of every type at their
// boundaries, big sub-identifiers and strings of 0-300 bytes, encoded by one side and decoded
// by the other, field by field.
#include <gtest/gtest.h>

#include <random>

#include "libsnmp_side.h"
#include "snmp_msg_helper.h"

namespace snmptest {

namespace {

// Builds the 41 bindings that both tests share. The fixed seed gives the same octets in each run,
// so a failing index can be reproduced.
std::vector<libsnmp_side::Var> generated() {
    std::vector<libsnmp_side::Var> vars;
    std::mt19937 rng(11);
    uint32_t n = 1;
    // The counter n makes each name unique, so a swapped or lost binding shows up as a wrong name.
    // The last arc is the largest 32-bit sub-identifier and takes five bytes in BER.
    auto name = [&] { return std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 99, n++, 4294967295u}; };
    // The values sit on both sides of a change in BER length: 127 takes one byte but 128 needs 00
    // 80; -128 takes one byte but -129 needs FF 7F.
    for (int64_t v : {0LL, 1LL, -1LL, 127LL, 128LL, -128LL, -129LL, 2147483647LL, -2147483648LL}) {
        libsnmp_side::Var x;
        x.name = name();
        x.type = 0x02;
        x.integer = v;
        vars.push_back(x);
    }
    // Unsigned types need a leading zero byte once the top bit is set, so 4294967295 is encoded in
    // five bytes.
    for (uint8_t t : {0x41, 0x42, 0x43})
        for (int64_t v : {0LL, 127LL, 128LL, 2147483648LL, 4294967295LL}) {
            libsnmp_side::Var x;
        x.name = name();
        x.type = t;
            x.integer = v;
            vars.push_back(x);
        }
    // 4294967296 has high word 1 and low word 0, which shows swapped words; the largest value
    // needs nine content bytes.
    for (uint64_t v : {0ULL, 255ULL, 4294967296ULL, 0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}) {
        libsnmp_side::Var x;
        x.name = name();
        x.type = 0x46;
        x.counter64 = v;
        vars.push_back(x);
    }
    // 127 is the longest content with a one-byte length; 128 is written as 81 80 and 256 as 82 01
    // 00.
    for (size_t len : {0u, 1u, 127u, 128u, 255u, 256u, 300u}) {
        libsnmp_side::Var x;
        x.name = name();
        x.type = 0x04;
        for (size_t i = 0; i < len; i++) x.bytes.push_back(static_cast<uint8_t>(rng()));
        vars.push_back(x);
    }
    libsnmp_side::Var ip;
        ip.name = name();
        ip.type = 0x40;
    ip.bytes = {192, 168, 255, 1};
    vars.push_back(ip);
    // BER joins the first two arcs as 40 * first + second, so 2.999 becomes 1079 and needs two
    // bytes. 16383 is the last sub-identifier of two bytes and 16384 the first of three.
    for (auto o : {std::vector<uint32_t>{0, 0}, {1, 3, 6, 1}, {2, 999, 4294967295u, 128, 16383, 16384},
                   {1, 39, 2147483648u}}) {
        libsnmp_side::Var x;
        x.name = name();
        x.type = 0x06;
        x.oid = o;
        vars.push_back(x);
    }
    return vars;
}

// The ASSERT leaves only this helper, so the caller's loop goes on with the next binding; i in
// each message names the one that failed.
void expect_same(const libsnmp_side::Var &want, const snmp_varBind &got, size_t i) {
    ASSERT_TRUE(got.name && got.value) << i;
    EXPECT_EQ(std::vector<uint32_t>(SNMP_SUBIDS(got.name), SNMP_SUBIDS(got.name) + got.name->size_in_use), want.name) << i;
    const snmp_container *v = got.value;
    EXPECT_EQ(v->smi_type, want.type) << i;
    switch (want.type) {
    case 0x02: EXPECT_EQ(SNMP_INT(v), want.integer) << i; break;
    case 0x41:
    case 0x42:
    case 0x43: EXPECT_EQ(SNMP_UINT(v), static_cast<uint32_t>(want.integer)) << i; break;
    // Word 0 is the high half and word 1 the low half.
    case 0x46: EXPECT_EQ((static_cast<uint64_t>(SNMP_U64(v)[0]) << 32) | SNMP_U64(v)[1], want.counter64) << i; break;
    case 0x06:
        EXPECT_EQ(std::vector<uint32_t>(SNMP_SUBIDS(v), SNMP_SUBIDS(v) + v->size_in_use), want.oid) << i;
        break;
    default:
        // An IpAddress is read as four octets without consulting size_in_use; the other types here
        // take their length from it.
        EXPECT_EQ(std::vector<uint8_t>(SNMP_OCTETS(v), SNMP_OCTETS(v) + (want.type == 0x40 ? 4 : v->size_in_use)),
                  want.bytes)
            << i;
    }
}

}  // namespace

TEST(SnmpLibsnmp, TheirEncodingDecodesWithOurs) {
    libsnmp_side::init();
    libsnmp_side::Pdu p{1, 0xA2, "community-x", 77, 0, 0, generated()};
    auto bytes = libsnmp_side::build(p);
    ASSERT_FALSE(bytes.empty());
    Decoded in;
    ASSERT_EQ(in.decode(bytes), 0);
    EXPECT_EQ(in.request->request_id, 77);
    EXPECT_STREQ(reinterpret_cast<char *>(in.community), "community-x");
    // The counts have to agree before the loop, which indexes the decoded bindings by the
    // positions of p.vars.
    ASSERT_EQ(in.request->varBind_count, p.vars.size());
    for (size_t i = 0; i < p.vars.size(); i++) expect_same(p.vars[i], in.request->varBinds[i], i);
}

TEST(SnmpLibsnmp, OurEncodingDecodesWithTheirs) {
    libsnmp_side::init();
    auto vars = generated();
    std::vector<Binding> binds;
    for (const auto &v : vars) {
        std::string name;
        // Binding takes its name as dotted text, so the arcs are joined with dots and none in
        // front of the first.
        for (uint32_t s : v.name) name += (name.empty() ? "" : ".") + std::to_string(s);
        Binding b{name, v.type, {}};
        switch (v.type) {
        // A negative value travels as its 32-bit pattern: -1 is handed over as 0xFFFFFFFF and has
        // to come back as -1.
        case 0x02: b.value = u32(static_cast<uint32_t>(v.integer)); break;
        case 0x41:
        case 0x42:
        case 0x43: b.value = u32(static_cast<uint32_t>(v.integer)); break;
        case 0x46: {
            // The high word goes first, each word in host byte order, matching how expect_same
            // reads a Counter64.
            uint32_t w[2] = {static_cast<uint32_t>(v.counter64 >> 32), static_cast<uint32_t>(v.counter64)};
            b.value.assign(reinterpret_cast<uint8_t *>(w), reinterpret_cast<uint8_t *>(w) + 8);
            break;
        }
        case 0x06: {
            std::string o;
            for (uint32_t s : v.oid) o += (o.empty() ? "" : ".") + std::to_string(s);
            b.value = text(o);
            break;
        }
        default: b.value = v.bytes;
        }
        binds.push_back(b);
    }
    Outgoing out(1, SNMP_PDU_RESPONSE, binds);
    ASSERT_EQ(out.encode(), 0);
    libsnmp_side::Pdu got{0, 0, "", 0, 0, 0, {}};
    ASSERT_TRUE(libsnmp_side::parse(out.bytes, got));
    // The test sets no request-id; 4242 is the one Outgoing puts in.
    EXPECT_EQ(got.request_id, 4242);
    ASSERT_EQ(got.vars.size(), vars.size());
    // Each value field is compared whatever the type. The unused ones hold their defaults on both
    // sides, so a value decoded into the wrong field fails too.
    for (size_t i = 0; i < vars.size(); i++) {
        EXPECT_EQ(got.vars[i].name, vars[i].name) << i;
        EXPECT_EQ(got.vars[i].type, vars[i].type) << i;
        EXPECT_EQ(got.vars[i].integer, vars[i].integer) << i;
        EXPECT_EQ(got.vars[i].counter64, vars[i].counter64) << i;
        EXPECT_EQ(got.vars[i].oid, vars[i].oid) << i;
        EXPECT_EQ(got.vars[i].bytes, vars[i].bytes) << i;
    }
}

} // namespace snmptest
