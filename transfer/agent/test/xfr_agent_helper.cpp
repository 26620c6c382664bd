/*
 * Gives the agent's tests whole-file transfers, test data and file access, and keeps each test's
 * environment changes to itself. A fetch or push builds its file record and payload here, then
 * repeats the agent's call in this process with a null handle, carrying the in/out arguments from
 * one round to the next until the state reaches 2 or a status is nonzero. The listener that
 * restores the environment registers itself during static initialization, so tests can call setenv
 * without undoing it.
 */
#include "xfr_agent_helper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace xfrtest {

namespace {

// The tests set the settings they need as environment variables: whatever a test (or a
// suite's set-up) set is put back when it ends, so that no test meets another's settings
// whatever the order they run in.
class EnvironmentKeeper : public ::testing::EmptyTestEventListener {
    using Env = std::map<std::string, std::string>;
    // Splits at the first '=', so a value may itself contain that character; entries without one
    // are skipped.
    static Env now()
    {
        Env e;
        for (char **p = environ; *p != nullptr; ++p) {
            const char *eq = std::strchr(*p, '=');
            if (eq != nullptr) e.emplace(std::string(*p, static_cast<size_t>(eq - *p)), eq + 1);
        }
        return e;
    }
    // Removes names added since the snapshot, then rewrites the saved ones, which also brings back
    // variables that were unset. The first loop walks a copy from now(), so unsetenv cannot
    // disturb the iteration.
    static void restore(const Env &saved)
    {
        for (const auto &[name, value] : now())
            if (saved.find(name) == saved.end()) unsetenv(name.c_str());
        for (const auto &[name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
    void OnTestSuiteStart(const ::testing::TestSuite &) override { suite_ = now(); }
    void OnTestSuiteEnd(const ::testing::TestSuite &) override { restore(suite_); }
    void OnTestStart(const ::testing::TestInfo &) override { test_ = now(); }
    void OnTestEnd(const ::testing::TestInfo &) override { restore(test_); }
    // Two levels are needed: suite_ is taken before the suite's set-up, test_ after it, so a
    // test's end brings back the suite's settings and only the suite's end drops them.
    Env suite_, test_;
};

// The initializer runs before main, ahead of any test event; googletest takes ownership of the
// appended listener and deletes it.
const bool g_keeperAdded = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKeeper);
    return true;
}();

} // namespace

TempDir::TempDir() : dir_("xfrtest.") {}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat quickly. For one
        // seed, a shorter pattern is a prefix of a longer one.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

void useOplog(const std::string &file) { setenv("AGF_OPLOG_FILE", file.c_str(), 1); }

std::vector<std::string> oplogLines(const std::string &file)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

xfr_v3_payload payloadFor(const std::string &user, uint32_t option)
{
    xfr_v3_payload p{};
    p.credential_len = static_cast<uint32_t>(user.size());
    std::memcpy(p.credential, user.data(), std::min(user.size(), sizeof p.credential));
    p.option = option;
    return p;
}

xfr_file_rec fileRec(const std::string &path)
{
    xfr_file_rec f{};
    std::memcpy(f.path, path.data(), std::min(path.size(), sizeof f.path));
    return f;
}

Fetch fetchAll(const std::string &name, int16_t maxIndex, const std::string &user)
{
    Fetch r;
    xfr_file_rec file = fileRec(name);
    std::vector<xfr_chunk> buf(maxIndex + 1);
    uint32_t sum = 0;
    uint8_t state = 0;
    uint32_t pos = 0;
    // The cap ends the loop even if the agent never reports state 2.
    while (r.rounds < 10000) {
        int16_t last = 0;
        xfr_status st = 0;
        uint32_t before = sum;
        do_get_chunks_v3(nullptr, &file, &sum, &state, &pos, &last, maxIndex, &st, buf.data(), payloadFor(user));
        ++r.rounds;
        r.status = st;
        r.state = state;
        r.pos = pos;
        if (st != 0) break;
        uint32_t expect = before;
        // The running sum goes on from the previous round but skips this round's last chunk, whose
        // bytes are still appended below. With last = 3, chunks 0 to 2 are summed and 0 to 3 kept.
        for (int i = 0; i < last; ++i) expect = crc32(expect, buf[i].data, buf[i].count);
        if (expect != sum) r.checksumsAgree = false;
        for (int i = 0; i <= last; ++i) r.data.append(reinterpret_cast<const char *>(buf[i].data), buf[i].count);
        if (state == 2) break;
    }
    return r;
}

Push pushAll(const std::string &target, const std::string &data, int chunksPerRound, uint32_t option,
             const std::string &user, const std::string &tempOverride)
{
    Push r;
    xfr_file_rec file = fileRec(target);
    xfr_temp_name temp{};
    temp.first_round = 1;
    temp.len = static_cast<uint32_t>(tempOverride.size());
    std::memcpy(temp.name, tempOverride.data(), tempOverride.size());
    size_t off = 0;
    std::vector<xfr_chunk> buf(chunksPerRound);
    bool eof = false;
    do {
        int n = 0;
        // As a client reads its file: a chunk shorter than 4096 bytes is the end.
        while (n < chunksPerRound && !eof) {
            size_t len = std::min<size_t>(XFR_CHUNK_SIZE, data.size() - off);
            buf[n].index = static_cast<uint32_t>(off / XFR_CHUNK_SIZE);
            buf[n].count = static_cast<uint32_t>(len);
            std::memcpy(buf[n].data, data.data() + off, len);
            off += len;
            ++n;
            // Data that is an exact multiple of the chunk size needs an extra empty chunk: 8192
            // bytes give two full chunks, then index 2 with count 0. Empty data gives one empty
            // chunk.
            if (len < XFR_CHUNK_SIZE) eof = true;
        }
        int16_t last = static_cast<int16_t>(n - 1);
        // Unlike in a fetch, the sum restarts at zero for each round; it too leaves out the last
        // chunk.
        uint32_t sum = 0;
        for (int i = 0; i < last; ++i) sum = crc32(sum, buf[i].data, buf[i].count);
        uint8_t state = eof ? 2 : 1;
        xfr_status st = 0;
        do_put_chunks_v3(nullptr, &file, sum, state, &last, static_cast<int16_t>(chunksPerRound - 1), &st, buf.data(),
                         payloadFor(user, option), &temp);
        ++r.rounds;
        r.status = st;
        // strnlen bounds the read in case the name fills its array without a terminator.
        r.tempName.assign(temp.name, strnlen(temp.name, sizeof temp.name));
        if (st != 0 || state == 2) break;
    } while (true);
    return r;
}

} // namespace xfrtest
