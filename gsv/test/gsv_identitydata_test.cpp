// Tests of identity data: the pool rule, copies, counters, times and stamps, the
// permission list and data-store signatures.
#include "gsv_identitydata.h"

#include "cry.h"
#include "gsv.h"
#include "gsv_idkeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Id = GSV_IdentityData;
using P = GSV_IM_Data_Parm_t;

// An empty text is refused when it is set, so "<unset>" cannot be confused with a stored value.
// The returned length, not a terminator, decides where the string ends.
std::string parm(Id &d, P id) {
    const char *t = nullptr;
    uint64_t n = d.getDataParm(id, &t);
    return t ? std::string(t, n) : std::string("<unset>");
}

// A permission stored as the C interface stores one: the texts in its order, recorded.
std::unique_ptr<Id> permit(const char *target, const char *object, const char *operation = "Operation") {
    auto p = std::make_unique<Id>();
    // An interval of 0 asks for the default of the type.
    p->setEntityType(GSV_IM_Entity_PERMISSION, 0);
    p->setDataParm(GSV_IM_DataParm_OperType, "SIAPI", 0, 1);
    p->setDataParm(GSV_IM_DataParm_Operation, operation, 0, 1);
    p->setDataParm(GSV_IM_DataParm_ObjType, "Situation", 0, 1);
    // Null leaves the parameter unset, which is how the tests get a permit without a target. The
    // order of these calls is the order of the texts in the pool and so of the bytes that are
    // signed.
    if (object) p->setDataParm(GSV_IM_DataParm_Object, object, 0, 1);
    if (target) p->setDataParm(GSV_IM_DataParm_NameSrcTgt, target, 0, 1);
    return p;
}

// Gives signature tests a temporary directory with two key files of 64 hex digits each, and keeps
// their changes to the process-wide sign mode from reaching other tests.
class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a literal pointer, because mkdtemp writes the real name into it.
        char tmpl[] = "/tmp/gsv_id_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary stream is closed at the end of the statement, so the key is completely on
        // disk before it is used.
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        std::ofstream(dir_ + "/mac.key") << "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        setenv("CRY_MAC_KEY_FILE", (dir_ + "/mac.key").c_str(), 1);
        // Tests switch this global, so TearDown needs the earlier value.
        savedMode_ = GSV_SignMode;
    }
    void TearDown() override {
        GSV_SignMode = savedMode_;
        unsetenv("CRY_GMAC_KEY_FILE");
        unsetenv("CRY_MAC_KEY_FILE");
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_;
    // TearDown runs even if SetUp stops at its ASSERT, and would then write this value back.
    int savedMode_ = 1;
};

TEST(IdentityData, PoolRuleAndRefusedParameters) {
    Id d;
    // 2037 characters and a terminator take 2038 bytes, which leaves exactly 10.
    std::string fill(2048 - 10 - 1, 'a');
    ASSERT_EQ(d.setDataParm(GSV_IM_DataParm_EntityName, fill.c_str(), 0, 1), 0);
    EXPECT_EQ(d.getPoolUsed(), 2038u);
    // Exactly the remaining room (length plus one does not fit): its own allocation, not listed.
    std::string ten(10, 'b');
    ASSERT_EQ(d.setDataParm(GSV_IM_DataParm_Domain, ten.c_str(), 0, 1), 0);
    EXPECT_EQ(d.getPoolUsed(), 2038u);
    EXPECT_EQ(d.getSetListCount(), 1);
    EXPECT_EQ(parm(d, GSV_IM_DataParm_Domain), ten);
    // Nine characters and a terminator fill those last 10 bytes, although a longer text was turned
    // away just before.
    ASSERT_EQ(d.setDataParm(GSV_IM_DataParm_HostSrcTgt, "123456789", 0, 1), 0);
    EXPECT_EQ(d.getPoolUsed(), 2048u);
    EXPECT_EQ(d.getSetListCount(), 2);

    Id e;
    // Ids that take no text here, and a valid id with an empty or a null text. All of them return
    // 5, and the pool stays empty.
    struct {
        int id;
        const char *text;
    } refused[] = {{0, "x"}, {17, "x"}, {18, "x"}, {19, "x"}, {-1, "x"}, {1, ""}, {1, nullptr}};
    for (auto &c : refused) EXPECT_EQ(e.setDataParm(static_cast<P>(c.id), c.text, 0, 1), 5) << c.id;
    EXPECT_EQ(e.getPoolUsed(), 0u);
    // Each bracket is replaced on its own, so unmatched ones are changed as well.
    EXPECT_EQ(e.setDataParm(GSV_IM_DataParm_Object, "a[b]c[[", 0, 1), 0);
    EXPECT_EQ(parm(e, GSV_IM_DataParm_Object), "a(b)c((");
    EXPECT_EQ(e.compareDataParm(GSV_IM_DataParm_Object, "a(b)c((", 7), 0);
    // The stored text has seven characters, and a text of another length is not equal even when it
    // is a prefix.
    EXPECT_EQ(e.compareDataParm(GSV_IM_DataParm_Object, "a(b)c(", 6), -1);
    EXPECT_NE(e.compareDataParm(GSV_IM_DataParm_Object, "a(b)c)(", 7), 0);
}

// Sets one text of each storage kind and checks that the copy constructor carries all of them,
// along with type, transaction ID, use count and creation stamp. The parent pointer is not
// carried.
TEST(IdentityData, CopiesKeepEveryTextAndThePoolOfTextsStoredOnce) {
    Id d;
    d.setEntityType(GSV_IM_Entity_ENTITY, 0);
    d.setDataParm(GSV_IM_DataParm_EntityName, "agent01", 0, 1);
    d.setDataParm(GSV_IM_DataParm_Domain, "dom", 0, 1);
    // The last argument 0 keeps the text off the recorded list. A copy made from the list alone
    // would lose it.
    d.setDataParm(GSV_IM_DataParm_HostSrcTgt, "host-unrecorded", 0, 0);
    // Longer than the whole 2048-byte pool, so it can't be stored there.
    std::string longAlt(3000, 'z'); // its own allocation
    d.setDataParm(GSV_IM_DataParm_AltToken, longAlt.c_str(), 0, 1);
    d.setDataParm(GSV_IM_DataParm_AuthSigned, "c2ln", 0, 1);
    d.setTransactionID(77);
    d.setUseCount(-1);
    Id parent;
    d.setParentEntity(&parent);
    Id c(&d);
    EXPECT_EQ(parm(c, GSV_IM_DataParm_EntityName), "agent01");
    EXPECT_EQ(parm(c, GSV_IM_DataParm_Domain), "dom");
    EXPECT_EQ(parm(c, GSV_IM_DataParm_HostSrcTgt), "host-unrecorded");
    EXPECT_EQ(parm(c, GSV_IM_DataParm_AltToken), longAlt);
    EXPECT_EQ(parm(c, GSV_IM_DataParm_AuthSigned), "c2ln");
    EXPECT_EQ(c.getEntityType(), GSV_IM_Entity_ENTITY);
    EXPECT_STREQ(c.getTransactionIDstr(), "77");
    // The count was set as -1, which is held as the largest int.
    EXPECT_EQ(c.getUseCount(), 2147483647);
    // A copy starts without a parent until it is put in a list.
    EXPECT_EQ(c.getParentEntity(), nullptr);
    EXPECT_STREQ(c.getCreateTimeStamp(), d.getCreateTimeStamp());
    // The recorded texts come first, in their order: the pools agree where they were listed.
    EXPECT_EQ(std::string(c.getPool(), 12), std::string(d.getPool(), 12));
}

// Stamps are read as timegm reads their fields, out-of-range ones included, and written as
// gmtime_r gives them, before 1970 and after 2038 too.
TEST(IdentityData, StampsReadAndWriteAsTheUtcCalendarOfTheCLibrary) {
    // The odd stamps count on calendar carry: 1230229 is 29 February 2023 and becomes 1 March,
    // month 00 of 1240001 is December 2023, and month 13 of 1241301 is January 2025. Stamps that
    // are cut short are in the list as well.
    for (const char *stamp : {"1240101000000000", "1001231235959000", "0700101000000000", "1240229120000000",
                              "1230229120000000", "2000229000000000", "1240001000000000", "1241301000000000",
                              "1249999999999000", "1240100000000000", "0001231235959000", "9991231235959000",
                              "000", "12406", "124063012"}) {
        Id d;
        d.setExpireTimeStamp(stamp, static_cast<int>(strlen(stamp)));
        // Reads a field as the stamp reader is expected to, with 0 for a part past the end.
        // "124063012" gives year 124, month 6, day 30 and hour 12, with minutes and seconds 0.
        auto field = [stamp](size_t at, size_t width) {
            const std::string s = stamp;
            return at < s.size() ? atoi(s.substr(at, width).c_str()) : 0;
        };
        struct tm want {};
        want.tm_year = field(0, 3);
        // tm_mon counts from 0, so a missing month turns into -1, which timegm carries into the
        // year before.
        want.tm_mon = field(3, 2) - 1;
        want.tm_mday = field(5, 2);
        want.tm_hour = field(7, 2);
        want.tm_min = field(9, 2);
        want.tm_sec = field(11, 2);
        EXPECT_EQ(d.getExpireTime(), timegm(&want)) << stamp;
    }
    // Includes 1 January 1900, the leap days of 2000 and 2024, and the first second past a signed
    // 32-bit time. In the year 3000 the year field is 1100, so that stamp is one character longer
    // than the usual 16.
    for (time_t t : {time_t{0}, time_t{-1}, time_t{-2208988800}, time_t{951782400}, time_t{2147483648},
                     time_t{32503680000}, time_t{-86401}, time_t{1709164800}}) {
        struct tm tmv {};
        gmtime_r(&t, &tmv);
        char want[64];
        snprintf(want, sizeof want, "%3.3d%2.2d%2.2d%2.2d%2.2d%2.2d000", tmv.tm_year, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        char got[32] = {};
        GSV_FormatTimeStamp(t, got);
        EXPECT_STREQ(got, want) << t;
    }
}

TEST(IdentityData, Counters) {
    Id d;
    // -1 means no limit: it is held as 2147483647, and using it up does not lower it.
    d.setUseCount(-1);
    d.decreaseUseCount();
    EXPECT_EQ(d.getUseCount(), 2147483647);
    d.setUseCount(0);
    // The use count stops at 0, while the register count below goes on to -1.
    d.decreaseUseCount();
    EXPECT_EQ(d.getUseCount(), 0);
    d.decreaseRegisterCount();
    EXPECT_EQ(d.getRegisterCount(), -1);
    EXPECT_EQ(d.queryState(GSV_IM_STATE_CREATED | GSV_IM_STATE_EXPIRY_ENFORCED), 1);
    d.setState(GSV_IM_STATE_SIGNED_MAC | GSV_IM_STATE_REGISTERED);
    // Drops the signature flag and keeps the others, registration included.
    d.clearModeFlags();
    EXPECT_EQ(d.getState(), GSV_IM_STATE_CREATED | GSV_IM_STATE_EXPIRY_ENFORCED | GSV_IM_STATE_REGISTERED);
    EXPECT_EQ(d.getMaxTokenSize(), 2048);
    EXPECT_STREQ(d.getMDalgorithm(), "SHA256");
    // Zero picks the default of the type, a negative interval becomes 315360000 seconds, which is
    // 3650 days, and a positive one is taken as given.
    struct {
        GSV_IM_EntityType_t type;
        int interval, expected;
    } intervals[] = {{GSV_IM_Entity_USER, 0, 4500},       {GSV_IM_Entity_INTEGRITY, 0, 60},
                     {GSV_IM_Entity_PERMISSION, 0, 4500}, {GSV_IM_Entity_ENTITY, -5, 315360000},
                     {GSV_IM_Entity_ENTITY, 7, 7}};
    for (auto &c : intervals) {
        d.setEntityType(c.type, c.interval);
        EXPECT_EQ(d.getExpInterval(), c.expected);
    }
}

// The variables are in minutes and the intervals in seconds. A permit may not outlast an entity:
// 30 minutes are 1800 seconds against 1200 and are ignored, while 15 minutes are 900 and are
// accepted.
TEST(IdentityData, CustomExpirationSettings) {
    setenv("GSV_EXPIRE_INTERVAL_USER", "10", 1);
    setenv("GSV_EXPIRE_INTERVAL_ENTITY", "20", 1);
    setenv("GSV_EXPIRE_INTERVAL_PERMIT", "30", 1); // above the entity interval: unchanged
    setenv("GSV_EXPIRE_INTERVAL_INTEGRITY", "x", 1);
    GSV_LoadCustomExpiration();
    EXPECT_EQ(GSV_IM_ExpireInterval_User, 600);
    EXPECT_EQ(GSV_IM_ExpireInterval_Entity, 1200);
    EXPECT_EQ(GSV_IM_ExpireInterval_Permit, 4500);
    EXPECT_EQ(GSV_IM_ExpireInterval_Integrity, 60); // not a number: the default stays
    setenv("GSV_EXPIRE_INTERVAL_PERMIT", "15", 1);
    GSV_LoadCustomExpiration();
    EXPECT_EQ(GSV_IM_ExpireInterval_Permit, 900);
    for (const char *v : {"GSV_EXPIRE_INTERVAL_USER", "GSV_EXPIRE_INTERVAL_ENTITY", "GSV_EXPIRE_INTERVAL_PERMIT",
                          "GSV_EXPIRE_INTERVAL_INTEGRITY"})
        unsetenv(v);
    // The intervals are globals, and unsetting the variables does not bring the defaults back for
    // later tests.
    GSV_IM_ExpireInterval_User = GSV_IM_ExpireInterval_Entity = GSV_IM_ExpireInterval_Permit = 4500;
    GSV_IM_ExpireInterval_Integrity = 60;
}

// Settings are whole positive minutes up to 365 days; anything else keeps the default (the
// table runs under UBSan in CI: an overflowing value must not reach an int).
TEST(IdentityData, ExpirySettingsOutsideWholePositiveMinutesKeepTheDefault) {
    // 525600 is 365 times 1440 minutes and is the last value accepted. Blanks around the number
    // are allowed, but a sign, a fraction, a hex prefix or trailing letters are not.
    struct {
        const char *value;
        int seconds;
    } cases[] = {{"1", 60},           {"45", 2700},         {" 30\t", 1800},     {"525600", 31536000},
                 {"525601", 4500},    {"99999999", 4500},   {"99999999999", 4500}, {"99999999999999999999999", 4500},
                 {"-5", 4500},        {"+5", 4500},         {"0", 4500},          {"abc", 4500},
                 {"12abc", 4500},     {"1.5", 4500},        {"0x10", 4500},       {"", 4500}};
    for (const auto &c : cases) {
        setenv("GSV_EXPIRE_INTERVAL_USER", c.value, 1);
        setenv("GSV_EXPIRE_INTERVAL_INTEGRITY", c.value, 1);
        GSV_IM_ExpireInterval_User = 4500;
        // Starts from 4500 and not from the usual 60, since a refused value could otherwise not be
        // told from "1", which also gives 60 seconds.
        GSV_IM_ExpireInterval_Integrity = 4500;
        GSV_LoadCustomExpiration();
        EXPECT_EQ(GSV_IM_ExpireInterval_User, c.seconds) << "'" << c.value << "'";
        EXPECT_EQ(GSV_IM_ExpireInterval_Integrity, c.seconds) << "'" << c.value << "'";
    }
    // A user made under the largest setting expires a year from now, not in the past.
    setenv("GSV_EXPIRE_INTERVAL_USER", "525600", 1);
    GSV_LoadCustomExpiration();
    GSV_IdentityData d;
    d.setEntityType(GSV_IM_Entity_USER, 0);
    d.setExpiration();
    // The five seconds allow for the time that passes between setExpiration and this call.
    EXPECT_GE(static_cast<long long>(d.getExpireTime()), static_cast<long long>(time(nullptr)) + 31536000 - 5);
    unsetenv("GSV_EXPIRE_INTERVAL_USER");
    unsetenv("GSV_EXPIRE_INTERVAL_INTEGRITY");
    GSV_IM_ExpireInterval_User = 4500;
    GSV_IM_ExpireInterval_Integrity = 60;
}

// Stamps read back to the same interval in every zone, summer time included.
TEST(IdentityData, StampsReadBackUnderSummerTime) {
    const char *saved = getenv("TZ");
    // Copied before the variable is changed, because setenv may invalidate the text that getenv
    // returned. Afterwards the pointer is only compared with null.
    std::string savedTz = saved ? saved : "";
    // The second zone has summer time all year round, and the last one shifts by half an hour
    // instead of an hour.
    for (const char *tz : {"UTC", "XST-1XDT,J1/0,J365/25", "America/New_York", "Australia/Lord_Howe"}) {
        setenv("TZ", tz, 1);
        // The C library picks up the changed variable here.
        tzset();
        for (int interval : {4500, 60}) {
            Id sent;
            sent.setEntityType(GSV_IM_Entity_INTEGRITY, interval);
            sent.setExpiration();
            Id got;
            // Starts with the 60-second default, so a result of 4500 can come only from the two
            // stamps.
            got.setEntityType(GSV_IM_Entity_INTEGRITY, 0);
            // The creation stamp is set first, as the interval is measured from it when the expiry
            // arrives.
            got.setCreateTimeStamp(sent.getCreateTimeStamp(), 0);
            got.setExpireTimeStamp(sent.getExpireTimeStamp(), 16);
            EXPECT_NEAR(got.getExpInterval(), interval, 2) << tz;
            EXPECT_EQ(got.getExpireTime(), sent.getExpireTime()) << tz;
            EXPECT_EQ(got.isExpired(nullptr, 0), 0) << tz;
        }
    }
    if (saved) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // The stamp form: years since 1900, month, day, hour, minute, second, "000".
    char stamp[32];
    // One second past the signed 32-bit range, 19 January 2038 at 03:14:08: year 138, then 01 19
    // 03 14 08.
    GSV_FormatTimeStamp(2147483648LL, stamp);
    EXPECT_STREQ(stamp, "1380119031408000");
}

TEST(IdentityData, PastStampsAndCompatibilityMode) {
    Id d;
    d.setEntityType(GSV_IM_Entity_USER, 0);
    // Expiry is enforced on a new object, so a passed stamp leaves an interval of 0 and the object
    // counts as expired.
    d.setExpireTimeStamp("1200101000000000", 16); // 2020-01-01
    EXPECT_EQ(d.getExpInterval(), 0);
    int since = 0;
    EXPECT_EQ(d.isExpired(&since, 0), 1);
    // About three years in seconds, so the value must really be measured from 2020.
    EXPECT_GT(since, 100000000);

    // Compatibility mode: expiry not after creation gets the default from now.
    for (auto type : {GSV_IM_Entity_USER, GSV_IM_Entity_INTEGRITY}) {
        Id c;
        c.setEntityType(type, 0);
        // Has to come before the stamps, because setExpireTimeStamp looks at this flag when it
        // meets an expiry that has passed.
        c.clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
        c.setCreateTimeStamp("1250101000000000", 16);
        c.setExpireTimeStamp("1250101000000000", 16);
        int expected = type == GSV_IM_Entity_INTEGRITY ? 60 : 4500;
        EXPECT_EQ(c.getExpInterval(), expected);
        EXPECT_NEAR(static_cast<double>(c.getExpireTime() - time(nullptr)), expected, 2);
    }
    Id x;
    x.clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
    // The interval puts the expiry ten seconds in the past. With enforcement off the plain query
    // says not expired, and a second argument of 1 gives the real answer.
    x.setExpireInterval(-10);
    x.setExpiration();
    EXPECT_EQ(x.isExpired(nullptr, 0), 0);
    EXPECT_EQ(x.isExpired(nullptr, 1), 1);
    // A null stamp has to be accepted without harm.
    x.setExpireTimeStamp(nullptr, 0);
}

// setLiveExpireTimeStamp sets what setExpireTimeStamp sets, for a stamp still to come and for
// a passed one whose passing is not enforced; a passed one that is enforced it leaves alone
// (false), for setExpireTimeStamp to set and audit.
TEST(IdentityData, LiveExpiryStampsAreSetAsByTheFullCall) {
    const struct {
        const char *stamp;
        bool enforced;
        bool live;
    } cases[] = {{"1300101000000000", true, true},  // 2030
                 {"1300101000000000", false, true},
                 {"1250101000000000", false, true}, // passed, compatibility mode
                 {"1200101000000000", true, false}}; // passed, enforced
    for (const auto &c : cases) {
        // Both objects get the same settings, so the full call shows what the short one should
        // have produced.
        Id full, live;
        for (Id *d : {&full, &live}) {
            d->setEntityType(GSV_IM_Entity_USER, 0);
            if (!c.enforced) d->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
        }
        full.setExpireTimeStamp(c.stamp, 16);
        const time_t before = live.getExpireTime();
        ASSERT_EQ(live.setLiveExpireTimeStamp(c.stamp, 16), c.live) << c.stamp;
        if (c.live) {
            // In compatibility mode each call counts the default from its own current time, so the
            // two results may lie a second apart.
            EXPECT_NEAR(static_cast<double>(live.getExpireTime()), static_cast<double>(full.getExpireTime()), 2)
                << c.stamp;
            EXPECT_NEAR(live.getExpInterval(), full.getExpInterval(), 2) << c.stamp;
            EXPECT_EQ(live.isExpired(nullptr, 0), full.isExpired(nullptr, 0)) << c.stamp;
        } else {
            // A false answer must leave the expiry as it was, so that the caller can go on to the
            // full call.
            EXPECT_EQ(live.getExpireTime(), before);
            live.setExpireTimeStamp(c.stamp, 16);
            EXPECT_EQ(live.getExpireTime(), full.getExpireTime());
            EXPECT_EQ(live.isExpired(nullptr, 0), 1);
        }
    }
    Id none;
    EXPECT_FALSE(none.setLiveExpireTimeStamp(nullptr, 0));
}

// Takes a list through adding, removing, targeting and updating. Permits are matched by their
// contents, not by address, so one object can stand for another with equal texts.
TEST(IdentityData, PermissionList) {
    Id user;
    auto a = permit("hub1", "digest-a");
    auto b = permit("HUB1", "digest-a"); // equal: names ignore case
    auto c = permit("hub1", "Digest-a"); // the object is compared exactly
    EXPECT_EQ(user.addPermission(a.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(user.addPermission(b.get()), GSV_IM_DUPLICATE_PERMISSION);
    EXPECT_EQ(user.addPermission(c.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(user.getPermissionCount(), 2u);
    // The list holds a copy, and that copy gets the user as its parent.
    EXPECT_EQ(user.getFirstPermission()->getParentEntity(), &user);
    EXPECT_EQ(user.removePermission(b.get()), GSV_IM_SUCCESS); // matches a's copy
    // The one match went with the call before. Only the permit with the other object is still
    // listed.
    EXPECT_EQ(user.removePermission(b.get()), GSV_IM_PERMISSION_UNRELATED);
    EXPECT_EQ(user.removePermission(nullptr), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(user.removePermission(c.get()), GSV_IM_SUCCESS);
    EXPECT_EQ(user.getPermissionCount(), 0u);
    EXPECT_EQ(user.getFirstPermission(), nullptr);

    auto untargeted = permit(nullptr, "obj");
    ASSERT_EQ(user.addPermission(untargeted.get()), GSV_IM_SUCCESS);
    ASSERT_EQ(user.addPermission(a.get()), GSV_IM_SUCCESS);
    // Adds a copy for agent7 of the one permit that has no target, at the end of the list. The
    // permit for hub1 already has a target and adds nothing.
    EXPECT_EQ(user.addAuthorizedPermissions("agent7", 0), 1);
    EXPECT_EQ(user.getPermissionCount(), 3u);
    Id *third = user.getFirstPermission()->getNextPermission()->getNextPermission();
    EXPECT_EQ(parm(*third, GSV_IM_DataParm_NameSrcTgt), "agent7");
    EXPECT_EQ(parm(*third, GSV_IM_DataParm_CDMIDSrcTgt), "HVSAgent");
    EXPECT_EQ(parm(*third, GSV_IM_DataParm_Object), "obj");

    // Text parameters need a text and numeric ones a value. An interval of 0 and a use count of -1
    // are refused, while a use count of 0 is accepted. Parameters that cannot be updated, and
    // unknown ids, give 2004 too.
    struct {
        int id;
        const char *text;
        int value, rc;
    } updates[] = {{GSV_IM_DataParm_Operation, "Stop", 0, 2000}, {GSV_IM_DataParm_Operation, nullptr, 0, 2004},
                   {GSV_IM_DataParm_ExpireInterval, nullptr, 0, 2004}, {GSV_IM_DataParm_ExpireInterval, nullptr, 9, 2000},
                   {GSV_IM_DataParm_UseCount, nullptr, -1, 2004},     {GSV_IM_DataParm_UseCount, nullptr, 0, 2000},
                   {GSV_IM_DataParm_EntityName, "x", 0, 2004},        {25, "x", 0, 2004}};
    for (auto &u : updates)
        EXPECT_EQ(user.updatePermission(a.get(), static_cast<P>(u.id), u.text, u.value), u.rc) << u.id;
    // The caller's own permit takes the new values, not just the copy in the list.
    EXPECT_EQ(parm(*a, GSV_IM_DataParm_Operation), "Stop");
    EXPECT_EQ(a->getExpInterval(), 9);
    // The value is acceptable, but this permit was removed above, so there is nothing to update.
    EXPECT_EQ(user.updatePermission(c.get(), GSV_IM_DataParm_UseCount, nullptr, 1), GSV_IM_PERMISSION_UNRELATED);
}

TEST_F(KeyFiles, PermitSignaturesCoverCurrentTextsAndAChangeDropsThem) {
    // Mode 1 signs with the GCM key and mode 3 with the MAC key; the rules below must hold for
    // both.
    for (int mode : {1, 3}) {
        GSV_SignMode = mode;
        auto p = permit("hub1", "0123abcd");
        // Stored once: the signed bytes are the pool.
        EXPECT_EQ(p->signedBytes(), std::string(p->getPool(), p->getPoolUsed()));
        ASSERT_EQ(p->createDataStoreSignature(), GSV_IM_SUCCESS);
        EXPECT_EQ(p->verifyDataStoreSignature(), GSV_IM_SUCCESS);
        EXPECT_EQ(p->queryState(mode == 1 ? GSV_IM_STATE_SIGNED_GCM : GSV_IM_STATE_SIGNED_MAC), 1);
        // A copy keeps the signature and verifies; the texts joined with NULs, in order.
        Id copy(p.get());
        EXPECT_EQ(copy.verifyDataStoreSignature(), GSV_IM_SUCCESS);
        // The length is given because the text holds NULs. The literal is split before 0123abcd,
        // since the digits would otherwise be read as part of the octal escape: 6 + 10 + 10 + 9 +
        // 5 bytes make 40.
        EXPECT_EQ(copy.signedBytes(), std::string("SIAPI\0Operation\0Situation\0" "0123abcd\0hub1\0", 40));
        // Set again: the signature no longer stands.
        copy.setDataParm(GSV_IM_DataParm_Object, "other", 0, 1);
        EXPECT_EQ(parm(copy, GSV_IM_DataParm_AuthSigned), "<unset>");
        // A sum of 0 means that neither flag is left.
        EXPECT_EQ(copy.queryState(GSV_IM_STATE_SIGNED_GCM) + copy.queryState(GSV_IM_STATE_SIGNED_MAC), 0);
        EXPECT_NE(copy.verifyDataStoreSignature(), GSV_IM_SUCCESS);
        // A listed permit that is updated or targeted is unsigned.
        Id user;
        auto untargeted = permit(nullptr, "obj");
        // Signed before it is listed, so that the failed check further down can be put down to the
        // targeting.
        ASSERT_EQ(untargeted->createDataStoreSignature(), GSV_IM_SUCCESS);
        ASSERT_EQ(user.addPermission(p.get()), GSV_IM_SUCCESS);
        ASSERT_EQ(user.addPermission(untargeted.get()), GSV_IM_SUCCESS);
        // Adding keeps the signature, as the listed copy has the same texts.
        EXPECT_EQ(user.getFirstPermission()->verifyDataStoreSignature(), GSV_IM_SUCCESS);
        ASSERT_EQ(user.addAuthorizedPermissions("agent7", 6), 1);
        Id *targeted = user.getFirstPermission()->getNextPermission()->getNextPermission();
        EXPECT_NE(targeted->verifyDataStoreSignature(), GSV_IM_SUCCESS);
        ASSERT_EQ(user.updatePermission(p.get(), GSV_IM_DataParm_Operation, "Start", 0), GSV_IM_SUCCESS);
        EXPECT_NE(user.getFirstPermission()->verifyDataStoreSignature(), GSV_IM_SUCCESS);
    }
    // Without a key nothing is signed.
    unsetenv("CRY_MAC_KEY_FILE");
    GSV_SignMode = 3;
    auto p = permit("hub1", "x");
    EXPECT_NE(p->createDataStoreSignature(), GSV_IM_SUCCESS);
    EXPECT_EQ(parm(*p, GSV_IM_DataParm_AuthSigned), "<unset>");
}

TEST_F(KeyFiles, KeyModeSignaturesUseTheConfiguredKeyFile) {
    GSV_SignMode = 2;
    // The handle belongs to the process and could be left from earlier, and the first signature
    // has to fail for want of a key.
    GSV_IM_DeleteKeyHandle();
    auto p = permit("hub1", "x");
    EXPECT_NE(p->createDataStoreSignature(), GSV_IM_SUCCESS); // no key
    // Removes the PEM header and footer lines and keeps the encoded body. The double dash stops
    // grep from taking the pattern as an option.
    ASSERT_EQ(system(("openssl genrsa -traditional 2048 2>/dev/null | grep -v -- ----- > " + dir_ + "/rsa.txt").c_str()),
              0);
    setenv("GSV_IM_KEY_FILE", (dir_ + "/rsa.txt").c_str(), 1);
    // Reads the file that the variable names, so the variable must be set first.
    GSV_IM_CreateKeyHandle();
    ASSERT_EQ(p->createDataStoreSignature(), GSV_IM_SUCCESS);
    EXPECT_EQ(p->queryState(GSV_IM_STATE_SIGNED_KEY), 1);
    EXPECT_EQ(p->verifyDataStoreSignature(), GSV_IM_SUCCESS);
    ASSERT_NE(GSV_DefaultPubKey, nullptr);
    EXPECT_EQ(strlen(GSV_DefaultPubKey), 366u);
    GSV_IM_DeleteKeyHandle();
    // Verification needs the handle as well, so the signature that passed above no longer does.
    EXPECT_NE(p->verifyDataStoreSignature(), GSV_IM_SUCCESS);
    unsetenv("GSV_IM_KEY_FILE");
    // Freed and cleared so that later tests do not start with this key or with a pointer to freed
    // memory.
    CRY_Free(GSV_DefaultPubKey);
    GSV_DefaultPubKey = nullptr;
}

// Adds, looks up, updates, removes and copies on one shared user from eight threads at once. The
// results inside the loop are ignored, and the final count is what shows that no change was lost.
TEST_F(KeyFiles, ListOperationsOnEightThreads) {
    GSV_SignMode = 3;
    Id user;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Thread and round number are part of the object, so no two permits are equal and
                // none is refused as a duplicate.
                auto p = permit("hub", ("obj" + std::to_string(t) + "-" + std::to_string(i)).c_str());
                p->createDataStoreSignature();
                user.addPermission(p.get());
                user.locatePermission(p.get());
                // Rounds such as 0 and 6 are both updated and removed, so a changed use count must
                // not keep a permit from being found.
                if (i % 3 == 0) user.updatePermission(p.get(), GSV_IM_DataParm_UseCount, nullptr, 2);
                if (i % 2 == 0) user.removePermission(p.get());
                // Walks the whole list for a copy while the other threads change it.
                Id copy(&user);
                (void)copy.getPermissionCount();
            }
        });
    for (auto &th : threads) th.join();
    // Of 30 rounds the 15 even ones remove their permit, which leaves 15 for each thread and 120
    // in all.
    EXPECT_EQ(user.getPermissionCount(), 8u * 15u);
}

} // namespace
