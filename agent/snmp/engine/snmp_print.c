/* Printing and value formatting. */
#include "snmp_print.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "s_adutil.h"
#include "snmp_fwrkmib.h"
#include "ywn.h"

/* Turns SNMP messages, requests, traps, bindings and single values into readable text, and prints,
   traces or logs it. Whole-message formatters pass their parts down to the binding and value
   formatters, appending everything to one growing text_buf whose heap text goes to the caller, who
   frees it. Small helpers for time ticks, admin strings and short hex instead return a
   thread-local buffer that the next call of the same helper on that thread overwrites. The print
   functions are thin wrappers that format, write to standard output, in some cases also trace, and
   free. Numeric codes become names through tables with a fallback entry, and at the end stand raw
   memory dumps and the transport error texts. */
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

/* The position is the error-status value, 0 to 18; entry 19 is the fallback for anything else. */
static const char *const error_text[] = {
    "noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr", "noAccess", "wrongType", "wrongLength",
    "wrongEncoding", "wrongValue", "noCreation", "inconsistentValue", "resourceUnavailable", "commitFailed",
    "undoFailed", "authorizationError", "notWritable", "inconsistentName", "*** Unknown error-status ***"};
/* Indexed by the PDU tag less 0xA0, so tag 0xA3 finds entry 3, SetRequest. Entry 9 is the
   fallback. */
static const char *const pdu_types[] = {"GetRequest", "GetNextRequest", "GetResponse", "SetRequest", "Trap",
                                        "GetBulk", "Inform", "TrapV2", "Report", "Unknown"};
static const char *const secmdl_text[] = {"any", "SNMPv1", "SNMPv2c", "USM", "*** unknown securityModel ***"};
static const char *const seclvl_text[] = {"invalid", "noAuthNoPriv", "authNoPriv", "authPriv",
                                          "*** unknown securityLevel ***"};
/* Unlike the tables above, this one and the next two keep the fallback at index 0, because the
   enumerations they name start at 1. */
static const char *const truth_val_text[] = {"unknown/other", "true", "false"};
static const char *const row_status_text[] = {"unknown/other", "active", "notInService", "notReady",
                                              "createAndGo", "createAndWait", "destroy"};
static const char *const stor_type_text[] = {"unknown/other", "other", "volatile", "nonVolatile", "permanent",
                                             "readOnly"};

/* The table must hold count + 1 entries: the one at index count is the fallback for an index that
   is negative or too large. A new name therefore goes in before the fallback, and the count passed
   by the callers grows with it. */
const char *snmp_get_ptr_into_text_table(const char *const *table, int index, int count) {
    return index < 0 || index >= count ? table[count] : table[index];
}

const char *snmp_get_ptr_to_error_text(int e) { return snmp_get_ptr_into_text_table(error_text, e, 19); }

/* Codes may come in with either sign, so -4 and 4 both give SNMP_RC_OUT_OF_MEMORY. The value is
   widened to long before it is negated, and anything above 72 gets the last entry. */
const char *snmp_get_ptr_to_snmp_rc_text(int code) {
    long m = code < 0 ? -(long)code : code;
    return m > 72 ? snmp_rc_text[73] : snmp_rc_text[m];
}

/* Ticks are hundredths of a second: 8640000 make a day and 360000 an hour. For 9006150 the text is
   "9006150 - 1 days, 1 hours, 1 minutes, 1.50 seconds". Once a larger unit is shown the smaller
   ones follow even when zero. The result lives in a thread-local buffer, so use or copy it before
   the next call; the longest text, at 497 days, fits in the 64 bytes. */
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

/* Makes a terminated copy in a thread-local buffer, cut to 255 bytes without notice. A null string
   gives NULL, while a string with a null byte pointer gives an empty text. */
const char *snmp_adminString_to_str(const snmp_adminString *s) {
    static SNMP_THREAD_LOCAL char text[256];
    if (!s) return NULL;
    uint32_t n = s->length < 255 ? s->length : 255;
    if (n && s->bytes) memcpy(text, s->bytes, n);
    else n = 0;
    text[n] = '\0';
    return text;
}

/* At most 128 bytes are shown, as 256 digits plus the terminator fill the buffer of 257; the rest
   is dropped without a mark. Null bytes give an empty text. The buffer is thread-local and reused
   by the next call. */
const char *bfr_to_hex_string(const uint8_t *bytes, uint32_t count) {
    static SNMP_THREAD_LOCAL char text[257];
    uint32_t n = count > 128 ? 128 : count;
    text[0] = '\0';
    for (uint32_t i = 0; bytes && i < n; i++) snprintf(text + 2 * i, 3, "%2.2x", bytes[i]);
    return text;
}

/* Gives the dotted form in heap memory that the caller frees, or NULL for a null container, one
   that holds no OID, or a failed allocation. An OID without subids gives an empty text. */
char *snmp_oid_to_string(const snmp_container *oid) {
    if (!oid || oid->value_rep != SNMP_VALUE_REP_OID) return NULL;
    /* Here size_in_use counts subids, not bytes. Each one needs at most 11 characters, a dot and
       the ten digits of 4294967295, and one more byte ends the text. */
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
    /* vasprintf leaves the pointer undefined when it fails, so it is set back to NULL for the
       callers to test. */
    if (vasprintf(&t, fmt, ap) < 0) t = NULL;
    va_end(ap);
    return t;
}

/* Chooses the form by how the value is stored, then by its textual convention, then by its SMI
   type. With plain set, enumerations and times come out as bare numbers: a TruthValue of 1 gives
   "1", otherwise "true (1)". The caller frees the text; NULL means no container, an unknown
   representation or no memory. */
char *snmp_value_to_string_format(const snmp_container *c, int plain) {
    if (!c) return NULL;
    switch (c->value_rep) {
    case SNMP_VALUE_REP_UNSIGNED:
    case SNMP_VALUE_REP_SIGNED: {
        int32_t i = SNMP_INT(c);
        uint32_t u = SNMP_UINT(c);
        const char *name = NULL;
        /* The textual convention goes first because it says more than the base type; only when it
           yields neither a name nor a time does the SMI type decide. */
        switch (c->tc_type) {
        case SNMP_TC_TruthValue: name = i >= 1 && i <= 2 ? truth_val_text[i] : truth_val_text[0]; break;
        /* An out-of-range value takes entry 0 but still shows its number, so a RowStatus of 7
           reads "unknown/other (7)". */
        case SNMP_TC_RowStatus: name = i >= 1 && i <= 6 ? row_status_text[i] : row_status_text[0]; break;
        case SNMP_TC_StorageType: name = i >= 1 && i <= 5 ? stor_type_text[i] : stor_type_text[0]; break;
        case SNMP_TC_TimeStamp: return plain ? text_of("%" PRIu32, u) : text_of("%s", snmp_timeTicks_to_string(u));
        case SNMP_TC_TimeInterval: return plain ? text_of("%" PRId32, i) : text_of("%s", snmp_timeTicks_to_string(u));
        default: break;
        }
        if (name) return plain ? text_of("%" PRId32, i) : text_of("%.*s (%ld)", 64, name, (long)i);
        switch (c->smi_type) {
        /* The address sits in an integer container, but its octets are printed in the order they
           lie in storage, with no byte swapping. */
        case SNMP_SMI_IPADDRESS: {
            const uint8_t *o = SNMP_OCTETS(c);
            return text_of("%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
        }
        case SNMP_SMI_COUNTER32:
        case SNMP_SMI_GAUGE32: return text_of("%" PRIu32, u);
        case SNMP_SMI_TIMETICKS: return plain ? text_of("%" PRIu32, u) : text_of("%s", snmp_timeTicks_to_string(u));
        /* Unsigned output needs both an unsigned representation and a type other than INTEGER;
           every other case prints as signed. */
        default: return c->value_rep == SNMP_VALUE_REP_UNSIGNED && c->smi_type != SNMP_SMI_INTEGER ? text_of("%" PRIu32, u)
                                                                                                   : text_of("%" PRId32, i);
        }
    }
    case SNMP_VALUE_REP_COUNTER64:
        /* Word 0 is the high half whatever the host's byte order. Words 1 and 5 give 4294967301. */
        return text_of("%" PRIu64, ((uint64_t)SNMP_U64(c)[0] << 32) | SNMP_U64(c)[1]);
    case SNMP_VALUE_REP_OCTETS: {
        const uint8_t *o = SNMP_OCTETS(c);
        uint32_t n = c->size_in_use;
        if (c->tc_type == SNMP_TC_PhysAddress || c->tc_type == SNMP_TC_MacAddress) {
            /* Each octet takes two digits and a colon, and one byte is left for the terminator.
               The colon after the last octet is then overwritten, so 00 1A 2B gives "00:1a:2b";
               with no octets the text stays empty. */
            char *t = (char *)malloc(3u * n + 1u);
            if (!t) return NULL;
            t[0] = '\0';
            for (uint32_t i = 0; i < n; i++) snprintf(t + 3 * i, 4, "%2.2x:", o[i]);
            if (n) t[3 * n - 1] = '\0';
            return t;
        }
        /* The year is two octets, high one first: 07 E8 02 1D 0C 1E 00 05 gives
           "2024-2-29,12:30:0.5". From 11 octets on, the sign character, hours and minutes of the
           UTC offset are added. A value under 8 octets falls through and is shown as an ordinary
           octet string. */
        if (c->tc_type == SNMP_TC_DateAndTime && n >= 8) {
            char *t = text_of("%hu-%d-%d,%d:%d:%d.%d", (unsigned short)((o[0] << 8) | o[1]), o[2], o[3], o[4], o[5], o[6], o[7]);
            if (t && n >= 11) {
                /* The longer text is built from the shorter one, so the first is freed only
                   afterwards. If the second allocation fails, NULL is returned rather than a time
                   without its offset. */
                char *u = text_of("%s,UTC%c%d:%d", t, o[8], o[9], o[10]);
                free(t);
                t = u;
            }
            return t;
        }
        /* A zero octet before the end would cut the C string short and hide what follows, so such
           values are shown in hex. A zero in the last place is let through, as nothing follows it.
           The test n > 1 also keeps n - 1 from wrapping when n is 0. */
        int nul_inside = n > 1 && memchr(o, 0, n - 1) != NULL;
        if (snmp_is_nvt_ascii(o, n, 1) && !nul_inside) {
            char *t = (char *)malloc(n + 1u);
            if (!t) return NULL;
            memcpy(t, o, n);
            t[n] = '\0';
            return t;
        }
        if (n == 0) return text_of("%s", "");
        /* Room for "0x", two digits an octet and the terminator. The memcpy of three bytes brings
           the terminator along. */
        char *t = (char *)malloc(2u * n + 3u);
        if (!t) return NULL;
        memcpy(t, "0x", 3);
        for (uint32_t i = 0; i < n; i++) snprintf(t + 2 + 2 * i, 3, "%2.2x", o[i]);
        return t;
    }
    case SNMP_VALUE_REP_OID: return snmp_oid_to_string(c);
    /* A binding without a value may carry one of the exception markers in its type; any other type
       without a value gives an empty text. */
    case SNMP_VALUE_REP_NONE:
        switch (c->smi_type) {
        case SNMP_SMI_NOSUCHOBJECT: return text_of("%s", "noSuchObject");
        case SNMP_SMI_NOSUCHINSTANCE: return text_of("%s", "noSuchInstance");
        case SNMP_SMI_ENDOFMIBVIEW: return text_of("%s", "endOfMibView");
        default: return text_of("%s", "");
        }
    /* An unknown representation gives NULL, which add_value shows as "<can't print>". */
    default: return NULL;
    }
}

/* Appends to a growing text. */
typedef struct text_buf {
    /* Starts as NULL and is allocated by the first add that succeeds; n leaves out the terminator,
       cap counts all allocated bytes. A formatter hands this pointer to its caller, so NULL there
       can mean that no memory was had. */
    char *t;
    size_t n, cap;
} text_buf;

/* Formats the piece by itself first, so its exact length is known before the buffer grows. When
   memory runs out the piece is dropped and the text so far stays valid, so a finished text may
   lack parts without any error being reported. The declaration carries the attribute that lets the
   compiler check the arguments against the format. */
static void add(text_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void add(text_buf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *piece = NULL;
    int k = vasprintf(&piece, fmt, ap);
    va_end(ap);
    if (k < 0) return;
    if (b->n + (size_t)k + 1 > b->cap) {
        /* Doubling the needed size keeps the number of reallocations low: a first piece of 17
           characters gives a capacity of 36. */
        size_t cap = (b->cap + (size_t)k + 1) * 2;
        /* The result goes to a local first, because a failed realloc leaves the old block valid
           and b->t must keep owning it. */
        char *t = (char *)realloc(b->t, cap);
        if (!t) {
            free(piece);
            return;
        }
        b->t = t;
        b->cap = cap;
    }
    /* The piece's terminator is copied too, so the buffer is a valid C string after every append,
       and n then points at that terminator for the next append to overwrite. */
    memcpy(b->t + b->n, piece, (size_t)k + 1);
    b->n += (size_t)k;
    free(piece);
}

/* Writes the text line, then a hex line even when the text was readable. The hex comes from
   bfr_to_hex_string and so ends after 128 octets. A null pointer must come with length 0, which
   the callers see to. */
static void add_octets(text_buf *b, const char *label, const uint8_t *o, uint32_t n) {
    add(b, "%-17s", label);
    if (n == 0) add(b, "<empty string>\n");
    else if (snmp_is_nvt_ascii(o, n, 0)) add(b, "%.*s\n", (int)n, (const char *)o);
    else add(b, "<non-ASCII octet string>\n");
    if (n) add(b, "%-17s%s\n", " ..in hex:", bfr_to_hex_string(o, n));
}

/* Version is the number used on the wire: 0 for SNMPv1, 1 for SNMPv2c and 3 for SNMPv3. Only
   version 3 has header fields to show. The caller frees the result; a null message gives NULL. */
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
    /* A tag below 0xA0 gives a negative index, which the lookup turns into "Unknown". */
    add(&b, "PDUtype:         %s ('%2.2x'h)\n", snmp_get_ptr_into_text_table(pdu_types, m->pdu_type - 0xA0, 9),
        m->pdu_type);
    /* The trap PDU has a structure of its own in the message, so it must be picked out before the
       range test, whose tags all use the request structure. */
    if (m->pdu_type == SNMP_PDU_TRAP) {
        char *t = snmp_format_trap_in(m->trap);
        add(&b, "%s", t ? t : "");
        free(t);
    } else if (m->pdu_type >= 0xA0 && m->pdu_type <= 0xA8) {
        char *t = snmp_format_request_in(m->request);
        add(&b, "%s", t ? t : "");
        free(t);
    } else {
        add(&b, "Details:         Unknown for PDU type '%2.2x'h\n", m->pdu_type);
    }
    return b.t;
}

/* Any of the three texts may be null and is then logged as empty. The hex dump is passed on only
   for version 3; for other versions a fixed note takes its place. */
void snmp_log_message(const snmp_message *msg, const char *hex, const char *begin, const char *end) {
    TRC1_FUNCTION();
    if (!msg) return;
    char *text = snmp_format_message(msg);
    /* The dump of an SNMPv1 or SNMPv2c datagram holds its community. */
    const char *dump = msg->version == 3 ? (hex ? hex : "") : "<hex dump left out: it holds the community>";
    TRC1_ALWAYS("%s\n%s\n%s\n%s\n", begin ? begin : "", dump, text ? text : "", end ? end : "");
    free(text);
}

/* A variable that is not set leaves its switch as it was, and one that is not a number counts as
   0, so a misspelt SNMP_ERROR turns error output off. Since that switch is 1 by default, only a
   value above 1 makes it print the version. */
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
    /* Holds 32 octets at three characters each, with room to spare. The placeholder stays when the
       engine ID is empty; otherwise the first octet overwrites it, and each snprintf ends the text
       anew. */
    char text[3 * 32 + 32] = "<UNKNOWN ENGINE ID>";
    if (engine_ID_len) {
        for (unsigned i = 0; i < engine_ID_len && i < 32; i++) snprintf(text + 3 * i, 4, "%2.2x ", engine_ID[i]);
    }
    printf("%s%s\n", "SNMP Engine ID in hex: ", text);
    TRC1(TRC1_STATE, "%s%s\n", "SNMP Engine ID in hex: ", text);
}

/* Read and written only through relaxed atomics: a thread may notice a change a little late, but
   no other data depends on the order. */
static uint32_t snmp_mp_debug_level;

uint32_t snmp_mp_set_debug_level(uint32_t mask) {
    __atomic_store_n(&snmp_mp_debug_level, mask, __ATOMIC_RELAXED);
    return mask;
}

/* A mask of 0 always passes; otherwise one shared bit is enough. With level 6, mask 2 passes and
   mask 1 does not. */
int snmp_mp_check_debug_level(uint32_t mask) {
    return mask == 0 || (mask & __atomic_load_n(&snmp_mp_debug_level, __ATOMIC_RELAXED)) != 0;
}

/* Returns a pointer into the given path, not a copy, so it lives as long as the path does. A slash
   is looked for only when there is no backslash. */
const char *snmp_strip_path(const char *path) {
    if (!path) return path;
    const char *b = strrchr(path, '\\');
    if (b) return b + 1;
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

/* Breaks the line after every sixteenth byte. With null bytes or a count of 0 or less, only the
   heading is printed. */
void dump_bfr(const uint8_t *bytes, int count, const char *label) {
    printf("Dump of %d byte %s:\n  ", count, label ? label : "");
    for (int i = 0; bytes && i < count; i++) printf("%2.2x%s", bytes[i], (i + 1) % 16 == 0 ? "\n  " : " ");
    printf("\n");
}

/* Type names: the class bits of the tag choose the table. */
static const char *const univ_types[] = {"None/Unknown", "BOOLEAN, non SNMP SMI type", "INTEGER", "BIT_STRING (obsolete)",
                                         "OCTET_STRING", "NULL", "OBJECT_IDENTIFIER", "*** no SNMP SMI type ***"};
/* For tags of class 0x40, indexed by the low five bits of the tag. */
static const char *const appl_types[] = {"IpAddress", "Counter32", "Gauge32/Unsigned32", "TimeTicks", "Opaque",
                                         "NsapAddress (obsolete)", "Counter64", "UInteger32 (obsolete)",
                                         "*** no SNMP APPL type ***"};
/* For tags of class 0x80, the exception markers that stand in place of a value. */
static const char *const cont_types[] = {"noSuchObject", "noSuchInstance", "endOfMibView",
                                         "*** no SNMP CONTEXT type ***"};
/* Indexed by tc_type, 0 to 39, with the fallback at 40. An entry removed from the middle would
   shift every name after it, which is why the obsolete ones keep their places. */
static const char *const tc_types[] = {
    "None/Unknown", "DisplayString", "PhysAddress", "MacAddress", "TruthValue", "TestAndIncr", "AutonomousType",
    "InstancePointer", "RowStatus", "TimeStamp", "TimeInterval", "DateAndTime", "FddiTime", "FddiResourceId",
    "FddiSMTStationIdType", "FddiMACLongAddressType", "Index", "DLCI", "Party (obsolete)", "TAddress",
    "Clock (obsolete)", "Context (obsolete)", "AccessPrivileges (obsolete)", "StorageType", "VariablePointer",
    "RowPointer", "TDomain", "AgentID", "UserName", "ContextSelector", "MemoryType (obsolete)", "Qos", "KeyChange",
    "SnmpProcessingModel", "SnmpEngineID", "SnmpAdminString", "SnmpSecurityModel", "SnmpSecurityLevel",
    "SnmpTagValue", "SnmpTagList", "*** No SNMP TC type ***"};
static const char *const generic_traps[] = {"coldStart", "warmStart", "linkDown", "linkUp", "authenticationFailure",
                                            "egpNeighborLoss", "enterpriseSpecific", "*** unknownTrapType ***"};

/* "INTEGER (TruthValue) ": the type's name and, for a tc, its name. */
static void add_type_names(text_buf *b, uint8_t smi_type, uint8_t tc) {
    const char *name;
    /* The top three bits select the table and the low five the entry: 0x43 is class 0x40, entry 3,
       TimeTicks. A tag with bit 0x20 set, or of class 0xC0, matches no table and returns without a
       convention name. */
    switch (smi_type & 0xE0) {
    case 0x00: name = snmp_get_ptr_into_text_table(univ_types, smi_type & 0x1F, 7); break;
    case 0x40: name = snmp_get_ptr_into_text_table(appl_types, smi_type & 0x1F, 8); break;
    case 0x80: name = snmp_get_ptr_into_text_table(cont_types, smi_type & 0x1F, 3); break;
    default: add(b, "Unknown SMI class"); return;
    }
    add(b, "%s ", name);
    if (tc) add(b, "(%s) ", snmp_get_ptr_into_text_table(tc_types, tc, 40));
}

/* One value with its type names. */
static void add_value(text_buf *b, const snmp_container *c) {
    if (!c) {
        add(b, "No ptr to container");
        return;
    }
    add_type_names(b, c->smi_type, c->tc_type);
    char *v = snmp_value_to_string_format(c, 0);
    /* A value that cannot be rendered, or whose text passes 512 characters, is replaced by a note,
       so one large binding cannot swamp the output. free accepts the NULL of the first case. */
    if (!v) add(b, "\n<can't print>");
    else add(b, "%s", strlen(v) > 512 ? "<can't print too big >" : v);
    free(v);
}

/* Null bindings add nothing, and a null name or value is reported by add_value. With
   skip_counter64 set, Counter64 bindings are left out altogether; the trap formatter asks for
   this, as SNMPv1 has no such type. */
static void add_bindings(text_buf *b, const snmp_varBind *vbs, uint32_t count, int skip_counter64) {
    for (uint32_t i = 0; vbs && i < count; i++) {
        if (skip_counter64 && vbs[i].value && vbs[i].value->smi_type == SNMP_SMI_COUNTER64) continue;
        add(b, "\nvarBind oid:     ");
        add_value(b, vbs[i].name);
        add(b, "\n        value:   ");
        add_value(b, vbs[i].value);
    }
}

/* The text to standard output (flushed) and to the trace. */
static void print_and_trace(const char *text) {
    TRC1_FUNCTION();
    /* Callers pass on a formatter's result unchecked, so a NULL from a failed allocation ends here
       quietly. They still own the text and free it. */
    if (!text) return;
    fputs(text, stdout);
    fflush(stdout);
    TRC1(TRC1_STATE, "%s", text);
}

char *snmp_format_varBinds(const snmp_varBind *vbs, uint32_t count) {
    text_buf b = {NULL, 0, 0};
    /* Appending nothing still allocates the buffer, so a list without bindings gives an empty text
       and NULL is left to mean no memory. */
    add(&b, "%s", "");
    add_bindings(&b, vbs, count, 0);
    return b.t;
}

void snmp_print_varBinds(const snmp_varBind *vbs, uint32_t count) {
    char *t = snmp_format_varBinds(vbs, count);
    if (t) fputs(t, stdout);
    fflush(stdout);
    free(t);
}

/* Despite its name it writes nothing: it returns the text, which the caller frees. */
char *snmp_log_value(const snmp_container *c) {
    text_buf b = {NULL, 0, 0};
    add_value(&b, c);
    return b.t;
}

void snmp_print_value(const snmp_container *c) {
    char *t = snmp_log_value(c);
    if (t) printf("%s\n", t);
    fflush(stdout);
    free(t);
}

/* Shared by the formatter for the bare PDU and the one for the whole request, so both show the
   same body. */
static void add_request_in(text_buf *b, const snmp_request *r) {
    if (!r) {
        add(b, "No PDU data\n");
        return;
    }
    add(b, "request:         %ld\n", (long)r->request_id);
    /* In a GetBulk PDU the two integers after the request id are non-repeaters and
       max-repetitions, where other requests carry error-status and error-index. */
    if (r->pdu_type == SNMP_PDU_GETBULK)
        add(b, "non-repeaters:   %ld\nmax-repetitions: %ld\n", (long)r->non_repeaters, (long)r->max_repetitions);
    else
        add(b, "error-status:    %s (%ld)\nerror-index:     %ld\n", snmp_get_ptr_to_error_text(r->error_status),
            (long)r->error_status, (long)r->error_index);
    add_bindings(b, r->varBinds, r->varBind_count, 0);
}

char *snmp_format_request_in(const snmp_request *r) {
    text_buf b = {NULL, 0, 0};
    add_request_in(&b, r);
    return b.t;
}

void snmp_print_request_in(const snmp_request *r) {
    char *t = snmp_format_request_in(r);
    print_and_trace(t);
    free(t);
}

/* A null byte pointer is passed on with length 0, whatever length the string claims, and so shows
   as "<empty string>". */
static void add_octet_string(text_buf *b, const char *label, const snmp_adminString *s) {
    add_octets(b, label, s->bytes, s->bytes ? s->length : 0);
}

/* Works like snmp_format_message but from the request structure, which also holds the peer's
   address and the security name. A null request gives a text that says so, not NULL. */
char *snmp_format_request(const snmp_request *r) {
    text_buf b = {NULL, 0, 0};
    if (!r) {
        add(&b, "No PDU data\n");
        return b.t;
    }
    /* The community is never shown. */
    switch (r->version) {
    case 0: add(&b, "version:         SNMPv1\n"); break;
    case 1: add(&b, "version:         SNMPv2C\n"); break;
    case 3:
        add(&b, "version:         SNMPv3\nmsgID:           %ld\nmsgMaxSize:      %ld\n", (long)r->msgID, (long)r->msgMaxSize);
        add(&b, "securityModel:   %s\n", snmp_get_ptr_into_text_table(secmdl_text, r->securityModel, 4));
        add(&b, "securityLevel:   %s\n", snmp_get_ptr_into_text_table(seclvl_text, r->securityLevel, 4));
        add_octet_string(&b, "securityName:", &r->securityName);
        add_octet_string(&b, "contextEngineID:", &r->contextEngineID);
        add_octet_string(&b, "contextName:", &r->contextName);
        break;
    /* The wire number is one less than the familiar one for the early versions, so an unknown 4 is
       shown as "version-5" with the raw value in hex after it. */
    default: add(&b, "version:         version-%d ('%8.8x'h)\n", (int)r->version + 1, (unsigned)r->version);
    }
    add(&b, "addressInfo:     %s\n", r->address ? snmp_net_addr_to_string(r->address) : "");
    add(&b, "PDUtype:         %s ('%2.2x'h)\n", snmp_get_ptr_into_text_table(pdu_types, r->pdu_type - 0xA0, 9),
        r->pdu_type);
    add_request_in(&b, r);
    return b.t;
}

void snmp_print_request(const snmp_request *r) {
    char *t = snmp_format_request(r);
    print_and_trace(t);
    free(t);
}

char *snmp_format_trap_in(const snmp_trap *t) {
    text_buf b = {NULL, 0, 0};
    if (!t) {
        add(&b, "No TRAP PDU data\n");
        return b.t;
    }
    char *e = snmp_oid_to_string(t->enterprise);
    /* The OID text is NULL when the enterprise is missing, is not an OID or could not be
       allocated; all three read as "can't print". */
    if (e) add(&b, "enterprise oid:  %s\n", e);
    else add(&b, "enterprise oid:  *** can't print ***\n");
    free(e);
    add(&b, "agentAddress:    %s\n", snmp_IPaddress_to_string(&t->agent_addr));
    add(&b, "generic-trap:    %s ('%8.8x'h)\n", snmp_get_ptr_into_text_table(generic_traps, t->generic_trap, 7),
        (unsigned)t->generic_trap);
    add(&b, "specific-trap:   %ld ('%8.8x'h)\n", (long)t->specific_trap, (unsigned)t->specific_trap);
    add(&b, "time-stamp:      %s\n", snmp_timeTicks_to_string(t->time_stamp));
    /* The last argument leaves out Counter64 bindings, so fewer may be listed than varBind_count
       says. */
    add_bindings(&b, t->varBinds, t->varBind_count, 1);
    return b.t;
}

void snmp_print_trap_in(const snmp_trap *t) {
    char *text = snmp_format_trap_in(t);
    print_and_trace(text);
    free(text);
}

void snmp_print_container(const snmp_container *c) {
    if (!c) {
        printf("***No ptr to container***\n");
        fflush(stdout);
        return;
    }
    /* Shows the raw type and size fields before the decoded value, which helps when type and
       representation disagree. */
    text_buf b = {NULL, 0, 0};
    add(&b, "Container:\n  size=%lu, size_in_use=%lu, ", (unsigned long)c->size, (unsigned long)c->size_in_use);
    add(&b, "smi_type=%2.2x, tc_type=%2.2x ", c->smi_type, c->tc_type);
    add(&b, "value_rep=%2.2x, access=%2.2x\n  value:", c->value_rep, c->access);
    add_value(&b, c);
    if (b.t) printf("%s\n", b.t);
    fflush(stdout);
    free(b.t);
}

/* The octet string's text line (or "<non-ASCII octet string>") after the label padded to
 * width, then its hex, sixteen octets a line. */
static void add_ascii_hex(text_buf *b, const uint8_t *bytes, uint32_t len, int width, const char *label,
                          int text_width) {
    /* Two widths are used so that the text line can go without a label while the hex lines stay
       indented. Each format both pads and cuts the label to its width, so a text_width of 0
       removes it entirely. */
    if (!label) label = "";
    if (!bytes || len == 0) {
        add(b, "%-*.*s%s\n", width, width, label, "<empty string>");
        return;
    }
    if (snmp_is_nvt_ascii(bytes, len, 0))
        add(b, "%-*.*s%.*s\n", text_width, text_width, label, (int)len, (const char *)bytes);
    else add(b, "%-*.*s%s\n", text_width, text_width, label, "<non-ASCII octet string>");
    /* Twenty octets give two lines, of sixteen and four. Only the first bears the "..in hex:"
       mark, and the later ones are padded to line up beneath it. The row buffer holds sixteen
       groups of three characters and a terminator. */
    for (uint32_t off = 0; off < len; off += 16) {
        char hex[16 * 3 + 1];
        size_t n = 0;
        for (uint32_t i = off; i < len && i < off + 16; i++) n += (size_t)snprintf(hex + n, sizeof hex - n, "%2.2x ", bytes[i]);
        hex[n] = '\0';
        add(b, "%-*.*s%s\n", width, width, off == 0 ? " ..in hex:" : "", hex);
    }
}

void snmp_print_ascii_and_hex(const uint8_t *bytes, uint32_t len, int width, const char *label) {
    text_buf b = {NULL, 0, 0};
    add_ascii_hex(&b, bytes, len, width, label, width);
    print_and_trace(b.t);
    free(b.t);
}

char *snmp_format_ascii_hex(const uint8_t *bytes, uint32_t len) {
    /* Empty input gives NULL here instead of the "<empty string>" line that
       snmp_print_ascii_and_hex prints for it. */
    if (!bytes || len == 0) return NULL;
    text_buf b = {NULL, 0, 0};
    add_ascii_hex(&b, bytes, len, 17, "", 0);
    return b.t;
}

/* The transport layer's error texts, ended by the code -1000. */
const snmp_mp_perror_entry snmp_mp_perrors[] = {
    {0, "No Error"}, {-1, "Undefined Error"}, {-2, "Domain Not Supported"}, {-3, "Domain Unknown"},
    {-4, "No Port Available"}, {-5, "No Connection Established"}, {-6, "EOF reached"}, {-7, "I/O error detected"},
    {-8, "Invalid Handle"}, {-9, "Timeout occured"}, {-10, "Invalid Timeout value"}, {-11, "Packet Too Large"},
    {-12, "No Destination Specified"}, {-13, "More Data To Receive"}, {-14, "Invalid Length Specified"},
    {-15, "Not Initialized"}, {-16, "Out Of Handles"}, {-17, "Address Already In Use"}, {-18, "Out Of Memory"},
    {-19, "Receive Still In Progress"}, {-20, "Handle Already Exists"}, {-21, "Invalid Argument"},
    {-101, "Unknown Error"}, {-102, "Unrecoverable Error (PANIC)"}, {-103, "Memory Error"},
    {-104, "Error Receiving Msg"}, {-105, "Error Sending Msg"}, {-106, "Received Msg Truncated"},
    {-107, "Msg Queue Deleted"}, {-108, "Invalid Type Detected"}, {-109, "Type Not Found"},
    {-110, "Invalid Handle"}, {-111, "Handle Not Found"}, {-112, "Header Not Found"}, {-113, "Timeout Occured"},
    {-114, "Communication Error"}, {-115, "Error From Base"}, {-116, "Invalid Domain"}, {-117, "Not Initialized"},
    {-118, "Create Error"}, {-119, "Truncated"}, {-120, "Out Of Resources"}, {-121, "Invalid Argument"},
    {-122, "Packet Too Large"}, {-151, "unknown error"}, {-152, "NULL init string"},
    {-153, "shm already init with other init string"}, {-154, "could not allocate memory for shm admin"},
    {-155, "could not create other admin resources"}, {-156, "could not access resources for shm admin"},
    {-157, "maximum number of shared memory allocations reached"}, {-158, "shm was not initialized prior to use"},
    {-159, "requested shared memroy size is out of range"}, {-201, "SHQ cannot create item"},
    {-202, "SHQ cannot get mutex"}, {-203, "SHQ semaphore release failed"}, {-204, "SHQ timeout"},
    {-205, "SHQ mutex abandoned"}, {-206, "SHQ queue add failed"}, {-207, "SHQ queue remove failed"},
    {-208, "SHQ cannot open src proc"}, {-209, "SHQ cannot duplicate file map"}, {-210, "SHQ cnnot map file"},
    {-1000, NULL}};

const char *snmp_mp_perror(int code) {
    /* Searches in order up to the -1000 entry, whose text is NULL and is never returned. The codes
       have gaps, so they cannot serve as an index, and a new entry must go before the end mark. */
    for (const snmp_mp_perror_entry *e = snmp_mp_perrors; e->code != -1000; e++)
        if (e->code == code) return e->text;
    return "Unknown Error";
}

/* Code page 037 positions shown as their characters in a memory dump; every other byte is '.'. */
static char ebcdic_display[256];
/* Makes the table get built exactly once, even when several threads dump memory at the same
   moment. */
static pthread_once_t ebcdic_once = PTHREAD_ONCE_INIT;

/* EBCDIC letters are not contiguous: a to i start at 0x81 but j starts at 0x91, so the table is
   filled from runs that each have their own start. The fill with dots must come first, as the runs
   overwrite it. */
static void build_ebcdic_display(void) {
    static const struct {
        uint8_t from;
        const char *chars;
    } runs[] = {
        {0x40, " "},          {0x81, "abcdefghi"}, {0x91, "jklmnopqr"}, {0xA2, "stuvwxyz"},  {0xC1, "ABCDEFGHI"},
        {0xD1, "JKLMNOPQR"},  {0xE2, "STUVWXYZ"},  {0xF0, "0123456789"}, {0x4C, "<(+"},      {0x50, "&"},
        {0x5A, "!$*);"},      {0x60, "-/"},        {0x6A, "|,"},        {0x6D, "_>?"},       {0x7A, ":#@'="},
        {0xC0, "{"},          {0xD0, "}"},
    };
    memset(ebcdic_display, '.', sizeof ebcdic_display);
    for (size_t r = 0; r < sizeof runs / sizeof runs[0]; r++)
        for (size_t i = 0; runs[r].chars[i]; i++) ebcdic_display[runs[r].from + i] = runs[r].chars[i];
}

/* Sends one debug line to syslog for each sixteen bytes: address, hex in four groups, then the
   bytes read as EBCDIC between asterisks. ASCII text therefore does not show as readable
   characters. A null pointer or a count of 0 logs nothing. */
void dumpmem(const void *bytes, uint32_t count) {
    if (!bytes) return;
    pthread_once(&ebcdic_once, build_ebcdic_display);
    const uint8_t *p = bytes;
    for (uint32_t off = 0; off < count; off += 16) {
        char line[128];
        /* Only the low 32 bits of the address are shown, which keeps the column at eight digits on
           64-bit systems. A full line takes 69 characters, well inside the buffer. */
        size_t n = (size_t)snprintf(line, sizeof line, "%08X  ", (unsigned)(uint32_t)(uintptr_t)(p + off));
        for (uint32_t i = 0; i < 16; i++) {
            /* Places past the end are filled with blanks here and in the character column, so a
               short last row keeps its columns aligned and nothing beyond count is read. */
            if (off + i < count) n += (size_t)snprintf(line + n, sizeof line - n, "%02X", p[off + i]);
            else n += (size_t)snprintf(line + n, sizeof line - n, "  ");
            if (i % 4 == 3) n += (size_t)snprintf(line + n, sizeof line - n, "  ");
        }
        n += (size_t)snprintf(line + n, sizeof line - n, " *");
        for (uint32_t i = 0; i < 16; i++) line[n++] = off + i < count ? ebcdic_display[p[off + i]] : ' ';
        line[n++] = '*';
        line[n] = '\0';
        syslog(LOG_DEBUG, "%s", line);
    }
}
