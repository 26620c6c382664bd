// xmlconfigtool: configures one agent instance (console or silent run), writes the
// configuration stream of an instance (-g), prints a catalogue text (-x) or encrypts a
// password into a file (-P/-F, or -F with the password in XC_PASSWORD).  The exit code
// tells the installation script the outcome; the README lists them.
#include "pxj_config.h"
#include "xc_builder.h"
#include "xc_console.h"
#include "xc_invoker.h"
#include "xc_message.h"
#include "xc_run.h"
#include "xc_stream.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using PXJ::String;

namespace {

struct Options {
    std::string productCode, configPath, version, instance, platform, password, passwordFile;
    std::optional<std::string> envFile, rspFile, nlsKey;
    bool stream = false, external = false;
};

void usageLine(const char *option, const char *placeholder, const char *comment) {
    printf("%s   %-26s#%s\n", option, placeholder, comment);
}

void usage() {
    printf("Usage (silent config usage):\n");
    usageLine("-p", "<PC>", "product code.");
    usageLine("-c", "<CONFIG_PATH>", "config file path.");
    usageLine("-v", "<VRMF>", "The version of the product.");
    usageLine("-i", "<INSTANCE>", "Instance name.");
    usageLine("-a", "<ARCH_CODE>", "Platform code.");
    usageLine("-e", "<ENV_FILE>", "environment file path.");
    usageLine("-s", "<SILENT_RESPONSE_FILE>", "Silent response file.");
    usageLine("-r", "<no value>", "Optional, if it is not null will consider response file as provided externally.");
    usageLine("-g", "<no value>", "Optional, if it is not null will get exist QVX properties and output on console.");
    usageLine("-P", "<password field string>", "Password field that need encryption.");
    usageLine("-F", "<absolute file path>",
              "Absolute file path include file name that stores password after encryption.");
}

[[noreturn]] void fail(int code, const char *format, const char *value) {
    printf(format, value);
    fflush(stdout);
    exit(code);
}

[[noreturn]] void failPlain(int code, const char *text) {
    fputs(text, stdout);
    fflush(stdout);
    exit(code);
}

bool dashed(const char *arg) { return arg[0] == '-'; }

void scan(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc - 1; ++i) {
        char *arg = argv[i];
        char *next = argv[i + 1];
        if (dashed(arg) && !dashed(next)) {
            const char letter = arg[1];
            switch (letter) {
            case 'F': o.passwordFile = next; break;
            case 'P':
                o.password = next;
                // ps and /proc/<pid>/cmdline show the argument area to every local user.
                memset(next, 0, strlen(next));
                break;
            case 'a':
                o.platform = next;
                if (o.platform.size() < 4 || o.platform.size() > 6)
                    fail(117, "The parameter -a value %s can not be null and it is formed by 4-6 characters.\n", next);
                break;
            case 'c':
                o.configPath = next;
                if (o.configPath.empty()) fail(103, "The parameter -c value %s can not be null.\n", next);
                XcUtil::setConfigPath(String(next));
                break;
            case 'e': o.envFile = next; break;
            case 'i':
                o.instance = next;
                // The instance name becomes part of file names in the configuration directory.
                if (o.instance.find('/') != std::string::npos)
                    fail(101, "The parameter -i value %s can not hold \"/\".\n", next);
                break;
            case 'p':
                o.productCode = next;
                if (o.productCode.size() != 2)
                    fail(104,
                         "The parameter -p value %s can not be null and it is formed by exactly two characters.\n",
                         next);
                break;
            case 's': o.rspFile = next; break;
            case 'v': o.version = next; break;
            case 'x': o.nlsKey = next; break;
            default: {
                char text[2] = {letter, '\0'};
                printf("The parameter %s is not correct! \n", text);
                usage();
                fflush(stdout);
                exit(101);
            }
            }
        } else if (arg[0] != '\0') {
            if (arg[1] == 'g') o.stream = true;
            else if (arg[1] == 'r') o.external = true;
        }
    }
    const char *last = argv[argc - 1];
    if (dashed(last) && last[1] == 'g') o.stream = true;
    if (dashed(last) && last[1] == 'r') o.external = true;
}

int pwdEncryption(const String &password, const String &path) {
    TRC1_FUNCTION();
    String cipher;
    if (XcUtil::encryptPassword(password, cipher) != 0) return 112;
    int rc = XcUtil::writeToFile(path, cipher);
    if (rc == 0) TRC1(TRC1_DETAIL, "The encrypted password is stored in %s", path.c_str());
    return rc;
}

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

int streamMode(const Options &o, bool &built) {
    TRC1_FUNCTION();
    static ExtendedAgent agent;
    PXJ::AgentConfig config;
    try {
        Message::getInstance();
        Message::init(String(o.productCode.c_str()));
    } catch (const String &) {
        Message::deleteInstance();
    }
    const String instance(o.instance.c_str());
    built = buildXCXmlData(String(o.configPath.c_str()), &agent, true) == 0;
    if (!built) return 0;
    const char *rsp = o.rspFile ? o.rspFile->c_str() : "";
    if (runXainvoker(o.productCode.c_str(), o.version.c_str(), instance, o.configPath.c_str(), o.platform.c_str(),
                     &agent, XainvokerDriver::kRead, &config) == 0)
        return getConfigStringByXa(o.productCode.c_str(), o.version.c_str(), instance, rsp, o.configPath.c_str());
    return getConfigString(o.productCode.c_str(), o.version.c_str(), instance, rsp, o.configPath.c_str());
}

int run(int argc, char **argv) {
    if (argc < 5 || argc > 15) return 101;
    Options o;
    scan(argc, argv, o);
    if (o.password.empty() && !o.passwordFile.empty()) {
        if (const char *env = getenv("XC_PASSWORD")) o.password = env;
    }
    if (!o.password.empty() && !o.passwordFile.empty())
        return pwdEncryption(String(o.password.c_str()), String(o.passwordFile.c_str()));
    if (o.stream) {
        if (o.productCode.size() != 2) failPlain(101, "Get config stream requires the parameter -p \n");
        bool built = false;
        int rc = streamMode(o, built);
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
    if (o.platform.size() < 4 || o.platform.size() > 6)
        failPlain(101, "XML Config Tool requires the parameter -a \n");
    return runConsole(o.productCode.c_str(), o.version.c_str(), instance, o.configPath.c_str(), o.platform.c_str(),
                      env);
}

} // namespace

int main(int argc, char **argv) {
    SVC1_Main(&argc, argv, "xmlconfigtool");
    TRC1_FUNCTION();
    try {
        int rc = run(argc, argv);
        fflush(stdout);
        return rc;
    } catch (...) {
        TRC1(TRC1_ERROR, "xmlconfigtool ended on an unexpected failure");
        return 101;
    }
}
