// driver_test_support.h: korvel loaded on the stand-in, with a system root
// of its own, an administrator's handle on the control device, and ways to
// send it control codes and read its log back.
#pragma once

#include "driver/driver.h"
#include "filter/filter.h"
#include "log/log_internal.h"
#include "platform/harness/harness.h"
#include "platform/harness/io_harness.h"
#include "rules/rules.h"
#include "tests/support/packet_builder.h"
#include "tests/support/system_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace driver_test {

namespace fs = std::filesystem;

inline RuleRecord rule(uint16_t number, uint32_t flags = ACTION_ACCEPT)
{
    RuleRecord r{};
    r.number = number;
    r.flags = flags;
    return r;
}

inline uint32_t read_u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// An IPv4 UDP packet of the given total length from 10.0.0.1 to 10.0.0.2.
inline std::vector<uint8_t> udp_packet(uint16_t total = 48)
{
    using namespace packet_builder;
    Ipv4 ip{.protocol = 17,
            .src = address(10, 0, 0, 1),
            .dst = address(10, 0, 0, 2),
            .total_length = total};
    Bytes p = join(ipv4_header(ip), udp_header(1025, 53));
    p.resize(total, 0);
    return p;
}

class Korvel : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_test_system_root("driver-test", &root_));
        platform::clock_set(platform::ticks_from_local(2004, 3, 7, 14, 5, 9, 42));
    }

    void TearDown() override
    {
        close();
        unload();
        // Checks that the driver left nothing behind, and clears any fault
        // armed and not met, so that it cannot reach the next test.
        platform::reset();
        remove_test_system_root(root_);
    }

    NTSTATUS load() { return platform::io_load_driver(DriverEntry, u"korvel", &driver_); }

    void load_and_open()
    {
        ASSERT_EQ(load(), STATUS_SUCCESS);
        handle_ = open(platform::identity_admin(), GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(handle_, nullptr);
    }

    HANDLE open(const platform::Identity& who, ACCESS_MASK access)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(platform::io_open(KORVEL_LINK_NAME, who, access, &handle), STATUS_SUCCESS);
        return handle;
    }

    void close()
    {
        if (handle_ != nullptr)
            ZwClose(handle_);
        handle_ = nullptr;
    }

    void unload()
    {
        if (driver_ != nullptr)
            platform::io_unload_driver(driver_);
        driver_ = nullptr;
    }

    platform::IoResult control(ULONG code, const void* in = nullptr, ULONG in_length = 0,
                               void* out = nullptr, ULONG out_length = 0)
    {
        return platform::io_device_control(handle_, code, in, in_length, out, out_length);
    }

    platform::IoResult add(RuleRecord r)
    {
        RuleRecord out;
        return control(IOCTL_RULE_ADD, &r, sizeof r, &out, sizeof out);
    }

    uint32_t count()
    {
        uint32_t n = 0;
        EXPECT_EQ(control(IOCTL_RULE_COUNT, nullptr, 0, &n, sizeof n).status, STATUS_SUCCESS);
        return n;
    }

    std::vector<RuleRecord> list()
    {
        std::vector<RuleRecord> rules(count() + 1);
        ULONG bytes = static_cast<ULONG>(rules.size() * sizeof(RuleRecord));
        control(IOCTL_RULE_LIST, nullptr, 0, rules.data(), bytes);
        while (!rules.empty() && rules.back().number == 0 && rules.back().flags == 0)
            rules.pop_back();
        return rules;
    }

    std::string log_text() const
    {
        return read_whole_file(root_ / "security" / "logs" / "korvel20040307.log");
    }

    static size_t occurrences(const std::string& text, const std::string& piece)
    {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    }

    // The log service as the driver left it.
    static bool log_running()
    {
        LogQueueState state = log_queue_state();
        return state.queue && !state.stopped;
    }

    fs::path root_;
    PDRIVER_OBJECT driver_ = nullptr;
    HANDLE handle_ = nullptr;
};

// Polls until done() holds; false at the deadline.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace driver_test
