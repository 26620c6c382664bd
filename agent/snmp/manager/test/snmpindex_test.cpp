// Decoding of table-row instances into index components, and the attributes of a polling
// group.
#include "snmpindex.h"
#include "snmpquerymetric.h"

#include "snmp_container.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace snmpindextest {

// Both texts go to the SNMPIndex constructor unchanged; a null pointer stands for a type or length
// that is not given.
struct IndexSpec {
    const char *type;
    const char *length;
};

// One decoded value: "s:<text>" for a text, "i:<n>" for an integer, "-" for no value.
using Decoded = std::vector<std::string>;

// Owns one OID container for the length of a scope. A binding built from it borrows the raw
// pointer, so the holder has to outlive each resolveIndexes call that reads the binding.
struct OidHolder {
    snmp_container *oid;
    explicit OidHolder(const char *text) : oid(snmp_create_oid_container(text)) {}
    ~OidHolder() { snmp_free_container(oid); }
};

// Builds the list, decodes the instance behind base and reports every component's value;
// errorTrace receives what the error trace got.
Decoded decodeIndexes(const std::vector<IndexSpec> &specs, const char *base, const char *received,
                      std::string *errorTrace = nullptr) {
    SNMPIndexList list;
    // Components are numbered from 0 in the order of the specs; this number shows up in the
    // expected error texts, as in "int index 1".
    int32_t position = 0;
    for (const auto &spec : specs) list.append(new SNMPIndex(position++, spec.type, spec.length));
    OidHolder baseOid(base), receivedOid(received);
    snmp_varBind binding{0, receivedOid.oid, nullptr};

    // mkstemp writes the chosen name over the X characters, so the path has to be a writable
    // array. Only the name is needed afterwards, hence the immediate close.
    char path[] = "/tmp/snmpindex-trace-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    // The trace is redirected after the components are built, so only what resolveIndexes reports
    // lands in this file.
    TRC1_Set(("ERROR > " + std::string(path)).c_str());
    list.resolveIndexes(baseOid.oid, &binding);
    TRC1_Restore();
    std::ifstream in(path);
    std::stringstream trace;
    trace << in.rdbuf();
    unlink(path);
    if (errorTrace) *errorTrace = trace.str();

    Decoded values;
    // The texts are copied into strings here because freeIndexStrings below resets them to null.
    for (int32_t i = 0; i < list.getCount(); ++i) {
        const SNMPIndex *element = list.getIndex(i);
        const int32_t type = element->getType();
        // Integers are told apart by type and not by content, so an integer that could not be read
        // is reported as "i:0". The "-" is left for the other types when they hold no text, such
        // as an OID component.
        if (type == SNMP_INDEX_INTEGER)
            values.push_back("i:" + std::to_string(element->getIntVal()));
        else if (element->getStringVal())
            values.push_back("s:" + std::string(element->getStringVal()));
        else
            values.push_back("-");
    }
    list.freeIndexStrings();
    for (int32_t i = 0; i < list.getCount(); ++i) EXPECT_EQ(list.getIndex(i)->getStringVal(), nullptr);
    return values;
}

// One row of the decoding table: specs describe the components, received is base followed by the
// instance sub-identifiers, and expected holds one value per component.
struct DecodeCase {
    const char *name;
    std::vector<IndexSpec> specs;
    const char *base;
    const char *received;
    Decoded expected;
    const char *errorText;  // a text the error trace holds, or none when it stays empty
};

TEST(SnmpIndexDecoding, CasesAsTable) {
    // The bases end where the row instance begins. With ipBase, a received OID ending in
    // 10.1.2.3.7 leaves five sub-identifiers: four make the address and the fifth is the integer.
    const char *ipBase = "1.3.6.1.2.1.4.20.1.1";
    const char *base = "1.3.6.1.4.1.8072.1.3.2.4.1.2";
    const std::vector<DecodeCase> cases = {
        {"ip then integer", {{"IP_ADDRESS", nullptr}, {"INTEGER", nullptr}}, ipBase,
         "1.3.6.1.2.1.4.20.1.1.10.1.2.3.7", {"s:10.1.2.3", "i:7"}, nullptr},
        {"variable string with length", {{"VARIABLE_STRING", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.3.97.98.99",
         {"s:abc"}, nullptr},
        {"variable string implied", {{"VARIABLE_STRING", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.97.98.99",
         {"s:abc"}, nullptr},
        {"implied length takes the first sub-identifier too", {{"VARIABLE_STRING", nullptr}}, base,
         "1.3.6.1.4.1.8072.1.3.2.4.1.2.2.97.98.99", {"s:\002abc"}, nullptr},
        {"prefixed string then integer", {{"VARIABLE_STRING", nullptr}, {"INTEGER", nullptr}}, base,
         "1.3.6.1.4.1.8072.1.3.2.4.1.2.2.104.105.9", {"s:hi", "i:9"}, nullptr},
        {"nsExtendOutput1 row", {{"VARIABLE_STRING", nullptr}}, "1.3.6.1.4.1.8072.1.3.2.3.1.1",
         "1.3.6.1.4.1.8072.1.3.2.3.1.1.4.116.101.115.116", {"s:test"}, nullptr},
        {"fixed string", {{"FIXED_STRING", "2"}, {"INTEGER", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.111.107.5",
         {"s:ok", "i:5"}, nullptr},
        {"fixed string without length is empty and consumes nothing", {{"FIXED_STRING", nullptr}, {"INTEGER", nullptr}},
         base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.5", {"s:", "i:5"}, nullptr},
        {"fixed string longer than the instance", {{"FIXED_STRING", "6"}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.120.121",
         {"s:xy"}, "length 6 is longer than remaining oids"},
        {"variable string whose length lies beyond the OID", {{"VARIABLE_STRING", nullptr}, {"VARIABLE_STRING", nullptr}},
         base, base, {"-", "-"}, nullptr},
        {"integer beyond the OID", {{"INTEGER", nullptr}, {"INTEGER", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.4",
         {"i:4", "i:0"}, "Error obtaining int index 1 rc=-1"},
        {"ip part above 255", {{"IP_ADDRESS", nullptr}}, ipBase, "1.3.6.1.2.1.4.20.1.1.1000.2000.3000.4000",
         {"s:1000.2000.3000.4000"}, "ip address translated incorrectly - index 0=1000.2000.3000.4000"},
        {"short ip address", {{"IP_ADDRESS", nullptr}}, ipBase, "1.3.6.1.2.1.4.20.1.1.10.1",
         {"s:10.1.."}, "Error obtaining ipaddress index 0 rc=-1"},
        {"oid component is not decoded and does not advance", {{"OID", nullptr}, {"INTEGER", nullptr}}, base,
         "1.3.6.1.4.1.8072.1.3.2.4.1.2.3.1.2.3", {"-", "i:3"}, nullptr},
        {"misspelled type is an integer", {{"integer", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.42", {"i:42"},
         "Illegal SNMP index type found in configuration integer, defaulting to INTEGER"},
        {"characters take the low 8 bits", {{"FIXED_STRING", "1"}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.353", {"s:a"},
         nullptr},
        {"large integer sub-identifier", {{"INTEGER", nullptr}}, base, "1.3.6.1.4.1.8072.1.3.2.4.1.2.4294967295",
         {"i:4294967295"}, nullptr},
    };
    for (const auto &c : cases) {
        std::string trace;
        // The misspelled type is traced when the component is built: capture that too.
        char path[] = "/tmp/snmpindex-ctor-XXXXXX";
        const int fd = mkstemp(path);
        close(fd);
        TRC1_Set(("ERROR > " + std::string(path)).c_str());
        // These components exist only to make the constructor trace again into a file that can be
        // read; they join no list, so the unique_ptr frees them. Position 0 for each is enough, as
        // no value is decoded from them.
        std::vector<std::unique_ptr<SNMPIndex>> probe;
        for (const auto &spec : c.specs) probe.emplace_back(new SNMPIndex(0, spec.type, spec.length));
        TRC1_Restore();
        std::ifstream in(path);
        std::stringstream ctorTrace;
        ctorTrace << in.rdbuf();
        unlink(path);

        EXPECT_EQ(decodeIndexes(c.specs, c.base, c.received, &trace), c.expected) << c.name;
        // An expected error may come from building a component or from decoding it, so both traces
        // are searched together.
        const std::string all = ctorTrace.str() + trace;
        // Without an expected text only the decoding trace has to be empty; the constructor trace
        // is not checked then.
        if (c.errorText)
            EXPECT_NE(all.find(c.errorText), std::string::npos) << c.name << "\n" << all;
        else
            EXPECT_EQ(trace, "") << c.name;
    }
}

// Decodes two rows in a row without freeIndexStrings between them, so the second call itself has
// to let go of the first text.
TEST(SnmpIndexDecoding, ANewRowReleasesTheTextsOfAnUnreleasedOne) {
    SNMPIndexList list;
    list.append(new SNMPIndex(0, "VARIABLE_STRING", nullptr));
    // Behind the base, 1.97 is a length of 1 and the character "a"; 1.98 gives "b" in the same
    // way.
    OidHolder base("1.3.6.1.2"), first("1.3.6.1.2.1.97"), second("1.3.6.1.2.1.98");
    snmp_varBind a{0, first.oid, nullptr}, b{0, second.oid, nullptr};
    list.resolveIndexes(base.oid, &a);
    EXPECT_STREQ(list.getIndex(0)->getStringVal(), "a");
    list.resolveIndexes(base.oid, &b);  // the leak checker of the sanitizer build sees the first text
    EXPECT_STREQ(list.getIndex(0)->getStringVal(), "b");
    // A null binding still clears the old value, so a caller cannot mistake the text of the
    // previous row for a current one.
    list.resolveIndexes(base.oid, nullptr);  // no binding: nothing to read
    EXPECT_EQ(list.getIndex(0)->getStringVal(), nullptr);
}

// The components are numbered from 10 so that a component's own index cannot be confused with its
// position in the list.
TEST(SnmpIndexList, PositionsAndCursor) {
    SNMPIndexList list;
    EXPECT_EQ(list.getIndex(0), nullptr);
    for (int32_t i = 0; i < 3; ++i) list.append(new SNMPIndex(10 + i, "INTEGER", nullptr));
    // A negative position is answered with the first component, while a position past the end
    // gives null, as does any lookup in the empty list above.
    EXPECT_EQ(list.getIndex(-4)->getIndex(), 10);
    EXPECT_EQ(list.getIndex(2)->getIndex(), 12);
    EXPECT_EQ(list.getIndex(3), nullptr);
    ListCursor cursor = list.getIndexCursor();
    int seen = 0;
    // seen serves as both counter and expected offset, so the cursor has to deliver 10, 11 and 12
    // in the order of appending.
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        EXPECT_EQ(static_cast<SNMPIndex *>(cursor.getCurrentElement())->getIndex(), 10 + seen++);
    EXPECT_EQ(seen, 3);
}

// Type names are matched with regard to case, so "Ip_Address" falls back to integer, as a missing
// type does. A length that is no number or is negative becomes 0, and a valid one is kept even for
// an integer, which is why "7" is expected back.
TEST(SnmpIndexComponent, TypeAndLengthTexts) {
    const struct {
        const char *type;
        const char *length;
        int32_t wantType;
        int32_t wantLength;
    } cases[] = {
        {nullptr, nullptr, SNMP_INDEX_INTEGER, 0},        {"INTEGER", "7", SNMP_INDEX_INTEGER, 7},
        {"FIXED_STRING", "6", SNMP_INDEX_FIXED_STRING, 6}, {"FIXED_STRING", "six", SNMP_INDEX_FIXED_STRING, 0},
        {"FIXED_STRING", "-3", SNMP_INDEX_FIXED_STRING, 0}, {"VARIABLE_STRING", nullptr, SNMP_INDEX_VARIABLE_STRING, 0},
        {"IP_ADDRESS", nullptr, SNMP_INDEX_IP_ADDRESS, 0},   {"OID", nullptr, SNMP_INDEX_OID, 0},
        {"Ip_Address", nullptr, SNMP_INDEX_INTEGER, 0},
    };
    for (const auto &c : cases) {
        SNMPIndex index(3, c.type, c.length);
        // Streaming a null char pointer is undefined, so the message substitutes a text for
        // missing values.
        EXPECT_EQ(index.getType(), c.wantType) << (c.type ? c.type : "(none)");
        EXPECT_EQ(index.getLen(), c.wantLength) << (c.length ? c.length : "(none)");
        EXPECT_EQ(index.getIndex(), 3);
        // A component has no text until a row has been decoded into it.
        EXPECT_EQ(index.getStringVal(), nullptr);
    }
}

// The overload of init decides the kind of attribute: a number makes it an index attribute
// referring to that component, a text makes it a column with that OID. Before either call the
// index is -1 and the OID is null.
TEST(SnmpQueryMetricAttribute, ColumnAndIndexAttributes) {
    SNMPQueryMetric metric;
    EXPECT_EQ(metric.getOID(), nullptr);
    EXPECT_EQ(metric.getIndex(), -1);
    EXPECT_FALSE(metric.getIsIndex());
    metric.init(2);
    EXPECT_TRUE(metric.getIsIndex());
    EXPECT_EQ(metric.getIndex(), 2);
    // The same object changes from index to column here, so the index flag has to be cleared
    // again.
    metric.init("1.3.6.1.2.1.2.2.1.2");
    EXPECT_FALSE(metric.getIsIndex());
    EXPECT_STREQ(metric.getOID(), "1.3.6.1.2.1.2.2.1.2");
    // The second OID is shorter than the first, so the comparison would also show a leftover tail
    // of the old text.
    metric.init("1.3.6.1.2.1.1.5");
    EXPECT_STREQ(metric.getOID(), "1.3.6.1.2.1.1.5");
}

} // namespace snmpindextest
