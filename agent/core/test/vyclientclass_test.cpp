// The query class: per-group settings from the environment, the cache rule on the
// monotonic clock, collection statistics and time stamps, attributes, subnode copies,
// outstanding request information and the status enumeration table.
#include "vyclientclass.h"

#include "configxmlparser.h"
#include "perfobjenum.h"
#include "querytest.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

// The element parser registers itself before main; naming it here links it in.
XMLConfigParser *vyClientClassTestParsers[] = {&perfObjectEnumXMLConfigParser};

namespace {

using querytest::FakeClock;
using querytest::ScopedEnv;
using querytest::TestProvider;

// Each row sets the four variables, builds a query for the group and checks the figures it took
// from them. The group name Disk_Usage becomes part of two of the variable names, so those two
// settings reach this group alone.
TEST(QueryClassSettings, RefreshIntervalTimeVariationAndCacheTtlFromTheEnvironment) {
    struct Case {
        const char *groupRefresh; // VEV_DISK_USAGE_REFRESH_INTERVAL (null: unset)
        const char *cacheTtl;     // VEV_DP_CACHE_TTL
        // The group's own variation wins over the general one: "4" with "7" gives 4, "7" alone
        // gives 7, and with neither set the figure is 2.
        const char *groupFudge;   // VEV_DISK_USAGE_RATE_DELTA_TIME_VARIATION
        const char *fudge;        // VEV_DP_RATE_DELTA_TIME_VARIATION
        // The expected figures. A group refresh interval replaces the general time to live in both
        // directions: "60" over "10" gives 60, and "0" over "45" gives 1. The time to live never
        // drops below 1, which is where "0", "-5" and the non-numeric "soon" end up; with nothing
        // set it is 30.
        int refresh, ttl, timeFudge;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, 30, 2},
        {"60", "10", nullptr, nullptr, 60, 60, 2},
        {nullptr, "0", nullptr, nullptr, 0, 1, 2},
        {nullptr, "1", nullptr, nullptr, 0, 1, 2},
        {nullptr, "soon", nullptr, nullptr, 0, 1, 2},
        {nullptr, "2", nullptr, nullptr, 0, 2, 2},
        {nullptr, "-5", nullptr, nullptr, 0, 1, 2},
        {"0", "45", nullptr, nullptr, 0, 1, 2},
        {nullptr, nullptr, nullptr, "7", 0, 30, 7},
        {nullptr, nullptr, "4", "7", 0, 30, 4},
    };
    for (const Case &c : cases) {
        // The variables are declared before the query, so they are in place when it is built and
        // outlive it within the iteration.
        ScopedEnv refresh("VEV_DISK_USAGE_REFRESH_INTERVAL", c.groupRefresh);
        ScopedEnv ttl("VEV_DP_CACHE_TTL", c.cacheTtl);
        ScopedEnv groupFudge("VEV_DISK_USAGE_RATE_DELTA_TIME_VARIATION", c.groupFudge);
        ScopedEnv fudge("VEV_DP_RATE_DELTA_TIME_VARIATION", c.fudge);
        // A mixed-case group name reads upper-case variable names.
        VYClientClass query("K07", "Disk_Usage", VY_PROCESS);
        // Labels a failure as refresh/TTL/variation with a dash for an unset variable; the second
        // row prints as 60/10/-.
        const std::string what = std::string(c.groupRefresh ? c.groupRefresh : "-") + "/" +
                                 (c.cacheTtl ? c.cacheTtl : "-") + "/" + (c.fudge ? c.fudge : "-");
        EXPECT_EQ(query.getRefreshInterval(), c.refresh) << what;
        EXPECT_EQ(query.getCacheTimeToLive(), c.ttl) << what;
        EXPECT_EQ(query.getTimeFudge(), c.timeFudge) << what;
        EXPECT_TRUE(query.isThreadPoolEligible());
        // -1.0 marks an average that has no collection behind it yet, as distinct from collections
        // that took no time.
        EXPECT_EQ(query.getPerfstats().averageCollectionDuration, -1.0);
    }
}

// The two clocks are moved separately here, because the age of the rows must follow the monotonic
// clock and ignore changes to the system clock.
TEST(QueryClassCache, ExpiresAfterItsTimeToLiveOnTheMonotonicClock) {
    FakeClock clock;
    ScopedEnv ttl("VEV_DP_CACHE_TTL", nullptr);
    TestProvider provider("Cache");
    EXPECT_TRUE(provider.isExpired()) << "nothing collected yet";
    provider.collectData(nullptr);
    struct Step {
        time_t elapsed;  // seconds since the collection ended, on the monotonic clock
        time_t wallStep; // how far the system clock was stepped meanwhile
        // The limit itself counts as expired: with the default of 30 seconds, rows aged 29 are
        // current and rows aged 30 are not.
        bool expired;
    } steps[] = {
        {0, 0, false},
        {29, 0, false},
        {30, 0, true},
        // The system clock stepped back a day: the rows still age as time passes.
        {5, -86400, false},
        {30, -86400, true},
        // Stepped forward a day: the rows are not suddenly stale.
        {1, 86400, false},
    };
    for (const Step &s : steps) {
        // Every step puts both clocks back to the same start and collects again, so the age begins
        // at 0 and no step depends on the one before.
        clock.set(1700000000, 5000);
        provider.collectData(nullptr);
        // For the step {5, -86400} the system clock reads 1699913605, earlier than the collection,
        // while the monotonic clock reads 5005. The age is 5, so the rows are still current.
        clock.set(1700000000 + s.elapsed + s.wallStep, 5000 + s.elapsed);
        EXPECT_EQ(provider.isExpired(), s.expired) << s.elapsed << " " << s.wallStep;
    }
}

// With this setting even a group that has never collected reports itself as not expired.
// collectDataIfNeeded therefore counts a cache hit and leaves the provider alone, although there
// are no rows yet.
TEST(QueryClassCache, OnlyForcedCollectionIsNeverExpired) {
    ScopedEnv forced("VEV_FORCED_ONLY_FORCED_COLLECTION", "yes");
    TestProvider provider("Forced");
    EXPECT_FALSE(provider.isExpired());
    provider.collectDataIfNeeded(nullptr);
    EXPECT_EQ(provider.collections, 0);
    EXPECT_EQ(provider.getPerfstats().cacheHits, 1);
}

TEST(QueryClassCache, CollectIfNeededCountsHitsAndMisses) {
    FakeClock clock;
    TestProvider provider("Hits");
    provider.collectDataIfNeeded(nullptr); // miss: nothing collected yet
    clock.advance(10);
    provider.collectDataIfNeeded(nullptr); // hit
    // A hit does not renew the rows. Only 25 seconds have passed since the hit, but 10 + 25 = 35
    // since the collection, which is past the 30-second default.
    clock.advance(25);
    provider.collectDataIfNeeded(nullptr); // miss: 35 s old
    const QueryPerfStats stats = provider.getPerfstats();
    EXPECT_EQ(provider.collections, 2);
    EXPECT_EQ(stats.cacheMisses, 2);
    EXPECT_EQ(stats.cacheHits, 1);
    EXPECT_EQ(stats.numberOfCollections, 2);
}

TEST(QueryClassStatistics, DurationsAndTheirAverage) {
    FakeClock clock;
    TestProvider provider("Durations");
    int step = 0;
    // The first collection takes 2.5 s, the second 0.5 s; a wall-clock step back during
    // the second does not make its duration negative.
    provider.onCollect = [&](TestProvider &) {
        // The hook runs inside the collection, so the time it adds to the fake clock is measured
        // as the collection's own duration.
        if (step++ == 0) {
            clock.advance(2, 500000000);
        } else {
            clock.advance(0, 500000000);
            clock.stepWall(-3600);
        }
    };
    provider.collectData(nullptr);
    // This is a copy of the figures, so it has to be fetched again after the second collection.
    QueryPerfStats stats = provider.getPerfstats();
    EXPECT_DOUBLE_EQ(stats.lastCollectionDuration, 2.5);
    EXPECT_DOUBLE_EQ(stats.averageCollectionDuration, 2.5);
    EXPECT_EQ(stats.numberOfCollections, 1);
    // The clock starts at 1700000000 and the collection takes 2.5 s; tv_sec holds the whole
    // seconds only.
    EXPECT_EQ(stats.lastCollectionEnd.tv_sec, 1700000002);

    provider.collectData(nullptr);
    stats = provider.getPerfstats();
    EXPECT_DOUBLE_EQ(stats.lastCollectionDuration, 0.5);
    // The mean over both collections: (2.5 + 0.5) / 2 = 1.5.
    EXPECT_DOUBLE_EQ(stats.averageCollectionDuration, 1.5);
    EXPECT_EQ(stats.numberOfCollections, 2);
    // Collection times are wall-clock times: the end shows the stepped clock.
    EXPECT_EQ(stats.lastCollectionEnd.tv_sec, 1700000003 - 3600);
}

// A stamp has 16 digits: a century digit (0 for 19xx, 1 for 20xx), two each for year, month, day,
// hour, minute and second, then three that are 000 for a real time. Zero seconds gives a fixed
// value ending in 1 instead.
TEST(QueryClassTimeStamp, CenturyDigitAndFields) {
    // Builds the seconds from local time, so the expected digits hold in whatever time zone the
    // test runs.
    auto local = [](int year, int month, int day, int hour, int minute, int second) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        t.tm_isdst = -1;
        return static_cast<long>(mktime(&t));
    };
    struct Case {
        long seconds;
        const char *expected;
    } cases[] = {
        {0, "0000000000000001"},
        {local(1999, 12, 31, 23, 59, 58), "0991231235958000"},
        {local(2026, 12, 14, 19, 42, 12), "1261214194212000"},
        {local(2000, 1, 1, 0, 0, 0), "1000101000000000"},
    };
    for (const Case &c : cases) {
        // Room for the 16 digits and the terminating null.
        char buffer[17];
        VYClientClass::formatTimeStamp(c.seconds, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
    // Eight bytes hold seven digits and the null, so the stamp is cut after the day.
    char small[8];
    VYClientClass::formatTimeStamp(local(2026, 12, 14, 19, 42, 12), small, sizeof small);
    EXPECT_STREQ(small, "1261214") << "bounded by the buffer size";

    FakeClock clock;
    clock.set(local(2026, 12, 14, 19, 42, 12), 100);
    TestProvider provider("Stamp");
    char stamp[17];
    provider.getTimeStamp(stamp);
    EXPECT_STREQ(stamp, "0000000000000001") << "before the first collection";
    provider.collectData(nullptr);
    provider.getTimeStamp(stamp);
    EXPECT_STREQ(stamp, "1261214194212000");

    // A row time set by the provider stamps the rows from then on; later collections still
    // record their own end.
    provider.setRowTimeStamp(local(2026, 12, 14, 19, 40, 0));
    // The second collection ends at 19:43:12, yet the stamp stays at the 19:40:00 set above; only
    // the statistics show the real end.
    clock.advance(60);
    provider.collectData(nullptr);
    provider.getTimeStamp(stamp);
    EXPECT_STREQ(stamp, "1261214194000000");
    EXPECT_EQ(provider.getPerfstats().lastCollectionEnd.tv_sec, local(2026, 12, 14, 19, 43, 12));
}

TEST(QueryClassAttributes, RateAndDeltaTypesMarkTheGroup) {
    struct Case {
        RAW_METRIC_TYPE raw;
        bool marks;
    } cases[] = {
        {NUMERIC_DATA, false},         {STRING_DATA, false},           {NUMERIC_64BIT_DATA, false},
        {DELTA_DATA, true},            {RATE_DATA, true},              {PERCENT_DELTA_DATA, true},
        {VALUE_CHANGED, true},         {PREVIOUS_STRING_DATA, true},   {PREVIOUS_NUMERIC_DATA, true},
        {DELTA_64BIT_DATA, true},      {RATE_64BIT_DATA, true},        {PERCENT_DELTA_64BIT_DATA, true},
    };
    for (const Case &c : cases) {
        VYClientClass query("K07", "Attrs", VY_PROCESS);
        // A plain metric goes in first, so the mark has to come from the second one and the lookup
        // by name has to go past the first.
        auto *plain = new Metric();
        plain->setPortrexName("Plain");
        query.addMetricObject(plain);
        auto *metric = new Metric();
        metric->setPortrexName("M");
        metric->setRawMetricType(c.raw);
        query.addMetricObject(metric);
        EXPECT_EQ(query.doesMetricListContainRatesOrDeltas(), c.marks) << c.raw;
        EXPECT_EQ(query.getMetricCount(), 2);
        EXPECT_EQ(query.getMetricObject("M"), metric);
        EXPECT_EQ(query.getMetricObject("Missing"), nullptr);
    }
}

TEST(QueryClassCopies, CopiesShareOrStartWithoutAttributes) {
    TestProvider master("Copied");
    master.addAttribute("A");
    master.addAttribute("B", DELTA_DATA);
    master.setZombie(true); // copying a zombie is reported and carried out
    {
        // The copies live in an inner block so that they are destroyed before the master, whose
        // metrics are then used once more.
        VYClientClass shared(&master, "node1");
        VYClientClass unshared(&master, "node2", false);
        EXPECT_EQ(shared.getMetricCount(), 2);
        EXPECT_EQ(shared.getMetricList(), master.getMetricList());
        EXPECT_EQ(unshared.getMetricCount(), 0);
        EXPECT_STREQ(shared.getSubnodeKey(), "node1");
        // This compares the pointers, not the text: the copy uses the master's own string and so
        // must not outlive the master.
        EXPECT_EQ(shared.getAttributeGroup(), master.getAttributeGroup()) << "names are shared";
        EXPECT_TRUE(shared.isSubnodeCopy());
        EXPECT_TRUE(shared.doesMetricListContainRatesOrDeltas());
        EXPECT_TRUE(shared.isZombie());
        // A null key stays null and does not become an empty string, so callers have to check for
        // it.
        VYClientClass keyless(&master, nullptr);
        EXPECT_EQ(keyless.getSubnodeKey(), nullptr);
    }
    // The copies are gone and freed nothing of the master's (AddressSanitizer checks).
    EXPECT_STREQ(master.getMetricObject("B")->getPortrexMetricName(), "B");
}

TEST(QueryClassRequestInfo, StoredReplacedAndRemovedById) {
    VYClientClass query("K07", "Requests", VY_PROCESS);
    // Removing an id before anything was stored is harmless and does not create the table, which
    // is still null afterwards.
    query.removeRequestInfo("never-stored");
    EXPECT_EQ(query.getOutstandingRequests(), nullptr);

    List first, second;
    auto *item = new RequestInfoItem();
    item->name = strdup("_REQ_TYPE");
    item->value = strdup("DEMAND");
    first.add(item);
    query.setRequestInfo("0x1", &first);
    // The same id again replaces the list, while one list may stand under two ids; the three calls
    // leave two entries.
    query.setRequestInfo("0x1", &second);
    query.setRequestInfo("0x2", &first);
    // The table is read between lock and unlock, as the caller has to hold the lock itself while
    // using the returned pointer.
    query.lockOutstandingRequestHash();
    ASSERT_NE(query.getOutstandingRequests(), nullptr);
    EXPECT_EQ(query.getOutstandingRequests()->getCount(), 2);
    EXPECT_EQ(query.getOutstandingRequests()->get("0x1"), &second);
    query.unlockOutstandingRequestHash();

    query.removeRequestInfo("0x1");
    // An unknown id is ignored, so only the removal of 0x1 lowers the count from 2 to 1.
    query.removeRequestInfo("0x9");
    EXPECT_EQ(query.getOutstandingRequests()->getCount(), 1);
    EXPECT_EQ(query.getOutstandingRequests()->get("0x2"), &first);
    EXPECT_EQ(first.getCount(), 1) << "the lists stay the request's";
    // The query only pointed to the lists and never took over their items, so the test frees this
    // one itself.
    delete item;
}

TEST(QueryClassStatusEnumerations, ReadFromTheDescription) {
    // The table belongs to the class, not to one query, so this check relies on no earlier test
    // having left a table behind.
    EXPECT_FALSE(VYClientClass::isAgentPerfObjEnum("DB_DOWN")) << "no table yet";
    ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/perfenum/agent.xml"));
    EXPECT_TRUE(VYClientClass::isAgentPerfObjEnum("DB_DOWN"));
    EXPECT_TRUE(VYClientClass::isAgentPerfObjEnum("NO_LICENSE"));
    EXPECT_FALSE(VYClientClass::isAgentPerfObjEnum("HALF_DEFINED")) << "an element missing error_code is skipped";
    // Names are matched with their case.
    EXPECT_FALSE(VYClientClass::isAgentPerfObjEnum("db_down"));
    VYClientClass::addPerfObjEnum("DB_DOWN", "TIMEOUT"); // a second entry replaces the value
    EXPECT_TRUE(VYClientClass::isAgentPerfObjEnum("DB_DOWN"));
    // Destroying a master releases the table.
    { VYClientClass master("K07", "Enum", VY_PROCESS); }
    // The destroyed master had no part in loading the table, yet its end clears the entries for
    // the whole class.
    EXPECT_FALSE(VYClientClass::isAgentPerfObjEnum("DB_DOWN"));
}

} // namespace
