// The trap configuration file's loader over generated files: whatever loads, every definition
// is whole (its texts end, its description within 255 characters), the look-up finds each
// definition's triple, and a reload of a file without statements keeps it.
#include "fuzz_scratch.h"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snmptrapcnfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static const std::string path = fuzzscratch::file("trapcnfg");
    static const std::string empty = path + ".empty";
    static bool once = [] {
        FILE *e = fopen(empty.c_str(), "wb");
        if (e) fclose(e);
        return true;
    }();
    (void)once;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (loadTrapConfigurationFile(path.c_str()) == 0) {
        SVC1_GetLock(trapConfigurationLock());
        const TrapConfigurationBlock *b = TCB;
        for (int i = 0; i < b->trapCount; ++i) {
            const TrapSpec *t = &b->traps[i];
            if (!t->oid || !t->name || !t->sourceText || !t->enterpriseName) fuzzscratch::abortRun();
            if (t->description && strlen(t->description) > TRAP_DESCRIPTION_MAX) fuzzscratch::abortRun();
            const TrapSpec *found = locateTrapSpec(t->oid, t->generic, t->specific);
            if (!found || strcmp(found->oid, t->oid) != 0 || found->generic != t->generic) fuzzscratch::abortRun();
        }
        const TrapConfigurationBlock *before = TCB;
        SVC1_ReleaseLock(trapConfigurationLock());
        if (loadTrapConfigurationFile(empty.c_str()) != -1 || TCB != before) fuzzscratch::abortRun();
    }
    releaseTrapConfigurationArrays();
    return 0;
}
