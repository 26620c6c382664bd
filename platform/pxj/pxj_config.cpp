// The configuration model of the deployment library: instances, sections and entries.
#include "pxj_config.h"

namespace PXJ {

std::vector<std::string> ConfigSection::getEntryNames() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto &e : entries_) names.push_back(e.first);
    return names;
}

bool ConfigSection::getEntryValue(const std::string &name, std::string &value) const {
    auto found = entryIndex_.find(name);
    if (found == entryIndex_.end()) return false;
    value = entries_[found->second].second;
    return true;
}

bool ConfigSection::writeEntry(const std::string &name, const std::string &value) {
    // An empty name could not be read back from the stored form.
    if (name.empty()) return false;
    auto [found, added] = entryIndex_.try_emplace(name, entries_.size());
    if (added)
        entries_.emplace_back(name, value);
    else
        entries_[found->second].second = value;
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
