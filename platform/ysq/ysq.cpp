// The data-server layers the transfer clients use (see ysq.h).
#include "ysq.h"

#include "yrp.h"
#include "ywn.h"

#include <cstdio>
#include <cstring>

extern "C" {

YSQ_Context *_ctx1ab = nullptr;

// Asks the broker for one entry per call, with handle carrying the place between calls, until
// count addresses are stored. An error midway leaves *returned at the number already copied.
void SQL1_LbLookupHub(int32_t count, char (*buffers)[YSQ_HUB_ADDRESS_SIZE], int32_t *returned, uint32_t *status)
{
    TRC1_FUNCTION();
    *returned = 0;
    *status = 0;
    const char *host = SVC1_GetEnv("YSQ_LB_HOST", nullptr);
    if (host == nullptr || host[0] == '\0' || count <= 0) return;
    YRP_SockAddr broker;
    uint32_t len = 0;
    socket__from_name(0, host, static_cast<uint32_t>(std::strlen(host)), 0, &broker, &len, status);
    if (*status != 0) return;
    YRP_Uuid relay;
    uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &relay, status);
    uint32_t handle = 0;
    while (*returned < count) {
        YRP_LbEntry e{};
        uint32_t n = 0;
        lb__lookup_range(&uuid__nil, &uuid__nil, &relay, "", &broker, len, &handle, 1, &n, &e, status);
        // Running out of entries is the normal end, so it is reported as 0, even with no hub
        // found.
        if (*status == YRP_S_NOT_FOUND || n == 0) {
            *status = 0;
            return;
        }
        if (*status != 0) return;
        char text[128] = "";
        uint32_t st = 0;
        socket__to_name(&e.addr, e.addr_len, text, sizeof text, &st);
        size_t textLen = std::strlen(text);
        // An entry whose address has no text form or is too long takes no slot: 99 characters fit,
        // 100 do not.
        if (st == 0 && textLen < YSQ_HUB_ADDRESS_SIZE) std::memcpy(buffers[(*returned)++], text, textLen + 1);
    }
}

} // extern "C"
