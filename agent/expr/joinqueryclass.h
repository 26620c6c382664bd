/*
 * Join groups: Join2VYClientClasses (object type 6) combines the rows of two groups, side 1
 * and side 2, into one row per pair of rows that belong together (an inner join on one
 * attribute of each side; a singleton side contributes its first row to every pair).  The
 * "join" element declares it.
 *
 * A sampled join is collected like any group.  A pure-event join ("pure") gets its rows as
 * events: the event road hands every event of a side's group to processEventData, which
 * combines the event with the other side's first row and sends the result as an event of
 * the join group.
 *
 * Locks, in the order they nest:
 *   subnode lock -> the join's event lock (pure-event joins: one event at a time per join)
 *   -> the join's own lock (the sides' query objects: their resolution and the read by
 *   getQueryReferences on the collector's thread).
 * Collection: both sides are brought up to date first, each by its own cache rule, with no
 * lock held; then each side object is locked once (a self-join locks its group once), in
 * one process-wide order, and held until the last combined row is built; the join's
 * new-results lock nests inside.  A pure-event side is never collected, but its rows are
 * read under its results lock like any side's.
 *
 * Attributes: a join without "metric" children gets side 1's attributes and then side 2's,
 * filled once for the whole group (master and subnode copies share the lists) into the
 * master.  Derived attributes of the sides are borrowed, not copied: only the master gives
 * them back, and only the attributes it borrowed.
 */
#ifndef AGENT_EXPR_JOINQUERYCLASS_H
#define AGENT_EXPR_JOINQUERYCLASS_H

#include "metric.h"
#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An attribute of a join group with the side group that supplies its value.
class JoinQueryMetric : public Metric {
public:
    JoinQueryMetric() = default;
    ~JoinQueryMetric() override = default;
    void init(const char *attributeGroup);
    // Null before init.
    const char *getAttributeGroup() const { return attributeGroup_.get(); }
    // Takes over the key and hidden flags, metricName, raw type, size and name.
    void copy(const Metric *metric);

private:
    std::unique_ptr<char[]> attributeGroup_;
};

// One side of a join.
class JoinQuery {
public:
    JoinQuery(const char *className, const char *joinAttr, bool singleton);
    virtual ~JoinQuery();

    JoinQuery(const JoinQuery &) = delete;
    JoinQuery &operator=(const JoinQuery &) = delete;

    const char *getClassName() const { return className_.c_str(); }
    // Null when the element named none.
    const char *getJoinAttr() const { return hasJoinAttr_ ? joinAttr_.c_str() : nullptr; }
    void setJoinAttr(const char *attr);
    bool isSingleton() const { return singleton_; }
    ResultsManager *getClientClass() const { return query_; }
    void setClientClass(ResultsManager *query) { query_ = query; }
    bool isEmpty() const { return empty_; }
    void setIsEmpty(bool empty) { empty_ = empty; }
    ListCursor getInstanceList() const { return rows_; }
    uint32_t getInstanceCount() const { return count_; }

    // Prepares the side's rows: the event row alone, or the current rows of the side's
    // query object (whose results lock the caller holds).
    PERF_OBJECT_ERROR_CODE initQueryData(ResultInstance *eventRow);
    // The index-th row that passes the side's filter (a singleton: its first row), or null.
    ResultInstance *getIndexedResultInstance(uint32_t index);
    // The first row of this side (side 2) that pairs with the other side's row, or null.
    ResultInstance *getMatchingResultInstance(JoinQuery *other, ResultInstance *otherRow);
    ResultInstance *getMatchingPerfmonResultInstance(JoinQuery *other, const char *key);
    // Process groups whose rows carry an instance name, joined on "Name", match by it.
    bool matchesByInstanceName() const;
    bool carriesInstanceName() const;
    JoinQueryMetric *createPerfmonNameMetric() const;
    ResultMetric *createPerfmonNameResultMetric(ResultInstance *row) const;

private:
    std::string className_;
    std::string joinAttr_;
    bool hasJoinAttr_;
    ResultsManager *query_ = nullptr; // not owned
    bool singleton_;
    bool empty_ = true;
    uint32_t count_ = 0;
    ListCursor rows_{nullptr};
};

class Join2VYClientClasses : public ResultsManager {
public:
    Join2VYClientClasses(const char *application, const char *group, const char *class1, const char *class1Attr,
                         const char *class2, const char *class2Attr, bool class1Singleton, bool class2Singleton,
                         VYClientClassList *classList, bool pure);
    Join2VYClientClasses(const Join2VYClientClasses *prototype, const char *subnodeKey);
    ~Join2VYClientClasses() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    List *getQueryReferences() override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return objectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override {
        return inactive_.load() ? PERF_OBJECT_INACTIVE : PERF_OBJECT_ACTIVE;
    }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return error_.load(); }
    // A join declared pure stays pure-event based after the loader linked its metadata
    // (which sets the flag of its group).
    void start() override;

    JoinQuery *getFirstQuery() const { return side1_.get(); }
    JoinQuery *getSecondQuery() const { return side2_.get(); }
    // Both sides exist (they are resolved inside processEventData).
    bool hasBothSides() const { return side1_ && side2_; }
    // The group names of the two sides, for the event road.
    bool getJoinSides(const char **firstGroup, const char **secondGroup) override;

    // The pure-event join of one event row (borrowed: the caller keeps it).
    void processEventData(ResultInstance *eventRow) override;

    // The side objects locked for one join attempt, each once, in one process-wide order.
    class SideLocks {
    public:
        SideLocks() = default;
        ~SideLocks() { releaseAll(); }
        SideLocks(const SideLocks &) = delete;
        SideLocks &operator=(const SideLocks &) = delete;
        void lock(ResultsManager *a, ResultsManager *b);
        void releaseAll();

    private:
        std::vector<ResultsManager *> held_;
    };

    bool okToJoin(const char *requestId, ResultInstance *eventRow, SideLocks &locks);
    void join();
    ResultInstance *combineResultInstances(ResultInstance *row1, ResultInstance *row2);
    ResultMetric *getResultMetric(ResultInstance *row, const char *metricName, const char *portrexName);

private:
    // What the master and its subnode copies share: the attribute lists are the master's.
    struct GroupShared {
        std::mutex fillMutex;
        bool checked = false;
        bool declared = false; // the element named its attributes
        Join2VYClientClasses *master = nullptr;
        std::vector<Metric *> borrowed; // side attributes lent to the derived list
    };

    void ensureAttributes();
    void updateMetricList(ResultsManager *side);
    void updateJoinAttribute(JoinQuery &side);
    void resolveSides();
    void initQuery(JoinQuery &side);
    ResultsManager *sideObject(const JoinQuery &side);

    std::unique_ptr<JoinQuery> side1_;
    std::unique_ptr<JoinQuery> side2_;
    std::mutex lock_;       // the sides' query objects
    std::mutex eventMutex_; // one pure event at a time
    bool resolutionTried_ = false; // under lock_
    std::atomic<bool> inactive_{false};
    std::atomic<PERF_OBJECT_ERROR_CODE> error_{OBJECT_ACTIVE};
    bool declaredPure_ = false;
    VYClientClassList *classList_;
    std::string objectName_;
    std::shared_ptr<GroupShared> shared_;
};

// The "join" element.
class JoinXMLConfigParser : public XMLConfigParser {
public:
    JoinXMLConfigParser();
    ~JoinXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<Join2VYClientClasses> current_;
};

#endif
