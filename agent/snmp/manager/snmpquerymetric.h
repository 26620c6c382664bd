/*
 * SNMPQueryMetric: one attribute of an SNMP polling group.  A column or scalar has the
 * dotted OID it is fetched by (without instance); an index attribute has no OID but a
 * position in the group's index list, and its value is decoded from the instance of the
 * OIDs the device returns.
 *
 * Filled while the agent description is read, read-only afterwards; subnode copies of the
 * group share the objects.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPQUERYMETRIC_H
#define AGENT_SNMP_MANAGER_SNMPQUERYMETRIC_H

#include <cstdint>
#include <memory>

#include "metric.h"

class SNMPQueryMetric : public Metric {
public:
    SNMPQueryMetric();
    ~SNMPQueryMetric() override;

    // A column or scalar: keeps a copy of the OID (releasing an earlier one); not an index.
    void init(const char *oid);
    // An index attribute at this position of the group's index list.
    void init(int32_t position);

    const char *getOID() const;
    int32_t getIndex() const;
    bool getIsIndex() const { return isIndex_; }

private:
    std::unique_ptr<char[]> oid_;
    int32_t position_ = -1;
    bool isIndex_ = false;
};

#endif
