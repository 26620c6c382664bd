/*
 * The framework's side of table requests.
 *
 * A table is served once the agent has registered a TableManager for it with the
 * RemoteManager.  For every request on the table (a demand sample, an interval sample, a
 * situation or an event request) the framework asks that manager for a request object
 * (CreateZvafx), an object of a class the agent derives from zvafx.  The framework then
 * calls TakeSample when a sample is due; the agent packs its rows and hands each to
 * InsertRow, after the framework's predicate check (CheckForException) for situation
 * requests.  Event rows reach every active request of the table through the manager's
 * list of requests, which the agent walks under the manager's lock.
 *
 * Ownership: the framework owns RequestDetail, ContextInfo and every request object it
 * asked for, and deletes a request only once no reference taken with UseHandle is left.
 * The agent owns its table managers; a registered manager stays registered until it is
 * deleted or shut down, and is deleted only at ZvTerminate (a control request may be
 * using it at any other time while the main loop runs).  At shutdown the framework stops every request and forgets every
 * manager before it calls the agent's ZvTerminate, which deletes them.
 */
#ifndef AGF_ZVAFX_H
#define AGF_ZVAFX_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ZvafxAutomationCapsule; // afx_capsule.h
class TableManager;
class RemoteManager;

namespace agf {

class RowSink;        // where a request's dispatched rows go (agf_requests.h)
struct RequestAccess; // the framework's own calls on a request (agf_requests.h)

// The token that names a framework object that is handed out under references.
using ZvafxHandle = uint64_t;

// A framework object that others may hold references on.  References are taken by handle
// (so that a stale handle finds nothing) and released with Drop or RES1_Drop.  Not
// polymorphic, so that a request's first virtual slot is its own PrintSelf.
class Referenced {
public:
    Referenced(const Referenced &) = delete;
    Referenced &operator=(const Referenced &) = delete;

    // This object's handle: unique in the process, never reused.
    ZvafxHandle Handle() const { return handle_; }
    // Releases one reference; a Drop without a reference is traced and ignored.
    void Drop();

protected:
    enum class Kind { Request, Registry };
    explicit Referenced(Kind kind);
    ~Referenced();

    // Takes a reference on the live object of this handle and kind, or returns null.
    static Referenced *take(ZvafxHandle handle, Kind kind);
    // Takes one more reference on this object.
    void acquire();
    // The handle stops working (take gives null from now on) / works again.
    void closeHandle();
    void openHandle();
    // Blocks until every reference taken has been dropped.
    void waitUnreferenced();

private:
    const Kind kind_;
    ZvafxHandle handle_;
    // Taking and dropping a reference is an atomic step; only the drop of the last one
    // takes the mutex, so that a waiter never misses it nor sees the object still in use.
    std::mutex mutex_;
    std::condition_variable dropped_;
    std::atomic<int> references_{0};
};

} // namespace agf

// Releases a reference taken on a framework object: 0, or -1 for a null reference.
int RES1_Drop(agf::Referenced *reference);

// ---- records ----------------------------------------------------------------------------

// The framework's column types; the agent reports only these.
enum : int16_t {
    ZVAFX_COLUMN_INT4 = 3,   // 4-byte integer (or another width that is not 2 or 8)
    ZVAFX_COLUMN_INT2 = 5,   // 2-byte integer
    ZVAFX_COLUMN_TEXT9 = 9,  // text (ORIGINNODE and type-2 strings)
    ZVAFX_COLUMN_TEXT = 12,  // text
    ZVAFX_COLUMN_INT8 = 13,  // 8-byte integer
    ZVAFX_COLUMN_UINT8 = 14, // 8-byte unsigned integer
};

// One column of a table's packed row, as the agent describes it with GetColumnInfo.
// Integers are stored in the host's byte order; texts are blank-padded, without a
// terminator.
struct ColumnInfo {
    char name[128];  // NUL-terminated column name
    int16_t offset;  // byte offset in the row
    int16_t length;  // width in bytes
    int16_t type;    // ZVAFX_COLUMN_*
};

// The framework's operator codes; the agent names 0 to 9 by its own table of names.
enum _IntfOper {
    INTF_NONE = 0,
    INTF_EQ = 1,
    INTF_NE = 2,
    INTF_GE = 3,
    INTF_LE = 4,
    INTF_LT = 5,
    INTF_GT = 6,
    INTF_OR = 7,
    INTF_AND = 8,
    INTF_NOT = 9,
    INTF_LIKE = 10,
};

// Value types and function codes of a filter predicate.
enum : int32_t {
    FLT1_VALUE_INT4 = 496, // value points to an int32_t
    FLT1_VALUE_INT8 = 492, // value points to an int64_t
    FLT1_VALUE_CHAR = 448, // value points to valueLength bytes of text (also NUL-ended)
    FLT1_FUNCTION_NONE = 0,
    FLT1_FUNCTION_STRSCAN = 6,
    FLT1_FUNCTION_SUBSTR = 7,
};

// One filter predicate of a request: "column oper value", joined to the next predicate
// by its connective.  The texts and the value belong to the request's RequestDetail.
struct FLT1_FILTERINFO {
    int16_t kind;             // 0 for a comparison of a column with a value
    int16_t connective;       // INTF_AND or INTF_OR: how it joins the next predicate
    int16_t oper;             // _IntfOper of the comparison
    int32_t function;         // FLT1_FUNCTION_*
    const char *column;       // column name
    int32_t valueType;        // FLT1_VALUE_*
    int16_t valueLength;      // bytes of character data
    const void *value;
    int16_t flags;            // 0x40: replacement names the real column
    const char *replacement;  // "" when none
};

// Sample types and the state-word flag the agent reads of a request.
enum : int {
    ZVAFX_SAMPLE_EXCEPTION = 1, // a situation's sample
    ZVAFX_SAMPLE_INTERVAL = 2,
    ZVAFX_SAMPLE_DEMAND = 3,
    ZVAFX_SAMPLE_EVENT = 4,     // a situation on an event table
    ZVAFX_STATE_ALL_SUBNODES = 0x200, // a history request over every subnode
};

// Statuses of InsertRow, Dispatch and RunRemote.  InsertRow never answers 2, which the
// agent uses for a row that its predicates rejected.
enum : int {
    ZVAFX_OK = 0,
    ZVAFX_BAD_ROW = 1,       // no row, or a length outside 1..32767
    ZVAFX_NO_CONSUMER = 3,   // nobody takes the request's rows (any more)
    ZVAFX_NOT_SUPPORTED = 4, // the framework does not do this
};

// The framework's record of what a request asks for.  Not copyable: its predicates
// point into it.
class RequestDetail {
public:
    RequestDetail() = default;
    RequestDetail(const RequestDetail &) = delete;
    RequestDetail &operator=(const RequestDetail &) = delete;

    std::string applicationName;
    std::string tableName;
    int sampleType = ZVAFX_SAMPLE_DEMAND;
    int intervalSeconds = 0; // 0: no interval
    int historyKind = 0;     // 0 none, 1 kept at the agent, 2 kept at the hub
    int state = 0;           // state word (ZVAFX_STATE_*)
    std::vector<std::string> subnodes; // target subnodes, in order

    // Adds a predicate; connective joins it to the predicate added after it.
    void addPredicate(const std::string &column, _IntfOper oper, int32_t value,
                      _IntfOper connective = INTF_AND);
    void addPredicate(const std::string &column, _IntfOper oper, int64_t value,
                      _IntfOper connective = INTF_AND);
    void addPredicate(const std::string &column, _IntfOper oper, std::string_view text,
                      _IntfOper connective = INTF_AND);
    const std::vector<FLT1_FILTERINFO> &predicates() const { return predicates_; }

private:
    struct Storage {
        std::string column;
        std::string text;
        int32_t int4 = 0;
        int64_t int8 = 0;
    };
    FLT1_FILTERINFO &add(const std::string &column, _IntfOper oper, _IntfOper connective);

    std::deque<Storage> storage_; // stable addresses for the predicates' pointers
    std::vector<FLT1_FILTERINFO> predicates_;
};

// Who asked for a request and where its rows go.
struct ContextInfo {
    std::string name;            // the request's name as the requester knows it
    std::string destinationNode; // the main node the request names; "" for none
    agf::RowSink *sink = nullptr; // receives what Dispatch sends; null: nobody
};

// ---- the request class ------------------------------------------------------------------

// A request on one table.  The virtual slots come in the framework's order; the agent
// implements TakeSample, NumColumns, GetColumnInfo, ColumnIsException and AddData and may
// replace PrintSelf.  Every call may come on any framework or agent thread.
class zvafx : public agf::Referenced {
public:
    // detail and context stay the framework's and outlive the request; null detail reads
    // as an empty demand request.
    zvafx(RequestDetail *detail, ContextInfo *context, TableManager *manager);

    // Traces the request at state level, then its predicates (DumpThresholds).
    virtual void PrintSelf();
    virtual void TakeSample() = 0;
    virtual int NumColumns() = 0;
    // 0 and the description of column number column (0 .. NumColumns-1), else non-zero.
    virtual int GetColumnInfo(ColumnInfo *info, int column) = 0;
    // Running a request on another node is not done here: ZVAFX_NOT_SUPPORTED.
    virtual int RunRemote();
    virtual ~zvafx();
    // Keeps a copy of RowSize() bytes of row as a row of the current sample.
    virtual int InsertRow(const char *row);
    // The request's predicate check of a packed row: 1 when the row meets the request's
    // predicates (always, without predicates), else 0.  Each predicate is decided by
    // ColumnIsException with the predicate's value as text; predicates joined by AND form
    // groups, and groups joined by OR; the row passes when one group passes.
    virtual int CheckForException(const char *row);
    // Non-zero when the named column of row meets "column oper threshold".
    virtual int ColumnIsException(const char *row, const char *column, _IntfOper oper,
                                  const char *threshold) = 0;
    // A take-action command of this request ended: nothing to do here, 0.
    virtual int CommandCompleted(ZvafxAutomationCapsule *capsule);
    // One packed row for the request; the agent's status.
    virtual int AddData(const char *row, int length) = 0;

    // Keeps a copy of length bytes of row: ZVAFX_OK, or ZVAFX_BAD_ROW (nothing kept).
    int InsertRow(const char *row, int length);

    // The framework's comparison of a value with a predicate's threshold text:
    // EQ NE GE LE LT GT compare numbers as numbers (a threshold that is not a decimal
    // integer matches nothing) and texts byte by byte; LIKE matches the whole text (a
    // number: its decimal text) against the threshold, where "*" stands for any run of
    // characters, empty included, and every other character for itself.  Any other
    // operator gives 0.  The text form reads width bytes (or up to a NUL), without the
    // blanks that pad them.
    static int IsException(_IntfOper oper, int32_t value, const char *threshold);
    static int IsException(_IntfOper oper, int64_t value, const char *threshold);
    // An unsigned value: a threshold below 0 is below every value.
    static int IsException(_IntfOper oper, uint64_t value, const char *threshold);
    static int IsException(_IntfOper oper, const char *text, const char *threshold, int width);

    // Target subnodes: the next one, "" after the last.
    const char *GetSubnode();
    void ResetGetSubnode();
    int IsHistoryRequest() const;
    int QueryState() const;
    // Copies the next predicate into info: 0, or 1 after the last (or for a null info).
    int GetFilterInfo(FLT1_FILTERINFO *info);
    void ResetFilterIndex();
    int _get_sampletype() const;
    int Interval() const;              // seconds
    int64_t _get_interval() const;     // milliseconds
    void DumpThresholds();

    const char *ApplicationName() const;
    const char *TableName() const;
    // The request's name as the requester knows it (a situation's name), "" without one.
    const char *SituationName() const;
    // The main node the request names, "" for none.
    const char *DestinationNode() const;
    // 0 and the description of the named column, else non-zero.
    int GetColumnInfoByName(const char *name, ColumnInfo *info);
    // A copy of the row-th row kept (inserted and not cleared): true, else false.
    bool GetRowData(int row, std::string &out) const;
    // The command callback is done with the capsule's command: the capsule is marked
    // finished and CommandCompleted is called.
    void FinishedAutomationCommand(ZvafxAutomationCapsule *capsule);
    TableManager *Manager() const { return manager_; }

    // Sends the rows kept and not yet sent to the request's consumer: ZVAFX_OK (also when
    // there was nothing to send), or ZVAFX_NO_CONSUMER.
    int Dispatch();
    // Takes a reference on the live request of this handle, or returns null; release it
    // with Drop.
    static zvafx *UseHandle(agf::ZvafxHandle handle);
    // Forgets the rows kept (sent or not).
    void ClearCount();
    // An event's hand-over in one hold of the request's lock: keeps row (moved in) when
    // keep is true, as InsertRow does, then sends the rows kept and not yet sent, as
    // Dispatch does, and forgets every row kept, as ClearCount does.  Dispatch's status.
    int DispatchAndClear(std::string row, bool keep);
    // The same for rows to keep, in their order (moved in): one hold of the lock for them all.
    int DispatchAndClear(std::vector<std::string> rows);
    int RowCount();

    void SetRowSize(int size);
    int RowSize() const;
    // How many rows to make room for at once.
    void SetAllocationDefault(int rows);
    int AllocationDefault() const;

private:
    friend struct agf::RequestAccess;

    RequestDetail *detail_;
    ContextInfo *context_;
    TableManager *manager_;
    mutable std::mutex mutex_; // guards everything below
    std::vector<std::string> rows_;
    size_t dispatched_ = 0;
    size_t nextSubnode_ = 0;
    size_t nextFilter_ = 0;
    int rowSize_ = 0;
    int allocationDefault_ = 1;
};

// ---- lists ---------------------------------------------------------------------------

// The framework's list of borrowed pointers, in the order appended.
class LinkedList {
public:
    void Append(void *item);
    // False when the item is not in the list.
    bool Remove(void *item);
    bool Contains(const void *item) const;
    int Count() const { return static_cast<int>(items_.size()); }

private:
    friend class LinkedListIter;
    std::vector<void *> items_;
};

// Walks a list: Next gives each item in order, then null.  The list must not change
// during the walk (a table's request list: hold the manager's lock).
class LinkedListIter {
public:
    explicit LinkedListIter(const LinkedList *list) : list_(list) {}
    void *Next();

private:
    const LinkedList *list_;
    size_t next_ = 0;
};

// A table's active requests (zvafx*).
using ZvafxList = LinkedList;

// ---- table managers and their registry -----------------------------------------------------

class TableManager {
public:
    TableManager(const char *applicationName, const char *tableName);
    // Leaves the registry when still registered.
    virtual ~TableManager();
    // The framework stops serving the table: the manager leaves the registry.
    virtual void Shutdown();
    // A new request object for the table; the framework owns and deletes it.  Null when
    // the agent cannot serve the request.
    virtual zvafx *CreateZvafx(RequestDetail *detail, ContextInfo *context) = 0;
    // Whether rows of the table can arrive as events; a table that is only sampled never
    // sends one, so an event request on it is answered at once.
    virtual bool EmitsEvents() const { return true; }

    const char *ApplicationName() const { return application_.c_str(); }
    const char *TableName() const { return table_.c_str(); }
    // The table's active requests: read or change it only while holding lock.
    ZvafxList *GetRequestList() { return &requests_; }
    // Whether any request is active, without the lock: a producer need not make rows that no
    // request would take (one that starts meanwhile takes the rows made after it started).
    bool HasActiveRequests() const { return activeRequests_.load(std::memory_order_relaxed) > 0; }
    // The framework counts the requests it adds to and removes from the list, under lock.
    void CountActiveRequests(int change) { activeRequests_.fetch_add(change, std::memory_order_relaxed); }
    // The registry the manager is registered with, or null.
    RemoteManager *Owner() const;
    void SetOwner(RemoteManager *owner);

    // Held by the framework while it adds or removes requests, and by the agent for the
    // whole of an event fan-out.
    std::recursive_mutex lock;

private:
    std::string application_;
    std::string table_;
    ZvafxList requests_;
    std::atomic<int> activeRequests_{0};
    std::atomic<RemoteManager *> owner_{nullptr};
};

// The framework's registry of table managers.  The agent reaches it with GetManager and
// releases it with Drop; a manager found through it stays valid until that Drop.
class RemoteManager : public agf::Referenced {
public:
    enum : int { REGISTERED = 0, BAD_ARGUMENT = 1, DUPLICATE_TABLE = 2, CLOSED = 3 };

    // The registry with a reference taken, or null while the framework shuts down.
    static RemoteManager *GetManager();
    // REGISTERED, BAD_ARGUMENT (no manager or an empty name), DUPLICATE_TABLE (the
    // application already has the table) or CLOSED (the framework shuts down).
    int RegisterClass(TableManager *manager);
    // The manager of this application's table, or null.
    TableManager *FindTableManager(const char *applicationName, const char *tableName);

    // ---- the framework's own
    struct Entry {
        std::string application;
        std::string table;
        TableManager *manager;
    };
    static RemoteManager &instance();
    void unregister(TableManager *manager);
    std::vector<Entry> tables();
    // Shutdown: GetManager and RegisterClass fail from now, every reference taken before
    // is waited for, then every manager is forgotten.
    void close();
    // After shutdown: the registry works again (for the next run of the main loop).
    void open();

private:
    RemoteManager() : Referenced(Kind::Registry) {}

    // The key of a table in byName_: its application and table names with a NUL between.
    static std::string key(const std::string &application, const std::string &table);

    std::mutex mutex_;
    bool closed_ = false;
    // In registration order, which the table listing keeps.
    std::vector<Entry> entries_;
    // The same managers by application and table, so that a registration or a look-up does
    // not walk every table.
    std::unordered_map<std::string, TableManager *> byName_;
};

#endif // AGF_ZVAFX_H
