#include "tasklibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(TaskLibrary, ActionTimeoutFromTheEnvironment) {
    struct Case {
        const char *value; // null: unset
        int timeout;
    } cases[] = {{nullptr, 20}, {"5", 10}, {"10", 10}, {"abc", 10}, {"11", 11}, {"45", 45}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("VEV_DP_ACTION_TIMEOUT", c.value, 1);
        else
            unsetenv("VEV_DP_ACTION_TIMEOUT");
        TaskLibrary library("AFX");
        EXPECT_EQ(library.getActionTimeout(), c.timeout) << (c.value ? c.value : "unset");
    }
    unsetenv("VEV_DP_ACTION_TIMEOUT");
}

} // namespace
