// What the trace facility's sources share: its configuration, its lock and its output.
// Internal to libywn; its users include ywn.h.
#ifndef YWN_TRACE_INTERNAL_H
#define YWN_TRACE_INTERNAL_H

#include "ywn.h"

#include <mutex>
#include <string>
#include <vector>

namespace ywn {

// ---- configuration (ywn_trace.cpp) ------------------------------------------------------

struct Unit {
    std::string prefix; // lower-cased
    unsigned flags;
};

struct TraceConfig {
    std::string spec;
    unsigned globalFlags = TRC1_ERROR;
    std::vector<Unit> units;
    std::string path; // empty: standard error
};

// The trace mutex: it guards the configuration and the output.
std::mutex &traceMutex();
TraceConfig &config();
// The program's name SVC1_Main was given.
std::string &componentName();

// A variable of the trace facility's, read under the environment lock; a copy, since the
// facility keeps what it read beyond the lock.
std::string traceVariable(const char *name);

// The class a word names (ERROR, FLOW ... ALL, in any case), 0 for none.
unsigned classOf(const std::string &word);
std::string lower(std::string s);
std::string trim(const std::string &s);

// The classes YRP_DEBUG adds to the runtime's functions (its source files yrp*): none for an
// empty value or N, NO, OFF, 0, NONE; the classes a value of class words names; every class for
// any other value (Y).  The caller holds the trace mutex.
unsigned &runtimeDebugFlags();
unsigned runtimeDebugOf(const std::string &value);
// Makes every descriptor read its flags again at its next use.
void bumpGeneration();
// Takes spec as the configuration; the caller holds the trace mutex.
void configureLocked(const std::string &spec);
void ensureConfigured();

// ---- output (ywn_trace_output.cpp) ----------------------------------------------------

// One trace line as written: time, thread, function, line number and text, ending in a line
// feed.
std::string formatLine(const char *function, int line, const char *text);
// Writes one whole line (record ends in a line feed) to the trace file, else standard error.
// The caller holds the trace mutex.
void emitLocked(const std::string &record);
// Opens where cfg sends the lines (its path, else YWN_TRC1_LOG's), with its bound.  The caller
// holds the trace mutex.
void openOutput(TraceConfig &cfg);

} // namespace ywn

#endif
