#include "derivedsubnodes.h"

#include "genericagent.h"
#include "metadata.h"
#include "startup.h"

#include <atomic>

namespace DerivedSubnodes {

namespace {

// Forwards to the subnode manager.
class ManagerDirectory : public Directory {
public:
    void acquireLock() override { SubnodeLink::acquireLock(); }
    void releaseLock() override { SubnodeLink::releaseLock(); }
    VYClientClass *getSubnodeQueryClassByKey(const char *subnodeKey, AttributeGroupMeta *meta) override {
        if (!subnodeKey || !meta || !meta->subnodeType()) return nullptr;
        return SubnodeLink::getSubnodeQueryClassByKey(subnodeKey, meta);
    }
    List *getAllSubnodeQueryClasses(const char *groupName) override {
        auto *meta = groupName ? static_cast<AttributeGroupMeta *>(metaMap.get(groupName)) : nullptr;
        return meta ? SubnodeLink::getAllSubnodeQueryClasses(meta) : nullptr;
    }
};

ManagerDirectory managerDirectory;
std::atomic<Directory *> installed{nullptr};

Directory &current() {
    Directory *d = installed.load();
    return d ? *d : managerDirectory;
}

} // namespace

Directory::~Directory() = default;

void setDirectory(Directory *directory) { installed.store(directory); }

void acquireLock() { current().acquireLock(); }
void releaseLock() { current().releaseLock(); }

VYClientClass *getSubnodeQueryClassByKey(const char *subnodeKey, AttributeGroupMeta *meta) {
    return current().getSubnodeQueryClassByKey(subnodeKey, meta);
}

List *getAllSubnodeQueryClasses(const char *groupName) { return current().getAllSubnodeQueryClasses(groupName); }

} // namespace DerivedSubnodes
