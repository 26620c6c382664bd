// parsePropertiesFromUser over arbitrary pairs: the status is one of the framework's, a failed
// request leaves the row in error (so it writes no statement), and a row a request changed
// writes a CONFIG text that reads back to exactly its values, whatever the values held.
#include "props_fixtures.h"
#include "props_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("YWN_TRC1", "NONE", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const bool install = flags & 1, add = flags & 2, inserted = flags & 4, clear = flags & 8;
    // The rest: the row's CONFIG text, then the pairs, separated by NUL bytes.
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            if (pieces.size() > 32) break;
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    const std::vector<std::string> pairs(pieces.begin() + 1, pieces.end());

    PropertySet read = install ? propstest::installTemplate() : propstest::mfxOptionsTemplate();
    read.setGroupValuesFromDB(pieces[0]);
    PropertySet row(read, clear);
    if (inserted) row.setToBeInserted();
    const PropertySet before = row;

    PropertyChange change;
    const int status = add ? row.addPropertyValue(change, pairs) : row.deletePropertyValues(change, pairs);
    const int op = row.getPropertyGroup().getOperationPending();
    switch (status) {
    case PROPS_OK:
    case PROPS_NOTHING_TO_DO:
    case PROPS_BAD_REQUEST:
    case PROPS_NOT_PRESENT:
    case PROPS_NOTHING_NEW:
    case PROPS_GROUP_KEY_IN_DELETE:
    case PROPS_KEY_WITH_GROUP_KEY:
    case PROPS_SET_THROUGH_GROUP_KEY: break;
    default: abort();
    }
    if (pairs.empty()) {
        if (add ? status != PROPS_NOTHING_TO_DO : (status != PROPS_OK || op != PropertyGroup::op_delete)) abort();
        return 0;
    }
    if (status != PROPS_OK) {
        if (op != PropertyGroup::op_error) abort();
        return 0;
    }
    if (op == PropertyGroup::op_error || op == PropertyGroup::op_none) abort();
    if (op == PropertyGroup::op_delete) return 0; // the row goes: nothing is written
    PropertySet back = before;
    back.setGroupValuesFromDB(propstest::configOf(row));
    if (propstest::valuesOf(back) != propstest::valuesOf(row)) abort();
    return 0;
}
