// The control tool's work (agfctl): one command against a running agent's control socket.
#ifndef PLATFORM_AGF_AGF_CONTROL_CLIENT_H
#define PLATFORM_AGF_AGF_CONTROL_CLIENT_H

#include <cstdio>
#include <string>
#include <vector>

namespace agf {

// Runs agfctl with its arguments (options, verb, the verb's arguments): control is the control
// address setting (AGF_CONTROL's value, null when unset); the reply's rows go to out as they
// arrive, a failure's message to err.  timeoutSeconds > 0 bounds the whole command.
// Returns agfctl's exit status: 0 on success, 1 on any error.
int runControlCommand(const std::vector<std::string> &arguments, const char *control, FILE *out, FILE *err,
                      int timeoutSeconds = 0);

} // namespace agf

#endif
