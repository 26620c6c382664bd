#include "fatal.h"

#include "configxmlparser.h"

#include "configmap.h"
#include "ywn.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

void exit_with_notification(int32_t errorCode) {
    fprintf(stderr, "Fatal Error (%d) Detected. Exiting\n", errorCode);
    fflush(stderr);
    // The process ends by SIGTERM's default action.  Make sure nothing inherited (a blocked
    // mask or an ignored disposition from the parent) turns the exit into a hang.
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), SIGTERM);
    pthread_exit(nullptr);
}

void requireApplication(const char *elementName) {
    TRC1_FUNCTION();
    if (configMap) return;
    TRC1(TRC1_ERROR, "Element %s found before the appl element", elementName);
    const std::string where = descriptionPosition();
    fprintf(stderr, "%s%sAgent description error: element \"%s\" comes before the \"appl\" element\n", where.c_str(),
            where.empty() ? "" : ": ", elementName);
    exit_with_notification(FATAL_ELEMENT_BEFORE_APPL);
}
