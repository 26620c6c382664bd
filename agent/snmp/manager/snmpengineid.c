/* The local engine identifier. */
#include "snmpengineid.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "s_adutil.h"
#include "snmp_comm.h"
#include "snmp_fwrkmib.h"
#include "snmplog.h"

int get_my_engineID(uint8_t *engineID, uint8_t *length) {
    memset(engineID, 0, SNMP_ENGINE_ID_BUFFER);
    /* The probe only shows whether the UDP transport can be set up. It is deleted before rc is
       tested, so both outcomes release it. */
    snmp_comm_addr *probe = new_comm_addr();
    if (!probe) {
        snmpLogError("Out of memory");
        return -4;
    }
    int rc = init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, probe);
    delete_comm_addr(probe);
    if (rc != 0) {
        snmpLogError("init_snmp_comm_addr failed: RC is %d", rc);
        return -99;
    }
    rc = sd_get_my_engineID(engineID, length);
    if (rc != 0) snmpLogError("sd_get_my_engineID failed: RC is %d", rc);
    return rc;
}

int sd_get_my_engineID(uint8_t *engineID, uint8_t *length) {
    memset(engineID, 0, SNMP_ENGINE_ID_BUFFER);
    /* The last byte is beyond what gethostname may fill and stays zero, so a name cut at 256
       characters is still terminated. */
    char host[257] = {0};
    if (gethostname(host, 256) != 0) {
        snmpLogError("Cannot get local hostname");
        return -75;
    }
    snmp_IPaddress address = lookup_snmp_IPaddress(host);
    if (address.family != 1 && address.family != 2) {
        snmpLogError("Cannot get local IP address");
        return -75;
    }
    /* 32473 is 0x7ED9, so the first four octets are 80 00 7E D9. */
    uint32_t enterprise = 0x80000000u | SNMP_PRIVATE_ENTERPRISE_NUMBER;
    engineID[0] = (uint8_t)(enterprise >> 24);
    engineID[1] = (uint8_t)(enterprise >> 16);
    engineID[2] = (uint8_t)(enterprise >> 8);
    engineID[3] = (uint8_t)enterprise;
    engineID[4] = 5;
    size_t n = address.family == 1 ? 4 : 16;
    memcpy(engineID + 5, address.address, n);
    /* The low 24 bits of the clock tell apart starts in different seconds; they repeat after about
       194 days. With 4 or 16 address octets the total is 12 or 24, within the buffer. */
    uint32_t now = (uint32_t)time(NULL);
    engineID[5 + n] = (uint8_t)(now >> 16);
    engineID[6 + n] = (uint8_t)(now >> 8);
    engineID[7 + n] = (uint8_t)now;
    *length = (uint8_t)(8 + n);
    snmp_local_set_agent_IPaddress(address);
    return 0;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int snmp_convert_string_to_hex(uint8_t *out, const char *text, int n) {
    if (!text) {
        snmpLogError("Input string pointer is NULL");
        return -69;
    }
    if (!*text) {
        snmpLogError("Input string is NULL");
        return -69;
    }
    const char *p = text;
    int written = 0;
    while (written < n) {
        /* One separator at most is skipped between bytes. With n = 2, "0a:1b" returns 0 and
           "0a1b2c" returns 1. */
        if (written > 0 && (*p == ':' || *p == '-' || *p == ' ')) p++;
        int hi = hexDigit(p[0]);
        if (hi < 0) break;
        /* p[1] is read only once p[0] is known to be a digit, so the scan cannot run past the NUL. */
        int lo = hexDigit(p[1]);
        if (lo < 0) break;
        out[written++] = (uint8_t)(hi << 4 | lo);
        p += 2;
    }
    if (written < n) return -1;
    return *p ? 1 : 0;
}
