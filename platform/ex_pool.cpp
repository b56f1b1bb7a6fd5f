// ex_pool.cpp: pool memory.
//
// Pool memory. One arena mapped below 4 GiB, because the driver keeps 32-bit
// links between its nodes, as on the 32-bit platform. Every block is
// tracked with its tag; fresh memory is filled with a pattern (pool memory
// is not zeroed) and freed memory with another, which is checked when the
// block leaves a FIFO quarantine that delays its reuse. A guard after each
// block is checked at the free. Under AddressSanitizer, free, quarantined,
// guard and never-used memory is also poisoned, so a stray access is
// reported at once.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(KORVEL_ASAN)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(a, n)   ASAN_POISON_MEMORY_REGION((a), (n))
#define POOL_UNPOISON(a, n) ASAN_UNPOISON_MEMORY_REGION((a), (n))
#else
#define POOL_POISON(a, n)   ((void)(a), (void)(n))
#define POOL_UNPOISON(a, n) ((void)(a), (void)(n))
#endif

namespace {

constexpr size_t ARENA_BYTES = size_t(256) << 20;
constexpr size_t ALIGNMENT = 16;
constexpr size_t GUARD_BYTES = 16;
constexpr size_t QUARANTINE_BYTES = size_t(4) << 20;
constexpr uintptr_t ADDRESS_LIMIT = uintptr_t(1) << 32;

constexpr unsigned char FRESH_FILL = 0xC5;
constexpr unsigned char FREED_FILL = 0xDF;
constexpr unsigned char GUARD_FILL = 0xFD;

struct LiveBlock {
    size_t size;
    size_t extent;  // size rounded up, plus the guard
    ULONG tag;
    POOL_TYPE type;
    uint64_t serial;
};

struct QuarantinedBlock {
    uintptr_t address;
    size_t extent;
    ULONG tag;
};

struct PoolState {
    std::mutex lock;
    unsigned char* arena = nullptr;
    size_t top = 0;  // arena offset below which memory has been handed out

    std::unordered_map<uintptr_t, LiveBlock> live;
    std::deque<QuarantinedBlock> quarantine;
    std::unordered_map<uintptr_t, ULONG> quarantined;  // address -> tag
    size_t quarantine_bytes = 0;

    // Free extents below top, by address (to merge neighbours) and by size
    // (to pick the smallest that fits).
    std::map<uintptr_t, size_t> free_by_address;
    std::set<std::pair<size_t, uintptr_t>> free_by_size;
    // Extents that have left the quarantine since the last allocation.
    // A flush pushes thousands of blocks out at once, mostly neighbours;
    // sorted and merged before the next allocation, they cost a few tree
    // operations instead of several each.
    std::vector<std::pair<uintptr_t, size_t>> released;

    uint64_t allocations = 0;
    uint64_t serial = 0;
    unsigned fail_next = 0;
    ULONG fail_tag = 0;
    bool fail_nth_armed = false;
    uint64_t fail_nth_index = 0;
};

// Never destroyed: system threads may still free blocks while the process
// runs its exit handlers.
PoolState& pool()
{
    static PoolState* state = new PoolState;
    return *state;
}

std::string tag_text(ULONG tag)
{
    return platform::detail::pool_tag_text(tag);
}

[[noreturn]] void pool_stop(const std::string& rule, const char* call)
{
    // The text must outlive the call, which never returns.
    auto* kept = new std::string(rule);
    platform::verifier_stop(kept->c_str(), call);
}

void map_arena(PoolState& state)
{
    void* p = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) + ARENA_BYTES > ADDRESS_LIMIT) {
        munmap(p, ARENA_BYTES);
        p = MAP_FAILED;
    }
    // MAP_32BIT only offers the second GiB; elsewhere below 4 GiB will do.
    for (uintptr_t hint = uintptr_t(1) << 28;
         p == MAP_FAILED && hint + ARENA_BYTES <= ADDRESS_LIMIT; hint += ARENA_BYTES) {
        p = mmap(reinterpret_cast<void*>(hint), ARENA_BYTES, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != MAP_FAILED && p != reinterpret_cast<void*>(hint)) {
            munmap(p, ARENA_BYTES);  // an old kernel took the address as a hint only
            p = MAP_FAILED;
        }
    }
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "pool: no room for the arena below 4 GiB\n");
        std::abort();
    }
    state.arena = static_cast<unsigned char*>(p);
    // Nothing has been handed out yet: all of it is off limits.
    POOL_POISON(state.arena, ARENA_BYTES);
}

void free_extent_insert(PoolState& state, uintptr_t address, size_t extent)
{
    auto next = state.free_by_address.lower_bound(address);
    if (next != state.free_by_address.end() && address + extent == next->first) {
        extent += next->second;
        state.free_by_size.erase({next->second, next->first});
        next = state.free_by_address.erase(next);
    }
    if (next != state.free_by_address.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == address) {
            address = prev->first;
            extent += prev->second;
            state.free_by_size.erase({prev->second, prev->first});
            state.free_by_address.erase(prev);
        }
    }
    state.free_by_address.emplace(address, extent);
    state.free_by_size.emplace(extent, address);
}

void released_merge(PoolState& state)
{
    auto& released = state.released;
    std::sort(released.begin(), released.end());
    size_t at = 0;
    while (at < released.size()) {
        auto [address, extent] = released[at++];
        while (at < released.size() && released[at].first == address + extent) {
            extent += released[at++].second;
        }
        free_extent_insert(state, address, extent);
    }
    released.clear();
}

uintptr_t free_extent_take(PoolState& state, size_t extent)
{
    if (!state.released.empty()) {
        released_merge(state);
    }
    auto it = state.free_by_size.lower_bound({extent, 0});
    if (it == state.free_by_size.end()) {
        return 0;
    }
    auto [have, address] = *it;
    state.free_by_size.erase(it);
    state.free_by_address.erase(address);
    if (have > extent) {
        state.free_by_address.emplace(address + extent, have - extent);
        state.free_by_size.emplace(have - extent, address + extent);
    }
    return address;
}

// The offset of the first of n bytes that is not fill, or n. Freed index
// arrays run to megabytes, and a flush pushes many of them out of the
// quarantine at once, so the bytes are compared a page at a time.
size_t first_unlike(const unsigned char* bytes, size_t n, unsigned char fill)
{
    constexpr size_t CHUNK = 4096;
    static const auto patterns = [] {
        std::vector<unsigned char> p(2 * CHUNK);
        std::memset(p.data(), FREED_FILL, CHUNK);
        std::memset(p.data() + CHUNK, GUARD_FILL, CHUNK);
        return p;
    }();
    // Another fill finds no page of its own and is compared byte by byte.
    const unsigned char* pattern = fill == FREED_FILL   ? patterns.data()
                                   : fill == GUARD_FILL ? patterns.data() + CHUNK
                                                        : nullptr;
    size_t at = 0;
    while (pattern != nullptr && at < n &&
           std::memcmp(bytes + at, pattern, std::min(CHUNK, n - at)) == 0) {
        at += std::min(CHUNK, n - at);
    }
    while (at < n && bytes[at] == fill) {
        ++at;
    }
    return at;
}

// The oldest quarantined block goes back to the free extents, once its
// poison shows that nobody wrote to it while it was free.
void quarantine_release_oldest(PoolState& state, const char* call)
{
    QuarantinedBlock block = state.quarantine.front();
    state.quarantine.pop_front();
    state.quarantined.erase(block.address);
    state.quarantine_bytes -= block.extent;

    auto* bytes = reinterpret_cast<unsigned char*>(block.address);
    POOL_UNPOISON(bytes, block.extent);
    size_t written = first_unlike(bytes, block.extent, FREED_FILL);
    if (written != block.extent) {
        char where[96];
        std::snprintf(where, sizeof where, " was written after it was freed (offset %zu of %p)",
                      written, static_cast<void*>(bytes));
        pool_stop("pool block tagged " + tag_text(block.tag) + where, call);
    }
    POOL_POISON(bytes, block.extent);
    state.released.emplace_back(block.address, block.extent);
}

bool fault_says_fail(PoolState& state, ULONG tag, uint64_t index)
{
    bool fail = false;
    if (state.fail_next != 0) {
        --state.fail_next;
        fail = true;
    }
    if (state.fail_tag != 0 && tag == state.fail_tag) {
        fail = true;
    }
    if (state.fail_nth_armed && index == state.fail_nth_index) {
        state.fail_nth_armed = false;
        fail = true;
    }
    return fail;
}

}  // namespace

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    platform::detail::require_at_most_dispatch("ExAllocatePoolWithTag");
    if (PoolType != NonPagedPool && PoolType != PagedPool) {
        pool_stop("unknown pool type " + std::to_string(static_cast<int>(PoolType)),
                  "ExAllocatePoolWithTag");
    }
    if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
        pool_stop("paged pool allocated above APC_LEVEL", "ExAllocatePoolWithTag");
    }
    if (NumberOfBytes == 0) {
        pool_stop("zero-byte pool allocation tagged " + tag_text(Tag), "ExAllocatePoolWithTag");
    }

    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    uint64_t index = state.allocations++;
    if (fault_says_fail(state, Tag, index) || NumberOfBytes > ARENA_BYTES - GUARD_BYTES) {
        return nullptr;
    }
    if (state.arena == nullptr) {
        map_arena(state);
    }

    size_t extent = (NumberOfBytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT + GUARD_BYTES;
    uintptr_t address = free_extent_take(state, extent);
    while (address == 0) {
        if (ARENA_BYTES - state.top >= extent) {
            address = reinterpret_cast<uintptr_t>(state.arena + state.top);
            state.top += extent;
        } else if (!state.quarantine.empty()) {
            // Running dry: reuse comes sooner rather than not at all.
            quarantine_release_oldest(state, "ExAllocatePoolWithTag");
            address = free_extent_take(state, extent);
        } else {
            return nullptr;
        }
    }

    auto* bytes = reinterpret_cast<unsigned char*>(address);
    POOL_UNPOISON(bytes, extent);
    std::memset(bytes, FRESH_FILL, NumberOfBytes);
    std::memset(bytes + NumberOfBytes, GUARD_FILL, extent - NumberOfBytes);
    POOL_POISON(bytes + NumberOfBytes, extent - NumberOfBytes);
    state.live.emplace(address, LiveBlock{NumberOfBytes, extent, Tag, PoolType, state.serial++});
    return bytes;
}

extern "C" VOID ExFreePool(PVOID P)
{
    platform::detail::require_at_most_dispatch("ExFreePool");
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    auto address = reinterpret_cast<uintptr_t>(P);
    auto it = state.live.find(address);
    if (it == state.live.end()) {
        auto q = state.quarantined.find(address);
        if (q != state.quarantined.end()) {
            pool_stop("pool block tagged " + tag_text(q->second) + " freed twice", "ExFreePool");
        }
        char text[80];
        std::snprintf(text, sizeof text, "freeing %p, which is not a pool block in use", P);
        pool_stop(text, "ExFreePool");
    }
    LiveBlock block = it->second;
    if (block.type == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
        pool_stop("paged pool tagged " + tag_text(block.tag) + " freed above APC_LEVEL",
                  "ExFreePool");
    }

    auto* bytes = static_cast<unsigned char*>(P);
    POOL_UNPOISON(bytes, block.extent);
    if (first_unlike(bytes + block.size, block.extent - block.size, GUARD_FILL) !=
        block.extent - block.size) {
        pool_stop("pool block tagged " + tag_text(block.tag) + " of " + std::to_string(block.size) +
                      " bytes was written past its end",
                  "ExFreePool");
    }
    std::memset(bytes, FREED_FILL, block.extent);
    POOL_POISON(bytes, block.extent);
    state.live.erase(it);

    state.quarantine.push_back({address, block.extent, block.tag});
    state.quarantined.emplace(address, block.tag);
    state.quarantine_bytes += block.extent;
    while (state.quarantine_bytes > QUARANTINE_BYTES) {
        quarantine_release_oldest(state, "ExFreePool");
    }
}

namespace platform {

void pool_fail_next(unsigned n)
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fail_next = n;
}

void pool_fail_tag(ULONG tag)
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fail_tag = tag;
}

void pool_fail_nth(unsigned k)
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fail_nth_armed = true;
    state.fail_nth_index = state.allocations + k;
}

void pool_clear_faults()
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fail_next = 0;
    state.fail_tag = 0;
    state.fail_nth_armed = false;
}

std::vector<PoolBlock> pool_outstanding()
{
    PoolState& state = pool();
    std::vector<std::pair<uint64_t, PoolBlock>> ordered;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (const auto& [address, block] : state.live) {
            ordered.push_back(
                {block.serial, PoolBlock{reinterpret_cast<void*>(address), block.size, block.tag}});
        }
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PoolBlock> blocks;
    blocks.reserve(ordered.size());
    for (const auto& entry : ordered) {
        blocks.push_back(entry.second);
    }
    return blocks;
}

uint64_t pool_allocation_count()
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.allocations;
}

}  // namespace platform

namespace platform::detail {

size_t pool_blocks_outstanding()
{
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.live.size();
}

std::string pool_report()
{
    std::vector<PoolBlock> blocks = pool_outstanding();
    std::string report = std::to_string(blocks.size()) + " pool block(s) outstanding";
    for (const PoolBlock& block : blocks) {
        char line[96];
        std::snprintf(line, sizeof line, "\n  %p %zu bytes tag ", block.address, block.size);
        report += line + tag_text(block.tag);
    }
    return report;
}

}  // namespace platform::detail

namespace platform::detail {

std::string pool_tag_text(ULONG tag)
{
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return text + "'";
}

}  // namespace platform::detail
