/*
 * Settings of the deployment plug-ins, read from the environment at each use; unset or
 * blank, a setting takes its default.
 *
 *   DPLY_OS_AGENT_PRODUCTS  the product codes of the operating-system agents, separated by
 *                           ",", the Windows agent's first: "WA,LA,UA"
 *   DPLY_FRAMEWORK_PRODUCT  the product code of the agent framework: "FW"
 *   DPLY_HUB_PRODUCT        the product code of the hub and remote monitoring servers: "HS"
 * Values are taken trimmed; pieces of the list are trimmed and empty ones dropped.
 */
#ifndef DP_SETTINGS_H
#define DP_SETTINGS_H

#include <string>
#include <vector>

namespace deploy {

inline constexpr const char kDefaultOsAgentProducts[] = "WA,LA,UA";
inline constexpr const char kDefaultFrameworkProduct[] = "FW";
inline constexpr const char kDefaultHubProduct[] = "HS";

/* The OS-agent product list as the commands pass it: codes joined by ",". */
std::string osAgentProductList();
/* Its codes in order. */
std::vector<std::string> osAgentProducts();
/* The Windows agent's code: the list's first. */
std::string windowsAgentProduct();
std::string frameworkProduct();
std::string hubServerProduct();

} // namespace deploy

#endif
