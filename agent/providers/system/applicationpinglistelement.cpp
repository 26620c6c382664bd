/*
 * Runs a configured command and turns its return code into an availability answer.
 * isApplicationAvailable() first counts the earlier runs that have not ended and gives up at the
 * limit; otherwise it starts a new run bounded by timeout_. The code of a finished run is looked
 * up in the chain that addReturnCode() fills, while an overdue run is parked in outstanding_.
 * Details of the latest attempt are left in lastMessage_ and lastReturnCode_. Without mappings,
 * any return code yields UNKNOWN.
 */
#include "applicationpinglistelement.h"

#include "commandwithtimeout.h"
#include "utilities.h"
#include "ywn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// The texts come from strdup and similar C allocation, so they need free rather than delete.
void ApplicationPingListElement::FreeText::operator()(char *text) const { free(text); }

ApplicationPingListElement::ApplicationPingListElement(const char *name, const char *script)
    : component_(strdup(name ? name : "")),
      // Only the installation folders may be substituted into a command.
      command_(Utilities::substituteEnvVars(script ? script : "", nullptr, nullptr, false)) {
    TRC1_SCOPE();
    // Keeps command_ non-null, since the traces and each run use it as a C string.
    if (!command_) command_.reset(strdup(""));
    resetListElement();
}

ApplicationPingListElement::~ApplicationPingListElement() {
    TRC1_SCOPE();
    while (firstMapping_) {
        // The successor is read before the delete, as the link lives in the element being freed.
        auto *next = static_cast<ReturnCodeListElement *>(firstMapping_->getNextElement());
        delete firstMapping_;
        firstMapping_ = next;
    }
    lastMapping_ = nullptr;
    // A run still going owns its worker thread: it may not be deleted under it.
    if (outstanding_) {
        const int running = outstanding_->reapAndCount();
        if (running > 0) {
            TRC1(TRC1_ERROR, "%d invocations of command \"%s\" are still running and are left to end on their own",
                 running, command_.get());
            (void)outstanding_.release();
        }
    }
}

// Unset gives 30. Otherwise the number is raised to at least 10: "45" gives 45, while "5" and
// "abc" (which strtol reads as 0) both give 10.
void ApplicationPingListElement::resetListElement() {
    TRC1_SCOPE();
    const char *setting = SVC1_GetEnv("VEV_DP_PING_TIMEOUT", nullptr);
    if (!setting) {
        timeout_.store(30);
        TRC1(TRC1_STATE, "Application Ping timeout not set, setting to default %d\n", 30);
        return;
    }
    const long value = strtol(setting, nullptr, 10);
    if (value < 11) {
        timeout_.store(10);
        TRC1(TRC1_STATE, "Application Ping timeout set to minimum %d\n", 10);
    } else {
        // Where long is wider than 32 bits, a huge setting is capped here instead of being cut to
        // an arbitrary value.
        const int32_t seconds = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
        timeout_.store(seconds);
        TRC1(TRC1_STATE, "Application Ping timeout for actions set to %d\n", seconds);
    }
}

// The chain takes ownership: the destructor deletes each mapping, so it must come from new and be
// added once.
void ApplicationPingListElement::addReturnCode(ReturnCodeListElement *mapping) {
    if (mapping) chainAppend(firstMapping_, lastMapping_, mapping);
}

int ApplicationPingListElement::getOutstandingCount() { return outstanding_ ? outstanding_->reapAndCount() : 0; }

int ApplicationPingListElement::isApplicationAvailable() {
    TRC1_SCOPE();
    int result = UNKNOWN;
    if (outstanding_) {
        const int running = outstanding_->reapAndCount();
        if (running >= CommandWithTimeoutList::maxOutstanding) {
            TRC1(TRC1_ERROR,
                 "There are %d outstanding invocations of command \"%s\" which have not returned.  Disabling data "
                 "collection for this instance.  Collection will resume if these commands eventually complete.",
                 running, command_.get());
            // Leaves before the two fields below are reset, so they still describe the previous
            // attempt.
            return result;
        }
    }
    // Defaults for a run that fails to start or returns an unmapped code; the branches below
    // overwrite them.
    lastMessage_ = UNEXPECTED_MESSAGE;
    lastReturnCode_ = GENERAL_ERROR;
    TRC1(TRC1_STATE, "Running Application Ping Command %s", command_.get());

    auto command = std::make_unique<CommandWithTimeout>(command_.get(), timeout_.load());
    const int outcome = command->runCommand();
    if (outcome == 1) {
        // Still running on its worker thread: parked until it ends.
        if (!outstanding_) outstanding_ = std::make_unique<CommandWithTimeoutList>();
        // release() hands the command over, so it is not deleted here while its worker thread
        // still uses it.
        outstanding_->park(command.release());
        lastReturnCode_ = TIMED_OUT;
    } else if (outcome == 0) {
        const int rc = command->getRC();
        command.reset();
        TRC1(TRC1_STATE, "Application Ping Command %s returned %d", command_.get(), rc);
        bool mapped = false;
        // Every mapping is looked at: the last one naming the code decides.
        for (ReturnCodeListElement *mapping = firstMapping_; mapping;
             mapping = static_cast<ReturnCodeListElement *>(mapping->getNextElement())) {
            if (mapping->getApplicationReturnCode() != rc) continue;
            mapped = true;
            lastMessage_ = mapping->getMessage();
            lastReturnCode_ = mapping->getMappedReturnCode();
            // With code 3 mapped first to SUCCESS and later to another value, the second match
            // overwrites the first and the result is NOT_AVAILABLE.
            result = lastReturnCode_ == SUCCESS ? AVAILABLE : NOT_AVAILABLE;
        }
        if (!mapped)
            TRC1(TRC1_ERROR, "Application Ping Command \"%s\" returned undefined return code %d", command_.get(), rc);
    }
    return result;
}
