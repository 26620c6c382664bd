/*
 * The connection command assignprobelink: its file-level state, carried from one call of a
 * command to the next, and the translation of its connection properties into the agent's
 * configuration keys (section PXJACONN) with the single-node PROBELINKSET request.
 *
 * Return codes: 0 done (also when the user declines), 1 a command-line error, 2 no hub login,
 * 4 the hub could not be reached for a group step, 6 a check failed (hub or OS agent too old,
 * a group name too long, a property or environment setting malformed, a node look-up), 7 the
 * hub refused or met an exception, 8 a request failed or an answer could not be read (or a
 * secret could not be encrypted), 9 unknown node, group or a stopped OS agent.
 */
#ifndef ASSIGNPROBELINK_H
#define ASSIGNPROBELINK_H

#include "dp_plugin.h"
#include "pxj_array.h"
#include "pxj_string.h"

#include <string>
#include <vector>

/* The entry (the plug-in's one export). */
extern "C" int assignprobelink(int argc, char **argv, char **request, char *response, int responseStatus, int *responseGiven,
                  char *processed, char *sendRequest, subcmd_soap_request_params *params);

namespace apl {

inline constexpr const char kCatalogue[] = "ycxassignprobelinkErr.xml";
inline constexpr int kConnectionRequestSent = 17;

struct State {
    bool nodeGiven = false, propertyGiven = false, deployGroupGiven = false, environmentGiven = false,
         bundleGroupGiven = false, singleExecution = false, bulkExecution = false, noExecute = false,
         typeGiven = false, allAgents = false, windowsNode = false;
    int forceFlag = 0;
    std::string deployGroup, bundleGroup, deployGroupID, bundleGroupID, transID;
    std::string osAgentVersion, osAgentReserved, thrunode, thrunodeVersion, thrunodeReserved, hubVersion;
    std::vector<char *> properties, environment; // pointers into argv
    // The server address state of the SERVER properties.
    PXJ::String url, hostProtocol, hostName, hostPort;
};

inline std::string upperAscii(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}
inline std::string lowerAscii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

State &state();
/* Every part of the state back to its start (the record is the caller's). */
void resetState();

/* The 30 user keys and their two translations, the protocol tables. */
extern const char *const validQVXProperties[30];
extern const char *const rspQVXWProperties[30];
extern const char *const rspQVXUProperties[30];
extern const char *const serverProtocols[4];
extern const char *const serverWProperties[4];
extern const char *const bServerWProperties[4];

/* 0 with the key's translation for the node's platform (case of the key ignored), else 1. */
int validateKey(const PXJ::String &key, PXJ::String &translated, const PXJ::String &value);
/* Splits protocol://host:port into the state's hostProtocol, hostName, hostPort. */
void parseURL(const PXJ::String &address);

/* One configuration entry of the translation. */
struct Entry {
    std::string section, key, value;
};
/* Encrypts in place the value of every secret setting (a password, a passphrase, a key, a
 * community: isSecretEntry of its name), as the other deployment commands keep them in their
 * streams.  0, or 8 when an encryption fails. */
int encryptSecretSettings(PXJ::Array<PXJ::String> &keys, PXJ::Array<PXJ::String> &values);
/* Translates the state's property list: 0 with the entries, or 6 (8 when KEY cannot be
 * encrypted) with the message spec in spec. */
int translateProperties(std::vector<Entry> &entries, std::string &spec);
/* Translates the properties, renders them and the environment settings, and writes the
 * connection request into *request ('Y' in *sendRequest): 0, or 6 / 8 with a message spec. */
int setupStandardAgentConfigQuery(char **request, char *sendRequest);

} // namespace apl

#endif
