// Running the real agfctl from the tests of the framework.
#ifndef AGF_TEST_AGFCTL_HELPER_H
#define AGF_TEST_AGFCTL_HELPER_H

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace agftest {

struct CtlRun {
    int status = -1; // exit status, 128 + signal, or -1 when it could not start
    std::string out, err;
};

std::string readFile(const std::string &path);

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child started without waiting for it: prefix + agfctl + args, output into files.
class Child {
public:
    Child(const std::vector<std::string> &args, const EnvChanges &env = {},
          const std::vector<std::string> &prefix = {});
    ~Child(); // kills a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits for the child's end and collects its output.
    CtlRun wait();
    // What it wrote to standard output so far.
    std::string outputSoFar() const;

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
    CtlRun result_;
};

// Runs prefix + agfctl + args to its end.
CtlRun runProgram(const std::vector<std::string> &args, const EnvChanges &env = {},
                  const std::vector<std::string> &prefix = {});
// agfctl with AGF_CONTROL set to control.
CtlRun agfctl(const std::vector<std::string> &args, const std::string &control);

} // namespace agftest

#endif // AGF_TEST_AGFCTL_HELPER_H
