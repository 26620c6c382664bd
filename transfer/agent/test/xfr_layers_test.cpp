// The lower layers of the agent side: status words and messages, the file layer, chunk
// buffers and helpers, the depot and temporary directories.
#include "xfr_agent_helper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace xfrtest;

namespace {

TEST(XfrStatus, TextForms)
{
    char buf[11];
    EXPECT_STREQ(xfr_status_msg(buf, 0), "SUCCESS");
    EXPECT_STREQ(xfr_status_msg(buf, 0xF11E0034u), "0xF11E0034");
    EXPECT_STREQ(xfr_status_msg(buf, 0xf11e000au), "0xF11E000A");
    EXPECT_STREQ(xfr_status_msg(buf, 7), "0x00000007");
}

TEST(XfrMessage, FormsTheTableMessagesOnly)
{
    TempDir d;
    useOplog(d / "oplog");
    xfr_send_msg("XFRV3021I", 7, "u1", "f1", "x3", "x4", "x5", "x6", "x7");
    xfr_send_msg("XFRV3099I", 2, "u", "f");             // not in the table
    xfr_send_msg("xfrv3021i", 2, "u", "f");             // compared exactly
    xfr_send_msg("XFRV3042I", 3, nullptr, "f2", "SUCCESS"); // a null argument prints empty
    xfr_send_msg("XFRV3043E", 0);
    auto lines = oplogLines(d / "oplog");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"id\":\"XFRV3021I\",\"text\":\"Operation fetchfile started for u1 on f1\","
                            "\"component\":\"xfrserver\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"text\":\"Operation pushfile executed by  on f2 completed with SUCCESS\""),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\"text\":\"Operation pushfile executed by  on  completed with error \""),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[0].find("\"time\":\"20"), std::string::npos);
}

TEST(XfrMessage, ComponentNameIsCutAt32)
{
    XFR_Message m("0123456789012345678901234567890123456789");
    EXPECT_STREQ(m.component(), "01234567890123456789012345678901");
}

TEST(XfrMessage, LongArgumentsAreCutTo2564Characters)
{
    TempDir d;
    useOplog(d / "oplog");
    std::string big(3000, 'a');
    xfr_send_msg("XFRV3021I", 2, big.c_str(), "f");
    auto lines = oplogLines(d / "oplog");
    ASSERT_EQ(lines.size(), 1u);
    size_t at = lines[0].find("started for ");
    size_t end = lines[0].find("\",\"component\"");
    EXPECT_EQ(end - (lines[0].find("\"text\":\"") + 8), 2564u);
    EXPECT_NE(at, std::string::npos);
}

// ---- file layer ----------------------------------------------------------------------------

TEST(CxFile, DirectoryRecords)
{
    cx_dir_t d;
    EXPECT_TRUE(CX_OK(cx_dir_init(&d, std::string(255, 'x').c_str())));
    EXPECT_EQ(d.length, 255);
    _cx_status_t s = cx_dir_init(&d, std::string(256, 'x').c_str());
    EXPECT_EQ(s.outcome, CX_FAILURE);
    EXPECT_EQ(s.error, ENAMETOOLONG);
    EXPECT_EQ(d.length, -1);
    ASSERT_TRUE(CX_OK(cx_dir_init(&d, "a\\b/c")));
    EXPECT_STREQ(d.path, "a/b/c");
    EXPECT_EQ(d.last_separator, 3);
    EXPECT_EQ(cx_dir_init(&d, nullptr).error, EINVAL);
    EXPECT_EQ(cx_dir_exists(&d).error, EINVAL); // unset by the null path

    struct Case {
        const char *path, *parent;
        int lastSep;
    } cases[] = {{"/a/b", "/a", -1}, {"/a", "", -1}, {"a", "", -1}, {"/a/b/c", "/a/b", 2}, {"x/y", "x", -1}};
    for (const Case &c : cases) {
        cx_dir_t r, p;
        ASSERT_TRUE(CX_OK(cx_dir_init(&r, c.path)));
        ASSERT_TRUE(CX_OK(cx_dir_parent(&r, &p)));
        EXPECT_STREQ(p.path, c.parent) << c.path;
        EXPECT_EQ(p.last_separator, c.lastSep) << c.path;
    }
}

TEST(CxFile, OpenCreatesMissingDirectoriesAndRefusesOtherModes)
{
    TempDir t;
    cx_os_file_t f{};
    EXPECT_EQ(cx_open_utf8_filename((t / "n/f").c_str(), &f, 5).error, EINVAL);
    EXPECT_FALSE(exists(t / "n"));
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / "y/z/f").c_str(), &f, CX_MODE_WRITE)));
    uint64_t n = 0;
    ASSERT_TRUE(CX_OK(cx_file_write_bytes(&f, 3, &n, "abc")));
    ASSERT_TRUE(CX_OK(cx_close_file(&f)));
    EXPECT_EQ(readFile(t / "y/z/f"), "abc");
    cx_dir_t d;
    cx_dir_init(&d, (t / "y/z/f").c_str());
    EXPECT_EQ(cx_dir_exists(&d).error, ENOTDIR);
    cx_dir_init(&d, (t / "nope").c_str());
    EXPECT_EQ(cx_dir_exists(&d).error, ENOENT);
}

TEST(CxFile, ReadsStopAtTheEnd)
{
    TempDir t;
    writeFile(t / "f", pattern(10000));
    cx_os_file_t f{};
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / "f").c_str(), &f, CX_MODE_READ)));
    uint64_t pos = 9900, n = 77;
    ASSERT_TRUE(CX_OK(cx_file_set_pos(&f, &pos)));
    std::vector<char> buf(4096);
    ASSERT_TRUE(CX_OK(cx_file_read_bytes(&f, 4096, &n, buf.data())));
    EXPECT_EQ(n, 100u);
    ASSERT_TRUE(CX_OK(cx_file_read_bytes(&f, 4096, &n, buf.data())));
    EXPECT_EQ(n, 0u);
    cx_close_file(&f);
}

TEST(CxFile, TemporaryFilesNeverReplaceAFile)
{
    TempDir t;
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char *name = nullptr;
        cx_os_file_t f{};
        ASSERT_TRUE(CX_OK(cx_temp_file((t / "sub").c_str(), &name, &f)));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name).rfind(t / "sub/cxp", 0), 0u) << name;
        cx_close_file(&f);
        names.push_back(name);
        free(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(listDir(t / "sub").size(), 50u);
}

// A client ended by a signal while it makes and holds temporary files leaves none of them,
// also when the signal falls between a file's creation and the holding of its name.  The
// child makes files as the transfer clients do (beside a target, and in a directory), as fast
// as it can, until the signal ends it.
TEST(CxFile, ASignalWhileTemporaryFilesAreMadeLeavesNone)
{
    TempDir t;
    const std::string dir = t / "d";
    const std::string target = t / "d/target";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int leftBehind = 0, ended = 0;
    for (int round = 0; round < 150; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            cx_temp_guard_enable();
            for (unsigned i = 0;; ++i) {
                char *name = nullptr;
                cx_os_file_t f{};
                const int slot = cx_temp_guard_reserve();
                const _cx_status_t s = (i & 1) ? cx_temp_file(dir.c_str(), &name, &f)
                                               : cx_temp_file_beside(target.c_str(), 0600, &name, &f);
                const int held = cx_temp_guard_settle(slot, CX_OK(s) ? name : nullptr);
                if (!CX_OK(s) || !held) _exit(3);
                cx_close_file(&f);
                unlink(name);
                cx_temp_unguard(name);
                free(name);
            }
        }
        usleep(200 + (round * 37) % 700);
        kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        ++ended;
        const size_t files = listDir(dir).size();
        if (files != 0) {
            ++leftBehind;
            ASSERT_EQ(system(("rm -f " + dir + "/cxp*").c_str()), 0);
        }
    }
    EXPECT_EQ(ended, 150);
    EXPECT_EQ(leftBehind, 0);
}

TEST(CxFile, MoveWithinAFileSystemAndCopy)
{
    TempDir t;
    writeFile(t / "a", pattern(20000));
    ASSERT_TRUE(CX_OK(cx_copy_utf8_filename((t / "a").c_str(), (t / "c/d/b").c_str())));
    EXPECT_EQ(readFile(t / "c/d/b"), pattern(20000));
    ASSERT_TRUE(CX_OK(cx_move_utf8_filename((t / "a").c_str(), (t / "e/m").c_str())));
    EXPECT_FALSE(exists(t / "a"));
    EXPECT_EQ(readFile(t / "e/m"), pattern(20000));
}

// A transferred file put in place takes the mode of the regular file it replaces, else 0666
// less the umask, whether it is renamed or copied from another file system; a plain move keeps
// the file's own mode both ways.  Run in a child with a tmpfs of its own when it may mount one.
TEST(CxFile, APlacedFileTakesTheTargetsModeWithinAndAcrossFileSystems)
{
    TempDir t;
    std::string mnt = t / "other";
    mkdir(mnt.c_str(), 0700);
    pid_t pid = fork();
    if (pid == 0) {
        const bool across = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
        umask(027);
        int code = 10;
        for (const std::string &dir : {t / "same", mnt}) {
            if (dir == mnt && !across) break;
            mkdir(dir.c_str(), 0700);
            for (mode_t existing : {0u, 0755u, 0600u, 0777u}) {
                ++code;
                const std::string from = t / "from", to = dir + "/to" + std::to_string(existing);
                writeFile(from, "placed\n");
                chmod(from.c_str(), 0600);
                if (existing != 0) {
                    writeFile(to, "old\n");
                    chmod(to.c_str(), existing);
                }
                struct stat st;
                if (!CX_OK(cx_place_utf8_filename(from.c_str(), to.c_str())) || stat(to.c_str(), &st) != 0) _exit(code);
                if ((st.st_mode & 07777) != (existing != 0 ? existing : 0640)) _exit(code + 40);
                if (readFile(to) != "placed\n" || exists(from)) _exit(code + 80);
            }
            writeFile(t / "mine", "x");
            chmod((t / "mine").c_str(), 0750);
            struct stat st;
            if (!CX_OK(cx_move_utf8_filename((t / "mine").c_str(), (dir + "/moved").c_str())) ||
                stat((dir + "/moved").c_str(), &st) != 0 || (st.st_mode & 07777) != 0750)
                _exit(9);
        }
        _exit(across ? 0 : 77);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "placed within one file system only: no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: the placement failed, 5x: a wrong mode, 9x: content or source wrong, "
                                         "9: a move changed the mode (x counts the case)";
}

// A 64 KiB tmpfs in a mount namespace of a child process: a move onto it of a larger file
// fails in its copy, keeps its source and leaves no partial target; a smaller one moves.
TEST(CxFile, CrossDeviceMoveKeepsItsSourceWhenTheCopyFails)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir t;
    std::string mnt = t / "small";
    mkdir(mnt.c_str(), 0700);
    // 200000 bytes fail in a write; 65636 fill the device in their writes and fail only when
    // the last 100 buffered bytes are written at the close.
    writeFile(t / "big", pattern(200000));
    writeFile(t / "edge", pattern(65636));
    writeFile(t / "little", pattern(5000));
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        _cx_status_t big = cx_move_utf8_filename((t / "big").c_str(), (mnt + "/big").c_str());
        if (CX_OK(big)) _exit(1);
        if (readFile(t / "big") != pattern(200000)) _exit(2);
        if (exists(mnt + "/big")) _exit(3);
        if (CX_OK(cx_move_utf8_filename((t / "edge").c_str(), (mnt + "/edge").c_str()))) _exit(6);
        if (readFile(t / "edge") != pattern(65636) || exists(mnt + "/edge")) _exit(7);
        if (!CX_OK(cx_move_utf8_filename((t / "little").c_str(), (mnt + "/little").c_str()))) _exit(4);
        if (exists(t / "little") || readFile(mnt + "/little") != pattern(5000)) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- chunk buffers and helpers -------------------------------------------------------------

TEST(XfrBuff, AllocationBounds)
{
    struct Case {
        int16_t n;
        int force;
        int16_t max;
    } cases[] = {{10, 0, 23}, {23, 0, 23}, {24, 0, 23}, {500, 0, 127}, {128, 0, 127}, {500, 1, 499}, {1, 1, 0}};
    for (const Case &c : cases) {
        int16_t max = -5;
        xfr_chunk *b = xfr_alloc_xfer_buff(c.n, &max, c.force);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(max, c.max) << c.n;
        EXPECT_EQ(b[max].count, 0u);
        xfr_free_xfer_buff(b);
    }
    int16_t max = 9;
    EXPECT_EQ(xfr_alloc_xfer_buff(0, &max, 1), nullptr);
    xfr_free_xfer_buff(nullptr);
}

TEST(XfrBuff, ReadsChunksAtPositions)
{
    TempDir t;
    writeFile(t / "10000", pattern(10000));
    writeFile(t / "8192", pattern(8192));
    struct Case {
        const char *file;
        uint32_t pos;
        int16_t max;
        int16_t last;
        uint32_t newPos;
        uint8_t eof;
        std::vector<uint32_t> counts;
    } cases[] = {
        {"10000", 0, 23, 2, 3, 1, {4096, 4096, 1808}},
        {"8192", 0, 23, 2, 3, 1, {4096, 4096, 0}},
        {"8192", 0, 1, 1, 2, 0, {4096, 4096}},
        {"8192", 2, 23, 0, 3, 1, {0}},
        {"10000", 1, 0, 0, 2, 0, {4096}},
    };
    // A file is read in gathered reads at the chunks' offset, a pipe (from its start only)
    // chunk by chunk: the same chunks either way.
    for (bool piped : {false, true}) {
        for (const Case &c : cases) {
            if (piped && c.pos != 0) continue;
            cx_os_file_t f{};
            if (piped)
                f.stream = popen(("cat " + (t / c.file)).c_str(), "r");
            else
                ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / c.file).c_str(), &f, CX_MODE_READ)));
            ASSERT_NE(f.stream, nullptr);
            std::vector<xfr_chunk> buf(c.max + 1);
            uint32_t pos = c.pos;
            int16_t last = -9;
            uint8_t eof = 7;
            ASSERT_EQ(xfr_read_xfer_buff(&f, &pos, buf.data(), &last, c.max, &eof), 0u);
            if (piped)
                pclose(f.stream);
            else
                cx_close_file(&f);
            std::string tag = std::string(c.file) + " at " + std::to_string(c.pos) + (piped ? " piped" : "");
            EXPECT_EQ(last, c.last) << tag;
            EXPECT_EQ(pos, c.newPos) << tag;
            EXPECT_EQ(eof, c.eof) << tag;
            std::string whole = readFile(t / c.file);
            for (size_t i = 0; i < c.counts.size(); ++i) {
                EXPECT_EQ(buf[i].count, c.counts[i]) << tag;
                EXPECT_EQ(buf[i].index, c.pos + i) << tag;
                size_t at = (c.pos + i) * 4096;
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf[i].data), buf[i].count),
                          whole.substr(at, buf[i].count))
                    << tag << " chunk " << i;
            }
        }
    }
    // Rounds one after the other on one stream, the first without a seek, as a push reads.
    cx_os_file_t f{};
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / "10000").c_str(), &f, CX_MODE_READ)));
    std::string got;
    uint32_t pos = 0;
    uint8_t eof = 0;
    for (int round = 0; round < 3 && !eof; ++round) {
        xfr_chunk one[1];
        int16_t last = -1;
        ASSERT_EQ(xfr_read_xfer_buff(&f, &pos, one, &last, 0, &eof), 0u);
        ASSERT_EQ(last, 0);
        got.append(reinterpret_cast<const char *>(one[0].data), one[0].count);
    }
    cx_close_file(&f);
    EXPECT_EQ(got, readFile(t / "10000"));
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(eof, 1);
}

// A round is read at its chunks' offset wherever the stream stands, and leaves the stream
// there; a pipe cannot be read past its start.
TEST(XfrBuff, ReadsAtTheChunksOffsetWhereverTheStreamStands)
{
    TempDir t;
    writeFile(t / "10000", pattern(10000));
    std::string whole = readFile(t / "10000");
    cx_os_file_t f{};
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / "10000").c_str(), &f, CX_MODE_READ)));
    char skipped[100];
    ASSERT_EQ(fread(skipped, 1, sizeof skipped, f.stream), sizeof skipped);
    for (uint32_t at : {1u, 0u, 2u}) {
        xfr_chunk one[1];
        uint32_t pos = at;
        int16_t last = -1;
        uint8_t eof = 0;
        ASSERT_EQ(xfr_read_xfer_buff(&f, &pos, one, &last, 0, &eof), 0u) << at;
        EXPECT_EQ(pos, at + 1) << at;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(one[0].data), one[0].count), whole.substr(at * 4096, 4096))
            << at;
        EXPECT_EQ(ftello(f.stream), 100) << at;
    }
    cx_close_file(&f);

    cx_os_file_t piped{};
    piped.stream = popen(("cat " + (t / "10000")).c_str(), "r");
    ASSERT_NE(piped.stream, nullptr);
    std::vector<xfr_chunk> buf(2);
    uint32_t pos = 1;
    int16_t last = -1;
    uint8_t eof = 0;
    EXPECT_EQ(xfr_read_xfer_buff(&piped, &pos, buf.data(), &last, 1, &eof), XFR_ERR_CANNOT_SEEK_FILE);
    pclose(piped.stream);
}

// Writing behind the rounds as a fetch does: two buffers handed over in turn, each filled again
// as soon as the hand-over of the other returns, land in the file whole and in order.
TEST(XfrBuff, WritingBehindKeepsEveryRoundInOrder)
{
    TempDir t;
    const std::string data = pattern(41 * 7 * XFR_CHUNK_SIZE + 1234);
    cx_os_file_t f{};
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename((t / "out").c_str(), &f, CX_MODE_WRITE)));
    xfr_write_behind *w = xfr_write_behind_start(&f);
    ASSERT_NE(w, nullptr);
    std::vector<xfr_chunk> a(7), b(7);
    std::vector<xfr_chunk> *fill = &a, *spare = &b;
    for (size_t off = 0; off < data.size();) {
        int16_t last = -1;
        for (xfr_chunk &c : *fill) {
            if (off >= data.size()) break;
            size_t n = std::min<size_t>(XFR_CHUNK_SIZE, data.size() - off);
            std::memcpy(c.data, data.data() + off, n);
            c.count = static_cast<uint32_t>(n);
            off += n;
            ++last;
        }
        ASSERT_EQ(xfr_write_behind_put(w, fill->data(), last), 0u);
        std::swap(fill, spare);
        std::memset(fill->data(), 0xEE, fill->size() * sizeof(xfr_chunk)); // the writer is done with it
    }
    EXPECT_EQ(xfr_write_behind_finish(w), 0u);
    cx_close_file(&f);
    EXPECT_EQ(readFile(t / "out"), data);
}

// A write that fails is told at the next hand-over (or at the finish), every later one too, and
// nothing handed over after it is written.
TEST(XfrBuff, WritingBehindTellsAFailedWriteAtTheNextHandOver)
{
    std::vector<xfr_chunk> buf(64);
    for (xfr_chunk &c : buf) c.count = XFR_CHUNK_SIZE;
    for (int rounds : {1, 2, 5}) {
        cx_os_file_t f{};
        ASSERT_TRUE(CX_OK(cx_open_utf8_filename("/dev/full", &f, CX_MODE_WRITE)));
        xfr_write_behind *w = xfr_write_behind_start(&f);
        // 256 KiB overflow the stream's buffer: the first write already fails.
        std::vector<uint32_t> got;
        for (int i = 0; i < rounds; ++i) got.push_back(xfr_write_behind_put(w, buf.data(), 63));
        EXPECT_EQ(got[0], 0u) << rounds;
        for (int i = 1; i < rounds; ++i) EXPECT_EQ(got[i], XFR_ERR_CANNOT_WRITE_FILE) << rounds << " " << i;
        EXPECT_EQ(xfr_write_behind_finish(w), XFR_ERR_CANNOT_WRITE_FILE) << rounds;
        cx_close_file(&f);
    }
    EXPECT_EQ(xfr_write_behind_finish(nullptr), 0u);
}

TEST(XfrBuff, ChecksumLeavesOutTheLastChunk)
{
    std::vector<xfr_chunk> buf(3);
    for (int i = 0; i < 3; ++i) {
        buf[i].count = 100 + i;
        std::memset(buf[i].data, 'a' + i, sizeof buf[i].data);
    }
    uint32_t sum = 12345;
    xfr_checksum_xfer_buff(buf.data(), 0, &sum);
    EXPECT_EQ(sum, 12345u);
    sum = 0;
    EXPECT_EQ(xfr_checksum_xfer_buff(buf.data(), 2, &sum), 2);
    uint32_t z = crc32(0, buf[0].data, 100);
    z = crc32(z, buf[1].data, 101);
    EXPECT_EQ(sum, z);
}

TEST(XfrBuff, FileStatisticsAndChecks)
{
    TempDir t;
    writeFile(t / "f", pattern(3 * 4096 + 5));
    xfr_file_size size{};
    xfr_file_time time{};
    ASSERT_EQ(xfr_get_os_file_stats((t / "f").c_str(), &size, &time), 0u);
    EXPECT_EQ(size.chunks, 3u);
    EXPECT_EQ(size.bytes, 5u);
    xfr_file_rec rec{};
    xfr_init_file_stats(&rec, &size, &time);
    EXPECT_EQ(xfr_check_file_stats(&rec, &size, &time), 0u);
    size.bytes = 6;
    EXPECT_EQ(xfr_check_file_stats(&rec, &size, &time), XFR_ERR_FILE_CHANGED);
    EXPECT_EQ(xfr_get_os_file_stats((t / "none").c_str(), &size, &time), XFR_ERR_CANNOT_READ_FILE);
    EXPECT_EQ(xfr_verify_overwrite((t / "f").c_str(), 0), XFR_ERR_FILE_EXISTS);
    EXPECT_EQ(xfr_verify_overwrite((t / "f").c_str(), 1), 0u);
    EXPECT_EQ(xfr_verify_overwrite((t / "none").c_str(), 0), 0u);
    EXPECT_EQ(xfr_verify_filename_too_long(("/" + std::string(255, 'a')).c_str()), 0u);
    EXPECT_EQ(xfr_verify_filename_too_long(("/" + std::string(256, 'a')).c_str()), XFR_ERR_FILENAME_TOO_LONG);
    EXPECT_EQ(xfr_verify_filename_too_long(nullptr), XFR_ERR_NULL_PARAMS);
}

TEST(XfrBuff, RelativePathCleanUp)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a/./b", "a/b"},   {"a/b/../c", "a/c"},     {"../../x", "x"},   {"\\\\a\\\\b", "a/b"},
        {"../a/../../b", "b"}, {"a//b///c", "a/b/c"}, {".hidden/...", ".hidden/..."}, {"/a", "a"},
        {"a/..", ""},       {"./", ""},               {"..", ""},         {"a/b/../../../../etc/passwd", "etc/passwd"},
    };
    for (const Case &c : cases) {
        char out[4096] = {0};
        ASSERT_EQ(xfr_cleanup_rel_path(c.in, out), 0u);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_LE(strlen(out), strlen(c.in));
    }
    char out[8];
    EXPECT_EQ(xfr_cleanup_rel_path(nullptr, out), XFR_ERR_NULL_PARAMS);
}

TEST(XfrBuff, EnvironmentSubstitution)
{
    setenv("AGENT_LIB_DIR", "/opt/lib", 1);
    setenv("XFR_TEST_SECRET", "s3cret", 1);
    unsetenv("XFR_PATH_VARIABLES");
    char out[4096];
    EXPECT_EQ(xfr_substitute_env_str("${XFR_TEST_SECRET}/x", out, sizeof out), 0u);
    EXPECT_STREQ(out, "s3cret/x");
    // Names from the wire reach only the listed variables.
    EXPECT_EQ(xfr_substitute_wire_env_str("${XFR_TEST_SECRET}", out, sizeof out), XFR_ERR_ENV_VAR_NOT_FOUND);
    EXPECT_EQ(std::string(out).find("s3cret"), std::string::npos);
    EXPECT_EQ(xfr_substitute_wire_env_str("$AGENT_LIB_DIR/a.so", out, sizeof out), 0u);
    EXPECT_STREQ(out, "/opt/lib/a.so");
    EXPECT_EQ(xfr_substitute_wire_env_str("${AGENT_LIB_DIR", out, sizeof out), XFR_ERR_ENV_VAR_NAME_INVALID);
    EXPECT_EQ(xfr_substitute_env_str("${AGENT_LIB_DIR}", out, 5), XFR_ERR_FILENAME_TOO_LONG);
    EXPECT_EQ(xfr_substitute_env_str(nullptr, out, 5), XFR_ERR_NULL_PARAMS);
}

TEST(XfrBuff, WireVariablesFollowTheSetting)
{
    setenv("XFR_PATH_VARIABLES", "MY_DIR, OTHER", 1);
    setenv("MY_DIR", "/m", 1);
    setenv("AGENT_LIB_DIR", "/opt/lib", 1);
    char out[4096];
    EXPECT_EQ(xfr_substitute_wire_env_str("$MY_DIR/f", out, sizeof out), 0u);
    EXPECT_STREQ(out, "/m/f");
    EXPECT_EQ(xfr_substitute_wire_env_str("$AGENT_LIB_DIR/f", out, sizeof out), XFR_ERR_ENV_VAR_NOT_FOUND);
    // A list changed while the process runs holds from the next use on.
    setenv("XFR_PATH_VARIABLES", "AGENT_LIB_DIR", 1);
    EXPECT_EQ(xfr_substitute_wire_env_str("$MY_DIR/f", out, sizeof out), XFR_ERR_ENV_VAR_NOT_FOUND);
    EXPECT_EQ(xfr_substitute_wire_env_str("$AGENT_LIB_DIR/f", out, sizeof out), 0u);
    EXPECT_STREQ(out, "/opt/lib/f");
}

// The text copy against a Python oracle of its rule, in blocks of 8192 bytes.
// The conversions of all inputs by a script of the rule, in one run.
std::vector<std::string> pythonTextOracle(const std::vector<std::string> &inputs)
{
    TempDir t;
    for (size_t k = 0; k < inputs.size(); ++k) writeFile(t / ("in" + std::to_string(k)), inputs[k]);
    std::string script = R"(
import sys
for k in range(int(sys.argv[2])):
    data = open('%s/in%d' % (sys.argv[1], k), 'rb').read()
    out = bytearray()
    # A CR that the next byte of the file, CR or LF, follows is left out; nothing else changes.
    for j, c in enumerate(data):
        if c == 13 and j + 1 < len(data) and data[j + 1] in (10, 13):
            continue
        out.append(c)
    open('%s/out%d' % (sys.argv[1], k), 'wb').write(bytes(out))
)";
    writeFile(t / "oracle.py", script);
    std::string cmd = "python3 " + (t / "oracle.py") + " " + t.path() + " " + std::to_string(inputs.size());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> out;
    for (size_t k = 0; k < inputs.size(); ++k) out.push_back(readFile(t / ("out" + std::to_string(k))));
    return out;
}

TEST(XfrBuff, TextCopyAgreesWithTheOracle)
{
    std::vector<std::string> inputs = {
        "a\r\nb\r\n", "a\r\r\nb", "lone\rcr", "ends with cr\r", "\r\r\r\n\n\r",
        std::string(8191, 'x') + "\r\n" + "tail", // CR LF across the 8192-byte boundary
        std::string(8191, 'x') + "\r\r\n",         // CR CR LF across it
        std::string(8191, 'y') + "\r",             // a CR as the last byte at the boundary
        std::string(16383, 'z') + "\r\ny",
    };
    std::string mixed;
    for (int i = 0; i < 30000; ++i) mixed += "ab\r\n\r\r\n\rc"[i % 10];
    inputs.push_back(mixed);
    // CR CR LF, CR CR CR LF and CR CR x at every offset around the block edge.
    for (const std::string run : {"\r\r\n", "\r\r\r\n", "\r\rx"})
        for (size_t at = 8186; at <= 8194; ++at) inputs.push_back(std::string(at, 'q') + run + "end");
    TempDir t;
    const std::vector<std::string> expected = pythonTextOracle(inputs);
    for (size_t k = 0; k < inputs.size(); ++k) {
        writeFile(t / "src", inputs[k]);
        xfr_v3_payload p = payloadFor("", XFR_OPT_TEXT);
        ASSERT_TRUE(CX_OK(xfr_copy_file_text_mode((t / "src").c_str(), p, (t / "dst").c_str())));
        EXPECT_EQ(readFile(t / "dst"), expected[k]) << "input " << k;
    }
    for (size_t at = 8180; at <= 8200; ++at) {
        writeFile(t / "src", std::string(at, 'q') + "\r\r\n" + "end");
        ASSERT_TRUE(CX_OK(xfr_copy_file_text_mode((t / "src").c_str(), payloadFor("", XFR_OPT_TEXT), (t / "dst").c_str())));
        EXPECT_EQ(readFile(t / "dst"), std::string(at, 'q') + "\nend") << "CR CR LF at " << at;
    }
    // The copy went into a file beside the target, renamed over it: a link there is replaced,
    // its destination untouched, and no temporary file stays.
    writeFile(t / "elsewhere", "keep\n");
    unlink((t / "dst").c_str());
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "dst").c_str()), 0);
    writeFile(t / "src", "linked\r\n");
    ASSERT_TRUE(CX_OK(xfr_copy_file_text_mode((t / "src").c_str(), payloadFor("", XFR_OPT_TEXT), (t / "dst").c_str())));
    EXPECT_EQ(readFile(t / "dst"), "linked\n");
    EXPECT_EQ(readFile(t / "elsewhere"), "keep\n");
    struct stat lst;
    ASSERT_EQ(lstat((t / "dst").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    EXPECT_NE(std::system(("ls " + t.path() + " | grep -q cxp").c_str()), 0) << "no temporary file left";
    writeFile(t / "dst", "old\n");
    writeFile(t / "src", "new\r\n");
    ASSERT_TRUE(CX_OK(xfr_copy_file_text_mode((t / "src").c_str(), payloadFor("", XFR_OPT_TEXT | XFR_OPT_APPEND),
                                              (t / "dst").c_str())));
    EXPECT_EQ(readFile(t / "dst"), "old\nnew\n");
}

// Runs of CRs wherever they fall against the 8192-byte blocks: every CR that another CR or an LF
// follows goes, so a run of N CRs alone leaves one, followed by an LF it leaves the LF alone,
// and between letters it leaves one CR.
TEST(XfrBuff, TextCopyOfCrRunsDoesNotDependOnTheBlocks)
{
    TempDir t;
    for (size_t n : {1u, 2u, 8191u, 8192u, 8193u, 8194u, 16383u, 16384u, 16385u, 24575u, 24576u, 24577u, 40960u})
        for (const auto &[head, tail, out] :
             {std::tuple<std::string, std::string, std::string>{"", "", "\r"}, {"", "\n", "\n"}, {"a", "b", "a\rb"},
              {"x", "\n", "x\n"}}) {
            writeFile(t / "src", head + std::string(n, '\r') + tail);
            ASSERT_TRUE(CX_OK(xfr_copy_file_text_mode((t / "src").c_str(), payloadFor("", XFR_OPT_TEXT), (t / "dst").c_str())));
            const std::string got = readFile(t / "dst");
            EXPECT_EQ(got, out) << n << " CRs after " << head.size() << " bytes, then " << tail.size() << " (" << got.size()
                                << " bytes out)";
        }
}

// ---- depot and temporary directories -------------------------------------------------------

TEST(XfrDepot, RootFromTheSettingAndTheProduct)
{
    setenv("XFRV3_DEPOTROOT", "/opt/depot", 1);
    PRODUCT_CODE = "AB";
    EXPECT_STREQ(xfr_get_depotdir_v3(), "/opt/depot/ab");
    char full[4096];
    ASSERT_EQ(xfr_get_full_path_v3("x/../y/z", full, sizeof full), 0u);
    EXPECT_STREQ(full, "/opt/depot/ab/y/z");
    ASSERT_EQ(xfr_get_full_path_v3("../../etc/passwd", full, sizeof full), 0u);
    EXPECT_STREQ(full, "/opt/depot/ab/etc/passwd");
    ASSERT_EQ(xfr_get_full_path_v3("/etc/f", full, sizeof full), 0u);
    EXPECT_STREQ(full, "/etc/f");
    // "/opt/depot/ab/" is 14 characters: 4081 more need exactly 4096 with the NUL... one too many.
    std::string rel(4096 - 14, 'r');
    EXPECT_EQ(xfr_get_full_path_v3(rel.c_str(), full, sizeof full), XFR_ERR_FILENAME_TOO_LONG);
    rel.pop_back();
    EXPECT_EQ(xfr_get_full_path_v3(rel.c_str(), full, sizeof full), 0u);
}

TEST(XfrDepot, RootFromTheInstallationHome)
{
    unsetenv("XFRV3_DEPOTROOT");
    setenv("BRENLOWHOME", "/opt/home", 1);
    PRODUCT_CODE = nullptr;
    EXPECT_STREQ(xfr_get_depotroot_v3(), "/opt/home/xfrv3depot");
    EXPECT_STREQ(xfr_get_depotdir_v3(), "/opt/home/xfrv3depot/");
}

TEST(XfrDepot, NoRootResolvesOnlyFullPaths)
{
    unsetenv("XFRV3_DEPOTROOT");
    unsetenv("BRENLOWHOME");
    PRODUCT_CODE = nullptr;
    char full[4096];
    EXPECT_EQ(xfr_get_full_path_v3("rel/f", full, sizeof full), XFR_ERR_DEPOT_NOT_FOUND);
    EXPECT_EQ(xfr_get_full_path_v3("/abs/f", full, sizeof full), 0u);
    // Formed on a later use once the setting is there.
    setenv("XFRV3_DEPOTROOT", "/d", 1);
    EXPECT_EQ(xfr_get_full_path_v3("rel/f", full, sizeof full), 0u);
    EXPECT_STREQ(full, "/d//rel/f");
    // And formed again when the setting or the product changes.
    setenv("XFRV3_DEPOTROOT", "/e", 1);
    EXPECT_EQ(xfr_get_full_path_v3("rel/f", full, sizeof full), 0u);
    EXPECT_STREQ(full, "/e//rel/f");
    PRODUCT_CODE = "CD";
    EXPECT_STREQ(xfr_get_depotdir_v3(), "/e/cd");
    unsetenv("XFRV3_DEPOTROOT");
    EXPECT_EQ(xfr_get_full_path_v3("rel/f", full, sizeof full), XFR_ERR_DEPOT_NOT_FOUND);
    PRODUCT_CODE = nullptr;
}

TEST(XfrDepot, TemporaryDirectories)
{
    TempDir t;
    unsetenv("XFR_TEMP_DIR");
    char dir[4096];
    ASSERT_EQ(xfr_set_temp_directory("/data/in/f.txt", nullptr, dir), 0u);
    EXPECT_STREQ(dir, "/data/in");
    ASSERT_EQ(xfr_set_temp_directory("f.txt", nullptr, dir), 0u);
    EXPECT_STREQ(dir, ".");
    EXPECT_EQ(xfr_set_temp_directory("/x/f", (t / "missing/sub").c_str(), dir), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    ASSERT_EQ(xfr_set_temp_directory("/x/f", (t / "newdir").c_str(), dir), 0u);
    EXPECT_EQ(std::string(dir), t / "newdir");
    setenv("XFR_TEMP_DIR", (t.path() + "/").c_str(), 1);
    ASSERT_EQ(xfr_set_temp_directory("/x/f", nullptr, dir), 0u);
    EXPECT_EQ(std::string(dir), t.path() + "/");
    setenv("XFR_TEMP_DIR", (t / "no/such").c_str(), 1);
    EXPECT_EQ(xfr_set_temp_directory("/x/f", nullptr, dir), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    // An override from the wire expands no secret.
    setenv("XFR_TEST_SECRET", "/tmp", 1);
    EXPECT_EQ(xfr_set_temp_directory("/x/f", "${XFR_TEST_SECRET}", dir), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
}

} // namespace
