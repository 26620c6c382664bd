/*
 * The event emitter of one log monitor on the .conf road: the agent's side of the
 * event-integration client (evrex.h).  It opens a client handle on the .conf file, answers
 * every look-up of a .conf key through the client, and sends event texts through a bounded
 * queue and a detached sender thread.  Each additional server the file names
 * (NumAdditionalServers, ServerLocation<n>, ServerPort<n>, BufEvtPath<n>) gets an emitter of
 * its own on a temporary copy of the file, and every event goes to it as well.
 *
 * Errors (getError): 0 none, 1 no such file (or its access test failed), 2 the client
 * rejected the file, 3 access denied, 4 the client failed otherwise.
 *
 * The sender and the emitter share one state (queue, stop request, client handle): a sender
 * that has not ended within VEV_DP_NVQ_SHUTDOWN_WAIT_TIME seconds (default 75; 0 gives up at
 * once) keeps it alive and releases it, handle included, when it ends.
 *
 * Locks: handleLock (every client call of one emitter), inside it the process-wide lock
 * around handle creation and destruction; the queue's lock is never held while handleLock is
 * taken.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_NVQEMITTER_H
#define AGENT_PROVIDERS_LOGFILE_NVQEMITTER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class NVQEmitter {
public:
    explicit NVQEmitter(const char *confFile);
    // Stops the sender and waits for it, then destroys the handle and the additional emitters.
    virtual ~NVQEmitter();

    NVQEmitter(const NVQEmitter &) = delete;
    NVQEmitter &operator=(const NVQEmitter &) = delete;

    // (Re)opens the client on the file; never clears an earlier error, never starts a second
    // sender.
    void reset(const char *confFile);
    int32_t getError() const { return error_; }
    // The key's value from the client (the client's text), or null.
    const char *getenv(const char *key);
    // Queues a copy of the UTF-8 text (dropping the oldest when the queue is full) and hands
    // it to each additional emitter.
    void sendEvent(const char *event);
    const char *getConfFile() const { return hasConfFile_ ? confFile_.c_str() : nullptr; }

    // A new temporary .conf file (mode 0600, in ZVAFX_LOG_PATH) for additional server n: the
    // file's lines without the server keys, then server n's ServerLocation, ServerPort and
    // BufEvtPath; empty when none is made.  The caller removes the file.
    std::string generateAddlConfFile(int n);

private:
    struct Shared;
    bool writeIndexedVariableToFile(const char *name, int n, FILE *file);

    std::string confFile_;
    bool hasConfFile_ = false;
    int32_t error_ = 0;
    bool senderStarted_ = false;
    std::vector<std::unique_ptr<NVQEmitter>> additional_;
    std::shared_ptr<Shared> shared_;
};

#endif
