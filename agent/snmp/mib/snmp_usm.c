/* The usmUserTable store: an ordered list of users. */
#include "snmp_usm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include "snmp_authv3.h"
#include "snmp_fwrkmib.h"
#include "snmp_groups.h"
#include "snmp_moh.h"
#include "snmp_print.h"

/* Keeps the usmUser rows in one sorted singly linked list and serves them over SNMP as a spin lock
   and a table. Local callers add, find and delete rows from a config struct; SNMP requests enter
   at snmp_usm_user_request, which sends each varbind to the read, walk or Set steps. A Set runs as
   test, second step, commit and, on failure, undo. These steps share the file's static pending and
   undo arrays, so they depend on one request being carried through in that order. Rows that a Set
   began but never completed are dropped by snmp_usm_cleanup_userTable. */
typedef struct user_node {
    struct user_node *next;
    /* Owned by the table once snmp_usm_add_userEntry has returned 0; removing the node frees the
       row with it. */
    snmp_usm_userEntry *entry;
} user_node;

static user_node *userTable_p;
int snmp_usm_create_user_rc;
/* The own-key columns 7 and 10 compare this user's name with the row's and refuse the Set when it
   is null or differs. */
SNMP_THREAD_LOCAL snmp_usm_userEntry *current_usm_user_p;

/* The lookups below use fixed counts, 3 for this table and 2 for the privacy table, so a new entry
   needs those counts changed too. Entry 0 of each table is also the fallback of usm_protocol_text
   and must stay the "none" protocol. */
static const struct { const char *oid; int32_t number; } auth_protocols[] = {
    {"1.3.6.1.6.3.10.1.1.1", SNMP_AUTH_NONE}, {"1.3.6.1.6.3.10.1.1.2", SNMP_AUTH_HMAC_MD5},
    {"1.3.6.1.6.3.10.1.1.3", SNMP_AUTH_HMAC_SHA}};
static const struct { const char *oid; int32_t number; } priv_protocols[] = {
    {"1.3.6.1.6.3.10.1.2.1", SNMP_PRIV_NONE}, {"1.3.6.1.6.3.10.1.2.2", SNMP_PRIV_DES}};

/* 0 found, -2 not found; prev is the node after which the key belongs. */
static int find_userEntry(uint32_t id_len, const uint8_t *id, uint32_t name_len, const uint8_t *name, user_node **prev,
                          user_node **found) {
    if (!name) return SNMP_RC_NULL_PTR;
    /* An empty name or one over 32 bytes is an error of its own, so callers can tell a bad key
       from an absent user. */
    if (name_len == 0 || name_len > 32) return SNMP_RC_INCORRECT_LENGTH;
    /* The casts drop const just to fit the string struct; the key bytes are read and never written
       here. */
    snmp_adminString kid = {id_len, (uint8_t *)(uintptr_t)id}, kname = {name_len, (uint8_t *)(uintptr_t)name};
    user_node *p = NULL;
    for (user_node *n = userTable_p; n; p = n, n = n->next) {
        /* The engine ID decides the order, and the user name counts only between rows of the same
           engine. */
        int c = snmp_compare_adminString_implied(&n->entry->engineID, &kid, 0);
        if (c == 0) c = snmp_compare_adminString_implied(&n->entry->userName, &kname, 0);
        if (c == 0) {
            if (prev) *prev = p;
            *found = n;
            return 0;
        }
        /* The list is sorted, so the first row greater than the key ends the search, and prev then
           marks the insertion point. Every insertion must go through this search or later lookups
           would stop too early. */
        if (c > 0) break;
    }
    if (prev) *prev = p;
    *found = NULL;
    return SNMP_RC_NOT_FOUND;
}

/* Looks for the exact engine ID first and then for the same user name under an empty engine ID, so
   a row stored without an engine ID serves as the default for every engine. A bad length or a null
   name ends in null, like a missing user. */
snmp_usm_userEntry *snmp_usm_find_userEntry(uint32_t id_len, const uint8_t *id, uint32_t user_len, const uint8_t *user) {
    user_node *n = NULL;
    if (id_len > 32 || (id_len && !id)) return NULL;
    if (find_userEntry(id_len, id, user_len, user, NULL, &n) == 0) return n->entry;
    if (id_len > 0 && find_userEntry(0, NULL, user_len, user, NULL, &n) == 0) return n->entry;
    return NULL;
}

void snmp_usm_free_userEntry(snmp_usm_userEntry *e) {
    if (!e) return;
    /* The row being freed may be the current user; clearing the pointer keeps the own-key check of
       snmp_set_var from reading freed memory on this thread. */
    if (e == current_usm_user_p) current_usm_user_p = NULL;
    free(e->engineID.bytes);
    free(e->userName.bytes);
    memset(e, 0, sizeof *e);
    free(e);
}

/* Maps an OID text to its number by exact string match. A null text counts as given and yields 1;
   an unknown text returns -1 and leaves *out untouched. */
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

/* Builds a row that is not yet in the table. On failure it returns null and leaves the reason in
   snmp_usm_create_user_rc: a specific code for null, length, memory or copy errors, -1 for values
   that do not fit together. On success the caller owns the row until snmp_usm_add_userEntry
   accepts it. */
snmp_usm_userEntry *snmp_usm_create_userEntry(const snmp_usm_user_config *c) {
    snmp_usm_create_user_rc = 0;
    if (!c || !c->userName) { snmp_usm_create_user_rc = SNMP_RC_NULL_PTR; return NULL; }
    if (c->userName_len == 0 || c->userName_len > 32) { snmp_usm_create_user_rc = SNMP_RC_INCORRECT_LENGTH; return NULL; }
    snmp_usm_userEntry *e = (snmp_usm_userEntry *)calloc(1, sizeof *e);
    if (!e) { snmp_usm_create_user_rc = SNMP_RC_OUT_OF_MEMORY; return NULL; }
    int rc = 0;
    e->storage_type = c->storage_type;
    e->row_status = c->row_status;
    /* From here each step runs only while rc is 0, so the first failure is the one reported and
       all failures share the single release path at the end. */
    if (c->storage_type < 1 || c->storage_type > 5 || c->row_status < 1 || c->row_status > 6) rc = -1;
    if (!rc && protocol_number(c->auth_protocol, 1, &e->auth_protocol)) rc = -1;
    /* A readOnly row (storage type 5) is accepted only without authentication, and so without
       privacy too, because privacy needs an authentication protocol. */
    if (!rc && c->storage_type == 5 && e->auth_protocol != SNMP_AUTH_NONE) rc = -1;
    if (!rc && protocol_number(c->priv_protocol, 0, &e->priv_protocol)) rc = -1;
    if (!rc && e->auth_protocol != SNMP_AUTH_NONE) {
        /* Key length follows the hash: 20 bytes for SHA, 16 for MD5. */
        uint32_t kl = e->auth_protocol == SNMP_AUTH_HMAC_SHA ? 20 : 16;
        if (c->authPassword_len > 0) {
            /* A password wins over a ready-made key. The derived key is not marked localized, so
               usm_key_change localizes it before the first key change. */
            if (snmp_keys_password_to_key(e->auth_protocol, c->authPassword, c->authPassword_len, e->auth_key, 20)) rc = -1;
        } else {
            memcpy(e->auth_key, c->auth_key, kl);
            if (c->auth_key_localized) e->key_flags |= SNMP_USM_KEY_AUTH_LOCALIZED;
        }
    }
    if (!rc && e->priv_protocol != SNMP_PRIV_NONE) {
        /* Privacy without authentication is refused: the privacy key is derived and localized with
           the hash of the authentication protocol. */
        if (e->auth_protocol == SNMP_AUTH_NONE) rc = -1;
        else if (c->privPassword_len > 0) {
            if (snmp_keys_password_to_key(e->auth_protocol, c->privPassword, c->privPassword_len, e->priv_key, 20)) rc = -1;
        } else {
            memcpy(e->priv_key, c->priv_key, 20);
            if (c->priv_key_localized) e->key_flags |= SNMP_USM_KEY_PRIV_LOCALIZED;
        }
    }
    /* Without an engine ID the field stays empty from calloc. Such a row works as a default in
       snmp_usm_find_userEntry but is not shown through SNMP. */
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
    /* 0x02 is the bit named USM_SET_KEYSOURCE further down. With it and the two key flags,
       usm_complete accepts a configured row at once; create_userInstance takes all three away
       again for a row made by a Set. */
    e->set_flags |= 0x02;
    e->key_flags |= SNMP_USM_KEY_AUTH_GIVEN | SNMP_USM_KEY_PRIV_GIVEN;
    return e;
}

/* Links the row in at its sorted place. The table takes ownership only when 0 is returned; after
   any other code, such as the one for a duplicate, the caller still has to free the row. */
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
    /* No predecessor means that the key sorts before every row or that the list is empty, so the
       node becomes the new head. */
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
    /* A refused row is still owned here, so it must be freed or it would leak. */
    if (rc) snmp_usm_free_userEntry(e);
    return rc;
}

int snmp_usm_destroy_user_table(void) {
    while (userTable_p) {
        user_node *n = userTable_p;
        /* The head moves on before the node is freed, because n->next cannot be read afterwards. */
        userTable_p = n->next;
        snmp_usm_free_userEntry(n->entry);
        free(n);
    }
    return 0;
}

/* The key may be the stored row itself, as when usm_delete_row calls this. That works because the
   key is not read again after the search, before the row is freed. */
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
    /* A stack key that borrows the config's bytes; it must not go to snmp_usm_free_userEntry,
       which would free memory the key does not own. */
    snmp_usm_userEntry key;
    memset(&key, 0, sizeof key);
    key.engineID.length = c->engineID_len;
    key.engineID.bytes = (uint8_t *)(uintptr_t)c->engineID;
    key.userName.length = c->userName_len;
    key.userName.bytes = (uint8_t *)(uintptr_t)c->userName;
    return snmp_usm_delete_userEntry(&key);
}

/* A non-zero flag skips rows with an empty engine ID, which the SNMP table does not serve; 0
   returns the head whatever it is. */
snmp_usm_userEntry *snmp_first_usm_userEntry(uint32_t flag) {
    for (user_node *n = userTable_p; n; n = n->next)
        if (flag == 0 || n->entry->engineID.length > 0) return n->entry;
    return NULL;
}

/* Finds the row by address, not by key, so a freed row or a copy gives null, the same answer as
   the end of the list. Unlike the first-row call, it does not filter on the engine ID. */
snmp_usm_userEntry *snmp_next_usm_userEntry(const snmp_usm_userEntry *e) {
    for (user_node *n = userTable_p; n; n = n->next)
        if (n->entry == e) return n->next ? n->next->entry : NULL;
    return NULL;
}

static void usm_forget_pending(const snmp_usm_userEntry *e);
static int call_remote_user_set(snmp_usm_userEntry *e, int32_t operation, const snmp_usm_userEntry *values);

static void usm_remove_node(user_node *prev, user_node *n) {
    /* Has to come before the free: the pending array may still point at this row, and its undo
       copy would otherwise be left behind. */
    usm_forget_pending(n->entry);
    if (prev)
        prev->next = n->next;
    else
        userTable_p = n->next;
    snmp_usm_free_userEntry(n->entry);
    free(n);
}

/* Mode 1 drops rows still at status 0, which a Set created but never gave a status. Any other mode
   is an aging pass over rows at status 0, 2 (notInService) or 3 (notReady): the first pass marks
   such a row, and the next one removes it if its status is still one of these. */
void snmp_usm_cleanup_userTable(uint32_t mode) {
    user_node *prev = NULL, *n = userTable_p;
    while (n) {
        /* Saved first, since the node may be freed before the loop moves on. */
        user_node *next = n->next;
        snmp_usm_userEntry *e = n->entry;
        int remove = 0;
        if (mode == 1) {
            if (e->row_status == 0) {
                e->row_status = 6;
                remove = 1;
            }
        } else if (e->row_status != 0 && e->row_status != 2 && e->row_status != 3) {
            /* A row that has reached another status loses its mark, so if it falls back later it
               again gets a full pass before removal. */
            e->key_flags &= (uint8_t)~SNMP_USM_AGING_MARK;
        } else if (!(e->key_flags & SNMP_USM_AGING_MARK)) {
            e->key_flags |= SNMP_USM_AGING_MARK;
        } else {
            /* Set before the hook is called, because the config handed to the hook is filled from
               the row and has to show destroy. */
            e->row_status = 6;
            remove = 1;
            /* The hook's success removes the user; else the pass does. */
            if (call_remote_user_set(e, 174, NULL) == 0) {
                /* prev stays where it is: the node is gone, and prev is now followed by next. */
                n = next;
                continue;
            }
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

/* Prints the engine ID and the user name; keys and passwords in the config are left out of the
   output. */
void snmp_print_usm_user_data(const snmp_usm_user_config *c) {
    if (!c) return;
    snmp_adminString id = {c->engineID_len, (uint8_t *)(uintptr_t)c->engineID};
    snmp_adminString name = {c->userName_len, (uint8_t *)(uintptr_t)c->userName};
    printf("%s: %s\n", "engineID", snmp_adminString_to_str(&id));
    printf("%s: %s\n", "userName", snmp_adminString_to_str(&name));
}

/* ---- The usmUser MIB module: usmUserSpinLock and usmUserTable under 1.3.6.1.6.3.15.1.2. ---- */

#define USM_SUBTREE_LEN 9u
/* Nine subtree numbers, then table, entry and column, put the first index number at position 12.
   For 1.3.6.1.6.3.15.1.2.2.1.13.2.128.1.3.98.111.98 the column is 13 at position 11, and the index
   starts with the engine ID length 2 at position 12. */
#define USM_INDEX_POS 12u
#define USM_FIRST_COLUMN 3u
#define USM_LAST_COLUMN 13u
/* Two length numbers plus at most 32 engine ID and 32 name bytes: 1 + 32 + 1 + 32 = 66. */
#define USM_INDEX_MAX 66u
static const uint32_t usm_subtree[USM_SUBTREE_LEN] = {1, 3, 6, 1, 6, 3, 15, 1, 2};

/* Set flags of a row. */
enum { USM_SET_NEW = 0x01, USM_SET_KEYSOURCE = 0x02, USM_SET_ESET = 0x04, USM_SET_COMMIT = 0x08, USM_SET_UNDO = 0x10 };
/* Progress marks of one request. Several varbinds can name the same row, and these bits let the
   second step, commit and undo each act once per row; the test step clears them. */
#define USM_SET_REQUEST_BITS (USM_SET_ESET | USM_SET_COMMIT | USM_SET_UNDO)

/* The last Set step that ran: 0 none, 1 test, 3 commit, 4 undo. do_reset_pending uses it with the
   new request to decide whether the leftovers of the previous one go. */
static int state;
/* Rows touched by the current Set. These pointers belong to the table, while undo[i] is an owned
   copy of pending[i] taken before its first change. A request can touch at most two different
   rows. */
static snmp_usm_userEntry *pending[2];
static snmp_usm_userEntry *undo[2];
static uint32_t pending_count;
static const uint32_t pending_max = 2;
static int32_t spinlock;
/* -1 means none, which works because the lock values computed here are never negative.
   spinlock_pending is the value to commit, and spinlock_undo the one the commit replaced. */
static int32_t spinlock_pending = -1, spinlock_undo = -1;
/* Scratch index values of the last decoded instance. */
static uint8_t engineID[32], userName[32];
/* Updated only after a whole index has been decoded, so after a failed decode they do not describe
   the scratch bytes. */
static uint32_t engineID_len, userName_len;


/* Frees the undo copies but not the pending rows, which still live in the table. */
static void snmp_reset_pending(void) {
    for (uint32_t i = 0; i < pending_count; i++) {
        snmp_usm_free_userEntry(undo[i]);
        undo[i] = NULL;
        pending[i] = NULL;
    }
    pending_count = 0;
    state = 0;
    spinlock_pending = -1;
    spinlock_undo = -1;
}

static int pending_slot(const snmp_usm_userEntry *e) {
    for (uint32_t i = 0; i < pending_count; i++)
        if (pending[i] == e) return (int)i;
    return -1;
}

/* Takes a row out of the pending list before it is freed. */
static void usm_forget_pending(const snmp_usm_userEntry *e) {
    int i = pending_slot(e);
    if (i < 0) return;
    snmp_usm_free_userEntry(undo[i]);
    /* Closes the gap so that slots 0 to pending_count - 1 stay in use and the two arrays stay
       paired. Removing slot 0 of two moves slot 1 down and clears slot 1. */
    for (uint32_t j = (uint32_t)i; j + 1 < pending_count; j++) {
        pending[j] = pending[j + 1];
        undo[j] = undo[j + 1];
    }
    pending_count--;
    pending[pending_count] = NULL;
    undo[pending_count] = NULL;
}

/* A deep copy of a row: its own engine ID and user name bytes. */
static snmp_usm_userEntry *copy_userInstance(const snmp_usm_userEntry *e) {
    snmp_usm_userEntry *c = (snmp_usm_userEntry *)malloc(sizeof *c);
    if (!c) return NULL;
    *c = *e;
    /* The struct copy also copied the original's pointers. Without clearing them, the failure path
       below would free bytes that the table row still uses. */
    c->engineID.bytes = NULL;
    c->userName.bytes = NULL;
    if ((e->engineID.length && snmp_copy_adminString(&c->engineID, &e->engineID)) ||
        (e->userName.length && snmp_copy_adminString(&c->userName, &e->userName))) {
        snmp_usm_free_userEntry(c);
        return NULL;
    }
    return c;
}

/* Puts back the values of an undo copy; the index and this request's progress bits stay. */
static void usm_restore(snmp_usm_userEntry *e, const snmp_usm_userEntry *u) {
    /* The row keeps its own string buffers. Taking over those of the undo copy would leak the
       row's buffers and have the copy's freed twice. */
    snmp_adminString id = e->engineID, name = e->userName;
    uint8_t progress = e->set_flags & USM_SET_REQUEST_BITS;
    *e = *u;
    e->engineID = id;
    e->userName = name;
    /* Keeping the progress bits matters because the undo bit was set just before: a second varbind
       of the same row must still find it and return early. */
    e->set_flags = (uint8_t)((u->set_flags & ~USM_SET_REQUEST_BITS) | progress);
}

/* Writes each string as its length followed by one number per byte. Engine ID 128,1 with user
   "bob" becomes 2,128,1,3,98,111,98 and returns 7. The buffer needs room for USM_INDEX_MAX
   numbers. */
static uint32_t usm_encode_index(const snmp_usm_userEntry *e, uint32_t *out) {
    uint32_t n = 0;
    out[n++] = e->engineID.length;
    for (uint32_t i = 0; i < e->engineID.length; i++) out[n++] = e->engineID.bytes[i];
    out[n++] = e->userName.length;
    for (uint32_t i = 0; i < e->userName.length; i++) out[n++] = e->userName.bytes[i];
    return n;
}

/* OID order of two subidentifier runs, a prefix first. */
static int usm_compare_subids(const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn) {
    uint32_t m = an < bn ? an : bn;
    for (uint32_t i = 0; i < m; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

/* Decodes a complete index (engine ID and user name of 1 to 32 bytes each, nothing after)
 * into the scratch values: 0, or -1. */
static int usm_decode_index(const uint32_t *t, uint32_t n) {
    /* The length is limited to 32 before it is used in sums or as a loop bound, and n must leave
       room for the name length and at least one name byte. */
    if (n < 1 || t[0] < 1 || t[0] > 32 || n < t[0] + 2u) return -1;
    uint32_t idl = t[0];
    for (uint32_t i = 0; i < idl; i++) {
        if (t[1 + i] > 255) return -1;
        engineID[i] = (uint8_t)t[1 + i];
    }
    uint32_t nl = t[1 + idl];
    /* The total must match exactly. For 2,128,1,3,98,111,98 the name length is t[3] = 3 and 2 + 2
       + 3 = 7 = n; one number more or less is refused. */
    if (nl < 1 || nl > 32 || n != idl + 2u + nl) return -1;
    for (uint32_t i = 0; i < nl; i++) {
        if (t[2 + idl + i] > 255) return -1;
        userName[i] = (uint8_t)t[2 + idl + i];
    }
    engineID_len = idl;
    userName_len = nl;
    return 0;
}

/* The served row (non-empty engine ID) of an instance: exact, or the first after the index part. */
static snmp_usm_userEntry *find_userInstance(const snmp_container *oid, int exact) {
    const uint32_t *t = SNMP_SUBIDS(oid) + USM_INDEX_POS;
    uint32_t n = oid->size_in_use > USM_INDEX_POS ? oid->size_in_use - USM_INDEX_POS : 0;
    if (exact) {
        /* Rows with an empty engine ID cannot be reached here, since the decoder refuses a length
           of 0. */
        if (usm_decode_index(t, n)) return NULL;
        user_node *found = NULL;
        if (find_userEntry(engineID_len, engineID, userName_len, userName, NULL, &found) != 0) return NULL;
        return found->entry;
    }
    uint32_t enc[USM_INDEX_MAX];
    for (user_node *u = userTable_p; u; u = u->next) {
        if (u->entry->engineID.length == 0) continue;
        uint32_t k = usm_encode_index(u->entry, enc);
        /* Works with a partial or malformed index too, as the numbers are compared without
           decoding. A prefix sorts first, so an index cut short finds the first row below it, and
           no index at all gives the first served row. */
        if (n == 0 || usm_compare_subids(enc, k, t, n) > 0) return u->entry;
    }
    return NULL;
}

/* A row may become active or notInService only when it has a key source and both keys have been
   given. For a row made by a Set this means a clone and then one change of each key. */
static int usm_complete(const snmp_usm_userEntry *e) {
    return (e->set_flags & USM_SET_KEYSOURCE) && (e->key_flags & SNMP_USM_KEY_AUTH_GIVEN) &&
           (e->key_flags & SNMP_USM_KEY_PRIV_GIVEN);
}

/* A number not in the table falls back to the "none" OID, so the result is never null and callers
   can take its length directly. */
static const char *usm_protocol_text(int32_t number, int auth) {
    size_t n = auth ? 3 : 2;
    for (size_t i = 0; i < n; i++) {
        if (auth && auth_protocols[i].number == number) return auth_protocols[i].oid;
        if (!auth && priv_protocols[i].number == number) return priv_protocols[i].oid;
    }
    return auth ? auth_protocols[0].oid : priv_protocols[0].oid;
}

/* Returns the table's own string, not the caller's, so the result stays valid after the caller's
   text is gone. An unknown text gives null rather than a default. */
const char *snmp_usm_protocol_oid(const char *text, int auth) {
    if (!text) return NULL;
    size_t n = auth ? 3 : 2;
    for (size_t i = 0; i < n; i++) {
        const char *oid = auth ? auth_protocols[i].oid : priv_protocols[i].oid;
        if (strcmp(oid, text) == 0) return oid;
    }
    return NULL;
}

/* The config borrows the row's engine ID and name bytes, so it is valid only as long as the row.
   Passwords stay empty and the keys are passed as stored, with their localized marks. */
static void usm_fill_config(const snmp_usm_userEntry *e, snmp_usm_user_config *c) {
    memset(c, 0, sizeof *c);
    c->engineID_len = e->engineID.length;
    c->engineID = e->engineID.bytes;
    c->userName_len = e->userName.length;
    c->userName = e->userName.bytes;
    c->auth_key_localized = (e->key_flags & SNMP_USM_KEY_AUTH_LOCALIZED) != 0;
    c->priv_key_localized = (e->key_flags & SNMP_USM_KEY_PRIV_LOCALIZED) != 0;
    memcpy(c->auth_key, e->auth_key, 20);
    memcpy(c->priv_key, e->priv_key, 20);
    c->auth_protocol = usm_protocol_text(e->auth_protocol, 1);
    c->priv_protocol = usm_protocol_text(e->priv_protocol, 0);
    c->storage_type = e->storage_type;
    c->row_status = e->row_status;
}

/* Reports a row to the dynamic configuration; a committed destroy removes the row. */
static int call_remote_user_set(snmp_usm_userEntry *e, int32_t operation, const snmp_usm_userEntry *values) {
    /* An undo passes the old values here, so the hook sees what to go back to while e remains the
       live row. */
    snmp_usm_user_config c;
    usm_fill_config(values ? values : e, &c);
    int rc = (int)do_check_remote_set_rc(operation, remote_snmp_usm_user_set(operation, &c));
    /* After a successful commit of status 6 the row has been freed, and callers must not touch e
       again. The pending entry goes first, while e can still be compared and its undo copy found. */
    if (rc == 0 && operation == SNMP_OP_COMMIT && c.row_status == 6) {
        usm_forget_pending(e);
        snmp_usm_delete_user_entry(&c);
    }
    return rc;
}

static void usm_delete_row(snmp_usm_userEntry *e) {
    usm_forget_pending(e);
    snmp_usm_delete_userEntry(e);
}

/* A row for a Set naming a missing user: status 0, new, without key source or keys. */
static snmp_usm_userEntry *create_userInstance(const snmp_container *oid, uint32_t *status) {
    const uint32_t *t = SNMP_SUBIDS(oid) + USM_INDEX_POS;
    uint32_t n = oid->size_in_use > USM_INDEX_POS ? oid->size_in_use - USM_INDEX_POS : 0;
    if (usm_decode_index(t, n)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    snmp_usm_user_config c;
    memset(&c, 0, sizeof c);
    /* Points at the scratch buffers that the decoder has just filled; the row gets its own copies
       when it is created. */
    c.engineID_len = engineID_len;
    c.engineID = engineID;
    c.userName_len = userName_len;
    c.userName = userName;
    c.storage_type = 3;
    /* The create call refuses status 0, so the row enters the table as 3 and is set to 0 below. */
    c.row_status = 3;
    user_node *found = NULL;
    if (snmp_usm_add_user_entry(&c) != 0 ||
        find_userEntry(engineID_len, engineID, userName_len, userName, NULL, &found) != 0) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    snmp_usm_userEntry *e = found->entry;
    e->auth_protocol = SNMP_AUTH_NONE;
    e->priv_protocol = SNMP_PRIV_NONE;
    memset(e->auth_key, 0, sizeof e->auth_key);
    memset(e->priv_key, 0, sizeof e->priv_key);
    e->user_public_len = 0;
    /* Status 0 marks a row that exists only for this Set. Undo deletes such a row, and a mode 1
       cleanup removes it if nothing gives it a status. */
    e->row_status = 0;
    e->requested_status = 0;
    /* A plain assignment, not an OR: it also drops the key source bit set at creation, so the user
       has to be cloned before it can be active. */
    e->set_flags = USM_SET_NEW;
    e->key_flags &= (uint8_t)~(SNMP_USM_KEY_AUTH_GIVEN | SNMP_USM_KEY_PRIV_GIVEN);
    return e;
}

static int usm_put_value(snmp_varBind *vb, const void *bytes, uint32_t length, uint8_t type, uint8_t tc) {
    snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, bytes, length, type, tc)
                                  : snmp_create_value_container(bytes, length, type, tc);
    if (!c) return -1;
    vb->value = c;
    return 0;
}

static int usm_put_name(snmp_varBind *vb, const uint32_t *tail, uint32_t tail_len) {
    /* Holds 9 + 3 + 66 = 78 numbers, the longest instance name of the table. */
    uint32_t oid[USM_SUBTREE_LEN + 3 + USM_INDEX_MAX];
    memcpy(oid, usm_subtree, sizeof usm_subtree);
    memcpy(oid + USM_SUBTREE_LEN, tail, 4u * tail_len);
    snmp_container *c = vb->name ? snmp_fill_container_with_oid_by_int(vb->name, oid, USM_SUBTREE_LEN + tail_len)
                                 : snmp_create_oid_container_by_int(oid, USM_SUBTREE_LEN + tail_len);
    if (!c) return -1;
    vb->name = c;
    return 0;
}

static int snmp_get_spinlock(snmp_binder *b, snmp_varBind *vb) {
    static const uint32_t tail[] = {1, 0};
    /* The name is written as well as the value, because a GetNext arrives with an earlier name and
       must be answered with that of the lock. */
    if (usm_put_value(vb, &spinlock, 4, SNMP_SMI_INTEGER, SNMP_TC_TestAndIncr) || usm_put_name(vb, tail, 2))
        return doGenErr(b);
    return 0;
}

static int snmp_get_var(snmp_binder *b, snmp_varBind *vb, uint32_t column, const snmp_usm_userEntry *e) {
    static const uint8_t none = 0;
    int rc;
    switch (column) {
    case 3: rc = usm_put_value(vb, e->userName.bytes, e->userName.length, SNMP_SMI_OCTET_STRING, SNMP_TC_SnmpAdminString); break;
    /* The clone source is not remembered, so this column reads as the null OID 0.0. */
    case 4: rc = usm_put_value(vb, "0.0", 3, SNMP_SMI_OBJECT_IDENTIFIER, SNMP_TC_NONE); break;
    case 5:
    case 8: {
        const char *t = usm_protocol_text(column == 5 ? e->auth_protocol : e->priv_protocol, column == 5);
        rc = usm_put_value(vb, t, (uint32_t)strlen(t), SNMP_SMI_OBJECT_IDENTIFIER, SNMP_TC_AutonomousType);
        break;
    }
    case 6:
    case 7:
    case 9:
    /* The four key change columns read as empty strings, so no key material leaves through a Get
       or a walk. */
    case 10: rc = usm_put_value(vb, &none, 0, SNMP_SMI_OCTET_STRING, SNMP_TC_KeyChange); break;
    case 11: rc = usm_put_value(vb, e->user_public, e->user_public_len, SNMP_SMI_OCTET_STRING, SNMP_TC_NONE); break;
    case 12: rc = usm_put_value(vb, &e->storage_type, 4, SNMP_SMI_INTEGER, SNMP_TC_StorageType); break;
    default: rc = usm_put_value(vb, &e->row_status, 4, SNMP_SMI_INTEGER, SNMP_TC_RowStatus); break;
    }
    uint32_t tail[3 + USM_INDEX_MAX] = {2, 1, column};
    /* The index is rebuilt from the row, not copied from the request, since in a walk the row
       found is not the one named. */
    uint32_t n = usm_encode_index(e, tail + 3);
    if (rc || usm_put_name(vb, tail, 3 + n)) return doGenErr(b);
    return 0;
}

static int usm_column_type(uint32_t column) {
    switch (column) {
    case 4:
    case 5:
    case 8: return SNMP_SMI_OBJECT_IDENTIFIER;
    case 12:
    case 13: return SNMP_SMI_INTEGER;
    default: return SNMP_SMI_OCTET_STRING;
    }
}

static int usm_key_change(snmp_binder *b, snmp_usm_userEntry *e, int priv, const snmp_container *v) {
    /* A key change turns the old key into the new one, so the row must first have got a key from a
       clone or from the configuration. */
    if (!(e->set_flags & USM_SET_KEYSOURCE)) return doInconsistentName(b);
    const uint8_t *kc = SNMP_OCTETS(v);
    uint32_t kcl = v->size_in_use;
    if (!priv) {
        if (e->auth_protocol != SNMP_AUTH_NONE) {
            uint32_t kl = e->auth_protocol == SNMP_AUTH_HMAC_SHA ? 20 : 16;
            /* The change is applied to the key localized for this engine. A key that is not yet
               localized is converted once, and the flag prevents a second conversion. */
            if (!(e->key_flags & SNMP_USM_KEY_AUTH_LOCALIZED)) {
                uint8_t local[20];
                if (snmp_keys_localize_key(e->auth_protocol, e->auth_key, kl, engine_ID, engine_ID_len, local, 20))
                    return doGenErr(b);
                memcpy(e->auth_key, local, kl);
                e->key_flags |= SNMP_USM_KEY_AUTH_LOCALIZED;
            }
            uint8_t out[20];
            int rc = snmp_keys_getkey_from_key_change(e->auth_protocol, e->auth_key, kl, out, kl, kc, kcl);
            if (rc == SNMP_RC_INCORRECT_LENGTH) return doWrongLength(b);
            if (rc) return doGenErr(b);
            memcpy(e->auth_key, out, kl);
        }
        /* Reached also without an authentication protocol: the value is then not looked at, but
           the column counts as given, so usm_complete can be met for such a user. */
        e->key_flags |= SNMP_USM_KEY_AUTH_GIVEN;
        return 0;
    }
    if (e->priv_protocol != SNMP_PRIV_NONE) {
        if (e->auth_protocol != SNMP_AUTH_HMAC_MD5 && e->auth_protocol != SNMP_AUTH_HMAC_SHA) return doGenErr(b);
        /* Localizing works on the full hash length, 20 or 16 bytes, while the key change below
           covers the first 16 bytes whatever the hash. */
        uint32_t kl = e->auth_protocol == SNMP_AUTH_HMAC_SHA ? 20 : 16;
        if (!(e->key_flags & SNMP_USM_KEY_PRIV_LOCALIZED)) {
            uint8_t local[20];
            if (snmp_keys_localize_key(e->auth_protocol, e->priv_key, kl, engine_ID, engine_ID_len, local, 20))
                return doGenErr(b);
            memcpy(e->priv_key, local, kl);
            e->key_flags |= SNMP_USM_KEY_PRIV_LOCALIZED;
        }
        uint8_t out[20];
        int rc = snmp_keys_getkey_from_key_change(e->auth_protocol, e->priv_key, 16, out, 16, kc, kcl);
        if (rc == SNMP_RC_INCORRECT_LENGTH) return doWrongLength(b);
        if (rc) return doGenErr(b);
        memcpy(e->priv_key, out, 16);
    }
    e->key_flags |= SNMP_USM_KEY_PRIV_GIVEN;
    return 0;
}

/* The set step of a usmUserTable column; *removed tells that the row is gone. */
static int snmp_set_var(snmp_binder *b, snmp_varBind *vb, uint32_t column, snmp_usm_userEntry *e, int *removed) {
    state = 1;
    const snmp_container *v = vb->value;
    if (!v || v->smi_type != usm_column_type(column)) return doWrongType(b);
    /* A readOnly row takes no change in any column. */
    if (e->storage_type == 5) return doNotWritable(b);
    /* A new test step starts the row over. Bits left from an earlier request would make its second
       step, commit and undo return without doing anything. */
    e->set_flags &= (uint8_t)~USM_SET_REQUEST_BITS;
    /* The copy is taken before the first change and once per row, so later varbinds of the same
       request do not replace the original values with half-changed ones. */
    if (pending_slot(e) < 0) {
        if (pending_count >= pending_max) return doResourceUnavailable(b);
        snmp_usm_userEntry *u = copy_userInstance(e);
        if (!u) return doResourceUnavailable(b);
        pending[pending_count] = e;
        undo[pending_count++] = u;
    }
    switch (column) {
    case 3: return doNotWritable(b);
    case 4: {
        const uint32_t *t = SNMP_SUBIDS(v) + USM_INDEX_POS;
        uint32_t n = v->size_in_use > USM_INDEX_POS ? v->size_in_use - USM_INDEX_POS : 0;
        user_node *found = NULL;
        /* The value is an OID whose numbers from position 12 on are the index of the user to clone
           from. That user must exist and be active (status 1). */
        if (usm_decode_index(t, n) ||
            find_userEntry(engineID_len, engineID, userName_len, userName, NULL, &found) != 0 ||
            found->entry->row_status != 1)
            return doInconsistentValue(b);
        /* A clone counts once: a row that already has a key source accepts the Set but keeps its
           keys and protocols. */
        if (e->set_flags & USM_SET_KEYSOURCE) return 0;
        const snmp_usm_userEntry *c = found->entry;
        memcpy(e->auth_key, c->auth_key, 20);
        memcpy(e->priv_key, c->priv_key, 20);
        e->auth_protocol = c->auth_protocol;
        e->priv_protocol = c->priv_protocol;
        e->key_flags |= c->key_flags & (SNMP_USM_KEY_AUTH_LOCALIZED | SNMP_USM_KEY_PRIV_LOCALIZED);
        e->set_flags |= USM_SET_KEYSOURCE;
        return 0;
    }
    case 5:
    case 8: {
        char *text = snmp_oid_to_string(v);
        if (!text) return doGenErr(b);
        int32_t number = 0;
        int bad = protocol_number(text, column == 5, &number);
        free(text);
        if (bad) return doWrongValue(b);
        int32_t *current = column == 5 ? &e->auth_protocol : &e->priv_protocol;
        /* A protocol can be kept as cloned or set to number 1; a switch to any other protocol is
           refused, as the stored key was made for the current one. */
        if (number != 1 && number != *current) return doInconsistentValue(b);
        *current = number;
        return 0;
    }
    case 7:
    case 10:
        /* Columns 7 and 10 are for a user's own keys, so the requester's name must equal the
           row's. Columns 6 and 9 make the same change without this check. */
        if (!current_usm_user_p || current_usm_user_p->userName.length != e->userName.length ||
            memcmp(current_usm_user_p->userName.bytes, e->userName.bytes, e->userName.length) != 0)
            return doNoAccess(b);
        return usm_key_change(b, e, column == 10, v);
    case 6:
    case 9: return usm_key_change(b, e, column == 9, v);
    case 11:
        if (v->size_in_use > 32) return doWrongLength(b);
        memcpy(e->user_public, SNMP_OCTETS(v), v->size_in_use);
        e->user_public_len = (uint8_t)v->size_in_use;
        return 0;
    case 12:
        if (snmp_check_set_storageType(e->storage_type, SNMP_INT(v), b)) return -1;
        e->storage_type = SNMP_INT(v);
        return 0;
    default: {
        int32_t rs = SNMP_INT(v);
        e->requested_status = rs;
        /* 3 (notReady) is a state the agent reports, not one a manager can set; the valid requests
           are 1, 2, 4, 5 and 6. */
        if (rs <= 0 || rs == 3 || rs > 6) return doWrongValue(b);
        if (snmp_check_set_rowStatus(e->row_status, rs, e->storage_type, b)) {
            if (e->row_status == 0) {
                /* A row created by this very varbind is deleted when its status is refused.
                   *removed then tells usm_instance not to run undo on freed memory. */
                usm_delete_row(e);
                *removed = 1;
            }
            return -1;
        }
        return 0;
    }
    }
}

static int snmp_eset_var(snmp_binder *b, snmp_usm_userEntry *e) {
    if (e->set_flags & USM_SET_ESET) return 0;
    e->set_flags |= USM_SET_ESET;
    /* A row that existed before must have an undo copy by now, otherwise its old values could not
       be restored. */
    if (!(e->set_flags & USM_SET_NEW) && pending_slot(e) < 0) return doGenErr(b);
    int32_t requested = e->requested_status;
    /* A new row for which no status was sent is treated as createAndWait (5). */
    if ((e->set_flags & USM_SET_NEW) && requested == 0) requested = 5;
    switch (requested) {
    case 1:
    case 4:
        /* Activating, or createAndGo, needs a complete row; createAndWait below takes an
           incomplete one and records it as 3 (notReady). */
        if (!usm_complete(e)) return doInconsistentValue(b);
        e->row_status = 1;
        break;
    case 2:
        if (usm_complete(e)) {
            /* Statuses 2, 3 and 5 end without a hook call. The hook hears of rows that are active
               or being destroyed, and of changes made without a new status. */
            e->row_status = 2;
            return 0;
        }
        e->row_status = 3;
        return doInconsistentValue(b);
    case 5: e->row_status = usm_complete(e) ? 2 : 3; return 0;
    case 6: e->row_status = 6; break;
    default: break;
    }
    int rc = call_remote_user_set(e, SNMP_OP_SET_SECOND, NULL);
    if (rc) {
        b->error_status = (uint32_t)rc;
        return -1;
    }
    return 0;
}

static int snmp_commit_var(snmp_binder *b, snmp_usm_userEntry *e) {
    state = 3;
    if (e->set_flags & USM_SET_COMMIT) return 0;
    e->set_flags |= USM_SET_COMMIT;
    if (e->row_status != 1 && e->row_status != 6) return 0;
    /* Remembered before the call, because a successful destroy frees the row and its status can no
       longer be read. */
    int destroy = e->row_status == 6;
    int rc = call_remote_user_set(e, SNMP_OP_COMMIT, NULL);
    /* Once committed the row is no longer new, so a later Set needs an undo copy for it. After a
       successful destroy this write would hit freed memory, so it is skipped. */
    if (!(destroy && rc == 0)) e->set_flags &= (uint8_t)~USM_SET_NEW;
    if (rc) {
        b->error_status = (uint32_t)rc;
        return -1;
    }
    return 0;
}

static int snmp_undo_var(snmp_binder *b, snmp_usm_userEntry *e) {
    state = 4;
    if (e->set_flags & USM_SET_UNDO) return 0;
    e->set_flags |= USM_SET_UNDO;
    int slot = pending_slot(e);
    /* No undo copy means that the test step failed before changing anything, so nothing has to be
       put back. */
    if (slot < 0) return 0;
    if (e->row_status == 0) {
        usm_delete_row(e);
        return 0;
    }
    /* The hook is told to go back only if the second step ran with a status it reports; it gets
       the old values while the row still holds the new ones. */
    if ((e->row_status == 1 || e->row_status == 6) && (e->set_flags & USM_SET_ESET)) {
        int rc = call_remote_user_set(e, SNMP_OP_UNDO, undo[slot]);
        if (rc) {
            b->error_status = (uint32_t)rc;
            return -1;
        }
    }
    /* For a new row that had already passed its second step, the copy brings back status 0, so the
       next mode 1 cleanup removes it. */
    usm_restore(e, undo[slot]);
    return 0;
}

static int snmp_spinlock_op(snmp_binder *b, snmp_varBind *vb) {
    switch (b->operation) {
    case SNMP_OP_SET_TEST:
        state = 1;
        if (!vb->value || vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
        /* The manager must send the value it last read. If another Set has moved the lock
           meanwhile, the whole request fails here. */
        if (SNMP_INT(vb->value) != spinlock) return doInconsistentValue(b);
        /* With the lock at 41 the commit will store 42; at 2147483646 or above it starts again at
           0. The lock itself does not change until the commit. */
        spinlock_pending = SNMP_INT(vb->value) >= 2147483646 ? 0 : SNMP_INT(vb->value) + 1;
        return 0;
    case SNMP_OP_COMMIT:
        state = 3;
        if (spinlock_pending < 0) return doCommitFailed(b);
        /* Guards against a second varbind for the lock in one request: the first commit fills
           spinlock_undo, and later ones leave both values alone. */
        if (spinlock_undo < 0) {
            spinlock_undo = spinlock;
            spinlock = spinlock_pending;
        }
        return 0;
    case SNMP_OP_UNDO:
        /* Nothing to put back when the lock's own set was refused or nothing was committed. */
        state = 4;
        if (spinlock_pending >= 0 && spinlock_undo >= 0 && spinlock_undo != spinlock) spinlock = spinlock_undo;
        return 0;
    default: return 0;
    }
}

/* The instance path of one varbind. */
static int usm_instance(snmp_binder *b, snmp_varBind *vb) {
    const snmp_container *oid = vb->name;
    const uint32_t *s = SNMP_SUBIDS(oid);
    uint32_t n = oid->size_in_use;
    int get = b->operation == SNMP_OP_GET;
    if (n <= USM_SUBTREE_LEN) return get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoAccess(b);
    uint32_t object = s[USM_SUBTREE_LEN];
    if (object == 1) {
        if (n != USM_SUBTREE_LEN + 2 || s[USM_SUBTREE_LEN + 1] != 0)
            return get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
        if (get) return snmp_get_spinlock(b, vb);
        return snmp_spinlock_op(b, vb);
    }
    /* The length test stands first, so positions 10 and 11 are read only when the name is long
       enough to have them. */
    if (object != 2 || n < USM_SUBTREE_LEN + 3 || s[USM_SUBTREE_LEN + 1] != 1 || s[11] < USM_FIRST_COLUMN ||
        s[11] > USM_LAST_COLUMN)
        return get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
    uint32_t column = s[11];
    if (n == USM_INDEX_POS) return get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
    snmp_usm_userEntry *e = find_userInstance(oid, 1);
    if (!e) {
        if (get) return do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME);
        /* Any Set step, not just the test, creates a row when the named user is missing; an unused
           one stays at status 0 until a mode 1 cleanup. */
        uint32_t status = 0;
        e = create_userInstance(oid, &status);
        if (!e) {
            b->error_status = status;
            return -1;
        }
    }
    switch (b->operation) {
    case SNMP_OP_GET: return snmp_get_var(b, vb, column, e);
    case SNMP_OP_SET_TEST: {
        int removed = 0;
        int rc = snmp_set_var(b, vb, column, e, &removed);
        if (rc && !removed) {
            /* Undo may report a failure of its own in error_status; the manager has to see the
               error of the test step that caused it. */
            uint32_t status = b->error_status;
            snmp_undo_var(b, e);
            b->error_status = status;
        }
        return rc;
    }
    case SNMP_OP_SET_SECOND: return snmp_eset_var(b, e);
    case SNMP_OP_COMMIT: return snmp_commit_var(b, e);
    default: return snmp_undo_var(b, e);
    }
}

/* The GetNext walk of one varbind: 0 answered, 1 past the module's objects, -1 failure. */
static int usm_next(snmp_binder *b, snmp_varBind *vb) {
    const uint32_t *s = SNMP_SUBIDS(vb->name);
    uint32_t n = vb->name->size_in_use;
    uint32_t object = n > USM_SUBTREE_LEN ? s[USM_SUBTREE_LEN] : 0;
    /* A name at or above the module's root is answered with the spin lock, the first object of the
       module. */
    if (object == 0) return snmp_get_spinlock(b, vb) ? -1 : 0;
    if (object == 1 && n == USM_SUBTREE_LEN + 1) return snmp_get_spinlock(b, vb) ? -1 : 0;
    uint32_t column = USM_FIRST_COLUMN;
    snmp_usm_userEntry *e = NULL;
    if (object == 2) {
        uint32_t entry = n > USM_SUBTREE_LEN + 1 ? s[USM_SUBTREE_LEN + 1] : 0;
        if (entry > 1) goto past;
        if (entry == 1 && n > 11 && s[11] >= USM_FIRST_COLUMN) {
            column = s[11];
            if (column > USM_LAST_COLUMN) goto past;
            /* Continues in the same column, with the first row after the index in the name. */
            e = find_userInstance(vb->name, 0);
        } else {
            e = snmp_first_usm_userEntry(1);
        }
    } else if (object == 1) {
        e = snmp_first_usm_userEntry(1);
    } else {
        goto past;
    }
    /* A column without further rows leads to the first row of the next one: after the last user of
       column 3 comes the first user of column 4. With no served rows at all, the walk leaves the
       module. */
    while (!e) {
        if (++column > USM_LAST_COLUMN) goto past;
        e = snmp_first_usm_userEntry(1);
        if (!e) goto past;
    }
    return snmp_get_var(b, vb, column, e) ? -1 : 0;
past:
    do_endOfMibView(vb);
    return 1;
}

int snmp_usm_user_request(snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    /* Has to run before any step, so that copies and lock values left by an earlier request are
       not taken for those of this one. */
    if (do_reset_pending(state, b)) snmp_reset_pending();
    int32_t op = b->operation;
    if (op == SNMP_OP_FINAL) {
        snmp_usm_cleanup_userTable(1);
        return 0;
    }
    if (op != SNMP_OP_GET && op != SNMP_OP_GETNEXT && op != SNMP_OP_SET_TEST && op != SNMP_OP_SET_SECOND &&
        op != SNMP_OP_COMMIT && op != SNMP_OP_UNDO) {
        b->error_index = 1;
        return doGenErr(b);
    }
    int32_t past = 0;
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        /* Indexes count from 1, and this is set before the work, so any failure below already
           points at its varbind. */
        b->error_index = (int32_t)i + 1;
        if (!vb->name) return doGenErr(b);
        if (op == SNMP_OP_GETNEXT) {
            int rc = usm_next(b, vb);
            if (rc < 0) return -1;
            /* A varbind past the end does not stop the batch: the others are still answered, and
               the first such index is returned with -2. */
            if (rc > 0 && !past) past = (int32_t)i + 1;
            continue;
        }
        int rc = usm_instance(b, vb);
        if (rc && op == SNMP_OP_SET_TEST) {
            /* The managed-object handler undoes the varbinds before this batch; the ones of
             * the batch that reached their set step are undone here. */
            uint32_t status = b->error_status;
            int32_t index = b->error_index;
            /* usm_instance chooses its step by the operation in the binder, so it is switched for
               the loop and put back afterwards. */
            b->operation = SNMP_OP_UNDO;
            for (uint32_t j = 0; j < i; j++) usm_instance(b, &b->varBinds[j]);
            b->operation = op;
            /* Undo may leave rows at status 0. If the failed varbind deleted a new row, undoing an
               earlier varbind of the same user creates it again, and this pass removes it. */
            snmp_usm_cleanup_userTable(1);
            b->error_status = status;
            b->error_index = index;
        }
        if (rc) return rc;
    }
    if (past) {
        b->error_index = past;
        return -2;
    }
    b->error_index = 0;
    b->error_status = 0;
    return 0;
}

int snmp_usm_init_usmUser(void) {
    /* Starting from the clock makes it unlikely that a value read before a restart still matches.
       The mask keeps it from being negative, and the largest value is replaced by 0. */
    spinlock = (int32_t)(time(NULL) & 0x7FFFFFFF);
    if (spinlock == 2147483647) spinlock = 0;
    spinlock_pending = -1;
    spinlock_undo = -1;
    snmp_container *oid = snmp_create_oid_container_by_int(usm_subtree, USM_SUBTREE_LEN);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    int rc = snmp_register_subtree_with_moh(0, oid, snmp_usm_user_request, 0, SNMP_MOH_SECOND_SET | SNMP_MOH_FINAL);
    snmp_free_container(oid);
    return rc;
}

int snmp_usm_init(void) {
    int stats = snmp_usm_init_usmStats();
    int user = snmp_usm_init_usmUser();
    /* Both parts are started even if one fails; when both fail, the user table's code is the one
       returned. */
    return user ? user : stats;
}

int32_t snmp_usm_get_spinlock(void) { return spinlock; }
/* Replaces the lock directly. An increment already tested is not recomputed, so its commit would
   overwrite this value. */
void snmp_usm_set_spinlock(int32_t value) { spinlock = value; }
