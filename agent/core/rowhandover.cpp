// Row hand-over: the query object packs its ResultInstance rows into the framework's fixed
// row layout (rowlayout.h) and hands each block to a request (sampled rows) or to the
// group's table manager, which copies it to every active request (event rows).
#include "afx.h"
#include "agf_requests.h"
#include "displayhint.h"
#include "genericagent.h"
#include "metadata.h"
#include "metric.h"
#include "numconv.h"
#include "resultsmanager.h"
#include "rowlayout.h"
#include "utf8string.h"
#include "startup.h"
#include "ywn.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// The time stamp text written into column 1 is CYYMMDDhhmmssmmm.
constexpr size_t kTimeStampSize = 17;

// v × 10^scale rounded half away from zero, as a 64-bit integer by the agent's one
// double-to-integer rule: a product beyond the 64-bit range, or NaN, is the most negative.
int64_t scaledValue(double value, int32_t scale) {
    const double product = value * std::pow(10.0, scale);
    return doubleToInt64(product < 0 ? product - 0.5 : product + 0.5);
}

// How one row is packed: its origin node, its time stamp text, whether text columns
// with a display hint are formatted through it and whether the block is all zeros already.
struct PackingOptions {
    const char *originNode;
    const char *timeStamp;
    bool displayHints;
    bool cleared;
};

// Text columns through the untraced core of VYClientClass::putString (unconverted) and
// putUTF8String, without their function and per-column traces: the event road packs every row
// of a stream this way while detail tracing is off.  A column that is not of a string type
// takes the traced writer, which reports it.
void putPlainText(char *block, const AttributeMeta *attr, const char *text) {
    if (!attr || attr->rowOffset() == -1 || !RowLayout::isStringType(attr->type())) {
        VYClientClass::putString(block, attr, text, false);
        return;
    }
    const int width = attr->size();
    if (width > 0) VYClientClass::writeTextColumn(block + attr->rowOffset(), width, text);
}

void putUTF8Text(char *block, const AttributeMeta *attr, const UTF8String *value) {
    const char *utf8 = value ? value->getUTF8Value() : nullptr;
    if (!attr || attr->rowOffset() == -1 || !utf8 || !RowLayout::isStringType(attr->type())) {
        VYClientClass::putUTF8String(block, attr, value);
        return;
    }
    const int width = attr->size();
    if (width > 0)
        VYClientClass::writeUTF8Column(block + attr->rowOffset(), width, utf8,
                                       value->getLength() > 0 ? value->getLength() : 0);
}

} // namespace

// How a group's event rows are packed, worked out once from its table's layout and its
// ordered attribute list: the column, offset and width each cell goes to, and whether it is a
// text column written straight.  A thread keeps the plans of the last few groups whose events
// it packed; a plan is made again when the group, its table, the attribute list or the
// packing generation (a row layout, an attribute's hidden or derived mark) changed since.
struct EventPackingPlan {
    // A leading text column (origin node, time stamp): written straight when plain.
    struct Text {
        const AttributeMeta *attr = nullptr;
        int offset = 0;
        int width = 0;
        bool plain = false;
    };
    struct Cell {
        const Metric *metric = nullptr;
        const AttributeMeta *column = nullptr; // null when hidden or past the table's columns
        bool derived = false;
        bool hidden = false;
        bool plainText = false; // a text column: a UTF-8 cell is written straight
        int offset = 0;
        int width = 0;
    };

    uint64_t owner = 0; // the query object's serial; 0: an empty slot
    const AttributeGroupMeta *meta = nullptr;
    uint32_t layout = 0;
    const List *metrics = nullptr;
    int metricCount = 0;
    bool timeStamp = false;
    bool instanceName = false;
    Text origin;
    Text stamp;
    const AttributeMeta *instanceNameColumn = nullptr;
    std::vector<Cell> cells;

    // The plan for the query object's event rows into meta's layout.
    static const EventPackingPlan &of(const ResultsManager &query, const AttributeGroupMeta &meta);

private:
    inline bool current(const ResultsManager &query, const AttributeGroupMeta &table, uint32_t generation) const;
    void make(const ResultsManager &query, const AttributeGroupMeta &table, uint32_t generation);
};

namespace {

constexpr size_t kPlansPerThread = 4;
// The thread's plans: looked up through plain pointers (no thread-exit bookkeeping on the way),
// owned beside them.
thread_local EventPackingPlan *threadPlans[kPlansPerThread] = {};
thread_local std::unique_ptr<EventPackingPlan> ownedPlans[kPlansPerThread];
thread_local size_t nextPlanSlot = 0;

EventPackingPlan::Text textColumn(const AttributeMeta *attr) {
    EventPackingPlan::Text text;
    text.attr = attr;
    text.plain = attr && attr->rowOffset() != -1 && RowLayout::isStringType(attr->type());
    if (text.plain) {
        text.offset = attr->rowOffset();
        text.width = attr->size();
    }
    return text;
}

// A numeric cell into its column (a double as its scaled integer); false for a text cell.
inline bool putNumericCell(char *block, const AttributeMeta *column, const ResultMetric &cell, const Metric &metric) {
    switch (cell.getValueKind()) {
    case RESULT_METRIC_INT32:
        VYClientClass::putInt(block, column, cell.getMetricValue());
        return true;
    case RESULT_METRIC_INT64:
        VYClientClass::putInt64(block, column, cell.getMetricValue64());
        return true;
    case RESULT_METRIC_UINT64:
        VYClientClass::putUInt64(block, column, cell.getMetricValueU64());
        return true;
    case RESULT_METRIC_DOUBLE:
        VYClientClass::putInt64(block, column, scaledValue(cell.getMetricValueDouble(), metric.getScale()));
        return true;
    default:
        return false;
    }
}

// What putPlainText writes, from the plan.
inline void putPlannedText(char *block, const EventPackingPlan::Text &column, const char *text) {
    if (!column.plain) {
        VYClientClass::putString(block, column.attr, text, false);
        return;
    }
    if (column.width > 0) VYClientClass::writeTextColumn(block + column.offset, column.width, text);
}

} // namespace

bool EventPackingPlan::current(const ResultsManager &query, const AttributeGroupMeta &table,
                               uint32_t generation) const {
    const List *list = query.getOrderedMetricList();
    return owner == query.serial_ && meta == &table && layout == generation && metrics == list &&
           metricCount == list->getCount() && timeStamp == query.doResultsReturnTimeStamp() &&
           instanceName == query.doResultsReturnInstName();
}

void EventPackingPlan::make(const ResultsManager &query, const AttributeGroupMeta &table, uint32_t generation) {
    owner = query.serial_;
    meta = &table;
    layout = generation;
    metrics = query.getOrderedMetricList();
    metricCount = metrics->getCount();
    timeStamp = query.doResultsReturnTimeStamp();
    instanceName = query.doResultsReturnInstName();
    // The columns in the order packRow takes them.
    const int columns = table.noOfColumns();
    int position = 0;
    auto nextColumn = [&]() -> const AttributeMeta * {
        const AttributeMeta *attr = position < columns ? table.columnAt(position) : nullptr;
        ++position;
        return attr;
    };
    origin = textColumn(nextColumn());
    stamp = timeStamp ? textColumn(nextColumn()) : Text{};
    instanceNameColumn = instanceName ? nextColumn() : nullptr;
    cells.clear();
    cells.reserve(static_cast<size_t>(metricCount));
    for (int i = 0; i < metricCount; ++i) {
        Cell cell;
        cell.metric = static_cast<const Metric *>(metrics->get(i));
        cell.derived = cell.metric->isDerived();
        cell.hidden = cell.metric->getIsHidden();
        if (!cell.hidden) cell.column = nextColumn();
        cell.plainText = cell.column && cell.column->rowOffset() != -1 && RowLayout::isStringType(cell.column->type());
        if (cell.plainText) {
            cell.offset = cell.column->rowOffset();
            cell.width = cell.column->size();
        }
        cells.push_back(cell);
    }
}

const EventPackingPlan &EventPackingPlan::of(const ResultsManager &query, const AttributeGroupMeta &meta) {
    const uint32_t generation = RowLayout::generation();
    EventPackingPlan *slot = nullptr;
    for (EventPackingPlan *plan : threadPlans) {
        if (!plan || plan->owner != query.serial_ || plan->meta != &meta) continue;
        if (plan->current(query, meta, generation)) [[likely]]
            return *plan;
        slot = plan;
        break;
    }
    if (!slot) {
        const size_t index = nextPlanSlot++ % kPlansPerThread;
        if (!ownedPlans[index]) ownedPlans[index] = std::make_unique<EventPackingPlan>();
        slot = threadPlans[index] = ownedPlans[index].get();
    }
    slot->make(query, meta, generation);
    return *slot;
}

uint64_t ResultsManager::newSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

static void packRow(ResultsManager &query, const AttributeGroupMeta &meta, ResultInstance &row, char *block,
                    int rowSize, const PackingOptions &options);

// Packs one event row (no display hints) into a cleared block: by the group's plan, the bytes
// packRow writes; with detail tracing on, by packRow and its traces.  timeStamp is a text of
// formatTimeStamp (kTimeStampSize - 1 characters).
static void packEventRow(ResultsManager &query, const AttributeGroupMeta &meta, ResultInstance &row, char *block,
                         int rowSize, const char *originNode, const char *timeStamp) {
    TRC1_FUNCTION();
    if (TRC1_ON(TRC1_DETAIL)) {
        packRow(query, meta, row, block, rowSize, {originNode, timeStamp, false, true});
        return;
    }
    const EventPackingPlan &plan = EventPackingPlan::of(query, meta);
    putPlannedText(block, plan.origin, originNode);
    if (plan.timeStamp) {
        // The stamp is always kStampLength characters: a column that holds them takes them
        // whole, blank-padded (what writeTextColumn writes, without measuring the text).
        constexpr int kStampLength = static_cast<int>(kTimeStampSize) - 1;
        if (plan.stamp.plain && plan.stamp.width >= kStampLength) {
            char *column = block + plan.stamp.offset;
            memcpy(column, timeStamp, kStampLength);
            if (plan.stamp.width > kStampLength)
                memset(column + kStampLength, ' ', static_cast<size_t>(plan.stamp.width - kStampLength));
        } else {
            putPlannedText(block, plan.stamp, timeStamp);
        }
    }
    if (plan.instanceName) VYClientClass::putString(block, plan.instanceNameColumn, row.getInstanceName(), false);

    ListCursor cells = row.getResultMetricList();
    cells.setToFirst();
    ListIterator derivedCells = row.getDerivedIterator();
    for (const EventPackingPlan::Cell &step : plan.cells) {
        const ResultMetric *cell = nullptr;
        if (step.derived) {
            if (derivedCells.hasNext()) cell = static_cast<const ResultMetric *>(derivedCells.next());
        } else if (cells.hasMoreElements()) {
            cell = static_cast<const ResultMetric *>(cells.getCurrentElement());
            cells.setToNext();
        }
        if (step.hidden) continue;
        const AttributeMeta *column = step.column;
        if (!cell || !column) {
            const char *name = step.metric->getPortrexMetricName() ? step.metric->getPortrexMetricName() : "";
            if (!cell)
                TRC1(TRC1_ERROR, "Metric %s is missing", name);
            else
                TRC1(TRC1_ERROR, "Metric %s has no column in table %s", name, meta.tableName());
            continue;
        }
        if (putNumericCell(block, column, *cell, *step.metric)) continue;
        switch (cell->getValueKind()) {
        case RESULT_METRIC_UTF8STRING: {
            const UTF8String *value = cell->getUTF8StringData();
            const char *utf8 = value ? value->getUTF8Value() : nullptr;
            if (!step.plainText || !utf8) {
                VYClientClass::putUTF8String(block, column, value);
            } else if (step.width > 0) {
                VYClientClass::writeUTF8Column(block + step.offset, step.width, utf8,
                                               value->getLength() > 0 ? value->getLength() : 0);
            }
            break;
        }
        case RESULT_METRIC_STRING:
            VYClientClass::putString(block, column, cell->getStringValue(), true);
            break;
        default:
            break;
        }
    }
}

// Packs one row into block (rowSize bytes, cleared here unless the options say it is).  Columns go in the metadata's
// column order: origin node, time stamp, instance name (when the flags ask for them), then
// every visible attribute of the ordered attribute list; a hidden attribute takes its cell
// but no column.
static void packRow(ResultsManager &query, const AttributeGroupMeta &meta, ResultInstance &row, char *block,
                    int rowSize, const PackingOptions &options) {
    TRC1_FUNCTION();
    if (!options.cleared) memset(block, 0, static_cast<size_t>(rowSize));
    const int columns = meta.noOfColumns();
    int position = 0;
    auto nextColumn = [&]() -> const AttributeMeta * {
        const AttributeMeta *attr = position < columns ? meta.columnAt(position) : nullptr;
        ++position;
        return attr;
    };

    // Event rows (no display hints) are packed without the per-column traces unless detail
    // tracing is on.
    const bool lean = !options.displayHints && !TRC1_ON(TRC1_DETAIL);
    if (lean) {
        putPlainText(block, nextColumn(), options.originNode);
        if (query.doResultsReturnTimeStamp()) putPlainText(block, nextColumn(), options.timeStamp);
    } else {
        VYClientClass::putString(block, nextColumn(), options.originNode, false);
        if (query.doResultsReturnTimeStamp()) VYClientClass::putString(block, nextColumn(), options.timeStamp, false);
    }
    if (query.doResultsReturnInstName())
        VYClientClass::putString(block, nextColumn(), row.getInstanceName(), false);

    ListCursor cells = row.getResultMetricList();
    cells.setToFirst();
    ListIterator derivedCells = row.getDerivedIterator();
    for (ListIterator attributes = query.getOrderedMetricListIterator(); attributes.hasNext();) {
        const auto *metric = static_cast<const Metric *>(attributes.next());
        const char *name = metric->getPortrexMetricName() ? metric->getPortrexMetricName() : "";
        const ResultMetric *cell = nullptr;
        if (metric->isDerived()) {
            TRC1(TRC1_DETAIL, "sending derived metric %s", name);
            if (derivedCells.hasNext()) cell = static_cast<const ResultMetric *>(derivedCells.next());
        } else {
            TRC1(TRC1_DETAIL, "sending metric %s", name);
            if (cells.hasMoreElements()) {
                cell = static_cast<const ResultMetric *>(cells.getCurrentElement());
                cells.setToNext();
            }
        }
        if (metric->getIsHidden()) {
            TRC1(TRC1_DETAIL, "Metric %s is hidden", name);
            continue;
        }
        const AttributeMeta *column = nextColumn();
        if (!cell) {
            TRC1(TRC1_ERROR, "Metric %s is missing", name);
            continue;
        }
        if (!column) {
            TRC1(TRC1_ERROR, "Metric %s has no column in table %s", name, meta.tableName());
            continue;
        }
        if (putNumericCell(block, column, *cell, *metric)) continue;
        switch (cell->getValueKind()) {
        case RESULT_METRIC_UTF8STRING:
            if (lean)
                putUTF8Text(block, column, cell->getUTF8StringData());
            else
                VYClientClass::putUTF8String(block, column, cell->getUTF8StringData());
            break;
        case RESULT_METRIC_STRING: {
            const char *text = cell->getStringValue();
            if (options.displayHints && column->hint() && text && *text) {
                TRC1(TRC1_STATE, "Processing display hint %s for value %s", column->hint(), text);
                char *formatted = DisplayHint::formatCell(column->hint(), text);
                VYClientClass::putString(block, column, formatted, true);
                free(formatted);
            } else {
                VYClientClass::putString(block, column, text, true);
            }
            break;
        }
        default:
            break;
        }
    }
}

static bool cellCountMatches(TRC1_Descriptor &trc1_fn_, const ResultsManager &query, const ResultInstance &row) {
    if (!query.isCheckingCellCount()) return true;
    if (row.getExpectedMetricCount() == static_cast<int32_t>(row.getActualMetricCount())) return true;
    TRC1(TRC1_STATE, "Expected %d metrics and got %d.  Skipping row.", row.getExpectedMetricCount(),
         static_cast<int>(row.getActualMetricCount()));
    return false;
}

bool ResultsManager::sendDataToAFX(GenericAgent *request, const char *originNode) {
    TRC1_FUNCTION();
    if (!isSendingEnabled()) return true;
    AttributeGroupMeta *meta = getAttrGroupMeta(request);
    if (!meta || meta->rowSize() <= 0) {
        TRC1(TRC1_ERROR, "No table metadata for the request on %s, no rows sent", getAttributeGroup());
        return true;
    }
    const int rowSize = meta->rowSize();
    auto block = std::make_unique<char[]>(static_cast<size_t>(rowSize));

    // The results mutex stays held until the last row is handed over, so that a publication
    // waits and the request sees one consistent set.
    acquireResultsLock();
    char timeStamp[kTimeStampSize];
    getTimeStamp(timeStamp);

    List *derived = getDerivedMetricList();
    const int derivedCount = derived ? derived->getCount() : 0;
    TRC1(TRC1_DETAIL,
         "about to check to see if we need to recalculate the derived values refreshInterval=%d, intervalBased=%s, "
         "derived count=%d",
         getRefreshInterval(), getIncludesIntervalBasedDerived() ? "true" : "false", derivedCount);
    // Interval-based derived values are computed again for this request's interval, on copies
    // of the rows: the published rows, shared by every request, keep their own values.
    bool recalculate = false;
    if (getRefreshInterval() > 0 && getIncludesIntervalBasedDerived() && derivedCount > 0) {
        bool found = false;
        const int64_t interval = GenericAgent::getRequestInterval(meta, request->getRequestStartedID(), &found);
        if (found) TRC1(TRC1_DETAIL, "got an interval - %d", static_cast<int>(interval));
        if (interval > 0) {
            TRC1(TRC1_DETAIL, "recalculating derived values for the interval");
            recalculate = true;
        }
    }

    const bool pureEvents = isPureEventBased();
    ListCursor rows = getResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
        if (!cellCountMatches(trc1_fn_, *this, *row)) continue;
        if (!row->passesFilter()) {
            TRC1(TRC1_DETAIL, "AG %s ResultInstance %s filtered out", getApplicationName(),
                 row->getInstanceName() ? row->getInstanceName() : "NULL");
            continue;
        }
        // An event row carries the time it arrived (or its summary time).
        const char *stamp = pureEvents && row->getTimestamp() ? row->getTimestamp() : timeStamp;
        std::unique_ptr<ResultInstance> copy;
        if (recalculate) {
            copy.reset(row->getDeepCopy());
            copy->clearDerivedMetrics();
            internalCalculateDerived(request->getRequestStartedID(), copy.get(), STORAGE_RECALCULATION);
        }
        packRow(*this, *meta, copy ? *copy : *row, block.get(), rowSize, {originNode, stamp, true, false});
        request->AddData(block.get(), rowSize);
    }
    releaseResultsLock();
    return true;
}

// The time stamp of an event arriving now.  A stream of events mostly falls in one second:
// its stamp is formatted once per thread and second.
static const char *eventTimeStamp() {
    thread_local long stampSeconds = -1;
    thread_local char stamp[kTimeStampSize];
    const long now = static_cast<long>(queryClock().wallTime().tv_sec);
    if (now != stampSeconds) {
        VYClientClass::formatTimeStamp(now, stamp, sizeof stamp);
        stampSeconds = now;
    }
    return stamp;
}

bool ResultsManager::sendEventDataToAFX(ResultInstance *row, bool useCache) {
    TRC1_FUNCTION();
    if (!row) return true;
    EventBatch *batch = EventBatch::current();
    char timeStamp[kTimeStampSize];
    memcpy(timeStamp, batch ? batch->timeStamp() : eventTimeStamp(), sizeof timeStamp);
    bool forward = true;
    if (isPureEventBased()) {
        row->setTimestamp(timeStamp, kTimeStampSize - 1); // formatTimeStamp writes all 16 characters
        if (useCache) {
            bool kept = false;
            forward = updatePureCache(row, &kept);
        }
    }
    if (!isSendingEnabled() || !forward) return true;

    auto *meta = batch ? batch->metaOf(getAttributeGroup())
                       : static_cast<AttributeGroupMeta *>(metaMap.get(getAttributeGroup()));
    GenericAgentManager *manager = meta ? meta->getManager() : nullptr;
    if (!manager || meta->rowSize() <= 0) {
        TRC1(TRC1_ERROR, "No table manager for attribute group %s, event not sent", getAttributeGroup());
        return true;
    }
    if (!cellCountMatches(trc1_fn_, *this, *row)) return true;
    // No request takes the table's events now: the row is not packed (unless its dump is traced).
    if (!manager->HasActiveRequests() && !TRC1_ON(TRC1_DUMP)) return true;

    const int rowSize = meta->rowSize();
    // Packed straight into the string that travels on to the consumer.
    const size_t blockSize = static_cast<size_t>(rowSize);
    std::string block = batch ? batch->newRow(blockSize) : std::string(blockSize, '\0');
    char subnodeName[64];
    const char *originNode = AFX_GetOriginnode();
    if (meta->subnodeType() && SubnodeLink::generateManagedSystemName(this, subnodeName, sizeof subnodeName))
        originNode = subnodeName;
    packEventRow(*this, *meta, *row, block.data(), rowSize, originNode, timeStamp);
    if (batch)
        batch->add(meta, std::move(block));
    else
        manager->EventArrived(std::move(block));
    return true;
}

// ---- event batches

namespace {
thread_local EventBatch *openBatch = nullptr;
// The row vector of the thread's last batch, kept for its next one.
thread_local std::vector<std::string> spareRows;
// Row strings the consumers handed back, taken from the pool a batch at a time and kept by
// the thread for its next rows (at most one of the pool's batches).
thread_local std::vector<std::string> spareBlocks;
} // namespace

EventBatch::EventBatch() : outer_(openBatch) {
    openBatch = this;
    rows_.swap(spareRows);
}

EventBatch::~EventBatch() {
    flush();
    openBatch = outer_;
    if (rows_.capacity() > spareRows.capacity()) rows_.swap(spareRows);
}

EventBatch *EventBatch::current() { return openBatch; }

AttributeGroupMeta *EventBatch::metaOf(const char *group) {
    if (!group) return nullptr;
    if (group != lookedUpGroup_) {
        lookedUpMeta_ = static_cast<AttributeGroupMeta *>(metaMap.get(group));
        lookedUpGroup_ = group;
    }
    return lookedUpMeta_;
}

const char *EventBatch::timeStamp() {
    static_assert(sizeof timeStamp_ == kTimeStampSize);
    if (!stamped_) {
        memcpy(timeStamp_, eventTimeStamp(), sizeof timeStamp_);
        stamped_ = true;
    }
    return timeStamp_;
}

void EventBatch::add(AttributeGroupMeta *meta, std::string row) {
    if (meta != meta_) flush();
    meta_ = meta;
    if (rows_.capacity() == 0) rows_.reserve(kRows);
    rows_.push_back(std::move(row));
    if (rows_.size() >= kRows) flush();
}

std::string EventBatch::newRow(size_t size) {
    if (spareBlocks.empty() && agf::RowPool::take(spareBlocks, kRows) == 0) return std::string(size, '\0');
    std::string row = std::move(spareBlocks.back());
    spareBlocks.pop_back();
    // A handed-back row of a stream mostly has the size already: cleared where it is.
    if (row.size() == size)
        memset(row.data(), 0, size);
    else
        row.assign(size, '\0');
    return row;
}

void EventBatch::flush() {
    if (rows_.empty()) return;
    // The manager as it is now: a table manager made again since the first row takes them.
    GenericAgentManager *manager = meta_ ? meta_->getManager() : nullptr;
    if (manager) {
        manager->EventsArrived(rows_);
    } else {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "No table manager for table %s: %zu events not sent", meta_ ? meta_->tableName() : "",
             rows_.size());
    }
    rows_.clear();
}
