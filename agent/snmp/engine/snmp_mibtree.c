/* The agent loads no MIB name tree, so no OID has MIB information. */
#include "snmp_mibtree.h"

int snmp_get_value_info_for_oid(const snmp_container *oid, snmp_container *info) {
    (void)oid;
    (void)info;
    return SNMP_RC_NOT_FOUND;
}
