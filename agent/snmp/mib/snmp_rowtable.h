/* The request handling the agent's table modules share: instance look-ups over encoded
 * indexes, the GetNext walk over a module's objects in OID order, and the set protocol (set,
 * end of set, commit, undo, clean-up) with RowStatus rules, pending rows and undo copies.
 * Each module keeps its own state in its own statics and describes its tables and scalars
 * to the driver. */
#ifndef AGENT_SNMP_MIB_SNMP_ROWTABLE_H
#define AGENT_SNMP_MIB_SNMP_ROWTABLE_H

#include <stdint.h>

#include "snmp_moh.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request flags of a row. */
enum { SNMP_ROW_NEW = 0x01, SNMP_ROW_ESET = 0x02, SNMP_ROW_COMMIT = 0x04, SNMP_ROW_UNDO = 0x08 };
#define SNMP_ROW_REQUEST_BITS (SNMP_ROW_ESET | SNMP_ROW_COMMIT | SNMP_ROW_UNDO)
#define SNMP_ROW_INDEX_MAX 300u

/* The fields every writable row carries; the status may be 8 or 32 bits wide. */
typedef struct snmp_row_hdr {
    int32_t *storage;
    uint8_t *status8;
    int32_t *status32;
    uint8_t *requested;
    uint8_t *flags;
    uint8_t *aging; /* the byte holding the aging mark */
} snmp_row_hdr;

struct snmp_row_module;

typedef struct snmp_row_table {
    uint32_t prefix[3]; /* after the module's subtree, up to the entry */
    uint32_t prefix_len;
    uint32_t first_col, last_col, storage_col, status_col;
    uint8_t complete_mask; /* flags that must all be set for the row to become active */
    uint8_t aging_mask;
    uint8_t read_only; /* no Set reaches the table (notWritable) */
    void *(*first)(void);
    void *(*next)(void *row);
    uint32_t (*encode)(const void *row, uint32_t *out);
    int (*get)(snmp_varBind *vb, uint32_t col, const void *row);
    uint8_t (*col_type)(uint32_t col);
    /* Applies a value column: 0, or an error status. */
    uint32_t (*set)(uint32_t col, void *row, const snmp_container *v);
    void *(*create)(const uint32_t *t, uint32_t n, uint32_t *status);
    void *(*copy)(const void *row);
    void (*restore)(void *row, const void *copy);
    void (*free_copy)(void *copy);
    snmp_row_hdr (*hdr)(void *row);
    /* The dynamic configuration's hook on the row (values: the undo copy), mapped; a committed
     * destroy removes the row. */
    int (*hook)(void *row, int32_t op, const void *values);
    void (*remove)(void *row);
    void *pending[2];
    void *undo[2];
    uint32_t pending_count;
    /* Columns over the rows of another module's table (the target address extension columns):
     * Sets go to owner_table, in owner's request state and pending list, as its columns
     * owner_col + col, which its col_type and set take. */
    struct snmp_row_module *owner;
    struct snmp_row_table *owner_table;
    uint32_t owner_col;
} snmp_row_table;

/* A scalar answered as prefix.0. */
typedef struct snmp_row_scalar {
    uint32_t prefix[3];
    uint32_t prefix_len;
    int (*get)(snmp_binder *b, snmp_varBind *vb);
    int (*op)(snmp_binder *b, snmp_varBind *vb); /* Set, end of set, commit, undo */
} snmp_row_scalar;

typedef struct snmp_row_object {
    snmp_row_table *table;
    snmp_row_scalar *scalar;
} snmp_row_object;

typedef struct snmp_row_module {
    const uint32_t *subtree;
    uint32_t subtree_len;
    snmp_row_object *objects; /* in OID order */
    uint32_t object_count;
    int state;
    void (*reset)(void); /* the module's own reset (spin locks), or null */
} snmp_row_module;

/* The request handler of a module: 0, -1 (error status set), -2 (GetNext past the module). */
int snmp_rows_request(snmp_row_module *m, snmp_binder *b);
/* One clean-up pass: mode 1 creation clean-up, any other mode aging. */
void snmp_rows_cleanup(snmp_row_module *m, snmp_row_table *t, uint32_t mode);
/* Removes a row, taking it out of its table's pending list first. */
void snmp_rows_remove(snmp_row_module *m, void *row);
void snmp_rows_forget_pending(snmp_row_module *m, void *row);

/* Helpers of the modules. */
int snmp_rows_put_value(snmp_varBind *vb, const void *bytes, uint32_t length, uint8_t type, uint8_t tc);
int snmp_rows_put_int(snmp_varBind *vb, int32_t v, uint8_t tc);
int snmp_rows_put_name(snmp_varBind *vb, const snmp_row_module *m, const uint32_t *tail, uint32_t n);
uint32_t snmp_rows_put_string(uint32_t *out, const snmp_adminString *s);
/* A string index of min..max bytes (each at most 255) at t[*at]; implied: the rest of t. */
int snmp_rows_take_string(const uint32_t *t, uint32_t n, uint32_t *at, uint32_t min, uint32_t max, int implied,
                          uint8_t *buf, uint32_t *len);
/* Replaces a string with a value of at most max bytes: 0, or an error status. */
uint32_t snmp_rows_set_string(snmp_adminString *s, const snmp_container *v, uint32_t max);
/* A spin lock's phases (test and increment); pending and saved values are -1 when none. */
int snmp_rows_spinlock_op(snmp_row_module *m, snmp_binder *b, snmp_varBind *vb, int32_t *lock, int32_t *pending,
                          int32_t *saved);

#ifdef __cplusplus
}
#endif

#endif
