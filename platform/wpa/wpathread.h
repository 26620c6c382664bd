// The library's one way of starting a thread, for WPA0_CreateThread and the log engine alike.
#ifndef PLATFORM_WPA_WPATHREAD_H
#define PLATFORM_WPA_WPATHREAD_H

#include "wpa.h"

#include <pthread.h>

namespace wpa_internal {

// Starts a POSIX thread running function(argument) with the signals the agent handles on a
// thread of its own (SIGHUP, SIGINT, SIGPIPE, SIGTERM) blocked from its first instruction; the
// caller's own mask is left alone.  Joinable unless detached.  0 with the thread in *id (when
// given), else the errno value of the failure.
int startSignalBlockedThread(WPA_ThreadFunction function, void *argument, bool detached, pthread_t *id);

} // namespace wpa_internal

#endif
