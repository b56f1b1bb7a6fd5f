// inject.h: `korvel inject`, a capture replayed through a host's IP stack.
//
// Packets are read with libpcap (pcap and pcapng; Ethernet, raw IP and
// Linux cooked v1 and v2), cut to their IPv4 bytes, given their direction
// and interfaces, and sent over one or more IP stack connections. The
// verdicts come back in capture order whatever the number of connections.
#pragma once

#include "host/host_error.h"

#include <cstdint>
#include <functional>
#include <string>

struct InjectOptions {
    std::string capture;
    std::string verdicts;    // --verdicts FILE, or empty
    std::string out;         // --out FILE, or empty
    bool local = false;      // --local NET/BITS given
    uint32_t local_net = 0;  // in network order, as the IP header holds it
    uint32_t local_mask = 0;
    uint32_t recv_if = 1;
    uint32_t send_if = 1;
    bool now = false;
    unsigned parallel = 1;
    bool progress = false;  // show progress on stderr after a second
};

struct InjectSummary {
    uint64_t packets = 0;  // read from the capture
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t malformed = 0;
    uint64_t skipped = 0;  // not IPv4
    uint64_t untimed = 0;  // capture times the clock cannot take, sent as 0
    std::string damage;    // where a damaged capture broke, or empty
};

// A connected IP stack socket, or -1 with error.
using InjectConnector = std::function<int(HostError* error)>;

// Parses NET/BITS (or NET alone, /32) for --local.
bool inject_parse_local(const std::string& text, InjectOptions* options, std::string* error);

// Replays the capture. A capture that breaks partway is no failure here:
// what came before it is judged and written, and summary->damage says
// where it broke.
bool inject_replay(const InjectOptions& options, const InjectConnector& connect,
                   InjectSummary* summary, HostError* error);

// "packets 12: 9 forwarded, 2 dropped, 0 malformed, 1 skipped (not IPv4)"
std::string inject_summary_line(const InjectSummary& summary);
