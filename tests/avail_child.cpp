// A process of known shape for the availability tests.  The test starts it (under names of its
// own choosing, by path) in one of these modes:
//   avail_child sleep [ARGS...]           waits until killed
//   avail_child threads N [ARGS...]       runs N threads in all, then waits
//   avail_child map MIB [ARGS...]         maps MIB mebibytes (touching the first 4 MiB), waits
//   avail_child busy [ARGS...]            spins on the processor until killed
//   avail_child parent PATH... -- [ARGS]  starts each PATH as "PATH sleep" (a PATH of the form
//                                         A+B starts A as "A parent B --", a child with a child)
//   avail_child hang [ARGS...]            waits until killed, and is not tied to its parent
// Every mode but hang ends when its parent ends.  It writes "ready" on standard output once set
// up (the test may read it, or ignore it).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void waitForever() {
    for (;;) pause();
}

void ready() {
    fputs("ready\n", stdout);
    fflush(stdout);
}

pid_t start(const std::string &child) {
    const size_t plus = child.find('+');
    const std::string path = child.substr(0, plus);
    std::vector<std::string> args = {path};
    if (plus == std::string::npos) {
        args.push_back("sleep");
    } else {
        args.push_back("parent");
        args.push_back(child.substr(plus + 1));
        args.push_back("--");
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode != "hang") prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mode == "sleep" || mode == "hang") {
        ready();
        waitForever();
    }
    if (mode == "threads" && argc > 2) {
        const int total = atoi(argv[2]);
        for (int i = 1; i < total; ++i) std::thread(waitForever).detach();
        ready();
        waitForever();
    }
    if (mode == "map" && argc > 2) {
        const size_t bytes = static_cast<size_t>(atol(argv[2])) << 20;
        void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return 3;
        memset(area, 1, bytes < (4u << 20) ? bytes : (4u << 20));
        ready();
        waitForever();
    }
    if (mode == "busy") {
        ready();
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    if (mode == "parent") {
        for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; ++i) start(argv[i]);
        ready();
        waitForever();
    }
    return 2;
}
