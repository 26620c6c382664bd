/*
 * VYClientClass: the query object of one attribute group, the base of every data provider
 * and status group; VYClientClassList: the agent's list of query objects in insertion
 * order, indexed by attribute-group name.
 *
 * This is the part of the query class that start-up and shutdown use; the collection
 * cycle, the statistics and the row hand-over grow on it.
 */
#ifndef AGENT_CORE_VYCLIENTCLASS_H
#define AGENT_CORE_VYCLIENTCLASS_H

#include "hashmap.h"
#include "list.h"

#include <cstdint>

// Kind of query object (the constructor's third argument).
enum VY_CLIENT_CLASS_TYPE {
    VY_PROCESS = 1,
    VY_SNMP = 4,
    VY_SHELL = 5,
    VY_JOIN = 6,
    VY_CIM = 7,
    VY_CUSTOM = 8,
    VY_ROLLUP = 9,
    VY_LOG_MONITOR = 11,
    VY_CONFIG_DISCOVERY = 13,
    VY_EVENT_LOG = 14,
    VY_FILTER = 15,
    VY_SNMP_EVENT = 16,
    VY_PING = 17,
    VY_SSH_SHELL = 20,
    VY_UNUSED = 21,
    VY_AVAILABILITY = 22,
    VY_INTERNAL = 23,
};

class AttributeGroupMeta;
class AttributeMeta;
class GenericAgent;
class UTF8String;
class VYClientClassList;

class VYClientClass : public ListElement {
public:
    VYClientClass(const char *applicationName, const char *attributeGroupName, VY_CLIENT_CLASS_TYPE type);
    ~VYClientClass() override;

    VYClientClass(const VYClientClass &) = delete;
    VYClientClass &operator=(const VYClientClass &) = delete;

    const char *getApplicationName() const { return applicationName_; }
    const char *getAttributeGroup() const { return attributeGroupName_; }
    VY_CLIENT_CLASS_TYPE getObjectType() const { return objectType_; }

    // Null for a master; the subnode's key for a subnode copy.
    virtual const char *getSubnodeKey();
    // Providers start their threads or connections here; called once by the loader.
    virtual void start();
    // Providers stop the outside processes they started here.
    virtual void shutdownExternalProcesses();

    // The group's metadata, linked by the loader; null until then.
    AttributeGroupMeta *getAttributeGroupMeta() const { return attributeGroupMeta_; }
    void setAttributeGroupMeta(AttributeGroupMeta *meta) { attributeGroupMeta_ = meta; }
    // Rows of the group only arrive as events.
    bool isPureEventBased() const { return pureEventBased_; }
    void setPureEventBased(bool pure);

    // Row writers: each writes one value into its column of a framework row block (the
    // layout of rowlayout.h), directly and without a terminator.  A column whose row
    // offset is -1 (hidden) is left untouched.  A write to a column of the wrong type code
    // is traced and still carried out.
    //
    // Texts are cut at the column width and blank-padded; with convert set, the text is
    // first converted from the agent's code page to UTF-8.  A null text leaves the column
    // blank.  A UTF-8 character cut at the end of a full column is blanked.
    static void putString(char *row, const AttributeMeta *attr, const char *text, bool convert);
    static void putUTF8String(char *row, const AttributeMeta *attr, const UTF8String *value);
    // Integers are written in the column's width in host byte order, clamped to the range
    // the width holds (2 bytes 16 bits, 4 bytes 32 bits); an 8-byte column receives the
    // value sign-extended.  putInt64 clamps to 32 bits first for type codes other than 6-9;
    // putUInt64 clamps to the signed 64-bit range first.
    static void putInt(char *row, const AttributeMeta *attr, int32_t value);
    static void putInt64(char *row, const AttributeMeta *attr, int64_t value);
    static void putUInt64(char *row, const AttributeMeta *attr, uint64_t value);
    // Blanks a UTF-8 character that the column's end (width bytes from column) cut short.
    static void fixUtf8Trucation(int width, char *column);
    // The value clamped to the 32-bit range, with an error trace when it did not fit.
    static int32_t getIntFromLong(const AttributeMeta *attr, int64_t value);
    // The metadata of the request's table, through its table manager; null without one.
    static AttributeGroupMeta *getAttrGroupMeta(GenericAgent *request);

protected:
    char *applicationName_;
    char *attributeGroupName_;
    VY_CLIENT_CLASS_TYPE objectType_;
    char *subnodeKey_ = nullptr;
    AttributeGroupMeta *attributeGroupMeta_ = nullptr;
    bool pureEventBased_ = false;
};

class VYClientClassList {
public:
    VYClientClassList();
    // Unlinks every object from the front; the objects are not deleted.
    ~VYClientClassList();

    VYClientClassList(const VYClientClassList &) = delete;
    VYClientClassList &operator=(const VYClientClassList &) = delete;

    // Appends and indexes under the group name (a later object of the same name takes the
    // index entry over).
    void addClientClass(VYClientClass *queryObject);
    // Unlinks and drops the name from the index; null does nothing.
    void removeClientClass(VYClientClass *queryObject);
    ListCursor getClassListCursor() const;
    VYClientClass *getClientClass(const char *attributeGroupName) const;
    VYClientClass *getFirst() const { return first_; }

private:
    VYClientClass *first_ = nullptr;
    VYClientClass *last_ = nullptr;
    HashMap index_;
};

#endif
