/*
 * The crypto service: encrypts and decrypts configuration secrets.
 *
 * Encrypted texts are "{AES256:keyfile:a}" followed by Base64 of the 12-byte IV, the
 * cipher text and the 16-byte GCM tag (AES-256-GCM).  The 256-bit key is read from the
 * key file named by the setting CRY_KEY_FILE; no key is built in.
 *
 * Both calls return 0 on success and a non-zero CRY_ERR_* status otherwise; the text of
 * the last failure of the calling thread is CRY_LastError().  Output buffers are
 * NUL-terminated, their length (without the NUL) is in *outLen, and they are released
 * with CRY_Free.
 */
#ifndef CRY_H
#define CRY_H

#ifdef __cplusplus
extern "C" {
#endif

#define CRY_OK 0
#define CRY_ERR_ARGUMENT 1 /* null or negative argument */
#define CRY_ERR_NO_KEY 2   /* no key file setting, or the key file is unreadable or malformed */
#define CRY_ERR_FORMAT 3   /* not an encrypted text of this service */
#define CRY_ERR_AUTH 4     /* wrong key, or the text was changed */
#define CRY_ERR_INTERNAL 5 /* the cipher library failed */

#define CRY_ENCRYPTED_PREFIX "{AES256:keyfile:a}"

/* Encrypts inLen bytes.  The two selectors name the algorithm and the key source; every
 * pair selects AES-256-GCM with the key file here. */
int CRY_Encrypt(const char *in, int inLen, char **out, int *outLen, const char *algorithm, const char *keySource);
/* Decrypts an encrypted text (prefix included). */
int CRY_Decrypt(const char *in, int inLen, char **out, int *outLen);
void CRY_Free(void *buffer);
/* A random number from 0 to INT_MAX drawn from the cipher library's generator, or -1 when
 * the generator fails. */
int CRY_RAND(void);
const char *CRY_LastError(void);

/*
 * Digests, authentication codes and signatures.
 *
 * Credentials (GMAC, HMAC, signatures) are NUL-terminated Base64 texts without line
 * breaks; the caller's buffer size goes in through *outLen and the text length (without
 * the NUL) comes out.  A create call returns 0 on success; a verify call returns 1 when the
 * credential is valid and 0 otherwise (also for any error: nothing verifies without a key).
 * Credentials are compared in constant time.
 *
 * GMAC: AES-256-GCM with the bytes as additional data and a random 12-byte IV; the
 *   credential is the IV followed by the 16-byte tag.  Key: the file named by
 *   CRY_GMAC_KEY_FILE, in CRY_KEY_FILE's form.
 * HMAC: HMAC-SHA-256; the key file named by CRY_MAC_KEY_FILE, in the same form.
 * Signatures: RSA PKCS#1 v1.5 with the named SHA-2 digest.
 * Digest names: "SHA224", "SHA256", "SHA384", "SHA512".
 */
typedef struct CRY_PrivateKey *CRY_KEY_HANDLE;

/* Fills len bytes with random bytes; the buffer, or null when the generator fails. */
void *CRY_RANDX(void *buffer, int len);
/* The digest of the bytes as lower-case hexadecimal followed by a line feed. */
int CRY_CreateMessageDigest(const void *data, int len, const char *algorithm, char *out, int *outLen);
int CRY_EncryptCreateAuthentication(const void *data, int len, char *out, int *outLen, const void *reserved);
int CRY_EncryptVerifyAuthentication(const void *data, int len, const char *credential, int credentialLen);
int CRY_CreateMessageAuthCode(const void *data, int len, char *out, int *outLen);
int CRY_VerifyMessageAuthCode(const void *data, int len, const char *credential, int credentialLen);
/* key: an RSA private key in PKCS#1 form as Base64 text (line breaks allowed, no marker
 * lines).  Null when the text is not such a key. */
CRY_KEY_HANDLE CRY_CreatePrivateKeyHandle(const char *keyText, int len);
void CRY_DeletePrivateKeyHandle(CRY_KEY_HANDLE key);
/* The matching PKCS#1 public key as Base64 in lines of 64 characters, each ended by a
 * newline; release with CRY_Free.  Null for a null handle. */
char *CRY_PublicKeyText(CRY_KEY_HANDLE key);
int CRY_CreateSignatureDigest(const void *data, int len, const char *algorithm, char *out, int *outLen,
                              CRY_KEY_HANDLE key);
int CRY_VerifySignatureDigest(const void *data, int len, const char *algorithm, const char *signature,
                              int signatureLen, CRY_KEY_HANDLE key);

#ifdef __cplusplus
}
#endif

#endif
