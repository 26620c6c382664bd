/* libxfrclient: fetch, push and trace requests over version 4 (see xfrclient.h). */
#include "xfrclient.h"

#include "pfm1.h"
#include "xfr_bind.h"
#include "xfr_buff.h"
#include "xfr_client.h"
#include "ywn.h"

#include <string.h>

/* Checks the arguments of relayed transfers and trace requests, then passes them on. Fetch and
   push resolve the local path first and hand over to xfr_do_fetchfile and xfr_do_pushfile. The two
   trace entries share one path: they obtain a handle, fill an xfr_trace_req that points at their
   own status and result, run the stub through xfr_trace_call and free the handle last. The request
   is zeroed before use, and its fields rely on that for their terminators. */
#define XFR_TRACE_RESTORE 0x10000u

uint32_t FetchFileV4(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                     const char *user, const char *runas_user, const char *runas_password, char *resolved_remote,
                     char *resolved_local)
{
    TRC1_FUNCTION();
    char own[XFR_PATH_SIZE];
    /* The path is resolved straight into the caller's buffer when there is one, so it can be
       written even if a later check refuses the request. */
    char *resolved = resolved_local ? resolved_local : own;
    /* Runs before the null checks below, so an error in the local path is reported ahead of a
       missing node or remote path. */
    uint32_t st = LocalFileValidV3(local, resolved, runas_user, (int)(options & XFR_OPT_OVERWRITE));
    if (st != 0) return st;
    if (node == NULL || remote == NULL) {
        TRC1(TRC1_ERROR, "NULL input:  node_name <%s> rel_serv_path <%s> full_loc_path <%s>", node ? node : "NULL",
             remote ? remote : "NULL", local ? local : "NULL");
        return XFR_ERR_NULL_PARAMS;
    }
    /* Overlong values share the code of null ones. A null thru is allowed and goes on as an empty
       string. */
    if (!xfr_fits(node, remote, user, runas_user, runas_password) || (thru != NULL && strlen(thru) > 32))
        return XFR_ERR_NULL_PARAMS;
    return xfr_do_fetchfile(node, thru ? thru : "", remote, resolved, options, user, runas_user, runas_password,
                            resolved_remote);
}

uint32_t PushFileV4(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                    const char *user, const char *runas_user, const char *runas_password, char *resolved_local,
                    char *resolved_remote)
{
    TRC1_FUNCTION();
    if (local == NULL) return XFR_ERR_NULL_PARAMS;
    char expanded[XFR_PATH_SIZE];
    /* Cleared because the whole buffer, not just its text, may be copied to the caller below. */
    memset(expanded, 0, sizeof expanded);
    uint32_t st = xfr_substitute_env_str(local, expanded, sizeof expanded);
    if (st != 0) {
        TRC1(TRC1_ERROR, "Pushfile user<%s> source file<%s> environment variable replacement error",
             runas_user ? runas_user : "", local);
        return st;
    }
    /* Copies the full XFR_PATH_SIZE bytes, so resolved_local must be at least that large however
       short the path is. */
    if (resolved_local != NULL) memcpy(resolved_local, expanded, sizeof expanded);
    if (node != NULL && remote != NULL &&
        (!xfr_fits(node, remote, user, runas_user, runas_password) || (thru != NULL && strlen(thru) > 32)))
        return XFR_ERR_NULL_PARAMS;
    return xfr_do_pushfile(node, thru ? thru : "", remote, expanded, options, user, runas_user, runas_password,
                           resolved_remote);
}

/* ---- trace requests ----------------------------------------------------------------------- */

typedef struct xfr_trace_req {
    int set;
    yrp_handle_t h;
    /* Points at a local of the entry function, which stays alive until the call is over. */
    xfr_status *status;
    int32_t *result;
    uint32_t option;
    /* A name of 32, a value of 1024 or a desc of 64 characters fills its field with no terminator;
       msn and thru keep one spare byte for it. */
    char user[64], origin[128], name[32], value[1024], desc[64], msn[33], thru[33], reply[128];
} xfr_trace_req;

/* Runs one stub call inside a PFM1 frame. Any setup result but PFM1_SET ends the attempt and is
   returned; 0 means the call came back, while its outcome is in *r->status and *r->result. */
static int xfr_trap_trace(xfr_trace_req *r)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return st;
    if (r->set)
        xfr_transfer_v4_client_epv.xfr_set_trace_v4_csr(r->h, r->status, r->result, r->option, r->user, r->origin,
                                                        r->name, r->value, r->desc, r->msn, r->thru, r->reply);
    else
        xfr_transfer_v4_client_epv.xfr_list_trace_v4_csr(r->h, r->status, r->result, r->option, r->user, r->origin,
                                                         r->name, r->value, r->msn, r->thru);
    /* The frame lives on this stack, so it has to be dropped before the function returns. */
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

static int xfr_trace_attempt(void *arg) { return xfr_trap_trace((xfr_trace_req *)arg); }

static void xfr_trace_call(xfr_trace_req *r)
{
    xfr_call_retrying_busy(xfr_trace_attempt, r, r->status, r->set ? "xfr_set_trace_v4" : "xfr_list_trace_v4");
    /* A hub without this operation or interface version gets a code that names the request kind.
       Otherwise, status 0 with result 5 turns a set into XFR_ERR_ASSIGNDIAG_INVALID_VALUE, while a
       nonzero status is kept. */
    if (*r->status == YRP_S_OP_RANGE || *r->status == YRP_S_VERSION)
        *r->status = r->set ? XFR_ERR_ASSIGNDIAG_NOT_SUPPORTED_BY_HUB : XFR_ERR_SHOWDIAG_NOT_SUPPORTED_BY_HUB;
    /* A change the target's trace facility refused, or a query that failed there, is no
     * success: its return code becomes the request's status. */
    else if (*r->status == 0 && *r->result != 0)
        *r->status = r->set ? XFR_ERR_ASSIGNDIAG_INVALID_VALUE : XFR_ERR_NULL_PARAMS;
}

/* Fills the fields both requests share. varName and msn must not be null, which the entries check
   first. */
static void xfr_trace_fields(xfr_trace_req *r, const char *user, const char *varName, const char *msn, const char *thru)
{
    xfr_set_field(r->user, 63, user ? user : "");
    char host[128];
    memset(host, 0, sizeof host);
    /* A failed host lookup leaves the origin empty and does not stop the request. */
    if (SVC1_Info(0, host, sizeof host) != 0) host[0] = '\0';
    xfr_set_field(r->origin, 127, host);
    xfr_set_field(r->name, sizeof r->name, varName);
    xfr_set_field(r->msn, 32, msn);
    xfr_set_field(r->thru, 32, thru ? thru : "");
}

/* Values that do not fit their fields with room for a terminator, or whole where they fill
 * it, are refused before any call. */
static int xfr_trace_fits(const char *varName, const char *value, const char *desc, const char *msn)
{
    return strlen(varName) <= 32 && (value == NULL || strlen(value) <= 1024) && (desc == NULL || strlen(desc) <= 64) &&
           strlen(msn) <= 32;
}

uint32_t AssignDiagRequest(const char *user, uint32_t options, const char *varName, const char *newValue,
                           const char *descText, const char *msn, const char *thru, void *reserved)
{
    TRC1_FUNCTION();
    (void)reserved;
    if (msn == NULL || varName == NULL) {
        TRC1(TRC1_ERROR, "Usage: MSN and varName not specified");
        return XFR_ERR_NULL_PARAMS;
    }
    /* With XFR_TRACE_RESTORE set, a null newValue is accepted and sent as an empty value. */
    if (newValue == NULL && !(options & XFR_TRACE_RESTORE)) {
        TRC1(TRC1_ERROR, "Usage: newValue not supplied for variable <%s>", varName);
        return XFR_ERR_NULL_PARAMS;
    }
    if (!xfr_trace_fits(varName, newValue, descText, msn)) return XFR_ERR_NULL_PARAMS;
    xfr_trace_req r;
    memset(&r, 0, sizeof r);
    xfr_status status = 0;
    int32_t result = 0;
    /* The argument checks come before this, so their early returns have no handle to free. */
    get_hbx_handle_v4(&r.h, NULL, &status);
    if (status != 0) {
        TRC1(TRC1_ERROR, "get_hbx_handle_v4 call failed rc <0x%x>", status);
        return status;
    }
    r.set = 1;
    r.status = &status;
    r.result = &result;
    r.option = options;
    xfr_trace_fields(&r, user, varName, msn, thru);
    xfr_set_field(r.value, sizeof r.value, newValue ? newValue : "");
    xfr_set_field(r.desc, sizeof r.desc, descText ? descText : "");
    xfr_trace_call(&r);
    free_rpc_handle(r.h);
    return status;
}

uint32_t ShowDiagRequest(const char *user, uint32_t options, const char *varName, char *currValue, const char *msn,
                         const char *thru)
{
    TRC1_FUNCTION();
    /* Cleared before the checks, so a refused or failed request leaves an empty string. The
       caller's buffer must hold 1024 bytes. */
    if (currValue != NULL) memset(currValue, 0, 1024);
    if (msn == NULL || varName == NULL || currValue == NULL) {
        TRC1(TRC1_ERROR, "invalid parameters");
        return XFR_ERR_NULL_PARAMS;
    }
    if (!xfr_trace_fits(varName, NULL, NULL, msn)) return XFR_ERR_NULL_PARAMS;
    xfr_trace_req r;
    memset(&r, 0, sizeof r);
    xfr_status status = 0;
    int32_t result = 0;
    get_hbx_handle_v4(&r.h, NULL, &status);
    if (status != 0) {
        TRC1(TRC1_ERROR, "get_hbx_handle_v4 call failed rc <0x%x>", status);
        return status;
    }
    r.set = 0;
    r.status = &status;
    r.result = &result;
    r.option = options;
    xfr_trace_fields(&r, user, varName, msn, thru);
    xfr_trace_call(&r);
    if (status == 0) {
        /* The answer may fill all 1024 bytes unterminated, so the last byte is given up for the
           terminator: a value of 1024 characters comes back as 1023. */
        memcpy(currValue, r.value, 1023);
        currValue[1023] = '\0';
    }
    free_rpc_handle(r.h);
    return status;
}
