// Fault injection across one scripted life of the driver: load, add rules,
// start, log at PASSIVE_LEVEL and at DISPATCH_LEVEL, list, stop, unload.
// Each pool allocation of the life fails in turn, alone and together with a
// missing log directory, an unwritable log file and a writer thread that
// cannot be created. Whatever fails, the driver must do what it promises
// for that failure, keep every rule it reported stored, and leave nothing
// behind at unload (the stand-in checks that in io_unload_driver).
#include "driver_test_support.h"

#include <algorithm>

using namespace driver_test;

namespace {

enum class Environment { normal, no_log_directory, log_unwritable, no_writer_thread };

const char* environment_name(Environment e)
{
    switch (e) {
    case Environment::normal: return "normal";
    case Environment::no_log_directory: return "no_log_directory";
    case Environment::log_unwritable: return "log_unwritable";
    case Environment::no_writer_thread: return "no_writer_thread";
    }
    return "?";
}

// More than the life allocates (LifeAllocates checks), so that the last
// points of the sweep inject nothing and show the undisturbed life.
constexpr int FAULT_POINTS = 8;
constexpr int NO_FAULT = -1;

struct Fault {
    Environment environment;
    int allocation;  // index among the life's allocations, or NO_FAULT
};

// Pool allocations made between two points of the life.
struct Window {
    uint64_t begin;
    uint64_t end;
    bool holds(uint64_t index) const { return begin <= index && index < end; }
    uint64_t size() const { return end - begin; }
};

class Life : public Korvel {
protected:
    struct Added {
        RuleRecord sent;
        platform::IoResult result;
        RuleRecord reply;
        Window window;
    };

    void prepare(Environment environment)
    {
        environment_ = environment;
        switch (environment) {
        case Environment::normal: break;
        case Environment::no_log_directory: fs::remove_all(root_ / "security" / "logs"); break;
        case Environment::log_unwritable:
            platform::file_fail_open(u"korvel", STATUS_ACCESS_DENIED);
            break;
        case Environment::no_writer_thread:
            platform::thread_fail_next(1, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
    }

    bool file_works() const
    {
        return environment_ == Environment::normal || environment_ == Environment::no_writer_thread;
    }

    Window step(const std::function<void()>& fn)
    {
        Window w{platform::pool_allocation_count(), 0};
        fn();
        w.end = platform::pool_allocation_count();
        return w;
    }

    // 100 accepts and logs UDP, 300 counts, and one numbered by the driver
    // (400) denies TCP.
    std::vector<Added> add_rules()
    {
        RuleRecord accept = rule(100, ACTION_ACCEPT | RF_LOG);
        accept.protocol = 17;
        RuleRecord counting = rule(300, ACTION_COUNT);
        RuleRecord deny = rule(0, ACTION_DENY);
        deny.protocol = 6;
        std::vector<Added> added;
        for (const RuleRecord& r : {accept, counting, deny}) {
            Added a{r, {}, {}, {}};
            a.window = step([&] {
                a.result = control(IOCTL_RULE_ADD, &a.sent, sizeof a.sent, &a.reply,
                                   sizeof a.reply);
            });
            added.push_back(a);
        }
        return added;
    }

    Environment environment_ = Environment::normal;
};

class FaultSweep : public Life, public testing::WithParamInterface<Fault> {};

TEST_P(FaultSweep, DriverKeepsItsPromises)
{
    const Fault fault = GetParam();
    prepare(fault.environment);
    uint64_t base = platform::pool_allocation_count();
    if (fault.allocation != NO_FAULT)
        platform::pool_fail_nth(static_cast<unsigned>(fault.allocation));
    const uint64_t failing = base + static_cast<uint64_t>(fault.allocation);
    bool injected = false;

    NTSTATUS loaded = STATUS_SUCCESS;
    Window load_window = step([&] { loaded = load(); });
    bool load_hit = fault.allocation != NO_FAULT && load_window.holds(failing);
    if (!NT_SUCCESS(loaded)) {
        // Only a failed allocation makes this load fail; the stand-in has
        // checked that the failed load left nothing behind.
        ASSERT_TRUE(load_hit) << "load failed with 0x" << std::hex << loaded;
        EXPECT_EQ(loaded, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(driver_, nullptr);
        EXPECT_EQ(occurrences(log_text(), "\tDRIVER\terror starting driver 0xc000009a\r\n"),
                  file_works() ? 1u : 0u);
        return;
    }
    // A load that survives a failed allocation lost its queue, and runs on
    // without one, as it does without a writer thread.
    bool has_queue = log_queue_state().queue != FALSE;
    injected = load_hit;
    EXPECT_EQ(has_queue, !load_hit && fault.environment != Environment::no_writer_thread);
    handle_ = open(platform::identity_admin(), GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(handle_, nullptr);

    // Each add either stores its rule and says under which number, or fails
    // for want of pool; an error status copies nothing back.
    std::vector<uint16_t> stored;
    bool accept_stored = false;
    for (const Added& a : add_rules()) {
        EXPECT_EQ(a.result.information, sizeof(RuleRecord));
        if (fault.allocation != NO_FAULT && a.window.holds(failing)) {
            injected = true;
            EXPECT_EQ(a.result.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(a.reply.number, 0u);
            continue;
        }
        ASSERT_EQ(a.result.status, STATUS_SUCCESS);
        stored.push_back(a.reply.number);
        accept_stored = accept_stored || a.reply.number == 100;
    }
    EXPECT_EQ(injected,
              fault.allocation != NO_FAULT && failing < platform::pool_allocation_count());

    // Nothing from here on allocates: not the hook, not the verdict, not the
    // log lines, not the listing.
    Window quiet = step([&] {
        EXPECT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
        EXPECT_EQ(platform::ipfilter_hook(), &filter_packet);

        uint32_t all = 0;
        EXPECT_EQ(control(IOCTL_RULE_ZERO, &all, sizeof all).status, STATUS_SUCCESS);
        EXPECT_EQ(occurrences(log_text(), "\tAccounting cleared.\r\n"), file_works() ? 1u : 0u);

        auto packet = udp_packet();
        EXPECT_EQ(platform::ip_stack_packet(packet.data(), packet.size(), 2, INVALID_PF_IF_INDEX),
                  PF_FORWARD);
        const char* line = "\t100 Accept UDP 10.0.0.1:1025 10.0.0.2:53 in via if2\r\n";
        if (accept_stored && has_queue && file_works()) {
            EXPECT_TRUE(eventually([&] { return occurrences(log_text(), line) == 1; }));
        }

        std::vector<RuleRecord> listed = list();
        std::vector<uint16_t> numbers;
        for (const RuleRecord& r : listed)
            numbers.push_back(r.number);
        std::vector<uint16_t> expected = stored;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(numbers, expected);
        EXPECT_EQ(count(), listed.size());

        EXPECT_EQ(control(IOCTL_FILTER_STOP).status, STATUS_SUCCESS);
        EXPECT_EQ(platform::ipfilter_hook(), nullptr);
    });
    EXPECT_EQ(quiet.size(), 0u);

    close();
    unload();
    std::string text = log_text();
    if (file_works()) {
        EXPECT_EQ(text.rfind("--- end ---\r\n"), text.size() - 13);
        EXPECT_EQ(text.find("\tAccept"), text.rfind("\tAccept")) << "at most one verdict line";
    } else {
        EXPECT_EQ(text, "");
    }
}

std::vector<Fault> all_faults()
{
    std::vector<Fault> faults;
    for (Environment e : {Environment::normal, Environment::no_log_directory,
                          Environment::log_unwritable, Environment::no_writer_thread})
        for (int k = NO_FAULT; k < FAULT_POINTS; ++k)
            faults.push_back(Fault{e, k});
    return faults;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweep, testing::ValuesIn(all_faults()),
                         [](const testing::TestParamInfo<Fault>& info) {
                             std::string name = environment_name(info.param.environment);
                             if (info.param.allocation == NO_FAULT)
                                 return name + "_no_pool_fault";
                             return name + "_allocation_" + std::to_string(info.param.allocation);
                         });

// The sweep's points must cover every allocation the life makes.
TEST_F(Life, LifeAllocatesFewerThanTheSweepCovers)
{
    uint64_t base = platform::pool_allocation_count();
    load_and_open();
    for (const Added& a : add_rules())
        ASSERT_EQ(a.result.status, STATUS_SUCCESS);
    control(IOCTL_FILTER_START);
    control(IOCTL_RULE_ZERO);
    auto packet = udp_packet();
    platform::ip_stack_packet(packet.data(), packet.size(), 2, INVALID_PF_IF_INDEX);
    list();
    control(IOCTL_FILTER_STOP);
    close();
    unload();
    uint64_t made = platform::pool_allocation_count() - base;
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, static_cast<uint64_t>(FAULT_POINTS));
}

}  // namespace

namespace {

// The hook's request to the IP Filter Driver cannot be built. At start the
// filter stays off; at stop it stays on, and the unload removes it.
TEST_F(Life, HookRequestsThatCannotBeBuilt)
{
    load_and_open();
    ASSERT_EQ(add(rule(100, ACTION_DENY)).status, STATUS_SUCCESS);
    auto packet = udp_packet();
    auto judged = [&] {
        return platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX);
    };

    platform::io_fail_build_next(1);
    EXPECT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
    EXPECT_EQ(judged(), PF_FORWARD);
    EXPECT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
    EXPECT_EQ(judged(), PF_DROP);

    platform::io_fail_build_next(1);
    EXPECT_EQ(control(IOCTL_FILTER_STOP).status, STATUS_SUCCESS);
    EXPECT_EQ(judged(), PF_DROP);
    EXPECT_EQ(platform::io_requests_outstanding(), 0u);
}

// Unload cannot fail and frees the rules right after the removal, so a
// removal that could not be built for want of memory would leave the IP
// Filter Driver calling into freed rules and an unloaded image: the unload
// sends it again.
TEST_F(Life, UnloadWhoseRemovalCannotBeBuiltStillRemovesTheHook)
{
    load_and_open();
    ASSERT_EQ(add(rule(100, ACTION_DENY)).status, STATUS_SUCCESS);
    ASSERT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
    close();
    platform::io_fail_build_next(1);
    unload();
    EXPECT_EQ(platform::ipfilter_hook(), nullptr);
}

// The log directory disappears while the day file is open. Lines of the
// next day are lost while it is gone; once it is back, the next line opens
// that day's file afresh.
TEST_F(Life, LogDirectoryLostWhileRunning)
{
    load_and_open();
    uint32_t all = 0;
    ASSERT_EQ(control(IOCTL_RULE_ZERO, &all, sizeof all).status, STATUS_SUCCESS);
    const fs::path logs = root_ / "security" / "logs";
    fs::remove_all(logs);

    platform::clock_set(platform::ticks_from_local(2004, 3, 8, 0, 0, 1));
    ASSERT_EQ(control(IOCTL_RULE_ZERO, &all, sizeof all).status, STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(logs));

    fs::create_directories(logs);
    ASSERT_EQ(control(IOCTL_RULE_ZERO, &all, sizeof all).status, STATUS_SUCCESS);
    close();
    unload();
    std::ifstream in(logs / "korvel20040308.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The clock runs on from where it was set: the stamp's milliseconds are
    // whatever the requests took.
    std::string file = text.str();
    const std::string stamp = "0000000001 2004.03.08 00:00:01.";
    ASSERT_EQ(file.size(), 15 + stamp.size() + 3 + 22 + 13) << file;
    EXPECT_EQ(file.substr(0, 15 + stamp.size()), "--- begin ---\r\n" + stamp) << file;
    EXPECT_EQ(file.substr(15 + stamp.size() + 3), "\tAccounting cleared.\r\n"
                                                  "--- end ---\r\n");
}

}  // namespace
