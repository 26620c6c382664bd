// A log engine library that lacks one entry point is rejected, and the verdict holds for the
// process (a program of its own: the load status is process-wide).
#include "fresh_process.h"
#include "vyhelper.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(VYHelperIncomplete, MissingBrenlowTimeIsRejectedAndNotRetried) {
    // The load is settled once for the process, at its first look.
    IN_FRESH_PROCESS({
        // libnobudp.so has every entry point but WPA0_GetBrenlowTime.
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
        EXPECT_EQ(VYHelper::isVYLibraryRegistered("NOB"), -1);
        // The complete library is at hand now, but there is no second try.
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        EXPECT_EQ(VYHelper::isVYLibraryRegistered("ZRB"), -1);
        EXPECT_EQ(VYHelper::getLoadStatus(), -1);
    });
}

} // namespace
