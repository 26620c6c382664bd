/* The view-based access control tables the engine reads: contexts, groups, access rows and
 * view families, over plain lists.  Empty, they give the agent's answers: no group, no
 * access row, nothing in view. */
#ifndef AGENT_SNMP_MIB_SNMP_VACM_H
#define AGENT_SNMP_MIB_SNMP_VACM_H

#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A vacmViewTreeFamilyTable row. */
typedef struct snmp_vacm_viewEntry {
    snmp_adminString viewName;
    snmp_container *subtree;
    snmp_container *mask; /* octets, or null */
    int32_t familyType;   /* 1 included, 2 excluded */
    int32_t storageType;
    uint8_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags;
} snmp_vacm_viewEntry;

/* Names are borrowed: the add functions copy them. */
typedef struct snmp_vacm_group_config {
    int32_t securityModel;
    snmp_adminString securityName;
    snmp_adminString groupName;
    int32_t storageType;
    int32_t rowStatus;
} snmp_vacm_group_config;

typedef struct snmp_vacm_access_config {
    snmp_adminString groupName;
    snmp_adminString contextPrefix;
    int32_t securityModel;
    int32_t securityLevel;
    int32_t contextMatch;
    snmp_adminString readViewName;
    snmp_adminString writeViewName;
    snmp_adminString notifyViewName;
    int32_t storageType;
    int32_t rowStatus;
} snmp_vacm_access_config;

typedef struct snmp_vacm_view_config {
    snmp_adminString viewName;
    const snmp_container *subtree;
    const snmp_container *mask;
    int32_t familyType;
    int32_t storageType;
    int32_t rowStatus;
} snmp_vacm_view_config;

/* Adds a context of that name: 0, -3 for a duplicate, -4, -69, -70 (above 32 bytes). */
int snmp_vacm_add_context_entry(const snmp_adminString *name);
void snmp_vacm_destroy_context_table(void);

/* 0; -3 duplicate index; -4; -69 missing bytes; -70 a bad length. */
int snmp_vacm_add_group_entry(const snmp_vacm_group_config *config);
int snmp_vacm_add_access_entry(const snmp_vacm_access_config *config);
int snmp_vacm_add_view_entry(const snmp_vacm_view_config *config);
/* One active family from texts: 0, -1 for an invalid subtree, or the add code. */
int snmp_vacm_add_viewFamilyMember(const char *view, const char *subtree, const snmp_container *mask, int32_t type,
                                   int32_t storage);
int snmp_vacm_destroy_group_table(void);
int snmp_vacm_destroy_access_table(void);
int snmp_vacm_destroy_view_table(void);

/* 0 when the OID lies in the family's subtree under its mask, -1 when not, -69. */
int snmp_vacm_view_match(const snmp_container *oid, const snmp_vacm_viewEntry *view);

struct snmp_binder;
/* Adds the default context and registers the vacmMIBObjects handler: 0 or the context's add code. */
int snmp_vacm_init(void);
int snmp_vacm_request(struct snmp_binder *binder);
/* The initial view sets: 1 minimum security, 2 semi-security, 3 none; -1 for another number. */
int snmp_vacm_create_initial_mibViews(int configuration);
snmp_vacm_viewEntry *snmp_vacm_find_viewEntry(uint32_t name_len, const uint8_t *name, const snmp_container *subtree);
/* One aging pass over the group, access and view tables. */
void snmp_vacm_cleanup(void);
void snmp_vacm_cleanup_groupTable(uint32_t mode);
void snmp_vacm_cleanup_accessTable(uint32_t mode);
void snmp_vacm_cleanup_viewTable(uint32_t mode);
/* The dynamic configuration's hooks for committed changes. */
int remote_snmp_vacm_group_set(int32_t operation, const snmp_vacm_group_config *config);
int remote_snmp_vacm_access_set(int32_t operation, const snmp_vacm_access_config *config);
int remote_snmp_vacm_view_set(int32_t operation, const snmp_vacm_view_config *config);
int32_t snmp_vacm_get_spinlock(void);
void snmp_vacm_set_spinlock(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
