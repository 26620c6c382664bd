/* The engine's statistics arrays. */
#include "snmp_stats.h"

uint32_t snmpgroup[33];
uint32_t usmStats_a[7];
uint32_t mpdStats_a[4];
uint32_t applStats_a[6];
