/* What the agent-side MIB modules give the engine: the statistics resets and the system
 * uptime. */
#include "snmp_mibstats.h"

#include <string.h>

#include "snmp_fwrkmib.h"
#include "snmp_stats.h"

uint32_t snmp_system_start_time;

void snmp_system_init_uptime(void) { snmp_system_start_time = snmp_ipc_time_in_seconds(); }

uint32_t snmp_get_sysUptime(void) {
    if (!snmp_system_start_time) return 0;
    return (snmp_ipc_time_in_seconds() - snmp_system_start_time) * 100u;
}

int snmp_mpd_reset_mpdStats(void) {
    memset(mpdStats_a, 0, sizeof mpdStats_a);
    return 0;
}

int snmp_appl_reset_applStats(void) {
    memset(applStats_a, 0, sizeof applStats_a);
    return 0;
}

int snmp_usm_reset_usmStats(void) {
    memset(usmStats_a, 0, sizeof usmStats_a);
    return 0;
}

