#include "ywn_quietterminal.h"

#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace ywn {

namespace {

// Signals that end the program, and those that pause and continue it.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kPausing[] = {SIGTSTP, SIGCONT};
constexpr int kAll[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
constexpr int kCount = sizeof kAll / sizeof kAll[0];

// What the handlers need: they may only read these, and only while quietActive is set.
int quietFd = -1;
struct termios before;
struct termios quiet;
volatile sig_atomic_t quietActive = 0;
struct sigaction previous[kCount];
bool installed[kCount];

void restore() {
    if (quietActive) tcsetattr(quietFd, TCSANOW, &before);
}

void endBySignal(int signal) {
    const int savedErrno = errno;
    restore();
    quietActive = 0;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal); // delivered once the handler returns: the default action ends the program
    errno = savedErrno;
}

void pauseBySignal(int);

// No SA_RESTART: a read the pause interrupted returns EINTR and its reader reads again, which
// also lets a runtime that delivers signals late (ThreadSanitizer) run the handler then.
void installPause() {
    struct sigaction handler {};
    handler.sa_handler = pauseBySignal;
    sigemptyset(&handler.sa_mask);
    for (int s : kEnding) sigaddset(&handler.sa_mask, s);
    sigaction(SIGTSTP, &handler, nullptr);
}

void pauseBySignal(int signal) {
    const int savedErrno = errno;
    if (signal == SIGTSTP) {
        // The terminal is the shell's while the program is stopped.
        restore();
        struct sigaction stop {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTSTP, &stop, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGTSTP);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(SIGTSTP); // the program stops here, and goes on here when continued
        installPause();
    }
    // Continued (after Ctrl-Z and fg, or SIGSTOP and SIGCONT): echo off again.
    if (quietActive) tcsetattr(quietFd, TCSANOW, &quiet);
    errno = savedErrno;
}

} // namespace

QuietTerminal::QuietTerminal(int fd, bool flush) : flush_(flush) {
    struct termios saved;
    if (quietActive || tcgetattr(fd, &saved) != 0) return;
    quietFd = fd;
    before = saved;
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction ending {};
    ending.sa_handler = endBySignal;
    sigemptyset(&ending.sa_mask);
    for (int s : kEnding) sigaddset(&ending.sa_mask, s);
    struct sigaction pausing {};
    pausing.sa_handler = pauseBySignal;
    sigemptyset(&pausing.sa_mask);
    for (int s : kEnding) sigaddset(&pausing.sa_mask, s);
    // The handlers read the settings only once they are complete.
    quietActive = 1;
    for (int i = 0; i < kCount; ++i) {
        installed[i] = false;
        if (sigaction(kAll[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) continue;
        bool pause = false;
        for (int s : kPausing) pause = pause || s == kAll[i];
        installed[i] = sigaction(kAll[i], pause ? &pausing : &ending, nullptr) == 0;
    }
    active_ = tcsetattr(fd, flush ? TCSAFLUSH : TCSANOW, &quiet) == 0;
    if (!active_) {
        quietActive = 0;
        for (int i = 0; i < kCount; ++i)
            if (installed[i]) sigaction(kAll[i], &previous[i], nullptr);
    }
}

QuietTerminal::~QuietTerminal() {
    if (!active_) return;
    // The signals wait while the settings come back and the handlers go: none finds echo off
    // with no handler to turn it on, nor turns it off again.
    sigset_t all, was;
    sigemptyset(&all);
    for (int s : kAll) sigaddset(&all, s);
    sigprocmask(SIG_BLOCK, &all, &was);
    quietActive = 0;
    tcsetattr(quietFd, flush_ ? TCSAFLUSH : TCSANOW, &before);
    for (int i = 0; i < kCount; ++i)
        if (installed[i]) sigaction(kAll[i], &previous[i], nullptr);
    sigprocmask(SIG_SETMASK, &was, nullptr);
}

} // namespace ywn
