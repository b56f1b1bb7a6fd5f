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
#include <map>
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
    bool progress = false;           // show progress on stderr after a second
    std::string command = "inject";  // that progress line's korvel command
    // Called on the lane's thread for each IPv4 packet just before it is
    // sent, with the bytes and interfaces the host is sent; while it is set
    // the replay keeps one packet in flight, so that what it sees of the
    // host is what the packet meets.
    std::function<void(uint64_t index, const uint8_t* packet, size_t length, uint32_t recv_if,
                       uint32_t send_if)>
        before_send;
};

struct InjectSummary {
    uint64_t packets = 0;  // read from the capture
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t malformed = 0;
    uint64_t skipped = 0;      // not IPv4
    uint64_t untimed = 0;      // capture times the clock cannot take, sent as 0
    std::string damage;        // where a damaged capture broke, or empty
    uint64_t log_lost = 0;     // log lines lost to a full queue (SKIP lines)
    bool interrupted = false;  // SIGINT or SIGTERM ended the replay early
    int signal = 0;            // which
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

// Until inject_catch_signals_end, SIGINT and SIGTERM end a replay after the
// packet being written out: the outputs then hold every packet judged so
// far, and the summary says it was interrupted.
void inject_catch_signals();
void inject_catch_signals_end();
// The signal caught since inject_catch_signals, or 0.
int inject_caught_signal();

// For a replay that a signal ended: says so on stderr, as command, and
// gives the exit status, 128 + the signal.
int inject_report_interrupted(const char* command, const InjectSummary& summary);

// The day files of a log directory, with their sizes; and the log lines
// lost, as the SKIP lines that the files gained between two such looks
// count them.
std::map<std::string, uintmax_t> inject_log_files(const std::string& directory);
uint64_t inject_log_lost(const std::map<std::string, uintmax_t>& before,
                         const std::map<std::string, uintmax_t>& after);

// "packets 12: 9 forwarded, 2 dropped, 0 malformed, 1 skipped (not IPv4)", and ", N log lines lost"
// when some were.
std::string inject_summary_line(const InjectSummary& summary);
