// The Java commands' stages through qvxctl: the operation checks, the installation and Java
// checks, the credentials from the command line, the prompts and the stored file, the
// entries that must reach the class byte for byte, the Java command's status, and memcheck.
#include "jc_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace javacmds {
namespace {

using Strings = std::vector<std::string>;
const Strings kLogin = {"-s", "srv", "-u", "alice", "-p", "pw-Launch-5150"};

Strings withLogin(const Strings &options) {
    Strings all = kLogin;
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

using JcChecks = jctest::JcFixture;

TEST_F(JcChecks, OperationChecksEndInTheirOrder) {
    const char *neither = "QVXDV090E Name the workspaces to delete (-w, -q, -n) or give their object id (-i).\n";
    const struct {
        const char *command;
        Strings options;
        const char *line;
    } cases[] = {
        {"makesitbind", {"-a", "item"}, "QVXSA089E No situation is named: give one or more with -i.\n"},
        {"makesitbind", {"-i", "s1"}, "QVXSA090E The navigator item is missing: give it with -a.\n"},
        // A valued option takes the next argument whatever it is: -a takes "-i", s1 is passed over.
        {"makesitbind", {"-a", "-i", "s1"}, "QVXSA089E No situation is named: give one or more with -i.\n"},
        {"showsitbinds", {}, "QVXSA090E The navigator item is missing: give it with -a.\n"},
        {"dropsitbind", {"-a", ""}, "QVXSA090E The navigator item is missing: give it with -a.\n"},
        {"loadsitbinds", {"-a", "item"}, "QVXSA088E The XML file is missing: give it with -x.\n"},
        {"dumpsitbinds", {"-x"}, "QVXSA088E The XML file is missing: give it with -x.\n"},
        {"makesysgrant", {"-a", "item"}, "QVXSG087E The navigator is missing: give it with -n.\n"},
        {"showsysgrants", {}, "QVXSG087E The navigator is missing: give it with -n.\n"},
        {"dropsysgrant", {"-a", "item", "-m", "m1"}, "QVXSG087E The navigator is missing: give it with -n.\n"},
        {"loadsysgrants", {"-x", "f.xml"}, "QVXSG087E The navigator is missing: give it with -n.\n"},
        {"dumpsysgrants", {"-n"}, "QVXSG087E The navigator is missing: give it with -n.\n"},
        {"loadsysgrants", {"-n", "nav"}, "QVXSG088E The XML file is missing: give it with -x.\n"},
        {"showsysgrants", {"-n", "nav"}, "QVXSG090E The navigator item is missing: give it with -a.\n"},
        {"makesysgrant", {"-n", "nav", "-a", "item", "-i", "s1"},
         "QVXSG089E No managed system is named: give one or more with -m.\n"},
        {"dropview", {"-r", "u1", "-t", "T"}, neither},
        {"dropview", {"-w", "-i"}, neither},
        {"dropview", {"-i", "7", "-w", "ws"},
         "QVXDV089E Give either an object id (-i) or names (-w, -q, -n), not both.\n"},
    };
    for (const auto &c : cases) {
        jctest::Ran r = run(c.command, withLogin(c.options));
        EXPECT_EQ(r.status, 6) << c.command << " " << r.err;
        EXPECT_EQ(r.out, c.line) << c.command;
    }
    // Without any login option and none stored: the credentials come first.
    for (const char *command : {"makesitbind", "showsysgrants", "dropview"}) {
        jctest::Ran r = run(command, {"-a", "item"});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, "QVXCTL100E No stored credentials were found for this command.\n") << command;
    }
}

TEST_F(JcChecks, InstallationAndJavaFailuresNameWhatIsMissing) {
    std::string home = std::string(JC_FIXTURE) + "/home";
    std::string file = dir_ + "/plain";
    ycxtest::spill(file, "x");
    std::string noClasses = installation("noclasses", {"classes"});
    std::string noUtil = installation("noutil", {"classes/util.jar"});
    std::string noCli = installation("nocli", {"lx8266/ue/jars/WorkspaceImportExportCLI.jar"});
    const struct {
        const char *command;
        std::map<std::string, std::string> env;
        std::string line;
        int status;
    } cases[] = {
        {"showsitbinds", {{"BRENLOWHOME", ""}, {"binArch", ""}},
         "QVXSA092E The environment variable BRENLOWHOME is not set: it names the installation home.\n", 8},
        {"makesysgrant", {{"BRENLOWHOME", dir_ + "/none"}},
         "QVXSG093E The folder " + dir_ + "/none that BRENLOWHOME names does not exist.\n", 7},
        {"dropview", {{"BRENLOWHOME", file}}, "QVXDV094E " + file + ", which BRENLOWHOME names, is not a folder.\n", 7},
        {"showsitbinds", {{"binArch", ""}},
         "QVXSA091E The environment variable binArch is not set: it names the platform folder of the installation.\n",
         8},
        {"makesysgrant", {{"JAVA_HOME", file}}, "QVXSG098E The Java home is not a folder: check JAVA_HOME.\n", 8},
        {"dropview", {{"binArch", "other"}},
         "QVXDV095E The folder " + home + "/other/ue/jars that this command needs cannot be found.\n", 8},
        {"showsitbinds", {{"BRENLOWHOME", noClasses}},
         "QVXSA095E The folder " + noClasses + "/classes that this command needs cannot be found.\n", 8},
        {"makesysgrant", {{"BRENLOWHOME", noUtil}},
         "QVXSG096E The archive " + noUtil + "/classes/util.jar that this command needs cannot be found.\n", 8},
        {"dropview", {{"BRENLOWHOME", noCli}},
         "QVXDV096E The archive " + noCli +
             "/lx8266/ue/jars/WorkspaceImportExportCLI.jar that this command needs cannot be found.\n",
         8},
    };
    for (const auto &c : cases) {
        const Strings options = std::string(c.command) == "dropview"       ? Strings{"-w", "ws"}
                                : std::string(c.command) == "makesysgrant" ? Strings{"-n", "n", "-a", "a", "-m", "m"}
                                                                           : Strings{"-a", "item"};
        jctest::Ran r = run(c.command, withLogin(options), c.env);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.out, c.line);
        EXPECT_FALSE(r.standIn.ran);
    }
}

// Without JAVA_HOME and without the Debian JDK's folder the commands cannot find Java: 097E.
// The JDK is hidden in a mount namespace of the run's own (an empty folder bound over
// /usr/lib/jvm), so the machine's Java stays as it is.
TEST_F(JcChecks, NoJavaHomeIsNamedWhereTheJdkIsHidden) {
    if (geteuid() != 0 || std::system("/usr/bin/unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here (unshare -m needs root)";
    std::string empty = dir_ + "/nojvm";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    const Strings hidden = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                            "mount --bind \"$0\" /usr/lib/jvm && test ! -e /usr/lib/jvm/default-java && exec \"$@\"", empty};
    const struct {
        const char *command;
        Strings options;
        const char *prefix;
    } cases[] = {
        {"makesitbind", {"-a", "item", "-i", "sit1"}, "QVXSA"},
        {"makesysgrant", {"-n", "n", "-a", "a", "-m", "m"}, "QVXSG"},
        {"dropview", {"-w", "ws"}, "QVXDV"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        jctest::Ran r = run(c.command, withLogin(c.options), {{"JAVA_HOME", ""}}, "", "", hidden);
        EXPECT_EQ(r.out, std::string(c.prefix) + "097E The Java home cannot be determined: set JAVA_HOME, or install Java.\n")
            << r.err;
        EXPECT_EQ(r.status, 8);
        EXPECT_FALSE(r.standIn.ran);
    }
    // Outside the namespace the JDK is where it was.
    struct stat st {};
    EXPECT_EQ(stat("/usr/lib/jvm/default-java/bin/java", &st), 0);
}

TEST_F(JcChecks, TheJavaCommandsStatusIsTheCommands) {
    const struct {
        const char *exit;
        int status;
    } cases[] = {{"5", 5}, {"kill", 128 + 9}};
    for (const auto &c : cases) {
        jctest::Ran r = run("showsitbinds", withLogin({"-a", "item"}), {{"QVX_STANDIN_EXIT", c.exit}});
        EXPECT_EQ(r.status, c.status) << c.exit << r.err;
        EXPECT_TRUE(r.standIn.ran);
        EXPECT_EQ(r.others, "") << c.exit; // no message of the command's
    }
}

using JcCredentials = jctest::JcFixture;

TEST_F(JcCredentials, ComeFromTheCommandLineThePromptsOrTheStoredFile) {
    const std::string fixtureHome = std::string(JC_FIXTURE) + "/home";
    auto tail = [&](const std::string &user, const std::string &password) {
        // The stand-in digests the entry after -P: "-I" when no password follows.
        Strings t{"-U", user, "-P", jctest::digest(password.empty() ? "-I" : password)};
        Strings rest{"lx8266", "-C", fixtureHome, "-L", "MIN", "-G", "item"};
        if (!password.empty()) rest.insert(rest.begin(), "-I");
        t.insert(t.end(), rest.begin(), rest.end());
        return t;
    };
    auto joined = [](Strings a, const Strings &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        Strings stored; // portal login arguments, empty for none
        Strings options;
        std::string input, others;
        Strings vector;
        std::string password; // the one to look for in the command lines
    } cases[] = {
        // Some given: what is missing is asked for, then two blank lines.
        {{}, {"-s", "srv"}, "bob\npw-asked-1\n", "\n\n",
         joined({"-O", "SHOWSITBINDS", "-S", "srv"}, tail("bob", "pw-asked-1")), "pw-asked-1"},
        {{"-s", "https://portal.example:15200", "-u", "stored", "-Z"}, {"-u", "alice"}, "pw-asked-2\n", "\n\n",
         joined({"-O", "SHOWSITBINDS"}, tail("alice", "pw-asked-2")), "pw-asked-2"},
        // Input that ends before the answers: an empty user and password.
        {{}, {"-s", "srv"}, "", "\n\n", joined({"-O", "SHOWSITBINDS", "-S", "srv"}, tail("", "")), ""},
        {{}, {"-p", "pw-typed-3"}, "carol\n", "\n\n", joined({"-O", "SHOWSITBINDS"}, tail("carol", "pw-typed-3")),
         "pw-typed-3"},
        {{}, {"-s", "srv", "-u", "alice", "-p", "pw-typed-4"}, "", "",
         joined({"-O", "SHOWSITBINDS", "-S", "srv"}, tail("alice", "pw-typed-4")), "pw-typed-4"},
        // -p standing last is a blank password; an empty one is no password after -P.
        {{}, {"-u", "alice", "-p"}, "", "", joined({"-O", "SHOWSITBINDS"}, tail("alice", " ")), " "},
        {{}, {"-u", "alice", "-p", ""}, "", "", joined({"-O", "SHOWSITBINDS"}, tail("alice", "")), ""},
        // Stored: the address with its prefix and port, and -Z; an empty -s is not given.
        {{"-s", "https://portal.example:15200", "-u", "stored", "-Z"}, {"-s", ""}, "", "",
         joined(joined({"-O", "SHOWSITBINDS", "-S", "https://portal.example:15200"}, tail("stored", "pw stored ü")),
                {"-Z"}),
         "pw stored ü"},
        {{"-s", "portal.example", "-u", "stored"}, {}, "", "",
         joined({"-O", "SHOWSITBINDS", "-S", "portal.example"}, tail("stored", "pw stored ü")), "pw stored ü"},
    };
    for (const auto &c : cases) {
        unlink(portalFile().c_str());
        if (!c.stored.empty()) store(c.stored, "pw stored ü");
        Strings options = c.options;
        options.insert(options.begin(), {"-a", "item"});
        jctest::Ran r = run("showsitbinds", options, {}, c.input);
        SCOPED_TRACE(c.password);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.standIn.args, c.vector);
        EXPECT_EQ(r.others, c.others);
        jctest::expectCleanLaunch(r, c.password, "256");
        if (!c.stored.empty()) {
            EXPECT_EQ(ycxtest::slurp(portalFile()).find("pw stored"), std::string::npos);
        }
    }
}

TEST_F(JcCredentials, AFileOthersMayReadIsRefused) {
    store({"-s", "portal.example", "-u", "stored"}, "pw-stored-6");
    for (mode_t mode : {0644, 0660}) {
        ASSERT_EQ(chmod(portalFile().c_str(), mode), 0);
        jctest::Ran r = run("makesitbind", {"-a", "item", "-i", "s"});
        EXPECT_EQ(r.status, 2) << mode;
        EXPECT_EQ(r.out, "QVXCTL100E No stored credentials were found for this command.\n");
        EXPECT_NE(r.err.find("closed to group and others"), std::string::npos) << r.err;
    }
    // A key that does not decrypt it: the command ends with the reader's status, no message.
    ASSERT_EQ(chmod(portalFile().c_str(), 0600), 0);
    ycxtest::spill(dir_ + "/key", std::string(64, 'd') + "\n");
    jctest::Ran r = run("makesitbind", {"-a", "item", "-i", "s"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot be decrypted"), std::string::npos) << r.err;
}

TEST_F(JcCredentials, HostileEntriesAndManyNamesReachTheClassByteForByte) {
    const std::string password = "p w\"'\\#@\nq€";
    Strings names = {"a b", "\"", "'",     "\\",     "a\\\"b", "#",     "#x",          "@file", "@@x", "l1\nl2",
                     "cr\rx", "tab\tx", "ff\fx", "Zürich ✓ 日本", "", "end\\", "  lead", "trail  "};
    for (int i = 0; i < 300; ++i) names.push_back("sit" + std::to_string(i));
    Strings options = {"-s", "srv", "-u", "user ü", "-p", password, "-a", "item \"q\"", "-i"};
    options.insert(options.end(), names.begin(), names.end());
    // Run where a class is planted: an empty class-path element would load it.
    jctest::Ran r = run("makesitbind", options, {}, "", std::string(JC_FIXTURE) + "/planted");
    EXPECT_EQ(r.status, 0) << r.err;
    Strings expected = {"-O", "ADDSITASSOCIATION", "-S",        "srv", "-U", "user ü", "-P", jctest::digest(password),
                        "-I", "lx8266",            "-C",        std::string(JC_FIXTURE) + "/home",
                        "-L", "MIN",               "-N"};
    expected.insert(expected.end(), names.begin(), names.end());
    expected.insert(expected.end(), {"-G", "item \"q\""});
    EXPECT_EQ(r.standIn.args, expected);
    EXPECT_EQ(r.standIn.args.size(), 15u + 318 + 2);
    jctest::expectCleanLaunch(r, "p w\"'", "256");
    EXPECT_EQ(r.out.find("PLANTED-CLASS-RAN"), std::string::npos);
}

// The controls of the checks above: the tests' agent does run when options name it, and the
// planted class does load through an empty class-path element.
TEST_F(JcCredentials, TheAgentAndThePlantedClassShowWhenTheyGetIn) {
    std::string marker = dir_ + "/marker";
    jctest::Ran withAgent =
        run("showsitbinds", withLogin({"-a", "item"}),
            {{"QVXCTL_JVM_OPTIONS", "-javaagent:" + std::string(JC_FIXTURE) + "/qvxagent.jar=" + marker}});
    EXPECT_EQ(withAgent.status, 0) << withAgent.err;
    EXPECT_EQ(withAgent.standIn.agent, "ran");
    EXPECT_EQ(ycxtest::slurp(marker), "ran\n");
    std::string jar = std::string(JC_FIXTURE) + "/home/lx8266/ue/jars/WorkspaceImportExportCLI.jar";
    jctest::Ran trailing = jctest::runProgram(
        {std::string(JC_JAVA_HOME) + "/bin/java", "-cp", jar + ":",
         "com.quorvex.vantrel.qvx.workspace.cli.WorkspaceImportExportCLI"},
        {{"JDK_JAVA_OPTIONS", ""}, {"JAVA_TOOL_OPTIONS", ""}, {"QVX_STANDIN_EXIT", ""}}, "",
        std::string(JC_FIXTURE) + "/planted");
    EXPECT_EQ(trailing.status, 0) << trailing.err;
    EXPECT_EQ(trailing.standIn.planted, "loaded");
}

// The host and the plug-ins under valgrind's memcheck (release builds; the sanitizer builds
// run them under ASan with leak checks instead, ASAN_OPTIONS of the fixture).
TEST_F(JcCredentials, HostAndPlugInsPassMemcheck) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build";
#else
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "no valgrind";
    const Strings valgrind = {"/usr/bin/valgrind", "-q", "--error-exitcode=3", "--leak-check=full",
                              "--errors-for-leak-kinds=definite", "--show-mismatched-frees=yes"};
    // Asked for, with extra JVM options.
    jctest::Ran asked = run("showsitbinds", {"-a", "item", "-s", "srv"}, {{"QVXCTL_JVM_OPTIONS", "-Dqvx.x=1"}},
                            "bob\npw-memcheck-1\n", "", valgrind);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(asked.standIn.ran);
    // Stored, for dropview.
    store({"-s", "https://portal.example:1", "-u", "stored", "-Z"}, "pw-memcheck-2");
    jctest::Ran stored = run("dropview", {"-w", "ws"}, {}, "", "", valgrind);
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_TRUE(stored.standIn.ran);
#endif
}

} // namespace
} // namespace javacmds
