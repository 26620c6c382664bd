// The eleven MFX option commands end to end: the real hub (qvxhub, a hub and remote servers
// seeded with option, install, suspension and status rows), its admin user logged in with
// qvxctl login, each command run through qvxctl: what it prints, its exit status, the
// statements the hub logged and the rows sqlite3 shows afterwards.
#include "dp_test_helper.h"
#include "scratch_dir.h"
#include "ycx_plugin_facts.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace propscmd {

// What one run of qvxctl leaves for the checks. rc keeps -1 when the shell did not end by an exit
// of its own, a status that none of the tables expects, so such a run fails its case.
struct CmdRun {
    std::string out;
    int rc = -1;
};

// Makes one shell word of a text, for the commands that std::system hands to the shell. Between
// single quotes the shell leaves blanks, line ends, double quotes, $ and ; as they are; just the
// single quote itself ends the word, so it is written by closing the quotes, adding an escaped
// quote and opening them again. The type O'R becomes 'O'\''R'. An empty text becomes '' and so
// still counts as an argument.
std::string shellQuoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads a file whole and without changing its line ends, since the outputs are compared byte for
// byte. A file that cannot be opened gives an empty text rather than an error, so a run whose
// output file is missing shows up as a mismatch with the expected output, which is not empty in
// any of the tables.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// qvxctl KEYWORD ARGS with input on standard input; what it prints on standard output (the
// traces of standard error left aside).
CmdRun qvxctlRun(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
                 const std::string &env = "") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it. The file is written even for an empty input: a question then
    // meets the end of the file instead of waiting for a terminal, as in the case "edit, no
    // answer", where the question is printed, nothing is saved and the exit status is 0.
    std::ofstream(dir + "/in.txt", std::ios::binary) << input;
    // PROPS_QVXCTL_WRAPPER runs qvxctl under a tool (valgrind).
    const char *wrapper = std::getenv("PROPS_QVXCTL_WRAPPER");
    // The environment settings and the wrapper stand unquoted in front, so that the shell takes
    // NAME=VALUE as an assignment for this one command and splits a wrapper into a program and its
    // options. For that reason a setting in env must hold no blanks or other characters that the
    // shell would interpret. The plugin directory and the program are quoted. Without a wrapper
    // nothing but blanks stands in its place, and the shell skips them.
    std::string cmd = env + " QVXCTL_PLUGIN_DIR=" + shellQuoted(PROPS_PLUGIN_DIR) + " " + (wrapper ? wrapper : "") + " " +
                      shellQuoted(DP_QVXCTL);
    // Each argument is quoted on its own, so a value such as X"Y or <&>, or one with a line end in
    // it, reaches qvxctl as the single argument that the case names.
    for (const std::string &a : args) cmd += " " + shellQuoted(a);
    // Standard error goes to a file of its own and is not compared; traces would otherwise stand
    // between the lines of the expected output. The three files have fixed names in dir and are
    // overwritten by the next run, so two runs must not use the same directory at the same time.
    cmd += " < " + shellQuoted(dir + "/in.txt") + " > " + shellQuoted(dir + "/out.txt") + " 2> " +
           shellQuoted(dir + "/err.txt");
    CmdRun r;
    int st = std::system(cmd.c_str());
    // std::system gives a wait status and not the exit status. WEXITSTATUS takes the exit status
    // out of it, and its result has a meaning just when WIFEXITED holds. The shell ends with the
    // status of the command it ran, here qvxctl or the wrapper, so a wrapper has to pass on the
    // status of the program under it for the checks of rc to hold.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir + "/out.txt");
    return r;
}

// The hub's monitoring servers: the hub (06.30.00), RT1 (06.30.00, online), RT2 (06.23.05,
// online: older than the install commands need), RT3 (06.22.00, offline), RT4 (06.22.50,
// online).
std::string propsNodeSeed() {
    // The versions lie on both sides of the bounds that the commands write into their statements.
    // They are compared as texts, which orders them rightly because each part has two digits.
    // Between 06.22.99 and 06.30.00, both excluded, RT2 is the one online server, so it is the one
    // named in the warnings of the install and resume commands. Online and above 06.22.99 are HUB,
    // RT1 and RT2, the three that showmfxstate reads when no server is named.
    return "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, JQONLINE) VALUES"
           " ('HUB', 'HUB', 'M', 'HS', '06.30.00', 'Y'),"
           " ('RT1', 'HUB', 'M', 'HS', '06.30.00', 'Y'),"
           " ('RT2', 'HUB', 'M', 'HS', '06.23.05', 'Y'),"
           " ('RT3', 'HUB', 'M', 'HS', '06.22.00', 'N'),"
           " ('RT4', 'HUB', 'M', 'HS', '06.22.50', 'Y');\n";
}

// The option rows that SetUp restores. The listings expect the types in the order inserted here:
// DEFAULT for the product *, then LZ, UX and OTHER. The row of OTHER leaves UPGRADE out, and the
// listing shows NEW for it. LZ has a row under SEEDDIST and one under INSTALL, so a command that
// changes one has to leave the other alone. PRODVER and IDVER are not given, yet the expected rows
// show 8 blanks and a length of 16 there: the table fills them by itself.
const char kHubRows[] =
    "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES"
    " ('5530', '*', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=NEW;'),"
    " ('5530', 'LZ', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=ALL;'),"
    " ('5530', 'UX', 'SEEDDIST', 'INSTALL=ALL;UPGRADE=NONE;'),"
    " ('5530', '*A', 'INSTALL', 'MFX_INSTALL=ON;'),"
    " ('5530', 'LZ', 'INSTALL', 'MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;'),"
    " ('5530', 'HUBREX', 'MFX_STAT', 'MFX_STATE=RUNNING;MFX_STATUS=0;'),"
    " ('5530', 'OTHER', 'SEEDDIST', 'INSTALL=ALL;');";

// One command line: what it prints, its exit status, the option statements the hub read
// and, when it changes something, the hub's rows afterwards ("" : as the fixture left them).
struct PropsCmdCase {
    // Names the case in the failure messages and in the printed table; it has no effect on the
    // run.
    const char *name;
    std::vector<std::string> args;
    // The answer to the (y/n) question, or empty. A run with -f needs none. Some cases give an
    // answer all the same and expect an output without a question, such as "nothing to drop",
    // where the command ends before it would ask.
    std::string input;
    // Read by CommandLinesPrintRunAndSave alone; runSteps and LoginVersionMirrorAndFailures do not
    // look at it, so a statement put here in one of their tables would have no effect. It runs
    // after SetUp has restored the rows, and the rows as it leaves them are what an empty rows
    // field is compared with.
    std::string setup; // SQL on the hub's property database before the run
    // The whole standard output, blanks included. The last column is filled as well: under
    // UPGRADE_SEED, 12 wide, ALL is followed by nine blanks. A question ends without a line end,
    // and the answer comes from a file and is not echoed, so the next message stands on the same
    // line as the question.
    std::string out;
    // 0 also stands for a change that was declined at the question. A listing or a drop that finds
    // no rows expects 9, and an edit that leaves nothing to save expects 6. It is checked apart
    // from the output, so the right words with a wrong status still fail.
    int rc;
    // Compared as a whole and in order: the reads first, then one statement for each row that
    // changes. An empty list expects that no option statement reached the log, as when a value
    // with a control character is refused before the hub is asked.
    std::vector<std::string> statements;
    // A case that changes something lists the rows of the whole group, so a change to a
    // neighbouring row fails it too. Left empty, the field stands for the rows read just before
    // the run, whatever they were.
    std::string rows;
};

// A case run after a qvxhub ctl verb, or with settings of its own ("QVXCTL_HOME=...", or
// HUB_VERSION=V: the hub's version for the run).
struct PropsHubCase {
    PropsCmdCase c;
    // Sent to the control socket as the last step before the command, because a verb such as "fail
    // 5 fault" counts the statements that come after it. SetUp takes its effect back with "mirror
    // off" and "fail 0" before the next case.
    std::string ctl;
    // Two kinds of text share this field. QVXCTL_HOME=... goes into the environment of qvxctl.
    // HUB_VERSION=... does not get that far: the test turns it into an update of the hub's own
    // server row and then empties its copy of the text.
    std::string env;
};

// One hub and one work directory serve the whole suite, and SetUp brings the hub back to the same
// rows, version and settings, so a test does not depend on the one before it. The rows of the
// remote servers are written once and not restored; the cases here just read them, and one that
// changed them would alter what later cases see.
class PropsCommands : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. RT1 and RT2 get a state row of their own,
    // IDLE with 3 and BUSY with 0. Both differ from the hub's RUNNING with 0, so an answer taken
    // from the wrong server shows in the output of showmfxstate. RT3 and RT4 get no row: the cases
    // that name them expect a warning about their version, and for RT3 also about being offline,
    // and no statement sent to them.
    static void SetUpTestSuite() {
        hub_ = new dptest::SqlHub(propsNodeSeed(),
                                  {{"RT1", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX',"
                                           " 'MFX_STAT', 'MFX_STATE=IDLE;MFX_STATUS=3;');"},
                                   {"RT2", "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX',"
                                           " 'MFX_STAT', 'MFX_STATE=BUSY;MFX_STATUS=0;');"}});
        // Holds in.txt, out.txt and err.txt of the current run and the rows.txt that hubRows
        // writes. Each is overwritten by the next use, so after a failure they show the last run
        // and not necessarily the one that failed.
        work_ = new dptest::TempDir("propscmd");
    }
    // The suite owns both objects through plain pointers, so they are deleted by hand. Setting the
    // pointers to null afterwards keeps them from dangling until SetUpTestSuite fills them again,
    // as happens when gtest repeats the tests within one process.
    static void TearDownTestSuite() {
        delete work_;
        delete hub_;
        hub_ = nullptr;
        work_ = nullptr;
    }
    // Called by gtest before each test, and by two of the tests themselves before each case of
    // their tables. It therefore has to undo whatever a case can leave behind on the hub: option
    // rows, the hub's version, mirror mode and an armed failure. A case that changes anything else
    // needs its own step here.
    void SetUp() override {
        // When gtest calls SetUp, a failure here keeps the test body from running, so the cases
        // are not run against a hub that did not start; the message carries the hub's own error
        // text.
        ASSERT_TRUE(hub_->ok()) << hub_->error();
        // Goes to the database file through sqlite3 and not through the hub, so neither the delete
        // nor the insert passes through the hub's statement log. The delete has no condition: a
        // SUSPEND row or a new type left by the case before goes as well. The rows are inserted
        // again in the order of kHubRows, on which the listings depend.
        hubDb("DELETE FROM TAPPLPROPS; " + std::string(kHubRows));
        // Takes back the version that a HUB_VERSION case has set. Left at 06.23.05, the hub would
        // be too old for putmfxsetupprefs, which would then end with status 3.
        hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '06.30.00' WHERE NODE = 'HUB'");
        // With mirror mode left on, the next command would meet an exception: the case "mirror
        // hub" expects status 7 from a plain showmfxprefs.
        ctl("mirror off");
        // Disarms a failure that the last case has left, for instance when its command ended
        // before the counted statement was reached.
        ctl("fail 0");
        // Stands last so that statements caused by the steps above are not taken for those of the
        // command.
        hub_->clearStatements();
    }

    static void hubDb(const std::string &sql) {
        // The hub works on the same database file while this runs, so sqlite3 is told to wait up
        // to 10000 milliseconds for a lock instead of giving up at once. The statement text is one
        // quoted shell word, and its own single quotes are kept by shellQuoted.
        std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' " + shellQuoted(hub_->home() + "/applprops/_hub.db") +
                          " " + shellQuoted(sql);
        // ASSERT_EQ returns from the function it stands in, which is why hubDb returns void. The
        // caller is not stopped: the failure is recorded, and the caller's next line still runs,
        // so the checks that follow may fail as a result. The first failure, with the statement in
        // its message, is the one to look at.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
    }
    // The hub's option rows as sqlite3 shows them (list mode).
    static std::string hubRows(const std::string &file = "_hub.db") {
        // Lists the rows straight from the database file, so the result shows what was stored and
        // not what the hub says about it. Reading this way also leaves the hub's statement log as
        // it is, so the rows can be listed before or after the statements are collected.
        std::string out = work_->path() + "/rows.txt";
        // PRODVER is put between brackets and IDVER reduced to its length because blanks at the
        // end of a text are hard to see: the expected rows end in eight blanks between brackets
        // and then 16. The commands look for exactly these blanks in their conditions. Ordering by
        // ID and then PRODUCT makes the list independent of the order of inserts, so a new type
        // NEWTYPE stands between LZ and OTHER and not at the end.
        std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' " + shellQuoted(hub_->home() + "/applprops/" + file) +
                          " " + shellQuoted("SELECT PRODUCT, ID, CONFIG, '[' || PRODVER || ']', length(IDVER)"
                                      " FROM TAPPLPROPS WHERE GRPID = '5530' ORDER BY ID, PRODUCT;") +
                          " > " + shellQuoted(out);
        if (std::system(cmd.c_str()) != 0) return "sqlite3 failed";
        return slurp(out);
    }
    // What `qvxhub ctl --home HOME verb` does, without starting it for each case: the verb
    // written to the hub's control socket, its answer "ok".
    static void ctl(const std::string &verb) {
        const std::string path = hub_->home() + "/ctl.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a short array of fixed size, so a long home directory would not fit. A
        // length below that size leaves room for the closing zero, and the snprintf that follows
        // then copies the path whole instead of cutting it to the name of some other socket.
        ASSERT_LT(path.size(), sizeof address.sun_path) << path;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // SOCK_CLOEXEC keeps the descriptor out of programs that this process starts while it is
        // open. An inherited copy would hold the connection open after the close below.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            // FAIL returns from the function, so the descriptor is closed before it.
            FAIL() << "no hub answers at " << path;
        }
        // The verb is sent as one line; the line end marks where it stops.
        const std::string line = verb + "\n";
        // A short write counts as a failure, since the hub would then have got just a part of the
        // verb. The result is kept and judged after the descriptor is closed, because a failing
        // ASSERT returns at once and would leave it open.
        const bool sent = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        std::string answer;
        char buffer[256];
        // Reads until the other end closes the connection, which gives 0, or an error gives -1;
        // the answer may arrive in several pieces, and they are joined. The loop also makes the
        // caller wait for the hub's answer, so the command that is started next meets the new
        // setting.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        ASSERT_TRUE(sent) << verb;
        // rfind with position 0 can match at the very start alone, so this is a test for a prefix:
        // more text after ok is accepted, while an answer that merely contains ok further on
        // fails. The message shows the verb and the answer as received.
        ASSERT_EQ(answer.rfind("ok", 0), 0u) << verb << ": " << answer;
    }
    // The option statements the hub read (the host's own version look-ups left out).
    static std::vector<std::string> optionStatements() {
        // Narrows the hub's log to what the command itself asks. A statement with TNODELST or with
        // the words WHERE NODE = is taken for a look-up of the host. The server queries of the
        // commands, such as SELECT NODE, VERSION with WHERE PRODUCT = 'HS', hold neither text and
        // stay in the list. A new command whose own statement contained one of the two texts would
        // lose it here, so its case could not check it.
        std::vector<std::string> out;
        for (const std::string &s : hub_->statements())
            if (s.find("TNODELST") == std::string::npos && s.find("WHERE NODE =") == std::string::npos)
                out.push_back(s);
        return out;
    }
    void runSteps(const std::vector<PropsCmdCase> &steps);
    // Adds no settings, so qvxctl runs in the environment of the test program. A case that needs
    // another QVXCTL_HOME calls qvxctlRun directly.
    static CmdRun run(const std::vector<std::string> &args, const std::string &input = "") {
        return qvxctlRun(work_->path(), args, input);
    }

    static dptest::SqlHub *hub_;
    static dptest::TempDir *work_;
};

// Static data members that are neither constant nor inline need one definition outside the class.
// Both pointers are null until SetUpTestSuite has run.
dptest::SqlHub *PropsCommands::hub_ = nullptr;
dptest::TempDir *PropsCommands::work_ = nullptr;

// Writes a text as a C++ literal in the layout of the tables here, so that a printed case can be
// pasted into them. Each line end closes the literal and opens another on the next line, and the
// compiler joins the pieces again. A text that ends with a line end therefore leaves an empty
// literal behind, which is the "" that closes many of the expected outputs.
std::string cLiteral(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n\"\n        \"";
        } else if (c == '"' || c == '\\') {
            // Without the backslash a double quote would end the literal and a backslash would
            // begin an escape. X"Y is written as X\"Y.
            out += std::string("\\") + c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[16];
            // A \x escape takes in as many hex digits as follow it, so the literal is closed right
            // after the two digits and another one opened. Byte 1 followed by the letter B would
            // otherwise be read as the single number 0x1B. The piece is 7 characters long and fits
            // into hex with its closing zero.
            std::snprintf(hex, sizeof hex, "\\x%02X\" \"", static_cast<unsigned>(c));
            out += hex;
        } else {
            // Bytes from 0x80 on pass unchanged, so UTF-8 texts such as ZüRICH stay readable in
            // the printed table.
            out += c;
        }
    }
    return out + "\"";
}

// PROPS_GOLDEN_DUMP=1 prints what each case gave, as the table writes it.
void checkPropsCase(const PropsCmdCase &c, const CmdRun &r, const std::vector<std::string> &statements,
                    const std::string &rows, const std::string &fixtureRows) {
    // With the variable set, whatever its value, the case is printed and nothing is compared. Such
    // a run says nothing about whether the cases hold; it shows what the commands do now, and the
    // text has to be read against what they are meant to do before it replaces a table entry.
    if (std::getenv("PROPS_GOLDEN_DUMP")) {
        // Printing begins with the expected output: args, input and setup are not printed, so
        // those parts of an entry are kept by hand when the rest is replaced.
        std::printf("=== %s\n    %s,\n    %d,\n    {", c.name, cLiteral(r.out).c_str(), r.rc);
        for (const std::string &st : statements) std::printf("%s,\n     ", cLiteral(st).c_str());
        // Rows that are the same as before the run come out as "", the form in which the tables
        // say that nothing changed.
        std::printf("},\n    %s},\n", rows == fixtureRows ? "\"\"" : cLiteral(rows).c_str());
        return;
    }
    // Four separate expectations, so one run shows each difference. A case may print the right
    // words and still send a wrong statement or store a wrong row, and seeing both together tells
    // more than the first mismatch alone.
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(statements, c.statements) << c.name;
    EXPECT_EQ(rows, c.rows.empty() ? fixtureRows : c.rows) << c.name;
}


// Cases that stand alone, each beginning from the restored rows. Types after -t reach the
// statements in upper case; DEFAULT becomes the product * for the MFX options and *A for the
// install options; a type named twice is asked for once. In "types merged and cut", lz and LZ give
// one condition, and the name of 41 characters is cut to 32.
const std::vector<PropsCmdCase> &propsCmdCases() {
    // A new type takes the options that were not named from the row of product *:
    // INSTALL_SEED=NONE for NEWTYPE brings UPGRADE=NEW along, and the second SELECT of that case
    // fetches the row. Where the row has been deleted, UPGRADE_SEED=ALL is stored together with
    // INSTALL=ALL. For install options I_VER is derived from each version: R2 gives R2-R2, and
    // ABCDEFGHIJKL gives ABCDEFGH-ABCDEFGH, each side cut to eight characters. The last version
    // removed takes its row along: dropping R1 from LZ is a DELETE and not an UPDATE.
    static const std::vector<PropsCmdCase> cases = {
        // The MFX options.
        {"show all", {"showmfxprefs"}, "", "", "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "DEFAULT NONE         NEW         \n"
                "LZ      NEW          ALL         \n"
                "UX      ALL          NONE        \n"
                "OTHER   ALL          NEW         \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            ""},
        {"show types", {"showmfxprefs", "-t", "lz", "DEFAULT", "-t", "NOPE"}, "", "", "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "DEFAULT NONE         NEW         \n"
                "LZ      NEW          ALL         \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = '*' OR PRODUCT = 'NOPE')",
             },
            ""},
        {"show filtered", {"showmfxprefs", "-o", "install_seed=new"}, "", "", "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            ""},
        {"show none found", {"showmfxprefs", "-t", "NOPE", "X@Y"}, "", "", "QVXCTL252I No settings of the types NOPE, X@Y were found for the command showmfxprefs.\n"
                "",
            9,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'NOPE' OR PRODUCT = 'X@Y')",
             },
            ""},
        {"show none at all", {"showmfxprefs"}, "", "DELETE FROM TAPPLPROPS WHERE ID = 'SEEDDIST'", "QVXCTL250I No settings were found.\n"
                "",
            9,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            ""},
        {"show details", {"showmfxprefs", "-d"}, "", "", "QVXCTL057W Details (-d) are not offered: nothing is read.\n"
                "",
            8,
            {},
            ""},
        {"add new type", {"altermfxprefs", "-t", "NEWTYPE", "-o", "INSTALL_SEED=NONE"}, "y\n", "", "QVXCTL054I These settings will be added:\n"
                "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "NEWTYPE NONE         NEW         \n"
                "QVXAP002I Change the MFX options as shown above? (y/n) QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'NEWTYPE')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'NEWTYPE', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=NEW;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "NEWTYPE|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"add new type, no default row", {"altermfxprefs", "-t", "NEWTYPE", "-o", "UPGRADE_SEED=ALL"}, "y\n",
         "DELETE FROM TAPPLPROPS WHERE PRODUCT = '*'", "QVXCTL054I These settings will be added:\n"
                "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "NEWTYPE ALL          ALL         \n"
                "QVXAP002I Change the MFX options as shown above? (y/n) QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'NEWTYPE')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'NEWTYPE', 'SEEDDIST', 'INSTALL=ALL;UPGRADE=ALL;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "NEWTYPE|SEEDDIST|INSTALL=ALL;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"edit declined", {"altermfxprefs", "-t", "LZ", "-o", "UPGRADE_SEED=NEW"}, "n\n", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          NEW         \n"
                "QVXAP002I Change the MFX options as shown above? (y/n) ",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"edit, no answer", {"altermfxprefs", "-t", "LZ", "-o", "UPGRADE_SEED=NEW"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          NEW         \n"
                "QVXAP002I Change the MFX options as shown above? (y/n) ",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"edit two, one unchanged", {"altermfxprefs", "-t", "LZ", "UX", "-o", "UPGRADE_SEED=NONE", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "UX   ALL          NONE        \n"
                "QVXCTL502W The type UX already holds UPGRADE_SEED=NONE; nothing changes for it.\n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          NONE        \n"
                "QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'UX')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NEW;UPGRADE=NONE;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=NONE;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"edit nothing new", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXCTL502W The type LZ already holds INSTALL_SEED=NEW; nothing changes for it.\n"
                "QVXCTL504W Some of the requested work was not done.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"group key", {"altermfxprefs", "-t", "DEFAULT", "-o", "seeding=disable", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "DEFAULT NONE         NEW         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "DEFAULT DISABLE      DISABLE     \n"
                "QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=DISABLE;UPGRADE=DISABLE;' WHERE GRPID = '5530' AND PRODUCT = '*' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=DISABLE;UPGRADE=DISABLE;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"group key and its option", {"altermfxprefs", "-t", "LZ", "-o", "SEEDING=ENABLE", "INSTALL_SEED=NEW"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXAP303E The group key SEEDING and its option INSTALL_SEED cannot be given in one request.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"set through the group key", {"altermfxprefs", "-t", "A@B", "-o", "INSTALL_SEED=ALL"}, "",
         "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'A@B', 'SEEDDIST', 'INSTALL=DISABLE;UPGRADE=DISABLE;')",
         "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "A@B  DISABLE      DISABLE     \n"
                "QVXAP304E The option INSTALL_SEED of type A@B holds DISABLE, which was set through the group key SEEDING: change it through SEEDING rather than to ALL.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'A@B')",
             },
            ""},
        // A key of no option is refused before the hub is asked, naming the keys there are.
        {"unknown option", {"altermfxprefs", "-t", "LZ", "-o", "COLOUR=RED"}, "", "",
         "QVXCTL056W The key COLOUR names no option of this command: nothing is changed; its keys are INSTALL_SEED, "
         "UPGRADE_SEED, SEEDING.\n",
         8,
         {},
         ""},
        {"injected pair", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=NEW;UPGRADE=ALL", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXAP050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"injected group value", {"altermfxprefs", "-t", "LZ", "-o", "SEEDING=NONE;X=1", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXAP050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        // A control character in a value is refused before anything is read, the value shown
        // on one line.
        {"a value with a line end", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=A=B", "UPGRADE_SEED=L1\nL2", "-f"},
         "", "", "QVXCTL055E The value UPGRADE_SEED=L1\\nL2 holds a control character; settings hold printable text only.\n",
            6, {}, ""},
        {"hostile types", {"altermfxprefs", "-t", "O'R", "X\"Y", "<&>", "A]]>B", "-o", "INSTALL_SEED=NEW", "-f"}, "", "", "QVXCTL054I These settings will be added:\n"
                "\n"
                "TYPE  INSTALL_SEED UPGRADE_SEED\n"
                "O'R   NEW          NEW         \n"
                "X\"Y   NEW          NEW         \n"
                "<&>   NEW          NEW         \n"
                "A]]>B NEW          NEW         \n"
                "QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'O''R' OR PRODUCT = 'X\"Y' OR PRODUCT = '<&>' OR PRODUCT = 'A]]>B')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'O''R', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=NEW;')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'X\"Y', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=NEW;')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '<&>', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=NEW;')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'A]]>B', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=NEW;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "<&>|SEEDDIST|INSTALL=NEW;UPGRADE=NEW;|[        ]|16\n"
                "A]]>B|SEEDDIST|INSTALL=NEW;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "O'R|SEEDDIST|INSTALL=NEW;UPGRADE=NEW;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                "X\"Y|SEEDDIST|INSTALL=NEW;UPGRADE=NEW;|[        ]|16\n"
                ""},
        {"a value the request cannot carry", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=A\x01", "-f"}, "", "",
         "QVXCTL055E The value INSTALL_SEED=A\\x01 holds a control character; settings hold printable text only.\n", 6, {},
         ""},
        {"drop all", {"dropmfxprefs"}, "y\n", "", "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE    INSTALL_SEED UPGRADE_SEED\n"
                "DEFAULT NONE         NEW         \n"
                "LZ      NEW          ALL         \n"
                "UX      ALL          NONE        \n"
                "OTHER   ALL          NEW         \n"
                "QVXDP002I Remove the MFX options shown above? (y/n) QVXDP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '*' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'UX' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'OTHER' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                ""},
        {"drop a type", {"dropmfxprefs", "-t", "UX", "-f"}, "", "", "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "UX   ALL          NONE        \n"
                "QVXDP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'UX')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'UX' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                ""},
        {"drop unknown type", {"dropmfxprefs", "-t", "NOPE", "-f"}, "", "", "QVXCTL251E No settings of the types NOPE were found for the command dropmfxprefs.\n"
                "",
            9,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'NOPE')",
             },
            ""},
        // The MFX install options.
        {"install show all", {"showmfxsetupprefs"}, "", "", "\n"
                "Default install setting: ON\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            ""},
        {"install show a type", {"showmfxsetupprefs", "-t", "ABC", "LZ"}, "", "", "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'ABC' OR PRODUCT = 'LZ')",
             },
            ""},
        {"install show no default", {"showmfxsetupprefs", "-t", "DEFAULT", "LZ"}, "",
         "DELETE FROM TAPPLPROPS WHERE PRODUCT = '*A'", "\n"
                "No default install setting is stored.\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = '*A' OR PRODUCT = 'LZ')",
             },
            ""},
        {"install add version", {"putmfxsetupprefs", "-t", "LZ", "-v", "R2", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1,R2   \n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXPS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_INSTALL=YES;VER=R1,R2;I_VER=R1-R1,R2-R2;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1,R2;I_VER=R1-R1,R2-R2;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install add new type", {"putmfxsetupprefs", "-t", "NEW", "-v", "ABCDEFGHIJKL", "-i", "yes", "-f"}, "", "", "QVXCTL054I These settings will be added:\n"
                "\n"
                "TYPE VERSIONS    \n"
                "NEW  ABCDEFGHIJKL\n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXPS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'NEW')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'NEW', 'INSTALL', 'MFX_INSTALL=YES;VER=ABCDEFGHIJKL;I_VER=ABCDEFGH-ABCDEFGH;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "NEW|INSTALL|MFX_INSTALL=YES;VER=ABCDEFGHIJKL;I_VER=ABCDEFGH-ABCDEFGH;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install add, hub state unknown", {"putmfxsetupprefs", "-t", "LZ", "-i", "NO"}, "y\n",
         "DELETE FROM TAPPLPROPS WHERE ID = 'MFX_STAT'", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXSS401W The hub's MFX state is Unknown with status Unknown.\n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXPS002I Add the install options shown above? (y/n) QVXPS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_INSTALL=NO;VER=R1;I_VER=R1-R1;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=NO;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install add, hub state failed", {"putmfxsetupprefs", "-t", "LZ", "-i", "NO", "-f"}, "",
         "UPDATE TAPPLPROPS SET CONFIG = 'MFX_STATE=STOPPED;MFX_STATUS=12;' WHERE ID = 'MFX_STAT'", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXSS401W The hub's MFX state is STOPPED with status 12.\n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXPS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_INSTALL=NO;VER=R1;I_VER=R1-R1;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=NO;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=STOPPED;MFX_STATUS=12;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install injected version", {"putmfxsetupprefs", "-t", "LZ", "-v", "R1;MFX_INSTALL=NO", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXPS050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"install version list", {"putmfxsetupprefs", "-t", "LZ", "-v", "R1,R2", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXPS050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"install edit version", {"altermfxsetupprefs", "-t", "LZ", "-v", "R1/R2", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R2      \n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXAS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_INSTALL=YES;VER=R2;I_VER=R2-R2;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R2;I_VER=R2-R2;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install edit without slash", {"altermfxsetupprefs", "-t", "LZ", "-v", "R1", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL061E The version R1 is not FROM/TO: it is left out; write -v OLD/NEW.\n"
                "QVXCTL504W Some of the requested work was not done.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"install edit without type", {"altermfxsetupprefs", "-v", "R1/R2", "-f"}, "", "", "QVXCTL059E No type was named: nothing is changed; name the types with -t TYPE (showmfxsetupprefs lists the stored ones).\n"
                "QVXAS050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {},
            ""},
        {"install edit injected", {"altermfxsetupprefs", "-t", "LZ", "-v", "R1/R2;MFX_INSTALL=NO", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL504W Some of the requested work was not done.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"install edit default", {"altermfxsetupprefs", "-t", "DEFAULT", "-i", "off", "-f"}, "",
         "DELETE FROM TAPPLPROPS WHERE ID = 'INSTALL'", "\n"
                "No default install setting is stored.\n"
                "\n"
                "Default install setting, to be added: OFF\n"
                "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXAS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = '*A')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '*A', 'INSTALL', 'MFX_INSTALL=OFF;')",
             },
            "*A|INSTALL|MFX_INSTALL=OFF;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install drop version", {"dropmfxsetupprefs", "-t", "LZ", "-v", "R1", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXDS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND ID = 'INSTALL' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install drop missing version", {"dropmfxsetupprefs", "-t", "LZ", "-v", "R9", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL503W The type LZ does not hold VERSION=R9; nothing is removed from it.\n"
                "QVXCTL504W Some of the requested work was not done.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""},
        {"install drop row", {"dropmfxsetupprefs", "-t", "LZ"}, "Y\n", "", "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXDS002I Remove the install options shown above? (y/n) QVXDS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND ID = 'INSTALL' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install drop unknown", {"dropmfxsetupprefs", "-t", "X@Y"}, "", "", "QVXCTL251E No settings of the types X@Y were found for the command dropmfxsetupprefs.\n"
                "",
            9,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'X@Y')",
             },
            ""},
        {"install drop from two types", {"dropmfxsetupprefs", "-t", "LZ", "NOPE", "-v", "R1", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXCTL253E No settings of the type NOPE were found.\n"
                "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "QVXDS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'NOPE')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND ID = 'INSTALL' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"install drop all but the default", {"dropmfxsetupprefs", "-f"}, "",
         "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'UX', 'INSTALL', 'VER=R7;I_VER=R7-R7;')",
         "\n"
                "Default install setting: ON\n"
                "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE VERSIONS\n"
                "LZ   R1      \n"
                "UX   R7      \n"
                "QVXDS150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND ID = 'INSTALL' AND IDVER = '                ' AND PRODVER = '        '",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'UX' AND ID = 'INSTALL' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"types merged and cut", {"showmfxprefs", "-t", "lz", "LZ", "UX", "K0123456789012345678901234567890123456789"}, "", "",
         "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "UX   ALL          NONE        \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'UX' OR PRODUCT = 'K0123456789012345678901234567890')",
             },
            ""},
        // The MFX status.
        {"state of an older online server", {"showmfxstate", "-n", "RT4", "RT1"}, "", "", "QVXST201W The server RT4 is at version 06.22.50, older than 06.23.00; it is not read.\n"
                "\n"
                "SERVER MFX STATE MFX STATUS\n"
                "RT1    IDLE      3         \n"
                "",
            0,
            {"SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"state of every server", {"showmfxstate"}, "", "", "\n"
                "SERVER MFX STATE MFX STATUS\n"
                "HUB    RUNNING   0         \n"
                "RT1    IDLE      3         \n"
                "RT2    BUSY      0         \n"
                "",
            0,
            {"SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"RT2\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"state of named servers", {"showmfxstate", "-n", "*hub", "RT3", "X", "rt1"}, "", "", "QVXST200W The server RT3 is offline; it is not read.\n"
                "QVXST201W The server RT3 is at version 06.22.00, older than 06.23.00; it is not read.\n"
                "QVXST202W The hub knows no server X.\n"
                "QVXST202W The hub knows no server rt1.\n"
                "\n"
                "SERVER MFX STATE MFX STATUS\n"
                "HUB    RUNNING   0         \n"
                "",
            0,
            {"SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"state while suspended", {"showmfxstate", "--hubrexname", "RT1"}, "",
         "INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX', 'SUSPEND', 'MFX_SUSPEND=YES;')",
         "QVXST203I MFX processing is suspended on the hub.\n"
                "\n"
                "SERVER MFX STATE MFX STATUS\n"
                "RT1    IDLE      3         \n"
                "",
            0,
            {"SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"RT1\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"state, no server left", {"showmfxstate", "-n", "RT3", "X"}, "", "", "QVXST200W The server RT3 is offline; it is not read.\n"
                "QVXST201W The server RT3 is at version 06.22.00, older than 06.23.00; it is not read.\n"
                "QVXST202W The hub knows no server X.\n"
                "QVXST050E Nothing usable is left to do: no server to read, or no change the settings can hold.\n"
                "",
            6,
            {"SELECT NODE, JQONLINE, VERSION, THRUNODE FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS'",
             },
            ""},
    };
    // The table is built at the first call and lives until the program ends, so callers may keep
    // references to its entries.
    return cases;
}

// Runs the steps of a table one upon the other, without SetUp in between: each step finds the rows
// the previous one left, so the order of a table is part of the test and a step cannot be taken
// out or moved alone. The checks are EXPECTs and do not stop the loop, so one early difference can
// bring failures in the steps after it; the first is the one to look at.
void PropsCommands::runSteps(const std::vector<PropsCmdCase> &steps) {
    for (const PropsCmdCase &c : steps) {
        SCOPED_TRACE(c.name);
        // Read anew for each step, so an empty rows field means unchanged by this step, not
        // unchanged since the test began. In the life of SEQ the step "shown" leaves the field
        // empty although the table then holds one row more than the fixture.
        std::string before = hubRows();
        // The log would otherwise go on from step to step, and the second step would be compared
        // with the statements of the first as well.
        hub_->clearStatements();
        // Each step is a process of its own, so whatever a later step sees of an earlier one has
        // been stored by the hub and was not kept in memory by qvxctl.
        CmdRun r = run(c.args, c.input);
        checkPropsCase(c, r, optionStatements(), hubRows(), before);
    }
}

// The cases are independent of each other: a case may be added, moved or taken out without
// touching the rest of the table.
TEST_F(PropsCommands, CommandLinesPrintRunAndSave) {
    // Several cases expect a refusal that leaves the row alone. The value NEW;UPGRADE=ALL for
    // INSTALL_SEED would, once written to CONFIG, set a second option that the request does not
    // name; the case expects status 6, no UPDATE after the load, and the old rows. The version
    // list R1,R2 is refused in the same way, since a comma separates the versions of one row. The
    // key COLOUR is refused earlier still, with status 8 and no statement at all.
    for (const PropsCmdCase &c : propsCmdCases()) {
        // Adds the name of the case to failures raised inside SetUp, hubDb and ctl as well, whose
        // own messages do not tell which case was running.
        SCOPED_TRACE(c.name);
        // gtest calls SetUp once for the whole test, so the loop calls it again for each case;
        // without that a case would find the rows its predecessor saved.
        SetUp();
        // Has to come after SetUp, which would delete the rows again. "set through the group key"
        // adds a type A@B this way, with both options on DISABLE, and then expects that changing
        // one of them alone is refused with status 6.
        if (!c.setup.empty()) hubDb(c.setup);
        // Taken after setup, so that an empty rows field means that the command changed nothing,
        // even where the setup has already moved the table away from kHubRows.
        std::string fixture = hubRows();
        // The last step before the run, so that the log holds what the command causes and nothing
        // from its preparation.
        hub_->clearStatements();
        CmdRun r = run(c.args, c.input);
        // The order in which the arguments are evaluated does not matter: hubRows reads the
        // database file through sqlite3 and adds nothing to the hub's log, and collecting the
        // statements changes no row.
        checkPropsCase(c, r, optionStatements(), hubRows(), fixture);
    }
}


// The life of one product type, SEQ, from its first setting until it is gone. Adding
// INSTALL_SEED=NEW stores INSTALL=NEW;UPGRADE=NEW, the second value coming from the row of product
// *. The change to UPGRADE_SEED=NONE has to write INSTALL=NEW again, because an UPDATE replaces
// the whole CONFIG text and would lose an option it left out. After the drop the rows are those of
// the fixture, and the last listing ends with status 9.
const std::vector<PropsCmdCase> &propsTypeLifeSteps() {
    // The statements tell whether a row was found: an INSERT for a type without one, an UPDATE for
    // a type that has one. The first step reads twice before its INSERT, for SEQ and then for the
    // product *; the later steps read once. The removal gives y on standard input and so goes
    // through the question, while the add and the change skip it with -f.
    static const std::vector<PropsCmdCase> steps = {
        {"added", {"altermfxprefs", "-t", "SEQ", "-o", "INSTALL_SEED=NEW", "-f"}, "", "", "QVXCTL054I These settings will be added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "SEQ  NEW          NEW         \n"
                "QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'SEQ')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'SEQ', 'SEEDDIST', 'INSTALL=NEW;UPGRADE=NEW;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "SEQ|SEEDDIST|INSTALL=NEW;UPGRADE=NEW;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"shown", {"showmfxprefs", "-t", "SEQ"}, "", "", "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "SEQ  NEW          NEW         \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'SEQ')",
             },
            ""},
        {"changed", {"altermfxprefs", "-t", "SEQ", "-o", "UPGRADE_SEED=NONE", "-f"}, "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "SEQ  NEW          NEW         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "SEQ  NEW          NONE        \n"
                "QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'SEQ')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NEW;UPGRADE=NONE;' WHERE GRPID = '5530' AND PRODUCT = 'SEQ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "SEQ|SEEDDIST|INSTALL=NEW;UPGRADE=NONE;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"removed", {"dropmfxprefs", "-t", "SEQ"}, "y\n", "", "QVXCTL052I These settings will be removed:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "SEQ  NEW          NONE        \n"
                "QVXDP002I Remove the MFX options shown above? (y/n) QVXDP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'SEQ')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'SEQ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
        {"gone", {"showmfxprefs", "-t", "SEQ"}, "", "", "QVXCTL252I No settings of the types SEQ were found for the command showmfxprefs.\n"
                "",
            9,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'SEQ')",
             },
            ""},
    };
    return steps;
}

// The suspension of the hub is one row, product HUBREX with the ID SUSPEND, and these eight steps
// lead it from no row to YES, then NO, YES again and back to no row. Resuming does not delete the
// row but stores MFX_SUSPEND=NO, so the next pause is an UPDATE where the first one was an INSERT.
// Of the commands used here just dropmfxpause deletes it.
const std::vector<PropsCmdCase> &propsSuspendSteps() {
    // A request for the state that is already there ends with status 6 and no question: "nothing
    // to drop", "nothing to resume" and "already paused" each have a y waiting that the command
    // does not ask for. unpausemfx reads the hub's MFX state and the older servers before the
    // suspension, but its warning about RT2 is expected just where there is something to resume. A
    // declined resume ends with 0 and leaves YES in the row, which the next step needs.
    static const std::vector<PropsCmdCase> steps = {
        {"nothing to drop", {"dropmfxpause"}, "y\n", "", "QVXDM400E The MFX suspension of the hub is already as requested, or there is none.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"nothing to resume", {"unpausemfx"}, "y\n", "", "QVXUM400E The MFX suspension of the hub is already as requested, or there is none.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"paused", {"pausemfx", "-f"}, "", "", "QVXPM150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HUBREX', 'SUSPEND', 'MFX_SUSPEND=YES;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                "HUBREX|SUSPEND|MFX_SUSPEND=YES;|[        ]|16\n"
                ""},
        {"already paused", {"pausemfx"}, "y\n", "", "QVXPM400E The MFX suspension of the hub is already as requested, or there is none.\n"
                "",
            6,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"resume declined", {"unpausemfx"}, "n\n", "", "QVXUM402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXUM002I Resume MFX processing on the hub? (y/n) ",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             },
            ""},
        {"resumed", {"unpausemfx", "-f"}, "", "", "QVXUM402W These online servers are older than the command needs: RT2 (06.23.05).\n"
                "QVXUM150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_SUSPEND=NO;' WHERE GRPID = '5530' AND PRODUCT = 'HUBREX' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                "HUBREX|SUSPEND|MFX_SUSPEND=NO;|[        ]|16\n"
                ""},
        {"paused again", {"pausemfx"}, "y\n", "", "QVXPM002I Suspend MFX processing on the hub? (y/n) QVXPM150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'MFX_SUSPEND=YES;' WHERE GRPID = '5530' AND PRODUCT = 'HUBREX' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                "HUBREX|SUSPEND|MFX_SUSPEND=YES;|[        ]|16\n"
                ""},
        {"dropped", {"dropmfxpause", "-f"}, "", "", "QVXDM150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SUSPEND' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
             "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'HUBREX' AND ID = 'SUSPEND' AND IDVER = '                ' AND PRODVER = '        '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
    };
    return steps;
}

// SetUp runs once before the test, so the first step finds no row for SEQ and the remaining steps
// build on what it stored.
TEST_F(PropsCommands, TypeAddedShownChangedAndRemoved) { runSteps(propsTypeLifeSteps()); }

// Begins without a SUSPEND row: kHubRows has none, and SetUp deletes one that a case of another
// test has inserted, as "state while suspended" does. The first two steps depend on that.
TEST_F(PropsCommands, SuspensionPausedResumedAndDropped) { runSteps(propsSuspendSteps()); }


// A fresh QVXCTL_HOME holds no session.
std::string propsNoLogin() {
    // The text is a shell assignment that qvxctlRun puts unquoted before the command, so the path
    // must not hold blanks. It leads qvxctl to a directory other than the one that holds the
    // session of the suite's login. Both cases that use it expect status 2 and a message that
    // names qvxctl login.
    return "QVXCTL_HOME=" + testsupport::processScratchDir("/tmp/props-nologin-");
}

// Cases whose outcome is decided by something other than the command line: the session, the hub's
// version, mirror mode or a failure on the way. The two failures at the save of UX differ in what
// they leave behind. With fault, the UPDATE is logged but not stored, OTHER is still saved, and
// the status is 7. With close, the row of UX is stored although its answer is lost, OTHER is not
// tried, and the status is 4. LZ is saved in both, as there is no rollback.
const std::vector<PropsHubCase> &propsHubCases() {
    // The host asks the hub's version with two statements, the load is the third: "fail 5"
    // meets the second of the three updates.
    static const std::vector<PropsHubCase> cases = {
        {{"no login", {"showmfxstate"}, "", "", "QVXCTL220E The command showmfxstate needs a login: run qvxctl login -s URL -u USER.\n"
                "",
            2,
            {},
            ""}, "", propsNoLogin()},
        {{"no login, change", {"pausemfx", "-f"}, "", "", "QVXCTL220E The command pausemfx needs a login: run qvxctl login -s URL -u USER.\n"
                "",
            2,
            {},
            ""}, "", propsNoLogin()},
        {{"older hub refuses install options", {"putmfxsetupprefs", "-t", "LZ", "-v", "R2", "-f"}, "", "", "QVXCTL106E The command putmfxsetupprefs needs hub version 06.30.00; the hub is at version 06.23.05.\n"
                "",
            3,
            {},
            ""},
         "", "HUB_VERSION=06.23.05"},
        {{"older hub lists options", {"showmfxprefs", "-t", "LZ"}, "", "", "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ')",
             },
            ""}, "", "HUB_VERSION=06.23.05"},
        {{"mirror hub", {"showmfxprefs"}, "", "", "QVXCTL097E The hub met an exception while it served the command showmfxprefs.\n"
                "",
            7,
            {},
            ""}, "mirror on", ""},
        {{"fault at the second save", {"altermfxprefs", "-t", "LZ", "UX", "OTHER", "-o", "INSTALL_SEED=NONE", "-f"}, "", "",
          "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE  INSTALL_SEED UPGRADE_SEED\n"
                "LZ    NEW          ALL         \n"
                "UX    ALL          NONE        \n"
                "OTHER ALL          NEW         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE  INSTALL_SEED UPGRADE_SEED\n"
                "LZ    NONE         ALL         \n"
                "UX    NONE         NONE        \n"
                "OTHER NONE         NEW         \n"
                "QVXCTL062E The settings were not all saved: the hub refused a statement (its log tells why); run the command again (showmfxprefs shows what is stored).\n"
                "QVXAP151E One or more settings were not saved.\n"
                "",
            7,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'UX' OR PRODUCT = 'OTHER')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NONE;UPGRADE=ALL;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NONE;UPGRADE=NONE;' WHERE GRPID = '5530' AND PRODUCT = 'UX' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NONE;UPGRADE=NEW;' WHERE GRPID = '5530' AND PRODUCT = 'OTHER' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""}, "fail 5 fault", ""},
        {{"connection closed at the second save", {"altermfxprefs", "-t", "LZ", "UX", "OTHER", "-o", "INSTALL_SEED=NONE", "-f"},
          "", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE  INSTALL_SEED UPGRADE_SEED\n"
                "LZ    NEW          ALL         \n"
                "UX    ALL          NONE        \n"
                "OTHER ALL          NEW         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE  INSTALL_SEED UPGRADE_SEED\n"
                "LZ    NONE         ALL         \n"
                "UX    NONE         NONE        \n"
                "OTHER NONE         NEW         \n"
                "QVXCTL062E The settings were not all saved: the hub stopped answering while they were written; run the command again (showmfxprefs shows what is stored).\n"
                "QVXAP151E One or more settings were not saved.\n"
                "",
            4,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'UX' OR PRODUCT = 'OTHER')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NONE;UPGRADE=ALL;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NONE;UPGRADE=NONE;' WHERE GRPID = '5530' AND PRODUCT = 'UX' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=NONE;UPGRADE=NONE;|[        ]|16\n"
                ""}, "fail 5 close", ""},
        {{"broken answer to the load", {"showmfxprefs"}, "", "", "QVXCTL099E The command showmfxprefs met an internal error.\n"
                "",
            8,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             },
            ""}, "fail 3 broken", ""},
        {{"fault at the load", {"showmfxsetupprefs"}, "", "", "QVXCTL097E The hub met an exception while it served the command showmfxsetupprefs.\n"
                "",
            7,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                '",
             },
            ""}, "fail 3 fault", ""},
    };
    return cases;
}

// The order within a case matters. SetUp comes first, as it would take back the version and the
// armed failure; then follow the version, the snapshot of the rows, the clearing of the log, the
// control verb and at last the command. A step that sent statements to the hub between the verb
// and the command would shift the count of a "fail" verb.
TEST_F(PropsCommands, LoginVersionMirrorAndFailures) {
    // At 06.23.05 the hub is too old for putmfxsetupprefs, which ends with status 3 without
    // reading an option row, while showmfxprefs still works on the same hub. A failure at the load
    // itself shows no table: a broken answer there gives status 8 and a fault gives 7.
    for (const PropsHubCase &h : propsHubCases()) {
        const PropsCmdCase &c = h.c;
        SCOPED_TRACE(c.name);
        SetUp();
        // A copy, because the text may be emptied below and the table is constant.
        std::string env = h.env;
        if (env.rfind("HUB_VERSION=", 0) == 0) {
            // HUB_VERSION= is 12 characters long, so substr(12) is the version behind it:
            // HUB_VERSION=06.23.05 gives 06.23.05. The change goes to the row that SetUp sets back
            // to 06.30.00 for the next case.
            hub_->exec("JQSRV", "UPDATE INODESTS SET VERSION = '" + env.substr(12) + "' WHERE NODE = 'HUB'");
            // Emptied for two reasons: the text is no setting for qvxctl, and an empty env makes
            // the check at the end of the loop use the filtered statements. qvxctl is logged in
            // here and does look up the hub's version, which must not count as an option
            // statement.
            env.clear();
        }
        // None of these cases has a setup of its own, so this is the table of kHubRows; the
        // version change before it concerns the server table and not the option rows.
        std::string fixture = hubRows();
        // Removes the version update above from the log, which the whole-log comparison further
        // down would otherwise be open to.
        hub_->clearStatements();
        // Directly before the command, because a "fail N" verb counts statements from here on, the
        // host's own look-ups included. With "fail 3" these two look-ups pass and the load is the
        // third, where the failure comes; if the host asked the version with one statement more or
        // less, the numbers in the table would have to follow.
        if (!h.ctl.empty()) ctl(h.ctl);
        // Calls qvxctlRun itself because run has no parameter for environment settings.
        CmdRun r = qvxctlRun(work_->path(), c.args, c.input, env);
        // Cases that still have an env here are the ones without a login. For them the whole log
        // is compared, look-ups included, and has to be empty: qvxctl must refuse the command
        // before it asks the hub for anything. In the other cases the look-ups are expected and
        // filtered out.
        checkPropsCase(c, r, env.empty() ? optionStatements() : hub_->statements(), hubRows(), fixture);
    }
}


// Values that hold "=" and the hostile values of the hub's dialect, stored and read back
// unchanged.
const std::vector<PropsCmdCase> &propsValueSteps() {
    // The versions are stored sorted by byte value and not in the order given: a'b comes first on
    // the command line, but < (0x3C) and ] (0x5D) go before a (0x61). I_VER keeps the same order,
    // with each version on both sides of a dash. No MFX_INSTALL is written, since -i was not given
    // and an option without a value is left out. In the INSERT the quote of a'b is doubled, and
    // the stored row holds a single one again.
    static const std::vector<PropsCmdCase> steps = {
        {"hostile versions stored", {"putmfxsetupprefs", "-t", "HV", "-v", "a'b", "<&>", "x\"y", "]]>", "k=v", "q@r",
                                     "-f"}, "", "",
    "QVXCTL054I These settings will be added:\n"
        "\n"
        "TYPE VERSIONS               \n"
        "HV   <&>,]]>,a'b,k=v,q@r,x\"y\n"
        "QVXSS402W These online servers are older than the command needs: RT2 (06.23.05).\n"
        "QVXPS150I The settings were saved.\n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'MFX_STAT' AND IDVER = '                ' AND (PRODUCT = 'HUBREX')",
     "SELECT NODE, VERSION FROM JQSRV.INODESTS AT ('*HUB') WHERE PRODUCT = 'HS' AND JQONLINE = 'Y' AND VERSION > '06.22.99' AND VERSION < '06.30.00'",
     "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'HV')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HV', 'INSTALL', 'VER=<&>,]]>,a''b,k=v,q@r,x\"y;I_VER=<&>-<&>,]]>-]]>,a''b-a''b,k=v-k=v,q@r-q@r,x\"y-x\"y;')",
     },
    "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
        "HV|INSTALL|VER=<&>,]]>,a'b,k=v,q@r,x\"y;I_VER=<&>-<&>,]]>-]]>,a'b-a'b,k=v-k=v,q@r-q@r,x\"y-x\"y;|[        ]|16\n"
        "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
        "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
        "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
        "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
        "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
        "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
        ""},
        {"hostile versions read back", {"showmfxsetupprefs", "-t", "HV"}, "", "",
    "\n"
        "TYPE VERSIONS               \n"
        "HV   <&>,]]>,a'b,k=v,q@r,x\"y\n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'INSTALL' AND IDVER = '                ' AND (PRODUCT = 'HV')",
     },
    ""},
        {"= stored", {"altermfxprefs", "-t", "EQ", "-o", "INSTALL_SEED=A=B", "UPGRADE_SEED=L1", "-f"}, "", "",
    "QVXCTL054I These settings will be added:\n"
        "\n"
        "TYPE INSTALL_SEED UPGRADE_SEED\n"
        "EQ   A=B          L1          \n"
        "QVXAP150I The settings were saved.\n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'EQ')",
     "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'EQ', 'SEEDDIST', 'INSTALL=A=B;UPGRADE=L1;')",
     },
    "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
        "HV|INSTALL|VER=<&>,]]>,a'b,k=v,q@r,x\"y;I_VER=<&>-<&>,]]>-]]>,a'b-a'b,k=v-k=v,q@r-q@r,x\"y-x\"y;|[        ]|16\n"
        "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
        "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
        "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
        "EQ|SEEDDIST|INSTALL=A=B;UPGRADE=L1;|[        ]|16\n"
        "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
        "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
        "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
        ""},
        {"= read back", {"showmfxprefs", "-t", "EQ"}, "", "",
    "\n"
        "TYPE INSTALL_SEED UPGRADE_SEED\n"
        "EQ   A=B          L1          \n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'EQ')",
     },
    ""},
    };
    return steps;
}

// The later steps take values that contain =. A pair is divided at its first =, so
// INSTALL_SEED=A=B means the value A=B and is stored as INSTALL=A=B; the listing after it has to
// show A=B again. Each value is stored by one step and read by the next, a separate process, so
// the second one works on what came back out of the database. The row of HV stays in the table
// until the end and appears in the rows expected after EQ.
TEST_F(PropsCommands, HostileValuesStoredAndReadBack) { runSteps(propsValueSteps()); }

// One change read, shown, confirmed and saved: the case the memory check runs qvxctl under
// valgrind for (PropsMemcheck).
const std::vector<PropsCmdCase> &propsMemcheckSteps() {
    // One command for two types, one with a row and one without, so both kinds of write occur: an
    // UPDATE for LZ and an INSERT for NEW. LZ keeps its own INSTALL=NEW, while NEW takes
    // INSTALL=NONE from the row of product *, which the second SELECT fetches. The table of
    // current settings lists LZ alone, the one after it both. The answer y leads through the
    // question, which -f would skip.
    static const std::vector<PropsCmdCase> steps = {
        {"edit confirmed", {"altermfxprefs", "-t", "LZ", "NEW", "-o", "UPGRADE_SEED=NONE"}, "y\n", "", "QVXCTL050I These are the current settings:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          ALL         \n"
                "QVXCTL051I These settings will be changed or added:\n"
                "\n"
                "TYPE INSTALL_SEED UPGRADE_SEED\n"
                "LZ   NEW          NONE        \n"
                "NEW  NONE         NONE        \n"
                "QVXAP002I Change the MFX options as shown above? (y/n) QVXAP150I The settings were saved.\n"
                "",
            0,
            {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = 'LZ' OR PRODUCT = 'NEW')",
             "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
             "UPDATE JQSRV.TAPPLPROPS SET CONFIG = 'INSTALL=NEW;UPGRADE=NONE;' WHERE GRPID = '5530' AND PRODUCT = 'LZ' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                '",
             "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'NEW', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=NONE;')",
             },
            "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
                "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
                "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
                "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
                "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=NONE;|[        ]|16\n"
                "NEW|SEEDDIST|INSTALL=NONE;UPGRADE=NONE;|[        ]|16\n"
                "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
                "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
                ""},
    };
    return steps;
}

// A single command, so a run under a slow wrapper stays short; the checks are the same with and
// without one. A wrapper must leave standard output to qvxctl, because whatever it printed there
// would be compared as part of the output. What it reports on standard error goes to err.txt and
// is not looked at here.
TEST_F(PropsCommands, OneEditReadShownAndSaved) { runSteps(propsMemcheckSteps()); }

// The dialect's hostile values as product types: each lands in its own row, is read back by
// its own literal and removed alone.
std::vector<std::string> propsHostileArgs(const char *command, std::vector<std::string> tail) {
    // Builds the command, -t and twelve types, followed by the tail. The three steps share this
    // list, so the types removed are exactly the ones that were added. The types hold characters
    // with a meaning on the way to the row: quotes and -- in SQL, % and _ and * in patterns, & and
    // < and ]]> in XML, and letters outside ASCII. Some are given in lower case, and the
    // statements expect them in upper case with ü left as it is: Zürich becomes ZüRICH.
    std::vector<std::string> args{command, "-t", "'",      "\"",        "*%_;",       "line end", "&apos;",
                                  "]]>",   "<&", "@",      "Zürich ✓ 日本", "x\" OR \"1\"=\"1", "a'; DELETE FROM TGROUP; --",
                                  "HGRP_*"};
    // The tail has to follow the types, because -t takes the words after it up to the next option,
    // so -o or -f ends the list. showmfxprefs passes an empty tail, and its types simply run to
    // the end of the command line.
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

// Each type has to stay plain text from the command line to its row. A quote is doubled inside the
// literal, so the type ' is written as '''' and the one that contains DELETE FROM TGROUP remains a
// single value. *%_; and HGRP_* are compared with = and match themselves alone, which is why the
// row of product * survives the removal. The semicolon is accepted here, unlike in an option's
// value, since a type is stored in PRODUCT and not in CONFIG.
const std::vector<PropsCmdCase> &propsHostileTypeSteps() {
    // The first column is 26 wide, the length of A'; DELETE FROM TGROUP; --, and shorter types are
    // filled up to that. The width counts UTF-16 code units: ZüRICH ✓ 日本 has 11 of them, though 18
    // bytes, so 15 blanks and the separator follow it. Many editors draw its last two characters
    // at double width, and the line then looks shifted by two; lining it up by eye would break the
    // expected output.
    static const std::vector<PropsCmdCase> steps = {
        {"hostile types inserted", propsHostileArgs("altermfxprefs", {"-o", "UPGRADE_SEED=ALL", "-f"}), "", "",
    "QVXCTL054I These settings will be added:\n"
        "\n"
        "TYPE                       INSTALL_SEED UPGRADE_SEED\n"
        "'                          NONE         ALL         \n"
        "\"                          NONE         ALL         \n"
        "*%_;                       NONE         ALL         \n"
        "LINE END                   NONE         ALL         \n"
        "&APOS;                     NONE         ALL         \n"
        "]]>                        NONE         ALL         \n"
        "<&                         NONE         ALL         \n"
        "@                          NONE         ALL         \n"
        "ZüRICH ✓ 日本                NONE         ALL         \n"
        "X\" OR \"1\"=\"1               NONE         ALL         \n"
        "A'; DELETE FROM TGROUP; -- NONE         ALL         \n"
        "HGRP_*                     NONE         ALL         \n"
        "QVXAP150I The settings were saved.\n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '''' OR PRODUCT = '\"' OR PRODUCT = '*%_;' OR PRODUCT = 'LINE END' OR PRODUCT = '&APOS;' OR PRODUCT = ']]>' OR PRODUCT = '<&' OR PRODUCT = '@' OR PRODUCT = 'ZüRICH ✓ 日本' OR PRODUCT = 'X\" OR \"1\"=\"1' OR PRODUCT = 'A''; DELETE FROM TGROUP; --' OR PRODUCT = 'HGRP_*')",
     "SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '*')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '''', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '\"', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '*%_;', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'LINE END', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '&APOS;', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', ']]>', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '<&', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', '@', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'ZüRICH ✓ 日本', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'X\" OR \"1\"=\"1', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'A''; DELETE FROM TGROUP; --', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     "INSERT INTO JQSRV.TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'HGRP_*', 'SEEDDIST', 'INSTALL=NONE;UPGRADE=ALL;')",
     },
    "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
        "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
        "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
        "\"|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "&APOS;|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "'|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
        "*%_;|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "<&|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "@|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "A'; DELETE FROM TGROUP; --|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "HGRP_*|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "LINE END|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
        "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
        "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
        "X\" OR \"1\"=\"1|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "ZüRICH ✓ 日本|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        "]]>|SEEDDIST|INSTALL=NONE;UPGRADE=ALL;|[        ]|16\n"
        ""},
        {"hostile types read back", propsHostileArgs("showmfxprefs", {}), "", "",
    "\n"
        "TYPE                       INSTALL_SEED UPGRADE_SEED\n"
        "'                          NONE         ALL         \n"
        "\"                          NONE         ALL         \n"
        "*%_;                       NONE         ALL         \n"
        "LINE END                   NONE         ALL         \n"
        "&APOS;                     NONE         ALL         \n"
        "]]>                        NONE         ALL         \n"
        "<&                         NONE         ALL         \n"
        "@                          NONE         ALL         \n"
        "ZüRICH ✓ 日本                NONE         ALL         \n"
        "X\" OR \"1\"=\"1               NONE         ALL         \n"
        "A'; DELETE FROM TGROUP; -- NONE         ALL         \n"
        "HGRP_*                     NONE         ALL         \n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '''' OR PRODUCT = '\"' OR PRODUCT = '*%_;' OR PRODUCT = 'LINE END' OR PRODUCT = '&APOS;' OR PRODUCT = ']]>' OR PRODUCT = '<&' OR PRODUCT = '@' OR PRODUCT = 'ZüRICH ✓ 日本' OR PRODUCT = 'X\" OR \"1\"=\"1' OR PRODUCT = 'A''; DELETE FROM TGROUP; --' OR PRODUCT = 'HGRP_*')",
     },
    ""},
        {"hostile types removed", propsHostileArgs("dropmfxprefs", {"-f"}), "", "",
    "QVXCTL052I These settings will be removed:\n"
        "\n"
        "TYPE                       INSTALL_SEED UPGRADE_SEED\n"
        "'                          NONE         ALL         \n"
        "\"                          NONE         ALL         \n"
        "*%_;                       NONE         ALL         \n"
        "LINE END                   NONE         ALL         \n"
        "&APOS;                     NONE         ALL         \n"
        "]]>                        NONE         ALL         \n"
        "<&                         NONE         ALL         \n"
        "@                          NONE         ALL         \n"
        "ZüRICH ✓ 日本                NONE         ALL         \n"
        "X\" OR \"1\"=\"1               NONE         ALL         \n"
        "A'; DELETE FROM TGROUP; -- NONE         ALL         \n"
        "HGRP_*                     NONE         ALL         \n"
        "QVXDP150I The settings were saved.\n"
        "",
    0,
    {"SELECT PRODUCT, ID, CONFIG FROM JQSRV.TAPPLPROPS AT (\"*HUB\") WHERE GRPID = '5530' AND PRODVER = '        ' AND ID = 'SEEDDIST' AND IDVER = '                ' AND (PRODUCT = '''' OR PRODUCT = '\"' OR PRODUCT = '*%_;' OR PRODUCT = 'LINE END' OR PRODUCT = '&APOS;' OR PRODUCT = ']]>' OR PRODUCT = '<&' OR PRODUCT = '@' OR PRODUCT = 'ZüRICH ✓ 日本' OR PRODUCT = 'X\" OR \"1\"=\"1' OR PRODUCT = 'A''; DELETE FROM TGROUP; --' OR PRODUCT = 'HGRP_*')",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '''' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '\"' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '*%_;' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'LINE END' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '&APOS;' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = ']]>' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '<&' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = '@' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'ZüRICH ✓ 日本' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'X\" OR \"1\"=\"1' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'A''; DELETE FROM TGROUP; --' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     "DELETE FROM JQSRV.TAPPLPROPS WHERE GRPID = '5530' AND PRODUCT = 'HGRP_*' AND ID = 'SEEDDIST' AND IDVER = '                ' AND PRODVER = '        '",
     },
    "*A|INSTALL|MFX_INSTALL=ON;|[        ]|16\n"
        "LZ|INSTALL|MFX_INSTALL=YES;VER=R1;I_VER=R1-R1;|[        ]|16\n"
        "HUBREX|MFX_STAT|MFX_STATE=RUNNING;MFX_STATUS=0;|[        ]|16\n"
        "*|SEEDDIST|INSTALL=NONE;UPGRADE=NEW;|[        ]|16\n"
        "LZ|SEEDDIST|INSTALL=NEW;UPGRADE=ALL;|[        ]|16\n"
        "OTHER|SEEDDIST|INSTALL=ALL;|[        ]|16\n"
        "UX|SEEDDIST|INSTALL=ALL;UPGRADE=NONE;|[        ]|16\n"
        ""},
    };
    return steps;
}

TEST_F(PropsCommands, HostileTypesInsertedReadAndRemoved) {
    // Taken after SetUp and before the first insert, as the state to which the three steps have to
    // return.
    std::string fixture = hubRows();
    // The first step gives INSTALL=NONE to each new type, taken from the row of product *, and
    // UPGRADE=ALL from the request. The listing in the second step then has to find the twelve
    // types by the same literals with which they were inserted.
    runSteps(propsHostileTypeSteps());
    // The removal step already lists the rows it expects; this compares the table with the
    // snapshot as well, so twelve inserts and twelve deletes have to cancel out whatever rows the
    // fixture holds.
    EXPECT_EQ(hubRows(), fixture);
}

// Needs no hub and is therefore no test of the fixture: it looks at the eleven plugin files
// themselves. The file name, the soname stored inside and the single symbol a plugin defines all
// have to be the keyword of its command.
TEST(PropsPlugins, EachIsNamedByItsKeywordAndExportsItsEntryAlone) {
    // The keywords are written out by hand, so a new command has to be added here too, or its
    // plugin goes unchecked.
    for (const char *keyword : {"putmfxsetupprefs", "altermfxsetupprefs", "dropmfxsetupprefs", "showmfxsetupprefs",
                                "altermfxprefs", "dropmfxprefs", "showmfxprefs", "pausemfx", "unpausemfx",
                                "dropmfxpause", "showmfxstate"}) {
        // Eleven files pass through the same two checks, and the trace tells which of them failed.
        SCOPED_TRACE(keyword);
        // The file is named by the keyword alone, without a lib in front or an ending such as .so.
        std::string file = std::string(PROPS_PLUGIN_DIR) + "/" + keyword;
        // The defined dynamic symbols: the entry alone (the host's services stay undefined).
        const ycxtest::SharedObjectFacts facts = ycxtest::sharedObjectFacts(file);
        // The soname is set when the plugin is linked, apart from the file name, so a file that
        // was merely renamed or copied under another keyword fails here.
        EXPECT_EQ(facts.soname, keyword);
        // Compared with a list of exactly one name, so a helper function that becomes visible
        // outside its plugin fails the test just as a missing entry does. The symbols found are
        // printed with the failure, which shows the name that is too many.
        EXPECT_EQ(facts.defined, std::vector<std::string>{keyword}) << facts.symbols;
    }
}

} // namespace propscmd
