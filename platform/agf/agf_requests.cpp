#include "agf_requests.h"

#include "afx.h"
#include "afx_capsule.h"
#include "agf_framework.h"
#include "agf_subnodes.h"
#include "agf_tables.h"
#include "agf_verbs.h"
#include "ywn.h"

#include <malloc.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace agf {

namespace {

using Clock = std::chrono::steady_clock;

// How often a streaming verb looks whether its client is still there.
constexpr auto kPeerCheck = std::chrono::milliseconds(200);
constexpr int kMaxColumns = 4096;
constexpr size_t kMaxValue = 32767;
const char kStopping[] = "the agent is stopping";

// A row's texts are scanned sixteen bytes at a time where the processor has SSE2 (every
// x86-64), else one byte at a time: their padding and their control bytes.

// The length of the text without its trailing blanks.
size_t withoutTrailingBlanks(const char *at, size_t n) {
#if defined(__SSE2__)
    const __m128i blanks = _mm_set1_epi8(' ');
    // A column's padding is mostly most of it: 64 bytes a step while they are all blanks.
    while (n >= 64) {
        const char *p = at + n - 64;
        const __m128i same = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), blanks),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), blanks)),
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), blanks),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), blanks)));
        if (_mm_movemask_epi8(same) != 0xffff) break;
        n -= 64;
    }
    while (n >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + n - 16));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blanks))) & 0xffffu;
        if (others) return n - 16 + static_cast<size_t>(32 - __builtin_clz(others));
        n -= 16;
    }
#endif
    while (n > 0 && at[n - 1] == ' ') --n;
    return n;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Whether the text holds a control byte (below 0x20, or DEL).
bool hasControlByte(const char *at, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i highestControl = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + i));
        // Unsigned: a byte at most 0x1f leaves the maximum at 0x1f.
        const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(bytes, highestControl), highestControl);
        if (_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, del)))) return true;
    }
    // The last few bytes of a text of sixteen or more: its last sixteen, looked at once more in
    // part (a byte at a time costs more than a text's sixteen bytes together).
    if (i < n && n >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + n - 16));
        const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(bytes, highestControl), highestControl);
        return _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, del))) != 0;
    }
#endif
    for (; i < n; ++i)
        if (isControl(at[i])) return true;
    return false;
}

// Copies a column's text, at[0, n), to w with its control bytes as blanks, up to its first NUL:
// where that NUL is, or n when there is none.  readable is how many bytes from at may be read
// (at least n).  Sixteen bytes are read and written at a time where the processor has SSE2: w
// has room for sixteen bytes more than n, and what is written past the result is not text.
// The control bytes are looked for as the text is copied, so a text goes through once.
size_t copyCleanText(const char *at, size_t n, size_t readable, char *w) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i highestControl = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f), blanks = _mm_set1_epi8(' ');
    // The sixteen bytes from from, written cleaned; where a NUL is among the valid ones (a bit
    // for each byte that belongs to the text), or SIZE_MAX.  A NUL is a control byte: it is
    // looked for only in sixteen bytes that hold one.
    const auto sixteen = [&](size_t from, unsigned valid) -> size_t {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + from));
        // Unsigned: a byte at most 0x1f leaves the maximum at 0x1f.
        const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, highestControl), highestControl),
                                             _mm_cmpeq_epi8(bytes, del));
        if (!(static_cast<unsigned>(_mm_movemask_epi8(control)) & valid)) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w + from), bytes);
            return SIZE_MAX;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + from),
                         _mm_or_si128(_mm_andnot_si128(control, bytes), _mm_and_si128(control, blanks)));
        const unsigned nuls =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & valid;
        return nuls ? from + static_cast<size_t>(__builtin_ctz(nuls)) : SIZE_MAX;
    };
    for (; i + 16 <= n; i += 16)
        if (const size_t nul = sixteen(i, 0xffffu); nul != SIZE_MAX) return nul;
    if (i < n && (n >= 16 || readable >= 16)) {
        // The last few bytes: a text of sixteen or more has its last sixteen copied once more
        // in part (the bytes before them hold no NUL); a shorter one is read sixteen bytes
        // wide where the row has them, its own bytes the valid ones.
        const size_t from = n >= 16 ? n - 16 : 0;
        const size_t nul = sixteen(from, n >= 16 ? 0xffffu : (1u << n) - 1);
        return nul != SIZE_MAX ? nul : n;
    }
#endif
    (void)readable;
    for (; i < n; ++i) {
        if (at[i] == '\0') return i;
        w[i] = isControl(at[i]) ? ' ' : at[i];
    }
    return n;
}

// Appends text with its control bytes as blanks: a row's text stays one field of one line.
void appendCleanText(std::string &out, std::string_view text) {
    const size_t from = out.size();
    out += text;
    if (!hasControlByte(text.data(), text.size())) return;
    for (size_t i = from; i < out.size(); ++i)
        if (isControl(out[i])) out[i] = ' ';
}

bool isInteger(int type) {
    return type == ZVAFX_COLUMN_INT4 || type == ZVAFX_COLUMN_INT2 || type == ZVAFX_COLUMN_INT8 ||
           type == ZVAFX_COLUMN_UINT8;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// ---- requests -----------------------------------------------------------------------------

void RequestAccess::retire(zvafx &request) {
    request.closeHandle();
    request.waitUnreferenced();
}

std::unique_ptr<ActiveRequest> ActiveRequest::start(TableManager &manager,
                                                    std::unique_ptr<RequestDetail> detail,
                                                    std::unique_ptr<ContextInfo> context,
                                                    std::string &error) {
    TRC1_FUNCTION();
    std::unique_ptr<ActiveRequest> active(new ActiveRequest());
    active->manager_ = &manager;
    active->detail_ = std::move(detail);
    active->context_ = std::move(context);
    active->request_ = manager.CreateZvafx(active->detail_.get(), active->context_.get());
    if (!active->request_) {
        error = "the agent made no request for table '" + std::string(manager.TableName()) + "'";
        TRC1(TRC1_ERROR, "%s", error.c_str());
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(manager.lock);
    manager.GetRequestList()->Append(active->request_);
    manager.CountActiveRequests(1);
    return active;
}

ActiveRequest::~ActiveRequest() {
    if (!request_) return;
    {
        std::lock_guard<std::recursive_mutex> g(manager_->lock);
        manager_->GetRequestList()->Remove(request_);
        manager_->CountActiveRequests(-1);
    }
    // A fan-out may still hold the request by its handle.
    RequestAccess::retire(*request_);
    delete request_;
}

bool describeTable(TableManager &manager, std::vector<Column> &columns, std::string &error) {
    TRC1_FUNCTION();
    const std::string table = manager.TableName();
    RequestDetail detail;
    detail.applicationName = manager.ApplicationName();
    detail.tableName = table;
    detail.sampleType = ZVAFX_SAMPLE_DEMAND;
    ContextInfo context;
    context.name = "describe " + table;
    std::unique_ptr<zvafx> request(manager.CreateZvafx(&detail, &context));
    if (!request) {
        error = "the agent made no request for table '" + table + "'";
        return false;
    }
    auto bad = [&](int n, const std::string &why) {
        error = "the agent describes column " + std::to_string(n) + " of table '" + table +
                "' badly: " + why;
        TRC1(TRC1_ERROR, "%s", error.c_str());
        RequestAccess::retire(*request);
        return false;
    };
    int count = request->NumColumns();
    if (count <= 0 || count > kMaxColumns) {
        error = "the agent describes " + std::to_string(count) + " columns for table '" + table + "'";
        RequestAccess::retire(*request);
        return false;
    }
    columns.clear();
    for (int n = 0; n < count; ++n) {
        ColumnInfo info{};
        int rc = request->GetColumnInfo(&info, n);
        if (rc != 0) return bad(n, "GetColumnInfo returned " + std::to_string(rc));
        size_t nameLength = strnlen(info.name, sizeof info.name);
        if (nameLength == 0 || nameLength == sizeof info.name)
            return bad(n, "no name, or a name without its end");
        Column c;
        c.name = std::string(info.name, nameLength);
        c.type = info.type;
        c.offset = info.offset;
        c.length = info.length;
        if (!isInteger(c.type) && c.type != ZVAFX_COLUMN_TEXT && c.type != ZVAFX_COLUMN_TEXT9)
            return bad(n, "'" + c.name + "' has the unknown type " + std::to_string(c.type));
        if (c.offset < 0 || c.length <= 0)
            return bad(n, "'" + c.name + "' has offset " + std::to_string(c.offset) + " and length " +
                              std::to_string(c.length));
        if (isInteger(c.type) && c.length > 8)
            return bad(n, "the integer '" + c.name + "' is " + std::to_string(c.length) + " bytes wide");
        columns.push_back(std::move(c));
    }
    RequestAccess::retire(*request);
    return true;
}

// ---- predicates ---------------------------------------------------------------------------

bool parsePredicate(std::string_view text, Predicate &out, std::string &error) {
    static const std::map<std::string_view, _IntfOper> kOperators = {
        {"EQ", INTF_EQ}, {"NE", INTF_NE}, {"GT", INTF_GT},    {"GE", INTF_GE},
        {"LT", INTF_LT}, {"LE", INTF_LE}, {"LIKE", INTF_LIKE},
    };
    const std::string quoted = "--where '" + std::string(text) + "'";
    auto skipBlanks = [](std::string_view &t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    };
    auto word = [](std::string_view &t) {
        size_t end = t.find(' ');
        std::string_view w = t.substr(0, end);
        t.remove_prefix(w.size());
        return w;
    };
    std::string_view rest = text;
    skipBlanks(rest);
    std::string_view column = word(rest);
    skipBlanks(rest);
    std::string_view oper = word(rest);
    skipBlanks(rest);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (column.empty() || oper.empty() || rest.empty()) {
        error = quoted + ": expected 'COLUMN OP VALUE'";
        return false;
    }
    auto op = kOperators.find(oper);
    if (op == kOperators.end()) {
        error = quoted + ": unknown operator '" + std::string(oper) +
                "' (one of EQ NE GT GE LT LE LIKE)";
        return false;
    }
    std::string value;
    if (rest.front() == '\'') {
        if (rest.size() < 2 || rest.back() != '\'') {
            error = quoted + ": the quoted VALUE has no closing quote";
            return false;
        }
        value = std::string(rest.substr(1, rest.size() - 2));
    } else {
        if (rest.find(' ') != std::string_view::npos) {
            error = quoted + ": a VALUE with blanks must be quoted with single quotes";
            return false;
        }
        value = std::string(rest);
    }
    if (value.size() > kMaxValue) {
        error = quoted.substr(0, 40) + "...: VALUE longer than " + std::to_string(kMaxValue) + " bytes";
        return false;
    }
    out.column = std::string(column);
    out.oper = op->second;
    out.value = std::move(value);
    return true;
}

bool addPredicate(RequestDetail &detail, const std::vector<Column> &columns,
                  const Predicate &predicate, std::string &error) {
    auto column = std::find_if(columns.begin(), columns.end(),
                               [&](const Column &c) { return c.name == predicate.column; });
    if (column == columns.end()) {
        error = "table '" + detail.tableName + "' has no column '" + predicate.column + "'";
        return false;
    }
    // Texts and LIKE patterns go as text; numbers in the smallest form that holds them.
    if (!isInteger(column->type) || predicate.oper == INTF_LIKE) {
        detail.addPredicate(predicate.column, predicate.oper, std::string_view(predicate.value));
        return true;
    }
    std::optional<int64_t> value = parseInteger(predicate.value);
    if (!value && column->type == ZVAFX_COLUMN_UINT8) {
        // Above the signed range: the unsigned column compares it as its text.
        uint64_t big = 0;
        const std::string &text = predicate.value;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), big);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            detail.addPredicate(predicate.column, predicate.oper, std::string_view(predicate.value));
            return true;
        }
    }
    if (!value) {
        error = "--where on column '" + predicate.column + "': VALUE '" + predicate.value +
                "' is not an integer";
        return false;
    }
    if (column->length <= 4 && *value >= INT32_MIN && *value <= INT32_MAX)
        detail.addPredicate(predicate.column, predicate.oper, static_cast<int32_t>(*value));
    else
        detail.addPredicate(predicate.column, predicate.oper, *value);
    return true;
}

// ---- rows ---------------------------------------------------------------------------------

std::string headerLine(const std::vector<Column> &columns) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) line += '\t';
        appendCleanText(line, columns[i].name);
    }
    return line;
}

bool appendRow(const std::vector<Column> &columns, std::string_view row, std::string &out, std::string &error) {
    // The most the text can take: a column's width for a text, the longest decimal of an
    // integer, and the tabs.
    constexpr size_t kLongestInteger = 24;
    size_t most = columns.size();
    for (const Column &c : columns) {
        const size_t end = static_cast<size_t>(c.offset) + static_cast<size_t>(c.length);
        if (end > row.size()) {
            error = "a row of " + std::to_string(row.size()) + " bytes is too short for column '" +
                    c.name + "' (bytes " + std::to_string(c.offset) + " to " +
                    std::to_string(end - 1) + ")";
            return false;
        }
        most += isInteger(c.type) ? kLongestInteger : static_cast<size_t>(c.length);
    }
    // The text is made in a buffer of the thread's that keeps its size (nothing is filled in
    // first: a packed row is mostly padding, which its text leaves out) and is appended to out
    // in one piece: a buffer reused for many rows then grows only to the text's length.
    constexpr size_t kSlack = 64; // sixteen-byte writes past a text's end
    thread_local std::string made;
    if (made.size() < most + kSlack) made.resize(most + kSlack);
    char *const start = made.data();
    char *w = start;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column &c = columns[i];
        if (i) *w++ = '\t';
        const char *at = row.data() + c.offset;
        if (isInteger(c.type)) {
            // The host's byte order (little-endian), sign-extended from the column's width.
            uint64_t bits = 0;
            std::memcpy(&bits, at, static_cast<size_t>(c.length));
            if (c.type == ZVAFX_COLUMN_UINT8) {
                w = std::to_chars(w, w + kLongestInteger, bits).ptr;
            } else {
                if (c.length < 8 && (bits >> (8 * c.length - 1)) & 1) bits |= ~uint64_t(0) << (8 * c.length);
                w = std::to_chars(w, w + kLongestInteger, static_cast<int64_t>(bits)).ptr;
            }
        } else {
            // The text ends at its first NUL, without its blank padding.  The padding goes first,
            // so that the NUL is looked for in the text alone: a column is mostly far wider than
            // its text.  Its control bytes become blanks: a row's text stays one field of one line.
            // A text cut at a NUL loses the blanks before the NUL too.
            const size_t n = withoutTrailingBlanks(at, static_cast<size_t>(c.length));
            const size_t nul = copyCleanText(at, n, row.size() - static_cast<size_t>(c.offset), w);
            w += nul < n ? withoutTrailingBlanks(at, nul) : n;
        }
    }
    out.append(start, static_cast<size_t>(w - start));
    // A buffer made for a row of very wide columns (a rare table) is not kept for the thread.
    constexpr size_t kKeptBytes = 64 * 1024;
    if (made.size() > kKeptBytes) {
        made.clear();
        made.shrink_to_fit();
    }
    return true;
}

bool formatRow(const std::vector<Column> &columns, std::string_view row, std::string &line,
               std::string &error) {
    line.clear();
    return appendRow(columns, row, line, error);
}

// ---- the verbs ----------------------------------------------------------------------------

namespace {

struct TableArgs {
    std::string table;
    std::vector<std::string> wheres;
    std::optional<std::string> subnode;
    std::optional<int64_t> interval, count, timeout;
};

struct OptionSpec {
    const char *name;
    int64_t low, high; // for numbers; high 0: a text option
};

constexpr OptionSpec kWhere{"--where", 0, 0};
constexpr OptionSpec kSubnode{"--subnode", 0, 0};
constexpr OptionSpec kInterval{"--interval", 1, 86400};
constexpr OptionSpec kCount{"--count", 1, 1000000};
constexpr OptionSpec kTimeout{"--timeout", 1, 86400};

bool parseTableArgs(const char *verb, const std::vector<std::string> &args,
                    std::initializer_list<OptionSpec> allowed, TableArgs &out,
                    std::string &error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) != 0) {
            if (!out.table.empty()) {
                error = std::string(verb) + " takes one TABLE (got '" + out.table + "' and '" + a + "')";
                return false;
            }
            if (a.empty()) {
                error = std::string(verb) + ": empty TABLE";
                return false;
            }
            out.table = a;
            continue;
        }
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &o : allowed)
            if (a == o.name) spec = &o;
        if (!spec) {
            error = std::string(verb) + ": unknown option '" + a + "'";
            return false;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        const std::string &value = args[++i];
        if (a == kWhere.name) {
            out.wheres.push_back(value);
            continue;
        }
        if (a == kSubnode.name) {
            if (out.subnode) {
                error = a + " given twice";
                return false;
            }
            out.subnode = value;
            continue;
        }
        std::optional<int64_t> &slot = a == kInterval.name ? out.interval
                                       : a == kCount.name  ? out.count
                                                           : out.timeout;
        if (slot) {
            error = a + " given twice";
            return false;
        }
        std::optional<int64_t> n = value.empty() || value[0] == '-' ? std::nullopt : parseInteger(value);
        if (!n || *n < spec->low || *n > spec->high) {
            error = a + " '" + value + "' is not a whole number from " + std::to_string(spec->low) +
                    " to " + std::to_string(spec->high);
            return false;
        }
        slot = n;
    }
    if (out.table.empty()) {
        error = std::string(verb) + " needs a TABLE";
        return false;
    }
    return true;
}

// What every table verb does before its request runs.
struct Prepared {
    TableManager *manager = nullptr;
    std::vector<Column> columns;
    std::unique_ptr<RequestDetail> detail;
};

bool prepare(const TableArgs &args, int sampleType, Prepared &p, std::string &error) {
    p.manager = findTable(args.table, error);
    if (!p.manager) return false;
    if (!describeTable(*p.manager, p.columns, error)) return false;
    p.detail = std::make_unique<RequestDetail>();
    p.detail->applicationName = p.manager->ApplicationName();
    p.detail->tableName = p.manager->TableName();
    p.detail->sampleType = sampleType;
    p.detail->intervalSeconds = static_cast<int>(args.interval.value_or(0));
    for (const std::string &where : args.wheres) {
        Predicate predicate;
        if (!parsePredicate(where, predicate, error)) return false;
        if (!addPredicate(*p.detail, p.columns, predicate, error)) return false;
    }
    if (args.subnode) {
        if (!SubnodeRegistry::instance().contains(*args.subnode)) {
            error = "no subnode '" + *args.subnode + "' is registered";
            return false;
        }
        p.detail->subnodes.push_back(*args.subnode);
    }
    return true;
}

std::unique_ptr<ContextInfo> contextFor(const char *verb, const std::string &table, RowSink &sink) {
    static std::atomic<unsigned> serial{0};
    auto context = std::make_unique<ContextInfo>();
    context->name = std::string("agfctl ") + verb + " " + table + " #" + std::to_string(++serial);
    context->sink = &sink;
    return context;
}

// Sends a stream's lines (a sink's rows kept as lines) to the client, at most limit in all:
// false when the client has gone.  The lines of one wait go out together, up to kBytesSent a
// send: a stream of rows costs the agent and the client a system call per many rows, not per
// row.  out is the stream's buffer, kept from call to call.
bool sendLines(Session &session, const std::vector<std::string> &lines, size_t limit, size_t &sent,
               std::string &out) {
    constexpr size_t kBytesSent = 64 * 1024;
    out.clear();
    for (const std::string &line : lines) {
        if (sent >= limit) break;
        out += line;
        ++sent;
        if (out.size() >= kBytesSent) {
            if (!session.send(out)) return false;
            out.clear();
        }
    }
    return out.empty() || session.send(out);
}

// For as long as it lives the session's sends give up once the sink ends its request (its
// bound passed, or the agent stops): a client that stopped reading does not hold it up.
class SendsEndWithSink {
public:
    SendsEndWithSink(Session &session, RowSink &sink) : session_(session) { session.interruptSendsOn(sink.wakeFd()); }
    ~SendsEndWithSink() { session_.interruptSendsOn(-1); }
    SendsEndWithSink(const SendsEndWithSink &) = delete;
    SendsEndWithSink &operator=(const SendsEndWithSink &) = delete;

private:
    Session &session_;
};

// A request whose rows passed the sink's bound: the trace names the client, the result is what
// the client is told.  shown: the rows held are still shown (an action's), else dropped.
std::string endedByBound(Session &session, RowSink &sink, const std::string &request, bool shown) {
    TRC1_FUNCTION();
    const RowSink::Overflow o = sink.overflow();
    const RowSink::Limits &limits = sink.limits();
    TRC1(TRC1_ERROR,
         "control client %s: request <%s> ended: %zu rows (%zu bytes) were held for the client and %zu more "
         "(%zu bytes) came, past the bound of %zu rows or %zu bytes (AGF_REQUEST_MAX_ROWS, "
         "AGF_REQUEST_MAX_BYTES); %s, and later rows are not taken",
         session.client().c_str(), request.c_str(), o.heldRows, o.heldBytes, o.refusedRows, o.refusedBytes,
         limits.rows, limits.bytes, shown ? "the rows held are shown" : "the rows held are dropped");
    return "the request ended: its rows passed the bound of " + std::to_string(limits.rows) + " rows or " +
           std::to_string(limits.bytes) + " bytes that one request may hold (AGF_REQUEST_MAX_ROWS, " +
           "AGF_REQUEST_MAX_BYTES) before its client took them; read them as they come, or raise the bound";
}

} // namespace

std::string sampleVerb(Session &session, const std::vector<std::string> &args) {
    TRC1_FUNCTION();
    TableArgs parsed;
    std::string error;
    if (!parseTableArgs("sample", args, {kWhere, kSubnode}, parsed, error)) return error;
    AgentCall call(session.framework());
    if (!call) return kStopping;
    Prepared p;
    if (!prepare(parsed, ZVAFX_SAMPLE_DEMAND, p, error)) return error;
    RowSink sink(session.framework());
    std::unique_ptr<ContextInfo> context = contextFor("sample", parsed.table, sink);
    const std::string name = context->name;
    std::unique_ptr<ActiveRequest> active =
        ActiveRequest::start(*p.manager, std::move(p.detail), std::move(context), error);
    if (!active) return error;
    zvafx &request = active->request();
    request.TakeSample();
    request.Dispatch();
    request.ClearCount();
    if (sink.overflowed()) {
        sink.close();
        return "table '" + parsed.table + "': " + endedByBound(session, sink, name, false);
    }
    std::vector<std::string> rows = sink.takeAll();
    sink.close();
    // A demand request keeps every row the agent inserts: its predicates reach the agent as
    // request information, and only situations (watch) filter rows.  Every row is decoded
    // before the first is sent, so that a bad row gives no half answer.
    std::vector<std::string> lines;
    std::string line;
    for (const std::string &row : rows) {
        if (!formatRow(p.columns, row, line, error)) return "table '" + parsed.table + "': " + error;
        lines.push_back(line);
    }
    active.reset();
    if (!session.data(headerLine(p.columns))) return "";
    for (const std::string &l : lines)
        if (!session.data(l)) break;
    return "";
}

std::string watchVerb(Session &session, const std::vector<std::string> &args) {
    TRC1_FUNCTION();
    TableArgs parsed;
    std::string error;
    if (!parseTableArgs("watch", args, {kInterval, kWhere, kCount}, parsed, error)) return error;
    if (!parsed.interval) return "watch needs --interval S";
    AgentCall call(session.framework());
    if (!call) return kStopping;
    Prepared p;
    if (!prepare(parsed, ZVAFX_SAMPLE_INTERVAL, p, error)) return error;
    RowSink sink(session.framework());
    sink.keepAsLines(p.columns);
    std::unique_ptr<ContextInfo> context = contextFor("watch", parsed.table, sink);
    const std::string name = context->name;
    std::unique_ptr<ActiveRequest> active =
        ActiveRequest::start(*p.manager, std::move(p.detail), std::move(context), error);
    if (!active) return error;
    SendsEndWithSink interruptible(session, sink);
    if (!session.data(headerLine(p.columns))) return "";

    // The samples are taken on a thread of their own, at the interval, while this thread
    // sends their rows and watches the client.
    zvafx &request = active->request();
    const auto interval = std::chrono::seconds(*parsed.interval);
    const int64_t samples = parsed.count.value_or(0); // 0: until stopped
    // Stops and joins the sampling thread however this function ends.
    struct Sampler {
        std::mutex mutex;
        std::condition_variable changed;
        bool quit = false;
        std::thread thread;
        ~Sampler() {
            {
                std::lock_guard<std::mutex> g(mutex);
                quit = true;
            }
            changed.notify_all();
            if (thread.joinable()) thread.join();
        }
    } sampler;
    try {
        sampler.thread = startThread("agf-watch", [&] {
            TRC1_FUNCTION();
            auto next = Clock::now();
            for (int64_t n = 0;;) {
                request.TakeSample();
                request.Dispatch();
                request.ClearCount();
                TRC1(TRC1_DETAIL, "sample %lld of table <%s> sent", static_cast<long long>(n + 1),
                     request.TableName());
                if (samples && ++n >= samples) break;
                next += interval;
                std::unique_lock<std::mutex> g(sampler.mutex);
                if (sampler.changed.wait_until(g, next, [&] { return sampler.quit; })) break;
            }
            sink.finish();
        });
    } catch (const std::exception &e) {
        return std::string("cannot start the sampling thread: ") + e.what();
    }

    size_t sent = 0;
    std::string buffer;
    for (;;) {
        std::vector<std::string> rows;
        sink.wait(rows, Clock::now() + kPeerCheck);
        if (sink.overflowed()) {
            rows.clear();
            sink.close();
            return "table '" + parsed.table + "': " + endedByBound(session, sink, name, false);
        }
        // Seen finished: the last rows are in the sink already.
        bool done = sink.finished();
        if (done) {
            std::vector<std::string> more = sink.takeAll();
            rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                        std::make_move_iterator(more.end()));
        }
        if (!sendLines(session, rows, SIZE_MAX, sent, buffer)) {
            if (sink.overflowed()) {
                rows.clear();
                sink.close();
                return "table '" + parsed.table + "': " + endedByBound(session, sink, name, false);
            }
            return session.framework().stopping() ? kStopping : ""; // a write the stop cut short
        }
        // The rows before a malformed one went out; then the request ends.
        error = sink.malformed();
        if (!error.empty()) return "table '" + parsed.table + "': " + error;
        if (done) return "";
        if (session.framework().stopping()) return kStopping;
        if (session.peerClosed()) return "";
    }
}

std::string eventsVerb(Session &session, const std::vector<std::string> &args) {
    TRC1_FUNCTION();
    TableArgs parsed;
    std::string error;
    if (!parseTableArgs("events", args, {kCount, kTimeout}, parsed, error)) return error;
    AgentCall call(session.framework());
    if (!call) return kStopping;
    Prepared p;
    if (!prepare(parsed, ZVAFX_SAMPLE_EVENT, p, error)) return error;
    // A sampled table never sends an event: waiting out the time-out would only look like
    // a quiet table.
    if (!p.manager->EmitsEvents())
        return "events: table '" + parsed.table + "' is sampled and sends no events; read its rows with agfctl sample " +
               parsed.table + " (or agfctl watch " + parsed.table + " --interval S)";
    RowSink sink(session.framework());
    sink.keepAsLines(p.columns);
    // While this thread waits for rows a producer writes its batch to the client itself: a
    // stream of events then costs no wake-up of this thread per batch.
    sink.writeDirectlyTo(session.directFd());
    std::unique_ptr<ContextInfo> context = contextFor("events", parsed.table, sink);
    const std::string name = context->name;
    std::unique_ptr<ActiveRequest> active =
        ActiveRequest::start(*p.manager, std::move(p.detail), std::move(context), error);
    if (!active) return error;
    SendsEndWithSink interruptible(session, sink);
    if (!session.data(headerLine(p.columns))) return "";

    const size_t limit = parsed.count ? static_cast<size_t>(*parsed.count) : SIZE_MAX;
    const auto deadline = parsed.timeout ? Clock::now() + std::chrono::seconds(*parsed.timeout)
                                         : Clock::time_point::max();
    size_t sent = 0;
    std::string result, buffer;
    // While rows flow a client that went fails the next write: the socket is looked at when
    // none came, or once a kPeerCheck, not after every batch.
    auto nextPeerCheck = Clock::now() + kPeerCheck;
    for (;;) {
        std::vector<std::string> rows;
        // The producers may write what the count leaves, and the rows they wrote are counted.
        sent += sink.wait(rows, std::min(deadline, Clock::now() + kPeerCheck), limit - sent);
        // The rest of a line a producer's write cut goes first, also before the reply.
        const std::string cut = sink.takeCut();
        bool cutSent = true;
        if (!cut.empty()) {
            cutSent = session.send(cut);
            ++sent; // the line it ends
        }
        const bool none = rows.empty() && cut.empty();
        const bool written = cutSent && !sink.overflowed() && sendLines(session, rows, limit, sent, buffer);
        RowPool::giveBack(rows); // written: their buffers go back to the producers
        if (!written) {
            if (sink.overflowed()) {
                sink.close(); // before the trace and the reply: the memory goes back at once
                result = "table '" + parsed.table + "': " + endedByBound(session, sink, name, false);
            } else if (session.framework().stopping()) {
                result = kStopping; // a write the stop cut short
            }
            break;
        }
        // The rows before a malformed one went out; then the request ends.
        error = sink.malformed();
        if (!error.empty()) {
            result = "table '" + parsed.table + "': " + error;
            break;
        }
        if (sent >= limit || Clock::now() >= deadline) break;
        if (session.framework().stopping()) {
            result = kStopping;
            break;
        }
        if (none || Clock::now() >= nextPeerCheck) {
            if (session.peerClosed()) break;
            nextPeerCheck = Clock::now() + kPeerCheck;
        }
    }
    sink.close();
    return result;
}

} // namespace agf

namespace agf {

namespace {

// The request a command from the control tool comes with: one ORIGINNODE column and, for
// the agent's own node, one data row holding that node's name.
class ActionRequest : public zvafx {
public:
    ActionRequest(RequestDetail *detail, ContextInfo *context) : zvafx(detail, context, nullptr) {}
    void TakeSample() override {}
    int NumColumns() override { return 1; }
    int GetColumnInfo(ColumnInfo *info, int column) override {
        if (!info || column != 0) return 1;
        *info = ColumnInfo{};
        snprintf(info->name, sizeof info->name, "%s", "ORIGINNODE");
        info->offset = 0;
        info->length = kNodeLength;
        info->type = ZVAFX_COLUMN_TEXT9;
        return 0;
    }
    int ColumnIsException(const char *, const char *, _IntfOper, const char *) override { return 0; }
    int AddData(const char *, int) override { return ZVAFX_OK; }

    static constexpr int kNodeLength = 32;
};

std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> cells;
    size_t from = 0;
    for (;;) {
        size_t tab = line.find('\t', from);
        cells.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    return cells;
}

// An action's rows are many blocks of a few kilobytes each: once they are freed the
// allocator keeps their memory for the process unless asked to give it back.  After an
// action whose rows held at least kTrimBytes, it is asked.
struct TrimAfterLargeAction {
    static constexpr size_t kTrimBytes = 1024 * 1024;
    size_t bytes = 0;
    TrimAfterLargeAction() = default;
    TrimAfterLargeAction(const TrimAfterLargeAction &) = delete;
    TrimAfterLargeAction &operator=(const TrimAfterLargeAction &) = delete;
    ~TrimAfterLargeAction() {
        if (bytes >= kTrimBytes) malloc_trim(0);
    }
};

int columnIndex(const std::vector<Column> &columns, const std::string &name) {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

} // namespace

std::string actionVerb(Session &session, const std::vector<std::string> &args) {
    TRC1_FUNCTION();
    std::optional<std::string> command, node;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--node") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return "action: --node needs a NAME";
            if (args[i + 1].size() > static_cast<size_t>(ActionRequest::kNodeLength))
                return "action: --node NAME has more than 32 characters";
            node = args[++i];
        } else if (!command) {
            command = args[i];
        } else {
            return "action takes one COMMAND (quote it)";
        }
    }
    if (!command) return "action takes one COMMAND (quote it)";
    if (command->find_first_not_of(' ') == std::string::npos) return "action: empty COMMAND";
    AgentCall call(session.framework());
    if (!call) return kStopping;
    std::string name = command->substr(command->find_first_not_of(' '));
    name = name.substr(0, name.find(' '));
    AFX_CommandCallback callback = session.framework().commandCallback(name.c_str());
    if (!callback) return "no command callback is registered";

    // The command's request: the agent's own node, or with --node a remote-action request
    // for that node.
    RequestDetail detail;
    detail.applicationName = session.framework().productName();
    detail.tableName = node ? "CLACTRMT" : "";
    ContextInfo context;
    if (node) context.destinationNode = *node;
    ActionRequest request(&detail, &context);
    if (!node) {
        std::string row(ActionRequest::kNodeLength, ' ');
        std::string origin = session.framework().originNode();
        row.replace(0, std::min(origin.size(), row.size()), origin.substr(0, row.size()));
        request.SetRowSize(ActionRequest::kNodeLength);
        request.InsertRow(row.data(), ActionRequest::kNodeLength);
    }

    // The command's results arrive as rows of the take-action result table, sent on this
    // thread while the callback runs.
    RowSink sink(session.framework());
    sink.acceptOnlyFrom(std::this_thread::get_id());
    std::vector<Column> columns;
    std::unique_ptr<ActiveRequest> events;
    std::string eventsName;
    int instanceColumn = -1, outputColumn = -1;
    if (std::optional<ActionStatusTable> table = actionStatusTable()) {
        std::string error;
        RemoteManager &registry = RemoteManager::instance();
        TableManager *manager = registry.FindTableManager(table->application.c_str(), table->table.c_str());
        if (manager && describeTable(*manager, columns, error)) {
            instanceColumn = columnIndex(columns, table->instanceColumn);
            outputColumn = columnIndex(columns, table->outputColumn);
            auto eventDetail = std::make_unique<RequestDetail>();
            eventDetail->applicationName = manager->ApplicationName();
            eventDetail->tableName = manager->TableName();
            eventDetail->sampleType = ZVAFX_SAMPLE_EVENT;
            std::unique_ptr<ContextInfo> context = contextFor("action", table->table, sink);
            eventsName = context->name;
            events = ActiveRequest::start(*manager, std::move(eventDetail), std::move(context), error);
        }
        if (!events) TRC1(TRC1_ERROR, "take-action results of table <%s> are not shown: %s", table->table.c_str(),
                          error.c_str());
    }

    ZvafxAutomationCapsule capsule(command->c_str(), nullptr, &request, 0);
    int rc = callback(&capsule);
    TRC1(TRC1_DETAIL, "command callback returned %d, reply code %d", rc, capsule.Results());
    TrimAfterLargeAction trim; // ends after the rows
    std::vector<std::string> rows = sink.takeAll();
    const bool overflowed = sink.overflowed();
    for (const std::string &row : rows) trim.bytes += row.capacity();
    sink.close();
    events.reset();

    std::string reply = std::to_string(capsule.Results()) + "\t" + capsule.Message();
    if (!session.data(reply)) return "";
    std::string line, error;
    for (const std::string &row : rows) {
        if (instanceColumn < 0 || outputColumn < 0 || !formatRow(columns, row, line, error)) continue;
        std::vector<std::string> cells = splitTabs(line);
        if (static_cast<size_t>(std::max(instanceColumn, outputColumn)) >= cells.size()) continue;
        if (cells[static_cast<size_t>(instanceColumn)].empty()) continue;
        if (!session.data(cells[static_cast<size_t>(outputColumn)])) return "";
    }
    for (int i = 0; i < capsule.OutputLineCount(); ++i)
        if (!session.data(capsule.OutputLine(i))) return "";
    // The command ran to its end; what its output lines past the bound were is not known.
    if (overflowed) return endedByBound(session, sink, eventsName, true);
    // A command that failed fails the verb too, so that a script sees it in agfctl's status.
    if (capsule.Results() != 0)
        return "action: the command failed with reply code " + std::to_string(capsule.Results()) +
               (capsule.Message() && *capsule.Message() ? std::string(" (") + capsule.Message() + ")" : std::string()) +
               "; the agent's trace tells why";
    return "";
}

bool runRemoteTakeAction(const std::string &command, const std::string &user, int &results) {
    TRC1_FUNCTION();
    Framework &framework = Framework::instance();
    AgentCall call(framework);
    if (!call) return false;
    size_t first = command.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    std::string name = command.substr(first);
    name = name.substr(0, name.find(' '));
    AFX_CommandCallback callback = framework.commandCallback(name.c_str());
    if (!callback) return false;
    RequestDetail detail;
    detail.applicationName = framework.productName();
    detail.tableName = "CLACTRMT";
    ContextInfo context;
    ActionRequest request(&detail, &context);
    std::string row(ActionRequest::kNodeLength, ' ');
    std::string origin = framework.originNode();
    row.replace(0, std::min(origin.size(), row.size()), origin.substr(0, row.size()));
    request.SetRowSize(ActionRequest::kNodeLength);
    request.InsertRow(row.data(), ActionRequest::kNodeLength);
    ZvafxAutomationCapsule capsule(command.c_str(), user.c_str(), &request, 0);
    int rc = callback(&capsule);
    TRC1(TRC1_DETAIL, "command callback returned %d, reply code %d", rc, capsule.Results());
    results = capsule.Results();
    return true;
}

} // namespace agf
