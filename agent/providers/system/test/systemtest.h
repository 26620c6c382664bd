// What the system provider tests share: a temporary folder, a clock the test steps, the
// environment for a scope (from the query-core tests), and the query classes a description makes.
#ifndef AGENT_PROVIDERS_SYSTEM_TEST_SYSTEMTEST_H
#define AGENT_PROVIDERS_SYSTEM_TEST_SYSTEMTEST_H

#include "../../../core/test/querytest.h"

#include "configxmlparser.h"
#include "startup.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace systemtest {

using querytest::ScopedEnv;

// A temporary folder (its name starts with prefix), removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "systemtest") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes a file below the folder, making the folders on its way; returns its path.
    std::string write(const std::string &rel, const std::string &content) const {
        std::filesystem::path p = std::filesystem::path(path_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    void mkdir(const std::string &rel) const { std::filesystem::create_directories(std::filesystem::path(path_) / rel); }

private:
    std::string path_;
};

// A clock the test steps, starting at the readings given; installed for the scope.
class SteppedClock : public querytest::FakeClock {
public:
    SteppedClock(time_t wall, time_t mono) { set(wall, mono); }
};

// The query classes a description makes, read the way the agent reads it (into a list of its
// own, so that the process's list is left as it was); the caller owns them.
inline std::vector<std::unique_ptr<VYClientClass>> readDescription(const std::string &xml) {
    TempDir dir("description");
    const std::string path = dir.write("agent.xml", xml);
    VYClientClassList list;
    VYClientClassList *saved = queryClassList;
    queryClassList = &list;
    const bool read = initFromFile(path.c_str());
    queryClassList = saved;
    EXPECT_TRUE(read);
    std::vector<std::unique_ptr<VYClientClass>> classes;
    while (VYClientClass *first = list.getFirst()) {
        list.removeClientClass(first);
        classes.emplace_back(first);
    }
    return classes;
}

// The classes of readDescription as the kind the test expects; one of another kind fails.
template <typename Group>
std::vector<std::unique_ptr<Group>> groupsOf(std::vector<std::unique_ptr<VYClientClass>> classes) {
    std::vector<std::unique_ptr<Group>> groups;
    for (std::unique_ptr<VYClientClass> &c : classes) {
        auto *group = dynamic_cast<Group *>(c.get());
        EXPECT_NE(group, nullptr);
        if (group) c.release();
        groups.emplace_back(group);
    }
    return groups;
}

} // namespace systemtest

#endif
