// The manager tests' response hook: every finished request is recorded with its bindings as
// text, the USM report code the queue kept for it, and whether it ended without an answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "snmpmgr.h"

namespace snmprecord {

struct Answer {
    int calls = 0;
    bool timedOut = false;
    int reportRc = 0;
    int32_t errorStatus = 0;
    std::vector<std::pair<std::string, std::string>> bindings;  // OID, value text
};

// The binding's value as text: numbers in decimal, strings as snmpGetValue renders them,
// OIDs dotted.
std::string value_text(const VarBind &vb);
// Bindings of a decoded response.
std::vector<std::pair<std::string, std::string>> bindings_of(SnmpDecodedPDU d);
// Waits up to timeout_ms for the request's hook call; the answer (calls 0 when none came).
Answer wait_for(int32_t id, int timeout_ms);
int calls(int32_t id);
void clear();
// Requests whose caller is this polling group go to the polling groups' hook (on) or are
// recorded again (off).
void forward_to_group(void *group, bool on);

}  // namespace snmprecord
