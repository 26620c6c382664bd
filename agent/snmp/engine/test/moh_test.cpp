// The managed-object handler over the view-based access tables, with a recording test module
// and the snmpEngine group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_local.h"
#include "snmp_moh.h"
#include "snmp_vacm.h"

namespace {
using Arcs = std::vector<uint32_t>;

// For an OID, size_in_use counts arcs and not bytes, so it serves directly as the end of the
// range.
Arcs arcs_of(const snmp_container *c) { return Arcs(SNMP_SUBIDS(c), SNMP_SUBIDS(c) + c->size_in_use); }

std::string dotted(const snmp_container *c) {
    std::string s;
    for (uint32_t a : arcs_of(c)) s += (s.empty() ? "" : ".") + std::to_string(a);
    return s;
}

// Wraps the caller's text without copying it, so the text must outlive the result; here it is a
// string literal in each use. The cast drops const, and a literal must not be written to.
snmp_adminString str(const char *s) { return {static_cast<uint32_t>(strlen(s)), (uint8_t *)s}; }

// A module of instances below its prefix: Get, GetNext and a Set with test, commit and undo
// (values 0-100), recording every call.
struct Module {
    Arcs prefix;
    // Kept in ascending order of the names, because GetNext takes the first row that is greater.
    // Comparing vectors arc by arc gives OID order, with a prefix before its extensions.
    std::vector<std::pair<Arcs, int32_t>> rows;
    struct Call {
        int op;
        uint32_t count;
        std::string first;
    };
    std::vector<Call> calls;
    // The names and old values saved at commit, which undo writes back.
    std::vector<std::pair<Arcs, int32_t>> staged;
    bool fail_commit = false;
    // The pointer leads into rows and holds only until rows is changed. Null means there is no
    // such instance.
    int32_t *find(const Arcs &a) {
        for (auto &r : rows)
            if (r.first == a) return &r.second;
        return nullptr;
    }
    // Serves one batch: varBinds[0] is the first binding of the batch, not of the request, and an
    // index set here starts at 1 within the batch. The handler turns it into the request's index:
    // when module A has the second binding alone, it reports 1 and the test sees 2.
    int serve(snmp_binder *b) {
        // Recorded before the loop, because GetNext overwrites the names in place.
        calls.push_back({b->operation, b->batch_count, dotted(b->varBinds[0].name)});
        for (uint32_t i = 0; i < b->batch_count; i++) {
            snmp_varBind *vb = &b->varBinds[i];
            Arcs name = arcs_of(vb->name);
            if (b->operation == SNMP_OP_GET) {
                int32_t *v = find(name);
                if (!v) {
                    // A missing instance affects its own binding only; the loop goes on and
                    // answers the rest of the batch.
                    do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME);
                    continue;
                }
                vb->value = snmp_replace_container_value(vb->value, v, 4, SNMP_SMI_INTEGER, 0);
            } else if (b->operation == SNMP_OP_GETNEXT) {
                // Strictly greater, so the name of an existing row leads to the row after it,
                // while a bare prefix leads to the first row below it.
                auto it = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.first > name; });
                if (it == rows.end()) {
                    do_endOfMibView(vb);
                    // Keeps the first binding that ran off the end. The loop does not stop there,
                    // as later bindings may still have a successor in this module.
                    if (!b->error_index) b->error_index = static_cast<int32_t>(i) + 1;
                    continue;
                }
                vb->name = snmp_fill_container_with_oid_by_int(vb->name, it->first.data(), it->first.size());
                vb->value = snmp_replace_container_value(vb->value, &it->second, 4, SNMP_SMI_INTEGER, 0);
            } else if (b->operation == SNMP_OP_SET_TEST) {
                // The test phase only looks: unknown name, wrong type and value out of range are
                // all refused before any row changes, and the first bad binding ends the batch.
                if (!find(name)) return doNotWritable(b);
                if (vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
                int32_t v = SNMP_INT(vb->value);
                if (v < 0 || v > 100) {
                    b->error_index = static_cast<int32_t>(i) + 1;
                    return doWrongValue(b);
                }
            } else if (b->operation == SNMP_OP_COMMIT) {
                // Fails before the row is touched, so this module has nothing of its own to
                // restore for that binding.
                if (fail_commit) return -1;
                // find cannot give null here, since the test phase has already refused names
                // without a row. The old value is saved before the new one is written.
                int32_t *v = find(name);
                staged.push_back({name, *v});
                *v = SNMP_INT(vb->value);
            } else if (b->operation == SNMP_OP_UNDO) {
                // Runs through the saved values oldest first, so the latest one wins. In the
                // commit test module B has saved 50 and then 60, and ends on 60. A batch that was
                // tested but not yet committed in a fresh module finds nothing saved and changes
                // nothing.
                for (auto &s : staged)
                    if (s.first == name) *find(name) = s.second;
            }
        }
        // -2 together with an error index says that a binding ran past this module's last row. The
        // search can then go on in the next registration, as the step from module A to module B
        // shows.
        if (b->operation == SNMP_OP_GETNEXT && b->error_index) return -2;
        return 0;
    }
};

// Global, because a handler is registered as a plain function and carries no object; serveA and
// serveB tie each function to its module.
Module modA, modB;
int serveA(snmp_binder *b) { return modA.serve(b); }
int serveB(snmp_binder *b) { return modB.serve(b); }

// The two prefixes are siblings with A before B, which the GetNext tests rely on when they walk
// from one module into the other.
const Arcs kA = {1, 3, 6, 1, 4, 1, 4242, 1};
const Arcs kB = {1, 3, 6, 1, 4, 1, 4242, 2};

Arcs under(const Arcs &p, Arcs tail) {
    Arcs a = p;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// Builds a request, runs it and reads the answer from the same object: handle_snmp_request works
// in place, so name, type and value give the request's content before run and the response after
// it.
struct Req {
    snmp_request *r;
    Req(uint8_t pdu, std::vector<Arcs> names, int version = 1, const char *community = "public") {
        r = snmp_create_snmp_request(version, 200);
        r->varBind_count = static_cast<uint32_t>(names.size());
        r->pdu_type = pdu;
        // Message versions and security models are numbered differently: version 0 is model 1,
        // version 1 is model 2, and the rest is model 3. The default version 1 therefore looks up
        // the group entry of model 2.
        r->securityModel = version == 0 ? 1 : version == 1 ? 2 : 3;
        r->securityLevel = 1;
        snmp_fill_adminString_u(&r->securityName, (const uint8_t *)community, strlen(community));
        for (size_t i = 0; i < names.size(); i++) {
            r->varBinds[i].name = snmp_create_oid_container_by_int(names[i].data(), names[i].size());
            // Bindings start with a Null value, as in a Get; a Set test puts an integer in with
            // set before it calls run.
            r->varBinds[i].value = snmp_create_value_container(nullptr, 0, SNMP_SMI_NULL, 0);
        }
    }
    ~Req() { snmp_free_snmp_request(r); }
    int run() {
        // Passed by address, so a local variable takes whatever the call writes and varBind_max
        // itself stays as it was.
        uint32_t size = r->varBind_max;
        return handle_snmp_request(r, &size);
    }
    std::string name(uint32_t i) const { return dotted(r->varBinds[i].name); }
    uint8_t type(uint32_t i) const { return r->varBinds[i].value->smi_type; }
    // Reads the content as an integer, so it means something only where the binding holds one;
    // check type first where an exception value is possible.
    int32_t value(uint32_t i) const { return SNMP_INT(r->varBinds[i].value); }
    void set(uint32_t i, int32_t v) {
        r->varBinds[i].value = snmp_replace_container_value(r->varBinds[i].value, &v, 4, SNMP_SMI_INTEGER, 0);
    }
};

// The same text as dotted gives, but from an arc list, so that expected and returned names can be
// compared as strings.
std::string s(const Arcs &a) {
    std::string t;
    for (uint32_t x : a) t += (t.empty() ? "" : ".") + std::to_string(x);
    return t;
}

// The registrations are made once for the suite, whereas rows, call records and access tables are
// built afresh for each test. A test may therefore change values and count calls without regard to
// the one before.
class Moh : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        snmp_container *a = snmp_create_oid_container_by_int(kA.data(), kA.size());
        snmp_container *b = snmp_create_oid_container_by_int(kB.data(), kB.size());
        ASSERT_EQ(snmp_register_subtree_with_moh(7, a, serveA, 0, 0), 0);
        // SNMP_MOH_FINAL asks for a closing phase, so module B sees SNMP_OP_FINAL at the end of a
        // Set. Module A is registered without it.
        ASSERT_EQ(snmp_register_subtree_with_moh(8, b, serveB, 1, SNMP_MOH_FINAL), 0);
        snmp_free_container(a);
        snmp_free_container(b);
        ASSERT_EQ(snmp_init_fwrkmib(), 0);
    }
    void SetUp() override {
        // Gives A two scalars, 5 and 6, and a table column with rows 1 to 5 holding 10 to 50, all
        // in ascending order as GetNext needs.
        modA.rows = {{under(kA, {1, 0}), 5}, {under(kA, {2, 0}), 6}};
        for (uint32_t i = 1; i <= 5; i++) modA.rows.push_back({under(kA, {3, i}), static_cast<int32_t>(10 * i)});
        modB.rows = {{under(kB, {1, 0}), 50}};
        modA.calls.clear();
        modB.calls.clear();
        modA.staged.clear();
        modB.staged.clear();
        modA.fail_commit = false;
        // The same community is entered for models 1 and 2. There is no entry for model 3, so a
        // version 3 request would find no group here.
        for (int model : {1, 2}) {
            snmp_vacm_group_config g = {model, str("public"), str("grp"), 3, 1};
            ASSERT_EQ(snmp_vacm_add_group_entry(&g), 0);
            snmp_vacm_access_config ac = {str("grp"), str(""), model, 1, 1, str("all"), str("all"), str(""), 3, 1};
            ASSERT_EQ(snmp_vacm_add_access_entry(&ac), 0);
        }
        ASSERT_EQ(snmp_vacm_add_viewFamilyMember("all", "1.3.6.1", nullptr, 1, 3), 0);
        // Row 2 of the table is out of view.
        ASSERT_EQ(snmp_vacm_add_viewFamilyMember("all", (s(kA) + ".3.2").c_str(), nullptr, 2, 3), 0);
    }
    // The access tables belong to the process. Left filled, they would make the next SetUp fail on
    // duplicates and would spoil the test that needs them empty.
    void TearDown() override {
        snmp_vacm_destroy_group_table();
        snmp_vacm_destroy_access_table();
        snmp_vacm_destroy_view_table();
        snmp_vacm_destroy_context_table();
    }
};
}  // namespace

TEST(SnmpMohRegistration, RegistersAndUnregisters) {
    auto oid = [](const char *t) { return snmp_create_oid_container(t); };
    // Neither list is a valid OID: below 1 the second arc may be at most 39, and the first arc may
    // be at most 2. They are built from integers so that the registration itself has to refuse
    // them.
    const uint32_t bad_arcs[] = {1, 40, 3}, three_arcs[] = {3, 1};
    snmp_container *g = oid("1.3.6.1.6.3.10.2.1"), *below = oid("1.3.6.1.6.3.10.2.1.1"),
                   *bad = snmp_create_oid_container_by_int(bad_arcs, 3);
    EXPECT_EQ(snmp_register_subtree_with_moh(0, g, serveA, 0, 0), 0);
    EXPECT_EQ(snmp_register_subtree_with_moh(0, g, snmp_fwrk_request, 0, 0), 0);  // replaces
    // An OID inside a subtree that is already registered is refused, even for the same owner; only
    // the very same OID replaces its handler.
    EXPECT_EQ(snmp_register_subtree_with_moh(0, below, serveA, 0, 0), SNMP_RC_DUPLICATE);
    EXPECT_EQ(snmp_register_subtree_with_moh(0, bad, serveA, 0, 0), SNMP_RC_INVALID_OID);
    EXPECT_EQ(snmp_register_subtree_with_moh(0, nullptr, serveA, 0, 0), SNMP_RC_NOK);
    snmp_container *three = snmp_create_oid_container_by_int(three_arcs, 2);
    EXPECT_EQ(snmp_register_subtree_with_moh(0, three, serveA, 0, 0), SNMP_RC_INVALID_OID);
    EXPECT_EQ(snmp_unregister_subtree_with_moh(5, below), SNMP_RC_NOK);  // another owner
    // below has no registration of its own, having been refused above. Naming it removes the one
    // that covers it, which is why g is gone in the next call.
    EXPECT_EQ(snmp_unregister_subtree_with_moh(0, below), 0);
    EXPECT_EQ(snmp_unregister_subtree_with_moh(0, g), SNMP_RC_NOK);      // already removed
    // The snmpEngine group back, as its start-up leaves it, for what follows in this process.
    EXPECT_EQ(snmp_register_subtree_with_moh(0, g, snmp_fwrk_request, 0, 0), 0);
    for (auto *c : {g, below, bad, three}) snmp_free_container(c);
}

// Needs empty access tables, so it is a plain test and does not use the Moh fixture, whose
// TearDown leaves them empty too.
TEST(SnmpMohRegistration, WithoutAccessTables) {
    ASSERT_EQ(snmp_init_fwrkmib(), 0);
    Req get(SNMP_PDU_GET, {{1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0}});
    // Without a group entry the whole Get is refused, with noSuchName at the first binding.
    EXPECT_EQ(get.run(), SNMP_RC_NOT_IN_VIEW);
    EXPECT_EQ(get.r->error_status, SNMP_ERR_NOSUCHNAME);
    EXPECT_EQ(get.r->error_index, 1);
    // SNMPv3 with a known context but no access entry: every binding out of view.
    Req next(SNMP_PDU_GETNEXT, {{1, 3, 6}, {1, 3, 6, 1, 6, 3, 10}}, 3, "usr");
    // The exceptions stand in the bindings and error_status stays 0; only the return code tells
    // the caller that something was not answered. The requested names are kept.
    EXPECT_EQ(next.run(), SNMP_RC_NOK);
    EXPECT_EQ(next.r->error_status, 0);
    EXPECT_EQ(next.type(0), SNMP_SMI_ENDOFMIBVIEW);
    EXPECT_EQ(next.type(1), SNMP_SMI_ENDOFMIBVIEW);
    EXPECT_EQ(next.name(1), "1.3.6.1.6.3.10");
}

TEST_F(Moh, EngineGroup) {
    // These globals are the very values the group serves, so the test sets them directly and
    // expects them back in the answers.
    engine_ID_len = 5;
    memcpy(engine_ID, "\x80\x00\x01\x02\x03", 5);
    engine_boots = 3;
    engine_mms = 8192;
    // The order is deliberately mixed: an object the group does not have, a known object with the
    // wrong instance, then three good names. The first two get different exceptions and do not
    // keep the others from being answered.
    Req get(SNMP_PDU_GET, {{1, 3, 6, 1, 6, 3, 10, 2, 1, 5, 0},
                           {1, 3, 6, 1, 6, 3, 10, 2, 1, 2, 1},
                           {1, 3, 6, 1, 6, 3, 10, 2, 1, 2, 0},
                           {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0},
                           {1, 3, 6, 1, 6, 3, 10, 2, 1, 4, 0}});
    EXPECT_EQ(get.run(), SNMP_RC_NOK);
    EXPECT_EQ(get.r->error_status, 0);
    EXPECT_EQ(get.type(0), SNMP_SMI_NOSUCHOBJECT);
    EXPECT_EQ(get.type(1), SNMP_SMI_NOSUCHINSTANCE);
    EXPECT_EQ(get.value(2), 3);
    EXPECT_EQ(get.type(3), SNMP_SMI_OCTET_STRING);
    EXPECT_EQ(get.r->varBinds[3].value->tc_type, SNMP_TC_SnmpEngineID);
    EXPECT_EQ(get.r->varBinds[3].value->size_in_use, 5u);
    EXPECT_EQ(get.value(4), 8192);

    // The engine group under 1.3.6.1.6 sorts after both modules under 1.3.6.1.4. So nothing
    // follows its last instance, and a start at 1.3.6 lands in module A.
    Req next(SNMP_PDU_GETNEXT, {{1, 3, 6, 1, 6, 3, 10, 2, 1}, {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0},
                                {1, 3, 6, 1, 6, 3, 10, 2, 1, 4, 0}, {1, 3, 6}});
    EXPECT_EQ(next.run(), SNMP_RC_NOK);
    EXPECT_EQ(next.name(0), "1.3.6.1.6.3.10.2.1.1.0");
    EXPECT_EQ(next.name(1), "1.3.6.1.6.3.10.2.1.2.0");
    EXPECT_EQ(next.name(2), "1.3.6.1.6.3.10.2.1.4.0");  // nothing follows: the requested name
    EXPECT_EQ(next.type(2), SNMP_SMI_ENDOFMIBVIEW);
    EXPECT_EQ(next.name(3), s(under(kA, {1, 0})));     // the first registration in order

    // The group is read-only: the Set must fail and engine_boots must keep its 3.
    Req set(SNMP_PDU_SET, {{1, 3, 6, 1, 6, 3, 10, 2, 1, 2, 0}});
    set.set(0, 9);
    EXPECT_EQ(set.run(), SNMP_RC_NOK);
    EXPECT_EQ(set.r->error_status, SNMP_ERR_NOTWRITABLE);
    EXPECT_EQ(set.r->error_index, 1);
    EXPECT_EQ(engine_boots, 3);
}

TEST_F(Moh, GetBatchesAroundTheView) {
    Req get(SNMP_PDU_GET, {under(kA, {3, 1}), under(kA, {3, 2}), under(kA, {3, 3})});
    EXPECT_EQ(get.run(), SNMP_RC_NOT_IN_VIEW);
    // The hidden middle binding splits what would be one batch: the module is called for 3.1 alone
    // and for 3.3 alone and never sees 3.2.
    ASSERT_EQ(modA.calls.size(), 2u);
    EXPECT_EQ(modA.calls[0].count, 1u);
    EXPECT_EQ(modA.calls[0].first, s(under(kA, {3, 1})));
    EXPECT_EQ(modA.calls[1].first, s(under(kA, {3, 3})));
    EXPECT_EQ(get.value(0), 10);
    EXPECT_EQ(get.type(1), SNMP_SMI_NOSUCHOBJECT);
    EXPECT_EQ(get.value(2), 30);
    // Unregistered names get noSuchObject; one batch serves consecutive bindings.
    Req two(SNMP_PDU_GET, {under(kA, {1, 0}), under(kA, {2, 0}), {1, 3, 6, 1, 4, 1, 9}});
    EXPECT_EQ(two.run(), SNMP_RC_NOK);
    EXPECT_EQ(modA.calls.back().count, 2u);
    EXPECT_EQ(two.type(2), SNMP_SMI_NOSUCHOBJECT);
}

TEST_F(Moh, GetNextSkipsWhatIsOutOfView) {
    // Module A answers 3.1 with 3.2, its next row, which the view hides. The handler has to ask
    // again from there to arrive at 3.3.
    Req next(SNMP_PDU_GETNEXT, {under(kA, {3, 1}), under(kA, {3, 5}), {1, 3, 6, 1, 4, 1, 4242}});
    EXPECT_EQ(next.run(), 0);
    EXPECT_EQ(next.name(0), s(under(kA, {3, 3})));  // row 2 is out of view
    EXPECT_EQ(next.value(0), 30);
    EXPECT_EQ(next.name(1), s(under(kB, {1, 0})));  // past module A into module B
    EXPECT_EQ(next.value(1), 50);
    EXPECT_EQ(next.name(2), s(under(kA, {1, 0})));
}

// The GetNext work areas are kept between requests: fewer bindings, many more, longer names,
// then the first request again, each answered alone.
TEST_F(Moh, GetNextAreasServeRequestsOfAnySize) {
    // Each pair is a requested name and its expected successor. The third name has 18 arcs against
    // 7 in the first, so it needs more room, and it sorts after A's last row, which leads to
    // module B.
    const std::vector<std::pair<Arcs, Arcs>> pairs = {{{1, 3, 6, 1, 4, 1, 4242}, under(kA, {1, 0})},
                                                      {under(kA, {3, 1}), under(kA, {3, 3})},
                                                      {under(kA, {3, 5, 7, 7, 7, 7, 7, 7, 7, 7}), under(kB, {1, 0})}};
    for (size_t count : {3u, 1u, 150u, 2u, 3u}) {
        std::vector<Arcs> names;
        // Shifts the pairs by count, so that a position mostly gets another name than in the
        // request before: position 0 uses pairs 0, 1, 0, 2 and 0 in turn. Names left over from an
        // earlier request would then show as wrong answers.
        for (size_t i = 0; i < count; i++) names.push_back(pairs[(i + count) % pairs.size()].first);
        Req next(SNMP_PDU_GETNEXT, names);
        EXPECT_EQ(next.run(), 0) << count;
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(next.name(static_cast<uint32_t>(i)), s(pairs[(i + count) % pairs.size()].second)) << count << " " << i;
    }
}

TEST_F(Moh, SetRunsItsPhases) {
    // Binding 1 in module B (its own batch, final phase), binding 2 fails its test.
    Req bad(SNMP_PDU_SET, {under(kB, {1, 0}), under(kA, {1, 0})});
    // 60 is within module B's range, 101 is just above module A's limit of 100.
    bad.set(0, 60);
    bad.set(1, 101);
    EXPECT_EQ(bad.run(), SNMP_RC_NOK);
    EXPECT_EQ(bad.r->error_status, SNMP_ERR_WRONGVALUE);
    EXPECT_EQ(bad.r->error_index, 2);
    std::vector<int> opsB;
    for (auto &c : modB.calls) opsB.push_back(c.op);
    // B passed its test but no commit followed, since A's test failed. It is still told to undo
    // and then to finish, so a module must cope with an undo that no commit preceded.
    EXPECT_EQ(opsB, (std::vector<int>{SNMP_OP_SET_TEST, SNMP_OP_UNDO, SNMP_OP_FINAL}));
    EXPECT_EQ(*modA.find(under(kA, {1, 0})), 5);

    Req good(SNMP_PDU_SET, {under(kB, {1, 0}), under(kA, {1, 0})});
    good.set(0, 60);
    good.set(1, 42);
    EXPECT_EQ(good.run(), 0);
    EXPECT_EQ(good.r->error_status, 0);
    EXPECT_EQ(*modA.find(under(kA, {1, 0})), 42);
    EXPECT_EQ(*modB.find(under(kB, {1, 0})), 60);

    // Both tests pass and B commits 70 before A's commit fails. The request then reports binding
    // 2, and B must be put back to 60.
    modA.fail_commit = true;
    Req commit(SNMP_PDU_SET, {under(kB, {1, 0}), under(kA, {1, 0})});
    commit.set(0, 70);
    commit.set(1, 43);
    EXPECT_EQ(commit.run(), SNMP_RC_NOK);
    EXPECT_EQ(commit.r->error_status, SNMP_ERR_COMMITFAILED);
    EXPECT_EQ(commit.r->error_index, 2);
    EXPECT_EQ(*modB.find(under(kB, {1, 0})), 60);  // undone

    // The view is checked before the registration. 3.2 and 2.5 are outside it and give noAccess;
    // the third name is in view but has no module, and the last has a module but no row, so both
    // give notWritable.
    struct Case {
        Arcs name;
        int32_t status, index;
        int rc;
    } cases[] = {
        {under(kA, {3, 2}), SNMP_ERR_NOACCESS, 1, SNMP_RC_NOT_IN_VIEW},
        {{2, 5}, SNMP_ERR_NOACCESS, 1, SNMP_RC_NOT_IN_VIEW},
        {{1, 3, 6, 1, 4, 1, 9, 1}, SNMP_ERR_NOTWRITABLE, 1, SNMP_RC_NOK},
        {under(kA, {9, 0}), SNMP_ERR_NOTWRITABLE, 1, SNMP_RC_NOK},
    };
    for (const auto &c : cases) {
        Req r(SNMP_PDU_SET, {c.name});
        r.set(0, 1);
        EXPECT_EQ(r.run(), c.rc) << s(c.name);
        EXPECT_EQ(r.r->error_status, c.status) << s(c.name);
        EXPECT_EQ(r.r->error_index, c.index) << s(c.name);
    }
}

TEST_F(Moh, GetBulk) {
    // Neither non_repeaters nor max_repetitions is set here, and the answer is a success with no
    // bindings.
    Req none(SNMP_PDU_GETBULK, {under(kA, {3})});
    EXPECT_EQ(none.run(), 0);
    EXPECT_EQ(none.r->varBind_count, 0u);

    // One non-repeater and three repetitions of the other name make 1 + 3 * 1 = 4 bindings. The
    // repetitions go 3.1, 3.3, 3.4, as the view hides 3.2 here too.
    Req bulk(SNMP_PDU_GETBULK, {under(kA, {1}), under(kA, {3})});
    bulk.r->non_repeaters = 1;
    bulk.r->max_repetitions = 3;
    EXPECT_EQ(bulk.run(), 0);
    ASSERT_EQ(bulk.r->varBind_count, 4u);
    EXPECT_EQ(bulk.name(0), s(under(kA, {1, 0})));
    EXPECT_EQ(bulk.name(1), s(under(kA, {3, 1})));
    EXPECT_EQ(bulk.name(2), s(under(kA, {3, 3})));
    EXPECT_EQ(bulk.name(3), s(under(kA, {3, 4})));

    // A budget that holds two bindings of the repetitions.
    int32_t saved = snmp_mh_max_resp_size;
    Req cut(SNMP_PDU_GETBULK, {under(kA, {3})});
    cut.r->max_repetitions = 10;
    // A binding is estimated at 17: 6 for tags and lengths, 10 arcs, and 1 byte for a value as
    // small as 10 to 40. The budget of 51 thus ends the ten repetitions after three bindings.
    snmp_mh_max_resp_size = 3 * (6 + 10 + 1);
    EXPECT_EQ(cut.run(), 0);
    EXPECT_EQ(cut.r->varBind_count, 3u);
    // Less than one binding needs, so the answer is empty, yet still a success.
    snmp_mh_max_resp_size = 10;
    Req tiny(SNMP_PDU_GETBULK, {under(kA, {3}), under(kA, {2})});
    tiny.r->max_repetitions = 2;
    EXPECT_EQ(tiny.run(), 0);
    EXPECT_EQ(tiny.r->varBind_count, 0u);
    // The limit is shared by the process. Only EXPECT checks stand between the change and this
    // line, so a failing check does not skip it.
    snmp_mh_max_resp_size = saved;
}

TEST(SnmpMohHelpers, SetChecksAndCodes) {
    snmp_binder b{};
    // The numbers are those of RowStatus and StorageType in SNMPv2-TC, with current 0 for a row
    // that does not exist. A missing row can be created (4) but not activated (1), and an existing
    // one cannot be created again (4, 5). Storage 4, permanent, refuses destroy (6), and storage
    // 5, readOnly, refuses even notInService (2).
    struct Row {
        int32_t current, requested, storage;
        int rc;
        uint32_t status;
    } rows[] = {
        {0, 1, 3, -1, SNMP_ERR_INCONSISTENTVALUE}, {0, 2, 3, -1, SNMP_ERR_INCONSISTENTVALUE},
        {0, 4, 3, 0, 0},                           {1, 4, 3, -1, SNMP_ERR_INCONSISTENTVALUE},
        {3, 5, 3, -1, SNMP_ERR_INCONSISTENTVALUE}, {1, 6, 4, -1, SNMP_ERR_NOTWRITABLE},
        {1, 2, 5, -1, SNMP_ERR_NOTWRITABLE},       {1, 6, 3, 0, 0},
    };
    for (const auto &r : rows) {
        // A check that succeeds is expected to show status 0, so the status of the row before must
        // not linger.
        b = {};
        EXPECT_EQ(snmp_check_set_rowStatus(r.current, r.requested, r.storage, &b), r.rc) << r.current << r.requested;
        EXPECT_EQ(b.error_status, r.status) << r.current << r.requested;
    }
    // StorageType runs from 1 to 5, so 6 and 0 are wrong values. Moves into or out of permanent
    // (4) are inconsistent, whereas volatile to nonVolatile, 2 to 3, is allowed.
    struct St {
        int32_t current, requested;
        uint32_t status;
    } st[] = {{2, 4, SNMP_ERR_INCONSISTENTVALUE}, {2, 6, SNMP_ERR_WRONGVALUE}, {4, 3, SNMP_ERR_INCONSISTENTVALUE},
              {2, 3, 0}, {3, 0, SNMP_ERR_WRONGVALUE}};
    for (const auto &c : st) {
        b = {};
        snmp_check_set_storageType(c.current, c.requested, &b);
        EXPECT_EQ(b.error_status, c.status) << c.current << "->" << c.requested;
    }
    // In the test phases a valid error status such as 12 passes through, and codes outside the
    // SNMP range, 19 or -3, become genErr (5). A failure in either commit phase is commitFailed
    // (14), whatever the code, and one in undo is undoFailed (15). The final phase keeps its 33
    // unchanged.
    struct Rc {
        int32_t op;
        int rc;
        uint32_t status;
    } rcs[] = {{SNMP_OP_SET_TEST, 0, 0},      {SNMP_OP_SET_TEST, 12, 12},  {SNMP_OP_SET_TEST, 19, 5},
               {SNMP_OP_SET_SECOND, -3, 5},   {SNMP_OP_COMMIT, 3, 14},     {SNMP_OP_COMMIT_SECOND, 3, 14},
               {SNMP_OP_UNDO, 3, 15},         {SNMP_OP_FINAL, 33, 33},     {SNMP_OP_GET, 3, 5}};
    for (const auto &c : rcs) EXPECT_EQ(do_check_remote_set_rc(c.op, c.rc), c.status) << c.op << " " << c.rc;
    // The answer of do_reset_pending depends on the operation: the same argument 1 gives 1 for a
    // Get and 0 for the test phase of a Set.
    snmp_binder get{0, SNMP_OP_GET, 0, 0, 0, nullptr}, test{0, SNMP_OP_SET_TEST, 0, 0, 0, nullptr};
    EXPECT_EQ(do_reset_pending(0, &get), 0);
    EXPECT_EQ(do_reset_pending(1, &get), 1);
    EXPECT_EQ(do_reset_pending(1, &test), 0);
    EXPECT_EQ(do_reset_pending(3, &test), 1);
    snmp_varBind vb{};
    vb.name = snmp_create_oid_container("1.3.6.1");
    // vb has no value yet, so this also shows that the helper creates one. In a Get the error code
    // passed in is not used: the binding carries the exception and the result is 0.
    EXPECT_EQ(do_noSuchObject(&get, &vb, SNMP_ERR_NOSUCHNAME), 0);
    EXPECT_EQ(vb.value->smi_type, SNMP_SMI_NOSUCHOBJECT);
    // In a Set the same kind of helper fails instead, with the code passed in as the error status.
    EXPECT_EQ(do_noSuchInstance(&test, &vb, SNMP_ERR_NOCREATION), -1);
    EXPECT_EQ(test.error_status, static_cast<uint32_t>(SNMP_ERR_NOCREATION));
    EXPECT_EQ(do_fill_first(&get, &vb, "1.3.6.1.2.1.1.1.0"), 0);
    EXPECT_EQ(dotted(vb.name), "1.3.6.1.2.1.1.1.0");
    // The text is no OID, which ends in genErr. vb.name keeps its nine arcs, and the size
    // estimates below count on that.
    EXPECT_EQ(do_fill_first(&get, &vb, "1..2"), -1);
    EXPECT_EQ(get.error_status, static_cast<uint32_t>(SNMP_ERR_GENERR));
    // Size estimates: tags and lengths, one byte per arc, the value by its size.
    int32_t v = 200;
    vb.value = snmp_replace_container_value(vb.value, &v, 4, SNMP_SMI_INTEGER, 0);
    // 200 takes two bytes, as a single signed byte ends at 127: 6 + 9 arcs + 2 = 17.
    EXPECT_EQ(estimate_size(&vb), 6 + 9 + 2);
    v = -1;
    vb.value = snmp_replace_container_value(vb.value, &v, 4, SNMP_SMI_INTEGER, 0);
    // -1 is counted with 5 bytes, although BER would encode it in one, so for this value the
    // estimate is on the high side.
    EXPECT_EQ(estimate_size(&vb), 6 + 9 + 5);
    snmp_free_container(vb.name);
    snmp_free_container(vb.value);
}

namespace {
std::vector<int> local_ops;
// The value of the binding picks the outcome: 2 is a wrong value, 3 is not writable, others
// succeed. A depth other than 6 ends in genErr, so the cases that succeed also prove that the
// handler was given 6.
int local_group(snmp_binder *b) {
    local_ops.push_back(b->operation);
    if (b->varBinds[0].depth != 6) return doGenErr(b);
    return SNMP_INT(b->varBinds[0].value) == 2 ? doWrongValue(b) : SNMP_INT(b->varBinds[0].value) == 3 ? doNotWritable(b) : 0;
}
}  // namespace

TEST(SnmpFwrk, LaterInitKeepsTheBootTime) {
    // The first call of the process records the time (here, unless a test before it started
    // the group); a later one keeps it.
    snmp_ipc_set_time_in_seconds(1000000);
    ASSERT_EQ(snmp_init_fwrkmib(), 0);
    uint32_t boot = engine_boot_time;
    ASSERT_NE(boot, 0u);
    // Set relative to the recorded boot time, not to a fixed number, so that the engine time read
    // below is 100 whichever test started the group.
    snmp_ipc_set_time_in_seconds(boot + 100);
    EXPECT_EQ(snmp_init_fwrkmib(), 0);
    EXPECT_EQ(engine_boot_time, boot);
    snmp_varBind vb{};
    vb.name = snmp_create_oid_container("1.3.6.1.6.3.10.2.1.3.0");
    EXPECT_EQ(snmp_fwrk_get(&vb), 0);
    EXPECT_EQ(SNMP_INT(vb.value), 100);
    snmp_free_container(vb.name);
    snmp_free_container(vb.value);
    // The clock setting is shared by the process, so the test does not leave its own time behind.
    snmp_ipc_set_time_in_seconds(0);
}

TEST(SnmpFwrk, LocalConfigSet) {
    snmp_local_set_group_handlers(local_group, local_group);
    // calls tells how far a Set got: 2 when the handler accepted it, 1 when its first call
    // refused, 0 when no group handler was reached. A wrong value comes back as INVALID_VALUE, but
    // a notWritable gives NOT_FOUND, the same as an unknown OID. The .1.3 name below the first
    // prefix succeeds without a handler.
    struct Case {
        const char *oid;
        int32_t value;
        int rc;
        size_t calls;
    } cases[] = {
        {"1.3.6.1.2.1.1.5.0", 1, 0, 2},          {"1.3.6.1.2.1.11.30.0", 1, 0, 2},
        {"1.3.6.1.2.1.11.30.0", 2, SNMP_RC_INVALID_VALUE, 1}, {"1.3.6.1.2.1.1.4.0", 3, SNMP_RC_NOT_FOUND, 1},
        {"1.3.6.1.2.1.2.1.0", 1, SNMP_RC_NOT_FOUND, 0}, {SNMP_LOCAL_CONFIG_PREFIX1 ".1.3", 1, 0, 0},
        {SNMP_LOCAL_CONFIG_PREFIX1 ".2.3", 1, SNMP_RC_NOT_FOUND, 0}, {SNMP_LOCAL_CONFIG_PREFIX2 ".1", 1, SNMP_RC_NOT_FOUND, 0},
        {"1.3.6.1.4.1.9.1", 1, SNMP_RC_NOT_FOUND, 0},    {"1.3.6.1.2.1", 1, SNMP_RC_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        // Emptied for each case, so that the size counts the calls of this Set alone.
        local_ops.clear();
        snmp_varBind vb{};
        vb.name = snmp_create_oid_container(c.oid);
        vb.value = snmp_create_value_container(&c.value, 4, SNMP_SMI_INTEGER, 0);
        EXPECT_EQ(snmp_local_config_set(&vb), c.rc) << c.oid << " " << c.value;
        EXPECT_EQ(local_ops.size(), c.calls) << c.oid;
        snmp_free_container(vb.name);
        snmp_free_container(vb.value);
    }
    // Takes the handlers out again, so that no later Set in this process reaches local_group.
    snmp_local_set_group_handlers(nullptr, nullptr);
}

TEST(SnmpVacm, ViewsAndLookups) {
    // One bit per arc, highest bit first. 0xFF fixes the first eight arcs; 0xBF is 10111111, so
    // the ninth must match and the tenth, index 9, is free. Column 7 is therefore in view like
    // column 2, but a 2 in place of the ninth arc's 1 is not.
    uint8_t mask_bytes[] = {0xFF, 0xBF};  // the column arc (position 9) is a wildcard
    snmp_container *mask = snmp_create_value_container(mask_bytes, 2, SNMP_SMI_OCTET_STRING, 0);
    ASSERT_EQ(snmp_vacm_add_viewFamilyMember("v", "1.3.6.1.2.1.2.2.1.2", mask, 1, 3), 0);
    ASSERT_EQ(snmp_vacm_add_viewFamilyMember("v", "1.3.6.1.2.1.1", nullptr, 1, 3), 0);
    // Excludes a part of the subtree included just above. The longer match decides, so
    // 1.3.6.1.2.1.1.9.1.2 is out while 1.3.6.1.2.1.1.3.0 stays in.
    ASSERT_EQ(snmp_vacm_add_viewFamilyMember("v", "1.3.6.1.2.1.1.9", nullptr, 2, 3), 0);
    EXPECT_EQ(snmp_vacm_add_viewFamilyMember("v", "1.3.6.1.2.1.1", nullptr, 1, 3), SNMP_RC_DUPLICATE);
    EXPECT_EQ(snmp_vacm_add_viewFamilyMember("v", "1..3", nullptr, 1, 3), SNMP_RC_NOK);
    // Mode 0 asks whether the OID itself is in the view. Mode 1 also accepts an OID above an
    // included subtree: 1.3.6.1.2 passes because the view has names below it, 1.3.6.1.4 has none.
    // An unknown or empty view name gives -1.
    struct Case {
        const char *view, *oid;
        int mode, rc;
    } cases[] = {
        {"v", "1.3.6.1.2.1.1.3.0", 0, 0},       {"v", "1.3.6.1.2.1.1.9.1.2", 0, -1},
        {"v", "1.3.6.1.2.1.2.2.1.7.5", 0, 0},   {"v", "1.3.6.1.2.1.2.2.1.2.5", 0, 0},
        {"v", "1.3.6.1.2.1.2.2.2.2.5", 0, -1},  {"v", "1.3.6.1.2", 0, -1},
        {"v", "1.3.6.1.2", 1, 0},               {"v", "1.3.6.1.4", 1, -1},
        {"w", "1.3.6.1.2.1.1.3.0", 0, -1},      {"", "1.3.6.1.2.1.1.3.0", 0, -1},
    };
    for (const auto &c : cases) {
        snmp_container *o = snmp_create_oid_container(c.oid);
        EXPECT_EQ(snmp_vacm_oid_in_view(strlen(c.view), (const uint8_t *)c.view, o, c.mode), c.rc) << c.view << " " << c.oid;
        snmp_free_container(o);
    }
    snmp_vacm_access_config ac = {str("g"), str("ctx"), 3, 2, 1, str("v"), str(""), str(""), 3, 1};
    ASSERT_EQ(snmp_vacm_add_access_entry(&ac), 0);
    EXPECT_EQ(snmp_vacm_add_access_entry(&ac), SNMP_RC_DUPLICATE);
    // An access entry is found only with exactly the stored key: ctx1 does not match ctx by its
    // beginning, and the last argument 3 does not find an entry stored with 2.
    EXPECT_NE(snmp_vacm_find_accessEntry(1, (const uint8_t *)"g", 3, (const uint8_t *)"ctx", 3, 2), nullptr);
    EXPECT_EQ(snmp_vacm_find_accessEntry(1, (const uint8_t *)"g", 4, (const uint8_t *)"ctx1", 3, 2), nullptr);
    EXPECT_EQ(snmp_vacm_find_accessEntry(1, (const uint8_t *)"g", 3, (const uint8_t *)"ctx", 3, 3), nullptr);
    snmp_vacm_group_config g = {3, str("alice"), str("g"), 3, 1};
    ASSERT_EQ(snmp_vacm_add_group_entry(&g), 0);
    // The security name is part of the key and must not be empty.
    snmp_vacm_group_config empty = {3, str(""), str("g"), 3, 1};
    EXPECT_EQ(snmp_vacm_add_group_entry(&empty), SNMP_RC_INCORRECT_LENGTH);
    const snmp_vacm_groupEntry *e = snmp_vacm_find_groupEntry(3, 5, (const uint8_t *)"alice");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->groupName.length, 1u);
    // The model is part of the key too: alice was entered for model 3 and is unknown under model
    // 2.
    EXPECT_EQ(snmp_vacm_find_groupEntry(2, 5, (const uint8_t *)"alice"), nullptr);
    // Empties the tables this test filled, since they are shared by the process; the look-up after
    // it shows that a destroyed table simply finds nothing.
    snmp_vacm_destroy_group_table();
    snmp_vacm_destroy_access_table();
    snmp_vacm_destroy_view_table();
    EXPECT_EQ(snmp_vacm_find_groupEntry(3, 5, (const uint8_t *)"alice"), nullptr);
    snmp_free_container(mask);
}
