// The tests' private folders (tests/support): a test's fresh process, which ends through _Exit
// with no destructor run, removes the folders it made before it ends; the folders of the
// process that started it stay theirs.
#include "fresh_process.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace scratchtest {

TEST(ScratchDirs, AFreshProcessTakesTheFoldersItMadeWithIt) {
    // The fresh process runs this test again from its start, as it makes a fixture again: the
    // note goes where the first process says (a setting the second one inherits and keeps).
    const testsupport::ScratchDir mine("scratch-first-");
    setenv("CDP_SCRATCH_NOTE", (mine / "note").c_str(), 0);
    const std::string note = std::getenv("CDP_SCRATCH_NOTE");
    IN_FRESH_PROCESS({
        // Still held when the process ends, as a fixture's folder is at its _Exit.
        auto *held = new testsupport::ScratchDir("scratch-fresh-");
        std::ofstream(*held / "file") << "x";
        std::ofstream(note) << held->path();
    });
    unsetenv("CDP_SCRATCH_NOTE");
    std::ifstream in(note);
    std::string made;
    std::getline(in, made);
    ASSERT_FALSE(made.empty()) << "the fresh process wrote no note";
    EXPECT_NE(made, mine.path());
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
    EXPECT_TRUE(std::filesystem::exists(mine.path()));
}

} // namespace scratchtest
