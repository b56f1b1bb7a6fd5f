// ctl.cpp: the control tool's commands.
//
// Each command is one connection: open the device, send the code or codes,
// print, close. Only delete asks for write access, the one code whose
// access bits demand it.
#include "host/ctl.h"

#include "host/rule_json.h"
#include "host/rule_listing.h"
#include "host/rule_table.h"
#include "host/status_names.h"
#include "host/status_report.h"
#include "host/wire.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool ctl_fail(HostError* error, int status, std::string message)
{
    error->exit_status = status;
    error->message = std::move(message);
    return false;
}

int ctl_report(const HostError& error)
{
    return host_report("ctl", error);
}

void ctl_warn(const std::string& message)
{
    std::cerr << "korvel ctl: warning: " << message << "\n";
}

bool ctl_connect(const std::string& root, double wait, bool write, int* fd, HostError* error)
{
    std::string why;
    *fd = client_connect_waiting(client_device_path(root, CTL_DOS_DEVICE), wait, &why);
    if (*fd < 0)
        return ctl_fail(error, 1, why);
    if (!ctl_open(*fd, write, error)) {
        ::close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

bool ctl_send_number(int fd, uint32_t code, const std::string& text, HostError* error)
{
    DeviceReply reply;
    if (text.empty())
        return ctl_control(fd, code, nullptr, 0, 0, &reply, error);
    uint32_t number;
    if (!rule_text_parse_u32(text, &number))
        return ctl_fail(error, 2, "\"" + text + "\": expected a rule number");
    uint8_t in[4];
    wire_put_u32(in, number);
    return ctl_control(fd, code, in, sizeof in, 0, &reply, error);
}

bool ctl_count(int fd, uint32_t* count, HostError* error)
{
    DeviceReply reply;
    if (!ctl_control(fd, IOCTL_RULE_COUNT, nullptr, 0, 4, &reply, error))
        return false;
    if (reply.output.size() != 4)
        return ctl_fail(error, 1,
                        "the driver answered the count with " +
                            std::to_string(reply.output.size()) + " bytes");
    *count = wire_get_u32(reply.output.data());
    return true;
}

int ctl_add(const std::string& root, const CtlCommand& command)
{
    std::string text;
    for (const std::string& word : command.words)
        text += (text.empty() ? "" : " ") + word;
    RuleLine line = rule_text_parse_line(text, 1);
    HostError error;
    if (line.kind == RuleLineKind::error) {
        std::string message = rule_text_error_message(line.error);
        if (message.rfind("line 1, ", 0) == 0)
            message = message.substr(8);
        error.exit_status = 2;
        error.message = "add: " + message;
        return ctl_report(error);
    }
    if (line.kind == RuleLineKind::empty) {
        error.exit_status = 2;
        error.message = "add: no rule given";
        return ctl_report(error);
    }
    int fd;
    if (!ctl_connect(root, command.wait, false, &fd, &error))
        return ctl_report(error);
    DeviceReply reply;
    bool ok = ctl_control(fd, IOCTL_RULE_ADD, &line.record, RULE_RECORD_SIZE, RULE_RECORD_SIZE,
                          &reply, &error);
    ::close(fd);
    if (!ok)
        return ctl_report(error);
    if (reply.output.size() != RULE_RECORD_SIZE) {
        error.exit_status = 1;
        error.message = "the driver answered the add with " + std::to_string(reply.output.size()) +
                        " bytes";
        return ctl_report(error);
    }
    RuleRecord stored;
    std::memcpy(&stored, reply.output.data(), sizeof stored);
    std::cout << stored.number << "\n";
    if (std::string wrap = rule_wrap_warning(line.record, stored); !wrap.empty())
        ctl_warn(wrap);
    return 0;
}

int ctl_load(const std::string& root, const CtlCommand& command)
{
    RuleTextFile rules;
    HostError error;
    if (!ctl_read_rules(command.file, &rules, &error))
        return ctl_report(error);
    if (command.name == "check") {
        std::cout << command.file << ": " << rules.rules.size() << " rule"
                  << (rules.rules.size() == 1 ? "" : "s") << ", no errors\n";
        return 0;
    }
    int fd;
    if (!ctl_connect(root, command.wait, false, &fd, &error))
        return ctl_report(error);
    // The driver only ever adds: a second load of a file would hold every
    // rule twice, and an empty list forwards every packet.
    uint32_t before = 0;
    if (!ctl_count(fd, &before, &error)) {
        ::close(fd);
        return ctl_report(error);
    }
    if (before != 0 && !command.replace)
        ctl_warn("the list already holds " + std::to_string(before) + " rule" +
                 (before == 1 ? "" : "s") + "; load adds " + command.file +
                 "'s rules to them (load --replace loads them in their place)");
    using Clock = std::chrono::steady_clock;
    Clock::time_point flushed{};
    Clock::time_point first{};
    if (command.replace) {
        DeviceReply reply;
        flushed = Clock::now();
        if (!ctl_control(fd, IOCTL_RULE_FLUSH, nullptr, 0, 0, &reply, &error)) {
            ::close(fd);
            error.message = "load --replace: the driver refused the flush: " + error.message +
                            "; nothing was changed";
            return ctl_report(error);
        }
    }
    size_t added = 0;
    std::vector<std::string> warnings;
    bool ok = ctl_add_rules(fd, rules, command.file, &added, &error, &warnings,
                            command.replace ? &first : nullptr);
    Clock::time_point last = Clock::now();
    ::close(fd);
    for (const std::string& warning : warnings)
        ctl_warn(warning);
    if (!ok) {
        if (command.replace)
            error.message += "; the list was flushed first and holds only those";
        return ctl_report(error);
    }
    std::cout << added << " rule" << (added == 1 ? "" : "s") << " added";
    if (command.replace) {
        std::cout << " in place of " << before;
        if (added == 0) {
            std::cout << "; the list is empty, and an empty list forwards every packet";
        } else {
            auto ms = [](Clock::duration d) {
                char text[32];
                std::snprintf(text, sizeof text, "%.3f ms",
                              std::chrono::duration<double, std::milli>(d).count());
                return std::string(text);
            };
            std::cout << "; the list stood empty for at most " << ms(first - flushed);
            if (added > 1)
                std::cout << ", and held only part of the file for " << ms(last - first) << " more";
        }
    }
    std::cout << "\n";
    return 0;
}

int ctl_status(const std::string& root, const CtlCommand& command)
{
    std::string why;
    int fd = client_connect_waiting(client_status_path(root), command.wait, &why);
    if (fd < 0)
        return ctl_report(HostError{1, why});
    std::vector<WireStatusSection> sections;
    bool ok = client_status(fd, &sections, &why);
    ::close(fd);
    if (!ok)
        return ctl_report(HostError{1, "status: " + why});
    if (command.json)
        std::cout << status_report_json(sections).dump(2) << "\n";
    else
        std::cout << status_report_text(sections);
    return 0;
}

// A start after a stop installs the hook, but the stop ended the log for
// good: the rules that log still drop and count, and their lines vanish.
// The status socket says so; without one the start says nothing more.
void ctl_warn_if_log_stopped(const std::string& root)
{
    std::string why;
    int fd = client_connect(client_status_path(root), &why);
    if (fd < 0)
        return;
    std::vector<WireStatusSection> sections;
    bool ok = client_status(fd, &sections, &why);
    ::close(fd);
    const WireStatusField* running = ok ? status_report_field(sections, "log", "running") : nullptr;
    const bool* flag = running != nullptr ? std::get_if<bool>(&running->value) : nullptr;
    if (flag != nullptr && !*flag)
        ctl_warn("the driver's log is stopped: packet log lines are discarded until the "
                 "driver is loaded again (a stop ends the log; a start does not restart it)");
}

int ctl_list(const std::string& root, const CtlCommand& command)
{
    HostError error;
    int fd;
    if (!ctl_connect(root, command.wait, false, &fd, &error))
        return ctl_report(error);
    std::vector<RuleRecord> records;
    bool ok = ctl_list_rules(fd, &records, &error);
    ::close(fd);
    if (!ok)
        return ctl_report(error);
    if (command.json) {
        std::cout << rule_json_document(records.data(), records.size()).dump(2) << "\n";
    } else if (command.table) {
        std::cout << rule_table(records.data(), records.size());
    } else {
        for (const RuleRecord& record : records)
            std::cout << rule_text_listing(record) << "\n";
    }
    if (std::string order = rule_order_warning(records); !order.empty()) {
        std::cout.flush();
        ctl_warn(order);
    }
    return 0;
}

}  // namespace

bool ctl_read_rules(const std::string& path, RuleTextFile* rules, HostError* error)
{
    // A directory opens and reads as nothing, which would pass for a file
    // without rules.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return ctl_fail(error, 2, "cannot read " + path + ": " + host_errno_text(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ctl_fail(error, 2, "cannot read " + path + ": " + host_errno_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return ctl_fail(error, 2, "cannot read " + path);
    std::string whole = text.str();
    *rules = rule_text_parse_file(whole);
    if (rules->errors.empty())
        return true;
    return ctl_fail(error, 2, rule_text_file_report(path, whole, *rules));
}

bool ctl_open(int fd, bool write, HostError* error)
{
    uint32_t desired = WIRE_ACCESS_READ | (write ? WIRE_ACCESS_WRITE : 0u);
    uint32_t status = 0;
    std::string why;
    if (!client_open(fd, desired, &status, &why))
        return ctl_fail(error, 1, why);
    if (status != status_success)
        return ctl_fail(error, 1, "cannot open \\\\.\\" CTL_DOS_DEVICE ": " + status_text(status));
    return true;
}

bool ctl_control(int fd, uint32_t code, const void* in, uint32_t in_length, uint32_t out_length,
                 DeviceReply* reply, HostError* error)
{
    std::string why;
    if (!client_request(fd, code, in, in_length, out_length, reply, &why))
        return ctl_fail(error, 1, why);
    if (reply->status != status_success)
        return ctl_fail(error, 1, status_text(reply->status));
    return true;
}

bool ctl_add_rules(int fd, const RuleTextFile& rules, const std::string& path, size_t* added,
                   HostError* error, std::vector<std::string>* warnings,
                   std::chrono::steady_clock::time_point* first_added)
{
    *added = 0;
    for (size_t i = 0; i < rules.rules.size(); ++i) {
        DeviceReply reply;
        RuleRecord record = rules.rules[i];
        if (!ctl_control(fd, IOCTL_RULE_ADD, &record, RULE_RECORD_SIZE, RULE_RECORD_SIZE, &reply,
                         error)) {
            std::string where = path.empty()
                                    ? std::string("add")
                                    : path + ": line " + std::to_string(rules.rule_lines[i]);
            error->message = where + ": the driver refused the rule: " + error->message + "; " +
                             std::to_string(*added) + " of " + std::to_string(rules.rules.size()) +
                             " rules added";
            return false;
        }
        if (*added == 0 && first_added != nullptr)
            *first_added = std::chrono::steady_clock::now();
        ++*added;
        if (warnings && reply.output.size() == RULE_RECORD_SIZE) {
            RuleRecord stored;
            std::memcpy(&stored, reply.output.data(), sizeof stored);
            std::string wrap = rule_wrap_warning(rules.rules[i], stored);
            if (!wrap.empty() && !path.empty())
                wrap.insert(0, path + ": line " + std::to_string(rules.rule_lines[i]) + ": ");
            if (!wrap.empty())
                warnings->push_back(std::move(wrap));
        }
    }
    return true;
}

bool ctl_list_rules(int fd, std::vector<RuleRecord>* records, HostError* error)
{
    auto count = [&](uint32_t* n) { return ctl_count(fd, n, error); };
    auto list = [&](uint32_t length, std::vector<uint8_t>* bytes) {
        DeviceReply reply;
        if (!ctl_control(fd, IOCTL_RULE_LIST, nullptr, 0, length, &reply, error))
            return false;
        *bytes = std::move(reply.output);
        return true;
    };
    uint32_t seen = 0;
    switch (rule_list_take(count, list, WIRE_MAX_BUFFER, records, &seen)) {
    case RuleListResult::listed: return true;
    case RuleListResult::device_failed: return false;
    case RuleListResult::too_many:
        return ctl_fail(error, 1,
                        "list: " + std::to_string(seen) + " rules, more than one listing holds (" +
                            std::to_string(WIRE_MAX_BUFFER / RULE_RECORD_SIZE) + ")");
    case RuleListResult::unsettled: break;
    }
    return ctl_fail(error, 1,
                    "list: the rules kept changing during " + std::to_string(RULE_LIST_ATTEMPTS) +
                        " attempts; nothing listed");
}

int ctl_main(const std::string& root, const CtlCommand& command)
{
    const std::string& name = command.name;
    if (name == "add")
        return ctl_add(root, command);
    if (name == "load" || name == "check")
        return ctl_load(root, command);
    if (name == "list")
        return ctl_list(root, command);
    if (name == "status")
        return ctl_status(root, command);
    if (name == "count") {
        HostError error;
        int fd;
        if (!ctl_connect(root, command.wait, false, &fd, &error))
            return ctl_report(error);
        uint32_t count;
        bool ok = ctl_count(fd, &count, &error);
        ::close(fd);
        if (!ok)
            return ctl_report(error);
        std::cout << count << "\n";
        return 0;
    }

    uint32_t code;
    if (name == "start")
        code = IOCTL_FILTER_START;
    else if (name == "stop")
        code = IOCTL_FILTER_STOP;
    else if (name == "flush")
        code = IOCTL_RULE_FLUSH;
    else if (name == "delete")
        code = IOCTL_RULE_DELETE;
    else if (name == "zero")
        code = IOCTL_RULE_ZERO;
    else
        return ctl_report(HostError{2, "unknown command " + name});

    HostError error;
    uint32_t number = 0;
    // A bad number is the user's mistake: nothing is opened for it.
    if (!command.number.empty() && !rule_text_parse_u32(command.number, &number))
        return ctl_report(HostError{2, "\"" + command.number + "\": expected a rule number"});
    int fd;
    if (!ctl_connect(root, command.wait, name == "delete", &fd, &error))
        return ctl_report(error);
    bool ok;
    if (name == "delete" || name == "zero") {
        // The driver answers success for a number that no rule bears; the
        // listing taken just before says whether one did. The request goes
        // out either way: what the driver does with it stays its own.
        bool borne = true;
        if (!command.number.empty()) {
            std::vector<RuleRecord> records;
            ok = ctl_list_rules(fd, &records, &error);
            borne = false;
            for (size_t i = 0; ok && i < records.size() && !borne; ++i)
                borne = records[i].number == number;
            if (!ok) {
                ::close(fd);
                return ctl_report(error);
            }
        }
        ok = ctl_send_number(fd, code, command.number, &error);
        if (ok && !borne) {
            ok = false;
            error = HostError{1, name + ": no rule is numbered " + command.number};
        }
    } else {
        DeviceReply reply;
        ok = ctl_control(fd, code, nullptr, 0, 0, &reply, &error);
    }
    ::close(fd);
    if (ok && name == "start")
        ctl_warn_if_log_stopped(root);
    return ok ? 0 : ctl_report(error);
}
