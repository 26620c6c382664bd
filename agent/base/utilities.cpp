#include "utilities.h"

#include "ywn.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

void *Utilities::loadLibrary(const char *path) {
    TRC1_SCOPE();
    if (!path || !*path) {
        TRC1(TRC1_ERROR, "No library name given");
        return nullptr;
    }
    std::string name(path);
    if (name.find('/') == std::string::npos) {
        // The agent's own libraries live in AGENT_LIB_DIR.  When the file is there, its load
        // error (a missing dependency, say) is the one to report, so there is no fallback.
        const char *dir = SVC1_GetEnv("AGENT_LIB_DIR", nullptr);
        if (dir && *dir) {
            std::string inDir = std::string(dir) + "/" + name;
            struct stat st;
            if (stat(inDir.c_str(), &st) == 0) name = inDir;
        }
    }
    void *handle = dlopen(name.c_str(), RTLD_NOW);
    TRC1(TRC1_DETAIL, "dlopen of %s gave %p", name.c_str(), handle);
    return handle;
}

const char *Utilities::getLoadMsg() {
    const char *msg = dlerror();
    return msg ? msg : "";
}

void *Utilities::getLibSymbol(void *handle, const char *symbol) {
    if (!handle || !symbol) return nullptr;
    return dlsym(handle, symbol);
}
