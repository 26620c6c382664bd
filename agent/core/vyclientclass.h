/*
 * VYClientClass: the query object of one attribute group, the base of every data provider
 * and status group; VYClientClassList: the agent's list of query objects in insertion
 * order, indexed by attribute-group name.
 *
 * This is the part of the query class that start-up and shutdown use; the collection
 * cycle, the statistics and the row hand-over grow on it.
 */
#ifndef AGENT_CORE_VYCLIENTCLASS_H
#define AGENT_CORE_VYCLIENTCLASS_H

#include "hashmap.h"
#include "list.h"

// Kind of query object (the constructor's third argument).
enum VY_CLIENT_CLASS_TYPE {
    VY_PROCESS = 1,
    VY_SNMP = 4,
    VY_SHELL = 5,
    VY_JOIN = 6,
    VY_CIM = 7,
    VY_CUSTOM = 8,
    VY_ROLLUP = 9,
    VY_LOG_MONITOR = 11,
    VY_CONFIG_DISCOVERY = 13,
    VY_EVENT_LOG = 14,
    VY_FILTER = 15,
    VY_SNMP_EVENT = 16,
    VY_PING = 17,
    VY_SSH_SHELL = 20,
    VY_UNUSED = 21,
    VY_AVAILABILITY = 22,
    VY_INTERNAL = 23,
};

class VYClientClassList;

class VYClientClass : public ListElement {
public:
    VYClientClass(const char *applicationName, const char *attributeGroupName, VY_CLIENT_CLASS_TYPE type);
    ~VYClientClass() override;

    VYClientClass(const VYClientClass &) = delete;
    VYClientClass &operator=(const VYClientClass &) = delete;

    const char *getApplicationName() const { return applicationName_; }
    const char *getAttributeGroup() const { return attributeGroupName_; }
    VY_CLIENT_CLASS_TYPE getObjectType() const { return objectType_; }

    // Null for a master; the subnode's key for a subnode copy.
    virtual const char *getSubnodeKey();
    // Providers start their threads or connections here; called once by the loader.
    virtual void start();
    // Providers stop the outside processes they started here.
    virtual void shutdownExternalProcesses();

protected:
    char *applicationName_;
    char *attributeGroupName_;
    VY_CLIENT_CLASS_TYPE objectType_;
    char *subnodeKey_ = nullptr;
};

class VYClientClassList {
public:
    VYClientClassList();
    // Unlinks every object from the front; the objects are not deleted.
    ~VYClientClassList();

    VYClientClassList(const VYClientClassList &) = delete;
    VYClientClassList &operator=(const VYClientClassList &) = delete;

    // Appends and indexes under the group name (a later object of the same name takes the
    // index entry over).
    void addClientClass(VYClientClass *queryObject);
    // Unlinks and drops the name from the index; null does nothing.
    void removeClientClass(VYClientClass *queryObject);
    ListCursor getClassListCursor() const;
    VYClientClass *getClientClass(const char *attributeGroupName) const;
    VYClientClass *getFirst() const { return first_; }

private:
    VYClientClass *first_ = nullptr;
    VYClientClass *last_ = nullptr;
    HashMap index_;
};

#endif
