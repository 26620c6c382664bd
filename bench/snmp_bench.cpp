// The SNMP engine's decode and encode beside net-snmp's libsnmp (snmp_parse, snmp_build) for
// SNMPv1 and SNMPv2c, and for SNMPv3 authNoPriv SHA and authPriv MD5+DES messages.
//
// Every case runs in five repetitions (SNMP_BENCH_REPETITIONS), interleaved: all cases of a
// repetition, ours and libsnmp's side by side in alternating order, before the next one.  The
// last benchmark, BM_Ratios, reports per case the median of libsnmp's CPU time per message
// over ours (how many times faster we are) with its minimum and maximum, e.g.
// decode_response40_ratio (goal >= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_interleaved.h"
#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"

namespace {

// Times the engine's encoder and decoder against libsnmp's on matching messages and turns the
// times into ratios. main registers paired benchmarks and notes in run_keys which case and side a
// registered name stands for. RatioReporter files finished times in the times map of their side,
// and BM_Ratios reads both maps, so it has to run after the rest. Decoders of both sides read
// bytes that encode_ours makes from a Message. SNMPv3 encoding and decoding by the engine also
// need set_up_engine first, whose user, engine ID and clock match what Message::v3 writes.
constexpr uint32_t kRoom = 64;
// These nine bytes must equal kV3Engine on libsnmp's side: keys are localised with the engine ID,
// and libsnmp looks up its user by the ID in the message.
const uint8_t kEngine[] = {0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};

// One message together with the storage its msg points to. msg holds addresses of the object's own
// community and origin, so a Message has to stay where it was built.
struct Message {
    snmp_message msg{};
    // Created for trap messages too, because the bindings are first built here and then moved to
    // the trap.
    snmp_request *request;
    snmp_trap *trap;
    uint8_t community[256] = "public";
    snmp_net_addr origin{};
    std::vector<uint8_t> user = {'u', 's', 'e', 'r'};
    // Builds the bindings with distinct names and values: with two, ...10.1 holds 1000000 and
    // ...10.2 holds 1000001, the same as lib_pdu builds. Zero bindings give an empty message for a
    // decoder to fill. bindings must not exceed kRoom, the capacity of both blocks; the largest
    // case uses 40 of 64.
    Message(int version, uint8_t pdu, uint32_t bindings) {
        request = snmp_create_snmp_request(version, kRoom);
        trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(kRoom)));
        request->varBind_count = bindings;
        for (uint32_t i = 0; i < bindings; i++) {
            std::string oid = "1.3.6.1.2.1.2.2.1.10." + std::to_string(i + 1);
            request->varBinds[i].name = snmp_create_oid_container(oid.c_str());
            uint32_t v = 1000000u + i;
            // The 4 is the size in bytes of v, which the container is built from.
            request->varBinds[i].value = snmp_create_value_container(&v, 4, SNMP_SMI_COUNTER32, 0);
        }
        request->request_id = 1234;
        request->pdu_type = pdu;
        if (pdu == SNMP_PDU_TRAP) {
            trap->enterprise = snmp_create_oid_container("1.3.6.1.4.1.8072.3");
            trap->agent_addr.family = 1;
            // Enterprise, generic and specific trap values are the ones lib_pdu sets, so both
            // sides encode the same trap.
            trap->generic_trap = 6;
            trap->specific_trap = 1;
            trap->varBind_count = bindings;
            // The structs are copied with the pointers inside them, so the request's slots are
            // cleared next and the trap alone refers to the names and values.
            for (uint32_t i = 0; i < bindings; i++) trap->varBinds[i] = request->varBinds[i];
            for (uint32_t i = 0; i < bindings; i++) request->varBinds[i] = snmp_varBind{};
        }
        msg.version = version;
        msg.pdu_type = pdu;
        msg.request = request;
        msg.trap = trap;
        msg.community = community;
        // The length counts the six letters of "public"; the size below is that of the whole
        // 256-byte array.
        msg.community_len = 6;
        msg.community_size = sizeof community;
        // Both sizes describe the blocks as allocated for kRoom bindings, not the number of
        // bindings in use. A Message built with zero bindings therefore still offers room for 64.
        msg.request_size = static_cast<uint32_t>(snmp_request_size(kRoom));
        msg.trap_size = static_cast<uint32_t>(snmp_trap_size(kRoom));
        msg.origin = &origin;
    }
    // Adds the SNMPv3 header fields for level 2 (authentication) or 3 (authentication and
    // privacy). Call it before encoding; a Message that only receives a decoded message does
    // without it.
    void v3(int level) {
        msg.authEngineID = const_cast<uint8_t *>(kEngine);
        msg.authEngineID_len = sizeof kEngine;
        msg.contextEngineID = const_cast<uint8_t *>(kEngine);
        msg.contextEngineID_len = sizeof kEngine;
        msg.userName = user.data();
        msg.userName_len = 4;
        msg.contextName = user.data();
        // With length zero the context name is empty, whatever the pointer refers to. It matches
        // the empty context that set_up_engine registers.
        msg.contextName_len = 0;
        msg.securityLevel = level;
        msg.securityModel = 3;
        // The flag bits are 1 for authentication and 2 for privacy, so level 3 gives 3 and level 2
        // gives 1.
        msg.msgFlags = static_cast<uint8_t>(level == 3 ? 3 : 1);
        msg.msgID = 5;
        msg.msgMaxSize = 65507;
        // Boots 1 and time 10 agree with set_up_engine's clock and with the values libsnmp_v3_user
        // gives libsnmp.
        msg.authEngineBoots = 1;
        msg.authEngineTime = 10;
    }
};

// Prepares the engine for one SNMPv3 user. auth 3 selects SHA and the callers' other value, 2,
// selects MD5. This numbering runs opposite to the levels: level 3 uses auth 2 and level 2 uses
// auth 3.
void set_up_engine(int auth) {
    // The clock is fixed rather than read from the system. With the boot time set ten seconds
    // earlier below, the engine time is 10, as in the messages.
    snmp_ipc_set_time_in_seconds(1700000000u);
    snmp_engine_data d{};
    d.roles = 3;
    d.engine_ID_len = sizeof kEngine;
    memcpy(d.engine_ID, kEngine, sizeof kEngine);
    d.mms = 8192;
    d.boots = 1;
    snmp_local_set_engine_data(&d);
    engine_boot_time = 1700000000u - 10;
    // Both levels use the name "user" with different protocols, so the entry of an earlier run is
    // dropped before the new one is added.
    snmp_usm_destroy_user_table();
    // Keys localised once: the user is stored with localised keys.
    snmp_usm_user_config c{};
    c.userName = reinterpret_cast<const uint8_t *>("user");
    c.userName_len = 4;
    uint8_t ku[20];
    snmp_keys_password_to_key(auth, reinterpret_cast<const uint8_t *>("authpass1"), 9, ku, 20);
    // SHA keys have 20 bytes and MD5 keys 16; the 20-byte buffers hold either.
    snmp_keys_localize_key(auth, ku, auth == 3 ? 20 : 16, kEngine, sizeof kEngine, c.auth_key, 20);
    // The privacy key is derived with the authentication hash as well, as the user-based security
    // model prescribes. ku can be reused because the localised authentication key is already in c.
    snmp_keys_password_to_key(auth, reinterpret_cast<const uint8_t *>("privpass1"), 9, ku, 20);
    snmp_keys_localize_key(auth, ku, auth == 3 ? 20 : 16, kEngine, sizeof kEngine, c.priv_key, 20);
    // Tells the engine that the keys are already bound to kEngine, so the passwords are not needed
    // again.
    c.auth_key_localized = c.priv_key_localized = 1;
    // These OIDs name HMAC-SHA and HMAC-MD5 and must agree with the hash used for the keys above;
    // the next one names DES.
    c.auth_protocol = auth == 3 ? "1.3.6.1.6.3.10.1.1.3" : "1.3.6.1.6.3.10.1.1.2";
    c.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
    c.storage_type = 2;
    c.row_status = 1;
    snmp_usm_add_user_entry(&c);
    snmp_adminString empty{0, nullptr};
    snmp_vacm_add_context_entry(&empty);
}

// Encodes into a shared static buffer and returns a copy, so a later call leaves earlier results
// alone. The message is taken from b.data, which need not be the start of the buffer. A failed
// encode gives an empty vector.
std::vector<uint8_t> encode_ours(Message &m) {
    static std::vector<uint8_t> buf(65536);
    snmp_msg_buffer b{};
    b.buffer = buf.data();
    b.buffer_size = static_cast<uint32_t>(buf.size());
    if (snmp_encode_message(&b, &m.msg) != 0) return {};
    return {b.data, b.data + b.data_len};
}

// version is the number carried in the message: 0 for SNMPv1 and 1 for SNMPv2c, as lib_session
// also reads it.
struct Case {
    int version;
    uint8_t pdu;
    uint32_t bindings;
};

}  // namespace

// libsnmp's side, in snmp_bench_libsnmp.cpp (its macros clash with the engine's names).
void libsnmp_init();
void libsnmp_encode_loop(benchmark::State &state, int version, int pdu, uint32_t bindings);
// bytes is a message from encode_ours, and bindings the number the parser has to find in it before
// timing starts.
void libsnmp_decode_loop(benchmark::State &state, int version, const std::vector<uint8_t> &bytes, uint32_t bindings);
void libsnmp_v3_encode_loop(benchmark::State &state, int level);
void libsnmp_v3_decode_loop(benchmark::State &state, int level, const std::vector<uint8_t> &bytes);

namespace {
// The benchmarks take an index into this table as their argument, so its order must agree with the
// arguments in main: {2} selects the 40-binding response.
const Case kCases[] = {{0, SNMP_PDU_TRAP, 2}, {1, SNMP_PDU_GET, 1}, {1, SNMP_PDU_RESPONSE, 40}};

// Encodes the case once, decodes it once as a check, and then times repeated decodes of the same
// buffer into the same message.
void BM_OursDecode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    auto bytes = encode_ours(out);
    Message in(c.version, c.pdu, 0);
    std::vector<uint8_t> work(bytes);
    {
        // The bindings libsnmp's side must read too.
        snmp_msg_buffer b{};
        b.data = work.data();
        b.data_len = static_cast<uint32_t>(work.size());
        const bool decoded = snmp_decode_message(&in.msg, &b) == 0;
        // A trap's bindings are counted in the trap structure, those of the other PDUs in the
        // request.
        const uint32_t seen = c.pdu == SNMP_PDU_TRAP ? in.msg.trap->varBind_count : in.msg.request->varBind_count;
        if (!decoded || seen != c.bindings) {
            state.SkipWithError("our decoder does not read the bindings it encoded");
            return;
        }
    }
    for (auto _ : state) {
        // The descriptor is rebuilt each round so that a decode starts from the first byte and the
        // full length.
        snmp_msg_buffer b{};
        b.data = work.data();
        b.data_len = static_cast<uint32_t>(work.size());
        benchmark::DoNotOptimize(snmp_decode_message(&in.msg, &b));
    }
}

// The message and the output buffer are made before the loop, so their allocation is not timed.
void BM_OursEncode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    std::vector<uint8_t> buf(65536);
    for (auto _ : state) {
        snmp_msg_buffer b{};
        b.buffer = buf.data();
        b.buffer_size = static_cast<uint32_t>(buf.size());
        benchmark::DoNotOptimize(snmp_encode_message(&b, &out.msg));
    }
}

void BM_LibsnmpEncode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    libsnmp_encode_loop(state, c.version, c.pdu, c.bindings);
}

// The encoding by our side is finished before the libsnmp loop starts and is not part of its time.
void BM_LibsnmpDecode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    libsnmp_decode_loop(state, c.version, encode_ours(out), c.bindings);
}

// The first argument is the level; the second is 0 to encode and 1 to decode. The message is
// encoded once beforehand in both modes, and a trial decode must find its single binding.
void BM_OursV3(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    set_up_engine(level == 3 ? 2 : 3);
    Message out(3, SNMP_PDU_GET, 1);
    out.v3(level);
    bool decode = state.range(1) != 0;
    auto bytes = encode_ours(out);
    Message in(3, SNMP_PDU_GET, 0);
    std::vector<uint8_t> buf(65536), work(bytes);
    if (bytes.empty()) state.SkipWithError("encode failed");
    if (decode) {
        snmp_msg_buffer b{};
        b.data = work.data();
        b.data_len = static_cast<uint32_t>(work.size());
        // After SkipWithError the timed loop below runs no rounds, so no return is needed.
        if (snmp_decode_message(&in.msg, &b) != 0 || in.msg.request->varBind_count != 1)
            state.SkipWithError("decode failed");
    }
    for (auto _ : state) {
        // The copy is inside the timed region, on libsnmp's side too, so it weighs on both times
        // alike.
        if (decode) {
            // Decryption is in place: each round works on a fresh copy, as libsnmp's does.
            memcpy(work.data(), bytes.data(), bytes.size());
            snmp_msg_buffer b{};
            b.data = work.data();
            b.data_len = static_cast<uint32_t>(work.size());
            benchmark::DoNotOptimize(snmp_decode_message(&in.msg, &b));
        } else {
            snmp_msg_buffer b{};
            b.buffer = buf.data();
            b.buffer_size = static_cast<uint32_t>(buf.size());
            benchmark::DoNotOptimize(snmp_encode_message(&b, &out.msg));
        }
    }
    state.SetLabel(std::string(level == 3 ? "authPriv MD5+DES" : "authNoPriv SHA") + (decode ? " decode" : " encode"));
}

// The same user (keys localised once on each side) and message through libsnmp: it decodes
// our encoding of the message.
void BM_LibsnmpV3(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    bool decode = state.range(1) != 0;
    // Our engine is set up only for decoding, where it produces the bytes; for encoding, libsnmp
    // builds its own message.
    if (decode) {
        set_up_engine(level == 3 ? 2 : 3);
        Message out(3, SNMP_PDU_GET, 1);
        out.v3(level);
        libsnmp_v3_decode_loop(state, level, encode_ours(out));
    } else {
        libsnmp_v3_encode_loop(state, level);
    }
    state.SetLabel(std::string(level == 3 ? "authPriv MD5+DES" : "authNoPriv SHA") + (decode ? " decode" : " encode"));
}

}  // namespace

namespace {

// The CPU time per message of each run, by case and side (0 ours, 1 libsnmp), one per repetition.
std::map<std::string, std::vector<double>> times[2];
std::map<std::string, std::pair<std::string, int>> run_keys;  // registered name -> (case, side)

// Prints as the console does and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only when standard output is a terminal.
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_Color : OO_None) {}
    // Files a run's time under its case and side. Names missing from run_keys, such as BM_Ratios,
    // are left out, as are failed runs and runs without iterations. An iteration handles one
    // message, so the CPU time per iteration is the time per message.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = run_keys.find(r.run_name.function_name);
            if (it == run_keys.end() || r.error_occurred || r.iterations == 0) continue;
            times[it->second.second][it->second.first].push_back(r.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// An unset variable, a text that is not a number, zero or a negative number gives 5; "3" gives 3.
int repetitions() {
    const char *v = getenv("SNMP_BENCH_REPETITIONS");
    const int n = v ? atoi(v) : 5;
    return n > 0 ? n : 5;
}

// Sees only times that were reported before it runs. A case with times on just one side gets no
// counter.
void BM_Ratios(benchmark::State &state) {
    for (auto _ : state) {
        for (const auto &[name, ours] : times[0]) {
            const auto lib = times[1].find(name);
            if (lib == times[1].end()) continue;
            // How many times faster ours is: libsnmp's time over ours, per repetition.
            const bench::Spread ratio = bench::ratioOf(lib->second, ours);
            if (ratio.median <= 0) continue;
            state.counters[name + "_ratio"] = ratio.median;
            state.counters[name + "_ratio_min"] = ratio.min;
            state.counters[name + "_ratio_max"] = ratio.max;
        }
    }
}

struct Side {
    const char *name;
    void (*fn)(benchmark::State &);
    std::vector<int64_t> args;
};

}  // namespace

int main(int argc, char **argv) {
    // libsnmp must be initialised before any of its loops run.
    libsnmp_init();
    benchmark::Initialize(&argc, argv);
    // Per case our side and libsnmp's.  Decode and encode: 0 SNMPv1 Trap-PDU, 1 SNMPv2c
    // GetRequest, 2 40-binding GetResponse.  SNMPv3 GetRequest, one binding: level 2
    // authNoPriv SHA, 3 authPriv MD5+DES; 0 encode, 1 decode.
    struct Pair {
        std::string name;
        Side ours, lib;
    };
    // Plain cases pass an index into kCases; SNMPv3 cases pass the level and then 0 or 1 for
    // encode or decode.
    const std::vector<Pair> pairs = {
        {"decode_trap", {"BM_OursDecode", BM_OursDecode, {0}}, {"BM_LibsnmpDecode", BM_LibsnmpDecode, {0}}},
        {"decode_get", {"BM_OursDecode", BM_OursDecode, {1}}, {"BM_LibsnmpDecode", BM_LibsnmpDecode, {1}}},
        {"decode_response40", {"BM_OursDecode", BM_OursDecode, {2}}, {"BM_LibsnmpDecode", BM_LibsnmpDecode, {2}}},
        {"encode_trap", {"BM_OursEncode", BM_OursEncode, {0}}, {"BM_LibsnmpEncode", BM_LibsnmpEncode, {0}}},
        {"encode_get", {"BM_OursEncode", BM_OursEncode, {1}}, {"BM_LibsnmpEncode", BM_LibsnmpEncode, {1}}},
        {"encode_response40", {"BM_OursEncode", BM_OursEncode, {2}}, {"BM_LibsnmpEncode", BM_LibsnmpEncode, {2}}},
        {"v3_authnopriv_encode", {"BM_OursV3", BM_OursV3, {2, 0}}, {"BM_LibsnmpV3", BM_LibsnmpV3, {2, 0}}},
        {"v3_authnopriv_decode", {"BM_OursV3", BM_OursV3, {2, 1}}, {"BM_LibsnmpV3", BM_LibsnmpV3, {2, 1}}},
        {"v3_authpriv_encode", {"BM_OursV3", BM_OursV3, {3, 0}}, {"BM_LibsnmpV3", BM_LibsnmpV3, {3, 0}}},
        {"v3_authpriv_decode", {"BM_OursV3", BM_OursV3, {3, 1}}, {"BM_LibsnmpV3", BM_LibsnmpV3, {3, 1}}},
    };
    // Benchmarks run in the order of registration, so having repetitions as the outer loop spreads
    // a case's samples over the whole run.
    for (int rep = 0; rep < repetitions(); rep++)
        for (size_t i = 0; i < pairs.size(); i++) {
            const Pair &p = pairs[i];
            // In repetition 0 the first case runs ours before libsnmp and the second case libsnmp
            // before ours; repetition 1 reverses both.
            for (int k = 0; k < 2; k++) {
                // The side that runs first alternates between cases and repetitions.
                const int side = (k + static_cast<int>(i) + rep) % 2;
                const Side &s = side == 0 ? p.ours : p.lib;
                // The repetition in the name keeps registrations apart, as in
                // BM_OursDecode/decode_trap/rep:0.
                const std::string name = std::string(s.name) + "/" + p.name + "/rep:" + std::to_string(rep);
                // The key must be exactly the registered name, since ReportRuns looks a run up by
                // it.
                run_keys[name] = {p.name, side};
                benchmark::RegisterBenchmark(name.c_str(), s.fn)->Args(s.args);
            }
        }
    // Registered last so that the maps are filled; one iteration is enough because it only
    // computes counters.
    benchmark::RegisterBenchmark("BM_Ratios", BM_Ratios)->Iterations(1);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
