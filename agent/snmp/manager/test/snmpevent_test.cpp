// Trap groups in process: match tokens, SMI type names, cells per SMI and raw type, the
// bindings text, the SNMPv2 generic mapping, rows from notifications and the trap file, the
// listener's SNMPv3 user beside the manager's, and resets during deliveries.
#include "snmpeventqueryclass.h"

#include "resultinstance.h"
#include "resultmetric.h"
#include "scratch_dir.h"
#include "snmp_print.h"
#include "snmp_usm.h"
#include "snmpquerymetric.h"
#include "snmptrapcnfg.h"
#include "configmap.h"
#include "metadata.h"
#include "startup.h"
#include "subnodemanager.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace snmpeventtest {
namespace {

// Bindings built from (OID, SMI type, value bytes) and freed with the object.
class EventBindings {
public:
    EventBindings() = default;
    // Copying is off because the destructor frees the containers behind each binding, and a copied
    // list would free the same pointers again.
    EventBindings(const EventBindings &) = delete;
    EventBindings &operator=(const EventBindings &) = delete;
    ~EventBindings() {
        for (snmp_varBind &b : list_) {
            snmp_free_container(b.name);
            snmp_free_container(b.value);
        }
    }
    // Builds both containers, records a failure for a null one, and appends the pair either way,
    // so binding numbers keep matching the order of the calls. Returning the object lets calls be
    // chained. EXPECT is used because the fatal ASSERT macros need a function returning void.
    EventBindings &add(const char *oid, uint8_t type, const void *bytes, uint32_t length) {
        snmp_varBind b{};
        b.name = snmp_create_oid_container(oid);
        b.value = snmp_create_value_container(bytes, length, type, 0);
        EXPECT_NE(b.name, nullptr) << oid;
        EXPECT_NE(b.value, nullptr) << oid << " type " << int(type);
        list_.push_back(b);
        return *this;
    }
    EventBindings &integer(const char *oid, int32_t v) { return add(oid, SNMP_SMI_INTEGER, &v, 4); }
    EventBindings &unsigned32(const char *oid, uint8_t type, uint32_t v) { return add(oid, type, &v, 4); }
    EventBindings &text(const char *oid, const char *s) {
        return add(oid, SNMP_SMI_OCTET_STRING, s, static_cast<uint32_t>(strlen(s)));
    }
    EventBindings &oid(const char *oid, const char *value) {
        return add(oid, SNMP_SMI_OBJECT_IDENTIFIER, value, static_cast<uint32_t>(strlen(value)));
    }
    // This pointer, like a reference from operator[], holds only until the next add, since the
    // vector may move its elements when it grows.
    const snmp_varBind *data() const { return list_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(list_.size()); }
    const snmp_varBind &operator[](size_t i) const { return list_[i]; }

private:
    std::vector<snmp_varBind> list_;
};

std::string eventCellText(const ResultMetric *cell) {
    if (!cell) return "<none>";
    if (cell->getStringValue()) return cell->getStringValue();
    return std::to_string(cell->getMetricValue64());
}

// Takes over a malloc'ed text: copies it and frees it, so callers can compare results inline
// without leaking. A null pointer becomes "<null>", which keeps it apart from an empty text.
std::string eventTake(char *text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

SNMPQueryMetric *eventAttribute(const char *name, const char *oid, RAW_METRIC_TYPE type) {
    auto *metric = new SNMPQueryMetric();
    metric->setPortrexName(name);
    metric->setMetricName(name);
    metric->setRawMetricType(type);
    metric->init(oid);
    return metric;
}

// A trap group of its own (no listener is started), its attributes named after their OIDs.
std::unique_ptr<SNMPEventQueryClass> eventGroup(const std::vector<std::pair<const char *, RAW_METRIC_TYPE>> &oids) {
    SNMPEventQueryClass::initialized.store(true);
    auto group = std::make_unique<SNMPEventQueryClass>("TST", "TRAPS", "*", false);
    // Attributes are added in list order, and the cells of a row come out in that same order, so
    // tests can address a cell by its position in this list.
    for (const auto &[oid, type] : oids) group->addMetricObject(eventAttribute(oid, oid, type));
    return group;
}

std::vector<std::string> eventRowCells(ResultInstance *row) {
    std::vector<std::string> out;
    ListCursor cells = row->getResultMetricList();
    for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext())
        out.push_back(eventCellText(static_cast<ResultMetric *>(cells.getCurrentElement())));
    return out;
}

std::string eventTempFile(const std::string &name, const std::string &content) {
    const std::string path = testsupport::processScratchDir("/tmp/snmpevent_") + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned and a loader can open it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Two definitions for enterprise 57005.7, both generic 6: specific 1 with a description between
// SDESC and EDESC, and specific 2 without one. The first line gives the enterprise its name. The
// reload test swaps "diskFull" for another name of the same length to make a second file.
const char kEventTrapFile[] = "example {1.3.6.1.4.1.57005.7}\n"
                              "diskFull {1.3.6.1.4.1.57005.7} 6 1 A 5 1 \"Threshold Events\"\n"
                              "SDESC\nThe disk is full.\nEDESC\n"
                              "quiet {1.3.6.1.4.1.57005.7} 6 2 A 2 1 \"Threshold Events\"\n";

// A configuration map of the test's own with subnodes of type DB and their SNMP_HOST (none
// for an empty host), the former map put back at the end.
class EventSubnodeConfig {
public:
    // The former map is saved in the initialiser list, before the body puts a new one into the
    // global. addSection returns the index under which the section's SNMP_HOST is then stored; an
    // empty host leaves the property unset, which is the case of a subnode without an address.
    explicit EventSubnodeConfig(std::initializer_list<std::pair<const char *, const char *>> hosts) : saved_(configMap) {
        configMap = new ConfigMapAgent();
        configMap->initializeLocalMap();
        configMap->setEnvProperty("ZRB_PRODUCT_CODE", "K07", true, false);
        for (const auto &[key, host] : hosts) {
            const int index = configMap->addSection("DB", key);
            EXPECT_GT(index, 0) << key;
            if (*host) configMap->setSubnodeProperty("DB", index, "SNMP_HOST", host, false);
        }
    }
    ~EventSubnodeConfig() {
        delete configMap;
        configMap = saved_;
    }
    EventSubnodeConfig(const EventSubnodeConfig &) = delete;
    EventSubnodeConfig &operator=(const EventSubnodeConfig &) = delete;

private:
    ConfigMapAgent *saved_;
};

// A process-wide query-class list of the test's own, restored (and its groups deleted) at the end.
class EventGroupList {
public:
    EventGroupList() : saved_(queryClassList) { queryClassList = new VYClientClassList(); }
    // Collects the groups before removing them, since removing entries under a running cursor
    // could break the walk. Each group is detached from its metadata and deleted here; the
    // metadata itself belongs to metas_, which is destroyed after this body, so no group outlives
    // what it pointed to.
    ~EventGroupList() {
        ListCursor cursor = queryClassList->getClassListCursor();
        std::vector<VYClientClass *> groups;
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
            groups.push_back(static_cast<VYClientClass *>(cursor.getCurrentElement()));
        for (VYClientClass *g : groups) {
            queryClassList->removeClientClass(g);
            g->setAttributeGroupMeta(nullptr);
            delete g;
        }
        delete queryClassList;
        queryClassList = saved_;
    }
    EventGroupList(const EventGroupList &) = delete;
    EventGroupList &operator=(const EventGroupList &) = delete;
    // A trap group in the list, with metadata (of subnode type DB when subnodeType is set).
    SNMPEventQueryClass *add(const char *name, const char *tokens, bool match, bool subnodeType) {
        SNMPEventQueryClass::initialized.store(true);
        // The list's destructor deletes the group, so the returned pointer is borrowed and ends
        // with this object. Group and metadata are linked both ways before the group enters the
        // list, so a lookup finds it complete.
        auto *group = new SNMPEventQueryClass("TST", name, tokens, match);
        metas_.push_back(std::make_unique<AttributeGroupMeta>("TST", name));
        if (subnodeType) metas_.back()->setSubnodeType(strdup("DB"));
        metas_.back()->setQuery(group);
        group->setAttributeGroupMeta(metas_.back().get());
        group->addMetricObject(eventAttribute("specific", "specific", NUMERIC_DATA));
        queryClassList->addClientClass(group);
        return group;
    }

private:
    VYClientClassList *saved_;
    std::vector<std::unique_ptr<AttributeGroupMeta>> metas_;
};

} // namespace

TEST(SnmpEventMatch, TokensMatchTheSixCandidateTexts) {
    // With G, E and S for generic, enterprise and specific, the six texts are *, G, E, G-E, E-S
    // and G-E-S. A token must equal one of them as a whole: for 6/12 the token E-1 fails although
    // E-12 begins with it, and a shortened enterprise fails too. The list matches when one of its
    // comma-separated tokens does.
    const char *e = "1.3.6.1.4.1.57005.7";
    struct Case {
        int32_t generic, specific;
        const char *tokens;
        bool match;
    } cases[] = {
        {0, 0, "*", true},
        {0, 0, "1.3.6.1.4.1.57005.7", true},
        {0, 0, "1.3.6.1.4.1.57005.7-0", true},
        {0, 0, "0-1.3.6.1.4.1.57005.7-0", true},
        {0, 0, "0", true},
        {0, 0, "0-1.3.6.1.4.1.57005.7", true},
        {6, 12, "6-1.3.6.1.4.1.57005.7-12", true},
        {6, 12, "1.3.6.1.4.1.57005.7-12", true},
        {6, 12, "6", true},
        {6, 12, "6-1.3.6.1.4.1.57005.7", true},
        {6, 12, "1.3.6.1.4.1.57005.7-1", false},
        {6, 12, "1.3.6.1.4.1.57005", false},
        {0, 0, "6-E-12, 0", false},  // a token with a leading blank never matches
        {0, 0, "6-E-12,,0", true},   // empty pieces are skipped
        {0, 0, ",", false},
        {0, 0, "", false},
        {6, -1, "1.3.6.1.4.1.57005.7--1", true},
        {6, 12, "x,1.3.6.1.4.1.57005.7-12", true},
        {6, 12, "1.3.6.1.4.1.57005.7-12 ", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matchEventClassOID(e, c.generic, c.specific, c.tokens), c.match)
            << c.tokens << " for " << c.generic << "/" << c.specific;
    // A null token list matches nothing. An empty enterprise still takes part in the joined texts:
    // generic 2 with "" gives "2-", which the token equals.
    EXPECT_FALSE(matchEventClassOID(e, 0, 0, nullptr));
    EXPECT_TRUE(matchEventClassOID("", 2, 0, "2-"));
}

TEST(SnmpEventTypes, TagNamesByClassAndNumber) {
    struct Case {
        uint8_t tag;
        const char *name;
    } cases[] = {
        {0x00, "None/Unknown"}, {0x02, "INTEGER"}, {0x04, "OCTET_STRING"}, {0x05, "NULL"},
        {0x06, "OBJECT_IDENTIFIER"}, {0x07, "*** no SNMP SMI type ***"}, {0x1f, "*** no SNMP SMI type ***"},
        {0x40, "IpAddress"}, {0x42, "Gauge32/Unsigned32"}, {0x43, "TimeTicks"}, {0x46, "Counter64"},
        {0x47, "UInteger32 (obsolete)"}, {0x48, "*** no SNMP APPL type ***"}, {0x80, "noSuchObject"},
        {0x82, "endOfMibView"}, {0x83, "*** no SNMP CONTEXT type ***"},
    };
    for (const Case &c : cases) {
        const char *got = get_snmp_type(c.tag);
        ASSERT_NE(got, nullptr) << int(c.tag);
        EXPECT_STREQ(got, c.name) << int(c.tag);
    }
    // These tags have the constructed bit 0x20, belong to the private class 0xc0, or both. They
    // give a null pointer, unlike an unknown number in a handled class, which gives a "no SNMP"
    // text, so a caller that prints the name must check for null.
    for (uint8_t tag : {0x30, 0x60, 0xa0, 0xc0, 0xe0}) EXPECT_EQ(get_snmp_type(tag), nullptr) << int(tag);
}

// Every type the engine decodes, in a text, a 32-bit and a 64-bit cell: the values polling
// shows for the same type (SnmpCraftedResponder.CellsOfEverySmiType).
TEST(SnmpEventCells, ValuesByTheirSmiTypeAndTheAttributesRawType) {
    const uint64_t big = (uint64_t{1} << 32) + 5;
    const uint32_t halves[2] = {1, 5};  // high word first, as the engine keeps them
    const uint8_t ip[4] = {10, 1, 2, 3};
    const uint8_t bits[3] = {0x00, 0xa5, 0xc3};
    const uint8_t nsap[4] = {0x47, 0x00, 0x05, 0x80};
    const uint8_t opaque[7] = {0x9f, 0x78, 0x04, 0x41, 0x20, 0x00, 0x00};  // an opaque float 10.0
    EventBindings b;
    b.integer("1.1", -7)
        .unsigned32("1.2", SNMP_SMI_GAUGE32, 0xffffffffu)
        .unsigned32("1.3", SNMP_SMI_COUNTER32, 0xfffffffeu)
        .unsigned32("1.4", SNMP_SMI_TIMETICKS, 4711)
        .add("1.5", SNMP_SMI_COUNTER64, halves, 8)
        .text("1.6", "hello")
        .oid("1.7", "1.3.6.1.4.1.57005")
        .add("1.8", SNMP_SMI_IPADDRESS, ip, 4)
        .add("1.9", SNMP_SMI_NULL, nullptr, 0)
        .unsigned32("1.10", SNMP_SMI_GAUGE32, 4000000000u)
        .unsigned32("1.11", SNMP_SMI_UINTEGER32, 4000000000u)
        .unsigned32("1.12", SNMP_SMI_UINTEGER32, 4294967295u)
        .add("1.13", SNMP_SMI_BIT_STRING, bits, 3)
        .add("1.14", SNMP_SMI_NSAPADDRESS, nsap, 4)
        .add("1.15", SNMP_SMI_OPAQUE, opaque, 7);
    // Index 4 is binding 1.5. This makes sure the container kept both words in order, 1 *
    // 4294967296 + 5 = 4294967301, before the cell checks below depend on it.
    ASSERT_EQ(SNMP_U64(b[4].value)[0] * 4294967296ull + SNMP_U64(b[4].value)[1], big);
    SNMPQueryMetric text, number, number64;
    text.setRawMetricType(STRING_DATA);
    number.setRawMetricType(NUMERIC_DATA);
    number64.setRawMetricType(NUMERIC_64BIT_DATA);
    const std::string ticks = snmp_timeTicks_to_string(4711);
    struct Expected {
        std::string text, number;  // the same number in a 32-bit and a 64-bit cell
    };
    const std::vector<Expected> expected = {
        {"-7", "-7"},
        {"4294967295", "4294967295"},  // a Gauge32 shows unsigned, as polling shows it
        {"4294967294", "4294967294"},
        {ticks, "4711"},
        {std::to_string(big), std::to_string(big)},
        // Types without a number: the default cell, -1.
        {"hello", "-1"},
        {"1.3.6.1.4.1.57005", "-1"},
        {"10.1.2.3", "-1"},
        {"", "-1"},  // NULL has no value: the default cells
        {"4000000000", "4000000000"},
        {"4000000000", "4000000000"},
        {"4294967295", "4294967295"},
        {"0x00a5c3", "-1"},
        {"0x47000580", "-1"},
        {"0x9f780441200000", "-1"},
    };
    ASSERT_EQ(expected.size(), b.count());
    for (uint32_t i = 0; i < b.count(); ++i) {
        SCOPED_TRACE(::testing::Message() << "binding " << i);
        // Each call returns a new cell that the caller must delete, hence the unique_ptr. The
        // 32-bit attribute must show 4294967301 for the Counter64 as well, so the value isn't cut
        // to its low word, which would be 5.
        std::unique_ptr<ResultMetric> t(createResultMetricFromVarbind(&text, &b[i]));
        std::unique_ptr<ResultMetric> n(createResultMetricFromVarbind(&number, &b[i]));
        std::unique_ptr<ResultMetric> w(createResultMetricFromVarbind(&number64, &b[i]));
        EXPECT_EQ(eventCellText(t.get()), expected[i].text);
        EXPECT_EQ(eventCellText(n.get()), expected[i].number);
        EXPECT_EQ(eventCellText(w.get()), expected[i].number);
    }
    std::unique_ptr<ResultMetric> d(createDefaultResultMetric(&number));
    EXPECT_EQ(eventCellText(d.get()), "-1");
    // Binding 7 holds the IpAddress and binding 0 an INTEGER. A container of another type, or
    // none, gives the text "<invalid>" rather than null, and the caller frees that text too.
    EXPECT_EQ(eventTake(getIPAddressFromContainer(b[7].value)), "10.1.2.3");
    EXPECT_EQ(eventTake(getIPAddressFromContainer(b[0].value)), "<invalid>");
    EXPECT_EQ(eventTake(getIPAddressFromContainer(nullptr)), "<invalid>");
}

TEST(SnmpEventBindings, OneEntryPerBindingWithTypeAndValue) {
    const uint32_t halves[2] = {1, 5};
    const uint8_t bits[3] = {0x00, 0xa5, 0xc3};
    const uint8_t nsap[2] = {0x47, 0x05};
    const uint8_t opaque[3] = {0x9f, 0x78, 0x04};
    EventBindings b;
    b.unsigned32("1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, 4711)
        .oid("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.57005.7.0.1")
        .unsigned32("1.3.6.1.4.1.57005.7.2", SNMP_SMI_GAUGE32, 0xffffffffu)
        .add("1.3.6.1.4.1.57005.7.3", SNMP_SMI_COUNTER64, halves, 8)
        .add("1.3.6.1.4.1.57005.7.4", SNMP_SMI_NULL, nullptr, 0)
        .text("1.3.6.1.4.1.57005.7.5", "x y")
        .unsigned32("1.3.6.1.4.1.57005.7.6", SNMP_SMI_UINTEGER32, 4294967295u)
        .add("1.3.6.1.4.1.57005.7.7", SNMP_SMI_BIT_STRING, bits, 3)
        .add("1.3.6.1.4.1.57005.7.8", SNMP_SMI_NSAPADDRESS, nsap, 2)
        .add("1.3.6.1.4.1.57005.7.9", SNMP_SMI_OPAQUE, opaque, 3)
        .integer("1.3.6.1.4.1.57005.7.10", -3);
    // Entries are joined without a separator, each as {OID[type]=value}. The Counter64 halves 1
    // and 5 show as 4294967301, the NULL entry has nothing after the equals sign, the octet string
    // appears as it is, and the bit string, NSAP and opaque values appear as hex after 0x.
    EXPECT_EQ(eventTake(getVarBindsString(b.data(), b.count())),
              "{1.3.6.1.2.1.1.3.0[TimeTicks]=4711}"
              "{1.3.6.1.6.3.1.1.4.1.0[OBJECT_IDENTIFIER]=1.3.6.1.4.1.57005.7.0.1}"
              "{1.3.6.1.4.1.57005.7.2[Gauge32/Unsigned32]=4294967295}"
              "{1.3.6.1.4.1.57005.7.3[Counter64]=4294967301}"
              "{1.3.6.1.4.1.57005.7.4[NULL]=}"
              "{1.3.6.1.4.1.57005.7.5[OCTET_STRING]=x y}"
              "{1.3.6.1.4.1.57005.7.6[UInteger32 (obsolete)]=4294967295}"
              "{1.3.6.1.4.1.57005.7.7[BIT_STRING (obsolete)]=0x00a5c3}"
              "{1.3.6.1.4.1.57005.7.8[NsapAddress (obsolete)]=0x4705}"
              "{1.3.6.1.4.1.57005.7.9[Opaque]=0x9f7804}"
              "{1.3.6.1.4.1.57005.7.10[INTEGER]=-3}");
    EXPECT_EQ(getVarBindsString(b.data(), 0), nullptr);
    EXPECT_EQ(getVarBindsString(nullptr, 3), nullptr);
}

TEST(SnmpEventInform, SnmpTrapOidGivesGenericEnterpriseAndSpecific) {
    // Under snmpTraps the generic number is one less than the last number of the OID, as 5.3 gives
    // 2 and 5.6 gives 5. The enterprise then comes from the third binding, or is null without it,
    // and the specific number is 0. The trap OIDs outside that branch give generic 6 and carry
    // their own enterprise; a third binding is ignored there, as the 57005.7.34 row shows.
    struct Case {
        const char *trapOid;
        const char *third;  // the third binding's OID value, or none
        int32_t generic;
        const char *enterprise;
        int32_t specific;
    } cases[] = {
        {"1.3.6.1.6.3.1.1.5.1", nullptr, 0, "<null>", 0},
        {"1.3.6.1.6.3.1.1.5.3", "1.3.6.1.4.1.57005.7", 2, "1.3.6.1.4.1.57005.7", 0},
        {"1.3.6.1.6.3.1.1.5.12", nullptr, 0, "<null>", 0},  // snmpTraps.12 counts as generic 0
        {"1.3.6.1.6.3.1.1.5.6", "1.3.6.1.4.1.9", 5, "1.3.6.1.4.1.9", 0},
        {"1.3.6.1.4.1.57005.7.0.33", nullptr, 6, "1.3.6.1.4.1.57005.7", 33},
        {"1.3.6.1.4.1.57005.7.34", "1.3.6.1.4.1.9", 6, "1.3.6.1.4.1.57005.7", 34},
        {"1.3.6.1.4.1.57005.0", nullptr, 6, "1.3.6.1.4.1.57005", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trapOid);
        EventBindings b;
        b.unsigned32("1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, 1).oid("1.3.6.1.6.3.1.1.4.1.0", c.trapOid);
        if (c.third) b.oid("1.3.6.1.6.3.1.1.4.3.0", c.third);
        const int32_t generic = getInformGenericType(&b[1]);
        EXPECT_EQ(generic, c.generic);
        char *enterprise = getInformEnterpriseOid(&b[1], c.third ? &b[2] : nullptr);
        int32_t specific = 0;
        // For generic 6 the enterprise text starts out as the whole trap OID. The specific number
        // must be read first, because updateInformEnterprise then shortens the text in place.
        // 57005.7.0.33 gives 33 and loses both .33 and the .0 before it; 57005.7.34 loses only
        // .34.
        if (generic == 6 && enterprise) {
            specific = getInformSpecificType(enterprise);
            updateInformEnterprise(specific, enterprise);
        }
        EXPECT_EQ(eventTake(enterprise), c.enterprise);
        EXPECT_EQ(specific, c.specific);
    }
    // A binding that holds no OID counts as generic 6 but has no enterprise, which is why the loop
    // above checks the pointer as well before reading a specific number. A last piece that isn't a
    // number gives 0.
    EventBindings notOid;
    notOid.integer("1.3.6.1.6.3.1.1.4.1.0", 3);
    EXPECT_EQ(getInformGenericType(&notOid[0]), 6);
    EXPECT_EQ(getInformEnterpriseOid(&notOid[0], nullptr), nullptr);
    EXPECT_EQ(getInformSpecificType("1.3.6.x"), 0);
}

TEST(SnmpEventRows, CellsFromTheNotificationAndItsDefinition) {
    // Loaded first, because the alert, category, description and similar cells come from the
    // definition that fits the enterprise, generic and specific number of the notification.
    ASSERT_EQ(loadTrapConfigurationFile(eventTempFile("rows.cnfg", kEventTrapFile).c_str()), 0);
    auto group = eventGroup({{"enterprise", STRING_DATA},
                             {"address", STRING_DATA},
                             {"generic", NUMERIC_DATA},
                             {"specific", NUMERIC_DATA},
                             {"alert", STRING_DATA},
                             {"category", STRING_DATA},
                             {"description", STRING_DATA},
                             {"enterprise_name", STRING_DATA},
                             {"severity", STRING_DATA},
                             {"status", STRING_DATA},
                             {"type", STRING_DATA},
                             {"varbind-1", STRING_DATA},
                             {"varbind-2", NUMERIC_DATA},
                             {"varbind-5", STRING_DATA},
                             {"varbind-0", STRING_DATA},
                             {"1.3.6.1.4.1.57005.7.1", NUMERIC_DATA},
                             {"1.3.6.1.4.1.57005.9", NUMERIC_DATA}});
    EventBindings b;
    b.unsigned32("1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, 4711)
        .oid("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.57005.7.0.1")
        .text("1.3.6.1.4.1.57005.7.9", "first")
        .integer("1.3.6.1.4.1.57005.7.10", 42);
    // Enterprise 57005.7 with 6/1 picks diskFull. Bindings 0 and 1 are sysUpTime and snmpTrapOID,
    // so varbind-1 reads index 2 and varbind-2 index 3. The caller owns the returned row.
    std::unique_ptr<ResultInstance> row(
        createResultInstance(group.get(), "host1", "1.3.6.1.4.1.57005.7", 6, 1, b.data(), b.count()));
    const std::vector<std::string> expected = {
        "1.3.6.1.4.1.57005.7", "host1", "6", "1", "diskFull", "Threshold Events", "The disk is full. ", "example",
        "Major", "Unknown", "Application",
        "first",        // varbind-1: the first after sysUpTime and snmpTrapOID
        "42",           // varbind-2
        "",             // varbind-5: not there, the default cell
        snmp_timeTicks_to_string(4711),  // varbind-0: the first binding of the list
        "42",           // the prefix 57005.7.1 takes 57005.7.10
        "-1"};          // no such prefix
    std::vector<std::string> got = eventRowCells(row.get());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "cell " << i;

    // A definition without description, and no definition at all.
    std::unique_ptr<ResultInstance> quiet(
        createResultInstance(group.get(), "h", "1.3.6.1.4.1.57005.7", 6, 2, b.data(), b.count()));
    // Cell 6 is the description. A definition found without one gives "No value", while no
    // definition at all leaves the cell empty, as the checks for the unknown enterprise below
    // show.
    EXPECT_EQ(eventRowCells(quiet.get())[6], "No value");
    std::unique_ptr<ResultInstance> unknown(createResultInstance(group.get(), "h", "1.2.3", 6, 2, nullptr, 0));
    got = eventRowCells(unknown.get());
    for (size_t i : {4, 5, 6, 7, 8, 9, 10}) EXPECT_EQ(got[i], "") << "cell " << i;
    EXPECT_EQ(got[11], "");
    EXPECT_EQ(got[12], "-1");
    releaseTrapConfigurationArrays();
}

TEST(SnmpEventUsers, TheListenerReplacesOnlyItsOwnUser) {
    // A user the manager registered for a polled device's engine.
    const uint8_t engine[] = {0x80, 0, 0x1f, 0x88, 0x80, 1, 2, 3, 4};
    // The entry only points at the engine array and at string literals, so these must outlive its
    // last use, the delete at the end of the test.
    snmp_usm_user_config device{};
    device.engineID = engine;
    device.engineID_len = sizeof engine;
    device.userName = reinterpret_cast<const uint8_t *>("poller");
    device.userName_len = 6;
    device.authPassword = reinterpret_cast<const uint8_t *>("pollerpass");
    device.authPassword_len = 10;
    device.auth_protocol = "1.3.6.1.6.3.10.1.1.2";
    device.storage_type = 2;
    device.row_status = 1;
    ASSERT_EQ(snmp_usm_add_user_entry(&device), 0);
    const auto has = [](const uint8_t *id, uint32_t idLength, const char *user) {
        return snmp_usm_find_userEntry(idLength, id, static_cast<uint32_t>(strlen(user)),
                                       reinterpret_cast<const uint8_t *>(user)) != nullptr;
    };
    // initUserEntries takes the listener's user from these variables, so they are set before it.
    // The second call, with only the name changed, must remove trapper1 and add trapper2.
    setenv("ZRB_SNMPEVENT_USER_NAME", "trapper1", 1);
    setenv("ZRB_SNMPEVENT_SECURITY_LEVEL", "authPriv", 1);
    setenv("ZRB_SNMPEVENT_AUTH_PASSWORD", "trapperpass", 1);
    setenv("ZRB_SNMPEVENT_PRIV_PASSWORD", "trapperpriv", 1);
    initUserEntries();
    EXPECT_TRUE(has(nullptr, 0, "trapper1"));
    setenv("ZRB_SNMPEVENT_USER_NAME", "trapper2", 1);
    initUserEntries();
    EXPECT_FALSE(has(nullptr, 0, "trapper1"));
    EXPECT_TRUE(has(nullptr, 0, "trapper2"));
    EXPECT_TRUE(has(engine, sizeof engine, "poller")) << "the manager's user stays";
    // authPriv without a privacy password: nobody, error 65.
    unsetenv("ZRB_SNMPEVENT_PRIV_PASSWORD");
    initUserEntries();
    EXPECT_FALSE(has(nullptr, 0, "trapper2"));
    EXPECT_EQ(eventReceiverErrorCode.load(), SNMP_MISSING_PASSWORD);
    eventReceiverErrorCode.store(OBJECT_ACTIVE);
    EXPECT_TRUE(has(engine, sizeof engine, "poller"));
    for (const char *v : {"ZRB_SNMPEVENT_USER_NAME", "ZRB_SNMPEVENT_SECURITY_LEVEL", "ZRB_SNMPEVENT_AUTH_PASSWORD"})
        unsetenv(v);
    initUserEntries();
    snmp_usm_delete_user_entry(&device);
}

TEST(SnmpEventMatch, GroupsInDescriptionOrderWithMetadataOnly) {
    SNMPEventQueryClass::initialized.store(true);
    VYClientClassList *saved = queryClassList;
    queryClassList = new VYClientClassList();
    // NOMETA stands first and takes *, so it would win each lookup if groups without metadata
    // counted; its absence from the cases below shows that it is skipped.
    struct Spec {
        const char *group, *tokens;
        bool meta;
    } specs[] = {{"NOMETA", "*", false}, {"FIRST", "6-1.3.6.1.4.1.57005.7-12,0", true},
                 {"SECOND", "1.3.6.1.4.1.57005.7-12,2", true}, {"ALL", "*", true}};
    std::vector<std::unique_ptr<AttributeGroupMeta>> metas;
    for (const Spec &g : specs) {
        auto *group = new SNMPEventQueryClass("TST", g.group, g.tokens, false);
        if (g.meta) {
            metas.push_back(std::make_unique<AttributeGroupMeta>("TST", g.group));
            group->setAttributeGroupMeta(metas.back().get());
        }
        queryClassList->addClientClass(group);
    }
    // The first matching group in list order wins. 6/12 fits FIRST, SECOND and ALL and goes to
    // FIRST; 2/0 misses FIRST but equals the token 2 of SECOND; 6/13 fits neither, so ALL takes
    // it.
    struct Case {
        int32_t generic, specific;
        const char *group;
    } cases[] = {{6, 12, "FIRST"}, {0, 0, "FIRST"}, {2, 0, "SECOND"}, {6, 13, "ALL"}, {4, 0, "ALL"}};
    for (const Case &c : cases) {
        // Starts as true so that the check below proves the call writes false: an ordinary group
        // comes back without the subnode lock, and nothing has to be released.
        bool locked = true;
        SNMPEventQueryClass *got =
            getMatchingEventClass("1.3.6.1.4.1.57005.7", c.generic, c.specific, "127.0.0.1", nullptr, &locked);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->getAttributeGroup(), c.group) << c.generic << "/" << c.specific;
        EXPECT_FALSE(locked);
    }
    ListCursor cursor = queryClassList->getClassListCursor();
    std::vector<VYClientClass *> groups;
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        groups.push_back(static_cast<VYClientClass *>(cursor.getCurrentElement()));
    for (VYClientClass *g : groups) {
        queryClassList->removeClientClass(g);
        g->setAttributeGroupMeta(nullptr);
        delete g;
    }
    delete queryClassList;
    queryClassList = saved;
}

TEST(SnmpEventMatch, SubnodeAddressesBySenderAgentAddrAndMappedForm) {
    TRC1_Set("ERROR > /dev/null");
    EventSubnodeConfig config({{"alpha", "127.0.0.2"}, {"six", "::1"}, {"mapped", "::ffff:127.0.0.4"},
                               {"named", "localhost"}, {"nohost", ""}});
    EventGroupList list;
    SNMPEventQueryClass *matching = list.add("DEVICES", "*", true, true);
    SNMPEventQueryClass *plain = list.add("ANY_DEVICE", "*", false, true);
    struct Case {
        const char *key, *sender, *agentAddr;  // agentAddr: an SNMPv1 trap's, else none
        bool match;
    } cases[] = {
        {"alpha", "127.0.0.2", nullptr, true},
        {"alpha", "::ffff:127.0.0.2", nullptr, true},  // an IPv4 sender on the IPv6 socket
        {"alpha", "127.0.0.3", nullptr, false},
        {"alpha", "::ffff:127.0.0.3", nullptr, false},
        {"alpha", "127.0.0.1", "127.0.0.2", true},     // a v1 agent-addr is enough
        {"alpha", "::ffff:127.0.0.1", "127.0.0.2", true},
        {"alpha", "127.0.0.2", "127.0.0.9", true},
        {"alpha", "127.0.0.1", "127.0.0.3", false},
        {"alpha", "127.0.0.20", nullptr, false},
        {"alpha", "127.0.0", nullptr, false},
        {"alpha", "::ffff:", nullptr, false},
        {"alpha", nullptr, "127.0.0.2", false},        // no sender text: no match
        {"six", "::1", nullptr, true},
        {"six", "127.0.0.1", nullptr, false},
        {"mapped", "::ffff:127.0.0.4", nullptr, true}, // a mapped host equals only its own text
        {"mapped", "127.0.0.4", nullptr, false},
        {"named", "127.0.0.1", nullptr, true},         // a name resolves to its numeric text
        {"named", "::ffff:127.0.0.1", nullptr, true},
        {"nohost", "127.0.0.1", nullptr, false},       // no SNMP_HOST: never
        {"unknown", "127.0.0.1", nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matchSubnodeAddress(matching, c.sender, c.agentAddr, c.key), c.match)
            << c.key << " from " << (c.sender ? c.sender : "none") << " agent-addr "
            << (c.agentAddr ? c.agentAddr : "none");
    // Without "match" every copy takes any sender.
    for (const Case &c : cases) EXPECT_TRUE(matchSubnodeAddress(plain, c.sender, c.agentAddr, c.key)) << c.key;
}

TEST(SnmpEventPort, LeadingNumberElseTheDefault) {
    struct Case {
        const char *value;
        int32_t port;
    } cases[] = {{nullptr, 162}, {"1162", 1162}, {"0", 162}, {"-5", 162}, {"word", 162}, {"70000", 162},
                 {"65535", 65535}, {"2000x", 2000}};
    for (const Case &c : cases) EXPECT_EQ(snmpEventPort(c.value), c.port) << (c.value ? c.value : "unset");
}

TEST(SnmpEventThreads, ResetsAndReloadsDuringDeliveries) {
    TRC1_Set("ERROR > /dev/null");
    const std::string first = eventTempFile("first.cnfg", kEventTrapFile);
    std::string second = kEventTrapFile;
    // Both names have eight characters and nothing else changes, so either file defines the same
    // trap and only the alert name tells which one was loaded.
    second.replace(second.find("diskFull"), 8, "diskFul2");
    const std::string other = eventTempFile("second.cnfg", second);
    auto group = eventGroup({{"alert", STRING_DATA}, {"description", STRING_DATA}, {"varbinds", STRING_DATA}});
    setenv("ZRB_SNMPEVENT_TRAPCNFG_FILE", first.c_str(), 1);
    // Loads the first file before the thread starts, so the very first row already finds a
    // definition.
    group->reset();
    EventBindings b;
    b.unsigned32("1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, 1).oid("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.57005.7.0.1");
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        for (int i = 0; i < 200; ++i) {
            setenv("ZRB_SNMPEVENT_TRAPCNFG_FILE", i % 2 ? first.c_str() : other.c_str(), 1);
            group->reset();
        }
        done.store(true);
    });
    int delivered = 0;
    // Runs until the resets are over and at least 50 rows were delivered, so a resetter that
    // finishes early can't end the test without deliveries.
    while (!done.load() || delivered < 50) {
        ResultInstance *row =
            createResultInstance(group.get(), "h", "1.3.6.1.4.1.57005.7", 6, 1, b.data(), b.count());
        // The name is copied out before the row is handed to sendEventData, and the row isn't
        // touched after that. Either name is right, but an empty one would mean the row was built
        // while no definition was loaded.
        const std::string alert = eventRowCells(row)[0];
        EXPECT_TRUE(alert == "diskFull" || alert == "diskFul2") << alert;
        group->sendEventData(row, true, STORAGE_COLLECTION);
        ++delivered;
    }
    resetter.join();
    unsetenv("ZRB_SNMPEVENT_TRAPCNFG_FILE");
    releaseTrapConfigurationArrays();
    {
        // The file name is static, shared by the groups and guarded by this lock; clearing it lets
        // later tests start without a remembered file.
        std::lock_guard<std::mutex> guard(SNMPEventQueryClass::trapFileLock);
        SNMPEventQueryClass::trapFileName.clear();
    }
}

// The subnode manager retires and deletes a device group's copy (as a removed configuration
// section or a discovery pass does) while notifications from its host arrive through the
// hooks: each goes to the copy while it is managed, else to the ordinary group.
TEST(SnmpEventThreads, SubnodesRetiredWhileTrapsArrive) {
    TRC1_Set("ERROR > /dev/null");
    EventSubnodeConfig config({{"alpha", "127.0.0.1"}});
    EventGroupList list;
    // DEVICES stands before ALL and takes only enterprise 57005.8, so the trap goes to its copy
    // for alpha while that copy is managed. ALL has no subnode type and takes the trap in the
    // meantime.
    SNMPEventQueryClass *devices = list.add("DEVICES", "1.3.6.1.4.1.57005.8", true, true);
    SNMPEventQueryClass *all = list.add("ALL", "*", false, false);
    SNMPEventQueryClass discovery("TST", "DISCOVERY", "", false);
    SubnodeManager *manager = SubnodeManager::getSubnodeManager();
    char msn[64];
    ASSERT_NE(manager->generateSubnodeManagedSystemName("K07", "alpha", "DB", msn), nullptr);

    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    origin.address.family = 1;
    origin.address.address[0] = 127;
    origin.address.address[3] = 1;
    EventBindings b;
    b.unsigned32("1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, 1).oid("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.57005.8.0.2");
    std::atomic<int> toCopy{0}, toAll{0};
    std::atomic<bool> done{false}, abandoned{false};
    // Waits until the counter rises above the value it had at the call, which means a delivery of
    // that kind was completed since then. It gives up after 20 seconds or once the main thread has
    // abandoned the test, so the retiring thread doesn't wait forever.
    const auto waitFor = [&abandoned](std::atomic<int> &counter, int above) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (counter.load() <= above && !abandoned.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return counter.load() > above;
    };
    std::thread retirer([&] {
        for (int cycle = 0; cycle < 30 && !abandoned.load(); ++cycle) {
            // The lock covers only the change itself and is released before each wait. The
            // delivering thread needs the same lock to hold a copy, so waiting with it held would
            // stall until the deadline. Removal only retires the copy; collectGarbage deletes it,
            // and that runs after the lock is released.
            SubnodeManager::acquireLock();
            manager->addSubnode(msn, "alpha", "DB", "%K07.DYNAMIC", "01.00.00", &discovery, false, false, nullptr,
                                nullptr, nullptr);
            SubnodeManager::releaseLock();
            EXPECT_TRUE(waitFor(toCopy, toCopy.load()));
            SubnodeManager::acquireLock();
            manager->removeSubnode(msn, true);
            SubnodeManager::releaseLock();
            manager->collectGarbage();
            EXPECT_TRUE(waitFor(toAll, toAll.load()));
        }
        done.store(true);
    });
    while (!done.load()) {
        // Every other notification goes through the matching alone, to see where it went.
        bool locked = false;
        // With locked set, the call returns holding the subnode lock, which keeps the copy from
        // being retired until releaseLock below. The row is therefore built and sent inside that
        // span.
        SNMPEventQueryClass *group = getMatchingEventClass("1.3.6.1.4.1.57005.8", 6, 2, "127.0.0.1", nullptr, &locked);
        if (!group) {
            ADD_FAILURE() << "no group for the device trap";
            // Setting abandoned ends the other thread's waits and its cycles, so the join after
            // the loop returns soon.
            abandoned.store(true);
            break;
        }
        // Kept in a local because a copy may be deleted as soon as the lock is released, while the
        // answer is still needed for counting at the end of the loop.
        const bool copy = group->getSubnodeKey() != nullptr;
        EXPECT_TRUE(copy ? locked : group == all);
        EXPECT_NE(group, devices) << "the master never receives";
        group->sendEventData(createResultInstance(group, "h", "1.3.6.1.4.1.57005.8", 6, 2, b.data(), b.count()), true,
                             STORAGE_COLLECTION);
        if (locked) SubnodeManager::releaseLock();
        // The second delivery sends the same bindings through the hook, which does its own
        // matching. The subnode may have been added or removed in between, so only the first
        // delivery's target is counted.
        snmp_request *request = snmp_create_snmp_request(1, b.count());
        if (!request) {
            ADD_FAILURE() << "no request";
            abandoned.store(true);
            break;
        }
        request->address = &origin;
        request->varBind_count = b.count();
        for (uint32_t i = 0; i < b.count(); ++i) request->varBinds[i] = b[i];
        snmpEventHandleTrapV2(request);
        // The request only borrowed the containers of b and the address of a local variable. Both
        // are cleared, with the count, before the request is freed, so that b remains the one
        // owner that frees the containers.
        for (uint32_t i = 0; i < b.count(); ++i) request->varBinds[i] = snmp_varBind{};
        request->varBind_count = 0;
        request->address = nullptr;
        snmp_free_snmp_request(request);
        ++(copy ? toCopy : toAll);
    }
    retirer.join();
    EXPECT_GE(toCopy.load(), 30);
    EXPECT_GE(toAll.load(), 30);
    EXPECT_EQ(manager->collectGarbage(), 0) << "every retired copy is deleted";
}

} // namespace snmpeventtest
