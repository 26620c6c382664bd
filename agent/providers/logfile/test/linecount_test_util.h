// Counting a continuous writer's numbered lines against what a group delivered: every line
// once, none lost, none doubled.
#pragma once

#include <map>

namespace linecount {

struct Tally {
    int lost = 0;
    int doubled = 0;
};

// seen: how often each line number arrived; lines 0 .. written - 1 were written.
inline Tally tally(const std::map<int, int> &seen, int written) {
    Tally t;
    for (int n = 0; n < written; ++n) {
        auto found = seen.find(n);
        t.lost += found == seen.end();
        t.doubled += found != seen.end() && found->second > 1;
    }
    return t;
}

} // namespace linecount
