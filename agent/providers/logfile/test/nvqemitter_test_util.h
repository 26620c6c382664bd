// A temporary folder with .conf files for the emitter's tests.
#ifndef AGENT_PROVIDERS_LOGFILE_TEST_NVQEMITTER_TEST_UTIL_H
#define AGENT_PROVIDERS_LOGFILE_TEST_NVQEMITTER_TEST_UTIL_H

#include "scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace nvqtest {

class ConfFolder {
public:
    ConfFolder() : dir_((std::filesystem::temp_directory_path() / "nvqemitter-").string()), path_(dir_.path()) {}

    const std::filesystem::path &path() const { return path_; }
    // Writes name with the text and returns its full path.
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }
    // Removes the folder now: a death test's child ends without running destructors.
    void remove() { dir_.remove(); }

private:
    testsupport::ScratchDir dir_;
    std::filesystem::path path_;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace nvqtest

#endif
