// The rows of a request on their way to its control connection: the sink each request
// fills, and the pool of spare rows the sinks reuse (see agf_requests.h).
#include "agf_requests.h"

#include "agf_framework.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace agf {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// ---- RowSink ------------------------------------------------------------------------------

namespace {

// A sink that let go of at least this much hands the allocator's free memory back.
constexpr size_t kTrimBytes = 1024 * 1024;

// What a write of lines to a connection took: the whole lines, then bytes of the next one.
struct Written {
    size_t lines = 0;
    size_t bytes = 0;
};

// Writes the lines, as many as the connection takes now, without waiting (a few system calls
// for a batch, none blocking): up to kLinesAWrite lines a call.
Written writeNow(int fd, const std::string *lines, size_t count) {
    constexpr size_t kLinesAWrite = 256;
    Written done;
    iovec parts[kLinesAWrite];
    while (done.lines < count) {
        size_t n = 0;
        for (size_t i = done.lines; i < count && n < kLinesAWrite; ++i, ++n) {
            const size_t skip = i == done.lines ? done.bytes : 0;
            parts[n].iov_base = const_cast<char *>(lines[i].data() + skip);
            parts[n].iov_len = lines[i].size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = n;
        const ssize_t got = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; // full, or the client went: the consumer's write finds out which
        for (size_t left = static_cast<size_t>(got); left > 0;) {
            const size_t rest = lines[done.lines].size() - done.bytes;
            if (left < rest) {
                done.bytes += left;
                break;
            }
            left -= rest;
            ++done.lines;
            done.bytes = 0;
        }
    }
    return done;
}

RowSink::Limits frameworkLimits(Framework &framework) {
    const ClientLimits limits = framework.clientLimits();
    return {limits.rows, limits.bytes};
}

} // namespace

RowSink::RowSink(Framework &framework) : RowSink(framework, frameworkLimits(framework)) {}

RowSink::RowSink(Framework &framework, Limits limits) : framework_(framework), limits_(limits) {
    // Without it a consumer blocked in a write notices the end only at its time-out.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    framework_.addSink(this);
}

RowSink::~RowSink() {
    framework_.removeSink(this);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool RowSink::fits(size_t rows, size_t bytes) const {
    return rows_.size() + takenRows_ + rows <= limits_.rows && bytes_ + takenBytes_ + bytes <= limits_.bytes;
}

void RowSink::overflowLocked(size_t rows, size_t bytes) {
    overflowed_ = true;
    closed_ = true;
    overflow_.heldRows = rows_.size() + takenRows_;
    overflow_.heldBytes = bytes_ + takenBytes_;
    overflow_.refusedRows = rows;
    overflow_.refusedBytes = bytes;
    signalWakeFd();
    changed_.notify_all();
}

void RowSink::signalWakeFd() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // A counter that is already readable stays so: nothing more to do.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// The consumer is woken once the sink's lock is let go: a consumer woken on the producer's
// processor would otherwise run only to wait for the lock the producer still holds.  The
// sink outlives the call (its consumer ends the request, which waits for the producers'
// calls, before it goes).  Rows refused are freed after the lock is let go.
void RowSink::keepAsLines(std::vector<Column> columns) { lineColumns_ = std::move(columns); }

std::string RowSink::malformed() {
    std::lock_guard<std::mutex> g(mutex_);
    return malformed_;
}

size_t RowSink::makeLines(std::string *rows, size_t count, std::string &error) const {
    // The line is made in a buffer of the thread's and traded with the row's own: the strings
    // keep their buffers, and none is allocated once they are large enough.
    thread_local std::string line;
    for (size_t i = 0; i < count; ++i) {
        line.assign("DATA ");
        if (!appendRow(*lineColumns_, rows[i], line, error)) return i;
        line += '\n';
        rows[i].swap(line);
    }
    return count;
}

void RowSink::malformedLocked(std::string error) {
    malformed_ = std::move(error);
    closed_ = true;
    changed_.notify_all();
}

bool RowSink::writesDirectlyLocked(size_t rows) const {
    // The consumer waits with nothing held (it wrote what it took): nothing can come between.
    return directFd_ >= 0 && lineColumns_ && waiting_ > 0 && !gathering_ && rows_.empty() && cut_.empty() &&
           rows >= kDirectRows && rows <= directBudget_ && !finished_ && !woken_;
}

std::string RowSink::takeCut() {
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(cut_, std::string());
}

bool RowSink::deliver(std::vector<std::string> rows) {
    bool wake = false;
    size_t bytes = 0;
    std::string error;
    if (lineColumns_) {
        const size_t made = makeLines(rows.data(), rows.size(), error);
        if (made < rows.size()) rows.resize(made); // the malformed row and those after it
    }
    for (const std::string &row : rows) bytes += bytesOf(row);
    std::vector<std::string> written; // lines the connection took: their buffers go back to the pool
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_) return false;
        if (producer_ && *producer_ != std::this_thread::get_id()) return true;
        if (error.empty() && writesDirectlyLocked(rows.size())) {
            const Written w = writeNow(directFd_, rows.data(), rows.size());
            directSent_ += w.lines;
            directBudget_ -= w.lines;
            if (w.lines == rows.size()) {
                written.swap(rows);
                // The consumer ends its request once it may write no more.
                wake = directBudget_ == 0;
            } else {
                // The rest waits for the consumer; what is left of a line cut goes before
                // anything else, also before the reply of a request this batch ends.
                size_t done = w.lines;
                if (w.bytes > 0) cut_ = rows[done++].substr(w.bytes);
                written.assign(std::make_move_iterator(rows.begin()),
                               std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(done)));
                rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done));
                bytes = 0;
                for (const std::string &row : rows) bytes += bytesOf(row);
                wake = !cut_.empty();
            }
        }
        if (!rows.empty()) {
            if (!fits(rows.size(), bytes)) {
                overflowLocked(rows.size(), bytes);
                return false;
            }
            for (std::string &row : rows) rows_.push_back(std::move(row));
            bytes_ += bytes;
            // A producer that hands over several rows at once has gathered them itself (and
            // the rest of a batch written in part waits for the consumer's write).
            lastCameTogether_ = rows.size() > 1 || !written.empty();
            wake = waiting_ > 0 && (!gathering_ || lastCameTogether_ || rows_.size() >= kGatherRows);
        }
        if (!error.empty()) {
            malformedLocked(std::move(error)); // wakes the consumer
            return false;
        }
    }
    if (wake) changed_.notify_all();
    RowPool::giveBack(written);
    return true;
}

bool RowSink::deliver(std::string row) {
    bool wake = false;
    std::string error;
    if (lineColumns_ && makeLines(&row, 1, error) == 0) {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_) return false;
        if (producer_ && *producer_ != std::this_thread::get_id()) return true;
        malformedLocked(std::move(error));
        return false;
    }
    const size_t bytes = bytesOf(row);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_) return false;
        if (producer_ && *producer_ != std::this_thread::get_id()) return true;
        if (!fits(1, bytes)) {
            overflowLocked(1, bytes);
            return false;
        }
        rows_.push_back(std::move(row));
        bytes_ += bytes;
        lastCameTogether_ = false;
        wake = waiting_ > 0 && (!gathering_ || rows_.size() >= kGatherRows);
    }
    if (wake) changed_.notify_all();
    return true;
}

void RowSink::acceptOnlyFrom(std::thread::id producer) {
    std::lock_guard<std::mutex> g(mutex_);
    producer_ = producer;
}

void RowSink::finish() {
    std::lock_guard<std::mutex> g(mutex_);
    finished_ = true;
    changed_.notify_all();
}

size_t RowSink::wait(std::vector<std::string> &out, Clock::time_point until, size_t directRows) {
    std::unique_lock<std::mutex> g(mutex_);
    // The consumer asks for more: what it took before is written or dropped.
    takenRows_ = takenBytes_ = 0;
    directBudget_ = directFd_ >= 0 ? directRows : 0;
    directSent_ = 0;
    ++waiting_;
    const auto ended = [this] {
        return finished_ || woken_ || overflowed_ || !malformed_.empty() || framework_.stopping() ||
               (directSent_ > 0 && directBudget_ == 0);
    };
    changed_.wait_until(g, until, [&] { return !rows_.empty() || !cut_.empty() || ended(); });
    if (!rows_.empty() && rows_.size() < kGatherRows && !lastCameTogether_ && !ended()) {
        // More rows may be on their way one by one: a moment for them, woken by a full batch
        // (or by rows handed over together: a producer's batch ends its run).
        gathering_ = true;
        changed_.wait_until(g, std::min(until, Clock::now() + kGatherTime),
                            [&] { return rows_.size() >= kGatherRows || lastCameTogether_ || ended(); });
        gathering_ = false;
    }
    --waiting_;
    woken_ = false;
    directBudget_ = 0;
    for (std::string &row : rows_) out.push_back(std::move(row));
    takenRows_ = rows_.size();
    takenBytes_ = bytes_;
    rows_.clear();
    bytes_ = 0;
    return directSent_;
}

std::vector<std::string> RowSink::takeAll() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out(std::make_move_iterator(rows_.begin()),
                                 std::make_move_iterator(rows_.end()));
    rows_.clear();
    bytes_ = 0;
    return out;
}

bool RowSink::finished() {
    std::lock_guard<std::mutex> g(mutex_);
    return finished_;
}

bool RowSink::overflowed() {
    std::lock_guard<std::mutex> g(mutex_);
    return overflowed_;
}

RowSink::Overflow RowSink::overflow() {
    std::lock_guard<std::mutex> g(mutex_);
    return overflow_;
}

void RowSink::close() {
    std::deque<std::string> held;
    bool trim = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = true;
        held.swap(rows_);
        cut_.clear();
        // The consumer dropped its batches of a request that passed the bound before it closes.
        trim = bytes_ >= kTrimBytes || overflowed_;
        bytes_ = 0;
        takenRows_ = takenBytes_ = 0;
    }
    held.clear();
    // Rows are many small blocks: once freed the allocator keeps their pages for the process
    // unless asked to give them back.
    if (trim) malloc_trim(0);
}

void RowSink::wake() {
    std::lock_guard<std::mutex> g(mutex_);
    woken_ = true;
    signalWakeFd();
    changed_.notify_all();
}

// ---- RowPool ------------------------------------------------------------------------------

namespace {

// The strings handed back, as the batches they came in: a batch goes in and out whole.
struct SpareRows {
    std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
    size_t rows = 0;  // the batches' strings together
    size_t bytes = 0; // what the batches hold: their strings' buffers and their own arrays
};

size_t bytesOf(const std::vector<std::string> &batch) {
    size_t bytes = batch.capacity() * sizeof(std::string);
    for (const std::string &row : batch) bytes += row.capacity();
    return bytes;
}

// Never destroyed: a consumer or producer thread may still use it while the process exits.
SpareRows &spareRows() {
    static SpareRows *const spare = new SpareRows;
    return *spare;
}

} // namespace

void RowPool::giveBack(std::vector<std::string> &rows) {
    if (rows.empty()) return;
    // A string whose text is held in place has no buffer worth keeping, a large one is freed.
    const size_t inPlace = std::string().capacity();
    const auto unkept = [&](const std::string &row) {
        return row.capacity() <= inPlace || row.capacity() > kMaxRowBytes;
    };
    if (std::any_of(rows.begin(), rows.end(), unkept))
        rows.erase(std::remove_if(rows.begin(), rows.end(), unkept), rows.end());
    if (rows.empty()) return;
    const size_t bytes = bytesOf(rows);
    std::vector<std::string> dropped;
    {
        SpareRows &spare = spareRows();
        std::lock_guard<std::mutex> g(spare.mutex);
        if (spare.rows + rows.size() <= kMaxRows && spare.bytes + bytes <= kMaxBytes) {
            spare.rows += rows.size();
            spare.bytes += bytes;
            spare.batches.push_back(std::move(rows));
        } else {
            dropped.swap(rows);
        }
    }
    rows.clear();
    // A full pool's strings are freed here, outside its lock.
}

size_t RowPool::take(std::vector<std::string> &out, size_t most) {
    std::vector<std::string> batch;
    {
        SpareRows &spare = spareRows();
        std::lock_guard<std::mutex> g(spare.mutex);
        if (spare.batches.empty() || most == 0) return 0;
        batch.swap(spare.batches.back());
        spare.batches.pop_back();
        spare.rows -= batch.size();
        spare.bytes -= bytesOf(batch);
        if (batch.size() > most) {
            // The rest of the batch stays.
            std::vector<std::string> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(most)),
                                          std::make_move_iterator(batch.end()));
            batch.resize(most);
            spare.rows += rest.size();
            spare.bytes += bytesOf(rest);
            spare.batches.push_back(std::move(rest));
        }
    }
    const size_t n = batch.size();
    if (out.empty())
        out.swap(batch);
    else
        out.insert(out.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    return n;
}

size_t RowPool::kept() {
    SpareRows &spare = spareRows();
    std::lock_guard<std::mutex> g(spare.mutex);
    return spare.rows;
}

} // namespace agf
