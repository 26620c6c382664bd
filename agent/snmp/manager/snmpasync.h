/* The SNMP manager's asynchronous receiver: what shutdown needs of it. */
#ifndef AGENT_SNMP_MANAGER_SNMPASYNC_H
#define AGENT_SNMP_MANAGER_SNMPASYNC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the receiver status to stopping; when the receiver thread was ever started, wakes
 * it, waits for it to end and drops every pending request.  Otherwise returns at once. */
void snmpAsyncCleanup(void);

#ifdef __cplusplus
}
#endif

#endif
