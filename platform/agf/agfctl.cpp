// agfctl: drives a running agent through its control socket.
#include "agf_control_client.h"
#include "ywn.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a closed socket or output shows as a failed write instead
    // watch and events print rows as they arrive, also into a file or a pipe: the output is
    // written out whenever no further reply line is at hand.
    setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return agf::runControlCommand(arguments, SVC1_GetEnv("AGF_CONTROL", nullptr), stdout, stderr);
}
