/* The vacmContextTable: a plain list of context names. */
#include "snmp_vacm.h"

#include <stdlib.h>
#include <string.h>

typedef struct context_node {
    struct context_node *next;
    snmp_vacm_contextEntry entry;
} context_node;

static context_node *contextTable_p;

snmp_vacm_contextEntry *snmp_vacm_find_contextEntry(uint32_t name_len, const uint8_t *name) {
    if (name_len && !name) return NULL;
    for (context_node *n = contextTable_p; n; n = n->next)
        if (n->entry.contextName.length == name_len && (name_len == 0 || memcmp(n->entry.contextName.bytes, name, name_len) == 0))
            return &n->entry;
    return NULL;
}

int snmp_vacm_add_context_entry(const snmp_adminString *name) {
    if (!name || (name->length && !name->bytes)) return SNMP_RC_NULL_PTR;
    if (name->length > 32) return SNMP_RC_INCORRECT_LENGTH;
    if (snmp_vacm_find_contextEntry(name->length, name->bytes)) return SNMP_RC_DUPLICATE;
    context_node *n = (context_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    if (snmp_fill_adminString_u(&n->entry.contextName, name->bytes, name->length)) {
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = contextTable_p;
    contextTable_p = n;
    return 0;
}

void snmp_vacm_destroy_context_table(void) {
    while (contextTable_p) {
        context_node *n = contextTable_p;
        contextTable_p = n->next;
        free(n->entry.contextName.bytes);
        free(n);
    }
}

/* Groups, access rows and view families.  The view list stays in index order (view name as
 * a non-implied string, then subtree length, then subidentifiers), which the view check
 * relies on; groups and access rows are looked up exactly, so their order is free. */

typedef struct group_node {
    struct group_node *next;
    snmp_vacm_groupEntry entry;
} group_node;

typedef struct access_node {
    struct access_node *next;
    snmp_vacm_accessEntry entry;
} access_node;

typedef struct view_node {
    struct view_node *next;
    snmp_vacm_viewEntry entry;
} view_node;

static group_node *groupTable_p;
static access_node *accessTable_p;
static view_node *viewTable_p;

static int vacm_same(const snmp_adminString *s, uint32_t len, const uint8_t *bytes) {
    return s->length == len && (len == 0 || (s->bytes && bytes && memcmp(s->bytes, bytes, len) == 0));
}

static int vacm_copy(snmp_adminString *target, const snmp_adminString *source) {
    if (source->length == 0) {
        target->length = 0;
        target->bytes = NULL;
        return 0;
    }
    return snmp_fill_adminString_u(target, source->bytes, source->length) ? SNMP_RC_OUT_OF_MEMORY : 0;
}

/* -69 for missing bytes, -70 for a length outside min..32. */
static int vacm_check(const snmp_adminString *s, uint32_t min) {
    if (s->length && !s->bytes) return SNMP_RC_NULL_PTR;
    if (s->length < min || s->length > 32) return SNMP_RC_INCORRECT_LENGTH;
    return 0;
}

snmp_vacm_groupEntry *snmp_vacm_find_groupEntry(int32_t model, uint32_t name_len, const uint8_t *name) {
    if (name_len == 0 || name_len > 32 || !name) return NULL;
    for (group_node *n = groupTable_p; n; n = n->next)
        if (n->entry.securityModel == model && vacm_same(&n->entry.securityName, name_len, name)) return &n->entry;
    return NULL;
}

int snmp_vacm_add_group_entry(const snmp_vacm_group_config *c) {
    if (!c) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->securityName, 1);
    if (!rc) rc = vacm_check(&c->groupName, 1);
    if (!c->securityName.bytes || !c->groupName.bytes) rc = rc ? rc : SNMP_RC_NULL_PTR;
    if (rc) return rc;
    if (snmp_vacm_find_groupEntry(c->securityModel, c->securityName.length, c->securityName.bytes))
        return SNMP_RC_DUPLICATE;
    group_node *n = (group_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    n->entry.securityModel = c->securityModel;
    n->entry.storageType = c->storageType;
    n->entry.rowStatus = (uint8_t)c->rowStatus;
    n->entry.flags = 0x10;
    if (vacm_copy(&n->entry.securityName, &c->securityName) || vacm_copy(&n->entry.groupName, &c->groupName)) {
        free(n->entry.securityName.bytes);
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = groupTable_p;
    groupTable_p = n;
    return 0;
}

int snmp_vacm_destroy_group_table(void) {
    while (groupTable_p) {
        group_node *n = groupTable_p;
        groupTable_p = n->next;
        free(n->entry.securityName.bytes);
        free(n->entry.groupName.bytes);
        free(n);
    }
    return 0;
}

snmp_vacm_accessEntry *snmp_vacm_find_accessEntry(uint32_t group_len, const uint8_t *group, uint32_t context_len,
                                                  const uint8_t *context, int32_t model, int32_t level) {
    if (group_len == 0 || group_len > 32 || !group || context_len > 32 || (context_len && !context)) return NULL;
    for (access_node *n = accessTable_p; n; n = n->next) {
        const snmp_vacm_accessEntry *e = &n->entry;
        if (e->securityModel == model && e->securityLevel == level && vacm_same(&e->groupName, group_len, group) &&
            vacm_same(&e->contextPrefix, context_len, context))
            return &n->entry;
    }
    return NULL;
}

static void vacm_free_access(access_node *n) {
    free(n->entry.groupName.bytes);
    free(n->entry.contextPrefix.bytes);
    free(n->entry.readViewName.bytes);
    free(n->entry.writeViewName.bytes);
    free(n->entry.notifyViewName.bytes);
    free(n);
}

int snmp_vacm_add_access_entry(const snmp_vacm_access_config *c) {
    if (!c) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->groupName, 1);
    if (!rc && !c->groupName.bytes) rc = SNMP_RC_NULL_PTR;
    if (!rc) rc = vacm_check(&c->contextPrefix, 0);
    if (!rc) rc = vacm_check(&c->readViewName, 0);
    if (!rc) rc = vacm_check(&c->writeViewName, 0);
    if (!rc) rc = vacm_check(&c->notifyViewName, 0);
    if (rc) return rc;
    if (snmp_vacm_find_accessEntry(c->groupName.length, c->groupName.bytes, c->contextPrefix.length,
                                   c->contextPrefix.bytes, c->securityModel, c->securityLevel))
        return SNMP_RC_DUPLICATE;
    access_node *n = (access_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    snmp_vacm_accessEntry *e = &n->entry;
    e->securityModel = c->securityModel;
    e->securityLevel = c->securityLevel;
    e->contextMatch = c->contextMatch;
    e->storageType = c->storageType;
    e->rowStatus = (uint8_t)c->rowStatus;
    e->flags = 0x10;
    if (vacm_copy(&e->groupName, &c->groupName) || vacm_copy(&e->contextPrefix, &c->contextPrefix) ||
        vacm_copy(&e->readViewName, &c->readViewName) || vacm_copy(&e->writeViewName, &c->writeViewName) ||
        vacm_copy(&e->notifyViewName, &c->notifyViewName)) {
        vacm_free_access(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = accessTable_p;
    accessTable_p = n;
    return 0;
}

int snmp_vacm_destroy_access_table(void) {
    while (accessTable_p) {
        access_node *n = accessTable_p;
        accessTable_p = n->next;
        vacm_free_access(n);
    }
    return 0;
}

/* Index order of view families: <0, 0, >0. */
static int vacm_view_order(const snmp_adminString *name, const snmp_container *subtree, const snmp_vacm_viewEntry *e) {
    int c = snmp_compare_adminString_implied(name, &e->viewName, 0);
    if (c) return c;
    if (subtree->size_in_use != e->subtree->size_in_use) return subtree->size_in_use < e->subtree->size_in_use ? -1 : 1;
    for (uint32_t i = 0; i < subtree->size_in_use; i++) {
        uint32_t a = SNMP_SUBIDS(subtree)[i], b = SNMP_SUBIDS(e->subtree)[i];
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

int snmp_vacm_add_view_entry(const snmp_vacm_view_config *c) {
    if (!c || !c->subtree) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->viewName, 1);
    if (!rc && !c->viewName.bytes) rc = SNMP_RC_NULL_PTR;
    if (rc) return rc;
    if (c->subtree->value_rep != SNMP_VALUE_REP_OID || c->subtree->size_in_use == 0 || c->subtree->size_in_use > 128)
        return SNMP_RC_INCORRECT_LENGTH;
    if (c->mask && c->mask->size_in_use > 16) return SNMP_RC_INCORRECT_LENGTH;
    view_node **at = &viewTable_p;
    while (*at) {
        int order = vacm_view_order(&c->viewName, c->subtree, &(*at)->entry);
        if (order == 0) return SNMP_RC_DUPLICATE;
        if (order < 0) break;
        at = &(*at)->next;
    }
    view_node *n = (view_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    snmp_vacm_viewEntry *e = &n->entry;
    e->familyType = c->familyType;
    e->storageType = c->storageType;
    e->rowStatus = (uint8_t)c->rowStatus;
    e->flags = 0x10;
    e->subtree = snmp_create_oid_container_by_int(SNMP_SUBIDS(c->subtree), c->subtree->size_in_use);
    if (c->mask) {
        e->mask = snmp_create_container(SNMP_VALUE_REP_OCTETS, c->mask->size_in_use + 1u);
        if (e->mask) {
            memcpy(SNMP_OCTETS(e->mask), SNMP_OCTETS(c->mask), c->mask->size_in_use);
            e->mask->size_in_use = c->mask->size_in_use;
            e->mask->smi_type = SNMP_SMI_OCTET_STRING;
        }
    }
    if (!e->subtree || (c->mask && !e->mask) || vacm_copy(&e->viewName, &c->viewName)) {
        snmp_free_container(e->subtree);
        snmp_free_container(e->mask);
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = *at;
    *at = n;
    return 0;
}

int snmp_vacm_add_viewFamilyMember(const char *view, const char *subtree, const snmp_container *mask, int32_t type,
                                   int32_t storage) {
    if (!view || !subtree) return SNMP_RC_NOK;
    snmp_container *oid = snmp_create_oid_container(subtree);
    if (!oid) return SNMP_RC_NOK;
    snmp_vacm_view_config c = {{(uint32_t)strlen(view), (uint8_t *)(uintptr_t)view}, oid, mask, type, storage, 1};
    int rc = snmp_vacm_add_view_entry(&c);
    snmp_free_container(oid);
    return rc;
}

int snmp_vacm_destroy_view_table(void) {
    while (viewTable_p) {
        view_node *n = viewTable_p;
        viewTable_p = n->next;
        free(n->entry.viewName.bytes);
        snmp_free_container(n->entry.subtree);
        snmp_free_container(n->entry.mask);
        free(n);
    }
    return 0;
}

int snmp_vacm_view_match(const snmp_container *oid, const snmp_vacm_viewEntry *v) {
    if (!oid || !v || !v->subtree) return SNMP_RC_NULL_PTR;
    uint32_t n = v->subtree->size_in_use;
    if (oid->size_in_use < n) return -1;
    uint32_t mask_len = v->mask ? v->mask->size_in_use : 0;
    for (uint32_t i = 0; i < n; i++) {
        int exact = 1;
        if (i < 8u * mask_len) exact = (SNMP_OCTETS(v->mask)[i / 8u] >> (7u - i % 8u)) & 1u;
        if (exact && SNMP_SUBIDS(oid)[i] != SNMP_SUBIDS(v->subtree)[i]) return -1;
    }
    return 0;
}

int snmp_vacm_oid_in_view(uint32_t view_len, const uint8_t *view, const snmp_container *oid, int subtree) {
    if (!oid || oid->value_rep != SNMP_VALUE_REP_OID || (view_len && !view)) return -1;
    snmp_adminString name = {view_len, (uint8_t *)(uintptr_t)view};
    view_node *n = viewTable_p;
    while (n && (n->entry.rowStatus != 1 || snmp_compare_adminString_implied(&n->entry.viewName, &name, 0) < 0))
        n = n->next;
    if (!n || snmp_compare_adminString_implied(&n->entry.viewName, &name, 0) != 0) return -1;
    int in_view = 0;
    uint32_t longest = 0;
    for (; n; n = n->next) {
        const snmp_vacm_viewEntry *e = &n->entry;
        if (e->rowStatus != 1) continue;
        if (snmp_compare_adminString_implied(&e->viewName, &name, 0) != 0) break;
        uint32_t len = e->subtree->size_in_use;
        if (subtree == 1 && oid->size_in_use < len) {
            if (memcmp(SNMP_SUBIDS(oid), SNMP_SUBIDS(e->subtree), oid->size_in_use * sizeof(uint32_t)) == 0) return 0;
            continue;
        }
        if (snmp_vacm_view_match(oid, e) == 0 && len >= longest) {
            in_view = e->familyType == 1;
            longest = len;
        }
    }
    return in_view ? 0 : -1;
}
