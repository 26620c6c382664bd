// A network namespace of this test run with its loopback device up, deleted with the object;
// the addresses given are added to its loopback device, where they exist only inside it.
// Creating one needs root and iproute2: ok() says whether it exists.
#ifndef TESTS_NETNS_H
#define TESTS_NETNS_H

#include "process_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace e2e {

class NetNs {
public:
    explicit NetNs(const std::string &tag, const std::vector<std::string> &addresses = {})
        : name_(tag + std::to_string(getpid()) + "n" + std::to_string(count()++)) {
        ok_ = sh("ip netns add " + name_ + " 2>/dev/null") && sh(exec("ip link set lo up"));
        for (const std::string &a : addresses) ok_ = ok_ && sh(exec("ip addr add " + a + "/32 dev lo"));
    }
    ~NetNs() { sh("ip netns del " + name_ + " 2>/dev/null"); }
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;

    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // A shell command run inside the namespace, and the argument vector that starts a program in it.
    std::string exec(const std::string &command) const { return "ip netns exec " + name_ + " " + command; }
    std::vector<std::string> prefix() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }

private:
    static std::atomic<int> &count() {
        static std::atomic<int> made{0};
        return made;
    }
    std::string name_;
    bool ok_ = false;
};

} // namespace e2e

// Skips the test where no namespace could be made (not root, or no iproute2).
#define SKIP_WITHOUT_NAMESPACES(ns)                                                                \
    do {                                                                                           \
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";                   \
        if (!(ns).ok()) GTEST_SKIP() << "cannot create a network namespace (ip netns from iproute2)"; \
    } while (0)

#endif
