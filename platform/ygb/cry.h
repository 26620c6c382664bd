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

#ifdef __cplusplus
}
#endif

#endif
