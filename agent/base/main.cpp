// cdpagent: the configuration-driven monitoring agent.
#include <openssl/crypto.h>

int agentMain(int argc, char **argv);

// The agent's detached threads (log readers on remote hosts, SSH actions) may still be in the
// cipher library while the process exits; its clean-up at exit would free the locks they take.
// Asked before anything else uses it, the library does no clean-up at exit.
[[gnu::constructor]] static void keepTheCipherLibraryUntilTheEnd() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

int main(int argc, char **argv) { return agentMain(argc, argv); }
