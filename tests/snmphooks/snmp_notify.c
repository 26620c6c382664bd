/* The notification originator as the tests and the SNMP harness have it: the notification
 * tables are a list of targets they give; none: nothing is sent and the result is 0. */
#include "snmp_notify.h"

#include <stdint.h>
#include <string.h>

#include "snmp_fwrkmib.h"
#include "snmp_gen.h"

static struct {
    snmp_net_addr addr;
    int32_t version;
    const uint8_t *community;
    uint32_t community_len;
    const char *user;
    int32_t level;
} notify_targets[SNMP_MAX_NOTIFY_TARGETS];
static uint32_t notify_count;

int snmp_notify_add_target(const snmp_net_addr *addr, int32_t version, const char *community, const char *user,
                           int32_t level) {
    if (!addr || notify_count >= SNMP_MAX_NOTIFY_TARGETS) return SNMP_RC_NOK;
    notify_targets[notify_count].addr = *addr;
    notify_targets[notify_count].version = version;
    notify_targets[notify_count].community = (const uint8_t *)community;
    notify_targets[notify_count].community_len = community ? (uint32_t)strlen(community) : 0;
    notify_targets[notify_count].user = user;
    notify_targets[notify_count].level = level;
    notify_count++;
    return 0;
}

void snmp_notify_clear_targets(void) { notify_count = 0; }

int (*snmp_notify_table_generation)(snmp_request *request) = NULL;

int snmp_generate_notification(snmp_request *r) {
    if (!r) return SNMP_RC_NOK;
    if (notify_count == 0 && snmp_notify_table_generation) return snmp_notify_table_generation(r);
    r->error_status = 0;
    r->error_index = 0;
    if (r->contextEngineID.length == 0 && engine_ID_len) {
        if (snmp_fill_adminString_u(&r->contextEngineID, engine_ID, engine_ID_len)) return SNMP_RC_OUT_OF_MEMORY;
    }
    int result = 0;
    struct snmp_net_addr *saved_addr = r->address;
    uint8_t *saved_community = r->community;
    uint32_t saved_len = r->community_len;
    int32_t saved_version = r->version, saved_model = r->securityModel, saved_level = r->securityLevel;
    snmp_adminString saved_name = r->securityName;
    for (uint32_t i = 0; i < notify_count; i++) {
        r->address = &notify_targets[i].addr;
        r->version = notify_targets[i].version;
        r->community = (uint8_t *)(uintptr_t)notify_targets[i].community;
        r->community_len = notify_targets[i].community_len;
        r->securityModel = r->version == 3 ? 3 : r->version + 1;
        r->securityLevel = notify_targets[i].level ? notify_targets[i].level : 1;
        const char *u = notify_targets[i].user;
        r->securityName.length = u ? (uint32_t)strlen(u) : 0;
        r->securityName.bytes = (uint8_t *)(uintptr_t)u;
        int rc = snmp_generate_packet(r);
        if (rc) result = rc;
    }
    r->address = saved_addr;
    r->community = saved_community;
    r->community_len = saved_len;
    r->version = saved_version;
    r->securityModel = saved_model;
    r->securityLevel = saved_level;
    r->securityName = saved_name;
    return result;
}
