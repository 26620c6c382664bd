/* The dynamic configuration list: one entry per configuration row the engine holds, with the
 * row's committed values, the values of a change in progress and the configuration text the
 * entry was read from.  The table modules' hooks (remote_snmp_..._set) keep it in step with
 * every end of set, commit and undo; dynConfigFileUpdated tells the configuration's writer
 * that the committed configuration changed. */
#ifndef AGENT_SNMP_MIB_SNMP_DYNCONF_H
#define AGENT_SNMP_MIB_SNMP_DYNCONF_H

#include <stdint.h>

#include "snmp_community.h"
#include "snmp_notifytab.h"
#include "snmp_target.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table types. */
enum {
    DYN_USM_USER = 1,
    DYN_VACM_GROUP = 2,
    DYN_VACM_VIEW = 3,
    DYN_VACM_ACCESS = 4,
    DYN_NOTIFY = 5,
    DYN_TARGET_ADDR = 6,
    DYN_TARGET_PARAMS = 7,
    DYN_RESERVED = 8,
    DYN_NOTIFY_FILTER_PROFILE = 9,
    DYN_NOTIFY_FILTER = 10,
    DYN_COMMUNITY = 11
};

#define DYN_CONFIG_TEXT_MAX 512u

/* List records are the table's configuration record holding copies of its own: strings,
 * containers and (target addresses) the transport address and mask.  They never hold a row
 * status or a password. */
typedef struct dynConfigListEntry {
    int32_t type;
    void *committed;
    void *pending;
    char *text; /* 513 bytes, or null for an entry a Set made */
    int32_t changed;
    struct dynConfigListEntry *next;
    /* 1 from a commit to the row's next end of set: an undo then has a commit to take back. */
    int32_t just_committed;
} dynConfigListEntry;

extern dynConfigListEntry *dynConfigListHeadPtr;
extern dynConfigListEntry *dynConfigListTailPtr;
extern int32_t dynConfigFileUpdated;
/* The engine ID community entries must name (nothing in the library sets it). */
extern uint8_t local_engineID[32];
extern uint32_t local_engineID_len;
/* The switch of the debug print: not 0, its lines go to standard output. */
extern int32_t tracing;
void debug(const char *format, ...);

int dynInitialize(void);
/* record: the table's configuration record; a community record's context name "-" is
 * changed to none.  0, 5 (a refused value), -4, or a copy's code. */
int dynInitializeConfigList(int32_t type, void *record, const char *text);
int dynAddToConfigList(dynConfigListEntry *entry);
int dynUpdateConfig(int32_t type, int32_t operation, void *record);
int dynDeleteFromConfigList(int32_t type, const void *record, int32_t operation);
/* Commit: the entry whose pending record names the record's row takes it as committed.  End
 * of set: the first entry naming the row takes incoming's pending record.  0, -1 none. */
int dynModifyConfigList(int32_t type, dynConfigListEntry *incoming, const void *record, int32_t operation);
int dynVerifyAndBuildRec(dynConfigListEntry *entry, int32_t type, void *record);
int dynCmpConfigEntries(int32_t type, const void *list_record, const void *record);
int dynFreeConfigListEntry(dynConfigListEntry *entry);
int dynFreeStr(void *list_record, int32_t type);
int dynFreeConfigList(void);
int dynDisplayConfigList(void);
int dynCheckString(uint32_t length, const uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
