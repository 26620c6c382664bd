/*
 * Keeps the agent's table managers findable by application and table name. RegisterClass enters a
 * manager in a list and in a map under one mutex and sets itself as the manager's owner; the
 * manager leaves again through Shutdown or its destructor. The registry holds plain pointers and
 * deletes no manager. close refuses newcomers, waits for the references GetManager gave out and
 * then forgets all managers; open lets registration start again. findTable searches by table name
 * alone.
 */
#include "agf_tables.h"

#include "ywn.h"

#include <algorithm>

// ---- TableManager ------------------------------------------------------------------------

TableManager::TableManager(const char *applicationName, const char *tableName)
    : application_(applicationName ? applicationName : ""), table_(tableName ? tableName : "") {}

TableManager::~TableManager() {
    TRC1_FUNCTION();
    {
        // The manager's own lock is let go before unregister takes the registry's mutex, so the
        // two are not held together here.
        std::lock_guard<std::recursive_mutex> g(lock);
        if (requests_.Count() > 0)
            TRC1(TRC1_ERROR, "table manager of <%s> deleted with %d active requests",
                 table_.c_str(), requests_.Count());
    }
    RemoteManager::instance().unregister(this);
}

// Takes the table out of the lookups but leaves the object and its requests alone. The
// destructor's later unregister then finds no owner and returns at once.
void TableManager::Shutdown() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "table <%s> of <%s> is no longer served", table_.c_str(), application_.c_str());
    RemoteManager::instance().unregister(this);
}

RemoteManager *TableManager::Owner() const { return owner_.load(); }

void TableManager::SetOwner(RemoteManager *owner) { owner_.store(owner); }

// ---- RemoteManager -----------------------------------------------------------------------

RemoteManager &RemoteManager::instance() {
    static RemoteManager &registry = *new RemoteManager(); // outlives static destructors
    return registry;
}

// The closed check and the new reference share one hold of the mutex. close sets closed_ under the
// same mutex, so a caller either gets its reference before close starts waiting or gets null.
RemoteManager *RemoteManager::GetManager() {
    RemoteManager &r = instance();
    std::lock_guard<std::mutex> g(r.mutex_);
    if (r.closed_) return nullptr;
    r.acquire();
    return &r;
}

int RemoteManager::RegisterClass(TableManager *manager) {
    TRC1_FUNCTION();
    if (!manager || !*manager->ApplicationName() || !*manager->TableName()) return BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_) return CLOSED;
    // The map decides on duplicates before the list is touched, so both hold the same managers. On
    // a duplicate the first manager stays registered and the second gets no owner.
    if (!byName_.try_emplace(key(manager->ApplicationName(), manager->TableName()), manager).second)
        return DUPLICATE_TABLE;
    entries_.push_back({manager->ApplicationName(), manager->TableName(), manager});
    manager->SetOwner(this);
    TRC1(TRC1_STATE, "registered table <%s> of <%s>", manager->TableName(),
         manager->ApplicationName());
    return REGISTERED;
}

TableManager *RemoteManager::FindTableManager(const char *applicationName, const char *tableName) {
    if (!applicationName || !tableName) return nullptr;
    const std::string wanted = key(applicationName, tableName);
    std::lock_guard<std::mutex> g(mutex_);
    const auto found = byName_.find(wanted);
    return found == byName_.end() ? nullptr : found->second;
}

// The null character keeps the pairs apart, as names that come from C strings cannot contain it:
// "AB" with "C" and "A" with "BC" give different keys.
std::string RemoteManager::key(const std::string &application, const std::string &table) {
    std::string text;
    text.reserve(application.size() + 1 + table.size());
    text += application;
    text += '\0';
    text += table;
    return text;
}

void RemoteManager::unregister(TableManager *manager) {
    std::lock_guard<std::mutex> g(mutex_);
    // A manager that was never registered, or was forgotten at shutdown, has nothing to remove:
    // a shutdown that deletes every manager does not walk the list for each.
    if (manager->Owner() != this) return;
    const auto found = byName_.find(key(manager->ApplicationName(), manager->TableName()));
    // The entry goes only if it still points to this manager, so another one under the same name
    // would stay.
    if (found != byName_.end() && found->second == manager) byName_.erase(found);
    size_t before = entries_.size();
    std::erase_if(entries_, [manager](const Entry &e) { return e.manager == manager; });
    if (entries_.size() != before) manager->SetOwner(nullptr);
}

std::vector<RemoteManager::Entry> RemoteManager::tables() {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_;
}

void RemoteManager::close() {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = true;
    }
    // The mutex is free during the wait: whoever holds a reference may still call
    // FindTableManager, which needs it, and waiting with it held could deadlock.
    closeHandle();
    // A fan-out holds its reference while it uses the managers it found.
    waitUnreferenced();
    std::lock_guard<std::mutex> g(mutex_);
    // With the owner cleared, a manager deleted after this returns early from unregister.
    for (Entry &e : entries_) e.manager->SetOwner(nullptr);
    TRC1(TRC1_STATE, "forgot %zu table managers", entries_.size());
    entries_.clear();
    byName_.clear();
}

void RemoteManager::open() {
    // The handle opens before closed_ is cleared, so GetManager takes no reference on a handle
    // that is still closed.
    openHandle();
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = false;
}

namespace agf {

// Works on a copy of the list, so the registry is not locked while comparing. A table T served by
// applications A and B gives null and an error that lists "A, B"; on success error is left as it
// was.
TableManager *findTable(std::string_view table, std::string &error) {
    std::vector<RemoteManager::Entry> matches;
    for (const RemoteManager::Entry &e : RemoteManager::instance().tables())
        if (e.table == table) matches.push_back(e);
    if (matches.size() == 1) return matches[0].manager;
    if (matches.empty()) {
        error = "unknown table '" + std::string(table) + "'";
        return nullptr;
    }
    std::string applications;
    for (const RemoteManager::Entry &e : matches)
        applications += (applications.empty() ? "" : ", ") + e.application;
    error = "table '" + std::string(table) + "' is served by several applications (" +
            applications + ")";
    return nullptr;
}

} // namespace agf
