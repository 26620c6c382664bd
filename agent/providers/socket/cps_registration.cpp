// The socket server's registrations: the groups a client registers, their connection
// state, and the task prefix a client claims for its take actions.
#include "cps_socket.h"

#include "ywn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Eight bytes just hold the longest entry, SSHEXEC, with its terminator; a longer prefix needs a
// larger array.
const char RESERVED_PREFIXES[][8] = {"JMX_", "JDBC_", "REST_", "SSHEXEC", "SNMP_", "HTTP_"};

} // namespace

// ---- registration

bool CPS_Socket::registerClient(const ClientPtr &client, CPCRegisterXMLHandler &record) {
    // Answers the client, then enters each group or points its existing entry at this client.
    // Returns true if at least one group was known before.
    TRC1_FUNCTION();
    const int descriptor = client->fd();
    const char *versionText = record.getClientVer();
    int version = 1;
    if (versionText == nullptr) {
        TRC1_ALWAYS("Client socket %d has registered with NULL version. Assuming 1", descriptor);
    } else {
        // Text that is not a number gives 0, which is traced as unsupported like 7 would be; the
        // registration goes on all the same.
        version = atoi(versionText);
        TRC1(TRC1_DETAIL, "Client socket %d has registered CPCI version %s.", descriptor, versionText);
        if (version < 1 || version > 6)
            TRC1_ALWAYS("Client socket %d has registered with unsupported version %s.", descriptor, versionText);
    }
    // Needs both the attribute and version 5 or later: a version 4 client that sends it still uses
    // the shared mutex and condition.
    const bool threaded = record.getClientThreaded() != nullptr && version > 4;
    // Read before the flag is cleared, since it decides whether the client gets an id and how the
    // reply is sent.
    const bool first = client->unregistered != 0;
    client->unregistered = 0;
    TRC1_ALWAYS("Establishing connection with a custom data provider on socket %d", descriptor);
    if (first) {
        std::lock_guard<std::mutex> g(clientsMutex_);
        client->clientId = getFreeClientId();
    }
    // Sent before the groups are entered, so a first registration's reply goes ahead of requests
    // that find this client through them.
    sendConnectionProperties(client, first);

    bool reRegistered = false;
    std::vector<std::string> registered;
    HashMapIterator it = record.getAttrGroupHash()->iterator();
    while (it.hasNext()) {
        it.next();
        auto *group = static_cast<CPCRegisterXMLHandler::AttrGroup *>(it.getData());
        {
            std::lock_guard<std::recursive_mutex> g(registrationLock_);
            auto found = registrations_.find(group->name);
            if (found != registrations_.end()) {
                // Only the connection changes. The entry keeps its mutex and condition, so a
                // thread waiting on them is not left behind.
                found->second->descriptor = descriptor;
                found->second->client = client;
                reRegistered = true;
                TRC1(TRC1_DETAIL, "Re-register client[%d]: group=%s  version=%s", descriptor, group->name,
                     group->version ? group->version : "");
            } else {
                auto *reg = new GroupRegistration();
                reg->name = strdup(group->name);
                reg->version = group->version ? strdup(group->version) : nullptr;
                reg->descriptor = descriptor;
                reg->client = client;
                reg->threaded = threaded;
                if (threaded) {
                    // A threaded client's group gets its own pair, so a wake-up for it does not
                    // disturb waits for other groups.
                    reg->condition = new std::condition_variable();
                    reg->mutex = new std::mutex();
                } else {
                    reg->condition = &sharedCondition_;
                    reg->mutex = &sharedMutex_;
                }
                registrations_[reg->name] = reg;
                TRC1(TRC1_DETAIL, "Client[%d] registered group=%s  version=%s", descriptor, group->name,
                     group->version ? group->version : "");
            }
        }
        registered.push_back(group->name);
    }
    // Reported once all groups are entered and registrationLock_ is released, so the server can
    // look up each of them.
    for (const std::string &name : registered)
        if (server_ != nullptr) server_->attributeGroupRegistered(name.c_str());
    if (collectionDelay_ > 0) {
        std::lock_guard<std::mutex> g(registrationWaitMutex_);
        registrationWaitCondition_.notify_all();
    }
    return reRegistered;
}

void CPS_Socket::sendConnectionProperties(const ClientPtr &client, bool first) {
    TRC1_FUNCTION();
    std::string message = "<connection id=\"" + std::to_string(client->clientId) + "\"></connection>\n";
    TRC1(TRC1_DUMP, "Sending following response to client socket %d: %s", client->fd(), message.c_str());
    if (!first) {
        // A repeated registration's reply waits behind the connection's answers, on its lane:
        // the listener never waits for a client that does not read.
        const size_t bytes = message.size() + REQUEST_OVERHEAD;
        queueReverseRequest(client, nullptr, std::move(message), bytes);
        return;
    }
    // Nothing was written to the connection before its first reply: the write completes at once.
    if (!writeMessage(client, message, writeDeadline()))
        TRC1(TRC1_ERROR, "Error writing to client socket '%d' sending connection properties", client->fd());
}

// Tells three cases apart: a null result for an unknown group, a result with a null client for a
// group whose client has gone, and both set for a connected one.
CPS_Socket::GroupRegistration *CPS_Socket::lookupRegistration(const char *group, ClientPtr *client) {
    if (group == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(registrationLock_);
    auto found = registrations_.find(group);
    if (found == registrations_.end()) return nullptr;
    // The pointer is copied under the lock, so the caller's client object stays alive even if
    // markNotConnected() clears the entry right after.
    if (client != nullptr) *client = found->second->descriptor == -1 ? nullptr : found->second->client;
    return found->second;
}

bool CPS_Socket::isAttrGroupConnected(const char *group) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Checking attribute group '%s'", group ? group : "");
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr) {
        TRC1(TRC1_DETAIL, "Didn't find attribute group '%s'.", group ? group : "");
        return false;
    }
    if (client == nullptr) {
        TRC1(TRC1_DETAIL, "Client was once connected for attribute group '%s', but is not connected now.", group);
        return false;
    }
    return true;
}

// Gathers the pairs under registrationLock_ and notifies after releasing it, so that lock is not
// held while waiting for a collection's mutex.
void CPS_Socket::wakeCollections() {
    std::vector<std::pair<std::mutex *, std::condition_variable *>> waits;
    {
        std::lock_guard<std::recursive_mutex> g(registrationLock_);
        for (auto &entry : registrations_)
            if (entry.second->threaded) waits.emplace_back(entry.second->mutex, entry.second->condition);
    }
    // Added once for all groups that are not threaded, as they share this pair.
    waits.emplace_back(&sharedMutex_, &sharedCondition_);
    for (auto &[mutex, condition] : waits) {
        // Taking the mutex keeps the wake-up from falling between a waiter's check of its
        // condition and the start of its wait.
        std::lock_guard<std::mutex> g(*mutex);
        condition->notify_all();
    }
}

void CPS_Socket::markNotConnected(const ClientPtr &client) {
    std::lock_guard<std::recursive_mutex> g(registrationLock_);
    for (auto &entry : registrations_) {
        // Compares the client, not the descriptor, whose number the system reuses. A group that
        // another client has since taken over stays connected.
        if (entry.second->client != client) continue;
        // The entry itself stays in the map, which lets isAttrGroupConnected() tell a lost
        // connection from an unknown group.
        entry.second->descriptor = -1;
        entry.second->client.reset();
    }
}

void CPS_Socket::registerPrefix(const ClientPtr &client, const char *prefix) {
    TRC1_FUNCTION();
    // An empty prefix has to be turned away before the comparison below, where a length of 0 would
    // match the first reserved entry.
    if (prefix == nullptr || *prefix == '\0') {
        TRC1(TRC1_ERROR, "NULL or empty task prefix registration. Registration ignored.");
        return;
    }
    const size_t length = strlen(prefix);
    for (const char *reserved : RESERVED_PREFIXES) {
        // Comparing over the shorter length refuses overlaps both ways: "JM" and "JMX_A" both
        // clash with "JMX_", while "JMS_" differs at its third character and passes.
        if (strncmp(prefix, reserved, std::min(length, strlen(reserved))) == 0) {
            TRC1(TRC1_ERROR,
                 "Registration denied for task prefix %s with client on socket %d, this prefix matches a reserved prefix.",
                 prefix, client->fd());
            return;
        }
    }
    TRC1(TRC1_STATE, "Registering task prefix %s with client on socket %d.", prefix, client->fd());
    char *copy = strdup(prefix);
    char *previous;
    {
        // The mutex covers just the exchange of the pointers; the server is called after it is
        // released.
        std::lock_guard<std::mutex> g(clientsMutex_);
        previous = client->taskPrefix;
        client->taskPrefix = copy;
    }
    if (server_ != nullptr) server_->registerTaskPrefix(prefix, previous);
    // Freed after the call, because the server is given the old prefix there; it is null on a
    // first claim, which free() accepts.
    free(previous);
}
