// Message specs: the shapes the commands write, parameters escaped once, counts always
// right, and texts the host's buffer cannot hold.
#include "dp_plugin.h"
#include "dp_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deploy {
namespace {

TEST(DeploySpec, WritesTheShapesOfTheCommands) {
    const struct {
        MessageSpec spec;
        const char *text;
    } cases[] = {
        {MessageSpec(2, 'E', 'S'), "002E@S"},
        {MessageSpec(14, 'E', 'C'), "014E@C"},
        {MessageSpec(28, 'I', 'S').param("1734567890123(0x1A2B)"), "028I@S@1@1734567890123(0x1A2B)"},
        {MessageSpec(43, 'E', 'S').constant("*HUB").param("06220000"), "043E@S@2@*HUB@06220000"},
        {MessageSpec(26, 'E', 'S').param("grp").constant("HP"), "026E@S@2@grp@HP"},
        {MessageSpec(97, 'E', 'C').param("refreshcore").blank(), "097E@C@2@refreshcore@ "},
        {MessageSpec(106, 'E', 'C').param("kw").param("06.22.00").param("06.23.00").blank().blank(),
         "106E@C@5@kw@06.22.00@06.23.00@ @ "},
        {MessageSpec(304, 'E', 'S').param("a").param("b").param("c").param("d").param("e").blank().blank().blank().blank(),
         "304E@S@9@a@b@c@d@e@ @ @ @ "},
        // A value without text is one blank, counted; an '@' in a value is doubled once.
        {MessageSpec(5, 'E', 'S').param("").constant("HP"), "005E@S@2@ @HP"},
        {MessageSpec(9, 'E', 'S').param("a@b@@c"), "009E@S@1@a@@b@@@@c"},
        {MessageSpec(10, 'I', 'S').param("@").param("@@"), "010I@S@2@@@@@@@@"},
        // A constant joining two parameters counts both; "@@" in it stays one.
        {MessageSpec(29, 'E', 'S').constant("*HUB@06230000"), "029E@S@2@*HUB@06230000"},
        {MessageSpec(1000, 'E', 'S'), "099E@S"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.spec.str(), c.text);
    EXPECT_EQ(MessageSpec(1, 'E', 'S').param("x").blank().count(), 2);
    EXPECT_EQ(escapeForSpec("a@b"), "a@@b");
}

TEST(DeploySpec, TextsTheBufferCannotHoldAreNotWritten) {
    std::vector<char> buffer(kRequestBufferSize, 'z');
    char *b = buffer.data();
    EXPECT_TRUE(writeSpec(&b, MessageSpec(10, 'I', 'S').param(std::string(kRequestBufferSize - 20, 'x'))));
    EXPECT_EQ(std::string(b).size(), kRequestBufferSize - 20 + 9);
    EXPECT_FALSE(writeSpec(&b, MessageSpec(10, 'I', 'S').param(std::string(kRequestBufferSize, 'x'))));
    EXPECT_STREQ(b, "099E@S");
    // The '@' doubling counts against the buffer too.
    EXPECT_FALSE(writeSpec(&b, MessageSpec(10, 'I', 'S').param(std::string(kRequestBufferSize / 2 + 10, '@'))));
    EXPECT_STREQ(b, "099E@S");

    SqlStatement fits;
    fits.sql("SELECT 1 FROM T WHERE V = ").literal(std::string(kRequestBufferSize - 40, 'v'));
    EXPECT_TRUE(writeRequest(&b, fits));
    EXPECT_EQ(std::string(b), fits.str());
    // Entities make the text longer than the statement.
    SqlStatement grows;
    grows.sql("SELECT 1 FROM T WHERE V = ").literal(std::string(kRequestBufferSize / 4, '<'));
    EXPECT_FALSE(writeRequest(&b, grows));
    EXPECT_STREQ(b, "099E@S");
    SqlStatement control;
    control.literal(std::string("a\x01z"));
    EXPECT_FALSE(writeRequest(&b, control));
    EXPECT_STREQ(b, "099E@S");
    clearBuffer(&b);
    EXPECT_EQ(b[0], '\0');
    EXPECT_FALSE(writeSpec(nullptr, "001E@S"));
    char *none = nullptr;
    EXPECT_FALSE(writeRequest(&none, fits));
}

} // namespace
} // namespace deploy
