/*
 * The runners of the situation-association commands (operations 0 load, 1 dump, 2 show,
 * 3 make, 4 drop: makesitbind and the others) and of the system-assignment commands (the same
 * codes: makesysgrant and the others).  Each entry calls its runner with its code; the runner
 * does the whole command in one call and ends with processed 'Y' and sendRequest 'N'.
 */
#ifndef JC_RUNNERS_H
#define JC_RUNNERS_H

#include "jc_launch.h"
#include "ycx61.h"

#include <string>
#include <vector>

int runSitAssociationsCommand(int argc, char **argv, char **request, char *response, int responseStatus,
                              int *responseGiven, char *processed, char *sendRequest, int operation);
int runSysAssignmentsCommand(int argc, char **argv, char **request, char *response, int responseStatus,
                             int *responseGiven, char *processed, char *sendRequest, int operation);

namespace javacmds {

/* The argument vector: its entries' storage (the password's among them) is wiped when it
 * ends. */
class ArgumentVector {
public:
    explicit ArgumentVector(size_t expected) { entries_.reserve(expected + 48); }
    ArgumentVector(const ArgumentVector &) = delete;
    ArgumentVector &operator=(const ArgumentVector &) = delete;
    ~ArgumentVector();
    void add(const std::string &entry);
    void add(const std::vector<std::string> &entries) {
        for (const std::string &e : entries) add(e);
    }
    const std::vector<std::string> &entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

/* The entries every command's vector holds after its operation: "-S" and the server address
 * when a server is given, "-U" and the user, "-P" and the password (the flag alone without
 * one), "-I" and the platform, "-C" and the home, "-L" and the debug level, "-F" when forced. */
void addSessionArguments(ArgumentVector &v, const Credentials &c, const Installation &in, const std::string &debugLevel,
                         bool force);

} // namespace javacmds

#endif
