// A private folder for the files a fuzz target writes: made once per process under $TMPDIR
// (else /tmp) and removed with all it holds when the process exits, so that a run of a target
// leaves nothing behind.
#ifndef FUZZ_SCRATCH_H
#define FUZZ_SCRATCH_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace fuzzscratch {

inline int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

inline std::string &folderPath()
{
    static std::string path;
    return path;
}

inline void removeFolder()
{
    if (!folderPath().empty()) nftw(folderPath().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The folder, made on first use.  A target that cannot make it cannot run: it ends at once.
inline const std::string &folder()
{
    std::string &path = folderPath();
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror(pattern.c_str());
            abort();
        }
        path = pattern;
        atexit(removeFolder);
    }
    return path;
}

// A file of the folder.
inline std::string file(const std::string &name) { return folder() + "/" + name; }

// Removes the folder before a target's own check ends the process (libFuzzer ends a crashed
// process without running exit handlers).
[[noreturn]] inline void abortRun()
{
    removeFolder();
    abort();
}

} // namespace fuzzscratch

#endif
