// run.cpp: boot, load, start, replay, stop, list, report.
#include "host/run.h"

#include "host/ctl.h"
#include "host/inject.h"
#include "host/machine.h"

#include <pcap/pcap.h>

#include <algorithm>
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

// Day files and their sizes, to tell afterwards which ones this run wrote.
std::map<std::string, uintmax_t> run_log_files(const std::string& directory)
{
    std::map<std::string, uintmax_t> files;
    std::error_code ignored;
    for (fs::directory_iterator it(directory, ignored), end; it != end; it.increment(ignored)) {
        std::string name = it->path().filename().string();
        if (name.rfind("korvel", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0)
            files[it->path().string()] = it->file_size(ignored);
    }
    return files;
}

size_t run_count_lines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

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
        InjectOptions replay;
        replay.capture = options.capture;
        replay.progress = ::isatty(STDERR_FILENO) != 0;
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
    std::map<std::string, uintmax_t> before = run_log_files(logs);

    InjectSummary summary;
    std::vector<QueueFigures> figures;
    std::vector<RuleRecord> listing;
    bool ok = run_job(machine, options, rules, &summary, &figures, &listing, &error);
    std::string leftover;
    bool clean = machine_shutdown(machine, &leftover);

    std::cout << "rules from " << options.rules << ", with their counters:\n";
    for (const RuleRecord& record : listing)
        std::cout << "  " << rule_text_listing(record) << "\n";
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
    for (const auto& [path, size] : run_log_files(logs)) {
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
    if (!clean)
        return run_report(HostError{1, "left behind at unload: " + leftover});
    if (!summary.damage.empty())
        return run_report(HostError{2, summary.damage});
    return 0;
}
