// wipeappprimestate through qvxctl against the fixture hub.
#include "ir_test_helper.h"

#include <gtest/gtest.h>

namespace irtest {
namespace {

class WipeAppPrimeState : public InstallRecordHub {};

TEST_F(WipeAppPrimeState, Smoke) {
    CtlRun r = ctl({"wipeappprimestate", "-t", "kud", "-v", "06230000", "-i", "1", "-n", "RT1", "RT2"}, "y\n", true);
    std::printf("status %d\nout:\n%s\nerr:\n%s\ntrace:\n%s\n", r.status, r.out.c_str(), r.err.c_str(), r.trace.c_str());
    for (auto &s : commandStatements()) std::printf("[%s]\n", s.c_str());
    for (auto &s : rowsOf("RT1")) std::printf("%s\n", s.c_str());
}

} // namespace
} // namespace irtest
