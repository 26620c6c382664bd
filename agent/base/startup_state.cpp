/*
 * Holds the identity strings, product codes and shared start-up objects as globals, and works out
 * which instance this process is. The values given here are empty or null defaults, which readers
 * see until start-up code fills them. deriveInstanceName writes to the caller's string and leaves
 * the global instanceName alone, so the caller decides where the name goes.
 */
#include "startup.h"

#include "ywn.h"

#include <cstring>
#include <strings.h>

char shortProductCode[3] = {0, 0, 0};
char longProductCode[4] = {0, 0, 0, 0};
ZRB::String instanceName;
List repeatableSections;
ZRB::String applicationName, nodeType, hostName, hostType, affinity, agentVersion, version, serviceName,
    internalAgentVersion;
AgentInfo agentInfo = {"", "", "", "", "", "", ""};
HashMap metaMap;
VYClientClassList *queryClassList = nullptr;
pthread_mutex_t processLock = PTHREAD_MUTEX_INITIALIZER;
LOC2_Locale *applicationLocale = nullptr;
volatile uint8_t shutdownSignaled = 0;

VYClientClassList *getGlobalQueryClassList() { return queryClassList; }

const char *getAffinityVersion() { return internalAgentVersion.c_str(); }

// The first source that fits wins, in the order environment, TEST form, single argument, program
// name. The name is emptied first, so a true result can come with an empty name when no source
// applied.
bool deriveInstanceName(int argc, char **argv, ZRB::String &name) {
    TRC1_FUNCTION();
    name.copy("");
    if (const char *env = SVC1_GetEnv("ZRB_INSTANCE_NAME", nullptr)) {
        name.copy(env);
        return true;
    }
    if (argc >= 3 && argv[2] && strcmp(argv[2], "TEST") == 0) {
        name.copy(argv[1] ? argv[1] : "");
        return true;
    }
    if (argc == 2) {
        const char *a = argv[1] ? argv[1] : "";
        const char *host = SVC1_GetEnv("ZVAFX_HOSTNAME", nullptr);
        if (host && *host) {
            size_t h = strlen(host);
            // With host my_host, the argument my_host_a_b gives a_b, where the last underscore
            // would give b. A host name with nothing after its separator falls through to that
            // search.
            if (strstr(a, host) == a && strlen(a) > h + 1) {
                // The host name and one separator character of any kind.
                name.copy(a + h + 1);
                return true;
            }
        }
        const char *underscore = strrchr(a, '_');
        if (!underscore) {
            TRC1(TRC1_ERROR, "Instance value is null-Not able to find the separator");
            return false;
        }
        name.copy(underscore + 1);
        return true;
    }
    if (argc == 1 && argv[0]) {
        const char *program = argv[0];
        const char *base = strrchr(program, '/');
        base = base ? base + 1 : program;
        // Case-insensitive search for "agent_" in the base name; the result keeps its case.
        for (const char *p = base; *p; ++p) {
            if (strncasecmp(p, "agent_", 6) == 0) {
                const char *start = p + 6;
                // The first dot ends the name: agent_a.b.c gives a.
                const char *dot = strchr(start, '.');
                // Without a "." after it the name runs to the end of the program name.
                name.copy(start, dot ? static_cast<int>(dot - start) : static_cast<int>(strlen(start)));
                return true;
            }
        }
    }
    return true;
}
