/*
 * The deployment library's maps from a text key, in insertion order: StrStrMap to texts,
 * StrPtrMap to pointers it does not own.  put on a key already present replaces its value in
 * place (the key keeps its place); keys compare exactly.
 */
#ifndef PXJ_MAPS_H
#define PXJ_MAPS_H

#include "pxj_array.h"
#include "pxj_string.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace PXJ {

template <class V> class OrderedMap {
public:
    void put(const String &key, const V &value) {
        auto [at, added] = index_.try_emplace(keyOf(key), entries_.size());
        if (added)
            entries_.emplace_back(key, value);
        else
            entries_[at->second].second = value;
    }
    /* null when the key is absent. */
    const V *find(const String &key) const {
        auto at = index_.find(keyOf(key));
        return at == index_.end() ? nullptr : &entries_[at->second].second;
    }
    bool containsKey(const String &key) const { return find(key) != nullptr; }
    bool remove(const String &key) {
        auto at = index_.find(keyOf(key));
        if (at == index_.end()) return false;
        size_t place = at->second;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(place));
        index_.erase(at);
        for (auto &e : index_)
            if (e.second > place) --e.second;
        return true;
    }
    void removeAll() {
        entries_.clear();
        index_.clear();
    }
    int size() const { return static_cast<int>(entries_.size()); }
    /* The keys in insertion order. */
    Array<String> getKeys() const {
        Array<String> keys;
        keys.reserveCapacity(static_cast<unsigned>(entries_.size()));
        for (const auto &e : entries_) keys.append(e.first);
        return keys;
    }
    const std::vector<std::pair<String, V>> &entries() const { return entries_; }

private:
    static std::u16string keyOf(const String &key) {
        if (key.isEmpty()) return std::u16string();
        return std::u16string(key.unicode().getBuffer(), static_cast<size_t>(key.length()));
    }

    std::vector<std::pair<String, V>> entries_;
    std::unordered_map<std::u16string, size_t> index_;
};

class StrStrMap : public OrderedMap<String> {
public:
    /* false when the key is absent (value unchanged). */
    bool get(const String &key, String &value) const {
        const String *v = find(key);
        if (!v) return false;
        value = *v;
        return true;
    }
};

class StrPtrMap : public OrderedMap<void *> {
public:
    /* null when the key is absent. */
    void *get(const String &key) const {
        void *const *v = find(key);
        return v ? *v : nullptr;
    }
};

} // namespace PXJ

#endif
