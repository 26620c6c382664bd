// The system-assignment commands' runner.
#include "jc_launch.h"
#include "jc_runners.h"

#include "dp_spec.h"
#include "ywn.h"

#include <cstdlib>
#include <new>

namespace {

// Turns the command line of five system-assignment operations into an argument vector and starts
// Java with it. The operation number picks a table row, which gives the word sent after -O and
// says which options must be present. Checks run in a fixed order: operation range, credential
// source, required options, installation, credentials. The first failure fills the outcome and
// leaves through finish, so Java starts only after all have passed.
struct SysOperation {
    const char *word;
    bool needsXml, needsNavItem;
};
// Indexed by the operation number, so the row order matters: 3 must stay the ADD row for
// kSysCreate, and the range check must follow the row count.
constexpr SysOperation kSysOperations[] = {{"IMPORTMSYSASSIGNMENTS", true, false},
                                           {"EXPORTMSYSASSIGNMENTS", true, false},
                                           {"LISTMSYSASSIGNMENTS", false, true},
                                           {"ADDMSYSASSIGNMENT", false, true},
                                           {"DELMSYSASSIGNMENT", false, true}};
constexpr int kSysCreate = 3;

} // namespace

int runSysAssignmentsCommand(int argc, char **argv, char **request, char *, int, int *, char *processed,
                             char *sendRequest, int operation) {
    TRC1_FUNCTION();
    using namespace javacmds;
    deploy::clearBuffer(request);
    Outcome o;
    if (operation < 0 || operation > 4) {
        o.fail("013E@C", 8);
        return finish(request, o, processed, sendRequest);
    }
    try {
        Credentials c;
        std::string xmlFile, navItem, navigator, debugLevel = "MIN";
        bool force = false;
        std::vector<std::string> systems;
        // Options; -t, -e and -i mean nothing here and are passed over like any other argument.
        for (int i = 2; i < argc; ++i) {
            const char *a = argv[i];
            std::string value;
            if (takeLogin(argc, argv, &i, c) || takePassword(argc, argv, &i, c)) continue;
            if (isOption(a, {"-x", "--xmlFile"})) {
                if (takeValue(argc, argv, &i, value)) xmlFile = value;
            } else if (isOption(a, {"-a", "--navItem"})) {
                // The next argument is taken whatever it looks like: "-a -n nav" makes navItem
                // "-n", passes nav over and ends as a missing navigator.
                if (takeValue(argc, argv, &i, value)) navItem = value;
            } else if (isOption(a, {"-n", "--navigator"})) {
                if (takeValue(argc, argv, &i, value)) navigator = value;
            } else if (isOption(a, {"-d", "--debugLevel"})) {
                if (takeValue(argc, argv, &i, value)) debugLevel = value;
            } else if (isOption(a, {"-f", "--force"})) {
                force = true;
            } else if (isOption(a, {"-m", "--system", "--systems"})) {
                takeNames(argc, argv, &i, systems);
            }
        }
        const SysOperation &op = kSysOperations[operation];
        // Comes before the option checks, so a run with neither login options nor stored
        // credentials reports that, even when -n is missing too.
        if (!checkCredentialSource(c, o)) return finish(request, o, processed, sendRequest);
        if (navigator.empty()) {
            TRC1(TRC1_ERROR, "-n|--navigator option missing");
            o.fail("087E@S", 6);
        } else if (op.needsXml && xmlFile.empty()) {
            TRC1(TRC1_ERROR, "-x|--xmlfile option missing");
            o.fail("088E@S", 6);
        } else if (op.needsNavItem && navItem.empty()) {
            TRC1(TRC1_ERROR, "-a|--navItem option missing");
            // Only the ADD operation insists on a system; the others run without one and then send
            // no -M.
            o.fail("090E@S", 6);
        } else if (operation == kSysCreate && systems.empty()) {
            TRC1(TRC1_ERROR, "-m|--system option missing");
            o.fail("089E@S", 6);
        }
        if (o.status != 0) return finish(request, o, processed, sendRequest);
        Installation in;
        // The || settles the credentials only once the installation has passed.
        if (!checkInstallation(in, std::getenv("QVXCTL_JVM_MAX_MEMORY"), MemoryRule::Bounded, o) ||
            !settleCredentials(c, o))
            return finish(request, o, processed, sendRequest);
        ArgumentVector v(systems.size());
        v.add("-O");
        v.add(op.word);
        addSessionArguments(v, c, in, debugLevel, force);
        if (!navItem.empty()) {
            v.add("-G");
            v.add(navItem);
        }
        // Needs no emptiness test, unlike its neighbours: an empty navigator has already ended the
        // command.
        v.add("-V");
        v.add(navigator);
        if (!systems.empty()) {
            v.add("-M");
            v.add(systems);
        }
        if (!xmlFile.empty()) {
            v.add("-X");
            v.add(xmlFile);
        }
        if (c.flag) v.add("-Z");
        o.status = startJava(in, v.entries());
    } catch (const std::bad_alloc &) {
        o.fail("013E@C", 8);
    }
    return finish(request, o, processed, sendRequest);
}
