// Session tokens: the signed text of a registered identity, in UTF-8 and Base64.
#include "gsv_audit.h"
#include "gsv_idkeys.h"
#include "gsv_idmanager.h"

#include "cry.h"
#include "gsv.h"
#include "loc2.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Builds the signed session token of one identity: bracketed text grown in the thread's token_,
// then translated to UTF-8 and encoded in Base64 for the caller. generateEntitySessionToken drives
// the work, and generateTransactionSessionToken feeds it an identity looked up by transaction. The
// encoders append to token_ and return the bytes added, with 0 for failure; the array and permit
// encoders then cut token_ back to where they began. The signature covers the body as it stands in
// token_, so the body must be closed before signBody runs and INTEGRITY can only follow it.
const char *const GSV_IM_SESSIONTOKEN_ELEMENT_STR[35] = {
    "",          "QVX-USER", "QVX-AUTHORIZATION", "QVX-INTEGRITY", "QVX-PERMISSION", "",        "",
    "",          "",         "",                  "NAME",          "AUTHORIZATION",  "TRANSACTION-ID", "EXP-GMT",
    "DOMAIN",    "SOURCE",   "TARGET",            "VALUE",         "PERMISSIONS",    "INTEGRITY", "TYPE",
    "HOST",      "ADDRESS",  "PORT",              "SYSID",         "CDMID",          "OP",        "OP-TYPE",
    "OBJ",       "OBJ-TYPE", "USE",               "MODE",          "CREDENTIAL",     "MDA",       "UNDEFINED",
};

thread_local std::string GSV_IdentificationManager::token_;

namespace {

// The values index GSV_IM_SESSIONTOKEN_ELEMENT_STR, so the two must change together: E_NAME is 10
// and meets "NAME", and counting on from there E_MDA is 33 and meets "MDA".
enum {
    E_NAME = 10, E_AUTHORIZATION, E_TRANSACTION_ID, E_EXP_GMT, E_DOMAIN, E_SOURCE, E_TARGET, E_VALUE, E_PERMISSIONS,
    E_INTEGRITY, E_TYPE, E_HOST, E_ADDRESS, E_PORT, E_SYSID, E_CDMID, E_OP, E_OP_TYPE, E_OBJ, E_OBJ_TYPE, E_USE,
    E_MODE, E_CREDENTIAL, E_MDA
};

// A value the reader takes back as written: no quote ends it, no brace or parenthesis
// breaks the arrays around it.  Most values hold none of the bytes that matter, which sixteen
// at a time (and the last sixteen, overlapping) show at once; others are walked byte by byte.
bool writable(const char *value, int length) {
#if defined(__SSE2__)
    // A hit does not yet refuse the value, since balanced parentheses are allowed; it only sends
    // the value to the byte loop below. Values under sixteen bytes go there at once, because a
    // sixteen-byte load would read past their end.
    if (length >= 16) {
        auto special = [](const char *p) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('{'))),
                             _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('}')), _mm_cmpeq_epi8(b, _mm_setzero_si128()))),
                _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('(')), _mm_cmpeq_epi8(b, _mm_set1_epi8(')'))));
            return _mm_movemask_epi8(hits) != 0;
        };
        bool any = special(value + length - 16);
        // With the last block checked, the loop needs only the blocks that start before it. For
        // length 40 the tail covers bytes 24 to 39 and the loop 0 to 31; for length 32 the loop
        // stops after 0 to 15.
        for (int i = 0; !any && i + 16 < length; i += 16) any = special(value + i);
        if (!any) return true;
    }
#endif
    int depth = 0;
    for (int i = 0; i < length; ++i) {
        char c = value[i];
        if (c == '"' || c == '{' || c == '}' || c == '\0') return false;
        if (c == '(') ++depth;
        // The order counts as well as the number: "(a)" ends at depth 0 and passes, while ")a(" is
        // refused at its first byte, where depth would drop to -1.
        if (c == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

// The length of each element name.
struct NameLengths {
    // A byte is enough for each length, as the longest name, QVX-AUTHORIZATION, has 17 characters.
    // The size 35 is that of the name table and is repeated in the constructor's loop.
    uint8_t of[35];
    NameLengths() : of() {
        for (int i = 0; i < 35; ++i) of[i] = static_cast<uint8_t>(strlen(GSV_IM_SESSIONTOKEN_ELEMENT_STR[i]));
    }
};

// Copies the text out, so the caller keeps it whatever later happens to the object. A parameter
// without text comes back as an empty string, which the callers treat as not set.
std::string tokenParm(GSV_IdentityData *d, GSV_IM_Data_Parm_t id) {
    const char *t = nullptr;
    uint64_t n = d->getDataParm(id, &t);
    return t ? std::string(t, n) : std::string();
}

// Signs bytes by the current sign mode into credential; the crypto status.
int signBody(const char *body, size_t size, std::string &credential) {
    char buffer[4096];
    // Goes in as the room in buffer and comes back as the bytes written, which credential then
    // takes. On failure credential keeps its old content.
    int length = sizeof buffer;
    int rc;
    const int n = static_cast<int>(size);
    if (GSV_SignMode == 1) {
        rc = CRY_EncryptCreateAuthentication(body, n, buffer, &length, nullptr);
    } else if (GSV_SignMode == 2) {
        // The handle is held just for the signing call and released whatever rc says, so the get
        // always has its release.
        CRY_KEY_HANDLE key = GSV_GetPrivateKeyHandle();
        rc = CRY_CreateSignatureDigest(body, n, GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, buffer, &length, key);
        GSV_ReleasePrivateKeyHandle();
    } else {
        rc = CRY_CreateMessageAuthCode(body, n, buffer, &length);
    }
    if (rc == 0) credential.assign(buffer, static_cast<size_t>(length));
    return rc;
}

} // namespace

int GSV_IdentificationManager::encodeJSONelement(int index, const char *value, int length) {
    TRC1_FUNCTION();
    // A length of 0 or less means null-terminated text, measured here. An empty string passed with
    // size 0 therefore measures 0 again and is refused, which is why callers leave out optional
    // values that are empty.
    if (value && length <= 0) length = static_cast<int>(strlen(value));
    if (index < 1 || index > 33 || !value || length <= 0) {
        TRC1(TRC1_ERROR, "***GSV Input JSON spec %d Length %d error", index, length);
        return 0;
    }
    if (!writable(value, length)) {
        TRC1(TRC1_ERROR, "***GSV JSON element %s value of length %d holds a quote, a brace or unbalanced parentheses",
             GSV_IM_SESSIONTOKEN_ELEMENT_STR[index], length);
        return 0;
    }
    // "NAME":"value", written in one step into the text grown once.
    static const NameLengths nameLengths;
    const size_t name = nameLengths.of[index];
    const size_t before = token_.size();
    // The terms are the opening quote, the name, the three bytes between name and value, the
    // value, and the closing quote with its comma. PORT with the value 50 takes 1 + 4 + 3 + 2 + 2
    // = 12 bytes.
    const size_t size = 1 + name + 3 + static_cast<size_t>(length) + 2;
    token_.resize(before + size);
    // Taken after the resize, which may move the text. For the same reason value must not point
    // into token_: it is copied only after the string has grown.
    char *out = token_.data() + before;
    *out++ = '"';
    memcpy(out, GSV_IM_SESSIONTOKEN_ELEMENT_STR[index], name);
    out += name;
    memcpy(out, "\":\"", 3);
    out += 3;
    memcpy(out, value, static_cast<size_t>(length));
    out += length;
    out[0] = '"';
    out[1] = ',';
    return static_cast<int>(size);
}

// Writes the node parameters that have text, in the fixed order of the table. With none set it
// appends "()," and returns 3, so an empty node still counts as success.
int GSV_IdentificationManager::encodeJSONnodeArray(GSV_IdentityData *d) {
    static const struct {
        int element;
        GSV_IM_Data_Parm_t parm;
    } order[] = {{E_SYSID, GSV_IM_DataParm_SysIDSrcTgt}, {E_NAME, GSV_IM_DataParm_NameSrcTgt},
                 {E_TYPE, GSV_IM_DataParm_TypeSrcTgt},   {E_HOST, GSV_IM_DataParm_HostSrcTgt},
                 {E_ADDRESS, GSV_IM_DataParm_AddrSrcTgt}, {E_PORT, GSV_IM_DataParm_PortSrcTgt},
                 {E_CDMID, GSV_IM_DataParm_CDMIDSrcTgt}};
    size_t start = token_.size();
    put("(");
    for (auto &o : order) {
        const char *v = nullptr;
        const uint64_t n = d->getDataParm(o.parm, &v); // a stored text never moves
        if (v && n > 0 && !encodeJSONelement(o.element, v, static_cast<int>(n))) {
            token_.resize(start);
            return 0;
        }
    }
    put("),");
    return static_cast<int>(token_.size() - start);
}

// Appends one permit: an AUTHORIZATION array with the sign mode and credential, then a VALUE array
// with the operation, object, use count, digest algorithm, target node and expiry. A refused
// element runs fail, so a return of 0 means token_ is as it was on entry.
int GSV_IdentificationManager::encodeJSONpermission(GSV_IdentityData *p) {
    TRC1_FUNCTION();
    size_t start = token_.size();
    auto fail = [&]() {
        token_.resize(start);
        return 0;
    };
    put("{\"AUTHORIZATION\":(");
    if (!encodeJSONelement(E_MODE, GSV_GetSignModeStr(), 0)) return fail();
    // Picks the state bit by the same split signBody makes, where a mode other than 1 or 2 counts
    // as MAC.
    const uint32_t modeBit = GSV_SignMode == 1   ? GSV_IM_STATE_SIGNED_GCM
                             : GSV_SignMode == 2 ? GSV_IM_STATE_SIGNED_KEY
                                                 : GSV_IM_STATE_SIGNED_MAC;
    // A stored signature is reused only if it was made in the current mode, because MODE has just
    // been written from that mode and must describe the credential after it. The credential is
    // read below this line to pick up a fresh signature.
    if (tokenParm(p, GSV_IM_DataParm_AuthSigned).empty() || !p->queryState(modeBit)) generatePermissionAuthSignature(p);
    std::string credential = tokenParm(p, GSV_IM_DataParm_AuthSigned);
    if (!credential.empty() && !encodeJSONelement(E_CREDENTIAL, credential.data(), static_cast<int>(credential.size())))
        return fail();
    put("),\"VALUE\":(");
    struct {
        GSV_IM_Data_Parm_t kind, value;
        int kindElement, valueElement;
        const char *error;
    } pairs[] = {{GSV_IM_DataParm_OperType, GSV_IM_DataParm_Operation, E_OP_TYPE, E_OP,
                  "***GSV Permission %p Op-Type defined without Operation definition"},
                 {GSV_IM_DataParm_ObjType, GSV_IM_DataParm_Object, E_OBJ_TYPE, E_OBJ,
                  "***GSV Permission %p Obj-Type defined without Object definition"}};
    // A kind needs its value; a value without a kind still travels (the reader takes each on
    // its own), or the receiver would get the permit without it and drop it as forged.
    for (auto &pr : pairs) {
        std::string kind = tokenParm(p, pr.kind);
        std::string value = tokenParm(p, pr.value);
        // An object type without an object fails the permit and, through the array, the whole
        // token; an object without a type is written as OBJ alone.
        if (!kind.empty() && value.empty()) {
            TRC1(TRC1_ERROR, pr.error, static_cast<void *>(p));
            return fail();
        }
        if (!kind.empty() && !encodeJSONelement(pr.kindElement, kind.data(), static_cast<int>(kind.size())))
            return fail();
        if (!value.empty() && !encodeJSONelement(pr.valueElement, value.data(), static_cast<int>(value.size())))
            return fail();
    }
    int use = p->getUseCount();
    // Only a positive count is written, so 0 and the -1 set by GSV_IM_AddPermissionToEntity leave
    // USE out. The temporary string lives until the call ends, long enough to be copied into
    // token_.
    if (use > 0 && !encodeJSONelement(E_USE, std::to_string(use).c_str(), 0)) return fail();
    if (!encodeJSONelement(E_MDA, GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, 0)) return fail();
    put("\"TARGET\":");
    if (!encodeJSONnodeArray(p)) return fail();
    if (!encodeJSONelement(E_EXP_GMT, p->renewExpiration().c_str(), 0)) return fail();
    put(")}");
    return static_cast<int>(token_.size() - start);
}

int GSV_IdentificationManager::encodeJSONpermissionArray(GSV_IdentityData *d) {
    TRC1_FUNCTION();
    size_t start = token_.size();
    put("(");
    // The lock is held for the whole walk, since each step follows a link from the current permit.
    // The first failure ends the loop, but the method returns only after the unlock.
    d->LockList();
    int count = 0;
    bool ok = true;
    for (GSV_IdentityData *p = d->getFirstPermission(); p && ok; p = p->getNextPermission()) {
        ok = encodeJSONpermission(p) > 0;
        ++count;
    }
    d->UnlockList();
    if (!ok) {
        token_.resize(start);
        return 0;
    }
    put("),");
    TRC1(TRC1_DETAIL, "Total %d permissions successfully encoded.", count);
    return static_cast<int>(token_.size() - start);
}

// On success *token is a heap block the caller must free. A null d returns before *token is
// touched; later failures leave it null. Because token_ is cleared at the start, one call must not
// run inside another on the same thread.
int GSV_IdentificationManager::generateEntitySessionToken(GSV_IdentityData *d, char **token, uint32_t *length) {
    TRC1_FUNCTION();
    if (!d) return GSV_IM_REQUIRED_INPUT;
    TRC1(TRC1_DETAIL, "Generate session token for Entity Data %p Type %s", static_cast<void *>(d),
         d->getEntityTypeText());
    if (token) *token = nullptr;
    token_.clear();
    // This is the status the caller gets when an element is refused, for example for an empty
    // entity name, since those paths set no other.
    int status = GSV_IM_NO_STORAGE;
    GSV_IM_EntityType_t type = d->getEntityType();
    size_t body = 0;
    std::string name = tokenParm(d, GSV_IM_DataParm_EntityName);
    if (type != GSV_IM_Entity_USER && type != GSV_IM_Entity_ENTITY && type != GSV_IM_Entity_INTEGRITY) {
        TRC1(TRC1_ERROR, "***GSV Entity Type %d unsupported as session token ID", static_cast<int>(type));
        status = GSV_IM_TOKEN_UNRECOGNIZED;
    } else {
        put("{\"");
        token_.append(GSV_IM_SESSIONTOKEN_ELEMENT_STR[type]);
        put("\":");
        // The signed range starts at the parenthesis put next and ends with the one put just
        // before signBody. The comma goes in after signing, so it is not part of the signed bytes.
        body = token_.size();
        put("(");
        bool ok = encodeJSONelement(E_NAME, name.data(), static_cast<int>(name.size())) &&
                  encodeJSONelement(E_TRANSACTION_ID, d->getTransactionIDstr()[0] ? d->getTransactionIDstr() : "0", 0);
        // The type decides the content: INTEGRITY has no SOURCE, and only ENTITY can add
        // PERMISSIONS and DOMAIN. Each step runs only while ok holds, so the first refusal skips
        // the rest and the signing.
        if (ok && type != GSV_IM_Entity_INTEGRITY) {
            put("\"SOURCE\":");
            ok = encodeJSONnodeArray(d) > 0;
        }
        if (ok && type == GSV_IM_Entity_ENTITY && d->getPermissionCount() > 0) {
            put("\"PERMISSIONS\":");
            // A permit that cannot be written fails the token.
            ok = encodeJSONpermissionArray(d) > 0;
        }
        if (ok) {
            // Every body carries its expiry, USER bodies too: the reader enforces it.
            ok = encodeJSONelement(E_EXP_GMT, d->renewExpiration().c_str(), 0) > 0;
        }
        if (ok && type == GSV_IM_Entity_ENTITY) {
            std::string domain = tokenParm(d, GSV_IM_DataParm_Domain);
            if (!domain.empty()) ok = encodeJSONelement(E_DOMAIN, domain.data(), static_cast<int>(domain.size())) > 0;
        }
        if (ok) {
            put(")");
            std::string credential;
            int rc = signBody(token_.data() + body, token_.size() - body, credential);
            put(",");
            if (rc != 0) {
                status = GSV_IM_TOKEN_SIGN_FAILED;
                GSV_IM_AuditInfo info{};
                info.entity = d;
                info.detailStatus = rc;
                info.method = GSV_GetSignModeStr();
                GSV_CreateAuditRecord(GSV_IM_TOKEN_SIGN_FAILED, &info);
            } else {
                put("\"INTEGRITY\":(");
                encodeJSONelement(E_MODE, GSV_GetSignModeStr(), 0);
                if (encodeJSONelement(E_CREDENTIAL, credential.data(), static_cast<int>(credential.size())) == 0) {
                    status = GSV_IM_NO_STORAGE;
                } else {
                    put(")}");
                    TRC1(TRC1_DETAIL, "Local New Session Token created for Transaction ID %s", d->getTransactionIDstr());
                    status = GSV_IM_SUCCESS;
                }
            }
        }
    }
    if (status == GSV_IM_SUCCESS) {
        const int textLength = static_cast<int>(token_.size());
        // The thread's room for the UTF-8 text, kept between tokens.
        static thread_local std::string utf8;
        // For 1000 bytes of text the room is 2002. The buffer only grows, so a shorter token later
        // reuses it, and its own size can be larger than room.
        const int room = 2 * textLength + 2; // the translation may use no more than this
        if (utf8.size() < static_cast<size_t>(room)) utf8.resize(static_cast<size_t>(room));
        int consumed = 0, rc = 0;
        int n = LOC2_TranslateString(1208, utf8.data(), room,
                                     static_cast<int32_t>(GSV_GetDefaultCodePage()), token_.data(), textLength,
                                     &consumed, 0, &rc);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "Session token UTF-8 translation failed - status %d", rc);
            status = GSV_IM_TO_UTF8_FAILED;
        } else {
            // Base64 turns each started group of three bytes into four characters: 100 bytes give
            // 34 groups and 136 characters, and one byte more is allotted. The block comes from
            // malloc because GSV_IM_ReleaseSessionToken passes it to free.
            char *b64 = static_cast<char *>(malloc(4 * ((static_cast<size_t>(n) + 2) / 3) + 1));
            const size_t b64Length = b64 ? SVC1_Encode64To(utf8.data(), static_cast<size_t>(n), b64) : 0;
            if (!b64) {
                TRC1(TRC1_ERROR, "***GSV Session token Base64 encoding failed - status %d", 1);
                status = GSV_IM_BASE64_ENCODE_FAILED;
            } else {
                // A caller that passes no token pointer learns only the status; the text is built
                // and signed all the same, then dropped.
                if (!token) {
                    free(b64);
                } else if (b64Length > static_cast<size_t>(d->getMaxTokenSize())) {
                    // The limit applies to the Base64 text, not to the UTF-8 bytes: a limit of
                    // 4096 admits 3072 bytes, which encode to exactly 4096 characters, while 3073
                    // bytes encode to 4100 and fail.
                    TRC1(TRC1_ERROR,
                         "Ouput session token size %d exceeded maximum %d. Transaction %s security token creation "
                         "failed.",
                         static_cast<int>(b64Length), d->getMaxTokenSize(), d->getTransactionIDstr());
                    free(b64);
                    status = GSV_IM_TOKEN_TOO_BIG;
                } else {
                    *token = b64;
                    if (length) *length = static_cast<uint32_t>(b64Length);
                }
            }
        }
    }
    return status;
}

// The looked-up object belongs to this method and is deleted once the token is made; the token is
// a separate block and outlives it. If the lookup fails, *token and *length are left as the caller
// set them.
int GSV_IdentificationManager::generateTransactionSessionToken(int64_t id, char **token, uint32_t *length) {
    TRC1_FUNCTION();
    GSV_IdentityData *copy = nullptr;
    int rc = getEntityByTransaction(id, &copy);
    if (rc != GSV_IM_SUCCESS) return rc;
    rc = generateEntitySessionToken(copy, token, length);
    delete copy;
    return rc;
}
