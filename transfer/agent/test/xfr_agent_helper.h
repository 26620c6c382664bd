// The agent side's tests: a private folder per test, files made and read whole, the
// operations log's lines.
#pragma once

#include "scratch_dir.h"
#include "xfr_agent.h"

#include <string>
#include <vector>

namespace xfrtest {

// A fresh folder under the test temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }

private:
    testsupport::ScratchDir dir_;
};

void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
bool exists(const std::string &path);
std::vector<std::string> listDir(const std::string &dir);
// Bytes 0..n-1 of a fixed pseudo-random sequence.
std::string pattern(size_t n, unsigned seed = 1);

// Points the operations log at a file of the folder; its lines as they are now.
void useOplog(const std::string &file);
std::vector<std::string> oplogLines(const std::string &file);

xfr_v3_payload payloadFor(const std::string &user, uint32_t option = 0);
xfr_file_rec fileRec(const std::string &path);

// A whole fetch through do_get_chunks_v3 with buffers of maxIndex + 1 chunks; the bytes, the
// rounds and the final status.
struct Fetch {
    std::string data;
    int rounds = 0;
    uint32_t status = 0;
    uint8_t state = 0;
    uint32_t pos = 0;
    bool checksumsAgree = true; // every round's sum equals zlib's over chunks 0..last-1
};
Fetch fetchAll(const std::string &name, int16_t maxIndex, const std::string &user = "alice");

// A whole push through do_put_chunks_v3 in rounds of at most chunksPerRound chunks.
struct Push {
    uint32_t status = 0;
    int rounds = 0;
    std::string tempName;
};
Push pushAll(const std::string &target, const std::string &data, int chunksPerRound, uint32_t option = 0,
             const std::string &user = "alice", const std::string &tempOverride = "");

} // namespace xfrtest
