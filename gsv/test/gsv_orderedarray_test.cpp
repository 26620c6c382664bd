/*
 * Exercises GSV_OrderedArray with C-string keys: sort order, refusal of duplicates, growth and use
 * from several threads. The tests pass one buffer as both key and entry, so walking the entries
 * reads the keys back, and the buffers have to outlive their use in the table.
 */
#include "gsv_orderedarray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the lock over the whole walk so that the count and the indexed entries belong to one state
// of the table.
std::vector<std::string> keysOf(GSV_OrderedArray &a) {
    std::vector<std::string> out;
    a.Lock();
    for (int i = 0; i < a.Count(); ++i) out.push_back(static_cast<const char *>(a[i]));
    a.Unlock();
    return out;
}

TEST(GsvOrderedArray, KeepsOrderAndUniqueKeys) {
    GSV_OrderedArray a(GSV_strcmp, 50);
    // b2 has the text of b at another address, so the refusal with 3 shows that keys are compared
    // by content.
    char b[] = "B", x[] = "A", c[] = "C", b2[] = "B", lower[] = "abc", upper[] = "ABC";
    EXPECT_EQ(a.AddEntry(b, b), 0);
    EXPECT_EQ(a.AddEntry(x, x), 0);
    EXPECT_EQ(a.AddEntry(c, c), 0);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(a.AddEntry(b2, b2), 3);
    EXPECT_EQ(a.Count(), 3);
    EXPECT_EQ(a.AddEntry(lower, lower), 0);
    EXPECT_EQ(a.AddEntry(upper, upper), 0);
    EXPECT_EQ(a.FindEntry("abc"), lower);
    EXPECT_EQ(a.FindEntry("ABC"), upper);
    EXPECT_EQ(a.RemoveEntry("nope"), 2);
    EXPECT_EQ(a.RemoveEntry("B"), 0);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"A", "ABC", "C", "abc"}));
    EXPECT_EQ(a.GetEntry(-1), nullptr);
    EXPECT_EQ(a.GetEntry(4), nullptr);
    int pos = -1;
    // "AB" sorts after "A" at 0 and before "ABC" at 1: the miss returns -1 and sets the position
    // to 1.
    EXPECT_EQ(a.Match("AB", &pos), -1);
    EXPECT_EQ(pos, 1);
}

int countingCalls = 0;
int countingCompare(const void *a, const void *b) {
    ++countingCalls;
    return GSV_strcmp(a, b);
}

TEST(GsvOrderedArray, EmptyAndOnlyEntry) {
    GSV_OrderedArray a(countingCompare, 50);
    // Zeroed after construction, so the count covers just the lookup: an empty table has nothing
    // to compare with.
    countingCalls = 0;
    EXPECT_EQ(a.FindEntry("x"), nullptr);
    EXPECT_EQ(countingCalls, 0);
    EXPECT_EQ(a.GetEntry(0), nullptr);
    char k[] = "only";
    ASSERT_EQ(a.AddEntry(k, k), 0);
    EXPECT_EQ(a.RemoveEntry("only"), 0);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.GetEntry(0), nullptr);
}

TEST(GsvOrderedArray, GrowsByTheStepKeepingEntries) {
    GSV_OrderedArray a(GSV_strcmp, 50);
    std::vector<std::string> keys;
    // 37 and 51 share no factor, so the 51 keys are distinct but out of order: k1000, k1037,
    // k1023, k1009. All are built before any data() pointer is taken, since a growing vector could
    // move the texts.
    for (int i = 0; i < 51; ++i) keys.push_back("k" + std::to_string(1000 + (i * 37) % 51));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(a.AddEntry(keys[i].data(), keys[i].data()), 0);
    EXPECT_EQ(a.Capacity(), 50);
    ASSERT_EQ(a.AddEntry(keys[50].data(), keys[50].data()), 0);
    EXPECT_EQ(a.Capacity(), 100);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keysOf(a), sorted);
}

TEST(GsvOrderedArray, WalkersHoldingTheLockSeeASortedTableWhileWritersChangeIt) {
    GSV_OrderedArray a(GSV_strcmp, 50);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) keys.push_back("key" + std::to_string(10000 + i));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // The writers split the keys into even and odd indexes. Even rounds add; odd rounds
            // add again, which is refused as a duplicate, then remove. The last round, 199, is
            // odd, so the table ends empty.
            for (int round = 0; round < 200; ++round)
                for (int i = w; i < 200; i += 2) {
                    a.AddEntry(keys[i].data(), keys[i].data());
                    if (round % 2) a.RemoveEntry(keys[i].c_str());
                }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop.load()) {
                a.Lock();
                for (int i = 1; i < a.Count(); ++i)
                    if (strcmp(static_cast<const char *>(a[i - 1]), static_cast<const char *>(a[i])) >= 0) ++bad;
                a.Unlock();
                a.FindEntry("key10005");
            }
        });
    // Writers are joined before stop is set, because the readers loop until then; joining a reader
    // first would hang.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(a.Count(), 0);
}

} // namespace
