/* The manager's target file: one target a line, read into a list of SnmpConfigEntry. */
#ifndef AGENT_SNMP_MANAGER_SNMPCONFIG_H
#define AGENT_SNMP_MANAGER_SNMPCONFIG_H

#include <stdio.h>

#include "s_adutil.h"
#include "snmpmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

int plfmSnmpSetupConfiguration(const char *configFileName, SnmpConfigEntry **configList);
int plfmSnmpOpenConfig(const char *path, FILE **file);
void plfmSnmpCloseConfig(FILE *configPtr);
/* Numeric IPv4 or IPv6 text (no names): 0, -69, or -74. */
int plfmSnmpStrToAddr(snmp_IPaddress *IPAddr, const char *addrStr);
/* The validators may replace tokens ("-", names) by what the entry stores; each token is a
 * heap text the validator may reallocate. */
int plfmSnmpValidateBaseParms(int row, char **parms);
int plfmSnmpValidateV1V2Parms(int row, char **community);
int plfmSnmpValidateV3Parms(int row, char **parms);

#ifdef __cplusplus
}
#endif

#endif
