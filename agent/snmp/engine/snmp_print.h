/* Text forms of the engine's records.  Static result buffers are per thread. */
#ifndef AGENT_SNMP_ENGINE_SNMP_PRINT_H
#define AGENT_SNMP_ENGINE_SNMP_PRINT_H

#include <stdint.h>

#include "snmp_container.h"
#include "snmp_ed.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t snmp_debug_printf, snmp_debug_error, snmp_debug_dump;

char *snmp_value_to_string_format(const snmp_container *c, int plain);
char *snmp_oid_to_string(const snmp_container *oid);
const char *snmp_timeTicks_to_string(uint32_t t);
const char *snmp_get_ptr_into_text_table(const char *const *table, int index, int count);
const char *snmp_get_ptr_to_error_text(int error_status);
const char *snmp_get_ptr_to_snmp_rc_text(int code);
const char *snmp_adminString_to_str(const snmp_adminString *s);
const char *bfr_to_hex_string(const uint8_t *bytes, uint32_t count);
/* One trace entry with the banners, the caller's hex dump and the message's fields.  For
 * SNMPv1 and SNMPv2c the dump holds the community and is left out. */
void snmp_log_message(const snmp_message *msg, const char *hex, const char *begin, const char *end);
/* The message's fields as text (no community); the caller frees it. */
char *snmp_format_message(const snmp_message *msg);
void snmp_debug_init(void);
/* The message's fields (no community) on standard output. */
void snmp_print_message(const snmp_message *msg);
void snmp_print_engine_info(void);
uint32_t snmp_mp_set_debug_level(uint32_t mask);
int snmp_mp_check_debug_level(uint32_t mask);
const char *snmp_strip_path(const char *path);
void dump_bfr(const uint8_t *bytes, int count, const char *label);

#ifdef __cplusplus
}
#endif

#endif
