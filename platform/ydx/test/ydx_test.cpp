// The host's own address and its name as a URL host.
#include "ydx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

TEST(YDX1, QueryProtseqGivesAnAddress) {
    YDX1_Protseq record{};
    ASSERT_EQ(YDX1_QueryProtseq(18, &record, sizeof(record)), 0u);
    EXPECT_TRUE(record.length == 4 || record.length == 16);
    int32_t length = 0;
    // Reads the length by its byte offset instead of the field name, which ties the test to the
    // record layout that callers see.
    memcpy(&length, reinterpret_cast<const char *>(&record) + 12, 4);
    EXPECT_EQ(length, record.length);
    EXPECT_NE(YDX1_QueryProtseq(18, &record, 100), 0u);
}

TEST(YDX1, AddressToName) {
    unsigned char v4[4] = {127, 0, 0, 1};
    char name[256];
    int size = sizeof(name), flags = 0;
    ASSERT_EQ(YDX1_AddressToName(v4, 4, name, &size, &flags), 0u);
    std::string text = name;
    ASSERT_EQ(text.rfind("ip:", 0), 0u) << text;
    EXPECT_FALSE(text.substr(3).empty());
    // An IPv6 address without a name comes in brackets (2001:db8:: is documentation only).
    unsigned char v6[16];
    inet_pton(AF_INET6, "2001:db8::7", v6);
    // The call before replaced size with the length of its text, so the full capacity is set
    // again.
    size = sizeof(name);
    ASSERT_EQ(YDX1_AddressToName(v6, 16, name, &size, &flags), 0u);
    text = name;
    // Brackets appear only when the resolver knows no name for the address, so the exact text is
    // checked only then.
    if (text.find("[") != std::string::npos) {
        EXPECT_EQ(text, "ip:[2001:db8::7]");
    }
    // "ip:" and even a single character need five bytes with the NUL, so four are too few for
    // whatever name is found.
    size = 4;
    EXPECT_NE(YDX1_AddressToName(v4, 4, name, &size, &flags), 0u);
    EXPECT_NE(YDX1_AddressToName(v4, 3, name, &size, &flags), 0u);
}
