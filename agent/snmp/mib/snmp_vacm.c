/* The vacmContextTable: a plain list of context names. */
#include "snmp_vacm.h"

#include <stdlib.h>
#include <string.h>

typedef struct context_node {
    struct context_node *next;
    snmp_vacm_contextEntry entry;
} context_node;

static context_node *contextTable_p;

snmp_vacm_contextEntry *snmp_vacm_find_contextEntry(uint32_t name_len, const uint8_t *name) {
    if (name_len && !name) return NULL;
    for (context_node *n = contextTable_p; n; n = n->next)
        if (n->entry.contextName.length == name_len && (name_len == 0 || memcmp(n->entry.contextName.bytes, name, name_len) == 0))
            return &n->entry;
    return NULL;
}

int snmp_vacm_add_context_entry(const snmp_adminString *name) {
    if (!name || (name->length && !name->bytes)) return SNMP_RC_NULL_PTR;
    if (name->length > 32) return SNMP_RC_INCORRECT_LENGTH;
    if (snmp_vacm_find_contextEntry(name->length, name->bytes)) return SNMP_RC_DUPLICATE;
    context_node *n = (context_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    if (snmp_fill_adminString_u(&n->entry.contextName, name->bytes, name->length)) {
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = contextTable_p;
    contextTable_p = n;
    return 0;
}

void snmp_vacm_destroy_context_table(void) {
    while (contextTable_p) {
        context_node *n = contextTable_p;
        contextTable_p = n->next;
        free(n->entry.contextName.bytes);
        free(n);
    }
}
