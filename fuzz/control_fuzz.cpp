// control_fuzz.cpp: the control device, from load to unload, per input.
//
// Input: one setup byte (the IP Filter Driver's mode, whether the log
// directory exists), then up to MAX_STEPS steps: control requests with any
// code and any lengths up to 4 KiB on three handles of different access,
// packets through the IP stack, handle churn, and a failing allocation. A
// plain list of rule numbers follows the adds, deletes and flushes that
// succeed, and the driver's list must agree with it after every step. At
// the end every handle is closed and the driver unloaded, and the stand-in
// stops the process if anything is left behind.
#include "fuzz/fuzz_input.h"

#include "driver/driver.h"
#include "log/log_internal.h"
#include "platform/harness/harness.h"
#include "platform/harness/io_harness.h"
#include "rules/rule_atomic.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr unsigned MAX_STEPS = 48;
constexpr ULONG MAX_BUFFER = 4096;
constexpr unsigned HANDLES = 3;

const ULONG known_codes[] = {
    IOCTL_FILTER_START,
    IOCTL_FILTER_STOP,
    IOCTL_RULE_ADD,
    IOCTL_RULE_DELETE,
    IOCTL_RULE_FLUSH,
    IOCTL_RULE_COUNT,
    IOCTL_RULE_LIST,
    IOCTL_RULE_ZERO,
    // function 0x835, and delete without its write access
    KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x835, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS),
    KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x833, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS),
};

const ULONG special_lengths[] = {0,   1,   2,   3,   4,   5,   7,   8,   191,
                                 192, 193, 200, 383, 384, 385, 576, 4096};

const ACCESS_MASK open_access[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, 0, GENERIC_WRITE,
                                   MAXIMUM_ALLOWED};

[[noreturn]] void fail(const char* what, unsigned long long detail)
{
    std::fprintf(stderr, "control fuzz: %s (0x%llx)\n", what, detail);
    std::abort();
}

fs::path root;
// KORVEL_FUZZ_TRACE=1 prints every step, to read what a crashing input does.
bool trace;

struct Session {
    PDRIVER_OBJECT driver = nullptr;
    HANDLE handles[HANDLES] = {};
    std::vector<uint16_t> numbers;  // what the list should hold, in order
};

bool is_known(ULONG code)
{
    for (unsigned i = 0; i < 8; ++i)
        if (known_codes[i] == code)
            return true;
    return false;
}

ULONG read_length(fuzz::Input& in)
{
    uint8_t pick = in.u8();
    if (pick < 128)
        return special_lengths[pick % (sizeof special_lengths / sizeof special_lengths[0])];
    return in.u16() % (MAX_BUFFER + 1);
}

ULONG read_code(fuzz::Input& in)
{
    uint8_t pick = in.u8();
    if (pick >= 160)
        return in.u32();
    ULONG code = known_codes[pick % (sizeof known_codes / sizeof known_codes[0])];
    uint8_t change = in.u8();
    if (change & 0x80)
        code = (code & ~(3u << 14)) | ((change & 3u) << 14);
    if (change & 0x40)
        code = (code & ~3u) | ((change >> 2) & 3u);
    if (change & 0x20)
        code ^= static_cast<ULONG>(change & 0x1F) << 16;
    return code;
}

uint32_t interface_index(uint8_t b)
{
    return b == 0xFF ? INVALID_PF_IF_INDEX : b & 7u;
}

// The rule list's numbering, as the add command assigns it. Returns the
// number stored.
uint16_t model_add(Session& s, uint16_t number)
{
    if (s.numbers.empty()) {
        s.numbers.push_back(number != 0 ? number : 100);
        return s.numbers.back();
    }
    uint16_t tail = s.numbers.back();
    if (number != 0 && number < tail) {
        size_t at = 0;
        while (s.numbers[at] <= number)
            ++at;
        s.numbers.insert(s.numbers.begin() + static_cast<long>(at), number);
        return number;
    }
    s.numbers.push_back(number != 0 ? number : static_cast<uint16_t>(tail + 100));
    return s.numbers.back();
}

void model_check(const Session& s)
{
    std::vector<uint16_t> stored;
    for (const RuleRecord* r = rule_head; r != nullptr; r = rule_from_link(r->next))
        stored.push_back(r->number);
    if (stored != s.numbers)
        fail("the rule list differs from what the commands said", stored.size());
    if (rules_count() != stored.size())
        fail("the count differs from the list", rules_count());
}

void control(Session& s, fuzz::Input& in)
{
    unsigned slot = in.u8() % HANDLES;
    ULONG code = read_code(in);
    ULONG in_length = read_length(in);
    ULONG out_length = read_length(in);
    std::vector<uint8_t> input(in_length);
    in.fill(input.data(), std::min<ULONG>(in_length, RULE_RECORD_SIZE));
    std::vector<uint8_t> output(out_length, 0xAA);
    if (s.handles[slot] == nullptr)
        return;

    platform::IoResult r = platform::io_device_control(s.handles[slot], code, input.data(),
                                                       in_length, output.data(), out_length);
    if (trace)
        std::fprintf(stderr, "handle %u code 0x%08x in %u out %u: status 0x%08x info %zu\n", slot,
                     code, in_length, out_length, static_cast<ULONG>(r.status),
                     static_cast<size_t>(r.information));
    if (r.information > out_length)
        fail("information beyond the output", r.information);
    for (size_t i = r.information; i < out_length; ++i)
        if (output[i] != 0xAA)
            fail("output written beyond the information", i);
    if (r.status == STATUS_ACCESS_DENIED)
        return;
    if (!is_known(code)) {
        if (r.status != STATUS_INVALID_PARAMETER)
            fail("an unknown code did not fail", code);
        return;
    }

    uint32_t number = 0;
    if (in_length >= 4)
        std::memcpy(&number, input.data(), sizeof number);
    switch (code) {
    case IOCTL_RULE_ADD:
        if (in_length == RULE_RECORD_SIZE && r.status == STATUS_SUCCESS) {
            RuleRecord record;
            std::memcpy(&record, input.data(), sizeof record);
            uint16_t stored = model_add(s, record.number);
            if (out_length >= RULE_RECORD_SIZE) {
                std::memcpy(&record, output.data(), sizeof record);
                if (record.number != stored)
                    fail("the add reply names another number", record.number);
            }
        }
        break;
    case IOCTL_RULE_DELETE:
        if (in_length == 4 && number <= 0xFFFF)
            std::erase(s.numbers, static_cast<uint16_t>(number));
        break;
    case IOCTL_RULE_FLUSH: s.numbers.clear(); break;
    case IOCTL_RULE_LIST:
        if (r.information != out_length)
            fail("a list did not report its whole output", r.information);
        break;
    default: break;
    }
}

void packet(fuzz::Input& in)
{
    uint32_t recv_if = interface_index(in.u8());
    uint32_t send_if = interface_index(in.u8());
    size_t length = in.u16() % 1501;
    std::vector<uint8_t> bytes(length);
    in.fill(bytes.data(), length);
    PF_FORWARD_ACTION action = platform::ip_stack_packet(bytes.data(), length, recv_if, send_if);
    if (trace)
        std::fprintf(stderr, "packet of %zu bytes: %s\n", length,
                     action == PF_DROP ? "drop" : "forward");
    if (action != PF_FORWARD && action != PF_DROP)
        fail("a verdict other than forward or drop", action);
}

void reopen(Session& s, fuzz::Input& in)
{
    unsigned slot = in.u8() % HANDLES;
    uint8_t how = in.u8();
    if (s.handles[slot] != nullptr)
        ZwClose(s.handles[slot]);
    s.handles[slot] = nullptr;
    ACCESS_MASK access = open_access[how % (sizeof open_access / sizeof open_access[0])];
    platform::Identity who = (how & 0x80) ? platform::identity_user(1000)
                                          : platform::identity_admin();
    HANDLE handle = nullptr;
    NTSTATUS status = platform::io_open(KORVEL_LINK_NAME, who, access, &handle);
    if (trace)
        std::fprintf(stderr, "open %u as %s for 0x%08x: status 0x%08x\n", slot,
                     (how & 0x80) ? "user" : "admin", access, static_cast<ULONG>(status));
    // The device's DACL grants the administrators everything and users
    // nothing, not even an open that asks for no access.
    if (NT_SUCCESS(status) != ((how & 0x80) == 0))
        fail("an open went against the device's DACL", static_cast<ULONG>(status));
    s.handles[slot] = NT_SUCCESS(status) ? handle : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TZ", "UTC", 1);
    trace = getenv("KORVEL_FUZZ_TRACE") != nullptr;
    root = fs::temp_directory_path() / ("korvel-fuzz-control-" + std::to_string(getpid()));
    fs::create_directories(root);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
    platform::set_system_root(root.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    Session s;

    uint8_t setup = in.u8();
    platform::pool_clear_faults();
    switch (setup % 3) {
    case 0: platform::ipfilter_set_mode(platform::IpFilterMode::immediate); break;
    case 1: platform::ipfilter_set_mode(platform::IpFilterMode::pending, 0); break;
    default: platform::ipfilter_set_mode(platform::IpFilterMode::absent); break;
    }
    std::error_code ignored;
    fs::remove_all(root / "security", ignored);
    if ((setup & 4) == 0)
        fs::create_directories(root / "security" / "logs");

    // What a fresh image of the driver holds at load.
    log_reset_image();
    NTSTATUS status = platform::io_load_driver(DriverEntry, u"korvel", &s.driver);
    if (status != STATUS_SUCCESS)
        fail("the driver did not load", static_cast<ULONG>(status));
    const ACCESS_MASK first[HANDLES] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, 0};
    for (unsigned i = 0; i < HANDLES; ++i)
        if (platform::io_open(KORVEL_LINK_NAME, platform::identity_admin(), first[i],
                              &s.handles[i]) != STATUS_SUCCESS)
            fail("an administrator's open failed", i);

    for (unsigned step = 0; step < MAX_STEPS && !in.empty(); ++step) {
        uint8_t op = in.u8();
        switch (op % 8) {
        case 4: packet(in); break;
        case 5: reopen(s, in); break;
        case 6: platform::pool_fail_next(1); break;
        default: control(s, in); break;
        }
        model_check(s);
    }

    for (HANDLE& h : s.handles) {
        if (h != nullptr)
            ZwClose(h);
        h = nullptr;
    }
    platform::pool_clear_faults();
    platform::io_unload_driver(s.driver);
    if (platform::ipfilter_hook() != nullptr)
        fail("the filter hook outlived the unload", 0);
    if (platform::system_threads_running() != 0)
        fail("a system thread outlived the unload", platform::system_threads_running());
    return 0;
}
