// Digests, GMAC and HMAC credentials and RSA signatures over libcrypto.
#include "cry.h"

#include "cry_internal.h"
#include "ywn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Makes digests, and makes and checks GMAC and HMAC codes under keys from files and RSA signatures
// under a key handle. A credential's create call checks its arguments, gets its key, computes the
// raw bytes and leaves the encoding to putCredential; the GMAC and HMAC verify calls decode the
// credential, compute the code anew with the same helper and compare. File keys come through
// loadNamedKey, which looks in the thread's own slots, then in a map shared under a mutex, then in
// the file. Cipher and MAC contexts are kept per thread with their last key, so they need no lock.
struct CRY_PrivateKey {
    EVP_PKEY *pkey = nullptr;
};

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct MallocFree {
    void operator()(void *p) const { CRY_Free(p); }
};

using Key = std::array<unsigned char, CRY_KEY_LEN>;

/* Key bytes on the stack, wiped however the call ends. */
struct KeyCopy {
    Key bytes{};
    ~KeyCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

/* Key files are read once per process and path: a credential costs no file read. */
std::mutex keyCacheLock;
std::map<std::string, Key> &keyCache() {
    // The map is never deleted, so it stays usable while static objects are destroyed at exit.
    static auto *cache = new std::map<std::string, Key>;
    return *cache;
}

// Finds the key of one setting, fastest place first. A key once loaded is kept for its path, so
// changing the file's content has no effect in a running process; naming another path does.
// Failures are not kept, and the next call tries the file again.
int loadNamedKey(const char *setting, KeyCopy &key) {
    TRC1_FUNCTION();
    const char *path = SVC1_GetEnv(setting, nullptr);
    if (!path || !*path) {
        TRC1(TRC1_ERROR, "%s is not set: no key for this credential", setting);
        return cryFailWith(CRY_ERR_NO_KEY, std::string(setting) + " is not set: no key for this credential");
    }
    /* The thread's last key of each setting, while the setting names the same file. */
    struct LastKey {
        const char *setting = nullptr;
        std::string path;
        Key bytes{};
        ~LastKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    };
    static thread_local LastKey last[2];
    // Settings are compared by address, not by text; an equal string at another address merely
    // misses here and goes on to the shared map. A changed path misses too, so the key of the
    // former file is not used.
    for (LastKey &l : last)
        if (l.setting == setting && l.path == path) {
            key.bytes = l.bytes;
            return CRY_OK;
        }
    // Slot 0 goes to the first setting this thread loads and slot 1 to another one: with GMAC
    // first and HMAC second, a new GMAC path overwrites slot 0 and leaves slot 1 alone. A third
    // setting would share slot 1 with the second.
    LastKey &slot = last[last[0].setting && last[0].setting != setting ? 1 : 0];
    std::string name = path;
    // The lock is held through the file read, so when threads miss together the first one loads
    // the key and the others find it in the map.
    std::lock_guard<std::mutex> guard(keyCacheLock);
    auto it = keyCache().find(name);
    if (it != keyCache().end()) {
        key.bytes = it->second;
        slot.setting = setting;
        slot.path = name;
        slot.bytes = key.bytes;
        return CRY_OK;
    }
    std::string error;
    int rc = cryLoadKeyFile(name.c_str(), key.bytes.data(), error);
    if (rc != CRY_OK) {
        TRC1(TRC1_ERROR, "%s", error.c_str());
        return cryFailWith(rc, error);
    }
    keyCache().emplace(name, key.bytes);
    slot.setting = setting;
    slot.path = name;
    slot.bytes = key.bytes;
    return CRY_OK;
}

const EVP_MD *digestByName(const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, "SHA224") == 0) return EVP_sha224();
    if (strcmp(name, "SHA256") == 0) return EVP_sha256();
    if (strcmp(name, "SHA384") == 0) return EVP_sha384();
    if (strcmp(name, "SHA512") == 0) return EVP_sha512();
    return nullptr;
}

#ifdef CRY_TEST_FAULTS
/* The test build fails one kind of call when CRY_TEST_FAIL names it. */
bool failing(const char *kind) {
    const char *v = getenv("CRY_TEST_FAIL");
    return v && strcmp(v, kind) == 0;
}
#else
constexpr bool failing(const char *) { return false; }
#endif

bool badInput(const void *data, int len) { return len < 0 || (!data && len != 0); }

/* Writes the Base64 text of the bytes into out (size *outLen going in). */
int putCredential(const unsigned char *raw, size_t n, char *out, int *outLen, const char *who) {
    // 28 bytes become 40 characters and 32 become 44; the buffer needs one more for the NUL, which
    // *outLen does not count on return.
    const size_t len = 4 * ((n + 2) / 3);
    if (len + 1 > static_cast<size_t>(*outLen))
        return cryFailWith(CRY_ERR_ARGUMENT, std::string(who) + ": the output buffer is too small");
    *outLen = static_cast<int>(SVC1_Encode64To(raw, n, out));
    return CRY_OK;
}

/* The raw bytes of a Base64 credential of exactly want bytes into raw; false when it is no
 * Base64 text or has another length. */
bool credentialBytes(const char *credential, int len, unsigned char *raw, size_t want) {
    // The length is bounded before decoding because room is fixed. For want 28, 40 characters
    // count as 30 bytes, which is allowed as padding can take up to two off, and 44 count as 33,
    // which is refused.
    if (!credential || len <= 0 || static_cast<size_t>(len) / 4 * 3 > want + 2) return false;
    unsigned char room[EVP_MAX_MD_SIZE + 4];
    size_t n = 0;
    if (!SVC1_Decode64To(credential, static_cast<size_t>(len), room, &n) || n != want) return false;
    memcpy(raw, room, want);
    return true;
}

/* AES-256-GCM fetched once, and a cipher context per thread: fetching the cipher and making a
 * context cost more than the tag of a short text. */
const EVP_CIPHER *aes256gcm() {
    static EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // fetched stays null when the fetch failed, and the library's built-in cipher object serves
    // instead.
    return fetched ? fetched : EVP_aes_256_gcm();
}

/* Equal keys, compared a word at a time in constant time. */
bool sameKey(const Key &a, const Key &b) {
    uint64_t diff = 0;
    // The loop goes through all 32 bytes in four words with no early exit, so the time does not
    // show where keys differ. The size must stay a multiple of 8, or the last copy would read past
    // the end.
    for (size_t i = 0; i < a.size(); i += 8) {
        uint64_t x, y;
        memcpy(&x, a.data() + i, 8);
        memcpy(&y, b.data() + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

/* A thread's cipher context with the key schedule of the key it last had: a tag under the
 * same key sets only the IV. */
struct GcmContext {
    CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
    Key key{};
    bool keyed = false;
    ~GcmContext() { OPENSSL_cleanse(key.data(), key.size()); }
};

EVP_CIPHER_CTX *keyedCipherContext(const Key &key) {
    static thread_local GcmContext context;
    if (!context.ctx) return nullptr;
    if (context.keyed && sameKey(context.key, key)) return context.ctx.get();
    // keyed is cleared first: if a step below fails, the context may be half set up, and the next
    // call must start over instead of taking it for the old key.
    context.keyed = false;
    // The key is set without an IV, which gmacTag supplies for each tag. The IV length must be set
    // before that.
    if (EVP_EncryptInit_ex(context.ctx.get(), aes256gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, CRY_IV_LEN, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
        return nullptr;
    context.key = key;
    context.keyed = true;
    return context.ctx.get();
}

/* The GMAC tag of the bytes under key and iv. */
bool gmacTag(const Key &key, const unsigned char *iv, const void *data, int len, unsigned char *tag) {
    // The null output passed below makes the bytes additional data: they are authenticated and
    // nothing is encrypted. The verify call comes here too, computing the tag anew instead of
    // decrypting, so one context serves both.
    EVP_CIPHER_CTX *ctx = keyedCipherContext(key);
    int n = 0;
    unsigned char rest[16];
    // Giving only the IV restarts the context under the key it holds, clearing what an earlier tag
    // left.
    return ctx && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           (len == 0 || EVP_EncryptUpdate(ctx, nullptr, &n, static_cast<const unsigned char *>(data), len) == 1) &&
           EVP_EncryptFinal_ex(ctx, rest, &n) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, CRY_TAG_LEN, tag) == 1;
}

/* HMAC-SHA-256 fetched once, and a thread's MAC context keyed with the key it last had: a code
 * under the same key re-initialises the context only (the one-shot HMAC fetches the algorithm
 * and sets the key on every call, several times the code of a short text). */
struct MacContext {
    EVP_MAC_CTX *ctx = nullptr;
    Key key{};
    bool keyed = false;
    MacContext() {
        static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // Without a MAC or a context ctx stays null, and hmacCode falls back to the one-shot HMAC.
        if (mac) ctx = EVP_MAC_CTX_new(mac);
    }
    ~MacContext() {
        EVP_MAC_CTX_free(ctx);
        OPENSSL_cleanse(key.data(), key.size());
    }
    MacContext(const MacContext &) = delete;
    MacContext &operator=(const MacContext &) = delete;
};

bool hmacCode(const Key &key, const void *data, int len, unsigned char *code, unsigned int *codeLen) {
    static thread_local MacContext context;
    if (!context.ctx) {
        static const unsigned char empty = 0;
        return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                    len ? static_cast<const unsigned char *>(data) : &empty, static_cast<size_t>(len), code,
                    codeLen) != nullptr;
    }
    bool ok;
    if (context.keyed && sameKey(context.key, key)) {
        // A null key and no parameters keep the key and digest already set and only start a new
        // message.
        ok = EVP_MAC_init(context.ctx, nullptr, 0, nullptr) == 1;
    } else {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        context.keyed = false;
        ok = EVP_MAC_init(context.ctx, key.data(), key.size(), params) == 1;
        if (ok) {
            context.key = key;
            context.keyed = true;
        }
    }
    size_t n = 0;
    // code must have room for EVP_MAX_MD_SIZE bytes, as that is the size passed here; SHA-256
    // fills 32.
    ok = ok && (len == 0 || EVP_MAC_update(context.ctx, static_cast<const unsigned char *>(data), static_cast<size_t>(len)) == 1) &&
         EVP_MAC_final(context.ctx, code, &n, EVP_MAX_MD_SIZE) == 1;
    if (!ok) {
        // After a failure the next call sets the key afresh.
        context.keyed = false;
        return false;
    }
    *codeLen = static_cast<unsigned int>(n);
    return true;
}

} // namespace

extern "C" {

void *CRY_RANDX(void *buffer, int len) {
    // A length of 0 also gives null, so null does not always mean a failed generator.
    if (!buffer || len <= 0 || failing("RANDOM")) return nullptr;
    if (RAND_bytes(static_cast<unsigned char *>(buffer), len) != 1) return nullptr;
    return buffer;
}

int CRY_CreateMessageDigest(const void *data, int len, const char *algorithm, char *out, int *outLen) {
    if (badInput(data, len) || !out || !outLen || *outLen <= 0)
        return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateMessageDigest: null or negative argument");
    const EVP_MD *md = digestByName(algorithm);
    if (!md) return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateMessageDigest: unknown digest algorithm");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static const unsigned char empty = 0;
    if (EVP_Digest(len ? data : &empty, static_cast<size_t>(len), digest, &n, md, nullptr) != 1)
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_CreateMessageDigest: the digest failed");
    // Each byte takes two digits, then come the line feed and the NUL: SHA256 needs 2 * 32 + 2 =
    // 66 bytes, and *outLen becomes 65.
    if (2 * n + 2 > static_cast<unsigned int>(*outLen))
        return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateMessageDigest: the output buffer is too small");
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[2 * n] = '\n';
    out[2 * n + 1] = '\0';
    *outLen = static_cast<int>(2 * n + 1);
    return CRY_OK;
}

int CRY_EncryptCreateAuthentication(const void *data, int len, char *out, int *outLen, const void *reserved) {
    if (badInput(data, len) || !out || !outLen || *outLen <= 0 || reserved)
        return cryFailWith(CRY_ERR_ARGUMENT, "CRY_EncryptCreateAuthentication: bad argument");
    if (failing("SIGN")) return cryFailWith(CRY_ERR_INTERNAL, "failed by CRY_TEST_FAIL");
    KeyCopy key;
    int rc = loadNamedKey("CRY_GMAC_KEY_FILE", key);
    if (rc != CRY_OK) return rc;
    unsigned char cred[CRY_IV_LEN + CRY_TAG_LEN];
    // A repeated IV under one key would break GMAC, so each credential draws its own, and two for
    // the same bytes differ.
    if (!CRY_RANDX(cred, CRY_IV_LEN))
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_EncryptCreateAuthentication: no random IV");
    if (!gmacTag(key.bytes, cred, data, len, cred + CRY_IV_LEN))
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_EncryptCreateAuthentication: the cipher failed");
    return putCredential(cred, sizeof cred, out, outLen, "CRY_EncryptCreateAuthentication");
}

int CRY_EncryptVerifyAuthentication(const void *data, int len, const char *credential, int credentialLen) {
    if (failing("VERIFY")) return 0;
    if (badInput(data, len)) return 0;
    unsigned char raw[CRY_IV_LEN + CRY_TAG_LEN];
    // A malformed credential is turned away before the key is looked up. It records no failure
    // text, so CRY_LastError may still speak of an earlier call.
    if (!credentialBytes(credential, credentialLen, raw, sizeof raw)) return 0;
    KeyCopy key;
    if (loadNamedKey("CRY_GMAC_KEY_FILE", key) != CRY_OK) return 0;
    unsigned char tag[CRY_TAG_LEN];
    if (!gmacTag(key.bytes, raw, data, len, tag)) return 0;
    return CRYPTO_memcmp(tag, raw + CRY_IV_LEN, CRY_TAG_LEN) == 0 ? 1 : 0;
}

int CRY_CreateMessageAuthCode(const void *data, int len, char *out, int *outLen) {
    if (badInput(data, len) || !out || !outLen || *outLen <= 0)
        return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateMessageAuthCode: bad argument");
    if (failing("SIGN")) return cryFailWith(CRY_ERR_INTERNAL, "failed by CRY_TEST_FAIL");
    KeyCopy key;
    int rc = loadNamedKey("CRY_MAC_KEY_FILE", key);
    if (rc != CRY_OK) return rc;
    unsigned char code[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!hmacCode(key.bytes, data, len, code, &n))
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_CreateMessageAuthCode: the code failed");
    return putCredential(code, n, out, outLen, "CRY_CreateMessageAuthCode");
}

int CRY_VerifyMessageAuthCode(const void *data, int len, const char *credential, int credentialLen) {
    if (failing("VERIFY")) return 0;
    if (badInput(data, len)) return 0;
    // HMAC-SHA-256 gives 32 bytes, and credentialBytes wants all of them, so a shortened code does
    // not verify.
    unsigned char cred[32];
    if (!credentialBytes(credential, credentialLen, cred, sizeof cred)) return 0;
    KeyCopy key;
    if (loadNamedKey("CRY_MAC_KEY_FILE", key) != CRY_OK) return 0;
    unsigned char code[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!hmacCode(key.bytes, data, len, code, &n) || n != sizeof cred) return 0;
    return CRYPTO_memcmp(code, cred, n) == 0 ? 1 : 0;
}

CRY_KEY_HANDLE CRY_CreatePrivateKeyHandle(const char *keyText, int len) {
    TRC1_FUNCTION();
    if (!keyText || len <= 0) return nullptr;
    std::string text;
    // Reserving the full length keeps the string from moving while it grows, which would leave
    // parts of the key in freed memory beyond the reach of the wipe.
    text.reserve(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i)
        if (keyText[i] != '\n' && keyText[i] != '\r') text += keyText[i];
    // c_str() would seem to end at a NUL and hide what follows, so such a text is refused.
    if (text.find('\0') != std::string::npos) {
        OPENSSL_cleanse(text.data(), text.size());
        return nullptr;
    }
    size_t n = 0;
    unsigned char *der = SVC1_Decode64(text.c_str(), &n);
    OPENSSL_cleanse(text.data(), text.size());
    if (!der) return nullptr;
    const unsigned char *p = der;
    EVP_PKEY *pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(n));
    // d2i_PrivateKey moves p past what it read; anything left over means trailing bytes, and the
    // text is refused.
    bool whole = pkey && p == der + n;
    OPENSSL_cleanse(der, n);
    free(der);
    if (!whole) {
        EVP_PKEY_free(pkey);
        TRC1(TRC1_ERROR, "the private key text is not an RSA private key in PKCS#1 form");
        return nullptr;
    }
    auto *key = new (std::nothrow) CRY_PrivateKey;
    if (!key) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->pkey = pkey;
    return key;
}

void CRY_DeletePrivateKeyHandle(CRY_KEY_HANDLE key) {
    if (!key) return;
    EVP_PKEY_free(key->pkey);
    delete key;
}

char *CRY_PublicKeyText(CRY_KEY_HANDLE key) {
    if (!key) return nullptr;
    unsigned char *der = nullptr;
    // With der null the library allocates the buffer itself, so it goes back through OPENSSL_free,
    // not free.
    int n = i2d_PublicKey(key->pkey, &der);
    if (n <= 0) return nullptr;
    std::unique_ptr<char, MallocFree> b64(SVC1_Encode64(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    if (!b64) return nullptr;
    std::string text;
    size_t len = strlen(b64.get());
    // 100 characters become a line of 64 and one of 36, each with its line feed, 102 in all.
    for (size_t at = 0; at < len; at += 64) {
        text.append(b64.get() + at, std::min<size_t>(64, len - at));
        text += '\n';
    }
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int CRY_CreateSignatureDigest(const void *data, int len, const char *algorithm, char *out, int *outLen,
                              CRY_KEY_HANDLE key) {
    if (badInput(data, len) || !out || !outLen || *outLen <= 0)
        return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateSignatureDigest: bad argument");
    if (failing("SIGN")) return cryFailWith(CRY_ERR_INTERNAL, "failed by CRY_TEST_FAIL");
    if (!key) return cryFailWith(CRY_ERR_NO_KEY, "CRY_CreateSignatureDigest: no private key");
    const EVP_MD *md = digestByName(algorithm);
    if (!md) return cryFailWith(CRY_ERR_ARGUMENT, "CRY_CreateSignatureDigest: unknown digest algorithm");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t n = 0;
    // The first EVP_DigestSign, without a buffer, only asks for the largest size; the second signs
    // and sets n to the real length. A 2048-bit key gives 256 bytes, 344 characters in Base64.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, static_cast<const unsigned char *>(data), static_cast<size_t>(len)) != 1)
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_CreateSignatureDigest: the signature failed");
    std::unique_ptr<unsigned char[]> sig(new unsigned char[n]);
    if (EVP_DigestSign(ctx.get(), sig.get(), &n, static_cast<const unsigned char *>(data), static_cast<size_t>(len)) != 1)
        return cryFailWith(CRY_ERR_INTERNAL, "CRY_CreateSignatureDigest: the signature failed");
    return putCredential(sig.get(), n, out, outLen, "CRY_CreateSignatureDigest");
}

int CRY_VerifySignatureDigest(const void *data, int len, const char *algorithm, const char *signature,
                              int signatureLen, CRY_KEY_HANDLE key) {
    if (failing("VERIFY")) return 0;
    if (badInput(data, len) || !key) return 0;
    const EVP_MD *md = digestByName(algorithm);
    if (!md) return 0;
    if (!signature || signatureLen <= 0) return 0;
    // Room for the decoded bytes including padding: 344 characters reserve 258, of which 256
    // remain after the resize below.
    std::string sig(static_cast<size_t>(signatureLen) / 4 * 3, '\0');
    size_t n = 0;
    if (!SVC1_Decode64To(signature, static_cast<size_t>(signatureLen), reinterpret_cast<unsigned char *>(sig.data()), &n) ||
        n == 0)
        return 0;
    sig.resize(n);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key->pkey) != 1) return 0;
    // The library can return 0 or a negative value on failure; only 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                            static_cast<const unsigned char *>(data), static_cast<size_t>(len)) == 1
               ? 1
               : 0;
}

} // extern "C"
