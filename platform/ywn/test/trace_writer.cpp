// Writes numbered error trace lines from threads of its own, as the trace settings of its
// environment say, so that tests can have several processes trace into one file at once.
//
//   ywn_trace_writer WRITER THREADS LINES
//
// Each line reads "writer W thread T line N" followed by filler to 100 characters.
#include "trace_lines.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s WRITER THREADS LINES\n", argv[0]);
        return 2;
    }
    const int writer = atoi(argv[1]), threads = atoi(argv[2]), lines = atoi(argv[3]);
    SVC1_Main(&argc, argv, "ywn_trace_writer");
    writeTraceLines(writer, threads, lines);
    return 0;
}
