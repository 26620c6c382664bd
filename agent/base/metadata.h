/*
 * The framework-facing metadata of the agent's attribute groups, read from the "metadata"
 * element of the agent description: AttributeMeta (one attribute), AttributeGroupMeta (one
 * group, with its row layout and group-level settings) and MetadataXMLConfigParser.
 *
 * Every group lives in metaMap (startup.h) under its name.  Groups are built on the
 * start-up thread; afterwards their attributes, columns and layout are only read, from any
 * thread.  The interval map and the request-information names have no lock of their own:
 * the request bridge serialises its use of them.
 *
 * Description errors in the element (a missing group name or table, an attribute or
 * request-information element outside a group, an attribute without name or type, or whose
 * size is not a positive byte count or would carry the row past the framework's 16-bit
 * offsets) end the agent through exit_with_notification(FATAL_METADATA_ERROR) with a
 * message on standard error that names the element.
 */
#ifndef AGENT_BASE_METADATA_H
#define AGENT_BASE_METADATA_H

#include "hashmap.h"
#include "list.h"
#include "rowlayout.h"
#include "xmlconfigparser.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

class GenericAgentManager;
class VYClientClass;

namespace metadata_detail {
struct FreeText {
    void operator()(char *text) const { free(text); }
};
} // namespace metadata_detail
// A malloc'd (strdup'd) text owned by its holder.
using OwnedText = std::unique_ptr<char, metadata_detail::FreeText>;

// One attribute (column) of a group.  A new one has no texts, type 0, size 0 and row
// offset -1 (not a column).
class AttributeMeta {
public:
    AttributeMeta() = default;
    virtual ~AttributeMeta();

    AttributeMeta(const AttributeMeta &) = delete;
    AttributeMeta &operator=(const AttributeMeta &) = delete;

    const char *name() const { return name_.get(); }
    // Takes the malloc'd text over.
    void setName(char *text) { name_.reset(text); }
    const char *hint() const { return hint_.get(); }
    void setHint(char *text) { hint_.reset(text); }
    int32_t type() const { return type_; }
    void setType(int32_t type) {
        type_ = type;
        RowLayout::changed();
    }
    int32_t size() const { return size_; }
    void setSize(int32_t size) {
        size_ = size;
        RowLayout::changed();
    }
    // Byte offset of the column in the framework row; -1 for a hidden attribute.
    int32_t rowOffset() const { return rowOffset_; }
    void setRowOffset(int32_t offset) {
        rowOffset_ = offset;
        RowLayout::changed();
    }

private:
    OwnedText name_;
    OwnedText hint_;
    int32_t type_ = 0;
    int32_t size_ = 0;
    int32_t rowOffset_ = -1;
};

// One attribute group: its names, attributes, framework row layout and settings.
class AttributeGroupMeta {
public:
    // Copies both names (null reads as empty); creates an empty interval map.
    AttributeGroupMeta(const char *applName, const char *tableName);
    // Deletes the attributes, the table manager and every owned text and map.
    virtual ~AttributeGroupMeta();

    AttributeGroupMeta(const AttributeGroupMeta &) = delete;
    AttributeGroupMeta &operator=(const AttributeGroupMeta &) = delete;

    const char *applName() const { return applName_.get(); }
    const char *tableName() const { return tableName_.get(); }
    int rowSize() const { return rowSize_; }
    void setRowSize(int size) {
        rowSize_ = size;
        RowLayout::changed();
    }
    int noOfColumns() const { return columnCount_; }
    int noOfAttributes() const { return attributeCount_; }

    // The attribute at index among all attributes, hidden ones included (no range check).
    AttributeMeta *attrInfo(int index) const { return attributes_[static_cast<size_t>(index)].get(); }
    // The column at index among the columns (no range check).
    AttributeMeta *columnAt(int index) const { return columns_[static_cast<size_t>(index)]; }

    // Fills offset, size and type from the column of that name; when none has it, leaves
    // them untouched and traces an error.
    void columnInfo(const char *columnName, int *offset, int *size, int *type) const;
    // The column of that name, or null (traced).
    AttributeMeta *findColumn(const char *columnName) const;
    // The attribute of that name among all attributes, or null (traced when trace is set).
    AttributeMeta *findAttribute(const char *attributeName, bool trace) const;

    // Takes over every AttributeMeta of the list (in order) as the attributes; the columns
    // are those with a row offset.  The list is left as it was: the caller empties it.
    void updateColumns(List *attributes);

    // Adds a copy of the name to the request-information names (created on first use); a
    // name already present is kept once.
    void setRequestInfo(const char *name);
    // The request-information names (key and value are the same text), or null.
    HashMap *getRequestInfoMap() const { return requestInfo_.get(); }
    // Request id (not copied) to interval in milliseconds, stored as the value itself.
    HashMap *getIntervalMap();

    VYClientClass *query() const { return query_; }
    // Links the query class (not owned) and copies the pure-event flag into it.
    void setQuery(VYClientClass *query);
    GenericAgentManager *getManager() const { return manager_.get(); }
    // Takes the manager over; it is deleted with the group.
    void setTableManager(GenericAgentManager *manager);

    bool pureEventBased() const { return pureEventBased_; }
    void setPureEventBased(bool pure) { pureEventBased_ = pure; }
    bool isDiscoveryAttributeGroup() const { return discovery_; }
    void setIsDiscoveryAttributeGroup(bool discovery) { discovery_ = discovery; }

    // The text setters take malloc'd texts over (null clears).
    const char *subnodeType() const { return subnodeType_.get(); }
    void setSubnodeType(char *text) { subnodeType_.reset(text); }
    const char *getFilterExpression() const { return filterExpression_.get(); }
    void setFilterExpression(char *text) { filterExpression_.reset(text); }
    const char *getFilterGrammar() const { return filterGrammar_.get(); }
    void setFilterGrammar(char *text) { filterGrammar_.reset(text); }
    const char *evtFloodThreshold() const { return evtFloodThreshold_.get(); }
    void setEvtFloodThreshold(char *text) { evtFloodThreshold_.reset(text); }
    const char *evtSummaryInterval() const { return evtSummaryInterval_.get(); }
    void setEvtSummaryInterval(char *text) { evtSummaryInterval_.reset(text); }

private:
    std::unique_ptr<GenericAgentManager> manager_;
    OwnedText applName_;
    OwnedText tableName_;
    int rowSize_ = 0;
    int columnCount_ = 0;
    int attributeCount_ = 0;
    std::vector<std::unique_ptr<AttributeMeta>> attributes_;
    std::vector<AttributeMeta *> columns_; // borrowed from attributes_
    VYClientClass *query_ = nullptr;
    bool pureEventBased_ = false;
    bool discovery_ = false;
    OwnedText subnodeType_;
    std::unique_ptr<HashMap> requestInfo_;
    std::unique_ptr<HashMap> intervalMap_;
    OwnedText filterExpression_;
    OwnedText filterGrammar_;
    OwnedText evtFloodThreshold_;
    OwnedText evtSummaryInterval_;
};

// Shutdown: deletes every group of metaMap and frees its key, empties the map, and deletes
// the groups that a later group of the same name replaced while a query class still
// referred to them.  Query classes are deleted before this runs.
void deleteAllAttributeGroupMeta();

// The parser of the "metadata" element (one static instance, registered under "metadata").
class MetadataXMLConfigParser : public XMLConfigParser {
public:
    MetadataXMLConfigParser();
    ~MetadataXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    void startGroup(HashMap *attributes);
    void addAttribute(HashMap *attributes);
    void endGroup();
    void clearAttributes();

    List attributes_;                          // AttributeMeta of the group being read, owned
    int32_t rowOffset_ = 0;                    // running row offset
    AttributeGroupMeta *group_ = nullptr;      // the group being read (owned by metaMap)
    OwnedText groupName_;
};

extern MetadataXMLConfigParser metadataXMLConfigParser;

#endif
