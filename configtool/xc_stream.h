/*
 * The configuration stream of the -g mode: the stored instance configuration (or the stream
 * the invoker step saved) turned into response-file lines with clear passwords, written
 * owner-only (0600, no link followed) as <config dir><pc>_<inst>.tmp.  The configuration
 * directory is XcUtil::configPath, the directory of the -c file.
 *
 * transformStr ends at a block without its "]", a group without its "=" or "}", or an empty
 * key, keeping the lines made so far.  Values are never traced.
 */
#ifndef XC_STREAM_H
#define XC_STREAM_H

#include "pxj_string.h"

/* 0, 103 without a stored configuration file, or the writer's 114. */
int getConfigString(const char *productCode, const char *version, const PXJ::String &instanceName,
                    const char *rspFile, const char *xmlFile);
/* 0, 103 without the invoker's stream file, or 114. */
int getConfigStringByXa(const char *productCode, const char *version, const PXJ::String &instanceName,
                        const char *rspFile, const char *xmlFile);
/* 0 when the stored configuration file exists and holds text, else 103. */
int checkConfigString(const char *productCode, const char *version, const PXJ::String &instanceName,
                      const char *rspFile, const char *xmlFile);
PXJ::String transformStr(const PXJ::String &stream);

/* The stored configuration's and the stream file's names in the tool's configuration
 * directory; false when the host name cannot be had. */
bool xcStoredConfigPath(const char *productCode, const PXJ::String &instanceName, PXJ::String &path);
PXJ::String xcStreamFilePath(const char *productCode, const PXJ::String &instanceName);

#endif
