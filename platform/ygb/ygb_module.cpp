// Module registration, by module name.
#include "ygb_module.h"

#include "ywn.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Keeps a process-wide table from module name to the caller's record. Registration stores the
// pointer and lookup returns that same pointer; one mutex guards the table, but not the records
// themselves. Entries are searched in the record directly, without the lock.
std::mutex &modulesMutex()
{
    static std::mutex m;
    return m;
}
std::map<std::string, const YGB_ModuleRecord *> &modules()
{
    // Allocated once and not deleted, so it stays usable while other static objects are destroyed.
    static auto *m = new std::map<std::string, const YGB_ModuleRecord *>;
    return *m;
}

// Stops at the field's width, since a name that fills its field has no NUL.
std::string fixedText(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

} // namespace

extern "C" int YGB1_RegisterModule(const YGB_ModuleRecord *record, int flags)
{
    TRC1_FUNCTION();
    if (record == nullptr || record->name[0] == '\0' || record->count < 0 || record->count > 1024 ||
        (record->count > 0 && record->entries == nullptr))
        return YGB_MODULE_BAD_RECORD;
    std::string name = fixedText(record->name, sizeof record->name);
    TRC1(TRC1_STATE, "module %s registered with %d entries (flags %d)", name.c_str(), (int)record->count, flags);
    std::lock_guard<std::mutex> lock(modulesMutex());
    modules()[name] = record;
    return YGB_MODULE_OK;
}

extern "C" const YGB_ModuleRecord *YGB1_FindModule(const char *name)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(modulesMutex());
    auto it = modules().find(name);
    return it == modules().end() ? nullptr : it->second;
}

extern "C" YGB_ModuleFunction YGB1_FindEntry(const YGB_ModuleRecord *record, const char *entry)
{
    if (record == nullptr || entry == nullptr) return nullptr;
    // The first match wins if two entries share a name; a count of 0 never touches the entries
    // pointer.
    for (int64_t i = 0; i < record->count; ++i)
        if (fixedText(record->entries[i].name, sizeof record->entries[i].name) == entry)
            return record->entries[i].function;
    return nullptr;
}

extern "C" void YGB1_ForgetModule(const char *name)
{
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(modulesMutex());
    modules().erase(name);
}
