/*
 * libagf: the agent framework the agent runs inside.
 *
 * The agent hands its identity to the framework (node type, version, affinities),
 * registers an agent loader and take-action callbacks, then gives its main thread to
 * agfmain.  agfmain serves the control socket that agfctl talks to, calls the loader once
 * on a framework thread, and at shutdown calls the agent's exported ZvTerminate.
 *
 * Control address: the environment variable AGF_CONTROL holds a Unix-domain socket path
 * or "127.0.0.1:PORT" (TCP on loopback; any other host is refused).  Without it the
 * address is /tmp/agf-<uid>/<instance>.sock, where the instance is the value of
 * ZVAFX_SUBSYSTEM_ID or "default".
 *
 * Every AFX_ call returns 0 on success and -1 for an invalid argument, except the subnode
 * calls, which return 7 for every request they do not complete.  Texts passed in are
 * copied; texts returned belong to the framework and stay valid for the process.
 * Threads the framework starts have SIGHUP, SIGINT, SIGPIPE and SIGTERM blocked.
 */
#ifndef AGF_AFX_H
#define AGF_AFX_H

#ifdef __cplusplus
class ZvafxAutomationCapsule; /* afx_capsule.h */
extern "C" {
#else
typedef struct ZvafxAutomationCapsule ZvafxAutomationCapsule;
#endif

#define AFX_OK 0
#define AFX_BAD_ARGUMENT (-1)

/* Called once per agfmain run, on a framework thread, when tables may be registered. */
typedef int (*AFX_AgentLoader)(void);
/* Called once per take-action command; the capsule carries the command and the reply. */
typedef int (*AFX_CommandCallback)(ZvafxAutomationCapsule *capsule);
/* Called once per stop of agfmain, on its thread, as soon as the stop begins: before the
 * framework waits for the agent's running requests and take actions to end. */
typedef void (*AFX_StopCallback)(void);

/* Runs the framework's main loop on the calling thread until shutdown.  Returns 0 after a
 * shutdown (ZvTerminate called, control socket removed), 1 when the control socket cannot
 * be opened (the reason goes to standard error) or another agfmain is already running. */
int agfmain(int argc, char **argv);

/* Names the agent's product and writes the framework's version ("VV.RR.MM") into buf,
 * cut to size - 1 characters; -1 when an argument is missing or the version did not fit. */
int AFX_SetVersionUsingProduct(const char *nodeType, char *buf, int size);
int AFX_SetNodeType(const char *nodeType);
/* Adds one affinity; the framework keeps every affinity in the order given. */
int AFX_SetAffinity(const char *affinity);
int AFX_SetAffinityVersion(int version);
/* A second registration replaces the first. */
int AFX_RegisterAgentLoader(AFX_AgentLoader loader);
/* name "*" receives the commands of every name no other registration names. */
int AFX_RegisterCommandCallback(const char *name, AFX_CommandCallback callback);
/* Asks the running main loop to stop; safe from any thread, returns at once.  Outside a
 * run it does nothing. */
int AFX_Shutdown(int code);
/* 1 once a shutdown of the main loop has begun (asked by AFX_Shutdown, a signal or agfctl),
 * for the rest of the process; 0 before. */
int AFX_QueryShutdown(void);
/* A second registration replaces the first; null removes it. */
int AFX_RegisterStopCallback(AFX_StopCallback callback);

/* The product named by AFX_SetVersionUsingProduct, else the node type, else "". */
const char *AFX_GetProductName(void);
/* The agent's own managed-system name: [instance ":"] host ":" node type, at most 32
 * characters; the host is ZVAFX_HOSTNAME, else the short host name. */
const char *AFX_GetOriginnode(void);

/* Appends one JSON line (id, text, component, time) to the operations log AGF_OPLOG_FILE, in
 * one write; safe from many threads.  0, or -1 (a missing argument, no log, a failed write). */
int ZVAFX_insert_log(const char *msgId, const char *text, const char *component);
/* The current hub host (AGF_HUB_HOST) into buffer, cut to size - 1; "" when unset.  0, or -1
 * for a missing buffer. */
int AFX_GetCurrentHBXHost(char *buffer, int size);

/* ---- subnodes
 * A subnode is a managed system the agent stands for, named by its managed-system name
 * (msn, 1 to 32 characters).  Registrations take effect at once and last until
 * deregistered or until the main loop ends; agfctl's subnodes verb lists them.  Each call
 * returns AFX_SUBNODE_OK or AFX_SUBNODE_NOT_DONE (a missing or over-long text, a bad
 * count, host data for a subnode that is not registered). */
#define AFX_SUBNODE_OK 0
#define AFX_SUBNODE_NOT_DONE 7

/* Registers msn with its product code, version and affinity, the affinity version as a
 * number and featureCount (0 to 16) feature names.  Registering a registered subnode
 * again replaces its registration and keeps its host data. */
int AFX_Subnode_RegisterEx(const char *msn, const char *productCode, const char *version,
                           const char *affinity, int affinityVersion, int featureCount,
                           const char *const *features);
/* The same with count texts (2 to 18) after count: the affinity, the affinity version
 * as text, then the feature names. */
int AFX_Subnode_Register_nAff(const char *msn, const char *productCode, const char *version,
                              int count, ...);
/* The host data of a registered subnode. */
int AFX_SubnodeRegisterHost(const char *msn, const char *hostInformation,
                            const char *hostLocation, const char *hostAddress);
/* Sends what the calls above asked for; here they took effect already, so 0. */
int AFX_Subnode_SendRequest(void);
/* Ends the registration; a subnode that is not registered needs none: 0 too. */
int AFX_Subnode_Deregister(const char *msn);

/* ---- take actions
 * The code page of the process locale as the national-language library numbers it (1208
 * UTF-8 when the locale names none), and its language id. */
int AFX_GetDefaultCodePage(void);
int AFX_GetDefaultLanguage(void);
/* The code page that system commands take for a default code page and language: here the
 * same code page. */
int AFX_CheckSystemCommandCodepage(int codepage, int language);
/* Names the agent's table of take-action results: while agfctl's action verb runs a
 * command, the rows of that table that the command's thread sends are its output, printed
 * as the text of outputColumn of each row whose instanceColumn is not empty.  A second call
 * replaces the first; a null table forgets it. */
int AFX_SetActionStatusTable(const char *application, const char *table, const char *instanceColumn,
                             const char *outputColumn);

/* What the agent set, for inspection (agfctl status, tests). */
const char *AFX_GetNodeType(void);
int AFX_GetAffinityCount(void);
/* The index-th affinity, or NULL outside 0..count-1. */
const char *AFX_GetAffinity(int index);
int AFX_GetAffinityVersion(void);
/* The callback that a command of this name reaches (its own or "*"), or NULL. */
AFX_CommandCallback AFX_GetCommandCallback(const char *name);
/* The record of the agent's AFX_ set, register, subnode and shutdown calls, oldest first, as
 * texts like "AFX_SetAffinity(AFF_V1)"; it keeps the first 10000 calls. */
int AFX_GetCallCount(void);
const char *AFX_GetCall(int index);

#ifdef __cplusplus
}
#endif

#endif /* AGF_AFX_H */
