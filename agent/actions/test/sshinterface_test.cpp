// Loading the SSH library: the agent's own library binds every entry point, the stock
// library lacks the initialisation entry point, a missing file is reported; the file name
// follows the application code and the security toolkit's generation.
#include "sshinterface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(SshInterface, LoadsTheAgentsLibraryWithEveryEntryPoint) {
    Ssh_Interface *table = nullptr;
    ASSERT_EQ(Ssh_Interface_load("libzrbssh.so", &table), 0) << getLoadMsg();
    ASSERT_NE(table, nullptr);
    // Every slot after the handle up to the optional last one is bound.
    void **slots = reinterpret_cast<void **>(table);
    const size_t count = sizeof(Ssh_Interface) / sizeof(void *);
    for (size_t i = 0; i + 1 < count; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    LIBSSH2_SESSION *s = table->libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    if (s != nullptr) table->libssh2_session_free(s);
    Ssh_Interface_unload(table);
    Ssh_Interface_unload(nullptr);
}

TEST(SshInterface, StockLibraryLacksTheInitEntryPointAndMissingFileFails) {
    Ssh_Interface *table = reinterpret_cast<Ssh_Interface *>(1);
    EXPECT_EQ(Ssh_Interface_load("libssh2.so.1", &table), 3);
    EXPECT_EQ(table, nullptr);
    table = reinterpret_cast<Ssh_Interface *>(1);
    EXPECT_EQ(Ssh_Interface_load("libnosuchcdpssh.so", &table), 1);
    EXPECT_EQ(table, nullptr);
}

TEST(SshInterface, LibraryNameFromApplicationCodeAndToolkit) {
    char pattern[] = "/tmp/cdpvlx-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    mkdir((dir + "/bin").c_str(), 0755);
    std::ofstream(dir + "/bin/vlx8ver_64") << "8";
    unsetenv("ZKRRTE_DIR");
    unsetenv("VLXLIB");
    struct Case {
        const char *app;
        bool variant;
        const char *toolkit; // ZKRRTE_DIR or null
        const char *vlxlib;
        const char *name;
    } cases[] = {
        {"ZRB", true, nullptr, nullptr, "libzrbssh.so"},
        {"Ab", true, nullptr, nullptr, "libabssh.so"},
        {"", true, nullptr, nullptr, "libzrbssh.so"},
        {nullptr, false, nullptr, nullptr, "libzrbssh.so"},
        {"K07X", true, nullptr, nullptr, "libk07ssh.so"},
        {"ZRB", true, pattern, "lib64", "libzrbssh-vlx8.so"},
        {"ZRB", false, pattern, "lib64", "libzrbssh.so"}, // subnode connectors take the plain name
        {"ZRB", true, pattern, nullptr, "libzrbssh.so"},  // looks for vlx8ver without _64
    };
    for (const Case &c : cases) {
        if (c.toolkit) setenv("ZKRRTE_DIR", c.toolkit, 1); else unsetenv("ZKRRTE_DIR");
        if (c.vlxlib) setenv("VLXLIB", c.vlxlib, 1); else unsetenv("VLXLIB");
        EXPECT_EQ(sshLibraryName(c.app, c.variant), c.name) << (c.app ? c.app : "null");
    }
    std::ofstream(dir + "/bin/vlx7ver") << "7";
    setenv("ZKRRTE_DIR", pattern, 1);
    unsetenv("VLXLIB");
    EXPECT_EQ(getVaultixVersion(), 7);
    unsetenv("ZKRRTE_DIR");
    EXPECT_EQ(getVaultixVersion(), -1);
    system(("rm -rf " + dir).c_str());
}

} // namespace
