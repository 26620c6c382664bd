/* The codec lock, made once on its first use. */
#include "snmpparsinglock.h"

#include <pthread.h>

SVC1_Lock snmpParsingLock;
static pthread_once_t parsingLockOnce = PTHREAD_ONCE_INIT;

static void initParsingLock(void) { SVC1_InitializeLock(&snmpParsingLock); }

SVC1_Lock *snmpParsingLockGet(void) {
    pthread_once(&parsingLockOnce, initParsingLock);
    return &snmpParsingLock;
}
