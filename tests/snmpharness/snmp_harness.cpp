// The SNMP engine on UDP sockets of 127.0.0.1 and ::1 for the tests that drive it with
// net-snmp's tools: the local engine as the manager start-up sets it, users, contexts, access
// rows, views and notification targets from a small text file, and a test module with scalars
// of every SMI type, a writable INTEGER 0-100, a read-only one, a Counter64 and a table of five
// rows, and the engine's counters.  Prints "ports P4 P6" once it listens, a line per notification and Report the engine
// hands over, and ends on SIGTERM.
//
// With --mib the agent-side MIB modules serve their subtrees (usmUser, vacmMIBObjects,
// snmpTargetObjects, snmpCommunityMIBObjects, the snmp, snmpSet, system and statistics groups;
// the
// default context comes from the VACM module's start).
//
//   snmp_harness [--port4 N] [--port6 N] [--engine-id HEX] [--mibtree] [--mib] [--config FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "snmp_community.h"
#include "snmp_dynconf.h"
#include "snmp_fwrkmib.h"
#include "snmp_groups.h"
#include "snmp_hooks.h"
#include "snmp_mh.h"
#include "snmp_mibstats.h"
#include "snmp_mibtree.h"
#include "snmp_moh.h"
#include "snmp_gen.h"
#include "snmp_notify.h"
#include "snmp_stats.h"
#include "snmp_target.h"
#include "snmp_notifytab.h"
#include "snmp_print.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"
#include "test_ports.h"

namespace {
// The handlers only set these flags; main's loop does the work between datagrams. A sig_atomic_t
// store is about all a handler may do portably, so printing or calling the engine has to stay out
// of them.
volatile sig_atomic_t stopping = 0;
void on_term(int) { stopping = 1; }
// SIGUSR2 asks for one aging pass. Several signals that arrive before the loop looks at the flag
// give a single pass.
volatile sig_atomic_t aging = 0;
void on_usr2(int) { aging = 1; }
volatile sig_atomic_t dump = 0;
void on_usr1(int) { dump = 1; }

// The test module below 1.3.6.1.4.1.57005.9.
const std::vector<uint32_t> kModule = {1, 3, 6, 1, 4, 1, 57005, 9};
// One readable object instance. The oid is complete, with the prefix and the trailing .0 or row
// index, and value holds the raw bytes exactly as they are handed to a value container of that
// type.
struct Instance {
    std::vector<uint32_t> oid;
    uint8_t type;
    std::vector<uint8_t> value;
    bool writable;
};
// Must stay in ascending OID order, because GETNEXT in module takes the first entry greater than
// the requested name. make_module adds them in that order, so a new object has to go in at its
// sorted place.
std::vector<Instance> instances;
// Index into instances and the value before the commit. The index stays good because instances
// does not change its size once make_module has run.
std::vector<std::pair<size_t, std::vector<uint8_t>>> undo_log;

// Copies the number in host byte order, the form in which SNMP_INT and the engine's counters hold
// it in memory; no network order is applied here.
std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> txt(const std::string &s) { return {s.begin(), s.end()}; }

// Takes the OID below kModule, so {1, 0} becomes 1.3.6.1.4.1.57005.9.1.0. Entries are read-only
// unless the last argument says otherwise.
void add(std::vector<uint32_t> tail, uint8_t type, std::vector<uint8_t> value, bool writable = false) {
    std::vector<uint32_t> oid = kModule;
    oid.insert(oid.end(), tail.begin(), tail.end());
    instances.push_back({oid, type, std::move(value), writable});
}

void make_module() {
    add({1, 0}, SNMP_SMI_INTEGER, u32(42), true);  // writable, 0-100
    add({2, 0}, SNMP_SMI_INTEGER, u32(7));
    add({3, 0}, SNMP_SMI_OCTET_STRING, txt("harness text"));
    // The OID value is stored as its dotted text, not as an array of sub-identifiers as the
    // instance names are.
    add({4, 0}, SNMP_SMI_OBJECT_IDENTIFIER, txt("1.3.6.1.4.1.57005.9.4"));
    // Goes through memcpy both here and in u32, so the stored bytes are 10, 1, 2, 3 on a host of
    // either byte order.
    uint8_t ip[4] = {10, 1, 2, 3};
    uint32_t ipv;
    memcpy(&ipv, ip, 4);
    add({5, 0}, SNMP_SMI_IPADDRESS, u32(ipv));
    // Larger than 2147483647, so a reader that treats the counter as signed would show a negative
    // number.
    add({6, 0}, SNMP_SMI_COUNTER32, u32(4000000000u));
    add({7, 0}, SNMP_SMI_GAUGE32, u32(123456));
    add({8, 0}, SNMP_SMI_TIMETICKS, u32(360000));
    std::vector<uint8_t> c64(8);
    // The high word comes first: 1 * 4294967296 + 2 gives 4294967298, a value that a 32-bit
    // counter could not hold and that shows swapped words at once.
    uint32_t words[2] = {1, 2};  // high, low
    memcpy(c64.data(), words, 8);
    add({9, 0}, SNMP_SMI_COUNTER64, c64);
    add({10, 0}, SNMP_SMI_OPAQUE, {0xde, 0xad});
    for (uint32_t row = 1; row <= 5; row++) add({11, 1, 1, row}, SNMP_SMI_INTEGER, u32(row * 100), true);
    for (uint32_t row = 1; row <= 5; row++) add({11, 1, 2, row}, SNMP_SMI_OCTET_STRING, txt("row " + std::to_string(row)));
}

std::vector<uint32_t> arcs(const snmp_container *c) { return {SNMP_SUBIDS(c), SNMP_SUBIDS(c) + c->size_in_use}; }

std::string dotted(const std::vector<uint32_t> &a) {
    std::string s;
    for (uint32_t x : a) s += (s.empty() ? "" : ".") + std::to_string(x);
    return s;
}

// Reuses the binding's value container if there is one and creates one otherwise. The call may
// hand back another container, so the pointer is stored again; on failure the binding's pointer is
// left alone and the caller answers with genErr.
int set_value(snmp_varBind *vb, const Instance &in) {
    snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, in.value.data(), in.value.size(), in.type, 0)
                                  : snmp_create_value_container(in.value.data(), in.value.size(), in.type, 0);
    if (!c) return -1;
    vb->value = c;
    return 0;
}

// The callback for the subtree main registers. One call carries one operation for a batch of
// bindings, and a SET comes as separate calls for test, commit, undo and final. Nothing may change
// in the test phase; commit saves the old value in undo_log so that a later undo can restore it.
int module(snmp_binder *b) {
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        auto name = arcs(vb->name);
        // The exact match serves GET and the SET phases. GETNEXT does its own search, as its name
        // need not exist.
        auto it = std::find_if(instances.begin(), instances.end(), [&](const Instance &in) { return in.oid == name; });
        switch (b->operation) {
        case SNMP_OP_GET:
            if (it == instances.end()) {
                // Tells a wrong instance from an unknown object by comparing all but the last arc.
                // 9.1.5 shares 9.1 with the instance 9.1.0 and gives noSuchInstance, while 9.12.0
                // matches nothing and gives noSuchObject. The size test comes first because
                // std::equal would otherwise read past a shorter name.
                bool object = std::any_of(instances.begin(), instances.end(), [&](const Instance &in) {
                    return name.size() >= in.oid.size() - 1 &&
                           std::equal(in.oid.begin(), in.oid.end() - 1, name.begin());
                });
                if (object) do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME);
                else do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME);
            } else if (set_value(vb, *it)) {
                return doGenErr(b);
            }
            break;
        case SNMP_OP_GETNEXT: {
            // Vector comparison is lexicographic and a prefix sorts before its extensions, which
            // is OID order. The bare prefix ending in 9 therefore leads to 9.1.0, 9.1.0 to 9.2.0,
            // and 9.10.0 to the first table cell 9.11.1.1.1.
            auto next = std::find_if(instances.begin(), instances.end(), [&](const Instance &in) { return in.oid > name; });
            if (next == instances.end()) {
                do_endOfMibView(vb);
                // Keeps the first binding that ran off the end, counted from 1. The other bindings
                // are still answered, and the return value at the bottom reports the condition for
                // the whole batch.
                if (!b->error_index) b->error_index = static_cast<int32_t>(i) + 1;
                break;
            }
            // The name container may be replaced while it is filled, so the result is stored back
            // and checked before the value is set.
            vb->name = snmp_fill_container_with_oid_by_int(vb->name, next->oid.data(), next->oid.size());
            if (!vb->name || set_value(vb, *next)) return doGenErr(b);
            break;
        }
        case SNMP_OP_SET_TEST:
            // Set before the checks so that each early return leaves the index on the offending
            // binding, and cleared again once the binding has passed them all.
            b->error_index = static_cast<int32_t>(i) + 1;
            if (it == instances.end()) return doNoCreation(b);
            if (!it->writable) return doNotWritable(b);
            // The type is checked before the value is read, since SNMP_INT makes sense only for an
            // integer container. With the range below, 100 is accepted while 101 and -1 give
            // wrongValue.
            if (vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
            if (SNMP_INT(vb->value) < 0 || SNMP_INT(vb->value) > 100) return doWrongValue(b);
            b->error_index = 0;
            break;
        case SNMP_OP_COMMIT: {
            if (it == instances.end()) return doCommitFailed(b);
            // The old value has to be logged before the assignment two lines down overwrites it.
            undo_log.push_back({static_cast<size_t>(it - instances.begin()), it->value});
            int32_t v = SNMP_INT(vb->value);
            it->value = u32(static_cast<uint32_t>(v));
            printf("commit %s %d\n", dotted(it->oid).c_str(), v);
            break;
        }
        case SNMP_OP_UNDO:
            printf("undo %s\n", dotted(name).c_str());
            for (auto u = undo_log.rbegin(); u != undo_log.rend(); ++u)
                if (instances[u->first].oid == name) {
                    instances[u->first].value = u->second;
                    break;
                }
            break;
        // Ends the SET: the saved values are dropped so that they cannot be taken for those of the
        // next request.
        case SNMP_OP_FINAL: undo_log.clear(); break;
        default: return doGenErr(b);
        }
    }
    // The commit and undo lines must reach a test that reads them through a pipe, where stdout is
    // block buffered.
    fflush(stdout);
    // -2 tells the caller that at least one GETNEXT binding found no successor here; error_index
    // holds the first of them.
    return b->operation == SNMP_OP_GETNEXT && b->error_index ? -2 : 0;
}

// The engine's counters, read-only but for snmpEnableAuthenTraps: the snmp group, usmStats, the MPD statistics and the
// context counters, for the tests to read what a datagram counted.
struct Counter {
    // The value is a pointer into the engine's own arrays, so a read shows the count at that
    // moment and not a copy from start-up.
    std::vector<uint32_t> oid;
    uint32_t *value;
    uint8_t type;
};
// Sorted by OID like instances, and for the same reason: counters_request takes the first greater
// entry as the successor.
std::vector<Counter> counters;
// The subtrees main registers for counters_request, which also uses them to keep a GETNEXT inside
// its own group. None is longer than nine arcs, the length of the shortest counter OID, so a
// prefix comparison cannot run past a counter's end.
const std::vector<std::vector<uint32_t>> kCounterGroups = {
    {1, 3, 6, 1, 2, 1, 11}, {1, 3, 6, 1, 6, 3, 11, 2, 1}, {1, 3, 6, 1, 6, 3, 12, 1}, {1, 3, 6, 1, 6, 3, 15, 1, 1}};

const std::vector<uint32_t> kEnableAuthenTraps = {1, 3, 6, 1, 2, 1, 11, 30, 0};
// The value before the last commit, for the undo phase. One slot does where module needs a log,
// because only one object here is writable.
uint32_t enable_authen_traps_was;

void make_counters() {
    // Has to run before the configuration is read, or it would overwrite the value of an
    // authentraps line.
    snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = 2;  // disabled unless the file says otherwise
    for (uint32_t i : {1u, 2u, 3u, 4u, 5u, 6u, 30u, 31u, 32u})
        counters.push_back({{1, 3, 6, 1, 2, 1, 11, i, 0}, &snmpgroup[i], i == 30 ? SNMP_SMI_INTEGER : SNMP_SMI_COUNTER32});
    // The array index is also the object's arc, so counting starts at 1 and slot 0 is not served.
    for (uint32_t i = 1; i < std::size(mpdStats_a); i++)
        counters.push_back({{1, 3, 6, 1, 6, 3, 11, 2, 1, i, 0}, &mpdStats_a[i], SNMP_SMI_COUNTER32});
    for (uint32_t i : {4u, 5u}) counters.push_back({{1, 3, 6, 1, 6, 3, 12, 1, i, 0}, &applStats_a[i], SNMP_SMI_COUNTER32});
    for (uint32_t i = 1; i < std::size(usmStats_a); i++)
        counters.push_back({{1, 3, 6, 1, 6, 3, 15, 1, 1, i, 0}, &usmStats_a[i], SNMP_SMI_COUNTER32});
}

// Copies the live counter to a local first, then fills the binding in the same way as set_value.
int counter_value(snmp_varBind *vb, const Counter &c) {
    uint32_t v = *c.value;
    snmp_container *n = vb->value ? snmp_replace_container_value(vb->value, &v, 4, c.type, 0)
                                  : snmp_create_value_container(&v, 4, c.type, 0);
    if (!n) return -1;
    vb->value = n;
    return 0;
}

// The counterpart of module for the engine's counters. It is registered without the final phase,
// so it keeps no log to clear, and a GET that misses gives noSuchObject without looking for a
// matching object.
int counters_request(snmp_binder *b) {
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        auto name = arcs(vb->name);
        switch (b->operation) {
        case SNMP_OP_GET: {
            auto it = std::find_if(counters.begin(), counters.end(), [&](const Counter &c) { return c.oid == name; });
            if (it == counters.end()) do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME);
            else if (counter_value(vb, *it)) return doGenErr(b);
            break;
        }
        case SNMP_OP_GETNEXT: {
            // The next counter inside the subtree the binding was handed for.
            auto group = std::find_if(kCounterGroups.begin(), kCounterGroups.end(), [&](const std::vector<uint32_t> &g) {
                return name.size() >= g.size() && std::equal(g.begin(), g.end(), name.begin());
            });
            // The successor must also lie in the group the request fell into. After
            // 1.3.6.1.2.1.11.32.0 the next entry is 1.3.6.1.6.3.11.2.1.1.0, which fails the prefix
            // test, so the answer is endOfMibView rather than an object of another subtree.
            auto next = std::find_if(counters.begin(), counters.end(), [&](const Counter &c) {
                return c.oid > name && group != kCounterGroups.end() && std::equal(group->begin(), group->end(), c.oid.begin());
            });
            if (next == counters.end()) {
                do_endOfMibView(vb);
                if (!b->error_index) b->error_index = static_cast<int32_t>(i) + 1;
                break;
            }
            vb->name = snmp_fill_container_with_oid_by_int(vb->name, next->oid.data(), next->oid.size());
            if (!vb->name || counter_value(vb, *next)) return doGenErr(b);
            break;
        }
        case SNMP_OP_SET_TEST:
            // snmpEnableAuthenTraps alone is writable: enabled(1) or disabled(2).
            b->error_index = static_cast<int32_t>(i) + 1;
            if (name != kEnableAuthenTraps) return doNotWritable(b);
            if (vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
            if (SNMP_INT(vb->value) != 1 && SNMP_INT(vb->value) != 2) return doWrongValue(b);
            b->error_index = 0;
            break;
        case SNMP_OP_COMMIT:
            enable_authen_traps_was = snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS];
            snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = static_cast<uint32_t>(SNMP_INT(vb->value));
            printf("commit %s %d\n", dotted(name).c_str(), SNMP_INT(vb->value));
            break;
        case SNMP_OP_UNDO: snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = enable_authen_traps_was; break;
        default: break;
        }
    }
    return b->operation == SNMP_OP_GETNEXT && b->error_index ? -2 : 0;
}

// Takes two digits per octet, so "80001f" gives 0x80, 0x00, 0x1f. A single digit left over at the
// end is dropped, which makes a one-digit string come out empty.
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Borrows the string's bytes, so the string must outlive the result; configure passes it texts
// from kept. An empty string becomes a null pointer with length 0.
snmp_adminString admin(const std::string &s) {
    return {static_cast<uint32_t>(s.size()), (uint8_t *)(s.empty() ? nullptr : s.data())};
}

std::deque<std::string> kept;  // texts a line's records borrow (a deque: they stay where they are)

// A lone "-" stands for the empty text, because a field read with >> can never be empty. Nothing
// is removed from kept, so the returned reference holds until the program ends.
const std::string &keep(std::string s) {
    kept.push_back(s == "-" ? "" : s);
    return kept.back();
}

// Every word other than the two tested ones, a misspelt one included, gives level 1, noAuthNoPriv.
int32_t level_of(const std::string &l) { return l == "authPriv" ? 3 : l == "authNoPriv" ? 2 : 1; }

// The code of the last add a configuration line made.
int last_code;
// With --mib every table line also enters the dynamic configuration list, the line as its text.
bool mib_mode;

// Callers chain this with && before the module's own add, so with --mib a record the list refuses
// never reaches the module, and last_code keeps the list's code. Without --mib it does nothing and
// lets the add go ahead.
bool dyn_take(int32_t type, void *record, const std::string &line) {
    if (!mib_mode) return true;
    return (last_code = dynInitializeConfigList(type, record, line.c_str())) == 0;
}

const uint8_t *bytes_or_null(const std::string &s) {
    return s.empty() ? nullptr : reinterpret_cast<const uint8_t *>(s.data());
}

// Set when a line lacks one of its fields (or a number is not one).
bool missing_fields;

// Returns false so that a caller can return it directly; the flag makes main report missing fields
// instead of a code.
bool incomplete() {
    missing_fields = true;
    return false;
}

// One configuration line; false for a bad one.
bool configure(const std::string &line) {
    // Both are cleared for each line, or the message for a bad line could show what an earlier one
    // left behind.
    last_code = 0;
    missing_fields = false;
    std::istringstream in(line);
    std::string kind;
    // Blank lines and those whose first word starts with # count as taken.
    if (!(in >> kind) || kind[0] == '#') return true;
    if (kind == "user" || kind == "localuser") {
        // localuser: under the local engine ID, so that usmUserTable serves it; an optional
        // storage type follows (nonVolatile by default).
        std::string name, auth, apass, priv, ppass;
        int storage = kind == "user" ? 2 : 3;
        // All five fields are required even for a user without authentication or privacy; the
        // password fields are then fillers that are read and not used.
        if (!(in >> name >> auth >> apass >> priv >> ppass)) return incomplete();
        // A word that is not a number makes >> store 0 in storage, so the default has to be set
        // again after a failed read.
        if (kind == "localuser" && !(in >> storage)) storage = 3;
        // Zeroed so that whatever is not filled in stays null with length 0: the engine ID for a
        // plain user, the protocol and password for "none".
        snmp_usm_user_config c{};
        if (kind == "localuser") {
            // Needs the local engine ID to be set already, which is why main reads the
            // configuration only after the engine has started.
            c.engineID_len = engine_ID_len;
            c.engineID = engine_ID;
        }
        c.userName_len = static_cast<uint32_t>(name.size());
        c.userName = reinterpret_cast<const uint8_t *>(name.data());
        if (auth != "none") {
            c.authPassword_len = static_cast<uint32_t>(apass.size());
            c.authPassword = reinterpret_cast<const uint8_t *>(apass.data());
            // "sha" selects HMAC-SHA and every other word except "none" selects HMAC-MD5.
            c.auth_protocol = auth == "sha" ? "1.3.6.1.6.3.10.1.1.3" : "1.3.6.1.6.3.10.1.1.2";
        }
        if (priv == "des") {
            c.privPassword_len = static_cast<uint32_t>(ppass.size());
            c.privPassword = reinterpret_cast<const uint8_t *>(ppass.data());
            c.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
        }
        c.storage_type = storage;
        c.row_status = 1;
        return dyn_take(DYN_USM_USER, &c, line) && (last_code = snmp_usm_add_user_entry(&c)) == 0;
    }
    if (kind == "context") {
        std::string name;
        if (!(in >> name)) return incomplete();
        snmp_adminString s = admin(keep(name));
        return (last_code = snmp_vacm_add_context_entry(&s)) == 0;
    }
    if (kind == "group") {
        int model;
        std::string sec, group;
        if (!(in >> model >> sec >> group)) return incomplete();
        snmp_vacm_group_config g = {model, admin(keep(sec)), admin(keep(group)), 3, 1};
        return dyn_take(DYN_VACM_GROUP, &g, line) && (last_code = snmp_vacm_add_group_entry(&g)) == 0;
    }
    if (kind == "access") {
        std::string group, context, level, rv, wv, nv;
        int model;
        if (!(in >> group >> context >> model >> level >> rv >> wv >> nv)) return incomplete();
        // Filled by position: the 1 after the level is the context match, and the closing 3 and 1
        // are the storage type and the row status. A "-" for a view gives that access row an empty
        // view name.
        snmp_vacm_access_config a = {admin(keep(group)), admin(keep(context)), model, level_of(level), 1,
                                     admin(keep(rv)), admin(keep(wv)), admin(keep(nv)), 3, 1};
        return dyn_take(DYN_VACM_ACCESS, &a, line) && (last_code = snmp_vacm_add_access_entry(&a)) == 0;
    }
    if (kind == "view") {
        std::string name, subtree, type;
        if (!(in >> name >> subtree >> type)) return incomplete();
        // The container is needed only for the list's record, since the VACM call below takes the
        // subtree as text. It is freed before the list's answer is looked at, so a refused record
        // does not leak it. A subtree that does not parse is refused with last_code still 0.
        snmp_container *oid = snmp_create_oid_container(subtree.c_str());
        if (!oid) return false;
        snmp_vacm_view_config v = {admin(keep(name)), oid, nullptr, type == "excluded" ? 2 : 1, 3, 1};
        bool ok = dyn_take(DYN_VACM_VIEW, &v, line);
        snmp_free_container(oid);
        return ok && (last_code = snmp_vacm_add_viewFamilyMember(name.c_str(), subtree.c_str(), nullptr,
                                                                 type == "excluded" ? 2 : 1, 3)) == 0;
    }
    if (kind == "target") {
        std::string addr, who, level;
        int port, version;
        if (!(in >> addr >> port >> version >> who >> level)) return incomplete();
        snmp_net_addr a{};
        a.domain = SNMP_DOMAIN_UDP;
        // The notation decides the family, 1 for IPv4 and 2 for IPv6, the same numbers main sets
        // for the origin of a datagram. IPv4 is tried first; text that is neither refuses the
        // line.
        if (inet_pton(AF_INET, addr.c_str(), a.address.address) == 1) a.address.family = 1;
        else if (inet_pton(AF_INET6, addr.c_str(), a.address.address) == 1) a.address.family = 2;
        else return false;
        a.port = htons(static_cast<uint16_t>(port));
        const std::string &w = keep(who);
        // The same field of the line is the user name for version 3 and the community for the
        // others, and the unused one is passed as null.
        return snmp_notify_add_target(&a, version, version == 3 ? nullptr : w.c_str(), version == 3 ? w.c_str() : nullptr,
                                      level_of(level)) == 0;
    }
    if (kind == "targetaddr") {
        // targetaddr NAME ADDRESS PORT TAGS|- PARAMS [STORAGE [STATUS]]
        std::string name, addr, tags, params;
        // Optional fields work through these defaults: when the line ends early, >> fails before
        // it touches its target. With only a storage type given, storage changes and status stays
        // 1.
        int port = 0, storage = 3, status = 1;
        if (!(in >> name >> addr >> port >> tags >> params)) return incomplete();
        in >> storage >> status;
        snmp_net_addr a{};
        a.domain = SNMP_DOMAIN_UDP;
        if (inet_pton(AF_INET, addr.c_str(), a.address.address) == 1) a.address.family = 1;
        else if (inet_pton(AF_INET6, addr.c_str(), a.address.address) == 1) a.address.family = 2;
        else return false;
        a.port = htons(static_cast<uint16_t>(port));
        const std::string &n = keep(name), &t = keep(tags), &p = keep(params);
        // After the address come the timeout, 1500, and the retry count, 3, which are fixed for
        // each target of this kind. An empty tag list goes in as a null pointer with length 0.
        snmp_target_addr_config c = {static_cast<uint32_t>(n.size()), reinterpret_cast<const uint8_t *>(n.data()), &a,
                                     1500, 3, static_cast<uint32_t>(t.size()), bytes_or_null(t),
                                     static_cast<uint32_t>(p.size()), reinterpret_cast<const uint8_t *>(p.data()),
                                     storage, status, nullptr, 484};
        return dyn_take(DYN_TARGET_ADDR, &c, line) && (last_code = snmp_target_add_addr_entry(&c)) == 0;
    }
    if (kind == "targetparams") {
        // targetparams NAME MPMODEL SECMODEL SECNAME LEVEL [STORAGE [STATUS]]
        std::string name, sec, level;
        int mp = 0, model = 0, storage = 3, status = 1;
        if (!(in >> name >> mp >> model >> sec >> level)) return incomplete();
        in >> storage >> status;
        const std::string &n = keep(name), &sn = keep(sec);
        snmp_target_params_config c = {static_cast<uint32_t>(n.size()), reinterpret_cast<const uint8_t *>(n.data()), mp,
                                       model, static_cast<uint32_t>(sn.size()), reinterpret_cast<const uint8_t *>(sn.data()),
                                       level_of(level), storage, status};
        return dyn_take(DYN_TARGET_PARAMS, &c, line) && (last_code = snmp_target_add_params_entry(&c)) == 0;
    }
    if (kind == "community") {
        // community INDEX NAME SECNAME CONTEXT|- TAG|- [STORAGE [STATUS]], under the local engine ID
        std::string index, name, sec, context, tag;
        int storage = 3, status = 1;
        if (!(in >> index >> name >> sec >> context >> tag)) return incomplete();
        in >> storage >> status;
        // The context "-" is the empty context name, as the dynamic configuration list takes it.
        const std::string &i = keep(index), &n = keep(name), &sn = keep(sec), &t = keep(tag);
        // Stored without keep, which would turn "-" into an empty text; the list is to receive the
        // dash itself.
        kept.push_back(context);
        const std::string &cx = kept.back();
        auto bytes = [](const std::string &x) { return reinterpret_cast<const uint8_t *>(x.data()); };
        snmp_community_config c = {static_cast<uint32_t>(i.size()), bytes(i), static_cast<uint32_t>(n.size()), bytes(n),
                                   static_cast<uint32_t>(sn.size()), bytes(sn), engine_ID_len, engine_ID,
                                   static_cast<uint32_t>(cx.size()), bytes_or_null(cx), static_cast<uint32_t>(t.size()),
                                   bytes_or_null(t), storage, status};
        if (!dyn_take(DYN_COMMUNITY, &c, line)) return false;
        // The list has had its record by now, so the same struct can be changed for the community
        // table, which gets the empty context as null and 0.
        if (cx == "-") {
            c.contextName = nullptr;
            c.contextName_len = 0;
        }
        return (last_code = snmp_community_add_comm_entry(&c)) == 0;
    }
    if (kind == "notify") {
        // notify NAME TAG|- TYPE(1 trap, 2 inform) [STORAGE [STATUS]]
        std::string name, tag;
        int type = 1, storage = 3, status = 1;
        if (!(in >> name >> tag >> type)) return incomplete();
        in >> storage >> status;
        const std::string &n = keep(name), &t = keep(tag);
        snmp_notify_notify_config c = {static_cast<uint32_t>(n.size()), reinterpret_cast<const uint8_t *>(n.data()),
                                       static_cast<uint32_t>(t.size()), bytes_or_null(t), type, storage, status};
        return dyn_take(DYN_NOTIFY, &c, line) && (last_code = snmp_notify_add_notify_entry(&c)) == 0;
    }
    if (kind == "filterprofile") {
        // filterprofile PARAMS PROFILE [STORAGE [STATUS]]
        std::string params, profile;
        int storage = 3, status = 1;
        if (!(in >> params >> profile)) return incomplete();
        in >> storage >> status;
        const std::string &p = keep(params), &f = keep(profile);
        snmp_notify_filter_profile_config c = {static_cast<uint32_t>(p.size()), reinterpret_cast<const uint8_t *>(p.data()),
                                               static_cast<uint32_t>(f.size()), reinterpret_cast<const uint8_t *>(f.data()),
                                               storage, status};
        return dyn_take(DYN_NOTIFY_FILTER_PROFILE, &c, line) && (last_code = snmp_notify_add_filter_profile_entry(&c)) == 0;
    }
    if (kind == "filter") {
        // filter PROFILE SUBTREE included|excluded
        std::string profile, subtree, type;
        if (!(in >> profile >> subtree >> type)) return incomplete();
        // As for a view, the container lives only for the list's record and is freed before the
        // result is tested.
        snmp_container *oid = snmp_create_oid_container(subtree.c_str());
        if (!oid) return false;
        snmp_notify_filter_config f = {static_cast<uint32_t>(profile.size()), reinterpret_cast<const uint8_t *>(profile.data()),
                                       oid, nullptr, type == "excluded" ? 2 : 1, 3, 1};
        bool ok = dyn_take(DYN_NOTIFY_FILTER, &f, line);
        snmp_free_container(oid);
        return ok && (last_code = snmp_notify_add_filterMember(profile.c_str(), subtree.c_str(), nullptr,
                                                         type == "excluded" ? 2 : 1, 3)) == 0;
    }
    if (kind == "sysor") {
        // sysor OID DESCRIPTION...: a sysORTable row
        std::string oid, descr;
        if (!(in >> oid)) return incomplete();
        // std::ws skips the gap after the OID, and getline then takes the rest of the line, so the
        // description may hold spaces.
        std::getline(in >> std::ws, descr);
        return (last_code = snmp_add_agent_capabilities(oid.c_str(), descr.c_str())) == 0;
    }
    if (kind == "authentraps") {
        int v;
        if (!(in >> v)) return incomplete();
        snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

int bind_udp(int family, uint16_t port, uint16_t *bound) { return testports::bindLoopback(family, SOCK_DGRAM, port, bound); }

// -- the dynamic configuration list on SIGUSR1: keys and community names masked, no texts --

const char kMasked[] = "********";

// Uses the length and needs no terminator. A null pointer and an empty text both print as nothing.
std::string dyn_bytes(const uint8_t *b, uint32_t n) { return b ? std::string(reinterpret_cast<const char *>(b), n) : ""; }
std::string dyn_admin(const snmp_adminString &s) { return dyn_bytes(s.bytes, s.length); }
// Two digits per octet with the leading zero kept, so 0x0a prints as 0a; t has room for those two
// and the terminator.
std::string dyn_hex(const uint8_t *b, uint32_t n) {
    std::string h;
    for (uint32_t i = 0; b && i < n; i++) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b[i]);
        h += t;
    }
    return h;
}
// The engine allocates the text and the caller has to free it, hence the copy into a string first.
// A container that cannot be converted prints as ?.
std::string dyn_oid(const snmp_container *c) {
    if (!c) return "none";
    char *t = snmp_oid_to_string(c);
    std::string s = t ? t : "?";
    free(t);
    return s;
}
std::string dyn_mask(const snmp_container *c) { return c ? dyn_hex(SNMP_OCTETS(c), c->size_in_use) : "none"; }

// The type alone decides which struct the untyped record is read as, so each case must name the
// struct that configure passes to dyn_take for that type; a mismatch would read the wrong memory
// without a warning.
std::string dyn_record(int32_t type, const void *rec) {
    if (!rec) return "none";
    std::ostringstream o;
    switch (type) {
    case DYN_USM_USER: {
        auto *r = static_cast<const snmp_usm_user_config *>(rec);
        // The key fields print the same mask whether a key is set or not; the protocol fields show
        // whether the user has authentication or privacy.
        o << "user=" << dyn_bytes(r->userName, r->userName_len) << " engine=" << dyn_hex(r->engineID, r->engineID_len)
          << " auth=" << (r->auth_protocol ? r->auth_protocol : "none") << " priv=" << (r->priv_protocol ? r->priv_protocol : "none")
          << " authKey=" << kMasked << " privKey=" << kMasked << " storage=" << r->storage_type;
        break;
    }
    case DYN_VACM_GROUP: {
        auto *r = static_cast<const snmp_vacm_group_config *>(rec);
        o << "model=" << r->securityModel << " secName=" << dyn_admin(r->securityName) << " group=" << dyn_admin(r->groupName)
          << " storage=" << r->storageType;
        break;
    }
    case DYN_VACM_VIEW: {
        auto *r = static_cast<const snmp_vacm_view_config *>(rec);
        o << "view=" << dyn_admin(r->viewName) << " subtree=" << dyn_oid(r->subtree) << " mask=" << dyn_mask(r->mask)
          << " type=" << r->familyType << " storage=" << r->storageType;
        break;
    }
    case DYN_VACM_ACCESS: {
        auto *r = static_cast<const snmp_vacm_access_config *>(rec);
        o << "group=" << dyn_admin(r->groupName) << " context=" << dyn_admin(r->contextPrefix) << " model=" << r->securityModel
          << " level=" << r->securityLevel << " match=" << r->contextMatch << " read=" << dyn_admin(r->readViewName)
          << " write=" << dyn_admin(r->writeViewName) << " notify=" << dyn_admin(r->notifyViewName) << " storage=" << r->storageType;
        break;
    }
    case DYN_NOTIFY: {
        auto *r = static_cast<const snmp_notify_notify_config *>(rec);
        o << "name=" << dyn_bytes(r->name, r->name_len) << " tag=" << dyn_bytes(r->tag, r->tag_len) << " type=" << r->type
          << " storage=" << r->storageType;
        break;
    }
    case DYN_TARGET_ADDR: {
        auto *r = static_cast<const snmp_target_addr_config *>(rec);
        o << "name=" << dyn_bytes(r->name, r->name_len) << " address=" << (r->address ? snmp_net_addr_to_string(r->address) : "none")
          << " timeout=" << r->timeout << " retries=" << r->retryCount << " tags=" << dyn_bytes(r->tagList, r->tagList_len)
          << " params=" << dyn_bytes(r->params, r->params_len) << " storage=" << r->storageType;
        break;
    }
    case DYN_TARGET_PARAMS: {
        auto *r = static_cast<const snmp_target_params_config *>(rec);
        o << "name=" << dyn_bytes(r->name, r->name_len) << " mp=" << r->mpModel << " model=" << r->securityModel
          << " secName=" << dyn_bytes(r->securityName, r->securityName_len) << " level=" << r->securityLevel
          << " storage=" << r->storageType;
        break;
    }
    case DYN_NOTIFY_FILTER_PROFILE: {
        auto *r = static_cast<const snmp_notify_filter_profile_config *>(rec);
        o << "params=" << dyn_bytes(r->paramsName, r->paramsName_len) << " profile=" << dyn_bytes(r->profileName, r->profileName_len)
          << " storage=" << r->storageType;
        break;
    }
    case DYN_NOTIFY_FILTER: {
        auto *r = static_cast<const snmp_notify_filter_config *>(rec);
        o << "profile=" << dyn_bytes(r->profileName, r->profileName_len) << " subtree=" << dyn_oid(r->subtree)
          << " mask=" << dyn_mask(r->mask) << " type=" << r->type << " storage=" << r->storageType;
        break;
    }
    case DYN_COMMUNITY: {
        auto *r = static_cast<const snmp_community_config *>(rec);
        o << "index=" << dyn_bytes(r->index, r->index_len) << " name=" << kMasked
          << " secName=" << dyn_bytes(r->securityName, r->securityName_len)
          << " engine=" << dyn_hex(r->contextEngineID, r->contextEngineID_len)
          << " context=" << dyn_bytes(r->contextName, r->contextName_len)
          << " tag=" << dyn_bytes(r->transportTag, r->transportTag_len) << " storage=" << r->storageType;
        break;
    }
    default: o << "-";
    }
    return o.str();
}

// The head entry carries no configuration, so the walk starts at the one after it, and a list that
// was never started prints no entries. The strings made for committed and pending live until
// printf returns, which keeps their c_str pointers valid.
void print_dyn_list() {
    printf("dyn list\n");
    for (const dynConfigListEntry *e = dynConfigListHeadPtr ? dynConfigListHeadPtr->next : nullptr; e; e = e->next)
        printf("dyn type=%d changed=%d text=%s committed={%s} pending={%s}\n", e->type, e->changed, e->text ? "yes" : "no",
               dyn_record(e->type, e->committed).c_str(), dyn_record(e->type, e->pending).c_str());
    printf("dynConfigFileUpdated %d\n", dynConfigFileUpdated);
    fflush(stdout);
}

// The listener main hands to the hooks. Records named "trap" have the enterprise, generic,
// specific and agent fields in place of a request ID; a community is printed for every version but
// 3, where user, level and context appear instead. The flush lets a waiting test see the line at
// once.
void print_record(const snmphooks::Record &r) {
    std::string line = r.hook + " version=" + std::to_string(r.version);
    if (r.hook == "trap") {
        line += " enterprise=" + r.enterprise + " generic=" + std::to_string(r.generic) +
                " specific=" + std::to_string(r.specific) + " agent=" + r.agent_addr;
    } else {
        line += " request-id=" + std::to_string(r.request_id);
        if (r.version == 3) line += " user=" + r.user + " level=" + std::to_string(r.level) + " context=" + r.context;
    }
    if (r.version != 3) line += " community=" + r.community;
    for (const auto &b : r.bindings) line += " " + b.oid + "=" + b.value;
    printf("%s\n", line.c_str());
    fflush(stdout);
}
}  // namespace

// The order of the steps matters: engine data first, then the MIB tree and modules, the subtrees,
// the configuration, and the sockets last. Exit code 2 means bad arguments or a refused
// configuration line, 1 a failed start.
int main(int argc, char **argv) {
    uint16_t port4 = 0, port6 = 0;
    std::string engine_hex, config;
    bool tree = false, mib = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // The test on i + 1 sends an option whose value is missing to the usage message instead of
        // reading past the arguments.
        if (a == "--port4" && i + 1 < argc) port4 = static_cast<uint16_t>(atoi(argv[++i]));
        else if (a == "--port6" && i + 1 < argc) port6 = static_cast<uint16_t>(atoi(argv[++i]));
        else if (a == "--engine-id" && i + 1 < argc) engine_hex = argv[++i];
        else if (a == "--config" && i + 1 < argc) config = argv[++i];
        else if (a == "--mibtree") tree = true;
        else if (a == "--mib") mib = tree = true;
        else {
            fprintf(stderr, "usage: snmp_harness [--port4 N] [--port6 N] [--engine-id HEX] [--mibtree] [--mib] [--config FILE]\n");
            return 2;
        }
    }
    // Installed before the slow part of the start. A SIGTERM during it only sets the flag, and the
    // loop below then never begins.
    signal(SIGTERM, on_term);
    signal(SIGUSR2, on_usr2);
    signal(SIGUSR1, on_usr1);
    signal(SIGINT, on_term);
    snmp_engine_data d{};
    d.roles = 3;
    d.discovery = 1;
    d.mms = 8192;
    d.boots = 1;
    // The default is 12 octets long, and its 0xdead is 57005, the enterprise arc that kModule uses
    // too.
    std::vector<uint8_t> id = engine_hex.empty() ? std::vector<uint8_t>{0x80, 0x00, 0xde, 0xad, 0x04, 'h', 'a', 'r', 'n',
                                                                        'e', 's', 's'}
                                                 : unhex(engine_hex);
    // Checked before the memcpy into the engine data. A --engine-id without one full pair of
    // digits comes out empty and is refused here as well.
    if (id.empty() || id.size() > 32) {
        fprintf(stderr, "bad engine ID\n");
        return 2;
    }
    d.engine_ID_len = static_cast<uint8_t>(id.size());
    memcpy(d.engine_ID, id.data(), id.size());
    if (snmp_local_set_engine_data(&d) != 0 || snmp_init_ovalis() != 0 || snmp_init_fwrkmib() != 0) {
        fprintf(stderr, "engine start failed\n");
        return 1;
    }
    if (tree) snmp_init_mibtree();
    // The || chain stops at the first module that fails. The dynamic configuration list starts
    // last, and mib_mode is set only after it has succeeded, so dyn_take cannot use a list that
    // was not started.
    if (mib && (snmp_usm_init() != 0 || snmp_vacm_init() != 0 || snmp_target_init() != 0 || snmp_notify_init() != 0 ||
                snmp_community_init() != 0 || snmp_mpd_init() != 0 || snmp_init_snmp_group() != 0 ||
                snmp_init_snmp_set_group() != 0 || snmp_init_system_group() != 0 || dynInitialize() != 0)) {
        fprintf(stderr, "MIB modules failed to start\n");
        return 1;
    }
    if (mib) {
        // Community entries must name the local engine: the list's engine ID is ours.
        memcpy(local_engineID, engine_ID, engine_ID_len);
        local_engineID_len = engine_ID_len;
        mib_mode = true;
    }
    snmp_system_init_uptime();
    make_module();
    snmp_container *prefix = snmp_create_oid_container_by_int(kModule.data(), kModule.size());
    // Registered with SNMP_MOH_FINAL because module empties its undo log in the final phase; the
    // counters below pass 0 and have no such case. The prefix is freed by the caller once it is
    // registered.
    if (snmp_register_subtree_with_moh(9, prefix, module, 1, SNMP_MOH_FINAL) != 0) return 1;
    snmp_free_container(prefix);
    if (!mib) make_counters();
    for (const auto &g : kCounterGroups) {
        if (mib) break;  // the MIB modules serve the counters
        snmp_container *c = snmp_create_oid_container_by_int(g.data(), g.size());
        if (snmp_register_subtree_with_moh(10, c, counters_request, 1, 0) != 0) return 1;
        snmp_free_container(c);
    }
    if (!config.empty()) {
        std::ifstream f(config);
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            n++;
            if (!configure(line)) {
                // The first bad line ends the program, so a test never runs on half a
                // configuration. The message gives the line number and either the missing fields
                // or the code of the refused add.
                if (missing_fields)
                    fprintf(stderr, "%s:%d: not taken (missing fields): %s\n", config.c_str(), n, line.c_str());
                else
                    fprintf(stderr, "%s:%d: not taken (code %d): %s\n", config.c_str(), n, last_code, line.c_str());
                return 2;
            }
        }
    }
    uint16_t b4 = 0, b6 = 0;
    int fd4 = bind_udp(AF_INET, port4, &b4), fd6 = bind_udp(AF_INET6, port6, &b6);
    // One address family is enough; a host without IPv6 still runs the IPv4 tests.
    if (fd4 < 0 && fd6 < 0) {
        fprintf(stderr, "no socket could be bound\n");
        return 1;
    }
    snmphooks::set_sockets(fd4, fd6);
    snmphooks::set_listener(print_record);
    std::string hex_id;
    for (uint8_t c : id) {
        char t[3];
        snprintf(t, sizeof t, "%02x", c);
        hex_id += t;
    }
    // Printed only after the configuration is in and the listener is set, so a test may send as
    // soon as it has read this line. A family that could not be bound shows port 0.
    printf("ports %u %u engine %s\n", fd4 >= 0 ? b4 : 0, fd6 >= 0 ? b6 : 0, hex_id.c_str());
    fflush(stdout);
    // Twice the 8192 octets given to the engine as its message size, so a somewhat larger datagram
    // arrives uncut and the engine sees its real length.
    std::vector<uint8_t> buffer(16384);
    int passes = 0;
    while (!stopping) {
        // The flag is cleared before the pass, so a signal that comes in during the pass leads to
        // another one. Without --mib nothing is aged, but the numbered line is still printed for
        // the test to wait on.
        if (aging) {
            // Every module's aging pass.
            aging = 0;
            if (mib) {
                snmp_usm_cleanup();
                snmp_vacm_cleanup();
                snmp_target_cleanup();
                snmp_notify_cleanup();
                snmp_community_cleanup();
            }
            printf("aging pass %d\n", ++passes);
            fflush(stdout);
        }
        if (dump) {
            dump = 0;
            print_dyn_list();
        }
        // poll ignores a negative descriptor, so a family that is not bound can stay in the array.
        pollfd p[2] = {{fd6, POLLIN, 0}, {fd4, POLLIN, 0}};
        // A signal interrupts poll, and the continue leads straight back to the flags. One that
        // lands just before the call is noticed after 200 ms at the latest.
        if (poll(p, 2, 200) <= 0) continue;
        for (auto &one : p) {
            if (one.fd < 0 || !(one.revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(one.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            snmp_net_addr origin{};
            origin.domain = SNMP_DOMAIN_UDP;
            // The port is copied as it stands in the socket address, in network order, which
            // matches the htons in configure.
            if (from.ss_family == AF_INET6) {
                auto *a = reinterpret_cast<sockaddr_in6 *>(&from);
                origin.address.family = 2;
                memcpy(origin.address.address, &a->sin6_addr, 16);
                origin.port = a->sin6_port;
            } else {
                auto *a = reinterpret_cast<sockaddr_in *>(&from);
                origin.address.family = 1;
                memcpy(origin.address.address, &a->sin_addr, 4);
                origin.port = a->sin_port;
            }
            // Runs the whole exchange before the next datagram is read, including the calls into
            // module or counters_request, so those need no locking. Only a non-zero result is
            // printed.
            int rc = snmp_process_message(&origin, buffer.data(), static_cast<int>(n));
            if (rc) printf("result %d\n", rc);
            fflush(stdout);
        }
    }
    if (fd4 >= 0) close(fd4);
    if (fd6 >= 0) close(fd6);
    return 0;
}
