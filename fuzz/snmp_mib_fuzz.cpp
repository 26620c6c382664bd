// snmp_process_message over arbitrary datagrams with every MIB module of agent/snmp/mib
// registered over rows like the responder's (users, VACM, targets, notify and filter rows,
// communities, the snmp, snmpSet, system and MPD groups): Gets, GetNexts and Sets of every
// table reach the modules' handlers.  SNMPv3 inputs are also processed re-signed, as in
// snmp_process_fuzz.
#include "snmp_process_harness.h"

#include "snmp_community.h"
#include "snmp_dynconf.h"
#include "snmp_groups.h"
#include "snmp_mibstats.h"
#include "snmp_notifytab.h"
#include "snmp_target.h"

namespace {

void set_up() {
    snmpfuzz::set_up_harness();
    snmp_usm_init();
    snmp_vacm_init();
    snmp_target_init();
    snmp_notify_init();
    snmp_community_init();
    snmp_mpd_init();
    snmp_init_snmp_group();
    snmp_init_snmp_set_group();
    snmp_init_system_group();
    snmp_system_init_uptime();
    // The dynamic configuration list follows every Set through the modules' hooks.
    dynInitialize();
    memcpy(local_engineID, engine_ID, engine_ID_len);
    local_engineID_len = engine_ID_len;
    snmp_net_addr a{};
    a.domain = SNMP_DOMAIN_UDP;
    a.address.family = 1;
    a.address.address[0] = 127;
    a.address.address[3] = 1;
    a.port = 16200;
    snmp_target_addr_config t = {2, (const uint8_t *)"t4", &a, 1500, 3, 5, (const uint8_t *)"ab-cd", 2,
                                 (const uint8_t *)"p1", 3, 1, nullptr, 484};
    snmp_target_add_addr_entry(&t);
    snmp_target_params_config tp = {2, (const uint8_t *)"p1", 1, 2, 6, (const uint8_t *)"public", 1, 3, 1};
    snmp_target_add_params_entry(&tp);
    snmp_notify_notify_config n = {2, (const uint8_t *)"n1", 2, (const uint8_t *)"ab", 1, 3, 1};
    snmp_notify_add_notify_entry(&n);
    snmp_notify_filter_profile_config fp = {2, (const uint8_t *)"p1", 5, (const uint8_t *)"prof1", 3, 1};
    snmp_notify_add_filter_profile_entry(&fp);
    snmp_notify_add_filterMember("prof1", "1.3.6.1.6.3.1.1.5", nullptr, 1, 3);
    snmp_community_config c = {2, (const uint8_t *)"c1", 7, (const uint8_t *)"secret1", 6, (const uint8_t *)"public",
                               5, (const uint8_t *)"\x80\x00\x1f\x88\x01", 0, nullptr, 0, nullptr, 3, 1};
    snmp_community_add_comm_entry(&c);
    snmp_add_agent_capabilities("1.3.6.1.6.3.11.3.1.1", "The MIB module for SNMP message processing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size > 65507) return 0;
    snmpfuzz::process_input(data, size);
    static unsigned passes;
    if (++passes % 64 == 0) {
        snmp_usm_cleanup();
        snmp_vacm_cleanup();
        snmp_target_cleanup();
        snmp_notify_cleanup();
        snmp_community_cleanup();
    }
    snmp_clear_engine_table();
    return 0;
}
