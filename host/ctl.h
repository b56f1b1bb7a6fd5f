// ctl.h: `korvel ctl`, the control tool, and the pieces `korvel run` shares.
//
// The tool opens \\.\kor_vel through the host's device socket and sends the
// driver's control codes with the rule records of include/korvel.h.
#pragma once

#include "host/client.h"
#include "host/host_error.h"
#include "host/rule_syntax.h"
#include "include/korvel.h"

#include <chrono>
#include <string>
#include <vector>

// The DOS device that the control tool opens.
#define CTL_DOS_DEVICE "kor_vel"

struct CtlCommand {
    std::string name;                // start, stop, add, load, check, delete, flush,
                                     // count, list, zero, status
    std::vector<std::string> words;  // add: the rule
    std::string file;                // load, check
    std::string number;              // delete, zero (empty: every rule)
    bool json = false;               // list, status
    bool table = false;              // list
    bool replace = false;            // load: flush first, over the same connection
    double wait = 0;                 // seconds to wait for the host to appear
};

// Carries out one command against the host at root; prints its output and
// its errors and returns the exit status.
int ctl_main(const std::string& root, const CtlCommand& command);

// Reads and parses a whole rule file. Bad lines make one error that lists
// each of them with its number (exit status 2).
bool ctl_read_rules(const std::string& path, RuleTextFile* rules, HostError* error);

// Opens the device on a connected socket, with write access or read access.
bool ctl_open(int fd, bool write, HostError* error);
// One control code; any status but success is an error that names it.
bool ctl_control(int fd, uint32_t code, const void* in, uint32_t in_length, uint32_t out_length,
                 DeviceReply* reply, HostError* error);
// Adds the rules in order and stops at the first one refused; *added says
// how many went in. Given warnings, it gets one line for each rule whose
// automatic number wrapped past 65535; given first_added, the time at
// which the first rule's answer came.
bool ctl_add_rules(int fd, const RuleTextFile& rules, const std::string& path, size_t* added,
                   HostError* error, std::vector<std::string>* warnings = nullptr,
                   std::chrono::steady_clock::time_point* first_added = nullptr);
// The stored records, in list order.
bool ctl_list_rules(int fd, std::vector<RuleRecord>* records, HostError* error);
