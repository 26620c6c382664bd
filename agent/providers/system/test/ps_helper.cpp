/*
 * Runs ps once for the given pids, drains its output, reaps it, and parses the lines into rows
 * keyed by pid.
 */
#include "ps_helper.h"

#include "childprocess.h"

#include <gtest/gtest.h>

#include <sstream>

std::map<int, PsRow> runPs(const std::vector<pid_t> &pids) {
    std::string list;
    for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    SpawnOptions o;
    o.argv = {"ps", "ww", "-o", "pid=,ppid=,vsz=,rss=,nlwp=,args=", "-p", list};
    o.stdoutMode = StdioMode::Pipe;
    SpawnResult r = ChildProcess::spawn(o);
    std::map<int, PsRow> rows;
    if (!r.ok()) {
        ADD_FAILURE() << r.errorText;
        return rows;
    }
    std::string out;
    // Read to the end before waiting, or ps could block on a full pipe.
    ChildProcess::readAll(r.stdoutFd.get(), out);
    ChildProcess::wait(r.pid);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int pid;
        PsRow row;
        if (!(fields >> pid >> row.ppid >> row.vsz >> row.rss >> row.nlwp)) continue;
        // Read last and whole, because arguments may contain spaces.
        std::getline(fields >> std::ws, row.args);
        rows[pid] = row;
    }
    return rows;
}
