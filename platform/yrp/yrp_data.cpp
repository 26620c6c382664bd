// The data representation, packets and blocks the stubs allocate, and UUIDs.
#include "loc2.h"
#include "yrp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" const YRP_Uuid uuid__nil = {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}};

namespace {

std::atomic<size_t> g_largest{0};

// The half-megabyte packets of a transfer's rounds, one or two a round on each side: freed, the
// allocator hands their pages back and the next round takes them again, a page fault and a
// cleared page each.  A thread keeps the last large packet it freed (one, of at most a
// megabyte) and gives it to its next large allocation that it holds.
class PacketCache {
public:
    PacketCache() = default;
    PacketCache(const PacketCache &) = delete;
    PacketCache &operator=(const PacketCache &) = delete;
    ~PacketCache() { std::free(kept_); }
    uint8_t *take(size_t len)
    {
        if (kept_ == nullptr || len < kLarge || len > size_) return nullptr;
        uint8_t *p = kept_;
        kept_ = nullptr;
        return p;
    }
    bool keep(uint8_t *p)
    {
        size_t size = malloc_usable_size(p);
        if (size < kLarge || size > kMost) return false;
        std::free(kept_);
        kept_ = p;
        size_ = size;
        return true;
    }

private:
    static constexpr size_t kLarge = 128 * 1024, kMost = 1024 * 1024;
    uint8_t *kept_ = nullptr;
    size_t size_ = 0;
};

thread_local PacketCache t_packets;

} // namespace

extern "C" {

namespace {

uint8_t localIntRep()
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? YRP_INT_LITTLE : YRP_INT_BIG;
}

} // namespace

void YRPR1_InitData(YRP_DataRep *rep)
{
    rep->int_rep = localIntRep();
    rep->char_rep = YRP_CHAR_ASCII;
    rep->float_rep = YRP_FLOAT_IEEE;
    char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    int consumed = 0, status = 0;
    LOC2_TranslateString(819, reinterpret_cast<char *>(rep->to_ascii), 256, 37, all, 256, &consumed, 0, &status);
    int status2 = 0;
    LOC2_TranslateString(37, reinterpret_cast<char *>(rep->to_ebcdic), 256, 819, all, 256, &consumed, 0, &status2);
    if (status != 0 || status2 != 0) {
        // Without converters the tables translate nothing rather than hold stale bytes.
        for (int i = 0; i < 256; ++i) rep->to_ascii[i] = rep->to_ebcdic[i] = static_cast<uint8_t>(i);
    }
}

const YRP_DataRep *YRPR1_LocalRep(void)
{
    static YRP_DataRep rep = [] {
        YRP_DataRep r{};
        YRPR1_InitData(&r);
        return r;
    }();
    return &rep;
}

void YRPR1_Label(uint8_t int_rep, uint8_t char_rep, uint8_t label[4])
{
    label[0] = static_cast<uint8_t>((int_rep & 0x0F) | (char_rep << 4));
    label[1] = YRP_FLOAT_IEEE;
    label[2] = 0;
    label[3] = 0;
}

void YRPR1_LocalLabel(uint8_t label[4])
{
    YRPR1_Label(localIntRep(), YRP_CHAR_ASCII, label);
}

// Not zeroed: whoever fills a packet writes every byte it sends, gaps included.  A thread keeps
// the last large packet it freed for its next one (see PacketCache).
uint8_t *rpc__alloc_pkt(uint32_t bound)
{
    size_t len = YRP_HEADER_SIZE + static_cast<size_t>(bound);
    if (uint8_t *kept = t_packets.take(len)) return kept;
    return static_cast<uint8_t *>(std::malloc(len));
}

void rpc__free_pkt(uint8_t *pkt)
{
    if (pkt != nullptr && !t_packets.keep(pkt)) std::free(pkt);
}

void rpc__block_copy(const void *src, void *dst, uint32_t len)
{
    if (len != 0) std::memmove(dst, src, len);
}

void YRP_NoteBlock(size_t len)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (len > seen && !g_largest.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
    }
}

void *rpc__malloc(size_t len)
{
    YRP_NoteBlock(len);
    return std::calloc(1, len == 0 ? 1 : len);
}

size_t YRP_LargestBlock(int reset) { return reset ? g_largest.exchange(0) : g_largest.load(); }

void rpc__free(void *p) { std::free(p); }

void uuid__decode(const char *text, YRP_Uuid *uuid, uint32_t *status)
{
    unsigned th = 0, tl = 0, fam = 0, h[7] = {};
    int used = 0;
    char hex[13] = "";
    *status = YRP_S_BAD_ADDRESS;
    if (text == nullptr || std::strlen(text) != 36) return;
    if (std::sscanf(text, "%12[0-9a-fA-F].%2x.%2x.%2x.%2x.%2x.%2x.%2x.%2x%n", hex, &fam, &h[0], &h[1], &h[2], &h[3],
                    &h[4], &h[5], &h[6], &used) != 9 ||
        used != 36 || std::strlen(hex) != 12)
        return;
    std::sscanf(hex, "%8x%4x", &th, &tl);
    uuid->time_high = th;
    uuid->time_low = static_cast<uint16_t>(tl);
    uuid->reserved = 0;
    uuid->family = static_cast<uint8_t>(fam);
    for (int i = 0; i < 7; ++i) uuid->host[i] = static_cast<uint8_t>(h[i]);
    *status = 0;
}

void uuid__encode(const YRP_Uuid *u, char text[40])
{
    std::snprintf(text, 40, "%08x%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", u->time_high, u->time_low, u->family,
                  u->host[0], u->host[1], u->host[2], u->host[3], u->host[4], u->host[5], u->host[6]);
}

int uuid__equal(const YRP_Uuid *a, const YRP_Uuid *b)
{
    return a->time_high == b->time_high && a->time_low == b->time_low && a->reserved == b->reserved &&
           a->family == b->family && std::memcmp(a->host, b->host, 7) == 0;
}

} // extern "C"
