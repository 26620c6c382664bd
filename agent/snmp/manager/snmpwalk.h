/*
 * Helpers of the row-by-row walk of an SNMP polling group: whether a received binding still
 * belongs to its column, and the instance text that the next request appends to every
 * column's OID.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPWALK_H
#define AGENT_SNMP_MANAGER_SNMPWALK_H

#include <cstdint>

#include "snmp_container.h"

// True and false of the engine's two-valued settings.
enum : int32_t { SNMP_BOOL_TRUE = 1, SNMP_BOOL_FALSE = 2 };

// Whether the received binding (OID and value) continues the column of base after the
// requested OID: 0 it does; -1 the response carried an error-status other than noError and
// noSuchName; -2 it does not (outside the column, endOfMibView, noSuchName, an OID not
// greater than the requested one, or a missing OID).  allowDecreasing SNMP_BOOL_TRUE lets
// an OID that does not increase through, with an error trace.
int match_oid_prefix(const snmp_container *base, const snmp_container *requested, const snmp_container *received,
                     const snmp_container *receivedValue, int32_t errorStatus, int32_t allowDecreasing);

// The instance of received behind base as dotted text with a leading dot (".2.10"),
// malloc'd for the caller; none when either is missing, received lies outside base or has
// no sub-identifier behind it.
char *getInstanceString(const snmp_container *base, const snmp_container *received);

#endif
