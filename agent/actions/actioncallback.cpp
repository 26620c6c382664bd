#include "actioncallback.h"

#include "afx_capsule.h"
#include "ywn.h"

int actionCallback(ZvafxAutomationCapsule *capsule) {
    TRC1_SCOPE();
    if (!capsule) return -1;
    TRC1(TRC1_STATE, "Take action received: %s", capsule->Command());
    // No take-action handler is available yet: the command is refused, never reported done.
    capsule->SetResults(1);
    capsule->SetMessage("No take-action handler is available for this command.");
    return 1;
}
