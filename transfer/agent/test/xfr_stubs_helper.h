// The transfer stubs' tests: a manager vector that records what its routines received and
// answers with values derived from them, and calls made under an exception frame.
#pragma once

#include "pfm1.h"
#include "xfr_transfer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace xfrtest {

// What the last routine saw.  Routines answer: checksum + 1, state ^ 0xFF, pos + 10, last
// index = `answer_last`, status 0xF11E0000 + op, chunks filled up to answer_last (index i,
// count 100 + i, data i), path with "/resolved" appended, temp name "tmp.NNN".
struct Record {
    int op = -1;
    int calls = 0;
    xfr_file_rec file{};
    uint32_t checksum = 0;
    uint8_t state = 0;
    uint32_t pos = 0;
    int16_t last = 0, max = 0;
    std::vector<xfr_chunk> chunks; // the elements the request carried
    bool restZero = true;          // a get's elements behind those were zero
    xfr_v3_payload payload{};
    xfr_temp_name temp{};
    std::string query, product;
    uint8_t selector = 0;
    uint32_t option = 0;
    std::string userID, originSys, varName, newValue, descText, msn, thruNode;
    bool textsTerminated = true; // a zero byte followed every fixed text
};

extern const xfr_transfer_v3_mgr_epv_t g_recordingMgr;

// Forgets the last record; the routines will answer with last index answerLast.
void resetRecord(int16_t answerLast = -1);
Record snapshot();
int recordedCalls();

// Runs fn(arg) under an exception frame: 0, or the status raised.
uint32_t trap(void (*fn)(void *), void *arg);

template <typename F> uint32_t trapped(F &f)
{
    return trap([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

inline void setText(char *field, size_t width, const std::string &v)
{
    std::memset(field, 0, width);
    std::memcpy(field, v.data(), v.size() < width ? v.size() : width);
}

} // namespace xfrtest
