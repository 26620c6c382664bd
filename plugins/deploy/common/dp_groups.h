/*
 * Group and distribution-list helpers: the hub's group tables (deploy and bundle groups in
 * PXJ.TGROUP / PXJ.TGROUPI, situation and collection groups, class "2010", in JQSRV.TGROUP /
 * JQSRV.TGROUPI), configuration properties of members (JQSRV.TCONFPROPS), distributions
 * (JQSRV.TOBJACCL) and managed-system lists (JQSRV.TNODELST).
 *
 * Each routine writes its request into the host's output buffer *sql through the literal
 * writer (dp_sqltext.h: values in "..." with '"' doubled, the text written for the XML body,
 * the INSERTs as CDATA), sends it through the host's issueSoapRequest and frees the answer;
 * resp is only the routine's own slot for it.  Results: 0 success, 4 not sent or not
 * answered, 7 a server exception (the answer lacks the element looked for), 8 an answer that
 * does not split (and a request the buffer cannot hold: not sent, "099E@S" left in it), 9 not
 * found.
 *
 * The hub's LIKE knows "*" as its only wildcard: a collection group is one whose id holds
 * "HGRP_" (LIKE '*HGRP_*'), a situation group one whose id does not (STRSCAN = 0).
 */
#ifndef DP_GROUPS_H
#define DP_GROUPS_H

#include "pxj_array.h"
#include "pxj_string.h"
#include "ycx61.h"

extern const PXJ::String groupTypeNames[];
extern const PXJ::String groupTypeCodes[];
extern const PXJ::String groupTableNames[];
extern const int validGroupCount;

/* Holds any of the table's texts with its NUL. */
#define DP_GROUP_TEXT_SIZE 16

/* char** id: the group's ID (new[]). */
int checkGroupExists(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupName,
                     const char *classCode, const char *typeName, char **id);
/* out: TABLENAME (new[]); for class "2010" an empty text (new[]). */
int checkMemberExists(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupId,
                      const char *classCode, const char *memberName, char **out);
/* out: the first value of a one-column split (new[]); 0, or 9 for a failed split. */
int processResponse(const char *response, char **out);
/* out holds DP_GROUP_TEXT_SIZE bytes; empty when nothing matches (case ignored). */
void getGroupTypeCode(const char *typeName, char *out);
void getGroupTypeName(const char *classCode, char *out);
void getMemberTableName(const char *classCode, char *out);
int insertGroupMemberDetails(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupId,
                             const char *memberName, const char *classCode, const char *memberTable);
/* One row per piece of 4000 characters (UTF-8 characters; one empty row for an empty text). */
int insertConfigDetails(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupId,
                        const char *id, const char *config);
/* The names (none: 9, no request) matched against the managed-system lists; the matches
 * appended to out, which is then sorted and each kept once. */
int validateDistributionList(subcmd_soap_request_params *params, char **sql, char *resp,
                             PXJ::Array<PXJ::String> &names, PXJ::Array<PXJ::String> &out);
int getDistributionList(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupName,
                        PXJ::Array<PXJ::String> &out);
int insertDistributionDetails(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupName,
                              const char *node);
int removeDistributionList(subcmd_soap_request_params *params, char **sql, char *resp, const char *groupName,
                           const char *node);
/* 0 with a hub login, else 2. */
int checkLogin();

#endif
