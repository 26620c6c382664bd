// The messages a user meets from the command plug-ins, as qvxctl prints them: one hub of the
// deployment seed (its admin logged in), option rows written with sqlite3 where a case needs
// them, failures injected with qvxhub ctl, and for each command line the printed text and
// the exit status against a golden table.  No message ends in a blank, shows a constant that
// only fills a spec's count, or reads "internal error" where the hub could not be reached.
#include "dp_command_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace messages {
namespace {

class Messages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new dptest::CommandHub(); }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    static void ctl(const std::string &words) {
        std::string cmd = std::string(DP_QVXHUB) + " ctl --home '" + hub_->hub().home() + "' " + words + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << words;
    }
    static void optionRows(const std::string &sql) {
        std::string cmd = "sqlite3 -batch -cmd '.timeout 10000' '" + hub_->hub().home() + "/applprops/_hub.db' \"" + sql + "\"";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
    }
    static dptest::CommandHub *hub_;
};

dptest::CommandHub *Messages::hub_ = nullptr;

struct Case {
    const char *name;
    std::string before;      // a qvxhub ctl verb, "version V" for the hub's version, or "rows SQL"
    std::string home;        // "none": no login
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int status;
};

TEST_F(Messages, AsAUserSeesThem) {
    ASSERT_TRUE(hub_->ok()) << hub_->error();
    const Case cases[] = {
        // The option commands' common messages, without the blanks that fill their counts.
        {"097E, a mirror hub", "mirror on", "", {"showmfxprefs"}, "",
         "QVXCTL097E The hub met an exception while it served the command showmfxprefs.\n", 7},
        // A mistake of the request ends with its own reason, never "internal error".
        {"057W alone after details asked for", "", "", {"showmfxprefs", "-d"}, "",
         "QVXCTL057W Details (-d) are not offered: nothing is read.\n",
         8},
        {"056W alone after an unknown option key", "", "", {"altermfxprefs", "-t", "LZ", "-o", "COLOUR=RED", "-f"}, "",
         "QVXCTL056W The key COLOUR names no option of this command: nothing is changed; its keys are INSTALL_SEED, "
         "UPGRADE_SEED, SEEDING.\n",
         8},
        {"106E", "version 06.23.00", "", {"putmfxsetupprefs", "-t", "LZ", "-v", "R2", "-f"}, "",
         "QVXCTL106E The command putmfxsetupprefs needs hub version 06.30.00; the hub is at version 06.23.00.\n", 3},
        {"220E", "", "none", {"showmfxstate"}, "",
         "QVXCTL220E The command showmfxstate needs a login: run qvxctl login -s URL -u USER.\n", 2},
        {"252I", "", "", {"showmfxprefs", "-t", "NOPE"}, "",
         "QVXCTL252I No settings of the types NOPE were found for the command showmfxprefs.\n", 9},
        {"304E", "rows INSERT INTO TAPPLPROPS (GRPID, PRODUCT, ID, CONFIG) VALUES ('5530', 'LZ', 'SEEDDIST',"
                 " 'INSTALL=DISABLE;UPGRADE=DISABLE;')",
         "", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=ALL", "-f"}, "",
         "QVXCTL050I These are the current settings:\n\nTYPE INSTALL_SEED UPGRADE_SEED\nLZ   DISABLE      DISABLE     \n"
         "QVXAP304E The option INSTALL_SEED of type LZ holds DISABLE, which was set through the group key SEEDING:"
         " change it through SEEDING rather than to ALL.\n",
         6},
        {"an unknown option", "", "", {"showmfxprefs", "--tpye", "X"}, "",
         "QVXSP050E --tpye is not an option of this command.\n", 6},
        {"a control character", "", "", {"altermfxprefs", "-t", "LZ", "-o", "INSTALL_SEED=A\nB", "-f"}, "",
         "QVXCTL055E The value INSTALL_SEED=A\\nB holds a control character; settings hold printable text only.\n", 6},
        // The hub cannot be reached: the communication message, not an internal error.
        {"retryrollout, hub not reached", "fail 1 close", "", {"retryrollout", "-a"}, "",
         "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n", 4},
        // The deployment commands: no constant shown, no blank parameters in the text.
        {"vetreadiness, unknown node", "", "", {"vetreadiness", "-n", "nonode:LZ", "-t", "LZ"}, "",
         "QVXVT029E The node is not known to the hub, so neither its monitoring server nor that server's version is"
         " known; the check needs 06.23 or later.\n",
         6},
        {"vetreadiness, unknown group", "", "", {"vetreadiness", "-g", "nogroup", "-t", "LZ"}, "",
         "QVXVT026E The deployment group nogroup does not exist.\n", 9},
        {"refreshcore, unknown node", "", "", {"refreshcore", "-n", "nosuch:LZ", "-f"}, "",
         "QVXRC004E The host name of the node nosuch:LZ could not be found.\n", 8},
        {"refreshcore, unknown group", "", "", {"refreshcore", "-g", "nosuch", "-f"}, "",
         "QVXRC025E The deployment group nosuch does not exist.\n", 9},
        {"refreshcore, a mirror hub", "mirror on", "", {"refreshcore", "-n", "lnx1:LZ", "-f"}, "",
         "QVXRC004E The host name of the node lnx1:LZ could not be found.\n", 9},
        {"assignprobelink, unknown deployment group", "", "", {"assignprobelink", "-g", "nosuch", "-b", "osbundle", "-f"},
         "", "QVXAP026E The deployment group nosuch does not exist.\n", 9},
        {"assignprobelink, unknown bundle group", "", "", {"assignprobelink", "-g", "linuxfarm", "-b", "nosuch", "-f"},
         "", "QVXAP027E The bundle group nosuch does not exist.\n", 9},
        {"assignprobelink, -e without settings", "", "", {"assignprobelink", "-n", "lnx1:LZ", "-t", "lz", "-e"}, "",
         "QVXAP050E The option -e needs a value.\n", 1},
        // The install-record commands: an unreadable answer names its server.
        {"showappsetuprecs, an answer cut short", "fail 6 broken", "", {"showappsetuprecs", "-n", "HUB"}, "",
         "QVXSA006W The server HUB answered the listing with a server exception, or with an answer that cannot be read:"
         " its records are not listed.\n"
         "  Server  Type  Version  Group  Id  Id version  Seed state  State  Status\n"
         "  ------  ----  -------  -----  --  ----------  ----------  -----  ------\n"
         "QVXSA005E The hub answered the listing with a server exception.\n",
         7},
        // As the listing's own rules give it: a version query that fails is an internal error.
        {"showappsetuprecs, hub not reached", "fail 1 close", "", {"showappsetuprecs"}, "",
         "QVXSA099E The command met an internal error.\n", 4},
        // -n without names queries no server: the empty table is shown and asked about.
        {"dropappsetuprecs -n without names", "", "", {"dropappsetuprecs", "-t", "KUD", "-v", "06230000", "-n"}, "n\n",
         "QVXDP009I These install records will be deleted:\n"
         "  Server  Type  Version  Id  Id version  State  Status\n"
         "  ------  ----  -------  --  ----------  -----  ------\n"
         "QVXDP010I Delete these install records? (y/n) ",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before.rfind("version ", 0) == 0)
            hub_->hub().exec("JQSRV", "UPDATE INODESTS SET VERSION = '" + c.before.substr(8) + "' WHERE NODE = 'HUB'");
        else if (c.before.rfind("rows ", 0) == 0)
            optionRows(c.before.substr(5));
        else if (!c.before.empty())
            ctl(c.before);
        std::map<std::string, std::string> env;
        if (c.home == "none") env["QVXCTL_HOME"] = hub_->noLoginHome();
        dptest::CommandRun r = hub_->run(c.args, c.input, env);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
        // What the command printed on standard error: no error trace for these outcomes.
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        ctl("mirror off");
        ctl("fail 0");
        hub_->hub().exec("JQSRV", "UPDATE INODESTS SET VERSION = '06.30.00' WHERE NODE = 'HUB'");
        optionRows("DELETE FROM TAPPLPROPS");
    }
}

} // namespace
} // namespace messages
