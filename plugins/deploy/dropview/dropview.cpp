// dropview: deletes workspaces of the portal server through the portal's command-line Java
// class, on the launch stages of the Java commands.
#include "dp_plugin.h"
#include "dp_spec.h"
#include "jc_launch.h"
#include "jc_runners.h"
#include "ywn.h"

#include <new>

namespace {

// The operations of the workspace runner; dropview is code 3, the only one in use.
constexpr const char *kWorkspaceOperations[] = {"IMPORT",          "EXPORT",          "LIST",
                                                "DELWORKSPACE",    "IMPORTQUERIES",   "EXPORTQUERIES",
                                                "LISTQUERIES",     "IMPORTNAVIGATOR", "EXPORTNAVIGATOR",
                                                "LISTNAVIGATORS"};
// This is an index into the table above (IMPORT is 0, DELWORKSPACE is 3), so reordering the table
// changes the operation sent to Java.
constexpr int kDeleteWorkspace = 3;

} // namespace

// Reads the options, checks them, builds the Java argument list and starts Java, all in one call.
// Each stage records its failure in the outcome, and every return goes through finish, which gets
// that outcome along with the host's flags.
int runWorkspacesCommand(int argc, char **argv, char **request, char *, int, int *, char *processed,
                         char *sendRequest, int operation) {
    TRC1_FUNCTION();
    using namespace javacmds;
    deploy::clearBuffer(request);
    Outcome o;
    if (operation != kDeleteWorkspace) {
        // The range test has to come before the table read: the table has ten entries, so -1 or 10
        // is traced as "?".
        TRC1(TRC1_ERROR, "operation %d (%s) has no command", operation,
             operation >= 0 && operation < 10 ? kWorkspaceOperations[operation] : "?");
        o.fail("013E@C", 8);
        return finish(request, o, processed, sendRequest);
    }
    try {
        Credentials c;
        std::string xmlFile, objectId, debugLevel = "MIN";
        bool force = false, exclude = false, deleteReadOnly = false, queries = false, usersGiven = false;
        std::vector<std::string> names, users, types;
        // The arguments after the program and command names start at 2. The helpers get the
        // address of i because an option can use up more than one argument.
        for (int i = 2; i < argc; ++i) {
            const char *a = argv[i];
            std::string value;
            if (takeLogin(argc, argv, &i, c) || takePassword(argc, argv, &i, c)) continue;
            if (isOption(a, {"-x", "--xmlFile"})) {
                // The target is assigned only when takeValue succeeds, so otherwise an earlier
                // value or the default stays; for the debug level that is "MIN".
                if (takeValue(argc, argv, &i, value)) xmlFile = value;
            } else if (isOption(a, {"-d", "--debugLevel"})) {
                if (takeValue(argc, argv, &i, value)) debugLevel = value;
            } else if (isOption(a, {"-i", "--objectid"})) {
                if (takeValue(argc, argv, &i, value)) objectId = value;
            } else if (isOption(a, {"-f", "--force"})) {
                force = true;
            } else if (isOption(a, {"-e", "--exclude"})) {
                exclude = true;
            } else if (isOption(a, {"-o", "--deletereadonly"})) {
                deleteReadOnly = true;
            } else if (isOption(a, {"--navigatorOnly", "-h", "--html", "-l", "--onehtmlfile"})) {
                // accepted; the deletion has no use for them
            } else if (isOption(a, {"-q", "--query", "--queries"})) {
                // The names of a query option join the same list as those of -w and -n; only this
                // flag, sent as -Q, tells the runner that queries were asked for.
                queries = true;
                takeNames(argc, argv, &i, names);
            } else if (isOption(a, {"-w", "--workspace", "--workspaces", "-n", "--navigator"})) {
                takeNames(argc, argv, &i, names);
            } else if (isOption(a, {"-r", "--workspaceUser", "--workspaceUsers"})) {
                // The flag is kept apart from the list because -R is sent below even when the list
                // of users is empty.
                usersGiven = true;
                takeNames(argc, argv, &i, users, true);
            } else if (isOption(a, {"-t", "--type", "--types"})) {
                takeNames(argc, argv, &i, types);
            }
        }
        if (!checkCredentialSource(c, o)) return finish(request, o, processed, sendRequest);
        // Exactly one way of choosing the workspaces is accepted: an object id or names. Both
        // together give 089E and neither gives 090E, each with code 6.
        if (!objectId.empty() && !names.empty()) {
            TRC1(TRC1_ERROR, "an object id and names given together");
            o.fail("089E@S", 6);
        } else if (objectId.empty() && names.empty()) {
            TRC1(TRC1_ERROR, "neither an object id nor a name given");
            o.fail("090E@S", 6);
        }
        if (o.status != 0) return finish(request, o, processed, sendRequest);
        Installation in;
        // The order matters: the credentials are settled only after the installation has been
        // accepted.
        if (!checkInstallation(in, SVC1_GetEnv("QVXCTL_JVM_MAX_MEMORY", nullptr), MemoryRule::AtLeast, o) ||
            !settleCredentials(c, o))
            return finish(request, o, processed, sendRequest);
        // The count covers the entries whose number the user decides: two names, one user and no
        // types give 3. The switches added below are not part of it.
        ArgumentVector v(names.size() + users.size() + types.size());
        v.add("-O");
        v.add(kWorkspaceOperations[operation]);
        // The force option travels with the session arguments, which is why it has no switch of
        // its own below.
        addSessionArguments(v, c, in, debugLevel, force);
        if (queries) v.add("-Q");
        if (exclude) v.add("-E");
        // Each list follows its own switch. With names A and B, user U and deleteReadOnly set, the
        // session arguments are followed by -N A B -R U -J. The earlier check ensures that -N and
        // -D do not occur together.
        if (!names.empty()) {
            v.add("-N");
            v.add(names);
        }
        if (!objectId.empty()) {
            v.add("-D");
            v.add(objectId);
        }
        if (usersGiven) {
            v.add("-R");
            v.add(users);
        }
        if (!types.empty()) {
            v.add("-T");
            v.add(types);
        }
        if (c.flag) v.add("-Z");
        if (deleteReadOnly) v.add("-J");
        // The launch result becomes the command's status and reaches the host through the finish
        // call below.
        o.status = startJava(in, v.entries());
    } catch (const std::bad_alloc &) {
        // Running out of memory while reading options or building the vector ends as an ordinary
        // failure with code 8, not as an exception passing through the plug-in's entry.
        o.fail("013E@C", 8);
    }
    return finish(request, o, processed, sendRequest);
}

// The operation is fixed here, so the refusal of other operations cannot be reached through this
// entry.
DP_PLUGIN_ENTRY(dropview) {
    return runWorkspacesCommand(argc, argv, request, response, responseStatus, responseGiven, processed, sendRequest,
                                kDeleteWorkspace);
}
