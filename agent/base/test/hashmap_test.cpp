/*
 * Checks a HashMap from C-string keys to untyped pointers: hashing, sizing, growth, lookup,
 * removal and walk order. The map keeps the key pointers it is given, so each test keeps its keys
 * alive while a map refers to them. bucketOf predicts the slot of a key, which lets tests pick
 * keys that collide or land in a chosen bucket, and walk turns an iteration into a list that can
 * be compared.
 */
#include "hashmap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The mask works as a remainder because bucket counts are powers of two. Unsigned arithmetic keeps
// the index in range for a negative hash: -1 with 32 buckets gives 31.
int bucketOf(const char *key, int buckets) {
    return static_cast<int>(static_cast<uint32_t>(hash_function(key)) & static_cast<uint32_t>(buckets - 1));
}

// The iterator starts before the first entry, so next() has to run before getKey() and getData().
// Keys are copied into strings, which keeps the result usable after the map changes.
std::vector<std::pair<std::string, void *>> walk(const HashMap &map) {
    std::vector<std::pair<std::string, void *>> out;
    HashMapIterator it = map.iterator();
    while (it.hasNext()) {
        it.next();
        out.emplace_back(it.getKey(), it.getData());
    }
    return out;
}

TEST(HashFunction, IsDjb2OverSignedBytes) {
    struct Case {
        const char *key;
        int32_t hash;
    };
    // Starting from 5381, each character does hash * 33 + byte: "a" gives 177573 + 97 = 177670,
    // while "\xff" counts as -1 and gives 177572.
    const Case cases[] = {
        {"", 5381},
        {"a", 5381 * 33 + 'a'},
        {"ab", (5381 * 33 + 'a') * 33 + 'b'},
        {"\xff", 5381 * 33 - 1},   // a byte above 0x7F adds a negative amount
        {"\x80", 5381 * 33 - 128},
        // Long keys wrap around in 32 bits.
        {"abcdefghijklmnop", static_cast<int32_t>(0xf814aa8du)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hash_function(c.key), c.hash) << '"' << c.key << '"';
    }
}

TEST(HashMap, BucketCounts) {
    struct Case {
        int size;
        int buckets;
    };
    // Sizes round up to a power of two with a floor of 32, which also covers zero and negative
    // sizes.
    const Case cases[] = {{0, 32}, {1, 32}, {-5, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 128}, {1000, 1024}};
    for (const Case &c : cases) {
        HashMap map(c.size);
        EXPECT_EQ(map.getBucketCount(), c.buckets) << "size " << c.size;
    }
    HashMap byDefault;
    EXPECT_EQ(byDefault.getBucketCount(), 64);
}

TEST(HashMap, DoublesWhenTheCountPassesThreeQuarters) {
    HashMap map;
    std::vector<std::string> keys;
    // The vector is filled before the first put, because a later reallocation could move the
    // characters the map points to.
    for (int i = 0; i < 180; ++i) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 48; ++i) map.put(keys[i].c_str(), &keys[i]);
    EXPECT_EQ(map.getBucketCount(), 64);
    // Three quarters of 64 is 48, so the 49th entry doubles the table. The limit is then 96 for
    // 128 buckets and 192 for 256, which is why 180 entries end at 256.
    map.put(keys[48].c_str(), &keys[48]);
    EXPECT_EQ(map.getBucketCount(), 128);
    for (int i = 49; i < 96; ++i) map.put(keys[i].c_str(), &keys[i]);
    EXPECT_EQ(map.getBucketCount(), 128) << "96 entries fit 128 buckets";
    map.put(keys[96].c_str(), &keys[96]);
    EXPECT_EQ(map.getBucketCount(), 256);
    for (int i = 97; i < 180; ++i) map.put(keys[i].c_str(), &keys[i]);
    EXPECT_EQ(map.getCount(), 180);
    EXPECT_EQ(map.getBucketCount(), 256);
    for (int i = 0; i < 180; ++i) EXPECT_EQ(map.get(keys[i].c_str()), &keys[i]) << keys[i];

    // Clearing drops the entries but keeps the grown table.
    map.clear();
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.getBucketCount(), 256);
    EXPECT_EQ(map.get(keys[0].c_str()), nullptr);
    EXPECT_FALSE(map.iterator().hasNext());
}

TEST(HashMap, PutOfAnEqualKeyKeepsTheFirstKeyPointer) {
    HashMap map;
    char first[] = "NAME";
    char second[] = "NAME";
    int one = 1, two = 2;
    map.put(first, &one);
    map.put(second, &two);
    EXPECT_EQ(map.getCount(), 1);
    EXPECT_EQ(map.get("NAME"), &two);
    HashMapIterator it = map.iterator();
    ASSERT_TRUE(it.hasNext());
    it.next();
    // Compares addresses, not text: the second put replaced the data and left the key pointer
    // alone, so the map holds no reference to the second key.
    EXPECT_EQ(it.getKey(), first);
    EXPECT_EQ(it.getData(), &two);
    EXPECT_FALSE(it.hasNext());
}

TEST(HashMap, RemoveAndContains) {
    HashMap map;
    char key[] = "K";
    int value = 5;
    map.put(key, &value);
    map.put("NULLVALUE", nullptr);
    // A null result from get() means either a stored null or an absent key; contains() tells them
    // apart.
    EXPECT_EQ(map.get("NULLVALUE"), nullptr);
    EXPECT_TRUE(map.contains("NULLVALUE"));
    EXPECT_FALSE(map.contains("ABSENT"));

    const char *stored = "not touched";
    // A miss sets the out parameter to null instead of leaving the caller's old pointer in it.
    EXPECT_EQ(map.remove("ABSENT", &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(map.getCount(), 2);

    EXPECT_EQ(map.remove("K", &stored), &value);
    EXPECT_EQ(stored, key) << "the caller gets back the pointer it once stored";
    EXPECT_EQ(map.getCount(), 1);
    EXPECT_FALSE(map.contains("K"));
    // Both removals return null, so the count shows the difference: it falls from 1 to 0, then
    // stays at 0.
    EXPECT_EQ(map.remove("NULLVALUE"), nullptr);
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.remove("NULLVALUE"), nullptr);
    EXPECT_EQ(map.getCount(), 0);
}

// Keys "k0", "k1", ... falling into the same bucket at both 64 and 128 buckets.
std::vector<std::string> collidingKeys(int count) {
    std::vector<std::string> out;
    for (int i = 0; static_cast<int>(out.size()) < count; ++i) {
        std::string k = "k" + std::to_string(i);
        // Equality at 128 buckets implies equality at 64, because mask 63 uses a subset of the
        // bits of mask 127.
        if (out.empty() || bucketOf(k.c_str(), 128) == bucketOf(out[0].c_str(), 128)) out.push_back(k);
    }
    return out;
}

TEST(HashMap, IterationIsBucketOrderNewestFirstAndResizeReversesChains) {
    const std::vector<std::string> same = collidingKeys(2);
    HashMap map;
    map.put(same[0].c_str(), nullptr);
    map.put(same[1].c_str(), nullptr);
    std::vector<std::pair<std::string, void *>> order = walk(map);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].first, same[1]) << "the newest key of a bucket comes first";

    map.resize();
    EXPECT_EQ(map.getBucketCount(), 128);
    order = walk(map);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].first, same[0]) << "doubling relinks each chain in reverse";

    // A mixed set: bucket indexes never go down along the walk.
    HashMap mixed;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("item" + std::to_string(i));
    // Iterates by reference, since a copied string would leave the map with a dangling key. Forty
    // entries stay under the limit of 48, so bucket indexes can be computed for 64 buckets.
    for (const std::string &k : keys) mixed.put(k.c_str(), nullptr);
    int last = -1;
    size_t seen = 0;
    for (const auto &entry : walk(mixed)) {
        const int b = bucketOf(entry.first.c_str(), 64);
        EXPECT_GE(b, last);
        last = b;
        ++seen;
    }
    EXPECT_EQ(seen, keys.size());
}

TEST(HashMap, IteratorOnEmptyMapAndOnTheLastBucket) {
    HashMap empty;
    EXPECT_FALSE(empty.iterator().hasNext());
    int calls = 0;
    empty.foreach([](const char *, void *, void *user) { ++*static_cast<int *>(user); }, &calls);
    EXPECT_EQ(calls, 0);

    // Looks for a key in bucket 31, the last of 32, so the iterator has to cross 31 empty buckets
    // and then notice the end.
    std::string last;
    for (int i = 0; last.empty(); ++i) {
        std::string k = "x" + std::to_string(i);
        if (bucketOf(k.c_str(), 32) == 31) last = k;
    }
    HashMap map(32);
    int value = 1;
    map.put(last.c_str(), &value);
    HashMapIterator it = map.iterator();
    ASSERT_TRUE(it.hasNext());
    it.next();
    EXPECT_EQ(std::string(it.getKey()), last);
    EXPECT_EQ(it.getData(), &value);
    EXPECT_FALSE(it.hasNext());
    it.next(); // past the end: stays there
    EXPECT_FALSE(it.hasNext());

    HashMapIterator copy(nullptr);
    copy = map.iterator();
    EXPECT_TRUE(copy.hasNext());
}

// A walk ends at the last entry; it still sees every entry of a chain, and an entry removed
// ahead of it, or one put ahead of it, is skipped or seen as before.
TEST(HashMap, WalkSeesChainsAndChangesAheadOfIt) {
    std::vector<std::string> early, late;
    for (int i = 0; early.size() < 2 || late.size() < 2; ++i) {
        std::string k = "k" + std::to_string(i);
        const int bucket = bucketOf(k.c_str(), 32);
        if (bucket == 3 && early.size() < 2) early.push_back(k);
        if (bucket == 20 && late.size() < 2) late.push_back(k);
    }
    HashMap map(32);
    int value = 0;
    map.put(early[0].c_str(), &value);
    map.put(early[1].c_str(), &value);
    map.put(late[0].c_str(), &value);
    std::vector<std::string> seen;
    HashMapIterator it = map.iterator();
    while (it.hasNext()) {
        it.next();
        seen.emplace_back(it.getKey());
        // The iterator stands in bucket 3 while bucket 20 changes ahead of it. The walk therefore
        // yields two early keys and late[1], three in total.
        if (seen.size() == 1) {
            map.remove(late[0].c_str());
            map.put(late[1].c_str(), &value);
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], early[1]); // newest first in its chain
    EXPECT_EQ(seen[1], early[0]);
    EXPECT_EQ(seen[2], late[1]);
}

TEST(HashMap, ForeachVisitsInIteratorOrderAndFreesOwnedEntries) {
    HashMap *map = new HashMap();
    for (int i = 0; i < 60; ++i) {
        std::string k = "owned" + std::to_string(i);
        // k dies at the end of each pass, so the map is given heap copies.
        map->put(strdup(k.c_str()), strdup(("v" + std::to_string(i)).c_str()));
    }
    map->put(strdup("nullvalue"), nullptr);
    std::vector<std::string> visited;
    map->foreach([](const char *key, void *, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(key);
    }, &visited);
    std::vector<std::string> iterated;
    for (const auto &entry : walk(*map)) iterated.push_back(entry.first);
    EXPECT_EQ(visited, iterated);
    EXPECT_EQ(visited.size(), 61u);
    EXPECT_STREQ(static_cast<const char *>(map->get("owned7")), "v7");

    // Everything was strdup'd: the sanitizer build proves nothing leaks or double-frees.
    map->foreach(hashMapFreeKeyData, nullptr);
    // Keys and data were freed by the foreach above, which leaves only the map's own storage to
    // release here.
    delete map;
}

} // namespace
