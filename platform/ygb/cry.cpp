// Placeholder until the crypto service lands: every call fails.
#include "cry.h"

#include <cstdlib>

extern "C" {
int CRY_Encrypt(const char *, int, char **, int *, const char *, const char *) { return CRY_ERR_INTERNAL; }
int CRY_Decrypt(const char *, int, char **, int *) { return CRY_ERR_INTERNAL; }
void CRY_Free(void *buffer) { free(buffer); }
const char *CRY_LastError(void) { return "crypto service not built"; }
}
