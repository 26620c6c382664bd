// Binding the log engine library: its file name, the load from AGENT_LIB_DIR and the
// forwarders.
#include "fresh_process.h"
#include "vyhelper.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(VYHelper, LibraryFileNames) {
    struct Case {
        const char *application;
        const char *file;
    } cases[] = {{"ZRB", "libzrbudp.so"}, {"", "libzrbudp.so"}, {nullptr, "libzrbudp.so"},
                 {"K07", "libk07udp.so"}, {"Ab", "libabudp.so"},  {"QQQX", "libqqqudp.so"}};
    for (const Case &c : cases) EXPECT_EQ(VYHelper::libraryName(c.application), c.file) << c.file;
}

TEST(VYHelper, LoadsOnceFromTheLibraryFolder) {
    // The load is settled once for the process, at its first look.
    IN_FRESH_PROCESS({
        EXPECT_EQ(VYHelper::getLoadStatus(), 0);
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        ASSERT_EQ(VYHelper::isVYLibraryRegistered("ZRB"), 1);
        // Settled for the process: another name or folder changes nothing.
        setenv("AGENT_LIB_DIR", "/nonexistent", 1);
        EXPECT_EQ(VYHelper::isVYLibraryRegistered("QQQ"), 1);
        EXPECT_EQ(VYHelper::isThisAddressString("::1"), 7);
        EXPECT_EQ(VYHelper::useDefaultIPfamily(), 2);
        char stamp[17];
        VYHelper::getBrenlowTime(stamp);
        EXPECT_EQ(std::string(stamp).size(), 16u);
        const int64_t before = VYHelper::getTimeOfDay();
        EXPECT_GT(before, int64_t{1600000000} * 1000);
    });
}

} // namespace
