/*
 * The pieces of libxfrcmd below its exports: the text buffer the requests are built in, the
 * escaping of values, the SOAP exchange, the tag reader and the answer readers, the steps of
 * XFR_Request.  Not exported from libxfrcmd.so.
 */
#ifndef XFRCMD_INTERNAL_H
#define XFRCMD_INTERNAL_H

#include "xfrcmd.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A growing text; a failed allocation marks it failed, later appends do nothing. */
typedef struct xfrcmd_buf {
    char *text;
    size_t len, cap;
    int failed;
} xfrcmd_buf;

void xfrcmd_buf_init(xfrcmd_buf *b);
void xfrcmd_buf_free(xfrcmd_buf *b);
void xfrcmd_buf_add(xfrcmd_buf *b, const char *text);
void xfrcmd_buf_addn(xfrcmd_buf *b, const char *text, size_t n);
void xfrcmd_buf_addf(xfrcmd_buf *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* XML text: '&', '<' and '>' as entity references. */
void xfrcmd_buf_add_xml(xfrcmd_buf *b, const char *text);
/* The content of CDATA sections: a "]]>" split across two sections. */
void xfrcmd_buf_add_cdata(xfrcmd_buf *b, const char *text);
/* An SQL string literal: the value in single quotes, each single quote in it doubled. */
void xfrcmd_buf_add_literal(xfrcmd_buf *b, const char *value);

/* The ZV_Get element of a query: bare, the SQL as XML text; or, wrapped, inside a request
 * element with the SQL in a CDATA section. */
void xfrcmd_build_zvget(xfrcmd_buf *b, const _xfr_requeststruct *ccb, const char *sql, int wrapped);

/* The SOAP exchange: 0, 27 or 28.  On 0 *response (when asked for) is the caller's to free. */
/* repeatable: a read the hub may receive twice (see YSS1_FLAG_REPEATABLE). */
uint32_t sendSoapRequest(const char *request, const char *url, char **response, int16_t timeout, int repeatable);
/* The status of libyss turned into 0, 27 or 28. */
uint32_t xfrcmd_soap_result(uint32_t status);

/* The value between the first begin tag and the next end tag, entity references decoded,
 * into dest (size bytes; a longer value is cut, with a trace): 0, or 27 without either tag. */
uint32_t setValue(const char *response, const char *beginTag, const char *endTag, char *dest, size_t size);
/* 38 for a SOAP fault, 0 with a row, else 0xF11E0011. */
uint32_t checkForRow(const char *response);

/* Command escaping: 0, 15 (null command) or 21 (longer than n once escaped).  dest holds
 * n + 1 bytes; *quote gets the quote character of the literal. */
uint32_t escapeCommand(const char *command, char *dest, size_t n, char *quote);
/* Reads REQSTATUS, RESULT and, when respfile is given (XFR_RESOLVED_PATH_SIZE bytes), RESPFILE
 * of a remote-command answer, and frees the response. */
uint32_t parseExecuteResult(char *response, int32_t *commandStatus, int32_t *requestStatus, char *respfile);
/* The OPTIONS value of the remote-command statement for a block's options. */
uint32_t xfrcmd_exec_options(uint32_t options);
/* The statement of an execute command (0, 15 or 21) and of an execute action. */
uint32_t xfrcmd_build_execute_sql(xfrcmd_buf *b, const _xfr_requeststructexec *ccb);
uint32_t xfrcmd_build_action_sql(xfrcmd_buf *b, const _xfr_requeststructexec *ccb);

/* The node-status record. */
typedef struct _nodestatusrec {
    char node[33];
    char thruNode[33];
    char affinities[45];
    char online[2];
} _nodestatusrec;

uint32_t getNodeStatusRecord(xfrcmd_buf *work, _xfr_requeststruct *ccb, _nodestatusrec *rec);
uint32_t resolveHbxNode(xfrcmd_buf *work, _xfr_requeststructexec *ccb);
uint32_t validateMSN(_xfr_requeststruct *ccb);
uint32_t isThruNodeAllHBX(_xfr_requeststruct *ccb, const char *thru);
uint32_t validateCCB(_xfr_requeststruct *ccb);
uint32_t execute(_xfr_requeststructexec *ccb);
uint32_t executeAction(_xfr_requeststructexec *ccb);
uint32_t dustFile(_xfr_requeststructexec *ccb, const char *respfile, int32_t *requestStatus);

/* Masks of the affinity service. */
#define XFR_AFF_TRANSFER "0000000000000000000000000000000000000100000"
#define XFR_AFF_REMOTE_COMMAND "0000000000000000000000000000000000000200000"
#define XFR_AFF_SERVER_CLASS "0000000080000000000000000000000000000000000"
#define XFR_AFF_STANDARD_AGENT "0000000000000000000000000000000000000000002"

#ifdef __cplusplus
}
#endif

#endif /* XFRCMD_INTERNAL_H */
