/*
 * The agent's process-wide start-up state and life-cycle entry points.
 *
 * The "appl" element of the agent description fills the identity strings; start-up
 * (ZvPreInit) sets the rest.  The entry points main, ZvPreInit, ZvInit, ZvTerminate and
 * the signal thread live in the cdpagent program itself; the state lives here so every
 * module and test can reach it.
 */
#ifndef AGENT_BASE_STARTUP_H
#define AGENT_BASE_STARTUP_H

#include "hashmap.h"
#include "list.h"
#include "zrbstring.h"

#include <pthread.h>
#include <stdint.h>

struct LOC2_Locale;
class VYClientClassList;

// What ZvPreInit returns: pointers into the identity strings below.
struct AgentInfo {
    const char *applicationName;
    const char *nodeType;
    const char *affinity;
    const char *agentVersion;
    const char *version;
    const char *serviceName;
    const char *instanceName;
};

// The two-letter (characters 2 and 3 of the application name) and three-letter (characters
// 1 to 3) product codes, NUL-terminated; set by the "appl" element.
extern char shortProductCode[3];
extern char longProductCode[4];
// The agent's instance name; empty for a single-instance agent.
extern ZRB::String instanceName;
// Names (heap C strings) of the repeatable section types, in declaration order.
extern List repeatableSections;

// The attributes of the "appl" element; empty until it is read.
extern ZRB::String applicationName, nodeType, hostName, hostType, affinity, agentVersion, version, serviceName,
    internalAgentVersion;
extern AgentInfo agentInfo;
// Attribute-group name (a heap copy) to AttributeGroupMeta.
extern HashMap metaMap;
extern VYClientClassList *queryClassList;
// Held around a scan of the process table.
extern pthread_mutex_t processLock;
// The locale of every code-page conversion of the agent.
extern LOC2_Locale *applicationLocale;
// Set by the first terminating signal.
extern volatile uint8_t shutdownSignaled;

VYClientClassList *getGlobalQueryClassList();

// Finds the instance name from the environment and the command line:
// ZRB_INSTANCE_NAME; "<prog> NAME TEST ..."; "<prog> [host]_NAME" (ZVAFX_HOSTNAME prefix or
// the text after the last "_"); "<prog>" named like ".../xxagent_NAME.ext".  Returns false
// only when a two-argument command line gives no name (no host prefix and no "_").
bool deriveInstanceName(int argc, char **argv, ZRB::String &name);

// The text of internalAgentVersion; read by the subnode manager when it registers subnodes.
const char *getAffinityVersion();

#endif
