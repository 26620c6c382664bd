// Writes numbered error trace lines from threads of its own, as the trace settings of its
// environment say, so that tests can have several processes trace into one file at once.
//
//   ywn_trace_writer WRITER THREADS LINES
//
// Each line reads "writer W thread T line N" followed by filler to 100 characters.
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s WRITER THREADS LINES\n", argv[0]);
        return 2;
    }
    const int writer = atoi(argv[1]), threads = atoi(argv[2]), lines = atoi(argv[3]);
    SVC1_Main(&argc, argv, "ywn_trace_writer");
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([=] {
            TRC1_FUNCTION();
            for (int n = 0; n < lines; ++n) {
                char text[128];
                int len = snprintf(text, sizeof text, "writer %d thread %d line %d ", writer, t, n);
                std::string line(text, static_cast<size_t>(len));
                line.resize(100, 'x');
                TRC1(TRC1_ERROR, "%s", line.c_str());
            }
        });
    for (std::thread &t : running) t.join();
    return 0;
}
