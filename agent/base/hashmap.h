/*
 * HashMap: a chained hash table from C-string keys to untyped values, with the forward
 * iterator HashMapIterator.
 *
 * The map stores key pointers exactly as passed and never copies or frees keys or values:
 * they stay the caller's.  Iteration visits the buckets in index order and each chain from
 * its front.  Not synchronised.
 */
#ifndef AGENT_BASE_HASHMAP_H
#define AGENT_BASE_HASHMAP_H

#include <stdint.h>

// djb2 over the key's bytes taken as signed characters, in 32-bit wrap-around arithmetic.
int32_t hash_function(const char *key);

// foreach callback for maps whose keys and values were malloc'd or strdup'd: frees both
// (where not null) and ignores userData.  The map is deleted afterwards.
void hashMapFreeKeyData(const char *key, void *value, void *userData);

typedef void (*HashMapForeachFunction)(const char *key, void *value, void *userData);

class HashMapIterator;

class HashMap {
public:
    // 64 buckets.
    HashMap();
    // The smallest power of two that is at least 32 and at least size.
    explicit HashMap(int size);
    virtual ~HashMap();

    HashMap(const HashMap &) = delete;
    HashMap &operator=(const HashMap &) = delete;

    void init(int size);
    // An equal key already stored keeps its first key pointer and gets the new value.
    void put(const char *key, const void *value);
    // The value, or null when absent (see contains() for stored nulls).
    void *get(const char *key) const;
    // Unlinks the key's entry and returns its value, or null; *storedKey (when given)
    // receives the key pointer the entry held, null when absent, so the caller can free it.
    void *remove(const char *key, const char **storedKey = nullptr);
    bool contains(const char *key) const;
    void foreach(HashMapForeachFunction function, void *userData) const;
    // Empties the map; bucket count and threshold are kept.  Up to kSpareEntries entries are
    // kept for the next puts (a parser empties its map of a tag's attributes after every tag).
    void clear();
    int getCount() const { return count_; }
    HashMapIterator iterator() const;
    // Doubles the bucket array, relinking entries by their stored hashes.
    void resize();

    int getBucketCount() const { return bucketCount_; }

private:
    friend class HashMapIterator;

    struct Entry {
        Entry *next;
        int32_t hash;
        const char *key;
        void *value;
    };

    static constexpr int kSpareEntries = 16;
    Entry *findEntry(const char *key) const;
    // Frees every entry, or with keep, keeps up to kSpareEntries of them as spares.
    void freeEntries(bool keep = false);
    Entry *newEntry();

    int count_ = 0;
    int bucketCount_ = 0;
    int threshold_ = 0;
    Entry **buckets_ = nullptr;
    Entry *spare_ = nullptr; // linked by next
    int spareCount_ = 0;
};

// A walk calls hasNext(), next(), then getKey() and getData() for each entry.
class HashMapIterator {
public:
    explicit HashMapIterator(const HashMap *map) : map_(map) {}
    HashMapIterator(const HashMapIterator &) = default;
    HashMapIterator &operator=(const HashMapIterator &) = default;
    virtual ~HashMapIterator() = default;

    bool hasNext() const;
    void next();
    // Valid only once next() has moved onto an entry.
    const char *getKey() const { return current_->key; }
    void *getData() const { return current_->value; }

private:
    const HashMap *map_;
    int bucket_ = -1;
    const HashMap::Entry *current_ = nullptr;
    int visited_ = 0; // entries next() has moved onto
};

#endif
