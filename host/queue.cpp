// queue.cpp: the queue threads and their sockets.
//
// The kernel copies each packet only as far as the verdict reads: the IP
// header with its options (60 bytes at most) and 60 bytes after it, enough
// for every transport field the filter tests. The byte counters take the
// total length from the IP header, so nothing after that is needed.
//
// GSO packets are not asked for: the kernel segments them before it queues
// them, so every packet judged is one the wire carries, with a total length
// that fits its header, and each segment is counted as it leaves.
//
// Verdicts go back in runs: a run of packets with the same answer, read one
// after another from the socket, is answered with one batch verdict for the
// last of them. The kernel gives a queue's packets ascending ids and keeps
// only those it has delivered to us, so a batch answers exactly the run.
#include "host/queue.h"

#include "platform/harness/io_harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>
}

namespace {

constexpr uint32_t queue_copy_range = 60 + 60;
constexpr uint32_t queue_max_length = 4096;  // packets the kernel holds for one queue
constexpr size_t queue_batch_limit = 64;     // packets answered by one batch at most
constexpr ULONG queue_no_interface = 0xFFFFFFFF;

struct QueueCounters {
    std::atomic<uint64_t> judged{0};
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> overruns{0};
};

// A run of equal verdicts not yet sent.
struct QueueRun {
    bool open = false;
    uint32_t last_id = 0;
    uint32_t verdict = NF_ACCEPT;
    size_t length = 0;
};

struct Queue {
    uint16_t number = 0;
    nfq_handle* handle = nullptr;
    nfq_q_handle* queue = nullptr;
    int fd = -1;
    QueueRun run;
    QueueCounters counters;
    std::thread thread;
};

}  // namespace

struct QueueSet {
    std::vector<std::unique_ptr<Queue>> queues;
    int stop_fd = -1;  // an eventfd: readable once the threads are to end
    std::atomic<bool> stopping{false};
};

namespace {

void queue_flush(Queue* q)
{
    if (!q->run.open)
        return;
    // A verdict that cannot be sent leaves the packet to the kernel, which
    // drops it when the queue is unbound; nothing better is possible here.
    if (q->run.length == 1)
        nfq_set_verdict(q->queue, q->run.last_id, q->run.verdict, 0, nullptr);
    else
        nfq_set_verdict_batch(q->queue, q->run.last_id, q->run.verdict);
    q->run = QueueRun{};
}

void queue_answer(Queue* q, uint32_t id, uint32_t verdict)
{
    if (q->run.open && (q->run.verdict != verdict || q->run.length >= queue_batch_limit))
        queue_flush(q);
    q->run.open = true;
    q->run.last_id = id;
    q->run.verdict = verdict;
    ++q->run.length;
}

// The queue's metadata in the stack's terms: a packet without an output
// interface (input and prerouting hooks) is incoming; one with both, a
// forwarded one, is outgoing, as the driver takes any packet with a send
// interface.
int queue_packet(nfq_q_handle* handle, nfgenmsg* message, nfq_data* data, void* context)
{
    (void)handle;
    (void)message;
    auto* q = static_cast<Queue*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr)
        return 0;
    uint32_t id = ntohl(header->packet_id);
    uint32_t in = nfq_get_indev(data);
    uint32_t out = nfq_get_outdev(data);
    unsigned char* bytes = nullptr;
    int length = nfq_get_payload(data, &bytes);
    platform::IpVerdict verdict = platform::IpVerdict::malformed;
    if (length > 0)
        verdict = platform::ip_stack_judge(bytes, static_cast<size_t>(length),
                                           in != 0 ? in : queue_no_interface,
                                           out != 0 ? out : queue_no_interface);
    q->counters.judged.fetch_add(1, std::memory_order_relaxed);
    if (verdict == platform::IpVerdict::forward) {
        q->counters.forwarded.fetch_add(1, std::memory_order_relaxed);
        queue_answer(q, id, NF_ACCEPT);
        return 0;
    }
    if (verdict == platform::IpVerdict::malformed)
        q->counters.malformed.fetch_add(1, std::memory_order_relaxed);
    q->counters.dropped.fetch_add(1, std::memory_order_relaxed);
    queue_answer(q, id, NF_DROP);
    return 0;
}

// Reads and answers until told to stop; each wake drains the socket, a
// round at most, then sends what is left of the last run. A bounded round
// lets a stop be heard under traffic that never lets the socket run dry.
void queue_main(Queue* q, int stop_fd, const std::atomic<bool>* stopping)
{
    // A copied packet with its netlink attributes stays well under this.
    std::vector<char> buffer(65536);
    constexpr size_t round = 1024;
    while (!stopping->load()) {
        pollfd fds[2] = {{q->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        for (size_t taken = 0; taken < round; ++taken) {
            ssize_t n = ::recv(q->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                nfq_handle_packet(q->handle, buffer.data(), static_cast<int>(n));
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                q->counters.overruns.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        queue_flush(q);
    }
}

// The kernel's losses for a queue, from its table of bound queues in this
// network namespace: packets dropped because the queue was full and
// because our socket was.
uint64_t queue_kernel_lost(uint16_t number)
{
    std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        uint64_t queue = 0;
        uint64_t port = 0;
        uint64_t total = 0;
        uint64_t mode = 0;
        uint64_t range = 0;
        uint64_t full = 0;
        uint64_t socket_full = 0;
        if (fields >> queue >> port >> total >> mode >> range >> full >> socket_full &&
            queue == number)
            return full + socket_full;
    }
    return 0;
}

// Whether this process has CAP_NET_ADMIN in effect: the kernel refuses a
// bind with EPERM both without it and when another socket holds the queue.
bool queue_have_net_admin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    constexpr unsigned cap_net_admin = 12;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> cap_net_admin) & 1) != 0;
    return true;
}

std::string queue_bind_error(uint16_t number, const char* step, int error)
{
    std::string queue = "queue " + std::to_string(number);
    if (error == EPERM && !queue_have_net_admin())
        return "cannot bind " + queue + ": binding a queue needs CAP_NET_ADMIN (run as root)";
    if (error == EPERM || error == EBUSY)
        return "cannot bind " + queue + ": another process holds it";
    return "cannot bind " + queue + ": " + step + ": " + host_errno_text(error);
}

void queue_unbind(Queue* q)
{
    if (q->queue != nullptr)
        nfq_destroy_queue(q->queue);
    q->queue = nullptr;
    if (q->handle != nullptr)
        nfq_close(q->handle);
    q->handle = nullptr;
    q->fd = -1;
}

bool queue_bind_one(Queue* q, const QueueOptions& options, HostError* error)
{
    auto fail = [&](const char* step) {
        int saved = errno;
        *error = HostError{1, queue_bind_error(q->number, step, saved)};
        return false;
    };
    q->handle = nfq_open();
    if (q->handle == nullptr)
        return fail("cannot open a netfilter socket");
    q->queue = nfq_create_queue(q->handle, q->number, queue_packet, q);
    if (q->queue == nullptr)
        return fail("bind");
    if (nfq_set_mode(q->queue, NFQNL_COPY_PACKET, queue_copy_range) < 0)
        return fail("copy mode");
    // Failing there is no reason not to judge: the kernel's default stays.
    nfq_set_queue_maxlen(q->queue, queue_max_length);
    uint32_t flags = options.fail_closed ? 0 : NFQA_CFG_F_FAIL_OPEN;
    if (nfq_set_queue_flags(q->queue, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO, flags) < 0)
        return fail("queue flags");
    nfnl_rcvbufsiz(nfq_nfnlh(q->handle), options.rcvbuf);
    q->fd = nfq_fd(q->handle);
    return true;
}

}  // namespace

bool queue_parse_range(const std::string& text, QueueRange* range, std::string* why)
{
    auto number = [](const std::string& part, uint16_t* value) {
        if (part.empty() || part.size() > 5 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        unsigned long parsed = std::stoul(part);
        if (parsed > 65535)
            return false;
        *value = static_cast<uint16_t>(parsed);
        return true;
    };
    size_t dash = text.find('-');
    QueueRange parsed;
    bool ok = number(text.substr(0, dash), &parsed.first);
    parsed.last = parsed.first;
    if (ok && dash != std::string::npos)
        ok = number(text.substr(dash + 1), &parsed.last) && parsed.last >= parsed.first;
    if (!ok) {
        *why = "\"" + text + "\": expected a queue number N or a range N-M, 0-65535";
        return false;
    }
    if (parsed.count() > queue_max_count) {
        *why = "\"" + text + "\": at most " + std::to_string(queue_max_count) + " queues";
        return false;
    }
    *range = parsed;
    return true;
}

std::string queue_figures_line(const QueueFigures& f)
{
    return "queue " + std::to_string(f.queue) + ": judged " + std::to_string(f.judged) +
           " forwarded " + std::to_string(f.forwarded) + " dropped " + std::to_string(f.dropped) +
           " malformed " + std::to_string(f.malformed) + " overruns " + std::to_string(f.overruns) +
           " kernel-lost " + std::to_string(f.kernel_lost);
}

QueueSet* queue_bind(const QueueOptions& options, HostError* error)
{
    auto set = std::make_unique<QueueSet>();
    // The table exists in every network namespace once the module is in.
    struct stat table {};
    if (::stat("/proc/net/netfilter/nfnetlink_queue", &table) != 0) {
        *error = HostError{1, "the kernel has no netfilter queue here: load the nfnetlink_queue "
                              "module (modprobe nfnetlink_queue)"};
        return nullptr;
    }
    for (uint32_t n = options.range.first; n <= options.range.last; ++n) {
        set->queues.push_back(std::make_unique<Queue>());
        Queue* q = set->queues.back().get();
        q->number = static_cast<uint16_t>(n);
        if (!queue_bind_one(q, options, error)) {
            for (auto& bound : set->queues)
                queue_unbind(bound.get());
            return nullptr;
        }
    }
    set->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (set->stop_fd < 0) {
        *error = HostError{1, "cannot make an eventfd: " + host_errno_text(errno)};
        for (auto& bound : set->queues)
            queue_unbind(bound.get());
        return nullptr;
    }
    return set.release();
}

bool queue_start(QueueSet* set, HostError* error)
{
    for (auto& q : set->queues) {
        try {
            Queue* queue = q.get();
            int stop_fd = set->stop_fd;
            const std::atomic<bool>* stopping = &set->stopping;
            q->thread = std::thread(
                [queue, stop_fd, stopping] { queue_main(queue, stop_fd, stopping); });
        } catch (const std::system_error& e) {
            *error = HostError{1, std::string("cannot start a queue thread: ") + e.what()};
            return false;
        }
    }
    return true;
}

std::vector<QueueFigures> queue_figures(const QueueSet* set)
{
    std::vector<QueueFigures> all;
    for (const auto& q : set->queues) {
        QueueFigures f;
        f.queue = q->number;
        f.judged = q->counters.judged.load(std::memory_order_relaxed);
        f.forwarded = q->counters.forwarded.load(std::memory_order_relaxed);
        f.dropped = q->counters.dropped.load(std::memory_order_relaxed);
        f.malformed = q->counters.malformed.load(std::memory_order_relaxed);
        f.overruns = q->counters.overruns.load(std::memory_order_relaxed);
        f.kernel_lost = queue_kernel_lost(q->number);
        all.push_back(f);
    }
    return all;
}

void queue_release(QueueSet* set)
{
    set->stopping.store(true);
    uint64_t one = 1;
    if (::write(set->stop_fd, &one, sizeof one) != sizeof one) {
        // An eventfd takes a write unless its count is full, which one
        // write never makes it.
    }
    for (auto& q : set->queues)
        if (q->thread.joinable())
            q->thread.join();
    for (auto& q : set->queues)
        queue_unbind(q.get());
    ::close(set->stop_fd);
    delete set;
}
