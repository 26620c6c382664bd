/* The trap configuration file: the traps the agent knows (enterprise OID, generic and
 * specific number) with their name, source, severity, status, category and description,
 * names of enterprise OIDs, and the texts of the numbered severities, statuses and
 * categories.  One loaded configuration per process, published as TCB. */
#ifndef AGENT_SNMP_MANAGER_SNMPTRAPCNFG_H
#define AGENT_SNMP_MANAGER_SNMPTRAPCNFG_H

#include <stdint.h>

#include "ywn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRAP_DESCRIPTION_MAX 255
#define TRAP_LINE_MAX 1023

typedef struct TrapEnterprise {
    char *oid;  /* dotted, no braces; one allocation holds both texts */
    char *name;
} TrapEnterprise;

typedef struct TrapSpec {
    char *oid;                  /* dotted; one allocation holds the OID and the trap name */
    char *name;
    char *description;          /* owned; null when the file ended before its block */
    int32_t generic;
    int32_t specific;
    const char *sourceText;     /* shared: a table's text or "Not Defined" */
    const char *severityText;   /* shared; null when the statement has no severity */
    char *categoryText;         /* a table's text, or the trap's own copy (categoryOwned) */
    int categoryOwned;
    const char *statusText;     /* shared; null when the statement has no status */
    const char *enterpriseName; /* shared: the enterprise entry's name or "Not Defined" */
} TrapSpec;

typedef struct TrapConfigurationBlock {
    int categoryCount;
    int severityCount;
    int enterpriseCount;
    int sourceCount;
    int statusCount;
    int trapCount;
    int lastHit;
    char **categoryTexts; /* the built-in tables where the file has no statement of the kind */
    char **severityTexts;
    char **sourceCodes;
    char **sourceTexts;
    char **statusTexts;
    TrapEnterprise *enterprises;
    TrapSpec *traps;
} TrapConfigurationBlock;

/* The published configuration, null while none is loaded.  Read it under the lock. */
extern TrapConfigurationBlock *TCB;
extern const char TrapFieldNotDefined[];

/* The lock that guards TCB (recursive, made once): a caller that copies a definition's texts
 * holds it from the look-up until the copy is done. */
SVC1_Lock *trapConfigurationLock(void);

/* ZRB_SNMPEVENT_TRAPCNFG_FILE when set and not empty, else AGENT_BIN_DIR/trapcnfg; a new text
 * the caller frees, or null (traced). */
char *getTrapConfigurationFilename(void);

/* Parses the file into a new configuration and publishes it in place of the loaded one.  When
 * the file cannot be opened or holds no enterprise or no trap statement, the loaded
 * configuration stays in force.  0 when a configuration was published, -1 otherwise. */
int loadTrapConfigurationFile(const char *path);

/* Unpublishes and frees the loaded configuration, if any. */
void releaseTrapConfigurationArrays(void);

/* The first definition of the triple in file order (the latest hit tried first), or null.
 * The definition lives as long as the configuration: hold the lock while reading it. */
const TrapSpec *locateTrapSpec(const char *enterpriseOid, int32_t generic, int32_t specific);

/* A description line's first carriage return (mode "R"), first line feed ("F") or both ("B"):
 * each becomes a blank, or ends the line when it is one of its last two characters. */
void removeCRandLF(char *line, const char *mode);

#ifdef __cplusplus
}
#endif

#endif
