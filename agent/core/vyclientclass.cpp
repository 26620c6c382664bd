#include "vyclientclass.h"

#include "ywn.h"

#include <cstdlib>
#include <cstring>

VYClientClass::VYClientClass(const char *applicationName, const char *attributeGroupName,
                             VY_CLIENT_CLASS_TYPE type)
    : applicationName_(strdup(applicationName ? applicationName : "")),
      attributeGroupName_(strdup(attributeGroupName ? attributeGroupName : "")), objectType_(type) {}

VYClientClass::~VYClientClass() {
    free(applicationName_);
    free(attributeGroupName_);
    free(subnodeKey_);
}

const char *VYClientClass::getSubnodeKey() { return subnodeKey_; }

void VYClientClass::start() {}

void VYClientClass::shutdownExternalProcesses() {}

VYClientClassList::VYClientClassList() : index_(64) {}

VYClientClassList::~VYClientClassList() {
    while (first_) removeClientClass(first_);
}

void VYClientClassList::addClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    queryObject->setNextElement(nullptr);
    queryObject->setPrevElement(last_);
    if (last_)
        last_->setNextElement(queryObject);
    else
        first_ = queryObject;
    last_ = queryObject;
    index_.put(queryObject->getAttributeGroup(), queryObject);
}

void VYClientClassList::removeClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    auto *prev = static_cast<VYClientClass *>(queryObject->getPrevElement());
    auto *next = static_cast<VYClientClass *>(queryObject->getNextElement());
    if (prev)
        prev->setNextElement(next);
    else if (first_ == queryObject)
        first_ = next;
    if (next)
        next->setPrevElement(prev);
    else if (last_ == queryObject)
        last_ = prev;
    queryObject->setNextElement(nullptr);
    queryObject->setPrevElement(nullptr);
    // Only drop the index entry when it points at this object: a later object of the same
    // name may have taken it over.
    if (index_.get(queryObject->getAttributeGroup()) == queryObject) index_.remove(queryObject->getAttributeGroup());
}

ListCursor VYClientClassList::getClassListCursor() const { return ListCursor(first_); }

VYClientClass *VYClientClassList::getClientClass(const char *attributeGroupName) const {
    return attributeGroupName ? static_cast<VYClientClass *>(index_.get(attributeGroupName)) : nullptr;
}
