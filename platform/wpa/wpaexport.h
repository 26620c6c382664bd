// What the library exports: the entry points of wpa.h and wpap.h, nothing else.
#ifndef PLATFORM_WPA_WPAEXPORT_H
#define PLATFORM_WPA_WPAEXPORT_H

#define WPA_EXPORT extern "C" __attribute__((visibility("default")))

#endif
