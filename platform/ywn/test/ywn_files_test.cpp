// Files written whole: a replacement or an appended record that a full disk or a size limit
// cuts short leaves the file as it was, and no temporary file behind.
#include "ywn_files.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string listing(const std::string &dir) {
    std::string names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "fill") names += entry.path().filename().string() + " ";
    return names;
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// What the replacement and the appends leave while writes are cut short, and once they are not:
// each fault found is one line of the answer.
std::string writesCutShort(const std::string &dir, bool fullDisk) {
    std::string faults;
    auto expect = [&](bool holds, const std::string &what) {
        if (!holds) faults += what + "\n";
    };
    const std::string file = dir + "/settings", log = dir + "/log";
    put(file, "old\n");
    put(log, "first\n");
    const std::string big(20 * 1024, 'x');
    const std::string record = std::string(16 * 1024, 'r') + "\n";
    if (fullDisk) {
        // Fill the file system to its last block.
        const int fill = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        while (write(fill, "f", 1) > 0) {
        }
        close(fill);
    } else {
        // The soft limit only: the child raises it again below.
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 8192;
        signal(SIGXFSZ, SIG_IGN);
        expect(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
    }
    const int logFd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int replaced = ywn::replaceFile(file, big, 0600, true);
    expect(replaced == (fullDisk ? ENOSPC : EFBIG), "replaceFile said " + std::string(strerror(replaced)));
    expect(contents(file) == "old\n", "the old file was changed");
    const int appended = ywn::appendRecord(logFd, record);
    expect(appended == (fullDisk ? ENOSPC : EFBIG), "appendRecord said " + std::string(strerror(appended)));
    expect(contents(log) == "first\n", "a part of the record stayed: " + std::to_string(contents(log).size()));
    expect(listing(dir) == "log settings " || listing(dir) == "settings log ", "left behind: " + listing(dir));

    // Room again: both go through whole.
    if (fullDisk) {
        unlink((dir + "/fill").c_str());
    } else {
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    expect(ywn::appendRecord(logFd, "second\n") == 0, "the next record was refused");
    expect(contents(log) == "first\nsecond\n", "the next record does not start its own line");
    const int again = ywn::replaceFile(file, big, 0600, true);
    expect(again == 0 && contents(file) == big, "the replacement failed with room: " + std::string(strerror(again)));
    close(logFd);
    return faults;
}

// Runs writesCutShort in a child (its limits and mounts are its own); its faults come back.
std::string inChild(const std::string &dir, bool fullDisk) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string faults;
        if (fullDisk && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0))
            faults = std::string("no tmpfs: ") + strerror(errno) + "\n";
        else
            faults = writesCutShort(dir, fullDisk);
        (void)!write(pipeFds[1], faults.data(), faults.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string faults;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) faults.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) faults += "the child ended by a signal\n";
    return faults;
}

TEST(WholeFiles, WritesCutShortLeaveTheFileAsItWasAndNothingBehind) {
    for (bool fullDisk : {false, true}) {
        SCOPED_TRACE(fullDisk ? "full disk" : "file size limit");
        if (fullDisk && geteuid() != 0) {
            std::printf("skipped: a tmpfs in a mount namespace needs root\n");
            continue;
        }
        testsupport::ScratchDir dir("ywn-files-");
        EXPECT_EQ(inChild(dir.path(), fullDisk), "");
    }
}

TEST(WholeFiles, ModesAndLinks) {
    testsupport::ScratchDir dir("ywn-files-");
    const mode_t old = umask(022);
    struct stat st {};
    // A new file: the mode less the umask.
    const std::string fresh = dir / "fresh";
    ASSERT_EQ(ywn::replaceFile(fresh, "a", 0666, true), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // keepMode: the replaced file's own mode; without it, the mode given.
    ASSERT_EQ(chmod(fresh.c_str(), 0640), 0);
    ASSERT_EQ(ywn::replaceFile(fresh, "b", 0600, true), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(ywn::replaceFile(fresh, "c", 0600, false), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contents(fresh), "c");
    // A link at the path is replaced; what it named is left alone.
    const std::string target = dir / "target", link = dir / "link";
    put(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(ywn::replaceFile(link, "new", 0600, true), 0);
    EXPECT_EQ(contents(target), "precious");
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents(link), "new");
    // A folder that is not there: its errno, nothing made.
    EXPECT_EQ(ywn::replaceFile(dir / "no/such/file", "x", 0600, false), ENOENT);
    umask(old);
}

} // namespace
