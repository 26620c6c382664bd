// Binding handles: made from an address, with the login, blast size and data representation
// their calls carry (the calls themselves: yrp_client.cpp).
#include "yrp_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using namespace yrp;

namespace {

// The login new bindings take (YRP_SetProcessLogin).
std::mutex g_loginMutex;
// Guarded by g_loginMutex. rpc__bind copies both into each new binding, so a later change leaves
// existing bindings with the login they had.
std::string g_loginUser, g_loginPassword;

} // namespace

extern "C" {

void rpc__bind(const YRP_Uuid *object, const YRP_SockAddr *addr, uint32_t addr_len, yrp_handle_t *handle,
               uint32_t *status)
{
    // The handle is a zeroed C block that holds a pointer to its C++ state. The two are allocated
    // apart, so rpc__free_handle must release them apart: delete for the state, free for the
    // block.
    auto *b = static_cast<Binding *>(std::calloc(1, sizeof(Binding)));
    if (b == nullptr) {
        *status = YRP_F_NO_MEMORY;
        return;
    }
    b->h.data_offset = YRP_HEADER_SIZE;
    b->h.kind = YRP_HANDLE_BINDING;
    b->state = new BindingState;
    b->state->addr = decodeAddr(*addr);
    b->state->files = TlsFiles::fromEnv();
    {
        std::lock_guard<std::mutex> lock(g_loginMutex);
        b->state->user = g_loginUser;
        b->state->password = g_loginPassword;
    }
    *handle = &b->h;
    *status = 0;
}

void YRP_SetProcessLogin(const char *user, const char *password, uint32_t *status)
{
    // The limit keeps each length within the hello's 16-bit length fields: 1024 bytes pass, 1025
    // are refused, and the largest hello body is 4 + 1024 + 1024 = 2052 bytes.
    if (user == nullptr || password == nullptr || std::strlen(user) > 1024 || std::strlen(password) > 1024) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    std::lock_guard<std::mutex> lock(g_loginMutex);
    // The old password is overwritten first, because the assignment below may release its buffer
    // with the bytes still in it.
    std::fill(g_loginPassword.begin(), g_loginPassword.end(), '\0');
    g_loginUser = user;
    g_loginPassword = password;
    *status = 0;
}

void rpc__set_binding(yrp_handle_t handle, const YRP_SockAddr *addr, uint32_t addr_len, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    // A call holds this mutex for its whole exchange, so the address changes between calls. A
    // thread with calls sent ahead already holds it and must read their replies first.
    std::lock_guard<std::mutex> lock(s.mutex);
    // connectForAttempt connects only when no connection is open. Left open, this one would carry
    // later calls to the old address.
    s.conn.close();
    s.addr = decodeAddr(*addr);
    *status = 0;
}

void rpc__inq_binding(yrp_handle_t handle, YRP_SockAddr *addr, uint32_t *addr_len, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    encodeAddr(s.addr, *addr);
    if (addr_len != nullptr) *addr_len = sizeof(YRP_SockAddr);
    *status = 0;
}

void rpc__dup_handle(yrp_handle_t handle, yrp_handle_t *dup, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    YRP_SockAddr sa;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        encodeAddr(s.addr, sa);
    }
    // The copy starts as a fresh binding, with the process login and the TLS files from the
    // environment, which the source's own settings then replace. The connection is not shared: the
    // copy gets one at its first call.
    rpc__bind(&uuid__nil, &sa, sizeof sa, dup, status);
    if (*status == 0) {
        BindingState &d = *asBinding(*dup)->state;
        std::lock_guard<std::mutex> lock(s.mutex);
        d.files = s.files;
        d.user = s.user;
        d.password = s.password;
        d.blast = s.blast;
    }
}

void rpc__clear_server_binding(yrp_handle_t handle, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Address and login stay, so the handle remains usable and its next call connects again.
    s.conn.close();
    *status = 0;
}

void rpc__free_handle(yrp_handle_t handle, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    Binding *b = asBinding(handle);
    // A binding whose calls ahead hold its lock (a misuse) keeps nothing.
    if (b->state->mutex.try_lock()) {
        // Done under the lock and before the state is deleted, so that connectBinding can later
        // find a kept connection through takeKeptConnection and skip the handshake.
        keepConnection(*b->state);
        b->state->mutex.unlock();
    }
    std::fill(b->state->password.begin(), b->state->password.end(), '\0');
    delete b->state;
    std::free(b);
    *status = 0;
}

void YRP_SetLogin(yrp_handle_t handle, const char *user, const char *password, uint32_t *status)
{
    if (handle == nullptr || user == nullptr || password == nullptr || std::strlen(user) > 1024 ||
        std::strlen(password) > 1024) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.user = user;
    s.password = password;
    // The login travels only in the hello that opens a connection. Closing this one makes the next
    // call send a hello with the new login.
    s.conn.close();
    *status = 0;
}

void YRPL1_SetBlastSize(yrp_handle_t handle, int32_t size, uint32_t *status)
{
    if (handle == nullptr || size < 1) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    // The kind must be tested before any cast: a call handle keeps its blast size in itself, while
    // a binding keeps it in its state, behind the mutex.
    if (handle->kind == YRP_HANDLE_CALL) { // a call runs on one thread
        reinterpret_cast<CallHandle *>(handle)->blast = size;
        *status = 0;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blast = size;
    *status = 0;
}

int32_t YRPL1_InqBlastSize(yrp_handle_t handle)
{
    // The handle must not be null: the function returns the size alone and has no status to report
    // an error with.
    if (handle->kind == YRP_HANDLE_CALL) return reinterpret_cast<CallHandle *>(handle)->blast;
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.blast;
}

void YRP_SetRep(yrp_handle_t handle, const uint8_t drep[4], uint32_t *status)
{
    if (handle == nullptr || drep == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    if (handle->kind == YRP_HANDLE_CALL) { // a call runs on one thread
        auto *c = reinterpret_cast<CallHandle *>(handle);
        std::memcpy(c->rep, drep, 4);
        c->repSet = true;
    } else {
        BindingState &s = *asBinding(handle)->state;
        std::lock_guard<std::mutex> lock(s.mutex);
        // callHeader copies these four bytes unchanged into the header of each later call. Until
        // repSet is true it writes the local label instead.
        std::memcpy(s.rep, drep, 4);
        s.repSet = true;
    }
    *status = 0;
}

} // extern "C"
