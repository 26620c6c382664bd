/*
 * actionCallback: the framework hands every take-action command to it (registered under the
 * command name "*"), on a thread of the framework's.  It writes the command's audit record,
 * converts it from UTF-8 to the code page of system commands, finds its target and owner,
 * then handles SHUTDOWN itself (the agent stops 5 seconds after the reply), hands ADDCONFIG
 * and REMOVECONFIG to the configuration actions and gives every other command to the task
 * library.  The reply carries the result's code and message; the result goes out as
 * Take_Action_Status events before the command is finished.
 *
 * The values of configuration items never reach the trace or the audit record.
 */
#ifndef AGENT_ACTIONS_ACTIONCALLBACK_H
#define AGENT_ACTIONS_ACTIONCALLBACK_H

class ZvafxAutomationCapsule;
class zvafx;

// Always 0.
int actionCallback(ZvafxAutomationCapsule *capsule);

// The command's target managed-system name (a new malloc'd text in *name, at most 32
// characters) and whether it is a managed subnode.
bool determineName(zvafx *request, int row, char **name);

// The command in the code page of system commands (a new malloc'd text), or null when it is
// to be used as it is (the conversion failed).
char *ConvertCommandToLocal(const char *command);
// The same for a given target code page.  Bytes 0xBA and 0xBB become "[" and "]" only for a
// single-byte, ASCII-based target (never for UTF-8, multi-byte or EBCDIC pages, where those
// bytes are letters or parts of letters).
char *convertCommandToCodepage(const char *command, int codepage);

// Whether the agent manages a subnode of this managed-system name.  The subnode manager
// installs the check (it takes its own lock); without one no target is a subnode.
using ManagedSubnodeCheck = bool (*)(const char *managedSystemName);
void setManagedSubnodeCheck(ManagedSubnodeCheck check);

// Splits "PRODUCT:KEY:TYPE" (the key runs from the first to the last colon): false when the
// name has fewer than two colons.
bool splitSubnodeName(const char *name, char *product, char *key, char *type, int size);

// Body of the shutdown command's thread: waits 5 seconds, then stops the agent.
void *shutdownThread(void *unused);

#endif
