// The invoker program driver.
#include "xc_invoker.h"

#include "pxj_util.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdio>
#include <string>

using PXJ::Array;
using PXJ::String;

namespace {

// Runs the external program named by an agent's description to read or write that agent's
// configuration. run picks the plug-in for the platform, parseProg turns it into an argument
// vector, and invokeXainvoker hands that vector to runCommand and moves the configuration through
// the child's standard streams. The members brenlowHome and xainvokerArgs carry the state between
// these steps, so the home directory must be known before parseProg runs and the arguments before
// invokeXainvoker does. runCommand also serves parseProg, for the helper program that prints the
// managed system name.
const char *const kInvMarker = "Starting user script...";
const char *const kInvEnvNames[] = {"LIBPATH", "LD_LIBRARY_PATH", "SHLIB_PATH", "ZKRRTE_DIR"};

// Takes its argument by value, so lowering cannot touch the caller's string.
String invLower(String s) { return s.toLower(); }

// Joins with single blanks and no quoting: {"p", "a b"} and {"p", "a", "b"} give the same text, so
// the result must not be split back into arguments.
std::string invJoined(const Array<String> &argv) {
    std::string text;
    for (unsigned i = 0; i < argv.getSize(); ++i) {
        if (i) text += ' ';
        text += argv[i].c_str();
    }
    return text;
}

// NAME=value from the last of the lines found, blanks around the "=" dropped; false for a
// line without "=".
bool environmentEntry(const String &lines, String &entry) {
    // Without a line feed rfind yields -1, so start becomes 0 and the whole text is the line.
    int start = lines.rfind(u'\n') + 1;
    String line = lines.substr(start);
    // The first "=" splits the line, so a value may hold more of them: "LIBPATH = /a=b" becomes
    // "LIBPATH=/a=b".
    int eq = line.find(u'=');
    if (eq < 0) return false;
    String name = line.substr(0, eq);
    String value = line.substr(eq + 1);
    entry = name.trim() + String("=") + value.trim();
    return true;
}

void invWriteOut(FILE *f, const String &text) {
    const char *bytes = text.c_str();
    fputs(bytes, f);
    // Flushed at once, so the child's output does not wait in the buffer behind what is written
    // elsewhere later.
    fflush(f);
}

} // namespace

bool xcPluginSuitsPlatform(const Plugin &plugin, const char *platform) {
    const Array<String> *archs = plugin.getArchs();
    if (!archs || !platform || archs->getSize() == 0) return true;
    String code = invLower(String(platform));
    // The platform family is settled once: "WINNT" is lowered to "winnt" and counts as windows,
    // while "aix" does not and so matches an entry "unix".
    bool windows = code.startsWith(String("wi"));
    for (unsigned i = 0; i < archs->getSize(); ++i) {
        String entry = invLower((*archs)[i]);
        // The words "windows" and "unix" are decided by family alone; only another entry is
        // compared with the code itself.
        if (entry == String("windows") ? windows : entry == String("unix") ? !windows : entry == code)
            return true;
    }
    return false;
}

// The agent, product code and platform are kept as plain pointers, so they must outlive the
// driver.
XainvokerDriver::XainvokerDriver(ExtendedAgent *agent, const String &instanceName, const char *productCode,
                                 const char *platform, int mode)
    : mode(mode), productCode(productCode), platform(platform), agent(agent), instanceName(instanceName),
      message(Message::getInstance()), input(ConsoleInput::getInstance()) {}

XainvokerDriver::~XainvokerDriver() { ConsoleInput::deleteInstance(); }

bool XainvokerDriver::run(PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    const Array<Plugin> *plugins = agent ? agent->getPlugins() : nullptr;
    if (!plugins || plugins->getSize() == 0) {
        TRC1(TRC1_DETAIL, "no plugins defined.");
        return false;
    }
    // Fetched before the loop because parseProg builds the path of a non-relative program from it.
    if (!PXJ::Util::getBrenlowHomeDir(brenlowHome)) {
        TRC1(TRC1_ERROR, "BrenlowHome not found");
        return false;
    }
    for (unsigned i = 0; i < plugins->getSize(); ++i) {
        const Plugin &plugin = (*plugins)[i];
        if (plugin.getType() != Plugin::XAINVOKER) continue;
        if (checkArch(plugin)) {
            foundXainvoker = true;
            // Plugin's assignment clones what it owns, so this member does not depend on the
            // agent's list.
            xainvokerPlugin = plugin;
            // If no program can be resolved, parseProg returns before setting the arguments; in a
            // fresh driver they stay empty and runCommand refuses them.
            parseProg(plugin);
        } else {
            foundXainvoker = false;
        }
    }
    if (!foundXainvoker) {
        TRC1(TRC1_DETAIL, "no Xainvoker plugin found!");
        return false;
    }
    TRC1(TRC1_DETAIL, "Xainvoker plugin found, invoke it!");
    return invokeXainvoker(config);
}

// Builds the vector in the order the program receives it: path, parameters, then the managed
// system name if the plug-in has an msn program. The members are set only at the end, so an early
// return leaves them as they were.
void XainvokerDriver::parseProg(const Plugin &plugin) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "parsing Xainvoker program!");
    const Invoker *invoker = plugin.getInvoker();
    const Program *program = invoker ? invoker->getProgram() : nullptr;
    if (!program) {
        TRC1(TRC1_ERROR, "The plugin names no program.");
        return;
    }
    String base;
    String path;
    if (program->isRelative()) {
        if (!XcUtil::getProgramDir(productCode, base)) {
            TRC1(TRC1_ERROR, "Agent binary directory is not found.");
            return;
        }
        path = base + program->getName();
    } else {
        String name = program->getName();
        // Descriptions may use either separator: "bin\inv" becomes "bin/inv" before it is joined
        // to the home directory.
        name.replace(String("\\"), String("/"));
        base = brenlowHome;
        path = brenlowHome + name;
    }
    Array<String> args;
    args.append(path);
    // Parameters from the description replace the default switch rather than add to it; a missing
    // or empty list gives "-g" for reading and "-p" otherwise.
    const Array<String> *params = mode == kRead ? invoker->getReadParameters() : invoker->getWriteParameters();
    if (params && params->getSize() > 0) {
        for (unsigned i = 0; i < params->getSize(); ++i) args.append((*params)[i]);
    } else {
        args.append(String(mode == kRead ? "-g" : "-p"));
    }
    String msn = invoker->getMsn();
    if (!msn.isEmpty()) {
        Array<String> msnArgs;
        // The msn program is looked for under the same base directory as the main program.
        msnArgs.append(base + msn);
        String out, err;
        int code = 0;
        runCommand(msnArgs, String(""), &code, &out, &err, productCode);
        // The managed system name is the program's output without its line end.
        while (!out.isEmpty() && (out.charAt(out.length() - 1) == u'\n' || out.charAt(out.length() - 1) == u'\r'))
            out = out.substr(0, out.length() - 1);
        args.append(out);
    }
    if (plugin.getType() == Plugin::XAINVOKER) {
        xainvokerArgs = args;
        xainvokerProg = String(invJoined(args).c_str());
        TRC1(TRC1_DETAIL, "The programFile is: %s", xainvokerProg.c_str());
    }
}

bool XainvokerDriver::runCommand(const Array<String> &argv, const String &stdinText, int *exitCode, String *out,
                                 String *err, const char *pc) {
    TRC1_FUNCTION();
    Array<String> env;
    bool haveEnv = false;
    if (pc) {
        String agentDir;
        if (!XcUtil::getAgentDir(String(pc), agentDir)) {
            TRC1(TRC1_ERROR, "Couldn't get agent directory for [%s]", pc);
        } else {
            unsigned fetched = 0;
            // Stops at the first name that cannot be resolved, since an incomplete set is not
            // passed on anyway.
            for (const char *name : kInvEnvNames) {
                String lines, entry;
                if (!XcUtil::getAgentConfigEnv(String(pc), String(name), lines) || !environmentEntry(lines, entry))
                    break;
                env.append(entry);
                ++fetched;
            }
            // The number must equal the length of kInvEnvNames; a name added there without
            // changing it would make every child inherit the tool's environment.
            haveEnv = fetched == 4;
            if (!haveEnv)
                TRC1(TRC1_ERROR, "Failed to get all the environment variables path to run for product: [%s]", pc);
        }
    }
    if (argv.getSize() == 0 || argv[0].isEmpty()) return false;
    String stdoutText, stderrText;
    int code = -1;
    bool ran = PXJ::Util::runCommandEnv(argv, haveEnv ? &env : nullptr, stdinText, stdoutText, stderrText, code,
                                        false);
    // Stored before the result is tested, so the caller gets a code even on failure: -1 unless
    // runCommandEnv changed it.
    if (exitCode) *exitCode = code;
    if (!ran) return false;
    // Text up to and including the marker is dropped, then the rest is trimmed: "hello\nStarting
    // user script...\n<x/>" yields "<x/>". Without the marker the output is handed on untrimmed.
    int marker = stdoutText.find(String(kInvMarker));
    if (marker >= 0) {
        stdoutText = stdoutText.substr(marker + String(kInvMarker).length());
        stdoutText.trim();
    }
    if (out) *out = stdoutText;
    else invWriteOut(stdout, stdoutText);
    if (err) *err = stderrText;
    else invWriteOut(stderr, stderrText);
    return true;
}

bool XainvokerDriver::invokeXainvoker(PXJ::AgentConfig *config) {
    TRC1_FUNCTION();
    int code = 0;
    if (mode == kWrite) {
        std::string stream;
        PXJ::ConfigWriter writer(true);
        if (!writer.writeStream(config, stream)) {
            TRC1(TRC1_ERROR, "The configuration cannot be rendered for the Xainvoker program");
            return false;
        }
        // Null output pointers let the program's messages appear on the tool's own output and
        // error streams while it reads the configuration.
        if (!runCommand(xainvokerArgs, String::fromUTF8(stream), &code, nullptr, nullptr, productCode)) {
            TRC1(TRC1_ERROR, "Unable to execute command to invoke Xainvoker program - %s", xainvokerProg.c_str());
            return false;
        }
        return true;
    }
    String out, err;
    if (!runCommand(xainvokerArgs, String(""), &code, &out, &err, productCode)) {
        TRC1(TRC1_ERROR, "Unable to execute command to invoke Xainvoker program - %s", xainvokerProg.c_str());
        return false;
    }
    std::string stream = out.toUTF8();
    // With a null config the stream is not parsed, but it is still saved below.
    if (config) PXJ::ConfigParser::parseConfigFromStream(stream, config);
    String configDir;
    if (PXJ::Util::getBrenlowConfigDir(configDir)) {
        // The name becomes part of a file name, and a "/" would move the file to another
        // directory. The configuration has been parsed by now, so skipping the file does not turn
        // the result into false.
        if (instanceName.find(u'/') >= 0) {
            TRC1(TRC1_ERROR, "The instance name holds a \"/\"; the stream is not saved");
        } else {
            // The stream holds clear passwords: owner-only, no link followed.
            XcUtil::writeToFileOwnerOnly(configDir + String(productCode ? productCode : "") + String("_") +
                                             instanceName + String(".tmp"),
                                         out);
        }
    }
    return true;
}
