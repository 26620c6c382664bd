/*
 * What the sources of the SSH connector (sshconnector.cpp, sshconnection.cpp,
 * sshremoteexecution.cpp, sshcommandfiles.cpp) share; not part of the folder's interface.
 */
#ifndef AGENT_ACTIONS_SSHCONNECTOR_INTERNAL_H
#define AGENT_ACTIONS_SSHCONNECTOR_INTERNAL_H

#include "sshinterface.h"

#include <cstring>
#include <string>

namespace sshclient {

constexpr int kEagain = LIBSSH2_ERROR_EAGAIN; // -37

// The session's last error text (empty without library or session).
inline std::string lastError(Ssh_Interface *lib, LIBSSH2_SESSION *session) {
    if (lib == nullptr || session == nullptr) return "";
    char *msg = nullptr;
    int len = 0;
    lib->libssh2_session_last_error(session, &msg, &len, 0);
    return msg != nullptr ? std::string(msg, len > 0 ? size_t(len) : strlen(msg)) : std::string();
}

} // namespace sshclient

#endif
