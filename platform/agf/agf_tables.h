// The tables the agent serves: one entry per registered table manager, in registration
// order.  The agent's table managers register here; the control verbs look tables up.
#ifndef AGF_TABLES_H
#define AGF_TABLES_H

#include <mutex>
#include <string>
#include <vector>

class TableManager; // the agent's table managers derive from it

namespace agf {

struct TableEntry {
    std::string application;
    std::string table;
    TableManager *manager = nullptr; // borrowed: the manager unregisters before it goes
};

class TableRegistry {
public:
    static TableRegistry &instance();

    // False when the application already has a table of that name, or a name is empty.
    bool add(const std::string &application, const std::string &table, TableManager *manager);
    // Removes every entry of this manager.
    void remove(const TableManager *manager);
    TableManager *find(const std::string &application, const std::string &table) const;
    std::vector<TableEntry> list() const;

private:
    mutable std::mutex mutex_;
    std::vector<TableEntry> entries_;
};

} // namespace agf

#endif // AGF_TABLES_H
