/*
 * What the derived groups (filter, join and rollup groups) ask of the subnode manager: its
 * process-wide lock and the subnode copies of a source group.
 *
 * The lock is recursive: the event road holds it while it hands an event to a subnode
 * copy of a pure-event join, and that join's first attempt resolves its sides, which takes
 * it again on the same thread.  Lock order: the subnode lock comes before the derived
 * group's own lock (which guards only its resolved sources); the collector of retired
 * copies calls getQueryReferences, which takes that lock, while it holds the subnode lock.
 *
 * By default every call goes to the subnode manager; in-process tests install a directory
 * of their own copies.
 */
#ifndef AGENT_EXPR_DERIVEDSUBNODES_H
#define AGENT_EXPR_DERIVEDSUBNODES_H

#include "list.h"

class AttributeGroupMeta;
class VYClientClass;

namespace DerivedSubnodes {

class Directory {
public:
    virtual ~Directory();
    virtual void acquireLock() = 0;
    virtual void releaseLock() = 0;
    // The copy of the group of meta for the subnode key, or null (null key or meta, or a
    // group without a subnode type).
    virtual VYClientClass *getSubnodeQueryClassByKey(const char *subnodeKey, AttributeGroupMeta *meta) = 0;
    // A new list (the caller deletes it) of every subnode copy of the named group, or null.
    virtual List *getAllSubnodeQueryClasses(const char *groupName) = 0;
};

// Installs a directory (borrowed), or the subnode manager again for null.
void setDirectory(Directory *directory);

void acquireLock();
void releaseLock();
VYClientClass *getSubnodeQueryClassByKey(const char *subnodeKey, AttributeGroupMeta *meta);
List *getAllSubnodeQueryClasses(const char *groupName);

// Holds the subnode lock for a scope.
class Guard {
public:
    Guard() { acquireLock(); }
    ~Guard() { releaseLock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

} // namespace DerivedSubnodes

#endif
