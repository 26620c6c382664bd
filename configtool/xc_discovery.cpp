// The discovery program driver.
#include "xc_discovery.h"

#include "pxj_array.h"
#include "pxj_util.h"
#include "xc_invoker.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstdlib>
#include <string>
#include <vector>

using PXJ::Array;
using PXJ::String;

namespace {

// Lets the user choose among the results of a discovery program and passes the choice on.
// DiscoveryDriver::run finds the plugins and has parseRspAndProg derive their program and response
// file paths; invokeDiscovery then works through the exchange from those members. The user's
// answer goes through DiscoveryValidator, which refuses by throwing a PXJ::String that
// promptString shows before asking again. Failures are traced and end the run with false, as does
// a user who quits.
[[noreturn]] void refuseChoice(const String &shown) {
    std::vector<String> args{shown};
    throw MessageFormat::format(Message::getInstance()->getString(String("YRR1014I")), args);
}

// Works on its own copy, so the caller's answer keeps its blanks and case.
bool isQuit(String answer) { return answer.trim().toLower() == String("q"); }

// Gives at least one part and keeps empty ones: "1,,3" yields "1", "" and "3", and the empty part
// is later refused by checkPart instead of being passed over.
std::vector<String> splitAtCommas(const String &text) {
    std::vector<String> parts;
    int pos = 0;
    while (true) {
        int comma = text.find(u',', pos);
        parts.push_back(text.substr(pos, comma < 0 ? -1 : comma - pos));
        if (comma < 0) break;
        pos = comma + 1;
    }
    return parts;
}

} // namespace

void DiscoveryValidator::checkPart(const String &part) const {
    TRC1_FUNCTION();
    // Checks a trimmed copy; the refusal shows the part as it was typed.
    String p(part);
    p.trim();
    int n = 0;
    if (!p.isNumber() || !p.convertToInt(n)) {
        TRC1(TRC1_ERROR, "User input is not numeric, %s", p.c_str());
        refuseChoice(part);
    }
    // Choices count from 1, as they are listed: with three results 1 to 3 pass, while 0 and 4 are
    // refused.
    if (n < 1 || n > count) {
        TRC1(TRC1_ERROR, "Selection out of range, %s", p.c_str());
        refuseChoice(part);
    }
}

String DiscoveryValidator::validate(String answer, bool /*isDefault*/) {
    TRC1_FUNCTION();
    // The prompt's default is empty, so plain Enter ends up here and is refused; isDefault need
    // not be looked at.
    if (answer.isEmpty()) {
        TRC1(TRC1_ERROR, "User input is null, this is a required value.");
        refuseChoice(String(" "));
    }
    if (isQuit(answer)) return answer.toLower();
    // The search starts at index 1, so an answer whose only comma comes first goes to checkPart in
    // one piece.
    if (answer.find(u',', 1) < 0) {
        checkPart(answer);
    } else {
        // A single bad part throws and refuses the whole answer; no partial choice is accepted.
        for (const String &part : splitAtCommas(answer)) checkPart(part);
    }
    return answer.toLower();
}

// The product code and platform are kept as pointers, not copied, so both texts must outlive the
// driver.
DiscoveryDriver::DiscoveryDriver(ExtendedAgent *agent, const String &instanceName, const char *productCode,
                                 const char *platform)
    : productCode(productCode), platform(platform), agent(agent), instanceName(instanceName),
      message(Message::getInstance()), input(ConsoleInput::getInstance()) {}

// Ends the console object shared by the process, not just this driver's use of it. Pointers to it
// held elsewhere must not be used afterwards; the next getInstance creates a new one.
DiscoveryDriver::~DiscoveryDriver() { ConsoleInput::deleteInstance(); }

bool DiscoveryDriver::checkArch(const Plugin &plugin) const { return xcPluginSuitsPlatform(plugin, platform); }

bool DiscoveryDriver::run() {
    TRC1_FUNCTION();
    const Array<Plugin> *plugins = agent ? agent->getPlugins() : nullptr;
    if (!plugins || plugins->getSize() == 0) {
        TRC1(TRC1_DETAIL, "no plugins defined.");
        return false;
    }
    // Must come before the loop: parseRspAndProg builds paths from this directory.
    if (!PXJ::Util::getBrenlowHomeDir(brenlowHome)) {
        TRC1(TRC1_ERROR, "BrenlowHome not found");
        return false;
    }
    for (unsigned i = 0; i < plugins->getSize(); ++i) {
        const Plugin &plugin = (*plugins)[i];
        if (plugin.getType() == Plugin::INSTDISCOVERY) {
            // Assigned anew for each plugin of this kind, so a later one that does not suit the
            // platform turns an earlier find back to false.
            foundDiscovery = checkArch(plugin);
            if (foundDiscovery) {
                discoveryPlugin = plugin;
                parseRspAndProg(plugin);
            }
        } else if (plugin.getType() == Plugin::POSTINSTDISCOVERY) {
            foundPostDiscovery = checkArch(plugin);
            if (foundPostDiscovery) {
                postDiscoveryPlugin = plugin;
                parseRspAndProg(plugin);
            }
        }
    }
    if (!foundDiscovery) {
        TRC1(TRC1_DETAIL, "no discovery plugin found!");
        return false;
    }
    TRC1(TRC1_DETAIL, "discovery plugin found, invoke it!");
    // Just these two exceptions become a false result; others pass on to the caller.
    try {
        return invokeDiscovery();
    } catch (const ConsoleInputEnded &) {
        TRC1(TRC1_ERROR, "The input ended before a choice was made.");
    } catch (const PXJ::IndexOutOfBoundsException &e) {
        TRC1(TRC1_ERROR, "Index fault in the discovery: %s", e.getMessage());
    }
    return false;
}

void DiscoveryDriver::parseRspAndProg(const Plugin &plugin) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "parsing discovery program and response file name!");
    const Invoker *invoker = plugin.getInvoker();
    const Program *program = invoker ? invoker->getProgram() : nullptr;
    // On an early return the path members keep what they held, empty in a new driver; runProgram
    // answers false for an empty program path.
    if (!program) {
        TRC1(TRC1_ERROR, "The plugin names no program.");
        return;
    }
    String dir, path;
    // A relative program lies in the product's program directory, any other under the home
    // directory. The response file is placed in the directory worked out along with it.
    if (program->isRelative()) {
        if (!XcUtil::getProgramDir(productCode, dir)) {
            TRC1(TRC1_ERROR, "Agent binary directory is not found.");
            return;
        }
        path = dir + String("/") + program->getName();
    } else {
        String name = program->getName();
        name.replace(String("\\"), String("/"));
        path = brenlowHome + String("/") + name;
        XcUtil::getDirectoryFromPath(brenlowHome + name, dir);
    }
    const RspFile *rsp = plugin.getRspFile();
    String rspPath = dir + String("/") + (rsp ? rsp->getName() : String());
    // Each kind has its own pair of paths, since both programs take part in the same run and the
    // second pair must not overwrite the first.
    if (plugin.getType() == Plugin::INSTDISCOVERY) {
        discoveryProg = path;
        rspFile = rspPath;
    } else {
        postDiscoveryProg = path;
        postRspFile = rspPath;
    }
    TRC1(TRC1_DETAIL, "program file name - %s", path.c_str());
    TRC1(TRC1_DETAIL, "response file name - %s", rspPath.c_str());
}

bool DiscoveryDriver::runProgram(const String &program) {
    Array<String> argv;
    argv.append(program);
    String out, err;
    int code = -1;
    // The exit code and both outputs are collected but not looked at; only runCommand's own answer
    // counts. An empty path is never handed to it.
    return !program.isEmpty() && PXJ::Util::runCommand(argv, String(""), out, err, code, false);
}

bool DiscoveryDriver::invokeDiscovery() {
    TRC1_FUNCTION();
    // Removes what an earlier run left, before this run's request is written under the same name.
    if (PXJ::Util::pathExists(rspFile)) PXJ::Util::deleteFile(rspFile);
    // The request is one NAME=value line each: the home directory first, then the plugin's own
    // lines in their order.
    String content = String("BRENLOWHOME=") + brenlowHome + String("\n");
    if (const RspFile *rsp = discoveryPlugin.getRspFile()) {
        if (const Array<RspLine> *lines = rsp->getRspLine())
            for (unsigned i = 0; i < lines->getSize(); ++i)
                content += (*lines)[i].getName() + String("=") + (*lines)[i].getValue() + String("\n");
    }
    TRC1(TRC1_DETAIL, "The response file content for invoking discovery - %s", content.c_str());
    if (XcUtil::writeToFile(rspFile, content) != 0) {
        TRC1(TRC1_ERROR, "failed to write to file - %s", rspFile.c_str());
        return false;
    }
    if (!runProgram(discoveryProg)) {
        TRC1(TRC1_ERROR, "Unable to execute command to invoke discovery program");
        return false;
    }
    char *buffer = nullptr;
    std::string path = rspFile.c_str();
    if (XcUtil::readRspFile(path.c_str(), &buffer) != 0) {
        TRC1(TRC1_ERROR, "failed to read the discovery result from response file!");
        return false;
    }
    // The buffer belongs to this method after the read; its text is copied before it is freed.
    String text(buffer ? buffer : "");
    free(buffer);
    std::vector<String> results;
    int pos = 0;
    while (pos < text.length()) {
        int nl = text.find(u'\n', pos);
        String line = text.substr(pos, nl < 0 ? -1 : nl - pos);
        line.trim();
        // Blank lines get no number: "db1\n\ndb2" lists db1 as 1 and db2 as 2. A last line without
        // a line feed still counts.
        if (!line.isEmpty()) results.push_back(line);
        if (nl < 0) break;
        pos = nl + 1;
    }
    if (results.empty()) {
        input->printString(message->getString(String("YRR1028I")));
        TRC1(TRC1_DETAIL, "No discovery result found , exit configuration!");
        return false;
    }
    input->printString(message->getString(String("YRR1029I")));
    std::vector<String> args{String("\"q\"")};
    input->printString(MessageFormat::format(message->getString(String("YRR1031I")), args));
    for (size_t i = 0; i < results.size(); ++i) {
        TRC1(TRC1_DETAIL, "discovery result is- %s", results[i].c_str());
        input->printStringNoNewLine(String(" [") + String(std::to_string(i + 1).c_str()) + String("]  ") +
                                    results[i] + String("\n"));
    }
    // The limit is the number of lines just listed, so each accepted number stands for a line the
    // user saw.
    DiscoveryValidator validator(static_cast<int>(results.size()));
    String answer = input->promptString(message->getString(String("YRR1033I")), String(""), &validator);
    if (isQuit(answer)) {
        TRC1(TRC1_DETAIL, "The user chooses to exit the discovery!");
        return false;
    }
    TRC1(TRC1_DETAIL, "The user input is- %s", answer.c_str());
    String picked;
    // Picks are written in the order typed: "3,1" gives the third result, then the first, and a
    // number typed twice is written twice.
    for (String part : splitAtCommas(answer)) {
        int n = 0;
        part.trim();
        // The range is tested again because n - 1 indexes the vector directly.
        if (part.convertToInt(n) && n >= 1 && n <= static_cast<int>(results.size()))
            picked += results[static_cast<size_t>(n - 1)] + String("\n");
    }
    if (PXJ::Util::pathExists(postRspFile)) PXJ::Util::deleteFile(postRspFile);
    TRC1(TRC1_DETAIL, "The post response file content for invoking post-discovery - %s", picked.c_str());
    XcUtil::writeToFile(postRspFile, picked);
    // Without a suitable post-discovery plugin the run ends in false, although the user has made a
    // choice.
    if (!foundPostDiscovery) {
        TRC1(TRC1_DETAIL, "There is no post discovery program defined in the xml file");
        return false;
    }
    // Started only after the picks are written, since that file is how they reach the program.
    if (!runProgram(postDiscoveryProg)) {
        TRC1(TRC1_ERROR, "Unable to execute command to invoke post discovery program");
        return false;
    }
    return true;
}
