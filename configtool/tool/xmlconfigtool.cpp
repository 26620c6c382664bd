// xmlconfigtool: configures one agent instance (console or silent run), writes the
// configuration stream of an instance (-g), prints a catalogue text (-x) or encrypts a
// password into a file (-P/-F, or -F with the password in XC_PASSWORD).  The exit code
// tells the installation script the outcome; the README lists them.
#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_console.h"
#include "xc_invoker.h"
#include "xc_message.h"
#include "xc_options.h"
#include "xc_run.h"
#include "xc_stream.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

using PXJ::String;

namespace {

// The trace goes to a file, never into the dialogue on the terminal: unless YWN_TRC1 names a
// file ("> path") or YWN_TRC1_LOG gives one, to $BRENLOWHOME/logs/xmlconfigtool.log (the
// folder made when missing).  Without BRENLOWHOME the trace stays where YWN_TRC1 sends it.
void traceToFile() {
    const char *spec = getenv("YWN_TRC1");
    const char *log = getenv("YWN_TRC1_LOG");
    const char *home = getenv("BRENLOWHOME");
    // An empty YWN_TRC1_LOG or BRENLOWHOME counts as unset. Each of these conditions leaves the
    // trace setting untouched.
    if ((spec && strchr(spec, '>')) || (log && *log) || !home || !*home) return;
    const std::string logs = std::string(home) + "/logs";
    // The result is ignored because a folder left by an earlier run also makes mkdir fail. Only
    // the last level is made, so the folder BRENLOWHOME names must already exist.
    mkdir(logs.c_str(), 0755);
    // With BRENLOWHOME=/opt/a and YWN_TRC1 unset this gives "ERROR >
    // /opt/a/logs/xmlconfigtool.log". A YWN_TRC1 without ">" keeps its own text in front in place
    // of ERROR.
    const std::string to = std::string(spec && *spec ? spec : "ERROR") + " > " + logs + "/xmlconfigtool.log";
    TRC1_Set(to.c_str());
}

// The catalogue's text on standard output; what to do on standard error.
[[noreturn]] void failPlain(int code, const char *text) {
    fputs(text, stdout);
    // Flushed before the hint is written, so that the two texts keep their order when both streams
    // end in the same terminal or file.
    fflush(stdout);
    fputs("xmlconfigtool: the command line is incomplete; xmlconfigtool -h shows the usage\n", stderr);
    exit(code);
}

// What to do after the option scan refused the command line with code.
const char *scanHint(int code) {
    switch (code) {
    case 104: return "give the product code with -p as two characters, as -p 07";
    case 117: return "give the platform code with -a as 4 to 6 characters, as -a lx8266";
    case 103: return "give the path of the description with -c";
    default: return "xmlconfigtool -h shows the usage";
    }
}

// Returns 112 when the encryption fails, and then the file is not touched. Otherwise the result of
// the write is passed on as the exit code.
int pwdEncryption(const String &password, const String &path) {
    TRC1_FUNCTION();
    String cipher;
    if (XcUtil::encryptPassword(password, cipher) != 0) return 112;
    int rc = XcUtil::writeToFile(path, cipher);
    if (rc == 0) TRC1(TRC1_DETAIL, "The encrypted password is stored in %s", path.c_str());
    return rc;
}

// Both ways out delete the Message and ConsoleInput singletons, so neither outlives the call. A
// failure thrown as a String becomes 118; anything else travels up to the handler in main.
int printNLSString(const std::string &key) {
    TRC1_FUNCTION();
    try {
        Message *m = Message::initBatchResourceBundle();
        ConsoleInput::getInstance()->printString(m->getString(String(key.c_str())));
    } catch (const String &) {
        TRC1(TRC1_ERROR, "failed to load resource bundle sh.properties");
        Message::deleteInstance();
        ConsoleInput::deleteInstance();
        return 118;
    }
    Message::deleteInstance();
    ConsoleInput::deleteInstance();
    return 0;
}

// Tells the caller two things: built says whether the description could be read, and the return
// value is the stream's result, which counts only when built is true. The 0 returned with built
// false is therefore no success.
int streamMode(const XcOptions &o, bool &built) {
    TRC1_FUNCTION();
    static ExtendedAgent agent;
    PXJ::AgentConfig config;
    try {
        Message::getInstance();
        Message::init(String(o.productCode.c_str()));
    } catch (const String &) {
        // A catalogue that cannot be loaded does not stop the stream: the singleton is dropped and
        // the work goes on without it.
        Message::deleteInstance();
    }
    const String instance(o.instance.c_str());
    built = buildXCXmlData(String(o.configPath.c_str()), &agent, true) == 0;
    if (!built) return 0;
    const char *rsp = o.rspFile ? o.rspFile->c_str() : "";
    // The xainvoker read is tried first and needs the agent just built from the description. Any
    // result but 0 falls back to getConfigString with the same arguments.
    if (runXainvoker(o.productCode.c_str(), o.version.c_str(), instance, o.configPath.c_str(), o.platform.c_str(),
                     &agent, XainvokerDriver::kRead, &config) == 0)
        return getConfigStringByXa(o.productCode.c_str(), o.version.c_str(), instance, rsp, o.configPath.c_str());
    return getConfigString(o.productCode.c_str(), o.version.c_str(), instance, rsp, o.configPath.c_str());
}

int run(int argc, char **argv) {
    // argc counts the program name too, so 5 to 15 here are the 4 to 14 arguments named in the
    // message. A lone -h or --help gets the usage without the complaint, but still ends with 101.
    if (argc < 5 || argc > 15) {
        const bool help = argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
        if (!help)
            fprintf(stderr, "xmlconfigtool: %d arguments given, 4 to 14 are needed; see the usage below\n", argc - 1);
        fputs(xcUsage().c_str(), stderr);
        return 101;
    }
    XcOptions o;
    std::string message;
    if (int code = xcScanOptions(argc, argv, o, message)) {
        fputs(message.c_str(), stdout);
        fflush(stdout);
        fprintf(stderr, "xmlconfigtool: %s\n", scanHint(code));
        return code;
    }
    // The environment is asked only when a password file was named without a password, so a
    // password on the command line wins over XC_PASSWORD.
    if (o.password.empty() && !o.passwordFile.empty()) {
        if (const char *env = getenv("XC_PASSWORD")) o.password = env;
    }
    if (!o.password.empty() && !o.passwordFile.empty())
        return pwdEncryption(String(o.password.c_str()), String(o.passwordFile.c_str()));
    // The order of the modes decides when several options are given: encryption comes first, then
    // the stream, the catalogue text, the silent run and last the console run.
    if (o.stream) {
        if (o.productCode.size() != 2) failPlain(101, "Get config stream requires the parameter -p \n");
        bool built = false;
        int rc = streamMode(o, built);
        if (built && rc == 103)
            fprintf(stderr,
                    "xmlconfigtool: the instance %s of product %s has no stored configuration beside the description "
                    "%s (-c); configure it first (a silent or console run)\n",
                    o.instance.c_str(), o.productCode.c_str(), o.configPath.c_str());
        // When the description could not be built, control goes on to the checks below instead of
        // returning.
        if (built) return rc;
    }
    if (o.nlsKey) return printNLSString(*o.nlsKey);
    if (o.productCode.size() != 2) failPlain(101, "XML Config Tool requires the parameter -p \n");
    if (o.configPath.empty()) failPlain(101, "XML Config Tool requires the parameter -c \n");
    const String instance(o.instance.c_str());
    const char *env = o.envFile ? o.envFile->c_str() : nullptr;
    if (o.rspFile) {
        if (o.rspFile->empty()) failPlain(101, "The parameter -s <SILENT_RESPONSE_FILE> can not be null.\n");
        return runSilent(o.productCode.c_str(), o.version.c_str(), instance, o.rspFile->c_str(), o.configPath.c_str(),
                         env, o.platform.c_str(), o.external);
    }
    // Checked only here because the silent run has already returned above, so a missing platform
    // code is refused for the console run alone.
    if (o.platform.size() < 4 || o.platform.size() > 6)
        failPlain(101, "XML Config Tool requires the parameter -a \n");
    return runConsole(o.productCode.c_str(), o.version.c_str(), instance, o.configPath.c_str(), o.platform.c_str(),
                      env);
}

} // namespace

int main(int argc, char **argv) {
    SVC1_Main(&argc, argv, "xmlconfigtool");
    traceToFile();
    TRC1_FUNCTION();
    try {
        // run returns its code rather than exiting, except through failPlain, so the flush below
        // happens before the code reaches the script.
        int rc = run(argc, argv);
        fflush(stdout);
        return rc;
    } catch (...) {
        TRC1(TRC1_ERROR, "xmlconfigtool ended on an unexpected failure");
        return 101;
    }
}
