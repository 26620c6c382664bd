// Our path beside its peer, measured fairly: the two run in alternating rounds (ours first in
// even rounds, theirs first in odd ones), so that a change of the machine's load falls on both
// alike, and each side reports the median of its rounds with their least and greatest, and the
// median of the per-round ratios ours / theirs.  Every benchmark that puts a figure beside a
// peer's computes its ratio here: ratioOf() pairs the rounds, Rounds gathers them when the
// rounds are not simple calls, interleave() runs them.
#ifndef BENCH_BENCH_INTERLEAVED_H
#define BENCH_BENCH_INTERLEAVED_H

#include <algorithm>
#include <string>
#include <utility>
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

// The per-round ratios a[i] / b[i] (rounds in which either figure is 0 or less are left out):
// their median, least and greatest.
inline Spread ratioOf(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0 && b[i] > 0) r.push_back(a[i] / b[i]);
    return spreadOf(std::move(r));
}

struct Interleaved {
    Spread ours;
    Spread theirs;
    Spread ratio; // of each round's ours / theirs
};

// The rounds of one comparison, one pair of figures at a time; a pair with a figure of 0 or
// less (a failed batch) is left out.
class Rounds {
public:
    void add(double ours, double theirs) {
        if (ours <= 0 || theirs <= 0) return;
        ours_.push_back(ours);
        theirs_.push_back(theirs);
    }
    size_t size() const { return ours_.size(); }
    Interleaved result() const { return {spreadOf(ours_), spreadOf(theirs_), ratioOf(ours_, theirs_)}; }

private:
    std::vector<double> ours_, theirs_;
};

// Whether round `round` runs ours first: in even rounds, so that neither side always meets
// the machine the other has just warmed (or loaded).
inline bool oursFirst(int round) { return round % 2 == 0; }

// ours() and theirs() each run one measured batch and return its figure (a time per unit,
// any unit, the same for both); a figure of 0 or less means the batch failed, and such a round
// is left out of all three medians.
template <class Ours, class Theirs>
Interleaved interleave(int rounds, Ours &&ours, Theirs &&theirs) {
    Rounds all;
    for (int round = 0; round < rounds; ++round) {
        double x, y;
        if (oursFirst(round)) {
            x = ours();
            y = theirs();
        } else {
            y = theirs();
            x = ours();
        }
        all.add(x, y);
    }
    return all.result();
}

// Counters <ours> and <theirs> (medians, with _min and _max), <ratio> (the median of the
// rounds' ratios, with _min and _max) and rounds (how many were asked for).
inline void report(benchmark::State &state, const Interleaved &result, const std::string &ours,
                   const std::string &theirs, size_t rounds, const std::string &ratio = "ratio") {
    state.counters[ours] = result.ours.median;
    state.counters[ours + "_min"] = result.ours.min;
    state.counters[ours + "_max"] = result.ours.max;
    state.counters[theirs] = result.theirs.median;
    state.counters[theirs + "_min"] = result.theirs.min;
    state.counters[theirs + "_max"] = result.theirs.max;
    state.counters[ratio] = result.ratio.median;
    state.counters[ratio + "_min"] = result.ratio.min;
    state.counters[ratio + "_max"] = result.ratio.max;
    state.counters["rounds"] = static_cast<double>(rounds);
}

} // namespace bench

#endif
