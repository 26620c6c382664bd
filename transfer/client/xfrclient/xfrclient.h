/*
 * libxfrclient: the relayed client of version 4 of xfr_transfer.  Fetch and push bind by the
 * thru-node and send it with every round; trace requests go to the hub with the target and
 * its thru-node inside.  Exported under the symbol version "version_1.0".
 */
#ifndef XFRCLIENT_H
#define XFRCLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t FetchFileV4(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                     const char *user, const char *runas_user, const char *runas_password, char *resolved_remote,
                     char *resolved_local);
uint32_t PushFileV4(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                    const char *user, const char *runas_user, const char *runas_password, char *resolved_local,
                    char *resolved_remote);
uint32_t AssignDiagRequest(const char *user, uint32_t options, const char *varName, const char *newValue,
                           const char *descText, const char *msn, const char *thru, void *reserved);
uint32_t ShowDiagRequest(const char *user, uint32_t options, const char *varName, char *currValue, const char *msn,
                         const char *thru);

#ifdef __cplusplus
}
#endif

#endif /* XFRCLIENT_H */
