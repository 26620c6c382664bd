/*
 * Sends the derived groups' subnode requests through one replaceable pointer. Each free function
 * asks current() for the directory, the installed one or else the subnode manager's, and forwards
 * the call to it. The choice is made afresh on every call, so a directory must not be swapped
 * while a Guard is held: the release would go to another directory than the acquire.
 */
#include "derivedsubnodes.h"

#include "metadata.h"
#include "subnodemanager.h"

#include <atomic>

namespace DerivedSubnodes {

namespace {

// Forwards to the subnode manager.
class ManagerDirectory : public Directory {
public:
    void acquireLock() override { SubnodeManager::acquireLock(); }
    void releaseLock() override { SubnodeManager::releaseLock(); }
    VYClientClass *getSubnodeQueryClassByKey(const char *subnodeKey, AttributeGroupMeta *meta) override {
        if (!subnodeKey || !meta || !meta->subnodeType()) return nullptr;
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        return manager ? manager->getSubnodeQueryClassByKey(subnodeKey, meta) : nullptr;
    }
    List *getAllSubnodeQueryClasses(const char *groupName) override {
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        List *own = manager && groupName ? manager->getAllSubnodeQueryClasses(groupName) : nullptr;
        // The caller deletes what it gets, so it receives a List built from the manager's; null is
        // passed on as null.
        return own ? new List(own) : nullptr;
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
