/*
 * SNMPIndex: one component of an SNMP table index, and SNMPIndexList, the chain of a
 * polling group's components in document order with the decoding of a returned instance
 * OID into their values.
 *
 * The instance behind a column's base OID is encoded as SNMP tables index their rows: an
 * integer is one sub-identifier, an IP address four, a string one sub-identifier per
 * character, preceded by its length unless the length is fixed; the last string may leave
 * its length out (implied length).
 *
 * The values are written and released by the response hook within one row, on the
 * manager's receiver thread only; between rows no component holds a text.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPINDEX_H
#define AGENT_SNMP_MANAGER_SNMPINDEX_H

#include <cstdint>

#include "list.h"
#include "snmp_container.h"

enum SNMP_INDEX_TYPE : int32_t {
    SNMP_INDEX_INTEGER = 0,
    SNMP_INDEX_FIXED_STRING = 1,
    SNMP_INDEX_VARIABLE_STRING = 2,
    SNMP_INDEX_IP_ADDRESS = 5,
    SNMP_INDEX_OID = 6,
};

class SNMPIndex : public ListElement {
public:
    // typeText: "INTEGER", "FIXED_STRING", "VARIABLE_STRING", "IP_ADDRESS" or "OID" (exact
    // case); none gives INTEGER, any other text INTEGER with an error trace.  lengthText:
    // the fixed length of a FIXED_STRING in decimal (0 when absent, not a number or
    // negative).
    SNMPIndex(int32_t position, const char *typeText, const char *lengthText);
    ~SNMPIndex() override = default;

    SNMPIndex(const SNMPIndex &) = delete;
    SNMPIndex &operator=(const SNMPIndex &) = delete;

    int32_t getType() const { return type_; }
    int32_t getIndex() const { return position_; }
    int32_t getLen() const { return length_; }
    uint64_t getIntVal() const { return intValue_; }
    void setIntVal(uint64_t value) { intValue_ = value; }
    const char *getStringVal() const { return stringValue_; }
    // Stores the reference: the text (malloc'd) is released by SNMPIndexList::freeIndexStrings.
    void setStringVal(char *value) { stringValue_ = value; }

private:
    int32_t position_;
    int32_t length_ = 0;
    int32_t type_ = SNMP_INDEX_INTEGER;
    uint64_t intValue_ = 0;
    char *stringValue_ = nullptr;
};

// The index components of a polling group.  The master group owns the elements (its
// destructor deletes them); subnode copies use the master's list.
class SNMPIndexList {
public:
    SNMPIndexList() = default;
    ~SNMPIndexList();

    SNMPIndexList(const SNMPIndexList &) = delete;
    SNMPIndexList &operator=(const SNMPIndexList &) = delete;

    // Takes ownership of the element, appended behind the others.
    void append(SNMPIndex *element);
    int32_t getCount() const { return count_; }
    SNMPIndex *getFirst() const { return head_; }

    // A cursor standing on the first element.
    ListCursor getIndexCursor() const;
    // The element reached by stepping position times from the first (a position below 0
    // gives the first); none when the list is shorter.
    SNMPIndex *getIndex(int32_t position) const;
    // Decodes the instance of the received binding's OID behind the base OID (the first
    // base->size_in_use sub-identifiers) into the values of all components.  Texts of an
    // earlier row still held are released first.
    void resolveIndexes(const snmp_container *base, const snmp_varBind *received);
    // Releases every component's text value and sets it to none.
    void freeIndexStrings();

private:
    SNMPIndex *head_ = nullptr;
    SNMPIndex *tail_ = nullptr;
    int32_t count_ = 0;
};

#endif
