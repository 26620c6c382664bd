// One take-action command on its way through the agent: the framework fills in the
// command and the user, the command callback sets the reply code and message.
#ifndef AGF_AFX_CAPSULE_H
#define AGF_AFX_CAPSULE_H

#include <optional>
#include <string>

class ZvafxAutomationCapsule {
public:
    // user: null when the command names no user.
    ZvafxAutomationCapsule(const char *command, const char *user);
    ZvafxAutomationCapsule(const ZvafxAutomationCapsule &) = delete;
    ZvafxAutomationCapsule &operator=(const ZvafxAutomationCapsule &) = delete;

    const char *Command() const { return command_.c_str(); }
    // Null when the command names no user.
    const char *User() const { return user_ ? user_->c_str() : nullptr; }

    void SetResults(int code) { results_ = code; }
    // The text is copied; null sets an empty message.
    void SetMessage(const char *message) { message_ = message ? message : ""; }

    // The reply as the callback left it, read by the framework.
    int Results() const { return results_; }
    const char *Message() const { return message_.c_str(); }

private:
    std::string command_;
    std::optional<std::string> user_;
    int results_ = 0;
    std::string message_;
};

#endif // AGF_AFX_CAPSULE_H
