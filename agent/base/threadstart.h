/*
 * Starting a thread that the system may refuse (a pids limit of the agent's cgroup,
 * RLIMIT_NPROC, no memory for a stack).  std::thread throws std::system_error then, and an
 * exception that leaves a thread start ends the agent: every start of the agent's own goes
 * through here or catches the error itself, and its caller decides what a refusal means there.
 */
#ifndef AGENT_BASE_THREADSTART_H
#define AGENT_BASE_THREADSTART_H

#include "ywn.h"

#include <system_error>
#include <thread>
#include <utility>

// A thread running body, or an empty std::thread (not joinable) when the system refuses one,
// with the error trace "Could not start WHAT, rc = N (reason)".  The body is taken either way:
// what it owns goes with a refused thread, so a caller that must keep something alive on
// refusal hands the body a borrowed pointer.
template <class Body>
std::thread startThreadOrTrace(const char *what, Body &&body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error &e) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "Could not start %s, rc = %d (%s)", what, e.code().value(), e.what());
        return std::thread();
    }
}

#endif
