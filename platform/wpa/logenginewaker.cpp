// The log engine's waker: how a reader waits for its file's events and its poll interval,
// on its own thread (a futex word, or an eventfd beside another descriptor) or, once handed to
// the reader pool, through the pool's hook.
#include "logengine.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace wpalog_engine {

Waker::~Waker() {
    if (fd_ >= 0) close(fd_);
}

namespace {
long futexCall(std::atomic<uint32_t> &word, int operation, uint32_t value, const timespec *timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value, timeout, nullptr, 0);
}
} // namespace

// A wake is one exchange, and a system call only when the waiter sleeps: the reader of a busy
// file is woken for every write its folder's watch reports.  The wake is marked before the
// hook is looked at: a reader handed to the pool (divert, then takeWake) while its file is
// written either finds the mark or has its hook called, never neither.
void Waker::wake() {
    const uint32_t was = state_.exchange(kPending, std::memory_order_seq_cst);
    if (diverted_.load(std::memory_order_seq_cst)) {
        const std::lock_guard<std::mutex> lock(hookMutex_);
        if (hook_) hook_();
    }
    if (was == kPending) return; // woken already: the wait this ends has not cleared it yet
    if (was == kSleeping) futexCall(state_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    if (hasFd_.load(std::memory_order_seq_cst)) {
        const std::lock_guard<std::mutex> lock(fdMutex_);
        const uint64_t one = 1;
        // A full counter is still a wake; nothing else can fail on an eventfd we hold open.
        [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
    }
}

void Waker::divert(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(hookMutex_);
    hook_ = std::move(hook);
    diverted_.store(static_cast<bool>(hook_), std::memory_order_seq_cst);
}

bool Waker::takeWake() { return state_.exchange(kIdle, std::memory_order_seq_cst) == kPending; }

void Waker::wait(int milliseconds, int extraFd) {
    if (extraFd < 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            uint32_t seen = kIdle;
            if (!state_.compare_exchange_strong(seen, kSleeping, std::memory_order_seq_cst) && seen == kPending) {
                state_.store(kIdle, std::memory_order_seq_cst); // a wake that comes now ends the next wait
                return;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) {
                state_.store(kIdle, std::memory_order_seq_cst); // a wake that came at the end is taken too
                return;
            }
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
            futexCall(state_, FUTEX_WAIT_PRIVATE, kSleeping, &timeout);
        }
    }
    {
        const std::lock_guard<std::mutex> lock(fdMutex_);
        if (fd_ < 0) {
            fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd_ >= 0) hasFd_.store(true, std::memory_order_seq_cst);
        }
    }
    // A wake before hasFd_ was set shows in state_, one after it in the eventfd.
    if (state_.load(std::memory_order_seq_cst) != kPending) {
        pollfd fds[2] = {{extraFd, POLLIN, 0}, {fd_, POLLIN, 0}};
        poll(fds, fd_ >= 0 ? 2 : 1, milliseconds); // only the destructor closes fd_, and no wait runs then
    }
    state_.store(kIdle, std::memory_order_seq_cst);
    if (fd_ >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(fd_, &count, sizeof count);
    }
}

} // namespace wpalog_engine
