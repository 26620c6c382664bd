// Our path beside its peer, measured fairly: the two run in alternating rounds (ours first in
// even rounds, theirs first in odd ones), so that a change of the machine's load falls on both
// alike, and each side reports the median of its rounds with their least and greatest, and the
// median of the per-round ratios ours / theirs.
#ifndef BENCH_BENCH_INTERLEAVED_H
#define BENCH_BENCH_INTERLEAVED_H

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// At least five rounds make a median.
constexpr int kInterleavedRounds = 7;

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

struct Interleaved {
    Spread ours;
    Spread theirs;
    Spread ratio; // of each round's ours / theirs
};

// ours() and theirs() each run one measured batch and return its figure (a time per unit,
// any unit, the same for both); a figure of 0 or less means the batch failed, and such a round
// is left out of all three medians.
template <class Ours, class Theirs>
Interleaved interleave(int rounds, Ours &&ours, Theirs &&theirs) {
    std::vector<double> a, b, r;
    for (int round = 0; round < rounds; ++round) {
        double x, y;
        if (round % 2 == 0) {
            x = ours();
            y = theirs();
        } else {
            y = theirs();
            x = ours();
        }
        if (x <= 0 || y <= 0) continue;
        a.push_back(x);
        b.push_back(y);
        r.push_back(x / y);
    }
    return {spreadOf(a), spreadOf(b), spreadOf(r)};
}

// Counters <name>_ours, <name>_theirs (medians, with _min and _max) and ratio (the median of
// the rounds' ratios), and rounds (how many succeeded).
inline void report(benchmark::State &state, const Interleaved &result, const std::string &ours,
                   const std::string &theirs, size_t rounds) {
    state.counters[ours] = result.ours.median;
    state.counters[ours + "_min"] = result.ours.min;
    state.counters[ours + "_max"] = result.ours.max;
    state.counters[theirs] = result.theirs.median;
    state.counters[theirs + "_min"] = result.theirs.min;
    state.counters[theirs + "_max"] = result.theirs.max;
    state.counters["ratio"] = result.ratio.median;
    state.counters["ratio_min"] = result.ratio.min;
    state.counters["ratio_max"] = result.ratio.max;
    state.counters["rounds"] = static_cast<double>(rounds);
}

} // namespace bench

#endif
