// Flood control of pure events, seen from the framework: which arrivals reach an event
// request, what the summary pass sends, the hard cap of the event cache, and the hand-over
// to join groups.
#include "bridge_fixture.h"

#include "querytest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest {

namespace {

// Sends events into a pure-event group and compares what an event request receives on arrival,
// what the summary pass sends, and which counts the event cache keeps. alerts() puts the flood
// settings into the shared Alerts metadata, links a new provider and resets it; send() then
// delivers events and cache() reads the entries under their lock. The metadata outlives each
// provider, so a test ends by unlinking the two in both directions. The last part puts join groups
// into the query class list and checks that they get an event after the framework does.
class FloodControl : public BridgeTest {
protected:
    // The Alerts group with the flood settings; Message is its key.
    std::unique_ptr<TestProvider> alerts(const char *interval, const char *threshold) {
        AttributeGroupMeta *meta = group("Alerts");
        meta->setEvtSummaryInterval(interval ? strdup(interval) : nullptr);
        meta->setEvtFloodThreshold(threshold ? strdup(threshold) : nullptr);
        auto provider = std::make_unique<TestProvider>("Alerts", std::vector<AttributeSpec>{{"Message", STRING_DATA},
                                                                                           {"Level"}});
        // The first metric is Message. Being the key, it alone decides which events are identical,
        // so events with different levels still count as one.
        provider->getMetricList()->setIsKey(true);
        provider->setPureEventBased(true);
        // The table is registered once per test. A later call, as in the loop over cases, keeps
        // that manager and points the metadata at the new provider.
        if (!manager_) {
            manager_ = link(*provider);
        } else {
            meta->setQuery(provider.get());
            provider->setAttributeGroupMeta(meta);
        }
        provider->reset(); // reads the flood settings of the linked metadata
        return provider;
    }
    // Sends with the cache in use, which hands the row over to the provider; the caller must not
    // delete it.
    void send(TestProvider &provider, const char *message, int32_t level = 1) {
        provider.sendEventData(provider.makeRow({message, level}), true, STORAGE_COLLECTION);
    }
    // The occurrence counts of the cached events, newest first, and whether each is a
    // summary row.
    static std::vector<std::pair<int, bool>> cache(TestProvider &provider) {
        std::vector<std::pair<int, bool>> out;
        provider.acquirePureCacheLock();
        ListCursor c = provider.getPureCacheCursor();
        for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
            auto *row = static_cast<ResultInstance *>(c.getCurrentElement());
            out.emplace_back(row->getOccurrenceCount(), row->isSummary());
        }
        provider.releasePureCacheLock();
        return out;
    }

    GenericAgentManager *manager_ = nullptr;
};

// Each case is read in three steps: arrivals, summary pass, cache. With threshold 3 and seven
// "disk" events, numbers 3 and 6 are forwarded, one summary goes out and the single entry counts
// 7. For "a", "b", "a", "c" the cache holds c, b, a with counts 1, 1, 2: a repeat raises the count
// of its entry without moving it to the front.
TEST_F(FloodControl, ArrivalsAndSummariesFollowTheThreshold) {
    struct Case {
        const char *what;
        const char *interval;
        const char *threshold;
        std::vector<const char *> events; // messages, in arrival order
        std::vector<std::string> forwarded; // messages the request received on arrival
        std::vector<std::string> summaries; // messages the summary pass sent
        std::vector<std::pair<int, bool>> cacheAfterPass;
    } cases[] = {
        {"send_first forwards the first of identical events and counts the rest",
         "60", "send_first", {"disk", "disk", "disk"}, {"disk"}, {"disk"}, {{3, true}}},
        {"threshold 3 forwards the third and the sixth occurrence",
         "60", "3", {"disk", "disk", "disk", "disk", "disk", "disk", "disk"}, {"disk", "disk"}, {"disk"},
         {{7, true}}},
        {"send_none without a summary interval is forced to send_all",
         "0", "send_none", {"disk", "disk", "disk"}, {"disk", "disk", "disk"}, {"disk", "disk", "disk"},
         {{1, true}, {1, true}, {1, true}}},
        {"send_none with summaries forwards nothing on arrival",
         "60", "send_none", {"disk", "net", "disk"}, {}, {"net", "disk"}, {{1, true}, {2, true}}},
        {"distinct events are each forwarded first and summarised once",
         "60", "send_first", {"a", "b", "a", "c"}, {"a", "b", "c"}, {"c", "b", "a"}, {{1, true}, {1, true}, {2, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TestProvider> provider = alerts(c.interval, c.threshold);
        // Declared after the provider, so it is destroyed before it at the end of each round.
        TestRequest request(manager_, ZVAFX_SAMPLE_EVENT);
        for (const char *e : c.events) send(*provider, e);
        // Takes the rows that arrived since the previous call, so the first use sees the arrivals
        // and the second sees the summaries alone.
        auto messages = [&] {
            std::vector<std::string> out;
            for (const std::string &line : request.received()) {
                // origin, time stamp, message, level
                std::vector<std::string> cells;
                size_t start = 0;
                for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                    cells.push_back(line.substr(start, tab - start));
                cells.push_back(line.substr(start));
                // The message is the third cell. The row pads it with blanks to the column width,
                // so these are stripped before comparing.
                std::string m = cells.size() > 2 ? cells[2] : "";
                while (!m.empty() && m.back() == ' ') m.pop_back();
                out.push_back(m);
            }
            return out;
        };
        EXPECT_EQ(messages(), c.forwarded);
        // The pass is run by hand, so the test does not wait for the interval of 60 seconds.
        provider->sendSummaryEvents();
        EXPECT_EQ(messages(), c.summaries);
        EXPECT_EQ(cache(*provider), c.cacheAfterPass);
        // The metadata stays for the next case while this provider is destroyed at the end of the
        // round, so neither may keep a pointer to the other.
        provider->setAttributeGroupMeta(nullptr);
        group("Alerts")->setQuery(nullptr);
    }
}

TEST_F(FloodControl, AnIdenticalEventAfterThePassIsForwardedAgainAsANewEntry) {
    std::unique_ptr<TestProvider> provider = alerts("60", "send_first");
    TestRequest request(manager_, ZVAFX_SAMPLE_EVENT);
    for (int i = 0; i < 3; ++i) send(*provider, "disk");
    EXPECT_EQ(request.received().size(), 1u);
    provider->sendSummaryEvents();
    EXPECT_EQ(request.received().size(), 1u) << "one summary event";
    send(*provider, "disk");
    EXPECT_EQ(request.received().size(), 1u) << "forwarded again";
    // The pass closed the entry with count 3. The fourth event therefore opens a new one, which
    // stands first and is not yet a summary.
    EXPECT_EQ(cache(*provider), (std::vector<std::pair<int, bool>>{{1, false}, {3, true}}));
    provider->setAttributeGroupMeta(nullptr);
    group("Alerts")->setQuery(nullptr);
}

TEST_F(FloodControl, UnsummarisedEventsOutgrowTheSizeButNotTheCap) {
    querytest::ScopedEnv size("VEV_ALERTS_PURE_EVENT_CACHE_SIZE", "2");
    std::unique_ptr<TestProvider> provider = alerts("3600", "send_first");
    // Nothing has to reach a request here; the test looks at the cache alone.
    provider->setSendingEnabled(false);
    ASSERT_EQ(provider->getPureEventCacheSize(), 2);
    ASSERT_EQ(provider->getPureEventCacheCap(), 20);
    send(*provider, "a");
    send(*provider, "b");
    send(*provider, "c");
    EXPECT_EQ(provider->getCachedEventCount(), 3) << "three unsummarised events stay in a cache of two";

    // A flood of distinct events: the cache stays at its cap, the pass reports the rest.
    // A million in release; under the sanitizers, where each event costs a hundred times as
    // much, a tenth of it shows the same cap and count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int flood = 100000;
#else
    const int flood = 1000000;
#endif
    for (int i = 0; i < flood; ++i)
        provider->sendEventData(provider->makeRow({"flood", int32_t{i}}), true, STORAGE_COLLECTION);
    // The four entries are a, b, c and one for all the flood events.
    EXPECT_EQ(provider->getCachedEventCount(), 4) << "Message is the key: every flood event matched the first";
    // Level as the key makes them distinct.
    provider->getMetricList()->setIsKey(false);
    static_cast<Metric *>(provider->getMetricList()->getNextElement())->setIsKey(true);
    // Entries made under the old key would otherwise take up room and disturb the counts below.
    provider->clearPureCache();
    for (int i = 0; i < flood; ++i)
        provider->sendEventData(provider->makeRow({"flood", int32_t{i}}), true, STORAGE_COLLECTION);
    EXPECT_EQ(provider->getCachedEventCount(), 20);
    // Twenty events fill the cache and each further one is counted as dropped: 999980 of 1000000.
    EXPECT_EQ(provider->getPureCacheDropped(), flood - 20);
    provider->sendSummaryEvents();
    EXPECT_EQ(provider->getPureCacheDropped(), 0) << "the pass reported and reset the count";
    EXPECT_EQ(provider->getCachedEventCount(), 20);
    // The flood used levels 0 to flood - 1, so this level matches no cached entry.
    send(*provider, "after", flood + 1);
    // Summarised entries may be dropped, so the cache shrinks from 20 to its size of 2, the new
    // event included.
    EXPECT_EQ(provider->getCachedEventCount(), 2) << "after the pass the summary rows go first";
    provider->setAttributeGroupMeta(nullptr);
    group("Alerts")->setQuery(nullptr);
}

TEST_F(FloodControl, IdenticalEventsArrivingTogetherCountAsOne) {
    std::unique_ptr<TestProvider> provider = alerts("3600", "send_first");
    TestRequest request(manager_, ZVAFX_SAMPLE_EVENT);
    const int threads = 4, each = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&] {
            // The level varies, but Message is the key, so all 4 * 300 = 1200 events match one
            // entry.
            for (int i = 0; i < each; ++i) send(*provider, "disk", i);
        });
    for (std::thread &t : senders) t.join();
    EXPECT_EQ(request.received().size(), 1u) << "only the first is new";
    // The flag is false because no summary pass has run.
    EXPECT_EQ(cache(*provider), (std::vector<std::pair<int, bool>>{{threads * each, false}}));
    provider->setAttributeGroupMeta(nullptr);
    group("Alerts")->setQuery(nullptr);
}

// A join group of Alerts and another group; records what reaches it.
class JoinProbe : public TestProvider {
public:
    // The object type marks this provider as a join group, and the pure-event setting makes it one
    // that takes events.
    JoinProbe(const char *first, const char *second)
        : TestProvider("Params", {{"Name", STRING_DATA}}), first_(first), second_(second) {
        objectType_ = VY_JOIN;
        setPureEventBased(true);
    }
    // Hands out the stored pointers without copying, so the names must outlive the probe; the
    // tests pass literals.
    bool getJoinSides(const char **first, const char **second) override {
        *first = first_;
        *second = second_;
        return true;
    }
    // Runs inside the sender's sendEventData(), so onEvent can observe what has been delivered up
    // to that moment.
    void processEventData(ResultInstance *row) override {
        seen.push_back(querytest::cellAt(row, 0)->getStringValue());
        if (onEvent) onEvent();
    }
    std::vector<std::string> seen;
    std::function<void()> onEvent;

private:
    const char *first_;
    const char *second_;
};

TEST_F(FloodControl, EventsReachTheFrameworkFirstThenTheJoinGroups) {
    std::unique_ptr<TestProvider> provider = alerts(nullptr, nullptr);
    TestRequest request(manager_, ZVAFX_SAMPLE_EVENT);
    queryClassList = new VYClientClassList();
    // Alerts is the second side here, which shows that a match on either side is enough.
    JoinProbe joins("Other", "Alerts");
    JoinProbe unrelated("Other", "Third");
    queryClassList->addClientClass(&joins);
    queryClassList->addClientClass(&unrelated);
    size_t receivedFirst = 0;
    // Reads the request while the join group is being served: 1 means the framework already had
    // the event, 0 would mean the join group came first.
    joins.onEvent = [&] { receivedFirst = request.received().size(); };
    send(*provider, "disk");
    EXPECT_EQ(receivedFirst, 1u) << "the request had the event before the join group";
    EXPECT_EQ(joins.seen, std::vector<std::string>{"disk"});
    EXPECT_TRUE(unrelated.seen.empty());
    // A join group never hands its own events on.
    std::unique_ptr<ResultInstance> own(joins.makeRow({"x"})); // without use cache the row stays ours
    joins.sendEventData(own.get(), false, STORAGE_COLLECTION);
    EXPECT_EQ(joins.seen.size(), 1u);
    // The probes live on the stack, so they are taken out before the list is deleted.
    queryClassList->removeClientClass(&joins);
    queryClassList->removeClientClass(&unrelated);
    delete queryClassList;
    queryClassList = nullptr;
    provider->setAttributeGroupMeta(nullptr);
    group("Alerts")->setQuery(nullptr);
}

} // namespace

} // namespace bridgetest
