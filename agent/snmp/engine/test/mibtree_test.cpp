// The MIB name tree: look-ups before and after initialisation, added entries, and the rows
// against the MIB modules that python3-pysnmp4 ships compiled.
#include "fresh_process.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "snmp_mibtree.h"

namespace {
// Owns one OID container for a scope or a single statement. An Oid(...) written as a call argument
// lives until the end of that full expression, so its c pointer is valid for the whole call. Hand
// on the pointer, not a copy of the struct: each copy's destructor would free the same container.
struct Oid {
    snmp_container *c;
    explicit Oid(const char *text) : c(snmp_create_oid_container(text)) {}
    ~Oid() { snmp_free_container(c); }
};

// Takes over a string the library allocated and frees it after copying. A null result turns into
// "<null>", so a failed look-up shows up as a readable mismatch; building a std::string from null
// would be undefined.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

// The container is needed only for the call, so it is freed on return; the text is already a
// separate std::string by then.
std::string name_of(const char *oid) {
    Oid o(oid);
    return take(snmp_oid_to_name(o.c));
}

int info_of(const char *oid, snmp_value_info *info) {
    Oid o(oid);
    return snmp_get_value_info_for_oid(o.c, info);
}
}  // namespace

// Before initialisation the look-ups by OID and by name find nothing and an added entry is
// refused, but snmp_oid_to_name still answers: with no name known it returns the dotted numbers.
TEST(SnmpMibTree, EmptyUntilInitialised) {
    // The name tree is the process's: empty only until its first initialisation.
    IN_FRESH_PROCESS({
        snmp_value_info info{};
        EXPECT_EQ(info_of("1.3.6.1.2.1.1.3.0", &info), SNMP_RC_NOT_FOUND);
        EXPECT_EQ(snmp_get_value_info_by_name("sysUpTime", &info, 1), SNMP_RC_NOT_FOUND);
        EXPECT_EQ(snmp_name_to_oid_string("sysUpTime", 1), nullptr);
        EXPECT_EQ(name_of("1.3.6.1.2.1.1.3.0"), "1.3.6.1.2.1.1.3.0");
        EXPECT_EQ(snmp_add_mibtree_entry("1.3.6.1.4.1.2.1", "x", SNMP_SMI_INTEGER, 0, 3), SNMP_RC_INVALID_OID);
        // The codec finds no type for an untyped value.
        uint32_t ticks = 42;
        EXPECT_EQ(snmp_create_value_container_for_oid(Oid("1.3.6.1.2.1.1.3.0").c, &ticks, 4), nullptr);
    });
}

// An instance OID resolves to its object by ignoring the arcs left over below a leaf, so sysUpTime
// with and without .0 gives the same row. An OID that ends on an inner node or on an unknown arc
// is NOT_FOUND, while a known node without a value type gives NOK.
TEST(SnmpMibTree, LooksUpObjectsByOid) {
    ASSERT_EQ(snmp_init_mibtree(), 0);
    // A second initialisation also returns 0, which is why each test can call it without knowing
    // which tests ran before it.
    ASSERT_EQ(snmp_init_mibtree(), 0);
    // The last four fields count only where rc is 0; in the failing rows they are fillers that the
    // loop does not compare.
    struct Case {
        const char *oid;
        int rc;
        uint8_t smi, tc, rep, access;
    } cases[] = {
        {"1.3.6.1.2.1.1.3.0", 0, 67, 0, 3, 3},               // instance finds its object
        {"1.3.6.1.2.1.1.3", 0, 67, 0, 3, 3},
        {"1.3.6.1.2.1.1", SNMP_RC_NOT_FOUND, 0, 0, 0, 0},    // ends on a node with children
        {"1.3.6.1.2.1.1.99", SNMP_RC_NOT_FOUND, 0, 0, 0, 0}, // no such arc
        {"1.3.6.1.2.1.1.5.0", 0, 4, 1, 5, 4},                // sysName: DisplayString, read-write
        {"1.3.6.1.2.1.2.2.1.10.3", 0, 65, 0, 3, 3},          // ifInOctets.3
        {"1.3.6.1.6.3.10.2.1.1.0", 0, 4, 34, 5, 3},          // snmpEngineID
        {"1.3.6.1.6.3.15.1.2.2.1.13", 0, 2, 8, 8, 5},        // usmUserStatus: RowStatus, read-create
        {"1.3.6.1.6.3.16.1.2.1.1", 0, 2, 36, 8, 1},          // index column: not-accessible
        {"1.3.6.1.6.3.1.1.4.1.0", 0, 6, 0, 11, 2},           // snmpTrapOID, accessible-for-notify
        {"1.3.6.1.2.1.4.20.1.1", 0, 64, 0, 3, 3},            // IpAddress
        {"1.3.6.1.6.3.1.1.5.1", SNMP_RC_NOK, 0, 0, 0, 0},    // coldStart: no value type
        {"0.0", SNMP_RC_NOK, 0, 0, 0, 0},                    // zeroDotZero
        {"1.3.6.1.6.3.6.1.1.2.0", 0, 66, 0, 3, 3},           // usecMIB agentBoots
    };
    for (const auto &c : cases) {
        // Zeroed for each case, so that no field can pass on a value left by the case before.
        snmp_value_info info{};
        EXPECT_EQ(info_of(c.oid, &info), c.rc) << c.oid;
        if (c.rc) continue;
        EXPECT_EQ(info.smi_type, c.smi) << c.oid;
        EXPECT_EQ(info.tc_type, c.tc) << c.oid;
        EXPECT_EQ(info.value_rep, c.rep) << c.oid;
        EXPECT_EQ(info.access, c.access) << c.oid;
    }
    snmp_value_info info{};
    // An octet string in place of an OID: the look-up reports it by code and the naming call by
    // null.
    snmp_container *notOid = snmp_create_value_container("x", 1, SNMP_SMI_OCTET_STRING, 0);
    EXPECT_EQ(snmp_get_value_info_for_oid(notOid, &info), SNMP_RC_INVALID_OID);
    EXPECT_EQ(snmp_oid_to_name(notOid), nullptr);
    snmp_free_container(notOid);
    // The two null arguments are told apart: a missing OID is INVALID_OID, a missing result is
    // NOK.
    EXPECT_EQ(snmp_get_value_info_for_oid(nullptr, &info), SNMP_RC_INVALID_OID);
    EXPECT_EQ(snmp_get_value_info_for_oid(Oid("1.3.6.1.2.1.1.3.0").c, nullptr), SNMP_RC_NOK);
    // Cleared first, so that the 0 expected in smi_type below shows that this look-up fills in the
    // textual convention and leaves the base type alone.
    info = snmp_value_info{};
    EXPECT_EQ(snmp_get_tc_for_oid(Oid("1.3.6.1.2.1.1.1.0").c, &info), 0);
    EXPECT_EQ(info.tc_type, SNMP_TC_DisplayString);
    EXPECT_EQ(info.smi_type, 0);
    // With the tree, a value container takes its type from the OID.
    uint32_t ticks = 42;
    // The Oid temporary is freed when this statement ends, while v is read afterwards and freed by
    // the test. The 4 is the size of ticks in bytes.
    snmp_container *v = snmp_create_value_container_for_oid(Oid("1.3.6.1.2.1.1.3.0").c, &ticks, 4);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->smi_type, SNMP_SMI_TIMETICKS);
    EXPECT_EQ(v->access, SNMP_ACCESS_READ_ONLY);
    snmp_free_container(v);
}

// The last argument of the look-ups by name chooses the comparison: 1 wants the exact case, 0
// ignores case. So SNMPENGINEBOOTS is found with 0 and gives null with 1.
TEST(SnmpMibTree, NamesAndOids) {
    snmp_init_mibtree();
    EXPECT_EQ(name_of("1.3.6.1.6.3.15.1.1.3.0"), "usmStatsUnknownUserNames.0");
    EXPECT_EQ(name_of("1.3.6.1.2.1.1.3.0"), "sysUpTime.0");
    EXPECT_EQ(name_of("1.3.6.1.2.1.1"), "system");
    // Nothing below enterprises is known on this path, so the nearest named ancestor is followed
    // by the remaining arcs in numbers. 2.5.4 has no named ancestor at all and stays numeric.
    EXPECT_EQ(name_of("1.3.6.1.4.1.2.6.50"), "enterprises.2.6.50");
    EXPECT_EQ(name_of("2.5.4"), "2.5.4");
    EXPECT_EQ(name_of("0.0"), "zeroDotZero");
    EXPECT_EQ(take(snmp_name_to_oid_string("snmpEngineBoots", 1)), "1.3.6.1.6.3.10.2.1.2");
    EXPECT_EQ(take(snmp_name_to_oid_string("SNMPENGINEBOOTS", 0)), "1.3.6.1.6.3.10.2.1.2");
    EXPECT_EQ(snmp_name_to_oid_string("SNMPENGINEBOOTS", 1), nullptr);
    EXPECT_EQ(snmp_name_to_oid_string("noSuchName", 0), nullptr);
    EXPECT_EQ(snmp_name_to_oid_string("", 0), nullptr);
    snmp_container *c = snmp_name_to_oid_container("ifSpecific", 1);
    ASSERT_NE(c, nullptr);
    // Compares only the first ten arcs, which is the full length of 1.3.6.1.2.1.2.2.1.22. The size
    // check after it is what rules out a longer OID with the same beginning.
    EXPECT_EQ(snmp_compare_oid_subids(c, Oid("1.3.6.1.2.1.2.2.1.22").c, 10), 0);
    EXPECT_EQ(c->size_in_use, 10u);
    snmp_free_container(c);
    snmp_value_info info{};
    EXPECT_EQ(snmp_get_value_info_by_name("ifadminstatus", &info, 0), 0);
    EXPECT_EQ(info.access, SNMP_ACCESS_READ_WRITE);
    EXPECT_EQ(snmp_get_value_info_by_name(nullptr, &info, 0), SNMP_RC_NOK);
    EXPECT_EQ(snmp_get_value_info_by_name("ifIndex", nullptr, 0), SNMP_RC_NOK);
    EXPECT_EQ(snmp_get_value_info_by_name("ifadminstatus", &info, 1), SNMP_RC_NOT_FOUND);
}

TEST(SnmpMibTree, AddsEntries) {
    // The name tree is the process's: the entries are new only in a process of their own.
    IN_FRESH_PROCESS({
        snmp_init_mibtree();
        struct Case {
            // The rows run in order and build on each other. fooValue is a duplicate only because
            // the row before added it, and fooRenamed returns DUPLICATE yet still replaces
            // fooThird, as the name check below shows. Arc 5 is added before 3 and 4 so that the
            // sibling order is really put to the test.
            const char *oid, *name;
            uint8_t smi, tc, access;
            int rc;
        } cases[] = {
            {nullptr, "x", 2, 0, 3, SNMP_RC_NOK},
            {"1.3.6.1.4.1.77.1", nullptr, 2, 0, 3, SNMP_RC_NOK},
            {"1.3.6.1.4.1.77.1", "x", 0x47, 0, 3, SNMP_RC_NOK},      // not a tree type
            {"1.3.6.1.4.1.77.1", "x", 0, 0, 3, SNMP_RC_NOK},         // no type, readable
            {"1.3..6", "x", 2, 0, 3, SNMP_RC_NOK},
            {"", "x", 2, 0, 3, SNMP_RC_NOK},
            {"2.5.4.3", "x", 2, 0, 3, SNMP_RC_INVALID_OID},          // nothing known on the path
            {"1.3.6.1.2.1.1.3", "sysUpTime", 67, 0, 3, SNMP_RC_DUPLICATE_SAME},
            {"1.3.6.1.4.1.77.1.5.2", "fooValue", 2, 0, 4, 0},
            {"1.3.6.1.4.1.77.1.5.2", "fooValue", 2, 0, 4, SNMP_RC_DUPLICATE_SAME},
            {"1.3.6.1.4.1.77.1.3", "fooThird", 70, 0, 3, 0},
            {"1.3.6.1.4.1.77.1.4", "fooTable", 0, 0, 1, 0},
            {"1.3.6.1.4.1.77.1.3", "fooRenamed", 70, 0, 3, SNMP_RC_DUPLICATE},
        };
        for (const auto &c : cases)
            EXPECT_EQ(snmp_add_mibtree_entry(c.oid, c.name, c.smi, c.tc, c.access), c.rc) << (c.oid ? c.oid : "null");
        snmp_value_info info{};
        EXPECT_EQ(info_of("1.3.6.1.4.1.77.1.5.2.0", &info), 0);
        EXPECT_EQ(info.smi_type, SNMP_SMI_INTEGER);
        EXPECT_EQ(info.access, SNMP_ACCESS_READ_WRITE);
        EXPECT_EQ(info_of("1.3.6.1.4.1.77.1.4", &info), 0);   // not-accessible without a type
        EXPECT_EQ(info.value_rep, 0);
        EXPECT_EQ(name_of("1.3.6.1.4.1.77.1.3.0"), "fooRenamed.0");
        EXPECT_EQ(name_of("1.3.6.1.4.1.77.1.5.2.7"), "fooValue.7");
        // Intermediate nodes have no name: the nearest named ancestor names the OID.
        EXPECT_EQ(name_of("1.3.6.1.4.1.77.1.5"), "enterprises.77.1.5");
        EXPECT_EQ(take(snmp_name_to_oid_string("fooValue", 1)), "1.3.6.1.4.1.77.1.5.2");
        // Siblings stay in ascending order: 3, 4, 5 whatever the order of adding.
        const snmp_mib_node *p = &mib_tree_nodes[0];
        for (uint32_t arc : {1u, 3u, 6u, 1u, 4u, 1u, 77u, 1u}) {
            // Goes one level down, then along the siblings to the wanted arc. The start node is
            // the root above arc 1, so the eight steps end on 1.3.6.1.4.1.77.1. A missing arc
            // leaves p null, which the assertion catches before the next step reads p->child.
            for (p = p->child; p && p->subid != arc; p = p->next) {}
            ASSERT_NE(p, nullptr) << arc;
        }
        uint32_t order[3], n = 0;
        for (const snmp_mib_node *k = p->child; k && n < 3; k = k->next) order[n++] = k->subid;
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(order[0], 3u);
        EXPECT_EQ(order[1], 4u);
        EXPECT_EQ(order[2], 5u);
    });
}

// Every row against the compiled MIB modules: name, OID, SMI type and access (and the
// textual convention).  The rows pysnmp lacks (the interfaces group, the MIB-II group nodes,
// the usecMIB) were written by hand; the names pysnmp spells otherwise are listed.
TEST(SnmpMibTree, RowsMatchTheMibModules) {
    // Error output is dropped, so that a missing Python module shows only as empty output, which
    // skips the test below.
    std::string cmd = "/usr/bin/python3 " PROJECT_SOURCE_DIR "/scripts/snmp_mibtree_rows.py --dump 2>/dev/null";
    // pclose as the deleter closes the pipe on every way out, including the returns hidden in
    // ASSERT and GTEST_SKIP.
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    if (out.empty()) GTEST_SKIP() << "python3-pysnmp4 is not installed";
    struct Row {
        std::string name;
        // int and not uint8_t, because >> into a uint8_t reads one character: "67" would give '6'.
        int smi, tc, access;
    };
    std::map<std::string, Row> modules;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A line is OID, tab, name, tab, then three numbers. The tabs are split off with getline
        // and the numbers are read with >>, which skips the white space between them.
        std::istringstream f(line);
        std::string oid;
        Row r;
        std::getline(f, oid, '\t');
        std::getline(f, r.name, '\t');
        f >> r.smi >> r.tc >> r.access;
        modules[oid] = r;
    }
    // Guards against a dump that broke off early, which would otherwise show as a failure at the
    // first row it lacks.
    ASSERT_GT(modules.size(), 400u);
    // From pysnmp's spelling to the one in the tree.
    const std::map<std::string, std::string> renamed = {{"itu-t", "ccitt"}, {"TtcpInSegs", "tcpInSegs"}};
    // For these groups only the node itself is hand-written, so it is matched exactly and the
    // objects below are still checked against the modules. In the subtrees after them, the node
    // and all that lies below are hand-written.
    const char *hand_groups[] = {"1.3.6.1.2.1.4", "1.3.6.1.2.1.5", "1.3.6.1.2.1.6", "1.3.6.1.2.1.7"};
    const char *hand_subtrees[] = {"1.3.6.1.2.1.2", "1.3.6.1.6.3.6"};
    snmp_init_mibtree();
    unsigned checked = 0, by_hand = 0;
    for (const auto &row : snmp_mib_rows) {
        std::string oid = row.oid;
        if (oid.empty()) continue;
        bool is_hand = false;
        for (const char *h : hand_groups) is_hand |= oid == h;
        // The added dot keeps the match on whole arcs: 1.3.6.1.2.1.25 starts with the text
        // 1.3.6.1.2.1.2 but is not below it. rfind from position 0 is a starts-with test.
        for (const char *h : hand_subtrees) is_hand |= oid == h || oid.rfind(std::string(h) + ".", 0) == 0;
        // Each row's name gives its OID back.
        EXPECT_EQ(take(snmp_name_to_oid_string(row.name, 1)), oid) << row.name;
        auto m = modules.find(oid);
        if (is_hand) {
            // A hand-written row must be absent from the modules. Once they provide it, this
            // fails, and the row belongs with the checked ones.
            EXPECT_EQ(m, modules.end()) << oid << " is in the modules now";
            by_hand++;
            continue;
        }
        // ASSERT and not EXPECT, since the lines below read through m, which must not be the end
        // iterator.
        ASSERT_NE(m, modules.end()) << oid << " " << row.name;
        auto r = renamed.find(m->second.name);
        EXPECT_EQ(row.name, r == renamed.end() ? m->second.name : r->second) << oid;
        EXPECT_EQ(row.smi_type, m->second.smi) << oid;
        EXPECT_EQ(row.tc_type, m->second.tc) << oid;
        EXPECT_EQ(row.access, m->second.access) << oid;
        checked++;
    }
    // The 1 is the row with an empty OID, which the loop skips. With 45 rows by hand, 433 must
    // have been checked: 433 + 45 + 1 = 479. A row added to the table needs these totals changed
    // too.
    EXPECT_EQ(checked + by_hand + 1, 479u);
    EXPECT_EQ(by_hand, 30u + 15u);
}
