// inject.cpp: reading a capture, framing its IPv4 packets, and collecting
// the verdicts in capture order.
//
// The reading thread deals packets out to the connections in turn and
// keeps every packet whose verdict is still out in one queue in capture
// order; it writes the outputs from the front of that queue as verdicts
// arrive. Each connection's thread keeps up to a window of frames in
// flight, which the host answers in order. The window is small enough that
// the host never blocks on an unread verdict, so neither side can wait for
// the other for ever.
#include "host/inject.h"

#include "host/wire.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t INJECT_WINDOW = 64;
// Packets waiting for their verdict, over all connections.
constexpr size_t INJECT_PENDING_MOST = 8192;
constexpr int INJECT_SKIPPED = 3;
constexpr uint32_t INJECT_NO_INTERFACE = 0xFFFFFFFFu;
// 1601-01-01 to 1970-01-01.
constexpr int64_t INJECT_EPOCH_SECONDS = 11644473600;

// Linux's packet types in cooked headers.
constexpr unsigned PACKET_TYPE_OUTGOING = 4;

struct InjectPacket {
    uint64_t index = 0;
    pcap_pkthdr header{};
    std::vector<uint8_t> data;   // the captured bytes, kept for --out
    std::vector<uint8_t> frame;  // the frame for the host
    std::atomic<int> verdict{-1};
    uint32_t rule = WIRE_NO_RULE;  // the deciding rule, when asked for
};

struct InjectLane {
    int fd = -1;
    size_t window = INJECT_WINDOW;
    bool with_rule = false;
    const InjectOptions* options = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<InjectPacket*> queue;
    bool closed = false;
    std::thread thread;
};

struct InjectShared {
    std::mutex lock;
    std::condition_variable verdict_in;
    std::atomic<bool> failed{false};
    std::string failure;
};

uint16_t inject_be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t inject_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

struct InjectDecoded {
    bool ipv4 = false;
    size_t offset = 0;  // of the IP header in the captured bytes
    uint32_t recv_if = INJECT_NO_INTERFACE;
    uint32_t send_if = INJECT_NO_INTERFACE;
};

// An incoming packet has only a receive interface, an outgoing one only a
// send interface, as the IP Filter Driver hands them to its hook.
void inject_direction(bool outgoing, uint32_t index, InjectDecoded* d)
{
    d->recv_if = outgoing ? INJECT_NO_INTERFACE : index;
    d->send_if = outgoing ? index : INJECT_NO_INTERFACE;
}

InjectDecoded inject_decode(int link, const uint8_t* bytes, size_t length,
                            const InjectOptions& options)
{
    InjectDecoded d;
    bool from_headers = false;
    switch (link) {
    case DLT_EN10MB: {
        if (length < 14)
            return d;
        size_t at = 12;
        uint16_t type = inject_be16(bytes + at);
        // 802.1Q and 802.1ad tags sit between the addresses and the type.
        while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && at + 6 <= length) {
            at += 4;
            type = inject_be16(bytes + at);
        }
        if (type != 0x0800)
            return d;
        d.ipv4 = true;
        d.offset = at + 2;
        break;
    }
    case DLT_RAW: d.ipv4 = length >= 1 && (bytes[0] >> 4) == 4; break;
    case DLT_IPV4: d.ipv4 = true; break;
    case DLT_LINUX_SLL:
        if (length < 16 || inject_be16(bytes + 14) != 0x0800)
            return d;
        d.ipv4 = true;
        d.offset = 16;
        // Cooked v1 carries the direction but no interface index.
        inject_direction(inject_be16(bytes) == PACKET_TYPE_OUTGOING,
                         inject_be16(bytes) == PACKET_TYPE_OUTGOING ? options.send_if
                                                                    : options.recv_if,
                         &d);
        from_headers = true;
        break;
    case DLT_LINUX_SLL2:
        if (length < 20 || inject_be16(bytes) != 0x0800)
            return d;
        d.ipv4 = true;
        d.offset = 20;
        inject_direction(bytes[10] == PACKET_TYPE_OUTGOING, inject_be32(bytes + 4), &d);
        from_headers = true;
        break;
    default: return d;
    }
    if (!from_headers) {
        bool outgoing = false;
        if (options.local && length >= d.offset + 16) {
            uint32_t source;
            std::memcpy(&source, bytes + d.offset + 12, 4);
            outgoing = (source & options.local_mask) == (options.local_net & options.local_mask);
        }
        inject_direction(outgoing, outgoing ? options.send_if : options.recv_if, &d);
    }
    return d;
}

const char* inject_link_supported(int link)
{
    switch (link) {
    case DLT_EN10MB:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2: return nullptr;
    default:
        return pcap_datalink_val_to_name(link) != nullptr ? pcap_datalink_val_to_name(link)
                                                          : "unknown";
    }
}

// 100-ns ticks since 1601, or 0 when the clock cannot take the time.
uint64_t inject_ticks(const timeval& ts)
{
    int64_t seconds = static_cast<int64_t>(ts.tv_sec);
    int64_t nanoseconds = static_cast<int64_t>(ts.tv_usec);  // nanosecond precision
    if (seconds < -INJECT_EPOCH_SECONDS || nanoseconds < 0 || nanoseconds > 999999999)
        return 0;
    uint64_t since = static_cast<uint64_t>(seconds + INJECT_EPOCH_SECONDS);
    if (since > WIRE_MAX_TIME / 10000000u)
        return 0;
    uint64_t ticks = since * 10000000u + static_cast<uint64_t>(nanoseconds) / 100u;
    return ticks > WIRE_MAX_TIME ? 0 : ticks;
}

void inject_fail(InjectShared* shared, const std::string& why)
{
    {
        std::lock_guard<std::mutex> held(shared->lock);
        if (!shared->failed.load())
            shared->failure = why;
        shared->failed.store(true);
    }
    shared->verdict_in.notify_all();
}

void inject_lane_run(InjectLane* lane, InjectShared* shared)
{
    std::deque<InjectPacket*> in_flight;
    for (;;) {
        InjectPacket* next = nullptr;
        {
            std::unique_lock<std::mutex> held(lane->lock);
            if (in_flight.empty())
                lane->wake.wait(held, [&] {
                    return !lane->queue.empty() || lane->closed || shared->failed.load();
                });
            if (shared->failed.load())
                return;
            if (!lane->queue.empty()) {
                next = lane->queue.front();
                lane->queue.pop_front();
            } else if (lane->closed && in_flight.empty()) {
                return;
            }
        }
        if (next != nullptr) {
            if (lane->options->before_send)
                lane->options->before_send(next->index, next->frame.data() + WIRE_PACKET_HEADER,
                                           next->frame.size() - WIRE_PACKET_HEADER,
                                           wire_get_u32(next->frame.data()),
                                           wire_get_u32(next->frame.data() + 4));
            if (!wire_write(lane->fd, next->frame.data(), next->frame.size())) {
                inject_fail(shared, "the host closed the connection");
                return;
            }
            in_flight.push_back(next);
        }
        if (in_flight.size() >= lane->window || (next == nullptr && !in_flight.empty())) {
            uint8_t answer[WIRE_VERDICT_WITH_RULE];
            if (wire_read(lane->fd, answer, lane->with_rule ? WIRE_VERDICT_WITH_RULE : 1) !=
                WireRead::complete) {
                inject_fail(shared, "the host closed the connection");
                return;
            }
            uint8_t verdict = answer[0];
            if (verdict > WIRE_VERDICT_MALFORMED) {
                inject_fail(shared, "the host sent an unknown verdict " + std::to_string(verdict));
                return;
            }
            InjectPacket* done = in_flight.front();
            in_flight.pop_front();
            if (lane->with_rule)
                done->rule = wire_get_u32(answer + 1);
            {
                std::lock_guard<std::mutex> held(shared->lock);
                done->verdict.store(verdict);
            }
            shared->verdict_in.notify_all();
        }
    }
}

// SIGINT or SIGTERM, once caught; 0 before.
std::atomic<int> inject_signal{0};

void inject_on_signal(int number)
{
    inject_signal.store(number);
}

// "1.2M" for counts on the progress line.
std::string inject_short_count(uint64_t n)
{
    char text[32];
    if (n < 10000)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    else if (n < 10000000)
        std::snprintf(text, sizeof text, "%.1fK", static_cast<double>(n) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(n) / 1e6);
    return text;
}

// On a terminal, once the replay has run for a second: how far through the
// file it is, its rate, the verdicts so far and the time left.
struct InjectProgress {
    bool enabled = false;
    bool shown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last;
    std::string command;
    FILE* file = nullptr;  // the capture's stream, for the share read
    uint64_t size = 0;     // the capture file's size, 0 when unknown

    void update(uint64_t judged, const InjectSummary& summary)
    {
        if (!enabled)
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - start < std::chrono::seconds(1) ||
            (shown && now - last < std::chrono::milliseconds(200)))
            return;
        double seconds = std::chrono::duration<double>(now - start).count();
        double rate = static_cast<double>(judged) / seconds;
        std::string line = "korvel " + command + ": ";
        char part[96];
        long at = file != nullptr ? std::ftell(file) : -1;
        double share = size != 0 && at >= 0 ? static_cast<double>(at) / static_cast<double>(size)
                                            : 0;
        if (size != 0 && at >= 0) {
            std::snprintf(part, sizeof part, "%3.0f%% ", share * 100);
            line += part;
        }
        line += inject_short_count(judged) + " packets, " +
                inject_short_count(static_cast<uint64_t>(rate)) +
                " pps: " + inject_short_count(summary.forwarded) + " forwarded, " +
                inject_short_count(summary.dropped) + " dropped";
        if (share > 0.001) {
            std::snprintf(part, sizeof part, ", %.0f s left", seconds * (1 - share) / share);
            line += part;
        }
        // A progress line on a terminal: nothing depends on its getting there.
        // NOLINTNEXTLINE(cert-err33-c)
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);  // NOLINT(cert-err33-c): as above
        shown = true;
        last = now;
    }

    void finish()
    {
        if (shown)
            std::fprintf(stderr, "\r\033[K");  // NOLINT(cert-err33-c): as in update
    }
};

struct InjectOutputs {
    FILE* verdicts = nullptr;
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;
};

void inject_emit(InjectPacket* p, InjectOutputs* outputs, InjectSummary* summary)
{
    static const char* const names[] = {"forward", "drop", "malformed", "skipped"};
    int verdict = p->verdict.load();
    switch (verdict) {
    case WIRE_VERDICT_FORWARD:
        ++summary->forwarded;
        if (outputs->dumper != nullptr)
            pcap_dump(reinterpret_cast<u_char*>(outputs->dumper), &p->header, p->data.data());
        break;
    case WIRE_VERDICT_DROP: ++summary->dropped; break;
    case WIRE_VERDICT_MALFORMED: ++summary->malformed; break;
    default: ++summary->skipped; break;
    }
    if (outputs->verdicts == nullptr)
        return;
    if (p->rule == WIRE_NO_RULE)
        // NOLINTNEXTLINE(cert-err33-c): the stream's error flag is checked at close
        std::fprintf(outputs->verdicts, "%llu %s -\n", static_cast<unsigned long long>(p->index),
                     names[verdict]);
    else
        // NOLINTNEXTLINE(cert-err33-c): as above
        std::fprintf(outputs->verdicts, "%llu %s %u\n", static_cast<unsigned long long>(p->index),
                     names[verdict], p->rule);
}

bool inject_open_outputs(const InjectOptions& options, pcap_t* capture, InjectOutputs* outputs,
                         HostError* error)
{
    if (!options.verdicts.empty()) {
        outputs->verdicts = std::fopen(options.verdicts.c_str(), "w");
        if (outputs->verdicts == nullptr) {
            *error = HostError{2,
                               "cannot write " + options.verdicts + ": " + host_errno_text(errno)};
            return false;
        }
    }
    if (!options.out.empty()) {
        outputs->dead = pcap_open_dead_with_tstamp_precision(pcap_datalink(capture),
                                                             pcap_snapshot(capture),
                                                             PCAP_TSTAMP_PRECISION_NANO);
        if (outputs->dead != nullptr)
            outputs->dumper = pcap_dump_open(outputs->dead, options.out.c_str());
        if (outputs->dumper == nullptr) {
            std::string why = outputs->dead != nullptr ? pcap_geterr(outputs->dead)
                                                       : "out of memory";
            // libpcap names the file itself when it cannot open it.
            if (why.rfind(options.out + ": ", 0) == 0)
                why.erase(0, options.out.size() + 2);
            *error = HostError{2, "cannot write " + options.out + ": " + why};
            return false;
        }
    }
    return true;
}

bool inject_close_outputs(const InjectOptions& options, InjectOutputs* outputs, HostError* error)
{
    bool ok = true;
    if (outputs->verdicts != nullptr) {
        if (std::ferror(outputs->verdicts) != 0 || std::fclose(outputs->verdicts) != 0) {
            ok = false;
            *error = HostError{1, "cannot write " + options.verdicts};
        }
        outputs->verdicts = nullptr;
    }
    if (outputs->dumper != nullptr) {
        if (pcap_dump_flush(outputs->dumper) != 0) {
            ok = false;
            *error = HostError{1, "cannot write " + options.out};
        }
        pcap_dump_close(outputs->dumper);
        outputs->dumper = nullptr;
    }
    if (outputs->dead != nullptr)
        pcap_close(outputs->dead);
    outputs->dead = nullptr;
    return ok;
}

// Opens the capture, or null with error; its link type must be one that
// inject_decode cuts.
pcap_t* inject_open_capture(const InjectOptions& options, HostError* error)
{
    char message[PCAP_ERRBUF_SIZE];
    pcap_t* capture = pcap_open_offline_with_tstamp_precision(options.capture.c_str(),
                                                              PCAP_TSTAMP_PRECISION_NANO, message);
    if (capture == nullptr) {
        // libpcap names the file itself when it cannot open it.
        std::string why = message;
        if (why.rfind(options.capture + ":", 0) != 0)
            why = options.capture + ": " + why;
        *error = HostError{2, why};
        return nullptr;
    }
    int link = pcap_datalink(capture);
    if (const char* name = inject_link_supported(link)) {
        *error = HostError{2, options.capture + ": link type " + name + " (" +
                                  std::to_string(link) +
                                  ") is not one of Ethernet, raw IP, Linux cooked v1 or v2"};
        pcap_close(capture);
        return nullptr;
    }
    return capture;
}

// One replay: the lanes to the host and the packets, in capture order,
// that wait for their verdicts.
struct InjectRun {
    const InjectOptions& options;
    InjectSummary* summary;
    InjectOutputs outputs;
    InjectShared shared;
    std::vector<std::unique_ptr<InjectLane>> lanes;
    std::deque<std::unique_ptr<InjectPacket>> pending;
    InjectProgress progress;
    uint64_t judged = 0;
    size_t turn = 0;

    InjectRun(const InjectOptions& o, InjectSummary* s) : options(o), summary(s) {}
};

// Connects options.parallel lanes and, once every one is connected, starts
// their threads. False, with error from the connector, when one fails.
bool inject_connect_lanes(InjectRun* run, const InjectConnector& connect, HostError* error)
{
    for (unsigned i = 0; i < run->options.parallel; ++i) {
        auto lane = std::make_unique<InjectLane>();
        lane->options = &run->options;
        lane->with_rule = !run->options.verdicts.empty();
        if (run->options.before_send)
            lane->window = 1;
        lane->fd = connect(error);
        if (lane->fd < 0)
            return false;
        run->lanes.push_back(std::move(lane));
    }
    for (auto& lane : run->lanes)
        lane->thread = std::thread(inject_lane_run, lane.get(), &run->shared);
    return true;
}

// Writes out every packet at the front whose verdict is in; first waits
// until at most wait_for are left, or a lane fails.
void inject_drain(InjectRun* run, size_t wait_for)
{
    for (;;) {
        while (!run->pending.empty() && run->pending.front()->verdict.load() >= 0) {
            inject_emit(run->pending.front().get(), &run->outputs, run->summary);
            run->pending.pop_front();
            ++run->judged;
        }
        run->progress.update(run->judged, *run->summary);
        // A signal stops the reading; the last drain still takes every
        // verdict in flight, which the host answers all the same.
        if (run->pending.size() <= wait_for || run->shared.failed.load() ||
            (wait_for != 0 && inject_signal.load() != 0))
            return;
        std::unique_lock<std::mutex> held(run->shared.lock);
        run->shared.verdict_in.wait_for(held, std::chrono::milliseconds(200), [&] {
            return run->shared.failed.load() || run->pending.front()->verdict.load() >= 0;
        });
    }
}

// The packet's frame for the host: its interfaces, its capture time (0
// with --now or when the clock cannot take it) and its IPv4 bytes, cut to
// the most that a frame carries.
void inject_frame(InjectRun* run, const pcap_pkthdr& header, const u_char* bytes,
                  const InjectDecoded& d, InjectPacket* packet)
{
    size_t length = std::min<size_t>(header.caplen - d.offset, WIRE_MAX_PACKET);
    uint64_t time = 0;
    if (!run->options.now) {
        time = inject_ticks(header.ts);
        if (time == 0)
            ++run->summary->untimed;
    }
    packet->frame.resize(WIRE_PACKET_HEADER + length);
    wire_put_packet_frame(packet->frame.data(), d.recv_if, d.send_if, time, bytes + d.offset,
                          static_cast<uint32_t>(length));
    if (!run->options.verdicts.empty())
        wire_put_u32(packet->frame.data() + 8,
                     static_cast<uint32_t>(length) | WIRE_PACKET_WANT_RULE);
}

// Hands a framed packet to the lanes in turn.
void inject_send(InjectRun* run, InjectPacket* packet)
{
    InjectLane* lane = run->lanes[run->turn++ % run->lanes.size()].get();
    {
        std::lock_guard<std::mutex> held(lane->lock);
        lane->queue.push_back(packet);
    }
    lane->wake.notify_one();
}

// Reads the capture to its end, to where it breaks (summary->damage) or
// until a lane fails. Each IPv4 packet goes to a lane, any other is
// skipped; every one waits in pending for its turn to be written out.
void inject_read_capture(InjectRun* run, pcap_t* capture)
{
    const InjectOptions& options = run->options;
    int link = pcap_datalink(capture);
    FILE* file = pcap_file(capture);
    run->progress.enabled = options.progress;
    run->progress.start = std::chrono::steady_clock::now();
    run->progress.file = file;
    run->progress.command = options.command;
    struct stat st {};
    if (file != nullptr && ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode))
        run->progress.size = static_cast<uint64_t>(st.st_size);
    for (uint64_t index = 1; !run->shared.failed.load(); ++index) {
        if (inject_signal.load() != 0) {
            run->summary->interrupted = true;
            run->summary->signal = inject_signal.load();
            break;
        }
        long offset = file != nullptr ? std::ftell(file) : -1;
        pcap_pkthdr* header;
        const u_char* bytes;
        int result = pcap_next_ex(capture, &header, &bytes);
        if (result == PCAP_ERROR_BREAK)
            break;
        if (result != 1) {
            run->summary->damage = options.capture + ": damaged at packet " +
                                   std::to_string(index) +
                                   (offset >= 0 ? " (byte " + std::to_string(offset) + ")" : "") +
                                   ": " + pcap_geterr(capture);
            break;
        }
        ++run->summary->packets;
        auto packet = std::make_unique<InjectPacket>();
        packet->index = index;
        packet->header = *header;
        if (!options.out.empty())
            packet->data.assign(bytes, bytes + header->caplen);
        InjectDecoded d = inject_decode(link, bytes, header->caplen, options);
        if (!d.ipv4) {
            packet->verdict.store(INJECT_SKIPPED);
        } else {
            inject_frame(run, *header, bytes, d, packet.get());
            inject_send(run, packet.get());
        }
        run->pending.push_back(std::move(packet));
        inject_drain(run, INJECT_PENDING_MOST);
    }
}

// Closes the lanes to new work and, when all were connected, writes out
// what is still pending. After a failure, wakes the lanes that still wait
// for the host or for work. Then joins their threads and closes their
// connections.
void inject_end_lanes(InjectRun* run, bool connected)
{
    for (auto& lane : run->lanes) {
        {
            std::lock_guard<std::mutex> held(lane->lock);
            lane->closed = true;
        }
        lane->wake.notify_one();
    }
    if (connected)
        inject_drain(run, 0);
    if (run->shared.failed.load()) {
        for (auto& lane : run->lanes) {
            ::shutdown(lane->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> held(lane->lock);
            lane->wake.notify_one();
        }
    }
    for (auto& lane : run->lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
        ::close(lane->fd);
    }
}

}  // namespace

bool inject_parse_local(const std::string& text, InjectOptions* options, std::string* error)
{
    std::string address = text;
    int bits = 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        std::string count = text.substr(slash + 1);
        if (count.empty() || count.size() > 2 ||
            count.find_first_not_of("0123456789") != std::string::npos || std::stoi(count) > 32) {
            *error = "\"" + text + "\": expected NET/BITS with BITS from 0 to 32";
            return false;
        }
        bits = std::stoi(count);
    }
    in_addr net{};
    if (inet_pton(AF_INET, address.c_str(), &net) != 1) {
        *error = "\"" + text + "\": expected NET/BITS with NET an address a.b.c.d";
        return false;
    }
    uint32_t host_mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    options->local = true;
    options->local_net = net.s_addr;
    options->local_mask = htonl(host_mask);
    return true;
}

void inject_catch_signals()
{
    struct sigaction action {};
    action.sa_handler = inject_on_signal;
    sigemptyset(&action.sa_mask);
    // A second signal ends the process as it would without the handler.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);   // NOLINT(cert-err33-c): fails only for a bad signal
    ::sigaction(SIGTERM, &action, nullptr);  // NOLINT(cert-err33-c): as above
}

int inject_caught_signal()
{
    return inject_signal.load();
}

void inject_catch_signals_end()
{
    std::signal(SIGINT, SIG_DFL);   // NOLINT(cert-err33-c): fails only for a bad signal
    std::signal(SIGTERM, SIG_DFL);  // NOLINT(cert-err33-c): as above
}

int inject_report_interrupted(const char* command, const InjectSummary& summary)
{
    std::string line = std::string("korvel ") + command + ": interrupted by " +
                       (summary.signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                       std::to_string(summary.packets) +
                       " packets; the outputs hold every packet judged\n";
    std::fputs(line.c_str(), stderr);  // NOLINT(cert-err33-c): the last place to report to
    return 128 + summary.signal;
}

std::string inject_summary_line(const InjectSummary& s)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "packets %llu: %llu forwarded, %llu dropped, %llu malformed, %llu skipped "
                  "(not IPv4)",
                  static_cast<unsigned long long>(s.packets),
                  static_cast<unsigned long long>(s.forwarded),
                  static_cast<unsigned long long>(s.dropped),
                  static_cast<unsigned long long>(s.malformed),
                  static_cast<unsigned long long>(s.skipped));
    std::string text = line;
    if (s.log_lost != 0)
        text += ", " + std::to_string(s.log_lost) + " log line" + (s.log_lost == 1 ? "" : "s") +
                " lost";
    return text;
}

std::map<std::string, uintmax_t> inject_log_files(const std::string& directory)
{
    std::map<std::string, uintmax_t> files;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(directory, ignored), end; it != end;
         it.increment(ignored)) {
        std::string name = it->path().filename().string();
        if (name.rfind("korvel", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0)
            files[it->path().string()] = it->file_size(ignored);
    }
    return files;
}

uint64_t inject_log_lost(const std::map<std::string, uintmax_t>& before,
                         const std::map<std::string, uintmax_t>& after)
{
    uint64_t lost = 0;
    for (const auto& [path, size] : after) {
        auto old = before.find(path);
        uintmax_t from = old != before.end() && old->second <= size ? old->second : 0;
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SKIP\t", 0) == 0)
                lost += std::strtoull(line.c_str() + 5, nullptr, 10);
        }
    }
    return lost;
}

bool inject_replay(const InjectOptions& options, const InjectConnector& connect,
                   InjectSummary* summary, HostError* error)
{
    pcap_t* capture = inject_open_capture(options, error);
    if (capture == nullptr)
        return false;
    InjectRun run(options, summary);
    if (!inject_open_outputs(options, capture, &run.outputs, error)) {
        HostError ignored;
        inject_close_outputs(options, &run.outputs, &ignored);
        pcap_close(capture);
        return false;
    }
    bool connected = inject_connect_lanes(&run, connect, error);
    if (connected)
        inject_read_capture(&run, capture);
    inject_end_lanes(&run, connected);
    run.progress.finish();
    pcap_close(capture);

    HostError output_error;
    bool written = inject_close_outputs(options, &run.outputs, &output_error);
    if (!connected)
        return false;
    if (run.shared.failed.load()) {
        *error = HostError{1, run.shared.failure + " after " + std::to_string(run.judged) +
                                  " of the capture's packets"};
        return false;
    }
    if (!written) {
        *error = output_error;
        return false;
    }
    return true;
}
