/* Message encoding and decoding. */
#include "snmp_ed.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_fwrkmib.h"
#include "snmp_mibtree.h"
#include "snmp_print.h"
#include "snmp_secmem.h"
#include "snmp_services.h"
#include "ywn.h"

/* n is widened before the multiplication, so where size_t has 64 bits a large count cannot wrap. */
size_t snmp_trap_size(uint32_t n) { return sizeof(snmp_trap) + (size_t)n * sizeof(snmp_varBind); }

/* ---- decoding ---------------------------------------------------------------------- */

/* Peeks at the element at p: its tag and content length, checked against rem. */
static int peek(const uint8_t *p, uint32_t rem, uint8_t *tag, uint32_t *clen) {
    /* The header decoder lowers the count it is given, so it gets a copy and the caller's position
       stays as it was. */
    uint32_t r = rem;
    return asn_decode_sub_header(p, &r, clen, tag) ? 0 : -1;
}

/* Decodes an OBJECT IDENTIFIER at *pp into *slot (created or reused). */
static int decode_oid(const uint8_t **pp, uint32_t *rem, snmp_container **slot) {
    uint8_t tag;
    /* The position and the remaining count are worked out on copies and stored at the end, so a
       failed decode leaves the caller's *pp and *rem unchanged. */
    uint32_t clen, left = *rem;
    const uint8_t *content = asn_decode_sub_header(*pp, &left, &clen, &tag);
    if (!content || clen > 128) return SNMP_RC_DECODE_ERROR;
    snmp_container *c = *slot ? snmp_reuse_container(*slot, SNMP_VALUE_REP_OID, clen + 1)
                              : snmp_create_container(SNMP_VALUE_REP_OID, clen + 1);
    if (!c) return SNMP_RC_OUT_OF_MEMORY;
    *slot = c;
    c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    /* count goes in as the room of the array and comes back as the number of subidentifiers found. */
    uint32_t count = c->size;
    /* The container is already in *slot at this point, so on an error it stays with the binding,
       marked empty rather than holding half an OID. */
    if (tag != SNMP_SMI_OBJECT_IDENTIFIER || asn_decode_oid_content(content, clen, SNMP_SUBIDS(c), &count) != 0) {
        c->size_in_use = 0;
        return SNMP_RC_DECODE_ERROR;
    }
    c->size_in_use = count;
    *rem = left - clen;
    *pp = content + clen;
    return 0;
}

/* Decodes the value at p (rem bytes left in the binding) into vb's value container. */
static int decode_value(const uint8_t *p, uint32_t rem, snmp_varBind *vb) {
    /* The binding's name must have been decoded before this, because the textual convention is
       looked up by it. On an error the container stays in vb and may be partly filled; a later
       decode reuses it. */
    uint8_t tag;
    int rc;
    uint32_t clen, left = rem;
    const uint8_t *content = asn_decode_sub_header(p, &left, &clen, &tag);
    if (!content) return SNMP_RC_DECODE_ERROR;
    /* A missing container is created to suit the tag. One left from an earlier decode is taken as
       it is, and the OID and octet cases below resize it when they know the length. */
    if (!vb->value) {
        if (tag == SNMP_SMI_OBJECT_IDENTIFIER) {
            if (clen > 127) return SNMP_RC_DECODE_ERROR;
            vb->value = snmp_create_container(SNMP_VALUE_REP_OID, clen + 1);
        } else if (tag == SNMP_SMI_OCTET_STRING || tag == SNMP_SMI_OPAQUE || tag == SNMP_SMI_BIT_STRING ||
                   tag == SNMP_SMI_NSAPADDRESS) {
            vb->value = snmp_create_container(SNMP_VALUE_REP_OCTETS, clen + 1);
        } else {
            /* One element is enough for the remaining types because the value area has at least 8
               bytes, which holds a Counter64 or an IpAddress. */
            vb->value = snmp_create_container(SNMP_VALUE_REP_NONE, 1);
        }
        if (!vb->value) return SNMP_RC_OUT_OF_MEMORY;
    }
    snmp_container *v = vb->value;
    v->tc_type = 0;
    if (tag != SNMP_SMI_NULL) {
        snmp_value_info info;
        /* The registered convention is taken over just when the type on the wire is the registered
           one. A name registered as an octet string but sent as an INTEGER keeps tc_type 0, so it
           is not printed by rules for another type. */
        if (snmp_get_value_info_for_oid(vb->name, &info) == 0 && info.smi_type == tag) v->tc_type = info.tc_type;
    }
    v->smi_type = tag;
    switch (tag) {
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32: {
        uint32_t u;
        if (asn_decode_u_int_content(content, clen, &u) != 0) return SNMP_RC_DECODE_ERROR;
        v->value_rep = SNMP_VALUE_REP_UNSIGNED;
        v->data[0] = 0;
        SNMP_UINT(v) = u;
        v->size_in_use = 1;
        break;
    }
    case SNMP_SMI_NULL:
        if (!asn_decode_NULL(p, &rem, &tag)) return SNMP_RC_DECODE_ERROR;
        v->value_rep = SNMP_VALUE_REP_NONE;
        v->data[0] = 0;
        v->size_in_use = 1;
        break;
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        /* decode_oid may replace the container, after which v must not be used. The two fields are
           saved first and written back through vb->value. */
        uint8_t t = v->tc_type, a = v->access;
        /* p still points at the value's header, since the first look at it worked on a copy of the
           count, and decode_oid reads that header again. */
        rc = decode_oid(&p, &rem, &vb->value);
        if (rc) return rc;
        vb->value->tc_type = t;
        vb->value->access = a;
        break;
    }
    case SNMP_SMI_IPADDRESS: {
        uint32_t cap = 4;
        /* The word is cleared first, so an octet the string does not supply reads as 0. */
        v->data[0] = 0;
        if (!asn_decode_string(p, &rem, &tag, SNMP_OCTETS(v), &cap)) return SNMP_RC_DECODE_ERROR;
        v->value_rep = SNMP_VALUE_REP_UNSIGNED;
        v->size_in_use = 4;
        break;
    }
    case SNMP_SMI_INTEGER: {
        int32_t i;
        if (!asn_decode_int(p, &rem, &tag, &i)) return SNMP_RC_DECODE_ERROR;
        v->smi_type = tag;
        v->value_rep = tag == SNMP_SMI_INTEGER ? SNMP_VALUE_REP_SIGNED : SNMP_VALUE_REP_UNSIGNED;
        v->data[0] = 0;
        SNMP_INT(v) = i;
        v->size_in_use = 1;
        break;
    }
    case SNMP_SMI_COUNTER64:
        /* The high word goes to data[0] and the low word to data[1], the order SNMP_U64 describes,
           and the pair counts as one element. */
        if (!asn_decode_u_int64(p, &rem, &tag, SNMP_U64(v), 8)) return SNMP_RC_DECODE_ERROR;
        v->value_rep = SNMP_VALUE_REP_COUNTER64;
        v->size_in_use = 1;
        break;
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW: {
        uint32_t l;
        /* An exception is told by its tag alone, so reading the header is enough and nothing is
           taken from the content. */
        if (!asn_decode_sub_header(p, &rem, &l, &tag)) return SNMP_RC_DECODE_ERROR;
        v->value_rep = SNMP_VALUE_REP_NONE;
        v->data[0] = 0;
        v->size_in_use = 1;
        break;
    }
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_BIT_STRING:    /* the obsolete BIT STRING and NsapAddress are held as their octets */
    case SNMP_SMI_NSAPADDRESS: {
        /* The reuse below may hand back another block or reset its fields, so what was worked out
           above is carried across in locals. */
        uint8_t type = v->smi_type, tc = v->tc_type, access = v->access;
        snmp_container *n = snmp_reuse_container(v, SNMP_VALUE_REP_OCTETS, clen);
        if (!n) return SNMP_RC_OUT_OF_MEMORY;
        /* Both pointers have to follow the new block: v for the lines below and vb->value for the
           owner of the binding. */
        vb->value = v = n;
        v->smi_type = type;
        v->tc_type = tc;
        v->access = access;
        /* cap is the room on the way in and the number of octets stored on the way out. */
        uint32_t cap = clen;
        if (!asn_decode_string(p, &rem, &tag, SNMP_OCTETS(v), &cap)) return SNMP_RC_DECODE_ERROR;
        v->size_in_use = cap;
        break;
    }
    /* Tags without a case, BOOLEAN or a nested SEQUENCE for example, are refused, which makes the
       whole message fail. */
    default: return SNMP_RC_DECODE_ERROR;
    }
    return 0;
}

/* The list position is moved past the whole binding before its parts are read, and the parts are
   bounded by vlen, so a wrong inner length cannot reach into the next binding. For 30 07 06 03 2B
   06 01 05 00, vlen is 7: five bytes of name and two of NULL. */
static int decode_varBind(const uint8_t **pp, uint32_t *list_rem, snmp_varBind *vb) {
    uint8_t tag;
    uint32_t vlen;
    const uint8_t *p = asn_decode_sub_header(*pp, list_rem, &vlen, &tag);
    if (!p || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_DECODE_ERROR;
    *list_rem -= vlen;
    *pp = p + vlen;
    uint32_t rem = vlen;
    int rc = decode_oid(&p, &rem, &vb->name);
    if (rc) return rc;
    rc = decode_value(p, rem, vb);
    /* Other failures, such as lack of memory, say nothing about the data and are returned without
       a trace line. */
    if (rc == SNMP_RC_DECODE_ERROR) {
        /* A value that cannot be read loses the whole message: say which binding it was. */
        TRC1_FUNCTION();
        uint32_t clen;
        /* decode_value worked on its own copies of p and rem, so the value's header can be looked
           at again for its tag and length. */
        int known = peek(p, rem, &tag, &clen) == 0;
        char *name = snmp_oid_to_string(vb->name);
        if (known)
            TRC1(TRC1_ERROR, "cannot decode the value of %s: type 0x%02x, %u content bytes", name ? name : "?",
                 (unsigned)tag, (unsigned)clen);
        else
            TRC1(TRC1_ERROR, "cannot decode the value of %s: no complete value header", name ? name : "?");
        /* The name text is on the heap and belongs to this function; free accepts the null that a
           failed conversion leaves. */
        free(name);
    }
    return rc;
}

/* Containers already in the array are reused, so the entries must be initialised up to max. The
   binding being read when an error occurs is not counted, though it may already hold a name and a
   value. */
static int decode_varBind_list(const uint8_t *p, uint32_t rem, uint32_t *count, snmp_varBind *array, uint32_t max) {
    uint8_t tag;
    uint32_t llen;
    *count = 0;
    p = asn_decode_sub_header(p, &rem, &llen, &tag);
    if (!p || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_DECODE_ERROR;
    /* The loop runs over the list's own length, so bytes that follow the list are not read as
       bindings. */
    uint32_t inner = llen;
    while (inner > 0) {
        /* The room is tested before a binding is decoded: with max 10 a list of ten passes, and an
           eleventh gives SNMP_RC_OUT_OF_VARBINDS with the first ten in place. */
        if (*count >= max) return SNMP_RC_OUT_OF_VARBINDS;
        int rc = decode_varBind(&p, &inner, &array[*count]);
        if (rc) return rc;
        (*count)++;
    }
    return 0;
}

/* Turns a block size in bytes into a number of bindings, rounded down. With 24-byte bindings, a
   block of the header plus 60 bytes has room for 2. Size 0 means that the caller gave none, and a
   block smaller than the header has no room, which also keeps the subtraction from wrapping. */
static uint32_t room_of(uint32_t size, size_t header, uint32_t fallback) {
    if (size == 0) return fallback;
    if (size < header) return 0;
    return (uint32_t)((size - header) / sizeof(snmp_varBind));
}

static int decode_varBinds(const uint8_t *p, uint32_t rem, snmp_message *msg) {
    snmp_request *r = msg->request;
    uint32_t max = room_of(msg->request_size, sizeof(snmp_request), r->varBind_max);
    return decode_varBind_list(p, rem, &r->varBind_count, r->varBinds, max);
}

static int decode_trap_varBinds(const uint8_t *p, uint32_t rem, snmp_message *msg) {
    snmp_trap *t = msg->trap;
    /* A trap has no stored capacity to fall back on, so with trap_size 0 any binding at all gives
       SNMP_RC_OUT_OF_VARBINDS. */
    uint32_t max = room_of(msg->trap_size, sizeof(snmp_trap), 0);
    return decode_varBind_list(p, rem, &t->varBind_count, t->varBinds, max);
}

static int decode_pdu(const uint8_t *p, uint32_t rem, snmp_message *msg) {
    snmp_request *r = msg->request;
    if (!r) return SNMP_RC_NULL_PTR;
    uint8_t tag;
    /* Cleared before parsing, so a PDU that breaks off early does not leave the numbers of an
       earlier message in a reused request. */
    r->error_status = r->error_index = r->non_repeaters = r->max_repetitions = 0;
    r->pdu_type = msg->pdu_type;
    int32_t v;
    /* The same pattern recurs below: p becomes null when the element cannot be read, and the tag
       is tested apart because the integer decoder reports the tag it found. */
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_DECODE_ERROR;
    r->request_id = v;
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_DECODE_ERROR;
    /* In a GETBULK this integer and the next are non-repeaters and max-repetitions;
       snmp_decode_message moves them afterwards. */
    r->error_status = v;
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_DECODE_ERROR;
    r->error_index = v;
    r->varBind_count = 0;
    /* A PDU that ends after its three integers is accepted as one without bindings. */
    if (rem > 0) return decode_varBinds(p, rem, msg);
    return 0;
}

/* Reads the fields in the order in which an SNMPv1 trap carries them: enterprise, agent address,
   generic and specific trap, time stamp, bindings. The enterprise container is created or reused
   like a binding's name. */
static int decode_trap_pdu(const uint8_t *p, uint32_t rem, snmp_message *msg) {
    snmp_trap *t = msg->trap;
    if (!t) return SNMP_RC_NULL_PTR;
    uint8_t tag;
    int rc = decode_oid(&p, &rem, &t->enterprise);
    if (rc) return rc;
    uint8_t addr[4] = {0, 0, 0, 0};
    uint32_t cap = 4;
    if (!(p = asn_decode_string(p, &rem, &tag, addr, &cap)) || tag != SNMP_SMI_IPADDRESS) return SNMP_RC_DECODE_ERROR;
    /* The whole address record is cleared, since the four octets fill just the start of it. Family
       1 is what encode_trap_pdu tests before it copies these octets out again. */
    memset(&t->agent_addr, 0, sizeof t->agent_addr);
    t->agent_addr.family = 1;
    memcpy(t->agent_addr.address, addr, 4);
    int32_t v;
    /* SNMPv1 defines generic traps 0 (coldStart) to 6 (enterpriseSpecific). */
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER || v < 0 || v > 6)
        return SNMP_RC_DECODE_ERROR;
    t->generic_trap = v;
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_DECODE_ERROR;
    t->specific_trap = v;
    uint32_t u;
    if (!(p = asn_decode_u_int(p, &rem, &tag, &u)) || tag != SNMP_SMI_TIMETICKS) return SNMP_RC_DECODE_ERROR;
    t->time_stamp = u;
    t->varBind_count = 0;
    return decode_trap_varBinds(p, rem, msg);
}

/* An OCTET STRING of at most cap bytes into dest (cleared first); its length into len. */
static const uint8_t *decode_octets(const uint8_t *p, uint32_t *rem, uint8_t *dest, uint32_t cap, uint32_t *len) {
    uint8_t tag;
    /* The full capacity is cleared, not just the part to be filled, so a short string leaves no
       bytes of an earlier message behind it. *len is set on success alone. */
    memset(dest, 0, cap);
    uint32_t c = cap;
    p = asn_decode_string(p, rem, &tag, dest, &c);
    if (!p || tag != SNMP_SMI_OCTET_STRING) return NULL;
    *len = c;
    return p;
}

/* Walks the message in wire order: global data, security parameters, the authentication call,
   decryption if the level asks for it, then the context fields of the scoped PDU. On success *pp
   and *prem describe the PDU itself. The buffer is changed in place when it is decrypted. */
static int snmp_decode_v3_hdr(snmp_message *msg, snmp_msg_buffer *buf, const uint8_t **pp, uint32_t *prem) {
    TRC1_FUNCTION();
    const uint8_t *p = *pp;
    uint32_t rem = *prem;
    uint8_t tag;
    uint32_t glen;
    const uint8_t *g = asn_decode_sub_header(p, &rem, &glen, &tag);
    if (!g || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_MPD_INVALID_HDR_DATA;
    /* p and rem step over the global data as a whole, while g and in walk inside it, so elements
       added behind the known ones do not disturb what follows. */
    rem -= glen;
    p = g + glen;
    uint32_t in = glen;
    int32_t v;
    if (!(g = asn_decode_int(g, &in, &tag, &v)) || tag != SNMP_SMI_INTEGER || v < 0) return SNMP_RC_MPD_INVALID_MSGID;
    msg->msgID = v;
    /* 484 is the smallest maximum message size that SNMPv3 permits. */
    if (!(g = asn_decode_int(g, &in, &tag, &v)) || tag != SNMP_SMI_INTEGER || v < 484) return SNMP_RC_MPD_INVALID_MMS;
    msg->msgMaxSize = v;
    uint8_t flags[1];
    uint32_t cap = 1;
    if (!(g = asn_decode_string(g, &in, &tag, flags, &cap)) || tag != SNMP_SMI_OCTET_STRING || cap != 1)
        return SNMP_RC_MPD_INVALID_MSGFLAGS;
    msg->msgFlags = flags[0];
    /* Bit 0 stands for authentication and bit 1 for privacy. The value 2, privacy without
       authentication, is not a valid level and ends in the default branch. The reportable bit, 4,
       is masked out here but kept in msgFlags. */
    switch (flags[0] & 3) {
    case 0: msg->securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
    case 1: msg->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
    case 3: msg->securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
    default: return SNMP_RC_MPD_INVALID_MSGFLAGS;
    }
    if (!(g = asn_decode_int(g, &in, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_MPD_INVALID_SECMODEL;
    msg->securityModel = v;

    uint32_t slen;
    const uint8_t *s = asn_decode_sub_header(p, &rem, &slen, &tag);
    if (!s || tag != SNMP_SMI_OCTET_STRING) return SNMP_RC_MPD_INVALID_SECPARMS;
    /* The content of the string is laid out by the security model, so it is opened after the model
       is known to be USM. */
    if (msg->securityModel != SNMP_SEC_MODEL_USM) return SNMP_RC_MPD_UNKNOWN_SECMODEL;
    rem -= slen;
    p = s + slen;
    in = slen;
    uint32_t qlen;
    s = asn_decode_sub_header(s, &in, &qlen, &tag);
    if (!s || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_MPD_INVALID_HDR_DATA;
    in = qlen;
    if (!(s = decode_octets(s, &in, msg->authEngineID_buf, 32, &msg->authEngineID_len)))
        return SNMP_RC_MPD_INVALID_AUTHENGINEID;
    /* The pointer refers to a buffer inside the message itself, as userName and the context fields
       do, so a plain structure copy would still point into the first message. */
    msg->authEngineID = msg->authEngineID_buf;
    if (!(s = asn_decode_int(s, &in, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_MPD_INVALID_AUTHBOOTS;
    msg->authEngineBoots = v;
    if (!(s = asn_decode_int(s, &in, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_MPD_INVALID_AUTHTIME;
    msg->authEngineTime = v;
    if (!(s = decode_octets(s, &in, msg->userName_buf, 32, &msg->userName_len))) return SNMP_RC_MPD_INVALID_USERNAME;
    msg->userName = msg->userName_buf;
    uint32_t alen;
    const uint8_t *a = s;
    if (!(s = decode_octets(s, &in, msg->auth_parms, 12, &alen))) return SNMP_RC_DECODE_ERROR;
    msg->auth_parms_len = (uint8_t)alen;
    /* s now stands behind the authentication parameters, so s - alen is their first byte. Going
       through buf->data gives a writable pointer to that place, which the authentication call
       receives. */
    uint8_t *auth_pos = buf->data + ((s - alen) - buf->data);
    (void)a;
    uint32_t plen;
    if (!(s = decode_octets(s, &in, msg->priv_parms, 8, &plen))) return SNMP_RC_DECODE_ERROR;
    msg->priv_parms_len = (uint8_t)plen;

    /* With this flag set, neither the authentication call nor the decryption runs, so an encrypted
       PDU must already be plain text in the buffer. */
    int skip = (buf->flags & SNMP_MSG_BUFFER_SKIP_SECURITY) != 0;
    int verdict = 0;
    if (!skip) verdict = snmp_auth_msg_v3a(msg->origin, buf, msg, auth_pos);

    if (msg->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
        /* Nothing is decrypted for a message that failed the check. */
        if (verdict) return verdict;
        /* A second decode of the request already decrypted needs no user: the request may
         * have removed it. */
        snmp_security_cache *c = &msg->security;
        /* State 2 means that the cache holds a privacy key from an earlier decryption. The lengths
           are compared first, so each memcmp reads no more than both sides hold. */
        int kept = skip && c->state == 2 && c->engineID_len == msg->authEngineID_len &&
                   c->userName_len == msg->userName_len &&
                   memcmp(c->engineID, msg->authEngineID, c->engineID_len) == 0 &&
                   memcmp(c->userName, msg->userName, c->userName_len) == 0;
        snmp_usm_userEntry *u = NULL;
        if (!kept) {
            u = snmp_usm_find_userEntry(msg->authEngineID_len, msg->authEngineID, msg->userName_len, msg->userName);
            /* Row status 1 is active; a user whose row is in another state is treated as unknown. */
            if (!u || u->row_status != 1) return SNMP_RC_USM_UNKNOWN_USERNAME;
            if (u->priv_protocol == SNMP_PRIV_NONE) return SNMP_RC_USM_UNSUPPORTED_SECLEVEL;
            if (u->priv_protocol != SNMP_PRIV_DES) return SNMP_RC_CODE_OUT_OF_SYNC;
        }
        uint32_t elen;
        const uint8_t *e = asn_decode_sub_header(p, &rem, &elen, &tag);
        /* CBC-DES needs a salt of exactly 8 bytes, so another length cannot be decrypted. */
        if (msg->priv_parms_len != 8 || !e || tag != SNMP_SMI_OCTET_STRING) return SNMP_RC_USM_DECRYPTION_ERROR;
        if (!kept) {
            uint32_t kl;
            /* The privacy key is derived with the user's authentication hash, so its length
               follows that hash: 16 bytes for MD5, 20 for SHA. */
            if (u->auth_protocol == SNMP_AUTH_HMAC_MD5) kl = 16;
            else if (u->auth_protocol == SNMP_AUTH_HMAC_SHA) kl = 20;
            else if (u->auth_protocol == SNMP_AUTH_NONE) return SNMP_RC_USM_UNSUPPORTED_SECLEVEL;
            else return SNMP_RC_ENCODE_ERROR;
            uint8_t key[20];
            /* A localized key is used as stored; otherwise it is derived for this engine ID. The
               DES transform reads the first 16 bytes: 8 for the key and 8 for the pre-IV. */
            if (u->key_flags & SNMP_USM_KEY_PRIV_LOCALIZED) memcpy(key, u->priv_key, 20);
            else if (snmp_keys_localize_key(u->auth_protocol, u->priv_key, kl, msg->authEngineID,
                                            msg->authEngineID_len, key, 20) != 0)
                return SNMP_RC_USM_DECRYPTION_ERROR;
            if (!skip) {
                uint8_t *content = buf->data + (e - buf->data);
                /* Decrypts inside the message buffer, which is what lets a second decode with the
                   skip flag read plain text. elen shrinks to the real length of the scoped PDU,
                   without the padding. */
                int rc = snmp_decrypt_with_salt(key, content, &elen, msg->priv_parms);
                if (rc) {
                    snmp_cleanse(key, sizeof key);
                    return SNMP_RC_USM_DECRYPTION_ERROR;
                }
                /* Kept with the authentication key for the answer. */
                if (c->state == 1) {
                    memcpy(c->priv_key, key, 20);
                    c->state = 2;
                }
            }
            snmp_cleanse(key, sizeof key);
        }
        /* Parsing goes on inside the octet string. In a second decode elen still counts the
           padding, which the length of the sequence below leaves out. */
        p = e;
        rem = elen;
    }

    uint32_t sclen;
    const uint8_t *sc = asn_decode_sub_header(p, &rem, &sclen, &tag);
    if (!sc || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_MPD_INVALID_HDR_DATA;
    in = sclen;
    if (!(sc = decode_octets(sc, &in, msg->contextEngineID_buf, 32, &msg->contextEngineID_len)))
        return SNMP_RC_MPD_INVALID_CTXENGINEID;
    msg->contextEngineID = msg->contextEngineID_buf;
    if (!(sc = decode_octets(sc, &in, msg->contextName_buf, 32, &msg->contextName_len)))
        return SNMP_RC_MPD_INVALID_CTXNAME;
    msg->contextName = msg->contextName_buf;
    *pp = sc;
    *prem = in;
    return 0;
}

/* Reads the outer sequence and the version, and for versions other than 3 the community as well.
   It leaves *pp at the PDU, or for version 3 at the global data. */
static int snmp_decode_hdr(snmp_message *msg, snmp_msg_buffer *buf, const uint8_t **pp, uint32_t *prem) {
    uint8_t tag;
    uint32_t rem = buf->data_len;
    const uint8_t *p = asn_decode_header(buf->data, &rem, &tag);
    if (!p || tag != SNMP_SMI_SEQUENCE) return SNMP_RC_DECODE_ERROR;
    int32_t v;
    if (!(p = asn_decode_int(p, &rem, &tag, &v)) || tag != SNMP_SMI_INTEGER) return SNMP_RC_DECODE_ERROR;
    msg->version = v;
    if (v != 3) {
        uint32_t clen;
        msg->community_len = 0;
        if (peek(p, rem, &tag, &clen) != 0 || tag != SNMP_SMI_OCTET_STRING) return SNMP_RC_DECODE_ERROR;
        /* The length is known from the peek before anything is written. One byte is kept for the
           NUL, so a buffer of 256 takes a community of up to 255 bytes. */
        if (!msg->community || msg->community_size == 0 || clen > msg->community_size - 1) return SNMP_RC_OUT_OF_BUFFER;
        uint32_t cap = msg->community_size - 1;
        if (!(p = asn_decode_string(p, &rem, &tag, msg->community, &cap))) return SNMP_RC_DECODE_ERROR;
        msg->community[cap] = 0;
        msg->community_len = cap;
    }
    *pp = p;
    *prem = rem;
    return 0;
}

int snmp_decode_message(snmp_message *msg, snmp_msg_buffer *buf) {
    TRC1_FUNCTION();
    if (!msg || !buf || !buf->data) return SNMP_RC_NULL_PTR;
    /* Set ahead of every check on the data, so a caller can tell that the identifier was not
       reached. */
    if (msg->request) msg->request->request_id = 2147483647;
    if (buf->data_len < 2 || buf->data[0] != SNMP_SMI_SEQUENCE) return SNMP_RC_DECODE_ERROR;
    const uint8_t *p;
    uint32_t rem;
    int rc = snmp_decode_hdr(msg, buf, &p, &rem);
    if (rc) return rc;
    if (msg->version == 3) {
        struct SVC1_Lock *lock = snmpParsingLockGet();
        /* The user entry found inside snmp_decode_v3_hdr is used until that function returns, so
           the lock spans the whole call. It is released before rc is tested, so the early return
           cannot leave it held. */
        SVC1_GetLock(lock);
        rc = snmp_decode_v3_hdr(msg, buf, &p, &rem);
        SVC1_ReleaseLock(lock);
        if (rc) {
            TRC1(TRC1_STATE, "SNMPv3 header refused: %d", rc);
            return rc;
        }
    }
    uint8_t tag;
    uint32_t plen;
    const uint8_t *c = asn_decode_sub_header(p, &rem, &plen, &tag);
    if (!c) {
        msg->pdu_type = 0;
        return SNMP_RC_DECODE_ERROR;
    }
    /* This has to come before decode_pdu, which copies the type into the request. */
    msg->pdu_type = tag;
    switch (tag) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_SET:
    case SNMP_PDU_INFORM:
    case SNMP_PDU_TRAPV2:
    case SNMP_PDU_REPORT: return decode_pdu(c, plen, msg);
    case SNMP_PDU_GETBULK:
        rc = decode_pdu(c, plen, msg);
        if (msg->request) {
            /* decode_pdu has put the two numbers into the error fields. A GETBULK with 0 and 10
               arrives as status 0 and index 10, becomes non_repeaters 0 and max_repetitions 10,
               and the error fields return to 0. The request is tested because decode_pdu also
               returns when there is none. */
            msg->request->non_repeaters = msg->request->error_status;
            msg->request->max_repetitions = msg->request->error_index;
            msg->request->error_status = msg->request->error_index = 0;
        }
        return rc;
    case SNMP_PDU_TRAP: return decode_trap_pdu(c, plen, msg);
    default: return SNMP_RC_DECODE_ERROR;
    }
}

/* ---- encoding ---------------------------------------------------------------------- */

static int encode_varBinds(uint8_t **pos, uint32_t *free_count, uint32_t count, snmp_varBind *array, int is_trap) {
    uint8_t *end = *pos;
    uint8_t *p = *pos;
    /* An empty list is still an element of the PDU: a SEQUENCE header with length 0. */
    if (count == 0) {
        p = asn_encode_header_reverse(p, free_count, SNMP_SMI_SEQUENCE, 0);
        if (!p) return SNMP_RC_OUT_OF_BUFFER;
        *pos = p;
        return 0;
    }
    /* The last binding is written first, so they stand in array order on the wire. Testing before
       the decrement keeps the unsigned index from wrapping at 0. */
    for (uint32_t i = count; i-- > 0;) {
        snmp_varBind *vb = &array[i];
        if (!vb->name || !vb->value) return SNMP_RC_NOK;
        if (vb->name->value_rep != SNMP_VALUE_REP_OID) return SNMP_RC_ENCODE_ERROR;
        if (vb->value->smi_type == 0) {
            snmp_value_info info;
            if (snmp_get_value_info_for_oid(vb->name, &info) != 0 || info.smi_type == 0) return SNMP_RC_ENCODE_ERROR;
            /* The looked-up types are written into the caller's container and stay there after the
               call. */
            vb->value->tc_type = info.tc_type;
            vb->value->smi_type = info.smi_type;
            vb->value->value_rep = info.value_rep;
            vb->value->access = info.access;
        }
        /* SNMPv1 has no Counter64, so in a trap such a binding is left out and the others are
           sent. */
        if (is_trap && vb->value->smi_type == SNMP_SMI_COUNTER64) continue;
        uint8_t *vb_end = p;
        int rc = asn_encode_primitive_reverse(&p, free_count, vb->value);
        if (rc) return rc;
        snmp_container name = *vb->name; /* the name is always an OID */
        (void)name;
        /* The name is written as an OID whatever type it carries. The old type is put back before
           rc is tested, so a failure does not change the caller's container. */
        uint8_t smi = vb->name->smi_type;
        if (smi != SNMP_SMI_OBJECT_IDENTIFIER) {
            vb->name->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
        }
        rc = asn_encode_primitive_reverse(&p, free_count, vb->name);
        vb->name->smi_type = smi;
        if (rc) return rc;
        /* The bytes written since vb_end are the content: a name of five bytes and a NULL of two
           give 30 07. */
        p = asn_encode_header_reverse(p, free_count, SNMP_SMI_SEQUENCE, (uint32_t)(vb_end - p));
        if (!p) return SNMP_RC_OUT_OF_BUFFER;
    }
    p = asn_encode_header_reverse(p, free_count, SNMP_SMI_SEQUENCE, (uint32_t)(end - p));
    if (!p) return SNMP_RC_OUT_OF_BUFFER;
    *pos = p;
    return 0;
}

static int encode_pdu(uint8_t **pos, uint32_t *free_count, snmp_request *r) {
    int rc = encode_varBinds(pos, free_count, r->varBind_count, r->varBinds, 0);
    if (rc) return rc;
    /* Three 32-bit INTEGERs take at most 6 bytes each, 18 in all, so the calls below do not run
       out of room once this has passed. */
    if (*free_count < 21) return SNMP_RC_OUT_OF_BUFFER;
    uint8_t *p = *pos;
    /* Written back to front: on the wire request_id comes first, then error_status, then
       error_index. */
    if (!(p = asn_encode_int_reverse(p, free_count, SNMP_SMI_INTEGER, r->error_index)) ||
        !(p = asn_encode_int_reverse(p, free_count, SNMP_SMI_INTEGER, r->error_status)) ||
        !(p = asn_encode_int_reverse(p, free_count, SNMP_SMI_INTEGER, r->request_id)))
        return SNMP_RC_ENCODE_ERROR;
    *pos = p;
    return 0;
}

static int encode_trap_pdu(uint8_t **pos, uint32_t *free_count, snmp_trap *t) {
    if (!t || !t->enterprise || t->enterprise->value_rep != SNMP_VALUE_REP_OID) return SNMP_RC_ENCODE_ERROR;
    /* A 32-bit subidentifier takes up to 5 bytes at 7 bits a byte, so an enterprise of 10 elements
       asks for 77 free bytes. The 64-bit product cannot wrap. */
    if ((uint64_t)*free_count < 5ull * t->enterprise->size_in_use + 27u) return SNMP_RC_OUT_OF_BUFFER;
    int rc = encode_varBinds(pos, free_count, t->varBind_count, t->varBinds, 1);
    if (rc) return rc;
    uint8_t *p = *pos;
    uint8_t addr[4] = {0, 0, 0, 0};
    /* An address of another family does not fit the SNMPv1 field, which then holds 0.0.0.0. */
    if (t->agent_addr.family == 1) memcpy(addr, t->agent_addr.address, 4);
    if (!(p = asn_encode_u_int_reverse(p, free_count, SNMP_SMI_TIMETICKS, t->time_stamp)) ||
        !(p = asn_encode_int_reverse(p, free_count, SNMP_SMI_INTEGER, t->specific_trap)) ||
        !(p = asn_encode_int_reverse(p, free_count, SNMP_SMI_INTEGER, t->generic_trap)) ||
        !(p = asn_encode_string_reverse(p, free_count, SNMP_SMI_IPADDRESS, addr, 4)))
        return SNMP_RC_ENCODE_ERROR;
    uint8_t smi = t->enterprise->smi_type;
    t->enterprise->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    rc = asn_encode_primitive_reverse(&p, free_count, t->enterprise);
    t->enterprise->smi_type = smi;
    if (rc) return rc == SNMP_RC_OUT_OF_BUFFER ? rc : rc;
    *pos = p;
    return 0;
}

/* Builds the message from the end of the buffer towards its start, so each length is known when
   its header is written. Encryption and then authentication run on the finished bytes. On success
   buf->data points somewhere inside buf->buffer, not at its start. The message and the request may
   be changed on the way. */
int snmp_encode_message(snmp_msg_buffer *buf, snmp_message *msg) {
    TRC1_FUNCTION();
    if (!buf || !msg || !buf->buffer) return SNMP_RC_NULL_PTR;
    if (msg->version != 0 && msg->version != 1 && msg->version != 3) return SNMP_RC_ENCODE_ERROR;
    snmp_request *r = msg->request;
    snmp_usm_userEntry *u = NULL;
    /* An answer is secured with the data its request came in with. */
    const snmp_security_cache *kept = msg->version == 3 ? snmp_security_cache_for(msg) : NULL;
    if (msg->version == 3 && !kept) {
        u = snmp_usm_find_userEntry(msg->authEngineID_len, msg->authEngineID, msg->userName_len, msg->userName);
        if ((!u || u->row_status != 1) && msg->securityLevel > SNMP_SEC_LEVEL_NOAUTH) {
            /* A user that exists but is not active, or one that is unknown for a given engine ID,
               is an error. What remains, no user and no engine ID, is a question to an engine not
               yet known. */
            if (u || msg->authEngineID_len > 0) return SNMP_RC_USER_UNUSABLE;
            /* Engine-ID discovery probe. */
            msg->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            if (r) {
                r->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
                r->varBind_count = 0;
            }
            /* Clears the authentication and privacy bits and keeps the reportable one: 7 becomes
               4. */
            msg->msgFlags &= (uint8_t)~3u;
        }
    }
    if (buf->buffer_size < 8) return SNMP_RC_OUT_OF_BUFFER;
    /* The last 8 bytes are held back because encryption may lengthen the scoped PDU by up to 7
       bytes of padding behind end. */
    uint8_t *end = buf->buffer + buf->buffer_size - 8;
    uint8_t *p = end;
    uint32_t free_count = buf->buffer_size - 8;
    int rc;
    switch (msg->pdu_type) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_SET:
        if (!r) return SNMP_RC_ENCODE_ERROR;
        rc = encode_pdu(&p, &free_count, r);
        break;
    case SNMP_PDU_GETBULK:
        if (!r || msg->version == 0) return SNMP_RC_ENCODE_ERROR;
        /* GETBULK has the layout of the other PDUs, so its two numbers travel in the error fields.
           The request keeps them there after the call. */
        r->error_status = r->non_repeaters;
        r->error_index = r->max_repetitions;
        rc = encode_pdu(&p, &free_count, r);
        break;
    case SNMP_PDU_INFORM:
    case SNMP_PDU_TRAPV2:
        if (!r || msg->version == 0) return SNMP_RC_ENCODE_ERROR;
        rc = encode_pdu(&p, &free_count, r);
        if (msg->contextEngineID_len == 0) {
            /* The pointer refers to the engine's own ID, not to a copy, so it must not be freed or
               written through the message. */
            msg->contextEngineID = engine_ID;
            msg->contextEngineID_len = engine_ID_len;
        }
        break;
    case SNMP_PDU_REPORT:
        if (!r || msg->version != 3) return SNMP_RC_ENCODE_ERROR;
        rc = encode_pdu(&p, &free_count, r);
        break;
    case SNMP_PDU_TRAP:
        if (msg->version != 0) return SNMP_RC_ENCODE_ERROR;
        rc = encode_trap_pdu(&p, &free_count, msg->trap);
        break;
    default: return SNMP_RC_ENCODE_ERROR;
    }
    if (rc) return rc;
    if (!(p = asn_encode_header_reverse(p, &free_count, msg->pdu_type, (uint32_t)(end - p)))) return SNMP_RC_OUT_OF_BUFFER;
    /* The message ends here unless the padding of an encrypted PDU moves the end further back. */
    uint8_t *msg_end = end;
    uint8_t *auth_pos = NULL, *priv_pos = NULL, *scoped = NULL;
    uint32_t scoped_len = 0;
    if (msg->version == 3) {
        /* The decoder's buffers for these four fields have 32 bytes, so longer values could not be
           read back. */
        if (msg->contextName_len > 32 || msg->contextEngineID_len > 32 || msg->authEngineID_len > 32 ||
            msg->userName_len > 32)
            return SNMP_RC_ENCODE_ERROR;
        if (!(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, msg->contextName, msg->contextName_len)) ||
            !(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, msg->contextEngineID,
                                            msg->contextEngineID_len)) ||
            !(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_SEQUENCE, (uint32_t)(end - p))))
            return SNMP_RC_OUT_OF_BUFFER;
        scoped = p;
        scoped_len = (uint32_t)(end - p);
        if (msg->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
            msg->priv_parms_len = 8;
            memset(msg->priv_parms, 0, 8);
            /* This has to round just as snmp_encrypt_with_salt does, because the octet string's
               header is written before the encryption. A scoped PDU of 45 bytes is announced as
               48, and msg_end moves 3 bytes into the space held back. */
            uint32_t rounded = scoped_len % 8 ? (scoped_len / 8) * 8 + 8 : scoped_len;
            msg_end = end + (rounded - scoped_len);
            if (!(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, rounded)))
                return SNMP_RC_OUT_OF_BUFFER;
        }
        uint8_t *sec_end = p;
        static const uint8_t zeros[12];
        if (msg->priv_parms_len > 8) return SNMP_RC_ENCODE_ERROR;
        /* Zeros hold the place of the salt, which is not known until the encryption. */
        if (!(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, zeros, msg->priv_parms_len)))
            return SNMP_RC_OUT_OF_BUFFER;
        /* The string's content ends at sec_end, so its first byte lies its own length before that. */
        priv_pos = sec_end - msg->priv_parms_len;
        uint8_t *a_end = p;
        /* The digest is computed over a message whose 12 authentication bytes are zero, so they
           are written as zeros and their place is kept for later. They are present at every
           security level. */
        if (!(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, zeros, 12))) return SNMP_RC_OUT_OF_BUFFER;
        auth_pos = a_end - 12;
        msg->auth_parms_len = 12;
        if (!(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, msg->userName, msg->userName_len)) ||
            !(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->authEngineTime)) ||
            !(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->authEngineBoots)) ||
            !(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, msg->authEngineID,
                                            msg->authEngineID_len)) ||
            !(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_SEQUENCE, (uint32_t)(sec_end - p))) ||
            !(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, (uint32_t)(sec_end - p))))
            return SNMP_RC_OUT_OF_BUFFER;
        uint8_t *g_end = p;
        if (!(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->securityModel)) ||
            !(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, &msg->msgFlags, 1)) ||
            !(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->msgMaxSize)) ||
            !(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->msgID)) ||
            !(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_SEQUENCE, (uint32_t)(g_end - p))))
            return SNMP_RC_OUT_OF_BUFFER;
    } else {
        /* A length without a community is refused before the encoder is asked to copy from a null
           pointer. */
        if (msg->community_len && !msg->community) return SNMP_RC_ENCODE_ERROR;
        if (!(p = asn_encode_string_reverse(p, &free_count, SNMP_SMI_OCTET_STRING, msg->community, msg->community_len)))
            return SNMP_RC_OUT_OF_BUFFER;
    }
    if (!(p = asn_encode_int_reverse(p, &free_count, SNMP_SMI_INTEGER, msg->version)) ||
        !(p = asn_encode_header_reverse(p, &free_count, SNMP_SMI_SEQUENCE, (uint32_t)(msg_end - p))))
        return SNMP_RC_OUT_OF_BUFFER;
    buf->data = p;
    /* Counted to msg_end, so the padding belongs to the message although its bytes are filled in
       by the encryption below. */
    buf->data_len = (uint32_t)(msg_end - p);
    if (msg->version == 3 && msg->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
        if (msg->priv_parms_len != 8 || (!u && !kept)) return SNMP_RC_ENCODE_ERROR;
        uint8_t key[20];
        if (kept) {
            /* The cached key is already localized for the engine that sent the request, so no user
               entry is needed and the answer can be encrypted even if the user has gone since. */
            memcpy(key, kept->priv_key, 20);
        } else {
            uint32_t kl;
            if (u->auth_protocol == SNMP_AUTH_HMAC_MD5) kl = 16;
            else if (u->auth_protocol == SNMP_AUTH_HMAC_SHA) kl = 20;
            else if (u->auth_protocol == SNMP_AUTH_NONE) return SNMP_RC_USM_UNSUPPORTED_SECLEVEL;
            else return SNMP_RC_ENCODE_ERROR;
            if (u->key_flags & SNMP_USM_KEY_PRIV_LOCALIZED) memcpy(key, u->priv_key, 20);
            else if (snmp_keys_localize_key(u->auth_protocol, u->priv_key, kl, msg->authEngineID,
                                            msg->authEngineID_len, key, 20) != 0)
                return SNMP_RC_ENCODE_ERROR;
        }
        uint32_t len = scoped_len;
        /* Encrypts the scoped PDU where it lies, pads it into the bytes held back behind end, and
           writes the salt over the zeros at priv_pos. */
        rc = snmp_encrypt_with_salt(key, scoped, &len, priv_pos);
        snmp_cleanse(key, sizeof key);
        if (rc) return SNMP_RC_ENCODE_ERROR;
        /* The message record gets the salt as well, so that it agrees with the bytes sent. */
        memcpy(msg->priv_parms, priv_pos, 8);
    }
    if (msg->version == 3 && msg->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV) {
        /* This comes last because the digest covers the whole message, salt and encrypted PDU
           included; a byte changed after it would make the receiver refuse the message. */
        rc = snmp_auth_msg_v3_out(msg, buf, auth_pos);
        if (rc) return rc;
    }
    return 0;
}
