// The per-process store of previous samples shared by the Availability scan and the process
// provider: records found by pid, samples saved in place, purging by age out of the chain.
#include "pidsamplestore.h"

#include "prevresult.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TRC1_Descriptor trc1_fn_ = {"pidsamplestore_test", __FILE__, 0u, 0u};

// The names of a record's samples, in the record's order.
std::vector<std::string> sampleNames(PrevResultInstance *record) {
    std::vector<std::string> names;
    ListCursor cursor = record->getPrevResultListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        names.emplace_back(static_cast<PrevResult *>(cursor.getCurrentElement())->getName());
    return names;
}

TEST(PidSampleStore, SavesNewSamplesThenUpdatesThemInPlace) {
    PidSampleStore store;
    EXPECT_EQ(store.find(42, "cpuTime"), nullptr);
    EXPECT_EQ(store.size(), 1u) << "a look-up creates the process's record";
    PrevResultInstance *record = store.record(42);
    EXPECT_STREQ(record->getInstanceName(), "42");

    store.save(trc1_fn_, 42, "systemTime", nullptr, 10, 5);
    store.save(trc1_fn_, 42, "cpuTime", nullptr, 10, UINT64_MAX);
    PrevResult *cpu = store.find(42, "cpuTime");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->getTime(), 10);
    EXPECT_EQ(static_cast<uint64_t>(cpu->getValue64()), UINT64_MAX);

    store.save(trc1_fn_, 42, "cpuTime", cpu, 12, 700);
    EXPECT_EQ(store.find(42, "cpuTime"), cpu) << "an existing sample is updated, not duplicated";
    EXPECT_EQ(cpu->getTime(), 12);
    EXPECT_EQ(cpu->getValue64(), 700);
    EXPECT_EQ(sampleNames(record), (std::vector<std::string>{"systemTime", "cpuTime"}));
    EXPECT_EQ(store.record(42), record);
    EXPECT_EQ(store.size(), 1u);
}

// Records at the head, in the middle and at the tail of the chain go; the others stay
// reachable by pid and by the chain, and a purged pid starts afresh.
TEST(PidSampleStore, PurgeDropsStaleRecordsAnywhereInTheChain) {
    PidSampleStore store;
    // Created in this order, so the chain runs 6 5 4 3 2 1 (newest first).
    const struct {
        int32_t pid;
        int64_t time; // of the first sample; 0: the record holds none
    } records[] = {{1, 50}, {2, 100}, {3, 40}, {4, 100}, {5, 0}, {6, 99}};
    for (const auto &r : records) {
        store.record(r.pid);
        if (r.time) store.save(trc1_fn_, r.pid, "systemTime", nullptr, r.time, 1);
    }
    // A later sample that is fresh does not save a record whose first one is stale.
    store.save(trc1_fn_, 1, "cpuTime", nullptr, 100, 1);
    store.purge(trc1_fn_, 100);

    EXPECT_EQ(store.size(), 2u);
    PrevResultInstance *two = store.record(2);
    PrevResultInstance *four = store.record(4);
    EXPECT_EQ(store.size(), 2u) << "survivors are still indexed";
    EXPECT_EQ(four->getPrevElement(), nullptr);
    EXPECT_EQ(four->getNextElement(), two);
    EXPECT_EQ(two->getPrevElement(), four);
    EXPECT_EQ(two->getNextElement(), nullptr);
    EXPECT_EQ(store.find(2, "systemTime")->getTime(), 100);

    EXPECT_EQ(store.find(1, "cpuTime"), nullptr) << "a purged process starts afresh";
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.record(1)->getNextElement(), four) << "new records go to the head";

    store.purge(trc1_fn_, 101);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.find(4, "systemTime"), nullptr);
}

} // namespace
