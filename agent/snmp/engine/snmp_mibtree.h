/* The MIB name tree: a static description of the standard MIB objects (name, SMI type,
 * textual convention, access) with look-ups by OID and by name.  Until snmp_init_mibtree has
 * run every look-up finds nothing (SNMP_RC_NOT_FOUND). */
#ifndef AGENT_SNMP_ENGINE_SNMP_MIBTREE_H
#define AGENT_SNMP_ENGINE_SNMP_MIBTREE_H

#include <stdint.h>

#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_mib_node {
    struct snmp_mib_node *parent;
    struct snmp_mib_node *child;
    struct snmp_mib_node *prev;
    struct snmp_mib_node *next;
    uint32_t subid;
    uint8_t smi_type;
    uint8_t tc_type;
    uint8_t access;
    const char *name;
} snmp_mib_node;

/* One row of the static table: dotted OID (empty for the root), name, codes. */
typedef struct snmp_mib_row {
    const char *oid;
    const char *name;
    uint8_t smi_type;
    uint8_t tc_type;
    uint8_t access;
} snmp_mib_row;

#define SNMP_MIB_ROW_COUNT 479
extern const snmp_mib_row snmp_mib_rows[SNMP_MIB_ROW_COUNT];
/* The static nodes, linked into one tree by the first snmp_init_mibtree. */
extern snmp_mib_node mib_tree_nodes[SNMP_MIB_ROW_COUNT];
/* The root of the tree once snmp_init_mibtree has run, else null. */
extern snmp_mib_node *mib_tree;

typedef struct snmp_value_info {
    uint8_t tc_type;
    uint8_t smi_type;
    uint8_t value_rep;
    uint8_t access;
} snmp_value_info;

int snmp_init_mibtree(void);
/* Adds an object: 0; -1 bad arguments; SNMP_RC_DUPLICATE_SAME when it exists under that name;
 * SNMP_RC_DUPLICATE when it exists under another (which it then takes); -9 when no known
 * node lies on its path; -4 out of memory. */
int snmp_add_mibtree_entry(const char *oid, const char *name, uint8_t smi_type, uint8_t tc_type, uint8_t access);
/* SMI type, textual convention, representation and access of the object an OID names (an
 * instance finds its object): 0; -9 not an OID; -1 null record or no value type; -2. */
int snmp_get_value_info_for_oid(const snmp_container *oid, snmp_value_info *info);
/* The same look-up, filling only the textual convention. */
int snmp_get_tc_for_oid(const snmp_container *oid, snmp_value_info *info);
/* By name: exact 1 compares case-sensitively, else case-insensitively. */
int snmp_get_value_info_by_name(const char *name, snmp_value_info *info, int exact);
/* The node's OID as new dotted text (free it), or null. */
char *snmp_name_to_oid_string(const char *name, int exact);
/* The node's OID as a new container, or null. */
snmp_container *snmp_name_to_oid_container(const char *name, int exact);
/* New text: the name of the longest known prefix and the remaining arcs as ".N"; the dotted
 * OID when no prefix is known; null for a container that is not an OID. */
char *snmp_oid_to_name(const snmp_container *oid);

#ifdef __cplusplus
}
#endif

#endif
