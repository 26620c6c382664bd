// Settings of the deployment plug-ins.
#include "dp_settings.h"

#include "ywn.h"

namespace deploy {
namespace {

// Reads product-code settings from the environment and puts a default in place of one that is
// unset or blank. A list setting is then cut at its commas into a vector, and both the joined list
// and the Windows agent's code are taken from that vector, so they follow the same order.
std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string setting(const char *name, const char *dflt) {
    const char *value = SVC1_GetEnv(name, nullptr);
    std::string v = value ? trimmed(value) : std::string();
    return v.empty() ? std::string(dflt) : v;
}

std::vector<std::string> splitCodes(const std::string &list) {
    std::vector<std::string> codes;
    size_t pos = 0;
    // The test is <= so that the text after a final comma is visited too: for "WA," pos becomes 3,
    // the size, the piece is empty and dropped, and pos 4 ends the loop.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string code = trimmed(list.substr(pos, comma - pos));
        if (!code.empty()) codes.push_back(code);
        pos = comma + 1;
    }
    return codes;
}

} // namespace

std::vector<std::string> osAgentProducts() {
    std::vector<std::string> codes = splitCodes(setting("DPLY_OS_AGENT_PRODUCTS", kDefaultOsAgentProducts));
    return codes.empty() ? splitCodes(kDefaultOsAgentProducts) : codes; // "," alone: the default
}

std::string osAgentProductList() {
    std::string list;
    for (const std::string &code : osAgentProducts()) {
        if (!list.empty()) list += ',';
        list += code;
    }
    return list;
}

// front() needs a non-empty vector; osAgentProducts ensures one by falling back to the default
// codes.
std::string windowsAgentProduct() { return osAgentProducts().front(); }

std::string frameworkProduct() { return setting("DPLY_FRAMEWORK_PRODUCT", kDefaultFrameworkProduct); }

std::string hubServerProduct() { return setting("DPLY_HUB_PRODUCT", kDefaultHubProduct); }

} // namespace deploy
