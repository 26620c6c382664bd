// The option commands as a new user meets them: a hub started without a seed (the README's
// qvxhub --home DIR), its admin logged in with qvxctl login, the commands run through qvxctl
// and the hub's tables read back with the sqlite3 program.  A fresh hub takes every option
// command, concurrent adds of one row leave one row, and what the command line gets wrong
// (an unknown option, a control character in a value) is refused before the hub is asked.
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace propsfresh {
namespace {

// Quotes one argument for the POSIX shell. Inside single quotes the shell takes each byte as it
// is, so spaces, newlines, tabs and * reach the program unchanged; a single quote cannot stand
// there, so it closes the quotes, adds an escaped quote and opens them again: it's becomes
// 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string shellWord(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads in binary mode so that the comparisons see the exact bytes, line ends included. A file
// that cannot be opened gives an empty string, not an error, so a missing output file looks the
// same as an empty one.
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Ran {
    std::string out;
    // Stays -1 when no exit status is known, a value that no expected status in these tests
    // equals.
    int rc = -1;
};

// The shell line of qvxctl with args (standard error into err).
std::string commandLine(const std::vector<std::string> &args, const std::string &err) {
    // The variable assignment stands before the program name, so it holds for this one run and
    // leaves the environment of the test process alone.
    std::string cmd = "QVXCTL_PLUGIN_DIR=" + shellWord(PROPS_PLUGIN_DIR) + " " + shellWord(DP_QVXCTL);
    for (const std::string &a : args) cmd += " " + shellWord(a);
    // With standard input at /dev/null a command that tries to read an answer meets end of file at
    // once instead of hanging the test. Standard output is left open here: each caller appends its
    // own redirection.
    return cmd + " </dev/null 2>" + shellWord(err);
}

// Runs one command to its end and returns its standard output and exit status. Each run overwrites
// out.txt and err.txt in dir, so a caller that wants the error text must read it before the next
// run, and two runs at the same time must not share these names.
Ran qvxctl(const dptest::TempDir &dir, const std::vector<std::string> &args) {
    std::string out = dir.path() + "/out.txt";
    int st = std::system((commandLine(args, dir.path() + "/err.txt") + " >" + shellWord(out)).c_str());
    // std::system gives a wait status, not an exit code: an exit with 6 has to be unpacked with
    // WEXITSTATUS, and that is valid only when WIFEXITED holds. Otherwise rc is -1.
    return {fileText(out), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// What the sqlite3 program prints for sql on a file of the hub's folder.
std::string sqlite3Rows(const dptest::SqlHub &hub, const std::string &file, const std::string &sql) {
    // The result file lies beside the hub's home folder, not in it, and is overwritten by each
    // query.
    std::string out = hub.home() + "/../sqlite3.out";
    // The running hub may hold a lock on the same database file, so the program waits up to 10000
    // ms for it before it gives up. Standard error goes into the same file, so a failure's message
    // becomes part of the returned text.
    std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' " + shellWord(hub.home() + "/" + file) + " " + shellWord(sql) +
                      " >" + shellWord(out) + " 2>&1";
    int st = std::system(cmd.c_str());
    // The prefix keeps a failed statement apart from one without rows: an empty result means that
    // the statement succeeded and printed nothing. That is why the tests can compare an INSERT
    // with the empty string.
    return (WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "" : "error: ") + fileText(out);
}

// A hub of its own for each case, started with settings of the test's for its process.
struct Hub {
    // The version setting must be in the environment while SqlHub is constructed, and is removed
    // right after so that the next hub in this test process does not inherit it. An empty version
    // sets nothing, which leaves the choice of version to the hub.
    explicit Hub(const std::string &version, const std::string &seed = "") {
        if (!version.empty()) setenv("QVXHUB_VERSION", version.c_str(), 1);
        hub = std::make_unique<dptest::SqlHub>(seed);
        unsetenv("QVXHUB_VERSION");
    }
    std::unique_ptr<dptest::SqlHub> hub;
    // Holds the output files of the client runs; the hub's own databases are under hub->home(). It
    // is a member so that each hub comes with a separate folder, and it already exists when the
    // constructor body starts the hub.
    dptest::TempDir dir{"propsfresh"};
};

// Runs three hubs one after the other, each in a block of its own, so that one is destroyed before
// the next is started. They cover the default version, a version from the setting, and a version
// from a seeded row that contradicts the setting.
TEST(PropsFreshHub, TakesTheOptionCommandsAtTheNewestVersionUnlessToldOtherwise) {
    {
        SCOPED_TRACE("no seed, no setting");
        Hub h("");
        ASSERT_TRUE(h.hub->ok()) << h.hub->error();
        // The hub's own row, with the product code the commands look monitoring servers up by.
        EXPECT_EQ(sqlite3Rows(*h.hub, "jqsrv.db", "SELECT NODE, PRODUCT, VERSION, JQONLINE FROM INODESTS"),
                  "HUB|HS|06.30.00|Y\n");
        // All eleven commands, in the order a user meets them: each runs, and what it stored
        // is what the next one reads.
        const std::string unknownState = "The hub's MFX state is Unknown with status Unknown.\n";
        // The rows depend on each other, so moving or removing one changes what later ones print.
        // For the install options: the put stores R1, the alter R1/R2 replaces it so that the show
        // prints R2 alone, and the drop of R2 takes the last version away. Status 9 goes with
        // nothing found; the warning QVXSS401W about an unknown state leaves the status at 0.
        const struct {
            std::vector<std::string> args;
            int rc;
            std::string out;
        } steps[] = {
            {{"showmfxprefs"}, 9, "QVXCTL250I No settings were found.\n"},
            {{"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW", "-f"}, 0,
             "QVXCTL054I These settings will be added:\n\nTYPE INSTALL_SEED UPGRADE_SEED\nLZ   NEW          NEW         \n"
             "QVXAP150I The settings were saved.\n"},
            {{"showmfxprefs", "-t", "LZ"}, 0, "\nTYPE INSTALL_SEED UPGRADE_SEED\nLZ   NEW          NEW         \n"},
            {{"dropmfxprefs", "-t", "LZ", "-f"}, 0,
             "QVXCTL052I These settings will be removed:\n\nTYPE INSTALL_SEED UPGRADE_SEED\nLZ   NEW          NEW         \n"
             "QVXDP150I The settings were saved.\n"},
            {{"showmfxsetupprefs"}, 9, "QVXCTL250I No settings were found.\n"},
            {{"putmfxsetupprefs", "-t", "LZ", "-v", "R1", "-f"}, 0,
             "QVXCTL054I These settings will be added:\n\nTYPE VERSIONS\nLZ   R1      \nQVXSS401W " + unknownState +
                 "QVXPS150I The settings were saved.\n"},
            {{"altermfxsetupprefs", "-t", "LZ", "-v", "R1/R2", "-f"}, 0,
             "QVXCTL050I These are the current settings:\n\nTYPE VERSIONS\nLZ   R1      \n"
             "QVXCTL051I These settings will be changed or added:\n\nTYPE VERSIONS\nLZ   R2      \nQVXSS401W " +
                 unknownState + "QVXAS150I The settings were saved.\n"},
            {{"showmfxsetupprefs", "-t", "LZ"}, 0, "\nTYPE VERSIONS\nLZ   R2      \n"},
            {{"dropmfxsetupprefs", "-t", "LZ", "-v", "R2", "-f"}, 0,
             "QVXCTL050I These are the current settings:\n\nTYPE VERSIONS\nLZ   R2      \n"
             "QVXCTL052I These settings will be removed:\n\nTYPE VERSIONS\nLZ   R2      \nQVXDS150I The settings were saved.\n"},
            // Without a status row of its own the hub's state is not known: "nothing found".
            {{"showmfxstate"}, 9, "QVXCTL252I No settings of the types HUBREX were found for the command showmfxstate.\n"},
            {{"showmfxstate", "-n", "*HUB"}, 9,
             "QVXCTL252I No settings of the types HUBREX were found for the command showmfxstate.\n"},
            {{"pausemfx", "-f"}, 0, "QVXPM150I The settings were saved.\n"},
            {{"unpausemfx", "-f"}, 0, "QVXUM401W " + unknownState + "QVXUM150I The settings were saved.\n"},
            {{"pausemfx", "-f"}, 0, "QVXPM150I The settings were saved.\n"},
            {{"dropmfxpause", "-f"}, 0, "QVXDM150I The settings were saved.\n"},
        };
        for (const auto &step : steps) {
            // Names the command, and its first argument if there is one, in a failure message;
            // without the size check the single-word steps would read past the end of args.
            SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : std::string()));
            Ran r = qvxctl(h.dir, step.args);
            EXPECT_EQ(r.rc, step.rc) << r.out << fileText(h.dir.path() + "/err.txt");
            EXPECT_EQ(r.out, step.out);
        }
        // Each thing the steps added was also dropped, so no row may remain, not even one with an
        // empty CONFIG. A failed query would not pass here, since its text starts with "error: ".
        EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db", "SELECT PRODUCT, ID, CONFIG FROM TAPPLPROPS ORDER BY ID"), "");
        // With the hub's status row, *HUB and no name both show that one row under the hub's name.
        EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db",
                              "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES"
                              " ('5530', 'HUBREX', 'MFX_STAT', 'MFX_STATE=ACTIVE;MFX_STATUS=IDLE;')"),
                  "");
        // The vector type is spelt out because a range-for cannot deduce an element type from
        // nested braces.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"showmfxstate", "-n", "*HUB"},
                                                     std::vector<std::string>{"showmfxstate"}}) {
            Ran state = qvxctl(h.dir, args);
            EXPECT_EQ(state.rc, 0) << state.out;
            EXPECT_EQ(state.out, "\nSERVER MFX STATE MFX STATUS\nHUB    ACTIVE    IDLE      \n");
        }
    }
    {
        SCOPED_TRACE("QVXHUB_VERSION=06.23.00");
        Hub h("06.23.00");
        ASSERT_TRUE(h.hub->ok()) << h.hub->error();
        // Checks first that the setting reached the hub's own row; the refusal below would
        // otherwise not show which version was compared.
        EXPECT_EQ(sqlite3Rows(*h.hub, "jqsrv.db", "SELECT VERSION FROM INODESTS WHERE NODE = 'HUB'"), "06.23.00\n");
        // The needed version belongs to the command, not to the whole set: at 06.23.00 this one is
        // refused with status 3 because it needs 06.30.00, while showmfxprefs below runs on the
        // same hub and ends with its usual 9 for an empty table.
        Ran put = qvxctl(h.dir, {"putmfxsetupprefs", "-t", "LZ", "-v", "R2", "-f"});
        EXPECT_EQ(put.rc, 3);
        EXPECT_EQ(put.out, "QVXCTL106E The command putmfxsetupprefs needs hub version 06.30.00; the hub is at version 06.23.00.\n");
        Ran show = qvxctl(h.dir, {"showmfxprefs"});
        EXPECT_EQ(show.rc, 9);
        EXPECT_EQ(show.out, "QVXCTL250I No settings were found.\n");
    }
    {
        SCOPED_TRACE("a seed's row wins over the setting");
        // Setting and seed disagree on purpose: 06.30.00 would let altermfxprefs run, 06.22.00 is
        // below the 06.23.00 it needs. The refusal, and the 06.22.00 quoted in its message, show
        // that the seeded row was the one used.
        Hub h("06.30.00", "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, JQONLINE)"
                          " VALUES ('HUB', 'HUB', 'M', 'HS', '06.22.00', 'Y');");
        ASSERT_TRUE(h.hub->ok()) << h.hub->error();
        Ran alter = qvxctl(h.dir, {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW", "-f"});
        EXPECT_EQ(alter.rc, 3);
        EXPECT_EQ(alter.out, "QVXCTL106E The command altermfxprefs needs hub version 06.23.00; the hub is at version 06.22.00.\n");
        // Status and message alone would not prove that the refused command wrote nothing, so the
        // rows are counted too.
        EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db", "SELECT count(*) FROM TAPPLPROPS"), "0\n");
    }
}

// Starts several copies of one command against one hub and then checks both the exit status of
// each copy and the rows left in the table. How the copies interleave differs from run to run, so
// the checks accept each allowed outcome instead of a fixed one.
TEST(PropsFreshHub, ConcurrentAddsOfOneRowLeaveOneRow) {
    Hub h("");
    ASSERT_TRUE(h.hub->ok()) << h.hub->error();
    // Several runs at once: those that read no row insert it; the table's key lets one in and
    // the others take the refused duplicate as the change made.
    auto together = [&](const std::vector<std::string> &args, int copies) {
        std::string script;
        for (int i = 0; i < copies; ++i) {
            std::string rc = h.dir.path() + "/rc" + std::to_string(i);
            // Each copy is a background subshell with its own err, out and rc files, numbered by
            // i, so that the copies do not overwrite each other's output. The echo must follow the
            // client directly, because $? holds the status of the last command run.
            script += "( " + commandLine(args, h.dir.path() + "/err" + std::to_string(i)) + " >" +
                      shellWord(h.dir.path() + "/out" + std::to_string(i)) + "; echo $? >" +
                      shellWord(rc) + " ) & ";
        }
        // Without it the shell would end while copies are still running, and the rc files could be
        // read before they are written. A wait without operands returns 0 whatever the copies
        // returned, so the check below tells only that the script ran; the real results are in the
        // rc files.
        script += "wait";
        // A failing ASSERT returns from the lambda only, not from the test, so the calls and
        // checks after it still run.
        ASSERT_EQ(std::system(script.c_str()), 0);
        // Each ends as made (0), or, when it started after another had made the row, as
        // "nothing to change" (6).
        int made = 0;
        for (int i = 0; i < copies; ++i) {
            std::string rc = fileText(h.dir.path() + "/rc" + std::to_string(i));
            // echo ends its output with a newline, hence "0\n" and not "0". The comparison adds 1
            // for a copy that made the change; an rc file that is missing reads as empty and fails
            // the check below.
            made += rc == "0\n";
            EXPECT_TRUE(rc == "0\n" || rc == "6\n")
                << args[0] << " copy " << i << ": " << rc << fileText(h.dir.path() + "/out" + std::to_string(i));
        }
        // At least one copy must report the change as made: if all ended with 6, none would have
        // found the row absent, although the table started without it.
        EXPECT_GE(made, 1) << args[0];
    };
    // Key and value are given in lower case on purpose: the row read below holds INSTALL=NONE, in
    // upper case and under the stored name INSTALL instead of INSTALL_SEED. UPGRADE=NEW was not
    // asked for and comes from the default.
    together({"altermfxprefs", "-t", "RACE2", "-o", "install_seed=none", "-f"}, 4);
    together({"pausemfx", "-f"}, 3);
    // Seven runs, four of one command and three of the other, must leave exactly two rows.
    // Ordering by ID makes the text predictable: SEEDDIST sorts before SUSPEND.
    EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db", "SELECT PRODUCT, ID, CONFIG FROM TAPPLPROPS ORDER BY ID"),
              "RACE2|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;\nHUBREX|SUSPEND|MFX_SUSPEND=YES;\n");
    Ran show = qvxctl(h.dir, {"showmfxprefs"});
    EXPECT_EQ(show.out, "\nTYPE  INSTALL_SEED UPGRADE_SEED\nRACE2 NONE         NEW         \n");
    // The key itself: the same row written a second time is refused.
    EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db",
                          "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'RACE2', 'SEEDDIST', 'X=1;')")
                  .rfind("error: ", 0),
              0u);
}

// Each case pairs a faulty command line with its exact message and then checks that the hub
// received no statement, so a check that moved behind the first query would fail here even if the
// message stayed the same.
TEST(PropsFreshHub, WhatTheCommandLineGetsWrongIsRefusedBeforeTheHubIsAsked) {
    Hub h("");
    ASSERT_TRUE(h.hub->ok()) << h.hub->error();
    const std::string control = " holds a control character; settings hold printable text only.\n";
    // The messages show control characters in escaped form (\n, \t, \r, otherwise \x and two hex
    // digits) and cut long input after 200 characters: "--" and 198 y, or the 13 characters of
    // INSTALL_SEED= and 187 v, then "...". In the long value the control character comes after the
    // 70000 v, so it must be found although the message no longer shows it. Linux limits a single
    // argument to 128 KiB, and the whole command line is one argument of sh -c, so the value
    // cannot grow much further.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        int rc;
    } cases[] = {
        {"line end in an option value", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=A\nB", "-f"},
         "QVXCTL055E The value INSTALL_SEED=A\\nB" + control, 6},
        {"tab in a version", {"putmfxsetupprefs", "-t", "LZ", "-v", "R\t1", "-f"}, "QVXCTL055E The value R\\t1" + control, 6},
        {"carriage return in a type", {"showmfxprefs", "-t", "L\rZ"}, "QVXCTL055E The value L\\rZ" + control, 6},
        {"DEL in a server name", {"showmfxstate", "-n", "RT\x7f"}, "QVXCTL055E The value RT\\x7F" + control, 6},
        {"SOH in an install value", {"altermfxsetupprefs", "-t", "DEFAULT", "-i", "Y\x01", "-f"},
         "QVXCTL055E The value Y\\x01" + control, 6},
        {"misspelt option", {"showmfxprefs", "--tpye", "X"}, "QVXSP050E --tpye is not an option of this command.\n", 6},
        {"option of another command", {"pausemfx", "-o", "X=1", "-f"}, "QVXPM050E -o is not an option of this command.\n", 6},
        {"unknown flag after the types", {"showmfxstate", "-n", "RT1", "-x"}, "QVXST050E -x is not an option of this command.\n", 6},
        {"a long unknown option", {"showmfxprefs", "--" + std::string(300, 'y') + "\n"},
         "QVXSP050E --" + std::string(198, 'y') + "... is not an option of this command.\n", 6},
        {"a long value", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=" + std::string(70000, 'v') + "\x01", "-f"},
         "QVXCTL055E The value INSTALL_SEED=" + std::string(187, 'v') + "..." + control, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the hub recorded up to now, so that the check after the run sees the
        // statements of this case alone.
        h.hub->clearStatements();
        Ran r = qvxctl(h.dir, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.rc, c.rc);
        // The text after << is evaluated only when the check fails, and then the list has a first
        // element; front() is therefore not called on an empty list.
        EXPECT_TRUE(h.hub->statements().empty()) << h.hub->statements().front();
    }
    // Read from the database file directly, so the result does not depend on the commands under
    // test.
    EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db", "SELECT count(*) FROM TAPPLPROPS"), "0\n");
}

} // namespace
} // namespace propsfresh

namespace propsfresh {
namespace {

// Every option command with the mistakes a user makes, in one order on one fresh hub: each
// says what is wrong with which input and what to do, beside the final message (whose id is
// the command's), and ends with a status that is not 0.
TEST(PropsFreshHub, EachMistakeSaysWhatIsWrongAndWhatToDo) {
    // One hub serves all the cases below, so what an earlier case stored is still there for the
    // later ones.
    Hub h("");
    ASSERT_TRUE(h.hub->ok()) << h.hub->error();
    const std::string keys = "INSTALL_SEED, UPGRADE_SEED, SEEDING";
    // Ends at the open bracket because the rest differs: each case adds the name of the show
    // command that lists its types, and the closing text.
    const std::string noType = "QVXCTL059E No type was named: nothing is changed; name the types with -t TYPE (";
    const std::string notDone = "QVXCTL504W Some of the requested work was not done.\n";
    // Starts in the middle of a message id: the case puts the command's own prefix before it, so
    // "QVXAP" gives QVXAP050E and "QVXPS" gives QVXPS050E.
    const std::string nothingLeft = "050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n";
    // Quotes the pair as the user wrote it. One message covers three mistakes: no = at all,
    // nothing before it (=NEW) and nothing after it (INSTALL_SEED=).
    auto notPair = [&](const std::string &pair) {
        return "QVXCTL058E The option value " + pair + " is not KEY=VALUE: nothing is changed; write -o KEY=VALUE with "
               "one of the keys " + keys + ".\n";
    };
    // Quotes the key alone, without its value: COLOUR=RED is reported as COLOUR. Unlike a
    // malformed pair this has a warning id, yet the cases expect the same status 8.
    auto unknownKey = [&](const std::string &key) {
        return "QVXCTL056W The key " + key + " names no option of this command: nothing is changed; its keys are " +
               keys + ".\n";
    };
    // The listing of type LZ once the "(made)" case of putmfxsetupprefs has stored R1. That it
    // still reads the same in the later cases shows that the refused changes left the type alone;
    // after R9/R10, for example, R10 was not added either.
    const std::string r1 = "QVXCTL050I These are the current settings:\n\nTYPE VERSIONS\nLZ   R1      \n";
    // The order matters. The two cases marked "(made)" are the ones that succeed: cases that need
    // LZ to hold R1 come after the first, and those that need an unpaused hub come before
    // pausemfx. A version that is not there ends with 12 for altermfxsetupprefs but with 6 for
    // dropmfxsetupprefs, so the statuses cannot be shared between commands.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        int rc;
    } cases[] = {
        {"altermfxprefs without -t", {"altermfxprefs", "-o", "INSTALL_SEED=NEW", "-f"},
         noType + "showmfxprefs lists the stored ones).\n" + notDone, 6},
        {"altermfxprefs -t without its value", {"altermfxprefs", "-t", "-o", "INSTALL_SEED=NEW", "-f"},
         noType + "showmfxprefs lists the stored ones).\n" + notDone, 6},
        {"a pair without =", {"altermfxprefs", "-t", "LZ", "-o", "NOEQUALS", "-f"},
         notPair("NOEQUALS"), 8},
        {"a pair without its key", {"altermfxprefs", "-t", "LZ", "-o", "=NEW", "-f"},
         notPair("=NEW"), 8},
        {"a pair without its value", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=", "-f"},
         notPair("INSTALL_SEED="), 8},
        {"altermfxprefs: a key of no option", {"altermfxprefs", "-t", "LZ", "-o", "COLOUR=RED", "-f"},
         unknownKey("COLOUR"), 8},
        {"altermfxprefs without -o", {"altermfxprefs", "-t", "LZ", "-f"},
         "QVXCTL060E No change was named: nothing is changed; give it with -o KEY=VALUE.\nQVXAP" + nothingLeft, 6},
        {"dropmfxprefs: a key of no option", {"dropmfxprefs", "-t", "LZ", "-o", "COLOUR=RED", "-f"},
         unknownKey("COLOUR"), 8},
        {"dropmfxprefs of a type without settings", {"dropmfxprefs", "-t", "ZZ", "-f"},
         "QVXCTL251E No settings of the types ZZ were found for the command dropmfxprefs.\n", 9},
        {"showmfxprefs: a pair without =", {"showmfxprefs", "-o", "NOEQUALS"}, notPair("NOEQUALS"), 8},
        {"showmfxprefs: a key of no option", {"showmfxprefs", "-o", "COLOUR=RED"}, unknownKey("COLOUR"), 8},
        {"putmfxsetupprefs without -t", {"putmfxsetupprefs", "-v", "R1", "-f"},
         noType + "showmfxsetupprefs lists the stored ones).\n" + notDone, 6},
        {"putmfxsetupprefs without -v or -i", {"putmfxsetupprefs", "-t", "LZ", "-f"},
         "QVXCTL060E No change was named: nothing is changed; give it with -v VERSION or -i ON|OFF.\nQVXPS" + nothingLeft, 6},
        {"putmfxsetupprefs (made)", {"putmfxsetupprefs", "-t", "LZ", "-v", "R1", "-f"},
         "QVXCTL054I These settings will be added:\n\nTYPE VERSIONS\nLZ   R1      \nQVXSS401W The hub's MFX state is "
         "Unknown with status Unknown.\nQVXPS150I The settings were saved.\n", 0},
        {"putmfxsetupprefs of a version there", {"putmfxsetupprefs", "-t", "LZ", "-v", "R1", "-f"},
         r1 + "QVXCTL502W The type LZ already holds VERSION=R1; nothing changes for it.\n" + notDone, 6},
        {"altermfxsetupprefs without -t", {"altermfxsetupprefs", "-v", "R1/R2", "-f"},
         noType + "showmfxsetupprefs lists the stored ones).\nQVXAS" + nothingLeft, 6},
        {"altermfxsetupprefs -v without /", {"altermfxsetupprefs", "-t", "LZ", "-v", "R9", "-f"},
         r1 + "QVXCTL061E The version R9 is not FROM/TO: it is left out; write -v OLD/NEW.\n" + notDone, 6},
        {"altermfxsetupprefs of a version not there", {"altermfxsetupprefs", "-t", "LZ", "-v", "R9/R10", "-f"},
         r1 + "QVXCTL503W The type LZ does not hold VERSION=R9; nothing is removed from it.\n" + notDone, 12},
        {"dropmfxsetupprefs of a version not there", {"dropmfxsetupprefs", "-t", "LZ", "-v", "R9", "-f"},
         r1 + "QVXCTL503W The type LZ does not hold VERSION=R9; nothing is removed from it.\n" + notDone, 6},
        {"dropmfxsetupprefs of a type without settings", {"dropmfxsetupprefs", "-t", "ZZ", "-v", "R1", "-f"},
         "QVXCTL251E No settings of the types ZZ were found for the command dropmfxsetupprefs.\n", 9},
        {"showmfxsetupprefs of a type without settings", {"showmfxsetupprefs", "-t", "ZZ"},
         "QVXCTL252I No settings of the types ZZ were found for the command showmfxsetupprefs.\n", 9},
        {"showmfxstate of a server the hub does not know", {"showmfxstate", "-n", "NOSUCH"},
         "QVXST202W The hub knows no server NOSUCH.\nQVXST" + nothingLeft, 6},
        {"unpausemfx of a hub not paused", {"unpausemfx", "-f"},
         "QVXUM400E The MFX suspension of the hub is already as requested, or there is none.\n", 6},
        {"dropmfxpause without a pause", {"dropmfxpause", "-f"},
         "QVXDM400E The MFX suspension of the hub is already as requested, or there is none.\n", 6},
        {"pausemfx (made)", {"pausemfx", "-f"}, "QVXPM150I The settings were saved.\n", 0},
        {"pausemfx of a paused hub", {"pausemfx", "-f"},
         "QVXPM400E The MFX suspension of the hub is already as requested, or there is none.\n", 6},
    };
    // The checks are EXPECTs, so a failing case does not stop the loop; but as the cases share one
    // hub, the first failure reported may be the cause of those after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = qvxctl(h.dir, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.rc, c.rc);
    }
    // What the mistakes left: the one row made, nothing of the refused ones.
    EXPECT_EQ(sqlite3Rows(*h.hub, "applprops/_hub.db", "SELECT PRODUCT, ID FROM TAPPLPROPS ORDER BY ID"),
              "LZ|INSTALL\nHUBREX|SUSPEND\n");
}

} // namespace
} // namespace propsfresh
