/*
 * The agent's SSH library: the system libssh2 plus the one entry point the agent calls right
 * after it opens the library.  Every other entry point is the system library's, found
 * through this one's dependency.
 */
#include <libssh2.h>

int libssh2_library_init_ex(void) { return libssh2_init(0); }
