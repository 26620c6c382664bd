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

/* Printers of requests, traps, bindings and containers.  None shows a community.  The format
 * variants return a new text (the caller frees it); the print variants write to standard
 * output and, except for bindings, values and containers, to the trace. */
char *snmp_format_request(const snmp_request *r);
void snmp_print_request(const snmp_request *r);
char *snmp_format_request_in(const snmp_request *r);
void snmp_print_request_in(const snmp_request *r);
char *snmp_format_trap_in(const snmp_trap *t);
void snmp_print_trap_in(const snmp_trap *t);
char *snmp_format_varBinds(const snmp_varBind *vbs, uint32_t count);
void snmp_print_varBinds(const snmp_varBind *vbs, uint32_t count);
/* One value with its type names ("INTEGER (TruthValue) true (1)"). */
char *snmp_log_value(const snmp_container *c);
void snmp_print_value(const snmp_container *c);
void snmp_print_container(const snmp_container *c);
/* An octet string as text (when it is NVT ASCII) and hex lines of sixteen octets, the label
 * padded to width; the format variant uses width 17 and no label, and gives null for no bytes. */
void snmp_print_ascii_and_hex(const uint8_t *bytes, uint32_t len, int width, const char *label);
char *snmp_format_ascii_hex(const uint8_t *bytes, uint32_t len);
/* A hex and character dump (code page 037) to the system log at debug priority, 16 bytes a line. */
void dumpmem(const void *bytes, uint32_t count);

/* The transport layer's error texts, ended by the code -1000. */
typedef struct snmp_mp_perror_entry {
    int code;
    const char *text;
} snmp_mp_perror_entry;
extern const snmp_mp_perror_entry snmp_mp_perrors[];
const char *snmp_mp_perror(int code);

#ifdef __cplusplus
}
#endif

#endif
