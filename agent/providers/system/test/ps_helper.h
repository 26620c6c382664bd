// ps's view of processes, for the tests that compare the agent's rows with it.
#ifndef AGENT_PROVIDERS_SYSTEM_TEST_PS_HELPER_H
#define AGENT_PROVIDERS_SYSTEM_TEST_PS_HELPER_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct PsRow {
    int ppid = 0;
    uint64_t vsz = 0, rss = 0;
    int64_t nlwp = 0;
    std::string args;
};

// One row per pid that ps still finds: `ps ww -o pid=,ppid=,vsz=,rss=,nlwp=,args=`.
std::map<int, PsRow> runPs(const std::vector<pid_t> &pids);

#endif
