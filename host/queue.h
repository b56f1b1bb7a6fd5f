// queue.h: live filtering, the machine's IP stack fed from netfilter's queue.
//
// Each bound queue has a thread of its own that takes the packets the Linux
// kernel queues to it, hands each to the emulated IP stack (and so to the
// driver's filter hook, on an emulated processor) and returns the stack's
// answer to the kernel: forwarded is accepted, dropped and malformed are
// dropped, and with no hook installed everything is accepted.
#pragma once

#include "host/host_error.h"

#include <cstdint>
#include <string>
#include <vector>

// The queues a host binds, first to last, both included.
struct QueueRange {
    uint16_t first = 0;
    uint16_t last = 0;
    size_t count() const { return static_cast<size_t>(last - first) + 1; }
};

constexpr uint32_t queue_default_rcvbuf = uint32_t{8} << 20;
// At most this many queues, one emulated processor each.
constexpr size_t queue_max_count = 64;

struct QueueOptions {
    QueueRange range;
    // When a queue is full the kernel accepts what it cannot queue, unless
    // this says to drop it.
    bool fail_closed = false;
    uint32_t rcvbuf = queue_default_rcvbuf;  // each queue's socket buffer, in bytes
};

// Parses N or N-M, 0 to 65535, M not below N and at most queue_max_count
// queues; false with why otherwise.
bool queue_parse_range(const std::string& text, QueueRange* range, std::string* why);

// What one queue has done since it was bound.
struct QueueFigures {
    uint16_t queue = 0;
    uint64_t judged = 0;     // packets taken from the kernel and answered
    uint64_t forwarded = 0;  // answered NF_ACCEPT
    uint64_t dropped = 0;    // answered NF_DROP, malformed ones included
    uint64_t malformed = 0;  // the stack found the packet malformed
    uint64_t overruns = 0;   // receives that failed with ENOBUFS: our socket overflowed
    // The kernel's own count of packets this queue lost (queue full or
    // socket full, when failing closed), or 0 where it cannot be read.
    uint64_t kernel_lost = 0;
};

// "queue 3: judged 10 forwarded 8 dropped 2 malformed 1 overruns 0 kernel-lost 0"
std::string queue_figures_line(const QueueFigures& figures);

struct QueueSet;

// Binds every queue of the range, each to its own netlink socket. Null,
// with a one-line error of status 1, when any cannot be bound; then none
// stays bound.
QueueSet* queue_bind(const QueueOptions& options, HostError* error);

// Starts one thread per queue. False with an error when a thread cannot
// start; the queues stay bound until queue_release.
bool queue_start(QueueSet* set, HostError* error);

// The figures of every queue, in queue order. Any thread may ask.
std::vector<QueueFigures> queue_figures(const QueueSet* set);

// Unbinds every queue (the kernel then no longer waits for us), ends the
// threads and frees the set. Afterwards the filter hook is called no more
// from here.
void queue_release(QueueSet* set);
