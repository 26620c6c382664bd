/*
 * Inside the crypto service: AES-256-GCM with an explicit key and IV, and the key file
 * reader.  For the service itself and its tests only.
 */
#ifndef CRY_INTERNAL_H
#define CRY_INTERNAL_H

#include "cry.h"

#include <openssl/evp.h>
#include <stddef.h>

#include <memory>
#include <string>

#define CRY_KEY_LEN 32
#define CRY_IV_LEN 12
#define CRY_TAG_LEN 16

/* Encrypts len bytes of plain into cipher (len bytes) and writes the tag; no additional
 * authenticated data.  CRY_OK or CRY_ERR_INTERNAL. */
int cryGcmSeal(const unsigned char *key, const unsigned char *iv, const unsigned char *plain, size_t len,
               unsigned char *cipher, unsigned char *tag);
/* Decrypts len bytes of cipher into plain (len bytes) and checks the tag.  CRY_OK,
 * CRY_ERR_AUTH (plain is then wiped) or CRY_ERR_INTERNAL. */
int cryGcmOpen(const unsigned char *key, const unsigned char *iv, const unsigned char *cipher, size_t len,
               const unsigned char *tag, unsigned char *plain);
/* Reads the key file: exactly 32 raw bytes, or 64 hexadecimal digits optionally followed by
 * a line end.  CRY_OK, or CRY_ERR_NO_KEY with error naming the file and the problem. */
int cryLoadKeyFile(const char *path, unsigned char *key, std::string &error);

/* An owned cipher context. */
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

/* Records the text as the calling thread's last failure and returns status. */
int cryFailWith(int status, const std::string &text);

#endif
