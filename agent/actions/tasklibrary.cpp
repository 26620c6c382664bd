#include "tasklibrary.h"

#include "afx.h"

#include <cctype>
#include <cstdlib>

int TaskLibrary::task_id = 0;
SVC1_Lock TaskLibrary::taskIDLock;
TaskLibrary *taskLibrary = nullptr;

TaskLibrary::TaskLibrary(const char *name) {
    TRC1_SCOPE();
    (void)name;
    SVC1_InitializeLock(&taskIDLock);
    const char *value = SVC1_GetEnv("VEV_DP_ACTION_TIMEOUT", nullptr);
    if (!value) {
        actionTimeout_ = 20;
        TRC1(TRC1_STATE, "TaskLibrary timeout for Actions not set, setting to default %d\n", actionTimeout_);
    } else {
        int n = atoi(value);
        if (n < 11) {
            actionTimeout_ = 10;
            TRC1(TRC1_STATE, "TaskLibrary timeout set to minimum %d\n", actionTimeout_);
        } else {
            actionTimeout_ = n;
            TRC1(TRC1_STATE, "TaskLibrary timeout for actions set to %d\n", actionTimeout_);
        }
    }
}

TaskLibrary::~TaskLibrary() { SVC1_DestroyLock(&taskIDLock); }

void TaskLibrary::sendDownHeartBeat() {
    TRC1_SCOPE();
    AFX_Shutdown(1);
}
