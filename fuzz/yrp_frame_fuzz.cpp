// Feeds arbitrary bytes to the runtime's reading of frames and hellos, and to the location
// broker's reading of its three requests, as a server reads what a peer sent.
#include "yrp_internal.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t what = data[0] % 4;
    if (what == 0)
        yrp__check_frame(data + 1, size - 1);
    else
        yrp__lb_check_request(what - 1u, data + 1, size - 1);
    return 0;
}
