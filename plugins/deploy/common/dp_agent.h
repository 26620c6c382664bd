/*
 * The target agent record of a deployment command and the hub node queries that fill it
 * (JQSRV.INODESTS, JQSRV.TSYSINFO), built into the host's output buffer through the literal
 * writer (dp_sqltext.h), and the readers of their answers.
 *
 * Fields are bounded by their capacity (NUL included).  A host name of more than 32
 * characters counts as none; any other value out of an answer that does not fit its field is
 * not stored and ends the step with "099E@S" and 8, as does a msnList that would pass 6,400
 * characters, and a request the buffer cannot hold (dp_spec.h).
 *
 * Query types (m_currentQueryType) set here: 1 GET_MANAGED_SYSTEM_INFO, 2
 * GET_MANAGED_OS_INFO, 4 GET_NODE_HOSTNAME, 6 GET_AGENT_MANAGED_SYSTEM_INFO, 7
 * GET_SYSTEMS_MANAGED_BY_AGENT, 16 GET_HUB_HUBREX_PLATFORM, 18
 * GET_AGENT_MANAGED_SYSTEM_THRUNODE_INFO.
 *
 * The OS-agent product list the queries use is the setting DPLY_OS_AGENT_PRODUCTS
 * (dp_settings.h).
 */
#ifndef DP_AGENT_H
#define DP_AGENT_H

#include "dp_sqltext.h"

struct DeployAgentInfo {
    char msn[65];
    char node[65];
    char hostname[33];
    char version[13];
    char msnList[6401];
    char product[33];
    char online;
};

/* The record of the command (allocated by the command at its first call) and its step. */
extern DeployAgentInfo *m_currentAgentInfo;
extern int m_currentQueryType;

enum DeployQueryType {
    GET_MANAGED_SYSTEM_INFO = 1,
    GET_MANAGED_OS_INFO = 2,
    GET_NODE_HOSTNAME = 4,
    GET_AGENT_MANAGED_SYSTEM_INFO = 6,
    GET_SYSTEMS_MANAGED_BY_AGENT = 7,
    GET_HUB_HUBREX_PLATFORM = 16,
    GET_AGENT_MANAGED_SYSTEM_THRUNODE_INFO = 18,
};

/* Every text field empty, online 'N'. */
void initAgentInfoStruct(DeployAgentInfo *info);

/* " AND (PRODUCT = 'c1' OR PRODUCT = 'c2' ...)" of the ','-separated list (empty pieces
 * skipped; nothing for an empty list), appended to the statement. */
void appendProductTypes(deploy::SqlStatement &statement, const char *list);
/* The same appended to the request text in *sql; 8 ("099E@S") when it does not fit, else 0. */
int appendProductTypesQuery(const char *list, char **sql);

int setupGetManagedSystemInfoQuery(char **sql, char *send, char *processed);
int setupGetNodeHostnameQuery(char **sql, char *send, char *processed);
int setupGetAgentManagedSystemInfoQuery(char **sql, char *send);
int setupGetAgentManagedSystemThrunodeInfoQuery(char **sql, char *send);
int setupGetSystemsManagedByAgent(char **sql, char *send, const char *node);
int setupGetHubHubrexPlatformQuery(char **sql, char *send);
/* The deployment request of the record's msn, node and product for a command: the command
 * text is a constant of the caller's, given bare or in single quotes. */
int createDeployTableQuery(char **sql, const char *command);

int processGetManagedSystemInfoQuery(const char *response, char **sql, char *send, char *processed);
int processGetNodeHostnameQuery(const char *response, char **sql, char *send, char *processed, const char *messageId);
int processGetAgentManagedSystemInfoQuery(const char *response, char **sql, char *send, char *processed);
int processGetManagedOSInfoQuery(const char *response, char **sql, char *send, char *processed,
                                 const char *messageId);
int processGetSystemsManagedByAgent(const char *response, char **sql, char *send, char *processed);
int processGetHubHubrexPlatformQuery(const char *response, char **sql, char *send, char *processed);

/* With "<NM>" before "</NM>" in the text: *out (when out is given) receives the text between
 * them (new[]) and the record's hostname is set to it (none when over 32 characters).  0. */
int getHostnameFromHostaddrResponse(const char *hostaddr, char **out);
/* *online 1 when the first row's value of column (from 0) of a columns-wide answer begins
 * with 'Y'; 0 or 8 (no row, a failed split). */
int isManagedSystemOnline(const char *response, int *online, int columns, int column);
/* 1 when the answer splits into at least one row of columns. */
int doesEntityExist(const char *response, int columns);
/* Frees the first count texts (free()), nulling each slot, then the array (free()); a null
 * array is ignored.  0. */
int deleteValuesArray(char **values, int count);

#endif
