// Loopback ports for tests that hand a port to another process or need one nothing answers on.
//
// A port found by binding port 0 and closing the socket again comes from the kernel's
// ephemeral range: until the program it is meant for binds it, any other test's listener or
// outgoing connection may be given the same port, and the test then talks to a stranger.
// These helpers never hand out such a port:
//
//   freePort()   a port outside the ephemeral range, free for TCP and UDP on 127.0.0.1 and
//                ::1 when chosen, and reserved for this process's life against every other
//                process that takes its ports here (a lock on one byte of a shared file), so
//                two test programs running side by side never get the same one;
//   closedPort() a port this process keeps bound without listening, so that a connection to
//                it is refused for as long as the process lives.
#pragma once

#include <cstdint>

namespace testports {

uint16_t freePort();
uint16_t closedPort();

// A socket of family (AF_INET: 127.0.0.1, AF_INET6: ::1 only) and type bound to port (0: one
// the kernel gives), with the port it got; -1 with errno when it cannot be bound.
int bindLoopback(int family, int type, uint16_t port, uint16_t *bound = nullptr);

} // namespace testports
