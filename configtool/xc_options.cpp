// The tool's option scan.
#include "xc_options.h"

#include "pxj_string.h"
#include "xc_util.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads the command line into XcOptions by looking at each argument together with its successor,
// and builds the usage text. An option and a plain word after it form a pair; -g and -r stand
// alone. The scan stops at the first error with an exit code and message, and options read before
// it stay stored.
std::string usageLine(const char *option, const char *placeholder, const char *comment) {
    char line[512];
    // The placeholder is padded to 26 columns so that the comments line up: the 22 characters of
    // "<SILENT_RESPONSE_FILE>" get 4 blanks. Text beyond 511 characters would be cut, newline
    // included.
    snprintf(line, sizeof line, "%s   %-26s#%s\n", option, placeholder, comment);
    return line;
}

// An empty argument is not dashed, a lone "-" is.
bool dashed(const char *arg) { return arg[0] == '-'; }

} // namespace

// Text only: a new option also needs a case in xcScanOptions.
std::string xcUsage() {
    return "Usage (silent config usage):\n" + usageLine("-p", "<PC>", "product code.") +
           usageLine("-c", "<CONFIG_PATH>", "config file path.") +
           usageLine("-v", "<VRMF>", "The version of the product.") + usageLine("-i", "<INSTANCE>", "Instance name.") +
           usageLine("-a", "<ARCH_CODE>", "Platform code.") + usageLine("-e", "<ENV_FILE>", "environment file path.") +
           usageLine("-s", "<SILENT_RESPONSE_FILE>", "Silent response file.") +
           usageLine("-r", "<no value>",
                     "Optional, if it is not null will consider response file as provided externally.") +
           usageLine("-g", "<no value>",
                     "Optional, if it is not null will get exist QVX properties and output on console.") +
           usageLine("-P", "<password field string>", "Password field that need encryption.") +
           usageLine("-F", "<absolute file path>",
                     "Absolute file path include file name that stores password after encryption.");
}

int xcScanOptions(int argc, char **argv, XcOptions &o, std::string &message) {
    for (int i = 1; i < argc - 1; ++i) {
        char *arg = argv[i];
        char *next = argv[i + 1];
        // An option followed by another dashed argument gets no value: "-p -g" leaves productCode
        // as it was.
        if (dashed(arg) && !dashed(next)) {
            const char letter = arg[1];
            switch (letter) {
            case 'F': o.passwordFile = next; break;
            case 'P':
                o.password = next;
                // Must follow the copy into o.password, or the password would be lost. The wiped
                // argument is then empty, and the next round skips it.
                memset(next, 0, strlen(next));
                break;
            case 'a':
                o.platform = next;
                if (o.platform.size() < 4 || o.platform.size() > 6) {
                    message = "The parameter -a value " + o.platform +
                              " can not be null and it is formed by 4-6 characters.\n";
                    return 117;
                }
                break;
            case 'c':
                o.configPath = next;
                if (o.configPath.empty()) {
                    message = "The parameter -c value  can not be null.\n";
                    return 103;
                }
                XcUtil::setConfigPath(PXJ::String(next));
                break;
            // Being optional, this tells an empty value from an option not given.
            case 'e': o.envFile = next; break;
            case 'i':
                o.instance = next;
                // The instance name becomes part of file names in the configuration directory.
                if (o.instance.find('/') != std::string::npos) {
                    message = "The parameter -i value " + o.instance + " can not hold \"/\".\n";
                    return 101;
                }
                break;
            case 'p':
                o.productCode = next;
                if (o.productCode.size() != 2) {
                    message = "The parameter -p value " + o.productCode +
                              " can not be null and it is formed by exactly two characters.\n";
                    return 104;
                }
                break;
            case 's': o.rspFile = next; break;
            case 'v': o.version = next; break;
            case 'x': o.nlsKey = next; break;
            // A -g or -r followed by a plain word also ends here, since it is read as an option
            // with a value.
            default:
                // For a lone "-" the letter is a NUL; going through c_str() makes it empty text
                // instead of a NUL inside the message.
                message = std::string("The parameter ") + std::string(1, letter).c_str() + " is not correct! \n" +
                          xcUsage();
                return 101;
            }
        } else if (arg[0] != '\0') {
            if (arg[1] == 'g') o.stream = true;
            else if (arg[1] == 'r') o.external = true;
        }
    }
    // The loop needs a successor and so stops one short. A last argument counts only as -g or -r;
    // a trailing "-p" is ignored.
    const char *last = argv[argc - 1];
    if (dashed(last) && last[1] == 'g') o.stream = true;
    if (dashed(last) && last[1] == 'r') o.external = true;
    return 0;
}
