// Utilities: stateless operations shared by the agent core and the data providers.
#ifndef AGENT_BASE_UTILITIES_H
#define AGENT_BASE_UTILITIES_H

class Utilities {
public:
    Utilities() = delete;

    // Opens a shared library with every symbol bound at once (dlopen RTLD_NOW); null on
    // failure, with the reason in getLoadMsg().  A name without "/" is looked for first in
    // the folder named by AGENT_LIB_DIR, when that variable is set, and otherwise by the
    // loader's own search (LD_LIBRARY_PATH, the run path, the system folders).
    static void *loadLibrary(const char *path);
    // The text of the last dynamic-loading error of this thread, "" when there was none.
    static const char *getLoadMsg();
    // The address of the symbol in the library, or null.
    static void *getLibSymbol(void *handle, const char *symbol);
};

#endif // AGENT_BASE_UTILITIES_H
