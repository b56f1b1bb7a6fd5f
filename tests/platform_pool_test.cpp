// The stand-in's pool: tracking, fault injection, fill patterns, delayed
// reuse, and the verifier stops for misuse.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr ULONG TAG_A = 0x41414141;  // "AAAA"
constexpr ULONG TAG_B = 0x6B6F724C;  // "Lrok"

// Touches freed memory behind AddressSanitizer's back, so that the pool's
// own checks are what catches it, in every configuration.
__attribute__((no_sanitize("address"), noinline)) void poke(void* p, size_t offset)
{
    static_cast<volatile unsigned char*>(p)[offset] = 0;
}

// Pushes more than the quarantine holds through the pool.
void churn_quarantine()
{
    for (int i = 0; i < 1200; ++i) {
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8192, TAG_A));
    }
}

TEST(Pool, BlocksAreTrackedAlignedBelow4GiBAndNotZeroed)
{
    const size_t sizes[] = {1, 15, 16, 17, 192, 4096, size_t(1) << 20};
    std::vector<void*> blocks;
    for (size_t size : sizes) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size, size == 192 ? TAG_B : TAG_A);
        ASSERT_NE(p, nullptr);
        auto address = reinterpret_cast<uintptr_t>(p);
        EXPECT_LT(address + size, uintptr_t(1) << 32) << size;
        EXPECT_EQ(address % 16, 0u) << size;
        auto* bytes = static_cast<unsigned char*>(p);
        EXPECT_NE(bytes[0], 0) << size;
        EXPECT_EQ(std::memcmp(bytes, bytes + 1, size - 1), 0) << "one fill pattern, size " << size;
        blocks.push_back(p);
    }

    std::vector<platform::PoolBlock> outstanding = platform::pool_outstanding();
    ASSERT_EQ(outstanding.size(), std::size(sizes));
    for (size_t i = 0; i < outstanding.size(); ++i) {
        EXPECT_EQ(outstanding[i].address, blocks[i]);
        EXPECT_EQ(outstanding[i].size, sizes[i]);
        EXPECT_EQ(outstanding[i].tag, sizes[i] == 192 ? TAG_B : TAG_A);
    }
    EXPECT_EQ(platform::detail::pool_blocks_outstanding(), std::size(sizes));
    std::string report = platform::detail::pool_report();
    EXPECT_NE(report.find("192 bytes tag 'Lrok'"), std::string::npos) << report;

    ExFreePool(blocks[4]);
    outstanding = platform::pool_outstanding();
    EXPECT_EQ(outstanding.size(), std::size(sizes) - 1);
    for (const auto& b : outstanding) {
        EXPECT_NE(b.address, blocks[4]);
    }
    for (void* p : blocks) {
        if (p != blocks[4]) {
            ExFreePool(p);
        }
    }
    EXPECT_EQ(platform::detail::pool_blocks_outstanding(), 0u);
}

TEST(Pool, FaultsFailTheRightAllocations)
{
    struct Case {
        const char* what;
        void (*arm)();
        std::vector<ULONG> tags;  // one allocation each, in order
        std::string expected;     // 'o' succeeds, 'x' fails
    } cases[] = {
        {"none", [] {}, {TAG_A, TAG_B}, "oo"},
        {"next 2", [] { platform::pool_fail_next(2); }, {TAG_A, TAG_B, TAG_A, TAG_B}, "xxoo"},
        {"tag", [] { platform::pool_fail_tag(TAG_B); }, {TAG_A, TAG_B, TAG_A, TAG_B}, "oxox"},
        {"nth 2", [] { platform::pool_fail_nth(2); }, {TAG_A, TAG_A, TAG_A, TAG_A}, "ooxo"},
        {"nth 0", [] { platform::pool_fail_nth(0); }, {TAG_A, TAG_A}, "xo"},
        {"cleared",
         [] {
             platform::pool_fail_next(5);
             platform::pool_fail_tag(TAG_A);
             platform::pool_fail_nth(0);
             platform::pool_clear_faults();
         },
         {TAG_A, TAG_B},
         "oo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = platform::pool_allocation_count();
        c.arm();
        std::string got;
        for (ULONG tag : c.tags) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 32, tag);
            got += p != nullptr ? 'o' : 'x';
            if (p != nullptr) {
                ExFreePool(p);
            }
        }
        EXPECT_EQ(got, c.expected);
        // Failed allocations count too.
        EXPECT_EQ(platform::pool_allocation_count() - before, c.tags.size());
        platform::pool_clear_faults();
    }
}

TEST(Pool, RefusesWhatTheArenaCannotHold)
{
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, TAG_A), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, size_t(1) << 30, TAG_A), nullptr);
    EXPECT_EQ(platform::detail::pool_blocks_outstanding(), 0u);
}

TEST(Pool, FreedMemoryIsPoisonedAndReusedOnlyLater)
{
    void* first = ExAllocatePoolWithTag(NonPagedPool, 64, TAG_A);
    ASSERT_NE(first, nullptr);
    ExFreePool(first);
#if !defined(KORVEL_ASAN)
    auto* bytes = static_cast<unsigned char*>(first);
    EXPECT_NE(bytes[0], 0);
    EXPECT_EQ(std::memcmp(bytes, bytes + 1, 63), 0);
#endif

    // Well over a thousand frees of the same size pass before any of its
    // bytes are handed out again, but they do come back once the quarantine
    // has moved on. Freed, the block merges with its free neighbours, so
    // the block that covers it next may start elsewhere, wherever earlier
    // allocations in this process have left the pool's free extents.
    auto start = reinterpret_cast<uintptr_t>(first);
    int reused_after = -1;
    for (int i = 0; i < 200000 && reused_after < 0; ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 64, TAG_A);
        ASSERT_NE(p, nullptr);
        auto at = reinterpret_cast<uintptr_t>(p);
        if (at < start + 64 && start < at + 64) {
            reused_after = i;
        }
        ExFreePool(p);
    }
    EXPECT_GT(reused_after, 1000);
}

TEST(Pool, FullArenaFailsThenTakesBackQuarantinedMemory)
{
    // Fill the arena with live blocks until it refuses.
    std::vector<void*> blocks;
    for (;;) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size_t(3) << 20, TAG_A);
        if (p == nullptr) {
            break;
        }
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 1000u);
    }
    ASSERT_GT(blocks.size(), 10u);
    // The block freed last sits in the quarantine; a pool that has run dry
    // takes it back rather than fail.
    ExFreePool(blocks.back());
    blocks.back() = ExAllocatePoolWithTag(NonPagedPool, size_t(3) << 20, TAG_A);
    EXPECT_NE(blocks.back(), nullptr);
    for (void* p : blocks) {
        if (p != nullptr) {
            ExFreePool(p);
        }
    }
}

TEST(Pool, AllocatesAtDispatchLevel)
{
    void* p = nullptr;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        p = ExAllocatePoolWithTag(NonPagedPool, 100, TAG_A);
        ASSERT_NE(p, nullptr);
        ExFreePool(p);
    });
}

using PoolDeathTest = testing::Test;

TEST(PoolDeathTest, MisuseStopsTheProcess)
{
    struct Case {
        const char* what;
        void (*misuse)();
        const char* message;
    } cases[] = {
        {"write after free",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 40, TAG_B);
             ExFreePool(p);
             poke(p, 39);
             churn_quarantine();
         },
         "tagged 'Lrok' was written after it was freed"},
        {"double free",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 40, TAG_B);
             ExFreePool(p);
             ExFreePool(p);
         },
         "tagged 'Lrok' freed twice"},
        {"foreign pointer",
         [] {
             static char not_pool[32];
             ExFreePool(not_pool);
         },
         "is not a pool block in use"},
        {"inside a block",
         [] {
             auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 40, TAG_A));
             ExFreePool(p + 16);
         },
         "is not a pool block in use"},
        {"null", [] { ExFreePool(nullptr); }, "is not a pool block in use"},
        {"overrun",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 40, TAG_B);
             poke(p, 40);
             ExFreePool(p);
         },
         "tagged 'Lrok' of 40 bytes was written past its end"},
        {"zero bytes", [] { ExAllocatePoolWithTag(NonPagedPool, 0, TAG_B); },
         "zero-byte pool allocation tagged 'Lrok'"},
        {"paged at dispatch",
         [] {
             platform::run_at_irql(DISPATCH_LEVEL,
                                   [] { ExAllocatePoolWithTag(PagedPool, 16, TAG_A); });
         },
         "paged pool allocated above APC_LEVEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.misuse(), c.message);
    }
}

#if defined(KORVEL_ASAN)
TEST(PoolDeathTest, AddressSanitizerSeesUseAfterFree)
{
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 40, TAG_A));
            ExFreePool(const_cast<char*>(p));
            (void)p[0];
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 40, TAG_A));
            p[40] = 1;
        },
        "use-after-poison");
    // Arena memory that no block has had yet.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 40, TAG_A));
            (void)p[4096];
        },
        "use-after-poison");
}
#endif

}  // namespace
