#include "metadata.h"

#include "configxmlparser.h"
#include "cstringhelpers.h"
#include "expression.h"
#include "fatal.h"
#include "genericagent.h"
#include "rowlayout.h"
#include "startup.h"
#include "statusgroups.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <cstdarg>
#include <string>
#include <unicode/utf8.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Constructed with the start-up state; registers "metadata" before main.
MetadataXMLConfigParser metadataXMLConfigParser;

namespace {

// Groups that a later group of the same name replaced in metaMap while a query class still
// referred to them: kept until shutdown so that the query class never points at freed
// metadata.
std::vector<std::unique_ptr<AttributeGroupMeta>> &retiredGroups() {
    static std::vector<std::unique_ptr<AttributeGroupMeta>> groups;
    return groups;
}

// A description error in the metadata element: the message goes to standard error and the
// trace, and the agent ends.
[[noreturn]] __attribute__((format(printf, 1, 2))) void metadataError(const char *format, ...) {
    TRC1_FUNCTION();
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::string where = descriptionPosition();
    const char *separator = where.empty() ? "" : ": ";
    TRC1(TRC1_ERROR, "%s%sAgent description error: %s", where.c_str(), separator, message);
    fprintf(stderr, "%s%sAgent description error: %s\n", where.c_str(), separator, message);
    exit_with_notification(FATAL_METADATA_ERROR);
}

// Names the framework hands to clients: a column name must fit the framework's 128-byte name
// field with its NUL, and no client can show a name that is not UTF-8 text.  Group and table
// names follow the same bound.
constexpr size_t kMaxNameBytes = 127;

// Why the name cannot be used, or null when it can.
const char *nameFault(const char *name) {
    const size_t length = strnlen(name, kMaxNameBytes + 1);
    if (length > kMaxNameBytes) return "is longer than 127 bytes";
    int32_t i = 0;
    const int32_t end = static_cast<int32_t>(length);
    while (i < end) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t *>(name), i, end, c);
        if (c < 0) return "is not UTF-8 text";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return nullptr;
}

// The group's name as a message may show it: at most the bound, control bytes escaped.
std::string shownName(const char *name) {
    std::string out;
    for (const char *p = name; *p && out.size() < kMaxNameBytes; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (strlen(name) > out.size() && out.size() >= kMaxNameBytes) out += "...";
    return out;
}

// A type code is written in decimal digits; "text" or "" reads as 0 with atoi and makes a
// column of a type nobody wrote.
bool isDecimalCode(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return strlen(text) <= 9;
}

} // namespace

AttributeMeta::~AttributeMeta() = default;

AttributeGroupMeta::AttributeGroupMeta(const char *applName, const char *tableName)
    : applName_(strdup(applName ? applName : "")), tableName_(strdup(tableName ? tableName : "")),
      intervalMap_(std::make_unique<HashMap>()) {}

AttributeGroupMeta::~AttributeGroupMeta() {
    // The manager goes first, while the metadata it points at is still whole.
    manager_.reset();
    // Key and value of each request-information name are the same copy.
    if (requestInfo_) {
        HashMapIterator it = requestInfo_->iterator();
        while (it.hasNext()) {
            it.next();
            free(it.getData());
        }
    }
}

void AttributeGroupMeta::columnInfo(const char *columnName, int *offset, int *size, int *type) const {
    AttributeMeta *column = findColumn(columnName);
    if (!column) return;
    if (offset) *offset = column->rowOffset();
    if (size) *size = column->size();
    if (type) *type = column->type();
}

AttributeMeta *AttributeGroupMeta::findColumn(const char *columnName) const {
    TRC1_FUNCTION();
    if (columnName) {
        for (AttributeMeta *column : columns_)
            if (column && column->name() && strcmp(column->name(), columnName) == 0) return column;
    }
    TRC1(TRC1_ERROR, "Column not found on table %s: %s\n", tableName(), columnName ? columnName : "(null)");
    return nullptr;
}

AttributeMeta *AttributeGroupMeta::findAttribute(const char *attributeName, bool trace) const {
    TRC1_FUNCTION();
    if (attributeName) {
        for (const auto &attr : attributes_)
            if (attr && attr->name() && strcmp(attr->name(), attributeName) == 0) return attr.get();
    }
    if (trace)
        TRC1(TRC1_ERROR, "Attribute not found on table %s: %s\n", tableName(),
             attributeName ? attributeName : "(null)");
    return nullptr;
}

void AttributeGroupMeta::updateColumns(List *attributes) {
    TRC1_FUNCTION();
    attributes_.clear();
    columns_.clear();
    const int count = attributes ? attributes->getCount() : 0;
    attributes_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto *attr = static_cast<AttributeMeta *>(attributes->get(i));
        attributes_.emplace_back(attr);
        if (attr && attr->rowOffset() != -1) columns_.push_back(attr);
    }
    attributeCount_ = static_cast<int>(attributes_.size());
    columnCount_ = static_cast<int>(columns_.size());
    RowLayout::changed();
    TRC1(TRC1_DETAIL, "Counts for table %s: attributes=%d, visible=%d\n", tableName(), attributeCount_,
         columnCount_);
}

void AttributeGroupMeta::setRequestInfo(const char *name) {
    if (!name) return;
    if (!requestInfo_) requestInfo_ = std::make_unique<HashMap>();
    if (requestInfo_->contains(name)) return;
    char *copy = strdup(name);
    requestInfo_->put(copy, copy);
}

HashMap *AttributeGroupMeta::getIntervalMap() {
    if (!intervalMap_) intervalMap_ = std::make_unique<HashMap>();
    return intervalMap_.get();
}

void AttributeGroupMeta::setQuery(VYClientClass *query) {
    query_ = query;
    if (query_) query_->setPureEventBased(pureEventBased_);
}

void AttributeGroupMeta::setTableManager(GenericAgentManager *manager) {
    // Storing the manager the group already holds must not delete it.
    if (manager != manager_.get()) manager_.reset(manager);
}

void deleteAllAttributeGroupMeta() {
    HashMapIterator it = metaMap.iterator();
    while (it.hasNext()) {
        it.next();
        delete static_cast<AttributeGroupMeta *>(it.getData());
        free(const_cast<char *>(it.getKey()));
    }
    metaMap.clear();
    retiredGroups().clear();
}

MetadataXMLConfigParser::MetadataXMLConfigParser() { registerXMLConfigParser("metadata", this); }

MetadataXMLConfigParser::~MetadataXMLConfigParser() { clearAttributes(); }

void MetadataXMLConfigParser::clearAttributes() {
    for (int i = 0; i < attributes_.getCount(); ++i) delete static_cast<AttributeMeta *>(attributes_.get(i));
    attributes_.clear();
}

void MetadataXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "metadata") == 0) {
        requireApplication("metadata");
    } else if (strcmp(name, "ag") == 0) {
        startGroup(attributes);
    } else if (strcmp(name, "attr") == 0) {
        addAttribute(attributes);
    } else if (strcmp(name, "receive_req") == 0) {
        const char *reqName = attributeOf(attributes, "name");
        if (!group_)
            metadataError("element \"receive_req\" (name \"%s\") stands outside an \"ag\" element",
                          reqName ? reqName : "");
        if (!reqName)
            metadataError("element \"receive_req\" in group \"%s\" has no \"name\" attribute", groupName_.get());
        group_->setRequestInfo(reqName);
    }
}

void MetadataXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "ag") == 0 && group_) endGroup();
}

void MetadataXMLConfigParser::startGroup(HashMap *attributes) {
    TRC1_FUNCTION();
    const char *name = attributeOf(attributes, "name");
    const char *table = attributeOf(attributes, "table");
    if (!name || !*name) metadataError("element \"ag\" has no \"name\" attribute");
    if (group_)
        metadataError("element \"ag\" (name \"%s\") stands inside the \"ag\" element \"%s\"", name,
                      groupName_.get());
    if (!table || !*table) metadataError("element \"ag\" (name \"%s\") has no \"table\" attribute", name);
    if (const char *fault = nameFault(name))
        metadataError("element \"ag\": its name \"%s\" %s", shownName(name).c_str(), fault);
    if (const char *fault = nameFault(table))
        metadataError("element \"ag\" (name \"%s\"): its table \"%s\" %s", name, shownName(table).c_str(), fault);

    rowOffset_ = RowLayout::ORIGINNODE_SIZE;
    auto *group = new AttributeGroupMeta(applicationName.c_str(), table);
    group_ = group;

    const char *pure = attributeOf(attributes, "pure");
    group->setPureEventBased(pure && strcmp(pure, "true") == 0);
    TRC1(TRC1_DETAIL, "AttributeGroup %s pure=%s", group->tableName(), group->pureEventBased() ? "true" : "false");
    const char *discovery = attributeOf(attributes, "discovery_attribute_group");
    group->setIsDiscoveryAttributeGroup(discovery && strcmp(discovery, "true") == 0);

    group->setSubnodeType(copyOrNull(attributeOf(attributes, "subnode_type")));
    group->setFilterExpression(copyOrNull(attributeOf(attributes, "filter_expression")));
    const char *grammar = attributeOf(attributes, "filter_expression_grammar");
    group->setFilterGrammar(strdup(grammar ? grammar : FilterExpression::GRAMMAR));
    group->setEvtFloodThreshold(copyOrNull(attributeOf(attributes, "event_flood_threshold")));
    group->setEvtSummaryInterval(copyOrNull(attributeOf(attributes, "event_summary_interval")));

    groupName_.reset(strdup(name));

    auto *originNode = new AttributeMeta();
    originNode->setName(strdup("ORIGINNODE"));
    originNode->setType(1);
    originNode->setSize(RowLayout::ORIGINNODE_SIZE);
    originNode->setRowOffset(0);
    attributes_.add(originNode);

    // A later group of an existing name replaces the earlier one; the map keeps its first
    // key copy.
    auto *replaced = static_cast<AttributeGroupMeta *>(metaMap.get(name));
    if (metaMap.contains(name)) {
        metaMap.put(name, group);
        TRC1(TRC1_ERROR, "Attribute group %s is described twice; the later description replaces the earlier", name);
        if (replaced && replaced->query())
            retiredGroups().emplace_back(replaced);
        else
            delete replaced;
    } else {
        metaMap.put(strdup(name), group);
    }
}

void MetadataXMLConfigParser::addAttribute(HashMap *attributes) {
    TRC1_FUNCTION();
    const char *written = attributeOf(attributes, "name");
    if (!group_)
        metadataError("element \"attr\" (name \"%s\") stands outside an \"ag\" element", written ? written : "");
    const bool hidden = written && written[0] == '-';
    const char *name = hidden ? written + 1 : written;
    if (!name || !*name)
        metadataError("element \"attr\" in group \"%s\" has no \"name\" attribute", groupName_.get());
    if (const char *fault = nameFault(written))
        metadataError("element \"attr\" in group \"%s\": its name \"%s\" %s", groupName_.get(),
                      shownName(written).c_str(), fault);
    const char *typeText = attributeOf(attributes, "type");
    if (!typeText)
        metadataError("element \"attr\" (name \"%s\") in group \"%s\" has no \"type\" attribute", written,
                      groupName_.get());
    if (!isDecimalCode(typeText))
        metadataError("element \"attr\" (name \"%s\") in group \"%s\": type \"%s\" is not a decimal type code "
                      "(1 or 2 for text, 0 or 3 to 10 for numbers)",
                      written, groupName_.get(), shownName(typeText).c_str());
    const char *sizeText = attributeOf(attributes, "size");
    const int32_t size = sizeText ? decimalValue(sizeText) : 0;
    if (size <= 0)
        metadataError("element \"attr\" (name \"%s\") in group \"%s\": size \"%s\" is not a positive byte count",
                      written, groupName_.get(), sizeText ? sizeText : "");
    if (size > RowLayout::MAX_ROW_EXTENT)
        metadataError("element \"attr\" (name \"%s\") in group \"%s\": size %d is wider than the %d bytes a row "
                      "can hold",
                      written, groupName_.get(), size, RowLayout::MAX_ROW_EXTENT);

    auto attr = std::make_unique<AttributeMeta>();
    attr->setName(strdup(name));
    if (const char *hint = attributeOf(attributes, "hint")) {
        attr->setHint(strdup(hint));
        TRC1(TRC1_DETAIL, "Read in a display hint: %s", hint);
    }
    attr->setType(decimalValue(typeText));
    attr->setSize(size);
    // A column that is not text is handed to clients as an integer of its width: only 2, 4
    // and 8 bytes can be read back.
    if (!hidden && !RowLayout::isStringType(attr->type()) && size != 2 && size != 4 && size != 8)
        metadataError("element \"attr\" (name \"%s\") in group \"%s\": a %s column of type %s is %d bytes wide; "
                      "numbers take 2, 4 or 8 bytes, text types 1 and 2 any width",
                      written, groupName_.get(), RowLayout::isNumericType(attr->type()) ? "numeric" : "non-text",
                      typeText, size);
    if (!hidden) {
        const int32_t offset = RowLayout::alignColumn(name, typeText, attr->type(), size, rowOffset_);
        // Both are at most MAX_ROW_EXTENT here, so the sum cannot overflow.
        if (offset + size > RowLayout::MAX_ROW_EXTENT)
            metadataError("element \"attr\" (name \"%s\") in group \"%s\": the column would end at byte %d, past "
                          "the %d bytes a row can hold",
                          written, groupName_.get(), offset + size, RowLayout::MAX_ROW_EXTENT);
        attr->setRowOffset(offset);
        rowOffset_ = offset + size;
    }
    attributes_.add(attr.release());
}

void MetadataXMLConfigParser::endGroup() {
    TRC1_FUNCTION();
    AttributeGroupMeta *group = group_;
    group->setRowSize(rowOffset_);
    group->updateColumns(&attributes_);
    // The attributes now belong to the group.
    attributes_.clear();
    if (TRC1_ON(TRC1_STATE)) {
        TRC1_Printf(&trc1_fn_, __LINE__, "Application : %s\n", group->applName());
        TRC1_Printf(&trc1_fn_, __LINE__, "Table       : %s\n", group->tableName());
        TRC1_Printf(&trc1_fn_, __LINE__, "Row size    : %d\n", group->rowSize());
        TRC1_Printf(&trc1_fn_, __LINE__, "Columns     : %d\n", group->noOfColumns());
        TRC1_Printf(&trc1_fn_, __LINE__, "Attributes  : %d\n", group->noOfAttributes());
        for (int i = 0; i < group->noOfAttributes(); ++i) {
            const AttributeMeta *attr = group->attrInfo(i);
            TRC1_Printf(&trc1_fn_, __LINE__, "[%d]\tName   : %s\n", i, attr->name());
            TRC1_Printf(&trc1_fn_, __LINE__, "\tType   : %d\n", attr->type());
            TRC1_Printf(&trc1_fn_, __LINE__, "\tLength : %d\n", attr->size());
            TRC1_Printf(&trc1_fn_, __LINE__, "\tOffset : %d\n", attr->rowOffset());
        }
        if (group->noOfColumns() > 0) {
            TRC1_Printf(&trc1_fn_, __LINE__, "Columns     :\n");
            for (int i = 0; i < group->noOfColumns(); ++i)
                TRC1_Printf(&trc1_fn_, __LINE__, "[%d]\tName   : %s\n", i, group->columnAt(i)->name());
        }
    }
    // The packing loops write each row's time stamp into the first column after ORIGINNODE and
    // the provider's attributes into the columns after it: a group that does not begin with a
    // 16-byte string "Timestamp" gets every value one column off.
    if (group->noOfColumns() > 1) {
        const AttributeMeta *first = group->columnAt(1);
        if (!first->name() || strcasecmp(first->name(), "Timestamp") != 0 || (first->type() != 1 && first->type() != 2) ||
            first->size() != 16)
            TRC1(TRC1_ERROR,
                 "Attribute group %s: its first column is %s (type %d, %d bytes), not the 16-byte string "
                 "Timestamp; the agent writes each row's time stamp into it and every attribute one column "
                 "further on",
                 groupName_.get(), first->name() ? first->name() : "", static_cast<int>(first->type()),
                 static_cast<int>(first->size()));
    }
    // A group named with "_Performance_Object_Status" reports the query objects itself: its
    // status query class is made, linked and listed here, before the loader runs.
    if (strstr(groupName_.get(), "_Performance_Object_Status")) {
        if (VYClientClassList *list = getGlobalQueryClassList()) {
            auto *status = new PerfObjectStatus("YZF", groupName_.get(), nullptr, group);
            group->setQuery(status);
            status->setAttributeGroupMeta(group);
            list->addClientClass(status);
        } else {
            TRC1(TRC1_ERROR, "No query-class list: status group %s not created", groupName_.get());
        }
    }
    groupName_.reset();
    group_ = nullptr;
}
