// run.cpp: boot, load, start, replay, stop, list, report.
#include "host/run.h"

#include "filter/filter.h"
#include "host/ctl.h"
#include "host/inject.h"
#include "host/machine.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int run_report(const HostError& error)
{
    return host_report("run", error);
}

size_t run_count_lines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

const char* run_action_name(UCHAR action)
{
    switch (action) {
    case ACTION_DENY: return "deny";
    case ACTION_ACCEPT: return "accept";
    case ACTION_COUNT: return "count";
    case ACTION_SKIPTO: return "skipto";
    default: return "code";
    }
}

const char* run_miss_name(UCHAR miss)
{
    switch (miss) {
    case FILTER_MISS_DIRECTION: return "direction";
    case FILTER_MISS_INTERFACE: return "interface";
    case FILTER_MISS_PROTOCOL: return "protocol";
    case FILTER_MISS_SOURCE: return "source address";
    case FILTER_MISS_DESTINATION: return "destination address";
    case FILTER_MISS_IP_OPTIONS: return "IP options";
    case FILTER_MISS_ICMP_TYPE: return "ICMP type";
    case FILTER_MISS_TCP_OPTIONS: return "TCP options";
    case FILTER_MISS_TCP_FLAGS: return "TCP flags";
    case FILTER_MISS_SOURCE_PORT: return "source port";
    case FILTER_MISS_DESTINATION_PORT: return "destination port";
    case FILTER_MISS_SHORT: return "packet too short for the test";
    default: return "?";
    }
}

// "udp 10.0.0.5:137 > 10.0.0.255:137" from the IP bytes.
std::string run_describe(const uint8_t* p, size_t length)
{
    char text[128];
    if (length < 20) {
        std::snprintf(text, sizeof text, "%zu bytes, too short for an IPv4 header", length);
        return text;
    }
    size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
    const uint8_t* t = p + header;
    bool ports = (p[9] == 6 || p[9] == 17) && header >= 20 && length >= header + 4;
    const char* name = p[9] == 6 ? "tcp" : p[9] == 17 ? "udp" : p[9] == 1 ? "icmp" : nullptr;
    std::string protocol = name != nullptr ? name : "proto " + std::to_string(p[9]);
    unsigned sport = ports ? static_cast<unsigned>((t[0] << 8) | t[1]) : 0;
    unsigned dport = ports ? static_cast<unsigned>((t[2] << 8) | t[3]) : 0;
    if (ports)
        std::snprintf(text, sizeof text, "%s %u.%u.%u.%u:%u > %u.%u.%u.%u:%u", protocol.c_str(),
                      p[12], p[13], p[14], p[15], sport, p[16], p[17], p[18], p[19], dport);
    else
        std::snprintf(text, sizeof text, "%s %u.%u.%u.%u > %u.%u.%u.%u", protocol.c_str(), p[12],
                      p[13], p[14], p[15], p[16], p[17], p[18], p[19]);
    return text;
}

}  // namespace

void run_trace(const std::string& label, const uint8_t* packet, size_t length, uint32_t recv_if,
               uint32_t send_if)
{
    bool incoming = send_if == 0xFFFFFFFFu;
    std::string out = label + ": " +
                      (incoming ? "in on if " + std::to_string(recv_if)
                                : "out on if " + std::to_string(send_if)) +
                      ", " + run_describe(packet, length) + "\n";
    std::vector<FilterTraceStep> steps;
    bool forwarded = true;
    if (!machine_trace(packet, length, recv_if, send_if, &steps, &forwarded)) {
        out += "  the stack does not hand it to the filter (malformed, or filtering not started)\n";
        std::cout << out << std::flush;
        return;
    }
    const FilterTraceStep* decider = nullptr;
    for (size_t i = 0; i < steps.size(); ++i) {
        const FilterTraceStep& step = steps[i];
        char line[160];
        const char* what = "";
        std::string why;
        switch (step.outcome) {
        case FILTER_STEP_MISSED: why = std::string("no match: ") + run_miss_name(step.miss); break;
        case FILTER_STEP_COUNTED: what = "match: counted, goes on"; break;
        case FILTER_STEP_SKIPPED:
            why = i + 1 < steps.size()
                      ? "match: skips ahead to rule " + std::to_string(steps[i + 1].number)
                      : "match: skips ahead, past the last rule";
            break;
        case FILTER_STEP_DENIED: what = "match: drop"; break;
        case FILTER_STEP_ACCEPTED: what = "match: forward"; break;
        case FILTER_STEP_OVER_LIMIT: what = "match, past its byte limit: drop"; break;
        default: break;
        }
        if (why.empty())
            why = what;
        if (step.logs)
            why += " (logged)";
        std::snprintf(line, sizeof line, "  rule %5u  %-7s %s\n", step.number,
                      run_action_name(step.action), why.c_str());
        out += line;
        if (step.outcome >= FILTER_STEP_DENIED)
            decider = &step;
    }
    if (decider != nullptr)
        out += std::string("  => ") + (forwarded ? "forward" : "drop") + " by rule " +
               std::to_string(decider->number) + "\n";
    else
        out += "  => forward: no rule decided (the walk ran past the last rule)\n";
    std::cout << out << std::flush;
}

namespace {

// One end of a socket pair for the client; the machine serves the other.
int run_pair(HostError* error, int* server)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = HostError{1, "cannot make a socket pair"};
        return -1;
    }
    *server = ends[1];
    return ends[0];
}

void run_print_figures(const std::vector<QueueFigures>& figures)
{
    for (const QueueFigures& f : figures)
        std::cerr << "korvel run: " << queue_figures_line(f) << "\n";
}

// Judges the queues' traffic until SIGINT or SIGTERM, which the caller has
// blocked in every thread, with SIGUSR1; the queues are unbound on return.
bool run_live(const RunOptions& options, std::vector<QueueFigures>* figures, HostError* error)
{
    QueueSet* queues = queue_bind(options.queue, error);
    if (queues == nullptr)
        return false;
    if (!queue_start(queues, error)) {
        queue_release(queues);
        return false;
    }
    std::cerr << "korvel run: judging queue" << (options.queue.range.count() == 1 ? " " : "s ")
              << options.queue.range.first;
    if (options.queue.range.count() != 1)
        std::cerr << "-" << options.queue.range.last;
    std::cerr << " until SIGINT or SIGTERM (SIGUSR1 prints the figures)" << std::endl;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    for (;;) {
        int heard = 0;
        if (sigwait(&set, &heard) != 0 || heard != SIGUSR1)
            break;
        run_print_figures(queue_figures(queues));
    }
    *figures = queue_figures(queues);
    queue_release(queues);
    return true;
}

// What runs between boot and shutdown; the machine is shut down whatever
// happens here.
bool run_job(Machine* machine, const RunOptions& options, const RuleTextFile& rules,
             InjectSummary* summary, std::vector<QueueFigures>* figures,
             std::vector<RuleRecord>* listing, HostError* error)
{
    int server = -1;
    int device = run_pair(error, &server);
    if (device < 0)
        return false;
    std::u16string link = u"\\DosDevices\\" CTL_DOS_DEVICE;
    machine_attach_device(machine, server, link, static_cast<uint32_t>(::geteuid()));
    size_t added = 0;
    DeviceReply reply;
    bool ok = ctl_open(device, false, error) &&
              ctl_add_rules(device, rules, options.rules, &added, error) &&
              ctl_control(device, IOCTL_FILTER_START, nullptr, 0, 0, &reply, error);
    if (ok && options.queued) {
        ok = run_live(options, figures, error);
        machine_wait_log_queue_empty();
    } else if (ok) {
        InjectOptions replay = options.replay;
        replay.capture = options.capture;
        replay.progress = ::isatty(STDERR_FILENO) != 0;
        replay.command = "run";
        if (options.trace) {
            uint64_t only = options.trace_packet;
            replay.before_send = [only](uint64_t index, const uint8_t* packet, size_t length,
                                        uint32_t recv_if, uint32_t send_if) {
                if (only == 0 || only == index)
                    run_trace("trace packet " + std::to_string(index), packet, length, recv_if,
                              send_if);
            };
        }
        InjectConnector connect = [machine](HostError* e) {
            int end = -1;
            int fd = run_pair(e, &end);
            if (fd >= 0)
                machine_attach_ipstack(machine, end);
            return fd;
        };
        ok = inject_replay(replay, connect, summary, error);
        machine_wait_log_queue_empty();
    }
    // Stopped and listed also after a failed replay, so that the counters
    // show how far it came.
    HostError later;
    bool stopped = ctl_control(device, IOCTL_FILTER_STOP, nullptr, 0, 0, &reply, &later) &&
                   ctl_list_rules(device, listing, &later);
    ::close(device);
    if (ok && !stopped) {
        *error = later;
        ok = false;
    }
    return ok;
}

}  // namespace

int run_main(const RunOptions& options)
{
    RuleTextFile rules;
    HostError error;
    if (!ctl_read_rules(options.rules, &rules, &error))
        return run_report(error);
    if (!options.queued) {
        char message[PCAP_ERRBUF_SIZE];
        pcap_t* probe = pcap_open_offline(options.capture.c_str(), message);
        if (probe == nullptr)
            return run_report(HostError{2, options.capture + ": " + message});
        pcap_close(probe);
    } else {
        // Before any thread exists, so that only the waiting loop hears them.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    MachineOptions machine_options;
    machine_options.root = options.root;
    machine_options.sockets = false;
    machine_options.request_memory = options.request_memory;
    machine_options.cpus = options.cpus;
    Machine* machine = machine_boot(machine_options, &error);
    if (machine == nullptr)
        return run_report(error);
    std::string logs = machine_log_directory(options.root);
    std::map<std::string, uintmax_t> before = inject_log_files(logs);

    InjectSummary summary;
    std::vector<QueueFigures> figures;
    std::vector<RuleRecord> listing;
    // Live traffic waits for its signals itself; a replay keeps whole
    // outputs when one ends it early.
    if (!options.queued)
        inject_catch_signals();
    bool ok = run_job(machine, options, rules, &summary, &figures, &listing, &error);
    if (!options.queued)
        inject_catch_signals_end();
    std::string leftover;
    bool clean = machine_shutdown(machine, &leftover);

    std::cout << "rules from " << options.rules << ", with their counters:\n";
    for (const RuleRecord& record : listing)
        std::cout << "  " << rule_text_listing(record) << "\n";
    std::map<std::string, uintmax_t> after = inject_log_files(logs);
    summary.log_lost = inject_log_lost(before, after);
    if (options.queued) {
        std::cout << "\nlive traffic:\n";
        for (const QueueFigures& f : figures)
            std::cout << "  " << queue_figures_line(f) << "\n";
        std::cout << "\n";
    } else {
        std::cout << "\ncapture " << options.capture << ":\n  " << inject_summary_line(summary)
                  << "\n\n";
    }
    bool wrote = false;
    for (const auto& [path, size] : after) {
        auto old = before.find(path);
        if (old != before.end() && old->second == size)
            continue;
        size_t lines = run_count_lines(path);
        std::cout << "log: " << path << " (" << lines << " line" << (lines == 1 ? "" : "s")
                  << ")\n";
        wrote = true;
    }
    if (!wrote)
        std::cout << "log: nothing written under " << logs << "\n";
    std::cout.flush();

    if (!ok)
        return run_report(error);
    if (summary.interrupted)
        return inject_report_interrupted("run", summary);
    if (!clean)
        return run_report(HostError{1, "left behind at unload: " + leftover});
    if (!summary.damage.empty())
        return run_report(HostError{2, summary.damage});
    return 0;
}
