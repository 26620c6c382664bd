/* The accessors of a decoded response. */
#include <stdlib.h>

#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmplog.h"
#include "snmpmgr.h"

/* Checks the handle and what it points to, so a handle that holds no decoded message gives NULL as
   well and the accessors answer -69. */
static snmp_request *decodedRequest(SnmpDecodedPDU d) {
    return d && *d ? (*d)->request : NULL;
}

/* The output is written only on success; on -69 the caller's variable keeps its former value. */
int snmpGetRequestId(SnmpDecodedPDU decodedPDU, int32_t *req_id) {
    if (!decodedPDU) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (!req_id) {
        snmpLogError("req_id is NULL");
        return -69;
    }
    snmp_request *r = decodedRequest(decodedPDU);
    if (!r) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    *req_id = r->request_id;
    return 0;
}

/* Both output pointers are checked before either is written, so a failure never leaves just one of
   them set. */
int snmpGetErrorInfo(SnmpDecodedPDU decodedPDU, int32_t *error_index, int32_t *error_status) {
    snmp_request *r = decodedRequest(decodedPDU);
    if (!r) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (!error_index) {
        snmpLogError("error_index is NULL");
        return -69;
    }
    if (!error_status) {
        snmpLogError("error_status is NULL");
        return -69;
    }
    *error_index = r->error_index;
    *error_status = r->error_status;
    return 0;
}

int snmpGetNumberOfVarBinds(SnmpDecodedPDU decodedPDU, int32_t *numVarbinds) {
    snmp_request *r = decodedRequest(decodedPDU);
    if (!r) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (!numVarbinds) {
        snmpLogError("numVarbinds is NULL");
        return -69;
    }
    *numVarbinds = (int32_t)r->varBind_count;
    return 0;
}

/* The structure is assigned as it stands, without duplicating what it points to, so the binding
   should not be used after the decoded PDU is freed. */
int snmpGetVarBind(SnmpDecodedPDU decodedPDU, int32_t varbindNum, VarBind *varbind) {
    snmp_request *r = decodedRequest(decodedPDU);
    if (!r) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (!varbind) {
        snmpLogError("varbind is NULL");
        return -69;
    }
    /* The sign is tested before the cast to unsigned. With three bindings, 0 to 2 are valid and 3
       gives -41. */
    if (varbindNum < 0 || (uint32_t)varbindNum >= r->varBind_count) {
        snmpLogError("varbindNum is not valid");
        return -41;
    }
    *varbind = r->varBinds[varbindNum];
    return 0;
}

/* On success the caller owns the string and releases it with snmpFreeOID; on failure *oidString is
   untouched. */
int snmpGetOID(const VarBind *varbind, char **oidString) {
    if (!varbind) {
        snmpLogError("varbind is NULL");
        return -69;
    }
    if (!oidString) {
        snmpLogError("oidString is NULL");
        return -69;
    }
    char *text = snmp_oid_to_string(varbind->name);
    if (!text) {
        snmpLogError("Could not allocate storage for the OID string");
        return -4;
    }
    *oidString = text;
    return 0;
}

/* A null string is reported with -69, but only as a trace and not as an error. */
int snmpFreeOID(char *oidString) {
    if (!oidString) {
        snmpLogTrace("oidString is NULL");
        return -69;
    }
    free(oidString);
    return 0;
}
