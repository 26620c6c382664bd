// How the control verbs make and run table requests: the table's layout, the predicates
// of --where, the rows a request sends, and their text form.
#ifndef AGF_REQUESTS_H
#define AGF_REQUESTS_H

#include "zvafx.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace agf {

class Framework;
class Session;

// One column of a table's packed row, as the agent described it.
struct Column {
    std::string name;
    int type = 0;
    int offset = 0;
    int length = 0;
};

// The rows one request dispatched, on their way to the control connection that prints
// them.  Producers are the request's Dispatch calls (any thread); the consumer is the
// connection's thread.
//
// A sink holds at most its bound of rows and bytes (AGF_REQUEST_MAX_ROWS, AGF_REQUEST_MAX_BYTES):
// the rows waiting and the last batch its consumer took (which it is still writing).  Rows
// that would pass the bound end the request instead: the sink takes no more (deliver gives
// false, as for a consumer that went), keeps what it held for the consumer to take or drop,
// and makes wakeFd readable, so that a consumer blocked writing to a client that stopped
// reading gives up at once.  A request's rows are never silently thinned: its client either
// gets them all, in order, or learns that its request ended.
class RowSink {
public:
    struct Limits {
        size_t rows;
        size_t bytes;
    };
    // The framework wakes the consumer when it starts to stop.  The bound is the framework's
    // (its clientLimits) unless given.
    explicit RowSink(Framework &framework);
    RowSink(Framework &framework, Limits limits);
    ~RowSink();
    RowSink(const RowSink &) = delete;
    RowSink &operator=(const RowSink &) = delete;

    // From now on (before any row comes) each row is kept as the line its client is sent:
    // "DATA ", the row's text (appendRow) and a line end, made on the producer's thread as the
    // row comes.  The producer has just packed the row and holds it in its cache; the consumer
    // then only moves the text, a fraction of the packed row, and a stream's rows are made
    // text once each.  A row the columns do not fit ends the request: the rows before it are
    // kept, malformed() tells why, and no more are taken.
    void keepAsLines(std::vector<Column> columns);
    // Rows kept as lines (keepAsLines) may also go straight to the client's connection, fd (a
    // stream socket; set before any row comes): while the consumer waits with no row held, a
    // producer's batch is written there by the producer, without waiting, instead of waking the
    // consumer to write it.  The consumer has written all it took before it waits again, so the
    // client gets the lines in the order they came; what the connection does not take at once
    // (a client that reads slowly, or one that went) is kept for the consumer as before; the
    // rest of a line cut short is kept apart (takeCut), and the consumer sends it after its
    // wait before anything else.  Single rows, which are gathered, are kept.
    void writeDirectlyTo(int fd) { directFd_ = fd; }
    // Consumer: the rest of a line a producer's write to the connection cut ("" when none).
    std::string takeCut();
    // Why rows stopped being taken: a row its columns do not fit (empty: none).
    std::string malformed();
    // False once the consumer has gone or the bound was passed (the rows are dropped).
    bool deliver(std::vector<std::string> rows);
    // One row.
    bool deliver(std::string row);
    // The producer will send no more rows.
    void finish();
    // Consumer: waits until rows are there, the producer finished, wake() was called, the
    // bound was passed or until passed; moves the waiting rows into out (appended).  Rows that
    // come while others stream in are gathered for a moment (at most kGatherTime, until
    // kGatherRows wait), so that a stream of events wakes the consumer once per batch, not once
    // per row; rows handed over several at once are a producer's batch and are taken at once.
    // The batch taken before is done with: it no longer counts against the bound.
    // While it waits producers may write at most directRows rows straight to the connection
    // (writeDirectlyTo); it returns how many they wrote, and returns at once when they have
    // written all of them.  A batch of fewer than kDirectRows is gathered as single rows are:
    // many readers' one-line bursts (a line into each of many files) then go in one send, where
    // a write of each would cost a send and a wake-up of the client a line.
    size_t wait(std::vector<std::string> &out, std::chrono::steady_clock::time_point until, size_t directRows = 0);
    static constexpr size_t kGatherRows = 256;
    static constexpr size_t kDirectRows = 2;
    static constexpr std::chrono::microseconds kGatherTime{1000};
    // Every row waiting now, without waiting: the consumer's last take (sample, action), or
    // one that follows a wait; they no longer count against the bound.
    std::vector<std::string> takeAll();
    bool finished();
    // Whether rows passed the bound; then the request has ended.
    bool overflowed();
    // Consumer: it takes no more rows; the rows still held are freed, and memory the allocator
    // kept for many of them is handed back to the system.
    void close();
    void wake();
    // Readable once the bound was passed or wake() was called; -1 when none could be made.
    int wakeFd() const { return wakeFd_; }
    // From now on only rows delivered on this thread are taken; others are dropped (with
    // success: they are not this consumer's).
    void acceptOnlyFrom(std::thread::id producer);
    const Limits &limits() const { return limits_; }
    // What a row costs in the bound of bytes: its buffer and its string.
    static size_t bytesOf(const std::string &row) { return row.capacity() + sizeof(std::string); }

    // Rows and bytes held when the bound was passed, and what came then: for the trace.
    struct Overflow {
        size_t heldRows = 0, heldBytes = 0;
        size_t refusedRows = 0, refusedBytes = 0;
    };
    Overflow overflow();

private:
    // Each row made its line, until one that its columns do not fit: how many were made (the
    // rest are to be dropped), with error set for the one that did not fit.
    size_t makeLines(std::string *rows, size_t count, std::string &error) const;
    // Whether a producer's batch of rows may be written to the connection now.  Callers hold
    // mutex_.
    bool writesDirectlyLocked(size_t rows) const;
    // The request ends at a malformed row; the consumer is woken.  Callers hold mutex_.
    void malformedLocked(std::string error);
    // Callers hold mutex_.
    bool fits(size_t rows, size_t bytes) const;
    void overflowLocked(size_t rows, size_t bytes);
    void signalWakeFd();

    Framework &framework_;
    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> rows_;
    size_t bytes_ = 0;                          // of rows_
    size_t takenRows_ = 0, takenBytes_ = 0;     // the batch the consumer's last wait took
    bool finished_ = false;
    bool closed_ = false;
    bool woken_ = false;
    bool overflowed_ = false;
    Overflow overflow_;
    int waiting_ = 0;        // consumers in wait: a row only wakes one that waits
    bool gathering_ = false; // a consumer gathers: only a full batch wakes it
    bool lastCameTogether_ = false; // the last rows came as a batch of several: none to gather
    std::optional<std::thread::id> producer_;
    int wakeFd_ = -1;
    std::optional<std::vector<Column>> lineColumns_; // set before the first row: rows kept as lines
    std::string malformed_;
    int directFd_ = -1;      // the client's connection: rows may be written straight to it
    size_t directBudget_ = 0; // rows producers may still write to it in the consumer's wait
    size_t directSent_ = 0;   // rows they wrote in that wait
    std::string cut_;         // the rest of a line they wrote in part
};

// Event row strings their consumer is done with, kept for the producers that pack event rows
// in batches (the agent's EventBatch): a stream of events then packs its rows into buffers
// that come back, instead of allocating each row on the producer's thread and freeing it on
// the consumer's.  A batch goes in and comes out whole, under one lock each way; the pool
// keeps at most kMaxRows strings and kMaxBytes of their buffers (and of the batches' arrays),
// and no string whose buffer is larger than kMaxRowBytes (a batch that does not fit is freed).
class RowPool {
public:
    static constexpr size_t kMaxRows = 2048;
    static constexpr size_t kMaxBytes = 1024 * 1024;
    static constexpr size_t kMaxRowBytes = 32768;
    // Takes the rows' strings (the ones the pool keeps with their buffers, the rest freed);
    // rows is left empty.
    static void giveBack(std::vector<std::string> &rows);
    // Moves at most most spare strings of one batch handed back (with their buffers and
    // whatever text they held, to be written over) to the end of out; how many it moved (0:
    // the pool is empty).
    static size_t take(std::vector<std::string> &out, size_t most);
    // Strings kept now.
    static size_t kept();
};

// The framework's own calls on a request.
struct RequestAccess {
    // The request's handle stops working; returns once no reference is left.
    static void retire(zvafx &request);
};

// The columns of the manager's table, read through a short-lived demand request; false
// with error set when the agent makes no request or describes a column the framework
// cannot read.
bool describeTable(TableManager &manager, std::vector<Column> &columns, std::string &error);

// One "COLUMN OP VALUE" of --where.
struct Predicate {
    std::string column;
    _IntfOper oper = INTF_NONE;
    std::string value;
};
bool parsePredicate(std::string_view text, Predicate &out, std::string &error);
// Adds the predicate to detail with its value in the column's form; false with error set
// for an unknown column or a value the column cannot be compared with.
bool addPredicate(RequestDetail &detail, const std::vector<Column> &columns,
                  const Predicate &predicate, std::string &error);

// The column names, tab-separated.
std::string headerLine(const std::vector<Column> &columns);
// One row as text: integers in decimal, texts without their padding, tab-separated;
// control characters in texts become blanks.  False when the row is too short for the
// columns.
bool formatRow(const std::vector<Column> &columns, std::string_view row, std::string &line,
               std::string &error);
// The same text appended to out (a buffer the caller reuses for many rows); on false out is
// as it was.
bool appendRow(const std::vector<Column> &columns, std::string_view row, std::string &out, std::string &error);

// A request made through a table's manager and held in the manager's list of active
// requests until it is destroyed; then it leaves the list and is deleted once no
// reference on it is left.
class ActiveRequest {
public:
    static std::unique_ptr<ActiveRequest> start(TableManager &manager,
                                                std::unique_ptr<RequestDetail> detail,
                                                std::unique_ptr<ContextInfo> context,
                                                std::string &error);
    ~ActiveRequest();
    ActiveRequest(const ActiveRequest &) = delete;
    ActiveRequest &operator=(const ActiveRequest &) = delete;

    zvafx &request() { return *request_; }

private:
    ActiveRequest() = default;

    TableManager *manager_ = nullptr;
    std::unique_ptr<RequestDetail> detail_;
    std::unique_ptr<ContextInfo> context_;
    zvafx *request_ = nullptr;
};

// The verbs on tables.
std::string sampleVerb(Session &session, const std::vector<std::string> &args);
std::string watchVerb(Session &session, const std::vector<std::string> &args);
std::string eventsVerb(Session &session, const std::vector<std::string> &args);
// action 'COMMAND' [--node NAME]: the command goes to the command callback on this
// connection's thread; prints the reply code, a tab and the message, then the output of the
// command's rows of the take-action result table and any output lines of the capsule.
std::string actionVerb(Session &session, const std::vector<std::string> &args);
// A take action of the hub's remote-command table for the agent's own node, by user: false
// when no callback takes the command (or the agent stops), else the callback's reply code.
bool runRemoteTakeAction(const std::string &command, const std::string &user, int &results);

} // namespace agf

#endif // AGF_REQUESTS_H
