#include "afx_capsule.h"

ZvafxAutomationCapsule::ZvafxAutomationCapsule(const char *command, const char *user)
    : command_(command ? command : "") {
    if (user) user_ = user;
}
