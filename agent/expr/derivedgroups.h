// Helpers the filter, join and rollup groups share.
#ifndef AGENT_EXPR_DERIVEDGROUPS_H
#define AGENT_EXPR_DERIVEDGROUPS_H

#include "cstringhelpers.h"
#include "metadata.h"
#include "resultsmanager.h"
#include "startup.h"
#include "vyclientclass.h"

namespace derivedgroups {

// The query object's metadata: the one the loader linked, else the group's entry of metaMap.
inline AttributeGroupMeta *metaOf(const VYClientClass *query) {
    if (!query) return nullptr;
    if (AttributeGroupMeta *meta = query->getAttributeGroupMeta()) return meta;
    const char *group = query->getAttributeGroup();
    return group ? static_cast<AttributeGroupMeta *>(metaMap.get(group)) : nullptr;
}

// The source of a derived subnode copy: the source group's copy for the subnode key; when
// there is none, the prototype itself if the source group has no subnodes or the prototype
// is itself a copy; otherwise null.  The caller holds the subnode lock.
inline ResultsManager *subnodeSource(VYClientClass *prototype, const char *subnodeKey);

} // namespace derivedgroups

#include "derivedsubnodes.h"

inline ResultsManager *derivedgroups::subnodeSource(VYClientClass *prototype, const char *subnodeKey) {
    AttributeGroupMeta *meta = metaOf(prototype);
    if (VYClientClass *copy = DerivedSubnodes::getSubnodeQueryClassByKey(subnodeKey, meta))
        return dynamic_cast<ResultsManager *>(copy);
    if (!meta || !meta->subnodeType() || prototype->getSubnodeKey()) return dynamic_cast<ResultsManager *>(prototype);
    return nullptr;
}

#endif
