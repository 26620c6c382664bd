// The manager's target-file reader over generated files, and the key-text converter.  The
// first byte picks the converter (odd) or the reader (even); the converter takes the second
// byte as the number of key bytes wanted.
#include "fuzz_scratch.h"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snmpconfig.h"
#include "snmpengineid.h"
#include "snmplog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    static const std::string path = fuzzscratch::file("targets");
    globalTraceLevel = 0;
    if (data[0] & 1) {
        std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
        uint8_t out[256];
        snmp_convert_string_to_hex(out, text.c_str(), data[1]);
        return 0;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    SnmpConfigEntry *list = nullptr;
    if (plfmSnmpSetupConfiguration(path.c_str(), &list) == 0) {
        for (SnmpConfigEntry *e = list; e; e = e->next) {
            // every text field ends inside its room
            if (e->version == 3) {
                if (!memchr(e->u.v3.userName, 0, sizeof e->u.v3.userName) ||
                    !memchr(e->u.v3.authKey, 0, sizeof e->u.v3.authKey) ||
                    !memchr(e->u.v3.privKey, 0, sizeof e->u.v3.privKey) ||
                    !memchr(e->u.v3.authPassword, 0, sizeof e->u.v3.authPassword))
                    fuzzscratch::abortRun();
            } else if (!memchr(e->u.community, 0, sizeof e->u.community)) {
                fuzzscratch::abortRun();
            }
        }
        while (list) {
            SnmpConfigEntry *next = list->next;
            free(list);
            list = next;
        }
    } else if (list) {
        fuzzscratch::abortRun(); // a failed parse keeps nothing
    }
    return 0;
}
