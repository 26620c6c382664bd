// One take-action command on its way through the agent: the framework fills in the
// command and the user, the command callback sets the reply code and message and may add
// lines of output.
#ifndef AGF_AFX_CAPSULE_H
#define AGF_AFX_CAPSULE_H

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class zvafx; // zvafx.h

class ZvafxAutomationCapsule {
public:
    // user: null when the command names no user.
    ZvafxAutomationCapsule(const char *command, const char *user);
    // A command of a request: request is borrowed and outlives the capsule; row is the
    // request's data row that the command was raised for.
    ZvafxAutomationCapsule(const char *command, const char *user, zvafx *request, int row);
    ZvafxAutomationCapsule(const ZvafxAutomationCapsule &) = delete;
    ZvafxAutomationCapsule &operator=(const ZvafxAutomationCapsule &) = delete;

    const char *Command() const { return command_.c_str(); }
    // Null when the command names no user.
    const char *User() const { return user_ ? user_->c_str() : nullptr; }

    void SetResults(int code) { results_ = code; }
    // The text is copied; null sets an empty message.
    void SetMessage(const char *message) { message_ = message ? message : ""; }

    // Adds one line of the command's output (copied; null adds an empty line); a newline
    // in it reaches the requester as a blank.  Callable from any thread.
    void AddOutputLine(const char *line);

    // The request the command came with (null when none), and its data row number.
    zvafx *Request() const { return request_; }
    int DataRowNum() const { return row_; }
    // Set by zvafx::FinishedAutomationCommand: the callback is done with the command.
    bool Finished() const { return finished_.load(); }
    void MarkFinished() { finished_.store(true); }

    // The reply as the callback left it, read by the framework.
    int Results() const { return results_; }
    const char *Message() const { return message_.c_str(); }
    int OutputLineCount() const;
    // The index-th output line, or null outside 0..count-1.
    const char *OutputLine(int index) const;

private:
    std::string command_;
    std::optional<std::string> user_;
    zvafx *request_ = nullptr;
    int row_ = 0;
    std::atomic<bool> finished_{false};
    int results_ = 0;
    std::string message_;
    mutable std::mutex outputMutex_;
    std::deque<std::string> output_; // a deque: the texts handed out stay where they are
};

#endif // AGF_AFX_CAPSULE_H
