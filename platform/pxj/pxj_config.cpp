// The configuration model of the deployment library: instances, sections and entries.
#include "pxj_config.h"

#include <functional>

namespace PXJ {

// Keeps the configuration tree in memory: an agent owns instances, an instance owns sections, and
// a section owns text entries, all in insert order. Instances and sections sit behind unique_ptr,
// so growing a list moves only the pointers and not the objects. A section finds names by scanning
// until it has an index, and from then on through a hash table of places in the entry list.
// Entries are only appended or overwritten, so a stored place stays right and the table needs no
// deletion marks.
std::vector<std::string> ConfigSection::getEntryNames() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto &e : entries_) names.push_back(e.first);
    return names;
}

namespace {
// A section of fewer entries is looked through, not indexed: most sections hold a few entries,
// and an index of their own would be most of their memory.
constexpr size_t kScannedEntries = 8;
} // namespace

// Needs a non-empty slots_, which the callers check first. The loop ends because the table is kept
// at most half full, so an empty slot is always met. With 32 slots and a hash whose low five bits
// are 31, the probe tries slot 31 and then wraps to 0.
size_t ConfigSection::findSlot(const std::string &name, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    const auto h = static_cast<uint32_t>(hash);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.place == 0) return i;
        // Different names can share a 32-bit hash, so the name itself decides.
        if (slot.hash == h && entries_[slot.place - 1].first == name) return i;
    }
}

void ConfigSection::reserve(size_t entries) {
    // The index holds at most 2^32 slots, half of them used.
    if (entries > (size_t{1} << 30)) entries = size_t{1} << 30;
    entries_.reserve(entries);
    if (entries < kScannedEntries) return;
    // Eight entries need 18 slots by this rule, so 16 is doubled to 32; 16 entries need 34 and get
    // 64.
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while ((entries + 1) * 2 > slots) slots *= 2;
    if (slots > slots_.size()) rebuildIndex(slots);
}

void ConfigSection::rebuildIndex(size_t slots) {
    std::vector<Slot> grown(slots);
    const size_t mask = grown.size() - 1;
    auto put = [&](const Slot &slot) {
        size_t i = slot.hash & mask;
        while (grown[i].place != 0) i = (i + 1) & mask;
        grown[i] = slot;
    };
    if (slots_.empty()) {
        // The first index: every entry looked through so far.
        for (size_t i = 0; i < entries_.size(); ++i)
            put(Slot{static_cast<uint32_t>(std::hash<std::string>{}(entries_[i].first)), static_cast<uint32_t>(i + 1)});
    } else {
        // The stored hashes are enough to place each slot again, so growth reads no name.
        for (const Slot &slot : slots_)
            if (slot.place != 0) put(slot);
    }
    slots_.swap(grown);
}

bool ConfigSection::getEntryValue(const std::string &name, std::string &value) const {
    if (slots_.empty()) {
        for (const auto &e : entries_)
            if (e.first == name) {
                value = e.second;
                return true;
            }
        return false;
    }
    const Slot &slot = slots_[findSlot(name, std::hash<std::string>{}(name))];
    if (slot.place == 0) return false;
    value = entries_[slot.place - 1].second;
    return true;
}

bool ConfigSection::writeEntry(const std::string &name, std::string value) {
    // An empty name could not be read back from the stored form.
    if (name.empty()) return false;
    // An empty slots_, not the entry count, selects the scan: reserve() can build the index before
    // the first entry exists.
    if (slots_.empty()) {
        for (auto &e : entries_)
            if (e.first == name) {
                e.second = std::move(value);
                return true;
            }
        entries_.emplace_back(name, std::move(value));
        if (entries_.size() >= kScannedEntries) rebuildIndex(32);
        return true;
    }
    // Grows before the lookup, since a rebuild would make the slot found below stale. With 32
    // slots, 15 entries still pass (32 > 32 is false), while 16 double the table (34 > 32).
    if ((entries_.size() + 1) * 2 > slots_.size()) growIndex();
    const size_t hash = std::hash<std::string>{}(name);
    Slot &slot = slots_[findSlot(name, hash)];
    if (slot.place != 0) {
        entries_[slot.place - 1].second = std::move(value);
        return true;
    }
    entries_.emplace_back(name, std::move(value));
    slot.hash = static_cast<uint32_t>(hash);
    // Taken after the append, so the new size is the entry's index plus 1.
    slot.place = static_cast<uint32_t>(entries_.size());
    return true;
}

ConfigSection *InstanceConfig::getSection(int i) {
    if (i < 0 || static_cast<size_t>(i) >= sections_.size()) return nullptr;
    return sections_[static_cast<size_t>(i)].get();
}

const ConfigSection *InstanceConfig::getSection(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= sections_.size()) return nullptr;
    return sections_[static_cast<size_t>(i)].get();
}

ConfigSection *InstanceConfig::getSection(const std::string &name, const std::string &id) {
    for (auto &s : sections_)
        if (s->getName() == name && s->getID() == id) return s.get();
    return nullptr;
}

ConfigSection *InstanceConfig::addSection(const std::string &name) {
    sections_.push_back(std::make_unique<ConfigSection>(name));
    return sections_.back().get();
}

bool InstanceConfig::removeSection(const std::string &name, const std::string &id) {
    // Every match goes: a repeated section would otherwise come back at the next load.
    size_t before = sections_.size();
    // Erasing destroys the sections, so pointers to them must not be used afterwards.
    std::erase_if(sections_, [&](const std::unique_ptr<ConfigSection> &s) {
        return s->getName() == name && s->getID() == id;
    });
    return sections_.size() != before;
}

std::vector<std::string> AgentConfig::getInstanceNames() const {
    std::vector<std::string> names;
    names.reserve(instances_.size());
    for (const auto &i : instances_) names.push_back(i->getName());
    return names;
}

InstanceConfig *AgentConfig::getInstance(const std::string &name) {
    for (auto &i : instances_)
        if (i->getName() == name) return i.get();
    return nullptr;
}

const InstanceConfig *AgentConfig::getInstance(const std::string &name) const {
    for (const auto &i : instances_)
        if (i->getName() == name) return i.get();
    return nullptr;
}

InstanceConfig *AgentConfig::addInstance(const std::string &name) {
    if (InstanceConfig *existing = getInstance(name)) return existing;
    instances_.push_back(std::make_unique<InstanceConfig>(name));
    return instances_.back().get();
}

InstanceConfig *AgentConfig::createInstance(const std::string &name) {
    return replaceInstance(std::make_unique<InstanceConfig>(name));
}

// Takes ownership and returns the stored instance, or null for a null argument. A replaced
// instance gives its position to the new one and is destroyed with its sections, so pointers into
// it dangle.
InstanceConfig *AgentConfig::replaceInstance(std::unique_ptr<InstanceConfig> instance) {
    if (!instance) return nullptr;
    for (auto &i : instances_) {
        if (i->getName() == instance->getName()) {
            i = std::move(instance);
            return i.get();
        }
    }
    instances_.push_back(std::move(instance));
    return instances_.back().get();
}

} // namespace PXJ
