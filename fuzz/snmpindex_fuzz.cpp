// The polling groups' index decoding over arbitrary index lists and instances: the first
// byte gives the number of components (1 to 4), one byte each gives its type and fixed
// length, and the rest are the instance's sub-identifiers (two bytes each, so parts above
// 255 occur) behind the base OID.  Every decoded text is read to its end.
#include "snmpindex.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const types[] = {"INTEGER", "FIXED_STRING", "VARIABLE_STRING", "IP_ADDRESS", "OID", "Integer"};
    const size_t count = 1 + data[0] % 4;
    if (size < 1 + count) return 0;
    SNMPIndexList list;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t selector = data[1 + i];
        const std::string length = std::to_string(selector >> 3);
        list.append(new SNMPIndex(static_cast<int32_t>(i), types[selector % 6], (selector & 4) ? length.c_str() : nullptr));
    }
    const std::vector<uint32_t> base = {1, 3, 6, 1, 2, 1, 4, 20, 1, 1};
    std::vector<uint32_t> subids = base;
    for (size_t at = 1 + count; at + 1 < size; at += 2) subids.push_back(static_cast<uint32_t>(data[at] | data[at + 1] << 8));
    snmp_container *baseOid = snmp_create_oid_container_by_int(base.data(), static_cast<uint32_t>(base.size()));
    snmp_container *received = snmp_create_oid_container_by_int(subids.data(), static_cast<uint32_t>(subids.size()));
    if (baseOid && received) {
        snmp_varBind binding{0, received, nullptr};
        size_t seen = 0;
        for (int round = 0; round < 2; ++round) {  // a second row over the first one's texts
            list.resolveIndexes(baseOid, &binding);
            for (int32_t i = 0; i < list.getCount(); ++i) {
                const SNMPIndex *index = list.getIndex(i);
                if (index->getStringVal()) seen += strlen(index->getStringVal());
                seen += static_cast<size_t>(index->getIntVal() & 1);
            }
        }
        list.freeIndexStrings();
        if (seen == SIZE_MAX) __builtin_trap();
    }
    snmp_free_container(baseOid);
    snmp_free_container(received);
    return 0;
}
