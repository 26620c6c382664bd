/*
 * The KEY-mode key pair of the identity manager.  The private key is an RSA key in PKCS#1
 * form as Base64 text: the text a caller put in GSV_DefaultPvtKey, else the file named by
 * the setting GSV_IM_KEY_FILE (its text wiped once the handle is made).  No key is built in.
 */
#ifndef GSV_IDKEYS_H
#define GSV_IDKEYS_H

#include "cry.h"

/* Makes the process's private-key handle (null without a key) and sets GSV_DefaultPubKey. */
void GSV_IM_CreateKeyHandle();
void GSV_IM_DeleteKeyHandle();
/* The handle with the key lock taken (shared: threads sign and verify side by side), and the
 * release of that lock; a thread takes it once at a time. */
CRY_KEY_HANDLE GSV_GetPrivateKeyHandle();
void GSV_ReleasePrivateKeyHandle();

#endif
