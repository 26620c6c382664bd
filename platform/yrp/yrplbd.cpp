// yrplbd: the location broker.  Listens on YRP_LISTEN (or the address given as its argument),
// prints "yrplbd ready tls:#ADDR[PORT]" when it serves, and ends on SIGTERM or SIGINT.
#include "yrp.h"

#include <signal.h>

#include <cstdio>

int main(int argc, char **argv)
{
    // The server's threads block these; the main thread waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char certError[1024] = "";
    if (YRP_CheckOwnCertificate(nullptr, certError, sizeof certError, nullptr, 0) != 0) {
        std::fprintf(stderr, "yrplbd: %s\n", certError);
        return 1;
    }
    uint32_t status = 0;
    YRP_LbServe(&status);
    char bound[80] = "";
    if (status == 0) YRP_ServerStart(argc > 1 ? argv[1] : nullptr, bound, sizeof bound, &status);
    if (status != 0) {
        std::fprintf(stderr, "yrplbd: cannot serve: status 0x%08X\n", status);
        return 1;
    }
    std::printf("yrplbd ready %s\n", bound);
    std::fflush(stdout);
    int sig = 0;
    do {
        sigwait(&set, &sig);
    } while (sig == SIGHUP);
    YRP_ServerStop();
    return 0;
}
