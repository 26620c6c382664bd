// Small helpers shared by the configuration tests.
#ifndef AGENT_BASE_TEST_CONFIG_TEST_HELPER_H
#define AGENT_BASE_TEST_CONFIG_TEST_HELPER_H

#include <string>

namespace testutil {

// Hands "NAME=value" to SVC1_PutEnv with a text that lives as long as the process.
void putEnv(const std::string &text);
std::string readFile(const std::string &path);
// The text ("<null>" for null), freed.
std::string freeText(char *text);

} // namespace testutil

#endif
