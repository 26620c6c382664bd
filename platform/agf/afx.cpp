// The C interface of the framework: each call forwards to the process's Framework.
#include "afx.h"

#include "agf_framework.h"

using agf::Framework;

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

const char *AFX_GetProductName(void) { return Framework::instance().productName(); }
const char *AFX_GetOriginnode(void) { return Framework::instance().originNode(); }
const char *AFX_GetNodeType(void) { return Framework::instance().nodeType(); }
int AFX_GetAffinityCount(void) { return Framework::instance().affinityCount(); }
const char *AFX_GetAffinity(int index) { return Framework::instance().affinity(index); }
int AFX_GetAffinityVersion(void) { return Framework::instance().affinityVersion(); }
AFX_CommandCallback AFX_GetCommandCallback(const char *name) {
    return Framework::instance().commandCallback(name);
}
int AFX_GetCallCount(void) { return Framework::instance().callCount(); }
const char *AFX_GetCall(int index) { return Framework::instance().call(index); }

} // extern "C"
