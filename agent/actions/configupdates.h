/*
 * The configuration take actions: ADDCONFIG [TYPE:ID] [NAME=value]... adds a section of the
 * instance configuration with its properties, REMOVECONFIG [TYPE:ID] removes one.  Arguments
 * are bracketed (brackets nest inside an argument); text between them is ignored.
 */
#ifndef AGENT_ACTIONS_CONFIGUPDATES_H
#define AGENT_ACTIONS_CONFIGUPDATES_H

#include <string>
#include <vector>

class ConfigOpStatus;

extern const char ADD_CONFIG_TASK_NAME[];    // "ADDCONFIG"
extern const char REMOVE_CONFIG_TASK_NAME[]; // "REMOVECONFIG"

// The command begins with name (case respected), followed by its end, a blank or "[".
bool commandNameIs(const char *command, const char *name);
// True for an ADDCONFIG or REMOVECONFIG command.
bool isConfigCommand(const char *command);

// Runs a configuration command: a new status (the caller deletes it), or null when the
// command is neither ADDCONFIG nor REMOVECONFIG.
ConfigOpStatus *handleConfigUpdates(const char *command);

// The bracketed arguments of a configuration command (the text after its name).
struct ConfigCommandArguments {
    int count = 0; // arguments opened outside brackets
    std::string sectionName;
    bool hasSectionId = false;
    std::string sectionId;
    std::vector<std::string> items; // every further argument, trimmed
};
ConfigCommandArguments parseConfigArguments(const char *textAfterName);

// The command as traces and audit records may show it: for a configuration command every
// property item keeps its name and loses its value ("[NAME=****]"); any other command as it
// is.
std::string maskConfigCommand(const char *command);

#endif // AGENT_ACTIONS_CONFIGUPDATES_H
