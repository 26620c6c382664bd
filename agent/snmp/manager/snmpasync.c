/* The SNMP manager's receiver status.  The receiver thread and its request queue come
 * with SNMP polling; until one is started, cleanup only records the stopping status. */
#include "snmpasync.h"

#include <pthread.h>

enum { SNMP_RECEIVER_IDLE = 0, SNMP_RECEIVER_RUNNING = 1, SNMP_RECEIVER_STOPPING = 2 };

static pthread_mutex_t receiverLock = PTHREAD_MUTEX_INITIALIZER;
static int receiverStatus = SNMP_RECEIVER_IDLE;
static int receiverStarted = 0;

void snmpAsyncCleanup(void) {
    pthread_mutex_lock(&receiverLock);
    receiverStatus = SNMP_RECEIVER_STOPPING;
    int started = receiverStarted;
    pthread_mutex_unlock(&receiverLock);
    if (!started) return;
}
