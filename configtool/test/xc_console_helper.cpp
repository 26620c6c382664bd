// Console sessions in process: standard input from a file, standard output captured.
#include "xc_console_helper.h"

#include "xc_console.h"
#include "xc_message.h"
#include "xc_util.h"

#include <cstdio>
#include <fstream>

namespace xctest {

// Runs console code inside the test process, with standard input read from a file and standard
// output captured. loadCatalogues comes before the sessions, because the texts they print are
// taken from the messages it loads; unloadCatalogues drops those and the configuration path again.
// session wraps one dialogue and leaves standard input on /dev/null.
void loadCatalogues(const std::string &dir) {
    std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/configtool/nls/xc_dd.properties", std::ios::binary);
    std::ofstream(dir + "/xc_dd.properties", std::ios::binary) << in.rdbuf();
    std::ofstream(dir + "/ab_dd.properties", std::ios::binary) << "AB_NAME=Test Agent\n";
    Message::deleteInstance();
    XcUtil::setConfigPath(PXJ::String((dir + "/agent.xml").c_str()));
    Message::init(PXJ::String("ab"));
}

void unloadCatalogues() {
    ConsoleInput::deleteInstance();
    NLSConsoleInput::deleteInstance();
    Message::deleteInstance();
    XcUtil::configPath = PXJ::String();
}

std::string session(const std::string &dir, const std::string &input, const std::function<void()> &body) {
    std::string path = dir + "/stdin.txt";
    std::ofstream(path, std::ios::binary) << input;
    if (!freopen(path.c_str(), "r", stdin)) ADD_FAILURE() << "cannot reopen standard input";
    // Dropped after the reopen, so that body creates its console objects on the new input and
    // keeps nothing from an earlier session.
    ConsoleInput::deleteInstance();
    NLSConsoleInput::deleteInstance();
    testing::internal::CaptureStdout();
    try {
        body();
    } catch (...) {
        // The capture must end on this path too, since gtest allows one standard output capture at
        // a time.
        testing::internal::GetCapturedStdout();
        if (!freopen("/dev/null", "r", stdin)) ADD_FAILURE() << "cannot reopen standard input";
        throw;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!freopen("/dev/null", "r", stdin)) ADD_FAILURE() << "cannot reopen standard input";
    return out;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Stepping one character on counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace xctest
