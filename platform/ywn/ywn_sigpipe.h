// SIGPIPE held back while a thread writes to a socket a peer may have closed.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace ywn {

// A write to a connection the peer reset raises SIGPIPE, which would end the process: the
// calling thread holds it blocked while it writes, and one that the write raised is taken
// before it is let through again (one that was pending before stays).
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeGuard()
    {
        if (!blocked_) return;
        if (!wasPending_) {
            timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false, blocked_ = false;
};

} // namespace ywn
