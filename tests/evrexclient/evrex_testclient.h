// Controls of the test event-integration client (libevrex_testclient.so), for tests that link
// it in process.  The client itself: a .conf file of "key=value" lines (leading white space
// ignored, blank lines allowed, any other line without "=" rejects the file); each put
// appends the event text and a line feed to the file named by the key TestEventFile.
#ifndef TESTS_EVREX_TESTCLIENT_H
#define TESTS_EVREX_TESTCLIENT_H

#include "evrex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: every put waits until puts are released again (0). */
void evrex_test_hold_puts(int hold);
/* 1 once a put is waiting for the release, 0 when none does within timeoutMs. */
int evrex_test_wait_for_held_put(int timeoutMs);
/* Handles created and not yet destroyed. */
int evrex_test_live_handles(void);

#ifdef __cplusplus
}
#endif

#endif
