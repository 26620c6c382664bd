// The message codec: round trips, the edge cases of the wire format and bad input.
#include <gtest/gtest.h>

#include "snmp_msg_helper.h"
#include "snmp_print.h"
#include "ywn.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace snmptest {

namespace {


// Sends messages through Outgoing's encode and Decoded's decode and compares the result with the
// bindings that went in. This table supplies one binding per value type, and the text table after
// it gives the printed form at the same index, so a new entry must be added to both at the same
// place. Hand-written bytes cover input that the encoder would not produce. A Decoded object is
// reused across several messages, also after a failure, because a refused message must not spoil
// the next one.
const std::vector<Binding> kEveryType = {
    {"1.3.6.1.2.1.1.3.0", 0x43, u32(360000)},
    {"1.3.6.1.2.1.1.7.0", 0x02, u32(static_cast<uint32_t>(-5))},
    {"1.3.6.1.2.1.1.5.0", 0x04, text("host.example")},
    {"1.3.6.1.2.1.1.2.0", 0x06, text("1.3.6.1.4.1.4294967295.2")},
    {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", 0x40, {10, 0, 0, 1}},
    {"1.3.6.1.2.1.2.2.1.10.1", 0x41, u32(4294967295u)},
    {"1.3.6.1.2.1.2.2.1.5.1", 0x42, u32(2147483648u)},
    {"1.3.6.1.2.1.31.1.1.1.6.1", 0x46, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"1.3.6.1.2.1.1.9.1.2.1", 0x05, {}},
    {"1.3.6.1.2.1.1.9.1.2.2", 0x80, {}},
    {"1.3.6.1.2.1.1.9.1.2.3", 0x81, {}},
    {"1.3.6.1.2.1.1.9.1.2.4", 0x82, {}},
    {"1.3.6.1.4.1.2.4294967295", 0x44, {0, 1, 2}},
    {"1.3.6.1.4.1.2.7", 0x47, u32(4000000000u)},
    {"1.3.6.1.4.1.2.8", 0x03, {0x00, 0xa5}},
    {"1.3.6.1.4.1.2.9", 0x45, {0x47, 0x00, 0x05, 0x80}},
};

// Expected output of value_text for the binding at the same index. The Counter64 entry shows the
// storage order: its high 32-bit word comes first, each word lowest byte first, so the bytes 1, 0,
// 0, 0 followed by four zeros mean 1 * 2^32 = 4294967296.
const char *kEveryTypeText[] = {"360000", "-5", "host.example", "1.3.6.1.4.1.4294967295.2", "10.0.0.1",
                                "4294967295", "2147483648", "4294967296", "", "noSuchObject",
                                "noSuchInstance", "endOfMibView", "0x000102", "4000000000", "0x00a5",
                                "0x47000580"};

}  // namespace

// Repeats the round trip for five PDU types that share one layout: request ID, error status, error
// index and bindings. Version 1 in the message header stands for SNMPv2c, and 0 for SNMPv1.
TEST(SnmpCodec, V2cRoundTripOfEveryType) {
    for (uint8_t pdu : {SNMP_PDU_GET, SNMP_PDU_RESPONSE, SNMP_PDU_SET, SNMP_PDU_TRAPV2, SNMP_PDU_INFORM}) {
        Outgoing out(1, pdu, kEveryType);
        out.set_community("secret");
        ASSERT_EQ(out.encode(), 0);
        Decoded in;
        ASSERT_EQ(in.decode(out.bytes), 0);
        EXPECT_EQ(in.msg.version, 1);
        EXPECT_EQ(in.msg.pdu_type, pdu);
        EXPECT_STREQ(reinterpret_cast<char *>(in.community), "secret");
        ASSERT_EQ(in.request->varBind_count, kEveryType.size());
        EXPECT_EQ(in.request->request_id, 4242);
        for (size_t i = 0; i < kEveryType.size(); i++) {
            EXPECT_EQ(oid_text(in.request->varBinds[i].name), kEveryType[i].oid);
            EXPECT_EQ(in.request->varBinds[i].value->smi_type, kEveryType[i].type) << i;
            EXPECT_EQ(value_text(in.request->varBinds[i].value), kEveryTypeText[i]) << i;
        }
        // A second decode into the same areas reuses the containers.
        snmp_container *first = in.request->varBinds[0].value;
        ASSERT_EQ(in.decode(out.bytes), 0);
        // The same pointer proves that the second decode filled the existing container and did not
        // allocate another.
        EXPECT_EQ(in.request->varBinds[0].value, first);
    }
}

// Covers the two PDUs whose fields differ from the common layout, then the combinations of version
// and PDU type that encode must refuse.
TEST(SnmpCodec, GetBulkAndTrapPdu) {
    Outgoing bulk(1, SNMP_PDU_GETBULK, {{"1.3.6.1.2.1.2.2", 0x05, {}}});
    bulk.request->non_repeaters = 1;
    bulk.request->max_repetitions = 10;
    ASSERT_EQ(bulk.encode(), 0);
    Decoded in;
    ASSERT_EQ(in.decode(bulk.bytes), 0);
    EXPECT_EQ(in.request->non_repeaters, 1);
    EXPECT_EQ(in.request->max_repetitions, 10);
    // GetBulk carries non-repeaters and max-repetitions in the positions where other PDUs have
    // error status and error index. The decoder must store them in their own fields and leave the
    // error fields at 0.
    EXPECT_EQ(in.request->error_status, 0);
    EXPECT_EQ(in.request->error_index, 0);

    // SNMPv1 Trap-PDU: a Counter64 binding is left out.
    Outgoing trap(0, SNMP_PDU_TRAP,
                  {{"1.3.6.1.2.1.1.5.0", 0x04, text("x")}, {"1.3.6.1.2.1.31.1.1.1.6.1", 0x46, {0, 0, 0, 0, 0, 0, 0, 9}}});
    ASSERT_EQ(trap.encode(), 0);
    ASSERT_EQ(in.decode(trap.bytes), 0);
    EXPECT_EQ(in.msg.pdu_type, SNMP_PDU_TRAP);
    EXPECT_EQ(oid_text(in.trap->enterprise), "1.3.6.1.4.1.8072.3");
    EXPECT_EQ(in.trap->generic_trap, 6);
    EXPECT_EQ(in.trap->specific_trap, 17);
    EXPECT_EQ(in.trap->time_stamp, 1234u);
    EXPECT_EQ(snmp_IPaddress_to_string(&in.trap->agent_addr), std::string("10.0.0.7"));
    // Two bindings went in and one comes out: SNMPv1 has no Counter64, so the encoder drops that
    // binding and still sends the trap.
    EXPECT_EQ(in.trap->varBind_count, 1u);

    // What a version cannot carry.
    Outgoing v1bulk(0, SNMP_PDU_GETBULK, {});
    EXPECT_EQ(v1bulk.encode(), SNMP_RC_ENCODE_ERROR);
    Outgoing report(1, SNMP_PDU_REPORT, {});
    EXPECT_EQ(report.encode(), SNMP_RC_ENCODE_ERROR);
    Outgoing v2trap(1, SNMP_PDU_TRAP, {});
    EXPECT_EQ(v2trap.encode(), SNMP_RC_ENCODE_ERROR);
    Outgoing empty(1, SNMP_PDU_GET, {});
    ASSERT_EQ(empty.encode(), 0);
    // An empty binding list is still written, as a SEQUENCE of length 0.
    EXPECT_EQ(tohex(std::vector<uint8_t>(empty.bytes.end() - 2, empty.bytes.end())), "30 00");
}

// Each malformed message must give its exact return code, and a good message must still decode
// afterwards in the same object.
TEST(SnmpCodec, BadInputGetsItsCode) {
    Outgoing good(1, SNMP_PDU_GET, {{"1.3.6.1.2.1.1.1.0", 0x05, {}}});
    ASSERT_EQ(good.encode(), 0);
    // This message is well formed, so it can come from the encoder. Its community string is too
    // long for the receiving buffer, which is reported differently from a decoding error.
    std::string big_community(300, 'c');
    Outgoing long_community(1, SNMP_PDU_GET, {});
    long_community.set_community(big_community);
    ASSERT_EQ(long_community.encode(), 0);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int rc;
    } cases[] = {
        {"not a SEQUENCE", hex("31 03 02 01 01"), SNMP_RC_DECODE_ERROR},
        {"300-byte community", long_community.bytes, SNMP_RC_OUT_OF_BUFFER},
        {"indefinite length", hex("30 80 02 01 01 04 00 a0 00 00 00"), SNMP_RC_DECODE_ERROR},
        {"five length bytes", hex("30 84 00 00 00 05 02 01 01 04 00"), SNMP_RC_DECODE_ERROR},
        {"high tag number", hex("30 0a 02 01 01 04 01 61 bf 81 00 00"), SNMP_RC_DECODE_ERROR},
        {"element longer than its SEQUENCE", hex("30 05 02 01 01 04 05 61 62"), SNMP_RC_DECODE_ERROR},
        {"6-byte INTEGER version", hex("30 0a 02 06 01 00 00 00 00 00 04 00"), SNMP_RC_DECODE_ERROR},
        {"unknown PDU", hex("30 08 02 01 01 04 00 a9 01 00"), SNMP_RC_DECODE_ERROR},
        {"generic-trap 7",
         hex("30 1f 02 01 00 04 00 a4 18 06 03 2b 06 01 40 04 7f 00 00 01 02 01 07 02 01 00 43 01 00 30 00"),
         SNMP_RC_DECODE_ERROR},
        {"binding without a value", hex("30 17 02 01 01 04 00 a0 10 02 01 01 02 01 00 02 01 00 30 05 30 03 06 01 2b"),
         SNMP_RC_DECODE_ERROR},
    };
    for (auto &c : cases) {
        Decoded in;
        EXPECT_EQ(in.decode(c.bytes), c.rc) << c.name;
        EXPECT_EQ(in.decode(good.bytes), 0) << c.name << ": the next message decodes";
    }
    // A sub-identifier of 2^32 in a binding name, and a 129-byte OID.
    std::vector<uint8_t> sub = hex("30 1c 02 01 01 04 00 a0 15 02 01 01 02 01 00 02 01 00 30 0a 30 08 06 06 2b 90 80 80 80 00");
    Decoded in;
    EXPECT_EQ(in.decode(sub), SNMP_RC_DECODE_ERROR);
    // The content is 0x2b and 128 further bytes, 129 in all. Since 0x2b packs the two arcs 1 and
    // 3, the OID has 130 sub-identifiers, above SNMP's limit of 128.
    std::vector<uint8_t> oid129 = {0x06, 0x81, 129, 0x2b};
    for (int i = 0; i < 128; i++) oid129.push_back(1);
    // The message is built from the inside out, because each header needs the size of what it
    // encloses. The sizes 134, 137, 149 and 157 are all above 127 and below 256, so the form 0x81
    // plus one length byte fits everywhere.
    std::vector<uint8_t> vb = {0x30, 0x81, static_cast<uint8_t>(oid129.size() + 2)};
    vb.insert(vb.end(), oid129.begin(), oid129.end());
    vb.push_back(0x05);
    vb.push_back(0x00);
    std::vector<uint8_t> list = {0x30, 0x81, static_cast<uint8_t>(vb.size())};
    list.insert(list.end(), vb.begin(), vb.end());
    std::vector<uint8_t> pdu = hex("02 01 01 02 01 00 02 01 00");
    pdu.insert(pdu.end(), list.begin(), list.end());
    std::vector<uint8_t> msg = hex("02 01 01 04 00 a0 81");
    msg.push_back(static_cast<uint8_t>(pdu.size()));
    msg.insert(msg.end(), pdu.begin(), pdu.end());
    std::vector<uint8_t> whole = {0x30, 0x81, static_cast<uint8_t>(msg.size())};
    whole.insert(whole.end(), msg.begin(), msg.end());
    // The enclosing lengths are consistent, so it is the OID that causes the refusal.
    EXPECT_EQ(in.decode(whole), SNMP_RC_DECODE_ERROR);
    EXPECT_EQ(in.decode(good.bytes), 0);
}

// A value of a type the engine cannot decode (0x48) is an error trace, at the default
// trace level, naming the binding's OID and the tag.
TEST(SnmpCodec, UndecodableValueIsTracedWithItsOidAndTag) {
    char path[] = "/tmp/snmpcodec-trace-XXXXXX";
    // mkstemp creates a file with a unique name. The descriptor is not needed, because the trace
    // is directed to the file by its path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TRC1_Set(("ERROR > " + std::string(path)).c_str());
    // GetResponse { 1.3.6.1.4.1.57005.3 = [0x48] 01 02 }
    Decoded in;
    // The bytes 83 bd 2d decode to 3 * 16384 + 61 * 128 + 45 = 57005. A failed EXPECT does not end
    // the test, so the trace setting is still restored and the file removed.
    EXPECT_EQ(in.decode(hex("30 23 02 01 01 04 00 a2 1c 02 01 01 02 01 00 02 01 00 30 11 30 0f 06 09 2b 06 01 04 "
                            "01 83 bd 2d 03 48 02 01 02")),
              SNMP_RC_DECODE_ERROR);
    TRC1_Restore();
    std::ifstream file(path);
    std::stringstream trace;
    trace << file.rdbuf();
    // The trace is already in memory, so the file can go before the check and does not remain
    // after a failure.
    unlink(path);
    EXPECT_NE(trace.str().find("cannot decode the value of 1.3.6.1.4.1.57005.3: type 0x48"), std::string::npos)
        << trace.str();
}

// Cuts a valid message at every length from 0 to one byte short. The outer SEQUENCE then announces
// more than is there, so no cut may decode.
TEST(SnmpCodec, EveryPrefixIsRefused) {
    Outgoing out(1, SNMP_PDU_RESPONSE, kEveryType);
    ASSERT_EQ(out.encode(), 0);
    Decoded in;
    for (size_t n = 0; n < out.bytes.size(); n++) {
        std::vector<uint8_t> prefix(out.bytes.begin(), out.bytes.begin() + static_cast<long>(n));
        EXPECT_NE(in.decode(prefix), 0) << n;
    }
    // The same object still accepts the full message after all those refusals.
    ASSERT_EQ(in.decode(out.bytes), 0);
    EXPECT_EQ(in.request->varBind_count, kEveryType.size());
}

// The decoder accepts 4096 bindings and refuses 4097 with a code of its own. The encoder has no
// such limit at this size, so it can produce both messages.
TEST(SnmpCodec, BindingCountIsBounded) {
    std::vector<Binding> many(4097, Binding{"1.3.6.1.2.1.1.1.0", 0x05, {}});
    Outgoing out(1, SNMP_PDU_GET, many);
    ASSERT_EQ(out.encode(), 0);
    Decoded in;
    EXPECT_EQ(in.decode(out.bytes), SNMP_RC_OUT_OF_VARBINDS);
    many.pop_back();
    Outgoing fits(1, SNMP_PDU_GET, many);
    ASSERT_EQ(fits.encode(), 0);
    EXPECT_EQ(in.decode(fits.bytes), 0);
    EXPECT_EQ(in.request->varBind_count, 4096u);
}

} // namespace snmptest
