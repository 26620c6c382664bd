// Remote commands on the agent (see agf_rcmd.h).
#include "agf_rcmd.h"

#include "agf_requests.h"
#include "yrp_internal.h"
#include "ywn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

extern char **environ;

namespace agf {

// Agent and caller must agree on this value: registerRemoteCommands offers the interface under it
// and callRemoteCommand names it in its call.
const YRP_IfSpec agf_rcmd_if_spec = {1, {0}, 1, {0, 0}, {0x5A17C0DEu, 0, 0, 0x22, {7, 0, 0, 0, 0x7F, 0, 1}}};

namespace {

// Leads each encoded command, and decodeRemoteCommand refuses any other value. The reply carries
// no version of its own.
constexpr uint32_t kRcmdWireVersion = 1;
constexpr uint32_t kRcmdMaxText = 64 * 1024;
// Bound on what is kept of each stream, standard output and standard error counted separately.
constexpr size_t kRcmdMaxOutput = 64u * 1024 * 1024;
// These go into reqstatus and tell why the request failed. The exit status of a command that ran
// goes into result, so a command that ends with 1 is still a request with status 0.
constexpr uint32_t kRcmdUnexpected = 0x212F0000u, kRcmdDirNotFound = 0x212F0002u, kRcmdDuplicate = 0x212F0003u,
                   kRcmdCwdNotFound = 0x212F0005u, kRcmdNoCommand = 0x212F0009u, kRcmdDeleteFailed = 0x212F000Au,
                   kRcmdBadInput = 0x212F000Cu, kRcmdCwdFailed = 0x212F000Du, kRcmdHung = 0x212F000Eu;

// Builds the wire form: numbers in four bytes, highest byte first, and texts as their length
// followed by the bytes without a terminator. The text "ls" becomes 00 00 00 02 6C 73.
struct RcmdOut {
    std::vector<uint8_t> b;
    void u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    void text(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
};

// Reads what RcmdOut wrote, from memory it does not own. A failed read clears ok, which nothing
// sets again, so a decoder can read all its fields in a row and check ok once at the end.
struct RcmdIn {
    const uint8_t *p;
    size_t n, at = 0;
    bool ok = true;
    uint32_t u32()
    {
        if (n - at < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
                     static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
        at += 4;
        return v;
    }
    std::string text()
    {
        uint32_t len = u32();
        // The length comes from the peer. Comparing it with the bytes left, rather than adding it
        // to the position, rules out an overflow; the position never passes n, so the subtraction
        // cannot wrap.
        if (!ok || len > kRcmdMaxText || n - at < len) {
            ok = false;
            return "";
        }
        std::string s(reinterpret_cast<const char *>(p + at), len);
        at += len;
        return s;
    }
};

// The response files this agent wrote: only those may a removal request take away.
std::mutex g_rcmdFilesMutex;
// Holds the paths exactly as openRespfile returned them, guarded by g_rcmdFilesMutex. The set
// lives in memory only: after a restart, files written earlier can no longer be removed by
// request.
std::set<std::string> g_rcmdFiles;

// A variable set to an empty string counts as unset. A relative name is resolved through this
// function both when the file is made and when it is removed, so the folder must stay the same in
// between for the removal to find its entry.
std::string respfileDir()
{
    const char *dir = SVC1_GetEnv("AGF_RESPFILE_DIR", nullptr);
    if (dir == nullptr || *dir == '\0') dir = SVC1_GetEnv("TMPDIR", nullptr);
    return dir && *dir ? dir : "/tmp";
}

// Opens the response file: the one named (under AGF_RESPFILE_DIR when relative), created
// exclusively unless overwriting is asked, never through a link; or a new one under the folder.
int openRespfile(const RemoteCommand &c, std::string &path, uint32_t &failure)
{
    std::string dir = respfileDir();
    int fd = -1;
    if (c.respfile.empty()) {
        path = dir + "/rcmd-XXXXXX";
        // mkostemp writes the chosen name over the X characters, so it needs a writable copy with
        // a terminator; path then takes the final name from it.
        std::vector<char> tmpl(path.begin(), path.end());
        tmpl.push_back('\0');
        fd = mkostemp(tmpl.data(), O_CLOEXEC);
        path = tmpl.data();
    } else {
        path = c.respfile[0] == '/' ? c.respfile : dir + "/" + c.respfile;
        // Without the overwrite option O_EXCL makes an existing file fail with EEXIST, which is
        // answered as kRcmdDuplicate below.
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | ((c.options & kRcmdOverwrite) ? O_TRUNC : O_EXCL);
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) failure = errno == EEXIST ? kRcmdDuplicate : errno == ENOENT || errno == ENOTDIR ? kRcmdDirNotFound
                                                                                                 : kRcmdUnexpected;
    return fd;
}

bool writeAll(int fd, const std::string &s)
{
    size_t at = 0;
    while (at < s.size()) {
        ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

struct ShellRun {
    bool hung = false;
    int exitStatus = 0;
    std::string out, err;
};

// Runs the command through /bin/sh in its own process group, standard input empty; past the
// deadline the group is ended.  False when it could not start.
bool runShell(const RemoteCommand &c, ShellRun &run, uint32_t &failure)
{
    // Close-on-exec keeps other children, started by other threads meanwhile, from inheriting the
    // pipe ends: a stray copy of a write end would hold off the end of file. When a pipe cannot be
    // made, failure keeps the value the caller preset.
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies made as descriptors 1 and 2 do not carry close-on-exec, so they survive into the
    // shell while the original ends close.
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned child would inherit the agent's blocked and ignored signals. An empty mask and
    // default handling give the shell a fresh start.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what the
    // kill at the deadline relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char *argv[] = {"/bin/sh", "-c", c.command.c_str(), nullptr};
    pid_t pid = -1;
    int rc;
    {
        // The spawn reads environ, so the environment must not change under it. The lock is held
        // for the spawn only, not while the command runs.
        std::shared_lock<std::shared_mutex> envLock(SVC1_EnvironmentLock());
        rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char **>(argv), environ);
    }
    // The parent drops its write ends together with the spawn settings. If it kept them, its own
    // copies would hold the pipes open and the reads below would never see the end of file.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // The spawn gives one error number for all its steps, so the failure is put down to the
        // folder whenever one was given.
        failure = c.cwd.empty() ? kRcmdNoCommand : kRcmdCwdFailed;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeoutSeconds);
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string *into[2] = {&run.out, &run.err};
    bool exited = false;
    int status = 0;
    for (;;) {
        if (!exited) {
            // Asked only until the child is reaped; after that its pid no longer belongs to this
            // run.
            pid_t w = waitpid(pid, &status, WNOHANG);
            exited = w == pid;
        }
        // The end of the shell alone is not enough, as output may still be in the pipes. A
        // background process that keeps them open, as "sleep 100 &" does, therefore holds the
        // request until that process ends or the deadline passes.
        if (exited && fds[0] < 0 && fds[1] < 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The negative pid below addresses the whole group, so processes the shell started go
            // with it unless they moved to another group.
            run.hung = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        // Without open pipes the child's end is waited for in short steps.
        int wait = static_cast<int>(std::min<long long>(left.count(), n == 0 ? 20 : 200));
        // With no pipe left, poll merely sleeps for the wait and got is 0, so the read loop is
        // skipped and waitpid is asked again.
        int got = n == 0 ? (::poll(nullptr, 0, wait), 0) : ::poll(p, n, wait);
        for (nfds_t i = 0; got > 0 && i < n; ++i) {
            // A hang-up is read too: data may remain in the pipe, and only a read of 0 bytes shows
            // that it is drained.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t r = ::read(p[i].fd, buf, sizeof buf);
            if (r > 0) {
                std::string &s = *into[which[i]];
                // With 100 bytes of room left, a read of 8192 adds 100. Past the bound the pipe is
                // still read and the data dropped, since a full pipe would block the command.
                if (s.size() < kRcmdMaxOutput) s.append(buf, std::min(static_cast<size_t>(r), kRcmdMaxOutput - s.size()));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[which[i]]);
                // The -1 takes the pipe out of the poll, lets the loop's end condition come true
                // and keeps the clean-up below from closing the descriptor twice.
                fds[which[i]] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    // Reached without a status only after the kill, so this wait is for a shell that is ending; it
    // collects the child so that no zombie stays.
    if (!exited) waitpid(pid, &status, 0);
    // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    return true;
}

// The response file's layout: the sections asked for, in this order, a separator line between
// them when asked (option 0x40).
std::string respfileText(const RemoteCommand &c, const ShellRun &run)
{
    std::vector<std::string> parts;
    if (c.options & kRcmdCommandText) parts.push_back("Command: " + c.command + "\n");
    if (c.options & kRcmdStdout) parts.push_back(run.out);
    if (c.options & kRcmdStderr) parts.push_back(run.err);
    if (c.options & kRcmdReturnCode) parts.push_back("Return code: " + std::to_string(run.exitStatus) + "\n");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && (c.options & kRcmdSeparator)) {
            // A section without a final newline gets one, so that the separator starts its own
            // line. A section that was asked for but is empty still counts, and its separators are
            // written.
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += "----------------------------------------\n";
        }
        text += parts[i];
    }
    return text;
}

RemoteCommandReply runShellCommand(const RemoteCommand &c)
{
    TRC1_FUNCTION();
    RemoteCommandReply reply;
    if (c.options & kRcmdRemove) {
        // The library's clean-up: the response file named, if this agent wrote it.
        std::string path = c.respfile.empty() || c.respfile[0] == '/' ? c.respfile : respfileDir() + "/" + c.respfile;
        // Held over the lookup, the unlink and the erase, so two requests for one file cannot both
        // succeed. The order of the tests matters: unlink is reached only for a path in the set.
        // If it fails, the entry stays and the removal can be asked for again.
        std::lock_guard<std::mutex> lock(g_rcmdFilesMutex);
        if (path.empty() || g_rcmdFiles.count(path) == 0 || ::unlink(path.c_str()) != 0) {
            TRC1(TRC1_ERROR, "response file <%s> not removed: not one this agent wrote, or gone", path.c_str());
            reply.reqstatus = kRcmdDeleteFailed;
            return reply;
        }
        g_rcmdFiles.erase(path);
        reply.respfile = path;
        return reply;
    }
    // Checked ahead of the spawn so that a missing folder gets its own status and no response file
    // is made for it.
    if (!c.cwd.empty()) {
        struct stat st{};
        if (::stat(c.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reply.reqstatus = kRcmdCwdNotFound;
            return reply;
        }
    }
    // With none of these options the output is read and dropped, and the caller gets the exit
    // status only.
    bool wantFile = (c.options & (kRcmdStdout | kRcmdStderr | kRcmdReturnCode | kRcmdCommandText | kRcmdSeparator)) != 0;
    int fd = -1;
    if (wantFile) {
        uint32_t failure = 0;
        // Opened before the command runs: if the file cannot be made, the command is not run at
        // all, rather than run with its output lost.
        fd = openRespfile(c, reply.respfile, failure);
        if (fd < 0) {
            TRC1(TRC1_ERROR, "response file <%s> cannot be made: %s", reply.respfile.c_str(), std::strerror(errno));
            reply.reqstatus = failure;
            reply.respfile.clear();
            return reply;
        }
        std::lock_guard<std::mutex> lock(g_rcmdFilesMutex);
        g_rcmdFiles.insert(reply.respfile);
    }
    ShellRun run;
    // Preset for the case in which runShell fails before the spawn, where it sets no reason
    // itself.
    uint32_t failure = kRcmdNoCommand;
    if (!runShell(c, run, failure)) {
        reply.reqstatus = failure;
    } else {
        reply.result = run.exitStatus;
        if (run.hung) {
            TRC1(TRC1_ERROR, "remote command of <%s> ended after its time-out of %u s", c.user.c_str(), c.timeoutSeconds);
            reply.reqstatus = kRcmdHung;
        }
        // A time-out already noted is not overwritten by a failed write.
        if (fd >= 0 && !writeAll(fd, respfileText(c, run)) && reply.reqstatus == 0) reply.reqstatus = kRcmdUnexpected;
    }
    if (fd >= 0) {
        ::close(fd);
        if (reply.reqstatus != 0) {
            // A failed request answers no response file, and nobody fetches or removes it: none
            // is left behind.
            std::lock_guard<std::mutex> lock(g_rcmdFilesMutex);
            ::unlink(reply.respfile.c_str());
            g_rcmdFiles.erase(reply.respfile);
            reply.respfile.clear();
        }
    }
    TRC1_ALWAYS("remote command for user <%s> ended: request status 0x%08X, result %d, response file <%s>",
                c.user.c_str(), reply.reqstatus, reply.result, reply.respfile.c_str());
    return reply;
}

// An action through the take-action callback, waited for within its time-out (an action that
// outlasts it runs on).
RemoteCommandReply runAction(const RemoteCommand &c)
{
    TRC1_FUNCTION();
    // Owned jointly by the waiting call and the thread. After a time-out the call returns while
    // the action goes on, and the thread must still find the mutex and the fields when it
    // finishes.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, ran = false;
        int results = 0;
    };
    auto shared = std::make_shared<Shared>();
    TRC1_ALWAYS("remote action for user <%s>, action security id <%s>", c.user.c_str(), c.actsecure.c_str());
    // Copies, because the thread may outlive c. The action security id, when given, takes the
    // place of the user.
    std::string command = c.command, user = c.actsecure.empty() ? c.user : c.actsecure;
    RemoteCommandReply reply;
    try {
        std::thread([shared, command, user] {
            int results = 0;
            bool ran = runRemoteTakeAction(command, user, results);
            std::lock_guard<std::mutex> lock(shared->m);
            shared->done = true;
            shared->ran = ran;
            shared->results = results;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        TRC1(TRC1_ERROR, "remote action for user <%s> not run: no thread to run it (%s)", user.c_str(), e.what());
        reply.reqstatus = kRcmdUnexpected;
        return reply;
    }
    std::unique_lock<std::mutex> lock(shared->m);
    // The predicate covers an action that finished before the wait began as well as wake-ups
    // without cause.
    if (!shared->cv.wait_for(lock, std::chrono::seconds(c.timeoutSeconds), [&] { return shared->done; }))
        reply.reqstatus = kRcmdHung;
    else if (!shared->ran)
        reply.reqstatus = kRcmdNoCommand;
    else
        reply.result = shared->results;
    return reply;
}

void rcmdStub(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,
              const uint8_t *, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    TRC1_FUNCTION();
    char caller[256] = "";
    uint32_t st = 0;
    // The caller must be known before the request is even decoded: a failed inquiry or an empty
    // name is answered with a status and nothing runs.
    YRP_InqCaller(call, caller, sizeof caller, &st);
    RemoteCommand c;
    RemoteCommandReply reply;
    if (st != 0 || caller[0] == '\0') {
        reply.reqstatus = 0x212F0004u;
    } else if (!decodeRemoteCommand(req + call->data_offset, len, c)) {
        reply.reqstatus = kRcmdBadInput;
    } else {
        TRC1(TRC1_DETAIL, "remote command from <%s> for user <%s>", caller, c.user.c_str());
        reply = runRemoteCommand(c);
    }
    // Refusals and failures travel in an ordinary reply body, with the call itself succeeding;
    // *status reports only that the reply packet could not be allocated.
    std::vector<uint8_t> body = encodeRemoteReply(reply);
    uint8_t *pkt = offered;
    // A reply that fits goes into the buffer the runtime offered. A longer one gets a packet of
    // its own, and mustFree hands the duty to free it to the runtime.
    if (body.size() > cap) {
        pkt = rpc__alloc_pkt(static_cast<uint32_t>(body.size()));
        if (pkt == nullptr) {
            *status = YRP_F_NO_MEMORY;
            return;
        }
        *mustFree = 0xFF;
    }
    std::memcpy(pkt + call->data_offset, body.data(), body.size());
    *replyOut = pkt;
    *replyLen = static_cast<uint32_t>(body.size());
    *status = 0;
}

const YRP_ServerStub kRcmdStubs[1] = {rcmdStub};

} // namespace

std::vector<uint8_t> encodeRemoteCommand(const RemoteCommand &c)
{
    RcmdOut o;
    o.u32(kRcmdWireVersion);
    o.u32(c.kind);
    o.u32(c.options);
    o.u32(c.timeoutSeconds);
    // This order is the wire format, and decodeRemoteCommand must list the same fields in the same
    // order. A command of "ls" with the other texts empty takes 16 + 6 * 4 + 2 = 42 bytes.
    for (const std::string *s : {&c.user, &c.command, &c.cwd, &c.key, &c.respfile, &c.actsecure}) o.text(*s);
    return o.b;
}

bool decodeRemoteCommand(const uint8_t *p, size_t n, RemoteCommand &c)
{
    RcmdIn in{p, n};
    if (in.u32() != kRcmdWireVersion) return false;
    c.kind = in.u32();
    c.options = in.u32();
    c.timeoutSeconds = in.u32();
    for (std::string *s : {&c.user, &c.command, &c.cwd, &c.key, &c.respfile, &c.actsecure}) *s = in.text();
    // Bytes left over are refused like missing ones. A time-out of 0 would expire at once and is
    // not accepted, and a NUL would cut the command or a path short where it is passed on as a C
    // string. On false, c may be partly filled.
    return in.ok && in.at == n && (c.kind == RemoteCommand::Shell || c.kind == RemoteCommand::Action) &&
           c.timeoutSeconds >= 1 && c.timeoutSeconds <= 32767 && c.command.find('\0') == std::string::npos &&
           c.cwd.find('\0') == std::string::npos && c.respfile.find('\0') == std::string::npos;
}

std::vector<uint8_t> encodeRemoteReply(const RemoteCommandReply &r)
{
    RcmdOut o;
    o.u32(r.reqstatus);
    // A negative result survives the unsigned trip: -1 is sent as FF FF FF FF and cast back by
    // decodeRemoteReply.
    o.u32(static_cast<uint32_t>(r.result));
    o.text(r.respfile);
    return o.b;
}

bool decodeRemoteReply(const uint8_t *p, size_t n, RemoteCommandReply &r)
{
    RcmdIn in{p, n};
    r.reqstatus = in.u32();
    r.result = static_cast<int32_t>(in.u32());
    r.respfile = in.text();
    return in.ok && in.at == n;
}

RemoteCommandReply runRemoteCommand(const RemoteCommand &c)
{
    // A removal request needs only the response file's name, so it alone may come without a
    // command.
    if (c.command.empty() && !(c.options & kRcmdRemove)) {
        RemoteCommandReply r;
        r.reqstatus = kRcmdBadInput;
        return r;
    }
    return c.kind == RemoteCommand::Action ? runAction(c) : runShellCommand(c);
}

// The return value covers the exchange only. When it is 0, r is filled and r.reqstatus still has
// to be checked for the fate of the command; otherwise r must not be relied on.
uint32_t callRemoteCommand(const YRP_SockAddr &addr, uint32_t addrLen, const RemoteCommand &c, RemoteCommandReply &r)
{
    yrp_handle_t h = nullptr;
    uint32_t st = 0;
    rpc__bind(&uuid__nil, &addr, addrLen, &h, &st);
    if (st != 0) return st;
    std::vector<uint8_t> body = encodeRemoteCommand(c);
    std::unique_ptr<uint8_t, void (*)(uint8_t *)> req(rpc__alloc_pkt(static_cast<uint32_t>(body.size())), rpc__free_pkt);
    if (!req) {
        rpc__free_handle(h, &st);
        return YRP_F_NO_MEMORY;
    }
    std::memcpy(req.get() + YRP_HEADER_SIZE, body.data(), body.size());
    // Room for a body of 4096 bytes. A reply takes 12 bytes plus the file's path, so it normally
    // fits; a larger one arrives in a packet of its own, marked by mustFree.
    std::vector<uint8_t> offered(YRP_HEADER_SIZE + 4096);
    uint8_t *out = nullptr, drep[4], mustFree = 0;
    uint32_t outLen = 0;
    // A command is not sent twice: no retry after a failed exchange.
    st = yrp__sar(h, 0, &agf_rcmd_if_spec, 0, req.get(), static_cast<uint32_t>(body.size()), offered.data(),
                  static_cast<uint32_t>(offered.size()), &out, &outLen, drep, &mustFree, nullptr);
    // Decoded before the packet is freed, as the bytes are read straight from it.
    if (st == 0 && !decodeRemoteReply(out + YRP_HEADER_SIZE, outLen, r)) st = YRP_S_PROTOCOL;
    if (out != nullptr && mustFree) rpc__free_pkt(out);
    // A status of its own, so that freeing the handle does not overwrite the result of the call.
    uint32_t ignored = 0;
    rpc__free_handle(h, &ignored);
    return st;
}

// Registered under the nil object id, the same one callRemoteCommand binds with.
void registerRemoteCommands(uint32_t *status) { rpc__register_mgr(&uuid__nil, &agf_rcmd_if_spec, kRcmdStubs, nullptr, status); }

void unregisterRemoteCommands()
{
    uint32_t st = 0;
    rpc__unregister(&agf_rcmd_if_spec, &st);
}

} // namespace agf
