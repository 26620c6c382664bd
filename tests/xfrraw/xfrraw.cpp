// xfrraw: one operation of xfr_transfer (client stubs of version 3) from the command line,
// with any field set, at an address or at a node looked up in a broker; prints the reply as
// one JSON object.  The TLS files come from YRP_CA_FILE, YRP_CERT_FILE and YRP_KEY_FILE.
//
//   xfrraw (--address ADDR | --broker ADDR --node NAME) --op N [FIELD VALUE]...
//
// Fields: --path TEXT, --path-fill CHAR (4096 of them, no NUL), --file-node TEXT,
// --size-chunks N --size-bytes N --mtime-low N --mtime-high N, --checksum N (put: "auto"
// computes the client's sum), --state N, --pos N, --last N, --max N, --credential TEXT,
// --runas TEXT, --password TEXT, --option N, --temp-first N, --temp-name TEXT, --temp-len N,
// --data-in FILE --data-offset N (put: chunks from FILE at that byte offset, up to --max + 1
// of them, the last index set to the last chunk), --data-out FILE (get: the chunks' bytes are
// appended), --query TEXT, --product TEXT, --selector N; node arrays of operations 3 and 6
// carry "n0" to "nL" for --last L.  --login USER logs in as a hub user (the password from
// XFRRAW_PASSWORD); --user-id, --origin, --var, --value, --desc, --msn (texts; --var-fill and
// --value-fill CHAR fill their whole field) and --trace-option N fill the trace operations'
// fields.
#include "pfm1.h"
#include "xfr_transfer.h"
#include "yrp.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns the command line into a map, copies it field by field into one State, makes a single call
// through callTrapped and prints the State as the call left it. A node name first goes through
// lookUp, whose address text bindAddress then takes like one typed by the user. Options that were
// not given fall back to defaults in arg and num. Chunks have to be loaded before the checksum is
// worked out, since the automatic sum reads them. A raised error ends up as the fault number in
// the output and does not end the program.
std::map<std::string, std::string> g_args;

std::string arg(const std::string &name, const std::string &dflt = "")
{
    auto it = g_args.find(name);
    return it == g_args.end() ? dflt : it->second;
}
// An option given with an empty value still counts as present.
bool has(const std::string &name) { return g_args.count(name) != 0; }
// Base 0 accepts 0x10 as 16 and 010 as 8; a text that is no number gives 0.
long long num(const std::string &name, long long dflt = 0)
{
    return has(name) ? std::strtoll(arg(name).c_str(), nullptr, 0) : dflt;
}

// Pads with NULs and cuts at the field's width. A value as long as the field leaves no NUL at the
// end: "abcd" in four bytes fills it.
void setText(char *field, size_t width, const std::string &v)
{
    std::memset(field, 0, width);
    std::memcpy(field, v.data(), v.size() < width ? v.size() : width);
}

std::string json(const char *p, size_t width)
{
    std::string out = "\"";
    for (size_t i = 0; i < width && p[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Ends the program with 2 when the address cannot be read or bound, so a caller gets a usable
// handle or does not return. main frees the handle at its end.
yrp_handle_t bindAddress(const std::string &address)
{
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, address.c_str(), static_cast<uint32_t>(address.size()), 0, &sa, &len, &st);
    if (st != 0) {
        std::fprintf(stderr, "xfrraw: bad address %s: 0x%08X\n", address.c_str(), st);
        std::exit(2);
    }
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &sa, len, &h, &st);
    if (st != 0) {
        std::fprintf(stderr, "xfrraw: cannot bind %s: 0x%08X\n", address.c_str(), st);
        std::exit(2);
    }
    return h;
}

// Filled by lookUp; with --address it stays empty and is printed as an empty text.
std::string g_attributes;

// Asks by node name, with room for a single entry. A node that is not found exits with 3, while a
// bad broker address exits with 2, so a script can tell them apart.
std::string lookUp(const std::string &broker, const std::string &node)
{
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, broker.c_str(), static_cast<uint32_t>(broker.size()), 0, &sa, &len, &st);
    if (st != 0) {
        std::fprintf(stderr, "xfrraw: bad broker address %s\n", broker.c_str());
        std::exit(2);
    }
    uint32_t handle = 0, n = 0;
    YRP_LbEntry e{};
    lb__lookup_range(&uuid__nil, &uuid__nil, &uuid__nil, node.c_str(), &sa, len, &handle, 1, &n, &e, &st);
    if (st != 0 || n == 0) {
        std::fprintf(stderr, "xfrraw: node %s not found at %s: 0x%08X\n", node.c_str(), broker.c_str(), st);
        std::exit(3);
    }
    char text[128];
    socket__to_name(&e.addr, e.addr_len, text, sizeof text, &st);
    // strnlen keeps the read inside the field when the attributes fill it without a NUL.
    g_attributes.assign(e.attributes, strnlen(e.attributes, sizeof e.attributes));
    return text;
}

// Holds what the call reads and writes. It lives in main's frame, outside callTrapped, so its
// values are still valid after a raise has jumped out of the call.
struct State {
    int op = 0;
    yrp_handle_t h = nullptr;
    xfr_file_rec file{};
    uint32_t checksum = 0, pos = 0, result = 0;
    uint8_t state = 0;
    // Both are indexes and not counts: last of -1 means no entries, and max of 23 means room for
    // 24.
    int16_t last = -1, max = 23;
    xfr_status status = 0;
    std::vector<xfr_chunk> chunks;
    std::vector<xfr_node_name> nodes;
    std::vector<xfr_node_entry> entries;
    xfr_v3_payload payload{};
    xfr_temp_name temp{};
    xfr_query_text query{};
    xfr_product_code product{};
    uint8_t selector = 0;
    int32_t traceResult = 0;
    uint32_t traceOption = 0;
    char traceText[1024] = {0};
    // The trace operations' fixed-width texts, sent empty.
    char user[64] = {0}, origin[128] = {0}, var[32] = {0}, value[1024] = {0}, desc[64] = {0}, msn[33] = {0},
         thru[33] = {0};
};

// Only plain values live in this frame: a raise jumps back into it.
uint32_t callTrapped(State *s)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    // Returns a first time with PFM1_SET, and again with the raised status if the call below
    // raises. That second return is what becomes the fault.
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return static_cast<uint32_t>(st);
    const xfr_transfer_v3_epv_t &v = xfr_transfer_v3_client_epv;
    switch (s->op) {
    case 0:
        // File, checksum, state and position go by address here, so main prints what the reply put
        // there. The put in case 1 passes the same fields by value.
        v.xfr_get_chunks_csr(s->h, &s->file, &s->checksum, &s->state, &s->pos, &s->last, s->max, &s->status,
                             s->chunks.data());
        break;
    case 1:
        v.xfr_put_chunks_csr(s->h, s->file, s->checksum, s->state, &s->last, s->max, &s->status, s->chunks.data());
        break;
    case 2: v.xfr_agent_query_csr(s->h, s->query, s->file, &s->result, &s->status); break;
    case 3: v.xfr_list_nodes_csr(s->h, s->product, &s->last, s->max, &s->status, s->nodes.data()); break;
    case 4:
        v.xfr_get_chunks_v3_csr(s->h, &s->file, &s->checksum, &s->state, &s->pos, &s->last, s->max, &s->status,
                                s->chunks.data(), s->payload);
        break;
    case 5:
        v.xfr_put_chunks_v3_csr(s->h, &s->file, s->checksum, s->state, &s->last, s->max, &s->status, s->chunks.data(),
                                s->payload, &s->temp);
        break;
    case 6:
        v.xfr_find_nodes_csr(s->h, s->product, s->selector, &s->last, s->max, &s->status, s->entries.data());
        break;
    case 7:
        v.xfr_set_trace_csr(s->h, &s->status, &s->traceResult, s->traceOption, s->user, s->origin, s->var, s->value, s->desc, s->msn,
                            s->thru, s->traceText);
        break;
    case 8:
        v.xfr_list_trace_csr(s->h, &s->status, &s->traceResult, s->traceOption, s->user, s->origin, s->var, s->traceText, s->msn,
                             s->thru);
        break;
    // An unknown number makes no call and reports fault 0, with the State as main filled it.
    default: break;
    }
    // The frame is a local variable, so it must be taken off the context before this function
    // returns; a later raise would otherwise jump into a dead frame.
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Stops before a name that has no value; the argc test below catches it. "--op 0" makes argc 3
    // and passes, "--op" alone makes it 2 and is refused.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            std::fprintf(stderr, "xfrraw: expected --FIELD VALUE at %s\n", argv[i]);
            return 2;
        }
        g_args[argv[i] + 2] = argv[i + 1];
    }
    if (argc % 2 == 0 || !has("op") || (!has("address") && !(has("broker") && has("node")))) {
        std::fprintf(stderr, "usage: xfrraw (--address ADDR | --broker ADDR --node NAME) --op N [--FIELD VALUE]...\n");
        return 2;
    }
    State s;
    s.op = static_cast<int>(num("op"));
    // --address wins when a broker is given too, and no look-up is made.
    std::string address = has("address") ? arg("address") : lookUp(arg("broker"), arg("node"));
    s.h = bindAddress(address);
    // The login belongs to the handle, so it is set after the bind and before the call. An unset
    // XFRRAW_PASSWORD sends an empty password.
    if (has("login")) {
        const char *pw = std::getenv("XFRRAW_PASSWORD");
        uint32_t lst = 0;
        YRP_SetLogin(s.h, arg("login").c_str(), pw ? pw : "", &lst);
    }
    setText(s.user, sizeof s.user, arg("user-id"));
    setText(s.msn, sizeof s.msn, arg("msn"));
    setText(s.origin, sizeof s.origin, arg("origin"));
    setText(s.desc, sizeof s.desc, arg("desc"));
    // Fills the field to its last byte, without a NUL, which --var cannot do with a shorter text.
    if (has("var-fill"))
        std::memset(s.var, arg("var-fill")[0], sizeof s.var);
    else
        setText(s.var, sizeof s.var, arg("var"));
    if (has("value-fill"))
        std::memset(s.value, arg("value-fill")[0], sizeof s.value);
    else
        setText(s.value, sizeof s.value, arg("value"));
    s.traceOption = static_cast<uint32_t>(num("trace-option"));
    s.max = static_cast<int16_t>(num("max", 23));
    s.last = static_cast<int16_t>(num("last", -1));
    if (has("path-fill"))
        std::memset(s.file.path, arg("path-fill")[0], sizeof s.file.path);
    else
        setText(s.file.path, sizeof s.file.path, arg("path"));
    setText(s.file.node, sizeof s.file.node, arg("file-node"));
    s.file.size.chunks = static_cast<uint32_t>(num("size-chunks"));
    s.file.size.bytes = static_cast<uint32_t>(num("size-bytes"));
    s.file.mtime.low = static_cast<uint32_t>(num("mtime-low"));
    s.file.mtime.high = static_cast<uint32_t>(num("mtime-high"));
    s.state = static_cast<uint8_t>(num("state"));
    s.pos = static_cast<uint32_t>(num("pos"));
    std::string cred = arg("credential"), runas = arg("runas"), pw = arg("password");
    setText(s.payload.credential, sizeof s.payload.credential, cred);
    // The length is that of the text as given, also when setText had to cut it to the field.
    s.payload.credential_len = static_cast<uint32_t>(cred.size());
    setText(s.payload.runas_user, sizeof s.payload.runas_user, runas);
    s.payload.runas_user_len = static_cast<uint32_t>(runas.size());
    setText(s.payload.runas_password, sizeof s.payload.runas_password, pw);
    s.payload.runas_password_len = static_cast<uint32_t>(pw.size());
    s.payload.option = static_cast<uint32_t>(num("option"));
    s.temp.first_round = static_cast<uint8_t>(num("temp-first"));
    std::string tn = arg("temp-name");
    setText(s.temp.name, sizeof s.temp.name, tn);
    // The default length counts the closing NUL: "abc" gives 4 and no name gives 0. --temp-len
    // replaces it, so a length that does not fit the name can be sent.
    s.temp.len = static_cast<uint32_t>(num("temp-len", tn.empty() ? 0 : static_cast<long long>(tn.size() + 1)));
    setText(s.query.text, sizeof s.query.text, arg("query"));
    setText(s.product.code, sizeof s.product.code, arg("product"));
    s.selector = static_cast<uint8_t>(num("selector"));
    // max is the highest index, so 23 needs 24 entries. At least one is kept so that data() still
    // points at an entry when max is negative.
    s.chunks.resize(static_cast<size_t>(s.max + 1 > 0 ? s.max + 1 : 1));
    s.nodes.resize(s.chunks.size());
    s.entries.resize(s.chunks.size());
    // Node arrays carry "n0" to "nL" for the last index L given.
    for (int i = 0; i <= s.last && i < static_cast<int>(s.nodes.size()); ++i) {
        std::snprintf(s.nodes[i].name, sizeof s.nodes[i].name, "n%d", i);
        std::snprintf(s.entries[i].node, sizeof s.entries[i].node, "n%d", i);
    }
    if (has("data-in")) {
        std::ifstream in(arg("data-in"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string data = ss.str();
        size_t off = static_cast<size_t>(num("data-offset"));
        int n = 0;
        bool eof = false;
        // Ends when the chunks are used up or after one that is not full. A file of exactly two
        // chunks yields two full ones and then an empty one, since the end shows only in a short
        // chunk; with --max 1 that empty chunk is left for the next call.
        while (n <= s.max && !eof) {
            // An offset at or past the end gives length 0 and not a wrapped-around difference.
            size_t len = off < data.size() ? std::min<size_t>(XFR_CHUNK_SIZE, data.size() - off) : 0;
            // Counted from the start of the file, so a later call that starts at a higher offset
            // continues the numbering.
            s.chunks[n].index = static_cast<uint32_t>(off / XFR_CHUNK_SIZE);
            s.chunks[n].count = static_cast<uint32_t>(len);
            if (len) std::memcpy(s.chunks[n].data, data.data() + off, len);
            off += len;
            ++n;
            eof = len < XFR_CHUNK_SIZE;
        }
        s.last = static_cast<int16_t>(n - 1);
        // 2 when the end was reached and 1 when more is to come, unless --state sets it.
        if (!has("state")) s.state = eof ? 2 : 1;
        // Kept among the options, where its presence later tells the printing code that --data-in
        // was used.
        g_args["next-offset"] = std::to_string(off);
    }
    if (arg("checksum") == "auto") {
        uint32_t sum = 0;
        // crc32 takes the sum so far, so the chunks count as one run of bytes. The loop stops
        // before the last chunk: with last at 2, chunks 0 and 1 are summed.
        for (int i = 0; i < s.last; ++i) sum = static_cast<uint32_t>(crc32(sum, s.chunks[i].data, s.chunks[i].count));
        s.checksum = sum;
    } else {
        s.checksum = static_cast<uint32_t>(num("checksum"));
    }

    // Saved first, because the get operations receive the address of s.state and can change it.
    unsigned sentState = s.state;
    uint32_t fault = callTrapped(&s);
    // Nothing is written after a fault or a bad status. Appending lets repeated calls build up one
    // file, so the caller has to start without an old one.
    if ((s.op == 0 || s.op == 4) && fault == 0 && s.status == 0 && has("data-out")) {
        std::ofstream out(arg("data-out"), std::ios::binary | std::ios::app);
        for (int i = 0; i <= s.last; ++i) out.write(reinterpret_cast<const char *>(s.chunks[i].data), s.chunks[i].count);
    }
    std::printf("{\"fault\":%u,\"status\":%u,\"state\":%u,\"pos\":%u,\"last\":%d,\"checksum\":%u", fault, s.status,
                s.state, s.pos, s.last, s.checksum);
    std::printf(",\"file\":{\"path\":%s,\"chunks\":%u,\"bytes\":%u,\"mtime_low\":%u,\"mtime_high\":%u}",
                json(s.file.path, sizeof s.file.path).c_str(), s.file.size.chunks, s.file.size.bytes,
                s.file.mtime.low, s.file.mtime.high);
    std::printf(",\"temp\":{\"first\":%u,\"len\":%u,\"name\":%s}", s.temp.first_round, s.temp.len,
                json(s.temp.name, sizeof s.temp.name).c_str());
    // Can be passed as --data-offset of the next call to go on where this one stopped.
    if (has("next-offset")) std::printf(",\"next_offset\":%s,\"sent_state\":%u", arg("next-offset").c_str(), sentState);
    std::printf(",\"trace_result\":%d,\"trace_value\":%s", s.traceResult, json(s.traceText, sizeof s.traceText).c_str());
    std::printf(",\"result\":%u,\"node_attributes\":%s,\"chunks\":[", s.result,
                json(g_attributes.c_str(), g_attributes.size()).c_str());
    if (s.op == 0 || s.op == 4)
        for (int i = 0; i <= s.last && i < static_cast<int>(s.chunks.size()); ++i)
            std::printf("%s{\"index\":%u,\"count\":%u}", i ? "," : "", s.chunks[i].index, s.chunks[i].count);
    std::printf("],\"nodes\":[");
    // Operations 3 and 6 share this list; for the others it is printed empty, so the keys stay the
    // same.
    if (s.op == 3)
        for (int i = 0; i <= s.last && i < static_cast<int>(s.nodes.size()); ++i)
            std::printf("%s%s", i ? "," : "", json(s.nodes[i].name, sizeof s.nodes[i].name).c_str());
    if (s.op == 6)
        for (int i = 0; i <= s.last && i < static_cast<int>(s.entries.size()); ++i)
            std::printf("%s%s", i ? "," : "", json(s.entries[i].node, sizeof s.entries[i].node).c_str());
    std::printf("]}\n");
    uint32_t st = 0;
    rpc__free_handle(s.h, &st);
    // The exit code is 0 even when the call raised or returned a bad status; callers must read
    // fault and status in the output.
    return 0;
}
