/*
 * Carries a table request from its filter to its delivered rows. A live object is found by handle,
 * counted while in use and given back with Drop; RequestDetail holds the predicates as typed
 * values. CheckForException turns each value it needs back into text and passes it to
 * ColumnIsException, which can compare through the IsException overloads. Rows passed to InsertRow
 * collect in rows_ until Dispatch or DispatchAndClear hands those past dispatched_ to the
 * context's sink. The request's mutex guards rows, cursors and sizes, while a separate lock guards
 * the handle table.
 */
#include "zvafx.h"

#include "afx_capsule.h"
#include "agf_requests.h"
#include "ywn.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace agf {

namespace {

// Handles of live objects.  Leaked on purpose: it outlives the agent's static destructors.
struct HandleTable {
    // Guards the map and the counter. The functions below never hold it together with an object's
    // own mutex_, so the two locks have no order to keep.
    std::mutex mutex;
    std::unordered_map<ZvafxHandle, Referenced *> objects;
    // Counts up from 1 and numbers are not handed out again, so a stale handle finds nothing
    // instead of a newer object.
    ZvafxHandle next = 1;
};


HandleTable &handles() {
    static HandleTable &table = *new HandleTable();
    return table;
}

} // namespace

Referenced::Referenced(Kind kind) : kind_(kind) {
    HandleTable &t = handles();
    std::lock_guard<std::mutex> g(t.mutex);
    handle_ = t.next++;
    t.objects.emplace(handle_, this);
}

// The handle goes first so that no new reference can start. Taking mutex_ then waits for a last
// Drop that is still inside its locked section. References still held are reported but not waited
// for; that is the job of waitUnreferenced.
Referenced::~Referenced() {
    closeHandle();
    std::lock_guard<std::mutex> g(mutex_);
    if (const int left = references_.load(); left > 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "object %llu deleted with %d references left",
             static_cast<unsigned long long>(handle_), left);
    }
}

// Lookup and count happen in one hold of the table lock. Once closeHandle has returned, a
// reference is either already counted or can no longer be had through the handle. A wrong kind
// gives null and leaves the count alone; a non-null result obliges the caller to one Drop.
Referenced *Referenced::take(ZvafxHandle handle, Kind kind) {
    HandleTable &t = handles();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end() || it->second->kind_ != kind) return nullptr;
    it->second->acquire();
    return it->second;
}

void Referenced::acquire() { references_.fetch_add(1); }

void Referenced::Drop() {
    // With a count of 2 the exchange to 1 needs no lock; with a count of 1 the step to 0 goes
    // through mutex_. A failed exchange reloads held, so each round decides afresh on the current
    // count.
    int held = references_.load();
    for (;;) {
        // An unmatched Drop leaves the count at 0; a negative count would keep waitUnreferenced
        // from seeing the 0 it waits for.
        if (held <= 0) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "Drop without a reference on object %llu",
                 static_cast<unsigned long long>(handle_));
            return;
        }
        if (held > 1) {
            if (references_.compare_exchange_weak(held, held - 1)) return;
            continue;
        }
        // The last one goes under the mutex: the waiter, and whoever deletes the object
        // after it, sees the count reach 0 only once this call is done with the object.
        std::lock_guard<std::mutex> g(mutex_);
        // Fails when another thread took a reference meanwhile, say 1 became 2. The guard is then
        // released and the loop goes round with the new count.
        if (references_.compare_exchange_strong(held, 0)) {
            // Notified while the mutex is held: the waiter cannot return, and its owner cannot
            // destroy the condition variable, before this call has finished with it.
            dropped_.notify_all();
            return;
        }
    }
}

// Erasing a number that is already gone does nothing, so the destructor may repeat an earlier
// call.
void Referenced::closeHandle() {
    HandleTable &t = handles();
    std::lock_guard<std::mutex> g(t.mutex);
    t.objects.erase(handle_);
}

// Puts the object back under its old number, so handles given out before closeHandle work again.
// If it is still registered, nothing changes.
void Referenced::openHandle() {
    HandleTable &t = handles();
    std::lock_guard<std::mutex> g(t.mutex);
    t.objects.emplace(handle_, this);
}

// Call it after closeHandle, or a new take can raise the count again as soon as the wait ends. The
// last decrement happens under the same mutex, so the wake-up cannot be lost between test and
// sleep.
void Referenced::waitUnreferenced() {
    std::unique_lock<std::mutex> g(mutex_);
    dropped_.wait(g, [this] { return references_.load() == 0; });
}

} // namespace agf

// A result of 0 means only that the pointer was not null; a Drop that was ignored for want of a
// reference also gives 0.
int RES1_Drop(agf::Referenced *reference) {
    if (!reference) return -1;
    reference->Drop();
    return 0;
}

// ---- RequestDetail ------------------------------------------------------------------------

FLT1_FILTERINFO &RequestDetail::add(const std::string &column, _IntfOper oper,
                                    _IntfOper connective) {
    // The predicate record points into this element, for the column name here and for the value in
    // addPredicate. Elements must therefore stay in place while later predicates are added.
    Storage &s = storage_.emplace_back();
    s.column = column;
    FLT1_FILTERINFO f{};
    f.kind = 0;
    f.connective = static_cast<int16_t>(connective);
    f.oper = static_cast<int16_t>(oper);
    f.function = FLT1_FUNCTION_NONE;
    f.column = s.column.c_str();
    f.flags = 0;
    f.replacement = "";
    // The reference holds until the next add, which may move the records; each addPredicate fills
    // in the value at once.
    return predicates_.emplace_back(f);
}

void RequestDetail::addPredicate(const std::string &column, _IntfOper oper, int32_t value,
                                 _IntfOper connective) {
    FLT1_FILTERINFO &f = add(column, oper, connective);
    // The element that add has just appended, so add must run first.
    Storage &s = storage_.back();
    s.int4 = value;
    f.valueType = FLT1_VALUE_INT4;
    f.valueLength = sizeof(int32_t);
    f.value = &s.int4;
}

void RequestDetail::addPredicate(const std::string &column, _IntfOper oper, int64_t value,
                                 _IntfOper connective) {
    FLT1_FILTERINFO &f = add(column, oper, connective);
    Storage &s = storage_.back();
    s.int8 = value;
    f.valueType = FLT1_VALUE_INT8;
    f.valueLength = sizeof(int64_t);
    f.value = &s.int8;
}

void RequestDetail::addPredicate(const std::string &column, _IntfOper oper,
                                 std::string_view text, _IntfOper connective) {
    FLT1_FILTERINFO &f = add(column, oper, connective);
    Storage &s = storage_.back();
    // The record's length is 16 bits: longer texts are cut (the control verbs refuse them).
    s.text = text.substr(0, 32767);
    // The pointer below is taken after the text has been assigned, because the assignment may
    // change the string's buffer.
    f.valueType = FLT1_VALUE_CHAR;
    f.valueLength = static_cast<int16_t>(s.text.size());
    f.value = s.text.c_str();
}

// ---- comparisons --------------------------------------------------------------------------

namespace {

// Indexed by operator number, so the order must follow _IntfOper, with LIKE as the last entry.
const char *const kOperatorNames[] = {"None", "EQ", "NE", "GE", "LE", "LT", "GT",
                                      "OR",   "AND", "NOT", "LIKE"};

const char *operatorName(int oper) {
    return oper >= 0 && oper <= INTF_LIKE ? kOperatorNames[oper] : "?";
}

// A '*'-only pattern: the pieces between the stars must appear in order, the first at the
// start and the last at the end; taking each middle piece at its leftmost place is right
// because a star can swallow anything in between.
bool likeMatch(std::string_view text, std::string_view pattern) {
    // For "a*b*ab" against "abcab" the head "a" leaves "bcab", the piece "b" leaves "cab", and the
    // last piece "ab" ends it: a match.
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    std::string_view head = pattern.substr(0, star);
    // On a text shorter than the head, substr gives the shorter text and the comparison fails, so
    // remove_prefix never runs past the end.
    if (text.substr(0, head.size()) != head) return false;
    // Matched bytes are cut off so that they cannot serve two pieces: "ab" does not match "ab*b".
    text.remove_prefix(head.size());
    pattern.remove_prefix(star + 1);
    for (;;) {
        star = pattern.find('*');
        // After a closing star the last piece is empty, and any remaining text ends with it; this
        // is how "12*" accepts 12345.
        if (star == std::string_view::npos) {
            // The last piece must end the text.
            return text.size() >= pattern.size() &&
                   text.substr(text.size() - pattern.size()) == pattern;
        }
        std::string_view piece = pattern.substr(0, star);
        pattern.remove_prefix(star + 1);
        if (piece.empty()) continue;
        size_t at = text.find(piece);
        if (at == std::string_view::npos) return false;
        text.remove_prefix(at + piece.size());
    }
}

// Both sides share one type, so signed and unsigned values never mix. Operators that are no
// comparison, such as INTF_AND, give 0.
template <typename T> int compareResult(_IntfOper oper, const T &a, const T &b) {
    switch (oper) {
    case INTF_EQ: return a == b;
    case INTF_NE: return a != b;
    case INTF_GE: return a >= b;
    case INTF_LE: return a <= b;
    case INTF_LT: return a < b;
    case INTF_GT: return a > b;
    default: return 0;
    }
}

// Turns a stored value back into the text form ColumnIsException takes, for example the 4-byte 90
// into "90". A null value becomes an empty text, and a type other than the two integers is read as
// characters of valueLength bytes.
std::string thresholdText(const FLT1_FILTERINFO &f) {
    if (!f.value) return "";
    switch (f.valueType) {
    case FLT1_VALUE_INT4: {
        int32_t v;
        std::memcpy(&v, f.value, sizeof v);
        return std::to_string(v);
    }
    case FLT1_VALUE_INT8: {
        int64_t v;
        std::memcpy(&v, f.value, sizeof v);
        return std::to_string(v);
    }
    default:
        return std::string(static_cast<const char *>(f.value),
                           static_cast<size_t>(std::max<int16_t>(f.valueLength, 0)));
    }
}

// Stands in for a null detail, so the methods can use detail_ without a check. Requests without a
// detail share this one object, so it must not be modified. It is never destroyed.
RequestDetail &emptyDetail() {
    static RequestDetail &detail = *new RequestDetail();
    return detail;
}

} // namespace

int zvafx::IsException(_IntfOper oper, int64_t value, const char *threshold) {
    if (!threshold) return 0;
    std::string_view t(threshold);
    if (oper == INTF_LIKE) return likeMatch(std::to_string(value), t);
    int64_t limit = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), limit);
    // The whole threshold must be one number in range. "5x" stops early, "" has no digits and
    // "99999999999999999999" overflows; they match under no comparison, not even INTF_NE.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return compareResult(oper, value, limit);
}

int zvafx::IsException(_IntfOper oper, uint64_t value, const char *threshold) {
    if (!threshold) return 0;
    std::string_view t(threshold);
    if (oper == INTF_LIKE) return likeMatch(std::to_string(value), t);
    // A negative threshold cannot be parsed as unsigned, so it is only checked for form and 1
    // against 0 stands in for the comparison: 0 against "-1" gives 1 for INTF_GT and 0 for
    // INTF_LT.
    if (!t.empty() && t.front() == '-') {
        int64_t negative = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), negative);
        if (ec != std::errc() || end != t.data() + t.size()) return 0;
        // Every unsigned value lies above the threshold.
        return compareResult(oper, 1, 0);
    }
    uint64_t limit = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), limit);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return compareResult(oper, value, limit);
}

// Widening the value keeps thresholds beyond 32 bits intact: -5 is less than "3000000000", and
// INT32_MAX is not greater.
int zvafx::IsException(_IntfOper oper, int32_t value, const char *threshold) {
    return IsException(oper, static_cast<int64_t>(value), threshold);
}

int zvafx::IsException(_IntfOper oper, const char *text, const char *threshold, int width) {
    // A null text is accepted with width 0 and reads as empty.
    if (!threshold || width < 0 || (!text && width > 0)) return 0;
    size_t n = static_cast<size_t>(width);
    // The text ends at the first NUL within width, and trailing blanks go after that: the 8 bytes
    // "ab", NUL, "zz" and three blanks become "ab". The threshold is not trimmed, so "abc " never
    // equals a column value.
    if (const void *nul = n ? std::memchr(text, '\0', n) : nullptr)
        n = static_cast<size_t>(static_cast<const char *>(nul) - text);
    while (n > 0 && text[n - 1] == ' ') --n;
    std::string_view value(text ? text : "", n);
    std::string_view limit(threshold);
    if (oper == INTF_LIKE) return likeMatch(value, limit);
    return compareResult(oper, value, limit);
}

// ---- zvafx ---------------------------------------------------------------------------------

zvafx::zvafx(RequestDetail *detail, ContextInfo *context, TableManager *manager)
    : Referenced(Kind::Request), detail_(detail ? detail : &emptyDetail()), context_(context),
      manager_(manager) {}

zvafx::~zvafx() = default;

void zvafx::PrintSelf() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "request %s: application <%s> table <%s> interval %lld ms sample type %d",
         context_ ? context_->name.c_str() : "", ApplicationName(), TableName(),
         static_cast<long long>(_get_interval()), _get_sampletype());
    DumpThresholds();
}

int zvafx::RunRemote() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "RunRemote is not supported for table <%s>", TableName());
    return ZVAFX_NOT_SUPPORTED;
}

// RowSize releases the mutex before the other overload takes it. A size that is not positive is
// refused there; with size 4, "abcdefgh" is kept as "abcd".
int zvafx::InsertRow(const char *row) { return InsertRow(row, RowSize()); }

int zvafx::InsertRow(const char *row, int length) {
    TRC1_FUNCTION();
    if (!row || length <= 0 || length > 32767) {
        TRC1(TRC1_ERROR, "refused a row of %d bytes for table <%s>", row ? length : -1,
             TableName());
        return ZVAFX_BAD_ROW;
    }
    std::lock_guard<std::mutex> g(mutex_);
    // Runs before the first row is kept, since clearing rows_ leaves its capacity. The clamp turns
    // a default of 0 into 1 and 5000 into 1024.
    if (rows_.capacity() == 0) rows_.reserve(static_cast<size_t>(std::clamp(allocationDefault_, 1, 1024)));
    rows_.emplace_back(row, static_cast<size_t>(length));
    return ZVAFX_OK;
}

// Returns 1 when a group of predicates joined by AND holds completely; OR starts the next group.
// For "a and b or c" with only b failing, b makes group false, its OR resets group to true, and c
// as the last predicate returns 1. Without predicates the row passes unread.
int zvafx::CheckForException(const char *row) {
    const std::vector<FLT1_FILTERINFO> &predicates = detail_->predicates();
    if (predicates.empty()) return 1;
    bool group = true;
    for (size_t i = 0; i < predicates.size(); ++i) {
        const FLT1_FILTERINFO &p = predicates[i];
        // Once a predicate has failed, the rest of its group is not evaluated, but the loop still
        // walks on to find the OR that ends it.
        if (group) {
            std::string threshold = thresholdText(p);
            group = ColumnIsException(row, p.column, static_cast<_IntfOper>(p.oper),
                                      threshold.c_str()) != 0;
        }
        // The size test makes the last predicate close its group whatever its connective says.
        if (i + 1 == predicates.size() || p.connective == INTF_OR) {
            if (group) return 1;
            group = true;
        }
    }
    return 0;
}

int zvafx::CommandCompleted(ZvafxAutomationCapsule *) { return ZVAFX_OK; }

const char *zvafx::GetSubnode() {
    std::lock_guard<std::mutex> g(mutex_);
    // The empty string marks the end and is returned again until ResetGetSubnode. An empty name in
    // the list would read as the end too.
    if (nextSubnode_ >= detail_->subnodes.size()) return "";
    return detail_->subnodes[nextSubnode_++].c_str();
}

void zvafx::ResetGetSubnode() {
    std::lock_guard<std::mutex> g(mutex_);
    nextSubnode_ = 0;
}

int zvafx::IsHistoryRequest() const { return detail_->historyKind; }
int zvafx::QueryState() const { return detail_->state; }

// Returns 0 with the next predicate and 1 at the end. A null info also gives 1 and does not move
// the cursor. The copied record still points into the detail, which must outlive its use.
int zvafx::GetFilterInfo(FLT1_FILTERINFO *info) {
    if (!info) return 1;
    std::lock_guard<std::mutex> g(mutex_);
    if (nextFilter_ >= detail_->predicates().size()) return 1;
    *info = detail_->predicates()[nextFilter_++];
    return 0;
}

void zvafx::ResetFilterIndex() {
    std::lock_guard<std::mutex> g(mutex_);
    nextFilter_ = 0;
}

int zvafx::_get_sampletype() const { return detail_->sampleType; }
int zvafx::Interval() const { return detail_->intervalSeconds; }
// Widened before multiplying: a 32-bit product would overflow from 2147484 seconds on.
int64_t zvafx::_get_interval() const { return static_cast<int64_t>(detail_->intervalSeconds) * 1000; }

void zvafx::DumpThresholds() {
    TRC1_FUNCTION();
    // Leaves before the threshold texts are built when this trace level is off.
    if (!TRC1_ON(TRC1_STATE)) return;
    const std::vector<FLT1_FILTERINFO> &predicates = detail_->predicates();
    if (predicates.empty()) TRC1(TRC1_STATE, "no thresholds");
    for (size_t i = 0; i < predicates.size(); ++i) {
        const FLT1_FILTERINFO &p = predicates[i];
        TRC1(TRC1_STATE, "threshold %zu: %s %s '%s' %s", i + 1, p.column, operatorName(p.oper),
             thresholdText(p).c_str(), i + 1 < predicates.size() ? operatorName(p.connective) : "");
    }
}

// The pointers these getters return belong to the detail or the context and last no longer than
// those strings stay unchanged.
const char *zvafx::ApplicationName() const { return detail_->applicationName.c_str(); }
const char *zvafx::TableName() const { return detail_->tableName.c_str(); }
const char *zvafx::SituationName() const { return context_ ? context_->name.c_str() : ""; }
const char *zvafx::DestinationNode() const { return context_ ? context_->destinationNode.c_str() : ""; }

int zvafx::GetColumnInfoByName(const char *name, ColumnInfo *info) {
    if (!name || !info) return 1;
    const int count = NumColumns();
    for (int i = 0; i < count; ++i) {
        ColumnInfo column{};
        // A column that cannot be described is passed over and the search goes on. The caller's
        // info is written only on a match.
        if (GetColumnInfo(&column, i) != 0) continue;
        if (strncmp(column.name, name, sizeof column.name) == 0) {
            *info = column;
            return 0;
        }
    }
    return 1;
}

// Copies the row under the lock, so the caller's text survives a later clear by another thread.
// The index counts from the oldest kept row, including rows already dispatched.
bool zvafx::GetRowData(int row, std::string &out) const {
    std::lock_guard<std::mutex> g(mutex_);
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
    out = rows_[static_cast<size_t>(row)];
    return true;
}

void zvafx::FinishedAutomationCommand(ZvafxAutomationCapsule *capsule) {
    if (!capsule) return;
    // Marked first, so that CommandCompleted receives a capsule that is already finished.
    capsule->MarkFinished();
    CommandCompleted(capsule);
}

int zvafx::Dispatch() {
    std::lock_guard<std::mutex> g(mutex_);
    agf::RowSink *sink = context_ ? context_->sink : nullptr;
    if (!sink) return ZVAFX_NO_CONSUMER;
    // Copies only the rows not yet sent: with three sent and "late" added, the batch is "late"
    // alone. An empty batch is delivered too, so the result still tells whether the sink accepts.
    std::vector<std::string> batch(rows_.begin() + static_cast<std::ptrdiff_t>(dispatched_), rows_.end());
    // Moves on before the delivery, so rows the sink refuses are not offered again; without a sink
    // it stays where it was.
    dispatched_ = rows_.size();
    // Delivered under the request's lock, so that batches of two threads keep their order.
    return sink->deliver(std::move(batch)) ? ZVAFX_OK : ZVAFX_NO_CONSUMER;
}

zvafx *zvafx::UseHandle(agf::ZvafxHandle handle) {
    // The kind check in take is what makes this cast valid. The caller owes one Drop for a
    // non-null result.
    return static_cast<zvafx *>(take(handle, Kind::Request));
}

int zvafx::DispatchAndClear(std::string row, bool keep) {
    if (keep && (row.empty() || row.size() > 32767)) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "refused a row of %zu bytes for table <%s>", row.size(), TableName());
        // A refused row counts as not kept, so the rows already waiting still go out.
        keep = false;
    }
    std::lock_guard<std::mutex> g(mutex_);
    agf::RowSink *sink = context_ ? context_->sink : nullptr;
    bool delivered = false;
    if (!sink) {
        // Nobody takes the rows: they are forgotten all the same.
    } else if (rows_.size() == dispatched_) {
        // Nothing else waits (the usual case): the row goes on as it is.
        delivered = keep ? sink->deliver(std::move(row)) : sink->deliver(std::vector<std::string>());
    } else {
        if (keep) rows_.push_back(std::move(row));
        // With "sent" dispatched, "waiting" kept and "two" passed in, the batch is "waiting",
        // "two". The strings can be moved out because rows_ is cleared below.
        std::vector<std::string> batch(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(dispatched_)),
                                       std::make_move_iterator(rows_.end()));
        delivered = sink->deliver(std::move(batch));
    }
    // Reached on every path, delivered or not. Both change together because dispatched_ is an
    // offset into rows_; left behind, it would point past the end at the next Dispatch.
    rows_.clear();
    dispatched_ = 0;
    return delivered ? ZVAFX_OK : ZVAFX_NO_CONSUMER;
}

int zvafx::DispatchAndClear(std::vector<std::string> rows) {
    const auto refused = [](const std::string &row) { return row.empty() || row.size() > 32767; };
    if (std::any_of(rows.begin(), rows.end(), refused)) {
        TRC1_FUNCTION();
        for (const std::string &row : rows)
            if (refused(row)) TRC1(TRC1_ERROR, "refused a row of %zu bytes for table <%s>", row.size(), TableName());
        // Takes out just the refused rows; the others keep their order and are still sent.
        rows.erase(std::remove_if(rows.begin(), rows.end(), refused), rows.end());
    }
    std::lock_guard<std::mutex> g(mutex_);
    agf::RowSink *sink = context_ ? context_->sink : nullptr;
    bool delivered = false;
    if (!sink) {
        // Nobody takes the rows: they are forgotten all the same.
    } else if (rows_.size() == dispatched_) {
        delivered = sink->deliver(std::move(rows));
    } else {
        std::vector<std::string> batch(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(dispatched_)),
                                       std::make_move_iterator(rows_.end()));
        // Rows that were already waiting go ahead of the new ones.
        batch.insert(batch.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        delivered = sink->deliver(std::move(batch));
    }
    rows_.clear();
    dispatched_ = 0;
    return delivered ? ZVAFX_OK : ZVAFX_NO_CONSUMER;
}

void zvafx::ClearCount() {
    std::lock_guard<std::mutex> g(mutex_);
    rows_.clear();
    dispatched_ = 0;
}

// Counts kept rows, sent or not; Dispatch alone does not lower it.
int zvafx::RowCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(rows_.size());
}

void zvafx::SetRowSize(int size) {
    std::lock_guard<std::mutex> g(mutex_);
    rowSize_ = size;
}

int zvafx::RowSize() const {
    std::lock_guard<std::mutex> g(mutex_);
    return rowSize_;
}

// Stored unchecked and clamped in InsertRow. It has no effect once rows_ has storage.
void zvafx::SetAllocationDefault(int rows) {
    std::lock_guard<std::mutex> g(mutex_);
    allocationDefault_ = rows;
}

int zvafx::AllocationDefault() const {
    std::lock_guard<std::mutex> g(mutex_);
    return allocationDefault_;
}

// ---- lists ---------------------------------------------------------------------------------

void LinkedList::Append(void *item) { items_.push_back(item); }

// Removes the first entry with this address, so an item appended twice needs two calls. The item
// itself is not deleted.
bool LinkedList::Remove(void *item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

bool LinkedList::Contains(const void *item) const {
    return std::find(items_.begin(), items_.end(), item) != items_.end();
}

void *LinkedListIter::Next() {
    // The position is an index, not a pointer to an element. After Next has returned a from a, b,
    // c, removing a shifts the rest forward and the next call returns c.
    if (!list_ || next_ >= list_->items_.size()) return nullptr;
    return list_->items_[next_++];
}
