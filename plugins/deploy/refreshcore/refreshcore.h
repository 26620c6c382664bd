/*
 * The agent framework update command refreshcore: its file-level state, carried from one call
 * of a command to the next, and the reading of its -v version forms.
 *
 * Return codes: 0 done (also when the user declines), 1 a command-line error, 2 no hub login,
 * 4 the hub could not be reached for a group step, 6 a group name too long or the node
 * offline, 7 the hub refused or met an exception (also: no free bundle group id after 100
 * tries), 8 a request failed or an answer could not be read, or the node's host name was not
 * found, 9 group or node not found, OS agent not running, no bundle in the depot.
 */
#ifndef REFRESHCORE_H
#define REFRESHCORE_H

#include "dp_plugin.h"
#include "dp_parse.h"

#include <string>

/* The entry (the plug-in's one export). */
extern "C" int refreshcore(int argc, char **argv, char **request, char *response, int responseStatus, int *responseGiven,
                  char *processed, char *sendRequest, subcmd_soap_request_params *params);

namespace rfc {

inline constexpr const char kCatalogue[] = "ycxrefreshcoreErr.xml";
/* The free-id search of a new bundle group gives up after this many ids. */
inline constexpr int kMaxIdChecks = 100;

struct State {
    bool nodeGiven = false, versionGiven = false, deployGroupGiven = false, noExecute = false,
         singleExecution = false, bulkExecution = false;
    int forceFlag = 0, doFrameworkUpdate = 0;
    char requestedVersion[13] = {};
    std::string deployGroup, deployGroupID, bundleGroupID, transID, parentgroupID, groupID;
    int idChecks = 0;
};

State &state();
void resetState();

using ::normalizeVersion;

} // namespace rfc

#endif
