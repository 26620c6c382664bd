/*
 * Builds take-action capsules and keeps their output lines, with one mutex guarding appends,
 * counts and reads from different threads.
 */
#include "afx_capsule.h"

ZvafxAutomationCapsule::ZvafxAutomationCapsule(const char *command, const char *user)
    : command_(command ? command : "") {
    // Left unset for a null user, so User() returns null; an empty name stays distinct and comes
    // back as "".
    if (user) user_ = user;
}

ZvafxAutomationCapsule::ZvafxAutomationCapsule(const char *command, const char *user, zvafx *request, int row)
    : ZvafxAutomationCapsule(command, user) {
    request_ = request;
    row_ = row;
}

void ZvafxAutomationCapsule::AddOutputLine(const char *line) {
    std::lock_guard<std::mutex> g(outputMutex_);
    output_.emplace_back(line ? line : "");
}

int ZvafxAutomationCapsule::OutputLineCount() const {
    std::lock_guard<std::mutex> g(outputMutex_);
    return static_cast<int>(output_.size());
}

const char *ZvafxAutomationCapsule::OutputLine(int index) const {
    std::lock_guard<std::mutex> g(outputMutex_);
    if (index < 0 || static_cast<size_t>(index) >= output_.size()) return nullptr;
    return output_[static_cast<size_t>(index)].c_str();
}
