/* The client's error number, kept out of AddressSanitizer's global checks: preloaded before
 * the agent's stubs, which define it too, it would otherwise be reported as defined twice. */
#include "evrex.h"

int evrex_errno = 0;
