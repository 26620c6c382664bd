/*
 * VYHelper: the log engine library's twelve network entry points, bound once per process.
 *
 * isVYLibraryRegistered loads "lib" + the application name's first three letters
 * (lower-cased; "zrb" for an empty name) + "udp.so" from AGENT_LIB_DIR, else by plain name,
 * and resolves the entry points in a fixed order.  The outcome is final for the process: 1
 * loaded, -1 failed (a missing library or entry point), never retried.  The forwarders may
 * be called only once the load succeeded.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PING_VYHELPER_H
#define AGENT_PROVIDERS_SYSTEM_PING_VYHELPER_H

#include "wpa.h"

#include <cstdint>
#include <string>

class VYHelper {
public:
    // 1 loaded, -1 failed; the first call loads.
    static int isVYLibraryRegistered(const char *applicationName);
    // The load status without loading: 0 not tried yet.
    static int getLoadStatus();
    // The library file name for an application name.
    static std::string libraryName(const char *applicationName);
    // Opens that library (from AGENT_LIB_DIR, else by plain name); null, with an error trace,
    // when it cannot be loaded.  The log-file provider binds its entry points from it too.
    static void *openLibrary(const char *applicationName);

    static int isThisFullyQualifiedName(const char *name);
    static int isThisAddressString(const char *text);
    static int useDefaultIPfamily();
    static int isIPv4Available();
    static int initializeSocketAddress(const char *host, int family, int port, int protocol, int socketType,
                                       int flags1, int flags2, WPA_SockAddr *out);
    static const char *localHostNameString();
    static const char *ntoa(const WPA_SockAddr *address);
    static void getSourceIPv6Address(char *buffer);
    static int convertNameToAddr(const char *name, int family, int flags, WPA_SockAddr *out);
    static int createThread(WPA_ThreadFunction function, void *argument, int flags, unsigned long *id);
    static void convertAddrToName(const WPA_SockAddr *address, char **name, int flags);
    static void getBrenlowTime(char *buffer);

    // Wall-clock milliseconds since the epoch (not from the library).
    static int64_t getTimeOfDay();
};

#endif
