/*
 * The invoker program driver: finds the description's invoker plug-in for the platform,
 * builds its argument vector, runs it with the product's environment and exchanges the
 * configuration with it as a configuration stream (read mode 1: the program prints it;
 * write mode 2: the program reads it on its standard input).
 *
 * - The program is started directly: the program path, each parameter and the managed
 *   system name (the msn program's output without its line end) are separate arguments;
 *   the command-line text is kept for traces only.
 * - The child's environment is the four entries LIBPATH, LD_LIBRARY_PATH, SHLIB_PATH and
 *   ZKRRTE_DIR, each built as NAME=value from the last line that sets it in the product's
 *   configuration file; without all four the program inherits the tool's environment.
 * - In write mode a configuration that cannot be rendered starts nothing and reports false,
 *   so the caller stores it itself.
 * - The stream read from the program is saved owner-only as <config dir><pc>_<inst>.tmp.
 */
#ifndef XC_INVOKER_H
#define XC_INVOKER_H

#include "pxj_array.h"
#include "pxj_config.h"
#include "pxj_string.h"
#include "xc_console.h"
#include "xc_message.h"
#include "xc_model.h"

/* The platform rule of the plug-ins: no list, no platform code or an empty list match;
 * else an entry "windows" matches codes beginning with "wi", "unix" every other code, any
 * other entry the code equal to it, all ignoring case. */
bool xcPluginSuitsPlatform(const Plugin &plugin, const char *platform);

class XainvokerDriver {
public:
    XainvokerDriver(ExtendedAgent *agent, const PXJ::String &instanceName, const char *productCode,
                    const char *platform, int mode);
    ~XainvokerDriver();
    XainvokerDriver(const XainvokerDriver &) = delete;
    XainvokerDriver &operator=(const XainvokerDriver &) = delete;

    bool run(PXJ::AgentConfig *config);
    void parseProg(const Plugin &plugin);
    bool checkArch(const Plugin &plugin) const { return xcPluginSuitsPlatform(plugin, platform); }
    bool invokeXainvoker(PXJ::AgentConfig *config);
    /* Runs argv (argv[0] the program) with input on its standard input; out and err, when
     * given, receive its outputs, else they go to the tool's own.  With a product code the
     * product's environment is passed.  true when the program could be run. */
    bool runCommand(const PXJ::Array<PXJ::String> &argv, const PXJ::String &input, int *exitCode,
                    PXJ::String *out, PXJ::String *err, const char *productCode);

    PXJ::String getXainvokerProg() const { return xainvokerProg; }
    void setXainvokerProg(const PXJ::String &s) { xainvokerProg = s; }
    const PXJ::Array<PXJ::String> &getXainvokerArgs() const { return xainvokerArgs; }
    bool getFoundXainvoker() const { return foundXainvoker; }
    void setFoundXainvoker(bool b) { foundXainvoker = b; }
    const Plugin &getXainvokerPlugin() const { return xainvokerPlugin; }
    void setXainvokerPlugin(const Plugin &p) { xainvokerPlugin = p; }
    PXJ::String getBrenlowHome() const { return brenlowHome; }
    void setBrenlowHome(const PXJ::String &s) { brenlowHome = s; }

    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;

private:
    int mode;
    const char *productCode;
    const char *platform;
    ExtendedAgent *agent;
    PXJ::String instanceName;
    Message *message;
    ConsoleInput *input;
    PXJ::String xainvokerProg;
    PXJ::Array<PXJ::String> xainvokerArgs;
    bool foundXainvoker = false;
    Plugin xainvokerPlugin;
    PXJ::String brenlowHome;
};

#endif
