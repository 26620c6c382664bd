/*
 * Builds an attribute group whose rows are copies of the rows of other, raw groups that satisfy a
 * filter text. The XML parser creates a query class at the "filter" element, adds its attributes
 * and hands it to the global list at the closing tag. The text is parsed in reset(), in one of two
 * grammars; a collection takes a shared reference to that parse, resolves the raw groups by name,
 * has each refresh itself and then tests its rows one by one. parsedMutex_ guards the swap of the
 * parse, lock_ the list of raw groups. Failures are reported through object status and error code.
 */
#include "filterqueryclass.h"

#include "cstringhelpers.h"
#include "derivedsubnodes.h"
#include "expression.h"
#include "filterexpression.h"
#include "metadata.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "utilities.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Constructing this global object registers it as the handler of "filter" elements, so it must
// exist before any configuration that uses them is read.
FilterXMLConfigParser filterXMLParser;

namespace {

AttributeGroupMeta *groupMeta(const char *group) {
    return group ? static_cast<AttributeGroupMeta *>(metaMap.get(group)) : nullptr;
}

// The names between the commas; consecutive commas count as one separator and blanks
// belong to the names.
std::vector<std::string> splitNames(const std::string &names) {
    // "A,,B" gives A and B: the second comma starts and ends an empty piece, which is skipped. An
    // empty text gives an empty list, because start moves to 1, past size 0, after one round.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos) comma = names.size();
        if (comma > start) out.push_back(names.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

} // namespace

// A copy is kept because the name passed in comes from the attributes of the XML element being
// read.
void FilterQueryMetric::init(const char *rawClassMetricName) { rawName_ = copyText(rawClassMetricName); }

// Defined here, where FilterExpression and Expression are complete types, as deleting the trees
// requires.
FilterQueryClass::ParsedFilter::~ParsedFilter() = default;

// ---- construction

FilterQueryClass::FilterQueryClass(const char *application, const char *group, const char *rawGroupNames,
                                   const char *filterText, const char *grammar)
    : ResultsManager(application, group, VY_FILTER) {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "Creating filter query class for group %s with filter [%s] of grammar %s", orNullInCaps(rawGroupNames),
         orNullInCaps(filterText), orNullInCaps(grammar));
    if (rawGroupNames) rawGroupNames_ = rawGroupNames;
    if (filterText) filterText_ = filterText;
    // A null grammar selects the SQL-like one. An unknown name is kept as it stands: reset() then
    // parses nothing and collections trace the name and stop.
    grammar_ = grammar ? grammar : FilterExpression::GRAMMAR;
    className_ = group ? group : "";
    if (!rawGroupNames || !*rawGroupNames)
        TRC1(TRC1_ERROR, "Filter group %s names no raw attribute group", className_.c_str());
    // Parses the filter, so it has to come after filterText_ and grammar_ are set.
    reset();
    const char *pool = SVC1_GetEnv("VEV_FILTER_CLASS_USE_THREAD_POOL", nullptr);
    // The thread pool is opt-in: "yes" or "Y" turns it on, while an unset variable or any other
    // first letter leaves it off.
    setThreadPoolEligible(pool && (pool[0] == 'y' || pool[0] == 'Y'));
}

// Copies the prototype's texts but neither its parse nor its raw groups. Both depend on the
// subnode key: the key goes into the substitution before an SQL-like parse and into the search for
// raw groups, so the copy works them out for itself.
FilterQueryClass::FilterQueryClass(const FilterQueryClass *prototype, const char *subnodeKey)
    : ResultsManager(prototype, subnodeKey) {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "Creating subnode filter query class for groups %s with filter %s",
         prototype->rawGroupNames_.c_str(), prototype->filterText_.c_str());
    rawGroupNames_ = prototype->rawGroupNames_;
    filterText_ = prototype->filterText_;
    grammar_ = prototype->grammar_;
    className_ = prototype->className_;
    reset();
    setThreadPoolEligible(prototype->isThreadPoolEligible());
}

FilterQueryClass::~FilterQueryClass() {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> guard(lock_);
        rawGroups_.reset();
    }
    {
        // This gives up only the object's own reference; a parse that is still held through a
        // ParsedFilterPtr lives until that pointer goes.
        std::lock_guard<std::mutex> guard(parsedMutex_);
        parsed_.reset();
    }
    clearResultSet();
}

VYClientClass *FilterQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    return new FilterQueryClass(this, subnodeKey);
}

void FilterQueryClass::printResults() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for Filter class");
    printResultInstances();
}

// The names are compared as exact text, so "sql-like" in lower case matches neither grammar.
bool FilterQueryClass::isSqlGrammar() const { return grammar_ == FilterExpression::GRAMMAR; }
bool FilterQueryClass::isExpressionGrammar() const { return grammar_ == Expression::GRAMMAR; }

void FilterQueryClass::markSyntaxError() {
    setObjectStatus(PERF_OBJECT_INACTIVE);
    setErrorCode(FILTER_SYNTAX_ERROR);
}

// Returns a counted reference taken under the mutex. The caller can go on using its parse without
// the lock while reset() puts a new one in place.
FilterQueryClass::ParsedFilterPtr FilterQueryClass::currentParsedFilter() {
    std::lock_guard<std::mutex> guard(parsedMutex_);
    return parsed_;
}

// ---- the filter

void FilterQueryClass::reset() {
    TRC1_SCOPE();
    // The base class is reset first, so that a syntax error marked further down is set after it
    // and not before.
    ResultsManager::reset();
    if (!isSqlGrammar() && !isExpressionGrammar()) return;
    // The new object is published even when the text is empty or does not parse. It then replaces
    // the old filter with one that matches no row, instead of leaving the old one in force.
    auto parsed = std::make_shared<ParsedFilter>();
    bool usable = false;
    if (filterText_.empty()) {
        TRC1(TRC1_ERROR, "Filter group %s has no filter", className_.c_str());
    } else if (isSqlGrammar()) {
        AttributeGroupMeta *meta = groupMeta(getAttributeGroup());
        // Variables are replaced before parsing, with this object's subnode type and key at hand.
        // The resulting text can be freed straight after the parse, since the nodes keep copies of
        // what they need.
        char *text = Utilities::substituteEnvVars(filterText_.c_str(), meta ? meta->subnodeType() : nullptr,
                                                  getSubnodeKey(), true);
        parsed->sql = std::make_unique<FilterExpression>(text ? text : "");
        free(text);
        usable = parsed->sql->isValid();
    } else {
        parsed->tree.reset(XMLConfigParser::parseExpression(filterText_.c_str()));
        usable = parsed->tree != nullptr;
    }
    if (!usable) markSyntaxError();
    // A collection still evaluating the old filter keeps it alive until it is done.
    std::lock_guard<std::mutex> guard(parsedMutex_);
    parsed_ = std::move(parsed);
}

List *FilterQueryClass::getPropertyNames() {
    List *names = ResultsManager::getPropertyNames();
    std::lock_guard<std::mutex> guard(propertyNamesMutex_);
    // The filter's names are added once. The flag stays false while the base class returns no
    // list, so a later call can still add them.
    if (!propertyNamesAdded_ && names) {
        propertyNamesAdded_ = true;
        if (!filterText_.empty()) Utilities::addPropertyNames(filterText_.c_str(), names);
    }
    return names;
}

bool FilterQueryClass::matchesExpression(ResultInstance *row, int32_t rawRowCount) {
    TRC1_FUNCTION();
    ParsedFilterPtr filter = currentParsedFilter();
    // A null row or a missing parse counts as no match and leaves status and error code alone.
    if (!row || !filter) return false;
    if (isSqlGrammar() && filter->sql && filter->sql->isValid()) {
        PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
        const bool verdict = filter->sql->evaluate(row, &code, rawRowCount);
        // An error code outranks the verdict, so a row whose evaluation ends in an error is not
        // copied. The code is the one left by the last comparison evaluated: an error in an
        // earlier comparison is lost when a later one succeeds.
        if (code == OBJECT_ACTIVE) return verdict;
        setErrorCode(code);
        // Status and code belong to the whole query class, so one row with a syntax error marks
        // the class inactive, although the remaining rows are still tested.
        if (code == FILTER_SYNTAX_ERROR) setObjectStatus(PERF_OBJECT_INACTIVE);
        return false;
    }
    // The released flag is tested for each row. After the first result that is not boolean, the
    // other rows of the same collection fail here without another calculation.
    if (isExpressionGrammar() && filter->tree && !filter->released.load()) {
        ExpressionData data;
        data.sampleTime = static_cast<int64_t>(getPerfstats().lastCollectionStart.tv_sec);
        data.storageBehavior = STORAGE_COLLECTION;
        data.queryClass = this;
        // Taken only for pure event groups, and before derivedCalculateLock; keep this order, as
        // two threads taking the locks in opposite orders could block each other.
        std::unique_lock<std::mutex> pure(pureDerivedMutex(), std::defer_lock);
        if (isPureEventBased()) pure.lock();
        // The tree stores its result in itself, so the lock must cover both calculate() and the
        // reading of type and value. Otherwise another thread's row could overwrite them in
        // between.
        SVC1_GetLock(&derivedCalculateLock);
        filter->tree->calculate(nullptr, row, rawFilterStorage(), &data);
        const ExpressionType type = filter->tree->getType();
        const bool verdict = filter->tree->getBoolean();
        SVC1_ReleaseLock(&derivedCalculateLock);
        if (type == EXPRESSION_TYPE_BOOLEAN) return verdict;
        markSyntaxError();
        TRC1(TRC1_ERROR,
             "Error:  filter should have returned a boolean (ExpressionType[%d]) but instead returned "
             "ExpressionType[%d]\nfilter=%s",
             static_cast<int>(EXPRESSION_TYPE_BOOLEAN), static_cast<int>(type), filterText_.c_str());
        // Later collections stop at the filter check until the next reset.
        filter->released.store(true);
        return false;
    }
    return false;
}

// ---- raw groups

ResultsManager *FilterQueryClass::getRawAttributeGroup(const char *name) {
    TRC1_FUNCTION();
    if (!name) return nullptr;
    TRC1(TRC1_DETAIL, "Searching for query class for attribute group %s", name);
    AttributeGroupMeta *ownMeta = groupMeta(getAttributeGroup());
    const char *key = getSubnodeKey();
    // A class with a subnode type and key first looks for a query of the same type and key. If
    // there is none, the search falls through to the global list, where only a query with neither
    // type nor key is accepted.
    if (ownMeta && ownMeta->subnodeType() && key) {
        DerivedSubnodes::Guard subnodes;
        std::unique_ptr<List> copies(DerivedSubnodes::getAllSubnodeQueryClasses(name));
        if (!copies || copies->getCount() == 0) TRC1(TRC1_DETAIL, "No subnode queries for %s", name);
        for (int i = 0; copies && i < copies->getCount(); ++i) {
            auto *query = static_cast<VYClientClass *>(copies->get(i));
            AttributeGroupMeta *meta = query->getAttributeGroupMeta();
            const char *type = meta ? meta->subnodeType() : nullptr;
            if (sameText(type, ownMeta->subnodeType()) && sameText(query->getSubnodeKey(), key)) {
                TRC1(TRC1_DETAIL, "Found query for attribute group %s with subnode %s/%s", name, type, key);
                // The first match ends the search: if it is not a ResultsManager the cast gives
                // null and the name counts as not found.
                return dynamic_cast<ResultsManager *>(query);
            }
            TRC1(TRC1_DETAIL, "Ignoring query for attribute group %s with subnode %s/%s", name, orNullInCaps(type),
                 orNullInCaps(query->getSubnodeKey()));
        }
    }
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list) return nullptr;
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *query = static_cast<VYClientClass *>(cursor.getCurrentElement());
        AttributeGroupMeta *meta = query->getAttributeGroupMeta();
        const char *type = meta ? meta->subnodeType() : nullptr;
        if (!type && !query->getSubnodeKey() && sameText(query->getAttributeGroup(), name)) {
            TRC1(TRC1_DETAIL, "Found query for attribute group %s", name);
            return dynamic_cast<ResultsManager *>(query);
        }
        TRC1(TRC1_DETAIL, "Ignoring query for attribute group %s with subnode %s/%s", orNullInCaps(query->getAttributeGroup()),
             orNullInCaps(type), orNullInCaps(query->getSubnodeKey()));
    }
    return nullptr;
}

bool FilterQueryClass::resolveRawGroups() {
    TRC1_FUNCTION();
    // The subnode lock first: the collector asks getQueryReferences, which takes lock_,
    // while it holds the subnode lock.
    DerivedSubnodes::Guard subnodes;
    std::lock_guard<std::mutex> guard(lock_);
    // A complete list is kept and reused by later collections; until one exists, each collection
    // tries again.
    if (rawGroups_) return true;
    auto groups = std::make_unique<List>();
    for (const std::string &name : splitNames(rawGroupNames_)) {
        ResultsManager *raw = getRawAttributeGroup(name.c_str());
        if (!raw) {
            TRC1(TRC1_ERROR, "Could not find query object for attribute group %s", name.c_str());
            setObjectStatus(PERF_OBJECT_INACTIVE);
            setErrorCode(OBJECT_NOT_FOUND);
            // A partial list is dropped: the next collection resolves every name again.
            return false;
        }
        groups->add(raw);
    }
    // Reached with an empty list when the names text is empty or holds only commas. Without this
    // check the empty list would be stored and taken as resolved from then on.
    if (groups->getCount() == 0) {
        TRC1(TRC1_ERROR, "Could not find query object for attribute group %s", rawGroupNames_.c_str());
        setObjectStatus(PERF_OBJECT_INACTIVE);
        setErrorCode(OBJECT_NOT_FOUND);
        return false;
    }
    rawGroups_ = std::move(groups);
    return true;
}

// Returns a new list, made under the lock, which the caller owns, or null while the raw groups are
// not yet resolved.
List *FilterQueryClass::getQueryReferences() {
    std::lock_guard<std::mutex> guard(lock_);
    return rawGroups_ ? new List(rawGroups_.get()) : nullptr;
}

// ---- the collection

void FilterQueryClass::internalCollectData(const char *requestId) {
    TRC1_SCOPE();
    if (!isSqlGrammar() && !isExpressionGrammar()) {
        TRC1(TRC1_ERROR, "FilterQueryClass::internalCollectData() called with unknown filter grammar %s.",
             grammar_.empty() ? "<null>" : grammar_.c_str());
        return;
    }
    const ParsedFilterPtr filter = currentParsedFilter();
    const bool usable = filter && (isSqlGrammar() ? filter->sql && filter->sql->isValid()
                                                  : filter->tree && !filter->released.load());
    // Checked before the raw groups are touched, so an unusable filter costs no lookup and no raw
    // collection.
    if (!usable) {
        markSyntaxError();
        return;
    }
    if (!resolveRawGroups()) return;
    // Only collections write the list and they never overlap: it is read here without lock_.
    List *groups = rawGroups_.get();
    bool matched = false;
    for (int i = 0; i < groups->getCount(); ++i)
        copyMatchingRows(static_cast<ResultsManager *>(groups->get(i)), requestId, matched);
    // An error code left by a row's evaluation is kept; "no instances" is reported only when
    // nothing else went wrong and no group had a match.
    if (!matched && getErrorCode() == OBJECT_ACTIVE) setErrorCode(NO_INSTANCES_RETURNED);
}

void FilterQueryClass::copyMatchingRows(ResultsManager *raw, const char *requestId, bool &matched) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Collecting data for raw group %s", raw->getAttributeGroup());
    // The raw group refreshes itself before its results lock is taken, so the lock is held only
    // for reading and copying rows.
    raw->collectDataIfNeeded(requestId);
    raw->acquireResultsLock();
    // This is the value of RowCount(), taken once per raw group: rows skipped below do not lower
    // it and groups are not summed. With raw groups of 3 and 4 rows, RowCount() LT 5 holds in
    // both, although they have 7 rows together.
    const int32_t rawCount = raw->getResultInstanceCount();
    ListCursor rows = raw->getResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        auto *rawRow = static_cast<ResultInstance *>(rows.getCurrentElement());
        if (!rawRow->passesFilter()) continue;
        const char *instance = rawRow->getInstanceName() ? rawRow->getInstanceName() : "";
        if (!matchesExpression(rawRow, rawCount)) {
            TRC1(TRC1_DETAIL, "Instance %s does not match filter %s, ignoring", instance, filterText_.c_str());
            continue;
        }
        TRC1(TRC1_DETAIL, "Instance %s matches filter %s, processing", instance, filterText_.c_str());
        // Set before the cells are copied, so a matching row that is later dropped for missing
        // cells still prevents the "no instances" code.
        matched = true;
        auto row = std::make_unique<ResultInstance>("", getMetricCount());
        ListCursor attributes = getMetricCursor();
        for (attributes.setToFirst(); attributes.hasMoreElements(); attributes.setToNext()) {
            auto *metric = static_cast<Metric *>(attributes.getCurrentElement());
            const char *name = metric->getPortrexMetricName();
            TRC1(TRC1_DETAIL, "Dealing with metric %s", orNullInCaps(name));
            // An attribute configured without metric_name is a plain Metric, so the cast gives
            // null. It gets no cell, and the count check below then rejects the row.
            auto *filterMetric = dynamic_cast<FilterQueryMetric *>(metric);
            const char *rawName = filterMetric ? filterMetric->getRawClassMetricName() : nullptr;
            if (!rawName) {
                TRC1(TRC1_ERROR, "Metric %s has NULL raw class metric name!", orNullInCaps(name));
                continue;
            }
            TRC1(TRC1_DETAIL, "metric %s is a RAW metric", orNullInCaps(name));
            ResultMetric *source = rawRow->getMetric(rawName);
            if (!source) {
                TRC1(TRC1_ERROR, "Metric %s not found in results for instance %s", rawName, instance);
                continue;
            }
            TRC1(TRC1_DETAIL, "Found metric %s in instance %s for my metric %s", rawName, instance, orNullInCaps(name));
            // The cell is a deep copy made under the raw group's lock, so the new row does not
            // depend on the raw row afterwards. Its names and key flag come from this class's own
            // attribute definition.
            ResultMetric *cell = source->getDeepCopy(metric->getMetricName(), name);
            cell->setIsKey(metric->getIsKey());
            row->addMetric(cell);
        }
        const int expected = getMetricCount();
        const int actual = static_cast<int>(row->getActualMetricCount());
        // Rows are added whole or not at all: with 5 attributes defined and one absent from the
        // raw row, 4 differs from 5 and the unique_ptr frees the row.
        if (actual == expected) {
            addResultInstance(row.release());
        } else {
            TRC1(TRC1_ERROR, "Missing metrics. Skipping row. expected %d tokens, parsed %d.", expected, actual);
        }
    }
    // The loop leaves a row early only with continue, so control arrives here; a return added
    // inside it would have to release the lock first.
    raw->releaseResultsLock();
}

// ---- the "filter" element

FilterXMLConfigParser::FilterXMLConfigParser() { registerXMLConfigParser("filter", this); }

FilterXMLConfigParser::~FilterXMLConfigParser() = default;

void FilterXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "filter") == 0) {
        const char *group =
            newGroupName(attributes, "filter", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        if (!group) return;
        // The constructor already parses the filter, so a syntax error is marked before the first
        // attribute is added.
        current_ = std::make_unique<FilterQueryClass>(
            attributeOf(attributes, "app"), group, attributeOf(attributes, "raw_attribute_group_name"),
            attributeOf(attributes, "filter"), attributeOf(attributes, "filter_expression_grammar"));
        return;
    }
    if (strcmp(name, "metric") == 0 && current_) {
        const char *rawName = attributeOf(attributes, "metric_name");
        // The presence of metric_name decides the type: only a FilterQueryMetric carries the raw
        // name that the copying of rows looks up.
        if (rawName) {
            auto *metric = new FilterQueryMetric();
            metric->init(rawName);
            XMLConfigParser::initializeMetric(metric, attributes);
            current_->addMetricObject(metric);
        } else {
            auto *metric = new Metric();
            XMLConfigParser::initializeMetric(metric, attributes);
            current_->addMetricObject(metric);
        }
    }
}

void FilterXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "filter") != 0 || !current_) return;
    // The move leaves current_ empty, so "metric" elements after the closing tag are ignored until
    // another "filter" element opens.
    addToGlobalQueryClassList(std::move(current_), "filter", trc1_fn_);
}
