// Information items of the process: the user name and the endpoint name.
#include "ywn.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

// Item 5 is held against the password database entry of the effective user, or against the bare
// user number as text when that user has no entry.
TEST(SVC1Info, UserNameOfTheEffectiveUser) {
    char name[64] = "";
    ASSERT_EQ(SVC1_Info(5, name, sizeof(name)), 0);
    struct passwd *pw = getpwuid(geteuid());
    EXPECT_EQ(std::string(name), pw ? pw->pw_name : std::to_string(geteuid()));
    // Three bytes hold two characters and the closing zero, so a longer user name has to come back
    // cut and terminated, and the call still answers 0.
    char tiny[3] = "xx";
    ASSERT_EQ(SVC1_Info(5, tiny, sizeof(tiny)), 0);
    EXPECT_LE(std::string(tiny).size(), 2u);
}

TEST(SVC1Info, EndpointNameIsUrlSafe) {
    char name[256] = "";
    ASSERT_EQ(SVC1_Info(25, name, sizeof(name)), 0);
    ASSERT_NE(name[0], '\0');
    for (const char *p = name; *p; ++p)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' || *p == '.') << name;
    // An item number that is not known and a null buffer both give -1, the latter even with a size
    // above zero.
    EXPECT_EQ(SVC1_Info(99, name, sizeof(name)), -1);
    EXPECT_EQ(SVC1_Info(5, nullptr, 10), -1);
}

TEST(SVC1Info, HostNameAndProcessName) {
    char host[256] = "", expected[256] = "";
    ASSERT_EQ(SVC1_Info(0, host, sizeof(host)), 0);
    // One byte less than the array is offered, so the last zero stays in place even where
    // gethostname cuts a long name without terminating it.
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    EXPECT_STREQ(host, expected);
    char name[256] = "";
    ASSERT_EQ(SVC1_Info(4, name, sizeof(name)), 0);
    // The kernel keeps the first 15 bytes of the program's file name.
    EXPECT_EQ(std::string(name), std::string(program_invocation_short_name).substr(0, 15));
}
