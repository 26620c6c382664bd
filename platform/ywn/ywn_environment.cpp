// The process environment: one lock around every read and change, and an environment array of
// our own with an index of its names, so that many exports stay cheap.
#include "ywn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

// getenv and putenv race when called together; every agent access goes through here.
std::shared_mutex &envMutex() { return SVC1_EnvironmentLock(); }

// The environment array SVC1_PutEnv publishes as environ, with an index of its entries by
// name: glibc's putenv compares the name with every entry, so N exports cost O(N^2), while a
// slot found here is replaced in O(1) and a new name appended in amortised O(1).  Everything
// runs under the exclusive environment lock.
class OwnedEnvironment {
public:
    // text is "NAME=value"; the environment keeps the pointer, as putenv does.
    void put(char *text) {
        if (!stillPublished()) adopt(environ);
        const std::string_view name(text, static_cast<size_t>(strchr(text, '=') - text));
        if (auto found = slotOf_.find(name); found != slotOf_.end()) {
            bytes_ = bytes_ - costOf(slots_[found->second]) + costOf(text);
            slots_[found->second] = text;
            return;
        }
        if (count_ + 1 >= capacity_) moveTo(std::max<size_t>(2 * capacity_, kMinimumCapacity));
        slotOf_.emplace(std::string(name), count_);
        // The slot after it is null already: a reader sees the old list or the longer one.
        slots_[count_++] = text;
        bytes_ += costOf(text);
    }

    // Takes every entry of the name out, in O(1) for a name the index holds: the last entry
    // moves into its slot.  A reader walking without the lock may meet that entry twice or
    // the removed one still; it never meets a slot that holds no entry before the end.
    void remove(std::string_view name) {
        if (!stillPublished()) adopt(environ);
        if (auto found = slotOf_.find(name); found != slotOf_.end()) {
            const size_t slot = found->second;
            slotOf_.erase(found);
            removeSlot(slot);
        }
        // Names the environment held more than once before it was adopted: getenv finds the
        // next one once the first has gone, so they go too.
        for (size_t slot = 0; duplicates_ && slot < count_;) {
            if (nameOf(slots_[slot]) == name)
                removeSlot(slot);
            else
                ++slot;
        }
    }

    // The value of the name as getenv finds it, in O(1) while the array published last is
    // still the environment; may run under the shared lock (it changes nothing).
    const char *get(const char *name) const {
        if (!stillPublished()) return getenv(name);
        auto found = slotOf_.find(std::string_view(name));
        return found != slotOf_.end() ? slots_[found->second] + found->first.size() + 1 : nullptr;
    }

    // What the entries cost a child's exec: each text, its NUL and its pointer.
    size_t bytes() {
        if (!stillPublished()) adopt(environ);
        return bytes_;
    }

private:
    static constexpr size_t kMinimumCapacity = 64;

    static size_t costOf(const char *entry) { return strlen(entry) + 1 + sizeof(char *); }

    static std::string_view nameOf(const char *entry) {
        const char *equals = strchr(entry, '=');
        return equals != nullptr ? std::string_view(entry, static_cast<size_t>(equals - entry))
                                 : std::string_view(entry);
    }

    // The last entry takes the slot's place and the array ends one earlier.
    void removeSlot(size_t slot) {
        bytes_ -= costOf(slots_[slot]);
        const size_t last = count_ - 1;
        if (slot != last) {
            slots_[slot] = slots_[last];
            if (auto moved = slotOf_.find(nameOf(slots_[slot])); moved != slotOf_.end() && moved->second == last)
                moved->second = slot;
        }
        slots_[last] = nullptr;
        count_ = last;
    }

    // environ is still the array published last, and nobody removed an entry from it in
    // place (unsetenv shifts the later entries down, which moves the terminating null).  A
    // value replaced in place keeps its name in its slot, so the index stays right.
    bool stillPublished() const {
        return slots_ != nullptr && environ == slots_ && slots_[count_] == nullptr &&
               (count_ == 0 || slots_[count_ - 1] != nullptr);
    }

    // Takes over the environment someone else set up (the start-up one, or one that setenv,
    // unsetenv or an assignment to environ made), in O(N).  Nothing changes when memory runs
    // out, so the next call adopts again.
    void adopt(char **current) {
        decltype(slotOf_) slotOf;
        size_t count = 0;
        size_t bytes = 0;
        bool duplicates = false;
        for (; current != nullptr && current[count] != nullptr; ++count) {
            const char *entry = current[count];
            bytes += costOf(entry);
            // getenv finds the first of two equal names, so the index keeps the first.
            if (const char *equals = strchr(entry, '='); equals != nullptr)
                duplicates = !slotOf.emplace(std::string(entry, static_cast<size_t>(equals - entry)), count).second ||
                             duplicates;
        }
        moveTo(std::max<size_t>(2 * (count + 1), kMinimumCapacity), current, count);
        slotOf_.swap(slotOf);
        bytes_ = bytes;
        duplicates_ = duplicates;
    }

    void moveTo(size_t capacity) { moveTo(capacity, slots_, count_); }

    // Copies the count entries of from into a new array of the capacity and publishes it.
    // The array before is kept, never freed: getenv called without the lock (by a library)
    // may still be walking it.  With doubling they add up to less than the current one, plus
    // one for each adoption, which only a change made elsewhere brings about.
    void moveTo(size_t capacity, char **from, size_t count) {
        auto array = std::make_unique<char *[]>(capacity); // all null
        if (count > 0) std::memcpy(array.get(), from, count * sizeof(char *));
        arrays_.push_back(std::move(array));
        slots_ = arrays_.back().get();
        capacity_ = capacity;
        count_ = count;
        environ = slots_;
    }

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };

    char **slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;        // the sum of costOf over the entries
    bool duplicates_ = false; // the adopted environment held a name twice
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> slotOf_;
    // Every array published so far, the current one last.
    std::vector<std::unique_ptr<char *[]>> arrays_;
};

OwnedEnvironment &ownedEnvironment() {
    static OwnedEnvironment *environment = new OwnedEnvironment(); // outlives static destructors
    return *environment;
}

} // namespace

std::shared_mutex &SVC1_EnvironmentLock() {
    static std::shared_mutex lock;
    return lock;
}

extern "C" {

const char *SVC1_GetEnv(const char *name, const char *dflt) {
    if (!name || !*name) return dflt;
    std::shared_lock<std::shared_mutex> g(envMutex());
    // A name holding '=' names no entry (getenv's answer for it).
    const char *v = strchr(name, '=') ? getenv(name) : ownedEnvironment().get(name);
    return v ? v : dflt;
}

int SVC1_PutEnv(char *text) {
    if (!text || !strchr(text, '=')) return -1;
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        ownedEnvironment().put(text);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int SVC1_UnsetEnv(const char *name) {
    if (!name || !*name || strchr(name, '=')) return -1;
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        ownedEnvironment().remove(name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

size_t SVC1_EnvironmentSize(void) {
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        return ownedEnvironment().bytes();
    } catch (const std::bad_alloc &) {
        // Not adopted: the environment as it stands, counted here.
        size_t bytes = 0;
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) bytes += strlen(*e) + 1 + sizeof(char *);
        return bytes;
    }
}

int SVC1_SetEnv(const char *name, int nameLength, const char *value, int valueLength) {
    if (!name || nameLength <= 0 || valueLength < 0 || (valueLength > 0 && !value)) return 0;
    if (memchr(name, '=', static_cast<size_t>(nameLength)) || memchr(name, '\0', static_cast<size_t>(nameLength)))
        return 0;
    if (valueLength > 0 && memchr(value, '\0', static_cast<size_t>(valueLength))) return 0;
    size_t n = static_cast<size_t>(nameLength), v = static_cast<size_t>(valueLength);
    char *text = static_cast<char *>(malloc(n + v + 2));
    if (!text) return 0;
    memcpy(text, name, n);
    text[n] = '=';
    if (v) memcpy(text + n + 1, value, v);
    text[n + 1 + v] = '\0';
    // Every text stays reachable, also once a later value replaced it in the environment.
    static std::mutex keptMutex;
    static std::vector<char *> *kept = new std::vector<char *>;
    {
        std::lock_guard<std::mutex> g(keptMutex);
        try {
            kept->push_back(text);
        } catch (const std::bad_alloc &) {
            free(text);
            return 0;
        }
    }
    return SVC1_PutEnv(text) == 0 ? 1 : 0;
}

} // extern "C"
