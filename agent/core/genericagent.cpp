/*
 * Connects the framework's data requests to the query classes that hold an attribute group's rows.
 * A request object registers its filter items and interval under an ID when it is built, and takes
 * them back when it is destroyed. For a sample it lists the query classes concerned, has them
 * collect, here or on the thread pool, and sends their data as it becomes ready or the timeout
 * passes. Events go the other way: the manager looks up the registered table manager by name and
 * hands the row to its active requests, which filter and dispatch it. The subnode lock covers
 * subnode look-ups and in-use marks, a separate mutex the interval maps, and the manager's own
 * lock the delivery of events.
 */
#include "genericagent.h"
#include "subnodemanager.h"

#include "afx.h"
#include "metadata.h"
#include "metric.h"
#include "resultsmanager.h"
#include "returncode.h"
#include "rowlayout.h"
#include "threadpool.h"
#include "ywn.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>

// ---- request information -------------------------------------------------------------------

void deleteRequestInfoList(List *items) {
    // Deleting a List leaves its elements alive (tsGetQueryList relies on that for query classes),
    // so the items have to be deleted one by one first.
    if (!items) return;
    for (int i = 0; i < items->getCount(); ++i) delete static_cast<RequestInfoItem *>(items->get(i));
    delete items;
}

namespace {

// Indexed by the framework's code, and shared by comparison operators and connectives: 1 gives
// "EQ", 8 gives "AND". The range check in operatorCodeName must change together with the number of
// entries.
const char *const kOperatorNames[] = {"None", "EQ", "NE", "GE", "LE", "LT", "GT", "OR", "AND", "NOT"};

// A malloc'd copy of text (null for null); failed reports a copy that could not be made.
char *copyOrNull(const char *text, bool &failed) {
    // failed is set here but never cleared, so a caller can make several copies and test the flag
    // once. A null text is a valid absence and leaves the flag alone.
    if (!text) return nullptr;
    char *copy = strdup(text);
    if (!copy) failed = true;
    return copy;
}

// A new item with copies of the four texts, or null when memory runs out ("malloc failed").
RequestInfoItem *makeItem(const char *name, const char *value, const char *oper, const char *connective) {
    TRC1_FUNCTION();
    auto *item = new (std::nothrow) RequestInfoItem();
    // Starts true when the item itself could not be allocated, so one test below covers that case
    // and a failed copy alike; deleting a null item does nothing.
    bool failed = item == nullptr;
    if (item) {
        item->name = copyOrNull(name, failed);
        item->value = copyOrNull(value, failed);
        item->oper = copyOrNull(oper, failed);
        item->connective = copyOrNull(connective, failed);
    }
    if (failed) {
        TRC1(TRC1_ERROR, "malloc failed");
        delete item;
        return nullptr;
    }
    return item;
}

// Needed beside integerValue, which answers 0 both for a real zero and for a value that is missing
// or not an integer.
bool isIntegerValue(const FLT1_FILTERINFO &p) {
    return p.value && (p.valueType == FLT1_VALUE_INT4 || p.valueType == FLT1_VALUE_INT8);
}

int64_t integerValue(const FLT1_FILTERINFO &p) {
    if (!p.value) return 0;
    // The value type decides how many bytes are read, 4 or 8. memcpy is used because the untyped
    // value pointer promises no alignment for an integer.
    if (p.valueType == FLT1_VALUE_INT4) {
        int32_t v;
        memcpy(&v, p.value, sizeof v);
        return v;
    }
    if (p.valueType == FLT1_VALUE_INT8) {
        int64_t v;
        memcpy(&v, p.value, sizeof v);
        return v;
    }
    return 0;
}

// The bytes of a character value (its length, never past a NUL).
std::string characterValue(const FLT1_FILTERINFO &p) {
    // The value need not end in a NUL: strnlen stops at valueLength bytes at the latest. With
    // length 8 and the bytes "abc" followed by a NUL, the result is "abc".
    if (!p.value || p.valueLength <= 0) return std::string();
    const auto *text = static_cast<const char *>(p.value);
    return std::string(text, strnlen(text, static_cast<size_t>(p.valueLength)));
}

// The value as a provider reads it in an item: decimal integers, else the character bytes.
std::string valueText(const FLT1_FILTERINFO &p) {
    // 32 bytes are ample: the longest 64-bit decimal has 20 characters including its sign, plus
    // the NUL. An integer predicate without a value comes out as "0".
    char number[32];
    if (p.valueType == FLT1_VALUE_INT4) {
        snprintf(number, sizeof number, "%d", static_cast<int>(integerValue(p)));
        return number;
    }
    if (p.valueType == FLT1_VALUE_INT8) {
        snprintf(number, sizeof number, "%lld", static_cast<long long>(integerValue(p)));
        return number;
    }
    return characterValue(p);
}

bool isColumn(const FLT1_FILTERINFO &p, const char *name) { return p.column && strcmp(p.column, name) == 0; }

// The name a predicate's item carries: its column, or for the pseudo column PARMA marked
// with kind 300 and flag 0x40, the real attribute in its replacement name.
const char *predicateName(const FLT1_FILTERINFO &p) {
    TRC1_FUNCTION();
    // All the conditions must hold; otherwise the predicate keeps its own column name, which may
    // be null. buildRequestInfo skips a predicate without a name.
    if (isColumn(p, "PARMA") && p.kind == 300 && (p.flags & 0x40) && p.replacement) {
        TRC1(TRC1_DETAIL, "Replacing PARMA with %s", p.replacement);
        return p.replacement;
    }
    return p.column;
}

// The history kind matters for exception and event samples alone: an exception sample with kind 0
// is a NON_HISTORICAL_SITUATION, with any other kind a HISTORICAL_SITUATION. A demand sample is
// DEMAND whatever its kind, and an unknown sample type is logged and treated the same way.
const char *requestTypeText(int sampleType, int historyKind) {
    TRC1_FUNCTION();
    switch (sampleType) {
    case ZVAFX_SAMPLE_DEMAND:
        return "DEMAND";
    case ZVAFX_SAMPLE_EXCEPTION:
    case ZVAFX_SAMPLE_EVENT:
        return historyKind != 0 ? "HISTORICAL_SITUATION" : "NON_HISTORICAL_SITUATION";
    default:
        TRC1(TRC1_ERROR, "Unexpected sample type %d, reporting the request as DEMAND", sampleType);
        return "DEMAND";
    }
}

// Serialises every use of the groups' interval maps (insert, remove, look-up).
std::mutex &intervalMapMutex() {
    // A function-local static is built on first use, and the language makes that thread-safe, so
    // the mutex exists however early a request is created. One mutex serves the maps of all
    // groups.
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Codes outside 0 to 9 give null, and the callers treat that differently: serializeFilter writes
// "illegal", while buildRequestInfo leaves the item's text null.
const char *operatorCodeName(int code) { return code >= 0 && code <= 9 ? kOperatorNames[code] : nullptr; }

// Writes the predicates as groups joined by OR: an OR closes the current parenthesis and opens a
// new one, any other connective is written inside the group. A EQ 5 (AND), B NE 'x' (OR), C GT 3
// becomes ((A EQ 5) AND (B NE 'x')) OR ((C GT 3)). A predicate's connective links it to the one
// after it, so it is kept until the next predicate is written. Without predicates the text is
// "()".
std::string GenericAgent::serializeFilter(const std::vector<FLT1_FILTERINFO> &predicates) {
    TRC1_FUNCTION();
    auto nameOf = [](int code) {
        const char *name = operatorCodeName(code);
        return name ? name : "illegal";
    };
    // Character values are quoted; a quote or backslash inside is escaped, so that a value
    // cannot end its quotes early and change the filter a provider reads.
    auto quoted = [](const FLT1_FILTERINFO &p) {
        if (p.valueType == FLT1_VALUE_INT4 || p.valueType == FLT1_VALUE_INT8) return valueText(p);
        std::string text = "'";
        for (char c : characterValue(p)) {
            if (c == '\'' || c == '\\') text += '\\';
            text += c;
        }
        text += '\'';
        return text;
    };

    std::string filter = "(";
    bool first = true;
    int previousConnective = INTF_NONE;
    for (size_t i = 0; i < predicates.size(); ++i) {
        const FLT1_FILTERINFO &p = predicates[i];
        // Skipped before first and previousConnective change, so the text gets no stray
        // connective: with A (AND), PARMA (OR), B, the result joins A and B with AND.
        if (isColumn(p, "PARMA")) continue;
        if (!first) {
            if (previousConnective == INTF_OR) {
                filter += ") OR (";
            } else {
                filter += ' ';
                filter += nameOf(previousConnective);
                filter += ' ';
            }
        }
        first = false;
        const char *column = p.column ? p.column : "";
        int connective = p.connective;
        // A scan takes up two predicates: the first has the column and the text searched for, the
        // second the integer outcome. Column MSG with 'err' followed by 1 is written (SCAN(MSG) EQ
        // 'err'); followed by 0 it is written with NE.
        if (p.function == FLT1_FUNCTION_STRSCAN) {
            // The predicate after a scan carries the scan's result (1: found).
            const FLT1_FILTERINFO *result = i + 1 < predicates.size() ? &predicates[i + 1] : nullptr;
            const char *oper = "EQ";
            if (!result || !isIntegerValue(*result)) {
                TRC1(TRC1_ERROR, "Filter element STRSCAN value not integer. Illegal type found - %d\n",
                     result ? static_cast<int>(result->valueType) : 0);
            } else if (integerValue(*result) != 1) {
                oper = "NE";
            }
            filter += "(SCAN(";
            filter += column;
            filter += ") ";
            filter += oper;
            filter += ' ';
            filter += quoted(p);
            filter += ')';
            if (result) {
                // The second predicate of the pair is the one that borders on what follows, so its
                // connective joins the scan to the next predicate. If its code is out of range,
                // the first predicate's connective stays in force.
                if (operatorCodeName(result->connective)) connective = result->connective;
                // Steps over the outcome predicate, which would otherwise be written again as a
                // comparison of its own.
                ++i;
            }
        } else {
            filter += '(';
            if (p.function == FLT1_FUNCTION_SUBSTR) {
                filter += "SUBSTR(";
                filter += column;
                filter += ')';
            } else {
                filter += column;
            }
            filter += ' ';
            filter += nameOf(p.oper);
            filter += ' ';
            filter += quoted(p);
            filter += ')';
        }
        previousConnective = connective;
    }
    filter += ')';
    TRC1(TRC1_DETAIL, "filter : %s\n", filter.c_str());
    return filter;
}

// Makes the items a provider asked for by name: the two pseudo items first, then the predicates in
// filter order. The caller owns the list and frees it with deleteRequestInfoList. Null means that
// nothing was asked for, nothing matched or memory ran out, so a list that is returned has at
// least one item. If either pseudo item cannot be made, the whole list is given up.
List *GenericAgent::buildRequestInfo(const std::vector<FLT1_FILTERINFO> &predicates, int sampleType,
                                     int historyKind, const HashMap *wanted) {
    TRC1_FUNCTION();
    if (!wanted) return nullptr;
    auto *items = new (std::nothrow) List();
    if (!items) {
        TRC1(TRC1_ERROR, "malloc failed");
        return nullptr;
    }
    if (wanted->contains("_REQ_TYPE")) {
        RequestInfoItem *item = makeItem("_REQ_TYPE", requestTypeText(sampleType, historyKind), nullptr, nullptr);
        if (!item) {
            deleteRequestInfoList(items);
            return nullptr;
        }
        items->add(item);
    }
    if (wanted->contains("_FILTER")) {
        const std::string filter = serializeFilter(predicates);
        RequestInfoItem *item = makeItem("_FILTER", filter.c_str(), nullptr, nullptr);
        if (!item) {
            deleteRequestInfoList(items);
            return nullptr;
        }
        items->add(item);
    }
    for (size_t i = 0; i < predicates.size(); ++i) {
        const FLT1_FILTERINFO &p = predicates[i];
        const char *name = predicateName(p);
        const bool scan = p.function == FLT1_FUNCTION_STRSCAN;
        // The predicate that carries a scan's result belongs to the scan and makes no item.
        const FLT1_FILTERINFO *result = scan && i + 1 < predicates.size() ? &predicates[i + 1] : nullptr;
        // Must come before the check for wanted names: when a scan is passed over, its outcome
        // predicate has to go with it, or the next turn would take it for an ordinary comparison.
        if (result) ++i;
        if (!name || !wanted->contains(name)) continue;
        const std::string value = valueText(p);
        const char *oper;
        int connective = p.connective;
        if (scan) {
            if (!result) {
                TRC1(TRC1_ERROR, "STRSCAN element of filter not complete.");
                oper = "EQ";
            } else {
                oper = integerValue(*result) == 1 ? "EQ" : "NE";
                connective = result->connective;
            }
        } else {
            oper = operatorCodeName(p.oper);
        }
        RequestInfoItem *item = makeItem(name, value.c_str(), oper, operatorCodeName(connective));
        // Unlike the pseudo items above, a predicate item that cannot be allocated is just left
        // out, and the provider still gets the others.
        if (item) items->add(item);
    }
    // An empty list becomes null, so that startRequest registers nothing and endRequest has
    // nothing to withdraw.
    if (items->getCount() == 0) {
        delete items;
        return nullptr;
    }
    return items;
}

// Looks up what startRequest stored under the request's ID. The map holds the number itself in
// place of a pointer, so there is nothing to dereference or free. As startRequest stores no zero
// interval, 0 with found false means that the request is unknown, has ended or has no interval.
int64_t GenericAgent::getRequestInterval(AttributeGroupMeta *meta, const char *requestStartedID, bool *found) {
    if (found) *found = false;
    if (!meta || !requestStartedID) return 0;
    std::lock_guard<std::mutex> g(intervalMapMutex());
    HashMap *map = meta->getIntervalMap();
    if (!map || !map->contains(requestStartedID)) return 0;
    if (found) *found = true;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(map->get(requestStartedID)));
}

// ---- subnodes ------------------------------------------------------------------------------

namespace SubnodeLink {

// The subnode lock as the rest of the agent sees it. The look-ups below go through
// existingSubnodeManager and read a null manager as having no subnodes, so an agent without them
// gets false or null rather than an error.
void acquireLock() { SubnodeManager::acquireLock(); }
void releaseLock() { SubnodeManager::releaseLock(); }

bool generateManagedSystemName(VYClientClass *query, char *buffer, size_t size) {
    // Cleared before any check, so a failed call leaves an empty text in a usable buffer. A buffer
    // under 33 bytes is refused. The name is built in a local array and then copied within the
    // caller's size, which keeps the result terminated.
    if (buffer && size > 0) buffer[0] = '\0';
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    if (!manager || !buffer || size < 33) return false;
    char name[64];
    if (!manager->generateSubnodeManagedSystemName(query, name)) return false;
    snprintf(buffer, size, "%s", name);
    return true;
}

bool isManagingSubnode(const char *subnodeName) {
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    return manager && manager->isManagingSubnode(subnodeName);
}

VYClientClass *getSubnodeQueryClass(const char *subnodeName, AttributeGroupMeta *meta) {
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    return manager ? manager->getSubnodeQueryClass(subnodeName, meta) : nullptr;
}

List *getAllSubnodeQueryClasses(AttributeGroupMeta *meta) {
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    List *copies = manager ? manager->getAllSubnodeQueryClasses(meta) : nullptr;
    // The caller gets a list of its own to delete, as endRequest and tsGetQueryList do. The query
    // classes in it are shared, not copied, and must not be deleted with it.
    return copies ? new List(copies) : nullptr;
}

void discoveryAttributeGroupWasUpdated(VYClientClass *discoveryGroup) {
    // Only a ResultsManager can be a discovery group for the subnode manager; any other query
    // class is ignored without an error.
    if (auto *dag = dynamic_cast<ResultsManager *>(discoveryGroup))
        SubnodeManager::getSubnodeManager()->discoveryAttributeGroupWasUpdated(dag);
}

void updateDiscoveryAttributeGroupForSubnode(const char *subnodeName) {
    if (SubnodeManager *manager = SubnodeManager::existingSubnodeManager())
        manager->updateDiscoveryAttributeGroupForSubnode(subnodeName);
}

} // namespace SubnodeLink

namespace {

// Holds the subnode lock for a scope.
class SubnodeGuard {
public:
    // Ties the lock to a scope so that early returns, such as the several in tsGetQueryList,
    // release it. Copying is ruled out because a copy would release the lock a second time.
    SubnodeGuard() { SubnodeLink::acquireLock(); }
    ~SubnodeGuard() { SubnodeLink::releaseLock(); }
    SubnodeGuard(const SubnodeGuard &) = delete;
    SubnodeGuard &operator=(const SubnodeGuard &) = delete;
};

std::unique_ptr<char[]> copyName(const char *name) {
    // The name must not be null. A copy is needed because the sources do not last: one caller
    // passes a local array, the other the text of the current GetSubnode step.
    const size_t n = strlen(name);
    auto copy = std::make_unique<char[]>(n + 1);
    memcpy(copy.get(), name, n + 1);
    return copy;
}

// Reads an integer column in its own width (host byte order), sign-extended: the row
// writers store 2-, 4- and 8-byte columns that way and keep the low bytes of other widths.
int64_t readInteger(const char *column, int width) {
    // Columns are packed in the row and may start at any address, so they are copied out with
    // memcpy instead of being read through a cast pointer.
    switch (width) {
    case 2: {
        int16_t v;
        memcpy(&v, column, sizeof v);
        return v;
    }
    case 4: {
        int32_t v;
        memcpy(&v, column, sizeof v);
        return v;
    }
    case 8: {
        int64_t v;
        memcpy(&v, column, sizeof v);
        return v;
    }
    default:
        break;
    }
    if (width <= 0) return 0;
    // Other widths are put together with the lowest byte first, from at most 8 bytes. Three bytes
    // FF FF FF give 0xFFFFFF; bit 23 is set, so the bits from 24 up are filled and the result is
    // -1, while 05 00 00 gives 5. The test for n below 8 also prevents a shift by 64, which the
    // language leaves undefined.
    const int n = width < 8 ? width : 8;
    uint64_t bits = 0;
    for (int i = n - 1; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(column[i]);
    if (n < 8 && (bits & (uint64_t{1} << (8 * n - 1)))) bits |= ~uint64_t{0} << (8 * n);
    return static_cast<int64_t>(bits);
}

// The framework's column type of an attribute.
int16_t columnType(const AttributeMeta *attr) {
    // Text types are settled first; after that the size decides, and the type number only
    // separates signed from unsigned at 8 bytes. A text column named ORIGINNODE is reported like a
    // type 2 column.
    const int32_t type = attr->type();
    if (type == 1) return attr->name() && strcmp(attr->name(), "ORIGINNODE") == 0 ? ZVAFX_COLUMN_TEXT9 : ZVAFX_COLUMN_TEXT;
    if (type == 2) return ZVAFX_COLUMN_TEXT9;
    if (attr->size() == 2) return ZVAFX_COLUMN_INT2;
    if (attr->size() == 8) return RowLayout::isUnsignedType(type) ? ZVAFX_COLUMN_UINT8 : ZVAFX_COLUMN_INT8;
    return ZVAFX_COLUMN_INT4;
}

// The packed row, column by column, at dump level; traced under the caller's descriptor.
void traceRow(TRC1_Descriptor &trc1_fn_, const AttributeGroupMeta *meta, const char *row, int length,
              bool with64Bit) {
    // The trace macros find their descriptor by the name trc1_fn_, so the parameter has to keep
    // that name. Leaving early spares the column walk when dumps are off.
    if (!TRC1_ON(TRC1_DUMP) || !meta || !row) return;
    TRC1(TRC1_DUMP, "Row: {\n");
    for (int i = 0; i < meta->noOfColumns(); ++i) {
        const AttributeMeta *attr = meta->columnAt(i);
        const int offset = attr->rowOffset();
        const int width = attr->size();
        // A row can be shorter than the metadata says, and columns that do not fit are left out:
        // at offset 40 with width 8, a column is shown only if the row has at least 48 bytes.
        if (offset < 0 || width <= 0 || offset + width > length) continue;
        const char *name = attr->name() ? attr->name() : "";
        // Text columns have a fixed width and need not end in a NUL, so the width is passed as the
        // precision that stops the print.
        if (RowLayout::isStringType(attr->type()))
            TRC1(TRC1_DUMP, "  %s=%.*s\n", name, width, row + offset);
        else if (with64Bit && RowLayout::isUnsignedType(attr->type()) && width == 8)
            TRC1(TRC1_DUMP, "  %s=%llu\n", name, static_cast<unsigned long long>(readInteger(row + offset, width)));
        else if (with64Bit && RowLayout::is64BitType(attr->type()))
            TRC1(TRC1_DUMP, "  %s=%lld\n", name, static_cast<long long>(readInteger(row + offset, width)));
        else
            TRC1(TRC1_DUMP, "  %s=%d\n", name, static_cast<int>(readInteger(row + offset, width)));
    }
    TRC1(TRC1_DUMP, "}\n");
}

} // namespace

// ---- GenericAgentBase ----------------------------------------------------------------------

GenericAgentBase::GenericAgentBase(RequestDetail *detail, ContextInfo *context, GenericAgentManager *manager)
    : zvafx(detail, context, manager), manager_(manager) {
    TRC1_FUNCTION();
    AttributeGroupMeta *meta = manager ? manager->attributeGroupMeta() : nullptr;
    // A request without metadata is still built, with row size 0. NumColumns then answers 0 and
    // GetColumnInfo GENERIC_AGENT_BAD_COLUMN.
    if (meta) {
        TRC1(TRC1_STATE, "Setting row size to %d for table <%s>", meta->rowSize(), meta->tableName());
        SetRowSize(meta->rowSize());
        SetAllocationDefault(10);
    } else {
        if (manager)
            TRC1(TRC1_STATE, "Note: userDataInfo object not yet created.\n");
        else
            TRC1(TRC1_ERROR, "Warning: GenericAgentManager pointer was NULL.\n");
        SetRowSize(0);
        SetAllocationDefault(1);
    }
}

GenericAgentBase::~GenericAgentBase() = default;

void GenericAgentBase::PrintSelf() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "request %p: application <%s> table <%s> interval %lld ms sample type %d",
         static_cast<void *>(this), ApplicationName(), TableName(), static_cast<long long>(_get_interval()),
         _get_sampletype());
    DumpThresholds();
}

int GenericAgentBase::NumColumns() {
    TRC1_FUNCTION();
    AttributeGroupMeta *meta = manager_ ? manager_->attributeGroupMeta() : nullptr;
    if (!meta) {
        TRC1(TRC1_ERROR, "Error: coInfo not set for application <%s> table <%s>\n", ApplicationName(), TableName());
        return 0;
    }
    return meta->noOfColumns();
}

int GenericAgentBase::GetColumnInfo(ColumnInfo *info, int column) {
    TRC1_FUNCTION();
    AttributeGroupMeta *meta = manager_ ? manager_->attributeGroupMeta() : nullptr;
    if (!meta) {
        TRC1(TRC1_ERROR, "Error: coInfo not set.\n");
        return GENERIC_AGENT_BAD_COLUMN;
    }
    // Columns are numbered from 0, so with 5 columns the last valid number is 4.
    if (column < 0 || column >= meta->noOfColumns() || !info) {
        TRC1(TRC1_ERROR, "Error: colno %d is invalid\n", column);
        return GENERIC_AGENT_BAD_COLUMN;
    }
    const AttributeMeta *attr = meta->columnAt(column);
    memset(info->name, 0, sizeof info->name);
    snprintf(info->name, sizeof info->name, "%s", attr->name() ? attr->name() : "");
    info->type = columnType(attr);
    // Length and offset are 16-bit fields in the framework's structure, which holds values up to
    // 32767.
    info->length = static_cast<int16_t>(attr->size());
    info->offset = static_cast<int16_t>(attr->rowOffset());
    TRC1(TRC1_STATE, "colno:        <%d>\n", column);
    TRC1(TRC1_STATE, "info->name:   <%s>\n", info->name);
    TRC1(TRC1_STATE, "info->type:   <%d>\n", info->type);
    TRC1(TRC1_STATE, "info->length: <%d>\n", info->length);
    TRC1(TRC1_STATE, "info->offset: <%d>\n", info->offset);
    return 0;
}

int GenericAgentBase::ColumnIsException(const char *row, const char *column, _IntfOper oper, const char *threshold) {
    TRC1_FUNCTION();
    // A result of 0 stands for no exception and also for everything that cannot be judged: a
    // missing row, column name, manager or metadata, an unknown column, one outside the row, or an
    // unknown type.
    if (!column || !row) return 0;
    if (!manager_) {
        TRC1(TRC1_ERROR, "Warning: _tblMgr not set.\n");
        return 0;
    }
    AttributeGroupMeta *meta = manager_->attributeGroupMeta();
    if (!meta) {
        TRC1(TRC1_ERROR, "Warning: coInfo cannot be resolved.\n");
        return 0;
    }
    const AttributeMeta *attr = meta->findColumn(column);
    if (!attr) return 0;
    const int offset = attr->rowOffset();
    const int width = attr->size();
    // The column must lie inside the row the framework holds.
    const int rowSize = RowSize() > 0 ? RowSize() : meta->rowSize();
    if (offset < 0 || width <= 0 || offset + width > rowSize) {
        TRC1(TRC1_ERROR, "column %s (offset %d, width %d) lies outside the %d-byte row", column, offset, width,
             rowSize);
        return 0;
    }
    const char *value = row + offset;
    const int32_t type = attr->type();
    switch (type) {
    case 0:
    case 3:
    case 4:
    case 5: {
        const int64_t v = readInteger(value, width);
        // This overload compares 32-bit numbers, so a larger value is held at the limit to keep
        // its side of the threshold. 3000000000 becomes 2147483647, where a plain cast would wrap
        // to -1294967296.
        const int32_t v32 = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
        return IsException(oper, v32, threshold);
    }
    case 1:
    case 2:
        // The width goes along because the text in the row has no terminator to rely on.
        return IsException(oper, value, threshold, width);
    case 6:
    case 7:
    case 8:
    case 9:
        return IsException(oper, readInteger(value, width), threshold);
    case RowLayout::UNSIGNED_64BIT_TYPE:
        // The cast selects the unsigned comparison. Taken as signed, a value with its top bit set
        // would look negative: 18446744073709551615 would count as -1.
        if (width == 8) return IsException(oper, static_cast<uint64_t>(readInteger(value, width)), threshold);
        return IsException(oper, readInteger(value, width), threshold);
    default:
        return 0;
    }
}

// ---- GenericAgent --------------------------------------------------------------------------

GenericAgent::GenericAgent(RequestDetail *detail, ContextInfo *context, GenericAgentManager *manager)
    : GenericAgentBase(detail, context, manager), tableMgr_(manager), context_(context) {
    TRC1_FUNCTION();
    // The object's address serves as the ID, unique for as long as the object lives. A later
    // request may get the same address, so endRequest has to remove what is stored under it. The
    // ID must be ready before startRequest, which uses it as the key.
    snprintf(requestStartedID_, sizeof requestStartedID_, "%p", static_cast<void *>(this));
    requestStartedID_[16] = '\0';
    sitInfo("Starting situation ");
    startRequest();
}

// Builds a request with no detail or context but goes through the same start, which is why sitInfo
// tests context_ for null.
GenericAgent::GenericAgent(GenericAgentManager *manager) : GenericAgent(nullptr, nullptr, manager) {}

GenericAgent::~GenericAgent() {
    TRC1_FUNCTION();
    sitInfo("Stopping situation ");
    endRequest();
}

void GenericAgent::sitInfo(const char *what) {
    TRC1_FUNCTION();
    // Leaves before touching the subnode cursor when the trace is off. Only exception and event
    // samples are situations; the rest are not reported.
    if (!TRC1_ON(TRC1_SITUATION)) return;
    const int type = _get_sampletype();
    if (type != ZVAFX_SAMPLE_EXCEPTION && type != ZVAFX_SAMPLE_EVENT) return;
    const char *name = context_ ? context_->name.c_str() : "";
    if (context_ && !context_->destinationNode.empty()) {
        TRC1(TRC1_SITUATION, "%s - %s with interval %d on table %s on main node %s", what, name, Interval(),
             TableName(), context_->destinationNode.c_str());
        return;
    }
    // GetSubnode moves a cursor that tsGetQueryList and endRequest use as well, so it is reset
    // before the walk and again after it. A null or an empty name ends the walk.
    ResetGetSubnode();
    for (const char *subnode = GetSubnode(); subnode && *subnode; subnode = GetSubnode())
        TRC1(TRC1_SITUATION, "%s - %s with interval %d on table %s on subnode %s", what, name, Interval(), TableName(),
             subnode);
    ResetGetSubnode();
}

std::vector<FLT1_FILTERINFO> GenericAgent::readPredicates() {
    std::vector<FLT1_FILTERINFO> predicates;
    // The filter index is reset on both sides of the loop, so each reading starts at the first
    // predicate and startRequest can read again after dumpFilter. The structures are copied but
    // the pointers inside them are not, so the texts and values still belong to the source.
    ResetFilterIndex();
    FLT1_FILTERINFO info{};
    while (GetFilterInfo(&info) == 0) predicates.push_back(info);
    ResetFilterIndex();
    return predicates;
}

void GenericAgent::dumpFilter() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    TRC1(TRC1_DETAIL, "sample type %d, history %d, interval %d", _get_sampletype(), IsHistoryRequest(), Interval());
    const std::vector<FLT1_FILTERINFO> predicates = readPredicates();
    for (size_t i = 0; i < predicates.size(); ++i) {
        const FLT1_FILTERINFO &p = predicates[i];
        TRC1(TRC1_DETAIL, "filter %zu: kind %d column %s function %d oper %d value '%s' connective %d", i,
             p.kind, p.column ? p.column : "", static_cast<int>(p.function), p.oper, valueText(p).c_str(),
             p.connective);
    }
}

void GenericAgent::startRequest() {
    TRC1_FUNCTION();
    applName_.copy(ApplicationName());
    tableName_.copy(TableName());
    meta_ = tableMgr_ ? tableMgr_->attributeGroupMeta() : nullptr;
    dumpFilter();
    // Without metadata nothing is registered, and endRequest leaves at the same test.
    if (!meta_) return;
    if (const HashMap *wanted = meta_->getRequestInfoMap()) {
        // This object keeps ownership of the list; endRequest withdraws it from the query classes
        // and then deletes it.
        requestInfo_ = buildRequestInfo(readPredicates(), _get_sampletype(), IsHistoryRequest(), wanted);
        if (requestInfo_) {
            if (VYClientClass *query = meta_->query())
                query->setRequestInfo(requestStartedID_, requestInfo_);
            else
                TRC1(TRC1_ERROR, "No query class for table <%s> to take the request information", TableName());
        }
    }
    const int64_t interval = _get_interval();
    if (interval != 0) {
        TRC1(TRC1_DETAIL, "interval=%lld for reqID=%s", static_cast<long long>(interval), requestStartedID_);
        std::lock_guard<std::mutex> g(intervalMapMutex());
        // The number itself is stored as the pointer, so removing the entry frees nothing.
        // getRequestInterval casts it back.
        meta_->getIntervalMap()->put(requestStartedID_, reinterpret_cast<void *>(static_cast<intptr_t>(interval)));
    } else {
        TRC1(TRC1_DETAIL, "no interval for reqID=%s", requestStartedID_);
    }
}

void GenericAgent::endRequest() {
    TRC1_FUNCTION();
    if (!meta_) return;
    if (requestInfo_) {
        // Held until the list is deleted, so that the set of subnode query classes stays the same
        // during the withdrawal. The order matters: the information is removed from the query
        // classes first and freed afterwards, so that no class can reach a freed list through the
        // ID.
        SubnodeGuard guard;
        int notified = 0;
        auto removeFrom = [&](VYClientClass *query) {
            if (!query) return;
            TRC1(TRC1_DETAIL, "Removing requestInfo with requestStartedID and reqInfoList for %s\n",
                 query->getAttributeGroup());
            query->removeRequestInfo(requestStartedID_);
            ++notified;
        };
        if (meta_->subnodeType()) {
            // A historical request goes to the query classes of all subnodes, any other only to
            // the managed subnodes that the request names.
            if (IsHistoryRequest()) {
                List *copies = SubnodeLink::getAllSubnodeQueryClasses(meta_);
                if (copies)
                    for (int i = 0; i < copies->getCount(); ++i) removeFrom(static_cast<VYClientClass *>(copies->get(i)));
                delete copies;
            } else {
                ResetGetSubnode();
                for (const char *subnode = GetSubnode(); subnode && *subnode; subnode = GetSubnode())
                    if (SubnodeLink::isManagingSubnode(subnode))
                        removeFrom(SubnodeLink::getSubnodeQueryClass(subnode, meta_));
                ResetGetSubnode();
            }
        } else {
            removeFrom(meta_->query());
        }
        if (notified == 0) TRC1(TRC1_ERROR, "Deleted requestInfo - No query classes notified.");
        // startRequest registered the list with the group's own query class, while the subnode
        // branches above go to the classes of the subnodes, so the group's own class is served
        // here.
        if (VYClientClass *own = meta_->query()) own->removeRequestInfo(requestStartedID_);
        deleteRequestInfoList(requestInfo_);
        requestInfo_ = nullptr;
    }
    // The subnode lock was released with the block above, so this function does not hold the two
    // locks together.
    std::lock_guard<std::mutex> g(intervalMapMutex());
    if (HashMap *map = meta_->getIntervalMap()) map->remove(requestStartedID_);
}

int GenericAgent::IsRowException(const char *row) { return CheckForException(row); }

int GenericAgent::AddData(const char *row, int length) {
    TRC1_FUNCTION();
    // Set before the row is tested, because ColumnIsException checks column positions against this
    // size. Demand requests keep every row, others only rows that meet their condition; 2 tells
    // the caller that the row was left out.
    SetRowSize(length);
    traceRow(trc1_fn_, meta_, row, length, true);
    if (_get_sampletype() == ZVAFX_SAMPLE_DEMAND) return InsertRow(row);
    if (IsRowException(row)) return InsertRow(row);
    return 2;
}

int GenericAgent::AddEvent(std::string row) {
    TRC1_FUNCTION();
    const int length = static_cast<int>(std::min(row.size(), static_cast<size_t>(INT32_MAX)));
    SetRowSize(length);
    traceRow(trc1_fn_, meta_, row.data(), length, true);
    // What AddData keeps, InsertRow keeps in RowSize() bytes: the row's own length here.
    const bool keep = !row.empty() && (_get_sampletype() == ZVAFX_SAMPLE_DEMAND || IsRowException(row.data()));
    // keep is worked out in its own statement because the row is given away here. A row that is
    // not kept still leads to a dispatch, and an empty row is never kept.
    return DispatchAndClear(std::move(row), keep);
}

int GenericAgent::AddEvents(std::vector<std::string> rows) {
    TRC1_FUNCTION();
    // Handled apart because the next line needs a last row; the dispatch takes place all the same.
    if (rows.empty()) return DispatchAndClear(std::move(rows));
    SetRowSize(static_cast<int>(std::min(rows.back().size(), static_cast<size_t>(INT32_MAX))));
    const bool demand = _get_sampletype() == ZVAFX_SAMPLE_DEMAND;
    size_t kept = 0;
    // The rows are traced only at dump level: a stream's rows skip the call.
    const bool dump = TRC1_ON(TRC1_DUMP);
    for (std::string &row : rows) {
        if (dump)
            traceRow(trc1_fn_, meta_, row.data(),
                     static_cast<int>(std::min(row.size(), static_cast<size_t>(INT32_MAX))), true);
        if (row.empty() || !(demand || IsRowException(row.data()))) continue;
        // Rows that pass are moved down over those that fail, in their order. With A, B, C and B
        // failing, kept is 1 when C is reached, C moves to slot 1, and the resize leaves A, C. The
        // address test avoids moving a string onto itself, which would leave its content
        // unspecified.
        if (&rows[kept] != &row) rows[kept] = std::move(row);
        ++kept;
    }
    rows.resize(kept);
    return DispatchAndClear(std::move(rows));
}

void GenericAgent::TakeSample() {
    TRC1_FUNCTION();
    if (!tableMgr_) return;
    sitInfo("Collecting data for situation ");
    // Taken before collection starts, so that time spent collecting on this thread counts towards
    // the timeout in tsSubmitData.
    SVC1_Time start{};
    SVC1_GetTime(&start);
    std::vector<QueryToServe> queries;
    tsGetQueryList(queries);
    tsCollectData(queries);
    tsSubmitData(queries, start.seconds);
}

void GenericAgent::tsGetQueryList(std::vector<QueryToServe> &queries) {
    TRC1_FUNCTION();
    if (!meta_) return;
    // Held over the whole selection: a query class is looked up and marked in use under one lock,
    // and tsSubmitData clears the mark under the same lock after sending. A null subnode name in
    // the list stands for the agent's own node.
    SubnodeGuard guard;
    if (!meta_->subnodeType()) {
        VYClientClass *query = meta_->query();
        if (!query) {
            TRC1(TRC1_ERROR, "No query class serves table <%s>", TableName());
            return;
        }
        query->setGenericAgentInUse(true);
        queries.push_back({query, nullptr});
        return;
    }
    // A historical request for all subnodes names none of them, so each name is generated from its
    // query class.
    if (IsHistoryRequest() && (QueryState() & ZVAFX_STATE_ALL_SUBNODES)) {
        List *copies = SubnodeLink::getAllSubnodeQueryClasses(meta_);
        if (!copies) {
            TRC1(TRC1_DETAIL, "Historical req recv with SubnodeQueries = NULL. \n");
            return;
        }
        for (int i = 0; i < copies->getCount(); ++i) {
            auto *query = static_cast<VYClientClass *>(copies->get(i));
            char name[64];
            SubnodeLink::generateManagedSystemName(query, name, sizeof name);
            query->setGenericAgentInUse(true);
            queries.push_back({query, copyName(name)});
        }
        // Frees only the list; the query classes it pointed to are now in queries.
        delete copies;
        return;
    }
    ResetGetSubnode();
    for (;;) {
        const char *subnode = GetSubnode();
        if (!subnode) {
            TRC1(TRC1_ERROR, "GetSubnode() unexpectedly returned NULL, assuming no more subnodes");
            break;
        }
        // An empty name is the normal end of the subnodes, whereas the null above is unexpected
        // and logged. A subnode that is not managed is skipped and the walk goes on.
        if (!*subnode) break;
        if (!SubnodeLink::isManagingSubnode(subnode)) {
            TRC1(TRC1_ERROR, "Subnode %s is not managed by this agent.", subnode);
            continue;
        }
        if (VYClientClass *query = SubnodeLink::getSubnodeQueryClass(subnode, meta_)) {
            query->setGenericAgentInUse(true);
            queries.push_back({query, copyName(subnode)});
        }
    }
    ResetGetSubnode();
}

void GenericAgent::tsCollectData(std::vector<QueryToServe> &queries) {
    TRC1_FUNCTION();
    for (QueryToServe &q : queries) {
        VYClientClass *query = q.query;
        auto *results = dynamic_cast<ResultsManager *>(query);
        const bool aggregating = results && results->isAggregatingData();
        // A job goes to the pool only with a timeout of at least 1 and a query class that is
        // eligible, not purely event based and not aggregating. Any other class collects on this
        // thread, and tsCollectData waits for it.
        if (impatientCollectorTimeout >= 1 && query->isThreadPoolEligible() && !query->isPureEventBased() &&
            !aggregating) {
            // A collection is already queued for this query class, so a second job is not
            // submitted; tsSubmitData waits for the first one to refresh the data.
            if (query->isOnQueue()) continue;
            if (!threadPool) {
                TRC1(TRC1_ERROR, "ERROR: impatientCollectorTimeout is set but threadPool is NULL, can't submit job");
                continue;
            }
            // The job gets its own copy of the ID because after a timeout it may still be queued
            // when this request is gone.
            auto *job = new CollectDataJob(query, strdup(requestStartedID_));
            job->setUseCache(true);
            threadPool->submitJob(job);
            continue;
        }
        TRC1(TRC1_DETAIL, "Calling collectDataIfNeeded on %s:%s\n", q.subnode ? q.subnode.get() : "",
             query->getAttributeGroup());
        query->collectDataIfNeeded(requestStartedID_);
    }
}

void GenericAgent::tsSubmitData(std::vector<QueryToServe> &queries, int64_t startSeconds) {
    TRC1_FUNCTION();
    const int timeout = impatientCollectorTimeout;
    while (!queries.empty()) {
        SVC1_Time now{};
        SVC1_GetTime(&now);
        const int64_t elapsed = now.seconds - startSeconds;
        // With a timeout below 1 this is true at once and a single pass sends everything. With 10,
        // an expired pool-eligible class is passed over at 3 seconds and looked at again a second
        // later; from 10 seconds on, its older data is sent.
        const bool impatient = timeout < 1 || elapsed >= timeout;
        TRC1(TRC1_DETAIL, "elapsed time <%d>, time remaining until timeout <%d>", static_cast<int>(elapsed),
             static_cast<int>(timeout - elapsed));
        std::vector<size_t> sent;
        for (size_t i = 0; i < queries.size(); ++i) {
            VYClientClass *query = queries[i].query;
            if (query->isExpired() && !impatient && query->isThreadPoolEligible() && !query->isPureEventBased())
                continue;
            // The subnode manager learns of the new discovery results before the rows go out. The
            // lock is taken just for this call and is not held while data is sent.
            if (meta_ && meta_->isDiscoveryAttributeGroup()) {
                SubnodeGuard guard;
                SubnodeLink::discoveryAttributeGroupWasUpdated(query);
            }
            const char *node = queries[i].subnode ? queries[i].subnode.get() : "";
            if (impatient && timeout > 0)
                TRC1(TRC1_DETAIL, "Got impatient: returning older cached data for %s:%s", node,
                     query->getAttributeGroup());
            else
                TRC1(TRC1_DETAIL, "Returning fresh data for %s:%s", node, query->getAttributeGroup());
            query->sendDataToAFX(this, queries[i].subnode ? queries[i].subnode.get() : AFX_GetOriginnode());
            auto *results = dynamic_cast<ResultsManager *>(query);
            if (results && IsHistoryRequest()) results->setLastRequestWasHistorical();
            // The query class found its subnode unavailable, so the discovery group is brought up
            // to date for that subnode.
            if (queries[i].subnode && results && results->getPerfErrorCode() == SUBNODE_UNAVAILABLE) {
                SubnodeGuard guard;
                SubnodeLink::updateDiscoveryAttributeGroupForSubnode(queries[i].subnode.get());
            }
            sent.push_back(i);
        }
        {
            SubnodeGuard guard;
            // Erased from the back so that the remaining indexes stay valid: with 0 and 2 sent,
            // erasing 0 first would move entry 2 to position 1. The in-use mark is cleared while
            // the entry still exists.
            for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
                queries[*it].query->setGenericAgentInUse(false);
                queries.erase(queries.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
        // Sleeps with no subnode lock held, between passes over the classes still waiting for
        // fresh data.
        if (!queries.empty()) SVC1_MilliSleep(1000);
    }
}

// ---- GenericAgentManager -------------------------------------------------------------------

GenericAgentManager::GenericAgentManager(const char *applName, const char *tableName, AttributeGroupMeta *meta)
    : TableManager(applName, tableName), meta_(meta) {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Passing to TableManager app <%s> table <%s>\n", ApplicationName(), TableName());
    // No owner yet: the destructor takes an owner as the sign that the manager is registered and
    // has to be shut down.
    SetOwner(nullptr);
}

GenericAgentManager::~GenericAgentManager() {
    TRC1_FUNCTION();
    // The base destructor would leave the registry only after this part is gone; leaving it
    // first keeps the framework from asking a half-deleted manager for a request.
    if (Owner()) TableManager::Shutdown();
}

zvafx *GenericAgentManager::CreateZvafx(RequestDetail *detail, ContextInfo *context) {
    TRC1_FUNCTION();
    return new GenericAgent(detail, context, this);
}

bool GenericAgentManager::EmitsEvents() const {
    // The query class answers if there is one, otherwise the metadata's flag; without metadata the
    // table counts as emitting events.
    if (!meta_) return true;
    const VYClientClass *query = meta_->query();
    return query ? query->emitsEvents() : meta_->pureEventBased();
}

int GenericAgentManager::EventArrived(const char *row, int length) {
    // A null row or a length of 0 or less is passed on as an empty row. A GenericAgent request
    // does not keep it but still dispatches.
    if (!row || length <= 0) return EventArrived(std::string());
    return EventArrived(std::string(row, static_cast<size_t>(length)));
}

namespace {

// What one request takes of an event row, or of rows in their order: a row request gathers
// them as events; any other request adds them as data and dispatches and clears them.
int giveEvents(GenericAgent *request, std::string row) { return request->AddEvent(std::move(row)); }
int giveEvents(GenericAgent *request, std::vector<std::string> rows) { return request->AddEvents(std::move(rows)); }
void giveData(zvafx *request, const std::string &row) { request->AddData(row.data(), static_cast<int>(row.size())); }
void giveData(zvafx *request, const std::vector<std::string> &rows) {
    for (const std::string &row : rows) giveData(request, row);
}

// Hands a row, or rows, to each active request of the manager under its lock: the last request
// takes them themselves, every other one a copy.  0 or the last non-zero status.
template <typename Rows> int handToRequests(GenericAgentManager &manager, Rows rows) {
    // The manager's lock is held until the last request is served, so the list cannot change
    // during the walk by code that takes the same lock. left counts the requests still to come:
    // with two, the first sees 1 and gets a copy, the second sees 0 and takes the rows. A later
    // success does not wipe out an earlier non-zero status.
    int status = 0;
    std::lock_guard<std::recursive_mutex> g(manager.lock);
    ZvafxList *list = manager.GetRequestList();
    int left = list->Count();
    ZvafxListIter requests(list);
    while (zvafx *listed = requests.Next()) {
        --left;
        // UseHandle hands out a reference that Drop gives back below, so any new way out of the
        // loop body has to drop it too. A null result holds no reference.
        zvafx *request = zvafx::UseHandle(listed->Handle());
        if (!request) continue; // the framework is retiring it
        Rows mine = left > 0 ? rows : std::move(rows);
        int rc = 0;
        // The exact type is compared on purpose in effect: a class derived from GenericAgent takes
        // the general path, where its own AddData is called for the row.
        if (typeid(*request) == typeid(GenericAgent)) {
            rc = giveEvents(static_cast<GenericAgent *>(request), std::move(mine));
        } else {
            giveData(request, mine);
            rc = request->Dispatch();
            request->ClearCount();
        }
        if (rc != 0) status = rc;
        request->Drop();
    }
    return status;
}

// The registered table manager of the group's table, found in the framework's registry, for
// deliver: 1 without the registry or metadata, otherwise what deliver returns (0 when the
// table has no manager).
template <typename Deliver> int toTableManager(AttributeGroupMeta *meta, Deliver deliver) {
    TRC1_FUNCTION();
    // The registry is obtained with a reference, so every path after the null test must reach the
    // Drop at the end. That is why missing metadata sets a status instead of returning.
    RemoteManager *registry = RemoteManager::GetManager();
    if (!registry) {
        TRC1(TRC1_ERROR, "Error: RemoteManager pointer was NULL.\n");
        return 1;
    }
    int status = 0;
    if (!meta) {
        TRC1(TRC1_ERROR, "Error: _coInfo was NULL.\n");
        status = 1;
    } else if (auto *manager = dynamic_cast<GenericAgentManager *>(
                   registry->FindTableManager(meta->applName(), meta->tableName()))) {
        status = deliver(*manager);
    }
    registry->Drop();
    return status;
}

} // namespace

int GenericAgentManager::EventArrived(std::string row) {
    TRC1_FUNCTION();
    // The row goes to the manager registered under the group's names, which need not be this
    // object. It can be moved because toTableManager calls the function at most once.
    return toTableManager(meta_, [&](GenericAgentManager &manager) {
        traceRow(trc1_fn_, meta_, row.data(), static_cast<int>(row.size()), false);
        return manager.AddDataToEvent(std::move(row));
    });
}

int GenericAgentManager::AddDataToEvent(const char *row, int length) {
    if (!row || length <= 0) return AddDataToEvent(std::string());
    return AddDataToEvent(std::string(row, static_cast<size_t>(length)));
}

int GenericAgentManager::AddDataToEvent(std::string row) {
    TRC1_FUNCTION();
    // Goes straight to this manager's own requests without a registry look-up, which is what
    // EventArrived relies on once it has found the manager.
    return handToRequests(*this, std::move(row));
}

int GenericAgentManager::EventsArrived(std::vector<std::string> &rows) {
    TRC1_FUNCTION();
    // The caller's vector is moved from only when a registered manager is found. Without a
    // registry, metadata or manager the rows stay with the caller, untouched.
    return toTableManager(meta_, [&](GenericAgentManager &manager) {
        if (TRC1_ON(TRC1_DUMP))
            for (const std::string &row : rows)
                traceRow(trc1_fn_, meta_, row.data(), static_cast<int>(row.size()), false);
        return handToRequests(manager, std::move(rows));
    });
}

GenericAgentManager *newGenericAgent(const char *applName, const char *tableName, AttributeGroupMeta *meta) {
    TRC1_FUNCTION();
    // Both names are needed, as the registry finds a table manager by application and table.
    if (!applName || !*applName || !tableName || !*tableName) {
        TRC1(TRC1_ERROR, "Missing applName or table name");
        return nullptr;
    }
    auto *manager = new GenericAgentManager(applName, tableName, meta);
    TRC1(TRC1_STATE, "new GenericAgentManager app <%s> table <%s>: %p, owner %p", applName, tableName,
         static_cast<void *>(manager), static_cast<void *>(manager->Owner()));
    TRC1(TRC1_DATA, "new GenericAgentManager app <%s> table <%s>: %p, owner %p", applName, tableName,
         static_cast<void *>(manager), static_cast<void *>(manager->Owner()));
    // Stays CLOSED when there is no registry. The status is only traced: the manager is returned
    // and linked to its metadata whether or not registration worked, so a caller cannot tell from
    // the pointer that it is registered.
    int status = RemoteManager::CLOSED;
    if (RemoteManager *registry = RemoteManager::GetManager()) {
        status = registry->RegisterClass(manager);
        registry->Drop();
    }
    TRC1(TRC1_STATE, "RemoteManager::RegisterClass returned status=%d", status);
    if (meta) meta->setTableManager(manager);
    return manager;
}
