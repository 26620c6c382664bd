// The polling groups' response hook building rows from decoded answers.  The input describes
// an answer: its version and error status, then bindings (which column, an instance of
// sub-identifiers, an SMI type and value bytes).  The answer is encoded by the engine and
// decoded by the manager as the receiver does, then handed to the hook of one group that has
// a cell of every kind: index attributes of every index type (numeric and text), columns read
// as text, 32-bit and 64-bit numbers, and an attribute without source.  Every cell of the rows
// is read; the rows are dropped after each input.
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "snmp_ed.h"
#include "snmpasync.h"
#include "snmpparsinglock.h"
#include "snmpquerymetric.h"
#include "snmpqueryclass.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Built once in LLVMFuzzerInitialize and shared by all inputs, so rows left by one input would
// show up in the next unless cleared.
SNMPQueryClass *group;
const char *const kColumns[] = {"1.3.6.1.4.1.57005.30.1.1", "1.3.6.1.4.1.57005.30.1.2", "1.3.6.1.4.1.57005.30.1.3"};

void addMetric(Metric *metric, const char *name, RAW_METRIC_TYPE type) {
    metric->setPortrexName(name);
    metric->setMetricName(name);
    metric->setRawMetricType(type);
    group->addMetricObject(metric);
}

// Reads past the end give 0, so a short input still yields a complete answer and no caller has to
// test for the end. word() takes the low byte first: 0x34, 0x12 gives 0x1234.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() { return static_cast<uint32_t>(byte()) | static_cast<uint32_t>(byte()) << 8; }
    bool more() const { return at < size; }
};

snmp_container *value(Reader &in, uint8_t type) {
    switch (type) {
    case SNMP_SMI_INTEGER:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_IPADDRESS: {
        const uint32_t v = in.word() | in.word() << 16;
        return snmp_create_value_container(&v, 4, type, 0);
    }
    case SNMP_SMI_COUNTER64: {
        const uint32_t words[2] = {in.word() | in.word() << 16, in.word() | in.word() << 16};
        return snmp_create_value_container(words, 8, type, 0);
    }
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        // The fixed start 1.3 supplies the two leading arcs that BER needs, which it packs into
        // one number (1 * 40 + 3 = 43). Up to seven more follow, each 0 to 65535.
        std::vector<uint32_t> subids = {1, 3};
        for (uint8_t n = in.byte() % 8; n > 0; --n) subids.push_back(in.word());
        snmp_container *c = snmp_create_oid_container_by_int(subids.data(), static_cast<uint32_t>(subids.size()));
        return c;
    }
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE: {
        std::vector<uint8_t> bytes(in.byte() % 24);
        for (auto &b : bytes) b = in.byte();
        return snmp_create_value_container(bytes.data(), static_cast<uint32_t>(bytes.size()), type, 0);
    }
    // NULL and the three exception types carry no value bytes, so nothing is read from the input
    // for them.
    default: return snmp_create_value_container(nullptr, 0, type, 0);
    }
}

// Consumes the input in a fixed order: head, count, then for each binding its column, instance,
// type and value. An empty result means that the encoding failed, and the caller then skips the
// hook.
std::vector<uint8_t> encodeAnswer(Reader &in, int32_t id) {
    static const uint8_t types[] = {SNMP_SMI_INTEGER,   SNMP_SMI_COUNTER32,         SNMP_SMI_GAUGE32,
                                    SNMP_SMI_TIMETICKS, SNMP_SMI_IPADDRESS,         SNMP_SMI_COUNTER64,
                                    SNMP_SMI_OCTET_STRING, SNMP_SMI_OPAQUE,         SNMP_SMI_OBJECT_IDENTIFIER,
                                    SNMP_SMI_NULL,      SNMP_SMI_NOSUCHOBJECT,      SNMP_SMI_NOSUCHINSTANCE,
                                    SNMP_SMI_ENDOFMIBVIEW};
    const uint8_t head = in.byte();
    // The fields are cut from overlapping bits of head. With 0x35 the version is 1, the error
    // status 26 % 7 = 5 and the error index 3 % 4 = 3.
    const int32_t version = head & 1;
    const uint32_t count = in.byte() % 8;
    snmp_request *r = snmp_create_snmp_request(version, count ? count : 1);
    r->pdu_type = SNMP_PDU_RESPONSE;
    r->request_id = id;
    r->error_status = (head >> 1) % 7;
    r->error_index = (head >> 4) % 4;
    // Room is asked for at least one binding, even for a count of 0, and the counter restarts at
    // 0. It grows only when name and value both exist, so a failed pair leaves no gap in varBinds.
    r->varBind_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t column = in.byte();
        // A remainder of 3 picks an OID outside the three columns, so the hook also meets bindings
        // that were not requested: 6 gives kColumns[2], 7 the foreign one.
        std::string oid = column % 4 < 3 ? kColumns[column % 4] : "1.3.6.1.4.1.57005.31";
        for (uint8_t n = in.byte() % 8; n > 0; --n) oid += "." + std::to_string(in.word());
        snmp_container *name = snmp_create_oid_container(oid.c_str());
        snmp_container *v = value(in, types[in.byte() % (sizeof types)]);
        if (!name || !v) {
            snmp_free_container(name);
            snmp_free_container(v);
            continue;
        }
        r->varBinds[r->varBind_count].name = name;
        r->varBinds[r->varBind_count].value = v;
        ++r->varBind_count;
    }
    snmp_message m{};
    m.version = version;
    std::string community = "public";
    m.community = reinterpret_cast<uint8_t *>(community.data());
    m.community_len = static_cast<uint32_t>(community.size());
    m.pdu_type = SNMP_PDU_RESPONSE;
    m.request = r;
    std::vector<uint8_t> work(20000);
    snmp_msg_buffer buf{work.data(), static_cast<uint32_t>(work.size()), nullptr, 0, 0};
    // Only the encoding runs under the parsing lock, which is released before rc is looked at so
    // that both outcomes let go of it.
    SVC1_GetLock(snmpParsingLockGet());
    const int rc = snmp_encode_message(&buf, &m);
    SVC1_ReleaseLock(snmpParsingLockGet());
    snmp_free_snmp_request(r);
    if (rc != 0) return {};
    // The message is copied out because buf refers to work, which dies on return. Its start and
    // length come from buf after the encoding, not from the start of work.
    return std::vector<uint8_t>(buf.data, buf.data + buf.data_len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    group = new SNMPQueryClass("TST", "FUZZ", "fuzz", true);
    const struct {
        const char *type;
        const char *length;
    } indexes[] = {{"IP_ADDRESS", nullptr}, {"INTEGER", nullptr}, {"FIXED_STRING", "3"},
                   {"OID", nullptr},        {"VARIABLE_STRING", nullptr}};
    for (int32_t i = 0; i < 5; ++i) group->addIndexObject(new SNMPIndex(i, indexes[i].type, indexes[i].length));
    for (int32_t i = 0; i < 6; ++i) {  // position 5 lies past the list
        for (RAW_METRIC_TYPE type : {NUMERIC_DATA, STRING_DATA}) {
            auto *metric = new SNMPQueryMetric();
            metric->init(i);
            addMetric(metric, "Index", type);
        }
    }
    for (const char *column : kColumns) {
        for (RAW_METRIC_TYPE type : {STRING_DATA, NUMERIC_DATA, NUMERIC_64BIT_DATA}) {
            auto *metric = new SNMPQueryMetric();
            metric->init(column);
            addMetric(metric, "Column", type);
        }
    }
    addMetric(new Metric(), "NoSource", STRING_DATA);
    // Runs once all attributes are in the group: 6 index positions in 2 types, 3 columns in 3
    // types and one without source, 12 + 9 + 1 = 22.
    group->initVarBinds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int32_t id = 0;
    ++id;
    Reader in{data, size};
    // The low two bits give the number of sub-identifiers in suffix, 0x40 withholds the request
    // from the hook and 0x80 the answer. With 0x42 and then the bytes 5 and 9, each column gets
    // ".5.9" and the hook gets a null request.
    const uint8_t mode = in.byte();
    // The request: the columns, on later passes behind an instance.
    std::string suffix;
    for (uint8_t n = mode % 4; n > 0; --n) suffix += "." + std::to_string(in.byte());
    VarBinds *requested = nullptr;
    for (const char *column : kColumns) {
        const std::string oid = column + suffix;
        if (requested) snmpAddVarBind(&requested, oid.c_str(), nullptr);
        else snmpCreateVarBinds(&requested, 1, oid.c_str(), nullptr);
    }
    SnmpDecodedPDU decoded = nullptr;
    if (!(mode & 0x80)) {
        std::vector<uint8_t> bytes = encodeAnswer(in, id);
        if (bytes.empty()) {
            snmpFreeVarBinds(requested);
            return 0;
        }
        SnmpPDU holder{static_cast<int32_t>(bytes.size()), bytes.data(), nullptr, 0, 0, 0, 0};
        // A null answer is a case of its own: it reaches the hook when 0x80 is set and when the
        // parse fails.
        if (snmpParsePDU(&decoded, &holder, nullptr) != 0) decoded = nullptr;
    }
    group->awaitRequest(id, true);
    snmpPollingGroupResponse(id, (mode & 0x40) ? nullptr : requested, decoded, group);
    group->awaitRequest(id, false);
    size_t seen = 0;
    ListCursor rows = group->getNewResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
        ListCursor cells = row->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
            if (cell->getStringValue()) seen += strlen(cell->getStringValue());
            else seen += static_cast<size_t>(cell->getMetricValue64() & 1);
        }
    }
    // Using the sum keeps the reads above from being optimised away as without effect.
    if (seen == SIZE_MAX) __builtin_trap();
    group->clearNewResultSet();
    if (decoded) snmpFreeDecodedPDU(decoded);
    // Freed here even if the hook was given null in its place: the request stays with this
    // function throughout.
    snmpFreeVarBinds(requested);
    return 0;
}
