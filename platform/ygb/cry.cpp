// The crypto service: AES-256-GCM over libcrypto, with the key taken from a key file.
#include "cry.h"

#include "cry_internal.h"
#include "ywn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Encrypts and decrypts texts with AES-256-GCM and carries them as prefixed Base64. Encryption
// checks its arguments, reads the key file, draws an IV and builds IV, cipher text and tag in one
// buffer before encoding it; decryption goes the same way backwards and hands out text only after
// the tag matched. Failure texts go through cryFailWith into one string per thread, which a later
// success leaves in place, so look at the status before CRY_LastError. Result buffers come from
// malloc and go back through CRY_Free.
thread_local std::string lastError;

int failWith(int status, const std::string &text) { return cryFailWith(status, text); }

/* Key bytes on the stack, wiped however the call ends. */
struct KeyBuffer {
    unsigned char bytes[CRY_KEY_LEN];
    KeyBuffer() { memset(bytes, 0, sizeof bytes); }
    ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
    KeyBuffer(const KeyBuffer &) = delete;
    KeyBuffer &operator=(const KeyBuffer &) = delete;
};

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key file is read on each call, so a replaced file takes effect with the next encryption or
// decryption. On failure the reason is both traced and kept for CRY_LastError.
int loadConfiguredKey(unsigned char *key) {
    TRC1_FUNCTION();
    const char *path = SVC1_GetEnv("CRY_KEY_FILE", nullptr);
    if (!path || !*path) {
        TRC1(TRC1_ERROR, "CRY_KEY_FILE is not set: the crypto service has no key");
        return failWith(CRY_ERR_NO_KEY, "CRY_KEY_FILE is not set: the crypto service has no key");
    }
    std::string error;
    int rc = cryLoadKeyFile(path, key, error);
    if (rc != CRY_OK) {
        TRC1(TRC1_ERROR, "%s", error.c_str());
        return failWith(rc, error);
    }
    return CRY_OK;
}

} // namespace

int cryFailWith(int status, const std::string &text) {
    lastError = text;
    return status;
}

int cryGcmSeal(const unsigned char *key, const unsigned char *iv, const unsigned char *plain, size_t len,
               unsigned char *cipher, unsigned char *tag) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || len > static_cast<size_t>(INT_MAX)) return CRY_ERR_INTERNAL;
    // Order matters: the cipher is chosen first, then the IV length, and only then are key and IV
    // given, because the IV is read with the length in force at that moment.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, CRY_IV_LEN, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
        return CRY_ERR_INTERNAL;
    // An empty text skips the update, so plain may be null when len is 0; the tag is still made.
    if (len > 0 && (EVP_EncryptUpdate(ctx.get(), cipher, &n, plain, static_cast<int>(len)) != 1 ||
                    static_cast<size_t>(n) != len))
        return CRY_ERR_INTERNAL;
    // GCM adds no padding, so the final step must yield no bytes; rest only gives it somewhere to
    // write.
    unsigned char rest[16];
    if (EVP_EncryptFinal_ex(ctx.get(), rest, &n) != 1 || n != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, CRY_TAG_LEN, tag) != 1)
        return CRY_ERR_INTERNAL;
    return CRY_OK;
}

int cryGcmOpen(const unsigned char *key, const unsigned char *iv, const unsigned char *cipher, size_t len,
               const unsigned char *tag, unsigned char *plain) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || len > static_cast<size_t>(INT_MAX)) return CRY_ERR_INTERNAL;
    unsigned char tagCopy[CRY_TAG_LEN];
    memcpy(tagCopy, tag, sizeof tagCopy);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, CRY_IV_LEN, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
        return CRY_ERR_INTERNAL;
    // plain is filled here before the tag has been checked, which is why each failure from this
    // point on wipes it.
    if (len > 0 && (EVP_DecryptUpdate(ctx.get(), plain, &n, cipher, static_cast<int>(len)) != 1 ||
                    static_cast<size_t>(n) != len)) {
        OPENSSL_cleanse(plain, len);
        return CRY_ERR_INTERNAL;
    }
    unsigned char rest[16];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, CRY_TAG_LEN, tagCopy) != 1) {
        OPENSSL_cleanse(plain, len);
        return CRY_ERR_INTERNAL;
    }
    // The clear text is released only once the tag proves it unchanged.
    if (EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1) {
        OPENSSL_cleanse(plain, len);
        return CRY_ERR_AUTH;
    }
    return CRY_OK;
}

int cryLoadKeyFile(const char *path, unsigned char *key, std::string &error) {
    const std::string name = path ? path : "";
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "key file " + name + " cannot be opened: " + strerror(errno);
        return CRY_ERR_NO_KEY;
    }
    struct stat st {};
    // The check runs on the open descriptor, so the file examined is the one read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "key file " + name + " is not a regular file";
        return CRY_ERR_NO_KEY;
    }
    // Room for 64 digits, a line end and one byte more to see that a file is too long.
    unsigned char buf[68];
    // read may return fewer bytes than asked for, so the loop runs until end of file or a full
    // buffer.
    size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            OPENSSL_cleanse(buf, sizeof buf);
            error = "key file " + name + " cannot be read: " + strerror(err);
            return CRY_ERR_NO_KEY;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);

    int rc = CRY_OK;
    // Length decides the form, and raw wins: 32 bytes are taken as the key itself even when they
    // all look like hexadecimal digits.
    if (have == CRY_KEY_LEN) {
        memcpy(key, buf, CRY_KEY_LEN);
    } else {
        size_t digits = have;
        // One line feed and then one carriage return are dropped: 66 bytes ending in CR LF leave
        // 64 digits, while 64 digits with two line feeds leave 65 and are refused.
        if (digits > 0 && buf[digits - 1] == '\n') --digits;
        if (digits > 0 && buf[digits - 1] == '\r') --digits;
        if (digits != 2 * CRY_KEY_LEN) {
            error = "key file " + name + " holds " + std::to_string(static_cast<long long>(st.st_size)) +
                    " bytes: expected 32 raw bytes or 64 hexadecimal digits";
            rc = CRY_ERR_NO_KEY;
        } else {
            for (size_t i = 0; i < CRY_KEY_LEN; ++i) {
                int hi = hexDigit(buf[2 * i]);
                int lo = hexDigit(buf[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    error = "key file " + name + " holds 64 characters that are not all hexadecimal digits";
                    rc = CRY_ERR_NO_KEY;
                    break;
                }
                key[i] = static_cast<unsigned char>(hi * 16 + lo);
            }
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    // A bad digit can stop the loop halfway, so the part of the key already written is wiped.
    if (rc != CRY_OK) OPENSSL_cleanse(key, CRY_KEY_LEN);
    return rc;
}

extern "C" {

int CRY_Encrypt(const char *in, int inLen, char **out, int *outLen, const char *algorithm, const char *keySource) {
    TRC1_FUNCTION();
    if ((!in && inLen != 0) || inLen < 0 || !out || !outLen)
        return failWith(CRY_ERR_ARGUMENT, "CRY_Encrypt: null or negative argument");
    *out = nullptr;
    *outLen = 0;
    const size_t prefixLen = strlen(CRY_ENCRYPTED_PREFIX);
    // For 5 bytes raw is 12 + 5 + 16 = 33, Base64 makes 44 characters of it, and with the 18 of
    // the prefix *outLen becomes 62. The check below keeps that sum within int before anything is
    // allocated.
    const size_t raw = CRY_IV_LEN + static_cast<size_t>(inLen) + CRY_TAG_LEN;
    if (prefixLen + 4 * ((raw + 2) / 3) > static_cast<size_t>(INT_MAX))
        return failWith(CRY_ERR_ARGUMENT, "CRY_Encrypt: the text is too long to encrypt");

    KeyBuffer key;
    int rc = loadConfiguredKey(key.bytes);
    if (rc != CRY_OK) return rc;

    std::unique_ptr<unsigned char[]> sealed(new unsigned char[raw]);
    unsigned char *iv = sealed.get();
    unsigned char *cipher = iv + CRY_IV_LEN;
    unsigned char *tag = cipher + inLen;
    // GCM loses its protection when an IV repeats under one key, so each call draws a new one;
    // equal texts therefore encrypt differently.
    if (RAND_bytes(iv, CRY_IV_LEN) != 1) return failWith(CRY_ERR_INTERNAL, "CRY_Encrypt: no random IV");
    if (cryGcmSeal(key.bytes, iv, reinterpret_cast<const unsigned char *>(in), static_cast<size_t>(inLen), cipher,
                   tag) != CRY_OK)
        return failWith(CRY_ERR_INTERNAL, "CRY_Encrypt: the cipher failed");

    char *b64 = SVC1_Encode64(sealed.get(), raw);
    if (!b64) return failWith(CRY_ERR_INTERNAL, "CRY_Encrypt: out of memory");
    size_t b64Len = strlen(b64);
    char *text = static_cast<char *>(malloc(prefixLen + b64Len + 1));
    if (!text) {
        free(b64);
        return failWith(CRY_ERR_INTERNAL, "CRY_Encrypt: out of memory");
    }
    memcpy(text, CRY_ENCRYPTED_PREFIX, prefixLen);
    memcpy(text + prefixLen, b64, b64Len + 1);
    free(b64);
    *out = text;
    *outLen = static_cast<int>(prefixLen + b64Len);
    // Never the length: the clear texts are passwords, and their length is part of the secret.
    TRC1(TRC1_DETAIL, "encrypted a text");
    return CRY_OK;
}

int CRY_Decrypt(const char *in, int inLen, char **out, int *outLen) {
    TRC1_FUNCTION();
    if (!in || inLen < 0 || !out || !outLen) return failWith(CRY_ERR_ARGUMENT, "CRY_Decrypt: null or negative argument");
    *out = nullptr;
    *outLen = 0;
    const size_t prefixLen = strlen(CRY_ENCRYPTED_PREFIX);
    if (static_cast<size_t>(inLen) < prefixLen || memcmp(in, CRY_ENCRYPTED_PREFIX, prefixLen) != 0)
        return failWith(CRY_ERR_FORMAT, "CRY_Decrypt: the text does not begin with " CRY_ENCRYPTED_PREFIX);
    // The input comes with a length and need not end in a NUL, but the decoder takes a C string,
    // so a terminated copy is made. A NUL inside would hide the rest from it and is refused next.
    std::string encoded(in + prefixLen, static_cast<size_t>(inLen) - prefixLen);
    if (encoded.find('\0') != std::string::npos)
        return failWith(CRY_ERR_FORMAT, "CRY_Decrypt: the encrypted text holds a NUL byte");
    size_t rawLen = 0;
    std::unique_ptr<unsigned char, decltype(&free)> raw(SVC1_Decode64(encoded.c_str(), &rawLen), &free);
    if (!raw) return failWith(CRY_ERR_FORMAT, "CRY_Decrypt: the encrypted text is not valid Base64");
    // 28 bytes, IV and tag alone, are the least accepted and stand for an empty text.
    if (rawLen < CRY_IV_LEN + CRY_TAG_LEN)
        return failWith(CRY_ERR_AUTH, "CRY_Decrypt: the encrypted text is too short (cut off)");

    KeyBuffer key;
    int rc = loadConfiguredKey(key.bytes);
    if (rc != CRY_OK) return rc;

    const size_t len = rawLen - CRY_IV_LEN - CRY_TAG_LEN;
    // The extra byte holds the closing NUL; the clear text may itself contain NUL bytes, so
    // *outLen is the length to go by.
    char *plain = static_cast<char *>(malloc(len + 1));
    if (!plain) return failWith(CRY_ERR_INTERNAL, "CRY_Decrypt: out of memory");
    const unsigned char *iv = raw.get();
    rc = cryGcmOpen(key.bytes, iv, iv + CRY_IV_LEN, len, iv + CRY_IV_LEN + len,
                    reinterpret_cast<unsigned char *>(plain));
    if (rc != CRY_OK) {
        // cryGcmOpen has already wiped what it wrote, so a plain free is enough.
        free(plain);
        if (rc == CRY_ERR_AUTH)
            return failWith(rc, "CRY_Decrypt: the text was changed or encrypted with another key");
        return failWith(rc, "CRY_Decrypt: the cipher failed");
    }
    plain[len] = '\0';
    *out = plain;
    *outLen = static_cast<int>(len);
    TRC1(TRC1_DETAIL, "decrypted a text");
    return CRY_OK;
}

// Buffers may hold clear text: wiped before they go back to the allocator.
void CRY_Free(void *buffer) {
    if (!buffer) return;
    // The caller passes no length, so the whole usable block is wiped; buffer must therefore come
    // from malloc.
    OPENSSL_cleanse(buffer, malloc_usable_size(buffer));
    free(buffer);
}

int CRY_RAND(void) {
    unsigned int value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1) return -1;
    // Clearing the top bit keeps the result from 0 to INT_MAX, so -1 can only mean failure:
    // 0xFFFFFFFF becomes 0x7FFFFFFF.
    return static_cast<int>(value & static_cast<unsigned int>(INT_MAX));
}

// The pointer belongs to the calling thread's string and holds only until that thread's next
// failure.
const char *CRY_LastError(void) { return lastError.c_str(); }

} // extern "C"
