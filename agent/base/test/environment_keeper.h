// The process environment put back as a test found it.
#ifndef AGENT_BASE_TEST_ENVIRONMENT_KEEPER_H
#define AGENT_BASE_TEST_ENVIRONMENT_KEEPER_H

#include "ywn.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace testutil {

// The process environment's entries ("NAME=value"), sorted.
inline std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    {
        std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The configuration map exports what it stores into the process environment, which outlives
// the map: a test fixture holds one of these so that each test gets the environment back as it
// found it, and none depends on what an earlier test of the program left there.
class EnvironmentKeeper {
public:
    EnvironmentKeeper() : before_(environmentEntries()) {}
    ~EnvironmentKeeper() {
        const std::vector<std::string> now = environmentEntries();
        for (const std::string &entry : now)
            if (!std::binary_search(before_.begin(), before_.end(), entry))
                SVC1_UnsetEnv(entry.substr(0, entry.find('=')).c_str());
        for (const std::string &entry : before_) {
            if (std::binary_search(now.begin(), now.end(), entry)) continue;
            const size_t eq = entry.find('=');
            SVC1_SetEnv(entry.c_str(), static_cast<int>(eq), entry.c_str() + eq + 1,
                        static_cast<int>(entry.size() - eq - 1));
        }
    }
    EnvironmentKeeper(const EnvironmentKeeper &) = delete;
    EnvironmentKeeper &operator=(const EnvironmentKeeper &) = delete;

private:
    std::vector<std::string> before_;
};

} // namespace testutil

#endif
