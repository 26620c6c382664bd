/* The local set requests of the snmp and system groups: the group's set handler (the group
 * module's, unless a program gives its own) runs the set test and then the commit on the
 * prepared binder, with the local change marked. */
#include "snmp_local.h"

#include "snmp_groups.h"

static snmp_moh_function local_snmp_fn, local_system_fn;
int snmp_local_config_change;

void snmp_local_set_group_handlers(snmp_moh_function snmp_group, snmp_moh_function system_group) {
    local_snmp_fn = snmp_group;
    local_system_fn = system_group;
}

static int local_run(snmp_moh_function fn, snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    if (!fn) return doGenErr(b);
    snmp_local_config_change = 1;
    b->operation = SNMP_OP_SET_TEST;
    int rc = fn(b);
    if (rc == 0) {
        b->operation = SNMP_OP_COMMIT;
        rc = fn(b);
    }
    snmp_local_config_change = 0;
    return rc;
}

int snmp_local_snmp_request(struct snmp_binder *b) { return local_run(local_snmp_fn ? local_snmp_fn : snmp_snmp_request, b); }

int snmp_local_system_request(struct snmp_binder *b) {
    return local_run(local_system_fn ? local_system_fn : snmp_system_request, b);
}
