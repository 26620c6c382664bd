/* The notification targets of the tests' and the harness's notification originator. */
#ifndef TESTS_SNMPHOOKS_SNMP_NOTIFY_H
#define TESTS_SNMPHOOKS_SNMP_NOTIFY_H

#include "s_adutil.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNMP_MAX_NOTIFY_TARGETS 16u

/* A target of snmp_generate_notification: version 0, 1 or 3; for SNMPv3 the user and level.
 * The texts are borrowed and must outlive the target. */
int snmp_notify_add_target(const snmp_net_addr *addr, int32_t version, const char *community, const char *user,
                           int32_t level);
void snmp_notify_clear_targets(void);
/* When set and no target was added, snmp_generate_notification hands the request to it (the
 * responder's --mib mode sets the notification module's table-driven generation). */
extern int (*snmp_notify_table_generation)(snmp_request *request);

#ifdef __cplusplus
}
#endif

#endif
