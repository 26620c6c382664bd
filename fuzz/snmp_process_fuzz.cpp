// snmp_process_message over arbitrary datagrams, with the harness's users, access rows, a
// test module and the recording hooks: every request type reaches the managed-object handler
// and is answered, every notification reaches a hook.
#include "snmp_process_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (snmpfuzz::set_up_harness(), true);
    (void)ready;
    if (size > 65507) return 0;
    snmpfuzz::process_input(data, size);
    snmp_clear_engine_table();
    return 0;
}
