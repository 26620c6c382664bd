// The relay's call (yrp__relay): a call made from a server stub whose reply passes on to the
// stub's own client piece by piece as it arrives, a long one through a writer thread where the
// process may run on more than two processors.
#include "yrp_internal.h"
#include "yrp_runtime.h"
#include "ywn.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace yrp {

namespace {

// The client's next call, when its first bytes are there already: read whole into next (a
// malformed frame or a failed read marks it bad; a malformed frame is marked malformed too).
// False when none has come yet.
bool readNextCall(SSL *ssl, NextCall &next)
{
    if (SSL_has_pending(ssl) != 1) {
        pollfd p{SSL_get_rfd(ssl), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
    }
    switch (readCallFrame(ssl, next.h, next.frame)) {
    case FrameRead::Whole:
        next.present = true;
        break;
    case FrameRead::Malformed:
        next.malformed = true;
        [[fallthrough]];
    case FrameRead::Failed:
        next.bad = true;
        break;
    }
    return true;
}

// How long a relay that sent a predicted call on waits, once the reply before it passed, for
// the client's own next call.
constexpr int kPredictedWaitMillis = 200;

// The client's next bytes are there, or come within that wait.
bool waitNextCall(SSL *ssl)
{
    if (SSL_has_pending(ssl) == 1) return true;
    pollfd p{SSL_get_rfd(ssl), POLLIN, 0};
    SpinClock::time_point began;
    if (spinFor([&p] { return poll(&p, 1, 0) != 0; }, &began)) return true;
    int n = poll(&p, 1, kPredictedWaitMillis);
    sleptSince(began);
    return n > 0;
}

// The pieces of a relayed reply between the thread reading them from the agent and the one
// writing them to the client: a ring of four, so that reading runs at most four pieces ahead.
class RelayPipe {
public:
    struct Piece {
        Bytes data;
        uint32_t len = 0;
    };
    explicit RelayPipe(uint32_t size)
    {
        for (Piece &p : ring_) p.data.reserve(size);
    }
    // Empty and open again, for the next reply.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_);
        filled_ = taken_ = 0;
        holding_ = closed_ = false;
    }
    // The reader's next free piece (waits while the ring is full).
    Piece &slot()
    {
        std::unique_lock<std::mutex> lock(m_);
        spinWait(lock, cv_, [this] { return filled_ - taken_ < kRing; });
        return ring_[filled_ % kRing];
    }
    // The piece slot() gave holds len bytes.
    void fill(uint32_t len)
    {
        std::lock_guard<std::mutex> lock(m_);
        ring_[filled_ % kRing].len = len;
        ++filled_;
        cv_.notify_all();
    }
    // No more pieces come.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // The writer's next piece, or null once the reader closed and every piece went. The piece
    // given before is free again.
    const Piece *next()
    {
        std::unique_lock<std::mutex> lock(m_);
        if (holding_) {
            holding_ = false;
            ++taken_;
            cv_.notify_all();
        }
        spinWait(lock, cv_, [this] { return taken_ < filled_ || closed_; });
        if (taken_ == filled_) return nullptr;
        holding_ = true;
        return &ring_[taken_ % kRing];
    }

private:
    static constexpr uint64_t kRing = 4;
    Piece ring_[kRing];
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<uint64_t> filled_{0}, taken_{0};
    bool holding_ = false;
    std::atomic<bool> closed_{false};
};

// A server thread's writer of relayed replies, made at its first long reply and ended with it:
// it encrypts and sends on the pieces the server thread reads, one reply at a time.  The thread
// holds SIGPIPE blocked for good (a reset client's SIGPIPE stays pending on it, harmless), so
// that a piece costs no signal-mask calls.
class RelayWriter {
public:
    RelayWriter() = default;
    ~RelayWriter()
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    RelayWriter(const RelayWriter &) = delete;
    RelayWriter &operator=(const RelayWriter &) = delete;

    // Starts the thread when it is not running; false when the system refuses it (the caller
    // then passes the reply on itself; a later reply tries again).
    bool ready()
    {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "no writer thread for a long relayed reply: it is passed on piece by piece (%s)", e.what());
            return false;
        }
        return true;
    }

    // Passes pipe's pieces on to ssl until the pipe is closed; a connection known broken
    // takes none.  With look, the client's next call is looked for after each piece until it
    // came (read into look; foundNext() tells).
    void start(RelayPipe *pipe, SSL *ssl, bool broken, NextCall *look)
    {
        std::lock_guard<std::mutex> lock(m_);
        pipe_ = pipe;
        ssl_ = ssl;
        broken_ = broken;
        look_ = look;
        found_.store(false);
        done_ = false;
        cv_.notify_all();
    }
    // The next call start() asked for was read (whole or bad): look's fields are the reader's.
    bool foundNext() const { return found_.load(std::memory_order_acquire); }
    // Waits until every piece of the closed pipe went; true when the connection broke.
    bool finish()
    {
        std::unique_lock<std::mutex> lock(m_);
        spinWait(lock, cv_, [this] { return done_.load(); });
        pipe_ = nullptr;
        return broken_;
    }

private:
    void run()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_lock<std::mutex> lock(m_);
        while (true) {
            spinWait(lock, cv_, [this] { return quit_ || (pipe_.load() != nullptr && !done_); });
            if (quit_) return;
            RelayPipe *source = pipe_;
            SSL *ssl = ssl_;
            bool broken = broken_;
            NextCall *look = look_;
            lock.unlock();
            while (const RelayPipe::Piece *piece = source->next()) {
                if (!broken) broken = !sslWriteBlocked(ssl, piece->data.data(), piece->len);
                if (look != nullptr && !broken && readNextCall(ssl, *look)) {
                    look = nullptr;
                    found_.store(true, std::memory_order_release);
                }
            }
            lock.lock();
            broken_ = broken;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<RelayPipe *> pipe_{nullptr};
    SSL *ssl_ = nullptr;
    bool broken_ = false;
    NextCall *look_ = nullptr;
    std::atomic<bool> found_{false};
    std::atomic<bool> done_{true}, quit_{false};
    std::thread thread_;
};

// A writer thread overlaps the client's encryption with the agent's decryption, which pays
// where the process has processors to spare for it.  On two (or one) the relay's threads, the
// client's and the agent's share them, and each piece's hand-off to the writer and back is two
// wake-ups that wait for a turn on a busy processor: measured on two processors, a fetch through
// the hub with the writer moved 0.71-0.77 of a plain TLS relay's throughput beside two busy
// loops and without it 0.89-0.93, on idle ones 0.84-0.89 with it and 0.83-1.11 without, and
// without it at less processor time per byte.
bool writerPays()
{
    static const bool pays = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 2;
    }();
    return pays;
}

// Reads and drops the reply of call id on the binding's connection (closed when that fails).
void dropReply(BindingState &b, uint32_t id, Bytes &buf, uint32_t piece)
{
    uint8_t in[YRP_HEADER_SIZE];
    Header rh;
    bool ok = sslRead(b.conn.ssl, in, sizeof in) && readHeader(in, rh) && rh.call_id == id;
    for (uint32_t left = ok ? rh.body_len : 0; ok && left > 0;) {
        uint32_t n = std::min(left, piece);
        ok = sslRead(b.conn.ssl, buf.data(), n);
        left -= n;
    }
    if (!ok) b.conn.close();
}

} // namespace

} // namespace yrp

using namespace yrp;

extern "C" {

uint32_t yrp__relay(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                    uint32_t req_len, const uint8_t drep[4], yrp_handle_t call_handle, uint32_t head,
                    YRP_RelayPeek peek, void *arg)
{
    return yrp__relay_next(handle, option, ifspec, opnum, req, req_len, drep, call_handle, head, peek, arg, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
}

int yrp__relayed_ahead(yrp_handle_t call_handle)
{
    return call_handle != nullptr && call_handle->kind == YRP_HANDLE_CALL &&
           reinterpret_cast<CallHandle *>(call_handle)->ahead;
}

uint32_t yrp__relay_next(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                         uint32_t req_len, const uint8_t drep[4], yrp_handle_t call_handle, uint32_t head,
                         YRP_RelayPeek peek, void *arg, YRP_RelayNext next, void *next_arg,
                         YRP_RelayPredict predict, void *predict_arg, uint32_t *ahead_id)
{
    TRC1_FUNCTION();
    if (ahead_id != nullptr) *ahead_id = 0;
    if (handle == nullptr || ifspec == nullptr || call_handle == nullptr || call_handle->kind != YRP_HANDLE_CALL)
        return YRP_S_INVALID_HANDLE;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(req_len) > YRP_MAX_FRAME) return YRP_S_PROTOCOL;
    CallHandle &c = *reinterpret_cast<CallHandle *>(call_handle);
    if (c.ssl == nullptr || c.replied) return YRP_S_INVALID_HANDLE;
    BindingState &b = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(b.mutex);
    // A call sent on ahead while the reply before it passed: its reply is read first.
    uint32_t sentAhead = c.ahead ? b.relayAhead : 0;
    b.relayAhead = 0;
    Header out = callHeader(b, option, *ifspec, opnum, req_len);
    std::memcpy(out.drep, drep, 4);
    if (sentAhead != 0) out.call_id = sentAhead;
    TRC1(TRC1_DETAIL, "relayed call %u: operation %u of interface version %u to %s, %u bytes%s", out.call_id, opnum,
         ifspec->version, b.addr.host.c_str(), req_len, sentAhead != 0 ? " (sent ahead)" : "");
    Header rh;
    // One guard for every write of the relay, to the server and to the client: SIGPIPE stays
    // blocked until the reply went on.
    SigpipeGuard guard;
    for (int attempt = 0;; ++attempt) {
        bool sent = attempt == 0 && sentAhead != 0 && b.conn.ssl != nullptr;
        if (!sent) {
            if (uint32_t st = connectForAttempt(b, attempt); st != 0) return st;
            writeHeader(req, out);
        }
        uint8_t in[YRP_HEADER_SIZE];
        if ((sent || sslWriteBlocked(b.conn.ssl, req, YRP_HEADER_SIZE + static_cast<size_t>(req_len))) &&
            sslRead(b.conn.ssl, in, sizeof in)) {
            if (!readHeader(in, rh) || rh.call_id != out.call_id ||
                (rh.type != YRP_FRAME_REPLY && rh.type != YRP_FRAME_FAULT)) {
                b.conn.close();
                return YRP_S_PROTOCOL;
            }
            break;
        }
        if (!retryAfterLoss(b, option, attempt, out.call_id, opnum)) return YRP_S_COMM_FAILURE;
    }
    // The reply goes on in pieces as it arrives, its head first (shown to peek), so that the
    // client decrypts one piece while the next is on its way here.
    constexpr uint32_t kPiece = 64 * 1024;
    Bytes buf;
    buf.reserve(YRP_HEADER_SIZE + std::max(head, kPiece));
    uint32_t first = std::min(rh.body_len, head);
    if (!sslRead(b.conn.ssl, buf.data() + YRP_HEADER_SIZE, first)) {
        b.conn.close();
        return YRP_S_COMM_FAILURE;
    }
    if (rh.type == YRP_FRAME_FAULT) {
        for (uint32_t left = rh.body_len - first; left > 0;) {
            uint32_t n = std::min(left, kPiece);
            if (!sslRead(b.conn.ssl, buf.data(), n)) {
                b.conn.close();
                break;
            }
            left -= n;
        }
        return rh.status != 0 ? rh.status : YRP_F_UNSPECIFIED;
    }
    if (peek != nullptr) peek(arg, buf.data() + YRP_HEADER_SIZE, first, rh.body_len, rh.drep);
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_REPLY, opnum, rh.body_len);
    Header back;
    back.type = YRP_FRAME_REPLY;
    back.opnum = c.call.opnum;
    back.uuid = c.call.uuid;
    back.version = c.call.version;
    back.call_id = c.call.call_id;
    std::memcpy(back.drep, rh.drep, 4);
    back.body_len = rh.body_len;
    writeHeader(buf.data(), back);
    c.replied = true;
    c.broken = !sslWriteBlocked(c.ssl, buf.data(), YRP_HEADER_SIZE + static_cast<size_t>(first));
    // The rest is read whole even when the client went, so that the binding stays usable.
    uint32_t rest = rh.body_len - first;
    bool lost = false;
    // The client's next call is looked for after each piece until it came: once it is here, it
    // goes on to the server (when next says so) while this reply still passes.
    bool looking = next != nullptr && c.next != nullptr && option == 2 && !c.next->present && !c.next->bad;
    uint32_t forwarded = 0;
    // The client's next call as this reply's head tells it, sent on at once (see
    // YRP_RelayPredict): the server has it before it has sent this reply, whenever the client
    // gets its turn to ask for it.
    uint32_t predicted = 0, guessLen = 0;
    thread_local Bytes guess;
    if (looking && predict != nullptr && c.next->asksAhead && !c.broken) {
        guess.reserve(YRP_HEADER_SIZE + static_cast<size_t>(req_len));
        uint32_t guessOp = 0;
        if (predict(predict_arg, req + YRP_HEADER_SIZE, req_len, drep, buf.data() + YRP_HEADER_SIZE, first, rh.drep,
                    guess.data() + YRP_HEADER_SIZE, req_len, &guessOp, &guessLen) != 0 &&
            guessLen <= req_len) {
            Header fwd = callHeader(b, 2, *ifspec, guessOp, guessLen);
            std::memcpy(fwd.drep, drep, 4);
            writeHeader(guess.data(), fwd);
            TRC1(TRC1_DETAIL, "relayed call %u sent ahead as the reply's head tells it: operation %u to %s, %u bytes",
                 fwd.call_id, guessOp, b.addr.host.c_str(), guessLen);
            lost = !sslWriteBlocked(b.conn.ssl, guess.data(), YRP_HEADER_SIZE + static_cast<size_t>(guessLen));
            if (!lost) predicted = fwd.call_id;
        }
    }
    auto forward = [&] {
        looking = false;
        NextCall &nc = *c.next;
        if (!nc.bad) nc.asksAhead = true;
        if (predicted != 0) {
            // The call predicted stands for the client's when it is that call byte for byte.
            if (!nc.bad && uuid__equal(&nc.h.uuid, &c.call.uuid) && nc.h.version == c.call.version &&
                nc.h.opnum == c.call.opnum && std::memcmp(nc.h.drep, drep, 4) == 0 && nc.h.body_len == guessLen &&
                std::memcmp(nc.frame.data() + YRP_HEADER_SIZE, guess.data() + YRP_HEADER_SIZE, guessLen) == 0) {
                forwarded = predicted;
                nc.forwarded = true;
            }
            return;
        }
        uint32_t nextOp = 0, sendLen = 0;
        if (nc.bad || next(next_arg, &nc.h.uuid, nc.h.version, nc.h.opnum, nc.h.drep, nc.frame.data() + YRP_HEADER_SIZE,
                           nc.h.body_len, &nextOp, &sendLen) == 0 ||
            sendLen > nc.h.body_len)
            return;
        Header fwd = callHeader(b, 2, *ifspec, nextOp, sendLen);
        std::memcpy(fwd.drep, nc.h.drep, 4);
        writeHeader(nc.frame.data(), fwd);
        TRC1(TRC1_DETAIL, "relayed call %u sent ahead: operation %u to %s, %u bytes", fwd.call_id, nextOp,
             b.addr.host.c_str(), sendLen);
        lost = !sslWriteBlocked(b.conn.ssl, nc.frame.data(), YRP_HEADER_SIZE + static_cast<size_t>(sendLen));
        if (!lost) {
            forwarded = fwd.call_id;
            nc.forwarded = true;
        }
    };
    thread_local RelayWriter writer;
    if (rest > 2 * kPiece && writerPays() && writer.ready()) {
        // A long body: a writer thread encrypts and sends each piece to the client (and reads
        // the client's next call) while this thread reads and decrypts the next ones from the
        // agent (and sends that call on).
        thread_local RelayPipe pipe(kPiece);
        pipe.reset();
        writer.start(&pipe, c.ssl, c.broken, looking ? c.next : nullptr);
        for (uint32_t left = rest; left > 0 && !lost;) {
            uint32_t n = std::min(left, kPiece);
            RelayPipe::Piece &piece = pipe.slot();
            lost = !sslRead(b.conn.ssl, piece.data.data(), n);
            if (!lost) pipe.fill(n);
            left -= n;
            if (looking && !lost && left > 0 && writer.foundNext()) forward();
        }
        pipe.close();
        c.broken = writer.finish() || lost;
    } else {
        for (uint32_t left = rest; left > 0 && !lost;) {
            uint32_t n = std::min(left, kPiece);
            lost = !sslRead(b.conn.ssl, buf.data(), n);
            if (!lost && !c.broken) c.broken = !sslWriteBlocked(c.ssl, buf.data(), n);
            left -= n;
            if (looking && !lost && !c.broken && left > 0 && readNextCall(c.ssl, *c.next)) forward();
        }
        c.broken = c.broken || lost;
    }
    // A predicted call not yet matched: the client's next call, read by the writer after its last
    // piece, else waited for now.
    if (predicted != 0 && looking && !lost && !c.broken &&
        (c.next->present || c.next->bad || (waitNextCall(c.ssl) && readNextCall(c.ssl, *c.next))))
        forward();
    if (predicted != 0 && forwarded != predicted && !lost) {
        // Not the client's next call (or none came): its reply goes nowhere.
        TRC1(TRC1_DETAIL, "relayed call %u sent ahead was not the client's next call: its reply is dropped", predicted);
        dropReply(b, predicted, buf, kPiece);
        c.next->asksAhead = false;
    }
    if (forwarded != 0 && !lost) {
        if (c.broken) {
            // The client went: the call sent on is not served, its reply is dropped.
            dropReply(b, forwarded, buf, kPiece);
            c.next->forwarded = false;
        } else {
            b.relayAhead = forwarded;
            if (ahead_id != nullptr) *ahead_id = forwarded;
        }
    }
    if (lost) {
        b.conn.close();
        TRC1(TRC1_ERROR, "connection to %s lost while call %u of operation %u was passed on", b.addr.host.c_str(),
             out.call_id, opnum);
        return YRP_S_COMM_FAILURE;
    }
    return 0;
}

} // extern "C"
