/*
 * Maps C strings to untyped pointers in chained buckets, keeping both pointers exactly as given:
 * neither text nor value is copied or freed here, so a key must stay alive and unchanged while its
 * entry exists. Lookups hash the key, mask the hash down to a bucket and compare texts along the
 * chain. New entries go to the head of a chain, and the table doubles once it is three quarters
 * full. Clearing parks a limited number of entries on a spare list, which later insertions use
 * before calling malloc. The iterator reads the live table and its count, so the map must not
 * change during a walk.
 */
#include "hashmap.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr int kMinimumBuckets = 32;
constexpr int kDefaultBuckets = 64;
// Largest bucket count the 32-bit fields can double to.
constexpr int kMaximumBuckets = 1 << 30;

// 64 buckets give 48, so the 49th entry makes the table grow.
int thresholdOf(int buckets) { return static_cast<int>(buckets * 0.75); }
} // namespace

int32_t hash_function(const char *key) {
    uint32_t h = 5381u;
    for (const char *p = key; *p != '\0'; ++p) {
        // The explicit signed char gives bytes above 127 the same hash whether plain char is
        // signed or not. The sum is kept unsigned because it is meant to wrap. "a" gives 5381 * 33
        // + 97 = 177670, which is bucket 6 of 64.
        const int32_t byte = static_cast<signed char>(*p);
        h = h * 33u + static_cast<uint32_t>(byte);
    }
    return static_cast<int32_t>(h);
}

// Fits foreach as a callback for maps whose keys and values both came from malloc. Afterwards the
// entries still hold the freed pointers, so the map may only be cleared or destroyed, as neither
// reads a key.
void hashMapFreeKeyData(const char *key, void *value, void *) {
    free(const_cast<char *>(key));
    free(value);
}

HashMap::HashMap() { init(kDefaultBuckets); }

HashMap::HashMap(int size) { init(size); }

HashMap::~HashMap() {
    freeEntries();
    free(buckets_);
    while (spare_ != nullptr) {
        Entry *next = spare_->next;
        free(spare_);
        spare_ = next;
    }
}

void HashMap::init(int size) {
    freeEntries();
    free(buckets_);
    // Doubling from 32 keeps the count a power of two, which the hash & (count - 1) masks rely on:
    // 100 becomes 128, and zero or a negative size gives 32.
    int buckets = kMinimumBuckets;
    while (buckets < size && buckets < kMaximumBuckets) buckets <<= 1;
    bucketCount_ = buckets;
    threshold_ = thresholdOf(buckets);
    count_ = 0;
    buckets_ = static_cast<Entry **>(calloc(static_cast<size_t>(buckets), sizeof(Entry *)));
    if (buckets_ == nullptr) abort(); // out of memory: the map cannot exist without buckets
}

HashMap::Entry *HashMap::findEntry(const char *key) const {
    const int32_t hash = hash_function(key);
    for (Entry *e = buckets_[static_cast<uint32_t>(hash) & static_cast<uint32_t>(bucketCount_ - 1)]; e != nullptr;
         e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

void HashMap::put(const char *key, const void *value) {
    const int32_t hash = hash_function(key);
    Entry **head = &buckets_[static_cast<uint32_t>(hash) & static_cast<uint32_t>(bucketCount_ - 1)];
    for (Entry *e = *head; e != nullptr; e = e->next) {
        if (strcmp(e->key, key) == 0) {
            // Only the value changes: the entry keeps its first key pointer, so the caller still
            // owns the key just passed, and the old value is dropped without being freed.
            e->value = const_cast<void *>(value);
            return;
        }
    }
    Entry *entry = newEntry();
    entry->hash = hash;
    entry->key = key;
    entry->value = const_cast<void *>(value);
    entry->next = *head;
    *head = entry;
    ++count_;
    if (count_ > threshold_) resize();
}

// The fields come back unset or stale; put fills in all four.
HashMap::Entry *HashMap::newEntry() {
    if (spare_ != nullptr) {
        Entry *entry = spare_;
        spare_ = entry->next;
        --spareCount_;
        return entry;
    }
    Entry *entry = static_cast<Entry *>(malloc(sizeof(Entry)));
    if (entry == nullptr) abort();
    return entry;
}

void *HashMap::get(const char *key) const {
    const Entry *e = findEntry(key);
    return e != nullptr ? e->value : nullptr;
}

// Hands back the value and, through storedKey, the key pointer the map held, so that the caller
// can free both. A null result may also mean a stored null value; storedKey tells the two apart.
void *HashMap::remove(const char *key, const char **storedKey) {
    if (storedKey != nullptr) *storedKey = nullptr;
    const int32_t hash = hash_function(key);
    // Walking the links rather than the entries lets the head of a chain be unhooked like any
    // other entry.
    for (Entry **link = &buckets_[static_cast<uint32_t>(hash) & static_cast<uint32_t>(bucketCount_ - 1)];
         *link != nullptr; link = &(*link)->next) {
        Entry *e = *link;
        if (strcmp(e->key, key) != 0) continue;
        if (storedKey != nullptr) *storedKey = e->key;
        void *value = e->value;
        *link = e->next;
        free(e);
        if (count_ > 0) --count_;
        return value;
    }
    return nullptr;
}

bool HashMap::contains(const char *key) const { return findEntry(key) != nullptr; }

void HashMap::foreach(HashMapForeachFunction function, void *userData) const {
    for (int b = 0; b < bucketCount_; ++b) {
        // The successor is taken first so that a callback may free what the entry points at.
        for (Entry *e = buckets_[b]; e != nullptr;) {
            Entry *next = e->next;
            function(e->key, e->value, userData);
            e = next;
        }
    }
}

void HashMap::freeEntries(bool keep) {
    if (buckets_ == nullptr) return;
    // The walk ends with the last entry: a parser clears its map of a tag's one or two
    // attributes after every tag, and the buckets behind them are empty.
    int left = count_;
    // Stopping early is correct only while count_ equals the number of chained entries; a count
    // too low would leave entries behind in the table.
    for (int b = 0; b < bucketCount_ && left > 0; ++b) {
        for (Entry *e = buckets_[b]; e != nullptr;) {
            Entry *next = e->next;
            if (keep && spareCount_ < kSpareEntries) {
                e->next = spare_;
                spare_ = e;
                ++spareCount_;
            } else {
                free(e);
            }
            --left;
            e = next;
        }
        buckets_[b] = nullptr;
    }
    count_ = 0;
}

void HashMap::clear() { freeEntries(true); }

HashMapIterator HashMap::iterator() const { return HashMapIterator(this); }

void HashMap::resize() {
    if (bucketCount_ >= kMaximumBuckets) return;
    const int buckets = bucketCount_ * 2;
    Entry **grown = static_cast<Entry **>(calloc(static_cast<size_t>(buckets), sizeof(Entry *)));
    // count_ stays above the threshold, so the next new key tries to grow again.
    if (grown == nullptr) return; // keep the old table: lookups stay correct, only slower
    const uint32_t mask = static_cast<uint32_t>(buckets - 1);
    for (int b = 0; b < bucketCount_; ++b) {
        for (Entry *e = buckets_[b]; e != nullptr;) {
            Entry *next = e->next;
            // The stored hash spares reading the key again, and relinking the existing entries
            // needs no allocation beyond the new table.
            Entry **head = &grown[static_cast<uint32_t>(e->hash) & mask];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    free(buckets_);
    buckets_ = grown;
    bucketCount_ = buckets;
    threshold_ = thresholdOf(buckets);
}

// ---- HashMapIterator -----------------------------------------------------------------

bool HashMapIterator::hasNext() const {
    if (bucket_ >= map_->bucketCount_) return false;
    // Every entry already passed: the empty buckets behind the last one are not walked (a
    // parser's map of a tag's two or three attributes has 64).
    if (visited_ >= map_->count_) return false;
    if (current_ != nullptr && current_->next != nullptr) return true;
    for (int b = bucket_ + 1; b < map_->bucketCount_; ++b) {
        if (map_->buckets_[b] != nullptr) return true;
    }
    return false;
}

// Follows the current chain first, then moves to the next bucket that is not empty. Past the last
// entry current_ becomes null and bucket_ equals the bucket count, so further calls do nothing.
void HashMapIterator::next() {
    if (bucket_ >= map_->bucketCount_) return;
    if (current_ != nullptr) {
        current_ = current_->next;
        if (current_ != nullptr) {
            ++visited_;
            return;
        }
    }
    while (++bucket_ < map_->bucketCount_) {
        if (map_->buckets_[bucket_] != nullptr) {
            current_ = map_->buckets_[bucket_];
            ++visited_;
            return;
        }
    }
    current_ = nullptr;
}
