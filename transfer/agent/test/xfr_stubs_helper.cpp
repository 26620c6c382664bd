/*
 * Stands in for the server's manager in the stub tests. Each routine in the vector at the end
 * takes g_recordMutex, copies the incoming arguments into g_record, and then overwrites the in/out
 * parameters with its answer. That order matters because request and reply share the same storage.
 * A test calls resetRecord first, makes its client call, and then looks at snapshot or
 * recordedCalls. The unnamed-namespace helpers touch the shared state without locking, so the
 * routine calling them must already hold the mutex.
 */
#include "xfr_stubs_helper.h"

#include <cstdio>
#include <mutex>

namespace xfrtest {

Record g_record;
// An index, not a count: -1 answers with no chunks, 0 with one.
int16_t g_answerLast = -1;
// The routines run on the server's threads; the tests read what they recorded after the reply.
std::mutex g_recordMutex;

// Replacing the whole Record also sets the call count back to 0 and both check flags back to true;
// the routines themselves only ever clear those flags.
void resetRecord(int16_t answerLast)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record = Record{};
    g_answerLast = answerLast;
}

int recordedCalls()
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return g_record.calls;
}

// Returns a copy made under the lock, so a later call cannot change the vector and strings a test
// is looking at.
Record snapshot()
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return g_record;
}

uint32_t trap(void (*fn)(void *), void *arg)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    // A raise comes back through the setup with its status as an int; the cast restores the bits
    // of a status that is negative as an int. The frame is dropped only on the path where fn
    // returned.
    if (st != PFM1_SET) return static_cast<uint32_t>(st);
    fn(arg);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

namespace {

// Needs width + 1 readable bytes, since the byte behind the field is checked too. A field filled
// to its width has no terminator of its own, hence strnlen.
std::string text(const char *p, size_t width)
{
    if (p[width] != '\0') g_record.textsTerminated = false;
    return std::string(p, strnlen(p, width));
}

void appendResolved(xfr_file_rec *file)
{
    // The path is copied out first because snprintf may not read from the buffer it writes.
    std::string path(file->path, strnlen(file->path, 4000));
    std::snprintf(file->path, sizeof file->path, "%s/resolved", path.c_str());
}

// Both bounds are inclusive. With g_answerLast 2 and max 5, elements 0 to 2 get counts 100, 101
// and 102, and 3 to 5 stay untouched.
void fillChunks(xfr_chunk *chunks, int16_t max)
{
    for (int i = 0; i <= g_answerLast && i <= max; ++i) {
        chunks[i].index = static_cast<uint32_t>(i);
        chunks[i].count = static_cast<uint32_t>(100 + i);
        std::memset(chunks[i].data, i & 0xFF, sizeof chunks[i].data);
    }
}

// Appends, so chunks of several calls pile up until resetRecord, while the scalar fields show the
// latest call.
void recordChunks(const xfr_chunk *chunks, int16_t last)
{
    for (int i = 0; i <= last; ++i) g_record.chunks.push_back(chunks[i]);
}

// With last 0 and max 3, elements 1 to 3 are compared. This must run before fillChunks writes into
// the same array.
void recordRestZero(const xfr_chunk *chunks, int16_t last, int16_t max)
{
    static const xfr_chunk zero{};
    for (int i = last + 1; i <= max; ++i)
        if (std::memcmp(&chunks[i], &zero, sizeof zero) != 0) g_record.restZero = false;
}

void get(int op, xfr_file_rec *file, uint32_t *checksum, uint8_t *state, uint32_t *pos, int16_t *last, int16_t max,
         xfr_status *status, xfr_chunk *chunks)
{
    g_record.op = op;
    g_record.calls++;
    g_record.file = *file;
    if (file->gap[0] != 0) g_record.textsTerminated = false;
    g_record.checksum = *checksum;
    g_record.state = *state;
    g_record.pos = *pos;
    g_record.last = *last;
    g_record.max = max;
    recordChunks(chunks, *last);
    recordRestZero(chunks, *last, max);
    // The request is fully recorded by here; from now on its fields are overwritten. Each is
    // changed from the value received, so a reply field that was not carried back shows up as the
    // old value.
    appendResolved(file);
    file->size.chunks += 1;
    file->mtime.high += 2;
    file->reserved ^= 0xFF;
    *checksum += 1;
    *state ^= 0xFF;
    *pos += 10;
    fillChunks(chunks, max);
    *last = g_answerLast;
    *status = 0xF11E0000u + static_cast<uint32_t>(op);
}

void mgrGet(yrp_handle_t, xfr_file_rec *file, uint32_t *checksum, uint8_t *state, uint32_t *pos, int16_t *last,
            int16_t max, xfr_status *status, xfr_chunk *chunks)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    get(0, file, checksum, state, pos, last, max, status, chunks);
}

void mgrGetV3(yrp_handle_t, xfr_file_rec *file, uint32_t *checksum, uint8_t *state, uint32_t *pos, int16_t *last,
              int16_t max, xfr_status *status, xfr_chunk *chunks, xfr_v3_payload payload)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record.payload = payload;
    get(4, file, checksum, state, pos, last, max, status, chunks);
}

// Leaves pos and restZero alone, so without a reset they still show an earlier get.
void put(int op, xfr_file_rec *file, uint32_t checksum, uint8_t state, int16_t *last, int16_t max,
         xfr_status *status, xfr_chunk *chunks)
{
    g_record.op = op;
    g_record.calls++;
    g_record.file = *file;
    g_record.checksum = checksum;
    g_record.state = state;
    g_record.last = *last;
    g_record.max = max;
    recordChunks(chunks, *last);
    appendResolved(file);
    fillChunks(chunks, max);
    *last = g_answerLast;
    *status = 0xF11E0000u + static_cast<uint32_t>(op);
}

// The file arrives by value, so the "/resolved" that put appends stays in this copy; mgrPutV3
// passes its caller's record instead.
void mgrPut(yrp_handle_t, xfr_file_rec file, uint32_t checksum, uint8_t state, int16_t *last, int16_t max,
            xfr_status *status, xfr_chunk *chunks)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    put(1, &file, checksum, state, last, max, status, chunks);
}

void mgrPutV3(yrp_handle_t, xfr_file_rec *file, uint32_t checksum, uint8_t state, int16_t *last, int16_t max,
              xfr_status *status, xfr_chunk *chunks, xfr_v3_payload payload, xfr_temp_name *temp)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record.payload = payload;
    // Saved before the name is replaced below.
    g_record.temp = *temp;
    put(5, file, checksum, state, last, max, status, chunks);
    temp->first_round = 0;
    std::memset(temp->name, 0, sizeof temp->name);
    // put has already counted this call, so the first one after a reset yields "tmp.001" with len
    // 7, the terminator not included.
    temp->len = static_cast<uint32_t>(std::snprintf(temp->name, sizeof temp->name, "tmp.%03d", g_record.calls));
}

// Answers with fixed values; the status is not built from the op as in get and put.
void mgrQuery(yrp_handle_t, xfr_query_text query, xfr_file_rec file, uint32_t *result, xfr_status *status)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record.op = 2;
    g_record.calls++;
    g_record.query = text(query.text, sizeof query.text);
    g_record.file = file;
    *result = 77;
    *status = 0xF11E0001u;
}

// *last is left as received, so the callers' loops cover exactly the elements sent and the reply
// has the same number.
void nodes(int op, const xfr_product_code &product, int16_t *last, int16_t max, xfr_status *status)
{
    g_record.op = op;
    g_record.calls++;
    g_record.product = text(product.code, sizeof product.code);
    g_record.last = *last;
    g_record.max = max;
    *status = 0xF11E0001u;
}

void mgrListNodes(yrp_handle_t, xfr_product_code product, int16_t *last, int16_t max, xfr_status *status,
                  xfr_node_name *names)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    nodes(3, product, last, max, status);
    for (int i = 0; i <= *last; ++i) {
        // Names are kept in the data of a zeroed chunk, so index and count are 0 and the bytes
        // behind the name are zero.
        xfr_chunk c{};
        std::memcpy(c.data, names[i].name, sizeof names[i].name);
        g_record.chunks.push_back(c);
        std::snprintf(names[i].name, sizeof names[i].name, "node%d", i);
    }
}

void mgrFindNodes(yrp_handle_t, xfr_product_code product, uint8_t selector, int16_t *last, int16_t max,
                  xfr_status *status, xfr_node_entry *entries)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    nodes(6, product, last, max, status);
    g_record.selector = selector;
    for (int i = 0; i <= *last; ++i) {
        xfr_chunk c{};
        std::memcpy(c.data, &entries[i], sizeof entries[i]);
        g_record.chunks.push_back(c);
        // Changes a single character, so the rest of the entry should come back as it was sent.
        entries[i].text4[0] = 'X';
    }
}

// The widths match those xfr_trace_write sends for the same texts.
void trace(int op, uint32_t option, const char *userID, const char *originSys, const char *varName, const char *msn,
           const char *thruNode)
{
    g_record.op = op;
    g_record.calls++;
    g_record.option = option;
    g_record.userID = text(userID, 64);
    g_record.originSys = text(originSys, 128);
    g_record.varName = text(varName, 32);
    g_record.msn = text(msn, 33);
    g_record.thruNode = text(thruNode, 33);
}

void mgrSetTrace(yrp_handle_t, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                 const char *originSys, const char *varName, const char *newValue, const char *descText,
                 const char *msn, const char *thruNode, char *)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    trace(7, option, userID, originSys, varName, msn, thruNode);
    g_record.newValue = text(newValue, 1024);
    g_record.descText = text(descText, 64);
    *status = 0;
    *result = -3;
}

void mgrListTrace(yrp_handle_t, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                  const char *originSys, const char *varName, char *currValue, const char *msn, const char *thruNode)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    trace(8, option, userID, originSys, varName, msn, thruNode);
    // Fills the full width without a terminator, so the value has to be handled by its length of
    // 1024.
    std::memset(currValue, 'v', 1024);
    *status = 0;
    *result = 5;
}

} // namespace

// The position in the vector equals the op each routine records, from 0 for mgrGet to 8 for
// mgrListTrace.
const xfr_transfer_v3_mgr_epv_t g_recordingMgr = {mgrGet,   mgrPut,       mgrQuery,    mgrListNodes, mgrGetV3,
                                                  mgrPutV3, mgrFindNodes, mgrSetTrace, mgrListTrace};

} // namespace xfrtest
