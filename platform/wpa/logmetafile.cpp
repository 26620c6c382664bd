#include "logmetafile.h"

namespace wpalog {

MetafileResult readMetafile(std::string_view) {
    return MetafileResult{std::nullopt, "line 1: the metafile reader is not written yet"};
}

} // namespace wpalog
