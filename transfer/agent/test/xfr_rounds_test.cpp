// The agent's get and put rounds, the register of temporary files and the service.
#include "xfr_agent_helper.h"
#include "xfr_stubs_helper.h"
#include "yrptest.h"

#include <gtest/gtest.h>

#include "fresh_process.h"
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace xfrtest;

namespace {

// Drives fetches and pushes one round at a time and checks files, statuses, log lines and the
// register of temporary files after them. A fetch carries its progress in the file record,
// checksum, state and position, a push in its xfr_temp_name, and the caller hands these back in
// the next round. The fixture gives a test its own folder, but environment variables, the settings
// globals and the register belong to the whole process, so tests check that the register ends
// empty. The later tests cover the service's settings and registration, then run the same rounds
// through client stubs and a TLS server from several threads.
class Rounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        useOplog(t / "oplog");
        // The depot folder is named here but not created; a test that needs it makes it.
        setenv("XFRV3_DEPOTROOT", (t / "depot").c_str(), 1);
        // Decides where relative names end up: with this code they resolve below depot/xy, in
        // lower case, which the name tests rely on.
        PRODUCT_CODE = "XY";
        // A value inherited from the shell that started the tests must not influence where files
        // go.
        unsetenv("XFR_TEMP_DIR");
        mkdir((t / "files").c_str(), 0700);
    }
    std::string f(const std::string &name) const { return t / ("files/" + name); }
    std::vector<std::string> log() const { return oplogLines(t / "oplog"); }
    TempDir t;
};

xfr_temp_name firstRecord()
{
    // Everything but first_round starts as zero, so the record names no file yet. After a
    // successful first round it holds the temporary file's name, and later rounds pass the same
    // record back.
    xfr_temp_name temp{};
    temp.first_round = 1;
    return temp;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(Rounds, FetchesOfEverySizeArriveWhole)
{
    // Max index 23 means 24 chunks of 4096 bytes, or 98304 bytes a round. A file of exactly that
    // size is complete in one round because the end is known from its size; one byte more needs a
    // second. 1048577 bytes make 257 chunks: ten full rounds carry 240, the eleventh the other 17.
    struct Case {
        size_t size;
        int rounds;
    } cases[] = {{0, 1}, {4095, 1}, {4096, 1}, {4097, 1}, {8192, 1}, {10000, 1}, {98304, 1}, {98305, 2},
                 {1048577, 11}};
    for (const Case &c : cases) {
        std::string name = f("get" + std::to_string(c.size));
        writeFile(name, pattern(c.size, static_cast<unsigned>(c.size)));
        Fetch r = fetchAll(name, 23);
        EXPECT_EQ(r.status, 0u) << c.size;
        EXPECT_EQ(r.state, 2) << c.size;
        EXPECT_EQ(r.rounds, c.rounds) << c.size;
        EXPECT_TRUE(r.checksumsAgree) << c.size;
        EXPECT_TRUE(r.data == pattern(c.size, static_cast<unsigned>(c.size))) << c.size;
    }
}

TEST_F(Rounds, FetchEdgeCases)
{
    writeFile(f("empty"), "");
    xfr_file_rec file = fileRec(f("empty"));
    std::vector<xfr_chunk> buf(24);
    // The checksum starts at 77 to show that an empty file leaves it alone: continuing a checksum
    // over no bytes gives the same value. last and st start with values the routine has to
    // replace.
    uint32_t sum = 77, pos = 0;
    // A first round goes in with state 0. The state comes back as 1 while chunks remain, 2 once
    // the file is complete and 9 after a failure.
    uint8_t state = 0;
    int16_t last = 5;
    xfr_status st = 1;
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor("bob"));
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(state, 2);
    // An empty file still travels as one chunk with a count of 0, so the position moves to 1 and
    // last is 0, not -1.
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(buf[0].count, 0u);
    EXPECT_EQ(sum, 77u);
    EXPECT_TRUE(hasLine(log(), "Operation fetchfile started for bob on " + f("empty")));
    EXPECT_TRUE(hasLine(log(), "Operation fetchfile executed by bob on " + f("empty") + " completed with SUCCESS"));

    // 8192 bytes with max index 1: two full chunks, no end seen, still complete.
    writeFile(f("8192"), pattern(8192));
    file = fileRec(f("8192"));
    sum = 0, pos = 0, state = 0;
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 1, &st, buf.data(), payloadFor("bob"));
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(last, 1);

    // A missing file in the first round.
    file = fileRec(f("none"));
    sum = 0, pos = 0, state = 0;
    // The payload carries an empty user name here, which the log shows as UNKNOWN.
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor(""));
    EXPECT_EQ(st, XFR_ERR_CANNOT_READ_FILE);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(hasLine(log(), "Operation fetchfile executed by UNKNOWN on " + f("none") +
                                   " completed with error 0xF11E0004"));
}

TEST_F(Rounds, ShrinkingGrowingAndExaminingRounds)
{
    writeFile(f("s"), pattern(200000));
    xfr_file_rec file = fileRec(f("s"));
    std::vector<xfr_chunk> buf(24);
    uint32_t sum = 0, pos = 0;
    uint8_t state = 0;
    int16_t last = 0;
    xfr_status st = 0;
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor("u"));
    ASSERT_EQ(state, 1);
    size_t linesBefore = log().size();
    // A state-3 round reads nothing and writes no start message.
    uint8_t examine = 3;
    // The examining round works on copies of state and position, so the real fetch can go on from
    // where it stood. The count of 999 is a marker: it survives if the routine leaves the buffer
    // alone.
    uint32_t p3 = pos;
    buf[0].count = 999;
    do_get_chunks_v3(nullptr, &file, &sum, &examine, &p3, &last, 23, &st, buf.data(), payloadFor("u"));
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(examine, 1);
    EXPECT_EQ(p3, pos);
    EXPECT_EQ(buf[0].count, 999u);
    EXPECT_EQ(log().size(), linesBefore);
    // Growing goes on, to the recorded size.
    writeFile(f("s"), pattern(300000));
    // The second round takes chunks 24 to 47 and ends at byte 196608 of the recorded 200000, so
    // more is still to come and the state stays 1.
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor("u"));
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(state, 1);
    // Shrinking below the recorded whole chunks fails.
    writeFile(f("s"), pattern(10000));
    // The record asks for 48 whole chunks and a rest, while the file now holds two whole chunks,
    // so the third round cannot be served.
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor("u"));
    EXPECT_EQ(st, XFR_ERR_FILE_CHANGED);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(last, -1);
}

// A fetch sends the size its first round recorded: a source grown since then gives no more, one
// that shrank below it fails with 0xF11E0007 wherever it was cut (whole chunks or the last one).
TEST_F(Rounds, AFetchSendsTheSizeItsFirstRoundRecorded)
{
    // 20000 bytes are four whole chunks and 3616 bytes. Cut to 19000, the file keeps the whole
    // chunks but its last one has 2616 bytes; cut to 16384, the last one is gone; cut to 10000,
    // whole chunks are missing too. All three must fail. In the growing cases the extra bytes must
    // not be sent: 8193 still ends with a chunk of one byte.
    struct Case {
        size_t size, changedTo;
        xfr_status status;
    } cases[] = {{20000, 60000, 0},   {16384, 40000, 0}, {8193, 1 << 20, 0},           {20000, 19000, XFR_ERR_FILE_CHANGED},
                 {20000, 10000, XFR_ERR_FILE_CHANGED}, {20000, 16384, XFR_ERR_FILE_CHANGED}, {20000, 20000, 0}};
    for (const Case &c : cases) {
        const std::string name = f("changing");
        // Both versions of the file are prefixes of one text. Bytes below the shorter size
        // therefore never change, and a difference in the result can come from the size alone.
        const std::string grown = pattern(std::max(c.size, c.changedTo), 7);
        writeFile(name, grown.substr(0, c.size));
        xfr_file_rec file = fileRec(name);
        std::vector<xfr_chunk> buf(2);
        uint32_t sum = 0, pos = 0;
        uint8_t state = 0;
        int16_t last = -1;
        xfr_status st = 0;
        std::string got;
        // The bound keeps a fetch that never reports its end from hanging the test run.
        for (int round = 0; round < 1000; ++round) {
            last = -1;
            do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 1, &st, buf.data(), payloadFor("u"));
            if (st != 0) break;
            for (int16_t i = 0; i <= last; ++i) got.append(reinterpret_cast<const char *>(buf[i].data), buf[i].count);
            if (state == 2) break;
            // The change comes after the first round has recorded the size. That round carries at
            // most 8192 bytes and the smallest case has 8193, so there is always a later round to
            // meet the changed file.
            if (round == 0) writeFile(name, grown.substr(0, c.changedTo));
        }
        EXPECT_EQ(st, c.status) << c.size << " to " << c.changedTo;
        if (c.status == 0) {
            EXPECT_EQ(state, 2) << c.size << " to " << c.changedTo;
            EXPECT_TRUE(got == grown.substr(0, c.size)) << c.size << " to " << c.changedTo << ": " << got.size() << " bytes";
        } else {
            EXPECT_EQ(state, 9);
            EXPECT_EQ(last, -1);
        }
    }
    // A file that grew between the round's look at it and its read: cut at the recorded size.
    writeFile(f("g"), pattern(30000, 3));
    xfr_file_rec file = fileRec(f("g"));
    // The record says two whole chunks and 100 bytes, 8292 in all, while the file has 30000. The
    // plain read returns eight chunks, last index 7; holding it to the record cuts last to 2, the
    // position to 3 and the third chunk to 100 bytes, and sets the end mark.
    file.size = {2, 100};
    cx_os_file_t in{nullptr, nullptr};
    ASSERT_TRUE(CX_OK(cx_open_utf8_filename(f("g").c_str(), &in, CX_MODE_READ)));
    std::vector<xfr_chunk> buf(24);
    uint32_t pos = 0;
    int16_t last = -1;
    uint8_t eof = 0;
    ASSERT_EQ(xfr_read_xfer_buff(&in, &pos, buf.data(), &last, 23, &eof), 0u);
    EXPECT_EQ(last, 7);
    EXPECT_EQ(xfr_hold_to_recorded_size(&file, &in, buf.data(), &last, &pos, &eof, "g"), 0u);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(buf[2].count, 100u);
    cx_close_file(&in);
    // The kernel's files give a size of 0 and hold more: they arrive as read.
    Fetch proc = fetchAll("/proc/self/status", 23);
    EXPECT_EQ(proc.status, 0u);
    EXPECT_NE(proc.data.find("Umask:"), std::string::npos) << proc.data.size();
}

// A push onto a full disk (a 64 KiB tmpfs in a child's own mount namespace): binary, its
// temporary file beside the target fills the disk; text, the converted copy beside the target
// does, from a temporary file elsewhere.  Either way the push fails, the old target stays with
// its content and mode, and no temporary file is left on either side.
TEST_F(Rounds, APushOntoAFullDiskLeavesTheOldTarget)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const std::string mnt = t / "small", temps = t / "temps";
    mkdir(mnt.c_str(), 0700);
    mkdir(temps.c_str(), 0700);
    pid_t pid = fork();
    if (pid == 0) {
        // Mount changes are made private first, so the small tmpfs stays invisible outside the
        // child. Exit code 77 reports that the system refuses such mounts, which the parent turns
        // into a skipped test.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        int code = 0;
        for (uint32_t option : {0u, static_cast<unsigned>(XFR_OPT_TEXT)}) {
            code += 10;
            const std::string target = mnt + (option ? "/text" : "/bin");
            writeFile(target, "old\n");
            chmod(target.c_str(), 0750);
            // The first round alone brings 98304 bytes, more than the 65536 the disk holds, so the
            // binary push fails on its temporary file. The text push collects its data in the
            // other folder and fails later, when the converted copy goes beside the target; hence
            // the two different statuses.
            Push p = pushAll(target, pattern(200000, 5), 24, option | XFR_OPT_OVERWRITE, "alice", option ? temps : "");
            if (p.status != (option ? XFR_ERR_CANNOT_WRITE_FILE : XFR_ERR_CANNOT_WRITE_TEMP_FILE)) _exit(code + 1);
            struct stat st;
            if (readFile(target) != "old\n" || stat(target.c_str(), &st) != 0 || (st.st_mode & 07777) != 0750)
                _exit(code + 2);
            // Temporary files have names beginning with cxp. grep succeeding, a result of 0, means
            // one was left in either folder.
            if (std::system(("ls -A " + mnt + " " + temps + " | grep -q cxp").c_str()) == 0) _exit(code + 3);
        }
        // _exit ends the child here. Returning would let it carry on with the rest of the test
        // program as a second copy of the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1x binary, 2x text: x1 the status, x2 the old target, x3 a temporary file left";
}

TEST_F(Rounds, NamesAndTheirSubstitution)
{
    mkdir((t / "manifest").c_str(), 0700);
    mkdir((t / "manifest/logs").c_str(), 0700);
    writeFile(t / "manifest/logs/a.log", "manifest data");
    // The routines read this global directly, so the test sets it without going through the
    // environment and xfr_read_settings.
    snprintf(AGENT_MANIFEST_PATH, sizeof AGENT_MANIFEST_PATH, "%s", (t / "manifest").c_str());
    Fetch r = fetchAll("@QVX_MANIFEST_PATH@/logs/a.log", 23);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, "manifest data");
    // The bare placeholder goes through variable expansion: nothing to expand, a depot name.
    r = fetchAll("@QVX_MANIFEST_PATH@", 23);
    EXPECT_EQ(r.status, XFR_ERR_CANNOT_READ_FILE);
    // A relative name lives in the depot; ../ stops at its top.
    mkdir((t / "depot").c_str(), 0700);
    mkdir((t / "depot/xy").c_str(), 0700);
    writeFile(t / "depot/xy/d.txt", "depot file");
    r = fetchAll("../../../d.txt", 23);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, "depot file");
    // A secret of the environment is no path variable.
    setenv("XFR_TEST_SECRET", "hunter2", 1);
    r = fetchAll("/x/${XFR_TEST_SECRET}", 23);
    EXPECT_EQ(r.status, XFR_ERR_ENV_VAR_NOT_FOUND);
    // The refusal is logged, but the variable's value must not reach the log either.
    for (const std::string &l : log()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    // A name filling its whole field opens nothing.
    xfr_file_rec file{};
    // The field is filled to its last byte with no terminating zero, so its length has to be
    // bounded by the field; a plain strlen would run on into the data behind it. The leading slash
    // keeps depot lookup out of the case.
    std::memset(file.path, 'a', sizeof file.path);
    file.path[0] = '/';
    std::vector<xfr_chunk> buf(24);
    uint32_t sum = 0, pos = 0;
    uint8_t state = 0;
    int16_t last = 0;
    xfr_status st = 0;
    do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data(), payloadFor("u"));
    EXPECT_EQ(st, XFR_ERR_FILENAME_TOO_LONG);
}

TEST_F(Rounds, PushesOfEverySizeArriveWhole)
{
    // A push of 98304 bytes takes two rounds where the fetch took one. The sender marks the end
    // with a chunk shorter than 4096 bytes: 24 full chunks fill the first round, and an empty one
    // follows in the second. For 8192 bytes the empty chunk still fits in the same round.
    struct Case {
        size_t size;
        int rounds;
    } cases[] = {{0, 1}, {4095, 1}, {4096, 1}, {4097, 1}, {8192, 1}, {10000, 1}, {98304, 2}, {98305, 2},
                 {1048577, 11}};
    for (const Case &c : cases) {
        std::string name = f("put" + std::to_string(c.size));
        Push r = pushAll(name, pattern(c.size, 7), 24);
        EXPECT_EQ(r.status, 0u) << c.size;
        EXPECT_EQ(r.rounds, c.rounds) << c.size;
        EXPECT_TRUE(readFile(name) == pattern(c.size, 7)) << c.size;
        EXPECT_FALSE(exists(r.tempName)) << c.size;
    }
    // Each finished push must have given up its entry in the register, or entries would pile up
    // over the life of the agent.
    EXPECT_EQ(xfr_tempreg_count(), 0);
    EXPECT_TRUE(hasLine(log(), "Operation pushfile started for alice on " + f("put0")));
    EXPECT_TRUE(hasLine(log(), "Operation pushfile executed by alice on " + f("put0") + " completed with SUCCESS"));
}

TEST_F(Rounds, PushRefusals)
{
    writeFile(f("exists"), "keep me");
    Push r = pushAll(f("exists"), "new", 24);
    EXPECT_EQ(r.status, XFR_ERR_FILE_EXISTS);
    EXPECT_EQ(readFile(f("exists")), "keep me");
    r = pushAll(f("exists"), "new", 24, XFR_OPT_OVERWRITE);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(readFile(f("exists")), "new");
    mkdir(f("dir").c_str(), 0700);
    EXPECT_EQ(pushAll(f("dir"), "x", 24, XFR_OPT_OVERWRITE).status, XFR_ERR_TARGET_FILE_IS_DIRECTORY);
    EXPECT_EQ(pushAll(f("no/such/dir/f"), "x", 24).status, XFR_ERR_PARENT_DIR_NOT_FOUND);
    EXPECT_EQ(pushAll("/" + std::string(300, 'p'), "x", 24).status, XFR_ERR_FILENAME_TOO_LONG);
    EXPECT_EQ(pushAll(f("${XFR_TEST_SECRET}"), "x", 24).status, XFR_ERR_ENV_VAR_NOT_FOUND);
    // The parent of the requested temporary folder is missing as well, so the temporary file has
    // nowhere to go.
    EXPECT_EQ(pushAll(f("t"), "x", 24, 0, "alice", t / "nope/nope").status, XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    // None of the refused pushes left a target or a temporary file among the two entries the test
    // made itself.
    EXPECT_EQ(listDir(t / "files"), (std::vector<std::string>{"dir", "exists"}));
    EXPECT_TRUE(hasLine(log(), "completed with error 0xF11E0017"));
}

TEST_F(Rounds, APutsLastIndexStaysWithinTheChunksItCarried)
{
    // The stub hands the routine as many elements as the request carried (max index 1 here).
    std::vector<xfr_chunk> buf(2);
    xfr_file_rec file = fileRec(f("beyond"));
    xfr_temp_name temp = firstRecord();
    // 2 is the first index past the two elements, 100 lies far beyond them, and -2 is below -1,
    // the value for no chunks. The refusal has to come before the checksum is computed, because
    // that would already read outside the buffer.
    for (int16_t sent : {int16_t(2), int16_t(100), int16_t(-2)}) {
        int16_t last = sent;
        xfr_status st = 0;
        do_put_chunks_v3(nullptr, &file, 0, 2, &last, 1, &st, buf.data(), payloadFor("u"), &temp);
        EXPECT_EQ(st, XFR_ERR_NULL_PARAMS) << sent;
        EXPECT_EQ(last, -1);
        // The call above has replaced last with -1, which is no bad index, so the value is set
        // again for the version-1 routine.
        last = sent;
        qvx_epv3.xfr_put_chunks(nullptr, file, 0, 2, &last, 1, &st, buf.data());
        EXPECT_EQ(st, XFR_ERR_NULL_PARAMS) << sent;
    }
    EXPECT_TRUE(listDir(t / "files").empty());
}

TEST_F(Rounds, ATemporaryDirectoryOverrideHoldsThePush)
{
    Push r = pushAll(f("via"), pattern(50000), 4, 0, "alice", t / "tmpdir");
    EXPECT_EQ(r.status, 0u);
    // rfind with position 0 can match at the start alone, so this checks that the temporary file's
    // path begins with the override folder.
    EXPECT_EQ(r.tempName.rfind(t / "tmpdir/cxp", 0), 0u) << r.tempName;
    EXPECT_EQ(readFile(f("via")), pattern(50000));
    EXPECT_TRUE(listDir(t / "tmpdir").empty());
}

// One round of a push with the chunks of data and the state; the record as it comes back.
xfr_status putRound(const std::string &target, const std::string &data, uint8_t state, xfr_temp_name &temp,
                    const std::string &user = "alice", bool badSum = false, uint32_t option = 0)
{
    xfr_file_rec file = fileRec(target);
    std::vector<xfr_chunk> buf(24);
    int n = 0;
    // Empty data still gives one empty chunk, thanks to the test on n. 10000 bytes give 4096, 4096
    // and 1808; 8192 give two full chunks with no empty one behind them. data must not exceed
    // 98304 bytes, or n would run past the 24 elements. The chunk index stays 0, and the pushed
    // bytes are expected in order of arrival.
    for (size_t off = 0; off < data.size() || n == 0; off += XFR_CHUNK_SIZE) {
        size_t len = std::min<size_t>(XFR_CHUNK_SIZE, data.size() - off);
        buf[n].count = static_cast<uint32_t>(len);
        std::memcpy(buf[n].data, data.data() + off, len);
        ++n;
        if (len < XFR_CHUNK_SIZE) break;
    }
    int16_t last = static_cast<int16_t>(n - 1);
    uint32_t sum = 0;
    xfr_checksum_xfer_buff(buf.data(), last, &sum);
    // Flipping one bit guarantees a checksum that differs from the right one, whatever the data.
    if (badSum) sum ^= 1;
    xfr_status st = 0;
    do_put_chunks_v3(nullptr, &file, sum, state, &last, 23, &st, buf.data(), payloadFor(user, option), &temp);
    // A put round gives no chunks back: last is -1 after success and after failure alike.
    EXPECT_EQ(last, -1);
    return st;
}

TEST_F(Rounds, AWrongChecksumLeavesNoTemporaryFile)
{
    xfr_temp_name temp = firstRecord();
    EXPECT_EQ(putRound(f("c"), pattern(10000), 2, temp, "alice", true), XFR_ERR_CHECKSUM);
    EXPECT_TRUE(listDir(t / "files").empty());
    // In a later round too.
    temp = firstRecord();
    // State 1 announces more rounds, so the temporary file stays and its name is now in the
    // record. The wrong checksum in the next round must remove that file and its entry.
    ASSERT_EQ(putRound(f("c"), pattern(8192), 1, temp), 0u);
    std::string name = temp.name;
    ASSERT_TRUE(exists(name));
    EXPECT_EQ(putRound(f("c"), pattern(100), 2, temp, "alice", true), XFR_ERR_CHECKSUM);
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(f("c")));
    EXPECT_EQ(xfr_tempreg_count(), 0);
}

TEST_F(Rounds, ATargetThatAppearedMeanwhileIsKept)
{
    xfr_temp_name temp = firstRecord();
    ASSERT_EQ(putRound(f("late"), pattern(8192), 1, temp), 0u);
    std::string name = temp.name;
    // The name was free in the first round, so the check made then is not enough. Without the
    // overwrite option, the last round has to find the new file and keep it.
    writeFile(f("late"), "someone else's");
    EXPECT_EQ(putRound(f("late"), pattern(10), 2, temp), XFR_ERR_FILE_EXISTS);
    EXPECT_EQ(readFile(f("late")), "someone else's");
    EXPECT_FALSE(exists(name));
}

TEST_F(Rounds, LaterRoundsTouchOnlyTheirOwnTemporaryFile)
{
    writeFile(f("victim"), "precious");
    // Inode and size are compared at the end: a file replaced under the same name would show
    // another inode, an appended one another size.
    struct stat before;
    stat(f("victim").c_str(), &before);
    xfr_temp_name mine = firstRecord();
    ASSERT_EQ(putRound(f("target"), pattern(8192), 1, mine, "alice"), 0u);
    std::string myTemp = mine.name;

    // Builds a later-round record for a chosen name: first_round stays 0 and len counts the
    // terminating zero. The name must be shorter than the field.
    auto forged = [&](const std::string &name) {
        xfr_temp_name temp{};
        temp.len = static_cast<uint32_t>(name.size() + 1);
        std::memcpy(temp.name, name.data(), name.size());
        return temp;
    };
    // Another file named in the record: later round, wrong checksum, last round.
    for (int variant = 0; variant < 3; ++variant) {
        xfr_temp_name temp = forged(f("victim"));
        // Variant 1 matters because a wrong checksum normally deletes the temporary file. Here it
        // must not delete the file the record merely claims to own.
        xfr_status st = putRound(f("target"), "evil", variant == 2 ? 2 : 1, temp, "alice", variant == 1);
        EXPECT_EQ(st, XFR_ERR_CANNOT_WRITE_TEMP_FILE) << variant;
    }
    // This push's temporary file, but another requester or another target.
    xfr_temp_name temp = forged(myTemp);
    // Knowing the temporary file's name is not enough: the requester and the target must also be
    // those of the push that created it.
    EXPECT_EQ(putRound(f("target"), "evil", 2, temp, "mallory"), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    temp = forged(myTemp);
    EXPECT_EQ(putRound(f("other"), "evil", 2, temp, "alice", false, XFR_OPT_OVERWRITE), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    // The registered name replaced by a link to the victim.
    std::string moved = myTemp + ".real";
    // Name, requester and target are all right this time, so the refusal has to come from looking
    // at the file itself. Following the link would write into the victim.
    ASSERT_EQ(rename(myTemp.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(f("victim").c_str(), myTemp.c_str()), 0);
    temp = forged(myTemp);
    EXPECT_EQ(putRound(f("target"), "evil", 2, temp, "alice"), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    EXPECT_EQ(readFile(f("victim")), "precious");
    struct stat after;
    stat(f("victim").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(exists(f("target")));
    EXPECT_FALSE(exists(f("other")));
    // The real owner's push goes on once its file is back.
    unlink(myTemp.c_str());
    // The refused rounds must not have dropped the entry or added bytes: once the file is back,
    // the push ends with exactly 8192 bytes from its first round and 5 from its last.
    ASSERT_EQ(rename(moved.c_str(), myTemp.c_str()), 0);
    temp = forged(myTemp);
    EXPECT_EQ(putRound(f("target"), pattern(5), 2, temp, "alice"), 0u);
    EXPECT_EQ(readFile(f("target")), pattern(8192) + pattern(5));
}

TEST_F(Rounds, AnUnfinishedPushIsRemovedWhenIdle)
{
    xfr_temp_name temp = firstRecord();
    ASSERT_EQ(putRound(f("idle"), pattern(4096), 1, temp), 0u);
    std::string name = temp.name;
    // The sweep takes the current time as an argument, so the test can move the clock without
    // waiting. An entry idle for a minute stays; one idle for just over an hour goes, together
    // with its file.
    xfr_tempreg_sweep(time(nullptr) + 60);
    EXPECT_TRUE(exists(name));
    xfr_tempreg_sweep(time(nullptr) + 3601);
    EXPECT_FALSE(exists(name));
    EXPECT_EQ(xfr_tempreg_count(), 0);
    // The record still carries the old name, but the register no longer knows it, so the push
    // cannot be resumed and has to start again.
    EXPECT_EQ(putRound(f("idle"), pattern(10), 2, temp), XFR_ERR_CANNOT_WRITE_TEMP_FILE);
}

TEST_F(Rounds, TextPushesAndAFailedAppendKeepsTheOldContent)
{
    Push r = pushAll(f("text"), "a\r\nb\r\n", 24, XFR_OPT_TEXT);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(readFile(f("text")), "a\nb\n");
    r = pushAll(f("text"), "c\r\n", 24, XFR_OPT_TEXT | XFR_OPT_APPEND | XFR_OPT_OVERWRITE);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(readFile(f("text")), "a\nb\nc\n");
    // An appending copy that fails half-way (a file-size limit in a child process) gives the
    // target back its earlier content and leaves no temporary file.
    const std::string earlier(60000, 'e');
    // The 60000 bytes here and the uploaded 18000 each fit under the limit of 65536, but appending
    // 15000 converted bytes would reach 75000, so the copy stops part of the way. With SIGXFSZ
    // ignored, the write returns an error instead of killing the process, and the agent can
    // restore the old content.
    writeFile(f("limited"), earlier);
    // The limit applies to the whole process: the test program started again for this part
    // (a fork of this one could inherit a lock another thread held, and hang).
    IN_FRESH_PROCESS({
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big;
        for (int i = 0; i < 3000; ++i) big += "line\r\n"; // 18000 bytes, 15000 once copied
        Push p = pushAll(f("limited"), big, 24, XFR_OPT_TEXT | XFR_OPT_APPEND | XFR_OPT_OVERWRITE);
        EXPECT_EQ(p.status, XFR_ERR_CANNOT_WRITE_FILE);
        EXPECT_EQ(readFile(f("limited")), earlier);
        EXPECT_EQ(listDir(t / "files"), (std::vector<std::string>{"limited", "text"}));
    });
}

TEST_F(Rounds, VersionOneRounds)
{
    writeFile(f("v1"), pattern(10000));
    xfr_file_rec file = fileRec(f("v1"));
    std::vector<xfr_chunk> buf(24);
    uint32_t sum = 0, pos = 0;
    uint8_t state = 0;
    int16_t last = 0;
    xfr_status st = 0;
    qvx_epv3.xfr_get_chunks(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data());
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(buf[2].count, 1808u);
    // The expected checksum runs over the two full chunks, continued from one to the next; the
    // 1808 bytes of the last chunk are not in it.
    uint32_t z = crc32(0, buf[0].data, 4096);
    EXPECT_EQ(sum, crc32(z, buf[1].data, 4096));
    // Rounds of two chunks go on where the one before ended.
    file = fileRec(f("v1"));
    state = 0, pos = 0, sum = 0;
    std::string got;
    for (int round = 0; round < 3 && state != 2; ++round) {
        last = -1;
        qvx_epv3.xfr_get_chunks(nullptr, &file, &sum, &state, &pos, &last, 1, &st, buf.data());
        ASSERT_EQ(st, 0u) << round;
        for (int16_t i = 0; i <= last; ++i) {
            // With two chunks a round, round 0 carries indexes 0 and 1 and round 1 carries index
            // 2.
            EXPECT_EQ(buf[i].index, 2u * round + i) << round;
            got.append(reinterpret_cast<const char *>(buf[i].data), buf[i].count);
        }
        // Later rounds go in with state 1, whatever value other than 2 the routine left, since 0
        // would mean a first round again.
        state = state == 2 ? 2 : 1;
    }
    EXPECT_EQ(got, readFile(f("v1")));
    EXPECT_EQ(pos, 3u);
    file = fileRec(f("none"));
    state = 0, pos = 0;
    qvx_epv3.xfr_get_chunks(nullptr, &file, &sum, &state, &pos, &last, 23, &st, buf.data());
    EXPECT_EQ(st, XFR_ERR_CANNOT_READ_FILE);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(last, -1);
    // Two put rounds append; a wrong checksum writes nothing but creates the target.
    for (int i = 0; i < 2; ++i) {
        buf[0].count = 3;
        std::memcpy(buf[0].data, i ? "def" : "abc", 3);
        last = 0;
        // Version 1 has no temporary record, so the rounds are tied together by the target's name
        // alone. Both one-chunk rounds are sent with a checksum of 0 and are accepted.
        qvx_epv3.xfr_put_chunks(nullptr, fileRec(f("v1put")), 0, 1, &last, 23, &st, buf.data());
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(last, -1);
    }
    EXPECT_EQ(readFile(f("v1put")), "abcdef");
    // Two chunks with a nonzero checksum make this round one that is refused.
    last = 1;
    qvx_epv3.xfr_put_chunks(nullptr, fileRec(f("v1bad")), 12345, 1, &last, 23, &st, buf.data());
    EXPECT_EQ(st, XFR_ERR_CHECKSUM);
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(exists(f("v1bad")));
    EXPECT_EQ(readFile(f("v1bad")), "");
}

TEST_F(Rounds, ManyTransfersAtOnce)
{
    // The threads count failures here instead of asserting, and the counter is atomic because they
    // may fail at the same moment.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::string data = pattern(60000 + i * 1000, i);
            std::string name = f("c" + std::to_string(i));
            // Three chunks a round make a push of five or six rounds, so the eight pushes have
            // entries in the register side by side.
            if (pushAll(name, data, 3, 0, "user" + std::to_string(i)).status != 0) ++failures;
            Fetch r = fetchAll(name, 2, "user" + std::to_string(i));
            if (r.status != 0 || r.data != data) ++failures;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(xfr_tempreg_count(), 0);
}

// ---- the service -------------------------------------------------------------------------

TEST(XfrService, Settings)
{
    // Leading digits count and the rest is dropped, so 12abc gives 12. An unset value, 0 or text
    // without a number gives the default, while a negative number is kept as it is.
    struct Case {
        const char *value;
        int32_t blast;
    } cases[] = {{nullptr, 8}, {"0", 8}, {"abc", 8}, {"12abc", 12}, {"-3", -3}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("XFR_LARGE_FILE_BLAST_SIZE", c.value, 1), setenv("XFR_LARGE_FILE_CHUNK_THRESHOLD", c.value, 1);
        else
            unsetenv("XFR_LARGE_FILE_BLAST_SIZE"), unsetenv("XFR_LARGE_FILE_CHUNK_THRESHOLD");
        xfr_read_settings();
        EXPECT_EQ(LARGE_FILE_BLAST_SIZE, c.blast) << (c.value ? c.value : "unset");
        // The two settings have different defaults, 8 and 100. An expected 8 serves as the sign of
        // a default case, so a case that sets 8 itself would break this check.
        EXPECT_EQ(LARGE_FILE_CHUNK_THRESHOLD, c.blast == 8 ? 100 : c.blast) << (c.value ? c.value : "unset");
    }
    setenv("QVX_MANIFEST_PATH", std::string(5000, 'm').c_str(), 1);
    xfr_read_settings();
    // The 5000 characters are cut to 4095, leaving room for the terminating zero.
    EXPECT_EQ(strlen(AGENT_MANIFEST_PATH), 4095u);
    unsetenv("QVX_MANIFEST_PATH");
    // Reading the settings again without the variable must empty the path, not leave the earlier
    // one in force.
    xfr_read_settings();
    EXPECT_STREQ(AGENT_MANIFEST_PATH, "");
}

TEST(XfrService, StartReturnsZeroEvenWhenTheRuntimeRefuses)
{
    EXPECT_EQ(xfr_agent_initV3(), 0u);
    EXPECT_EQ(xfr_agent_initV3(), 0u); // registered already: refused, still 0
    EXPECT_EQ(xfr_agent_stopV3(), 0u);
    EXPECT_EQ(xfr_agent_stopV3(), 0u); // nothing registered: still 0
}

TEST(XfrService, UnsupportedOperations)
{
    // A recognisable start value shows that an unsupported operation sets the status and leaves
    // its result alone.
    uint32_t result = 0xAAAA;
    xfr_status st = 0;
    qvx_epv3.xfr_agent_query(nullptr, xfr_query_text{}, xfr_file_rec{}, &result, &st);
    EXPECT_EQ(st, XFR_ERR_NULL_PARAMS);
    EXPECT_EQ(result, 0xAAAAu);
    std::vector<xfr_node_name> nodes(3);
    // The name sits inside the range last covers, so it is part of the request; it has to come
    // back as it was sent.
    std::memcpy(nodes[1].name, "sent", 5);
    int16_t last = 1;
    // The status is cleared before the next call, or the value left by the previous one would
    // satisfy the check.
    st = 0;
    qvx_epv3.xfr_list_nodes(nullptr, xfr_product_code{}, &last, 2, &st, nodes.data());
    EXPECT_EQ(st, XFR_ERR_NULL_PARAMS);
    EXPECT_EQ(last, 1);
    EXPECT_STREQ(nodes[1].name, "sent");
    std::vector<xfr_node_entry> entries(2);
    std::memcpy(entries[0].node, "n0", 3);
    last = 0;
    st = 0;
    qvx_epv3.xfr_find_nodes(nullptr, xfr_product_code{}, 1, &last, 1, &st, entries.data());
    EXPECT_EQ(st, XFR_ERR_NULL_PARAMS);
    EXPECT_EQ(last, 0);
    EXPECT_STREQ(entries[0].node, "n0");
    int32_t res = 5;
    char reply[128] = "r";
    st = 0;
    qvx_epv3.xfr_set_trace(nullptr, &st, &res, 0, "", "", "", "", "", "", "", reply);
    EXPECT_EQ(st, XFR_ERR_NULL_PARAMS);
    st = 0;
    qvx_epv3.xfr_list_trace(nullptr, &st, &res, 0, "", "", "", reply, "", "");
    EXPECT_EQ(st, XFR_ERR_NULL_PARAMS);
}



// ---- the rounds through the runtime's server, several transfers at once ----------------------

namespace over_the_runtime {

// One fetch or push round through the client stubs; a raised fault becomes the status.
struct Client {
    yrp_handle_t h;
    // Keeps the fault of the latest call. It is written without a lock, so one Client must not be
    // used by two threads at once.
    uint32_t fault = 0;

    xfr_status get(xfr_file_rec &file, uint32_t &sum, uint8_t &state, uint32_t &pos, int16_t &last,
                   std::vector<xfr_chunk> &buf, const xfr_v3_payload &p)
    {
        xfr_status st = 0;
        auto f = [&] {
            // The largest index allowed follows from the buffer, so the reply cannot hold more
            // chunks than buf has elements.
            xfr_transfer_v3_client_epv.xfr_get_chunks_v3_csr(h, &file, &sum, &state, &pos, &last,
                                                             static_cast<int16_t>(buf.size() - 1), &st, buf.data(), p);
        };
        fault = trapped(f);
        // A call that raised a fault may leave st at 0, which would pass for success, so the fault
        // comes first.
        return fault ? fault : st;
    }
    xfr_status put(xfr_file_rec &file, uint32_t sum, uint8_t state, int16_t &last, std::vector<xfr_chunk> &buf,
                   const xfr_v3_payload &p, xfr_temp_name &temp)
    {
        xfr_status st = 0;
        auto f = [&] {
            // last is also passed as the max index, so the request carries exactly the last + 1
            // chunks that were filled.
            xfr_transfer_v3_client_epv.xfr_put_chunks_v3_csr(h, &file, sum, state, &last, last, &st, buf.data(), p,
                                                             &temp);
        };
        fault = trapped(f);
        return fault ? fault : st;
    }
};

// Pushes data to name in rounds of 4 chunks, then fetches it back in rounds of 3.
bool pushAndFetch(Client &c, const std::string &name, const std::string &data, const std::string &user)
{
    xfr_v3_payload p = payloadFor(user);
    xfr_file_rec file = fileRec(name);
    xfr_temp_name temp{};
    temp.first_round = 1;
    std::vector<xfr_chunk> buf(4);
    size_t off = 0;
    bool eof = false;
    while (!eof) {
        int n = 0;
        // A chunk shorter than 4096 bytes ends the data, and data that is a multiple of 4096 gets
        // an empty one for this. 30000 bytes make seven full chunks and one of 1328: two rounds of
        // four, the second sent with state 2.
        for (; n < 4 && !eof; ++n) {
            size_t len = std::min<size_t>(XFR_CHUNK_SIZE, data.size() - off);
            buf[n].index = static_cast<uint32_t>(off / XFR_CHUNK_SIZE);
            buf[n].count = static_cast<uint32_t>(len);
            std::memcpy(buf[n].data, data.data() + off, len);
            off += len;
            eof = len < XFR_CHUNK_SIZE;
        }
        int16_t last = static_cast<int16_t>(n - 1);
        // A push round's checksum covers that round's chunks alone, so it starts from 0 again; the
        // fetch below keeps one sum across its rounds.
        uint32_t sum = 0;
        xfr_checksum_xfer_buff(buf.data(), last, &sum);
        if (c.put(file, sum, eof ? 2 : 1, last, buf, p, temp) != 0) return false;
    }
    file = fileRec(name);
    std::vector<xfr_chunk> in(3);
    uint32_t sum = 0, pos = 0;
    uint8_t state = 0;
    std::string got;
    // Eight chunks come back in three rounds of up to three. The bound stops a fetch that never
    // reaches state 2.
    for (int round = 0; round < 1000 && state != 2; ++round) {
        int16_t last = 0;
        if (c.get(file, sum, state, pos, last, in, p) != 0) return false;
        for (int i = 0; i <= last; ++i) got.append(reinterpret_cast<const char *>(in[i].data), in[i].count);
    }
    return got == data;
}

TEST(XfrOverTheRuntime, ManyTransfersAtOnce)
{
    using namespace yrptest;
    ASSERT_TRUE(pki().ca.ok());
    TempDir t;
    useOplog(t / "oplog");
    useCertificate(pki().server, pki().ca.caFile());
    // The server lets in peers listed by name, so this must be set before the first call arrives.
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    // The result is 0 even when registration is refused, so the proof that it worked comes from
    // the transfers below.
    ASSERT_EQ(xfr_agent_initV3(), 0u);
    char bound[80];
    uint32_t st = 0;
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    constexpr int kClients = 6;
    std::vector<Client> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(Client{bindTo(bound)});
    // A client whose certificate is not listed reaches no routine.
    Client stranger{bindTo(bound, &pki().stranger)};
    xfr_temp_name temp{};
    std::vector<xfr_chunk> one(1);
    int16_t last = 0;
    xfr_file_rec file = fileRec(t / "never");
    // The refusal is raised by the runtime as a fault, which put returns as its status. It must
    // come before any routine of the agent has touched a file.
    EXPECT_EQ(stranger.put(file, 0, 2, last, one, payloadFor("x"), temp), YRP_S_NOT_TRUSTED);
    EXPECT_FALSE(exists(t / "never"));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 2; ++k) {
                std::string name = t / ("r" + std::to_string(i) + "_" + std::to_string(k));
                // Each thread has its own Client, and the vector is complete before the first
                // thread starts, so no element moves while in use. Lengths and patterns differ
                // between transfers, so data mixed up between two of them would be noticed.
                if (!pushAndFetch(clients[i], name, pattern(30000 + 4096 * i + k, i + 1), "u" + std::to_string(i)))
                    ++failures;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(xfr_tempreg_count(), 0);
    // The bindings go first, then the server, then the registration, so no call can be under way
    // when the agent's routines are taken out.
    for (Client &c : clients) unbind(c.h);
    unbind(stranger.h);
    YRP_ServerStop();
    EXPECT_EQ(xfr_agent_stopV3(), 0u);
}

} // namespace over_the_runtime

} // namespace
