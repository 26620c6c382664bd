// The C interface of the framework: each call forwards to the process's Framework.
#include "afx.h"

#include "agf_framework.h"
#include "agf_verbs.h"
#include "loc2.h"

#include <mutex>

using agf::Framework;

namespace agf {

namespace {

std::mutex &actionTableMutex() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared slot, so callers hold actionTableMutex() for as long as they
// use it. The function-local static is built on first use, which C++ makes safe between threads.
std::optional<ActionStatusTable> &actionTable() {
    static std::optional<ActionStatusTable> t;
    return t;
}

} // namespace

// Returns a copy made under the lock, so a later AFX_SetActionStatusTable call cannot replace or
// reset the optional the caller is reading. It is empty when no table is set.
std::optional<ActionStatusTable> actionStatusTable() {
    std::lock_guard<std::mutex> g(actionTableMutex());
    return actionTable();
}

} // namespace agf

extern "C" {

int agfmain(int, char **) { return Framework::instance().run(); }

int AFX_SetVersionUsingProduct(const char *nodeType, char *buf, int size) {
    return Framework::instance().setVersionUsingProduct(nodeType, buf, size);
}
int AFX_SetNodeType(const char *nodeType) { return Framework::instance().setNodeType(nodeType); }
int AFX_SetAffinity(const char *affinity) { return Framework::instance().setAffinity(affinity); }
int AFX_SetAffinityVersion(int version) {
    return Framework::instance().setAffinityVersion(version);
}
int AFX_RegisterAgentLoader(AFX_AgentLoader loader) {
    return Framework::instance().registerAgentLoader(loader);
}
int AFX_RegisterCommandCallback(const char *name, AFX_CommandCallback callback) {
    return Framework::instance().registerCommandCallback(name, callback);
}
int AFX_Shutdown(int code) { return Framework::instance().shutdown(code); }
int AFX_QueryShutdown(void) { return Framework::instance().shutdownBegun() ? 1 : 0; }
int AFX_RegisterStopCallback(AFX_StopCallback callback) {
    return Framework::instance().registerStopCallback(callback);
}

const char *AFX_GetProductName(void) { return Framework::instance().productName(); }
const char *AFX_GetOriginnode(void) { return Framework::instance().originNode(); }
const char *AFX_GetNodeType(void) { return Framework::instance().nodeType(); }
int AFX_GetAffinityCount(void) { return Framework::instance().affinityCount(); }
const char *AFX_GetAffinity(int index) { return Framework::instance().affinity(index); }
int AFX_GetAffinityVersion(void) { return Framework::instance().affinityVersion(); }
AFX_CommandCallback AFX_GetCommandCallback(const char *name) {
    return Framework::instance().commandCallback(name);
}
// Falls back to 1208 in three cases: the lookup reports an error, it yields no locale, or the
// locale's code page is zero or negative.
int AFX_GetDefaultCodePage(void) {
    int status = 0;
    LOC2_Locale *locale = LOC2_GetLocale(0, 0, 0, &status);
    return status == LOC2_OK && locale && locale->codepage > 0 ? locale->codepage : 1208;
}

// Returns 0 when the locale lookup fails; otherwise the language id is passed on unchecked, unlike
// the code page above.
int AFX_GetDefaultLanguage(void) {
    int status = 0;
    LOC2_Locale *locale = LOC2_GetLocale(0, 0, 0, &status);
    return status == LOC2_OK && locale ? locale->languageId : 0;
}

// The language has no influence: 1208 comes back as 1208 whatever the second argument.
int AFX_CheckSystemCommandCodepage(int codepage, int) { return codepage; }

int AFX_SetActionStatusTable(const char *application, const char *table, const char *instanceColumn,
                             const char *outputColumn) {
    std::lock_guard<std::mutex> g(agf::actionTableMutex());
    // Tested before the other arguments, so a null table clears the setting even when the rest are
    // null too.
    if (!table) {
        agf::actionTable().reset();
        return AFX_OK;
    }
    // A refused call returns before the assignment, so the table set earlier stays in force.
    if (!application || !instanceColumn || !outputColumn) return AFX_BAD_ARGUMENT;
    // All four values change in one assignment under the lock, so a reader never gets the table of
    // one call with the columns of another.
    agf::actionTable() = agf::ActionStatusTable{application, table, instanceColumn, outputColumn};
    return AFX_OK;
}

int AFX_GetCallCount(void) { return Framework::instance().callCount(); }
const char *AFX_GetCall(int index) { return Framework::instance().call(index); }

} // extern "C"
