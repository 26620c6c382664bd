/*
 * A functionality test of the Availability group: a command run once per collection, with
 * a time-out, whose exit code the test's "rc" mappings turn into a RETURN_CODE and a
 * message.
 *
 * A run that outlives the time-out keeps running; the test parks it and reaps it at a
 * later run.  While ten or more runs are outstanding the command is not started again and
 * the test keeps the values of its last run (a time-out).
 *
 * A command ended by a signal exits with 128 plus the signal number, so a crashed test
 * passes only through a mapping of that code; -10 stands for an exit status that could not
 * be collected.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_APPLICATIONPINGLISTELEMENT_H
#define AGENT_PROVIDERS_SYSTEM_APPLICATIONPINGLISTELEMENT_H

#include "list.h"
#include "returncode.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CommandWithTimeoutList;

class ApplicationPingListElement : public ListElement {
public:
    // The result of isApplicationAvailable.
    enum Availability : int32_t { NOT_AVAILABLE = 0, AVAILABLE = 1, UNKNOWN = 2 };

    // The message of every run that no mapping explains.
    static constexpr const char *UNEXPECTED_MESSAGE =
        "There was an unexpected return code received from the functionality test.";

    // name: the application component; script: the command, in which ${AGENT_BIN_DIR} and
    // the other installation folders are replaced once, here, and every other ${NAME}
    // reference is dropped.
    ApplicationPingListElement(const char *name, const char *script);
    // Runs still outstanding are left running (the agent never stops them); ended ones are
    // reaped.
    ~ApplicationPingListElement() override;

    ApplicationPingListElement(const ApplicationPingListElement &) = delete;
    ApplicationPingListElement &operator=(const ApplicationPingListElement &) = delete;

    // Reads the time-out from VEV_DP_PING_TIMEOUT: unset 30 seconds, below 11 (or not a
    // number) 10 seconds.
    void resetListElement();
    // One run: AVAILABLE, NOT_AVAILABLE, or UNKNOWN (unmapped exit code, time-out, runner
    // failure, too many runs outstanding).
    int isApplicationAvailable();

    const char *getApplicationComponent() const { return component_.get(); }
    const char *getScriptName() const { return command_.get(); }
    RETURN_CODE getLastReturnCode() const { return lastReturnCode_; }
    // The message of the last run; null before the first.
    const char *getLastMessage() const { return lastMessage_; }
    int32_t getTimeout() const { return timeout_.load(); }
    // Runs that outlived the time-out and still run (ended ones are reaped first).
    int getOutstandingCount();

    // Appends a mapping; the test owns it from then on.
    void addReturnCode(ReturnCodeListElement *mapping);
    ListCursor getReturnCodeListCursor() const { return ListCursor(firstMapping_); }

private:
    struct FreeText {
        void operator()(char *text) const;
    };

    std::unique_ptr<char, FreeText> component_;
    std::unique_ptr<char, FreeText> command_;
    ReturnCodeListElement *firstMapping_ = nullptr;
    ReturnCodeListElement *lastMapping_ = nullptr;
    RETURN_CODE lastReturnCode_ = SUCCESS;
    const char *lastMessage_ = nullptr; // UNEXPECTED_MESSAGE or a mapping's message
    // Written by a configuration update, read by the collecting thread.
    std::atomic<int32_t> timeout_{30};
    std::unique_ptr<CommandWithTimeoutList> outstanding_;
};

#endif // AGENT_PROVIDERS_SYSTEM_APPLICATIONPINGLISTELEMENT_H
