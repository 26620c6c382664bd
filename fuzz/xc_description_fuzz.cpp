// Feeds arbitrary bytes to the DOM parser and, when they parse, to the agent-description
// builder in both its forms; a built description must copy and release cleanly.
#include "pxj_dom.h"
#include "xc_builder.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PXJ::DOMParser parser;
    if (!parser.parse(std::string(reinterpret_cast<const char *>(data), size))) return 0;
    XcDataBuilder builder(parser.getDocumentElement());
    ExtendedAgent agent;
    builder.buildXCExAgent(&agent);
    ExtendedAgent copy(agent);
    for (const ExSectionNode *n = copy.getExSections(); n; n = n->next.get()) copy.getExSection(n->section->getName());
    PXJ::Agent plain;
    builder.buildXCAgent(&plain);
    PXJ::Agent plainCopy(plain);
    return 0;
}
