#include "agf_tables.h"

#include <algorithm>

namespace agf {

TableRegistry &TableRegistry::instance() {
    static TableRegistry &registry = *new TableRegistry(); // outlives static destructors
    return registry;
}

bool TableRegistry::add(const std::string &application, const std::string &table,
                        TableManager *manager) {
    if (application.empty() || table.empty()) return false;
    std::lock_guard<std::mutex> g(mutex_);
    for (const TableEntry &e : entries_)
        if (e.application == application && e.table == table) return false;
    entries_.push_back({application, table, manager});
    return true;
}

void TableRegistry::remove(const TableManager *manager) {
    std::lock_guard<std::mutex> g(mutex_);
    std::erase_if(entries_, [manager](const TableEntry &e) { return e.manager == manager; });
}

TableManager *TableRegistry::find(const std::string &application, const std::string &table) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const TableEntry &e : entries_)
        if (e.application == application && e.table == table) return e.manager;
    return nullptr;
}

std::vector<TableEntry> TableRegistry::list() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_;
}

} // namespace agf
