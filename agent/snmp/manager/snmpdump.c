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

/* Has a fixed length, so a dump does not show how long the real text is. */
#define SNMP_DUMP_MASK "********"

static void dumpAppend(char *text, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Appends at the current end of text, which strnlen finds anew, so text must hold a terminated
   string on entry and calls can be chained without passing a position. Once the buffer is full,
   output is dropped: with size 10 and 9 characters used, only the NUL has room and the call
   returns. A piece that fits in part is cut and still terminated. */
static void dumpAppend(char *text, size_t size, const char *format, ...) {
    size_t used = strnlen(text, size);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + used, size - used, format, ap);
    va_end(ap);
}

/* Appends to what text already holds, so dumpSession can write its heading first. Community,
   passwords and keys appear only as the mask. */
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
    /* Both converted texts are owned here and may be NULL; "NULL" is printed then, as %s must not
       get a null pointer, and free accepts it. */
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
    /* Starts as an empty string because the dump helpers look for its end; output beyond 4095
       characters is dropped. */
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

/* One BER header at p (at most n bytes): the tag, the content's length and the header's. */
static int berHeader(const uint8_t *p, uint32_t n, uint8_t *tag, uint32_t *len, uint32_t *hdr) {
    if (n < 2) return -1;
    *tag = p[0];
    uint8_t l = p[1];
    if (l < 0x80) {
        *len = l;
        *hdr = 2;
    } else {
        /* Long form: the low seven bits count the length octets that follow. For 82 01 2C, k is 2,
           the length 300 and the header four bytes with the tag. A k of 0, the indefinite form, is
           refused, and more than four octets would not fit in v. */
        uint32_t k = l & 0x7Fu;
        if (k == 0 || k > 4 || n < 2 + k) return -1;
        uint32_t v = 0;
        for (uint32_t i = 0; i < k; i++) v = v << 8 | p[2 + i];
        *len = v;
        *hdr = 2 + k;
    }
    /* n is at least *hdr at this point, so the subtraction cannot wrap. Success means the whole
       content lies within the n bytes, which lets the caller step over it. */
    return *len <= n - *hdr ? 0 : -1;
}

/* Walks the start of a v1 or v2c message: a SEQUENCE, a one-octet INTEGER version of 0 or 1, then
   the community as an OCTET STRING. In 30 26 02 01 01 04 06 the version is at index 4 and the
   community's header at 5, so offset is 7 and count 6. SNMPv3 carries version 3 and gives -1. The
   outputs are written only on success. */
int snmpCommunityBytes(const uint8_t *bytes, uint32_t length, uint32_t *offset, uint32_t *count) {
    uint8_t tag;
    uint32_t len, hdr;
    if (!bytes || berHeader(bytes, length, &tag, &len, &hdr) != 0 || tag != 0x30) return -1;
    uint32_t at = hdr;
    if (berHeader(bytes + at, length - at, &tag, &len, &hdr) != 0 || tag != 0x02 || len != 1) return -1;
    uint8_t version = bytes[at + hdr];
    if (version != 0 && version != 1) return -1;
    at += hdr + len;
    if (berHeader(bytes + at, length - at, &tag, &len, &hdr) != 0 || tag != 0x04) return -1;
    *offset = at + hdr;
    *count = len;
    return 0;
}

void formatPDU(const SnmpPDU *pdu, char *text, size_t size) {
    if (!pdu || !text || size == 0) return;
    dumpAppend(text, size, "================== Begin PDU Dump Info ==================\n");
    dumpAppend(text, size, "PDU Length:               %d\n\n", pdu->length);
    uint32_t n = pdu->length > 0 && pdu->data ? (uint32_t)pdu->length : 0;
    uint32_t off = 0, cnt = 0;
    /* Locates the community within the raw bytes for dumpOctetMasked; when no v1 or v2c community
       is found, the range is empty. */
    if (snmpCommunityBytes(pdu->data, n, &off, &cnt) != 0) off = cnt = 0;
    dumpOctetMasked(pdu->data, n, off, cnt, text, size);
    dumpAppend(text, size, "PDU Type:                 %2.2x\n", (unsigned)pdu->pduType);
    dumpAppend(text, size, "PDU Non Repeaters:        %d\n", pdu->nonRepeaters);
    dumpAppend(text, size, "PDU Max Repetitions:      %d\n", pdu->maxRepetitions);
    dumpAppend(text, size, "PDU Request ID:           %d\n\n", pdu->requestId);
    dumpVarBinds(pdu->varbinds, text, size);
    dumpAppend(text, size, "=================== End PDU Dump Info ===================\n");
}

void dumpPDU(const SnmpPDU *pdu) {
    TRC1_FUNCTION();
    /* Tested first, so no buffer is allocated and no text built while the state trace is off. */
    if (!pdu || !TRC1_ON(TRC1_STATE)) return;
    size_t size = 4096 + (size_t)(pdu->length > 0 ? pdu->length : 0) * 5;
    /* Five characters are reserved for each message octet on top of 4096 for the rest: a PDU of
       1000 octets gets 9096. calloc also makes the buffer the empty string that dumpAppend needs. */
    char *text = calloc(1, size);
    if (!text) return;
    formatPDU(pdu, text, size);
    TRC1(TRC1_STATE, "%s", text);
    free(text);
}
