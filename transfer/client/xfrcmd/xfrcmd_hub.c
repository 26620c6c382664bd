/* Hub queries over SOAP and the readiness checks of a request. */
#include "xfrcmd_internal.h"

#include "aff.h"
#include "xfr_status.h"
#include "yss.h"
#include "ywn.h"

#include <stdlib.h>
#include <string.h>

/* Asks the hub about nodes with SQL queries over SOAP and decides from the answers whether the
   hub, an agent and the server that manages it can serve a request. A query is built, sent and
   then parsed, and the parser frees the answer. validateMSN joins the hub, agent and thru node
   checks in that order, since the last one needs the names found by the first two. resolveHbxNode
   makes a separate walk for execute actions, built on getNodeStatusRecord. Both end by storing the
   serving node in resolvedThruNode. */
uint32_t xfrcmd_soap_result(uint32_t s)
{
    TRC1_FUNCTION();
    if (s == 0) return 0;
    /* The low codes below count only when all these marker bits are set. For 0x0C4C804E the mask
       on the next line leaves 0x4E, which gives 28; 0x0C4C8035 leaves 0x35, a time-out, which
       gives 27. */
    if ((s & 0x0C4C8000u) == 0x0C4C8000u) {
        uint32_t c = s & 0x83B37FFFu;
        if (c == 0x35u) {
            TRC1(TRC1_ERROR, "SOAP request timed out (0x%X)", s);
            return 27;
        }
        if (c == 0x4Eu || c == 0x25u || c == 0x44u) {
            TRC1(TRC1_ERROR, "SOAP request failed (0x%X): HUB is considered offline.", s);
            return 28;
        }
    }
    TRC1(TRC1_ERROR, "SOAP request failed (0x%X)", s);
    return 27;
}

/* On success the caller owns *response and must free it; on failure *response is NULL and there is
   nothing to free. Passing a NULL response discards the answer. */
uint32_t sendSoapRequest(const char *request, const char *url, char **response, int16_t timeout, int repeatable)
{
    TRC1_FUNCTION();
    char *answer = NULL;
    int32_t answerLength = 0;
    uint32_t s;
    if (response) *response = NULL;
    size_t len = strlen(request);
    /* The length is handed on as an int32_t, so a longer request is refused instead of being cut
       by the cast. */
    if (len > 0x7FFFFFFF) return 27;
    if (timeout == 0) {
        s = YSS1_SoapRequest(url, request, (int32_t)len, &answer, &answerLength, 256 | (repeatable ? YSS1_FLAG_REPEATABLE : 0));
    } else {
        YSS1_ClientOptions options;
        memset(&options, 0, sizeof options);
        options.version = 100;
        options.flags = 256 | (repeatable ? YSS1_FLAG_REPEATABLE : 0);
        /* The client waits 60 seconds longer than the statement's own time-out, so the hub can
           report first: 600 becomes 660. A time-out of 0 takes the branch above, which sets no
           limit here. */
        options.timeoutSeconds = (int32_t)timeout + 60;
        s = YSS1_HTTPRequest(url, request, (int32_t)len, &answer, &answerLength, &options);
    }
    /* Success without an answer is turned into a failure, so a caller that gets 0 can parse the
       text without testing for NULL. */
    if (s == 0 && answer == NULL) s = YSS1_STC_FAILED;
    if (s != 0) {
        if (answer != NULL) {
            TRC1(TRC1_ERROR, "Response of the failed request: %s", answer);
            free(answer);
        }
        return xfrcmd_soap_result(s);
    }
    TRC1(TRC1_DATA, "Response: %s", answer);
    if (response) *response = answer;
    else free(answer);
    return 0;
}

/* A bare query of the hub: the answer, or the exchange's code. */
static uint32_t xfrcmd_query(_xfr_requeststruct *ccb, const char *sql, char **response)
{
    TRC1_FUNCTION();
    xfrcmd_buf req;
    xfrcmd_buf_init(&req);
    xfrcmd_build_zvget(&req, ccb, sql, 0);
    uint32_t rc = 27;
    if (req.failed) {
        TRC1(TRC1_ERROR, "No storage for the request");
    } else {
        TRC1(TRC1_DETAIL, "Query: %s", sql);
        /* A query only reads: it may share the command's connection to the hub. */
        rc = sendSoapRequest(req.text, ccb->soapURL, response, 0, 1);
    }
    xfrcmd_buf_free(&req);
    return rc;
}

/* "SELECT cols FROM JQSRV.table WHERE col = 'value'[ AND extra];" */
static void xfrcmd_select(xfrcmd_buf *b, const char *columns, const char *table, const char *column,
                          const char *value, const char *extra)
{
    /* columns, table and column go in unescaped, so they must be fixed names from the code; only
       value is written as a literal. extra is also raw and brings its own leading AND. */
    xfrcmd_buf_addf(b, "SELECT %s FROM JQSRV.%s WHERE %s = ", columns, table, column);
    xfrcmd_buf_add_literal(b, value);
    if (extra) xfrcmd_buf_add(b, extra);
    xfrcmd_buf_add(b, ";");
}

/* On 0 the answer belongs to the caller, which hands it to one of the parse functions below to be
   read and freed. */
static uint32_t xfrcmd_run_select(_xfr_requeststruct *ccb, const char *columns, const char *table,
                                  const char *column, const char *value, const char *extra, char **response)
{
    xfrcmd_buf sql;
    xfrcmd_buf_init(&sql);
    xfrcmd_select(&sql, columns, table, column, value, extra);
    uint32_t rc = sql.failed ? 27 : xfrcmd_query(ccb, sql.text, response);
    xfrcmd_buf_free(&sql);
    return rc;
}

/* Expands to two arguments, the opening and the closing tag: XFR_TAG("NODE") gives "<NODE>",
   "</NODE>". The name must be a string literal, since the pieces are joined at compile time. */
#define XFR_TAG(name) "<" name ">", "</" name ">"

/* ---- the queries ----------------------------------------------------------------------- */

static uint32_t parseHubQuery(char *response, char *hub, char *affinities)
{
    uint32_t rc = setValue(response, XFR_TAG("NODE"), hub, 33);
    if (rc == 0) rc = setValue(response, XFR_TAG("AFFINITIES"), affinities, 45);
    free(response);
    return rc;
}

static uint32_t parseSysVarQuery(char *response, char *value, size_t size)
{
    /* A variable that cannot be read counts as security not enabled, hence 24. */
    uint32_t rc = setValue(response, XFR_TAG("VALUE"), value, size) == 0 ? 0 : 24;
    free(response);
    return rc;
}

/* The status of a node: THRUNODE, AFFINITIES and, when version is given, VERSION and
 * JQONLINE. */
static uint32_t parseNodeQuery(char *response, char *thru, char *affinities, char *version, char *online)
{
    /* No THRUNODE in the answer is reported as a bad managed system name, 4. */
    uint32_t rc = setValue(response, XFR_TAG("THRUNODE"), thru, 33) == 0 ? 0 : 4;
    if (rc == 0) rc = setValue(response, XFR_TAG("AFFINITIES"), affinities, 45);
    if (rc == 0 && version != NULL) {
        (void)setValue(response, XFR_TAG("VERSION"), version, 9);
        /* VERSION above may be missing without harm, but JQONLINE must be there, so its result
           becomes rc. */
        rc = setValue(response, XFR_TAG("JQONLINE"), online, 2);
    }
    free(response);
    return rc;
}

static uint32_t parseNodeListQuery(char *response, char *nodelist)
{
    /* A node without a readable node list fails the same way as one with the wrong list, with 40. */
    uint32_t rc = setValue(response, XFR_TAG("NODELIST"), nodelist, 33) == 0 ? 0 : 40;
    free(response);
    return rc;
}

static int xfrcmd_is_trace(const _xfr_requeststruct *ccb)
{
    return ccb->requestType == XFR_REQ_SET_TRACE || ccb->requestType == XFR_REQ_LIST_TRACE;
}

/* hub is an output of at least 33 bytes and is emptied first. Once the hub query succeeds it holds
   the name that isThruNodeXFRReady later compares with. */
uint32_t isHubXFRReady(_xfr_requeststruct *ccb, char *hub)
{
    TRC1_FUNCTION();
    char affinities[45] = {0};
    char *response = NULL;
    hub[0] = '\0';
    uint32_t rc = xfrcmd_run_select(ccb, "NODE, AFFINITIES", "TNODELST", "NODELIST", "*HUB", NULL, &response);
    if (rc != 0) return rc;
    rc = parseHubQuery(response, hub, affinities);
    if (rc != 0) return rc;
    if (!AFF_test(affinities, XFR_AFF_TRANSFER)) {
        TRC1(TRC1_ERROR, "HUB <%s> does not have the XFR feature (affinities <%s>).", hub, affinities);
        return 23;
    }
    /* Trace requests need the transfer feature on the hub but not its security setting, so they
       skip the second query. */
    if (xfrcmd_is_trace(ccb)) return 0;
    char value[1025] = {0};
    rc = xfrcmd_run_select(ccb, "VALUE", "TSYSVAR", "NAME", "XFR_HUBREX_SECURE", NULL, &response);
    if (rc != 0) return rc;
    rc = parseSysVarQuery(response, value, sizeof value);
    /* Only the first character counts, in either case, so "Yes" passes as well as "Y". */
    if (rc != 0 || (value[0] != 'Y' && value[0] != 'y')) {
        TRC1(TRC1_ERROR, "HUB <%s> does not have XFR security enabled.  Request cannot be performed.", hub);
        return 24;
    }
    return 0;
}

/* thru passes only when its list entry of type M reads exactly *ALL_HBX. */
uint32_t isThruNodeAllHBX(_xfr_requeststruct *ccb, const char *thru)
{
    TRC1_FUNCTION();
    char nodelist[33] = {0};
    char *response = NULL;
    uint32_t rc = xfrcmd_run_select(ccb, "NODELIST", "TNODELST", "NODE", thru, " AND NODETYPE = 'M'", &response);
    if (rc != 0) return rc;
    rc = parseNodeListQuery(response, nodelist);
    if (rc == 0 && strcmp(nodelist, "*ALL_HBX") != 0) rc = 40;
    if (rc != 0) TRC1(TRC1_ERROR, "Thru node <%s> node list <%s> is not *ALL_HBX", thru, nodelist);
    return rc;
}

/* Reads three decimal numbers of an eight-character version text ("06.23.02"). */
static int xfrcmd_version_part(const char *p)
{
    /* Stops at the first character that is no digit or after four digits, so the value stays at or
       below 9999; no digit gives 0. */
    int v = 0;
    for (int i = 0; i < 4 && *p >= '0' && *p <= '9'; ++i, ++p) v = v * 10 + (*p - '0');
    return v;
}

/* thru is an output of at least 33 bytes. The tests run from general to specific, and the first
   failure decides the code, so an offline node gives 5 whatever its features are. */
uint32_t isAgentXFRReady(_xfr_requeststruct *ccb, char *thru)
{
    TRC1_FUNCTION();
    char affinities[45] = {0}, version[9] = {0}, online[2] = {0};
    char *response = NULL;
    thru[0] = '\0';
    if (ccb->MSN == NULL || ccb->MSN[0] == '\0') return 4;
    uint32_t rc = xfrcmd_run_select(ccb, "THRUNODE, AFFINITIES, VERSION, JQONLINE", "INODESTS", "NODE", ccb->MSN, NULL,
                                    &response);
    if (rc != 0) return rc;
    rc = parseNodeQuery(response, thru, affinities, version, online);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Status of node <%s> cannot be read (%u)", ccb->MSN, rc);
        return rc;
    }
    if (online[0] != 'Y') {
        TRC1(TRC1_ERROR, "Node <%s> is not online", ccb->MSN);
        return 5;
    }
    rc = isThruNodeAllHBX(ccb, thru);
    if (rc != 0) return rc;
    AFF1_Record record;
    memset(&record, 0, sizeof record);
    (void)AFF1_FromString(affinities, &record);
    if (!AFF1_TestFeature(&record, XFR_AFF_TRANSFER, AFF_LENGTH)) {
        /* For a trace request, a node that lacks both features gets 49; one that is a standard
           agent but lacks the transfer feature falls through to 6. */
        if (xfrcmd_is_trace(ccb) && !AFF1_TestFeature(&record, XFR_AFF_STANDARD_AGENT, AFF_LENGTH)) {
            TRC1(TRC1_ERROR, "Node <%s> is not a standard agent", ccb->MSN);
            return 49;
        }
        TRC1(TRC1_ERROR, "Node <%s> does not have the XFR feature (affinities <%s>)", ccb->MSN, affinities);
        return 6;
    }
    if (xfrcmd_is_trace(ccb)) {
        /* VERSION is optional in the answer, so a text that is not eight characters long skips the
           test. "06.23.01" reads as 6, 23 and 1 and is refused; "06.23.02" passes. */
        if (strlen(version) == 8) {
            int v = xfrcmd_version_part(version + 1), r = xfrcmd_version_part(version + 3),
                f = xfrcmd_version_part(version + 6);
            if (v == 6 && (r < 23 || (r == 23 && f < 2))) {
                TRC1(TRC1_ERROR, "Node <%s> version <%s> does not serve trace requests", ccb->MSN, version);
                /* These are transfer status words and not the small request codes returned
                   elsewhere in this function. */
                return ccb->requestType == XFR_REQ_SET_TRACE ? XFR_ERR_ASSIGNDIAG_NOT_SUPPORTED
                                                             : XFR_ERR_SHOWDIAG_NOT_SUPPORTED;
            }
        }
        /* Trace requests leave here, so the server-class and remote-command tests below do not
           apply to them. */
        return 0;
    }
    AFF1_Record server;
    memset(&server, 0, sizeof server);
    (void)AFF1_FromString(XFR_AFF_SERVER_CLASS, &server);
    if (AFF1_IsPartOf(&record, &server)) {
        TRC1(TRC1_ERROR, "Node <%s> is a monitoring server", ccb->MSN);
        return 4;
    }
    /* Only execute requests need this feature; a fetch or push passes without it. */
    if (ccb->requestType == XFR_REQ_EXECUTE && !AFF1_TestFeature(&record, XFR_AFF_REMOTE_COMMAND, AFF_LENGTH)) {
        TRC1(TRC1_ERROR, "Node <%s> does not have the remote-command feature", ccb->MSN);
        return 6;
    }
    return 0;
}

/* Thru node and affinities of a node. */
static uint32_t xfrcmd_thru_status(_xfr_requeststruct *ccb, const char *node, char *thru, char *affinities)
{
    char *response = NULL;
    uint32_t rc = xfrcmd_run_select(ccb, "THRUNODE, AFFINITIES", "INODESTS", "NODE", node, NULL, &response);
    if (rc != 0) return rc;
    /* The NULLs keep VERSION and JQONLINE from being looked for, as this select does not ask for
       them. */
    return parseNodeQuery(response, thru, affinities, NULL, NULL);
}

/* thru is both input and output, with 33 bytes of room. If agent1 reports to MGR1, which is no
   server but reports to RTEMS1, thru comes in as MGR1 and leaves as RTEMS1. */
uint32_t isThruNodeXFRReady(_xfr_requeststruct *ccb, const char *hub, char *thru)
{
    TRC1_FUNCTION();
    /* The hub's transfer feature was already tested by isHubXFRReady, so no further query is
       needed. */
    if (strcmp(thru, hub) == 0) return 0;
    char itsThru[33] = {0}, affinities[45] = {0};
    uint32_t rc = xfrcmd_thru_status(ccb, thru, itsThru, affinities);
    if (rc != 0) return rc;
    if (AFF_test(affinities, XFR_AFF_SERVER_CLASS)) {
        if (AFF_test(affinities, XFR_AFF_TRANSFER)) return 0;
        TRC1(TRC1_ERROR, "Remote server <%s> does not have the XFR feature", thru);
        return 25;
    }
    /* The thru node manages the target for a server of its own. */
    char serverThru[33] = {0};
    memset(affinities, 0, sizeof affinities);
    rc = xfrcmd_thru_status(ccb, itsThru, serverThru, affinities);
    if (rc != 0) return rc;
    /* thru is replaced before the test, so the trace message names the server that was examined. */
    memcpy(thru, itsThru, sizeof itsThru);
    if (!AFF_test(affinities, XFR_AFF_SERVER_CLASS) || !AFF_test(affinities, XFR_AFF_TRANSFER)) {
        TRC1(TRC1_ERROR, "Thru node <%s> is not a monitoring server with the XFR feature", thru);
        return 25;
    }
    return 0;
}

/* The block is changed only when all three checks pass; after a failure resolvedThruNode keeps its
   old content. */
uint32_t validateMSN(_xfr_requeststruct *ccb)
{
    TRC1_FUNCTION();
    /* The limit of 32 matches the 33-byte name buffers used throughout, which keep one byte for
       the terminator. */
    if (ccb->MSN == NULL || ccb->MSN[0] == '\0' || strlen(ccb->MSN) > 32) {
        TRC1(TRC1_ERROR, "Managed system name missing, empty or longer than 32 characters");
        return 4;
    }
    char hub[33] = {0}, thru[33] = {0};
    uint32_t rc = isHubXFRReady(ccb, hub);
    if (rc == 0) rc = isAgentXFRReady(ccb, thru);
    if (rc == 0) rc = isThruNodeXFRReady(ccb, hub, thru);
    if (rc != 0) return rc;
    memset(ccb->resolvedThruNode, 0, sizeof ccb->resolvedThruNode);
    memcpy(ccb->resolvedThruNode, thru, sizeof thru);
    return 0;
}

/* rec->node must be filled in beforehand, and xfrcmd_set_node does that. The other fields are
   complete only when 0 is returned. */
uint32_t getNodeStatusRecord(xfrcmd_buf *work, _xfr_requeststruct *ccb, _nodestatusrec *rec)
{
    TRC1_FUNCTION();
    if (rec->node[0] == '\0') {
        TRC1(TRC1_ERROR, "No node name to look up");
        return 4;
    }
    /* The buffer is reused from one lookup to the next, so the old statement is dropped first. The
       failed flag is not reset: after one failed append, later lookups with this buffer return 27. */
    work->len = 0;
    if (work->text) work->text[0] = '\0';
    xfrcmd_select(work, "THRUNODE, NODETYPE, AFFINITIES, JQONLINE", "INODESTS", "NODE", rec->node, NULL);
    if (work->failed) return 27;
    char *response = NULL;
    uint32_t rc = xfrcmd_query(ccb, work->text, &response);
    if (rc != 0) return rc;
    rc = checkForRow(response);
    if (rc == 0) rc = setValue(response, XFR_TAG("THRUNODE"), rec->thruNode, sizeof rec->thruNode);
    if (rc == 0) rc = setValue(response, XFR_TAG("AFFINITIES"), rec->affinities, sizeof rec->affinities);
    if (rc == 0) rc = setValue(response, XFR_TAG("JQONLINE"), rec->online, sizeof rec->online);
    /* A column can be present and yet empty; this stops the walk before it goes on with an empty
       node name. */
    if (rc == 0 && (rec->thruNode[0] == '\0' || rec->affinities[0] == '\0' || rec->online[0] == '\0')) {
        TRC1(TRC1_ERROR, "Status of node <%s> has an empty value", rec->node);
        rc = 27;
    }
    free(response);
    return rc;
}

/* Clearing the record first removes values of an earlier lookup and supplies the terminator after
   at most 32 copied characters. */
static void xfrcmd_set_node(_nodestatusrec *rec, const char *node)
{
    memset(rec, 0, sizeof *rec);
    size_t n = strlen(node);
    if (n > 32) n = 32;
    memcpy(rec->node, node, n);
}

/* Walks up from the target: the node itself, its thru node and, if that is not a server, the thru
   node's own thru node. work is an initialized scratch buffer that the caller frees. */
uint32_t resolveHbxNode(xfrcmd_buf *work, _xfr_requeststructexec *ccb)
{
    TRC1_FUNCTION();
    _xfr_requeststruct *c = &ccb->common;
    if (c->MSN == NULL || c->MSN[0] == '\0' || strlen(c->MSN) > 32) {
        TRC1(TRC1_ERROR, "Managed system name missing, empty or longer than 32 characters");
        return 4;
    }
    _nodestatusrec rec;
    xfrcmd_set_node(&rec, c->MSN);
    uint32_t rc = getNodeStatusRecord(work, c, &rec);
    if (rc != 0) return rc;
    if (AFF_test(rec.affinities, XFR_AFF_SERVER_CLASS)) {
        TRC1(TRC1_ERROR, "Hubrex cannot be an execute action target.");
        return 4;
    }
    if (rec.online[0] != 'Y') {
        TRC1(TRC1_ERROR, "Node <%s> is not online", c->MSN);
        return 5;
    }
    _nodestatusrec thru;
    xfrcmd_set_node(&thru, rec.thruNode);
    rc = getNodeStatusRecord(work, c, &thru);
    if (rc != 0) return rc;
    /* Cleared only after the second lookup succeeded, so an earlier failure keeps the old name,
       while a failure of the third lookup leaves it empty. */
    memset(c->resolvedThruNode, 0, sizeof c->resolvedThruNode);
    if (AFF_test(thru.affinities, XFR_AFF_SERVER_CLASS)) {
        memcpy(c->resolvedThruNode, thru.node, sizeof thru.node);
        return 0;
    }
    _nodestatusrec server;
    xfrcmd_set_node(&server, thru.thruNode);
    /* This lookup only confirms that the hub has a complete status for the node; its affinities
       are not tested here. */
    rc = getNodeStatusRecord(work, c, &server);
    if (rc != 0) return rc;
    memcpy(c->resolvedThruNode, server.node, sizeof server.node);
    return 0;
}
