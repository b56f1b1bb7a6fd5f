// The pool from many threads at once, at DISPATCH_LEVEL as the packet path
// calls it: no block is handed out twice, and the books balance at the end.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PoolConcurrent, ThreadsNeverShareABlock)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3000;
    std::vector<std::thread> threads;
    std::vector<int> corrupted(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &corrupted] {
            platform::run_at_irql(DISPATCH_LEVEL, [&] {
                uint32_t seed = 2654435761u * static_cast<uint32_t>(t + 1);
                void* held[16] = {};
                size_t sizes[16] = {};
                for (int i = 0; i < ROUNDS; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    int slot = static_cast<int>(seed >> 28);
                    if (held[slot] != nullptr) {
                        // Still holding what this thread wrote.
                        auto* bytes = static_cast<unsigned char*>(held[slot]);
                        for (size_t k = 0; k < sizes[slot]; ++k) {
                            corrupted[t] += bytes[k] != static_cast<unsigned char>(t);
                        }
                        ExFreePool(held[slot]);
                        held[slot] = nullptr;
                    } else {
                        sizes[slot] = 1 + (seed >> 8) % 600;
                        held[slot] = ExAllocatePoolWithTag(NonPagedPool, sizes[slot], 0x54534554u);
                        ASSERT_NE(held[slot], nullptr);
                        std::memset(held[slot], t, sizes[slot]);
                    }
                }
                for (void* p : held) {
                    if (p != nullptr) {
                        ExFreePool(p);
                    }
                }
            });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(corrupted[t], 0) << "thread " << t;
    }
    EXPECT_EQ(platform::detail::pool_blocks_outstanding(), 0u);
}

}  // namespace
