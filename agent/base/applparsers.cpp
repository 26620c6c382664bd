/*
 * Turns three elements of the agent description into global start-up state. Each constructor
 * registers its object under a tag, and the work is done in startElement. The appl handler copies
 * the identity attributes into global strings, hands them to agentInfo, then creates configMap and
 * loads the configuration. The env_variable handler calls requireApplication before it loads a
 * variable, and the repeatable_section handler collects section names.
 */
#include "applparsers.h"

#include "configfile.h"
#include "configmap.h"
#include "fatal.h"
#include "startup.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>

namespace {

// A missing map and a missing attribute both give an empty text, so callers can copy or measure
// the result without a null test.
const char *attribute(HashMap *attributes, const char *name) {
    const char *value = attributes ? static_cast<const char *>(attributes->get(name)) : nullptr;
    return value ? value : "";
}

} // namespace

// Constructed with the start-up state; each registers its element before main.
ApplicationXMLConfigParser applicationXMLConfigParser;
AgentEnvironmentXMLConfigParser agentEnvironmentXMLConfigParser;
RuntimeConfigXMLConfigParser runtimeConfigXMLConfigParser;

ApplicationXMLConfigParser::ApplicationXMLConfigParser() { registerXMLConfigParser("appl", this); }

void ApplicationXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    // Only the element itself: a tag nested inside "appl" must not blank the identity and
    // build a second configuration map.
    if (strcmp(name, "appl") != 0) return;
    // A set configMap marks that an appl element was already taken; going on would overwrite the
    // identity and replace the map.
    if (configMap) {
        TRC1(TRC1_ERROR, "Ignoring a second appl element");
        return;
    }
    const char *appName = attribute(attributes, "name");
    applicationName.copy(appName);
    size_t n = strlen(appName);
    // The codes are cut by position: "abcde" gives short "bc" and long "abc", "ab" gives "b" and
    // "ab", and "a" gives an empty short code. strncpy adds no NUL at these counts, so the zeroing
    // is what ends the texts.
    memset(shortProductCode, 0, sizeof shortProductCode);
    memset(longProductCode, 0, sizeof longProductCode);
    if (n >= 2) strncpy(shortProductCode, appName + 1, n >= 3 ? 2 : 1);
    strncpy(longProductCode, appName, n >= 3 ? 3 : n);

    nodeType.copy(attribute(attributes, "nodeType"));
    hostName.copy(attribute(attributes, "hostName"));
    hostType.copy(attribute(attributes, "hostType"));
    affinity.copy(attribute(attributes, "affinity"));
    agentVersion.copy(attribute(attributes, "agentVersion"));
    version.copy(attribute(attributes, "version"));
    serviceName.copy(attribute(attributes, "service"));
    internalAgentVersion.copy(attribute(attributes, "internalAgentVersion"));

    if (!instanceName.empty()) {
        // SVC1_SetEnv keeps every text it made reachable, also once a later description
        // replaced it (another thread may still read the value SVC1_GetEnv gave it); the same
        // name again takes no new text.
        const char *current = SVC1_GetEnv("ZVAFX_SUBSYSTEM_ID", nullptr);
        if (!current || strcmp(current, instanceName.c_str()) != 0) {
            static const char kName[] = "ZVAFX_SUBSYSTEM_ID";
            SVC1_SetEnv(kName, static_cast<int>(sizeof kName - 1), instanceName.c_str(),
                        static_cast<int>(strlen(instanceName.c_str())));
        }
    }
    agentInfo.applicationName = applicationName.c_str();
    agentInfo.nodeType = nodeType.c_str();
    agentInfo.affinity = affinity.c_str();
    agentInfo.agentVersion = agentVersion.c_str();
    agentInfo.version = version.c_str();
    // The suffix goes on before agentInfo gets the name: service "svc" with instance "one" becomes
    // "svc_one".
    if (!instanceName.empty()) {
        serviceName.append("_");
        serviceName.append(instanceName.c_str());
        TRC1(TRC1_DETAIL, "Returning service name = %s\n", serviceName.c_str());
    }
    agentInfo.serviceName = serviceName.c_str();
    agentInfo.instanceName = instanceName.c_str();

    // Comes last, so that loadAgentConfig runs with the identity filled in and the map in place.
    configMap = new ConfigMapAgent();
    loadAgentConfig();
}

AgentEnvironmentXMLConfigParser::AgentEnvironmentXMLConfigParser() {
    registerXMLConfigParser("env_variable", this);
}

void AgentEnvironmentXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    if (strcmp(name, "env_variable") != 0) return;
    requireApplication(name);
    const char *variable = attributes ? static_cast<const char *>(attributes->get("name")) : nullptr;
    // An element without a name attribute is skipped silently, but only after the
    // requireApplication check.
    if (variable) loadAgentEnvironmentVariable(variable);
}

void AgentEnvironmentXMLConfigParser::endElement(const char *) {}

RuntimeConfigXMLConfigParser::RuntimeConfigXMLConfigParser() {
    registerXMLConfigParser("repeatable_section", this);
}

void RuntimeConfigXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, "repeatable_section") != 0) return;
    const char *section = attributes ? static_cast<const char *>(attributes->get("name")) : nullptr;
    if (!section) return;
    TRC1(TRC1_DETAIL, "Found repeatable section %s", section);
    // The list gets its own copy, which does not depend on how long the attribute map lives.
    repeatableSections.add(strdup(section));
}

void RuntimeConfigXMLConfigParser::endElement(const char *) {}
