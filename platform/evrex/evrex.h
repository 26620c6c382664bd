/*
 * The event-integration client: the four entry points through which a log monitor's emitter
 * reads its .conf keys and sends events, and the client's error number.  This library holds
 * stubs that only trace: creation gives no handle (evrex_errno stays 0), a look-up gives no
 * value, a put sends nothing.  A real client (or the test client under tests/) takes their
 * place by LD_PRELOAD or by being linked instead.
 */
#ifndef EVREX_H
#define EVREX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Why the last creation failed: 2 no such .conf file, 3 file rejected, 4 access denied. */
extern int evrex_errno;

/* A handle on the .conf file (UTF-8 name), or 0 with evrex_errno set. */
int evrex_create_NVQ_handle(const char *confFile, int flags, int reserved);
void evrex_destroy_handle(int handle);
/* The key's value from the .conf file, or null; the text stays the client's and lives as
 * long as the handle. */
const char *evrex_agent_getenv_r(int handle, const char *key);
/* Below 0: failure; 0: the client filtered the event out; above 0: sent. */
long evrex_put_event(int handle, const char *event);

#ifdef __cplusplus
}
#endif

#endif /* EVREX_H */
