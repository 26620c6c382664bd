/* The message handler: decodes each datagram into its static work area, applies the version
 * and security rules, counts and reports failures, and answers requests or hands
 * notifications to the host's hooks. */
#include "snmp_mh.h"

#include <stdlib.h>
#include <string.h>

#include "snmp_authv3.h"
#include "snmp_fwrkmib.h"
#include "snmp_gen.h"
#include "snmp_moh.h"
#include "snmp_print.h"
#include "snmp_stats.h"
#include "ywn.h"

/* Takes one datagram from raw bytes to its outcome: a response, a report, a call to a notification
   hook or just a counted error. snmp_init_message_handler must succeed first, as it allocates the
   work areas and ties them to mh_dMSG. snmp_process_message then copies and decodes the datagram,
   has snmp_auth_msg_v3 judge version 3, dispatches on the PDU type and encodes the answer from the
   same structures. These statics are reused by each call without a lock, so calls must not
   overlap, and what a hook receives points into memory that the next datagram overwrites. */
#define MH_ROOM 4096u
#define MH_DATAGRAM 65536u

/* The decoded message; its community, request and trap pointers are set once at initialisation and
   lead to the areas below. */
static snmp_message mh_dMSG;
static snmp_request *mh_request;
static snmp_trap *mh_trap;
static uint8_t mh_community[256];
/* Own copy of the datagram, needed because an error answer decodes the same bytes a second time. */
static uint8_t *mh_datagram;
/* Describes the encoded input; the report generator also gets it after a failed decode. */
static snmp_msg_buffer mh_eMSG;
static snmp_net_addr request_origin;
/* Time in seconds of the next clean-up; it starts at zero, so the first datagram triggers one. */
static uint32_t cleanup_due;

int snmp_init_message_handler(void) {
    TRC1_FUNCTION();
    /* Each area is allocated only if it is still missing, so a call after an out-of-memory failure
       resumes where the last one stopped and a repeated call keeps the existing areas. */
    if (!mh_request) mh_request = snmp_create_snmp_request(1, MH_ROOM);
    if (!mh_request) return SNMP_RC_OUT_OF_MEMORY;
    if (!mh_trap) mh_trap = (snmp_trap *)calloc(1, snmp_trap_size(MH_ROOM));
    if (!mh_trap) return SNMP_RC_OUT_OF_MEMORY;
    if (!mh_datagram) mh_datagram = (uint8_t *)malloc(MH_DATAGRAM);
    if (!mh_datagram) return SNMP_RC_OUT_OF_MEMORY;
    mh_request->varBind_count = 0;
    mh_dMSG.community = mh_community;
    mh_dMSG.community_size = sizeof mh_community;
    mh_dMSG.request = mh_request;
    mh_dMSG.request_size = (uint32_t)snmp_request_size(MH_ROOM);
    mh_dMSG.trap = mh_trap;
    mh_dMSG.trap_size = (uint32_t)snmp_trap_size(MH_ROOM);
    return 0;
}

int snmp_init_ovalis(void) {
    TRC1_FUNCTION();
    snmp_debug_init();
    int h = snmp_init_message_handler();
    /* Runs even if the handler's initialisation failed; when both fail, the generator's code is
       the one returned. */
    int g = snmp_init_message_generator();
    return g ? g : h;
}

/* Takes 232 bytes off the peer's maximum message size and caps the result at that of a 4096-byte
   message: 1500 gives 1268, while 4096 and above give 3864. */
int get_v2_mms_v3(uint32_t mms) { return mms < 4096u ? (int)mms - 232 : 3864; }

int snmp_base_cleanup(void) { return (int)(snmp_ipc_time_in_seconds() + 300u); }

int snmp_reset_ovalis(uint32_t type) {
    if (type == 3) return snmp_reset_snmp_group();
    if (type != 1 && type != 2) return SNMP_RC_INVALID_RESET_TYPE;
    /* All four resets run before a result is looked at, so one failure does not stop the others;
       the first non-zero code in this order is returned. */
    int u = snmp_usm_reset_usmStats(), a = snmp_appl_reset_applStats(), m = snmp_mpd_reset_mpdStats(),
        s = snmp_reset_snmp_group();
    return u ? u : a ? a : m ? m : s;
}

int snmp_convert_pdu_v2_to_v1(snmp_request *r) {
    if (!r) return 0;
    int32_t es = r->error_status;
    /* SNMPv1 knows only the codes 0 to 5, which pass unchanged. Access, creation and naming errors
       become noSuchName, wrong-value errors become badValue, and the rest becomes genErr. */
    if (es == 6 || es == 11 || es == 16 || es == 17 || es == 18) es = SNMP_ERR_NOSUCHNAME;
    else if (es == 7 || es == 8 || es == 9 || es == 10 || es == 12) es = SNMP_ERR_BADVALUE;
    else if (es >= 13 || es < 0) es = SNMP_ERR_GENERR;
    r->error_status = es;
    /* With a valid error index only the bindings up to and including the failing one are examined:
       index 2 of 5 bindings checks the first two. */
    uint32_t end = r->error_index > 0 && (uint32_t)r->error_index < r->varBind_count ? (uint32_t)r->error_index
                                                                                    : r->varBind_count;
    uint32_t i = 0;
    for (; i < end; i++) {
        const snmp_container *v = r->varBinds[i].value;
        /* SNMPv1 has neither Counter64 nor the exception values, so the first such binding turns
           the whole answer into noSuchName. One at i = 1 gives error index 2, replacing any
           earlier status. */
        if (v && (v->smi_type == SNMP_SMI_COUNTER64 ||
                  (v->smi_type >= SNMP_SMI_NOSUCHOBJECT && v->smi_type <= SNMP_SMI_ENDOFMIBVIEW))) {
            r->error_status = SNMP_ERR_NOSUCHNAME;
            r->error_index = (int32_t)i + 1;
            return (int)i + 1;
        }
    }
    return (int)i;
}

/* Bumps the counter of a code; 1 when the code has one. */
static int mh_count(int code) {
    switch (code) {
    case SNMP_RC_MPD_UNKNOWN_SECMODEL: mpdStats_a[1]++; return 1;
    case SNMP_RC_MPD_UNKNOWN_PDU_HANDLER: mpdStats_a[3]++; return 1;
    case SNMP_RC_USM_UNKNOWN_USERNAME: usmStats_a[3]++; return 1;
    case SNMP_RC_USM_UNSUPPORTED_SECLEVEL: usmStats_a[1]++; return 1;
    case SNMP_RC_USM_WRONG_DIGEST: usmStats_a[5]++; return 1;
    case SNMP_RC_USM_NOT_IN_WINDOW: usmStats_a[2]++; return 1;
    case SNMP_RC_USM_UNKNOWN_ENGINEID: usmStats_a[4]++; return 1;
    case SNMP_RC_USM_DECRYPTION_ERROR: usmStats_a[6]++; return 1;
    case SNMP_RC_APPL_UNKNOWN_CONTEXT: applStats_a[5]++; return 1;
    default:
        /* The codes run downwards, so the "first" code of this range is its upper bound; all of
           them share one counter. */
        if (code <= SNMP_RC_MPD_INVALID_HDR_DATA && code >= SNMP_RC_MPD_INVALID_SECPARMS) {
            mpdStats_a[2]++;
            return 1;
        }
        return 0;
    }
}

static void mh_authentication_failure(void) {
    snmp_trap t;
    memset(&t, 0, sizeof t);
    /* Generic trap 4 is authenticationFailure in SNMPv1. */
    t.generic_trap = 4;
    snmp_generate_trap(&t);
}

/* The message-level fields into the decoded request (pointing into the work areas). */
static void mh_fill_request(snmp_message *m) {
    /* Only pointers and lengths are set, nothing is copied. After each new decode this must run
       again, or the request keeps values of the earlier one. */
    snmp_request *r = m->request;
    r->version = m->version;
    r->msgID = m->msgID;
    r->msgMaxSize = m->msgMaxSize;
    r->securityModel = m->securityModel;
    r->securityLevel = m->securityLevel;
    if (m->version == 3) {
        r->securityName.length = m->userName_len;
        r->securityName.bytes = m->userName;
    } else {
        r->securityName.length = m->community_len;
        r->securityName.bytes = m->community;
    }
    r->contextEngineID.length = m->contextEngineID_len;
    r->contextEngineID.bytes = m->contextEngineID;
    r->contextName.length = m->contextName_len;
    r->contextName.bytes = m->contextName;
    r->community = m->community;
    r->community_len = m->community_len;
    r->address = &request_origin;
    r->pdu_type = m->pdu_type;
}

/* The PDU types that call for an answer; only these get a tooBig when decoding runs out of room. */
static int mh_is_request(uint8_t pdu) {
    return pdu == SNMP_PDU_GET || pdu == SNMP_PDU_GETNEXT || pdu == SNMP_PDU_SET || pdu == SNMP_PDU_GETBULK ||
           pdu == SNMP_PDU_INFORM;
}

static int mh_decode(uint32_t flags, uint32_t length) {
    mh_eMSG.data = mh_datagram;
    mh_eMSG.data_len = length;
    mh_eMSG.flags = flags;
    return snmp_decode_message(&mh_dMSG, &mh_eMSG);
}

/* A GetResponse tooBig without bindings; the binding count is put back. */
static int mh_send_too_big(snmp_message *m) {
    /* Count, error status and error index are restored after the attempt, but pdu_type stays a
       response in both structures. */
    snmp_request *r = m->request;
    uint32_t count = r->varBind_count;
    int32_t es = r->error_status, ei = r->error_index;
    r->varBind_count = 0;
    r->error_status = SNMP_ERR_TOOBIG;
    r->error_index = 0;
    r->pdu_type = SNMP_PDU_RESPONSE;
    m->pdu_type = SNMP_PDU_RESPONSE;
    int rc = snmp_generate_message(&request_origin, m);
    r->varBind_count = count;
    r->error_status = es;
    r->error_index = ei;
    return rc;
}

int snmp_process_message(const snmp_net_addr *origin, const uint8_t *data, int length) {
    TRC1_FUNCTION();
    if (!mh_request || !mh_datagram || !origin || !data) return SNMP_RC_NULL_PTR;
    uint32_t now = snmp_ipc_time_in_seconds();
    if (now >= cleanup_due) cleanup_due = (uint32_t)snmp_base_cleanup();
    request_origin = *origin;
    /* Only an SNMPv3 message of this call names a user: none is left from an earlier one. */
    current_usm_user_p = NULL;
    snmp_message *m = &mh_dMSG;
    m->origin = &request_origin;
    /* Cleared so that a decode that stops early leaves nothing from the previous datagram; the
       tooBig branch below, for one, relies on pdu_type. */
    m->pdu_type = 0;
    m->msgMaxSize = 0;
    m->msgFlags = 0;
    m->contextName_len = 0;
    m->userName_len = 0;
    snmpgroup[SNMP_STAT_IN_PKTS]++;
    if (length <= 0 || (uint32_t)length > MH_DATAGRAM) {
        snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS]++;
        return SNMP_RC_DECODE_ERROR;
    }
    memcpy(mh_datagram, data, (size_t)length);
    int rc = mh_decode(0, (uint32_t)length);
    if (rc) {
        if (rc == SNMP_RC_DECODE_ERROR) {
            snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS]++;
            return rc;
        }
        if (rc <= SNMP_RC_MPD_INVALID_HDR_DATA && rc >= SNMP_RC_MPD_INVALID_SECPARMS) {
            /* The exact code is counted and returned, while the report carries the general
               invalid-message code. */
            mh_count(rc);
            m->request->request_id = 0;
            m->contextName_len = 0;
            snmp_generate_report_pdu(m, &mh_eMSG, SNMP_RC_MPD_INVALID_MESSAGE);
            return rc;
        }
        if (m->version == 3 && mh_count(rc)) {
            /* Refused before its scoped PDU was read (an authPriv message is not decrypted
             * after a failed check): neither the context nor the request-id is known. */
            m->request->request_id = 0;
            m->contextName_len = 0;
            m->pdu_type = 0;
            snmp_generate_report_pdu(m, &mh_eMSG, rc);
            if (rc == SNMP_RC_USM_WRONG_DIGEST) mh_authentication_failure();
            return rc;
        }
        /* The message was readable but too large for the work areas. A request gets a tooBig
           answer, and the call then counts as a success; if even that cannot be sent, it is
           counted as a silent drop. */
        if ((rc == SNMP_RC_OUT_OF_MEMORY || rc == SNMP_RC_OUT_OF_BUFFER || rc == SNMP_RC_OUT_OF_VARBINDS) &&
            mh_is_request(m->pdu_type) && (m->version == 0 || m->version == 1 || m->version == 3)) {
            if (m->version != 3) {
                /* The security model is the version field plus one: 0 (SNMPv1) gives 1 and 1
                   (SNMPv2c) gives 2. */
                m->securityModel = m->version + 1;
                m->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            }
            mh_fill_request(m);
            if (mh_send_too_big(m) == 0) return 0;
            snmpgroup[SNMP_STAT_SILENT_DROPS]++;
        }
        return rc;
    }
    if (m->version == 0 || m->version == 1) {
        m->securityModel = m->version + 1;
        m->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        m->contextName_len = 0;
    } else if (m->version == 3) {
        int verdict = snmp_auth_msg_v3(&request_origin, m);
        if (verdict) {
            /* Only verdicts in this descending range, or an unknown context, are counted and
               reported; other verdicts are just returned to the caller. */
            if (verdict == SNMP_RC_APPL_UNKNOWN_CONTEXT ||
                (verdict <= SNMP_RC_MPD_UNKNOWN_PDU_HANDLER && verdict >= SNMP_RC_USM_DECRYPTION_ERROR)) {
                mh_count(verdict);
                snmp_generate_report_pdu(m, &mh_eMSG, verdict);
            }
            if (verdict == SNMP_RC_NOT_AUTHENTICATED || verdict == SNMP_RC_USM_WRONG_DIGEST) mh_authentication_failure();
            return verdict;
        }
    } else {
        snmpgroup[SNMP_STAT_IN_BAD_VERSIONS]++;
        return SNMP_RC_NOK;
    }
    snmp_request *r = m->request;
    switch (m->pdu_type) {
    /* Responses, notifications and reports end in their hook, whose result is returned; nothing is
       sent back from here. */
    case SNMP_PDU_RESPONSE: mh_fill_request(m); return handle_snmp_response(r);
    case SNMP_PDU_TRAPV2: mh_fill_request(m); return handle_snmp_trapv2(r);
    case SNMP_PDU_REPORT: mh_fill_request(m); return handle_snmp_report(r);
    case SNMP_PDU_TRAP:
        mh_trap->community = m->community;
        mh_trap->community_len = m->community_len;
        mh_trap->origin = &request_origin;
        return handle_snmp_trap(mh_trap);
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_SET:
    case SNMP_PDU_GETBULK:
    case SNMP_PDU_INFORM:
        mh_fill_request(m);
        /* The handler starts from "no error", because a non-zero status afterwards selects the
           error answer below. */
        r->error_status = 0;
        r->error_index = 0;
        break;
    default: return SNMP_RC_NOK;
    }
    if (m->pdu_type == SNMP_PDU_GETBULK) {
        if (m->version == 0) return SNMP_RC_NOK;
        /* Limits the size of the bulk answer. For SNMPv2c the community length plus 34 comes off
           4096, so a 6-character community leaves 4056. */
        snmp_mh_max_resp_size = m->version == 3 ? get_v2_mms_v3((uint32_t)m->msgMaxSize) : 4096 - ((int32_t)m->community_len + 34);
    }
    uint8_t pdu = m->pdu_type;
    int result;
    if (pdu == SNMP_PDU_INFORM) {
        if (m->version == 0) return SNMP_RC_NOK;
        result = handle_snmp_inform(r);
    } else {
        uint32_t room = MH_ROOM;
        result = handle_snmp_request(r, &room);
    }
    /* In this case no response is sent from here, and the datagram counts as handled. */
    if (result == SNMP_RC_NEED_RESPONSE) return 0;
    /* An unexpected handler code becomes genErr on the first binding. SNMP_RC_NOK and
       SNMP_RC_NOT_IN_VIEW are exempt and keep the status the handler left in the request. */
    if (result != 0 && result != SNMP_RC_NOK && result != SNMP_RC_NOT_IN_VIEW) {
        r->error_status = SNMP_ERR_GENERR;
        r->error_index = 1;
    }
    /* Must come before the status test, since the conversion itself can turn a good answer into an
       error. */
    if (m->version == 0) snmp_convert_pdu_v2_to_v1(r);
    if (r->error_status != 0) {
        int32_t es = r->error_status, ei = r->error_index;
        /* An error answer carries the bindings as they were asked, so the request is decoded
           afresh from the saved datagram. Status and index are kept in locals, because they belong
           to the processing and not to the received message. */
        int drc = mh_decode(SNMP_MSG_BUFFER_SKIP_SECURITY, (uint32_t)length);
        if (drc) return drc;
        if (m->version == 0 || m->version == 1) {
            m->securityModel = m->version + 1;
            m->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            m->contextName_len = 0;
        }
        mh_fill_request(m);
        r->error_status = es;
        r->error_index = ei;
    }
    r->pdu_type = SNMP_PDU_RESPONSE;
    m->pdu_type = SNMP_PDU_RESPONSE;
    int send = snmp_generate_message(&request_origin, m);
    if (pdu == SNMP_PDU_GETBULK && r->error_status == 0) {
        /* A bulk answer may be shortened, so bindings are dropped from the end, one per attempt,
           until it fits: if 7 of 10 fit, the fourth attempt succeeds. At least one binding stays;
           if that is still too large, tooBig follows. */
        while ((send == SNMP_RC_OUT_OF_MEMORY || send == SNMP_RC_OUT_OF_BUFFER || send == SNMP_RC_EXCEEDED_LIMITS) &&
               r->varBind_count > 1) {
            r->varBind_count--;
            send = snmp_generate_message(&request_origin, m);
        }
    }
    if (send == SNMP_RC_EXCEEDED_LIMITS || send == SNMP_RC_OUT_OF_BUFFER || send == SNMP_RC_OUT_OF_MEMORY)
        send = mh_send_too_big(m);
    /* A failure to send takes precedence over the handler's own result. */
    return send ? send : result;
}
