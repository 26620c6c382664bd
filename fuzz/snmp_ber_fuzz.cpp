// The SNMP engine's BER decoders over arbitrary bytes, in a buffer of their exact length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snmp_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t *p = copy.data();
    uint32_t n = static_cast<uint32_t>(size);
    uint8_t tag;
    uint32_t rem, len, lol, u, w[2], subids[130], count, cap;
    int32_t i;
    uint8_t out[256];
    asn_readlen(p, n, &lol);
    rem = n; asn_decode_header(p, &rem, &tag);
    rem = n; asn_decode_sub_header(p, &rem, &len, &tag);
    rem = n; asn_decode_NULL(p, &rem, &tag);
    rem = n; asn_decode_int(p, &rem, &tag, &i);
    rem = n; asn_decode_u_int(p, &rem, &tag, &u);
    rem = n; asn_decode_u_int64(p, &rem, &tag, w, 8);
    rem = n; cap = sizeof out; asn_decode_string(p, &rem, &tag, out, &cap);
    rem = n; count = 130; asn_decode_oid(p, &rem, &tag, subids, &count);
    // Walk a sequence of elements the way the codec descends into constructed ones.
    rem = n;
    const uint8_t *q = p;
    for (int depth = 0; depth < 64 && rem > 0; depth++) {
        const uint8_t *c = asn_decode_sub_header(q, &rem, &len, &tag);
        if (!c) break;
        if (!(tag & 0x20)) {
            rem -= len;
            c += len;
        }
        q = c;
    }
    return 0;
}
