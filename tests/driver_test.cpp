// The driver frame: its control codes, its security, its failed loads, its
// unload, and the attachment of the hook, all through the stand-in's I/O
// manager as the control tool would reach them.
#include "driver_test_support.h"

using namespace driver_test;
using platform::IoResult;

namespace {

constexpr ULONG code(ULONG function, ULONG access = KORVEL_FILE_ANY_ACCESS)
{
    return KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, function, KORVEL_METHOD_BUFFERED, access);
}

// What a row of the control table must have done, beyond its status and
// information. Every row starts from the rules 100 and 200.
enum class Effect {
    nothing,      // the two rules, unchanged
    started,      // the hook is filter_packet
    stopped,      // no hook, log service stopped
    added,        // a third rule; the output holds what was stored
    deleted_100,  // only 200 is left
    flushed,      // no rule is left
    counted,      // the output holds 2
    listed,       // whole records in the output, zeros behind them
    zeroed_all,   // "Accounting cleared." logged
    zeroed_100,   // "Entry 100 cleared." logged
};

struct Row {
    const char* what;
    ULONG code;
    ULONG in_length;
    uint32_t number;  // the input's first word, for delete and zero
    ULONG out_length;
    NTSTATUS status;
    ULONG_PTR information;
    Effect effect;
};

const Row control_rows[] = {
    {"start", IOCTL_FILTER_START, 0, 0, 0, STATUS_SUCCESS, 0, Effect::started},
    {"stop without start", IOCTL_FILTER_STOP, 0, 0, 0, STATUS_SUCCESS, 0, Effect::stopped},
    {"add", IOCTL_RULE_ADD, 192, 0, 192, STATUS_SUCCESS, 192, Effect::added},
    {"add 191 bytes", IOCTL_RULE_ADD, 191, 0, 192, STATUS_SUCCESS, 0, Effect::nothing},
    {"add 193 bytes", IOCTL_RULE_ADD, 193, 0, 193, STATUS_SUCCESS, 0, Effect::nothing},
    {"add, no output", IOCTL_RULE_ADD, 192, 0, 0, STATUS_SUCCESS, 0, Effect::added},
    {"add, short output", IOCTL_RULE_ADD, 192, 0, 100, STATUS_SUCCESS, 100, Effect::added},
    {"add, 11 port entries", IOCTL_RULE_ADD, 192, 0xB0, 192, STATUS_INVALID_PARAMETER, 192,
     Effect::nothing},
    {"delete 100", IOCTL_RULE_DELETE, 4, 100, 0, STATUS_SUCCESS, 0, Effect::deleted_100},
    {"delete 8 bytes", IOCTL_RULE_DELETE, 8, 100, 0, STATUS_SUCCESS, 0, Effect::nothing},
    {"delete a number no rule has", IOCTL_RULE_DELETE, 4, 65636, 0, STATUS_SUCCESS, 0,
     Effect::nothing},
    {"flush", IOCTL_RULE_FLUSH, 0, 0, 0, STATUS_SUCCESS, 0, Effect::flushed},
    {"count", IOCTL_RULE_COUNT, 0, 0, 4, STATUS_SUCCESS, 4, Effect::counted},
    {"count, 8 bytes", IOCTL_RULE_COUNT, 0, 0, 8, STATUS_SUCCESS, 4, Effect::counted},
    {"count, 3 bytes", IOCTL_RULE_COUNT, 0, 0, 3, STATUS_BUFFER_TOO_SMALL, 0, Effect::nothing},
    {"count, no output", IOCTL_RULE_COUNT, 0, 0, 0, STATUS_BUFFER_TOO_SMALL, 0, Effect::nothing},
    {"list 500 bytes", IOCTL_RULE_LIST, 0, 0, 500, STATUS_SUCCESS, 500, Effect::listed},
    {"list 383 bytes", IOCTL_RULE_LIST, 0, 0, 383, STATUS_SUCCESS, 383, Effect::listed},
    {"list 191 bytes", IOCTL_RULE_LIST, 0, 0, 191, STATUS_SUCCESS, 191, Effect::listed},
    {"list, no output", IOCTL_RULE_LIST, 0, 0, 0, STATUS_SUCCESS, 0, Effect::listed},
    {"zero 0", IOCTL_RULE_ZERO, 4, 0, 0, STATUS_SUCCESS, 0, Effect::zeroed_all},
    {"zero, no input", IOCTL_RULE_ZERO, 0, 0, 0, STATUS_SUCCESS, 0, Effect::zeroed_all},
    {"zero 8 bytes", IOCTL_RULE_ZERO, 8, 100, 0, STATUS_SUCCESS, 0, Effect::zeroed_all},
    {"zero 100", IOCTL_RULE_ZERO, 4, 100, 0, STATUS_SUCCESS, 0, Effect::zeroed_100},
    {"function 0x835", code(0x835), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, Effect::nothing},
    {"function 0x833, any access", code(0x833), 4, 100, 0, STATUS_INVALID_PARAMETER, 0,
     Effect::nothing},
    {"function 0x839", code(0x839), 0, 0, 8, STATUS_INVALID_PARAMETER, 0, Effect::nothing},
    {"another device type", KORVEL_CTL_CODE(0x22, 0x830, 0, 0), 0, 0, 0, STATUS_INVALID_PARAMETER,
     0, Effect::nothing},
};

class ControlCodes : public Korvel {};

TEST_F(ControlCodes, Table)
{
    load_and_open();
    for (const Row& row : control_rows) {
        SCOPED_TRACE(row.what);
        control(IOCTL_RULE_FLUSH);
        ASSERT_EQ(add(rule(100)).status, STATUS_SUCCESS);
        ASSERT_EQ(add(rule(200)).status, STATUS_SUCCESS);
        std::vector<RuleRecord> before = list();
        std::string log_before = log_text();

        // The input: a rule record numbered 0 for the add rows (the port
        // counts in the low word's spare byte for the refused one), or the
        // number in the first word.
        std::vector<uint8_t> in(std::max<ULONG>(row.in_length, 4), 0);
        if (row.code == IOCTL_RULE_ADD) {
            RuleRecord r = rule(0, ACTION_COUNT);
            r.port_counts = static_cast<uint8_t>(row.number);
            std::memcpy(in.data(), &r, std::min<size_t>(in.size(), sizeof r));
        } else {
            std::memcpy(in.data(), &row.number, sizeof row.number);
        }
        std::vector<uint8_t> out(600, 0xEE);
        IoResult result = control(row.code, in.data(), row.in_length, out.data(), row.out_length);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.information, row.information);
        for (size_t i = row.out_length; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "written past the output at " << i;

        std::vector<RuleRecord> after = list();
        std::string logged = log_text().substr(log_before.size());
        switch (row.effect) {
        case Effect::nothing:
        case Effect::zeroed_all:
        case Effect::zeroed_100:
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(std::memcmp(after.data(), before.data(), 2 * sizeof(RuleRecord)), 0);
            EXPECT_EQ(occurrences(logged, "Accounting cleared."),
                      row.effect == Effect::zeroed_all ? 1u : 0u);
            EXPECT_EQ(occurrences(logged, "Entry 100 cleared."),
                      row.effect == Effect::zeroed_100 ? 1u : 0u);
            if (row.effect == Effect::nothing && row.out_length > 0 && row.code != IOCTL_RULE_ADD) {
                EXPECT_EQ(out[0], 0xEE) << "a refused request wrote its output";
            }
            break;
        case Effect::started:
            EXPECT_EQ(platform::ipfilter_hook(), &filter_packet);
            EXPECT_TRUE(log_running());
            control(IOCTL_FILTER_STOP);
            break;
        case Effect::stopped:
            EXPECT_EQ(platform::ipfilter_hook(), nullptr);
            EXPECT_FALSE(log_running());
            break;
        case Effect::added: {
            ASSERT_EQ(after.size(), 3u);
            EXPECT_EQ(after[2].number, 300);
            RuleRecord stored = after[2];
            stored.next = 0;  // the tail's link, as rule_add handed it back
            EXPECT_EQ(std::memcmp(out.data(), &stored, row.information), 0);
            break;
        }
        case Effect::deleted_100:
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].number, 200);
            break;
        case Effect::flushed: EXPECT_TRUE(after.empty()); break;
        case Effect::counted:
            EXPECT_EQ(read_u32(out.data()), 2u);
            for (ULONG i = 4; i < row.out_length; ++i)
                EXPECT_EQ(out[i], 0xEE) << "count wrote beyond its 4 bytes";
            break;
        case Effect::listed: {
            size_t whole = std::min<size_t>(row.out_length / sizeof(RuleRecord), 2);
            EXPECT_EQ(std::memcmp(out.data(), before.data(), whole * sizeof(RuleRecord)), 0);
            // The tail is zero, not the I/O manager's poison or the caller's
            // bytes.
            for (size_t i = whole * sizeof(RuleRecord); i < row.out_length; ++i)
                ASSERT_EQ(out[i], 0) << "tail byte " << i;
            break;
        }
        }
    }
}

TEST_F(Korvel, AddIntoAnEmptyTableNumbers100)
{
    load_and_open();
    RuleRecord r = rule(0);
    RuleRecord out;
    std::memset(&out, 0xEE, sizeof out);
    IoResult result = control(IOCTL_RULE_ADD, &r, sizeof r, &out, sizeof out);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 192u);
    EXPECT_EQ(out.number, 100);
    EXPECT_EQ(count(), 1u);
}

TEST_F(Korvel, CreateAndCloseChangeNothing)
{
    load_and_open();
    add(rule(7));
    HANDLE second = open(platform::identity_system(), GENERIC_READ);
    ZwClose(second);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(platform::ipfilter_hook(), nullptr);
    EXPECT_TRUE(log_running());
}

// --- Who may open and what a handle may do -----------------------------------

TEST_F(Korvel, OnlyTheSystemAndAdministratorsOpen)
{
    load_and_open();
    struct Case {
        platform::Identity who;
        ACCESS_MASK access;
        NTSTATUS expected;
    } cases[] = {
        {platform::identity_user(1000), GENERIC_READ, STATUS_ACCESS_DENIED},
        {platform::identity_user(1000), GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {platform::identity_user(1000), MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED},
        {platform::identity_user(1000), 0, STATUS_ACCESS_DENIED},
        {platform::identity_admin(1000), 0, STATUS_SUCCESS},
        {platform::identity_admin(1000), GENERIC_ALL, STATUS_SUCCESS},
        {platform::identity_system(), MAXIMUM_ALLOWED, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE handle = nullptr;
        EXPECT_EQ(platform::io_open(KORVEL_LINK_NAME, c.who, c.access, &handle), c.expected)
            << "admin " << c.who.admin << " system " << c.who.system;
        if (handle != nullptr)
            ZwClose(handle);
    }
}

TEST_F(Korvel, DeleteNeedsWriteAccess)
{
    load_and_open();
    add(rule(100));
    HANDLE writer = handle_;
    handle_ = open(platform::identity_admin(), GENERIC_READ);
    uint32_t number = 100;
    EXPECT_EQ(control(IOCTL_RULE_DELETE, &number, sizeof number).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(count(), 1u) << "codes of any access still work on the read-only handle";
    ZwClose(handle_);
    handle_ = writer;
    EXPECT_EQ(control(IOCTL_RULE_DELETE, &number, sizeof number).status, STATUS_SUCCESS);
    EXPECT_EQ(count(), 0u);
}

// --- Loads that fail ---------------------------------------------------------

PDEVICE_OBJECT squatter_device;

NTSTATUS squatter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KORVEL_DEVICE_NAME);
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter_device);
}

VOID squatter_unload(PDRIVER_OBJECT driver)
{
    IoDeleteDevice(driver->DeviceObject);
}

enum class Cause { device_taken, link_taken, no_pool_for_acl, dacl_refused };

struct FailedLoad {
    Cause cause;
    NTSTATUS status;
    const char* logged;
};

const char* cause_name(Cause cause)
{
    switch (cause) {
    case Cause::device_taken: return "device_taken";
    case Cause::link_taken: return "link_taken";
    case Cause::no_pool_for_acl: return "no_pool_for_acl";
    case Cause::dacl_refused: return "dacl_refused";
    }
    return "?";
}

void PrintTo(const FailedLoad& c, std::ostream* out)
{
    *out << cause_name(c.cause);
}

class FailedLoads : public Korvel, public testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedLoads, LogUndoAndFail)
{
    const FailedLoad& c = GetParam();
    UNICODE_STRING link;
    UNICODE_STRING elsewhere;
    RtlInitUnicodeString(&link, KORVEL_LINK_NAME);
    RtlInitUnicodeString(&elsewhere, NT_WIDE("\\Device\\elsewhere"));
    PDRIVER_OBJECT squatter = nullptr;
    switch (c.cause) {
    case Cause::device_taken:
        ASSERT_EQ(platform::io_load_driver(squatter_entry, u"squatter", &squatter), STATUS_SUCCESS);
        squatter->DriverUnload = squatter_unload;
        break;
    case Cause::link_taken:
        ASSERT_EQ(IoCreateSymbolicLink(&link, &elsewhere), STATUS_SUCCESS);
        break;
    case Cause::no_pool_for_acl: platform::pool_fail_tag(DRIVER_POOL_TAG); break;
    case Cause::dacl_refused:
        platform::io_fail_set_security_next(1, STATUS_INVALID_SECURITY_DESCR);
        break;
    }

    uint64_t removals = platform::ipfilter_requests().removals;
    // The stand-in stops the process if the failed entry left anything.
    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(driver_, nullptr);
    std::string logged = log_text();
    EXPECT_EQ(occurrences(logged, c.logged), 1u) << logged;
    EXPECT_NE(logged.find("--- end ---"), std::string::npos) << "the log service stopped";
    EXPECT_FALSE(log_running());
    EXPECT_EQ(platform::ipfilter_requests().removals, removals + 1) << "the unload routine ran";

    switch (c.cause) {
    case Cause::device_taken:
        EXPECT_TRUE(platform::io_device_exists(KORVEL_DEVICE_NAME)) << "not ours to delete";
        platform::io_unload_driver(squatter);
        break;
    case Cause::link_taken:
        EXPECT_TRUE(platform::io_link_exists(KORVEL_LINK_NAME)) << "not ours to delete";
        EXPECT_FALSE(platform::io_device_exists(KORVEL_DEVICE_NAME));
        EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
        break;
    default:
        platform::pool_clear_faults();
        EXPECT_FALSE(platform::io_device_exists(KORVEL_DEVICE_NAME));
        EXPECT_FALSE(platform::io_link_exists(KORVEL_LINK_NAME));
        break;
    }
    // Once the cause is gone the driver loads.
    load_and_open();
    EXPECT_EQ(count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedLoads,
    testing::Values(FailedLoad{Cause::device_taken, STATUS_OBJECT_NAME_COLLISION,
                               "\tDRIVER\terror starting driver 0xc0000035\r\n"},
                    FailedLoad{Cause::link_taken, STATUS_OBJECT_NAME_COLLISION,
                               "\tDRIVER\terror starting driver 0xc0000035\r\n"},
                    FailedLoad{Cause::no_pool_for_acl, STATUS_INSUFFICIENT_RESOURCES,
                               "\tDRIVER\terror starting driver 0xc000009a\r\n"},
                    FailedLoad{Cause::dacl_refused, STATUS_INVALID_SECURITY_DESCR,
                               "\tDRIVER\terror starting driver 0xc0000079\r\n"}),
    [](const testing::TestParamInfo<FailedLoad>& info) { return cause_name(info.param.cause); });

// --- Unload ------------------------------------------------------------------

TEST_F(Korvel, UnloadRunsInOrderAndLeavesNothing)
{
    load_and_open();
    add(rule(100));
    add(rule(200));
    control(IOCTL_FILTER_START);
    control(IOCTL_RULE_ZERO);  // a line, so that the day file is open
    close();

    // Hold the removal at the IP Filter Driver and look at the driver while
    // it waits for it.
    platform::ipfilter_set_mode(platform::IpFilterMode::pending, 0);
    platform::ipfilter_hold(true);
    std::thread unloading([this] { unload(); });
    ASSERT_TRUE(eventually([] { return platform::ipfilter_held() == 1; }));
    EXPECT_NE(log_text().find("--- end ---"), std::string::npos) << "log stopped first";
    EXPECT_FALSE(log_running());
    EXPECT_EQ(platform::ipfilter_hook(), &filter_packet) << "removal not yet done";
    EXPECT_EQ(rules_count(), 2u) << "rules outlive the hook";
    EXPECT_TRUE(platform::io_link_exists(KORVEL_LINK_NAME));
    EXPECT_TRUE(platform::io_device_exists(KORVEL_DEVICE_NAME));
    platform::ipfilter_hold(false);
    unloading.join();

    // io_unload_driver has checked that nothing of the driver is left.
    EXPECT_EQ(platform::ipfilter_hook(), nullptr);
    EXPECT_EQ(rules_count(), 0u);
    EXPECT_FALSE(platform::io_link_exists(KORVEL_LINK_NAME));
    EXPECT_FALSE(platform::io_device_exists(KORVEL_DEVICE_NAME));
    EXPECT_EQ(platform::io_requests_outstanding(), 0u);
}

// --- Start and stop ----------------------------------------------------------

struct Sequence {
    const char* ops;  // s: start, p: stop
    bool hooked;
    bool log_running;
};

void PrintTo(const Sequence& c, std::ostream* out)
{
    *out << '"' << c.ops << '"';
}

class StartStop : public Korvel, public testing::WithParamInterface<Sequence> {};

TEST_P(StartStop, InAnyOrder)
{
    const Sequence& c = GetParam();
    load_and_open();
    add(rule(100, ACTION_DENY));
    for (const char* op = c.ops; *op != 0; ++op)
        EXPECT_EQ(control(*op == 's' ? IOCTL_FILTER_START : IOCTL_FILTER_STOP).status,
                  STATUS_SUCCESS);
    EXPECT_EQ(platform::ipfilter_hook() != nullptr, c.hooked);
    EXPECT_EQ(log_running(), c.log_running);
    auto packet = udp_packet();
    EXPECT_EQ(platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX),
              c.hooked ? PF_DROP : PF_FORWARD);
    EXPECT_EQ(count(), 1u) << "rules survive start and stop";
    // Passive-level messages reach the file whatever the log's state.
    uint32_t zero_all = 0;
    control(IOCTL_RULE_ZERO, &zero_all, sizeof zero_all);
    EXPECT_EQ(occurrences(log_text(), "Accounting cleared."), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, StartStop,
                         testing::Values(Sequence{"", false, true}, Sequence{"s", true, true},
                                         Sequence{"p", false, false}, Sequence{"ss", true, true},
                                         Sequence{"sp", false, false}, Sequence{"pp", false, false},
                                         Sequence{"sps", true, false},
                                         Sequence{"psp", false, false},
                                         Sequence{"spsp", false, false}),
                         [](const testing::TestParamInfo<Sequence>& info) {
                             std::string name;
                             for (const char* op = info.param.ops; *op != 0; ++op)
                                 name += *op == 's' ? "start_" : "stop_";
                             return name.empty() ? std::string("none") : name + "done";
                         });

// --- Attaching the hook ------------------------------------------------------

TEST_F(Korvel, HookAttachmentImmediatePendingAbsent)
{
    struct Case {
        platform::IpFilterMode mode;
        bool fail_build;
        bool attached;
    } cases[] = {
        {platform::IpFilterMode::immediate, false, true},
        {platform::IpFilterMode::pending, false, true},
        {platform::IpFilterMode::absent, false, false},
        {platform::IpFilterMode::immediate, true, false},
    };
    load_and_open();
    add(rule(100, ACTION_DENY));
    auto packet = udp_packet();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << static_cast<int>(c.mode) << " fail build " << c.fail_build);
        platform::ipfilter_set_mode(c.mode, 30);
        if (c.fail_build)
            platform::io_fail_build_next(1);
        platform::IpFilterRequests before = platform::ipfilter_requests();
        EXPECT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
        // Nothing is outstanding once the code completes: a pending request
        // was waited for.
        EXPECT_EQ(platform::io_requests_outstanding(), 0u);
        EXPECT_EQ(platform::ipfilter_hook() == &filter_packet, c.attached);
        EXPECT_EQ(platform::ipfilter_requests().installs - before.installs, c.attached ? 1u : 0u);
        if (c.attached) {
            EXPECT_EQ(platform::ipfilter_requests().last_input_length,
                      sizeof(PF_SET_EXTENSION_HOOK_INFO));
        }
        EXPECT_EQ(platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX),
                  c.attached ? PF_DROP : PF_FORWARD);

        EXPECT_EQ(control(IOCTL_FILTER_STOP).status, STATUS_SUCCESS);
        EXPECT_EQ(platform::io_requests_outstanding(), 0u);
        EXPECT_EQ(platform::ipfilter_hook(), nullptr);
        EXPECT_EQ(platform::ip_stack_packet(packet.data(), packet.size(), 1, INVALID_PF_IF_INDEX),
                  PF_FORWARD);
    }
    platform::ipfilter_set_mode(platform::IpFilterMode::immediate);
}

}  // namespace
