// explain.h: `korvel explain`, the walk of one packet written as words.
//
// The packet is built from key=value words in the rule syntax's terms
// (proto=tcp src=10.0.0.1 sport=40000 dst=192.168.1.5 dport=80 ...). The
// rules come from a file, or from the list of a running host, fetched over
// its device socket; either way they are loaded into a private machine of
// this process, which traces the packet there, so a running host's
// counters, flag words and log stay as they are.
#pragma once

#include "host/host_error.h"

#include <cstdint>
#include <string>
#include <vector>

struct ExplainOptions {
    std::string rules;  // a rule file; else root
    std::string root;   // a running host's directory
    double wait = 0;    // seconds to wait for that host's socket
    std::vector<std::string> words;
};

// A packet as the stack would hand it to the hook.
struct ExplainPacket {
    std::vector<uint8_t> bytes;
    uint32_t recv_if = 0xFFFFFFFFu;
    uint32_t send_if = 0xFFFFFFFFu;
};

// Builds the packet the words describe; false, with an error (exit status
// 2) that quotes the word at fault, when they describe none.
bool explain_parse_packet(const std::vector<std::string>& words, ExplainPacket* packet,
                          HostError* error);

int explain_main(const ExplainOptions& options);
