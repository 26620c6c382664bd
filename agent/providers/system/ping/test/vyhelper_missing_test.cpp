// An application whose log engine library does not exist: the load fails for the process.
#include "fresh_process.h"
#include "vyhelper.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(VYHelperMissing, NoLibraryFileFails) {
    // The load is settled once for the process, at its first look.
    IN_FRESH_PROCESS({
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        EXPECT_EQ(VYHelper::isVYLibraryRegistered("QQQ"), -1);
        EXPECT_EQ(VYHelper::isVYLibraryRegistered("ZRB"), -1);
    });
}

} // namespace
