/*
 * A setting of the SNMP manager (polling groups and trap listener): the configuration map's
 * value when the map holds the name (decrypted as configuration properties are), else the
 * process environment's.  A malloc'd copy the caller frees; null when neither has it.
 */
#ifndef AGENT_SNMP_MANAGER_SNMPSETTING_H
#define AGENT_SNMP_MANAGER_SNMPSETTING_H

char *snmpManagerSetting(const char *name);

#endif
