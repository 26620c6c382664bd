// Value containers, admin strings, requests, addresses, value texts and engine identity.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "s_adutil.h"
#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmp_test_helper.h"

using snmptest::hex;
using snmptest::tohex;

namespace {
// Exercises the engine's value containers, admin strings, requests, addresses, printed texts and
// engine table through their public calls. Containers belong to the test that creates them:
// OwnedContainer frees one at the end of its scope, while tests that grow or replace a container
// hold a plain pointer, because the call may return another address. The debug mask and the engine
// table are shared state of the process, so the tests using them clear them. The text tests go
// through fmt, which also frees the returned text.
struct OwnedContainer {
    snmp_container *c;
    explicit OwnedContainer(snmp_container *x) : c(x) {}
    ~OwnedContainer() { snmp_free_container(c); }
};
// A null result becomes "<null>", so a failed conversion shows up as a text mismatch and not as a
// crash in std::string.
std::string fmt(const snmp_container *c, int plain = 0) {
    char *t = snmp_value_to_string_format(c, plain);
    std::string s = t ? t : "<null>";
    free(t);
    return s;
}
}  // namespace

// The result is the number of arcs, and 0 means refused. One leading dot is accepted, but an empty
// arc, a trailing dot or an arc above 4294967295 is not. Rule 1 also checks the first two arcs, so
// 1.40 fails under it and counts 2 without it, while 2.999 passes. The empty text counts as 1.
TEST(SnmpContainer, DottedTexts) {
    struct Case {
        const char *text;
        int rule;
        uint32_t count;
    } cases[] = {
        {"1.3.6.1", 0, 4}, {".1.3.6.1", 0, 4}, {"3.1", 1, 0}, {"1.40", 1, 0}, {"1.40", 0, 2}, {"1..3", 0, 0},
        {"1.3.", 0, 0}, {"1.a", 0, 0}, {"", 0, 1}, {"1.3.4294967295", 0, 3}, {"1.3.4294967296", 0, 0},
        {"1.3.99999999999999999999", 0, 0}, {"2.999", 1, 2},
    };
    for (const auto &c : cases) EXPECT_EQ(snmp_validate_and_count(c.text, c.rule), c.count) << c.text;
    EXPECT_EQ(snmp_create_oid_container("1.3.6.4294967296"), nullptr);
    OwnedContainer dotted(snmp_create_oid_container(".1.3.6.1"));
    ASSERT_TRUE(dotted.c);
    EXPECT_EQ(SNMP_SUBIDS(dotted.c)[0], 1u);
}

TEST(SnmpContainer, OidComparison) {
    uint32_t arr[] = {1, 3, 6, 1, 2, 1};
    OwnedContainer a(snmp_create_oid_container("1.3.6.1.2.1")), b(snmp_create_oid_container_by_int(arr, 6));
    EXPECT_EQ(snmp_compare_oid_subids(a.c, b.c, 0), 0);
    OwnedContainer s(snmp_create_oid_container("1.3.6")), l(snmp_create_oid_container("1.3.6.1"));
    EXPECT_EQ(snmp_compare_oid_subids(s.c, l.c, 0), -1);
    EXPECT_EQ(snmp_compare_oid_subids(s.c, l.c, 3), 0);
    OwnedContainer big(snmp_create_oid_container("1.3.4294967295")), one(snmp_create_oid_container("1.3.1"));
    // Arcs compare as unsigned numbers; as a signed number 4294967295 would be -1 and sort before
    // 1.
    EXPECT_EQ(snmp_compare_oid_subids(big.c, one.c, 0), 1);
    OwnedContainer v(snmp_create_value_container("x", 1, 0x04, 0));
    // A container that holds no OID gives an error code, which is neither -1, 0 nor 1, so callers
    // must not take every negative result as "less".
    EXPECT_EQ(snmp_compare_oid_subids(v.c, one.c, 0), SNMP_RC_INVALID_OID);
    // Expanding moves the container when it must grow.
    snmp_container *e = snmp_create_oid_container("1.3");
    uint8_t octets[300];
    for (int i = 0; i < 300; i++) octets[i] = static_cast<uint8_t>(i);
    // Each octet becomes one arc: 2 + 300 makes 302, and the last, octets[299], is 299 - 256 = 43.
    // The returned pointer must replace the old one.
    e = snmp_expand_oid_container_by_oct(e, octets, 300);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size_in_use, 302u);
    EXPECT_EQ(SNMP_SUBIDS(e)[301], 43u);
    e = snmp_expand_oid_container(e, "7.8");
    EXPECT_EQ(e->size_in_use, 304u);
    snmp_free_container(e);
}

TEST(SnmpContainer, Values) {
    // The same single byte is sign-extended for INTEGER and zero-extended for the unsigned type,
    // which gives -1 and 255.
    uint8_t ff = 0xFF;
    OwnedContainer i(snmp_create_value_container(&ff, 1, 0x02, 0)), u(snmp_create_value_container(&ff, 1, 0x41, 0));
    EXPECT_EQ(SNMP_INT(i.c), -1);
    EXPECT_EQ(SNMP_UINT(u.c), 255u);
    OwnedContainer e(snmp_create_value_container(nullptr, 0, 0x04, 0));
    EXPECT_EQ(e.c->size_in_use, 0u);
    // Octets are followed by a zero byte even when there are none, so the content can be read as a
    // C string.
    EXPECT_EQ(SNMP_OCTETS(e.c)[0], 0);
    // A number of three bytes is refused, whereas one-byte and four-byte values are accepted in
    // these tests.
    EXPECT_EQ(snmp_create_value_container(&ff, 3, 0x02, 0), nullptr);
    // UInteger32 is an unsigned number, BIT STRING and NsapAddress octets; other tags are refused.
    OwnedContainer ui(snmp_create_value_container(&ff, 1, 0x47, 0));
    ASSERT_TRUE(ui.c);
    EXPECT_EQ(ui.c->value_rep, SNMP_VALUE_REP_UNSIGNED);
    EXPECT_EQ(SNMP_UINT(ui.c), 255u);
    for (uint8_t type : {0x03, 0x45}) {
        OwnedContainer o(snmp_create_value_container("\x01\x02\x03", 3, type, 0));
        ASSERT_TRUE(o.c) << int(type);
        EXPECT_EQ(o.c->value_rep, SNMP_VALUE_REP_OCTETS);
        EXPECT_EQ(o.c->size_in_use, 3u);
        EXPECT_EQ(o.c->smi_type, type);
    }
    EXPECT_EQ(snmp_create_value_container(&ff, 1, 0x48, 0), nullptr);
    EXPECT_EQ(snmp_create_value_container(&ff, 1, 0x01, 0), nullptr);
    // Replacing with a longer string regrows; copying makes a target.
    snmp_container *r = snmp_create_value_container("ab", 2, 0x04, 0);
    std::string long_text(100, 'z');
    // The old pointer must not be used after this call, since growing from 2 to 100 octets may
    // move the container.
    r = snmp_replace_container_value(r, long_text.data(), 100, 0x04, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size_in_use, 100u);
    snmp_container *copy = snmp_copy_container_value(nullptr, r);
    EXPECT_EQ(fmt(copy), long_text);
    snmp_free_container(copy);
    snmp_free_container(r);
    // Overwritten guards: nothing is freed or reused.
    snmp_container *g = snmp_create_container(SNMP_VALUE_REP_OCTETS, 4);
    // The guard text lies 16 bytes in front of the address the caller holds, and its first
    // character is 'S'.
    char *guard = reinterpret_cast<char *>(g) - 16;
    guard[0] = 'X';
    snmp_free_container(g);
    EXPECT_EQ(snmp_reuse_container(g, SNMP_VALUE_REP_OCTETS, 4), nullptr);
    // The refused free left the block allocated, so restoring the guard lets the next call release
    // it.
    guard[0] = 'S';
    snmp_free_container(g);
    EXPECT_EQ(snmp_get_b_len(0, 1), 0u);
    EXPECT_EQ(snmp_get_b_len(13, 1), 0u);
}

// Covers the ownership rules of admin strings and requests: copies own their bytes, and a target
// is reused when it already holds a value.
TEST(SnmpContainer, AdminStringsAndRequests) {
    snmp_adminString *a = snmp_create_adminString_u(reinterpret_cast<const uint8_t *>("0123456789"), 10);
    snmp_adminString *b = snmp_create_adminString_u(reinterpret_cast<const uint8_t *>("abc"), 3);
    ASSERT_EQ(snmp_copy_adminString(a, b), 0);
    EXPECT_EQ(a->length, 3u);
    // Three octets are copied over ten, so the text must end after "abc" and show none of the old
    // digits.
    EXPECT_STREQ(snmp_adminString_to_str(a), "abc");
    std::vector<uint8_t> big(256, 'x');
    snmp_adminString s{};
    // An admin string holds at most 255 octets; 256 is refused, and so is a null source with a
    // length of 3.
    EXPECT_EQ(snmp_fill_adminString_u(&s, big.data(), 256), SNMP_RC_INCORRECT_LENGTH);
    EXPECT_EQ(snmp_fill_adminString_u(&s, big.data(), 255), 0);
    EXPECT_EQ(snmp_fill_adminString_u(&s, nullptr, 3), SNMP_RC_NULL_PTR);
    free(s.bytes);
    EXPECT_EQ(snmp_compare_adminString_implied(b, a, 0), 0);
    // This string borrows a literal and must not be passed to a function that frees its bytes.
    snmp_adminString shortstr{2, const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("zz"))};
    // Without the implied flag the length is compared first, so two octets sort before three and
    // "zz" is less than "abc". With the flag the octets decide, and 'z' is greater than 'a'.
    EXPECT_EQ(snmp_compare_adminString_implied(&shortstr, b, 0), -1);
    EXPECT_EQ(snmp_compare_adminString_implied(&shortstr, b, 1), 1);
    EXPECT_EQ(snmp_adminString_contains_string(b, &shortstr), 0);
    snmp_free_adminString(a);
    snmp_free_adminString(b);
    EXPECT_EQ(snmp_create_snmp_request(2, 1), nullptr);
    snmp_request *r = snmp_create_snmp_request(3, 2), *t = snmp_create_snmp_request(3, 2);
    r->varBinds[0].name = snmp_create_oid_container("1.3.6.1");
    r->varBinds[0].value = snmp_create_value_container("v", 1, 0x04, 0);
    r->varBinds[1].name = snmp_create_oid_container("1.3.6.2");
    r->varBinds[1].value = snmp_create_value_container(nullptr, 0, 0x05, 0);
    snmp_fill_adminString_u(&r->contextName, reinterpret_cast<const uint8_t *>("ctx"), 3);
    ASSERT_EQ(snmp_copy_snmp_request(t, r), 0);
    EXPECT_EQ(t->varBind_count, 2u);
    EXPECT_EQ(snmp_compare_oid_subids(t->varBinds[1].name, r->varBinds[1].name, 0), 0);
    // Both requests are released in full, so the copy must have its own names, values and context
    // name; shared ones would be freed twice.
    EXPECT_EQ(snmp_free_snmp_request(r), 0);
    EXPECT_EQ(snmp_free_snmp_request(t), 0);
    EXPECT_EQ(snmp_free_snmp_request(nullptr), -1);
}

TEST(SnmpAddress, Utilities) {
    uint8_t a[16];
    int af = 0;
    ASSERT_EQ(lookup_ipaddr("127.0.0.1", a, &af), 0);
    EXPECT_EQ(af, AF_INET);
    EXPECT_EQ(tohex(a, 4), "7f 00 00 01");
    ASSERT_EQ(lookup_ipaddr("::1", a, &af), 0);
    EXPECT_EQ(af, AF_INET6);
    EXPECT_EQ(lookup_ipaddr(nullptr, a, &af), SNMP_RC_NULL_PTR);
    // The top-level name "invalid" is reserved and does not resolve, so the lookup fails whatever
    // the resolver is; the result then has family 0.
    snmp_IPaddress none = lookup_snmp_IPaddress("name.that.does.not.resolve.invalid");
    EXPECT_EQ(none.family, 0u);
    EXPECT_STREQ(snmp_IPaddress_to_string(&none), "<invalid>");
    snmp_IPaddress v4 = get_snmp_IPaddress("10.1.2.3", 0), mapped{};
    // Family 2 is the engine's own number for IPv6, not the system's AF_INET6; family 1 is IPv4.
    mapped.family = 2;
    ipv4_map_to_ipv6(mapped.address, v4.address);
    EXPECT_EQ(is_ipv6_addr_ipv4_mapped(mapped.address), 1);
    EXPECT_EQ(are_equal_snmp_IPaddresses(&v4, &mapped), 0);
    EXPECT_EQ(are_equivalent_snmp_domains(14, 1), 1);
    EXPECT_EQ(are_equivalent_snmp_domains(15, 1), 0);
    uint8_t mask[16];
    // Twenty bits are two full bytes and the top four bits of the third, which gives ff ff f0 00.
    // Lengths from 0 to 32 are the valid range for IPv4, and 33 is refused.
    ASSERT_EQ(generate_ip_mask(mask, AF_INET, 20), 0);
    EXPECT_EQ(tohex(mask, 4), "ff ff f0 00");
    EXPECT_EQ(generate_ip_mask(mask, AF_INET, 33), SNMP_RC_INVALID_VALUE);
    ASSERT_EQ(generate_ip_mask(mask, AF_INET, 0), 0);
    EXPECT_EQ(tohex(mask, 4), "00 00 00 00");
    auto m = hex("ff ff f0 ff");
    // Counting stops at the first zero bit, so the ones in the last byte are ignored and the
    // answer is 8 + 8 + 4 = 20.
    EXPECT_EQ(get_ip_prefix(m.data(), AF_INET), 20);
    snmp_net_addr n{};
    n.domain = 1;
    n.address = get_snmp_IPaddress("10.0.0.1", 0);
    // The record keeps the port in network byte order, and the printed text shows it in host
    // order.
    n.port = htons(162);
    EXPECT_STREQ(snmp_net_addr_to_string(&n), "UDP 10.0.0.1 port 162");
    // In NVT ASCII a carriage return must be followed by a line feed or a zero byte. It therefore
    // fails at the end of the text or before a letter, and 0x7f is refused.
    auto nvt = [](const char *hexbytes) {
        auto b = hex(hexbytes);
        return snmp_is_nvt_ascii(b.data(), static_cast<uint32_t>(b.size()), 0);
    };
    EXPECT_EQ(nvt("61 0d 0a 62"), 1);
    EXPECT_EQ(nvt("61 0d 00 62"), 1);
    EXPECT_EQ(nvt("61 0d"), 0);
    EXPECT_EQ(nvt("61 0d 62"), 0);
    EXPECT_EQ(nvt("61 7f"), 0);
    // No bytes at all still give an allocated empty string, which the caller must free.
    char *c = snmp_get_native_copy(nullptr, 0);
    EXPECT_STREQ(c, "");
    free(c);
}

// The type picks the basic text and the textual convention refines it, unless plain is 1.
// TimeTicks are hundredths of a second, so 6000 is 60 seconds, or 1 minute. In DateAndTime the
// first two octets are the year, 0x07e8 = 2024, and the 11-octet form adds the sign '+' and the
// hours and minutes from UTC.
TEST(SnmpPrint, ValueTexts) {
    // Hands over the four host-order bytes of v, so one helper serves signed, unsigned and
    // TimeTicks values alike.
    auto u = [](uint32_t v, uint8_t type, uint8_t tc) { return snmp_create_value_container(&v, 4, type, tc); };
    struct Case {
        snmp_container *c;
        int plain;
        const char *text;
    } cases[] = {
        {u(static_cast<uint32_t>(-1), 0x02, 0), 0, "-1"},
        {u(4294967295u, 0x41, 0), 0, "4294967295"},
        {u(1, 0x02, SNMP_TC_TruthValue), 0, "true (1)"},
        {u(1, 0x02, SNMP_TC_TruthValue), 1, "1"},
        {u(7, 0x02, SNMP_TC_TruthValue), 0, "unknown/other (7)"},
        {u(6, 0x02, SNMP_TC_RowStatus), 0, "destroy (6)"},
        {u(0, 0x43, 0), 0, "0 - 0.00 seconds"},
        {u(6000, 0x43, 0), 0, "6000 - 1 minutes, 0.00 seconds"},
        {u(360000, 0x43, 0), 0, "360000 - 1 hours, 0 minutes, 0.00 seconds"},
        {snmp_create_value_container("abc", 3, 0x04, 0), 0, "abc"},
        {snmp_create_value_container("\x00\x01", 2, 0x04, 0), 0, "0x0001"},
        {snmp_create_value_container(nullptr, 0, 0x04, 0), 0, ""},
        {snmp_create_value_container("\x00\x1a\x2b\x3c\x4d\x5e", 6, 0x04, SNMP_TC_MacAddress), 0, "00:1a:2b:3c:4d:5e"},
        {snmp_create_value_container("\x07\xe8\x01\x0f\x0d\x1e\x0f\x00", 8, 0x04, SNMP_TC_DateAndTime), 0,
         "2024-1-15,13:30:15.0"},
        {snmp_create_value_container("\x07\xe8\x01\x0f\x0d\x1e\x0f\x00\x2b\x01\x00", 11, 0x04, SNMP_TC_DateAndTime), 0,
         "2024-1-15,13:30:15.0,UTC+1:0"},
        {snmp_create_value_container("\x01\x00\x00\x00\x00\x00\x00\x00", 8, 0x46, 0), 0, "4294967296"},  // host-order words
    };
    for (auto &c : cases) {
        ASSERT_TRUE(c.c) << c.text;
        EXPECT_EQ(fmt(c.c, c.plain), c.text);
        snmp_free_container(c.c);
    }
    EXPECT_STREQ(snmp_get_ptr_to_snmp_rc_text(-9), "SNMP_RC_INVALID_OID");
    EXPECT_STREQ(snmp_get_ptr_to_snmp_rc_text(-80), "SNMP_RC_Unknown yet");
    // A positive code is accepted too: 5 gives the name that belongs to -5.
    EXPECT_STREQ(snmp_get_ptr_to_snmp_rc_text(5), "SNMP_RC_OUT_OF_BUFFER");
    EXPECT_STREQ(snmp_get_ptr_to_error_text(-1), "*** Unknown error-status ***");
}

TEST(SnmpEngineIdentity, LocalAndRemoteEngines) {
    snmp_engine_data d{};
    d.roles = 1;
    d.engine_ID_len = 32;
    d.mms = 8192;
    // With role 1 an engine ID of 32 zero bytes is refused, while role 2 accepts the same ID. The
    // message size has a floor of 484, the smallest maximum size SNMP permits, so 483 fails.
    EXPECT_EQ(snmp_local_set_engine_data(&d), -1);  // zero bytes only
    d.roles = 2;
    EXPECT_EQ(snmp_local_set_engine_data(&d), 0);
    d.mms = 483;
    EXPECT_EQ(snmp_local_set_engine_data(&d), -1);
    d.mms = 484;
    EXPECT_EQ(snmp_local_set_engine_data(&d), 0);
    // The table outlives a single test, and the counts checked below hold only when it starts
    // empty.
    snmp_clear_engine_table();
    snmp_net_addr mapped{};
    mapped.domain = 15;
    mapped.address.family = 2;
    uint8_t v4[4] = {10, 1, 2, 3};
    ipv4_map_to_ipv6(mapped.address.address, v4);
    mapped.port = htons(1000);
    snmp_remote_engine r{};
    r.addr = &mapped;
    r.engine_ID_len = 3;
    memcpy(r.engine_ID, "\x01\x02\x03", 3);
    ASSERT_EQ(snmp_add_remote_engine(&r), 0);
    EXPECT_EQ(snmp_add_remote_engine(&r), SNMP_RC_DUPLICATE);
    EXPECT_EQ(snmp_engine_table_count(nullptr), 1u);
    snmp_net_addr plain{};
    plain.domain = 1;
    plain.address.family = 1;
    memcpy(plain.address.address, v4, 4);
    plain.port = htons(162);
    // The lookup uses the plain IPv4 form and port 162 and still finds the entry, so neither the
    // mapped form nor the port tells two engines apart here.
    EXPECT_TRUE(snmp_find_engine_entry_by_addr(&plain));
    EXPECT_EQ(snmp_engineID_for_addr_known(&plain), 1);
    snmp_delete_engine_entry(snmp_find_engine_entry(r.engine_ID, 3));
    EXPECT_EQ(snmp_engine_table_count(nullptr), 0u);
    snmp_thread_id a, b;
    snmp_mp_get_thread_id(&a);
    snmp_mp_get_thread_id(&b);
    EXPECT_EQ(snmp_mp_same_thread_id(&a, &b), 1);
    EXPECT_EQ(strlen(snmp_mp_get_time_as_string()), 8u);
}

TEST(SnmpPrint, Helpers) {
    EXPECT_STREQ(snmp_strip_path("a/b/c.txt"), "c.txt");
    // A backslash takes precedence over a slash: the text is cut after the backslash, and the
    // later slash stays in the result.
    EXPECT_STREQ(snmp_strip_path("a\\b/c"), "b/c");
    EXPECT_STREQ(snmp_strip_path("plain"), "plain");
    snmp_mp_set_debug_level(0x4);
    // Mask 0 passes whatever level is set; any other mask needs a bit in common with the level, so
    // 0x2 fails against 0x4.
    EXPECT_EQ(snmp_mp_check_debug_level(0), 1);
    EXPECT_EQ(snmp_mp_check_debug_level(0x4), 1);
    EXPECT_EQ(snmp_mp_check_debug_level(0x2), 0);
    // The level applies to the whole process, so it is put back to 0 to keep trace output out of
    // the tests that follow.
    snmp_mp_set_debug_level(0);
    uint8_t b[2] = {0xab, 0x01};
    EXPECT_STREQ(bfr_to_hex_string(b, 2), "ab01");
}
