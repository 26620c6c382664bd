// Decoding datagrams one after another on one thread, where each is decoded into the message
// the previous one left (its storage and its bindings' containers), against decoding each on a
// thread of its own, which starts with nothing kept: the two must read alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmpmgr.h"
#include "snmpparsinglock.h"
#include "ywn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One binding's value in a form the test can write down as a literal; encode() turns it into the
// engine's container.
struct Value {
    uint8_t type;
    Bytes bytes;  // the octets, the dotted text of an OID, or a number's 4 or 8 bytes
};

// The bytes are in the machine's own order, as memcpy leaves them. Bringing them into wire form is
// left to the engine's encoder.
Value number(uint32_t v, uint8_t type = SNMP_SMI_INTEGER) {
    Value out{type, Bytes(4)};
    memcpy(out.bytes.data(), &v, 4);
    return out;
}
Value octets(const std::string &s) { return {SNMP_SMI_OCTET_STRING, Bytes(s.begin(), s.end())}; }
// The dotted text is kept as characters and not as numbers; encode() recognises the type and has
// the engine parse the text.
Value oidValue(const std::string &dotted) { return {SNMP_SMI_OBJECT_IDENTIFIER, Bytes(dotted.begin(), dotted.end())}; }
// The high word comes first in memory and each word is in host order, so this is not simply a
// 64-bit integer copied on a little-endian machine.
Value counter64(uint32_t high, uint32_t low) {
    Value out{SNMP_SMI_COUNTER64, Bytes(8)};
    const uint32_t words[2] = {high, low};
    memcpy(out.bytes.data(), words, 8);
    return out;
}
// For types that consist of a tag only, such as NULL or the end of the MIB view, so there are no
// bytes to compare.
Value bare(uint8_t type) { return {type, {}}; }

struct Message {
    int32_t version;
    std::string community;
    int32_t id;
    int32_t errorStatus;
    std::vector<std::pair<std::string, Value>> bindings;
};

// The message encoded by the engine.
Bytes encode(const Message &msg) {
    snmp_request *r = snmp_create_snmp_request(msg.version, static_cast<uint32_t>(msg.bindings.size()));
    r->pdu_type = SNMP_PDU_RESPONSE;
    r->request_id = msg.id;
    r->error_status = msg.errorStatus;
    // An index of 1 blames the first binding when there is an error; without one the index has to
    // be 0.
    r->error_index = msg.errorStatus ? 1 : 0;
    r->varBind_count = static_cast<uint32_t>(msg.bindings.size());
    for (size_t i = 0; i < msg.bindings.size(); ++i) {
        const auto &[name, value] = msg.bindings[i];
        r->varBinds[i].name = snmp_create_oid_container(name.c_str());
        // An OID cannot go through the general container call, because its bytes here are text. It
        // is parsed like a name, and the type is then set explicitly to mark the container as a
        // value.
        if (value.type == SNMP_SMI_OBJECT_IDENTIFIER) {
            r->varBinds[i].value = snmp_create_oid_container(std::string(value.bytes.begin(), value.bytes.end()).c_str());
            r->varBinds[i].value->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
        } else {
            r->varBinds[i].value = snmp_create_value_container(value.bytes.data(), static_cast<uint32_t>(value.bytes.size()),
                                                               value.type, 0);
        }
    }
    snmp_message m{};
    m.version = msg.version;
    // The message wants a writable pointer and msg is const, so it borrows the bytes of this local
    // copy. The copy has to live until the encoding is done.
    std::string community = msg.community;
    m.community = reinterpret_cast<uint8_t *>(community.data());
    m.community_len = static_cast<uint32_t>(community.size());
    m.pdu_type = SNMP_PDU_RESPONSE;
    m.request = r;
    Bytes work(10000);
    snmp_msg_buffer buf{work.data(), static_cast<uint32_t>(work.size()), nullptr, 0, 0};
    // The engine's encoder is called under the parsing lock, which is held for this one call only.
    SVC1_GetLock(snmpParsingLockGet());
    const int rc = snmp_encode_message(&buf, &m);
    SVC1_ReleaseLock(snmpParsingLockGet());
    // The request was allocated by the engine and is released here; the message itself is on the
    // stack and its community belongs to the local string, so neither may be freed along with it.
    snmp_free_snmp_request(r);
    EXPECT_EQ(rc, 0);
    // The start and length are taken from buf, which the encoder has updated, and not from the
    // start of work. The bytes are copied because work ends with this function.
    return rc == 0 ? Bytes(buf.data, buf.data + buf.data_len) : Bytes{};
}

// Everything a reader of the decoded message can see, the raw bytes of every value included,
// and the community's terminator.
std::string describe(SnmpDecodedPDU d) {
    const snmp_message *m = *d;
    // The byte just behind the community is read on purpose. When "pub" is decoded into storage
    // that held a longer name, a missing terminator would show up here as a letter of the old
    // name.
    std::string out = "v" + std::to_string(m->version) + " pdu " + std::to_string(m->pdu_type) + " community '" +
                      std::string(reinterpret_cast<const char *>(m->community), m->community_len) + "' ends " +
                      std::to_string(m->community[m->community_len]);
    if (m->origin) out += " port " + std::to_string(m->origin->port);
    const snmp_request *r = m->request;
    out += " id " + std::to_string(r->request_id) + " status " + std::to_string(r->error_status) + "/" +
           std::to_string(r->error_index) + " count " + std::to_string(r->varBind_count);
    for (uint32_t i = 0; i < r->varBind_count; ++i) {
        const snmp_container *name = r->varBinds[i].name, *value = r->varBinds[i].value;
        char *text = snmp_oid_to_string(name);
        out += "\n  " + std::string(text ? text : "?");
        free(text);
        out += " type " + std::to_string(value->smi_type) + " rep " + std::to_string(value->value_rep) + " tc " +
               std::to_string(value->tc_type) + " in use " + std::to_string(value->size_in_use) + " :";
        // How many bytes count depends on the representation, since size_in_use is in bytes for
        // octets but in parts for an OID: 1.3 has 2 in use and 8 bytes. A 64-bit counter has 8, an
        // empty value none, and the remaining ones 4. Reading further would compare leftovers.
        size_t bytes = value->value_rep == SNMP_VALUE_REP_OCTETS ? value->size_in_use
                       : value->value_rep == SNMP_VALUE_REP_OID  ? 4u * value->size_in_use
                       : value->value_rep == SNMP_VALUE_REP_COUNTER64 ? 8u
                       : value->value_rep == SNMP_VALUE_REP_NONE      ? 0u
                                                                      : 4u;
        const auto *p = reinterpret_cast<const uint8_t *>(value->data);
        for (size_t b = 0; b < bytes; ++b) out += " " + std::to_string(p[b]);
    }
    return out;
}

// The datagram decoded from the port, described; the parse's code when it failed.
std::string parsed(const Bytes &datagram, uint16_t port) {
    // The holder only borrows the datagram's bytes; the cast is needed because its field is not
    // const.
    SnmpPDU holder{static_cast<int32_t>(datagram.size()), const_cast<uint8_t *>(datagram.data()), nullptr, 0, 0, 0, 0};
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    origin.address.family = 1;
    origin.address.address[0] = 127;
    origin.address.address[3] = 1;
    origin.port = port;
    SnmpDecodedPDU d = nullptr;
    const int rc = snmpParsePDU(&d, &holder, &origin);
    // A failure is turned into text too, so that a bad datagram must fail with the same code on
    // both threads.
    if (rc != 0) return "failed " + std::to_string(rc);
    std::string text = describe(d);
    // The description is complete before the message is given back, because the next decode on
    // this thread may reuse its storage.
    EXPECT_EQ(snmpFreeDecodedPDU(d), 0);
    return text;
}

std::string parsedOnFreshThread(const Bytes &datagram, uint16_t port) {
    std::string text;
    // The lambda writes to text by reference, which holds because the thread is joined before the
    // function returns.
    std::thread([&] { text = parsed(datagram, port); }).join();
    return text;
}

TEST(SnmpParse, DatagramsDecodedIntoTheKeptMessageReadAsNewOnes) {
    ASSERT_EQ(snmpInitialize(0, nullptr, nullptr), 0);
    const std::string column = "1.3.6.1.4.1.8072.1.3.2.4.1.2.3.98.105.103.";
    // The order matters, as each message is decoded over the one before it. The second is shorter
    // than the first in community, value and name alike, so anything left standing from the first
    // would be visible.
    std::vector<Message> messages = {
        {1, "a-long-community-name", 7, 0, {{column + "1", octets("the first line, of some length")}}},
        {1, "pub", 8, 0, {{column + "2", octets("2")}}},
        {1, "public", 9, 0,
         {{"1.3.6.1.2.1.1.2.0", oidValue("1.3.6.1.4.1.8072.3.2.10")},
          {"1.3.6.1.2.1.1.3.0", number(123456, SNMP_SMI_TIMETICKS)},
          {"1.3.6.1.2.1.31.1.1.1.6.1", counter64(1, 2)},
          {"1.3.6.1.2.1.4.20.1.1.127.0.0.1", {SNMP_SMI_IPADDRESS, {127, 0, 0, 1}}}}},
        // each binding's value of another type than the one its slot held before
        {1, "public", 10, 0,
         {{"1.3.6.1.2.1.1.2.0", octets("")},
          {"1.3.6.1.2.1.1.3.0", oidValue("1.3")},
          {"1.3.6.1.2.1.31.1.1.1.6.1", number(0xFFFFFFFFu, SNMP_SMI_GAUGE32)},
          {"1.3.6.1.2.1.4.20.1.1.127.0.0.1", bare(SNMP_SMI_NULL)}}},
        {0, "public", 11, 2, {{"1.3.6.1.2.1.1.1.0", bare(SNMP_SMI_NULL)}}},
        {1, "public", 12, 0, {{column + "3", bare(SNMP_SMI_ENDOFMIBVIEW)}}},
        {1, "public", 13, 0, {}},
    };
    // more bindings than a message is kept with room for, then a small one again
    Message many{1, "public", 14, 0, {}};
    for (int i = 0; i < 200; ++i) many.bindings.push_back({column + std::to_string(i + 1), number(static_cast<uint32_t>(i))});
    messages.push_back(many);
    messages.push_back({1, "public", 15, 0, {{column + "4", octets("after the large one")}}});
    std::vector<Bytes> datagrams;
    for (const Message &m : messages) datagrams.push_back(encode(m));
    // a datagram cut short, and one that is no message: the kept one is fine after them
    datagrams.insert(datagrams.begin() + 3, Bytes(datagrams[2].begin(), datagrams[2].end() - 5));
    // The places are chosen so that good messages follow bad ones: the list now runs long
    // community, "pub", four bindings, the cut one at 3, the four retyped bindings at 4, this one
    // at 5 and then the rest.
    datagrams.insert(datagrams.begin() + 5, Bytes{0x30, 0x03, 0x02, 0x01});
    uint16_t port = 1000;
    // In the first pass the first datagram finds no message from this loop; in the second it is
    // decoded after all the others, the one with 200 bindings included.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Bytes &datagram : datagrams) {
            ASSERT_FALSE(datagram.empty());
            // Each decode gets a port of its own, so an origin kept from the previous message
            // would make the two descriptions differ.
            ++port;
            const std::string fresh = parsedOnFreshThread(datagram, port);
            EXPECT_EQ(parsed(datagram, port), fresh);
        }
    }
    // the shapes read as the messages were written
    EXPECT_NE(parsed(datagrams[0], 1).find("community 'a-long-community-name' ends 0"), std::string::npos);
    // Comparing the two threads alone would miss a mistake they share, so a few results are also
    // checked against what was written into the messages.
    EXPECT_NE(parsed(datagrams[1], 1).find("community 'pub' ends 0 port 1 id 8 status 0/0 count 1"), std::string::npos);
    // Index 3 is the shortened datagram; rfind from position 0 asks whether the text starts with
    // "failed".
    EXPECT_EQ(parsed(datagrams[3], 1).rfind("failed", 0), 0u);
}

}  // namespace
