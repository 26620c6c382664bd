/* The dynamic configuration list and the table modules' hooks. */
#include "snmp_dynconf.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_moh.h"

/* Keeps an in-memory list of SNMP configuration rows in step with the table modules. Each
   remote_snmp_*_set hook passes its record to dyn_hook, which picks update, delete or undo from
   the operation and row status. An accepted record is deep-copied into an entry's pending slot
   during the set phase, and a commit moves it to the committed slot. The list starts with an empty
   head entry, so dynInitialize must run before rows can be loaded or followed; until then the
   hooks return 0 and change nothing. Rows read at start go in through dynInitializeConfigList,
   directly as committed. */
dynConfigListEntry *dynConfigListHeadPtr;
/* Last entry, or the head entry itself while the list is empty. Null exactly when the head pointer
   is null, so appending needs no separate case for an empty list. */
dynConfigListEntry *dynConfigListTailPtr;
/* Set to 1 when a commit replaces or removes a row, or when an undo takes back a created row that
   was already committed. dynInitialize clears it. */
int32_t dynConfigFileUpdated;
/* Only the first local_engineID_len bytes count, so that length must stay within 32. Community
   records are accepted only if their context engine ID equals these bytes. */
uint8_t local_engineID[32];
uint32_t local_engineID_len;
int32_t tracing;

/* Prints only while tracing is nonzero. The flush after each message keeps the trace complete up
   to the last call even if the process then dies. */
void debug(const char *format, ...) {
    if (!tracing) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

/* Tests the length alone and does not look at the bytes. The value 5 is the builders' code for
   refused content, as opposed to running out of memory, and dyn_hook tests for exactly that value
   after an undo. */
int dynCheckString(uint32_t length, const uint8_t *bytes) {
    (void)bytes;
    return length == 0 ? 5 : 0;
}

/* -- copies the list records own -- */

static int dyn_copy_bytes(const uint8_t **to, uint32_t len, const uint8_t *from) {
    *to = NULL;
    /* An empty or null source is a success that leaves the target null, so a null pointer in a
       built record means "no value" and not a failed copy. */
    if (len == 0 || !from) return 0;
    /* One byte more than the length holds a closing zero, so the copy can also be read as a C
       string. The recorded length does not count it: 4 bytes of input take 5 bytes here. */
    uint8_t *b = (uint8_t *)malloc(len + 1u);
    if (!b) return SNMP_RC_OUT_OF_MEMORY;
    memcpy(b, from, len);
    b[len] = 0;
    *to = b;
    return 0;
}

/* The copy gets its own bytes, so the caller's string may change or go away afterwards. On failure
   the target's bytes are null, which lets the builder free the half-filled record. */
static int dyn_copy_admin(snmp_adminString *to, const snmp_adminString *from) {
    to->length = from->length;
    return dyn_copy_bytes((const uint8_t **)&to->bytes, from->length, from->bytes);
}

static int dyn_copy_container(const snmp_container **to, const snmp_container *from) {
    *to = NULL;
    /* A missing container is a valid value and stays null. Only a null result for a source that
       exists counts as a failure. */
    if (!from) return 0;
    *to = snmp_copy_container_value(NULL, from);
    return *to ? 0 : SNMP_RC_NOK;
}

/* Record fields are declared as pointers to const, although the list's copies are owned by their
   record. The cast drops the const so that they can be freed. */
static void dyn_free_bytes(const void *p) { free((void *)(uintptr_t)p); }
static void dyn_free_container(const snmp_container *c) { snmp_free_container((snmp_container *)(uintptr_t)c); }

static int dyn_has_blank(uint32_t len, const uint8_t *bytes) {
    /* A null pointer ends the loop at once and gives 0 whatever the length says, so callers may
       pass an optional tag without checking it first. */
    for (uint32_t i = 0; bytes && i < len; i++)
        if (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\v') return 1;
    return 0;
}

/* -- freeing -- */

static void dynFreeUsmUser(snmp_usm_user_config *r) {
    dyn_free_bytes(r->engineID);
    dyn_free_bytes(r->userName);
    /* Has to follow the two frees above, since it also clears the pointers they read. */
    memset(r, 0, sizeof *r);
    free(r);
}
/* Like the other free routines, this one also serves its builder's error path. Records come from
   calloc, so strings not yet copied are null and free ignores them. */
static void dynFreeVacmGroup(snmp_vacm_group_config *r) {
    free(r->securityName.bytes);
    free(r->groupName.bytes);
    free(r);
}
static void dynFreeVacmView(snmp_vacm_view_config *r) {
    free(r->viewName.bytes);
    dyn_free_container(r->subtree);
    dyn_free_container(r->mask);
    free(r);
}
static void dynFreeVacmAccess(snmp_vacm_access_config *r) {
    free(r->groupName.bytes);
    free(r->contextPrefix.bytes);
    free(r->readViewName.bytes);
    free(r->writeViewName.bytes);
    free(r->notifyViewName.bytes);
    free(r);
}
static void dynFreeNotify(snmp_notify_notify_config *r) {
    dyn_free_bytes(r->name);
    dyn_free_bytes(r->tag);
    free(r);
}
static void dynFreeTargetAddr(snmp_target_addr_config *r) {
    dyn_free_bytes(r->name);
    dyn_free_bytes(r->address);
    dyn_free_bytes(r->tagList);
    dyn_free_bytes(r->params);
    dyn_free_bytes(r->tMask);
    free(r);
}
static void dynFreeTargetParm(snmp_target_params_config *r) {
    dyn_free_bytes(r->name);
    dyn_free_bytes(r->securityName);
    free(r);
}
static void dynFreeNotifyFilterProf(snmp_notify_filter_profile_config *r) {
    dyn_free_bytes(r->paramsName);
    dyn_free_bytes(r->profileName);
    free(r);
}
static void dynFreeNotifyFilter(snmp_notify_filter_config *r) {
    dyn_free_bytes(r->profileName);
    dyn_free_container(r->subtree);
    dyn_free_container(r->mask);
    free(r);
}
/* The context name is released for completeness of the type: dynBuildSnmpCommunity leaves it null
   in the records it makes. */
static void dynFreeSnmpCommunity(snmp_community_config *r) {
    dyn_free_bytes(r->index);
    dyn_free_bytes(r->name);
    dyn_free_bytes(r->securityName);
    dyn_free_bytes(r->contextEngineID);
    dyn_free_bytes(r->contextName);
    dyn_free_bytes(r->transportTag);
    free(r);
}

int dynFreeStr(void *rec, int32_t type) {
    /* The type is checked before the pointer, so an unknown or reserved type gives SNMP_RC_NOK
       even for a null record, while a null record of a known type is a successful no-op. */
    if (type < DYN_USM_USER || type > DYN_COMMUNITY || type == DYN_RESERVED) return SNMP_RC_NOK;
    if (!rec) return 0;
    switch (type) {
    case DYN_USM_USER: dynFreeUsmUser((snmp_usm_user_config *)rec); return 0;
    case DYN_VACM_GROUP: dynFreeVacmGroup((snmp_vacm_group_config *)rec); return 0;
    case DYN_VACM_VIEW: dynFreeVacmView((snmp_vacm_view_config *)rec); return 0;
    case DYN_VACM_ACCESS: dynFreeVacmAccess((snmp_vacm_access_config *)rec); return 0;
    case DYN_NOTIFY: dynFreeNotify((snmp_notify_notify_config *)rec); return 0;
    case DYN_TARGET_ADDR: dynFreeTargetAddr((snmp_target_addr_config *)rec); return 0;
    case DYN_TARGET_PARAMS: dynFreeTargetParm((snmp_target_params_config *)rec); return 0;
    case DYN_NOTIFY_FILTER_PROFILE: dynFreeNotifyFilterProf((snmp_notify_filter_profile_config *)rec); return 0;
    case DYN_NOTIFY_FILTER: dynFreeNotifyFilter((snmp_notify_filter_config *)rec); return 0;
    case DYN_COMMUNITY: dynFreeSnmpCommunity((snmp_community_config *)rec); return 0;
    default: return SNMP_RC_NOK;
    }
}

/* Frees the entry together with everything it owns. It does not touch the neighbours' links, so an
   entry that is in the list must go through dyn_unlink first. */
int dynFreeConfigListEntry(dynConfigListEntry *e) {
    if (!e) return 0;
    free(e->text);
    /* Both records are freed under the one type of the entry, so committed and pending must be of
       the same kind. */
    dynFreeStr(e->committed, e->type);
    dynFreeStr(e->pending, e->type);
    free(e);
    return 0;
}

/* -- building -- */

static int dynBuildUsmUser(void **out, const snmp_usm_user_config *c) {
    int rc = dynCheckString(c->userName_len, c->userName);
    if (rc) return rc;
    snmp_usm_user_config *r = (snmp_usm_user_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->engineID_len = c->engineID_len;
    r->userName_len = c->userName_len;
    rc = dyn_copy_bytes(&r->engineID, c->engineID_len, c->engineID);
    if (!rc) rc = dyn_copy_bytes(&r->userName, c->userName_len, c->userName);
    if (rc) {
        dynFreeUsmUser(r);
        return rc;
    }
    /* The stored protocols are the results of the lookup and not the caller's values.
       dynFreeUsmUser does not release them, so the record does not own them. */
    r->auth_protocol = snmp_usm_protocol_oid(c->auth_protocol, 1);
    r->priv_protocol = snmp_usm_protocol_oid(c->priv_protocol, 0);
    /* The keys lie inside the record itself and are copied at a fixed 20 bytes each, whichever
       protocol is chosen. Both source arrays must therefore hold at least 20 bytes. */
    memcpy(r->auth_key, c->auth_key, 20);
    memcpy(r->priv_key, c->priv_key, 20);
    r->auth_key_localized = c->auth_key_localized;
    r->priv_key_localized = c->priv_key_localized;
    r->storage_type = c->storage_type;
    *out = r;
    return 0;
}

static int dynBuildVacmGroup(void **out, const snmp_vacm_group_config *c) {
    int rc = dynCheckString(c->securityName.length, c->securityName.bytes);
    if (!rc) rc = dynCheckString(c->groupName.length, c->groupName.bytes);
    if (rc) return rc;
    snmp_vacm_group_config *r = (snmp_vacm_group_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->securityModel = c->securityModel;
    r->storageType = c->storageType;
    rc = dyn_copy_admin(&r->securityName, &c->securityName);
    if (!rc) rc = dyn_copy_admin(&r->groupName, &c->groupName);
    if (rc) {
        dynFreeVacmGroup(r);
        return rc;
    }
    *out = r;
    return 0;
}

/* The subtree and the mask are optional here: null containers are taken over as null. Only an
   empty view name is refused. */
static int dynBuildVacmView(void **out, const snmp_vacm_view_config *c) {
    int rc = dynCheckString(c->viewName.length, c->viewName.bytes);
    if (rc) return rc;
    snmp_vacm_view_config *r = (snmp_vacm_view_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->familyType = c->familyType;
    r->storageType = c->storageType;
    rc = dyn_copy_admin(&r->viewName, &c->viewName);
    if (!rc) rc = dyn_copy_container(&r->subtree, c->subtree);
    if (!rc) rc = dyn_copy_container(&r->mask, c->mask);
    if (rc) {
        dynFreeVacmView(r);
        return rc;
    }
    *out = r;
    return 0;
}

static int dynBuildVacmAccess(void **out, const snmp_vacm_access_config *c) {
    /* Only the group name has to be non-empty. An empty context prefix or view name passes and is
       stored with null bytes and length 0. */
    int rc = dynCheckString(c->groupName.length, c->groupName.bytes);
    if (rc) return rc;
    snmp_vacm_access_config *r = (snmp_vacm_access_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->securityModel = c->securityModel;
    r->securityLevel = c->securityLevel;
    r->contextMatch = c->contextMatch;
    r->storageType = c->storageType;
    rc = dyn_copy_admin(&r->groupName, &c->groupName);
    if (!rc) rc = dyn_copy_admin(&r->contextPrefix, &c->contextPrefix);
    if (!rc) rc = dyn_copy_admin(&r->readViewName, &c->readViewName);
    if (!rc) rc = dyn_copy_admin(&r->writeViewName, &c->writeViewName);
    if (!rc) rc = dyn_copy_admin(&r->notifyViewName, &c->notifyViewName);
    if (rc) {
        dynFreeVacmAccess(r);
        return rc;
    }
    *out = r;
    return 0;
}

static int dynBuildNotify(void **out, const snmp_notify_notify_config *c) {
    int rc = dynCheckString(c->name_len, c->name);
    if (rc) return rc;
    snmp_notify_notify_config *r = (snmp_notify_notify_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->name_len = c->name_len;
    /* A null tag forces the length to 0, whatever the caller's length says, so that length and
       pointer agree in the stored record. */
    r->tag_len = c->tag ? c->tag_len : 0;
    r->type = c->type;
    r->storageType = c->storageType;
    rc = dyn_copy_bytes(&r->name, c->name_len, c->name);
    if (!rc) rc = dyn_copy_bytes(&r->tag, r->tag_len, c->tag);
    if (rc) {
        dynFreeNotify(r);
        return rc;
    }
    *out = r;
    return 0;
}

static int dynBuildTargetAddr(void **out, const snmp_target_addr_config *c) {
    int rc = dynCheckString(c->name_len, c->name);
    if (!rc) rc = dynCheckString(c->params_len, c->params);
    /* The tag list may be absent, but a list that is present must not be empty: a null pointer
       passes, while a non-null pointer with length 0 is refused with 5. */
    if (!rc && c->tagList) rc = dynCheckString(c->tagList_len, c->tagList);
    if (rc) return rc;
    /* A tag list of one tag only. */
    if (dyn_has_blank(c->tagList_len, c->tagList)) return 5;
    snmp_target_addr_config *r = (snmp_target_addr_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->name_len = c->name_len;
    r->timeout = c->timeout;
    r->retryCount = c->retryCount;
    r->tagList_len = c->tagList ? c->tagList_len : 0;
    r->params_len = c->params_len;
    r->storageType = c->storageType;
    r->mms = c->mms;
    rc = dyn_copy_bytes(&r->name, c->name_len, c->name);
    /* The address is one structure of fixed size, so the byte count comes from its type and not
       from a length field. Null is allowed and stays null; the mask below is handled the same way. */
    if (!rc && c->address)
        rc = dyn_copy_bytes((const uint8_t **)&r->address, sizeof *c->address, (const uint8_t *)c->address);
    if (!rc) rc = dyn_copy_bytes(&r->tagList, r->tagList_len, c->tagList);
    if (!rc) rc = dyn_copy_bytes(&r->params, c->params_len, c->params);
    if (!rc && c->tMask) rc = dyn_copy_bytes((const uint8_t **)&r->tMask, sizeof *c->tMask, (const uint8_t *)c->tMask);
    if (rc) {
        dynFreeTargetAddr(r);
        return rc;
    }
    *out = r;
    return 0;
}

static int dynBuildTargetParm(void **out, const snmp_target_params_config *c) {
    int rc = dynCheckString(c->name_len, c->name);
    if (!rc) rc = dynCheckString(c->securityName_len, c->securityName);
    if (rc) return rc;
    snmp_target_params_config *r = (snmp_target_params_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->name_len = c->name_len;
    r->mpModel = c->mpModel;
    r->securityModel = c->securityModel;
    r->securityName_len = c->securityName_len;
    r->securityLevel = c->securityLevel;
    r->storageType = c->storageType;
    rc = dyn_copy_bytes(&r->name, c->name_len, c->name);
    if (!rc) rc = dyn_copy_bytes(&r->securityName, c->securityName_len, c->securityName);
    if (rc) {
        dynFreeTargetParm(r);
        return rc;
    }
    *out = r;
    return 0;
}

/* Both names must be non-empty, although only the params name identifies the row when records are
   compared. */
static int dynBuildNotifyFilterProf(void **out, const snmp_notify_filter_profile_config *c) {
    int rc = dynCheckString(c->paramsName_len, c->paramsName);
    if (!rc) rc = dynCheckString(c->profileName_len, c->profileName);
    if (rc) return rc;
    snmp_notify_filter_profile_config *r = (snmp_notify_filter_profile_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->paramsName_len = c->paramsName_len;
    r->profileName_len = c->profileName_len;
    r->storageType = c->storageType;
    rc = dyn_copy_bytes(&r->paramsName, c->paramsName_len, c->paramsName);
    if (!rc) rc = dyn_copy_bytes(&r->profileName, c->profileName_len, c->profileName);
    if (rc) {
        dynFreeNotifyFilterProf(r);
        return rc;
    }
    *out = r;
    return 0;
}

static int dynBuildNotifyFilter(void **out, const snmp_notify_filter_config *c) {
    int rc = dynCheckString(c->profileName_len, c->profileName);
    if (rc) return rc;
    snmp_notify_filter_config *r = (snmp_notify_filter_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->profileName_len = c->profileName_len;
    r->type = c->type;
    r->storageType = c->storageType;
    rc = dyn_copy_bytes(&r->profileName, c->profileName_len, c->profileName);
    if (!rc) rc = dyn_copy_container(&r->subtree, c->subtree);
    if (!rc) rc = dyn_copy_container(&r->mask, c->mask);
    if (rc) {
        dynFreeNotifyFilter(r);
        return rc;
    }
    *out = r;
    return 0;
}

/* The configuration is not const because this builder may rewrite the caller's context name. The
   checks run before anything is allocated, so a refusal leaves nothing to free. */
static int dynBuildSnmpCommunity(void **out, snmp_community_config *c) {
    int rc = dynCheckString(c->index_len, c->index);
    if (!rc) rc = dynCheckString(c->securityName_len, c->securityName);
    if (!rc && c->transportTag) rc = dynCheckString(c->transportTag_len, c->transportTag);
    if (rc) return rc;
    /* The community name must have 1 to 32 bytes: a length of 32 passes, 33 gives 5. */
    if (c->name_len == 0 || c->name_len > 32 || !c->name) return 5;
    /* Length and bytes must both match the local engine ID. While the local length is 0, only a
       context engine ID of length 0 is accepted, and memcmp is then skipped. */
    if (c->contextEngineID_len != local_engineID_len ||
        (local_engineID_len && (!c->contextEngineID || memcmp(c->contextEngineID, local_engineID, local_engineID_len))))
        return 5;
    /* A null context name is accepted as it is. Otherwise it must be the single character "-", so
       a non-null pointer with length 0 is refused as well. */
    if (c->contextName) {
        if (c->contextName_len != 1 || c->contextName[0] != '-') return 5;
        /* "-" stands for the empty context name. */
        c->contextName = NULL;
        /* This changes the caller's record, and the change stays even if a later check refuses it.
           Passing the same record again works, since a null context name is accepted; dyn_hook
           does that when it undoes a change. */
        c->contextName_len = 0;
    }
    if (dyn_has_blank(c->transportTag_len, c->transportTag)) return 5;
    /* The context name is not copied further down. calloc leaves it null with length 0, which is
       the empty context that "-" was turned into. */
    snmp_community_config *r = (snmp_community_config *)calloc(1, sizeof *r);
    if (!r) return SNMP_RC_OUT_OF_MEMORY;
    r->index_len = c->index_len;
    r->name_len = c->name_len;
    r->securityName_len = c->securityName_len;
    r->contextEngineID_len = c->contextEngineID_len;
    r->transportTag_len = c->transportTag ? c->transportTag_len : 0;
    r->storageType = c->storageType;
    rc = dyn_copy_bytes(&r->index, c->index_len, c->index);
    if (!rc) rc = dyn_copy_bytes(&r->name, c->name_len, c->name);
    if (!rc) rc = dyn_copy_bytes(&r->securityName, c->securityName_len, c->securityName);
    if (!rc) rc = dyn_copy_bytes(&r->contextEngineID, c->contextEngineID_len, c->contextEngineID);
    if (!rc) rc = dyn_copy_bytes(&r->transportTag, r->transportTag_len, c->transportTag);
    if (rc) {
        dynFreeSnmpCommunity(r);
        return rc;
    }
    *out = r;
    return 0;
}

/* Builds a private copy of the configuration and puts it into the entry's pending slot. The
   committed record is not touched. */
int dynVerifyAndBuildRec(dynConfigListEntry *e, int32_t type, void *c) {
    if (!e || !c) return SNMP_RC_NOK;
    void *r = NULL;
    int rc;
    switch (type) {
    case DYN_USM_USER: rc = dynBuildUsmUser(&r, (const snmp_usm_user_config *)c); break;
    case DYN_VACM_GROUP: rc = dynBuildVacmGroup(&r, (const snmp_vacm_group_config *)c); break;
    case DYN_VACM_VIEW: rc = dynBuildVacmView(&r, (const snmp_vacm_view_config *)c); break;
    case DYN_VACM_ACCESS: rc = dynBuildVacmAccess(&r, (const snmp_vacm_access_config *)c); break;
    case DYN_NOTIFY: rc = dynBuildNotify(&r, (const snmp_notify_notify_config *)c); break;
    case DYN_TARGET_ADDR: rc = dynBuildTargetAddr(&r, (const snmp_target_addr_config *)c); break;
    case DYN_TARGET_PARAMS: rc = dynBuildTargetParm(&r, (const snmp_target_params_config *)c); break;
    /* The reserved type is accepted without building anything, so the pending slot ends up null. */
    case DYN_RESERVED: rc = 0; break;
    case DYN_NOTIFY_FILTER_PROFILE:
        rc = dynBuildNotifyFilterProf(&r, (const snmp_notify_filter_profile_config *)c);
        break;
    case DYN_NOTIFY_FILTER: rc = dynBuildNotifyFilter(&r, (const snmp_notify_filter_config *)c); break;
    case DYN_COMMUNITY: rc = dynBuildSnmpCommunity(&r, (snmp_community_config *)c); break;
    default: return SNMP_RC_NOK;
    }
    /* Leaving here keeps the entry as it was: the old pending record is given up only once its
       replacement is complete. */
    if (rc) return rc;
    /* Must come before the type is overwritten, because the old record has to be freed as the kind
       it was built as. */
    dynFreeStr(e->pending, e->type);
    e->type = type;
    e->pending = r;
    return 0;
}

/* -- comparing -- */

static int dyn_cmp_bytes(uint32_t al, const uint8_t *a, uint32_t bl, const uint8_t *b, int implied) {
    /* Wraps the plain length and pointer pairs as admin strings, without copying, so that one
       comparison serves both styles of record. */
    snmp_adminString x = {al, (uint8_t *)(uintptr_t)a}, y = {bl, (uint8_t *)(uintptr_t)b};
    return snmp_compare_adminString_implied(&x, &y, implied);
}
static int dyn_cmp_admin(const snmp_adminString *a, const snmp_adminString *b) {
    return dyn_cmp_bytes(a->length, a->bytes, b->length, b->bytes, 0);
}
static int dyn_cmp_oid(const snmp_container *a, const snmp_container *b) {
    /* Two missing containers count as equal, and a missing one never equals an existing one. Only
       two existing containers are compared as OIDs. */
    if (!a || !b) return a == b ? 0 : -1;
    return snmp_compare_oid_subids(a, b, 0);
}

/* The dynCmp routines look only at the fields that identify a row. Two records with the same user
   name and engine ID match even if their keys or protocols differ, which is how a changed row
   finds its entry. */
static int dynCmpUsmUser(const snmp_usm_user_config *a, const snmp_usm_user_config *b) {
    int c = dyn_cmp_bytes(a->userName_len, a->userName, b->userName_len, b->userName, 0);
    return c ? c : dyn_cmp_bytes(a->engineID_len, a->engineID, b->engineID_len, b->engineID, 1);
}
static int dynCmpVacmGroup(const snmp_vacm_group_config *a, const snmp_vacm_group_config *b) {
    /* A different model gives a plain -1, so the result is no ordering. The callers in the list
       code test only whether it is 0. */
    if (a->securityModel != b->securityModel) return -1;
    return dyn_cmp_admin(&a->securityName, &b->securityName);
}
/* The view name and subtree identify the row. The mask and the family type are mere values, so
   changing them updates the same entry. */
static int dynCmpVacmView(const snmp_vacm_view_config *a, const snmp_vacm_view_config *b) {
    int c = dyn_cmp_admin(&a->viewName, &b->viewName);
    return c ? c : dyn_cmp_oid(a->subtree, b->subtree);
}
/* Four fields identify the row: group, context prefix, security model and security level. Two
   access rows of one group that differ only in level are separate entries. */
static int dynCmpVacmAccess(const snmp_vacm_access_config *a, const snmp_vacm_access_config *b) {
    int c = dyn_cmp_admin(&a->groupName, &b->groupName);
    if (!c) c = dyn_cmp_admin(&a->contextPrefix, &b->contextPrefix);
    if (c) return c;
    return a->securityModel == b->securityModel && a->securityLevel == b->securityLevel ? 0 : -1;
}
static int dynCmpNotify(const snmp_notify_notify_config *a, const snmp_notify_notify_config *b) {
    return dyn_cmp_bytes(a->name_len, a->name, b->name_len, b->name, 0);
}
static int dynCmpTargetAddr(const snmp_target_addr_config *a, const snmp_target_addr_config *b) {
    return dyn_cmp_bytes(a->name_len, a->name, b->name_len, b->name, 0);
}
static int dynCmpTargetParms(const snmp_target_params_config *a, const snmp_target_params_config *b) {
    return dyn_cmp_bytes(a->name_len, a->name, b->name_len, b->name, 0);
}
/* Only the params name identifies the row, so a record with another profile name replaces the old
   one instead of adding an entry. */
static int dynCmpNotifyFilterProf(const snmp_notify_filter_profile_config *a, const snmp_notify_filter_profile_config *b) {
    return dyn_cmp_bytes(a->paramsName_len, a->paramsName, b->paramsName_len, b->paramsName, 0);
}
static int dynCmpNotifyFilter(const snmp_notify_filter_config *a, const snmp_notify_filter_config *b) {
    int c = dyn_cmp_bytes(a->profileName_len, a->profileName, b->profileName_len, b->profileName, 0);
    return c ? c : dyn_cmp_oid(a->subtree, b->subtree);
}
/* The index alone identifies a community row; a new community name under the same index is an
   update. */
static int dynCmpCommunity(const snmp_community_config *a, const snmp_community_config *b) {
    return dyn_cmp_bytes(a->index_len, a->index, b->index_len, b->index, 0);
}

/* Returns 0 when both records name the same row. A null record or an unknown type gives
   SNMP_RC_NOK, so it is not a usable comparison. */
int dynCmpConfigEntries(int32_t type, const void *a, const void *b) {
    if (!a || !b) return SNMP_RC_NOK;
    switch (type) {
    case DYN_USM_USER: return dynCmpUsmUser((const snmp_usm_user_config *)a, (const snmp_usm_user_config *)b);
    case DYN_VACM_GROUP: return dynCmpVacmGroup((const snmp_vacm_group_config *)a, (const snmp_vacm_group_config *)b);
    case DYN_VACM_VIEW: return dynCmpVacmView((const snmp_vacm_view_config *)a, (const snmp_vacm_view_config *)b);
    case DYN_VACM_ACCESS: return dynCmpVacmAccess((const snmp_vacm_access_config *)a, (const snmp_vacm_access_config *)b);
    case DYN_NOTIFY: return dynCmpNotify((const snmp_notify_notify_config *)a, (const snmp_notify_notify_config *)b);
    case DYN_TARGET_ADDR: return dynCmpTargetAddr((const snmp_target_addr_config *)a, (const snmp_target_addr_config *)b);
    case DYN_TARGET_PARAMS:
        return dynCmpTargetParms((const snmp_target_params_config *)a, (const snmp_target_params_config *)b);
    case DYN_NOTIFY_FILTER_PROFILE:
        return dynCmpNotifyFilterProf((const snmp_notify_filter_profile_config *)a,
                                      (const snmp_notify_filter_profile_config *)b);
    case DYN_NOTIFY_FILTER:
        return dynCmpNotifyFilter((const snmp_notify_filter_config *)a, (const snmp_notify_filter_config *)b);
    case DYN_COMMUNITY: return dynCmpCommunity((const snmp_community_config *)a, (const snmp_community_config *)b);
    default: return SNMP_RC_NOK;
    }
}

/* -- the list -- */

int dynInitialize(void) {
    dynFreeConfigList();
    /* The head entry carries no record. It gives every real entry a predecessor, so searches start
       at its next pointer and unlinking the first row needs no special case. */
    dynConfigListHeadPtr = (dynConfigListEntry *)calloc(1, sizeof *dynConfigListHeadPtr);
    if (!dynConfigListHeadPtr) return SNMP_RC_OUT_OF_MEMORY;
    dynConfigListTailPtr = dynConfigListHeadPtr;
    dynConfigFileUpdated = 0;
    return 0;
}

int dynFreeConfigList(void) {
    dynConfigListEntry *e = dynConfigListHeadPtr;
    while (e) {
        /* Read before the entry is freed, since its next pointer is gone afterwards. */
        dynConfigListEntry *next = e->next;
        dynFreeConfigListEntry(e);
        e = next;
    }
    /* Both pointers are reset together, because the other functions take a null head as the sign
       that there is no list. */
    dynConfigListHeadPtr = dynConfigListTailPtr = NULL;
    return 0;
}

int dynDisplayConfigList(void) { return 0; }

/* On success the list owns the entry. On SNMP_RC_NOK it is not freed here and stays with the
   caller. */
int dynAddToConfigList(dynConfigListEntry *e) {
    if (!e || !dynConfigListTailPtr) return SNMP_RC_NOK;
    e->next = NULL;
    dynConfigListTailPtr->next = e;
    dynConfigListTailPtr = e;
    return 0;
}

/* Loads a row that is already in force, together with its source text. It does not search for an
   existing entry, so loading the same row twice adds two entries. */
int dynInitializeConfigList(int32_t type, void *record, const char *text) {
    if (!dynConfigListHeadPtr) return SNMP_RC_NOK;
    dynConfigListEntry *e = (dynConfigListEntry *)calloc(1, sizeof *e);
    if (!e) return SNMP_RC_OUT_OF_MEMORY;
    e->type = type;
    int rc = dynVerifyAndBuildRec(e, type, record);
    if (rc) {
        dynFreeConfigListEntry(e);
        return rc;
    }
    /* The buffer has a fixed size and is zero-filled. The copy below writes at most
       DYN_CONFIG_TEXT_MAX bytes, so the last byte stays zero: longer text is cut but still
       terminated, and a null text becomes an empty string. */
    e->text = (char *)calloc(1, DYN_CONFIG_TEXT_MAX + 1);
    if (!e->text) {
        dynFreeConfigListEntry(e);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    if (text) strncpy(e->text, text, DYN_CONFIG_TEXT_MAX);
    /* The verifier always fills the pending slot. Moving the record over makes it count as
       committed, without setting dynConfigFileUpdated. */
    e->committed = e->pending;
    e->pending = NULL;
    return dynAddToConfigList(e);
}

/* The first argument must be the direct predecessor of the entry. The caller owns the entry
   afterwards and has to free it. */
static dynConfigListEntry *dyn_unlink(dynConfigListEntry *prev, dynConfigListEntry *e) {
    prev->next = e->next;
    /* If the last entry goes, its predecessor becomes the tail; for the only row that is the head
       entry, and the list is empty again. */
    if (dynConfigListTailPtr == e) dynConfigListTailPtr = prev;
    return e;
}

/* Does one of two jobs. For a commit it promotes the pending record of the matching row; for other
   operations it moves the incoming entry's record into the matching entry. SNMP_RC_NOK means that
   no entry matched, which dynUpdateConfig takes as the sign to append a new one. */
int dynModifyConfigList(int32_t type, dynConfigListEntry *incoming, const void *record, int32_t operation) {
    if (!dynConfigListHeadPtr) return SNMP_RC_NOK;
    for (dynConfigListEntry *e = dynConfigListHeadPtr->next; e; e = e->next) {
        if (e->type != type) continue;
        if (operation == SNMP_OP_COMMIT) {
            /* The record serves only to find the row. What gets committed is the copy built in the
               set phase, so a commit without an earlier pending record finds nothing. */
            if (!e->pending || dynCmpConfigEntries(type, e->pending, record) != 0) continue;
            dynFreeStr(e->committed, type);
            e->committed = e->pending;
            e->pending = NULL;
            e->changed = 1;
            /* Tells a later undo that the old values are already gone and must be written back
               from its record. The next set phase for this row clears it. */
            e->just_committed = 1;
            dynConfigFileUpdated = 1;
            return 0;
        }
        /* The committed record names the row if there is one, else the pending one. Since a new
           pending record is attached only when it matches, both records of an entry name the same
           row. */
        const void *named = e->committed ? e->committed : e->pending;
        if (!incoming || !named || dynCmpConfigEntries(type, named, incoming->pending) != 0) continue;
        dynFreeStr(e->pending, type);
        e->pending = incoming->pending;
        /* Ownership has moved to the list entry. Without this line the caller, which frees the
           incoming entry next, would free the record that is now in the list. */
        incoming->pending = NULL;
        return 0;
    }
    return SNMP_RC_NOK;
}

int dynUpdateConfig(int32_t type, int32_t operation, void *record) {
    if (!record) return SNMP_RC_NOK;
    if (!dynConfigListHeadPtr) return SNMP_RC_NOK;
    /* A commit builds nothing: it needs only the row's identity to find the record that is already
       pending. */
    if (operation == SNMP_OP_COMMIT) return dynModifyConfigList(type, NULL, record, operation);
    dynConfigListEntry *e = (dynConfigListEntry *)calloc(1, sizeof *e);
    if (!e) return SNMP_RC_OUT_OF_MEMORY;
    e->type = type;
    int rc = dynVerifyAndBuildRec(e, type, record);
    if (rc) {
        dynFreeConfigListEntry(e);
        return rc;
    }
    /* Only this operation looks for an existing entry of the row. If one took over the new record,
       the emptied temporary entry is freed; otherwise the temporary entry itself joins the list,
       with a pending record and no text. */
    if (operation == SNMP_OP_SET_SECOND && dynModifyConfigList(type, e, record, operation) == 0) {
        dynFreeConfigListEntry(e);
        return 0;
    }
    return dynAddToConfigList(e);
}

/* Removes a committed row. A missing list or row counts as success, since there is nothing left to
   remove. */
int dynDeleteFromConfigList(int32_t type, const void *record, int32_t operation) {
    if (!record) return SNMP_RC_NOK;
    if (!dynConfigListHeadPtr) return 0;
    for (dynConfigListEntry *prev = dynConfigListHeadPtr, *e = prev->next; e; prev = e, e = e->next) {
        /* Entries that hold only a pending record are passed over; dropping those is the job of
           the undo. */
        if (e->type != type || !e->committed || dynCmpConfigEntries(type, e->committed, record) != 0) continue;
        /* Before the commit the match changes nothing, so a refused request leaves the row in
           place. */
        if (operation != SNMP_OP_COMMIT) return 0;
        /* The function has to return right after this, because the loop step would read the freed
           entry. */
        dynFreeConfigListEntry(dyn_unlink(prev, e));
        dynConfigFileUpdated = 1;
        return 0;
    }
    return 0;
}

/* The entry that names the record's row (its committed record, else its pending one). */
static dynConfigListEntry *dyn_find(int32_t type, const void *record, dynConfigListEntry **prev_out) {
    for (dynConfigListEntry *prev = dynConfigListHeadPtr, *e = prev->next; e; prev = e, e = e->next) {
        const void *named = e->committed ? e->committed : e->pending;
        if (e->type != type || !named || dynCmpConfigEntries(type, named, record) != 0) continue;
        /* The predecessor lets a caller unlink the entry without walking the list a second time. */
        if (prev_out) *prev_out = prev;
        return e;
    }
    return NULL;
}

/* The undo of a change that was not committed: its pending record goes (the entry too when it
 * holds nothing else) and the list is as before the request; 1 when the undo is done so. */
static int dyn_drop_uncommitted(int32_t type, const void *record, int32_t status) {
    dynConfigListEntry *prev = NULL, *e = dyn_find(type, record, &prev);
    if (!e) return 1;
    /* This case comes before the pending check because the whole entry has to go, whether its
       record is still pending or already committed. */
    if (status == 0) {
        /* The request created the row: it leaves the list again (a commit of it is taken back). */
        if (e->committed) dynConfigFileUpdated = 1;
        dynFreeConfigListEntry(dyn_unlink(prev, e));
        return 1;
    }
    if (e->pending) {
        dynFreeStr(e->pending, type);
        /* Needed before the next line, which frees the entry with both its records and would
           otherwise free this one twice. */
        e->pending = NULL;
        /* An entry with a committed record stays and keeps its old values; one without has nothing
           left to describe. */
        if (!e->committed) dynFreeConfigListEntry(dyn_unlink(prev, e));
        return 1;
    }
    /* Nothing was committed for a change whose end of set was refused. */
    return !e->just_committed;
}

/* -- the hooks -- */

enum { DYN_HOOK_EXAMPLE, DYN_HOOK_A, DYN_HOOK_B };

/* The common path of all hooks. The kind selects the trace wording, whether a refused undo is
   reported to the caller, and what an unexpected status returns. The statuses handled by name are
   the RowStatus values active (1) and destroy (6). */
static int dyn_hook(int32_t type, int kind, const char *first, int32_t op, void *record, int32_t status) {
    /* Without a list (nothing started it) there is nothing to follow. */
    if (!dynConfigListHeadPtr) return 0;
    debug("%s", first);
    debug("Dyn. Conf: operation : %d Status : %d\n", (int)op, (int)status);
    const char *update_line = kind == DYN_HOOK_A ? "Dyn. Conf: dynUpdateConfig nRc: %d\n" : "Dyn.Conf: dynUpdateConfig nRc: %d\n";
    if (op == SNMP_OP_SET_SECOND) {
        /* A new request for the row: what an undo may take back starts here. */
        dynConfigListEntry *e = dyn_find(type, record, NULL);
        if (e) e->just_committed = 0;
    }
    /* Undo is handled before the status tests, since there the status tells whether the row
       existed before (0 means it did not) and not what to do. */
    if (op == SNMP_OP_UNDO) {
        if (dyn_drop_uncommitted(type, record, status)) return 0;
        /* Reached when the change was already committed. Say the row held A and a commit put B in
           its place: the record, carrying A, is built as pending here and the commit below makes
           it the committed one again, freeing B. */
        int rc = dynUpdateConfig(type, SNMP_OP_SET_SECOND, record);
        if (rc == 0) return dynUpdateConfig(type, SNMP_OP_COMMIT, record);
        /* A 5 means that the builder refused the content of the record. For the user, VACM, notify
           and target hooks this is only traced and the undo counts as done; the DYN_HOOK_B hooks
           return the 5. */
        if (rc == 5 && kind != DYN_HOOK_B) {
            debug("Dyn.Conf: UNDO failed due to UTF8 chars\n");
            if (type == DYN_TARGET_ADDR) debug("Dyn.Conf: or multiple entries in taglist\n");
            return 0;
        }
        return rc;
    }
    if (status == 6) {
        if (kind == DYN_HOOK_EXAMPLE) debug("Dyn.Conf: Delete received\n");
        /* Deletion waits for the commit; the earlier phases accept it and leave the list alone. */
        if (op != SNMP_OP_COMMIT) return 0;
        int rc = dynDeleteFromConfigList(type, record, op);
        if (rc)
            debug(type == DYN_NOTIFY_FILTER_PROFILE ? "Dyn. Conf: dynDeleteFromConfigList nRc: %d\n "
                                                    : "Dyn. Conf: dynDeleteFromConfigList nRc: %d\n",
                  rc);
        return rc;
    }
    if (status == 1) {
        if (kind == DYN_HOOK_EXAMPLE) debug("Dyn.Conf: Modify Received\n");
        /* Runs once per phase: the set phase checks the record and makes it pending, and the
           commit promotes it. A refusal such as 5 is returned in the set phase, before the
           committed record has changed. */
        int rc = dynUpdateConfig(type, op, record);
        if (rc) debug(update_line, rc);
        return rc;
    }
    /* Any other status is accepted silently for users, while the other hooks trace it and return
       SNMP_RC_NOK. A status of 4, for example, gives 0 for a user row and SNMP_RC_NOK for a group
       row. */
    if (kind == DYN_HOOK_EXAMPLE) return 0;
    debug("Dyn. Conf: Unknown status : %d\n", (int)status);
    return SNMP_RC_NOK;
}

/* The modules hand over a record of their own, filled for the call: a community record's
 * context name "-" may be changed in it. */
int remote_snmp_usm_user_set(int32_t op, const snmp_usm_user_config *c) {
    /* The row status travels separately because dyn_hook sees the record only as an untyped
       pointer. A null record is passed on with status 0. */
    return dyn_hook(DYN_USM_USER, DYN_HOOK_EXAMPLE, "Dyn.Conf: remote_snmp_usm_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->row_status : 0);
}
int remote_snmp_vacm_group_set(int32_t op, const snmp_vacm_group_config *c) {
    return dyn_hook(DYN_VACM_GROUP, DYN_HOOK_A, "Dyn.Conf: remote_snmp_vacm_group_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_vacm_view_set(int32_t op, const snmp_vacm_view_config *c) {
    return dyn_hook(DYN_VACM_VIEW, DYN_HOOK_A, "Dyn.Conf: remote_snmp_vacm_view_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_vacm_access_set(int32_t op, const snmp_vacm_access_config *c) {
    return dyn_hook(DYN_VACM_ACCESS, DYN_HOOK_A, "Dyn.Conf: remote_snmp_vacm_access_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_notify_set(int32_t op, const snmp_notify_notify_config *c) {
    return dyn_hook(DYN_NOTIFY, DYN_HOOK_A, "Dyn.Conf: remote_snmp_notify_set invoked\n", op, (void *)(uintptr_t)c,
                    c ? c->rowStatus : 0);
}
int remote_snmp_target_addr_set(int32_t op, const snmp_target_addr_config *c) {
    return dyn_hook(DYN_TARGET_ADDR, DYN_HOOK_A, "Dyn.Conf: remote_snmp_target_addr_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_target_params_set(int32_t op, const snmp_target_params_config *c) {
    return dyn_hook(DYN_TARGET_PARAMS, DYN_HOOK_A, "Dyn.Conf: remote_snmp_target_params_set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
/* This hook and the two below are of kind DYN_HOOK_B, so an undo whose record is refused gives the
   caller 5 instead of 0. */
int remote_snmp_notify_filter_profile_set(int32_t op, const snmp_notify_filter_profile_config *c) {
    return dyn_hook(DYN_NOTIFY_FILTER_PROFILE, DYN_HOOK_B, "Dyn.Conf: remote_snmp_notify_filter_profile set\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_notify_filter_set(int32_t op, const snmp_notify_filter_config *c) {
    return dyn_hook(DYN_NOTIFY_FILTER, DYN_HOOK_B, "Dyn.Conf: remote_snmp_notify_filter set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
int remote_snmp_community_set(int32_t op, const snmp_community_config *c) {
    /* The cast lets the builder write to the caller's record, so that record must not be a
       constant object. */
    return dyn_hook(DYN_COMMUNITY, DYN_HOOK_B, "Dyn.Conf: remote_snmp_community set invoked\n", op,
                    (void *)(uintptr_t)c, c ? c->rowStatus : 0);
}
