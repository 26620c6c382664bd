// The agent's life cycle: ZvPreInit, ZvInit, the signal thread and ZvTerminate.  Built into
// the cdpagent program, which links every agent library.
#include "startup.h"

#include "actioncallback.h"
#include "afx.h"
#include "auditlog.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "fatal.h"
#include "loc2.h"
#include "metadata.h"
#include "snmpasync.h"
#include "snmpeventqueryclass.h"
#include "statusgroups.h"
#include "tasklibrary.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <unicode/uclean.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int load_agents();
void stopAgentThreads();
void freeAgentThreads();

extern "C" {
AgentInfo *ZvPreInit(int argc, char **argv);
void ZvInit();
void ZvTerminate();
void shutdownExternalProcesses();
}

namespace {

// The signals the agent handles on its signal thread; every other thread blocks them.
const int kHandledSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
pthread_t signalThread;
// How long a termination signal lets the framework's stop run before the process ends anyway.
constexpr int kSignalStopGraceMs = 10000;
// Set before a termination signal asks the framework to stop.
std::atomic<bool> signalStopBegun{false};

sigset_t handledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandledSignals) sigaddset(&set, s);
    return set;
}

// A SIGTERM the agent sent its own process group to end its children (endChildProcesses).
bool isOwnSignal(int signo, const siginfo_t &info) {
    return signo == SIGTERM && info.si_code == SI_USER && info.si_pid == getpid();
}

void endChildProcesses();

void CleanUp(int signo, const siginfo_t &info) {
    TRC1_FUNCTION();
    if (isOwnSignal(signo, info)) {
        TRC1(TRC1_STATE, "The agent's own SIGTERM to its children reached it too; ignored");
        return;
    }
    if ((signo == SIGTERM || signo == SIGINT) && !shutdownSignaled) {
        shutdownSignaled = 1;
        TRC1(TRC1_ERROR, "Termination signal received.  Exiting.");
        AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Stop, applicationName.c_str(), AFX_GetProductName());
        signalStopBegun.store(true);
        AFX_Shutdown(1);
        if (signal(SIGTERM, SIG_IGN) == SIG_ERR) TRC1(TRC1_ERROR, "Couldn't block SIGTERM during shutdown");
        // Reaches the children the agent started in its process group (only while the agent
        // leads that group: in its parent's group it would end the parent's whole job).
        endChildProcesses();
        // The framework's stop ends the main thread, which ends the process once what the
        // agent runs has stopped (agentMain); a stop that hangs still ends the process.
        for (int waited = 0; waited < kSignalStopGraceMs; waited += 50) SVC1_MilliSleep(50);
        TRC1(TRC1_ERROR, "The agent's stop did not end within %d ms.  Exiting.", kSignalStopGraceMs);
        _exit(0);
    }
    TRC1(TRC1_ERROR, "Ignoring received signal: %d\n", signo);
}

// The signal thread: the shutdown steps run here, outside any signal context, so they can
// take locks and call the framework safely.
void *signalThreadMain(void *) {
    sigset_t set = handledSet();
    for (;;) {
        siginfo_t info{};
        int signo = sigwaitinfo(&set, &info);
        if (signo > 0) CleanUp(signo, info);
    }
    return nullptr;
}

// A thread that does not block the signals (one started before the agent set its mask)
// passes the signal on to the signal thread; the agent's own SIGTERM to its children stops
// here, since passing it on would lose who sent it.
void forwardSignal(int signo, siginfo_t *info, void *) {
    if (info && isOwnSignal(signo, *info)) return;
    pthread_kill(signalThread, signo);
}

// The framework's stop has begun (agfctl shutdown, the SHUTDOWN action, any AFX_Shutdown): the
// children the agent started end now, as on the signal path, so that no take action holds the
// stop until its time-out and no child outlives the agent.  They share the agent's process
// group; the agent itself ignores the SIGTERM it sends (isOwnSignal).
void endChildProcesses() {
    TRC1_FUNCTION();
    if (getpgrp() != getpid()) {
        TRC1(TRC1_ERROR, "The agent leads no process group of its own: its children are not signalled");
        return;
    }
    TRC1(TRC1_STATE, "Ending the agent's child processes");
    if (kill(0, SIGTERM) != 0) TRC1(TRC1_ERROR, "Could not signal the agent's process group, errno = %d", errno);
}

void registerSignalHandlers() {
    TRC1_FUNCTION();
    // Blocked here, the signals stay blocked in every thread started from now on.
    sigset_t set = handledSet();
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) TRC1(TRC1_ERROR, "Error setting the signal mask, errno = %d", rc);
    rc = pthread_create(&signalThread, nullptr, signalThreadMain, nullptr);
    if (rc != 0) {
        // Blocked with nobody to take them, SIGTERM and SIGINT would never end the agent: they
        // end it at once instead (without its stop), and SIGHUP and SIGPIPE are ignored.
        TRC1(TRC1_ERROR,
             "Error starting the signal thread, errno = %d: SIGTERM and SIGINT end the agent at once, SIGHUP and "
             "SIGPIPE are ignored",
             rc);
        signal(SIGHUP, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(signalThread);
    pthread_setname_np(signalThread, "cdp-signals");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = forwardSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : kHandledSignals)
        if (sigaction(s, &sa, nullptr) != 0)
            TRC1(TRC1_ERROR, "Error installing the handler for %s, errno = %d", SIG1_SignalName(s), errno);
}

// What start-up built from the description and the instance configuration: the query
// classes, the metadata, the pool object, the task library, the configuration map and the
// section types.  No thread of the agent reads them any more.
void freeStartupState() {
    if (queryClassList) {
        ListCursor cursor = queryClassList->getClassListCursor();
        cursor.setToFirst();
        while (cursor.hasMoreElements()) {
            auto *queryClass = static_cast<VYClientClass *>(cursor.getCurrentElement());
            cursor.setToNext();
            queryClassList->removeClientClass(queryClass);
            delete queryClass;
        }
    }
    deleteAllAttributeGroupMeta();
    freeAgentThreads();
    u_cleanup();
    delete taskLibrary;
    taskLibrary = nullptr;
    delete queryClassList;
    queryClassList = nullptr;
    delete configMap;
    configMap = nullptr;
    // The section type names are read only by the configuration code, now gone.
    for (int i = 0; i < repeatableSections.getCount(); ++i) free(repeatableSections.get(i));
    repeatableSections.clear();
}

void stop_exit() {
    TRC1_FUNCTION();
    TRC1(TRC1_FLOW, "Agent process exiting");
}

} // namespace

extern "C" AgentInfo *ZvPreInit(int argc, char **argv) {
    TRC1_SCOPE();
    pthread_mutex_init(&processLock, nullptr);
    UErrorCode icuStatus = U_ZERO_ERROR;
    u_init(&icuStatus);
    if (U_FAILURE(icuStatus)) TRC1(TRC1_ERROR, "u_init failed, status = %d", static_cast<int>(icuStatus));
    int locStatus = 0;
    applicationLocale = LOC2_GetLocale(0, 0, 0, &locStatus);
    if (locStatus != 0) TRC1(TRC1_ERROR, "LOC2_GetLocale failed, status = %d", locStatus);
    SVC1_Main(&argc, argv, "windows_dp");

    taskLibrary = new TaskLibrary("AFX");
    queryClassList = new VYClientClassList();

    if (!deriveInstanceName(argc, argv, instanceName)) return nullptr;

    const char *ref = SVC1_GetEnv("AGENT_REF_FILE", nullptr);
    // No description to read is the user's mistake, not a fault of the description: the agent
    // says what to set and ends with status 1 (a broken description still ends it by SIGTERM).
    if (!ref || !*ref) {
        TRC1(TRC1_ERROR, "ERROR: agent ref loading error");
        fputs("cdpagent: AGENT_REF_FILE is not set: set it to the path of the agent description "
              "(examples/agent.xml is one)\n",
              stderr);
        exit(1);
    }
    if (access(ref, R_OK) != 0) {
        const int err = errno;
        TRC1(TRC1_ERROR, "ERROR: agent ref loading error");
        fprintf(stderr, "cdpagent: the agent description %s (AGENT_REF_FILE) cannot be read: %s; set AGENT_REF_FILE "
                        "to the path of a readable description\n",
                ref, strerror(err));
        exit(1);
    }
    if (!initFromFile(ref)) {
        TRC1(TRC1_ERROR, "ERROR: agent ref loading error");
        fprintf(stderr, "Cannot read the agent description %s (set AGENT_REF_FILE to its path)\n", ref);
        exit_with_notification(FATAL_DESCRIPTION_ERROR);
    }
    if (!configMap) {
        TRC1(TRC1_ERROR, "The agent description %s holds no appl element", ref);
        fprintf(stderr, "Agent description error: %s holds no \"appl\" element\n", ref);
        exit_with_notification(FATAL_NO_APPL);
    }
    if (auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get("Performance_Object_Status")))
        queryClassList->addClientClass(
            new PerfObjectStatus("YZF", "Performance_Object_Status", queryClassList, meta));
    return &agentInfo;
}

extern "C" void ZvInit() {
    TRC1_SCOPE();
    char buffer[9] = {0};
    AFX_SetVersionUsingProduct(nodeType.c_str(), buffer, 9);
    AFX_SetNodeType(nodeType.c_str());
    AFX_SetAffinity(affinity.c_str());
    if (affinity.size() > 0 && (affinity[0] == '%' || affinity[0] == '&')) {
        int n = atoi(internalAgentVersion.c_str());
        if (n >= 1 && n <= 12) {
            char text[16];
            snprintf(text, sizeof text, "AFF_V%d", n);
            AFX_SetAffinity(text);
        } else {
            TRC1(TRC1_STATE, "Using Dynamic Affinity version mechanism for > 12 - version used: %d", n);
            AFX_SetAffinityVersion(n);
        }
    } else {
        AFX_SetAffinity(internalAgentVersion.c_str());
    }
    AFX_RegisterAgentLoader(load_agents);
    AFX_RegisterCommandCallback("*", actionCallback);
    AFX_RegisterStopCallback(endChildProcesses);
}

extern "C" void ZvTerminate() {
    TRC1_SCOPE();
    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Stop, applicationName.c_str(), AFX_GetProductName());
    AFX_Shutdown(1);
    // The trap listener hands rows to the trap groups: it ends before they go.
    snmpEventStopListener();
    snmpAsyncCleanup();
    // No thread of the agent may reach a query class once they are freed.
    stopAgentThreads();
    if (taskLibrary) taskLibrary->sendDownHeartBeat();
    freeStartupState();
}

extern "C" void shutdownExternalProcesses() {
    if (!queryClassList) return;
    ListCursor cursor = queryClassList->getClassListCursor();
    cursor.setToFirst();
    while (cursor.hasMoreElements()) {
        auto *queryClass = static_cast<VYClientClass *>(cursor.getCurrentElement());
        cursor.setToNext();
        // Subnode groups stop their copies' processes through the subnode manager.
        queryClass->shutdownExternalProcesses();
    }
}

namespace {

// Every thread of the agent allocates from an arena of its own, and glibc gives the free memory
// at the top of such an arena back only when it exceeds the trim threshold; malloc_trim does
// that for the main arena alone.  The threshold grows with every large block freed (up to
// 64 MB), so rows that a thread built and another replaced could stay resident.  A fixed
// threshold (glibc's initial one) lets each arena return what it frees; a threshold or mmap
// threshold the environment sets for glibc is left alone.
void fixMallocTrimThreshold() {
    if (getenv("GLIBC_TUNABLES") != nullptr || getenv("MALLOC_TRIM_THRESHOLD_") != nullptr ||
        getenv("MALLOC_MMAP_THRESHOLD_") != nullptr)
        return;
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// The soft descriptor limit a shell hands down (often 1,024) is raised to the hard one, as
// long-running daemons do: the log engine's readers hold a descriptor a file, and their budget
// is a share of the soft limit (WPAP_MAX_OPEN_FILES, when set, still decides).  A hard limit
// without bound is taken as the kernel's largest (fs/nr_open).  Traced either way.
void raiseOpenFileLimit() {
    TRC1_FUNCTION();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        TRC1(TRC1_ERROR, "The descriptor limit cannot be read: %s; left as it is", strerror(errno));
        return;
    }
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        target = 1024 * 1024;
        if (FILE *f = fopen("/proc/sys/fs/nr_open", "re")) {
            unsigned long long most = 0;
            if (fscanf(f, "%llu", &most) == 1 && most > 0) target = static_cast<rlim_t>(most);
            fclose(f);
        }
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        TRC1(TRC1_ERROR, "The soft descriptor limit %llu cannot be raised to %llu: %s; the log readers keep a share of %llu",
             static_cast<unsigned long long>(before), static_cast<unsigned long long>(target), strerror(errno),
             static_cast<unsigned long long>(before));
        return;
    }
    TRC1(TRC1_STATE, "Soft descriptor limit raised from %llu to the hard limit %llu",
         static_cast<unsigned long long>(before), static_cast<unsigned long long>(target));
}

const char kUsage[] =
    "usage: cdpagent INSTANCE TEST\n"
    "       cdpagent HOST_INSTANCE          (the instance after the host name and one separator, or the last \"_\")\n"
    "       cdpagent --help\n"
    "\n"
    "Runs the agent on the description AGENT_REF_FILE (required) with its libraries in AGENT_LIB_DIR;\n"
    "ZRB_INSTANCE_NAME, when set, names the instance whatever the arguments.  The trace goes to\n"
    "$BRENLOWHOME/logs/trace.log unless YWN_TRC1 or YWN_TRC1_LOG says otherwise; standard error\n"
    "keeps what needs acting on.  agfctl --instance INSTANCE drives the running agent.\n";

// Unless YWN_TRC1 or YWN_TRC1_LOG is set, the trace goes to $BRENLOWHOME/logs/trace.log (the
// folder made when missing), so that the console keeps only what a user must act on.
void traceToFileByDefault() {
    const char *spec = getenv("YWN_TRC1");
    const char *log = getenv("YWN_TRC1_LOG");
    const char *home = getenv("BRENLOWHOME");
    if (spec || (log && *log) || !home || !*home) return;
    const std::string logs = std::string(home) + "/logs";
    mkdir(home, 0755);
    if (mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) return;
    setenv("YWN_TRC1", ("ERROR > " + logs + "/trace.log").c_str(), 1);
}

} // namespace

int agentMain(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    traceToFileByDefault();
    TRC1_FUNCTION();
    fixMallocTrimThreshold();
    if (!ZvPreInit(argc, argv)) {
        fprintf(stderr, "cdpagent: no instance name can be derived from the command line "
                        "(give INSTANCE TEST, HOST_INSTANCE or set ZRB_INSTANCE_NAME; see cdpagent --help)\n");
        return 2;
    }
    raiseOpenFileLimit();
    if (atexit(stop_exit) != 0) TRC1(TRC1_ERROR, "atexit registration failed");
    // The agent leads a process group of its own before any signal can reach its handler:
    // the stop signals the agent's group to end its children.
    if (setpgid(0, 0) != 0)
        TRC1(TRC1_ERROR,
             "Error setting agent process group, errno = %d.  Will continue, but may be vulnerable to spurious "
             "signals generated by parent shell",
             errno);
    registerSignalHandlers();
    if (const char *bin = SVC1_GetEnv("VEV_BINPATH", nullptr)) {
        if (chdir(bin) != 0) TRC1(TRC1_DETAIL, "Could not change to %s", bin);
    }
    ZvInit();
    const int status = agfmain(argc, argv);
    // A stop by a termination signal ends the process with status 0 as soon as the framework
    // has stopped, without the exit handlers and static destructors (commands parked for
    // ever may still hold what they use).
    if (signalStopBegun.load()) _exit(0);
    // A framework that could not start (another agent serves the control address) ran no
    // loader and calls no ZvTerminate: the trap listener the description started ends, and
    // what start-up built is freed here.
    if (status != 0) {
        snmpEventStopListener();
        freeStartupState();
    }
    return status;
}
