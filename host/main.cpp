// main.cpp: the korvel program and its subcommands.
//
// Exit status 0 on success, 2 for bad usage or bad input, 1 for a failure
// at run time; every error is one line on stderr.
#include "host/clock.h"
#include "host/ctl.h"
#include "host/explain.h"
#include "host/inject.h"
#include "host/machine.h"
#include "host/manual.h"
#include "host/queue.h"
#include "host/rule_syntax.h"
#include "host/run.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every command's machine directory: --root, else $KORVEL_ROOT, else this.
const char* const main_default_root = "./korvel-root";
const char* const main_root_help =
    "The machine's directory (default: $KORVEL_ROOT, else ./korvel-root)";

// An empty value counts as not given, both for the option and for the variable, so --root "" falls
// through to KORVEL_ROOT and an empty KORVEL_ROOT to the default. The path is only chosen here;
// nothing checks or creates the directory.
std::string main_root(const std::string& given)
{
    if (!given.empty())
        return given;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    const char* from_environment = std::getenv("KORVEL_ROOT");
    if (from_environment != nullptr && *from_environment != '\0')
        return from_environment;
    return main_default_root;
}

// BYTES, or a number of KiB, MiB or GiB with K, M or G; at least 1.
bool main_parse_size(const std::string& option, const std::string& text, uint64_t* bytes,
                     HostError* error)
{
    // Counts leading decimal digits only, so empty text, a sign or a leading space gives 0 digits
    // and is refused below.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    unsigned shift = 0;
    // Nineteen digits at most, because 9999999999999999999 still fits in 64 bits and std::stoull
    // then cannot throw for range. At most one character may follow the digits, so "8MB" is
    // refused.
    bool ok = digits != 0 && digits <= 19 && text.size() <= digits + 1;
    if (ok && text.size() == digits + 1) {
        // Clearing bit 0x20 turns a lower-case letter into its upper-case one, so k and K both
        // match. The position in "KMG" gives the shift: "8M" finds 1, shifts by 20 and yields
        // 8388608.
        size_t unit = std::string("KMG").find(static_cast<char>(text[digits] & ~0x20));
        ok = unit != std::string::npos;
        // When the letter is not found, npos + 1 wraps to 0 and the shift is 0. That does no harm,
        // since ok is already false and the value becomes 0.
        shift = 10 * static_cast<unsigned>(unit + 1);
    }
    uint64_t value = ok ? std::stoull(text.substr(0, digits)) : 0;
    // Zero stands both for text that did not parse and for a typed 0, and both are refused. The
    // bound is tested before the shift because the shift would drop high bits silently:
    // 17179869184G is exactly 2 to the 64th and would come out as 0.
    if (value == 0 || value > (UINT64_MAX >> shift)) {
        *error = HostError{2, option + " \"" + text +
                                  "\": expected a size in bytes, at least 1, or with K, M or G "
                                  "for KiB, MiB or GiB"};
        return false;
    }
    *bytes = value << shift;
    return true;
}

// What the command line gave to serve, before main_serve interprets it. The sizes stay text
// because they may carry a unit letter. Their defaults are written as plain byte counts, so a
// default and a typed value pass through the same main_parse_size call.
struct ServeArguments {
    std::string root;
    bool detach = false;
    unsigned cpus = 0;
    std::string clock_start;
    std::string request_memory = std::to_string(machine_default_request_memory);
    std::string queue;  // N or N-M: judge live traffic from these queues
    bool fail_closed = false;
    std::string queue_rcvbuf = std::to_string(queue_default_rcvbuf);
};

// Parses --queue and what goes with it; true with no queue when none is
// asked for.
bool main_parse_queue(const std::string& queue, bool fail_closed, const std::string& rcvbuf,
                      QueueOptions* options, bool* wanted, HostError* error)
{
    *wanted = !queue.empty();
    // Without a queue the other two arguments are not looked at and options keeps its defaults.
    // The option tables refuse --fail-closed and --queue-rcvbuf without --queue before this point.
    if (!*wanted)
        return true;
    std::string why;
    if (!queue_parse_range(queue, &options->range, &why)) {
        *error = HostError{2, "--queue " + why};
        return false;
    }
    uint64_t bytes = 0;
    if (!main_parse_size("--queue-rcvbuf", rcvbuf, &bytes, error))
        return false;
    // The limit of 1 GiB comes before the cast below, so the value surely fits in the 32 bits of
    // rcvbuf.
    if (bytes > (uint64_t{1} << 30)) {
        *error = HostError{2, "--queue-rcvbuf \"" + rcvbuf + "\": at most 1G"};
        return false;
    }
    options->rcvbuf = static_cast<uint32_t>(bytes);
    options->fail_closed = fail_closed;
    return true;
}

// Each queue's thread takes an emulated processor of its own.
unsigned main_cpus_for_queues(unsigned cpus, const QueueRange& range)
{
    // A count of 0 means the host's own, and hardware_concurrency may itself answer 0 when it does
    // not know, hence the floor of 1. With four queues, cpus 2 becomes 4 and cpus 8 stays 8, while
    // cpus 0 on an eight-processor host stays 0. A smaller --cpus is thus raised rather than
    // refused, up to 64, the most that option accepts.
    unsigned have = cpus != 0 ? cpus : std::max(1u, std::thread::hardware_concurrency());
    unsigned want = static_cast<unsigned>(range.count());
    return have >= want ? cpus : std::min(want, 64u);
}

// Called by the serving loop on SIGUSR1, while the queues are still bound. It writes to stderr
// because stdout is pointed at /dev/null in a detached host.
void main_print_queue_figures(const QueueSet* queues)
{
    for (const QueueFigures& figures : queue_figures(queues))
        // NOLINTNEXTLINE(cert-err33-c): stderr is the serving host's only report
        std::fprintf(stderr, "korvel serve: %s\n", queue_figures_line(figures).c_str());
}

// The queues' figures in the status, a section "queue N" each. The source
// outlives the queues (a status connection may still be answered while
// serve shuts down), so it reads them through a holder that is emptied
// before the queues are released.
struct QueueStatusHolder {
    // Held for the whole reading of the figures, not just for the pointer, so whoever empties the
    // holder waits for a status reply that is using the queues.
    std::mutex lock;
    // Null once the queues are about to be released. The status then has no queue sections, which
    // is not an error.
    const QueueSet* queues = nullptr;
};

// The source keeps its own shared_ptr to the holder. It needs one, because the holder made in
// main_serve_machine goes out of scope before machine_shutdown runs, while the machine may still
// call the source.
void main_add_queue_status(Machine* machine, const std::shared_ptr<QueueStatusHolder>& holder)
{
    machine_add_status_source(machine, [holder](std::vector<WireStatusSection>* sections) {
        std::lock_guard<std::mutex> held(holder->lock);
        if (holder->queues == nullptr)
            return;
        for (const QueueFigures& f : queue_figures(holder->queues))
            sections->push_back({"queue " + std::to_string(f.queue),
                                 {{"judged", f.judged},
                                  {"forwarded", f.forwarded},
                                  {"dropped", f.dropped},
                                  {"malformed", f.malformed},
                                  {"overruns", f.overruns},
                                  {"kernel lost", f.kernel_lost}}});
    });
}

// Serves until a signal; with queues, binds them first (null queues: none
// asked for) and unbinds them before the machine shuts down. Returns serve's
// exit status.
int main_serve_machine(Machine* machine, const QueueOptions* queue_options, int ready_fd,
                       const std::string& ready_line)
{
    QueueSet* queues = nullptr;
    HostError error;
    if (queue_options != nullptr) {
        // Binding comes after the boot, so the driver is already loaded when the first packet can
        // arrive. Either step may fail, and both failures leave queues null with error filled in,
        // so one path below handles them.
        queues = queue_bind(*queue_options, &error);
        // A set that was bound but did not start still has to be released. Setting the pointer to
        // null afterwards sends this case into the failure path and keeps it from being used
        // again.
        if (queues != nullptr && !queue_start(queues, &error)) {
            queue_release(queues);
            queues = nullptr;
        }
        if (queues == nullptr) {
            // Anything left behind by this shutdown is not reported, since the queue's error is
            // what the user needs to see. No ready byte has been written, so a parent waiting
            // under --detach sees the pipe close when this process ends and takes over its exit
            // status.
            std::string unused;
            machine_shutdown(machine, &unused);
            return host_report("serve", error);
        }
    }
    // Reached only with the machine booted and any queues started, so ready means that everything
    // asked for works. A descriptor of 0 or more marks the detached child, which signals through
    // the pipe and prints no ready line; its parent prints the process id instead.
    if (ready_fd >= 0) {
        // Whoever waits for the parent's output must not wait for ours;
        // stderr stays, for what goes wrong later.
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // If /dev/null cannot be opened the standard streams stay as they were and serving goes
        // on.
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
        // The value of the byte carries no meaning; the parent checks only that one byte came.
        char byte = 1;
        // NOLINTNEXTLINE(cert-err33-c): a parent gone away leaves nobody to tell
        (void)::write(ready_fd, &byte, 1);
        ::close(ready_fd);
    } else if (std::fputs(ready_line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        // Nobody may be reading stdout any more; serving goes on regardless.
        // NOLINTNEXTLINE(cert-err33-c): a warning on stderr, the last place to report to
        std::fprintf(stderr, "korvel serve: warning: cannot write the ready line: %s\n",
                     host_errno_text(errno).c_str());
    }
    // The order in this branch matters: publish the figures, serve, take the last figures, empty
    // the holder, then release the queues. The last figures are copied first because the set
    // cannot be asked once it is released.
    if (queues != nullptr) {
        auto holder = std::make_shared<QueueStatusHolder>();
        holder->queues = queues;
        main_add_queue_status(machine, holder);
        // The callback may hold the bare pointer, because this call returns before the queues are
        // released below.
        machine_serve_until_signal(machine, [queues] { main_print_queue_figures(queues); });
        // The kernel stops waiting for us before the driver goes.
        std::vector<QueueFigures> last = queue_figures(queues);
        {
            // Taking the lock waits for a status reply that is reading the queues at this moment,
            // and later replies find null. Without it the release below could free the set under a
            // reader.
            std::lock_guard<std::mutex> held(holder->lock);
            holder->queues = nullptr;
        }
        queue_release(queues);
        for (const QueueFigures& figures : last)
            // NOLINTNEXTLINE(cert-err33-c): stderr is the serving host's only report
            std::fprintf(stderr, "korvel serve: %s\n", queue_figures_line(figures).c_str());
    } else {
        machine_serve_until_signal(machine);
    }
    std::string leftover;
    // A clean stop by signal ends with status 0. A driver that left something behind turns the
    // same stop into status 1, with the leftover named on stderr.
    if (!machine_shutdown(machine, &leftover))
        return host_report("serve", HostError{1, "left behind at unload: " + leftover});
    return 0;
}

// The parent's side of --detach: the child writes one byte once both
// sockets accept, or ends having said why it could not. Returns the exit
// status of serve.
int main_serve_await_child(pid_t child, int ready_fd)
{
    char byte = 0;
    ssize_t n;
    // A signal can interrupt the read before the child has answered, so EINTR tries again. With no
    // byte the read returns 0 only when every write end is closed, which is why the parent closes
    // its own copy before calling this.
    do
        n = ::read(ready_fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready_fd);
    // One byte means ready: the child goes on serving and this process ends without waiting for
    // it. Zero bytes or a read error fall through to collecting the child's status.
    if (n == 1) {
        std::cout << child << std::endl;
        return 0;
    }
    // Starts at 0 so that a waitpid that fails for a reason other than EINTR reads as an exit with
    // 0, which the next step turns into 1.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child's own status passes through, and its message has already gone to the stderr it
    // inherited. An exit with 0 before the ready byte still means that nothing is serving, so it
    // becomes 1.
    if (WIFEXITED(status))
        return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
    return host_report("serve", HostError{1, "the serving process ended at start, by signal " +
                                                 std::to_string(WTERMSIG(status))});
}

// All the text is parsed before the fork, so bad input is reported by the process the user
// started, without a child. Then come the fork if asked for, the signal mask, the boot and the
// serving, and each of these relies on the one before.
int main_serve(const ServeArguments& arguments)
{
    MachineOptions options;
    options.root = main_root(arguments.root);
    options.cpus = arguments.cpus;
    HostError error;
    if (!main_parse_size("--request-memory", arguments.request_memory, &options.request_memory,
                         &error))
        return host_report("serve", error);
    QueueOptions queue_options;
    bool queued = false;
    if (!main_parse_queue(arguments.queue, arguments.fail_closed, arguments.queue_rcvbuf,
                          &queue_options, &queued, &error))
        return host_report("serve", error);
    // The count must be settled before the boot, since the machine takes its processors from these
    // options.
    if (queued)
        options.cpus = main_cpus_for_queues(options.cpus, queue_options.range);
    // The flag is set only after the time has parsed; while it is false the machine follows the
    // host's clock and the ticks do not count.
    if (!arguments.clock_start.empty()) {
        std::string why;
        if (!clock_parse_local_time(arguments.clock_start, &options.clock_start_ticks, &why))
            return host_report("serve", HostError{2, "--clock-start " + why});
        options.clock_start = true;
    }
    // The fork comes before any thread exists: the child is the whole host,
    // and holds the root's lock itself.
    int ready_fd = -1;
    if (arguments.detach) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return host_report("serve",
                               HostError{1, "cannot make a pipe: " + host_errno_text(errno)});
        // Text still in the buffer at the fork would exist in both processes and could be printed
        // twice.
        std::cout.flush();
        pid_t child = ::fork();
        if (child < 0)
            return host_report("serve", HostError{1, "cannot fork: " + host_errno_text(errno)});
        // The parent gives up the write end first. If it kept it, the read in
        // main_serve_await_child would never see the end of the pipe when the child dies early.
        if (child > 0) {
            ::close(ends[1]);
            return main_serve_await_child(child, ends[0]);
        }
        ::close(ends[0]);
        // The child holds the write end until it is ready or ends; both wake the parent. The new
        // session below takes it off the terminal, so a Ctrl-C typed there does not reach it.
        ready_fd = ends[1];
        ::setsid();  // NOLINT(cert-err33-c): a fresh child is never a group leader
    }
    // Before any thread exists, so that every thread inherits the mask and
    // only the serving loop hears the signals.
    machine_block_signals();
    Machine* machine = machine_boot(options, &error);
    if (machine == nullptr)
        return host_report("serve", error);
    std::string ready = "korvel serve: ready on " + client_ipstack_path(options.root) + " and " +
                        client_device_path(options.root, CTL_DOS_DEVICE);
    // For one queue the line ends in "; judging queue 2", for a range in "; judging queues 2-5".
    if (queued)
        ready += "; judging queue" + (queue_options.range.count() == 1
                                          ? " " + std::to_string(queue_options.range.first)
                                          : "s " + std::to_string(queue_options.range.first) + "-" +
                                                std::to_string(queue_options.range.last));
    return main_serve_machine(machine, queued ? &queue_options : nullptr, ready_fd, ready + "\n");
}

// The replay's options that inject and run share, as typed.
struct ReplayArguments {
    // Empty when the option is not given, and then main_replay_options leaves the local net in its
    // options alone.
    std::string local;
    std::string recv_if = "1";
    std::string send_if = "1";
};

// Reads them into options; false with error when one is bad.
bool main_replay_options(const ReplayArguments& arguments, InjectOptions* options, HostError* error)
{
    // Stops at the first bad option, by which time options may already hold the earlier ones. It
    // is therefore fit for use only when this returns true.
    std::string why;
    if (!arguments.local.empty() && !inject_parse_local(arguments.local, options, &why)) {
        *error = HostError{2, "--local " + why};
        return false;
    }
    if (!rule_text_parse_u32(arguments.recv_if, &options->recv_if)) {
        *error = HostError{2, "--recv-if \"" + arguments.recv_if +
                                  "\": expected an interface index 0-4294967295"};
        return false;
    }
    if (!rule_text_parse_u32(arguments.send_if, &options->send_if)) {
        *error = HostError{2, "--send-if \"" + arguments.send_if +
                                  "\": expected an interface index 0-4294967295"};
        return false;
    }
    return true;
}

// The two file names go straight into options, while the net and the interface indexes go to
// arguments as text and need main_replay_options afterwards. CLI11 keeps references to the
// variables given here, so both structures must outlive the parse.
void main_add_replay_options(CLI::App* command, ReplayArguments* arguments, InjectOptions* options)
{
    command
        ->add_option("--verdicts", options->verdicts,
                     "Write \"INDEX forward|drop|malformed|skipped RULE\" per packet to FILE, "
                     "RULE the deciding rule's number or - for none")
        ->type_name("FILE");
    command
        ->add_option("--out", options->out,
                     "Write the forwarded packets to FILE, with the capture's link type")
        ->type_name("FILE");
    command
        ->add_option("--local", arguments->local,
                     "Packets from this net are outgoing (captures without a direction)")
        ->type_name("NET/BITS");
    command
        ->add_option("--recv-if", arguments->recv_if,
                     "Interface index of incoming packets (default 1)")
        ->type_name("N");
    command
        ->add_option("--send-if", arguments->send_if,
                     "Interface index of outgoing packets (default 1)")
        ->type_name("N");
}

struct InjectArguments {
    std::string root;
    ReplayArguments replay;
    double wait = 0;
    InjectOptions options;
};

int main_inject(InjectArguments& arguments)
{
    InjectOptions& options = arguments.options;
    HostError bad;
    if (!main_replay_options(arguments.replay, &options, &bad))
        return host_report("inject", bad);
    // Progress is shown only when stderr is a terminal, so output sent to a file or a pipe stays
    // free of it.
    options.progress = ::isatty(STDERR_FILENO) != 0;
    std::string root = main_root(arguments.root);
    std::string path = client_ipstack_path(root);
    double wait = arguments.wait;
    // SIGINT or SIGTERM while the host is awaited ends the wait too.
    InjectConnector connect = [&path, wait](HostError* error) {
        std::string reason;
        int fd = client_connect_waiting(path, wait, &reason,
                                        [] { return inject_caught_signal() != 0; });
        if (fd < 0)
            *error = HostError{1, reason};
        return fd;
    };
    InjectSummary summary;
    HostError error;
    std::string logs = machine_log_directory(root);
    // The log files are recorded before the first packet so that the lines lost during this replay
    // can be worked out by comparing with the same listing afterwards.
    std::map<std::string, uintmax_t> log_before = inject_log_files(logs);
    inject_catch_signals();
    bool replayed = inject_replay(options, connect, &summary, &error);
    // Saved before the handlers are taken down, so the tests below do not depend on what that call
    // leaves behind.
    int caught = inject_caught_signal();
    inject_catch_signals_end();
    // A replay that failed after a signal with no packet sent was still waiting for the host. The
    // status follows the shell's convention of 128 plus the signal number: 130 for SIGINT, 143 for
    // SIGTERM. A failure after some packets went out is reported as an ordinary error instead.
    if (!replayed && caught != 0 && summary.packets == 0) {
        std::cerr << "korvel inject: interrupted by " << (caught == SIGINT ? "SIGINT" : "SIGTERM")
                  << " while waiting for the host; nothing was sent\n";
        return 128 + caught;
    }
    if (!replayed)
        return host_report("inject", error);
    summary.log_lost = inject_log_lost(log_before, inject_log_files(logs));
    std::cout << inject_summary_line(summary) << std::endl;
    // An interrupted replay still gets its summary line above, since the packets already sent have
    // been judged.
    if (summary.interrupted)
        return inject_report_interrupted("inject", summary);
    if (summary.untimed != 0)
        std::cerr << "korvel inject: " << summary.untimed
                  << " packet(s) had a capture time the clock cannot take and were sent "
                     "without one\n";
    // Damage in the capture does not stop the summary: what was replayed is reported first, and
    // then the status is 2, because the input was bad.
    if (!summary.damage.empty())
        return host_report("inject", HostError{2, summary.damage});
    return 0;
}

// The callbacks only record which command was named; the work happens later in ctl_main. All the
// subcommands share one CtlCommand, so a field can serve several: file for load and check, number
// for delete and zero, json for list and status.
void main_add_ctl(CLI::App* ctl, CtlCommand* command)
{
    // The callback copies the pointer and the name because it runs during the parse, after this
    // function has returned. Capturing them by reference would leave it reading variables that no
    // longer exist.
    auto simple = [&](const char* name, const char* help) {
        ctl->add_subcommand(name, help)->callback([command, name] { command->name = name; });
    };
    simple("start", "Start filtering: install the driver's filter hook");
    simple("stop", "Stop filtering: stop the driver's log and remove its hook");
    CLI::App* add = ctl->add_subcommand("add", "Add one rule, written as words; prints its number");
    add->add_option("WORD", command->words, "The rule's words, e.g. action=deny proto=tcp")
        ->type_name("")
        ->required();
    add->callback([command] { command->name = "add"; });
    CLI::App* load = ctl->add_subcommand(
        "load", "Add the rules of a file, one per line; nothing is sent if any line is bad");
    load->add_option("FILE", command->file, "The rule file")->type_name("")->required();
    load->add_flag("--replace", command->replace,
                   "Check the whole file, then flush the list and load the file, over one "
                   "connection; says how long the list stood empty");
    load->callback([command] { command->name = "load"; });
    CLI::App* check = ctl->add_subcommand(
        "check", "Parse a rule file and report its bad lines, without the device");
    check->add_option("FILE", command->file, "The rule file")->type_name("")->required();
    check->callback([command] { command->name = "check"; });
    CLI::App* remove =
        ctl->add_subcommand("delete", "Delete every rule of a number (opens with write access)");
    remove->add_option("N", command->number, "The rule number")->type_name("")->required();
    remove->callback([command] { command->name = "delete"; });
    simple("flush", "Delete every rule");
    simple("count", "Print the number of rules");
    CLI::App* list = ctl->add_subcommand("list",
                                         "Print the rules with their counters, one per line");
    CLI::Option* json = list->add_flag("--json", command->json, "Print one JSON document instead");
    list->add_flag("--table", command->table,
                   "Print a table for people instead: one rule a row, counters in short units, "
                   "the byte limit and how much of it is used")
        ->excludes(json);
    list->callback([command] { command->name = "list"; });
    CLI::App* zero = ctl->add_subcommand("zero",
                                         "Clear the counters of the rules of a number, or of all");
    zero->add_option("N", command->number, "The rule number; every rule when left out")
        ->type_name("");
    zero->callback([command] { command->name = "zero"; });
    CLI::App* status = ctl->add_subcommand(
        "status", "Print the host's status: the hook, the log, the packets judged, the rules");
    status->add_flag("--json", command->json, "Print one JSON document instead");
    status->callback([command] { command->name = "status"; });
}

// Shared by serve and run. The 256M is written out by hand, so it has to change together with
// machine_default_request_memory.
const char* const main_request_memory_help =
    "The most that device requests in progress may hold at once, in bytes or with K, M "
    "or G (default 256M); a request beyond it fails with STATUS_INSUFFICIENT_RESOURCES";

// Only declares the options and where their values go. The ones kept as text are checked later by
// main_serve, which also words their errors.
CLI::App* main_add_serve(CLI::App* app, ServeArguments* arguments)
{
    CLI::App* serve = app->add_subcommand(
        "serve", "Run the emulated machine with the driver loaded, until SIGINT or SIGTERM");
    serve
        ->add_option("--root", arguments->root,
                     "The machine's directory (mode 0700; created when missing; default: "
                     "$KORVEL_ROOT, else ./korvel-root)")
        ->type_name("DIR");
    serve->add_flag("--detach", arguments->detach,
                    "Serve in the background: print the serving process's id once both sockets "
                    "accept, and exit 0; or exit with its error");
    // The range refuses a typed 0, so 0 in the field means that the option was not given.
    serve->add_option("--cpus", arguments->cpus, "Emulated processors, 1-64 (default: the host's)")
        ->type_name("N")
        ->check(CLI::Range(1u, 64u));
    serve
        ->add_option("--clock-start", arguments->clock_start,
                     "Start the system clock at this local time, YYYY-MM-DDTHH:MM:SS[.mmm]")
        ->type_name("LOCALTIME");
    serve->add_option("--request-memory", arguments->request_memory, main_request_memory_help)
        ->type_name("BYTES");
    // Kept so that the two options below can name it: either of them without --queue is a usage
    // error.
    CLI::Option* queue =
        serve
            ->add_option("--queue", arguments->queue,
                         "Also judge live traffic: bind netfilter queue N, or queues N to M, "
                         "one thread and emulated processor each (needs CAP_NET_ADMIN)")
            ->type_name("N[-M]");
    serve
        ->add_flag("--fail-closed", arguments->fail_closed,
                   "When a queue is full the kernel drops what it cannot queue (default: it "
                   "accepts it)")
        ->needs(queue);
    serve
        ->add_option("--queue-rcvbuf", arguments->queue_rcvbuf,
                     "Each queue's socket buffer, in bytes or with K, M or G (default 8M)")
        ->type_name("BYTES")
        ->needs(queue);
    return serve;
}

CLI::App* main_add_inject(CLI::App* app, InjectArguments* arguments)
{
    CLI::App* inject = app->add_subcommand("inject",
                                           "Replay a capture through a running machine's IP stack");
    inject->add_option("--root", arguments->root, main_root_help)->type_name("DIR");
    inject
        ->add_option("--wait", arguments->wait,
                     "Wait up to SECONDS for the host's socket to appear (default 0)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0));
    inject->add_option("CAPTURE", arguments->options.capture, "A pcap or pcapng file")
        ->type_name("FILE")
        ->required();
    main_add_replay_options(inject, &arguments->replay, &arguments->options);
    inject->add_flag("--now", arguments->options.now,
                     "Leave the clock running instead of setting it to each capture time");
    inject
        ->add_option("--parallel", arguments->options.parallel,
                     "Spread the packets over N connections, 1-256 (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u));
    return inject;
}

struct RunArguments {
    RunOptions options;
    ReplayArguments replay;
    std::string request_memory = std::to_string(machine_default_request_memory);
    std::string queue;
    bool fail_closed = false;
    std::string queue_rcvbuf = std::to_string(queue_default_rcvbuf);
};

CLI::App* main_add_run(CLI::App* app, RunArguments* arguments)
{
    // The defaults are assigned before the options are added because capture_default_str takes the
    // variable's current value for the help text.
    RunOptions& options = arguments->options;
    options.rules = KORVEL_EXAMPLES_DIR "/rules.txt";
    options.capture = KORVEL_EXAMPLES_DIR "/sample.pcap";

    CLI::App* run = app->add_subcommand(
        "run", "Boot a machine, load rules, replay a capture and report, all in one");
    run->add_option("--rules", options.rules, "The rule file")
        ->type_name("FILE")
        ->capture_default_str();
    run->add_option("--capture", options.capture, "The capture")
        ->type_name("FILE")
        ->capture_default_str();
    run->add_option("--root", options.root, main_root_help)->type_name("DIR");
    run->add_option("--request-memory", arguments->request_memory, main_request_memory_help)
        ->type_name("BYTES");
    CLI::Option* queue =
        run->add_option("--queue", arguments->queue,
                        "Judge live traffic from netfilter queue N, or queues N to M, until "
                        "SIGINT or SIGTERM, instead of the capture (needs CAP_NET_ADMIN)")
            ->type_name("N[-M]");
    run->add_flag("--fail-closed", arguments->fail_closed,
                  "When a queue is full the kernel drops what it cannot queue (default: it "
                  "accepts it)")
        ->needs(queue);
    run->add_option("--queue-rcvbuf", arguments->queue_rcvbuf,
                    "Each queue's socket buffer, in bytes or with K, M or G (default 8M)")
        ->type_name("BYTES")
        ->needs(queue);
    main_add_replay_options(run, &arguments->replay, &options.replay);
    run->add_flag("--trace", options.trace,
                  "Print, before each packet is judged, the rules it reaches, what each "
                  "did with it and why; counters and flags stay as they are");
    // Packets are counted from 1 here, which leaves 0 in the field to mean that no single packet
    // was chosen; main_run relies on that.
    run->add_option("--trace-packet", options.trace_packet,
                    "Trace only the packet of this index in the capture (implies --trace)")
        ->type_name("N")
        ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
    return run;
}

int main_run(RunArguments& arguments)
{
    HostError error;
    // The checks stop at the first failure, so error holds that one and is not overwritten by a
    // later one.
    if (!main_parse_size("--request-memory", arguments.request_memory,
                         &arguments.options.request_memory, &error) ||
        !main_replay_options(arguments.replay, &arguments.options.replay, &error))
        return host_report("run", error);
    if (!main_parse_queue(arguments.queue, arguments.fail_closed, arguments.queue_rcvbuf,
                          &arguments.options.queue, &arguments.options.queued, &error))
        return host_report("run", error);
    // This command has no --cpus, so 0 is passed for the host's count. The result is 0 again when
    // the host has enough processors, or else the number of queues, up to 64.
    if (arguments.options.queued)
        arguments.options.cpus = main_cpus_for_queues(0, arguments.options.queue.range);
    if (arguments.options.trace_packet != 0)
        arguments.options.trace = true;
    arguments.options.root = main_root(arguments.options.root);
    return run_main(arguments.options);
}

// A rule file is traced in a private machine, so --rules cannot be combined with --root or --wait,
// which concern a running one. The exclusion covers typed options only: a KORVEL_ROOT in the
// environment does not clash with --rules.
CLI::App* main_add_explain(CLI::App* app, ExplainOptions* options)
{
    CLI::App* explain = app->add_subcommand(
        "explain", "Trace one packet, written as words, through a rule file or a running "
                   "machine's rules: the rules it reaches, what each does and why, the verdict");
    CLI::Option* rules = explain
                             ->add_option("--rules", options->rules,
                                          "Trace through this rule file, in a private machine")
                             ->type_name("FILE");
    explain
        ->add_option("--root", options->root,
                     "Trace through a copy of the running machine's rules, counters and flags "
                     "included, leaving that machine as it is (default: $KORVEL_ROOT, else "
                     "./korvel-root)")
        ->type_name("DIR")
        ->excludes(rules);
    explain
        ->add_option("--wait", options->wait,
                     "Wait up to SECONDS for the running machine's socket to appear (default 0)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0))
        ->excludes(rules);
    explain
        ->add_option("WORD", options->words,
                     "The packet: proto= src= dst=, sport= dport= for tcp and udp, and any of "
                     "dir= recv-if= send-if= tcpflags= tcpopts= ipopts= icmp-type= icmp-code= "
                     "len= cut=")
        ->type_name("");
    return explain;
}

// Where the words name commands: the deepest command named (for the
// prefix of a usage error), and the first word that should name a
// subcommand and names none, with the nearest name when one is close.
struct MainCommandWalk {
    std::string command;  // "ctl", or empty for korvel itself
    std::string unknown;  // the word that names no command
    std::string prefix;   // "korvel" or "korvel ctl", before the unknown word
    std::string nearest;  // empty when no name is close
};

// A separate pass over the words before CLI11 parses them; it changes nothing and its result is
// used only to word a usage error. For "korvel ctl lst" it gives the command "ctl", the prefix
// "korvel ctl", the unknown word "lst" and the nearest name "list".
MainCommandWalk main_walk_commands(CLI::App* app, int argc, char** argv)
{
    MainCommandWalk walk;
    walk.prefix = "korvel";
    CLI::App* current = app;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--")
            break;
        if (word.size() > 1 && word[0] == '-') {
            std::string name = word.substr(0, word.find('='));
            // An option that takes a value uses up the next word, which must be skipped: in "ctl
            // --root dir list", dir would otherwise pass for an unknown command. With --root=dir
            // the name is shorter than the word, so nothing more is skipped.
            const CLI::Option* option = current->get_option_no_throw(name);
            if (option != nullptr && option->get_expected_min() > 0 && name.size() == word.size())
                ++i;
            continue;
        }
        std::vector<CLI::App*> subcommands = current->get_subcommands({});
        // A command without subcommands takes the remaining words as its own arguments, so the
        // walk ends there.
        if (subcommands.empty())
            break;
        CLI::App* named = nullptr;
        for (CLI::App* sub : subcommands)
            if (sub->check_name(word))
                named = sub;
        if (named == nullptr) {
            walk.unknown = word;
            // The largest distance that still counts as close: one edit for words under four
            // letters, two for longer ones. It shrinks as better names turn up, so "stat" ends at
            // "start", one edit away, and not at "status", two away.
            size_t best = word.size() < 4 ? 1 : 2;
            for (const CLI::App* sub : subcommands) {
                size_t distance = rule_text_edit_distance(word, sub->get_name());
                if (distance <= best) {
                    best = distance;
                    walk.nearest = sub->get_name();
                }
            }
            break;
        }
        // Only the first level is recorded here, so an error in "korvel ctl delete" is headed
        // "korvel ctl", while prefix grows to the full path for the hint about --help.
        if (current == app)
            walk.command = named->get_name();
        walk.prefix += " " + named->get_name();
        current = named;
    }
    return walk;
}

// Builds the whole command tree, parses once and then runs the one command named. The argument
// structures are locals of this function because CLI11 writes into them during the parse and the
// commands read them after it.
int main_dispatch(int argc, char** argv)
{
    CLI::App app{"korvel: the korvel packet filter driver, run on Linux inside its kernel "
                 "stand-in, and its control tool"};
    app.name("korvel");
    app.require_subcommand(1);
    app.set_version_flag("--version", "korvel " KORVEL_VERSION, "Print the version and exit");

    ServeArguments serve_arguments;
    CLI::App* serve = main_add_serve(&app, &serve_arguments);

    std::string ctl_root;
    CtlCommand ctl_command;
    CLI::App* ctl = app.add_subcommand("ctl", "Drive the driver of a running machine");
    ctl->add_option("--root", ctl_root, main_root_help)->type_name("DIR");
    ctl->add_option("--wait", ctl_command.wait,
                    "Wait up to SECONDS for the host's socket to appear (default 0)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0));
    ctl->require_subcommand(1);
    // Lets --root and --wait stand after the subcommand too, as in "ctl list --root DIR". It must
    // precede main_add_ctl, since in CLI11 a subcommand copies this setting from its parent when
    // it is added.
    ctl->fallthrough();
    main_add_ctl(ctl, &ctl_command);

    InjectArguments inject_arguments;
    CLI::App* inject = main_add_inject(&app, &inject_arguments);

    RunArguments run_arguments;
    CLI::App* run = main_add_run(&app, &run_arguments);

    ExplainOptions explain_options;
    CLI::App* explain = main_add_explain(&app, &explain_options);

    // The build writes the manual page and the bash completion from this
    // tree (korvel --manual ...); it is no command of the user's.
    if (argc > 1 && std::string(argv[1]) == "--manual")
        return manual_main(app, KORVEL_VERSION, argc, argv);

    MainCommandWalk walk = main_walk_commands(&app, argc, argv);
    // The help and version requests are thrown as exceptions derived from ParseError, so their
    // handlers must come first; otherwise asking for help would end as a usage error with status
    // 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string who = walk.command.empty() ? "korvel" : "korvel " + walk.command;
        // A misspelt command takes precedence over CLI11's own message, which may describe only a
        // consequence of it. Both forms return 2, in place of CLI11's own error codes.
        if (!walk.unknown.empty()) {
            std::cerr << who << ": unknown command '" << walk.unknown << "'";
            if (!walk.nearest.empty())
                std::cerr << "; did you mean '" << walk.nearest << "'?";
            std::cerr << " (see " << walk.prefix << " --help)\n";
            return 2;
        }
        std::cerr << who << ": " << e.what() << " (see " << walk.prefix << " --help)\n";
        return 2;
    }

    // A host outlives a reader of its output that went away: a failed write
    // is an error to report, not a signal that ends the machine unclean.
    if (serve->parsed() || run->parsed())
        std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): fails only for a bad signal
    if (serve->parsed())
        return main_serve(serve_arguments);
    if (ctl->parsed())
        return ctl_main(main_root(ctl_root), ctl_command);
    if (inject->parsed())
        return main_inject(inject_arguments);
    if (explain->parsed()) {
        // With a rule file there is no running machine to find, so the root is left as it is.
        if (explain_options.rules.empty())
            explain_options.root = main_root(explain_options.root);
        return explain_main(explain_options);
    }
    // Exactly one subcommand is required by the parse, so with the other four ruled out this one
    // is run.
    return main_run(run_arguments);
}

}  // namespace

// What the commands do not catch (out of memory, a thread that cannot
// start) is a failure at run time like any other: one line and status 1,
// not an abort.
int main(int argc, char** argv)
{
    // Only exceptions on the main thread arrive here; one that escapes another thread's function
    // ends the process through std::terminate.
    try {
        return main_dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvel: " << e.what() << "\n";
        return 1;
    }
}
