// Printers of requests, traps, bindings, containers and octet strings; the transport layer's
// error texts; the memory dump to the system log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "s_adutil.h"
#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmp_test_helper.h"

using snmptest::hex;

namespace {
// Takes ownership of the C string a formatter returns, copies it and frees the original. A null
// pointer becomes "<null>", so it shows up as a failed comparison instead of a crash, and free
// accepts null.
std::string takePrinted(char *t) {
    std::string s = t ? t : "<null>";
    free(t);
    return s;
}
// Returns a malloc'd copy including the terminating NUL. Lengths recorded beside such copies leave
// the NUL out, as with 16 for "s3cret-community".
uint8_t *dup_bytes(const char *s) {
    size_t n = strlen(s);
    auto *p = static_cast<uint8_t *>(malloc(n + 1));
    memcpy(p, s, n + 1);
    return p;
}
// Overwrites both pointers without releasing what was there, so it needs an unused slot. The new
// containers must later be released with snmp_free_container or along with the structure holding
// the slot.
void bind(snmp_varBind &vb, const char *oid, const void *bytes, uint32_t len, uint8_t type, uint8_t tc = 0) {
    vb.name = snmp_create_oid_container(oid);
    vb.value = snmp_create_value_container(bytes, len, type, tc);
}
}  // namespace

TEST(SnmpPrint, TransportErrorTexts) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "No Error"},           {-1, "Undefined Error"},        {-9, "Timeout occured"},
        {-21, "Invalid Argument"}, {-101, "Unknown Error"},        {-110, "Invalid Handle"},
        {-113, "Timeout Occured"}, {-122, "Packet Too Large"},     {-159, "requested shared memroy size is out of range"},
        {-201, "SHQ cannot create item"}, {-210, "SHQ cnnot map file"},
        // Not in the table.
        {-22, "Unknown Error"},    {-100, "Unknown Error"},        {-1000, "Unknown Error"},
        {1, "Unknown Error"},      {-211, "Unknown Error"},
    };
    // Texts are compared exactly, spelling and capitals included: -9 and -113 differ only in the
    // "o" of "occured". The code is streamed to identify the failing case.
    for (const auto &c : cases) EXPECT_STREQ(snmp_mp_perror(c.code), c.text) << c.code;
    // Nothing but an entry with code -1000 stops this scan, so the table must keep that
    // terminator. The entry itself is not counted in n, so adding or removing an error text
    // changes the expected 63.
    int n = 0;
    while (snmp_mp_perrors[n].code != -1000) n++;
    EXPECT_EQ(n, 63);
}

// The printing function takes a label and a column width, while the formatting function uses a
// fixed label column of 17 characters and returns a string to be freed.
TEST(SnmpPrint, OctetStringsAsTextAndHex) {
    struct Case {
        std::vector<uint8_t> bytes;
        int width;
        const char *label, *out;
    } cases[] = {
        {{'a', 'b', 'c'}, 10, "name:", "name:     abc\n ..in hex:61 62 63 \n"},
        {{}, 12, "empty:", "empty:      <empty string>\n"},
        // Labels longer than the width are cut; 17 octets takePrinted two hex lines.
        {hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ff"), 4, "binary:",
         "bina<non-ASCII octet string>\n ..i00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n    ff \n"},
    };
    // The width applies to the hex label too: at width 4, " ..in hex:" shrinks to " ..i", and the
    // continuation line is indented by four blanks. The empty case gets no hex line at all.
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        snmp_print_ascii_and_hex(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.width, c.label);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.label;
    }
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(takePrinted(snmp_format_ascii_hex(abc, 3)), "abc\n ..in hex:       61 62 63 \n");
    auto bin = hex("de ad");
    EXPECT_EQ(takePrinted(snmp_format_ascii_hex(bin.data(), 2)), "<non-ASCII octet string>\n ..in hex:       de ad \n");
    // Here a zero length or a null pointer gives a null result, whereas the printing function
    // writes "<empty string>" for zero length.
    EXPECT_EQ(snmp_format_ascii_hex(abc, 0), nullptr);
    EXPECT_EQ(snmp_format_ascii_hex(nullptr, 3), nullptr);
}

TEST(SnmpPrint, BindingsValuesAndContainers) {
    snmp_varBind vbs[3] = {};
    // TimeTicks are hundredths of a second, so 6000 is 60 seconds, printed as 1 minute and 0.00
    // seconds.
    uint32_t ticks = 6000, truth = 1;
    bind(vbs[0], "1.3.6.1.2.1.1.3.0", &ticks, 4, SNMP_SMI_TIMETICKS);
    bind(vbs[1], "1.3.6.1.6.3.1.1.6.1.0", &truth, 4, 0x02, SNMP_TC_TruthValue);
    // The high 32-bit word comes first and the second word holds 05 00 00 00, which is 5 in
    // little-endian order. Reading all eight bytes as one little-endian number would give
    // 21474836480 instead.
    uint8_t c64[8] = {0, 0, 0, 0, 5, 0, 0, 0};
    bind(vbs[2], "1.3.6.1.2.1.31.1.1.1.6.1", c64, 8, SNMP_SMI_COUNTER64);
    const char *expected =
        "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.2.1.1.3.0\n        value:   TimeTicks 6000 - 1 minutes, 0.00 seconds"
        "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.6.3.1.1.6.1.0\n        value:   INTEGER (TruthValue) true (1)"
        "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.2.1.31.1.1.1.6.1\n        value:   Counter64 5";
    EXPECT_EQ(takePrinted(snmp_format_varBinds(vbs, 3)), expected);
    testing::internal::CaptureStdout();
    snmp_print_varBinds(vbs, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    // No bindings must give an empty string, not null, which takePrinted would turn into "<null>".
    EXPECT_EQ(takePrinted(snmp_format_varBinds(vbs, 0)), "");

    EXPECT_EQ(takePrinted(snmp_log_value(vbs[1].value)), "INTEGER (TruthValue) true (1)");
    EXPECT_EQ(takePrinted(snmp_log_value(nullptr)), "No ptr to container");
    // 600 octets are too many for the value formatter, which is expected to return a notice in
    // place of the content.
    std::string big(600, 'x');
    snmp_container *s = snmp_create_value_container(big.data(), 600, 0x04, 0);
    EXPECT_EQ(takePrinted(snmp_log_value(s)), "OCTET_STRING <can't print too big >");
    testing::internal::CaptureStdout();
    snmp_print_value(vbs[0].value);
    snmp_print_container(vbs[1].value);
    snmp_print_container(nullptr);
    // The dump reports size 1 for the TruthValue although bind was given four bytes. A null
    // container gets its own starred text, different from the one snmp_log_value returns.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TimeTicks 6000 - 1 minutes, 0.00 seconds\n"
              "Container:\n  size=1, size_in_use=1, smi_type=02, tc_type=04 value_rep=08, access=00\n"
              "  value:INTEGER (TruthValue) true (1)\n"
              "***No ptr to container***\n");
    snmp_free_container(s);
    // The array is on the stack, so only the containers hanging from it are freed.
    for (auto &vb : vbs) {
        snmp_free_container(vb.name);
        snmp_free_container(vb.value);
    }
}

// Sets a recognisable community in both a request and a trap, then checks each output either
// against the full expected text or by searching for "s3cret".
TEST(SnmpPrint, RequestsAndTrapsNeverShowTheCommunity) {
    snmp_request *r = snmp_create_snmp_request(1, 4);
    r->community = dup_bytes("s3cret-community");
    r->community_len = 16;
    r->pdu_type = SNMP_PDU_GETBULK;
    r->request_id = 77;
    r->non_repeaters = 1;
    r->max_repetitions = 10;
    uint32_t v = 42;
    bind(r->varBinds[0], "1.3.6.1.2.1.2.2.1.10.1", &v, 4, SNMP_SMI_COUNTER32);
    // bind only fills the slot, so the count has to be set by hand.
    r->varBind_count = 1;
    std::string text = takePrinted(snmp_format_request(r));
    EXPECT_EQ(text,
              "version:         SNMPv2C\naddressInfo:     \nPDUtype:         GetBulk ('a5'h)\n"
              "request:         77\nnon-repeaters:   1\nmax-repetitions: 10\n"
              "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.2.1.2.2.1.10.1\n        value:   Counter32 42");
    // The same request now prints error-status and error-index where GetBulk had non-repeaters and
    // max-repetitions. The _in variant starts at the request id, without version or PDU type.
    r->pdu_type = SNMP_PDU_RESPONSE;
    r->error_status = 2;
    r->error_index = 1;
    EXPECT_EQ(takePrinted(snmp_format_request_in(r)),
              "request:         77\nerror-status:    noSuchName (2)\nerror-index:     1\n"
              "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.2.1.2.2.1.10.1\n        value:   Counter32 42");
    testing::internal::CaptureStdout();
    snmp_print_request(r);
    snmp_print_request_in(r);
    // A null request must produce a message; it shares the capture with the two calls before it,
    // hence the searches below.
    snmp_print_request_in(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("GetResponse ('a2'h)"), std::string::npos) << out;
    EXPECT_NE(out.find("No PDU data\n"), std::string::npos) << out;

    r->version = 3;
    r->msgID = 9;
    r->msgMaxSize = 1500;
    r->securityModel = 3;
    r->securityLevel = 3;
    r->securityName = {4, dup_bytes("user")};
    // Both sides are cut at 200 characters, so the comparison ends within the contextName line and
    // the PDU fields after it play no part.
    EXPECT_EQ(takePrinted(snmp_format_request(r)).substr(0, 200),
              std::string("version:         SNMPv3\nmsgID:           9\nmsgMaxSize:      1500\n"
                          "securityModel:   USM\nsecurityLevel:   authPriv\n"
                          "securityName:    user\n ..in hex:       75736572\n"
                          "contextEngineID: <empty string>\ncontextName:     <empty string>\n")
                  .substr(0, 200));
    // An unknown version is shown as its number plus one, followed by the raw value in hex: 7
    // becomes version-8. That line is 41 characters long, newline included.
    r->version = 7;
    EXPECT_EQ(takePrinted(snmp_format_request(r)).substr(0, 41), "version:         version-8 ('00000007'h)\n");
    snmp_free_snmp_request(r);

    auto *t = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(2)));
    t->community = dup_bytes("s3cret-community");
    t->community_len = 16;
    t->enterprise = snmp_create_oid_container("1.3.6.1.4.1.8072.3");
    t->agent_addr.family = 1;
    t->agent_addr.address[0] = 127;
    t->agent_addr.address[3] = 1;
    t->generic_trap = 6;
    t->specific_trap = 17;
    // 360000 hundredths are 3600 seconds, hence exactly 1 hour.
    t->time_stamp = 360000;
    bind(t->varBinds[0], "1.3.6.1.2.1.1.5.0", "host", 4, 0x04);
    uint8_t c64[8] = {};
    // SNMPv1 has no Counter64 type, so this binding must vanish from the trap's text even though
    // varBind_count includes it.
    bind(t->varBinds[1], "1.3.6.1.2.1.31.1.1.1.6.1", c64, 8, SNMP_SMI_COUNTER64);
    t->varBind_count = 2;
    const char *expected =
        "enterprise oid:  1.3.6.1.4.1.8072.3\nagentAddress:    127.0.0.1\n"
        "generic-trap:    enterpriseSpecific ('00000006'h)\nspecific-trap:   17 ('00000011'h)\n"
        "time-stamp:      360000 - 1 hours, 0 minutes, 0.00 seconds\n"
        "\nvarBind oid:     OBJECT_IDENTIFIER 1.3.6.1.2.1.1.5.0\n        value:   OCTET_STRING host";
    EXPECT_EQ(takePrinted(snmp_format_trap_in(t)), expected);  // the Counter64 binding is left out
    testing::internal::CaptureStdout();
    snmp_print_trap_in(t);
    // Generic traps run from 0 to 6, so 9 exercises the fallback name.
    t->generic_trap = 9;
    snmp_print_trap_in(t);
    snmp_print_trap_in(nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, strlen(expected)), expected);
    EXPECT_NE(out.find("generic-trap:    *** unknownTrapType *** ('00000009'h)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("No TRAP PDU data\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    // The message printer writes the same trap fields after its header.
    t->generic_trap = 6;
    // The message only borrows the trap and its community; both are released once, through t. The
    // generic trap had to return to 6 for the expected text to be reused.
    snmp_message m{};
    m.version = 0;
    m.pdu_type = SNMP_PDU_TRAP;
    m.trap = t;
    m.community = t->community;
    m.community_len = 16;
    EXPECT_EQ(takePrinted(snmp_format_message(&m)),
              std::string("version:         SNMPv1\nPDUtype:         Trap ('a4'h)\n") + expected);
    // With an unknown PDU type the trap fields must not be printed, even though m.trap is still
    // set.
    m.pdu_type = 0xA9;
    EXPECT_EQ(takePrinted(snmp_format_message(&m)),
              "version:         SNMPv1\nPDUtype:         Unknown ('a9'h)\nDetails:         Unknown for PDU type 'a9'h\n");
    // The containers and the community go before t, because their pointers are stored inside that
    // block.
    snmp_free_container(t->enterprise);
    for (uint32_t i = 0; i < 2; i++) {
        snmp_free_container(t->varBinds[i].name);
        snmp_free_container(t->varBinds[i].value);
    }
    free(t->community);
    free(t);
}

// Through the system log's copy to standard error.
TEST(SnmpPrint, MemoryDumpInCodePage037) {
    // "Hello" in code page 037, then '|' (0x4F), '|' (0x6A), the double quote, '%', a blank,
    // '.', a NUL, and on the second line "@=", an a-umlaut and '9'.
    auto bytes = hex("c8 85 93 93 96 4f 6a 7f 6c 40 4b 00 7c 7e 43 f9  7c 7e");
    // LOG_PERROR copies each syslog message to standard error, where the capture can see it. The
    // mask lets every priority through, debug included.
    openlog("snmpdump", LOG_PERROR, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    testing::internal::CaptureStderr();
    // 18 bytes make one full line of 16 and one of 2. The null call must log nothing, which the
    // newline count of 2 confirms.
    dumpmem(bytes.data(), 18);
    dumpmem(nullptr, 4);
    std::string err = testing::internal::GetCapturedStderr();
    closelog();
    char a1[16], a2[16];
    // The dump shows the low 32 bits of the address as eight hex digits; the second line starts 16
    // bytes further on.
    snprintf(a1, sizeof a1, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytes.data())));
    snprintf(a2, sizeof a2, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytes.data() + 16)));
    // In the text column 6A appears as '|', while 4F, 7F, 6C, 00 and 43 appear as dots. The dot
    // for 4B is a real full stop.
    std::string l1 = std::string(a1) + "  C8859393  964F6A7F  6C404B00  7C7E43F9   *Hello.|.. ..@=.9*";
    // Blanks for the fourteen missing bytes (two each) and after each group of four.
    std::string l2 = std::string(a2) + "  7C7E" + std::string(14 * 2 + 4 * 2, ' ') + " *@=" + std::string(14, ' ') + "*";
    // Syslog puts its own prefix before each line, so the expected text is searched for, with the
    // newline pinning its end.
    EXPECT_NE(err.find(l1 + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(l2 + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}
