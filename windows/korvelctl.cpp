// korvelctl.cpp: the control tool on Windows.
//
// Opens \\.\kor_vel and sends the driver's eight control codes with the rule
// records of include/korvel.h, reading and printing rules in the syntax of
// host/rule_syntax.h. It speaks as `korvel ctl` does against the host: the
// same commands, output, messages after its own name, and exit status (0 on
// success, 1 when the device refuses or cannot be reached, 2 for a usage
// error or bad rule text). Where the host names an NT status, this tool has
// only the Windows error that DeviceIoControl made of it, and names that.
#include "host/rule_json.h"
#include "host/rule_listing.h"
#include "host/rule_syntax.h"
#include "host/rule_table.h"
#include "include/korvel.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef KORVEL_VERSION
#error "KORVEL_VERSION comes from the project's version (windows/build-korvelctl.sh)"
#endif

namespace {

const char USAGE[] =
    "usage: korvelctl start | stop | flush | count\n"
    "       korvelctl list [--json | --table]\n"
    "       korvelctl add WORD...     (one rule, e.g. action=deny proto=tcp dport=23)\n"
    "       korvelctl load FILE       (adds the file's rules in order; nothing is sent\n"
    "                                  if any line is bad)\n"
    "       korvelctl check FILE      (parses the file only)\n"
    "       korvelctl delete N        (every rule of that number)\n"
    "       korvelctl zero [N]        (the counters; every rule without a number)\n"
    "       korvelctl --help | --version\n"
    "Opens \\\\.\\kor_vel, the korvel service's device; run it as an administrator.\n";

const char* const COMMANDS[] = {"start",  "stop",  "add",   "load", "check",
                                "delete", "flush", "count", "list", "zero"};

// The IP Filter Driver's service, which calls the hook that start installs.
const char IP_FILTER_SERVICE[] = "IpFilterDriver";

void say(const std::string& line)
{
    std::fprintf(stderr, "korvelctl: %s\n", line.c_str());
}

void warn(const std::string& line)
{
    say("warning: " + line);
}

// Each line of a message under the tool's name, as the host prints its own.
int report(int status, const std::string& message)
{
    size_t begin = 0;
    while (begin <= message.size()) {
        size_t end = message.find('\n', begin);
        if (end == std::string::npos)
            end = message.size();
        say(message.substr(begin, end - begin));
        begin = end + 1;
    }
    return status;
}

int usage_error(const std::string& message, const std::string& command)
{
    return report(2, message + " (see korvelctl" + (command.empty() ? "" : " " + command) +
                         " --help)");
}

std::string win32_text(DWORD error)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof(text), nullptr);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = 0;
    return "error " + std::to_string(error) + " " + text;
}

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;

    ~Device()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// Write access for everything: the delete code demands it, and the device
// admits administrators only in any case.
bool device_open(Device* device)
{
    device->handle = CreateFileW(L"\\\\.\\kor_vel", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (device->handle != INVALID_HANDLE_VALUE)
        return true;
    DWORD error = GetLastError();
    say("\\\\.\\kor_vel: " + win32_text(error));
    // The link exists only while the driver is loaded.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        say("the korvel service is not started: `sc query korvel` shows its state, "
            "`sc start korvel` (or `net start korvel`) starts it");
    return false;
}

bool control(const Device& device, const char* what, uint32_t code, void* in, DWORD in_length,
             void* out, DWORD out_length, std::string* error, DWORD* returned = nullptr)
{
    DWORD bytes = 0;
    if (!DeviceIoControl(device.handle, code, in, in_length, out, out_length, &bytes, nullptr)) {
        *error = std::string(what) + ": " + win32_text(GetLastError());
        return false;
    }
    if (returned != nullptr)
        *returned = bytes;
    return true;
}

// Reads and parses a whole rule file; any bad line makes one error that shows
// each with its line and a caret, and sends nothing.
bool read_rules(const std::string& path, RuleTextFile* rules, std::string* error)
{
    // The runtime opens no directory; the host's reason is the clearer one.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = "cannot read " + path + ": Is a directory";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string whole;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        whole.append(chunk, got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    *rules = rule_text_parse_file(whole);
    if (rules->errors.empty())
        return true;
    *error = rule_text_file_report(path, whole, *rules);
    return false;
}

// A device buffer's largest size, as the host's.
const uint32_t LIST_MAX_BYTES = 64u << 20;

bool list_rules(const Device& device, std::vector<RuleRecord>* records, std::string* error)
{
    auto count = [&](uint32_t* n) {
        *n = 0;
        return control(device, "count", IOCTL_RULE_COUNT, nullptr, 0, n, sizeof(*n), error);
    };
    auto list = [&](uint32_t length, std::vector<uint8_t>* bytes) {
        bytes->assign(length, 0);
        DWORD returned = 0;
        if (!control(device, "list", IOCTL_RULE_LIST, nullptr, 0, bytes->data(), length, error,
                     &returned))
            return false;
        bytes->resize(returned);
        return true;
    };
    uint32_t seen = 0;
    switch (rule_list_take(count, list, LIST_MAX_BYTES, records, &seen)) {
    case RuleListResult::listed: return true;
    case RuleListResult::device_failed: return false;
    case RuleListResult::too_many:
        *error = "list: " + std::to_string(seen) + " rules, more than one listing holds (" +
                 std::to_string(LIST_MAX_BYTES / RULE_RECORD_SIZE) + ")";
        return false;
    case RuleListResult::unsettled: break;
    }
    *error = "list: the rules kept changing during " + std::to_string(RULE_LIST_ATTEMPTS) +
             " attempts; nothing listed";
    return false;
}

int run_list(const Device& device, bool json, bool table)
{
    std::vector<RuleRecord> records;
    std::string error;
    if (!list_rules(device, &records, &error))
        return report(1, error);
    if (json)
        std::printf("%s\n", rule_json_document(records.data(), records.size()).dump(2).c_str());
    else if (table)
        std::fputs(rule_table(records.data(), records.size()).c_str(), stdout);
    else
        for (const RuleRecord& record : records)
            std::printf("%s\n", rule_text_listing(record).c_str());
    std::string order = rule_order_warning(records);
    if (!order.empty()) {
        std::fflush(stdout);
        warn(order);
    }
    return 0;
}

// Adds the rules in order, stopping at the first one refused.
int run_load(const Device& device, const RuleTextFile& rules, const std::string& path)
{
    size_t added = 0;
    for (size_t i = 0; i < rules.rules.size(); ++i) {
        RuleRecord record = rules.rules[i];
        std::string error;
        if (!control(device, "add", IOCTL_RULE_ADD, &record, sizeof(record), &record,
                     sizeof(record), &error))
            return report(1, path + ": line " + std::to_string(rules.rule_lines[i]) +
                                 ": the driver refused the rule: " + error + "; " +
                                 std::to_string(added) + " of " +
                                 std::to_string(rules.rules.size()) + " rules added");
        ++added;
        std::string wrap = rule_wrap_warning(rules.rules[i], record);
        if (!wrap.empty())
            warn(path + ": line " + std::to_string(rules.rule_lines[i]) + ": " + wrap);
    }
    std::printf("%zu rule%s added\n", added, added == 1 ? "" : "s");
    return 0;
}

// Whether the IP Filter Driver runs, as the service manager sees it: without
// it the start code succeeds and no packet is judged. Empty when it runs.
std::string ip_filter_trouble()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return std::string("the service manager cannot be asked whether ") + IP_FILTER_SERVICE +
               " runs: " + win32_text(GetLastError());
    std::string trouble;
    SC_HANDLE service = OpenServiceA(manager, IP_FILTER_SERVICE, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (service == nullptr) {
        DWORD error = GetLastError();
        trouble = error == ERROR_SERVICE_DOES_NOT_EXIST
                      ? std::string("the IP Filter Driver service (") + IP_FILTER_SERVICE +
                            ") is not installed"
                      : std::string("the service manager cannot be asked whether ") +
                            IP_FILTER_SERVICE + " runs: " + win32_text(error);
    } else if (!QueryServiceStatus(service, &status)) {
        trouble = std::string("the service manager cannot be asked whether ") + IP_FILTER_SERVICE +
                  " runs: " + win32_text(GetLastError());
    } else if (status.dwCurrentState != SERVICE_RUNNING) {
        trouble = std::string("the IP Filter Driver service (") + IP_FILTER_SERVICE +
                  ") is not running: no packet is judged until it runs and korvelctl start "
                  "is given again (net start " +
                  IP_FILTER_SERVICE + ")";
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return trouble;
}

int unknown_command(const std::string& word)
{
    std::string message = "unknown command '" + word + "'";
    size_t best = word.size() < 4 ? 1 : 2;
    std::string nearest;
    for (const char* name : COMMANDS) {
        size_t distance = rule_text_edit_distance(word, name);
        if (distance <= best) {
            best = distance;
            nearest = name;
        }
    }
    if (!nearest.empty())
        message += "; did you mean '" + nearest + "'?";
    return usage_error(message, "");
}

bool is_option(const std::string& word)
{
    return word.size() > 1 && word[0] == '-';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage_error("A subcommand is required", "");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("korvelctl %s\n", KORVEL_VERSION);
        return 0;
    }
    if (is_option(command))
        return usage_error("The following argument was not expected: " + command, "");
    bool known = false;
    for (const char* name : COMMANDS)
        known = known || command == name;
    if (!known)
        return unknown_command(command);

    // The command's own words: its flags, then what it takes by position.
    bool json = false;
    bool table = false;
    std::vector<std::string> args;
    std::vector<std::string> stray;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (command == "list" && word == "--json")
            json = true;
        else if (command == "list" && word == "--table")
            table = true;
        else if (is_option(word))
            stray.push_back(word);
        else
            args.push_back(word);
    }
    if (json && table)
        return usage_error("--json excludes --table", command);

    size_t least = 0;
    size_t most = 0;
    const char* name = "";
    if (command == "add") {
        least = 1, most = (size_t)-1, name = "WORD";
    } else if (command == "load" || command == "check") {
        least = 1, most = 1, name = "FILE";
    } else if (command == "delete") {
        least = 1, most = 1, name = "N";
    } else if (command == "zero") {
        most = 1;
    }
    while (args.size() > most) {
        stray.push_back(args.back());
        args.pop_back();
    }
    if (!stray.empty()) {
        std::string words;
        for (const std::string& word : stray)
            words += " " + word;
        return usage_error(std::string(stray.size() == 1
                                           ? "The following argument was not expected:"
                                           : "The following arguments were not "
                                             "expected:") +
                               words,
                           command);
    }
    if (args.size() < least)
        return usage_error(std::string(name) + " is required", command);

    std::string error;
    uint32_t number = 0;
    RuleLine line;
    RuleTextFile rules;
    if (command == "check" || command == "load") {
        if (!read_rules(args[0], &rules, &error))
            return report(2, error);
        if (command == "check") {
            std::printf("%s: %zu rule%s, no errors\n", args[0].c_str(), rules.rules.size(),
                        rules.rules.size() == 1 ? "" : "s");
            return 0;
        }
    } else if (command == "add") {
        std::string text;
        for (const std::string& word : args)
            text += (text.empty() ? "" : " ") + word;
        line = rule_text_parse_line(text, 1);
        if (line.kind == RuleLineKind::error) {
            std::string message = rule_text_error_message(line.error);
            if (message.rfind("line 1, ", 0) == 0)
                message = message.substr(8);
            return report(2, "add: " + message);
        }
        if (line.kind == RuleLineKind::empty)
            return report(2, "add: no rule given");
    } else if (!args.empty() && !rule_text_parse_u32(args[0], &number)) {
        // A bad number is the user's mistake: nothing is opened for it.
        return report(2, "\"" + args[0] + "\": expected a rule number");
    }

    Device device;
    if (!device_open(&device))
        return 1;

    if (command == "start") {
        if (!control(device, "start", IOCTL_FILTER_START, nullptr, 0, nullptr, 0, &error))
            return report(1, error);
        std::string trouble = ip_filter_trouble();
        if (!trouble.empty())
            warn(trouble);
        return 0;
    }
    if (command == "stop" || command == "flush") {
        uint32_t code = command == "stop" ? IOCTL_FILTER_STOP : IOCTL_RULE_FLUSH;
        return control(device, command.c_str(), code, nullptr, 0, nullptr, 0, &error)
                   ? 0
                   : report(1, error);
    }
    if (command == "count") {
        uint32_t count = 0;
        if (!control(device, "count", IOCTL_RULE_COUNT, nullptr, 0, &count, sizeof(count), &error))
            return report(1, error);
        std::printf("%u\n", (unsigned)count);
        return 0;
    }
    if (command == "list")
        return run_list(device, json, table);
    if (command == "load")
        return run_load(device, rules, args[0]);
    if (command == "add") {
        RuleRecord stored = line.record;
        if (!control(device, "add", IOCTL_RULE_ADD, &stored, sizeof(stored), &stored,
                     sizeof(stored), &error))
            return report(1, error);
        std::printf("%u\n", (unsigned)stored.number);
        std::string wrap = rule_wrap_warning(line.record, stored);
        if (!wrap.empty()) {
            std::fflush(stdout);
            warn(wrap);
        }
        return 0;
    }

    // delete and zero. The driver answers success for a number that no rule
    // bears; the listing taken just before says whether one did. The request
    // goes out either way: what the driver does with it stays its own.
    uint32_t code = command == "delete" ? IOCTL_RULE_DELETE : IOCTL_RULE_ZERO;
    bool borne = true;
    if (!args.empty()) {
        std::vector<RuleRecord> records;
        if (!list_rules(device, &records, &error))
            return report(1, error);
        borne = false;
        for (size_t i = 0; i < records.size() && !borne; ++i)
            borne = records[i].number == number;
    }
    // zero without a number: no input means every rule.
    if (!control(device, command.c_str(), code, args.empty() ? nullptr : &number,
                 args.empty() ? 0 : sizeof(number), nullptr, 0, &error))
        return report(1, error);
    if (!borne)
        return report(1, command + ": no rule is numbered " + args[0]);
    return 0;
}
