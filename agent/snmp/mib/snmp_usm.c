/* The usmUserTable store: an ordered list of users. */
#include "snmp_usm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_authv3.h"
#include "snmp_print.h"

typedef struct user_node {
    struct user_node *next;
    snmp_usm_userEntry *entry;
} user_node;

static user_node *userTable_p;
int snmp_usm_create_user_rc;
SNMP_THREAD_LOCAL snmp_usm_userEntry *current_usm_user_p;

static const struct { const char *oid; int32_t number; } auth_protocols[] = {
    {"1.3.6.1.6.3.10.1.1.1", SNMP_AUTH_NONE}, {"1.3.6.1.6.3.10.1.1.2", SNMP_AUTH_HMAC_MD5},
    {"1.3.6.1.6.3.10.1.1.3", SNMP_AUTH_HMAC_SHA}};
static const struct { const char *oid; int32_t number; } priv_protocols[] = {
    {"1.3.6.1.6.3.10.1.2.1", SNMP_PRIV_NONE}, {"1.3.6.1.6.3.10.1.2.2", SNMP_PRIV_DES}};

/* 0 found, -2 not found; prev is the node after which the key belongs. */
static int find_userEntry(uint32_t id_len, const uint8_t *id, uint32_t name_len, const uint8_t *name, user_node **prev,
                          user_node **found) {
    if (!name) return SNMP_RC_NULL_PTR;
    if (name_len == 0 || name_len > 32) return SNMP_RC_INCORRECT_LENGTH;
    snmp_adminString kid = {id_len, (uint8_t *)(uintptr_t)id}, kname = {name_len, (uint8_t *)(uintptr_t)name};
    user_node *p = NULL;
    for (user_node *n = userTable_p; n; p = n, n = n->next) {
        int c = snmp_compare_adminString_implied(&n->entry->engineID, &kid, 0);
        if (c == 0) c = snmp_compare_adminString_implied(&n->entry->userName, &kname, 0);
        if (c == 0) {
            if (prev) *prev = p;
            *found = n;
            return 0;
        }
        if (c > 0) break;
    }
    if (prev) *prev = p;
    *found = NULL;
    return SNMP_RC_NOT_FOUND;
}

snmp_usm_userEntry *snmp_usm_find_userEntry(uint32_t id_len, const uint8_t *id, uint32_t user_len, const uint8_t *user) {
    user_node *n = NULL;
    if (id_len > 32 || (id_len && !id)) return NULL;
    if (find_userEntry(id_len, id, user_len, user, NULL, &n) == 0) return n->entry;
    if (id_len > 0 && find_userEntry(0, NULL, user_len, user, NULL, &n) == 0) return n->entry;
    return NULL;
}

void snmp_usm_free_userEntry(snmp_usm_userEntry *e) {
    if (!e) return;
    free(e->engineID.bytes);
    free(e->userName.bytes);
    memset(e, 0, sizeof *e);
    free(e);
}

static int protocol_number(const char *text, int auth, int32_t *out) {
    if (!text) {
        *out = 1;
        return 0;
    }
    size_t n = auth ? 3 : 2;
    for (size_t i = 0; i < n; i++) {
        const char *oid = auth ? auth_protocols[i].oid : priv_protocols[i].oid;
        if (strcmp(oid, text) == 0) {
            *out = auth ? auth_protocols[i].number : priv_protocols[i].number;
            return 0;
        }
    }
    return -1;
}

snmp_usm_userEntry *snmp_usm_create_userEntry(const snmp_usm_user_config *c) {
    snmp_usm_create_user_rc = 0;
    if (!c || !c->userName) { snmp_usm_create_user_rc = SNMP_RC_NULL_PTR; return NULL; }
    if (c->userName_len == 0 || c->userName_len > 32) { snmp_usm_create_user_rc = SNMP_RC_INCORRECT_LENGTH; return NULL; }
    snmp_usm_userEntry *e = (snmp_usm_userEntry *)calloc(1, sizeof *e);
    if (!e) { snmp_usm_create_user_rc = SNMP_RC_OUT_OF_MEMORY; return NULL; }
    int rc = 0;
    e->storage_type = c->storage_type;
    e->row_status = c->row_status;
    if (c->storage_type < 1 || c->storage_type > 5 || c->row_status < 1 || c->row_status > 6) rc = -1;
    if (!rc && protocol_number(c->auth_protocol, 1, &e->auth_protocol)) rc = -1;
    if (!rc && c->storage_type == 5 && e->auth_protocol != SNMP_AUTH_NONE) rc = -1;
    if (!rc && protocol_number(c->priv_protocol, 0, &e->priv_protocol)) rc = -1;
    if (!rc && e->auth_protocol != SNMP_AUTH_NONE) {
        uint32_t kl = e->auth_protocol == SNMP_AUTH_HMAC_SHA ? 20 : 16;
        if (c->authPassword_len > 0) {
            if (snmp_keys_password_to_key(e->auth_protocol, c->authPassword, c->authPassword_len, e->auth_key, 20)) rc = -1;
        } else {
            memcpy(e->auth_key, c->auth_key, kl);
            if (c->auth_key_localized) e->key_flags |= SNMP_USM_KEY_AUTH_LOCALIZED;
        }
    }
    if (!rc && e->priv_protocol != SNMP_PRIV_NONE) {
        if (e->auth_protocol == SNMP_AUTH_NONE) rc = -1;
        else if (c->privPassword_len > 0) {
            if (snmp_keys_password_to_key(e->auth_protocol, c->privPassword, c->privPassword_len, e->priv_key, 20)) rc = -1;
        } else {
            memcpy(e->priv_key, c->priv_key, 20);
            if (c->priv_key_localized) e->key_flags |= SNMP_USM_KEY_PRIV_LOCALIZED;
        }
    }
    if (!rc && c->engineID_len > 0) {
        snmp_adminString s = {c->engineID_len, (uint8_t *)(uintptr_t)c->engineID};
        rc = snmp_copy_adminString(&e->engineID, &s);
    }
    if (!rc) {
        snmp_adminString s = {c->userName_len, (uint8_t *)(uintptr_t)c->userName};
        rc = snmp_copy_adminString(&e->userName, &s);
    }
    if (rc) {
        snmp_usm_create_user_rc = rc;
        snmp_usm_free_userEntry(e);
        return NULL;
    }
    e->set_flags |= 0x02;
    e->key_flags |= SNMP_USM_KEY_AUTH_GIVEN | SNMP_USM_KEY_PRIV_GIVEN;
    return e;
}

int snmp_usm_add_userEntry(snmp_usm_userEntry *e) {
    if (!e || !e->userName.bytes) return SNMP_RC_NULL_PTR;
    if (e->userName.length == 0 || e->userName.length > 32 || e->engineID.length > 32) return SNMP_RC_INCORRECT_LENGTH;
    user_node *prev = NULL, *found = NULL;
    int rc = find_userEntry(e->engineID.length, e->engineID.bytes, e->userName.length, e->userName.bytes, &prev, &found);
    if (rc == 0) return SNMP_RC_DUPLICATE;
    if (rc != SNMP_RC_NOT_FOUND) return rc;
    user_node *n = (user_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    n->entry = e;
    if (prev) {
        n->next = prev->next;
        prev->next = n;
    } else {
        n->next = userTable_p;
        userTable_p = n;
    }
    return 0;
}

int snmp_usm_add_user_entry(const snmp_usm_user_config *c) {
    if (!c) return SNMP_RC_NULL_PTR;
    snmp_usm_userEntry *e = snmp_usm_create_userEntry(c);
    if (!e) return snmp_usm_create_user_rc;
    int rc = snmp_usm_add_userEntry(e);
    if (rc) snmp_usm_free_userEntry(e);
    return rc;
}

int snmp_usm_destroy_user_table(void) {
    while (userTable_p) {
        user_node *n = userTable_p;
        userTable_p = n->next;
        snmp_usm_free_userEntry(n->entry);
        free(n);
    }
    return 0;
}

int snmp_usm_delete_userEntry(const snmp_usm_userEntry *key) {
    if (!key) return SNMP_RC_NOT_FOUND;
    user_node *prev = NULL, *found = NULL;
    if (find_userEntry(key->engineID.length, key->engineID.bytes, key->userName.length, key->userName.bytes, &prev,
                       &found) != 0)
        return SNMP_RC_NOT_FOUND;
    if (prev)
        prev->next = found->next;
    else
        userTable_p = found->next;
    snmp_usm_free_userEntry(found->entry);
    free(found);
    return 0;
}

int snmp_usm_delete_user_entry(const snmp_usm_user_config *c) {
    if (!c) return SNMP_RC_NOT_FOUND;
    snmp_usm_userEntry key;
    memset(&key, 0, sizeof key);
    key.engineID.length = c->engineID_len;
    key.engineID.bytes = (uint8_t *)(uintptr_t)c->engineID;
    key.userName.length = c->userName_len;
    key.userName.bytes = (uint8_t *)(uintptr_t)c->userName;
    return snmp_usm_delete_userEntry(&key);
}

snmp_usm_userEntry *snmp_first_usm_userEntry(uint32_t flag) {
    for (user_node *n = userTable_p; n; n = n->next)
        if (flag == 0 || n->entry->engineID.length > 0) return n->entry;
    return NULL;
}

snmp_usm_userEntry *snmp_next_usm_userEntry(const snmp_usm_userEntry *e) {
    for (user_node *n = userTable_p; n; n = n->next)
        if (n->entry == e) return n->next ? n->next->entry : NULL;
    return NULL;
}

static void usm_remove_node(user_node *prev, user_node *n) {
    if (prev)
        prev->next = n->next;
    else
        userTable_p = n->next;
    snmp_usm_free_userEntry(n->entry);
    free(n);
}

void snmp_usm_cleanup_userTable(uint32_t mode) {
    user_node *prev = NULL, *n = userTable_p;
    while (n) {
        user_node *next = n->next;
        snmp_usm_userEntry *e = n->entry;
        int remove = 0;
        if (mode == 1) {
            if (e->row_status == 0) {
                e->row_status = 6;
                remove = 1;
            }
        } else if (e->row_status != 0 && e->row_status != 2 && e->row_status != 3) {
            e->key_flags &= (uint8_t)~SNMP_USM_AGING_MARK;
        } else if (!(e->key_flags & SNMP_USM_AGING_MARK)) {
            e->key_flags |= SNMP_USM_AGING_MARK;
        } else {
            e->row_status = 6;
            remove = 1;
        }
        if (remove)
            usm_remove_node(prev, n);
        else
            prev = n;
        n = next;
    }
}

void snmp_usm_cleanup(void) { snmp_usm_cleanup_userTable(0); }

/* The module's debug hook: its lines go nowhere. */
static void usm_bwprintf(const char *format, ...) { (void)format; }

void snmp_usm_print_config(void) { snmp_usm_print_userTable(); }

void snmp_usm_print_userTable(void) {
    for (user_node *n = userTable_p; n; n = n->next)
        usm_bwprintf("user %s\n", snmp_adminString_to_str(&n->entry->userName));
}

void snmp_print_usm_user_data(const snmp_usm_user_config *c) {
    if (!c) return;
    snmp_adminString id = {c->engineID_len, (uint8_t *)(uintptr_t)c->engineID};
    snmp_adminString name = {c->userName_len, (uint8_t *)(uintptr_t)c->userName};
    printf("%s: %s\n", "engineID", snmp_adminString_to_str(&id));
    printf("%s: %s\n", "userName", snmp_adminString_to_str(&name));
}
