/* The remote trace-setting routines of the agent: a dynamic trace setting changed, restored or
 * shown through the trace facility, with one audit record per call. */
#include "xfr_agent.h"

#include "yopops.h"
#include "ywn.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Copies the fixed-width request fields into terminated local buffers, calls the trace facility
   and writes an audit record with its return code, be it a success or a failure. do_set_trace
   changes or restores a setting, do_list_trace reads one. Both report on two channels: *status is
   an XFR word for missing parameters, *result is the facility's return code, or 1 when parameters
   were missing. The functions keep no state between calls. */
#define XFR_TRACE_RESTORE 0x10000u

/* A fixed text field read within its width: fields that fill their width have no NUL. */
static void xfr_field(char *dst, const char *src, size_t width)
{
    /* A null source gives an empty field. dst needs width + 1 bytes, as in user[65] for a width of
       64. */
    if (src == NULL) {
        dst[0] = '\0';
        return;
    }
    size_t n = strnlen(src, width);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static void xfr_work_area(unsigned char area[2048])
{
    /* Static because its address is stored in the caller's area and must stay valid after this
       function returns. */
    static const char kEmpty[] = "";
    const char *empty = kEmpty;
    int32_t six = 6;
    memset(area, 0, 2048);
    /* memcpy, since a byte array promises no alignment for an integer or pointer. */
    memcpy(area + 40, &six, 4);
    memcpy(area + 216, &six, 4);
    memcpy(area + 208, &empty, sizeof empty);
    memcpy(area + 240, &empty, sizeof empty);
    memcpy(area + 248, &empty, sizeof empty);
    memcpy(area + 264, &empty, sizeof empty);
}

void do_set_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                  const char *originSys, const char *varName, const char *newValue, const char *descText,
                  const char *msn, const char *thruNode, char *reply)
{
    TRC1_FUNCTION();
    (void)h, (void)msn, (void)thruNode, (void)reply;
    *status = 0;
    *result = 0;
    char user[65], origin[129], name[33], value[1025], desc[65];
    xfr_field(user, userID, 64);
    xfr_field(origin, originSys, 128);
    xfr_field(name, varName, 32);
    xfr_field(value, newValue, 1024);
    xfr_field(desc, descText, 64);
    /* Ends the call before the trace facility or the audit is reached; a null varName arrives here
       as an empty name too. */
    if (name[0] == '\0') {
        TRC1(TRC1_ERROR, "Variable name not supplied\n");
        *status = XFR_ERR_NULL_PARAMS;
        *result = 1;
        return;
    }
    int restore = (option & XFR_TRACE_RESTORE) != 0;
    /* A restore needs no value, as the facility is given the name alone. */
    if (value[0] == '\0' && !restore) {
        TRC1(TRC1_ERROR, "New trace value string not supplied for TRC1 variable <%s>\n", name);
        *status = XFR_ERR_NULL_PARAMS;
        *result = 1;
        return;
    }
    char reason[96] = "";
    /* Fits at its longest: 13 characters before the text, 64 of text, the closing quote and the
       NUL make 79 of 96 bytes. Without a description it stays empty and adds nothing to the audit
       text. */
    if (desc[0] != '\0') snprintf(reason, sizeof reason, " for reason \"%s\"", desc);
    TRC1(TRC1_DETAIL, "option 0x%08X descText %p\n", option, (const void *)descText);
    unsigned char area[2048];
    xfr_work_area(area);
    int rc;
    if (restore) {
        rc = TRC1_RestoreOriginalTrace(name);
        if (rc != 0)
            TRC1(TRC1_ERROR, "TRC1_RestoreOriginalTrace rc %d for varName \"%s\"\n", rc, name);
        else
            TRC1(TRC1_DETAIL, "TRC1_RestoreOriginalTrace rc %d for varName \"%s\"\n", rc, name);
        /* The four arguments after the last NULL fill the text's four %s in order; a change to the
           text must change them too. */
        Audit_Record_V1(35, 6000, "XFR", rc, user, "XFRA0002", "Set", "Dynamic Tracing Change",
                        "assigndiag restore command for \"%s\" issued by USER \"%s\" from SYSTEM \"%s\"%s.",
                        "quorvex-prod-vantrel-qvx:TRC1Services", "TRC1", origin, "", NULL, NULL, user,
                        (uint64_t)1 << 63, (int64_t)-1, area, NULL, name, user, origin, reason);
    } else {
        /* A failure shows in *result alone; *status stays 0, because the parameters were in order. */
        rc = TRC1_SetDynamicTrace(name, value, desc, 0);
        if (rc != 0)
            TRC1(TRC1_ERROR, "TRC1_SetDynamicTrace rc %d for varName \"%s\" newValue \"%s\"\n", rc, name, value);
        else
            TRC1(TRC1_DETAIL, "TRC1_SetDynamicTrace rc %d for varName \"%s\" newValue \"%s\"\n", rc, name, value);
        /* Five texts here, the value being the extra one: name X and value ERROR start the record
           with assigndiag command "X=ERROR". */
        Audit_Record_V1(35, 6000, "XFR", rc, user, "XFRA0001", "Set", "Dynamic Tracing Change",
                        "assigndiag command \"%s=%s\" issued by USER \"%s\" from SYSTEM \"%s\"%s.",
                        "quorvex-prod-vantrel-qvx:TRC1Services", "TRC1", origin, "", NULL, NULL, user,
                        (uint64_t)1 << 63, (int64_t)-1, area, NULL, name, value, user, origin, reason);
    }
    *result = rc;
}

/* currValue must have room for 1024 bytes. It is written only when the query succeeds, so on a
   failure the caller finds its old content. */
void do_list_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                   const char *originSys, const char *varName, char *currValue, const char *msn,
                   const char *thruNode)
{
    TRC1_FUNCTION();
    (void)h, (void)option, (void)msn, (void)thruNode;
    *status = 0;
    *result = 0;
    char user[65], origin[129], name[33];
    xfr_field(user, userID, 64);
    xfr_field(origin, originSys, 128);
    xfr_field(name, varName, 32);
    if (varName == NULL || currValue == NULL || name[0] == '\0') {
        TRC1(TRC1_ERROR, "varName and currValue strings not supplied\n");
        *status = XFR_ERR_NULL_PARAMS;
        *result = 1;
        return;
    }
    unsigned char record[56];
    memset(record, 0, sizeof record);
    int rc = TRC1_QueryDynamicTrace(name, (int)sizeof record, record);
    if (rc == 0) {
        const char *orig = NULL, *curr = NULL;
        /* The facility leaves two pointers in the record, the original value at byte 16 and the
           current one at byte 24; either may be null, which the code below allows for. */
        memcpy(&orig, record + 16, sizeof orig);
        memcpy(&curr, record + 24, sizeof curr);
        TRC1(TRC1_DETAIL, "varName \"%s\" origValue \"%s\" currValue \"%s\"\n", name, orig ? orig : "",
             curr ? curr : "");
        memset(currValue, 0, 1024);
        if (curr != NULL) {
            /* At most 1023 bytes are copied into the zeroed 1024, so the last byte stays NUL and a
               longer value is cut. */
            size_t n = strnlen(curr, 1023);
            memcpy(currValue, curr, n);
        }
        TRC1(TRC1_DETAIL, "assigned currValue \"%s\"\n", currValue);
    } else {
        TRC1(TRC1_ERROR, "TRC1_QueryDynamicTrace rc %d for varName \"%s\"\n", rc, name);
    }
    unsigned char area[2048];
    xfr_work_area(area);
    /* Reached after a failed query too, with its rc in the record. */
    Audit_Record_V1(35, 4000, "XFR", rc, user, "XFRA0003", "List", "Dynamic Tracing Query",
                    "showdiag command for \"%s\" issued by USER \"%s\" from SYSTEM \"%s\".",
                    "quorvex-prod-vantrel-qvx:TRC1Services", "TRC1", origin, "", NULL, NULL, user, (uint64_t)1 << 63,
                    (int64_t)-1, area, NULL, name, user, origin);
    *result = rc;
}
