// The provider server's own rules: splitting a client's command line into arguments.
#include "customproviderserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CustomProviderServer, SplitsCommandLinesAsTheClientsExpect) {
    const struct {
        const char *command;
        std::vector<std::string> arguments;
    } cases[] = {
        {R"(java -jar "my client.jar" -x a)", {"java", "-jar", "my client.jar", "-x", "a"}},
        {"prog  -v", {"prog", "", "-v"}},
        {R"(say \"hi\")", {"say", "\"hi\""}},
        {" lead", {"", "lead"}},
        {"tab\there", {"tab", "here"}},
        {"trail ", {"trail"}},
        {R"("quoted start" x)", {"quoted start", "x"}},
        {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(CustomProviderServer::splitCommand(c.command), c.arguments) << c.command;
    EXPECT_TRUE(CustomProviderServer::splitCommand(nullptr).empty());
}

} // namespace
