/*
 * Configuration data streams and secret values of the deployment commands.
 *
 * A property text is "SECTION.ENTRY=value" or "INSTANCE=name": split at '=' (empty pieces
 * skipped) into key and value (later pieces ignored), the key at '.' into section and entry
 * (later pieces ignored).  An entry is secret when its name, lower-cased, holds "password" or
 * "passphrase" or is "snmp_community" or "key": its value is kept encrypted by the crypto
 * service (platform/ygb, the key file CRY_KEY_FILE names).  Streams are the configuration
 * stream form of the deployment library (pxj_config.h), as UTF-8.
 *
 * Option lists are three parallel arrays (sections, keys, values).  A parse that fails (6)
 * leaves what it appended, so the arrays may then differ in length.
 *
 * No plain or encrypted value is traced.
 */
#ifndef DP_CONFIG_H
#define DP_CONFIG_H

#include "pxj_array.h"
#include "pxj_config.h"
#include "pxj_string.h"

/* Whether the entry's value is kept encrypted. */
bool isSecretEntry(const std::string &name);

/* 0; 6 with errorKind 1 (INSTANCE without value), 3 (no key; a section entry without value),
 * 4 (a key without ".entry"); 8 with errorKind 2 when the encryption fails.  On 0 the model
 * holds a new instance (named by INSTANCE, else "") with the section entries. */
int setupAgentConfig(PXJ::AgentConfig *model, char **properties, int count, int *errorKind);
/* Adds the options to the stream's instance "" (made when missing) and rewrites the stream. */
int setupEnvCDS(PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys, PXJ::Array<PXJ::String> &values,
                PXJ::String &stream);
/* The display list of the stream's first instance replaces out: "INSTANCE=name" first when
 * withInstance is 1 and the name has two characters or more, then "SECTION.ENTRY=value" per
 * entry ("ENTRY=value" in a section whose name holds PXJDFLTCFG).  0; 8 for a stream that
 * holds no instance (out unchanged). */
int convertCDStoString(const PXJ::String &stream, PXJ::Array<PXJ::String> &out, int withInstance);
/* The remote-execution options COLLECTALL, EXECPREREQCHECK, IGNOREPREREQCHECK (exact case)
 * into section PXJYQA.  0 or 6. */
int parseCmdOptions(char **arguments, int count, PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys,
                    PXJ::Array<PXJ::String> &values);
/* Environment options into section PXJENV, or PXJ when serverSection.  0 or 6. */
int parseEnvOptions(char **arguments, int count, PXJ::Array<PXJ::String> &sections, PXJ::Array<PXJ::String> &keys,
                    PXJ::Array<PXJ::String> &values, bool serverSection);
/* 0 when every property is acceptable for the product, 1 at the first that is not. */
int validateProperties(const char *product, char **allowedKeys, int allowedCount, char **properties,
                       int propertyCount);
/* 0, or 8 with "099E@S" in *message (a buffer of at least 7 bytes, when given). */
int encryptString(PXJ::String &plain, PXJ::String &out, char **message);
int decryptString(PXJ::String &encrypted, PXJ::String &out, char **message);

#endif
