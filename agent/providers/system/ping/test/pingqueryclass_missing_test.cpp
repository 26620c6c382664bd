// A ping group whose application names a log engine library that does not exist (a program of
// its own: the load status is process-wide).
#include "fresh_process.h"
#include "pingqueryclass.h"

#include "configxmlparser.h"
#include "startup.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

TEST(PingQueryClassMissing, MissingLibraryLeavesTheGroupInactive) {
    // The load is settled once for the process, at its first look.
    IN_FRESH_PROCESS({
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        char pattern[] = "/tmp/pingmissing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        std::ofstream(dir + "/nodes") << "127.0.0.1\n";
        std::ofstream(dir + "/config") << "nodes\n";
        setenv("ZRB_NETMAN_HOTLIST_CONFIG_FILE", (dir + "/config").c_str(), 1);
        std::ofstream(dir + "/agent.xml") << "<agent><ping app=\"QQQ\" ag=\"Ping_Missing\">"
                                             "<metric name=\"Device_Entry\" type=\"STRING_DATA\"/></ping></agent>";
        VYClientClassList list;
        VYClientClassList *saved = queryClassList;
        queryClassList = &list;
        ASSERT_TRUE(initFromFile((dir + "/agent.xml").c_str()));
        queryClassList = saved;
        std::unique_ptr<PingQueryClass> g(dynamic_cast<PingQueryClass *>(list.getFirst()));
        ASSERT_NE(g, nullptr);
        list.removeClientClass(g.get());
        EXPECT_EQ(g->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
        EXPECT_EQ(g->getPerfErrorCode(), MISSING_LIBRARY);
        EXPECT_EQ(g->getPingConfigFile(), nullptr); // nothing read, no worker
        g->reset();
        g->collectData(nullptr);
        EXPECT_EQ(g->getResultInstanceCount(), 0);
        EXPECT_EQ(g->getPerfErrorCode(), MISSING_LIBRARY);
        std::system(("rm -rf '" + dir + "'").c_str());
    });
}

} // namespace
