/* Printing and value formatting. */
#include "snmp_print.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "s_adutil.h"
#include "snmp_fwrkmib.h"
#include "ywn.h"

int32_t snmp_debug_printf = 0, snmp_debug_error = 1, snmp_debug_dump = 0;

static const char *const snmp_rc_text[] = {
    "SNMP_RC_OK", "SNMP_RC_NOK", "SNMP_RC_NOT_FOUND", "SNMP_RC_DUPLICATE", "SNMP_RC_OUT_OF_MEMORY",
    "SNMP_RC_OUT_OF_BUFFER", "SNMP_RC_OUT_OF_VARBINDS", "SNMP_RC_EXCEEDED_LIMITS", "SNMP_RC_INVALID_TRAP_TYPE",
    "SNMP_RC_INVALID_OID", "SNMP_RC_INVALID_VALUE", "SNMP_RC_INVALID_VALUE_REP", "SNMP_RC_DECODE_ERROR",
    "SNMP_RC_ENCODE_ERROR", "SNMP_RC_NOT_AUTHENTICATED", "SNMP_RC_INVALID_RESET_TYPE", "SNMP_RC_NO_CONNECTION",
    "SNMP_RC_WRONG_SUBAGENT", "SNMP_RC_TIMEOUT", "SNMP_RC_INVALID_SUBAGENT_TYPE", "SNMP_RC_INVALID_SNMP_DOMAIN",
    "SNMP_RC_INVALID_PDU_TYPE", "SNMP_RC_NEED_RESPONSE", "SNMP_RC_NEED_OPEN_FIRST", "SNMP_RC_HIGH_PRIOR_REGISTERED",
    "SNMP_RC_VIEW_SELECT_NO_SUPPORT", "SNMP_RC_BULK_SELECT_NO_SUPPORT", "?? unused ??", "SNMP_RC_UNSUPPORTED_QOS",
    "SNMP_RC_UNKNOWN_USER", "SNMP_RC_NOT_IN_VIEW", "SNMP_RC_UNAUTHORIZED_OPERATION", "SNMP_RC_NOT_IN_WINDOW",
    "SNMP_RC_WRONG_DIGEST", "SNMP_RC_UNKNOWN_CONTEXT", "SNMP_RC_UNKNOWN_ACL", "SNMP_RC_INCONSISTENT_VALUE",
    "SNMP_RC_INVALID_ASCII_NVT", "SNMP_RC_INVALID_PROXY", "SNMP_RC_DECRYPT_ERROR", "SNMP_RC_UNKNOWN_USEC_MODEL",
    "SNMP_RC_INVALID_PARAMETERS", "SNMP_RC_INVALID_USER_NAME", "SNMP_RC_INVALID_CTX_SELECTOR",
    "SNMP_RC_INVALID_MD5_DIGEST", "SNMP_RC_UNKNOWN_AGENTID", "SNMP_RC_CODE_OUT_OF_SYNC", "SNMP_RC_DUPLICATE_SAME",
    "SNMP_RC_MPD_INVALID_HDR_DATA", "SNMP_RC_MPD_INVALID_MSGID", "SNMP_RC_MPD_INVALID_MMS",
    "SNMP_RC_MPD_INVALID_MSGFLAGS", "SNMP_RC_MPD_INVALID_SECMODEL", "SNMP_RC_MPD_INVALID_AUTHENGINEID",
    "SNMP_RC_MPD_INVALID_AUTHBOOTS", "SNMP_RC_MPD_INVALID_AUTHTIME", "SNMP_RC_MPD_INVALID_USERNAME",
    "SNMP_RC_MPD_INVALID_CTXENGINEID", "SNMP_RC_MPD_INVALID_CTXNAME", "SNMP_RC_MPD_INVALID_SECPARMS",
    "SNMP_RC_MPD_UNKNOWN_SECMODEL", "SNMP_RC_MPD_INVALID_MESSAGE", "SNMP_RC_MPD_UNKNOWN_PDU_HANDLER",
    "SNMP_RC_USM_UNKNOWN_USERNAME", "SNMP_RC_USM_UNSUPPORTED_SECLEVEL", "SNMP_RC_USM_WRONG_DIGEST",
    "SNMP_RC_USM_NOT_IN_WINDOW", "SNMP_RC_USM_UNKNOWN_ENGINEID", "SNMP_RC_USM_DECRYPTION_ERROR", "SNMP_RC_NULL_PTR",
    "SNMP_RC_INCORRECT_LENGTH", "SNMP_RC_APPL_UNKNOWN_CONTEXT", "SNMP_RC_APPL_UNAVAILABLE_CONTEXT",
    "SNMP_RC_Unknown yet"};

static const char *const error_text[] = {
    "noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr", "noAccess", "wrongType", "wrongLength",
    "wrongEncoding", "wrongValue", "noCreation", "inconsistentValue", "resourceUnavailable", "commitFailed",
    "undoFailed", "authorizationError", "notWritable", "inconsistentName", "*** Unknown error-status ***"};
static const char *const pdu_types[] = {"GetRequest", "GetNextRequest", "GetResponse", "SetRequest", "Trap",
                                        "GetBulk", "Inform", "TrapV2", "Report", "Unknown"};
static const char *const secmdl_text[] = {"any", "SNMPv1", "SNMPv2c", "USM", "*** unknown securityModel ***"};
static const char *const seclvl_text[] = {"invalid", "noAuthNoPriv", "authNoPriv", "authPriv",
                                          "*** unknown securityLevel ***"};
static const char *const truth_val_text[] = {"unknown/other", "true", "false"};
static const char *const row_status_text[] = {"unknown/other", "active", "notInService", "notReady",
                                              "createAndGo", "createAndWait", "destroy"};
static const char *const stor_type_text[] = {"unknown/other", "other", "volatile", "nonVolatile", "permanent",
                                             "readOnly"};

const char *snmp_get_ptr_into_text_table(const char *const *table, int index, int count) {
    return index < 0 || index >= count ? table[count] : table[index];
}

const char *snmp_get_ptr_to_error_text(int e) { return snmp_get_ptr_into_text_table(error_text, e, 19); }

const char *snmp_get_ptr_to_snmp_rc_text(int code) {
    long m = code < 0 ? -(long)code : code;
    return m > 72 ? snmp_rc_text[73] : snmp_rc_text[m];
}

const char *snmp_timeTicks_to_string(uint32_t t) {
    static SNMP_THREAD_LOCAL char text[64];
    unsigned long days = t / 8640000u;
    unsigned hours = (t / 360000u) % 24u, minutes = (t / 6000u) % 60u, seconds = (t / 100u) % 60u, hundredths = t % 100u;
    int n = snprintf(text, sizeof text, "%lu - ", (unsigned long)t);
    if (days > 0) n += snprintf(text + n, sizeof text - (size_t)n, "%ld days, ", (long)days);
    if (days > 0 || hours > 0) n += snprintf(text + n, sizeof text - (size_t)n, "%d hours, ", (int)hours);
    if (days > 0 || hours > 0 || minutes > 0) n += snprintf(text + n, sizeof text - (size_t)n, "%d minutes, ", (int)minutes);
    snprintf(text + n, sizeof text - (size_t)n, "%d.%02d seconds", (int)seconds, (int)hundredths);
    return text;
}

const char *snmp_adminString_to_str(const snmp_adminString *s) {
    static SNMP_THREAD_LOCAL char text[256];
    if (!s) return NULL;
    uint32_t n = s->length < 255 ? s->length : 255;
    if (n && s->bytes) memcpy(text, s->bytes, n);
    else n = 0;
    text[n] = '\0';
    return text;
}

const char *bfr_to_hex_string(const uint8_t *bytes, uint32_t count) {
    static SNMP_THREAD_LOCAL char text[257];
    uint32_t n = count > 128 ? 128 : count;
    text[0] = '\0';
    for (uint32_t i = 0; bytes && i < n; i++) snprintf(text + 2 * i, 3, "%2.2x", bytes[i]);
    return text;
}

char *snmp_oid_to_string(const snmp_container *oid) {
    if (!oid || oid->value_rep != SNMP_VALUE_REP_OID) return NULL;
    size_t cap = 11u * oid->size_in_use + 1u;
    char *t = (char *)malloc(cap);
    if (!t) return NULL;
    size_t n = 0;
    t[0] = '\0';
    for (uint32_t i = 0; i < oid->size_in_use; i++)
        n += (size_t)snprintf(t + n, cap - n, i ? ".%" PRIu32 : "%" PRIu32, SNMP_SUBIDS(oid)[i]);
    return t;
}

static char *text_of(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static char *text_of(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *t = NULL;
    if (vasprintf(&t, fmt, ap) < 0) t = NULL;
    va_end(ap);
    return t;
}

char *snmp_value_to_string_format(const snmp_container *c, int plain) {
    if (!c) return NULL;
    switch (c->value_rep) {
    case SNMP_VALUE_REP_UNSIGNED:
    case SNMP_VALUE_REP_SIGNED: {
        int32_t i = SNMP_INT(c);
        uint32_t u = SNMP_UINT(c);
        const char *name = NULL;
        switch (c->tc_type) {
        case SNMP_TC_TruthValue: name = i >= 1 && i <= 2 ? truth_val_text[i] : truth_val_text[0]; break;
        case SNMP_TC_RowStatus: name = i >= 1 && i <= 6 ? row_status_text[i] : row_status_text[0]; break;
        case SNMP_TC_StorageType: name = i >= 1 && i <= 5 ? stor_type_text[i] : stor_type_text[0]; break;
        case SNMP_TC_TimeStamp: return plain ? text_of("%" PRIu32, u) : text_of("%s", snmp_timeTicks_to_string(u));
        case SNMP_TC_TimeInterval: return plain ? text_of("%" PRId32, i) : text_of("%s", snmp_timeTicks_to_string(u));
        default: break;
        }
        if (name) return plain ? text_of("%" PRId32, i) : text_of("%.*s (%ld)", 64, name, (long)i);
        switch (c->smi_type) {
        case SNMP_SMI_IPADDRESS: {
            const uint8_t *o = SNMP_OCTETS(c);
            return text_of("%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
        }
        case SNMP_SMI_COUNTER32:
        case SNMP_SMI_GAUGE32: return text_of("%" PRIu32, u);
        case SNMP_SMI_TIMETICKS: return plain ? text_of("%" PRIu32, u) : text_of("%s", snmp_timeTicks_to_string(u));
        default: return c->value_rep == SNMP_VALUE_REP_UNSIGNED && c->smi_type != SNMP_SMI_INTEGER ? text_of("%" PRIu32, u)
                                                                                                   : text_of("%" PRId32, i);
        }
    }
    case SNMP_VALUE_REP_COUNTER64:
        return text_of("%" PRIu64, ((uint64_t)SNMP_U64(c)[0] << 32) | SNMP_U64(c)[1]);
    case SNMP_VALUE_REP_OCTETS: {
        const uint8_t *o = SNMP_OCTETS(c);
        uint32_t n = c->size_in_use;
        if (c->tc_type == SNMP_TC_PhysAddress || c->tc_type == SNMP_TC_MacAddress) {
            char *t = (char *)malloc(3u * n + 1u);
            if (!t) return NULL;
            t[0] = '\0';
            for (uint32_t i = 0; i < n; i++) snprintf(t + 3 * i, 4, "%2.2x:", o[i]);
            if (n) t[3 * n - 1] = '\0';
            return t;
        }
        if (c->tc_type == SNMP_TC_DateAndTime && n >= 8) {
            char *t = text_of("%hu-%d-%d,%d:%d:%d.%d", (unsigned short)((o[0] << 8) | o[1]), o[2], o[3], o[4], o[5], o[6], o[7]);
            if (t && n >= 11) {
                char *u = text_of("%s,UTC%c%d:%d", t, o[8], o[9], o[10]);
                free(t);
                t = u;
            }
            return t;
        }
        int nul_inside = n > 1 && memchr(o, 0, n - 1) != NULL;
        if (snmp_is_nvt_ascii(o, n, 1) && !nul_inside) {
            char *t = (char *)malloc(n + 1u);
            if (!t) return NULL;
            memcpy(t, o, n);
            t[n] = '\0';
            return t;
        }
        if (n == 0) return text_of("%s", "");
        char *t = (char *)malloc(2u * n + 3u);
        if (!t) return NULL;
        memcpy(t, "0x", 3);
        for (uint32_t i = 0; i < n; i++) snprintf(t + 2 + 2 * i, 3, "%2.2x", o[i]);
        return t;
    }
    case SNMP_VALUE_REP_OID: return snmp_oid_to_string(c);
    case SNMP_VALUE_REP_NONE:
        switch (c->smi_type) {
        case SNMP_SMI_NOSUCHOBJECT: return text_of("%s", "noSuchObject");
        case SNMP_SMI_NOSUCHINSTANCE: return text_of("%s", "noSuchInstance");
        case SNMP_SMI_ENDOFMIBVIEW: return text_of("%s", "endOfMibView");
        default: return text_of("%s", "");
        }
    default: return NULL;
    }
}

/* Appends to a growing text. */
typedef struct text_buf {
    char *t;
    size_t n, cap;
} text_buf;

static void add(text_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void add(text_buf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *piece = NULL;
    int k = vasprintf(&piece, fmt, ap);
    va_end(ap);
    if (k < 0) return;
    if (b->n + (size_t)k + 1 > b->cap) {
        size_t cap = (b->cap + (size_t)k + 1) * 2;
        char *t = (char *)realloc(b->t, cap);
        if (!t) {
            free(piece);
            return;
        }
        b->t = t;
        b->cap = cap;
    }
    memcpy(b->t + b->n, piece, (size_t)k + 1);
    b->n += (size_t)k;
    free(piece);
}

static void add_octets(text_buf *b, const char *label, const uint8_t *o, uint32_t n) {
    add(b, "%-17s", label);
    if (n == 0) add(b, "<empty string>\n");
    else if (snmp_is_nvt_ascii(o, n, 0)) add(b, "%.*s\n", (int)n, (const char *)o);
    else add(b, "<non-ASCII octet string>\n");
    if (n) add(b, "%-17s%s\n", " ..in hex:", bfr_to_hex_string(o, n));
}

static void add_varBinds(text_buf *b, const snmp_varBind *vbs, uint32_t count, int skip_counter64) {
    for (uint32_t i = 0; i < count; i++) {
        if (!vbs[i].name || !vbs[i].value) continue;
        if (skip_counter64 && vbs[i].value->smi_type == SNMP_SMI_COUNTER64) continue;
        char *n = snmp_oid_to_string(vbs[i].name);
        char *v = snmp_value_to_string_format(vbs[i].value, 0);
        add(b, "\nvarBind oid:     %s\n        value:   %s", n ? n : "<can't print>",
            v ? (strlen(v) > 512 ? "<can't print too big >" : v) : "<can't print>");
        free(n);
        free(v);
    }
}

char *snmp_format_message(const snmp_message *m) {
    text_buf b = {NULL, 0, 0};
    if (!m) return NULL;
    switch (m->version) {
    case 0: add(&b, "version:         SNMPv1\n"); break;
    case 1: add(&b, "version:         SNMPv2C\n"); break;
    case 3:
        add(&b, "version:         SNMPv3\nmsgID:           %ld\nmsgMaxSize:      %ld\n", (long)m->msgID, (long)m->msgMaxSize);
        add(&b, "msgSecModel:     %s\n", snmp_get_ptr_into_text_table(secmdl_text, m->securityModel, 4));
        add(&b, "msgSecLevel:     %s\n", snmp_get_ptr_into_text_table(seclvl_text, m->securityLevel, 4));
        add_octets(&b, "msgAuthEngineID:", m->authEngineID, m->authEngineID ? m->authEngineID_len : 0);
        add(&b, "msgAuthBoots:    %ld\nmsgAuthTime:     %ld\n", (long)m->authEngineBoots, (long)m->authEngineTime);
        add_octets(&b, "msgUserName:", m->userName, m->userName ? m->userName_len : 0);
        add_octets(&b, "contextEngineID:", m->contextEngineID, m->contextEngineID ? m->contextEngineID_len : 0);
        add_octets(&b, "contextName:", m->contextName, m->contextName ? m->contextName_len : 0);
        break;
    default: add(&b, "version:         version-?? ('%8.8x'h)\n", (unsigned)m->version);
    }
    add(&b, "PDUtype:         %s ('%2.2x'h)\n", snmp_get_ptr_into_text_table(pdu_types, m->pdu_type - 0xA0, 9),
        m->pdu_type);
    if (m->pdu_type == SNMP_PDU_TRAP && m->trap) {
        const snmp_trap *t = m->trap;
        char *e = snmp_oid_to_string(t->enterprise);
        add(&b, "enterprise oid:  %s\n", e ? e : "*** can't print ***");
        free(e);
        add(&b, "agentAddress:    %s\n", snmp_IPaddress_to_string(&t->agent_addr));
        add(&b, "generic-trap:    %ld\nspecific-trap:   %ld\n", (long)t->generic_trap, (long)t->specific_trap);
        add(&b, "time-stamp:      %s\n", snmp_timeTicks_to_string(t->time_stamp));
        add_varBinds(&b, t->varBinds, t->varBind_count, 1);
    } else if (m->pdu_type >= 0xA0 && m->pdu_type <= 0xA8 && m->request) {
        const snmp_request *r = m->request;
        add(&b, "request:         %ld\n", (long)r->request_id);
        if (m->pdu_type == SNMP_PDU_GETBULK)
            add(&b, "non-repeaters:   %ld\nmax-repetitions: %ld\n", (long)r->non_repeaters, (long)r->max_repetitions);
        else
            add(&b, "error-status:    %s (%ld)\nerror-index:     %ld\n", snmp_get_ptr_to_error_text(r->error_status),
                (long)r->error_status, (long)r->error_index);
        add_varBinds(&b, r->varBinds, r->varBind_count, 0);
    } else {
        add(&b, "Details:         Unknown for PDU type '%2.2x'h\n", m->pdu_type);
    }
    return b.t;
}

void snmp_log_message(const snmp_message *msg, const char *hex, const char *begin, const char *end) {
    TRC1_FUNCTION();
    if (!msg) return;
    char *text = snmp_format_message(msg);
    /* The dump of an SNMPv1 or SNMPv2c datagram holds its community. */
    const char *dump = msg->version == 3 ? (hex ? hex : "") : "<hex dump left out: it holds the community>";
    TRC1_ALWAYS("%s\n%s\n%s\n%s\n", begin ? begin : "", dump, text ? text : "", end ? end : "");
    free(text);
}

void snmp_debug_init(void) {
    const char *v;
    if ((v = getenv("SNMP_PRINTF"))) snmp_debug_printf = atoi(v);
    if ((v = getenv("SNMP_ERROR"))) snmp_debug_error = atoi(v);
    if ((v = getenv("SNMP_DUMP"))) snmp_debug_dump = atoi(v);
    if (snmp_debug_printf || snmp_debug_dump || snmp_debug_error > 1) snmp_print_version();
}

void snmp_print_message(const snmp_message *msg) {
    char *text = snmp_format_message(msg);
    if (text) fputs(text, stdout);
    free(text);
}

void snmp_print_engine_info(void) {
    TRC1_FUNCTION();
    char text[3 * 32 + 32] = "<UNKNOWN ENGINE ID>";
    if (engine_ID_len) {
        for (unsigned i = 0; i < engine_ID_len && i < 32; i++) snprintf(text + 3 * i, 4, "%2.2x ", engine_ID[i]);
    }
    printf("%s%s\n", "SNMP Engine ID in hex: ", text);
    TRC1(TRC1_STATE, "%s%s\n", "SNMP Engine ID in hex: ", text);
}

static uint32_t snmp_mp_debug_level;

uint32_t snmp_mp_set_debug_level(uint32_t mask) {
    __atomic_store_n(&snmp_mp_debug_level, mask, __ATOMIC_RELAXED);
    return mask;
}

int snmp_mp_check_debug_level(uint32_t mask) {
    return mask == 0 || (mask & __atomic_load_n(&snmp_mp_debug_level, __ATOMIC_RELAXED)) != 0;
}

const char *snmp_strip_path(const char *path) {
    if (!path) return path;
    const char *b = strrchr(path, '\\');
    if (b) return b + 1;
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void dump_bfr(const uint8_t *bytes, int count, const char *label) {
    printf("Dump of %d byte %s:\n  ", count, label ? label : "");
    for (int i = 0; bytes && i < count; i++) printf("%2.2x%s", bytes[i], (i + 1) % 16 == 0 ? "\n  " : " ");
    printf("\n");
}
