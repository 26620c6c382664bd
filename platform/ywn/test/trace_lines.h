// The numbered error trace lines the trace-bound tests write, from the test process and from
// ywn_trace_writer: "writer W thread T line N", filled to kTraceLineBody characters.
#pragma once

#include "ywn.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

constexpr size_t kTraceLineBody = 100;

inline void writeTraceLines(int writer, int threads, int lines) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([=] {
            TRC1_FUNCTION();
            for (int n = 0; n < lines; ++n) {
                char text[128];
                int len = snprintf(text, sizeof text, "writer %d thread %d line %d ", writer, t, n);
                std::string line(text, static_cast<size_t>(len));
                line.resize(kTraceLineBody, 'x');
                TRC1(TRC1_ERROR, "%s", line.c_str());
            }
        });
    for (std::thread &t : running) t.join();
}
