// Small helpers shared by the configuration tests.
#ifndef AGENT_BASE_TEST_CONFIG_TEST_HELPER_H
#define AGENT_BASE_TEST_CONFIG_TEST_HELPER_H

#include <map>
#include <optional>
#include <string>

class HashMap;

namespace testutil {

// Hands "NAME=value" to SVC1_PutEnv with a text that lives as long as the process.
void putEnv(const std::string &text);
std::string readFile(const std::string &path);
// The text ("<null>" for null), freed.
std::string freeText(char *text);

// A map's entries by name; a null value is nullopt.
using Props = std::map<std::string, std::optional<std::string>>;
Props contents(const HashMap *map);

// A temporary folder laid out like $BRENLOWHOME, made at the first call and removed at exit:
// an empty folder "config" and a key file "agent.key" that the crypto service can read.
const std::string &home();

// The process set up as the agent of the product (its two-letter code; the long code is K
// and those) and instance, whose repeatable section is DB, with the test home as
// $BRENLOWHOME and its key file as CRY_KEY_FILE.
void startAgentOf(const char *shortCode, const char *instance);
// Frees the repeatable sections startAgentOf added.
void clearRepeatableSections();

// clear encrypted with the key file CRY_KEY_FILE names; a failure fails the test.
std::string encrypt(const std::string &clear);
// A stored value decrypted, or "<failed>".
std::string decrypt(const std::string &stored);

} // namespace testutil

#endif
