// A masked prompt's terminal: echo off on the terminal of a descriptor for as long as a
// QuietTerminal lives, and its settings given back on every way the program pauses or ends
// meanwhile.
//
// - Ctrl-C, SIGTERM, SIGHUP, Ctrl-\ (SIGQUIT): the settings come back, then the program ends
//   by that signal as it would have (status 128 + the signal in a shell).
// - Ctrl-Z (SIGTSTP): the settings come back, the program stops; once continued (fg) echo
//   is off again before the next typed byte can show.
// - Any other stop and continue (SIGSTOP, then SIGCONT): echo is off again when it goes on.
// A signal the program was started to ignore stays ignored.  One QuietTerminal at a time per
// process (prompts run on the main thread).  A read that a signal interrupts fails with
// EINTR: readers read again.
#ifndef PLATFORM_YWN_QUIETTERMINAL_H
#define PLATFORM_YWN_QUIETTERMINAL_H

namespace ywn {

class QuietTerminal {
public:
    // flush: typed-ahead input is dropped when echo goes off and when it comes back on.
    explicit QuietTerminal(int fd, bool flush = false);
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;
    // Whether echo went off (false: the descriptor is no terminal, or it refused the change).
    bool active() const { return active_; }

private:
    bool active_ = false;
    bool flush_ = false;
};

} // namespace ywn

#endif // PLATFORM_YWN_QUIETTERMINAL_H
