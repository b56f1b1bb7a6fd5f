// korvelctl.cpp: the control tool on Windows.
//
// Opens \\.\kor_vel and sends the driver's eight control codes with the rule
// records of include/korvel.h, reading and printing rules in the syntax of
// host/rule_syntax.h, as `korvel ctl` does against the host. Exit status 0
// on success, 1 when the device refuses or cannot be reached, 2 for a usage
// error or bad rule text.
#include "host/rule_listing.h"
#include "host/rule_syntax.h"
#include "include/korvel.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char USAGE[] =
    "usage: korvelctl start | stop | flush | count | list\n"
    "       korvelctl add WORD...     (one rule, e.g. action=deny proto=tcp dport=23)\n"
    "       korvelctl load FILE       (adds the file's rules in order)\n"
    "       korvelctl check FILE      (parses the file only)\n"
    "       korvelctl delete NUMBER   (every rule with that number)\n"
    "       korvelctl zero [NUMBER]   (the counters; all rules without a number)\n";

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;

    ~Device()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

void print_win32_error(const char* what, DWORD error)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof(text), nullptr);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = 0;
    std::fprintf(stderr, "korvelctl: %s: error %lu %s\n", what, (unsigned long)error, text);
}

// Write access for everything: the delete code demands it, and the device
// admits administrators only in any case.
bool device_open(Device* device)
{
    device->handle = CreateFileW(L"\\\\.\\kor_vel", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (device->handle == INVALID_HANDLE_VALUE) {
        print_win32_error("\\\\.\\kor_vel", GetLastError());
        return false;
    }
    return true;
}

bool control(const Device& device, const char* what, uint32_t code, void* in, DWORD in_length,
             void* out, DWORD out_length, DWORD* returned = nullptr)
{
    DWORD bytes = 0;
    if (!DeviceIoControl(device.handle, code, in, in_length, out, out_length, &bytes, nullptr)) {
        print_win32_error(what, GetLastError());
        return false;
    }
    if (returned != nullptr)
        *returned = bytes;
    return true;
}

bool parse_number(const std::string& text, uint32_t* number)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || value > 0xFFFFFFFFull)
        return false;
    *number = (uint32_t)value;
    return true;
}

bool read_rules(const char* path, RuleTextFile* rules)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "korvelctl: %s: cannot open it\n", path);
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "korvelctl: %s: cannot read it\n", path);
        return false;
    }
    *rules = rule_text_parse_file(text);
    for (const RuleTextError& error : rules->errors)
        std::fprintf(stderr, "korvelctl: %s: %s\n", path, rule_text_error_message(error).c_str());
    return rules->errors.empty();
}

// The driver writes the stored record, with its number, back over the input.
bool add_rule(const Device& device, RuleRecord record)
{
    if (!control(device, "add", IOCTL_RULE_ADD, &record, sizeof(record), &record, sizeof(record)))
        return false;
    std::printf("%s\n", rule_text_format(record).c_str());
    return true;
}

// A device buffer's largest size, as the host's.
const uint32_t LIST_MAX_BYTES = 64u << 20;

int run_list(const Device& device)
{
    auto count = [&](uint32_t* n) {
        *n = 0;
        return control(device, "count", IOCTL_RULE_COUNT, nullptr, 0, n, sizeof(*n));
    };
    auto list = [&](uint32_t length, std::vector<uint8_t>* bytes) {
        bytes->assign(length, 0);
        DWORD returned = 0;
        if (!control(device, "list", IOCTL_RULE_LIST, nullptr, 0, bytes->data(), length, &returned))
            return false;
        bytes->resize(returned);
        return true;
    };
    std::vector<RuleRecord> records;
    uint32_t seen = 0;
    switch (rule_list_take(count, list, LIST_MAX_BYTES, &records, &seen)) {
    case RuleListResult::listed:
        for (const RuleRecord& record : records)
            std::printf("%s\n", rule_text_listing(record).c_str());
        return 0;
    case RuleListResult::device_failed: return 1;
    case RuleListResult::too_many:
        std::fprintf(stderr, "korvelctl: list: %u rules, more than one listing holds (%u)\n",
                     (unsigned)seen, (unsigned)(LIST_MAX_BYTES / RULE_RECORD_SIZE));
        return 1;
    case RuleListResult::unsettled: break;
    }
    std::fprintf(stderr,
                 "korvelctl: list: the rules kept changing during %d attempts; nothing listed\n",
                 RULE_LIST_ATTEMPTS);
    return 1;
}

int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);

    if (command == "check") {
        if (args.size() != 1)
            return usage();
        RuleTextFile rules;
        if (!read_rules(args[0].c_str(), &rules))
            return 2;
        std::printf("%zu rules\n", rules.rules.size());
        return 0;
    }

    uint32_t number = 0;
    RuleLine line;
    RuleTextFile rules;
    if (command == "start" || command == "stop" || command == "flush" || command == "count" ||
        command == "list") {
        if (!args.empty())
            return usage();
    } else if (command == "add") {
        std::string text;
        for (const std::string& word : args)
            text += (text.empty() ? "" : " ") + word;
        line = rule_text_parse_line(text, 1);
        if (line.kind == RuleLineKind::error) {
            std::fprintf(stderr, "korvelctl: %s\n", rule_text_error_message(line.error).c_str());
            return 2;
        }
        if (line.kind != RuleLineKind::rule)
            return usage();
    } else if (command == "load") {
        if (args.size() != 1)
            return usage();
        if (!read_rules(args[0].c_str(), &rules))
            return 2;
    } else if (command == "delete") {
        if (args.size() != 1 || !parse_number(args[0], &number))
            return usage();
    } else if (command == "zero") {
        if (args.size() > 1 || (args.size() == 1 && !parse_number(args[0], &number)))
            return usage();
    } else {
        return usage();
    }

    Device device;
    if (!device_open(&device))
        return 1;

    if (command == "start")
        return control(device, "start", IOCTL_FILTER_START, nullptr, 0, nullptr, 0) ? 0 : 1;
    if (command == "stop")
        return control(device, "stop", IOCTL_FILTER_STOP, nullptr, 0, nullptr, 0) ? 0 : 1;
    if (command == "flush")
        return control(device, "flush", IOCTL_RULE_FLUSH, nullptr, 0, nullptr, 0) ? 0 : 1;
    if (command == "count") {
        uint32_t count = 0;
        if (!control(device, "count", IOCTL_RULE_COUNT, nullptr, 0, &count, sizeof(count)))
            return 1;
        std::printf("%u\n", (unsigned)count);
        return 0;
    }
    if (command == "list")
        return run_list(device);
    if (command == "add")
        return add_rule(device, line.record) ? 0 : 1;
    if (command == "load") {
        for (const RuleRecord& record : rules.rules) {
            if (!add_rule(device, record))
                return 1;
        }
        return 0;
    }
    if (command == "delete")
        return control(device, "delete", IOCTL_RULE_DELETE, &number, sizeof(number), nullptr, 0)
                   ? 0
                   : 1;
    // zero: no input means every rule.
    return control(device, "zero", IOCTL_RULE_ZERO, args.empty() ? nullptr : &number,
                   args.empty() ? 0 : sizeof(number), nullptr, 0)
               ? 0
               : 1;
}
