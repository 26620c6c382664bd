/*
 * Module registration: an extension module's entry (cnt1entd) hands its module record here;
 * the agent framework finds the record by the module's name and its entries by their names.
 */
#ifndef YGB_MODULE_H
#define YGB_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*YGB_ModuleFunction)(void);

typedef struct YGB_ModuleEntry {
    char name[40];
    YGB_ModuleFunction function;
} YGB_ModuleEntry;

typedef struct YGB_ModuleRecord {
    char name[256];
    const YGB_ModuleEntry *entries;
    int64_t count;
} YGB_ModuleRecord;

#define YGB_MODULE_OK 0
#define YGB_MODULE_BAD_RECORD 1 /* null, unnamed, or an entry table that does not fit its count */

/* Keeps the record (which stays the module's and must live while the module is loaded) under
 * its name; a second record of one name replaces the first.  flags: 0. */
int YGB1_RegisterModule(const YGB_ModuleRecord *record, int flags);
/* The record registered under name, or NULL. */
const YGB_ModuleRecord *YGB1_FindModule(const char *name);
/* The function of the record's entry of that name, or NULL. */
YGB_ModuleFunction YGB1_FindEntry(const YGB_ModuleRecord *record, const char *entry);
/* Forgets the record of that name. */
void YGB1_ForgetModule(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* YGB_MODULE_H */
