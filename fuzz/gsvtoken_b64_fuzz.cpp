// Feeds arbitrary bytes to libgsv's session-token entries as a received token (Base64 text):
// reading the transaction id and registering the token, with the credential checks in force
// (GCM, KEY and MAC keys of the run).  Nothing unsigned may register.
#include "fuzz_scratch.h"
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gsv_idmanager.h"

namespace {

GSV_IdentificationManager &manager() {
    static GSV_IdentificationManager *m = [] {
        std::string base = fuzzscratch::file("key");
        for (const char *setting : {"CRY_GMAC_KEY_FILE", "CRY_MAC_KEY_FILE"}) {
            std::string key = base + "." + setting;
            if (FILE *f = fopen(key.c_str(), "w")) {
                fputs("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", f);
                fclose(f);
            }
            setenv(setting, key.c_str(), 1);
        }
        setenv("AUDIT_LOG_FILE", "/dev/null", 1);
        GSV_Set_DefaultCodepage();
        return new GSV_IdentificationManager;
    }();
    return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 15) return 0;
    GSV_IdentificationManager &m = manager();
    std::string token(reinterpret_cast<const char *>(data), size);
    int64_t id = 0;
    m.extractTransactionFromSession(token.c_str(), &id);
    int status = m.registerEntityBySession(token.data(), static_cast<int>(token.size()), 1, &id);
    if (status == GSV_IM_SUCCESS || status == GSV_IM_ALREADY_REGISTERED) {
        fprintf(stderr, "gsvtoken_b64_fuzz: an unsigned token registered (%d)\n", status);
        fuzzscratch::abortRun();
    }
    return 0;
}
