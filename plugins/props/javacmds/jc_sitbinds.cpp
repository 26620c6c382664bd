// The situation-association commands' runner, and the argument vector of every Java command with
// the entries they all hold.
#include "jc_launch.h"
#include "jc_runners.h"

#include "dp_spec.h"
#include "ywn.h"

#include <cstring>
#include <new>

namespace javacmds {

// Turns the typed options of five situation commands into one start of the Java class. The runner
// checks the login source, then the options the chosen operation needs, then the installation;
// after that it completes the login, builds an ArgumentVector and hands it to startJava. A failing
// check goes straight to finish(). The vector can hold the password, so both its destructor and
// its growth step wipe the old entries. The operation number selects a row of a fixed table, which
// gives the command word and the required options.
ArgumentVector::~ArgumentVector() {
    for (std::string &e : entries_)
        if (!e.empty()) explicit_bzero(e.data(), e.size());
}

void addSessionArguments(ArgumentVector &v, const Credentials &c, const Installation &in, const std::string &debugLevel,
                         bool force) {
    if (!c.server.empty()) {
        v.add("-S");
        v.add(serverAddress(c));
    }
    v.add("-U");
    v.add(c.user);
    v.add("-P");
    // With an empty password, -P is followed directly by -I; no empty entry is added in its place.
    if (!c.password.empty()) v.add(c.password);
    v.add("-I");
    v.add(in.platform);
    v.add("-C");
    v.add(in.home);
    v.add("-L");
    v.add(debugLevel);
    if (force) v.add("-F");
}

void ArgumentVector::add(const std::string &entry) {
    // Grown by hand, so no copy of an entry is left behind unwiped.
    if (entries_.size() == entries_.capacity()) {
        std::vector<std::string> bigger;
        // A full vector of 53 places grows to 53 * 2 + 16 = 122. The order matters: the entries
        // are copied before the old ones are wiped, and the swap leaves the wiped ones in bigger,
        // which frees them.
        bigger.reserve(entries_.capacity() * 2 + 16);
        for (const std::string &e : entries_) bigger.push_back(e);
        for (std::string &e : entries_)
            if (!e.empty()) explicit_bzero(e.data(), e.size());
        entries_.swap(bigger);
    }
    entries_.push_back(entry);
}

} // namespace javacmds

namespace {

struct SitOperation {
    const char *word;
    bool needsXml, needsNavItem;
};
// The rows stand in the order of the operation numbers 0 to 4, because the runner uses the number
// as the index. Its range test has to change along with the number of rows.
constexpr SitOperation kSitOperations[] = {{"LOADSITBINDS", true, false},
                                           {"DUMPSITBINDS", true, false},
                                           {"SHOWSITBINDS", false, true},
                                           {"ADDSITASSOCIATION", false, true},
                                           {"DELSITASSOCIATION", false, true}};
// Positions in the table above, so they have to follow when its rows move.
constexpr int kSitShow = 2, kSitCreate = 3;

} // namespace

int runSitAssociationsCommand(int argc, char **argv, char **request, char *, int, int *, char *processed,
                              char *sendRequest, int operation) {
    TRC1_FUNCTION();
    using namespace javacmds;
    deploy::clearBuffer(request);
    Outcome o;
    if (operation < 0 || operation > 4) {
        o.fail("013E@C", 8);
        return finish(request, o, processed, sendRequest);
    }
    // The credentials and the argument vector live inside this block, so their destructors have
    // run by the time a started command or a failed allocation reaches the last finish().
    try {
        Credentials c;
        std::string xmlFile, navItem, navigator, state, debugLevel = "MIN";
        bool force = false, eligible = false;
        std::vector<std::string> situations, systems;
        // 1. Options.
        for (int i = 2; i < argc; ++i) {
            const char *a = argv[i];
            std::string value;
            // Both helpers move i themselves and return true for an option of theirs, even when
            // its value is missing. An argument that no branch below knows is passed over without
            // a message.
            if (takeLogin(argc, argv, &i, c) || takePassword(argc, argv, &i, c)) continue;
            if (isOption(a, {"-x", "--xmlFile"})) {
                if (takeValue(argc, argv, &i, value)) xmlFile = value;
            } else if (isOption(a, {"-a", "--navItem"})) {
                if (takeValue(argc, argv, &i, value)) navItem = value;
            } else if (isOption(a, {"-n", "--navigator"})) {
                if (takeValue(argc, argv, &i, value)) navigator = value;
            } else if (isOption(a, {"-t", "--state"})) {
                if (takeValue(argc, argv, &i, value)) state = value;
            } else if (isOption(a, {"-d", "--debugLevel"})) {
                // When -d stands last, MIN stays in place.
                if (takeValue(argc, argv, &i, value)) debugLevel = value;
            } else if (isOption(a, {"-f", "--force"})) {
                force = true;
            } else if (isOption(a, {"-e", "--eligible"})) {
                eligible = true;
            } else if (isOption(a, {"-i", "--situation", "--situations"})) {
                takeNames(argc, argv, &i, situations);
            } else if (isOption(a, {"-m", "--system", "--systems"})) {
                takeNames(argc, argv, &i, systems);
            }
        }
        const SitOperation &op = kSitOperations[operation];
        // 2. Credential source; 3. the operation's options.
        if (!checkCredentialSource(c, o)) return finish(request, o, processed, sendRequest);
        // The first missing option decides the message: operation 3 without -a and -i reports 090E
        // and not 089E.
        if (op.needsXml && xmlFile.empty()) {
            TRC1(TRC1_ERROR, "-x|--xmlfile option missing");
            o.fail("088E@S", 6);
        } else if (op.needsNavItem && navItem.empty()) {
            TRC1(TRC1_ERROR, "-a|--navItem option missing");
            o.fail("090E@S", 6);
        } else if (operation == kSitCreate && situations.empty()) {
            TRC1(TRC1_ERROR, "-i|--situation option missing");
            o.fail("089E@S", 6);
        }
        if (o.status != 0) return finish(request, o, processed, sendRequest);
        // 4 to 9. Installation, Java, memory, class path; 10. credentials.
        Installation in;
        // The installation is checked first, so nobody is asked for a password when Java or an
        // archive is missing.
        if (!checkInstallation(in, SVC1_GetEnv("QVXCTL_JVM_MAX_MEMORY", nullptr), MemoryRule::Bounded, o) ||
            !settleCredentials(c, o))
            return finish(request, o, processed, sendRequest);
        // 12. The argument vector.
        ArgumentVector v(situations.size() + systems.size());
        // Apart from the names, at most 26 entries are added: 2 here, 13 by addSessionArguments
        // and 11 below. The 48 spare places cover them, so the vector does not have to grow.
        v.add("-O");
        v.add(operation == kSitShow && eligible ? "LISTELIGIBLESITASSOCIATIONS" : op.word);
        addSessionArguments(v, c, in, debugLevel, force);
        if (!situations.empty()) {
            v.add("-N");
            v.add(situations);
        }
        if (!navItem.empty()) {
            v.add("-G");
            v.add(navItem);
        }
        if (!navigator.empty()) {
            v.add("-V");
            v.add(navigator);
        }
        if (!systems.empty()) {
            v.add("-M");
            v.add(systems);
        }
        // A state typed with another operation is dropped without a message.
        if (operation == kSitCreate && !state.empty()) {
            v.add("-B");
            v.add(state);
        }
        if (!xmlFile.empty()) {
            v.add("-X");
            v.add(xmlFile);
        }
        // Only a stored login can bring a nonzero flag, since settleCredentials sets it to 0 for a
        // typed one.
        if (c.flag) v.add("-Z");
        // 13. Start.
        o.status = startJava(in, v.entries());
    } catch (const std::bad_alloc &) {
        o.fail("013E@C", 8);
    }
    return finish(request, o, processed, sendRequest);
}
