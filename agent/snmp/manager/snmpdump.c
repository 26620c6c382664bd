/* Text dumps of targets, sessions and binding lists. */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_print.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "ywn.h"

#define SNMP_DUMP_MASK "********"

static void dumpAppend(char *text, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void dumpAppend(char *text, size_t size, const char *format, ...) {
    size_t used = strnlen(text, size);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + used, size - used, format, ap);
    va_end(ap);
}

void dumpConfigEntry(const SnmpConfigEntry *e, char *text, size_t size) {
    if (!e || !text || size == 0) return;
    const char *version = e->version == SNMP_MGR_V1 ? "SnmpV1" : e->version == SNMP_MGR_V2C ? "SnmpV2C" : "SnmpV3";
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(e->addressFamily == 2 ? AF_INET6 : AF_INET, e->address, address, sizeof address);
    dumpAppend(text, size, "ConfigEntry version:    %s\n", version);
    dumpAppend(text, size, "Target Address Family:  %s\n", e->addressFamily == 2 ? "IPv6" : "IPv4");
    dumpAppend(text, size, "Target Address:         %s\n", address);
    dumpAppend(text, size, "Target Port Number:     %d\n", e->port);
    if (e->version == SNMP_MGR_V3) {
        dumpAppend(text, size, "User Name:              %.32s\n", e->u.v3.userName);
        dumpAppend(text, size, "Auth Password:          %s\n", SNMP_DUMP_MASK);
        dumpAppend(text, size, "Privacy Password:       %s\n", SNMP_DUMP_MASK);
        dumpAppend(text, size, "Security Level:         %d\n", e->u.v3.securityLevel);
        dumpAppend(text, size, "Auth Protocol:          %d\n", e->u.v3.authProtocol);
        dumpAppend(text, size, "Auth Key:               %s\n", SNMP_DUMP_MASK);
        dumpAppend(text, size, "Privacy Protocol:       %d\n", e->u.v3.privProtocol);
        dumpAppend(text, size, "Privacy Key:            %s\n", SNMP_DUMP_MASK);
    } else {
        dumpAppend(text, size, "Community Name:         %s\n", SNMP_DUMP_MASK);
    }
}

void dumpVarBinds(const VarBinds *l, char *text, size_t size) {
    if (!l || !text || size == 0) return;
    dumpAppend(text, size, "VarBinds Allocated Count: %d\n", l->capacity);
    dumpAppend(text, size, "VarBinds Used Count:      %d\n", l->count);
    for (int32_t i = 0; i < l->count; i++) {
        char *oid = snmp_oid_to_string(l->entries[i].name);
        char *value = l->entries[i].value ? snmp_value_to_string_format(l->entries[i].value, 0) : NULL;
        dumpAppend(text, size, "VarBind %d OID:            %s\n", i, oid ? oid : "NULL");
        dumpAppend(text, size, "VarBind %d Value:          %s\n", i, value ? value : "NULL");
        free(oid);
        free(value);
    }
}

void dumpSession(SnmpSessionHandle h) {
    TRC1_FUNCTION();
    if (!h || !*h) return;
    const SnmpSession *s = *h;
    char text[4096] = "";
    dumpAppend(text, sizeof text, "================ Begin Session Dump Info ================\n");
    dumpConfigEntry(&s->target, text, sizeof text);
    dumpEngineID(s->engineIdLength, s->engineId, text, sizeof text);
    dumpAppend(text, sizeof text, "msgAuthBoots: %d\n", (int)s->engineBoots);
    dumpAppend(text, sizeof text, "msgAuthTime:  %d\n", (int)s->engineTime);
    dumpAppend(text, sizeof text, "Socket File Descriptor: %d\n", s->socket);
    dumpAppend(text, sizeof text, "================= End Session Dump Info =================\n");
    TRC1(TRC1_STATE, "%s", text);
}
