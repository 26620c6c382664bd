/*
 * Filter groups: FilterQueryClass (object type 15) publishes the rows of one or more raw
 * groups that pass a filter, with chosen attributes of each raw row copied under the filter
 * group's own attribute names.  The "filter" element declares it.
 *
 * The filter is written in the "SQL-like" filter language (the default) or the "C-like"
 * expression language.  Raw groups are named in raw_attribute_group_name, separated by
 * ","; they are resolved once, at the first collection that passes the filter checks, and
 * read one after the other, each brought up to date by its own cache rule first.
 *
 * Status and error code are set as collections find faults and never cleared: a value once
 * set stays for the query object's life.
 *
 * Locks: the subnode lock, then the filter's own lock (which guards only the raw-group
 * list: its resolution and the read by getQueryReferences on the collector's thread); a raw
 * group's results lock, then this group's new-results lock, pure-derived lock and
 * derivedCalculateLock.  The parsed filter lives on while a collection evaluates it, even
 * when reset replaces it meanwhile.
 */
#ifndef AGENT_EXPR_FILTERQUERYCLASS_H
#define AGENT_EXPR_FILTERQUERYCLASS_H

#include "metric.h"
#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class Expression;
class FilterExpression;

// An attribute of a filter group that takes the value of a raw group's attribute.
class FilterQueryMetric : public Metric {
public:
    FilterQueryMetric() = default;
    ~FilterQueryMetric() override = default;
    // Stores a copy of the raw group's attribute name.
    void init(const char *rawClassMetricName);
    // Null before init.
    const char *getRawClassMetricName() const { return rawName_.get(); }

private:
    std::unique_ptr<char[]> rawName_;
};

class FilterQueryClass : public ResultsManager {
public:
    // grammar null stands for "SQL-like".
    FilterQueryClass(const char *application, const char *group, const char *rawGroupNames, const char *filterText,
                     const char *grammar);
    // A subnode copy: resolves its own raw groups and substitutes the filter for its subnode.
    FilterQueryClass(const FilterQueryClass *prototype, const char *subnodeKey);
    ~FilterQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    // The resolved raw groups in the order of their names (a new list), or null.
    List *getQueryReferences() override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return className_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    // Parses the filter again (a "SQL-like" text with its ${NAME} references substituted).
    void reset() override;
    List *getPropertyNames() override;

    // Whether one raw row passes the filter; rawRowCount is RowCount() of the filter text.
    bool matchesExpression(ResultInstance *row, int32_t rawRowCount);
    // The query object of the named raw group for this object (its subnode's copy when the
    // group has one), or null.
    ResultsManager *getRawAttributeGroup(const char *name);
    const char *getClassName() const { return className_.c_str(); }
    const char *getGrammar() const { return grammar_.c_str(); }

private:
    // One parse of the filter; "released" once a "C-like" tree gave a non-boolean value.
    struct ParsedFilter {
        ~ParsedFilter();
        std::unique_ptr<FilterExpression> sql;
        std::unique_ptr<Expression> tree;
        std::atomic<bool> released{false};
    };
    using ParsedFilterPtr = std::shared_ptr<ParsedFilter>;

    ParsedFilterPtr currentParsedFilter();
    bool isSqlGrammar() const;
    bool isExpressionGrammar() const;
    void markSyntaxError();
    // Builds the raw-group list; false (and the list stays unset) when a name resolves to nothing.
    bool resolveRawGroups();
    void copyMatchingRows(ResultsManager *raw, const char *requestId, bool &matched);

    std::string rawGroupNames_;
    std::string filterText_;
    std::string grammar_;
    std::string className_;

    std::mutex lock_;                // guards rawGroups_
    std::unique_ptr<List> rawGroups_; // not owning its elements

    std::mutex parsedMutex_; // guards the pointer parsed_
    ParsedFilterPtr parsed_;

    std::mutex propertyNamesMutex_;
    bool propertyNamesAdded_ = false;
};

// The "filter" element.
class FilterXMLConfigParser : public XMLConfigParser {
public:
    FilterXMLConfigParser();
    ~FilterXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<FilterQueryClass> current_;
};

#endif
