/* The hub binding of a transfer client library (see xfr_bind.h). */
#include "xfr_bind.h"

#include "xfr_status.h"
#include "ysq.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define XFR_LOOKUP_UUID "684152a852f9.02.c6.d2.2d.fd.00.00.00"
/* Capacity in rows of xfr_hub_addresses, passed to SQL1_LbLookupHub as the limit. Further rows are
   only traced; the binding uses row 0. */
#define XFR_HUB_CACHE 128

/* One block serves the whole process. Bind_Once_Init fills it, after which nameLock covers hbxName
   and handleLock covers the cached binding_Handle. The two locks are not held together: bind_hbx
   gives up nameLock before it takes handleLock, and a change here should keep that. */
static _xfr_bca xfr_bca;
static SVC1_Once xfr_bca_once = SVC1_ONCE_INIT;
static int xfr_bca_ready; /* the once-control's "negative": set once the initialisation ran */

/* The hub-address cache and the current-hub-host buffer, each under its own lock. */
static pthread_mutex_t xfr_hub_cache_lock = PTHREAD_MUTEX_INITIALIZER;
static char xfr_hub_addresses[XFR_HUB_CACHE][YSQ_HUB_ADDRESS_SIZE];
/* Points at row 0 of the table, or is NULL when no address is known, which makes the next
   get_hub_address ask again. */
static const char *xfr_hub_address;
/* Holds a one-character prefix before the host. Its initial empty string matches neither prefix,
   so it can't be mistaken for a broker already asked. */
static char xfr_hub_broker[YSQ_HUB_ADDRESS_SIZE + 2]; /* the YSQ_LB_HOST the addresses came from */
static pthread_mutex_t xfr_current_hub_lock = PTHREAD_MUTEX_INITIALIZER;
static char xfr_current_hub[XFR_HBX_NAME_SIZE];
/* Only whether this is empty matters to the binding: a non-empty product selects the agent role.
   Text beyond 16 characters is cut. */
static char xfr_product[17];
static uint32_t xfr_lookups;

/* flags and binding_Handle change under handleLock; the name check reads them without it. */
#define BCA_FLAGS() __atomic_load_n(&xfr_bca.flags, __ATOMIC_ACQUIRE)
/* Atomic read-modify-write, so that setting one bit doesn't lose another bit changed at the same
   moment by a thread holding no common lock. */
#define BCA_SET(bits) __atomic_fetch_or(&xfr_bca.flags, (bits), __ATOMIC_ACQ_REL)
#define BCA_CLEAR(bits) __atomic_fetch_and(&xfr_bca.flags, ~(uint32_t)(bits), __ATOMIC_ACQ_REL)
#define BCA_HANDLE() __atomic_load_n(&xfr_bca.binding_Handle, __ATOMIC_ACQUIRE)

void xfr_bind_set_product(const char *product)
{
    snprintf(xfr_product, sizeof xfr_product, "%s", product ? product : "");
}

/* NULL or an empty name clears the buffer, and agent_binding then reports
   XFR_ERR_NO_HUB_CONNECTION. A name of 99 characters still fits. One of 100 or more fills all 100
   bytes with 'x' and leaves no terminator, so agent_binding passes on a 100-character name that
   bind_hbx refuses. */
void xfr_bind_set_current_hub(const char *host)
{
    pthread_mutex_lock(&xfr_current_hub_lock);
    /* A name that does not fit is kept as a mark that fails the binding (see bind_hbx). */
    if (host != NULL && strlen(host) >= sizeof xfr_current_hub)
        memset(xfr_current_hub, 'x', sizeof xfr_current_hub);
    else
        snprintf(xfr_current_hub, sizeof xfr_current_hub, "%s", host ? host : "");
    pthread_mutex_unlock(&xfr_current_hub_lock);
}

/* Hands out the live block, not a copy; before the initialisation ran it is all zeros. */
const _xfr_bca *xfr_bind_block(void) { return &xfr_bca; }
uint32_t xfr_bind_lookups(void) { return __atomic_load_n(&xfr_lookups, __ATOMIC_SEQ_CST); }

/* Leaves *value at its default when the variable is unset or doesn't start with a number. strtol
   stops at the first other character, so "8x" stores 8 while "x8" keeps the default. */
static void read_retry(const char *name, int32_t *value)
{
    TRC1_FUNCTION();
    const char *v = SVC1_GetEnv(name, NULL);
    if (v == NULL) {
        TRC1(TRC1_DETAIL, "No %s env", name);
        return;
    }
    char *end = NULL;
    long n = strtol(v, &end, 10);
    if (end == v) {
        TRC1(TRC1_ERROR, "Bad %s env: %s", name, v);
        return;
    }
    *value = (int32_t)n;
}

/* Runs once, through ensure_init, and picks the role: server when the process context offers
   OPER_QueryInfo, otherwise agent when a product is set, otherwise client with neither bit. */
static void Bind_Once_Init(void)
{
    TRC1_FUNCTION();
    memset(&xfr_bca, 0, sizeof xfr_bca);
    xfr_bca.maxRetry = 6;
    xfr_bca.minRetryInterval = 3;
    SVC1_InitializeLock(&xfr_bca.handleLock);
    SVC1_InitializeLock(&xfr_bca.nameLock);
    xfr_bca.xfrhbxEnv = SVC1_GetEnv("XFR_HBXHOST", NULL);
    xfr_bca.flags |= XFR_BCA_INVALID;
    YSQ_Context *ctx = _ctx1ab;
    if (ctx != NULL && ctx->oper != NULL && ctx->oper->OPER_QueryInfo != NULL) {
        /* Set before the query, so the process keeps the server role even when OPER_QueryInfo
           fails; the node and hub names then stay empty. */
        xfr_bca.flags |= XFR_BCA_SERVER;
        OPER_ServerInfo info;
        memset(&info, 0, sizeof info);
        int rc = ctx->oper->OPER_QueryInfo(&info);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "OPER_QueryInfo failed. status <%d>", rc);
        } else {
            /* Either of the two bits is enough. */
            if (info.flags & 0xC0000000u) xfr_bca.flags |= XFR_BCA_V4_BROKER;
            if (info.flags & 0x20000000u) xfr_bca.flags |= XFR_BCA_LOOKUP_EACH;
            /* The reported length is held to 0..32 and to the size of the source field. myNodeName
               has 33 zeroed bytes, so a terminator is left in place even after a full 32-byte
               copy. */
            int32_t n = info.nodeIdLength < 32 ? info.nodeIdLength : 32;
            if (n < 0) n = 0;
            if (n > (int32_t)sizeof info.nodeId) n = (int32_t)sizeof info.nodeId;
            memcpy(xfr_bca.myNodeName, info.nodeId, (size_t)n);
            int32_t count = info.validSockets < YSQ_MAX_SOCKETS ? info.validSockets : YSQ_MAX_SOCKETS;
            /* The first socket text of 1 to 98 bytes wins and ends the loop. An empty one is
               passed over silently, one of 99 or more is traced and passed over. */
            for (int32_t i = 0; i < count && xfr_bca.hbxName[0] == '\0'; ++i) {
                int32_t len = info.sockets[i].length;
                if (len >= 1 && len <= 98 && len <= (int32_t)sizeof info.sockets[i].text) {
                    memcpy(xfr_bca.hbxName, info.sockets[i].text, (size_t)len);
                    xfr_bca.hbxName[len] = '\0';
                } else if (len >= 99) {
                    TRC1(TRC1_ERROR, "socket string of length %d <%.*s> exceeds the limit 99", len,
                         (int)sizeof info.sockets[i].text, info.sockets[i].text);
                }
            }
            if (xfr_bca.hbxName[0] == '\0')
                TRC1(TRC1_ERROR, "Unable to find required Hubrex address string for xfr_bca.hbxName!");
        }
    } else if (xfr_product[0] != '\0') {
        xfr_bca.flags |= XFR_BCA_AGENT;
    }
    read_retry("XFR_MAX_RETRY", &xfr_bca.maxRetry);
    read_retry("XFR_MIN_RETRY_INTERVAL", &xfr_bca.minRetryInterval);
    /* Must stay the last step: the release store pairs with the acquire load in ensure_init, so a
       thread that sees 1 also sees the filled block and its initialised locks. */
    __atomic_store_n(&xfr_bca_ready, 1, __ATOMIC_RELEASE);
}

static void ensure_init(void)
{
    /* The flag spares later calls the once-control; threads that arrive together before it is set
       are sorted out by SVC1_InitializeOnce. */
    if (!__atomic_load_n(&xfr_bca_ready, __ATOMIC_ACQUIRE)) SVC1_InitializeOnce(&xfr_bca_once, Bind_Once_Init, __FILE__);
}

/* The agent's start: its bindings go to the hub it is connected to from here on, also when a
 * client call of the process made the block before the product was set. */
void xfr_bind_initialize(void)
{
    ensure_init();
    /* Needed because Bind_Once_Init may have run before the product was known and will not run
       again. A server process keeps its role. */
    if (xfr_product[0] != '\0' && !(BCA_FLAGS() & XFR_BCA_SERVER)) BCA_SET(XFR_BCA_AGENT);
}

/* 6 unless XFR_MAX_RETRY gave a number. The variable is read only at initialisation, so a later
   change of the environment has no effect. */
int32_t xfr_get_max_retry(void)
{
    ensure_init();
    return xfr_bca.maxRetry;
}

int32_t xfr_get_min_retry_interval(void)
{
    ensure_init();
    return xfr_bca.minRetryInterval;
}

/* A failure is only traced. The handle comes by value, so the caller has to drop its own copy, as
   release_hbx_handle does by storing NULL. */
void free_rpc_handle(yrp_handle_t handle)
{
    TRC1_FUNCTION();
    if (handle == NULL) return;
    uint32_t st = 0;
    rpc__free_handle(handle, &st);
    if (st != 0) TRC1(TRC1_ERROR, "rpc__free_handle failed with status <0x%x>", st);
}

/* Looks the relay entry up at the broker at addr; rebinds *handle or makes it. */
static void lookup_handle(yrp_handle_t *handle, const YRP_SockAddr *addr, uint32_t addr_len, uint32_t *status)
{
    TRC1_FUNCTION();
    YRP_Uuid relay;
    uuid__decode(XFR_LOOKUP_UUID, &relay, status);
    if (*status != 0) return;
    /* Counted before the broker is asked, so look-ups that fail count too. */
    __atomic_add_fetch(&xfr_lookups, 1, __ATOMIC_SEQ_CST);
    /* Carries the position in the broker's list from one call to the next. It has to live outside
       the loop, or each pass would fetch the first entry again. */
    uint32_t entry_handle = 0;
    YRP_LbEntry entry;
    for (;;) {
        uint32_t n = 0;
        memset(&entry, 0, sizeof entry);
        lb__lookup_range(&uuid__nil, &uuid__nil, &relay, "", addr, addr_len, &entry_handle, 1, &n, &entry, status);
        /* No entry means the list is exhausted or the call failed. A broker error is kept; a
           status of 0 becomes YRP_S_NOT_FOUND, since the caller would read 0 as success. */
        if (n == 0) {
            TRC1(TRC1_ERROR, "no interface found in lb__lookup_range");
            if (*status == 0) *status = YRP_S_NOT_FOUND;
            return;
        }
        char name[128];
        /* A status of its own: an address that can't be converted only moves the loop on to the
           next entry and doesn't fail the look-up. */
        uint32_t st = 0;
        socket__to_name(&entry.addr, entry.addr_len, name, sizeof name, &st);
        if (st == 0) break; /* an address of a family this host has */
    }
    /* An existing handle is pointed at the new address; only a NULL one is created, so the block
       keeps a single cached handle. */
    if (*handle != NULL)
        rpc__set_binding(*handle, &entry.addr, entry.addr_len, status);
    else
        rpc__bind(&uuid__nil, &entry.addr, entry.addr_len, handle, status);
    if (*status != 0) {
        TRC1(TRC1_ERROR, "rpc__bind call failed with return code <0x%x>", *status);
        return;
    }
    YRP_SockAddr bound;
    /* What follows serves the trace alone, and its separate status keeps a failure here from
       spoiling a binding that succeeded. */
    uint32_t bound_len = sizeof bound, st = 0;
    char text[128] = "";
    rpc__inq_binding(*handle, &bound, &bound_len, &st);
    if (st == 0) socket__to_name(&bound, bound_len, text, sizeof text, &st);
    TRC1(TRC1_DETAIL, "bound to port %ld at host %s", (long)socket__inq_port(&bound), text);
}

/* Gives the caller a duplicate of the cached handle, after resolving host and looking it up at the
   broker if the cache doesn't already stand for that name. Callers therefore never receive the
   cached handle itself. */
static void bind_hbx(const char *host, yrp_handle_t *handle, uint32_t *status)
{
    TRC1_FUNCTION();
    if (host == NULL || host[0] == '\0') {
        TRC1(TRC1_ERROR, "Input hbxhost is null!");
        *status = XFR_ERR_NULL_PARAMS;
        return;
    }
    /* The name field holds 99 characters: a longer name binds nothing. */
    size_t len = strnlen(host, XFR_HBX_NAME_SIZE);
    if (len >= XFR_HBX_NAME_SIZE) {
        TRC1(TRC1_ERROR, "hub host name longer than 99 characters");
        *status = XFR_ERR_NULL_PARAMS;
        return;
    }
    int reuse = 0;
    SVC1_GetLock(&xfr_bca.nameLock);
    /* Reuse needs all three: the block not marked invalid, a handle present, and the same host
       name. After invalidate_hbx_handle the same name is thus looked up again. */
    int valid = !(BCA_FLAGS() & XFR_BCA_INVALID) && BCA_HANDLE() != NULL;
    if (valid && strcmp(host, xfr_bca.hbxName) == 0)
        reuse = 1;
    else
        memcpy(xfr_bca.hbxName, host, len + 1);
    SVC1_ReleaseLock(&xfr_bca.nameLock);
    /* Remembers a failed resolve or look-up, because rpc__dup_handle below reports into the same
       *status. */
    int failed = 0;
    if (!reuse) {
        YRP_SockAddr addr;
        uint32_t addr_len = 0;
        socket__from_name(0, host, (uint32_t)len, 0, &addr, &addr_len, status);
        if (*status != 0) {
            TRC1(TRC1_ERROR, "socket__from_name of <%s> failed with status <0x%x>", host, *status);
            BCA_SET(XFR_BCA_INVALID);
            failed = 1;
        } else {
            /* Held across the look-up, so that two threads don't rebind the one cached handle at
               the same time. */
            SVC1_GetLock(&xfr_bca.handleLock);
            yrp_handle_t h = xfr_bca.binding_Handle;
            lookup_handle(&h, &addr, addr_len, status);
            __atomic_store_n(&xfr_bca.binding_Handle, h, __ATOMIC_RELEASE);
            BCA_CLEAR(XFR_BCA_INVALID);
            if (*status != 0) {
                BCA_SET(XFR_BCA_INVALID);
                failed = 1;
            }
            SVC1_ReleaseLock(&xfr_bca.handleLock);
        }
    }
    /* Taken afresh for both paths. The handle is tested again because release_hbx_handle may have
       freed it since the check or the look-up above. */
    SVC1_GetLock(&xfr_bca.handleLock);
    if (xfr_bca.binding_Handle != NULL) {
        rpc__dup_handle(xfr_bca.binding_Handle, handle, status);
        /* After a failed resolve or look-up the duplicate of the cached handle goes out, but the
         * block stays invalid: the next binding looks up again. */
        if (!failed) BCA_CLEAR(XFR_BCA_INVALID);
        if (*status != 0) BCA_SET(XFR_BCA_INVALID);
    } else {
        /* Reached when a first look-up made no handle or a release came in between. The caller
           gets XFR_ERR_NULL_PARAMS; the look-up's own status is found only in the trace. */
        BCA_SET(XFR_BCA_INVALID);
        TRC1(TRC1_ERROR, "binding handle is null");
        *status = XFR_ERR_NULL_PARAMS;
    }
    SVC1_ReleaseLock(&xfr_bca.handleLock);
}

/* Returns a pointer into the shared table, or NULL when no hub was found. A later look-up can
   rewrite the row, so get_hub_handle copies it under the same lock. */
static const char *get_hub_address(void)
{
    TRC1_FUNCTION();
    pthread_mutex_lock(&xfr_hub_cache_lock);
    /* The addresses found stand for the broker they were asked of: another YSQ_LB_HOST (a
     * setting changed while the process runs) is asked again. */
    const char *broker = SVC1_GetEnv("YSQ_LB_HOST", NULL);
    char asked[sizeof xfr_hub_broker];
    /* The prefix tells an unset variable from an empty one: unset gives "-", empty gives "=", and
       a host hubA gives "=hubA". */
    snprintf(asked, sizeof asked, "%c%s", broker ? '=' : '-', broker ? broker : "");
    if (xfr_hub_address == NULL || (BCA_FLAGS() & XFR_BCA_LOOKUP_EACH) || strcmp(asked, xfr_hub_broker) != 0) {
        int32_t n = 0;
        uint32_t st = 0;
        /* Cleared first, so that a look-up finding nothing leaves NULL and not the address of the
           previous broker. */
        xfr_hub_address = NULL;
        memcpy(xfr_hub_broker, asked, sizeof asked);
        SQL1_LbLookupHub(XFR_HUB_CACHE, xfr_hub_addresses, &n, &st);
        for (int32_t i = 0; i < n; ++i) TRC1(TRC1_DETAIL, "hub address %s", xfr_hub_addresses[i]);
        if (n != 0)
            xfr_hub_address = xfr_hub_addresses[0];
        else
            TRC1(TRC1_ERROR, "no active hub located");
    }
    const char *a = xfr_hub_address;
    pthread_mutex_unlock(&xfr_hub_cache_lock);
    return a;
}

/* Makes a new handle on each call, bound directly to the hub address. It bypasses the cached
   binding, so invalidate_hbx_handle and release_hbx_handle don't touch what it returns. */
static void get_hub_handle(yrp_handle_t *handle, uint32_t *status)
{
    TRC1_FUNCTION();
    ensure_init();
    char host[YSQ_HUB_ADDRESS_SIZE];
    const char *a = get_hub_address();
    if (a == NULL) {
        *status = XFR_ERR_NO_HUB_CONNECTION;
        return;
    }
    pthread_mutex_lock(&xfr_hub_cache_lock);
    snprintf(host, sizeof host, "%s", a);
    pthread_mutex_unlock(&xfr_hub_cache_lock);
    YRP_SockAddr addr;
    uint32_t addr_len = 0;
    socket__from_name(0, host, (uint32_t)strlen(host), 0, &addr, &addr_len, status);
    if (*status != 0) {
        TRC1(TRC1_ERROR, "socket__from_name of <%s> failed with status <0x%x>", host, *status);
        return;
    }
    rpc__bind(&uuid__nil, &addr, addr_len, handle, status);
    if (*status != 0) TRC1(TRC1_ERROR, "rpc__bind call failed with return code <0x%x>", *status);
}

static void agent_binding(yrp_handle_t *handle, uint32_t *status)
{
    TRC1_FUNCTION();
    /* One byte more than the buffer it copies, for the terminator that the over-long mark lacks. */
    char host[XFR_HBX_NAME_SIZE + 1];
    pthread_mutex_lock(&xfr_current_hub_lock);
    memcpy(host, xfr_current_hub, XFR_HBX_NAME_SIZE);
    pthread_mutex_unlock(&xfr_current_hub_lock);
    host[XFR_HBX_NAME_SIZE] = '\0';
    if (host[0] == '\0') {
        TRC1(TRC1_ERROR, "AFX not connected to Hubrex");
        *status = XFR_ERR_NO_HUB_CONNECTION;
        return;
    }
    bind_hbx(host, handle, status);
}

/* The role decides first: a server goes to the hub address from the broker, an agent to its
   current hub. A client tries XFR_HBXHOST, then the entries of ZV_HBXLIST, and last the broker's
   hub address. */
void get_hbx_handle(yrp_handle_t *handle, uint32_t *status)
{
    ensure_init();
    *status = 0;
    if (BCA_FLAGS() & XFR_BCA_SERVER) {
        get_hub_handle(handle, status);
        return;
    }
    if (BCA_FLAGS() & XFR_BCA_AGENT) {
        agent_binding(handle, status);
        return;
    }
    /* Read anew at each call, unlike xfr_bca.xfrhbxEnv, which keeps the value found at
       initialisation. */
    const char *env = SVC1_GetEnv("XFR_HBXHOST", NULL);
    *status = XFR_ERR_NO_HUB_CONNECTION;
    if (env != NULL && env[0] != '\0') bind_hbx(env, handle, status);
    if (env == NULL || *status != 0) {
        const char *list = SVC1_GetEnv("ZV_HBXLIST", NULL);
        if (list == NULL || list[0] == '\0') {
            *status = XFR_ERR_NO_HUB_CONNECTION;
        } else {
            const char *p = list;
            /* Tries the entries in order until one gives status 0. For "hubA;;hubB" a failure of
               hubA skips both semicolons and goes on to hubB. If all fail, *status stays set and
               the hub address below is the last resort. */
            while (*p != ';' && *p != '\0') {
                char entry[XFR_HBX_NAME_SIZE];
                size_t n = strcspn(p, ";");
                size_t take = n < XFR_HBX_NAME_SIZE - 1 ? n : XFR_HBX_NAME_SIZE - 1;
                memcpy(entry, p, take);
                entry[take] = '\0';
                bind_hbx(entry, handle, status);
                if (*status == 0) break;
                p += take;
                if (*p != ';') break;
                while (*p == ';') ++p;
            }
        }
    }
    if (*status != 0) get_hub_handle(handle, status);
}

/* Without a thruNode this is get_hbx_handle. A server uses its own hub name only if thruNode
   equals its node name and the V4_BROKER bit is clear, otherwise the broker's hub address. An
   agent goes to its current hub whatever the node is. */
void get_hbx_handle_v4(yrp_handle_t *handle, const char *thruNode, uint32_t *status)
{
    TRC1_FUNCTION();
    ensure_init();
    *status = 0;
    TRC1(TRC1_DETAIL, "thru node <%s>", thruNode ? thruNode : "");
    xfr_dump_bca(&xfr_bca);
    if (thruNode == NULL || thruNode[0] == '\0') {
        get_hbx_handle(handle, status);
        return;
    }
    if (BCA_FLAGS() & XFR_BCA_SERVER) {
        if ((BCA_FLAGS() & XFR_BCA_V4_BROKER) || strcmp(thruNode, xfr_bca.myNodeName) != 0) {
            get_hub_handle(handle, status);
        } else {
            /* Copied out because bind_hbx takes nameLock itself and may write hbxName from the
               name it is given. */
            char own[XFR_HBX_NAME_SIZE];
            SVC1_GetLock(&xfr_bca.nameLock);
            memcpy(own, xfr_bca.hbxName, sizeof own);
            SVC1_ReleaseLock(&xfr_bca.nameLock);
            bind_hbx(own, handle, status);
        }
        return;
    }
    if (BCA_FLAGS() & XFR_BCA_AGENT) {
        agent_binding(handle, status);
        return;
    }
    /* A client here uses the host saved at initialisation. ZV_HBXLIST isn't consulted, and a
       failed bind_hbx isn't followed by another attempt. */
    if (xfr_bca.xfrhbxEnv != NULL && xfr_bca.xfrhbxEnv[0] != '\0')
        bind_hbx(xfr_bca.xfrhbxEnv, handle, status);
    else
        get_hub_handle(handle, status);
}

/* The NULL stored under the lock is enough to prevent reuse: bind_hbx demands a handle, so its
   next call looks up and makes a new one. */
void release_hbx_handle(void)
{
    SVC1_GetLock(&xfr_bca.handleLock);
    if (xfr_bca.binding_Handle != NULL) {
        free_rpc_handle(xfr_bca.binding_Handle);
        __atomic_store_n(&xfr_bca.binding_Handle, NULL, __ATOMIC_RELEASE);
    }
    SVC1_ReleaseLock(&xfr_bca.handleLock);
}

/* Marks the cached binding stale but keeps the handle, so the next bind_hbx looks up again and
   rebinds it. If its server binding can't be cleared, the handle is dropped altogether. */
void invalidate_hbx_handle(void)
{
    ensure_init();
    uint32_t st = 0;
    SVC1_GetLock(&xfr_bca.handleLock);
    BCA_SET(XFR_BCA_INVALID);
    if (xfr_bca.binding_Handle != NULL) rpc__clear_server_binding(xfr_bca.binding_Handle, &st);
    SVC1_ReleaseLock(&xfr_bca.handleLock);
    /* Only after the unlock, since release_hbx_handle takes handleLock itself. */
    if (st != 0) release_hbx_handle();
}

/* Releases the binding.  The block's locks stay for the life of the process: it is made once,
 * and a service started again (or a second stop) takes them again. */
void xfr_bind_terminate(void)
{
    /* Without the initialisation there is no binding to release and handleLock has not been set
       up. */
    if (!__atomic_load_n(&xfr_bca_ready, __ATOMIC_ACQUIRE)) return;
    release_hbx_handle();
    /* The agent side stopped: the process binds as a client until a start sets a product again. */
    BCA_CLEAR(XFR_BCA_AGENT);
    xfr_product[0] = '\0';
}

/* Writes the block to the trace and changes nothing. An unset xfrhbxEnv is shown as empty, because
   a NULL must not reach %s. */
void xfr_dump_bca(const _xfr_bca *bca)
{
    TRC1_FUNCTION();
    if (bca == NULL) {
        TRC1(TRC1_DETAIL, "Input XFR_BCA pointer is NULL!");
        return;
    }
    TRC1(TRC1_DETAIL, "xfr_bca at %p, binding_Handle %p", (const void *)bca, (void *)bca->binding_Handle);
    TRC1(TRC1_DETAIL, "maxRetry 0x%x, minRetryInterval 0x%x, flags 0x%x", (unsigned)bca->maxRetry,
         (unsigned)bca->minRetryInterval, bca->flags);
    TRC1(TRC1_DETAIL, "xfrhbxEnv <%s>, hbxName <%s>, myNodeName <%s>", bca->xfrhbxEnv ? bca->xfrhbxEnv : "",
         bca->hbxName, bca->myNodeName);
}
