// The stub client of this build: every entry point traces that it does nothing.
#include "evrex.h"

#include "ywn.h"

// Each stub ignores its arguments, traces at error level and returns a fixed result, keeping no
// state between calls.
int evrex_errno = 0;

int evrex_create_NVQ_handle(const char *, int, int) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "No NVQ support on this platform, evrex_create_NVQ_handle doing nothing");
    // 0 means no handle; evrex_errno is left untouched, so it gives the caller no reason.
    return 0;
}

void evrex_destroy_handle(int) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "No NVQ support on this platform, evrex_destroy_handle doing nothing");
}

const char *evrex_agent_getenv_r(int, const char *) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "No NVQ support on this platform, evrex_agent_getenv_r doing nothing");
    return nullptr;
}

long evrex_put_event(int, const char *) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "No NVQ support on this platform, evrex_put_event doing nothing");
    // By the header's contract 0 reads as an event filtered out, not as a failure, which would be
    // below 0.
    return 0;
}
