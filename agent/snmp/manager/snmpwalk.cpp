/*
 * Decides whether a column walk may go on after a received binding, and turns the part of an OID
 * behind its column into text. Both functions first check that the received OID lies under base.
 */
#include "snmpwalk.h"

#include "ywn.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

int match_oid_prefix(const snmp_container *base, const snmp_container *requested, const snmp_container *received,
                     const snmp_container *receivedValue, int32_t errorStatus, int32_t allowDecreasing) {
    TRC1_FUNCTION();
    if (!base || !requested || !received) return -2;
    // The length test comes first, so received has enough sub-identifiers for the comparison. A
    // binding outside the column gives -2 here even if errorStatus is 5.
    if (received->size_in_use < base->size_in_use ||
        snmp_compare_oid_subids(received, base, base->size_in_use) != 0) {
        TRC1(TRC1_DETAIL, "snmp_compare_oid_subids returned not equal\n");
        return -2;
    }
    if (receivedValue && receivedValue->smi_type == SNMP_SMI_ENDOFMIBVIEW) {
        TRC1(TRC1_DETAIL, "Done, received endOfMibView\n");
        return -2;
    }
    if (errorStatus == 2) {
        TRC1(TRC1_DETAIL, "Error status = SNMP_ERROR_noSuchName\n");
        return -2;
    }
    if (errorStatus != 0) {
        TRC1(TRC1_DETAIL, "Error status %d != SNMP_ERROR_noError\n", errorStatus);
        return -1;
    }
    // An equal OID is refused too, since asking again from it could repeat the same answer
    // endlessly.
    if (snmp_compare_oid_subids(received, requested, 0) <= 0) {
        if (allowDecreasing != SNMP_BOOL_TRUE) return -2;
        TRC1(TRC1_ERROR, "Warning: OID is not increasing, we are continuing anyway.\n");
    }
    return 0;
}

char *getInstanceString(const snmp_container *base, const snmp_container *received) {
    TRC1_FUNCTION();
    if (!base || !received || received->size_in_use <= base->size_in_use ||
        snmp_compare_oid_subids(received, base, base->size_in_use) != 0)
        return nullptr;
    const uint32_t count = received->size_in_use - base->size_in_use;
    // A sub-identifier takes at most a dot and ten digits (4294967295), so two need 22 bytes plus
    // the NUL.
    const size_t capacity = 11u * count + 1u;
    auto *text = static_cast<char *>(malloc(capacity));
    if (!text) return nullptr;
    size_t used = 0;
    for (uint32_t i = base->size_in_use; i < received->size_in_use; ++i)
        used += static_cast<size_t>(snprintf(text + used, capacity - used, ".%" PRIu32, SNMP_SUBIDS(received)[i]));
    TRC1(TRC1_DETAIL, "Instance value is %s\n", text);
    return text;
}
