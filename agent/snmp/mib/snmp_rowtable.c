/* The table modules' shared request handling. */
#include "snmp_rowtable.h"

#include <stdlib.h>
#include <string.h>

/* Answers Get, GetNext and the stages of a Set for a MIB module that describes its objects as
   scalars and tables. snmp_rows_request walks a batch of varbinds: GetNext goes to row_next, the
   other operations to row_instance, which finds the object and row and passes them to the matching
   step. The set step copies a row into its table's pending list before changing its columns; undo
   works from that copy, and per-row flags keep the later steps from running twice for one row. A
   table holds two pending rows at most, and a third is refused with resourceUnavailable. */
static const uint32_t row_pending_max = 2;

/* A row keeps its status in 8 or 32 bits, and status8 wins when it is set. The header holds
   pointers into the row, so a write through a local copy of the header still changes the row. */
static int32_t row_status(const snmp_row_hdr *h) { return h->status8 ? *h->status8 : *h->status32; }
static void row_set_status(const snmp_row_hdr *h, int32_t v) {
    if (h->status8) *h->status8 = (uint8_t)v;
    else *h->status32 = v;
}

/* Reuses the varbind's container when there is one and creates it otherwise. On failure the
   varbind's value pointer is left as it was. */
int snmp_rows_put_value(snmp_varBind *vb, const void *bytes, uint32_t length, uint8_t type, uint8_t tc) {
    static const uint8_t none = 0;
    /* A null pointer stands for an empty value, so it must come with length 0; the container call
       then still gets a readable address. */
    if (!bytes) bytes = &none;
    snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, bytes, length, type, tc)
                                  : snmp_create_value_container(bytes, length, type, tc);
    if (!c) return -1;
    vb->value = c;
    return 0;
}

int snmp_rows_put_int(snmp_varBind *vb, int32_t v, uint8_t tc) { return snmp_rows_put_value(vb, &v, 4, SNMP_SMI_INTEGER, tc); }

int snmp_rows_put_name(snmp_varBind *vb, const snmp_row_module *m, const uint32_t *tail, uint32_t n) {
    /* The buffer sets the limits: a module subtree of at most 16 sub-identifiers, and a tail of at
       most 4 plus the longest index. */
    uint32_t oid[16 + 4 + SNMP_ROW_INDEX_MAX];
    memcpy(oid, m->subtree, 4u * m->subtree_len);
    memcpy(oid + m->subtree_len, tail, 4u * n);
    snmp_container *c = vb->name ? snmp_fill_container_with_oid_by_int(vb->name, oid, m->subtree_len + n)
                                 : snmp_create_oid_container_by_int(oid, m->subtree_len + n);
    if (!c) return -1;
    vb->name = c;
    return 0;
}

/* Encodes a length-prefixed index string and returns the sub-identifiers written: "abc" becomes 3,
   97, 98, 99 and returns 4. The caller provides room for length + 1 entries. */
uint32_t snmp_rows_put_string(uint32_t *out, const snmp_adminString *s) {
    out[0] = s->length;
    for (uint32_t i = 0; i < s->length; i++) out[1 + i] = s->bytes[i];
    return 1 + s->length;
}

/* Reads one index string at *at and moves *at past it. With t = {2, 97, 98} and *at = 0 it yields
   "ab" and leaves *at at 3. An implied string has no length prefix and takes all that remains, so
   it must be the last index part. On failure *at and *len stay unchanged, though buf may be partly
   written. */
int snmp_rows_take_string(const uint32_t *t, uint32_t n, uint32_t *at, uint32_t min, uint32_t max, int implied,
                          uint8_t *buf, uint32_t *len) {
    uint32_t l, start;
    if (implied) {
        l = n - *at;
        start = *at;
    } else {
        if (*at >= n) return -1;
        l = t[*at];
        start = *at + 1;
        /* start is at most n here, so the subtraction cannot wrap, and a huge length prefix is
           refused before it reaches the loop. */
        if (n - start < l) return -1;
    }
    if (l < min || l > max) return -1;
    for (uint32_t i = 0; i < l; i++) {
        /* A sub-identifier has 32 bits but an octet only 8; without this check 353 would be cut
           down to 97 and name another row. */
        if (t[start + i] > 255) return -1;
        buf[i] = (uint8_t)t[start + i];
    }
    *len = l;
    *at = start + l;
    return 0;
}

uint32_t snmp_rows_set_string(snmp_adminString *s, const snmp_container *v, uint32_t max) {
    if (v->size_in_use > max) return SNMP_ERR_WRONGLENGTH;
    snmp_adminString n = {0, NULL};
    /* The new copy is made before the old bytes are freed, so a failed allocation leaves the row's
       string intact. An empty value skips the copy and stores length 0 with a null pointer. */
    if (v->size_in_use && snmp_fill_adminString_u(&n, SNMP_OCTETS(v), v->size_in_use)) return SNMP_ERR_RESOURCEUNAVAILABLE;
    free(s->bytes);
    *s = n;
    return 0;
}

/* Searches the pending lists only: a row that is not pending gives NULL even when it is in a
   table. */
static snmp_row_table *row_table_of(snmp_row_module *m, void *row) {
    for (uint32_t k = 0; k < m->object_count; k++) {
        snmp_row_table *t = m->objects[k].table;
        if (!t) continue;
        for (uint32_t i = 0; i < t->pending_count; i++)
            if (t->pending[i] == row) return t;
    }
    return NULL;
}

static int row_pending_slot(const snmp_row_table *t, const void *row) {
    for (uint32_t i = 0; i < t->pending_count; i++)
        if (t->pending[i] == row) return (int)i;
    return -1;
}

/* Frees the row's undo copy and closes the gap. pending and undo are parallel arrays, so both
   shift together to keep each row beside its own copy. */
void snmp_rows_forget_pending(snmp_row_module *m, void *row) {
    snmp_row_table *t = row_table_of(m, row);
    if (!t) return;
    int i = row_pending_slot(t, row);
    t->free_copy(t->undo[i]);
    for (uint32_t j = (uint32_t)i; j + 1 < t->pending_count; j++) {
        t->pending[j] = t->pending[j + 1];
        t->undo[j] = t->undo[j + 1];
    }
    t->pending_count--;
}

void snmp_rows_remove(snmp_row_module *m, void *row) {
    /* The table must be looked up first, because the lookup goes through the pending entry that
       the next call deletes. A row that is not pending is not removed. */
    snmp_row_table *t = row_table_of(m, row);
    snmp_rows_forget_pending(m, row);
    if (t) t->remove(row);
}

static void row_remove(snmp_row_module *m, snmp_row_table *t, void *row) {
    /* The pending entry goes before the row is freed; otherwise a later undo or reset would work
       with a dangling pointer. */
    snmp_rows_forget_pending(m, row);
    t->remove(row);
}

static void row_reset_pending(snmp_row_module *m) {
    for (uint32_t k = 0; k < m->object_count; k++) {
        snmp_row_table *t = m->objects[k].table;
        if (!t) continue;
        for (uint32_t i = 0; i < t->pending_count; i++) {
            t->free_copy(t->undo[i]);
            t->undo[i] = t->pending[i] = NULL;
        }
        t->pending_count = 0;
    }
    m->state = 0;
    if (m->reset) m->reset();
}

/* Mode 1 drops rows whose status is still 0, that is, rows created by a Set that never gave them a
   status. Other modes age rows: one with status 0, 2 (notInService) or 3 (notReady) is marked on
   the first pass and destroyed on the next if the mark is still there. A Set on the row clears the
   mark and so restarts the wait. */
void snmp_rows_cleanup(snmp_row_module *m, snmp_row_table *t, uint32_t mode) {
    if (t->read_only) return;
    void *row = t->first();
    while (row) {
        /* Fetched before the row can be removed, since next could not be asked of a freed row. */
        void *next = t->next(row);
        snmp_row_hdr h = t->hdr(row);
        int32_t st = row_status(&h);
        if (mode == 1) {
            if (st == 0) {
                row_set_status(&h, 6);
                row_remove(m, t, row);
            }
        } else if (st != 0 && st != 2 && st != 3) {
            *h.aging &= (uint8_t)~t->aging_mask;
        } else if (!(*h.aging & t->aging_mask)) {
            *h.aging |= t->aging_mask;
        } else {
            row_set_status(&h, 6);
            /* The hook's success removes the row; else the pass does. */
            if (t->hook(row, SNMP_OP_COMMIT, NULL) != 0) row_remove(m, t, row);
        }
        row = next;
    }
}

/* Lexicographic OID order: the first difference decides, and otherwise the shorter one comes
   first, so {3, 97} sorts before {3, 97, 1}. */
static int row_compare(const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn) {
    uint32_t k = an < bn ? an : bn;
    for (uint32_t i = 0; i < k; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

static int row_starts_with(const uint32_t *t, uint32_t n, const uint32_t *p, uint32_t pn) {
    return n >= pn && memcmp(t, p, 4u * pn) == 0;
}

/* The row whose encoded index equals (exact) or follows the index part. */
static void *row_find_instance(snmp_row_table *t, const uint32_t *idx, uint32_t n, int exact) {
    uint32_t enc[SNMP_ROW_INDEX_MAX];
    /* first and next must deliver rows in ascending order of their encoded index. The exact search
       stops at the first larger index, and the GetNext search takes that row as the successor. An
       empty index part selects the first row for GetNext. */
    for (void *row = t->first(); row; row = t->next(row)) {
        uint32_t k = t->encode(row, enc);
        int c = row_compare(enc, k, idx, n);
        if (exact ? c == 0 : (n == 0 || c > 0)) return row;
        if (exact && c > 0) return NULL;
    }
    return NULL;
}

static int row_get_var(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb, snmp_row_table *t, uint32_t col,
                       const void *row) {
    /* Holds prefix, column and index, which limits a table prefix to three sub-identifiers. */
    uint32_t tail[4 + SNMP_ROW_INDEX_MAX];
    memcpy(tail, t->prefix, 4u * t->prefix_len);
    tail[t->prefix_len] = col;
    uint32_t n = t->prefix_len + 1 + t->encode(row, tail + t->prefix_len + 1);
    if (t->get(vb, col, row) || snmp_rows_put_name(vb, m, tail, n)) return doGenErr(b);
    return 0;
}

static int row_get_scalar(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb, const snmp_row_scalar *s) {
    uint32_t tail[4];
    memcpy(tail, s->prefix, 4u * s->prefix_len);
    /* A scalar's instance is the object's OID followed by 0. */
    tail[s->prefix_len] = 0;
    /* The getter is expected to have set the error in the binder itself, as only a failed name is
       reported here. */
    if (s->get(b, vb)) return -1;
    if (snmp_rows_put_name(vb, m, tail, s->prefix_len + 1)) return doGenErr(b);
    return 0;
}

static int row_set_var(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb, snmp_row_table *t, uint32_t col,
                       void *row, int *removed) {
    m->state = 1;
    const snmp_container *v = vb->value;
    if (!v || v->smi_type != t->col_type(col)) return doWrongType(b);
    snmp_row_hdr h = t->hdr(row);
    /* Storage type 5 is readOnly, which refuses every column of the row, its status included. */
    if (*h.storage == 5) return doNotWritable(b);
    *h.flags &= (uint8_t)~SNMP_ROW_REQUEST_BITS;
    *h.aging &= (uint8_t)~t->aging_mask;
    /* Only the first varbind that touches a row takes a copy, so undo returns to the values from
       before the request however many columns it sets. The copy comes before any column is
       written. */
    if (row_pending_slot(t, row) < 0) {
        if (t->pending_count >= row_pending_max) return doResourceUnavailable(b);
        void *u = t->copy(row);
        if (!u) return doResourceUnavailable(b);
        t->pending[t->pending_count] = row;
        t->undo[t->pending_count++] = u;
    }
    if (col == t->storage_col) {
        if (snmp_check_set_storageType(*h.storage, SNMP_INT(v), b)) return -1;
        *h.storage = SNMP_INT(v);
        return 0;
    }
    if (col == t->status_col) {
        int32_t rs = SNMP_INT(v);
        *h.requested = (uint8_t)rs;
        /* Valid requests are 1, 2, 4, 5 and 6; 3 (notReady) is a state that the agent reports and
           a manager cannot ask for. */
        if (rs <= 0 || rs == 3 || rs > 6) return doWrongValue(b);
        if (snmp_check_set_rowStatus(row_status(&h), rs, *h.storage, b)) {
            /* Status 0 means that this request created the row, so a refused status removes it at
               once. *removed tells the caller that the pointer is gone and must not go to undo. */
            if (row_status(&h) == 0) {
                row_remove(m, t, row);
                *removed = 1;
            }
            return -1;
        }
        return 0;
    }
    uint32_t st = t->set(col, row, v);
    if (st) {
        b->error_status = st;
        return -1;
    }
    return 0;
}

/* Decides the new status once all columns have been set, so the order of the varbinds doesn't
   matter. It runs once per row: three varbinds on one row make one hook call, and the other two
   return at the flag. */
static int row_eset_var(snmp_binder *b, snmp_row_table *t, void *row) {
    snmp_row_hdr h = t->hdr(row);
    if (*h.flags & SNMP_ROW_ESET) return 0;
    *h.flags |= SNMP_ROW_ESET;
    /* An existing row without a pending entry never passed the set step, so there would be nothing
       to undo to. */
    if (!(*h.flags & SNMP_ROW_NEW) && row_pending_slot(t, row) < 0) return doGenErr(b);
    int requested = *h.requested;
    /* A new row whose request named no status is treated as createAndWait: it becomes 2 when
       complete and 3 when not. */
    if ((*h.flags & SNMP_ROW_NEW) && requested == 0) requested = 5;
    int complete = (*h.flags & t->complete_mask) == t->complete_mask;
    switch (requested) {
    case 1:
    case 4:
        if (!complete) return doInconsistentValue(b);
        row_set_status(&h, 1);
        break;
    case 2:
        if (complete) {
            row_set_status(&h, 2);
            return 0;
        }
        /* The status is written even though the request fails; the undo stage puts the copy back. */
        row_set_status(&h, 3);
        return doInconsistentValue(b);
    case 5: row_set_status(&h, complete ? 2 : 3); return 0;
    case 6: row_set_status(&h, 6); break;
    default: break;
    }
    int rc = t->hook(row, SNMP_OP_SET_SECOND, NULL);
    if (rc) {
        b->error_status = (uint32_t)rc;
        return -1;
    }
    return 0;
}

static int row_commit_var(snmp_row_module *m, snmp_binder *b, snmp_row_table *t, void *row) {
    m->state = 3;
    snmp_row_hdr h = t->hdr(row);
    if (*h.flags & SNMP_ROW_COMMIT) return 0;
    *h.flags |= SNMP_ROW_COMMIT;
    int32_t st = row_status(&h);
    /* Only an active row or one being destroyed has an effect to commit; 2 and 3 need no hook
       call. */
    if (st != 1 && st != 6) return 0;
    int rc = t->hook(row, SNMP_OP_COMMIT, NULL);
    /* A successful destroy has freed the row inside the hook, so its flags must not be touched
       afterwards. */
    if (!(st == 6 && rc == 0)) *h.flags &= (uint8_t)~SNMP_ROW_NEW;
    if (rc) {
        b->error_status = (uint32_t)rc;
        return -1;
    }
    return 0;
}

static int row_undo_var(snmp_row_module *m, snmp_binder *b, snmp_row_table *t, void *row) {
    m->state = 4;
    snmp_row_hdr h = t->hdr(row);
    if (*h.flags & SNMP_ROW_UNDO) return 0;
    *h.flags |= SNMP_ROW_UNDO;
    int slot = row_pending_slot(t, row);
    /* No copy means that this request changed nothing in the row, or that the row was recreated
       just by looking it up for the undo. */
    if (slot < 0) return 0;
    int32_t st = row_status(&h);
    if (st == 0) {
        row_remove(m, t, row);
        return 0;
    }
    /* The hook is only needed when the second step ran and may have acted on the new status. It
       gets the saved copy and runs before the restore, while the row still holds the new values. */
    if ((st == 1 || st == 6) && (*h.flags & SNMP_ROW_ESET)) {
        int rc = t->hook(row, SNMP_OP_UNDO, t->undo[slot]);
        if (rc) {
            b->error_status = (uint32_t)rc;
            return -1;
        }
    }
    t->restore(row, t->undo[slot]);
    return 0;
}

/* An advisory lock in the TestAndIncr manner: a Set must carry the current value, and commit moves
   it on, for example from 5 to 6. Negative *pending and *saved mean that nothing was tested or
   committed, so both must be negative when a request starts. */
int snmp_rows_spinlock_op(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb, int32_t *lock, int32_t *pending,
                          int32_t *saved) {
    switch (b->operation) {
    case SNMP_OP_SET_TEST:
        m->state = 1;
        if (!vb->value || vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
        if (SNMP_INT(vb->value) != *lock) return doInconsistentValue(b);
        *pending = SNMP_INT(vb->value) >= 2147483646 || SNMP_INT(vb->value) < 0 ? 0 : SNMP_INT(vb->value) + 1;
        return 0;
    case SNMP_OP_COMMIT:
        m->state = 3;
        if (*pending < 0) return doCommitFailed(b);
        /* Keeps the old value on the first commit only; a second one would overwrite it with the
           new value and leave undo nothing to return to. */
        if (*saved < 0) {
            *saved = *lock;
            *lock = *pending;
        }
        return 0;
    case SNMP_OP_UNDO:
        /* Nothing to put back when the lock's own set was refused or nothing was committed. */
        m->state = 4;
        if (*pending >= 0 && *saved >= 0 && *saved != *lock) *lock = *saved;
        return 0;
    default: return 0;
    }
}

/* The instance path of one varbind. */
static int row_instance(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb) {
    const uint32_t *s = SNMP_SUBIDS(vb->name) + m->subtree_len;
    /* Avoids an unsigned wrap when the name is no longer than the subtree; 0 then means that no
       object was named. */
    uint32_t n = vb->name->size_in_use > m->subtree_len ? vb->name->size_in_use - m->subtree_len : 0;
    int get = b->operation == SNMP_OP_GET;
    if (n == 0) return get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoAccess(b);
    snmp_row_table *t = NULL;
    for (uint32_t k = 0; k < m->object_count; k++) {
        const snmp_row_scalar *sc = m->objects[k].scalar;
        if (sc && row_starts_with(s, n, sc->prefix, sc->prefix_len)) {
            if (n != sc->prefix_len + 1 || s[sc->prefix_len] != 0)
                return get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
            if (get) return sc->get(b, vb);
            return sc->op(b, vb);
        }
        snmp_row_table *tt = m->objects[k].table;
        if (tt && row_starts_with(s, n, tt->prefix, tt->prefix_len)) t = tt;
    }
    if (!t || n <= t->prefix_len || s[t->prefix_len] < t->first_col || s[t->prefix_len] > t->last_col)
        return get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
    if (!get && t->read_only) return doNotWritable(b);
    uint32_t col = s[t->prefix_len];
    const uint32_t *idx = s + t->prefix_len + 1;
    uint32_t in = n - t->prefix_len - 1;
    if (!get && t->owner) {
        /* The owner's rows, pending list and request state take the Set. */
        if (do_reset_pending(t->owner->state, b)) row_reset_pending(t->owner);
        /* The table shows some of its owner's columns under its own numbers: with owner_col 4,
           column 2 here is column 6 of the owner. */
        col += t->owner_col;
        m = t->owner;
        t = t->owner_table;
    }
    if (in == 0) return get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
    /* The Set steps look the row up again for each varbind, so no row pointer is carried from one
       stage to the next. */
    void *row = row_find_instance(t, idx, in, 1);
    if (!row) {
        if (get) return do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME);
        uint32_t status = 0;
        row = t->create(idx, in, &status);
        if (!row) {
            b->error_status = status;
            return -1;
        }
    }
    switch (b->operation) {
    case SNMP_OP_GET: return row_get_var(m, b, vb, t, col, row);
    case SNMP_OP_SET_TEST: {
        int removed = 0;
        int rc = row_set_var(m, b, vb, t, col, row, &removed);
        if (rc && !removed) {
            /* Undo may report an error of its own; the manager must get the one that made the set
               fail. */
            uint32_t status = b->error_status;
            row_undo_var(m, b, t, row);
            b->error_status = status;
        }
        return rc;
    }
    case SNMP_OP_SET_SECOND: return row_eset_var(b, t, row);
    case SNMP_OP_COMMIT: return row_commit_var(m, b, t, row);
    default: return row_undo_var(m, b, t, row);
    }
}

/* The GetNext walk: 0 answered, 1 past the module's objects, -1 failure. */
static int row_next(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb) {
    const uint32_t *s = SNMP_SUBIDS(vb->name) + m->subtree_len;
    uint32_t n = vb->name->size_in_use > m->subtree_len ? vb->name->size_in_use - m->subtree_len : 0;
    /* Takes the first object at or after the requested name, so the module must list its objects
       in ascending OID order. */
    for (uint32_t k = 0; k < m->object_count; k++) {
        const snmp_row_scalar *sc = m->objects[k].scalar;
        if (sc) {
            int inside = row_starts_with(s, n, sc->prefix, sc->prefix_len);
            /* With prefix {1, 1}, the names {1} and {1, 1} are answered with {1, 1, 0}, while {1,
               1, 0} itself moves on to the next object. */
            if ((!inside && row_compare(s, n, sc->prefix, sc->prefix_len) < 0) || (inside && n == sc->prefix_len))
                return row_get_scalar(m, b, vb, sc) ? -1 : 0;
            continue;
        }
        snmp_row_table *t = m->objects[k].table;
        uint32_t col;
        void *row;
        if (row_starts_with(s, n, t->prefix, t->prefix_len)) {
            /* A name that ends at the table prefix counts as column 0, which lies before the first
               column and starts the walk there. */
            col = n > t->prefix_len ? s[t->prefix_len] : 0;
            if (col > t->last_col) continue;
            if (col < t->first_col) {
                col = t->first_col;
                row = t->first();
            } else {
                row = row_find_instance(t, s + t->prefix_len + 1, n - t->prefix_len - 1, 0);
            }
        } else if (row_compare(s, n, t->prefix, t->prefix_len) < 0) {
            col = t->first_col;
            row = t->first();
        } else {
            continue;
        }
        /* After the last row of a column the walk goes on with the first row of the next. An empty
           table runs through its columns without a row and falls to the next object. */
        while (!row && col < t->last_col) {
            col++;
            row = t->first();
        }
        if (row) return row_get_var(m, b, vb, t, col, row) ? -1 : 0;
    }
    do_endOfMibView(vb);
    return 1;
}

static void row_creation_cleanup(snmp_row_module *m) {
    for (uint32_t k = 0; k < m->object_count; k++) {
        snmp_row_table *t = m->objects[k].table;
        if (!t) continue;
        /* Sets on a table with an owner create their rows in the owner's table, so the leftovers
           are there. */
        if (t->owner) snmp_rows_cleanup(t->owner, t->owner_table, 1);
        else snmp_rows_cleanup(m, t, 1);
    }
}

int snmp_rows_request(snmp_row_module *m, snmp_binder *b) {
    if (!m || !b) return SNMP_RC_NOK;
    if (do_reset_pending(m->state, b)) row_reset_pending(m);
    int32_t op = b->operation;
    if (op == SNMP_OP_FINAL) {
        row_creation_cleanup(m);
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
        b->error_index = (int32_t)i + 1;
        if (!vb->name) return doGenErr(b);
        if (op == SNMP_OP_GETNEXT) {
            int rc = row_next(m, b, vb);
            if (rc < 0) return -1;
            /* Reaching the end does not stop the batch: the other varbinds are still answered, and
               the first one past the end is reported through error_index with -2. */
            if (rc > 0 && !past) past = (int32_t)i + 1;
            continue;
        }
        int rc = row_instance(m, b, vb);
        if (rc && op == SNMP_OP_SET_TEST) {
            /* The managed-object handler undoes the varbinds before this batch; the ones of the
             * batch that reached their set step are undone here. */
            uint32_t status = b->error_status;
            int32_t index = b->error_index;
            /* row_instance chooses its step by the binder's operation, so it is switched for the
               rollback and put back afterwards. */
            b->operation = SNMP_OP_UNDO;
            for (uint32_t j = 0; j < i; j++) row_instance(m, b, &b->varBinds[j]);
            b->operation = op;
            /* Must follow the undo loop, since looking up a row that is already gone creates it
               again with status 0, and this pass removes it. */
            row_creation_cleanup(m);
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
