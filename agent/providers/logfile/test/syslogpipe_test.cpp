// The syslog pipe: its name, the blocks written for each daemon, and the whole set-up run by
// the RWGConfig constructor against real daemons.  Every test that writes /etc, /tmp/.vantrel
// or a pid file runs again in a mount namespace of its own (unshare --mount) with an overlay
// on /etc and tmpfs on /tmp and /run, so the machine's own files and daemon stay untouched.
#include "configmap.h"
#include "nvqemitter.h"
#include "rwgconfig.h"
#include "startup.h"
#include "syslogpipe.h"
#include "syslogpipe_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace syslogtest {
namespace {

// Expected paths are built from this literal, not taken from the code under test, so a changed
// folder name shows up as a failing comparison. The folder is in /tmp and resetSelectorFiles()
// deletes it whole between cases.
const std::string kPipeDir = "/tmp/.vantrel";
// The line ends in a tab and "|", which is how a selector file marks a named pipe as target, so a
// test appends the pipe's path and "\n" to get the full line. The seven selectors share one
// action: a message matching several of them is still written once.
const std::string kSelectorLine = "*.emerg;*.alert;*.crit;*.err;*.warning;*.notice;*.info\t|";
const std::string kFmt = "FORMAT AppErr\nERROR %s\nmsg $1\nEND\n";

// ---- the configurations -------------------------------------------------------------------

class SyslogPipeTest : public ::testing::Test {
protected:
    // Both globals go into the pipe's file name: with the default group the result is
    // Z42_inst1_AppLog.pipe. Their former values are kept because other tests in the same process
    // may depend on them.
    void SetUp() override {
        savedApplication_ = applicationName;
        savedInstance_ = instanceName;
        applicationName = ZRB::String("Z42");
        instanceName = ZRB::String("inst1");
    }
    // The configurations go before the emitters, since each RWGConfig was built with a raw pointer
    // to its emitter and must not outlive it.
    void TearDown() override {
        configs_.clear();
        emitters_.clear();
        applicationName = savedApplication_;
        instanceName = savedInstance_;
        unsetenv("ZVAFX_LOG_PATH");
    }

    // A configuration built as the log monitor builds it, over a .conf of the lines.
    RWGConfig &configure(const std::string &confLines, const char *group = "AppLog", const char *subnodeType = nullptr,
                         const char *subnodeKey = nullptr) {
        fs::create_directories(kWork + "/logs");
        setenv("ZVAFX_LOG_PATH", (kWork + "/logs").c_str(), 1);
        // The number is the count of emitters so far, so the first call writes app0.conf and the
        // next app1.conf. A test that configures several times never overwrites the file of an
        // earlier configuration.
        const std::string conf = kWork + "/app" + std::to_string(emitters_.size()) + ".conf";
        writeFile(conf, "NO_UTF8_CONVERSION=YES\n" + confLines);
        writeFile(kWork + "/app.fmt", kFmt);
        emitters_.push_back(std::make_unique<NVQEmitter>(conf.c_str()));
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not
        // compile in a function that returns a reference.
        EXPECT_EQ(emitters_.back()->getError(), 0);
        // The whole set-up happens inside this constructor. A test that wants its trace must
        // therefore open the TraceFile before it calls configure(), and must have prepared /etc
        // and the pipe folder by then.
        configs_.push_back(std::make_unique<RWGConfig>(emitters_.back().get(), conf.c_str(),
                                                       (kWork + "/app.fmt").c_str(), "42", group, 0, subnodeType,
                                                       subnodeKey));
        EXPECT_EQ(configs_.back()->getError(), 0);
        // The reference stays good until TearDown: the vector owns pointers, so its growth moves
        // those and not the configurations.
        return *configs_.back();
    }

    // A new file each time: the trace facility appends to a file it has written before.
    std::string tracePath(const char *name) { return kWork + "/" + name + std::to_string(traces_++) + ".trace"; }
    // A null name means that no pipe was set up. It is turned into "" because building a
    // std::string from null is undefined; tests that must tell the two apart look at
    // getSyslogPipeName() itself.
    static std::string pipeName(const RWGConfig &config) {
        return config.getSyslogPipeName() != nullptr ? config.getSyslogPipeName() : "";
    }

    // Declared before configs_, so the destructor's reverse order also ends the configurations
    // first.
    std::vector<std::unique_ptr<NVQEmitter>> emitters_;
    std::vector<std::unique_ptr<RWGConfig>> configs_;
    ZRB::String savedApplication_;
    ZRB::String savedInstance_;
    int traces_ = 0;
};

// Nothing is put between the markers and the block, so a block has to bring its own line end. The
// comparisons with this text cover whole files and would catch one stray byte.
std::string marked(const std::string &block) {
    return std::string(kSyslogPipeStartMarker) + block + kSyslogPipeEndMarker;
}

// The pipe that results from the names in SetUp() and the default group of configure(), with no
// subnode.
const std::string kAppPipe = "/tmp/.vantrel/Z42_inst1_AppLog.pipe";
const std::string kRsyslogConf = "/etc/rsyslog.conf";
// The backup's name is the file's name, a dot, the instance name and ".vantrel_backup". With an
// empty instance name the two dots meet, which WhichFileIsChangedAndHow checks.
const std::string kRsyslogBackup = "/etc/rsyslog.conf.inst1.vantrel_backup";

// A selector file of the test's own: rsyslogd on a socket of the test's, writing a file.
std::string rsyslogFixture() {
    // SysSock.Use="off" keeps this rsyslogd from taking over the system's log socket; it listens
    // only on log.sock in the work folder. The text ends in a line end, so the start marker is
    // expected directly after it.
    return "# rsyslog of the syslog pipe's tests\n"
           "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
           "input(type=\"imuxsock\" Socket=\"" +
           kWork +
           "/log.sock\")\n"
           "*.*\t" +
           kWork + "/messages\n";
}

// Removes every file a set-up may leave, and gives /etc/rsyslog.conf the text.
void resetSelectorFiles(const std::string &text) {
    fs::remove_all(kPipeDir);
    // This file has to go as well, because the set-up prefers it to /etc/rsyslog.conf and would
    // leave the latter unchanged.
    fs::remove("/etc/syslog.conf");
    // remove_all and not remove, as some cases put a directory in the backup's place.
    fs::remove_all(kRsyslogBackup);
    writeFile(kRsyslogConf, text);
}

// ---- unit tests ---------------------------------------------------------------------------

TEST(SyslogPipeName, PartsThatTheDaemonsFileWouldReadAsSyntaxAreRefused) {
    // The empty part is accepted because an agent may have no instance name. Bytes above 0x7f
    // pass, so UTF-8 names work, while DEL (0x7f) is refused like the other control characters. In
    // the last row the hex escape ends before "L", which is no hex digit.
    const struct {
        const char *part;
        bool safe;
    } cases[] = {
        {"AppLog", true},   {"db-1.prod:5000", true}, {"", true},          {"Grüße", true},     {"App/Log", false},
        {"App Log", false}, {"App\tLog", false},      {"App\nLog", false}, {"App\rLog", false}, {"App|Log", false},
        {"App;Log", false}, {"App'Log", false},       {"App\"Log", false}, {"App\\Log", false}, {"App\x7fLog", false},
    };
    for (const auto &c : cases) EXPECT_EQ(syslogPipeNamePartIsSafe(c.part), c.safe) << c.part;
}

// The parts are joined by underscores. An empty instance keeps its separator, hence the two
// underscores in Z42__AppLog.pipe, whereas a null subnode type and key leave no trace in the name.
TEST(SyslogPipeName, FileNameHasTheSubnodeBetweenInstanceAndGroup) {
    EXPECT_EQ(syslogPipeFileName("Z42", "inst1", nullptr, nullptr, "AppLog"), "Z42_inst1_AppLog.pipe");
    EXPECT_EQ(syslogPipeFileName("Z42", "", nullptr, nullptr, "AppLog"), "Z42__AppLog.pipe");
    EXPECT_EQ(syslogPipeFileName("Z42", "inst1", "Sub", "host1", "AppLog"), "Z42_inst1_Sub_host1_AppLog.pipe");
}

TEST(SyslogPipeBlock, EachDaemonGetsItsLines) {
    // The source argument has no place in a selector line, so it is passed empty here; the
    // syslog-ng block below needs it for its log path.
    EXPECT_EQ(syslogPipeBlock(SyslogDaemonKind::Selector, kAppPipe, ""), kSelectorLine + kAppPipe + "\n");
    // The destination is named after the pipe: a second pipe never defines a name again.
    EXPECT_EQ(syslogPipeBlock(SyslogDaemonKind::SyslogNg, kAppPipe, "s_src"),
              "destination \"vtrall_Z42_inst1_AppLog.pipe\" { pipe(\"" + kAppPipe +
                  "\" owner(-1) group(-1) perm(-1)); };\n"
                  "log { source(s_src); destination(\"vtrall_Z42_inst1_AppLog.pipe\"); };\n");
}

// A match must be a definition outside other blocks, strings and comments. In "log {
// source(s_net); ... }; source s_net {" the first mention is a reference and is passed over. A
// quoted name comes back with its quotes, ready to be put into source(...), and a file without a
// definition gives "".
TEST(SyslogNgFirstSource, TheFirstTopLevelDefinitionIsFound) {
    const struct {
        const char *name;
        const char *text;
        const char *source;
    } cases[] = {
        {"Debian's shape",
         "@version: 3.38\n@include \"scl.conf\"\noptions { use_dns(no); };\n"
         "source s_src {\n       system();\n       internal();\n};\n"
         "destination d_syslog { file(\"/var/log/syslog\"); };\n"
         "log { source(s_src); destination(d_syslog); };\n",
         "s_src"},
        {"second of two", "source a { internal(); };\nsource b { internal(); };\n", "a"},
        {"after a log path that names it", "log { source(s_net); destination(d); };\nsource s_net { internal(); };\n",
         "s_net"},
        {"commented out", "# source s_old { internal(); };\nsource s_new { internal(); };\n", "s_new"},
        {"inside a string", "destination d { file(\"source x {\"); };\nsource real { internal(); };\n", "real"},
        {"inline source of a log path",
         "log { source { internal(); }; destination(d); };\nsource later { internal(); };\n", "later"},
        {"quoted name", "source \"my src\" { internal(); };\n", "\"my src\""},
        {"no blank before the brace", "source s_x{ internal(); };\n", "s_x"},
        {"none", "@version: 3.38\ndestination d { file(\"/x\"); };\nlog { source(s_src); destination(d); };\n", ""},
        {"keyword without a body", "source s_src", ""},
        {"empty", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(syslogNgFirstSource(c.text), c.source) << c.name;
}

TEST(SyslogProcessProgram, NamesTheProgramOfALiveProcessOnly) {
    Child sleeper({"sleep", "30"});
    EXPECT_EQ(syslogProcessProgram(sleeper.pid()), "sleep");
    // The pid is kept from before the stop, so that the second lookup asks for the same number
    // once its process has ended. An empty answer is what lets restartSyslogd() recognise a stale
    // pid file.
    pid_t gone = sleeper.pid();
    sleeper.stop(SIGKILL);
    EXPECT_EQ(syslogProcessProgram(gone), "");
}

// The fixture shaped like Debian's syslog-ng.conf, its source on a socket of the test's.
std::string syslogNgFixture(const std::string &version, const std::string &work) {
    // The version is a parameter so that the @version line fits the syslog-ng that will read the
    // file. internal() in s_src matters to the daemon test: it brings syslog-ng's own messages,
    // such as the one about a finished reload, to each destination on that source.
    return "@version: " + version +
           "\n"
           "# syslog-ng of the syslog pipe's tests, shaped like Debian's\n"
           "options { chain_hostnames(off); flush_lines(0); use_dns(no); use_fqdn(no);\n"
           "\t  dns_cache(no); owner(\"root\"); group(\"root\"); perm(0640);\n"
           "\t  stats_freq(0); bad_hostname(\"^gconfd$\");\n};\n"
           "source s_src {\n       unix-dgram(\"" +
           work +
           "/log.sock\");\n       internal();\n};\n"
           "destination d_syslog { file(\"" +
           work +
           "/syslog\"); };\n"
           "filter f_dbg { level(debug); };\n"
           "filter f_syslog3 { not facility(auth, authpriv, mail) and not filter(f_dbg); };\n"
           "log { source(s_src); filter(f_syslog3); destination(d_syslog); };\n";
}

// Fault: the blocks named the source "src" (Debian's file has "s_src") and defined "vtrall"
// once per pipe.  The unpacked syslog-ng accepts two of our blocks and refuses the old form.
TEST(SyslogNgCheck, TheUnpackedSyslogNgAcceptsTwoPipesOnTheFirstSource) {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X's. This
    // test changes nothing in /etc and so needs only a folder of its own, which it removes itself.
    char dir[] = "/tmp/syslogng-check-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string work = dir;
    UnpackedSyslogNg syslogNg = unpackedSyslogNg(work + "/bin");
    // The text in missing is the reason for the skip. The folder is removed first because
    // GTEST_SKIP leaves the function at once.
    if (!syslogNg.missing.empty()) {
        fs::remove_all(work);
        GTEST_SKIP() << syslogNg.missing;
    }
    // checkSyslogNgConf() takes no path to the program, so the wrapper's folder is put at the
    // front of PATH for as long as this object lives.
    PathFirst path(syslogNg.wrapperDir);
    const std::string fixture = syslogNgFixture(syslogNg.version, work);
    const std::string source = syslogNgFirstSource(fixture);
    EXPECT_EQ(source, "s_src");
    // The same shape as the file after two set-ups: the fixture, then one marked block for each
    // pipe. Both use the source found in the fixture but define different destinations, as the
    // destination's name contains the pipe's file name.
    const std::string ours =
        fixture + marked(syslogPipeBlock(SyslogDaemonKind::SyslogNg, work + "/Z42_inst1_AppLog.pipe", source)) +
        marked(syslogPipeBlock(SyslogDaemonKind::SyslogNg, work + "/Z42_inst1_Other.pipe", source));
    writeFile(work + "/ours.conf", ours);
    std::string output;
    EXPECT_EQ(checkSyslogNgConf((work + "/ours.conf").c_str(), output), SyslogNgCheck::Accepted) << output;
    const std::string oldBlock = "destination vtrall { pipe(\"" + work +
                                 "/p\" owner(-1) group(-1) perm(-1)); };\n"
                                 "log { source(src); destination(vtrall); };\n";
    writeFile(work + "/old.conf", fixture + oldBlock + oldBlock);
    // Emptied between checks so that a failure message, and the search for the file's name further
    // down, concern one run alone.
    output.clear();
    EXPECT_EQ(checkSyslogNgConf((work + "/old.conf").c_str(), output), SyslogNgCheck::Refused) << output;
    // The semicolon between source(s_src) and destination(d_syslog) is left out, a plain syntax
    // error.
    writeFile(work + "/broken.conf", fixture + "log { source(s_src) destination(d_syslog) };\n");
    output.clear();
    EXPECT_EQ(checkSyslogNgConf((work + "/broken.conf").c_str(), output), SyslogNgCheck::Refused);
    // The output has to carry syslog-ng's complaint with the name of the file, not just the
    // verdict.
    EXPECT_NE(output.find("broken.conf"), std::string::npos) << output;
    fs::remove_all(work);
}

TEST(SyslogNgCheck, WithoutSyslogNgTheCheckSaysSo) {
    const char *saved = getenv("PATH");
    // Copied at once, since the pointer from getenv may no longer be valid after the setenv below.
    std::string keep = saved != nullptr ? saved : "";
    setenv("PATH", "/nonexistent", 1);
    std::string output;
    SyslogNgCheck check = checkSyslogNgConf("/nonexistent.conf", output);
    setenv("PATH", keep.c_str(), 1);
    // Placed after PATH is restored, so a skip leaves the environment as it was. Where
    // /usr/sbin/syslog-ng exists the answer is not judged, as the changed PATH does not hide a
    // program that is looked up by its full path.
    if (access("/usr/sbin/syslog-ng", X_OK) == 0) GTEST_SKIP() << "syslog-ng is installed in /usr/sbin";
    EXPECT_EQ(check, SyslogNgCheck::NotInstalled) << output;
}

// ---- in a mount namespace -------------------------------------------------------------------

// Fault: rsyslogd writes no pid file under systemd and rereads its file only when restarted:
// the pipe stayed silent and nothing said why.  Its pid file is now listed, the trace asks for
// a restart, and after one every message arrives once.
TEST_F(SyslogPipeTest, RsyslogdGetsOneBlockAndDeliversOnceRestarted) {
    // Must come before anything that writes. The lines below replace /etc/rsyslog.conf and remove
    // /run/rsyslogd.pid, which outside the namespace would be the machine's own.
    IN_SYSLOG_NAMESPACE();
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) SKIP_IN_NAMESPACE("rsyslogd is not installed");
    const std::string original = rsyslogFixture();
    resetSelectorFiles(original);
    const std::string socket = kWork + "/log.sock";
    auto startRsyslogd = [&] {
        // The old pid file goes first: the wait below takes its presence as the sign of a started
        // daemon, and one left by the former run would end the wait too early. With -n rsyslogd
        // stays in the foreground, so the child's pid is the daemon's.
        fs::remove("/run/rsyslogd.pid");
        Child daemon({"/usr/sbin/rsyslogd", "-n", "-f", kRsyslogConf});
        EXPECT_TRUE(waitFor([&] { return exists("/run/rsyslogd.pid") && exists(socket); })) << "rsyslogd did not start";
        return daemon;
    };
    Child rsyslogd = startRsyslogd();

    std::string firstTrace;
    {
        TraceFile trace(tracePath("first"));
        RWGConfig &config = configure("AutoInitSyslog=yes\n");
        ASSERT_NE(config.getSyslogPipeName(), nullptr);
        EXPECT_EQ(pipeName(config), kAppPipe);
        char *metafile = config.mdlStream();
        // The metafile must name the pipe by its full path as the source to monitor. The text is
        // allocated by mdlStream() and freed by the caller.
        EXPECT_NE(std::string(metafile).find("//SOURCE FILE '" + kAppPipe +
                                             "' codepage=UTF-8 CompareByAllMatches FileMonitorFrequency=5\n"),
                  std::string::npos)
            << metafile;
        free(metafile);
        firstTrace = trace.text();
    }
    // Comparing the whole file proves that the original text is untouched and that exactly one
    // block follows it, while the backup holds the text from before the change.
    EXPECT_EQ(readFile(kRsyslogConf), original + marked(kSelectorLine + kAppPipe + "\n"));
    EXPECT_EQ(readFile(kRsyslogBackup), original);
    EXPECT_NE(firstTrace.find("Using pid file /run/rsyslogd.pid to restart syslog"), std::string::npos) << firstTrace;
    EXPECT_NE(firstTrace.find("is rsyslogd, which rereads its configuration only when restarted; it must be "
                              "restarted manually to monitor"),
              std::string::npos)
        << firstTrace;
    struct stat status {};
    // lstat and not stat, so that a symbolic link to a FIFO or folder would not pass. The modes
    // leave the pipe to its owner alone, because it carries the messages of the whole system.
    ASSERT_EQ(lstat(kAppPipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(kPipeDir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(rsyslogd.running()) << "rsyslogd was signalled";

    // Opened before the daemon is restarted, so that a reader is waiting when the first message is
    // written.
    FifoReader pipe(kAppPipe);
    rsyslogd.stop(SIGTERM);
    rsyslogd = startRsyslogd();
    const std::vector<std::string> messages = {"pipe message one", "pipe message two", "pipe message three"};
    for (const std::string &message : messages) logTo(socket, message);
    const std::string &delivered = pipe.readUntil(messages);
    // A count of one, not merely a find: a second selector line for the same pipe would deliver
    // each message twice.
    for (const std::string &message : messages) EXPECT_EQ(countOf(delivered, message), 1) << delivered;

    // A second initialisation finds its pipe in the file: nothing changes, nobody is signalled.
    const std::string configured = readFile(kRsyslogConf);
    {
        TraceFile trace(tracePath("second"));
        RWGConfig &again = configure("AutoInitSyslog=yes\n");
        EXPECT_EQ(pipeName(again), kAppPipe);
        EXPECT_TRUE(trace.contains("Syslog already configured for this agent instance"));
        EXPECT_FALSE(trace.contains("Using pid file")) << trace.text();
    }
    EXPECT_EQ(readFile(kRsyslogConf), configured);
    // Still the text from before the first set-up. A second backup would have replaced it with the
    // file that already holds the block.
    EXPECT_EQ(readFile(kRsyslogBackup), original);
    logTo(socket, "after the second initialisation");
    const std::string &later = pipe.readUntil({"after the second initialisation"});
    EXPECT_EQ(countOf(later, "after the second initialisation"), 1) << later;
    // rsyslogd logs a line with "HUPed" when it receives SIGHUP, and that line would come through
    // this pipe as well. Its absence shows that the second initialisation sent no signal.
    EXPECT_EQ(later.find("HUPed"), std::string::npos) << later;
    EXPECT_TRUE(rsyslogd.running());
}

// Fault: an existing pipe folder or pipe was taken as it was, so a local user who made it
// first (or a symbolic link) read every system message or pointed the daemon elsewhere.
TEST_F(SyslogPipeTest, AFolderOrFifoMadeByAnotherUserOrALinkIsRefused) {
    IN_SYSLOG_NAMESPACE();
    const std::string original = rsyslogFixture();
    // Giving files to another user takes root's rights, which is why each chown below is checked:
    // if it failed, the case would test an ordinary folder.
    const uid_t nobody = 65534;
    // The chmod makes the mode exact, as the mode given to mkdir is reduced by the umask.
    auto ownFolder = [] {
        mkdir(kPipeDir.c_str(), 0700);
        chmod(kPipeDir.c_str(), 0700);
    };
    // Each case starts from what the agent itself would accept and spoils one property, so a
    // refusal can be traced to that property.
    const struct {
        const char *name;
        std::function<void()> prepare;
    } cases[] = {
        {"folder of another user",
         [&] {
             ownFolder();
             EXPECT_EQ(chown(kPipeDir.c_str(), nobody, nobody), 0);
         }},
        {"folder open to others",
         [&] {
             ownFolder();
             chmod(kPipeDir.c_str(), 0755);
         }},
        {"folder open to the group",
         [&] {
             ownFolder();
             // 0730 lets the group write and enter but not list the folder, so a check of the read
             // bits alone would miss it.
             chmod(kPipeDir.c_str(), 0730);
         }},
        {"folder is a link",
         [&] {
             // The target is a private folder of the right owner. Only a look at the link itself,
             // without following it, can tell the difference.
             mkdir("/tmp/elsewhere", 0700);
             EXPECT_EQ(symlink("/tmp/elsewhere", kPipeDir.c_str()), 0);
         }},
        {"folder is a file",
         [&] {
             writeFile(kPipeDir, "");
             chmod(kPipeDir.c_str(), 0600);
         }},
        {"FIFO of another user",
         [&] {
             ownFolder();
             EXPECT_EQ(mkfifo(kAppPipe.c_str(), 0600), 0);
             EXPECT_EQ(chown(kAppPipe.c_str(), nobody, nobody), 0);
         }},
        {"FIFO readable by others",
         [&] {
             ownFolder();
             EXPECT_EQ(mkfifo(kAppPipe.c_str(), 0600), 0);
             // The FIFO has the right owner and type; the single read bit for others in 0604 has
             // to be enough for a refusal.
             chmod(kAppPipe.c_str(), 0604);
         }},
        {"FIFO is a link to a FIFO",
         [&] {
             ownFolder();
             // The link's target is a proper private FIFO in the proper folder, so here again only
             // the link is wrong.
             EXPECT_EQ(mkfifo((kPipeDir + "/other").c_str(), 0600), 0);
             EXPECT_EQ(symlink((kPipeDir + "/other").c_str(), kAppPipe.c_str()), 0);
         }},
        {"regular file in the FIFO's place",
         [&] {
             ownFolder();
             writeFile(kAppPipe, "");
             chmod(kAppPipe.c_str(), 0600);
         }},
    };
    for (const auto &c : cases) {
        resetSelectorFiles(original);
        // Removed separately, since remove_all on the pipe folder deletes a symbolic link but not
        // what it points to.
        fs::remove_all("/tmp/elsewhere");
        c.prepare();
        TraceFile trace(tracePath("refused"));
        RWGConfig &config = configure("AutoInitSyslog=Y\n");
        EXPECT_EQ(config.getSyslogPipeName(), nullptr) << c.name;
        // A refusal must come before the daemon's file is touched: the text is unchanged and there
        // is no backup either.
        EXPECT_EQ(readFile(kRsyslogConf), original) << c.name;
        EXPECT_FALSE(exists(kRsyslogBackup)) << c.name;
        EXPECT_TRUE(trace.contains("not setting up the syslog pipe")) << c.name << "\n" << trace.text();
        // Shows that the set-up did not follow the link and create its pipe in the folder behind
        // it.
        EXPECT_FALSE(exists("/tmp/elsewhere/Z42_inst1_AppLog.pipe")) << c.name;
    }
    // The agent's own folder and FIFO, closed to others, are used as they are.
    resetSelectorFiles(original);
    ownFolder();
    ASSERT_EQ(mkfifo(kAppPipe.c_str(), 0600), 0);
    RWGConfig &config = configure("AutoInitSyslog=Y\n");
    EXPECT_EQ(pipeName(config), kAppPipe);
    EXPECT_EQ(readFile(kRsyslogConf), original + marked(kSelectorLine + kAppPipe + "\n"));
}

// Fault: the name parts went unchecked into the daemon's file and the metafile.
TEST_F(SyslogPipeTest, ANamePartTheDaemonsFileWouldReadIsRefusedBeforeAnythingIsMade) {
    IN_SYSLOG_NAMESPACE();
    const std::string original = rsyslogFixture();
    // The bad character sits in the group, the instance name, the subnode type or the subnode key,
    // so leaving any one of the four out of the check makes a row fail.
    const struct {
        const char *instance;
        const char *group;
        const char *type;
        const char *key;
    } cases[] = {
        {"inst1", "App/Log", nullptr, nullptr},  {"inst1", "App Log", nullptr, nullptr},
        {"inst1", "App\nLog", nullptr, nullptr}, {"inst1", "App|Log", nullptr, nullptr},
        {"inst1", "App;x", nullptr, nullptr},    {"inst1", "App'Log", nullptr, nullptr},
        {"in st", "AppLog", nullptr, nullptr},   {"inst1", "AppLog", "Sub", "host 1"},
        {"inst1", "AppLog", "S/T", "host1"},     {"inst1", "AppLog", "Sub", "..\\x"},
    };
    for (const auto &c : cases) {
        resetSelectorFiles(original);
        // The constructor reads the instance name from this global, so it has to be set before
        // configure().
        instanceName = ZRB::String(c.instance);
        TraceFile trace(tracePath("names"));
        RWGConfig &config = configure("AutoInitSyslog=y\n", c.group, c.type, c.key);
        std::string label = std::string(c.instance) + "/" + c.group + "/" + (c.key ? c.key : "");
        EXPECT_EQ(config.getSyslogPipeName(), nullptr) << label;
        // The folder itself must be absent, which shows that the names are checked before the
        // first mkdir.
        EXPECT_FALSE(exists(kPipeDir)) << label;
        EXPECT_EQ(readFile(kRsyslogConf), original) << label;
        EXPECT_TRUE(trace.contains("holds a character that the syslog pipe's name cannot take")) << label;
    }
    // A subnode's pipe carries its type and key.
    resetSelectorFiles(original);
    instanceName = ZRB::String("inst1");
    RWGConfig &config = configure("AutoInitSyslog=y\n", "AppLog", "Sub", "host1");
    EXPECT_EQ(pipeName(config), "/tmp/.vantrel/Z42_inst1_Sub_host1_AppLog.pipe");
}

// An unset property or the value USE_CONF_FILE_VALUE hands the decision to AutoInitSyslog. Any
// other value in the table decides alone, even the empty one: "" with AutoInitSyslog=y stays off.
// In the .conf, "yes" and "Y" switch it on but "true" does not.
TEST_F(SyslogPipeTest, ThePropertyDecidesAndOnlyItsAbsenceDefersToTheConfKey) {
    IN_SYSLOG_NAMESPACE();
    resetSelectorFiles(rsyslogFixture());
    // The global map is created for this test and has to be in place before the first property is
    // set. TearDown() does not know of it, so the test deletes it at its end.
    configMap = new ConfigMapAgent();
    const struct {
        const char *property; // null: unset
        const char *confLine;
        bool on;
    } cases[] = {
        {nullptr, "AutoInitSyslog=yes\n", true},
        {nullptr, "AutoInitSyslog=true\n", false},
        {nullptr, "", false},
        {"USE_CONF_FILE_VALUE", "AutoInitSyslog=Y\n", true},
        {"USE_CONF_FILE_VALUE", "AutoInitSyslog=no\n", false},
        {"", "AutoInitSyslog=y\n", false},
        {"yes", "", true},
        {"No", "AutoInitSyslog=yes\n", false},
    };
    for (const auto &c : cases) {
        // To unset the property, both the map's entry and the environment variable are removed;
        // otherwise the value of an earlier row could still be found.
        if (c.property != nullptr)
            configMap->setEnvProperty("Z42_AUTO_INIT_SYSLOG", c.property, true, false);
        else
            configMap->remove("Z42_AUTO_INIT_SYSLOG"), unsetenv("Z42_AUTO_INIT_SYSLOG");
        TraceFile trace(tracePath("switch"));
        RWGConfig &config = configure(c.confLine);
        std::string label = std::string(c.property ? c.property : "(unset)") + " / " + c.confLine;
        EXPECT_EQ(config.getSyslogPipeName() != nullptr, c.on) << label;
        // The trace must mention the look into the .conf exactly when the decision is handed over.
        // This separates the row with "" from the one without a property, though both end with the
        // pipe off.
        EXPECT_EQ(trace.contains("No value for Z42_AUTO_INIT_SYSLOG in XML config, checking"),
                  c.property == nullptr || strcmp(c.property, "USE_CONF_FILE_VALUE") == 0)
            << label;
        if (!c.on) {
            EXPECT_TRUE(
                trace.contains("YLQ_AUTO_INIT_SYSLOG and AutoInitSyslog not set to Yes, not setting up syslog pipe"))
                << label;
        }
    }
    // A subnode falls back to the plain property.
    configMap->setEnvProperty("Z42_AUTO_INIT_SYSLOG", "Y", true, false);
    // The .conf holds no AutoInitSyslog line and no property was set for Sub or host1, so only the
    // plain property can have switched this pipe on.
    EXPECT_NE(configure("", "AppLog", "Sub", "host1").getSyslogPipeName(), nullptr);
    delete configMap;
    // Set to null after the delete, so that later tests in this process do not reach the freed
    // map.
    configMap = nullptr;
    unsetenv("Z42_AUTO_INIT_SYSLOG");
}

TEST_F(SyslogPipeTest, WhichFileIsChangedAndHow) {
    IN_SYSLOG_NAMESPACE();
    const std::string original = rsyslogFixture();
    const std::string block = marked(kSelectorLine + kAppPipe + "\n");

    // Both selector files: only the first is changed.
    resetSelectorFiles(original);
    writeFile("/etc/syslog.conf", "*.*\t/var/log/messages\n");
    EXPECT_NE(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
    EXPECT_EQ(readFile("/etc/syslog.conf"), "*.*\t/var/log/messages\n" + block);
    EXPECT_EQ(readFile("/etc/syslog.conf.inst1.vantrel_backup"), "*.*\t/var/log/messages\n");
    EXPECT_EQ(readFile(kRsyslogConf), original);
    EXPECT_FALSE(exists(kRsyslogBackup));
    // resetSelectorFiles() removes /etc/syslog.conf but not this backup, so it is cleaned up here.
    fs::remove("/etc/syslog.conf.inst1.vantrel_backup");

    // An empty file gets the block even when no backup can be made (0 bytes of 0 written).
    resetSelectorFiles("");
    // A directory in the backup's place makes writing the backup fail. For an empty file, the 0
    // bytes written equal the 0 expected and the set-up goes on; further down the same directory
    // stops it, because there the file has text.
    fs::create_directory(kRsyslogBackup);
    EXPECT_NE(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
    EXPECT_EQ(readFile(kRsyslogConf), block);

    // A last line without its line end keeps it: the marker starts a line of its own.
    resetSelectorFiles("*.*\t/var/log/all");
    EXPECT_NE(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
    // The missing line end is added before the start marker, otherwise the marker would become
    // part of the path /var/log/all. The backup keeps the text without that line end.
    EXPECT_EQ(readFile(kRsyslogConf), "*.*\t/var/log/all\n" + block);
    EXPECT_EQ(readFile(kRsyslogBackup), "*.*\t/var/log/all");

    // No instance name: two underscores in the pipe's name, ".." in the backup's.
    resetSelectorFiles(original);
    instanceName = ZRB::String("");
    RWGConfig &unnamed = configure("AutoInitSyslog=y\n");
    EXPECT_EQ(pipeName(unnamed), "/tmp/.vantrel/Z42__AppLog.pipe");
    EXPECT_EQ(readFile("/etc/rsyslog.conf..vantrel_backup"), original);
    instanceName = ZRB::String("inst1");

    // A backup that cannot be written in full stops the set-up.
    resetSelectorFiles(original);
    fs::create_directory(kRsyslogBackup);
    {
        TraceFile trace(tracePath("backup"));
        EXPECT_EQ(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
        EXPECT_TRUE(trace.contains("Couldn't backup /etc/rsyslog.conf to " + kRsyslogBackup));
    }
    // The order matters here: with no complete backup the daemon's file must not have been
    // changed.
    EXPECT_EQ(readFile(kRsyslogConf), original);

    // syslog-ng mode: a file without a source gets no block.
    resetSelectorFiles("");
    // resetSelectorFiles() has just written an empty rsyslog.conf, and while a selector file
    // exists the set-up does not turn to syslog-ng's.
    fs::remove(kRsyslogConf);
    fs::create_directories("/etc/syslog-ng");
    const std::string noSource = "@version: 3.38\ndestination d { file(\"/tmp/x\"); };\n";
    writeFile(kSyslogNgConfFile, noSource);
    {
        TraceFile trace(tracePath("nosource"));
        EXPECT_EQ(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
        EXPECT_TRUE(trace.contains("System has /etc/syslog-ng/syslog-ng.conf, assuming syslog-ng"));
        EXPECT_TRUE(trace.contains("defines no source for the syslog pipe")) << trace.text();
    }
    EXPECT_EQ(readFile(kSyslogNgConfFile), noSource);
    // A set-up that ends for want of a source must leave no backup behind.
    EXPECT_FALSE(exists(std::string(kSyslogNgConfFile) + ".inst1.vantrel_backup"));

    // No daemon's file at all.
    fs::remove(kSyslogNgConfFile);
    {
        TraceFile trace(tracePath("none"));
        EXPECT_EQ(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
        EXPECT_TRUE(trace.contains("Couldn't find syslog or syslog-ng configuration, no syslog daemon configured?"));
    }
}

// Fault: any number in a pid file was signalled, so a stale file ended another process.
TEST_F(SyslogPipeTest, OnlyTheDaemonThatReadsTheFileIsSignalled) {
    IN_SYSLOG_NAMESPACE();
    // Stand-ins: sleep under each daemon's program name (SIGHUP ends them, which shows it came).
    fs::create_directories(kWork + "/bin");
    // The copies differ from sleep only in their file name, which is what the check of the running
    // program has to go by.
    for (const char *name : {"syslogd", "rsyslogd", "syslog-ng"})
        fs::copy_file("/bin/sleep", kWork + "/bin/" + name, fs::copy_options::overwrite_existing);
    pid_t stale = 0;
    {
        Child gone({"true"});
        stale = gone.pid();
        // Waiting for the end frees the pid. Linux hands out pids in rising order, so this one is
        // unlikely to belong to a new process by the time the stale case runs.
        gone.awaitEnd();
    }
    enum Daemon { None, Sleep, Syslogd, Rsyslogd, SyslogNg };
    // A row with a daemon writes that process's pid to the file. A row with None writes its text,
    // or the stale pid when the text is "". Text without digits is read as pid 0, and 0 and 1 are
    // both turned down as invalid.
    const struct {
        const char *name;
        const char *pidFile;
        Daemon daemon;    // the process named in the pid file
        const char *text; // the pid file's text when no process is named
        SyslogDaemonKind kind;
        bool signalled;
        const char *trace;
    } cases[] = {
        {"no pid file", nullptr, None, nullptr, SyslogDaemonKind::Selector, false,
         "Found no pid file of the syslog daemon"},
        {"pid 1", "/var/run/syslogd.pid", None, "1\n", SyslogDaemonKind::Selector, false,
         "Read pid 1 from /var/run/syslogd.pid, this is invalid, not restarting"},
        {"no digits", "/etc/syslog.pid", None, "syslogd\n", SyslogDaemonKind::Selector, false,
         "Read pid 0 from /etc/syslog.pid, this is invalid, not restarting"},
        {"stale pid", "/var/run/syslogd.pid", None, "", SyslogDaemonKind::Selector, false,
         "is not a running syslogd (program \"\")"},
        {"another program", "/var/run/syslogd.pid", Sleep, nullptr, SyslogDaemonKind::Selector, false,
         "is not a running syslogd (program \"sleep\")"},
        {"syslogd", "/var/run/syslogd.pid", Syslogd, nullptr, SyslogDaemonKind::Selector, true,
         "Successfully sent SIGHUP to pid"},
        {"rsyslogd by hand", "/run/rsyslogd.pid", Rsyslogd, nullptr, SyslogDaemonKind::Selector, false,
         "is rsyslogd, which rereads its configuration only when restarted; it must be restarted manually to monitor"},
        {"syslogd for syslog-ng's file", "/var/run/syslog-ng.pid", Syslogd, nullptr, SyslogDaemonKind::SyslogNg, false,
         "is not a running syslog-ng (program \"syslogd\")"},
        {"syslog-ng", "/var/run/syslog-ng.pid", SyslogNg, nullptr, SyslogDaemonKind::SyslogNg, true,
         "Successfully sent SIGHUP to pid"},
    };
    for (const auto &c : cases) {
        // All candidate files are removed, since one left by the previous row could be found in
        // place of this row's.
        for (const char *file : syslogPidFiles) fs::remove(file);
        Child process;
        if (c.daemon != None) {
            const char *program = c.daemon == Sleep      ? "/bin/sleep"
                                  : c.daemon == Syslogd  ? "syslogd"
                                  : c.daemon == Rsyslogd ? "rsyslogd"
                                                         : "syslog-ng";
            process = Child({program[0] == '/' ? std::string(program) : kWork + "/bin/" + program, "30"});
            writeFile(c.pidFile, std::to_string(process.pid()) + "\n");
        } else if (c.pidFile != nullptr) {
            // The text is null only in the row that also has no pid file, so it can be read here
            // without a check.
            writeFile(c.pidFile, *c.text != '\0' ? c.text : std::to_string(stale) + "\n");
        }
        TraceFile trace(tracePath("restart"));
        RWGConfig::restartSyslogd(c.kind);
        EXPECT_TRUE(trace.contains(c.trace)) << c.name << "\n" << trace.text();
        if (c.daemon != None) {
            // Where a signal is expected the wait may last 3 seconds. Where none may come, 100 ms
            // is the time in which a wrong one would show, which keeps the harmless rows short.
            ChildStatus ended = process.awaitEnd(std::chrono::milliseconds(c.signalled ? 3000 : 100));
            EXPECT_EQ(ended.state == ChildStatus::State::Signaled && ended.signal == SIGHUP, c.signalled) << c.name;
        }
        if (!c.signalled) {
            EXPECT_FALSE(trace.contains("Successfully sent SIGHUP")) << c.name;
        }
    }
}

// Start and stop of the unpacked syslog-ng in the namespace.
class SyslogNgDaemon {
public:
    explicit SyslogNgDaemon(const std::string &wrapper) : wrapper_(wrapper) {}
    bool start() {
        // As with rsyslogd, a pid file from an earlier start would make the new daemon look ready
        // too soon. Stop a running daemon before calling start() again.
        fs::remove("/var/run/syslog-ng.pid");
        // -F keeps syslog-ng in the foreground, so the child's pid is the one it writes with -p
        // and the one the set-up signals. -c and -R move its control socket and persistent state
        // into the work folder.
        daemon_ = Child({wrapper_, "-F", "--no-caps", "-f", kSyslogNgConfFile, "-p", "/var/run/syslog-ng.pid", "-c",
                         kWork + "/syslog-ng.ctl", "-R", kWork + "/syslog-ng.persist"});
        // running() is asked after the wait, because a daemon may write its files and then still
        // end.
        return waitFor([&] { return exists("/var/run/syslog-ng.pid") && exists(kWork + "/log.sock"); }) &&
               daemon_.running();
    }
    Child &process() { return daemon_; }

private:
    std::string wrapper_;
    Child daemon_;
};

// Fault: the syslog-ng block named the source "src" and defined "vtrall" for every pipe, so
// syslog-ng refused the file.  Two pipes now give two destinations on the file's first source:
// the running syslog-ng takes each up on SIGHUP, and starts afresh with both.
TEST_F(SyslogPipeTest, SyslogNgTakesTwoPipesOnTheFilesFirstSource) {
    IN_SYSLOG_NAMESPACE();
    UnpackedSyslogNg syslogNg = unpackedSyslogNg(kWork + "/bin");
    if (!syslogNg.missing.empty()) SKIP_IN_NAMESPACE(syslogNg.missing);
    // The set-up checks the changed file with the syslog-ng it finds on PATH, so the wrapper must
    // be there before configure() is called.
    PathFirst path(syslogNg.wrapperDir);
    fs::remove("/etc/syslog.conf");
    fs::remove(kRsyslogConf);
    fs::create_directories("/etc/syslog-ng");
    const std::string fixture = syslogNgFixture(syslogNg.version, kWork);
    writeFile(kSyslogNgConfFile, fixture);
    const std::string backup = std::string(kSyslogNgConfFile) + ".inst1.vantrel_backup";
    SyslogNgDaemon daemon(syslogNg.wrapperDir + "/syslog-ng");
    // It has to run before the first set-up, which sends its SIGHUP to the pid that this daemon
    // has written.
    ASSERT_TRUE(daemon.start()) << "the unpacked syslog-ng did not start on the fixture";

    const std::string otherPipe = "/tmp/.vantrel/Z42_inst1_OtherLog.pipe";
    std::string expected = fixture;
    std::vector<std::unique_ptr<FifoReader>> pipes;
    for (const std::string &group : {std::string("AppLog"), std::string("OtherLog")}) {
        const std::string pipe = "/tmp/.vantrel/Z42_inst1_" + group + ".pipe";
        // The backup is renewed for each new pipe: after AppLog it equals the fixture, after
        // OtherLog it equals the fixture with AppLog's block. So it is compared with the text from
        // just before this round.
        const std::string before = expected;
        TraceFile trace(tracePath(group.c_str()));
        RWGConfig &config = configure("AutoInitSyslog=y\n", group.c_str());
        ASSERT_NE(config.getSyslogPipeName(), nullptr) << trace.text();
        EXPECT_EQ(pipeName(config), pipe);
        expected += marked(syslogPipeBlock(SyslogDaemonKind::SyslogNg, pipe, "s_src"));
        EXPECT_EQ(readFile(kSyslogNgConfFile), expected);
        EXPECT_EQ(readFile(backup), before);
        EXPECT_TRUE(trace.contains("Successfully sent SIGHUP to pid " + std::to_string(daemon.process().pid())))
            << trace.text();
        // The reload is seen when syslog-ng's own message of it comes through the new pipe.
        pipes.push_back(std::make_unique<FifoReader>(pipe));
        EXPECT_NE(pipes.back()->readUntil({"Configuration reload finished"}).find("Configuration reload finished"),
                  std::string::npos)
            << group << " got nothing from the reloaded syslog-ng";
    }
    EXPECT_EQ(countOf(readFile(kSyslogNgConfFile), "destination \"vtrall_"), 2);
    // Both log paths start at s_src, so a single message has to reach each pipe once. The readers
    // stay open in pipes from one round to the next for this purpose.
    logTo(kWork + "/log.sock", "to both pipes");
    for (auto &pipe : pipes) EXPECT_EQ(countOf(pipe->readUntil({"to both pipes"}), "to both pipes"), 1) << pipe->text();

    // A start resolves every reference, which --syntax-only does not.
    daemon.process().stop(SIGTERM);
    ASSERT_TRUE(daemon.start()) << "syslog-ng does not start on the file with both blocks";
    logTo(kWork + "/log.sock", "after a fresh start");
    for (auto &pipe : pipes)
        EXPECT_EQ(countOf(pipe->readUntil({"after a fresh start"}), "after a fresh start"), 1) << pipe->text();
    EXPECT_TRUE(daemon.process().running());
}

TEST_F(SyslogPipeTest, AFileSyslogNgRefusesGetsItsTextBackAndNobodyIsSignalled) {
    IN_SYSLOG_NAMESPACE();
    UnpackedSyslogNg syslogNg = unpackedSyslogNg(kWork + "/bin");
    if (!syslogNg.missing.empty()) SKIP_IN_NAMESPACE(syslogNg.missing);
    fs::remove("/etc/syslog.conf");
    fs::remove(kRsyslogConf);
    fs::create_directories("/etc/syslog-ng");
    // The semicolon after source(s_src) is missing, so the file is broken before any block is
    // added. A source can still be found in it, which lets the set-up get as far as writing the
    // block and then having the result refused.
    const std::string broken =
        syslogNgFixture(syslogNg.version, kWork) + "log { source(s_src) destination(d_syslog) };\n";
    writeFile(kSyslogNgConfFile, broken);
    fs::create_directories(kWork + "/standin");
    fs::copy_file("/bin/sleep", kWork + "/standin/syslog-ng", fs::copy_options::overwrite_existing);
    // A copy of sleep under the daemon's name passes the check of the program and dies on SIGHUP.
    // That it still runs after the first half proves that no signal was sent.
    Child standIn({kWork + "/standin/syslog-ng", "30"});
    writeFile("/var/run/syslog-ng.pid", std::to_string(standIn.pid()) + "\n");
    {
        // Limited to this block on purpose: the second half needs the wrapper gone from PATH
        // again.
        PathFirst path(syslogNg.wrapperDir);
        TraceFile trace(tracePath("refused"));
        EXPECT_EQ(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
        EXPECT_TRUE(trace.contains("syslog-ng refused /etc/syslog-ng/syslog-ng.conf with the syslog pipe block"))
            << trace.text();
        EXPECT_TRUE(trace.contains("restored its backup"));
    }
    // The broken text must come back byte for byte, without the markers or the block.
    EXPECT_EQ(readFile(kSyslogNgConfFile), broken);
    EXPECT_TRUE(standIn.running()) << "the daemon was signalled";

    // Where syslog-ng cannot be run the block goes in unchecked and the daemon is signalled.
    const std::string fine = syslogNgFixture(syslogNg.version, kWork);
    writeFile(kSyslogNgConfFile, fine);
    {
        TraceFile trace(tracePath("unchecked"));
        EXPECT_NE(configure("AutoInitSyslog=y\n").getSyslogPipeName(), nullptr);
        EXPECT_TRUE(trace.contains("syslog-ng cannot be run here")) << trace.text();
    }
    EXPECT_EQ(readFile(kSyslogNgConfFile),
              fine + marked(syslogPipeBlock(SyslogDaemonKind::SyslogNg, kAppPipe, "s_src")));
    ChildStatus ended = standIn.awaitEnd();
    EXPECT_TRUE(ended.state == ChildStatus::State::Signaled && ended.signal == SIGHUP) << ended.text();
}

} // namespace

} // namespace syslogtest
