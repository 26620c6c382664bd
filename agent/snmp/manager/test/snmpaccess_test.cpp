/*
 * Checks the accessors of a decoded SNMP response and the masking of the community in a PDU dump.
 * The first test reads a response built by hand from heap blocks, then hands it to
 * snmpFreeDecodedPDU; the second encodes a small request byte by byte and searches the formatted
 * text for traces of its community.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "snmp_container.h"
#include "snmp_ed.h"
#include "snmpmgr.h"

namespace {

// A decoded response as the parser would leave it: a message with its own request.
SnmpDecodedPDU makeDecoded() {
    // One zeroed block holds the request and its three bindings, so varBind_max must match the 3
    // in the size.
    auto *r = static_cast<snmp_request *>(calloc(1, sizeof(snmp_request) + 3 * sizeof(snmp_varBind)));
    r->varBind_max = 3;
    r->varBind_count = 3;
    r->request_id = 4711;
    r->error_index = 2;
    r->error_status = 5;
    uint32_t subids[] = {1, 3, 6, 1, 2};
    r->varBinds[0].name = snmp_create_oid_container("1.3.6.1.2.1.1.2.0");
    r->varBinds[0].value = snmp_create_oid_container_by_int(subids, 5);
    r->varBinds[0].value->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    r->varBinds[1].name = snmp_create_oid_container("1.3.6.1.2.1.1.5.0");
    r->varBinds[1].value = snmp_create_value_container("host", 4, SNMP_SMI_OCTET_STRING, 0);
    r->varBinds[2].name = snmp_create_oid_container("1.3.6.1.2.1.1.9.0");
    r->varBinds[2].value = snmp_create_value_container(nullptr, 0, SNMP_SMI_ENDOFMIBVIEW, 0);
    auto *m = static_cast<snmp_message *>(calloc(1, sizeof(snmp_message)));
    m->request = r;
    m->community = static_cast<uint8_t *>(calloc(1, 256));
    // The decoded handle is a heap cell that points to the message, hence a separate allocation
    // for one pointer.
    auto **cell = static_cast<snmp_message **>(calloc(1, sizeof(snmp_message *)));
    *cell = m;
    return cell;
}

TEST(SnmpAccess, ReadsTheDecodedResponse) {
    SnmpDecodedPDU d = makeDecoded();
    int32_t id = 0, index = 0, status = 0, count = 0;
    EXPECT_EQ(snmpGetRequestId(d, &id), 0);
    EXPECT_EQ(id, 4711);
    EXPECT_EQ(snmpGetErrorInfo(d, &index, &status), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(snmpGetNumberOfVarBinds(d, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(snmpGetRequestId(nullptr, &id), -69);
    EXPECT_EQ(snmpGetRequestId(d, nullptr), -69);
    EXPECT_EQ(snmpGetErrorInfo(d, nullptr, &status), -69);
    EXPECT_EQ(snmpGetNumberOfVarBinds(d, nullptr), -69);

    VarBind vb{};
    // With three bindings the valid indexes are 0 to 2, so 3 and -1 are the nearest ones outside.
    EXPECT_EQ(snmpGetVarBind(d, 3, &vb), -41);
    EXPECT_EQ(snmpGetVarBind(d, -1, &vb), -41);
    EXPECT_EQ(vb.name, nullptr); // untouched
    ASSERT_EQ(snmpGetVarBind(d, 0, &vb), 0);
    char *oid = nullptr;
    ASSERT_EQ(snmpGetOID(&vb, &oid), 0);
    EXPECT_STREQ(oid, "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(snmpFreeOID(oid), 0);
    EXPECT_EQ(snmpFreeOID(nullptr), -69);
    SnmpValue v{};
    ASSERT_EQ(snmpGetValue(&vb, &v), 0);
    EXPECT_EQ(v.type, 6);
    EXPECT_EQ(v.number, 5u); // the subidentifier count, no text
    ASSERT_EQ(snmpGetVarBind(d, 1, &vb), 0);
    SnmpValue text{};
    ASSERT_EQ(snmpGetValue(&vb, &text), 0);
    EXPECT_STREQ(static_cast<char *>(text.data), "host");
    // The text handed out in data is the caller's to free.
    free(text.data);
    ASSERT_EQ(snmpGetVarBind(d, 2, &vb), 0);
    SnmpValue end{};
    ASSERT_EQ(snmpGetValue(&vb, &end), 0);
    // 0x82 is the tag of endOfMibView, an exception that carries no value.
    EXPECT_EQ(end.type, 0x82);
    EXPECT_EQ(end.data, nullptr);
    EXPECT_EQ(snmpFreeDecodedPDU(d), 0); // the leak sanitizer checks the rest
    EXPECT_EQ(snmpFreeDecodedPDU(nullptr), -69);
}

TEST(SnmpAccess, PduDumpMasksTheCommunity) {
    // SNMPv2c GetRequest, community "s3cr3t-community"
    const std::string community = "s3cr3t-community";
    std::string msg;
    std::string pdu = std::string("\xa0\x0c\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x00", 13);
    // The length byte leaves out the tag and itself: 13 bytes in all give 11. It must be set
    // before pdu is copied into body.
    pdu[1] = static_cast<char>(pdu.size() - 2);
    std::string body = std::string("\x02\x01\x01", 3) + "\x04" + static_cast<char>(community.size()) + community + pdu;
    msg = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
    SnmpPDU p{};
    p.length = static_cast<int32_t>(msg.size());
    // p.data points into msg, so msg must stay alive and unchanged while p is in use.
    p.data = reinterpret_cast<uint8_t *>(msg.data());
    p.pduType = 0xA0;
    p.requestId = 1;
    ASSERT_EQ(snmpCreateVarBinds(&p.varbinds, 1, "1.3.6.1.2.1.1.1.0", nullptr), 0);
    char text[8192] = "";
    formatPDU(&p, text, sizeof text);
    std::string s = text;
    EXPECT_NE(s.find("PDU Type:                 a0\n"), std::string::npos);
    EXPECT_NE(s.find("VarBind 0 OID:            1.3.6.1.2.1.1.1.0"), std::string::npos);
    EXPECT_EQ(s.find("s3cr3t"), std::string::npos);
    // The dump also shows bytes in hex, where the community could appear even if its plain text
    // does not.
    EXPECT_EQ(s.find("73 33 63"), std::string::npos); // "s3c" in hex
    EXPECT_NE(s.find("**"), std::string::npos);
    uint32_t off = 0, cnt = 0;
    ASSERT_EQ(snmpCommunityBytes(p.data, static_cast<uint32_t>(p.length), &off, &cnt), 0);
    // Two header bytes, three for the version and two for the community's tag and length put its
    // first octet at offset 7.
    EXPECT_EQ(off, 7u);
    EXPECT_EQ(cnt, community.size());
    // Six bytes end right after the community's tag, before its length byte.
    EXPECT_EQ(snmpCommunityBytes(p.data, 6, &off, &cnt), -1); // cut short
    dumpPDU(&p);
    snmpFreeVarBinds(p.varbinds);
}

} // namespace
