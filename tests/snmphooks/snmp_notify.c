/* Notification targets of the tests and the SNMP harness, as rows of the agent's tables. */
#include "snmp_notify.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "snmp_community.h"
#include "snmp_fwrkmib.h"
#include "snmp_notifytab.h"
#include "snmp_target.h"
#include "snmp_vacm.h"

/* Counts the targets added and numbers their rows: the first gets hooks-a00, the next hooks-a01.
   It goes up only once every row of a target is in. */
static uint32_t notify_count;
/* The tag stands in the single notify row and in each target address row, which is how that one
   row selects all the targets. */
static const char kTag[] = "hooks-tag", kNotify[] = "hooks-notify", kView[] = "hooks-all", kGroup[] = "hooks-notify";

/* Borrows s without copying it, so s must outlive the result. The length leaves out the closing
   zero. */
static snmp_adminString hooks_text(const char *s) {
    snmp_adminString a = {(uint32_t)strlen(s), (uint8_t *)(uintptr_t)s};
    return a;
}

/* The notify, view and access rows can be shared by several targets, so finding one already there
   counts as success. */
static int hooks_ignore_duplicate(int rc) { return rc == SNMP_RC_DUPLICATE ? 0 : rc; }

int snmp_notify_add_target(const snmp_net_addr *addr, int32_t version, const char *community, const char *user,
                           int32_t level) {
    if (!addr || notify_count >= SNMP_MAX_NOTIFY_TARGETS) return SNMP_RC_NOK;
    if (version == 3 ? !user || !*user : !community || !*community) return SNMP_RC_NOK;
    char an[16], pn[16], cn[16], sn[16];
    snprintf(an, sizeof an, "hooks-a%02u", notify_count);
    snprintf(pn, sizeof pn, "hooks-p%02u", notify_count);
    snprintf(cn, sizeof cn, "hooks-c%02u", notify_count);
    snprintf(sn, sizeof sn, "hooks-s%02u", notify_count);
    /* Versions 0 and 1 become security models 1 and 2, while 3 stays 3. */
    int32_t model = version == 3 ? 3 : version + 1;
    if (level == 0) level = 1;
    /* For versions 0 and 1 the generated name stands in the group, parameters and community rows
       alike, and so ties the community to its access rights. */
    const char *sec = version == 3 ? user : sn;
    snmp_notify_notify_config n = {(uint32_t)strlen(kNotify), (const uint8_t *)kNotify, (uint32_t)strlen(kTag),
                                   (const uint8_t *)kTag, 1, 2, 1};
    int rc = hooks_ignore_duplicate(snmp_notify_add_notify_entry(&n));
    if (!rc) rc = hooks_ignore_duplicate(snmp_vacm_add_viewFamilyMember(kView, "1", NULL, 1, 2));
    /* A security name already mapped under this model keeps its group, and the access row below is
       added to that group. A second target for the same SNMPv3 user takes this path. */
    const snmp_vacm_groupEntry *g = snmp_vacm_find_groupEntry(model, (uint32_t)strlen(sec), (const uint8_t *)sec);
    snmp_adminString group = g ? g->groupName : hooks_text(kGroup);
    if (!rc && !g) {
        snmp_vacm_group_config gc = {model, hooks_text(sec), group, 2, 1};
        rc = snmp_vacm_add_group_entry(&gc);
    }
    if (!rc) {
        snmp_adminString none = {0, NULL};
        /* Only the last of the three views, the notify view, is named; the other two stay empty. */
        snmp_vacm_access_config ac = {group, none, model, level, 1, none, none, hooks_text(kView), 2, 1};
        rc = hooks_ignore_duplicate(snmp_vacm_add_access_entry(&ac));
    }
    if (!rc) {
        snmp_target_params_config pc = {(uint32_t)strlen(pn), (const uint8_t *)pn, version, model,
                                        (uint32_t)strlen(sec), (const uint8_t *)sec, level, 2, 1};
        rc = snmp_target_add_params_entry(&pc);
    }
    if (!rc) {
        snmp_target_addr_config tc = {(uint32_t)strlen(an), (const uint8_t *)an, addr, 1500, 3,
                                      (uint32_t)strlen(kTag), (const uint8_t *)kTag, (uint32_t)strlen(pn),
                                      (const uint8_t *)pn, 2, 1, NULL, 484};
        rc = snmp_target_add_addr_entry(&tc);
    }
    if (!rc && version != 3) {
        snmp_community_config cc = {(uint32_t)strlen(cn), (const uint8_t *)cn, (uint32_t)strlen(community),
                                    (const uint8_t *)community, (uint32_t)strlen(sn), (const uint8_t *)sn,
                                    engine_ID_len, engine_ID, 0, NULL, 0, NULL, 2, 1};
        rc = snmp_community_add_comm_entry(&cc);
    }
    if (!rc) notify_count++;
    return rc;
}

/* The group, access and view rows are not removed here. Later adds cope with them through the
   group lookup and the duplicate check, while numbering can restart at 00 because the tables with
   numbered names are emptied. */
void snmp_notify_clear_targets(void) {
    snmp_target_destroy_addr_table();
    snmp_target_destroy_params_table();
    snmp_notify_destroy_notify_table();
    snmp_community_destroy_comm_table();
    notify_count = 0;
}
