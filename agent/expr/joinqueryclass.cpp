/*
 * Joins the rows of two query classes into new rows, pairing them by attribute value, by process
 * instance name, or one against all when a side is a singleton. A collection passes through
 * okToJoin, which settles the attributes, resolves, refreshes and locks the sides and prepares
 * their cursors; join then pairs the rows and combineResultInstances copies their cells. An event
 * takes the same road, but its row stands in for a pure-event side and one combined row is sent.
 * Subnode copies share the attribute state of their master but resolve sides of their own. The XML
 * parser builds the masters.
 */
#include "joinqueryclass.h"

#include "cstringhelpers.h"
#include "derivedgroups.h"
#include "derivedsubnodes.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "utf8string.h"
#include "ywn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

// Constructing this global registers the parser for the "join" element, so it happens during
// static initialisation.
JoinXMLConfigParser joinXMLParser;

namespace {

// The text of a string or UTF-8 cell, else null.
const char *cellText(const ResultMetric *cell) {
    if (!cell) return nullptr;
    if (cell->isString()) return cell->getStringValue();
    if (cell->isUTF8String()) {
        const UTF8String *value = cell->getUTF8StringData();
        return value ? value->getUTF8Value() : nullptr;
    }
    return nullptr;
}

const char *NAME_ATTRIBUTE = "Name";

} // namespace

// ---- JoinQueryMetric

void JoinQueryMetric::init(const char *attributeGroup) {
    TRC1_FUNCTION();
    attributeGroup_ = copyText(attributeGroup);
    TRC1(TRC1_DETAIL, " init(ag) - attributeGroup=%s\n", orEmpty(attributeGroup));
}

// The attribute group is not copied; the caller sets it with init, as updateMetricList does.
void JoinQueryMetric::copy(const Metric *metric) {
    if (!metric) return;
    setIsKey(metric->getIsKey());
    setIsHidden(metric->getIsHidden());
    setMetricName(metric->getMetricName());
    setRawMetricType(metric->getRawMetricType());
    setSize(metric->getSize());
    setPortrexName(metric->getPortrexMetricName());
}

// ---- JoinQuery

JoinQuery::JoinQuery(const char *className, const char *joinAttr, bool singleton)
    : className_(orEmpty(className)), joinAttr_(orEmpty(joinAttr)),
      hasJoinAttr_(joinAttr != nullptr), singleton_(singleton) {}

JoinQuery::~JoinQuery() = default;

void JoinQuery::setJoinAttr(const char *attr) {
    // Kept apart from the text because a null attribute and an empty one are stored as the same
    // string, and a side with no attribute must pair with nothing.
    hasJoinAttr_ = attr != nullptr;
    joinAttr_ = orEmpty(attr);
}

// When this holds, the join supplies a "Name" attribute and its cell itself, taking the value from
// the row's instance name instead of from a cell.
bool JoinQuery::carriesInstanceName() const {
    return query_ && query_->getObjectType() == VY_PROCESS && query_->doResultsReturnInstName();
}

// Here "Name" stands for the instance name of a process row, so matching compares that name and
// looks up no cell.
bool JoinQuery::matchesByInstanceName() const {
    return query_ && query_->getObjectType() == VY_PROCESS && sameText(getJoinAttr(), NAME_ATTRIBUTE);
}

// Resets the side for one join. The cursor set here points at live rows, so unless an event row is
// given the caller must hold the side's results lock for as long as the rows are used.
PERF_OBJECT_ERROR_CODE JoinQuery::initQueryData(ResultInstance *eventRow) {
    empty_ = true;
    rows_ = ListCursor(nullptr);
    count_ = 0;
    if (!query_) return CANNOT_FIND_JOINED_QUERY;
    if (eventRow) {
        empty_ = false;
        count_ = 1;
        // The event row becomes the side's only row and is counted without asking its filter here.
        rows_ = ListCursor(eventRow);
        return OBJECT_ACTIVE;
    }
    rows_ = query_->getResultInstanceListCursor();
    // Counts by the same filter test that getIndexedResultInstance uses, so indexes 0 to count_ -
    // 1 each find a row: five rows of which two fail give a count of 3 and indexes 0 to 2.
    for (rows_.setToFirst(); rows_.hasMoreElements(); rows_.setToNext())
        if (static_cast<ResultInstance *>(rows_.getCurrentElement())->passesFilter()) ++count_;
    rows_.setToFirst();
    empty_ = count_ == 0;
    // The code names side 1 whichever side this is; okToJoin changes it for side 2.
    return empty_ ? NO_INSTANCES_RETURNED_IN_QUERY_1 : OBJECT_ACTIVE;
}

ResultInstance *JoinQuery::getIndexedResultInstance(uint32_t index) {
    TRC1_FUNCTION();
    // Works on a copy of the cursor, so the position of rows_ is not disturbed.
    ListCursor cursor = rows_;
    cursor.setToFirst();
    // A singleton answers every index with its first row, which is how it pairs with each row of
    // the other side. The filter is not asked here.
    if (singleton_) return static_cast<ResultInstance *>(cursor.getCurrentElement());
    TRC1(TRC1_DETAIL, "Called to look for %d in a list of %d", static_cast<int>(index), static_cast<int>(count_));
    uint32_t count = 0;
    int rawCount = 0;
    for (; cursor.hasMoreElements(); cursor.setToNext(), ++rawCount) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        TRC1(TRC1_DETAIL, "looking at rawCount %d count is %d index is %d", rawCount, static_cast<int>(count),
             static_cast<int>(index));
        if (!row->passesFilter()) {
            TRC1(TRC1_DETAIL, "count %d failed filter at rawCount %d", static_cast<int>(count), rawCount);
            continue;
        }
        // index counts only rows that pass the filter. With rows A, B, C where A fails, index 1
        // skips A, counts B as 0 and returns C at rawCount 2.
        if (count == index) {
            TRC1(TRC1_DETAIL, "count %d matched filter at rawCount %d, index matches count - returning",
                 static_cast<int>(count), rawCount);
            return row;
        }
        TRC1(TRC1_DETAIL, "count %d passed filter, haven't reached the one we want %d at rawCount %d, moving on",
             static_cast<int>(count), static_cast<int>(index), rawCount);
        ++count;
    }
    TRC1(TRC1_DETAIL, "Ended loop looking for index %d in a list of %d. count = %d at rawCount = %d",
         static_cast<int>(index), static_cast<int>(count_), static_cast<int>(count), rawCount);
    return nullptr;
}

// Matches by text. The key is compared with the instance name or with the join attribute's cell,
// depending on this side's own setting; a cell that is neither string nor UTF-8 has no text to
// offer. The first passing row that matches wins.
ResultInstance *JoinQuery::getMatchingPerfmonResultInstance(JoinQuery *, const char *key) {
    if (!key) return nullptr;
    ListCursor cursor = rows_;
    const bool byName = matchesByInstanceName();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        if (!row->passesFilter()) continue;
        if (byName) {
            if (sameText(row->getInstanceName(), key)) return row;
        } else if (getJoinAttr() && sameText(cellText(row->getMetric(getJoinAttr())), key)) {
            return row;
        }
    }
    return nullptr;
}

// Finds this side's partner for a row of the other side in one of three ways. If the other side
// joins by instance name, that name is the key; if this side does, the other row's cell is turned
// into text; otherwise the two cells are compared as typed values. Only the first match is
// returned, even when several rows carry the same key.
ResultInstance *JoinQuery::getMatchingResultInstance(JoinQuery *other, ResultInstance *otherRow) {
    if (!other || !otherRow) return nullptr;
    if (other->matchesByInstanceName()) return getMatchingPerfmonResultInstance(other, otherRow->getInstanceName());
    // A side without a join attribute pairs with nothing.
    if (!other->getJoinAttr()) return nullptr;
    const ResultMetric *key = otherRow->getMetric(other->getJoinAttr());
    if (!key) return nullptr;
    // A key cell without text gives a null key here, and therefore no match.
    if (matchesByInstanceName()) return getMatchingPerfmonResultInstance(other, cellText(key));
    const char *attr = getJoinAttr();
    if (!attr) return nullptr;
    ListCursor cursor = rows_;
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        if (!row->passesFilter()) continue;
        ListCursor cells = row->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *cell = static_cast<const ResultMetric *>(cells.getCurrentElement());
            // A cell with the right name but another value does not end the search of the row; the
            // remaining cells and the derived ones are still tried.
            if (sameText(cell->getPortrexMetricName(), attr) && cell->areValuesEqual(key)) return row;
        }
        // Derived cells are kept apart from the collected ones, so a join attribute that is a
        // derived metric is found only by this second pass.
        ListIterator derived = row->getDerivedIterator();
        while (derived.hasNext()) {
            auto *cell = static_cast<const ResultMetric *>(derived.next());
            if (sameText(cell->getPortrexMetricName(), attr) && cell->areValuesEqual(key)) return row;
        }
    }
    return nullptr;
}

JoinQueryMetric *JoinQuery::createPerfmonNameMetric() const {
    auto *metric = new JoinQueryMetric();
    metric->setPortrexName(NAME_ATTRIBUTE);
    metric->setMetricName(NAME_ATTRIBUTE);
    metric->setIsKey(true);
    metric->setSize(100);
    metric->setRawMetricType(STRING_DATA);
    // The side's class name becomes the group, which lets combineResultInstances take the name
    // from the correct row.
    metric->init(getClassName());
    return metric;
}

// A missing row or instance name yields an empty string, so the cell exists either way.
ResultMetric *JoinQuery::createPerfmonNameResultMetric(ResultInstance *row) const {
    return new ResultMetric(NAME_ATTRIBUTE, NAME_ATTRIBUTE, STRING_DATA,
                            row && row->getInstanceName() ? row->getInstanceName() : "");
}

// ---- side locks

void Join2VYClientClasses::SideLocks::lock(ResultsManager *a, ResultsManager *b) {
    // Anything still held is given up first; taking further locks on top of old ones could break
    // the address order and let two threads block each other.
    releaseAll();
    if (a) held_.push_back(a);
    // A class joined with itself is entered once, so it is locked and released once.
    if (b && b != a) held_.push_back(b);
    // One order for every thread of the process: by address.
    std::sort(held_.begin(), held_.end(), std::less<ResultsManager *>());
    for (ResultsManager *side : held_) side->acquireResultsLock();
}

void Join2VYClientClasses::SideLocks::releaseAll() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->releaseResultsLock();
    // Emptying the list makes a second call do nothing, so no lock is released twice.
    held_.clear();
}

// ---- construction

Join2VYClientClasses::Join2VYClientClasses(const char *application, const char *group, const char *class1,
                                           const char *class1Attr, const char *class2, const char *class2Attr,
                                           bool class1Singleton, bool class2Singleton, VYClientClassList *classList,
                                           bool pure)
    : ResultsManager(application, group, VY_JOIN), classList_(classList), shared_(std::make_shared<GroupShared>()) {
    side1_ = std::make_unique<JoinQuery>(class1, class1Attr, class1Singleton);
    side2_ = std::make_unique<JoinQuery>(class2, class2Attr, class2Singleton);
    // A combined row can have fewer cells than the join has attributes, because
    // combineResultInstances leaves out those that neither row supplies.
    setCheckCellCount(false);
    declaredPure_ = pure;
    if (pure) setPureEventBased(true);
    setThreadPoolEligible(false);
    objectName_ = std::string("Joined Queries: ") + side1_->getClassName() + " and " + side2_->getClassName();
    // The configured join is the master of its group; the subnode constructor shares this state
    // but never takes the role.
    shared_->master = this;
}

Join2VYClientClasses::Join2VYClientClasses(const Join2VYClientClasses *prototype, const char *subnodeKey)
    : ResultsManager(prototype, subnodeKey), classList_(prototype->classList_), shared_(prototype->shared_) {
    TRC1_FUNCTION();
    // Only the description of each side is taken over, not the query it resolved to, since this
    // copy must look up the sources that belong to its own subnode key.
    side1_ = std::make_unique<JoinQuery>(prototype->side1_->getClassName(), prototype->side1_->getJoinAttr(),
                                         prototype->side1_->isSingleton());
    side2_ = std::make_unique<JoinQuery>(prototype->side2_->getClassName(), prototype->side2_->getJoinAttr(),
                                         prototype->side2_->isSingleton());
    setCheckCellCount(false);
    declaredPure_ = prototype->declaredPure_;
    setPureEventBased(prototype->isPureEventBased() || declaredPure_);
    setThreadPoolEligible(false);
    objectName_ = prototype->objectName_;
    TRC1(TRC1_DETAIL, " New subnode Join class: %s\n", orEmpty(subnodeKey));
}

Join2VYClientClasses::~Join2VYClientClasses() {
    // Only the master gives back what the group borrowed from the sides; its own formulas
    // stay on the derived list and go with it.  Copies leave the shared lists alone.
    if (shared_ && shared_->master == this) {
        // The same mutex guards ensureAttributes, so a copy cannot be filling the lists while the
        // borrowed metrics are taken out.
        std::lock_guard<std::mutex> guard(shared_->fillMutex);
        for (Metric *metric : shared_->borrowed) {
            for (List *list : {getDerivedMetricList(), getOrderedMetricList()}) {
                if (!list) continue;
                // Borrowed metrics belong to the sides and sit in both lists. They are unlinked
                // before the base destructor runs, so that it no longer finds them there.
                int index = list->find(metric, nullptr);
                if (index >= 0) list->remove(index);
            }
        }
        shared_->borrowed.clear();
        // Copies that outlive the master see the null in ensureAttributes and return without
        // touching its lists.
        shared_->master = nullptr;
    }
}

void Join2VYClientClasses::start() {
    ResultsManager::start();
    // Set again after the base start, so a join declared pure stays so whatever that call does to
    // the flag.
    if (declaredPure_) setPureEventBased(true);
}

VYClientClass *Join2VYClientClasses::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    // The class list argument is not used; the copy takes the list from its prototype.
    return new Join2VYClientClasses(this, subnodeKey);
}

void Join2VYClientClasses::printResults() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for class %s", getAttributeGroup());
    printResultInstances();
}

bool Join2VYClientClasses::getJoinSides(const char **firstGroup, const char **secondGroup) {
    // The names are given as a pair or not at all: with a side missing both are set to null.
    // Either pointer may be null if the caller does not want that name.
    if (firstGroup) *firstGroup = hasBothSides() ? side1_->getClassName() : nullptr;
    if (secondGroup) *secondGroup = hasBothSides() ? side2_->getClassName() : nullptr;
    return hasBothSides();
}

List *Join2VYClientClasses::getQueryReferences() {
    // The lock keeps a caller from seeing one side resolved and the other not yet. The list is
    // newly made on each call, and null means that neither side is resolved.
    std::lock_guard<std::mutex> guard(lock_);
    ResultsManager *first = side1_->getClientClass();
    ResultsManager *second = side2_->getClientClass();
    if (!first && !second) return nullptr;
    auto *list = new List();
    if (first) list->add(first);
    if (second) list->add(second);
    return list;
}

// ---- attributes

void Join2VYClientClasses::ensureAttributes() {
    // One thread of the group settles the attributes while the others wait; once checked is set,
    // later calls return at once.
    std::lock_guard<std::mutex> guard(shared_->fillMutex);
    if (shared_->checked) return;
    Join2VYClientClasses *master = shared_->master;
    if (!master) return;
    List *ordered = master->getOrderedMetricList();
    // Attributes given in the configuration take precedence, and nothing is then added from the
    // sides. The declared flag later makes resolveSides translate the join attributes.
    if (ordered && ordered->getCount() > 0) {
        shared_->declared = true;
        shared_->checked = true;
        return;
    }
    // The sides' attributes are those of their groups' masters, whatever copy is joined.
    auto *first = classList_ ? dynamic_cast<ResultsManager *>(classList_->getClientClass(side1_->getClassName())) : nullptr;
    auto *second = classList_ ? dynamic_cast<ResultsManager *>(classList_->getClientClass(side2_->getClassName())) : nullptr;
    // checked stays false here, so a later call can try again.
    if (!first || !second) return; // the join goes inactive when it resolves its sides
    shared_->checked = true;
    for (auto [side, query] : {std::pair{side1_.get(), first}, std::pair{side2_.get(), second}}) {
        // A temporary side bound to the group's master, because side1_ and side2_ may not be
        // resolved yet or may point at a subnode copy.
        JoinQuery probe(side->getClassName(), side->getJoinAttr(), side->isSingleton());
        probe.setClientClass(query);
        // Added ahead of the side's own attributes, so "Name" comes first among them.
        if (probe.carriesInstanceName()) master->addMetricObject(probe.createPerfmonNameMetric());
        master->updateMetricList(query);
    }
}

// Runs on the master with fillMutex held, as it changes the shared lists and the borrowed record.
void Join2VYClientClasses::updateMetricList(ResultsManager *side) {
    ListIterator attributes = side->getOrderedMetricListIterator();
    while (attributes.hasNext()) {
        auto *metric = static_cast<Metric *>(attributes.next());
        if (metric->isDerived()) {
            // A derived metric is shared by pointer, not copied, so it must also be noted in
            // borrowed; otherwise the destructor would not know to unlink it.
            getDerivedMetricList()->add(metric);
            getOrderedMetricList()->add(metric);
            shared_->borrowed.push_back(metric);
        } else {
            auto *copy = new JoinQueryMetric();
            copy->copy(metric);
            // The group records which side the attribute came from, and combineResultInstances
            // picks the row by it.
            copy->init(side->getAttributeGroup());
            addMetricObject(copy);
        }
    }
}

// Translates the join attribute from the name the join gives it to the name the side uses. If a
// declared metric has metric name "ProcID" and Portrex name "PID", a join attribute "PID" becomes
// "ProcID". Without a matching metric it stays as configured, and singletons need none because
// they are not matched by value.
void Join2VYClientClasses::updateJoinAttribute(JoinQuery &side) {
    if (side.isSingleton() || !side.getJoinAttr()) return;
    ListIterator attributes = getOrderedMetricListIterator();
    while (attributes.hasNext()) {
        auto *metric = static_cast<Metric *>(attributes.next());
        if (sameText(metric->getPortrexMetricName(), side.getJoinAttr())) {
            side.setJoinAttr(metric->getMetricName());
            return;
        }
    }
}

// ---- resolving the sides

void Join2VYClientClasses::initQuery(JoinQuery &side) {
    TRC1_FUNCTION();
    VYClientClass *prototype = classList_ ? classList_->getClientClass(side.getClassName()) : nullptr;
    const char *key = getSubnodeKey();
    ResultsManager *query = nullptr;
    // Without a subnode key the class registered under the side's name is the side itself. With a
    // key it only serves to find the source for that subnode.
    if (!key) {
        query = dynamic_cast<ResultsManager *>(prototype);
        if (!query) TRC1(TRC1_ERROR, "Query class %s lookup failed", side.getClassName());
    } else if (!prototype) {
        TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed", key, side.getClassName());
    } else {
        query = derivedgroups::subnodeSource(prototype, key);
        if (!query)
            TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed, probably during subnode remove",
                 key, side.getClassName());
    }
    // A failed lookup is stored as null, which okToJoin takes as the reason to make the join
    // inactive.
    side.setClientClass(query);
}

void Join2VYClientClasses::resolveSides() {
    TRC1_FUNCTION();
    // The subnode lock before the join's own lock: the collector holds it while it asks
    // getQueryReferences.  It is recursive: the event road may hold it already.
    DerivedSubnodes::Guard subnodes;
    std::lock_guard<std::mutex> guard(lock_);
    // Resolution is tried once per join object, and a failure is not repeated. ensureAttributes
    // has to run first, since the declared flag read below decides whether names are translated.
    if (resolutionTried_) return;
    resolutionTried_ = true;
    initQuery(*side1_);
    initQuery(*side2_);
    // A list filled from the sides keeps their names, so only a declared one calls for
    // translation.
    if (shared_->declared) {
        updateJoinAttribute(*side1_);
        updateJoinAttribute(*side2_);
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        ListIterator attributes = getOrderedMetricListIterator();
        while (attributes.hasNext())
            TRC1(TRC1_DETAIL, "Metric %s",
                 orEmpty(static_cast<Metric *>(attributes.next())->getPortrexMetricName()));
    }
}

// ---- joining

bool Join2VYClientClasses::okToJoin(const char *requestId, ResultInstance *eventRow, SideLocks &locks) {
    TRC1_FUNCTION();
    // Once a side could not be found, every later attempt stops here; nothing in this code makes
    // the join active again.
    if (inactive_.load()) return false;
    error_.store(OBJECT_ACTIVE);
    ensureAttributes();
    resolveSides();
    ResultsManager *first = side1_->getClientClass();
    ResultsManager *second = side2_->getClientClass();
    if (!first || !second) {
        error_.store(CANNOT_FIND_JOINED_QUERY);
        inactive_.store(true);
        return false;
    }
    TRC1(TRC1_DETAIL, "We have our 2 Client Classes %s and %s", side1_->getClassName(), side2_->getClassName());
    // The event row replaces the rows of a pure-event side only; a side of another kind is still
    // collected and read from its own list.
    const bool firstTakesEvent = first->isPureEventBased() && eventRow;
    const bool secondTakesEvent = second->isPureEventBased() && eventRow;
    // Both sides are brought up to date before any lock is taken: a side's collection may
    // read the other side (a filter, rollup or join over it), or be the other side.
    if (!first->isPureEventBased()) first->collectDataIfNeeded(requestId);
    // In a self-join both pointers are equal and one collection serves both sides.
    if (!second->isPureEventBased() && second != first) second->collectDataIfNeeded(requestId);
    // Every side whose current rows are read is locked, a pure-event side included, while
    // its collection could replace them.
    locks.lock(firstTakesEvent ? nullptr : first, secondTakesEvent ? nullptr : second);
    PERF_OBJECT_ERROR_CODE code = side1_->initQueryData(firstTakesEvent ? eventRow : nullptr);
    if (code != OBJECT_ACTIVE) {
        TRC1(TRC1_DETAIL, "Side 1 %s gives no rows to join (%d)", side1_->getClassName(), static_cast<int>(code));
        error_.store(code);
        locks.releaseAll();
        return false;
    }
    code = side2_->initQueryData(secondTakesEvent ? eventRow : nullptr);
    // initQueryData reports an empty side with the code for side 1, so it is changed here to tell
    // the two apart.
    if (code == NO_INSTANCES_RETURNED_IN_QUERY_1) code = NO_INSTANCES_RETURNED_IN_QUERY_2;
    if (code != OBJECT_ACTIVE) {
        TRC1(TRC1_DETAIL, "Side 2 %s gives no rows to join (%d)", side2_->getClassName(), static_cast<int>(code));
        error_.store(code);
        locks.releaseAll();
        return false;
    }
    // Success leaves the locks held, because the cursors point into the sides' lists. The caller
    // may release them only after the cells have been copied.
    return true;
}

// An inner join that gives each row of side 1 at most one partner. With keys 5, 5, 7 on side 1 and
// 5, 7, 7 on side 2 it produces three rows, not four, because the second 7 of side 2 is never
// reached.
void Join2VYClientClasses::join() {
    TRC1_FUNCTION();
    const bool byValue = !side1_->isSingleton() && !side2_->isSingleton();
    // The side that is not a singleton sets the number of steps: a singleton side 1 against three
    // rows on side 2 gives three combined rows, all with the same row1.
    const uint32_t steps = side1_->isSingleton() ? side2_->getInstanceCount() : side1_->getInstanceCount();
    for (uint32_t i = 0; i < steps; ++i) {
        ResultInstance *row1 = side1_->getIndexedResultInstance(i);
        // A singleton row arrives here without a filter test, so it is made now.
        if (!row1 || !row1->passesFilter()) continue;
        ResultInstance *row2 =
            byValue ? side2_->getMatchingResultInstance(side1_.get(), row1) : side2_->getIndexedResultInstance(i);
        if (row2) addResultInstance(combineResultInstances(row1, row2));
    }
}

// Looks through the collected cells first and then the derived ones. The result is a deep copy
// under the join's own names, or null, and stays valid after the side's rows are replaced.
ResultMetric *Join2VYClientClasses::getResultMetric(ResultInstance *row, const char *metricName,
                                                    const char *portrexName) {
    if (!row || !metricName) return nullptr;
    ListCursor cells = row->getResultMetricList();
    for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
        auto *cell = static_cast<const ResultMetric *>(cells.getCurrentElement());
        if (sameText(cell->getPortrexMetricName(), metricName)) return cell->getDeepCopy(metricName, portrexName);
    }
    ListIterator derived = row->getDerivedIterator();
    while (derived.hasNext()) {
        auto *cell = static_cast<const ResultMetric *>(derived.next());
        if (sameText(cell->getPortrexMetricName(), metricName)) return cell->getDeepCopy(metricName, portrexName);
    }
    return nullptr;
}

ResultInstance *Join2VYClientClasses::combineResultInstances(ResultInstance *row1, ResultInstance *row2) {
    auto *row = new ResultInstance("DO_NOT_NEED_A_NAME", 0);
    ListIterator attributes = getOrderedMetricListIterator();
    while (attributes.hasNext()) {
        auto *metric = static_cast<Metric *>(attributes.next());
        // The join's derived attributes get no cell here. An ordinary attribute can still take its
        // value from a side's derived cell, since getResultMetric searches those too.
        if (metric->isDerived()) continue;
        auto *joinMetric = dynamic_cast<JoinQueryMetric *>(metric);
        const char *group = joinMetric ? joinMetric->getAttributeGroup() : nullptr;
        // In a self-join both sides have the same class name, so every attribute with that group
        // looks at row1 first.
        const bool fromFirst = !group || sameText(group, side1_->getClassName());
        ResultMetric *cell = nullptr;
        if (sameText(metric->getMetricName(), NAME_ATTRIBUTE)) {
            // An attribute without a group follows side 1, as its value lookup does.
            const JoinQuery &side = fromFirst ? *side1_ : *side2_;
            if (side.carriesInstanceName()) cell = side.createPerfmonNameResultMetric(fromFirst ? row1 : row2);
        }
        // An attribute of side 1, or one without a group, tries row1 and falls back to row2. One
        // that names another group goes straight to row2.
        if (!cell && fromFirst) cell = getResultMetric(row1, metric->getMetricName(), metric->getPortrexMetricName());
        if (!cell) cell = getResultMetric(row2, metric->getMetricName(), metric->getPortrexMetricName());
        if (cell) row->addMetric(cell);
    }
    return row;
}

void Join2VYClientClasses::internalCollectData(const char *requestId) {
    TRC1_SCOPE();
    SideLocks locks;
    // On failure okToJoin has already recorded the error and released any locks it took.
    if (!okToJoin(requestId, nullptr, locks)) return;
    join();
    locks.releaseAll();
}

void Join2VYClientClasses::processEventData(ResultInstance *eventRow) {
    TRC1_SCOPE();
    if (!eventRow) return;
    // Before the event lock, which ranks after the subnode lock that resolution takes.
    ensureAttributes();
    resolveSides();
    // The sides keep their cursor and count as members, so two events handled at once would
    // overwrite each other's rows.
    std::lock_guard<std::mutex> oneEvent(eventMutex_);
    char requestId[32];
    // The row's address as text serves as the request id when a side that is not pure-event has to
    // be collected.
    snprintf(requestId, sizeof requestId, "%p", static_cast<void *>(eventRow));
    SideLocks locks;
    if (!okToJoin(requestId, eventRow, locks)) return;
    // Index 0 is taken on both sides without comparing join attributes: the event row meets the
    // first passing row of the other side, or its first row if that side is a singleton.
    ResultInstance *row1 = side1_->getIndexedResultInstance(0);
    ResultInstance *row2 = side2_->getIndexedResultInstance(0);
    ResultInstance *combined = row1 && row2 ? combineResultInstances(row1, row2) : nullptr;
    // The combined row holds copies only: the sides may go before it is sent.
    locks.releaseAll();
    if (!combined) {
        TRC1(TRC1_ERROR, "Sending joined pure event failed");
        return;
    }
    TRC1(TRC1_DETAIL, "Sending joined pure event of %s", getAttributeGroup());
    sendEventData(combined, true, STORAGE_COLLECTION);
}

// ---- the "join" element

JoinXMLConfigParser::JoinXMLConfigParser() { registerXMLConfigParser("join", this); }

JoinXMLConfigParser::~JoinXMLConfigParser() = default;

// current_ holds the join between its start and end elements, and the metric elements in between
// are added to it.
void JoinXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "join") == 0) {
        const char *group =
            newGroupName(attributes, "join", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        if (!group) return;
        // "singleton" is a shorthand that marks both sides, whatever the two separate attributes
        // say.
        const bool both = XMLConfigParser::getBoolean(attributes, "singleton");
        current_ = std::make_unique<Join2VYClientClasses>(
            attributeOf(attributes, "app"), group, attributeOf(attributes, "class1"),
            attributeOf(attributes, "class1Attr"), attributeOf(attributes, "class2"),
            attributeOf(attributes, "class2Attr"), both || XMLConfigParser::getBoolean(attributes, "class1Singleton"),
            both || XMLConfigParser::getBoolean(attributes, "class2Singleton"), getGlobalQueryClassList(),
            XMLConfigParser::getBoolean(attributes, "pure"));
        return;
    }
    if (strcmp(name, "metric") == 0 && current_) {
        Metric *metric = nullptr;
        // The "ag" value ties the metric to one side when rows are combined. Without it a plain
        // Metric is made, and its value is looked for in both rows, side 1 first.
        if (const char *side = attributeOf(attributes, "ag")) {
            auto *joinMetric = new JoinQueryMetric();
            joinMetric->init(side);
            metric = joinMetric;
        } else {
            metric = new Metric();
        }
        XMLConfigParser::initializeMetric(metric, attributes);
        // A single declared metric is enough to make the list non-empty, and ensureAttributes then
        // adds none from the sides.
        current_->addMetricObject(metric);
    }
}

void JoinXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "join") != 0 || !current_) return;
    // Ownership of the finished join passes to the global list, and only now, after its metrics
    // have been added.
    addToGlobalQueryClassList(std::move(current_), "join", trc1_fn_);
}
