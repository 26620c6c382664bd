// Tests of the identification manager: transaction ids, registration, deregistration,
// the expiry sweep, look-ups and the alternate-token index.
#include "gsv_idmanager.h"

#include "gsv.h"
#include "gsv_audit.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Id = GSV_IdentityData;

// Builds an identity that is not registered yet, and the caller owns it. A test can add an
// alternate token or change the interval before handing it to registerEntity.
std::unique_ptr<Id> user(const char *name) {
    auto d = std::make_unique<Id>();
    d->setEntityType(GSV_IM_Entity_USER, 0);
    d->setDataParm(GSV_IM_DataParm_EntityName, name, 0, 1);
    return d;
}

// The id is the seconds in the upper 32 bits joined with the upper half of the random number's
// magnitude, then shifted right by one. For second 1 and leading bytes 0, 0, 0, 2 that is (2^32 +
// 2) >> 1, or 2^31 + 1. The bytes are read most significant first.
TEST(TransactionId, OverATableOfSecondsAndRandomBytes) {
    struct Case {
        int64_t seconds;
        unsigned char random[8];
        int64_t expected;
    } cases[] = {
        // The upper 32 bits of the random number's magnitude below the second.
        {1, {0, 0, 0, 2, 0, 0, 0, 0}, (int64_t{1} << 31) + 1},
        {1000, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ((int64_t{1000} << 32) + 0x7fffffff) >> 1},
        // Negative numbers count by their magnitude: -1 is 1, whose upper bits are 0.
        {1000, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, (int64_t{1000} << 32) >> 1},
        {1000, {0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0}, ((int64_t{1000} << 32) + 2) >> 1},
        // The most negative number: its magnitude is 2^63.
        {1000, {0x80, 0, 0, 0, 0, 0, 0, 0}, ((int64_t{1000} << 32) + 0x80000000) >> 1},
        // The last second before 2038-01-19T03:14:08 and the ones after stay positive.
        {2147483647, {0, 0, 0, 0, 0, 0, 0, 0}, int64_t{2147483647} << 31},
        {2147483648, {0, 0, 0, 0, 0, 0, 0, 0}, int64_t{1} << 62},
        {2147483648, {0x80, 0, 0, 0, 0, 0, 0, 0}, (int64_t{1} << 62) + 0x40000000},
        {4102444800, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, static_cast<int64_t>(((uint64_t{4102444800} << 32) + 0x12345678) >> 1)},
    };
    for (auto &c : cases) {
        int64_t id = GSV_IM_ComposeTransactionID(c.seconds, c.random);
        EXPECT_EQ(id, c.expected) << c.seconds;
        // Positivity is checked apart from the value because 2147483648 << 32 is 2^63, the sign
        // bit of an int64_t. The right shift brings it back to 2^62, provided the sum is formed
        // unsigned, as the last row does.
        EXPECT_GT(id, 0) << c.seconds;
    }
}

TEST(IdManager, RegistersCopiesDeregistersAndIndexesAlternateTokens) {
    GSV_IdentificationManager m;
    EXPECT_EQ(GSV_SignMode, 1);
    auto a = user("alice");
    a->setDataParm(GSV_IM_DataParm_AltToken, std::string(3000, 'T').c_str(), 0, 1); // its own allocation
    int64_t id = 0;
    ASSERT_EQ(m.registerEntity(a.get(), &id), GSV_IM_SUCCESS);
    EXPECT_GT(id, 0);
    int64_t callerId = 0;
    // Registration also writes the new id into the caller's own object, not just into the output
    // argument.
    a->getTransactionID(&callerId);
    EXPECT_EQ(callerId, id);
    int64_t found = 0;
    EXPECT_EQ(m.getAltSessionTransactionID(std::string(3000, 'T').c_str(), &found), GSV_IM_SUCCESS);
    EXPECT_EQ(found, id);
    EXPECT_EQ(m.getAltSessionTransactionID("other", &found), GSV_IM_NOTHING_REGISTERED);
    EXPECT_EQ(m.getAltSessionTransactionID(nullptr, &found), GSV_IM_REQUIRED_INPUT);
    // A second registration with the same alternate token is refused and leaves nothing.
    auto b = user("bob");
    b->setDataParm(GSV_IM_DataParm_AltToken, std::string(3000, 'T').c_str(), 0, 1);
    // The preset value shows that a refused registration leaves the output argument untouched; a
    // zero could have been written by the call.
    int64_t idB = -5;
    EXPECT_EQ(m.registerEntity(b.get(), &idB), GSV_IM_ALTTOKEN_FAILED);
    EXPECT_EQ(idB, -5);
    EXPECT_EQ(m.registeredCount(), 1);

    // The look-up hands out a copy that belongs to the caller, hence the delete below. The copy
    // carries the registered state and a register count of 1.
    Id *copy = nullptr;
    ASSERT_EQ(m.getEntityByTransaction(id, &copy), GSV_IM_SUCCESS);
    const char *name = nullptr;
    copy->getDataParm(GSV_IM_DataParm_EntityName, &name);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(copy->queryState(GSV_IM_STATE_REGISTERED), 1);
    EXPECT_EQ(copy->getRegisterCount(), 1);
    delete copy;
    EXPECT_EQ(m.getEntityByTransaction(id + 1, &copy), GSV_IM_NOTHING_REGISTERED);

    EXPECT_EQ(m.deregisterEntity(id), GSV_IM_SUCCESS);
    // The first call removed the entry, so repeating it reports an unknown id. The token's index
    // entry goes with the registration, as the next look-up shows.
    EXPECT_EQ(m.deregisterEntity(id), GSV_IM_NOT_REGISTERED);
    EXPECT_EQ(m.getAltSessionTransactionID(std::string(3000, 'T').c_str(), &found), GSV_IM_NOTHING_REGISTERED);
    EXPECT_EQ(m.registeredCount(), 0);
}

TEST(IdManager, CompatibilityOptionAndSessionObjectsPendingExpiry) {
    GSV_IdentificationManager m;
    // An unsupported mode is refused without setting any option, so a query with all 32 bits in
    // the mask still returns 0.
    EXPECT_EQ(m.setCompatibilityMode(2), GSV_IM_COMPAT_UNSUPPORTED);
    EXPECT_EQ(m.queryCompOptions(0xFFFFFFFFu), 0u);
    EXPECT_EQ(m.setCompatibilityMode(GSV_IM_COMPAT_EXPIRY_BYPASS), GSV_IM_SUCCESS);
    auto a = user("carol");
    int64_t id = 0;
    ASSERT_EQ(m.registerEntity(a.get(), &id), GSV_IM_SUCCESS);
    EXPECT_EQ(a->queryState(GSV_IM_STATE_EXPIRY_ENFORCED), 0);
    EXPECT_EQ(m.deregisterEntity(id), GSV_IM_SUCCESS);

    // A reflex-automation identity (negative interval) goes at once.
    GSV_IdentificationManager n;
    auto r = user("reflex");
    // This second call replaces the interval of 0 that the helper set; the entity type stays the
    // same.
    r->setEntityType(GSV_IM_Entity_USER, -1);
    ASSERT_EQ(n.registerEntity(r.get(), &id), GSV_IM_SUCCESS);
    EXPECT_EQ(n.deregisterEntity(id), GSV_IM_SUCCESS);
    EXPECT_EQ(n.registeredCount(), 0);
}

TEST(IdManager, RegistrationsOnEightThreadsGetDistinctIds) {
    GSV_IdentificationManager m;
    std::vector<std::thread> threads;
    // Each thread appends only to its own inner vector, and the outer one never changes size, so
    // the test needs no lock of its own. The vectors are read only after the joins.
    std::vector<std::vector<int64_t>> ids(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto u = user(("u" + std::to_string(t)).c_str());
                int64_t id = 0;
                if (m.registerEntity(u.get(), &id) == GSV_IM_SUCCESS) ids[t].push_back(id);
                Id *copy = nullptr;
                if (m.getEntityByTransaction(id, &copy) == GSV_IM_SUCCESS) delete copy;
                if (i % 2) m.deregisterEntity(id);
            }
        });
    for (auto &th : threads) th.join();
    std::set<int64_t> all;
    for (auto &v : ids) all.insert(v.begin(), v.end());
    // Eight threads with 25 registrations each give 200 ids. The set reaches that size only if
    // every registration succeeded and no id was handed out twice, even after an earlier one was
    // deregistered.
    EXPECT_EQ(all.size(), 200u);
    // Odd values of i, 12 of the 25, are deregistered again, which leaves the 13 even ones from 0
    // to 24 per thread, 104 in all.
    EXPECT_EQ(m.registeredCount(), 8 * 13);
}

} // namespace

namespace {

TEST(IdManagerProcess, OneManagerUntilShutdownAndNoneAfter) {
    // Shutdown is final: GSV_GetManager returns null afterwards instead of creating a new manager.
    // That would carry over to other tests in the same process, so the body runs in its own. The
    // process name is compared on its first 15 characters, the length Linux keeps for a task name.
    IN_FRESH_PROCESS({
        GSV_IdentificationManager *m = GSV_GetManager();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GSV_GetManager(), m);
        EXPECT_EQ(GSV_GetSignMode(), 1);
        EXPECT_EQ(GSV_CheckSignMode(1), 1);
        EXPECT_STREQ(GSV_GetSignModeStr(), "GCM");
        EXPECT_NE(GSV_OwnHostName[0], '\0');
        EXPECT_EQ(std::string(GSV_OwnProcessName), std::string(program_invocation_short_name).substr(0, 15));
        EXPECT_EQ(GSV_OwnerProc, 4); // "gsv_tests": any other process
        GSV_IM_ShutdownManager();
        EXPECT_EQ(GSV_GetManager(), nullptr);
    });
}

} // namespace
