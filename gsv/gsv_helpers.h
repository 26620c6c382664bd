/* Inside libgsv: the helpers' tables and values that the rest of the library reads. */
#ifndef GSV_HELPERS_H
#define GSV_HELPERS_H

#include "gsv.h"

#include <atomic>
#include <cstdint>

extern const unsigned char GSV_ebcdic_to_ascii[256];
extern const unsigned char AGF_ascii_to_ebcdic[256];
extern const char *const msgXML[30];
extern const char *const AAGPstatusOp[20];
extern const char Unknown[];

/* Set by the one-time starts of the profile and of the identity manager, which may run at
 * once on two threads: relaxed atomics of the documented types. */
extern std::atomic<uint32_t> GSV_Default_Codepage;
extern std::atomic<uint32_t> GSV_Default_LangID;

#endif
