// The option model's CONFIG reader and writer: any CONFIG text read into a row, written and
// read again into a fresh row gives the same option values and the same text.
#include "props_fixtures.h"
#include "props_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool install = data[0] & 1;
    const std::string config(reinterpret_cast<const char *>(data) + 1, size - 1);
    const PropertySet tmpl = install ? propstest::installTemplate() : propstest::mfxOptionsTemplate();

    PropertySet first = tmpl;
    first.setGroupValuesFromDB(config);
    const std::string written = propstest::configOf(first);

    PropertySet second = tmpl;
    second.setGroupValuesFromDB(written);
    if (propstest::valuesOf(second) != propstest::valuesOf(first)) abort();
    if (propstest::configOf(second) != written) abort();
    if (second.getPropertyGroup().getOperationPending() != PropertyGroup::op_none) abort();
    return 0;
}
