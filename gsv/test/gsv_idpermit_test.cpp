// Tests of permits on registered transactions and the authorization check, against the
// default policy of the authorization profile.
#include "gsv_idmanager.h"

#include "gsv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Id = GSV_IdentityData;

// Builds a permit owned by the caller. A null target or object leaves that field unset, which is
// how the tests make untargeted and objectless permits. The use count defaults to one successful
// check; -1 makes a permit that checks do not use up.
std::unique_ptr<Id> permit(const char *operType, const char *operation, const char *target, const char *object,
                           int useCount = 1) {
    auto p = std::make_unique<Id>();
    p->setEntityType(GSV_IM_Entity_PERMISSION, 0);
    p->setDataParm(GSV_IM_DataParm_OperType, operType, 0, 1);
    p->setDataParm(GSV_IM_DataParm_Operation, operation, 0, 1);
    if (object) p->setDataParm(GSV_IM_DataParm_Object, object, 0, 1);
    if (target) p->setDataParm(GSV_IM_DataParm_NameSrcTgt, target, 0, 1);
    p->setUseCount(useCount);
    return p;
}

// Gives each test a temporary directory with a key file, a fresh manager and one registered user,
// whose transaction id is kept in id_ for the permit calls.
class Permits : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/gsv_permit_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The stream is a temporary that is destroyed at the end of the statement, so the key file
        // is flushed and closed before its path is published and the manager is built.
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        manager_ = std::make_unique<GSV_IdentificationManager>();
        auto u = std::make_unique<Id>();
        u->setEntityType(GSV_IM_Entity_USER, 0);
        u->setDataParm(GSV_IM_DataParm_EntityName, "someone", 0, 1);
        ASSERT_EQ(manager_->registerEntity(u.get(), &id_), GSV_IM_SUCCESS);
    }
    void TearDown() override {
        // The manager goes first, so its destructor still runs with the key variable set and the
        // directory in place.
        manager_.reset();
        unsetenv("CRY_GMAC_KEY_FILE");
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_;
    std::unique_ptr<GSV_IdentificationManager> manager_;
    int64_t id_ = 0;
};

TEST_F(Permits, APermitAuthorizesOnceForItsScopeAndTarget) {
    auto p = permit("REFLEXAUTO", "ExecAction", "hub1", "0123abcd");
    ASSERT_EQ(manager_->addPermissionToEntity(id_, p.get()), GSV_IM_SUCCESS);
    // The same object can be offered again because adding it does not take ownership from the
    // caller; the manager recognises it as a duplicate.
    EXPECT_EQ(manager_->addPermissionToEntity(id_, p.get()), GSV_IM_DUPLICATE_PERMISSION);
    EXPECT_EQ(manager_->addPermissionToEntity(id_ + 1, p.get()), GSV_IM_NOT_REGISTERED);
    EXPECT_EQ(manager_->addPermissionToEntity(0, p.get()), GSV_IM_REQUIRED_INPUT);

    // The first three rows differ from a granted check only in the scope, the last only in the
    // target. None of these denials uses up the permit's single use, since the check for HUB1
    // further down still succeeds.
    struct {
        int scope;
        const char *target;
        int expected;
    } denied[] = {{3, "hub1", 2037}, {2, "hub1", 2037}, {1, "hub1", 2037}, {4, "hub2", 2037}};
    for (auto &c : denied)
        EXPECT_EQ(manager_->checkPermissionAuthorization(id_, c.scope, c.target, nullptr), c.expected) << c.scope;
    // Id 0 is an ordinary denial here, whereas addPermissionToEntity reports it as missing input.
    // An unknown id other than 0 gives the same code in both.
    EXPECT_EQ(manager_->checkPermissionAuthorization(0, 4, "hub1", nullptr), GSV_IM_DENIED_NO_MATCH);
    EXPECT_EQ(manager_->checkPermissionAuthorization(id_ + 1, 4, "hub1", nullptr), GSV_IM_NOT_REGISTERED);

    GSV_IM_PermitObj_Info *info = nullptr;
    // The permit was added for hub1, so this match shows that target names are compared without
    // regard to case.
    ASSERT_EQ(manager_->checkPermissionAuthorization(id_, 4, "HUB1", &info), GSV_IM_PERMIT_AUTHORIZED);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->object, "0123abcd");
    EXPECT_EQ(info->objectLength, 8);
    EXPECT_STREQ(info->mda, "SHA256");
    // The information block is allocated for the caller and released with free, not delete.
    free(info);
    // The one use is spent, so the result is that there is no permission, not that none matches.
    // The output pointer is reset to null, so the block freed above cannot be mistaken for a new
    // one.
    EXPECT_EQ(manager_->checkPermissionAuthorization(id_, 4, "hub1", &info), GSV_IM_DENIED_NO_PERMISSION);
    EXPECT_EQ(info, nullptr);
}

TEST_F(Permits, UntargetedDoNotExpireAndObjectlessPermits) {
    // With no target the permit matches both a null target and any name given, and with a use
    // count of -1 it survives all three checks.
    auto any = permit("REFLEXAUTO", "ExecAction", nullptr, nullptr, -1);
    ASSERT_EQ(manager_->addPermissionToEntity(id_, any.get()), GSV_IM_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        // A non-null start value proves that the call itself writes null when the permit has no
        // object.
        GSV_IM_PermitObj_Info *info = reinterpret_cast<GSV_IM_PermitObj_Info *>(1);
        EXPECT_EQ(manager_->checkPermissionAuthorization(id_, 4, i ? "anywhere" : nullptr, &info),
                  GSV_IM_PERMIT_AUTHORIZED);
        EXPECT_EQ(info, nullptr); // no object: no information
    }
    // A change of the listed permit reaches the check.
    auto siapi = permit("SIAPI", "AttrList", nullptr, "x");
    ASSERT_EQ(manager_->removePermissionFromEntity(id_, any.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->removePermissionFromEntity(id_, any.get()), GSV_IM_PERMISSION_UNRELATED);
    EXPECT_EQ(manager_->removePermissionFromEntity(id_ + 1, any.get()), GSV_IM_NOT_REGISTERED);
    ASSERT_EQ(manager_->addPermissionToEntity(id_, siapi.get()), GSV_IM_SUCCESS);
    // A permit is listed, but its operation type and operation do not fit scope 4, so the answer
    // is no match. This failed check leaves the single use for the granted one below.
    EXPECT_EQ(manager_->checkPermissionAuthorization(id_, 4, nullptr, nullptr), GSV_IM_DENIED_NO_MATCH);
    EXPECT_EQ(manager_->updatePermissionProperty(id_, siapi.get(), GSV_IM_DataParm_OperType, "REFLEXAUTO", 0),
              GSV_IM_SUCCESS);
    // The listed permit is still found through the same siapi object, although its operation type
    // was changed by the call before.
    EXPECT_EQ(manager_->updatePermissionProperty(id_, siapi.get(), GSV_IM_DataParm_Operation, "ExecAction", 0),
              GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->checkPermissionAuthorization(id_, 4, nullptr, nullptr), GSV_IM_PERMIT_AUTHORIZED);
    EXPECT_EQ(manager_->updatePermissionProperty(id_ + 1, siapi.get(), GSV_IM_DataParm_Operation, "x", 0),
              GSV_IM_NOT_REGISTERED);
}

TEST_F(Permits, AuthorizedNamesAddTargetedCopies) {
    // This identity is never registered: the call works on the object passed in, not on a
    // transaction id.
    Id user;
    auto untargeted = permit("CLI", "ExecCommand", nullptr, "x");
    ASSERT_EQ(user.addPermission(untargeted.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->addPermissionAuthorizedName(&user, "hubA,hubB"), GSV_IM_SUCCESS);
    // The original untargeted permit stays and one copy is added for each of the two names, 1 + 2
    // = 3.
    EXPECT_EQ(user.getPermissionCount(), 3u);
    Id targeted;
    auto t = permit("CLI", "ExecCommand", "hub", "x");
    ASSERT_EQ(targeted.addPermission(t.get()), GSV_IM_SUCCESS);
    // Only untargeted permits serve as a source for copies. This identity holds just one for hub,
    // so there is nothing to copy and the call reports that.
    EXPECT_EQ(manager_->addPermissionAuthorizedName(&targeted, "hubA,hubB"), GSV_IM_NO_TARGET_PERMISSION);
    EXPECT_EQ(manager_->addPermissionAuthorizedName(nullptr, "hubA"), GSV_IM_NOT_REGISTERED);
}

// All threads work on the one registered id, but each uses its own target name, so no thread can
// spend another's permit. Every round adds a single-use permit and spends it at once, which is why
// exactly 10 checks per thread must be granted.
TEST_F(Permits, ChecksAndChangesOnEightThreads) {
    std::vector<std::thread> threads;
    std::vector<int> granted(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The round number as object keeps the permits of one thread distinct, so an
                // earlier one still listed does not make the next a duplicate.
                auto p = permit("REFLEXAUTO", "ExecAction", ("hub" + std::to_string(t)).c_str(),
                                std::to_string(i).c_str());
                manager_->addPermissionToEntity(id_, p.get());
                if (manager_->checkPermissionAuthorization(id_, 4, ("hub" + std::to_string(t)).c_str(), nullptr) ==
                    GSV_IM_PERMIT_AUTHORIZED)
                    ++granted[t];
                // The result is not checked, as the permit has normally been spent by then; the
                // call is there to mix removals with the other threads' adds and checks.
                if (i % 2) manager_->removePermissionFromEntity(id_, p.get());
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(granted[t], 10) << t;
}

} // namespace

namespace {

// Returns the message id of each JSON record, one per line. Error output of jq is merged in, so a
// malformed log shows up in the text that a failed expectation prints.
std::string messageIds(const std::string &file) {
    std::string out;
    FILE *p = popen(("jq -r .messageId '" + file + "' 2>&1").c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Registrations, permits and expiries leave their audit rows; no record or trace line holds
// the alternate token.
TEST_F(Permits, AuditRowsOfRegistryAndPermits) {
    std::string audit = dir_ + "/audit.log", trace = dir_ + "/trace.log";
    setenv("AUDIT_LOG_FILE", audit.c_str(), 1);
    ASSERT_EQ(TRC1_Set(("ALL > " + trace).c_str()), 0);
    const std::string alt = "ALTERNATE-TOKEN-TEXT-0123456789";
    auto u = std::make_unique<Id>();
    u->setDataParm(GSV_IM_DataParm_EntityName, "audited", 0, 1);
    u->setDataParm(GSV_IM_DataParm_AltToken, alt.c_str(), 0, 1);
    int64_t id = 0;
    ASSERT_EQ(manager_->registerEntity(u.get(), &id), GSV_IM_SUCCESS);
    // The same token is refused a second time, and id has to keep its first value because the
    // permit calls below go on using it.
    EXPECT_EQ(manager_->registerEntity(u.get(), &id), GSV_IM_ALTTOKEN_FAILED);
    auto p = permit("REFLEXAUTO", "ExecAction", nullptr, "obj");
    ASSERT_EQ(manager_->addPermissionToEntity(id, p.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->addPermissionToEntity(id, p.get()), GSV_IM_DUPLICATE_PERMISSION);
    EXPECT_EQ(manager_->addPermissionToEntity(id + 1, p.get()), GSV_IM_NOT_REGISTERED);
    EXPECT_EQ(manager_->removePermissionFromEntity(id, p.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(manager_->removePermissionFromEntity(id, p.get()), GSV_IM_PERMISSION_UNRELATED);
    EXPECT_EQ(manager_->removePermissionFromEntity(id + 1, p.get()), GSV_IM_NOT_REGISTERED);
    Id stale;
    stale.setExpireTimeStamp("1200101000000000", 16);
    EXPECT_EQ(manager_->deregisterEntity(id), GSV_IM_SUCCESS);
    // Tracing is restored and the audit variable removed before the files are read, so that later
    // tests do not write into this test's directory.
    TRC1_Restore();
    unsetenv("AUDIT_LOG_FILE");
    std::string ids = messageIds(audit);
    // Each id is searched for on its own, so the order and number of the rows are not tested.
    for (const char *row : {"GSVA0020", "GSVA0024", "GSVA0025", "GSVA0026", "GSVA0027", "GSVA0028", "GSVA0029",
                            "GSVA0046", "GSVA0021"})
        EXPECT_NE(ids.find(row), std::string::npos) << row << "\n" << ids;
    // These two searches would also succeed on an empty file. The rows found above and the
    // registry message expected below show that both logs were really written.
    EXPECT_EQ(readAll(audit).find(alt), std::string::npos);
    EXPECT_EQ(readAll(trace).find(alt), std::string::npos);
    EXPECT_NE(readAll(trace).find("added to Identity Manager registry"), std::string::npos);
}

} // namespace
