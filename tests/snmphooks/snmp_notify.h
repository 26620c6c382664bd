/* Notification targets for the tests and the SNMP harness, as rows of the agent's tables: the
 * engine's originator (snmp_generate_notification, the notification module's) sends to them. */
#ifndef TESTS_SNMPHOOKS_SNMP_NOTIFY_H
#define TESTS_SNMPHOOKS_SNMP_NOTIFY_H

#include "s_adutil.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNMP_MAX_NOTIFY_TARGETS 16u

/* A target of version 0, 1 or 3 (for SNMPv3 the user and level; level 0 is noAuthNoPriv):
 * a target address row tagged "hooks-tag", its parameters row, the notify row of the tag, for
 * SNMPv1 and SNMPv2c a community row with the community, and the group, access row and notify
 * view that let every notification through.  0, or -1 (no room, no community or user), or the
 * code of the add that failed. */
int snmp_notify_add_target(const snmp_net_addr *addr, int32_t version, const char *community, const char *user,
                           int32_t level);
/* Empties the target, parameters, notify and community tables. */
void snmp_notify_clear_targets(void);

#ifdef __cplusplus
}
#endif

#endif
