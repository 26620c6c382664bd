// SNMP polling groups against a responder of the test's own on 127.0.0.1 that answers each
// GetNextRequest as the test scripts it: error statuses, every SMI type, sparse columns,
// endOfMibView, decreasing OIDs, answers held past the collector's time-out, and bindings
// that are missing, surplus, of the wrong type or outside their columns.
#include "snmpqueryclass.h"

#include "resultinstance.h"
#include "resultmetric.h"
#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmpparsinglock.h"
#include "snmpquerymetric.h"
#include "snmprecord.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace snmpcrafted {

using Oid = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

void craftedSetting(const std::string &name, const std::string &value) {
    static auto *entries = new std::vector<char *>();
    entries->push_back(strdup((name + "=" + value).c_str()));
    SVC1_PutEnv(entries->back());
}

Oid oidOf(const std::string &text) {
    Oid out;
    size_t at = text[0] == '.' ? 1 : 0;
    while (at < text.size()) {
        size_t dot = text.find('.', at);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at, dot - at))));
        at = dot + 1;
    }
    return out;
}

std::string textOf(const Oid &oid) {
    std::string s;
    for (uint32_t x : oid) s += (s.empty() ? "" : ".") + std::to_string(x);
    return s;
}

Oid join(Oid a, const Oid &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Value {
    uint8_t type = SNMP_SMI_NULL;
    Bytes bytes;
};

Value integer(int32_t v, uint8_t type = SNMP_SMI_INTEGER) {
    Value out{type, Bytes(4)};
    memcpy(out.bytes.data(), &v, 4);
    return out;
}
Value text(const std::string &s, uint8_t type = SNMP_SMI_OCTET_STRING) { return {type, Bytes(s.begin(), s.end())}; }
Value counter64(uint32_t high, uint32_t low) {
    Value out{SNMP_SMI_COUNTER64, Bytes(8)};
    const uint32_t words[2] = {high, low};
    memcpy(out.bytes.data(), words, 8);
    return out;
}
Value ipAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {SNMP_SMI_IPADDRESS, Bytes{a, b, c, d}}; }
Value objectId(const std::string &dotted) { return text(dotted, SNMP_SMI_OBJECT_IDENTIFIER); }
Value endOfMibView() { return {SNMP_SMI_ENDOFMIBVIEW, {}}; }

struct Binding {
    Oid oid;
    Value value;
};

struct Answer {
    bool hold = false;  // kept until releaseHeld()
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
    std::vector<Binding> bindings;
};

// The answer a well-behaved agent gives from a table: every requested OID's successor, or
// endOfMibView past the last.
Answer nextOf(const std::map<Oid, Value> &table, const std::vector<Oid> &requested) {
    Answer a;
    for (const Oid &r : requested) {
        auto it = table.upper_bound(r);
        if (it == table.end()) a.bindings.push_back({r, endOfMibView()});
        else a.bindings.push_back({it->first, it->second});
    }
    return a;
}

// A Response message of the answer, encoded by the engine.
Bytes encodeCrafted(int32_t version, int32_t id, const Answer &a) {
    snmp_request *r = snmp_create_snmp_request(version, static_cast<uint32_t>(a.bindings.size()));
    r->pdu_type = SNMP_PDU_RESPONSE;
    r->request_id = id;
    r->error_status = a.errorStatus;
    r->error_index = a.errorIndex;
    r->varBind_count = static_cast<uint32_t>(a.bindings.size());
    for (size_t i = 0; i < a.bindings.size(); ++i) {
        const Binding &bind = a.bindings[i];
        r->varBinds[i].name = snmp_create_oid_container(textOf(bind.oid).c_str());
        if (bind.value.type == SNMP_SMI_OBJECT_IDENTIFIER) {
            r->varBinds[i].value =
                snmp_create_oid_container(std::string(bind.value.bytes.begin(), bind.value.bytes.end()).c_str());
            r->varBinds[i].value->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
        } else {
            r->varBinds[i].value =
                snmp_create_value_container(bind.value.bytes.data(), static_cast<uint32_t>(bind.value.bytes.size()),
                                            bind.value.type, 0);
        }
    }
    snmp_message m{};
    m.version = version;
    std::string community = "public";
    m.community = reinterpret_cast<uint8_t *>(community.data());
    m.community_len = static_cast<uint32_t>(community.size());
    m.pdu_type = SNMP_PDU_RESPONSE;
    m.request = r;
    std::vector<uint8_t> work(10000);
    snmp_msg_buffer buf{work.data(), static_cast<uint32_t>(work.size()), nullptr, 0, 0};
    SVC1_GetLock(snmpParsingLockGet());
    const int rc = snmp_encode_message(&buf, &m);
    SVC1_ReleaseLock(snmpParsingLockGet());
    snmp_free_snmp_request(r);
    if (rc != 0) return {};
    return Bytes(buf.data, buf.data + buf.data_len);
}

// One UDP socket on 127.0.0.1; every GetNextRequest is handed to the script (which holds
// copies of what it uses: it runs on the responder's thread) with the number
// of the request in the test (from 0) and its OIDs.
class CraftedResponder {
public:
    using Script = std::function<Answer(int number, const std::vector<Oid> &requested)>;

    CraftedResponder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CraftedResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

    void script(Script s) {
        std::lock_guard<std::mutex> l(lock_);
        script_ = std::move(s);
        number_ = 0;
        requests_.clear();
        held_.clear();
    }
    // The OIDs of every request since the script was set.
    std::vector<std::vector<Oid>> requests() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }
    size_t heldCount() {
        std::lock_guard<std::mutex> l(lock_);
        return held_.size();
    }
    // Sends the held answers; their number.
    size_t releaseHeld() {
        std::lock_guard<std::mutex> l(lock_);
        for (auto &[bytes, to] : held_)
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        const size_t n = held_.size();
        held_.clear();
        return n;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            Bytes b(65536);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            b.resize(static_cast<size_t>(n));
            answer(b, from);
        }
    }

    void answer(const Bytes &b, const sockaddr_in &from) {
        SnmpPDU holder{static_cast<int32_t>(b.size()), const_cast<uint8_t *>(b.data()), nullptr, 0, 0, 0, 0};
        SnmpDecodedPDU d = nullptr;
        if (snmpParsePDU(&d, &holder, nullptr) != 0) return;
        int32_t id = 0, count = 0;
        snmpGetRequestId(d, &id);
        snmpGetNumberOfVarBinds(d, &count);
        std::vector<Oid> requested;
        for (int32_t i = 0; i < count; ++i) {
            VarBind vb{};
            char *oid = nullptr;
            if (snmpGetVarBind(d, i, &vb) == 0 && snmpGetOID(&vb, &oid) == 0) {
                requested.push_back(oidOf(oid));
                snmpFreeOID(oid);
            }
        }
        // The message's version: the first INTEGER of the sequence.
        const size_t lengthBytes = b.size() > 1 && (b[1] & 0x80) ? (b[1] & 0x7f) : 0;
        const int32_t version = b.size() > 4 + lengthBytes ? b[4 + lengthBytes] : 1;
        snmpFreeDecodedPDU(d);
        std::lock_guard<std::mutex> l(lock_);
        if (!script_) return;
        requests_.push_back(requested);
        const Answer a = script_(number_++, requested);
        Bytes out = encodeCrafted(version, id, a);
        if (a.hold) held_.emplace_back(std::move(out), from);
        else sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    Script script_;
    int number_ = 0;
    std::vector<std::vector<Oid>> requests_;
    std::vector<std::pair<Bytes, sockaddr_in>> held_;
};

struct CraftedColumn {
    const char *name;
    const char *oid;  // none: an index attribute
    int32_t index;
    RAW_METRIC_TYPE type;
};

// A group of the given columns and index types, its hook calls forwarded while it lives.
struct CraftedGroup {
    std::unique_ptr<SNMPQueryClass> group;
    CraftedGroup(const std::vector<CraftedColumn> &columns, const std::vector<const char *> &indexTypes,
                 bool table = true) {
        group = std::make_unique<SNMPQueryClass>("TST", "CRAFTED", "crafted", table);
        for (const auto &c : columns) {
            auto *metric = new SNMPQueryMetric();
            metric->setPortrexName(c.name);
            metric->setMetricName(c.name);
            metric->setRawMetricType(c.type);
            if (c.oid) metric->init(c.oid);
            else metric->init(c.index);
            group->addMetricObject(metric);
        }
        int32_t position = 0;
        for (const char *type : indexTypes) group->addIndexObject(new SNMPIndex(position++, type, nullptr));
        snmprecord::forward_to_group(group.get(), true);
    }
    ~CraftedGroup() { snmprecord::forward_to_group(group.get(), false); }

    // One cycle: the error code.
    int collect() {
        group->internalCollectData(nullptr);
        return group->getPerfErrorCode();
    }
    // Every row of the new result set as "cell|cell|...".
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        ListCursor cursor = group->getNewResultInstanceListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
            std::string line;
            ListCursor cells = row->getResultMetricList();
            for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
                auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
                if (!line.empty()) line += "|";
                if (cell->getStringValue()) line += cell->getStringValue();
                else line += std::to_string(cell->getMetricValue64());
            }
            out.push_back(line);
        }
        return out;
    }
};

const Oid kColumnA = oidOf("1.3.6.1.4.1.57005.20.1.1");
const Oid kColumnB = oidOf("1.3.6.1.4.1.57005.20.1.2");
const Oid kColumnC = oidOf("1.3.6.1.4.1.57005.20.1.3");

// Rows 1 to 3 of columns A (INTEGER 10*row) and B ("b<row>").
std::map<Oid, Value> craftedTable() {
    std::map<Oid, Value> t;
    for (uint32_t row = 1; row <= 3; ++row) {
        t[join(kColumnA, {row})] = integer(static_cast<int32_t>(10 * row));
        t[join(kColumnB, {row})] = text("b" + std::to_string(row));
    }
    return t;
}

const std::vector<CraftedColumn> kIndexAB = {{"Index", nullptr, 0, NUMERIC_DATA},
                                              {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA},
                                              {"B", "1.3.6.1.4.1.57005.20.1.2", -1, STRING_DATA}};

class SnmpCraftedResponder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        craftedSetting("VEV_SNMP_RESPONSE_TIMEOUT", "1");
        craftedSetting("VEV_SNMP_MAX_RETRIES", "1");
        responder = new CraftedResponder();
    }
    static void TearDownTestSuite() {
        delete responder;
        responder = nullptr;
    }
    void SetUp() override { target("snmpV2"); }
    void TearDown() override { craftedSetting("VEV_SNMP_ALLOW_DECREASING_OIDS", "NO"); }
    static void target(const char *version) {
        craftedSetting("SNMP_HOST", "127.0.0.1");
        craftedSetting("SNMP_PORT", std::to_string(responder->port()));
        craftedSetting("SNMP_VERSION", version);
        craftedSetting("SNMP_COMMUNITY", "public");
    }
    static CraftedResponder *responder;
};
CraftedResponder *SnmpCraftedResponder::responder = nullptr;

// An error status in the answer to the third request (after two rows), or to the first.
TEST_F(SnmpCraftedResponder, ErrorStatusesEndTheWalkWithTheirCodes) {
    const struct {
        const char *name;
        const char *version;
        int32_t status;
        int at;
        int expected;
        size_t rows;
    } cases[] = {
        {"tooBig first", "snmpV2", 1, 0, RESPONSE_TOO_BIG, 0},
        {"tooBig after rows", "snmpV2", 1, 2, RESPONSE_TOO_BIG, 2},
        {"genErr after rows", "snmpV2", 5, 2, GENERAL_RESPONSE_ERROR, 2},
        {"badValue after rows", "snmpV2", 3, 2, OBJECT_ACTIVE, 2},
        {"badValue first", "snmpV2", 3, 0, NO_INSTANCES_RETURNED, 0},
        {"v1 noSuchName after rows", "snmpV1", 2, 2, OBJECT_ACTIVE, 2},
        {"v1 noSuchName first", "snmpV1", 2, 0, NO_INSTANCES_RETURNED, 0},
    };
    const auto table = craftedTable();
    for (const auto &c : cases) {
        target(c.version);
        responder->script([=](int number, const std::vector<Oid> &requested) {
            if (number != c.at) return nextOf(table, requested);
            Answer a;
            a.errorStatus = c.status;
            a.errorIndex = 1;
            for (const Oid &r : requested) a.bindings.push_back({r, Value{}});
            return a;
        });
        CraftedGroup g(kIndexAB, {"INTEGER"});
        EXPECT_EQ(g.collect(), c.expected) << c.name;
        std::vector<std::string> expected = {"1|10|b1", "2|20|b2"};
        expected.resize(c.rows);
        EXPECT_EQ(g.rows(), expected) << c.name;
        EXPECT_EQ(responder->requests().size(), static_cast<size_t>(c.at + 1)) << c.name;
    }
}

// One row of every SMI type, each column read by a text and by a numeric attribute.
TEST_F(SnmpCraftedResponder, CellsOfEverySmiType) {
    const Oid base = oidOf("1.3.6.1.4.1.57005.21.1");
    const std::vector<std::pair<Value, std::pair<std::string, std::string>>> types = {
        {integer(-5), {"-5", "-5"}},
        {integer(static_cast<int32_t>(4000000000u), SNMP_SMI_COUNTER32), {"4000000000", "4000000000"}},
        {integer(123456, SNMP_SMI_GAUGE32), {"123456", "123456"}},
        {integer(360000, SNMP_SMI_TIMETICKS), {snmp_timeTicks_to_string(360000), "360000"}},
        {counter64(1, 5), {"4294967301", "4294967301"}},
        {ipAddress(10, 1, 2, 3), {"10.1.2.3", "0"}},
        {text("abc"), {"abc", "0"}},
        {text(std::string("\x01\xff", 2)), {"0x01ff", "0"}},
        {objectId("1.3.6.1.4.1.9"), {"1.3.6.1.4.1.9", "0"}},
        {text(std::string("\xde\xad", 2), SNMP_SMI_OPAQUE), {"0xdead", "0"}},
        // The obsolete types: UInteger32 an unsigned number, BIT STRING and NsapAddress octets.
        {integer(static_cast<int32_t>(4000000000u), SNMP_SMI_UINTEGER32), {"4000000000", "4000000000"}},
        {integer(7, SNMP_SMI_UINTEGER32), {"7", "7"}},
        {text(std::string("\x00\xa5", 2), SNMP_SMI_BIT_STRING), {"0x00a5", "0"}},
        {text(std::string("\x47\x00\x05\x80", 4), SNMP_SMI_NSAPADDRESS), {"0x47000580", "0"}},
    };
    std::map<Oid, Value> table;
    std::vector<std::string> oids;
    for (size_t i = 0; i < types.size(); ++i) {
        const Oid column = join(base, {static_cast<uint32_t>(i + 1)});
        table[join(column, {1})] = types[i].first;
        oids.push_back(textOf(column));
    }
    std::vector<CraftedColumn> columns;
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("T" + std::to_string(i));
    for (size_t i = 0; i < types.size(); ++i) {
        columns.push_back({names[i].c_str(), oids[i].c_str(), -1, STRING_DATA});
        columns.push_back({names[i].c_str(), oids[i].c_str(), -1, NUMERIC_DATA});
        columns.push_back({names[i].c_str(), oids[i].c_str(), -1, NUMERIC_64BIT_DATA});
    }
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
    CraftedGroup g(columns, {});
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    const auto rows = g.rows();
    ASSERT_EQ(rows.size(), 1u);
    std::string expected;
    // A 64-bit attribute holds the same number as a 32-bit one.
    for (const auto &t : types)
        expected += (expected.empty() ? "" : "|") + t.second.first + "|" + t.second.second + "|" + t.second.second;
    EXPECT_EQ(rows[0], expected);
}

// Column B lacks row 2 and ends before A; the table's last column C ends in endOfMibView:
// B's missing and later rows get default cells, and every request asks all columns after
// the lead binding's instance.
TEST_F(SnmpCraftedResponder, SparseColumnsAndEndOfMibView) {
    std::map<Oid, Value> table;
    for (uint32_t row = 1; row <= 4; ++row) table[join(kColumnA, {row})] = integer(static_cast<int32_t>(row));
    table[join(kColumnB, {1})] = text("b1");
    table[join(kColumnB, {3})] = text("b3");
    for (uint32_t row = 1; row <= 4; ++row) table[join(kColumnC, {row})] = text("c" + std::to_string(row));
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
    CraftedGroup g({{"Index", nullptr, 0, NUMERIC_DATA},
                    {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA},
                    {"B", "1.3.6.1.4.1.57005.20.1.2", -1, STRING_DATA},
                    {"C", "1.3.6.1.4.1.57005.20.1.3", -1, STRING_DATA}},
                   {"INTEGER"});
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), (std::vector<std::string>{"1|1|b1|c1", "2|2||c2", "3|3|b3|c3", "4|4||c4"}));
    const auto requests = responder->requests();
    ASSERT_EQ(requests.size(), 5u);
    for (uint32_t pass = 1; pass < 5; ++pass)
        EXPECT_EQ(requests[pass], (std::vector<Oid>{join(kColumnA, {pass}), join(kColumnB, {pass}),
                                                     join(kColumnC, {pass})}))
            << pass;

    // endOfMibView in every binding of the first answer: no rows.
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf({}, requested); });
    EXPECT_EQ(g.collect(), NO_INSTANCES_RETURNED);
    EXPECT_TRUE(g.rows().empty());
}

// A 64-bit attribute whose column skips a row gets a 64-bit 0 there, the kind its column takes
// (a 32-bit cell would be refused with an error trace in every such row).
TEST_F(SnmpCraftedResponder, AMissingSixtyFourBitCellIsASixtyFourBitZero) {
    std::map<Oid, Value> table;
    for (uint32_t row = 1; row <= 3; ++row) table[join(kColumnA, {row})] = integer(static_cast<int32_t>(row));
    table[join(kColumnB, {1})] = counter64(0, 5);
    table[join(kColumnB, {3})] = counter64(0, 7);
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
    CraftedGroup g({{"Index", nullptr, 0, NUMERIC_DATA},
                    {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA},
                    {"B", "1.3.6.1.4.1.57005.20.1.2", -1, NUMERIC_64BIT_DATA}},
                   {"INTEGER"});
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), (std::vector<std::string>{"1|1|5", "2|2|0", "3|3|7"}));
    ListCursor rows = g.group->getNewResultInstanceListCursor();
    int seen = 0;
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext(), ++seen) {
        ListCursor cells = static_cast<ResultInstance *>(rows.getCurrentElement())->getResultMetricList();
        const ResultMetric *b = nullptr;
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext())
            b = static_cast<ResultMetric *>(cells.getCurrentElement());
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->getValueKind(), RESULT_METRIC_INT32) << "row " << seen + 1;
    }
    EXPECT_EQ(seen, 3);
}

// Settings the group cannot use: a port above 65535 (which would wrap to another port) and,
// at authPriv, a privacy protocol the engine lacks. Code 1 at once, and nothing is sent.
TEST_F(SnmpCraftedResponder, UnusablePortAndPrivacyProtocolAreConfigurationErrors) {
    const auto table = craftedTable();
    const struct {
        const char *name;
        std::vector<std::pair<const char *, std::string>> settings;
    } cases[] = {
        {"port 81697", {{"SNMP_PORT", std::to_string(65536 + responder->port())}}},
        {"port 65536", {{"SNMP_PORT", "65536"}}},
        {"AES", {{"SNMP_VERSION", "snmpV3"}, {"SNMP_USER_NAME", "md5des"}, {"SNMP_AUTH_PASSWORD", "authpass1"},
                 {"SNMP_PRIV_PASSWORD", "privpass1"}, {"SNMP_SECURITY_LEVEL", "authPriv"},
                 {"SNMP_AUTH_PROTOCOL", "MD5"}, {"SNMP_PRIV_PROTOCOL", "AES"}}},
    };
    for (const auto &c : cases) {
        target("snmpV2");
        for (const auto &[name, value] : c.settings) craftedSetting(name, value);
        responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
        CraftedGroup g(kIndexAB, {"INTEGER"});
        EXPECT_EQ(g.collect(), GENERIC_ERROR) << c.name;
        EXPECT_TRUE(g.rows().empty()) << c.name;
        EXPECT_TRUE(responder->requests().empty()) << c.name;
    }
    craftedSetting("SNMP_PRIV_PROTOCOL", "DES");
    target("snmpV2");
    CraftedGroup g(kIndexAB, {"INTEGER"});
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE) << "the group's own port";
}

// A device that answers rows 1, 5, 3 in that order: the walk ends at the decreasing OID, and
// with decreasing OIDs allowed takes row 3 too and ends past the column.
TEST_F(SnmpCraftedResponder, DecreasingOids) {
    const std::map<uint32_t, uint32_t> order = {{0, 1}, {1, 5}, {5, 3}};
    const auto script = [=](int, const std::vector<Oid> &requested) {
        Answer a;
        for (const Oid &r : requested) {
            const Oid &column = r.size() > kColumnA.size() ? Oid(r.begin(), r.begin() + kColumnA.size()) : r;
            const uint32_t instance = r.size() > kColumnA.size() ? r.back() : 0;
            auto it = order.find(instance);
            if (it == order.end()) a.bindings.push_back({oidOf("1.3.6.1.4.1.57005.99"), integer(0)});
            else a.bindings.push_back({join(column, {it->second}), integer(static_cast<int32_t>(it->second * 10))});
        }
        return a;
    };
    for (const char *allow : {"NO", "Yes"}) {
        craftedSetting("VEV_SNMP_ALLOW_DECREASING_OIDS", allow);
        responder->script(script);
        CraftedGroup g({{"Index", nullptr, 0, NUMERIC_DATA}, {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA}},
                       {"INTEGER"});
        EXPECT_EQ(g.collect(), OBJECT_ACTIVE) << allow;
        std::vector<std::string> expected = {"1|10", "5|50"};
        if (allow[0] == 'Y') expected.push_back("3|30");
        EXPECT_EQ(g.rows(), expected) << allow;
    }
}

// A device whose instances go 3, 2, 1, 3, 2, 1 ... for ever: with decreasing OIDs allowed the
// walk goes on up to its bound of rows and ends there with them.  A hundred thousand round
// trips: the plain build only (the sanitizer builds do not list it).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(SnmpCraftedResponder, DecreasingOidsAllowedEndAtTheWalksBound) {
    const auto script = [=](int number, const std::vector<Oid> &requested) {
        Answer a;
        const uint32_t instance = 3 - static_cast<uint32_t>(number % 3);
        for (const Oid &r : requested) {
            const Oid column = r.size() > kColumnA.size() ? Oid(r.begin(), r.begin() + kColumnA.size()) : r;
            a.bindings.push_back({join(column, {instance}), integer(static_cast<int32_t>(instance))});
        }
        return a;
    };
    craftedSetting("VEV_SNMP_ALLOW_DECREASING_OIDS", "Y");
    responder->script(script);
    CraftedGroup g({{"Index", nullptr, 0, NUMERIC_DATA}, {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA}},
                   {"INTEGER"});
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    const auto rows = g.rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(SNMP_WALK_ROW_CAP));
    EXPECT_EQ(rows.front(), "3|3");
    EXPECT_EQ(rows.back(), "3|3"); // 100,000 = 3 * 33,333 + 1
    EXPECT_EQ(responder->requests().size(), static_cast<size_t>(SNMP_WALK_ROW_CAP));
}
#endif

// The third request is never answered in time: the cycle keeps its two rows with code 13.
// The held answers sent afterwards add no row to the next cycle.
TEST_F(SnmpCraftedResponder, TimeOutKeepsRowsAndLateAnswersAddNothing) {
    const auto table = craftedTable();
    responder->script([=](int number, const std::vector<Oid> &requested) {
        Answer a = nextOf(table, requested);
        a.hold = number >= 2;
        return a;
    });
    CraftedGroup g(kIndexAB, {"INTEGER"});
    EXPECT_EQ(g.collect(), NO_RESPONSE_RECEIVED);
    EXPECT_EQ(g.rows(), (std::vector<std::string>{"1|10|b1", "2|20|b2"}));
    // The late answers reach the manager before any answer of the next cycle.
    EXPECT_GE(responder->releaseHeld(), 1u);
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), (std::vector<std::string>{"1|10|b1", "2|20|b2", "3|30|b3"}));
}

// Two run-time updates (resets) while the walk waits for an answer: the walk ends with every
// row on the session it began with, and the next cycle polls on a new one.
TEST_F(SnmpCraftedResponder, TwoResetsDuringOneWalk) {
    const auto table = craftedTable();
    responder->script([=](int number, const std::vector<Oid> &requested) {
        Answer a = nextOf(table, requested);
        a.hold = number == 2;
        return a;
    });
    CraftedGroup g(kIndexAB, {"INTEGER"});
    int code = -1;
    std::thread collector([&] { code = g.collect(); });
    for (int i = 0; i < 2000 && responder->heldCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(responder->heldCount(), 1u);
    g.group->reset();
    g.group->reset();
    responder->releaseHeld();
    collector.join();
    const std::vector<std::string> all = {"1|10|b1", "2|20|b2", "3|30|b3"};
    EXPECT_EQ(code, OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), all);
    responder->script([=](int, const std::vector<Oid> &requested) { return nextOf(table, requested); });
    EXPECT_EQ(g.collect(), OBJECT_ACTIVE);
    EXPECT_EQ(g.rows(), all);
}

// The hook for the request a collector waits for, racing the collector's end of each wait
// (under ThreadSanitizer): a row lands only while the request is awaited, never after.
TEST(SnmpCraftedHook, LateHookCallsRaceTheEndOfTheWait) {
    craftedSetting("SNMP_HOST", "127.0.0.1");
    CraftedGroup g(kIndexAB, {"INTEGER"});
    ASSERT_EQ(g.group->initVarBinds(), 0);
    const int32_t id = 424242;
    Answer a;
    a.bindings = {{join(kColumnA, {1}), integer(10)}, {join(kColumnB, {1}), text("b1")}};
    Bytes bytes = encodeCrafted(1, id, a);
    SnmpPDU holder{static_cast<int32_t>(bytes.size()), bytes.data(), nullptr, 0, 0, 0, 0};
    SnmpDecodedPDU decoded = nullptr;
    ASSERT_EQ(snmpParsePDU(&decoded, &holder, nullptr), 0);
    VarBinds *requested = nullptr;
    snmpCreateVarBinds(&requested, 1, "1.3.6.1.4.1.57005.20.1.1", nullptr);
    snmpAddVarBind(&requested, "1.3.6.1.4.1.57005.20.1.2", nullptr);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        while (!done) snmpPollingGroupResponse(id, requested, decoded, g.group.get());
    });
    for (int round = 0; round < 200; ++round) {
        g.group->clearNewResultSet();
        g.group->awaitRequest(id, true);
        std::this_thread::yield();
        g.group->awaitRequest(id, false);
        const size_t after = g.rows().size();
        std::this_thread::yield();
        EXPECT_EQ(g.rows().size(), after) << "a row came after the wait ended";
    }
    done = true;
    receiver.join();
    snmpFreeDecodedPDU(decoded);
    snmpFreeVarBinds(requested);
}

// Answers whose bindings do not fit the request: each gives one row (then the table ends).
TEST_F(SnmpCraftedResponder, BindingsThatDoNotFitTheRequest) {
    const Oid a1 = join(kColumnA, {1}), b1 = join(kColumnB, {1});
    const struct {
        const char *name;
        std::vector<const char *> indexTypes;
        std::vector<Binding> bindings;
        std::string expected;
    } cases[] = {
        {"fewer bindings", {"INTEGER"}, {{a1, integer(10)}}, "1|10|"},
        {"more bindings", {"INTEGER"}, {{a1, integer(10)}, {b1, text("b1")}, {b1, text("extra")}}, "1|10|b1"},
        {"wrong types", {"INTEGER"}, {{a1, text("ten")}, {b1, integer(7)}}, "1|0|7"},
        {"null values", {"INTEGER"}, {{a1, Value{}}, {b1, Value{}}}, "1|0|No value"},
        {"first outside its column", {"INTEGER"}, {{kColumnC, integer(1)}, {b1, text("b1")}}, "1|0|b1"},
        {"string index above 255", {"VARIABLE_STRING"},
         {{join(kColumnA, {3, 353, 354, 355}), integer(1)}, {join(kColumnB, {3, 353, 354, 355}), text("x")}},
         "abc|1|x"},
        {"IP index above 255", {"IP_ADDRESS"},
         {{join(kColumnA, {1000, 2000, 3000, 4000}), integer(1)}, {join(kColumnB, {1000, 2000, 3000, 4000}), text("y")}},
         "1000.2000.3000.4000|1|y"},
        {"IP index too short", {"IP_ADDRESS"}, {{join(kColumnA, {10, 1}), integer(2)}, {join(kColumnB, {10, 1}), text("z")}},
         "10.1..|2|z"},
    };
    for (const auto &c : cases) {
        responder->script([=](int number, const std::vector<Oid> &requested) {
            if (number > 0) return nextOf({}, requested);
            Answer a;
            a.bindings = c.bindings;
            return a;
        });
        CraftedGroup g({{"Index", nullptr, 0, strcmp(c.indexTypes[0], "INTEGER") == 0 ? NUMERIC_DATA : STRING_DATA},
                        {"A", "1.3.6.1.4.1.57005.20.1.1", -1, NUMERIC_DATA},
                        {"B", "1.3.6.1.4.1.57005.20.1.2", -1, STRING_DATA}},
                       c.indexTypes);
        g.collect();
        EXPECT_EQ(g.rows(), std::vector<std::string>{c.expected}) << c.name;
    }
}

} // namespace snmpcrafted
