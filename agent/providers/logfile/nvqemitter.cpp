/*
 * Delivers event texts to the event-integration client without making callers wait for it.
 * sendEvent puts a copy on a bounded queue, and a detached thread running senderMain takes texts
 * off it and passes them to submitEventToNVQ, which converts them if needed and puts them with the
 * client handle. reset opens that handle, reads settings through it, builds the additional
 * emitters and starts the thread once. The destructor asks the thread to stop and waits a limited
 * time, and the shared state outlives the emitter if the thread is still busy.
 */
#include "nvqemitter.h"

#include "evrex.h"
#include "loc2.h"
#include "utilities.h"
#include "ywn.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Held around every client handle creation and destruction in the process.
std::mutex &createDestroyLock() {
    static std::mutex lock;
    return lock;
}

// A .conf number: a decimal integer from the start of the value, 0 without digits.
long confNumber(const char *value) { return value ? std::strtol(value, nullptr, 10) : 0; }

// The state starts as NotStarted, is set to Running just before the thread is created, alternates
// between Waiting and Running, and finishes as Ended. The destructor's wait depends on NotStarted
// and Ended.
enum SenderState : uint32_t { NotStarted = 0, Running = 1, Waiting = 2, Ended = 3 };

} // namespace

// What the sender uses: owned by the emitter and by its sender, so a sender that outlives the
// emitter's wait still finds it, and the last owner destroys the handle.
struct NVQEmitter::Shared {
    std::mutex handleLock;
    int32_t handle = 0;          // guarded by handleLock
    bool expectsUTF8 = false;    // guarded by handleLock
    LOC2_Locale *nativeLocale = nullptr; // guarded by handleLock

    std::mutex queueMutex;
    std::condition_variable queueCond;   // an event queued, or the stop asked for
    std::condition_variable senderEnded; // senderState became Ended
    std::deque<std::string> queue;       // oldest first
    uint32_t senderState = NotStarted;
    uint32_t maxQueueDepth = 1000;
    bool stopRequested = false;

    ~Shared() {
        destroyHandle();
        if (nativeLocale) LOC2_ReleaseLocale(nativeLocale);
    }

    // The caller holds handleLock (or is the last owner).
    void destroyHandle() {
        // Zero means no handle, so a repeated call does nothing. That lets the emitter's
        // destructor destroy the handle early and ~Shared call this again later.
        if (handle == 0) return;
        std::lock_guard<std::mutex> creation(createDestroyLock());
        evrex_destroy_handle(handle);
        handle = 0;
    }

    void senderMain();
    void setState(uint32_t state) {
        std::lock_guard<std::mutex> lock(queueMutex);
        senderState = state;
    }
    long submitEventToNVQ(const std::string &event);
};

// Holds queueMutex except while an event is being submitted. The stop request is tested before the
// queue, so events still queued when the stop arrives are not sent.
void NVQEmitter::Shared::senderMain() {
    TRC1_FUNCTION();
    pthread_setname_np(pthread_self(), "cdp-emitter");
    std::unique_lock<std::mutex> lock(queueMutex);
    while (!stopRequested) {
        if (queue.empty()) {
            senderState = Waiting;
            TRC1(TRC1_DETAIL, "Nothing on queue, waiting for something to do");
            queueCond.wait(lock, [this] { return stopRequested || !queue.empty(); });
            TRC1(TRC1_DETAIL, "Woken from cond wait");
            senderState = Running;
            // Going back to the loop test makes a stop request win over an event that arrived at
            // the same time.
            continue;
        }
        std::string event = std::move(queue.front());
        queue.pop_front();
        // The event has been moved out of the queue, so the lock can be dropped during the put.
        // Callers of sendEvent then don't wait for the client, and handleLock is not taken with
        // the queue's lock held.
        lock.unlock();
        submitEventToNVQ(event);
        lock.lock();
    }
    TRC1(TRC1_DETAIL, "Shutting down");
    senderState = Ended;
    senderEnded.notify_all();
}

// Returns a negative value on failure and 0 when the client filtered the event or there is no
// handle. senderMain ignores the result, so a failed event is not tried again.
long NVQEmitter::Shared::submitEventToNVQ(const std::string &event) {
    TRC1_FUNCTION();
    long rc = 0;
    std::lock_guard<std::mutex> lock(handleLock);
    std::string native;
    const std::string *text = &event;
    if (expectsUTF8) {
        TRC1(TRC1_DETAIL, "NVQ lib expecting UTF-8 data, leaving event buffer as is");
    } else {
        TRC1(TRC1_DETAIL, "NVQ lib not expecting UTF-8 data, converting event buffer back to native");
        native.resize(event.size() + 1);
        int status = LOC2_OK;
        int written = LOC2_fromUTF8(nativeLocale, event.c_str(), static_cast<int>(event.size()), native.data(),
                                    static_cast<int>(native.size()), &status);
        if (status != LOC2_OK || written < 0) {
            TRC1(TRC1_ERROR, "Could not convert event back to native locale, event not sent, nlserr = %d", status);
            return -1;
        }
        // Cuts the buffer to the converted length, so that the text ends where the conversion did
        // and not at the buffer's first size.
        native.resize(static_cast<size_t>(written));
        TRC1(TRC1_DETAIL, "Converted event back to native:\nutf8 event = %s\nnative event = %s", event.c_str(),
             native.c_str());
        text = &native;
    }
    if (handle != 0) {
        rc = evrex_put_event(handle, text->c_str());
    } else {
        TRC1(TRC1_ERROR, "WARNING: Attempt to send NVQ event with NULL NVQ handle.  Event not sent.");
    }
    if (rc < 0)
        TRC1(TRC1_ERROR, "ERROR: evrex_put_event failed, rc = %ld", rc);
    else if (rc == 0)
        TRC1(TRC1_DETAIL, "NOTE: event filtered out by evrex_put_event");
    return rc;
}

NVQEmitter::NVQEmitter(const char *confFile) : shared_(std::make_shared<Shared>()) { reset(confFile); }

// The old handle goes first, even if the new file then proves unusable. After a failed reset the
// handle stays 0, and the sender logs and discards what it takes from the queue.
void NVQEmitter::reset(const char *confFile) {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> lock(shared_->handleLock);
        if (shared_->handle != 0) {
            TRC1(TRC1_DETAIL, "Resetting, destroying old NVQ handle");
            shared_->destroyHandle();
        }
    }
    additional_.clear();
    if (!confFile) {
        TRC1(TRC1_ERROR, "NULL confFile passed to NVQEmitter");
        error_ = 1;
        confFile_.clear();
        hasConfFile_ = false;
        return;
    }
    if (hasConfFile_ && confFile_ != confFile)
        TRC1(TRC1_DETAIL, "conf file has changed: old = %s, new = %s", confFile_.c_str(), confFile);
    else if (hasConfFile_)
        TRC1(TRC1_DETAIL, "conf file name unchanged on reset = %s", confFile);
    confFile_ = confFile;
    hasConfFile_ = true;

    std::unique_ptr<char, decltype(&free)> native(Utilities::UTF8ToNative(confFile, false), free);
    if (!native || access(native.get(), R_OK) != 0) {
        // errno is read before any other call can change it. A name that could not be converted
        // has no errno of its own and counts as EINVAL, which ends as error 1.
        int err = native ? errno : EINVAL;
        if (err == ENOENT) {
            TRC1(TRC1_ERROR, "ERROR: Specified conf file %s does not exist", confFile);
            error_ = 1;
        } else if (err == EACCES) {
            TRC1(TRC1_ERROR, "ERROR: access denied to conf file %s", confFile);
            error_ = 3;
        } else {
            TRC1(TRC1_ERROR, "ERROR: unrecognized error accessing conf file %s, errno = %d", confFile, err);
            error_ = 1;
        }
        return;
    }
    native.reset();

    {
        std::lock_guard<std::mutex> queueLock(shared_->queueMutex);
        shared_->stopRequested = false;
    }
    int clientErrno = 0;
    {
        // This block must end before the getenv calls further down, because getenv takes the same
        // non-recursive lock.
        std::lock_guard<std::mutex> lock(shared_->handleLock);
        {
            std::lock_guard<std::mutex> creation(createDestroyLock());
            shared_->handle = evrex_create_NVQ_handle(confFile, 0, 0);
            // Read while the creation lock is still held, so that no other emitter's creation can
            // come between the failed call and its error number.
            clientErrno = evrex_errno;
        }
        if (shared_->handle == 0) {
            TRC1(TRC1_ERROR, "evrex_create_NVQ_handle() failed, evrex_errno = %d", clientErrno);
            // Maps the client's numbers to those of getError: 2 becomes 1, 3 becomes 2, 4 becomes
            // 3, and other values become 4.
            error_ = clientErrno == 2 ? 1 : clientErrno == 3 ? 2 : clientErrno == 4 ? 3 : 4;
            return;
        }

        // The client's code page: UTF-8 when it asks for no conversion or the native one is.
        int status = LOC2_OK;
        if (shared_->nativeLocale) LOC2_ReleaseLocale(shared_->nativeLocale);
        shared_->nativeLocale = LOC2_GetThreadLocale(&status);
        shared_->expectsUTF8 = false;
        if (!shared_->nativeLocale) {
            TRC1(TRC1_ERROR, "Can't determine native locale, defaulting to nativeIsUTF8 = false");
        } else {
            int32_t codePage = LOC2_GetLocaleNumInfo(shared_->nativeLocale, 9, &status);
            if (status != LOC2_OK) {
                TRC1(TRC1_ERROR, "Can't determine codepage for native locale, defaulting to nativeIsUTF8 = false");
            } else {
                bool nativeIsUTF8 = codePage == 1208 || codePage == 57352;
                // Calls the client directly, since this class's getenv would block on handleLock,
                // which is already held here.
                const char *noConversion = evrex_agent_getenv_r(shared_->handle, "NO_UTF8_CONVERSION");
                TRC1(TRC1_DETAIL, "NO_UTF8_CONVERSION is <%s>, nativeCodePage is <%d>, nativeIsUTF8 is <%s>",
                     noConversion ? noConversion : "not set", codePage, nativeIsUTF8 ? "true" : "false");
                // Only the exact text YES counts; with "yes" or "Y" the code page alone decides.
                shared_->expectsUTF8 = (noConversion && std::strcmp(noConversion, "YES") == 0) || nativeIsUTF8;
            }
        }
    }

    // Numbers run from 1, so a value of 2 asks for servers 1 and 2, and a missing key asks for
    // none. The generated copies carry no NumAdditionalServers line, which keeps an additional
    // emitter from making more of its own.
    long servers = confNumber(getenv("NumAdditionalServers"));
    for (long n = 1; n <= servers; ++n) {
        std::string name = generateAddlConfFile(static_cast<int>(n));
        if (name.empty()) continue;
        auto emitter = std::make_unique<NVQEmitter>(name.c_str());
        // The file may go only after the constructor has opened the client on it, because an
        // earlier unlink would make the access test fail.
        unlink(name.c_str());
        additional_.push_back(std::move(emitter));
    }

    const char *depth = getenv("MaxEventQueueDepth");
    {
        std::lock_guard<std::mutex> queueLock(shared_->queueMutex);
        // A value without digits gives 0, which sendEvent treats as room for one event.
        shared_->maxQueueDepth = depth ? static_cast<uint32_t>(confNumber(depth)) : 1000u;
        TRC1(TRC1_DETAIL, "Using MaxEventQueueDepth = %d", static_cast<int>(shared_->maxQueueDepth));
    }

    if (!senderStarted_) {
        // Running from here on, so that a destructor right after this sees a sender to wait for.
        shared_->setState(Running);
        try {
            // The thread holds its own reference to the shared state and does not use the emitter
            // itself, so it can go on after the emitter is gone.
            std::thread([shared = shared_] { shared->senderMain(); }).detach();
            senderStarted_ = true;
        } catch (const std::system_error &e) {
            // Back to NotStarted, so that the destructor doesn't wait for a thread that does not
            // exist. senderStarted_ stays false, and the next reset that gets this far tries
            // again.
            shared_->setState(NotStarted);
            TRC1(TRC1_ERROR, "Failed to create background NVQ emitter thread for %s, error = %d", confFile,
                 e.code().value());
        }
    }
}

const char *NVQEmitter::getenv(const char *key) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> lock(shared_->handleLock);
    if (shared_->handle == 0) {
        TRC1(TRC1_ERROR, "WARNING: Attempt to get conf file value %s with NULL NVQ handle", key ? key : "(null)");
        return nullptr;
    }
    return evrex_agent_getenv_r(shared_->handle, key);
}

void NVQEmitter::sendEvent(const char *event) {
    TRC1_FUNCTION();
    if (!event) return;
    {
        std::lock_guard<std::mutex> lock(shared_->queueMutex);
        // With a depth of 3 and three events waiting, the oldest is dropped and the new one makes
        // three again. The test for an empty queue keeps a depth of 0 from popping nothing; the
        // newest event is then kept alone.
        if (shared_->queue.size() >= shared_->maxQueueDepth && !shared_->queue.empty()) {
            TRC1(TRC1_ERROR, "WARNING: %d events already on queue, dropping the oldest one",
                 static_cast<int>(shared_->queue.size()));
            TRC1(TRC1_DETAIL, "Event dropped: %s", shared_->queue.front().c_str());
            shared_->queue.pop_front();
        }
        shared_->queue.emplace_back(event);
        shared_->queueCond.notify_one();
    }
    // Done after the lock is released; each additional emitter has its own queue and drops events
    // on its own. No lock guards additional_, so this must not overlap a reset or the destructor.
    for (auto &emitter : additional_) emitter->sendEvent(event);
}

// Turns a numbered key into the plain one: for ServerPort and 2 it looks up ServerPort2 and writes
// its value as ServerPort. When the key is missing it writes nothing and returns false.
bool NVQEmitter::writeIndexedVariableToFile(const char *name, int n, FILE *file) {
    TRC1_FUNCTION();
    std::string key = std::string(name) + std::to_string(n);
    const char *value = getenv(key.c_str());
    if (!value) return false;
    TRC1(TRC1_DETAIL, "writing %s=%s to alternate conf file for index %d", name, value, n);
    fprintf(file, "%s=%s\n", name, value);
    return true;
}

std::string NVQEmitter::generateAddlConfFile(int n) {
    TRC1_FUNCTION();
    const char *directory = SVC1_GetEnv("ZVAFX_LOG_PATH", nullptr);
    if (!directory) {
        TRC1(TRC1_ERROR, "No ZVAFX_LOG_PATH setting, not creating additional NVQ conf file for index %d", n);
        return {};
    }
    FILE *in = fopen(confFile_.c_str(), "re");
    if (!in) {
        TRC1(TRC1_ERROR, "Couldn't open %s, not creating additional NVQ emitter", confFile_.c_str());
        return {};
    }
    // mkstemp makes the file itself, 0600 and never through a planted name: the copy holds
    // every key of the .conf file, passwords included.
    std::string name = std::string(directory) + "/YLQXXXXXX";
    // mkostemp replaces the X characters in place, so from here on name holds the real path.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Can't get temp file name, errno = %d", errno);
        fclose(in);
        return {};
    }
    TRC1(TRC1_DETAIL, "Creating temporary conf file \"%s\" from \"%s\" for index %d", name.c_str(), confFile_.c_str(), n);
    FILE *out = fdopen(fd, "w");
    if (!out) {
        TRC1(TRC1_ERROR, "Couldn't open %s for writing, not creating additional NVQ emitter", name.c_str());
        // fdopen takes over the descriptor only when it succeeds, so here it must be closed by
        // hand.
        close(fd);
        unlink(name.c_str());
        fclose(in);
        return {};
    }
    char piece[1024];
    while (fgets(piece, sizeof piece, in)) {
        // Skipping leading white space lets indented keys match below, and it also removes blank
        // lines from the copy.
        const char *text = piece + std::strspn(piece, " \t\r\n\f\v");
        static const char *const serverKeys[] = {"ServerLocation", "ServerPort", "BufEvtPath", "NumAdditionalServers"};
        bool serverKey = false;
        // Compares beginnings only, so numbered keys such as ServerPort2 are left out along with
        // ServerPort.
        for (const char *key : serverKeys) serverKey = serverKey || std::strncmp(text, key, std::strlen(key)) == 0;
        if (!serverKey) fputs(text, out);
    }
    bool keep = true;
    if (!writeIndexedVariableToFile("ServerLocation", n, out)) {
        TRC1(TRC1_ERROR, "ERROR: No value specified for ServerLocation%d in %s, skipping alternate configuration #%d", n,
             confFile_.c_str(), n);
        keep = false;
    } else {
        if (!writeIndexedVariableToFile("ServerPort", n, out))
            TRC1(TRC1_ERROR,
                 "WARNING: No value specified for ServerPort%d in %s.  This will result in the NVQ library choosing a "
                 "default port, which is probably not what you want.",
                 n, confFile_.c_str());
        if (!writeIndexedVariableToFile("BufEvtPath", n, out)) {
            TRC1(TRC1_ERROR,
                 "ERROR: No value specified for BufEvtPath%d in %s.  This would result in the NVQ library choosing a "
                 "default location, which is dangerous if more than one profile shares the same one.  Disabling this "
                 "emitter.",
                 n, confFile_.c_str());
            keep = false;
        }
    }
    fclose(in);
    // Closing flushes the last buffered text, so a failure here can mean an incomplete copy, which
    // is discarded.
    if (fclose(out) != 0) keep = false;
    if (!keep) {
        unlink(name.c_str());
        return {};
    }
    return name;
}

NVQEmitter::~NVQEmitter() {
    TRC1_FUNCTION();
    {
        // Under the queue's lock, so that a sender between its check and its wait sees it.
        std::lock_guard<std::mutex> lock(shared_->queueMutex);
        shared_->stopRequested = true;
        shared_->queueCond.notify_all();
    }
    // Each additional emitter runs its own timed wait here, one after another and before this
    // one's. With two of them and 75 seconds each, the waits can add up to 225 seconds.
    additional_.clear();

    const char *waitText = SVC1_GetEnv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME", nullptr);
    int waitSeconds = waitText ? static_cast<int>(confNumber(waitText)) : 75;
    TRC1(TRC1_DETAIL, "Waiting max of %d seconds for background thread to shutdown", waitSeconds);
    bool ended = false;
    if (waitSeconds > 0) {
        std::unique_lock<std::mutex> lock(shared_->queueMutex);
        ended = shared_->senderEnded.wait_for(lock, std::chrono::seconds(waitSeconds), [this] {
            // NotStarted counts as finished, because without a thread nobody would ever signal
            // senderEnded.
            return shared_->senderState == Ended || shared_->senderState == NotStarted;
        });
    }
    if (ended) {
        TRC1(TRC1_DETAIL, "Background thread exited ok, cleaning up");
        std::lock_guard<std::mutex> lock(shared_->handleLock);
        // Destroyed explicitly, because the ending thread may still hold its reference for a
        // moment and ~Shared would then run later.
        shared_->destroyHandle();
    } else {
        // The sender keeps the shared state, and the handle it may still put with, until it ends.
        TRC1(TRC1_ERROR, "WARNING: Background thread for %s has not exited after %ds, giving up", confFile_.c_str(),
             waitSeconds);
    }
}
