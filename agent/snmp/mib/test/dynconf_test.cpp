// The dynamic configuration list in process: its hooks at end of set, commit and undo, the
// builds' refusals, deletions, and the list left as it was by changes that never commit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "snmp_dynconf.h"
#include "snmp_moh.h"

namespace dynconftest {

// Calls the dynamic configuration hooks directly and reads the outcome from the list behind
// dynConfigListHeadPtr. The builders make notify and community records that borrow their strings;
// a test hands one to the table's hook in the order a Set does, end of set first, then commit or
// undo, and compares the entry's committed and pending records and the flag dynConfigFileUpdated.
// List, flag and local engine ID are process globals, so the fixture initialises the list before a
// test and frees it after.
const uint8_t *dc_bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
uint32_t dc_len(const char *s) { return static_cast<uint32_t>(strlen(s)); }

// The record borrows name and tag, so both must outlive it; string literals do. An empty tag
// becomes a null pointer with length 0, since a non-null pointer with length 0 is the pairing
// dynCheckString answers with 5.
snmp_notify_notify_config dc_notify(const char *name, const char *tag, int32_t status) {
    return {dc_len(name), dc_bytes(name), dc_len(tag), tag[0] ? dc_bytes(tag) : nullptr, 1, 3, status};
}

// The engine array is static because the returned record still points to it after the call. Its
// five bytes equal the local engine ID from SetUp; the case that shortens the length to 4 is
// refused as another context engine.
snmp_community_config dc_community(const char *index, const char *context, int32_t status) {
    static const uint8_t engine[] = {0x80, 0, 0, 1, 2};
    return {dc_len(index), dc_bytes(index), 6, dc_bytes("secret"), 3, dc_bytes("sec"), 5, engine,
            context ? dc_len(context) : 0, context ? dc_bytes(context) : nullptr, 0, nullptr, 3, status};
}

// The head is a placeholder without a row, so counting starts at its next entry. A missing list
// counts 0, the same as an empty one.
int dc_count() {
    int n = 0;
    for (dynConfigListEntry *e = dynConfigListHeadPtr ? dynConfigListHeadPtr->next : nullptr; e; e = e->next) n++;
    return n;
}

// Null without a list and with an empty one, so the result may be dereferenced only once an entry
// is known to exist.
const dynConfigListEntry *dc_first() { return dynConfigListHeadPtr ? dynConfigListHeadPtr->next : nullptr; }

// The cast holds for notify entries only. A null record and a record without a tag both give an
// empty string, so a test that needs the difference compares the pointer with nullptr.
std::string dc_tag(const void *rec) {
    auto *r = static_cast<const snmp_notify_notify_config *>(rec);
    return r && r->tag ? std::string(reinterpret_cast<const char *>(r->tag), r->tag_len) : "";
}

class DynConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dynInitialize(), 0);
        static const uint8_t engine[] = {0x80, 0, 0, 1, 2};
        memcpy(local_engineID, engine, sizeof engine);
        local_engineID_len = sizeof engine;
    }
    void TearDown() override {
        dynFreeConfigList();
        local_engineID_len = 0;
    }
};

TEST_F(DynConfig, EndOfSetAndCommitFollowARow) {
    snmp_notify_notify_config n = dc_notify("n1", "ab", 1);
    // Called directly, a commit for a row with no pending record is an error, -1. The hook is
    // milder: further down it answers 0 when a destroy of an unknown row is committed.
    EXPECT_EQ(dynUpdateConfig(DYN_NOTIFY, SNMP_OP_COMMIT, &n), -1) << "nothing pending after dynInitialize";
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &n), 0);
    snmp_notify_notify_config later = dc_notify("n1", "cd", 1);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &later), 0);
    ASSERT_EQ(dc_count(), 1) << "end of set twice keeps one pending record";
    EXPECT_EQ(dc_first()->committed, nullptr);
    EXPECT_EQ(dc_tag(dc_first()->pending), "cd");
    EXPECT_EQ(dynConfigFileUpdated, 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_COMMIT, &later), 0);
    ASSERT_EQ(dc_count(), 1);
    EXPECT_EQ(dc_tag(dc_first()->committed), "cd");
    EXPECT_EQ(dc_first()->pending, nullptr);
    EXPECT_EQ(dc_first()->changed, 1);
    EXPECT_EQ(dynConfigFileUpdated, 1);
    EXPECT_EQ(dc_first()->text, nullptr) << "an entry a Set made has no text";

    // Destroy: nothing at end of set, the entry goes at commit; an unknown row is no error.
    snmp_notify_notify_config gone = dc_notify("n1", "cd", 6), other = dc_notify("zz", "", 6);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &gone), 0);
    EXPECT_EQ(dc_count(), 1);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_COMMIT, &other), 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_COMMIT, &gone), 0);
    EXPECT_EQ(dc_count(), 0);
}

TEST_F(DynConfig, HooksRefusalsAndBuilds) {
    struct DcCase {
        const char *what;
        int rc;
    };
    snmp_vacm_group_config g = {3, {4, (uint8_t *)"user"}, {3, (uint8_t *)"grp"}, 3, 2};
    snmp_usm_user_config u{};
    u.userName = dc_bytes("user");
    u.userName_len = 4;
    u.row_status = 2;
    snmp_net_addr a{};
    a.domain = SNMP_DOMAIN_UDP;
    snmp_target_addr_config t = {2, dc_bytes("t1"), &a, 1500, 3, 3, dc_bytes("a b"), 2, dc_bytes("p1"), 3, 1, nullptr, 484};
    snmp_target_addr_config tab = {2, dc_bytes("t2"), &a, 1500, 3, 3, dc_bytes("a\tb"), 2, dc_bytes("p1"), 3, 1, nullptr, 484};
    snmp_community_config ctx = dc_community("c1", "ctx", 1), blank = dc_community("c2", nullptr, 1);
    blank.contextEngineID_len = 4;
    snmp_usm_user_config nameless{};
    nameless.row_status = 1;
    // The calls run while this array is initialised, in the order written, so all results are in
    // before the loop compares them. They pair with expect by index: a new case needs a value at
    // the same place there.
    DcCase cases[] = {
        {"a group row notInService", remote_snmp_vacm_group_set(SNMP_OP_SET_SECOND, &g)},
        {"a user row notInService", remote_snmp_usm_user_set(SNMP_OP_SET_SECOND, &u)},
        {"two tags", remote_snmp_target_addr_set(SNMP_OP_SET_SECOND, &t)},
        {"a tab in the tag list", remote_snmp_target_addr_set(SNMP_OP_SET_SECOND, &tab)},
        {"a context name other than -", remote_snmp_community_set(SNMP_OP_SET_SECOND, &ctx)},
        {"another context engine", remote_snmp_community_set(SNMP_OP_SET_SECOND, &blank)},
        {"a user without a name", dynInitializeConfigList(DYN_USM_USER, &nameless, "localuser")},
        {"an unknown type", dynInitializeConfigList(12, &nameless, "x")},
    };
    // A notInService row gives -1 from the group hook but 0 from the user hook, and neither adds
    // an entry. The value 5 marks a record the build refuses; the last -1 is for the unknown type
    // 12.
    const int expect[] = {-1, 0, 5, 5, 5, 5, 5, -1};
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].rc, expect[i]) << cases[i].what;
    EXPECT_EQ(dc_count(), 0) << "no refusal adds an entry";
    EXPECT_EQ(dynCheckString(3, nullptr), 0);
    EXPECT_EQ(dynCheckString(0, dc_bytes("x")), 5);
    EXPECT_EQ(do_check_remote_set_rc(SNMP_OP_SET_SECOND, 5), static_cast<uint32_t>(SNMP_ERR_GENERR));

    // "-" is the empty context name, in the list and in the caller's record; the text is kept.
    snmp_community_config dash = dc_community("c3", "-", 1);
    ASSERT_EQ(dynInitializeConfigList(DYN_COMMUNITY, &dash, "community c3 secret sec - -"), 0);
    EXPECT_EQ(dash.contextName, nullptr);
    EXPECT_EQ(dash.contextName_len, 0u);
    ASSERT_EQ(dc_count(), 1);
    // A record loaded by dynInitializeConfigList is committed at once, without a pending stage,
    // and counts neither as a changed entry nor as a file update.
    auto *kept = static_cast<const snmp_community_config *>(dc_first()->committed);
    EXPECT_EQ(kept->contextName_len, 0u);
    EXPECT_STREQ(dc_first()->text, "community c3 secret sec - -");
    EXPECT_EQ(dc_first()->changed, 0);
    EXPECT_EQ(dynConfigFileUpdated, 0);

    // The debug lines, only while tracing is set.
    snmp_vacm_group_config g2 = g;
    testing::internal::CaptureStdout();
    tracing = 1;
    EXPECT_EQ(remote_snmp_vacm_group_set(SNMP_OP_SET_SECOND, &g2), -1);
    tracing = 0;
    // Repeated with tracing off while stdout is still captured: if this call printed too, the
    // comparison below would see the lines twice.
    EXPECT_EQ(remote_snmp_vacm_group_set(SNMP_OP_SET_SECOND, &g2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Dyn.Conf: remote_snmp_vacm_group_set invoked\nDyn. Conf: operation : 177 Status : 2\n"
              "Dyn. Conf: Unknown status : 2\n");
    EXPECT_EQ(dynFreeStr(nullptr, 8), -1);
    EXPECT_EQ(dynFreeConfigListEntry(nullptr), 0);
    EXPECT_EQ(dynAddToConfigList(nullptr), -1);
    EXPECT_EQ(dynDeleteFromConfigList(DYN_NOTIFY, nullptr, SNMP_OP_COMMIT), -1);

    // Without a list the hooks have nothing to follow.
    dynFreeConfigList();
    snmp_notify_notify_config n = dc_notify("n1", "ab", 1);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_COMMIT, &n), 0);
}

TEST_F(DynConfig, UndoTakesBackOnlyWhatWasCommitted) {
    // Undo is handed the values the row had before the request, not the ones being withdrawn:
    // old_values has the tag ab, fresh the new tag cd.
    snmp_notify_notify_config old_values = dc_notify("n1", "ab", 1), fresh = dc_notify("n1", "cd", 1);
    ASSERT_EQ(dynInitializeConfigList(DYN_NOTIFY, &old_values, "notify n1 ab 1"), 0);
    // A change undone before its commit: the list is as it was, nothing reads as changed.
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &fresh), 0);
    EXPECT_EQ(dc_tag(dc_first()->pending), "cd");
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_UNDO, &old_values), 0);
    EXPECT_EQ(dc_tag(dc_first()->committed), "ab");
    EXPECT_EQ(dc_first()->pending, nullptr);
    EXPECT_EQ(dc_first()->changed, 0);
    EXPECT_EQ(dynConfigFileUpdated, 0);
    // A row the request created leaves the list again.
    snmp_notify_notify_config created = dc_notify("n2", "x", 1), before = dc_notify("n2", "", 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &created), 0);
    EXPECT_EQ(dc_count(), 2);
    // Status 0 in the old values stands for a row that did not exist before the request, so undo
    // restores nothing and removes the entry.
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_UNDO, &before), 0);
    EXPECT_EQ(dc_count(), 1);
    EXPECT_EQ(dynConfigFileUpdated, 0);
    // A committed change is put back: the old values are committed again.
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &fresh), 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_COMMIT, &fresh), 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_UNDO, &old_values), 0);
    EXPECT_EQ(dc_tag(dc_first()->committed), "ab");
    EXPECT_EQ(dynConfigFileUpdated, 1);
    // A destroy undone before its commit: an earlier request's commit is not taken back again.
    dynConfigFileUpdated = 0;
    // A destroy leaves no pending record at end of set, which looks the same as after a finished
    // commit. Undo must still tell the two apart, or it would commit the old values again and set
    // the flag just cleared.
    snmp_notify_notify_config destroy = dc_notify("n1", "ab", 6);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_SET_SECOND, &destroy), 0);
    EXPECT_EQ(remote_snmp_notify_set(SNMP_OP_UNDO, &old_values), 0);
    EXPECT_EQ(dynConfigFileUpdated, 0);
    EXPECT_EQ(dc_count(), 1);

    // Old values the build refuses: the target tables report success, the community table 5.
    snmp_community_config c = dc_community("c1", nullptr, 1), c_bad = dc_community("c1", "ctx", 1);
    EXPECT_EQ(remote_snmp_community_set(SNMP_OP_SET_SECOND, &c), 0);
    EXPECT_EQ(remote_snmp_community_set(SNMP_OP_COMMIT, &c), 0);
    EXPECT_EQ(remote_snmp_community_set(SNMP_OP_UNDO, &c_bad), 5);
    snmp_target_addr_config t_bad = {2, dc_bytes("t1"), nullptr, 1500, 3, 3, dc_bytes("a b"), 2, dc_bytes("p1"), 3, 1, nullptr, 484};
    // The copy differs from t_bad in its tag list alone: the single tag ab, which the build
    // accepts, against "a b" with its space, which it refuses.
    snmp_target_addr_config t = t_bad;
    t.tagList = dc_bytes("ab");
    t.tagList_len = 2;
    EXPECT_EQ(remote_snmp_target_addr_set(SNMP_OP_SET_SECOND, &t), 0);
    EXPECT_EQ(remote_snmp_target_addr_set(SNMP_OP_COMMIT, &t), 0);
    EXPECT_EQ(remote_snmp_target_addr_set(SNMP_OP_UNDO, &t_bad), 0) << "types 1 to 7 report the refused undo as done";
}

}  // namespace dynconftest
