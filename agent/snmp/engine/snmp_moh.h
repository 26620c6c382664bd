/* The managed-object handler: MIB modules register a function for an OID subtree; Get,
 * GetNext, GetBulk and Set requests are walked over the registrations, checked against the
 * view-based access control and handed to the functions in batches. */
#ifndef AGENT_SNMP_ENGINE_SNMP_MOH_H
#define AGENT_SNMP_ENGINE_SNMP_MOH_H

#include <stdint.h>

#include "snmp_container.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operations handed to a registered function. */
enum {
    SNMP_OP_GET = 0xA0,
    SNMP_OP_GETNEXT = 0xA1,
    SNMP_OP_SET_TEST = 0xA3,
    SNMP_OP_COMMIT = 0xAE,
    SNMP_OP_UNDO = 0xAF,
    SNMP_OP_SET_SECOND = 0xB1,
    SNMP_OP_COMMIT_SECOND = 0xB2,
    SNMP_OP_FINAL = 0xB3
};

/* Registration flags. */
enum { SNMP_MOH_SECOND_SET = 0x01, SNMP_MOH_FINAL = 0x04, SNMP_MOH_GET_ONLY = 0x20 };

/* error-status codes. */
enum {
    SNMP_ERR_NOERROR = 0, SNMP_ERR_TOOBIG = 1, SNMP_ERR_NOSUCHNAME = 2, SNMP_ERR_BADVALUE = 3,
    SNMP_ERR_READONLY = 4, SNMP_ERR_GENERR = 5, SNMP_ERR_NOACCESS = 6, SNMP_ERR_WRONGTYPE = 7,
    SNMP_ERR_WRONGLENGTH = 8, SNMP_ERR_WRONGENCODING = 9, SNMP_ERR_WRONGVALUE = 10,
    SNMP_ERR_NOCREATION = 11, SNMP_ERR_INCONSISTENTVALUE = 12, SNMP_ERR_RESOURCEUNAVAILABLE = 13,
    SNMP_ERR_COMMITFAILED = 14, SNMP_ERR_UNDOFAILED = 15, SNMP_ERR_AUTHORIZATIONERROR = 16,
    SNMP_ERR_NOTWRITABLE = 17, SNMP_ERR_INCONSISTENTNAME = 18
};

/* What a registered function is handed: a batch of consecutive bindings of the request. */
typedef struct snmp_binder {
    uint32_t owner_id;
    int32_t operation;
    int32_t error_index; /* 1-based within the batch; 0 none */
    uint32_t error_status;
    uint32_t batch_count;
    snmp_varBind *varBinds;
} snmp_binder;

/* 0; -1 failure (error-status set, else genErr where the handler assumes it); -2 (GetNext)
 * bindings ran past the subtree, the error-index naming the first. */
typedef int (*snmp_moh_function)(snmp_binder *binder);

typedef struct snmp_moh_node {
    uint16_t flags;
    uint32_t subid;
    uint32_t owner_id;
    uint32_t batch_limit;
    snmp_moh_function function;
    struct snmp_moh_node *child;
    struct snmp_moh_node *next;
    struct snmp_moh_node *prev;
} snmp_moh_node;

extern snmp_binder snmpBinder;
extern snmp_moh_node *objTreeRoot;
/* The access control of the request being handled. */
extern snmp_vacm_groupEntry *current_vacm_group_p;
extern snmp_vacm_accessEntry *current_vacm_access_p;
/* The byte budget of a GetBulk answer, set per message by the message handler. */
extern int32_t snmp_mh_max_resp_size;

int snmp_register_subtree_with_moh(uint32_t owner_id, const snmp_container *oid, snmp_moh_function function,
                                   uint32_t batch_limit, uint16_t flags);
int snmp_unregister_subtree_with_moh(uint32_t owner_id, const snmp_container *oid);

/* Answers the request in place; *size is the room of its block in bindings.  0, -1 (some
 * bindings ended as exceptions, or an error is recorded), -30 for an access refusal. */
int handle_snmp_request(snmp_request *request, uint32_t *size);
int copy_varBind(snmp_varBind *target, const snmp_varBind *source);
int estimate_size(const snmp_varBind *vb);

int doGenErr(snmp_binder *b);
int doNoAccess(snmp_binder *b);
int doWrongType(snmp_binder *b);
int doWrongLength(snmp_binder *b);
int doWrongEncoding(snmp_binder *b);
int doWrongValue(snmp_binder *b);
int doNoCreation(snmp_binder *b);
int doInconsistentValue(snmp_binder *b);
int doResourceUnavailable(snmp_binder *b);
int doCommitFailed(snmp_binder *b);
int doUndoFailed(snmp_binder *b);
int doAuthorizationError(snmp_binder *b);
int doNotWritable(snmp_binder *b);
int doInconsistentName(snmp_binder *b);
int do_noSuchObject(snmp_binder *b, snmp_varBind *vb, uint32_t error_status);
int do_noSuchInstance(snmp_binder *b, snmp_varBind *vb, uint32_t error_status);
snmp_container *do_endOfMibView(snmp_varBind *vb);
int do_fill_first(snmp_binder *b, snmp_varBind *vb, const char *oid);
int do_reset_pending(int pending, const snmp_binder *b);
uint32_t do_check_remote_set_rc(int32_t operation, int rc);
int snmp_check_set_storageType(int32_t current, int32_t requested, snmp_binder *b);
int snmp_check_set_rowStatus(int32_t current, int32_t requested, int32_t storage, snmp_binder *b);

#ifdef __cplusplus
}
#endif

#endif
