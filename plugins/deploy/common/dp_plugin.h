/*
 * The contract between qvxctl and a command plug-in, as every plug-in compiles it in.
 *
 * A plug-in is a shared object named (and SONAMEd) by its command keyword, without prefix or
 * extension; it exports one function of C linkage of that name (YCX_PluginEntry of ycx61.h)
 * and nothing else.  The host calls it on one thread, one call at a time:
 *   argc, argv      the host's own argument vector: argv[1] the keyword, the options from
 *                   argv[2];
 *   request         points to the host's output buffer (YCX_OUTPUT_BUFFER_SIZE bytes): the
 *                   plug-in empties it, then writes an SQL request or the message spec;
 *   response        the answer to the request of the previous call (the host frees it after
 *                   the call), responseStatus its status, *responseGiven non-zero with it;
 *   processed       'Y': the command is finished (the buffer rendered as a message spec when
 *                   not empty, the result its exit status);
 *   sendRequest     'Y' (with processed not 'Y'): the buffer is an SQL request to send;
 *   params          the host's request context, passed unchanged to the host's services.
 * Both flags start 'N' at each call; a call setting neither is a host error.
 *
 * DP_PLUGIN_ENTRY(keyword) opens the definition of the entry: the one symbol the plug-in's
 * version script exports (command_plugin() of cmake/Plugin.cmake).
 */
#ifndef DP_PLUGIN_H
#define DP_PLUGIN_H

#include "ycx61.h"

#include <cstddef>

#define DP_PLUGIN_ENTRY(keyword)                                                                                      \
    extern "C" __attribute__((visibility("default"))) int keyword(                                                    \
        int argc, char **argv, char **request, char *response, int responseStatus, int *responseGiven,               \
        char *processed, char *sendRequest, subcmd_soap_request_params *params)

namespace deploy {

/* The status of a hub request that did not reach the hub. */
inline constexpr int kHubUnreachable = YCX_HUB_UNREACHABLE;
/* The capacity of the host's output buffer, NUL included. */
inline constexpr size_t kRequestBufferSize = YCX_OUTPUT_BUFFER_SIZE;

} // namespace deploy

#endif
