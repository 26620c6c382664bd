// The VACM and USM MIB modules in process: view families with masks and the subtree probe,
// the initial view sets, table orders, exact context matching, the spin locks' wrap and the
// aging passes, driving the request handlers with the managed-object handler's binder.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "snmp_authv3.h"
#include "snmp_community.h"
#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_groups.h"
#include "snmp_moh.h"
#include "snmp_notifytab.h"
#include "snmp_local.h"
#include "snmp_print.h"
#include "snmp_stats.h"
#include "snmp_target.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"
#include "ywn.h"

// The host's configuration hook as the trap listener gives it, recording what the groups report.
namespace mibmodtest {
// Exercises the SNMP tables in two ways: through their add and find functions with configuration
// records, and through the request handlers with hand-built binders, which the fixture's set()
// carries from test to commit, undo and clean-up. The tables are process globals, so the fixture
// empties them around each test, while group registrations, spin locks and the current-row
// pointers outlive a test. The configuration hook stores what a Set reports in the mm_hook
// variables and returns the answer the test chose. Notifications end in a recording sender, whose
// list is compared with the expected targets.
int mm_hook_calls, mm_hook_answer;
uint32_t mm_hook_len;
int32_t mm_hook_value;
std::string mm_hook_oid;
}  // namespace mibmodtest

// It has C linkage and stands outside the namespace because the group code calls it by this plain
// name. The OID text is allocated, so it is copied into the string and freed. A value that is not
// an INTEGER is recorded as -1. The answer decides the Set: 0 lets it through, and 5 makes it end
// in commitFailed.
extern "C" int remote_snmp_config_set(void *request) {
    auto *r = static_cast<const snmp_config_set_record *>(request);
    mibmodtest::mm_hook_calls++;
    mibmodtest::mm_hook_len = r->subtree_len;
    char *t = snmp_oid_to_string(r->oid);
    mibmodtest::mm_hook_oid = t ? t : "";
    free(t);
    mibmodtest::mm_hook_value = r->value->smi_type == SNMP_SMI_INTEGER ? SNMP_INT(r->value) : -1;
    return mibmodtest::mm_hook_answer;
}

namespace mibmodtest {

// Borrows the string's buffer without a copy, so the string must outlive the record that holds the
// result. An empty string gives a null pointer with length 0, which is why passing a temporary ""
// leaves nothing dangling.
snmp_adminString mm_admin(const std::string &s) {
    return {static_cast<uint32_t>(s.size()), s.empty() ? nullptr : (uint8_t *)(uintptr_t)s.data()};
}

// Owns one OID container for the length of a scope, so a failing ASSERT that returns early still
// frees it. It must not be copied, since both copies would free the same container.
struct MmOid {
    snmp_container *c;
    explicit MmOid(const char *text) : c(snmp_create_oid_container(text)) {}
    ~MmOid() { snmp_free_container(c); }
};

class MibModules : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Values that live outside these tables, such as the spin locks, the set serial number, the
    // capability slots and the system values, are not reset here. A test that depends on one sets
    // its starting value or removes its entries itself.
    static void clear() {
        snmp_vacm_destroy_group_table();
        snmp_vacm_destroy_access_table();
        snmp_vacm_destroy_view_table();
        snmp_vacm_destroy_context_table();
        snmp_usm_destroy_user_table();
        snmp_target_destroy_addr_table();
        snmp_target_destroy_params_table();
        snmp_community_destroy_comm_table();
        snmp_notify_destroy_notify_table();
        snmp_notify_destroy_filter_profile_table();
        snmp_notify_destroy_filter_table();
    }
    static int add_view(const char *name, const char *subtree, std::vector<uint8_t> mask = {}, int type = 1,
                        int status = 1) {
        // Without mask bytes the container stays null, which means that all positions must match
        // exactly. Type 1 includes the family and 2 excludes it. Subtree and mask are freed on
        // return although the row is matched later, so the table may not hold on to the caller's
        // containers.
        snmp_container *m = nullptr;
        if (!mask.empty()) {
            m = snmp_create_value_container(mask.data(), static_cast<uint32_t>(mask.size()), SNMP_SMI_OCTET_STRING, 0);
        }
        MmOid oid(subtree);
        std::string n = name;
        snmp_vacm_view_config c = {mm_admin(n), oid.c, m, type, 3, status};
        int rc = snmp_vacm_add_view_entry(&c);
        snmp_free_container(m);
        return rc;
    }
    // Returns 0 when the OID is in the view and -1 when it is not. With subtree set to 1 the
    // question is wider: whether something below the OID could be in the view, even if the OID
    // itself is not.
    static int in_view(const char *view, const char *oid, int subtree = 0) {
        MmOid o(oid);
        return snmp_vacm_oid_in_view(static_cast<uint32_t>(strlen(view)), (const uint8_t *)view, o.c, subtree);
    }
    // One phase of a request through a handler, with one binding.
    static int phase(snmp_moh_function fn, int32_t op, const char *oid, int32_t value, uint32_t *status) {
        // Each phase gets a newly built binding and binder, so whatever a handler must remember
        // between test, commit and undo has to live in the handler or its tables, not in the
        // request.
        snmp_varBind vb{};
        vb.name = snmp_create_oid_container(oid);
        vb.value = snmp_create_value_container(&value, 4, SNMP_SMI_INTEGER, 0);
        snmp_binder b{};
        b.operation = op;
        b.batch_count = 1;
        b.varBinds = &vb;
        int rc = fn(&b);
        *status = b.error_status;
        snmp_free_container(vb.name);
        snmp_free_container(vb.value);
        return rc;
    }
    // A whole Set as the managed-object handler runs it: 0 or the failing error status.
    // rows: the handler takes the end-of-set and clean-up operations (flags 5).
    static uint32_t set(snmp_moh_function fn, const char *oid, int32_t value, bool rows = true) {
        uint32_t status = 0;
        // The chain stops at the first phase that fails, so commit never runs after a refused
        // test. Handlers without rows skip the end-of-set phase because rows is false.
        int failed = phase(fn, SNMP_OP_SET_TEST, oid, value, &status) ||
                     (rows && phase(fn, SNMP_OP_SET_SECOND, oid, value, &status)) ||
                     phase(fn, SNMP_OP_COMMIT, oid, value, &status);
        // Undo and clean-up write their status here, so that the status of the phase that failed
        // survives for the return value.
        uint32_t ignore;
        if (failed) phase(fn, SNMP_OP_UNDO, oid, value, &ignore);
        // Clean-up runs after success and failure alike. Undo comes before it, and it runs even if
        // the failure was already in the test phase.
        if (rows) phase(fn, SNMP_OP_FINAL, oid, value, &ignore);
        // A handler may fail without filling in a status; that is reported as genErr, so that a
        // failure cannot come back as 0.
        return failed ? (status ? status : static_cast<uint32_t>(SNMP_ERR_GENERR)) : 0u;
    }
};

TEST_F(MibModules, ViewFamilyMatchesUnderItsMask) {
    // Mask bits count from the top bit of the first octet, one for each position; a set bit
    // demands equality. FF 80 covers nine positions, so the tenth arc of 1.3.6.1.2.1.2.2.1.1 is
    // free: ...2.2.1.9.7 matches, but ...2.2.2.1.7 differs at the ninth and gives -1. With FF
    // alone the ninth and tenth lie past the mask and must be equal, so ...2.2.1.9.7 fails.
    struct MaskCase {
        const char *subtree;
        std::vector<uint8_t> mask;
        const char *oid;
        int match;
    } cases[] = {
        {"1.3.6.1.2.1.2.2.1.1", {0xFF, 0x80}, "1.3.6.1.2.1.2.2.1.1.7", 0},
        {"1.3.6.1.2.1.2.2.1.1", {0xFF, 0x80}, "1.3.6.1.2.1.2.2.1.9.7", 0},
        {"1.3.6.1.2.1.2.2.1.1", {0xFF, 0x80}, "1.3.6.1.2.1.2.2.2.1.7", -1},
        {"1.3.6.1.2.1.2.2.1.1", {0xFF}, "1.3.6.1.2.1.2.2.1.1.7", 0},
        {"1.3.6.1.2.1.2.2.1.1", {0xFF}, "1.3.6.1.2.1.2.2.1.9.7", -1},  // positions past the mask are exact
        {"1.3.6.1.2.1.2.2.1.1", {0xFF}, "1.3.6.1.2.1.2.2.9.1.7", -1},
        {"1.3.6.1.2.1", {}, "1.3.6.1.2", -1},                          // shorter than the subtree
        {"1.3.6.1.2.1", {}, "1.3.6.1.2.1", 0},
        {"1.3.6.1.2.1", {0x00}, "1.4.7.1.9.1.5", 0},                   // every position free
    };
    for (const auto &c : cases) {
        // The cases repeat the same view name and subtree with other masks. The mask is not part
        // of the row's key, so the previous row has to go first or the add would meet a duplicate.
        snmp_vacm_destroy_view_table();
        ASSERT_EQ(add_view("v", c.subtree, c.mask), 0);
        MmOid subtree(c.subtree);
        snmp_vacm_viewEntry *e = snmp_vacm_find_viewEntry(1, (const uint8_t *)"v", subtree.c);
        ASSERT_NE(e, nullptr);
        MmOid oid(c.oid);
        EXPECT_EQ(snmp_vacm_view_match(oid.c, e), c.match) << c.subtree << " " << c.oid;
    }
    EXPECT_EQ(snmp_vacm_view_match(nullptr, nullptr), SNMP_RC_NULL_PTR);
}

TEST_F(MibModules, ViewDecisionsLongestFamilyInactiveRowsAndTheProbe) {
    ASSERT_EQ(add_view("v", "1.3.6.1"), 0);
    ASSERT_EQ(add_view("v", "1.3.6.1.2.1.4", {}, 2), 0);
    ASSERT_EQ(add_view("v", "1.3.6.1.2.1.7", {}, 1, 2), 0);  // notInService: plays no part
    ASSERT_EQ(add_view("w", "1.3.6.1.2.1.4", {}, 2), 0);
    // Equal lengths under a mask: the later (greater) subtree decides.
    ASSERT_EQ(add_view("m", "1.3.6.1.2.1.5", {0xFC}, 1), 0);
    // FC fixes the first six positions and frees the seventh, so 1.3.6.1.2.1.9.1 matches the
    // families ending in 5 and in 6. Both have seven arcs; the one ending in 6 sorts later and is
    // excluded, hence -1.
    ASSERT_EQ(add_view("m", "1.3.6.1.2.1.6", {0xFC}, 2), 0);
    struct ViewCase {
        const char *view, *oid;
        int subtree, result;
    } cases[] = {
        {"v", "1.3.6.1.2.1.1.1.0", 0, 0},     {"v", "1.3.6.1.2.1.4.20.1.1", 0, -1},
        {"v", "1.3.6.1.2.1.7.1.0", 0, 0},     {"w", "1.3.6.1.2.1", 1, 0},
        {"w", "1.3.6.1.2.1", 0, -1},          {"w", "1.3.6.2", 1, -1},
        {"m", "1.3.6.1.2.1.9.1", 0, -1},      {"nothere", "1.3.6.1", 0, -1},
        {"", "1.3.6.1", 0, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(in_view(c.view, c.oid, c.subtree), c.result) << c.view << " " << c.oid;
}

TEST_F(MibModules, InitialViewSetsOrdersAndExactContexts) {
    EXPECT_EQ(snmp_vacm_create_initial_mibViews(2), 0);
    int internet = 0, restricted = 0;
    EXPECT_EQ(in_view("restricted", "1.3.6.1.2.1.11.1.0"), 0);
    EXPECT_EQ(in_view("restricted", "1.3.6.1.2.1.2.1.0"), -1);
    // Each found subtree adds 1, so the total of 5 shows that all of these rows exist in the
    // restricted view. The names are passed with explicit lengths, 10 for restricted and 8 for
    // internet.
    for (const char *o : {"1.3.6.1.2.1.1", "1.3.6.1.2.1.11", "1.3.6.1.6.3.10.2.1", "1.3.6.1.6.3.11.2.1", "1.3.6.1.6.3.15.1.1"}) {
        MmOid sub(o);
        restricted += snmp_vacm_find_viewEntry(10, (const uint8_t *)"restricted", sub.c) != nullptr;
    }
    MmOid top("1.3.6.1");
    internet += snmp_vacm_find_viewEntry(8, (const uint8_t *)"internet", top.c) != nullptr;
    EXPECT_EQ(internet, 1);
    EXPECT_EQ(restricted, 5);
    EXPECT_EQ(snmp_vacm_create_initial_mibViews(2), SNMP_RC_DUPLICATE);
    EXPECT_EQ(snmp_vacm_create_initial_mibViews(3), 0);
    EXPECT_EQ(snmp_vacm_create_initial_mibViews(4), -1);
    // Sixteen mask octets give 128 bits, one for each arc an OID may have, so the seventeenth is
    // refused.
    EXPECT_EQ(add_view("v", "1.3.6.1", std::vector<uint8_t>(17, 0xFF)), SNMP_RC_INCORRECT_LENGTH);

    // The strings are named variables because the records below borrow their buffers. long33 is
    // one character over the 32 allowed for a group row's security name.
    std::string g = "grp", ab = "ab", c = "c", long33(33, 'x');
    // Added in an order that differs from the sorted one: model 2 first, then ab before c. The
    // walk further down can therefore only come out right if the table sorts its rows.
    snmp_vacm_group_config rows[] = {{2, mm_admin(c), mm_admin(g), 3, 1}, {1, mm_admin(ab), mm_admin(g), 3, 1},
                                     {1, mm_admin(c), mm_admin(g), 3, 1}};
    for (auto &r : rows) ASSERT_EQ(snmp_vacm_add_group_entry(&r), 0);
    snmp_vacm_group_config bad = {1, mm_admin(long33), mm_admin(g), 3, 1};
    EXPECT_EQ(snmp_vacm_add_group_entry(&bad), SNMP_RC_INCORRECT_LENGTH);
    snmp_vacm_access_config a = {mm_admin(g), mm_admin(ab), 3, 1, 2, mm_admin(g), mm_admin(g), mm_admin(g), 3, 1};
    ASSERT_EQ(snmp_vacm_add_access_entry(&a), 0);
    // The row asks for prefix matching, value 2, yet this lookup is by key: ab finds it and abc
    // does not. Prefix matching must not creep into the lookup, or two rows with similar prefixes
    // could be confused.
    EXPECT_NE(snmp_vacm_find_accessEntry(3, (const uint8_t *)"grp", 2, (const uint8_t *)"ab", 3, 1), nullptr);
    EXPECT_EQ(snmp_vacm_find_accessEntry(3, (const uint8_t *)"grp", 3, (const uint8_t *)"abc", 3, 1), nullptr)
        << "a context that only begins with the prefix";

    // The order GetNext walks: model first, then the shorter name.
    std::vector<std::string> names;
    // The walk starts at the bare column OID without an index. Each GetNext puts the name it found
    // into the binding, which is then the starting point of the next call, so the same binding
    // goes round three times and its final contents are freed once.
    snmp_varBind vb{};
    vb.name = snmp_create_oid_container("1.3.6.1.6.3.16.1.2.1.3");
    snmp_binder b{};
    b.operation = SNMP_OP_GETNEXT;
    b.batch_count = 1;
    b.varBinds = &vb;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(snmp_vacm_request(&b), 0);
        char *t = snmp_oid_to_string(vb.name);
        names.push_back(t);
        free(t);
    }
    // The index is the model, the name's length and its characters: c under model 1 reads 1.1.99
    // and ab reads 1.2.97.98. Because the length comes first, c sorts before ab.
    EXPECT_EQ(names, (std::vector<std::string>{"1.3.6.1.6.3.16.1.2.1.3.1.1.99", "1.3.6.1.6.3.16.1.2.1.3.1.2.97.98",
                                               "1.3.6.1.6.3.16.1.2.1.3.2.1.99"}));
    snmp_free_container(vb.name);
    snmp_free_container(vb.value);
}

TEST_F(MibModules, SpinLocksWrapFrom2147483646ToZero) {
    // The getter and setter reach the lock directly, so the test can start near the top of the
    // range and see the stored value without sending a Get.
    struct LockCase {
        snmp_moh_function fn;
        const char *oid;
        int32_t (*get)();
        void (*put)(int32_t);
    } cases[] = {{snmp_vacm_request, "1.3.6.1.6.3.16.1.5.1.0", snmp_vacm_get_spinlock, snmp_vacm_set_spinlock},
                 {snmp_usm_user_request, "1.3.6.1.6.3.15.1.2.1.0", snmp_usm_get_spinlock, snmp_usm_set_spinlock}};
    for (const auto &c : cases) {
        // A Set must name the current value, and it then adds one. With 2147483646 stored, 5 is
        // refused and changes nothing; 2147483646 is accepted and the lock goes to 0, not to
        // 2147483647. A following Set of 0 gives 1.
        c.put(2147483646);
        EXPECT_EQ(set(c.fn, c.oid, 5), static_cast<uint32_t>(SNMP_ERR_INCONSISTENTVALUE)) << c.oid;
        EXPECT_EQ(c.get(), 2147483646);
        EXPECT_EQ(set(c.fn, c.oid, 2147483646), 0u) << c.oid;
        EXPECT_EQ(c.get(), 0);
        EXPECT_EQ(set(c.fn, c.oid, 0), 0u);
        EXPECT_EQ(c.get(), 1);
    }
}

TEST_F(MibModules, RowsCreatedBySetAndTheAgingPasses) {
    // A group row: createAndGo without its group name is refused and leaves nothing.
    const char *grp_status = "1.3.6.1.6.3.16.1.2.1.5.3.2.117.49";
    EXPECT_EQ(set(snmp_vacm_request, grp_status, 4), static_cast<uint32_t>(SNMP_ERR_INCONSISTENTVALUE));
    EXPECT_EQ(snmp_vacm_find_groupEntry(3, 2, (const uint8_t *)"u1"), nullptr);
    EXPECT_EQ(set(snmp_vacm_request, grp_status, 5), 0u);
    snmp_vacm_groupEntry *g = snmp_vacm_find_groupEntry(3, 2, (const uint8_t *)"u1");
    ASSERT_NE(g, nullptr);
    // Value 5, createAndWait, accepts the missing group name and keeps the row as 3, notReady. The
    // aging passes below depend on this state.
    EXPECT_EQ(g->rowStatus, 3);
    // An access row by createAndGo alone: active, exact match, no views.
    EXPECT_EQ(set(snmp_vacm_request, "1.3.6.1.6.3.16.1.4.1.9.1.103.0.3.2", 4), 0u);
    // The index 1.103.0.3.2 reads as group g, an empty context prefix, model 3 and level 2, which
    // are the arguments of this lookup. The empty prefix is passed as length 0 with a null
    // pointer.
    snmp_vacm_accessEntry *a = snmp_vacm_find_accessEntry(1, (const uint8_t *)"g", 0, nullptr, 3, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rowStatus, 1);
    EXPECT_EQ(a->contextMatch, 1);
    EXPECT_EQ(a->readViewName.length, 0u);
    // vacmContextName is never writable.
    EXPECT_EQ(set(snmp_vacm_request, "1.3.6.1.6.3.16.1.1.1.1.0", 1), static_cast<uint32_t>(SNMP_ERR_NOTWRITABLE));
    // Aging: the notReady group goes at the second pass, the active access row stays.
    snmp_vacm_cleanup();
    // One pass must spare the row, so that a manager that is still filling it in has at least the
    // time between two passes.
    EXPECT_NE(snmp_vacm_find_groupEntry(3, 2, (const uint8_t *)"u1"), nullptr);
    snmp_vacm_cleanup();
    EXPECT_EQ(snmp_vacm_find_groupEntry(3, 2, (const uint8_t *)"u1"), nullptr);
    EXPECT_NE(snmp_vacm_find_accessEntry(1, (const uint8_t *)"g", 0, nullptr, 3, 2), nullptr);

    // A user row created by Set: createAndWait leaves it notReady, two passes remove it.
    const char *user_status = "1.3.6.1.6.3.15.1.2.2.1.13.2.1.2.2.117.49";
    EXPECT_EQ(set(snmp_usm_user_request, user_status, 5), 0u);
    // These are the parts of the index in user_status: engine ID length 2 with the bytes 1 and 2,
    // then name length 2 with u1. The lookup takes them apart, with a length for each.
    const uint8_t id[] = {1, 2}, name[] = {'u', '1'};
    snmp_usm_userEntry *u = snmp_usm_find_userEntry(2, id, 2, name);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->row_status, 3);
    snmp_usm_cleanup();
    EXPECT_NE(snmp_usm_find_userEntry(2, id, 2, name), nullptr);
    snmp_usm_cleanup();
    EXPECT_EQ(snmp_usm_find_userEntry(2, id, 2, name), nullptr);
}

TEST_F(MibModules, TargetTagSearchAndAddressRecords) {
    // A start name of length 0 with a null pointer means the search begins at the first row; on an
    // empty table it finds nothing.
    EXPECT_EQ(snmp_target_find_addrEntry_by_tag(0, nullptr, 2, (const uint8_t *)"ab"), nullptr);
    EXPECT_EQ(snmp_target_find_paramsEntry(1, (const uint8_t *)"p"), nullptr);
    snmp_net_addr udp{}, other{};
    udp.domain = SNMP_DOMAIN_UDP;
    other.domain = SNMP_DOMAIN_TCP;
    struct TagRow {
        const char *name, *tags;
    } rows[] = {{"r1", "ab cd"}, {"r2", ""}, {"r3", "abc"}};
    for (const auto &r : rows) {
        snmp_target_addr_config c = {2, (const uint8_t *)r.name, &udp, 1500, 3, static_cast<uint32_t>(strlen(r.tags)),
                                     (const uint8_t *)r.tags, 1, (const uint8_t *)"p", 3, 1, nullptr, 484};
        ASSERT_EQ(snmp_target_add_addr_entry(&c), 0);
    }
    // The search returns the first match after the start name, so feeding each found name back in
    // visits the matches in table order until null ends the loop. The found row must stay in the
    // table meanwhile, because its name is the next starting point.
    auto walk = [](const char *tag) {
        std::string names;
        const snmp_target_addrEntry *e = nullptr;
        while ((e = snmp_target_find_addrEntry_by_tag(e ? e->name.length : 0, e ? e->name.bytes : nullptr,
                                                       static_cast<uint32_t>(strlen(tag)), (const uint8_t *)tag)))
            names += std::string(reinterpret_cast<const char *>(e->name.bytes), e->name.length) + " ";
        return names;
    };
    // The expected result includes r3, whose list holds abc and no tag ab: the search compares
    // text inside the list and not whole tags. The row r2 with its empty list is not found by any
    // of the three searches.
    EXPECT_EQ(walk("ab"), "r1 r3 ");
    EXPECT_EQ(walk("cd"), "r1 ");
    EXPECT_EQ(walk("zz"), "");
    // The start name has to be that of an existing row. The search does not go on from the place
    // where r0 would sort, although r1 would follow it and matches.
    EXPECT_EQ(snmp_target_find_addrEntry_by_tag(2, (const uint8_t *)"r0", 2, (const uint8_t *)"ab"), nullptr)
        << "a start name that names no row";
    snmp_target_addr_config none = {2, (const uint8_t *)"r9", nullptr, 1500, 3, 0, nullptr, 0, nullptr, 3, 1, nullptr, 484};
    EXPECT_EQ(snmp_target_add_addr_entry(&none), SNMP_RC_NULL_PTR);
    // A mask must share the domain of its address; here a TCP mask is paired with a UDP address.
    // The lookup after it checks that neither refused record left a row r9 behind.
    snmp_target_addr_config mask = {2, (const uint8_t *)"r9", &udp, 1500, 3, 0, nullptr, 0, nullptr, 3, 1, &other, 484};
    EXPECT_EQ(snmp_target_add_addr_entry(&mask), SNMP_RC_INCONSISTENT_VALUE);
    EXPECT_EQ(snmp_target_find_addrEntry(2, (const uint8_t *)"r9"), nullptr);
    snmp_target_addr_config dup = {2, (const uint8_t *)"r1", &udp, 1500, 3, 0, nullptr, 0, nullptr, 3, 1, nullptr, 484};
    EXPECT_EQ(snmp_target_add_addr_entry(&dup), SNMP_RC_DUPLICATE);
}

TEST_F(MibModules, CommunityForNotify) {
    snmp_request *r = snmp_create_snmp_request(1, 1);
    ASSERT_NE(r, nullptr);
    snmp_net_addr to{};
    to.domain = SNMP_DOMAIN_UDP;
    to.address.family = 1;
    to.address.address[0] = 127;
    to.address.address[3] = 1;
    to.port = htons(16300);
    // The request borrows the address and the security name, which belong to this test. They have
    // to be detached again before the request is freed at the end.
    r->address = &to;
    std::string sec = "public";
    r->securityName = mm_admin(sec);
    EXPECT_EQ(snmp_community_for_notify(r), SNMP_RC_NOT_FOUND) << "empty table";
    snmp_target_addr_config t = {2, (const uint8_t *)"a1", &to, 1500, 3, 3, (const uint8_t *)"tag", 1,
                                 (const uint8_t *)"p", 3, 1, nullptr, 484};
    ASSERT_EQ(snmp_target_add_addr_entry(&t), 0);
    // Rows sort by the length of the index first, so the order is b, c, d, a2. The row b is
    // skipped as notInService; c carries the tag of address row a1, whose address and port equal
    // the destination, so its name, tagged, is chosen before d is reached.
    struct CommRow {
        const char *index, *name, *tag;
        int status;
    } rows[] = {{"b", "inactive", "", 2}, {"c", "tagged", "tag", 1}, {"d", "later", "", 1}, {"a2", "othertag", "zz", 1}};
    for (const auto &row : rows) {
        snmp_community_config c = {static_cast<uint32_t>(strlen(row.index)), (const uint8_t *)row.index,
                                   static_cast<uint32_t>(strlen(row.name)), (const uint8_t *)row.name, 6,
                                   (const uint8_t *)"public", 0, nullptr, 0, nullptr,
                                   static_cast<uint32_t>(strlen(row.tag)), (const uint8_t *)row.tag, 3, row.status};
        ASSERT_EQ(snmp_community_add_comm_entry(&c), 0);
    }
    snmp_community_config dup = {1, (const uint8_t *)"b", 1, (const uint8_t *)"x", 1, (const uint8_t *)"x", 0, nullptr,
                                 0, nullptr, 0, nullptr, 3, 1};
    EXPECT_EQ(snmp_community_add_comm_entry(&dup), SNMP_RC_DUPLICATE);
    ASSERT_EQ(snmp_community_for_notify(r), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->community), r->community_len), "tagged")
        << "a2's tag matches no address row, b is not active, c sorts before d";
    // The address row was added from this same variable, and changing the port here must not
    // change the row. The destination then no longer equals a1, so c drops out and d, whose empty
    // tag ties it to no address, supplies the community.
    to.port = htons(16301);
    ASSERT_EQ(snmp_community_for_notify(r), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->community), r->community_len), "later");
    r->address = nullptr;  // borrowed: the request frees none of them
    r->securityName = {0, nullptr};
    r->community = nullptr;
    r->community_len = 0;
    snmp_free_snmp_request(r);
}

TEST_F(MibModules, CommunityAuthenticatesByTagMaskAndContext) {
    snmp_net_addr from{};
    from.domain = SNMP_DOMAIN_UDP;
    from.address.family = 1;
    const uint8_t lo[4] = {10, 1, 2, 3};
    memcpy(from.address.address, lo, 4);
    from.port = htons(5000);
    snmp_message m{};
    std::string community = "public";
    // The message borrows the community string for reading; the casts only satisfy the field's
    // type.
    m.community = (uint8_t *)community.data();
    m.community_len = 6;
    m.pdu_type = 160;
    m.msgMaxSize = 1500;
    EXPECT_EQ(snmp_community_auth_msg(&from, &m), SNMP_RC_NOT_AUTHENTICATED) << "empty table";

    // Address rows: one 10.1.2.0/24 with any port and MMS 900, one not active.
    snmp_net_addr net = from, mask{};
    net.address.address[3] = 0;
    net.port = htons(1);
    mask.domain = SNMP_DOMAIN_UDP;
    mask.address.family = 1;
    memset(mask.address.address, 0xFF, 3);
    mask.port = 0;
    snmp_target_addr_config t = {3, (const uint8_t *)"net", &net, 1500, 3, 4, (const uint8_t *)"lan1", 1,
                                 (const uint8_t *)"p", 3, 1, &mask, 900};
    ASSERT_EQ(snmp_target_add_addr_entry(&t), 0);
    snmp_target_addr_config off = {3, (const uint8_t *)"off", &from, 1500, 3, 4, (const uint8_t *)"wan1", 1,
                                   (const uint8_t *)"p", 3, 2, nullptr, 0};
    ASSERT_EQ(snmp_target_add_addr_entry(&off), 0);
    // The default context, the empty name, must be a row of the context table: the context check
    // looks it up, and current_vacm_context_p is left pointing to what it finds.
    snmp_adminString none = {0, nullptr};
    ASSERT_EQ(snmp_vacm_add_context_entry(&none), 0);
    // With local set, the row's context engine is this agent's own ID; otherwise it is the three
    // bytes xyz, which belong to another engine. An empty tag means that the origin address is not
    // checked for that community.
    struct AuthRow {
        const char *index, *name, *sec, *context, *tag;
        int local;
    } rows[] = {{"a", "public", "lansec", "", "lan", 1},
                {"b", "wan", "wansec", "", "wan", 1},
                {"c", "foreign", "fsec", "", "", 0},
                {"d", "nocontext", "nsec", "ctx9", "", 1}};
    for (const auto &row : rows) {
        snmp_community_config c = {static_cast<uint32_t>(strlen(row.index)), (const uint8_t *)row.index,
                                   static_cast<uint32_t>(strlen(row.name)), (const uint8_t *)row.name,
                                   static_cast<uint32_t>(strlen(row.sec)), (const uint8_t *)row.sec,
                                   row.local ? engine_ID_len : 3u, row.local ? engine_ID : (const uint8_t *)"xyz",
                                   static_cast<uint32_t>(strlen(row.context)), (const uint8_t *)row.context,
                                   static_cast<uint32_t>(strlen(row.tag)), (const uint8_t *)row.tag, 3, 1};
        ASSERT_EQ(snmp_community_add_comm_entry(&c), 0) << row.index;
    }
    // The community public selects row a; its tag lan is found in the address row net, whose
    // masked address covers the origin. The message then carries the security name lansec, and its
    // maximum size drops from 1500 to the row's 900.
    ASSERT_EQ(snmp_community_auth_msg(&from, &m), 0) << "10.1.2.3 under the /24 mask, any port";
    EXPECT_EQ(std::string((const char *)m.userName, m.userName_len), "lansec");
    EXPECT_EQ(m.msgMaxSize, 900) << "the address row's MMS";
    // The matched row is left in a global as a side effect. A refusal has to clear it, as checked
    // further down, or a later reader would see the row of an earlier message.
    EXPECT_EQ(current_community_p, snmp_community_find_commEntry(1, (const uint8_t *)"a"));
    EXPECT_NE(current_vacm_context_p, nullptr);

    // The same origin as an IPv4-mapped IPv6 address.
    snmp_net_addr mapped{};
    mapped.domain = 15;
    mapped.address.family = 2;
    // Ten zero octets, two of FF and then the IPv4 address make the mapped form ::ffff:10.1.2.3.
    // It has to be compared as the IPv4 address it carries, since the address row is a UDP row
    // over IPv4.
    mapped.address.address[10] = mapped.address.address[11] = 0xFF;
    memcpy(mapped.address.address + 12, lo, 4);
    mapped.port = htons(7);
    snmp_message m6{};
    m6.community = (uint8_t *)community.data();
    m6.community_len = 6;
    m6.pdu_type = 161;
    EXPECT_EQ(snmp_community_auth_msg(&mapped, &m6), 0);

    from.address.address[2] = 9;  // 10.1.9.3: outside the mask
    snmp_message m2{};
    m2.community = (uint8_t *)community.data();
    m2.community_len = 6;
    m2.pdu_type = 160;
    EXPECT_EQ(snmp_community_auth_msg(&from, &m2), SNMP_RC_NOT_AUTHENTICATED);
    EXPECT_EQ(m2.userName_len, 0u) << "a refusal leaves the message";
    EXPECT_EQ(current_community_p, nullptr);
    auto check = [&](const char *name, uint8_t pdu) {
        snmp_message x{};
        x.community = (uint8_t *)name;
        x.community_len = static_cast<uint32_t>(strlen(name));
        x.pdu_type = pdu;
        return snmp_community_auth_msg(&from, &x);
    };
    EXPECT_EQ(check("wan", 160), SNMP_RC_NOT_AUTHENTICATED) << "a tagged address row that is not active";
    // The row's context engine is xyz, so a request cannot be handled by this agent. A
    // notification with the same community is accepted on the next line, because PDU type 167
    // skips that check.
    EXPECT_EQ(check("foreign", 160), SNMP_RC_MPD_UNKNOWN_PDU_HANDLER);
    EXPECT_EQ(check("foreign", 167), 0) << "notifications skip the context checks";
    // ctx9 was not added to the context table, which holds only the empty name. That is a
    // different result from the foreign engine, so callers can tell the two cases apart.
    EXPECT_EQ(check("nocontext", 163), SNMP_RC_APPL_UNKNOWN_CONTEXT);
    EXPECT_EQ(check("nocontext", 170), SNMP_RC_NOK);
    // The fixture does not reset this global, while TearDown destroys the context rows it could
    // still point to.
    current_vacm_context_p = nullptr;
}

// The system group registers once per process.
void mm_system_group() {
    // The static keeps the result of the one registration, so later calls check it without
    // registering again. A failing ASSERT here returns from this helper only; the calling test
    // goes on.
    static int started = snmp_init_system_group();
    ASSERT_EQ(started, 0);
}

TEST_F(MibModules, CapabilitySlotsAndLocalSystemSets) {
    mm_system_group();
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.1", "one"), 0);
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.2", "two"), 0);
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.3", "three"), 0);
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.1", "again"), SNMP_RC_DUPLICATE);
    EXPECT_EQ(snmp_add_agent_capabilities("1.3..6", "bad"), SNMP_RC_INVALID_OID);
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.4", "caf\xc3\xa9"), SNMP_RC_INVALID_ASCII_NVT);
    EXPECT_EQ(snmp_delete_agent_capabilities("1.3.6.1.9.2"), 0);
    EXPECT_EQ(snmp_delete_agent_capabilities("1.3.6.1.9.2"), SNMP_RC_NOT_FOUND);
    // The slots fill as one, two, three. Deleting two empties slot 2, and five goes there and not
    // into a fourth slot, so the Get for index 2 of the sysORID column has to show 1.3.6.1.9.5.
    EXPECT_EQ(snmp_add_agent_capabilities("1.3.6.1.9.5", "five"), 0);
    uint32_t status = 0;
    snmp_varBind vb{};
    vb.name = snmp_create_oid_container("1.3.6.1.2.1.1.9.1.2.2");
    snmp_binder b{};
    b.operation = SNMP_OP_GET;
    b.batch_count = 1;
    b.varBinds = &vb;
    ASSERT_EQ(snmp_system_request(&b), 0);
    char *t = snmp_oid_to_string(vb.value);
    EXPECT_STREQ(t, "1.3.6.1.9.5") << "the lowest empty slot is taken";
    free(t);
    snmp_free_container(vb.name);
    snmp_free_container(vb.value);
    (void)status;
    // The fixture does not clear the capability slots, so the three entries still present are
    // taken out here to leave the table as other tests expect it.
    for (const char *o : {"1.3.6.1.9.1", "1.3.6.1.9.3", "1.3.6.1.9.5"}) snmp_delete_agent_capabilities(o);

    // Integer cases use number and the other types use value. The refusals sit at the edges:
    // sysServices takes 0 to 127, so 128 and -1 fail; an OID that begins with 1 needs a second arc
    // below 40, so 1.40.1 fails; the authentication trap switch takes 1 or 2, so 3 fails.
    struct LocalCase {
        const char *oid;
        uint8_t type;
        std::string value;
        int32_t number;
        int rc;
    } cases[] = {
        {"1.3.6.1.2.1.1.7.0", SNMP_SMI_INTEGER, "", 128, SNMP_RC_INVALID_VALUE},
        {"1.3.6.1.2.1.1.7.0", SNMP_SMI_INTEGER, "", -1, SNMP_RC_INVALID_VALUE},
        {"1.3.6.1.2.1.1.7.0", SNMP_SMI_INTEGER, "", 72, 0},
        {"1.3.6.1.2.1.1.2.0", SNMP_SMI_OBJECT_IDENTIFIER, "1.40.1", 0, SNMP_RC_INVALID_VALUE},
        {"1.3.6.1.2.1.1.2.0", SNMP_SMI_OBJECT_IDENTIFIER, "1.3.6.1.4.1.4242", 0, 0},
        {"1.3.6.1.2.1.1.1.0", SNMP_SMI_OCTET_STRING, "a local description", 0, 0},
        {"1.3.6.1.2.1.11.30.0", SNMP_SMI_INTEGER, "", 3, SNMP_RC_INVALID_VALUE},
    };
    for (const auto &c : cases) {
        snmp_varBind v{};
        v.name = snmp_create_oid_container(c.oid);
        if (c.type == SNMP_SMI_INTEGER) {
            v.value = snmp_create_value_container(&c.number, 4, c.type, 0);
        } else if (c.type == SNMP_SMI_OBJECT_IDENTIFIER) {
            std::vector<uint32_t> arcs;
            // Splits the text at its dots; at the last arc find gives npos, substr takes the rest,
            // and the index moves to the end. Building from numbers lets 1.40.1 reach the setter
            // without depending on whether the text conversion would accept it.
            for (size_t at = 0; at < c.value.size();) {
                size_t dot = c.value.find('.', at);
                arcs.push_back(static_cast<uint32_t>(std::stoul(c.value.substr(at, dot - at))));
                at = dot == std::string::npos ? c.value.size() : dot + 1;
            }
            v.value = snmp_create_oid_container_by_int(arcs.data(), static_cast<uint32_t>(arcs.size()));
        } else {
            v.value = snmp_create_value_container(c.value.data(), static_cast<uint32_t>(c.value.size()), c.type, 0);
        }
        ASSERT_NE(v.value, nullptr);
        EXPECT_EQ(snmp_local_config_set(&v), c.rc) << c.oid << " " << c.value << c.number;
        snmp_free_container(v.name);
        snmp_free_container(v.value);
    }
    char *e = snmp_oid_to_string(snmp_enterpriseID_p);
    EXPECT_STREQ(e, "1.3.6.1.4.1.4242") << "the enterprise ID follows sysObjectID";
    free(e);
}

TEST_F(MibModules, GroupSetsAreReportedToTheHostsConfigurationHook) {
    // The group may be registered once per process, and the static keeps that true when the test
    // is repeated in the same run.
    static int started = snmp_init_snmp_group();
    ASSERT_EQ(started, 0);
    mm_hook_calls = mm_hook_answer = 0;
    const char *eat = "1.3.6.1.2.1.11.30.0";
    EXPECT_EQ(set(snmp_snmp_request, eat, 1, false), 0u);
    EXPECT_EQ(mm_hook_calls, 1);
    // Seven is the number of arcs in 1.3.6.1.2.1.11, the group's own subtree, while the hook's OID
    // is the full instance with 30.0 behind it.
    EXPECT_EQ(mm_hook_len, 7u);
    EXPECT_EQ(mm_hook_oid, eat);
    EXPECT_EQ(mm_hook_value, 1);
    EXPECT_EQ(snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS], 1u);
    // Any answer other than 0 would do as a refusal of the host; the Set has passed its test phase
    // by then, so it fails at commit. The value must still read 1 afterwards, not the requested 2.
    mm_hook_answer = 5;
    EXPECT_EQ(set(snmp_snmp_request, eat, 2, false), static_cast<uint32_t>(SNMP_ERR_COMMITFAILED));
    EXPECT_EQ(snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS], 1u) << "a refused change keeps the value";
    // A local set is the host's own: no report.
    mm_hook_calls = mm_hook_answer = 0;
    snmp_varBind v{};
    v.name = snmp_create_oid_container(eat);
    int32_t two = 2;
    v.value = snmp_create_value_container(&two, 4, SNMP_SMI_INTEGER, 0);
    // This changes the same variable without going through the request handler, so the host does
    // not get its own change reported back; the value goes from 1 to 2 while the call count stays
    // 0.
    EXPECT_EQ(snmp_local_config_set(&v), 0);
    snmp_free_container(v.name);
    snmp_free_container(v.value);
    EXPECT_EQ(mm_hook_calls, 0);
    EXPECT_EQ(snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS], 2u);
}

TEST_F(MibModules, SetSerialNoWraps) {
    static int started = snmp_init_snmp_set_group();
    ASSERT_EQ(started, 0);
    // The serial number follows the same rule as the spin locks: 7 is not the current value and is
    // refused, and naming 2147483646 correctly takes it to 0.
    snmp_set_snmpSetSerialNo(2147483646);
    EXPECT_EQ(set(snmp_snmpSet_request, "1.3.6.1.6.3.1.1.6.1.0", 7, false),
              static_cast<uint32_t>(SNMP_ERR_INCONSISTENTVALUE));
    EXPECT_EQ(set(snmp_snmpSet_request, "1.3.6.1.6.3.1.1.6.1.0", 2147483646, false), 0u);
    EXPECT_EQ(snmp_get_snmpSetSerialNo(), 0);
}
TEST_F(MibModules, NotifyFilterMasksAndDecisions) {
    const uint8_t ff80[] = {0xFF, 0x80};
    snmp_container *mask = snmp_create_value_container(ff80, 2, SNMP_SMI_OCTET_STRING, 0);
    ASSERT_EQ(snmp_notify_add_filterMember("masked", "1.3.6.1.2.1.2.2.1.1", mask, 1, 3), 0);
    ASSERT_EQ(snmp_notify_add_filterMember("plain", "1.3.6.1.2.1.2.2.1.1", nullptr, 1, 3), 0);
    snmp_free_container(mask);
    EXPECT_EQ(snmp_notify_add_filterMember("bad", "not.an.oid", nullptr, 1, 3), -1);
    // The row is looked up by its exact subtree first and then matched against the OID. A missing
    // row gives -100, which the expectations do not use, so a failed lookup cannot pass for a
    // mismatch, -1.
    auto match = [](const char *profile, const char *text) {
        MmOid prof("1.3.6.1.2.1.2.2.1.1"), oid(text);
        snmp_notify_filterEntry *row =
            snmp_notify_find_filterEntry(static_cast<uint32_t>(strlen(profile)), (const uint8_t *)profile, prof.c);
        return row ? snmp_notify_filter_match(oid.c, row) : -100;
    };
    EXPECT_EQ(match("masked", "1.3.6.1.2.1.2.2.1.1.5"), 0);
    EXPECT_EQ(match("masked", "1.3.6.1.2.1.2.2.1.7.5"), 0) << "position 9 is free";
    EXPECT_EQ(match("masked", "1.3.6.1.2.1.2.3.1.1.5"), -1);
    EXPECT_EQ(match("masked", "1.3.6.1.2.1.2.2.1"), -1) << "shorter than the subtree";
    EXPECT_EQ(match("plain", "1.3.6.1.2.1.2.2.1.1.5"), 0);
    EXPECT_EQ(match("plain", "1.3.6.1.2.1.2.2.1.7.5"), -1);
    EXPECT_EQ(snmp_notify_filter_match(nullptr, nullptr), -69);

    // The profile includes 1.3.6.1.2.1 and excludes the longer 1.3.6.1.2.1.1. For
    // 1.3.6.1.2.1.1.3.0 both match and the longer one decides, -1; 1.3.6.1.2.1.2.1.0 matches the
    // included one only, 0. The value -2 is kept apart for an OID no family covers and for an
    // unknown profile.
    ASSERT_EQ(snmp_notify_add_filterMember("prof", "1.3.6.1.2.1", nullptr, 1, 3), 0);
    ASSERT_EQ(snmp_notify_add_filterMember("prof", "1.3.6.1.2.1.1", nullptr, 2, 3), 0);
    auto decide = [](const char *profile, const char *text) {
        MmOid oid(text);
        return snmp_notify_oid_in_filter(static_cast<uint32_t>(strlen(profile)), (const uint8_t *)profile, oid.c);
    };
    EXPECT_EQ(decide("prof", "1.3.6.1.2.1.1.3.0"), -1);
    EXPECT_EQ(decide("prof", "1.3.6.1.2.1.2.1.0"), 0);
    EXPECT_EQ(decide("prof", "1.3.6.1.4.1.1"), -2);
    EXPECT_EQ(decide("nosuch", "1.3.6.1.2.1.2.1.0"), -2);

    // Configuration refuses informs and lengths beyond the MIB's.
    std::string name = "n1", tag = "ab";
    // The fifth value is the type: 2 asks for informs and is refused, and changing only that field
    // to 1 makes the record acceptable.
    snmp_notify_notify_config c = {2, (const uint8_t *)name.data(), 2, (const uint8_t *)tag.data(), 2, 3, 1};
    EXPECT_EQ(snmp_notify_add_notify_entry(&c), -1);
    c.type = 1;
    EXPECT_EQ(snmp_notify_add_notify_entry(&c), 0);
    EXPECT_NE(snmp_notify_add_notify_entry(&c), 0) << "a duplicate";
    // The buffers really hold two characters each, so the limits of 32 for the name and 255 for
    // the tag must be checked before any byte is read.
    c.name_len = 33;
    EXPECT_NE(snmp_notify_add_notify_entry(&c), 0);
    c.name_len = 2;
    c.tag_len = 256;
    EXPECT_NE(snmp_notify_add_notify_entry(&c), 0);
    ASSERT_NE(snmp_notify_find_notifyEntry(2, (const uint8_t *)"n1"), nullptr);
    EXPECT_EQ(snmp_first_notify_Entry(), snmp_notify_find_notifyEntry(2, (const uint8_t *)"n1"));
}

// The targets a notification is sent to, as the generator hands them to its sender.
std::vector<std::string> mm_sent;
// Takes the place of the real sender and notes version, security model and security name, so a
// target under USM reads "3/3 shades". Returning 0 tells the generator that the send succeeded.
int mm_record_send(snmp_request *r) {
    mm_sent.push_back(std::to_string(r->version) + "/" + std::to_string(r->securityModel) + " " +
                      std::string(reinterpret_cast<const char *>(r->securityName.bytes), r->securityName.length));
    return 0;
}

// An SNMPv3 message carries the user-based security model only: a target whose parameters pair
// message processing model 3 with another model is passed over with an error trace naming it.
TEST_F(MibModules, NotifyPassesOverSnmpv3TargetsOfAnotherSecurityModel) {
    ASSERT_EQ(snmp_vacm_add_viewFamilyMember("all", "1", nullptr, 1, 3), 0);
    std::string grp = "g", view = "all", user = "shades";
    // Group and access rows exist for both security models, so access control would let either
    // target through. The mismatch in the parameters of t-bad is then the only thing left that can
    // make the generator pass it over.
    for (int model : {2, 3}) {
        snmp_vacm_group_config gc = {model, mm_admin(user), mm_admin(grp), 3, 1};
        ASSERT_EQ(snmp_vacm_add_group_entry(&gc), 0);
        snmp_vacm_access_config ac = {mm_admin(grp), mm_admin(""), model, 1, 1, mm_admin(""), mm_admin(""),
                                      mm_admin(view), 3, 1};
        ASSERT_EQ(snmp_vacm_add_access_entry(&ac), 0);
    }
    snmp_net_addr to{};
    to.domain = SNMP_DOMAIN_UDP;
    to.address.family = 1;
    to.address.address[0] = 127;
    to.address.address[3] = 1;
    to.port = htons(16302);
    struct Target {
        const char *addr, *params;
        int model;
    } targets[] = {{"t-bad", "p-bad", 2}, {"t-good", "p-good", 3}};
    for (const auto &t : targets) {
        // The 3 before the security model is the message processing model, equal for both targets.
        // Only the security model differs: 2 for p-bad and 3 for p-good.
        snmp_target_params_config pc = {static_cast<uint32_t>(strlen(t.params)), (const uint8_t *)t.params, 3, t.model,
                                        static_cast<uint32_t>(user.size()), (const uint8_t *)user.data(), 1, 3, 1};
        ASSERT_EQ(snmp_target_add_params_entry(&pc), 0);
        snmp_target_addr_config ac = {static_cast<uint32_t>(strlen(t.addr)), (const uint8_t *)t.addr, &to, 1500, 3, 3,
                                      (const uint8_t *)"tag", static_cast<uint32_t>(strlen(t.params)),
                                      (const uint8_t *)t.params, 3, 1, nullptr, 484};
        ASSERT_EQ(snmp_target_add_addr_entry(&ac), 0);
    }
    // The notify row's tag is the one both address rows carry, so the generator selects both
    // targets and has to decide about each.
    snmp_notify_notify_config nc = {1, (const uint8_t *)"n", 3, (const uint8_t *)"tag", 1, 3, 1};
    ASSERT_EQ(snmp_notify_add_notify_entry(&nc), 0);

    snmp_request *r = snmp_create_snmp_request(3, 2);
    ASSERT_NE(r, nullptr);
    uint32_t ticks = 5;
    // A notification begins with sysUpTime.0 followed by snmpTrapOID.0; the second value here is
    // the OID of authenticationFailure. The containers belong to the request and go with it when
    // it is freed.
    r->varBinds[0].name = snmp_create_oid_container("1.3.6.1.2.1.1.3.0");
    r->varBinds[0].value = snmp_create_value_container(&ticks, 4, SNMP_SMI_TIMETICKS, 0);
    r->varBinds[1].name = snmp_create_oid_container("1.3.6.1.6.3.1.1.4.1.0");
    r->varBinds[1].value = snmp_create_oid_container("1.3.6.1.6.3.1.1.5.5");
    r->varBind_count = 2;

    char path[] = "/tmp/mibmodules-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is needed only for a unique file name; the trace opens the file by its path, so this
    // descriptor is closed at once.
    close(fd);
    TRC1_Set(("ERROR > " + std::string(path)).c_str());
    mm_sent.clear();
    snmp_notify_set_sender(mm_record_send);
    EXPECT_EQ(snmp_generate_notification(r), 0);
    // The sender and the trace target are process-wide. They are put back before the results are
    // checked, and no ASSERT stands between setting and restoring them, so a failure cannot leave
    // them in place for later tests.
    snmp_notify_set_sender(nullptr);
    TRC1_Restore();
    snmp_free_snmp_request(r);
    std::ifstream file(path);
    std::stringstream trace;
    trace << file.rdbuf();
    // The trace text is already in memory here, so the file can be removed before the checks,
    // which leaves nothing behind in /tmp if they fail.
    unlink(path);
    EXPECT_EQ(mm_sent, (std::vector<std::string>{"3/3 shades"}));
    EXPECT_NE(trace.str().find("notification target t-bad: its parameters p-bad pair message processing model 3 with "
                               "security model 2"),
              std::string::npos)
        << trace.str();
    EXPECT_EQ(trace.str().find("t-good"), std::string::npos) << trace.str();
}
}  // namespace mibmodtest
