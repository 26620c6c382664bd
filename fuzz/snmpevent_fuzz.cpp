// Row building from notifications through the trap hooks' work: the engine's records (an
// SNMPv1 Trap-PDU, an SNMPv2-Trap or an InformRequest) are filled from the input (enterprise,
// generic and specific numbers, bindings of every SMI type with arbitrary OIDs and values) and
// handed to the hooks, which match them against three trap groups and build and deliver rows.
#include "fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metadata.h"
#include "metric.h"
#include "snmpeventqueryclass.h"
#include "snmpquerymetric.h"
#include "snmptrapcnfg.h"
#include "startup.h"
#include "vyclientclass.h"
#include "ywn.h"

namespace {

// Reads the input from front to back. Once it is used up each read gives 0, so the builders below
// need no length checks and a short input still makes complete records.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // The first byte read is the most significant: 0, 0, 1, 2 gives 258.
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
};

// A dotted OID of up to 12 arcs from the input (at least two).
std::string fuzzOid(Input &in) {
    const int arcs = 2 + in.byte() % 11;
    std::string text = std::to_string(in.byte() % 3) + "." + std::to_string(in.byte() % 40);
    for (int i = 2; i < arcs; ++i) {
        const uint8_t kind = in.byte();
        // Most arcs stay small, as 37 gives 5; a kind of 200 or more takes four further bytes, so
        // arcs up to 4294967295 occur.
        text += "." + std::to_string(kind < 200 ? kind % 16 : in.word());
    }
    return text;
}

// OIDs that matter to notifications: the uptime, trap OID and enterprise bindings, linkDown, and
// the enterprise that setUp() configures with one trap below it.
const char *const kFuzzOids[] = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.6.3.1.1.4.3.0",
                                 "1.3.6.1.6.3.1.1.5.3", "1.3.6.1.4.1.57005.7", "1.3.6.1.4.1.57005.7.0.1"};

// Half of the picks come from the table, as arbitrary arcs would rarely match a configured group.
// A pick of 7 gives entry 1, the trap OID.
std::string someOid(Input &in) {
    const uint8_t pick = in.byte();
    return pick < 128 ? std::string(kFuzzOids[pick % 6]) : fuzzOid(in);
}

// The caller owns the container returned and has to free it.
snmp_container *fuzzValue(Input &in) {
    static const uint8_t types[] = {SNMP_SMI_INTEGER,   SNMP_SMI_OCTET_STRING, SNMP_SMI_NULL,
                                    SNMP_SMI_OBJECT_IDENTIFIER, SNMP_SMI_IPADDRESS, SNMP_SMI_COUNTER32,
                                    SNMP_SMI_GAUGE32,   SNMP_SMI_TIMETICKS,   SNMP_SMI_OPAQUE,
                                    SNMP_SMI_COUNTER64, SNMP_SMI_NOSUCHOBJECT, SNMP_SMI_ENDOFMIBVIEW};
    // The entries are single bytes, so sizeof is also their number.
    const uint8_t type = types[in.byte() % sizeof types];
    switch (type) {
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE: {
        std::string bytes;
        // From 0 to 63 bytes, zeros among them; the length is therefore passed on rather than
        // taken from a terminator.
        const int length = in.byte() % 64;
        for (int i = 0; i < length; ++i) bytes += static_cast<char>(in.byte());
        return snmp_create_value_container(bytes.data(), static_cast<uint32_t>(bytes.size()), type, 0);
    }
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        const std::string oid = someOid(in);
        // The OID goes in as dotted text with its length, not as an array of arcs.
        return snmp_create_value_container(oid.data(), static_cast<uint32_t>(oid.size()), type, 0);
    }
    case SNMP_SMI_COUNTER64: {
        // Braces fix the order of evaluation, so the first word read is the first half and the
        // same input always gives the same value.
        const uint32_t halves[2] = {in.word(), in.word()};
        return snmp_create_value_container(halves, 8, type, 0);
    }
    case SNMP_SMI_NULL:
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_ENDOFMIBVIEW: return snmp_create_value_container(nullptr, 0, type, 0);
    // The remaining types, IP addresses included, all take four bytes.
    default: {
        const uint32_t v = in.word();
        return snmp_create_value_container(&v, 4, type, 0);
    }
    }
}

SNMPQueryMetric *fuzzAttribute(const char *oid, RAW_METRIC_TYPE type) {
    auto *metric = new SNMPQueryMetric();
    metric->setPortrexName(oid);
    metric->setMetricName(oid);
    metric->setRawMetricType(type);
    metric->init(oid);
    return metric;
}

bool setUp() {
    TRC1_Set("ERROR > /dev/null");
    const std::string path = fuzzscratch::file("trapcnfg");
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    // Both enterprises are within reach of the OID table: 1.3.6.1.4.1.57005.7 is an entry itself,
    // and linkDown there lies below 1.3.6.1.6.3.1.1.5.
    fputs("example {1.3.6.1.4.1.57005.7}\ndiskFull {1.3.6.1.4.1.57005.7} 6 1 A 5 1 \"Threshold Events\"\n"
          "SDESC\nThe disk is full.\nEDESC\nlinkDown {1.3.6.1.6.3.1.1.5} 2 0 T 4 1 \"Status Events\"\n",
          f);
    fclose(f);
    loadTrapConfigurationFile(path.c_str());
    // The list must exist before the loop below adds its groups.
    queryClassList = new VYClientClassList();
    SNMPEventQueryClass::initialized.store(true);
    // One group for each token string: two name particular enterprises, the last is a wildcard.
    const char *tokens[] = {"1.3.6.1.4.1.57005.7-1,6-1.3.6.1.4.1.57005.7-2", "2,0-1.3.6.1.6.3.1.1.5", "*"};
    for (int g = 0; g < 3; ++g) {
        const std::string name = "TRAPS" + std::to_string(g);
        auto *group = new SNMPEventQueryClass("TST", name.c_str(), tokens[g], false);
        group->setAttributeGroupMeta(new AttributeGroupMeta("TST", name.c_str()));
        for (const char *oid : {"enterprise", "address", "alert", "description", "severity", "varbinds"})
            group->addMetricObject(fuzzAttribute(oid, STRING_DATA));
        for (const char *oid : {"generic", "specific"}) group->addMetricObject(fuzzAttribute(oid, NUMERIC_DATA));
        // The three numbered bindings are asked for as text, 64-bit and plain number, whatever
        // type the input gives them, so conversions between unlike types are reached. Number 0
        // stands beside the ordinary 1 and 3.
        group->addMetricObject(fuzzAttribute("varbind-1", STRING_DATA));
        group->addMetricObject(fuzzAttribute("varbind-3", NUMERIC_64BIT_DATA));
        group->addMetricObject(fuzzAttribute("varbind-0", NUMERIC_DATA));
        // Attributes can also be named by OID: this one is the configured enterprise, the next a
        // much shorter prefix of it.
        group->addMetricObject(fuzzAttribute("1.3.6.1.4.1.57005.7", STRING_DATA));
        group->addMetricObject(fuzzAttribute("1.3.6.1.4", NUMERIC_64BIT_DATA));
        queryClassList->addClientClass(group);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // If the configuration file cannot be opened, this stays false and each input returns at once.
    static const bool ready = setUp();
    if (!ready || size > 8192) return 0;
    Input in{data, size};
    const uint8_t kind = in.byte() % 3;
    // At most 23 bindings; a byte of 30 gives 6.
    const uint32_t count = in.byte() % 24;
    std::vector<snmp_varBind> bindings(count);
    for (snmp_varBind &b : bindings) {
        // After the input has run out, each further binding is the table's first OID with the
        // INTEGER 0.
        b.name = snmp_create_oid_container(someOid(in).c_str());
        b.value = fuzzValue(in);
    }
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    // Senders the hosts file names (each notification costs a reverse look-up, which for
    // other addresses may wait for a name server): 127.0.0.1, ::1, or a family of no kind.
    const uint8_t family = in.byte() % 3;
    // The values 0, 1 and 2 become families 1, 2 and 3, the last being the one of no kind.
    origin.address.family = family + 1;
    if (family == 1) {
        origin.address.address[15] = 1;
    } else {
        origin.address.address[0] = 127;
        origin.address.address[3] = 1;
    }
    origin.port = 0x1234;
    if (kind == 0) {
        // The bindings lie at the end of the trap record, so the block is sized for count of them.
        // The vector zeroes it and releases it, which leaves only the enterprise to free by hand.
        std::vector<uint8_t> block(snmp_trap_size(count));
        auto *trap = reinterpret_cast<snmp_trap *>(block.data());
        const std::string enterprise = someOid(in);
        trap->enterprise = snmp_create_oid_container(enterprise.c_str());
        trap->agent_addr.family = 1;
        trap->agent_addr.address[0] = 127;
        trap->agent_addr.address[3] = 1;
        trap->origin = &origin;
        trap->generic_trap = static_cast<int32_t>(in.word());
        trap->specific_trap = static_cast<int32_t>(in.word());
        trap->varBind_count = count;
        // Copies the pointers, not the containers; these still belong to the bindings vector.
        for (uint32_t i = 0; i < count; ++i) trap->varBinds[i] = bindings[i];
        snmpEventHandleTrap(trap);
        snmp_free_container(trap->enterprise);
    } else {
        // Room for at least one binding is asked for even when there are none.
        snmp_request *request = snmp_create_snmp_request(1, count ? count : 1);
        if (request) {
            request->address = &origin;
            request->varBind_count = count;
            for (uint32_t i = 0; i < count; ++i) request->varBinds[i] = bindings[i];
            if (kind == 1) snmpEventHandleTrapV2(request);
            else snmpEventHandleInform(request);
            // The bindings stay this function's: the request frees only its own.
            for (uint32_t i = 0; i < count; ++i) request->varBinds[i] = snmp_varBind{};
            request->varBind_count = 0;
            // The sender's address is a local variable, so the request lets go of it before it is
            // freed.
            request->address = nullptr;
            snmp_free_snmp_request(request);
        }
    }
    // Both paths end here, also when no request could be created, so each container is freed
    // exactly once.
    for (snmp_varBind &b : bindings) {
        snmp_free_container(b.name);
        snmp_free_container(b.value);
    }
    return 0;
}
