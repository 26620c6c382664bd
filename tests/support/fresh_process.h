// Checks of what a process does once (a setting read on first use, its one shutdown) whatever
// tests ran before in the same process: IN_FRESH_PROCESS(statements) runs the statements in the
// test program started again for this test alone (GoogleTest's "threadsafe" death-test style
// re-executes the program), and fails when any check there failed.  That process makes the
// test's fixture again; the folders it made through scratch_dir.h go with it.
#ifndef TESTSUPPORT_FRESH_PROCESS_H
#define TESTSUPPORT_FRESH_PROCESS_H

#include <gtest/gtest.h>

#include "scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#define IN_FRESH_PROCESS(...)                                                                            \
    do {                                                                                                 \
        const auto freshProcessChecks = [&] { __VA_ARGS__; };                                            \
        const std::string freshProcessStyle = GTEST_FLAG_GET(death_test_style);                         \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                 \
        EXPECT_EXIT(                                                                                     \
            {                                                                                            \
                freshProcessChecks();                                                                    \
                std::fflush(nullptr);                                                                    \
                testsupport::removeLiveDirs();                                                           \
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                                       \
            },                                                                                           \
            ::testing::ExitedWithCode(0), "");                                                           \
        GTEST_FLAG_SET(death_test_style, freshProcessStyle);                                            \
    } while (0)

#endif
