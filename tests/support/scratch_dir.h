// Private folders of tests: each made fresh, and removed with all it holds when its owner goes
// (at the end of a test, a fixture or the process), whether the test passed or failed.
#ifndef TESTS_SUPPORT_SCRATCH_DIR_H
#define TESTS_SUPPORT_SCRATCH_DIR_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Where folders of a relative prefix go: $TMPDIR when it is set, else /tmp.
inline std::string tempRoot() {
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Removes the folder and everything beneath it; a folder a test took the rights from (to see
// the code under test fail on it) gets them back first.
inline void removeTree(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (path.empty() || fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) || !fs::exists(path, error))
        return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path, error);
}

// A fresh folder (mode 0700) named prefix and six random characters; a prefix that is not an
// absolute path lands under tempRoot().  Throws when the folder cannot be made: paths built on
// an empty name would land in the root.
inline std::string makeDir(const std::string &prefix) {
    std::string pattern = (prefix.starts_with("/") ? prefix : tempRoot() + "/" + prefix) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    return buffer.data();
}

// The folders of live ScratchDirs, each with the process that made it: a test's fresh process
// (fresh_process.h) ends through _Exit, where no destructor runs, and removes its own first.
// (Never destroyed: folders may go from destructors that run at the process's end.)
struct LiveDirs {
    std::mutex mutex;
    std::map<std::string, pid_t> owners;
};
inline LiveDirs &liveDirs() {
    static LiveDirs *dirs = new LiveDirs;
    return *dirs;
}

// Removes every folder that this process made and still holds.
inline void removeLiveDirs() {
    LiveDirs &dirs = liveDirs();
    std::lock_guard<std::mutex> lock(dirs.mutex);
    for (auto it = dirs.owners.begin(); it != dirs.owners.end();) {
        if (it->second != getpid()) {
            ++it;
            continue;
        }
        removeTree(it->first);
        it = dirs.owners.erase(it);
    }
}

// A folder that is removed with everything in it when the object goes.  Only the process that
// made it removes it: a forked child that ends through exit() leaves its parent's folder alone.
// Whatever still writes into the folder (a program the test started) must be stopped first,
// so an owner declares it before the objects that run such programs.
class ScratchDir {
public:
    ScratchDir() = default;
    explicit ScratchDir(const std::string &prefix) : path_(makeDir(prefix)), owner_(getpid()) {
        LiveDirs &dirs = liveDirs();
        std::lock_guard<std::mutex> lock(dirs.mutex);
        dirs.owners[path_] = owner_;
    }
    ~ScratchDir() { remove(); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ScratchDir(ScratchDir &&other) noexcept
        : path_(std::exchange(other.path_, std::string())), owner_(other.owner_) {}
    ScratchDir &operator=(ScratchDir &&other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, std::string());
            owner_ = other.owner_;
        }
        return *this;
    }

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    operator const std::string &() const { return path_; }
    // The path of a name inside the folder.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // Removes the folder now (nothing when it holds none).
    void remove() {
        if (!path_.empty() && getpid() == owner_) {
            removeTree(path_);
            LiveDirs &dirs = liveDirs();
            std::lock_guard<std::mutex> lock(dirs.mutex);
            dirs.owners.erase(path_);
        }
        path_.clear();
    }

private:
    std::string path_;
    pid_t owner_ = 0;
};

// A fresh folder (as makeDir makes it) that is removed when the test process ends, for helpers
// that hand out plain paths.  Each test runs in a process of its own, so that is the end of the
// test, passed or failed.
inline std::string processOwnedDir(const std::string &prefix) {
    struct Owned {
        std::mutex mutex;
        std::vector<ScratchDir> dirs;
    };
    static Owned owned;
    ScratchDir dir(prefix);
    std::string path = dir.path();
    std::lock_guard<std::mutex> lock(owned.mutex);
    owned.dirs.push_back(std::move(dir));
    return path;
}

// One folder of the prefix for the whole test process, made on first use and removed when the
// process ends: every call with the same prefix names the same folder.
inline std::string processScratchDir(const std::string &prefix) {
    struct Dirs {
        std::mutex mutex;
        std::map<std::string, ScratchDir> byPrefix;
    };
    static Dirs dirs;
    std::lock_guard<std::mutex> lock(dirs.mutex);
    auto found = dirs.byPrefix.find(prefix);
    if (found == dirs.byPrefix.end()) found = dirs.byPrefix.emplace(prefix, ScratchDir(prefix)).first;
    return found->second.path();
}

} // namespace testsupport

#endif
