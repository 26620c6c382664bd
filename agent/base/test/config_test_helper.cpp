#include "config_test_helper.h"

#include "ywn.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace testutil {

void putEnv(const std::string &text) {
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.push_back(std::make_unique<std::string>(text));
    SVC1_PutEnv(kept.back()->data());
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string freeText(char *text) {
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

} // namespace testutil
