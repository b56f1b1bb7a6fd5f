// The driver under load: packets through the IP stack on several threads
// while control requests on several others change the rules and attach and
// detach the hook; and the IP Filter Driver's promise that a completed
// removal leaves no call of the old hook running.
#include "driver_test_support.h"

#include <atomic>

using namespace driver_test;

namespace {

constexpr int PACKET_THREADS = 4;
constexpr int PACKETS_PER_THREAD = 3000;
constexpr int CONTROL_THREADS = 3;
constexpr int CHANGES_PER_THREAD = 200;

uint16_t packet_length(int thread, int i)
{
    return static_cast<uint16_t>(28 + (thread * 7 + i) % 200);
}

class DriverConcurrent : public Korvel {
protected:
    void SetUp() override
    {
        Korvel::SetUp();
        platform::set_processor_count(PACKET_THREADS + 1);
    }
};

TEST_F(DriverConcurrent, PacketsWhileControlRequestsChangeTheRules)
{
    load_and_open();
    // Every packet passes this count rule, which stays while other rules come
    // and go around it: its counters must end up exact.
    ASSERT_EQ(add(rule(1, ACTION_COUNT)).status, STATUS_SUCCESS);
    ASSERT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);

    std::atomic<uint64_t> bytes{0};
    std::atomic<int> dropped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PACKET_THREADS; ++t) {
        threads.emplace_back([t, &bytes, &dropped] {
            for (int i = 0; i < PACKETS_PER_THREAD; ++i) {
                auto packet = udp_packet(packet_length(t, i));
                if (platform::ip_stack_packet(packet.data(), packet.size(), 1 + t % 2,
                                              INVALID_PF_IF_INDEX) != PF_FORWARD)
                    ++dropped;
                bytes += packet.size();
            }
        });
    }
    for (int t = 0; t < CONTROL_THREADS; ++t) {
        threads.emplace_back([this, t] {
            HANDLE handle = open(platform::identity_admin(), GENERIC_READ | GENERIC_WRITE);
            for (int i = 0; i < CHANGES_PER_THREAD; ++i) {
                // A deny rule for a protocol no packet carries: it never
                // decides, but it is linked and unlinked under the walks.
                RuleRecord r = rule(static_cast<uint16_t>(1000 + t * 1000 + i % 50), ACTION_DENY);
                r.protocol = 99;
                RuleRecord stored;
                platform::io_device_control(handle, IOCTL_RULE_ADD, &r, sizeof r, &stored,
                                            sizeof stored);
                uint32_t number = stored.number;
                if (i % 5 == 0)
                    platform::io_device_control(handle, IOCTL_RULE_ZERO, &number, sizeof number,
                                                nullptr, 0);
                if (i % 7 == 0) {
                    std::vector<uint8_t> out(10 * sizeof(RuleRecord));
                    platform::io_device_control(handle, IOCTL_RULE_LIST, nullptr, 0, out.data(),
                                                static_cast<ULONG>(out.size()));
                }
                platform::io_device_control(handle, IOCTL_RULE_DELETE, &number, sizeof number,
                                            nullptr, 0);
            }
            ZwClose(handle);
        });
    }
    for (auto& thread : threads)
        thread.join();

    ASSERT_EQ(control(IOCTL_FILTER_STOP).status, STATUS_SUCCESS);
    EXPECT_EQ(dropped, 0);
    std::vector<RuleRecord> rules = list();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].number, 1);
    EXPECT_EQ(rules[0].packet_count, uint64_t(PACKET_THREADS) * PACKETS_PER_THREAD);
    EXPECT_EQ(rules[0].byte_count, bytes.load());
}

TEST_F(DriverConcurrent, StartAndStopWhilePacketsFlow)
{
    load_and_open();
    ASSERT_EQ(add(rule(1, ACTION_COUNT)).status, STATUS_SUCCESS);
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < PACKET_THREADS; ++t) {
        threads.emplace_back([t, &running] {
            for (int i = 0; running; ++i) {
                auto packet = udp_packet(packet_length(t, i));
                platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX);
            }
        });
    }
    for (platform::IpFilterMode mode :
         {platform::IpFilterMode::immediate, platform::IpFilterMode::pending}) {
        platform::ipfilter_set_mode(mode, 0);
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
            if (i % 10 == 0) {
                control(IOCTL_RULE_FLUSH);
                add(rule(1, ACTION_COUNT));
            }
            EXPECT_EQ(control(IOCTL_FILTER_STOP).status, STATUS_SUCCESS);
        }
    }
    // Stopped: the hook is called no more, though packets still flow.
    uint64_t calls = platform::ip_stack_counters().hook_calls;
    uint64_t packets = platform::ip_stack_counters().packets;
    ASSERT_TRUE(eventually([&] { return platform::ip_stack_counters().packets > packets + 100; }));
    EXPECT_EQ(platform::ip_stack_counters().hook_calls, calls);
    running = false;
    for (auto& thread : threads)
        thread.join();
    platform::ipfilter_set_mode(platform::IpFilterMode::immediate);
}

// --- A removal waits for the calls in progress ---------------------------------

std::atomic<bool> in_hook{false};
std::atomic<bool> release_hook{false};

PF_FORWARD_ACTION blocking_hook(unsigned char*, unsigned char*, unsigned int, unsigned int,
                                unsigned int, IPAddr, IPAddr)
{
    in_hook = true;
    while (!release_hook)
        YieldProcessor();
    return PF_FORWARD;
}

TEST_F(DriverConcurrent, RemovalCompletesOnlyAfterCallsInProgress)
{
    for (platform::IpFilterMode mode :
         {platform::IpFilterMode::immediate, platform::IpFilterMode::pending}) {
        SCOPED_TRACE(static_cast<int>(mode));
        platform::ipfilter_set_mode(mode, 0);
        in_hook = false;
        release_hook = false;
        ASSERT_EQ(set_filter_hook(blocking_hook), STATUS_SUCCESS);

        std::thread packet_thread([] {
            auto packet = udp_packet();
            platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX);
        });
        ASSERT_TRUE(eventually([] { return in_hook.load(); }));

        std::atomic<bool> removed{false};
        std::thread removal([&removed] {
            set_filter_hook(nullptr);
            removed = true;
        });
        // The hook is cleared at once; the removal itself waits for the call.
        ASSERT_TRUE(eventually([] { return platform::ipfilter_hook() == nullptr; }));
        EXPECT_FALSE(removed) << "removal completed while the hook was still running";
        release_hook = true;
        removal.join();
        packet_thread.join();
        EXPECT_TRUE(removed);

        uint64_t calls = platform::ip_stack_counters().hook_calls;
        auto packet = udp_packet();
        platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX);
        EXPECT_EQ(platform::ip_stack_counters().hook_calls, calls);
    }
    platform::ipfilter_set_mode(platform::IpFilterMode::immediate);
}

}  // namespace
