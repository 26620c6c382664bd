/* The SNMP manager library's initialisation, sessions, binding lists and values. */
#include "snmpmgr.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "snmp_comm.h"
#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmpasync.h"
#include "snmpconfig.h"
#include "snmpengineid.h"
#include "snmplog.h"
#include "ywn.h"

/* ---- initialisation ---- */

/* The engine's manager side is set up once per process: the first run that succeeds keeps
 * its start time and engine ID, later runs reuse them. */
static pthread_mutex_t engineSetupLock = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by engineSetupLock and set after the last step succeeds. A failed run leaves it 0, so
   the next snmpInitialize starts again from the first step. */
static int engineSetupDone;

/* Runs the steps in order, each one skipped once rc is nonzero, so the first failure decides the
   result. The lock is held throughout: a second thread waits and then finds the work done or tries
   it itself. The first two steps report -99 for any failure; the last two pass their code through
   snmpReturnCodeCheck. */
static int setupEngine(void) {
    pthread_mutex_lock(&engineSetupLock);
    int rc = 0;
    if (!engineSetupDone) {
        int r = snmp_init_fwrkmib();
        if (r != 0) {
            snmpLogError("Error initializing SNMP framework MIB. RC is %d\n", r);
            rc = -99;
        }
        if (rc == 0 && (r = init_snmp_communication(3)) != 0) {
            snmpLogError("Error initializing SNMP communication. RC is %d\n", r);
            rc = -99;
        }
        snmp_engine_data data;
        memset(&data, 0, sizeof data);
        if (rc == 0) {
            data.roles = 3;
            data.discovery = 1;
            data.mms = 8192;
            data.boots = 1;
            if ((r = get_my_engineID(data.engine_ID, &data.engine_ID_len)) != 0) {
                snmpLogError("Error obtaining local engineID: RC = %d", r);
                rc = snmpReturnCodeCheck(r);
            }
        }
        if (rc == 0 && (r = snmp_local_set_engine_data(&data)) != 0) {
            snmpLogError("Error setting local engine data: RC = %d", r);
            rc = snmpReturnCodeCheck(r);
        }
        if (rc == 0) engineSetupDone = 1;
    }
    pthread_mutex_unlock(&engineSetupLock);
    return rc;
}

/* Sets up logging from the environment before it looks at the arguments, so complaints about them
   already follow the chosen level and file. A null configFileName is allowed and skips the
   configuration; the engine is set up either way. */
int snmpInitialize(int functionsRequested, const char *configFileName, SnmpConfigEntry **configList) {
    const char *level = getenv("SNMP_MGR_LOG_LEVEL");
    if (level) {
        char *end = NULL;
        long v = strtol(level, &end, 10);
        /* An empty text, trailing characters and values outside 0 to 7 are refused: "", "5x" and
           "9" all end up as level 0. */
        if (end == level || *end || v < 0 || v > 7) {
            snmpLogTrace("Invalid value for SNMP_MGR_LOG_LEVEL env var, using default: SNMP_LOG_NONE");
            v = 0;
        }
        /* Stores without testing for the unset value, unlike plfmSetLogLevel, so the environment
           replaces a level set earlier. Calls to plfmSetLogLevel after this are ignored, as the
           level no longer counts as unset. */
        __atomic_store_n(&globalTraceLevel, (int)v, __ATOMIC_RELAXED);
        snmpLogTrace("SNMP_MGR_LOG_LEVEL set to %d", (int)v);
    }
    const char *file = getenv("SNMP_MGR_LOG_FILE");
    if (file) {
        snmpSetTraceLocation(file);
        /* snmpSetTraceLocation returns nothing, so reading the name back is how a failed copy is
           noticed. */
        char *now = snmpGetTraceLocation();
        if (!now) {
            snmpLogError("Could not allocate storage for the log file name");
            return -4;
        }
        snmpLogTrace("SNMP_MGR_LOG_FILE set to '%s'", now);
        free(now);
    }
    if (functionsRequested != 0) {
        snmpLogError("functionsRequested is not zero");
        return -41;
    }
    if (!configFileName) {
        snmpLogTrace("configFileName is NULL, so no config file processing will be performed");
    } else if (!configList) {
        snmpLogError("configList is required when configFileName is not NULL");
        return -69;
    } else {
        int rc = plfmSnmpSetupConfiguration(configFileName, configList);
        if (rc != 0) return rc;
    }
    return setupEngine();
}

/* Frees the configuration list and turns file logging off, the latter even when headEntry is null
   and -69 is returned. The engine setup is not undone, so a later snmpInitialize reuses it. */
int snmpTerminate(SnmpConfigEntry *headEntry) {
    int rc = 0;
    if (!headEntry) {
        snmpLogError("headEntry is NULL");
        rc = -69;
    }
    while (headEntry) {
        /* The link is read before the entry that holds it is freed. */
        SnmpConfigEntry *next = headEntry->next;
        free(headEntry);
        headEntry = next;
    }
    snmpSetTraceLocation(NULL);
    return rc;
}

/* ---- sessions ---- */

static SVC1_Once globalInitOnce = SVC1_ONCE_INIT;

/* Starts the receiver once per process and waits up to 20 s for it to leave state 0. */
static void startReceiver(void) {
    TRC1_FUNCTION();
    SVC1_InitializeOnce(&globalInitOnce, runOnceInit, __FILE__);
    /* 2000 turns of 10 ms make the 20 s. Running out of time is just traced: the caller goes on
       and builds its session. */
    for (int i = 0; i < 2000 && __atomic_load_n(&snmpAsyncReceiverStatus, __ATOMIC_ACQUIRE) == SNMP_RECEIVER_NOT_STARTED;
         i++)
        SVC1_MilliSleep(10);
    if (__atomic_load_n(&snmpAsyncReceiverStatus, __ATOMIC_ACQUIRE) == SNMP_RECEIVER_NOT_STARTED)
        TRC1(TRC1_ERROR, "SNMP receiver thread is taking too long to initialize");
}

/* Creates the mutex, the condition and the session in turn; each failure branch releases what was
   made before it. *snmpSession is written on success alone. The handle is the address of a heap
   cell that points to the session, and both are freed by snmpTerminateSession. */
int snmpBuildSession(const SnmpConfigEntry *configEntry, SnmpSessionHandle *snmpSession) {
    int missing = 0;
    if (!configEntry) {
        snmpLogError("configEntry is NULL");
        missing = 1;
    } else if (!snmpSession) {
        snmpLogError("snmpSession is NULL");
        missing = 1;
    }
    /* Runs even when an argument is missing, so such a call also starts the receiver and may wait
       for it before it returns -69. */
    startReceiver();
    if (missing) return -69;
    pthread_mutex_t *mutex = malloc(sizeof *mutex);
    if (!mutex) {
        snmpLogError("snmpDataResponseMutex malloc failure");
        return -4;
    }
    if (pthread_mutex_init(mutex, NULL) != 0) {
        free(mutex);
        snmpLogError("snmpDataResponseMutex was not initialized");
        return -1;
    }
    pthread_cond_t *cond = malloc(sizeof *cond);
    if (!cond) {
        pthread_mutex_destroy(mutex);
        free(mutex);
        snmpLogError("snmpDataResponseCond malloc failure");
        return -4;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    /* Timed waits on this condition measure against the monotonic clock, so a change of the system
       time can't stretch or shorten them. A deadline passed to such a wait must be taken from
       CLOCK_MONOTONIC too. */
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int crc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    if (crc != 0) {
        free(cond);
        pthread_mutex_destroy(mutex);
        free(mutex);
        snmpLogError("snmpDataResponseCond was not initialized");
        return -1;
    }
    SnmpSession *s = calloc(1, sizeof *s);
    /* Each allocation is tried only if the one before it succeeded, so the single test of engineId
       covers all three. cell then tells which message fits, and freeing the null pointers has no
       effect. */
    SnmpSession **cell = s ? calloc(1, sizeof *cell) : NULL;
    uint8_t *engineId = cell ? calloc(1, SNMP_ENGINE_ID_BUFFER) : NULL;
    if (!engineId) {
        snmpLogError(cell ? "Could not allocate storage for the engine id" : "Could not allocate storage for the session");
        free(cell);
        free(s);
        pthread_cond_destroy(cond);
        free(cond);
        pthread_mutex_destroy(mutex);
        free(mutex);
        return -4;
    }
    /* A copy of the structure, so the session doesn't refer to the caller's entry itself, which
       snmpTerminate may free. */
    s->target = *configEntry;
    s->engineId = engineId;
    /* The descriptor is taken from a global and shared by the sessions built with it.
       snmpTerminateSession therefore leaves it open and closes syncSocket alone, where -1 means
       that none was opened. */
    s->socket = snmp_session_fd;
    s->socketFamily = snmp_session_family;
    s->syncSocket = -1;
    s->responseCond = cond;
    s->responseMutex = mutex;
    *cell = s;
    *snmpSession = cell;
    int level = __atomic_load_n(&globalTraceLevel, __ATOMIC_RELAXED);
    if (level == 4 || level == 7) {
        /* Cleared so that the session's dump isn't framed with the banner of an earlier packet.
           This dump is made at exactly levels 4 and 7; 5, 6 and the unset 42 don't trigger it. */
        __atomic_store_n(&packetTracker, SNMP_PACKET_NONE, __ATOMIC_RELAXED);
        dumpSession(cell);
    }
    return 0;
}

/* Ends the handle's life: session, cell, mutex and condition are all freed, so no thread may use
   the handle or wait on it afterwards. */
int snmpTerminateSession(SnmpSessionHandle snmpSession) {
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    SnmpSession *s = *snmpSession;
    /* The receiver wakes a session's waiter under the queue mutex: once it is had here, the
     * receiver is done with this session's mutex and condition. */
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    /* Passing through the mutex is enough, since the aim is to let a wake-up in progress finish.
       It must come before the mutex and condition are destroyed. */
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (s->syncSocket >= 0) close(s->syncSocket);
    free(s->engineId);
    pthread_mutex_destroy(s->responseMutex);
    pthread_cond_destroy(s->responseCond);
    free(s->responseMutex);
    free(s->responseCond);
    free(s);
    free(snmpSession);
    return 0;
}

/* Lends the shared descriptor; the caller must not close it, as other sessions may hold the same
   one. A null handle gives -69, which can't be mistaken for a descriptor. */
int snmpGetSockFd(SnmpSessionHandle snmpSession) {
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    return (*snmpSession)->socket;
}

/* ---- binding lists ---- */

static void freeEntries(VarBinds *l) {
    /* Releases the bindings' containers up to count and then the array, but not the list
       structure. A binding's value may be null, as appendBinding leaves it for type 0 or after a
       failed conversion. */
    for (int32_t i = 0; i < l->count; i++) {
        snmp_free_container(l->entries[i].name);
        snmp_free_container(l->entries[i].value);
    }
    free(l->entries);
}

/* Takes the names and values along with the list, so pointers obtained from its bindings, such as
   the OID data from snmpGetValue, end with it. */
int snmpFreeVarBinds(VarBinds *varbinds) {
    if (!varbinds) {
        snmpLogTrace("varbinds is NULL");
        return -69;
    }
    freeEntries(varbinds);
    free(varbinds);
    return 0;
}

/* numVarbinds sizes the array and is not the number of bindings: the new list holds one binding if
   an oid is given and numVarbinds is above 0, otherwise none. *varbinds is set on success alone. */
int snmpCreateVarBinds(VarBinds **varbinds, int numVarbinds, const char *oid, const SnmpValue *value) {
    if (!varbinds) {
        snmpLogError("varbinds is NULL");
        return -69;
    }
    if (numVarbinds < 0) {
        snmpLogError("numVarbinds is not valid");
        return -41;
    }
    if (value && !oid) {
        snmpLogError("Value cannot be non-NULL when OID is NULL");
        return -41;
    }
    VarBinds *l = calloc(1, sizeof *l);
    if (!l) {
        snmpLogError("Unable to get memory");
        return -4;
    }
    if (numVarbinds > 0) {
        /* Rounds up to a multiple of five that is above the request: 4 gives 5, 5 gives 10 and 7
           gives 10. */
        int32_t cap = (numVarbinds / 5 + 1) * 5;
        l->entries = calloc((size_t)cap, sizeof(VarBind));
        if (!l->entries) {
            free(l);
            snmpLogError("Unable to get memory");
            return -4;
        }
        l->capacity = cap;
    }
    if (oid && numVarbinds > 0) {
        int rc = snmpAddVarBind(&l, oid, value);
        if (rc != 0) {
            /* Frees the whole list, including a binding whose name was stored before its value
               failed. */
            int f = snmpFreeVarBinds(l);
            if (f != 0) snmpLogError("Could not free newPdu: RC is %d", f);
            return rc;
        }
    }
    *varbinds = l;
    return 0;
}

/* Builds the engine's container from a value. Which fields count depends on the type: strings use
   data with number as the byte count, OIDs use data with number as the count of sub-identifiers,
   and numbers use number with length as the size in bytes. */
static snmp_container *valueContainer(const SnmpValue *v) {
    switch (v->type) {
    case SNMP_SMI_BIT_STRING:
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_NSAPADDRESS:
        return snmp_create_value_container(v->data, v->number, (uint8_t)v->type, 0);
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        /* an OID value becomes an OID container of its subidentifiers */
        if (!v->data || v->number == 0) return NULL;
        /* number counts 32-bit sub-identifiers, not bytes, which is why snmpValueCreateOID divides
           its byte length by 4. */
        snmp_container *c = snmp_create_oid_container_by_int((const uint32_t *)v->data, v->number);
        if (c) c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
        return c;
    }
    case SNMP_SMI_COUNTER64: {
        /* High word first, the order in which snmpGetValue reads it back: 4294967301, which is
           2^32 + 5, becomes {1, 5}. */
        uint32_t words[2] = {v->number, v->lowWord};
        return snmp_create_value_container(words, (uint32_t)v->length, (uint8_t)v->type, 0);
    }
    default: {
        uint32_t n = v->number;
        /* Null and the types from SNMP_SMI_NOSUCHOBJECT up carry no content, so their container is
           made with length 0 whatever the value's own length says. */
        if (v->type == SNMP_SMI_NULL || v->type >= SNMP_SMI_NOSUCHOBJECT)
            return snmp_create_value_container(&n, 0, (uint8_t)v->type, 0);
        return snmp_create_value_container(&n, (uint32_t)v->length, (uint8_t)v->type, 0);
    }
    }
}

/* Appends a binding of the name (taken over) and the value to the list. */
static int appendBinding(VarBinds *l, snmp_container *name, const SnmpValue *value) {
    /* Stands in for a missing value, so a binding added without one carries an SNMP null, as in a
       request that asks for a value. */
    SnmpValue null;
    if (!value) {
        snmpValueCreateNull(&null);
        value = &null;
    }
    if (l->count == l->capacity) {
        /* Grows by five slots when full; a list created for 0 bindings has no array yet, and
           realloc of null then allocates the first five. The array may move, so pointers to
           earlier entries don't survive an append. */
        VarBind *grown = realloc(l->entries, (size_t)(l->capacity + 5) * sizeof(VarBind));
        if (!grown) {
            /* The name was taken over on entry, so it is released here; the list keeps its old
               array and stays usable. */
            snmp_free_container(name);
            snmpLogError("Could not reallocate more memory");
            return -4;
        }
        memset(grown + l->capacity, 0, 5 * sizeof(VarBind));
        l->entries = grown;
        l->capacity += 5;
    }
    VarBind *vb = &l->entries[l->count];
    memset(vb, 0, sizeof *vb);
    vb->name = name;
    /* Counted before the value is converted, so that the list owns the name from here on. If the
       conversion fails with -10, the binding stays in the list without a value, and freeing the
       list releases its name. */
    l->count++;
    /* Type 0 stands for no value at all: the binding keeps a null value pointer, unlike
       SNMP_SMI_NULL, which gets an empty container. */
    if (value->type == 0) return 0;
    vb->value = valueContainer(value);
    if (!vb->value) {
        snmpLogError("Error in snmp_create_value_container");
        return -10;
    }
    return 0;
}

/* Parses the OID text into a container and hands it to appendBinding, which owns it from then on,
   even on failure. The list object stays the same; just its array may be replaced. */
int snmpAddVarBind(VarBinds **varbinds, const char *oid, const SnmpValue *value) {
    if (!varbinds || !*varbinds) {
        snmpLogError("varbinds is NULL");
        return -69;
    }
    if (!oid) {
        snmpLogError("oid is NULL");
        return -69;
    }
    snmp_container *name = snmp_create_oid_container(oid);
    if (!name) {
        snmpLogError("Error in snmp_create_oid_container");
        return -9;
    }
    return appendBinding(*varbinds, name, value);
}

/* Joins two runs of sub-identifiers into one name without going through text: head {1,3,6} and
   tail {1,5} give 1.3.6.1.5. A caller with a complete OID passes a tailCount of 0, and tail may
   then be null. */
int snmpAddVarBindSubids(VarBinds **varbinds, const uint32_t *head, uint32_t headCount, const uint32_t *tail,
                         uint32_t tailCount, const SnmpValue *value) {
    if (!varbinds || !*varbinds || !head) {
        snmpLogError("varbinds or oid is NULL");
        return -69;
    }
    /* Keeps the byte size of the joined name, four per sub-identifier, within 32 bits: with a
       headCount of 10, tailCount may be at most 1073741813. An empty head is refused. */
    if (headCount == 0 || (tailCount > 0 && !tail) || tailCount > UINT32_MAX / 4u - headCount) {
        snmpLogError("oid is not valid");
        return -9;
    }
    snmp_container *name = snmp_create_container(SNMP_VALUE_REP_OID, headCount + tailCount);
    if (name) {
        memcpy(SNMP_SUBIDS(name), head, 4u * headCount);
        if (tailCount > 0) memcpy(SNMP_SUBIDS(name) + headCount, tail, 4u * tailCount);
        /* size_in_use is the count of valid sub-identifiers that readers such as snmpCopyVarBind
           go by, so it must match what was copied. */
        name->size_in_use = headCount + tailCount;
        name->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    }
    if (!name) {
        snmpLogError("Error in snmp_create_oid_container_by_int");
        return -9;
    }
    return appendBinding(*varbinds, name, value);
}

/* Makes an independent copy by reading each value with snmpGetValue and adding it to a new list.
   The first failure ends the loop and frees the partial copy, and *newList is then left untouched. */
int snmpCopyVarBind(VarBinds **newList, const VarBinds *old) {
    if (!newList) {
        snmpLogError("new is NULL");
        return -69;
    }
    if (!old) {
        snmpLogError("old is NULL");
        return -69;
    }
    VarBinds *copy = NULL;
    /* Creates the list empty but with room for the old count, so the appends below don't have to
       grow it. */
    int rc = snmpCreateVarBinds(&copy, old->count, NULL, NULL);
    if (rc != 0) {
        snmpLogError("snmpCreateVarBinds failed");
        return rc;
    }
    for (int32_t i = 0; i < old->count && rc == 0; i++) {
        const VarBind *vb = &old->entries[i];
        /* The name is copied as its sub-identifiers: a request is built per row of a walk. */
        if (!vb->name || vb->name->value_rep != SNMP_VALUE_REP_OID || vb->name->size_in_use == 0) {
            /* A name that is missing, empty or not held as sub-identifiers fails the whole copy. */
            rc = -4;
            break;
        }
        SnmpValue v;
        /* snmpGetValue sets just the fields its type uses. Without the zeroing, the test of v.data
           below would read a stray pointer for numeric types. */
        memset(&v, 0, sizeof v);
        int owned = 0;
        if (!vb->value || vb->value->value_rep == SNMP_VALUE_REP_NONE) {
            snmpValueCreateNull(&v);
        } else {
            rc = snmpGetValue(vb, &v);
            /* String types come back as text allocated for the caller, to be freed here. An OID's
               data points into the old binding's container and must not be freed. */
            owned = rc == 0 && v.type != SNMP_SMI_OBJECT_IDENTIFIER && v.data;
        }
        if (rc == 0) rc = snmpAddVarBindSubids(&copy, SNMP_SUBIDS(vb->name), vb->name->size_in_use, NULL, 0, &v);
        /* Runs whether or not the append succeeded, as the new binding doesn't take over the text. */
        if (owned) free(v.data);
    }
    if (rc != 0) {
        snmpFreeVarBinds(copy);
        return rc;
    }
    *newList = copy;
    return 0;
}

/* Fills in the fields that belong to the value's type and leaves the others as they were, so
   callers who look at all of them clear the structure first. The caller frees the data of string
   types, while OID data is borrowed from the binding. A binding without a value counts as type 0
   and ends in -12. */
int snmpGetValue(const VarBind *varbind, SnmpValue *value) {
    if (!varbind) {
        snmpLogError("varbind is NULL");
        return -69;
    }
    if (!value) {
        snmpLogError("value is NULL");
        return -69;
    }
    const snmp_container *c = varbind->value;
    int type = c ? c->smi_type : 0;
    switch (type) {
    case SNMP_SMI_INTEGER:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32:
        value->type = type;
        value->number = SNMP_UINT(c);
        value->length = 4;
        return 0;
    case SNMP_SMI_BIT_STRING:
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_NSAPADDRESS: {
        char *text = snmp_value_to_string_format(c, 0);
        if (!text) return -4;
        value->type = type;
        value->data = text;
        /* Measures the formatted text, so length and number can differ from the container's count
           of raw bytes. */
        value->length = (int32_t)strlen(text);
        value->number = (uint32_t)value->length;
        return 0;
    }
    case SNMP_SMI_NULL:
        value->type = type;
        value->length = 0;
        return 0;
    case SNMP_SMI_OBJECT_IDENTIFIER:
        value->type = type;
        value->length = (int32_t)c->size_in_use;
        value->number = c->size_in_use;
        /* Points into the container without a copy; valid while the binding lives, and not to be
           freed. Both length and number count sub-identifiers here, not bytes. */
        value->data = (void *)SNMP_SUBIDS(c);
        return 0;
    case SNMP_SMI_COUNTER64:
        value->type = type;
        value->number = SNMP_U64(c)[0];
        value->lowWord = SNMP_U64(c)[1];
        value->length = 8;
        return 0;
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW:
        /* These types say why there is no value, so the type is the whole answer and the call
           still returns 0. Callers must check the type before they use number or data. */
        value->type = type;
        return 0;
    default:
        snmpLogError("Invalid value syntax in decoded PDU");
        return -12;
    }
}

/* ---- values ---- */

static int valueMissing(const SnmpValue *value) {
    if (value) return 0;
    snmpLogError("value is NULL");
    return 1;
}

/* Sets type and length alone; number, lowWord and data keep what they held and mean nothing for
   this type. */
int snmpValueCreateNull(SnmpValue *value) {
    if (valueMissing(value)) return -69;
    value->type = SNMP_SMI_NULL;
    value->length = 0;
    return 0;
}

/* Shared by the 32-bit constructors. data is not touched, so a value reused after holding a string
   must have that string freed first. */
int snmpValueCreateUnsignedUtility(SnmpValue *value, uint32_t number, int32_t type) {
    if (valueMissing(value)) return -69;
    value->type = type;
    value->number = number;
    value->length = 4;
    return 0;
}

int snmpValueCreateInteger(SnmpValue *value, int32_t inInt) {
    if (valueMissing(value)) return -69;
    /* Accepts 0 to 2147483647; a negative number gives -41 and leaves the value unchanged. */
    if (inInt < 0) {
        snmpLogError("inInt is not valid");
        return -41;
    }
    return snmpValueCreateUnsignedUtility(value, (uint32_t)inInt, SNMP_SMI_INTEGER);
}

int snmpValueCreateInteger32(SnmpValue *value, int32_t inInt) { return snmpValueCreateInteger(value, inInt); }
int snmpValueCreateCounter32(SnmpValue *value, uint32_t n) {
    return snmpValueCreateUnsignedUtility(value, n, SNMP_SMI_COUNTER32);
}
int snmpValueCreateGauge32(SnmpValue *value, uint32_t n) {
    return snmpValueCreateUnsignedUtility(value, n, SNMP_SMI_GAUGE32);
}
int snmpValueCreateTimerTicks(SnmpValue *value, uint32_t n) {
    return snmpValueCreateUnsignedUtility(value, n, SNMP_SMI_TIMETICKS);
}
int snmpValueCreateUnsignedInteger32(SnmpValue *value, uint32_t n) {
    return snmpValueCreateUnsignedUtility(value, n, SNMP_SMI_UINTEGER32);
}

/* Takes the number in two halves: 5000000000 is 1 * 4294967296 + 705032704, so high is 1 and low
   is 705032704. */
int snmpValueCreateCounter64(SnmpValue *value, uint32_t high, uint32_t low) {
    if (valueMissing(value)) return -69;
    value->type = SNMP_SMI_COUNTER64;
    value->number = high;
    value->lowWord = low;
    value->length = 8;
    return 0;
}

/* Copies the bytes, so the caller's buffer may go away afterwards; value->data belongs to the
   caller, who frees it. An earlier data pointer is overwritten without being freed. The pointers
   aren't tested here: octetConstructor does that for the typed constructors. */
int snmpValueCreateOctetUtility(SnmpValue *value, const void *data, uint32_t length, int32_t type) {
    uint8_t *copy = malloc((size_t)length + 1);
    if (!copy) {
        snmpLogError("Out of memory");
        return -4;
    }
    if (length) memcpy(copy, data, length);
    /* The extra byte lets the data be read as a C string; number and length don't count it. For
       length 0 the copy is just this terminator, so data is still not null. */
    copy[length] = 0;
    value->type = type;
    value->data = copy;
    value->number = length;
    value->length = (int32_t)length;
    return 0;
}

static int octetConstructor(SnmpValue *value, const void *data, uint32_t length, int32_t type, const char *missing) {
    if (valueMissing(value)) return -69;
    if (!data) {
        /* Passed through "%s", so the text is never taken as a format itself. */
        snmpLogError("%s", missing);
        return -69;
    }
    return snmpValueCreateOctetUtility(value, data, length, type);
}

int snmpValueCreateOctet(SnmpValue *v, const void *d, uint32_t n) {
    return octetConstructor(v, d, n, SNMP_SMI_OCTET_STRING, "inOctet is NULL");
}
int snmpValueCreateBits(SnmpValue *v, const void *d, uint32_t n) {
    return octetConstructor(v, d, n, SNMP_SMI_BIT_STRING, "inBits is NULL");
}
int snmpValueCreateIPAddr(SnmpValue *v, const void *d, uint32_t n) {
    return octetConstructor(v, d, n, SNMP_SMI_IPADDRESS, "inAddr is NULL");
}
int snmpValueCreateNSApAddr(SnmpValue *v, const void *d, uint32_t n) {
    return octetConstructor(v, d, n, SNMP_SMI_NSAPADDRESS, "inAddr is NULL");
}
int snmpValueCreateOpaque(SnmpValue *v, const void *d, uint32_t n) {
    return octetConstructor(v, d, n, SNMP_SMI_OPAQUE, "inOpaque is NULL");
}
/* n is the length in bytes of an array of 32-bit sub-identifiers: 16 bytes give a number of 4,
   while length stays 16. valueContainer goes by number for this type. */
int snmpValueCreateOID(SnmpValue *v, const void *d, uint32_t n) {
    int rc = octetConstructor(v, d, n, SNMP_SMI_OBJECT_IDENTIFIER, "inOID is NULL");
    if (rc == 0) v->number = n / 4; /* the count of subidentifiers */
    return rc;
}
