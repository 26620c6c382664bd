/* The user-based security model's check of incoming messages and the outgoing digest. */
#include "snmp_authv3.h"

#include "snmp_secmem.h"
#include <string.h>

#include "snmp_fwrkmib.h"
#include "ywn.h"

/* The verdict of the calling thread's last check: the trap listener and the manager's
 * receiver each read their own. */
static SNMP_THREAD_LOCAL int v3_rc = SNMP_RC_NOT_AUTHENTICATED;
/* Set by snmp_auth_msg_v3 for get, getnext, set and getbulk. Other PDU types leave the earlier
   value, so it has a meaning only after that function returned 0 for one of these four. */
SNMP_THREAD_LOCAL snmp_vacm_contextEntry *current_vacm_context_p;

/* In seconds, compared with the difference of engine times in auth_check. */
#define TIME_WINDOW 150

/* Every exit of auth_check passes through here, so snmp_auth_msg_v3 finds the verdict on the same
   thread. */
static int set_rc(int rc) {
    v3_rc = rc;
    return rc;
}

/* The user's localised authentication key and its length; 0 or a code. */
static int auth_key_of(const snmp_usm_userEntry *u, const uint8_t *engine_id, uint32_t engine_id_len, uint8_t key[20],
                       uint32_t *key_len) {
    uint32_t kl = u->auth_protocol == SNMP_AUTH_HMAC_SHA ? 20u : 16u;
    /* A localised key is already bound to one engine ID and is copied; any other is first derived
       for the given engine. */
    if (u->key_flags & SNMP_USM_KEY_AUTH_LOCALIZED) {
        memcpy(key, u->auth_key, kl);
    } else {
        int rc = snmp_keys_localize_key(u->auth_protocol, u->auth_key, kl, engine_id, engine_id_len, key, 20);
        if (rc) return rc;
    }
    *key_len = kl;
    return 0;
}

/* The HMAC-96 of the whole message with the 12 bytes at pos zeroed, into mac, under the
 * localised key. */
static int message_mac(int32_t protocol, const uint8_t *key, uint32_t kl, snmp_msg_buffer *buf, uint8_t *pos,
                       uint8_t mac[20]) {
    uint8_t k1[64], k2[64];
    int rc = snmp_keys_create_64K1K2(protocol, key, kl, k1, k2);
    if (rc == 0) {
        /* The digest covers the message with its own field zeroed. The zeros stay in the buffer,
           so auth_check saves and restores the received bytes and snmp_auth_msg_v3_out writes the
           new digest over them. */
        memset(pos, 0, 12);
        if (protocol == SNMP_AUTH_HMAC_SHA) calculate_hmac_sha_digest(mac, k1, k2, buf->data, buf->data_len);
        else calculate_hmac_md5_digest(mac, k1, k2, buf->data, buf->data_len);
    }
    snmp_cleanse(k1, sizeof k1);
    snmp_cleanse(k2, sizeof k2);
    return rc;
}

void snmp_security_cache_clear(snmp_security_cache *c) {
    /* A state of 0 means nothing is held and skips the wipe, so state must be set whenever keys
       are stored. */
    if (!c || !c->state) return;
    snmp_cleanse(c, sizeof *c);
    c->state = 0;
}

const snmp_security_cache *snmp_security_cache_for(const snmp_message *msg) {
    if (!msg) return NULL;
    const snmp_security_cache *c = &msg->security;
    if (!c->state || msg->pdu_type != SNMP_PDU_RESPONSE || msg->securityLevel < SNMP_SEC_LEVEL_AUTHNOPRIV) return NULL;
    /* auth_check leaves state 1, which covers authentication alone; an encrypted response needs at
       least 2. */
    if (msg->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV && c->state < 2) return NULL;
    if (c->engineID_len != msg->authEngineID_len || c->userName_len != msg->userName_len ||
        (c->engineID_len && memcmp(c->engineID, msg->authEngineID, c->engineID_len) != 0) ||
        (c->userName_len && memcmp(c->userName, msg->userName, c->userName_len) != 0))
        return NULL;
    return c;
}

/* Tells whether 12 bytes at pos lie inside the message. The length test comes before the
   subtraction, which would otherwise wrap. With 100 bytes of data the last accepted offset is 88. */
static int within(const snmp_msg_buffer *buf, const uint8_t *pos) {
    return buf && buf->data && pos && pos >= buf->data && buf->data_len >= 12 &&
           (size_t)(pos - buf->data) <= (size_t)buf->data_len - 12u;
}

/* Keeps the number of unconfirmed remote engines below the bound by dropping the oldest. */
static void make_room_for_unconfirmed(void) {
    uint32_t unconfirmed = 0;
    snmp_engine_table_count(&unconfirmed);
    /* Runs until the count is below the bound, which leaves room for the one entry the caller is
       about to add. */
    while (unconfirmed >= SNMP_MAX_UNCONFIRMED_ENGINES) {
        snmp_engine_entry *oldest = NULL;
        for (uint32_t i = 0;; i++) {
            /* The table keeps insertion order: the first unconfirmed entry is the oldest. */
            snmp_engine_entry *e = NULL;
            uint32_t n = snmp_engine_table_count(NULL);
            if (i >= n) break;
            e = snmp_engine_table_at(i);
            if (e && !e->confirmed) {
                oldest = e;
                break;
            }
        }
        /* Ends the loop when the count and the table disagree; otherwise it would never finish. */
        if (!oldest) break;
        snmp_delete_engine_entry(oldest);
        unconfirmed--;
    }
}

static void refresh_entry(snmp_engine_entry *e, const snmp_net_addr *origin, const snmp_message *msg, uint32_t now) {
    if (origin) e->addr = *origin;
    e->boots = msg->authEngineBoots;
    /* Storing the difference lets the remote clock be estimated later as now - time_base: with now
       1000 and engine time 400 the base is 600, and at 1050 the estimate is 450. */
    e->time_base = now - (uint32_t)msg->authEngineTime;
    e->remote_time = msg->authEngineTime;
    e->mms = (uint32_t)msg->msgMaxSize;
}

static int auth_check(const snmp_net_addr *origin, snmp_msg_buffer *buf, snmp_message *msg, uint8_t *auth_parms_pos) {
    TRC1_FUNCTION();
    /* Cleared first, so a refusal before the user lookup leaves no user of an earlier message.
       Refusals after the lookup leave the found user set. */
    current_usm_user_p = NULL;
    if (!msg) return set_rc(SNMP_RC_NULL_PTR);
    if (msg->securityModel != SNMP_SEC_MODEL_USM) return set_rc(SNMP_RC_MPD_UNKNOWN_SECMODEL);
    if (msg->authEngineID_len < 1 || msg->authEngineID_len > 32 || !msg->authEngineID)
        return set_rc(SNMP_RC_USM_UNKNOWN_ENGINEID);
    const uint8_t *id = msg->authEngineID;
    uint32_t id_len = msg->authEngineID_len;
    uint32_t now = snmp_ipc_time_in_seconds();
    int is_local = id_len == engine_ID_len && memcmp(id, engine_ID, id_len) == 0;
    /* A message that asks for an answer (the reportable flag: requests and informs) is
     * addressed to this engine as the authoritative one, whatever engine ID it names; only
     * one that asks for none (traps, responses, reports) comes from an authoritative remote
     * engine.  An inform naming another engine so gets usmStatsUnknownEngineIDs. */
    int reportable = (msg->msgFlags & SNMP_MSG_FLAG_REPORTABLE) != 0;
    /* Role 1 means this engine is authoritative, role 2 that the sender is. With engine_roles at 3
       the choice is made per message: a trap naming another engine gives 2. Otherwise the fixed
       engine_role applies. */
    int role = engine_roles == 3 ? (is_local || reportable ? 1 : 2) : engine_role;
    int64_t local_boots, local_time;
    snmp_engine_entry *entry = NULL;
    int entry_known = 0;
    if (role == 1) {
        if (!is_local) return set_rc(SNMP_RC_USM_UNKNOWN_ENGINEID);
        local_boots = engine_boots;
        local_time = (int64_t)now - engine_boot_time;
    } else {
        entry = snmp_find_engine_entry(id, id_len);
        if (entry && entry->confirmed) {
            entry_known = 1;
            local_boots = entry->boots;
            local_time = (int64_t)now - entry->time_base;
        } else {
            if (!entry) {
                int nonzero = 0;
                for (uint32_t i = 0; i < id_len; i++) nonzero |= id[i];
                if (!engine_discovery || !nonzero) return set_rc(SNMP_RC_USM_UNKNOWN_ENGINEID);
                /* Entries are added before the digest is checked, so their number has to be
                   bounded here. */
                make_room_for_unconfirmed();
                snmp_remote_engine r;
                memset(&r, 0, sizeof r);
                r.addr = origin;
                r.engine_ID_len = (uint8_t)id_len;
                memcpy(r.engine_ID, id, id_len);
                r.mms = (uint32_t)msg->msgMaxSize;
                r.boots = (uint32_t)msg->authEngineBoots;
                r.time_base = (int32_t)(now - (uint32_t)msg->authEngineTime);
                r.remote_time = (uint32_t)msg->authEngineTime;
                snmp_add_remote_engine(&r);
                entry = snmp_find_engine_entry(id, id_len);
                TRC1(TRC1_STATE, "new remote engine of %u bytes learned", id_len);
            } else {
                /* Unconfirmed: what the last message claimed counts for nothing. */
                refresh_entry(entry, origin, msg, now);
            }
            /* An unconfirmed engine has no clock to compare with. Its own time makes the
               difference 0 and boots of 0 lets any non-negative count pass, so the digest decides. */
            local_time = msg->authEngineTime;
            local_boots = 0;
        }
    }
    snmp_usm_userEntry *u = snmp_usm_find_userEntry(id_len, id, msg->userName_len, msg->userName);
    if (!u || u->row_status != 1) return set_rc(SNMP_RC_USM_UNKNOWN_USERNAME);
    current_usm_user_p = u;
    switch (msg->securityLevel) {
    /* Accepted without digest or time check; the engine's entry is therefore not confirmed by such
       a message. */
    case SNMP_SEC_LEVEL_NOAUTH: return set_rc(0);
    case SNMP_SEC_LEVEL_AUTHNOPRIV:
        if (u->auth_protocol == SNMP_AUTH_NONE) return set_rc(SNMP_RC_USM_UNSUPPORTED_SECLEVEL);
        break;
    case SNMP_SEC_LEVEL_AUTHPRIV:
        if (u->auth_protocol == SNMP_AUTH_NONE || u->priv_protocol == SNMP_PRIV_NONE)
            return set_rc(SNMP_RC_USM_UNSUPPORTED_SECLEVEL);
        break;
    default: return set_rc(SNMP_RC_USM_UNSUPPORTED_SECLEVEL);
    }
    if (msg->auth_parms_len != 12 || !within(buf, auth_parms_pos)) return set_rc(SNMP_RC_USM_WRONG_DIGEST);
    if (u->auth_protocol != SNMP_AUTH_HMAC_MD5 && u->auth_protocol != SNMP_AUTH_HMAC_SHA) return set_rc(SNMP_RC_NOK);
    uint8_t received[12], mac[20], key[20];
    uint32_t kl = 0;
    /* message_mac zeroes these bytes in the buffer; they are put back below even when it fails. */
    memcpy(received, auth_parms_pos, 12);
    int rc = auth_key_of(u, id, id_len, key, &kl);
    if (rc == 0) rc = message_mac(u->auth_protocol, key, kl, buf, auth_parms_pos, mac);
    memcpy(auth_parms_pos, received, 12);
    if (rc) {
        snmp_cleanse(key, sizeof key);
        return set_rc(rc);
    }
    int digest_ok = snmp_digest_equal(mac, received, 12);
    if (digest_ok && is_local) {
        /* Kept for the answer to a message for the local engine: the request may change
         * these keys or remove the user. */
        snmp_security_cache *c = &msg->security;
        /* Stored before the time check; if that refuses the message, snmp_auth_msg_v3a wipes the
           cache again. */
        c->state = 1;
        c->engineID_len = (uint8_t)id_len;
        memcpy(c->engineID, id, id_len);
        c->userName_len = (uint8_t)msg->userName_len;
        memcpy(c->userName, msg->userName, msg->userName_len);
        c->auth_protocol = u->auth_protocol;
        c->priv_protocol = u->priv_protocol;
        memset(c->auth_key, 0, sizeof c->auth_key);
        memcpy(c->auth_key, key, kl);
    }
    snmp_cleanse(key, sizeof key);
    if (!digest_ok) {
        TRC1(TRC1_STATE, "wrong digest");
        return set_rc(SNMP_RC_USM_WRONG_DIGEST);
    }
    /* Timeliness. */
    if (local_boots == 2147483647) return set_rc(SNMP_RC_USM_NOT_IN_WINDOW);
    /* The authoritative side demands equal boots. The other side also accepts a higher count,
       since the remote engine may have restarted; a lower one is out of date. */
    if (role == 1 ? msg->authEngineBoots != local_boots : msg->authEngineBoots < local_boots)
        return set_rc(SNMP_RC_USM_NOT_IN_WINDOW);
    if (msg->authEngineBoots == local_boots) {
        /* Engine time must stay below 2147483647. Past that the engine counts one more boot and
           its time starts again from 0. */
        if (role == 1 && (int64_t)now - engine_boot_time > 2147483646) {
            engine_boots++;
            engine_boot_time = now;
            local_time = 0;
        }
        if (msg->authEngineTime < 0 || msg->authEngineTime == 2147483647) return set_rc(SNMP_RC_USM_NOT_IN_WINDOW);
        /* With local time 1000, a message time of 840 differs by 160 and is refused in both roles.
           A time of 1200 is refused in role 1, which takes the absolute difference, but passes in
           role 2, where only lateness counts. */
        int64_t diff = local_time - msg->authEngineTime;
        if (role == 1 && diff < 0) diff = -diff;
        if (diff > TIME_WINDOW) return set_rc(SNMP_RC_USM_NOT_IN_WINDOW);
    }
    if (role == 2 && entry) {
        /* Only here, after digest and time check, does the engine become confirmed; its boots and
           time then bind later messages. */
        if (!entry_known) {
            refresh_entry(entry, origin, msg, now);
            entry->confirmed = 1;
        } else if (msg->authEngineBoots > entry->boots || msg->authEngineTime > entry->remote_time) {
            /* Only newer boots or a later time move the stored clock, so a delayed message cannot
               set it back. The address is left alone, unlike in refresh_entry. */
            entry->boots = msg->authEngineBoots;
            entry->time_base = now - (uint32_t)msg->authEngineTime;
            entry->remote_time = msg->authEngineTime;
            entry->mms = (uint32_t)msg->msgMaxSize;
        }
    }
    return set_rc(0);
}

int snmp_auth_msg_v3a(const snmp_net_addr *origin, snmp_msg_buffer *buf, snmp_message *msg, uint8_t *auth_parms_pos) {
    /* Wiped before the check and after a refusal, so keys in the cache belong to a message that
       passed. */
    if (msg) snmp_security_cache_clear(&msg->security);
    int rc = auth_check(origin, buf, msg, auth_parms_pos);
    if (rc && msg) snmp_security_cache_clear(&msg->security);
    return rc;
}

int snmp_auth_msg_v3(const snmp_net_addr *origin, const snmp_message *msg) {
    (void)origin;
    int rc = v3_rc;
    /* A verdict serves once: a second call without a new snmp_auth_msg_v3a on this thread gets
       SNMP_RC_NOT_AUTHENTICATED. */
    v3_rc = SNMP_RC_NOT_AUTHENTICATED;
    if (rc) return rc;
    if (!msg) return SNMP_RC_NULL_PTR;
    switch (msg->pdu_type) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_SET:
    case SNMP_PDU_GETBULK:
        /* Requests are answered for this engine's own contexts only, so another context engine ID
           is refused before the name is looked up. */
        if (msg->contextEngineID_len != engine_ID_len ||
            (engine_ID_len && memcmp(msg->contextEngineID, engine_ID, engine_ID_len) != 0))
            return SNMP_RC_MPD_UNKNOWN_PDU_HANDLER;
        current_vacm_context_p = snmp_vacm_find_contextEntry(msg->contextName_len, msg->contextName);
        return current_vacm_context_p ? 0 : SNMP_RC_APPL_UNKNOWN_CONTEXT;
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_INFORM:
    case SNMP_PDU_TRAPV2:
    case SNMP_PDU_REPORT: return 0;
    default: return SNMP_RC_NOK;
    }
}

int snmp_auth_msg_v3_out(const snmp_message *msg, snmp_msg_buffer *buf, uint8_t *pos) {
    if (!msg || !buf) return SNMP_RC_NULL_PTR;
    /* A response uses the keys its request was checked with, even if that request changed them or
       removed the user; otherwise the user table supplies them. */
    const snmp_security_cache *c = snmp_security_cache_for(msg);
    snmp_usm_userEntry *u = NULL;
    if (!c) {
        u = snmp_usm_find_userEntry(msg->authEngineID_len, msg->authEngineID, msg->userName_len, msg->userName);
        if (!u || u->row_status != 1) return SNMP_RC_USM_UNKNOWN_USERNAME;
    }
    if (msg->auth_parms_len != 12 || !within(buf, pos)) return SNMP_RC_INCORRECT_LENGTH;
    int32_t protocol = c ? c->auth_protocol : u->auth_protocol;
    if (protocol != SNMP_AUTH_HMAC_MD5 && protocol != SNMP_AUTH_HMAC_SHA) return SNMP_RC_USM_UNSUPPORTED_SECLEVEL;
    uint8_t mac[20], key[20];
    uint32_t kl = protocol == SNMP_AUTH_HMAC_SHA ? 20u : 16u;
    int rc = 0;
    if (c) memcpy(key, c->auth_key, kl);
    else rc = auth_key_of(u, msg->authEngineID, msg->authEngineID_len, key, &kl);
    /* The digest covers the whole buffer, so the message must be complete by now; a byte changed
       afterwards makes it wrong. */
    if (rc == 0) rc = message_mac(protocol, key, kl, buf, pos, mac);
    snmp_cleanse(key, sizeof key);
    if (rc) return rc;
    memcpy(pos, mac, 12);
    return 0;
}
