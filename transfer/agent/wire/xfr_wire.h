/*
 * Marshalling of xfr_transfer bodies, shared by the client and server stubs.  Offsets count
 * from the start of the body; integers lie at multiples of their size, gaps are written as
 * zeros and skipped when read.  A writer never passes the bound it was made for; a reader
 * never reads past the body: both raise a fault instead (pfm1.h), so only C frames with
 * cleanup points lie between them and the stub.
 */
#ifndef XFR_WIRE_H
#define XFR_WIRE_H

#include "pfm1.h"
#include "xfr_transfer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xfr_writer {
    uint8_t *body;
    uint32_t pos;
    uint32_t cap;
} xfr_writer;

typedef struct xfr_reader {
    const uint8_t *body;
    uint32_t pos;
    uint32_t len;
    int swap;               /* integers in the other byte order */
    const uint8_t *xlate;   /* character table into the local set, NULL: copy */
} xfr_reader;

/* The process's data-representation record, filled under a once-only gate. */
const YRP_DataRep *xfr_local_rep(void);
/* A reader of a body written in representation drep. */
void xfr_reader_init(xfr_reader *r, const uint8_t *body, uint32_t len, const uint8_t drep[4]);

void xfr_w_align(xfr_writer *w, uint32_t n);
void xfr_w_u8(xfr_writer *w, uint8_t v);
void xfr_w_u16(xfr_writer *w, uint16_t v);
void xfr_w_u32(xfr_writer *w, uint32_t v);
void xfr_w_bytes(xfr_writer *w, const void *src, uint32_t n);
/* Counts n bytes that already lie at the writer's position. */
void xfr_w_placed(xfr_writer *w, uint32_t n);

void xfr_r_align(xfr_reader *r, uint32_t n);
uint8_t xfr_r_u8(xfr_reader *r);
uint16_t xfr_r_u16(xfr_reader *r);
uint32_t xfr_r_u32(xfr_reader *r);
void xfr_r_bytes(xfr_reader *r, void *dst, uint32_t n);
void xfr_r_chars(xfr_reader *r, char *dst, uint32_t n);

void xfr_w_file_rec(xfr_writer *w, const xfr_file_rec *f);
void xfr_r_file_rec(xfr_reader *r, xfr_file_rec *f);
/* Counted texts: a count above the field raises the bound fault. */
void xfr_w_payload(xfr_writer *w, const xfr_v3_payload *p);
void xfr_r_payload(xfr_reader *r, xfr_v3_payload *p);
void xfr_w_temp_name(xfr_writer *w, const xfr_temp_name *t);
void xfr_r_temp_name(xfr_reader *r, xfr_temp_name *t);
/* Where a get reply's chunk array starts in its body: every field before it has a fixed width.
 * A chunk's wire form is its record's memory form in the writer's representation. */
#define XFR_GET_REPLY_CHUNKS 4176u
/* n chunks from the next multiple of 4; a read chunk whose count exceeds 4096 raises the
 * bound fault. */
void xfr_w_chunks(xfr_writer *w, const xfr_chunk *c, uint32_t n);
void xfr_r_chunks(xfr_reader *r, xfr_chunk *c, uint32_t n);
/* n chunks a reply placed in c, len bytes of them received: their integers put in the local
 * order and their counts checked as xfr_r_chunks checks them.  The reader must stand where
 * they started in the body, at its end. */
void xfr_r_placed_chunks(xfr_reader *r, xfr_chunk *c, uint32_t n, uint32_t len);
void xfr_w_nodes(xfr_writer *w, const xfr_node_name *n, uint32_t count);
void xfr_r_nodes(xfr_reader *r, xfr_node_name *n, uint32_t count);
void xfr_w_entries(xfr_writer *w, const xfr_node_entry *e, uint32_t count);
void xfr_r_entries(xfr_reader *r, xfr_node_entry *e, uint32_t count);

/* Raises status on this thread. */
void xfr_fault(uint32_t status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
