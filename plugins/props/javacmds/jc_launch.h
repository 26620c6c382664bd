/*
 * The launch of the portal's command-line Java class, shared by the Java command plug-ins
 * (the situation-association and system-assignment commands, dropview): option helpers, the
 * credential source check, the installation, Java home, memory and class-path stages, the
 * credentials, the JVM options, the start and the finish.
 *
 * A stage that fails leaves its message spec (empty for a failure that brings none) and its
 * status in the Outcome; the runner then goes straight to finish().
 */
#ifndef JC_LAUNCH_H
#define JC_LAUNCH_H

#include "dp_text.h"

#include <string>
#include <utility>
#include <vector>

namespace javacmds {

inline constexpr const char kJavaClass[] = "com/quorvex/vantrel/qvx/workspace/cli/WorkspaceImportExportCLI";

struct Outcome {
    std::string spec;
    int status = 0;
    void fail(std::string s, int st) {
        spec = std::move(s);
        status = st;
    }
};

/* The portal login: from the command line or the stored credentials. */
struct Credentials {
    std::string server, user, password;
    bool serverGiven = false, userGiven = false, passwordGiven = false;
    // The stored credentials' extras.
    std::string prefix, port;
    int flag = 0;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials();
    bool anyGiven() const { return serverGiven || userGiven || passwordGiven; }
};

/* argv[i] is one of the names (compared without regard to case). */
using deploy::isOption;
/* The value of the option at argv[*i]: argv[*i + 1] (consumed) when there is one; false
 * (nothing consumed) when the option stands last. */
bool takeValue(int argc, char **argv, int *i, std::string &value);
/* The arguments after argv[*i] up to the next one that begins with "-", appended to names;
 * *i ends on the last one taken.  nonEmpty: empty arguments are passed over. */
void takeNames(int argc, char **argv, int *i, std::vector<std::string> &names, bool nonEmpty = false);
/* The password options: -p/--password takes the next argument (a single blank when it stands
 * last); the argument is blanked in the host's argv once copied.  True when argv[*i] was one. */
bool takePassword(int argc, char **argv, int *i, Credentials &c);
/* -s/--server and -u/--username (a value counts only when not empty). */
bool takeLogin(int argc, char **argv, int *i, Credentials &c);

/* Stage: no server, user or password given and none stored: "100E@C", 2. */
bool checkCredentialSource(const Credentials &c, Outcome &o);

/* The memory rules: 256 to 2048 (the association and assignment commands) or at least 256
 * (dropview). */
enum class MemoryRule { Bounded, AtLeast };
/* The JVM's maximum heap in MB from the setting's text (NULL when unset): the number when it
 * is all digits and within the rule, else "256" (each case traced). */
std::string jvmMemory(const char *setting, MemoryRule rule);

/* The installation of the Java class. */
struct Installation {
    std::string home, platform, javaHome, jarDir, classDir, classPath, memory = "256";
};
/* Stages: the installation home (BRENLOWHOME), the platform directory (binArch), the Java
 * home, the memory (from memorySetting), the jar and class directories, the class path and
 * the seven archives. */
bool checkInstallation(Installation &in, const char *memorySetting, MemoryRule rule, Outcome &o);

/* Stage: with a server, user or password on the command line a missing user and password are
 * asked for; otherwise the stored credentials are read (a failure's status ends the command
 * without a message). */
bool settleCredentials(Credentials &c, Outcome &o);

/* "-Xms64m -Xmx" memory "m " " -Djava.awt.headless=true " and the host's extra options. */
std::string jvmOptions(const Installation &in);
/* The address after "-S": prefix, server, ":" and port, each part left out when absent. */
std::string serverAddress(const Credentials &c);

/* Starts the class with the vector; the command's status. */
int startJava(const Installation &in, const std::vector<std::string> &vector);

/* Finish: the spec into the host's buffer (emptied for status 0), processed 'Y', sendRequest
 * 'N'; returns the status. */
int finish(char **request, const Outcome &o, char *processed, char *sendRequest);

} // namespace javacmds

#endif
