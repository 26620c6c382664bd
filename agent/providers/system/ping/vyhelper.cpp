/*
 * Resolves a set of network functions from a shared library at run time and forwards calls to them
 * through one table of function pointers. The first isVYLibraryRegistered call opens the library,
 * looks up the symbols and publishes the table together with a status. Later calls return that
 * status without taking the lock. The forwarders read the table without a check or a lock, so a
 * caller must have seen status 1 first. getTimeOfDay stands apart and uses the system clock.
 */
#include "vyhelper.h"

#include "utilities.h"
#include "ywn.h"

#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <mutex>

namespace {

// Each signature must match the function exported by the library. The symbols are looked up by
// name alone, so neither compiler nor linker notices a mismatch.
struct EntryPoints {
    int (*isThisFullyQualifiedName)(const char *);
    int (*isThisAddressString)(const char *);
    int (*useDefaultIPfamily)();
    int (*isIPv4Available)();
    int (*initializeSocketAddress)(const char *, int, int, int, int, int, int, WPA_SockAddr *);
    const char *(*localHostNameString)();
    const char *(*ntoa)(const WPA_SockAddr *);
    void (*getSourceIPv6Address)(char *);
    int (*convertNameToAddr)(const char *, int, int, WPA_SockAddr *);
    int (*createThread)(WPA_ThreadFunction, void *, int, unsigned long *);
    void (*convertAddrToName)(const WPA_SockAddr *, char **, int);
    void (*getBrenlowTime)(char *);
};

// Every pointer is null until a load succeeds, so a forwarder called earlier would jump through
// null. It is written once, under loadMutex and before the status becomes 1.
EntryPoints entries{};
std::atomic<int> loadStatus{0};
std::mutex loadMutex;

// The slot's type supplies F, so the cast follows the field's declaration. A missing symbol leaves
// the slot as it was.
template <typename F> bool bind(void *handle, const char *name, F &slot) {
    void *symbol = Utilities::getLibSymbol(handle, name);
    if (!symbol) return false;
    slot = reinterpret_cast<F>(symbol);
    return true;
}

int load(const char *applicationName) {
    TRC1_FUNCTION();
    void *handle = VYHelper::openLibrary(applicationName);
    if (!handle) return -1;
    // Filled apart from the shared table, so a symbol missing halfway leaves entries entirely null
    // rather than partly bound.
    EntryPoints found{};
// The return leaves load itself, so the first missing symbol ends the binding and is the only one
// traced.
#define VY_BIND(field, symbol)                                   \
    if (!bind(handle, #symbol, found.field)) {                    \
        TRC1(TRC1_ERROR, "Failed to find " #symbol);             \
        return -1;                                               \
    }
    VY_BIND(isThisFullyQualifiedName, WPA0_IsThisFullyQualifiedName)
    VY_BIND(isThisAddressString, WPA0_IsThisAddressString)
    VY_BIND(useDefaultIPfamily, WPA0_UseDefaultIPfamily)
    VY_BIND(isIPv4Available, WPA0_IsIPv4Available)
    VY_BIND(initializeSocketAddress, WPA0_InitializeSocketAddress)
    VY_BIND(localHostNameString, WPA0_LocalHostNameString)
    VY_BIND(ntoa, WPA0_ntoa)
    VY_BIND(getSourceIPv6Address, WPA0_GetSourceIPv6Address)
    VY_BIND(convertNameToAddr, WPA0_ConvertNameToAddr)
    VY_BIND(createThread, WPA0_CreateThread)
    VY_BIND(convertAddrToName, WPA0_ConvertAddrToName)
    VY_BIND(getBrenlowTime, WPA0_GetBrenlowTime)
#undef VY_BIND
    // The library stays loaded for the life of the process.
    entries = found;
    return 1;
}

} // namespace

std::string VYHelper::libraryName(const char *applicationName) {
    std::string code = applicationName && *applicationName ? std::string(applicationName) : std::string("zrb");
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char &c : code) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // substr accepts a code shorter than three letters and takes what is there: "QQQX" gives
    // libqqqudp.so, "ab" gives libabudp.so.
    return "lib" + code.substr(0, 3) + "udp.so";
}

void *VYHelper::openLibrary(const char *applicationName) {
    TRC1_FUNCTION();
    const std::string file = libraryName(applicationName);
    void *handle = Utilities::loadLibrary(file.c_str());
    if (!handle) TRC1(TRC1_ERROR, "Failed to load shared library %s : %s", file.c_str(), Utilities::getLoadMsg());
    return handle;
}

// A settled status returns at once; otherwise the lock lets one thread load while the others wait
// for its verdict. Only the name passed by the loading call counts.
int VYHelper::isVYLibraryRegistered(const char *applicationName) {
    int status = loadStatus.load(std::memory_order_acquire);
    if (status != 0) return status;
    std::lock_guard<std::mutex> guard(loadMutex);
    // Looked at again because another thread may have finished the load while this one waited.
    // Relaxed order is enough here, as the mutex already orders the two threads.
    status = loadStatus.load(std::memory_order_relaxed);
    if (status == 0) {
        status = load(applicationName);
        // The release pairs with the acquire loads: a thread that reads 1 also sees the filled
        // table.
        loadStatus.store(status, std::memory_order_release);
    }
    return status;
}

int VYHelper::getLoadStatus() { return loadStatus.load(std::memory_order_acquire); }

int VYHelper::isThisFullyQualifiedName(const char *name) { return entries.isThisFullyQualifiedName(name); }
int VYHelper::isThisAddressString(const char *text) { return entries.isThisAddressString(text); }
int VYHelper::useDefaultIPfamily() { return entries.useDefaultIPfamily(); }
int VYHelper::isIPv4Available() { return entries.isIPv4Available(); }
int VYHelper::initializeSocketAddress(const char *host, int family, int port, int protocol, int socketType,
                                      int flags1, int flags2, WPA_SockAddr *out) {
    return entries.initializeSocketAddress(host, family, port, protocol, socketType, flags1, flags2, out);
}
const char *VYHelper::localHostNameString() { return entries.localHostNameString(); }
const char *VYHelper::ntoa(const WPA_SockAddr *address) { return entries.ntoa(address); }
void VYHelper::getSourceIPv6Address(char *buffer) { entries.getSourceIPv6Address(buffer); }
int VYHelper::convertNameToAddr(const char *name, int family, int flags, WPA_SockAddr *out) {
    return entries.convertNameToAddr(name, family, flags, out);
}
int VYHelper::createThread(WPA_ThreadFunction function, void *argument, int flags, unsigned long *id) {
    return entries.createThread(function, argument, flags, id);
}
void VYHelper::convertAddrToName(const WPA_SockAddr *address, char **name, int flags) {
    entries.convertAddrToName(address, name, flags);
}
void VYHelper::getBrenlowTime(char *buffer) { entries.getBrenlowTime(buffer); }

int64_t VYHelper::getTimeOfDay() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // The microseconds are cut, not rounded: 1600000000 s and 250999 us give 1600000000250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
