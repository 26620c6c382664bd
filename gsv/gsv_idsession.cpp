// Received session tokens: reading and verifying them, registering the identity they carry
// under their transaction id, and attaching a registered transaction's token to SQL.
#include "gsv_audit.h"
#include "gsv_idkeys.h"
#include "gsv_idmanager.h"

#include "cry.h"
#include "gsv.h"
#include "loc2.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

thread_local std::string GSV_IdentificationManager::received_;

#ifdef GSV_FUZZ_BUILD
bool GSV_FuzzPassVerification = false;
#endif

namespace {

enum {
    J_NONE = 34, J_NAME = 10, J_AUTHORIZATION, J_TRANSACTION_ID, J_EXP_GMT, J_DOMAIN, J_SOURCE, J_TARGET, J_VALUE,
    J_PERMISSIONS, J_INTEGRITY, J_TYPE, J_HOST, J_ADDRESS, J_PORT, J_SYSID, J_CDMID, J_OP, J_OP_TYPE, J_OBJ,
    J_OBJ_TYPE, J_USE, J_MODE, J_CREDENTIAL, J_MDA
};

// Names, values and the gaps between them are short: the first 32 bytes are looked at in two
// steps of sixteen, a range of up to 48 in a third one over its last sixteen (which overlap
// those looked at already), a longer rest by the library's scan.
inline __attribute__((always_inline)) const char *findChar(const char *from, const char *end, char c) {
    if (!from || from >= end) return nullptr;
    if (*from == c) return from; // a name's quote after a comma, a colon after a name
#if defined(__SSE2__)
    if (end - from >= 16) {
        const __m128i wanted = _mm_set1_epi8(c);
        auto hitsAt = [&wanted](const char *p) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
        };
        if (const unsigned hits = hitsAt(from)) return from + __builtin_ctz(hits);
        from += 16;
        if (end - from >= 16) {
            if (const unsigned hits = hitsAt(from)) return from + __builtin_ctz(hits);
            from += 16;
        }
        if (from == end) return nullptr;
        if (end - from < 16) {
            // The bytes before from in the last sixteen were looked at already.
            const unsigned hits = hitsAt(end - 16) >> static_cast<unsigned>(16 - (end - from));
            return hits ? from + __builtin_ctz(hits) : nullptr;
        }
    }
#endif
    return static_cast<const char *>(memchr(from, c, static_cast<size_t>(end - from)));
}

// The ')' that closes a '(' just before from, or end: every parenthesis up to it counted in
// order, sixteen bytes looked at in one step while sixteen remain.
const char *closingParenthesis(const char *from, const char *end) {
    int depth = 1;
    const char *q = from;
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')');
    for (; end - q >= 16; q += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        const unsigned opens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, open)));
        for (unsigned both = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                 _mm_cmpeq_epi8(bytes, open), _mm_cmpeq_epi8(bytes, close))));
             both; both &= both - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(both));
            if (opens >> at & 1u) ++depth;
            else if (--depth == 0) return q + at;
        }
    }
#endif
    for (; q < end; ++q) {
        if (*q == '(') ++depth;
        else if (*q == ')' && --depth == 0) return q;
    }
    return end;
}

// Equal bytes, compared in words that may overlap (n is below 64).
bool sameBytes(const char *a, const char *b, size_t n) {
    auto word = [](const char *p) {
        uint64_t w;
        memcpy(&w, p, 8);
        return w;
    };
    auto half = [](const char *p) {
        uint32_t w;
        memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8)
            if (word(a + i) != word(b + i)) return false;
        return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

const char *findCharLast(const char *from, const char *end, char c) {
    if (!from || from >= end) return nullptr;
    return static_cast<const char *>(memrchr(from, c, static_cast<size_t>(end - from)));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The sign mode a MODE value names (compared over the value's own length), or 0.
int modeOf(const char *value, int length) {
    for (int m = 1; m <= 3; ++m)
        if (length > 0 && strncmp(GSV_IM_MODE_TEXT[m], value, static_cast<size_t>(length)) == 0) return m;
    return 0;
}

// A transaction id as a token carries it: decimal digits only, from 1 to INT64_MAX.
bool readTokenTransactionId(const char *v, int length, int64_t *id) {
    if (!v || length < 1 || length > 19) return false;
    uint64_t n = 0;
    for (int i = 0; i < length; ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        n = n * 10 + static_cast<uint64_t>(v[i] - '0'); // 19 digits stay below 2^64
    }
    if (n < 1 || n > static_cast<uint64_t>(INT64_MAX)) return false;
    *id = static_cast<int64_t>(n);
    return true;
}

// An expiry stamp as tokens carry it: 16 digits, years since 1900 in three, then month, day,
// hour, minute and second of a real UTC time in two each, then three more.
bool isTokenStamp(const char *v, int length) {
    if (!v || length != 16) return false;
    for (int i = 0; i < length; ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    auto field = [v](int at, int width) {
        int n = 0;
        for (int i = at; i < at + width; ++i) n = n * 10 + (v[i] - '0');
        return n;
    };
    const int year = 1900 + field(0, 3), month = field(3, 2), day = field(5, 2);
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return field(7, 2) <= 23 && field(9, 2) <= 59 && field(11, 2) <= 59;
}

uint32_t modeBit(int mode) {
    return mode == 2 ? GSV_IM_STATE_SIGNED_KEY : mode == 3 ? GSV_IM_STATE_SIGNED_MAC : GSV_IM_STATE_SIGNED_GCM;
}

int verifyBody(int mode, const char *body, int length, const char *credential, int credentialLength) {
#ifdef GSV_FUZZ_BUILD
    if (GSV_FuzzPassVerification) return 1;
#endif
    if (mode == 2) {
        CRY_KEY_HANDLE key = GSV_GetPrivateKeyHandle();
        int rc = CRY_VerifySignatureDigest(body, length, GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, credential,
                                           credentialLength, key);
        GSV_ReleasePrivateKeyHandle();
        return rc;
    }
    if (mode == 3) return CRY_VerifyMessageAuthCode(body, length, credential, credentialLength);
    return CRY_EncryptVerifyAuthentication(body, length, credential, credentialLength);
}

// The walk of an array's elements: each element, then on after the first comma behind its
// value; the walk ends without a comma or at an element without a value.
template <class F> void walk(GSV_IdentificationManager *m, const char *start, const char *end, F act) {
    const char *p = start;
    while (p && p < end) {
        const char *value = nullptr;
        int length = 0;
        int index = m->extractJSONelement(p, end, &value, &length);
        if (index == J_NONE || !value) break;
        act(index, value, length);
        p = findChar(value + length, end, ',');
        if (p) ++p;
    }
}

std::string parmText(GSV_IdentityData *d, GSV_IM_Data_Parm_t id) {
    const char *t = nullptr;
    uint64_t n = d->getDataParm(id, &t);
    return t ? std::string(t, n) : std::string();
}

// The same identity as far as a token tells it: type, name, and the domain and node texts
// where the token's type carries them.
bool sameIdentity(GSV_IdentityData *registered, GSV_IdentityData *received) {
    static const GSV_IM_Data_Parm_t nodes[] = {
        GSV_IM_DataParm_NameSrcTgt, GSV_IM_DataParm_TypeSrcTgt,  GSV_IM_DataParm_HostSrcTgt, GSV_IM_DataParm_AddrSrcTgt,
        GSV_IM_DataParm_PortSrcTgt, GSV_IM_DataParm_CDMIDSrcTgt, GSV_IM_DataParm_SysIDSrcTgt};
    const GSV_IM_EntityType_t type = received->getEntityType();
    if (registered->getEntityType() != type) return false;
    if (parmText(registered, GSV_IM_DataParm_EntityName) != parmText(received, GSV_IM_DataParm_EntityName))
        return false;
    if (type == GSV_IM_Entity_ENTITY &&
        parmText(registered, GSV_IM_DataParm_Domain) != parmText(received, GSV_IM_DataParm_Domain))
        return false;
    if (type != GSV_IM_Entity_INTEGRITY)
        for (GSV_IM_Data_Parm_t id : nodes)
            if (parmText(registered, id) != parmText(received, id)) return false;
    return true;
}

// The identity's entry lock held from construction to destruction, but for the stretches a
// released() scope marks: filling an identity takes the lock once, and each field's own lock
// on the same thread is a recursive one, which costs no atomic operation.
class EntryHold {
public:
    explicit EntryHold(GSV_IdentityData *d) : d_(d) { d_->LockEntry(); }
    ~EntryHold() { d_->UnlockEntry(); }
    EntryHold(const EntryHold &) = delete;
    EntryHold &operator=(const EntryHold &) = delete;
    // Runs f with the lock released: for calls that write an audit record or lock the
    // permission list, as they do when each field takes the lock on its own.
    template <class F> void released(F f) {
        d_->UnlockEntry();
        f();
        d_->LockEntry();
    }

private:
    GSV_IdentityData *d_;
};

// The framing of a token, the part its signature does not cover, exactly as the writer makes
// it: "{", the tag, ":", the body, ",", INTEGRITY ":" "(" MODE "," CREDENTIAL "," ")", "}".
// Names match ignoring case; blanks may follow a colon, and blanks, tabs and line ends may
// stand inside and around the braces; any other byte, a NUL included, is a fault.  The cursor
// walks the text once; the body, the mode and the credential are where the reader found them.
bool framingIsExact(const char *text, const char *textEnd, const char *tag, const char *body, int bodyLength,
                    const char *mode, int modeLength, const char *credential, int credentialLength) {
    const char *p = text;
    bool ok = true;
    auto space = [&] {
        while (p < textEnd && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    };
    auto blanks = [&] {
        while (p < textEnd && isBlank(*p)) ++p;
    };
    auto literal = [&](char c) {
        ok = ok && p < textEnd && *p == c;
        if (ok) ++p;
    };
    auto name = [&](const char *n) {
        literal('"');
        for (; ok && *n; ++n, ++p) {
            const char c = p < textEnd ? *p : '\0';
            ok = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == *n;
        }
        literal('"');
        literal(':');
        blanks();
    };
    auto at = [&](const char *where, int length) {
        ok = ok && p == where;
        if (ok) p += length;
    };
    space();
    literal('{');
    space();
    name(tag);
    at(body, bodyLength);
    literal(',');
    name(GSV_IM_SESSIONTOKEN_ELEMENT_STR[J_INTEGRITY]);
    literal('(');
    name(GSV_IM_SESSIONTOKEN_ELEMENT_STR[J_MODE]);
    literal('"');
    at(mode, modeLength);
    literal('"');
    literal(',');
    name(GSV_IM_SESSIONTOKEN_ELEMENT_STR[J_CREDENTIAL]);
    literal('"');
    at(credential, credentialLength);
    literal('"');
    literal(',');
    literal(')');
    space();
    literal('}');
    space();
    return ok && p == textEnd;
}

const char *sessionName(GSV_IdentityData *d) {
    const char *t = nullptr;
    d->getDataParm(GSV_IM_DataParm_EntityName, &t);
    return t ? t : "";
}

} // namespace

const char *GSV_LOCATE_JSON_ARRAY_BEGIN(const char *text) { return text ? strchr(text, '(') : nullptr; }
const char *GSV_LOCATE_JSON_ARRAY_END(const char *text) { return text ? strrchr(text, ')') : nullptr; }

int GSV_IdentificationManager::extractJSONelement(const char *start, const char *end, const char **value,
                                                  int *length) {
    TRC1_FUNCTION();
    const char *open = findChar(start, end, '"');
    if (!open) {
        TRC1(TRC1_DETAIL, "No JSON element name specification found");
        return J_NONE;
    }
    const char *close = findChar(open + 1, end, '"');
    if (!close) {
        TRC1(TRC1_DETAIL, "No JSON element value specification found");
        return J_NONE;
    }
    const int nameLength = static_cast<int>(close - open - 1);
    const char *name = open + 1;
    // The element names are ASCII: an ASCII comparison finds what a case-blind one would.  The
    // candidates are those of the name's length and first letter, in their order: a name in the
    // case it is written in compares once.  The whole name counts: one holding a NUL is no name.
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c & ~0x20u : static_cast<unsigned>(c); };
    struct Names {
        std::array<int8_t, 64 * 32> byKey{}; // the first candidate of a length and a first letter
        std::array<int8_t, 35> next{};       // the next candidate of the same key, 0 after the last
        alignas(16) char padded[35][16]{};   // each name of up to sixteen bytes, NULs after it
    };
    static const Names names = [&fold] {
        Names table;
        std::array<int8_t, 64 * 32> last{};
        for (int i = 1; i <= 33; ++i) {
            const char *text = GSV_IM_SESSIONTOKEN_ELEMENT_STR[i];
            const size_t length = strlen(text);
            if (length == 0 || length >= 64) continue;
            if (length <= 16) memcpy(table.padded[i], text, length);
            const size_t key = length * 32 + (fold(static_cast<unsigned char>(text[0])) & 31);
            if (last[key]) table.next[static_cast<size_t>(last[key])] = static_cast<int8_t>(i);
            else table.byKey[key] = static_cast<int8_t>(i);
            last[key] = static_cast<int8_t>(i);
        }
        return table;
    }();
    auto sameFolded = [&fold](const char *candidate, const char *text, int n) {
        for (int k = 0; k < n; ++k)
            if (text[k] == '\0' || fold(static_cast<unsigned char>(text[k])) != fold(static_cast<unsigned char>(candidate[k])))
                return false;
        return true;
    };
    int index = 0;
    if (nameLength > 0 && nameLength < 64) {
        {
            const size_t key = static_cast<size_t>(nameLength) * 32 + (fold(static_cast<unsigned char>(name[0])) & 31);
            for (int i = names.byKey[key]; i != 0; i = names.next[static_cast<size_t>(i)]) {
                const char *candidate = GSV_IM_SESSIONTOKEN_ELEMENT_STR[i];
                bool same;
#if defined(__SSE2__)
                // A candidate has the name's length: sixteen bytes compared at once where the
                // name is that short and sixteen bytes can be read.
                if (nameLength <= 16 && end - name >= 16) {
                    const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(name));
                    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i *>(names.padded[i]));
                    const unsigned mask = (1u << nameLength) - 1u;
                    same = (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want))) & mask) == mask;
                } else
#endif
                    same = sameBytes(candidate, name, static_cast<size_t>(nameLength));
                if (same || sameFolded(candidate, name, nameLength)) {
                    index = i;
                    break;
                }
            }
        }
    }
    if (!index) {
        TRC1(TRC1_DETAIL, "JSON session element name %.*s undefined", nameLength, name);
        return J_NONE;
    }
    const char *p = findChar(close + 1, end, ':');
    if (!p) {
        TRC1(TRC1_DETAIL, "JSON element specification %.*s invalid", nameLength, name);
        return J_NONE;
    }
    for (++p; p < end && isBlank(*p); ++p) {
    }
    const char *v = nullptr;
    int n = 0;
    if (p < end && *p == '"') {
        const char *q = findChar(p + 1, end, '"');
        if (!q) {
            TRC1(TRC1_DETAIL, "JSON element specification %.*s invalid", nameLength, name);
            return J_NONE;
        }
        v = p + 1;
        n = static_cast<int>(q - v);
    } else if (p < end && GSV_IS_JSON_ARRAY_BEGIN(*p)) {
        const char *q = closingParenthesis(p + 1, end);
        if (q >= end) {
            TRC1(TRC1_DETAIL, "JSON element specification %.*s invalid", nameLength, name);
            return J_NONE;
        }
        v = p;
        n = static_cast<int>(q - p + 1);
    } else {
        TRC1(TRC1_DETAIL, "JSON element specification %.*s is not a value or an entry", nameLength, name);
        return J_NONE;
    }
    if (n > 0) {
        *value = v;
        *length = n;
    }
    return index;
}

void GSV_IdentificationManager::loadNodeDataFromToken(const char *start, const char *end, GSV_IdentityData *d) {
    TRC1_FUNCTION();
    walk(this, start, end, [&](int index, const char *v, int n) {
        GSV_IM_Data_Parm_t parm;
        switch (index) {
        case J_NAME: parm = GSV_IM_DataParm_NameSrcTgt; break;
        case J_TYPE: parm = GSV_IM_DataParm_TypeSrcTgt; break;
        case J_HOST: parm = GSV_IM_DataParm_HostSrcTgt; break;
        case J_ADDRESS: parm = GSV_IM_DataParm_AddrSrcTgt; break;
        case J_PORT: parm = GSV_IM_DataParm_PortSrcTgt; break;
        case J_CDMID: parm = GSV_IM_DataParm_CDMIDSrcTgt; break;
        case J_SYSID: parm = GSV_IM_DataParm_SysIDSrcTgt; break;
        default:
            TRC1(TRC1_DETAIL, "Unexpect JSON element %s in token SOURCE array", GSV_IM_SESSIONTOKEN_ELEMENT_STR[index]);
            return;
        }
        d->setDataParm(parm, v, static_cast<uint64_t>(n), 1);
    });
}

bool GSV_IdentificationManager::loadPermissionsFromToken(const char *start, const char *end, GSV_IdentityData *d) {
    TRC1_FUNCTION();
    const char *p = start;
    int kept = 0;
    bool stampsHold = true;
    for (;;) {
        const char *open = findChar(p, end, '{');
        const char *close = findChar(p, end, '}');
        if (!open || !close || close < open) break;
        auto *permit = new (std::nothrow) GSV_IdentityData;
        if (!permit) {
            TRC1(TRC1_ERROR, "***GSV Unable to obtain token permission data storage");
            break;
        }
        permit->setEntityType(GSV_IM_Entity_PERMISSION, 0);
        permit->setParentEntity(d);
        if (!d->queryState(GSV_IM_STATE_EXPIRY_ENFORCED)) permit->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
        if (d->getCreateTimeStamp()[0])
            permit->setCreateTimeStamp(d->getCreateTimeStamp(), static_cast<int>(strlen(d->getCreateTimeStamp())));
        // The signature and its mode are set once the texts are: setting a text drops both.
        int signMode = 0;
        std::string credential;
        walk(this, open + 1, close, [&](int index, const char *v, int n) {
            if (index == J_AUTHORIZATION) {
                if (!GSV_IS_JSON_ARRAY_BEGIN(*v)) {
                    TRC1(TRC1_DETAIL, "Permit integrity format invalid - parm length %d <%.*s>", n, n, v);
                    return;
                }
                const char *mv = nullptr;
                int ml = 0;
                const char *inEnd = v + n - 1;
                if (extractJSONelement(v + 1, inEnd, &mv, &ml) != J_MODE || !mv) return;
                int mode = modeOf(mv, ml);
                signMode = mode ? mode : GSV_SignMode;
                const char *comma = findChar(mv + ml, inEnd, ',');
                const char *cv = nullptr;
                int cl = 0;
                if (comma && extractJSONelement(comma + 1, inEnd, &cv, &cl) == J_CREDENTIAL && cv)
                    credential.assign(cv, static_cast<size_t>(cl));
            } else if (index == J_VALUE) {
                if (!GSV_IS_JSON_ARRAY_BEGIN(*v)) return;
                walk(this, v + 1, v + n - 1, [&](int e, const char *x, int xl) {
                    switch (e) {
                    case J_EXP_GMT:
                        if (isTokenStamp(x, xl)) permit->setExpireTimeStamp(x, xl);
                        else stampsHold = false;
                        break;
                    case J_TARGET:
                        if (GSV_IS_JSON_ARRAY_BEGIN(*x)) loadNodeDataFromToken(x + 1, x + xl - 1, permit);
                        break;
                    case J_OP: permit->setDataParm(GSV_IM_DataParm_Operation, x, static_cast<uint64_t>(xl), 1); break;
                    case J_OP_TYPE: permit->setDataParm(GSV_IM_DataParm_OperType, x, static_cast<uint64_t>(xl), 1); break;
                    case J_OBJ: permit->setDataParm(GSV_IM_DataParm_Object, x, static_cast<uint64_t>(xl), 1); break;
                    case J_OBJ_TYPE: permit->setDataParm(GSV_IM_DataParm_ObjType, x, static_cast<uint64_t>(xl), 1); break;
                    case J_USE: {
                        int use = atoi(std::string(x, static_cast<size_t>(xl)).c_str());
                        permit->setUseCount(use < 1 ? 1 : use);
                        break;
                    }
                    case J_MDA: {
                        const char *found = nullptr;
                        for (int i = 0; GSV_IM_DIGEST_ALGORITHM_LIST[i] && !found; ++i)
                            if (strncmp(GSV_IM_DIGEST_ALGORITHM_LIST[i], x, static_cast<size_t>(xl)) == 0)
                                found = GSV_IM_DIGEST_ALGORITHM_LIST[i];
                        if (found) permit->setMDalgorithm(found);
                        else
                            TRC1(TRC1_DETAIL, "Invalid MD algorithm <%.*s> in token. Default <%s> in effect", xl, x,
                                 permit->getMDalgorithm());
                        break;
                    }
                    default:
                        TRC1(TRC1_DETAIL, "Unexpect JSON element %s in PERMISSIONS Target",
                             GSV_IM_SESSIONTOKEN_ELEMENT_STR[e]);
                    }
                });
            } else {
                TRC1(TRC1_DETAIL, "Unexpect JSON element %s in token PERMISSIONS", GSV_IM_SESSIONTOKEN_ELEMENT_STR[index]);
            }
        });
        if (signMode) {
            permit->clearModeFlags();
            permit->setState(modeBit(signMode));
        }
        if (!credential.empty())
            permit->setDataParm(GSV_IM_DataParm_AuthSigned, credential.data(), credential.size(), 1);
        if (permit->verifyDataStoreSignature() == GSV_IM_SUCCESS) {
            if (d->addPermission(permit) == GSV_IM_SUCCESS) ++kept;
        } else {
            TRC1(TRC1_ERROR, "Permission signature verification failed!");
        }
        delete permit;
        p = close + 1;
    }
    TRC1(TRC1_DETAIL, "Total %d token permissions accepted", kept);
    return stampsHold;
}

int GSV_IdentificationManager::parseSessionToken(const char *token, GSV_IdentityData *d) {
    TRC1_FUNCTION();
    if (!token || !d) return GSV_IM_REQUIRED_INPUT;
    int mode = GSV_SignMode;
    const size_t n = strlen(token);
    int status = GSV_IM_SUCCESS;
    const size_t need = 2 * n + 2;
    if (need > received_.size()) {
        try {
            received_.resize(need);
        } catch (const std::bad_alloc &) {
            TRC1(TRC1_ERROR, "***GSV Unable to expand session buffer working storage. Size required %d",
                 static_cast<int>(need));
            return GSV_IM_NO_STORAGE;
        }
    }
    char *const tokenBuffer = received_.data();
    // The token's bytes go straight behind the room for its local text (Base64 is longer than
    // what it encodes, so they fit).
    size_t decodedLength = 0;
    if (!SVC1_Decode64To(token, n, reinterpret_cast<unsigned char *>(tokenBuffer + n + 1), &decodedLength)) {
        TRC1(TRC1_ERROR, "***GSV Decode input Base64 session token failed - status %d", 1);
        return GSV_IM_BASE64_DECODE_FAILED;
    }
    tokenBuffer[n + 1 + decodedLength] = '\0';
    int consumed = 0, rc = 0;
    int local = LOC2_TranslateString(static_cast<int32_t>(GSV_GetDefaultCodePage()), tokenBuffer,
                                     static_cast<int>(n), 1208, tokenBuffer + n + 1,
                                     static_cast<int>(decodedLength), &consumed, 0, &rc);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "***GSV Translate input UTF8 session token to local failed - status %d", rc);
        return GSV_IM_FROM_UTF8_FAILED;
    }
    tokenBuffer[local] = '\0';
    int verified = 0;
    const char *bodyValue = nullptr;
    int bodyLength = 0, type = 0;
    const char *first = findChar(tokenBuffer, tokenBuffer + local, '{');
    const char *last = first ? findCharLast(first + 1, tokenBuffer + local, '}') : nullptr;
    const char *start = nullptr, *end = nullptr;
    if (!first || !last) {
        status = GSV_IM_TOKEN_FORMAT;
    } else {
        start = first + 1;
        end = last;
        while (start < end && isBlank(*start)) ++start;
        while (end > start && isBlank(end[-1])) --end;
        type = extractJSONelement(start, end, &bodyValue, &bodyLength);
        if (type < 1 || type > 4 || !bodyValue) {
            TRC1(TRC1_ERROR, "***GSV Unexpected session token entity type %d", type);
            status = GSV_IM_TOKEN_UNRECOGNIZED;
        }
    }
    if (status == GSV_IM_SUCCESS) {
        const char *integrity = nullptr;
        int integrityLength = 0;
        if (extractJSONelement(bodyValue + bodyLength, end, &integrity, &integrityLength) != J_INTEGRITY ||
            !integrity) {
            status = GSV_IM_NO_INTEGRITY;
        } else {
            const char *aBegin = findChar(integrity, end, '(');
            const char *aEnd = aBegin ? findCharLast(aBegin, end, ')') : nullptr;
            const char *mv = nullptr, *cv = nullptr;
            int ml = 0, cl = 0;
            if (!aBegin || !aEnd) {
                status = GSV_IM_INTEGRITY_NOT_ARRAY;
            } else if (extractJSONelement(aBegin + 1, aEnd, &mv, &ml) != J_MODE || !mv) {
                status = GSV_IM_INTEGRITY_NO_MODE;
            } else if (ml != 3 || !modeOf(mv, ml)) {
                // The mode is unsigned: only one of the three whole texts names one.
                TRC1(TRC1_ERROR, "***GSV Session token sign mode of %d bytes unknown", ml);
                status = GSV_IM_INTEGRITY_NO_MODE;
            } else {
                mode = modeOf(mv, ml);
                TRC1(TRC1_DETAIL, "Signature sign mode is <%.*s> %d", ml, mv, mode);
                const char *comma = findChar(mv + ml, aEnd, ',');
                if (!comma || extractJSONelement(comma + 1, aEnd, &cv, &cl) != J_CREDENTIAL || !cv) {
                    status = GSV_IM_TOKEN_UNSIGNED;
                } else if (memchr(tokenBuffer, '\0', static_cast<size_t>(local)) != nullptr ||
                           !framingIsExact(tokenBuffer, tokenBuffer + local, GSV_IM_SESSIONTOKEN_ELEMENT_STR[type],
                                           bodyValue, bodyLength, mv, ml, cv, cl)) {
                    // Nothing outside the body is signed: any byte the writer would not write
                    // there refuses the token.
                    TRC1(TRC1_ERROR, "***GSV Session token framing invalid outside its signed body");
                    status = GSV_IM_TOKEN_FORMAT;
                } else {
                    verified = verifyBody(mode, bodyValue, bodyLength, cv, cl);
                    if (verified != 1) status = GSV_IM_TOKEN_VERIFY_FAILED;
                }
            }
        }
    }
    // A refusal's record names the status and the verifier's answer, never the token.
    auto auditRefusal = [&] {
        GSV_IM_AuditInfo info{};
        info.entity = d;
        info.method = mode == 2 ? "KEY" : "GCM";
        info.detailStatus = verified;
        GSV_CreateAuditRecord(status, &info);
    };
    if (status != GSV_IM_SUCCESS) {
        auditRefusal();
    } else {
        std::optional<EntryHold> hold(std::in_place, d);
        d->setEntityType(static_cast<GSV_IM_EntityType_t>(type), 0);
        d->clearModeFlags();
        d->setState(modeBit(mode));
        const char *typeName = GSV_IM_SESSIONTOKEN_ELEMENT_STR[type];
        if (type == GSV_IM_Entity_PERMISSION) {
            // A permit travels inside an authorization, never as a token of its own.
            TRC1(TRC1_ERROR, "***GSV Unexpected session token entity type %d", type);
            status = GSV_IM_TOKEN_UNRECOGNIZED;
            hold.reset();
            auditRefusal();
        } else {
            // A transaction id that is no positive number in range, or a stamp that is no time,
            // refuses the token (never read as 0, clamped or carried over into a later month).
            const char *malformed = nullptr;
            bool haveId = false;
            bool source = false, authorization = false; // what the body's elements tell of its type
            walk(this, bodyValue + 1, bodyValue + bodyLength - 1, [&](int index, const char *v, int vl) {
                source = source || index == J_SOURCE;
                authorization = authorization || index == J_PERMISSIONS || index == J_DOMAIN;
                bool node = type != GSV_IM_Entity_INTEGRITY;
                switch (index) {
                case J_NAME: d->setDataParm(GSV_IM_DataParm_EntityName, v, static_cast<uint64_t>(vl), 1); return;
                case J_TRANSACTION_ID: {
                    int64_t id = 0;
                    if (readTokenTransactionId(v, vl, &id)) {
                        d->setTransactionID(id);
                        haveId = true;
                    } else if (!malformed) {
                        malformed = "TRANSACTION-ID";
                    }
                    return;
                }
                case J_EXP_GMT:
                    // An expired stamp writes an audit record: never under the identity's lock.
                    if (!isTokenStamp(v, vl)) {
                        if (!malformed) malformed = "EXP-GMT";
                    } else if (!d->setLiveExpireTimeStamp(v, vl)) {
                        hold->released([&] { d->setExpireTimeStamp(v, vl); });
                    }
                    return;
                case J_DOMAIN:
                    if (node) {
                        d->setDataParm(GSV_IM_DataParm_Domain, v, static_cast<uint64_t>(vl), 1);
                        return;
                    }
                    break;
                case J_SOURCE:
                    if (node) {
                        if (GSV_IS_JSON_ARRAY_BEGIN(*v)) loadNodeDataFromToken(v + 1, v + vl - 1, d);
                        return;
                    }
                    break;
                case J_PERMISSIONS:
                    if (type == GSV_IM_Entity_ENTITY) {
                        hold->released([&] {
                            if (!loadPermissionsFromToken(v, v + vl, d) && !malformed) malformed = "permit EXP-GMT";
                        });
                        return;
                    }
                    break;
                default: break;
                }
                TRC1(TRC1_DETAIL, "Unexpect JSON element %s in %s token", GSV_IM_SESSIONTOKEN_ELEMENT_STR[index],
                     typeName);
            });
            if (!malformed && !haveId) malformed = "TRANSACTION-ID"; // every body carries one
            // The tag is not signed, the body is: as far as the body's elements tell its type,
            // the tag must name that type.  Only USER and AUTHORIZATION bodies hold SOURCE,
            // only AUTHORIZATION bodies PERMISSIONS or DOMAIN; a USER body and an AUTHORIZATION
            // body without permits and domain hold the same elements, and either tag stands.
            const bool matches = !source ? type == GSV_IM_Entity_INTEGRITY
                                 : authorization ? type == GSV_IM_Entity_ENTITY
                                                 : type == GSV_IM_Entity_USER || type == GSV_IM_Entity_ENTITY;
            hold.reset();
            if (malformed) {
                TRC1(TRC1_ERROR, "***GSV Session token %s value invalid", malformed);
                status = GSV_IM_TOKEN_FORMAT;
                auditRefusal();
            } else if (!matches) {
                TRC1(TRC1_ERROR, "***GSV Session token tagged %s carries the body of another entity type", typeName);
                status = GSV_IM_TOKEN_UNRECOGNIZED;
                auditRefusal();
            }
        }
    }
    return status;
}

int GSV_IdentificationManager::extractTransactionFromSession(const char *token, int64_t *id) {
    TRC1_FUNCTION();
    if (!token) return GSV_IM_REQUIRED_INPUT;
    GSV_IdentityData temporary;
    int status = parseSessionToken(token, &temporary);
    if (status == GSV_IM_SUCCESS) {
        int64_t found = 0;
        temporary.getTransactionID(&found);
        if (id) *id = found;
        TRC1(TRC1_DETAIL, "Output token transaction ID %s", temporary.getTransactionIDdispStr());
    }
    return status;
}

int GSV_IdentificationManager::registerEntityBySession(const char *token, int length, int enforce, int64_t *id) {
    TRC1_FUNCTION();
    if (!token || length <= 0) return GSV_IM_REQUIRED_INPUT;
    auto *d = new (std::nothrow) GSV_IdentityData;
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!d || !copy) {
        TRC1(TRC1_ERROR, "***GSV Unable to obtain storage to register a session token of length %d", length);
        delete d;
        free(copy);
        return GSV_IM_NO_STORAGE;
    }
    memcpy(copy, token, static_cast<size_t>(length));
    copy[length] = '\0';
    if (enforce == 0) d->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
    int status = parseSessionToken(copy, d);
    free(copy);
    if (status != GSV_IM_SUCCESS) {
        delete d;
        return status;
    }
    if (queryCompOptions(GSV_IM_COMPAT_EXPIRY_BYPASS)) d->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
    if (d->isExpired(nullptr, 0)) {
        TRC1(TRC1_ERROR,
             "***GSV Unable to register Entity Type %s Name %s TransID %s Data %p to Identity Manager - Session token "
             "expired",
             d->getEntityTypeText(), sessionName(d), d->getTransactionIDdispStr(), static_cast<void *>(d));
        GSV_IM_Audit(GSV_IM_TOKEN_EXPIRED, d, 0, d->getTransactionIDdispStr(), nullptr, nullptr, 0);
        delete d;
        return GSV_IM_TOKEN_EXPIRED;
    }
    Lock();
    int s = entityList_.AddEntry(const_cast<int64_t *>(d->getTransactionIDref()), d);
    if (s == 0) {
        status = GSV_IM_SUCCESS;
        d->setState(GSV_IM_STATE_SESSION_REGISTERED);
        d->increaseRegisterCount();
        TRC1(TRC1_STATE, "Entity Type %s Name %s TransID %s Data %p registered by session - registration count %d",
             d->getEntityTypeText(), sessionName(d), d->getTransactionIDdispStr(), static_cast<void *>(d),
             d->getRegisterCount());
        GSV_IM_Audit(GSV_IM_SUCCESS, d, 23, d->getEntityTypeText(), sessionName(d), d->getTransactionIDdispStr(), 0);
        if (id) d->getTransactionID(id);
    } else {
        auto *registered = s == 3 ? static_cast<GSV_IdentityData *>(entityList_.FindEntry(d->getTransactionIDref()))
                                  : nullptr;
        if (registered && (registered->queryState(GSV_IM_STATE_DEREGISTER_DELAYED) ||
                           registered->queryState(GSV_IM_STATE_EXPIRY_PENDING))) {
            status = GSV_IM_TOKEN_WRONG_STATE;
            TRC1(TRC1_ERROR,
                 "***GSV Unable to register Entity Type %s Name %s TransID %s Data %p to Identity Manager - Wrong "
                 "State!",
                 d->getEntityTypeText(), sessionName(d), d->getTransactionIDdispStr(), static_cast<void *>(d));
            GSV_IM_Audit(GSV_IM_TOKEN_WRONG_STATE, d, 0, d->getTransactionIDdispStr(), nullptr, nullptr, s);
        } else if (registered && sameIdentity(registered, d)) {
            // The same identity's token again: one more registration of the transaction.
            status = GSV_IM_ALREADY_REGISTERED;
            registered->increaseRegisterCount();
            TRC1(TRC1_STATE, "TransID %s already registered - registration count %d",
                 registered->getTransactionIDdispStr(), registered->getRegisterCount());
            if (id) registered->getTransactionID(id);
        } else {
            // Another identity under a registered id (or no room): its permits are not lent.
            status = GSV_IM_REGISTRY_ADD_FAILED;
            TRC1(TRC1_ERROR,
                 "***GSV Unable to add Entity Type %s Name %s TransID %s Data %p to Identity Manager registry - status "
                 "%d",
                 d->getEntityTypeText(), sessionName(d), d->getTransactionIDdispStr(), static_cast<void *>(d), s);
            GSV_IM_Audit(GSV_IM_REGISTRY_ADD_FAILED, d, 0, d->getTransactionIDdispStr(), nullptr, nullptr, s);
        }
    }
    Unlock();
    if (status != GSV_IM_SUCCESS) delete d;
    return status;
}

int GSV_IdentificationManager::updateSQLwithSession(int64_t id, const char *sql, char **out, int32_t *outLength,
                                                    int scope) {
    TRC1_FUNCTION();
    if (id == 0 || !sql || !out) return GSV_IM_REQUIRED_INPUT;
    const size_t inLength = strlen(sql);
    size_t size = inLength + 256;
    char *buffer = static_cast<char *>(calloc(size, 1));
    if (!buffer) {
        TRC1(TRC1_ERROR, "***GSV Unable to obtain output SQL buffer storage - size %d", static_cast<int>(size));
        return GSV_IM_NO_STORAGE;
    }
    memcpy(buffer, sql, inLength);
    if (!strchr(buffer, ';')) buffer[inLength] = ';';
    char *semicolon = strrchr(buffer, ';');
    if (semicolon[1] != '\0') {
        // The statement is not traced: a caller's SQL may already carry a token.
        TRC1(TRC1_ERROR, "***GSV Check Input SQL syntax - text of length %d after its last ';'",
             static_cast<int>(strlen(semicolon + 1)));
        free(buffer);
        return GSV_IM_SQL_TRAILING_TEXT;
    }
    *semicolon = '\0';
    const bool where = strstr(buffer, " WHERE ") || strstr(buffer, " where ");
    strcat(buffer, where ? " AND " : " WHERE ");
    strcat(buffer, " SYSTEM.PARMA(\"QVX_IDENTITY\", ");
    char *token = nullptr;
    uint32_t tokenLength = 0;
    int status = generateTransactionSessionToken(id, &token, &tokenLength);
    if (status != GSV_IM_SUCCESS) {
        TRC1(TRC1_ERROR, "***GSV Unable to create session token - status %d", status);
        free(buffer);
        return status;
    }
    const size_t used = strlen(buffer);
    const long room = static_cast<long>(size) - static_cast<long>(used) - 80;
    if (room < static_cast<long>(tokenLength)) {
        const size_t total = tokenLength + used + 80;
        if (total > 7999) {
            TRC1(TRC1_ERROR,
                 "***GSV Unable to instrument security token in SQL. Total length %d exceeded maximum supported SQL "
                 "statement size",
                 static_cast<int>(total));
            GSV_IdentityData *copy = nullptr;
            getEntityByTransaction(id, &copy);
            std::string totalText = std::to_string(total);
            GSV_IM_AuditInfo info{};
            info.entity = copy;
            info.text1 = copy ? copy->getTransactionIDdispStr() : nullptr;
            info.text2 = totalText.c_str();
            GSV_CreateAuditRecord(GSV_IM_SQL_TOO_LONG, &info);
            delete copy;
            free(token);
            free(buffer);
            return GSV_IM_SQL_TOO_LONG;
        }
        char *grown = static_cast<char *>(calloc(total, 1));
        if (!grown) {
            free(token);
            free(buffer);
            return GSV_IM_NO_STORAGE;
        }
        memcpy(grown, buffer, used);
        TRC1(TRC1_DETAIL, "SQL buffer expanded from %d to %d", static_cast<int>(size), static_cast<int>(total));
        free(buffer);
        buffer = grown;
        size = total;
    }
    std::string tail = "\"";
    tail.append(token, tokenLength);
    tail += "\"," + std::to_string(tokenLength) + ")";
    if (scope != 0) tail += " AND  SYSTEM.PARMA(\"QVX_SCOPE\", \"" + std::to_string(scope) + "\", 1)";
    tail += ";";
    free(token);
    if (used + tail.size() + 1 > size) {
        char *grown = static_cast<char *>(realloc(buffer, used + tail.size() + 1));
        if (!grown) {
            free(buffer);
            return GSV_IM_NO_STORAGE;
        }
        buffer = grown;
    }
    memcpy(buffer + used, tail.c_str(), tail.size() + 1);
    *out = buffer;
    if (outLength) *outLength = static_cast<int32_t>(used + tail.size());
    return GSV_IM_SUCCESS;
}
