/*
 * The agent's side of the framework's table requests.
 *
 * GenericAgentManager: the table manager of one attribute group.  newGenericAgent makes it,
 * registers it with the framework's RemoteManager and hands it to the group's
 * AttributeGroupMeta, which owns it.  The framework asks it for a request object whenever a
 * request starts on the table (CreateZvafx), and event rows reach every request active on
 * the table through it (EventArrived, AddDataToEvent).
 *
 * GenericAgentBase / GenericAgent: the request object.  It describes the table's columns
 * from the metadata, collects and sends the rows of the group's query classes when the
 * framework asks for a sample, lets situation rows through only when the request's
 * predicates pass (comparing single columns in ColumnIsException), and hands the request's
 * parameters to groups that ask for them as a list of RequestInfoItem, keyed by the
 * request id.
 *
 * The framework calls every slot on its own threads; nothing here relies on calls for
 * different requests being serialised.
 */
#ifndef AGENT_CORE_GENERICAGENT_H
#define AGENT_CORE_GENERICAGENT_H

#include "list.h"
#include "zrbstring.h"
#include "zvafx.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AttributeGroupMeta;
class HashMap;
class VYClientClass;

// Deletes every RequestInfoItem (vyclientclass.h) of the list, then the list; null does
// nothing.
void deleteRequestInfoList(List *items);

// The names of the framework's operator codes 0 to 9 ("None", "EQ", ... "NOT"); null for any
// other code.
const char *operatorCodeName(int code);

class GenericAgentManager;

// Walks a table manager's list of active requests; hold the manager's lock meanwhile.
class ZvafxListIter : public LinkedListIter {
public:
    explicit ZvafxListIter(const ZvafxList *list) : LinkedListIter(list) {}
    // Each request in turn, then null.
    zvafx *Next() { return static_cast<zvafx *>(LinkedListIter::Next()); }
};

class GenericAgentBase : public zvafx {
public:
    // The framework's detail and context stay the framework's; the manager is borrowed
    // (null is traced).  The framework row size is the metadata's, with room for 10 rows.
    GenericAgentBase(RequestDetail *detail, ContextInfo *context, GenericAgentManager *manager);
    ~GenericAgentBase() override;

    void PrintSelf() override;
    // Columns of the table (the metadata's), 0 without metadata.
    int NumColumns() override;
    // 0 with the description of column number column, else GENERIC_AGENT_BAD_COLUMN.
    int GetColumnInfo(ColumnInfo *info, int column) override;
    // Non-zero when the named column of the packed row meets "column oper threshold".  The
    // column is read in its own width; 64-bit columns are compared as 64-bit values.
    int ColumnIsException(const char *row, const char *column, _IntfOper oper,
                          const char *threshold) override;

    static constexpr int GENERIC_AGENT_BAD_COLUMN = 554041351; // 0x21060007

protected:
    GenericAgentManager *manager_;
};

class GenericAgent : public GenericAgentBase {
public:
    GenericAgent(RequestDetail *detail, ContextInfo *context, GenericAgentManager *manager);
    // A request without the framework's detail: an empty demand request on the manager's table.
    explicit GenericAgent(GenericAgentManager *manager);
    // Takes the request's information back from the query classes and its interval out of
    // the metadata.
    ~GenericAgent() override;

    // Collects and sends the rows of the group's query classes for this request.
    void TakeSample() override;
    // One packed row: a demand request inserts it (the framework's status); any other
    // request inserts it only when the request's predicates pass, and answers 2 otherwise.
    int AddData(const char *row, int length) override;
    // The framework's predicate check of the row.
    int IsRowException(const char *row);
    // An event row, as AddData, Dispatch and ClearCount one after the other would take it:
    // kept when AddData would keep it (moved in, not copied), then the rows kept and not
    // yet sent go to the consumer and every row kept is forgotten.  Dispatch's status.
    int AddEvent(std::string row);
    // Event rows, in their order, as AddEvent takes each: one hold of the request's lock.
    int AddEvents(std::vector<std::string> rows);

    GenericAgentManager *tableMgr() const { return tableMgr_; }
    // The request's id, unique among live requests: the object's address as "%p".
    const char *getRequestStartedID() const { return requestStartedID_; }
    // The request information handed to the group's query class, or null.
    const List *getRequestInfo() const { return requestInfo_; }

    // The text of the "_FILTER" item: the predicates in order, each "(COLUMN OP VALUE)",
    // joined by their connectives, the OR groups in parentheses of their own.  Character
    // values are quoted with "'", a quote or backslash inside escaped with a backslash.
    static std::string serializeFilter(const std::vector<FLT1_FILTERINFO> &predicates);
    // The request information of a request with these predicates for a group that wants the
    // names in wanted (a map of names; null wants none): "_REQ_TYPE", "_FILTER" and one item
    // per wanted predicate.  Null when no item results or memory runs out.
    static List *buildRequestInfo(const std::vector<FLT1_FILTERINFO> &predicates, int sampleType,
                                  int historyKind, const HashMap *wanted);
    // The interval (milliseconds) that a live request with this id registered in the group's
    // interval map; 0 when it has none.  found (when given) tells whether an entry exists.
    static int64_t getRequestInterval(AttributeGroupMeta *meta, const char *requestStartedID,
                                      bool *found = nullptr);

private:
    struct QueryToServe {
        VYClientClass *query;
        std::unique_ptr<char[]> subnode; // null for the group's own query class
    };

    void startRequest();
    void endRequest();
    std::vector<FLT1_FILTERINFO> readPredicates();
    void dumpFilter();
    void sitInfo(const char *what);
    void tsGetQueryList(std::vector<QueryToServe> &queries);
    void tsCollectData(std::vector<QueryToServe> &queries);
    void tsSubmitData(std::vector<QueryToServe> &queries, int64_t startSeconds);

    GenericAgentManager *tableMgr_;
    ContextInfo *context_;
    ZRB::String applName_;
    ZRB::String tableName_;
    AttributeGroupMeta *meta_ = nullptr;
    char requestStartedID_[24] = {};
    List *requestInfo_ = nullptr; // owned, with its items
};

class GenericAgentManager : public TableManager {
public:
    // Keeps the metadata (not owned: the metadata owns the manager); not registered yet.
    GenericAgentManager(const char *applName, const char *tableName, AttributeGroupMeta *meta);
    // Leaves the framework's registry before anything else goes, so that the framework never
    // reaches a manager that is being deleted.
    ~GenericAgentManager() override;

    GenericAgentManager(const GenericAgentManager &) = delete;
    GenericAgentManager &operator=(const GenericAgentManager &) = delete;

    // A new GenericAgent on this table; the framework owns and deletes it.
    zvafx *CreateZvafx(RequestDetail *detail, ContextInfo *context) override;
    // Whether the group's query class sends events (pure-event groups, CIM indications).
    bool EmitsEvents() const override;

    AttributeGroupMeta *attributeGroupMeta() const { return meta_; }

    // One packed event row for every request active on the group's registered table: 0, 1
    // without the registry or metadata, or the last non-zero dispatch status.
    int EventArrived(const char *row, int length);
    // The same with the packed row moved in: the last request takes it without a copy.
    int EventArrived(std::string row);
    // Hands the row to each active request of this table, dispatches it and clears its rows,
    // all under the manager's lock: 0 or the last non-zero Dispatch status.
    int AddDataToEvent(const char *row, int length);
    int AddDataToEvent(std::string row);
    // Event rows, in their order, as EventArrived takes each, with one registry look-up and
    // one hold of the manager's lock for them all; the rows are moved from (the last request
    // takes them without a copy).
    int EventsArrived(std::vector<std::string> &rows);

private:
    AttributeGroupMeta *meta_;
};

// Makes the table manager of a group, registers it with the framework and stores it in the
// metadata (when given).  Null without an application or table name.
GenericAgentManager *newGenericAgent(const char *applName, const char *tableName, AttributeGroupMeta *meta);

// What the request bridge, the row hand-over and the refresh scheduler ask of the subnode
// manager (subnodemanager.h), under its lock.  Before a manager exists no subnode is managed.
namespace SubnodeLink {
void acquireLock();
void releaseLock();
// The managed-system name of a subnode copy into buffer (at least 33 bytes); false when the
// query class serves no managed subnode.
bool generateManagedSystemName(VYClientClass *query, char *buffer, size_t size);
bool isManagingSubnode(const char *subnodeName);
// The subnode's copy of the group, or null.
VYClientClass *getSubnodeQueryClass(const char *subnodeName, AttributeGroupMeta *meta);
// Every subnode copy of the group (a new list the caller deletes), or null.
List *getAllSubnodeQueryClasses(AttributeGroupMeta *meta);
void discoveryAttributeGroupWasUpdated(VYClientClass *discoveryGroup);
void updateDiscoveryAttributeGroupForSubnode(const char *subnodeName);
} // namespace SubnodeLink

#endif
