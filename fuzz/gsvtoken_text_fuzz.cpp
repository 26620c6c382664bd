// Feeds arbitrary bytes to libgsv's session-token reader as the decoded text of a token: the
// bytes are Base64-encoded and read with every body credential passing (a switch of the fuzz
// build only), so the walk of elements, node arrays and permits is reached.  A text the
// reader accepts is written again as a token of its own; that token must read back to the
// same type, name and transaction id.
#include "fuzz_scratch.h"
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gsv_idmanager.h"
#include "ywn.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail) {
    fprintf(stderr, "gsvtoken_text_fuzz: %s\n%s\n", what, detail.c_str());
    fuzzscratch::abortRun();
}

GSV_IdentificationManager &manager() {
    static GSV_IdentificationManager *m = [] {
        // New tokens are signed by MAC with a key of the run.
        std::string key = fuzzscratch::file("mac.key");
        if (FILE *f = fopen(key.c_str(), "w")) {
            fputs("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n", f);
            fclose(f);
        }
        setenv("CRY_MAC_KEY_FILE", key.c_str(), 1);
        setenv("AUDIT_LOG_FILE", "/dev/null", 1);
        GSV_Set_DefaultCodepage();
        auto *made = new GSV_IdentificationManager;
        GSV_SignMode = 3;
        return made;
    }();
    return *m;
}

std::string nameOf(GSV_IdentityData &d) {
    const char *t = nullptr;
    uint64_t n = d.getDataParm(GSV_IM_DataParm_EntityName, &t);
    return t ? std::string(t, n) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 14) return 0;
    GSV_IdentificationManager &m = manager();
    char *token = SVC1_Encode64(data, size);
    if (!token) return 0;
    GSV_FuzzPassVerification = true;
    GSV_IdentityData read;
    int status = m.parseSessionToken(token, &read);
    free(token);
    GSV_FuzzPassVerification = false;
    if (status != GSV_IM_SUCCESS) return 0;
    char *again = nullptr;
    uint32_t length = 0;
    if (m.generateEntitySessionToken(&read, &again, &length) != GSV_IM_SUCCESS) {
        free(again);
        return 0;
    }
    GSV_IdentityData back;
    int rc = m.parseSessionToken(again, &back);
    std::string text = again;
    free(again);
    if (rc != GSV_IM_SUCCESS) broken("a token written from a read one does not read", std::to_string(rc) + " " + text);
    int64_t a = 0, b = 0;
    read.getTransactionID(&a);
    back.getTransactionID(&b);
    if (back.getEntityType() != read.getEntityType() || nameOf(back) != nameOf(read) || a != b)
        broken("a token written from a read one reads back otherwise", text);
    return 0;
}
