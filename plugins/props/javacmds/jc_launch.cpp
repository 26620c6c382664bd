// The launch stages of the Java command plug-ins.
#include "jc_launch.h"

#include "dp_spec.h"
#include "pxj_util.h"
#include "ycx61.h"
#include "ywn.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace javacmds {
namespace {

// Takes a Java command from its typed options to a started JVM. The option helpers move the
// caller's index forward as they consume arguments; the stages then check where the login comes
// from, turn the installation into paths, a memory size and a class path, and complete the
// credentials. A stage that returns false has already filled the Outcome, which finish() turns
// into the host's reply. checkInstallation has to succeed before startJava, which reads the Java
// home, class path and memory it stored.
constexpr const char kMemorySetting[] = "QVXCTL_JVM_MAX_MEMORY";

// The seven archives of the class path, in order: in the jar directory or the class one.
struct Archive {
    bool inJarDir;
    const char *file;
};
constexpr Archive kArchives[] = {{true, "WorkspaceImportExportCLI.jar"}, {true, "LoginCLI.jar"},
                                 {false, "ybx.jar"},                     {false, "util.jar"},
                                 {false, "ydvall.jar"},                  {false, "ybx_vbjorball.jar"},
                                 {true, "ybx_ps.jar"}};

// explicit_bzero is needed because the optimiser may drop a plain memset on storage that is not
// read again. The bytes up to the present size are cleared, so call this before the string is
// shortened or given a new value.
void wipeText(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// A host text (new[]) taken over; the password's storage wiped.
std::string takeHostText(char *text, bool secret = false) {
    std::string s = text ? text : "";
    if (text && secret) explicit_bzero(text, std::strlen(text));
    delete[] text;
    return s;
}

// The callers read 0 as a directory, 2 as nothing there, and 1 as what an archive file has to
// give.
int fsoTest(const std::string &path) { return PXJ::Util::fso_test(PXJ::String(path.c_str())); }

} // namespace

Credentials::~Credentials() { wipeText(password); }

bool takeValue(int argc, char **argv, int *i, std::string &value) {
    if (*i + 1 >= argc) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "the option %s stands last without its value: not given", argv[*i]);
        return false;
    }
    // The next argument is taken even when it begins with a dash: -u -s makes -s the user name.
    value = argv[++*i];
    return true;
}

void takeNames(int argc, char **argv, int *i, std::vector<std::string> &names, bool nonEmpty) {
    // An argument that begins with a dash ends the list, so -i a b -m c gives a and b and leaves
    // *i on b, from where the caller's loop steps to -m.
    while (*i + 1 < argc && argv[*i + 1][0] != '-') {
        ++*i;
        if (!nonEmpty || argv[*i][0] != '\0') names.emplace_back(argv[*i]);
    }
}

bool takePassword(int argc, char **argv, int *i, Credentials &c) {
    if (!isOption(argv[*i], {"-p", "--password"})) return false;
    c.passwordGiven = true;
    wipeText(c.password);
    if (*i + 1 >= argc) {
        // The blank makes the password non-empty, while passwordGiven keeps settleCredentials from
        // asking for one.
        c.password = " ";
        return true;
    }
    char *typed = argv[++*i];
    c.password.reserve(std::strlen(typed) + 16);
    c.password = typed;
    // The password leaves the host's command line, which every local user can read.
    explicit_bzero(typed, std::strlen(typed));
    return true;
}

bool takeLogin(int argc, char **argv, int *i, Credentials &c) {
    bool server = isOption(argv[*i], {"-s", "--server"});
    if (!server && !isOption(argv[*i], {"-u", "--username"})) return false;
    std::string value;
    // An empty value also takes back an earlier one: -s hub followed by -s with an empty argument
    // ends with no server and serverGiven false. The option counts as handled even when its value
    // is missing.
    if (takeValue(argc, argv, i, value)) {
        (server ? c.server : c.user) = value;
        (server ? c.serverGiven : c.userGiven) = !value.empty();
    }
    return true;
}

bool checkCredentialSource(const Credentials &c, Outcome &o) {
    TRC1_FUNCTION();
    // The stored login is looked up only when nothing was typed, and a 0 from that lookup is
    // treated as none stored.
    if (c.anyGiven() || getPortrexUserAuthorization() != 0) return true;
    TRC1(TRC1_ERROR, "no portal credentials given and none stored");
    o.fail("100E@C", 2);
    return false;
}

std::string jvmMemory(const char *setting, MemoryRule rule) {
    TRC1_FUNCTION();
    if (!setting || !*setting) {
        TRC1(TRC1_DETAIL, "%s environment variable not set, using JVM max memory size of 256 MB", kMemorySetting);
        return "256";
    }
    long long value = 0;
    bool digits = true;
    for (const char *p = setting; *p && digits; ++p) {
        digits = *p >= '0' && *p <= '9';
        // Growth stops once the value has passed INT_MAX, so a long run of digits cannot overflow:
        // with a 32-bit int, 99999999999 stops at 9999999999 and is then refused below.
        if (digits) value = value > INT_MAX ? value : value * 10 + (*p - '0');
    }
    if (!digits || value == 0 || value > INT_MAX) {
        TRC1(TRC1_ERROR, "%s environment variable set incorrectly, [%s] cannot be interpreted as integer value.\n",
             kMemorySetting, setting);
        return "256";
    }
    // A number out of range is replaced by 256 and not moved to the nearest limit: 4096 gives 256
    // under Bounded but stays 4096 under AtLeast.
    if (rule == MemoryRule::Bounded && (value < 256 || value > 2048)) {
        TRC1(TRC1_ERROR, "%s environment variable set incorrectly, value between 256 and 2048 required.\n",
             kMemorySetting);
        return "256";
    }
    if (rule == MemoryRule::AtLeast && value < 256) {
        TRC1(TRC1_ERROR, "%s environment variable set incorrectly, value greater than or equal to 256 required.\n",
             kMemorySetting);
        return "256";
    }
    TRC1(TRC1_DETAIL, "using JVM max memory size of %d MB", static_cast<int>(value));
    // Written back from the number, so leading zeros go: 0512 becomes 512.
    return std::to_string(value);
}

bool checkInstallation(Installation &in, const char *memorySetting, MemoryRule rule, Outcome &o) {
    TRC1_FUNCTION();
    const char *home = std::getenv("BRENLOWHOME");
    if (!home || !*home) {
        TRC1(TRC1_ERROR, "%s environment variable not set \n", "BRENLOWHOME");
        o.fail("092E@S@1@BRENLOWHOME", 8);
        return false;
    }
    in.home = home;
    int kind = fsoTest(in.home);
    if (kind != 0) {
        if (kind == 2)
            TRC1(TRC1_ERROR, "%s directory does not exist", in.home.c_str());
        else
            TRC1(TRC1_ERROR, "specified BRENLOWHOME value [%s]is not a directory", in.home.c_str());
        o.fail(deploy::MessageSpec(kind == 2 ? 93 : 94, 'E', 'S').constant("BRENLOWHOME").param(in.home).str(), 7);
        return false;
    }
    const char *platform = std::getenv("binArch");
    if (!platform || !*platform) {
        TRC1(TRC1_ERROR, "%s environment variable not set \n", "binArch");
        o.fail("091E@S@1@binArch", 8);
        return false;
    }
    in.platform = platform;
    PXJ::String javaHome;
    if (!PXJ::Util::getJavaHome(PXJ::String(in.home.c_str()), javaHome)) {
        TRC1(TRC1_ERROR, "BrenlowGetJavaHome failed, Java may not be installed on this system.");
        o.fail("097E@S", 8);
        return false;
    }
    in.javaHome = javaHome.c_str();
    if (fsoTest(in.javaHome) != 0) {
        TRC1(TRC1_ERROR, "JAVA HOME directory [%s] isn't valid", in.javaHome.c_str());
        o.fail("098E@S", 8);
        return false;
    }
    in.memory = jvmMemory(memorySetting, rule);
    in.jarDir = in.home + "/" + in.platform + "/ue" + "/" + "jars";
    if (fsoTest(in.jarDir) != 0) {
        TRC1(TRC1_ERROR, "Cannot locate the jar files directory needed by this command.");
        o.fail(deploy::MessageSpec(95, 'E', 'S').param(in.jarDir).str(), 8);
        return false;
    }
    // The slash is added after the directory test, so the test and message 95 use the path without
    // it, while the archive names can be appended directly.
    in.jarDir += "/";
    in.classDir = in.home + "/" + "classes";
    if (fsoTest(in.classDir) != 0) {
        TRC1(TRC1_ERROR, "Cannot locate the jar directory [%s] needed by this command.", in.classDir.c_str());
        o.fail(deploy::MessageSpec(95, 'E', 'S').param(in.classDir).str(), 8);
        return false;
    }
    in.classDir += "/";
    // The jar directory, then each archive, ":" between them: an empty element (a ":" at the
    // end) would put the working folder on the class path.
    in.classPath = in.jarDir;
    for (const Archive &a : kArchives) in.classPath += ":" + (a.inJarDir ? in.jarDir : in.classDir) + a.file;
    TRC1(TRC1_DETAIL, "Using the following CLASSPATH: [%s]", in.classPath.c_str());
    // Each archive is tested here because the JVM ignores class path entries that do not exist,
    // and the gap would show up later as a missing class. The first one not found is named in
    // message 96.
    for (const Archive &a : kArchives) {
        std::string path = (a.inJarDir ? in.jarDir : in.classDir) + a.file;
        if (fsoTest(path) != 1) {
            TRC1(TRC1_ERROR, "Could not locate jar file [%s]", path.c_str());
            o.fail(deploy::MessageSpec(96, 'E', 'S').param(path).str(), 8);
            return false;
        }
    }
    return true;
}

bool settleCredentials(Credentials &c, Outcome &o) {
    TRC1_FUNCTION();
    // One typed part is enough to leave the stored login unread. With -u alone, the password is
    // asked for and the server stays empty, so no address is passed on.
    if (c.anyGiven()) {
        bool asked = false;
        if (!c.userGiven) {
            c.user = takeHostText(getUserName(50, 0));
            asked = true;
        }
        if (!c.passwordGiven) {
            char *typed = getPassword(50);
            wipeText(c.password);
            c.password.reserve(64);
            c.password = typed ? typed : "";
            takeHostText(typed, true);
            asked = true;
        }
        if (asked) {
            std::fputs("\n\n", stdout);
            std::fflush(stdout);
        }
        // These three belong to the stored login; once they are cleared, serverAddress gives just
        // the typed server.
        c.prefix.clear();
        c.port.clear();
        c.flag = 0;
        return true;
    }
    // The pointers start as null because the failure branch frees each of them, whether or not the
    // read filled it; delete[] on null does nothing.
    char *host = nullptr, *port = nullptr, *user = nullptr, *password = nullptr, *prefix = nullptr;
    int flag = 0;
    int st = readPortrexSecurityFile(&host, &port, &user, &password, 0, &prefix, &flag);
    if (st != 0) {
        TRC1(TRC1_ERROR, "the stored portal credentials were not read: %d", st);
        delete[] host;
        delete[] port;
        delete[] user;
        if (password) explicit_bzero(password, std::strlen(password));
        delete[] password;
        delete[] prefix;
        // The empty spec makes finish() clear the host's buffer although the status is not 0.
        o.fail("", st);
        return false;
    }
    c.server = takeHostText(host);
    c.port = takeHostText(port);
    c.user = takeHostText(user);
    wipeText(c.password);
    c.password.reserve(password ? std::strlen(password) + 16 : 16);
    c.password = password ? password : "";
    takeHostText(password, true);
    c.prefix = takeHostText(prefix);
    c.flag = flag;
    return true;
}

std::string jvmOptions(const Installation &in) {
    std::string options = "-Xms64m -Xmx" + in.memory + "m " + " -Djava.awt.headless=true ";
    char *extra = nullptr;
    // A nonzero return is taken to mean that extra options were supplied; extra is freed either
    // way.
    if (getJavaParms(&extra) != 0 && extra && *extra) options += std::string(" ") + extra + " ";
    delete[] extra;
    return options;
}

std::string serverAddress(const Credentials &c) {
    std::string address = c.prefix + c.server;
    if (!c.port.empty()) address += ":" + c.port;
    return address;
}

int startJava(const Installation &in, const std::vector<std::string> &vector) {
    TRC1_FUNCTION();
    std::vector<char *> entries;
    entries.reserve(vector.size() + 1);
    // The pointers lead into the caller's strings, so the vector must stay unchanged until
    // executeJavaCommand returns.
    for (const std::string &e : vector) entries.push_back(const_cast<char *>(e.c_str()));
    entries.push_back(nullptr);
    std::string options = jvmOptions(in);
    TRC1(TRC1_DETAIL, "starting %s with %zu arguments", kJavaClass, vector.size());
    // For 14 entries the array holds 15 pointers, the closing null among them, and the number
    // passed is 13, the index of the last entry.
    return executeJavaCommand(in.javaHome.c_str(), kJavaClass, in.classPath.c_str(), options.c_str(), entries.data(),
                              static_cast<int>(vector.size()) - 1);
}

int finish(char **request, const Outcome &o, char *processed, char *sendRequest) {
    if (request && *request) {
        if (o.status != 0 && !o.spec.empty())
            deploy::writeSpec(request, o.spec);
        else
            deploy::clearBuffer(request);
    }
    if (processed) *processed = 'Y';
    if (sendRequest) *sendRequest = 'N';
    return o.status;
}

} // namespace javacmds
