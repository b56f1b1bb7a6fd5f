// filter_bench: the cost of the packet verdict.
//
// A fixed, seeded mix of packets meets rule tables of 1 to 1000 rules that
// it mostly misses, so that most walks run the whole table. The same tables
// run as libpcap programs (the `or` of the rules' expressions, on raw IP)
// and through a minimal loop that makes only the direction, protocol,
// address and port tests: the floor. A table whose first rule counts every
// packet puts one counter under every processor. The thread runs add 1 to
// N walkers, with and without a control thread that adds, deletes and
// zeroes rules all the while.
#include "bench/bench_driver.h"
#include "filter/filter.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rule_atomic.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "tests/support/packet_builder.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int MIX = 256;  // packets per benchmark iteration
constexpr uint16_t HOT_RULE = 5;
constexpr uint8_t CHURN_PROTOCOL = 99;  // no packet of the mix carries it

struct BenchPacket {
    std::vector<uint8_t> bytes;  // IP header, then the rest, as on the wire
    unsigned header_length;
    unsigned recv_if;
    unsigned send_if;
};

// What a rule of the miss tables demands, kept to build its libpcap form.
struct RuleShape {
    uint16_t number;
    uint8_t protocol;
    uint32_t src, src_mask, dst, dst_mask;  // network order words
    std::vector<uint16_t> dst_ports;
};

using packet_builder::address;

std::string dotted(uint32_t w)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&w);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

const uint16_t SERVICES[] = {22,  23,  25,  53,  80,   110,  123,  137, 143,
                             161, 443, 445, 993, 3306, 3389, 5060, 8080};
constexpr unsigned SERVICE_COUNT = sizeof(SERVICES) / sizeof(SERVICES[0]);

// --- The packet mix --------------------------------------------------------

std::vector<BenchPacket> make_mix()
{
    std::mt19937 rng(1);
    auto below = [&](unsigned n) { return (unsigned)(rng() % n); };
    std::vector<BenchPacket> mix;
    for (int i = 0; i < MIX; i++) {
        unsigned kind = below(100);
        uint8_t protocol = kind < 50 ? 6 : kind < 80 ? 17 : kind < 90 ? 1 : (below(2) ? 47 : 50);
        uint32_t src = below(10) < 7 ? address(10, 0, below(256), below(256))
                                     : address(172, 16, below(4), below(256));
        uint32_t dst = address(10, 1, below(4), below(256));
        std::vector<uint8_t> t;
        if (protocol == 6 || protocol == 17) {
            uint16_t sport = (uint16_t)(1024 + below(64512));
            uint16_t dport = below(10) < 8 ? SERVICES[below(SERVICE_COUNT)]
                                           : (uint16_t)(1024 + below(64512));
            if (below(2))
                std::swap(sport, dport);
            if (protocol == 6) {
                bool syn = kind < 20;  // the ones with options
                std::vector<uint8_t> options;
                if (syn)
                    options = {2, 4, 5, 180, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
                t = packet_builder::tcp_header({.sport = sport,
                                                .dport = dport,
                                                .flags = (uint8_t)(syn ? 0x02 : 0x18),
                                                .options = options});
            } else {
                t = packet_builder::udp_header(sport, dport);
            }
        } else if (protocol == 1) {
            t = packet_builder::icmp_header((uint8_t)(below(2) ? 8 : 0));
        } else {
            t.resize(8, 0x5A);
        }
        t.resize(t.size() + below(64), 0xA5);  // payload

        BenchPacket p;
        p.header_length = 20;
        p.bytes = packet_builder::join(
            packet_builder::ipv4_header({.protocol = protocol, .src = src, .dst = dst}, t.size()),
            t);
        bool incoming = below(2);
        p.recv_if = 1 + below(2);
        p.send_if = incoming ? INVALID_PF_IF_INDEX : 3;
        mix.push_back(std::move(p));
    }
    return mix;
}

const std::vector<BenchPacket>& mix()
{
    static const std::vector<BenchPacket> packets = make_mix();
    return packets;
}

// --- The rule tables -------------------------------------------------------

// Rules in the shape of a host firewall's: a protocol, often a source, a
// destination host or net, and one to three service ports. Each one misses
// nearly every packet, at the protocol, the source, the destination or the
// port; at 1000 rules a few percent of the mix meet a rule at all.
std::vector<RuleShape> make_shapes(int count, uint16_t first_number)
{
    std::mt19937 rng(2);
    auto below = [&](unsigned n) { return (unsigned)(rng() % n); };
    std::vector<RuleShape> shapes;
    for (int i = 0; i < count; i++) {
        RuleShape s{};
        s.number = (uint16_t)(first_number + 10 * i);
        s.protocol = below(100) < 55 ? 6 : 17;
        unsigned src_kind = below(10);
        if (src_kind < 3) {
            s.src = address(172, 16, below(256), 0);
            s.src_mask = address(255, 255, 255, 0);
        } else if (src_kind < 6) {
            s.src = address(10, 0, below(256), below(256));
            s.src_mask = address(255, 255, 255, 255);
        }
        if (below(2)) {
            s.dst = address(10, 1, below(256), below(256));
            s.dst_mask = address(255, 255, 255, 255);
        } else {
            s.dst = address(10, 1, below(128), 0);
            s.dst_mask = address(255, 255, 255, 0);
        }
        unsigned ports = 1 + below(3);
        for (unsigned k = 0; k < ports; k++)
            s.dst_ports.push_back(SERVICES[below(SERVICE_COUNT)]);
        shapes.push_back(s);
    }
    return shapes;
}

RuleRecord record_of(const RuleShape& s)
{
    RuleRecord r;
    std::memset(&r, 0, sizeof r);
    r.number = s.number;
    r.flags = ACTION_DENY;
    r.protocol = s.protocol;
    r.src_addr = s.src;
    r.src_mask = s.src_mask;
    r.dst_addr = s.dst;
    r.dst_mask = s.dst_mask;
    for (size_t k = 0; k < s.dst_ports.size(); k++)
        r.ports[k] = s.dst_ports[k];
    r.port_counts = (uint8_t)(s.dst_ports.size() << 4);
    return r;
}

std::string pcap_expression(const std::vector<RuleShape>& shapes)
{
    std::string all;
    for (const RuleShape& s : shapes) {
        std::string e = s.protocol == 6 ? "tcp" : "udp";
        if (s.src_mask == address(255, 255, 255, 255))
            e += " and src host " + dotted(s.src);
        else if (s.src_mask != 0)
            e += " and src net " + dotted(s.src) + "/24";
        if (s.dst_mask == address(255, 255, 255, 255))
            e += " and dst host " + dotted(s.dst);
        else
            e += " and dst net " + dotted(s.dst) + "/24";
        e += " and (";
        for (size_t k = 0; k < s.dst_ports.size(); k++)
            e += (k ? " or dst port " : "dst port ") + std::to_string(s.dst_ports[k]);
        e += ")";
        all += (all.empty() ? "(" : " or (") + e + ")";
    }
    return all;
}

enum TableKind { MISS = 0, HOT = 1 };

// The table now in the rule list; rebuilt only when a benchmark wants
// another one.
int current_kind = -1, current_count = -1;

void load_table(int kind, int count)
{
    if (kind == current_kind && count == current_count)
        return;
    rules_flush();
    if (kind == HOT) {
        RuleRecord hot;
        std::memset(&hot, 0, sizeof hot);
        hot.number = HOT_RULE;
        hot.flags = ACTION_COUNT;
        rule_add(&hot);
    }
    for (const RuleShape& s : make_shapes(count, 10)) {
        RuleRecord r = record_of(s);
        if (rule_add(&r) != STATUS_SUCCESS) {
            std::fprintf(stderr, "filter_bench: rule_add failed\n");
            std::exit(1);
        }
    }
    current_kind = kind;
    current_count = count;
}

// --- The three ways of judging the mix -------------------------------------

inline PF_FORWARD_ACTION judge(const BenchPacket& p)
{
    unsigned char* bytes = const_cast<unsigned char*>(p.bytes.data());
    return filter_packet(bytes, bytes + p.header_length,
                         (unsigned)(p.bytes.size() - p.header_length), p.recv_if, p.send_if, 0, 0);
}

// The rule-by-rule walk that the index replaces from 16 rules on.
inline PF_FORWARD_ACTION judge_linear(const BenchPacket& p)
{
    unsigned char* bytes = const_cast<unsigned char*>(p.bytes.data());
    return filter_packet_linear(bytes, bytes + p.header_length,
                                (unsigned)(p.bytes.size() - p.header_length), p.recv_if, p.send_if,
                                0, 0);
}

// The floor: direction, protocol, addresses and single ports, over the
// same stored records, with nothing else.
PF_FORWARD_ACTION floor_judge(const BenchPacket& p)
{
    const uint8_t* ip = p.bytes.data();
    const uint8_t* t = ip + p.header_length;
    const uint32_t wrong = p.send_if == INVALID_PF_IF_INDEX ? RF_OUT : RF_IN;
    const uint8_t protocol = ip[9];
    uint32_t src, dst;
    std::memcpy(&src, ip + 12, 4);
    std::memcpy(&dst, ip + 16, 4);
    const bool has_ports = (protocol == 6 || protocol == 17) &&
                           p.bytes.size() - p.header_length >= 4;
    const uint16_t sport = has_ports ? (uint16_t)(t[0] << 8 | t[1]) : 0;
    const uint16_t dport = has_ports ? (uint16_t)(t[2] << 8 | t[3]) : 0;

    for (const RuleRecord* r = rule_head; r != nullptr; r = rule_from_link(r->next)) {
        if ((r->flags & (RF_IN | RF_OUT)) == wrong)
            continue;
        if (r->protocol != 0 && r->protocol != protocol)
            continue;
        if (((src ^ r->src_addr) & r->src_mask) != 0 || ((dst ^ r->dst_addr) & r->dst_mask) != 0)
            continue;
        if (has_ports && r->port_counts != 0) {
            unsigned s = r->port_counts & 15, d = r->port_counts >> 4;
            bool ok = s == 0;
            for (unsigned i = 0; i < s && !ok; i++)
                ok = r->ports[i] == sport;
            if (!ok)
                continue;
            ok = d == 0;
            for (unsigned i = s; i < s + d && !ok; i++)
                ok = r->ports[i] == dport;
            if (!ok)
                continue;
        }
        return (r->flags & RF_ACTION_MASK) == ACTION_DENY ? PF_DROP : PF_FORWARD;
    }
    return PF_FORWARD;
}

struct PcapTable {
    bpf_program program{};
    std::vector<pcap_pkthdr> headers;
};

PcapTable* pcap_table(int count)
{
    static PcapTable tables[1001];
    static bool compiled[1001];
    if (compiled[count])
        return &tables[count];
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    std::string expression = pcap_expression(make_shapes(count, 10));
    if (pcap_compile(dead, &tables[count].program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) !=
        0) {
        std::fprintf(stderr, "filter_bench: pcap_compile: %s\n", pcap_geterr(dead));
        std::exit(1);
    }
    pcap_close(dead);
    for (const BenchPacket& p : mix()) {
        pcap_pkthdr h{};
        h.caplen = h.len = (bpf_u_int32)p.bytes.size();
        tables[count].headers.push_back(h);
    }
    compiled[count] = true;
    return &tables[count];
}

// --- The control thread that changes the list meanwhile ---------------------

struct Churn {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> operations{0};
    std::thread thread;

    void start(int count)
    {
        stop = false;
        operations = 0;
        thread = std::thread([this, count] {
            std::mt19937 rng(3);
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // Between two table rules, so the insertion walks the list.
                RuleRecord r;
                std::memset(&r, 0, sizeof r);
                r.number = (uint16_t)(10 + 10 * (rng() % (unsigned)(count + 1)) + 5);
                r.flags = ACTION_COUNT;
                r.protocol = CHURN_PROTOCOL;
                rule_add(&r);
                rule_delete(r.number);
                if ((++n & 15) == 0)
                    rules_zero(n & 16 ? HOT_RULE : 10);
                operations.fetch_add(3, std::memory_order_relaxed);
            }
        });
    }

    void finish()
    {
        stop = true;
        thread.join();
    }
};

Churn churn;

// The three judges must agree on the mix for a table, or the figures
// would not compare the same work. libpcap takes part once its program for
// the table is compiled, which at 1000 rules takes most of a minute.
void check_agreement(int count, const PcapTable* table)
{
    load_table(MISS, count);
    int drops[3] = {0, 0, 0};
    bool same = true;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    for (size_t i = 0; i < mix().size(); i++) {
        const BenchPacket& p = mix()[i];
        int a = judge(p) == PF_DROP, b = floor_judge(p) == PF_DROP;
        int c = table
                    ? pcap_offline_filter(&table->program, &table->headers[i], p.bytes.data()) != 0
                    : b;
        drops[0] += a, drops[1] += b, drops[2] += c;
        same = same && a == b && b == c;
    }
    KfLowerIrql(old);
    std::fprintf(stderr, "table of %4d rules: %d of %d packets meet a rule%s\n", count, drops[0],
                 MIX, table ? " (libpcap agrees)" : "");
    if (!same) {
        std::fprintf(stderr, "filter_bench: the judges disagree on the mix (%d, %d, %d)\n",
                     drops[0], drops[1], drops[2]);
        std::exit(1);
    }
}

// --- Benchmarks --------------------------------------------------------------

void count_outcomes(benchmark::State& state, uint64_t drops)
{
    state.SetItemsProcessed((int64_t)state.iterations() * MIX);
    state.counters["dropped"] = benchmark::Counter((double)drops /
                                                   (double)(state.iterations() * MIX));
}

// The whole mix against the miss table of range(0) rules, at DISPATCH_LEVEL.
template <typename Judge>
void judge_miss_table(benchmark::State& state, Judge judge_packet)
{
    load_table(MISS, (int)state.range(0));
    uint64_t drops = 0;
    for (auto _ : state) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        for (const BenchPacket& p : mix())
            drops += judge_packet(p) == PF_DROP;
        KfLowerIrql(old);
    }
    count_outcomes(state, drops);
}

void BM_verdict(benchmark::State& state)
{
    // A lambda, not the function's address: each benchmark gets its own
    // instance with the judge inlined, as before, not an indirect call.
    judge_miss_table(state, [](const BenchPacket& p) { return judge(p); });
}

void BM_linear(benchmark::State& state)
{
    judge_miss_table(state, [](const BenchPacket& p) { return judge_linear(p); });
}

void BM_floor(benchmark::State& state)
{
    judge_miss_table(state, [](const BenchPacket& p) { return floor_judge(p); });
}

void BM_libpcap(benchmark::State& state)
{
    static bool checked[1001];
    PcapTable* table = pcap_table((int)state.range(0));
    if (!checked[state.range(0)]) {
        check_agreement((int)state.range(0), table);
        checked[state.range(0)] = true;
    }
    const std::vector<BenchPacket>& packets = mix();
    uint64_t drops = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < packets.size(); i++)
            drops += pcap_offline_filter(&table->program, &table->headers[i],
                                         packets[i].bytes.data()) != 0;
    }
    count_outcomes(state, drops);
    state.counters["bpf_insns"] = table->program.bf_len;
}

// The rule-list guard alone, once per packet: the part of the verdict's
// fixed cost that the floor does not pay.
void BM_walk_guard(benchmark::State& state)
{
    for (auto _ : state) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        for (const BenchPacket& p : mix()) {
            RuleWalk walk;
            benchmark::DoNotOptimize(rules_walk_enter(&walk));
            benchmark::DoNotOptimize(&p);
            rules_walk_exit(&walk);
        }
        KfLowerIrql(old);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * MIX);
}

// range(0): table kind; range(1): rules; range(2): churn on or off.
void BM_verdict_threads(benchmark::State& state)
{
    const bool churning = state.range(2) != 0;
    if (state.thread_index() == 0) {
        load_table((int)state.range(0), (int)state.range(1));
        if (churning)
            churn.start((int)state.range(1));
    }
    uint64_t drops = 0;
    for (auto _ : state) {
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        for (const BenchPacket& p : mix())
            drops += judge(p) == PF_DROP;
        KfLowerIrql(old);
    }
    if (state.thread_index() == 0 && churning) {
        churn.finish();
        state.counters["churn_ops"] = benchmark::Counter((double)churn.operations.load(),
                                                         benchmark::Counter::kIsRate);
    }
    count_outcomes(state, drops);
}

unsigned walker_limit()
{
    unsigned n = std::thread::hardware_concurrency();
    return n > 1 ? n - 1 : 1;
}

void thread_args(benchmark::internal::Benchmark* b)
{
    for (int kind : {MISS, HOT})
        for (int c : {0, 1})
            b->Args({kind, kind == MISS ? 100 : 10, c});
}

BENCHMARK(BM_verdict)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_linear)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_floor)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_libpcap)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_walk_guard);

}  // namespace

int main(int argc, char** argv)
{
    BenchDriver driver("bench", std::min(64u, std::max(2u, std::thread::hardware_concurrency())));
    if (!driver.started())
        return 1;

    for (int count : {1, 10, 100, 1000})
        check_agreement(count, nullptr);
    benchmark::RegisterBenchmark("BM_verdict_threads", BM_verdict_threads)
        ->Apply(thread_args)
        ->ThreadRange(1, (int)walker_limit())
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
