// shape_bench: the verdict on rule tables of real shapes and sizes.
//
// For each shape (bench/shapes.h) at 10 to 10,000 rules, one run measures
// the indexed verdict, the linear walk and, where pcap_compile can say the
// table and compiles it within the time box, libpcap's optimised program,
// after checking that all of them drop the same packets and that the two
// verdicts leave the same counters. The indexed side also reports the
// pool bytes the index holds per rule and the time the rules took to add.
// The thread runs put 1 to 14 pinned walkers on a table while a writer
// adds, deletes and zeroes at a paced rate, or flat out.
//
//   shape_bench [--pcap-timeout=S] [--sizes=10,100,...] [--shapes=a,b]
//               [benchmark flags]
//   shape_bench --write-rules=SHAPE:COUNT:FILE   (the table as rule text)
//   shape_bench --pairs[=SECONDS]   (each two processors' speed together)
#include "bench/bench_driver.h"
#include "bench/shapes.h"
#include "filter/filter.h"
#include "host/rule_syntax.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using shapes::Packet;
using shapes::Table;

// The reference path: the rule-by-rule walk.
inline PF_FORWARD_ACTION linear_verdict(unsigned char* header, unsigned char* packet,
                                        unsigned length, unsigned recv_if, unsigned send_if)
{
    return filter_packet_linear(header, packet, length, recv_if, send_if, 0, 0);
}

inline PF_FORWARD_ACTION indexed_verdict(unsigned char* header, unsigned char* packet,
                                         unsigned length, unsigned recv_if, unsigned send_if)
{
    return filter_packet(header, packet, length, recv_if, send_if, 0, 0);
}

template <typename Verdict>
inline bool drops(const Packet& p, Verdict verdict)
{
    unsigned char* bytes = const_cast<unsigned char*>(p.bytes.data());
    return verdict(bytes, bytes + p.header_length, (unsigned)(p.bytes.size() - p.header_length),
                   p.recv_if, p.send_if) == PF_DROP;
}

struct Case {
    int shape;
    int count;
    Table table;
    // libpcap's program, when it compiled in time.
    std::vector<bpf_insn> program;
    std::string pcap_note;  // why there is none
    std::vector<pcap_pkthdr> headers;
    // Measured when the table is loaded.
    double load_seconds = 0;
    double index_bytes = 0;     // the pool beyond the rule nodes
    double index_reported = 0;  // what the rule module says its index holds
    bool checked = false;
};

std::vector<std::unique_ptr<Case>> cases;
Case* loaded = nullptr;

// --- libpcap, compiled in children with a time box ---------------------------

// Compiles every case's expression in a child process of its own, a few at
// once, and kills those that have not finished within the box: the
// optimiser's time grows much faster than the table.
void compile_all(int timeout_seconds, unsigned parallel)
{
    struct Child {
        Case* c;
        pid_t pid;
        int fd;
        std::string data;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Case*> waiting;
    for (auto& c : cases)
        if (!c->table.pcap.empty())
            waiting.push_back(c.get());
        else
            c->pcap_note = c->table.pcap_why_not;
    // The large ones first, so the box runs out for them side by side.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const Case* a, const Case* b) { return a->count > b->count; });
    std::vector<Child> running;
    while (!waiting.empty() || !running.empty()) {
        while (!waiting.empty() && running.size() < parallel) {
            Case* c = waiting.back();
            waiting.pop_back();
            int fds[2];
            if (pipe(fds) != 0) {
                std::perror("shape_bench: pipe");
                std::exit(1);
            }
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
                bpf_program program{};
                std::string out;
                if (pcap_compile(dead, &program, c->table.pcap.c_str(), 1, PCAP_NETMASK_UNKNOWN) !=
                    0) {
                    out = "E" + std::string(pcap_geterr(dead));
                } else {
                    out = "P";
                    out.append(reinterpret_cast<const char*>(program.bf_insns),
                               program.bf_len * sizeof(bpf_insn));
                }
                size_t done = 0;
                while (done < out.size()) {
                    ssize_t n = write(fds[1], out.data() + done, out.size() - done);
                    if (n <= 0)
                        _exit(1);
                    done += (size_t)n;
                }
                _exit(0);
            }
            close(fds[1]);
            running.push_back({c, pid, fds[0], {}, std::chrono::steady_clock::now()});
        }
        std::vector<pollfd> polls;
        for (Child& ch : running)
            polls.push_back({ch.fd, POLLIN, 0});
        poll(polls.data(), polls.size(), 200);
        auto now = std::chrono::steady_clock::now();
        for (size_t i = running.size(); i-- > 0;) {
            Child& ch = running[i];
            bool finished = false;
            if (polls[i].revents & (POLLIN | POLLHUP)) {
                char buffer[65536];
                ssize_t n = read(ch.fd, buffer, sizeof buffer);
                if (n > 0)
                    ch.data.append(buffer, (size_t)n);
                else
                    finished = true;
            }
            double elapsed = std::chrono::duration<double>(now - ch.started).count();
            if (!finished && elapsed > timeout_seconds) {
                kill(ch.pid, SIGKILL);
                ch.c->pcap_note = "pcap_compile did not finish within " +
                                  std::to_string(timeout_seconds) + " s";
                finished = true;
                ch.data.clear();
            }
            if (!finished)
                continue;
            waitpid(ch.pid, nullptr, 0);
            close(ch.fd);
            if (!ch.data.empty() && ch.data[0] == 'P') {
                size_t n = (ch.data.size() - 1) / sizeof(bpf_insn);
                ch.c->program.resize(n);
                std::memcpy(ch.c->program.data(), ch.data.data() + 1, n * sizeof(bpf_insn));
            } else if (!ch.data.empty()) {
                ch.c->pcap_note = "pcap_compile: " + ch.data.substr(1);
            }
            std::fprintf(stderr, "%-13s %5d rules: %s (%.1f s)\n", shapes::shape_name(ch.c->shape),
                         ch.c->count,
                         ch.c->program.empty()
                             ? ch.c->pcap_note.c_str()
                             : (std::to_string(ch.c->program.size()) + " instructions").c_str(),
                         elapsed);
            running.erase(running.begin() + (long)i);
        }
    }
    for (auto& c : cases)
        for (const Packet& p : c->table.traffic) {
            pcap_pkthdr h{};
            h.caplen = h.len = (bpf_u_int32)p.bytes.size();
            c->headers.push_back(h);
        }
}

bool pcap_drops(const Case& c, size_t i)
{
    bpf_program program{(u_int)c.program.size(), const_cast<bpf_insn*>(c.program.data())};
    return pcap_offline_filter(&program, &c.headers[i], c.table.traffic[i].bytes.data()) != 0;
}

// --- Loading, memory and agreement ------------------------------------------

size_t pool_bytes()
{
    size_t total = 0;
    for (const platform::PoolBlock& b : platform::pool_outstanding())
        total += b.size;
    return total;
}

void load(Case* c)
{
    if (loaded == c)
        return;
    rules_flush();
    size_t before = pool_bytes();
    auto start = std::chrono::steady_clock::now();
    for (const RuleRecord& r : c->table.rules) {
        RuleRecord copy = r;
        if (rule_add(&copy) != STATUS_SUCCESS) {
            std::fprintf(stderr, "shape_bench: rule_add failed\n");
            std::exit(1);
        }
    }
    c->load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Whatever the pool holds beyond the rule nodes themselves.
    c->index_bytes = (double)(pool_bytes() - before) -
                     (double)c->table.rules.size() * RULE_RECORD_SIZE;
    c->index_reported = (double)rules_index_bytes();
    loaded = c;
}

std::vector<RuleRecord> listing(size_t count)
{
    std::vector<RuleRecord> records(count + 1);
    rules_list(records.data(), (ULONG)(records.size() * sizeof(RuleRecord)));
    records.resize(count);
    return records;
}

template <typename Verdict>
std::vector<bool> judge_all(const Case& c, Verdict verdict)
{
    std::vector<bool> dropped;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    for (const Packet& p : c.table.traffic)
        dropped.push_back(drops(p, verdict));
    KfLowerIrql(old);
    return dropped;
}

// Every side must drop the same packets, and the two verdicts must leave
// the same counters, or the figures would not compare the same work.
void check(Case* c)
{
    if (c->checked)
        return;
    load(c);
    rules_zero(0);
    std::vector<bool> linear = judge_all(*c, linear_verdict);
    std::vector<RuleRecord> after_linear = listing(c->table.rules.size());
    rules_zero(0);
    std::vector<bool> indexed = judge_all(*c, indexed_verdict);
    std::vector<RuleRecord> after_indexed = listing(c->table.rules.size());
    rules_zero(0);
    int dropped = 0, disagree = 0;
    for (size_t i = 0; i < linear.size(); i++) {
        dropped += linear[i];
        bool pcap = c->program.empty() ? linear[i] : pcap_drops(*c, i);
        disagree += linear[i] != indexed[i] || linear[i] != pcap;
    }
    for (size_t i = 0; i < after_linear.size(); i++)
        if (after_linear[i].packet_count != after_indexed[i].packet_count ||
            after_linear[i].byte_count != after_indexed[i].byte_count ||
            after_linear[i].flags != after_indexed[i].flags)
            disagree++;
    std::fprintf(stderr, "%-13s %5d rules: %d of %zu packets dropped%s\n",
                 shapes::shape_name(c->shape), c->count, dropped, linear.size(),
                 c->program.empty() ? "" : " (libpcap agrees)");
    if (disagree) {
        std::fprintf(stderr, "shape_bench: the sides disagree on %d packets or rules\n", disagree);
        std::exit(1);
    }
    c->checked = true;
}

// --- Single walker -----------------------------------------------------------

void finish(benchmark::State& state, const Case& c, uint64_t dropped)
{
    const double packets = (double)state.iterations() * (double)c.table.traffic.size();
    state.SetItemsProcessed((int64_t)packets);
    // Each walker reports its own share; the thread runs average them.
    state.counters["dropped"] = benchmark::Counter((double)dropped / packets,
                                                   benchmark::Counter::kAvgThreads);
    state.counters["packets"] = benchmark::Counter((double)c.table.traffic.size(),
                                                   benchmark::Counter::kAvgThreads);
}

template <typename Verdict>
void run_verdict(benchmark::State& state, Case* c, Verdict verdict)
{
    check(c);
    load(c);
    uint64_t dropped = 0;
    for (auto _ : state) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        for (const Packet& p : c->table.traffic)
            dropped += drops(p, verdict);
        KfLowerIrql(old);
    }
    finish(state, *c, dropped);
}

void BM_indexed(benchmark::State& state, Case* c)
{
    run_verdict(state, c, indexed_verdict);
    state.counters["index_bytes_per_rule"] = c->index_bytes / (double)c->table.rules.size();
    state.counters["index_reported_per_rule"] = c->index_reported / (double)c->table.rules.size();
    state.counters["load_ms"] = c->load_seconds * 1e3;
}

void BM_linear(benchmark::State& state, Case* c)
{
    run_verdict(state, c, linear_verdict);
}

void BM_libpcap(benchmark::State& state, Case* c)
{
    check(c);
    bpf_program program{(u_int)c->program.size(), c->program.data()};
    uint64_t dropped = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < c->table.traffic.size(); i++)
            dropped += pcap_offline_filter(&program, &c->headers[i],
                                           c->table.traffic[i].bytes.data()) != 0;
    }
    finish(state, *c, dropped);
    state.counters["bpf_insns"] = (double)c->program.size();
}

// --- Walkers under churn -----------------------------------------------------

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    return cpus;
}

const std::vector<int>& cpus()
{
    static const std::vector<int> list = allowed_cpus();
    return list;
}

void pin(pthread_t thread, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

// The writer: an add between two table rules, its delete, then a zero of
// a table rule, at `rate` changes a second (below 0: flat out). Times each
// kind of change, which is where it waits for the walkers.
struct Writer {
    std::atomic<bool> stop{false};
    std::thread thread;
    uint64_t changes = 0;
    double seconds = 0;
    double spent[3] = {0, 0, 0};  // add, delete, zero
    double worst[3] = {0, 0, 0};
    uint64_t done[3] = {0, 0, 0};

    void start(const Case* c, double rate)
    {
        stop = false;
        changes = 0;
        for (int k = 0; k < 3; k++)
            spent[k] = worst[k] = 0, done[k] = 0;
        thread = std::thread([this, c, rate] {
            pin(pthread_self(), cpus().back());
            const std::vector<RuleRecord>& rules = c->table.rules;
            const auto begin = std::chrono::steady_clock::now();
            auto deadline = begin;
            const auto period = std::chrono::nanoseconds(rate > 0 ? (int64_t)(1e9 / rate) : 0);
            uint64_t n = 0;
            uint16_t added = 0;
            bool pending = false;
            while (!stop.load(std::memory_order_relaxed)) {
                if (rate > 0) {
                    deadline += period;
                    auto now = std::chrono::steady_clock::now();
                    if (deadline > now) {
                        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      deadline.time_since_epoch())
                                      .count();
                        timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
                        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                    } else if (now - deadline > std::chrono::milliseconds(10)) {
                        deadline = now;  // fell behind: no burst to catch up
                    }
                }
                int kind = (int)(n % 3);
                const RuleRecord& at = rules[(n / 3 * 7919) % rules.size()];
                auto t0 = std::chrono::steady_clock::now();
                if (kind == 0) {
                    // Behind a table rule, so the insertion walks the list;
                    // protocol 99, which no packet carries.
                    RuleRecord r;
                    std::memset(&r, 0, sizeof r);
                    r.number = (uint16_t)(at.number + 1);
                    r.flags = ACTION_COUNT;
                    r.protocol = 99;
                    rule_add(&r);
                    added = r.number;
                    pending = true;
                } else if (kind == 1) {
                    rule_delete(added);
                    pending = false;
                } else {
                    rules_zero(at.number);
                }
                double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                spent[kind] += took;
                worst[kind] = std::max(worst[kind], took);
                done[kind]++;
                n++;
            }
            changes = n;
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            // Stopped between an add and its delete: the table goes back
            // to what was loaded, so that the next run meets the same one.
            if (pending)
                rule_delete(added);
        });
    }

    void finish()
    {
        stop = true;
        thread.join();
    }
};

Writer writer;

// range: none; the case and the rate come bound. rate 0: no writer.
void BM_walkers(benchmark::State& state, Case* c, double rate)
{
    RuleWaitCounts waits_before{};
    if (state.thread_index() == 0) {
        check(c);
        load(c);
        rules_wait_counts(&waits_before);
        if (rate != 0)
            writer.start(c, rate);
    }
    pin(pthread_self(), cpus()[(size_t)state.thread_index() % cpus().size()]);
    uint64_t dropped = 0;
    for (auto _ : state) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        for (const Packet& p : c->table.traffic)
            dropped += drops(p, indexed_verdict);
        KfLowerIrql(old);
    }
    if (state.thread_index() == 0 && rate != 0) {
        writer.finish();
        // A change re-adds or deletes a rule, so the table is the same
        // afterwards; only a zeroed counter differs.
        state.counters["changes_per_s"] = (double)writer.changes / writer.seconds;
        const char* names[3] = {"add", "delete", "zero"};
        for (int k = 0; k < 3; k++) {
            if (!writer.done[k])
                continue;
            state.counters[std::string(names[k]) + "_us"] = writer.spent[k] /
                                                            (double)writer.done[k] * 1e6;
            state.counters[std::string(names[k]) + "_worst_us"] = writer.worst[k] * 1e6;
        }
        state.counters["writer_busy"] = (writer.spent[0] + writer.spent[1] + writer.spent[2]) /
                                        writer.seconds;
        // The guard's waits per change: how often a change found a walk
        // to wait for, and how long it spun or slept.
        RuleWaitCounts waits;
        rules_wait_counts(&waits);
        double per = writer.changes ? 1.0 / (double)writer.changes : 0;
        state.counters["busy_per_change"] = (double)(waits.busy - waits_before.busy) * per;
        state.counters["spins_per_change"] = (double)(waits.spins - waits_before.spins) * per;
        state.counters["sleeps_per_change"] = (double)(waits.sleeps - waits_before.sleeps) * per;
        state.counters["waits_per_change"] = (double)(waits.waits - waits_before.waits) * per;
    }
    finish(state, *c, dropped);
}

// Twelve independent chains of integer arithmetic, 1,024 steps: work that
// keeps a core's units busy as a walk of a small index does, and shares
// nothing.
inline void machine_steps(uint64_t (&a)[12])
{
    for (int step = 0; step < 1024; step++) {
        for (int i = 0; i < 12; i++) {
            a[i] += (a[i] >> 3) ^ (uint64_t)i;
            benchmark::DoNotOptimize(a[i]);
        }
    }
}

// The machine's own scaling, for reading the walkers' beside it: the same
// pinned threads, warm-up and timing, with none of the driver's code; an
// item is one machine_steps. Nothing is shared, so on a machine whose
// processors kept their speed this would scale as 1.00; a processor that
// the host shares with other work, or clocks lower, shows here as in a walk.
void BM_machine(benchmark::State& state)
{
    pin(pthread_self(), cpus()[(size_t)state.thread_index() % cpus().size()]);
    uint64_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto _ : state)
        machine_steps(a);
    state.SetItemsProcessed(state.iterations() * 1024);
    state.counters["packets"] = benchmark::Counter(1024, benchmark::Counter::kAvgThreads);
}

// machine_steps a second on `cpu` for `seconds`, from when *go is set.
double steps_per_second(int cpu, const std::atomic<bool>* go, double seconds)
{
    pin(pthread_self(), cpu);
    while (!go->load(std::memory_order_acquire))
        ;
    uint64_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint64_t n = 0;
    const auto begin = std::chrono::steady_clock::now();
    double spent = 0;
    while (spent < seconds) {
        machine_steps(a);
        n++;
        spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    return (double)n / spent;
}

// --pairs: whether two of this machine's processors keep their speed when
// both are busy. Each processor is timed alone, then every pair at once;
// a pair is listed when together they keep less than 0.85 of their speeds
// alone. On a machine of its own every pair keeps about 1.00. A pair far
// below shares a physical core, and no work on those two processors can
// scale past what they keep.
int probe_pairs(double seconds)
{
    const std::vector<int>& list = cpus();
    std::vector<double> alone(list.size());
    const std::atomic<bool> go{true};
    for (int round = 0; round < 2; round++)  // the first wakes the clocks
        for (size_t i = 0; i < list.size(); i++)
            alone[i] = steps_per_second(list[i], &go, seconds);
    size_t pairs = 0, shared = 0;
    double least = 1e9;
    for (size_t i = 0; i < list.size(); i++)
        for (size_t j = i + 1; j < list.size(); j++) {
            std::atomic<bool> start{false};
            double ri = 0, rj = 0;
            std::thread a([&] { ri = steps_per_second(list[i], &start, seconds); });
            std::thread b([&] { rj = steps_per_second(list[j], &start, seconds); });
            start.store(true, std::memory_order_release);
            a.join();
            b.join();
            double kept = (ri / alone[i] + rj / alone[j]) / 2;
            pairs++;
            least = std::min(least, kept);
            if (kept < 0.85) {
                shared++;
                std::printf("processors %2d and %2d together keep %.2f of their speed alone\n",
                            list[i], list[j], kept);
            }
        }
    auto [slow, fast] = std::minmax_element(alone.begin(), alone.end());
    std::printf("%zu of %zu pairs keep less than 0.85 (least %.2f); alone the processors run "
                "%.0f to %.0f M steps a second\n",
                shared, pairs, pairs ? least : 1.0, *slow * 1024 / 1e3 / 1e3,
                *fast * 1024 / 1e3 / 1e3);
    return 0;
}

// --- Rule text for the load benchmark ----------------------------------------

int write_rules(const std::string& spec)
{
    size_t a = spec.find(':'), b = spec.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
        std::fprintf(stderr, "shape_bench: --write-rules=SHAPE:COUNT:FILE\n");
        return 2;
    }
    int shape = shapes::shape_by_name(spec.substr(0, a));
    if (shape < 0) {
        std::fprintf(stderr, "shape_bench: no shape %s\n", spec.substr(0, a).c_str());
        return 2;
    }
    Table t = shapes::make_table(shape, std::atoi(spec.substr(a + 1, b - a - 1).c_str()));
    std::ofstream out(spec.substr(b + 1));
    for (const RuleRecord& r : t.rules)
        out << rule_text_format(r) << "\n";
    return out ? 0 : 1;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

unsigned walker_limit()
{
    return (unsigned)std::max<size_t>(1, cpus().size() - 1);
}

}  // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    int timeout = 60;
    std::vector<int> sizes = {10, 100, 1000, 10000};
    std::vector<int> shape_list;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("--write-rules=", 0) == 0)
            return write_rules(arg.substr(14));
        if (arg == "--pairs" || arg.rfind("--pairs=", 0) == 0)
            return probe_pairs(arg.size() > 8 ? std::atof(arg.c_str() + 8) : 0.25);
        if (arg.rfind("--pcap-timeout=", 0) == 0)
            timeout = std::atoi(arg.c_str() + 15);
        else if (arg.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            for (const std::string& s : split(arg.substr(8)))
                sizes.push_back(std::atoi(s.c_str()));
        } else if (arg.rfind("--shapes=", 0) == 0) {
            for (const std::string& s : split(arg.substr(9)))
                if (shapes::shape_by_name(s) >= 0)
                    shape_list.push_back(shapes::shape_by_name(s));
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (shape_list.empty())
        for (int s = 0; s < shapes::SHAPE_COUNT; s++)
            shape_list.push_back(s);
    for (int shape : shape_list)
        for (int count : sizes) {
            auto c = std::make_unique<Case>();
            c->shape = shape;
            c->count = count;
            c->table = shapes::make_table(shape, count);
            cases.push_back(std::move(c));
        }
    // Before any thread starts: the children are forked.
    compile_all(timeout, 6);

    BenchDriver driver("shape-bench", std::min(64u, std::max(2u, (unsigned)cpus().size())));
    if (!driver.started())
        return 1;

    for (auto& c : cases) {
        std::string name = std::string(shapes::shape_name(c->shape)) + "/" +
                           std::to_string(c->count);
        benchmark::RegisterBenchmark(("BM_indexed/" + name).c_str(), BM_indexed, c.get());
        benchmark::RegisterBenchmark(("BM_linear/" + name).c_str(), BM_linear, c.get());
        if (!c->program.empty())
            benchmark::RegisterBenchmark(("BM_libpcap/" + name).c_str(), BM_libpcap, c.get());
        else
            std::fprintf(stderr, "%-13s %5d rules: no libpcap figure: %s\n",
                         shapes::shape_name(c->shape), c->count, c->pcap_note.c_str());
    }
    // The paced churn: 100 rules at 10,000 changes a second and 10,000
    // rules at 100, then the flat-out writer and none at all (five_tuple
    // too, to tell its walk's own scaling from the writer's rebuilds).
    struct Churn {
        int shape, count;
        double rate;
    };
    const Churn churns[] = {{shapes::RANDOM_MISS, 100, 10000}, {shapes::RANDOM_MISS, 10000, 100},
                            {shapes::FIVE_TUPLE, 10000, 100},  {shapes::RANDOM_MISS, 100, -1},
                            {shapes::RANDOM_MISS, 100, 0},     {shapes::RANDOM_MISS, 10000, 0},
                            {shapes::FIVE_TUPLE, 10000, 0}};
    for (const Churn& ch : churns) {
        Case* c = nullptr;
        for (auto& k : cases)
            if (k->shape == ch.shape && k->count == ch.count)
                c = k.get();
        if (!c)
            continue;
        std::string rate = ch.rate < 0 ? "flat" : std::to_string((int)ch.rate);
        auto* b = benchmark::RegisterBenchmark(("BM_walkers/" +
                                                std::string(shapes::shape_name(c->shape)) + "/" +
                                                std::to_string(c->count) + "/" + rate)
                                                   .c_str(),
                                               BM_walkers, c, ch.rate);
        for (unsigned n : {1u, 2u, 4u, 8u, 14u})
            if (n <= walker_limit())
                b->Threads((int)n);
        // The host lowers the clock of processors left idle, as all but
        // one are while a table loads, and raising it again takes it up to
        // a second: each run first warms its processors up unmeasured.
        b->UseRealTime()->MinWarmUpTime(1.0);
    }

    auto* machine = benchmark::RegisterBenchmark("BM_machine", BM_machine);
    for (unsigned n : {1u, 2u, 4u, 8u, 14u})
        if (n <= walker_limit())
            machine->Threads((int)n);
    machine->UseRealTime()->MinWarmUpTime(1.0);

    int bench_argc = (int)rest.size();
    benchmark::Initialize(&bench_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
